#include "DudIzizoz/Internals/Storage/DIZDBStorage.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "platform/foundation/OncePerCause.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/SQLiteConfiguration.h"
#include "platform/foundation/SQLiteFileSystem.h"
#include "platform/foundation/SQLiteWriteAheadLog.h"

namespace {
// sqlite's message, and the system's when the failure came from a system call (the errno text).
std::string openFailureReason(sqlite3* database, int result) {
    std::string reason = database ? sqlite3_errmsg(database) : sqlite3_errstr(result);
    if (const int system = database ? sqlite3_system_errno(database) : 0)
        reason += ": " + std::generic_category().message(system);
    return reason;
}

void logGlobalConfigurationResultOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        const int configured = DIZDBStorage::configureSQLite();
        if (configured == SQLITE_OK) {
            DIZLogDebug(kDIZLogTag, "SQLite global configuration successfully updated.");
        } else {
            DIZLogError(kDIZLogTag, "Failed to update SQLite global configuration. Error: %@.",
                        sqlite3_errstr(configured));
        }
    });
}

// "file://" and the absolute path with every byte outside the unreserved set and "/"
// percent-encoded, so "?", "#" and "%" in a directory name cannot turn into URI syntax. A relative
// path would make its first component the URI's authority, which sqlite refuses.
std::string fileURIForPath(const std::filesystem::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    std::string uri = "file://";
    for (unsigned char c : (ec ? path : absolute).string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0xF];
        }
    }
    return uri;
}

void closeDatabase(sqlite3* database) {
    const int result = sqlite3_close(database);
    if (result != SQLITE_OK) {
        DIZLogError(kDIZLogTag, "Failed to close database, result=%d\n\t%@", result, sqlite3_errstr(result));
    }
}

bool isCorruptionResult(int result) {
    return result == SQLITE_CORRUPT || result == SQLITE_NOTADB;
}

std::optional<std::pair<uint64_t, uint64_t>> fileIdentity(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return std::pair<uint64_t, uint64_t>(status.st_dev, status.st_ino);
}

