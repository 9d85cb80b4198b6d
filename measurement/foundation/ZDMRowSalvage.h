#pragma once
// What a damaged database file still holds of the tables that matter, copied into a new file: row
// by row, each with its row ID, in one transaction, so that a kill leaves all of the copy or none.
// A page that cannot be read costs the rows on it, never the rows behind it: the rows are read from
// the file's pages (ZDMLeafPages), and the leaves under a damaged interior page are found again
// among the pages that no tree reaches.
#include <cstdint>
#include <string>
#include <vector>

// Each page read counts against this bound, so that a file grown past reason delays a start by a
// bounded time: five times the pages a store of a million 1 KB events takes.
inline constexpr int64_t kSalvageReadBound = 1500000;

struct ZDMRowSalvage {
    // The tables copied, in this order, each made as the damaged file declares it: what must not be
    // lost first, so that a bound met in a large table costs that table alone.
    std::vector<std::string> tables;
    // Statements run on the copy before it commits: the rows they delete (rows that need another that
    // could not be read) count as unread.
    std::vector<std::string> settle;
    int64_t readBound = kSalvageReadBound;
};

struct ZDMSalvageTally {
    // Rows the new file holds.
    int64_t copied = 0;
    // Row IDs that the keys beside a damaged page leave to it and that were not read again, rows
    // of readable leaves that could not be read whole, and rows the new table refused. A row ID on
    // a damaged page that held no row is counted too: the page cannot tell.
    int64_t unread = 0;
    // Tables whose damage has no key on one side, or a span of row IDs wider than its pages could
    // hold, so that how many rows it cost cannot be told.
    std::vector<std::string> uncounted;
    // The walk read its bound of pages and stopped; the rest of the tables was not read.
    bool bounded = false;
    int64_t bound = 0;
};

// Makes `into` anew (a file there is removed first) and copies into it what reads of the tables
// in `damaged`. SQLITE_OK once the copy is committed and the file closed; otherwise the result that
// stopped it (the new file refused a write, or the damaged one could not be reached), and `into`
// is gone. `fileSystem` is the sqlite file system both are opened through.
int salvageReadableRows(const std::string& damaged, const std::string& into, const ZDMRowSalvage& salvage,
                        const char* fileSystem, ZDMSalvageTally* tally);
