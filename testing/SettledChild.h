#pragma once
// Checks of what the process does once it has settled before exit: from then on the queues refuse
// work that nobody waits for, for the rest of the process, so such a check runs in a child process
// of its own. The child writes what it saw to a report file; the parent reads it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "platform/dispatch/BackgroundActivity.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"

inline constexpr const char* kSettledChildReport = "QUORVANE_SETTLED_CHILD_REPORT";

// In the parent: runs the test `childTest` of this binary as the child. What it reported, or
// nullopt when it did not end well within kTestPatience (a wait that hangs) or ended otherwise
// than the report says.
inline std::optional<std::string> reportOfSettledChild(const std::string& childTest) {
    static int children = 0;
    const std::string report =
        ::testing::TempDir() + "settled-" + std::to_string(getpid()) + "-" + std::to_string(++children);
    const pid_t child =
        spawnThisTestBinary(childTest, {.environment = {std::string(kSettledChildReport) + "=" + report}});
    const auto status = waitForChild(child, 2.0 * kTestPatience.count());
    std::ifstream file(report);
    std::string text(std::istreambuf_iterator<char>(file), {});
    std::remove(report.c_str());
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
    return text;
}

// In the child test: false when this process is not the child (the test then skips). Settles the
// process, runs `check`, writes what it returns as the report, and ends the process.
inline bool runAsSettledChild(const std::function<std::string()>& check) {
    const char* report = std::getenv(kSettledChildReport);
    if (!report) return false;
    if (!BackgroundActivity::waitUntilSettled(kTestPatience.count())) std::_Exit(2);
    BackgroundActivity::settleBeforeExit(2, 0);
    std::ofstream(report) << check();
    std::fflush(nullptr);
    std::_Exit(0);
}
