#include "platform/foundation/HeldRecordsInStore.h"

#include <sqlite3.h>

#include <string>

using namespace held_records_sql;

bool sqliteTableExists(sqlite3* database, const char* table, int* result) {
    sqlite3_stmt* statement = nullptr;
    *result = sqlite3_prepare_v2(database, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1,
                                 &statement, nullptr);
    if (*result != SQLITE_OK) return false;
    sqlite3_bind_text(statement, 1, table, -1, SQLITE_STATIC);
    const int step = sqlite3_step(statement);
    sqlite3_finalize(statement);
    *result = step == SQLITE_ROW || step == SQLITE_DONE ? SQLITE_OK : step;
    return step == SQLITE_ROW;
}

std::optional<int64_t> heldRecordStoredAs(sqlite3* database, uint64_t record, int* result) {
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
    return *result == SQLITE_OK ? row : std::nullopt;
}

int noteHeldRecordStored(sqlite3* database, uint64_t record, int64_t row) {
    int result = sqlite3_exec(database, kCreate, nullptr, nullptr, nullptr);
    if (result != SQLITE_OK) return result;
    sqlite3_stmt* statement = nullptr;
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
        if (result != SQLITE_DONE) break;
        result = SQLITE_OK;
    }
    sqlite3_finalize(statement);
    if (own) {
        if (result == SQLITE_OK) result = sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
        if (result != SQLITE_OK && !sqlite3_get_autocommit(database))
            sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return result;
}
