#pragma once
// A thin layer over one sqlite file in the client's data directory. It creates the file and its
// tables from a schema description, keeps a schema version in the header (calling a migration hook
// when the stored one is older), keeps full auto-vacuum, caps the file at a size in pages, and runs
// the operations on one connection (the one that set the file up), kept between them without a
// transaction (so without a lock on the file) and opened again when the file at the path is no
// longer the one it has open. Every connection waits a while for another process's lock and keeps
// the journal file between writes and between connections.
// Failures are sqlite result codes, logged; nothing throws. No lock, and connections have no mutex:
// callers serialise the calls, and a second thread arriving while one is inside an operation ends
// the process (fatalError).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DudIzizoz/Internals/Storage/DIZStorageBindableArray.h"
#include "platform/foundation/OneThreadAtATime.h"
#include "platform/foundation/Value.h"

struct sqlite3;
struct sqlite3_stmt;

// One column: its name and its type and constraint words, e.g. {"id", {"INTEGER", "PRIMARY KEY"}}.
struct DIZColumnSchema {
    std::string name;
    std::vector<std::string> words;
};
using DIZColumnsSchema = std::vector<DIZColumnSchema>;
// Tables with their columns, in creation order.
using DIZSchema = std::vector<std::pair<std::string, DIZColumnsSchema>>;
// Table name -> column name -> 0-based position of the column.
using DIZColumnsIndexes = std::map<std::string, std::map<std::string, size_t>>;

// One result row: a string for TEXT, a 64-bit integer for INTEGER, null for anything else.
using DIZStorageRow = std::vector<Value>;
using DIZStorageRows = std::vector<DIZStorageRow>;

class DIZDBStorage {
  public:
    static constexpr int64_t kDefaultMaxSizeInBytes = 10 * 1024 * 1024;
    // A write-ahead log longer than this is written back before the process ends (writeBackLongLog).
    static constexpr int64_t kLogSizeLimitInBytes = 1024 * 1024;
    // The size the write-ahead log's file is cut back to once a checkpoint has emptied it: what the
    // log reaches before sqlite writes it back on its own (a thousand pages, each with a 24-byte
    // header), with room to spare. Saves then write over the file's blocks instead of growing it
    // again, and a sync of a file that grew commits the file system's journal too: that costs the
    // save about half as much again. A longer log (a vacuum logs the whole file) is still cut back.
    static constexpr int64_t kLogFileSizeInBytes = 1100 * (4096 + 24) + 32;

    // `filename` is relative to the client's data directory. The object is usable (its operations
    // fail with result codes) even when configuration failed.
    DIZDBStorage(std::optional<DIZSchema> schema, uint32_t version, const std::string& filename);
    DIZDBStorage(uint32_t version, const std::string& filename);
    virtual ~DIZDBStorage();
    DIZDBStorage(const DIZDBStorage&) = delete;
    DIZDBStorage& operator=(const DIZDBStorage&) = delete;

    const std::filesystem::path& dbFileURL() const { return dbFileURL_; }
    int64_t maxSizeInBytes() const { return maxSizeInBytes_; }
    // 0 when configuration failed.
    int64_t pageSize() const { return pageSize_; }
    const std::optional<DIZSchema>& schema() const { return schema_; }

    int configureDatabaseWithSchema(const std::optional<DIZSchema>& schema, uint32_t version,
                                    const std::string& filename);
    // Runs `block` on the store's connection, with the size cap applied. Without `waitWhenBusy`, a
    // file another connection holds fails its statements at once instead of after the busy wait; so
    // does a file that an earlier operation found held, until one finds it free.
    int executeQueryUsingBlock(const std::function<int(sqlite3*)>& block, bool waitWhenBusy = true);
    int executeNonSelectionQuery(const std::string& query, const DIZStorageBindableArray& values = {});
    // Empty when nothing could be read.
    DIZStorageRows executeSelectionQuery(const std::string& query,
                                         const DIZStorageBindableArray& values = {});
    uint64_t countEntriesForTable(const std::string& table, const std::string& condition = {},
                                  const DIZStorageBindableArray& values = {});
    bool createTable(const std::string& table, const DIZColumnsSchema& columns);
    bool dropTable(const std::string& table);
    // Deletes the file together with any journal sqlite left beside it.
    void dropDatabase();
    // For a process about to end: a write-ahead log whose file has grown past kLogSizeLimitInBytes is
    // written back into the database (synced) and emptied, so that the next start does not read it
    // all again to rebuild its index. The file keeps its size through sqlite's own write-backs, so
    // this empties the log of every run whose log once passed that size, however little of it is
    // left to write back. A shorter one is left: writing it back would cost a sync of the database
    // now and one of the log's new header at the next save. False when a long log could not be
    // emptied.
    bool writeBackLongLog();
    // Rounds up to whole pages and refuses to go below the pages in use. The handler is not called
    // when the file cannot be opened.
    void setMaxStorageSize(int64_t sizeInBytes, const std::function<void(bool)>& completionHandler);

