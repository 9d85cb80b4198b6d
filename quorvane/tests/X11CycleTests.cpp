// A space's shortcut cycling on the desktops users run: real clients that take no keyboard focus
// under openbox, a tiling window manager (i3) whose stacking list does not follow the focus, and
// window managers slowed by load. Every expectation is read back from the X server.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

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
// The whole screen: a tiling window manager puts the windows where it likes.
const Coordinates kScreen{0, 0, 1440, 900};

// The one of `windows` the server shows above the others: the one whose frame (or itself, where the
// window manager makes none) is highest among the root's children. Read from the server, whatever
// the window manager lists.
xcb_window_t shownInFront(X11TestServer& x11, const std::set<xcb_window_t>& windows) {
    xcb_connection_t* c = x11.connection();
    auto parentOf = [&](xcb_window_t window) {
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        const xcb_window_t parent = tree ? tree->parent : XCB_NONE;
        std::free(tree);
        return parent;
    };
    std::map<xcb_window_t, xcb_window_t> topOf;
    for (xcb_window_t window : windows) {
        xcb_window_t at = window;
        for (xcb_window_t parent = parentOf(at); parent != XCB_NONE && parent != x11.root();
             parent = parentOf(at))
            at = parent;
        topOf[at] = window;
    }
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, x11.root()), nullptr);
    xcb_window_t front = XCB_NONE;
    for (int i = tree ? xcb_query_tree_children_length(tree) : 0; i-- > 0 && front == XCB_NONE;)
        if (auto found = topOf.find(xcb_query_tree_children(tree)[i]); found != topOf.end())
            front = found->second;
    std::free(tree);
    return front;
}

using WindowManager = X11TestServer::Desktop::WindowManager;

// A test on a server with each of the window managers users run: stacking ones that honour a
// client's raise (openbox, xfwm4), and awesome, floating or tiling, and bspwm, which ignore it.
class X11CycleOn : public OnX11TestServer<DesktopTest>, public ::testing::WithParamInterface<WindowManager> {
  protected:
    X11CycleOn() : OnX11TestServer(X11TestServer::Desktop{.windowManager = GetParam()}) {}

    // A tiling window manager lays the windows side by side: none is in front of another.
    bool tiles() const {
        return GetParam() == WindowManager::awesomeTiled || GetParam() == WindowManager::bspwm;
    }

    struct Pressed {
        std::set<xcb_window_t> fronts;  // the window of `windows` in front after each press
        std::set<xcb_window_t> asked;   // the window each press asked the window manager to activate
    };

    // Presses the screen's shortcut `presses` times.
    Pressed press(int presses, const std::set<xcb_window_t>& windows) {
        Pressed pressed;
        xcb_window_t previous = shownInFront(x11, windows);
        for (int i = 0; i < presses; ++i) {
            focusWindowInSpace(kScreen, "all", minimumWindowHeight, kLooseTolerance);
            RunLoop::runUntilIdle();
            pressed.asked.insert(askedToActivate());
            if (!tiles()) eventually([&] { return shownInFront(x11, windows) != previous; });
            previous = shownInFront(x11, windows);
            pressed.fronts.insert(previous);
        }
        return pressed;
    }

    // The last window the agent asked the window manager to activate since this was last asked.
    xcb_window_t askedToActivate() {
        const auto asked = activations.since(X11Desktop::current()->connection());
        return asked.empty() ? XCB_NONE : asked.back();
    }

    ActivationRequests activations{x11};
};

std::string nameOf(const ::testing::TestParamInfo<WindowManager>& info) {
    switch (info.param) {
        case WindowManager::openbox:
            return "openbox";
        case WindowManager::xfwm4:
            return "xfwm4";
        case WindowManager::awesome:
            return "awesomeFloating";
        case WindowManager::awesomeTiled:
            return "awesomeTiled";
        case WindowManager::bspwm:
            return "bspwm";
        case WindowManager::i3:
            return "i3";
        default:
            return "other";
    }
}

}  // namespace

