// The agent's usage events end to end: the agent played on a scenario, its measurement requests
// sent to a recording server on 127.0.0.1 or to the unreachable default host.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMMeasurementBundleFields.h"
#include "measurement/engine/tests/StoredRawEvents.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "quorvane/AgentBundle.h"
#include "quorvane/testing/ScenarioRunner.h"
#include "testing/Eventually.h"

namespace {
class MeasuredRun : public ::testing::Test {
  protected:
    ScenarioRun simulate(const std::string& environment = "") {
        auto file = home_.path() / "usage.json";
        std::ofstream(file) << kUsageScenario;
        return runScenarioExecutable(QUORVANE_EXECUTABLE, file, environment, home_.path());
    }

    static const char* const kUsageScenario;
    TestHome home_{agentBundle()};
};

// MeasurementBatch, MeasurementBundle, Event and EventParam fields by index.
constexpr int32_t kBatchBundles = 0, kEventParams = 0, kEventName = 1, kParamName = 0, kParamString = 1;

template <class T>
std::vector<std::shared_ptr<const T>> repeated(const NANOMessageBase* message, int32_t index) {
    std::vector<std::shared_ptr<const T>> out;
    for (const Value& element : ZDMPBGetArray(message, index, &T::messageClass()).value_or(Value::Array{}))
        out.push_back(element.objectAs<T>());
    return out;
}

// What a request carried that the agent chose and when, as one line: the measurement bundles' upload
// times and their events' names and times, the reporting client's logs' types, names and times.
// Identifiers that each installation draws afresh are left out.
std::string requestLine(const LocalHttpServer::Request& request) {
    constexpr int32_t kEventTimestamp = 2;
    std::string line = request.method + " " + request.path;
    if (request.path == "/a") {
        const auto batch =
            ZDMPBMeasurementBatch::initWithBuffer(Data(request.body.begin(), request.body.end()));
        if (!batch) return line + " undecodable";
        for (const auto& bundle : repeated<ZDMPBMeasurementBundle>(batch.get(), kBatchBundles)) {
            line += " | uploaded " + std::to_string(ZDMPBGetInt64(bundle.get(), kBundleUploadMillis)) + ":";
            for (const auto& event : repeated<ZDMPBEvent>(bundle.get(), kBundleEvents))
                line += " " + ZDMPBGetString(event.get(), kEventName).value_or("") + "@" +
                        std::to_string(ZDMPBGetInt64(event.get(), kEventTimestamp));
        }
    } else if (request.path == "/logs") {
        const auto body = json::parse(request.body).value_or(Value());
        for (const auto& log : body["logs"].asArray() ? *body["logs"].asArray() : Value::Array{})
            line += " | " + log["type"].stringOr("") + " " + log["name"].stringOr("") + "@" +
                    log["timestamp"].stringOr("");
    }
    return line;
}

// The upload time of each bundle a request carried.
std::vector<int64_t> uploadTimes(const LocalHttpServer::Request& request) {
    std::vector<int64_t> times;
    const auto batch = ZDMPBMeasurementBatch::initWithBuffer(Data(request.body.begin(), request.body.end()));
    if (!batch) return times;
    for (const auto& bundle : repeated<ZDMPBMeasurementBundle>(batch.get(), kBatchBundles))
        times.push_back(ZDMPBGetInt64(bundle.get(), kBundleUploadMillis));
    return times;
}

// Each uploaded event as "name/_o=origin", in bundle order.
std::vector<std::string> uploadedEvents(const LocalHttpServer::Request& request) {
    std::vector<std::string> events;
    const auto batch = ZDMPBMeasurementBatch::initWithBuffer(Data(request.body.begin(), request.body.end()));
    if (!batch) return events;
    for (const auto& bundle : repeated<ZDMPBMeasurementBundle>(batch.get(), kBatchBundles)) {
        for (const auto& event : repeated<ZDMPBEvent>(bundle.get(), kBundleEvents)) {
            std::string text = ZDMPBGetString(event.get(), kEventName).value_or("");
            for (const auto& param : repeated<ZDMPBEventParam>(event.get(), kEventParams))
                if (ZDMPBGetString(param.get(), kParamName).value_or("") == "_o")
                    text += "/_o=" + ZDMPBGetString(param.get(), kParamString).value_or("");
            events.push_back(text);
        }
    }
    return events;
}

// Cycles in a space, switches to a window outside it, resizes that one with the resize hotkey,
// opens "Spaces ...", creates a space, deletes it, and lets 20 s pass.
const char* const MeasuredRun::kUsageScenario =
    R"({"screens": [{"bounds": [0, 0, 1440, 900], "insets": {"top": 25}}],
    "apps": [{"pid": 101, "name": "Editor", "windows": [{"id": 1, "frame": [0, 25, 700, 875]},
                                                        {"id": 2, "frame": [10, 30, 600, 800]}]},
             {"pid": 102, "name": "Mail", "windows": [{"id": 3, "frame": [800, 100, 500, 500]}]}],
    "frontmost": 101,
    "defaults": {"resizeModifier": 131072, "firstLaunch": true,
                 "spaces": [{"name": "Left", "coordinates": [0, 25, 720, 900],
                             "shortcut": {"keyCode": 18, "modifierFlags": 1048576}},
                            {"name": "Right", "coordinates": [720, 25, 1440, 900],
                             "shortcut": {"keyCode": 19, "modifierFlags": 1048576}}]},
    "steps": [{"press": {"keyCode": 18, "modifierFlags": 1048576}},
              {"press": {"keyCode": 19, "modifierFlags": 1048576}},
              {"press": {"keyCode": 19, "modifierFlags": 1179648}},
              {"menu": "Spaces ..."},
              {"createSpace": {"name": "Top", "frame": [0, 25, 1440, 200]}},
              {"deleteSpace": 2},
              {"advance": 20}]})";

