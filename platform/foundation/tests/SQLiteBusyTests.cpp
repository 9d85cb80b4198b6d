#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/foundation/RegularFile.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/testing/TestHome.h"

namespace {

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A table of five rows, ids 1 to 5, on a connection the test keeps.
class PendingRowDeletionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(exec("CREATE TABLE items (id INTEGER PRIMARY KEY, content TEXT);"
                       "INSERT INTO items (content) VALUES ('a'), ('b'), ('c'), ('d'), ('e');"),
                  SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(db); }

    int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    std::string count(const char* condition = "1") {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, (std::string("SELECT COUNT(*) FROM items WHERE ") + condition).c_str(), -1,
                           &statement, nullptr);
        std::string text = sqlite3_step(statement) == SQLITE_ROW
                               ? reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))
                               : "<none>";
        sqlite3_finalize(statement);
        return text;
    }
    PendingRowDeletions deletions() { return PendingRowDeletions(marker, "items", "id", "content"); }

    TestHome home;
    std::filesystem::path database = home.path() / "store.sqlite";
    std::filesystem::path marker = home.path() / "store.sqlite.pending-deletions";
    sqlite3* db = nullptr;
};

// Another program (or a user) left something at the marker or at the file written before it: the
// store neither waits on it nor writes through it, and the rows marked are still known to this run
// and, wherever a marker could be written, to the next.
TEST_F(PendingRowDeletionsTest, WhateverStandsAtTheMarkerIsNeitherWaitedOnNorWrittenThrough) {
    const std::filesystem::path userFile = home.path() / "user-file";
    struct Case {
        const char* name;
        const char* where;  // suffix on the marker's name
        std::function<void(const std::filesystem::path&)> place;
        bool markerWritten;
    };
    const auto fifo = [](const std::filesystem::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); };
    const auto link = [&](const std::filesystem::path& at) { std::filesystem::create_symlink(userFile, at); };
    const auto emptyDirectory = [](const std::filesystem::path& at) {
        std::filesystem::create_directory(at);
    };
    const auto fullDirectory = [](const std::filesystem::path& at) {
        std::filesystem::create_directory(at);
        std::ofstream(at / "kept") << "kept";
    };
    // Sparse: 300 MB that cost no disk.
    const auto huge = [](const std::filesystem::path& at) {
        std::ofstream(at).close();
        std::filesystem::resize_file(at, 300u << 20);
    };
    const Case cases[] = {
        {"FIFO at the marker", "", fifo, true},
        {"link at the marker", "", link, true},
        {"empty directory at the marker", "", emptyDirectory, true},
        {"directory of files at the marker", "", fullDirectory, false},
        {"huge file at the marker", "", huge, true},
        {"FIFO at the temporary file", ".tmp", fifo, true},
        {"link at the temporary file", ".tmp", link, true},
        {"empty directory at the temporary file", ".tmp", emptyDirectory, true},
        {"directory of files at the temporary file", ".tmp", fullDirectory, false},
        {"huge file at the temporary file", ".tmp", huge, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        for (const char* suffix : {"", ".tmp"})
            std::filesystem::remove_all(marker.string() + suffix, ignored);
        std::ofstream(userFile) << "the user's own";
        const std::filesystem::path at = marker.string() + c.where;
        c.place(at);

        PendingRowDeletions pending = deletions();
        pending.load();
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(pending.mark(db, {2, 3}, SQLITE_FULL), c.markerWritten);
        EXPECT_TRUE(pending.contains(2) && pending.contains(3));
        EXPECT_EQ(contentsOf(userFile), "the user's own");

        PendingRowDeletions nextRun = deletions();
        nextRun.load();
        EXPECT_EQ(nextRun.ids(), c.markerWritten ? std::vector<int64_t>({2, 3}) : std::vector<int64_t>());
        EXPECT_EQ(contentsOf(userFile), "the user's own");
    }
}

