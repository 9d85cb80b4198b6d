#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/ChildSanitizerReports.h"
#include "testing/Eventually.h"
#include "testing/StoreHeldByAnotherProcess.h"

namespace {

constexpr const char* kRole = "QUORVANE_CHILD_REPORTS_ROLE";
// Which child of StartsTwoChildren meets the finding ("none", "holder" or "other"), what the other
// child is ("spawned", "forked" or "death test"), and how it ends ("exit", "_Exit", "abort", "kill").
constexpr const char* kFinder = "QUORVANE_CHILD_REPORTS_FINDER";
constexpr const char* kOther = "QUORVANE_CHILD_REPORTS_OTHER";
constexpr const char* kEnd = "QUORVANE_CHILD_REPORTS_END";
// How LeavesAChildRunning leaves its child ("daemon", "not waited for" or "never ending"), and the
// file it writes as its last act.
constexpr const char* kLeft = "QUORVANE_CHILD_REPORTS_LEFT";
constexpr const char* kEnded = "QUORVANE_CHILD_REPORTS_ENDED";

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
    std::string results;                                       // gtest's JSON report
    std::string errors;                                        // its stderr, when it was told its pid
    std::map<std::string, std::vector<std::string>> failures;  // by test name, of every test that ran

    bool exitedWith(int code) const { return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code; }
    // The failures of `test`, in one text.
    std::string failuresOf(const std::string& test) const {
        std::string all;
        if (const auto found = failures.find(test); found != failures.end())
            for (const auto& failure : found->second) all += failure + "\n";
        return all;
    }
};

