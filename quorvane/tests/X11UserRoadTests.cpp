// A person's whole road with the agent executable on a real X11 desktop, through XTEST alone: from
// the tray icon's menu to a new space whose shortcut moves another application's window into it.
// Where to click is read from a twin of the agent's windows laid out by the same code in this
// process on a simulated screen of the same size; what happened is read back from the X server.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "Settings/SettingsWindowController.h"
#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/NSMenu.h"
#include "platform/appkit/WindowChrome.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "platform/windowserver/testing/X11TrayManager.h"
#include "quorvane/AppDelegate.h"
#include "quorvane/CreateSpacesManager.h"
#include "quorvane/ViewController.h"
#include "quorvane/tests/DesktopFixture.h"
#include "testing/ChildProcess.h"

namespace {

constexpr CGRect kScreen{0, 0, 1440, 900};
constexpr CGRect kTrayArea{1392, 0, 48, 24};
constexpr pid_t kEditor = 41001;

class X11UserRoad : public DesktopTest {
  protected:
    X11UserRoad() { attachScreens({kScreenA}); }
    ~X11UserRoad() override {
        if (agent_ > 0) {
            kill(agent_, SIGTERM);
            waitForChild(agent_, 60);
        }
        CreateSpacesManager::shared()->closeAllWindows();
        if (twin_) twin_->window()->close();
        RunLoop::runUntilIdle();
    }

    void startAgent() {
        agent_ =
            spawnChild({QUORVANE_EXECUTABLE},
                       {.environment = {"DISPLAY=" + x11.display(), "QUORVANE_HOME=" + home.path().string()},
                        .quiet = true});
        ASSERT_GT(agent_, 0);
    }

    // The agent's window of the window manager's that shows `picture`.
    std::optional<xcb_window_t> preferences(const Bitmap& picture) {
        for (xcb_window_t window : x11.stackingFrontToBack())
            if (x11.windowPid(window) == agent_ && shows(x11.clientRect(window), picture)) return window;
        return std::nullopt;
    }

    // The agent's preferences window laid out here, as "Spaces ..." opens it.
    NSWindow& twinPreferences() {
        twinAgent_ = std::make_shared<AppDelegate>();
        twinAgent_->openPreferences();
        pane_ = std::dynamic_pointer_cast<ViewController>(twinAgent_->preferences().at(0));
        twin_ = twinAgent_->preferencesWindowController();
        twin_->window()->display();
        return *twin_->window();
    }

    // Where `view` of a titled twin window lies on the server's window showing its toolbar and
    // content.
    static CGPoint inContent(const NSView& view, CGRect client) {
        NSWindow& window = *view.window();
        const CGPoint onScreen = window.convertPointToScreen(simulate::centerOf(view));
        const CGRect content = window.contentRectForFrameRect(window.frame());
        return {client.minX() + onScreen.x - content.minX(),
                client.minY() + windowChrome(window, false).height() + content.maxY() - onScreen.y};
    }

    // Where `view` of a twin overlay lies on the root.
    static CGPoint onRoot(const NSView& view) {
        const CGPoint onScreen = view.window()->convertPointToScreen(simulate::centerOf(view));
        return {onScreen.x, kScreen.height() - onScreen.y};
    }

    bool shows(CGRect rect, const Bitmap& bitmap) { return x11.shows(rect, bitmap.pixels); }

    // What the server shows on the whole screen, opaque.
    Bitmap screen() {
        Bitmap out{int(kScreen.width()), int(kScreen.height()), x11.screenshot(kScreen)};
        for (auto& pixel : out.pixels) pixel |= 0xFF000000;
        return out;
    }

    X11TestServer x11;
    TestHome home{agentBundle()};
    pid_t agent_ = -1;
    std::shared_ptr<AppDelegate> twinAgent_;
    std::shared_ptr<ViewController> pane_;
    std::shared_ptr<SettingsWindowController> twin_;
};

}  // namespace

