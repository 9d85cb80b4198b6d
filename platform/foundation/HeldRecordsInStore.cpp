/*
 * Keeps, in a table of the store's own SQLite file, a note of each held record the store has
 * committed, so a record found noted is struck instead of stored twice. Reads first check that the
 * table exists, so a file with no note table reads as "nothing noted" and nothing is created. The
 * table is made only by noteHeldRecordStored, which runs inside the caller's storing transaction.
 * forgetHeldRecordsStored deletes notes in one batch. noteFailsForGood and setNoteTableAside
 * decide when the table itself is unusable, then drop it or rename it.
 */
#include "platform/foundation/HeldRecordsInStore.h"

#include <sqlite3.h>

#include <ctime>
#include <string>

using namespace held_records_sql;

// Both ROW and DONE count as a good read: DONE only means there is no such table, so `result` is
// SQLITE_OK and the return is false; only a failed step leaves its code in `result`.
bool sqliteTableExists(sqlite3* database, const char* table, int* result) {
    sqlite3_stmt* statement = nullptr;
    *result = sqlite3_prepare_v2(database, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1,
                                 &statement, nullptr);
    if (*result != SQLITE_OK) return false;
    // SQLITE_STATIC means sqlite does not copy `table`; that holds because the statement is
    // finalized before this returns.
    sqlite3_bind_text(statement, 1, table, -1, SQLITE_STATIC);
    const int step = sqlite3_step(statement);
    sqlite3_finalize(statement);
    *result = step == SQLITE_ROW || step == SQLITE_DONE ? SQLITE_OK : step;
    return step == SQLITE_ROW;
}

std::optional<int64_t> heldRecordStoredAs(sqlite3* database, uint64_t record, int* result) {
    // A missing table gives nullopt with SQLITE_OK, and a failed lookup gives nullopt with the
    // error, so callers must read `result` to tell the two apart.
    if (!sqliteTableExists(database, kTable, result)) return std::nullopt;
    sqlite3_stmt* statement = nullptr;
    *result = sqlite3_prepare_v2(database, kSelect, -1, &statement, nullptr);
    if (*result != SQLITE_OK) return std::nullopt;
    sqlite3_bind_int64(statement, 1, key(record));
    std::optional<int64_t> row;
    const int step = sqlite3_step(statement);
    if (step == SQLITE_ROW) row = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    *result = step == SQLITE_ROW || step == SQLITE_DONE ? SQLITE_OK : step;
    // A row already read is dropped when the step ends in anything but ROW or DONE.
    return *result == SQLITE_OK ? row : std::nullopt;
}

int noteHeldRecordStored(sqlite3* database, uint64_t record, int64_t row) {
    // CREATE IF NOT EXISTS runs inside the caller's transaction, so the new table and the first
    // note commit or roll back together with the stored record.
    int result = sqlite3_exec(database, kCreate, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) return result;
    sqlite3_stmt* statement = nullptr;
    // Since record is the primary key, noting the same record twice keeps only the latest row.
    result = sqlite3_prepare_v2(database, kInsert, -1, &statement, nullptr);
    if (result != SQLITE_OK) return result;
    sqlite3_bind_int64(statement, 1, key(record));
    sqlite3_bind_int64(statement, 2, row);
    result = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return result == SQLITE_DONE ? SQLITE_OK : result;
}

int forgetHeldRecordsStored(sqlite3* database, const std::vector<uint64_t>& records) {
    int result = SQLITE_OK;
    // An empty list, or no table yet, returns SQLITE_OK without touching the file; a failed
    // existence check returns its error instead.
    if (records.empty() || !sqliteTableExists(database, kTable, &result)) return result;
    sqlite3_stmt* statement = nullptr;
    result = sqlite3_prepare_v2(database, kDelete, -1, &statement, nullptr);
    if (result != SQLITE_OK) return result;
    // One transaction for all of them when the caller has none open: one commit, one sync.
    const bool own = sqlite3_get_autocommit(database) &&
                     sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const uint64_t record : records) {
        sqlite3_bind_int64(statement, 1, key(record));
        result = sqlite3_step(statement);
        sqlite3_reset(statement);
        // The reset comes before the check so the statement can be rebound; the first failing
        // delete stops the loop and its code is returned.
        if (result != SQLITE_DONE) break;
        result = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    if (own) {
        if (result == SQLITE_OK) result = sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
        // A failed COMMIT can leave the transaction open, so ROLLBACK runs only while one still
        // is; inside a caller's transaction nothing is rolled back here.
        if (result != SQLITE_OK && !sqlite3_get_autocommit(database))
            sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return result;
}

bool noteFailsForGood(int result) {
    // Only the primary code in the low byte counts, so an extended code such as
    // SQLITE_CORRUPT_INDEX still matches SQLITE_CORRUPT; busy, locked, I/O and full return false.
    switch (result & 0xff) {
        case SQLITE_ERROR:
        case SQLITE_CORRUPT:
        case SQLITE_SCHEMA:
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_FORMAT:
        case SQLITE_RANGE:
            return true;
        default:
            return false;
    }
}

namespace {
std::string quotedName(const std::string& name) {
    std::string quoted = "\"";
    // Doubling each quote makes any name a single identifier, e.g. a"b becomes "a""b".
    for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

int inOneTransaction(sqlite3* database, const std::string& statement) {
    // Each step runs only if the one before succeeded, and the first error is returned.
    int result = sqlite3_exec(database, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) result = sqlite3_exec(database, statement.c_str(), nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) result = sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK && !sqlite3_get_autocommit(database))
        sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
}
}  // namespace

int setNoteTableAside(sqlite3* database, const std::string& table, std::string* done) {
    int result = inOneTransaction(database, "DROP TABLE IF EXISTS " + quotedName(table));
    if (result == SQLITE_OK) {
        if (done) *done = "dropped";
        return result;
    }
    // Passing transient errors back untouched leaves the table as it is for a later attempt; only
    // a lasting failure goes on to the rename.
    if (!noteFailsForGood(result)) return result;
    // A table whose root page is damaged cannot be dropped (its pages cannot be walked), but renaming
    // touches only the schema.
    const std::string aside =
        table + "_damaged_" + std::to_string(static_cast<long long>(std::time(nullptr)));
    // The rename is a transaction of its own; if it fails too, its code is returned and `done` is
    // left unchanged.
    result =
        inOneTransaction(database, "ALTER TABLE " + quotedName(table) + " RENAME TO " + quotedName(aside));
    if (result == SQLITE_OK && done) *done = "set aside as " + aside;
    return result;
}
