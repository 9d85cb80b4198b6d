/*
 * Answers the window-list and display queries from whichever backend is live: the X11 one while an
 * X11 desktop is present, otherwise the simulated one. The window list comes from the backend as
 * records and is filtered by the option bits. The dictionary form is then built from those
 * filtered records, one dictionary per window. The display queries fetch the backend's display
 * list afresh on each call.
 */
#include "platform/windowserver/CGWindow.h"

#include "platform/windowserver/WindowServerBackend.h"
#include "platform/windowserver/X11Desktop.h"

// X11Desktop::current() is tested on every call, so the backend follows whether a desktop is
// present at that moment.
WindowServerBackend& WindowServerBackend::current() {
    return X11Desktop::current() ? x11WindowServer() : simulatedWindowServer();
}

std::optional<std::vector<CGWindowDescription>> CGWindowListCopyWindowDescriptions(
    CGWindowListOption option, CGWindowID relativeToWindow) {
    // Any relative window other than the null one yields nullopt, not an unfiltered list.
    if (relativeToWindow != kCGNullWindowID) return std::nullopt;
    auto windows = WindowServerBackend::current().windows();
    // Example: option 17 (on-screen-only plus exclude-desktop) drops both a minimised window and a
    // window at layer -1; option 0 keeps every window.
    std::erase_if(windows, [option](const CGWindowDescription& w) {
        return ((option & kCGWindowListOptionOnScreenOnly) && !w.onScreen) ||
               ((option & kCGWindowListExcludeDesktopElements) && w.layer < 0);
    });
    return windows;
}

std::optional<Value::Array> CGWindowListCopyWindowInfo(CGWindowListOption option,
                                                       CGWindowID relativeToWindow) {
    auto windows = CGWindowListCopyWindowDescriptions(option, relativeToWindow);
    if (!windows) return std::nullopt;
    Value::Array list;
    list.reserve(windows->size());
    // Each entry and each of its values is built in place, the keys known to be distinct.
    for (auto& w : *windows) {
        // emplace_back returns the new element, whose dictionary is filled in place; the owner
        // name is moved out because the record is not read again.
        Dictionary& entry = *list.emplace_back(Dictionary()).asDictionary();
        entry.reserve(6);
        entry.emplaceNew(kCGWindowNumber, static_cast<int64_t>(w.number));
        entry.emplaceNew(kCGWindowOwnerPID, static_cast<int64_t>(w.ownerPid));
        entry.emplaceNew(kCGWindowOwnerName, std::move(w.ownerName));
        entry.emplaceNew(kCGWindowLayer, w.layer);
        Dictionary& bounds = *entry.emplaceNew(kCGWindowBounds, Dictionary()).asDictionary();
        bounds.reserve(4);
        bounds.emplaceNew("Height", w.bounds.size.height);
        bounds.emplaceNew("Width", w.bounds.size.width);
        bounds.emplaceNew("X", w.bounds.origin.x);
        bounds.emplaceNew("Y", w.bounds.origin.y);
        entry.emplaceNew(kCGWindowIsOnscreen, w.onScreen);
    }
    return list;
}

CGDirectDisplayID CGMainDisplayID() {
    auto all = WindowServerBackend::current().displays();
    // The backend's first display counts as the main one.
    return all.empty() ? kCGNullDirectDisplay : all.front().id;
}

CGRect CGDisplayBounds(CGDirectDisplayID display) {
    for (const auto& d : WindowServerBackend::current().displays())
        if (d.id == display) return d.bounds;
    // An ID no display has gives CGRectZero.
    return CGRectZero;
}
