#include "quorvane/WindowActions.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/foundation/SharedInstance.h"
#include "platform/windowserver/CGWindow.h"
#include "quorvane/UsageEvents.h"
#include "quorvane/WindowFinder.h"

namespace {
bool isFrontmost(const AXUIElementRef& application) {
    AXAttributeValue value;
    if (AXUIElementCopyAttributeValue(application, kAXFrontmostAttribute, &value) != kAXErrorSuccess)
        return false;
    auto* frontmost = std::get_if<bool>(&value);
    return frontmost && *frontmost;
}

bool isMinimized(const AXUIElementRef& window) {
    AXAttributeValue value;
    if (AXUIElementCopyAttributeValue(window, kAXMinimizedAttribute, &value) != kAXErrorSuccess) return false;
    auto* minimized = std::get_if<bool>(&value);
    return minimized && *minimized;
}

void setSize(const AXUIElementRef& window, CGSize size) {
    AXUIElementSetAttributeValue(window, kAXSizeAttribute, AXValueCreate(size));
}

void setPosition(const AXUIElementRef& window, CGPoint position) {
    AXUIElementSetAttributeValue(window, kAXPositionAttribute, AXValueCreate(position));
}

// The windows the space actions brought forward, the latest last, a few hundred at most. A window
// manager may keep another window above the one a press brought (a dialog over its parent) or ignore
// a client's raise altogether: what the stacking shows then no longer tells the cycle which window
// it has not reached yet, and these do.
std::vector<CGWindowID>& broughtForward() {
    static std::vector<CGWindowID>* windows = [] {
        auto* fresh = new std::vector<CGWindowID>;  // never destroyed: a press may run during exit
        registerResetForTesting([] { broughtForward().clear(); });
        return fresh;
    }();
    return *windows;
}

void bringForward(const AXUIElementRef& window, const char* event, const char* reportingEvent = nullptr) {
    auto& brought = broughtForward();
    std::erase(brought, window->window);
    brought.push_back(window->window);
    if (brought.size() > 256) brought.erase(brought.begin());
    UsageEvents::record(event, reportingEvent ? reportingEvent : event);
    focusWindow(window);
}

// The cycle over the windows of the space. The application of the back-most window comes first, its
// windows back to front, then the other applications from back to front; of these, a window the
// cycle has not brought forward yet, else the one it brought longest ago. That is the back-most
// window wherever each press brings its window to the front, and every window of the space in turn
// where the window manager stacks otherwise. The front window itself is left for the others.
void cycleAmongCandidates(const std::vector<AXUIElementRef>& candidates, CGWindowID front,
                          const SpaceSize& mode, const Coordinates& space, CGFloat looseTolerance) {
    std::vector<pid_t> applications;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
        if (std::find(applications.begin(), applications.end(), (*it)->pid) == applications.end())
            applications.push_back((*it)->pid);
    const auto& brought = broughtForward();
    auto since = [&](const AXUIElementRef& window) {
        auto found = std::find(brought.begin(), brought.end(), window->window);
        return found == brought.end() ? -1L : long(found - brought.begin());
    };
    std::optional<AXUIElementRef> chosen, frontChoice;
    // A window never brought forward comes before any that was: the walk ends at the first.
    for (size_t i = 0; i < applications.size() && !(chosen && since(*chosen) < 0); ++i) {
        auto windows = applicationWindows(AXUIElementCreateApplication(applications[i]));
        if (!windows) continue;
        auto inside = pickWindowInSpace(mode, *windows, space, looseTolerance);
        for (auto it = inside.rbegin(); it != inside.rend() && !(chosen && since(*chosen) < 0); ++it) {
            if (isMinimized(*it)) continue;
            auto& slot = (*it)->window == front ? frontChoice : chosen;
            if (!slot || since(*it) < since(*slot)) slot = *it;
        }
    }
    if (!chosen) chosen = frontChoice;
    if (chosen) bringForward(*chosen, "cycled");
}

// The first window of the list that lies in the space and is not minimised.
std::optional<AXUIElementRef> firstShownInSpace(const std::vector<AXUIElementRef>& windows,
                                                const SpaceSize& mode, const Coordinates& space,
                                                CGFloat looseTolerance) {
    for (const auto& window : pickWindowInSpace(mode, windows, space, looseTolerance))
        if (!isMinimized(window)) return window;
    return std::nullopt;
}
}  // namespace

