// Windows the user sees, on desktops that show more than one desktop at once (a workspace on each
// monitor, tags shown together) or hide a window without naming its desktop: a press reaches what
// is shown and never what is hidden. Which window the agent asked for and which one the window
// manager shows are read back from the server.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <set>
#include <string>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/WindowActions.h"
#include "quorvane/WindowFinder.h"
#include "quorvane/tests/DesktopFixture.h"

namespace {

using Desktop = X11TestServer::Desktop;
using WindowManager = Desktop::WindowManager;

const Coordinates kLeft{0, 0, 720, 900};
const Coordinates kRight{720, 0, 1440, 900};

// A test whose stand-ins act on `x11`, and that reads which windows the agent asked to activate.
class X11ShownWindows : public OnX11TestServer<DesktopTest> {
  protected:
    explicit X11ShownWindows(Desktop desktop) : OnX11TestServer(std::move(desktop)) {}

    // A press of the space's shortcut, in one pass of the main loop as a key runs; the windows it
    // asked the window manager to activate.
    std::set<xcb_window_t> press(const Coordinates& space) {
        asked();
        DispatchQueue::main()->async(
            [&] { focusWindowInSpace(space, "all", minimumWindowHeight, looseTolerance); });
        RunLoop::runUntilIdle();
        return asked();
    }

    std::set<xcb_window_t> asked() {
        const auto since = activations.since(X11Desktop::current()->connection());
        return {since.begin(), since.end()};
    }

    ActivationRequests activations{x11};
};

// i3 and bspwm show one workspace on each monitor; the current desktop names the focused one's.
class X11TwoMonitors : public X11ShownWindows, public ::testing::WithParamInterface<WindowManager> {
  protected:
    X11TwoMonitors()
        : X11ShownWindows(Desktop{.windowManager = GetParam(),
                                  .monitors = {{"left", {0, 0, 720, 900}}, {"right", {720, 0, 720, 900}}}}) {}
};

std::string nameOf(const ::testing::TestParamInfo<WindowManager>& info) {
    return info.param == WindowManager::i3 ? "i3" : "bspwm";
}

}  // namespace

// A real client on each monitor's workspace; presses go from one monitor's space to the other's,
// three rounds of three: each brings its own monitor's window, wherever the focus was.
TEST_P(X11TwoMonitors, EachMonitorsSpaceBringsItsOwnWindow) {
    x11.showDesktop(0);
    ASSERT_TRUE(eventually([&] { return x11.currentDesktop() == 0; }));
    x11.startClient({"/usr/bin/xlogo"});
    const auto first = x11.managedWindowOfClass("XLogo");
    ASSERT_TRUE(first);
    x11.showDesktop(1);
    ASSERT_TRUE(eventually([&] { return x11.currentDesktop() == 1; }));
    x11.startClient({"/usr/bin/xclock"});
    const auto second = x11.managedWindowOfClass("XClock");
    ASSERT_TRUE(second);
    auto onLeft = [&](xcb_window_t window) { return x11.frameRect(window).maxX() <= 720; };
    auto onRight = [&](xcb_window_t window) { return x11.frameRect(window).minX() >= 720; };
    ASSERT_TRUE(eventually([&] {
        return x11.isViewable(*first) && x11.isViewable(*second) &&
               ((onLeft(*first) && onRight(*second)) || (onRight(*first) && onLeft(*second)));
    })) << "the window manager did not put one window on each monitor";
    const xcb_window_t left = onLeft(*first) ? *first : *second;
    const xcb_window_t right = left == *first ? *second : *first;

    const struct {
        const char* name;
        Coordinates space;
        xcb_window_t window;
    } monitors[] = {{"left", kLeft, left}, {"right", kRight, right}};
    for (int round = 0; round < 3; ++round) {
        for (int press = 0; press < 3; ++press) {
            const auto& monitor = monitors[(round + press) % 2];
            SCOPED_TRACE(std::string(monitor.name) + ", round " + std::to_string(round) + ", press " +
                         std::to_string(press));
            EXPECT_EQ(this->press(monitor.space), std::set<xcb_window_t>{monitor.window});
            EXPECT_TRUE(eventually([&] { return x11.activeWindow() == monitor.window; }));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, X11TwoMonitors, ::testing::Values(WindowManager::i3, WindowManager::bspwm),
                         nameOf);

namespace {

// awesome with rules of the test's own for the classes of its windows: on both tags, on the second
// alone, sticky on the first; a window of class "ShowsBothTags" shows the two tags together, as a
// user's key binding would.
constexpr const char* kTagRules = R"(
client.connect_signal("manage", function(c)
    local tags = c.screen.tags
    if c.class == "OnBoth" then c:tags({ tags[1], tags[2] }) end
    if c.class == "OnSecond" then c:tags({ tags[2] }) end
    if c.class == "OnFirst" then c:tags({ tags[1] }) end
    if c.class == "Sticky" then c:tags({ tags[1] }); c.sticky = true end
    if c.class == "ShowsBothTags" then tags[1].selected = true; tags[2].selected = true end
end)
)";

class X11AwesomeTags : public X11ShownWindows {
  protected:
    X11AwesomeTags()
        : X11ShownWindows(
              Desktop{.windowManager = WindowManager::awesome, .awesomeConfiguration = kTagRules}) {}

    xcb_window_t window(pid_t pid, const std::string& applicationClass, const Coordinates& space) {
        return x11.createWindow(
            {pid,
             applicationClass,
             {space[0] + 20, space[1] + 40, space[2] - space[0] - 40, space[3] - space[1] - 80}});
    }
};

}  // namespace

// awesome shows every window of every tag shown, whatever tag index the window carries: a window on
// two tags, a sticky one, and one on the second tag while both are shown are each reached by their
// space; a window on a tag not shown is never asked for.
TEST_F(X11AwesomeTags, AWindowOnEveryTagShownIsReachedAndNoOtherIs) {
    const Coordinates onBothSpace{0, 0, 480, 450}, stickySpace{480, 0, 960, 450},
        onSecondSpace{960, 0, 1440, 450}, onFirstSpace{0, 450, 480, 900};
    const xcb_window_t onBoth = window(47001, "OnBoth", onBothSpace);
    const xcb_window_t sticky = window(47002, "Sticky", stickySpace);
    const xcb_window_t onSecond = window(47003, "OnSecond", onSecondSpace);
    const xcb_window_t onFirst = window(47004, "OnFirst", onFirstSpace);

    x11.showDesktop(1);
    ASSERT_TRUE(eventually([&] {
        return x11.currentDesktop() == 1 && !x11.isViewable(onFirst) && x11.isViewable(onBoth) &&
               x11.isViewable(sticky);
    }));
    const struct {
        const char* what;
        Coordinates space;
        std::set<xcb_window_t> asked;
    } secondTagAlone[] = {
        {"on both tags", onBothSpace, {onBoth}},
        {"sticky", stickySpace, {sticky}},
        {"on the first tag, hidden", onFirstSpace, {}},
    };
    for (const auto& c : secondTagAlone) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(press(c.space), c.asked);
    }

    x11.showDesktop(0);
    ASSERT_TRUE(eventually([&] { return x11.currentDesktop() == 0; }));
    window(47005, "ShowsBothTags", {1000, 600, 1400, 880});
    ASSERT_TRUE(eventually([&] { return x11.isViewable(onSecond) && x11.isViewable(onFirst); }));
    EXPECT_EQ(press(onSecondSpace), std::set<xcb_window_t>{onSecond}) << "shown beside the current tag";
}

