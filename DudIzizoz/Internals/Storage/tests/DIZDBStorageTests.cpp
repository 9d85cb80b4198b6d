#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>

#include "DudIzizoz/Internals/Storage/DIZDBStorage.h"
#include "DudIzizoz/Internals/Storage/tests/SQLiteTestSupport.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/ChildProcess.h"
#include "testing/DiskSyncCounter.h"
#include "testing/EnvironmentOverride.h"
#include "testing/OddThingsAtAPath.h"
#include "testing/WithoutFilePermissionOverride.h"

namespace {

const DIZSchema kSchema = {
    {"items", {{"id", {"INTEGER", "PRIMARY KEY", "AUTOINCREMENT"}}, {"name", {"TEXT", "NOT NULL"}}}},
    {"other", {{"value", {"TEXT"}}}},
};

class RecordingStorage : public DIZDBStorage {
  public:
    RecordingStorage(uint32_t version, const std::string& filename = "Test.sqlite",
                     std::optional<DIZSchema> schema = kSchema, int migrationResult = SQLITE_OK)
        : migrationResult_(migrationResult) {
        initWithSchema(std::move(schema), version, filename);
    }
    int customizeCalls = 0;
    std::vector<uint32_t> migratedFrom;

  protected:
    void customizeDatabase(sqlite3*) override { ++customizeCalls; }
    int migrateDatabase(sqlite3*, uint32_t fromVersion) override {
        migratedFrom.push_back(fromVersion);
        return migrationResult_;
    }

  private:
    const int migrationResult_;
};

// Rows of 1000 bytes, at most 100; the result of the last insert.
int insertRowsUntilOneFails(DIZDBStorage& storage) {
    DIZStorageBindableArray values;
    values.addString(std::string(1000, 'x'));
    int result = SQLITE_OK;
    for (int i = 0; i < 100 && result == SQLITE_OK; ++i) {
        result = storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES (?)", values);
    }
    return result;
}

class DIZDBStorageTest : public ::testing::Test {
  protected:
    TestHome home{DIZHostBundle()};
    DIZLogCapture logs;
};

TEST_F(DIZDBStorageTest, NewFileGetsVersionAutoVacuumAndTables) {
    RecordingStorage storage(5);
    const auto file = storage.dbFileURL();

    EXPECT_EQ(storage.pageSize(), 4096);
    EXPECT_EQ(storage.maxSizeInBytes(), 10485760);
    EXPECT_EQ(storage.customizeCalls, 1);
    EXPECT_TRUE(storage.migratedFrom.empty());
    EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA user_version"), "5");
    EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA auto_vacuum"), "1");
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT sql FROM sqlite_master WHERE name='items'"),
              "CREATE TABLE \"items\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"name\" TEXT NOT NULL)");
    EXPECT_TRUE(logs.contains("Created \"Test.sqlite\" database with 5 version."));
}

// The header's change counter (bytes 24 to 27, big-endian) grows as writes reach the file: the
// write-ahead log's pages as they are copied back, at the latest when the last connection closes.
// A new file's switch to the write-ahead log and its one commit of the layout leave it at 3.
uint32_t fileChangeCounter(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char bytes[28] = {};
    in.read(reinterpret_cast<char*>(bytes), sizeof bytes);
    return uint32_t{bytes[24]} << 24 | uint32_t{bytes[25]} << 16 | uint32_t{bytes[26]} << 8 | bytes[27];
}

