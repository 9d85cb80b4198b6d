// The repair of a damaged measurement database where what the file says of itself is wrong: a file
// cut short of the pages its header counts, a schema page that does not read, a tree that points at
// pages that are no longer its own (free, another table's, its own from before), overflow chains
// that loop, run into another chain or end in a page of zeros, and cells that point out of their
// page. Every row on a page that reads is kept, no deleted row comes back, no row lands in another
// table, and what the line says was lost is true.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMLeafPages.h"
#include "measurement/foundation/ZDMRowSalvage.h"
#include "measurement/foundation/tests/DamagedFile.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "platform/foundation/HeapMeter.h"
#include "platform/foundation/HeldRecordsInStore.h"

namespace fs = std::filesystem;
using namespace damaged_file;

namespace {

using Bytes = std::vector<uint8_t>;

// The file's pages as bytes, once what its log holds is in it.
Bytes pageOf(const std::string& file, int64_t page) {
    RawFile(file).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const int64_t size = pageSizeOf(file);
    Bytes bytes(static_cast<size_t>(size));
    std::ifstream in(file, std::ios::binary);
    in.seekg((page - 1) * size);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    EXPECT_TRUE(in.good());
    return bytes;
}

void putBe32(uint8_t* p, uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

std::vector<Page> schemaPages(const std::string& file, const std::string& kind) {
    auto pages = pagesOf(file, "sqlite_schema", kind);
    if (pages.empty()) pages = pagesOf(file, "sqlite_master", kind);
    return pages;
}

// The numbers from 1 to `count`, as a table n(value) a statement can follow.
std::string series(int count) {
    return "WITH RECURSIVE n(value) AS (SELECT 1 UNION ALL SELECT value + 1 FROM n WHERE value < " +
           std::to_string(count) + ") ";
}

// The row IDs of a table leaf's first and last cells, read from its bytes.
std::pair<int64_t, int64_t> firstAndLastKey(const Bytes& page) {
    const auto varint = [&](size_t at) {
        uint64_t value = 0;
        for (int i = 0; i < 9; ++i, ++at) {
            if (i == 8) return (value << 8) | page[at];
            value = (value << 7) | (page[at] & 0x7f);
            if (!(page[at] & 0x80)) break;
        }
        return value;
    };
    const auto key = [&](size_t cell) {
        size_t at = (size_t{page[8 + 2 * cell]} << 8) | page[9 + 2 * cell];
        while (page[at] & 0x80) ++at;
        return static_cast<int64_t>(varint(at + 1));
    };
    const size_t cells = (size_t{page[3]} << 8) | page[4];
    return {key(0), key(cells - 1)};
}

// The keys of a table's interior page, one per child but the rightmost, in order.
std::vector<int64_t> keysOfInterior(const Bytes& page) {
    std::vector<int64_t> keys;
    const size_t cells = (size_t{page[3]} << 8) | page[4];
    for (size_t cell = 0; cell < cells; ++cell) {
        size_t at = ((size_t{page[12 + 2 * cell]} << 8) | page[13 + 2 * cell]) + 4;
        uint64_t key = 0;
        for (int i = 0; i < 9; ++i, ++at) {
            if (i == 8) {
                key = (key << 8) | page[at];
                break;
            }
            key = (key << 7) | (page[at] & 0x7f);
            if (!(page[at] & 0x80)) break;
        }
        keys.push_back(static_cast<int64_t>(key));
    }
    return keys;
}

// Puts `page` past the file's last page, counted by its header: a leaf that no tree reaches.
void appendPage(const std::string& file, const Bytes& page) {
    const int64_t pages = static_cast<int64_t>(fs::file_size(file)) / static_cast<int64_t>(page.size());
    writePage(file, pages + 1, page);
    Bytes first = pageOf(file, 1);
    putBe32(first.data() + 28, static_cast<uint32_t>(pages + 1));
    writePage(file, 1, first);
}

class SalvagePages : public Database {
  protected:
    void SetUp() override { removeEveryFileOf(path()); }
    std::string copy() const { return path() + ".copy"; }

    // The library's own file with `bundles` queued bundles of `bundleBytes` each (their end time is
    // their row ID), `properties` user properties and `rawEvents` raw events under one metadata row.
    void fill(int bundles, int properties, int rawEvents, int bundleBytes = 1000) {
        ASSERT_TRUE(open());
        RawFile file(path());
        if (bundles > 0)
            file.exec(series(bundles) +
                      "INSERT INTO queue (rowid, data, bundle_end_timestamp, is_realtime, retry_count) "
                      "SELECT value, randomblob(" +
                      std::to_string(bundleBytes) + "), value, 0, 0 FROM n");
        if (properties > 0)
            file.exec(series(properties) +
                      "INSERT INTO user_attributes (name, set_timestamp, value, origin) "
                      "SELECT 'p' || value, value, 'v' || value, 'app' FROM n");
        file.exec("INSERT INTO raw_events_metadata VALUES (7, x'0102')");
        if (rawEvents > 0)
            file.exec(series(rawEvents) +
                      "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                      "SELECT 'e' || value, value, 7, randomblob(40), 0 FROM n");
        file.exec(held_records_sql::kCreate);
        file.exec("INSERT INTO held_records_stored VALUES (11, 0)");
        file.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }

    ZDMSalvageTally repair(const ZDMRowSalvage& salvage = ZDMDatabase::whatADamagedFileGivesUp()) {
        ZDMSalvageTally tally;
        EXPECT_EQ(salvageReadableRows(path(), copy(), salvage, INT64_MAX, nullptr, &tally), SQLITE_OK);
        return tally;
    }

    // Every row of the copy is one the library wrote into that table: a bundle of its size whose
    // end time is its row ID, a property whose value names it (as first set, or set again), a raw
    // event whose name does.
    void expectEveryRowInItsOwnTable(int bundleBytes = 1000) {
        RawFile file(copy());
        EXPECT_EQ(file.rows("SELECT count(*) FROM queue WHERE typeof(data) <> 'blob' OR length(data) <> " +
                            std::to_string(bundleBytes) + " OR bundle_end_timestamp <> rowid"),
                  std::vector<std::string>{"0"});
        EXPECT_EQ(
            file.rows("SELECT count(*) FROM user_attributes WHERE typeof(name) <> 'text' OR origin <> "
                      "'app' OR value NOT IN ('v' || substr(name, 2), printf('w%04d.', substr(name, 2)))"),
            std::vector<std::string>{"0"});
        EXPECT_EQ(
            file.rows("SELECT count(*) FROM raw_events WHERE name <> 'e' || CAST(timestamp AS INTEGER) OR "
                      "metadata_fingerprint <> 7 OR length(data) <> 40"),
            std::vector<std::string>{"0"});
    }

    static std::vector<std::string> rowIDs(const std::string& file, const std::string& table) {
        return RawFile(file).rows("SELECT rowid FROM " + table + " ORDER BY rowid");
    }
    // The row IDs of each table a repair keeps, as the file holds them now, and how many there are.
    std::map<std::string, std::vector<std::string>> rowIDsKept(int64_t* rows = nullptr) const;

    // Rewrites the file with `bytes` bytes at the end of each page that hold no cell.
    void reserveBytesAtPageEnds(int bytes) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
        int reserve = bytes;  // the call gives back the number it replaced there
        EXPECT_EQ(sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "VACUUM; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        ASSERT_EQ(pageOf(path(), 1)[20], bytes);
    }

    // The rows of `table` on its leaves at or below page `last` (the pages a cut file still has).
    int64_t rowsOnLeavesUpTo(const std::string& table, int64_t last) {
        int64_t rows = 0;
        for (const Page& leaf : pagesOf(path(), table, "leaf"))
            if (leaf.number <= last) rows += leaf.cells;
        return rows;
    }
};

const std::vector<std::string> kKept = {"queue", "user_attributes", held_records_sql::kTable,
                                        "raw_events_metadata", "raw_events"};

std::map<std::string, std::vector<std::string>> SalvagePages::rowIDsKept(int64_t* rows) const {
    std::map<std::string, std::vector<std::string>> kept;
    for (const auto& table : kKept) {
        kept[table] = rowIDs(path(), table);
        if (rows) *rows += static_cast<int64_t>(kept[table].size());
    }
    return kept;
}

}  // namespace

// A file cut short keeps the rows of every page it still has, though its header counts more pages
// than it holds (sqlite then reads nothing of it): one page short, and cut at pages across the file.
// Where the line names no table whose loss is not known, it counts each row lost.
TEST_F(SalvagePages, AFileCutShortKeepsTheRowsOfEveryPageItStillHas) {
    std::mt19937 random(177);
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt);
        removeEveryFileOf(path());
        fill(400, 20, 3000);
        const int64_t size = pageSizeOf(path());
        const int64_t pages = static_cast<int64_t>(fs::file_size(path())) / size;
        const int64_t kept =
            attempt == 0 ? pages - 1 : std::uniform_int_distribution<int64_t>(pages / 8, pages - 2)(random);
        std::map<std::string, int64_t> expected, before;
        int64_t expectedTotal = 0, beforeTotal = 0;
        for (const auto& table : kKept) {
            expected[table] = rowsOnLeavesUpTo(table, kept);
            before[table] = rowsOf(path(), table);
            expectedTotal += expected[table];
            beforeTotal += before[table];
        }
        fs::resize_file(path(), static_cast<uintmax_t>(kept * size));

        const ZDMSalvageTally tally = repair();
        for (const auto& table : kKept) EXPECT_EQ(rowsOf(copy(), table), expected[table]) << table;
        expectEveryRowInItsOwnTable();
        EXPECT_EQ(tally.copied, expectedTotal);
        if (tally.uncounted.empty())
            EXPECT_EQ(tally.unread, beforeTotal - expectedTotal);
        else
            EXPECT_LE(tally.unread, beforeTotal - expectedTotal);
    }
}

// A cut that takes free pages with it leaves a freelist that lists pages the file no longer has: every
// other free page is still known, so the leaves under an interior page the cut took are told from free
// ones and kept, and no raw event deleted before the cut comes back.
TEST_F(SalvagePages, ACutThatTakesFreePagesKeepsTheLeavesUnderTheInteriorPagesItTook) {
    // Deep enough for interior pages under the root; the first and last events deleted, their leaves
    // freed at both ends of the file.
    fill(0, 0, 60000);
    RawFile(path()).exec("DELETE FROM raw_events WHERE rowid <= 3000 OR rowid > 57000");
    const Bytes first = pageOf(path(), 1);
    const uint32_t trunk = be32(first.data() + 32);
    ASSERT_NE(trunk, 0u);
    const Bytes list = pageOf(path(), trunk);
    ASSERT_EQ(be32(list.data()), 0u) << "one trunk";
    std::vector<int64_t> freeLeaves;
    for (uint32_t i = 0; i < be32(list.data() + 4); ++i) freeLeaves.push_back(be32(list.data() + 8 + 4 * i));
    const std::vector<Page> leaves = pagesOf(path(), "raw_events", "leaf");
    // The cut: past the trunk, before a free page and before an interior page some of whose leaves
    // it leaves in the file.
    std::optional<int64_t> cut;
    for (const Page& interior : pagesOf(path(), "raw_events", "internal")) {
        if (interior.path == "/") continue;
        for (const Page& leaf : leaves)
            if (leaf.path.starts_with(interior.path) && leaf.number < interior.number &&
                leaf.number >= trunk && std::any_of(freeLeaves.begin(), freeLeaves.end(), [&](int64_t page) {
                    return page > leaf.number;
                }))
                cut = std::max(cut.value_or(0), leaf.number);
        if (cut) break;
    }
    ASSERT_TRUE(cut) << "no interior page past a leaf of its own and a free page";
    std::map<std::string, int64_t> expected;
    int64_t total = 0;
    for (const auto& table : kKept) total += expected[table] = rowsOnLeavesUpTo(table, *cut);
    fs::resize_file(path(), static_cast<uintmax_t>(*cut * pageSizeOf(path())));

    const ZDMSalvageTally tally = repair();
    for (const auto& table : kKept) EXPECT_EQ(rowsOf(copy(), table), expected[table]) << table;
    EXPECT_EQ(RawFile(copy()).rows("SELECT count(*) FROM raw_events WHERE rowid <= 3000 OR rowid > 57000"),
              std::vector<std::string>{"0"});
    expectEveryRowInItsOwnTable();
    EXPECT_EQ(tally.copied, total);
}

