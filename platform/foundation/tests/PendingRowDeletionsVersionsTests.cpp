#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/testing/EarlierVersionsFiles.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/foundation/tests/ItemIds.h"
#include "testing/SmallBlockFileSystem.h"
#include "testing/WithoutFilePermissionOverride.h"

namespace {

using RowIds = PendingRowDeletions::RowIds;

// A table of five rows, ids 1 to 5 holding "a" to "e", beside a small disk that the marker and the
// held records are kept on, so that a test can fill it.
class PendingRowDeletionsVersionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
    }
    void TearDown() override { sqlite3_close(db); }

    void makeTable(RowIds rowIds) {
        const std::string table =
            std::string("DROP TABLE IF EXISTS items; CREATE TABLE items (id INTEGER PRIMARY KEY") +
            (rowIds == RowIds::NeverGivenAgain ? " AUTOINCREMENT" : "") +
            ", content TEXT); INSERT INTO items (content) VALUES ('a'), ('b'), ('c'), "
            "('d'), ('e');";
        ASSERT_EQ(exec(table.c_str()), SQLITE_OK);
        for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
            if (entry.path().filename() != "lost+found") std::filesystem::remove_all(entry.path());
    }
    int exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    std::string idsLeft() { return itemIdsLeft(db); }

    // A launch of the store: its held records taken up after its marker, as a store does at its start.
    struct Launch {
        Launch(const PendingRowDeletionsVersionsTest& test, RowIds rowIds)
            : records(test.held, 1 << 20, 16 * 1024), pending(test.marker, "items", "id", "content", rowIds) {
            pending.keepBesideIn(&records);
            pending.load();
            for (const auto& record : records.takeUp())
                EXPECT_TRUE(pending.takeUpHeldRecord(record.id, record.bytes));
        }
        HeldRecords records;
        PendingRowDeletions pending;
    };

    TestHome home;
    SmallBlockFileSystem disk{home.path() / "disk", "ext4"};
    std::filesystem::path database = home.path() / "store.sqlite";
    std::filesystem::path marker = disk.path() / "store.sqlite.pending-deletions";
    std::filesystem::path held = disk.path() / "store.sqlite.held-records";
    sqlite3* db = nullptr;
};

