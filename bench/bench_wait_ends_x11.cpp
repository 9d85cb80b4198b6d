// The agent's own executable (telemetry on) on Xvfb at 1440 × 900, a space on each of three places
// (Shift+Super+1, 2, 3, or where the window manager holds a Super key, Shift+Ctrl+Alt+J, K, L): how long a
// resize press holds its main thread where the window manager draws a border on the window it does not frame
// (bspwm, the window floating or tiled, borders of 0, 1 and 2 px); how soon the main thread is free after a
// press that only moves the window (to a space of its size) once the window arrived there; and how soon after
// the window is closed, 5 ms after a resize press, the main thread is free (ten window managers).
// The main thread is free when the agent answers a ping (_NET_WM_PING to its preferences window, shown for
// want of a tray): it reads the ping while the press waits and answers it once the press is done. Each case
// also says how the agent's waits for the window manager ended, as its debug trace tells them.
#include <X11/keysym.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "bench/MainThreadTimes.h"
#include "platform/appkit/NSEventModifierFlags.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/windowserver/X11ClientMessage.h"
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
using WindowManager = X11TestServer::Desktop::WindowManager;

// The spaces' shortcuts, one key each, and how a resize press of them is typed.
struct Shortcuts {
    NSEventModifierFlags flags;
    std::vector<int64_t> codes;            // the agent's key codes
    std::vector<xcb_keysym_t> keys;        // the same keys on X
    std::vector<xcb_keysym_t> resizeHeld;  // the modifiers held for a resize press, Shift included
    uint16_t resizeMask;
};
const Shortcuts kSuperDigits{NSEventModifierFlagCommand,
                             {18, 19, 20},
                             {XK_1, XK_2, XK_3},
                             {XK_Super_L, XK_Shift_L},
                             XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT};
// fvwm's stock configuration holds the right Super key on its own and IceWM's both, which leaves the
// agent no Super combination: a user there picks keys the manager leaves free, as these are.
const Shortcuts kControlOptionLetters{NSEventModifierFlagControl | NSEventModifierFlagOption,
                                      {38, 40, 37},
                                      {XK_j, XK_k, XK_l},
                                      {XK_Control_L, XK_Alt_L, XK_Shift_L},
                                      XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT};

// The agent as it was when the benchmark started: a build meanwhile (a test target that links the
// agent too) replaces the executable's file, not this second link to it, so that every case measures
// the same agent. It lies beside the executable, whose directory holds the agent's resources.
const char* agentExecutable() {
    static const std::string* path = [] {
        auto* link = new std::string(QUORVANE_EXECUTABLE ".bench-" + std::to_string(getpid()));
        if (::link(QUORVANE_EXECUTABLE, link->c_str()) != 0) {
            *link = QUORVANE_EXECUTABLE;
            return link;
        }
        std::atexit([] { ::unlink(agentExecutable()); });
        return link;
    }();
    return path->c_str();
}

double slowest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// A notice of `window`, the server's or the window manager's.
std::function<bool(const xcb_generic_event_t&)> noticeOf(xcb_window_t window) {
    return [window](const xcb_generic_event_t& event) {
        return (event.response_type & 0x7F) == XCB_CONFIGURE_NOTIFY &&
               reinterpret_cast<const xcb_configure_notify_event_t&>(event).window == window;
    };
}

