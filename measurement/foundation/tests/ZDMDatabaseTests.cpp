// The measurement database over a real sqlite file in a private home: the schema and its
// migrations, the generic row operations, transactions, reset, and the bookkeeping row with its
// daily counters.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "measurement/foundation/ZDMAppMetadata.h"
#include "measurement/foundation/ZDMDailyCounts.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/foundation/tests/DatabaseFixture.h"

namespace fs = std::filesystem;

namespace {

// Every table with its columns as PRAGMA table_info lists them on a fresh file: "table: name type,
// ..." (add-on columns follow the elementary ones; raw_events was rebuilt with a real timestamp).
const std::vector<std::string> kFreshSchema = {
    "app_metadata: last_bundle_index INTEGER NOT NULL, last_bundle_end_timestamp REAL NOT NULL, "
    "last_bundle_start_timestamp REAL, day INTEGER, daily_conversions_count INTEGER, daily_events_count "
    "INTEGER, daily_public_events_count INTEGER, daily_error_events_count INTEGER, remote_config_data BLOB, "
    "remote_config_timestamp REAL, daily_real_time_conversion_events_count INTEGER",
    "audience_filter_values: audience_id INTEGER NOT NULL PRIMARY KEY, current_results BLOB, "
    "previous_results "
    "BLOB",
    "conditional_properties: name TEXT NOT NULL PRIMARY KEY, origin TEXT NOT NULL, value BLOB NOT NULL, "
    "creation_timestamp REAL NOT NULL, active INTEGER NOT NULL, trigger_timeout REAL NOT NULL, "
    "triggered_timestamp REAL NOT NULL, time_to_live REAL NOT NULL, trigger_event_name TEXT, timed_out_event "
    "BLOB, triggered_event BLOB, expired_event BLOB",
    "event_filters: audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, event_name TEXT NOT NULL, data "
    "BLOB NOT NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, filter_id)",
    "events: name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, current_bundle_count INTEGER "
    "NOT "
    "NULL, last_fire_timestamp REAL NOT NULL, last_bundled_timestamp REAL, last_sampled_complex_event_id "
    "INTEGER, last_sampling_rate INTEGER, last_exempt_from_sampling INTEGER, last_bundled_day INTEGER, "
    "current_session_count INTEGER",
    "main_event_params: event_id INTEGER NOT NULL PRIMARY KEY, children_to_process INTEGER NOT NULL, "
    "main_event "
    "BLOB NOT NULL",
    "property_filters: audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, property_name TEXT NOT "
    "NULL, "
    "data BLOB NOT NULL, session_scoped INTEGER, PRIMARY KEY (audience_id, filter_id)",
    "purchase_transactions: fingerprint TEXT NOT NULL PRIMARY KEY",
    "queue: data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime INTEGER, retry_count INTEGER",
    "raw_events: name TEXT NOT NULL, timestamp REAL NOT NULL, metadata_fingerprint INTEGER NOT NULL, data "
    "BLOB "
    "NOT NULL, is_realtime INTEGER, held_record INTEGER",
    "raw_events_metadata: metadata_fingerprint INTEGER NOT NULL PRIMARY KEY, metadata BLOB NOT NULL",
    "subscriptions: subscription_id TEXT NOT NULL PRIMARY KEY",
    "user_attributes: name TEXT NOT NULL PRIMARY KEY, set_timestamp REAL NOT NULL, value BLOB NOT NULL, "
    "origin "
    "TEXT",
};

// Every statement that a connection opened while one lives runs, whichever code opened it: sqlite
// sets the trace up on each new connection.
class StatementsOfNewConnections {
  public:
    // While an instance lives, it records the text of every statement run on any sqlite connection
    // opened meanwhile. sqlite3_auto_extension makes install run for each new connection in the
    // process, and install attaches a statement trace. Only one instance is recorded into at a
    // time, because a newer one replaces the older as the active target.
    StatementsOfNewConnections() {
        std::lock_guard lock(mutex());
        active() = this;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
    }
    // The auto extension is cancelled first so that no further connection gets the trace.
    // Connections already traced keep calling record, which then finds no active instance and
    // drops the text.
    ~StatementsOfNewConnections() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install));
        std::lock_guard lock(mutex());
        active() = nullptr;
    }
    // Counts the recorded statements whose text starts with the prefix. rfind at position 0
    // matches only at the start, and the bool adds 0 or 1.
    size_t count(const std::string& prefix) {
        std::lock_guard lock(mutex());
        size_t found = 0;
        for (const auto& text : texts_) found += text.rfind(prefix, 0) == 0;
        return found;
    }

  private:
    // The mutex and the active pointer are function statics shared by the instance and the static
    // callbacks, which sqlite calls without any instance pointer because the trace is set with a
    // null context.
    static std::mutex& mutex() {
        static std::mutex shared;
        return shared;
    }
    static StatementsOfNewConnections*& active() {
        static StatementsOfNewConnections* current = nullptr;
        return current;
    }
    // sqlite calls this for each connection as it opens, and returning SQLITE_OK lets the open go
    // on.
    static int install(sqlite3* connection, const char**, const void*) {
        sqlite3_trace_v2(connection, SQLITE_TRACE_STMT, &record, nullptr);
        return SQLITE_OK;
    }
    // For SQLITE_TRACE_STMT sqlite passes the statement's text as the last argument, and the trace
    // interface expects 0 back.
    static int record(unsigned, void*, void*, void* text) {
        std::lock_guard lock(mutex());
        if (active()) active()->texts_.emplace_back(static_cast<const char*>(text));
        return 0;
    }
    std::vector<std::string> texts_;
};