// A cut that takes the freelist's last trunk: where the header counts no free page besides it, it
// listed none, so the leaves under the interior pages the cut took are told from free ones and kept.
// Where the header counts more (the leaves of deleted events it listed, which the file still has),
// no page that no tree reaches is told from a free one, and no deleted event comes back.
TEST_F(SalvagePages, ACutThatTakesTheFreelistsLastTrunkKeepsLeavesOnlyWhereTheCountSaysItListedNone) {
    for (const bool freedLeaves : {false, true}) {
        SCOPED_TRACE(freedLeaves ? "the trunk listing freed leaves" : "the trunk alone");
        removeEveryFileOf(path());
        fill(0, 0, 60000);
        // A table's one page, dropped: the freelist's trunk, past every page of the other tables.
        RawFile(path()).exec("CREATE TABLE spare (a); INSERT INTO spare VALUES (1); DROP TABLE spare");
        if (freedLeaves) {
            // Bundled, as an upload deletes them: their leaves go to the freelist as they are.
            auto database = open();
            ASSERT_TRUE(database);
            ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(3000));
        }
        RawFile(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        const Bytes first = pageOf(path(), 1);
        const int64_t pages = static_cast<int64_t>(fs::file_size(path())) / pageSizeOf(path());
        ASSERT_EQ(be32(first.data() + 32), pages) << "the trunk is the last page";
        ASSERT_EQ(be32(first.data() + 36) > 1, freedLeaves);
        // The cut: just before an interior page under the root, past leaves of its own.
        std::optional<int64_t> cut;
        const std::vector<Page> leaves = pagesOf(path(), "raw_events", "leaf");
        for (const Page& interior : pagesOf(path(), "raw_events", "internal"))
            if (interior.path != "/" && std::any_of(leaves.begin(), leaves.end(), [&](const Page& leaf) {
                    return leaf.path.starts_with(interior.path) && leaf.number < interior.number;
                })) {
                cut = interior.number - 1;
                break;
            }
        ASSERT_TRUE(cut) << "no interior page past a leaf of its own";
        std::map<std::string, int64_t> expected;
        int64_t total = 0;
        for (const auto& table : kKept) total += expected[table] = rowsOnLeavesUpTo(table, *cut);
        ASSERT_GT(expected["raw_events"], 0);
        fs::resize_file(path(), static_cast<uintmax_t>(*cut * pageSizeOf(path())));

        const ZDMSalvageTally tally = repair();
        EXPECT_EQ(RawFile(copy()).rows("SELECT count(*) FROM raw_events WHERE rowid <= 3000"),
                  std::vector<std::string>{freedLeaves ? "0" : "3000"});
        expectEveryRowInItsOwnTable();
        if (freedLeaves) {
            EXPECT_NE(std::find(tally.uncounted.begin(), tally.uncounted.end(), "raw_events"),
                      tally.uncounted.end());
            continue;
        }
        for (const auto& table : kKept) EXPECT_EQ(rowsOf(copy(), table), expected[table]) << table;
        EXPECT_EQ(tally.copied, total);
    }
}