// xlogo and xclock say in WM_HINTS that they take no input: raising one leaves the active window
// where it was. Each press still moves on from the window it raised, and three presses bring each
// of the three to the front, whether the window manager raises such a window when its client asks
// or only when asked to activate it.
TEST_P(X11CycleOn, ASpaceOfWindowsThatTakeNoFocusCyclesThroughEachOfThem) {
    x11.startClient({"/usr/bin/xterm", "-geometry", "40x10+20+40"});
    x11.startClient({"/usr/bin/xlogo", "-geometry", "200x200+400+60"});
    x11.startClient({"/usr/bin/xclock", "-geometry", "200x200+400+400"});
    std::map<std::string, xcb_window_t> byClass;
    ASSERT_TRUE(eventually([&] {
        for (xcb_window_t window : x11.clientList()) byClass[x11.windowClass(window)] = window;
        return byClass.count("XTerm") && byClass.count("XLogo") && byClass.count("XClock");
    }));
    const std::set<xcb_window_t> three{byClass["XTerm"], byClass["XLogo"], byClass["XClock"]};
    x11.activate(byClass["XTerm"]);
    ASSERT_TRUE(eventually([&] { return x11.activeWindow() == byClass["XTerm"]; }));

    askedToActivate();
    const Pressed pressed = press(3, three);
    EXPECT_EQ(pressed.asked, three);
    if (!tiles()) {
        EXPECT_EQ(pressed.fronts, three);
    }
}

// A dialog in the space with its parent, which the window manager keeps above the parent whichever
// of the two is raised: the cycle still reaches the dialog, the parent and the other window in turn.
// Each press reads the desktop only once the window manager has done all that the press before
// asked, the dialog put back over the parent included: the cycle moves on from the window it
// brought forward last, not from the one the window manager stacked over it.
TEST_P(X11CycleOn, ATransientDialogInASpaceIsReachedByTheCycle) {
    const xcb_window_t other = x11.createWindow({44001, "Other", {20, 40, 400, 300}});
    const xcb_window_t parent = x11.createWindow({44002, "Editor", {60, 80, 500, 400}});
    const xcb_window_t dialog =
        x11.createWindow({44002, "Editor", {120, 160, 250, 150}, std::nullopt, std::nullopt, parent});
    const std::set<xcb_window_t> three{other, parent, dialog};
    x11.activate(dialog);
    ASSERT_TRUE(eventually([&] { return x11.activeWindow() == dialog; }));
    askedToActivate();

    // In front: the window itself, or a dialog of it.
    auto standsFor = [&](xcb_window_t front, xcb_window_t window) {
        return front == window || x11.transientFor(front) == window;
    };
    constexpr int kPresses = 6;
    std::vector<xcb_window_t> asked;
    for (int i = 0; i < kPresses; ++i) {
        SCOPED_TRACE(i);
        DispatchQueue::main()->async(
            [] { focusWindowInSpace(kScreen, "all", minimumWindowHeight, kLooseTolerance); });
        RunLoop::runUntilIdle();
        const xcb_window_t window = askedToActivate();
        asked.push_back(window);
        // A tiling window manager keeps a floating dialog over the tiled windows.
        ASSERT_TRUE(eventually([&] {
            const auto stacking = x11.stackingFrontToBack();
            return x11.activeWindow() == window &&
                   (tiles() || (!stacking.empty() && standsFor(stacking.front(), window) &&
                                standsFor(shownInFront(x11, three), window)));
        })) << "the window manager did not bring the window the press asked for";
    }
    for (int i = 0; i + 3 <= kPresses; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::set<xcb_window_t>(asked.begin() + i, asked.begin() + i + 3), three);
    }
}

INSTANTIATE_TEST_SUITE_P(, X11CycleOn,
                         ::testing::Values(WindowManager::openbox, WindowManager::xfwm4,
                                           WindowManager::awesome, WindowManager::awesomeTiled,
                                           WindowManager::bspwm),
                         nameOf);

