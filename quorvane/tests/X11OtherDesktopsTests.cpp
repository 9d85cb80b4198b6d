// The agent's own windows on desktops unlike the usual one: a tiling window manager that sizes
// windows itself, and X servers without shared memory or with a small request limit. What is shown
// and how the windows lie is read back from the server.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb_icccm.h>

#include <fstream>
#include <sstream>

#include "Settings/SettingsWindowController.h"
#include "platform/appkit/NSGraphicsContext_cairo.h"
#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/WindowChrome.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/CreateSpaceView.h"
#include "quorvane/CreateSpacesManager.h"
#include "quorvane/CubeButton.h"
#include "quorvane/FloatingMenu.h"
#include "quorvane/SpaceView.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/ViewController.h"
#include "quorvane/tests/DesktopFixture.h"
#include "testing/ChildProcess.h"

namespace {

using Desktop = X11TestServer::Desktop;

// The System V shared memory segments that process `pid` made and that still exist.
int segmentsOf(pid_t pid) {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the column names
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long key, id, perms, size, creator;
        if (fields >> key >> id >> perms >> size >> creator && creator == pid) ++count;
    }
    return count;
}

// A test on an X server of `desktop`'s kind, the agent's stand-ins connected to it.
class X11OtherDesktop : public DesktopTest {
  protected:
    explicit X11OtherDesktop(Desktop desktop) : x11(std::move(desktop)) {}

    void SetUp() override {
        ASSERT_TRUE(x11.ready()) << x11.failure();
        std::string error;
        ASSERT_TRUE(X11Desktop::connect(x11.display(), nullptr, &error)) << error;
    }
    void TearDown() override {
        CreateSpacesManager::shared()->closeAllWindows();
        if (controller) controller->window()->close();
        RunLoop::runUntilIdle();
        X11Desktop::disconnect();
    }

    // The preferences on their "Spaces" pane, and the window the window manager manages for them.
    xcb_window_t openSpacesPane() {
        controller = std::make_shared<SettingsWindowController>(
            std::vector<std::shared_ptr<SettingsPane>>{pane}, Settings::Style::toolbarItems, false, false);
        controller->show(Settings::PaneIdentifier("spaces"));
        xcb_window_t managed = XCB_NONE;
        handledUntil([&] {
            if (const auto windows = x11.stackingFrontToBack(); !windows.empty()) {
                managed = windows.front();
                return true;
            }
            x11.wakeWindowManager();
            return false;
        });
        return managed;
    }

    // Where `view` of the preferences lies on the root, found from the client window the server
    // shows: its toolbar on top, the content below it.
    static CGPoint onRoot(const NSView& view, CGRect client) {
        NSWindow& window = *view.window();
        const CGPoint inWindow = simulate::centerOf(view);
        const CGFloat chrome = windowChrome(window, false).height();
        return {client.minX() + inWindow.x, client.minY() + chrome + (client.height() - chrome) - inWindow.y};
    }

    // What the window tells the window manager of its sizes (WM_NORMAL_HINTS); none when unread.
    xcb_size_hints_t normalHints(xcb_window_t window) {
        xcb_size_hints_t hints{};
        EXPECT_TRUE(xcb_icccm_get_wm_normal_hints_reply(
            x11.connection(), xcb_icccm_get_wm_normal_hints(x11.connection(), window), &hints, nullptr));
        return hints;
    }

    X11TestServer x11;
    std::shared_ptr<ViewController> pane = std::make_shared<ViewController>();
    std::shared_ptr<SettingsWindowController> controller;
};

class X11TilingDesktop : public X11OtherDesktop {
  protected:
    X11TilingDesktop() : X11OtherDesktop(Desktop{.windowManager = Desktop::WindowManager::i3}) {}
};

}  // namespace

// The preferences say what they are: a dialog, at least as large as their layout. A tiling window
// manager therefore floats them at their own size.
TEST_F(X11TilingDesktop, ThePreferencesFloatAtTheirOwnSize) {
    const xcb_window_t managed = openSpacesPane();
    ASSERT_NE(managed, XCB_NONE);
    NSWindow& window = *controller->window();
    const Bitmap picture = renderWindow(window, 1, false);
    EXPECT_TRUE(handledUntil([&] { return x11.shows(x11.clientRect(managed), picture.pixels); }));
    EXPECT_EQ(x11.clientRect(managed).size, (CGSize{CGFloat(picture.width), CGFloat(picture.height)}));

    const xcb_size_hints_t hints = normalHints(managed);
    EXPECT_TRUE(hints.flags & XCB_ICCCM_SIZE_HINT_P_MIN_SIZE);
    EXPECT_EQ(hints.min_width, picture.width);
    EXPECT_EQ(hints.min_height, picture.height);
}

