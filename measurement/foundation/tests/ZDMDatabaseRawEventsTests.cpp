// Raw-event metadata, the raw-event table's bookkeeping and the gzip upload queue, on a real
// sqlite file and the manual clock; gzip checked with the system's gzip tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "measurement/foundation/ZDMDataMD5.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMInstalledRemoteConfig.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMRawEventData.h"
#include "measurement/foundation/ZDMRemoteConfig.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/zazavaroveridiz/ZIZGzip.h"
#include "testing/ChildProcess.h"
#include "testing/CommandOutput.h"

namespace {

// Bundle field that queue reads fill from the row's retry_count: set to 3 for a stored 3, absent
// for 0 or NULL, and capped at the int32 maximum for larger stored values.
constexpr int32_t kRetryCountIndex = 35;

// Field 14 carries the app ID and field 5 the end time in milliseconds, as the insertBundle
// refusals below show. A null appID leaves field 14 unset, while "" sets it empty; insertBundle
// refuses both.
std::shared_ptr<ZDMPBMeasurementBundle> bundle(const char* appID, int64_t endMillis) {
    auto b = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
    if (appID) ZDMPBSetString(b.get(), 14, appID);
    ZDMPBSetInt64(b.get(), 5, endMillis);
    return b;
}

// A bundle whose encoding is exactly `size` bytes, padded in its device model (index 10).
std::shared_ptr<ZDMPBMeasurementBundle> bundleOfSize(size_t size, int64_t endMillis) {
    // Setting the padding also changes the string's length prefix, so the first guess can miss.
    // Each attempt adds the shortfall, for example: padding 300 encodes to 315, so padding becomes
    // 285, and the next encoding is 300 unless the prefix length changed again. Four attempts
    // bound the loop, and the EXPECT below catches a size never hit.
    auto b = bundle("app", endMillis);
    size_t padding = size;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ZDMPBSetString(b.get(), 10, std::string(padding, 'x'));
        const size_t encoded = b->protoBuffer()->size();
        if (encoded == size) break;
        // Written as padding + size - encoded rather than padding - (encoded - size) so that a
        // shortfall (encoded < size) grows the padding. padding + size is never below encoded
        // here, so the unsigned sum stays in range.
        padding = padding + size - encoded;
    }
    EXPECT_EQ(b->protoBuffer()->size(), size);
    return b;
}

// database_ is opened when the fixture is built. Tests that need other settings or a changed file
// first close it and reassign it from open().
class RawEventsAndQueue : public Database {
  protected:
    // Settings as the server would send them, installed where the database reads them.
    void installSetting(const std::string& key, const std::string& value) {
        // One remote config per fixture, made on first use, so later settings add to the same
        // cache. Installing it makes the values visible to the database. A test that wants
        // defaults installs nullptr and drops config_.
        if (!config_) config_ = std::make_shared<ZDMRemoteConfig>("1:1:ios:1", nullptr, nullptr);
        config_->cacheValue(Value(value), key);
        ZDMInstallRemoteConfig(config_);
    }
    // Writes generic records through insertDataType, not insertRawEvent, so data is one byte and
    // is not a decodable event. All rows go in one transaction. Returning false on the first
    // refused insert makes performTransaction roll them all back and report false.
    void insertRawRows(int count, int64_t fingerprint, double timestamp) {
        ASSERT_TRUE(database_->performTransaction([&] {
            for (int i = 0; i < count; ++i)
                if (!database_->insertDataType(Record{{"name", Value("e" + std::to_string(i))},
                                                      {"timestamp", Value(timestamp)},
                                                      {"metadata_fingerprint", Value(fingerprint)},
                                                      {"data", Value(Data{1})}},
                                               "raw_events"))
                    return false;
            return true;
        }));
    }
    // Reads through a separate RawFile connection, so it sees only what has been committed, never
    // the database's open transaction.
    std::vector<std::string> rows(const std::string& sql) { return RawFile(path()).rows(sql); }

    using Record = ZDMDatabase::Record;
    std::unique_ptr<ZDMDatabase> database_ = open();
    std::shared_ptr<ZDMRemoteConfig> config_;
};

}  // namespace

// insertIfNotExistsRawEventMetadata keys each encoding by a 64-bit fingerprint of its MD5. The
// same metadata inserted twice must succeed and still leave one row.
TEST_F(RawEventsAndQueue, MetadataIsStoredOnceUnderTheLow64BitsOfItsDigest) {
    auto metadata = bundle("com.example.app", 0);
    ZDMPBSetString(metadata.get(), 8, "macos");
    Error error;
    ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata.get(), &error)) << error.description;
    ASSERT_TRUE(database_->insertIfNotExistsRawEventMetadata(metadata.get(), &error));
    const auto stored = rows("SELECT metadata_fingerprint, hex(metadata) FROM raw_events_metadata");
    ASSERT_EQ(stored.size(), 1u);

    // The digest from the system's md5sum over the same bytes: bytes 8-15 read big-endian.
    const Data encoding = *metadata->protoBuffer();
    const auto file = home_.path() / "metadata.bin";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(encoding.data()), static_cast<std::streamsize>(encoding.size()));
    // md5sum prints the digest as 32 hex characters. The last 16 are bytes 8 to 15, and stoull
    // reads them most significant first. The cast to int64 wraps values of 2^63 and above to
    // negative numbers, as a signed column holds them.
    const std::string digest = commandOutput("md5sum '" + file.string() + "'").substr(0, 32);
    const auto expected = static_cast<int64_t>(std::stoull(digest.substr(16), nullptr, 16));
    // Each row reads as "fingerprint|hex", so only the part before '|' is compared.
    EXPECT_EQ(stored[0].substr(0, stored[0].find('|')), std::to_string(expected));

    // Reading back by fingerprint returns the exact encoding, and any other fingerprint returns
    // null.
    auto read = database_->queryRawEventsMetadataWithFingerprint(expected, &error);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->protoBuffer(), encoding);
    EXPECT_EQ(database_->queryRawEventsMetadataWithFingerprint(expected + 1, &error), nullptr);

    // Unused once no raw event points to it.
    insertRawRows(1, expected, 1.0);
    // While raw event row 1 refers to the fingerprint, the metadata is in use and stays. Deleting
    // raw events up to row ID 1 removes that only referrer, and the next cleanup drops the
    // metadata.
    EXPECT_TRUE(database_->deleteUnusedRawEventsMetadata(&error));
    EXPECT_EQ(rows("SELECT count(*) FROM raw_events_metadata"), std::vector<std::string>{"1"});
    EXPECT_EQ(database_->containsRawEventWithMetadataFingerprint(expected), true);
    EXPECT_TRUE(database_->deleteRawEventsWithMaxRowID(1, &error));
    EXPECT_TRUE(database_->deleteUnusedRawEventsMetadata(&error));
    EXPECT_EQ(rows("SELECT count(*) FROM raw_events_metadata"), std::vector<std::string>{"0"});
}

