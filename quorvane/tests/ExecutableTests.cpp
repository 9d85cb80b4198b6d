#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizozCrashes/DIZCrashes.h"
#include "crash_reporter/format/testing/ReportFileLayout.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/tests/StoredRawEvents.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/network/testing/DroppingFront.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/AgentBundle.h"
#include "quorvane/AgentLock.h"
#include "quorvane/AppDelegate.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/testing/ScenarioRunner.h"
#include "quorvane/tests/ExecutableStoresSupport.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/FaultThroughDebugger.h"
#include "testing/ProcessesMovingOn.h"

namespace {
class Executable : public ::testing::Test {
  protected:
    // `environment`: assignments put in front of the command, e.g. "NAME='value' ".
    ScenarioRun simulate(const std::filesystem::path& file, const std::string& environment = "",
                         const std::filesystem::path& executable = QUORVANE_EXECUTABLE) {
        return runScenarioExecutable(executable, file, environment, home_.path());
    }

    TestHome home_{agentBundle()};  // to read what the agent stores under its bundle identifier
};
}  // namespace

TEST_F(Executable, DemoShowsCyclingAndResize) {
    auto run = simulate(std::filesystem::path(QUORVANE_SCENARIOS) / "demo.json");
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = scenarioLines(run.out);
    std::vector<int64_t> focused;
    std::vector<std::string> events;
    for (auto& line : out) {
        focused.push_back(line["focused"].integerOr(0));
        for (auto& event : *line["events"].asArray()) events.push_back(*event.asString());
    }
    EXPECT_EQ(focused, (std::vector<int64_t>{1, 3, 2, 1, 4, 4, 3, 3}));
    EXPECT_EQ(events,
              (std::vector<std::string>{"cycled", "cycled", "cycled", "switched", "resized", "cycled"}));
    EXPECT_EQ(json::write(out[5]["windows"]["4"]), "[0,25,720,875]");
}

namespace {
// The logs of every batch a collector received, whatever request carried them.
std::vector<Value> receivedLogs(LocalHttpServer& collector) {
    std::vector<Value> logs;
    for (const auto& request : collector.received()) {
        EXPECT_EQ(request.target, "/logs?api-version=1.0.0");
        // The server has inflated a gzip body; either way it is the batch's JSON.
        auto batch = json::parse(request.body).value_or(Value());
        EXPECT_TRUE(batch["logs"].asArray()) << request.body;
        if (const auto* batchLogs = batch["logs"].asArray())
            logs.insert(logs.end(), batchLogs->begin(), batchLogs->end());
    }
    return logs;
}

// One application with two windows in a space whose shortcut cycles them: the scenario presses the
// shortcut, then takes `nextStep`.
std::string cyclingScenario(const std::string& nextStep) {
    return executable_stores::cyclingScenario(R"([{"press": {"keyCode": 18, "modifierFlags": 1048576}}, )" +
                                              nextStep + "]");
}

std::vector<std::string> typesOf(const std::vector<Value>& logs) {
    std::vector<std::string> types;
    for (const auto& log : logs) types.push_back(log["type"].stringOr(""));
    std::sort(types.begin(), types.end());
    return types;
}
}  // namespace

// The advance step waits for the requests its flush timers started, so the logs are there on exit:
// the client's start-service log and the start of the session that the launch opened.
TEST_F(Executable, LogUrlDeliversTheStartServiceLogToALocalCollector) {
    LocalHttpServer collector;
    auto file = home_.path() / "flush.json";
    std::ofstream(file) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 7}]})";

    auto run = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(scenarioLines(run.out).size(), 2u);

    auto logs = receivedLogs(collector);
    ASSERT_EQ(typesOf(logs), (std::vector<std::string>{"startService", "startSession"}));
    const Value& log =
        *std::find_if(logs.begin(), logs.end(), [](const Value& l) { return l["type"] == "startService"; });
    EXPECT_EQ(json::write(log["services"]), R"(["Crashes","Analytics"])");
    EXPECT_EQ(log["isDidOzodozudaEnabled"].asBool(), false);
}

// The agent's usage events reach the reporting client by themselves: a press that cycles the
// windows of a space arrives at the collector as an event log.
TEST_F(Executable, CyclingPressDeliversItsEventToALocalCollector) {
    LocalHttpServer collector;
    auto file = home_.path() / "cycle.json";
    std::ofstream(file) << cyclingScenario(R"({"advance": 7})");

    auto run = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = scenarioLines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::write(lines[1]["events"]), R"(["cycled"])");

    auto logs = receivedLogs(collector);
    auto session =
        std::find_if(logs.begin(), logs.end(), [](const Value& l) { return l["type"] == "startSession"; });
    auto event = std::find_if(logs.begin(), logs.end(), [](const Value& l) { return l["type"] == "event"; });
    ASSERT_NE(event, logs.end());
    ASSERT_NE(session, logs.end());
    EXPECT_EQ((*event)["name"].stringOr(""), "cycled");
    EXPECT_EQ((*event)["id"].stringOr("").size(), 36u);
    EXPECT_EQ((*event)["sid"], (*session)["sid"]);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const Value& l) { return l["type"] == "event"; }),
              1);
}

// Nothing answers at the log URL, so the log stays queued; a run this short ends before the
// background queue would have stored it unless the end of the run waits for it.
TEST_F(Executable, StartServiceLogIsStoredBeforeAShortRunEnds) {
    auto file = home_.path() / "empty.json";
    std::ofstream(file) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": []})";
    ClosedLocalPort closed;

    auto run = simulate(file, "QUORVANE_LOG_URL='" + closed.url() + "' ");
    ASSERT_EQ(run.status, 0) << run.err;

    std::vector<std::filesystem::path> stores;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path()))
        if (entry.path().filename() == "Logs.sqlite") stores.push_back(entry.path());
    ASSERT_EQ(stores.size(), 1u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(stores[0].c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> groups;
    sqlite3_exec(
        db, "SELECT groupId FROM logs",
        [](void* out, int, char** values, char**) {
            static_cast<std::vector<std::string>*>(out)->push_back(values[0] ? values[0] : "");
            return 0;
        },
        &groups, nullptr);
    sqlite3_close(db);
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<std::string>{"Analytics", "DudIzizoz"}));
}

namespace {
std::filesystem::path logStoreOf(const std::filesystem::path& home) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        if (entry.path().filename() == "Logs.sqlite") return entry.path();
    return {};
}

// Grows the store's write-ahead log past a megabyte with a commit that leaves the stored rows as they
// were, as many starts and saves leave it; the connection ends without writing it back.
void growLogOf(const std::filesystem::path& store) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    EXPECT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE ballast (b TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                     "SELECT i + 1 FROM n WHERE i < 400) INSERT INTO ballast SELECT hex(zeroblob(1500)) "
                     "FROM n; DROP TABLE ballast;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    ASSERT_GT(std::filesystem::file_size(store.string() + "-wal"), 1024u * 1024u);
}

// Of the logs of one group when `groupId` names one.
int64_t storedLogCount(const std::filesystem::path& store, const std::string& groupId = {}) {
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        const std::string query =
            "SELECT COUNT(*) FROM logs" + (groupId.empty() ? "" : " WHERE groupId = '" + groupId + "'");
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}
}  // namespace

// The agent ends with its log store open, so the next start reads the store's whole write-ahead log
// to index it: at a normal end (a scenario's end, a termination signal) a log grown long is written
// back and emptied first, and the stored logs stay.
TEST_F(Executable, ANormalEndLeavesTheLogStoreWithoutALongLog) {
    auto file = home_.path() / "empty.json";
    std::ofstream(file) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": []})";
    ClosedLocalPort closed;
    const std::string url = "QUORVANE_LOG_URL='" + closed.url() + "' ";
    ASSERT_EQ(simulate(file, url).status, 0);
    const auto store = logStoreOf(home_.path());
    ASSERT_FALSE(store.empty());
    const std::filesystem::path log = store.string() + "-wal";

    growLogOf(store);
    const int64_t stored = storedLogCount(store);
    ASSERT_GT(stored, 0);
    ASSERT_EQ(simulate(file, url).status, 0);
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
    EXPECT_GT(storedLogCount(store), stored);

    growLogOf(store);
    const pid_t child =
        spawnChild({QUORVANE_EXECUTABLE},
                   {.environment = {"QUORVANE_LOG_URL=" + closed.url()}, .blockedSignals = {SIGTERM}});
    ASSERT_GT(child, 0);
    kill(child, SIGTERM);
    const auto status = waitForChild(child);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
}

