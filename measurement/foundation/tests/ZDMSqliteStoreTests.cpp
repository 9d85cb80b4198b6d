#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "measurement/foundation/ZDMErrors.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/foundation/ZDMSqliteStore.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/FileAttributes.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/zazavaroveridiz/ZIZLogger.h"
#include "testing/ChildProcess.h"
#include "testing/DiskSyncCounter.h"
#include "testing/Eventually.h"
#include "testing/SmallBlockFileSystem.h"
#include "testing/StoreSeenFromAnotherProcess.h"

namespace fs = std::filesystem;

namespace {

using ColumnInfo = ZDMSqliteStore::ColumnInfo;
using Record = ZDMSqliteStore::Record;

const ColumnInfo kColumns = {{"id", "INTEGER NOT NULL"}, {"amount", "INTEGER NOT NULL"}, {"name", "TEXT"}};

class SqliteStore : public ::testing::Test {
  protected:
    SqliteStore()
        : capture_([this](int, const std::string& line) {
              std::lock_guard lock(mutex_);
              lines_.push_back(line);
          }) {
        resetAllForTesting();
    }
    // A line the monitor still has queued belongs to this test, not to the next one.
    ~SqliteStore() override {
        flushMonitor();
        resetAllForTesting();
    }

    std::string path() const { return (home_.path() / "Measurement" / "store.sql").string(); }
    std::unique_ptr<ZDMSqliteStore> open() {
        Error error;
        auto store = ZDMSqliteStore::make(path(), &error);
        EXPECT_TRUE(store) << error.description;
        return store;
    }
    // A store with table t holding rows id 0..count-1, amount id*10, name "n<id>".
    std::unique_ptr<ZDMSqliteStore> openWithRows(int count) {
        auto store = open();
        EXPECT_TRUE(store->ensureTableWithName("t", kColumns, {}));
        for (int i = 0; i < count; ++i)
            EXPECT_TRUE(store->upsertRecord(
                Record{{"id", Value(i)}, {"amount", Value(i * 10)}, {"name", Value("n" + std::to_string(i))}},
                "t"));
        return store;
    }
    void exec(ZDMSqliteStore& store, const std::string& sql) {
        ASSERT_EQ(sqlite3_exec(store.sqliteHandle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sql;
    }
    static void flushMonitor() {
        ZDMMonitor::sharedMonitor()->monitoringDataForDispatchWithSamplePeriod(1e12, 0);
    }
    // Lines of this message code, once the monitor has written every report made so far.
    std::vector<std::string> logged(int64_t code) {
        flushMonitor();
        const std::string tag = "I-ACS0" + std::to_string(code);
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& line : lines_)
            if (line.find(tag) != std::string::npos) out.push_back(line);
        return out;
    }

    // The files kept beside the database, sorted.
    std::vector<std::string> asideCopies() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path()))
            if (entry.path().string().starts_with(path() + ".corrupt-"))
                found.push_back(entry.path().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    TestHome home_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
    ZIZLoggerCapture capture_;
};

// Every statement text the connection runs, in order.
// The hook is removed when the trace goes, so that statements run later never reach a dead trace.
struct StatementTrace {
    explicit StatementTrace(sqlite3* handle) : handle_(handle) {
        sqlite3_trace_v2(
            handle, SQLITE_TRACE_STMT,
            [](unsigned, void* context, void*, void* text) {
                static_cast<StatementTrace*>(context)->texts.emplace_back(static_cast<const char*>(text));
                return 0;
            },
            this);
    }
    ~StatementTrace() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;
    bool ran(const std::string& prefix) const {
        for (const auto& text : texts)
            if (text.rfind(prefix, 0) == 0) return true;
        return false;
    }
    sqlite3* handle_;
    std::vector<std::string> texts;
};

int openStatementCount(sqlite3* handle) {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s)) ++count;
    return count;
}

// Holds the file with BEGIN EXCLUSIVE, in exclusive locking mode, on a connection of its own thread
// until released.
class ExclusiveHolder {
  public:
    explicit ExclusiveHolder(const std::string& path)
        : thread_([this, path] {
              sqlite3* connection = nullptr;
              sqlite3_open(path.c_str(), &connection);
              // A write-ahead log lets readers past a writer: the exclusive locking mode keeps them out
              // too, as a program holding the whole file does.
              const bool began = sqlite3_exec(connection, "PRAGMA locking_mode = EXCLUSIVE", nullptr, nullptr,
                                              nullptr) == SQLITE_OK &&
                                 sqlite3_exec(connection, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr,
                                              nullptr) == SQLITE_OK;
              std::unique_lock lock(mutex_);
              held_ = began;
              ready_ = true;
              changed_.notify_all();
              changed_.wait(lock, [this] { return released_; });
              sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
              sqlite3_close(connection);
          }) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
        EXPECT_TRUE(held_);
    }
    ~ExclusiveHolder() { release(); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false, held_ = false, released_ = false;
    std::thread thread_;
};

TEST_F(SqliteStore, RecreatesAnUnreadableFileOnceAndWorks) {
    fs::create_directories(fs::path(path()).parent_path());
    std::mt19937 random(7);
    {
        std::ofstream out(path(), std::ios::binary);
        for (int i = 0; i < 8192; ++i) out.put(static_cast<char>(random()));
    }
    auto store = openWithRows(2);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->rowCountForTableWithName("t"), 2);
    EXPECT_TRUE(FileAttributes::isExcludedFromBackup(path()));
}

