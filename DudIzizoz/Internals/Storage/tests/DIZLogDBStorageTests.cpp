#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "DudIzizoz/Internals/Context/DIZArchiverUtil.h"
#include "DudIzizoz/Internals/Model/DIZCoreSchemaLog.h"
#include "DudIzizoz/Internals/Model/DIZStartServiceLog.h"
#include "DudIzizoz/Internals/Storage/DIZLogDBStorage.h"
#include "DudIzizoz/Internals/Storage/tests/KeptLogsChild.h"
#include "DudIzizoz/Internals/Storage/tests/SQLiteTestSupport.h"
#include "DudIzizoz/Internals/Storage/tests/SmallDiskHome.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/PlistTree.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/testing/EndAtTheNotingCommit.h"
#include "platform/foundation/testing/ShortBusyWait.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/ChildProcess.h"
#include "testing/DiskSyncs.h"
#include "testing/EnvironmentOverride.h"
#include "testing/PowerCut.h"
#include "testing/SmallBlockFileSystem.h"
#include "testing/StoreHeldByAnotherProcess.h"
#include "testing/StoreSeenFromAnotherProcess.h"
#include "testing/WithoutFilePermissionOverride.h"

namespace {

using Logs = std::vector<std::shared_ptr<DIZAbstractLog>>;

constexpr uint64_t kNormal = 1;
constexpr uint64_t kCritical = 2;

// A log told apart from the others by its name; `padding` makes its stored form larger.
std::shared_ptr<DIZAbstractLog> namedLog(const std::string& name, size_t padding = 0) {
    auto log = std::make_shared<DIZStartServiceLog>();
    log->setServices(std::vector<std::string>{name, std::string(padding, 'p')});
    return log;
}

// The store's file as a storage opened and closed again leaves it, empty.
std::filesystem::path madeStoreFile() {
    DIZLogDBStorage first;
    return first.dbFileURL();
}

std::string nameOf(const std::shared_ptr<DIZAbstractLog>& log) {
    const auto startService = std::dynamic_pointer_cast<DIZStartServiceLog>(log);
    return startService && startService->services() && !startService->services()->empty()
               ? startService->services()->front()
               : "<not a named log>";
}

std::vector<std::string> namesOf(const Logs& logs) {
    std::vector<std::string> names;
    for (const auto& log : logs) names.push_back(nameOf(log));
    return names;
}

struct Loaded {
    std::vector<std::string> names;
    Logs logs;
    std::optional<std::string> batchId;
    bool more = false;
};

Loaded load(DIZLogDBStorage& storage, const std::string& groupId, uint64_t limit = 50,
            const std::vector<std::string>& excludedTargetKeys = {}) {
    Loaded loaded;
    loaded.more = storage.loadLogsWithGroupId(
        groupId, limit, excludedTargetKeys, [&](const Logs& logs, const std::optional<std::string>& batchId) {
            loaded.logs = logs;
            loaded.batchId = batchId;
        });
    loaded.names = namesOf(loaded.logs);
    return loaded;
}

// The texts `captured` logged that contain `part`.
std::vector<std::string> textsWith(DIZLogCapture& captured, const std::string& part) {
    std::vector<std::string> found;
    for (const auto& text : captured.texts())
        if (text.find(part) != std::string::npos) found.push_back(text);
    return found;
}

class DIZLogDBStorageTest : public ::testing::Test {
  protected:
    void SetUp() override { DIZArchiverUtil::addAllowedDudIzizozModuleClasses(); }

    TestHome home{DIZHostBundle()};
    DIZLogCapture logs;
};

TEST_F(DIZLogDBStorageTest, NewFileHoldsExactlyTheLogsTableAndItsIndex) {
    DIZLogDBStorage storage;
    const auto file = storage.dbFileURL();
    EXPECT_EQ(file.filename(), "Logs.sqlite");
    EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA user_version"), "5");
    EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA auto_vacuum"), "1");
    EXPECT_EQ(
        sqlite_test::column(file,
                            "SELECT sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
        (std::vector<std::string>{
            "CREATE INDEX \"ix_logs_heldRecord\" ON \"logs\" (\"heldRecord\") WHERE \"heldRecord\" IS NOT "
            "NULL",
            "CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\")",
            "CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" TEXT NOT NULL, "
            "\"log\" TEXT NOT NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER, "
            "\"heldRecord\" INTEGER)",
        }));
    EXPECT_EQ(storage.idColumnIndex(), 0u);
    EXPECT_EQ(storage.targetTokenColumnIndex(), 3u);
}

TEST_F(DIZLogDBStorageTest, FileOfRandomBytesIsReplacedByAWorkingStore) {
    const std::filesystem::path file = madeStoreFile();
    sqlite_test::fillWithRandomBytes(file);

    DIZLogDBStorage storage;
    ASSERT_TRUE(storage.saveLog(namedLog("a"), "Analytics", kNormal));
    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"a"});
    const auto texts = logs.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with("Database file://") && text.ends_with("Logs.sqlite has been deleted.");
    }));
}

// The save's statement is kept with the connection: a file put in place of the store's by another
// process must take the next log, not the unlinked file the statement was prepared on.
TEST_F(DIZLogDBStorageTest, SaveAfterTheFileWasReplacedLandsInTheNewFile) {
    DIZLogDBStorage storage;
    const auto file = storage.dbFileURL();
    ASSERT_TRUE(storage.saveLog(namedLog("before"), "Analytics", kNormal));
    sqlite_test::removeDatabase(file);
    DIZLogDBStorage replacement;

    ASSERT_TRUE(storage.saveLog(namedLog("after"), "Analytics", kNormal));
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT COUNT(*) FROM logs"), "1");
    EXPECT_EQ(load(replacement, "Analytics").names, std::vector<std::string>{"after"});
    // A statement left unfinalized would keep the old connection from closing.
    const auto texts = logs.texts();
    EXPECT_TRUE(std::none_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.starts_with("Failed to close database");
    }));
}

TEST_F(DIZLogDBStorageTest, OlderFileIsRebuiltWithTheCurrentTable) {
    const std::filesystem::path file = madeStoreFile();
    ASSERT_EQ(sqlite_test::exec(file,
                                "DROP TABLE logs; CREATE TABLE logs (id INTEGER PRIMARY KEY, log TEXT);"
                                "INSERT INTO logs (log) VALUES ('old'); PRAGMA user_version = 4;"),
              SQLITE_OK);

    DIZLogDBStorage storage;
    EXPECT_EQ(storage.countLogs(), 0u);
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ix_logs_priority'"),
              "1");
    EXPECT_TRUE(storage.saveLog(namedLog("new"), "Analytics", kNormal));
    EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA user_version"), "5");
}

TEST_F(DIZLogDBStorageTest, TableTheStatementsDoNotFitIsReplacedOnceAndAFittingOneIsKept) {
    struct Case {
        const char* name;
        const char* change;
        bool logKept;
    };
    const Case cases[] = {
        {"other columns", "DROP TABLE logs; CREATE TABLE logs (id INTEGER PRIMARY KEY, payload TEXT)", false},
        {"same columns in another order",
         "DROP TABLE logs; CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, log TEXT NOT NULL, "
         "groupId TEXT NOT NULL, targetToken TEXT, targetKey TEXT, priority INTEGER)",
         false},
        {"one more column at the end", "ALTER TABLE logs ADD COLUMN extra TEXT", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::path file;
        {
            DIZLogDBStorage first;
            ASSERT_TRUE(first.saveLog(namedLog("before"), "Analytics", kNormal));
            file = first.dbFileURL();
        }
        ASSERT_EQ(sqlite_test::exec(file, c.change), SQLITE_OK);

        DIZLogDBStorage storage;
        ASSERT_TRUE(storage.saveLog(namedLog("after"), "Analytics", kNormal));
        const std::vector<std::string> expected =
            c.logKept ? std::vector<std::string>{"before", "after"} : std::vector<std::string>{"after"};
        EXPECT_EQ(load(storage, "Analytics").names, expected);
        storage.dropDatabase();
    }
    EXPECT_FALSE(logs.contains("Failed to initialize database."));
}

// With AUTOINCREMENT no row id is ever used twice, so once the largest is taken every insert is
// FULL however much room the file has: deleting stored logs cannot help.
TEST_F(DIZLogDBStorageTest, RowIdsUsedUpFailTheSaveWithoutEvictingStoredLogs) {
    DIZLogDBStorage storage;
    ASSERT_TRUE(storage.saveLog(namedLog("kept"), "Analytics", kNormal));
    ASSERT_EQ(sqlite_test::exec(storage.dbFileURL(),
                                "INSERT INTO logs (id, groupId, log, priority) "
                                "VALUES (9223372036854775807, 'Other', 'x', 1)"),
              SQLITE_OK);

    EXPECT_FALSE(storage.saveLog(namedLog("new"), "Analytics", kCritical));
    EXPECT_FALSE(storage.saveLog(namedLog("newer"), "Analytics", kNormal));
    EXPECT_EQ(storage.countLogs(), 2u);
    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"kept"});
}

// A second instance of the agent works on the same file; its writes make this one wait, not fail.
TEST_F(DIZLogDBStorageTest, TwoStoresOnOneFileSavingAtOnceLoseNothing) {
    constexpr int kLogsEach = 40;
    DIZLogDBStorage first;
    DIZLogDBStorage second;
    std::atomic<int> failed{0};
    auto saveAll = [&](DIZLogDBStorage& storage, const std::string& prefix) {
        for (int i = 0; i < kLogsEach; ++i) {
            if (!storage.saveLog(namedLog(prefix + std::to_string(i)), "Analytics", kNormal)) ++failed;
        }
    };
    std::thread other([&] { saveAll(second, "second-"); });
    saveAll(first, "first-");
    other.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(first.countLogs(), 2u * kLogsEach);
}

// A relative path would become "file://<first component>/...", which sqlite reads as a host name.
TEST(DIZLogDBStorageChild, SeesTheStore) {
    if (!store_seen::reportStoreToParent()) GTEST_SKIP() << "runs as a child process only";
}

// Another program (a backup tool, a database browser) opens the store in the middle of a
// transaction whose log has grown past the first region of the log's index: it finds the store
// locked as sqlite's own file system leaves it, reads it whole, and the transaction commits.
TEST_F(DIZLogDBStorageTest, AnotherProgramOpeningTheStoreMidTransactionFindsItLockedAndWhole) {
    DIZLogDBStorage storage;
    storage.setMaxStorageSize(64 << 20, nullptr);  // room for the ballast below
    ASSERT_TRUE(storage.saveLog(namedLog("before"), "Analytics", kNormal));
    const auto file = storage.dbFileURL();
    std::string seen;
    ASSERT_EQ(storage.executeQueryUsingBlock([&](sqlite3* database) {
        const char* ballast =
            "CREATE TABLE ballast (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
            "WHERE i < 4200) INSERT INTO ballast SELECT randomblob(3000) FROM n";
        if (sqlite3_exec(database, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
            return SQLITE_ERROR;
        if (sqlite3_exec(database, ballast, nullptr, nullptr, nullptr) != SQLITE_OK) return SQLITE_ERROR;
        EXPECT_GT(std::filesystem::file_size(file.string() + "-shm"), 32768u)
            << "the log stayed in the index's first region";
        seen = store_seen::seeFromAnotherProcess("DIZLogDBStorageChild.SeesTheStore", file);
        return sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
    }),
              SQLITE_OK);
    EXPECT_EQ(seen, store_seen::asWhileWriting());
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM ballast"), "4200");
    EXPECT_EQ(store_seen::integrityOf(file), "ok");
    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"before"});
}

TEST(DIZLogDBStorageChild, HoldsTheStore) {
    if (!store_held::holdStoreForParent()) GTEST_SKIP() << "runs as a child process only";
}

class DIZLogDBStorageHeldTest : public DIZLogDBStorageTest,
                                public ::testing::WithParamInterface<store_held::Hold> {
  protected:
    ShortBusyWait shortWait;
};