// A collector that first closes the connection without answering is tried again on the scenario's
// clock, not left waiting for a network change, and receives each log once.
TEST_F(Executable, LogReachesACollectorThatFirstClosedTheConnectionWithoutAnswering) {
    LocalHttpServer collector;
    DroppingFront front(collector.port(), 1);
    auto file = home_.path() / "retry.json";
    std::ofstream(file)
        << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 7}, {"advance": 10}]})";

    auto run = simulate(file, "QUORVANE_LOG_URL='" + front.url() + "' ");
    ASSERT_EQ(run.status, 0) << run.err;
    // The two units' batches may share a connection or not; one was dropped, so one more came.
    EXPECT_GE(front.connections(), 2u);
    EXPECT_EQ(typesOf(receivedLogs(collector)), (std::vector<std::string>{"startService", "startSession"}));
}

// The delegate forwarder exists from the start of the process: its trace waits in the buffer until
// the launch chooses a log level, and then prints between the buffer's first and last lines.
TEST_F(Executable, TheDelegateForwarderReadsItsSwitchAtStartUp) {
    auto file = home_.path() / "trivial.json";
    std::ofstream(file) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 0}]})";
    auto run = simulate(file, "QUORVANE_LOG_LEVEL=2 ");
    ASSERT_EQ(run.status, 0) << run.err;
    auto start = run.err.find("Start buffering traces.");
    auto trace =
        run.err.find("Delegate forwarder for info.plist key 'DudIzizozAppDelegateForwarderEnabled' enabled.");
    auto stop = run.err.find("Stop buffering traces, flushed.");
    ASSERT_NE(trace, std::string::npos) << run.err;
    EXPECT_LT(start, trace);
    EXPECT_LT(trace, stop);
    EXPECT_EQ(stop, run.err.rfind("Stop buffering traces, flushed.")) << "flushed once";
}

// Opening the preferences needs the toolbar images, and the settings go to the suite named by the
// bundle identifier: a copy of the agent elsewhere has both only through its own folder.
TEST_F(Executable, MovedAgentFindsItsImagesBesideItAndItsBundleWithin) {
    namespace fs = std::filesystem;
    const fs::path built = QUORVANE_EXECUTABLE;
    auto file = home_.path() / "preferences.json";
    std::ofstream(file)
        << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"menu": "Spaces ..."}]})";
    const std::string noOverride = "QUORVANE_RESOURCES= ";

    fs::create_directories(home_.path() / "moved");
    fs::copy_file(built, home_.path() / "moved" / "quorvane");
    fs::copy(built.parent_path() / "Resources", home_.path() / "moved" / "Resources");
    auto run = simulate(file, noOverride, home_.path() / "moved" / "quorvane");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(scenarioLines(run.out).size(), 2u);
    UserDefaults::resetStandardUserDefaults();
    EXPECT_TRUE(UserDefaults::standardUserDefaults()->boolForKey(UserDefaultsManager::kFirstLaunchKey));

    fs::remove_all(home_.path() / "moved" / "Resources");
    run = simulate(file, noOverride, home_.path() / "moved" / "quorvane");
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find("Image \"spaces\" not available"), std::string::npos) << run.err;
}

// The usage events enter the measurement library through its analytics interface, after the
// engine's own start-up reports, and each step's are stored before its line is printed: the
// database holds them when the run ends.
TEST_F(Executable, UsageEventsAreStoredInTheMeasurementDatabaseAfterTheStartUpReports) {
    auto file = home_.path() / "measured.json";
    std::ofstream(file) << cyclingScenario(R"({"menu": "Spaces ..."})");

    auto run = simulate(file);
    ASSERT_EQ(run.status, 0) << run.err;
    auto lines = scenarioLines(run.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::write(lines[1]["events"]), R"(["cycled"])");
    EXPECT_EQ(json::write(lines[2]["events"]), R"(["opened_preferences"])");

    EXPECT_EQ(storedRawEvents(ZDMMeasurementSupportFilePath(ZDMMeasurement::kDatabaseName)),
              (std::vector<StoredRawEvent>{{"_f", "auto"},
                                           {"_s", "auto"},
                                           {"_e", "auto"},
                                           {"cycled", "app"},
                                           {"opened_preferences", "app"}}));
}