using Row = ZDMDatabase::Record;
// A conversion that hands back each row unchanged, so the generic queries return the raw
// column-to-value records.
const ZDMDatabase::CreateDataTypeBlock<Row> kWholeRow = [](const Row& row, Error*) {
    return std::optional<Row>(row);
};

}  // namespace

// A first open creates every table and the single bookkeeping row at rowid 1, with index 0 and
// both times 0.0.
TEST_F(Database, FreshFileHoldsTheThirteenTablesAndTheBookkeepingRow) {
    ASSERT_TRUE(open());
    RawFile file(path());
    EXPECT_EQ(file.schema(), kFreshSchema);
    EXPECT_EQ(
        file.rows("SELECT rowid, last_bundle_index, last_bundle_start_timestamp, last_bundle_end_timestamp "
                  "FROM app_metadata"),
        std::vector<std::string>{"1|0|0.0|0.0"});
    const auto dump = file.rows("SELECT sql FROM sqlite_master ORDER BY name");

    // A second open of the same file changes no table definition and adds no second bookkeeping
    // row. It also logs nothing under the code that the failing-open test expects for table
    // validation failures.
    ASSERT_TRUE(open());
    EXPECT_EQ(file.rows("SELECT sql FROM sqlite_master ORDER BY name"), dump);
    EXPECT_EQ(file.rows("SELECT rowid, * FROM app_metadata").size(), 1u);
    EXPECT_TRUE(messagesOf(12002).empty());
}

