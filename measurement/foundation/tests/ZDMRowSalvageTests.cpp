// The repair of a damaged measurement database over real sqlite files: what waits for delivery is
// kept whatever else the file holds, the rows under a damaged interior page are found again from
// their leaves, a sound file's values come over exactly, and a file that refuses a read or a write
// is never taken for a damaged or a missing one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMLeafPages.h"
#include "measurement/foundation/ZDMRowSalvage.h"
#include "measurement/foundation/tests/DamagedFile.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/HeldRecordsInStore.h"
#include "platform/foundation/testing/ShortBusyWait.h"

namespace fs = std::filesystem;
using namespace damaged_file;

namespace {

const std::string kNotKnown =
    " could not be read is not known (the damage leaves no readable row to bound it)";

class Repair : public Database {
  protected:
    void removeEveryFile() const { damaged_file::removeEveryFileOf(path()); }
    // User properties, one raw event's metadata and one note of a held event, beside the queue.
    void fillTheSmallTables() {
        RawFile file(path());
        file.exec("INSERT INTO raw_events_metadata VALUES (7, x'0102')");
        file.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
            "INSERT INTO user_attributes (name, set_timestamp, value) SELECT 'p' || i, i, i FROM n");
        file.exec(held_records_sql::kCreate);
        file.exec("INSERT INTO held_records_stored VALUES (11, 0)");
    }
    void rawEvents(int count) {
        RawFile(path()).exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(count) +
                             ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data) "
                             "SELECT 'e' || i, i, 7, randomblob(40) FROM n");
    }
    // The library's file, the small tables beside `bundles` queued bundles of `bytes` bytes each and
    // `events` raw events, nothing of it left in the log.
    void fill(int bundles, int bytes, int events) {
        removeEveryFile();
        ASSERT_TRUE(open());
        fillTheSmallTables();
        RawFile(path()).exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(bundles) +
                             ") INSERT INTO queue (data, bundle_end_timestamp) SELECT randomblob(" +
                             std::to_string(bytes) + "), i FROM n");
        if (events > 0) rawEvents(events);
        RawFile(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // The line the repair logged, with what it says past the counts.
    struct Said {
        int64_t copied = -1, unread = -1;
        std::string rest;
    };
    Said said() {
        const auto lines = messagesOf(34027);
        EXPECT_FALSE(lines.empty());
        if (lines.empty()) return {};
        const std::string& line = lines.back();
        const std::string copiedAfter = "in the new one: ", unreadAfter = "rows that could not be read: ";
        Said out;
        const size_t copied = line.find(copiedAfter), unread = line.find(unreadAfter);
        if (copied == std::string::npos || unread == std::string::npos) return out;
        out.copied = number(line.substr(copied + copiedAfter.size()));
        const size_t digits = unread + unreadAfter.size();
        out.unread = number(line.substr(digits));
        const size_t end = line.find_first_not_of("0123456789", digits);
        out.rest = end == std::string::npos ? "" : line.substr(end);
        return out;
    }
};

std::shared_ptr<ZDMPBMeasurementBundle> bundleNamed(int index) {
    auto bundle = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
    ZDMPBSetString(bundle.get(), 14, "app");
    ZDMPBSetInt64(bundle.get(), 5, 1767225600000 + index);
    // The device model tells the bundles apart.
    ZDMPBSetString(bundle.get(), 10, "bundle " + std::to_string(index));
    return bundle;
}

}  // namespace

// 250,000 raw events, 300 bundles waiting for delivery and one damaged page of the raw events: the
// repair keeps every bundle (read back by the database's own reading of the queue), every user
// property and note, and every raw event but those of the damaged page, and says how many those were.
TEST_F(Repair, WhatWaitsForDeliveryIsKeptWhateverTheRawEventsHold) {
    constexpr int kBundles = 300, kRawEvents = 250000;
    {
        auto database = open();
        ASSERT_TRUE(database);
        ASSERT_TRUE(database->performUnitOfWork([&] {
            for (int i = 0; i < kBundles; ++i)
                ASSERT_TRUE(database->insertBundle(bundleNamed(i).get(), false));
        }));
    }
    fillTheSmallTables();
    rawEvents(kRawEvents);
    const auto leaves = pagesOf(path(), "raw_events", "leaf");
    ASSERT_GT(leaves.size(), 100u);
    const Page damaged = leaves.at(leaves.size() / 2);
    overwritePage(path(), damaged.number);

    auto database = open();
    ASSERT_TRUE(database);
    const auto queued = database->queryBundlesWithCountLimit(1000, int64_t{1} << 40);
    ASSERT_TRUE(queued);
    std::set<std::string> names;
    for (const auto& [bundle, rowid] : *queued) names.insert(ZDMPBGetString(bundle.get(), 10).value_or(""));
    EXPECT_EQ(names.size(), size_t{kBundles});
    EXPECT_TRUE(names.contains("bundle 0") && names.contains("bundle 299"));
    EXPECT_EQ(rowsOf(path(), "user_attributes"), 5);
    EXPECT_EQ(rowsOf(path(), held_records_sql::kTable), 1);
    EXPECT_EQ(rowsOf(path(), "raw_events"), kRawEvents - damaged.cells);
    const Said line = said();
    EXPECT_EQ(line.copied, kBundles + 5 + 1 + 1 + kRawEvents - damaged.cells);
    EXPECT_EQ(line.unread, damaged.cells);
    EXPECT_EQ(line.rest, "");
}