namespace {
std::string fileText(const std::filesystem::path& file) {
    std::ifstream stream(file);
    return std::string((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
}

// The agent's own lines of what it printed, without the reporting client's, whose sends to the
// closed collector come when its timers say (later on a slow machine).
std::string agentLines(const std::filesystem::path& file) {
    std::istringstream text(fileText(file));
    std::string lines;
    for (std::string line; std::getline(text, line);)
        if (line.starts_with("quorvane: ")) lines += line + "\n";
    return lines;
}
}  // namespace

// One agent per home. The first finds logs a scenario stored while its collector was away and a
// space in its settings; a second agent started beside it says so in one line and leaves, a scenario
// on the same home is refused, each stored log reaches the collector once, and the space stays.
TEST_F(Executable, ASecondAgentOnTheSameHomeSaysSoAndLeavesTheFirstAlone) {
    auto file = home_.path() / "stored.json";
    std::ofstream(file) << cyclingScenario(R"({"advance": 0})");
    {
        ClosedLocalPort closed;
        ASSERT_EQ(simulate(file, "QUORVANE_LOG_URL='" + closed.url() + "' ").status, 0);
    }

    LocalHttpServer collector;
    auto startAgent = [&](const std::filesystem::path& err) {
        return spawnChild(
            {"/bin/sh", "-c", "exec '" QUORVANE_EXECUTABLE "' 2>'" + err.string() + "'"},
            {.environment = {"QUORVANE_DESKTOP=simulated", "QUORVANE_LOG_URL=" + collector.url()},
             .blockedSignals = {SIGTERM}});
    };
    const pid_t first = startAgent(home_.path() / "first.txt");
    ASSERT_GT(first, 0);
    const auto lockFile = AgentLock::defaultPath();
    ASSERT_TRUE(eventually([&] { return fileText(lockFile) == std::to_string(first) + "\n"; }));
    const std::string holder =
        "another agent (pid " + std::to_string(first) + ") runs on this home (" + lockFile.string() + ")";

    const pid_t second = startAgent(home_.path() / "second.txt");
    ASSERT_GT(second, 0);
    const auto secondStatus = waitForChild(second, 60);
    ASSERT_TRUE(secondStatus && WIFEXITED(*secondStatus));
    EXPECT_EQ(WEXITSTATUS(*secondStatus), 0);
    EXPECT_EQ(fileText(home_.path() / "second.txt"), "quorvane: " + holder + "; this one exits\n");

    auto run = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    EXPECT_EQ(run.err, "quorvane: cannot play the scenario: " + holder + "\n");

    // The stored event and the first agent's own start: both starts of the service have come.
    ASSERT_TRUE(eventually([&] {
        const auto types = typesOf(receivedLogs(collector));
        return std::count(types.begin(), types.end(), "startService") == 2 &&
               std::count(types.begin(), types.end(), "event") == 1;
    })) << fileText(home_.path() / "first.txt");
    kill(first, SIGTERM);
    const auto firstStatus = waitForChild(first);
    ASSERT_TRUE(firstStatus && WIFEXITED(*firstStatus));
    EXPECT_EQ(WEXITSTATUS(*firstStatus), 0);

    // A log sent twice arrives as the same text twice (not every kind of log has an id).
    std::multiset<std::string> logs;
    for (const auto& log : receivedLogs(collector)) logs.insert(json::write(log));
    for (const auto& log : logs) EXPECT_EQ(logs.count(log), 1u) << log;
    UserDefaults::resetStandardUserDefaults();
    const auto workspaces = UserDefaultsManager::loadWorkspaces();
    ASSERT_EQ(workspaces.size(), 1u);
    ASSERT_EQ(workspaces[0]->groups().size(), 1u);
    EXPECT_EQ(workspaces[0]->groups()[0]->name(), "Left");
}

// A second copy started on the same X11 display (a second login item) meets the first one's lock
// before it opens the display: one line, exit 0, and the first agent keeps its window.
TEST_F(Executable, ASecondAgentOnTheSameX11DisplaySaysSoAndLeaves) {
    X11TestServer x11;
    ASSERT_TRUE(x11.ready()) << x11.failure();
    auto startAgent = [&](const std::filesystem::path& err) {
        return spawnChild({"/bin/sh", "-c", "exec '" QUORVANE_EXECUTABLE "' 2>'" + err.string() + "'"},
                          {.environment = {"DISPLAY=" + x11.display(), "QUORVANE_DESKTOP=x11"},
                           .blockedSignals = {SIGTERM}});
    };
    auto hasWindowOf = [&](pid_t pid) {
        const auto windows = x11.stackingFrontToBack();
        return std::any_of(windows.begin(), windows.end(),
                           [&](xcb_window_t window) { return x11.windowPid(window) == pid; });
    };
    const pid_t first = startAgent(home_.path() / "first.txt");
    ASSERT_GT(first, 0);
    // Without a tray the agent shows its preferences window at launch.
    ASSERT_TRUE(eventually([&] { return hasWindowOf(first); })) << fileText(home_.path() / "first.txt");

    const pid_t second = startAgent(home_.path() / "second.txt");
    ASSERT_GT(second, 0);
    const auto secondStatus = waitForChild(second, 60);
    ASSERT_TRUE(secondStatus && WIFEXITED(*secondStatus));
    EXPECT_EQ(WEXITSTATUS(*secondStatus), 0);
    EXPECT_EQ(fileText(home_.path() / "second.txt"),
              "quorvane: another agent (pid " + std::to_string(first) + ") runs on this home (" +
                  AgentLock::defaultPath().string() + "); this one exits\n");
    EXPECT_TRUE(hasWindowOf(first));

    kill(first, SIGTERM);
    const auto firstStatus = waitForChild(first);
    ASSERT_TRUE(firstStatus && WIFEXITED(*firstStatus));
    EXPECT_EQ(WEXITSTATUS(*firstStatus), 0);
}

namespace {
// Gives the home and everything in it to `uid`, as a user's own home is.
void giveTo(const std::filesystem::path& home, uid_t uid) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    ASSERT_EQ(chown(home.c_str(), uid, uid), 0);
}

// Whether user 65534 can run the agent on `home` (a checkout below a private directory leaves it
// out of reach).
bool nobodyReaches(const std::filesystem::path& home) {
    const std::string command =
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/sh -c \"cd '" + home.string() +
        "' && test -x '" QUORVANE_EXECUTABLE "'\"";
    return std::system(command.c_str()) == 0;
}

// The status of a child that has ended, without waiting; nullopt while it runs.
std::optional<int> endedStatus(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid ? std::optional<int>(status) : std::nullopt;
}
}  // namespace

// Two agents started at once on a home whose lock file cannot be had as usual: a lock file that a
// run as root left behind (the agents run as a user), or its directory replaced by a file. One of
// them says so, naming the other, and leaves; the other sends the stored logs once and ends cleanly.
TEST_F(Executable, TwoAgentsStartedAtOnceOnAHomeWithAnUnusableLockFileLeaveItToOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to leave a lock file of another user than the agents'";
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        bool asUser;  // the agents run as kNobody, the lock file stays root's
        bool lockDirectoryIsAFile;
    };
    for (const Case& c : {Case{"a lock file of another user", true, false},
                          Case{"a lock directory that is a file", false, true}}) {
        SCOPED_TRACE(c.name);
        TestHome home{agentBundle()};
        auto file = home.path() / "stored.json";
        std::ofstream(file) << cyclingScenario(R"({"advance": 0})");
        {
            ClosedLocalPort closed;
            ASSERT_EQ(simulate(file, "QUORVANE_LOG_URL='" + closed.url() + "' ").status, 0);
        }
        const auto lockFile = AgentLock::defaultPath();
        if (c.asUser) {
            giveTo(home.path(), kNobody);
            if (!nobodyReaches(home.path())) GTEST_SKIP() << "user 65534 cannot reach the agent or its home";
            ASSERT_EQ(chown(lockFile.c_str(), 0, 0), 0);
            ASSERT_EQ(chmod(lockFile.c_str(), 0600), 0);
        }
        if (c.lockDirectoryIsAFile) {
            std::filesystem::remove_all(lockFile.parent_path());
            std::ofstream(lockFile.parent_path()) << "not a directory";
        }

        LocalHttpServer collector;
        auto startAgent = [&](const std::filesystem::path& err) {
            std::vector<std::string> command = {"/bin/sh", "-c",
                                                "exec '" QUORVANE_EXECUTABLE "' 2>'" + err.string() + "'"};
            if (c.asUser)
                command.insert(command.begin(),
                               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
            return spawnChild(command, {.environment = {"QUORVANE_DESKTOP=simulated",
                                                        "QUORVANE_LOG_URL=" + collector.url()},
                                        .blockedSignals = {SIGTERM}});
        };
        const std::filesystem::path errs[] = {home.path() / "a.txt", home.path() / "b.txt"};
        const pid_t agents[] = {startAgent(errs[0]), startAgent(errs[1])};
        // Whatever assertion ends the case, no agent outlives it; an agent is struck off once reaped.
        pid_t running[] = {agents[0], agents[1]};
        const std::unique_ptr<pid_t[], void (*)(pid_t*)> reaper(running, [](pid_t* pids) {
            for (int i : {0, 1})
                if (pids[i] > 0 && kill(pids[i], SIGKILL) == 0) waitpid(pids[i], nullptr, 0);
        });
        ASSERT_GT(agents[0], 0);
        ASSERT_GT(agents[1], 0);

        std::optional<int> statuses[2];
        ASSERT_TRUE(eventually([&] {
            for (int i : {0, 1})
                if (!statuses[i] && (statuses[i] = endedStatus(agents[i]))) running[i] = 0;
            return statuses[0] || statuses[1];
        }));
        ASSERT_FALSE(statuses[0] && statuses[1]) << fileText(errs[0]) << fileText(errs[1]);
        const int left = statuses[0] ? 0 : 1;
        const int stayed = 1 - left;
        ASSERT_TRUE(WIFEXITED(*statuses[left])) << *statuses[left];
        EXPECT_EQ(WEXITSTATUS(*statuses[left]), 0);
        EXPECT_EQ(fileText(errs[left]), "quorvane: another agent (pid " + std::to_string(agents[stayed]) +
                                            ") runs on this home (" + lockFile.string() +
                                            "); this one exits\n");

        if (!c.lockDirectoryIsAFile) {
            // The stored event and both starts of the service: the scenario's and the agent's own.
            ASSERT_TRUE(eventually([&] {
                const auto types = typesOf(receivedLogs(collector));
                return std::count(types.begin(), types.end(), "startService") == 2 &&
                       std::count(types.begin(), types.end(), "event") == 1;
            })) << fileText(errs[stayed]);
        }
        kill(agents[stayed], SIGTERM);
        const auto status = waitForChild(agents[stayed]);
        running[stayed] = 0;
        ASSERT_TRUE(status && WIFEXITED(*status)) << fileText(errs[stayed]);
        EXPECT_EQ(WEXITSTATUS(*status), 0);
        EXPECT_EQ(fileText(errs[stayed]).find("another agent"), std::string::npos) << fileText(errs[stayed]);

        std::multiset<std::string> logs;
        for (const auto& log : receivedLogs(collector)) logs.insert(json::write(log));
        for (const auto& log : logs) EXPECT_EQ(logs.count(log), 1u) << log;
    }
}

// A home that no lock can be had on: its data directory cannot be listed, and the lock file is
// root's, while the agent runs as a user who can still write the stores. The agent says so in one
// line and sends none of the stored logs, since a second agent could be sending them unseen; they
// are still there for the next agent that holds the home.
TEST_F(Executable, AnAgentThatCannotLockItsHomeSaysSoAndSendsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to leave a lock file of another user than the agent's";
    auto file = home_.path() / "stored.json";
    std::ofstream(file) << cyclingScenario(R"({"advance": 0})");
    {
        ClosedLocalPort closed;
        ASSERT_EQ(simulate(file, "QUORVANE_LOG_URL='" + closed.url() + "' ").status, 0);
    }
    const auto lockFile = AgentLock::defaultPath();
    const auto data = AgentLock::defaultHome();
    giveTo(home_.path(), 65534);
    if (!nobodyReaches(home_.path())) GTEST_SKIP() << "user 65534 cannot reach the agent or its home";
    ASSERT_EQ(chown(lockFile.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(lockFile.c_str(), 0600), 0);
    ASSERT_EQ(chmod(data.c_str(), 0333), 0);

    LocalHttpServer collector;
    const std::string environment = "QUORVANE_LOG_URL='" + collector.url() + "' ";
    auto run = simulate(file, environment + "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(scenarioLines(run.out).size(), 3u) << run.out;
    const std::string said = "quorvane: could not open " + data.string() +
                             ": Permission denied; could not open " + lockFile.string() +
                             ": Permission denied; without a lock on this home, telemetry stays off\n";
    EXPECT_EQ(run.err.substr(0, said.size()), said) << run.err;
    EXPECT_TRUE(collector.received().empty());

    ASSERT_EQ(chmod(data.c_str(), 0755), 0);
    auto sending = home_.path() / "sending.json";
    std::ofstream(sending) << cyclingScenario(R"({"advance": 7})");
    run = simulate(sending, environment);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto types = typesOf(receivedLogs(collector));
    EXPECT_EQ(std::count(types.begin(), types.end(), "event"), 2) << run.err;
}

namespace {
// An address and port of the loopback that nothing answers on: `address` with a port of its own,
// bound and never listening. As X's host:N is TCP port 6000+N, it stands for a remote host that
// is gone.
class SilentLoopbackPort {
  public:
    explicit SilentLoopbackPort(bool ipv6)
        : fd_(socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (ipv6) {
            auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
            in6.sin6_family = AF_INET6;
            in6.sin6_addr = in6addr_loopback;
            length = sizeof in6;
        } else {
            auto& in = reinterpret_cast<sockaddr_in&>(address);
            in.sin_family = AF_INET;
            in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof in;
        }
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                               : reinterpret_cast<sockaddr_in&>(address).sin_port);
    }
    ~SilentLoopbackPort() {
        if (fd_ >= 0) close(fd_);
    }
    SilentLoopbackPort(const SilentLoopbackPort&) = delete;
    SilentLoopbackPort& operator=(const SilentLoopbackPort&) = delete;

    // The X display number whose TCP port this is.
    std::string displayNumber() const { return std::to_string(port_ - 6000); }
    bool ready() const { return port_ > 6000; }

  private:
    int fd_;
    int port_ = -1;
};
}  // namespace

// `scripts/run` leaves it to the agent whether an X server answers on DISPLAY: one that listens on
// an abstract socket alone, with no socket file to see, gets the agent whether DISPLAY names no host
// or "unix"; so does one that answers on TCP, named by its address as a remote host is, IPv4 or
// IPv6. A remote host silent on its TCP port, whatever the screen, gets the demo without the agent
// being tried (its connect would wait minutes on a host that is gone); shell code in the host part
// is never run, and names no host that answers. Where nothing answers on a local display
// the agent finds that out and the demo plays. With no home given, the demo keeps its settings in
// the build directory's demo home. The script runs the agent that was built: it builds nothing.
TEST_F(Executable, TheRunScriptStartsTheAgentWhereAServerAnswersAndTheDemoWhereNoneDoes) {
    X11TestServer x11(X11TestServer::Desktop{.serverArguments = {"-nolisten", "unix", "-listen", "tcp"}});
    ASSERT_TRUE(x11.ready()) << x11.failure();
    ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X" + x11.display().substr(1)));
    const SilentLoopbackPort silent(false), silent6(true);
    ASSERT_TRUE(silent.ready() && silent6.ready());
    const auto ran = home_.path() / "ran";
    const auto buildDir = home_.path() / "build";

    enum class Outcome { agent, demoAfterTrying, demoUntried };
    struct Case {
        std::string display;
        Outcome outcome;
        std::string prefix = "";  // shell words run before the script
    };
    const std::vector<Case> cases = {
        {x11.display(), Outcome::agent},
        {"unix" + x11.display(), Outcome::agent},
        {"127.0.0.1" + x11.display(), Outcome::agent},
        {"[::1]" + x11.display() + ".0", Outcome::agent},
        {"127.0.0.1:" + silent.displayNumber() + ".0", Outcome::demoUntried,
         "unset QUORVANE_HOME; QUORVANE_BUILD_DIR='" + buildDir.string() + "'; export QUORVANE_BUILD_DIR; "},
        {"[::1]:" + silent6.displayNumber(), Outcome::demoUntried},
        {"$(touch '" + ran.string() + "')127.0.0.1" + x11.display(), Outcome::demoUntried},
        {":60999", Outcome::demoAfterTrying},
    };
    auto patiently = [](auto&& predicate) {
        for (int i = 0; i < 6; ++i)
            if (eventually(predicate)) return true;
        return false;
    };
    std::set<pid_t> agents;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.display);
        const auto out = home_.path() / (std::to_string(i) + ".out"),
                   err = home_.path() / (std::to_string(i) + ".err");
        const pid_t script =
            spawnChild({"/bin/sh", "-c",
                        c.prefix + "exec '" QUORVANE_SOURCE_DIR "/scripts/run' >'" + out.string() + "' 2>'" +
                            err.string() + "'"},
                       {.environment = {"DISPLAY=" + c.display, "QUORVANE_AGENT=" QUORVANE_EXECUTABLE}});
        ASSERT_GT(script, 0);
        if (c.outcome == Outcome::agent) {
            // Without a tray the agent opens its preferences at launch.
            pid_t agent = 0;
            ASSERT_TRUE(patiently([&] {
                for (const xcb_window_t window : x11.stackingFrontToBack())
                    if (const pid_t pid = x11.windowPid(window);
                        pid > 0 && pid != getpid() && !agents.count(pid))
                        agent = pid;
                return agent > 0;
            })) << fileText(err);
            agents.insert(agent);
            kill(agent, SIGTERM);
        }
        const auto status = waitForChild(script, 180);
        ASSERT_TRUE(status && WIFEXITED(*status)) << fileText(err);
        EXPECT_EQ(WEXITSTATUS(*status), 0) << fileText(err);
        const std::string said = fileText(err);
        EXPECT_EQ(said.find("quorvane: starting the agent on the X11 display " + c.display + " "),
                  c.outcome == Outcome::demoUntried ? std::string::npos : 0)
            << said;
        EXPECT_EQ(said.find("playing the demo") != std::string::npos, c.outcome != Outcome::agent) << said;
        EXPECT_EQ(scenarioLines(fileText(out)).empty(), c.outcome == Outcome::agent) << fileText(out);
    }
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_TRUE(std::filesystem::is_directory(buildDir / "demo-home"));
}

