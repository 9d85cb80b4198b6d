// The idle agent: its own executable on a real X server (Xvfb with a window manager) with a tray
// (trayer), telemetry on and a local server answering both of its clients, left alone once its
// launch has settled (its first uploads are done within 20 s). Counted over 60 s: the wake-ups of
// all its threads (context switches, voluntary or not, from /proc/<pid>/task/*/status), per second;
// the target is at most 0.2. Its floor, over the same 60 s on the same server: trayer's, an X client
// that does nothing but wait on its connection. Twice: with no hot key refused, and with the one
// shortcut of its one space held by another client since before the agent started, which the agent
// looks at again while it is refused.
#include <benchmark/benchmark.h>
#include <signal.h>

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

// Context switches of every thread of `pid` so far: each is a time the thread was put to sleep or
// taken off the processor, and so once woken again.
double wakeUps(pid_t pid, bool mainThreadOnly = false) {
    double total = 0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        if (mainThreadOnly && task.path().filename() != std::to_string(pid)) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) != 0 &&
                line.rfind("nonvoluntary_ctxt_switches:", 0) != 0)
                continue;
            const char* digits = line.c_str() + line.find_first_of("0123456789");
            long long count = 0;
            std::from_chars(digits, line.c_str() + line.size(), count);
            total += double(count);
        }
    }
    return total;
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

// One space on the left half of the screen, on Ctrl+Alt+K, which another client holds.
bool refuseOneHotKey(X11TestServer& x11) {
    auto workspace = std::make_shared<Workspace>(std::vector<CGRect>{{0, 0, 1920, 1080}});
    workspace->setGroups({std::make_shared<Group>(
        "Left", MASShortcut::shortcutWithKeyCode(40, NSEventModifierFlagControl | NSEventModifierFlagOption),
        Coordinates{0, 0, 960, 1080})});
    UserDefaultsManager::saveWorkspaces({workspace});
    return UserDefaults::standardUserDefaults()->synchronize() &&
           x11.grabKey(XK_k, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
}

void idleAgentWakeUps(benchmark::State& state, bool refusedHotKey) {
    X11TestServer x11(1920, 1080);
    if (!x11.ready()) {
        state.SkipWithError("no X server");
        return;
    }
    TestHome home{agentBundle()};
    if (refusedHotKey && !refuseOneHotKey(x11)) {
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
        const double agentBefore = wakeUps(agent), trayBefore = wakeUps(tray),
                     mainBefore = wakeUps(agent, true);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(kIdle);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["agent_wakeups_per_s"] = (wakeUps(agent) - agentBefore) / seconds;
        state.counters["main_thread_wakeups_per_s"] = (wakeUps(agent, true) - mainBefore) / seconds;
        state.counters["floor_wakeups_per_s"] = (wakeUps(tray) - trayBefore) / seconds;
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

void BM_IdleAgentWakeUpsOnX11WithATray(benchmark::State& state) {
    idleAgentWakeUps(state, false);
}
BENCHMARK(BM_IdleAgentWakeUpsOnX11WithATray)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_IdleAgentWakeUpsOnX11WithATrayAndARefusedHotKey(benchmark::State& state) {
    idleAgentWakeUps(state, true);
}
BENCHMARK(BM_IdleAgentWakeUpsOnX11WithATrayAndARefusedHotKey)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
}  // namespace

BENCHMARK_MAIN();
