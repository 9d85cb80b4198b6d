// The idle agent: its own executable on a real X server (Xvfb with a window manager) with a tray
// (trayer), telemetry on and a local server answering both of its clients, left alone once its
// launch has settled (its first uploads are done within 20 s). Counted over 60 s: the wake-ups of
// all its threads (context switches, voluntary or not, from /proc/<pid>/task/*/status), per second;
// the target is at most 0.2. Its floor, over the same 60 s on the same server: trayer's, an X client
// that does nothing but wait on its connection. Twice: with no hot key refused, and with the one
// shortcut of its one space held by another client since before the agent started, which the agent
// looks at again while it is refused; and with three such spaces and shortcuts.
// Then while another client moves a managed window 30 times a second for 20 s, as a user drags it:
// the agent with no shortcut, with one shortcut whose key no other client ever held, with one whose
// key the other client let go of and the agent took back, and with one still refused. The last two
// wake it as often as the second, and may never wake it more than 1.5 times as often. The wake-ups
// are counted apart as well: those where the agent slept and was woken, and those where a loaded
// machine took it off the processor while it ran.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/masshortcut/MASShortcut.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/AgentBundle.h"
#include "quorvane/UserDefaultsManager.h"
#include "testing/ChildProcess.h"

namespace {
constexpr auto kSettle = std::chrono::seconds(30);
constexpr auto kIdle = std::chrono::seconds(60);
constexpr auto kMoving = std::chrono::seconds(20);
constexpr uint16_t kControlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

// Context switches of every thread of `pid` so far (or of its main thread alone): each is a time
// the thread went to sleep and was woken again (voluntary), or was taken off the processor while it
// ran, which a loaded machine does to it (preempted). The promise counts both.
struct Switches {
    double woken = 0;
    double preempted = 0;
    double total() const { return woken + preempted; }
};

Switches switches(pid_t pid, bool mainThreadOnly = false) {
    Switches counted;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (mainThreadOnly && task.path().filename() != std::to_string(pid)) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            const bool woken = line.rfind("voluntary_ctxt_switches:", 0) == 0;
            if (!woken && line.rfind("nonvoluntary_ctxt_switches:", 0) != 0) continue;
            const char* digits = line.c_str() + line.find_first_of("0123456789");
            long long count = 0;
            std::from_chars(digits, line.c_str() + line.size(), count);
            (woken ? counted.woken : counted.preempted) += double(count);
        }
    }
    return counted;
}

bool trayOwned(X11TestServer& x11) {
    auto* c = x11.connection();
    auto atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 19, "_NET_SYSTEM_TRAY_S0"), nullptr);
    if (!atom) return false;
    auto owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    const bool owned = owner && owner->owner != XCB_NONE;
    free(owner);
    free(atom);
    return owned;
}

// Spaces side by side on the screen, one for each key, on Ctrl+Alt with it, which another client
// holds (unless `held` is false): Ctrl+Alt+K, Y and L.
bool spacesWithHotKeys(X11TestServer& x11, int count, bool held) {
    constexpr std::pair<int64_t, xcb_keysym_t> keys[] = {{40, XK_k}, {16, XK_y}, {37, XK_l}};
    auto workspace = std::make_shared<Workspace>(std::vector<CGRect>{{0, 0, 1920, 1080}});
    std::vector<std::shared_ptr<Group>> groups;
    bool grabbed = true;
    for (int i = 0; i < count; ++i) {
        const double width = 1920.0 / count;
        groups.push_back(std::make_shared<Group>(
            "Space " + std::to_string(i + 1),
            MASShortcut::shortcutWithKeyCode(keys[i].first,
                                             NSEventModifierFlagControl | NSEventModifierFlagOption),
            Coordinates{width * i, 0, width * (i + 1), 1080}));
        if (held) grabbed = x11.grabKey(keys[i].second, kControlAlt) && grabbed;
    }
    workspace->setGroups(groups);
    UserDefaultsManager::saveWorkspaces({workspace});
    return UserDefaults::standardUserDefaults()->synchronize() && grabbed;
}

// What the desktop does while the wake-ups are counted.
enum class Desktop {
    atRest,
    windowMoving,              // a managed window moved 30 times a second
    windowMovingKeyTakenBack,  // the same, once the refused key was let go and the agent took it
};

// Moves a managed window of another client 30 times a second for `span`, as a drag does.
void moveAWindow(X11TestServer& x11, std::chrono::seconds span) {
    const xcb_window_t window = x11.createWindow({getpid(), "Dragged", {100, 100, 480, 320}});
    auto* c = x11.connection();
    const auto start = std::chrono::steady_clock::now();
    for (int step = 0; std::chrono::steady_clock::now() - start < span; ++step) {
        const uint32_t at[] = {uint32_t(100 + step % 200), uint32_t(100 + step % 150)};
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
        xcb_flush(c);
        std::this_thread::sleep_until(start + std::chrono::microseconds(33333) * (step + 1));
    }
    xcb_destroy_window(c, window);
    xcb_flush(c);
}

