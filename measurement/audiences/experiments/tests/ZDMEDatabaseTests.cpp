/*
 * Tests the experiment store against the file itself. RawFile opens a second sqlite connection to
 * read the schema and rows, or to plant bad rows, extra columns and locks. The Store fixture opens
 * the store at the support path and prints each row as name, timestamp and manually_activated. The
 * cases cover the schema, replace-by-name upserts, rows that do not parse, activation moving rows
 * between the three tables, start-up aging, deletes, open failures with their logged codes,
 * durability across a kill, and reset and delete. Each failure case checks both the result and the
 * monitor's report.
 */
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "measurement/audiences/experiments/ZDMEDatabase.h"
#include "measurement/audiences/experiments/tests/ExperimentFixture.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "testing/ChildProcess.h"

namespace {

// Reads and changes the file behind the store's back, as another process or an older version would.
class RawFile {
  public:
    // sqlite3_open creates the file when it is missing. Its checks use EXPECT, so a failed
    // statement is reported and the test goes on.
    explicit RawFile(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
    ~RawFile() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        // The loop ends on SQLITE_DONE or on any error without telling them apart, so a failing
        // query yields only the rows read so far.
        while (sqlite3_step(statement) == SQLITE_ROW) {
            auto text = sqlite3_column_text(statement, 0);
            out.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        sqlite3_finalize(statement);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

class Store : public ExperimentTest {
  protected:
    std::string path_ = ZDMMeasurementSupportFilePath(ZDMEDatabase::kFileName);
    std::unique_ptr<ZDMEDatabase> open() { return ZDMEDatabase::initWithPath(path_); }
    // For example, a pending row for "sdk" at 200 with flag 1 prints "sdk:200.0:1", because sqlite
    // renders a REAL with its decimal and ifnull turns a NULL flag into the text "NULL". Ordering
    // by sdk_name keeps comparisons stable.
    std::vector<std::string> rows(const std::string& table) {
        return RawFile(path_).column(
            "SELECT sdk_name || ':' || timestamp || ':' || ifnull(manually_activated, 'NULL') FROM " + table +
            " ORDER BY sdk_name");
    }
};

// Ordering by name lists the tables alphabetically (activated, launched, pending), and the strings
// must match the stored CREATE statements character for character.
TEST_F(Store, NewFileHoldsTheThreeTablesAsDeclared) {
    ASSERT_TRUE(open());
    EXPECT_EQ(std::filesystem::path(path_).filename(), "zizoda_experimentation_database.sql");
    EXPECT_EQ(
        RawFile(path_).column("SELECT sql FROM sqlite_master WHERE type = 'table' ORDER BY name"),
        (std::vector<std::string>{
            "CREATE TABLE activated_snapshot_table ( sdk_name TEXT NOT NULL PRIMARY KEY, snapshotProto BLOB "
            "NOT NULL, timestamp REAL NOT NULL, manually_activated INTEGER)",
            "CREATE TABLE launched_snapshot_table ( sdk_name TEXT NOT NULL PRIMARY KEY, snapshotProto BLOB "
            "NOT NULL, timestamp REAL NOT NULL, manually_activated INTEGER)",
            "CREATE TABLE pending_snapshot_table ( sdk_name TEXT NOT NULL PRIMARY KEY, snapshotProto BLOB "
            "NOT NULL, timestamp REAL NOT NULL, manually_activated INTEGER)",
        }));
}

// sdk_name is the primary key, so the second upsert replaces the first row entirely, taking its
// IDs, time 200 and flag 1.
TEST_F(Store, UpsertingOneSDKTwiceKeepsOneRowWithTheLastValues) {
    auto db = open();
    ASSERT_TRUE(db);
    auto first = snapshot("sdk", {1});
    first->setTimestamp(100);
    auto second = snapshot("sdk", {2});
    second->setTimestamp(200);
    second->setManuallyActivated(true);
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({first}));
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({second}));
    EXPECT_EQ(rows(ZDMEDatabase::kPendingTable), std::vector<std::string>{"sdk:200.0:1"});
    auto pending = db->fetchAllPendingSnapshots();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(IDsOf(pending->front()), std::vector<int64_t>{2});
    EXPECT_EQ(pending->front()->timestamp(), 200);
    EXPECT_TRUE(pending->front()->manuallyActivated());
}

// The unparsable row makes the whole pending fetch nullopt while leaving the error untouched, so
// callers cannot treat it as a read error. The activated table, read from the same file, still
// returns its row.
TEST_F(Store, ARowThatDoesNotParseMakesThatTablesFetchNilWithoutError) {
    auto db = open();
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({snapshot("good", {1})}));
    ASSERT_TRUE(db->activateSnapshot(snapshot("good", {1}), 50));
    RawFile(path_).exec("INSERT INTO pending_snapshot_table VALUES ('bad', x'ffff', 1.0, 0)");
    Error error;
    EXPECT_FALSE(db->fetchAllPendingSnapshots(&error));
    EXPECT_TRUE(error.domain.empty());
    auto activated = db->fetchAllActivatedSnapshots(&error);
    ASSERT_TRUE(activated);
    EXPECT_EQ(activated->size(), 1u);
}

// The cases show how activation at A treats the launched row. When the snapshot holds ID 0, the
// launched row is rewritten at time A and ID 0 is left out of the activated IDs. With {5}, the
// earlier launched row at 1.0 stays. The activated row is always replaced and stamped with A.
TEST_F(Store, ActivationSplitsLaunchedFromActivatedAndDropsOlderPendingRows) {
    const double A = 1000;
    struct Case {
        std::vector<int64_t> IDs;
        std::vector<std::string> launched;
        std::vector<std::string> activatedIDs;  // experiment IDs of the activated row
    };
    const Case cases[] = {
        {{0, 5, 7}, {"sdk:1000.0:NULL"}, {"5", "7"}},
        {{5}, {"sdk:1.0:NULL"}, {"5"}},
        {{0}, {"sdk:1000.0:NULL"}, {}},
    };
    // Each case ends with closeAndDelete, so the next open starts on a new file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.IDs.size());
        auto db = open();
        auto older = snapshot("sdk", {9});
        older->setTimestamp(1);
        // An earlier launched and activated row, so that what activation leaves in place shows.
        ASSERT_TRUE(db->upsertSnapshot(*older->proto(), ZDMEDatabase::kLaunchedTable, 1, std::nullopt));
        ASSERT_TRUE(db->upsertSnapshot(*older->proto(), ZDMEDatabase::kActivatedTable, 1, std::nullopt));
        auto oldPending = snapshot("sdk", c.IDs);
        oldPending->setTimestamp(A);
        auto newPending = snapshot("other", {1});
        newPending->setTimestamp(A + 1);
        auto newSameSDK = snapshot("sdk2", {1});
        ASSERT_TRUE(db->upsertPendingExperimentSnapshots({oldPending, newPending}));

        ASSERT_TRUE(db->activateSnapshot(oldPending, A));
        EXPECT_EQ(rows(ZDMEDatabase::kLaunchedTable), c.launched);
        EXPECT_EQ(rows(ZDMEDatabase::kActivatedTable), std::vector<std::string>{"sdk:1000.0:NULL"});
        auto activated = db->fetchAllActivatedSnapshots();
        ASSERT_TRUE(activated);
        std::vector<std::string> IDs;
        for (int64_t ID : IDsOf(activated->front())) IDs.push_back(std::to_string(ID));
        EXPECT_EQ(IDs, c.activatedIDs);
        // The "sdk" pending row, stamped A, is dropped because it is not newer than the activation
        // at A. "other", at A + 1, stays with flag 0.
        EXPECT_EQ(rows(ZDMEDatabase::kPendingTable), std::vector<std::string>{"other:1001.0:0"});
        db->closeAndDelete();
    }
}

