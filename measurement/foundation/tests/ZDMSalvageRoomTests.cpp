// The copy of a damaged database within the room the disk has: tables in their order until one does
// not fit, that one and those after it left in the damaged file whole; a disk with no room for even
// the first kept aside whole; and deliveries that cost the disk no second copy of what they delete.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/statvfs.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMRowSalvage.h"
#include "measurement/foundation/ZDMSqliteStore.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "platform/foundation/HeldRecordsInStore.h"
#include "platform/foundation/SQLiteFileSystem.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/SmallBlockFileSystem.h"

namespace fs = std::filesystem;

namespace {

// What waits to be delivered first, then what the events still to be bundled need. A note of a held
// record written into raw events goes where none of them is copied.
const ZDMRowSalvage kQueueFirst{
    {"queue", "user_attributes", held_records_sql::kTable, "raw_events_metadata", "raw_events"},
    {"DELETE FROM raw_events WHERE metadata_fingerprint NOT IN (SELECT metadata_fingerprint FROM "
     "raw_events_metadata)",
     "DELETE FROM held_records_stored WHERE row <> 0 AND record NOT IN (SELECT held_record FROM raw_events "
     "WHERE held_record IS NOT NULL)"}};

int64_t number(const std::string& text) {
    int64_t value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The rows of `table`; -1 where the file has no such table.
int64_t rowsOf(const std::string& file, const std::string& table) {
    RawFile raw(file);
    if (raw.rows("SELECT 1 FROM sqlite_master WHERE name = '" + table + "'").empty()) return -1;
    return number(raw.rows("SELECT count(*) FROM \"" + table + "\"").at(0));
}

int64_t freeBytes(const fs::path& directory) {
    struct statvfs status {};
    EXPECT_EQ(::statvfs(directory.c_str(), &status), 0);
    return static_cast<int64_t>(status.f_bavail) * static_cast<int64_t>(status.f_frsize);
}

struct Sizes {
    int queued;
    int queuedBytes;
    int rawEvents;
    int rawEventBytes;
};

// A file of the tables a salvage copies (the queue, user properties, notes of held events, raw
// events under one metadata row), with a leaf in the middle of the queue overwritten. The number of
// queued rows that still read.
void makeTables(RawFile& raw) {
    raw.exec("CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp INTEGER)");
    raw.exec("CREATE TABLE user_attributes (name TEXT PRIMARY KEY, value BLOB NOT NULL)");
    raw.exec(held_records_sql::kCreate);
    raw.exec("CREATE TABLE raw_events_metadata (metadata_fingerprint INTEGER PRIMARY KEY, data BLOB)");
    raw.exec(
        "CREATE TABLE raw_events (name TEXT, metadata_fingerprint INTEGER, data BLOB, held_record "
        "INTEGER)");
}

std::string rows(int count, const std::string& select) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(count) + ") " + select;
}

struct Leaf {
    int64_t page = 0, cells = 0, pageSize = 0;
};
Leaf middleLeafOf(const std::string& file, const std::string& table) {
    RawFile raw(file);
    const auto leaves = raw.rows("SELECT pageno || '|' || ncell FROM dbstat WHERE name = '" + table +
                                 "' AND pagetype = 'leaf' ORDER BY path");
    EXPECT_GE(leaves.size(), 3u);
    const std::string middle = leaves.at(leaves.size() / 2);
    return {number(middle.substr(0, middle.find('|'))), number(middle.substr(middle.find('|') + 1)),
            number(raw.rows("PRAGMA page_size").at(0))};
}

// Written in the file itself, past any log: what a sector gone bad leaves there.
void overwrite(const std::string& file, const Leaf& leaf) {
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((leaf.page - 1) * leaf.pageSize);
    const std::string garbage(static_cast<size_t>(leaf.pageSize), '\xAB');
    out.write(garbage.data(), leaf.pageSize);
    EXPECT_TRUE(out.good());
}

int64_t makeDamaged(const std::string& file, const Sizes& sizes) {
    {
        RawFile raw(file);
        makeTables(raw);
        const auto fill = [&](const std::string& insert, int count) { raw.exec(rows(count, insert)); };
        fill("INSERT INTO queue SELECT randomblob(" + std::to_string(sizes.queuedBytes) + "), i FROM n",
             sizes.queued);
        fill("INSERT INTO user_attributes SELECT 'p' || i, i FROM n", 5);
        raw.exec("INSERT INTO held_records_stored VALUES (11, 0)");
        raw.exec("INSERT INTO raw_events_metadata VALUES (7, x'0102')");
        fill("INSERT INTO raw_events SELECT 'e' || i, 7, randomblob(" + std::to_string(sizes.rawEventBytes) +
                 "), NULL FROM n",
             sizes.rawEvents);
        // A held event written into the last raw event, noted.
        raw.exec("UPDATE raw_events SET held_record = 12 WHERE rowid = (SELECT max(rowid) FROM raw_events)");
        raw.exec("INSERT INTO held_records_stored SELECT 12, max(rowid) FROM raw_events");
    }
    const Leaf middle = middleLeafOf(file, "queue");
    overwrite(file, middle);
    return sizes.queued - middle.cells;
}

// The rows of `table` in a copy, where the raw events were copied too or not.
int64_t rowsIn(const std::string& table, int64_t queued, const Sizes& sizes, bool rawEventsCopied) {
    if (table == "queue") return queued;
    if (table == "user_attributes") return 5;
    if (table == "raw_events") return sizes.rawEvents;
    if (table == held_records_sql::kTable) return rawEventsCopied ? 2 : 1;
    return 1;
}

std::vector<std::string> tablesFrom(size_t first) {
    return {kQueueFirst.tables.begin() + static_cast<std::ptrdiff_t>(first), kQueueFirst.tables.end()};
}

class SalvageRoom : public Database {};

}  // namespace