const std::vector<std::string> kUsageEvents{"cycled",        "switched",     "resized", "opened_preferences",
                                            "created_space", "deleted_space"};

std::vector<std::string> printedEvents(const std::string& out) {
    std::vector<std::string> events;
    for (const auto& line : scenarioLines(out))
        if (const auto* printed = line["events"].asArray())
            for (const auto& event : *printed) events.push_back(event.stringOr(""));
    return events;
}
}  // namespace

// The experiments are asked for 10 s after start, the configuration at the first upload cycle (15 s)
// and is not there; the upload cycle that follows brings the start-up reports and the usage events,
// each once and in the order they happened, in one batch.
TEST_F(MeasuredRun, UsageEventsReachAMeasurementServerAfterTheConfigurationFetch) {
    LocalHttpServer server;
    LocalHttpServer::Answer notFound;
    notFound.status = 404;
    server.scriptPrefix("/config/app/", {notFound});
    auto run = simulate("QUORVANE_MEASUREMENT_URL='" + server.url() + "' ");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(printedEvents(run.out), kUsageEvents);

    const auto received = server.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].path, "/sdk-exp");
    EXPECT_EQ(received[1].method, "GET");
    EXPECT_EQ(received[1].path, "/config/app/1:100000000000:macos:0000000000000001");
    EXPECT_EQ(received[2].method, "POST");
    EXPECT_EQ(received[2].path, "/a");
    std::vector<std::string> expected{"_f/_o=auto", "_s/_o=auto", "_e/_o=auto"};
    for (const auto& name : kUsageEvents) expected.push_back(name + "/_o=app");
    EXPECT_EQ(uploadedEvents(received[2]), expected);
    // Both bundles stamped at the cycle they were due at, 15 s into the scenario's clock: had a wait
    // for the agent's background work run out in real time (a request left hanging, a real sleep),
    // the step's later timers would have fired without it and the upload would carry a later time.
    constexpr int64_t kCycleMillis = 1767225600000 + 15000;
    EXPECT_EQ(uploadTimes(received[2]), (std::vector<int64_t>{kCycleMillis, kCycleMillis}));
}

// Without a server of one's own the requests go to the unreachable default host, fail and wait for
// their retry: the run is the same.
TEST_F(MeasuredRun, TheSameRunEndsAlikeWithoutAMeasurementServer) {
    auto run = simulate();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(printedEvents(run.out), kUsageEvents);
}

