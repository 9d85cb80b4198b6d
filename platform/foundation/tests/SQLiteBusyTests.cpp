#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/RegularFile.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/foundation/tests/ItemIds.h"
#include "testing/DiskSyncs.h"
#include "testing/OddThingsAtAPath.h"
#include "testing/SmallBlockFileSystem.h"
#include "testing/WithoutFilePermissionOverride.h"

namespace {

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

// Another program (or a user, or a fault) left something at the marker or at the file written
// before it: the store neither waits on it nor writes through it nor removes it, and the marker goes
// beside it, so that the rows marked are known to this run and to the next. A regular file at the
// temporary name is what an earlier write left there, and goes.
TEST_F(PendingRowDeletionsTest, WhateverStandsAtTheMarkerIsLeftAloneAndTheMarkerGoesBesideIt) {
    std::vector<OddThing> odd = oddThingsAtAPath(home.path() / "scratch");
    // Sparse: 300 MB that cost no disk.
    odd.push_back({"a huge file", [](const std::filesystem::path& at) {
                       std::ofstream(at).close();
                       std::filesystem::resize_file(at, 300u << 20);
                   }});
    for (const OddThing& thing : odd) {
        for (const char* where : {"", ".tmp"}) {
            SCOPED_TRACE(thing.name + " at the marker" + where);
            for (const auto& entry : std::filesystem::directory_iterator(home.path()))
                if (entry.path().filename().string().starts_with("store.sqlite.pending-deletions"))
                    std::filesystem::remove_all(entry.path());
            const std::filesystem::path at = marker.string() + where;
            thing.make(at);
            const bool leftover = std::string(where) == ".tmp" &&
                                  std::filesystem::is_regular_file(std::filesystem::symlink_status(at));
            const std::string before = leftover ? "nothing" : standingThere(at);
            std::optional<WithoutFilePermissionOverride> asAUser;
            if (thing.forAUser) asAUser.emplace();

            PendingRowDeletions pending = deletions();
            pending.load();
            EXPECT_TRUE(pending.empty());
            EXPECT_TRUE(pending.mark(db, {2, 3}, SQLITE_FULL));
            EXPECT_TRUE(pending.contains(2) && pending.contains(3));

            PendingRowDeletions nextRun = deletions();
            nextRun.load();
            EXPECT_EQ(nextRun.ids(), std::vector<int64_t>({2, 3}));
            nextRun.forgetAll();
            PendingRowDeletions thirdRun = deletions();
            thirdRun.load();
            EXPECT_TRUE(thirdRun.empty());
            asAUser.reset();
            EXPECT_EQ(standingThere(at), before);
        }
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

// On a disk with no room for the marker, the rows are kept among the held records, whose reserve
// takes them: only the rows the disk does not keep yet, once each. The next run finds them there, and
// once the marker can be written again they go from the held records. A marker left beside the path
// by an earlier run is not removed by a save that failed, nor kept once one succeeded.
TEST_F(PendingRowDeletionsTest, RowsTheFullDiskKeepsFromTheMarkerAreKeptAmongTheHeldRecords) {
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.sqlite.pending-deletions";
    const std::filesystem::path held = disk.path() / "store.sqlite.held-records";
    const auto deletionsOnDisk = [&] { return PendingRowDeletions(onDisk, "items", "id", "content"); };
    // An earlier run found something at the marker's path and wrote it beside that.
    ::mkfifo(onDisk.c_str(), 0600);
    {
        PendingRowDeletions earlier = deletionsOnDisk();
        ASSERT_TRUE(earlier.mark(db, {1}, SQLITE_FULL));
    }
    std::filesystem::remove(onDisk);
    ASSERT_TRUE(std::filesystem::exists(onDisk.string() + "-2"));
    {
        HeldRecords records(held, 1 << 20, 16 * 1024);
        PendingRowDeletions pending = deletionsOnDisk();
        pending.keepBesideIn(&records);
        pending.load();
        ASSERT_TRUE(records.takeUp().empty());
        disk.fillLeaving(0);
        EXPECT_TRUE(pending.mark(db, {2, 3}, SQLITE_FULL));
        EXPECT_TRUE(pending.mark(db, {4}, SQLITE_FULL));
        EXPECT_EQ(records.count(), 2u) << "each row once";
        EXPECT_TRUE(std::filesystem::exists(onDisk.string() + "-2")) << "the earlier marker stays";
        EXPECT_FALSE(std::filesystem::exists(onDisk));
    }
    std::filesystem::remove(disk.path() / "filler");
    {
        HeldRecords records(held, 1 << 20, 16 * 1024);
        PendingRowDeletions nextRun = deletionsOnDisk();
        nextRun.keepBesideIn(&records);
        nextRun.load();
        for (const auto& record : records.takeUp())
            EXPECT_TRUE(nextRun.takeUpHeldRecord(record.id, record.bytes));
        EXPECT_EQ(nextRun.ids(), (std::vector<int64_t>{1, 2, 3, 4}));
        ASSERT_TRUE(nextRun.mark(db, {5}, SQLITE_FULL));
        EXPECT_EQ(records.count(), 0u) << "the marker holds them now";
        EXPECT_FALSE(std::filesystem::exists(onDisk.string() + "-2"))
            << "the marker stands at its path again";
    }
    {
        HeldRecords records(held, 1 << 20, 16 * 1024);
        EXPECT_TRUE(records.takeUp().empty());
        PendingRowDeletions thirdRun = deletionsOnDisk();
        thirdRun.load();
        EXPECT_EQ(thirdRun.ids(), (std::vector<int64_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(thirdRun.retry(db), SQLITE_OK);
        EXPECT_EQ(count(), "0");
    }
    PendingRowDeletions fourthRun = deletionsOnDisk();
    fourthRun.load();
    EXPECT_TRUE(fourthRun.empty());
    EXPECT_FALSE(std::filesystem::exists(onDisk));
}

// Rows marked for deletion that go by another way before the next run, the id of one given to a
// new row: whether the marker or (on a disk that had no room for it) the held records kept them,
// the next run's retry deletes only rows that still hold what was marked, and the new row stays.
TEST_F(PendingRowDeletionsTest, ARowIdGivenToANewRowAfterItsRowWasMarkedKeepsTheNewRow) {
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.sqlite.pending-deletions";
    const std::filesystem::path held = disk.path() / "store.sqlite.held-records";
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "kept among the held records" : "kept in the marker");
        ASSERT_EQ(exec("DELETE FROM items; INSERT INTO items (id, content) VALUES (1, 'a'), (2, 'b'), "
                       "(3, 'c'), (4, 'd'), (5, 'e');"),
                  SQLITE_OK);
        {
            HeldRecords records(held, 1 << 20, 16 * 1024);
            PendingRowDeletions pending(onDisk, "items", "id", "content");
            pending.keepBesideIn(&records);
            pending.load();
            ASSERT_TRUE(records.takeUp().empty());
            if (full) disk.fillLeaving(0);
            ASSERT_TRUE(pending.mark(db, {4, 5}, SQLITE_FULL));
            ASSERT_EQ(records.count(), full ? 1u : 0u);
            ASSERT_EQ(std::filesystem::exists(onDisk), !full);
        }
        std::filesystem::remove(disk.path() / "filler");
        // sqlite gives a new row the id after the largest one standing.
        ASSERT_EQ(exec("DELETE FROM items WHERE id IN (4, 5); INSERT INTO items (content) VALUES ('new');"),
                  SQLITE_OK);
        ASSERT_EQ(count("id = 4 AND content = 'new'"), "1");
        {
            HeldRecords records(held, 1 << 20, 16 * 1024);
            PendingRowDeletions nextRun(onDisk, "items", "id", "content");
            nextRun.keepBesideIn(&records);
            nextRun.load();
            for (const auto& record : records.takeUp())
                EXPECT_TRUE(nextRun.takeUpHeldRecord(record.id, record.bytes));
            EXPECT_EQ(nextRun.ids(), (std::vector<int64_t>{4, 5}));
            EXPECT_EQ(nextRun.retry(db), SQLITE_OK);
            EXPECT_TRUE(nextRun.empty());
            EXPECT_EQ(count("content = 'new'"), "1");
            EXPECT_EQ(count(), "4");
        }
        EXPECT_FALSE(std::filesystem::exists(onDisk));
    }
}

namespace {
// The row ids the records at `held` keep, each as often as a record keeps it, oldest first.
std::vector<int64_t> rowsKeptIn(const std::filesystem::path& held) {
    std::vector<int64_t> ids;
    for (const auto& record : HeldRecords(held, 1 << 20, 16 * 1024).takeUp()) {
        std::istringstream lines(record.bytes);
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            const int64_t id = std::stoll(line.substr(0, line.find(' ')));
            // The line that says which writing of the marker the record follows.
            if (id != std::numeric_limits<int64_t>::min()) ids.push_back(id);
        }
    }
    return ids;
}
}  // namespace

// A disk that stays full through two runs: the held records take each row once, whether the marker
// or a record keeps it already, and a row marked again since its content changed (a new row that was
// given its id, delivered in turn) once more, with what it holds now. The run that has room again
// writes the marker before anything else and strikes the records, even while another connection
// keeps the rows from being deleted; then it deletes each row as it was last marked.
TEST_F(PendingRowDeletionsTest, ADiskThatStaysFullKeepsEachRowOnceAndAsItWasLastMarked) {
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.sqlite.pending-deletions";
    const std::filesystem::path held = disk.path() / "store.sqlite.held-records";
    ASSERT_TRUE(PendingRowDeletions(onDisk, "items", "id", "content").mark(db, {1}, SQLITE_FULL));
    {
        HeldRecords records(held, 1 << 20, 16 * 1024);
        PendingRowDeletions pending(onDisk, "items", "id", "content");
        pending.keepBesideIn(&records);
        pending.load();
        ASSERT_TRUE(records.takeUp().empty());
        disk.fillLeaving(0);
        EXPECT_TRUE(pending.mark(db, {2, 3}, SQLITE_FULL));
        EXPECT_TRUE(pending.mark(db, {1, 2}, SQLITE_FULL)) << "nothing new to keep is kept";
        ASSERT_EQ(exec("UPDATE items SET content = 'changed' WHERE id = 3"), SQLITE_OK);
        EXPECT_TRUE(pending.mark(db, {3}, SQLITE_FULL));
    }
    EXPECT_EQ(rowsKeptIn(held), (std::vector<int64_t>{2, 3, 3}));
    {
        HeldRecords records(held, 1 << 20, 16 * 1024);
        PendingRowDeletions nextRun(onDisk, "items", "id", "content");
        nextRun.keepBesideIn(&records);
        nextRun.load();
        for (const auto& record : records.takeUp())
            EXPECT_TRUE(nextRun.takeUpHeldRecord(record.id, record.bytes));
        EXPECT_TRUE(nextRun.mark(db, {4}, SQLITE_FULL));
    }
    EXPECT_EQ(rowsKeptIn(held), (std::vector<int64_t>{2, 3, 3, 4}));
    std::filesystem::remove(disk.path() / "filler");

    HeldRecords records(held, 1 << 20, 16 * 1024);
    PendingRowDeletions thirdRun(onDisk, "items", "id", "content");
    thirdRun.keepBesideIn(&records);
    thirdRun.load();
    for (const auto& record : records.takeUp())
        EXPECT_TRUE(thirdRun.takeUpHeldRecord(record.id, record.bytes));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(database.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(isSQLiteBusy(thirdRun.retry(db)));
    EXPECT_EQ(records.count(), 0u) << "the marker holds the rows now";
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    PendingRowDeletions fromTheMarker(onDisk, "items", "id", "content");
    fromTheMarker.load();
    EXPECT_EQ(fromTheMarker.ids(), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(thirdRun.retry(db), SQLITE_OK);
    EXPECT_EQ(count(), "1");
    EXPECT_EQ(count("id = 5"), "1");
}

// Rows kept among the held records while the disk was full leave them once the marker takes them,
// within the same run; and a file made anew since they were kept strikes them unread.
TEST_F(PendingRowDeletionsTest, RowsKeptAmongTheHeldRecordsLeaveThemOnceTheyAreOfNoUse) {
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.sqlite.pending-deletions";
    const std::filesystem::path held = disk.path() / "store.sqlite.held-records";
    for (const bool fileMadeAnew : {false, true}) {
        SCOPED_TRACE(fileMadeAnew ? "the file made anew" : "the marker written");
        std::filesystem::remove(onDisk);
        {
            HeldRecords records(held, 1 << 20, 16 * 1024);
            PendingRowDeletions pending(onDisk, "items", "id", "content");
            pending.keepBesideIn(&records);
            pending.load();
            ASSERT_TRUE(records.takeUp().empty());
            disk.fillLeaving(0);
            ASSERT_TRUE(pending.mark(db, {2}, SQLITE_FULL));
            ASSERT_EQ(records.count(), 1u);
            std::filesystem::remove(disk.path() / "filler");
            if (!fileMadeAnew) {
                EXPECT_TRUE(pending.mark(db, {3}, SQLITE_FULL));
                EXPECT_EQ(records.count(), 0u);
            }
        }
        HeldRecords records(held, 1 << 20, 16 * 1024);
        PendingRowDeletions nextRun(onDisk, "items", "id", "content");
        nextRun.keepBesideIn(&records);
        if (fileMadeAnew) {
            nextRun.forgetAll();
        } else {
            nextRun.load();
        }
        for (const auto& record : records.takeUp())
            EXPECT_TRUE(nextRun.takeUpHeldRecord(record.id, record.bytes));
        EXPECT_EQ(nextRun.ids(), fileMadeAnew ? std::vector<int64_t>{} : std::vector<int64_t>({2, 3}));
        EXPECT_EQ(records.count(), 0u);
    }
}

namespace {
std::filesystem::path gEndingAtTheSyncAfter;
// Ends the process at the sync of a directory once the file at `gEndingAtTheSyncAfter` stands: the
// marker is in its place and nothing after it was done.
bool endOnceTheMarkerStands(int fd, bool) {
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) &&
        std::filesystem::exists(gEndingAtTheSyncAfter))
        ::_exit(kEndedAtDiskSync);
    return true;
}

std::string textOf(const std::filesystem::path& path) {
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// What earlier versions take as a marker: the header, then lines of a row id and a fingerprint not 0.
bool readByEarlierVersions(const std::string& marker) {
    std::istringstream lines(marker);
    std::string line;
    if (!std::getline(lines, line) || line != "pending row deletions 1") return false;
    while (std::getline(lines, line)) {
        int64_t id = 0;
        uint64_t fingerprint = 0;
        const char* end = line.data() + line.size();
        const auto first = std::from_chars(line.data(), end, id);
        if (first.ec != std::errc() || first.ptr == end || *first.ptr != ' ') return false;
        const auto second = std::from_chars(first.ptr + 1, end, fingerprint);
        if (second.ec != std::errc() || second.ptr != end || fingerprint == 0) return false;
    }
    return true;
}
}  // namespace

// Rows 1 and 2 were delivered while the disk was full, so a held record keeps them; once there is room
// the marker takes them, but the record stays (its strike refused, or the run ended before it). What
// the run marks after that is what the next run finds: the record, older than the marker, says
// nothing against it, whether a row it names was deleted since and its id given to a row that was
// then delivered (sent again if the record won) or to a row still to be sent (held back if it won),
// or other rows were marked. The run that ended between the two leaves nothing wrong either. An
// earlier version's marker (no writing line, or one its rows do not match) is older than any record,
// and an earlier version's record older than a marker of this one, which took it up first.
TEST_F(PendingRowDeletionsTest, AHeldRecordOlderThanTheMarkerSaysNothingAgainstIt) {
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.sqlite.pending-deletions";
    const std::filesystem::path held = disk.path() / "store.sqlite.held-records";
    const auto heldFiles = [&] {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
            if (entry.path().filename().string().starts_with("store.sqlite.held-records"))
                files.push_back(entry.path());
        return files;
    };
    struct Run {
        explicit Run(const std::filesystem::path& marker, const std::filesystem::path& held)
            : records(held, 1 << 20, 16 * 1024), pending(marker, "items", "id", "content") {
            pending.keepBesideIn(&records);
            pending.load();
            for (const auto& record : records.takeUp()) pending.takeUpHeldRecord(record.id, record.bytes);
        }
        HeldRecords records;
        PendingRowDeletions pending;
    };
    enum class Strike { Refused, RunEndsBeforeIt };
    enum class Earlier { Nothing, Marker, Record, RowsUnderTheWritingLine };
    struct Case {
        const char* name;
        Strike strike;
        // What the run does once the marker took rows 1 and 2 and deleted them.
        const char* then;
        std::vector<int64_t> marked;
        // What an earlier version made of the files then.
        Earlier earlier;
        std::vector<int64_t> pendingNext;
        const char* afterRetry;
    };
    const char* const delivered = "INSERT INTO items (id, content) VALUES (2, 'delivered')";
    const char* const toSend = "INSERT INTO items (id, content) VALUES (2, 'to send')";
    const Case cases[] = {
        {"id 2 given to a row delivered in turn",
         Strike::Refused,
         delivered,
         {2},
         Earlier::Nothing,
         {2, 5},
         "3,4"},
        {"id 2 given to a row still to be sent", Strike::Refused, toSend, {}, Earlier::Nothing, {5}, "2,3,4"},
        {"other rows marked", Strike::Refused, "", {4}, Earlier::Nothing, {4, 5}, "3"},
        {"the run ended before the strike",
         Strike::RunEndsBeforeIt,
         delivered,
         {2},
         Earlier::Nothing,
         {2, 5},
         "3,4"},
        {"an earlier version's marker", Strike::Refused, "", {4}, Earlier::Marker, {1, 2, 4, 5}, "3"},
        {"an earlier version's record", Strike::Refused, "", {4}, Earlier::Record, {4, 5}, "3"},
        {"an earlier version's rows under the writing line",
         Strike::Refused,
         "",
         {4},
         Earlier::RowsUnderTheWritingLine,
         {1, 2, 3, 4, 5},
         "3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
            std::filesystem::remove_all(entry.path());
        ASSERT_EQ(exec("DELETE FROM items; INSERT INTO items (id, content) VALUES (1, 'a'), (2, 'b'), "
                       "(3, 'c'), (4, 'd'), (5, 'e');"),
                  SQLITE_OK);
        // The record shares its file with another (a log the store could not take): a strike is a
        // settlement appended to it, which the file refuses while it is read-only.
        const auto retryWithStrikesRefused = [&](Run& run) {
            const bool refused = c.strike == Strike::Refused;
            for (const auto& file : heldFiles())
                if (refused) std::filesystem::permissions(file, std::filesystem::perms::owner_read);
            {
                std::optional<WithoutFilePermissionOverride> asAnyUser;
                if (refused) asAnyUser.emplace();
                EXPECT_EQ(run.pending.retry(db), SQLITE_OK);
            }
            for (const auto& file : heldFiles())
                std::filesystem::permissions(
                    file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        };
        {
            Run first(onDisk, held);
            disk.fillLeaving(0);
            ASSERT_TRUE(first.pending.mark(db, {1, 2}));
            ASSERT_NE(first.records.append("a log kept beside the store"), 0u);
            ASSERT_FALSE(std::filesystem::exists(onDisk));
            std::filesystem::remove(disk.path() / "filler");
            if (c.strike == Strike::RunEndsBeforeIt) {
                gEndingAtTheSyncAfter = onDisk;
                const pid_t child = ::fork();
                if (child == 0) {
                    observeDiskSyncs(endOnceTheMarkerStands);
                    first.pending.retry(db);
                    ::_exit(0);
                }
                int status = 0;
                ASSERT_EQ(::waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kEndedAtDiskSync) << status;
            } else {
                retryWithStrikesRefused(first);
            }
        }
        if (c.strike == Strike::RunEndsBeforeIt) {
            Run resumed(onDisk, held);
            EXPECT_EQ(resumed.pending.ids(), (std::vector<int64_t>{1, 2}));
            retryWithStrikesRefused(resumed);
        }
        ASSERT_EQ(count(), "3");
        {
            // As a store does at its start: a row that is gone is forgotten, the record struck.
            Run later(onDisk, held);
            retryWithStrikesRefused(later);
            EXPECT_TRUE(later.pending.empty());
            EXPECT_EQ(c.then[0] ? exec(c.then) : SQLITE_OK, SQLITE_OK);
            if (!c.marked.empty()) {
                ASSERT_TRUE(later.pending.mark(db, c.marked));
            }
            EXPECT_TRUE(readByEarlierVersions(textOf(onDisk))) << textOf(onDisk);
            // A record kept after the marker, in the run that wrote it: it wins over it.
            disk.fillLeaving(0);
            EXPECT_TRUE(later.pending.mark(db, {5}));
            std::filesystem::remove(disk.path() / "filler");
        }
        const auto withoutWritingLine = [](const std::string& text) {
            const size_t second = text.find('\n') + 1;
            return text.substr(0, second) + text.substr(text.find('\n', second) + 1);
        };
        if (c.earlier == Earlier::RowsUnderTheWritingLine) {
            std::ofstream(onDisk, std::ios::app) << "3 12345\n";
        }
        if (c.earlier == Earlier::Marker) {
            const std::string earlier = withoutWritingLine(textOf(onDisk));
            std::ofstream(onDisk) << earlier;
        }
        if (c.earlier == Earlier::Record) {
            HeldRecords records(held, 1 << 20, 16 * 1024);
            for (const auto& record : records.takeUp()) {
                if (record.bytes.find("\n1 ") == std::string::npos) continue;
                ASSERT_TRUE(records.settle({record.id}));
                ASSERT_NE(records.append(withoutWritingLine(record.bytes)), 0u);
            }
        }
        Run next(onDisk, held);
        EXPECT_EQ(next.pending.ids(), c.pendingNext);
        EXPECT_EQ(next.pending.retry(db), SQLITE_OK);
        EXPECT_EQ(itemIdsLeft(db), c.afterRetry);
        EXPECT_EQ(next.records.count(), 1u) << "the records of rows struck, the log's kept";
    }
}

// A marker that could not be read (its mode changed) is left as it is, and the next is written beside
// it without its rows. Once both can be read again, each row is as the later one says, and a row only
// the earlier one holds still goes: row 2, given to another row that was delivered in turn, is
// deleted, and row 3 too.
TEST_F(PendingRowDeletionsTest, AMarkerWrittenBesideOneThatCouldNotBeReadSaysWhatItsRowsHold) {
    ScopedManualClock clock;
    ASSERT_TRUE(deletions().mark(db, {2, 3}));
    std::filesystem::permissions(marker, std::filesystem::perms::none);
    {
        WithoutFilePermissionOverride asAnyUser;
        PendingRowDeletions unreadable = deletions();
        unreadable.load();
        EXPECT_TRUE(unreadable.empty());
        ASSERT_EQ(exec("UPDATE items SET content = 'delivered' WHERE id = 2"), SQLITE_OK);
        clock->advance(60);
        ASSERT_TRUE(unreadable.mark(db, {2}));
    }
    ASSERT_TRUE(std::filesystem::exists(marker.string() + "-2"));
    std::filesystem::permissions(marker,
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    PendingRowDeletions nextRun = deletions();
    nextRun.load();
    EXPECT_EQ(nextRun.ids(), (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(nextRun.retry(db), SQLITE_OK);
    EXPECT_EQ(count("id IN (2, 3)"), "0");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A file made anew (its ids given again from 1) strikes the rows an earlier run kept among the held
// records unread; where the strike is refused (the records' file made read-only), the marker says so
// even with no row, also after the clock was set back, and the launch after does not hold back the
// new row that was given id 2.
TEST_F(PendingRowDeletionsTest, ARecordAFileMadeAnewCannotStrikeHoldsBackNoRowOfTheNewFile) {
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.sqlite.pending-deletions";
    const std::filesystem::path held = disk.path() / "store.sqlite.held-records";
    {
        ScopedManualClock later(2000000000.0);
        HeldRecords records(held, 1 << 20, 16 * 1024);
        PendingRowDeletions pending(onDisk, "items", "id", "content");
        pending.keepBesideIn(&records);
        pending.load();
        ASSERT_TRUE(records.takeUp().empty());
        ASSERT_TRUE(pending.mark(db, {1}));
        disk.fillLeaving(0);
        ASSERT_TRUE(pending.mark(db, {2}));
        ASSERT_NE(records.append("a log kept beside the store"), 0u);
        std::filesystem::remove(disk.path() / "filler");
    }
    ASSERT_EQ(exec("DELETE FROM items; INSERT INTO items (id, content) VALUES (1, 'new a'), (2, 'new b')"),
              SQLITE_OK);
    std::vector<std::filesystem::path> heldFiles;
    for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
        if (entry.path().filename().string().starts_with("store.sqlite.held-records"))
            heldFiles.push_back(entry.path());
    {
        ScopedManualClock setBack;
        HeldRecords records(held, 1 << 20, 16 * 1024);
        PendingRowDeletions madeAnew(onDisk, "items", "id", "content");
        madeAnew.keepBesideIn(&records);
        madeAnew.forgetAll();
        const std::vector<HeldRecords::Record> taken = records.takeUp();
        // Made read-only once read: the strike, a settlement appended, is refused.
        for (const auto& file : heldFiles)
            std::filesystem::permissions(file, std::filesystem::perms::owner_read);
        WithoutFilePermissionOverride asAnyUser;
        for (const auto& record : taken) madeAnew.takeUpHeldRecord(record.id, record.bytes);
        EXPECT_TRUE(madeAnew.empty());
        EXPECT_EQ(madeAnew.retry(db), SQLITE_OK);
    }
    for (const auto& file : heldFiles) std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    HeldRecords records(held, 1 << 20, 16 * 1024);
    PendingRowDeletions nextRun(onDisk, "items", "id", "content");
    nextRun.keepBesideIn(&records);
    nextRun.load();
    for (const auto& record : records.takeUp()) nextRun.takeUpHeldRecord(record.id, record.bytes);
    EXPECT_TRUE(nextRun.empty());
    EXPECT_EQ(nextRun.retry(db), SQLITE_OK);
    EXPECT_EQ(records.count(), 1u) << "the record of rows struck, the log's kept";
    EXPECT_FALSE(std::filesystem::exists(onDisk)) << "once no record it was written after stands";
    EXPECT_EQ(count(), "2");
}

// Without held records to turn to, a marker the full disk refuses leaves the earlier one beside the
// path as it was: its rows still reach the next run.
TEST_F(PendingRowDeletionsTest, AFailedSaveLeavesTheEarlierMarkerBesideThePath) {
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.sqlite.pending-deletions";
    ::mkfifo(onDisk.c_str(), 0600);
    ASSERT_TRUE(PendingRowDeletions(onDisk, "items", "id", "content").mark(db, {1}, SQLITE_FULL));
    std::filesystem::remove(onDisk);
    disk.fillLeaving(0);
    PendingRowDeletions pending(onDisk, "items", "id", "content");
    pending.load();
    EXPECT_FALSE(pending.mark(db, {2}, SQLITE_FULL));
    PendingRowDeletions nextRun(onDisk, "items", "id", "content");
    nextRun.load();
    EXPECT_EQ(nextRun.ids(), std::vector<int64_t>{1});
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