// Runs `filter` of this binary as the first test binary of a line of its own, as ctest would: it
// makes its own directory for its children's reports and judges them itself. `beforeItStarts` is
// given its pid before it runs any of its code.
Outcome runAsFirstOfANewLine(const std::string& filter, std::vector<std::string> environment,
                             const std::function<void(pid_t)>& beforeItStarts = nullptr) {
    static int runs = 0;
    const std::string stem =
        ::testing::TempDir() + "child-reports-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
    const std::string results = stem + ".json", go = stem + ".go";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> arguments = {self.string(), "--gtest_filter=" + filter,
                                          "--gtest_output=json:" + results};
    // The shell waits for the word to go, then becomes the test binary with its own pid.
    if (beforeItStarts) {
        EXPECT_EQ(mkfifo(go.c_str(), 0600), 0);
        arguments.insert(arguments.begin(),
                         {"/bin/sh", "-c", "read go < \"$0\" && exec \"$@\" 2> \"$0.errors\"", go});
    }
    const pid_t child = spawnChild(
        arguments,
        {.environment = std::move(environment), .unset = {kChildSanitizerReportsVariable}, .quiet = true});
    if (beforeItStarts && child > 0) {
        beforeItStarts(child);
        std::ofstream(go) << "go" << std::endl;
    }
    Outcome run{waitForChild(child), "", "", {}};
    std::remove(go.c_str());
    {
        std::ifstream errors(go + ".errors");
        run.errors.assign(std::istreambuf_iterator<char>(errors), {});
    }
    std::remove((go + ".errors").c_str());
    std::ifstream file(results);
    run.results.assign(std::istreambuf_iterator<char>(file), {});
    std::remove(results.c_str());
    const auto parsed = nlohmann::json::parse(run.results, nullptr, false);
    if (parsed.is_object()) {
        for (const auto& suite : parsed.value("testsuites", nlohmann::json::array())) {
            for (const auto& test : suite.value("testsuite", nlohmann::json::array())) {
                auto& failures = run.failures[suite.value("name", "") + "." + test.value("name", "")];
                for (const auto& failure : test.value("failures", nlohmann::json::array()))
                    failures.push_back(failure.value("failure", ""));
            }
        }
    }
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

// A child left running by the test below: it meets its finding once that test has ended, or, never
// ending, waits for a file that does not come.
TEST(ChildSanitizerReportsChild, MeetsAFindingOnceItsTestEnded) {
    if (!hasRole("left")) GTEST_SKIP() << "runs as a child process only";
    const std::filesystem::path ended =
        variable(kLeft) == "never ending" ? variable(kEnded) + ".never" : variable(kEnded);
    if (eventually([&] { return std::filesystem::exists(ended); })) meetAFinding();
    std::_Exit(0);
}

// Leaves a child running, as a daemon (its parent ends at once, and it is in a session of its own)
// or a child not waited for, and ends.
TEST(ChildSanitizerReportsChild, LeavesAChildRunning) {
    if (!hasRole("leaving")) GTEST_SKIP() << "runs as a child process only";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=ChildSanitizerReportsChild.MeetsAFindingOnceItsTestEnded";
    const std::string role = std::string(kRole) + "=left";
    if (variable(kLeft) == "daemon") {
        // Made before the fork: the forked children only call what is safe after one.
        const char* arguments[] = {self.c_str(), filter.c_str(), nullptr};
        std::vector<char*> environment = {const_cast<char*>(role.c_str())};
        for (char** entry = environ; *entry; ++entry)
            if (!std::string_view(*entry).starts_with(std::string(kRole) + "="))
                environment.push_back(*entry);
        environment.push_back(nullptr);
        // No thread runs here yet, so the children may go on.
        const pid_t starter = fork();
        ASSERT_GE(starter, 0);
        if (starter == 0) {
            setsid();
            if (fork() == 0) execve(arguments[0], const_cast<char**>(arguments), environment.data());
            _exit(0);
        }
        const auto status = waitForChild(starter);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    } else {
        ASSERT_GT(spawnChild({self, filter}, {.environment = {role}, .quiet = true}), 0);
    }
    std::ofstream(variable(kEnded)) << "ended";
}

// Runs after LeavesAChildRunning, or alone: nothing of its own fails it.
TEST(ChildSanitizerReportsChild, ComesNext) {
    if (!hasRole("leaving") && !hasRole("next")) GTEST_SKIP() << "runs as a child process only";
}

// A finding in a process that its test left running fails that test, however late it comes and
// whoever is its parent by then, and never the test after it. One still running when the first test
// binary's patience ends is killed, and fails its test.
TEST(ChildSanitizerReports, AChildLeftRunningFailsTheTestThatLeftItAndNoOther) {
    if (std::string_view(QUORVANE_SANITIZERS).empty()) GTEST_SKIP() << "this build has no sanitizer";
    // The patience is the first binary's own, but for the child that never ends.
    const struct {
        const char* left;
        std::string failure;
        std::string patience;
    } cases[] = {{"daemon", std::string(findingName()), ""},
                 {"not waited for", std::string(findingName()), ""},
                 {"never ending", "was still running 1 s after its test ended", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left);
        const std::string ended = ::testing::TempDir() + "ended-" + std::to_string(getpid());
        const Outcome run = runAsFirstOfANewLine(
            "ChildSanitizerReportsChild.LeavesAChildRunning:ChildSanitizerReportsChild.ComesNext",
            {std::string(kRole) + "=leaving", std::string(kLeft) + "=" + c.left,
             std::string(kEnded) + "=" + ended, "QUORVANE_CHILD_SANITIZER_PATIENCE=" + c.patience});
        std::filesystem::remove(ended);
        EXPECT_TRUE(run.exitedWith(1)) << run.status.value_or(-1) << run.results;
        const std::string failures = run.failuresOf("ChildSanitizerReportsChild.LeavesAChildRunning");
        EXPECT_NE(failures.find(c.failure), std::string::npos) << run.results;
        EXPECT_TRUE(run.failures.contains("ChildSanitizerReportsChild.ComesNext")) << run.results;
        EXPECT_EQ(run.failuresOf("ChildSanitizerReportsChild.ComesNext"), "");
    }
}

// The child of the test below runs as user 65534.
TEST(ChildSanitizerReportsChild, StartsAChildAsAnotherUser) {
    if (!hasRole("other user parent")) GTEST_SKIP() << "runs as a child process only";
    const pid_t child =
        spawnChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                    std::filesystem::read_symlink("/proc/self/exe").string(),
                    "--gtest_filter=ChildSanitizerReportsChild.MeetsAFindingAndEndsWithoutTheSanitizer"},
                   {.environment = {std::string(kRole) + "=grandchild"}, .quiet = true});
    ASSERT_GT(child, 0);
    waitForChild(child);
}