TEST_F(RawEventsAndQueue, StoredEventsLimitKeepsRoomForTheNextInsert) {
    struct Case {
        const char* setting;
        int limit;
    };
    // First case: a limit of 5 from the setting. Second case: no setting at all, where the default
    // is expected to be 100000. reset() empties the tables, so row IDs start again at 1 in each
    // case.
    for (const Case& c : {Case{"5", 5}, Case{nullptr, 100000}}) {
        SCOPED_TRACE(c.limit);
        ASSERT_TRUE(database_->reset());
        // Drops the setting the previous case installed, so the unset case really sees the
        // default.
        ZDMInstallRemoteConfig(nullptr);
        config_.reset();
        if (c.setting) installSetting("measurement.store.max_stored_events_per_app", c.setting);
        insertRawRows(c.limit, 7, 1.0);
        Error error;
        // Exactly at the limit, one row goes, leaving room for the next insert. With limit 5: rows
        // 1..5, row 1 deleted, row 6 inserted, giving "5|2|6" and the newest row carrying
        // fingerprint 8.
        EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), 1);
        insertRawRows(1, 8, 2.0);
        EXPECT_EQ(rows("SELECT count(*), min(rowid), max(rowid) FROM raw_events"),
                  std::vector<std::string>{std::to_string(c.limit) + "|2|" + std::to_string(c.limit + 1)});
        EXPECT_EQ(rows("SELECT metadata_fingerprint FROM raw_events ORDER BY rowid DESC LIMIT 1"),
                  std::vector<std::string>{"8"});
    }
    // Under the limit nothing goes, whether the row ids run on or have gaps that span past it.
    ASSERT_TRUE(database_->reset());
    installSetting("measurement.store.max_stored_events_per_app", "5");
    Error error;
    insertRawRows(4, 7, 1.0);
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), 0);
    insertRawRows(2, 7, 1.0);
    // Rows 1, 2, 5 and 6 are left: four rows, although the highest row ID, 6, passes the limit.
    // The limit counts rows, not the span of IDs, so nothing is deleted. One more insert makes
    // five, and the lowest ID, 1, goes.
    rows("DELETE FROM raw_events WHERE rowid IN (3, 4)");
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), 0);
    insertRawRows(1, 7, 1.0);
    EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), 1);
    EXPECT_EQ(rows("SELECT group_concat(rowid) FROM raw_events"), std::vector<std::string>{"2,5,6,7"});
}

// Whether the limit can have been reached is kept from one event to the next: after every write,
// undone write, other connection's commit and reset the check must delete what the stored rows ask.
TEST_F(RawEventsAndQueue, StoredEventsLimitSeesTheStoredRowsAfterEveryKindOfChange) {
    // Limit 5. Each step checks both how many rows the check deletes and which row IDs remain.
    // IFNULL turns an empty table into "".
    installSetting("measurement.store.max_stored_events_per_app", "5");
    const auto insert = [&] {
        EXPECT_TRUE(database_->insertRawEvent(ZDMEvent::initWithOrigin("app", false, "e", 1.0, 0, {}).get(),
                                              7, false));
    };
    const auto expectDeleted = [&](const std::string& step, int64_t deleted, const std::string& ids) {
        Error error;
        EXPECT_EQ(database_->deleteRawEventsOverAbsoluteLimit(&error), deleted) << step;
        EXPECT_EQ(rows("SELECT IFNULL(group_concat(id), '') FROM (SELECT rowid AS id FROM raw_events ORDER "
                       "BY rowid)"),
                  std::vector<std::string>{ids})
            << step;
    };
    expectDeleted("empty", 0, "");
    for (int i = 0; i < 4; ++i) insert();
    expectDeleted("room for one more", 0, "1,2,3,4");
    RawFile(path()).exec(
        "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
        "VALUES ('other', 2.0, 7, x'01', 0)");
    // The other connection's commit makes five rows, so the check must notice a change it did not
    // make and delete row 1.
    expectDeleted("another connection's insert", 1, "2,3,4,5");

    // Inside the transaction the four committed rows give room, so nothing goes. The insert of row
    // 6 is then rolled back, and whatever the check remembered about it must be dropped with it.
    EXPECT_FALSE(database_->performTransaction([&] {
        expectDeleted("inside a transaction", 0, "2,3,4,5");
        insert();
        return false;
    }));
    expectDeleted("a transaction rolled back", 0, "2,3,4,5");
    database_->performUnitOfWork([&] {
        EXPECT_FALSE(database_->performTransaction([&] {
            insert();
            return false;
        }));
        expectDeleted("a savepoint rolled back inside a unit of work", 0, "2,3,4,5");
    });
    // After the other connection deletes row 2, three rows remain, and a unit of work must not act
    // on the older count.
    RawFile(path()).exec("DELETE FROM raw_events WHERE rowid = 2");
    database_->performUnitOfWork([&] { expectDeleted("another connection's delete", 0, "3,4,5"); });
    insert();
    insert();
    // Rows 3 to 7 make five, so the oldest, 3, goes. A second check at four rows deletes nothing.
    expectDeleted("two stored", 1, "4,5,6,7");
    expectDeleted("before a reset", 0, "4,5,6,7");

    ASSERT_TRUE(database_->reset());
    for (int i = 0; i < 4; ++i) insert();
    expectDeleted("after a reset", 0, "1,2,3,4");
}