// A launch reads the tables' columns only when the file may differ from what this build declares:
// new, stamped by a build declaring other tables, or changed by any connection since.
TEST_F(Database, TheTablesAreCheckedOnlyWhenTheFileMayDifferFromTheirDeclaration) {
    // The first open creates and stamps the file, so the open inside the block finds it unchanged
    // and reads no table's columns.
    ASSERT_TRUE(open());
    {
        StatementsOfNewConnections statements;
        ASSERT_TRUE(open());
        EXPECT_EQ(statements.count("PRAGMA table_info"), 0u);
    }
    // Dropping a column from another connection changes the file, so the next open reads the
    // columns and puts the missing one back.
    RawFile(path()).exec("ALTER TABLE queue DROP COLUMN retry_count");
    StatementsOfNewConnections statements;
    ASSERT_TRUE(open());
    const size_t checked = statements.count("PRAGMA table_info");
    EXPECT_GT(checked, 0u);
    EXPECT_EQ(RawFile(path()).schema(), kFreshSchema);
    // A user_version that this build did not set makes the open check the tables again. It runs as
    // many table_info statements as the first check, so the same recorder's total doubles.
    RawFile(path()).exec("PRAGMA user_version = 12345");
    ASSERT_TRUE(open());
    EXPECT_EQ(statements.count("PRAGMA table_info"), 2 * checked) << "as for a file another build stamped";
}

TEST_F(Database, OlderFilesAreMigratedWithTheirRowsKept) {
    {
        RawFile file(path());
        // The old raw_events declares timestamp as INTEGER and lacks is_realtime and held_record,
        // queue lacks retry_count, and no other table exists.
        file.exec(
            "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
            "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL)");
        for (int i = 1; i <= 3; ++i)
            file.exec("INSERT INTO raw_events VALUES ('e" + std::to_string(i) + "', " +
                      std::to_string(i * 1000) + ", 7, x'0" + std::to_string(i) + "')");
        file.exec(
            "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL, is_realtime "
            "INTEGER)");
        file.exec("INSERT INTO queue VALUES (x'aa', 5.0, 1)");
    }
    ASSERT_TRUE(open());
    RawFile file(path());
    EXPECT_EQ(file.schema(), kFreshSchema);
    // The rows survive the rebuild, and each integer timestamp is now stored as a real, so 1000
    // reads back as 1000.0 of type real.
    EXPECT_EQ(
        file.rows(
            "SELECT name, timestamp, typeof(timestamp), metadata_fingerprint, hex(data) FROM raw_events "
            "ORDER BY rowid"),
        (std::vector<std::string>{"e1|1000.0|real|7|01", "e2|2000.0|real|7|02", "e3|3000.0|real|7|03"}));
    // queue keeps its row, and the added retry_count reads NULL.
    EXPECT_EQ(file.rows("SELECT hex(data), is_realtime, retry_count FROM queue"),
              std::vector<std::string>{"AA|1|NULL"});
}

// The file is kept aside with its rows, never deleted, so that nothing in it is lost unseen.
TEST_F(Database, TableMissingARequiredColumnFailsTheOpenAndSetsTheFileAside) {
    {
        RawFile file(path());
        // An events table with only two of its declared columns makes validation fail for that
        // table.
        file.exec("CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL)");
        file.exec("INSERT INTO events VALUES ('_s', 4)");
    }
    Error error;
    EXPECT_EQ(ZDMDatabase::initWithDatabaseName(kDatabaseName, midnight_, &error), nullptr);
    EXPECT_EQ(messagesOf(12002),
              std::vector<std::string>{"Failed to create or validate required database tables (Init)"});
    EXPECT_EQ(messagesOf(12047),
              std::vector<std::string>{"Failed to ensure table. Table, error: events, Error "
                                       "Domain=com.zizoda.measurement Code=2 \"Table is missing "
                                       "required columns\""});
    // The failure is reported as damage, not as a plain open error.
    EXPECT_TRUE(ZDMSqliteStore::isDamage(error)) << error.description;
    // Neither the file nor its journal or WAL remains at the database path.
    for (const char* suffix : {"", "-journal", "-wal"}) EXPECT_FALSE(fs::exists(path() + suffix)) << suffix;
    std::vector<fs::path> aside;
    // The file is found again exactly once, under the database path plus ".corrupt-" and a suffix,
    // and it still holds its row.
    for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path()))
        if (entry.path().string().starts_with(path() + ".corrupt-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(RawFile(aside[0].string()).rows("SELECT name, lifetime_count FROM events"),
              std::vector<std::string>{"_s|4"});

    // The engine's second attempt starts from an empty file.
    auto database = open();
    ASSERT_TRUE(database);
    EXPECT_EQ(RawFile(path()).schema(), kFreshSchema);
    EXPECT_EQ(RawFile(path()).rows("SELECT count(*) FROM events"), std::vector<std::string>{"0"});
}