// A second connection (another agent, a backup tool) holds the file exclusively: the store waits for
// it rather than taking "database is locked" for damage, and a file still held after the wait is an
// error that leaves every row in place.
TEST_F(SqliteStore, AFileAnotherConnectionHoldsIsWaitedForAndNeverDeleted) {
    openWithRows(3).reset();
    struct stat before {};
    ASSERT_EQ(::stat(path().c_str(), &before), 0);

    ExclusiveHolder holder(path());
    // The line that the store waits comes while it waits, and names the wait it then takes, which
    // runs out with the file still held.
    Error error;
    std::atomic<bool> refused{false};
    const SQLiteBusyWaits atStart = sqliteBusyWaitsSoFar();
    std::thread refusedOpener([&] {
        EXPECT_FALSE(ZDMSqliteStore::make(path(), &error));
        refused = true;
    });
    EXPECT_TRUE(eventually([&] { return !logged(34023).empty(); }));
    EXPECT_FALSE(refused) << "the waiting line came only after the wait";
    refusedOpener.join();
    const SQLiteBusyWaits refusal = sqliteBusyWaitsSoFar();
    EXPECT_EQ(refusal.begun - atStart.begun, 1u);
    EXPECT_EQ(refusal.ranOut - atStart.ranOut, 1u) << "refused before its wait ran out";
    ASSERT_EQ(logged(34023).size(), 1u);
    EXPECT_NE(logged(34023)[0].find(std::to_string(sqliteBusyWaitMilliseconds())), std::string::npos)
        << logged(34023)[0];
    EXPECT_EQ(error.code, 3);
    EXPECT_NE(error.description.find("sqlite code 5"), std::string::npos) << error.description;
    EXPECT_FALSE(ZDMSqliteStore::isDamage(error));
    EXPECT_EQ(asideCopies(), std::vector<std::string>{});

    // Let go while the store waits, with time to spare: the wait ends by that, and the store opens
    // the same file.
    const int savedWait = sqliteBusyWaitMilliseconds();
    setSQLiteBusyWaitMilliseconds(60000);
    std::unique_ptr<ZDMSqliteStore> store;
    std::thread opener([&] { store = ZDMSqliteStore::make(path()); });
    EXPECT_TRUE(eventually([&] { return sqliteBusyWaitsSoFar().begun > refusal.begun; }));
    holder.release();
    opener.join();
    setSQLiteBusyWaitMilliseconds(savedWait);
    EXPECT_EQ(logged(34023).size(), 2u);
    EXPECT_EQ(sqliteBusyWaitsSoFar().ranOut, refusal.ranOut) << "the wait ran out";
    ASSERT_TRUE(store);
    EXPECT_EQ(store->rowCountForTableWithName("t"), 3);
    struct stat after {};
    ASSERT_EQ(::stat(path().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(asideCopies(), std::vector<std::string>{});
}

// Damaged twice at the same clock time: the second copy takes the next free name, and a journal
// goes along with its file.
TEST_F(SqliteStore, ADamagedFileIsKeptAsideNeverReplacingAnEarlierCopy) {
    ScopedManualClock clock;
    fs::create_directories(fs::path(path()).parent_path());
    const std::string stem = path() + ".corrupt-" + std::to_string(Date::now().unixMillis());
    for (const char* bytes : {"first garbage that is no database", "second garbage"}) {
        std::ofstream(path(), std::ios::binary) << bytes;
        auto store = openWithRows(1);
        ASSERT_TRUE(store);
        EXPECT_EQ(store->rowCountForTableWithName("t"), 1);
    }
    EXPECT_EQ(asideCopies(), (std::vector<std::string>{stem, stem + "-1"}));
    EXPECT_EQ(contents(stem), "first garbage that is no database");
    EXPECT_EQ(contents(stem + "-1"), "second garbage");
    ASSERT_EQ(logged(34024).size(), 2u);
    EXPECT_NE(logged(34024)[1].find(stem + "-1"), std::string::npos) << logged(34024)[1];

    auto store = open();
    store->closeDatabase();
    std::ofstream(path() + "-wal", std::ios::binary) << "write-ahead";
    std::ofstream(path() + "-shm", std::ios::binary) << "shared index";
    EXPECT_TRUE(store->closeAndSetAsideDatabase());
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_FALSE(fs::exists(path() + "-wal"));
    EXPECT_FALSE(fs::exists(path() + "-shm"));
    EXPECT_EQ(contents(stem + "-2-wal"), "write-ahead");
    EXPECT_EQ(contents(stem + "-2-shm"), "shared index");
}

TEST_F(SqliteStore, GivesNoStoreAndTheLastErrorWhenTheDirectoryCannotBeMade) {
    std::ofstream(home_.path() / "plain-file") << "x";
    Error error;
    EXPECT_FALSE(ZDMSqliteStore::make((home_.path() / "plain-file" / "sub" / "db.sql").string(), &error));
    EXPECT_EQ(error.domain, kFoundationErrorDomain);
    EXPECT_NE(error.description.find("Could not create the directory"), std::string::npos)
        << error.description;

    EXPECT_FALSE(ZDMSqliteStore::make("", &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.description, "Received empty database path on init");
}

TEST_F(SqliteStore, MakesAnImmutableFileMutableThenOpensItWithItsRows) {
    openWithRows(3).reset();
    ASSERT_TRUE(FileAttributes::setImmutable(path(), true));
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_FALSE(FileAttributes::isImmutable(path()));
    EXPECT_EQ(store->rowCountForTableWithName("t"), 3);
}

TEST_F(SqliteStore, CachesStatementsWithMarkersOrWithoutConditions) {
    auto store = openWithRows(2);
    const std::string marked = "SELECT name FROM t WHERE id=?";
    Error error;
    EXPECT_EQ(store->statementForQuery(marked, &error), nullptr);
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.description, "Received empty parameters");

    sqlite3_stmt* withValues = store->statementForQuery(marked, {Value(1)});
    ASSERT_NE(withValues, nullptr);
    store->cleanUpStatement(withValues, marked);
    EXPECT_EQ(store->statementForQuery(marked), withValues);
    store->cleanUpStatement(withValues, marked);

    const std::string literal = "SELECT name FROM t where id=1";
    sqlite3_stmt* first = store->statementForQuery(literal);
    sqlite3_stmt* second = store->statementForQuery(literal);
    EXPECT_NE(first, second);
    store->cleanUpStatement(first, literal);
    store->cleanUpStatement(second, literal);

    const std::string deleteAll = "DELETE FROM t";
    sqlite3_stmt* unconditional = store->statementForQuery(deleteAll);
    store->cleanUpStatement(unconditional, deleteAll);
    EXPECT_EQ(store->statementForQuery(deleteAll), unconditional);
    store->cleanUpStatement(unconditional, deleteAll);

    // Cached: the marked query, the unconditional delete, the table-info pragma and the rows' upsert.
    EXPECT_EQ(openStatementCount(store->sqliteHandle()), 4);
}

TEST_F(SqliteStore, FinalizesAStatementHandedBackInPlaceOfTheCachedOne) {
    auto store = openWithRows(1);
    const std::string query = "SELECT name FROM t WHERE id=?";
    store->cleanUpStatement(store->statementForQuery(query, {Value(0)}), query);
    const int cached = openStatementCount(store->sqliteHandle());
    store->cleanUpStatement(store->prepareSQL(query), query);
    EXPECT_EQ(openStatementCount(store->sqliteHandle()), cached);
}

TEST_F(SqliteStore, BindsAndReadsEveryValueKind) {
    auto store = open();
    ASSERT_TRUE(store->ensureTableWithName("v", {{"k", "TEXT PRIMARY KEY"}, {"x", ""}}, {}));
    const struct {
        Value in;
        std::optional<Value> out;
    } cases[] = {
        {Value(), Value()},
        {Value(1.5), Value(1.5)},
        {Value(int64_t{-9007199254740993}), Value(int64_t{-9007199254740993})},
        {Value(true), Value(int64_t{1})},
        {Value("text with \xc3\xa9"), Value("text with \xc3\xa9")},
        {Value(Data{0, 1, 2, 255}), Value(Data{0, 1, 2, 255})},
        // A zero-length blob reads as no value and is left out of the row.
        {Value(Data{}), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.in.type()));
        ASSERT_TRUE(store->upsertRecord(Record{{"k", Value("key")}, {"x", c.in}}, "v"));
        auto rows = store->recordsForQuery("SELECT x FROM v", {});
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 1u);
        const Value* x = rows->front().find("x");
        EXPECT_EQ(x ? std::optional<Value>(*x) : std::nullopt, c.out);
    }
    const auto missing = logged(34004);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_NE(missing[0].find("Value is nil for column"), std::string::npos);
    EXPECT_NE(missing[0].find("x"), std::string::npos);
}

