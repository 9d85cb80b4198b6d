// The agent's costs that grow with what it looks after, each beside its baseline in the same run:
// - a hotkey press (switch, cycle, resize) against 20, 200 and 2,000 windows in an agent launched
//   with its telemetry, each in a process of its own: the main thread's median time per press, the
//   CPU of all threads and the disk syncs per press; the BigO line is the per-window slope; the
//   baseline is the window list that every press reads;
// - a switch press after a second's pause, at those window counts, with the same figures;
// - one scenario output line at those window counts, the launch of the same scenario subtracted;
// - the "Spaces" pane's reload at 20, 200 and 2,000 spaces against one read of the stored spaces;
// - start-up of `quorvane --simulate` on a trivial scenario against a program that does nothing,
//   linked to every library the agent links (`startup_floor`), run alternately; `ratio` is the
//   agent's time over the floor's; beside it the disk syncs of a first launch and of the next;
// - start-up of `quorvane --simulate` with a FIFO, a directory or a file of 200 MB at the pending crash
//   report's path against the same launch with nothing there, run alternately;
// - peak RSS of `quorvane --simulate` under 20, 2,000 and 20,000 hotkey presses in scenarios of
//   equal length (so their input costs the same to read); `growth` is the peak at 20,000 over the
//   peak at 20.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DudIzizoz/DIZDudIzizoz.h"
#include "DudIzizozAnalytics/DIZAnalytics.h"
#include "DudIzizozCrashes/DIZCrashes.h"
#include "measurement/engine/ZDMMeasurementIdle.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/dispatch/BackgroundActivity.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "platform/windowserver/SimulatedDesktop.h"
#include "quorvane/AgentBundle.h"
#include "quorvane/AgentMemory.h"
#include "quorvane/AppDelegate.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/ViewController.h"
#include "quorvane/WindowFinder.h"
#include "quorvane/WorkspaceManager.h"
#include "quorvane/simulation/ScenarioPlayer.h"
#include "testing/DiskSyncCounter.h"

extern char** environ;

namespace {

constexpr NSEventModifierFlags kCmd = NSEventModifierFlagCommand;
constexpr NSEventModifierFlags kShift = NSEventModifierFlagShift;
constexpr int64_t kLeftKey = 18, kRightKey = 19;
const Coordinates kLeft{0, 25, 720, 900};
const Coordinates kRight{720, 25, 1440, 900};

// Nothing a benchmark starts may reach past this machine: the reporting client posts to a closed port.
void keepLogsLocal() {
    setenv("QUORVANE_LOG_URL", "http://127.0.0.1:9", 1);
    setenv("QUORVANE_MEASUREMENT_URL", "http://127.0.0.1:9", 1);
}

void forgetAgent() {
    if (auto monitor = MASShortcutMonitor::sharedMonitor()) monitor->unregisterAllShortcuts();
    RunLoop::runUntilIdle();
    WorkspaceManager::resetSharedInstance();
    NSApplication::resetSharedApplication();
    DIZDudIzizoz::resetSharedInstance();
    DIZAnalytics::resetSharedInstance();
    DIZCrashes::resetSharedInstance();
}

// A scenario of `windows` windows of one application and `steps` presses of ⌘, the first
// `hotkeyPresses` of them the hotkey of the left half, the others a key that is no hotkey (the step
// writes its line and nothing else happens). Written as text, so that a long scenario does not
// raise this process's own peak RSS.
std::string scenarioText(int windows, int steps, int hotkeyPresses = 0) {
    std::ostringstream text;
    text << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "frontmost": 101,)"
         << R"( "apps": [{"pid": 101, "name": "Editor", "windows": [)";
    for (int i = 0; i < windows; ++i)
        text << (i ? ", " : "") << R"({"id": )" << i + 1 << R"(, "frame": [)" << 10 + i % 50 << ", "
             << 40 + i % 50 << ", 600, 600]}";
    text << R"(]}], "defaults": {"resizeModifier": )" << kShift << R"(, "firstLaunch": true, "spaces": [)"
         << R"({"name": "Left", "coordinates": [0, 25, 720, 900], "shortcut": {"keyCode": )" << kLeftKey
         << R"(, "modifierFlags": )" << kCmd << "}}]}, \"steps\": [";
    for (int i = 0; i < steps; ++i)
        text << (i ? ", " : "") << R"({"press": {"keyCode": )" << (i < hotkeyPresses ? kLeftKey : 99)
             << R"(, "modifierFlags": )" << kCmd << "}}";
    text << "]}";
    return text.str();
}