// On a connection of its own: the notices of the watched window (the server's and the window
// manager's) and the pongs that reach the root.
class Watch {
  public:
    explicit Watch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const uint32_t rootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &rootEvents);
        protocols_ = atom("WM_PROTOCOLS");
        ping_ = atom("_NET_WM_PING");
    }
    ~Watch() { xcb_disconnect(c_); }

    void watch(xcb_window_t window) {
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &events);
        watched_ = window;
        drain();
    }

    struct Heard {
        std::optional<Clock::time_point> triggered, answered;
        std::optional<Clock::time_point> lastNotice;  // of the watched window, before the pong
    };
    // When the first event that `trigger` takes came, and when the pong came of the ping of `stamp`
    // sent on `c` to `to` then; within `patience`.
    Heard await(const std::function<bool(const xcb_generic_event_t&)>& trigger, xcb_connection_t* c,
                xcb_window_t to, uint32_t stamp, std::chrono::milliseconds patience) {
        Heard heard;
        const auto deadline = Clock::now() + patience;
        for (;;) {
            while (auto* event = xcb_poll_for_event(c_)) {
                const auto at = Clock::now();
                if (!heard.answered && noticeOf(watched_)(*event)) heard.lastNotice = at;
                if (!heard.triggered && trigger(*event)) {
                    heard.triggered = at;
                    sendClientMessage(c, to, XCB_EVENT_MASK_NO_EVENT, to, protocols_,
                                      {ping_, stamp, to, 0, 0});
                    xcb_flush(c);
                }
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE && heard.triggered &&
                    message->window == root_ && message->data.data32[0] == ping_ &&
                    message->data.data32[1] == stamp)
                    heard.answered = at;
                std::free(event);
            }
            if (heard.answered) break;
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
    xcb_atom_t atom(const std::string& name) {
        auto* reply =
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.c_str()), nullptr);
        const xcb_atom_t found = reply ? reply->atom : XCB_NONE;
        std::free(reply);
        return found;
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_window_t watched_ = XCB_NONE;
    xcb_atom_t protocols_, ping_;
};

// The tray a window manager holds (fluxbox's toolbar and IceWM's taskbar have one) would take the
// agent's icon in place of its preferences: the selection is taken from it and dropped, which leaves
// the screen without one. `held`: the manager's tray is awaited first, since it may come after the
// manager named itself, and would then take the icon all the same.
void letGoOfTray(X11TestServer& x11, bool held) {
    auto* c = x11.connection();
    auto reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 19, "_NET_SYSTEM_TRAY_S0"), nullptr);
    if (!reply) return;
    for (const auto giveUp = Clock::now() + std::chrono::seconds(30); held && Clock::now() < giveUp;) {
        auto owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, reply->atom), nullptr);
        const bool owned = owner && owner->owner != XCB_NONE;
        std::free(owner);
        if (owned) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const xcb_window_t taker = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, taker, x11.root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c, taker, reply->atom, XCB_CURRENT_TIME);
    xcb_destroy_window(c, taker);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::free(reply);
}