// A bound of page reads met in the raw events costs the raw events alone: the tables before them in
// the repair's order are whole, and the line says where the copy stopped.
TEST_F(Repair, ABoundMetInTheRawEventsCostsThemAlone) {
    fill(300, 500, 20000);
    ZDMRowSalvage salvage = ZDMDatabase::whatADamagedFileGivesUp();
    salvage.readBound = 200;
    const std::string into = path() + ".copy";
    ZDMSalvageTally tally;
    ASSERT_EQ(salvageReadableRows(path(), into, salvage, INT64_MAX, nullptr, &tally), SQLITE_OK);
    EXPECT_TRUE(tally.bounded);
    EXPECT_EQ(tally.bound, 200);
    EXPECT_EQ(rowsOf(into, "queue"), 300);
    EXPECT_EQ(rowsOf(into, "user_attributes"), 5);
    EXPECT_EQ(rowsOf(into, held_records_sql::kTable), 1);
    EXPECT_EQ(rowsOf(into, "raw_events_metadata"), 1);
    EXPECT_LT(rowsOf(into, "raw_events"), 20000);
}

// One damaged page of the queue's tree among 3,000 bundles of 1 KB. Under an interior page (or the
// root) every row whose leaf reads is kept, and where every other page of the file is explained
// nothing is said lost; a damaged leaf under it too costs that leaf, whose count the keys cannot
// bound at the tree's ends. A leaf that two tables of one shape, both damaged, could own goes to
// neither.
TEST_F(Repair, EveryRowOnAReadableLeafUnderADamagedPageIsKept) {
    constexpr int kQueued = 3000;
    bool rawEventsToo = false;
    struct Expected {
        int64_t queued = kQueued, unread = 0;
        std::string rest;
    };
    const auto interiors = [](const std::string& file) {
        std::vector<Page> out;
        for (const Page& page : pagesOf(file, "queue", "internal"))
            if (page.path != "/") out.push_back(page);
        EXPECT_GE(out.size(), 2u);
        return out;
    };
    const auto cellsUnder = [](const std::string& file, const std::string& table, const Page& interior) {
        int64_t cells = 0;
        for (const Page& leaf : pagesOf(file, table, "leaf"))
            if (leaf.path.starts_with(interior.path)) cells += leaf.cells;
        return cells;
    };
    const struct {
        const char* name;
        std::function<Expected(const std::string&)> damage;
    } cases[] = {
        {"an interior page at the right end",
         [&](const std::string& file) {
             overwritePage(file, interiors(file).back().number);
             return Expected{};
         }},
        {"an interior page at the left end",
         [&](const std::string& file) {
             overwritePage(file, interiors(file).front().number);
             return Expected{};
         }},
        {"the root",
         [&](const std::string& file) {
             overwritePage(file, rootOf(file, "queue"));
             return Expected{};
         }},
        {"an interior page and a leaf under it",
         [&](const std::string& file) {
             const Page interior = interiors(file).back();
             Page leaf{};
             for (const Page& candidate : pagesOf(file, "queue", "leaf"))
                 if (candidate.path.starts_with(interior.path)) leaf = candidate;
             overwritePage(file, interior.number);
             overwritePage(file, leaf.number);
             return Expected{kQueued - leaf.cells, 0, "; how many rows of queue" + kNotKnown};
         }},
        // Their leaves hold records of other shapes (the raw events have six columns, two NOT NULL
        // numbers among them) under the same row IDs, and the raw events' root bounds none: each
        // leaf goes back to its own table.
        {"an interior page beside a damaged interior page of the raw events",
         [&](const std::string& file) {
             rawEventsToo = true;
             rawEvents(kQueued);
             overwritePage(file, rootOf(file, "raw_events"));
             overwritePage(file, interiors(file).back().number);
             return Expected{};
         }},
        // The same shape under other row IDs: the keys beside each damaged page tell which tree a
        // leaf hung in (the queue's first interior page holds the lowest row IDs, the other table's
        // last one row IDs above all of the queue's).
        {"an interior page beside a damaged table of the same shape and other row IDs",
         [&](const std::string& file) {
             RawFile(file).exec(
                 "CREATE TABLE twin (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime "
                 "INTEGER, retry_count INTEGER); INSERT INTO twin (rowid, data, bundle_end_timestamp) SELECT "
                 "rowid + 10000, data, bundle_end_timestamp FROM queue ORDER BY rowid");
             std::vector<Page> twins;
             for (const Page& page : pagesOf(file, "twin", "internal"))
                 if (page.path != "/") twins.push_back(page);
             EXPECT_GE(twins.size(), 2u);
             overwritePage(file, twins.back().number);
             overwritePage(file, interiors(file).front().number);
             return Expected{};
         }},
        {"an interior page beside a damaged table of the same shape",
         [&](const std::string& file) {
             RawFile(file).exec(
                 "CREATE TABLE twin (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime "
                 "INTEGER, retry_count INTEGER); INSERT INTO twin SELECT * FROM queue ORDER BY rowid");
             const Page interior = interiors(file).back();
             const int64_t under = cellsUnder(file, "queue", interior);
             for (const Page& page : pagesOf(file, "twin", "internal"))
                 if (page.path != "/") overwritePage(file, page.number);
             overwritePage(file, interior.number);
             return Expected{kQueued - under, 0, "; how many rows of queue" + kNotKnown};
         }},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        removeEveryFile();
        ASSERT_TRUE(open());
        fillTheSmallTables();
        rawEventsToo = false;
        RawFile(path()).exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            std::to_string(kQueued) +
            ") INSERT INTO queue (data, bundle_end_timestamp) SELECT randomblob(1000), i FROM n");
        rawEvents(20);
        const Expected expected = damage.damage(path());
        const int64_t rawEventsKept = rawEventsToo ? kQueued + 20 : 20;

        ASSERT_TRUE(open());
        EXPECT_EQ(rowsOf(path(), "raw_events"), rawEventsKept);
        EXPECT_EQ(rowsOf(path(), "queue"), expected.queued);
        EXPECT_EQ(RawFile(path()).rows("SELECT count(*) FROM queue WHERE length(data) = 1000 AND rowid = "
                                       "bundle_end_timestamp"),
                  std::vector<std::string>{std::to_string(expected.queued)});
        EXPECT_EQ(rowsOf(path(), "user_attributes"), 5);
        EXPECT_EQ(RawFile(path()).rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        const Said line = said();
        EXPECT_EQ(line.copied, expected.queued + rawEventsKept + 5 + 1 + 1);
        EXPECT_EQ(line.unread, expected.unread);
        EXPECT_EQ(line.rest, expected.rest);
    }
}