// Another program holds the file past the store's wait while a delivered batch is deleted and new
// logs arrive: the delivered logs are handed out by no later load (nor by a store opened meanwhile,
// as the next launch would be, which finds the new ones kept beside the file), the new ones are
// kept and handed out, and once the file is free again each is stored or deleted as it should have
// been.
TEST_P(DIZLogDBStorageHeldTest, KeepsWhatTheBusyFileCannotTakeAndHandsEachLogOutOnce) {
    DIZLogDBStorage storage;
    const auto file = storage.dbFileURL();
    ASSERT_TRUE(storage.saveLog(namedLog("a"), "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("b"), "Analytics", kNormal));
    const Loaded delivered = load(storage, "Analytics");
    ASSERT_EQ(delivered.names, (std::vector<std::string>{"a", "b"}));

    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file, GetParam());
    ASSERT_TRUE(other.held());
    storage.deleteLogsWithBatchId(*delivered.batchId, "Analytics");
    EXPECT_EQ(storage.pendingDeletionIds().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(storage.pendingDeletionsFile()));
    ASSERT_TRUE(storage.saveLog(namedLog("c"), "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("d"), "Analytics", kNormal));
    EXPECT_EQ(storage.heldLogCount(), 2u);
    {
        DIZLogDBStorage nextLaunch;
        EXPECT_EQ(load(nextLaunch, "Analytics").names, (std::vector<std::string>{"c", "d"}));
    }
    const Loaded kept = load(storage, "Analytics");
    EXPECT_EQ(kept.names, (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(load(storage, "Analytics").names.empty());

    ASSERT_TRUE(other.release());
    EXPECT_EQ(storage.countLogs(), 2u);
    EXPECT_EQ(storage.heldLogCount(), 0u);
    EXPECT_TRUE(storage.pendingDeletionIds().empty());
    EXPECT_FALSE(std::filesystem::exists(storage.pendingDeletionsFile()));
    EXPECT_TRUE(load(storage, "Analytics").names.empty()) << "c and d are in a pending batch";
    storage.deleteLogsWithBatchId(*kept.batchId, "Analytics");
    EXPECT_EQ(storage.countLogs(), 0u);
    EXPECT_EQ(store_seen::integrityOf(file), "ok");
}

// A log the file cannot take is settled once it is on the disk: at once when the held records take
// it; when no file can (every place beside the store taken by something else), only when it leaves
// memory: stored once the file lets it, sent from memory, or given back with its group. A log saved
// at once is settled at once. What waits on it (a crash buffer emptied once its log is safe) never
// goes early.
TEST_P(DIZLogDBStorageHeldTest, AKeptLogIsSettledOnlyOnceItIsOnTheDisk) {
    for (const bool recordsWritable : {true, false}) {
        SCOPED_TRACE(recordsWritable ? "held records written" : "no place for held records");
        TestHome ownHome{DIZHostBundle()};
        if (!recordsWritable) {
            std::filesystem::path where;
            {
                DIZLogDBStorage first;
                where = first.heldLogsFile();
            }
            std::filesystem::create_directories(where);
            for (int place = 2; place <= HeldRecords::kPlaces; ++place)
                std::filesystem::create_directories(where.string() + "-" + std::to_string(place));
        }
        DIZLogDBStorage storage;
        std::map<std::string, std::optional<bool>> settled;
        const auto save = [&](const std::string& name, const std::string& group) {
            settled[name];
            return storage.saveLog(namedLog(name), group, kNormal,
                                   [&settled, name](bool stored) { settled[name] = stored; });
        };
        ASSERT_TRUE(save("atOnce", "Analytics"));
        EXPECT_EQ(settled["atOnce"], true);
        const std::optional<bool> onDisk = recordsWritable ? std::optional<bool>(true) : std::nullopt;
        {
            store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore",
                                                        storage.dbFileURL(), GetParam());
            ASSERT_TRUE(other.held());
            ASSERT_TRUE(save("sent", "Analytics"));
            ASSERT_TRUE(save("stored", "Other"));
            ASSERT_TRUE(save("givenBack", "Dropped"));
            EXPECT_EQ(storage.heldLogCount(), 3u);
            for (const char* name : {"sent", "stored", "givenBack"}) EXPECT_EQ(settled[name], onDisk) << name;

            const Loaded sent = load(storage, "Analytics");
            ASSERT_EQ(sent.names, (std::vector<std::string>{"atOnce", "sent"}));
            storage.deleteLogsWithBatchId(*sent.batchId, "Analytics");
            EXPECT_EQ(settled["sent"], true);
            EXPECT_EQ(namesOf(storage.deleteLogsWithGroupId("Dropped")),
                      std::vector<std::string>{"givenBack"});
            EXPECT_EQ(settled["givenBack"], recordsWritable);
            EXPECT_EQ(settled["stored"], onDisk);
        }
        EXPECT_EQ(storage.countLogs(), 1u);
        EXPECT_EQ(settled["stored"], true);
    }
}

INSTANTIATE_TEST_SUITE_P(HeldBy, DIZLogDBStorageHeldTest,
                         ::testing::Values(store_held::Hold::WriteLock,
                                           store_held::Hold::SnapshotWhileCheckpointing));

// The next launch finds the pending deletions of a run that ended while the file was held.
TEST_F(DIZLogDBStorageTest, DeletionsPendingWhenTheProcessEndedAreMadeByTheNextLaunch) {
    ShortBusyWait shortWait;
    std::filesystem::path file;
    {
        DIZLogDBStorage storage;
        file = storage.dbFileURL();
        for (const char* name : {"a", "b", "c"})
            ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
        const Loaded delivered = load(storage, "Analytics", 2);
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        storage.deleteLogsWithBatchId(*delivered.batchId, "Analytics");
    }
    DIZLogDBStorage nextLaunch;
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT COUNT(*) FROM logs"), "1");
    EXPECT_EQ(load(nextLaunch, "Analytics").names, std::vector<std::string>{"c"});
    EXPECT_FALSE(std::filesystem::exists(nextLaunch.pendingDeletionsFile()));
}

// Logs delivered while the disk is full are kept as delivered among the held records; the next launch
// finds the file gone (removed, or damaged and set aside) and makes it anew, its ids from 1 again,
// but cannot strike that record (its file made read-only). It delivers two logs of the new file,
// whose deletion the file held by another program keeps waiting in the marker: the launch after
// makes it, and hands neither out again, whatever the older record says of ids 1 and 2.
TEST_F(DIZLogDBStorageTest, DeliveredLogsOfAFileMadeAnewAreNotSentAgainForARecordOfTheEarlierFile) {
    ShortBusyWait shortWait;
    SmallDiskHome smallHome(home.path() / "small");
    if (!smallHome.disk.unavailable.empty()) GTEST_SKIP() << smallHome.disk.unavailable;
    std::filesystem::path file;
    const auto heldFiles = [&] {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
            if (entry.path().filename().string().starts_with(file.filename().string() + ".held-records"))
                files.push_back(entry.path());
        return files;
    };
    // Held past each launch's end, so that its deletions still wait when it ends.
    std::optional<store_held::StoreHeldByAnotherProcess> other;
    {
        DIZLogDBStorage storage;
        file = storage.dbFileURL();
        for (const char* name : {"a", "b", "c"})
            ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
        const Loaded delivered = load(storage, "Analytics", 2);
        other.emplace("DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::WriteLock);
        ASSERT_TRUE(other->held());
        smallHome.disk.fillLeaving(0);
        storage.deleteLogsWithBatchId(*delivered.batchId, "Analytics");
        ASSERT_TRUE(storage.saveLog(namedLog("kept while full"), "Analytics", kNormal));
        ASSERT_FALSE(std::filesystem::exists(storage.pendingDeletionsFile()));
    }
    other.reset();
    std::filesystem::remove(smallHome.disk.path() / "filler");
    std::filesystem::remove(file);
    for (const auto& held : heldFiles())
        std::filesystem::permissions(held, std::filesystem::perms::owner_read);
    {
        WithoutFilePermissionOverride asAnyUser;
        DIZLogDBStorage madeAnew;
        ASSERT_TRUE(madeAnew.saveLog(namedLog("new"), "Analytics", kNormal));
        ASSERT_TRUE(madeAnew.saveLog(namedLog("newer"), "Analytics", kNormal));
        const Loaded delivered = load(madeAnew, "Analytics");
        ASSERT_EQ(delivered.names, (std::vector<std::string>{"new", "newer"}));
        EXPECT_FALSE(heldFiles().empty()) << "the record of the delivered logs stands";
        other.emplace("DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::WriteLock);
        ASSERT_TRUE(other->held());
        madeAnew.deleteLogsWithBatchId(*delivered.batchId, "Analytics");
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT group_concat(id) FROM logs"), "1,2");
    }
    other.reset();
    for (const auto& held : heldFiles())
        std::filesystem::permissions(held, std::filesystem::perms::owner_all);
    DIZLogDBStorage nextLaunch;
    const std::vector<std::string> again = load(nextLaunch, "Analytics").names;
    EXPECT_EQ(std::count(again.begin(), again.end(), "new") + std::count(again.begin(), again.end(), "newer"),
              0)
        << "delivered and sent again";
}

// Logs delivered while the disk was full are kept as delivered among the held records; the next launch,
// with room, writes the marker, strikes the record, deletes the rows and delivers one more log, and the
// power goes at any of its syncs (every write not synced lost, or the last cut at its half or at a
// page). The launch after sends neither of the logs delivered first, and every log still to be sent
// once, the last one delivered at most once more.
TEST_F(DIZLogDBStorageTest, APowerCutAtAnySyncOfTheLaunchAfterAFullDiskSendsNoDeliveredLogAgain) {
    ShortBusyWait shortWait;
    SmallDiskHome smallHome(home.path() / "small");
    if (!smallHome.disk.unavailable.empty()) GTEST_SKIP() << smallHome.disk.unavailable;
    for (const PowerCut cut : {PowerCut::LosesWhatWasNotSynced, PowerCut::CutsTheLastWriteAtItsHalf,
                               PowerCut::CutsTheLastWriteAtAPage}) {
        bool completed = false;
        for (int sync = 1; !completed; ++sync) {
            SCOPED_TRACE("power cut " + std::to_string(static_cast<int>(cut)) + " at sync " +
                         std::to_string(sync));
            ASSERT_LE(sync, 60) << "the launch never ended";
            for (const auto& entry : std::filesystem::directory_iterator(smallHome.disk.path()))
                if (entry.path().filename() != "lost+found") std::filesystem::remove_all(entry.path());
            std::filesystem::path file;
            // Held past the launch's end, so that its deletions still wait when it ends.
            std::optional<store_held::StoreHeldByAnotherProcess> other;
            {
                DIZLogDBStorage storage;
                file = storage.dbFileURL();
                for (const char* name : {"a", "b", "c", "d"})
                    ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
                const Loaded delivered = load(storage, "Analytics", 2);
                other.emplace("DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::WriteLock);
                ASSERT_TRUE(other->held());
                smallHome.disk.fillLeaving(0);
                storage.deleteLogsWithBatchId(*delivered.batchId, "Analytics");
                ASSERT_FALSE(std::filesystem::exists(storage.pendingDeletionsFile()));
            }
            ASSERT_TRUE(other->release());
            std::filesystem::remove(smallHome.disk.path() / "filler");
            const pid_t child = spawnThisTestBinary(
                "DIZLogDBStorageChild.DeliversOneLogAndThePowerGoes",
                {.environment = {"DIZ_STORAGE_CHILD_HOME=" + smallHome.disk.path().string(),
                                 "DIZ_STORAGE_CHILD_SYNC=" + std::to_string(sync),
                                 "DIZ_STORAGE_CHILD_POWER_CUT=" + file.parent_path().string(),
                                 "DIZ_STORAGE_CHILD_CUT=" + std::to_string(static_cast<int>(cut))},
                 .quiet = true});
            ASSERT_GT(child, 0);
            const auto status = waitForChild(child);
            ASSERT_TRUE(status && WIFEXITED(*status)) << "status " << status.value_or(-1);
            ASSERT_TRUE(WEXITSTATUS(*status) == kEndedAtDiskSync || WEXITSTATUS(*status) == 0);
            completed = WEXITSTATUS(*status) == 0;
            DIZLogDBStorage nextLaunch;
            const std::vector<std::string> names = load(nextLaunch, "Analytics").names;
            EXPECT_TRUE(names == std::vector<std::string>{"d"} ||
                        names == (std::vector<std::string>{"c", "d"}))
                << ::testing::PrintToString(names);
            if (HasFailure()) return;
        }
    }
}

// A pending deletion removes a row only while it holds what was marked: a row rewritten since (a
// file restored, an id given to another log) is another log, and stays to be sent.
TEST_F(DIZLogDBStorageTest, PendingDeletionSparesARowThatHoldsAnotherLogSince) {
    ShortBusyWait shortWait;
    DIZLogDBStorage storage;
    const auto file = storage.dbFileURL();
    ASSERT_TRUE(storage.saveLog(namedLog("a"), "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("b"), "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("other"), "Analytics", kNormal));
    const Loaded delivered = load(storage, "Analytics", 2);
    {
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        storage.deleteLogsWithBatchId(*delivered.batchId, "Analytics");
    }
    sqlite_test::exec(file, "UPDATE logs SET log = (SELECT log FROM logs WHERE id = 3) WHERE id = 1");
    EXPECT_EQ(storage.countLogs(), 2u);
    EXPECT_EQ(load(storage, "Analytics").names, (std::vector<std::string>{"other", "other"}));
}

// While the file stays busy, the logs kept are bounded; past the bound a log is refused as a store
// that cannot take it refuses it, a launch meanwhile takes up every one kept, and those kept are
// stored once the file is free.
TEST_F(DIZLogDBStorageTest, LogsKeptWhileTheFileIsBusyAreBounded) {
    ShortBusyWait shortWait;
    DIZLogDBStorage storage;
    storage.setMaxStorageSize(64 << 20, nullptr);
    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", storage.dbFileURL(),
                                                store_held::Hold::WriteLock);
    ASSERT_TRUE(other.held());
    constexpr size_t kPadding = 100 * 1024;
    size_t accepted = 0;
    while (storage.saveLog(namedLog("big", kPadding), "Analytics", kNormal)) ++accepted;
    EXPECT_EQ(storage.heldLogCount(), accepted);
    EXPECT_GE(accepted, DIZLogDBStorage::kMaxHeldTextBytes / (kPadding * 2));
    EXPECT_LE(accepted, DIZLogDBStorage::kMaxHeldTextBytes / kPadding);
    {
        DIZLogDBStorage nextLaunch;
        EXPECT_EQ(nextLaunch.heldLogCount(), accepted) << "the held records are read whole";
    }
    ASSERT_TRUE(other.release());
    EXPECT_EQ(storage.countLogs(), accepted);
    EXPECT_EQ(storage.heldLogCount(), 0u);
}

// What can keep the file from taking a write for a while, and how it ends.
struct FileFailure {
    const char* name;
    std::function<bool(SmallBlockFileSystem&, const std::filesystem::path& file)> start;
    std::function<void(SmallBlockFileSystem&, const std::filesystem::path& file)> end;
    // Whether the marker file can be written meanwhile, for a later run.
    bool markerWritten;
    // Whether it refuses an insert too, not only a deletion.
    bool refusesSaves;
};

std::vector<FileFailure> fileFailures() {
    const auto aside = [](const std::filesystem::path& file) { return file.string() + ".aside"; };
    return {
        // Full past the reserve kept beside the store, which would make room for a while.
        {"a full disk",
         [](SmallBlockFileSystem& small, const std::filesystem::path& file) {
             std::filesystem::remove(file.string() + ".held-records.reserve");
             small.fillLeaving(0);
             return true;
         },
         [](SmallBlockFileSystem& small, const auto&) { std::filesystem::remove(small.path() / "filler"); },
         false, true},
        {"a deletion the file refuses",
         [](SmallBlockFileSystem&, const std::filesystem::path& file) {
             return sqlite_test::exec(file,
                                      "CREATE TRIGGER refuse BEFORE DELETE ON logs "
                                      "BEGIN SELECT RAISE(ABORT, 'kept'); END") == SQLITE_OK;
         },
         [](SmallBlockFileSystem&, const std::filesystem::path& file) {
             sqlite_test::exec(file, "DROP TRIGGER refuse");
         },
         true, false},
        {"a file that cannot be opened",
         [aside](SmallBlockFileSystem&, const std::filesystem::path& file) {
             std::filesystem::rename(file, aside(file));
             std::filesystem::create_directory(file);
             return true;
         },
         [aside](SmallBlockFileSystem&, const std::filesystem::path& file) {
             std::filesystem::remove(file);
             std::filesystem::rename(aside(file), file);
         },
         false, true},
    };
}

// Runs `check` once for each cause (those that refuse saves, given `savesOnly`), on a new store in a
// home on a small disk of its own.
void forEachFileFailure(
    const std::filesystem::path& root, bool savesOnly,
    const std::function<void(const FileFailure&, SmallBlockFileSystem&, DIZLogDBStorage&)>& check) {
    for (const FileFailure& cause : fileFailures()) {
        if (savesOnly && !cause.refusesSaves) continue;
        SCOPED_TRACE(cause.name);
        SmallDiskHome smallHome(root / cause.name);
        if (!smallHome.disk.unavailable.empty()) GTEST_SKIP() << smallHome.disk.unavailable;
        DIZLogDBStorage storage;
        check(cause, smallHome.disk, storage);
    }
}

// A deletion is done only once it succeeded, whatever made it fail: the delivered logs are handed
// out by no later load, the deletion is tried again only at its pace (not at every call while the
// failure lasts), and it is made once the file lets it.
TEST_F(DIZLogDBStorageTest, ADeletionThatFailsForAnyReasonIsKeptAndMadeLater) {
    ScopedManualClock clock;
    forEachFileFailure(home.path(), false,
                       [&](const FileFailure& cause, SmallBlockFileSystem& small, DIZLogDBStorage& storage) {
                           const auto file = storage.dbFileURL();
                           for (const char* name : {"a", "b", "c"})
                               ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
                           const Loaded delivered = load(storage, "Analytics", 2);
                           ASSERT_EQ(delivered.names, (std::vector<std::string>{"a", "b"}));

                           ASSERT_TRUE(cause.start(small, file));
                           storage.deleteLogsWithBatchId(*delivered.batchId, "Analytics");
                           EXPECT_EQ(storage.pendingDeletionIds().size(), 2u);
                           EXPECT_EQ(std::filesystem::exists(storage.pendingDeletionsFile()),
                                     cause.markerWritten);
                           cause.end(small, file);
                           EXPECT_EQ(storage.countLogs(), 3u) << "tried again before its pace";
                           const Loaded rest = load(storage, "Analytics");
                           EXPECT_EQ(rest.names, std::vector<std::string>{"c"});

                           clock->advance(PendingRowDeletions::kRetryPaceSeconds);
                           EXPECT_EQ(storage.countLogs(), 1u);
                           EXPECT_TRUE(storage.pendingDeletionIds().empty());
                           EXPECT_FALSE(std::filesystem::exists(storage.pendingDeletionsFile()));
                           storage.deleteLogsWithBatchId(*rest.batchId, "Analytics");
                           EXPECT_EQ(storage.countLogs(), 0u);
                       });
}

// A save the file cannot take now, whatever the cause, keeps the log: it is stored in order once
// the file lets it, tried again only at the pace of a lasting failure, and no stored log is evicted
// for it.
TEST_F(DIZLogDBStorageTest, ASaveThatTheFileCannotTakeNowKeepsTheLog) {
    ScopedManualClock clock;
    forEachFileFailure(
        home.path(), true,
        [&](const FileFailure& cause, SmallBlockFileSystem& small, DIZLogDBStorage& storage) {
            const auto file = storage.dbFileURL();
            for (const char* name : {"a", "b"})
                ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));

            ASSERT_TRUE(cause.start(small, file));
            for (const char* name : {"c", "d", "e"})
                EXPECT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
            EXPECT_EQ(storage.heldLogCount(), 3u);
            // A retry while the failure lasts drops none of them.
            clock->advance(PendingRowDeletions::kRetryPaceSeconds);
            storage.countLogs();
            EXPECT_EQ(storage.heldLogCount(), 3u);
            cause.end(small, file);
            EXPECT_EQ(storage.countLogs(), 5u);
            EXPECT_EQ(storage.heldLogCount(), 3u) << "tried again before its pace";
            clock->advance(PendingRowDeletions::kRetryPaceSeconds);
            EXPECT_EQ(storage.countLogs(), 5u);
            EXPECT_EQ(storage.heldLogCount(), 0u);
            EXPECT_EQ(load(storage, "Analytics").names, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
        });
}

// While the file is held, a save queues behind the logs kept already instead of waiting for the
// file once more: only the first save of a hold sits out the busy wait, which runs out.
TEST_F(DIZLogDBStorageTest, SavesWhileTheFileIsHeldWaitForItOnlyOnce) {
    ShortBusyWait restored;
    DIZLogDBStorage storage;
    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", storage.dbFileURL(),
                                                store_held::Hold::WriteLock);
    ASSERT_TRUE(other.held());
    const SQLiteBusyWaits atFirst = sqliteBusyWaitsSoFar();
    ASSERT_TRUE(storage.saveLog(namedLog("first"), "Analytics", kNormal));
    const SQLiteBusyWaits afterFirst = sqliteBusyWaitsSoFar();
    EXPECT_EQ(afterFirst.begun - atFirst.begun, 1u);
    EXPECT_EQ(afterFirst.ranOut - atFirst.ranOut, 1u) << "the file was let go while held";
    for (const char* name : {"b", "c", "d", "e", "f"})
        ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
    EXPECT_EQ(sqliteBusyWaitsSoFar().begun, afterFirst.begun)
        << "a save waited for the file behind logs kept already";
    EXPECT_EQ(storage.heldLogCount(), 6u);
    ASSERT_TRUE(other.release());
    EXPECT_EQ(load(storage, "Analytics").names, (std::vector<std::string>{"first", "b", "c", "d", "e", "f"}));
}

// Another program keeps even readers out of the file from before the store opens (while a store has
// the file open, such a lock cannot be had), as it may through a whole launch: the store cannot read the
// file, nor set its size cap, and waits for it only once (as it opens). Every log is kept beside the file and
// handed out from there, none refused as too large for a cap that was never set; once the file lets go, each
// is stored once.
TEST_F(DIZLogDBStorageTest, AFileThatKeepsReadersOutFromTheStartKeepsEveryLog) {
    ShortBusyWait shortWait;
    const std::filesystem::path file = madeStoreFile();
    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                store_held::Hold::ReadersKeptOut);
    ASSERT_TRUE(other.held());
    const SQLiteBusyWaits beforeOpening = sqliteBusyWaitsSoFar();
    DIZLogDBStorage storage;
    const SQLiteBusyWaits opened = sqliteBusyWaitsSoFar();
    EXPECT_EQ(opened.begun - beforeOpening.begun, 1u);
    const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
    for (const auto& name : names) ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
    EXPECT_EQ(storage.heldLogCount(), names.size());
    EXPECT_EQ(storage.countLogs(), names.size());
    const Loaded sent = load(storage, "Analytics");
    EXPECT_EQ(sent.names, names);
    EXPECT_EQ(sqliteBusyWaitsSoFar().begun, opened.begun) << "a call waited for a file found held";
    EXPECT_TRUE(textsWith(logs, "Log is too large").empty());
    EXPECT_EQ(textsWith(logs, "Failed to open database with specified maximum size constraint.").size(), 1u);

    ASSERT_TRUE(other.release());
    EXPECT_EQ(storage.countLogs(), names.size());
    EXPECT_EQ(storage.heldLogCount(), 0u);
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "5");
    EXPECT_TRUE(load(storage, "Analytics").names.empty()) << "in a pending batch";
    storage.deleteLogsWithBatchId(*sent.batchId, "Analytics");
    EXPECT_EQ(storage.countLogs(), 0u);
}

// While the file is held, the deletion of a delivered batch is noted beside it at once, where the next
// launch finds it, instead of sitting out the busy wait with the batch sent but not yet known as
// such; the deletions after it queue behind it. Each is made once the file lets go.
TEST_F(DIZLogDBStorageTest, DeletionsWhileTheFileIsHeldAreNotedOnTheDiskWithoutWaitingForIt) {
    ShortBusyWait restored;
    ScopedManualClock clock;
    constexpr int kBatches = 4;
    DIZLogDBStorage storage;
    std::vector<std::string> batchIds;
    for (int i = 0; i < kBatches; ++i) {
        ASSERT_TRUE(storage.saveLog(namedLog("log" + std::to_string(i)), "Analytics", kNormal));
        batchIds.push_back(*load(storage, "Analytics", 1).batchId);
    }
    {
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", storage.dbFileURL(),
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        const SQLiteBusyWaits before = sqliteBusyWaitsSoFar();
        storage.deleteLogsWithBatchId(batchIds[0], "Analytics");
        // Delivered and not yet noted as such: a process ended meanwhile would send them again.
        EXPECT_EQ(sqliteBusyWaitsSoFar().begun, before.begun)
            << "the deletion of a delivered batch waited for the file";
        {
            DIZLogDBStorage nextLaunch;
            EXPECT_EQ(nextLaunch.pendingDeletionIds().size(), 1u);
        }
        const SQLiteBusyWaits beforeTheRest = sqliteBusyWaitsSoFar();
        for (int i = 1; i < kBatches; ++i) storage.deleteLogsWithBatchId(batchIds[i], "Analytics");
        EXPECT_EQ(sqliteBusyWaitsSoFar().begun, beforeTheRest.begun) << "a deletion waited for the file";
        EXPECT_EQ(storage.pendingDeletionIds().size(), static_cast<size_t>(kBatches));
    }
    clock->advance(PendingRowDeletions::kRetryPaceSeconds);
    EXPECT_EQ(storage.countLogs(), 0u);
    EXPECT_TRUE(storage.pendingDeletionIds().empty());
}

// Logs kept while the file was held are stored in one transaction once it lets go; a full disk that
// ends that transaction part-way leaves every one of them kept, and each is stored once when the
// disk has room again.
TEST_F(DIZLogDBStorageTest, KeptLogsAFullDiskStopsPartWayAreStoredOnceLater) {
    ShortBusyWait shortWait;
    ScopedManualClock clock;
    const std::vector<std::string> small = {"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"};
    for (const int freeBlocks : {16, 64, 128}) {
        SCOPED_TRACE(std::to_string(freeBlocks) + " blocks free");
        SmallBlockFileSystem disk(home.path() / std::to_string(freeBlocks));
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        EnvironmentOverride environment;
        environment.set("QUORVANE_HOME", disk.path().c_str());
        DIZLogDBStorage storage;
        {
            store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore",
                                                        storage.dbFileURL(), store_held::Hold::WriteLock);
            ASSERT_TRUE(other.held());
            // Larger than the connection's page cache, so that its pages go to the disk before the commit.
            ASSERT_TRUE(storage.saveLog(namedLog("big", 400 * 1024), "Analytics", kNormal));
            for (const auto& name : small) ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
            disk.fillLeaving(freeBlocks);
        }
        const uint64_t kept = small.size() + 1;
        EXPECT_EQ(storage.countLogs(), kept);
        std::filesystem::remove(disk.path() / "filler");
        clock->advance(PendingRowDeletions::kRetryPaceSeconds);
        EXPECT_EQ(storage.countLogs(), kept);
        EXPECT_EQ(storage.heldLogCount(), 0u);
        std::vector<std::string> expected = {"big"};
        expected.insert(expected.end(), small.begin(), small.end());
        EXPECT_EQ(load(storage, "Analytics", 100).names, expected);
    }
}

// A deletion that keeps failing for a reason of its own (here a trigger another program added)
// stays pending, and holds back none of the logs kept while the file was busy.
TEST_F(DIZLogDBStorageTest, ADeletionThatKeepsFailingHoldsBackNoKeptLog) {
    ShortBusyWait shortWait;
    DIZLogDBStorage storage;
    const auto file = storage.dbFileURL();
    ASSERT_TRUE(storage.saveLog(namedLog("a"), "Analytics", kNormal));
    const Loaded delivered = load(storage, "Analytics");
    ASSERT_EQ(sqlite_test::exec(file,
                                "CREATE TRIGGER refuse BEFORE DELETE ON logs "
                                "BEGIN SELECT RAISE(ABORT, 'kept'); END"),
              SQLITE_OK);
    storage.deleteLogsWithBatchId(*delivered.batchId, "Analytics");
    {
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        ASSERT_TRUE(storage.saveLog(namedLog("b"), "Analytics", kNormal));
        EXPECT_EQ(storage.heldLogCount(), 1u);
    }
    EXPECT_EQ(storage.countLogs(), 2u);
    EXPECT_EQ(storage.heldLogCount(), 0u);
    EXPECT_EQ(storage.pendingDeletionIds().size(), 1u);
    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"b"});
}