std::filesystem::path writeScenario(const std::filesystem::path& dir, const std::string& name,
                                    const std::string& text) {
    auto file = dir / name;
    std::ofstream(file) << text;
    return file;
}

// The figures of child processes come first, while this process is still small: a child's peak
// RSS as the system reports it is never below this process's own peak when it was started.
struct ChildResult {
    int status = -1;
    long peakRssKiB = 0;
};

// Runs `program` with `args`, its output discarded, and waits for it.
ChildResult runProgram(const char* program, const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ChildResult result;
    if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
            result.status = WEXITSTATUS(status);
            result.peakRssKiB = usage.ru_maxrss;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

std::string selfExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

ChildResult runAgent(const std::vector<std::string>& args) {
    return runProgram(QUORVANE_EXECUTABLE, args);
}

// The launch process: the scenario played on the home QUORVANE_HOME names, as the agent's
// executable plays it and ends, its disk syncs (every library's) written to `resultFile`.
constexpr const char* kLaunchProcessArgument = "--launch-process";

int runLaunchProcess(const char* scenario, const char* resultFile) {
    configureAgentMemory();
    Bundle::setMainBundle(agentBundle());
    setenv("QUORVANE_RESOURCES", AGENT_RESOURCES, 0);
    AppDelegate::loadTelemetryLibraries();
    std::ostringstream out, err;
    const uint64_t before = diskSyncCount();
    const int status = ScenarioPlayer::play(scenario, out, err);
    ZDMWaitUntilMeasurementIdle(5);
    DIZDudIzizoz::waitForEnqueuedLogs(5);
    BackgroundActivity::waitUntilIdle(5);
    std::ofstream(resultFile) << diskSyncCount() - before << '\n';
    return status;
}

// The syncs of a first launch on an empty home, and of the launch after it.
std::pair<long, long> launchSyncs(const std::filesystem::path& scenario) {
    TestHome home;
    const auto resultFile = home.path() / "syncs.txt";
    long counts[2] = {-1, -1};
    for (long& count : counts) {
        const auto run = runProgram(selfExecutable().c_str(),
                                    {kLaunchProcessArgument, scenario.string(), resultFile.string()});
        std::ifstream result(resultFile);
        if (run.status != 0 || !(result >> count)) count = -1;
    }
    return {counts[0], counts[1]};
}

// `first_launch_syncs` and `later_launch_syncs`: the disk syncs of the agent's first launch on an
// empty home and of the one after it.
void BM_StartUpAgainstLinkedHelloWorld(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    keepLogsLocal();
    TestHome home;
    auto file = writeScenario(home.path(), "trivial.json", R"({"screens": [{"bounds": [0, 0, 1440, 900]}]})");
    const auto [firstSyncs, laterSyncs] = launchSyncs(file);
    if (firstSyncs < 0 || laterSyncs < 0) state.SkipWithError("the launch process failed");
    state.counters["first_launch_syncs"] = benchmark::Counter(double(firstSyncs));
    state.counters["later_launch_syncs"] = benchmark::Counter(double(laterSyncs));
    double agentSeconds = 0, floorSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        if (runAgent({"--simulate", file.string()}).status != 0) state.SkipWithError("the scenario failed");
        const std::chrono::duration<double> agent = Clock::now() - start;
        start = Clock::now();
        if (runProgram(STARTUP_FLOOR_EXECUTABLE, {}).status != 0) state.SkipWithError("the floor failed");
        floorSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        agentSeconds += agent.count();
        state.SetIterationTime(agent.count());
    }
    const double runs = double(state.iterations());
    state.counters["floor_ms"] = benchmark::Counter(floorSeconds * 1e3 / runs);
    state.counters["ratio"] = benchmark::Counter(agentSeconds / floorSeconds);
}
BENCHMARK(BM_StartUpAgainstLinkedHelloWorld)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Where the agent's crash reporter leaves a crash's report for the next launch.
std::filesystem::path pendingCrashReportPath() {
    const auto identifier = agentBundle()->objectForInfoDictionaryKey("CFBundleIdentifier");
    return FileLocations::cachesDirectory() / "com.quorvane.crash-reporter" / identifier->stringOr("") /
           "live_report.dzcrash";
}

enum class AtThePendingPath { Fifo, Directory, LargeFile };