// A pending row of the same SDK survives when its time of 2000 is after the activation at 1000,
// even though a different snapshot was activated.
TEST_F(Store, APendingRowNewerThanTheActivationSurvives) {
    auto db = open();
    auto pending = snapshot("sdk", {4});
    pending->setTimestamp(2000);
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({pending}));
    ASSERT_TRUE(db->activateSnapshot(snapshot("sdk", {3}), 1000));
    EXPECT_EQ(rows(ZDMEDatabase::kPendingTable), std::vector<std::string>{"sdk:2000.0:0"});
}

// The stale delete runs before the automatic activation inside one transaction, so the
// four-day-old "auto" row is moved and kept rather than aged out. The manual row and "never",
// whose flag is NULL, stay pending.
TEST_F(Store, StartUpDeletesStaleRowsBeforeActivatingPendingOnes) {
    auto db = open();
    const double now = clock_->now();
    const double fourDaysAgo = now - 4 * 86400;
    auto stale = snapshot("stale", {1});
    ASSERT_TRUE(
        db->upsertSnapshot(*stale->proto(), ZDMEDatabase::kActivatedTable, fourDaysAgo, std::nullopt));
    auto automatic = snapshot("auto", {2});
    automatic->setTimestamp(fourDaysAgo);
    auto manual = snapshot("manual", {3});
    manual->setManuallyActivated(true);
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({automatic, manual}));
    ASSERT_TRUE(
        db->upsertSnapshot(*snapshot("never", {4})->proto(), ZDMEDatabase::kPendingTable, now, std::nullopt));

    ASSERT_TRUE(db->performTransaction(
        [&] { return db->deleteStaleActivatedSnapshots() && db->activatePendingSnapshotsAutomatically(); }));
    // The automatically activated row keeps its old time and is not aged out in the same run.
    EXPECT_EQ(rows(ZDMEDatabase::kActivatedTable),
              std::vector<std::string>{"auto:" + std::to_string(fourDaysAgo).substr(0, 10) + ".0:NULL"});
    // substr(0, 10) keeps the integer digits of to_string's six-decimal output, which matches
    // sqlite's ".0" form only when now is a whole number of seconds with ten integer digits.
    EXPECT_EQ(rows(ZDMEDatabase::kPendingTable),
              (std::vector<std::string>{"manual:" + std::to_string(now).substr(0, 10) + ".0:1",
                                        "never:" + std::to_string(now).substr(0, 10) + ".0:NULL"}));
}