// The metadata stored last is known stored between events: after every write, undone write, other
// connection's commit and reset, storing it again must leave it in the table.
TEST_F(RawEventsAndQueue, KnownStoredMetadataIsInTheTableAfterEveryKindOfChange) {
    // Each app ID gives a distinct encoding, and zdm_64LSBMD5 gives the same fingerprint the
    // database stores for it.
    const auto metadata = [](const char* appID) {
        const Data encoding = *bundle(appID, 0)->protoBuffer();
        return std::pair(encoding, zdm_64LSBMD5(encoding));
    };
    const auto [first, firstPrint] = metadata("first");
    const auto [second, secondPrint] = metadata("second");
    const auto expectStored = [&](const std::string& step, const Data& encoding, int64_t fingerprint) {
        Error error;
        EXPECT_TRUE(database_->insertIfNotExistsRawEventMetadata(encoding, fingerprint, &error)) << step;
        // Read on the database's own connection, which sees what its open transaction wrote.
        const auto stored = database_->queryRawEventsMetadataWithFingerprint(fingerprint);
        EXPECT_EQ(stored ? stored->protoBuffer() : std::nullopt, std::optional(encoding)) << step;
    };
    expectStored("new", first, firstPrint);
    expectStored("known", first, firstPrint);
    // The other connection empties the table behind the database's back, so a remembered "already
    // stored" must not skip the next insert.
    RawFile(path()).exec("DELETE FROM raw_events_metadata");
    expectStored("another connection's delete", first, firstPrint);

    // The metadata stored inside the rolled-back transaction is gone afterwards. The next store
    // must write it again rather than trust what the transaction remembered.
    EXPECT_FALSE(database_->performTransaction([&] {
        expectStored("inside a transaction", second, secondPrint);
        return false;
    }));
    expectStored("a transaction rolled back", second, secondPrint);
    // No raw event refers to "second", so cleanup removes it and a later store must put it back.
    EXPECT_TRUE(database_->deleteUnusedRawEventsMetadata());
    expectStored("deleted as unused", second, secondPrint);
    // Cleanup and a rolled-back savepoint inside one unit of work: the store after the savepoint
    // must still find the row missing and write it.
    database_->performUnitOfWork([&] {
        EXPECT_TRUE(database_->deleteUnusedRawEventsMetadata());
        EXPECT_FALSE(database_->performTransaction([&] {
            expectStored("inside a savepoint", second, secondPrint);
            return false;
        }));
        expectStored("a savepoint rolled back inside a unit of work", second, secondPrint);
    });
    ASSERT_TRUE(database_->reset());
    expectStored("after a reset", second, secondPrint);
}

TEST_F(RawEventsAndQueue, RawEventQueriesOnEmptyAndFilledTables) {
    Error error;
    // An empty table answers "none" with error code 0: no rows is not an error.
    EXPECT_EQ(database_->nextMetadataFingerprintToProcess(&error), std::nullopt);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(database_->isRawEventsTableEmpty(), true);
    EXPECT_EQ(database_->queryLatestRawEventTime(&error), std::nullopt);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(database_->containsRealtimeRawEventsWithError(), false);

    // Rows 1 and 2 get fingerprint 11 at time 5.5, and row 3 gets fingerprint 12 at 9.25, marked
    // realtime by the other connection. Once rows up to ID 2 are deleted, only fingerprint 12 is
    // left to process.
    insertRawRows(2, 11, 5.5);
    insertRawRows(1, 12, 9.25);
    RawFile(path()).exec("UPDATE raw_events SET is_realtime = 1 WHERE metadata_fingerprint = 12");
    EXPECT_EQ(database_->nextMetadataFingerprintToProcess(), 11);
    EXPECT_EQ(database_->isRawEventsTableEmpty(), false);
    EXPECT_EQ(database_->queryLatestRawEventTime(), 9.25);
    EXPECT_EQ(database_->containsRealtimeRawEventsWithError(), true);
    EXPECT_TRUE(database_->deleteRawEventsWithMaxRowID(2));
    EXPECT_EQ(database_->nextMetadataFingerprintToProcess(), 12);
}

// The upload schedule asks these on every event: a file made before their indexes gains them at
// open, each question is answered from an index rather than the rows, and the answers follow inserts, deletes
// and a rollback.
TEST_F(RawEventsAndQueue, ScheduleQuestionsUseIndexesAndFollowEveryChange) {
    // The database is closed so its indexes can be dropped, leaving a file in the older shape.
    // Opening again must create them.
    database_.reset();
    for (const char* index :
         {"raw_events_timestamp", "raw_events_realtime", "queue_bundle_end_timestamp", "queue_realtime"})
        RawFile(path()).exec(std::string("DROP INDEX ") + index);
    database_ = open();
    // The LIMIT ? placeholders stay unbound, which EXPLAIN QUERY PLAN accepts. Only plan steps
    // naming one of the two tables are checked, and each must read a covering index, never the
    // table rows.
    for (const char* question : {"SELECT MAX(timestamp) FROM raw_events",
                                 "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT ?)",
                                 "SELECT MAX(bundle_end_timestamp) FROM queue",
                                 "SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = 1 LIMIT ?)"}) {
        for (const std::string& step : rows(std::string("EXPLAIN QUERY PLAN ") + question)) {
            if (step.find(" raw_events") != std::string::npos || step.find(" queue") != std::string::npos) {
                EXPECT_NE(step.find("USING COVERING INDEX"), std::string::npos) << question << ": " << step;
            }
        }
    }

    insertRawRows(2, 11, 5.5);
    insertRawRows(1, 12, 9.25);
    RawFile(path()).exec("UPDATE raw_events SET is_realtime = 1 WHERE metadata_fingerprint = 12");
    EXPECT_EQ(database_->queryLatestRawEventTime(), 9.25);
    EXPECT_EQ(database_->containsRealtimeRawEventsWithError(), true);
    // The rolled-back insert at 30.0 is seen on the database's own connection while its
    // transaction is open. After the rollback the answer falls back to 9.25.
    EXPECT_FALSE(database_->performTransaction([&] {
        EXPECT_TRUE(database_->insertRawEvent(
            ZDMEvent::initWithOrigin("app", false, "later", 30.0, 0, {}).get(), 12, true));
        EXPECT_EQ(database_->queryLatestRawEventTime(), 30.0);
        return false;
    }));
    EXPECT_EQ(database_->queryLatestRawEventTime(), 9.25);
    // The other connection deletes the realtime rows at 9.25, so the latest time drops to 5.5 and
    // no realtime row remains.
    RawFile(path()).exec("DELETE FROM raw_events WHERE metadata_fingerprint = 12");
    EXPECT_EQ(database_->queryLatestRawEventTime(), 5.5);
    EXPECT_EQ(database_->containsRealtimeRawEventsWithError(), false);

    // Bundle end times go in as milliseconds and come back in seconds: 1767225600000 becomes
    // 1767225600.0. Deleting the realtime bundle leaves the older one, 1767225000.0, and no
    // realtime bundle.
    ASSERT_TRUE(database_->insertBundle(bundle("app", 1767225600000).get(), true));
    ASSERT_TRUE(database_->insertBundle(bundle("app", 1767225000000).get(), false));
    EXPECT_EQ(database_->queryLatestBundleTime(), 1767225600.0);
    EXPECT_EQ(database_->containsRealtimeBundlesWithError(), true);
    RawFile(path()).exec("DELETE FROM queue WHERE is_realtime = 1");
    EXPECT_EQ(database_->queryLatestBundleTime(), 1767225000.0);
    EXPECT_EQ(database_->containsRealtimeBundlesWithError(), false);
}