TEST_F(X11UserRoad, FromTheTrayMenuToANewSpaceWhoseShortcutMovesAWindowIntoIt) {
    ASSERT_TRUE(x11.ready()) << x11.failure();
    X11TrayManager tray(x11.display(), kTrayArea);
    ASSERT_TRUE(tray.ready());
    const xcb_window_t editor = x11.createWindow({kEditor, "Editor", {800, 100, 400, 300}});
    startAgent();

    // The icon docks; a click on it opens the menu under it; "Spaces ..." opens the preferences.
    ASSERT_TRUE(eventually([&] { return tray.icon() != XCB_NONE; }));
    x11.click({tray.slot().midX(), tray.slot().midY()});
    CGRect menuRect;
    ASSERT_TRUE(eventually([&] {
        auto menu = x11.topmostOverrideRedirect(tray.window());
        if (menu) menuRect = x11.clientRect(*menu);
        return menu && menuRect.minY() == tray.slot().maxY();
    }));
    NSMenu spacesFirst;
    spacesFirst.addItemWithTitle("Spaces ...", "", "");
    const CGRect spacesItem = menuLayout(spacesFirst).items[0].rect;
    x11.click({menuRect.minX() + spacesItem.midX(), menuRect.minY() + spacesItem.midY()});

    // Once the window shows the pane, "+" opens the overlay over the whole screen, as the
    // screenshot shows it.
    NSWindow& preferencesTwin = twinPreferences();
    const Bitmap pane = renderWindow(preferencesTwin, 1, false);
    std::optional<xcb_window_t> settings;
    ASSERT_TRUE(eventually([&] { return (settings = preferences(pane)).has_value(); }));
    const CGPoint plus = inContent(*pane_->editSpacesButton()->button(), x11.clientRect(*settings));
    simulate::click(twin_->window(), simulate::centerOf(*pane_->editSpacesButton()->button()));
    ASSERT_EQ(CreateSpacesManager::shared()->windows().size(), 1u);
    auto overlayTwin = CreateSpacesManager::shared()->windows()[0];
    // The overlay shows the screen beneath it through its tint, as the screen was when it opened:
    // once the window manager has given the new window the focus, and drawn the title bars so.
    ASSERT_TRUE(eventually([&] { return x11.activeWindow() == *settings; }));
    const Bitmap beneath = screen();
    const Bitmap overlayPicture = renderWindow(*overlayTwin, 1, false, &beneath);
    x11.click(plus);
    std::optional<xcb_window_t> overlay;
    ASSERT_TRUE(eventually([&] {
        overlay = x11.topmostOverrideRedirect(tray.window());
        return overlay && x11.clientRect(*overlay) == kScreen;
    }));
    EXPECT_TRUE(eventually([&] { return shows(kScreen, overlayPicture); }));

    // A drag across the grid, a name, a shortcut recorded in the space's field, "Done". The press
    // gives the overlay the keyboard: the keys wait until the server says it has.
    x11.drag({10, 10}, {300, 250});
    ASSERT_TRUE(eventually([&] { return x11.inputFocus() == *overlay; }));
    simulate::drag(overlayTwin, {10, 890}, {300, 650});
    auto view = CreateSpacesManager::shared()->views()[0];
    auto preview = view->spaceView();
    ASSERT_NE(preview, nullptr);
    x11.click(onRoot(*preview->groupNameLabel()->textField()));
    for (xcb_keysym_t key : {XK_m, XK_a, XK_i, XK_l}) x11.press(key);
    simulate::click(overlayTwin, simulate::centerOf(*preview->groupNameLabel()->textField()));
    simulate::type(overlayTwin, "mail");
    x11.click(onRoot(*preview->groupKeyShortcutView()));
    x11.press(XK_1, {XK_Super_L});
    simulate::click(overlayTwin, simulate::centerOf(*preview->groupKeyShortcutView()));
    simulate::keyDown(overlayTwin, 18, "1", NSEventModifierFlagCommand);
    EXPECT_TRUE(eventually([&] { return shows(kScreen, renderWindow(*overlayTwin, 1, false, &beneath)); }));
    x11.click(onRoot(*view->floatingMenu()->doneButton()));
    ASSERT_TRUE(eventually([&] { return x11.keyTakenByAnother(XK_1, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT); }));
    EXPECT_TRUE(eventually([&] {
        auto overlay = x11.topmostOverrideRedirect(tray.window());
        return !overlay || x11.clientRect(*overlay) != kScreen;
    }));

    // The new space's resize shortcut puts the editor's frame on the space.
    x11.activate(editor);
    ASSERT_TRUE(eventually([&] { return x11.activeWindow() == editor; }));
    x11.press(XK_1, {XK_Super_L, XK_Shift_L});
    EXPECT_TRUE(eventually([&] {
        return x11.frameRect(editor) == (CGRect{0, 0, 432, 270});
    })) << x11.frameRect(editor).minX()
        << "," << x11.frameRect(editor).minY() << " " << x11.frameRect(editor).width() << "x"
        << x11.frameRect(editor).height();
}

// Without a tray the preferences open at launch on "Spaces"; a click on "General" in their toolbar
// opens that pane, as the server then shows it.
TEST_F(X11UserRoad, AClickOnGeneralInThePreferencesToolbarOpensThatPane) {
    ASSERT_TRUE(x11.ready()) << x11.failure();
    startAgent();
    ASSERT_TRUE(eventually([&] {
        for (xcb_window_t window : x11.stackingFrontToBack())
            if (x11.windowPid(window) == agent_) return true;
        return false;
    }));
    // The twin reads what the agent's launch stored.
    UserDefaults::resetStandardUserDefaults();
    NSWindow& twin = twinPreferences();
    std::optional<xcb_window_t> settings;
    ASSERT_TRUE(
        eventually([&] { return (settings = preferences(renderWindow(twin, 1, false))).has_value(); }));

    const WindowChrome chrome = windowChrome(twin, false);
    auto general =
        std::find_if(chrome.toolbarItems.begin(), chrome.toolbarItems.end(),
                     [](const ToolbarItemPlace& place) { return place.item->label() == "General"; });
    ASSERT_NE(general, chrome.toolbarItems.end());
    const CGRect client = x11.clientRect(*settings);
    x11.click({client.minX() + general->rect.midX(), client.minY() + general->rect.midY()});
    general->item->performAction();
    twin.displayIfNeeded();
    const Bitmap generalPane = renderWindow(twin, 1, false);
    EXPECT_TRUE(eventually([&] { return shows(x11.clientRect(*settings), generalPane); }));
}
