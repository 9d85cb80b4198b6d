#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/ChildSanitizerReports.h"
#include "testing/StoreHeldByAnotherProcess.h"

namespace {

constexpr const char* kRole = "QUORVANE_CHILD_REPORTS_ROLE";
// Which child of StartsTwoChildren meets the finding ("none", "holder" or "other"), what the other
// child is ("spawned", "forked" or "death test"), and how it ends ("exit", "_Exit", "abort", "kill").
constexpr const char* kFinder = "QUORVANE_CHILD_REPORTS_FINDER";
constexpr const char* kOther = "QUORVANE_CHILD_REPORTS_OTHER";
constexpr const char* kEnd = "QUORVANE_CHILD_REPORTS_END";

std::string variable(const char* name) {
    const char* given = std::getenv(name);
    return given ? given : "";
}

bool hasRole(std::string_view role) {
    return variable(kRole) == role;
}

// The thread sanitizer's finding: two threads writing one place unordered, in a few rounds, since
// the sanitizer drops a race whose earlier access it can no longer trace back (on a loaded machine
// one in a few dozen forked children met none). The address sanitizer's: a read of a block already
// freed.
int unordered = 0;
[[gnu::noinline]] void meetAFinding() {
    if (std::string_view(QUORVANE_SANITIZERS) == "thread") {
        for (int round = 0; round < 3; ++round) {
            std::thread other([] { unordered = 1; });
            unordered = 2;
            other.join();
        }
    } else {
        int* volatile block = new int(1);
        delete block;
        unordered = *block;
    }
}

// The other child of StartsTwoChildren: it meets the finding when it is the finder, then ends as
// asked, never with the sanitizer's say in its exit status but at a normal exit.
[[noreturn]] void meetTheFindingIfAskedAndEnd() {
    if (variable(kFinder) == "other") meetAFinding();
    const std::string end = variable(kEnd);
    if (end == "exit") std::exit(0);
    if (end == "_Exit") std::_Exit(0);
    if (end == "kill") raise(SIGKILL);
    std::abort();
}

struct Outcome {
    std::optional<int> status;
    std::string results;  // gtest's JSON report
};

// Runs `test` of this binary as the first test binary of a line of its own, as ctest would: it
// makes its own directory for its children's reports and judges them itself.
Outcome runAsFirstOfANewLine(const std::string& test, std::vector<std::string> environment) {
    static int runs = 0;
    const std::string results = ::testing::TempDir() + "child-reports-" + std::to_string(getpid()) + "-" +
                                std::to_string(++runs) + ".json";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const pid_t child = spawnChild(
        {self.string(), "--gtest_filter=" + test, "--gtest_output=json:" + results},
        {.environment = std::move(environment), .unset = {kChildSanitizerReportsVariable}, .quiet = true});
    Outcome run{waitForChild(child), ""};
    std::ifstream file(results);
    run.results.assign(std::istreambuf_iterator<char>(file), {});
    std::remove(results.c_str());
    return run;
}

std::string_view findingName() {
    return std::string_view(QUORVANE_SANITIZERS) == "thread" ? "data race" : "heap-use-after-free";
}

// A grandchild of the test below: it meets a finding and ends as crash and settled children do,
// without the sanitizer's say in its exit status.
TEST(ChildSanitizerReportsChild, MeetsAFindingAndEndsWithoutTheSanitizer) {
    if (!hasRole("grandchild")) GTEST_SKIP() << "runs as a child process only";
    meetAFinding();
    std::_Exit(0);
}

// The child of the test below: its own code finds nothing wrong with its child.
TEST(ChildSanitizerReportsChild, StartsAChildThatMeetsAFinding) {
    if (!hasRole("child")) GTEST_SKIP() << "runs as a child process only";
    const pid_t grandchild =
        spawnThisTestBinary("ChildSanitizerReportsChild.MeetsAFindingAndEndsWithoutTheSanitizer",
                            {.environment = {std::string(kRole) + "=grandchild"}, .quiet = true});
    ASSERT_GT(grandchild, 0);
    waitForChild(grandchild);
}

TEST(ChildSanitizerReports, AFindingInAChildFailsTheTestThatStartedIt) {
    if (std::string_view(QUORVANE_SANITIZERS).empty()) GTEST_SKIP() << "this build has no sanitizer";
    const Outcome run = runAsFirstOfANewLine("ChildSanitizerReportsChild.StartsAChildThatMeetsAFinding",
                                             {std::string(kRole) + "=child"});
    ASSERT_TRUE(run.status && WIFEXITED(*run.status)) << run.status.value_or(-1);
    EXPECT_EQ(WEXITSTATUS(*run.status), 1);
    EXPECT_NE(run.results.find("A child process of this test met a sanitizer finding"), std::string::npos)
        << run.results;
    EXPECT_NE(run.results.find(findingName()), std::string::npos) << run.results;
}

// The store holder of the test below: a test binary that ends normally, after its finding if it is
// the finder.
TEST(ChildSanitizerReportsChild, HoldsTheStore) {
    if (!store_held::holdStoreForParent()) GTEST_SKIP() << "runs as a child process only";
    if (variable(kFinder) == "holder") meetAFinding();
}

TEST(ChildSanitizerReportsChild, MeetsTheFindingIfAskedAndEnds) {
    if (!hasRole("other child")) GTEST_SKIP() << "runs as a child process only";
    meetTheFindingIfAskedAndEnd();
}

// Two children, one after the other: the other child as asked, then a store holder, which is a test
// binary ending normally and would see the other's report if it looked.
TEST(ChildSanitizerReportsChild, StartsTwoChildren) {
    if (!hasRole("two children")) GTEST_SKIP() << "runs as a child process only";
    const std::string other = variable(kOther);
    if (other == "death test") {
        EXPECT_EXIT(
            meetTheFindingIfAskedAndEnd(), [](int) { return true; }, "");
    } else if (other == "forked") {
        // No thread runs here yet, so the child may start one.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) meetTheFindingIfAskedAndEnd();
        ASSERT_TRUE(waitForChild(child));
    } else {
        const pid_t child =
            spawnThisTestBinary("ChildSanitizerReportsChild.MeetsTheFindingIfAskedAndEnds",
                                {.environment = {std::string(kRole) + "=other child"}, .quiet = true});
        ASSERT_GT(child, 0);
        ASSERT_TRUE(waitForChild(child));
    }
    const std::string database = ::testing::TempDir() + "held-" + std::to_string(getpid()) + ".sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    {
        store_held::StoreHeldByAnotherProcess holder("ChildSanitizerReportsChild.HoldsTheStore", database,
                                                     store_held::Hold::WriteLock);
        EXPECT_TRUE(holder.held());
    }
    std::filesystem::remove(database);
}

