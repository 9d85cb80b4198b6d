#pragma once
// The changes of window manager on an X11 display, as the hot keys need to hear of them. A manager
// runs the desktop while it owns the WM_S<screen> selection (ICCCM) or, one that takes none, while
// the window it names on the root (EWMH) is there. It changes hands as those do: the selection taken
// or let go, its owner's window or connection gone, another window named on the root, the window
// named there destroyed, or the name the manager gives itself on it changed. A manager restarting
// in place (executing its program again), one replaced, one killed and started again, and one that
// executes another in its place all show as such changes, whatever the process they run in: which
// process a manager is cannot always be told (another process namespace, a manager that forks, a
// successor given the old pid), so none is asked. A manager that reads its configuration again in
// place shows none of these (openbox and i3 set properties of their own on the root, fluxbox nothing),
// whatever keys it lets go of: the hot keys look at those they were refused on their own. Main
// thread, connected.
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <set>

class X11Desktop;

class X11WindowManager {
  public:
    // `changed` runs after each change it hears of.
    X11WindowManager(X11Desktop& desktop, std::function<void()> changed);
    X11WindowManager(const X11WindowManager&) = delete;
    X11WindowManager& operator=(const X11WindowManager&) = delete;

    // Hands on an event of the connection; one that tells of a change of manager runs `changed`.
    void handle(const xcb_generic_event_t& event);

    // Counts the changes heard of.
    uint64_t changes() const { return changes_; }

    // The window the manager named on the root, as last read; none without one.
    xcb_window_t checkWindow() const { return checkWindow_; }

  private:
    void changed();
    // Watches the selection's owner and the window named on the root for their end, the latter for
    // the name on it too.
    void watch();

    X11Desktop& desktop_;
    std::function<void()> changed_;
    xcb_atom_t selection_ = XCB_NONE;
    xcb_atom_t check_ = XCB_NONE;
    xcb_atom_t nameAtom_ = XCB_NONE;
    uint8_t selectionNotify_ = 0;  // XFixes' event, 0 without XFixes
    uint64_t changes_ = 0;
    xcb_window_t checkWindow_ = XCB_NONE;  // named on the root, as last read
    // The windows watched, the owners and named windows seen: an event of one destroyed tells of a
    // change, however late it is handled.
    std::set<xcb_window_t> watched_;
};
