#pragma once
// What a damaged database file still holds of the tables that matter, copied into a new file: row
// by row, each with its row ID, a table at a time in the order given, within the room the caller
// allows. The new file is a copy only once it is closed: a kill leaves it to be made anew.
// A page that cannot be read costs the rows on it, never the rows behind it: the rows are read from
// the file's pages (ZDMLeafPages), and the leaves under a damaged interior page are found again
// among the pages that no tree reaches.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Each page read counts against this bound, so that a file grown past reason delays a start by a
// bounded time: five times the pages a store of a million 1 KB events takes. Each table's walk has it
// whole, and so has the map of the file that damage starts.
inline constexpr int64_t kSalvageReadBound = 1500000;

// A table as the writer of the file declares it. Where the file's own schema does not read, the table
// is made so and its pages are found by what they hold: records of its shape.
struct ZDMKnownTable {
    std::string create;  // with every column added since
    // The columns every record holds (those the table was first made with), and those the writer
    // fills with blobs alone: with its text columns holding text alone, what tells its records from
    // another table's.
    std::vector<std::string> always, blobs;
};

struct ZDMRowSalvage {
    // The tables copied, in this order, each made as the damaged file declares it: what must not be
    // lost first, so that a bound met in a large table costs that table alone. Where the room runs
    // out, the table it ran out in and every one after it are left out whole: a table may rely on
    // those before it (a note that an event was delivered, on the queue that holds it), never on
    // those after.
    std::vector<std::string> tables;
    // Statements run on the copy before it commits: the rows they delete (rows that need another that
    // could not be read) count as unread.
    std::vector<std::string> settle;
    int64_t readBound = kSalvageReadBound;
    // Tables copied in one commit with the table before them, so that the room keeps both or
    // neither: notes that say what another table holds (which held events the queue has already)
    // are kept with it, or a kept table would be taken for one that lacks what the notes name.
    std::vector<std::string> withTheOneBefore = {};
    // Every table the writer keeps in the file, copied or not: a page of one that is not copied must
    // not be taken for a page of one that is.
    std::map<std::string, ZDMKnownTable> known = {};
    // No record is longer: a cell that says more is damage, and no chain is followed further.
    int64_t longestRecord = 1000000000;
};

struct ZDMSalvageTally {
    // Rows the new file holds.
    int64_t copied = 0;
    // Row IDs that the keys beside a damaged page leave to it and that were not read again, rows
    // of readable leaves that could not be read whole, and rows the new table refused. A row ID on
    // a damaged page that held no row is counted too: the page cannot tell.
    int64_t unread = 0;
    // Tables whose damage has no key on one side, or a span of row IDs wider than its pages could
    // hold, or whose damaged tree a leaf of their shape no tree reaches or a free page it points at
    // may have lost rows to, so that how many rows it cost cannot be told.
    std::vector<std::string> uncounted;
    // A table's walk read its bound of pages and stopped; the rest of that table was not read.
    bool bounded = false;
    int64_t bound = 0;
    // The tables left out because the copy would not fit in its room, in order; what they hold is
    // in the damaged file alone.
    std::vector<std::string> leftForRoom;
};

// Makes `into` anew (a file there is removed first) and copies into it what reads of the tables
// in `damaged`, in at most `roomBytes` of the disk: a table that the room (or the disk, full before
// it) refuses is left out with those after it, and the copy keeps the tables before it. SQLITE_OK
// once the copy is made and the file closed; otherwise the result that stopped it (the new file
// refused a write for another reason, or the damaged one could not be reached), and `into` is gone.
// `fileSystem` is the sqlite file system both are opened through.
int salvageReadableRows(const std::string& damaged, const std::string& into, const ZDMRowSalvage& salvage,
                        int64_t roomBytes, const char* fileSystem, ZDMSalvageTally* tally);
