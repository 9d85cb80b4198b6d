#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include "testing/ChildProcess.h"

namespace {

constexpr const char* kRole = "QUORVANE_CHILD_REPORTS_ROLE";

bool hasRole(std::string_view role) {
    const char* given = std::getenv(kRole);
    return given && role == given;
}

// The thread sanitizer's finding: two threads writing one place unordered. The address
// sanitizer's: a read of a block already freed.
int unordered = 0;
[[gnu::noinline]] void meetAFinding() {
    if (std::string_view(QUORVANE_SANITIZERS) == "thread") {
        std::thread other([] { unordered = 1; });
        unordered = 2;
        other.join();
    } else {
        int* volatile block = new int(1);
        delete block;
        unordered = *block;
    }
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
    const std::string results = ::testing::TempDir() + "child-reports-" + std::to_string(getpid()) + ".json";
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const pid_t child =
        spawnChild({self.string(), "--gtest_filter=ChildSanitizerReportsChild.StartsAChildThatMeetsAFinding",
                    "--gtest_output=json:" + results},
                   {.environment = {std::string(kRole) + "=child"}, .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    ASSERT_TRUE(status && WIFEXITED(*status)) << (status ? *status : -1);
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    std::ifstream file(results);
    const std::string text(std::istreambuf_iterator<char>(file), {});
    std::remove(results.c_str());
    EXPECT_NE(text.find("A child process of this test met a sanitizer finding"), std::string::npos) << text;
    EXPECT_NE(
        text.find(std::string_view(QUORVANE_SANITIZERS) == "thread" ? "data race" : "heap-use-after-free"),
        std::string::npos)
        << text;
}

}  // namespace