void placeAtThePendingPath(AtThePendingPath what) {
    const auto at = pendingCrashReportPath();
    std::filesystem::create_directories(at.parent_path());
    switch (what) {
        case AtThePendingPath::Fifo:
            mkfifo(at.c_str(), 0600);
            break;
        case AtThePendingPath::Directory:
            std::filesystem::create_directories(at);
            std::ofstream(at / "user file") << "kept";
            break;
        case AtThePendingPath::LargeFile:
            std::ofstream(at) << "dzcrash";
            std::filesystem::resize_file(at, 200'000'000);
            break;
    }
}

// Takes away whatever the launch set aside beside the pending path, so that each launch meets the
// same home.
void clearThePendingPathsDirectory() {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(pendingCrashReportPath().parent_path(), error))
        std::filesystem::remove_all(entry.path(), error);
}

// A launch of `quorvane --simulate` on a trivial scenario with a FIFO, a directory or a file of 200 MB
// at the pending crash report's path, beside the same launch with nothing there, run alternately on
// one home: `extra_ms` is the difference of their medians (target: under 100 ms: the launch goes on),
// `extra_peak_rss_kib` the difference of their medians of peak RSS.
void BM_LaunchWithWhatStandsAtThePendingReportsPath(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    keepLogsLocal();
    TestHome home{agentBundle()};
    auto file = writeScenario(home.path(), "trivial.json", R"({"screens": [{"bounds": [0, 0, 1440, 900]}]})");
    const auto what = static_cast<AtThePendingPath>(state.range(0));
    std::vector<double> withMs, withoutMs, withRss, withoutRss;
    // One launch first makes the home's stores, so that both sides find them made.
    if (runAgent({"--simulate", file.string()}).status != 0) state.SkipWithError("the first launch failed");
    for (auto _ : state) {
        for (const bool placed : {true, false}) {
            clearThePendingPathsDirectory();
            if (placed) placeAtThePendingPath(what);
            const auto start = Clock::now();
            const ChildResult run = runAgent({"--simulate", file.string()});
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            if (run.status != 0) state.SkipWithError("the scenario failed");
            (placed ? withMs : withoutMs).push_back(ms);
            (placed ? withRss : withoutRss).push_back(double(run.peakRssKiB));
            if (placed) state.SetIterationTime(ms / 1e3);
        }
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[values.size() / 2];
    };
    state.counters["nothing_there_ms"] = benchmark::Counter(median(withoutMs));
    state.counters["extra_ms"] = benchmark::Counter(median(withMs) - median(withoutMs));
    state.counters["extra_peak_rss_kib"] = benchmark::Counter(median(withRss) - median(withoutRss));
}
BENCHMARK(BM_LaunchWithWhatStandsAtThePendingReportsPath)
    ->ArgName("fifo0_dir1_200mb2")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