namespace {
// Values of every kind the file format stores, in rows written before a column was added too, in
// each of the three text encodings.
void writeEveryKind(const std::string& file, const char* encoding) {
    RawFile raw(file);
    raw.exec(std::string("PRAGMA encoding = '") + encoding + "'");
    raw.exec("CREATE TABLE kinds (id INTEGER PRIMARY KEY, a, b TEXT, c REAL)");
    raw.exec(
        "INSERT INTO kinds (id, a, b, c) VALUES (1, NULL, '', 0.5), (2, 0, 'x', -1e300), (3, 1, 'ü€𝄞', 2), "
        "(4, -1, NULL, NULL), (5, 127, 't', 1), (6, -32768, 't', 1), (7, 8388607, 't', 1), "
        "(8, -2147483648, 't', 1), (9, 140737488355327, 't', 1), (10, -9223372036854775808, 't', 1), "
        "(11, 9223372036854775807, 't', 1), (12, x'', 't', 1), (13, x'00ff', 't', 1), "
        "(-5, randomblob(20000), 't', 1), (14, 3.25, 't', 1)");
    raw.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
        "INSERT INTO kinds (id, a, b, c) SELECT 100 + i, randomblob(i * 97), hex(randomblob(i * 41)), i FROM "
        "n");
    raw.exec("ALTER TABLE kinds ADD COLUMN d TEXT DEFAULT 'added'");
    raw.exec("INSERT INTO kinds (id, a, d) VALUES (500, 'after', 'written')");
}
}  // namespace

// A sound file comes over value for value, row ID for row ID: integers of every width, reals, text
// in the file's encoding, empty and spilled blobs, a row ID alias, and rows older than a column,
// which read as its default.
TEST_F(Repair, ASoundFileComesOverValueForValue) {
    for (const char* encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
        SCOPED_TRACE(encoding);
        removeEveryFile();
        const std::string file = path(), into = path() + ".copy";
        writeEveryKind(file, encoding);
        ZDMSalvageTally tally;
        ASSERT_EQ(salvageReadableRows(file, into, ZDMRowSalvage{{"kinds"}, {}}, INT64_MAX, nullptr, &tally),
                  SQLITE_OK);
        EXPECT_EQ(tally.copied, rowsOf(file, "kinds"));
        EXPECT_EQ(tally.unread, 0);
        EXPECT_TRUE(tally.uncounted.empty());
        const std::string rows =
            "SELECT rowid, id, typeof(a), quote(a), typeof(b), b, typeof(c), quote(c), d FROM kinds ORDER BY "
            "rowid";
        const auto written = RawFile(file).rows(rows);
        EXPECT_EQ(written.size(), 76u);
        EXPECT_EQ(RawFile(into).rows(rows), written);
    }
}