// Rows 1 and 2 are delivered and noted in this version's marker; then row 3 is delivered where neither
// its deletion nor the marker can be written, so a held record keeps it with no writing known: kept by
// the earlier version (which reads the marker as its own, and writes records without a writing line),
// or by this version where the marker could not be read (its mode changed) on a full disk. The
// launch after, which reads the marker again, deletes row 3 too where the table never gives an id
// twice: no delivered row goes again. Where ids may be given again, row 3 stays to be sent again
// rather than a row of its id still to be sent being lost.
TEST_F(PendingRowDeletionsVersionsTest, ARecordKeptAfterTheMarkerWithNoWritingKnownDeletesItsRows) {
    enum class KeptBy { TheEarlierVersion, ThisVersionWithTheMarkerUnreadable };
    for (const RowIds rowIds : {RowIds::NeverGivenAgain, RowIds::MayBeGivenAgain}) {
        for (const KeptBy keptBy : {KeptBy::TheEarlierVersion, KeptBy::ThisVersionWithTheMarkerUnreadable}) {
            SCOPED_TRACE(
                std::string(rowIds == RowIds::NeverGivenAgain ? "ids never given twice" : "ids given again") +
                (keptBy == KeptBy::TheEarlierVersion ? ", kept by the earlier version"
                                                     : ", kept while the marker could not be read"));
            makeTable(rowIds);
            ScopedManualClock clock;
            {
                Launch first(*this, rowIds);
                ASSERT_TRUE(first.pending.mark(db, {1, 2}));
                ASSERT_TRUE(std::filesystem::exists(marker));
            }
            clock->advance(60);
            if (keptBy == KeptBy::TheEarlierVersion) {
                const std::string record =
                    earlier_versions::markerText({{3, earlier_versions::rowFingerprint("c")}});
                std::ofstream(held, std::ios::binary) << earlier_versions::heldRecordsFile({{7, record}});
            } else {
                std::filesystem::permissions(marker, std::filesystem::perms::none);
                {
                    WithoutFilePermissionOverride asAnyUser;
                    Launch unreadable(*this, rowIds);
                    EXPECT_TRUE(unreadable.pending.empty());
                    disk.fillLeaving(0);
                    ASSERT_TRUE(unreadable.pending.mark(db, {3}));
                    ASSERT_EQ(unreadable.records.count(), 1u) << "kept among the held records";
                }
                std::filesystem::remove(disk.path() / "filler");
                std::filesystem::permissions(
                    marker, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            }
            const bool applied = rowIds == RowIds::NeverGivenAgain;
            {
                Launch next(*this, rowIds);
                EXPECT_EQ(next.pending.ids(),
                          (applied ? std::vector<int64_t>{1, 2, 3} : std::vector<int64_t>{1, 2}));
                EXPECT_EQ(next.pending.retry(db), SQLITE_OK);
                EXPECT_EQ(idsLeft(), applied ? "4,5" : "3,4,5");
                EXPECT_EQ(next.records.count(), 0u) << "the record struck";
            }
            Launch after(*this, rowIds);
            EXPECT_TRUE(after.pending.empty());
            EXPECT_FALSE(std::filesystem::exists(marker));
        }
    }
}

// Records older than the marker, where ids are never given twice: a row the marker holds is as the
// marker says (row 3, changed in place and marked again since, goes as it is now); a row only the
// records hold is as the later of them says (row 5, changed in place between the two).
TEST_F(PendingRowDeletionsVersionsTest, AMarkerOrALaterRecordSaysWhatARowHoldsOverAnOlderRecord) {
    makeTable(RowIds::NeverGivenAgain);
    ASSERT_EQ(exec("UPDATE items SET content = 'c, changed' WHERE id = 3;"
                   "UPDATE items SET content = 'e, changed' WHERE id = 5;"),
              SQLITE_OK);
    {
        Launch first(*this, RowIds::NeverGivenAgain);
        ASSERT_TRUE(first.pending.mark(db, {3}));
    }
    using earlier_versions::markerText;
    using earlier_versions::rowFingerprint;
    std::ofstream(held, std::ios::binary) << earlier_versions::heldRecordsFile(
        {{7, markerText({{3, rowFingerprint("c")}, {4, rowFingerprint("d")}, {5, rowFingerprint("e")}})},
         {8, markerText({{5, rowFingerprint("e, changed")}})}});
    Launch next(*this, RowIds::NeverGivenAgain);
    EXPECT_EQ(next.pending.ids(), (std::vector<int64_t>{3, 4, 5}));
    EXPECT_EQ(next.pending.retry(db), SQLITE_OK);
    EXPECT_EQ(idsLeft(), "1,2");
}

// A record of this version kept after the marker (on a full disk, while something else stood at the
// records' path) between two of the earlier version's: what it says of row 5, whose content changed
// in place, holds over what either of the others says, whichever comes after it.
TEST_F(PendingRowDeletionsVersionsTest, ARecordOfAWritingKnownSaysWhatARowHoldsOverRecordsOfNone) {
    makeTable(RowIds::NeverGivenAgain);
    ASSERT_EQ(exec("UPDATE items SET content = 'e, changed' WHERE id = 5"), SQLITE_OK);
    {
        Launch first(*this, RowIds::NeverGivenAgain);
        ASSERT_TRUE(first.pending.mark(db, {3}));
    }
    std::filesystem::create_directory(held);
    {
        Launch fullDisk(*this, RowIds::NeverGivenAgain);
        disk.fillLeaving(0);
        ASSERT_TRUE(fullDisk.pending.mark(db, {5}));
        ASSERT_EQ(fullDisk.records.currentFile(), held.string() + "-2");
    }
    std::filesystem::remove(disk.path() / "filler");
    std::filesystem::remove(held);
    using earlier_versions::markerText;
    using earlier_versions::rowFingerprint;
    for (const auto& place : {held, std::filesystem::path(held.string() + "-3")})
        std::ofstream(place, std::ios::binary)
            << earlier_versions::heldRecordsFile({{7, markerText({{5, rowFingerprint("e")}})}});
    Launch next(*this, RowIds::NeverGivenAgain);
    EXPECT_EQ(next.pending.ids(), (std::vector<int64_t>{3, 5}));
    EXPECT_EQ(next.pending.retry(db), SQLITE_OK);
    EXPECT_EQ(idsLeft(), "1,2,4");
}

// Markers side by side, each written while the others could not be read (their mode changed), row 2
// changed in place and marked again each time: the first place holds the oldest writing, the second
// the newest, rewritten last, and the third one between. What the newest says is what the row holds,
// whichever is read after it, and the row goes.
TEST_F(PendingRowDeletionsVersionsTest, BesideOtherMarkersTheNewestWritingSaysWhatARowHolds) {
    makeTable(RowIds::MayBeGivenAgain);
    ScopedManualClock clock;
    const auto place = [&](int n) {
        return n == 1 ? marker : std::filesystem::path(marker.string() + "-" + std::to_string(n));
    };
    const auto readable = [&](int n, bool yes) {
        std::filesystem::permissions(
            place(n), yes ? std::filesystem::perms::owner_read | std::filesystem::perms::owner_write
                          : std::filesystem::perms::none);
    };
    const auto markRow2As = [&](const char* content) {
        const std::string update = std::string("UPDATE items SET content = '") + content + "' WHERE id = 2";
        ASSERT_EQ(exec(update.c_str()), SQLITE_OK);
        clock->advance(10);
        WithoutFilePermissionOverride asAnyUser;
        PendingRowDeletions pending(marker, "items", "id", "content");
        pending.load();
        ASSERT_TRUE(pending.mark(db, {2}));
    };
    markRow2As("first");
    readable(1, false);
    markRow2As("second");
    readable(2, false);
    markRow2As("third");
    readable(2, true);
    readable(3, false);
    markRow2As("fourth");
    for (const int n : {1, 2, 3}) readable(n, true);
    PendingRowDeletions next(marker, "items", "id", "content");
    next.load();
    EXPECT_EQ(next.ids(), std::vector<int64_t>{2});
    EXPECT_EQ(next.retry(db), SQLITE_OK);
    EXPECT_EQ(idsLeft(), "1,3,4,5");
}

}  // namespace