// A log the file cannot take goes at once to the held records beside the store, which the next
// launch stores first, plain and Core Schema logs alike, each as its row would hold it; a log sent
// from memory meanwhile is struck from them and does not come back. Once there, a kept log's fate
// is settled: a crash buffer waiting on it need not replay it.
TEST_F(DIZLogDBStorageTest, LogsKeptWhenTheProcessEndsAreStoredByTheNextLaunch) {
    ShortBusyWait shortWait;
    const std::string token = "4dcd8e5d6c1b4ea2-1c3a6e2a-6d2c-4a5b-9d0e-0123456789ab-7111";
    std::optional<bool> settled;
    std::optional<DIZLogDBStorage> firstRun(std::in_place);
    const auto file = firstRun->dbFileURL();
    const auto keptFile = firstRun->heldLogsFile();
    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                store_held::Hold::WriteLock);
    ASSERT_TRUE(other.held());
    ASSERT_TRUE(firstRun->saveLog(namedLog("sent"), "Sent", kNormal));
    ASSERT_TRUE(
        firstRun->saveLog(namedLog("plain"), "Analytics", kCritical, [&](bool stored) { settled = stored; }));
    EXPECT_EQ(settled, true);
    auto targetedLog = std::make_shared<DIZCoreSchemaLog>();
    targetedLog->setName("switch");
    targetedLog->addTransmissionTargetToken(token);
    ASSERT_TRUE(firstRun->saveLog(targetedLog, "Analytics/one", kNormal));
    const Loaded sent = load(*firstRun, "Sent");
    ASSERT_EQ(sent.names, std::vector<std::string>{"sent"});
    firstRun->deleteLogsWithBatchId(*sent.batchId, "Sent");
    EXPECT_TRUE(std::filesystem::exists(keptFile));
    // Ended without a word, as a crash ends it.
    firstRun.reset();

    // Launched while the file is still held, the next run hands them out from memory.
    DIZLogDBStorage nextLaunch;
    EXPECT_TRUE(load(nextLaunch, "Sent").names.empty());
    const Loaded targeted = load(nextLaunch, "Analytics/one");
    ASSERT_EQ(targeted.logs.size(), 1u);
    EXPECT_EQ(targeted.logs[0]->transmissionTargetTokens(), DIZAbstractLog::Tokens{token});
    ASSERT_TRUE(other.release());
    EXPECT_EQ(nextLaunch.countLogs(), 2u);
    EXPECT_FALSE(std::filesystem::exists(keptFile));
    EXPECT_EQ(load(nextLaunch, "Analytics").names, std::vector<std::string>{"plain"});
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT priority FROM logs WHERE groupId = 'Analytics'"), "2");
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT targetKey FROM logs WHERE groupId = 'Analytics/one'"),
              "4dcd8e5d6c1b4ea2");
}

// A disk full past the store's reserve keeps the logs the file refuses in memory alone, and says
// so. At exit they get one more try at the disk: with room again they are kept for the next launch;
// without, the loss is counted and said.
TEST_F(DIZLogDBStorageTest, LogsOnlyMemoryHoldsAreKeptAtExitWhereTheDiskLetsAndOtherwiseCountedAsLost) {
    for (const bool roomAtExit : {true, false}) {
        SCOPED_TRACE(roomAtExit ? "room at exit" : "still full at exit");
        DIZLogCapture captured;
        SmallDiskHome smallHome(home.path() / (roomAtExit ? "room" : "full"));
        if (!smallHome.disk.unavailable.empty()) GTEST_SKIP() << smallHome.disk.unavailable;
        std::optional<DIZLogDBStorage> storage(std::in_place);
        std::filesystem::remove(storage->heldLogsFile().string() + ".reserve");
        smallHome.disk.fillLeaving(0);
        for (const char* name : {"a", "b", "c"})
            ASSERT_TRUE(storage->saveLog(namedLog(name, 2048), "Analytics", kNormal));
        EXPECT_EQ(storage->heldLogCount(), 3u);
        EXPECT_EQ(storage->logsOnlyInMemory(), 3u);
        EXPECT_TRUE(captured.find("A log the store cannot take now cannot be kept on the disk either (" +
                                  storage->heldLogsFile().string() +
                                  ": No space left on device); it is kept in memory and lost "
                                  "if the process ends before the store takes it."));
        if (roomAtExit) std::filesystem::remove(smallHome.disk.path() / "filler");
        EXPECT_EQ(storage->writeBackLongLog(), roomAtExit);
        EXPECT_EQ(captured.contains("3 log(s) the store could not take and no file could keep are lost."),
                  !roomAtExit);
        storage.reset();
        std::filesystem::remove(smallHome.disk.path() / "filler");
        DIZLogDBStorage nextLaunch;
        const std::vector<std::string> kept =
            roomAtExit ? std::vector<std::string>{"a", "b", "c"} : std::vector<std::string>{};
        EXPECT_EQ(load(nextLaunch, "Analytics").names, kept);
    }
}

// Logs only memory held leave the exit's count of lost logs as soon as the store takes them, before
// anything else is held: an exit that cannot wait must not say delivered logs were lost.
TEST_F(DIZLogDBStorageTest, LogsOnlyMemoryHeldLeaveTheExitsCountOnceTheStoreTakesThem) {
    ScopedManualClock clock;
    SmallDiskHome smallHome(home.path() / "full");
    if (!smallHome.disk.unavailable.empty()) GTEST_SKIP() << smallHome.disk.unavailable;
    DIZLogDBStorage storage;
    std::filesystem::remove(storage.heldLogsFile().string() + ".reserve");
    smallHome.disk.fillLeaving(0);
    ASSERT_TRUE(storage.saveLog(namedLog("a", 2048), "Analytics", kNormal));
    EXPECT_EQ(storage.logsOnlyInMemory(), 1u);
    std::filesystem::remove(smallHome.disk.path() / "filler");
    clock->advance(LastingFailurePace::kPaceSeconds);
    ASSERT_TRUE(storage.saveLog(namedLog("b", 2048), "Analytics", kNormal));
    EXPECT_EQ(storage.heldLogCount(), 0u);
    EXPECT_EQ(storage.logsOnlyInMemory(), 0u);
    EXPECT_EQ(load(storage, "Analytics").names, (std::vector<std::string>{"a", "b"}));
}

// A log that memory has no room for while the store cannot take it is lost at once, and the exit's
// count of lost logs takes it in with those that only memory holds.
TEST_F(DIZLogDBStorageTest, ALogMemoryHasNoRoomForIsCountedAmongTheLostAtExit) {
    DIZLogCapture captured;
    SmallDiskHome smallHome(home.path() / "full");
    if (!smallHome.disk.unavailable.empty()) GTEST_SKIP() << smallHome.disk.unavailable;
    DIZLogDBStorage storage;
    std::filesystem::remove(storage.heldLogsFile().string() + ".reserve");
    smallHome.disk.fillLeaving(0);
    ASSERT_TRUE(storage.saveLog(namedLog("kept in memory", 2048), "Analytics", kNormal));
    EXPECT_EQ(storage.logsOnlyInMemory(), 1u);
    EXPECT_FALSE(
        storage.saveLog(namedLog("too large", DIZLogDBStorage::kMaxHeldTextBytes), "Analytics", kNormal));
    // An exit that cannot wait for the store counts it at once.
    EXPECT_EQ(storage.logsOnlyInMemory(), 2u);
    EXPECT_FALSE(storage.writeBackLongLog());
    EXPECT_TRUE(captured.contains("2 log(s) the store could not take and no file could keep are lost."));
    // Asked again, the count is of what is lost now: the one log memory still holds.
    EXPECT_FALSE(storage.writeBackLongLog());
    EXPECT_TRUE(captured.contains("1 log(s) the store could not take and no file could keep are lost."));
}

// A log of a class the process allows only later in its start: the launches that take it up
// before then keep it, as many as there are, and hand it out once its class is known.
class LateClassLog : public DIZStartServiceLog {
  public:
    std::string archiveClassName() const override { return "LateClassLog"; }
    std::vector<std::string> archiveClassHierarchy() const override {
        return {"LateClassLog", "DIZStartServiceLog", "DIZAbstractLog", "NSObject"};
    }
};

TEST_F(DIZLogDBStorageTest, LogsKeptByAnEarlierRunAreTakenUpBeforeTheirClassIsKnown) {
    ShortBusyWait shortWait;
    constexpr int kLogs = 32;
    std::filesystem::path file;
    {
        DIZLogDBStorage storage;
        file = storage.dbFileURL();
    }
    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                store_held::Hold::WriteLock);
    ASSERT_TRUE(other.held());
    {
        DIZLogDBStorage firstRun;
        for (int i = 0; i < kLogs; ++i) {
            auto log = std::make_shared<LateClassLog>();
            log->setServices(std::vector<std::string>{std::to_string(i)});
            ASSERT_TRUE(firstRun.saveLog(log, "Analytics", kNormal));
        }
    }
    for (int launch = 0; launch < 12; ++launch) {
        DIZLogDBStorage early;
        EXPECT_EQ(early.countLogs(), uint64_t{kLogs}) << "launch " << launch;
    }
    EXPECT_FALSE(logs.contains(std::to_string(kLogs) +
                               " log(s) kept by an earlier run cannot be read; they are dropped."));
    DIZUtility::addAllowedClasses({ArchiveClass::of<LateClassLog>("LateClassLog")});
    DIZLogDBStorage started;
    std::vector<std::string> expected;
    for (int i = 0; i < kLogs; ++i) expected.push_back(std::to_string(i));
    const Loaded fromMemory = load(started, "Analytics", 100);
    EXPECT_EQ(fromMemory.names, expected);
    ASSERT_TRUE(other.release());
    started.deleteLogsWithBatchId(*fromMemory.batchId, "Analytics");
    EXPECT_EQ(started.countLogs(), 0u);
    DIZLogDBStorage later;
    EXPECT_EQ(later.countLogs(), 0u);
}

// What an earlier version kept at exit, one line of insert values per log, is taken up as well,
// once, and the file goes once its logs are kept: among the held records while the store is held,
// in the store once it is free.
TEST_F(DIZLogDBStorageTest, LogsAnEarlierVersionKeptAtExitAreTakenUp) {
    ShortBusyWait shortWait;
    std::filesystem::path earlier, file;
    {
        DIZLogDBStorage storage;
        earlier = storage.earlierHeldLogsFile();
        file = storage.dbFileURL();
    }
    const auto token = [](const std::string& text) {
        return "t" + base64Encode(Data(text.begin(), text.end()));
    };
    const std::string logText = base64Encode(*DIZAbstractLog::keyedArchive(namedLog("earlier")));
    std::ofstream(earlier) << "held logs 1\n" << token("Analytics") << " " << token(logText) << " i1\n";
    {
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        for (int launch = 0; launch < 2; ++launch) {
            DIZLogDBStorage storage;
            EXPECT_EQ(storage.heldLogCount(), 1u) << "launch " << launch;
            EXPECT_FALSE(std::filesystem::exists(earlier));
        }
    }
    {
        DIZLogDBStorage storage;
        EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"earlier"});
    }
    DIZLogDBStorage again;
    EXPECT_EQ(again.countLogs(), 1u);
    EXPECT_FALSE(std::filesystem::exists(again.heldLogsFile()));
}

// A crash (an abort) or a kill while the file is held and logs are kept: the next launch stores
// every one of them once.
// "stored": the process ends right after the commit that stored its kept logs, before it could
// strike their records: the next launch finds them noted as stored and stores none twice.
TEST_F(DIZLogDBStorageTest, LogsKeptWhenTheProcessCrashesOrIsKilledAreStoredOnceByTheNextLaunch) {
    constexpr int kLogs = 100;
    for (const char* end : {"abort", "kill", "stored"}) {
        SCOPED_TRACE(end);
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path file;
        {
            DIZLogDBStorage storage;
            file = storage.dbFileURL();
        }
        std::optional<store_held::StoreHeldByAnotherProcess> other(
            std::in_place, "DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::WriteLock);
        ASSERT_TRUE(other->held());
        const auto kept = ownHome.path() / "kept";
        const pid_t child =
            spawnThisTestBinary("DIZLogDBStorageChild.KeepsLogsAndEnds",
                                {.environment = {"DIZ_STORAGE_CHILD_HOME=" + ownHome.path().string(),
                                                 std::string("DIZ_STORAGE_CHILD_END=") + end,
                                                 "DIZ_STORAGE_CHILD_LOGS=" + std::to_string(kLogs)},
                                 .quiet = true});
        ASSERT_GT(child, 0);
        if (std::string(end) != "abort") {
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(kept); }));
        }
        if (std::string(end) == "kill") ::kill(child, SIGKILL);
        if (std::string(end) == "stored") {
            ASSERT_TRUE(other->release());
            other.reset();
        }
        const auto status = waitForChild(child);
        ASSERT_TRUE(status);
        if (std::string(end) == "stored") {
            ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == kEndedAfterTheCommit)
                << "status " << *status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
            EXPECT_EQ(WTERMSIG(*status), std::string(end) == "kill" ? SIGKILL : SIGABRT);
            ASSERT_TRUE(other->release());
            other.reset();
        }

        DIZLogDBStorage nextLaunch;
        std::vector<std::string> expected;
        for (int i = 0; i < kLogs; ++i) expected.push_back(std::to_string(i));
        EXPECT_EQ(load(nextLaunch, "Analytics", 1000).names, expected);
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), std::to_string(kLogs));
        EXPECT_FALSE(std::filesystem::exists(nextLaunch.heldLogsFile()));
    }
}

namespace {
// What a child launch has about its store: a short busy wait, the home it is given, the host's bundle.
struct ChildLaunch {
    explicit ChildLaunch(const char* home) {
        environment.set("QUORVANE_HOME", home);
        Bundle::setMainBundle(DIZHostBundle());
        DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
    }
    ShortBusyWait shortWait;
    EnvironmentOverride environment;
};
}  // namespace

// Runs only as the child of LogsKeptWhenTheProcessCrashesOrIsKilledAreStoredOnceByTheNextLaunch:
// saves logs into a store another program holds, then aborts, or says so and waits to be killed,
// or to be let store them, ending as the commit that stores them is written.
TEST(DIZLogDBStorageChild, KeepsLogsAndEnds) {
    const char* home = std::getenv("DIZ_STORAGE_CHILD_HOME");
    const char* end = std::getenv("DIZ_STORAGE_CHILD_END");
    const char* count = std::getenv("DIZ_STORAGE_CHILD_LOGS");
    if (!home || !end || !count) GTEST_SKIP() << "runs as a child process only";
    const ChildLaunch launch(home);
    if (std::string(end) == "stored") endAtTheCommitThatNotesAHeldRecord(kEndedAfterTheCommit);
    DIZLogDBStorage storage;
    for (int i = 0; i < std::atoi(count); ++i) {
        if (!storage.saveLog(namedLog(std::to_string(i)), "Analytics", kNormal)) std::_Exit(3);
    }
    if (storage.heldLogCount() != static_cast<size_t>(std::atoi(count))) std::_Exit(4);
    if (std::string(end) == "abort") std::abort();
    std::ofstream(std::filesystem::path(home) / "kept") << "kept";
    if (std::string(end) == "kill") {
        while (true) ::pause();
    }
    // Each count tries the kept logs again once the parent lets the file go; the commit that stores
    // them ends the process.
    for (int i = 0; i < 6000; ++i) {
        storage.countLogs();
        ::usleep(10000);
    }
    std::_Exit(6);
}