void focusWindowInSpace(const Coordinates& space, const std::string& size, CGFloat minimumHeight,
                        CGFloat looseTolerance) {
    SpaceSize mode = parseSpaceSize(size);
    auto list = onScreenWindowList(minimumHeight);
    if (list.empty()) return;
    const Coordinates frontWindow = windowBounds(list.front());
    auto candidates = spaceCandidateApps(list, mode, space, looseTolerance);
    if (candidates.empty()) return;

    if (isFrontmost(candidates.front()) && windowInSpace(mode, frontWindow, space, looseTolerance)) {
        // The list just read is the one a cycle reads: reading it again would only double the cost.
        cycleAmongCandidates(candidates, list.front().number, mode, space, looseTolerance);
        return;
    }
    auto windows = applicationWindows(candidates.front());
    if (!windows) return;
    // A minimised window lies where it stood before, but the user does not see it there.
    auto window = firstShownInSpace(*windows, mode, space, looseTolerance);
    if (!window) return;
    bringForward(*window, "switched", "switch");
}

void cycleWindowsInSpace(const Coordinates& space, const std::string& size, CGFloat minimumHeight,
                         CGFloat looseTolerance) {
    SpaceSize mode = parseSpaceSize(size);
    auto list = onScreenWindowList(minimumHeight);
    if (list.empty()) return;
    cycleAmongCandidates(spaceCandidateApps(list, mode, space, looseTolerance), list.front().number, mode,
                         space, looseTolerance);
}

void focusWindow(const AXUIElementRef& window) {
    pid_t pid = 0;
    AXUIElementGetPid(window, &pid);
    ProcessSerialNumber psn;
    GetProcessForPID(pid, &psn);
    CGWindowID windowNumber = 0;
    _AXUIElementGetWindow(window, &windowNumber);
    _SLPSSetFrontProcessWithOptions(&psn, windowNumber, kCPSUserGenerated);
    postMakeKeyWindowEvents(psn, windowNumber);
    AXUIElementPerformAction(window, kAXRaiseAction);
}

SLPSEventRecord makeKeyWindowEventRecord(uint8_t kind, CGWindowID window) {
    SLPSEventRecord record{};
    record[0x04] = 0xF8;
    record[0x08] = kind;
    std::memset(&record[0x20], 0xFF, 0x10);
    record[0x3A] = 0x10;
    std::memcpy(&record[0x3C], &window, sizeof window);
    return record;
}

void postMakeKeyWindowEvents(ProcessSerialNumber psn, CGWindowID window) {
    SLPSPostEventRecordTo(&psn, makeKeyWindowEventRecord(0x01, window));
    SLPSPostEventRecordTo(&psn, makeKeyWindowEventRecord(0x02, window));
}

void resizeFocusedWindowIntoSpace(const Coordinates& space, CGFloat minimumHeight) {
    for (const auto& window : frontAppWindows()) {
        auto position = windowPosition(window);
        auto size = windowSize(window);
        if (!position || !size || size->height <= minimumHeight || isMinimized(window)) continue;
        bool sizeFirst = size->width > space[2] - space[0] && size->height > space[3] - space[1];
        setWindowFrame(window, space, sizeFirst);
        return;
    }
}

void setWindowFrame(const AXUIElementRef& window, const Coordinates& space, bool sizeFirst) {
    CGPoint position{space[0], space[1]};
    CGSize size{space[2] - space[0], space[3] - space[1]};
    if (sizeFirst) {
        setSize(window, size);
        setPosition(window, position);
        return;
    }
    setPosition(window, position);
    setSize(window, size);
    auto actual = windowSize(window);
    if (actual && (actual->width != size.width || actual->height != size.height)) setSize(window, size);
}