// Only the activated delete refuses an empty name and sets the error text. The pending and
// launched deletes accept "" and return true.
TEST_F(Store, DeletesOfOneSDKAndTheEmptyNameRule) {
    auto db = open();
    for (const char* table :
         {ZDMEDatabase::kPendingTable, ZDMEDatabase::kActivatedTable, ZDMEDatabase::kLaunchedTable})
        ASSERT_TRUE(db->upsertSnapshot(*snapshot("sdk", {1})->proto(), table, 5, std::nullopt));
    Error error;
    EXPECT_FALSE(db->deleteActivatedExperimentsOfSDKName("", &error));
    EXPECT_EQ(error.description, "Received empty SDK Name");
    EXPECT_TRUE(db->deletePendingExperimentsOfSDKName(""));
    EXPECT_TRUE(db->deleteLaunchedExperimentSDKName(""));
    EXPECT_TRUE(db->deleteActivatedExperimentsOfSDKName("sdk"));
    EXPECT_TRUE(db->deletePendingExperimentsOfSDKName("sdk"));
    EXPECT_TRUE(db->deleteLaunchedExperimentSDKName("sdk"));
    for (const char* table :
         {ZDMEDatabase::kPendingTable, ZDMEDatabase::kActivatedTable, ZDMEDatabase::kLaunchedTable})
        EXPECT_TRUE(rows(table).empty()) << table;
}

// A directory sitting at the file path makes the open fail with report 810001 at level 1, and an
// empty path is reported as 810000.
TEST_F(Store, AnUnopenablePathIsLoggedWithTheContextWord) {
    std::filesystem::create_directories(home_.path() / "blocker");
    std::filesystem::create_directories(home_.path() / "blocker" /
                                        "db.sql");  // a folder where the file should be
    EXPECT_FALSE(ZDMEDatabase::initWithPath((home_.path() / "blocker" / "db.sql").string()));
    auto report = monitor_->first(810001);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->message, "Failed to open database (Init)");
    EXPECT_EQ(report->level, 1);
    EXPECT_FALSE(ZDMEDatabase::initWithPath(""));
    EXPECT_TRUE(monitor_->logged(810000));
}