// The tile the window manager gives the preferences is taken as it is, not asked for again: what
// they tell the window manager of the least size they need stays their layout's.
TEST_F(X11TilingDesktop, TiledThePreferencesTakeTheirTileWithoutAskingForIt) {
    const xcb_window_t managed = openSpacesPane();
    ASSERT_NE(managed, XCB_NONE);
    NSWindow& window = *controller->window();
    const Bitmap layout = renderWindow(window, 1, false);
    ASSERT_TRUE(handledUntil([&] { return x11.shows(x11.clientRect(managed), layout.pixels); }));
    ASSERT_TRUE(x11.tilingCommand("[class=\"Quorvane\"] floating disable"));
    ASSERT_TRUE(handledUntil([&] {
        const CGRect client = x11.clientRect(managed);
        return client.width() > 1000 && window.frame().width() == client.width();
    }));
    RunLoop::runUntilIdle();

    const xcb_size_hints_t hints = normalHints(managed);
    EXPECT_EQ(hints.min_width, layout.width);
    EXPECT_EQ(hints.min_height, layout.height);
}

// Tiled by the user, the preferences fill all that the window manager gives them: the list and the
// buttons at the right edge lie where the server shows them, and a click on "+", a drag on the
// overlay and "Done", all through XTEST, make a space. Given less than their layout, beside other
// windows, they still fill their tile.
TEST_F(X11TilingDesktop, TiledThePreferencesFillTheirTileAndMakeASpace) {
    const xcb_window_t managed = openSpacesPane();
    ASSERT_NE(managed, XCB_NONE);
    NSWindow& window = *controller->window();
    ASSERT_TRUE(handledUntil([&] { return x11.clientRect(managed).width() > 0; }));
    ASSERT_TRUE(x11.tilingCommand("[class=\"Quorvane\"] floating disable"));
    ASSERT_TRUE(handledUntil([&] { return x11.clientRect(managed).width() > 1000; }));

    const auto filled = [&] {
        const CGRect client = x11.clientRect(managed);
        return window.frame().width() == client.width() &&
               x11.shows(client, renderWindow(window, 1, false).pixels);
    };
    ASSERT_TRUE(handledUntil(filled)) << window.frame().width() << " " << x11.clientRect(managed).width();
    const CGRect client = x11.clientRect(managed);
    // The pane keeps its margins at the tile's edges.
    const NSView& plus = *pane->editSpacesButton();
    const NSView& minus = *pane->deleteSpacesButton();
    EXPECT_NEAR(minus.convertRectToView(minus.bounds(), nullptr).maxX(), client.width() - 24, 1);
    EXPECT_NEAR(pane->scrollView()->frame().width(), client.width() - 48, 1);

    x11.click(onRoot(plus, client));
    auto manager = CreateSpacesManager::shared();
    ASSERT_TRUE(handledUntil([&] { return !manager->windows().empty(); }));
    auto view = manager->views().at(0);
    x11.drag({10, 10}, {300, 250});
    ASSERT_TRUE(handledUntil([&] { return view->spaceView()->window() != nullptr; }));
    const CGPoint done = view->floatingMenu()->doneButton()->window()->convertPointToScreen(
        simulate::centerOf(*view->floatingMenu()->doneButton()));
    x11.click({done.x, NSScreen::screens().front()->frame().height() - done.y});
    ASSERT_TRUE(handledUntil([&] { return UserDefaultsManager::currentGroups().size() == 1; }));
    EXPECT_TRUE(manager->windows().empty());
    EXPECT_TRUE(handledUntil(filled));

    // Two more windows beside it leave it a third of the screen, narrower than its own layout.
    std::vector<pid_t> others;
    for (int i = 0; i < 2; ++i)
        others.push_back(
            spawnChild({"/usr/bin/xlogo"}, {.environment = {"DISPLAY=" + x11.display()}, .quiet = true}));
    EXPECT_TRUE(handledUntil([&] { return x11.clientRect(managed).width() < 500 && filled(); }))
        << x11.clientRect(managed).width() << " " << window.frame().width();
    for (pid_t other : others) {
        kill(other, SIGTERM);
        waitForChild(other, 20);
    }
}