namespace {

// i3 and bspwm send no notice when a client raises a floating window (a dialog).
class X11QuickCycleOn : public X11CycleOn {};

}  // namespace

// Presses in quick succession, none waiting for the one before to show, through an xterm, an xclock
// and a dialog of the xterm that the window manager floats: every three presses in a row reach the
// three windows, and none waited for a window manager's answer.
TEST_P(X11QuickCycleOn, PressesInQuickSuccessionReachEachWindowWithoutWaiting) {
    x11.startClient({"/usr/bin/xterm", "-geometry", "40x10+20+40"});
    x11.startClient({"/usr/bin/xclock", "-geometry", "200x200+400+400"});
    const auto xterm = x11.managedWindowOfClass("XTerm");
    const auto xclock = x11.managedWindowOfClass("XClock");
    ASSERT_TRUE(xterm && xclock);
    const pid_t pid = x11.windowPid(*xterm) ? x11.windowPid(*xterm) : 45001;
    const xcb_window_t dialog =
        x11.createWindow({pid, "XTerm", {120, 160, 250, 150}, std::nullopt, std::nullopt, *xterm});
    const std::set<xcb_window_t> three{*xterm, *xclock, dialog};
    ASSERT_TRUE(eventually([&] {
        return std::all_of(three.begin(), three.end(), [&](xcb_window_t w) { return x11.isViewable(w); });
    }));
    x11.activate(dialog);
    ASSERT_TRUE(eventually([&] { return x11.activeWindow() == dialog; }));
    askedToActivate();

    constexpr int kPresses = 9;
    std::vector<xcb_window_t> asked;
    const uint64_t waited = X11Desktop::current()->waitCount();
    for (int i = 0; i < kPresses; ++i) {
        DispatchQueue::main()->async(
            [] { focusWindowInSpace(kScreen, "all", minimumWindowHeight, kLooseTolerance); });
        RunLoop::runUntilIdle();
        asked.push_back(askedToActivate());
    }
    for (int i = 0; i + 3 <= kPresses; i += 3) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::set<xcb_window_t>(asked.begin() + i, asked.begin() + i + 3), three);
    }
    // Three of the presses raise the dialog, whose answer never comes.
    EXPECT_EQ(X11Desktop::current()->waitCount(), waited) << "a press waited for the window manager";
}

INSTANTIATE_TEST_SUITE_P(, X11QuickCycleOn, ::testing::Values(WindowManager::i3, WindowManager::bspwm),
                         nameOf);

namespace {

// i3 on its own server, with a configuration of the test's own: no bar, no key bindings.
class X11CycleOnI3 : public DesktopTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x11_.ready()) << x11_.failure();
        std::random_device random;
        scratch_ = std::filesystem::temp_directory_path() / ("i3-" + std::to_string(random()));
        std::filesystem::create_directories(scratch_);
        // Without its first line i3 would take the configuration for an old one and add a bar.
        std::ofstream(scratch_ / "config")
            << "# i3 config file (v4)\nfont pango:DejaVu Sans Mono 8\nfocus_follows_mouse no\n";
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

    // One tiled window for each of `pids`, given back once i3 has focused the newest, as it does
    // each window that comes: no focus of i3's own follows the first press.
    std::set<xcb_window_t> tiledWindows(const std::vector<pid_t>& pids) {
        std::set<xcb_window_t> windows;
        xcb_window_t newest = XCB_NONE;
        for (pid_t pid : pids) {
            newest = x11_.createWindow({pid, "Tiled" + std::to_string(pid), {0, 0, 300, 200}});
            windows.insert(newest);
        }
        EXPECT_TRUE(eventually([&] { return x11_.activeWindow() == newest; }))
            << "i3 left the newest unfocused";
        return windows;
    }

    // Presses the whole screen's shortcut as the agent runs one, in a pass of the run loop. Once it
    // returns the server has taken every request of the press, so what the test asks of the window
    // manager next comes to it after them: i3 takes a raise as a request for the focus.
    void pressScreenShortcut() {
        DispatchQueue::main()->async(
            [] { focusWindowInSpace(kScreen, "all", minimumWindowHeight, kLooseTolerance); });
        RunLoop::runUntilIdle();
        xcb_connection_t* agent = X11Desktop::current()->connection();
        std::free(xcb_get_input_focus_reply(agent, xcb_get_input_focus(agent), nullptr));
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
    const std::set<xcb_window_t> three = tiledWindows({43001, 43002, 43003});
    ASSERT_EQ(three.size(), 3u);

    std::set<xcb_window_t> visited;
    xcb_window_t previous = x11_.activeWindow();
    for (int press = 0; press < 3; ++press) {
        SCOPED_TRACE(press);
        pressScreenShortcut();
        ASSERT_TRUE(eventually([&] {
            const xcb_window_t active = x11_.activeWindow();
            return active != previous && three.count(active);
        })) << "the press left the focus where it was";
        previous = x11_.activeWindow();
        visited.insert(previous);
    }
    EXPECT_EQ(visited, three);
}