// A log replayed from a file (the crash-time buffer) by a process that ended after the store took it
// and before the file was emptied is replayed once more by the next launch: stored once all the same,
// whether the process ended right after the commit that stored it, or right after it kept it beside a
// held file, and whether the next launch finds the file free or still held. The same for a log saved
// once under an identity (a crash log made of a report the process ended before removing), which the
// next launch makes again, of other text, under that identity.
TEST_F(DIZLogDBStorageTest, ALogReplayedAgainAfterAnEarlierProcessTookItIsStoredOnce) {
    ShortBusyWait shortWait;
    struct Case {
        const char* end;
        bool heldAtTheNextLaunch;
        bool once;
    };
    std::vector<Case> cases;
    for (const bool once : {false, true}) {
        for (const char* end : {"stored", "kept"}) {
            for (const bool held : {false, true}) cases.push_back({end, held, once});
        }
    }
    for (const Case& each : cases) {
        SCOPED_TRACE(std::string(each.end) + (each.heldAtTheNextLaunch ? ", held at the next launch" : "") +
                     (each.once ? ", saved once" : ", replayed"));
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path file;
        {
            DIZLogDBStorage storage;
            file = storage.dbFileURL();
        }
        std::optional<store_held::StoreHeldByAnotherProcess> other;
        if (std::string(each.end) == "kept") {
            other.emplace("DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::WriteLock);
            ASSERT_TRUE(other->held());
        }
        const pid_t child = spawnThisTestBinary(
            "DIZLogDBStorageChild.ReplaysALogAndEnds",
            {.environment = {"DIZ_STORAGE_CHILD_HOME=" + ownHome.path().string(),
                             std::string("DIZ_STORAGE_CHILD_END=") + each.end,
                             std::string("DIZ_STORAGE_CHILD_ONCE=") + (each.once ? "1" : "")},
             .quiet = true});
        ASSERT_GT(child, 0);
        const auto status = waitForChild(child);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == kEndedAfterTheCommit)
            << "status " << status.value_or(-1);
        if (other && !each.heldAtTheNextLaunch) {
            ASSERT_TRUE(other->release());
            other.reset();
        }
        if (!other && each.heldAtTheNextLaunch) {
            other.emplace("DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::WriteLock);
            ASSERT_TRUE(other->held());
        }
        DIZLogDBStorage nextLaunch;
        if (each.once) {
            ASSERT_TRUE(nextLaunch.saveLogOnce(namedLog("made again"), "Buffer", kNormal, "incident"));
        } else {
            ASSERT_TRUE(nextLaunch.saveLog(namedLog("replayed"), "Buffer", kNormal | kDIZFlagsReplayed));
        }
        // Handed out once, from the file or from what is kept beside it while it is held.
        EXPECT_EQ(load(nextLaunch, "Buffer", 10).names, std::vector<std::string>{"replayed"});
        if (other) {
            ASSERT_TRUE(other->release());
            other.reset();
        }
        EXPECT_EQ(nextLaunch.countLogs(), 1u);
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "1");
    }
}

// Runs only as the child of ALogReplayedAgainAfterAnEarlierProcessTookItIsStoredOnce: replays a log
// into the store (or saves it once, DIZ_STORAGE_CHILD_ONCE) and ends as the commit that stores it is written
// ("stored"), or right after the log is kept beside the file another program holds ("kept").
TEST(DIZLogDBStorageChild, ReplaysALogAndEnds) {
    const char* home = std::getenv("DIZ_STORAGE_CHILD_HOME");
    const char* end = std::getenv("DIZ_STORAGE_CHILD_END");
    if (!home || !end || std::getenv("DIZ_STORAGE_CHILD_LOGS"))
        GTEST_SKIP() << "runs as a child process only";
    const ChildLaunch launch(home);
    endAtTheCommitThatNotesAHeldRecord(kEndedAfterTheCommit, "replayed_logs_stored");
    DIZLogDBStorage storage;
    const char* once = std::getenv("DIZ_STORAGE_CHILD_ONCE");
    const bool saved = once && *once
                           ? storage.saveLogOnce(namedLog("replayed"), "Buffer", kNormal, "incident")
                           : storage.saveLog(namedLog("replayed"), "Buffer", kNormal | kDIZFlagsReplayed);
    if (!saved) std::_Exit(3);
    if (std::string(end) == "kept" && storage.heldLogCount() == 1) std::_Exit(kEndedAfterTheCommit);
    std::_Exit(4);
}

namespace {
std::vector<std::string> numbered(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(std::to_string(i));
    return names;
}

// The file an earlier version wrote at exit: the insert values of each log, one line a log.
std::string earlierHeldLogsOf(const std::vector<std::string>& names, const std::string& groupId = "Analytics",
                              size_t padding = 0) {
    const auto token = [](const std::string& text) {
        return "t" + base64Encode(Data(text.begin(), text.end()));
    };
    std::string contents = "held logs 1\n";
    for (const auto& name : names)
        contents += token(groupId) + " " +
                    token(base64Encode(*DIZAbstractLog::keyedArchive(namedLog(name, padding)))) + " i1\n";
    return contents;
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// A launch stored the logs it kept and ended before it struck their records; the next launch finds
// the file held by another program (for writing, or in a snapshot it checkpoints behind), so that it
// cannot store anything. It reads the notes all the same and hands each log out once, from the
// file's rows, and none from the records; so does a launch after it while the hold lasts the whole
// run. Once the hold ends the records are struck and their notes forgotten, and nothing is stored
// twice.
TEST_P(DIZLogDBStorageHeldTest, LogsStoredByALaunchThatEndedBeforeStrikingThemGoOnceWhileTheFileIsHeld) {
    constexpr int kLogs = 20;
    std::filesystem::path file, records;
    {
        DIZLogDBStorage storage;
        file = storage.dbFileURL();
        records = storage.heldLogsFile();
    }
    ASSERT_NO_FATAL_FAILURE(endAfterStoringKeptLogs(home.path(), file, kLogs));
    ASSERT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM held_records_stored"), std::to_string(kLogs));
    ASSERT_TRUE(std::filesystem::exists(records));
    const std::vector<std::string> expected = numbered(kLogs);

    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file, GetParam());
    ASSERT_TRUE(other.held());
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch) + " while the file is held");
        DIZLogDBStorage nextLaunch;
        EXPECT_EQ(nextLaunch.heldLogCount(), 0u);
        EXPECT_EQ(load(nextLaunch, "Analytics", 1000).names, expected);
        EXPECT_TRUE(load(nextLaunch, "Analytics", 1000).names.empty());
        EXPECT_EQ(nextLaunch.countLogs(), uint64_t{kLogs});
        EXPECT_TRUE(std::filesystem::exists(records)) << "struck before the notes could be forgotten";
    }
    DIZLogDBStorage lastLaunch;
    const Loaded sent = load(lastLaunch, "Analytics", 1000);
    EXPECT_EQ(sent.names, expected);
    ASSERT_TRUE(other.release());
    EXPECT_EQ(lastLaunch.countLogs(), uint64_t{kLogs});
    EXPECT_FALSE(std::filesystem::exists(records));
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM held_records_stored"), "0");
    EXPECT_TRUE(load(lastLaunch, "Analytics", 1000).names.empty());
    lastLaunch.deleteLogsWithBatchId(*sent.batchId, "Analytics");
    EXPECT_EQ(lastLaunch.countLogs(), 0u);
    DIZLogDBStorage after;
    EXPECT_TRUE(load(after, "Analytics", 1000).names.empty());
}

// The records of logs a launch stored and did not strike, taken up by a launch whose file was laid out
// anew since (it was lost, or dropped as damaged): the new file notes nothing of them, and they are
// stored again, once, rather than lost with the old file.
TEST_F(DIZLogDBStorageTest, LogsStoredInAFileLostSinceAreStoredOnceFromTheirRecords) {
    ShortBusyWait shortWait;
    constexpr int kLogs = 20;
    std::filesystem::path file;
    {
        DIZLogDBStorage storage;
        file = storage.dbFileURL();
    }
    ASSERT_NO_FATAL_FAILURE(endAfterStoringKeptLogs(home.path(), file, kLogs));
    sqlite_test::removeDatabase(file);
    DIZLogDBStorage nextLaunch;
    EXPECT_EQ(load(nextLaunch, "Analytics", 1000).names, numbered(kLogs));
    EXPECT_EQ(nextLaunch.countLogs(), uint64_t{kLogs});
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), std::to_string(kLogs));
    EXPECT_FALSE(std::filesystem::exists(nextLaunch.heldLogsFile()));
}

// A launch stored the logs it kept and ended before it struck their records; two of those rows are
// lost since, and the table of notes that says what was stored is damaged (its root page
// overwritten), stands in another shape, or lost its rows. No launch can read those notes, however
// long it waits: the first decides at once, says so in one line (none where no note is left to
// fail) and sets the table aside; it knows each kept log by the row written from its record,
// stores again the two whose rows are gone, and sends every log once, every new one too. The
// launches after it find nothing held and say nothing of notes.
TEST_F(DIZLogDBStorageTest, NotesThatCannotBeReadForGoodAreDecidedOnceAndNoLogWaitsForThem) {
    ShortBusyWait shortWait;
    constexpr int kLogs = 20;
    const struct {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        const char* done;  // nullptr: nothing is said
    } damages[] = {
        {"root page overwritten",
         [](const auto& file) { sqlite_test::damageRootPageOf(file, "held_records_stored"); },
         "is set aside as held_records_stored_damaged_"},
        {"another shape",
         [](const auto& file) {
             sqlite_test::exec(
                 file,
                 "DROP TABLE held_records_stored; CREATE TABLE held_records_stored (note TEXT); "
                 "INSERT INTO held_records_stored VALUES ('other')");
         },
         "is dropped"},
        {"note rows missing",
         [](const auto& file) { sqlite_test::exec(file, "DELETE FROM held_records_stored"); }, nullptr},
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path file, records;
        {
            DIZLogDBStorage storage;
            file = storage.dbFileURL();
            records = storage.heldLogsFile();
        }
        ASSERT_NO_FATAL_FAILURE(endAfterStoringKeptLogs(ownHome.path(), file, kLogs));
        ASSERT_EQ(sqlite_test::exec(file, "DELETE FROM logs WHERE id IN (4, 13)"), SQLITE_OK);
        ASSERT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), std::to_string(kLogs - 2));
        damage.damage(file);
        ASSERT_TRUE(sqlite_test::column(file, "SELECT row FROM held_records_stored WHERE record = 1").empty())
            << "no note reads";

        std::map<std::string, int> delivered;
        for (int launch = 0; launch < 3; ++launch) {
            SCOPED_TRACE("launch " + std::to_string(launch));
            DIZLogCapture captured;
            DIZLogDBStorage storage;
            const std::string fresh = "new " + std::to_string(launch);
            ASSERT_TRUE(storage.saveLog(namedLog(fresh), "Analytics", kNormal));
            EXPECT_EQ(storage.heldLogCount(), 0u);
            const Loaded sent = load(storage, "Analytics", 1000);
            for (const auto& name : sent.names) ++delivered[name];
            if (sent.batchId) storage.deleteLogsWithBatchId(*sent.batchId, "Analytics");
            EXPECT_EQ(delivered[fresh], 1);
            EXPECT_EQ(storage.countLogs(), 0u);
            EXPECT_FALSE(std::filesystem::exists(records));
            const size_t said = launch == 0 && damage.done ? 1 : 0;
            EXPECT_EQ(textsWith(captured, "held_records_stored) cannot be used").size(), said);
            EXPECT_EQ(textsWith(captured, "is taken as stored where a row was written from it").size(), said);
            EXPECT_TRUE(textsWith(captured, "twice").empty());
            const auto setAside = textsWith(captured, "The notes table held_records_stored");
            ASSERT_EQ(setAside.size(), said);
            if (said) {
                EXPECT_NE(setAside[0].find(damage.done), std::string::npos) << setAside[0];
            }
            if (launch == 0) {
                for (const auto& name : numbered(kLogs)) EXPECT_EQ(delivered[name], 1) << name;
            }
        }
        for (const auto& name : numbered(kLogs)) EXPECT_EQ(delivered[name], 1) << name;
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "0");
    }
}

// A launch stored the logs it kept and ended before it struck their records; the next launch finds the
// file held by a program that keeps even readers out. Notes that cannot be read now are no verdict on
// them: no kept log goes out (the file may hold each), nothing is said of the notes, and once the file
// lets go each log goes once, from the file, and the notes stand to be forgotten as their records go.
TEST_F(DIZLogDBStorageTest, NotesAFileKeepingReadersOutHidesAreWaitedFor) {
    ShortBusyWait shortWait;
    constexpr int kLogs = 5;
    std::filesystem::path file;
    {
        DIZLogDBStorage storage;
        file = storage.dbFileURL();
    }
    ASSERT_NO_FATAL_FAILURE(endAfterStoringKeptLogs(home.path(), file, kLogs));
    std::optional<DIZLogDBStorage> launch;
    {
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::ReadersKeptOut);
        ASSERT_TRUE(other.held());
        launch.emplace();
        EXPECT_TRUE(load(*launch, "Analytics", 1000).names.empty());
        EXPECT_EQ(launch->heldLogCount(), size_t{kLogs});
    }
    const Loaded sent = load(*launch, "Analytics", 1000);
    EXPECT_EQ(sent.names, numbered(kLogs));
    EXPECT_EQ(launch->heldLogCount(), 0u);
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), std::to_string(kLogs));
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM held_records_stored"), "0");
    EXPECT_TRUE(textsWith(logs, "cannot be used").empty());
    launch->deleteLogsWithBatchId(*sent.batchId, "Analytics");
    launch.reset();
    DIZLogDBStorage after;
    EXPECT_TRUE(load(after, "Analytics", 1000).names.empty());
}

// The same launch's notes damaged (their table's root page overwritten) and the file held for writing
// by another program: the notes are decided at once, so every kept log goes out though the file takes
// no write (once, from the row written from its record), and the table, which cannot be set aside
// while the file is held, is set aside by the first call once it lets go, whatever the call, without
// any word of failing to meanwhile. The launch after says nothing of notes.
TEST_F(DIZLogDBStorageTest, DamagedNotesOfAHeldFileAreDecidedAtOnceAndSetAsideOnceItLetsGo) {
    ShortBusyWait shortWait;
    constexpr int kLogs = 5;
    std::filesystem::path file;
    {
        DIZLogDBStorage storage;
        file = storage.dbFileURL();
    }
    ASSERT_NO_FATAL_FAILURE(endAfterStoringKeptLogs(home.path(), file, kLogs));
    sqlite_test::damageRootPageOf(file, "held_records_stored");
    ASSERT_NE(sqlite_test::exec(file, "SELECT row FROM held_records_stored WHERE record = 1"), SQLITE_OK);
    std::optional<DIZLogDBStorage> launch;
    {
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        launch.emplace();
        const Loaded sent = load(*launch, "Analytics", 1000);
        EXPECT_EQ(sent.names, numbered(kLogs)) << "the file's rows only";
        launch->deleteLogsWithBatchId(*sent.batchId, "Analytics");
        EXPECT_EQ(launch->heldLogCount(), 0u);
        EXPECT_TRUE(textsWith(logs, "cannot be set aside either").empty());
    }
    EXPECT_EQ(launch->countLogs(), 0u);
    EXPECT_EQ(
        sqlite_test::scalar(file, "SELECT count(*) FROM sqlite_master WHERE name = 'held_records_stored'"),
        "0");
    EXPECT_EQ(textsWith(logs, "(held_records_stored) cannot be used").size(), 1u);
    EXPECT_EQ(
        textsWith(logs, "The notes table held_records_stored that could not be used is set aside as ").size(),
        1u);
    EXPECT_TRUE(textsWith(logs, "cannot be set aside either").empty());
    launch.reset();
    DIZLogCapture captured;
    DIZLogDBStorage after;
    EXPECT_TRUE(load(after, "Analytics", 1000).names.empty());
    EXPECT_TRUE(textsWith(captured, "held_records_stored").empty());
}

// Logs kept while the file was held (a replayed one among them) are taken up by the next launch, whose
// notes tables can be read but not written, cannot be read, or refuse a note by rolling back all that
// was stored with it. A note that fails for good is decided, said once and its table set aside: the
// logs are stored at once; whatever the failure, each is handed out once, none stored twice.
TEST_F(DIZLogDBStorageTest, KeptLogsWhoseNotesFailForGoodAreEachStoredOnce) {
    ShortBusyWait shortWait;
    const struct {
        const char* table;
        const char* sql;
        bool storedAtOnce;
    } cases[] = {
        {"held_records_stored",
         "CREATE TABLE held_records_stored (record INTEGER PRIMARY KEY, row INTEGER NOT NULL, extra NOT "
         "NULL)",
         true},
        {"replayed_logs_stored",
         "CREATE TABLE replayed_logs_stored (n INTEGER PRIMARY KEY AUTOINCREMENT, digest TEXT UNIQUE NOT "
         "NULL, "
         "row INTEGER NOT NULL, extra NOT NULL)",
         true},
        {"replayed_logs_stored", "CREATE TABLE replayed_logs_stored (note TEXT)", true},
        {"held_records_stored",
         "CREATE TABLE held_records_stored (record INTEGER PRIMARY KEY, row INTEGER NOT NULL); "
         "CREATE TRIGGER refuse_notes BEFORE INSERT ON held_records_stored "
         "BEGIN SELECT RAISE(ROLLBACK, 'refused'); END",
         false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.sql);
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path file;
        {
            DIZLogDBStorage storage;
            file = storage.dbFileURL();
            store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                        store_held::Hold::WriteLock);
            ASSERT_TRUE(other.held());
            ASSERT_TRUE(storage.saveLog(namedLog("replayed"), "Analytics", kNormal | kDIZFlagsReplayed));
            ASSERT_TRUE(storage.saveLog(namedLog("plain"), "Analytics", kNormal));
            ASSERT_EQ(storage.heldLogCount(), 2u);
        }
        ASSERT_EQ(sqlite_test::exec(file, each.sql), SQLITE_OK);
        DIZLogCapture captured;
        DIZLogDBStorage nextLaunch;
        if (each.storedAtOnce) {
            EXPECT_EQ(nextLaunch.heldLogCount(), 0u);
            EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "2");
            const auto said = textsWith(captured, std::string("(") + each.table + ") cannot be used");
            ASSERT_EQ(said.size(), 1u);
            EXPECT_EQ(said[0].find("sent twice") != std::string::npos,
                      std::string_view(each.table) == "replayed_logs_stored")
                << said[0];
            EXPECT_EQ(textsWith(captured, std::string("The notes table ") + each.table).size(), 1u);
        }
        EXPECT_EQ(load(nextLaunch, "Analytics", 10).names, (std::vector<std::string>{"replayed", "plain"}));
        EXPECT_TRUE(load(nextLaunch, "Analytics", 10).names.empty());
    }
}

// A replayed log saved while the file is free, its notes table refusing the note, unreadable, or
// unreadable and impossible to set aside (a view that names a column it lacks stops a rename): each
// log is stored at once, the table set aside within the same save where it can be, and each failure
// said once however many logs meet it.
TEST_F(DIZLogDBStorageTest, AReplayedLogWhoseNotesFailForGoodIsStoredAtOnce) {
    ShortBusyWait shortWait;
    const struct {
        const char* name;
        const char* sql;
        bool damageRootPage;
        const char* done;
    } cases[] = {
        {"a note refused",
         "DROP TABLE replayed_logs_stored; CREATE TABLE replayed_logs_stored (n INTEGER PRIMARY KEY "
         "AUTOINCREMENT, digest TEXT UNIQUE NOT NULL, row INTEGER NOT NULL, extra NOT NULL)",
         false, "The notes table replayed_logs_stored that could not be used is dropped"},
        {"root page overwritten", "", true,
         "The notes table replayed_logs_stored that could not be used is set aside as"},
        {"root page overwritten, a view of it stops the rename",
         "CREATE VIEW names_a_lost_column AS SELECT lost FROM replayed_logs_stored", true,
         "The notes table replayed_logs_stored that cannot be used cannot be set aside either"},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path file;
        {
            DIZLogDBStorage storage;
            file = storage.dbFileURL();
            ASSERT_TRUE(storage.saveLog(namedLog("earlier"), "Earlier", kNormal | kDIZFlagsReplayed));
        }
        if (*each.sql) {
            ASSERT_EQ(sqlite_test::exec(file, each.sql), SQLITE_OK);
        }
        if (each.damageRootPage) sqlite_test::damageRootPageOf(file, "replayed_logs_stored");
        DIZLogCapture captured;
        DIZLogDBStorage storage;
        const std::vector<std::string> names = {"r0", "r1", "r2"};
        for (size_t i = 0; i < names.size(); ++i) {
            ASSERT_TRUE(storage.saveLog(namedLog(names[i]), "Analytics", kNormal | kDIZFlagsReplayed));
            EXPECT_EQ(storage.heldLogCount(), 0u);
            EXPECT_EQ(textsWith(captured, each.done).size(), 1u) << "after log " << i;
        }
        EXPECT_EQ(textsWith(captured, "(replayed_logs_stored) cannot be used").size(), 1u);
        EXPECT_EQ(load(storage, "Analytics").names, names);
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs WHERE groupId = 'Analytics'"), "3");
    }
}

