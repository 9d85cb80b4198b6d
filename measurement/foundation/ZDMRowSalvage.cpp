#include "measurement/foundation/ZDMRowSalvage.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>

#include "measurement/foundation/ZDMSqliteStore.h"
#include "platform/foundation/SQLiteBusy.h"

namespace {

constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

struct Statement {
    sqlite3_stmt* get = nullptr;
    ~Statement() { sqlite3_finalize(get); }
};

// A file that refuses (held, full, failing) is no damage: the copy stops, and the damaged file stays
// where it is for a later launch.
bool refuses(int result) {
    return ZDMSqliteStore::isFileRefusal(result);
}

void removeFile(const std::string& path) {
    for (const char* suffix : {"", "-journal"}) ::unlink((path + suffix).c_str());
}

// Reads the damaged file on a connection of its own, each read alone: sqlite lets no transaction
// that met a damaged page commit, so the copy's transaction, on the other connection, never reads.
class Walk {
  public:
    Walk(sqlite3* damaged, sqlite3* copy, ZDMSalvageTally& tally)
        : from_(damaged), into_(copy), tally_(tally) {}

    // SQLITE_OK, whatever the damage cost; a refusal stops the whole copy.
    int copyTable(const std::string& table) {
        if (tally_.bounded) return SQLITE_OK;
        std::optional<std::string> create;
        int result = declaration(table, create);
        if (result != SQLITE_OK) return lost(table, result);
        if (!create) return SQLITE_OK;
        result = sqlite3_exec(into_, create->c_str(), nullptr, nullptr, nullptr);
        if (result != SQLITE_OK) return lost(table, result);
        std::string columns = "rowid", places = "?";
        result = columnsOf(table, columns, places);
        if (result != SQLITE_OK) return lost(table, result);
        const std::string source = quoted(table) + " NOT INDEXED";
        const std::string read = "SELECT " + columns + " FROM " + source + " WHERE rowid = ?";
        const std::string write =
            "INSERT OR IGNORE INTO " + quoted(table) + " (" + columns + ") VALUES (" + places + ")";
        const std::string up = "SELECT rowid FROM " + source + " WHERE rowid >= ? ORDER BY rowid";
        const std::string down = "SELECT rowid FROM " + source + " WHERE rowid <= ? ORDER BY rowid DESC";
        if ((result = sqlite3_prepare_v2(from_, read.c_str(), -1, &read_.get, nullptr)) != SQLITE_OK ||
            (result = sqlite3_prepare_v2(from_, up.c_str(), -1, &up_.get, nullptr)) != SQLITE_OK ||
            (result = sqlite3_prepare_v2(from_, down.c_str(), -1, &down_.get, nullptr)) != SQLITE_OK) {
            finalize();
            return lost(table, result);
        }
        if ((result = sqlite3_prepare_v2(into_, write.c_str(), -1, &write_.get, nullptr)) != SQLITE_OK) {
            finalize();
            return result;
        }
        result = walk(table);
        finalize();
        return result;
    }

  private:
    enum class Read { Copied, Absent, Unreadable };