long ownPeakRssKiB() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Peak RSS of scenarios of 20,000 steps, of which 20, 2,000 and 20,000 are hotkey presses (the
// others press a key that is no hotkey): resident memory against the number of presses.
void BM_PeakRssAgainstPresses(benchmark::State& state) {
    constexpr int kSteps = 20000;
    keepLogsLocal();
    TestHome home;
    std::vector<std::pair<int, long>> peaks{{20, 0}, {2000, 0}, {20000, 0}};
    for (auto _ : state) {
        for (auto& [presses, peak] : peaks) {
            auto file = writeScenario(home.path(), "presses.json", scenarioText(4, kSteps, presses));
            auto run = runAgent({"--simulate", file.string()});
            if (run.status != 0) state.SkipWithError("the scenario failed");
            peak = std::max(peak, run.peakRssKiB);
        }
    }
    if (peaks.front().second <= ownPeakRssKiB())
        state.SkipWithError("hidden by this process's own peak: run it alone");
    for (const auto& [presses, peak] : peaks)
        state.counters["peak_MiB_" + std::to_string(presses)] = benchmark::Counter(double(peak) / 1024);
    state.counters["growth"] = benchmark::Counter(double(peaks[2].second) / double(peaks[0].second));
}
BENCHMARK(BM_PeakRssAgainstPresses)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

// `count` windows of four applications, alternately inside the left and the right half of one
// screen, each half a space with its hotkey (⌘1, ⌘2) and resize hotkey (⇧ added). The spaces are
// stored as settings; the launch registers their hotkeys.
void setUpPressDesktop(int count) {
    auto& desktop = SimulatedDesktop::shared();
    desktop.reset();
    SimulatedScreen screen;
    screen.bounds = {0, 0, 1440, 900};
    screen.insetTop = 25;
    desktop.plugScreen(screen);
    for (pid_t pid = 100; pid < 104; ++pid) desktop.addApplication(pid, "App");
    for (int i = 0; i < count; ++i) {
        SimulatedWindow window;
        window.number = static_cast<CGWindowID>(i + 1);
        window.ownerPid = 100 + i % 4;
        CGFloat x = (i % 2 ? kRight[0] : kLeft[0]) + 10 + i % 50;
        window.bounds = {x, CGFloat(40 + i % 50), 600, 600};
        desktop.addWindow(window);
    }
    desktop.activateApplication(100);
    UserDefaultsManager::saveResizeModifier(kShift);
    UserDefaultsManager::addGroup("Left", MASShortcut::shortcutWithKeyCode(kLeftKey, kCmd), kLeft[0],
                                  kLeft[1], kLeft[2], kLeft[3]);
    UserDefaultsManager::addGroup("Right", MASShortcut::shortcutWithKeyCode(kRightKey, kCmd), kRight[0],
                                  kRight[1], kRight[2], kRight[3]);
}

// As the scenario player presses: the hotkey's action runs on the main queue.
void press(int64_t keyCode, NSEventModifierFlags flags) {
    simulate::pressKey(static_cast<uint16_t>(keyCode), flags);
    RunLoop::runUntilIdle();
}

void windowCounts(benchmark::internal::Benchmark* b) {
    b->Arg(20)->Arg(200)->Arg(2000)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);
}

void BM_PressBaselineWindowList(benchmark::State& state) {
    TestHome home;
    configureAgentMemory();
    setUpPressDesktop(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(onScreenWindowList(minimumWindowHeight));
    state.SetComplexityN(state.range(0));
    SimulatedDesktop::shared().reset();
}
BENCHMARK(BM_PressBaselineWindowList)->Apply(windowCounts);

// The presses run in a process of their own, launched as the agent launches: its libraries loaded
// and the application's launch run, so that both telemetry clients record every press as they do
// for a user. One process per figure, since the telemetry's state is the process's.
constexpr const char* kPressProcessArgument = "--press-process";
constexpr int kWarmUpPresses = 50;
constexpr int kTimedPresses = 1000;

enum class PressKind { Switch, Cycle, Resize };

struct PressFigures {
    double mainMicrosecondsMedian = 0;
    double cpuMicrosecondsPerPress = 0;
    double syncsPerPress = 0;
};

void waitForTelemetry() {
    RunLoop::runUntilIdle();
    ZDMWaitUntilMeasurementIdle(30);
    DIZDudIzizoz::waitForEnqueuedLogs(30);
    BackgroundActivity::waitUntilIdle(30);
}

double cpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The CPU of every thread but this one's while it waits for the telemetry (it polls).
double cpuSecondsWaitingForTelemetry() {
    const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), thread = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    waitForTelemetry();
    return (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) - (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread);
}

// The main thread's time of each press (the press and the work it queued on the main queue); the
// CPU of every thread and the disk syncs from the first timed press until the telemetry has
// stored what the presses gave it (the main thread's own polling for that left out).
// One press of `kind`; a switch goes to the half that `left` names and flips it, so that every
// switch press switches.
void pressOnce(PressKind kind, bool& left) {
    switch (kind) {
        case PressKind::Switch:
            press(left ? kLeftKey : kRightKey, kCmd);
            left = !left;
            break;
        case PressKind::Cycle:
            press(kLeftKey, kCmd);
            break;
        case PressKind::Resize:
            press(kLeftKey, kCmd | kShift);
            break;
    }
}

PressFigures timePresses(PressKind kind) {
    using Clock = std::chrono::steady_clock;
    bool left = true;
    const auto once = [&] { pressOnce(kind, left); };
    if (kind != PressKind::Switch) press(kLeftKey, kCmd);
    for (int i = 0; i < kWarmUpPresses; ++i) once();
    waitForTelemetry();
    std::vector<double> mainSeconds;
    mainSeconds.reserve(kTimedPresses);
    const uint64_t syncsBefore = diskSyncCount();
    const double cpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < kTimedPresses; ++i) {
        const auto start = Clock::now();
        once();
        mainSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    const double cpuPressing = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore;
    const double cpuAfter = cpuSecondsWaitingForTelemetry();
    PressFigures figures;
    figures.cpuMicrosecondsPerPress = (cpuPressing + cpuAfter) * 1e6 / kTimedPresses;
    figures.syncsPerPress = double(diskSyncCount() - syncsBefore) / kTimedPresses;
    std::nth_element(mainSeconds.begin(), mainSeconds.begin() + kTimedPresses / 2, mainSeconds.end());
    figures.mainMicrosecondsMedian = mainSeconds[kTimedPresses / 2] * 1e6;
    return figures;
}

