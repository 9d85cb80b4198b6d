#pragma once
// The window manager of an X11 display, as the hot keys need to know it: which manager it is,
// whether it runs the desktop now, and when it last went. A manager runs the desktop while it owns
// the WM_S<screen> selection (ICCCM) or, one that takes none, while the window it names on the root
// (EWMH) is there; it goes as its windows go, as they do when it leaves, is replaced, or restarts
// in place (executes its program again: the same process, which then takes the selection again).
// One manager is one process running one program: another process, or another program executed
// in the same one (it names itself otherwise), is another manager. A manager is known where the
// server can name the process of a local client (X-Resource). Main thread, connected.
#include <sys/types.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "platform/dispatch/DispatchQueue.h"

class X11Desktop;

class X11WindowManager {
  public:
    // `changed` runs after each change it hears of; what it reads then is the change's outcome.
    X11WindowManager(X11Desktop& desktop, std::function<void()> changed);
    ~X11WindowManager();
    X11WindowManager(const X11WindowManager&) = delete;
    X11WindowManager& operator=(const X11WindowManager&) = delete;

    // Hands on an event of the connection; one that tells of a change of manager runs `changed`.
    void handle(const xcb_generic_event_t& event);

    // Counts the changes heard of: what was seen at two moments is compared by it.
    uint64_t changes() const { return changes_; }
    // The manager seen last, whether it runs the desktop now or went: a number of its own, 0 when
    // none was seen, or its process cannot be named or watched.
    uint64_t manager() const { return manager_; }
    bool runs() const { return runs_; }
    // The change at which that manager last went; 0 while it has not gone since it came.
    uint64_t wentAt() const { return wentAt_; }
    // Whether its process still lives: a restart in place keeps it, leaving ends it.
    bool lives() const;

  private:
    struct Seen {
        xcb_window_t owner = XCB_NONE;  // of the selection
        xcb_window_t check = XCB_NONE;  // named on the root
        pid_t process = 0;              // 0: no manager runs the desktop, or it cannot be named
        bool checkIsManagers = false;   // the check window is of the manager's own client
        std::string name;               // the manager's own, on its check window; empty while none
    };
    Seen read();
    // `gone`: the manager whose window was destroyed, if that is the change.
    void update(uint64_t gone);
    void follow(pid_t process);
    void stopFollowing();
    void processEnded();

    X11Desktop& desktop_;
    std::function<void()> changed_;
    xcb_atom_t selection_ = XCB_NONE;
    xcb_atom_t check_ = XCB_NONE;
    xcb_atom_t nameAtom_ = XCB_NONE;
    uint8_t selectionNotify_ = 0;  // XFixes' event, 0 without XFixes
    uint64_t changes_ = 0;
    Seen seen_;
    uint64_t manager_ = 0;
    uint64_t managersSeen_ = 0;
    pid_t process_ = 0;  // of the manager followed
    std::string name_;   // of the manager followed, once it gave one
    bool runs_ = false;
    uint64_t wentAt_ = 0;
    // The windows of the managers seen, by manager, watched for their end: an event of one that is
    // gone tells of that manager alone, however late it is handled.
    std::map<xcb_window_t, uint64_t> windows_;
    int processHandle_ = -1;  // readable once the process has ended
    RunLoop::SourceId source_ = 0;
};