TEST_F(DIZDBStorageTest, ANewFileIsLaidOutInOneCommitAndAnUpToDateOneIsNotWrittenAtStart) {
    std::filesystem::path file;
    {
        RecordingStorage created(5);
        file = created.dbFileURL();
    }
    EXPECT_EQ(fileChangeCounter(file), 3u);
    RecordingStorage reopened(5);
    EXPECT_EQ(fileChangeCounter(file), 3u);
    EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA auto_vacuum"), "1");
    EXPECT_EQ(sqlite_test::column(file, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
              (std::vector<std::string>{"items", "other", "sqlite_sequence"}));
}

// What a start costs on a file with a write-ahead log: no write-back of the log (the start's
// connection is the one the operations use, so closing it as the last one cannot copy the log into
// the database and sync both) and no directory sync (the log file stays when a store closes and is
// opened again as it is). A save then syncs the log alone.
TEST_F(DIZDBStorageTest, AStartWritesNothingBackAndASaveSyncsOnlyTheLog) {
    std::filesystem::path file;
    {
        RecordingStorage created(5);
        file = created.dbFileURL();
    }
    const std::filesystem::path log = file.string() + "-wal";
    ASSERT_TRUE(std::filesystem::exists(log));
    {
        // A commit left in the log, as a process that ends without closing its store leaves it.
        sqlite3* raw = sqlite_test::open(file);
        ASSERT_NE(raw, nullptr);
        sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO items (name) VALUES ('left')", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    const auto logSize = std::filesystem::file_size(log);
    const uint32_t counter = fileChangeCounter(file);
    ASSERT_GT(logSize, 0u);

    const uint64_t before = diskSyncCount();
    RecordingStorage reopened(5);
    EXPECT_EQ(diskSyncCount() - before, 0u);
    EXPECT_EQ(fileChangeCounter(file), counter);
    EXPECT_EQ(std::filesystem::file_size(log), logSize);

    DIZStorageBindableArray values;
    values.addString("saved");
    EXPECT_EQ(reopened.executeNonSelectionQuery("INSERT INTO items (name) VALUES (?)", values), SQLITE_OK);
    EXPECT_EQ(diskSyncCount() - before, 1u);
    EXPECT_EQ(reopened.countEntriesForTable("items"), 2u);
}

// Before the process ends, a write-ahead log grown past a megabyte is written back into the
// database and emptied, so the next start has no long log to read again; the stored rows stay, and
// the store goes on saving. A shorter log is left as it is, without a sync: writing it back would
// cost a sync of the database now and one of the log's new header at the next save.
TEST_F(DIZDBStorageTest, OnlyALongLogIsWrittenBackAndEmptiedBeforeTheProcessEnds) {
    RecordingStorage storage(5);
    const auto file = storage.dbFileURL();
    const std::filesystem::path log = file.string() + "-wal";
    DIZStorageBindableArray values;
    values.addString("short");
    ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES (?)", values), SQLITE_OK);
    const auto shortLog = std::filesystem::file_size(log);
    uint64_t before = diskSyncCount();
    EXPECT_TRUE(storage.writeBackLongLog());
    EXPECT_EQ(diskSyncCount() - before, 0u);
    EXPECT_EQ(std::filesystem::file_size(log), shortLog);

    // One commit of 400 rows of 3000 characters.
    ASSERT_EQ(storage.executeNonSelectionQuery(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                  "INSERT INTO items (name) SELECT hex(zeroblob(1500)) FROM n"),
              SQLITE_OK);
    ASSERT_GT(std::filesystem::file_size(log), uint64_t(DIZDBStorage::kLogSizeLimitInBytes));
    const uint32_t counter = fileChangeCounter(file);
    before = diskSyncCount();
    EXPECT_TRUE(storage.writeBackLongLog());
    EXPECT_GE(diskSyncCount() - before, 1u);
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
    EXPECT_GT(fileChangeCounter(file), counter);
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT COUNT(*) FROM items WHERE length(name) = 3000"), "400");

    EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES (?)", values), SQLITE_OK);
    EXPECT_EQ(storage.countEntriesForTable("items"), 402u);
}

// Once sqlite has written a log back, the saves after it write over the log's file from its start:
// the file keeps the size the log reaches between two write-backs, so they do not grow it again
// (and sync the file system's journal with it). A log grown past that by one large transaction is
// cut back to it.
TEST_F(DIZDBStorageTest, AWrittenBackLogKeepsTheFileItsSavesWriteOver) {
    RecordingStorage storage(5);
    const std::filesystem::path log = storage.dbFileURL().string() + "-wal";
    // One commit of 1,300 rows of 3000 characters, a page each: more than sqlite lets the log hold
    // before it writes it back, which it does after this commit.
    ASSERT_EQ(storage.executeNonSelectionQuery(
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1300) "
                  "INSERT INTO items (name) SELECT hex(zeroblob(1500)) FROM n"),
              SQLITE_OK);
    ASSERT_GT(std::filesystem::file_size(log), uint64_t(DIZDBStorage::kLogFileSizeInBytes));
    DIZStorageBindableArray values;
    values.addString("small");
    for (int save = 0; save < 3; ++save) {
        ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES (?)", values), SQLITE_OK);
        EXPECT_EQ(std::filesystem::file_size(log), uint64_t(DIZDBStorage::kLogFileSizeInBytes)) << save;
    }
    EXPECT_EQ(storage.countEntriesForTable("items"), 1303u);
}

// A new file goes into the write-ahead log before its first page is written, without a rollback
// journal and the directory syncs of a journal made anew: its first page is synced once (full
// auto-vacuum, then the log's format written over it), then the log's header, the log's directory
// entry and the layout's commit.
TEST_F(DIZDBStorageTest, ANewFileIsMadeWithoutARollbackJournal) {
    const uint64_t before = diskSyncCount();
    RecordingStorage created(5);
    EXPECT_EQ(diskSyncCount() - before, 4u);
    EXPECT_FALSE(std::filesystem::exists(created.dbFileURL().string() + "-journal"));
    EXPECT_EQ(sqlite_test::scalar(created.dbFileURL(), "PRAGMA journal_mode"), "wal");
}

// A first start cut off at any of its syncs leaves a file that the next start opens and writes,
// in the write-ahead log with full auto-vacuum.
TEST_F(DIZDBStorageTest, AFirstStartEndedAtAnyOfItsSyncsLeavesAFileTheNextStartOpens) {
    for (int sync = 1;; ++sync) {
        SCOPED_TRACE("ended at sync " + std::to_string(sync));
        ASSERT_LE(sync, 20) << "the first start never ended";
        const auto childHome = home.path() / std::to_string(sync);
        std::filesystem::create_directories(childHome);
        const pid_t child =
            spawnThisTestBinary("DIZDBStorageChild.StartsEndingAtASync",
                                {.environment = {"DIZ_STORAGE_CHILD_HOME=" + childHome.string(),
                                                 "DIZ_STORAGE_CHILD_SYNC=" + std::to_string(sync)},
                                 .quiet = true});
        ASSERT_GT(child, 0);
        const auto status = waitForChild(child);
        ASSERT_TRUE(status && WIFEXITED(*status));
        const bool ended = WEXITSTATUS(*status) == kEndedAtDiskSync;
        ASSERT_TRUE(ended || WEXITSTATUS(*status) == 0) << "status " << *status;

        EnvironmentOverride environment;
        environment.set("QUORVANE_HOME", childHome.c_str());
        std::filesystem::path file;
        {
            RecordingStorage next(5);
            file = next.dbFileURL();
            DIZStorageBindableArray values;
            values.addString("after");
            EXPECT_EQ(next.executeNonSelectionQuery("INSERT INTO items (name) VALUES (?)", values),
                      SQLITE_OK);
            EXPECT_EQ(next.countEntriesForTable("items"), 1u);
        }
        EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA journal_mode"), "wal");
        EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA auto_vacuum"), "1");
        if (!ended) break;
    }
}

// A new file's first page is written in place, with nothing to roll back to: a power loss may
// leave any part of it. Whatever part reached the disk, the next start opens the file and writes.
TEST_F(DIZDBStorageTest, AFirstPageTornOnItsWayToDiskLeavesAFileTheNextStartOpens) {
    struct Case {
        uintmax_t kept;        // bytes of the page that reached the disk
        uintmax_t fileLength;  // zeros after them up to this length
    };
    for (const Case c : {Case{0, 0}, Case{16, 16}, Case{100, 100}, Case{100, 4096}, Case{2048, 2048}}) {
        SCOPED_TRACE(std::to_string(c.kept) + " of " + std::to_string(c.fileLength) + " bytes");
        std::filesystem::path file;
        {
            RecordingStorage first(5);
            file = first.dbFileURL();
            first.dropDatabase();
        }
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw, "PRAGMA auto_vacuum = FULL", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(raw);
        std::filesystem::resize_file(file, c.kept);
        std::filesystem::resize_file(file, c.fileLength);

        RecordingStorage next(5);
        EXPECT_EQ(next.executeNonSelectionQuery("INSERT INTO items (name) VALUES ('after')"), SQLITE_OK);
        EXPECT_EQ(next.countEntriesForTable("items"), 1u);
        EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA journal_mode"), "wal");
    }
}

// Runs only as the child of AFirstStartEndedAtAnyOfItsSyncsLeavesAFileTheNextStartOpens: a first
// start in the home it is given, ended at the sync it is told.
TEST(DIZDBStorageChild, StartsEndingAtASync) {
    const char* home = std::getenv("DIZ_STORAGE_CHILD_HOME");
    const char* sync = std::getenv("DIZ_STORAGE_CHILD_SYNC");
    if (!home || !sync) GTEST_SKIP() << "runs as a child process only";
    EnvironmentOverride environment;
    environment.set("QUORVANE_HOME", home);
    Bundle::setMainBundle(DIZHostBundle());
    endProcessAtDiskSync(std::strtoull(sync, nullptr, 10));
    RecordingStorage storage(5);
}

// The marker of the deletions a store could not make replaces the last one only once it is on the
// disk: a process ended at its first sync (as by a power cut) leaves the last marker as it was.
TEST_F(DIZDBStorageTest, TheMarkerOfPendingDeletionsIsOnTheDiskBeforeItReplacesTheLastOne) {
    const auto database = home.path() / "marked.sqlite";
    const std::filesystem::path marker = database.string() + ".pending-deletions";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE items (id INTEGER PRIMARY KEY, content TEXT);"
                               "INSERT INTO items (content) VALUES ('a'), ('b');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        PendingRowDeletions(marker, "items", "id", "content").mark(db, {2});
        sqlite3_close(db);
    }
    const pid_t child = spawnThisTestBinary(
        "DIZDBStorageChild.MarksARowEndingAtTheFirstSync",
        {.environment = {"DIZ_MARKER_CHILD_DATABASE=" + database.string()}, .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), kEndedAtDiskSync) << "the marker was written without a sync";
    PendingRowDeletions lastMarked(marker, "items", "id", "content");
    lastMarked.load();
    EXPECT_EQ(lastMarked.ids(), std::vector<int64_t>{2});
}