TEST_F(Database, EmptyNameGivesNoDatabase) {
    Error error;
    // An empty name is refused with code 1 and no database.
    EXPECT_EQ(ZDMDatabase::initWithDatabaseName("", midnight_, &error), nullptr);
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.description, "Received empty database name in init");
}

TEST_F(Database, RowLimitsRefuseNewKeysOnlyAndUpdatesNeedARow) {
    auto database = open();
    ASSERT_TRUE(database);
    auto event = [](const char* name, int count) {
        return Row{{"name", Value(name)},
                   {"lifetime_count", Value(count)},
                   {"current_bundle_count", Value(0)},
                   {"last_fire_timestamp", Value(1.5)}};
    };
    Error error;
    // The 2 passed to upsertDataType is the row limit, so two new keys fit.
    ASSERT_TRUE(database->upsertDataType(event("a", 1), "events", "name", Value("a"), 2, &error));
    ASSERT_TRUE(database->upsertDataType(event("b", 1), "events", "name", Value("b"), 2, &error));

    // Once two rows exist a third new key is refused with code 2, but an existing key is still
    // updated, here lifetime_count from 1 to 9.
    EXPECT_FALSE(database->upsertDataType(event("c", 1), "events", "name", Value("c"), 2, &error));
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.description, "Failed to insert data type. Table is full");
    EXPECT_TRUE(database->upsertDataType(event("b", 9), "events", "name", Value("b"), 2, &error));

    error = Error();
    // updateDataType writes only a row that exists; an unknown key fails instead of inserting.
    EXPECT_FALSE(database->updateDataType(event("z", 5), "events", "name", Value("z"), &error));
    EXPECT_EQ(error.description, "Failed to update record. Item doesn't exist");

    // A limit of -1 returns both rows and a limit of 1 returns one. Rows come back in the order
    // written, "a" before "b".
    auto rows = database->allDataTypesFromTableWithName<Row>("events", -1, &error, kWholeRow);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ(std::as_const((*rows)[0])["name"], Value("a"));
    EXPECT_EQ(std::as_const((*rows)[1])["lifetime_count"], Value(9));
    EXPECT_EQ(database->allDataTypesFromTableWithName<Row>("events", 1, &error, kWholeRow)->size(), 1u);
    auto byKey = database->dataTypesFromTableWithName<Row>("events", "name", Value("b"), &error, kWholeRow);
    ASSERT_TRUE(byKey && byKey->size() == 1u);
    // Rows read by key carry the rowid column besides the declared ones.
    EXPECT_TRUE((*byKey)[0].contains("rowid"));
}