    int declaration(const std::string& table, std::optional<std::string>& create) {
        Statement statement;
        int result = sqlite3_prepare_v2(from_, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?",
                                        -1, &statement.get, nullptr);
        if (result != SQLITE_OK) return result;
        sqlite3_bind_text(statement.get, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        result = sqlite3_step(statement.get);
        if (result == SQLITE_ROW) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get, 0));
            if (text) create = text;
            return SQLITE_OK;
        }
        return result == SQLITE_DONE ? SQLITE_OK : result;
    }

    int columnsOf(const std::string& table, std::string& columns, std::string& places) {
        Statement statement;
        int result =
            sqlite3_prepare_v2(from_, "SELECT name FROM pragma_table_info(?)", -1, &statement.get, nullptr);
        if (result != SQLITE_OK) return result;
        sqlite3_bind_text(statement.get, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        while ((result = sqlite3_step(statement.get)) == SQLITE_ROW) {
            const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement.get, 0));
            if (!name) continue;
            columns += ", " + quoted(name);
            places += ", ?";
        }
        return result == SQLITE_DONE ? SQLITE_OK : result;
    }

    // A table the walk cannot even begin: its rows cannot be counted.
    int lost(const std::string& table, int result) {
        if (refuses(result)) return result;
        tally_.uncounted.push_back(table);
        return SQLITE_OK;
    }

    void finalize() {
        for (Statement* statement : {&read_, &write_, &up_, &down_}) {
            sqlite3_finalize(statement->get);
            statement->get = nullptr;
        }
    }

    bool spend() {
        if (++reads_ <= kSalvageReadBound) return true;
        tally_.bounded = true;
        return false;
    }

    // Copies the row of `rowid` when it is there and reads whole (its overflow pages read in the
    // step); a row the new table refuses counts as unread as well.
    Read copyRow(int64_t rowid, int* refusal) {
        sqlite3_bind_int64(read_.get, 1, rowid);
        int result = sqlite3_step(read_.get);
        Read outcome = Read::Unreadable;
        if (result == SQLITE_DONE) outcome = Read::Absent;
        if (result == SQLITE_ROW) {
            for (int column = 0; column < sqlite3_column_count(read_.get); ++column)
                sqlite3_bind_value(write_.get, column + 1, sqlite3_column_value(read_.get, column));
            result = sqlite3_step(write_.get);
            if (result == SQLITE_DONE && sqlite3_changes(into_) > 0) outcome = Read::Copied;
            sqlite3_reset(write_.get);
            sqlite3_clear_bindings(write_.get);
        }
        sqlite3_reset(read_.get);
        if (refuses(result)) *refusal = result;
        if (outcome == Read::Copied) ++tally_.copied;
        if (outcome == Read::Unreadable) ++tally_.unread;
        return outcome;
    }

    // Walks `scan` from `from`, copying each row ID it lists, while `wanted` accepts it: SQLITE_DONE
    // at the end (or where `wanted` refused one), else the result that ended the walk.
    int scan(sqlite3_stmt* statement, int64_t from, const std::function<bool(int64_t)>& wanted) {
        sqlite3_bind_int64(statement, 1, from);
        int result = SQLITE_DONE;
        while (spend() && (result = sqlite3_step(statement)) == SQLITE_ROW) {
            const int64_t rowid = sqlite3_column_int64(statement, 0);
            if (!wanted(rowid)) {
                result = SQLITE_DONE;
                break;
            }
            int refusal = SQLITE_OK;
            copyRow(rowid, &refusal);
            if (refusal != SQLITE_OK) {
                result = refusal;
                break;
            }
        }
        if (tally_.bounded) result = SQLITE_DONE;
        sqlite3_reset(statement);
        return result;
    }

    int walk(const std::string& table) {
        // From the top down first: the lowest row ID read there bounds the rows a damaged page below
        // it can have held.
        std::optional<int64_t> top;
        int result = scan(down_.get, kHighest, [&](int64_t rowid) {
            top = rowid;
            return true;
        });
        if (result == SQLITE_DONE) return SQLITE_OK;
        if (refuses(result)) return result;
        std::optional<int64_t> from;
        for (;;) {
            result = scan(up_.get, from.value_or(kLowest), [&](int64_t rowid) {
                if (top && rowid >= *top) return false;
                from = rowid + 1;
                return true;
            });
            if (result == SQLITE_DONE) return SQLITE_OK;
            if (refuses(result)) return result;
            // Damage between the last row read upwards and the last read downwards: every row ID of
            // the span is asked for on its own, while there are few enough to ask.
            const uint64_t left = static_cast<uint64_t>(std::max<int64_t>(kSalvageReadBound - reads_, 0));
            if (!from || !top || static_cast<uint64_t>(*top) - static_cast<uint64_t>(*from) > left) {
                tally_.uncounted.push_back(table);
                return SQLITE_OK;
            }
            bool resumed = false;
            for (int64_t rowid = *from; rowid < *top && !resumed; ++rowid) {
                if (!spend()) return SQLITE_OK;
                int refusal = SQLITE_OK;
                if (copyRow(rowid, &refusal) == Read::Copied) {
                    from = rowid + 1;
                    resumed = true;
                }
                if (refusal != SQLITE_OK) return refusal;
            }
            if (!resumed) return SQLITE_OK;
        }
    }

    sqlite3* const from_;
    sqlite3* const into_;
    ZDMSalvageTally& tally_;
    int64_t reads_ = 0;
    Statement read_, write_, up_, down_;
};

int settle(sqlite3* db, const std::vector<std::string>& statements, ZDMSalvageTally& tally) {
    for (const auto& sql : statements) {
        const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        if (result == SQLITE_OK) {
            tally.copied -= sqlite3_changes(db);
            tally.unread += sqlite3_changes(db);
            continue;
        }
        if (refuses(result)) return result;
    }
    return SQLITE_OK;
}

// Ends the copy's open transaction: COMMIT where `result` is SQLITE_OK (the result of the commit is
// returned), else ROLLBACK. A failure sqlite answered by rolling back leaves nothing to commit.
int endTransaction(sqlite3* copy, int result) {
    if (result == SQLITE_OK && sqlite3_get_autocommit(copy)) result = SQLITE_ABORT;
    if (result == SQLITE_OK) result = sqlite3_exec(copy, "COMMIT", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK && !sqlite3_get_autocommit(copy))
        sqlite3_exec(copy, "ROLLBACK", nullptr, nullptr, nullptr);
    return result;
}