namespace {

// No MIT-SHM, as over a forwarded connection, and a request limit of four megabytes (a million
// words), less than a screen's pixels.
class X11ServerWithoutSharedMemory : public X11OtherDesktop {
  protected:
    X11ServerWithoutSharedMemory()
        : X11OtherDesktop(Desktop{.serverArguments = {"-extension", "MIT-SHM", "-maxbigreqsize", "1"}}) {}
};

class X11ServerWithSharedMemory : public X11OtherDesktop {
  protected:
    X11ServerWithSharedMemory() : X11OtherDesktop(Desktop{}) {}
};

}  // namespace

// The overlay's pixels are more than one request may carry: they go in strips, each within
// the limit, the server shows all of it and the connection lives on to close it.
TEST_F(X11ServerWithoutSharedMemory, AWindowLargerThanOneRequestIsDrawnAndTheAgentGoesOn) {
    ASSERT_LT(size_t(xcb_get_maximum_request_length(x11.connection())) * 4, size_t(1440) * 900 * 4);
    auto manager = CreateSpacesManager::shared();
    manager->showCreateOverlay(
        [](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat, CGFloat, CGFloat, CGFloat) {});
    auto overlay = manager->windows().front();
    const CGRect rect{0, 0, 1440, 900};
    EXPECT_TRUE(handledUntil([&] { return x11.shows(rect, renderWindow(*overlay, 1, false).pixels); }));
    ASSERT_NE(X11Desktop::current(), nullptr);
    EXPECT_EQ(xcb_connection_has_error(X11Desktop::current()->connection()), 0);
    EXPECT_EQ(segmentsOf(getpid()), 0);

    manager->closeAllWindows();
    EXPECT_TRUE(handledUntil([&] { return !x11.topmostOverrideRedirect(); }));
    EXPECT_EQ(xcb_connection_has_error(X11Desktop::current()->connection()), 0);
}

// The pixels shared with the server are the process's own System V segments; each goes as soon as
// both sides let it go: once the windows close, none is left.
TEST_F(X11ServerWithSharedMemory, NoSharedSegmentOutlivesTheWindowsThatUsedIt) {
    const xcb_window_t managed = openSpacesPane();
    ASSERT_NE(managed, XCB_NONE);
    ASSERT_TRUE(handledUntil([&] {
        return x11.shows(x11.clientRect(managed), renderWindow(*controller->window(), 1, false).pixels);
    }));
    auto manager = CreateSpacesManager::shared();
    manager->showCreateOverlay(
        [](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat, CGFloat, CGFloat, CGFloat) {});
    ASSERT_TRUE(handledUntil([&] {
        return x11.shows({0, 0, 1440, 900}, renderWindow(*manager->windows().front(), 1, false).pixels);
    }));
    EXPECT_GE(segmentsOf(getpid()), 2);

    manager->closeAllWindows();
    controller->window()->close();
    EXPECT_TRUE(handledUntil([&] { return segmentsOf(getpid()) == 0; })) << segmentsOf(getpid());
}

// The agent's executable, ended while its preferences are open (a desktop without a tray opens
// them at launch), leaves no segment behind.
TEST_F(X11ServerWithSharedMemory, NoSharedSegmentOfTheAgentOutlivesIt) {
    TestHome home{agentBundle()};
    const pid_t agent =
        spawnChild({QUORVANE_EXECUTABLE},
                   {.environment = {"DISPLAY=" + x11.display(), "QUORVANE_HOME=" + home.path().string()},
                    .quiet = true});
    ASSERT_GT(agent, 0);
    ASSERT_TRUE(eventually([&] {
        x11.wakeWindowManager();
        return segmentsOf(agent) > 0;
    }));
    kill(agent, SIGTERM);
    EXPECT_EQ(waitForChild(agent, 60), 0);
    EXPECT_TRUE(eventually([&] { return segmentsOf(agent) == 0; })) << segmentsOf(agent);
}

namespace {

// A view that notes the size it was drawn at, each time.
class SizeRecorder : public NSView {
  public:
    using NSView::NSView;
    std::vector<CGSize> drawnAt;
    void drawRect(const CGRect&) override { drawnAt.push_back(bounds().size); }
};

// A window showing `content`, then moved and resized twice at once, its last content size 380x240.
std::shared_ptr<NSWindow> shownAndResizedTwice(const std::shared_ptr<NSView>& content) {
    auto window = std::make_shared<NSWindow>(CGRect{100, 100, 300, 200},
                                             NSWindowStyleMaskTitled | NSWindowStyleMaskClosable,
                                             NSBackingStoreType::Buffered, false);
    window->setContentView(content);
    window->makeKeyAndOrderFront(nullptr);
    window->setFrame(window->frameRectForContentRect({120, 120, 340, 220}), true);
    window->setFrame(window->frameRectForContentRect({140, 140, 380, 240}), true);
    return window;
}

}  // namespace

