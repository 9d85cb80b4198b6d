// A space's shortcut on a real X11 desktop (Xvfb at 1920 × 1080 with openbox): the agent's own
// executable, telemetry on, with a space on each half of the screen (Super+1, Super+2), beside a
// floor program that grabs Super+3 and Super+4 for the same halves and, on a press, reads the
// client list and every window's place in one round trip and activates the front window inside.
// 200 or 2,000 client windows of four X clients lie on both halves. Presses through XTEST take turns
// between the agent and the floor, each to the other half than the press before: the time from
// the key sent to _NET_ACTIVE_WINDOW naming a window of that half, and the main thread's processor
// time per press (from the key until the process is idle again).
// Beside it: from launch to the first press seen to work (keys pressed every 20 ms from the
// launch), the agent against the floor (which loads the same libraries and grabs the same keys),
// 200 windows, the two started in turns. And under tiling window managers, a press right behind a
// resize press that the window manager refuses: how long the refusal holds the next press up. Under
// openbox, xfwm4 and fluxbox, how long a resize press keeps the agent's main thread, and how long a
// move or resize takes to return with the window manager's answer.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "bench/MainThreadTimes.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/windowserver/X11ClientMessage.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/AgentBundle.h"
#include "quorvane/UserDefaultsManager.h"
#include "testing/ChildProcess.h"

namespace {
using Clock = std::chrono::steady_clock;
using main_thread_times::awaitIdle;
using main_thread_times::mainThreadCpuMs;
using main_thread_times::median;
using main_thread_times::milliseconds;
constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kClients = 4;

// Client windows of `kClients` other X clients, alternately on the left and right half of the
// screen, all mapped before the window manager is waited for.
class Clients {
  public:
    Clients(X11TestServer& x11, int windows) {
        for (int k = 0; k < kClients; ++k) {
            connections_.push_back(xcb_connect(x11.display().c_str(), nullptr));
            xcb_ewmh_connection_t ewmh;
            xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(connections_.back(), &ewmh), nullptr);
            ewmh_.push_back(ewmh);
        }
        for (int i = 0; i < windows; ++i) {
            const int k = i % kClients;
            const bool left = (i / kClients) % 2 == 0;
            const int x = (left ? 30 : kWidth / 2 + 30) + (i * 37) % 500;
            const int y = 60 + (i * 53) % 700;
            xcb_connection_t* c = connections_[k];
            const xcb_window_t id = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, id, x11.root(), int16_t(x), int16_t(y), 200, 150, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
            xcb_size_hints_t hints{};
            xcb_icccm_size_hints_set_position(&hints, 1, x, y);
            xcb_icccm_size_hints_set_size(&hints, 1, 200, 150);
            xcb_icccm_set_wm_normal_hints(c, id, &hints);
            xcb_ewmh_set_wm_pid(&ewmh_[k], id, uint32_t(50001 + k));
            const std::string wmClass = "client" + std::to_string(k) + '\0' + "Client" + std::to_string(k);
            xcb_icccm_set_wm_class(c, id, uint32_t(wmClass.size() + 1), wmClass.c_str());
            xcb_map_window(c, id);
            (left ? left_ : right_).insert(id);
        }
        for (auto* c : connections_) xcb_flush(c);
        // A loaded machine's window manager takes minutes over thousands of windows.
        for (const auto giveUp = Clock::now() + std::chrono::minutes(3); !ready_ && Clock::now() < giveUp;) {
            ready_ = x11.stackingFrontToBack().size() >= size_t(windows);
            if (!ready_) {
                x11.wakeWindowManager();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~Clients() {
        for (auto& ewmh : ewmh_) xcb_ewmh_connection_wipe(&ewmh);
        for (auto* c : connections_) xcb_disconnect(c);
    }
    bool ready() const { return ready_; }
    const std::set<xcb_window_t>& half(bool left) const { return left ? left_ : right_; }

  private:
    std::vector<xcb_connection_t*> connections_;
    std::vector<xcb_ewmh_connection_t> ewmh_;
    std::set<xcb_window_t> left_, right_;
    bool ready_ = false;
};

// The agent's spaces, where it reads its settings.
void storeSpaces() {
    constexpr NSEventModifierFlags kCommand = NSEventModifierFlagCommand;
    auto workspace = std::make_shared<Workspace>(std::vector<CGRect>{{0, 0, kWidth, kHeight}});
    workspace->setGroups({std::make_shared<Group>("Left", MASShortcut::shortcutWithKeyCode(18, kCommand),
                                                  Coordinates{0, 0, kWidth / 2, kHeight}),
                          std::make_shared<Group>("Right", MASShortcut::shortcutWithKeyCode(19, kCommand),
                                                  Coordinates{kWidth / 2, 0, kWidth, kHeight})});
    UserDefaultsManager::saveWorkspaces({workspace});
    UserDefaults::standardUserDefaults()->synchronize();
}

// Watches the root's _NET_ACTIVE_WINDOW on a connection of its own.
class ActiveWindowWatch {
  public:
    explicit ActiveWindowWatch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(c_, &ewmh_), nullptr);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &events);
        xcb_flush(c_);
    }
    ~ActiveWindowWatch() {
        xcb_ewmh_connection_wipe(&ewmh_);
        xcb_disconnect(c_);
    }