// A FIFO where the lock file should be, which the agent cannot write: the FIFO is root's and the
// agent runs as a user (or, run by a user, the FIFO is read-only). Waiting for a writer would hold the
// home's directory locked for good; the agent says the lock file is unusable and runs on the
// directory's lock, and a second agent on the home still meets that one and leaves.
TEST_F(Executable, AFifoInPlaceOfTheLockFileIsSaidAndTheAgentRuns) {
    const bool asRoot = geteuid() == 0;
    const auto lockFile = AgentLock::defaultPath();
    std::filesystem::create_directories(lockFile.parent_path());
    if (asRoot) {
        giveTo(home_.path(), 65534);
        if (!nobodyReaches(home_.path())) GTEST_SKIP() << "user 65534 cannot reach the agent or its home";
    }
    ASSERT_EQ(mkfifo(lockFile.c_str(), asRoot ? 0644 : 0444), 0);

    auto startAgent = [&](const std::filesystem::path& err) {
        std::vector<std::string> command = {"/bin/sh", "-c",
                                            "exec '" QUORVANE_EXECUTABLE "' 2>'" + err.string() + "'"};
        if (asRoot)
            command.insert(command.begin(),
                           {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return spawnChild(command,
                          {.environment = {"QUORVANE_DESKTOP=simulated"}, .blockedSignals = {SIGTERM}});
    };
    const auto firstErr = home_.path() / "first.txt";
    const pid_t first = startAgent(firstErr);
    ASSERT_GT(first, 0);
    // Whatever assertion ends the test, the agent does not outlive it; it is struck off once reaped.
    pid_t running = first;
    const std::unique_ptr<pid_t, void (*)(pid_t*)> reaper(&running, [](pid_t* pid) {
        if (*pid > 0 && kill(*pid, SIGKILL) == 0) waitpid(*pid, nullptr, 0);
    });
    const std::string said = "quorvane: " + lockFile.string() +
                             " is not a regular file; the other lock on this home keeps a second agent out\n";
    ASSERT_TRUE(eventually([&] { return agentLines(firstErr) == said; })) << fileText(firstErr);

    const auto secondErr = home_.path() / "second.txt";
    const pid_t second = startAgent(secondErr);
    ASSERT_GT(second, 0);
    const auto secondStatus = waitForChild(second, 60);
    ASSERT_TRUE(secondStatus && WIFEXITED(*secondStatus)) << fileText(secondErr);
    EXPECT_EQ(WEXITSTATUS(*secondStatus), 0);
    EXPECT_EQ(fileText(secondErr), "quorvane: another agent (pid " + std::to_string(first) +
                                       ") runs on this home (" + lockFile.string() + "); this one exits\n");

    const auto ended = endedStatus(first);
    if (ended) running = 0;
    ASSERT_FALSE(ended) << "the agent ended: " << *ended << fileText(firstErr);
    kill(first, SIGTERM);
    const auto status = waitForChild(first);
    running = 0;
    ASSERT_TRUE(status && WIFEXITED(*status)) << fileText(firstErr);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(agentLines(firstErr), said);
}

TEST_F(Executable, MalformedScenarioExitsWithTwo) {
    auto file = home_.path() / "bad.json";
    std::ofstream(file) << R"({"screens": [{"bounds": [0, 0, 1440]}]})";
    auto run = simulate(file);
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(run.out.empty());
    EXPECT_NE(run.err.find("screens[0].bounds: expected 4 numbers"), std::string::npos) << run.err;

    run = simulate(home_.path());
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "quorvane: " + home_.path().string() + ": is not a regular file\n");
}

TEST_F(Executable, AgentEndsCleanlyOnTerminationSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        // Blocked from the child's start, the signal waits until the agent takes it, however early it
        // is sent.
        const pid_t child = spawnChild({QUORVANE_EXECUTABLE}, {.blockedSignals = {signal}});
        ASSERT_GT(child, 0);
        kill(child, signal);
        const auto status = waitForChild(child);
        ASSERT_TRUE(status && WIFEXITED(*status)) << "signal " << signal;
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
    UserDefaults::resetStandardUserDefaults();
    EXPECT_TRUE(UserDefaults::standardUserDefaults()->boolForKey(UserDefaultsManager::kFirstLaunchKey));
    EXPECT_EQ(UserDefaultsManager::loadWorkspaces().size(), 1u);
}

namespace {

// Starts the agent, its errors going to `errFile`, and answers its pid once its crash reporter is
// enabled (-1 when it could not be started, or the reporter never said so).
// The reporter's directories are made just before its handlers go in, and the kernel's list of
// caught signals shows them taken already; the service's line comes once the reporter is enabled.
// Its logs go to `logUrl`, by default a closed port, where they stay stored. With `bufferedLogs`, it
// answers only once that many of its logs took a slot of the crash-time buffer (each said so in a
// verbose line), whether or not the store has them yet.
pid_t startAgentWithItsCrashReporter(const std::filesystem::path& errFile,
                                     const std::string& logUrl = "http://127.0.0.1:9",
                                     size_t bufferedLogs = 0) {
    const std::string level = bufferedLogs ? "2" : "4";
    const pid_t agent =
        spawnChild({"/bin/sh", "-c", "exec '" QUORVANE_EXECUTABLE "' 2>'" + errFile.string() + "'"},
                   {.environment = {"QUORVANE_LOG_LEVEL=" + level, "QUORVANE_LOG_URL=" + logUrl}});
    if (agent <= 0) return -1;
    // As long as the agent moves on: a loaded machine stretches its start from a second to a minute.
    processes_moving_on::Wait wait({{agent, "the agent", true, true, errFile.string()}});
    const bool enabled = wait.until(
        [&] {
            std::ifstream err(errFile);
            const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
            size_t buffered = 0;
            const std::string slotTaken = "Found an empty buffer position.";
            for (auto at = text.find(slotTaken); at != std::string::npos; at = text.find(slotTaken, at + 1))
                ++buffered;
            return text.find("Crashes service has been enabled.") != std::string::npos &&
                   buffered >= bufferedLogs;
        },
        "its crash service enabled");
    if (!enabled) {
        kill(agent, SIGKILL);
        waitForChild(agent);
        return -1;
    }
    return agent;
}

}  // namespace

// The agent aborted once its crash reporter is in place leaves a report, which its next run sends.
TEST_F(Executable, AnAbortedAgentsCrashReachesTheCollectorFromItsNextRun) {
    const pid_t agent = startAgentWithItsCrashReporter(home_.path() / "agent-stderr.txt");
    ASSERT_GT(agent, 0);
    kill(agent, SIGABRT);
    const auto status = waitForChild(agent);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);

    LocalHttpServer collector;
    auto file = home_.path() / "next.json";
    std::ofstream(file)
        << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 2}, {"advance": 2}]})";
    auto run = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(scenarioLines(run.out).size(), 3u);

    std::vector<Value> crashLogs;
    for (const auto& log : receivedLogs(collector)) {
        if (log["type"] == "appleError") crashLogs.push_back(log);
    }
    ASSERT_EQ(crashLogs.size(), 1u);
    EXPECT_EQ(crashLogs[0]["osExceptionType"], Value("SIGABRT"));
    EXPECT_EQ(crashLogs[0]["fatal"], Value(true));
}