TEST(ChildSanitizerReports, AFindingInAChildOfAnotherUserFailsTheTestThatStartedIt) {
    if (std::string_view(QUORVANE_SANITIZERS).empty()) GTEST_SKIP() << "this build has no sanitizer";
    if (geteuid() != 0) GTEST_SKIP() << "only root starts a child as another user";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto reaches = waitForChild(spawnChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                  "--clear-groups", "/bin/sh", "-c", "test -x \"$0\"", self},
                                                 {.quiet = true}));
    if (!reaches || *reaches != 0) GTEST_SKIP() << "user 65534 cannot run this test binary";
    const Outcome run = runAsFirstOfANewLine("ChildSanitizerReportsChild.StartsAChildAsAnotherUser",
                                             {std::string(kRole) + "=other user parent"});
    EXPECT_TRUE(run.exitedWith(1)) << run.status.value_or(-1) << run.results;
    const std::string failures = run.failuresOf("ChildSanitizerReportsChild.StartsAChildAsAnotherUser");
    EXPECT_NE(failures.find("A child process of this test met a sanitizer finding"), std::string::npos)
        << run.results;
    EXPECT_NE(failures.find(findingName()), std::string::npos) << run.results;
}

// Without its directory a first test binary would lose its children's reports: it fails every test.
TEST(ChildSanitizerReports, AFirstBinaryThatCannotMakeItsDirectoryFailsItsTests) {
    if (std::string_view(QUORVANE_SANITIZERS).empty()) GTEST_SKIP() << "this build has no sanitizer";
    const std::string file = ::testing::TempDir() + "not-a-directory-" + std::to_string(getpid());
    std::ofstream(file) << "a file";
    const Outcome run =
        runAsFirstOfANewLine("ChildSanitizerReportsChild.ComesNext",
                             {std::string(kRole) + "=next", "QUORVANE_TEST_TMP=" + file + "/below"});
    std::filesystem::remove(file);
    EXPECT_TRUE(run.exitedWith(1)) << run.status.value_or(-1) << run.results;
    EXPECT_NE(run.failuresOf("ChildSanitizerReportsChild.ComesNext").find("cannot judge"), std::string::npos)
        << run.results;
}

// A report directory with `report` in it, in `base`.
std::filesystem::path reportDirectory(const std::filesystem::path& base, const std::string& name,
                                      const std::string& report) {
    const auto directory = base / name;
    std::filesystem::create_directories(directory);
    std::ofstream(directory / "report.1") << report;
    return directory;
}

