// The agent's status item on a real X server: an icon in a system tray run by the test, whose menu
// opens at it. Clicks and keys go through XTEST; what the menu shows is read back from the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "Settings/SettingsWindowController.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/WindowChrome.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "platform/windowserver/testing/X11TrayManager.h"
#include "quorvane/AppDelegate.h"
#include "quorvane/tests/DesktopFixture.h"

namespace {

// The tray's one slot is at the top right of the 1440 × 900 screen.
constexpr CGRect kTrayArea{1392, 0, 48, 24};

class X11StatusItem : public OnX11TestServer<DesktopTest> {
  protected:
    void TearDown() override {
        for (const auto& window : NSWindow::orderedWindows()) window->close();
        MASShortcutMonitor::sharedMonitor()->unregisterAllShortcuts();
        interface_.reset();
        OnX11TestServer::TearDown();
    }

    // The agent as it launches on the display.
    AppDelegate& launch() {
        resetAllForTesting();
        interface_ = loadMainInterface();
        auto app = NSApplication::sharedApplication();
        app->setDelegate(interface_->delegate);
        app->finishLaunching();
        RunLoop::runUntilIdle();
        startReportingClient();
        return static_cast<AppDelegate&>(*interface_->delegate);
    }

    bool shows(CGRect rect, const Bitmap& bitmap) { return x11.shows(rect, bitmap.pixels); }

    // The icon drawn in the slot: the icon's light ground at its corner, its dark image in between.
    bool iconShown(const X11TrayManager& tray) {
        const auto shown = x11.screenshot(tray.slot());
        if (shown.empty() || shown.front() != 0xEDEDED) return false;
        return std::any_of(shown.begin(), shown.end(), [](uint32_t pixel) { return (pixel & 0xFF) < 0x80; });
    }

    static CGPoint centre(CGRect rect) { return {rect.midX(), rect.midY()}; }

    // The icon docked in `tray` and drawn there.
    bool docked(const X11TrayManager& tray) {
        return handledUntil([&] { return tray.icon() != XCB_NONE && iconShown(tray); });
    }

    // A click on the docked icon, and the menu shown at `rect`.
    bool menuOpened(const X11TrayManager& tray, const NSMenu& menu, CGRect rect) {
        x11.click(centre(tray.slot()));
        return handledUntil([&] { return shows(rect, renderMenu(menu, -1, 1)); });
    }

    // Where the status menu opens under the slot: its right edge kept on the screen.
    static CGRect menuRect(const NSMenu& menu, CGRect slot) {
        const CGSize size = menuLayout(menu).size;
        return {std::min(slot.minX(), 1440 - size.width), slot.maxY(), size.width, size.height};
    }

    // The centre of the item at `index` of a menu open at `rect`.
    static CGPoint itemCentre(const NSMenu& menu, CGRect rect, size_t index) {
        const CGRect item = menuLayout(menu).items.at(index).rect;
        return {rect.minX() + item.midX(), rect.minY() + item.midY()};
    }

    static bool preferencesShown(AppDelegate& agent) {
        auto window = agent.preferencesWindowController()->window();
        return window && window->isVisible();
    }

    std::optional<MainInterface> interface_;
    // The launched agent arms real timers; on the manual clock none fires halfway through a test.
    ScopedManualClock clock;
};

}  // namespace

// Docked in the tray at launch, the icon shows there; a click on it opens the menu under it, kept
// on the screen, the item under the pointer lit; a click on "Spaces ..." opens the preferences.
TEST_F(X11StatusItem, TheTrayIconOpensTheMenuWhoseItemsArePickedWithThePointer) {
    X11TrayManager tray(x11.display(), kTrayArea);
    ASSERT_TRUE(tray.ready());
    AppDelegate& agent = launch();
    ASSERT_TRUE(docked(tray));
    EXPECT_TRUE(NSStatusBar::systemStatusBar()->isShownOnDesktop());
    EXPECT_FALSE(preferencesShown(agent));

    const NSMenu& menu = *agent.statusBarItem()->menu();
    const CGRect rect = menuRect(menu, tray.slot());
    ASSERT_TRUE(menuOpened(tray, menu, rect));
    x11.movePointer(itemCentre(menu, rect, 0));
    ASSERT_TRUE(handledUntil([&] { return shows(rect, renderMenu(menu, 0, 1)); }));

    x11.click(itemCentre(menu, rect, 0));
    EXPECT_TRUE(handledUntil([&] { return preferencesShown(agent); }));
    EXPECT_TRUE(handledUntil([&] { return !shows(rect, renderMenu(menu, 0, 1)); }));
}

