/*
 * Workspaces are decoded from one keyed archive against a fixed list of allowed classes. Each
 * change follows the same cycle: load the whole list, find or make the workspace whose matches
 * accepts the current screen frames, change it in place, then archive the list again. An archive
 * that fails to decode is copied aside under the backup key and treated as empty. The resize
 * modifier goes through ModifierFlag and a property list encoder and decoder.
 */
#include "quorvane/UserDefaultsManager.h"

#include <cstdio>

#include "platform/appkit/NSScreen.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "quorvane/ModifierFlag.h"

namespace UserDefaultsManager {
namespace {
std::shared_ptr<UserDefaults> defaults() {
    return UserDefaults::standardUserDefaults();
}

const ArchiveClassList& workspaceClasses() {
    // Built once on first use: only these classes may appear in the decoded archive.
    static const ArchiveClassList classes{Workspace::archiveClass(), Group::archiveClass(),
                                          MASShortcut::archiveClass()};
    return classes;
}

// The stored list was written by this program alone; anything else is kept aside for inspection
// instead of stopping the agent at every launch.
void keepUnreadableArchive(const Data& data) {
    // Bytes already kept are not written again, so the same unreadable archive costs one write,
    // not one per launch.
    if (storedData(kWorkspaceBackupKey) != data) defaults()->setObject(Value(data), kWorkspaceBackupKey);
}

std::shared_ptr<Workspace> currentWorkspace(const std::vector<std::shared_ptr<Workspace>>& workspaces) {
    auto frames = currentScreenFrames();
    for (const auto& workspace : workspaces)
        if (workspace->matches(frames)) return workspace;
    return nullptr;
}
}  // namespace

std::optional<Data> storedData(const std::string& key) {
    auto value = defaults()->objectForKey(key);
    // A missing key and a value of another type both read as nothing.
    if (!value || !value->isData()) return std::nullopt;
    return *value->asData();
}

std::vector<CGRect> currentScreenFrames() {
    std::vector<CGRect> frames;
    for (const auto& screen : NSScreen::screens()) frames.push_back(screen->frame());
    return frames;
}

std::vector<std::shared_ptr<Workspace>> loadWorkspaces() {
    auto data = storedData(kWorkspaceKey);
    if (!data) return {};
    UnarchiveOptions options;
    options.requiresSecureCoding = false;
    auto root = KeyedUnarchiver::unarchivedObject(*data, workspaceClasses(), nullptr, options);
    // A null root and a root that is not a list of workspaces both count as unreadable.
    auto workspaces = root ? root->arrayOf<Workspace>() : std::nullopt;
    if (!workspaces) {
        keepUnreadableArchive(*data);
        return {};
    }
    return *workspaces;
}

bool saveWorkspaces(const std::vector<std::shared_ptr<Workspace>>& workspaces) {
    Error error;
    auto data = KeyedArchiver::archivedDataWithRootObject(Archived(workspaces), false, &error);
    if (!data) {
        // Every later change would be lost with this one: say so where the person running the agent
        // looks, rather than carry on as if saved.
        std::fprintf(stderr, "quorvane: the spaces could not be saved: %s\n", error.description.c_str());
        return false;
    }
    // Reached only after archiving succeeded, so a failure leaves the stored value untouched.
    defaults()->setObject(Value(std::move(*data)), kWorkspaceKey);
    return true;
}

void addWorkspace(const std::vector<CGRect>& screens) {
    auto workspaces = loadWorkspaces();
    workspaces.push_back(std::make_shared<Workspace>(screens));
    // The result is ignored: a failed save is reported only on stderr.
    saveWorkspaces(workspaces);
}

std::vector<std::shared_ptr<Group>> currentGroups() {
    auto workspace = currentWorkspace(loadWorkspaces());
    return workspace ? workspace->groups() : std::vector<std::shared_ptr<Group>>{};
}

void replaceCurrentGroups(std::vector<std::shared_ptr<Group>> groups) {
    auto workspaces = loadWorkspaces();
    auto workspace = currentWorkspace(workspaces);
    // With no matching workspace the groups are dropped and nothing is written.
    if (!workspace) return;
    // The workspace is an element of the loaded list, so saving that list stores the new groups.
    workspace->setGroups(std::move(groups));
    saveWorkspaces(workspaces);
}

std::shared_ptr<Group> addGroup(std::string name, std::shared_ptr<MASShortcut> shortcut, CGFloat x1,
                                CGFloat y1, CGFloat x2, CGFloat y2) {
    // Coordinates are kept in the order x1, y1, x2, y2.
    auto group = std::make_shared<Group>(std::move(name), std::move(shortcut), Coordinates{x1, y1, x2, y2});
    auto workspaces = loadWorkspaces();
    auto workspace = currentWorkspace(workspaces);
    if (!workspace) {
        // The new workspace is built from the current screen frames and appended, so the list
        // being saved includes it.
        workspace = std::make_shared<Workspace>(currentScreenFrames());
        workspaces.push_back(workspace);
    }
    // The groups are copied out, extended and set back, since only a whole list can be set.
    auto groups = workspace->groups();
    groups.push_back(group);
    workspace->setGroups(std::move(groups));
    saveWorkspaces(workspaces);
    return group;
}

void saveResizeModifier(std::optional<NSEventModifierFlags> modifier) {
    auto data = PropertyListEncoder().encode(ModifierFlag(modifier));
    // When encoding fails nothing is stored, and any earlier modifier stays.
    if (data) defaults()->setObject(Value(std::move(*data)), kResizeKey);
}

std::optional<NSEventModifierFlags> storedResizeModifier() {
    auto data = storedData(kResizeKey);
    if (!data) return std::nullopt;
    auto flag = PropertyListDecoder().decode<ModifierFlag>(*data);
    // A value that fails to decode reads as no modifier, as does a flag whose key is empty.
    return flag ? flag->key() : std::nullopt;
}
}  // namespace UserDefaultsManager