// A press as a user makes one: alone, after a second in which the agent and its telemetry had
// nothing to do (caches and the processor's clock gone cold, the telemetry's threads asleep). Its
// figures are those of `timePresses`, over `kPausedPresses` such presses.
constexpr int kPausedPresses = 9;

PressFigures timePressesAfterPause(PressKind kind) {
    using Clock = std::chrono::steady_clock;
    bool left = true;
    if (kind != PressKind::Switch) press(kLeftKey, kCmd);
    for (int i = 0; i < kWarmUpPresses; ++i) pressOnce(kind, left);
    waitForTelemetry();
    std::vector<double> mainSeconds;
    double cpu = 0;
    const uint64_t syncsBefore = diskSyncCount();
    for (int i = 0; i < kPausedPresses; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double cpuBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto start = Clock::now();
        pressOnce(kind, left);
        mainSeconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        cpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuBefore + cpuSecondsWaitingForTelemetry();
    }
    PressFigures figures;
    figures.cpuMicrosecondsPerPress = cpu * 1e6 / kPausedPresses;
    figures.syncsPerPress = double(diskSyncCount() - syncsBefore) / kPausedPresses;
    std::nth_element(mainSeconds.begin(), mainSeconds.begin() + kPausedPresses / 2, mainSeconds.end());
    figures.mainMicrosecondsMedian = mainSeconds[kPausedPresses / 2] * 1e6;
    return figures;
}

enum class Pacing { BackToBack, AfterPause };

// The press process: `windows` windows, presses of `kind` paced by `pacing`, its figures written
// to `resultFile`.
int runPressProcess(int windows, PressKind kind, Pacing pacing, const char* resultFile) {
    keepLogsLocal();
    setenv("QUORVANE_RESOURCES", AGENT_RESOURCES, 0);
    TestHome home(agentBundle());
    configureAgentMemory();
    setUpPressDesktop(windows);
    AppDelegate::loadTelemetryLibraries();
    auto interface = loadMainInterface();
    auto app = NSApplication::sharedApplication();
    app->setDelegate(interface.delegate);
    app->finishLaunching();
    waitForTelemetry();
    const PressFigures figures =
        pacing == Pacing::AfterPause ? timePressesAfterPause(kind) : timePresses(kind);
    std::ofstream(resultFile) << figures.mainMicrosecondsMedian << ' ' << figures.cpuMicrosecondsPerPress
                              << ' ' << figures.syncsPerPress << '\n';
    // As the agent ends: what the telemetry was handed is stored first.
    DIZDudIzizoz::waitForEnqueuedLogs(5);
    BackgroundActivity::settleBeforeExit(0, 5);
    return 0;
}

// The figure is the median main-thread time of a press; `cpu_us` the CPU of all the process's
// threads per press and `syncs` the disk syncs per press (both telemetry stores' included).
void BM_PressWithTelemetry(benchmark::State& state, PressKind kind, Pacing pacing = Pacing::BackToBack) {
    TestHome files;
    const auto resultFile = files.path() / "press.txt";
    PressFigures figures;
    for (auto _ : state) {
        const auto run =
            runProgram(selfExecutable().c_str(), {kPressProcessArgument, std::to_string(state.range(0)),
                                                  std::to_string(static_cast<int>(kind)), resultFile.string(),
                                                  std::to_string(static_cast<int>(pacing))});
        std::ifstream result(resultFile);
        if (run.status != 0 || !(result >> figures.mainMicrosecondsMedian >>
                                 figures.cpuMicrosecondsPerPress >> figures.syncsPerPress)) {
            state.SkipWithError("the press process failed");
            break;
        }
        state.SetIterationTime(figures.mainMicrosecondsMedian * 1e-6);
    }
    state.counters["cpu_us"] = benchmark::Counter(figures.cpuMicrosecondsPerPress);
    state.counters["syncs"] = benchmark::Counter(figures.syncsPerPress);
    state.SetComplexityN(state.range(0));
}
// The focused window is always in the other half, so every switch press switches.
BENCHMARK_CAPTURE(BM_PressWithTelemetry, Switch, PressKind::Switch)
    ->Apply(windowCounts)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PressWithTelemetry, Cycle, PressKind::Cycle)
    ->Apply(windowCounts)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_PressWithTelemetry, Resize, PressKind::Resize)
    ->Apply(windowCounts)
    ->UseManualTime()
    ->Iterations(1);
