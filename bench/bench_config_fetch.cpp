// The agent fetching its measurement configuration: its own executable played on a scenario of 20 s
// (the first cycle fetches the configuration at 15 s, then uploads), both telemetry clients answered
// by a local server whose configuration is either small (a program of 3 nested array literals around
// 10 numbers) or the 1.29 MB one (98 nested array literals around 99,000 numbers). The figure is the
// CPU of the whole process, all its threads, with the large configuration less that with the small
// one (the median of the pairs, run alternately); the target is at most 1.5 s. `large_cpu_s` and
// `small_cpu_s` are the medians of each. A run counts only when the agent stored the configuration
// it was sent.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/foundation/tests/MeasurementConfigFixture.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/network/testing/LocalHttpServer.h"

extern char** environ;

namespace {

constexpr const char* kAgentAppID = "1:100000000000:macos:0000000000000001";
constexpr int kPairs = 5;

// A configuration for the agent's app with one setting and a program of `levels` nested array
// literals around `numbers` numbers.
std::string configuration(int levels, int numbers) {
    using measurement_test::appendField;
    const auto text = [](std::string_view text) { return Data(text.begin(), text.end()); };
    Data bytes, setting;
    appendField(bytes, 2, text(kAgentAppID));
    appendField(setting, 1, text("measurement.upload.interval"));
    appendField(setting, 2, text("7200000"));
    appendField(bytes, 4, setting);
    const Data program = measurement_test::nestedProgramField(levels, numbers);
    bytes.insert(bytes.end(), program.begin(), program.end());
    return std::string(bytes.begin(), bytes.end());
}

// The agent's run on `scenario`, its output discarded: the CPU seconds of all its threads, or a
// negative number when it did not end well.
double agentCpuSeconds(const std::filesystem::path& scenario) {
    const std::string file = scenario.string();
    char* argv[] = {const_cast<char*>(QUORVANE_EXECUTABLE), const_cast<char*>("--simulate"),
                    const_cast<char*>(file.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    double seconds = -1;
    if (posix_spawn(&pid, QUORVANE_EXECUTABLE, &actions, nullptr, argv, environ) == 0) {
        int status = 0;
        rusage usage{};
        if (wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            const auto of = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
            seconds = of(usage.ru_utime) + of(usage.ru_stime);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return seconds;
}

// The length of the configuration the agent stored in the home it ran in; -1 for none.
long storedConfigurationLength() {
    const std::string path = ZDMMeasurementSupportFilePath(ZDMMeasurement::kDatabaseName);
    sqlite3* db = nullptr;
    long length = -1;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "SELECT length(remote_config_data) FROM app_metadata", -1, &statement,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_type(statement, 0) != SQLITE_NULL)
        length = long(sqlite3_column_int64(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return length;
}

// One run of the agent in a fresh home against a server answering `body` for its configuration.
double fetchRun(const std::filesystem::path& scenario, const std::string& body) {
    TestHome home;
    LocalHttpServer server;
    LocalHttpServer::Answer answer;
    answer.body = body;
    answer.contentType = "application/octet-stream";
    server.scriptPrefix("/config/app/", {answer});
    setenv("QUORVANE_LOG_URL", server.url().c_str(), 1);
    setenv("QUORVANE_MEASUREMENT_URL", server.url().c_str(), 1);
    const double seconds = agentCpuSeconds(scenario);
    return storedConfigurationLength() == long(body.size()) ? seconds : -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_AgentFetchingANestedConfiguration(benchmark::State& state) {
    TestHome files;
    const auto scenario = files.path() / "cycle.json";
    std::ofstream(scenario) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}], "steps": [{"advance": 20}]})";
    const std::string small = configuration(3, 10);
    const std::string large = configuration(98, 99000);
    std::vector<double> smalls, larges, extras;
    for (auto _ : state) {
        for (int pair = 0; pair < kPairs; ++pair) {
            const double smallSeconds = fetchRun(scenario, small);
            const double largeSeconds = fetchRun(scenario, large);
            if (smallSeconds < 0 || largeSeconds < 0) {
                state.SkipWithError("the agent failed or did not store the configuration it was sent");
                return;
            }
            smalls.push_back(smallSeconds);
            larges.push_back(largeSeconds);
            extras.push_back(largeSeconds - smallSeconds);
        }
        state.SetIterationTime(median(extras));
    }
    state.counters["small_cpu_s"] = benchmark::Counter(median(smalls));
    state.counters["large_cpu_s"] = benchmark::Counter(median(larges));
    state.counters["large_bytes"] = benchmark::Counter(double(large.size()));
}
BENCHMARK(BM_AgentFetchingANestedConfiguration)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