// A write-ahead log: a save appends its pages to the log and syncs that one file, where a rollback
// journal syncs the journal and then the database (and, when the journal is made anew, its
// directory). The log is written back into the database once it holds a thousand pages, and its
// file cut back to that size after a transaction that grew it past it (a vacuum logs the whole
// file). The mode stays with the file; a connection that fails to set it is only slower. Setting
// the mode writes a new file's first page, after which full auto-vacuum could only come with a
// vacuum: an empty file is asked for it first (asked on a file with pages, it would write the
// header again on every open).
// The log file stays, emptied, when the last connection closes, so the next
// connection does not make it again and sync the directory for it.
void useWriteAheadLog(sqlite3* database) {
    int persist = 1;
    sqlite3_file_control(database, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    switchToWriteAheadLog(database, "PRAGMA auto_vacuum = FULL");
    const std::string limit =
        "PRAGMA journal_size_limit = " + std::to_string(DIZDBStorage::kLogFileSizeInBytes);
    sqlite3_exec(database, limit.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

DIZDBStorage::DIZDBStorage(std::optional<DIZSchema> schema, uint32_t version, const std::string& filename) {
    initWithSchema(std::move(schema), version, filename);
}

DIZDBStorage::DIZDBStorage(uint32_t version, const std::string& filename)
    : DIZDBStorage(std::nullopt, version, filename) {}

DIZDBStorage::~DIZDBStorage() {
    closeConnection();
}

void DIZDBStorage::initWithSchema(std::optional<DIZSchema> schema, uint32_t version,
                                  const std::string& filename) {
    schema_ = std::move(schema);
    logGlobalConfigurationResultOnce();
    int result = configureDatabaseWithSchema(schema_, version, filename);
    if (isCorruptionResult(result)) {
        dropDatabase();
        result = configureDatabaseWithSchema(schema_, version, filename);
    }
    if (result != SQLITE_OK) DIZLogError(kDIZLogTag, "Failed to initialize database.");
    fileHeldByAnother_ = isSQLiteBusy(result);
}

int DIZDBStorage::configureDatabaseWithSchema(const std::optional<DIZSchema>& schema, uint32_t version,
                                              const std::string& filename) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    closeConnection();
    const bool existed = DIZUtility::fileExistsForPathComponent(filename);
    auto fileURL = DIZUtility::createFileAtPathComponent(filename, std::nullopt, false, false);
    if (!fileURL) return SQLITE_CANTOPEN;
    // Absolute, so the store stays on its file whatever the working directory becomes.
    std::error_code ec;
    dbFileURL_ = std::filesystem::absolute(*fileURL, ec);
    if (ec) dbFileURL_ = *fileURL;
    maxSizeInBytes_ = kDefaultMaxSizeInBytes;

    int result = SQLITE_OK;
    sqlite3* database = openDatabaseAtFileURL(dbFileURL_, &result);
    if (!database) return result;

    pageSize_ = getPageSizeInOpenedDatabase(database);
    if (pageSize_ == 0) {
        DIZLogError(kDIZLogTag, "Failed to get storage page size.");
        closeDatabase(database);
        return SQLITE_ERROR;
    }

    const uint32_t storedVersion = versionInOpenedDatabase(database, &result);
    if (result != SQLITE_OK) {
        closeDatabase(database);
        return result;
    }

    // A new file is laid out in one commit: full auto-vacuum set before its first table (so no
    // vacuum has to rewrite it), then the tables, the subclass's additions and the version.
    const bool inOneCommit = !existed && beginNewFileLayout(database);
    if (schema) {
        result = createTablesWithSchema(*schema, database);
        if (result != SQLITE_OK) {
            DIZLogError(kDIZLogTag, "Failed to create tables with schema with error \"%d\".", result);
            closeDatabase(database);
            return result;
        }
    }

    if (existed) {
        if (storedVersion < version) {
            DIZLogInfo(kDIZLogTag, "Migrating \"%@\" database from version %lu to %lu.", filename,
                       storedVersion, version);
            // The old version stays in the header, so the next start migrates again: a version
            // written over a failed migration would mark the old tables as current for good.
            result = migrateDatabase(database, storedVersion);
            if (result != SQLITE_OK) {
                DIZLogError(kDIZLogTag, "Failed to migrate \"%@\" database, result=%d.", filename, result);
                closeDatabase(database);
                return result;
            }
        }
    } else {
        DIZLogInfo(kDIZLogTag, "Created \"%@\" database with %lu version.", filename, version);
        customizeDatabase(database);
    }

    result = validateDatabase(database);
    if (result != SQLITE_OK) {
        closeDatabase(database);
        return result;
    }

    if (!inOneCommit) enableAutoVacuumInOpenedDatabase(database);
    // A version that failed to reach the header would make the next start migrate, and a
    // migration may drop the stored rows: report it instead. The version the header already holds
    // needs no write (and no sync) on every start.
    if (!existed || storedVersion != version) result = setVersion(version, database);
    if (inOneCommit && result == SQLITE_OK)
        result = executeNonSelectionQueryInOpenedDatabase("COMMIT", database);
    if (result != SQLITE_OK) {
        closeDatabase(database);
        return result;
    }
    // Kept for the operations: closed here, the last connection would write the log back into the
    // database (a sync of each) only for the next operation to open the file again. A migration's
    // own operations may have opened one meanwhile: it gives way.
    closeConnection();
    connection_ = database;
    connectionFile_ = fileIdentity(dbFileURL_).value_or(std::pair<uint64_t, uint64_t>());
    appliedMaxPageCount_.reset();
    return result;
}

// Full auto-vacuum is asked for inside the layout's transaction: on its own it would write the
// header in a commit (and a sync) of its own.
bool DIZDBStorage::beginNewFileLayout(sqlite3* database) {
    if (executeNonSelectionQueryInOpenedDatabase("BEGIN", database) != SQLITE_OK) return false;
    if (executeNonSelectionQueryInOpenedDatabase("PRAGMA auto_vacuum = FULL;", database) == SQLITE_OK)
        return true;
    executeNonSelectionQueryInOpenedDatabase("ROLLBACK", database);
    return false;
}

// A file found held by another program is not waited for again until an operation finds it free:
// a program that keeps it (and, with an exclusive lock, keeps readers out too) would otherwise make
// every operation sit out the whole wait, and the callers' work pile up behind them. What such an
// operation cannot do now, its caller keeps and makes later, as for any busy file.
int DIZDBStorage::executeQueryUsingBlock(const std::function<int(sqlite3*)>& block, bool waitWhenBusy) {
    const OneThreadAtATime::Scope occupied(occupancy_);
    const bool wait = waitWhenBusy && !fileHeldByAnother_;
    int result = SQLITE_OK;
    sqlite3* database = connection(&result, wait);
    if (!database) return result;
    result = block(database);
    if (!wait) setSQLiteBusyWait(database, sqliteBusyWaitMilliseconds());
    if (isSQLiteBusy(result)) fileHeldByAnother_ = true;
    if (result == SQLITE_OK) fileHeldByAnother_ = false;
    // Between operations the connection holds no transaction, so no lock another process waits for.
    if (!sqlite3_get_autocommit(database)) {
        DIZLogError(kDIZLogTag, "An operation left its transaction open; it is rolled back.");
        sqlite3_exec(database, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return result;
}

// Opening a connection costs more than a save: the file's header and schema are read and the
// journal mode set each time. The path is looked up once per operation so that a file replaced
// or removed under the store (by another process dropping a damaged one) is not written unseen.
sqlite3* DIZDBStorage::connection(int* result, bool waitWhenBusy) {
    *result = SQLITE_OK;
    if (connection_ && fileIdentity(dbFileURL_) != connectionFile_) closeConnection();
    if (!connection_) {
        connection_ = openDatabaseAtFileURL(dbFileURL_, result);
        if (!connection_) return nullptr;
        connectionFile_ = fileIdentity(dbFileURL_).value_or(std::pair<uint64_t, uint64_t>());
        appliedMaxPageCount_.reset();
    }
    if (!waitWhenBusy) setSQLiteBusyWait(connection_, 0);
    if (pageSize_ == 0) {
        DIZLogError(kDIZLogTag,
                    "The database was not configured correctly. The page size is expected to be non zero.");
        closeConnection();
        *result = SQLITE_ERROR;
        return nullptr;
    }
    // sqlite keeps a cap no lower than the pages in use, so one kept while the file was over the
    // wanted cap is asked for again, as is a cap that was changed since.
    // A cap that could not be set (the file held by another program that keeps readers out, an I/O
    // error) is no cap at all: it stays unknown, and is asked for again by the next operation.
    if (appliedMaxPageCount_ != maxSizeInBytes_ / pageSize_) {
        int64_t kept = 0;
        maxPageCountFailure_ = setMaxPageCount(maxSizeInBytes_ / pageSize_, connection_, &kept);
        appliedMaxPageCount_.reset();
        if (maxPageCountFailure_ == SQLITE_OK) appliedMaxPageCount_ = kept;
        if (isCorruptionResult(maxPageCountFailure_)) {
            closeConnection();
            *result = maxPageCountFailure_;
            return nullptr;
        }
        // Said once for a run of failures, not by every operation while the file stays held.
        if (maxPageCountFailure_ != SQLITE_OK && !std::exchange(maxPageCountFailureSaid_, true)) {
            DIZLogError(kDIZLogTag, "Failed to open database with specified maximum size constraint.");
        }
        if (maxPageCountFailure_ == SQLITE_OK) maxPageCountFailureSaid_ = false;
    }
    return connection_;
}

sqlite3_stmt* DIZDBStorage::keptStatement(const std::string& query, int* result) {
    *result = SQLITE_OK;
    if (const auto kept = keptStatements_.find(query); kept != keptStatements_.end()) return kept->second;
    sqlite3_stmt* statement = nullptr;
    *result = sqlite3_prepare_v2(connection_, query.c_str(), static_cast<int>(query.size()) + 1, &statement,
                                 nullptr);
    if (*result != SQLITE_OK) {
        DIZLogError(kDIZLogTag, "Failed to prepare SQLite statement, result=%d\n\t%@", *result,
                    sqlite3_errmsg(connection_));
        return nullptr;
    }
    keptStatements_.emplace(query, statement);
    return statement;
}

void DIZDBStorage::closeConnection() {
    const OneThreadAtATime::Scope occupied(occupancy_);
    for (const auto& [query, statement] : keptStatements_) sqlite3_finalize(statement);
    keptStatements_.clear();
    if (connection_) closeDatabase(connection_);
    connection_ = nullptr;
}

int DIZDBStorage::executeNonSelectionQuery(const std::string& query, const DIZStorageBindableArray& values) {
    return executeQueryUsingBlock(
        [&](sqlite3* database) { return executeNonSelectionQueryInOpenedDatabase(query, database, values); });
}

DIZStorageRows DIZDBStorage::executeSelectionQuery(const std::string& query,
                                                   const DIZStorageBindableArray& values) {
    DIZStorageRows rows;
    executeQueryUsingBlock([&](sqlite3* database) {
        int result = SQLITE_OK;
        rows = executeSelectionQueryInOpenedDatabase(query, database, &result, values);
        return result;
    });
    return rows;
}

uint64_t DIZDBStorage::countEntriesForTable(const std::string& table, const std::string& condition,
                                            const DIZStorageBindableArray& values) {
    std::string query = "SELECT COUNT(*) FROM " + quotedIdentifier(table) + " ";
    if (!condition.empty()) query += "WHERE " + condition;
    const DIZStorageRows rows = executeSelectionQuery(query, values);
    if (rows.empty() || rows[0].empty()) return 0;
    return static_cast<uint64_t>(rows[0][0].integerOr(0));
}

bool DIZDBStorage::createTable(const std::string& table, const DIZColumnsSchema& columns) {
    const int result = executeQueryUsingBlock([&](sqlite3* database) {
        if (tableExists(table, database)) return SQLITE_OK;
        const std::string query =
            "CREATE TABLE " + quotedIdentifier(table) + " (" + columnsQueryFromColumnsSchema(columns) + ");";
        const int created = executeNonSelectionQueryInOpenedDatabase(query, database);
        if (created == SQLITE_OK) {
            DIZLogVerbose(kDIZLogTag, "Table %@ has been created", table);
        } else {
            DIZLogError(kDIZLogTag, "Failed to create table %@", table);
        }
        return created;
    });
    return result == SQLITE_OK;
}

bool DIZDBStorage::dropTable(const std::string& table) {
    const int result = executeQueryUsingBlock([&](sqlite3* database) {
        if (!tableExists(table, database)) return SQLITE_OK;
        const int dropped =
            executeNonSelectionQueryInOpenedDatabase("DROP TABLE " + quotedIdentifier(table) + ";", database);
        if (dropped == SQLITE_OK) {
            DIZLogVerbose(kDIZLogTag, "Table %@ has been deleted", table);
        } else {
            DIZLogError(kDIZLogTag, "Failed to delete table %@", table);
        }
        return dropped;
    });
    return result == SQLITE_OK;
}

void DIZDBStorage::dropDatabase() {
    closeConnection();
    if (dbFileURL_.empty()) return;
    // A journal left beside a dropped file would be rolled back into the new one and corrupt it.
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::remove(dbFileURL_.string() + suffix, ignored);
    }
    if (DIZUtility::deleteFileAtURL(dbFileURL_)) {
        DIZLogVerbose(kDIZLogTag, "Database %@ has been deleted.", fileURIForPath(dbFileURL_));
    } else {
        DIZLogError(kDIZLogTag, "Failed to delete database.");
    }
}

bool DIZDBStorage::writeBackLongLog() {
    std::error_code ec;
    const auto logSize = std::filesystem::file_size(dbFileURL_.string() + "-wal", ec);
    if (ec || logSize <= static_cast<uintmax_t>(kLogSizeLimitInBytes)) return true;
    const int result = executeQueryUsingBlock([](sqlite3* database) {
        return sqlite3_wal_checkpoint_v2(database, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    });
    if (result != SQLITE_OK) {
        DIZLogWarning(kDIZLogTag, "Failed to write the database's log back, result=%d\n\t%@", result,
                      sqlite3_errstr(result));
    }
    return result == SQLITE_OK;
}

void DIZDBStorage::setMaxStorageSize(int64_t sizeInBytes,
                                     const std::function<void(bool)>& completionHandler) {
    int result = SQLITE_OK;
    sqlite3* database = openDatabaseAtFileURL(dbFileURL_, &result);
    if (!database) return;
    const auto finish = [&](bool success) {
        closeDatabase(database);
        if (completionHandler) completionHandler(success);
    };
    if (pageSize_ == 0) {
        DIZLogError(kDIZLogTag,
                    "The database was not configured correctly. The page size is expected to be non zero.");
        return finish(false);
    }

    const int64_t currentPageCount = getPageCountInOpenedDatabase(database);
    DIZLogDebug(kDIZLogTag, "Found %ld pages in the database.", currentPageCount);
    const int64_t requestedPages = sizeInBytes / pageSize_ + (sizeInBytes % pageSize_ > 0 ? 1 : 0);
    if (requestedPages < currentPageCount) {
        DIZLogWarning(
            kDIZLogTag,
            "Cannot change database size to %ld bytes as it would cause a loss of data. Maximum database "
            "size will not be changed.",
            sizeInBytes);
        return finish(false);
    }

    result = setMaxPageCount(requestedPages, database);
    if (result != SQLITE_OK) {
        DIZLogError(kDIZLogTag, "Could not change maximum database size to %ld bytes. SQLite error code: %i",
                    sizeInBytes, result);
        return finish(false);
    }

    const int64_t maxPageCount = getMaxPageCountInOpenedDatabase(database);
    const int64_t effectiveBytes = maxPageCount * pageSize_;
    if (maxPageCount != requestedPages) {
        DIZLogError(kDIZLogTag,
                    "Could not change maximum database size to %ld bytes, current maximum size is %ld bytes.",
                    sizeInBytes, effectiveBytes);
        return finish(false);
    }
    if (effectiveBytes == sizeInBytes) {
        DIZLogInfo(kDIZLogTag, "Changed maximum database size to %ld bytes.", sizeInBytes);
    } else {
        DIZLogInfo(kDIZLogTag, "Changed maximum database size to %ld bytes (next multiple of 4KiB).",
                   effectiveBytes);
    }
    maxSizeInBytes_ = effectiveBytes;
    finish(true);
}

void DIZDBStorage::customizeDatabase(sqlite3*) {}

int DIZDBStorage::migrateDatabase(sqlite3*, uint32_t) {
    return SQLITE_OK;
}

int DIZDBStorage::validateDatabase(sqlite3*) {
    return SQLITE_OK;
}

int DIZDBStorage::configureSQLite() {
    return sqliteProcessSettingsResult();
}

sqlite3* DIZDBStorage::openDatabaseAtFileURL(const std::filesystem::path& fileURL, int* result) {
    sqlite3* database = nullptr;
    // An empty name would silently open a private temporary database instead of the file.
    int opened = SQLITE_CANTOPEN;
    if (!fileURL.empty()) {
        // Through the file system that makes the write-ahead log's index real before writing to it:
        // on a full disk of small blocks sqlite's own would end the process with SIGBUS.
        // Without a mutex of its own: a connection serves one operation at a time, on the thread
        // that runs it (the store's occupancy guard stops a second one).
        opened = sqlite3_open_v2(
            fileURIForPath(fileURL).c_str(), &database,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
            sqliteFileSystemName());
    }
    if (result) *result = opened;
    if (opened != SQLITE_OK) {
        // Every later attempt on an unopenable file fails the same way: said once, with the reason.
        const std::string reason = openFailureReason(database, opened);
        if (firstTimeFor("sqlite open " + fileURL.string() + ": " + reason))
            DIZLogError(kDIZLogTag, "Failed to open database %@ with result: %d (%@).", fileURL.string(),
                        opened, reason);
        if (database) sqlite3_close(database);
        return nullptr;
    }
    // The kept connection's page cache stays small: enough for the pages every save touches (the
    // tree's path to its last leaf, the index, the header), which a save would otherwise read from
    // the file again, without holding sqlite's default 2 MB for the life of the store.
    sqlite3_exec(database, "PRAGMA cache_size = -256", nullptr, nullptr, nullptr);
    // The settings are made without waiting: each reads the file, and another program that keeps even
    // readers out would make every opening sit out the wait once for each. A file in the write-ahead
    // log's mode stays in it whatever this connection is told.
    useWriteAheadLog(database);
    setSQLiteBusyWait(database, sqliteBusyWaitMilliseconds());
    return database;
}

int DIZDBStorage::executeQuery(const std::string& query, sqlite3* database,
                               const DIZStorageBindableArray& values,
                               const std::function<int(sqlite3_stmt*)>& block) {
    sqlite3_stmt* statement = nullptr;
    int result =
        sqlite3_prepare_v2(database, query.c_str(), static_cast<int>(query.size()) + 1, &statement, nullptr);
    if (result != SQLITE_OK) {
        DIZLogError(kDIZLogTag, "Failed to prepare SQLite statement, result=%d\n\t%@", result,
                    sqlite3_errmsg(database));
        return result;
    }
    if (!statement) return SQLITE_OK;  // only whitespace or comments: nothing to run
    result = values.bindAllValuesWithStatement(statement, database);
    if (result == SQLITE_OK) result = block(statement);
    const int finalized = sqlite3_finalize(statement);
    if (finalized != SQLITE_OK) {
        DIZLogError(kDIZLogTag, "Failed to finalize SQLite statement, result=%d\n\t%@", finalized,
                    sqlite3_errmsg(database));
    }
    return result;
}

int DIZDBStorage::executeNonSelectionQueryInOpenedDatabase(const std::string& query, sqlite3* database,
                                                           const DIZStorageBindableArray& values) {
    return executeQuery(query, database, values, [database](sqlite3_stmt* statement) {
        return stepNonSelection(statement, database);
    });
}

int DIZDBStorage::stepNonSelection(sqlite3_stmt* statement, sqlite3* database) {
    const int result = sqlite3_step(statement);
    // Reset at once: the statement can run again, and a pragma's unread row keeps no read lock.
    const auto reset = [statement] { sqlite3_reset(statement); };
    // A pragma that sets a value answers with a row holding the value it kept.
    if (result == SQLITE_DONE || result == SQLITE_ROW) {
        reset();
        return SQLITE_OK;
    }
    if (isCorruptionResult(result)) {
        DIZLogError(kDIZLogTag, "A database file is corrupted, result=%d\n\t%@", result,
                    sqlite3_errmsg(database));
    } else if (result == SQLITE_FULL) {
        DIZLogDebug(kDIZLogTag, "Query failed with error: %d\n\t%@", result, sqlite3_errmsg(database));
    } else {
        DIZLogError(kDIZLogTag, "Could not execute the statement, result=%d\n\t%@", result,
                    sqlite3_errmsg(database));
    }
    reset();
    return result;
}

DIZStorageRows DIZDBStorage::executeSelectionQueryInOpenedDatabase(const std::string& query,
                                                                   sqlite3* database, int* result,
                                                                   const DIZStorageBindableArray& values) {
    DIZStorageRows rows;
    const int code = executeQuery(query, database, values, [&](sqlite3_stmt* statement) {
        int stepped;
        while ((stepped = sqlite3_step(statement)) == SQLITE_ROW) {
            DIZStorageRow row = rowFromStatement(statement);
            if (!row.empty()) rows.push_back(std::move(row));
        }
        if (stepped == SQLITE_DONE) return SQLITE_OK;
        DIZLogError(kDIZLogTag, "Query failed with error: %d\n\t%@", stepped, sqlite3_errmsg(database));
        return stepped;
    });
    if (result) *result = code;
    return rows;
}

DIZStorageRow DIZDBStorage::rowFromStatement(sqlite3_stmt* statement) {
    DIZStorageRow row;
    const int count = sqlite3_column_count(statement);
    row.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) row.push_back(columnValueFromStatement(statement, i));
    return row;
}

Value DIZDBStorage::columnValueFromStatement(sqlite3_stmt* statement, int index) {
    const int type = sqlite3_column_type(statement, index);
    switch (type) {
        case SQLITE_NULL:
            return Value();
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
            const int bytes = sqlite3_column_bytes(statement, index);
            return text ? Value(std::string(text, static_cast<size_t>(bytes))) : Value();
        }
        case SQLITE_INTEGER:
            return Value(static_cast<int64_t>(sqlite3_column_int64(statement, index)));
        default:
            DIZLogError(kDIZLogTag,
                        "Could not retrieve column value at index %d from statement: unknown type %d.", index,
                        type);
            return Value();
    }
}

std::string DIZDBStorage::columnsQueryFromColumnsSchema(const DIZColumnsSchema& columns) {
    std::string text;
    for (const auto& column : columns) {
        if (!text.empty()) text += ", ";
        text += quotedIdentifier(column.name);
        for (const auto& word : column.words) text += " " + word;
    }
    return text;
}

int DIZDBStorage::createTablesWithSchema(const DIZSchema& schema, sqlite3* database) {
    std::vector<std::string> statements;
    for (const auto& [table, columns] : schema) {
        int result = SQLITE_OK;
        const bool exists = tableExists(table, database, &result);
        if (result != SQLITE_OK) return result;
        if (exists) continue;
        statements.push_back("CREATE TABLE " + quotedIdentifier(table) + " (" +
                             columnsQueryFromColumnsSchema(columns) + ");");
    }
    for (const auto& statement : statements) {
        const int result = executeNonSelectionQueryInOpenedDatabase(statement, database);
        if (result != SQLITE_OK) return result;
    }
    return SQLITE_OK;
}

DIZColumnsIndexes DIZDBStorage::columnsIndexes(const DIZSchema& schema) {
    DIZColumnsIndexes indexes;
    for (const auto& [table, columns] : schema) {
        auto& tableIndexes = indexes[table];
        for (size_t i = 0; i < columns.size(); ++i) tableIndexes[columns[i].name] = i;
    }
    return indexes;
}

bool DIZDBStorage::tableExists(const std::string& table, sqlite3* database, int* result) {
    DIZStorageBindableArray values;
    values.addString(table);
    const DIZStorageRows rows = executeSelectionQueryInOpenedDatabase(
        "SELECT COUNT(*) FROM \"sqlite_master\" WHERE \"type\"='table' AND \"name\"=?;", database, result,
        values);
    return !rows.empty() && !rows[0].empty() && rows[0][0].integerOr(0) != 0;
}

uint32_t DIZDBStorage::versionInOpenedDatabase(sqlite3* database, int* result) {
    return static_cast<uint32_t>(querySingleValue("PRAGMA user_version", database, result));
}

int DIZDBStorage::setVersion(uint32_t version, sqlite3* database) {
    return executeNonSelectionQueryInOpenedDatabase("PRAGMA user_version = " + std::to_string(version),
                                                    database);
}

void DIZDBStorage::enableAutoVacuumInOpenedDatabase(sqlite3* database) {
    constexpr int64_t kAutoVacuumFull = 1;
    if (querySingleValue("PRAGMA auto_vacuum", database) == kAutoVacuumFull) return;
    DIZLogDebug(kDIZLogTag, "Vacuuming database and enabling auto_vacuum");
    executeNonSelectionQueryInOpenedDatabase("PRAGMA auto_vacuum = FULL;", database);
    executeNonSelectionQueryInOpenedDatabase("VACUUM;", database);
}

int64_t DIZDBStorage::getPageSizeInOpenedDatabase(sqlite3* database) {
    return querySingleValue("PRAGMA page_size;", database);
}

int64_t DIZDBStorage::getPageCountInOpenedDatabase(sqlite3* database) {
    return querySingleValue("PRAGMA page_count;", database);
}

int64_t DIZDBStorage::getMaxPageCountInOpenedDatabase(sqlite3* database) {
    return querySingleValue("PRAGMA max_page_count;", database);
}

int64_t DIZDBStorage::querySingleValue(const std::string& query, sqlite3* database, int* result) {
    const DIZStorageRows rows = executeSelectionQueryInOpenedDatabase(query, database, result);
    if (rows.empty() || rows[0].empty()) return 0;
    return rows[0][0].integerOr(0);
}

int DIZDBStorage::setMaxPageCount(int64_t pageCount, sqlite3* database, int64_t* effectivePageCount) {
    int result = SQLITE_OK;
    const int64_t kept =
        querySingleValue("PRAGMA max_page_count = " + std::to_string(pageCount), database, &result);
    if (effectivePageCount) *effectivePageCount = result == SQLITE_OK ? kept : 0;
    return result;
}

std::string DIZDBStorage::quotedIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}