// The schedule's facts are kept from one event to the next: after every write, undone write, other
// connection's commit and reset they must be what the six questions asked one by one answer.
TEST_F(RawEventsAndQueue, ScheduleFactsAreWhatEachQuestionAnswersAfterEveryKindOfChange) {
    using Answers = std::tuple<bool, bool, std::optional<double>, std::optional<double>, bool, bool>;
    const auto expectFactsAsAsked = [&](const std::string& step) {
        // The kept answer first: the questions below leave it as it is.
        const auto facts = database_->uploadScheduleFacts();
        ASSERT_TRUE(facts) << step;
        // The tuple fields must follow the same order in kept and asked, since they are compared
        // as a whole. value() throws if a question fails, which fails the step.
        const Answers kept{
            facts->queueEmpty,       facts->rawEventsEmpty,          facts->latestRawEventTime,
            facts->latestBundleTime, facts->containsRealtimeBundles, facts->containsRealtimeRawEvents};
        const Answers asked{database_->isQueuedBundleTableEmpty().value(),
                            database_->isRawEventsTableEmpty().value(),
                            database_->queryLatestRawEventTime(),
                            database_->queryLatestBundleTime(),
                            database_->containsRealtimeBundlesWithError().value(),
                            database_->containsRealtimeRawEventsWithError().value()};
        EXPECT_EQ(kept, asked) << step;
    };
    const auto insert = [&](double timestamp, bool realtime) {
        EXPECT_TRUE(database_->insertRawEvent(
            ZDMEvent::initWithOrigin("app", false, "e", timestamp, 0, {}).get(), 7, realtime));
    };
    expectFactsAsAsked("empty");
    // Inserts at 5.5 (not realtime) and then 3.0 (realtime): the latest time stays 5.5 even though
    // the newest row is older and realtime.
    insert(5.5, false);
    expectFactsAsAsked("an event stored");
    ASSERT_TRUE(database_->reset());
    expectFactsAsAsked("after a reset");
    insert(5.5, false);
    insert(3.0, true);
    expectFactsAsAsked("an older real-time event stored");

    EXPECT_FALSE(database_->performTransaction([&] {
        insert(30.0, true);
        expectFactsAsAsked("inside a transaction");
        return false;
    }));
    expectFactsAsAsked("a transaction rolled back");
    database_->performUnitOfWork([&] {
        EXPECT_FALSE(database_->performTransaction([&] {
            insert(40.0, false);
            expectFactsAsAsked("inside a savepoint");
            return false;
        }));
        expectFactsAsAsked("a savepoint rolled back inside a unit of work");
    });

    RawFile(path()).exec(
        "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) "
        "VALUES ('other', 50.0, 7, x'01', 0)");
    expectFactsAsAsked("another connection's insert");
    RawFile(path()).exec("DELETE FROM raw_events WHERE is_realtime = 1 OR timestamp = 50.0");
    expectFactsAsAsked("another connection's delete");

    ASSERT_TRUE(database_->insertBundle(bundle("app", 1767225600000).get(), true));
    expectFactsAsAsked("a bundle queued");
    // Reading the queue and deleting by row ID is the path an upload takes, and the facts must
    // follow it.
    const auto queued = database_->queryBundlesWithCountLimit(10, 1 << 20);
    ASSERT_TRUE(queued && queued->size() == 1);
    ASSERT_TRUE(database_->deleteBundlesWithRowIDs({Value(queued->front().second)}));
    expectFactsAsAsked("the bundle uploaded");
    ASSERT_TRUE(database_->deleteRawEventsWithMaxRowID(1000));
    expectFactsAsAsked("the events bundled");
    // A row written through the generic insertDataType path, not insertRawEvent, must reach the
    // facts too.
    insertRawRows(1, 7, 8.0);
    expectFactsAsAsked("a row written as a record");
}

TEST_F(RawEventsAndQueue, BundlesNeedAnAppIDAndAnEndTime) {
    struct Case {
        std::shared_ptr<ZDMPBMeasurementBundle> bundle;
        const char* description;
    };
    // A bundle with no fields at all is refused as nil. A null or empty app ID and an end time of
    // 0 each have their own message. None of the four reaches the queue.
    const Case cases[] = {
        {ZDMPBMeasurementBundle::initWithMessageInfo(nullptr), "Failed to insert nil bundle"},
        {bundle(nullptr, 1767225600000), "Failed to insert bundle without App ID"},
        {bundle("", 1767225600000), "Failed to insert bundle without App ID"},
        {bundle("app", 0), "Failed to insert bundle without valid timestamp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        Error error;
        EXPECT_FALSE(database_->insertBundle(c.bundle.get(), false, &error));
        EXPECT_EQ(error.description, c.description);
    }
    EXPECT_EQ(database_->isQueuedBundleTableEmpty(), true);
}

TEST_F(RawEventsAndQueue, StoredBundleIsGzipOfItsEncoding) {
    auto stored = bundleOfSize(300, 1767225600000);
    Error error;
    ASSERT_TRUE(database_->insertBundle(stored.get(), true, &error)) << error.description;
    // No message with code 12016 may be logged on this insert.
    EXPECT_EQ(messagesOf(12016), std::vector<std::string>{});
    const std::string hexData = rows("SELECT hex(data) FROM queue").at(0);
    Data compressed;
    // Turns the hex text back into bytes, two characters per byte.
    for (size_t i = 0; i + 1 < hexData.size(); i += 2)
        compressed.push_back(static_cast<uint8_t>(std::stoul(hexData.substr(i, 2), nullptr, 16)));
    const auto file = home_.path() / "row.gz";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(compressed.data()),
               static_cast<std::streamsize>(compressed.size()));
    // gzip -t must print nothing and exit with status 0, as commandOutput reports it. Inflating
    // must give back the exact encoding.
    EXPECT_EQ(commandOutput("gzip -t '" + file.string() + "' 2>&1"), "|exit=0");
    EXPECT_EQ(ziz_dataByInflatingGzippedData(compressed), stored->protoBuffer());
    // The row keeps the end time in seconds, the realtime flag as 1, and a retry count starting at
    // 0.
    EXPECT_EQ(rows("SELECT bundle_end_timestamp, is_realtime, retry_count FROM queue"),
              std::vector<std::string>{"1767225600.0|1|0"});
    EXPECT_EQ(database_->containsRealtimeBundlesWithError(), true);
    EXPECT_EQ(database_->queryLatestBundleTime(), 1767225600.0);
}