// A window moved and resized twice before the server answered takes no frame back from the answers
// to the earlier requests: once it stands at the last frame asked, it is drawn at no other size.
TEST_F(X11ServerWithSharedMemory, AWindowResizedTwiceTakesNoFrameBackFromTheFirstAnswers) {
    auto content = std::make_shared<SizeRecorder>(CGRect{0, 0, 300, 200});
    auto window = shownAndResizedTwice(content);
    ASSERT_EQ(content->drawnAt.back(), (CGSize{380, 240}));
    const size_t asked = content->drawnAt.size();

    xcb_window_t managed = XCB_NONE;
    ASSERT_TRUE(handledUntil([&] {
        const auto windows = x11.stackingFrontToBack();
        if (windows.empty()) {
            x11.wakeWindowManager();
            return false;
        }
        managed = windows.front();
        return x11.shows(x11.clientRect(managed), renderWindow(*window, 1, false).pixels);
    }));
    // Every answer to the agent's requests is in once the server has answered one more request.
    auto* connection = X11Desktop::current()->connection();
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    RunLoop::runUntilIdle();
    for (size_t i = asked; i < content->drawnAt.size(); ++i)
        EXPECT_EQ(content->drawnAt[i], (CGSize{380, 240})) << i;
    EXPECT_EQ(window->frame().size, window->frameRectForContentRect({0, 0, 380, 240}).size);
    window->close();
}

namespace {

// The test stands in for a window manager that takes its time: it is told of the agent's requests
// to move and resize its windows, and carries them out one by one when the test says.
class X11SlowWindowManager : public X11OtherDesktop {
  protected:
    X11SlowWindowManager() : X11OtherDesktop(Desktop{.windowManager = Desktop::WindowManager::none}) {}

    void SetUp() override {
        X11OtherDesktop::SetUp();
        const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        ASSERT_FALSE(own(xcb_request_check(
            x11.connection(), xcb_change_window_attributes_checked(x11.connection(), x11.root(),
                                                                   XCB_CW_EVENT_MASK, &redirect))));
    }

    // The agent's requests for a size, in order, once `count` came.
    std::vector<xcb_configure_request_event_t> requests(size_t count) {
        std::vector<xcb_configure_request_event_t> out;
        eventually([&] {
            RunLoop::runUntilIdle();
            while (auto* event = xcb_poll_for_event(x11.connection())) {
                const auto* request = reinterpret_cast<xcb_configure_request_event_t*>(event);
                // Raising the window asks for no size.
                if ((event->response_type & 0x7F) == XCB_CONFIGURE_REQUEST &&
                    (request->value_mask & XCB_CONFIG_WINDOW_WIDTH))
                    out.push_back(*request);
                free(event);
            }
            return out.size() >= count;
        });
        return out;
    }

    // Carries out one request, and lets the agent handle what the server then told it.
    void grant(const xcb_configure_request_event_t& request) {
        const uint32_t values[] = {uint32_t(request.x), uint32_t(request.y), request.width, request.height};
        own(xcb_request_check(x11.connection(), xcb_configure_window_checked(
                                                    x11.connection(), request.window,
                                                    XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                                        XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
                                                    values)));
        auto* connection = X11Desktop::current()->connection();
        free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        RunLoop::runUntilIdle();
    }

    template <class Reply>
    static std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
        return {reply, &std::free};
    }
};

}  // namespace

// Resized twice before the window manager carried out the first request, the window keeps the
// second size while the first is carried out, and is drawn at no other.
TEST_F(X11SlowWindowManager, AnAnswerToAnEarlierRequestDoesNotUndoTheLaterOne) {
    auto content = std::make_shared<SizeRecorder>(CGRect{0, 0, 300, 200});
    auto window = shownAndResizedTwice(content);
    const size_t drawn = content->drawnAt.size();
    const CGRect last = window->frame();

    const auto asked = requests(3);
    ASSERT_EQ(asked.size(), 3u);
    grant(asked[1]);
    EXPECT_EQ(window->frame(), last);
    grant(asked[2]);
    EXPECT_EQ(window->frame(), last);
    EXPECT_EQ(content->drawnAt.size(), drawn);

    // A size of the window manager's own is taken.
    xcb_configure_request_event_t other = asked[2];
    other.width = 500;
    grant(other);
    EXPECT_EQ(content->drawnAt.back().width, 500);
    window->close();
}