TEST(ChildSanitizerReports, AFindingInEitherOfTwoChildrenFailsTheirTestHoweverTheChildEnds) {
    if (std::string_view(QUORVANE_SANITIZERS).empty()) GTEST_SKIP() << "this build has no sanitizer";
    struct Case {
        std::string finder, other, end;
    };
    std::vector<Case> cases = {{"none", "spawned", "exit"},
                               {"none", "forked", "abort"},
                               {"none", "death test", "abort"},
                               {"holder", "spawned", "exit"}};
    for (const char* other : {"spawned", "forked", "death test"}) {
        for (const char* end : {"exit", "_Exit", "abort", "kill"}) cases.push_back({"other", other, end});
    }
    for (const Case& each : cases) {
        SCOPED_TRACE("finder " + each.finder + ", other child " + each.other + " ending by " + each.end);
        const Outcome run = runAsFirstOfANewLine(
            "ChildSanitizerReportsChild.StartsTwoChildren",
            {std::string(kRole) + "=two children", std::string(kFinder) + "=" + each.finder,
             std::string(kOther) + "=" + each.other, std::string(kEnd) + "=" + each.end});
        ASSERT_TRUE(run.status && WIFEXITED(*run.status)) << run.status.value_or(-1);
        if (each.finder == "none") {
            EXPECT_EQ(WEXITSTATUS(*run.status), 0) << run.results;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(*run.status), 1);
        EXPECT_NE(run.results.find("A child process of this test met a sanitizer finding"), std::string::npos)
            << run.results;
        EXPECT_NE(run.results.find(findingName()), std::string::npos) << run.results;
    }
}

// A write through a mapping past the end of its file: SIGBUS, as a program writing through a mapped
// file on a full disk meets it.
TEST(ChildSanitizerReportsChild, DiesOfSIGBUS) {
    if (!hasRole("bus")) GTEST_SKIP() << "runs as a child process only";
    const std::string path = ::testing::TempDir() + "bus-" + std::to_string(getpid());
    const int file = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    unlink(path.c_str());
    void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    *static_cast<volatile char*>(mapped) = 1;
    std::_Exit(0);
}

TEST(ChildSanitizerReportsChild, StartsAChildThatDiesOfSIGBUS) {
    if (!hasRole("bus parent")) GTEST_SKIP() << "runs as a child process only";
    std::vector<std::string> environment = {std::string(kRole) + "=bus"};
    if (variable(kEnd) == "left alone") {
        const auto alone = sanitizersLeaveSignalAlone(SIGBUS);
        environment.insert(environment.end(), alone.begin(), alone.end());
    }
    const pid_t child = spawnThisTestBinary("ChildSanitizerReportsChild.DiesOfSIGBUS",
                                            {.environment = std::move(environment), .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) || (WIFEXITED(*status) && WEXITSTATUS(*status) != 0)) << *status;
}

// A child that stands for another program may die of a signal as that program would, unreported; the
// same death of any other child is a finding.
TEST(ChildSanitizerReports, AChildStandingForAnotherProgramMayDieOfItsSignalUnreported) {
    if (std::string_view(QUORVANE_SANITIZERS).empty()) GTEST_SKIP() << "this build has no sanitizer";
    for (const char* how : {"left alone", "reported"}) {
        SCOPED_TRACE(how);
        const Outcome run =
            runAsFirstOfANewLine("ChildSanitizerReportsChild.StartsAChildThatDiesOfSIGBUS",
                                 {std::string(kRole) + "=bus parent", std::string(kEnd) + "=" + how});
        ASSERT_TRUE(run.status && WIFEXITED(*run.status)) << run.status.value_or(-1);
        if (std::string_view(how) == "left alone") {
            EXPECT_EQ(WEXITSTATUS(*run.status), 0) << run.results;
        } else {
            EXPECT_EQ(WEXITSTATUS(*run.status), 1) << run.results;
            EXPECT_NE(run.results.find("BUS"), std::string::npos) << run.results;
        }
    }
}

}  // namespace