// Four applications' windows tiled side by side, i3 keeping its stacking list whatever the agent
// raises: what the cycle remembers bringing forward alone orders the presses. Every four presses in
// a row reach the four windows, and a press after the user focused the window the cycle would bring
// next passes it by for another.
TEST_F(X11CycleOnI3, FourTiledWindowsAreEachReachedInTurn) {
    const std::set<xcb_window_t> four = tiledWindows({43011, 43012, 43013, 43014});
    ASSERT_EQ(four.size(), 4u);
    ASSERT_TRUE(eventually([&] {
        return std::all_of(four.begin(), four.end(), [&](xcb_window_t w) { return x11_.isViewable(w); });
    }));

    std::vector<xcb_window_t> reached;
    auto press = [&] {
        const xcb_window_t before = x11_.activeWindow();
        pressScreenShortcut();
        const bool moved = eventually([&] {
            const xcb_window_t active = x11_.activeWindow();
            return active != before && four.count(active);
        });
        reached.push_back(x11_.activeWindow());
        return moved;
    };
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(press()) << "press " << i << " left the focus where it was";
    for (size_t i = 0; i + 4 <= reached.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::set<xcb_window_t>(reached.begin() + long(i), reached.begin() + long(i) + 4), four);
    }

    const xcb_window_t next = reached[reached.size() - 4];
    x11_.activate(next);
    ASSERT_TRUE(eventually([&] { return x11_.activeWindow() == next; }));
    EXPECT_TRUE(press()) << "the press went to the window the user had just focused";
}

namespace {

// A window manager slowed as a loaded machine slows it, for as long as this lives: every thread of
// it on one processor, beside busy loops there. It carries out what it is asked whenever the
// scheduler lets it run, at moments the test does not choose: one press's restack now, its change of
// the active window a few presses later. Afterwards it has its processors back and the loops are
// gone.
class LoadedWindowManager {
  public:
    LoadedWindowManager(pid_t manager, int loops) : threads_(threadsOf(manager)) {
        CPU_ZERO(&allowed_);
        sched_getaffinity(0, sizeof allowed_, &allowed_);
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed_)) cpus.push_back(cpu);
        // Copies of the test run at once load a processor each where they can.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpus.empty() ? 0 : cpus[size_t(getpid()) % cpus.size()], &one);
        for (pid_t thread : threads_) sched_setaffinity(thread, sizeof one, &one);
        // Each loop also ends by itself once the test process is gone.
        for (int i = 0; i < loops; ++i) {
            const pid_t loop = spawnChild(
                {"/bin/sh", "-c", "while kill -0 \"$0\" 2>/dev/null; do :; done", std::to_string(getpid())},
                {.quiet = true});
            if (loop <= 0) continue;
            sched_setaffinity(loop, sizeof one, &one);
            loops_.push_back(loop);
        }
    }
    ~LoadedWindowManager() {
        for (pid_t loop : loops_) {
            kill(loop, SIGKILL);
            waitForChild(loop, 20);
        }
        for (pid_t thread : threads_) sched_setaffinity(thread, sizeof allowed_, &allowed_);
    }

  private:
    static std::vector<pid_t> threadsOf(pid_t process) {
        std::vector<pid_t> threads;
        std::error_code ignored;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task", ignored)) {
            const std::string name = entry.path().filename().string();
            pid_t thread = 0;
            if (std::from_chars(name.data(), name.data() + name.size(), thread).ec == std::errc())
                threads.push_back(thread);
        }
        return threads;
    }

    std::vector<pid_t> threads_;
    cpu_set_t allowed_;
    std::vector<pid_t> loops_;
};