// A row gone before it could be read is kept for this run only; the rows that were read still
// reach the next run, whose marker is not spoilt by the others.
TEST_F(PendingRowDeletionsTest, ARowThatCouldNotBeReadLeavesTheOthersToTheNextRun) {
    PendingRowDeletions pending = deletions();
    EXPECT_TRUE(pending.mark(db, {1, 2, 99}));
    EXPECT_TRUE(pending.contains(99));
    PendingRowDeletions nextRun = deletions();
    nextRun.load();
    EXPECT_EQ(nextRun.ids(), (std::vector<int64_t>{1, 2}));
}

// The store's caller may run a retry inside a transaction of its own: the retry waits for a later
// call, and the caller's work stands or falls with the caller.
TEST_F(PendingRowDeletionsTest, ARetryInsideTheCallersTransactionLeavesItsWorkAlone) {
    PendingRowDeletions pending = deletions();
    pending.mark(db, {1});
    ASSERT_EQ(exec("BEGIN; INSERT INTO items (content) VALUES ('callers');"), SQLITE_OK);
    EXPECT_EQ(pending.retry(db), SQLITE_OK);
    ASSERT_EQ(exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(count("content = 'callers'"), "1");
    EXPECT_TRUE(pending.contains(1));
    EXPECT_EQ(pending.retry(db), SQLITE_OK);
    EXPECT_EQ(count(), "5");
    EXPECT_TRUE(pending.empty());
}

struct OpeningCase {
    const char* name;
    std::function<void(const std::filesystem::path&)> place;
    int flags;
    RegularFileOpening::Outcome expected;
};

// One opener for every file kept beside the stores and for the agent's lock.
TEST(RegularFile, OpensOnlyARegularFileAndNeverWaits) {
    TestHome home;
    const std::filesystem::path path = home.path() / "side";
    using Outcome = RegularFileOpening::Outcome;
    const std::filesystem::path target = home.path() / "target";
    std::ofstream(target) << "x";
    const OpeningCase cases[] = {
        {"regular", [](const auto& at) { std::ofstream(at) << "x"; }, O_RDWR, Outcome::Opened},
        {"missing, created", [](const auto&) {}, O_RDWR | O_CREAT, Outcome::Opened},
        {"missing", [](const auto&) {}, O_RDONLY, Outcome::Failed},
        {"FIFO to read", [](const auto& at) { mkfifo(at.c_str(), 0600); }, O_RDONLY, Outcome::NotRegular},
        {"FIFO to write", [](const auto& at) { mkfifo(at.c_str(), 0600); }, O_RDWR, Outcome::NotRegular},
        {"directory", [](const auto& at) { std::filesystem::create_directory(at); }, O_RDONLY,
         Outcome::NotRegular},
        {"link, followed", [&](const auto& at) { std::filesystem::create_symlink(target, at); }, O_RDONLY,
         Outcome::Opened},
        {"link, not followed", [&](const auto& at) { std::filesystem::create_symlink(target, at); },
         O_RDONLY | O_NOFOLLOW, Outcome::NotRegular},
        {"device", [](const auto& at) { std::filesystem::create_symlink("/dev/null", at); }, O_RDONLY,
         Outcome::NotRegular},
    };
    for (const OpeningCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        c.place(path);
        const RegularFileOpening opening = openRegularFile(path, c.flags);
        EXPECT_EQ(opening.outcome, c.expected);
        EXPECT_EQ(opening.fd >= 0, c.expected == Outcome::Opened);
        if (opening.fd >= 0) {
            EXPECT_TRUE(fcntl(opening.fd, F_GETFD) & FD_CLOEXEC);
            close(opening.fd);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::ofstream(path) << "0123456789";
    std::string contents;
    EXPECT_EQ(readRegularFile(path, 9, contents), Outcome::TooLarge);
    EXPECT_EQ(readRegularFile(path, 10, contents), Outcome::Opened);
    EXPECT_EQ(contents, "0123456789");
}

}  // namespace