TEST_F(RawEventsAndQueue, QueueReadsStopAtTheSizeLimitButAlwaysTakeTheFirst) {
    // Row IDs 1, 2 and 3 hold encodings of 300, 400 and 500 bytes.
    for (size_t size : {300, 400, 500})
        ASSERT_TRUE(database_->insertBundle(bundleOfSize(size, 1767225600000).get(), false));
    struct Case {
        int64_t sizeLimit;
        std::vector<int64_t> rowIDs;
    };
    // The limit counts encoding sizes. With 800, 300 + 400 = 700 fits and adding 500 would not, so
    // the result is {1, 2}. With 200, even the first row is too large but is still taken alone.
    // With 1200, 300 + 400 + 500 reaches the limit exactly and all three come back.
    for (const Case& c : {Case{800, {1, 2}}, Case{200, {1}}, Case{1200, {1, 2, 3}}}) {
        SCOPED_TRACE(c.sizeLimit);
        auto bundles = database_->queryBundlesWithCountLimit(10, c.sizeLimit);
        ASSERT_TRUE(bundles);
        std::vector<int64_t> ids;
        for (const auto& [b, rowID] : *bundles) ids.push_back(rowID);
        EXPECT_EQ(ids, c.rowIDs);
    }
    EXPECT_EQ(database_->queryBundlesWithCountLimit(2, 100000)->size(), 2u);
    // Results come in row-ID order, not the order asked, so the 300-byte row 1 is first.
    auto chosen = database_->queryBundlesWithRowIDs({3, 1});
    ASSERT_TRUE(chosen && chosen->size() == 2u);
    EXPECT_EQ((*chosen)[0].first->protoBuffer()->size(), 300u);
    ASSERT_TRUE(database_->deleteBundlesWithRowIDs({1, 3}));
    EXPECT_EQ(rows("SELECT rowid FROM queue"), std::vector<std::string>{"2"});

    Error error;
    EXPECT_FALSE(database_->queryBundlesWithRowIDs({}, &error));
    EXPECT_EQ(error.description, "Received empty row IDs to process");
    // Row IDs must be integer Values; the string "2" is refused with its own message.
    EXPECT_FALSE(database_->deleteBundlesWithRowIDs({"2"}, &error));
    EXPECT_EQ(error.description, "Received invalid type for row ID to process");
}

// A delivered bundle whose deletion the file refused (another program holds it) never goes out
// again: each read of the queue leaves out every bundle whose deletion waits, however many wait;
// and a read the file refuses is an error, never an empty queue.
TEST_F(RawEventsAndQueue, BundlesWhoseDeletionWaitsAreLeftOutOfEveryReadOfTheQueue) {
    // A zero busy wait makes a held lock fail at once instead of waiting. The shared_ptr deleter
    // restores the old wait however the test ends. The database is opened anew after the wait is
    // set.
    const int savedWait = sqliteBusyWaitMilliseconds();
    const std::shared_ptr<void> waitAsBefore(
        nullptr, [savedWait](void*) { setSQLiteBusyWaitMilliseconds(savedWait); });
    setSQLiteBusyWaitMilliseconds(0);
    database_ = open();
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(database_->insertBundle(bundle("app", 1767225600000 + i).get(), false));
    const auto rowIDsOf = [](const auto& bundles) {
        std::vector<int64_t> ids;
        for (const auto& [queued, rowID] : bundles) ids.push_back(rowID);
        return ids;
    };
    const auto queued = database_->queryBundlesWithCountLimit(10, 1 << 20);
    ASSERT_TRUE(queued);
    const std::vector<int64_t> all = rowIDsOf(*queued);
    ASSERT_EQ(all.size(), 4u);
    {
        // BEGIN IMMEDIATE on another connection takes the write lock, so both deletions fail. Rows
        // 2 and 3 stay in the file, but the database must remember them as delivered.
        RawFile writer(path());
        writer.exec("BEGIN IMMEDIATE");
        EXPECT_FALSE(database_->deleteBundlesWithRowIDs({Value(all[1])}));
        EXPECT_FALSE(database_->deleteBundlesWithRowIDs({Value(all[2])}));
        writer.exec("ROLLBACK");
    }
    // With count 10, rows 1 and 4 come back. With count 1, only row 1. With -1, no count limit
    // applies. The two waiting rows never use up the count.
    for (const auto& [countLimit, expected] : {std::pair<int64_t, std::vector<int64_t>>{10, {all[0], all[3]}},
                                               {1, {all[0]}},
                                               {-1, {all[0], all[3]}}}) {
        const auto read = database_->queryBundlesWithCountLimit(countLimit, 1 << 20);
        ASSERT_TRUE(read) << countLimit;
        EXPECT_EQ(rowIDsOf(*read), expected) << countLimit;
    }

    // With the table renamed, the read fails with error code 3 instead of returning an empty
    // queue. The table is renamed back afterwards.
    RawFile(path()).exec("ALTER TABLE queue RENAME TO queue_elsewhere");
    Error error;
    EXPECT_FALSE(database_->queryBundlesWithCountLimit(10, 1 << 20, &error));
    EXPECT_EQ(error.code, 3) << error.description;
    RawFile(path()).exec("ALTER TABLE queue_elsewhere RENAME TO queue");
}

