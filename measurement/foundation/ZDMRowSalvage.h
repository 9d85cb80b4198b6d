#pragma once
// What a damaged database file still holds of the tables that matter, copied into a new file: row
// by row, each with its row ID, a table at a time in the order given, within the room the caller
// allows. The new file is a copy only once it is closed: a kill leaves it to be made anew.
// A page that cannot be read costs the rows on it, never the rows behind it: the walk reads each
// table from both ends and asks for every row ID between the damage's two edges on its own.
#include <cstdint>
#include <string>
#include <vector>

struct ZDMRowSalvage {
    // The tables copied, in this order, each made as the damaged file declares it. Where the room
    // runs out, the table it ran out in and every one after it are left out whole: a table may rely
    // on those before it (a note that an event was delivered, on the queue that holds it), never on
    // those after.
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
    // The tables left out because the copy would not fit in its room, in order; what they hold is
    // in the damaged file alone.
    std::vector<std::string> leftForRoom;
};

// Each read (a step of a walk over a table, or one row asked for) counts against this bound, so
// that a huge damaged file delays a start by seconds at most.
inline constexpr int64_t kSalvageReadBound = 200000;

// Makes `into` anew (a file there is removed first) and copies into it what reads of the tables
// in `damaged`, in at most `roomBytes` of the disk: a table that the room (or the disk, full before
// it) refuses is left out with those after it, and the copy keeps the tables before it. SQLITE_OK
// once the copy is made and the file closed; otherwise the result that stopped it (the new file
// refused a write for another reason, or the damaged one could not be reached), and `into` is gone.
// `fileSystem` is the sqlite file system both are opened through.
int salvageReadableRows(const std::string& damaged, const std::string& into, const ZDMRowSalvage& salvage,
                        int64_t roomBytes, const char* fileSystem, ZDMSalvageTally* tally);
