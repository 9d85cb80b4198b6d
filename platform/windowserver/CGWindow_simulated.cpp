#include "platform/windowserver/CGWindow.h"
#include "platform/windowserver/SimulatedDesktop.h"

std::optional<Value::Array> CGWindowListCopyWindowInfo(CGWindowListOption option,
                                                       CGWindowID relativeToWindow) {
    if (relativeToWindow != kCGNullWindowID) return std::nullopt;
    auto& desktop = SimulatedDesktop::shared();
    const auto windows = desktop.windowsFrontToBack();
    Value::Array list;
    list.reserve(windows.size());
    // Every hotkey press reads the list: each entry is built in place, its keys and values moved in
    // rather than copied out of an initializer list.
    for (const auto& w : windows) {
        if ((option & kCGWindowListOptionOnScreenOnly) && w.minimized) continue;
        if ((option & kCGWindowListExcludeDesktopElements) && w.layer < 0) continue;
        Dictionary bounds;
        bounds.reserve(4);
        bounds.set("Height", w.bounds.size.height);
        bounds.set("Width", w.bounds.size.width);
        bounds.set("X", w.bounds.origin.x);
        bounds.set("Y", w.bounds.origin.y);
        Dictionary& entry = *list.emplace_back(Dictionary()).asDictionary();
        entry.reserve(6);
        entry.set(kCGWindowNumber, static_cast<int64_t>(w.number));
        entry.set(kCGWindowOwnerPID, static_cast<int64_t>(w.ownerPid));
        entry.set(kCGWindowOwnerName, desktop.applicationName(w.ownerPid).value_or(""));
        entry.set(kCGWindowLayer, w.layer);
        entry.set(kCGWindowBounds, std::move(bounds));
        entry.set(kCGWindowIsOnscreen, !w.minimized);
    }
    return list;
}

CGDirectDisplayID CGMainDisplayID() {
    auto screens = SimulatedDesktop::shared().screens();
    return screens.empty() ? kCGNullDirectDisplay : screens.front().displayID;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
    for (const auto& s : SimulatedDesktop::shared().screens())
        if (s.displayID == display) return s.bounds;
    return CGRectZero;
}
