// The process entry. Without arguments the agent runs until it is told to stop (SIGINT or SIGTERM):
// on the X11 display that DISPLAY names when one answers, else on a default simulated desktop
// (QUORVANE_DESKTOP=x11 or =simulated forces the one or the other). With --simulate it plays a
// scenario file on the simulated desktop and exits. This is the one place that picks the desktop.
// The measurement library's own launch arguments pass, as on the platform, where every library
// reads the process's arguments for itself.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "DudIzizoz/DIZDudIzizoz.h"
#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMMeasurementIdle.h"
#include "platform/appkit/NSApplication.h"
#include "platform/dispatch/AlternateSignalStack.h"
#include "platform/dispatch/BackgroundActivity.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/SimulatedDesktop.h"
#include "platform/windowserver/X11Desktop.h"
#include "quorvane/AgentBundle.h"
#include "quorvane/AgentLock.h"
#include "quorvane/AgentMemory.h"
#include "quorvane/AppDelegate.h"
#include "quorvane/simulation/ScenarioPlayer.h"

namespace {
constexpr int kUsageError = 2;
// The X11 display went away under the agent (the server ended, or the window manager killed the
// agent's connection): not a Quit, so not 0.
constexpr int kDisplayLost = 1;
// A normal end (Quit, SIGINT or SIGTERM, the end of a scenario) first lets the reporting client
// store the logs enqueued until then; bounded, so a stalled disk cannot keep the process alive.
constexpr double kStoreEnqueuedLogsSeconds = 5;
// Likewise for what the measurement library was handed when a scenario ends, and for its last
// keeping of the events its database refused.
constexpr double kMeasurementIdleSeconds = 5;
// Then for every other queue and transfer: work still running as the process exits could call into
// a library (the crypto library) whose exit handlers have already freed its state. Transfers under
// way end before the log store's last keeping, too: the logs it then says are lost are those that
// none delivered.
constexpr double kBackgroundWorkSeconds = 5;
// A process that ends before the background settled says how many logs the log store's queue had not
// taken, since they end with it; the line gets this long to be written.
constexpr double kLostLogsLineSeconds = 1;

constexpr const char* kUsage =
    R"(usage: quorvane [--simulate FILE] [MEASUREMENT-ARGUMENT]...
       quorvane --help | -h | --version

Without --simulate the agent runs until SIGINT or SIGTERM: on the X11 display that DISPLAY
names when one answers, else on a default simulated desktop (one 1440x900 screen); a display
lost meanwhile ends it with one line on stderr and exit code 1. With it, it
plays the scenario FILE on the simulated desktop, writing one JSON line after launch and after
each step, and exits: 0 when every step was played, 2 when the file or a step is wrong.
One agent runs per home: started on a home whose agent runs, the agent says so and exits 0, and
--simulate exits 2. One that can lock no file of its home says so and keeps its telemetry off.

Measurement arguments, which the measurement library reads from the command line:
  -VUZArezivodoDebugEnabled, -noVUZArezivodoDebugEnabled
                            debug logging on or off (kept for later runs)
  -VUZArezivodoVerboseLoggingEnabled, -VUZArezivodoVerboseLoggingDisabled
                            verbose logging on or off (kept for later runs)

Environment:
  QUORVANE_HOME             every file the agent writes goes below this directory; without it
                            XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME are used
  QUORVANE_LOG_URL          base URL of a collector for the reporting client's logs
  QUORVANE_MEASUREMENT_URL  base URL of a server for the measurement library's requests
  QUORVANE_LOG_LEVEL        the reporting client's log level: 2 verbose, 3 debug, 4 info,
                            5 warning, 6 error, 7 assert, 99 none; 4 or lower also shows the
                            measurement library's info lines
  QUORVANE_RESOURCES        where the agent's images are, in place of Resources/ beside it
  QUORVANE_DESKTOP          x11 or simulated: the desktop to run on, whatever DISPLAY says
)";

// The launch arguments the measurement library reads for itself; the agent lets them pass.
constexpr std::string_view kMeasurementArguments[] = {
    "-VUZArezivodoDebugEnabled",
    "-noVUZArezivodoDebugEnabled",
    "-VUZArezivodoVerboseLoggingEnabled",
    "-VUZArezivodoVerboseLoggingDisabled",
};

struct CommandLine {
    enum class Action { Run, Simulate, Help, Version } action = Action::Run;
    std::string scenario;
    std::string problem;  // set when the arguments do not fit the usage
};

CommandLine readCommandLine(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help" || argument == "-h") return {CommandLine::Action::Help, {}, {}};
        if (argument == "--version") return {CommandLine::Action::Version, {}, {}};
        if (std::find(std::begin(kMeasurementArguments), std::end(kMeasurementArguments), argument) !=
            std::end(kMeasurementArguments))
            continue;
        if (argument == "--simulate" && line.action == CommandLine::Action::Run) {
            if (i + 1 == argc) {
                line.problem = "--simulate needs a FILE";
                return line;
            }
            line.action = CommandLine::Action::Simulate;
            line.scenario = argv[++i];
            continue;
        }
        line.problem = "unexpected argument \"" + std::string(argument) + "\"";
        return line;
    }
    return line;
}

void terminate() {
    DispatchQueue::main()->async([] { NSApplication::sharedApplication()->terminate(nullptr); });
}

// Set on the main thread when the display is lost; read there once the application has ended.
bool displayLost = false;

void setUpDefaultDesktop() {
    SimulatedScreen screen;
    screen.bounds = {0, 0, 1440, 900};
    screen.insetTop = 25;
    SimulatedDesktop::shared().plugScreen(screen);
}

