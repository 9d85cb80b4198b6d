#include "platform/carbon/X11KeyboardGrab.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/windowserver/X11Desktop.h"

namespace {

// The holds of one connection, oldest first.
class KeyboardHolds {
  public:
    explicit KeyboardHolds(X11Desktop& desktop) : desktop_(desktop) {}

    uint64_t hold(xcb_window_t window, bool ownerEvents) {
        if (!grab({0, window, ownerEvents})) return 0;
        holds_.push_back({++last_, window, ownerEvents});
        return last_;
    }

    void release(uint64_t id) {
        auto found = std::find_if(holds_.begin(), holds_.end(), [&](const Hold& h) { return h.id == id; });
        if (found == holds_.end()) return;
        const bool inForce = std::next(found) == holds_.end();
        holds_.erase(found);
        if (!inForce) return;
        // A grab request of the client that has the keyboard changes its grab in place: no key
        // falls between the one and the other.
        auto* connection = desktop_.connection();
        if (holds_.empty())
            xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
        else
            grab(holds_.back());
        // A round trip: the server has then handled the ungrab, so another client's grab that comes
        // after this call finds the keyboard free.
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

  private:
    struct Hold {
        uint64_t id;
        xcb_window_t window;
        bool ownerEvents;
    };

    bool grab(const Hold& hold) {
        auto* connection = desktop_.connection();
        auto* reply = xcb_grab_keyboard_reply(
            connection,
            xcb_grab_keyboard(connection, hold.ownerEvents, hold.window, XCB_CURRENT_TIME,
                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool granted = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        return granted;
    }

    X11Desktop& desktop_;
    std::vector<Hold> holds_;
    uint64_t last_ = 0;
};

}  // namespace

uint64_t X11KeyboardGrab::hold(uint32_t window, bool ownerEvents) {
    X11Desktop* desktop = X11Desktop::current();
    return desktop ? desktop->extension<KeyboardHolds>().hold(window, ownerEvents) : 0;
}

// A part of the process that lets go while the connection closes (its own end) finds none: the
// server frees the keyboard with the connection.
void X11KeyboardGrab::release(uint64_t hold) {
    if (X11Desktop* desktop = X11Desktop::current(); desktop && hold)
        desktop->extension<KeyboardHolds>().release(hold);
}