namespace {
// sqlite's own file layer, made the default, with its sleep observed: a busy wait sleeps through it,
// so that a test acts at the moment a connection waits for another's lock, and only then.
struct SleepObserved {
    static inline sqlite3_vfs* base = nullptr;
    static inline sqlite3_vfs observed{};
    static inline std::function<void()> atTheFirstSleep;

    static int sleep(sqlite3_vfs*, int microseconds) {
        if (auto act = std::exchange(atTheFirstSleep, nullptr)) act();
        return base->xSleep(base, microseconds);
    }
    explicit SleepObserved(std::function<void()> act) {
        if (!base) {
            base = sqlite3_vfs_find(nullptr);
            observed = *base;
            observed.zName = "sleep-observed";
            observed.xSleep = &sleep;
        }
        atTheFirstSleep = std::move(act);
        sqlite3_vfs_register(&observed, 1);
    }
    ~SleepObserved() {
        atTheFirstSleep = nullptr;
        sqlite3_vfs_register(base, 1);
    }
};
}  // namespace

// Another program reshapes the notes table while the store waits for the write lock, after the
// store read the notes sound: the failure it meets inside its transaction is decided as any other
// that lasts, and the replayed log is stored at once rather than held to the pace of a failing file.
TEST_F(DIZLogDBStorageTest, NotesReshapedWhileTheStoreWaitsForTheLockFailForGoodInsideItsTransaction) {
    ScopedManualClock clock;
    DIZLogDBStorage storage;
    const auto file = storage.dbFileURL();
    ASSERT_TRUE(storage.saveLog(namedLog("earlier"), "Earlier", kNormal | kDIZFlagsReplayed));
    sqlite3* other = sqlite_test::open(file);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    bool reshaped = false;
    SleepObserved waiting([&] {
        reshaped =
            sqlite3_exec(other,
                         "DROP TABLE replayed_logs_stored; CREATE TABLE replayed_logs_stored (note TEXT); "
                         "COMMIT",
                         nullptr, nullptr, nullptr) == SQLITE_OK;
    });
    DIZLogCapture captured;
    ASSERT_TRUE(storage.saveLog(namedLog("replayed"), "Analytics", kNormal | kDIZFlagsReplayed));
    sqlite3_close(other);
    ASSERT_TRUE(reshaped) << "the store never waited for the lock";
    EXPECT_EQ(storage.heldLogCount(), 0u);
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs WHERE groupId = 'Analytics'"), "1");
    EXPECT_EQ(textsWith(captured, "(replayed_logs_stored) cannot be used").size(), 1u);
    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"replayed"});
}

// A run that stored a log and crashed before the log's crash-time buffer slot was freed (the commit
// still syncing) leaves it both stored and buffered: its replay at the next start is that row and is
// not stored again, under whichever unit; a replayed log that no row of an earlier run holds is stored.
TEST_F(DIZLogDBStorageTest, AReplayOfALogThatARowHoldsIsThatRow) {
    {
        DIZLogDBStorage crashedRun;
        ASSERT_TRUE(crashedRun.saveLog(namedLog("committed"), "Analytics", kNormal));
    }
    DIZLogDBStorage nextLaunch;
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("committed"), "CrashesBuffer", kNormal | kDIZFlagsReplayed));
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("only buffered"), "CrashesBuffer", kNormal | kDIZFlagsReplayed));
    // A log of this launch that reads alike is a log of its own, not the replayed one.
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("twin"), "Analytics", kNormal));
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("twin"), "CrashesBuffer", kNormal | kDIZFlagsReplayed));
    EXPECT_EQ(nextLaunch.countLogs(), 4u);
    EXPECT_EQ(load(nextLaunch, "Analytics", 10).names, (std::vector<std::string>{"committed", "twin"}));
    EXPECT_EQ(load(nextLaunch, "CrashesBuffer", 10).names,
              (std::vector<std::string>{"only buffered", "twin"}));
}

// The same replay while another program holds the file for writing is answered from that row at
// once, as the file can still be read: nothing is kept beside it to wait for the file.
TEST_F(DIZLogDBStorageTest, AReplayOfALogThatARowHoldsIsThatRowWhileTheFileIsHeldForWriting) {
    ShortBusyWait shortWait;
    const std::filesystem::path file = madeStoreFile();
    {
        DIZLogDBStorage crashedRun;
        ASSERT_TRUE(crashedRun.saveLog(namedLog("committed"), "Analytics", kNormal));
    }
    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                store_held::Hold::WriteLock);
    ASSERT_TRUE(other.held());
    DIZLogDBStorage nextLaunch;
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("committed"), "CrashesBuffer", kNormal | kDIZFlagsReplayed));
    EXPECT_EQ(nextLaunch.heldLogCount(), 0u);
    ASSERT_TRUE(other.release());
    EXPECT_EQ(nextLaunch.countLogs(), 1u);
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "1");
}

// A run kept a log beside the file another program held, and ended before the log's crash-time
// buffer slot was freed. The next launch, the file still held, takes the kept log up and replays the
// same log from the buffer: the replay is the kept log, and once the file lets go it is stored once.
TEST_F(DIZLogDBStorageTest, AReplayOfALogAnEarlierRunKeptBesideTheHeldFileIsThatLog) {
    ShortBusyWait shortWait;
    const std::filesystem::path file = madeStoreFile();
    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                store_held::Hold::WriteLock);
    ASSERT_TRUE(other.held());
    {
        DIZLogDBStorage crashedRun;
        ASSERT_TRUE(crashedRun.saveLog(namedLog("kept"), "Analytics", kNormal));
        ASSERT_EQ(crashedRun.heldLogCount(), 1u);
    }
    DIZLogDBStorage nextLaunch;
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("kept"), "CrashesBuffer", kNormal | kDIZFlagsReplayed));
    EXPECT_EQ(nextLaunch.heldLogCount(), 1u);
    ASSERT_TRUE(other.release());
    EXPECT_EQ(nextLaunch.countLogs(), 1u);
    EXPECT_EQ(nextLaunch.heldLogCount(), 0u);
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "1");
}

// The replay of a log that a row of the crashed run holds comes to a launch that opened the file
// while another program kept every reader out, so that nothing could be asked, not even which rows
// are the earlier runs'. Once the file lets go, the kept replay is found to be that row and is not
// stored again; a replay that no earlier row holds is stored, also where a row this launch stored
// holds its text.
TEST_F(DIZLogDBStorageTest, AReplayKeptWhileReadersWereKeptOutIsStillTheRowThatHoldsIt) {
    ShortBusyWait shortWait;
    std::filesystem::path file;
    {
        DIZLogDBStorage crashedRun;
        file = crashedRun.dbFileURL();
        ASSERT_TRUE(crashedRun.saveLog(namedLog("committed"), "Analytics", kNormal));
    }
    std::optional<store_held::StoreHeldByAnotherProcess> other;
    other.emplace("DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::ReadersKeptOut);
    ASSERT_TRUE(other->held());
    DIZLogDBStorage nextLaunch;
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("committed"), "CrashesBuffer", kNormal | kDIZFlagsReplayed));
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("only buffered"), "CrashesBuffer", kNormal | kDIZFlagsReplayed));
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("twin"), "Analytics", kNormal));
    EXPECT_EQ(nextLaunch.heldLogCount(), 3u);
    ASSERT_TRUE(other->release());
    other.reset();
    EXPECT_EQ(nextLaunch.countLogs(), 3u);
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("twin"), "CrashesBuffer", kNormal | kDIZFlagsReplayed));
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "4");
    EXPECT_EQ(load(nextLaunch, "Analytics", 10).names, (std::vector<std::string>{"committed", "twin"}));
    EXPECT_EQ(load(nextLaunch, "CrashesBuffer", 10).names,
              (std::vector<std::string>{"only buffered", "twin"}));
}

namespace {
// Runs `work` once, on the thread of the connection, as the next transaction that asks for a store's
// write lock begins, before it has it: between what a save reads first and its write. Only
// connections opened while it lives are watched.
class AtTheNextWriteBegun {
  public:
    AtTheNextWriteBegun() {
        active() = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    ~AtTheNextWriteBegun() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        active() = nullptr;
    }
    AtTheNextWriteBegun(const AtTheNextWriteBegun&) = delete;
    AtTheNextWriteBegun& operator=(const AtTheNextWriteBegun&) = delete;

    void arm(std::function<void()> work) { work_ = std::move(work); }
    bool ran() const { return ran_; }

  private:
    static AtTheNextWriteBegun*& active() {
        static AtTheNextWriteBegun* current = nullptr;
        return current;
    }
    static int install(sqlite3* db, char**, const void*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &traced, nullptr);
        return SQLITE_OK;
    }
    static int traced(unsigned, void*, void*, void* text) {
        AtTheNextWriteBegun* self = active();
        if (self && self->work_ && std::string_view(static_cast<const char*>(text)) == "BEGIN IMMEDIATE") {
            self->ran_ = true;
            std::exchange(self->work_, nullptr)();
        }
        return 0;
    }
    std::function<void()> work_;
    bool ran_ = false;
};
}  // namespace

// A replay whose save could read nothing of the file (another program kept every reader out since
// it opened) comes to its write just as that program lets go, and a row of the same log is
// committed in that moment: found inside the write's own transaction, the replay is that row.
TEST_F(DIZLogDBStorageTest, AReplayOfALogCommittedJustBeforeItsWriteIsThatRow) {
    ShortBusyWait shortWait;
    const std::filesystem::path file = madeStoreFile();
    AtTheNextWriteBegun atTheWrite;
    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                store_held::Hold::ReadersKeptOut);
    ASSERT_TRUE(other.held());
    DIZLogDBStorage nextLaunch;
    atTheWrite.arm([&] {
        ASSERT_TRUE(other.release());
        DIZLogDBStorage crashedRun;
        ASSERT_TRUE(crashedRun.saveLog(namedLog("committed"), "Analytics", kNormal));
    });
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("committed"), "CrashesBuffer", kNormal | kDIZFlagsReplayed));
    ASSERT_TRUE(atTheWrite.ran());
    EXPECT_EQ(nextLaunch.heldLogCount(), 0u);
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "1");
    EXPECT_EQ(load(nextLaunch, "Analytics", 10).names, std::vector<std::string>{"committed"});
    EXPECT_TRUE(load(nextLaunch, "CrashesBuffer", 10).names.empty());
}

// A replayed log whose notes cannot be read for good is taken as not stored as it is saved: kept while
// the file is held for writing, it goes out even once the file cannot be read at all (something else
// stands at its path), and once the file is back its delivery leaves nothing of it behind.
TEST_F(DIZLogDBStorageTest, AReplayWhoseNotesAreDecidedGoesOutWhileTheFileCannotBeRead) {
    ShortBusyWait shortWait;
    ScopedManualClock clock;
    DIZLogDBStorage storage;
    const auto file = storage.dbFileURL();
    ASSERT_EQ(sqlite_test::exec(file, "CREATE TABLE replayed_logs_stored (note TEXT)"), SQLITE_OK);
    {
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        ASSERT_TRUE(storage.saveLog(namedLog("replayed"), "Buffer", kNormal | kDIZFlagsReplayed));
        EXPECT_EQ(storage.heldLogCount(), 1u);
    }
    const std::filesystem::path aside = file.string() + ".aside";
    std::filesystem::rename(file, aside);
    std::filesystem::create_directory(file);
    const Loaded sent = load(storage, "Buffer", 10);
    EXPECT_EQ(sent.names, std::vector<std::string>{"replayed"});
    std::filesystem::remove(file);
    std::filesystem::rename(aside, file);
    clock->advance(PendingRowDeletions::kRetryPaceSeconds);
    ASSERT_TRUE(sent.batchId);
    storage.deleteLogsWithBatchId(*sent.batchId, "Buffer");
    EXPECT_EQ(storage.countLogs(), 0u);
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "0");
}

// A launch replayed a log and ended after the store took it, before the replayed file was emptied; the
// next launch replays it again while the file cannot even be read (here: something else stands at
// its path). The log is kept but handed out by no load, since the file may hold it; once the file is
// back, the save of the kept logs finds it there and it goes once.
TEST_F(DIZLogDBStorageTest, AReplayTheFileCannotBeAskedAboutWaitsUntilItCan) {
    ShortBusyWait shortWait;
    ScopedManualClock clock;
    std::filesystem::path file;
    {
        DIZLogDBStorage storage;
        file = storage.dbFileURL();
    }
    const pid_t child = spawnThisTestBinary(
        "DIZLogDBStorageChild.ReplaysALogAndEnds",
        {.environment = {"DIZ_STORAGE_CHILD_HOME=" + home.path().string(), "DIZ_STORAGE_CHILD_END=stored"},
         .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == kEndedAfterTheCommit)
        << "status " << status.value_or(-1);

    DIZLogDBStorage nextLaunch;
    const std::filesystem::path aside = file.string() + ".aside";
    std::filesystem::rename(file, aside);
    std::filesystem::create_directory(file);
    ASSERT_TRUE(nextLaunch.saveLog(namedLog("replayed"), "Buffer", kNormal | kDIZFlagsReplayed));
    EXPECT_EQ(nextLaunch.heldLogCount(), 1u);
    EXPECT_TRUE(load(nextLaunch, "Buffer", 10).names.empty());
    std::filesystem::remove(file);
    std::filesystem::rename(aside, file);

    clock->advance(PendingRowDeletions::kRetryPaceSeconds);
    EXPECT_EQ(nextLaunch.countLogs(), 1u);
    EXPECT_EQ(nextLaunch.heldLogCount(), 0u);
    EXPECT_EQ(load(nextLaunch, "Buffer", 10).names, std::vector<std::string>{"replayed"});
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "1");
}

constexpr size_t kDeliveredBeforeThePowerGoes = 10;

// The first launch after an upgrade takes up the file the earlier version kept its logs in, and is
// killed (SIGKILL) at each of the syncs it makes in turn, with the store free and with the store held
// by another program: the next launch has every one of those logs once, none lost and none twice, and
// the earlier file is gone. Or it delivers the first batch of them as well, and the power goes at any
// of its syncs or after the last (every write and every directory entry not synced lost): the next
// launch has the logs not delivered once, the batch at most once and not at all once delivered.
class DIZLogDBStorageUpgradeTest : public DIZLogDBStorageTest,
                                   public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(DIZLogDBStorageUpgradeTest, AFirstLaunchAfterAnUpgradeKilledAtAnyOfItsSyncsKeepsEachEarlierLogOnce) {
    ShortBusyWait shortWait;
    const std::vector<std::string> expected = numbered(40);
    const auto [powerCut, held] = GetParam();
    for (int sync = 1;; ++sync) {
        SCOPED_TRACE(std::string(held ? "store held" : "store free") +
                     (powerCut ? ", power cut at sync " : ", killed at sync ") + std::to_string(sync));
        ASSERT_LE(sync, 30) << "the launch never ended";
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path file, earlier;
        {
            DIZLogDBStorage storage;
            file = storage.dbFileURL();
            earlier = storage.earlierHeldLogsFile();
        }
        writeFile(earlier, earlierHeldLogsOf(expected));
        std::optional<store_held::StoreHeldByAnotherProcess> other;
        if (held) {
            other.emplace("DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::WriteLock);
            ASSERT_TRUE(other->held());
        }
        std::vector<std::string> environment = {"DIZ_STORAGE_CHILD_HOME=" + ownHome.path().string(),
                                                "DIZ_STORAGE_CHILD_SYNC=" + std::to_string(sync)};
        if (powerCut) environment.push_back("DIZ_STORAGE_CHILD_POWER_CUT=" + file.parent_path().string());
        const pid_t child = spawnThisTestBinary("DIZLogDBStorageChild.TakesUpTheEarlierFileAndIsKilled",
                                                {.environment = environment, .quiet = true});
        ASSERT_GT(child, 0);
        const auto status = waitForChild(child);
        ASSERT_TRUE(status);
        const bool ended = powerCut ? WIFEXITED(*status) && WEXITSTATUS(*status) == kEndedAtDiskSync
                                    : WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
        ASSERT_TRUE(ended || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) << "status " << *status;
        if (other) {
            ASSERT_TRUE(other->release());
        }

        DIZLogDBStorage nextLaunch;
        const std::vector<std::string> names = load(nextLaunch, "Analytics", 1000).names;
        const size_t delivered = expected.size() - std::min(names.size(), expected.size());
        EXPECT_EQ(names, std::vector<std::string>(expected.begin() + delivered, expected.end()));
        EXPECT_TRUE(delivered == 0 || (powerCut && delivered == kDeliveredBeforeThePowerGoes));
        if (powerCut && !ended) {
            EXPECT_EQ(delivered, kDeliveredBeforeThePowerGoes) << "delivered and back";
        }
        EXPECT_EQ(nextLaunch.countLogs(), names.size());
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), std::to_string(names.size()));
        EXPECT_FALSE(std::filesystem::exists(earlier));
        if (!ended || HasFailure()) break;
    }
}

// Killed, or the power cut; the store free, or held by another program: each a case of its own.
INSTANTIATE_TEST_SUITE_P(, DIZLogDBStorageUpgradeTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
                             return std::string(std::get<0>(info.param) ? "PowerCut" : "Killed") +
                                    (std::get<1>(info.param) ? "StoreHeld" : "StoreFree");
                         });

// Runs only as the child of DIZLogDBStorageUpgradeTest: a
// launch in the home it is given, killed at the sync it is told, or ended as a crash ends it; or, with
// the power cut in the directory it is told at that sync or after its end, delivering a batch first.
TEST(DIZLogDBStorageChild, TakesUpTheEarlierFileAndIsKilled) {
    const char* home = std::getenv("DIZ_STORAGE_CHILD_HOME");
    const char* sync = std::getenv("DIZ_STORAGE_CHILD_SYNC");
    if (!home || !sync) GTEST_SKIP() << "runs as a child process only";
    const ChildLaunch launch(home);
    const char* directory = std::getenv("DIZ_STORAGE_CHILD_POWER_CUT");
    if (directory) {
        cutPowerAtDiskSync(std::strtoull(sync, nullptr, 10), PowerCut::LosesWhatWasNotSynced, directory);
    } else {
        endProcessAtDiskSync(std::strtoull(sync, nullptr, 10), SIGKILL);
    }
    DIZLogDBStorage storage;
    if (directory) {
        const Loaded batch = load(storage, "Analytics", kDeliveredBeforeThePowerGoes);
        if (batch.batchId) storage.deleteLogsWithBatchId(*batch.batchId, "Analytics");
        power_cut::powerGoes();
    }
    std::_Exit(0);
}