// Termination requests arrive as signals; a thread waits for them so that the agent terminates
// on its own main thread, as a quit from its menu does.
void terminateOnSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        AlternateSignalStack::installForThisThread();
        int received = 0;
        sigwait(&signals, &received);
        terminate();
    }).detach();
}

// Connects to the X11 display when one is to be used; false, with the line to print, when the
// choice cannot be met. A display that goes away ends the agent with one line that names it.
bool chooseDesktop(std::string* problem) {
    const char* forced = std::getenv("QUORVANE_DESKTOP");
    const std::string choice = forced ? forced : "";
    if (!choice.empty() && choice != "x11" && choice != "simulated") {
        *problem = "QUORVANE_DESKTOP must be x11 or simulated, not '" + choice + "'";
        return false;
    }
    const char* display = std::getenv("DISPLAY");
    const std::string name = display ? display : "";
    if (choice == "simulated" || (choice.empty() && name.empty())) {
        setUpDefaultDesktop();
        return true;
    }
    std::string error;
    auto lost = [name] {
        std::cerr << "quorvane: lost the X11 display '" << name << "'\n";
        displayLost = true;
        terminate();
    };
    if (!name.empty() && X11Desktop::connect(name, lost, &error)) return true;
    if (choice == "x11") {
        *problem = name.empty() ? "QUORVANE_DESKTOP=x11 but DISPLAY is not set"
                                : "QUORVANE_DESKTOP=x11 but the X11 display '" + name + "' does not answer";
        return false;
    }
    setUpDefaultDesktop();
    return true;
}
std::string holderOf(const AgentLock& lock) {
    const std::string pid = lock.holder() ? " (pid " + std::to_string(lock.holder()) + ")" : "";
    return "another agent" + pid + " runs on this home (" + lock.path().string() + ")";
}

// False, with its line said, when another agent has the home. One lock keeps a second agent out; the
// one that could not be had beside it is said all the same, since the user may have to mend it.
// Without any lock on the home, a second agent could be running unseen: this one then says so and
// keeps its telemetry off, since the stored logs, events and crash reports it would send could be
// sent by that one too.
bool holdsHome(const AgentLock& lock, bool simulate) {
    switch (lock.outcome()) {
        case AgentLock::Outcome::Taken:
            if (!lock.problem().empty())
                std::cerr << "quorvane: " << lock.problem()
                          << "; the other lock on this home keeps a second agent out\n";
            return true;
        case AgentLock::Outcome::Held:
            std::cerr << "quorvane: " << (simulate ? "cannot play the scenario: " : "") << holderOf(lock)
                      << (simulate ? "\n" : "; this one exits\n");
            return false;
        case AgentLock::Outcome::Unusable:
            std::cerr << "quorvane: " << lock.problem()
                      << "; without a lock on this home, telemetry stays off\n";
            AppDelegate::withholdTelemetry();
            return true;
    }
    return true;
}

void settleBeforeExitSayingLostLogs(int status) {
    BackgroundActivity::settleBeforeExit(status, kBackgroundWorkSeconds, [] {
        DIZDudIzizoz::logEnqueuedLogsLostAtExit(kLostLogsLineSeconds);
    });
}
}  // namespace

int main(int argc, char** argv) {
    configureAgentMemory();
    const CommandLine command = readCommandLine(argc, argv);
    if (!command.problem.empty()) {
        std::cerr << "quorvane: " << command.problem << "\n" << kUsage;
        return kUsageError;
    }
    if (command.action == CommandLine::Action::Help) {
        std::cout << kUsage;
        return 0;
    }
    Bundle::setMainBundle(agentBundle());
    if (command.action == CommandLine::Action::Version) {
        std::cout << "quorvane " << Bundle::mainBundle()->shortVersion() << " ("
                  << Bundle::mainBundle()->buildVersion() << ")\n";
        return 0;
    }
    const bool simulate = command.action == CommandLine::Action::Simulate;
    // Before the desktop, so that a second agent opens no window and grabs no key: two agents on one
    // home would send the same stored logs and reports twice and overwrite each other's settings.
    const AgentLock lock;
    if (!holdsHome(lock, simulate)) return simulate ? kUsageError : 0;
    // The desktop comes first: the application object, made as the telemetry connects below,
    // follows the screens of the desktop in use when it is made.
    std::string problem;
    if (!simulate && !chooseDesktop(&problem)) {
        std::cerr << "quorvane: " << problem << "\n";
        return kUsageError;
    }
    AppDelegate::loadTelemetryLibraries();
    if (simulate) {
        const int status = ScenarioPlayer::play(command.scenario, std::cout, std::cerr);
        ZDMWaitUntilMeasurementIdle(kMeasurementIdleSeconds);
        ZDMKeepEventsBeforeExit(kMeasurementIdleSeconds);
        BackgroundActivity::waitUntilSettled(kBackgroundWorkSeconds);
        DIZDudIzizoz::waitForEnqueuedLogs(kStoreEnqueuedLogsSeconds);
        settleBeforeExitSayingLostLogs(status);
        return status;
    }

    terminateOnSignals();
    auto interface = loadMainInterface();
    int status = NSApplicationMain(interface.delegate);
    if (displayLost) status = kDisplayLost;
    ZDMKeepEventsBeforeExit(kMeasurementIdleSeconds);
    BackgroundActivity::waitUntilSettled(kBackgroundWorkSeconds);
    DIZDudIzizoz::waitForEnqueuedLogs(kStoreEnqueuedLogsSeconds);
    settleBeforeExitSayingLostLogs(status);
    return status;
}