// Every thread of the running agent made to fault at once where it stands, as a debugger can, the
// crash reporter's own exception server among them: each time one whole report, which the next
// launch sends as one crash log holding every thread.
TEST_F(Executable, EveryThreadOfTheAgentFaultedAtOnceLeavesOneCrashLogForTheNextLaunch) {
    auto file = home_.path() / "next.json";
    std::ofstream(file)
        << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 2}, {"advance": 2}]})";
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        const pid_t agent =
            startAgentWithItsCrashReporter(home_.path() / ("agent-stderr-" + std::to_string(run) + ".txt"));
        ASSERT_GT(agent, 0);
        const auto faulted = faultThreadsThroughDebugger(agent);
        const auto status = waitForChild(agent, 60);
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV);
        ASSERT_GT(faulted.size(), 1u) << "the agent could not be traced";

        LocalHttpServer collector;
        auto next = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
        ASSERT_EQ(next.status, 0) << next.err;
        std::vector<Value> crashLogs;
        for (const auto& log : receivedLogs(collector)) {
            if (log["type"] == "appleError") crashLogs.push_back(log);
        }
        ASSERT_EQ(crashLogs.size(), 1u);
        EXPECT_EQ(crashLogs[0]["osExceptionType"], Value("SIGSEGV"));
        const auto* threads = crashLogs[0]["threads"].asArray();
        ASSERT_NE(threads, nullptr);
        EXPECT_GE(threads->size(), faulted.size()) << "every thread";
    }
}

// A crash in the middle of a launch (its status item's set-up) goes out at the next launch under
// the session of the run that crashed, not under the session of the run before it.
TEST_F(Executable, ACrashDuringTheLaunchIsReportedUnderThatRunsSession) {
    auto file = home_.path() / "short.json";
    std::ofstream(file) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 7}]})";
    auto sessionsOf = [](const std::vector<Value>& logs) {
        std::vector<std::string> sids;
        for (const auto& log : logs)
            if (log["type"] == "startSession") sids.push_back(log["sid"].stringOr(""));
        return sids;
    };
    LocalHttpServer firstCollector;
    const auto first = simulate(file, "QUORVANE_LOG_URL='" + firstCollector.url() + "' ");
    ASSERT_EQ(first.status, 0) << first.err;
    const auto firstSessions = sessionsOf(receivedLogs(firstCollector));
    ASSERT_EQ(firstSessions.size(), 1u);

    const auto crashed =
        simulate(file, "QUORVANE_TEST_FAULT=statusItem QUORVANE_LOG_URL=http://127.0.0.1:9 ");
    ASSERT_EQ(crashed.status, 128 + SIGSEGV) << "the launch faults";
    EXPECT_TRUE(crashed.out.empty()) << crashed.out;

    LocalHttpServer collector;
    const auto next = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
    ASSERT_EQ(next.status, 0) << next.err;
    const auto logs = receivedLogs(collector);
    const auto crash =
        std::find_if(logs.begin(), logs.end(), [](const Value& log) { return log["type"] == "appleError"; });
    ASSERT_NE(crash, logs.end());
    EXPECT_EQ((*crash)["osExceptionType"], Value("SIGSEGV"));
    const std::string sid = (*crash)["sid"].stringOr("");
    EXPECT_EQ(sid.size(), 36u) << "the crashed run's session";
    EXPECT_NE(sid, firstSessions.front()) << "the session of the run before the crash";
}

namespace {
// Where the agent's crash reporter leaves the report of a crash for the next launch.
std::filesystem::path pendingCrashReportPath() {
    const auto identifier = agentBundle()->objectForInfoDictionaryKey("CFBundleIdentifier");
    return FileLocations::cachesDirectory() / "com.quorvane.crash-reporter" / identifier->stringOr("") /
           "live_report.dzcrash";
}

std::vector<std::filesystem::path> setAsideCrashReports() {
    return setAsideBeside(pendingCrashReportPath());
}

size_t waitingCrashReports() {
    const auto directory = DIZUtility::dudIzizozDirectoryURL() / "crashes";
    size_t count = 0;
    if (!std::filesystem::exists(directory)) return count;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        count += DIZCrashes::isCrashReportFile(entry.path());
    return count;
}

// What crashed runs and the next one sent between them: each crash once, and each run's start of
// the services and of its session once.
void expectEachLogOfCrashedRunsAndTheNextOnce(const std::vector<Value>& logs, int crashedRuns = 1) {
    const auto types = typesOf(logs);
    EXPECT_EQ(std::count(types.begin(), types.end(), "appleError"), crashedRuns);
    EXPECT_EQ(std::count(types.begin(), types.end(), "startService"), crashedRuns + 1)
        << "the crashed runs' and this one's";
    EXPECT_EQ(std::count(types.begin(), types.end(), "startSession"), crashedRuns + 1)
        << "the crashed runs' and this one's";
    std::set<std::string> sessions;
    for (const auto& log : logs) {
        if (log["type"] == "startSession") sessions.insert(log["sid"].stringOr(""));
    }
    EXPECT_EQ(sessions.size(), static_cast<size_t>(crashedRuns + 1));
}

constexpr const char* kAdvanceSeven =
    R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 7}]})";