TEST_F(Database, RowOperationsCheckTheirArguments) {
    auto database = open();
    ASSERT_TRUE(database);
    struct Case {
        std::function<bool(Error*)> call;
        int64_t code;
        const char* description;
    };
    const Row row{{"fingerprint", Value("f")}};
    // Argument errors use code 1 and failures of the operation itself use code 2. An empty record
    // to insert counts as a failed insert (code 2), while an empty record to upsert or update is
    // an argument error (code 1).
    const Case cases[] = {
        {[&](Error* e) { return database->insertDataType(row, "", e); }, 1,
         "Received empty table name for inserting"},
        {[&](Error* e) { return database->insertDataType({}, "subscriptions", e); }, 2,
         "Failed to insert empty record"},
        {[&](Error* e) { return database->upsertDataType({}, "t", "c", Value(1), 1, e); }, 1,
         "Received empty data type to upsert"},
        {[&](Error* e) { return database->upsertDataType(row, "", "c", Value(1), 1, e); }, 1,
         "Received empty table name for checking upsert"},
        {[&](Error* e) { return database->updateDataType({}, "t", "c", Value(1), e); }, 1,
         "Received empty data type to update"},
        {[&](Error* e) { return database->updateDataType(row, "", "c", Value(1), e); }, 1,
         "Received empty table name for updating"},
        {[&](Error* e) {
             return database->allDataTypesFromTableWithName<Row>("events", -1, e, nullptr).has_value();
         },
         1, "Received nil block to get all data types"},
        {[&](Error* e) {
             // Value() is a null value, which is refused as a missing key value.
             return database->dataTypesFromTableWithName<Row>("events", "name", Value(), e, kWholeRow)
                 .has_value();
         },
         1, "Received nil column value to create data type from table"},
        {[&](Error* e) {
             // A conversion that gives nothing for a row that exists fails the whole read with
             // code 2.
             return database
                 ->dataTypesFromTableWithName<Row>("app_metadata", "rowid", Value("1"), e,
                                                   [](const Row&, Error*) { return std::optional<Row>(); })
                 .has_value();
         },
         2, "Failed to initialize data types from dictionaries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        Error error;
        EXPECT_FALSE(c.call(&error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_EQ(error.description, c.description);
    }
}

TEST_F(Database, TransactionAnsweringNoLeavesNoChange) {
    auto database = open();
    ASSERT_TRUE(database);
    // A block that answers false rolls back even the insert it made, and performTransaction
    // returns false.
    EXPECT_FALSE(database->performTransaction([&] {
        EXPECT_TRUE(database->insertDataType(Row{{"fingerprint", Value("f")}}, "purchase_transactions"));
        return false;
    }));
    EXPECT_EQ(RawFile(path()).rows("SELECT count(*) FROM purchase_transactions"),
              std::vector<std::string>{"0"});
    // The rollback is logged once under its own message code.
    EXPECT_EQ(messagesOf(12056), std::vector<std::string>{"Transaction failed. Transaction failed"});
    // A block that answers true commits, so the fingerprint is then stored once.
    EXPECT_TRUE(database->performTransaction([&] {
        return database->insertDataType(Row{{"fingerprint", Value("f")}}, "purchase_transactions");
    }));
    EXPECT_EQ(RawFile(path()).rows("SELECT count(*) FROM purchase_transactions"),
              std::vector<std::string>{"1"});
}

TEST_F(Database, ResetLeavesAnEmptyDatabaseWithAFreshBookkeepingRow) {
    auto database = open();
    ASSERT_TRUE(database);
    auto metadata = database->queryAppMetadata();
    ASSERT_TRUE(metadata);
    // The bookkeeping row is changed and a subscription written first, so the reset has something
    // to clear.
    metadata->incrementLastBundleIndex();
    metadata->setLastBundleEndTimestamp(99.5);
    ASSERT_TRUE(database->updateAppMetadata(&*metadata));
    ASSERT_TRUE(database->insertDataType(Row{{"subscription_id", Value("s")}}, "subscriptions"));

    Error error;
    // After the reset the database keeps its path, every table is declared again and empty, and
    // the bookkeeping row is back to index 0 and end time 0.
    ASSERT_TRUE(database->reset(&error)) << error.description;
    EXPECT_EQ(database->sqliteStore()->databasePath(), path());
    RawFile file(path());
    EXPECT_EQ(file.schema(), kFreshSchema);
    EXPECT_EQ(file.rows("SELECT count(*) FROM subscriptions"), std::vector<std::string>{"0"});
    auto fresh = database->queryAppMetadata();
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->lastBundleIndex(), 0);
    EXPECT_EQ(fresh->lastBundleEndTimestamp(), 0.0);
}

TEST_F(Database, BookkeepingRowRoundTripsAndOldRowsReadAZeroStart) {
    auto database = open();
    ASSERT_TRUE(database);
    // Index 41, start 10.25 and end 20.5 must read back unchanged after the write.
    auto metadata = ZDMAppMetadata::initWithLastBundleIndex(41, 10.25, 20.5);
    ASSERT_TRUE(database->updateAppMetadata(&*metadata));
    auto read = database->queryAppMetadata();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->lastBundleIndex(), 41);
    EXPECT_EQ(read->lastBundleStartTimestamp(), 10.25);
    EXPECT_EQ(read->lastBundleEndTimestamp(), 20.5);

    // A NULL start time reads as 0.0.
    RawFile(path()).exec("UPDATE app_metadata SET last_bundle_start_timestamp = NULL");
    EXPECT_EQ(database->queryAppMetadata()->lastBundleStartTimestamp(), 0.0);

    // A damaged file: an index beyond int32 is held at the bound, a negative one gives no record.
    RawFile(path()).exec("UPDATE app_metadata SET last_bundle_index = 5000000000");
    // 5000000000 exceeds int32, so it reads as 2147483647.
    EXPECT_EQ(database->queryAppMetadata()->lastBundleIndex(), std::numeric_limits<int32_t>::max());
    RawFile(path()).exec("UPDATE app_metadata SET last_bundle_index = -2");
    // A negative stored index gives no record at all.
    EXPECT_FALSE(database->queryAppMetadata());

    Error error;
    // Both writers refuse a null record, and each description names what was empty.
    EXPECT_FALSE(database->updateAppMetadata(nullptr, &error));
    EXPECT_EQ(error.description, "Received empty app metadata for getting dictionary representation");
    EXPECT_FALSE(database->updateDailyCounts(nullptr, &error));
    EXPECT_EQ(error.description, "Received empty daily counts for getting dictionary representation");
}

TEST_F(Database, BundleIndexWrapsAtTheLargestInt32AndIsNeverNegative) {
    auto metadata = ZDMAppMetadata::initWithLastBundleIndex(std::numeric_limits<int32_t>::max(), 0, 0);
    ASSERT_TRUE(metadata);
    // Incrementing at 2147483647 wraps to 0 rather than to a negative index, and logs a warning.
    metadata->incrementLastBundleIndex();
    EXPECT_EQ(metadata->lastBundleIndex(), 0);
    EXPECT_EQ(lastSampledMessage(), "W:Bundle index overflow. Bundle index reset to 0.");
    monitor_->clearMonitoringData();
    // From 0 the next increment is ordinary, giving 1, and logs nothing.
    metadata->incrementLastBundleIndex();
    EXPECT_EQ(metadata->lastBundleIndex(), 1);
    EXPECT_EQ(lastSampledMessage(), "");

    // A negative starting index is refused at construction and logged as an error.
    EXPECT_FALSE(ZDMAppMetadata::initWithLastBundleIndex(-1, 0, 0));
    EXPECT_EQ(lastSampledMessage(),
              "E:Failed to create app metadata object. Received negative last bundle index.");
}

TEST_F(Database, DailyCountsRollOverWhenTheDayChanges) {
    struct Case {
        const char* what;
        std::function<void(ZDMDailyCounts&)> apply;
        ZDMDailyCounts expected;
    };
    // Stored day 10: conversions 1, all 2, public 3, error 4, realtime 5.
    const Case cases[] = {
        {"five public conversions as one event, same day",
         [](ZDMDailyCounts& c) { c.incrementCountsForCurrentDay(10, true, true, 5); },
         {10, 2, 7, 8, 4, 5}},
        {"plain event, same day",
         [](ZDMDailyCounts& c) { c.incrementCountsForCurrentDay(10, false, false); },
         {10, 1, 3, 3, 4, 5}},
        {"public conversion of 5, new day",
         [](ZDMDailyCounts& c) { c.incrementCountsForCurrentDay(11, true, true, 5); },
         {11, 1, 5, 5, 0, 0}},
        {"error event, same day",
         [](ZDMDailyCounts& c) { c.incrementErrorEventsCountForCurrentDay(10); },
         {10, 1, 3, 3, 5, 5}},
        {"error event, new day",
         [](ZDMDailyCounts& c) { c.incrementErrorEventsCountForCurrentDay(11); },
         {11, 0, 1, 0, 1, 0}},
        {"realtime event, same day",
         [](ZDMDailyCounts& c) { c.incrementRealtimeCountsForCurrentDay(10); },
         {10, 1, 2, 3, 4, 6}},
        {"realtime event, new day",
         [](ZDMDailyCounts& c) { c.incrementRealtimeCountsForCurrentDay(9); },
         {9, 0, 0, 0, 0, 1}},
        {"decrement", [](ZDMDailyCounts& c) { c.decrementAllEventsCount(); }, {10, 1, 1, 3, 4, 5}},
        {"reset", [](ZDMDailyCounts& c) { c.resetWithNewDay(12); }, {12, 0, 0, 0, 0, 0}},
    };
    // Each case starts from the same counts. With (10, true, true, 5) on the stored day, the first
    // flag adds 5 to all and public events (2 to 7, 3 to 8) and the second adds one conversion (1
    // to 2). Any other day, even the earlier 9, zeroes every counter before counting. An error
    // event adds one to both error and all events.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ZDMDailyCounts counts(10, 1, 2, 3, 4, 5);
        c.apply(counts);
        EXPECT_EQ(counts.day(), c.expected.day());
        EXPECT_EQ(counts.conversionsCount(), c.expected.conversionsCount());
        EXPECT_EQ(counts.allEventsCount(), c.expected.allEventsCount());
        EXPECT_EQ(counts.publicEventsCount(), c.expected.publicEventsCount());
        EXPECT_EQ(counts.errorEventsCount(), c.expected.errorEventsCount());
        EXPECT_EQ(counts.realtimeCount(), c.expected.realtimeCount());
    }

    ZDMDailyCounts zero(3, 0, 0, 0, 0, 0);
    // Decrementing at zero stays at zero.
    zero.decrementAllEventsCount();
    EXPECT_EQ(zero.allEventsCount(), 0);
    // A counter at the top stays there instead of wrapping below every daily limit.
    ZDMDailyCounts full(3, 0, std::numeric_limits<int32_t>::max(), 0, 0, 0);
    // Adding 2 at int32's maximum leaves the counter at the maximum.
    full.incrementCountsForCurrentDay(3, false, false, 2);
    EXPECT_EQ(full.allEventsCount(), std::numeric_limits<int32_t>::max());
}