// A copy given exactly the room that the first tables take: those tables are in it with every row
// that reads, counted; the table that did not fit and every one after it are there empty, and the
// tally names them; a note of a held event written into raw events not copied is settled as the raw
// events are, unread. No journal is left beside the copy, and it outgrows its room by no more than
// the empty tables' pages (a root, and one of a key's index).
TEST_F(SalvageRoom, ACopyKeepsTheTablesThatFitItsRoomAndLeavesOutWholeTheRest) {
    const Sizes sizes{300, 100, 40, 200};
    const std::string damaged = path();
    fs::create_directories(fs::path(damaged).parent_path());
    const int64_t queued = makeDamaged(damaged, sizes);
    const std::string into = damaged + ".copy";
    for (size_t fitting = 0; fitting <= kQueueFirst.tables.size(); ++fitting) {
        SCOPED_TRACE(fitting);
        // The room a copy of the first tables alone takes.
        ZDMRowSalvage first = kQueueFirst;
        first.tables.resize(fitting);
        ASSERT_EQ(salvageReadableRows(damaged, into, first, INT64_MAX, sqliteFileSystemName(), nullptr),
                  SQLITE_OK);
        const int64_t room = fitting ? static_cast<int64_t>(fs::file_size(into)) : 0;

        ZDMSalvageTally tally;
        ASSERT_EQ(salvageReadableRows(damaged, into, kQueueFirst, room, sqliteFileSystemName(), &tally),
                  SQLITE_OK);
        EXPECT_LE(static_cast<int64_t>(fs::file_size(into)),
                  std::max<int64_t>(room, 4096) +
                      2 * 4096 * static_cast<int64_t>(kQueueFirst.tables.size() - fitting));
        EXPECT_FALSE(fs::exists(into + "-journal"));
        EXPECT_EQ(tally.leftForRoom, tablesFrom(fitting));
        int64_t copied = 0;
        for (size_t table = 0; table < kQueueFirst.tables.size(); ++table) {
            const std::string& name = kQueueFirst.tables[table];
            const int64_t expected =
                table < fitting ? rowsIn(name, queued, sizes, fitting == kQueueFirst.tables.size()) : 0;
            EXPECT_EQ(rowsOf(into, name), expected) << name;
            copied += std::max<int64_t>(expected, 0);
        }
        EXPECT_EQ(tally.copied, copied);
        const bool noteSettled = fitting > 2 && fitting < kQueueFirst.tables.size();
        EXPECT_EQ(tally.unread, (fitting ? sizes.queued - queued : 0) + (noteSettled ? 1 : 0));
        EXPECT_EQ(RawFile(into).rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
}

// The disk itself fills while the copy is made (its room was not known, or another program took
// it): the table being copied is rolled back, what it had written is given back to the disk, and
// the tables before it stay, sound.
TEST_F(SalvageRoom, ADiskThatFillsDuringTheCopyCostsTheTableItFilledInAndThoseAfter) {
    TestHome scratch;
    SmallBlockFileSystem disk(scratch.path(), "tmpfs", 1 << 20);
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const Sizes sizes{300, 100, 2000, 1000};
    const std::string damaged = path();
    fs::create_directories(fs::path(damaged).parent_path());
    const int64_t queued = makeDamaged(damaged, sizes);
    const std::string into = (disk.path() / "copy").string();
    const int64_t freeBefore = freeBytes(disk.path());

    ZDMSalvageTally tally;
    ASSERT_EQ(salvageReadableRows(damaged, into, kQueueFirst, INT64_MAX, sqliteFileSystemName(), &tally),
              SQLITE_OK);
    EXPECT_EQ(tally.leftForRoom, tablesFrom(4));
    EXPECT_EQ(rowsOf(into, "queue"), queued);
    EXPECT_EQ(rowsOf(into, "raw_events_metadata"), 1);
    EXPECT_EQ(rowsOf(into, "raw_events"), 0);
    EXPECT_EQ(rowsOf(into, held_records_sql::kTable), 1);
    EXPECT_EQ(tally.copied, queued + 5 + 1 + 1);
    EXPECT_EQ(RawFile(into).rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_GE(freeBytes(disk.path()), freeBefore - static_cast<int64_t>(fs::file_size(into)) - 4096);
}

namespace {
struct Disk {
    const char* name;
    uintmax_t bytes;
    Sizes sizes;
    uintmax_t staleCopy;  // a copy an earlier launch was killed making
    bool queueKept;       // else the damaged file is kept aside whole
};

class SalvageOnASmallDisk : public Database, public testing::WithParamInterface<Disk> {};
}  // namespace

// A damaged file larger than the room the disk can spare: the copy takes at most what leaves the
// disk room for the new file and its working files, and for deleting every row it copied. What
// waits to be delivered is kept where it fits, with a line naming what was left out; where not even
// that fits, the damaged file is kept aside whole, said in a line, and the store starts empty.
// Either way the damaged file is kept whole, no copy is left beside it (nor one a killed launch
// left, whose room counts as free), and the room the copy leaves is there after the open.
TEST_P(SalvageOnASmallDisk, TheCopyLeavesTheDiskItsRoomAndTheDamagedFileIsKeptWhole) {
    const Disk& given = GetParam();
    TestHome scratch;
    SmallBlockFileSystem disk(scratch.path(), "tmpfs", given.bytes);
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::string file = (disk.path() / "measurement.sql").string();
    const int64_t queued = makeDamaged(file, given.sizes);
    const auto damagedSize = fs::file_size(file);
    if (given.staleCopy) std::ofstream(file + ".salvaging") << std::string(given.staleCopy, 'x');
    const size_t saidKept = messagesOf(34027).size(), saidWhole = messagesOf(34028).size();

    Error error;
    auto store = ZDMSqliteStore::make(file, &error, kQueueFirst);
    ASSERT_TRUE(store) << error.description;
    store.reset();

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(disk.path()))
        if (const std::string name = entry.path().filename().string();
            name.starts_with("measurement.sql.corrupt-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm"))
            aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fs::file_size(aside[0]), damagedSize);
    for (const char* left : {".salvaging", ".salvaged", ".salvaging-journal"})
        EXPECT_FALSE(fs::exists(file + left)) << left;
    const auto copySize = static_cast<int64_t>(fs::file_size(file));
    EXPECT_GE(freeBytes(disk.path()), ZDMSqliteStore::kRoomLeftBesideACopy + copySize);
    const auto kept = messagesOf(34027), whole = messagesOf(34028);
    if (given.queueKept) {
        EXPECT_EQ(rowsOf(file, "queue"), queued);
        EXPECT_EQ(rowsOf(file, "raw_events"), 0);
        ASSERT_EQ(kept.size(), saidKept + 1);
        EXPECT_NE(kept.back().find("left out for want of room on the disk, and kept in the damaged file "
                                   "only: raw_events"),
                  std::string::npos)
            << kept.back();
        EXPECT_EQ(whole.size(), saidWhole);
    } else {
        EXPECT_EQ(rowsOf(file, "queue"), -1);
        EXPECT_EQ(kept.size(), saidKept);
        EXPECT_EQ(whole.size(), saidWhole + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Disks, SalvageOnASmallDisk,
    testing::Values(Disk{"TheQueueFitsTheRawEventsDoNot", 7 << 20, {600, 1000, 3000, 1000}, 1536 << 10, true},
                    Disk{"NotEvenTheQueueFits", 5 << 20, {3000, 1000, 20, 100}, 0, false},
                    Disk{"TheQueueFitsOnlyWithoutRoomToDeleteIt", 5 << 20, {1500, 1000, 20, 100}, 0, false},
                    Disk{"TheQueueFitsOnlyInTheRoomKeptFree", 3 << 20, {800, 1000, 20, 100}, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Delivering a backlog deletes it a batch at a time; sqlite built to overwrite what it deletes would
// write every freed page once more into the log, so that the disk would need the backlog's size
// again. The log stays a small part of what was deleted.
TEST_F(SalvageRoom, DeliveringABacklogCostsTheLogLittleOfWhatItDeletes) {
    auto database = open();
    ASSERT_TRUE(database);
    constexpr int kBundles = 1200, kBytes = 4000;
    {
        RawFile raw(path());
        raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(kBundles) +
                 ") INSERT INTO queue (data, bundle_end_timestamp) SELECT randomblob(" +
                 std::to_string(kBytes) + "), i FROM n");
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    for (int first = 1; first <= kBundles; first += 100) {
        Value::Array batch;
        for (int row = first; row < first + 100; ++row) batch.push_back(Value(int64_t{row}));
        ASSERT_TRUE(database->deleteBundlesWithRowIDs(batch));
    }
    EXPECT_EQ(rowsOf(path(), "queue"), 0);
    EXPECT_LT(fs::file_size(path() + "-wal"), uintmax_t{kBundles} * kBytes / 4);
}

// The notes of held events are copied in one commit with the queue: any room that keeps the queue
// keeps the note that a held event is in it already, whatever the room leaves out, so that the
// event is not written, and sent, again.
TEST_F(SalvageRoom, TheNotesOfHeldEventsComeWithTheQueue) {
    const Sizes sizes{300, 100, 40, 200};
    const std::string damaged = path();
    fs::create_directories(fs::path(damaged).parent_path());
    const int64_t queued = makeDamaged(damaged, sizes);
    const std::string into = damaged + ".copy";
    const ZDMRowSalvage& salvage = ZDMDatabase::whatADamagedFileGivesUp();
    ASSERT_EQ(salvageReadableRows(damaged, into, salvage, INT64_MAX, sqliteFileSystemName(), nullptr),
              SQLITE_OK);
    const auto whole = static_cast<int64_t>(fs::file_size(into));
    int roomsThatKeptTheQueue = 0;
    for (int64_t room = 0; room <= whole; room += 4096) {
        SCOPED_TRACE(room);
        ASSERT_EQ(salvageReadableRows(damaged, into, salvage, room, sqliteFileSystemName(), nullptr),
                  SQLITE_OK);
        if (rowsOf(into, "queue") <= 0) continue;
        ++roomsThatKeptTheQueue;
        EXPECT_EQ(rowsOf(into, "queue"), queued);
        EXPECT_EQ(RawFile(into).rows("SELECT row FROM held_records_stored WHERE record = 11"),
                  std::vector<std::string>{"0"});
    }
    EXPECT_GT(roomsThatKeptTheQueue, 1);
}

// A process that ended without merging its write-ahead log (a crash, a power cut) left most of what
// it wrote in the log, and a page of raw events in the file itself went bad. The disk has less room
// than merging the log into the file would take, and more than the queue's copy: the open reads the
// log where it lies and keeps every queued bundle with the notes of held events, the disk keeps its
// room, and the damaged file is kept aside with its log, neither merged nor grown. The next open
// takes the copy as it stands.
TEST_F(SalvageRoom, AnUnmergedLogIsReadWhereItLiesOnADiskWithoutRoomToMergeIt) {
    TestHome scratch;
    SmallBlockFileSystem disk(scratch.path(), "tmpfs", 12 << 20);
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::string file = (disk.path() / "measurement.sql").string();
    {
        RawFile raw(file);
        makeTables(raw);
        raw.exec("INSERT INTO raw_events_metadata VALUES (7, x'0102')");
        raw.exec(rows(2000, "INSERT INTO raw_events SELECT 'e' || i, 7, randomblob(200), NULL FROM n"));
    }
    const Leaf leaf = middleLeafOf(file, "raw_events");
    constexpr int kBundles = 300;
    // Events bundled and deleted after the bundles were queued: the log holds their pages, which a
    // merge would add to the file.
    ASSERT_NO_FATAL_FAILURE(inAProcessThatEndsUnmerged(
        file, "PRAGMA journal_mode = WAL; " +
                  rows(kBundles, "INSERT INTO queue SELECT randomblob(800), i FROM n") +
                  "; INSERT INTO held_records_stored VALUES (11, 0); " +
                  rows(2000, "INSERT INTO raw_events SELECT 'b' || i, 7, randomblob(1000), NULL FROM n") +
                  "; DELETE FROM raw_events WHERE name LIKE 'b%'"));
    overwrite(file, leaf);
    const auto fileSize = fs::file_size(file), logSize = fs::file_size(file + "-wal");
    const int64_t leave = ZDMSqliteStore::kRoomLeftBesideACopy + (700 << 10);
    ASSERT_GT(static_cast<int64_t>(logSize), leave + (256 << 10));
    ASSERT_GT(freeBytes(disk.path()), leave) << "the disk is already fuller";
    std::ofstream(disk.path() / "others")
        << std::string(static_cast<size_t>(freeBytes(disk.path()) - leave), 'x');

    Error error;
    auto store = ZDMSqliteStore::make(file, &error, ZDMDatabase::whatADamagedFileGivesUp());
    ASSERT_TRUE(store) << error.description;
    store.reset();
    EXPECT_EQ(rowsOf(file, "queue"), kBundles);
    EXPECT_EQ(RawFile(file).rows("SELECT row FROM held_records_stored"), std::vector<std::string>{"0"});
    EXPECT_GE(freeBytes(disk.path()), ZDMSqliteStore::kRoomLeftBesideACopy);
    // The file kept aside and its log, by their sizes.
    const auto aside = [&] {
        std::vector<uintmax_t> files, logs;
        for (const auto& entry : fs::directory_iterator(disk.path()))
            if (const std::string name = entry.path().filename().string();
                name.starts_with("measurement.sql.corrupt-") && !name.ends_with("-shm"))
                (name.ends_with("-wal") ? logs : files).push_back(entry.file_size());
        return std::make_pair(files, logs);
    };
    const auto kept = aside();
    EXPECT_EQ(kept.first, std::vector<uintmax_t>{fileSize});
    EXPECT_EQ(kept.second, std::vector<uintmax_t>{logSize});

    store = ZDMSqliteStore::make(file, &error, ZDMDatabase::whatADamagedFileGivesUp());
    ASSERT_TRUE(store) << error.description;
    store.reset();
    EXPECT_EQ(rowsOf(file, "queue"), kBundles);
    EXPECT_EQ(aside(), kept);
}