// A launch of the real agent that faults at a step of its launch (one of AppDelegate's fault steps),
// with its logs going nowhere: on the real clock, as a user's, or playing `scenario` on a clock of
// its own, which stands still until a step of it moves it.
struct FaultedLaunch {
    pid_t pid;
    std::optional<int> status;
    std::string err;  // what it said on stderr

    bool endedByItsFault() const { return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGSEGV; }
};

FaultedLaunch launchFaultingAt(const std::filesystem::path& scratch, const char* step,
                               const std::filesystem::path& scenario = {},
                               const std::string& logLevel = "99") {
    const auto errFile = scratch / "faulted-launch-stderr.txt";
    const std::string playing = scenario.empty() ? "" : " --simulate '" + scenario.string() + "'";
    const pid_t agent = spawnChild(
        {"/bin/sh", "-c",
         "exec '" QUORVANE_EXECUTABLE "'" + playing + " >/dev/null 2>'" + errFile.string() + "'"},
        {.environment = {"QUORVANE_TEST_FAULT=" + std::string(step), "QUORVANE_LOG_LEVEL=" + logLevel,
                         "QUORVANE_LOG_URL=http://127.0.0.1:9"}});
    FaultedLaunch launch{agent, agent > 0 ? waitForChild(agent) : std::nullopt, ""};
    std::ifstream err(errFile);
    launch.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    return launch;
}
}  // namespace

// A launch that crashes in its set-up, then a normal one: each log of the crashed run (its start of
// the services and of its session, which it may have stored or only held in its crash-time buffer)
// arrives once, and its crash once.
TEST_F(Executable, EachLogOfALaunchThatCrashedInItsSetUpArrivesOnce) {
    auto file = home_.path() / "short.json";
    std::ofstream(file) << kAdvanceSeven;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // On the real clock, as a user's launch: every crashed run's logs differ from every other's.
        const auto crashed = launchFaultingAt(home_.path(), AppDelegate::kStatusItemFaultStep);
        ASSERT_TRUE(crashed.endedByItsFault()) << crashed.err;
        LocalHttpServer collector;
        const auto next = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
        ASSERT_EQ(next.status, 0) << next.err;
        const auto logs = receivedLogs(collector);
        expectEachLogOfCrashedRunsAndTheNextOnce(logs);
    }
}

// A launch that crashes in its set-up while it still replays what the launch before it, crashed in
// its set-up too, left in the crash-time buffer; then a normal one: each log of both crashed runs
// arrives once. The second crash comes before or after the replayed logs were stored, as it falls.
TEST_F(Executable, EachLogOfTwoLaunchesThatCrashedInTheirSetUpOneAfterTheOtherArrivesOnce) {
    auto file = home_.path() / "short.json";
    std::ofstream(file) << kAdvanceSeven;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        for (int crash = 0; crash < 2; ++crash) {
            const auto crashed = launchFaultingAt(home_.path(), AppDelegate::kStatusItemFaultStep);
            ASSERT_TRUE(crashed.endedByItsFault()) << crash << crashed.err;
        }
        LocalHttpServer collector;
        const auto next = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
        ASSERT_EQ(next.status, 0) << next.err;
        expectEachLogOfCrashedRunsAndTheNextOnce(receivedLogs(collector), 2);
    }
}

// A launch that stores the crash log of the launch before it and ends in the moment after, before it
// removed that report (a fault of its own there): the next launch finds the report still waiting, and
// each crash and each log of both crashed runs arrives once.
TEST_F(Executable, ACrashLogStoredByALaunchThatEndedBeforeRemovingTheReportArrivesOnce) {
    auto file = home_.path() / "short.json";
    std::ofstream(file) << kAdvanceSeven;
    for (int trial = 0; trial < 3; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const auto crashed = launchFaultingAt(home_.path(), AppDelegate::kStatusItemFaultStep);
        ASSERT_TRUE(crashed.endedByItsFault()) << crashed.err;
        // On a clock of its own, so that it lives to its processing of the report however loaded.
        const auto storing = launchFaultingAt(home_.path(), AppDelegate::kCrashLogStoredFaultStep, file);
        ASSERT_TRUE(storing.endedByItsFault()) << storing.err;
        ASSERT_EQ(storedLogCount(logStoreOf(home_.path()), DIZCrashes::kGroupId), 1) << "the crash log";
        ASSERT_EQ(waitingCrashReports(), 1u) << "its report, not removed";

        LocalHttpServer collector;
        const auto next = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
        ASSERT_EQ(next.status, 0) << next.err;
        expectEachLogOfCrashedRunsAndTheNextOnce(receivedLogs(collector), 2);
        EXPECT_EQ(waitingCrashReports(), 0u);
    }
}

// A launch that crashed later than in its set-up, then a normal one: each log of the crashed launch
// arrives once, wherever its logs stood at the crash (just stored, with the crash-time buffer still
// holding them; sent already).
TEST_F(Executable, EachLogOfALaunchThatCrashedAtALaterMomentArrivesOnce) {
    auto file = home_.path() / "short.json";
    std::ofstream(file) << kAdvanceSeven;
    struct Moment {
        const char* name;
        bool sends;           // the launch that crashes sends its logs to a collector
        int64_t storedLogs;   // it crashes once its store holds this many logs
        size_t receivedLogs;  // or once its collector received this many, which it deleted then
    } moments[] = {
        {"once its own logs are stored", false, 2, 0},
        {"once its own logs were sent", true, 0, 2},
    };
    for (const Moment& moment : moments) {
        for (int trial = 0; trial < 5; ++trial) {
            SCOPED_TRACE(testing::Message() << moment.name << ", trial " << trial);
            LocalHttpServer crashedCollector;
            const pid_t agent = startAgentWithItsCrashReporter(
                home_.path() / "agent-stderr.txt",
                moment.sends ? crashedCollector.url() : std::string("http://127.0.0.1:9"));
            ASSERT_GT(agent, 0);
            // The moment comes as the agent works towards it (its start, its flush interval on the real
            // clock, a send and its answer), which a loaded machine stretches past any fixed bound.
            processes_moving_on::Wait wait({{agent, "the agent", true, true}});
            const bool reached = wait.until(
                [&] {
                    const int64_t stored = storedLogCount(logStoreOf(home_.path()));
                    return moment.sends
                               ? receivedLogs(crashedCollector).size() >= moment.receivedLogs && stored == 0
                               : stored >= moment.storedLogs;
                },
                moment.name);
            kill(agent, SIGABRT);
            const auto status = waitForChild(agent);
            ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
            ASSERT_TRUE(reached) << wait.failure();

            LocalHttpServer collector;
            const auto next = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
            ASSERT_EQ(next.status, 0) << next.err;
            auto logs = receivedLogs(crashedCollector);
            const auto nextLogs = receivedLogs(collector);
            logs.insert(logs.end(), nextLogs.begin(), nextLogs.end());
            expectEachLogOfCrashedRunsAndTheNextOnce(logs);
            EXPECT_EQ(storedLogCount(logStoreOf(home_.path())), 0) << "every log went";
        }
    }
}