// The last item's submenu opens beside it, on the side where the screen has room, and its "Quit"
// ends the agent.
TEST_F(X11StatusItem, QuitInTheSubmenuEndsTheAgent) {
    X11TrayManager tray(x11.display(), kTrayArea);
    AppDelegate& agent = launch();
    ASSERT_TRUE(docked(tray));
    const NSMenu& menu = *agent.statusBarItem()->menu();
    const CGRect rect = menuRect(menu, tray.slot());
    ASSERT_TRUE(menuOpened(tray, menu, rect));

    const size_t last = menu.numberOfItems() - 1;
    const NSMenu& submenu = *menu.itemArray()[last]->submenu();
    const CGSize size = menuLayout(submenu).size;
    const CGRect item = menuLayout(menu).items[last].rect;
    const CGRect beside{rect.minX() - size.width,
                        rect.minY() + item.minY() - menuLayout(submenu).items[0].rect.minY(), size.width,
                        size.height};
    x11.movePointer(itemCentre(menu, rect, last));
    ASSERT_TRUE(handledUntil([&] { return shows(beside, renderMenu(submenu, -1, 1)); }));
    x11.movePointer(itemCentre(submenu, beside, 0));
    x11.click(itemCentre(submenu, beside, 0));
    EXPECT_TRUE(handledUntil([] { return NSApplication::sharedApplication()->isTerminated(); }));
}

// A click anywhere outside the open menu, or Escape, closes it and picks nothing; the pointer and
// the keyboard are free again, so the next click on the icon opens it anew.
TEST_F(X11StatusItem, AClickOutsideOrEscapeClosesTheMenu) {
    X11TrayManager tray(x11.display(), kTrayArea);
    AppDelegate& agent = launch();
    ASSERT_TRUE(docked(tray));
    const NSMenu& menu = *agent.statusBarItem()->menu();
    const CGRect rect = menuRect(menu, tray.slot());
    const Bitmap open = renderMenu(menu, -1, 1);

    const std::vector<std::pair<const char*, std::function<void()>>> closings{
        {"a click outside",
         [&] {
             x11.click({300, 500});
         }},
        {"Escape", [&] { x11.press(XK_Escape); }},
    };
    for (const auto& [name, close] : closings) {
        SCOPED_TRACE(name);
        x11.click(centre(tray.slot()));
        ASSERT_TRUE(handledUntil([&] { return shows(rect, open); }));
        close();
        EXPECT_TRUE(handledUntil([&] { return !shows(rect, open); }));
    }
    EXPECT_FALSE(preferencesShown(agent));
    EXPECT_FALSE(NSApplication::sharedApplication()->isTerminated());
}

// Without a tray at launch the preferences open, so that the user reaches the agent; a tray that
// starts later gets the icon, and when it goes away and another comes, the icon follows.
TEST_F(X11StatusItem, WithoutATrayThePreferencesOpenAndTheIconFollowsTraysThatComeAndGo) {
    AppDelegate& agent = launch();
    EXPECT_FALSE(NSStatusBar::systemStatusBar()->isShownOnDesktop());
    EXPECT_TRUE(preferencesShown(agent));

    auto first = std::make_unique<X11TrayManager>(x11.display(), kTrayArea);
    ASSERT_TRUE(handledUntil([&] { return first->icon() != XCB_NONE && iconShown(*first); }));
    EXPECT_TRUE(NSStatusBar::systemStatusBar()->isShownOnDesktop());
    first.reset();
    ASSERT_TRUE(handledUntil([] { return !NSStatusBar::systemStatusBar()->isShownOnDesktop(); }));

    X11TrayManager second(x11.display(), {1300, 0, 48, 24});
    EXPECT_TRUE(handledUntil([&] { return second.icon() != XCB_NONE && iconShown(second); }));
}

namespace {
// The icon's image at `side` pixels square over the light ground the icon shows, its alpha blending
// the two: what a slot of that size must show.
std::vector<uint32_t> iconOverGround(const NSImage& image, int side) {
    const Bitmap drawn = renderImage(image, {CGFloat(side), CGFloat(side)}, 1);
    std::vector<uint32_t> out;
    for (uint32_t source : drawn.pixels) {
        const uint32_t alpha = source >> 24;
        uint32_t pixel = 0;
        for (int shift : {0, 8, 16})
            pixel |= (((source >> shift) & 0xFF) + 0xED * (255 - alpha) / 255) << shift;
        out.push_back(pixel);
    }
    return out;
}

// How many menus are open: shown override-redirect windows on the root other than the tray's,
// passing by those kept off the screen.
size_t menusShown(X11TestServer& x11, const X11TrayManager& tray) {
    auto* c = x11.connection();
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, x11.root()), nullptr);
    if (!tree) return 0;
    size_t count = 0;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        if (children[i] == tray.window()) continue;
        auto* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        if (attributes && attributes->override_redirect && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
            x11.clientRect(children[i]).maxX() > 0)
            ++count;
        std::free(attributes);
    }
    std::free(tree);
    return count;
}