// Runs only as the child of TheMarkerOfPendingDeletionsIsOnTheDiskBeforeItReplacesTheLastOne.
TEST(DIZDBStorageChild, MarksARowEndingAtTheFirstSync) {
    const char* database = std::getenv("DIZ_MARKER_CHILD_DATABASE");
    if (!database) GTEST_SKIP() << "runs as a child process only";
    sqlite3* db = sqlite_test::open(database);
    ASSERT_TRUE(db);
    PendingRowDeletions pending(std::string(database) + ".pending-deletions", "items", "id", "content");
    endProcessAtDiskSync(1);
    pending.mark(db, {1});
}

TEST_F(DIZDBStorageTest, StoredVersionDecidesWhetherToMigrate) {
    struct Case {
        uint32_t stored;
        std::vector<uint32_t> expectedMigrations;
    };
    for (const Case& c : {Case{3, {3}}, Case{5, {}}, Case{7, {}}}) {
        SCOPED_TRACE(c.stored);
        std::filesystem::path file;
        {
            RecordingStorage first(c.stored);
            file = first.dbFileURL();
        }
        RecordingStorage reopened(5);
        EXPECT_EQ(reopened.customizeCalls, 0);
        EXPECT_EQ(reopened.migratedFrom, c.expectedMigrations);
        EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA user_version"), "5");
        reopened.dropDatabase();
    }
    EXPECT_TRUE(logs.contains("Migrating \"Test.sqlite\" database from version 3 to 5."));
}

