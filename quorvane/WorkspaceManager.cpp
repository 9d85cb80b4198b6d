/*
 * Owns the shared WorkspaceManager and drives hotkey registration through the shared
 * MASShortcutMonitor. A change of screen parameters posts kUpdateWorkspaceNotification on the main
 * thread. The manager's own observer of that notification re-registers the hotkeys of the
 * workspace matching the current screen frames. Each space's shortcut is bound to activateSpace
 * and, when a resize modifier is stored, a second combination is bound to resizeIntoSpace.
 * Callbacks hold the manager weakly, so once nothing else owns it a press does nothing.
 */
#include "quorvane/WorkspaceManager.h"

#include "platform/appkit/NSApplication.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "quorvane/UsageEvents.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/WindowActions.h"
#include "quorvane/WindowFinder.h"

namespace {
constinit SharedInstance<WorkspaceManager> sharedManager;

// The resize combination is the shortcut's flags with the stored modifier OR-ed in. If that adds
// no bit, because the modifier is already part of the shortcut, there is none. A null shortcut or
// no stored modifier also gives none.
std::shared_ptr<MASShortcut> resizeShortcut(const std::shared_ptr<MASShortcut>& shortcut) {
    if (!shortcut) return nullptr;
    auto modifier = UserDefaultsManager::storedResizeModifier();
    if (!modifier) return nullptr;
    NSEventModifierFlags flags = shortcut->modifierFlags() | *modifier;
    if (flags == shortcut->modifierFlags()) return nullptr;
    return MASShortcut::shortcutWithKeyCode(shortcut->keyCode(), flags);
}
}  // namespace

std::shared_ptr<WorkspaceManager> WorkspaceManager::shared() {
    return sharedManager.get();
}

void WorkspaceManager::resetSharedInstance() {
    sharedManager.reset();
}

std::vector<CGRect> WorkspaceManager::currentScreenFrames() const {
    return UserDefaultsManager::currentScreenFrames();
}

void WorkspaceManager::observeScreenChanges() {
    auto& center = NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(
        NSApplicationDidChangeScreenParametersNotification,
        [](const Notification&) {
            auto post = [] { NotificationCenter::defaultCenter().post(kUpdateWorkspaceNotification); };
            // Posting on the main thread means the re-registration runs there, whichever thread
            // reported the screen change.
            if (DispatchQueue::isMainThread()) {
                post();
            } else {
                DispatchQueue::main()->async(post);
            }
        },
        NSApplication::sharedApplication().get()));
    std::weak_ptr<WorkspaceManager> weak = weak_from_this();
    observers_.push_back(center.addObserver(kUpdateWorkspaceNotification, [weak](const Notification&) {
        if (auto self = weak.lock()) self->initialWorkspaceSetup();
    }));
}

void WorkspaceManager::registerWorkspaceShortcuts() {
    // Every hotkey is dropped first, so none from the previous screen arrangement stays bound.
    if (auto monitor = MASShortcutMonitor::sharedMonitor()) monitor->unregisterAllShortcuts();
    auto frames = currentScreenFrames();
    for (const auto& workspace : UserDefaultsManager::loadWorkspaces()) {
        // Only the first workspace whose frames match is registered, and the return skips adding a
        // workspace.
        if (!workspace->matches(frames)) continue;
        for (const auto& group : workspace->groups()) registerSpaceShortcut(group);
        registerResizeShortcuts(workspace->groups());
        return;
    }
    // Reached only when no stored workspace matches the frames; no hotkey is registered in this
    // call.
    UserDefaultsManager::addWorkspace(frames);
}

void WorkspaceManager::registerSpaceShortcut(const std::shared_ptr<Group>& group) {
    auto monitor = MASShortcutMonitor::sharedMonitor();
    if (!group || !group->shortcut() || !monitor) return;
    std::weak_ptr<WorkspaceManager> weak = weak_from_this();
    // The group is captured strongly and the manager weakly.
    monitor->registerShortcut(group->shortcut(), [weak, group] {
        if (auto self = weak.lock()) self->activateSpace(group);
    });
}

void WorkspaceManager::registerResizeShortcut(const std::shared_ptr<MASShortcut>& shortcut,
                                              const Coordinates& coordinates) {
    auto monitor = MASShortcutMonitor::sharedMonitor();
    auto resize = resizeShortcut(shortcut);
    if (!resize || !monitor) return;
    std::weak_ptr<WorkspaceManager> weak = weak_from_this();
    monitor->registerShortcut(resize, [weak, coordinates] {
        if (auto self = weak.lock()) self->resizeIntoSpace(coordinates);
    });
}

void WorkspaceManager::unregisterResizeShortcut(const std::shared_ptr<MASShortcut>& shortcut) {
    auto monitor = MASShortcutMonitor::sharedMonitor();
    // The combination is derived again from the stored modifier, so it equals the registered one
    // only while that modifier is unchanged.
    if (auto resize = resizeShortcut(shortcut); resize && monitor) monitor->unregisterShortcut(resize);
}

std::string WorkspaceManager::spaceHolding(const MASShortcut& shortcut, std::optional<size_t> except) {
    const auto groups = UserDefaultsManager::currentGroups();
    for (size_t i = 0; i < groups.size(); ++i) {
        // A nullopt except never equals an index, so for a new space every group is checked.
        if (i == except) continue;
        const auto& held = groups[i]->shortcut();
        const auto resize = resizeShortcut(held);
        // Both the space's hotkey and its resize combination count. The first group in order that
        // holds either is named, or described without a name when its name is empty.
        if ((held && *held == shortcut) || (resize && *resize == shortcut))
            return groups[i]->name().empty() ? "it's already used by another space"
                                             : "it's already used by the space \"" + groups[i]->name() + "\"";
    }
    return {};
}

void WorkspaceManager::registerResizeShortcuts(const std::vector<std::shared_ptr<Group>>& groups) {
    for (const auto& group : groups) registerResizeShortcut(group->shortcut(), group->coordinates());
}

void WorkspaceManager::unregisterResizeShortcuts(const std::vector<std::shared_ptr<Group>>& groups) {
    for (const auto& group : groups) unregisterResizeShortcut(group->shortcut());
}

void WorkspaceManager::activateSpace(const std::shared_ptr<Group>& group) {
    focusWindowInSpace(group->coordinates(), group->size(), minimumWindowHeight, looseTolerance);
}

void WorkspaceManager::resizeIntoSpace(const Coordinates& coordinates) {
    UsageEvents::record("resized");
    resizeFocusedWindowIntoSpace(coordinates, minimumWindowHeight);
}