namespace {
std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string measurementDatabase() {
    return ZDMMeasurementSupportFilePath(ZDMMeasurement::kDatabaseName);
}

// The files kept beside the measurement database.
std::vector<std::filesystem::path> keptAside() {
    std::vector<std::filesystem::path> found;
    const std::string prefix = measurementDatabase() + ".corrupt-";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(prefix).parent_path()))
        if (entry.path().string().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

// One screen, one application of two windows and a space over them, with the steps given.
std::string oneSpaceScenario(const std::string& steps) {
    return R"({"screens": [{"bounds": [0, 0, 1440, 900]}],
    "apps": [{"pid": 101, "name": "Editor", "windows": [{"id": 1, "frame": [0, 25, 700, 875]},
                                                        {"id": 2, "frame": [10, 30, 600, 800]}]}],
    "frontmost": 101,
    "defaults": {"resizeModifier": 131072, "firstLaunch": true,
                 "spaces": [{"name": "Left", "coordinates": [0, 25, 720, 900],
                             "shortcut": {"keyCode": 18, "modifierFlags": 1048576}}]},
    "steps": )" +
           steps + "}";
}

const std::string kOneCycle =
    oneSpaceScenario(R"([{"press": {"keyCode": 18, "modifierFlags": 1048576}}, {"menu": "Spaces ..."}])");
}  // namespace