// A migration that could not run (another process holding the file, say) must find the old
// version again at the next start: written over it, the old tables would pass for current.
TEST_F(DIZDBStorageTest, FailedMigrationKeepsTheStoredVersionForTheNextStart) {
    std::filesystem::path file;
    {
        RecordingStorage first(3);
        file = first.dbFileURL();
    }
    {
        RecordingStorage failing(5, "Test.sqlite", kSchema, SQLITE_BUSY);
        EXPECT_EQ(failing.migratedFrom, std::vector<uint32_t>{3});
    }
    EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA user_version"), "3");
    EXPECT_TRUE(logs.contains("Failed to initialize database."));

    RecordingStorage retried(5);
    EXPECT_EQ(retried.migratedFrom, std::vector<uint32_t>{3});
    EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA user_version"), "5");
}

TEST_F(DIZDBStorageTest, DamagedFileIsDroppedAndCreatedAgain) {
    struct Case {
        const char* name;
        void (*damage)(const std::filesystem::path&);
    };
    for (const Case& c : {Case{"not a database", sqlite_test::fillWithRandomBytes},
                          Case{"corrupt schema page", sqlite_test::damageSchemaPage}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::path file;
        {
            RecordingStorage first(5);
            ASSERT_EQ(first.executeNonSelectionQuery("INSERT INTO items (name) VALUES ('a')"), SQLITE_OK);
            file = first.dbFileURL();
        }
        c.damage(file);

        RecordingStorage reopened(5);
        EXPECT_EQ(reopened.customizeCalls, 1) << "the file is new again";
        EXPECT_EQ(reopened.executeNonSelectionQuery("INSERT INTO items (name) VALUES ('b')"), SQLITE_OK);
        EXPECT_EQ(reopened.countEntriesForTable("items"), 1u);
        EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA user_version"), "5");
        reopened.dropDatabase();
    }
    EXPECT_FALSE(logs.contains("Failed to initialize database."));
}

TEST_F(DIZDBStorageTest, UnopenableFileIsLeftInPlaceAndReported) {
    std::filesystem::path file;
    {
        RecordingStorage first(5);
        file = first.dbFileURL();
    }
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);

    RecordingStorage storage(5);
    EXPECT_TRUE(std::filesystem::is_directory(file));
    EXPECT_TRUE(logs.contains("Failed to initialize database."));
    EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES ('a')"), SQLITE_CANTOPEN);
    EXPECT_TRUE(storage.executeSelectionQuery("SELECT * FROM items").empty());
    // Every operation tries again and fails the same way: the file and the reason are said once.
    const std::string said =
        "Failed to open database " + file.string() + " with result: 14 (unable to open database file";
    const auto texts = logs.texts();
    EXPECT_EQ(
        std::count_if(texts.begin(), texts.end(),
                      [](const std::string& text) { return text.starts_with("Failed to open database"); }),
        1)
        << ::testing::PrintToString(texts);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.starts_with(said);
    })) << ::testing::PrintToString(texts);

    bool handlerCalled = false;
    storage.setMaxStorageSize(20000, [&](bool) { handlerCalled = true; });
    EXPECT_FALSE(handlerCalled);
}

