// A space's shortcut cycling on the desktops users run: real clients that take no keyboard focus
// under openbox, and a tiling window manager (i3) whose stacking list does not follow the focus.
// Every expectation is read back from the X server.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb_icccm.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/WindowActions.h"
#include "quorvane/WindowFinder.h"
#include "quorvane/tests/DesktopFixture.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"

namespace {

constexpr CGFloat kLooseTolerance = 10;

// Programs started on the test's display, ended with the test.
class Clients {
  public:
    explicit Clients(std::string display) : display_(std::move(display)) {}
    ~Clients() {
        for (pid_t pid : pids_) {
            kill(pid, SIGTERM);
            waitForChild(pid, 20);
        }
    }
    void start(const std::vector<std::string>& arguments) {
        pids_.push_back(spawnChild(arguments, {.environment = {"DISPLAY=" + display_}, .quiet = true}));
    }

  private:
    std::string display_;
    std::vector<pid_t> pids_;
};

// The class part of the window's WM_CLASS.
std::string windowClass(xcb_connection_t* c, xcb_window_t window) {
    xcb_icccm_get_wm_class_reply_t reply;
    if (!xcb_icccm_get_wm_class_reply(c, xcb_icccm_get_wm_class(c, window), &reply, nullptr)) return {};
    std::string out = reply.class_name ? reply.class_name : "";
    xcb_icccm_get_wm_class_reply_wipe(&reply);
    return out;
}

// The first of `windows` in the window manager's stacking list, front to back.
xcb_window_t frontOf(X11TestServer& x11, const std::set<xcb_window_t>& windows) {
    for (xcb_window_t window : x11.stackingFrontToBack())
        if (windows.count(window)) return window;
    return XCB_NONE;
}

class X11CycleOnOpenbox : public OnX11TestServer<DesktopTest> {};

}  // namespace

// xlogo and xclock say in WM_HINTS that they take no input: raising one leaves the active window
// where it was. Each press still moves on from the window it raised, and three presses bring each
// of the three to the front.
TEST_F(X11CycleOnOpenbox, ASpaceOfWindowsThatTakeNoFocusCyclesThroughEachOfThem) {
    Clients clients(x11.display());
    clients.start({"/usr/bin/xterm", "-geometry", "40x10+20+40"});
    clients.start({"/usr/bin/xlogo", "-geometry", "200x200+400+60"});
    clients.start({"/usr/bin/xclock", "-geometry", "200x200+400+400"});
    std::map<std::string, xcb_window_t> byClass;
    ASSERT_TRUE(eventually([&] {
        for (xcb_window_t window : x11.stackingFrontToBack())
            byClass[windowClass(x11.connection(), window)] = window;
        return byClass.count("XTerm") && byClass.count("XLogo") && byClass.count("XClock");
    }));
    const std::set<xcb_window_t> three{byClass["XTerm"], byClass["XLogo"], byClass["XClock"]};
    x11.activate(byClass["XTerm"]);
    ASSERT_TRUE(eventually([&] { return frontOf(x11, three) == byClass["XTerm"]; }));
    ASSERT_TRUE(eventually([&] { return x11.activeWindow() == byClass["XTerm"]; }));

    std::set<xcb_window_t> fronts;
    xcb_window_t previous = byClass["XTerm"];
    for (int press = 0; press < 3; ++press) {
        SCOPED_TRACE(press);
        focusWindowInSpace({0, 0, 720, 900}, "all", minimumWindowHeight, kLooseTolerance);
        RunLoop::runUntilIdle();
        ASSERT_TRUE(eventually([&] { return frontOf(x11, three) != previous; }))
            << "the press brought " << windowClass(x11.connection(), previous) << " again";
        previous = frontOf(x11, three);
        fronts.insert(previous);
    }
    EXPECT_EQ(fronts, three);
}

namespace {

// i3 on its own server, with a configuration of the test's own: no bar, no key bindings.
class X11CycleOnI3 : public DesktopTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x11_.ready()) << "Xvfb did not start";
        std::random_device random;
        scratch_ = std::filesystem::temp_directory_path() / ("i3-" + std::to_string(random()));
        std::filesystem::create_directories(scratch_);
        std::ofstream(scratch_ / "config") << "font pango:DejaVu Sans Mono 8\nfocus_follows_mouse no\n";
        const std::string home = scratch_.string();
        i3_ = spawnChild({"/usr/bin/i3", "-c", (scratch_ / "config").string()},
                         {.environment = {"DISPLAY=" + x11_.display(), "HOME=" + home,
                                          "XDG_CONFIG_HOME=" + home, "XDG_RUNTIME_DIR=" + home},
                          .quiet = true});
        ASSERT_GT(i3_, 0);
        ASSERT_TRUE(eventually([&] { return managesWindows(); })) << "i3 did not start";
        std::string error;
        ASSERT_TRUE(X11Desktop::connect(x11_.display(), nullptr, &error)) << error;
    }
    void TearDown() override {
        RunLoop::runUntilIdle();
        X11Desktop::disconnect();
        if (i3_ > 0) {
            kill(i3_, SIGTERM);
            waitForChild(i3_, 20);
        }
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }

    // The window manager named itself on the root.
    bool managesWindows() {
        auto* c = x11_.connection();
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        auto atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        if (!atom) return false;
        auto property = xcb_get_property_reply(
            c, xcb_get_property(c, 0, x11_.root(), atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool named = property && xcb_get_property_value_length(property) == 4;
        std::free(atom);
        std::free(property);
        return named;
    }

    X11TestServer x11_{X11TestServer::NoWindowManager{}};
    std::filesystem::path scratch_;
    pid_t i3_ = -1;
};

}  // namespace

// i3 keeps its stacking list as it is when the focus moves, and tiles the windows side by side:
// the order the shortcut cycles by comes from the active window and the agent's own raises.
TEST_F(X11CycleOnI3, ASpacesShortcutCyclesThroughItsWindows) {
    std::set<xcb_window_t> three;
    for (pid_t pid : {43001, 43002, 43003})
        three.insert(x11_.createWindow({pid, "Tiled" + std::to_string(pid), {0, 0, 300, 200}}));
    ASSERT_EQ(three.size(), 3u);

    std::set<xcb_window_t> visited;
    xcb_window_t previous = x11_.activeWindow();
    for (int press = 0; press < 3; ++press) {
        SCOPED_TRACE(press);
        focusWindowInSpace({0, 0, 1440, 900}, "all", minimumWindowHeight, kLooseTolerance);
        RunLoop::runUntilIdle();
        ASSERT_TRUE(eventually([&] {
            const xcb_window_t active = x11_.activeWindow();
            return active != previous && three.count(active);
        })) << "the press left the focus where it was";
        previous = x11_.activeWindow();
        visited.insert(previous);
    }
    EXPECT_EQ(visited, three);
}
