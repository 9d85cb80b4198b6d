// The agent's spaces are one keyed archive in its settings file, which anything may have changed:
// whatever it holds is read as spaces or kept aside. The spaces read are used as the agent uses
// them (matched to the screens, shown with their shortcuts, pressed on a desktop with a window),
// then saved again: a list that was read must save, and the saved bytes must read back as the same
// list, or every later change would be lost or altered.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/windowserver/SimulatedDesktop.h"
#include "quorvane/PointConverter.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/WindowActions.h"
#include "quorvane/WindowFinder.h"

namespace UDM = UserDefaultsManager;

namespace {

constexpr pid_t kOwner = 4242;
constexpr CGWindowID kWindow = 7;

// The settings live in a private home, removed at exit, and stay in memory: the file is not what
// is fuzzed.
std::shared_ptr<UserDefaults> settings() {
    // Made before the settings and their held writes, so removed after them.
    static const TestHome home;
    static const auto defaults = UserDefaults::standardUserDefaults();
    static const UserDefaults::HeldWrites held(defaults);
    return defaults;
}

// The screen the seeds' first workspace was made on, and one window of another application on it.
void freshDesktop() {
    auto& desktop = SimulatedDesktop::shared();
    desktop.reset();
    desktop.plugScreen({.bounds = {0, 0, 1440, 900}, .insetTop = 25});
    desktop.addApplication(kOwner, "Fuzzed");
    desktop.addWindow({.number = kWindow, .ownerPid = kOwner, .bounds = {100, 100, 600, 400}});
    desktop.setFrontProcess(kOwner, kWindow);
}

// What the agent reads of a space to show it in the list and in the overlay, and what a press of
// its hotkey or of its resize hotkey does.
void useSpace(const Group& group) {
    const auto& c = group.coordinates();
    (void)group.name().size();
    if (group.shortcut()) (void)group.shortcut()->description();
    (void)PointConverter::rectInOverlay(c[0], c[1], c[2], c[3]);
    focusWindowInSpace(c, group.size(), minimumWindowHeight, looseTolerance);
    resizeFocusedWindowIntoSpace(c, minimumWindowHeight);
}

// A stored number comes back bit for bit: a NaN or the sign of a zero included.
bool sameNumber(CGFloat a, CGFloat b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool sameSpace(const Group& a, const Group& b) {
    for (size_t i = 0; i < a.coordinates().size(); ++i)
        if (!sameNumber(a.coordinates()[i], b.coordinates()[i])) return false;
    if (!a.shortcut() != !b.shortcut()) return false;
    if (a.shortcut() && !(*a.shortcut() == *b.shortcut())) return false;
    return a.name() == b.name() && a.size() == b.size();
}

bool sameWorkspace(const Workspace& a, const Workspace& b) {
    if (a.screens().size() != b.screens().size() || a.groups().size() != b.groups().size()) return false;
    for (size_t i = 0; i < a.screens().size(); ++i) {
        const CGRect &x = a.screens()[i], &y = b.screens()[i];
        if (!sameNumber(x.origin.x, y.origin.x) || !sameNumber(x.origin.y, y.origin.y) ||
            !sameNumber(x.size.width, y.size.width) || !sameNumber(x.size.height, y.size.height))
            return false;
    }
    for (size_t i = 0; i < a.groups().size(); ++i)
        if (!sameSpace(*a.groups()[i], *b.groups()[i])) return false;
    return true;
}

bool sameList(const std::vector<std::shared_ptr<Workspace>>& a,
              const std::vector<std::shared_ptr<Workspace>>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameWorkspace(*a[i], *b[i])) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto defaults = settings();
    freshDesktop();
    defaults->setObject(Value(Data(data, data + size)), UDM::kWorkspaceKey);
    const auto loaded = UDM::loadWorkspaces();
    if (loaded.empty()) return 0;
    for (const auto& workspace : loaded) {
        (void)workspace->matches(UDM::currentScreenFrames());
        for (const auto& group : workspace->groups()) useSpace(*group);
    }
    if (!UDM::saveWorkspaces(loaded)) std::abort();  // every later change would be lost
    if (!sameList(UDM::loadWorkspaces(), loaded)) std::abort();
    // A space added in the preferences joins the list read, the rest kept as it was: the first
    // workspace of the current screens gets it, or a new one at the end when none matches.
    const auto before = UDM::loadWorkspaces();
    UDM::addGroup("Fuzzed", nullptr, 0, 25, 720, 900);
    auto after = UDM::loadWorkspaces();
    const auto frames = UDM::currentScreenFrames();
    const auto current = std::find_if(after.begin(), after.end(),
                                      [&](const auto& workspace) { return workspace->matches(frames); });
    if (current == after.end()) std::abort();
    auto groups = (*current)->groups();
    if (groups.empty() || groups.back()->name() != "Fuzzed") std::abort();
    groups.pop_back();
    if (after.size() == before.size() + 1 && current + 1 == after.end() && groups.empty()) {
        after.pop_back();
    } else {
        (*current)->setGroups(groups);
    }
    if (!sameList(after, before)) std::abort();
    return 0;
}