    xcb_window_t active() {
        xcb_window_t window = XCB_NONE;
        xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, 0), &window, nullptr);
        return window;
    }

    // When the active window became one of `windows`, within `patience`; none if it did not.
    std::optional<Clock::time_point> awaitActiveIn(const std::set<xcb_window_t>& windows,
                                                   std::chrono::milliseconds patience) {
        return awaitActive([&](xcb_window_t active) { return windows.count(active) > 0; }, patience);
    }

    // When the active window became one that `wanted` accepts, within `patience`.
    template <typename Wanted>
    std::optional<Clock::time_point> awaitActive(const Wanted& wanted, std::chrono::milliseconds patience) {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            while (auto* event = xcb_poll_for_event(c_)) {
                const bool changed =
                    (event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY &&
                    reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == ewmh_._NET_ACTIVE_WINDOW;
                std::free(event);
                if (!changed) continue;
                const auto at = Clock::now();
                if (wanted(active())) return at;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd readable{xcb_get_file_descriptor(c_), POLLIN, 0};
            poll(&readable, 1, int(left.count()));
        }
    }

    // Asks the window manager to activate `window` as a pager would; true once it is active and
    // stays so for a moment: a window manager still taking in the windows just mapped may hand the
    // focus to one of them after our request, and a press would then find its half active already.
    bool activate(xcb_window_t window) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            drain();
            xcb_ewmh_request_change_active_window(&ewmh_, 0, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                                  XCB_CURRENT_TIME, XCB_NONE);
            xcb_flush(c_);
            if (!awaitActiveIn({window}, std::chrono::seconds(20)) && active() != window) return false;
            const auto elsewhere = [window](xcb_window_t active) { return active != window; };
            if (!awaitActive(elsewhere, std::chrono::milliseconds(200)) && active() == window) return true;
        }
        return false;
    }

    // True once the window manager has changed nothing on the root (the active window, the client
    // list, ...) for `quiet`: it has taken in the windows just mapped, and no longer focuses them
    // one after the other. False if it still had not by `giveUp`.
    bool settled(std::chrono::milliseconds quiet, Clock::time_point giveUp) {
        drain();
        auto calm = Clock::now() + quiet;
        for (;;) {
            while (auto* event = xcb_poll_for_event(c_)) {
                if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) calm = Clock::now() + quiet;
                std::free(event);
            }
            const auto now = Clock::now();
            if (now >= calm) return true;
            if (now >= giveUp) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::min(calm, giveUp) - now);
            pollfd readable{xcb_get_file_descriptor(c_), POLLIN, 0};
            poll(&readable, 1, int(left.count()) + 1);
        }
    }

    // Forgets the notices so far.
    void drain() {
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        while (auto* event = xcb_poll_for_event(c_)) std::free(event);
    }

  private:
    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_ewmh_connection_t ewmh_{};
};