// Runs only as the child of APowerCutAtAnySyncOfTheLaunchAfterAFullDiskSendsNoDeliveredLogAgain: a
// launch in the home it is given that delivers one log, the power going at the sync it is told or
// after its end.
TEST(DIZLogDBStorageChild, DeliversOneLogAndThePowerGoes) {
    const char* home = std::getenv("DIZ_STORAGE_CHILD_HOME");
    const char* sync = std::getenv("DIZ_STORAGE_CHILD_SYNC");
    const char* directory = std::getenv("DIZ_STORAGE_CHILD_POWER_CUT");
    if (!home || !sync || !directory) GTEST_SKIP() << "runs as a child process only";
    const ChildLaunch launch(home);
    const char* cut = std::getenv("DIZ_STORAGE_CHILD_CUT");
    cutPowerAtDiskSync(std::strtoull(sync, nullptr, 10),
                       cut ? static_cast<PowerCut>(std::atoi(cut)) : PowerCut::LosesWhatWasNotSynced,
                       directory);
    DIZLogDBStorage storage;
    const Loaded batch = load(storage, "Analytics", 1);
    if (batch.batchId) storage.deleteLogsWithBatchId(*batch.batchId, "Analytics");
    power_cut::powerGoes();
    std::_Exit(0);
}

// A kill or a power loss in the middle of the write that records the earlier file's logs leaves the
// first of those records whole and the rest cut off anywhere, beside the earlier file still there: the
// next launch records only what is missing and has each log once.
TEST_F(DIZLogDBStorageTest, RecordsOfTheEarlierFileCutOffAnywhereAreCompletedOnce) {
    ShortBusyWait shortWait;
    const std::vector<std::string> expected = numbered(12);
    const std::string earlierContents = earlierHeldLogsOf(expected);
    std::string recorded;
    {
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path file, earlier;
        {
            DIZLogDBStorage storage;
            file = storage.dbFileURL();
            earlier = storage.earlierHeldLogsFile();
        }
        writeFile(earlier, earlierContents);
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        DIZLogDBStorage takingUp;
        ASSERT_FALSE(std::filesystem::exists(earlier));
        recorded = readFile(takingUp.heldLogsFile());
        ASSERT_TRUE(other.release());
    }
    const size_t header = std::string_view("held records 1\n").size();
    for (const size_t cut :
         {size_t{0}, header - 4, header, header + 9, recorded.size() / 5, recorded.size() / 2,
          recorded.size() * 4 / 5, recorded.size() - 1, recorded.size()}) {
        SCOPED_TRACE("records cut after " + std::to_string(cut) + " of " + std::to_string(recorded.size()) +
                     " bytes");
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path earlier, records;
        {
            DIZLogDBStorage storage;
            earlier = storage.earlierHeldLogsFile();
            records = storage.heldLogsFile();
        }
        writeFile(earlier, earlierContents);
        writeFile(records, recorded.substr(0, cut));
        DIZLogDBStorage nextLaunch;
        EXPECT_EQ(load(nextLaunch, "Analytics", 1000).names, expected);
        EXPECT_EQ(nextLaunch.countLogs(), expected.size());
        EXPECT_FALSE(std::filesystem::exists(earlier));
    }

    // Cut off half-way, and the disk full at the next launch: the records whole so far wait with the
    // file, handed out by no load, until the rest can be recorded.
    ScopedManualClock clock;
    TestHome ownHome{DIZHostBundle()};
    SmallDiskHome smallHome(ownHome.path());
    if (!smallHome.disk.unavailable.empty()) GTEST_SKIP() << smallHome.disk.unavailable;
    std::filesystem::path earlier, records;
    {
        DIZLogDBStorage storage;
        earlier = storage.earlierHeldLogsFile();
        records = storage.heldLogsFile();
    }
    writeFile(earlier, earlierContents);
    writeFile(records, recorded.substr(0, recorded.size() / 2));
    std::filesystem::remove(records.string() + ".reserve");
    smallHome.disk.fillLeaving(0);
    DIZLogDBStorage nextLaunch;
    EXPECT_TRUE(load(nextLaunch, "Analytics", 1000).names.empty());
    EXPECT_TRUE(std::filesystem::exists(earlier));
    std::filesystem::remove(smallHome.disk.path() / "filler");
    clock->advance(PendingRowDeletions::kRetryPaceSeconds);
    EXPECT_EQ(nextLaunch.countLogs(), expected.size());
    EXPECT_EQ(load(nextLaunch, "Analytics", 1000).names, expected);
    EXPECT_FALSE(std::filesystem::exists(earlier));
}

// While no record can take the earlier file's logs (every place beside the store taken by something
// else, a disk full past the reserve), the file stays and none of its logs goes anywhere, not even
// into a free store: each would come back with the file. Once records can take them (a full disk
// freed within the run, a place freed by the next launch) they are recorded, the file goes, and each
// log is stored and handed out once.
TEST_F(DIZLogDBStorageTest, TheEarlierFileStaysUntilEachOfItsLogsIsRecorded) {
    ShortBusyWait shortWait;
    ScopedManualClock clock;
    const std::vector<std::string> expected = numbered(10);
    const auto places = [](const std::filesystem::path& records) {
        std::vector<std::filesystem::path> all = {records};
        for (int place = 2; place <= HeldRecords::kPlaces; ++place)
            all.push_back(records.string() + "-" + std::to_string(place));
        return all;
    };
    for (const bool fullDisk : {false, true}) {
        SCOPED_TRACE(fullDisk ? "a full disk" : "no place beside the store");
        TestHome ownHome{DIZHostBundle()};
        std::optional<SmallDiskHome> smallHome;
        if (fullDisk) {
            smallHome.emplace(ownHome.path());
            if (!smallHome->disk.unavailable.empty()) GTEST_SKIP() << smallHome->disk.unavailable;
        }
        std::filesystem::path earlier, records;
        {
            DIZLogDBStorage storage;
            earlier = storage.earlierHeldLogsFile();
            records = storage.heldLogsFile();
        }
        writeFile(earlier, earlierHeldLogsOf(expected));
        if (fullDisk) {
            std::filesystem::remove(records.string() + ".reserve");
            smallHome->disk.fillLeaving(0);
        } else {
            for (const auto& place : places(records)) std::filesystem::create_directories(place);
        }
        std::optional<DIZLogDBStorage> storage;
        for (int launch = 0; launch < 2; ++launch) {
            SCOPED_TRACE("launch " + std::to_string(launch));
            storage.emplace();
            EXPECT_TRUE(load(*storage, "Analytics", 1000).names.empty());
            EXPECT_EQ(storage->countLogs(), 0u);
            EXPECT_TRUE(std::filesystem::exists(earlier));
        }
        if (fullDisk) {
            std::filesystem::remove(smallHome->disk.path() / "filler");
            clock->advance(PendingRowDeletions::kRetryPaceSeconds);
        } else {
            for (const auto& place : places(records)) std::filesystem::remove(place);
            storage.emplace();
        }
        EXPECT_EQ(storage->countLogs(), expected.size());
        EXPECT_FALSE(std::filesystem::exists(earlier));
        EXPECT_EQ(load(*storage, "Analytics", 1000).names, expected);
        EXPECT_EQ(sqlite_test::scalar(storage->dbFileURL(), "SELECT count(*) FROM logs"),
                  std::to_string(expected.size()));
    }
}

namespace {
// A file that cannot be removed while this lasts: made a mount point of itself, it answers EBUSY.
class Unremovable {
  public:
    explicit Unremovable(std::filesystem::path path) : path_(std::move(path)) {
        mounted_ = ::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~Unremovable() { release(); }
    bool mounted() const { return mounted_; }
    void release() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
        mounted_ = false;
    }

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
};
}  // namespace

// The earlier version's file cannot be removed (a mount stands on it) at the launches after the
// upgrade. Waiting for it would hold its logs back for as long as it stands: the first launch takes
// them in, notes the file's digest among the held records, says so in one line and sends them (here
// at the next launch: another program held the store for the whole of the first). No launch takes the
// same file in again while it stands; one that can remove it does so and says nothing. A file the
// earlier version wrote at that path meanwhile is another file, whose entries are not taken for those
// of the first while the first one's logs are still held. Every log reaches the collector once.
TEST_F(DIZLogDBStorageTest, AnEarlierFileThatCannotBeRemovedIsTakenInOnce) {
    ShortBusyWait shortWait;
    std::filesystem::path earlier, file, records;
    {
        DIZLogDBStorage storage;
        earlier = storage.earlierHeldLogsFile();
        file = storage.dbFileURL();
        records = storage.heldLogsFile();
    }
    writeFile(earlier, earlierHeldLogsOf({"a0", "a1", "a2"}));
    std::map<std::string, int> delivered;
    const auto deliver = [&](DIZLogDBStorage& storage) {
        const Loaded sent = load(storage, "Analytics", 1000);
        for (const auto& name : sent.names) ++delivered[name];
        if (sent.batchId) storage.deleteLogsWithBatchId(*sent.batchId, "Analytics");
        return sent.names;
    };
    const std::string said =
        earlier.string() +
        " cannot be removed (Device or resource busy); the logs it kept go out all the same, "
        "and no later launch takes this file in again while it stands.";
    Unremovable standing(earlier);
    if (!standing.mounted()) GTEST_SKIP() << "this machine lets no file be made a mount point";
    {
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        {
            DIZLogCapture captured;
            DIZLogDBStorage launch;
            EXPECT_EQ(launch.heldLogCount(), 3u);
            EXPECT_EQ(textsWith(captured, said).size(), 1u);
            ASSERT_TRUE(launch.saveLog(namedLog("kept"), "Analytics", kNormal));
            EXPECT_EQ(launch.heldLogCount(), 4u);
        }
        ASSERT_TRUE(other.release());
    }
    // Written through the mount: the same path, another file.
    writeFile(earlier, earlierHeldLogsOf({"b0", "b1", "b2"}));
    const std::vector<std::vector<std::string>> sentAt = {
        {"a0", "a1", "a2", "kept", "b0", "b1", "b2", "new1"}, {"new2"}, {"new3"}};
    for (int launch = 1; launch <= 3; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        if (launch == 3) standing.release();
        DIZLogCapture captured;
        DIZLogDBStorage next;
        ASSERT_TRUE(next.saveLog(namedLog("new" + std::to_string(launch)), "Analytics", kNormal));
        EXPECT_EQ(deliver(next), sentAt[launch - 1]);
        EXPECT_EQ(textsWith(captured, "cannot be removed").size(), launch == 1 ? 1u : 0u);
        EXPECT_EQ(std::filesystem::exists(earlier), launch < 3);
        // Nothing is held once the file is gone, its digest's record included.
        EXPECT_EQ(std::filesystem::exists(records), launch < 3);
    }
    for (const auto& [name, times] : delivered) EXPECT_EQ(times, 1) << name;
    EXPECT_EQ(delivered.size(), 10u);
}

// The record that an earlier version's file was taken in lasts exactly as long as a file of that
// digest stands at its path: struck with the file the launch removes, kept while it cannot be
// removed, and struck once it is gone, holds no logs, or is another file of logs; a file that came
// back with the same digest would otherwise never be taken in, and the records would never go.
TEST_F(DIZLogDBStorageTest, AnEarlierFileIsNotedAsTakenInForExactlyAsLongAsItStands) {
    ShortBusyWait shortWait;
    using Change = std::function<void(const std::filesystem::path&, Unremovable&)>;
    const struct {
        const char* name;
        bool removable;
        Change change;
        size_t notedAfterTheNextLaunch;
    } cases[] = {
        {"removed by the launch that took it in", true, [](const auto&, auto&) {}, 0},
        {"unremovable and left as it is", false, [](const auto&, auto&) {}, 1},
        {"gone since", false,
         [](const auto& earlier, auto& standing) {
             standing.release();
             std::filesystem::remove(earlier);
         },
         0},
        {"holding no logs since", false, [](const auto& earlier, auto&) { writeFile(earlier, "notes\n"); },
         0},
        {"another file of logs since", false,
         [](const auto& earlier, auto&) { writeFile(earlier, earlierHeldLogsOf({"b0"})); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path earlier, records;
        {
            DIZLogDBStorage storage;
            earlier = storage.earlierHeldLogsFile();
            records = storage.heldLogsFile();
        }
        const auto noted = [&] {
            size_t count = 0;
            for (const auto& record :
                 HeldRecords(records, DIZLogDBStorage::kMaxHeldRecordsFileBytes).takeUp())
                count += record.bytes.starts_with("earlier held logs taken in") ? 1 : 0;
            return count;
        };
        writeFile(earlier, earlierHeldLogsOf({"a0", "a1"}));
        Unremovable standing(earlier);
        if (!standing.mounted()) GTEST_SKIP() << "this machine lets no file be made a mount point";
        if (c.removable) standing.release();
        { DIZLogDBStorage launch; }
        EXPECT_EQ(std::filesystem::exists(earlier), !c.removable);
        EXPECT_EQ(noted(), c.removable ? 0u : 1u);
        c.change(earlier, standing);
        { DIZLogDBStorage next; }
        EXPECT_EQ(noted(), c.notedAfterTheNextLaunch);
    }
}

// Where the store can make no file (something else stands where its directory goes), nothing but
// memory keeps its logs: no line says they are kept beside it, one says they are in memory alone, and
// the exit counts them as lost.
TEST_F(DIZLogDBStorageTest, AStoreWithNoFileSaysItsLogsAreInMemoryAlone) {
    const auto directory = DIZUtility::dudIzizozDirectoryURL();
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory.parent_path());
    writeFile(directory, "not a directory");
    DIZLogCapture captured;
    DIZLogDBStorage storage;
    ASSERT_TRUE(storage.dbFileURL().empty());
    ASSERT_TRUE(storage.saveLog(namedLog("a"), "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("b"), "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("c"), "Other", kNormal));
    EXPECT_TRUE(textsWith(captured, "kept beside").empty());
    EXPECT_EQ(textsWith(captured, "(the store has no file to keep them beside); it is kept in memory").size(),
              1u);
    EXPECT_EQ(storage.logsOnlyInMemory(), 3u);
    // Those delivered, or dropped with their group, leave the count that an exit which cannot wait
    // says are lost.
    const Loaded sent = load(storage, "Analytics", 1);
    ASSERT_EQ(sent.names, std::vector<std::string>{"a"});
    storage.deleteLogsWithBatchId(*sent.batchId, "Analytics");
    EXPECT_EQ(storage.logsOnlyInMemory(), 2u);
    EXPECT_EQ(storage.deleteLogsWithGroupId("Other").size(), 1u);
    EXPECT_EQ(storage.logsOnlyInMemory(), 1u);
    EXPECT_FALSE(storage.writeBackLongLog());
    EXPECT_TRUE(captured.contains("1 log(s) the store could not take and no file could keep are lost."));
}

// Logs an earlier run kept past what memory may hold while the file is held stay where they are, on
// the disk: the exit counts none of them as lost, and a later launch stores each once.
TEST_F(DIZLogDBStorageTest, LogsTakenUpPastTheMemoryBoundAreNotCountedAsLostAtExit) {
    ShortBusyWait shortWait;
    std::filesystem::path file, records;
    {
        DIZLogDBStorage storage;
        file = storage.dbFileURL();
        records = storage.heldLogsFile();
    }
    // Four logs of 1.33 MB of archive text each, where memory holds 4 MiB of it.
    const std::string all = earlierHeldLogsOf({"0", "1", "2", "3"}, "Analytics", 1000 * 1000);
    std::vector<std::string> lines;
    for (size_t at = all.find('\n') + 1; at < all.size();) {
        const size_t end = all.find('\n', at);
        lines.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    {
        HeldRecords written(records, DIZLogDBStorage::kMaxHeldRecordsFileBytes);
        written.takeUp();
        for (const auto& line : lines) ASSERT_NE(written.append(line), 0u);
    }
    {
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        DIZLogCapture captured;
        DIZLogDBStorage launch;
        EXPECT_EQ(launch.heldLogCount(), 3u);
        EXPECT_TRUE(launch.writeBackLongLog());
        EXPECT_TRUE(textsWith(captured, "are lost").empty());
        ASSERT_TRUE(other.release());
    }
    std::map<std::string, int> delivered;
    for (int launch = 0; launch < 2; ++launch) {
        DIZLogDBStorage next;
        const Loaded sent = load(next, "Analytics", 1000);
        for (const auto& name : sent.names) ++delivered[name];
        if (sent.batchId) next.deleteLogsWithBatchId(*sent.batchId, "Analytics");
    }
    EXPECT_EQ(delivered, (std::map<std::string, int>{{"0", 1}, {"1", 1}, {"2", 1}, {"3", 1}}));
}

// Taking up the earlier file costs the same few syncs whatever number of logs it holds: they are
// recorded in one write.
TEST_F(DIZLogDBStorageTest, TakingUpTheEarlierFileCostsTheSameSyncsForAnyNumberOfLogs) {
    std::map<int, uint64_t> syncs;
    for (const int count : {1, 40}) {
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path earlier;
        {
            DIZLogDBStorage storage;
            earlier = storage.earlierHeldLogsFile();
        }
        writeFile(earlier, earlierHeldLogsOf(numbered(count)));
        const uint64_t before = diskSyncCount();
        std::optional<DIZLogDBStorage> launch(std::in_place);
        EXPECT_EQ(launch->countLogs(), uint64_t(count));
        syncs[count] = diskSyncCount() - before;
        EXPECT_FALSE(std::filesystem::exists(earlier));
    }
    EXPECT_EQ(syncs[1], syncs[40]);
}

// A store at its cap may have no page left for the note that it holds a kept log or a replayed one:
// the log is stored all the same, at once, rather than rolled back and kept for ever.
TEST_F(DIZLogDBStorageTest, ALogIsStoredAtTheCapEvenWhenItsNoteFindsNoPage) {
    ShortBusyWait shortWait;
    for (const bool replayed : {false, true}) {
        SCOPED_TRACE(replayed ? "replayed" : "kept while the file was held");
        TestHome ownHome{DIZHostBundle()};
        DIZLogDBStorage storage;
        const auto file = storage.dbFileURL();
        ASSERT_TRUE(storage.saveLog(namedLog("first"), "Analytics", kNormal));
        const int64_t pages = std::stoll(sqlite_test::scalar(file, "PRAGMA page_count"));
        std::optional<bool> capped;
        storage.setMaxStorageSize(pages * storage.pageSize(), [&](bool done) { capped = done; });
        ASSERT_EQ(capped, true);
        if (replayed) {
            ASSERT_TRUE(storage.saveLog(namedLog("second"), "Analytics", kNormal | kDIZFlagsReplayed));
        } else {
            store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                        store_held::Hold::WriteLock);
            ASSERT_TRUE(other.held());
            ASSERT_TRUE(storage.saveLog(namedLog("second"), "Analytics", kNormal));
            ASSERT_EQ(storage.heldLogCount(), 1u);
            ASSERT_TRUE(other.release());
        }
        EXPECT_EQ(storage.countLogs(), 2u);
        EXPECT_EQ(storage.heldLogCount(), 0u);
        EXPECT_EQ(load(storage, "Analytics").names, (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(sqlite_test::scalar(file, "PRAGMA page_count"), std::to_string(pages));
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%_stored'"),
                  "0")
            << "the note found a page";
    }
}

// A record that holds no log's values (damaged past its checksum, or written by something else) is
// dropped once and said once: struck, it does not come back at every launch.
TEST_F(DIZLogDBStorageTest, AHeldRecordThatHoldsNoLogIsDroppedOnce) {
    std::filesystem::path records;
    {
        DIZLogDBStorage storage;
        records = storage.heldLogsFile();
    }
    {
        HeldRecords written(records, DIZLogDBStorage::kMaxHeldRecordsFileBytes);
        written.takeUp();
        ASSERT_NE(written.append("no values of a log"), 0u);
    }
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        DIZLogCapture captured;
        DIZLogDBStorage storage;
        EXPECT_EQ(
            captured.contains("1 log(s) kept by an earlier run are damaged on the disk; they are dropped."),
            launch == 0);
        EXPECT_EQ(storage.countLogs(), 0u);
        EXPECT_FALSE(std::filesystem::exists(records));
    }
}

// A file of held logs that a later version wrote is not this version's to read or strike: it is
// left for that version byte for byte and said in one line at each launch.
TEST_F(DIZLogDBStorageTest, ALaterVersionsFileOfHeldLogsIsLeftForItAndSaidOnce) {
    std::filesystem::path records;
    {
        DIZLogDBStorage storage;
        records = storage.heldLogsFile();
    }
    const std::string later = std::string("held records 3\n") + std::string(64, 'l');
    std::ofstream(records, std::ios::binary) << later;
    const std::string said =
        "1 file(s) of logs kept by a later version are left for it as they are: " + records.string();
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE("launch " + std::to_string(launch));
        DIZLogCapture captured;
        {
            DIZLogDBStorage storage;
            EXPECT_EQ(storage.heldLogCount(), 0u);
            ASSERT_TRUE(storage.saveLog(namedLog("a"), "Analytics", kNormal));
        }
        const auto texts = captured.texts();
        EXPECT_EQ(std::count(texts.begin(), texts.end(), said), 1);
        std::ifstream in(records, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == later);
    }
}