// A table the file never had is no loss: the line names no table whose rows are not known.
TEST_F(Repair, ATableTheFileNeverHadCostsNothing) {
    writeEveryKind(path(), "UTF-8");
    ZDMSalvageTally tally;
    ASSERT_EQ(salvageReadableRows(path(), path() + ".copy", ZDMRowSalvage{{"absent", "kinds"}, {}}, INT64_MAX,
                                  nullptr, &tally),
              SQLITE_OK);
    EXPECT_TRUE(tally.uncounted.empty());
    EXPECT_EQ(tally.copied, rowsOf(path(), "kinds"));
}

// A declaration the copy cannot make (its text damaged on the schema's page, the page still whole
// as a page) costs its table, whose rows cannot be counted: the line says its loss is not known,
// and every other table comes over.
TEST_F(Repair, ATableWhoseDeclarationDoesNotReadIsSaidNotKnown) {
    ASSERT_TRUE(open());
    fillTheSmallTables();
    RawFile(path()).exec(
        "INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'01', 1), (x'02', 2);"
        "PRAGMA wal_checkpoint(TRUNCATE)");
    const std::string create =
        RawFile(path()).rows("SELECT sql FROM sqlite_master WHERE name = 'queue'").at(0);
    std::string bytes;
    {
        std::ifstream in(path(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t at = bytes.find(create);
    ASSERT_NE(at, std::string::npos);
    // The text keeps its length: the record reads, the statement does not.
    bytes[at + create.find('(')] = ')';
    std::ofstream(path(), std::ios::binary | std::ios::in) << bytes;
    const std::string copy = path() + ".copy";
    ZDMSalvageTally tally;
    ASSERT_EQ(
        salvageReadableRows(path(), copy, ZDMDatabase::whatADamagedFileGivesUp(), INT64_MAX, nullptr, &tally),
        SQLITE_OK);
    EXPECT_EQ(tally.uncounted, std::vector<std::string>{"queue"});
    EXPECT_EQ(RawFile(copy).rows("SELECT count(*) FROM user_attributes"), std::vector<std::string>{"5"});
}

namespace {
// sqlite's own file system, except that one offset of the damaged file refuses its read and the
// copy may refuse every write, as a failing disk and a full one do. A disk of `copyRoom` bytes for
// the copy refuses a write that grows the copy's file past them, and from then on every write that
// grows a file of the copy (its journal included), as a disk that filled up does; with
// `busyOnceFull` the copy's write lock is refused from then on too (another program holds it).
namespace faults {
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool copy, journal;
};
sqlite3_vfs* real = nullptr;
sqlite3_vfs vfs;
sqlite3_io_methods methods;
int64_t refusedRead = -1;
bool refuseWrites = false;
int64_t copyRoom = -1;
bool full = false, busyOnceFull = false;
int refusals = 0;  // reads and writes refused

sqlite3_file* inner(sqlite3_file* file) {
    return reinterpret_cast<File*>(file)->real;
}
int xClose(sqlite3_file* file) {
    const int result = inner(file)->pMethods ? inner(file)->pMethods->xClose(inner(file)) : SQLITE_OK;
    sqlite3_free(inner(file));
    return result;
}
int xRead(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
    if (!reinterpret_cast<File*>(file)->copy && refusedRead >= offset && refusedRead < offset + amount)
        return ++refusals, SQLITE_IOERR_READ;
    return inner(file)->pMethods->xRead(inner(file), into, amount, offset);
}
int xWrite(sqlite3_file* file, const void* from, int amount, sqlite3_int64 offset) {
    const File& wrapped = *reinterpret_cast<File*>(file);
    if (wrapped.copy && refuseWrites) return ++refusals, SQLITE_IOERR_WRITE;
    sqlite3_int64 size = 0;
    if (wrapped.copy && copyRoom >= 0 && inner(file)->pMethods->xFileSize(inner(file), &size) == SQLITE_OK &&
        offset + amount > size && (full || (!wrapped.journal && offset + amount > copyRoom))) {
        full = true;
        return ++refusals, SQLITE_FULL;
    }
    return inner(file)->pMethods->xWrite(inner(file), from, amount, offset);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
    return inner(f)->pMethods->xTruncate(inner(f), size);
}
int xSync(sqlite3_file* f, int flags) {
    return inner(f)->pMethods->xSync(inner(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
    return inner(f)->pMethods->xFileSize(inner(f), size);
}
int xLock(sqlite3_file* f, int lock) {
    if (reinterpret_cast<File*>(f)->copy && full && busyOnceFull && lock > SQLITE_LOCK_SHARED)
        return ++refusals, SQLITE_BUSY;
    return inner(f)->pMethods->xLock(inner(f), lock);
}
int xUnlock(sqlite3_file* f, int lock) {
    return inner(f)->pMethods->xUnlock(inner(f), lock);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
    return inner(f)->pMethods->xCheckReservedLock(inner(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
    return inner(f)->pMethods->xFileControl(inner(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
    return inner(f)->pMethods->xSectorSize(inner(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
    return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
}
int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
    return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
    inner(f)->pMethods->xShmBarrier(inner(f));
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
    return inner(f)->pMethods->xShmUnmap(inner(f), deleteFlag);
}

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* wrapped = reinterpret_cast<File*>(file);
    wrapped->real = static_cast<sqlite3_file*>(sqlite3_malloc(real->szOsFile));
    std::memset(wrapped->real, 0, static_cast<size_t>(real->szOsFile));
    wrapped->copy = name && std::string(name).find(".copy") != std::string::npos;
    wrapped->journal = name && std::string(name).ends_with("-journal");
    const int result = real->xOpen(real, name, wrapped->real, flags, outFlags);
    wrapped->base.pMethods = &methods;
    return result;
}

const char* install() {
    static const bool installed = [] {
        real = sqlite3_vfs_find(nullptr);
        vfs = *real;
        vfs.zName = "salvage-faults";
        vfs.szOsFile = sizeof(File);
        vfs.xOpen = xOpen;
        methods = {2,
                   xClose,
                   xRead,
                   xWrite,
                   xTruncate,
                   xSync,
                   xFileSize,
                   xLock,
                   xUnlock,
                   xCheckReservedLock,
                   xFileControl,
                   xSectorSize,
                   xDeviceCharacteristics,
                   xShmMap,
                   xShmLock,
                   xShmBarrier,
                   xShmUnmap,
                   nullptr,
                   nullptr};
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return installed ? "salvage-faults" : nullptr;
}
}  // namespace faults
}  // namespace

// A read the damaged file refuses, wherever the repair meets it (a leaf of its tree, an overflow
// page, an index read only to map the file, a leaf no tree reaches), a write the copy refuses, and a
// file another connection is writing: the repair stops at the refusal and leaves no copy, never
// taking the refusal for damage.
TEST_F(Repair, ARefusalStopsTheRepairAndIsNeverTakenForDamage) {
    ShortBusyWait shortWait;
    const char* fileSystem = faults::install();
    ASSERT_TRUE(fileSystem);
    struct Refusal {
        int expected;
        std::function<void()> lift;
    };
    const struct {
        const char* name;
        std::function<Refusal(const std::string& file)> refuse;
    } cases[] = {
        {"a leaf of the queue",
         [](const std::string& file) {
             faults::refusedRead = (pagesOf(file, "queue", "leaf").at(3).number - 1) * pageSizeOf(file);
             return Refusal{SQLITE_IOERR_READ, [] { faults::refusedRead = -1; }};
         }},
        {"an overflow page of a queued row",
         [](const std::string& file) {
             faults::refusedRead = (pagesOf(file, "queue", "overflow").at(0).number - 1) * pageSizeOf(file);
             return Refusal{SQLITE_IOERR_READ, [] { faults::refusedRead = -1; }};
         }},
        {"an index page read to map the file, beside a damaged leaf",
         [](const std::string& file) {
             overwritePage(file, pagesOf(file, "queue", "leaf").at(3).number);
             faults::refusedRead = (rootOf(file, "queue_bundle_end_timestamp") - 1) * pageSizeOf(file);
             return Refusal{SQLITE_IOERR_READ, [] { faults::refusedRead = -1; }};
         }},
        {"a leaf under a damaged interior page",
         [](const std::string& file) {
             Page interior{};
             for (const Page& page : pagesOf(file, "queue", "internal"))
                 if (page.path != "/") interior = page;
             Page leaf{};
             for (const Page& page : pagesOf(file, "queue", "leaf"))
                 if (page.path.starts_with(interior.path)) leaf = page;
             EXPECT_GT(leaf.number, 0);
             overwritePage(file, interior.number);
             faults::refusedRead = (leaf.number - 1) * pageSizeOf(file);
             return Refusal{SQLITE_IOERR_READ, [] { faults::refusedRead = -1; }};
         }},
        {"a write of the copy",
         [](const std::string&) {
             faults::refuseWrites = true;
             return Refusal{SQLITE_IOERR, [] { faults::refuseWrites = false; }};
         }},
        {"another connection writing",
         [](const std::string& file) {
             auto holder = std::make_shared<RawFile>(file);
             holder->exec(
                 "BEGIN IMMEDIATE; INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'01', 1)");
             return Refusal{SQLITE_BUSY, [holder] { holder->exec("ROLLBACK"); }};
         }},
    };
    for (const auto& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        removeEveryFile();
        ASSERT_TRUE(open());
        fillTheSmallTables();
        RawFile(path()).exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
            "INSERT INTO queue (data, bundle_end_timestamp) SELECT randomblob(1000), i FROM n; "
            "INSERT INTO queue (data, bundle_end_timestamp) VALUES (randomblob(20000), 0)");
        RawFile(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        const Refusal refused = refusal.refuse(path());
        faults::refusals = 0;
        const std::string into = path() + ".copy";
        ZDMSalvageTally tally;
        const int result = salvageReadableRows(path(), into, ZDMDatabase::whatADamagedFileGivesUp(),
                                               INT64_MAX, fileSystem, &tally);
        refused.lift();
        EXPECT_EQ(result, refused.expected) << sqlite3_errstr(result);
        EXPECT_TRUE(ZDMSqliteStore::isFileRefusal(result));
        // Stopped at the refusal, not asking again row after row.
        EXPECT_LE(faults::refusals, 3);
        EXPECT_FALSE(fs::exists(into));
    }
}

// The copy runs out of room in the raw events, after the queue went in, and then the disk refuses
// even what leaves them out (declaring them empty, settling the notes that name them): nothing of the
// copy is kept, and the store sets the whole damaged file aside rather than keep a copy that lacks a
// table or keeps notes of held events that were lost. Where the copy's lock is refused instead (a
// program holds it), the repair stops for a later launch, the damaged file where it is.
TEST_F(Repair, ACopyThatCannotEvenLeaveOutWhatDidNotFitKeepsNothingOrWaits) {
    ShortBusyWait shortWait;
    const char* fileSystem = faults::install();
    ASSERT_TRUE(fileSystem);
    const auto& salvage = ZDMDatabase::whatADamagedFileGivesUp();
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "the copy's lock refused" : "the disk full");
        fill(300, 1000, 30000);
        faults::copyRoom = 1 << 20;
        faults::full = false;
        faults::busyOnceFull = busy;
        const std::string into = path() + ".copy";
        ZDMSalvageTally tally;
        const int result = salvageReadableRows(path(), into, salvage, INT64_MAX, fileSystem, &tally);
        const bool full = faults::full;
        faults::copyRoom = -1;
        faults::full = faults::busyOnceFull = false;
        EXPECT_TRUE(full) << "the copy never ran out of room";
        if (busy) {
            EXPECT_EQ(result, SQLITE_BUSY) << sqlite3_errstr(result);
            EXPECT_FALSE(fs::exists(into));
            continue;
        }
        EXPECT_EQ(result, SQLITE_OK) << sqlite3_errstr(result);
        EXPECT_EQ(tally.copied, 0);
        EXPECT_EQ(tally.leftForRoom, salvage.tables);
    }
}

// The room runs out while the rows under a damaged interior page of the queue are read back from
// its leaves, after its tree gave the rest: the queue and every table after it are left out for
// room (the store sets the whole file aside), never copied without those rows and not counting them.
TEST_F(Repair, RoomThatRunsOutUnderADamagedInteriorPageLeavesTheQueueOut) {
    fill(3000, 1000, 0);
    Page interior{};
    for (const Page& page : pagesOf(path(), "queue", "internal"))
        if (page.path != "/") interior = page;
    ASSERT_GT(interior.number, 0);
    overwritePage(path(), interior.number);
    const auto& salvage = ZDMDatabase::whatADamagedFileGivesUp();
    ZDMSalvageTally tally;
    const auto room = static_cast<int64_t>(fs::file_size(path()) * 4 / 5);
    ASSERT_EQ(salvageReadableRows(path(), path() + ".copy", salvage, room, nullptr, &tally), SQLITE_OK);
    EXPECT_EQ(tally.copied, 0);
    EXPECT_EQ(tally.leftForRoom, salvage.tables);
    // With room for it all, the same file gives every row back.
    ASSERT_EQ(salvageReadableRows(path(), path() + ".copy", salvage, INT64_MAX, nullptr, &tally), SQLITE_OK);
    EXPECT_TRUE(tally.leftForRoom.empty());
    EXPECT_EQ(RawFile(path() + ".copy").rows("SELECT count(*) FROM queue"), std::vector<std::string>{"3000"});
}

// A damaged leaf between two that read costs the row IDs its neighbours' keys leave to it, counted
// while a leaf could hold that many rows (the most cells a page of the file fits) and said not known
// past that. Rows of 1,300 bytes, three to a leaf, with row IDs chosen so that the damaged leaf's
// span is exactly that most, and one more.
TEST_F(Repair, ADamagedLeafCountsItsSpanWhileALeafCouldHoldIt) {
    const std::string file = path() + ".plain";
    for (const int64_t more : {0, 1}) {
        SCOPED_TRACE(more);
        damaged_file::removeEveryFileOf(file);
        const int64_t most = (4096 - 8) / 5;
        {
            RawFile raw(file);
            raw.exec("PRAGMA page_size = 4096; CREATE TABLE t (x BLOB)");
            // The leaves: 1-3, then the one damaged, whose span runs from 4 to its last row ID.
            const int64_t last = 3 + most + more;
            for (const int64_t rowid : {int64_t{1}, int64_t{2}, int64_t{3}, last - 2, last - 1, last,
                                        last + 100, last + 101, last + 102})
                raw.exec("INSERT INTO t (rowid, x) VALUES (" + std::to_string(rowid) + ", randomblob(1300))");
        }
        const auto leaves = pagesOf(file, "t", "leaf");
        ASSERT_EQ(leaves.size(), 3u);
        overwritePage(file, leaves[1].number);
        ZDMSalvageTally tally;
        ASSERT_EQ(
            salvageReadableRows(file, file + ".copy", ZDMRowSalvage{{"t"}, {}}, INT64_MAX, nullptr, &tally),
            SQLITE_OK);
        EXPECT_EQ(tally.copied, 6);
        if (more == 0) {
            EXPECT_TRUE(tally.uncounted.empty());
            EXPECT_EQ(tally.unread, most);
        } else {
            EXPECT_EQ(tally.uncounted, std::vector<std::string>{"t"});
        }
    }
}

// A damaged interior page whose leaves are not all read back costs the row IDs its neighbours'
// keys leave to it, less those read: counted while the pages that could have held them could hold
// that many (each page of the file no tree, chain, free list or leaf explains; one page where the
// whole file was not mapped), said not known past that. Pages of 512 bytes, a leaf holding at most
// 100 cells; the damaged page is the root's middle child, bounded on both sides.
TEST_F(Repair, ADamagedInteriorPageCountsItsSpanWhileThePagesLeftCouldHoldIt) {
    const std::string file = path() + ".plain";
    constexpr int64_t kMost = (512 - 8) / 5;
    const struct {
        const char* name;
        bool pointerMaps;       // the file keeps pointer maps: leaves no tree reaches are not looked for
        const char* rows;       // the row IDs and values of the 0-based series `value`
        int leavesOverwritten;  // of the damaged page's, from its fourth on: the pages no tree explains
        bool known;
    } cases[] = {
        // Two full leaves of small rows, about 150: more than one leaf could hold, fewer than two.
        {"two of its leaves overwritten", false, "value + 1, 1", 2, true},
        // The same leaves, their row IDs three apart: more row IDs than two leaves could hold.
        {"two of its leaves overwritten, row IDs three apart", false, "3 * value + 3, 1", 2, false},
        // Nine-byte keys and two rows of 200 bytes to a leaf: about 60 row IDs under the page,
        // fewer than one leaf could hold.
        {"a file with pointer maps", true, "(1 << 56) + value, randomblob(200)", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        damaged_file::removeEveryFileOf(file);
        {
            RawFile raw(file);
            raw.exec(std::string("PRAGMA page_size = 512; PRAGMA auto_vacuum = ") +
                     (c.pointerMaps ? "FULL" : "NONE") + "; CREATE TABLE t (x)");
            raw.exec(std::string("WITH RECURSIVE n(value) AS (SELECT 0 UNION ALL SELECT value + 1 FROM n "
                                 "WHERE value < 9999) INSERT INTO t (rowid, x) SELECT ") +
                     c.rows + " FROM n" + (c.pointerMaps ? " LIMIT 400" : ""));
        }
        const int64_t total = rowsOf(file, "t");
        const auto interiors = pagesOf(file, "t", "internal");
        ASSERT_GE(interiors.size(), 4u);  // the root and three children
        const Page interior = interiors.at(2);
        ASSERT_EQ(interior.path, "/001/");
        int64_t under = 0, overwritten = 0;
        std::vector<Page> leaves;
        for (const Page& leaf : pagesOf(file, "t", "leaf"))
            if (leaf.path.starts_with(interior.path)) leaves.push_back(leaf);
        for (const Page& leaf : leaves) under += leaf.cells;
        for (int i = 0; i < c.leavesOverwritten; ++i) {
            overwritten += leaves.at(3 + i).cells;
            overwritePage(file, leaves.at(3 + i).number);
        }
        overwritePage(file, interior.number);
        const int64_t lost = c.pointerMaps ? under : overwritten;
        // What the cases stand on: the span lies between what no page and one page could hold, or
        // between one and two pages' worth.
        ASSERT_GT(lost, c.pointerMaps ? 0 : kMost);
        ASSERT_LE(lost, c.pointerMaps ? kMost : 2 * kMost);

        ZDMSalvageTally tally;
        ASSERT_EQ(
            salvageReadableRows(file, file + ".copy", ZDMRowSalvage{{"t"}, {}}, INT64_MAX, nullptr, &tally),
            SQLITE_OK);
        EXPECT_EQ(tally.copied, total - lost);
        EXPECT_EQ(rowsOf(file + ".copy", "t"), total - lost);
        if (c.known) {
            EXPECT_EQ(tally.unread, lost);
            EXPECT_TRUE(tally.uncounted.empty());
        } else {
            EXPECT_EQ(tally.uncounted, std::vector<std::string>{"t"});
        }
    }
}

// Records as the file format writes them decode to their fields; bytes that fill their payload
// otherwise than a record does (left over, too few, a type no record uses, a header past the end)
// are no record.
TEST(PageRecords, DecodeOnlyWhatFillsItsPayloadExactly) {
    using Kind = ZDMPageField::Kind;
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<std::vector<Kind>> kinds;
    } cases[] = {
        {"null, 1, a two-byte -2, a real, 'ab', x'ff'",
         {7, 0, 9, 2, 7, 17, 14, 0xff, 0xfe, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 'a', 'b', 0xff},
         std::vector<Kind>{Kind::Null, Kind::Integer, Kind::Integer, Kind::Real, Kind::Text, Kind::Blob}},
        {"a byte left over", {2, 1, 5, 0}, std::nullopt},
        {"a byte too few", {2, 2, 5}, std::nullopt},
        {"type 10", {2, 10}, std::nullopt},
        {"type 11", {2, 11}, std::nullopt},
        {"a header longer than the payload", {9, 0, 0}, std::nullopt},
        {"a header that ends inside a type", {2, 0x81}, std::nullopt},
        {"no field", {1}, std::vector<Kind>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fields = ZDMDecodeRecord(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(fields.has_value(), c.kinds.has_value());
        if (!fields) continue;
        std::vector<Kind> kinds;
        for (const auto& field : *fields) kinds.push_back(field.kind);
        EXPECT_EQ(kinds, *c.kinds);
    }
    const std::vector<uint8_t> record = {7,    0, 9, 2, 7, 17, 14, 0xff, 0xfe, 0x3f,
                                         0xf0, 0, 0, 0, 0, 0,  0,  'a',  'b',  0xff};
    const auto fields = ZDMDecodeRecord(record.data(), record.size());
    ASSERT_TRUE(fields);
    EXPECT_EQ((*fields)[1].integer, 1);
    EXPECT_EQ((*fields)[2].integer, -2);
    EXPECT_EQ((*fields)[3].real, 1.0);
    EXPECT_EQ((*fields)[4].bytes, "ab");
    EXPECT_EQ((*fields)[5].bytes, std::string("\xff"));
}

// A leaf's records are held to a table's columns by every kind any of them put there: a leaf whose
// later records have fewer fields (written before a column was added) still carries the kinds its
// earlier records gave the columns past them, and the widest record counts whatever came after.
TEST(PageRecords, ALeafFitsATableOnlyWhereEveryRecordOfItFits) {
    using Kind = ZDMPageField::Kind;
    using Holds = ZDMColumnShape::Holds;
    const auto record = [](std::initializer_list<Kind> kinds) {
        std::vector<ZDMPageField> fields;
        for (const Kind kind : kinds) fields.emplace_back().kind = kind;
        return fields;
    };
    const ZDMTableShape numbers(3, ZDMColumnShape{Holds::Numbers});
    ZDMTableShape textLast = numbers;
    textLast[2].holds = Holds::Text;
    for (const bool widestFirst : {true, false}) {
        SCOPED_TRACE(widestFirst ? "the widest record first" : "the widest record last");
        ZDMRecordKinds kinds;
        if (widestFirst) kinds.add(record({Kind::Integer, Kind::Integer, Kind::Text}));
        kinds.add(record({Kind::Integer, Kind::Integer}));
        if (!widestFirst) kinds.add(record({Kind::Integer, Kind::Integer, Kind::Text}));
        EXPECT_EQ(kinds.leastFields, 2u);
        EXPECT_EQ(kinds.mostFields, 3u);
        EXPECT_FALSE(ZDMRecordsFit(kinds, numbers));
        EXPECT_TRUE(ZDMRecordsFit(kinds, textLast));
        // Narrower than the widest record: no table of two columns holds it.
        EXPECT_FALSE(ZDMRecordsFit(kinds, ZDMTableShape(2, ZDMColumnShape{Holds::Anything})));
    }
}