    // Result of enabling URI file names for the process, done once before main, ahead of any
    // connection (platform/foundation/SQLiteConfiguration.h).
    static int configureSQLite();
    static sqlite3* openDatabaseAtFileURL(const std::filesystem::path& fileURL, int* result);
    // Prepares, binds and runs `block` on the statement; the result is the block's, or the first
    // failure of preparing or binding.
    static int executeQuery(const std::string& query, sqlite3* database,
                            const DIZStorageBindableArray& values,
                            const std::function<int(sqlite3_stmt*)>& block);
    static int executeNonSelectionQueryInOpenedDatabase(const std::string& query, sqlite3* database,
                                                        const DIZStorageBindableArray& values = {});
    // Runs a prepared statement once and resets it, so it can run again; 0 when it completed.
    static int stepNonSelection(sqlite3_stmt* statement, sqlite3* database);
    static DIZStorageRows executeSelectionQueryInOpenedDatabase(const std::string& query, sqlite3* database,
                                                                int* result = nullptr,
                                                                const DIZStorageBindableArray& values = {});
    static Value columnValueFromStatement(sqlite3_stmt* statement, int index);
    // Every column of the row the statement stands on.
    static DIZStorageRow rowFromStatement(sqlite3_stmt* statement);
    static std::string columnsQueryFromColumnsSchema(const DIZColumnsSchema& columns);
    static int createTablesWithSchema(const DIZSchema& schema, sqlite3* database);
    static DIZColumnsIndexes columnsIndexes(const DIZSchema& schema);
    static bool tableExists(const std::string& table, sqlite3* database, int* result = nullptr);
    static uint32_t versionInOpenedDatabase(sqlite3* database, int* result);
    static int setVersion(uint32_t version, sqlite3* database);
    static void enableAutoVacuumInOpenedDatabase(sqlite3* database);
    // Full auto-vacuum on a file still without tables, and a transaction begun; false when not.
    static bool beginNewFileLayout(sqlite3* database);
    static int64_t getPageSizeInOpenedDatabase(sqlite3* database);
    static int64_t getPageCountInOpenedDatabase(sqlite3* database);
    static int64_t getMaxPageCountInOpenedDatabase(sqlite3* database);
    // First column of the first row; 0 when there is none.
    static int64_t querySingleValue(const std::string& query, sqlite3* database, int* result = nullptr);
    // sqlite keeps at least the pages in use; `effectivePageCount` receives the cap it kept.
    static int setMaxPageCount(int64_t pageCount, sqlite3* database, int64_t* effectivePageCount = nullptr);
    // `name` in double quotes, inner double quotes doubled.
    static std::string quotedIdentifier(const std::string& name);

  protected:
    // For subclasses, which call initWithSchema from their own constructor so that the hooks
    // below reach their overrides.
    DIZDBStorage() = default;
    void initWithSchema(std::optional<DIZSchema> schema, uint32_t version, const std::string& filename);

    // Called once, on the configuration's connection, when the file was created.
    virtual void customizeDatabase(sqlite3* database);
    // Called on the configuration's connection when the stored version is older than the requested;
    // a non-zero result fails the configuration and leaves the stored version in place.
    virtual int migrateDatabase(sqlite3* database, uint32_t fromVersion);
    // Called on the configuration's connection once the tables are in place; a non-zero result
    // fails the configuration, and SQLITE_CORRUPT has the file dropped and created once more.
    virtual int validateDatabase(sqlite3* database);

    // The page cap in force on the connection of the operation that is running; nullopt when it could
    // not be set, with the failure in maxPageCountFailure().
    std::optional<int64_t> appliedMaxPageCount() const { return appliedMaxPageCount_; }
    int maxPageCountFailure() const { return maxPageCountFailure_; }
    // `query` prepared once on the kept connection and reused by later operations, finalized when
    // the connection closes; only inside an operation. Null, with sqlite's code, when preparing fails.
    sqlite3_stmt* keptStatement(const std::string& query, int* result);

  private:
    // The kept connection, opened when there is none or its file left the path; null when that fails.
    sqlite3* connection(int* result, bool waitWhenBusy);
    void closeConnection();

    std::filesystem::path dbFileURL_;
    sqlite3* connection_ = nullptr;
    std::map<std::string, sqlite3_stmt*, std::less<>> keptStatements_;
    // The file the connection has open, as device and inode.
    std::pair<uint64_t, uint64_t> connectionFile_;
    int64_t maxSizeInBytes_ = kDefaultMaxSizeInBytes;
    int64_t pageSize_ = 0;
    std::optional<int64_t> appliedMaxPageCount_;
    int maxPageCountFailure_ = 0;
    bool maxPageCountFailureSaid_ = false;
    // An operation found the file held by another program, and none found it free since.
    bool fileHeldByAnother_ = false;
    std::optional<DIZSchema> schema_;
    // Held while an operation, the configuration or a close uses the kept connection.
    OneThreadAtATime occupancy_{"DIZDBStorage: one connection used by two threads at once"};
};