bool pointerFree(X11TestServer& x11) {
    auto* c = x11.connection();
    auto* reply =
        xcb_grab_pointer_reply(c,
                               xcb_grab_pointer(c, 0, x11.root(), 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC,
                                                XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
                               nullptr);
    const bool grabbed = reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(reply);
    if (grabbed) xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_flush(c);
    return grabbed;
}
}  // namespace

// In a tray whose slots are larger than the usual 22 pixels the icon fills its slot, centred, and
// the slot shows the icon's picture at that size, its transparent parts showing the icon's ground.
TEST_F(X11StatusItem, TheIconFillsALargerSlot) {
    X11TrayManager tray(x11.display(), {1344, 0, 96, 48});
    AppDelegate& agent = launch();
    ASSERT_TRUE(docked(tray));
    const auto image = agent.statusBarItem()->button()->image();
    ASSERT_TRUE(image);
    EXPECT_TRUE(handledUntil([&] { return x11.shows(tray.slot(), iconOverGround(*image, 48)); }));
}

// The menu opens above an icon at the bottom of the screen; a second click on the icon closes it.
TEST_F(X11StatusItem, AtTheBottomTheMenuOpensAboveTheIconAndASecondClickClosesIt) {
    X11TrayManager tray(x11.display(), {1392, 876, 48, 24});
    AppDelegate& agent = launch();
    ASSERT_TRUE(docked(tray));
    const NSMenu& menu = *agent.statusBarItem()->menu();
    const CGSize size = menuLayout(menu).size;
    const CGRect above{std::min<CGFloat>(1392, 1440 - size.width), 876 - size.height, size.width,
                       size.height};
    ASSERT_TRUE(menuOpened(tray, menu, above));

    ASSERT_EQ(menusShown(x11, tray), 1u);

    x11.click(centre(tray.slot()));
    EXPECT_TRUE(handledUntil([&] { return menusShown(x11, tray) == 0; }));
    EXPECT_TRUE(pointerFree(x11));
}

// Leaving the submenu's parent item for another closes the submenu; a pick closes the whole menu
// and lets the pointer go.
TEST_F(X11StatusItem, LeavingASubmenusParentClosesItAndAPickClosesTheMenu) {
    X11TrayManager tray(x11.display(), kTrayArea);
    AppDelegate& agent = launch();
    ASSERT_TRUE(docked(tray));
    const NSMenu& menu = *agent.statusBarItem()->menu();
    const CGRect rect = menuRect(menu, tray.slot());
    ASSERT_TRUE(menuOpened(tray, menu, rect));

    const size_t last = menu.numberOfItems() - 1;
    x11.movePointer(itemCentre(menu, rect, last));
    ASSERT_TRUE(handledUntil([&] { return menusShown(x11, tray) == 2; }));
    x11.movePointer(itemCentre(menu, rect, 2));
    EXPECT_TRUE(handledUntil([&] { return shows(rect, renderMenu(menu, 2, 1)); }));
    EXPECT_TRUE(handledUntil([&] { return menusShown(x11, tray) == 1; }));

    x11.click(itemCentre(menu, rect, 2));
    EXPECT_TRUE(handledUntil([&] { return menusShown(x11, tray) == 0; }));
    EXPECT_TRUE(pointerFree(x11));
    EXPECT_FALSE(NSApplication::sharedApplication()->isTerminated());
}

// A tray that names a visual for its icons (a 32-bit one, as compositing trays do) gets the icon in
// that visual, drawn opaque.
TEST_F(X11StatusItem, TheIconTakesTheVisualTheTrayNames) {
    xcb_visualid_t deep = 0;
    auto* c = x11.connection();
    for (auto depths = xcb_screen_allowed_depths_iterator(xcb_setup_roots_iterator(xcb_get_setup(c)).data);
         depths.rem && !deep; xcb_depth_next(&depths))
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem && !deep;
             xcb_visualtype_next(&visuals))
            if (depths.data->depth == 32 && visuals.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR)
                deep = visuals.data->visual_id;
    ASSERT_NE(deep, 0u) << "the server offers no 32-bit visual";
    X11TrayManager tray(x11.display(), kTrayArea, deep);
    ASSERT_TRUE(tray.ready());
    launch();
    ASSERT_TRUE(docked(tray));
    auto attributes = std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)>(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, tray.icon()), nullptr), &std::free);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->visual, deep);
    // Its pixels are opaque: a compositor shows them as they are.
    auto image = std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)>(
        xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, tray.icon(), 0, 0, 1, 1, ~0u),
                            nullptr),
        &std::free);
    ASSERT_TRUE(image && xcb_get_image_data_length(image.get()) >= 4);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(xcb_get_image_data(image.get())), 0xFFEDEDEDu);
}
