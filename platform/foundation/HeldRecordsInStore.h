#pragma once
// A held record (HeldRecords) is struck only after the store committed what it keeps, so a crash
// between the two would bring it back at the next launch and store it twice. The store therefore
// notes, in the very transaction that stores a record, that it did: a record found noted is struck,
// not stored again. The notes live in a table of their own ("held_records_stored"), made on the first
// note, so that a file without one is still the store's file; a note is forgotten once its record
// is struck.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace held_records_sql {
inline constexpr const char* kTable = "held_records_stored";
inline constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS held_records_stored (record INTEGER PRIMARY KEY, row INTEGER NOT NULL)";
inline constexpr const char* kSelect = "SELECT row FROM held_records_stored WHERE record = ?";
inline constexpr const char* kInsert =
    "INSERT OR REPLACE INTO held_records_stored (record, row) VALUES (?, ?)";
inline constexpr const char* kDelete = "DELETE FROM held_records_stored WHERE record = ?";
// A record's id is 64 random bits; sqlite's integers are signed.
inline int64_t key(uint64_t record) {
    return static_cast<int64_t>(record);
}
}  // namespace held_records_sql

// Whether the file has `table`; false with the failure in `result` when it cannot be read.
bool sqliteTableExists(sqlite3* database, const char* table, int* result);

// Whether a note's read or write failed for a reason of the notes' own that lasts (their table damaged,
// or of another shape): neither another program's hold nor the state of the file or the disk, and so
// not worth waiting for. A store takes such a note as missing (the log it is about goes out, at worst
// twice) and sets the table aside (setNoteTableAside).
bool noteFailsForGood(int result);
// Sets a note table that fails for good aside, outside any transaction of the caller's: it is
// dropped, or, where its pages cannot even be walked to free them, renamed to "<table>_damaged_<time>"
// (kept, as a damaged file is). The next note makes the table anew. sqlite's result; `done` says which.
int setNoteTableAside(sqlite3* database, const std::string& table, std::string* done);

// For a store that runs its statements on the bare connection:

// The row the record was stored as (0 for one the store refused for good), when a committed
// transaction noted it; nullopt when it did not, or with the failure in `result`.
std::optional<int64_t> heldRecordStoredAs(sqlite3* database, uint64_t record, int* result);
// Notes, inside the caller's open transaction, that `record` is stored as `row`.
int noteHeldRecordStored(sqlite3* database, uint64_t record, int64_t row);
// Forgets the notes of records struck from the held records.
int forgetHeldRecordsStored(sqlite3* database, const std::vector<uint64_t>& records);