TEST_F(Database, DailyCountsAreStoredInTheBookkeepingRowUnderTheLibrarysDay) {
    // One hour before the library's midnight (01:00 UTC) of 2026-01-01 is still the previous day.
    clock_->setWallTime(1767225600.0 + 3599.0);
    auto database = open();
    ASSERT_TRUE(database);
    // 1767225600 / 86400 is 20454, a whole day. The wall time is still before the library's
    // midnight, so today is 20453.
    const int32_t today = 1767225600 / 86400 - 1;
    EXPECT_EQ(database->today(), today);
    auto counts = database->dailyCounts();
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->day(), today);
    // The bookkeeping row of a new file holds no counts yet, so every counter reads 0.
    EXPECT_EQ(counts->allEventsCount() + counts->conversionsCount() + counts->publicEventsCount() +
                  counts->errorEventsCount() + counts->realtimeCount(),
              0);

    // One more second reaches the library's midnight, so today becomes 20454.
    clock_->advance(1.0);
    EXPECT_EQ(database->today(), today + 1);
    // The first flag adds the 3 to both all and public events, and the false second flag adds no
    // conversion.
    counts->incrementCountsForCurrentDay(database->today(), true, false, 3);
    ASSERT_TRUE(database->updateDailyCounts(&*counts));
    clock_->advance(86400.0 * 2);
    auto stored = database->dailyCounts();
    ASSERT_TRUE(stored);
    // Two days later the read still shows the stored day and counts, because dailyCounts does not
    // roll them over.
    EXPECT_EQ(stored->day(), today + 1);  // as stored: the roll-over is the increments' business
    EXPECT_EQ(stored->allEventsCount(), 3);
    EXPECT_EQ(stored->publicEventsCount(), 3);
}

