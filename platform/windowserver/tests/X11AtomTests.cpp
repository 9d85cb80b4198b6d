// The desktop's atoms: the server's, and those the backends use known from the first requests of
// the connection, without a wait for the server on a loaded machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"

namespace {
xcb_atom_t internedBy(xcb_connection_t* c, const std::string& name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr),
        &std::free);
    return reply ? reply->atom : XCB_NONE;
}

// Requests sent on the connection while `body` ran, by the sequence numbers around it.
template <class Body>
unsigned requestsDuring(xcb_connection_t* c, Body body) {
    const unsigned before = xcb_get_input_focus(c).sequence;
    body();
    const unsigned after = xcb_get_input_focus(c).sequence;
    xcb_discard_reply(c, before);
    xcb_discard_reply(c, after);
    return after - before - 1;
}
}  // namespace

TEST(X11Atoms, ThoseTheBackendsUseCostNoRequestAndAnyOtherOneOnce) {
    X11TestServer x11(X11TestServer::NoWindowManager{});
    ASSERT_TRUE(x11.ready()) << x11.failure();
    std::string error;
    ASSERT_TRUE(X11Desktop::connect(x11.display(), nullptr, &error)) << error;
    X11Desktop& desktop = *X11Desktop::current();
    xcb_connection_t* c = desktop.connection();

    struct Case {
        std::string name;
        unsigned requests;  // the first time it is asked for
    };
    const Case cases[] = {
        {"WM_PROTOCOLS", 0},
        {"WM_DELETE_WINDOW", 0},
        {"WM_TAKE_FOCUS", 0},
        {"_NET_WM_PID", 0},
        {"_NET_WM_PING", 0},
        {"_NET_WM_WINDOW_TYPE", 0},
        {"_NET_WM_WINDOW_TYPE_DIALOG", 0},
        {"_NET_WM_WINDOW_TYPE_NORMAL", 0},
        {"_NET_WM_CM_S0", 0},
        {"_NET_SYSTEM_TRAY_S0", 0},
        {"_NET_SYSTEM_TRAY_OPCODE", 0},
        {"_NET_SYSTEM_TRAY_VISUAL", 0},
        {"MANAGER", 0},
        {"_XEMBED_INFO", 0},
        {"QUORVANE_UNUSED_ELSEWHERE", 1},
    };
    for (const auto& [name, requests] : cases) {
        xcb_atom_t first = XCB_NONE, again = XCB_NONE;
        EXPECT_EQ(requestsDuring(c, [&] { first = desktop.atom(name); }), requests) << name;
        EXPECT_EQ(requestsDuring(c, [&] { again = desktop.atom(name); }), 0u) << name;
        EXPECT_EQ(first, internedBy(x11.connection(), name)) << name;
        EXPECT_EQ(again, first) << name;
    }
    X11Desktop::disconnect();
}