void idleAgentWakeUps(benchmark::State& state, int refusedHotKeys, Desktop desktop, int freeHotKeys = 0) {
    X11TestServer x11(1920, 1080);
    if (!x11.ready()) {
        state.SkipWithError("no X server");
        return;
    }
    TestHome home{agentBundle()};
    if ((refusedHotKeys > 0 && !spacesWithHotKeys(x11, refusedHotKeys, true)) ||
        (freeHotKeys > 0 && !spacesWithHotKeys(x11, freeHotKeys, false))) {
        state.SkipWithError("the refused hot key could not be set up");
        return;
    }
    LocalHttpServer collector;
    const pid_t tray = spawnChild({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype",
                                   "pixel", "--width", "120", "--height", "26"},
                                  {.environment = {"DISPLAY=" + x11.display()}, .quiet = true});
    for (int i = 0; i < 2000 && !trayOwned(x11); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t agent =
        spawnChild({QUORVANE_EXECUTABLE}, {.environment = {"DISPLAY=" + x11.display(), "QUORVANE_DESKTOP=x11",
                                                           "QUORVANE_LOG_URL=" + collector.url(),
                                                           "QUORVANE_MEASUREMENT_URL=" + collector.url()},
                                           .quiet = true});
    if (tray <= 0 || agent <= 0 || !trayOwned(x11)) state.SkipWithError("trayer or the agent did not start");
    for (auto _ : state) {
        if (tray <= 0 || agent <= 0) break;
        std::this_thread::sleep_for(kSettle);
        if (desktop == Desktop::windowMovingKeyTakenBack) {
            x11.letGoOfKey(XK_k, kControlAlt);
            bool taken = false;
            for (int i = 0; i < 600 && !(taken = x11.keyTakenByAnother(XK_k, kControlAlt)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!taken) {
                state.SkipWithError("the agent did not take the key back within 60 s");
                break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const Switches agentBefore = switches(agent), trayBefore = switches(tray),
                       mainBefore = switches(agent, true);
        const auto start = std::chrono::steady_clock::now();
        if (desktop == Desktop::atRest)
            std::this_thread::sleep_for(kIdle);
        else
            moveAWindow(x11, kMoving);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const Switches agentAfter = switches(agent), mainAfter = switches(agent, true);
        state.counters["agent_wakeups_per_s"] = (agentAfter.total() - agentBefore.total()) / seconds;
        // Apart: the times the agent slept and was woken, and those a loaded machine took it off the
        // processor while it ran, which it does not choose.
        state.counters["agent_woken_per_s"] = (agentAfter.woken - agentBefore.woken) / seconds;
        state.counters["agent_preempted_per_s"] = (agentAfter.preempted - agentBefore.preempted) / seconds;
        state.counters["main_thread_wakeups_per_s"] = (mainAfter.total() - mainBefore.total()) / seconds;
        state.counters["floor_wakeups_per_s"] = (switches(tray).total() - trayBefore.total()) / seconds;
        state.counters["agent_threads"] = double(
            std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(agent) + "/task"),
                          std::filesystem::directory_iterator()));
    }
    for (pid_t child : {agent, tray}) {
        if (child <= 0) continue;
        kill(child, SIGTERM);
        waitForChild(child, 30);
    }
}

struct Case {
    const char* name;
    int refusedHotKeys;
    Desktop desktop;
    int freeHotKeys = 0;
};
constexpr Case kCases[] = {
    {"BM_IdleAgentWakeUpsOnX11WithATray", 0, Desktop::atRest},
    {"BM_IdleAgentWakeUpsOnX11WithATrayAndARefusedHotKey", 1, Desktop::atRest},
    {"BM_IdleAgentWakeUpsOnX11WithATrayAndThreeRefusedHotKeys", 3, Desktop::atRest},
    {"BM_AgentWakeUpsWhileAWindowMoves", 0, Desktop::windowMoving},
    // The same agent with the one shortcut of its one space, whose key no one else ever held: what
    // an agent with a key refused and taken back, or still refused, is held against.
    {"BM_AgentWakeUpsWhileAWindowMovesWithAHotKeyNeverRefused", 0, Desktop::windowMoving, 1},
    {"BM_AgentWakeUpsWhileAWindowMovesWithARefusedKeyTakenBack", 1, Desktop::windowMovingKeyTakenBack},
    {"BM_AgentWakeUpsWhileAWindowMovesWithARefusedKey", 1, Desktop::windowMoving},
};

const bool registered = [] {
    for (const Case& each : kCases)
        benchmark::RegisterBenchmark(each.name,
                                     [each](benchmark::State& state) {
                                         idleAgentWakeUps(state, each.refusedHotKeys, each.desktop,
                                                          each.freeHotKeys);
                                     })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
    return true;
}();
}  // namespace

BENCHMARK_MAIN();