// Every event reads and writes the counters, which are kept between events: after every write,
// undone write, other connection's commit and reset the read must give what is stored.
TEST_F(Database, DailyCountsReadAreTheStoredOnesAfterEveryKindOfChange) {
    auto database = open();
    ASSERT_TRUE(database);
    // Reads the row straight from the file and gives NULLs today's day and 0 counts. If the table
    // does not hold exactly one row it returns a marker string, so the comparison fails.
    const auto stored = [&] {
        const auto rows =
            RawFile(path()).rows("SELECT IFNULL(day, " + std::to_string(database->today()) +
                                 "), IFNULL(daily_conversions_count, 0), IFNULL(daily_events_count, 0), "
                                 "IFNULL(daily_public_events_count, 0), IFNULL(daily_error_events_count, 0), "
                                 "IFNULL(daily_real_time_conversion_events_count, 0) FROM app_metadata");
        return rows.size() == 1 ? rows.front() : std::string("no single row");
    };
    const auto expectRead = [&](const std::string& step, const std::string& expected) {
        const auto counts = database->dailyCounts();
        ASSERT_TRUE(counts) << step;
        std::string read = std::to_string(counts->day());
        for (const int32_t count :
             {counts->conversionsCount(), counts->allEventsCount(), counts->publicEventsCount(),
              counts->errorEventsCount(), counts->realtimeCount()})
            read += "|" + std::to_string(count);
        EXPECT_EQ(read, expected) << step;
    };
    const auto write = [&](int32_t count) {
        // Each write stores day 10 with all five counts equal to the argument.
        const ZDMDailyCounts counts(10, count, count, count, count, count);
        EXPECT_TRUE(database->updateDailyCounts(&counts));
    };
    write(1);
    expectRead("written", stored());
    ASSERT_TRUE(database->reset());
    expectRead("after a reset", stored());
    write(2);
    expectRead("written again", stored());
    EXPECT_FALSE(database->performTransaction([&] {
        write(3);
        // Inside the transaction the read gives the uncommitted write.
        expectRead("inside a transaction", "10|3|3|3|3|3");
        return false;
    }));
    expectRead("a transaction rolled back", stored());
    database->performUnitOfWork([&] {
        EXPECT_FALSE(database->performTransaction([&] {
            write(4);
            return false;
        }));
        // Rolling back the savepoint restores the 2 written before it.
        expectRead("a savepoint rolled back inside a unit of work", "10|2|2|2|2|2");
    });
    // A commit by another connection must show in the next read.
    RawFile(path()).exec("UPDATE app_metadata SET daily_events_count = 42");
    expectRead("another connection's commit", stored());
    // Writing the bookkeeping row through the generic update must show as well.
    ASSERT_TRUE(database->updateDataType({{"daily_events_count", Value(int64_t{7})}}, "app_metadata", "rowid",
                                         Value(int64_t{1})));
    expectRead("the row written as a record", stored());
    database->performUnitOfWork([&] { expectRead("inside a unit of work", stored()); });
    // A commit elsewhere between two units of work must show in the second unit.
    RawFile(path()).exec("UPDATE app_metadata SET daily_events_count = 43");
    database->performUnitOfWork(
        [&] { expectRead("another connection's commit between two units", stored()); });
}