TEST_F(DIZLogDBStorageTest, RelativeHomeDirectoryStillReachesTheFile) {
    const std::filesystem::path relative = std::filesystem::relative(home.path());
    ASSERT_TRUE(relative.is_relative());
    EnvironmentOverride environment;
    environment.set("QUORVANE_HOME", relative.c_str());

    DIZLogDBStorage storage;
    EXPECT_TRUE(storage.dbFileURL().is_absolute());
    ASSERT_TRUE(storage.saveLog(namedLog("a"), "Analytics", kNormal));
    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"a"});
    EXPECT_FALSE(logs.contains("Failed to initialize database."));
}

TEST_F(DIZLogDBStorageTest, LoadsHighestPriorityFirstThenOldestAndRoundTripsTheLog) {
    DIZLogDBStorage storage;
    const auto first = namedLog("normal-1");
    ASSERT_TRUE(storage.saveLog(first, "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("critical"), "Analytics", kCritical | 0x100));
    ASSERT_TRUE(storage.saveLog(namedLog("normal-2"), "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("other group"), "Crashes", kNormal));

    const Loaded loaded = load(storage, "Analytics");
    EXPECT_EQ(loaded.names, (std::vector<std::string>{"critical", "normal-1", "normal-2"}));
    EXPECT_FALSE(loaded.more);
    EXPECT_TRUE(loaded.logs[1]->isEqual(*first));
    // Read back from the file, as the next launch reads it.
    DIZLogDBStorage restarted;
    const Loaded fromFile = load(restarted, "Analytics");
    ASSERT_EQ(fromFile.names, loaded.names);
    EXPECT_NE(fromFile.logs[1], first);
    EXPECT_TRUE(fromFile.logs[1]->isEqual(*first));
    EXPECT_EQ(sqlite_test::column(storage.dbFileURL(), "SELECT priority FROM logs ORDER BY id"),
              (std::vector<std::string>{"1", "2", "1", "1"}));
    EXPECT_EQ(storage.countLogs(), 4u);
}

TEST_F(DIZLogDBStorageTest, LoadTellsWhetherMoreRemainAndSkipsPendingBatches) {
    struct Case {
        int stored;
        size_t firstBatch;
        bool moreAfterFirst;
    };
    for (const Case& c : {Case{51, 50, true}, Case{50, 50, false}}) {
        SCOPED_TRACE(c.stored);
        DIZLogDBStorage storage;
        for (int i = 0; i < c.stored; ++i)
            ASSERT_TRUE(storage.saveLog(namedLog(std::to_string(i)), "Analytics", kNormal));

        const Loaded first = load(storage, "Analytics", 50);
        EXPECT_EQ(first.logs.size(), c.firstBatch);
        EXPECT_EQ(first.more, c.moreAfterFirst);
        ASSERT_TRUE(first.batchId);
        EXPECT_EQ(first.batchId->size(), 36u);

        const Loaded second = load(storage, "Analytics", 50);
        EXPECT_EQ(second.logs.size(), static_cast<size_t>(c.stored) - c.firstBatch);
        EXPECT_FALSE(second.more);

        storage.deleteLogsWithBatchId(*first.batchId, "Analytics");
        EXPECT_EQ(storage.countLogs(), static_cast<uint64_t>(c.stored) - c.firstBatch);
        storage.dropDatabase();
    }
}

// Pending ids are matched run by run: a log between two pending ones, or after a gap that a
// delivered batch left, is still loaded, and none of the pending is loaded twice.
TEST_F(DIZLogDBStorageTest, LoadSkipsPendingIdsAroundTheLogsStillToSend) {
    DIZLogDBStorage storage;
    for (const char* name : {"a", "b"}) ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("c"), "Analytics", kCritical));
    for (const char* name : {"d", "e", "f"})
        ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));

    EXPECT_EQ(load(storage, "Analytics", 1).names, std::vector<std::string>{"c"});
    EXPECT_EQ(load(storage, "Analytics", 1).names, std::vector<std::string>{"a"});
    const Loaded delivered = load(storage, "Analytics");
    EXPECT_EQ(delivered.names, (std::vector<std::string>{"b", "d", "e", "f"}));
    ASSERT_TRUE(delivered.batchId);
    storage.deleteLogsWithBatchId(*delivered.batchId, "Analytics");

    ASSERT_TRUE(storage.saveLog(namedLog("g"), "Analytics", kNormal));
    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"g"});
    EXPECT_TRUE(load(storage, "Analytics").names.empty());
}

// Whatever priorities the rows hold (none, a real, a text left by hand) and whichever batches are
// pending between other groups' rows, each load hands out what one sort of every log still waiting,
// by priority from the highest and then by id, would put first.
TEST_F(DIZLogDBStorageTest, LoadsWhatASortOfEveryWaitingLogPutsFirst) {
    DIZLogDBStorage storage;
    const auto file = storage.dbFileURL();
    const uint64_t priorities[] = {1, 2, 1, 0, 2, 1, 1, 3, 1, 2, 1, 1};
    for (int round = 0; round < 2; ++round) {
        for (size_t i = 0; i < std::size(priorities); ++i) {
            const char* group = i % 4 == 3 ? "Crashes" : "Analytics";
            ASSERT_TRUE(storage.saveLog(namedLog(std::to_string(i)), group, priorities[i]));
        }
    }
    ASSERT_EQ(
        sqlite_test::exec(file,
                          "INSERT INTO logs (groupId, log, priority) SELECT groupId, log, NULL FROM logs "
                          "WHERE id IN (1, 5); INSERT INTO logs (groupId, log, priority) SELECT groupId, "
                          "log, 1.5 FROM logs WHERE id = 2; INSERT INTO logs (groupId, log, priority) "
                          "SELECT groupId, log, 'x' FROM logs WHERE id = 3"),
        SQLITE_OK);

    std::vector<std::string> waiting = sqlite_test::column(
        file, "SELECT id FROM logs WHERE groupId = 'Analytics' ORDER BY priority DESC, id ASC");
    ASSERT_EQ(waiting.size(), 22u);
    for (const uint64_t limit : {1, 2, 3, 5, 1, 4, 50}) {
        SCOPED_TRACE(limit);
        const Loaded loaded = load(storage, "Analytics", limit);
        const size_t expected = std::min<size_t>(limit, waiting.size());
        std::vector<std::string> ids;
        if (loaded.batchId) {
            for (const int64_t id : storage.batches().at({"Analytics", *loaded.batchId}))
                ids.push_back(std::to_string(id));
        }
        EXPECT_EQ(ids, std::vector<std::string>(waiting.begin(), waiting.begin() + expected));
        EXPECT_EQ(loaded.more, waiting.size() > limit);
        waiting.erase(waiting.begin(), waiting.begin() + expected);
    }
    EXPECT_TRUE(waiting.empty());
}

TEST_F(DIZLogDBStorageTest, LoadOfNothingRecordsNoBatch) {
    DIZLogDBStorage storage;
    bool called = false;
    const bool more = storage.loadLogsWithGroupId(
        "Analytics", 50, {}, [&](const Logs& logs, const std::optional<std::string>& batchId) {
            called = true;
            EXPECT_TRUE(logs.empty());
            EXPECT_FALSE(batchId);
        });
    EXPECT_TRUE(called);
    EXPECT_FALSE(more);
    EXPECT_TRUE(storage.batches().empty());
    storage.deleteLogsWithBatchId("00000000-0000-0000-0000-000000000000", "Analytics");
}

TEST_F(DIZLogDBStorageTest, FullStoreEvictsOldestLowestPriorityFirstAndNeverHigherPriority) {
    DIZLogDBStorage storage;
    std::optional<bool> resized;
    storage.setMaxStorageSize(20 * 4096, [&](bool success) { resized = success; });
    ASSERT_EQ(resized, true);

    // Each stored log takes a page of its own, so one eviction makes room for exactly one log.
    constexpr size_t kPadding = 1800;
    ASSERT_TRUE(storage.saveLog(namedLog("normal-0", kPadding), "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("normal-1", kPadding), "Analytics", kNormal));
    int saved = 0;
    for (; saved < 100 && storage.countLogs() == static_cast<uint64_t>(saved) + 2; ++saved) {
        ASSERT_TRUE(
            storage.saveLog(namedLog("critical-" + std::to_string(saved), kPadding), "Analytics", kCritical));
    }
    ASSERT_LT(saved, 100) << "the store never filled";
    for (int extra = 0; extra < 3; ++extra, ++saved) {
        ASSERT_TRUE(
            storage.saveLog(namedLog("critical-" + std::to_string(saved), kPadding), "Analytics", kCritical));
    }

    const std::vector<std::string> kept = load(storage, "Analytics", 1000).names;
    ASSERT_FALSE(kept.empty());
    std::vector<std::string> newest;
    for (int i = saved - static_cast<int>(kept.size()); i < saved; ++i)
        newest.push_back("critical-" + std::to_string(i));
    EXPECT_EQ(kept, newest) << "both normal logs go first, then the oldest critical ones";
    EXPECT_TRUE(logs.contains(
        "Log storage was over capacity, 1 oldest log(s) with equal or lower priority deleted."));

    const uint64_t countBefore = storage.countLogs();
    EXPECT_FALSE(storage.saveLog(namedLog("normal-late", kPadding), "Analytics", kNormal));
    EXPECT_EQ(storage.countLogs(), countBefore);
    EXPECT_TRUE(
        logs.contains("Storage is full and no logs with equal or lower priority exist; discarding the log."));
}

// A log that would fit the cap but not beside the logs of higher priority deletes nothing: the
// small logs of its own priority that eviction could take stay stored, and the log is refused.
TEST_F(DIZLogDBStorageTest, ALogThatEvictionCannotMakeRoomForDeletesNothing) {
    DIZLogDBStorage storage;
    storage.setMaxStorageSize(20 * 4096, nullptr);
    const auto file = storage.dbFileURL();
    for (const char* name : {"normal-0", "normal-1", "normal-2"})
        ASSERT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
    // Critical logs of a page each, until one page is left under the cap.
    for (int i = 0; std::stoi(sqlite_test::scalar(file, "PRAGMA page_count")) < 19; ++i)
        ASSERT_TRUE(storage.saveLog(namedLog("critical-" + std::to_string(i), 1800), "Critical", kCritical));
    const uint64_t stored = storage.countLogs();

    EXPECT_FALSE(storage.saveLog(namedLog("large normal", 20000), "Analytics", kNormal));
    EXPECT_EQ(storage.countLogs(), stored);
    EXPECT_EQ(load(storage, "Analytics").names,
              (std::vector<std::string>{"normal-0", "normal-1", "normal-2"}));
    EXPECT_TRUE(logs.contains("The new log does not fit; the 3 log(s) deleted for it are kept."));
    EXPECT_FALSE(logs.contains("Deleted a log with id 1 to store a new log."));
}

// A store at its cap takes a log of any size under the cap, deleting older logs of its priority for
// it: the room a log needs counts the pages its row spills over to and those the table's and the
// index's trees split off for it, so no log is refused while eviction could still make room.
TEST_F(DIZLogDBStorageTest, AFullStoreMakesRoomForALogOfAnySizeUnderTheCap) {
    DIZLogDBStorage storage;
    storage.setMaxStorageSize(20 * 4096, nullptr);
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(storage.saveLog(namedLog("small-" + std::to_string(i), 300), "Analytics", kNormal));
    ASSERT_LT(storage.countLogs(), 400u) << "the store never filled";
    for (size_t padding = 100; padding < 40000; padding += 700) {
        SCOPED_TRACE(padding);
        ASSERT_TRUE(
            storage.saveLog(namedLog("sized-" + std::to_string(padding), padding), "Analytics", kNormal));
        ASSERT_TRUE(
            storage.saveLog(namedLog("small-after-" + std::to_string(padding), 300), "Analytics", kNormal));
    }
    EXPECT_FALSE(logs.contains(
        "Storage cannot take the log although it is below its size limit; no stored log is deleted for it."));
}

TEST_F(DIZLogDBStorageTest, LogLargerThanTheWholeCapIsRefusedUntouched) {
    DIZLogDBStorage storage;
    storage.setMaxStorageSize(20 * 4096, nullptr);
    ASSERT_TRUE(storage.saveLog(namedLog("small"), "Analytics", kNormal));
    EXPECT_FALSE(storage.saveLog(namedLog("huge", 100000), "Analytics", kCritical));
    EXPECT_EQ(storage.countLogs(), 1u);
}

// The store's file, with one log of that name saved in it.
std::filesystem::path fileHoldingOneLog(const std::string& name) {
    DIZLogDBStorage storage;
    EXPECT_TRUE(storage.saveLog(namedLog(name), "Analytics", kNormal));
    return storage.dbFileURL();
}

// The store keeps a write-ahead log, whose shared-memory index sqlite grows with holes on blocks
// of 1 KiB. Whatever room a full disk has left, a save fails or succeeds, but the process lives on
// and the logs stored before stay.
TEST_F(DIZLogDBStorageTest, AFullDiskOfSmallBlocksNeverEndsTheProcess) {
    SmallDiskHome full(home.path());
    const SmallBlockFileSystem& small = full.disk;
    if (!small.unavailable.empty()) GTEST_SKIP() << small.unavailable;
    const std::filesystem::path file = fileHoldingOneLog("stored");
    for (int free = 0; free <= 40; ++free) {
        SCOPED_TRACE(std::to_string(free) + " blocks free");
        for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
        small.fillLeaving(free);
        const pid_t child = spawnThisTestBinary(
            "DIZLogDBStorageChild.WorksOnAFullDisk",
            {.environment = {"DIZ_STORAGE_CHILD_HOME=" + small.path().string()}, .quiet = true});
        ASSERT_GT(child, 0);
        const auto status = waitForChild(child);
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    }
    std::filesystem::remove(small.path() / "filler");
    DIZLogDBStorage storage;
    const auto names = load(storage, "Analytics").names;
    EXPECT_NE(std::find(names.begin(), names.end(), "stored"), names.end()) << testing::PrintToString(names);
}

// On btrfs an index that another program or an earlier version made is copied at every write: a
// store that deleted its delivered logs through it on a full disk ended with SIGBUS, and sent them
// again at the next launch. Run after run, the store saves, hands out and deletes on the full disk
// under such an index and lives on, and what it held before stays.
TEST_F(DIZLogDBStorageTest, AFullCopyOnWriteDiskUnderAnIndexMadeElsewhereNeverEndsTheProcess) {
    SmallDiskHome full(home.path(), "btrfs");
    const SmallBlockFileSystem& small = full.disk;
    if (!small.unavailable.empty()) GTEST_SKIP() << small.unavailable;
    const std::filesystem::path file = fileHoldingOneLog("stored");
    for (const int freeKiB : {0, 16, 64}) {
        SCOPED_TRACE(std::to_string(freeKiB) + " KiB free");
        std::filesystem::remove(small.path() / "filler");
        std::filesystem::remove(file.string() + "-shm");
        const pid_t maker =
            spawnThisTestBinary("DIZLogDBStorageChild.LeavesItsIndexBehind",
                                {.environment = {"DIZ_STORAGE_CHILD_FILE=" + file.string()}, .quiet = true});
        const auto made = maker > 0 ? waitForChild(maker) : std::nullopt;
        ASSERT_TRUE(made && WIFEXITED(*made) && WEXITSTATUS(*made) == 0);
        SmallBlockFileSystem::writeOut(file.string() + "-shm");
        small.fillLeaving(freeKiB);
        const pid_t child =
            spawnThisTestBinary("DIZLogDBStorageChild.WorksOnAFullDisk",
                                {.environment = {"DIZ_STORAGE_CHILD_HOME=" + small.path().string(),
                                                 "DIZ_STORAGE_CHILD_DELIVERS=1"},
                                 .quiet = true});
        const auto status = child > 0 ? waitForChild(child) : std::nullopt;
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    }
    std::filesystem::remove(small.path() / "filler");
    DIZLogDBStorage storage;
    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"stored"});
}

// Runs only as a child of the test above: another program's sqlite, on its own file system, reads
// the store and ends without closing it, leaving its index behind.
TEST(DIZLogDBStorageChild, LeavesItsIndexBehind) {
    const char* file = std::getenv("DIZ_STORAGE_CHILD_FILE");
    if (!file) GTEST_SKIP() << "runs as a child process only";
    sqlite3* db = sqlite_test::open(file);
    ASSERT_TRUE(db);
    ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM logs", nullptr, nullptr, nullptr), SQLITE_OK);
    _exit(0);
}