TEST_F(SqliteStore, QueriesFilterRowsAndRefuseWhatIsNotARow) {
    auto store = openWithRows(4);
    const auto rejecting = [](int64_t refused) {
        return [refused](int64_t index, const Record&) { return index != refused; };
    };
    auto none = store->recordsForQuery("SELECT * FROM t ORDER BY id", {}, nullptr, rejecting(0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(logged(34005).size(), 1u);

    auto two = store->recordsForQuery("select * FROM t ORDER BY id", {}, nullptr, rejecting(2));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[1], (Record{{"id", Value(1)}, {"amount", Value(10)}, {"name", Value("n1")}}));
    EXPECT_EQ(logged(34005).size(), 1u);

    auto nothing = store->recordsForQuery("SELECT * FROM t WHERE id=?", {Value(99)});
    ASSERT_TRUE(nothing);
    EXPECT_TRUE(nothing->empty());
    EXPECT_EQ(logged(34005).size(), 1u);

    Error error;
    EXPECT_FALSE(store->recordsForQuery("  SELECT * FROM t", {}, &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.description, "Received invalid select query");

    error = Error();
    EXPECT_FALSE(store->numberForQuery("SELECT amount FROM t WHERE id=-1", {}, &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_NE(error.description.find("\"query numeric result\""), std::string::npos) << error.description;

    error = Error();
    EXPECT_FALSE(store->numberForQuery("SELECT NULL", {}, &error));
    EXPECT_EQ(error.code, 0);
    EXPECT_FALSE(store->numberForQuery("SELECT name FROM t WHERE id=?", {Value(1)}, &error));
    EXPECT_EQ(error.description, "Found result that was not numeric");
    EXPECT_EQ(store->numberForQuery("SELECT sum(amount) FROM t", {}), Value(60));
    EXPECT_EQ(store->rowCountForTableWithName("t", "name", Value("n3")), 1);
}

TEST_F(SqliteStore, ALockedDatabaseIsAnErrorNotAnEmptyList) {
    auto store = openWithRows(2);
    // No writer keeps an open store from reading its write-ahead log; a file kept with a rollback
    // journal (as one another connection holds when the store opens it) can be locked.
    exec(*store, "PRAGMA journal_mode = DELETE");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr), SQLITE_OK);
    // The error's shape is what counts here, not the wait for the other connection.
    sqlite3_busy_timeout(store->sqliteHandle(), 0);

    Error error;
    EXPECT_FALSE(store->recordsForQuery("SELECT * FROM t", {}, &error));
    EXPECT_EQ(error.code, 3);
    EXPECT_NE(error.description.find("\"query records\" failed with sqlite code 5"), std::string::npos)
        << error.description;
    const std::string context = error.userInfo[kZDMMonitorContextKey].stringOr("");
    EXPECT_EQ(context.rfind("query records,5,A,", 0), 0u) << context;
    // The free-space bucket: a power of ten of free MiB, or -1 under one MiB.
    const std::string bucket =
        context.substr(std::min(context.size(), std::string("query records,5,A,").size()));
    EXPECT_TRUE(bucket == "-1" ||
                (!bucket.empty() && bucket.find_first_not_of("0123456789") == std::string::npos))
        << context;

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    auto rows = store->recordsForQuery("SELECT * FROM t", {});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);
}

TEST_F(SqliteStore, AddsMissingAddOnColumnsInListOrderAndRefusesUnknownRequiredOnes) {
    auto store = openWithRows(1);
    ASSERT_TRUE(store->ensureTableWithName("t", kColumns, {{"zeta", "INTEGER"}, {"alpha", "TEXT"}}));
    EXPECT_EQ(store->columnsForTableWithName("t"),
              (std::vector<std::string>{"id", "amount", "name", "zeta", "alpha"}));

    exec(*store, "CREATE TABLE loose (id INTEGER NOT NULL, spare TEXT)");
    EXPECT_TRUE(store->ensureTableWithName("loose", {{"id", "INTEGER NOT NULL"}}, {}));
    exec(*store, "CREATE TABLE strict (id INTEGER NOT NULL, other TEXT NOT NULL)");
    Error error;
    EXPECT_FALSE(store->ensureTableWithName("strict", {{"id", "INTEGER NOT NULL"}}, {}, &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.description, "Table contains unknown non-optional columns");
    EXPECT_FALSE(store->ensureTableWithName("strict", {{"missing", "TEXT"}}, {}, &error));
    EXPECT_EQ(error.description, "Table is missing required columns");
}

// The stamp holds for one declaration, across opens, until any connection changes the schema.
TEST_F(SqliteStore, ATablesStampHoldsOnlyForItsDeclarationUntilTheSchemaChanges) {
    auto store = openWithRows(1);
    EXPECT_FALSE(store->tablesStampedFor(7)) << "a file no build stamped";
    store->stampTablesFor(7);
    EXPECT_TRUE(store->tablesStampedFor(7));
    EXPECT_FALSE(store->tablesStampedFor(8));
    store.reset();
    store = open();
    EXPECT_TRUE(store->tablesStampedFor(7)) << "kept in the file";

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "ALTER TABLE t ADD COLUMN extra TEXT", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(other);
    EXPECT_FALSE(store->tablesStampedFor(7)) << "another connection changed a table";
    store->stampTablesFor(7);
    EXPECT_TRUE(store->tablesStampedFor(7));
    exec(*store, "CREATE INDEX t_name ON t (name)");
    EXPECT_FALSE(store->tablesStampedFor(7)) << "an index is part of the schema too";
}

TEST_F(SqliteStore, RebuildsATableWhoseTypeChangedInOneTransactionKeepingEveryRow) {
    auto store = openWithRows(3);
    const std::map<std::string, std::string> modify = {{"amount", "REAL NOT NULL"}};
    {
        StatementTrace trace(store->sqliteHandle());
        ASSERT_TRUE(store->ensureTableWithName("t", kColumns, {}, modify));
        const auto& texts = trace.texts;
        const auto begin = std::find(texts.begin(), texts.end(), "BEGIN EXCLUSIVE TRANSACTION");
        ASSERT_NE(begin, texts.end());
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "BEGIN EXCLUSIVE TRANSACTION"), 1);
        EXPECT_EQ(texts.back(), "END TRANSACTION");
        // Every change of the table lies inside that one transaction.
        for (auto text = texts.begin(); text != begin; ++text)
            EXPECT_TRUE(text->rfind("SELECT", 0) == 0 || text->rfind("PRAGMA", 0) == 0) << *text;
        EXPECT_TRUE(trace.ran("ALTER TABLE t RENAME TO t_old"));
        EXPECT_TRUE(trace.ran("DROP TABLE t_old"));
    }
    EXPECT_EQ(store->columnInfoForTableWithName("t")->at("amount"), "REAL");
    EXPECT_EQ(store->tableExists("t_old"), false);
    auto rows = store->recordsForQuery("SELECT amount FROM t ORDER BY id", {});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[2], (Record{{"amount", Value(20.0)}}));
    EXPECT_TRUE(std::as_const((*rows)[2])["amount"].isReal());

    StatementTrace trace(store->sqliteHandle());
    ASSERT_TRUE(store->ensureTableWithName("t", kColumns, {}, modify));
    EXPECT_FALSE(trace.ran("BEGIN"));
    EXPECT_FALSE(trace.ran("ALTER"));
}

