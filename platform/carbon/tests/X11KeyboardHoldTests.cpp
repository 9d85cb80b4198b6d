// The process's hold of the X11 display's keyboard on a real X server, read back by a second client
// that tries to grab the keyboard itself.
#include <gtest/gtest.h>

#include "platform/carbon/SymbolicHotKeys.h"
#include "platform/carbon/X11KeyboardGrab.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"

namespace {
class KeyboardHoldOnX11 : public OnX11TestServer<> {
  protected:
    void TearDown() override {
        OnX11TestServer::TearDown();
        resetAllForTesting();
    }

    // A shown window of `connection` that the window manager leaves alone.
    static xcb_window_t showWindow(xcb_connection_t* connection) {
        const xcb_window_t window = xcb_generate_id(connection);
        const uint32_t overrideRedirect = 1;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window,
                          xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root, 0, 0, 50, 50, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT,
                          &overrideRedirect);
        xcb_map_window(connection, window);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        return window;
    }

    static void focus(xcb_connection_t* connection, xcb_window_t window) {
        xcb_set_input_focus(connection, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    }

    // Whether the test's client can take the keyboard now; it gives it back at once.
    bool keyboardFree() {
        auto* c = x11.connection();
        auto* reply = xcb_grab_keyboard_reply(
            c,
            xcb_grab_keyboard(c, 0, x11.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool granted = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(reply);
        if (granted) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        return granted;
    }

    xcb_connection_t* ours() { return X11Desktop::current()->connection(); }
};
}  // namespace

// A recorder holds the keyboard while a window of ours has the focus. When the focus goes to
// another client's window before ours heard of it, the next key comes to the root: the hold is let
// go there, so the keys after it reach that window.
TEST_F(KeyboardHoldOnX11, AKeyReachingTheRootWhileTheKeyboardIsHeldLetsItGo) {
    focus(ours(), showWindow(ours()));
    void* recording = PushSymbolicHotKeyMode(kHIHotKeyModeAllDisabled);
    ASSERT_FALSE(keyboardFree());

    focus(x11.connection(), showWindow(x11.connection()));
    x11.press(XK_a);
    EXPECT_TRUE(handledUntil([&] { return keyboardFree(); }));
    PopSymbolicHotKeyMode(recording);
}

// A hold the server refuses (another client has the keyboard) is none: it is not kept, and letting
// go of a later hold frees the keyboard rather than asking for the refused one again.
TEST_F(KeyboardHoldOnX11, AHoldTheServerRefusedIsNotKept) {
    const xcb_window_t window = showWindow(ours());
    auto* c = x11.connection();
    std::free(xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, x11.root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    EXPECT_EQ(X11KeyboardGrab::hold(window, true), 0u);

    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    const uint64_t later = X11KeyboardGrab::hold(window, true);
    ASSERT_NE(later, 0u);
    EXPECT_FALSE(keyboardFree());
    X11KeyboardGrab::release(later);
    EXPECT_TRUE(keyboardFree());
}