// Two runs over one home. The first stores its usage events; while the second starts, another
// connection holds the database with BEGIN EXCLUSIVE (in exclusive locking mode), for seconds after
// the agent has said that it waits. The agent keeps the same file with every row and uploads the
// first run's events.
TEST_F(MeasuredRun, StoredEventsSurviveAStartWhileAnotherConnectionHoldsTheDatabase) {
    const auto first = home_.path() / "first.json";
    std::ofstream(first) << kOneCycle;
    ASSERT_EQ(runScenarioExecutable(QUORVANE_EXECUTABLE, first, "", home_.path()).status, 0);
    const std::string database = measurementDatabase();
    const auto stored = storedRawEvents(database);
    ASSERT_EQ(std::count(stored.begin(), stored.end(), StoredRawEvent{"cycled", "app"}), 1);
    struct stat before {};
    ASSERT_EQ(::stat(database.c_str(), &before), 0);

    LocalHttpServer server;
    LocalHttpServer::Answer notFound;
    notFound.status = 404;
    server.scriptPrefix("/config/app/", {notFound});
    const auto second = home_.path() / "second.json";
    std::ofstream(second) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 20}]})";
    const auto errors = home_.path() / "stderr.txt";
    std::filesystem::remove(errors);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &holder), SQLITE_OK);
    // In exclusive locking mode, so that readers of the write-ahead log are kept out as well.
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr), SQLITE_OK);
    ScenarioRun run{};
    std::thread agent([&] {
        run = runScenarioExecutable(QUORVANE_EXECUTABLE, second,
                                    // Info lines, the wait's among them, show only when asked for.
                                    "QUORVANE_LOG_LEVEL=4 QUORVANE_MEASUREMENT_URL='" + server.url() + "' ",
                                    home_.path());
    });
    EXPECT_TRUE(eventually([&] { return fileText(errors).find("I-ACS034023") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    agent.join();
    ASSERT_EQ(run.status, 0) << run.err;

    struct stat after {};
    ASSERT_EQ(::stat(database.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(keptAside().empty());
    std::vector<std::string> uploaded;
    for (const auto& request : server.received())
        if (request.path == "/a")
            for (const auto& event : uploadedEvents(request)) uploaded.push_back(event);
    for (const char* event : {"_f/_o=auto", "cycled/_o=app", "opened_preferences/_o=app"})
        EXPECT_EQ(std::count(uploaded.begin(), uploaded.end(), event), 1) << event;
}

// A database file of garbage is kept beside itself and the run goes on, storing into a fresh one.
TEST_F(MeasuredRun, ADamagedDatabaseIsKeptAsideAndTheRunGoesOn) {
    std::filesystem::create_directories(std::filesystem::path(measurementDatabase()).parent_path());
    std::ofstream(measurementDatabase(), std::ios::binary) << "these bytes are no database at all";
    const auto file = home_.path() / "damaged.json";
    std::ofstream(file) << kOneCycle;
    const auto run = runScenarioExecutable(QUORVANE_EXECUTABLE, file, "", home_.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(printedEvents(run.out), (std::vector<std::string>{"cycled", "opened_preferences"}));
    const auto aside = keptAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fileText(aside[0]), "these bytes are no database at all");
    const auto stored = storedRawEvents(measurementDatabase());
    EXPECT_EQ(std::count(stored.begin(), stored.end(), StoredRawEvent{"cycled", "app"}), 1);
    EXPECT_NE(run.err.find("I-ACS034024"), std::string::npos) << run.err;
}

// A server that answers the configuration request with garbage: the codec's complaint goes to
// stderr, and stdout keeps one JSON object a line.
TEST_F(MeasuredRun, AGarbageConfigurationAnswerLeavesStdoutToTheScenarioLines) {
    LocalHttpServer server;
    LocalHttpServer::Answer garbage;
    garbage.status = 200;
    garbage.body = "garbage, not a configuration";
    garbage.contentType = "application/octet-stream";
    server.scriptPrefix("/config/app/", {garbage});
    const auto run = simulate("QUORVANE_MEASUREMENT_URL='" + server.url() + "' ");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = scenarioLines(run.out);
    ASSERT_EQ(lines.size(), 8u) << run.out;
    for (const auto& line : lines) EXPECT_TRUE(line.isDictionary()) << run.out;
    const auto received = server.received();
    EXPECT_TRUE(std::any_of(received.begin(), received.end(),
                            [](const auto& request) { return request.path.starts_with("/config/app/"); }));
    EXPECT_NE(run.err.find("<ERROR> MeasurementConfig decoder failed"), std::string::npos) << run.err;
}

// Long steps fire their timers in order, each once the work the one before it set off (requests
// included) has finished, and time-outs follow real time: every run sends the same requests, with
// the same contents and times, in the same order.
TEST(RepeatedRun, LongStepsSendTheSameRequestsRunAfterRun) {
    constexpr int kRuns = 10;
    TestHome scratch{agentBundle()};
    const auto file = scratch.path() / "long-steps.json";
    std::ofstream(file) << R"({"screens": [{"bounds": [0, 0, 1440, 900], "insets": {"top": 25}}],
        "apps": [{"pid": 101, "name": "Editor", "windows": [{"id": 1, "frame": [0, 25, 700, 875]},
                                                            {"id": 2, "frame": [10, 30, 600, 800]}]}],
        "frontmost": 101,
        "defaults": {"resizeModifier": 131072, "firstLaunch": true,
                     "spaces": [{"name": "Left", "coordinates": [0, 25, 720, 900],
                                 "shortcut": {"keyCode": 18, "modifierFlags": 1048576}}]},
        "steps": [{"press": {"keyCode": 18, "modifierFlags": 1048576}}, {"advance": 3630},
                  {"menu": "Spaces ..."}, {"advance": 10000},
                  {"press": {"keyCode": 18, "modifierFlags": 1048576}}, {"advance": 40000}]})";
    std::vector<std::string> first;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        LocalHttpServer collector;
        const auto home = scratch.path() / ("run" + std::to_string(run));
        const auto result = runScenarioExecutable(QUORVANE_EXECUTABLE, file,
                                                  "QUORVANE_HOME='" + home.string() + "' QUORVANE_LOG_URL='" +
                                                      collector.url() + "' QUORVANE_MEASUREMENT_URL='" +
                                                      collector.url() + "' ",
                                                  scratch.path());
        ASSERT_EQ(result.status, 0) << result.err;
        std::vector<std::string> lines;
        for (const auto& request : collector.received()) lines.push_back(requestLine(request));
        if (run == 0) {
            first = lines;
            EXPECT_GT(first.size(), 10u);
            continue;
        }
        ASSERT_EQ(lines, first);
    }
}

// With the preferences open the agent stays active, so every simulated hour brings an engagement
// event, an upload and a configuration fetch. A two-day step ends with each hour's engagement
// received by the collector.
TEST(LongStep, AStepOfDaysWithThePreferencesOpenUploadsEveryHour) {
    constexpr int kHours = 48;
    TestHome home{agentBundle()};
    const auto file = home.path() / "days.json";
    std::ofstream(file) << R"({"screens": [{"bounds": [0, 0, 1440, 900], "insets": {"top": 25}}],
        "steps": [{"menu": "Spaces ..."}, {"advance": )"
                        << kHours * 3600 << "}]}";
    LocalHttpServer collector;
    LocalHttpServer::Answer notFound;
    notFound.status = 404;
    collector.scriptPrefix("/config/app/", {notFound});
    const auto run = runScenarioExecutable(
        QUORVANE_EXECUTABLE, file,
        "QUORVANE_LOG_URL='" + collector.url() + "' QUORVANE_MEASUREMENT_URL='" + collector.url() + "' ",
        home.path());
    ASSERT_EQ(run.status, 0) << run.err;
    int uploads = 0, engagements = 0;
    for (const auto& request : collector.received()) {
        if (request.path != "/a") continue;
        ++uploads;
        const auto events = uploadedEvents(request);
        engagements += static_cast<int>(std::count(events.begin(), events.end(), "_e/_o=auto"));
    }
    EXPECT_GE(uploads, kHours);
    EXPECT_EQ(engagements, kHours);
}

namespace {
int64_t rowCount(const std::string& database, const std::string& table) {
    sqlite3* db = nullptr;
    int64_t count = -1;
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, ("SELECT count(*) FROM " + table).c_str(), -1, &statement, nullptr);
        if (statement && sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

// A run whose clock is moved 300 days ahead before two cycles are pressed, then a day more passes.
const std::string kCyclesAhead = oneSpaceScenario(R"([{"advance": 25920000},
    {"press": {"keyCode": 18, "modifierFlags": 1048576}}, {"press": {"keyCode": 18, "modifierFlags": 1048576}},
    {"advance": 86400}])");
}  // namespace

// Events stored while the clock ran 300 days ahead, their uploads answered 503 or sent to no
// server at all; the next run starts with the clock back where it was, on a healthy collector:
// within its first hour every stored event is accepted once, and none is left stored or deleted.
class ClockSetBackRun : public MeasuredRun, public ::testing::WithParamInterface<bool> {};

TEST_P(ClockSetBackRun, EventsStoredAheadAreAcceptedOnceWithinTheFirstHour) {
    const bool answered503 = GetParam();
    const auto ahead = home_.path() / "ahead.json";
    std::ofstream(ahead) << kCyclesAhead;
    LocalHttpServer refusing;
    LocalHttpServer::Answer unavailable;
    unavailable.status = 503;
    LocalHttpServer::Answer notFound;
    notFound.status = 404;
    refusing.scriptPrefix("/", {unavailable});
    refusing.scriptPrefix("/config/app/", {notFound});
    const auto first = runScenarioExecutable(
        QUORVANE_EXECUTABLE, ahead, answered503 ? "QUORVANE_MEASUREMENT_URL='" + refusing.url() + "' " : "",
        home_.path());
    ASSERT_EQ(first.status, 0) << first.err;
    if (answered503) {
        ASSERT_GT(refusing.count("/a"), 0u);
    }
    const auto stored = storedRawEvents(measurementDatabase());
    const int64_t queued = rowCount(measurementDatabase(), "queue");
    const auto storedCycles = std::count(stored.begin(), stored.end(), StoredRawEvent{"cycled", "app"});
    ASSERT_GT(static_cast<int64_t>(stored.size()) + queued, 0);

    LocalHttpServer collector;
    collector.scriptPrefix("/config/app/", {notFound});
    const auto back = home_.path() / "back.json";
    std::ofstream(back) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 3600}]})";
    const auto second = runScenarioExecutable(
        QUORVANE_EXECUTABLE, back, "QUORVANE_MEASUREMENT_URL='" + collector.url() + "' ", home_.path());
    ASSERT_EQ(second.status, 0) << second.err;
    std::vector<std::string> uploaded;
    size_t fetches = 0;
    for (const auto& request : collector.received()) {
        fetches += request.path.starts_with("/config/app/") ? 1 : 0;
        if (request.path == "/a")
            for (const auto& event : uploadedEvents(request)) uploaded.push_back(event);
    }
    // A configuration never fetched (no server in the first run) is asked for; one answered 404
    // stays the default, which does not expire.
    if (!answered503) {
        EXPECT_GE(fetches, 1u);
    }
    // Both cycles, whether they were still raw events or bundled already, each once.
    EXPECT_EQ(std::count(uploaded.begin(), uploaded.end(), "cycled/_o=app"), 2) << storedCycles;
    EXPECT_EQ(rowCount(measurementDatabase(), "raw_events"), 0);
    EXPECT_EQ(rowCount(measurementDatabase(), "queue"), 0);
}

INSTANTIATE_TEST_SUITE_P(AfterARun, ClockSetBackRun, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Answered503" : "WithoutAServer"; });