TEST_F(SqliteStore, RebuildCopiesByNameFromATableWithAnExtraColumnAndReorderedAddOns) {
    auto store = open();
    exec(*store,
         "CREATE TABLE t (id INTEGER NOT NULL, amount INTEGER NOT NULL, name TEXT, extra TEXT, later TEXT, "
         "sooner INTEGER)");
    exec(*store, "INSERT INTO t VALUES (1, 10, 'a', 'x', 'L1', 100), (2, 20, 'b', NULL, 'L2', 200)");

    const ColumnInfo addOns = {{"sooner", "INTEGER"}, {"later", "TEXT"}};
    ASSERT_TRUE(store->ensureTableWithName("t", kColumns, addOns, {{"amount", "REAL NOT NULL"}}));
    auto rows = store->recordsForQuery("SELECT * FROM t ORDER BY id", {});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1], (Record{{"id", Value(2)},
                                  {"amount", Value(20.0)},
                                  {"name", Value("b")},
                                  {"sooner", Value(200)},
                                  {"later", Value("L2")}}));
    EXPECT_EQ(std::as_const((*rows)[0])["sooner"], Value(100));
    EXPECT_EQ(std::as_const((*rows)[0])["later"], Value("L1"));
}

TEST(SqliteStoreChild, SeesTheStore) {
    if (!store_seen::reportStoreToParent()) GTEST_SKIP() << "runs as a child process only";
}

// Another program (a backup tool, a database browser) opens the store in the middle of a
// transaction whose log has grown past the first region of the log's index: it finds the store
// locked as sqlite's own file system leaves it, reads it whole, and the transaction commits.
TEST_F(SqliteStore, AnotherProgramOpeningTheStoreMidTransactionFindsItLockedAndWhole) {
    auto store = openWithRows(3);
    // A small cache: the transaction spills its pages into the log as it goes.
    exec(*store, "PRAGMA cache_size = 16");
    std::string seen;
    ASSERT_TRUE(store->performTransactionWithError(nullptr, [&] {
        exec(*store,
             "CREATE TABLE ballast (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
             "WHERE i < 4200) INSERT INTO ballast SELECT randomblob(3000) FROM n");
        EXPECT_GT(fs::file_size(path() + "-shm"), 32768u) << "the log stayed in the index's first region";
        seen = store_seen::seeFromAnotherProcess("SqliteStoreChild.SeesTheStore", path());
        return true;
    }));
    EXPECT_EQ(seen, store_seen::asWhileWriting());
    EXPECT_EQ(store->rowCountForTableWithName("ballast"), 4200);
    EXPECT_EQ(store_seen::integrityOf(path()), "ok");
}

TEST_F(SqliteStore, TransactionsCommitRollBackAndRefuseNesting) {
    auto store = openWithRows(0);
    const Record row{{"id", Value(1)}, {"amount", Value(1)}};

    Error error;
    EXPECT_FALSE(
        store->performTransactionWithError(&error, [&] { return store->upsertRecord(row, "t") && false; }));
    EXPECT_EQ(error.code, 3);
    EXPECT_EQ(error.description, "Transaction failed");
    EXPECT_EQ(store->rowCountForTableWithName("t"), 0);

    Error inner;
    EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
        EXPECT_FALSE(store->performTransactionWithError(&inner, [] { return true; }));
        return store->upsertRecord(row, "t");
    }));
    EXPECT_EQ(inner.code, 3);
    EXPECT_EQ(inner.description, "Failed to begin transaction");
    EXPECT_EQ(store->rowCountForTableWithName("t"), 1);

    EXPECT_THROW(store->performTransactionWithError(nullptr,
                                                    [&]() -> bool {
                                                        store->deleteAllRecordsFromTableWithName("t");
                                                        throw std::runtime_error("block failed");
                                                    }),
                 std::runtime_error);
    EXPECT_EQ(store->rowCountForTableWithName("t"), 1);
    EXPECT_TRUE(store->performTransactionWithError(nullptr, [] { return true; }));
    EXPECT_TRUE(logged(34009).empty());
}

int countCommit(void* commits) {
    ++*static_cast<int*>(commits);
    return 0;
}

// A unit commits once; each transaction inside it still stands or falls alone, a transaction inside
// one of them is still refused, and another connection sees nothing of the unit before it ends.
TEST_F(SqliteStore, AUnitOfWorkCommitsOnceAndKeepsEachTransactionAllOrNothing) {
    auto store = openWithRows(0);
    int commits = 0;
    sqlite3_commit_hook(store->sqliteHandle(), countCommit, &commits);
    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto countSeenByAnotherConnection = [&] {
        sqlite3_stmt* count = nullptr;
        sqlite3_prepare_v2(reader, "SELECT COUNT(*) FROM t", -1, &count, nullptr);
        const int result = sqlite3_step(count);
        const int rows = result == SQLITE_ROW ? sqlite3_column_int(count, 0) : -1;
        sqlite3_finalize(count);
        return rows;
    };
    auto row = [](int id) { return Record{{"id", Value(id)}, {"amount", Value(id)}}; };

    Error error, refused;
    EXPECT_TRUE(store->performUnitOfWork(&error, [&] {
        EXPECT_TRUE(store->upsertRecord(row(1), "t"));
        EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
            EXPECT_FALSE(store->performTransactionWithError(&refused, [] { return true; }));
            return store->upsertRecord(row(2), "t");
        }));
        EXPECT_FALSE(store->performTransactionWithError(nullptr, [&] {
            return store->upsertRecord(row(3), "t") && store->deleteAllRecordsFromTableWithName("t") && false;
        }));
        EXPECT_TRUE(store->performUnitOfWork(nullptr, [&] { store->upsertRecord(row(4), "t"); }));
        EXPECT_EQ(commits, 0);
        EXPECT_EQ(countSeenByAnotherConnection(), 0);
    }));
    sqlite3_close(reader);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(refused.description, "Failed to begin transaction");
    auto rows = store->recordsForQuery("SELECT id FROM t ORDER BY id", {});
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, (std::vector<Record>{{{"id", Value(1)}}, {{"id", Value(2)}}, {{"id", Value(4)}}}));

    EXPECT_THROW(store->performUnitOfWork(nullptr,
                                          [&] {
                                              store->deleteAllRecordsFromTableWithName("t");
                                              throw std::runtime_error("block failed");
                                          }),
                 std::runtime_error);
    EXPECT_EQ(store->rowCountForTableWithName("t"), 3);
    EXPECT_TRUE(logged(34009).empty());
}

