// A log kept beside the store is known as stored by the row written from its record, never by a row
// that merely holds the same values: the same object logged twice, or a twin of the same time, is two
// logs, and each goes out once.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DudIzizoz/Internals/Context/DIZArchiverUtil.h"
#include "DudIzizoz/Internals/Model/DIZStartServiceLog.h"
#include "DudIzizoz/Internals/Storage/DIZLogDBStorage.h"
#include "DudIzizoz/Internals/Storage/tests/KeptLogsChild.h"
#include "DudIzizoz/Internals/Storage/tests/SQLiteTestSupport.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/testing/ShortBusyWait.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/StoreHeldByAnotherProcess.h"

namespace {

using Logs = std::vector<std::shared_ptr<DIZAbstractLog>>;
constexpr uint64_t kNormal = 1;

std::shared_ptr<DIZStartServiceLog> namedLog(const std::string& name) {
    auto log = std::make_shared<DIZStartServiceLog>();
    log->setServices(std::vector<std::string>{name});
    return log;
}

// Every log a launch hands out until none is left, by name, each batch delivered.
std::map<std::string, int> deliverAll(DIZLogDBStorage& storage) {
    std::map<std::string, int> delivered;
    for (int round = 0; round < 10; ++round) {
        Logs sent;
        std::optional<std::string> batch;
        storage.loadLogsWithGroupId("Analytics", 100, {}, [&](const Logs& logs, const auto& batchId) {
            sent = logs;
            batch = batchId;
        });
        if (!batch) break;
        for (const auto& log : sent) {
            const auto named = std::dynamic_pointer_cast<DIZStartServiceLog>(log);
            ++delivered[named && named->services() ? named->services()->front() : "?"];
        }
        storage.deleteLogsWithBatchId(*batch, "Analytics");
    }
    return delivered;
}

class DIZLogDBStorageHeldTwinsTest : public ::testing::Test {
  protected:
    void SetUp() override { DIZArchiverUtil::addAllowedDudIzizozModuleClasses(); }

    TestHome home{DIZHostBundle()};
    ShortBusyWait shortWait;
};

}  // namespace

// A launch stores a log, then keeps its twin (the same object logged again, or another made alike to
// the same explicit time) beside the file while another program holds it for writing, and ends. The
// next launch finds no note of the twin, and the stored row holds exactly its values: both go out,
// once each, and the launch after sends nothing again.
TEST_F(DIZLogDBStorageHeldTwinsTest, ATwinKeptBesideAStoredLogIsStoredAndEachGoesOnce) {
    const struct {
        const char* name;
        bool sameObject;
    } cases[] = {{"the same object logged twice", true}, {"a twin of the same explicit time", false}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path file;
        {
            DIZLogDBStorage storage;
            file = storage.dbFileURL();
            const Date at = Date::now();
            const auto log = namedLog("L");
            log->setTimestamp(at);
            auto twin = log;
            if (!each.sameObject) {
                twin = namedLog("L");
                twin->setTimestamp(at);
            }
            ASSERT_TRUE(storage.saveLog(log, "Analytics", kNormal));
            ASSERT_EQ(storage.heldLogCount(), 0u);
            store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                        store_held::Hold::WriteLock);
            ASSERT_TRUE(other.held());
            ASSERT_TRUE(storage.saveLog(twin, "Analytics", kNormal));
            ASSERT_EQ(storage.heldLogCount(), 1u);
        }
        ASSERT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "1");
        {
            DIZLogDBStorage nextLaunch;
            EXPECT_EQ(deliverAll(nextLaunch), (std::map<std::string, int>{{"L", 2}}));
            EXPECT_EQ(nextLaunch.countLogs(), 0u);
        }
        DIZLogDBStorage launchAfter;
        EXPECT_TRUE(deliverAll(launchAfter).empty());
    }
}

// A launch stores "0" directly; the next keeps "0" (a twin), "1" and "2" beside the file, stores them
// and ends before it strikes their records, and their notes are lost since. Each of the three rows
// says which record it was written from, so the launch after knows every kept log by its own row: the
// twins go twice, as two logs, and "1" and "2" once. Where the file is held for writing and the rows'
// marks cannot be read (their index damaged), no kept log goes out from memory: each goes from its row
// alone, however often it is asked.
TEST_F(DIZLogDBStorageHeldTwinsTest, KeptLogsStoredByALaunchThatEndedBeforeStrikingGoOnceByTheirOwnRows) {
    for (const bool marksUnreadable : {false, true}) {
        SCOPED_TRACE(marksUnreadable ? "marks unreadable" : "marks read");
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path file;
        {
            DIZLogDBStorage storage;
            file = storage.dbFileURL();
            ASSERT_TRUE(storage.saveLog(namedLog("0"), "Analytics", kNormal));
        }
        ASSERT_NO_FATAL_FAILURE(endAfterStoringKeptLogs(ownHome.path(), file, 3));
        ASSERT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs WHERE heldRecord IS NULL"), "1");
        ASSERT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs WHERE heldRecord IS NOT NULL"), "3");
        ASSERT_EQ(sqlite_test::exec(file, "DELETE FROM held_records_stored"), SQLITE_OK);
        const std::map<std::string, int> eachOnce = {{"0", 2}, {"1", 1}, {"2", 1}};
        if (!marksUnreadable) {
            DIZLogDBStorage nextLaunch;
            EXPECT_EQ(deliverAll(nextLaunch), eachOnce);
            EXPECT_EQ(nextLaunch.countLogs(), 0u);
            continue;
        }
        sqlite_test::damageRootPageOf(file, "ix_logs_heldRecord");
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        DIZLogDBStorage nextLaunch;
        EXPECT_EQ(nextLaunch.heldLogCount(), 3u);
        EXPECT_EQ(deliverAll(nextLaunch), eachOnce);
        EXPECT_EQ(deliverAll(nextLaunch), (std::map<std::string, int>{}));
    }
}