// A checkpoint that grew the file and lost its write of page 1 leaves a header counting fewer pages
// than the file has, while the trees' pages past that count were written: the rows on them are
// kept, as the trees reach them.
TEST_F(SalvagePages, RowsPastThePageCountOfAPageOneThatLostItsWriteAreKept) {
    fill(400, 20, 3000);
    const Bytes first = pageOf(path(), 1);
    const int64_t size = pageSizeOf(path());
    const auto pages = [&] { return static_cast<int64_t>(fs::file_size(path())) / size; };
    const int64_t counted = pages();
    RawFile(path()).exec(series(2000) +
                         "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                         "SELECT 'e' || (3000 + value), 3000 + value, 7, randomblob(40), 0 FROM n");
    RawFile(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_GT(pages(), counted + 10);
    writePage(path(), 1, first);

    const ZDMSalvageTally tally = repair();
    EXPECT_EQ(rowsOf(copy(), "raw_events"), 5000);
    EXPECT_EQ(rowsOf(copy(), "queue"), 400);
    EXPECT_EQ(rowsOf(copy(), "user_attributes"), 20);
    expectEveryRowInItsOwnTable();
    EXPECT_EQ(tally.copied, 400 + 20 + 5000 + 1 + 1);
    EXPECT_EQ(tally.unread, 0);
}

// Pages past the header's count that no tree reaches are not the file's: a leaf of bundles since
// delivered left there (a copy, or a shrink whose cut was lost) does not fill the gap a damaged leaf
// leaves, though its rows fall in it.
TEST_F(SalvagePages, ALeafPastThePageCountThatNoTreeReachesIsNotTaken) {
    fill(3000, 20, 20);
    const auto leaves = pagesOf(path(), "queue", "leaf");
    ASSERT_GT(leaves.size(), 10u);
    // The queue's row IDs run from 1 in leaf order: the sixth leaf holds those past the five before.
    int64_t first = 1;
    for (size_t leaf = 0; leaf < 5; ++leaf) first += leaves[leaf].cells;
    const int64_t last = first + leaves[5].cells - 1;
    const Bytes delivered = pageOf(path(), leaves[5].number);
    const std::string rows = "rowid BETWEEN " + std::to_string(first) + " AND " + std::to_string(last);
    ASSERT_EQ(RawFile(path()).rows("SELECT count(*) FROM queue WHERE " + rows),
              std::vector<std::string>{std::to_string(leaves[5].cells)});
    RawFile(path()).exec("DELETE FROM queue WHERE " + rows);
    const int64_t size = pageSizeOf(path());
    // The leaf after the gap damaged, and the delivered leaf past the file's counted end.
    const auto now = pagesOf(path(), "queue", "leaf");
    writePage(path(), now[5].number, Bytes(static_cast<size_t>(size), 0xAB));
    writePage(path(), static_cast<int64_t>(fs::file_size(path())) / size + 1, delivered);

    repair();
    EXPECT_EQ(RawFile(copy()).rows("SELECT count(*) FROM queue WHERE " + rows),
              std::vector<std::string>{"0"});
    EXPECT_EQ(rowsOf(copy(), "queue"), 3000 - leaves[5].cells - now[5].cells);
    expectEveryRowInItsOwnTable();
}

// Opened the library's way, a file one page short whose last page held bundles (the header still
// counts it) keeps every other bundle, its properties and raw events.
TEST_F(SalvagePages, TheLibraryOpensAFileOnePageShortWithEveryOtherRow) {
    fill(400, 20, 3000);
    // Bundles queued last take the file's last pages.
    RawFile(path()).exec(series(5) +
                         "INSERT INTO queue (rowid, data, bundle_end_timestamp, is_realtime, retry_count) "
                         "SELECT 400 + value, randomblob(1000), 400 + value, 0, 0 FROM n");
    RawFile(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto leaves = pagesOf(path(), "queue", "leaf");
    const int64_t size = pageSizeOf(path());
    const int64_t pages = static_cast<int64_t>(fs::file_size(path())) / size;
    ASSERT_EQ(leaves.back().number, pages);
    const int64_t onLast = leaves.back().cells;
    fs::resize_file(path(), static_cast<uintmax_t>((pages - 1) * size));

    auto database = open();
    ASSERT_TRUE(database);
    database.reset();
    EXPECT_EQ(rowsOf(path(), "queue"), 405 - onLast);
    EXPECT_EQ(rowsOf(path(), "user_attributes"), 20);
    EXPECT_EQ(rowsOf(path(), "raw_events"), 3000);
    EXPECT_EQ(rowsOf(path(), held_records_sql::kTable), 1);
}

// The library's file keeps its schema's declarations on leaves under page 1: with those overwritten,
// sqlite reads no table at all, and the tables are found by what their pages hold.
TEST_F(SalvagePages, ASchemaLeafOverwrittenCostsNoRowOfTheTablesTheLibraryKnows) {
    fill(3000, 20, 3000);
    const auto leaves = schemaPages(path(), "leaf");
    ASSERT_FALSE(leaves.empty());
    ASSERT_FALSE(schemaPages(path(), "internal").empty()) << "the schema fits page 1";
    const int64_t size = pageSizeOf(path());
    for (const Page& leaf : leaves) writePage(path(), leaf.number, Bytes(static_cast<size_t>(size), 0xAB));

    const ZDMSalvageTally tally = repair();
    EXPECT_EQ(rowsOf(copy(), "queue"), 3000);
    EXPECT_EQ(rowsOf(copy(), "user_attributes"), 20);
    EXPECT_EQ(rowsOf(copy(), "raw_events"), 3000);
    EXPECT_EQ(rowsOf(copy(), "raw_events_metadata"), 1);
    expectEveryRowInItsOwnTable();
    EXPECT_EQ(tally.copied, 3000 + 20 + 3000 + 1 + rowsOf(copy(), held_records_sql::kTable));

    // And through the library: its next open reads them all.
    auto database = open();
    ASSERT_TRUE(database);
    database.reset();
    EXPECT_EQ(rowsOf(path(), "queue"), 3000);
    EXPECT_EQ(rowsOf(path(), "user_attributes"), 20);
}

// Page 1 overwritten whole takes the header and the schema's root with it: the page size is the one a
// new file is given unless the file's pages read better at another, and the schema is read from its
// leaf, found by what it holds. Every row comes back, and none of the bundles delivered before the
// damage, whose leaves are free pages still holding them, nor any of the properties deleted. Where
// the schema fits page 1 (a file of larger pages than the library makes), it is lost with it: no
// table's pages can be told from free ones, nothing is taken, and the line says the loss is not known.
TEST_F(SalvagePages, PageOneOverwrittenWholeCostsNoRowAndBringsNoDeletedOneBack) {
    struct Case {
        int64_t pageSize;
        int garbage;        // the byte written over page 1, or -1 for noise
        bool schemaBeside;  // views of long text make the schema spill from page 1, as the library's does
        const char* encoding = "UTF-8";
        int bundleBytes = 1000;  // longer than a page: each bundle spills over pages of its own
    };
    const Case cases[] = {{4096, 0xAB, false},
                          {4096, 0, false, "UTF-8", 6000},
                          {4096, -1, false, "UTF-16le"},
                          {1024, -1, false, "UTF-16be"},
                          {8192, 0, true},
                          {65536, 0xAB, true},
                          {8192, -1, false}};
    std::mt19937 random(177);
    for (const Case& damage : cases) {
        SCOPED_TRACE(std::to_string(damage.pageSize) + " " + std::to_string(damage.garbage) + " " +
                     damage.encoding);
        removeEveryFileOf(path());
        RawFile(path()).exec("PRAGMA page_size = " + std::to_string(damage.pageSize) +
                             "; PRAGMA encoding = '" + damage.encoding +
                             "'; CREATE TABLE made (a); DROP TABLE made");
        for (int view = 0; damage.schemaBeside && view * 8000 < 2 * damage.pageSize; ++view)
            RawFile(path()).exec("CREATE VIEW padding" + std::to_string(view) + " AS SELECT '" +
                                 std::string(8000, 'v') + "'");
        fill(3000, 20, 3000, damage.bundleBytes);
        ASSERT_EQ(pageSizeOf(path()), damage.pageSize);
        // Delivered, and properties deleted: their leaves go to the freelist as they are.
        RawFile(path()).exec("DELETE FROM queue WHERE rowid <= 1200 OR rowid % 7 = 0");
        RawFile(path()).exec("DELETE FROM user_attributes WHERE rowid % 4 = 0");
        RawFile(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        ASSERT_GT(number(RawFile(path()).rows("PRAGMA freelist_count").at(0)), 0);
        int64_t rows = 0;
        const auto before = rowIDsKept(&rows);
        Bytes page(static_cast<size_t>(damage.pageSize), static_cast<uint8_t>(damage.garbage));
        if (damage.garbage < 0)
            for (auto& byte : page) byte = static_cast<uint8_t>(random());
        writePage(path(), 1, page);

        const bool schemaLost = damage.pageSize > 4096 && !damage.schemaBeside;
        const ZDMSalvageTally tally = repair();
        for (const auto& table : kKept)
            EXPECT_EQ(rowIDs(copy(), table), schemaLost ? std::vector<std::string>{} : before.at(table))
                << table;
        expectEveryRowInItsOwnTable(damage.bundleBytes);
        EXPECT_EQ(tally.copied, schemaLost ? 0 : rows);
        EXPECT_EQ(tally.unread, 0);
        EXPECT_EQ(tally.uncounted.size(), schemaLost ? kKept.size() : 0);
        EXPECT_FALSE(tally.bounded);
        if (&damage != &cases[0]) continue;
        // A bound met among the pages looked through for the schema's leaves finds no table, and says so.
        ZDMRowSalvage bounded = ZDMDatabase::whatADamagedFileGivesUp();
        bounded.readBound = 100;
        const ZDMSalvageTally cut = repair(bounded);
        EXPECT_TRUE(cut.bounded);
        EXPECT_EQ(cut.copied, 0);
        EXPECT_EQ(cut.uncounted.size(), kKept.size());
    }
}

// A header whose text encoding is none there is (0, or past the three) does not read: the file is
// read as one whose page 1 is damaged, its text in the encoding its schema's records show.
TEST_F(SalvagePages, AHeaderWithNoTextEncodingThereIsKeepsEveryRowInTheEncodingItsTextHas) {
    for (const auto& [encoding, written] : {std::pair{"UTF-16le", 0u}, std::pair{"UTF-16be", 5u}}) {
        SCOPED_TRACE(encoding);
        removeEveryFileOf(path());
        RawFile(path()).exec(std::string("PRAGMA encoding = '") + encoding +
                             "'; CREATE TABLE made (a); DROP TABLE made");
        fill(300, 20, 300);
        int64_t rows = 0;
        const auto before = rowIDsKept(&rows);
        Bytes first = pageOf(path(), 1);
        putBe32(first.data() + 56, written);
        writePage(path(), 1, first);

        const ZDMSalvageTally tally = repair();
        for (const auto& table : kKept) EXPECT_EQ(rowIDs(copy(), table), before.at(table)) << table;
        expectEveryRowInItsOwnTable();
        EXPECT_EQ(tally.copied, rows);
        EXPECT_EQ(tally.unread, 0);
        EXPECT_TRUE(tally.uncounted.empty());
    }
}

// A freed leaf of an older schema reads as well as the current one. Where it names a table at another
// root (the queue made anew since, its old pages freed with the bundles delivered since still on
// them), which of the two is current cannot be told without page 1: the queue is lost and said to be
// not known, and no delivered bundle comes back.
TEST_F(SalvagePages, AFreedSchemaLeafThatSaysOtherwiseLeavesItsTableNotKnown) {
    fill(3000, 20, 3000);
    // The schema's leaf that declares the queue, as it is before the queue is made anew.
    Bytes older;
    for (const Page& leaf : schemaPages(path(), "leaf")) {
        const Bytes bytes = pageOf(path(), leaf.number);
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (text.find("CREATE TABLE queue") != std::string_view::npos) older = bytes;
    }
    ASSERT_FALSE(older.empty());
    const int64_t olderRoot = rootOf(path(), "queue");
    {
        RawFile file(path());
        const std::string create = file.rows("SELECT sql FROM sqlite_master WHERE name = 'queue'").at(0);
        std::string columns;
        for (const auto& column : file.rows("SELECT name FROM pragma_table_info('queue')"))
            columns += (columns.empty() ? "" : ", ") + column;
        file.exec("ALTER TABLE queue RENAME TO queue_old");
        file.exec(create);
        file.exec("INSERT INTO queue (rowid, " + columns + ") SELECT rowid, " + columns + " FROM queue_old");
        file.exec("DROP TABLE queue_old");
        file.exec("DELETE FROM queue WHERE rowid <= 1000");
        file.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    ASSERT_NE(rootOf(path(), "queue"), olderRoot);
    std::set<int64_t> used = {1};
    for (const auto& page : RawFile(path()).rows("SELECT pageno FROM dbstat")) used.insert(number(page));
    const int64_t pages = static_cast<int64_t>(fs::file_size(path())) / static_cast<int64_t>(older.size());
    // A free page past the current leaves, so that a walk believing the first leaf found would take
    // the current queue; the older root is left as it was freed.
    int64_t freed = 0;
    for (int64_t page = pages; page > 1 && !freed; --page)
        if (!used.contains(page) && page != olderRoot) freed = page;
    ASSERT_GT(freed, std::ranges::max(schemaPages(path(), "leaf"), {}, &Page::number).number);
    writePage(path(), freed, older);
    writePage(path(), 1, Bytes(older.size(), 0xAB));

    const ZDMSalvageTally tally = repair();
    EXPECT_EQ(rowsOf(copy(), "queue"), 0);
    EXPECT_EQ(tally.uncounted, std::vector<std::string>{"queue"});
    EXPECT_EQ(rowsOf(copy(), "user_attributes"), 20);
    EXPECT_EQ(rowsOf(copy(), "raw_events"), 3000);
    EXPECT_EQ(tally.copied, 20 + 3000 + 1 + 1);
    EXPECT_EQ(tally.unread, 0);
}

// The write-ahead log beside a file whose page 1 does not read is read where it lies: a property set
// again in a commit the log holds (page 1 not among its pages) comes back with its newer value.
TEST_F(SalvagePages, ALogBesideAFileWhosePageOneDoesNotReadIsTaken) {
    fill(400, 20, 3000);
    const int64_t size = pageSizeOf(path());
    // Looked at before the log is written: a connection's close would merge it.
    inAProcessThatEndsUnmerged(path(),
                               "UPDATE user_attributes SET value = printf('w%04d.', substr(name, 2))");
    std::ifstream log(path() + "-wal", std::ios::binary);
    const std::string frames((std::istreambuf_iterator<char>(log)), {});
    ASSERT_GT(frames.size(), 32u);
    for (size_t at = 32; at + 24 <= frames.size(); at += 24 + static_cast<size_t>(size))
        ASSERT_NE(be32(reinterpret_cast<const uint8_t*>(frames.data() + at)), 1u) << "page 1 is in the log";
    writePage(path(), 1, Bytes(static_cast<size_t>(size), 0));

    const ZDMSalvageTally tally = repair();
    EXPECT_EQ(RawFile(copy()).rows("SELECT count(*) FROM user_attributes WHERE value LIKE 'w%'"),
              std::vector<std::string>{"20"});
    EXPECT_EQ(rowsOf(copy(), "queue"), 400);
    expectEveryRowInItsOwnTable();
    EXPECT_EQ(tally.copied, 400 + 20 + 3000 + 1 + 1);
}

// Opened the library's way, a file whose page 1 is zeros is set aside and its rows taken into the
// new one, the line counting them.
TEST_F(SalvagePages, TheLibraryOpensAFileWhosePageOneIsZerosWithEveryRow) {
    fill(400, 20, 3000);
    writePage(path(), 1, Bytes(static_cast<size_t>(pageSizeOf(path())), 0));
    auto database = open();
    ASSERT_TRUE(database);
    database.reset();
    EXPECT_EQ(rowsOf(path(), "queue"), 400);
    EXPECT_EQ(rowsOf(path(), "user_attributes"), 20);
    EXPECT_EQ(rowsOf(path(), "raw_events"), 3000);
    EXPECT_EQ(rowsOf(path(), held_records_sql::kTable), 1);
    const auto lines = messagesOf(34027);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "Kept what reads of the damaged database in the new one: 3422 row(s) copied; rows that could "
              "not be read: 0");
}

// A file the repair wrote is laid out as the library's own once the library has opened it: its schema
// outgrows page 1, which becomes an interior page over the leaves holding every declaration (at the
// file's end rather than its start, the repaired tables first, and over two leaves where the notes of
// held events are declared). A schema leaf or page 1 overwritten, after deliveries freed pages of it,
// costs no row and brings no delivered one back.
TEST_F(SalvagePages, ARepairedFilesSchemaPageOverwrittenCostsNoRow) {
    fill(3000, 20, 3000);
    overwritePage(path(), rootOf(path(), "queue_bundle_end_timestamp"));
    ASSERT_TRUE(open());
    ASSERT_EQ(messagesOf(34027).size(), 1u) << "the file was not repaired";
    RawFile(path()).exec("DELETE FROM queue WHERE rowid <= 1000 OR rowid % 5 = 0");
    RawFile(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_GT(number(RawFile(path()).rows("PRAGMA freelist_count").at(0)), 0);
    std::vector<int64_t> damaged = {1};
    for (const Page& leaf : schemaPages(path(), "leaf")) damaged.push_back(leaf.number);
    ASSERT_EQ(schemaPages(path(), "internal").size(), 1u);
    ASSERT_EQ(schemaPages(path(), "internal")[0].number, 1);
    int64_t rows = 0;
    const auto before = rowIDsKept(&rows);
    const std::string repaired = path() + ".repaired";
    fs::copy_file(path(), repaired);
    const int64_t size = pageSizeOf(path());
    for (const int64_t page : damaged) {
        SCOPED_TRACE(page);
        fs::copy_file(repaired, path(), fs::copy_options::overwrite_existing);
        writePage(path(), page, Bytes(static_cast<size_t>(size), 0xAB));
        const ZDMSalvageTally tally = repair();
        for (const auto& table : kKept) EXPECT_EQ(rowIDs(copy(), table), before.at(table)) << table;
        expectEveryRowInItsOwnTable();
        EXPECT_EQ(tally.copied, rows);
        EXPECT_EQ(tally.unread, 0);
        EXPECT_TRUE(tally.uncounted.empty());
    }
}

// A tree that points at a page that is not its own takes nothing from it: a root put back to what it
// was before bundles were delivered, a page of the queue written over the properties' root, a tree
// pointing at free pages. No delivered bundle comes back, no bundle becomes a property.
TEST_F(SalvagePages, APageIsTakenForATreesOnlyWhenItIsWhatTheTreeSays) {
    {
        SCOPED_TRACE("the queue's root put back after deliveries");
        removeEveryFileOf(path());
        fill(3000, 20, 20);
        const int64_t root = rootOf(path(), "queue");
        const Bytes before = pageOf(path(), root);
        RawFile(path()).exec("DELETE FROM queue WHERE rowid <= 1500");
        RawFile(path()).exec(
            series(3000) +
            "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
            "SELECT 'e' || (100 + value), 100 + value, 7, randomblob(40), 0 FROM n");
        writePage(path(), root, before);

        const ZDMSalvageTally tally = repair();
        EXPECT_EQ(RawFile(copy()).rows("SELECT count(*) FROM queue WHERE rowid <= 1500"),
                  std::vector<std::string>{"0"});
        EXPECT_EQ(rowsOf(copy(), "queue"), 1500);
        EXPECT_EQ(rowsOf(copy(), "raw_events"), 3020);
        expectEveryRowInItsOwnTable();
        EXPECT_EQ(tally.copied, 1500 + 20 + 3020 + 1 + 1);
        // The pages the old root points at were freed with the bundles delivered, and some written
        // again with raw events: nothing was lost.
        EXPECT_EQ(tally.unread, 0);
        EXPECT_TRUE(tally.uncounted.empty());
    }
    {
        SCOPED_TRACE("a queue leaf over the properties' root");
        removeEveryFileOf(path());
        fill(3000, 20, 20);
        const auto leaves = pagesOf(path(), "queue", "leaf");
        writePage(path(), rootOf(path(), "user_attributes"), pageOf(path(), leaves.at(3).number));

        const ZDMSalvageTally tally = repair();
        EXPECT_EQ(rowsOf(copy(), "user_attributes"), 0);
        EXPECT_EQ(rowsOf(copy(), "queue"), 3000);
        expectEveryRowInItsOwnTable();
        EXPECT_EQ(tally.uncounted, std::vector<std::string>{"user_attributes"});
        EXPECT_EQ(tally.copied, 3000 + 20 + 1 + 1);
    }
    {
        // A table of the queue's shape whose rows were all deleted leaves its leaves on the freelist:
        // none comes back under the damaged root.
        SCOPED_TRACE("free pages beside a damaged root");
        removeEveryFileOf(path());
        fill(0, 20, 20);
        RawFile(path()).exec(
            series(3000) +
            "INSERT INTO queue (rowid, data, bundle_end_timestamp, is_realtime, retry_count) "
            "SELECT value, randomblob(1000), value, 0, 0 FROM n");
        RawFile(path()).exec(
            "CREATE TABLE gone AS SELECT * FROM queue; UPDATE gone SET bundle_end_timestamp = -1; "
            "DELETE FROM queue WHERE rowid % 2 = 0; DELETE FROM gone");
        ASSERT_GT(number(RawFile(path()).rows("PRAGMA freelist_count").at(0)), 100);
        overwritePage(path(), rootOf(path(), "queue"));

        const ZDMSalvageTally tally = repair();
        EXPECT_EQ(rowsOf(copy(), "queue"), 1500);
        EXPECT_EQ(RawFile(copy()).rows("SELECT count(*) FROM queue WHERE rowid % 2 = 0"),
                  std::vector<std::string>{"0"});
        expectEveryRowInItsOwnTable();
        EXPECT_EQ(tally.unread, 0);
        EXPECT_TRUE(tally.uncounted.empty());
    }
}

// No delete frees a root while the schema names it: a freelist that lists one that reads as the
// root it is named for is wrong there, and what the trunk that listed it says is free is no proof.
// The table keeps every row, and no delivered bundle comes back from the free page the list no
// longer names: with the free pages no longer known, none that no tree reaches is taken back, though
// the queue's root be damaged too (its rows are then lost, and said not known). A root listed that
// does not read as one shows nothing: the rest of the list is still believed, and the leaves under
// that damaged root are told from free ones and kept.
TEST_F(SalvagePages, AFreelistThatListsARootTheSchemaNamesLosesTheTableNoRow) {
    const auto inPlaceOfAListedPage = [&](uint32_t trunk, uint32_t page) {
        Bytes bytes = pageOf(path(), trunk);
        ASSERT_GT(be32(bytes.data() + 4), 0u);
        putBe32(bytes.data() + 8, page);
        writePage(path(), trunk, bytes);
    };
    const struct {
        const char* name;
        std::function<void(uint32_t trunk, uint32_t root)> damage;
        bool queueRootOverwritten = false;
        int64_t queue = 1500;
    } cases[] = {
        {"the properties' root in place of a page the trunk lists", inPlaceOfAListedPage},
        {"the properties' root added to the trunk's list",
         [&](uint32_t trunk, uint32_t root) {
             Bytes bytes = pageOf(path(), trunk);
             const uint32_t listed = be32(bytes.data() + 4);
             putBe32(bytes.data() + 8 + 4 * listed, root);
             putBe32(bytes.data() + 4, listed + 1);
             writePage(path(), trunk, bytes);
         }},
        {"the header naming the properties' root as the first trunk",
         [&](uint32_t, uint32_t root) {
             Bytes header = pageOf(path(), 1);
             putBe32(header.data() + 32, root);
             writePage(path(), 1, header);
         }},
        {"page 1 in place of a page the trunk lists",
         [&](uint32_t trunk, uint32_t) { inPlaceOfAListedPage(trunk, 1); }},
        {"the properties' root in place of a page the trunk lists, the queue's root overwritten",
         inPlaceOfAListedPage, true, 0},
        {"the queue's root, overwritten, in place of a page the trunk lists",
         [&](uint32_t trunk, uint32_t) {
             inPlaceOfAListedPage(trunk, static_cast<uint32_t>(rootOf(path(), "queue")));
             overwritePage(path(), rootOf(path(), "queue"));
         }},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        removeEveryFileOf(path());
        fill(3000, 20, 20);
        // Delivered: their leaves go to the freelist as they are.
        RawFile(path()).exec("DELETE FROM queue WHERE rowid <= 1500");
        RawFile(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
        const uint32_t trunk = be32(pageOf(path(), 1).data() + 32);
        ASSERT_NE(trunk, 0u);
        damage.damage(trunk, static_cast<uint32_t>(rootOf(path(), "user_attributes")));
        if (damage.queueRootOverwritten) overwritePage(path(), rootOf(path(), "queue"));

        const ZDMSalvageTally tally = repair();
        const int64_t queue = damage.queue;
        EXPECT_EQ(rowsOf(copy(), "user_attributes"), 20);
        EXPECT_EQ(rowsOf(copy(), "queue"), queue);
        EXPECT_EQ(RawFile(copy()).rows("SELECT count(*) FROM queue WHERE rowid <= 1500"),
                  std::vector<std::string>{"0"});
        expectEveryRowInItsOwnTable();
        EXPECT_EQ(tally.copied, queue + 20 + 20 + 1 + 1);
        EXPECT_EQ(tally.unread, 0);
        EXPECT_EQ(tally.uncounted, damage.queueRootOverwritten ? std::vector<std::string>{"queue"}
                                                               : std::vector<std::string>{});
    }
}

// Long rows: their chains are found again under a damaged root; a chain that ends in a page of
// zeros, loops, or runs into another row's chain costs that row, counted, and never copies a row
// with a tail it did not read.
TEST_F(SalvagePages, ARowWhoseChainDoesNotReadWholeIsLostAndCounted) {
    constexpr int kRows = 300, kBytes = 10000;
    const auto overflowOf = [&](const std::string& file, int64_t rowid) {
        // The chain of a row: the pages dbstat lists under the cell's path.
        std::vector<int64_t> chain;
        for (const auto& row : RawFile(file).rows("SELECT pageno FROM dbstat WHERE name = 'queue' AND "
                                                  "pagetype = 'overflow' ORDER BY path LIMIT 3 OFFSET " +
                                                  std::to_string(3 * rowid)))
            chain.push_back(number(row));
        return chain;
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        int64_t kept, unread;
    };
    const Case cases[] = {
        {"the root overwritten", [&](const std::string& file) { overwritePage(file, rootOf(file, "queue")); },
         kRows, 0},
        // The chains of the long rows a sound tree holds are claimed by it: the map of the file
        // explains every page, and nothing is said lost.
        {"the raw events' root overwritten beside them",
         [&](const std::string& file) { overwritePage(file, rootOf(file, "raw_events")); }, kRows, 0},
        {"a row's last overflow page zeroed",
         [&](const std::string& file) {
             const Bytes first = pageOf(file, overflowOf(file, 0).front());
             // Follow the first chain to its end.
             int64_t page = overflowOf(file, 0).front();
             for (uint32_t next = be32(first.data()); next != 0;) {
                 page = next;
                 next = be32(pageOf(file, page).data());
             }
             writePage(file, page, Bytes(first.size(), 0));
         },
         kRows - 1, 1},
        {"a chain made to loop",
         [&](const std::string& file) {
             const int64_t head = overflowOf(file, 0).front();
             int64_t page = head;
             Bytes bytes = pageOf(file, page);
             while (be32(bytes.data()) != 0) bytes = pageOf(file, page = be32(bytes.data()));
             putBe32(bytes.data(), static_cast<uint32_t>(head));
             writePage(file, page, bytes);
         },
         kRows - 1, 1},
    };
    for (const Case& damage : cases) {
        SCOPED_TRACE(damage.name);
        removeEveryFileOf(path());
        fill(kRows, 20, 3000, kBytes);
        damage.damage(path());
        const ZDMSalvageTally tally = repair();
        EXPECT_EQ(rowsOf(copy(), "queue"), damage.kept);
        EXPECT_EQ(rowsOf(copy(), "raw_events"), 3000);
        expectEveryRowInItsOwnTable(kBytes);
        EXPECT_EQ(tally.copied, damage.kept + 20 + 3000 + 1 + 1);
        EXPECT_EQ(tally.unread, damage.unread);
        EXPECT_TRUE(tally.uncounted.empty());
    }
}

// A record of 200 MB, in a 4 GB sparse file, whose chain of two pages loops back to its first: each
// overflow page is read once, the chain ends at the first page met again, and the cell costs its
// row alone. Under the longest row its writer writes, the cell is refused before a page of it is read.
TEST_F(SalvagePages, ALoopingChainInASparseFileIsReadOncePerPage) {
    RawFile(path()).exec(
        "CREATE TABLE t (a BLOB); INSERT INTO t VALUES (x'01'); CREATE TABLE u (a BLOB); "
        "INSERT INTO u VALUES (randomblob(9000))");
    const int64_t root = rootOf(path(), "t");
    const int64_t size = pageSizeOf(path());
    ASSERT_EQ(size, 4096);
    std::vector<int64_t> chain;
    for (const auto& row :
         RawFile(path()).rows("SELECT pageno FROM dbstat WHERE pagetype = 'overflow' ORDER BY path"))
        chain.push_back(number(row));
    ASSERT_EQ(chain.size(), 2u);
    // The cell: its payload size, row ID 1, the record's header (a blob of the rest), the part on the
    // page and the first overflow page, laid out as the file format lays out a spilled cell.
    const auto varint = [](uint64_t value, int width) {
        Bytes out(static_cast<size_t>(width));
        for (int i = width - 1; i >= 0; --i, value >>= 7)
            out[static_cast<size_t>(i)] = static_cast<uint8_t>((value & 0x7f) | (i == width - 1 ? 0 : 0x80));
        return out;
    };
    const uint64_t payload = 200000000, usable = 4096, least = (usable - 12) * 32 / 255 - 23;
    const uint64_t local = least + (payload - least) % (usable - 4);
    ASSERT_LE(local, usable - 35);
    Bytes cell = varint(payload, 4);
    cell.push_back(1);
    const Bytes type = varint(2 * (payload - 6) + 12, 5);
    const size_t record = cell.size();
    cell.push_back(6);
    cell.insert(cell.end(), type.begin(), type.end());
    cell.resize(record + local, 0x5A);
    cell.resize(cell.size() + 4);
    putBe32(&cell[cell.size() - 4], static_cast<uint32_t>(chain[0]));
    Bytes leaf(static_cast<size_t>(size), 0);
    const size_t at = static_cast<size_t>(size) - cell.size();
    leaf[0] = 0x0D;
    leaf[4] = 1;
    leaf[5] = static_cast<uint8_t>(at >> 8);
    leaf[6] = static_cast<uint8_t>(at);
    leaf[8] = leaf[5];
    leaf[9] = leaf[6];
    std::copy(cell.begin(), cell.end(), leaf.begin() + static_cast<ptrdiff_t>(at));
    RawFile(path()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    writePage(path(), root, leaf);
    for (size_t i = 0; i < chain.size(); ++i) {
        Bytes page = pageOf(path(), chain[i]);
        putBe32(page.data(), static_cast<uint32_t>(chain[(i + 1) % chain.size()]));
        writePage(path(), chain[i], page);
    }
    // Grow the file to 4 GB, sparse, and the header's count with it.
    fs::resize_file(path(), uint64_t{4} << 30);
    Bytes first = pageOf(path(), 1);
    putBe32(first.data() + 28, static_cast<uint32_t>((uint64_t{4} << 30) / static_cast<uint64_t>(size)));
    writePage(path(), 1, first);

    std::ifstream file(path(), std::ios::binary);
    const ZDMLeafPages::Read read = [&](int64_t offset, void* into, int amount) {
        file.clear();
        file.seekg(offset);
        file.read(static_cast<char*>(into), amount);
        return file.gcount() == amount ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
    };
    for (const int64_t longest : {ZDMLeafPages::kLongestRecord, int64_t{16} << 20}) {
        SCOPED_TRACE(longest);
        ZDMLeafPages pages(read, static_cast<int64_t>(fs::file_size(path())), 1000000, longest);
        ASSERT_EQ(pages.open(), SQLITE_OK);
        EXPECT_EQ(pages.pageCount(), (int64_t{4} << 30) / size);
        const int64_t opened = pages.pagesRead();
        ZDMLeafPages::TableWalk walk;
        int64_t rows = 0;
        ASSERT_EQ(pages.walkTable(
                      static_cast<uint32_t>(root),
                      [&](ZDMPageRow&&) {
                          ++rows;
                          return SQLITE_OK;
                      },
                      walk),
                  SQLITE_OK);
        EXPECT_EQ(rows, 0);
        EXPECT_EQ(walk.unreadCells, 1);
        EXPECT_TRUE(walk.damage.empty());
        // The leaf, then each page of the chain once where the cell's size is within reason.
        EXPECT_EQ(pages.pagesRead() - opened, longest == ZDMLeafPages::kLongestRecord ? 1 + 2 : 1);
    }
}

// The library's own file, one bundle's overflow chain made to loop back to its first page, the file
// grown to 4 GB (sparse) and its header counting every page: the repair keeps every row but that
// bundle, each as it was written, counts that one lost, and holds no more than 64 MB of the heap
// while it reads (the chain's pages are read once each, whatever size the cell states).
TEST_F(SalvagePages, ALoopingChainInAFourGigabyteFileCostsItsRowAlone) {
    constexpr int kRows = 300, kBytes = 10000;
    fill(kRows, 20, 3000, kBytes);
    const auto before = rowIDsKept();
    // A bundle's chain followed to its last page, pointed back at its first.
    const int64_t head = number(RawFile(path())
                                    .rows("SELECT pageno FROM dbstat WHERE name = 'queue' AND pagetype = "
                                          "'overflow' ORDER BY path LIMIT 1")
                                    .at(0));
    int64_t tail = head;
    Bytes last = pageOf(path(), tail);
    while (be32(last.data()) != 0) last = pageOf(path(), tail = be32(last.data()));
    ASSERT_NE(tail, head);
    putBe32(last.data(), static_cast<uint32_t>(head));
    writePage(path(), tail, last);
    const int64_t size = pageSizeOf(path());
    fs::resize_file(path(), uint64_t{4} << 30);
    Bytes first = pageOf(path(), 1);
    putBe32(first.data() + 28, static_cast<uint32_t>((uint64_t{4} << 30) / static_cast<uint64_t>(size)));
    writePage(path(), 1, first);

    HeapMeter heap;
    heap.restart(INT64_MAX);
    ZDMSalvageTally tally;
    {
        const HeapMeter::Activation activation(&heap);
        tally = repair();
    }
    EXPECT_LT(heap.peak(), int64_t{64} << 20);
    std::vector<std::string> bundles = before.at("queue");
    bundles.erase(bundles.begin());
    EXPECT_EQ(rowIDs(copy(), "queue"), bundles);
    for (const auto& table : kKept) {
        if (table == "queue") continue;
        EXPECT_EQ(rowIDs(copy(), table), before.at(table)) << table;
    }
    expectEveryRowInItsOwnTable(kBytes);
    EXPECT_EQ(tally.copied, kRows - 1 + 20 + 3000 + 1 + 1);
    EXPECT_EQ(tally.unread, 1);
    EXPECT_TRUE(tally.uncounted.empty());
}

// Damage inside one table's tree, over 3,000 bundles: a cell that points out of its page costs its
// row; a leaf whose cell count does not fit its page, a leaf whose keys stray outside its parent's
// bounds, the tree's last leaf, each costs that leaf; an interior page that points at itself costs
// nothing, its leaf found again. Where the keys bound the loss it is counted, else said not known.
TEST_F(SalvagePages, DamageInsideATreeCostsThePageItHitsAlone) {
    struct Expected {
        int64_t lost = 0;
        bool known = true;
    };
    const auto middleLeaf = [&](const std::string& file) {
        const auto leaves = pagesOf(file, "queue", "leaf");
        return leaves.at(leaves.size() / 2);
    };
    // The last interior page below the root.
    const auto lowerInterior = [&](const std::string& file) {
        Page interior{};
        for (const Page& page : pagesOf(file, "queue", "internal"))
            if (page.path != "/") interior = page;
        return interior;
    };
    const struct {
        const char* name;
        std::function<Expected(const std::string&)> damage;
    } cases[] = {
        {"a cell pointer past its page",
         [&](const std::string& file) {
             const Page leaf = middleLeaf(file);
             Bytes bytes = pageOf(file, leaf.number);
             bytes[8] = 0xff;
             bytes[9] = 0xfe;
             writePage(file, leaf.number, bytes);
             return Expected{1};
         }},
        {"a cell pointer into the pointers",
         [&](const std::string& file) {
             const Page leaf = middleLeaf(file);
             Bytes bytes = pageOf(file, leaf.number);
             bytes[10] = 0;
             bytes[11] = 9;
             writePage(file, leaf.number, bytes);
             return Expected{1};
         }},
        {"a leaf counting more cells than its page holds",
         [&](const std::string& file) {
             const Page leaf = middleLeaf(file);
             Bytes bytes = pageOf(file, leaf.number);
             bytes[3] = 0x7f;
             bytes[4] = 0xff;
             writePage(file, leaf.number, bytes);
             return Expected{leaf.cells};
         }},
        {"another leaf of the tree written over a leaf",
         [&](const std::string& file) {
             const auto leaves = pagesOf(file, "queue", "leaf");
             const Page leaf = leaves.at(leaves.size() / 2);
             writePage(file, leaf.number, pageOf(file, leaves.at(3).number));
             return Expected{leaf.cells};
         }},
        {"the last leaf",
         [&](const std::string& file) {
             const Page leaf = pagesOf(file, "queue", "leaf").back();
             overwritePage(file, leaf.number);
             return Expected{leaf.cells, false};
         }},
        {"an interior page whose child is itself",
         [&](const std::string& file) {
             const Page interior = lowerInterior(file);
             Bytes bytes = pageOf(file, interior.number);
             const uint32_t cell = (uint32_t{bytes[12]} << 8) | bytes[13];
             putBe32(bytes.data() + cell, static_cast<uint32_t>(interior.number));
             writePage(file, interior.number, bytes);
             return Expected{0};
         }},
        // With one cell its keys lie within the bounds it gives itself: only the pages met before
        // end the loop. The leaves its other cells held lie between the leaves the tree took,
        // where the loop's damage is: they are found again whole.
        {"an interior page of one cell whose child is itself",
         [&](const std::string& file) {
             const Page interior = lowerInterior(file);
             Bytes bytes = pageOf(file, interior.number);
             const uint32_t cell = (uint32_t{bytes[12]} << 8) | bytes[13];
             putBe32(bytes.data() + cell, static_cast<uint32_t>(interior.number));
             bytes[3] = 0;
             bytes[4] = 1;
             writePage(file, interior.number, bytes);
             return Expected{0};
         }},
        // The child number of a cell that starts in the page's last bytes would be read past it.
        {"an interior cell pointer at the page's last two bytes",
         [&](const std::string& file) {
             const Page interior = lowerInterior(file);
             Bytes bytes = pageOf(file, interior.number);
             bytes[12] = static_cast<uint8_t>((bytes.size() - 2) >> 8);
             bytes[13] = static_cast<uint8_t>(bytes.size() - 2);
             writePage(file, interior.number, bytes);
             return Expected{0};
         }},
        // No leaf sqlite writes has keys that fall: under a damaged root such a page is not taken.
        {"a leaf whose first two keys fall, under a damaged root",
         [&](const std::string& file) {
             const Page leaf = middleLeaf(file);
             Bytes bytes = pageOf(file, leaf.number);
             std::swap_ranges(bytes.begin() + 8, bytes.begin() + 10, bytes.begin() + 10);
             writePage(file, leaf.number, bytes);
             overwritePage(file, rootOf(file, "queue"));
             return Expected{leaf.cells, false};
         }},
        // A leaf no tree reaches is read whole before it is taken: a cell whose payload would run
        // past the page makes it no leaf the file holds, and nothing past the page is read.
        {"a leaf cell running past its page, under a damaged root",
         [&](const std::string& file) {
             const Page leaf = middleLeaf(file);
             Bytes bytes = pageOf(file, leaf.number);
             size_t last = 0;
             for (size_t cell = 0; cell < static_cast<size_t>(leaf.cells); ++cell)
                 last = std::max<size_t>(last, (size_t{bytes[8 + 2 * cell]} << 8) | bytes[9 + 2 * cell]);
             // The payload's size, two bytes of varint, made 16 bytes longer than the page holds.
             const uint32_t size = ((bytes[last] & 0x7fu) << 7 | bytes[last + 1]) + 16;
             bytes[last] = static_cast<uint8_t>(0x80 | size >> 7);
             bytes[last + 1] = static_cast<uint8_t>(size & 0x7f);
             writePage(file, leaf.number, bytes);
             // The root holds the only keys that bound the leaf's rows: how many were lost is not known.
             overwritePage(file, rootOf(file, "queue"));
             return Expected{leaf.cells, false};
         }},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        removeEveryFileOf(path());
        fill(3000, 20, 20);
        const Expected expected = damage.damage(path());
        const ZDMSalvageTally tally = repair();
        EXPECT_EQ(rowsOf(copy(), "queue"), 3000 - expected.lost);
        expectEveryRowInItsOwnTable();
        EXPECT_EQ(tally.copied, 3000 - expected.lost + 20 + 20 + 1 + 1);
        EXPECT_EQ(tally.unread, expected.known ? expected.lost : 0);
        EXPECT_EQ(tally.uncounted,
                  expected.known ? std::vector<std::string>{} : std::vector<std::string>{"queue"});
    }
}

// A freelist that does not read whole (a trunk lists fewer pages than the header counts, is met
// twice, lies past the file) leaves no page that nothing claims to be taken for a leaf: it may be a
// free one, whose rows were deleted.
TEST_F(SalvagePages, AFreelistThatDoesNotReadWholeBringsNoFreePageBack) {
    const struct {
        const char* name;
        std::function<void(uint32_t trunk)> damage;
        int reserved = 0;  // bytes at the end of each page that hold no cell
    } cases[] = {
        {"a trunk listing fewer pages than the header counts",
         [&](uint32_t trunk) {
             Bytes bytes = pageOf(path(), trunk);
             ASSERT_GT(be32(bytes.data() + 4), 2u);
             putBe32(bytes.data() + 4, 2);
             writePage(path(), trunk, bytes);
         }},
        // Followed as it says, the list would be read again and again until the read bound.
        {"a trunk whose next trunk is itself",
         [&](uint32_t trunk) {
             Bytes bytes = pageOf(path(), trunk);
             putBe32(bytes.data(), trunk);
             writePage(path(), trunk, bytes);
         }},
        {"a first trunk past the file's last page",
         [&](uint32_t) {
             Bytes header = pageOf(path(), 1);
             putBe32(header.data() + 32, static_cast<uint32_t>(fs::file_size(path()) / header.size() + 1));
             writePage(path(), 1, header);
         }},
        // Read as it says, its list would run past the page (seen by the address sanitizer).
        {"a trunk counting more pages than a page lists",
         [&](uint32_t trunk) {
             Bytes bytes = pageOf(path(), trunk);
             putBe32(bytes.data() + 4, static_cast<uint32_t>(bytes.size() / 4 - 1));
             writePage(path(), trunk, bytes);
         }},
        // The same within the page: a file whose pages end in 8 reserved bytes, and a trunk counting
        // the two entries that would lie there, which name live pages (the user properties' root and
        // leaf). Read as it says, the list would take those pages for free ones.
        {"a trunk counting more pages than a page lists, its page's reserved bytes naming live pages",
         [&](uint32_t trunk) {
             Bytes bytes = pageOf(path(), trunk);
             const size_t size = bytes.size();
             putBe32(bytes.data() + 4, static_cast<uint32_t>((size - 8) / 4));
             const auto properties = pagesOf(path(), "user_attributes", "leaf");
             ASSERT_EQ(properties.size(), 1u);
             putBe32(bytes.data() + size - 8, static_cast<uint32_t>(rootOf(path(), "user_attributes")));
             putBe32(bytes.data() + size - 4, static_cast<uint32_t>(properties[0].number));
             writePage(path(), trunk, bytes);
         },
         8},
        {"a trunk listing a page past the file's end in place of a free one",
         [&](uint32_t trunk) {
             Bytes bytes = pageOf(path(), trunk);
             putBe32(bytes.data() + 8, static_cast<uint32_t>(fs::file_size(path()) / bytes.size() + 5));
             writePage(path(), trunk, bytes);
         }},
        {"a trunk listing one page twice in place of a free one",
         [&](uint32_t trunk) {
             Bytes bytes = pageOf(path(), trunk);
             std::memcpy(bytes.data() + 8, bytes.data() + 12, 4);
             writePage(path(), trunk, bytes);
         }},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        removeEveryFileOf(path());
        fill(0, 20, 20);
        if (damage.reserved > 0) reserveBytesAtPageEnds(damage.reserved);
        RawFile(path()).exec(
            series(3000) +
            "INSERT INTO queue (rowid, data, bundle_end_timestamp, is_realtime, retry_count) "
            "SELECT value, randomblob(1000), value, 0, 0 FROM n");
        RawFile(path()).exec(
            "CREATE TABLE gone AS SELECT * FROM queue; UPDATE gone SET bundle_end_timestamp = -1; DELETE "
            "FROM gone");
        const uint32_t trunk = be32(pageOf(path(), 1).data() + 32);
        ASSERT_NE(trunk, 0u);
        damage.damage(trunk);
        overwritePage(path(), rootOf(path(), "queue"));

        const ZDMSalvageTally tally = repair();
        EXPECT_EQ(rowsOf(copy(), "queue"), 0);
        EXPECT_EQ(tally.uncounted, std::vector<std::string>{"queue"});
        EXPECT_FALSE(tally.bounded);
        EXPECT_EQ(rowsOf(copy(), "user_attributes"), 20);
    }
}

// A trunk may list as many free pages as its page holds, though sqlite stops short of that: one full
// to its last slot is read whole, and the leaves under a damaged root are told from free pages.
TEST_F(SalvagePages, AFreelistTrunkFullToItsLastSlotReadsWhole) {
    fill(3000, 20, 20);
    RawFile(path()).exec(
        "CREATE TABLE gone AS SELECT * FROM queue; INSERT INTO gone SELECT * FROM queue; DROP TABLE gone");
    // The free pages listed again, as many on the first trunk as its page holds.
    std::vector<uint32_t> trunks, leaves;
    for (uint32_t trunk = be32(pageOf(path(), 1).data() + 32); trunk != 0;) {
        const Bytes bytes = pageOf(path(), trunk);
        trunks.push_back(trunk);
        for (uint32_t i = 0; i < be32(bytes.data() + 4); ++i)
            leaves.push_back(be32(bytes.data() + 8 + 4 * i));
        trunk = be32(bytes.data());
    }
    const size_t size = static_cast<size_t>(pageSizeOf(path())), most = size / 4 - 2;
    ASSERT_GE(trunks.size(), 2u);
    ASSERT_GT(leaves.size(), most);
    for (size_t t = 0, listed = 0; t < trunks.size(); ++t) {
        Bytes bytes(size, 0);
        const size_t count = std::min(most, leaves.size() - listed);
        putBe32(bytes.data(), t + 1 < trunks.size() ? trunks[t + 1] : 0);
        putBe32(bytes.data() + 4, static_cast<uint32_t>(count));
        for (size_t i = 0; i < count; ++i) putBe32(bytes.data() + 8 + 4 * i, leaves[listed++]);
        writePage(path(), trunks[t], bytes);
    }
    ASSERT_EQ(be32(pageOf(path(), trunks[0]).data() + 4), most);
    overwritePage(path(), rootOf(path(), "queue"));

    const ZDMSalvageTally tally = repair();
    EXPECT_EQ(rowsOf(copy(), "queue"), 3000);
    expectEveryRowInItsOwnTable();
    EXPECT_EQ(tally.uncounted, std::vector<std::string>{});
}

// Under a damaged root the leaves no tree reaches are taken whole or not at all: long rows keep
// every page of their chains, which the line then counts as explained (no loss said not known), and
// a leaf with a cell that holds no record is not taken.
TEST_F(SalvagePages, LeavesUnderADamagedRootAreTakenWhole) {
    struct Expected {
        int64_t lost = 0;
        bool known = true;
    };
    const struct {
        const char* name;
        int bundleBytes;
        std::function<Expected()> damage;
    } cases[] = {
        {"rows longer than a page", 10000, [] { return Expected{}; }},
        {"a cell that holds no record", 1000,
         [&] {
             const Page leaf = pagesOf(path(), "queue", "leaf").at(3);
             Bytes bytes = pageOf(path(), leaf.number);
             size_t at = (size_t{bytes[8]} << 8) | bytes[9];
             for (int varints = 0; varints < 2; ++varints)
                 while (bytes[at++] & 0x80) continue;
             // The record's header said to run past the record.
             bytes[at] = 0x7f;
             writePage(path(), leaf.number, bytes);
             return Expected{leaf.cells, false};
         }},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.name);
        removeEveryFileOf(path());
        fill(300, 20, 20, damage.bundleBytes);
        const Expected expected = damage.damage();
        overwritePage(path(), rootOf(path(), "queue"));

        const ZDMSalvageTally tally = repair();
        EXPECT_EQ(rowsOf(copy(), "queue"), 300 - expected.lost);
        expectEveryRowInItsOwnTable(damage.bundleBytes);
        EXPECT_EQ(tally.unread, 0);
        EXPECT_EQ(tally.uncounted,
                  expected.known ? std::vector<std::string>{} : std::vector<std::string>{"queue"});
    }
}

// A read the file refuses while the map reads a leaf no tree reaches (a page of its row's chain) stops
// the map with that refusal, though the page reads when asked again: the copy stops, and the damaged
// file waits for a later launch rather than lose that leaf's rows as damage.
TEST_F(SalvagePages, ARefusalWhileALeafNoTreeReachesIsReadStopsTheMap) {
    fill(300, 20, 20, 10000);
    // A page of a chain past the leaf whose row it carries: the leaf is read first.
    int64_t refused = 0;
    for (const Page& leaf : pagesOf(path(), "queue", "leaf"))
        for (const Page& page : pagesOf(path(), "queue", "overflow"))
            if (!refused && page.path.starts_with(leaf.path) && page.number > leaf.number)
                refused = page.number;
    ASSERT_NE(refused, 0);
    const int64_t size = pageSizeOf(path());
    std::ifstream file(path(), std::ios::binary);
    int refusals = 0;
    const ZDMLeafPages::Read read = [&](int64_t offset, void* into, int amount) {
        if (offset == (refused - 1) * size && refusals++ == 0) return SQLITE_IOERR_READ;
        file.clear();
        file.seekg(offset);
        file.read(static_cast<char*>(into), amount);
        return file.gcount() == amount ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
    };
    ZDMLeafPages pages(read, static_cast<int64_t>(fs::file_size(path())), 1000000);
    ASSERT_EQ(pages.open(), SQLITE_OK);
    ZDMLeafPages::FileMap map;
    EXPECT_EQ(pages.mapFile({}, map), SQLITE_IOERR_READ);
    EXPECT_EQ(refusals, 1);
}

// A read of the header that the file refuses is that refusal, not a damaged header: read without
// it, the file's pages would be guessed at and copied as a damaged file's. A header the file is too
// short to hold is damage.
TEST_F(SalvagePages, ARefusedReadOfTheHeaderIsTheRefusalNotDamage) {
    fill(30, 20, 20);
    const struct {
        int read, opened;
    } cases[] = {{SQLITE_IOERR_READ, SQLITE_IOERR_READ}, {SQLITE_IOERR_SHORT_READ, SQLITE_CORRUPT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.read);
        std::ifstream file(path(), std::ios::binary);
        int refusals = 0;
        const ZDMLeafPages::Read read = [&](int64_t offset, void* into, int amount) {
            if (offset == 0 && refusals++ == 0) return c.read;
            file.clear();
            file.seekg(offset);
            file.read(static_cast<char*>(into), amount);
            return file.gcount() == amount ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
        };
        ZDMLeafPages pages(read, static_cast<int64_t>(fs::file_size(path())), 1000000);
        EXPECT_EQ(pages.open(), c.opened);
        EXPECT_EQ(refusals, 1);
        // Read again, the header is whole.
        EXPECT_EQ(pages.open(), SQLITE_OK);
    }
}

// Each table's walk has the read bound whole, and so has the map of the file that damage starts: a
// damaged queue whose map reads every page of the file still keeps every row, and a bound met in the
// queue costs the queue alone.
TEST_F(SalvagePages, ABoundMetInOneTableCostsThatTableAlone) {
    fill(3000, 20, 3000);
    overwritePage(path(), rootOf(path(), "queue"));
    const int64_t pages = static_cast<int64_t>(fs::file_size(path())) / pageSizeOf(path());
    ZDMRowSalvage salvage = ZDMDatabase::whatADamagedFileGivesUp();
    salvage.readBound = pages + 10;
    ZDMSalvageTally tally = repair(salvage);
    EXPECT_FALSE(tally.bounded);
    EXPECT_EQ(rowsOf(copy(), "queue"), 3000);
    EXPECT_EQ(rowsOf(copy(), "raw_events"), 3000);

    salvage.readBound = 200;
    tally = repair(salvage);
    EXPECT_TRUE(tally.bounded);
    EXPECT_LT(rowsOf(copy(), "queue"), 3000);
    EXPECT_EQ(rowsOf(copy(), "user_attributes"), 20);
    EXPECT_EQ(rowsOf(copy(), held_records_sql::kTable), 1);
    EXPECT_EQ(rowsOf(copy(), "raw_events_metadata"), 1);
    EXPECT_EQ(rowsOf(copy(), "raw_events"), 3000);
}

// The bytes of a file's pages that can hold a live row: those within the page count its header gives,
// with every page its freelist lists blanked.
std::string livePagesOf(const std::string& file, int64_t size) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const int64_t pages = std::min<int64_t>(be32(b + 28), static_cast<int64_t>(bytes.size()) / size);
    bytes.resize(static_cast<size_t>(pages * size));
    const auto blank = [&](uint32_t page) {
        if (page >= 1 && page <= pages)
            std::fill(bytes.begin() + (page - 1) * size, bytes.begin() + page * size, '\0');
    };
    std::set<uint32_t> met;
    for (uint32_t trunk = be32(b + 32); trunk >= 1 && trunk <= pages && met.insert(trunk).second;) {
        const std::string at =
            bytes.substr(static_cast<size_t>((trunk - 1) * size), static_cast<size_t>(size));
        const auto* t = reinterpret_cast<const uint8_t*>(at.data());
        const uint32_t leaves = std::min<uint32_t>(be32(t + 4), static_cast<uint32_t>(size / 4 - 2));
        for (uint32_t i = 0; i < leaves; ++i) blank(be32(t + 8 + 4 * i));
        blank(trunk);
        trunk = be32(t);
    }
    return bytes;
}

// A checkpoint whose writes were acknowledged and a share of them lost (a tenth to a half), over
// files the library made: properties set again, bundles delivered and queued, raw events bundled
// and written. A page left as it was before may be a leaf of the tree under a parent rewritten
// since, or a parent over leaves rewritten since: wherever the file holds a newer version of a row
// (a property set again takes a new, larger row ID), the older one never comes back in its place,
// and every row lands in its own table.
TEST_F(SalvagePages, ALostCheckpointWriteBringsNoRowBackOlderThanOneTheFileHolds) {
    std::mt19937 random(1770);
    int64_t newer = 0;
    for (int attempt = 0; attempt < 8; ++attempt) {
        SCOPED_TRACE(attempt);
        removeEveryFileOf(path());
        fill(3000, 400, 3000);
        const int64_t size = pageSizeOf(path());
        std::vector<Bytes> before;
        for (int64_t page = 1; page <= static_cast<int64_t>(fs::file_size(path())) / size; ++page)
            before.push_back(pageOf(path(), page));
        std::vector<int> names(400);
        std::iota(names.begin(), names.end(), 1);
        std::shuffle(names.begin(), names.end(), random);
        names.resize(150);
        {
            RawFile file(path());
            // As the library sets a property again: the row replaced, under a new row ID.
            for (const int name : names)
                file.exec(
                    "INSERT OR REPLACE INTO user_attributes (name, set_timestamp, value, origin) "
                    "VALUES ('p" +
                    std::to_string(name) + "', 10000, printf('w%04d.', " + std::to_string(name) +
                    "), 'app')");
            file.exec("DELETE FROM queue WHERE rowid <= 1500");
            file.exec(series(500) +
                      "INSERT INTO queue (rowid, data, bundle_end_timestamp, is_realtime, retry_count) "
                      "SELECT 3000 + value, randomblob(1000), 3000 + value, 0, 0 FROM n");
            file.exec("DELETE FROM raw_events WHERE rowid <= 1000");
            file.exec(series(2000) +
                      "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
                      "SELECT 'e' || (3000 + value), 3000 + value, 7, randomblob(40), 0 FROM n");
            file.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        }
        std::vector<int64_t> written;
        const int64_t pages = static_cast<int64_t>(fs::file_size(path())) / size;
        for (int64_t page = 1; page <= pages; ++page)
            if (page > static_cast<int64_t>(before.size()) ||
                pageOf(path(), page) != before[static_cast<size_t>(page - 1)])
                written.push_back(page);
        std::shuffle(written.begin(), written.end(), random);
        const double share = std::uniform_real_distribution<double>(0.1, 0.5)(random);
        written.resize(static_cast<size_t>(share * static_cast<double>(written.size())));
        // A write lost leaves the page as it was, or unwritten past the file's old end.
        for (const int64_t page : written)
            writePage(path(), page,
                      page <= static_cast<int64_t>(before.size()) ? before[static_cast<size_t>(page - 1)]
                                                                  : Bytes(static_cast<size_t>(size), 0));
        const std::string held = livePagesOf(path(), size);

        const ZDMSalvageTally tally = repair();
        int64_t rows = 0;
        for (const auto& table : kKept) rows += rowsOf(copy(), table);
        EXPECT_EQ(tally.copied, rows);
        for (const int name : names) {
            char value[16];
            std::snprintf(value, sizeof value, "w%04d.", name);
            if (held.find(value) == std::string::npos) continue;
            ++newer;
            // Lost, or newer: never the value it had before.
            EXPECT_EQ(RawFile(copy()).rows("SELECT count(*) FROM user_attributes WHERE name = 'p" +
                                           std::to_string(name) + "' AND value <> '" + value + "'"),
                      std::vector<std::string>{"0"})
                << "p" << name;
        }
        expectEveryRowInItsOwnTable();
    }
    // The files held newer versions to be chosen.
    EXPECT_GT(newer, 0);
}

namespace {

// What the copy's connection did, whichever code opened it: the statements it ran and the pages it
// fetched (from its cache or its file), counted as sqlite counts them once it closes.
class WorkOfTheCopy {
  public:
    explicit WorkOfTheCopy(std::string path) {
        active() = this;
        path_ = std::move(path);
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~WorkOfTheCopy() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        active() = nullptr;
    }
    int64_t statements = 0, pages = 0;

  private:
    static WorkOfTheCopy*& active() {
        static WorkOfTheCopy* work = nullptr;
        return work;
    }
    static int install(sqlite3* db, char**, const void*) {
        const char* file = sqlite3_db_filename(db, "main");
        if (active() && file && file == active()->path_)
            sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_CLOSE, &traced, active());
        return SQLITE_OK;
    }
    static int traced(unsigned kind, void* context, void* subject, void*) {
        auto* work = static_cast<WorkOfTheCopy*>(context);
        if (kind == SQLITE_TRACE_STMT) ++work->statements;
        if (kind != SQLITE_TRACE_CLOSE) return 0;
        for (const int op : {SQLITE_DBSTATUS_CACHE_HIT, SQLITE_DBSTATUS_CACHE_MISS}) {
            int current = 0, highest = 0;
            sqlite3_db_status(static_cast<sqlite3*>(subject), op, &current, &highest, 0);
            work->pages += current;
        }
        return 0;
    }
    std::string path_;
};

}  // namespace

// Leaves whose keys stray outside their parents' bounds, many of them in large tables: rows of a
// table with no key but the row ID (raw events) and of one with a name as its key (properties,
// each stray row a newer version of a row the copy holds). What the copy does for each row read is
// bounded whatever the table's size: a few statements, a few pages of each tree it looks in.
TEST_F(SalvagePages, StrayLeavesCostTheCopyAFewStatementsAndPagesPerRow) {
    constexpr int kEvents = 40000, kProperties = 20000;
    removeEveryFileOf(path());
    fill(0, 0, 0);
    const std::string other = path() + ".other";
    removeEveryFileOf(other);
    {
        RawFile file(path()), older(other);
        older.exec("PRAGMA page_size = " + std::to_string(pageSizeOf(path())));
        for (const char* table : {"raw_events", "user_attributes"})
            older.exec(
                file.rows("SELECT sql FROM sqlite_master WHERE name = '" + std::string(table) + "'").at(0));
        // Even row IDs in the damaged file, odd ones on the leaves written over some of its own.
        for (const auto& [into, odd] : {std::pair{&file, 0}, std::pair{&older, 1}}) {
            const std::string id = "2 * value + " + std::to_string(odd);
            into->exec(series(kEvents) +
                       "INSERT INTO raw_events (rowid, name, timestamp, metadata_fingerprint, data, "
                       "is_realtime) SELECT " +
                       id + ", 'e' || (" + id + "), " + id + ", 7, randomblob(40), 0 FROM n");
            into->exec(series(kProperties) +
                       "INSERT INTO user_attributes (rowid, name, set_timestamp, value, origin) SELECT " +
                       id + ", 'p' || value, value, " + (odd ? "printf('w%04d.', value)" : "'v' || value") +
                       ", 'app' FROM n");
        }
        file.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    int64_t strayRows = 0, strayProperties = 0;
    std::string strayNames = "''";
    for (const std::string table : {"raw_events", "user_attributes"}) {
        const auto leaves = pagesOf(path(), table, "leaf"), olderLeaves = pagesOf(other, table, "leaf");
        ASSERT_GT(leaves.size(), 80u);
        // Each written over a leaf between two that read, whose rows it does not hold.
        const size_t step = leaves.size() / 20;
        for (size_t i = 10; i + step / 2 < leaves.size() && i < olderLeaves.size(); i += step) {
            const Bytes stray = pageOf(other, olderLeaves[i].number);
            writePage(path(), leaves[i + step / 2].number, stray);
            strayRows += olderLeaves[i].cells;
            const auto [first, last] = firstAndLastKey(stray);
            if (table == "user_attributes")
                for (const auto& name :
                     RawFile(other).rows("SELECT name FROM user_attributes WHERE rowid BETWEEN " +
                                         std::to_string(first) + " AND " + std::to_string(last)))
                    strayNames += ", '" + name + "'", ++strayProperties;
        }
    }

    WorkOfTheCopy work(copy());
    const ZDMSalvageTally tally = repair();
    expectEveryRowInItsOwnTable();
    const int64_t read = tally.copied + tally.unread + strayRows;
    EXPECT_GT(tally.copied, kEvents);
    EXPECT_GT(work.statements, 0);
    // Each stray property is a newer version of one the copy holds, and takes its place.
    const auto strays = [&](const std::string& value) {
        return number(RawFile(copy())
                          .rows("SELECT count(*) FROM user_attributes WHERE name IN (" + strayNames +
                                ") AND value LIKE '" + value + "%'")
                          .at(0));
    };
    EXPECT_GT(strays("w"), 1000);
    EXPECT_EQ(strays("v"), 0);
    EXPECT_LE(work.statements, 2 * read) << read << " rows read";
    EXPECT_LE(work.pages, 8 * read) << read << " rows read";
}

// Leaves that no tree reaches go to the table and the damaged page they hung under, and no other:
// one whose row IDs a leaf the tree took holds too is an older version of that leaf, and brings no
// deleted row back; one that a table's damage bounds is that table's, though another table of its
// shape lost a page below it; and each row read back counts against the damaged page its row ID falls
// under, so that the line counts what each page cost.
TEST_F(SalvagePages, ALeafNoTreeReachesGoesToTheDamageItHungUnder) {
    const std::string table = "(id INTEGER PRIMARY KEY, value TEXT NOT NULL)";
    const auto rows = [&](RawFile& file, const std::string& name, int from, int to,
                          const std::string& where) {
        file.exec(series(to - from + 1) + "INSERT INTO " + name + " SELECT " + std::to_string(from - 1) +
                  " + value, printf('%060d', " + std::to_string(from - 1) + " + value) FROM n WHERE " +
                  where);
    };
    const std::string other = path() + ".other";
    // A leaf holding rows [from, to] of table `name` where `where` holds, written in a file of its own.
    const auto leafOf = [&](const std::string& name, int from, int to, const std::string& where) {
        removeEveryFileOf(other);
        RawFile file(other);
        file.exec("PRAGMA page_size = " + std::to_string(pageSizeOf(path())));
        file.exec("CREATE TABLE " + name + " " + table);
        rows(file, name, from, to, where);
        return pageOf(other, rootOf(other, name));
    };
    const auto salvageOf = [](std::vector<std::string> tables) {
        ZDMRowSalvage salvage;
        salvage.tables = std::move(tables);
        return salvage;
    };
    {
        SCOPED_TRACE("an older version of a leaf the tree took");
        removeEveryFileOf(path());
        {
            RawFile file(path());
            file.exec("CREATE TABLE a " + table);
            rows(file, "a", 1, 600, "1");
        }
        const auto leaves = pagesOf(path(), "a", "leaf");
        const Bytes older = pageOf(path(), leaves.at(3).number);
        const auto [first, last] = firstAndLastKey(older);
        RawFile(path()).exec("DELETE FROM a WHERE id > " + std::to_string(first) + " AND id < " +
                             std::to_string(last));
        overwritePage(path(), leaves.at(8).number);
        appendPage(path(), older);

        const ZDMSalvageTally tally = repair(salvageOf({"a"}));
        EXPECT_EQ(RawFile(copy()).rows("SELECT count(*) FROM a WHERE id > " + std::to_string(first) +
                                       " AND id < " + std::to_string(last)),
                  std::vector<std::string>{"0"});
        EXPECT_EQ(rowsOf(copy(), "a"), 600 - (last - first - 1) - leaves.at(8).cells);
        EXPECT_EQ(tally.uncounted, std::vector<std::string>{"a"});
    }
    {
        SCOPED_TRACE("a table of the same shape that lost a page below the leaf's rows");
        removeEveryFileOf(path());
        {
            RawFile file(path());
            file.exec("CREATE TABLE a " + table);
            file.exec("CREATE TABLE b " + table);
            rows(file, "a", 1000, 3000, "1");
            rows(file, "b", 1, 500, "1");
        }
        const auto leavesOfB = pagesOf(path(), "b", "leaf");
        overwritePage(path(), rootOf(path(), "a"));
        overwritePage(path(), leavesOfB.at(2).number);

        const ZDMSalvageTally tally = repair(salvageOf({"a", "b"}));
        EXPECT_EQ(rowsOf(copy(), "a"), 2001);
        EXPECT_EQ(rowsOf(copy(), "b"), 500 - leavesOfB.at(2).cells);
        EXPECT_EQ(tally.unread, leavesOfB.at(2).cells);
        EXPECT_TRUE(tally.uncounted.empty());
    }
    {
        SCOPED_TRACE("a leaf whose rows run on past the damaged page it hung under");
        removeEveryFileOf(path());
        {
            RawFile file(path());
            file.exec("CREATE TABLE a " + table);
            rows(file, "a", 1, 900, "1");
            file.exec("DELETE FROM a WHERE id % 3 = 0");
        }
        const auto leaves = pagesOf(path(), "a", "leaf");
        const auto [from, through] = firstAndLastKey(pageOf(path(), leaves.at(3).number));
        const auto [next, last] = firstAndLastKey(pageOf(path(), leaves.at(4).number));
        // Every row of the first damaged page, and a few of the next.
        const int runsOn = static_cast<int>(next) + 8;
        const Bytes leaf = leafOf("a", static_cast<int>(from), runsOn, "value % 3 <> 0");
        overwritePage(path(), leaves.at(3).number);
        overwritePage(path(), leaves.at(4).number);
        appendPage(path(), leaf);

        const ZDMSalvageTally tally = repair(salvageOf({"a"}));
        const auto readBack = [&](const std::string& where) {
            return number(RawFile(other).rows("SELECT count(*) FROM a WHERE " + where).at(0));
        };
        const int64_t lost = leaves.at(4).cells - readBack("id >= " + std::to_string(next));
        EXPECT_EQ(rowsOf(copy(), "a"), 600 - lost);
        EXPECT_EQ(tally.copied, 600 - lost);
        EXPECT_TRUE(tally.uncounted.empty());
        // The first page's rows all came back. The second's are the row IDs its parent's keys leave
        // it, less those read back.
        const std::vector<int64_t> keys = keysOfInterior(pageOf(path(), rootOf(path(), "a")));
        EXPECT_EQ(tally.unread, (keys.at(4) - keys.at(3)) - readBack("id > " + std::to_string(keys.at(3))));
        (void)through;
        (void)last;
    }
}

// A leaf whose keys stray outside its parent's bounds, in a table keyed by name: its rows within the
// leaves the tree took are offered only as newer versions of rows the copy holds, and those that share
// no name with the copy replace nothing: none is kept, and none counted. Its rows between two leaves
// taken (no page says they were deleted) are kept as the table's; the page it stands on costs the row
// IDs its parent leaves it, less those of its rows within them.
TEST_F(SalvagePages, AStrayRowThatSharesNoKeyWithTheCopyIsNeitherKeptNorCounted) {
    const std::string other = path() + ".other";
    removeEveryFileOf(path());
    removeEveryFileOf(other);
    {
        RawFile file(path()), older(other);
        older.exec("PRAGMA page_size = " + std::to_string(pageSizeOf(path())));
        for (const auto& [into, odd] : {std::pair{&file, 0}, std::pair{&older, 1}}) {
            into->exec("CREATE TABLE k (name TEXT PRIMARY KEY, value TEXT NOT NULL)");
            const std::string id = "2 * value + " + std::to_string(odd);
            into->exec(series(600) + "INSERT INTO k (rowid, name, value) SELECT " + id + ", '" +
                       (odd ? "m" : "n") + "' || value, printf('%060d', value) FROM n");
        }
    }
    const auto leaves = pagesOf(path(), "k", "leaf");
    const Bytes stray = pageOf(other, pagesOf(other, "k", "leaf").at(3).number);
    std::vector<std::pair<int64_t, int64_t>> taken;
    for (size_t i = 0; i < leaves.size(); ++i)
        if (i != 8) taken.push_back(firstAndLastKey(pageOf(path(), leaves[i].number)));
    writePage(path(), leaves.at(8).number, stray);
    const std::vector<int64_t> keys = keysOfInterior(pageOf(path(), rootOf(path(), "k")));
    const auto [first, last] = firstAndLastKey(stray);
    int64_t betweenLeaves = 0, withinLeaves = 0, withinItsBounds = 0;
    for (const std::string& row :
         RawFile(other).rows("SELECT rowid FROM k WHERE rowid BETWEEN " + std::to_string(first) + " AND " +
                             std::to_string(last))) {
        const int64_t rowid = number(row);
        const bool within = std::any_of(taken.begin(), taken.end(), [&](const auto& span) {
            return span.first <= rowid && rowid <= span.second;
        });
        ++(within ? withinLeaves : betweenLeaves);
        withinItsBounds += rowid > keys.at(7) && rowid <= keys.at(8);
    }
    ASSERT_GT(withinLeaves, 0);

    ZDMRowSalvage salvage;
    salvage.tables = {"k"};
    const ZDMSalvageTally tally = repair(salvage);
    EXPECT_EQ(rowsOf(copy(), "k"), 600 - leaves.at(8).cells + betweenLeaves);
    EXPECT_EQ(number(RawFile(copy()).rows("SELECT count(*) FROM k WHERE name LIKE 'm%'").at(0)),
              betweenLeaves);
    EXPECT_EQ(tally.copied, 600 - leaves.at(8).cells + betweenLeaves);
    EXPECT_EQ(tally.unread, keys.at(8) - keys.at(7) - withinItsBounds);
    EXPECT_TRUE(tally.uncounted.empty());
}
