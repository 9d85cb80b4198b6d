// What the desktop asks of the window manager to bring a window forward, heard by the test's own
// connection standing in for the window manager on a real X server.
#include <gtest/gtest.h>
#include <xcb/xcb_icccm.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"

namespace {
template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
    return {reply, &std::free};
}

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
    auto reply =
        own(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr));
    return reply ? reply->atom : XCB_NONE;
}
}  // namespace

// ICCCM's input models: every window is handed to the window manager to be activated; one that says
// it takes no input (and takes no part in WM_TAKE_FOCUS) is also raised as its own client would ask,
// for window managers that activate such a window by leaving it where it is. Hints that do not speak
// of input say nothing against it.
TEST(X11Focus, AWindowThatTakesNoFocusIsAlsoAskedToBeRaised) {
    X11TestServer x11(X11TestServer::NoWindowManager{});
    ASSERT_TRUE(x11.ready()) << x11.failure();
    xcb_connection_t* c = x11.connection();
    const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    ASSERT_FALSE(own(xcb_request_check(
        c, xcb_change_window_attributes_checked(c, x11.root(), XCB_CW_EVENT_MASK, &redirect))));
    const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
    xcb_atom_t takeFocus = atom(c, "WM_TAKE_FOCUS");
    // `input`: none for no hints at all; hints that only give the initial state otherwise.
    auto make = [&](std::optional<std::optional<bool>> input, bool takesPart) {
        const xcb_window_t window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x11.root(), 10, 10, 100, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        if (input) {
            xcb_icccm_wm_hints_t hints{};
            if (*input)
                xcb_icccm_wm_hints_set_input(&hints, **input);
            else
                xcb_icccm_wm_hints_set_normal(&hints);
            xcb_icccm_set_wm_hints(c, window, &hints);
        }
        if (takesPart) xcb_icccm_set_wm_protocols(c, window, protocols, 1, &takeFocus);
        return window;
    };
    const xcb_window_t noHints = make(std::nullopt, false), passive = make(true, false),
                       noInput = make(false, false), globallyActive = make(false, true),
                       stateOnly = make(std::optional<bool>{}, false);
    roundTrip(c);

    std::string error;
    ASSERT_TRUE(X11Desktop::connect(x11.display(), nullptr, &error)) << error;
    for (xcb_window_t window : {noHints, passive, noInput, globallyActive, stateOnly})
        X11Desktop::current()->activateWindow(window);
    roundTrip(X11Desktop::current()->connection());
    X11Desktop::disconnect();

    const xcb_atom_t activeWindow = atom(c, "_NET_ACTIVE_WINDOW");
    std::set<xcb_window_t> activated, restacked;
    roundTrip(c);
    while (auto* event = xcb_poll_for_event(c)) {
        const uint8_t type = event->response_type & 0x7F;
        if (type == XCB_CLIENT_MESSAGE) {
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (message->type == activeWindow) activated.insert(message->window);
        } else if (type == XCB_CONFIGURE_REQUEST) {
            const auto* request = reinterpret_cast<xcb_configure_request_event_t*>(event);
            if (request->value_mask & XCB_CONFIG_WINDOW_STACK_MODE) restacked.insert(request->window);
        }
        std::free(event);
    }
    EXPECT_EQ(activated, (std::set<xcb_window_t>{noHints, passive, noInput, globallyActive, stateOnly}));
    EXPECT_EQ(restacked, (std::set<xcb_window_t>{noInput}));
}
