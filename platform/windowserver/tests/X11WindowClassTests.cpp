// Another client's WM_CLASS as it sets it, read back through the desktop on a real X server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"

namespace {
class X11WindowClass : public OnX11TestServer<::testing::Test> {};
}  // namespace

// Any client may set any bytes; the class is read within them, whatever NULs are missing. A
// property of 4n bytes is the one a reader running past its end meets outside the reply.
TEST_F(X11WindowClass, IsTheSecondPartOfTheClientsPropertyWithinItsLength) {
    const struct {
        std::string property;
        std::string applicationName;
    } cases[] = {
        {std::string("editor\0Editor\0", 14), "Editor"},
        {std::string("editor\0Editor", 13), "Editor"},
        {"abcd", ""},
        {"abcdefgh", ""},
        {std::string("abc\0defg", 8), "defg"},
        {std::string("abc\0", 4), ""},
        {"", ""},
    };
    const xcb_window_t window =
        x11.createWindow({.pid = 4242, .applicationClass = "Initial", .frame = {100, 100, 300, 200}});
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.property));
        xcb_change_property(x11.connection(), XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS,
                            XCB_ATOM_STRING, 8, static_cast<uint32_t>(c.property.size()), c.property.data());
        // A round trip: the server has the property before the desktop asks for it.
        free(xcb_get_input_focus_reply(x11.connection(), xcb_get_input_focus(x11.connection()), nullptr));
        const auto described = X11Desktop::current()->window(window);
        ASSERT_TRUE(described);
        EXPECT_EQ(described->applicationName, c.applicationName);
        EXPECT_EQ(described->pid, 4242);
    }
}