// The extra column makes validation refuse the launched table. The store then logs 810004 and
// 810002 and renames the file to a single ".corrupt-" sibling that still holds the old row, so the
// next open creates a fresh file.
TEST_F(Store, ARefusedTableSetsTheFileAsideAndTheNextStoreStartsFresh) {
    ASSERT_TRUE(open()->upsertPendingExperimentSnapshots({snapshot("sdk", {1})}));
    RawFile(path_).exec("ALTER TABLE launched_snapshot_table ADD COLUMN extra TEXT NOT NULL DEFAULT 'x'");
    EXPECT_FALSE(open());
    EXPECT_TRUE(monitor_->logged(810004));
    EXPECT_TRUE(monitor_->logged(810002));
    EXPECT_EQ(monitor_->first(810002)->message,
              "Failed to create or validate required database tables (Init)");
    EXPECT_FALSE(std::filesystem::exists(path_));
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path()))
        if (entry.path().string().starts_with(path_ + ".corrupt-")) aside.push_back(entry.path().string());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(RawFile(aside[0]).column("SELECT sdk_name FROM pending_snapshot_table"),
              std::vector<std::string>{"sdk"});
    auto fresh = open();
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->upsertPendingExperimentSnapshots({snapshot("sdk", {1})}));
}

// Another connection that holds the file through the whole wait makes no store, and the file stays
// as it is for the next start.
TEST_F(Store, AFileHeldByAnotherConnectionIsKeptWithItsRows) {
    ASSERT_TRUE(open()->upsertPendingExperimentSnapshots({snapshot("sdk", {1})}));
    {
        RawFile holder(path_);
        // In exclusive locking mode, so that readers of the write-ahead log are kept out as well.
        holder.exec("PRAGMA locking_mode = EXCLUSIVE");
        holder.exec("BEGIN EXCLUSIVE TRANSACTION");
        // A busy file is reported as 810001 and not as a table failure (810002), so it is not set
        // aside as corrupt.
        EXPECT_FALSE(open());
        EXPECT_TRUE(monitor_->logged(810001));
        EXPECT_FALSE(monitor_->logged(810002));
        holder.exec("ROLLBACK");
    }
    // Leaving the scope closes the holder, which releases the lock that exclusive locking mode
    // keeps even after the rollback.
    ASSERT_TRUE(open());
    EXPECT_EQ(rows("pending_snapshot_table").size(), 1u);
}

// Killed right after its commit answered, with no close: the next start finds the snapshot.
TEST_F(Store, ASnapshotCommittedBeforeTheProcessIsKilledIsKept) {
    // Runs only the child test in a new process of this binary and passes it the store path
    // through the environment.
    const pid_t child = spawnThisTestBinary("Store.ChildUpsertsAndIsKilled",
                                            {.environment = {"ZDME_CHILD_PATH=" + path_}, .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    // Death by SIGKILL shows the child reached its kill. A failed ASSERT in the child would have
    // returned earlier and ended the process normally.
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    auto pending = open()->fetchAllPendingSnapshots();
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ(IDsOf(pending->front()), std::vector<int64_t>{7});
}

// Runs only as the child of ASnapshotCommittedBeforeTheProcessIsKilledIsKept, on the file it names.
TEST_F(Store, ChildUpsertsAndIsKilled) {
    // Without the variable this is an ordinary run, so it skips.
    const char* path = std::getenv("ZDME_CHILD_PATH");
    if (!path) GTEST_SKIP() << "runs as a child process only";
    auto db = ZDMEDatabase::initWithPath(path);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({snapshot("sdk", {7})}));
    // Ends the process with no destructor or close, so only what the commit already wrote can
    // survive.
    kill(getpid(), SIGKILL);
}

TEST_F(Store, AFailingTransactionIsLoggedWithTheErrorsDescription) {
    auto db = open();
    // A block returning false makes the transaction fail and roll back, and the failure is logged
    // as 810007 with the message checked below.
    EXPECT_FALSE(db->performTransaction([] { return false; }));
    auto report = monitor_->first(810007);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->message, "Transaction failed. Transaction failed");
}

TEST_F(Store, ResetLeavesAnEmptyWorkingFile) {
    auto db = open();
    ASSERT_TRUE(db->upsertPendingExperimentSnapshots({snapshot("sdk", {1})}));
    // reset empties the tables but keeps the store open and usable, while closeAndDelete removes
    // the file, after which fetches return nullopt.
    db->reset();
    auto pending = db->fetchAllPendingSnapshots();
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->empty());
    db->closeAndDelete();
    EXPECT_FALSE(std::filesystem::exists(path_));
    EXPECT_FALSE(db->fetchAllPendingSnapshots());
}

}  // namespace