// The client's data directory is a name that cannot be looked at: the store is made without a file,
// says so, and ends nothing; what stands there is left as it was.
TEST_F(DIZDBStorageTest, ADataDirectoryThatCannotBeLookedAtLeavesTheStoreWithoutAFile) {
    const std::filesystem::path directory = DIZUtility::dudIzizozDirectoryURL();
    for (const OddThing& odd : oddThingsAtAPath(home.path() / "scratch")) {
        if (odd.name.find("link") == std::string::npos) continue;
        SCOPED_TRACE(odd.name);
        std::filesystem::remove_all(directory);
        odd.make(directory);
        const std::string before = standingThere(directory);
        std::optional<WithoutFilePermissionOverride> asAUser;
        if (odd.forAUser) asAUser.emplace();
        RecordingStorage storage(5);
        const auto texts = logs.texts();
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
            return text.starts_with("Couldn't create directory at " + directory.string() + ": ");
        })) << ::testing::PrintToString(texts);
        EXPECT_NE(storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES ('a')"), SQLITE_OK);
        asAUser.reset();
        EXPECT_EQ(standingThere(directory), before);
    }
}

TEST_F(DIZDBStorageTest, MaxStorageSizeRoundsUpToPagesAndNeverGoesBelowPagesInUse) {
    struct Case {
        int64_t requested;
        bool success;
        int64_t resultingMax;
        const char* message;
    };
    const Case cases[] = {
        {10000, false, 10485760,
         "Cannot change database size to 10000 bytes as it would cause a loss of data. Maximum database size "
         "will "
         "not be changed."},
        {20000, true, 20480, "Changed maximum database size to 20480 bytes (next multiple of 4KiB)."},
        {24576, true, 24576, "Changed maximum database size to 24576 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        RecordingStorage storage(5, "Test.sqlite", DIZSchema{kSchema[0]});
        ASSERT_EQ(sqlite_test::scalar(storage.dbFileURL(), "PRAGMA page_count"), "4");

        std::optional<bool> answer;
        storage.setMaxStorageSize(c.requested, [&](bool success) { answer = success; });
        EXPECT_EQ(answer, c.success);
        EXPECT_EQ(storage.maxSizeInBytes(), c.resultingMax);
        EXPECT_TRUE(logs.contains(c.message));
        storage.dropDatabase();
    }
}

TEST_F(DIZDBStorageTest, SizeCapHoldsOnEveryLaterConnection) {
    RecordingStorage storage(5);
    storage.setMaxStorageSize(20000, nullptr);

    EXPECT_EQ(insertRowsUntilOneFails(storage), SQLITE_FULL);
    EXPECT_LE(std::filesystem::file_size(storage.dbFileURL()), 20480u);
}

// The store keeps its connection between operations; what a fresh connection per operation did
// must still hold: a cap changed after the connection opened, a file replaced under it, and no
// lock kept after an operation that left its transaction open.
TEST_F(DIZDBStorageTest, SizeCapChangedAfterTheFirstOperationHoldsOnTheNext) {
    RecordingStorage storage(5);
    ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES ('first')"), SQLITE_OK);
    storage.setMaxStorageSize(20000, nullptr);

    EXPECT_EQ(insertRowsUntilOneFails(storage), SQLITE_FULL);
    EXPECT_LE(std::filesystem::file_size(storage.dbFileURL()), 20480u);
}

TEST_F(DIZDBStorageTest, FileReplacedUnderTheStoreIsTheOneWrittenNext) {
    RecordingStorage storage(5);
    ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES ('before')"), SQLITE_OK);
    sqlite_test::removeDatabase(storage.dbFileURL());
    RecordingStorage replacement(5);

    ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES ('after')"), SQLITE_OK);
    EXPECT_EQ(sqlite_test::column(storage.dbFileURL(), "SELECT name FROM items"),
              std::vector<std::string>{"after"});
}

// The file that replaces the store's (another process dropped a damaged one) is new to the cap too.
TEST_F(DIZDBStorageTest, SizeCapHoldsOnAFileReplacedUnderTheStore) {
    RecordingStorage storage(5);
    storage.setMaxStorageSize(20000, nullptr);
    ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES ('before')"), SQLITE_OK);
    sqlite_test::removeDatabase(storage.dbFileURL());
    RecordingStorage replacement(5);

    EXPECT_EQ(insertRowsUntilOneFails(storage), SQLITE_FULL);
    EXPECT_LE(std::filesystem::file_size(storage.dbFileURL()), 20480u);
}

TEST_F(DIZDBStorageTest, TransactionLeftOpenByAnOperationIsRolledBack) {
    RecordingStorage storage(5);
    ASSERT_EQ(storage.executeQueryUsingBlock([](sqlite3* database) {
        return sqlite3_exec(database, "BEGIN IMMEDIATE; INSERT INTO items (name) VALUES ('uncommitted')",
                            nullptr, nullptr, nullptr);
    }),
              SQLITE_OK);

    EXPECT_EQ(sqlite_test::exec(storage.dbFileURL(), "INSERT INTO items (name) VALUES ('other process')"),
              SQLITE_OK);
    EXPECT_EQ(sqlite_test::column(storage.dbFileURL(), "SELECT name FROM items"),
              std::vector<std::string>{"other process"});
    EXPECT_TRUE(logs.contains("An operation left its transaction open; it is rolled back."));
}

TEST_F(DIZDBStorageTest, OneConnectionServesOneThreadAtATime) {
    RecordingStorage storage(5);
    // Handed from thread to thread, one after the other, it works as on one.
    std::thread([&] { storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES ('a')"); }).join();
    EXPECT_EQ(storage.countEntriesForTable("items"), 1u);

    // A thread arriving while another is inside an operation is stopped before it reaches the
    // connection, which has no mutex to keep them apart.
    EXPECT_DEATH(
        {
            std::binary_semaphore entered(0);
            std::binary_semaphore leave(0);
            std::thread operation([&] {
                storage.executeQueryUsingBlock([&](sqlite3*) {
                    entered.release();
                    leave.acquire();
                    return SQLITE_OK;
                });
            });
            entered.acquire();
            storage.countEntriesForTable("items");
            leave.release();
            operation.join();
        },
        "used by two threads at once");
}

TEST_F(DIZDBStorageTest, RowsHoldTextAnd64BitIntegersAndNullForOtherTypes) {
    RecordingStorage storage(5);
    ASSERT_TRUE(storage.createTable(
        "mixed", {{"t", {"TEXT"}}, {"i", {"INTEGER"}}, {"r", {"REAL"}}, {"b", {"BLOB"}}, {"n", {"TEXT"}}}));
    ASSERT_EQ(storage.executeNonSelectionQuery("INSERT INTO mixed VALUES ('it''s', 5000000000, 1.5, x'00ff', "
                                               "NULL), ('', -5000000000, 0, x'', NULL)"),
              SQLITE_OK);

    const DIZStorageRows rows = storage.executeSelectionQuery("SELECT * FROM mixed ORDER BY i DESC");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (DIZStorageRow{Value("it's"), Value(int64_t{5000000000}), Value(), Value(), Value()}));
    EXPECT_EQ(rows[1], (DIZStorageRow{Value(""), Value(int64_t{-5000000000}), Value(), Value(), Value()}));
}

TEST_F(DIZDBStorageTest, FailingStatementsAnswerWithTheirCode) {
    RecordingStorage storage(5);
    EXPECT_TRUE(storage.executeSelectionQuery("SELECT * FROM missing").empty());
    EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO items (name) VALUES (NULL)"), SQLITE_CONSTRAINT);
    EXPECT_EQ(storage.executeNonSelectionQuery("INSERT INTO missing VALUES (1)"), SQLITE_ERROR);
    EXPECT_EQ(storage.countEntriesForTable("missing"), 0u);
    EXPECT_TRUE(logs.contains("Failed to prepare SQLite statement, result=1\n\tno such table: missing"));
}

TEST_F(DIZDBStorageTest, CreateAndDropTableAreIdempotent) {
    RecordingStorage storage(5);
    const DIZColumnsSchema columns = {{"v", {"TEXT"}}};
    EXPECT_TRUE(storage.createTable("extra", columns));
    EXPECT_TRUE(storage.createTable("extra", columns));
    EXPECT_TRUE(storage.dropTable("extra"));
    EXPECT_TRUE(storage.dropTable("extra"));
    EXPECT_EQ(
        sqlite_test::scalar(storage.dbFileURL(), "SELECT COUNT(*) FROM sqlite_master WHERE name='extra'"),
        "0");
    EXPECT_TRUE(logs.contains("Table extra has been created"));
    EXPECT_TRUE(logs.contains("Table extra has been deleted"));
}

}  // namespace