// Runs only as a child of the full-disk tests above, in the home it is given, whether or not the
// disk has room for any of it: saves a log, or, told to deliver, saves logs, hands them out and
// deletes them as delivered, the index written out between one delivery and the next as time would.
TEST(DIZLogDBStorageChild, WorksOnAFullDisk) {
    const char* home = std::getenv("DIZ_STORAGE_CHILD_HOME");
    if (!home) GTEST_SKIP() << "runs as a child process only";
    EnvironmentOverride environment;
    environment.set("QUORVANE_HOME", home);
    Bundle::setMainBundle(DIZHostBundle());
    DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
    DIZLogDBStorage storage;
    if (!std::getenv("DIZ_STORAGE_CHILD_DELIVERS")) {
        storage.saveLog(namedLog("on a full disk"), "Analytics", kNormal);
        return;
    }
    const std::string index = storage.dbFileURL().string() + "-shm";
    for (int round = 0; round < 3; ++round) {
        storage.saveLog(namedLog("delivered"), "Delivered", kNormal);
        if (const auto batch = load(storage, "Delivered").batchId)
            storage.deleteLogsWithBatchId(*batch, "Delivered");
        if (std::filesystem::exists(index)) SmallBlockFileSystem::writeOut(index);
    }
}

TEST_F(DIZLogDBStorageTest, TargetTokenIsStoredEncryptedAndReadBack) {
    const std::string token = "4dcd8e5d6c1b4ea2-1c3a6e2a-6d2c-4a5b-9d0e-0123456789ab-7111";
    DIZLogDBStorage storage;
    auto csLog = std::make_shared<DIZCoreSchemaLog>();
    csLog->setName("switch");
    csLog->addTransmissionTargetToken(token);
    ASSERT_TRUE(storage.saveLog(csLog, "Analytics/one", kNormal));

    const auto file = storage.dbFileURL();
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT targetKey FROM logs"), "4dcd8e5d6c1b4ea2");
    const std::string stored = sqlite_test::scalar(file, "SELECT targetToken FROM logs");
    EXPECT_FALSE(stored.empty());
    EXPECT_EQ(stored.find(token), std::string::npos);
    EXPECT_EQ(stored.find("1c3a6e2a"), std::string::npos);

    const Loaded loaded = load(storage, "Analytics/one");
    ASSERT_EQ(loaded.logs.size(), 1u);
    EXPECT_EQ(loaded.logs[0]->transmissionTargetTokens(), DIZAbstractLog::Tokens{token});
}

// A token encrypted under a key the keychain did not keep could never be read back: such a log is
// refused, and the store works normally once the keychain can be written.
TEST_F(DIZLogDBStorageTest, KeychainThatCannotBeWrittenRefusesTokenLogsUntilItCanBe) {
    const std::string token = "4dcd8e5d6c1b4ea2-1c3a6e2a-6d2c-4a5b-9d0e-0123456789ab-7111";
    auto tokenLog = [&] {
        auto log = std::make_shared<DIZCoreSchemaLog>();
        log->addTransmissionTargetToken(token);
        return log;
    };
    const auto keychains = FileLocations::applicationSupportDirectory() / "Keychains";
    ASSERT_TRUE(FileLocations::writeFileAtomically(keychains, dataFromString("no directory")));
    {
        DIZLogDBStorage storage;
        EXPECT_FALSE(storage.saveLog(tokenLog(), "Analytics/one", kNormal));
        EXPECT_TRUE(storage.saveLog(namedLog("no token"), "Analytics/one", kNormal));
        EXPECT_EQ(storage.countLogs(), 1u);
    }

    std::filesystem::remove(keychains);
    {
        DIZLogDBStorage storage;
        ASSERT_TRUE(storage.saveLog(tokenLog(), "Analytics/one", kNormal));
    }
    DIZLogDBStorage restarted;
    const Loaded loaded = load(restarted, "Analytics/one");
    ASSERT_EQ(loaded.logs.size(), 2u);
    EXPECT_EQ(loaded.logs[1]->transmissionTargetTokens(), DIZAbstractLog::Tokens{token});
    EXPECT_FALSE(logs.contains("Could not authenticate MAC value."));
}

TEST_F(DIZLogDBStorageTest, ExcludedTargetKeysAlsoHoldBackLogsWithoutKey) {
    DIZLogDBStorage storage;
    auto paused = std::make_shared<DIZCoreSchemaLog>();
    paused->addTransmissionTargetToken("paused-token");
    auto running = std::make_shared<DIZCoreSchemaLog>();
    running->addTransmissionTargetToken("running-token");
    ASSERT_TRUE(storage.saveLog(paused, "Analytics/one", kNormal));
    ASSERT_TRUE(storage.saveLog(running, "Analytics/one", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("no key"), "Analytics/one", kNormal));

    const Loaded loaded = load(storage, "Analytics/one", 50, {"paused"});
    ASSERT_EQ(loaded.logs.size(), 1u);
    EXPECT_EQ(loaded.logs[0]->transmissionTargetTokens(), DIZAbstractLog::Tokens{"running-token"});
}

TEST_F(DIZLogDBStorageTest, UndecodableRowsAreDeletedWhileReading) {
    DIZLogDBStorage storage;
    ASSERT_TRUE(storage.saveLog(namedLog("good"), "Analytics", kNormal));
    ASSERT_EQ(sqlite_test::exec(
                  storage.dbFileURL(),
                  "INSERT INTO logs (groupId, log, priority) VALUES ('Analytics', 'bm90IGFuIGFyY2hpdmU=', 1),"
                  "('Analytics', '', 1)"),
              SQLITE_OK);

    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"good"});
    EXPECT_EQ(storage.countLogs(), 1u);
    EXPECT_TRUE(logs.contains("Deserialization failed for log with Id 2"));
    EXPECT_TRUE(logs.contains("Deserialization failed for log with Id 3"));
}

// Text that is not UTF-8 is stored as U+FFFD for each stray byte. Rows stored before were written
// by libplist, which made an overlong NUL a UTF-16 NUL: such a row reads, its text up to the NUL.
TEST_F(DIZLogDBStorageTest, TextThatIsNotUtf8IsStoredAndReadBackAndOlderRowsOfItAreKept) {
    DIZLogDBStorage storage;
    ASSERT_TRUE(storage.saveLog(namedLog("\xC0\x80"
                                         "abc"),
                                "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("Xabc"), "Analytics", kNormal));
    const auto stored = sqlite_test::column(storage.dbFileURL(), "SELECT log FROM logs WHERE id = 2");
    ASSERT_EQ(stored.size(), 1u);
    const auto archive = base64Decode(stored[0]);
    ASSERT_TRUE(archive);
    const plist::tree::Node tree = plist::tree::parse(*archive, nullptr);
    ASSERT_TRUE(tree);
    bool patched = false;
    for (plist_t item : plist::tree::arrayItems(plist_dict_get_item(tree.get(), "$objects"))) {
        uint64_t length = 0;
        const char* chars =
            plist_get_node_type(item) == PLIST_STRING ? plist_get_string_ptr(item, &length) : nullptr;
        if (chars && std::string_view(chars, length) == "Xabc") {
            plist_set_string_val(item,
                                 "\xC0\x80"
                                 "abc");
            patched = true;
        }
    }
    ASSERT_TRUE(patched);
    const auto older = plist::tree::serialize(tree.get(), plist::tree::Form::Binary);
    ASSERT_TRUE(older);
    ASSERT_EQ(sqlite_test::exec(storage.dbFileURL(),
                                "UPDATE logs SET log = '" + base64Encode(*older) + "' WHERE id = 2"),
              SQLITE_OK);

    // Read as the next launch reads them: from the file, not from what this store kept of its saves.
    DIZLogDBStorage restarted;
    EXPECT_EQ(load(restarted, "Analytics").names, (std::vector<std::string>{"\xEF\xBF\xBD\xEF\xBF\xBD"
                                                                            "abc",
                                                                            ""}));
    EXPECT_EQ(restarted.countLogs(), 2u);
    EXPECT_FALSE(logs.contains("Deserialization failed"));
}

// A stored time beyond the year 9999 (or before the year 1) is no time a log was made at: the row
// is damaged, and set aside as an undecodable one is, before anything would write the time out.
// Such rows come from outside (no archive of such a time is made), here the stored text of a log
// with one time changed.
TEST_F(DIZLogDBStorageTest, RowsOfImpossibleTimesAreDeletedWhileReading) {
    const double madeAt = 1234567890.5;
    auto bigEndian = [](double unixSeconds) {
        const double seconds = Date::fromUnix(unixSeconds).timeIntervalSinceReferenceDate();
        uint64_t bits;
        std::memcpy(&bits, &seconds, sizeof bits);
        Data out;
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
        return out;
    };
    auto storedAt = [&](double unixSeconds) {
        auto log = namedLog("impossible");
        log->setTimestamp(Date::fromUnix(madeAt));
        auto archive = DIZUtility::archiveKeyedData(log);
        if (!archive) return std::string();
        const Data from = bigEndian(madeAt), to = bigEndian(unixSeconds);
        const auto at = std::search(archive->begin(), archive->end(), from.begin(), from.end());
        if (at == archive->end()) return std::string();
        std::copy(to.begin(), to.end(), at);
        return base64Encode(*archive);
    };
    DIZLogDBStorage storage;
    for (double unixSeconds : {1e17, -1e17, 253402300800.0}) {
        const std::string text = storedAt(unixSeconds);
        ASSERT_FALSE(text.empty());
        ASSERT_EQ(sqlite_test::exec(
                      storage.dbFileURL(),
                      "INSERT INTO logs (groupId, log, priority) VALUES ('Analytics', '" + text + "', 1)"),
                  SQLITE_OK);
    }
    auto last = namedLog("good");
    last->setTimestamp(Date::fromUnix(253402300799.0));  // the last second of 9999
    ASSERT_TRUE(storage.saveLog(last, "Analytics", kNormal));

    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"good"});
    EXPECT_EQ(storage.countLogs(), 1u);
    EXPECT_TRUE(logs.contains("Deserialization failed for log with Id 1"));
}

// A log of such a time could never be read back: it is refused rather than reported stored.
TEST_F(DIZLogDBStorageTest, LogOfAnImpossibleTimeIsRefusedAndStoresNothing) {
    DIZLogDBStorage storage;
    auto log = namedLog("impossible");
    log->setTimestamp(Date::fromUnix(1e17));
    EXPECT_FALSE(storage.saveLog(log, "Analytics", kNormal));
    EXPECT_EQ(storage.countLogs(), 0u);
    EXPECT_TRUE(load(storage, "Analytics").names.empty());
}

// A batch of logs this store saved is handed out as they were given, unless a row no longer holds
// what was saved for it: then the row is read as any other (and damage is set aside).
TEST_F(DIZLogDBStorageTest, RowChangedSinceItsLogWasSavedIsReadFromTheFile) {
    DIZLogDBStorage storage;
    const auto kept = namedLog("kept");
    ASSERT_TRUE(storage.saveLog(kept, "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("rewritten"), "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("damaged"), "Analytics", kNormal));
    const std::string other = base64Encode(*DIZUtility::archiveKeyedData(namedLog("written by hand")));
    ASSERT_EQ(sqlite_test::exec(storage.dbFileURL(), "UPDATE logs SET log = '" + other + "' WHERE id = 2"),
              SQLITE_OK);
    ASSERT_EQ(
        sqlite_test::exec(storage.dbFileURL(), "UPDATE logs SET log = 'bm90IGFuIGFyY2hpdmU=' WHERE id = 3"),
        SQLITE_OK);

    const Loaded loaded = load(storage, "Analytics");
    EXPECT_EQ(loaded.names, (std::vector<std::string>{"kept", "written by hand"}));
    ASSERT_FALSE(loaded.logs.empty());
    EXPECT_EQ(loaded.logs[0], kept);
    EXPECT_TRUE(logs.contains("Deserialization failed for log with Id 3"));
    EXPECT_EQ(storage.countLogs(), 2u);
}

TEST_F(DIZLogDBStorageTest, GroupIdsAreMatchedExactlyWhenDeleting) {
    DIZLogDBStorage storage;
    const std::string quirky = "O'Brien\"); DROP TABLE logs; --";
    ASSERT_TRUE(storage.saveLog(namedLog("q1"), quirky, kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("q2"), quirky, kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("kept"), "Analytics", kNormal));

    const Loaded batch = load(storage, quirky);
    ASSERT_TRUE(batch.batchId);
    storage.deleteLogsWithBatchId(*batch.batchId, quirky);
    EXPECT_EQ(storage.countLogs(), 1u);

    ASSERT_TRUE(storage.saveLog(namedLog("q3"), quirky, kNormal));
    EXPECT_EQ(namesOf(storage.deleteLogsWithGroupId(quirky)), std::vector<std::string>{"q3"});
    EXPECT_EQ(load(storage, "Analytics").names, std::vector<std::string>{"kept"});
}

TEST_F(DIZLogDBStorageTest, DeletingAGroupFreesOnlyItsOwnAndItsTwinsPendingBatches) {
    struct Case {
        const char* group;
        bool batchSurvives;
    };
    const Case cases[] = {{"CrashesBuffer", true}, {"Crashes/one", false}};
    DIZLogDBStorage storage;
    for (const Case& c : cases) ASSERT_TRUE(storage.saveLog(namedLog(c.group), c.group, kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("Crashes"), "Crashes", kNormal));
    for (const Case& c : cases) ASSERT_EQ(load(storage, c.group).names, std::vector<std::string>{c.group});

    EXPECT_EQ(namesOf(storage.deleteLogsWithGroupId("Crashes")), std::vector<std::string>{"Crashes"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        EXPECT_EQ(load(storage, c.group).logs.empty(), c.batchSurvives);
    }
    EXPECT_EQ(storage.countLogs(), 2u);
}

// Stores one log and dies by SIGKILL the moment saveLog returns.
void saveThenDie() {
    DIZLogDBStorage storage;
    if (storage.saveLog(namedLog("saved before the kill"), "Crashes", kNormal)) raise(SIGKILL);
    std::exit(1);
}

namespace {
DIZLogDBStorage* storageAtExit = nullptr;

// Registered before the store's first save, so that it runs after whatever that save left in static
// storage was destroyed: as a flush timer's save on the channel group's queue may while the process
// exits.
void saveAtExit() {
    _exit(storageAtExit->saveLog(namedLog("at exit"), "Analytics", kNormal) ? 0 : 1);
}
}  // namespace

TEST_F(DIZLogDBStorageTest, ALogIsSavedWhileTheProcessRunsItsStaticDestructors) {
    EXPECT_EXIT(
        {
            std::atexit(saveAtExit);
            storageAtExit = new DIZLogDBStorage;
            storageAtExit->saveLog(namedLog("before"), "Analytics", kNormal);
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "");
}

// The child is this test run again (death tests run in the "threadsafe" style); it finds the
// parent's home through the environment instead of making one of its own.
TEST(DIZLogDBStorageKillTest, SavedLogSurvivesSigkillOfTheProcess) {
    constexpr const char* kHomeVariable = "DIZ_STORAGE_KILL_TEST_HOME";
    DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
    EnvironmentOverride environment;
    if (const char* inherited = std::getenv(kHomeVariable)) {
        environment.set("QUORVANE_HOME", inherited);
        Bundle::setMainBundle(DIZHostBundle());
        saveThenDie();
    }

    TestHome home{DIZHostBundle()};
    environment.set(kHomeVariable, home.path().c_str());
    EXPECT_EXIT(saveThenDie(), ::testing::KilledBySignal(SIGKILL), "");
    environment.set(kHomeVariable, nullptr);

    DIZLogDBStorage storage;
    EXPECT_EQ(load(storage, "Crashes").names, std::vector<std::string>{"saved before the kill"});
}

// The logs a store saved are handed out as they were given only while the row holds what was saved:
// a row rewritten behind the store with text of the same length is read from the file.
TEST_F(DIZLogDBStorageTest, RowRewrittenWithTextOfTheSameLengthIsReadFromTheFile) {
    DIZLogDBStorage storage;
    const auto saved = namedLog("left alone");
    ASSERT_TRUE(storage.saveLog(saved, "Analytics", kNormal));
    ASSERT_TRUE(storage.saveLog(namedLog("saved here"), "Analytics", kNormal));
    const std::string other = base64Encode(*DIZUtility::archiveKeyedData(namedLog("other text")));
    ASSERT_EQ(sqlite_test::scalar(storage.dbFileURL(), "SELECT length(log) FROM logs WHERE id = 2"),
              std::to_string(other.size()));
    ASSERT_EQ(sqlite_test::exec(storage.dbFileURL(), "UPDATE logs SET log = '" + other + "' WHERE id = 2"),
              SQLITE_OK);

    const Loaded loaded = load(storage, "Analytics");
    EXPECT_EQ(loaded.names, (std::vector<std::string>{"left alone", "other text"}));
    ASSERT_FALSE(loaded.logs.empty());
    EXPECT_EQ(loaded.logs[0], saved);
}

// What the store keeps of its saves is bounded by the bytes of their text: a log past the bound is
// read back from the file, as a new launch would read it.
TEST_F(DIZLogDBStorageTest, SavedLogsAreKeptOnlyUpToTheirBoundInBytes) {
    DIZLogDBStorage storage;
    Logs saved;
    for (const char* name : {"first", "second", "third"}) {
        saved.push_back(namedLog(name, 300 * 1024));
        ASSERT_TRUE(storage.saveLog(saved.back(), "Analytics", kNormal));
    }
    const Loaded loaded = load(storage, "Analytics");
    ASSERT_EQ(loaded.names, (std::vector<std::string>{"first", "second", "third"}));
    EXPECT_EQ(loaded.logs[0], saved[0]);
    EXPECT_EQ(loaded.logs[1], saved[1]);
    EXPECT_NE(loaded.logs[2], saved[2]) << "past a mebibyte of text, read from the file";
}

// A log is read back with the target tokens its row holds: one for a Core Schema log, none for any
// other, however many it was saved with.
TEST_F(DIZLogDBStorageTest, ALogIsReadBackWithTheTargetTokensItsRowHolds) {
    const std::string first = "4dcd8e5d6c1b4ea2-1c3a6e2a-6d2c-4a5b-9d0e-0123456789ab-7111";
    const std::string second = "99aa8e5d6c1b4ea2-1c3a6e2a-6d2c-4a5b-9d0e-0123456789ab-7222";
    auto twoTargets = std::make_shared<DIZCoreSchemaLog>();
    twoTargets->setName("switch");
    twoTargets->addTransmissionTargetToken(first);
    twoTargets->addTransmissionTargetToken(second);
    auto plainWithTarget = namedLog("plain");
    plainWithTarget->addTransmissionTargetToken(first);
    const struct {
        const char* name;
        std::shared_ptr<DIZAbstractLog> log;
        size_t tokens;
    } cases[] = {{"a Core Schema log of two targets", twoTargets, 1},
                 {"a log of a target that is not a Core Schema log", plainWithTarget, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DIZLogDBStorage storage;
        ASSERT_TRUE(storage.saveLog(c.log, c.name, kNormal));
        const Loaded loaded = load(storage, c.name);
        ASSERT_EQ(loaded.logs.size(), 1u);
        const auto tokens = loaded.logs[0]->transmissionTargetTokens();
        EXPECT_EQ(tokens ? tokens->size() : 0u, c.tokens);
        if (tokens && !tokens->empty()) {
            EXPECT_TRUE(*tokens->begin() == first || *tokens->begin() == second);
        }
    }
}

}  // namespace