// Rows that do not decode (damaged bytes, an empty blob, gzip of no bundle) are passed over without
// spending the count, however many lead the queue: the bundles behind them still go out.
TEST_F(RawEventsAndQueue, UndecodableRowsAtTheFrontHoldNoBundleBack) {
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(database_->insertBundle(bundle("app", 1767225600000).get(), false));
    // Rows 1 to 5 are spoiled by row ID modulo 3. Rows 3 get one byte, rows 1 and 4 an empty blob,
    // and rows 2 and 5 the fixed gzip bytes. Rows 6 to 9 stay sound.
    RawFile(path()).exec(
        "UPDATE queue SET data = CASE rowid % 3 WHEN 0 THEN X'00' WHEN 1 THEN X'' "
        "ELSE X'1f8b0800000000000003cb48cdc9c9070086a6103605000000' END WHERE rowid <= 5");
    struct Case {
        int64_t countLimit;
        std::vector<int64_t> rowIDs;
    };
    // None of the five bad rows use up the count: count 2 gives 6 and 7, count 3 adds 8, larger or
    // negative counts give all four sound rows, and count 0 gives none.
    for (const Case& c : {Case{2, {6, 7}}, Case{3, {6, 7, 8}}, Case{100, {6, 7, 8, 9}},
                          Case{-1, {6, 7, 8, 9}}, Case{0, {}}}) {
        SCOPED_TRACE(c.countLimit);
        const auto bundles = database_->queryBundlesWithCountLimit(c.countLimit, 1 << 20);
        ASSERT_TRUE(bundles);
        std::vector<int64_t> ids;
        for (const auto& [b, rowID] : *bundles) ids.push_back(rowID);
        EXPECT_EQ(ids, c.rowIDs);
    }
}

TEST_F(RawEventsAndQueue, RetryCountsAreCountedUpToTheLargestInt32AndReadIntoTheBundle) {
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(database_->insertBundle(bundle("app", 1767225600000).get(), false));
    RawFile(path()).exec(
        "UPDATE queue SET retry_count = CASE rowid WHEN 1 THEN 2 WHEN 2 THEN 0 ELSE 2147483647 END");
    // Counts of 2 and 0 go up by one, to 3 and 1. The count already at the int32 maximum is left
    // as it is, and that is reported once with code 12054.
    ASSERT_TRUE(database_->incrementRetryCounterForBundlesWithIDs({1, 2, 3}));
    EXPECT_EQ(rows("SELECT retry_count FROM queue ORDER BY rowid"),
              (std::vector<std::string>{"3", "1", "2147483647"}));
    EXPECT_EQ(
        messagesOf(12054),
        std::vector<std::string>{"The number of upload retries exceeds the limit. Will remain unchanged."});

    RawFile(path()).exec(
        "UPDATE queue SET retry_count = CASE rowid WHEN 1 THEN 3 WHEN 2 THEN 0 ELSE NULL END");
    auto bundles = database_->queryBundlesWithCountLimit(10, 1 << 20);
    ASSERT_TRUE(bundles && bundles->size() == 3u);
    // A stored 3 fills the field. Both 0 and NULL leave it absent.
    EXPECT_EQ(ZDMPBGetInt32((*bundles)[0].first.get(), kRetryCountIndex), 3);
    EXPECT_FALSE(ZDMPBHasField((*bundles)[1].first.get(), kRetryCountIndex));
    EXPECT_FALSE(ZDMPBHasField((*bundles)[2].first.get(), kRetryCountIndex));

    // A count beyond the int32 range (a damaged file) reads as the largest one, not cut to its bits.
    RawFile(path()).exec("UPDATE queue SET retry_count = 4294967299 WHERE rowid = 1");
    EXPECT_EQ(ZDMPBGetInt32(database_->queryBundlesWithRowIDs({1})->at(0).first.get(), kRetryCountIndex),
              std::numeric_limits<int32_t>::max());

    Error error;
    // An empty list of row IDs is a failure, not a no-op.
    EXPECT_FALSE(database_->incrementRetryCounterForBundlesWithIDs({}, &error));
    EXPECT_EQ(error.description, "Failed to increment retry counter");
}

// Only data older than the queue time is stale: rows stamped ahead (recorded while the clock ran
// ahead, then set back) are kept to be sent.
TEST_F(RawEventsAndQueue, StaleDataGoesOncePerIntervalAndDataStampedAheadStays) {
    const double now = Clock::shared()->now();
    // 2419200 seconds is 28 days. Rows 21 and 22 sit just past that age, one in the past and one
    // ahead. Row 23 is recent, and row 25 is stamped 300 days ahead. Metadata 24 has no raw event
    // at all.
    const double maxQueueTime = 2419200;  // the default
    insertRawRows(1, 21, now - maxQueueTime - 10);
    insertRawRows(1, 22, now + maxQueueTime + 100);
    insertRawRows(1, 23, now - 100);
    insertRawRows(1, 25, now + 300 * 86400.0);
    for (int64_t fingerprint : {21, 22, 23, 24, 25})
        RawFile(path()).exec("INSERT INTO raw_events_metadata VALUES (" + std::to_string(fingerprint) +
                             ", x'01')");
    for (double end : {now - maxQueueTime - 10, now + maxQueueTime + 100, now - 100, now + 300 * 86400.0})
        RawFile(path()).exec("INSERT INTO queue (data, bundle_end_timestamp) VALUES (x'01', " +
                             std::to_string(end) + ")");
    // The last sweep was 60 seconds short of a day ago, so the first call does nothing and returns
    // false.
    midnight_->setLastDeleteStaleBundlesTimestamp(now - 86400 + 60);

    Error error;
    EXPECT_EQ(database_->maybeDeleteStaleData(&error), false);
    EXPECT_EQ(rows("SELECT count(*) FROM raw_events"), std::vector<std::string>{"4"});
    EXPECT_EQ(rows("SELECT count(*) FROM queue"), std::vector<std::string>{"4"});

    clock_->advance(61);
    // After 61 more seconds the sweep runs. Only row 21 is old enough, and rows stamped ahead are
    // kept. Metadata 21 goes with its event, 24 goes because nothing refers to it, and the sweep
    // time becomes now + 61.
    EXPECT_EQ(database_->maybeDeleteStaleData(&error), true) << error.description;
    EXPECT_EQ(rows("SELECT metadata_fingerprint FROM raw_events ORDER BY rowid"),
              (std::vector<std::string>{"22", "23", "25"}));
    EXPECT_EQ(rows("SELECT metadata_fingerprint FROM raw_events_metadata ORDER BY 1"),
              (std::vector<std::string>{"22", "23", "25"}));
    EXPECT_EQ(rows("SELECT count(*) FROM queue"), std::vector<std::string>{"3"});
    EXPECT_EQ(midnight_->lastDeleteStaleBundlesTimestamp(), now + 61);

    // A negative age is refused by either sweep, each with its own message.
    EXPECT_FALSE(database_->deleteStaleBundlesOlderThanMaxAge(-1, &error));
    EXPECT_EQ(error.description, "Cannot delete stale bundles after negative time period");
    EXPECT_FALSE(database_->deleteStaleRawEventsDataOlderThanMaxAge(-1, &error));
    EXPECT_EQ(error.description, "Cannot delete stale raw events given negative time period");
}

