#pragma once
// Runs the real agent on a scenario of key presses, and reads what a collector on 127.0.0.1 received
// from both libraries: the tests of the agent's stores share them.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/engine/ZDMMeasurementBundleFields.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/JSON.h"
#include "platform/network/testing/LocalHttpServer.h"

extern char** environ;

namespace executable_stores {

namespace fs = std::filesystem;

struct AgentRun {
    int status = -1;  // the exit status; -1 for an agent that did not exit by itself
    std::string err;
};

// One application with two windows in a space whose shortcut (key 18 with the command key) cycles
// them, playing `steps` (a JSON array).
inline std::string cyclingScenario(const std::string& steps) {
    return R"({"screens": [{"bounds": [0, 0, 1440, 900]}],
        "apps": [{"pid": 101, "name": "Editor", "windows": [{"id": 1, "frame": [0, 25, 700, 875]},
                                                            {"id": 2, "frame": [10, 30, 600, 800]}]}],
        "frontmost": 101,
        "defaults": {"resizeModifier": 131072, "firstLaunch": true,
                     "spaces": [{"name": "Left", "coordinates": [0, 25, 720, 900],
                                 "shortcut": {"keyCode": 18, "modifierFlags": 1048576}, "size": "all"}]},
        "steps": )" +
           steps + "}";
}

// The agent played on `steps` as `--simulate` plays them, with `environment` on top of this
// process's own. Its standard output is read a line at a time through a pipe of one page, so that
// the agent is never more than a few steps ahead of `onLine`, which gets each line's number (the
// first line is the state before the first step).
inline AgentRun runAgent(const std::vector<std::string>& environment, const std::string& steps,
                         const fs::path& scratch, const std::function<void(size_t line)>& onLine = {},
                         bool asNobody = false) {
    const fs::path scenario = scratch / "scenario.json";
    std::ofstream(scenario) << cyclingScenario(steps);
    const fs::path errors = scratch / "agent-stderr.txt";
    std::vector<std::string> arguments;
    if (asNobody) arguments = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    arguments.insert(arguments.end(), {QUORVANE_EXECUTABLE, "--simulate", scenario.string()});
    // A variable given replaces this process's own of that name.
    std::vector<std::string> variables = environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view own(*variable);
        const auto named = [&](const std::string& given) {
            return own.substr(0, own.find('=') + 1) == given.substr(0, given.find('=') + 1);
        };
        if (std::none_of(environment.begin(), environment.end(), named)) variables.emplace_back(own);
    }
    std::vector<char*> argv, envp;
    for (auto& argument : arguments) argv.push_back(argument.data());
    for (auto& variable : variables) envp.push_back(variable.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    AgentRun run;
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return run;
    ::fcntl(pipe[0], F_SETPIPE_SZ, 4096);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned == 0) {
        size_t lines = 0;
        char buffer[4096];
        for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            for (ssize_t i = 0; i < n; ++i)
                if (buffer[i] == '\n' && onLine) onLine(++lines);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(pipe[0]);
    std::ifstream in(errors);
    run.err.assign(std::istreambuf_iterator<char>(in), {});
    return run;
}

inline std::string presses(int count, const std::string& then = "") {
    std::string steps = "[";
    for (int i = 0; i < count; ++i)
        steps += std::string(i ? ", " : "") + R"({"press": {"keyCode": 18, "modifierFlags": 1048576}})";
    if (!then.empty()) steps += std::string(count ? ", " : "") + then;
    return steps + "]";
}

// The space's shortcut cycles its windows: each press is one "cycled" event to each library.
// The reporting client's ones, by their ids, with how often each arrived.
inline std::map<std::string, int> cycledLogs(LocalHttpServer& collector) {
    std::map<std::string, int> ids;
    for (const auto& request : collector.received()) {
        if (request.path != "/logs") continue;
        const auto batch = json::parse(request.body).value_or(Value());
        for (const auto& log : batch["logs"].asArray() ? *batch["logs"].asArray() : Value::Array{})
            if (log["type"] == "event" && log["name"] == "cycled") ++ids[log["id"].stringOr("")];
    }
    return ids;
}

inline size_t sentTwice(const std::map<std::string, int>& ids) {
    return std::count_if(ids.begin(), ids.end(), [](const auto& entry) { return entry.second > 1; });
}

// Each bundle the measurement library uploaded to the collector, in the order received.
inline std::vector<std::shared_ptr<const ZDMPBMeasurementBundle>> uploadedBundles(
    LocalHttpServer& collector) {
    constexpr int32_t kBatchBundles = 0;
    std::vector<std::shared_ptr<const ZDMPBMeasurementBundle>> bundles;
    for (const auto& request : collector.received()) {
        if (request.path != "/a") continue;
        const auto batch =
            ZDMPBMeasurementBatch::initWithBuffer(Data(request.body.begin(), request.body.end()));
        if (!batch) continue;
        for (const Value& bundle :
             ZDMPBGetArray(batch.get(), kBatchBundles, &ZDMPBMeasurementBundle::messageClass())
                 .value_or(Value::Array{}))
            bundles.push_back(bundle.objectAs<ZDMPBMeasurementBundle>());
    }
    return bundles;
}

// How many "cycled" events the measurement library uploaded.
inline int cycledEvents(LocalHttpServer& collector) {
    constexpr int32_t kEventName = 1;
    int count = 0;
    for (const auto& bundle : uploadedBundles(collector))
        for (const Value& event :
             ZDMPBGetArray(bundle.get(), kBundleEvents, &ZDMPBEvent::messageClass()).value_or(Value::Array{}))
            if (ZDMPBGetString(event.objectAs<ZDMPBEvent>().get(), kEventName) == "cycled") ++count;
    return count;
}

// A collector of both libraries: the measurement configuration is not there, everything else is
// taken; or every upload is refused, so that nothing leaves the home before the next launch.
struct Collector {
    enum class Answers { Taking, Refusing };
    explicit Collector(Answers answers = Answers::Taking) {
        LocalHttpServer::Answer answer;
        answer.status = answers == Answers::Refusing ? 503 : 404;
        server.scriptPrefix(answers == Answers::Refusing ? "/" : "/config/app/", {answer});
    }
    // With `home` ("QUORVANE_HOME=…") where one is given.
    std::vector<std::string> environment(const std::string& home = {}) const {
        std::vector<std::string> variables = {"QUORVANE_LOG_URL=" + server.url(),
                                              "QUORVANE_MEASUREMENT_URL=" + server.url()};
        if (!home.empty()) variables.push_back(home);
        return variables;
    }
    LocalHttpServer server;
};

// A row of the log store, with groupId, log, targetToken, targetKey and priority as its first five
// columns, as the record that a launch logging it while another program held the file would have
// kept beside the store.
inline std::string heldRecordLineOf(sqlite3_stmt* row) {
    const auto token = [&](int column) -> std::string {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
        return text ? "t" + base64Encode(Data(text, text + std::strlen(text))) : "n";
    };
    std::string line = token(0) + " " + token(1);
    if (sqlite3_column_type(row, 2) != SQLITE_NULL || sqlite3_column_type(row, 3) != SQLITE_NULL)
        line += " " + token(2) + " " + token(3);
    return line + " i" + std::to_string(sqlite3_column_int64(row, 4));
}

}  // namespace executable_stores
