#pragma once
// The measurement library's only gateway to sqlite: one database file, opened and validated (set
// aside and recreated once when damaged), tables kept in line with column lists declared in code, a
// cache of prepared statements, value binding and reading, exclusive transactions, and every sqlite
// failure turned into an error of code 3 with a diagnostic context under "ZDMMonitorContext".
// The file keeps a write-ahead log synced at every commit: a commit that answered success survives a
// crash, a kill or a power loss. Its shared-memory index is made of real blocks before it is written
// (platform/foundation/SQLiteFileSystem.h), so that a full disk fails a statement rather than ending
// the process.
//
// Another connection holding the file (another agent, a backup tool, a database browser) is waited
// for by every statement (sqliteBusyWaitMilliseconds, 5 s); a file that stays busy or locked is no
// damaged file and is never set aside or deleted for it, and its failures say so (isBusy).
//
// Values crossing the store: null, real (double), other numbers and booleans (int64), string and
// data (a blob, bound without copying: the bytes must outlive the step). Any other kind cannot be
// bound. A column reads back as the same kinds; a zero-length blob reads as no value.
//
// Error codes: 1 invalid argument or unusable value, 2 connection closed or table shape refused,
// 3 sqlite failure or failed transaction.
//
// Thread safety: none of its own, and the connection has no mutex either. Each store is used from
// one serial queue at a time; the cached statements are reused without locking. A second thread
// using a store while another is inside one of its operations ends the process (fatalError).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "measurement/foundation/ZDMRowSalvage.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/OneThreadAtATime.h"
#include "platform/foundation/Value.h"

struct sqlite3;
struct sqlite3_stmt;

class ZDMSqliteStore {
  public:
    // Ordered (name, declared type) pairs; a pair named "PRIMARY KEY" is a table constraint whose
    // second element is the constraint's text.
    using ColumnInfo = std::vector<std::pair<std::string, std::string>>;
    using Record = Dictionary;
    using RecordFilter = std::function<bool(int64_t rowIndex, const Record& record)>;

    static constexpr const char* kPrimaryKey = "PRIMARY KEY";

    // Opens and validates the file at `path`, creating its directory; a damaged file is set aside
    // and a fresh one opened once, holding what reads of the damaged file's `salvage` tables (one
    // line says how many rows were copied and how many could not be read). No store when that fails,
    // or when the file cannot be reached (busy, locked, unreadable): `error` holds the last failure.
    // The copy is made as "<file>.salvaging", renamed "<file>.salvaged" once whole, and takes the
    // damaged file's place once that is aside: a kill at any step leaves the rows in one file only,
    // and the next open goes on from there. The copy takes at most half of what the disk has free
    // past kRoomLeftBesideACopy, so that the new file, its working files and the deletion of every row
    // copied still fit beside it; a table that does not fit is left in the damaged file with those
    // after it, and where none fits, the damaged file is kept aside whole and the new one starts
    // empty (a line says which).
    static constexpr int64_t kRoomLeftBesideACopy = 1 << 20;
    static std::unique_ptr<ZDMSqliteStore> make(const std::string& path, Error* error = nullptr,
                                                const ZDMRowSalvage& salvage = {});
    // Whether an error of a store says that the file itself is damaged: sqlite found it corrupt or no
    // database, its integrity check failed, or a table has not the shape declared for it.
    static bool isDamage(const Error& error);
    // Whether an error of a store says that another connection held the file past the busy wait:
    // the write is worth making again later.
    static bool isBusy(const Error& error);
    // Whether a result code says that the file did not take a write for a reason of its own (held
    // by another connection, full, failing, read-only), not for the write's content or a damaged
    // file: the same write is worth making again later.
    static bool isFileRefusal(int resultCode);
    // Whether an error of a store says that the file refused it so (isFileRefusal).
    static bool isRefusedByTheFile(const Error& error);
    // sqlite's primary result code an error of a store carries; 0 for one sqlite did not answer.
    static int resultCodeOf(const Error& error);
    // Runs on the committing thread before any store's commit (one of its own or sqlite's commit of
    // a lone statement): writes held back elsewhere that the database must never get ahead of are
    // written first. Null by default; it must not reach for a store.
    static void setWillCommit(void (*willCommit)());
    ~ZDMSqliteStore();
    ZDMSqliteStore(const ZDMSqliteStore&) = delete;
    ZDMSqliteStore& operator=(const ZDMSqliteStore&) = delete;

