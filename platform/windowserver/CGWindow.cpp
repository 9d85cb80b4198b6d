#include "platform/windowserver/CGWindow.h"

#include "platform/windowserver/WindowServerBackend.h"
#include "platform/windowserver/X11Desktop.h"

WindowServerBackend& WindowServerBackend::current() {
    return X11Desktop::current() ? x11WindowServer() : simulatedWindowServer();
}

std::optional<Value::Array> CGWindowListCopyWindowInfo(CGWindowListOption option,
                                                       CGWindowID relativeToWindow) {
    if (relativeToWindow != kCGNullWindowID) return std::nullopt;
    const auto windows = WindowServerBackend::current().windows();
    Value::Array list;
    list.reserve(windows.size());
    // Every hotkey press reads the list: each entry is built in place, its keys and values moved in
    // rather than copied out of an initializer list.
    for (const auto& w : windows) {
        if ((option & kCGWindowListOptionOnScreenOnly) && !w.onScreen) continue;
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
        entry.set(kCGWindowOwnerName, w.ownerName);
        entry.set(kCGWindowLayer, w.layer);
        entry.set(kCGWindowBounds, std::move(bounds));
        entry.set(kCGWindowIsOnscreen, w.onScreen);
    }
    return list;
}

CGDirectDisplayID CGMainDisplayID() {
    auto all = WindowServerBackend::current().displays();
    return all.empty() ? kCGNullDirectDisplay : all.front().id;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
    for (const auto& d : WindowServerBackend::current().displays())
        if (d.id == display) return d.bounds;
    return CGRectZero;
}