class X11CycleUnderLoad : public X11CycleOn {};

}  // namespace

// Five applications' windows in a space, and bursts of ten presses 20 ms apart against a window
// manager slowed by load: it carries out a press's restack or its activation after the agent asked
// for later ones, at whatever moment it gets to. Each burst brings the five windows in rotation.
TEST_P(X11CycleUnderLoad, PressesTwentyMillisecondsApartBringTheWindowsInRotation) {
    std::set<xcb_window_t> five;
    xcb_window_t last = XCB_NONE;
    for (int i = 0; i < 5; ++i) {
        last = x11.createWindow(
            {49101 + i, "App" + std::to_string(i), {CGFloat(40 + 60 * i), CGFloat(40 + 40 * i), 500, 400}});
        five.insert(last);
    }
    ASSERT_TRUE(eventually([&] {
        return std::all_of(five.begin(), five.end(), [&](xcb_window_t w) { return x11.isViewable(w); });
    }));
    x11.activate(last);
    ASSERT_TRUE(eventually([&] { return x11.activeWindow() == last; }));
    askedToActivate();

    constexpr int kBursts = 3, kPresses = 10;
    for (int burst = 0; burst < kBursts; ++burst) {
        SCOPED_TRACE(burst);
        {
            LoadedWindowManager load(x11.windowManagerPid(), 8);
            // The user's pace, not a wait for anything: each press comes 20 ms after the one before
            // began, or at once when the one before took longer.
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kPresses; ++i) {
                std::this_thread::sleep_until(start + i * std::chrono::milliseconds(20));
                DispatchQueue::main()->async(
                    [] { focusWindowInSpace(kScreen, "all", minimumWindowHeight, kLooseTolerance); });
                RunLoop::runUntilIdle();
            }
        }
        const auto asked = activations.since(X11Desktop::current()->connection());
        ASSERT_EQ(asked.size(), size_t(kPresses));
        auto number = [&](xcb_window_t w) {
            return std::to_string(std::distance(five.begin(), five.find(w)));
        };
        std::string order;
        for (xcb_window_t w : asked) order += " " + number(w);
        for (int i = 0; i + 5 <= kPresses; ++i)
            EXPECT_EQ(std::set<xcb_window_t>(asked.begin() + i, asked.begin() + i + 5), five)
                << "windows asked for:" << order;
        // The next burst starts once the window manager has done what this one asked: xfwm4, slowed
        // this much, now and then raises the last window and leaves the focus where it was.
        ASSERT_TRUE(eventually([&] {
            const auto stacking = x11.stackingFrontToBack();
            return x11.activeWindow() == asked.back() ||
                   (!stacking.empty() && stacking.front() == asked.back());
        })) << "windows asked for:"
            << order << "; active: " << number(x11.activeWindow())
            << "; in front: " << number(x11.stackingFrontToBack().front());
    }
}

INSTANTIATE_TEST_SUITE_P(, X11CycleUnderLoad,
                         ::testing::Values(WindowManager::openbox, WindowManager::awesome,
                                           WindowManager::xfwm4),
                         nameOf);