    const std::string& databasePath() const { return databasePath_; }
    sqlite3* sqliteHandle() const { return sqliteHandle_; }

    // Closes the connection and removes the file with its "-journal", "-wal" and "-shm" companions;
    // a missing file counts as removed.
    bool closeAndDeleteDatabase();
    // Closes the connection and keeps the damaged file beside itself as "<file>.corrupt-<time>"
    // (never replacing an earlier copy), its journals with it, so that the next open starts empty.
    bool closeAndSetAsideDatabase();
    bool openAndValidateDatabase(Error* error);
    bool validateDatabaseWithError(Error* error);
    void closeDatabase();
    void finalizeAndClearStatements();

    // Schema. Missing add-on columns are added in the order of their list.
    bool ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                             const ColumnInfo& addOnColumnInfo,
                             const std::map<std::string, std::string>& modifyColumnInfo,
                             Error* error = nullptr);
    bool ensureTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                             const ColumnInfo& addOnColumnInfo, Error* error = nullptr);
    // Rebuilds the table in one exclusive transaction when its declared types differ from the lists,
    // copying the rows of the columns both versions have by name.
    bool ensureSchemaOfTableWithName(const std::string& table, const ColumnInfo& elementaryColumnInfo,
                                     const ColumnInfo& addOnColumnInfo, Error* error = nullptr);
    // `addOnColumns`: (column name, its add-column statement) in the order to add them.
    bool ensureTableWithName(const std::string& table, const std::string& createSQL,
                             const std::vector<std::string>& requiredColumnNames,
                             const ColumnInfo& addOnColumns, Error* error = nullptr);
    // No answer (and no error) when the table has no columns.
    std::optional<bool> validateTableWithName(const std::string& table,
                                              const std::vector<std::string>& requiredColumnNames,
                                              const ColumnInfo& addOnColumns, Error* error = nullptr);
    std::optional<bool> tableExists(const std::string& table, Error* error = nullptr);
    std::optional<std::vector<std::string>> columnsForTableWithName(const std::string& table,
                                                                    Error* error = nullptr);
    std::optional<std::map<std::string, std::string>> columnInfoForTableWithName(const std::string& table,
                                                                                 Error* error = nullptr);
    // The file's header keeps a stamp ("PRAGMA user_version") of the declaration its tables were last
    // ensured against, tied to sqlite's count of the file's schema changes: it matches only while no
    // connection has changed a table or index since, so a launch checks the tables only when they
    // may differ from what the declaration (any number naming it) says. A failure to read or write
    // the stamp only costs the check at the next open.
    bool tablesStampedFor(uint32_t declaration);
    void stampTablesFor(uint32_t declaration);
    bool dropTableWithName(const std::string& table, Error* error = nullptr);
    bool renameTable(const std::string& table, const std::string& newName, Error* error = nullptr);
    // Pairs the columns the two tables share by name.
    bool copyContentsFromTable(const std::string& source, const std::string& destination,
                               Error* error = nullptr);

    // Records. An upsert holding a value that cannot be bound writes nothing and sets no error.
    bool upsertRecord(const Record& record, const std::string& table, Error* error = nullptr);
    bool updateRecord(const Record& record, const std::string& table, const std::string& columnName,
                      const Value& columnValue, Error* error = nullptr);
    // Steps the kept statement of `sql` once with `values` bound in order: for the writes made on
    // every event, whose text never changes and whose values need no record around them. A closed
    // store fails with "<operation> failed. Database not open.".
    bool executeKeptSQLWithValues(const std::string& sql, std::span<const Value> values,
                                  const char* operation, Error* error = nullptr);
    bool updateAllRecordsInTableWithName(const std::string& table, const std::string& columnName,
                                         const Value& columnValue, Error* error = nullptr);
    bool increaseColumn(const std::string& column, int64_t amount, const std::string& table,
                        const std::string& condition, const Value::Array& parameterValues,
                        Error* error = nullptr);
    bool deleteRecordFromTableWithName(const std::string& table, const std::string& columnName,
                                       const Value& columnValue, Error* error = nullptr);
    // The number of rows deleted.
    std::optional<int64_t> deleteRecordsFromTableWithName(const std::string& table,
                                                          const std::string& condition,
                                                          const Value::Array& parameterValues,
                                                          Error* error = nullptr);
    bool deleteAllRecordsFromTableWithName(const std::string& table, Error* error = nullptr);
    std::optional<int64_t> rowCountForTableWithName(const std::string& table, Error* error = nullptr);
    std::optional<int64_t> rowCountForTableWithName(const std::string& table, const std::string& columnName,
                                                    const Value& columnValue, Error* error = nullptr);

    // The rows of a SELECT in result order, each offered to the filter; the first refusal ends the
    // read. No list when a step fails: a database that cannot be read is not an empty one.
    std::optional<std::vector<Record>> recordsForQuery(const std::string& query,
                                                       const Value::Array& parameterValues, Error* error,
                                                       const RecordFilter& filter);
    std::optional<std::vector<Record>> recordsForQuery(const std::string& query,
                                                       const Value::Array& parameterValues,
                                                       Error* error = nullptr);
    // The first column of the first row; a NULL there is no number and no error.
    std::optional<Value> numberForQuery(const std::string& query, const Value::Array& parameterValues,
                                        Error* error = nullptr);
    // The first row's values, column by column, a NULL as a null value; none (and the error) when the
    // query yields no row or fails.
    std::optional<Value::Array> firstRowForQuery(const std::string& query,
                                                 const Value::Array& parameterValues, Error* error = nullptr);

    // Runs the block in one exclusive transaction: YES commits, NO rolls back ("Transaction failed"),
    // an exception rolls back and goes on to the caller. A transaction inside another fails to begin.
    // Inside a unit of work (below) the transaction keeps its all-or-nothing as a savepoint, or,
    // while the unit has written nothing else, by undoing the unit and beginning it again.
    bool performTransactionWithError(Error* error, const std::function<bool()>& block);
    // Runs the block as one unit of work: its statements and transactions share one exclusive
    // transaction, committed (and synced once) when the block returns, so a caller that the block
    // answers after it sees its writes on disk. A unit inside another joins it; a unit that cannot
    // begin runs its block with each statement on its own, unless `notHeld` is given and the file
    // refuses it (isFileRefusal): the block then does not run, `notHeld` is set and the answer is
    // false. Given `notHeld`, a unit in which the file refused any statement is rolled back whole,
    // and so is a unit inside it that saw the refusal, so that the caller can run the same block
    // again later without doubling what had held; `notHeld` is set and the answer is false.
    // True when everything was committed.
    bool performUnitOfWork(Error* error, const std::function<void()>& block, bool* notHeld = nullptr);
    bool beginTransaction();
    bool endTransaction();
    bool rollbackTransaction();
    // Counts what may have undone writes of this connection: rollbacks (of a transaction, to a
    // savepoint, or sqlite's own after a failure) and closes. A caller that keeps something it read
    // reads it again once this count moved.
    uint64_t undoCount() const { return undoCount_; }
    // Counts the exclusive transactions begun: while one stays open (sqlite3_get_autocommit is 0)
    // and this count stays, no other connection can have committed.
    uint64_t transactionCount() const { return transactionCount_; }
    // "PRAGMA data_version": moves when another connection commits to the file; -1 when it cannot
    // be read.
    int64_t dataVersion();

    // Statements with "?" and statements without a WHERE stay prepared, keyed by their exact text, as
    // do the store's own record writes (its transaction statements stay prepared apart), until the
    // connection closes; every statement handed out goes back through cleanUpStatement.
    sqlite3_stmt* statementForQuery(const std::string& query, Error* error = nullptr);
    sqlite3_stmt* statementForQuery(const std::string& query, const Value::Array& parameterValues,
                                    Error* error = nullptr);
    void cleanUpStatement(sqlite3_stmt* statement, const std::string& query);
    sqlite3_stmt* prepareSQL(const std::string& sql, Error* error = nullptr);
    bool executeSQL(const std::string& sql, Error* error = nullptr);
    // Steps once and finalizes; true when the statement is done.
    bool executeSQLStatement(sqlite3_stmt* statement, Error* error = nullptr);
    // Every value is bound even after a failure; `error` holds the last failure.
    bool bindValues(const Value::Array& values, sqlite3_stmt* statement, Error* error = nullptr);
    static std::optional<Value> valueAtColumn(int column, sqlite3_stmt* statement);

    // Error helpers.
    std::optional<std::string> lastErrorMessage() const;
    std::optional<std::string> errorDescriptionForDatabaseOperation(const std::string& operation) const;
    std::string monitorContextForDatabaseOperation(const std::string& operation) const;
    void setDatabaseError(Error* error, const std::string& operation) const;

  private:
    explicit ZDMSqliteStore(std::string path);
    bool isOpen() const { return sqliteHandle_ != nullptr; }
    // SQLITE_ROW with the first answer of "PRAGMA integrity_check", else the failing result code.
    int integrityCheck(std::optional<std::string>& answer);
    void useWriteAheadLog();
    void setDatabaseError(Error* error, const std::string& operation, int resultCode) const;
    // The steps of a damaged file's replacement by what reads of it (see make).
    bool setAsideKeepingWhatReads(const ZDMRowSalvage& salvage, Error* error);
    bool takeUpFinishedSalvage(Error* error);
    // The copy takes the damaged file's name, never over a file standing there.
    bool putSalvagedCopyInPlace(const std::string& salvaged, Error* error);
    void forgetStaleSalvage();
    bool bindValue(const Value& value, int position, sqlite3_stmt* statement, Error* error);
    // The cached statement of `sql`, prepared and cached on first use.
    sqlite3_stmt* keptStatement(const std::string& sql, Error* error);
    // Statements every event runs, held apart from the cache so that no text is built or hashed
    // to find them.
    enum ControlStatement {
        kBegin,
        kEnd,
        kRollback,
        kSavepoint,
        kRelease,
        kRollbackToSavepoint,
        kDataVersion
    };
    static constexpr int kControlStatementCount = kDataVersion + 1;
    sqlite3_stmt* controlStatement(ControlStatement which);
    bool executeControlStatement(ControlStatement which);
    // Steps the kept statement once with the record's values bound in order, then `last` when given.
    bool executeKeptSQLWithRecord(const std::string& sql, const Record& record, const Value* last,
                                  Error* error);
    // True when the bound statement ran to its end; else the store's error for "execute statement".
    bool stepKeptStatement(sqlite3_stmt* statement, Error* error);

    // What a unit of work has written since it began (or began again): rows sqlite counted as
    // changed, and statements of other kinds that may write.
    void markUnitStart();
    bool unitHasWritten() const;
    bool restartUnitOfWork();
    bool beginSavepoint();
    bool releaseSavepoint();
    bool rollbackToSavepoint();
    bool commitUnitOfWork(Error* error);
    bool nothingLeftToUndo() const;
    void logRollbackFailure(int64_t code, const char* message);
    bool unitRefused() const;
    static int runWillCommit(void* store);

    sqlite3* sqliteHandle_ = nullptr;
    bool inUnitOfWork_ = false;
    // Counts every failure the file refused (isFileRefusal), for units to see one in their block.
    mutable uint64_t fileRefusals_ = 0;
    uint64_t unitStartRefusals_ = 0;
    // The open unit, or one inside it, was asked whether the file took it.
    bool unitAsksHeld_ = false;
    uint64_t undoCount_ = 0;
    uint64_t transactionCount_ = 0;
    bool inTransaction_ = false;
    int64_t unitStartChanges_ = 0;
    uint64_t uncountedWrites_ = 0;
    uint64_t unitStartUncountedWrites_ = 0;
    // The (message code, sqlite result code) pairs of the rollback failures said so far.
    std::set<std::pair<int64_t, int>> rollbackFailuresSaid_;
    std::unordered_map<std::string, sqlite3_stmt*> statementCache_;
    sqlite3_stmt* controlStatements_[kControlStatementCount] = {};
    const std::string databasePath_;
    // Held by every operation while it uses the connection.
    OneThreadAtATime occupancy_{"ZDMSqliteStore: one connection used by two threads at once"};
};