// A transaction that fails inside a unit undoes itself alone, whatever the unit did before it (rows,
// a table, an earlier transaction, or nothing at all), and what the unit does after it still commits
// with the rest in one commit. Whatever undid it moves the undo count, so kept reads are dropped.
TEST_F(SqliteStore, AFailedTransactionInsideAUnitUndoesItselfAloneWhereverItComes) {
    auto row = [](int id) { return Record{{"id", Value(id)}, {"amount", Value(id)}}; };
    struct Case {
        const char* what;
        std::function<void(ZDMSqliteStore&)> before;
        std::vector<int64_t> ids;
        bool tableMade;
    };
    const std::vector<Case> cases{
        {"nothing before", [](ZDMSqliteStore&) {}, {4}, false},
        {"a row before",
         [&](ZDMSqliteStore& store) { EXPECT_TRUE(store.upsertRecord(row(1), "t")); },
         {1, 4},
         false},
        {"a table made before",
         [](ZDMSqliteStore& store) { EXPECT_TRUE(store.executeSQL("CREATE TABLE made (x INTEGER)")); },
         {4},
         true},
        {"a transaction before",
         [&](ZDMSqliteStore& store) {
             EXPECT_TRUE(
                 store.performTransactionWithError(nullptr, [&] { return store.upsertRecord(row(2), "t"); }));
         },
         {2, 4},
         false},
    };
    for (const auto& c : cases) {
        auto store = openWithRows(0);
        int commits = 0;
        sqlite3_commit_hook(store->sqliteHandle(), countCommit, &commits);
        const uint64_t undone = store->undoCount();
        Error error;
        EXPECT_TRUE(store->performUnitOfWork(&error, [&] {
            c.before(*store);
            EXPECT_FALSE(store->performTransactionWithError(nullptr, [&] {
                return store->upsertRecord(row(3), "t") && store->deleteAllRecordsFromTableWithName("t") &&
                       false;
            }));
            EXPECT_TRUE(store->upsertRecord(row(4), "t"));
        })) << c.what;
        EXPECT_EQ(commits, 1) << c.what;
        EXPECT_GT(store->undoCount(), undone) << c.what;
        const auto rows = store->recordsForQuery("SELECT id FROM t ORDER BY id", {});
        ASSERT_TRUE(rows) << c.what;
        std::vector<int64_t> ids;
        for (const Record& found : *rows) ids.push_back(found["id"].integerOr(-1));
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(store->tableExists("made"), c.tableMade) << c.what;
        EXPECT_TRUE(store->closeAndDeleteDatabase());
    }
}

// A unit asked whether the file took it is rolled back whole when the file refused any statement
// in it (here full: no page beyond those it has), and says so, as does a unit inside it; a statement
// refused for its content (a trigger's abort) is the caller's to handle, and the unit commits.
TEST_F(SqliteStore, AUnitInWhichTheFileRefusedAStatementLeavesNothingAndSaysSo) {
    auto row = [](int id) { return Record{{"id", Value(id)}, {"amount", Value(id)}}; };
    struct Case {
        const char* what;
        const char* refusal;
        bool held;
        std::vector<int64_t> ids;
    };
    const std::vector<Case> cases{
        {"a full file", "PRAGMA max_page_count = 1", false, {}},
        {"a rejected row",
         "CREATE TRIGGER no_big BEFORE INSERT ON t WHEN length(NEW.name) > 1000 "
         "BEGIN SELECT RAISE(ABORT, 'too big'); END",
         true,
         {1, 3}},
    };
    for (const auto& c : cases) {
        auto store = openWithRows(0);
        // sqlite answers a maximum below the pages in use with the pages in use.
        exec(*store, c.refusal);
        bool notHeld = false, innerNotHeld = false;
        Error error;
        const bool committed = store->performUnitOfWork(
            &error,
            [&] {
                EXPECT_TRUE(store->upsertRecord(row(1), "t"));
                EXPECT_EQ(store->performUnitOfWork(
                              nullptr,
                              [&] {
                                  Record big = row(2);
                                  big.set("name", Value(std::string(64 * 1024, 'x')));
                                  EXPECT_FALSE(store->upsertRecord(big, "t"));
                              },
                              &innerNotHeld),
                          c.held)
                    << c.what;
                store->upsertRecord(row(3), "t");
            },
            &notHeld);
        EXPECT_EQ(committed, c.held) << c.what;
        EXPECT_EQ(notHeld, !c.held) << c.what;
        EXPECT_EQ(innerNotHeld, !c.held) << c.what;
        const auto rows = store->recordsForQuery("SELECT id FROM t ORDER BY id", {});
        ASSERT_TRUE(rows) << c.what;
        std::vector<int64_t> ids;
        for (const Record& found : *rows) ids.push_back(found["id"].integerOr(-1));
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_TRUE(store->closeAndDeleteDatabase());
    }
}