// A last deletion stamped ahead (a clock set back) counts as now: no sweep at once, and the next
// one a day later, not once the clock has caught up with the stamp.
TEST_F(RawEventsAndQueue, ALastDeletionStampedAheadCountsAsNow) {
    const double now = Clock::shared()->now();
    const double maxQueueTime = 2419200;
    insertRawRows(1, 21, now - maxQueueTime - 10);
    RawFile(path()).exec("INSERT INTO raw_events_metadata VALUES (21, x'01')");
    // A last sweep stamped 300 days ahead makes the call return false and resets the stamp to now.
    // The sweep then runs once one day and one second have passed.
    midnight_->setLastDeleteStaleBundlesTimestamp(now + 300 * 86400.0);

    Error error;
    EXPECT_EQ(database_->maybeDeleteStaleData(&error), false);
    EXPECT_EQ(rows("SELECT count(*) FROM raw_events"), std::vector<std::string>{"1"});
    EXPECT_EQ(midnight_->lastDeleteStaleBundlesTimestamp(), now);
    clock_->advance(86400 + 1);
    EXPECT_EQ(database_->maybeDeleteStaleData(&error), true) << error.description;
    EXPECT_EQ(rows("SELECT count(*) FROM raw_events"), std::vector<std::string>{"0"});
}

// The library hands the database its own persisted configuration: the time of the last deletion
// lands there and a later launch reads it back, so stale data is not swept again at every start.
TEST_F(Database, StaleDeletionTimeIsKeptInThePersistedConfiguration) {
    auto persisted = ZDMPersistedConfig::make(ZDMPersistedConfig::kSuiteName);
    ASSERT_TRUE(persisted);
    Error error;
    // The database is given the real persisted configuration instead of the fixture's. The first
    // call sweeps and records the time there, and the second, at the same clock time, does not
    // sweep.
    auto database = ZDMDatabase::initWithDatabaseName(kDatabaseName, persisted, &error);
    ASSERT_TRUE(database) << error.description;
    EXPECT_EQ(database->maybeDeleteStaleData(&error), true) << error.description;
    EXPECT_EQ(database->maybeDeleteStaleData(&error), false) << "once per interval";
    // After writing to disk, a fresh instance of the same suite must read back the stamp the sweep
    // left.
    persisted->synchronizeToDisk();
    EXPECT_EQ(ZDMPersistedConfig::make(ZDMPersistedConfig::kSuiteName)->lastDeleteStaleBundlesTimestamp(),
              Clock::shared()->now());
}

namespace {

// Wraps a string or an integer in a ZDMValue held in a Value, the form event parameters take.
Value zText(const char* text) {
    return Value(ZDMValue::initWithString(Value(text)));
}
Value zInt(int64_t v) {
    return Value(ZDMValue::initWithInt64(v));
}

// Event `number` has timestamp 100 + number and parameter n = number, so the event at index 3 has
// timestamp 103.
std::shared_ptr<ZDMEvent> purchase(int64_t number) {
    return ZDMEvent::initWithOrigin("app", false, "purchase", 100.0 + static_cast<double>(number), 0,
                                    {{"n", zInt(number)}});
}

}  // namespace

TEST_F(RawEventsAndQueue, RawEventsOfAFingerprintComeBackInOrderAtMostAThousand) {
    // 1002 events under fingerprint 7, then one realtime event under fingerprint 8, all in one
    // transaction.
    ASSERT_TRUE(database_->performTransaction([&] {
        for (int i = 0; i < 1002; ++i)
            if (!database_->insertRawEvent(purchase(i).get(), 7, false)) return false;
        return database_->insertRawEvent(purchase(5000).get(), 8, true);
    }));
    EXPECT_EQ(rows("SELECT count(*) FROM raw_events WHERE name = 'purchase'"),
              std::vector<std::string>{"1003"});
    Error error;
    auto all = database_->rawEventsWithMetadataFingerprint(7, &error, nullptr);
    ASSERT_TRUE(all);
    // At most 1000 events come back per fingerprint. They arrive in row-ID order, so row i + 1
    // carries n = i, and the 1001st and 1002nd rows are left out.
    ASSERT_EQ(all->size(), 1000u);
    for (size_t i = 0; i < all->size(); ++i) {
        EXPECT_EQ((*all)[i]->rowID(), static_cast<int64_t>(i + 1));
        EXPECT_EQ((*all)[i]->rawEvent()->parameters()["n"].objectAs<ZDMValue>()->int64Value(),
                  static_cast<int64_t>(i));
    }
    EXPECT_EQ((*all)[3]->rawEvent()->name(), "purchase");
    EXPECT_EQ((*all)[3]->rawEvent()->origin(), "app");
    EXPECT_EQ((*all)[3]->rawEvent()->timestamp(), 103.0);
    EXPECT_FALSE((*all)[3]->rawEvent()->isPublic());

    // The filter receives each row's index. Keeping indexes below 2 returns two events, and a
    // fingerprint with no rows returns an empty list, not null.
    auto two = database_->rawEventsWithMetadataFingerprint(
        7, &error, [](int64_t index, const Record&) { return index < 2; });
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    EXPECT_EQ(database_->rawEventsWithMetadataFingerprint(9, &error, nullptr)->size(), 0u);
}