// Holds the lock of `directory` as a first test binary holds its own, in a process of its own, until
// `release` is written.
class LockHolder {
  public:
    LockHolder(const std::filesystem::path& directory, const std::string& release) : release_(release) {
        EXPECT_EQ(mkfifo(release.c_str(), 0600), 0);
        const std::string held = release + ".held";
        pid_ = spawnChild({"/usr/bin/flock", "--exclusive", directory.string(), "/bin/sh", "-c",
                           "echo held > \"$0\" && read go < \"$1\"", held, release},
                          {.quiet = true});
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(held); }))
            << "flock never took " << directory;
        std::filesystem::remove(held);
    }
    ~LockHolder() {
        // Opened without waiting, and only once the holder reads it: a holder that is gone never
        // leaves this waiting.
        int release = -1;
        eventually(
            [&] { return (release = open(release_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; });
        if (release >= 0) {
            EXPECT_EQ(write(release, "go\n", 3), 3);
            close(release);
        }
        waitForChild(pid_);
        std::filesystem::remove(release_);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

  private:
    std::string release_;
    pid_t pid_ = -1;
};

// A directory whose lock no one holds was left by a first binary that is gone: it is removed, its
// report handed on. One whose owner, another process or this one, still holds its lock is left
// alone, as is anything else there.
TEST(ChildSanitizerReports, OnlyTheDirectoriesOfBinariesThatAreGoneAreRemoved) {
    const std::filesystem::path base = ::testing::TempDir() + "abandoned-" + std::to_string(getpid());
    const auto abandoned =
        reportDirectory(base, "sanitizer-reports-1-aaaaaa", "WARNING: left by a killed binary");
    const auto older =
        reportDirectory(base, "sanitizer-reports-2", "WARNING: left before directories had a suffix");
    const auto owned = reportDirectory(base, "sanitizer-reports-3-bbbbbb", "WARNING: its owner reads it");
    const auto other = reportDirectory(base, "other-reports-4", "not ours");
    const LockedReportDirectory made = makeLockedReportDirectory(base);
    ASSERT_EQ(made.failure, "");
    std::ofstream(made.path / "report.1") << "WARNING: this process reads it";
    std::vector<std::string> found;
    {
        const LockHolder owner(owned, base.string() + "/release");
        found = removeAbandonedChildSanitizerReports(base);
    }
    EXPECT_FALSE(std::filesystem::exists(abandoned));
    EXPECT_FALSE(std::filesystem::exists(older));
    EXPECT_TRUE(std::filesystem::exists(owned / "report.1"));
    EXPECT_TRUE(std::filesystem::exists(made.path / "report.1"));
    EXPECT_TRUE(std::filesystem::exists(other / "report.1"));
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, std::vector<std::string>(
                         {"In " + abandoned.string() + ":\nWARNING: left by a killed binary",
                          "In " + older.string() + ":\nWARNING: left before directories had a suffix"}));
    // Their owners gone, the others are removed too.
    close(made.lock);
    EXPECT_EQ(removeAbandonedChildSanitizerReports(base).size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(owned));
    EXPECT_FALSE(std::filesystem::exists(made.path));
    EXPECT_TRUE(std::filesystem::exists(other / "report.1"));
    std::filesystem::remove_all(base);
}

// A first test binary killed by a time-out leaves its directory, reports and all; the next one (with
// its pid or not) removes it and says its report on stderr, failing no test with it, and leaves the
// directory of a first binary that still runs.
TEST(ChildSanitizerReports, AStaleDirectoryFailsNoTestAndIsRemoved) {
    if (std::string_view(QUORVANE_SANITIZERS).empty()) GTEST_SKIP() << "this build has no sanitizer";
    // A directory of its own, which no other first binary sweeps meanwhile.
    const std::string base = ::testing::TempDir() + "stale-" + std::to_string(getpid());
    const std::vector<std::string> environment = {std::string(kRole) + "=next", "QUORVANE_TEST_TMP=" + base};
    const auto owned =
        reportDirectory(base, "sanitizer-reports-1-living", "WARNING: a finding its owner still reads");
    std::filesystem::path stale;
    std::optional<Outcome> run;
    {
        const LockHolder owner(owned, ::testing::TempDir() + "release-" + std::to_string(getpid()));
        run = runAsFirstOfANewLine("ChildSanitizerReportsChild.ComesNext", environment, [&](pid_t pid) {
            stale = reportDirectory(base, "sanitizer-reports-" + std::to_string(pid),
                                    "WARNING: a finding of a test binary killed long ago");
        });
    }
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(owned / "report.1"));
    std::filesystem::remove_all(base);
    EXPECT_TRUE(run->exitedWith(0)) << run->status.value_or(-1) << run->results;
    EXPECT_TRUE(run->failures.contains("ChildSanitizerReportsChild.ComesNext")) << run->results;
    EXPECT_EQ(run->failuresOf("ChildSanitizerReportsChild.ComesNext"), "");
    EXPECT_NE(run->errors.find("A report of a test binary that ended without reading it: In " +
                               stale.string() + ":\nWARNING: a finding of a test binary killed long ago"),
              std::string::npos)
        << run->errors;
    EXPECT_EQ(run->errors.find("its owner still reads"), std::string::npos) << run->errors;
}

}  // namespace