// What the file refuses for a reason of its own (held, full, failing, read-only, out of reach) is
// worth writing again later, whichever extended code sqlite gives; what a write's content or a
// damaged file earns is not.
TEST(SqliteStoreRefusals, AreTheFilesOwnReasonsWhateverTheirExtendedCode) {
    const struct {
        int code;
        bool refusal;
    } cases[] = {
        {SQLITE_BUSY, true},          {SQLITE_BUSY_SNAPSHOT, true},
        {SQLITE_LOCKED, true},        {SQLITE_FULL, true},
        {SQLITE_IOERR, true},         {SQLITE_IOERR_SHMOPEN, true},
        {SQLITE_IOERR_SHMSIZE, true}, {SQLITE_IOERR_WRITE, true},
        {SQLITE_READONLY, true},      {SQLITE_READONLY_DBMOVED, true},
        {SQLITE_CANTOPEN, true},      {SQLITE_CANTOPEN_ISDIR, true},
        {SQLITE_NOMEM, true},         {SQLITE_PROTOCOL, true},
        {SQLITE_CONSTRAINT, false},   {SQLITE_CONSTRAINT_UNIQUE, false},
        {SQLITE_ERROR, false},        {SQLITE_TOOBIG, false},
        {SQLITE_MISMATCH, false},     {SQLITE_CORRUPT, false},
        {SQLITE_NOTADB, false},       {SQLITE_ABORT, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZDMSqliteStore::isFileRefusal(c.code), c.refusal)
            << sqlite3_errstr(c.code) << " " << c.code;
}

// A file that refuses writes for a reason other than another connection (here made read-only) is
// refused at a unit's BEGIN already: the unit asked whether the file took it runs nothing and says
// so. A unit inside one that did not ask, whose statement the file refused mid-way, has the whole
// outer transaction rolled back, so that what it wrote before the refusal is not there twice once
// the caller writes it again.
TEST_F(SqliteStore, AUnitTheFileRefusesSaysSoAtItsBeginAndInsideAnotherUnit) {
    auto row = [](int id) { return Record{{"id", Value(id)}, {"amount", Value(id)}}; };
    {
        auto store = openWithRows(0);
        exec(*store, "PRAGMA query_only = 1");
        bool notHeld = false, ran = false;
        EXPECT_FALSE(store->performUnitOfWork(
            nullptr, [&] { ran = true; }, &notHeld));
        EXPECT_TRUE(notHeld);
        EXPECT_FALSE(ran);
        exec(*store, "PRAGMA query_only = 0");
        EXPECT_TRUE(store->closeAndDeleteDatabase());
    }
    auto store = openWithRows(0);
    bool innerNotHeld = false;
    store->performUnitOfWork(nullptr, [&] {
        EXPECT_TRUE(store->upsertRecord(row(1), "t"));
        EXPECT_FALSE(store->performUnitOfWork(
            nullptr,
            [&] {
                EXPECT_TRUE(store->upsertRecord(row(2), "t"));
                exec(*store, "PRAGMA query_only = 1");
                EXPECT_FALSE(store->upsertRecord(row(3), "t"));
                exec(*store, "PRAGMA query_only = 0");
            },
            &innerNotHeld));
    });
    EXPECT_TRUE(innerNotHeld);
    EXPECT_EQ(store->rowCountForTableWithName("t"), 0);
}

// On a full file sqlite undoes the whole transaction of a refused write itself: a rollback after it
// has nothing left to undo and is no failure, however the write came (a transaction alone in a unit,
// after other writes of a unit, on its own, left by an exception). A rollback that truly fails (here
// refused by an authorizer) is said once for its kind, not once for every transaction of a burst.
TEST_F(SqliteStore, ABurstOfRefusedWritesSaysEachKindOfRollbackFailureOnce) {
    constexpr int kBurst = 20;
    const auto big = [](int id) {
        return Record{{"id", Value(id)}, {"amount", Value(id)}, {"name", Value(std::string(64 * 1024, 'x'))}};
    };
    {
        auto store = openWithRows(1);
        exec(*store, "PRAGMA max_page_count = 1");
        const auto refusedWrite = [&](int id) { return store->upsertRecord(big(id), "t"); };
        for (int i = 1; i <= kBurst; ++i) {
            store->performUnitOfWork(nullptr, [&] {
                store->performTransactionWithError(nullptr, [&] { return refusedWrite(i); });
            });
            store->performUnitOfWork(nullptr, [&] {
                store->updateAllRecordsInTableWithName("t", "amount", Value(i));
                store->performTransactionWithError(nullptr, [&] { return refusedWrite(i); });
            });
            store->performTransactionWithError(nullptr, [&] { return refusedWrite(i); });
            EXPECT_THROW(store->performTransactionWithError(nullptr,
                                                            [&]() -> bool {
                                                                refusedWrite(i);
                                                                throw std::runtime_error("thrown");
                                                            }),
                         std::runtime_error);
        }
        EXPECT_EQ(store->rowCountForTableWithName("t"), 1);
    }
    EXPECT_TRUE(logged(34011).empty());
    EXPECT_TRUE(logged(34009).empty());

    auto store = open();
    bool refuseRollbacks = true;
    sqlite3_set_authorizer(
        store->sqliteHandle(),
        [](void* refuse, int action, const char* operation, const char*, const char*, const char*) {
            const bool rollback =
                action == SQLITE_TRANSACTION && operation && std::string(operation) == "ROLLBACK";
            return rollback && *static_cast<bool*>(refuse) ? SQLITE_DENY : SQLITE_OK;
        },
        &refuseRollbacks);
    const auto undoByHand = [&] {
        refuseRollbacks = false;
        exec(*store, "ROLLBACK");
        refuseRollbacks = true;
    };
    for (int i = 0; i < kBurst; ++i) {
        EXPECT_FALSE(store->performTransactionWithError(nullptr, [] { return false; }));
        undoByHand();
        EXPECT_THROW(
            store->performTransactionWithError(nullptr, []() -> bool { throw std::runtime_error("thrown"); }),
            std::runtime_error);
        undoByHand();
    }
    EXPECT_EQ(logged(34011).size(), 1u);
    EXPECT_EQ(logged(34009).size(), 1u);
}

TEST_F(SqliteStore, UpsertOfAnUnsupportedValueWritesNothingAndSetsNoError) {
    auto store = openWithRows(0);
    for (const Value& unsupported :
         {Value(Date::fromUnix(5)), Value(Value::Array{Value(1)}), Value(Dictionary{})}) {
        Error error;
        EXPECT_FALSE(store->upsertRecord(
            Record{{"id", Value(1)}, {"amount", Value(1)}, {"name", unsupported}}, "t", &error));
        EXPECT_EQ(error.code, 0);
        EXPECT_EQ(store->rowCountForTableWithName("t"), 0);

        EXPECT_FALSE(store->updateRecord(Record{{"name", unsupported}}, "t", "id", Value(1), &error));
        EXPECT_EQ(error.description, "Failed to bind parameter of unexpected type to update statement");
    }
    EXPECT_EQ(logged(34020).size(), 3u);
    EXPECT_EQ(logged(34021).size(), 3u);
}

TEST_F(SqliteStore, RecordOperationsChangeTheRowsTheyName) {
    auto store = openWithRows(4);
    EXPECT_TRUE(store->updateRecord(Record{{"name", Value("renamed")}}, "t", "id", Value(1)));
    EXPECT_EQ(store->rowCountForTableWithName("t", "name", Value("renamed")), 1);
    EXPECT_TRUE(store->increaseColumn("amount", 5, "t", "id >= ?", {Value(2)}));
    EXPECT_EQ(store->numberForQuery("SELECT sum(amount) FROM t", {}), Value(70));
    Error error;
    EXPECT_FALSE(store->increaseColumn("name", 1, "t", "id = 1", {}, &error));
    EXPECT_EQ(error.description, "Column type is not integer.");
    EXPECT_FALSE(store->increaseColumn("nope", 1, "t", "id = 1", {}, &error));
    EXPECT_EQ(error.description, "Invalid column or table name");
    EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "id < ?", {Value(2)}), 2);
    EXPECT_TRUE(store->deleteRecordFromTableWithName("t", "id", Value(3)));
    EXPECT_TRUE(store->updateAllRecordsInTableWithName("t", "name", Value("all")));
    EXPECT_EQ(store->recordsForQuery("SELECT id, name FROM t", {}),
              (std::vector<Record>{Record{{"id", Value(2)}, {"name", Value("all")}}}));
    EXPECT_TRUE(store->deleteAllRecordsFromTableWithName("t"));
    EXPECT_EQ(store->rowCountForTableWithName("t"), 0);
}