namespace {
// Released from its unique_ptr, so nothing destroys the database before the exit handler uses it.
ZDMDatabase* databaseAtExit = nullptr;

// Registered before the first read, so that it runs after whatever that read left in static storage
// was destroyed: as an upload timer's work on the worker queue may while the process exits.
void readAtExit() {
    int64_t rows = 0;
    // The visitor returns ++rows > 0, which is always true, so every row is visited and counted.
    // _exit ends the process with 0 only for a successful read of exactly one row. Unlike exit,
    // _exit runs no further handlers or destructors.
    const bool read = databaseAtExit->visitRawEventsWithMetadataFingerprint(
        7, nullptr, [&](int64_t, const ZDMDatabase::RawEventRow&) { return ++rows > 0; });
    _exit(read && rows == 1 ? 0 : 1);
}
}  // namespace

TEST_F(RawEventsAndQueue, RawEventsAreReadWhileTheProcessRunsItsStaticDestructors) {
    ASSERT_TRUE(database_->insertRawEvent(purchase(1).get(), 7, false));
    // The block runs in a child process. A function registered with atexit before a static object
    // is built runs after that object is destroyed, so readAtExit reads once whatever the first
    // read left in static storage is gone. Status 0 can only come from readAtExit, since the block
    // itself exits with 2.
    EXPECT_EXIT(
        {
            std::atexit(readAtExit);
            databaseAtExit = open().release();
            databaseAtExit->visitRawEventsWithMetadataFingerprint(
                7, nullptr, [](int64_t, const ZDMDatabase::RawEventRow&) { return true; });
            std::exit(2);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(RawEventsAndQueue, RowWithoutAnOriginIsRefusedAndTheOthersAreRead) {
    // Rows 1 and 3 are ordinary events; row 2 lacks an origin.
    ASSERT_TRUE(database_->insertRawEvent(purchase(1).get(), 7, false));
    // A stored event whose parameters lack "_o": only its timestamp, 5000 ms (tag 3).
    ASSERT_TRUE(database_->insertDataType(Record{{"name", Value("_e")},
                                                 {"timestamp", Value(5.0)},
                                                 {"metadata_fingerprint", Value(7)},
                                                 {"data", Value(Data{0x18, 0x88, 0x27})}},
                                          "raw_events"));
    ASSERT_TRUE(database_->insertRawEvent(purchase(3).get(), 7, false));
    Error error;
    auto events = database_->rawEventsWithMetadataFingerprint(7, &error, nullptr);
    ASSERT_TRUE(events);
    // The event without an origin is left out and the read still succeeds. Row 3 comes second, and
    // the error holds the refusal message even though the call returned events.
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ((*events)[1]->rowID(), 3);
    EXPECT_EQ(error.description, "Cannot create an event from database. Missing origin parameter");
}

TEST_F(RawEventsAndQueue, StoredItemsComeBackAsOneDictionaryPerItem) {
    // Two item dictionaries; the second has no quantity. The event's previous timestamp, 2.5, must
    // come back too.
    const Value items(ZDMValue::initWithArray(Value(Value::Array{
        Value(Dictionary{{"item_name", zText("pen")}, {"quantity", zInt(2)}}),
        Value(Dictionary{{"item_name", zText("ink")}}),
    })));
    auto event = ZDMEvent::initWithOrigin("app", false, "purchase", 5, 2.5, {{"items", items}});
    ASSERT_TRUE(event);
    ASSERT_TRUE(database_->insertRawEvent(event.get(), 7, false));
    auto read = database_->rawEventsWithMetadataFingerprint(7, nullptr, nullptr);
    ASSERT_TRUE(read && read->size() == 1u);
    const auto& back = (*read)[0]->rawEvent();
    EXPECT_EQ(back->previousTimestamp(), 2.5);
    auto array = back->parameters()["items"].objectAs<ZDMValue>();
    ASSERT_TRUE(array && array->isArray());
    ASSERT_EQ(array->arrayValue()->size(), 2u);
    const Dictionary* first = (*array->arrayValue())[0].asDictionary();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["item_name"].objectAs<ZDMValue>()->stringValue(), "pen");
    EXPECT_EQ((*first)["quantity"].objectAs<ZDMValue>()->int64Value(), 2);
    // The name lives in its own column, not in the stored event.
    EXPECT_EQ(rows("SELECT name FROM raw_events"), std::vector<std::string>{"purchase"});
    // The stored blob decodes as an event on its own, without any database code in between.
    auto stored = ZDMPBEvent::initWithBuffer(*RawFile(path()).blob("SELECT data FROM raw_events"));
    ASSERT_TRUE(stored);
    EXPECT_FALSE(ZDMPBHasField(stored.get(), 1));
}

TEST_F(RawEventsAndQueue, RawEventSurvivesTheProcessBeingKilledRightAfterTheInsert) {
    // Runs this test binary again with only the child test selected and the environment variable
    // set. That child inserts one event and kills itself.
    const pid_t child = spawnThisTestBinary("RawEventsChild.InsertsAndIsKilled",
                                            {.environment = {"ZDM_RAW_EVENTS_CHILD=1"}, .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    // The child must have died from SIGKILL, with no chance to close its database. The event it
    // wrote is then read through this fixture's connection.
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    Error error;
    auto events = database_->rawEventsWithMetadataFingerprint(42, &error, nullptr);
    ASSERT_TRUE(events) << error.description;
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0]->rawEvent()->parameters()["n"].objectAs<ZDMValue>()->int64Value(), 9);
}

// Runs only as the child of RawEventSurvivesTheProcessBeingKilledRightAfterTheInsert, in its home.
TEST(RawEventsChild, InsertsAndIsKilled) {
    // Without the variable set by the parent, this test does nothing.
    if (!std::getenv("ZDM_RAW_EVENTS_CHILD")) GTEST_SKIP() << "runs as a child process only";
    auto database = ZDMDatabase::initWithDatabaseName(kDatabaseName, nullptr);
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->insertRawEvent(purchase(9).get(), 42, false));
    // SIGKILL right after the insert returns: the event must already be in the file by then.
    kill(getpid(), SIGKILL);
}
