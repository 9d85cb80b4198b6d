// What a shortcut field's check of one pressed combination costs the rest of a real X desktop (Xvfb
// with openbox): while the agent asks whether another client holds the combination, another
// client's round trips stall for as long as the agent keeps the server grabbed. Another client holds
// 1,000 or 3,000 grabs of combinations without Super; each check is of Super with a key. Reported:
// the longest round trip of the other client that overlapped a check (median and worst over the
// checks), and the check's own time. The baseline, in the same run, reads the whole list of taken
// combinations per check, as the field did before it asked about the pressed combination alone.
// Not measured here: the drawing and event handling of the press around the check.
#include <benchmark/benchmark.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/carbon/SymbolicHotKeys.h"
#include "platform/masshortcut/MASShortcutValidator.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"

namespace {
using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Another client doing round trips without pause, each kept with when it started and ended.
class RoundTrips {
  public:
    explicit RoundTrips(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const auto start = Clock::now();
                std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
                std::lock_guard lock(mutex_);
                trips_.push_back({start, Clock::now()});
            }
        });
    }
    ~RoundTrips() {
        stop_ = true;
        thread_.join();
        xcb_disconnect(c_);
    }

    // The longest round trip that overlapped [from, to].
    double longestDuring(Clock::time_point from, Clock::time_point to) {
        std::lock_guard lock(mutex_);
        double longest = 0;
        for (const auto& [start, end] : trips_)
            if (end >= from && start <= to) longest = std::max(longest, milliseconds(end - start));
        trips_.clear();
        return longest;
    }

  private:
    xcb_connection_t* c_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> trips_;
    std::thread thread_;
};

// `count` grabs of another client: the keys of the three letter rows and the digit row, each with
// sets of Shift, Lock, Control, Mod1, Mod2 and Mod3, none with Super.
void holdOtherGrabs(X11TestServer& x11, int count) {
    int held = 0;
    for (uint16_t mask = 0; mask < 64 && held < count; ++mask)
        for (xcb_keycode_t key = 10; key < 62 && held < count; ++key) {
            if (key == 37 || key == 50) continue;  // Control and Shift themselves
            xcb_grab_key(x11.connection(), 1, x11.root(), mask, key, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC);
            ++held;
        }
    std::free(xcb_get_input_focus_reply(x11.connection(), xcb_get_input_focus(x11.connection()), nullptr));
}

template <class Check>
void checksWhileAnotherClientWaits(benchmark::State& state, Check&& check) {
    X11TestServer x11;
    std::string error;
    if (!x11.ready() || !X11Desktop::connect(x11.display(), nullptr, &error)) {
        state.SkipWithError("no X server");
        return;
    }
    holdOtherGrabs(x11, int(state.range(0)));
    check(0);  // the keyboard's mapping is read once, at the first question
    RoundTrips other(x11.display());
    std::vector<double> stalls, checks;
    int press = 0;
    for (auto _ : state) {
        const auto from = Clock::now();
        check(press++);
        const auto to = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(to - from).count());
        checks.push_back(milliseconds(to - from));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a round trip after it, too
        stalls.push_back(other.longestDuring(from, to));
    }
    std::sort(stalls.begin(), stalls.end());
    std::sort(checks.begin(), checks.end());
    state.counters["stall_median_ms"] = stalls[stalls.size() / 2];
    state.counters["stall_worst_ms"] = stalls.back();
    state.counters["check_median_ms"] = checks[checks.size() / 2];
    X11Desktop::disconnect();
}

// The keys of the letter rows by the platform's key codes, one per press in turn.
constexpr int64_t kLetters[] = {12, 13, 14, 15, 17, 16, 32, 34, 31, 35, 0, 1, 2, 3, 5, 4, 38, 40, 37};

void BM_PressedCombinationCheckOnX11(benchmark::State& state) {
    MASShortcutValidator validator;
    checksWhileAnotherClientWaits(state, [&](int press) {
        const auto shortcut = MASShortcut::shortcutWithKeyCode(kLetters[press % std::size(kLetters)],
                                                               NSEventModifierFlagCommand);
        benchmark::DoNotOptimize(validator.isShortcutAlreadyTakenBySystem(*shortcut, nullptr));
    });
}
BENCHMARK(BM_PressedCombinationCheckOnX11)
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_WholeListPerPressBaselineOnX11(benchmark::State& state) {
    checksWhileAnotherClientWaits(state, [](int) {
        std::vector<Value> hotKeys;
        benchmark::DoNotOptimize(CopySymbolicHotKeys(&hotKeys));
    });
}
BENCHMARK(BM_WholeListPerPressBaselineOnX11)
    ->Arg(1000)
    ->Arg(3000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
}  // namespace

BENCHMARK_MAIN();