// Record writes and transaction statements stay prepared between calls: they must follow the table
// when it is made again under them, and die with the connection, so that a reopened file (here a
// new one in place of the deleted old one) gets its rows through statements of its own.
TEST_F(SqliteStore, KeptStatementsFollowARebuiltTableAndAReopenedFile) {
    auto store = openWithRows(1);
    auto row = [](int id) { return Record{{"id", Value(id)}, {"amount", Value(id * 10)}}; };
    // Read through a connection of its own, which sees only what was committed to the file.
    auto ids = [&] {
        std::vector<int64_t> found;
        sqlite3* reader = nullptr;
        sqlite3_open_v2(path().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_exec(
            reader, "SELECT id FROM t ORDER BY id",
            [](void* out, int, char** columns, char**) {
                static_cast<std::vector<int64_t>*>(out)->push_back(std::atoll(columns[0]));
                return 0;
            },
            &found, nullptr);
        sqlite3_close(reader);
        return found;
    };
    EXPECT_TRUE(
        store->performTransactionWithError(nullptr, [&] { return store->upsertRecord(row(1), "t"); }));
    EXPECT_TRUE(store->updateRecord(Record{{"amount", Value(5)}}, "t", "id", Value(1)));

    exec(*store, "DROP TABLE t");
    exec(*store, "CREATE TABLE t (name TEXT, amount INTEGER NOT NULL, id INTEGER NOT NULL)");
    EXPECT_TRUE(
        store->performTransactionWithError(nullptr, [&] { return store->upsertRecord(row(2), "t"); }));
    EXPECT_TRUE(store->updateRecord(Record{{"amount", Value(7)}}, "t", "id", Value(2)));
    EXPECT_EQ(store->numberForQuery("SELECT amount FROM t WHERE id = ?", {Value(2)}), Value(7));
    EXPECT_EQ(ids(), (std::vector<int64_t>{2}));

    ASSERT_TRUE(store->closeAndDeleteDatabase());
    Error error;
    ASSERT_TRUE(store->openAndValidateDatabase(&error)) << error.description;
    EXPECT_EQ(openStatementCount(store->sqliteHandle()), 0);
    ASSERT_TRUE(store->ensureTableWithName("t", kColumns, {}));
    EXPECT_TRUE(store->performUnitOfWork(&error, [&] {
        EXPECT_TRUE(
            store->performTransactionWithError(nullptr, [&] { return store->upsertRecord(row(3), "t"); }));
        EXPECT_TRUE(store->updateRecord(Record{{"amount", Value(9)}}, "t", "id", Value(3)));
    })) << error.description;
    EXPECT_EQ(ids(), (std::vector<int64_t>{3}));
    EXPECT_EQ(store->numberForQuery("SELECT amount FROM t WHERE id = ?", {Value(3)}), Value(9));
}

TEST_F(SqliteStore, OneConnectionServesOneThreadAtATime) {
    auto store = openWithRows(2);
    // Handed from thread to thread, one after the other, it works as on one.
    std::optional<int64_t> counted;
    std::thread([&] { counted = store->rowCountForTableWithName("t"); }).join();
    EXPECT_EQ(counted, 2);
    EXPECT_TRUE(store->upsertRecord(Record{{"id", Value(2)}, {"amount", Value(20)}}, "t"));

    // A thread arriving while another is inside an operation is stopped before it reaches the
    // connection, which has no mutex to keep them apart.
    EXPECT_DEATH(
        {
            std::binary_semaphore entered(0);
            std::binary_semaphore leave(0);
            std::thread reader([&] {
                store->recordsForQuery("SELECT id FROM t", {}, nullptr, [&](int64_t, const Record&) {
                    entered.release();
                    leave.acquire();
                    return false;
                });
            });
            entered.acquire();
            store->rowCountForTableWithName("t");
            leave.release();
            reader.join();
        },
        "used by two threads at once");
}

TEST_F(SqliteStore, AClosedStoreRefusesWithCodeTwo) {
    auto store = openWithRows(1);
    store->closeDatabase();
    Error error;
    EXPECT_FALSE(store->recordsForQuery("SELECT * FROM t", {}, &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.description, "Query records failed. Database not open.");
    EXPECT_FALSE(store->upsertRecord(Record{{"id", Value(1)}}, "t", &error));
    EXPECT_EQ(error.description, "Upsert record failed. Database not open.");
    EXPECT_FALSE(store->performTransactionWithError(&error, [] { return true; }));
    EXPECT_EQ(error.description, "Database not open");
}

TEST_F(SqliteStore, CloseAndDeleteLeavesNoDatabaseJournalOrWal) {
    auto store = openWithRows(1);
    // Another connection keeps the write-ahead log and its index in place past the store's close.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "SELECT count(*) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    std::ofstream(path() + "-journal") << "stale";
    ASSERT_TRUE(FileAttributes::setImmutable(path(), true));
    EXPECT_TRUE(store->closeAndDeleteDatabase());
    EXPECT_EQ(store->sqliteHandle(), nullptr);
    for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        EXPECT_FALSE(fs::exists(path() + suffix)) << suffix;
    EXPECT_TRUE(store->closeAndDeleteDatabase());
    sqlite3_close(other);
}

// Each commit is one sync of the write-ahead log, and lasts once answered; a file another program
// made with a rollback journal is switched on open, its rows kept.
TEST_F(SqliteStore, KeepsAWriteAheadLogSyncedAtEveryCommit) {
    fs::create_directories(fs::path(path()).parent_path());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(other,
                     "PRAGMA journal_mode = DELETE; CREATE TABLE t (id INTEGER NOT NULL, amount INTEGER "
                     "NOT NULL, name TEXT); INSERT INTO t VALUES (1, 10, 'n1')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(other);

    auto store = open();
    ASSERT_TRUE(store);
    const auto pragma = [&](const std::string& name) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(store->sqliteHandle(), ("PRAGMA " + name).c_str(), -1, &statement, nullptr);
        std::string answer = "none";
        if (sqlite3_step(statement) == SQLITE_ROW)
            answer = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return answer;
    };
    EXPECT_EQ(pragma("journal_mode"), "wal");
    EXPECT_EQ(pragma("synchronous"), "2");  // FULL
    EXPECT_EQ(store->rowCountForTableWithName("t"), 1);
    EXPECT_EQ(logged(34026), std::vector<std::string>{});
}

// A new file has nothing to roll back to: it goes into the write-ahead log with one sync of its
// first page, without a rollback journal and the directory sync of a journal made anew.
TEST_F(SqliteStore, ANewFileIsSwitchedToTheWriteAheadLogWithoutARollbackJournal) {
    const uint64_t before = diskSyncCount();
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(diskSyncCount() - before, 1u);
    EXPECT_FALSE(fs::exists(path() + "-journal"));
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(store->sqliteHandle(), "PRAGMA journal_mode", -1, &statement, nullptr);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
    sqlite3_finalize(statement);
}

// How a child process ends after its commits: with no close, no checkpoint, no destructor.
enum class ChildEnd { Exit, Kill };
// How it commits: one statement, a transaction, a unit of work.
enum class ChildCommit { Statement, Transaction, UnitOfWork };

class SqliteStoreChildEnds : public SqliteStore,
                             public ::testing::WithParamInterface<std::tuple<ChildEnd, ChildCommit>> {};

std::string childEndsName(const ::testing::TestParamInfo<std::tuple<ChildEnd, ChildCommit>>& info) {
    static const char* const kEnds[] = {"Exit", "Kill"};
    static const char* const kCommits[] = {"Statement", "Transaction", "UnitOfWork"};
    return std::string(kEnds[static_cast<int>(std::get<0>(info.param))]) + "After" +
           kCommits[static_cast<int>(std::get<1>(info.param))];
}

TEST_P(SqliteStoreChildEnds, NoCommittedRowIsLost) {
    const auto [end, commit] = GetParam();
    openWithRows(1).reset();
    const pid_t child = spawnThisTestBinary(
        "SqliteStoreChild.CommitsAndEnds",
        {.environment = {"ZDM_STORE_CHILD_PATH=" + path(),
                         "ZDM_STORE_CHILD_END=" + std::to_string(static_cast<int>(end)),
                         "ZDM_STORE_CHILD_COMMIT=" + std::to_string(static_cast<int>(commit))},
         .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    ASSERT_TRUE(status);
    if (end == ChildEnd::Kill)
        ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
    else
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // The rows were never copied into the file: they are found in the log.
    EXPECT_TRUE(fs::exists(path() + "-wal"));

    auto store = open();
    ASSERT_TRUE(store);
    auto names = store->recordsForQuery("SELECT name FROM t ORDER BY id", {});
    ASSERT_TRUE(names);
    std::vector<std::string> found;
    for (const Record& row : *names) found.push_back(row["name"].asString() ? *row["name"].asString() : "?");
    EXPECT_EQ(found, (std::vector<std::string>{"n0", "n1", "n2", "n3"}));
}

INSTANTIATE_TEST_SUITE_P(, SqliteStoreChildEnds,
                         ::testing::Combine(::testing::Values(ChildEnd::Exit, ChildEnd::Kill),
                                            ::testing::Values(ChildCommit::Statement,
                                                              ChildCommit::Transaction,
                                                              ChildCommit::UnitOfWork)),
                         childEndsName);

// Runs only as the child of SqliteStoreChildEnds: adds rows 1..3 to the store at the path it is
// given, then ends as told.
TEST(SqliteStoreChild, CommitsAndEnds) {
    const char* path = std::getenv("ZDM_STORE_CHILD_PATH");
    if (!path) GTEST_SKIP() << "runs as a child process only";
    const auto end = static_cast<ChildEnd>(std::atoi(std::getenv("ZDM_STORE_CHILD_END")));
    const auto commit = static_cast<ChildCommit>(std::atoi(std::getenv("ZDM_STORE_CHILD_COMMIT")));
    auto store = ZDMSqliteStore::make(path);
    ASSERT_TRUE(store);
    const auto insert = [&](int id) {
        return store->upsertRecord(
            Record{{"id", Value(id)}, {"amount", Value(id * 10)}, {"name", Value("n" + std::to_string(id))}},
            "t");
    };
    const auto insertAll = [&] { return insert(1) && insert(2) && insert(3); };
    bool committed = false;
    switch (commit) {
        case ChildCommit::Statement:
            committed = insertAll();
            break;
        case ChildCommit::Transaction:
            committed = store->performTransactionWithError(nullptr, insertAll);
            break;
        case ChildCommit::UnitOfWork:
            committed = store->performUnitOfWork(nullptr, [&] { EXPECT_TRUE(insertAll()); });
            break;
    }
    if (!committed) _exit(3);
    if (end == ChildEnd::Kill) kill(getpid(), SIGKILL);
    _exit(0);
}

// A file system and the room a full disk of it has left, KiB by KiB: each a case of its own.
struct FullDiskOfSmallBlocks {
    const char* type;
    std::vector<int> freeKiB;
};

// Every count of free KiB from 0 to 40 on ext2 (each with the blocks of its own), in shards of
// eleven; a spread on btrfs, whose blocks are larger.
std::vector<FullDiskOfSmallBlocks> fullDisksOfSmallBlocks() {
    std::vector<FullDiskOfSmallBlocks> disks;
    for (int first = 0; first <= 40; first += 11) {
        FullDiskOfSmallBlocks ext2{"ext2", {}};
        for (int free = first; free <= std::min(40, first + 10); ++free) ext2.freeKiB.push_back(free);
        disks.push_back(std::move(ext2));
    }
    disks.push_back({"btrfs", {0, 4, 16, 32, 48}});
    disks.push_back({"btrfs", {64, 96, 128, 256}});
    return disks;
}

class SqliteStoreOnAFullDisk : public SqliteStore,
                               public ::testing::WithParamInterface<FullDiskOfSmallBlocks> {};

// sqlite grows the write-ahead log's shared-memory index one byte per memory page; on blocks of
// 1 KiB that leaves holes, and on a full disk a write through the mapping into a hole ended the
// process with SIGBUS. A copy-on-write file system takes new blocks even for blocks a file has, and
// ended it so as well. Whatever room a full disk has left, opening the store and writing to it
// fails or succeeds, but the process lives on, and the rows stored before stay.
TEST_P(SqliteStoreOnAFullDisk, OfSmallBlocksNeverEndsTheProcess) {
    const auto& [type, freeKiB] = GetParam();
    const fs::path directory = home_.path() / type;
    fs::create_directories(directory);
    SmallBlockFileSystem small(directory, type);
    if (!small.unavailable.empty()) GTEST_SKIP() << small.unavailable;
    const std::string database = (small.path() / "store.sql").string();
    {
        auto store = ZDMSqliteStore::make(database);
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->ensureTableWithName("t", kColumns, {}));
        ASSERT_TRUE(store->upsertRecord(Record{{"id", Value(0)}, {"amount", Value(0)}}, "t"));
    }
    for (const int free : freeKiB) {
        SCOPED_TRACE(std::to_string(free) + " KiB free");
        for (const char* suffix : {"-wal", "-shm"}) fs::remove(database + suffix);
        small.fillLeaving(free);
        const pid_t child =
            spawnThisTestBinary("SqliteStoreChild.WritesOnAFullDisk",
                                {.environment = {"ZDM_STORE_CHILD_PATH=" + database}, .quiet = true});
        ASSERT_GT(child, 0);
        const auto status = waitForChild(child);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    }
    fs::remove(small.path() / "filler");
    auto store = ZDMSqliteStore::make(database);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->rowCountForTableWithName("t", "id", Value(0)), 1);
}

INSTANTIATE_TEST_SUITE_P(, SqliteStoreOnAFullDisk, ::testing::ValuesIn(fullDisksOfSmallBlocks()),
                         [](const ::testing::TestParamInfo<FullDiskOfSmallBlocks>& info) {
                             return std::string(info.param.type) + "_" +
                                    std::to_string(info.param.freeKiB.front()) + "to" +
                                    std::to_string(info.param.freeKiB.back()) + "KiB";
                         });

// Runs only as the child of SqliteStoreOnAFullDisk: opens the store at the path
// it is given and writes a row, whether or not the disk has room for it.
TEST(SqliteStoreChild, WritesOnAFullDisk) {
    const char* path = std::getenv("ZDM_STORE_CHILD_PATH");
    if (!path) GTEST_SKIP() << "runs as a child process only";
    if (auto store = ZDMSqliteStore::make(path))
        store->upsertRecord(Record{{"id", Value(1)}, {"amount", Value(10)}}, "t");
}

}  // namespace