// The copy's pages are capped at what `roomBytes` holds: sqlite answers SQLITE_FULL past the cap, as
// a full disk does. Its journal holds the few pages a table's copy changes besides those it adds.
int boundCopy(sqlite3* copy, int64_t roomBytes) {
    int result = SQLITE_OK;
    if ((result = sqlite3_exec(copy, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr)) != SQLITE_OK)
        return result;
    Statement pageSize;
    if ((result = sqlite3_prepare_v2(copy, "PRAGMA page_size", -1, &pageSize.get, nullptr)) != SQLITE_OK)
        return result;
    if ((result = sqlite3_step(pageSize.get)) != SQLITE_ROW) return result;
    const int64_t pages =
        std::max<int64_t>(roomBytes, 0) / std::max<int64_t>(sqlite3_column_int64(pageSize.get, 0), 1);
    // sqlite keeps at least the pages a file has; a cap of none leaves the new file its first page
    // only, which no table fits beside.
    const std::string cap = "PRAGMA max_page_count = " + std::to_string(std::max<int64_t>(pages, 1));
    return sqlite3_exec(copy, cap.c_str(), nullptr, nullptr, nullptr);
}

// The tables left out are made empty, past the cap by their root pages, and the settling statements
// run again: a row copied that names rows of a table left out (a note that a held event was written
// into raw events) is then settled as the rows it names are, unread. Where even that is refused,
// nothing of the copy is kept.
int settleWithoutTheTablesLeftOut(sqlite3* damaged, sqlite3* copy, const ZDMRowSalvage& salvage,
                                  ZDMSalvageTally& tally) {
    const auto keepNothing = [&] {
        tally = ZDMSalvageTally();
        tally.leftForRoom = salvage.tables;
        return SQLITE_OK;
    };
    const std::string cap = "PRAGMA max_page_count = 2147483646";
    int result = sqlite3_exec(copy, cap.c_str(), nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) result = sqlite3_exec(copy, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (result != SQLITE_OK)
        return refuses(result) && (result & 0xff) != SQLITE_FULL ? result : keepNothing();
    for (const auto& table : tally.leftForRoom) {
        Statement declared;
        if (sqlite3_prepare_v2(damaged, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?", -1,
                               &declared.get, nullptr) != SQLITE_OK)
            continue;
        sqlite3_bind_text(declared.get, 1, table.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(declared.get) != SQLITE_ROW || !sqlite3_column_text(declared.get, 0)) continue;
        result = sqlite3_exec(copy, reinterpret_cast<const char*>(sqlite3_column_text(declared.get, 0)),
                              nullptr, nullptr, nullptr);
        if (refuses(result)) break;
        result = SQLITE_OK;
    }
    if (result == SQLITE_OK) result = settle(copy, salvage.settle, tally);
    result = endTransaction(copy, result);
    if (result == SQLITE_OK) return SQLITE_OK;
    return (result & 0xff) == SQLITE_FULL || !refuses(result) ? keepNothing() : result;
}

// Each table is committed on its own, so that one the room refuses costs that table and those
// after it, never those before. The settling statements run with each, so that a table committed
// is settled already (one that names a table not yet copied fails and changes nothing).
int copyInto(sqlite3* damaged, sqlite3* copy, const ZDMRowSalvage& salvage, int64_t roomBytes,
             ZDMSalvageTally& tally) {
    int result = boundCopy(copy, roomBytes);
    if (result != SQLITE_OK) return result;
    Walk walk(damaged, copy, tally);
    for (size_t table = 0; table < salvage.tables.size(); ++table) {
        const ZDMSalvageTally before = tally;
        if ((result = sqlite3_exec(copy, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr)) == SQLITE_OK) {
            result = walk.copyTable(salvage.tables[table]);
            if (result == SQLITE_OK) result = settle(copy, salvage.settle, tally);
            result = endTransaction(copy, result);
        }
        if ((result & 0xff) == SQLITE_FULL) {
            tally = before;
            tally.leftForRoom.assign(salvage.tables.begin() + static_cast<std::ptrdiff_t>(table),
                                     salvage.tables.end());
            return settleWithoutTheTablesLeftOut(damaged, copy, salvage, tally);
        }
        if (result != SQLITE_OK) return result;
    }
    return SQLITE_OK;
}

sqlite3* openFile(const std::string& path, int flags, const char* fileSystem, int* result) {
    sqlite3* db = nullptr;
    *result = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, fileSystem);
    if (db) setSQLiteBusyWait(db, sqliteBusyWaitMilliseconds());
    return db;
}

}  // namespace

int salvageReadableRows(const std::string& damaged, const std::string& into, const ZDMRowSalvage& salvage,
                        int64_t roomBytes, const char* fileSystem, ZDMSalvageTally* tally) {
    ZDMSalvageTally counted;
    // What stands there is a copy a kill cut short, never one to go on from.
    removeFile(into);
    int result = SQLITE_OK;
    sqlite3* source = openFile(damaged, SQLITE_OPEN_READWRITE, fileSystem, &result);
    sqlite3* copy = nullptr;
    if (result == SQLITE_OK)
        copy = openFile(into, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, fileSystem, &result);
    if (result == SQLITE_OK) result = copyInto(source, copy, salvage, roomBytes, counted);
    const int closed = sqlite3_close(copy);
    sqlite3_close(source);
    if (result == SQLITE_OK) result = closed;
    if (result != SQLITE_OK) {
        removeFile(into);
        return result;
    }
    if (tally) *tally = std::move(counted);
    return SQLITE_OK;
}
