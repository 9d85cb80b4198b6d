#include "platform/foundation/SQLiteWriteAheadLog.h"

#include <sqlite3.h>

#include <optional>
#include <string>

namespace {
// The first column of the first row of `sql` as text; `stepped` receives the step's code.
std::optional<std::string> singleText(sqlite3* database, const char* sql, int* stepped = nullptr) {
    sqlite3_stmt* statement = nullptr;
    int result = sqlite3_prepare_v2(database, sql, -1, &statement, nullptr);
    std::optional<std::string> text;
    if (result == SQLITE_OK) {
        result = sqlite3_step(statement);
        const auto* value = result == SQLITE_ROW ? sqlite3_column_text(statement, 0) : nullptr;
        if (value) text = reinterpret_cast<const char*>(value);
    }
    sqlite3_finalize(statement);
    if (stepped) *stepped = result;
    return text;
}

// Settings that write the first page are not synced on their own: the switch writes that page
// again and syncs it. Cut off before, the file is left without tables, as a new one.
void applyUnsynced(sqlite3* database, const char* settings) {
    const auto synchronous = singleText(database, "PRAGMA synchronous");
    sqlite3_exec(database, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);
    sqlite3_exec(database, settings, nullptr, nullptr, nullptr);
    const std::string restore = "PRAGMA synchronous = " + synchronous.value_or("FULL");
    sqlite3_exec(database, restore.c_str(), nullptr, nullptr, nullptr);
}
}  // namespace

bool switchToWriteAheadLog(sqlite3* database, const char* newFileSettings, int* failure) {
    const bool withoutPages = singleText(database, "PRAGMA page_count") == "0";
    if (withoutPages) {
        sqlite3_exec(database, "PRAGMA journal_mode = MEMORY", nullptr, nullptr, nullptr);
        if (newFileSettings) applyUnsynced(database, newFileSettings);
    }
    int stepped = SQLITE_OK;
    const bool switched = singleText(database, "PRAGMA journal_mode = WAL", &stepped) == "wal";
    if (switched) return true;
    if (failure) *failure = stepped;
    // Left in memory, the journal of every later write of the file would be lost with the process.
    if (withoutPages) sqlite3_exec(database, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    return false;
}
