#pragma once
// What a damaged database file still holds of the tables that matter, copied into a new file: row
// by row, each with its row ID, in one transaction, so that a kill leaves all of the copy or none.
// A page that cannot be read costs the rows on it, never the rows behind it: the walk reads each
// table from both ends and asks for every row ID between the damage's two edges on its own.
#include <cstdint>
#include <string>
#include <vector>

struct ZDMRowSalvage {
    // The tables copied, in this order, each made as the damaged file declares it.
    std::vector<std::string> tables;
    // Statements run on the copy before it commits: the rows they delete (rows that need another that
    // could not be read) count as unread.
    std::vector<std::string> settle;
};

struct ZDMSalvageTally {
    // Rows the new file holds.
    int64_t copied = 0;
    // Row IDs between readable rows that could not be read, and rows listed that could not be read
    // whole. A row ID on a damaged page that held no row is counted too: the page cannot tell.
    int64_t unread = 0;
    // Tables whose damage has no readable row on one side, or a span of row IDs too wide to ask for
    // one by one, so that how many rows it cost cannot be told.
    std::vector<std::string> uncounted;
    // The walk spent kSalvageReadBound reads and stopped; the rest of the tables was not read.
    bool bounded = false;
};

// Each read (a step of a walk over a table, or one row asked for) counts against this bound, so
// that a huge damaged file delays a start by seconds at most.
inline constexpr int64_t kSalvageReadBound = 200000;

// Makes `into` anew (a file there is removed first) and copies into it what reads of the tables
// in `damaged`. SQLITE_OK once the copy is committed and the file closed; otherwise the result that
// stopped it (the new file refused a write, or the damaged one could not be reached), and `into`
// is gone. `fileSystem` is the sqlite file system both are opened through.
int salvageReadableRows(const std::string& damaged, const std::string& into, const ZDMRowSalvage& salvage,
                        const char* fileSystem, ZDMSalvageTally* tally);