// Launches that each crash as soon as their launch begins (at its first step once the telemetry has
// started, a few milliseconds after the crash service's enabling on the real clock; here at 0 s of
// the launch's own clock, so that no loaded machine lets one live to its processing a second after
// the enabling): each takes in the report of the one before, and the reports wait, at most
// kMaxWaitingCrashReports of them, each older one deleted with a line. A launch that lives then
// sends each that waits once: the newest launches' crashes, each at the step where it faulted.
TEST_F(Executable, ReportsOfLaunchesThatCrashAtOnceWaitBoundedAndALaunchThatLivesSendsEachOnce) {
    auto file = home_.path() / "short.json";
    std::ofstream(file) << kAdvanceSeven;
    constexpr size_t kBound = DIZCrashes::kMaxWaitingCrashReports;
    constexpr size_t kCrashingLaunches = kBound + 2;
    const std::string deleted = "crash reports wait to be sent; the oldest, ";
    std::vector<int64_t> crashedLaunches;
    for (size_t launch = 0; launch < kCrashingLaunches; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        const auto crashed =
            launchFaultingAt(home_.path(), AppDelegate::kTelemetryStartedFaultStep, file, "5");
        ASSERT_TRUE(crashed.endedByItsFault()) << crashed.err;
        crashedLaunches.push_back(crashed.pid);
        // It took in the report of the one before it and died before it could process any.
        EXPECT_EQ(waitingCrashReports(), std::min(launch, kBound));
        EXPECT_EQ(crashed.err.find(deleted) != std::string::npos, launch > kBound) << crashed.err;
    }
    LocalHttpServer collector;
    const auto next = simulate(file, "QUORVANE_LOG_LEVEL=5 QUORVANE_LOG_URL='" + collector.url() + "' ");
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find(deleted), std::string::npos) << next.err;
    char faultAddress[32];
    std::snprintf(faultAddress, sizeof faultAddress, "0x%jx",
                  static_cast<uintmax_t>(AppDelegate::kTelemetryStartedFaultAddress));
    std::vector<int64_t> reportedLaunches;
    std::set<std::string> ids;
    for (const auto& log : receivedLogs(collector)) {
        if (log["type"] != "appleError") continue;
        reportedLaunches.push_back(log["processId"].integerOr(0));
        ids.insert(log["id"].stringOr(""));
        EXPECT_EQ(log["osExceptionAddress"], Value(faultAddress)) << "where it faulted";
    }
    // The launches' process ids may come again: compared as the lists they are.
    std::vector<int64_t> newest(crashedLaunches.end() - kBound, crashedLaunches.end());
    std::sort(newest.begin(), newest.end());
    std::sort(reportedLaunches.begin(), reportedLaunches.end());
    EXPECT_EQ(reportedLaunches, newest) << "each of the newest crashes once";
    EXPECT_EQ(ids.size(), kBound);
    EXPECT_EQ(waitingCrashReports(), 0u);
}

// The crash report's directory removed while the agent runs (a clean-up of the caches): the crash
// still leaves its report, which the next launch sends, and the logs the crashed run held in its
// crash-time buffer (its start of the services and of its session, stored by then or not) arrive
// with it, each once.
TEST_F(Executable, ACrashAfterTheReportDirectoryWasRemovedIsStillReported) {
    auto file = home_.path() / "next.json";
    std::ofstream(file) << kAdvanceSeven;
    for (int trial = 0; trial < 5; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // A file of its own, which no earlier launch's lines stand in before this one starts.
        const pid_t agent = startAgentWithItsCrashReporter(
            home_.path() / ("agent-stderr-" + std::to_string(trial) + ".txt"), "http://127.0.0.1:9", 2);
        ASSERT_GT(agent, 0);
        std::filesystem::remove_all(pendingCrashReportPath().parent_path().parent_path());
        kill(agent, SIGABRT);
        const auto status = waitForChild(agent);
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT);
        ASSERT_TRUE(std::filesystem::is_regular_file(pendingCrashReportPath()));

        LocalHttpServer collector;
        const auto run = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
        ASSERT_EQ(run.status, 0) << run.err;
        expectEachLogOfCrashedRunsAndTheNextOnce(receivedLogs(collector));
    }
}

// A report that cannot be written for good (a link that loops stands at its path, which no launch
// can read or replace): the logs the crashed launch held in its crash-time buffer are saved all the
// same and arrive with the next launch.
TEST_F(Executable, TheLogsOfACrashWhoseReportCannotBeWrittenStillArrive) {
    auto file = home_.path() / "short.json";
    std::ofstream(file) << kAdvanceSeven;
    std::filesystem::create_directories(pendingCrashReportPath().parent_path());
    std::filesystem::create_symlink(pendingCrashReportPath().filename(), pendingCrashReportPath());
    const auto crashed =
        simulate(file, "QUORVANE_TEST_FAULT=statusItem QUORVANE_LOG_URL=http://127.0.0.1:9 ");
    ASSERT_EQ(crashed.status, 128 + SIGSEGV);
    ASSERT_TRUE(std::filesystem::is_symlink(pendingCrashReportPath())) << "no report was written";

    LocalHttpServer collector;
    const auto next = simulate(file, "QUORVANE_LOG_URL='" + collector.url() + "' ");
    ASSERT_EQ(next.status, 0) << next.err;
    const auto types = typesOf(receivedLogs(collector));
    EXPECT_EQ(std::count(types.begin(), types.end(), "startSession"), 2)
        << "the crashed run's and this one's";
    EXPECT_EQ(std::count(types.begin(), types.end(), "startService"), 2)
        << "the crashed run's and this one's";
}

// Whatever stands at the pending report's path and is no report (a FIFO, a directory, a file of
// 200 MB) holds no launch up: the launch goes on to its end, sets the thing aside whole and says so.
TEST_F(Executable, WhatStandsAtThePendingReportsPathHoldsNoLaunchUp) {
    auto file = home_.path() / "short.json";
    std::ofstream(file) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 2}]})";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases{
        {"a FIFO", [](const std::filesystem::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
        {"a directory",
         [](const std::filesystem::path& at) {
             std::filesystem::create_directories(at);
             std::ofstream(at / "user file") << "kept";
         }},
        {"a file of 200 MB",
         [](const std::filesystem::path& at) {
             std::ofstream(at) << "dzcrash";
             std::filesystem::resize_file(at, 200'000'000);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::create_directories(pendingCrashReportPath().parent_path());
        c.make(pendingCrashReportPath());
        // A launch that waited on the FIFO would never end: the runner's bound ends it, and it fails.
        const auto run = simulate(file, "QUORVANE_LOG_LEVEL=5 QUORVANE_LOG_URL=http://127.0.0.1:9 ");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(scenarioLines(run.out).size(), 2u) << "the launch went on to its end";
        const auto aside = setAsideCrashReports();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(run.err.find("it is kept aside as " + aside[0].string()), std::string::npos) << run.err;
        std::filesystem::remove_all(aside[0]);
    }
}

// The agent, brought to the front by "Spaces ...", resigns when its shortcut brings another
// application to the front, and is active again when "Spaces ..." brings it back: the lines say so,
// the resignation ends the engagement with an "_e" event, and coming back after the session timeout
// starts a new session.
TEST_F(Executable, TheAgentResignsActiveWhenAnotherApplicationComesToTheFront) {
    auto file = home_.path() / "active.json";
    std::ofstream(file) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}],
        "apps": [{"pid": 101, "name": "Editor", "windows": [{"id": 1, "frame": [0, 25, 700, 875]}]},
                 {"pid": 102, "name": "Mail", "windows": [{"id": 3, "frame": [800, 100, 500, 500]}]}],
        "frontmost": 101,
        "defaults": {"resizeModifier": 131072, "firstLaunch": true,
                     "spaces": [{"name": "Left", "coordinates": [0, 25, 720, 900],
                                 "shortcut": {"keyCode": 18, "modifierFlags": 1048576}},
                                {"name": "Right", "coordinates": [720, 25, 1440, 900],
                                 "shortcut": {"keyCode": 19, "modifierFlags": 1048576}}]},
        "steps": [{"menu": "Spaces ..."}, {"press": {"keyCode": 19, "modifierFlags": 1048576}},
                  {"advance": 2000}, {"menu": "Spaces ..."}]})";
    auto run = simulate(file);
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<bool> active;
    std::vector<int64_t> frontmost;
    for (const auto& line : scenarioLines(run.out)) {
        active.push_back(line["active"].boolOr(false));
        frontmost.push_back(line["frontmost"].integerOr(0));
    }
    EXPECT_EQ(active, (std::vector<bool>{false, true, false, false, true}));
    EXPECT_EQ(frontmost, (std::vector<int64_t>{101, 101, 102, 102, 102}));

    std::vector<std::string> names;
    for (const auto& event : storedRawEvents(ZDMMeasurementSupportFilePath(ZDMMeasurement::kDatabaseName)))
        names.push_back(event.name);
    const auto switched = std::find(names.begin(), names.end(), "switched");
    ASSERT_NE(switched, names.end()) << testing::PrintToString(names);
    EXPECT_NE(std::find(switched, names.end(), "_e"), names.end()) << testing::PrintToString(names);
    EXPECT_EQ(std::count(names.begin(), names.end(), "_s"), 2) << testing::PrintToString(names);
}

namespace {
// The environment variables the README documents for the agent (not the build's), which its usage
// names.
constexpr const char* kDocumentedVariables[] = {"QUORVANE_HOME",      "XDG_CONFIG_HOME",
                                                "XDG_DATA_HOME",      "XDG_CACHE_HOME",
                                                "QUORVANE_LOG_URL",   "QUORVANE_MEASUREMENT_URL",
                                                "QUORVANE_LOG_LEVEL", "QUORVANE_RESOURCES",
                                                "QUORVANE_DESKTOP",   "DISPLAY"};
}  // namespace