namespace {

class X11ShownOnOpenbox : public X11ShownWindows {
  protected:
    X11ShownOnOpenbox() : X11ShownWindows(Desktop{}) {}
};

}  // namespace

// openbox hides a window on another desktop by unmapping it; a window that names no desktop (its
// property gone, as under a window manager that keeps none) is hidden all the same, and neither a
// switch to its space nor a cycle in it asks for it.
TEST_F(X11ShownOnOpenbox, AHiddenWindowThatNamesNoDesktopIsNeverAskedFor) {
    const xcb_window_t hidden = x11.createWindow({48001, "Hidden", {20, 40, 300, 200}});
    const xcb_window_t shown = x11.createWindow({48002, "Shown", {360, 40, 300, 200}});
    const xcb_window_t elsewhere = x11.createWindow({48003, "Elsewhere", {800, 40, 300, 200}});
    x11.moveToDesktop(hidden, 1);
    ASSERT_TRUE(eventually([&] { return !x11.isViewable(hidden) && x11.windowDesktop(hidden) == 1u; }));
    x11.deleteProperty(hidden, "_NET_WM_DESKTOP");
    ASSERT_TRUE(eventually([&] { return !x11.windowDesktop(hidden); }));

    const struct {
        const char* what;
        xcb_window_t active;  // the switch path when outside the space, the cycle when inside
    } cases[] = {{"switch", elsewhere}, {"cycle", shown}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        x11.activate(c.active);
        ASSERT_TRUE(eventually([&] { return x11.activeWindow() == c.active; }));
        EXPECT_FALSE(press({0, 0, 720, 900}).count(hidden));
    }
}

namespace {

class X11ContainersOnI3 : public X11ShownWindows {
  protected:
    X11ContainersOnI3() : X11ShownWindows(Desktop{.windowManager = WindowManager::i3}) {}
};

}  // namespace

// i3's tabbed and stacked containers show one window and say the others are hidden, though they
// stay viewable behind it, a click on their tab away: they are windows of the space, and presses
// bring each in turn, i3 showing each as it comes.
TEST_F(X11ContainersOnI3, EveryTabOfAContainerIsReachedInTurn) {
    std::set<xcb_window_t> three;
    for (pid_t pid : {49101, 49102, 49103})
        three.insert(x11.createWindow({pid, "Tab" + std::to_string(pid), {0, 0, 300, 200}}));
    for (const char* layout : {"tabbed", "stacking"}) {
        SCOPED_TRACE(layout);
        ASSERT_TRUE(x11.tilingCommand(std::string("layout ") + layout));
        ASSERT_TRUE(eventually([&] {
            return std::all_of(three.begin(), three.end(),
                               [&](xcb_window_t w) { return x11.isViewable(w); }) &&
                   std::count_if(three.begin(), three.end(),
                                 [&](xcb_window_t w) { return x11.isMinimized(w); }) == 2;
        })) << "i3 does not mark the tabs behind the shown one hidden";
        std::set<xcb_window_t> reached;
        for (int i = 0; i < 3; ++i) {
            const auto asked = press({0, 0, 1440, 900});
            ASSERT_EQ(asked.size(), 1u) << "press " << i;
            EXPECT_TRUE(eventually([&] { return x11.activeWindow() == *asked.begin(); }));
            reached.insert(*asked.begin());
        }
        EXPECT_EQ(reached, three);
    }
}
