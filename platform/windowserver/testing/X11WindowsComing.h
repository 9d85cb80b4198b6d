#pragma once
// Windows other clients make on the root as a desktop in use does, one more at each call: menus and
// tooltips (override-redirect), shown and hidden or let go unshown; windows the window manager
// manages (a terminal, a dialog), which come and go; and windows let go unshown, through which a
// client asks the window manager something (a panel, a reloading manager's client).
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <functional>
#include <vector>

#include "platform/windowserver/testing/X11TestServer.h"

class X11WindowsComing {
  public:
    enum class Kind {
        tooltipShownAndHidden,
        popupLetGoUnshown,
        managedWindow,
        dialog,
        terminal,
        askingTheManager
    };

    // `managed` is told of each managed window (not a terminal's) as it comes.
    X11WindowsComing(X11TestServer& x11, Kind kind, std::function<void(xcb_window_t)> managed = {})
        : x11_(x11), kind_(kind), managed_(std::move(managed)) {}

    static const char* nameOf(Kind kind) {
        static const char* const names[] = {
            "TooltipShownAndHidden", "PopupLetGoUnshown", "ManagedWindow", "Dialog", "Terminal",
            "AskingTheManager"};
        return names[int(kind)];
    }

    // One more window of the kind; once it returns, the server has carried it out. The oldest of the
    // managed ones (terminals included) goes once three more came.
    void comeOnce() {
        auto* c = x11_.connection();
        switch (kind_) {
            case Kind::tooltipShownAndHidden:
            case Kind::popupLetGoUnshown:
            case Kind::askingTheManager: {
                const xcb_window_t window = xcb_generate_id(c);
                const uint32_t overrideRedirect = kind_ != Kind::askingTheManager;
                xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x11_.root(), 10, 10, 120, 20, 1,
                                  XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                                  XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
                if (kind_ == Kind::tooltipShownAndHidden) {
                    xcb_map_window(c, window);
                    roundTrip(c);
                    xcb_unmap_window(c, window);
                }
                xcb_destroy_window(c, window);
                roundTrip(c);
                return;
            }
            case Kind::managedWindow:
            case Kind::dialog:
                if (kind_ == Kind::dialog && owner_ == XCB_NONE)
                    owner_ = x11_.createWindow({getpid(), "Owner", {300, 300, 400, 300}});
                managedWindows_.push_back(
                    x11_.createWindow({getpid(),
                                       "Comes",
                                       {100, 100, 300, 200},
                                       {},
                                       {},
                                       kind_ == Kind::dialog ? owner_ : xcb_window_t(XCB_NONE)}));
                if (managed_) managed_(managedWindows_.back());
                break;
            case Kind::terminal:
                // It goes as the others do: a loaded machine may take longer to show it than a
                // command of its own would last.
                if (auto terminal = x11_.startClientWindow({"/usr/bin/xterm", "-e", "sleep", "600"}))
                    managedWindows_.push_back(*terminal);
                else
                    ADD_FAILURE() << "no terminal came: " << x11_.failure();
                break;
        }
        if (managedWindows_.size() > 3) {
            xcb_destroy_window(c, managedWindows_.front());
            managedWindows_.erase(managedWindows_.begin());
        }
        roundTrip(c);
    }

  private:
    X11TestServer& x11_;
    Kind kind_;
    std::function<void(xcb_window_t)> managed_;
    xcb_window_t owner_ = XCB_NONE;
    std::vector<xcb_window_t> managedWindows_;
};