// On a connection of its own: the server's notices of a window's size, and the pongs that reach
// the root.
class PingWatch {
  public:
    PingWatch(const std::string& display, xcb_window_t window) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const uint32_t rootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &rootEvents);
        const uint32_t windowEvents = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &windowEvents);
        window_ = window;
        auto reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 12, "WM_PROTOCOLS"), nullptr);
        protocols_ = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, 12, "_NET_WM_PING"), nullptr);
        ping_ = reply ? reply->atom : XCB_NONE;
        std::free(reply);
    }
    ~PingWatch() { xcb_disconnect(c_); }

    struct Heard {
        std::optional<Clock::time_point> placed, answered;
    };
    // When a notice showed the window at another size than `before`, and when the pong came of the
    // ping of `stamp` sent on `c` to `to` then; within `patience`.
    Heard await(CGSize before, xcb_connection_t* c, xcb_window_t to, uint32_t stamp,
                std::chrono::milliseconds patience) {
        Heard heard;
        const auto deadline = Clock::now() + patience;
        for (;;) {
            while (auto* event = xcb_poll_for_event(c_)) {
                const auto at = Clock::now();
                const uint8_t type = event->response_type & 0x7F;
                if (type == XCB_CONFIGURE_NOTIFY && !heard.placed) {
                    const auto* notice = reinterpret_cast<xcb_configure_notify_event_t*>(event);
                    if (notice->window == window_ &&
                        CGSize{CGFloat(notice->width), CGFloat(notice->height)} != before) {
                        heard.placed = at;
                        sendClientMessage(c, to, XCB_EVENT_MASK_NO_EVENT, to, protocols_,
                                          {ping_, stamp, to, 0, 0});
                        xcb_flush(c);
                    }
                }
                if (type == XCB_CLIENT_MESSAGE && !heard.answered) {
                    const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                    if (message->window == root_ && message->data.data32[0] == ping_ &&
                        message->data.data32[1] == stamp)
                        heard.answered = at;
                }
                std::free(event);
            }
            if (heard.placed && heard.answered) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) break;
            pollfd readable{xcb_get_file_descriptor(c_), POLLIN, 0};
            poll(&readable, 1, int(left.count()));
        }
        return heard;
    }

    void drain() {
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        while (auto* event = xcb_poll_for_event(c_)) std::free(event);
    }

  private:
    xcb_connection_t* c_;
    xcb_window_t root_, window_;
    xcb_atom_t protocols_, ping_;
};

pid_t startAgent(const X11TestServer& x11, const TestHome& home) {
    return spawnChild({QUORVANE_EXECUTABLE},
                      {.environment = {"DISPLAY=" + x11.display(), "QUORVANE_HOME=" + home.path().string()},
                       .quiet = true});
}

pid_t startFloor(const X11TestServer& x11) {
    return spawnChild({PRESS_FLOOR_EXECUTABLE}, {.environment = {"DISPLAY=" + x11.display()}, .quiet = true});
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitForChild(pid, 60);
}

// Why a press of `pid`'s key raised no window of its half, as far as can be seen from outside.
std::string whyNoWindowRaised(pid_t pid, const char* who, xcb_window_t active, const Clients& clients,
                              bool left) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
        return std::string(who) + " ended (" +
               (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                    : "status " + std::to_string(WEXITSTATUS(status))) +
               ")";
    }
    const char* where = clients.half(!left).count(active) ? "a window of the other half"
                        : active == XCB_NONE              ? "no window"
                                                          : "a window of neither half";
    return std::string("a press of ") + who + "'s key raised no window of its half; " + where + " is active";
}

std::string whyNoWindowRaisedAfterResize(pid_t agent) {
    int status = 0;
    if (waitpid(agent, &status, WNOHANG) == agent) return "the agent ended";
    return "the press after the resize press raised no window within 20 s";
}

// Presses the key with Super every `each` until a press makes a window of `half` active (the active
// window lies elsewhere before): when that was seen. Presses a busy process has yet to handle are
// not lost: the first one it answers ends the wait.
std::optional<Clock::time_point> firstWorkingPress(
    X11TestServer& x11, ActiveWindowWatch& watch, xcb_keysym_t key, const std::set<xcb_window_t>& half,
    Clock::time_point giveUp, std::chrono::milliseconds each = std::chrono::milliseconds(20)) {
    if (half.count(watch.active())) return std::nullopt;
    watch.drain();
    while (Clock::now() < giveUp) {
        x11.press(key, {XK_Super_L});
        if (auto seen = watch.awaitActiveIn(half, each)) return seen;
    }
    return std::nullopt;
}

