/*
 * Tracks which window manager runs an X11 screen and calls back on each change. The constructor
 * looks up the atoms and, when the server has XFixes 1.0, asks for ownership events on the
 * WM_S<screen> selection. It also listens for property changes on the root and reads the current
 * state. handle filters events into changes. Each change bumps a counter, reads and watches the
 * owner and the check window again, and then runs the callback.
 */
#include "platform/carbon/X11WindowManager.h"

#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "platform/windowserver/X11Desktop.h"

namespace {
// Frees an xcb reply with std::free when it leaves scope.
template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
    return {reply, &std::free};
}
}  // namespace

X11WindowManager::X11WindowManager(X11Desktop& desktop, std::function<void()> changed)
    : desktop_(desktop),
      changed_(std::move(changed)),
      selection_(desktop.atom("WM_S" + std::to_string(desktop.screenNumber()))),
      check_(desktop.atom("_NET_SUPPORTING_WM_CHECK")),
      nameAtom_(desktop.atom("_NET_WM_NAME")) {
    auto* connection = desktop_.connection();
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (xfixes && xfixes->present &&
        own(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 1, 0),
                                           nullptr))) {
        // XFixes events are numbered from the extension's first event; 0 stays for no XFixes,
        // since handle tests it before comparing.
        selectionNotify_ = uint8_t(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
        xcb_xfixes_select_selection_input(connection, desktop_.root(), selection_,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    desktop_.selectEvents(desktop_.root(), XCB_EVENT_MASK_PROPERTY_CHANGE);
    watch();
}

// Each of these is a change on its own: a manager restarting may show only some of them, in any
// order, and the events of a batch are handled after the server moved on.
void X11WindowManager::handle(const xcb_generic_event_t& event) {
    // The top bit marks an event sent by another client; masking it lets sent events count too.
    const uint8_t type = event.response_type & 0x7F;
    if (selectionNotify_ && type == selectionNotify_) {
        changed();
    } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        // Only the root's check property, or the name on the check window last read, counts; the
        // XCB_NONE test keeps a window-less event from matching when there is no check window.
        if ((property.window == desktop_.root() && property.atom == check_) ||
            (property.window != XCB_NONE && property.window == checkWindow_ && property.atom == nameAtom_))
            changed();
    } else if (type == XCB_DESTROY_NOTIFY) {
        const xcb_window_t window = reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
        // Only a window still in the set counts, so a second destroy event for one window is not a
        // second change.
        if (watched_.erase(window)) changed();
    }
}

void X11WindowManager::changed() {
    ++changes_;
    // Watching runs before the callback so that it sees the fresh check window.
    watch();
    changed_();
}

void X11WindowManager::watch() {
    auto* connection = desktop_.connection();
    const auto ownerCookie = xcb_get_selection_owner(connection, selection_);
    // Both requests go out before either reply is awaited, so the two cost one round trip.
    const auto checkCookie = xcb_get_property(connection, 0, desktop_.root(), check_, XCB_ATOM_WINDOW, 0, 1);
    xcb_window_t owner = XCB_NONE;
    if (auto reply = own(xcb_get_selection_owner_reply(connection, ownerCookie, nullptr)))
        owner = reply->owner;
    checkWindow_ = XCB_NONE;
    if (auto check = own(xcb_get_property_reply(connection, checkCookie, nullptr));
        check && check->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(check.get()) == 4)
        checkWindow_ = *static_cast<const xcb_window_t*>(xcb_get_property_value(check.get()));
    // Watched before anything is decided on them: one that goes after this is heard of. A window
    // already gone is not watched (its number may come back as another's).
    for (xcb_window_t window : {owner, checkWindow_}) {
        if (window == XCB_NONE) continue;
        uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        // The check window is watched for its name as well; the owner only for its end.
        if (window == checkWindow_) events |= XCB_EVENT_MASK_PROPERTY_CHANGE;
        // The checked request fails when the window is already gone, and its id then leaves the
        // set.
        if (own(xcb_request_check(connection, desktop_.selectEvents(window, events, true))))
            watched_.erase(window);
        else
            watched_.insert(window);
    }
}