// One switch press after a second's pause, the way a user presses: the figure is the median
// main-thread time of such a press, `cpu_us` the CPU of all threads per press.
BENCHMARK_CAPTURE(BM_PressWithTelemetry, SwitchAfterPause, PressKind::Switch, Pacing::AfterPause)
    ->Apply(windowCounts)
    ->UseManualTime()
    ->Iterations(1);

// Each run in a home of its own, and only once the work it left on other threads has finished:
// two runs of the reporting client never share, or lock, one log store.
double secondsToPlay(const std::filesystem::path& file) {
    TestHome home;
    std::ostringstream out, err;
    auto start = std::chrono::steady_clock::now();
    int status = ScenarioPlayer::play(file, out, err);
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    forgetAgent();
    BackgroundActivity::waitUntilIdle(5);
    if (status != 0) std::abort();
    return elapsed.count();
}

// Per line: the run with 1,000 steps less the run without steps, over 1,000.
void BM_ScenarioOutputLine(benchmark::State& state) {
    constexpr int kSteps = 1000;
    keepLogsLocal();
    TestHome files;
    int windows = static_cast<int>(state.range(0));
    auto launchOnly = writeScenario(files.path(), "launch.json", scenarioText(windows, 0));
    auto withSteps = writeScenario(files.path(), "steps.json", scenarioText(windows, kSteps));
    double launch = 0;
    for (auto _ : state) {
        double base = secondsToPlay(launchOnly);
        launch += base;
        state.SetIterationTime(std::max(0.0, secondsToPlay(withSteps) - base) / kSteps);
    }
    state.counters["launch_ms"] = benchmark::Counter(launch * 1e3 / double(state.iterations()));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ScenarioOutputLine)->Apply(windowCounts)->UseManualTime()->Iterations(3);

// `count` spaces stored for the current screen, and the pane built on them.
class StoredSpaces {
  public:
    explicit StoredSpaces(int count) {
        auto& desktop = SimulatedDesktop::shared();
        desktop.reset();
        SimulatedScreen screen;
        screen.bounds = {0, 0, 1440, 900};
        desktop.plugScreen(screen);
        auto workspace = std::make_shared<Workspace>(UserDefaultsManager::currentScreenFrames());
        std::vector<std::shared_ptr<Group>> groups;
        for (int i = 0; i < count; ++i)
            groups.push_back(std::make_shared<Group>("Space " + std::to_string(i),
                                                     MASShortcut::shortcutWithKeyCode(i % 50, kCmd), kLeft));
        workspace->setGroups(std::move(groups));
        UserDefaultsManager::saveWorkspaces({workspace});
    }
    ~StoredSpaces() { SimulatedDesktop::shared().reset(); }

  private:
    TestHome home_;
};

void spaceCounts(benchmark::internal::Benchmark* b) {
    b->Arg(20)->Arg(200)->Arg(2000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
}

void BM_SpacesPaneBaselineOneRead(benchmark::State& state) {
    StoredSpaces spaces(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(UserDefaultsManager::currentGroups());
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SpacesPaneBaselineOneRead)->Apply(spaceCounts);

void BM_SpacesPaneReload(benchmark::State& state) {
    StoredSpaces spaces(static_cast<int>(state.range(0)));
    auto pane = std::make_shared<ViewController>();
    pane->view();
    for (auto _ : state) pane->reloadList();
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SpacesPaneReload)->Apply(spaceCounts);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == kLaunchProcessArgument)
        return runLaunchProcess(argv[2], argv[3]);
    if ((argc == 5 || argc == 6) && std::string_view(argv[1]) == kPressProcessArgument) {
        const auto pacing = argc == 6 ? static_cast<Pacing>(std::atoi(argv[5])) : Pacing::BackToBack;
        return runPressProcess(std::atoi(argv[2]), static_cast<PressKind>(std::atoi(argv[3])), pacing,
                               argv[4]);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