// The agent with its spaces, on a desktop of `manager`, its preferences shown and its keys taken; its
// debug trace, which tells each of its waits for the window manager, goes to a file.
class Agent {
  public:
    Agent(X11TestServer::Desktop desktop, const std::vector<Coordinates>& spaces,
          const Shortcuts& shortcuts = kSuperDigits)
        : home_(agentBundle()),
          manager_(desktop.windowManager),
          x11_(std::move(desktop)),
          shortcuts_(shortcuts),
          trace_(home_.path() / "agent-stderr.txt") {
        auto workspace = std::make_shared<Workspace>(std::vector<CGRect>{{0, 0, 1440, 900}});
        std::vector<std::shared_ptr<Group>> groups;
        for (size_t i = 0; i < spaces.size(); ++i)
            groups.push_back(std::make_shared<Group>(
                "Space " + std::to_string(i + 1),
                MASShortcut::shortcutWithKeyCode(shortcuts_.codes.at(i), shortcuts_.flags), spaces[i]));
        workspace->setGroups(std::move(groups));
        UserDefaultsManager::saveWorkspaces({workspace});
        UserDefaults::standardUserDefaults()->synchronize();
        if (!x11_.ready()) {
            failed_ = "no X server or window manager";
            return;
        }
        letGoOfTray(x11_, manager_ == WindowManager::icewm || manager_ == WindowManager::fluxbox);
        pid_ =
            spawnChild({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", agentExecutable(), trace_.string()},
                       {.environment = {"DISPLAY=" + x11_.display(), "QUORVANE_HOME=" + home_.path().string(),
                                        "QUORVANE_TRACE_DEBUG=1"},
                        .quiet = true});
        const xcb_keysym_t lastKey = shortcuts_.keys.at(spaces.size() - 1);
        for (const auto giveUp = Clock::now() + std::chrono::seconds(60); Clock::now() < giveUp;) {
            for (xcb_window_t shown : x11_.clientList())
                if (x11_.windowPid(shown) == pid_) preferences_ = shown;
            if (preferences_ && x11_.keyTakenByAnother(lastKey, shortcuts_.resizeMask)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!preferences_)
            failed_ = "the agent showed no preferences" + whatTheAgentDid();
        else if (!x11_.keyTakenByAnother(lastKey, shortcuts_.resizeMask))
            failed_ = "the agent did not take its keys" + whatTheAgentDid();
    }
    ~Agent() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitForChild(pid_, 60);
    }

    const char* failed() const { return failed_.empty() ? nullptr : failed_.c_str(); }
    X11TestServer& x11() { return x11_; }
    pid_t pid() const { return pid_; }
    xcb_window_t preferences() const { return *preferences_; }

    // The resize shortcut of the space at `at`.
    void pressResize(size_t at) { x11_.press(shortcuts_.keys.at(at), shortcuts_.resizeHeld); }

    // How the agent's waits for the window manager ended since the last call, oldest first.
    std::vector<std::string> waitsSinceLast() {
        std::ifstream trace(trace_);
        trace.seekg(std::streamoff(traceRead_));
        std::vector<std::string> ends;
        const std::string mark = "window manager wait ", ended = " ended: ";
        for (std::string line; std::getline(trace, line) && !trace.eof();) {
            traceRead_ += line.size() + 1;
            const size_t at = line.find(mark), end = line.find(ended, at);
            if (at != std::string::npos && end != std::string::npos)
                ends.push_back(line.substr(end + ended.size()));
        }
        return ends;
    }

    // A window of another application, shown and active: one of the benchmark's own with a border of
    // `border` px, or a real xterm. The pointer rests where no space reaches: where the focus follows
    // it (fvwm's stock configuration), a window moved away from over another hands that one the focus.
    std::optional<xcb_window_t> activeWindow(uint32_t pid, uint16_t border = 0, bool xterm = false) {
        x11_.movePointer({1430, 10});
        xcb_window_t window = XCB_NONE;
        if (xterm) {
            x11_.startClient({"/usr/bin/xterm"});
            const auto started = x11_.managedWindowOfClass("XTerm");
            if (!started) return std::nullopt;
            window = *started;
        } else {
            window =
                x11_.createWindow({pid_t(pid), "Viewer", {300, 100, 400, 300}, {}, {}, XCB_NONE, border});
        }
        for (const auto giveUp = Clock::now() + std::chrono::seconds(60); Clock::now() < giveUp;) {
            if (x11_.isViewable(window)) x11_.activate(window);
            if (x11_.isViewable(window) && x11_.activeWindow() == window) return window;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

  private:
    TestHome home_;
    WindowManager manager_;
    X11TestServer x11_;
    Shortcuts shortcuts_;
    std::filesystem::path trace_;
    size_t traceRead_ = 0;  // bytes of whole lines
    pid_t pid_ = -1;
    std::optional<xcb_window_t> preferences_;
    std::string failed_;

    // Whether the agent still runs, and the last line it wrote: what a failed start is told with.
    std::string whatTheAgentDid() {
        int status = 0;
        std::string out = " (it runs)";
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            out = " (it ended with status " + std::to_string(status) + ")";
            pid_ = -1;  // reaped
        }
        std::ifstream trace(trace_);
        std::string last;
        for (std::string line; std::getline(trace, line);)
            if (!line.empty()) last = line;
        return out + (last.empty() ? "" : "; its last line: " + last);
    }
};

// A window of another application, shown and active beside the agent; none, the benchmark skipped
// with the reason, where the agent or the window failed.
std::optional<xcb_window_t> readyWindow(Agent& agent, uint32_t pid, benchmark::State& state) {
    const auto window = agent.failed() ? std::nullopt : agent.activeWindow(pid);
    if (!window) state.SkipWithError(agent.failed() ? agent.failed() : "the window did not become active");
    return window;
}

// A wait that ended at the window manager's answer (or asked nothing of it), not at the quiet moment
// kept for a notice that may be followed by another, nor at the patience.
bool atAnswer(const std::string& end) {
    return end == "shownWhereAsked" || end == "refused" || end == "shownAtRequestPoint" ||
           end == "answeredElsewhere" || end == "nothingAsked";
}

// The presses of one case, each timed from the key sent to the ping's answer, the ping sent at the
// first event `trigger` takes (by default the first notice of the window after the key), and the
// waits the agent tells of for each.
class Presses {
  public:
    Presses(Agent& agent, Watch& watch, benchmark::State& state)
        : agent_(agent), watch_(watch), state_(state) {}

    using Trigger = std::function<bool(const xcb_generic_event_t&)>;
    // Once the agent is idle, `act` presses (or closes the window); `landed` says whether the window
    // is where the press put it. False, the case skipped with the reason, when it went wrong.
    bool press(xcb_window_t window, uint32_t stamp, const std::function<void()>& act,
               const std::function<bool()>& landed = nullptr, Trigger trigger = nullptr) {
        awaitIdle(agent_.pid());
        watch_.drain();
        agent_.waitsSinceLast();
        const double cpuBefore = mainThreadCpuMs(agent_.pid());
        const auto sent = Clock::now();
        act();
        const auto heard = watch_.await(trigger ? trigger : noticeOf(window), agent_.x11().connection(),
                                        agent_.preferences(), stamp, std::chrono::seconds(20));
        if (!heard.answered || (landed && !landed())) {
            state_.SkipWithError(!heard.triggered  ? "the awaited notice did not come within 20 s"
                                 : !heard.answered ? "the agent answered no ping within 20 s"
                                                   : "the window is not where the press put it");
            return false;
        }
        busyMs_.push_back(milliseconds(*heard.answered - sent));
        freedMs_.push_back(milliseconds(*heard.answered - *heard.triggered));
        if (heard.lastNotice) managerDoneMs_.push_back(milliseconds(*heard.lastNotice - sent));
        cpuMs_.push_back(mainThreadCpuMs(agent_.pid()) - cpuBefore);
        for (const auto& end : agent_.waitsSinceLast()) {
            ++ends_[end];
            notAtAnswer_ += !atAnswer(end);
        }
        return true;
    }

    // Counters: the median and slowest time a press held the main thread, and, named `freed`, the
    // median from the trigger on; of that time, the median until the window's last notice before the
    // pong (the window manager done with the press) and the main thread's own processor time; how
    // many waits the presses had and how many of them did not end at
    // the manager's answer; the label says how each ended. The iteration's time is the median of
    // `freed` where it is named, else of the whole.
    void report(const std::string& label, const char* freed = nullptr) {
        state_.counters["busy_ms"] = median(busyMs_);
        state_.counters["slowest_busy_ms"] = slowest(busyMs_);
        state_.counters["presses"] = double(busyMs_.size());
        state_.counters["manager_done_ms"] = median(managerDoneMs_);
        state_.counters["main_thread_cpu_ms"] = median(cpuMs_);
        size_t waits = 0;
        std::string said;
        for (const auto& [end, count] : ends_) {
            waits += count;
            said += (said.empty() ? "" : ", ") + end + " " + std::to_string(count);
        }
        state_.counters["waits"] = double(waits);
        state_.counters["waits_not_at_answer"] = double(notAtAnswer_);
        state_.SetLabel(label + "; waits: " + (said.empty() ? "none" : said));
        if (freed) {
            state_.counters[freed] = median(freedMs_);
            state_.counters["slowest_freed_ms"] = slowest(freedMs_);
        }
        state_.SetIterationTime(median(freed ? freedMs_ : busyMs_) / 1000);
    }

  private:
    Agent& agent_;
    Watch& watch_;
    benchmark::State& state_;
    std::vector<double> busyMs_, freedMs_, managerDoneMs_, cpuMs_;
    std::map<std::string, size_t> ends_;
    size_t notAtAnswer_ = 0;
};

X11TestServer::Desktop bspwm(int border, bool floating) {
    return {.windowManager = WindowManager::bspwm,
            .bspwmConfiguration = "bspc config border_width " + std::to_string(border) +
                                  "\nbspc rule -a Viewer state=" + (floating ? "floating" : "tiled") + "\n"};
}

std::string bspwmLabel(int border, bool floating) {
    return std::string("bspwm ") + (floating ? "floating" : "tiled") + ", border " + std::to_string(border);
}

// Resize presses, each to another space (each of another place and size): from the key sent to the
// ping's answer, the ping sent at the first notice of the window after the key.
void BM_ResizePressUnderBspwm(benchmark::State& state) {
    constexpr int kPresses = 12;
    const int border = int(state.range(0));
    const bool floating = state.range(1) != 0;
    const std::vector<Coordinates> spaces{{100, 50, 1000, 900}, {720, 0, 1440, 450}, {200, 300, 900, 800}};
    Agent agent(bspwm(border, floating), spaces);
    const auto window = readyWindow(agent, 52301, state);
    if (!window) return;
    auto& x11 = agent.x11();
    Watch watch(x11.display());
    watch.watch(*window);
    Presses presses(agent, watch, state);
    for (auto _ : state) {
        for (int press = 0; press < kPresses; ++press) {
            const Coordinates& space = spaces[press % 3];
            const CGRect wanted{space[0], space[1], space[2] - space[0], space[3] - space[1]};
            if (!presses.press(
                    *window, uint32_t(press + 1), [&] { agent.pressResize(size_t(press % 3)); },
                    [&] { return !floating || x11.frameRect(*window) == wanted; }))
                return;
        }
        presses.report(bspwmLabel(border, floating));
    }
}
BENCHMARK(BM_ResizePressUnderBspwm)
    ->ArgNames({"border", "floating"})
    ->ArgsProduct({{0, 1, 2}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Presses that only move the window, between two spaces of its size: from the notice of the window
// at its new place (its arrival) to the ping's answer, the ping sent at that notice.
void BM_MovePressUnderBspwm(benchmark::State& state) {
    constexpr int kPresses = 12;
    const int border = int(state.range(0));
    const std::vector<Coordinates> spaces{{100, 50, 700, 450}, {800, 400, 1400, 800}};
    Agent agent(bspwm(border, true), spaces);
    const auto window = readyWindow(agent, 52302, state);
    if (!window) return;
    auto& x11 = agent.x11();
    Watch watch(x11.display());
    watch.watch(*window);
    // Sized to the spaces first.
    agent.pressResize(0);
    for (const auto giveUp = Clock::now() + std::chrono::seconds(20);
         x11.frameRect(*window) != CGRect{100, 50, 600, 400} && Clock::now() < giveUp;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Presses presses(agent, watch, state);
    for (auto _ : state) {
        for (int press = 1; press <= kPresses; ++press) {
            const Coordinates& space = spaces[press % 2];
            const auto arrived = [&](const xcb_generic_event_t& event) {
                if (!noticeOf(*window)(event)) return false;
                const auto& notice = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
                return notice.x == space[0] && notice.y == space[1];
            };
            if (!presses.press(
                    *window, uint32_t(press), [&] { agent.pressResize(size_t(press % 2)); }, nullptr,
                    arrived))
                return;
        }
        presses.report(bspwmLabel(border, true), "freed_after_arrival_ms");
    }
}
BENCHMARK(BM_MovePressUnderBspwm)
    ->ArgName("border")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Window managers that answer in their own way: openbox states the client's own border in its
// notices though it took that border away, evilwm and fvwm read a request as the client's place
// (fvwm: each press on a window it has just made), IceWM keeps windows off its taskbar, which the
// spaces reach under.
struct Desk {
    const char* label;
    X11TestServer::Desktop desktop;
    uint16_t border;
    bool xterm;
    bool newWindowEachPress;
    std::vector<Coordinates> resizeSpaces, moveSpaces;
    Shortcuts shortcuts = kSuperDigits;
};

const std::vector<Coordinates> kResizeSpaces{{100, 50, 1000, 850}, {700, 0, 1300, 450}, {200, 300, 900, 800}};
const std::vector<Coordinates> kMoveSpaces{{100, 50, 700, 450}, {700, 400, 1300, 800}};

std::vector<Desk> desks() {
    const std::vector<Coordinates> underTaskbar{
        {100, 500, 900, 900}, {600, 450, 1300, 900}, {0, 0, 1440, 900}};
    const std::vector<Coordinates> underTaskbarMoves{{100, 500, 700, 900}, {700, 500, 1300, 900}};
    return {
        {"openbox, border 1",
         {.windowManager = WindowManager::openbox},
         1,
         false,
         false,
         kResizeSpaces,
         kMoveSpaces},
        {"openbox, border 2",
         {.windowManager = WindowManager::openbox},
         2,
         false,
         false,
         kResizeSpaces,
         kMoveSpaces},
        {"openbox, xterm",
         {.windowManager = WindowManager::openbox},
         0,
         true,
         false,
         kResizeSpaces,
         kMoveSpaces},
        {"evilwm", {.windowManager = WindowManager::evilwm}, 0, false, false, kResizeSpaces, kMoveSpaces},
        {"fvwm, a new window each press",
         {.windowManager = WindowManager::fvwm},
         1,
         false,
         true,
         kResizeSpaces,
         kMoveSpaces,
         kControlOptionLetters},
        {"IceWM, spaces under its taskbar",
         {.windowManager = WindowManager::icewm},
         0,
         false,
         false,
         underTaskbar,
         underTaskbarMoves,
         kControlOptionLetters},
        // Those that answered as asked before: their figures are to stay as they were.
        {"xfwm4", {.windowManager = WindowManager::xfwm4}, 1, false, false, kResizeSpaces, kMoveSpaces},
        {"fluxbox", {.windowManager = WindowManager::fluxbox}, 1, false, false, kResizeSpaces, kMoveSpaces},
        {"awesome", {.windowManager = WindowManager::awesome}, 1, false, false, kResizeSpaces, kMoveSpaces},
        {"i3 floating, normal 2",
         {.windowManager = WindowManager::i3,
          .i3Configuration =
              "for_window [class=\"Viewer\"] floating enable\ndefault_floating_border normal 2\n"},
         1,
         false,
         false,
         kResizeSpaces,
         kMoveSpaces},
        {"bspwm floating, border 2", bspwm(2, true), 0, false, false, kResizeSpaces, kMoveSpaces},
        {"cwm", {.windowManager = WindowManager::cwm}, 1, false, false, kResizeSpaces, kMoveSpaces},
    };
}

// Where the frame is to land: in the space, but moved up off a taskbar the window manager keeps
// windows off, by no more than the space reaches under it (the frame's border may lie over the work
// area's end); a real xterm keeps to whole character cells.
bool landed(X11TestServer& x11, xcb_window_t window, const Coordinates& space, bool xterm) {
    const CGRect wanted{space[0], space[1], space[2] - space[0], space[3] - space[1]};
    const auto area = x11.workArea();
    const CGFloat under = area ? std::max<CGFloat>(0, wanted.maxY() - area->maxY()) : 0;
    const auto there = [&](const CGRect& frame) {
        if (under > 0)
            return frame.origin.x == wanted.minX() && frame.size == wanted.size &&
                   frame.minY() < wanted.minY() && frame.minY() >= wanted.minY() - under;
        if (xterm)
            return frame.origin == wanted.origin && frame.maxX() <= wanted.maxX() &&
                   frame.maxX() > wanted.maxX() - 20;
        return frame == wanted;
    };
    for (const auto giveUp = Clock::now() + std::chrono::seconds(5); Clock::now() < giveUp;) {
        if (there(x11.frameRect(window))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Resize presses (`move`: presses that only move the window, between two spaces of its size), each
// from the key sent to the ping's answer, the ping sent at the first notice of the window after the
// key.
void pressesUnder(benchmark::State& state, bool move) {
    constexpr int kPresses = 12;
    const Desk desk = desks()[size_t(state.range(0))];
    const auto& spaces = move ? desk.moveSpaces : desk.resizeSpaces;
    Agent agent(desk.desktop, spaces, desk.shortcuts);
    auto& x11 = agent.x11();
    Watch watch(x11.display());
    std::optional<xcb_window_t> window;
    uint32_t pid = 52500;
    auto fresh = [&]() -> bool {
        window = agent.failed() ? std::nullopt : agent.activeWindow(pid++, desk.border, desk.xterm);
        if (!window) {
            state.SkipWithError(agent.failed() ? agent.failed() : "the window did not become active");
            return false;
        }
        watch.watch(*window);
        if (move) {
            agent.pressResize(0);
            if (!landed(x11, *window, spaces[0], desk.xterm)) {
                state.SkipWithError("the window did not come to the first space");
                return false;
            }
        }
        return true;
    };
    if (!fresh()) return;
    Presses presses(agent, watch, state);
    for (auto _ : state) {
        for (int press = 1; press <= kPresses; ++press) {
            if (desk.newWindowEachPress && press > 1 && !fresh()) return;
            // A new window was sized into the first space: a press there would ask nothing.
            const size_t at = move && desk.newWindowEachPress ? 1 : size_t(press) % spaces.size();
            if (!presses.press(
                    *window, uint32_t(press), [&] { agent.pressResize(at); },
                    [&] { return landed(x11, *window, spaces[at], desk.xterm); }))
                return;
        }
        presses.report(desk.label);
    }
}

void BM_ResizePressUnderManager(benchmark::State& state) {
    pressesUnder(state, false);
}
BENCHMARK(BM_ResizePressUnderManager)
    ->ArgName("desk")
    ->DenseRange(0, 11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_MovePressUnderManager(benchmark::State& state) {
    pressesUnder(state, true);
}
BENCHMARK(BM_MovePressUnderManager)
    ->ArgName("desk")
    ->DenseRange(0, 11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A window closed by its client 5 ms after a resize press, a new window of the benchmark's own each
// time, under each window manager of the desks (openbox once): from the notice of its destroy to the
// ping's answer, the ping sent at that notice.
void BM_WindowClosedAfterResizePress(benchmark::State& state) {
    constexpr int kPresses = 10;
    const Desk desk = desks()[size_t(state.range(0))];
    Agent agent(desk.desktop, {desk.resizeSpaces[0]}, desk.shortcuts);
    if (agent.failed()) {
        state.SkipWithError(agent.failed());
        return;
    }
    auto& x11 = agent.x11();
    Watch watch(x11.display());
    Presses presses(agent, watch, state);
    for (auto _ : state) {
        for (int press = 0; press < kPresses; ++press) {
            const auto window = agent.activeWindow(uint32_t(52400 + press), desk.border);
            if (!window) {
                state.SkipWithError("the window did not become active");
                return;
            }
            watch.watch(*window);
            const auto gone = [&](const xcb_generic_event_t& event) {
                return (event.response_type & 0x7F) == XCB_DESTROY_NOTIFY &&
                       reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window == *window;
            };
            const auto pressAndClose = [&] {
                agent.pressResize(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                xcb_destroy_window(x11.connection(), *window);
                xcb_flush(x11.connection());
            };
            if (!presses.press(*window, uint32_t(press + 1), pressAndClose, nullptr, gone)) return;
        }
        presses.report(desk.label, "freed_after_close_ms");
    }
}
BENCHMARK(BM_WindowClosedAfterResizePress)
    ->ArgName("desk")
    ->Arg(0)
    ->DenseRange(3, 11)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
}  // namespace

BENCHMARK_MAIN();