void BM_SpaceShortcutPressOnX11(benchmark::State& state) {
    const int windows = int(state.range(0));
    const int presses = windows >= 2000 ? 24 : 60;
    TestHome home(agentBundle());
    storeSpaces();
    X11TestServer x11(kWidth, kHeight);
    if (!x11.ready()) {
        state.SkipWithError("no X server");
        return;
    }
    Clients clients(x11, windows);
    ActiveWindowWatch watch(x11.display());
    if (!clients.ready() ||
        !watch.settled(std::chrono::milliseconds(500), Clock::now() + std::chrono::seconds(120))) {
        state.SkipWithError(
            clients.ready()
                ? "the window manager was still changing the desktop 120 s after the windows were mapped"
                : "the window manager had not listed every window 3 minutes after they were mapped");
        return;
    }
    const pid_t agent = startAgent(x11, home), floor = startFloor(x11);
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    // Both are up once each one's key works; a press waits for the one before.
    std::string failed;
    if (clients.half(true).count(watch.active()) && !watch.activate(*clients.half(false).rbegin()))
        failed = "no window of the right half became active";
    else if (!firstWorkingPress(x11, watch, XK_1, clients.half(true), giveUp, std::chrono::seconds(2)))
        failed = whyNoWindowRaised(agent, "the agent", watch.active(), clients, true);
    else if (!firstWorkingPress(x11, watch, XK_4, clients.half(false), giveUp, std::chrono::seconds(2)))
        failed = whyNoWindowRaised(floor, "the floor", watch.active(), clients, false);
    if (!failed.empty()) {
        state.SkipWithError(failed.c_str());
        stop(agent);
        stop(floor);
        return;
    }
    for (auto _ : state) {
        std::vector<double> agentMs, floorMs, agentCpu, floorCpu;
        for (int i = 0; i < presses; ++i) {
            const bool left = i % 2 == 0;
            const bool byAgent = i % 4 == 0 || i % 4 == 3;
            const pid_t pid = byAgent ? agent : floor;
            const xcb_keysym_t key = byAgent ? (left ? XK_1 : XK_2) : (left ? XK_3 : XK_4);
            awaitIdle(agent);
            awaitIdle(floor);
            watch.drain();
            const double cpu = mainThreadCpuMs(pid);
            const auto sent = Clock::now();
            x11.press(key, {XK_Super_L});
            auto raised = watch.awaitActiveIn(clients.half(left), std::chrono::seconds(20));
            if (!raised) {
                const std::string why = whyNoWindowRaised(pid, byAgent ? "the agent" : "the floor",
                                                          watch.active(), clients, left);
                state.SkipWithError(why.c_str());
                break;
            }
            awaitIdle(pid);
            (byAgent ? agentMs : floorMs).push_back(milliseconds(*raised - sent));
            (byAgent ? agentCpu : floorCpu).push_back(mainThreadCpuMs(pid) - cpu);
        }
        const double agentMedian = median(agentMs), floorMedian = median(floorMs);
        state.counters["agent_ms"] = agentMedian;
        state.counters["floor_ms"] = floorMedian;
        state.counters["ratio"] = floorMedian > 0 ? agentMedian / floorMedian : 0;
        state.counters["agent_cpu_ms"] = median(agentCpu);
        state.counters["floor_cpu_ms"] = median(floorCpu);
        state.SetIterationTime(agentMedian / 1000);
    }
    stop(agent);
    stop(floor);
}
BENCHMARK(BM_SpaceShortcutPressOnX11)
    ->Arg(200)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_LaunchToFirstShortcutOnX11(benchmark::State& state) {
    constexpr int kRounds = 5;
    TestHome home(agentBundle());
    storeSpaces();
    X11TestServer x11(kWidth, kHeight);
    if (!x11.ready()) {
        state.SkipWithError("no X server");
        return;
    }
    Clients clients(x11, 200);
    ActiveWindowWatch watch(x11.display());
    if (!clients.ready() ||
        !watch.settled(std::chrono::milliseconds(500), Clock::now() + std::chrono::seconds(120))) {
        state.SkipWithError("the window manager did not settle");
        return;
    }
    for (auto _ : state) {
        std::vector<double> agentMs, floorMs;
        for (int round = 0; round < kRounds; ++round) {
            for (bool agentTurn : {true, false}) {
                // The other half first, so that the first working press changes the active window.
                if (!watch.activate(*clients.half(false).rbegin())) {
                    state.SkipWithError("no window of the right half became active");
                    return;
                }
                const auto launched = Clock::now();
                const pid_t pid = agentTurn ? startAgent(x11, home) : startFloor(x11);
                auto works = firstWorkingPress(x11, watch, agentTurn ? XK_1 : XK_3, clients.half(true),
                                               launched + std::chrono::seconds(60));
                stop(pid);
                if (!works) {
                    state.SkipWithError("no press worked");
                    return;
                }
                (agentTurn ? agentMs : floorMs).push_back(milliseconds(*works - launched));
            }
        }
        const double agentMedian = median(agentMs), floorMedian = median(floorMs);
        state.counters["agent_ms"] = agentMedian;
        state.counters["floor_ms"] = floorMedian;
        state.counters["ratio"] = floorMedian > 0 ? agentMedian / floorMedian : 0;
        state.SetIterationTime(agentMedian / 1000);
    }
}
BENCHMARK(BM_LaunchToFirstShortcutOnX11)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