// A file an earlier version laid out, whose table has no column for the mark, gains it (and its index)
// as it opens; the earlier version's own insert, which names its columns, and its read of the first
// six columns still fit the table. Held for writing by another program as it opens, the file gains the
// column with the first log stored after, and that log's row is marked; the opening does not wait for
// the file, and the save waits for it once.
TEST_F(DIZLogDBStorageHeldTwinsTest, AnEarlierVersionsFileGainsTheMarkAndStillFitsThatVersion) {
    const std::string earlierTable =
        "DROP TABLE \"logs\"; CREATE TABLE \"logs\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"groupId\" "
        "TEXT NOT NULL, "
        "\"log\" TEXT NOT NULL, \"targetToken\" TEXT, \"targetKey\" TEXT, \"priority\" INTEGER); "
        "CREATE INDEX \"ix_logs_priority\" ON \"logs\" (\"priority\"); PRAGMA user_version = 5";
    const std::string earlierRow =
        "INSERT INTO \"logs\" (\"groupId\", \"log\", \"priority\") SELECT 'Analytics', '" +
        base64Encode(*DIZAbstractLog::keyedArchive(namedLog("earlier"))) + "', 1";
    const std::string columns = "SELECT group_concat(name) FROM pragma_table_info('logs')";
    const std::string earlierColumns = "id,groupId,log,targetToken,targetKey,priority";
    for (const bool heldAtOpen : {false, true}) {
        SCOPED_TRACE(heldAtOpen ? "held as it opens" : "free as it opens");
        TestHome ownHome{DIZHostBundle()};
        std::filesystem::path file;
        {
            DIZLogDBStorage laidOut;
            file = laidOut.dbFileURL();
        }
        ASSERT_EQ(sqlite_test::exec(file, earlierTable), SQLITE_OK);
        ASSERT_EQ(sqlite_test::exec(file, earlierRow), SQLITE_OK);
        ASSERT_EQ(sqlite_test::scalar(file, columns), earlierColumns);
        {
            std::optional<store_held::StoreHeldByAnotherProcess> other;
            if (heldAtOpen) {
                other.emplace("DIZLogDBStorageChild.HoldsTheStore", file, store_held::Hold::WriteLock);
                ASSERT_TRUE(other->held());
            }
            const auto waitsBefore = sqliteBusyWaitsSoFar().begun;
            DIZLogDBStorage storage;
            EXPECT_EQ(sqlite_test::scalar(file, columns),
                      heldAtOpen ? earlierColumns : earlierColumns + ",heldRecord");
            ASSERT_TRUE(storage.saveLog(namedLog("kept"), "Analytics", kNormal));
            EXPECT_EQ(storage.heldLogCount(), heldAtOpen ? 1u : 0u);
            EXPECT_EQ(sqliteBusyWaitsSoFar().begun - waitsBefore, heldAtOpen ? 1u : 0u)
                << "the save's wait for the file, and none as it opens";
            if (other) {
                ASSERT_TRUE(other->release());
            }
            EXPECT_EQ(storage.countLogs(), 2u);
            EXPECT_EQ(storage.heldLogCount(), 0u);
        }
        EXPECT_EQ(sqlite_test::scalar(file, columns), earlierColumns + ",heldRecord");
        EXPECT_EQ(
            sqlite_test::scalar(file, "SELECT count(*) FROM sqlite_master WHERE name = 'ix_logs_heldRecord'"),
            "1");
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs WHERE heldRecord IS NOT NULL"),
                  heldAtOpen ? "1" : "0");
        ASSERT_EQ(sqlite_test::exec(file, earlierRow), SQLITE_OK);
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs WHERE heldRecord IS NULL"),
                  heldAtOpen ? "2" : "3");
        DIZLogDBStorage nextLaunch;
        EXPECT_EQ(deliverAll(nextLaunch), (std::map<std::string, int>{{"earlier", 2}, {"kept", 1}}));
    }
}

// A file where the mark cannot be added for a reason of its own (a table of another program stands
// where its index goes) stores its logs all the same, directly and from the records beside it,
// unmarked, and each goes out once.
TEST_F(DIZLogDBStorageHeldTwinsTest, AFileThatCannotTakeTheMarkStoresItsLogsUnmarked) {
    std::filesystem::path file;
    {
        DIZLogDBStorage laidOut;
        file = laidOut.dbFileURL();
    }
    ASSERT_EQ(sqlite_test::exec(file,
                                "DROP INDEX ix_logs_heldRecord; ALTER TABLE logs DROP COLUMN heldRecord; "
                                "CREATE TABLE ix_logs_heldRecord (other TEXT)"),
              SQLITE_OK);
    {
        DIZLogDBStorage storage;
        ASSERT_TRUE(storage.saveLog(namedLog("direct"), "Analytics", kNormal));
        store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        ASSERT_TRUE(storage.saveLog(namedLog("kept"), "Analytics", kNormal));
        ASSERT_TRUE(other.release());
        EXPECT_EQ(storage.countLogs(), 2u);
        EXPECT_EQ(storage.heldLogCount(), 0u);
    }
    EXPECT_EQ(sqlite_test::scalar(file, "SELECT count(*) FROM logs"), "2");
    DIZLogDBStorage nextLaunch;
    EXPECT_EQ(deliverAll(nextLaunch), (std::map<std::string, int>{{"direct", 1}, {"kept", 1}}));
}
