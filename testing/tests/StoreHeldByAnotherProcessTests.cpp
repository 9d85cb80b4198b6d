/*
 * Checks that a process holding the store which ends badly fails the test that started it. The
 * main test reruns this binary, filtered to the middle test, with a variable naming how the holder
 * should end. That test creates a SQLite file and has store_held start a process running the first
 * test, which holds the write lock and then ends as told. The parent checks the exit status and
 * gtest's JSON output.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/ChildProcess.h"
#include "testing/StoreHeldByAnotherProcess.h"

namespace {

// How the holder of the test below ends once the store is released: "well", "failing" (its test
// fails), "aborting" or "killed".
constexpr const char* kHolderEnd = "QUORVANE_HOLDER_END";

TEST(StoreHeldChild, HoldsTheStoreAndEnds) {
    if (!store_held::holdStoreForParent()) GTEST_SKIP() << "runs as a child process only";
    // The holder reads the same variable the middle test was started with, so each case's end
    // reaches it through two spawns.
    const std::string end = std::getenv(kHolderEnd);
    if (end == "failing") ADD_FAILURE() << "the holder's own test fails";
    if (end == "aborting") std::abort();
    if (end == "killed") raise(SIGKILL);
}

// A test that holds the store and never asks how the holder ended, as most tests that hold one do.
TEST(StoreHeldChild, HoldsWithoutAskingHowTheHolderEnded) {
    // Runs only in the process the main test spawns, which has the end variable set but not
    // store_held's database variable.
    if (!std::getenv(kHolderEnd) || std::getenv(store_held::kDatabaseVariable))
        GTEST_SKIP() << "runs as a child process only";
    const std::string database = ::testing::TempDir() + "held-" + std::to_string(getpid()) + ".sqlite";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    // A table makes the file a real database before the holder locks it.
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    {
        store_held::StoreHeldByAnotherProcess other("StoreHeldChild.HoldsTheStoreAndEnds", database,
                                                    store_held::Hold::WriteLock);
        // Nothing here asks how the holder ended; the main test expects a bad end reported once
        // this scope closes, naming this file.
        ASSERT_TRUE(other.held());
    }
    std::filesystem::remove(database);
}

TEST(StoreHeldByAnotherProcess, AHolderThatEndsBadlyFailsTheTestThatMadeIt) {
    struct Case {
        const char* end;
        const char* said;  // what the failure says of the holder's end; null when there is none
    } cases[] = {{"well", nullptr},
                 {"failing", "exited with 1"},
                 {"aborting", "was ended by signal 6"},
                 {"killed", "was ended by signal 9"}};
    for (const Case& each : cases) {
        SCOPED_TRACE(each.end);
        const std::string results = ::testing::TempDir() + "holder-" + std::to_string(getpid()) + ".json";
        // The child is this same test binary.
        const auto self = std::filesystem::read_symlink("/proc/self/exe");
        const pid_t child =
            spawnChild({self.string(), "--gtest_filter=StoreHeldChild.HoldsWithoutAskingHowTheHolderEnded",
                        "--gtest_output=json:" + results},
                       {.environment = {std::string(kHolderEnd) + "=" + each.end}, .quiet = true});
        const auto status = waitForChild(child);
        std::ifstream file(results);
        const std::string text(std::istreambuf_iterator<char>(file), {});
        std::remove(results.c_str());
        // Even for "aborting" or "killed" only the holder dies, so this child must still exit
        // normally.
        ASSERT_TRUE(status && WIFEXITED(*status)) << status.value_or(-1);
        // gtest exits 1 when any test failed and 0 otherwise.
        EXPECT_EQ(WEXITSTATUS(*status), each.said ? 1 : 0) << text;
        EXPECT_NE(text.find("\"HoldsWithoutAskingHowTheHolderEnded\""), std::string::npos) << text;
        if (each.said) {
            EXPECT_NE(text.find(std::string("The program holding ")), std::string::npos) << text;
            EXPECT_NE(text.find(each.said), std::string::npos) << text;
            EXPECT_NE(text.find("StoreHeldByAnotherProcessTests.cpp"), std::string::npos)
                << "the failure points at the line that made the holder\n"
                << text;
        }
    }
}

}  // namespace