using WindowManager = X11TestServer::Desktop::WindowManager;

// A resize press on a tiled window, which the tiling window manager refuses, and right behind it a
// press of another space's shortcut: from the second key sent to _NET_ACTIVE_WINDOW naming that
// space's window. The agent's executable on a 1440 × 900 screen with two windows tiled side by side:
// Super+1 on the left half (with Shift, its resize), Super+2 on the whole screen.
void BM_PressAfterRefusedResizeOnX11(benchmark::State& state) {
    constexpr int kRounds = 20;
    constexpr NSEventModifierFlags kCommand = NSEventModifierFlagCommand;
    const auto windowManager = WindowManager(state.range(0));
    state.SetLabel(windowManager == WindowManager::herbstluftwm ? "herbstluftwm"
                   : windowManager == WindowManager::i3         ? "i3"
                                                                : "awesome, tiled");
    TestHome home(agentBundle());
    auto workspace = std::make_shared<Workspace>(std::vector<CGRect>{{0, 0, 1440, 900}});
    workspace->setGroups({std::make_shared<Group>("Left", MASShortcut::shortcutWithKeyCode(18, kCommand),
                                                  Coordinates{0, 0, 720, 900}),
                          std::make_shared<Group>("Whole", MASShortcut::shortcutWithKeyCode(19, kCommand),
                                                  Coordinates{0, 0, 1440, 900})});
    UserDefaultsManager::saveWorkspaces({workspace});
    UserDefaults::standardUserDefaults()->synchronize();
    X11TestServer x11(X11TestServer::Desktop{.windowManager = windowManager});
    if (!x11.ready()) {
        state.SkipWithError("no X server or window manager");
        return;
    }
    const xcb_window_t tiled = x11.createWindow({52001, "Editor", {20, 40, 400, 300}});
    const xcb_window_t other = x11.createWindow({52002, "Viewer", {800, 100, 400, 300}});
    ActiveWindowWatch watch(x11.display());
    const pid_t agent = startAgent(x11, home);
    const auto giveUp = Clock::now() + std::chrono::seconds(60);
    constexpr uint16_t kSuper = XCB_MOD_MASK_4;
    while (Clock::now() < giveUp &&
           !(x11.keyTakenByAnother(XK_1, kSuper | XCB_MOD_MASK_SHIFT) && x11.keyTakenByAnother(XK_2, kSuper)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Clock::now() >= giveUp) {
        state.SkipWithError("the agent did not take its keys");
        stop(agent);
        return;
    }
    for (auto _ : state) {
        std::vector<double> answeredMs;
        for (int round = 0; round < kRounds; ++round) {
            if (!watch.activate(tiled)) {
                state.SkipWithError("the tiled window did not become active");
                break;
            }
            awaitIdle(agent);
            watch.drain();
            x11.press(XK_1, {XK_Super_L, XK_Shift_L});
            x11.press(XK_2, {XK_Super_L});
            const auto sent = Clock::now();
            const auto answered = watch.awaitActiveIn({other}, std::chrono::seconds(20));
            if (!answered) {
                state.SkipWithError(whyNoWindowRaisedAfterResize(agent).c_str());
                break;
            }
            answeredMs.push_back(milliseconds(*answered - sent));
        }
        const double answeredMedian = median(answeredMs);
        state.counters["answered_ms"] = answeredMedian;
        state.counters["slowest_ms"] =
            answeredMs.empty() ? 0 : *std::max_element(answeredMs.begin(), answeredMs.end());
        state.SetIterationTime(answeredMedian / 1000);
    }
    stop(agent);
}
BENCHMARK(BM_PressAfterRefusedResizeOnX11)
    ->ArgName("manager")
    ->Arg(int(WindowManager::herbstluftwm))
    ->Arg(int(WindowManager::awesomeTiled))
    ->Arg(int(WindowManager::i3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The tray a window manager holds (fluxbox's toolbar has one) would take the agent's icon in place of
// its preferences: the selection is taken from it and dropped, which leaves the screen without one.
void letGoOfTray(X11TestServer& x11) {
    auto* c = x11.connection();
    auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 19, "_NET_SYSTEM_TRAY_S0"), nullptr);
    if (!reply) return;
    const xcb_window_t taker = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, taker, x11.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, taker, reply->atom, XCB_CURRENT_TIME);
    xcb_destroy_window(c, taker);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::free(reply);
}

// A resize press of the agent's executable under openbox, xfwm4 and fluxbox, 1440 × 900: a window is put on
// one of three spaces in turn (Shift+Super+1, 2, 3), each of another size. From the key sent: when the
// server's notice of the window's new size came (placed), and when the agent answered a ping sent at that
// notice (freed): its main thread reads the ping while the press waits and answers it once the press is done.
void BM_ResizePressOnX11(benchmark::State& state) {
    constexpr int kPresses = 12;
    constexpr NSEventModifierFlags kCommand = NSEventModifierFlagCommand;
    const auto windowManager = WindowManager(state.range(0));
    state.SetLabel(windowManager == WindowManager::openbox ? "openbox"
                   : windowManager == WindowManager::xfwm4 ? "xfwm4"
                                                           : "fluxbox");
    TestHome home(agentBundle());
    const Coordinates spaces[] = {{100, 50, 1000, 900}, {720, 0, 1440, 450}, {200, 300, 900, 800}};
    const xcb_keysym_t keys[] = {XK_1, XK_2, XK_3};
    auto workspace = std::make_shared<Workspace>(std::vector<CGRect>{{0, 0, 1440, 900}});
    std::vector<std::shared_ptr<Group>> groups;
    for (int i = 0; i < 3; ++i)
        groups.push_back(std::make_shared<Group>(
            "Space " + std::to_string(i + 1), MASShortcut::shortcutWithKeyCode(18 + i, kCommand), spaces[i]));
    workspace->setGroups(std::move(groups));
    UserDefaultsManager::saveWorkspaces({workspace});
    UserDefaults::standardUserDefaults()->synchronize();
    X11TestServer x11(X11TestServer::Desktop{.windowManager = windowManager});
    if (!x11.ready()) {
        state.SkipWithError("no X server or window manager");
        return;
    }
    const xcb_window_t window = x11.createWindow({52201, "Viewer", {800, 100, 400, 300}});
    ActiveWindowWatch watch(x11.display());
    letGoOfTray(x11);
    const pid_t agent = startAgent(x11, home);
    // Without a tray the agent shows its preferences, which answer the window manager's pings.
    std::optional<xcb_window_t> preferences;
    constexpr uint16_t kShiftSuper = XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT;
    for (const auto giveUp = Clock::now() + std::chrono::seconds(60); Clock::now() < giveUp;) {
        for (xcb_window_t shown : x11.clientList())
            if (x11.windowPid(shown) == agent) preferences = shown;
        if (preferences && x11.keyTakenByAnother(XK_3, kShiftSuper)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const char* failed = !preferences                                ? "the agent showed no preferences"
                         : !x11.keyTakenByAnother(XK_3, kShiftSuper) ? "the agent did not take its keys"
                         : !watch.activate(window)                   ? "the window did not become active"
                                                                     : nullptr;
    if (failed) {
        state.SkipWithError(failed);
        stop(agent);
        return;
    }
    PingWatch pings(x11.display(), window);
    for (auto _ : state) {
        std::vector<double> placedMs, freedMs;
        for (int press = 0; press < kPresses; ++press) {
            awaitIdle(agent);
            pings.drain();
            const CGSize before = x11.clientRect(window).size;
            const auto stamp = uint32_t(press + 1);
            const auto sent = Clock::now();
            x11.press(keys[press % 3], {XK_Super_L, XK_Shift_L});
            const auto heard =
                pings.await(before, x11.connection(), *preferences, stamp, std::chrono::seconds(20));
            const Coordinates& space = spaces[press % 3];
            const CGRect wanted{space[0], space[1], space[2] - space[0], space[3] - space[1]};
            if (!heard.placed || !heard.answered || x11.frameRect(window) != wanted) {
                state.SkipWithError(!heard.answered ? "the agent answered no ping within 20 s"
                                    : !heard.placed ? "the window took no other size within 20 s"
                                                    : "the window is not where the press put it");
                break;
            }
            placedMs.push_back(milliseconds(*heard.placed - sent));
            freedMs.push_back(milliseconds(*heard.answered - sent));
        }
        state.counters["placed_ms"] = median(placedMs);
        state.counters["freed_ms"] = median(freedMs);
        state.counters["slowest_freed_ms"] =
            freedMs.empty() ? 0 : *std::max_element(freedMs.begin(), freedMs.end());
        state.counters["presses"] = double(freedMs.size());
        state.SetIterationTime(median(freedMs) / 1000);
    }
    stop(agent);
}
BENCHMARK(BM_ResizePressOnX11)
    ->ArgName("manager")
    ->Arg(int(WindowManager::openbox))
    ->Arg(int(WindowManager::xfwm4))
    ->Arg(int(WindowManager::fluxbox))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A move, then a resize, of another client's window by the agent's X11 desktop, in this process,
// under openbox, xfwm4 and fluxbox: how long each call takes to return with the window manager's
// answer, which a test asserts came (the wait ended by it) but does not time. Rounds alternate
// between two places and two sizes, so that each call asks for a change.
void BM_MoveOrResizeAnsweredOnX11(benchmark::State& state) {
    constexpr int kRounds = 25;  // two waits a round at least: the desktop keeps the latest 64
    const auto windowManager = WindowManager(state.range(0));
    state.SetLabel(windowManager == WindowManager::openbox ? "openbox"
                   : windowManager == WindowManager::xfwm4 ? "xfwm4"
                                                           : "fluxbox");
    X11TestServer x11(X11TestServer::Desktop{.windowManager = windowManager});
    std::string error;
    if (!x11.ready() || !X11Desktop::connect(x11.display(), nullptr, &error)) {
        state.SkipWithError("no X server or window manager");
        return;
    }
    const xcb_window_t window = x11.createWindow({52101, "Viewer", {800, 100, 400, 300}});
    for (const auto giveUp = Clock::now() + std::chrono::seconds(60);
         !x11.isViewable(window) && Clock::now() < giveUp;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto& desktop = *X11Desktop::current();
    for (auto _ : state) {
        std::vector<double> moveMs, resizeMs;
        uint64_t answered = 0;
        const uint64_t before = desktop.waitCount();
        for (int round = 0; round < kRounds; ++round) {
            const CGFloat at = round % 2 ? 100 : 200;
            auto start = Clock::now();
            desktop.moveWindow(window, {at, at / 2});
            moveMs.push_back(milliseconds(Clock::now() - start));
            start = Clock::now();
            desktop.resizeWindow(window, {400 + at, 300 + at});
            resizeMs.push_back(milliseconds(Clock::now() - start));
        }
        for (const auto& wait : desktop.waitsSince(before))
            answered += wait.end == X11Desktop::WaitEnd::shownWhereAsked;
        state.counters["move_ms"] = median(moveMs);
        state.counters["resize_ms"] = median(resizeMs);
        state.counters["slowest_ms"] = std::max(*std::max_element(moveMs.begin(), moveMs.end()),
                                                *std::max_element(resizeMs.begin(), resizeMs.end()));
        state.counters["waits_answered"] = double(answered);
        state.counters["waits"] = double(desktop.waitCount() - before);
        state.SetIterationTime(median(moveMs) / 1000);
    }
    X11Desktop::disconnect();
}
BENCHMARK(BM_MoveOrResizeAnsweredOnX11)
    ->ArgName("manager")
    ->Arg(int(WindowManager::openbox))
    ->Arg(int(WindowManager::xfwm4))
    ->Arg(int(WindowManager::fluxbox))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
}  // namespace

BENCHMARK_MAIN();