TEST_F(Executable, CommandLineAnswersHelpAndVersionAndRefusesWhatItDoesNotKnow) {
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        const auto run = runExecutable(QUORVANE_EXECUTABLE, {help}, "", home_.path());
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(run.out.starts_with("usage: quorvane ")) << run.out;
        EXPECT_EQ(run.err, "");
        for (const char* variable : kDocumentedVariables)
            EXPECT_NE(run.out.find(variable), std::string::npos) << variable;
    }

    const auto version = runExecutable(QUORVANE_EXECUTABLE, {"--version"}, "", home_.path());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out,
              "quorvane " + agentBundle()->shortVersion() + " (" + agentBundle()->buildVersion() + ")\n");
    EXPECT_EQ(version.err, "");

    const std::vector<std::string> wrong[] = {{"--bogus"}, {"stray"}, {"--simulate"}, {"-help"}};
    for (const auto& arguments : wrong) {
        SCOPED_TRACE(arguments.front());
        const auto run = runExecutable(QUORVANE_EXECUTABLE, arguments, "", home_.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_TRUE(run.err.starts_with("quorvane: ")) << run.err;
        EXPECT_NE(run.err.find("\nusage: quorvane "), std::string::npos) << run.err;
    }
}

// The measurement library's lines reach stderr only when asked for; a step that cannot be played is
// then the one line there.
TEST_F(Executable, MeasurementLinesShowOnlyWhenAskedFor) {
    auto file = home_.path() / "bad-step.json";
    std::ofstream(file) << cyclingScenario(R"({"menu": "Nope"})");
    const std::string badStep =
        "quorvane: " + file.string() + ": steps[1].menu: the status menu has no item \"Nope\"\n";
    const std::string started = "Analytics v.", debugOn = "Debug mode is on";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string environment;
        std::vector<std::string> shown, hidden;
        bool alone = false;  // the bad step's line is all there is
    };
    // In order: the debug mode, once switched on, is kept for later runs until switched off.
    const Case cases[] = {
        {"unasked", {}, "", {}, {started}, true},
        {"the log level at info", {}, "QUORVANE_LOG_LEVEL=4 ", {started}, {debugOn}},
        {"the log level at warning", {}, "QUORVANE_LOG_LEVEL=5 ", {}, {started}},
        {"debug logging on", {"-VUZArezivodoDebugEnabled"}, "", {debugOn, started}, {}},
        {"debug logging kept on", {}, "", {debugOn}, {}},
        {"debug logging off", {"-noVUZArezivodoDebugEnabled"}, "", {}, {debugOn}},
        {"unasked again", {}, "", {}, {started}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--simulate", file.string()});
        const auto run = runExecutable(QUORVANE_EXECUTABLE, arguments, c.environment, home_.path());
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(badStep), std::string::npos) << run.err;
        if (c.alone) {
            EXPECT_EQ(run.err, badStep);
        }
        for (const auto& text : c.shown) EXPECT_NE(run.err.find(text), std::string::npos) << text;
        for (const auto& text : c.hidden) EXPECT_EQ(run.err.find(text), std::string::npos) << text;
    }
}

// With no collector of one's own, both telemetry clients send to their placeholder hosts, which never
// answer: expected, so a good run prints nothing on stderr; the failures show when asked for.
TEST_F(Executable, FailuresToThePlaceholderHostsShowOnlyWhenAskedFor) {
    auto file = home_.path() / "good.json";
    // Past the reporting client's flush, the experiments' first fetch and the first upload cycle.
    std::ofstream(file) << cyclingScenario(R"({"menu": "Spaces ..."}, {"advance": 100})");
    // Empty addresses count as none, whatever the test's own environment names.
    const std::string defaults = "QUORVANE_LOG_URL= QUORVANE_MEASUREMENT_URL= ";
    const auto quiet = simulate(file, defaults);
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");

    const auto asked = simulate(file, defaults + "QUORVANE_LOG_LEVEL=3 ");
    ASSERT_EQ(asked.status, 0) << asked.err;
    EXPECT_NE(asked.err.find("placeholder host"), std::string::npos) << asked.err;
}

namespace {
// The stores of a home: every sqlite database below it.
std::vector<std::filesystem::path> storesIn(const std::filesystem::path& home) {
    std::vector<std::filesystem::path> stores;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(home, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_regular_file(error)) continue;
        char header[16] = {};
        std::ifstream(it->path(), std::ios::binary).read(header, sizeof header);
        if (std::string(header, sizeof header) == std::string("SQLite format 3", 16))
            stores.push_back(it->path());
    }
    return stores;
}

// How many times the reader has read each store: lines of the path, a space and the count.
std::map<std::string, int> readsOfStores(const std::filesystem::path& file) {
    std::map<std::string, int> reads;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const size_t space = line.rfind(' ');
        int count = 0;
        if (space == std::string::npos ||
            std::from_chars(line.data() + space + 1, line.data() + line.size(), count).ec != std::errc())
            continue;
        reads[line.substr(0, space)] = count;
    }
    return reads;
}

bool everyStoreReadMoreThan(const std::map<std::string, int>& now, const std::map<std::string, int>& before) {
    if (now.size() < 3 || now.size() != before.size()) return false;
    for (const auto& [path, count] : before)
        if (!now.contains(path) || now.at(path) <= count) return false;
    return true;
}
}  // namespace

// The second process of AnotherProgramReadingTheStoresLeavesABusyAgentRunning: opens each store of the
// home it is given with the sqlite3 library, reads it and closes it again, round after round, as a
// database browser refreshing its view would, until the stop file appears.
TEST(StoreReaderChild, ReadsEveryStoreUntilStopped) {
    const char* home = std::getenv("QUORVANE_STORE_READER_HOME");
    if (!home) GTEST_SKIP() << "runs as a child process only";
    const std::filesystem::path stop = std::string(std::getenv("QUORVANE_STORE_READER_STOP"));
    const std::filesystem::path result = std::string(std::getenv("QUORVANE_STORE_READER_RESULT"));
    std::map<std::string, int> reads;
    while (!std::filesystem::exists(stop)) {
        for (const auto& store : storesIn(home)) {
            sqlite3* db = nullptr;
            if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
                sqlite3_busy_timeout(db, 10000);
                if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
                    SQLITE_OK)
                    ++reads[store.string()];
            }
            sqlite3_close(db);
        }
        const auto written = result.string() + ".new";
        {
            std::ofstream out(written);
            for (const auto& [path, count] : reads) out << path << ' ' << count << '\n';
        }
        std::filesystem::rename(written, result);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Another program (a backup tool, a database browser) opening the agent's stores again and again
// while the agent plays a long scenario: the agent keeps going to the end of it.
TEST_F(Executable, AnotherProgramReadingTheStoresLeavesABusyAgentRunning) {
    constexpr int kPresses = 1000;
    auto file = home_.path() / "busy.json";
    std::string presses;
    for (int i = 1; i < kPresses; ++i)
        presses += std::string(i > 1 ? ", " : "") + R"({"press": {"keyCode": 18, "modifierFlags": 1048576}})";
    std::ofstream(file) << cyclingScenario(presses);
    // The stores are made by a first run, so that the reader finds them from the start.
    auto setup = home_.path() / "setup.json";
    std::ofstream(setup) << cyclingScenario(R"({"advance": 0})");
    ASSERT_EQ(simulate(setup).status, 0);
    // The log store, the measurement database and the experiments' database.
    ASSERT_EQ(storesIn(home_.path()).size(), 3u);

    const auto stop = home_.path() / "stop-reading";
    const auto result = home_.path() / "reads";
    const pid_t reader =
        spawnThisTestBinary("StoreReaderChild.ReadsEveryStoreUntilStopped",
                            {.environment = {"QUORVANE_STORE_READER_HOME=" + home_.path().string(),
                                             "QUORVANE_STORE_READER_STOP=" + stop.string(),
                                             "QUORVANE_STORE_READER_RESULT=" + result.string()},
                             .quiet = true});
    ASSERT_GT(reader, 0);
    std::map<std::string, int> before;
    ASSERT_TRUE(eventually([&] {
        before = readsOfStores(result);
        return before.size() >= 3;
    }));

    auto run = simulate(file);
    const auto after = readsOfStores(result);
    std::ofstream(stop).close();
    const auto readerStatus = waitForChild(reader);

    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(scenarioLines(run.out).size(), static_cast<size_t>(kPresses + 1));
    EXPECT_TRUE(everyStoreReadMoreThan(after, before)) << "the reader did not read while the agent ran";
    ASSERT_TRUE(readerStatus && WIFEXITED(*readerStatus));
    EXPECT_EQ(WEXITSTATUS(*readerStatus), 0);
}
