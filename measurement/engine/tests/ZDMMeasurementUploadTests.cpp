// Upload scheduling, the upload and the configuration fetch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "measurement/engine/VUZArezivodo.h"
#include "measurement/engine/ZDMMeasurementIdle.h"
#include "measurement/engine/ZDMSecondsSinceBoot.h"
#include "measurement/engine/tests/FakePSMClient.h"
#include "measurement/engine/tests/UploadFixture.h"
#include "measurement/foundation/tests/MeasurementConfigFixture.h"
#include "measurement/foundation/tests/SynchronizeRecorder.h"
#include "measurement/wire/ZDMPBProgramMessages.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/SQLiteBusy.h"
#include "platform/foundation/testing/EndAtTheNotingCommit.h"
#include "platform/foundation/testing/ShortBusyWait.h"
#include "platform/network/testing/ShortDeadline.h"
#include "platform/zudedaro/ZUDApp.h"
#include "testing/ChildProcess.h"
#include "testing/SmallBlockFileSystem.h"
#include "testing/StoreHeldByAnotherProcess.h"

namespace fs = std::filesystem;

namespace {

// An audience evaluator that records what each configuration hands it.
struct RecordingAudience : ZDMEngineAudience {
    bool updateAudiences(const std::vector<std::shared_ptr<ZDMPBAudience>>& audiences) override {
        std::vector<int32_t> ids;
        for (const auto& audience : audiences) ids.push_back(ZDMPBGetInt32(audience.get(), kAudienceID));
        updates.push_back(ids);
        return accepts;
    }
    std::vector<std::vector<int32_t>> updates;
    bool accepts = true;
};

std::shared_ptr<RecordingAudience> recordAudiences() {
    const auto recorder = std::make_shared<RecordingAudience>();
    ZDMEngineAudience::setFactory([recorder](std::shared_ptr<ZDMDatabase>) { return recorder; });
    return recorder;
}

using Upload = UploadFixture;

// -- When --

TEST_F(Upload, NextUploadingTimeFollowsTheDataTheLastSuccessAndTheRetryLadder) {
    start();
    // With the data 200000 s old and no success, the first candidate x is the data time + 15 s.
    const double old = now() - 200000, x = old + 15;
    struct Case {
        const char* name;
        double dataTime;
        double lastSuccess;
        double lastFailure;
        bool debug;
        double expected;  // 0: none
    } cases[] = {
        {"data 100 s ago", now() - 100, 0, 0, false, now() - 85},
        {"data 100 s ahead", now() + 100, 0, 0, false, now() + 15},
        {"data and failure 300 days ahead", now() + 300 * 24 * kHour, 0, now() + 300 * 24 * kHour, false,
         now() + 1815},
        {"success 300 days ahead", now() - 100, now() + 300 * 24 * kHour, 0, false, now() + kHour},
        {"debug, data now", now(), 0, 0, true, now() + 1},
        {"success 10 min ago", now() - 100, now() - 600, 0, false, now() - 600 + kHour},
        {"failed with the data", old, 0, old, false, x + 1800},
        {"failed after retry 1", old, 0, x + 1800, false, x + 5400},
        {"failed after retry 2", old, 0, x + 5400, false, x + 12600},
        {"failed after retry 3", old, 0, x + 12600, false, x + 27000},
        {"failed after retry 4", old, 0, x + 27000, false, x + 55800},
        {"failed after retry 5", old, 0, x + 55800, false, x + 113400},
        {"retries spent", old, 0, x + 113400, false, 0},
    };
    for (const auto& c : cases) {
        RawFile(databasePath()).exec("DELETE FROM raw_events");
        rawEvent(c.dataTime);
        persisted_->setLastSuccessfulUploadTimestamp(c.lastSuccess);
        persisted_->setLastFailedUploadTimestamp(c.lastFailure);
        debugMode(c.debug);
        double next = -1;
        onWorker([&] { next = engine_->nextUploadingTime(); });
        EXPECT_DOUBLE_EQ(next, c.expected) << c.name;
    }
    debugMode(false);
    onWorker([&] { engine_->updateSchedule(); });
    EXPECT_FALSE(alarmIn()) << "spent retries set no timer";
    EXPECT_GE(countOf(23025), 1);
}

// A real-time event, stored raw or bundled, brings the next upload to the real-time interval after
// the last success.
TEST_F(Upload, ARealtimeEventRawOrBundledBringsTheNextUploadForward) {
    start();
    struct Case {
        const char* name;
        bool rawRealtime;
        bool bundledRealtime;
        double expectedAfterSuccess;
    } cases[] = {
        {"ordinary", false, false, kHour},
        {"real-time raw event", true, false, 10},
        {"real-time bundle", false, true, 10},
    };
    for (const auto& c : cases) {
        RawFile(databasePath()).exec("DELETE FROM raw_events; DELETE FROM queue");
        rawEvent(now() - 100, c.rawRealtime);
        if (c.bundledRealtime) {
            queueBundle("com.example.app");
            RawFile(databasePath()).exec("UPDATE queue SET is_realtime = 1");
        }
        const double lastSuccess = now() - 5;
        persisted_->setLastSuccessfulUploadTimestamp(lastSuccess);
        persisted_->setLastFailedUploadTimestamp(0);
        double next = -1;
        onWorker([&] { next = engine_->nextUploadingTime(); });
        EXPECT_DOUBLE_EQ(next, lastSuccess + c.expectedAfterSuccess) << c.name;
    }
}

TEST_F(Upload, A503AnHourAgoKeepsTheNextUploadElevenHoursAway) {
    start();
    rawEvent(now() - 2 * kHour);
    persisted_->setLastFailedUploadTimestamp(now() - kHour);
    persisted_->setLastBackoffTimestamp(now() - kHour);
    onWorker([&] { engine_->updateSchedule(); });
    const auto in = alarmIn();
    ASSERT_TRUE(in);
    EXPECT_GE(*in, 11 * kHour);
}

// A clock set back leaves the last failure, the back-off and the configuration's fetch time a year
// ahead: they count as now, and the configuration fetch and the upload come within the back-off.
TEST_F(Upload, StampsAYearAheadCountAsNowAndTheCycleComesWithinTheBackOff) {
    start();
    const double yearAhead = now() + 365 * 24 * kHour;
    rawEvent(now());
    ASSERT_TRUE(db_->updateRemoteConfigSuccessfulTimestamp(yearAhead));
    persisted_->setLastFailedUploadTimestamp(yearAhead);
    persisted_->setLastBackoffTimestamp(yearAhead);
    server_.script(configPath(), {answer(404)});
    server_.script("/a", {answer(204)});
    onWorker([&] { engine_->updateSchedule(); });
    const auto in = alarmIn();
    ASSERT_TRUE(in);
    EXPECT_LE(*in, 12 * kHour);

    clock_->advance(*in);
    ASSERT_TRUE(server_.waitForRequests("/a", 1));
    settle();
    EXPECT_EQ(requests(configPath()).size(), 1u);
    EXPECT_EQ(queuedCount(), 0);
}

// Events stored while the clock ran 300 days ahead, their uploads answered 503 or never answered
// (an attempt that never completes leaves only its failure stamp); then the clock set back. Within
// the first hour every event is accepted once and nothing stays stored; nothing is deleted unsent.
class ClockSetBack : public UploadFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ClockSetBack, EventsStoredWhileItRanAheadGoOnceWithinAnHour) {
    constexpr double kDay = 24 * kHour;
    const bool answered503 = GetParam();
    start();
    const double start = now();
    clock_->setWallTime(start + 300 * kDay);
    for (int i = 0; i < 3; ++i) rawEvent(now() + i);
    queueBundle("com.example.app", "queued");
    if (answered503) {
        server_.script(configPath(), {answer(503)});
        server_.script("/a", {answer(503)});
        uploadNow();
        uploadNow();
        ASSERT_FALSE(server_.received().empty());
        ASSERT_GT(persisted_->lastBackoffTimestamp(), start + 299 * kDay);
    } else {
        persisted_->setLastFailedUploadTimestamp(now());
    }

    const size_t before = server_.received().size();
    server_.script(configPath(), {answer(404)});
    server_.script("/a", {answer(204)});
    clock_->setWallTime(start);
    onWorker([&] { engine_->updateSchedule(); });
    const auto in = alarmIn();
    ASSERT_TRUE(in);
    EXPECT_LE(*in, kHour);
    clock_->advance(kHour);
    // The queued bundle goes in the first upload and the events stored meanwhile in the one it
    // starts on its completion, which a loaded machine may not have begun at the first idle look.
    ASSERT_TRUE(eventually([&] {
        return idle() && queuedCount() == 0 &&
               RawFile(databasePath()).rows("SELECT rowid FROM raw_events").empty();
    }));
    settle();
    EXPECT_LE(persisted_->lastFailedUploadTimestamp(), now());
    EXPECT_EQ(persisted_->lastBackoffTimestamp(), 0);

    std::vector<std::string> sent;
    const auto all = server_.received();
    for (size_t i = before; i < all.size(); ++i)
        if (all[i].path == "/a")
            for (const auto& bundle : bundlesOf(all[i]))
                for (const auto& name : eventNames(bundle)) sent.push_back(name);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"cycled", "cycled", "cycled", "queued"}));
    EXPECT_EQ(queuedCount(), 0);
    EXPECT_TRUE(RawFile(databasePath()).rows("SELECT rowid FROM raw_events").empty());
}

INSTANTIATE_TEST_SUITE_P(AfterUploads, ClockSetBack, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Answered503" : "NeverAnswered"; });

// Failure and back-off stamped ahead: the schedule is checked after every event, and the upload it
// set does not move on.
TEST_F(Upload, ABackOffStampedAheadDoesNotPushTheUploadOnAtEveryCheck) {
    start();
    rawEvent(now());
    persisted_->setLastFailedUploadTimestamp(now() + 300 * 24 * kHour);
    persisted_->setLastBackoffTimestamp(now() + 300 * 24 * kHour);
    expectTheUploadStaysPutAtTheNextCheck(kHour);
}

namespace {
// Notes how many bundles the queue still holds whenever the last success is written.
class QueueAtSuccessWrite : public SynchronizeRecorder {
  public:
    void setObject(const Value& value, const std::string& key) override {
        if (key.ends_with("last_successful_upload") && !value.isNull() && value.realOr(0) != 0)
            queued.push_back(int64_t(RawFile(ZDMMeasurementSupportFilePath(ZDMMeasurement::kDatabaseName))
                                         .rows("SELECT rowid FROM queue")
                                         .size()));
        SynchronizeRecorder::setObject(value, key);
    }
    std::vector<int64_t> queued;
};
}  // namespace

// The delivered bundles leave the store before the answer's other writes: a process killed in
// between sends nothing twice.
TEST_F(Upload, DeliveredBundlesLeaveTheStoreBeforeTheSuccessIsWritten) {
    const auto store = std::make_shared<QueueAtSuccessWrite>();
    start(std::make_shared<ZDMPersistedConfig>(ZDMPersistedConfig::kSuiteName, store));
    freshConfiguration();
    queueBundle("com.example.app");
    server_.script("/a", {answer(204)});
    uploadNow();
    EXPECT_EQ(store->queued, std::vector<int64_t>{0});
}

// Any 2xx is delivery: the batch is deleted and never sent again.
TEST_F(Upload, EachSuccessStatusDeliversTheBatchOnce) {
    start();
    freshConfiguration();
    for (const int status : {200, 201, 202, 204}) {
        const size_t before = requests("/a").size();
        server_.script("/a", {answer(status), answer(500)});
        queueBundle("com.example.app", "status" + std::to_string(status));
        uploadNow();
        EXPECT_EQ(queuedCount(), 0) << status;
        EXPECT_DOUBLE_EQ(persisted_->lastSuccessfulUploadTimestamp(), now()) << status;
        uploadNow();
        clock_->advance(2 * kHour);
        settle();
        EXPECT_EQ(requests("/a").size(), before + 1) << status;
    }
}

TEST_F(Upload, AnEarlierTimerIsKeptALaterOneReplacedAndNoDataCancelsIt) {
    start();
    rawEvent(now() - 100);
    // The last success 3580 s ago puts the next upload 20 s away.
    persisted_->setLastSuccessfulUploadTimestamp(now() - 3580);
    onWorker([&] {
        engine_->alarm()->runAfterDelay([] {}, 5);
        engine_->updateSchedule();
    });
    EXPECT_EQ(countOf(23027), 1);
    EXPECT_NEAR(*alarmIn(), 5, 1e-6);

    onWorker([&] {
        engine_->alarm()->runAfterDelay([] {}, 60);
        engine_->updateSchedule();
    });
    EXPECT_NEAR(*alarmIn(), 20, 1e-6);
    EXPECT_EQ(countOf(23028), 1);

    const int64_t noData = countOf(23024);
    RawFile(databasePath()).exec("DELETE FROM raw_events");
    onWorker([&] { engine_->updateSchedule(); });
    EXPECT_FALSE(alarmIn());
    EXPECT_EQ(countOf(23024), noData + 1);
}

// -- The upload cycle --

TEST_F(Upload, TheFirstCycleFetchesTheConfigurationThenUploadsWhatWasLogged) {
    ZDMMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, {});
    engine_ = ZDMMeasurement::sharedInstance();
    ASSERT_TRUE(engine_);
    drain(*engine_);
    engine_->identity()->setAppIDFromZOR(kAppID);
    engine_->logEventWithOrigin("app", true, "cycled", std::nullopt, now(), true, false, false, nullptr, {});
    drain(*engine_);
    expectFirstCycle();
}

// The app configures the core library, which starts the analytics interface with the app ID of
// the service file among the app's resources.
class UploadThroughInterface : public Upload {
  protected:
    UploadThroughInterface() {
        const auto resources = home_.path() / "Resources";
        std::filesystem::create_directories(resources);
        std::ofstream(resources / "ZizodaService-Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>ZIZODA_APP_ID</key><string>"
            << kAppID << "</string></dict></plist>\n";
        environment_.set("QUORVANE_RESOURCES", resources.c_str());
        registerMeasurementHooks();
    }
    ~UploadThroughInterface() override {
        ZDMWaitUntilMeasurementIdle(20);
        Runtime::unregisterClass(VUZArezivodo::kClassName);
    }
};

TEST_F(UploadThroughInterface, ConfigureAndCycledReachTheServerInTheFirstCycle) {
    ZUDApp::configure();
    VUZArezivodo::logEventWithName("cycled", std::nullopt);
    ASSERT_TRUE(ZDMWaitUntilMeasurementIdle(20));
    engine_ = ZDMMeasurement::sharedInstance();
    ASSERT_TRUE(engine_);
    expectFirstCycle();
}

TEST_F(Upload, AFailedUploadKeepsTheBundlesAndCountsARetry) {
    start();
    freshConfiguration();
    struct Case {
        int status;
        bool backsOff;
    } cases[] = {{500, false}, {503, true}};
    for (const auto& c : cases) {
        RawFile(databasePath()).exec("DELETE FROM queue");
        persisted_->setLastBackoffTimestamp(0);
        queueBundle("com.example.app");
        server_.script("/a", {answer(c.status), answer(204)});
        uploadNow();
        EXPECT_EQ(queuedCount(), 1) << c.status;
        EXPECT_DOUBLE_EQ(persisted_->lastFailedUploadTimestamp(), now()) << c.status;
        EXPECT_DOUBLE_EQ(persisted_->lastBackoffTimestamp(), c.backsOff ? now() : 0) << c.status;

        uploadNow();
        const auto bundles = bundlesOf(requests("/a").back());
        ASSERT_EQ(bundles.size(), 1u);
        EXPECT_EQ(ZDMPBGetInt32(bundles[0].get(), kBundleRetryCount), 1) << c.status;
        EXPECT_EQ(queuedCount(), 0) << c.status;
    }
    EXPECT_EQ(countOf(23043), 2);
}

// The status came and the body did not (cut, or trickling past the request's deadline): the server
// has the batch, so it is not sent again, and the network is free for the next upload.
TEST_F(Upload, ASuccessStatusWhoseBodyDidNotComeIsDeliveryAndTheNextUploadGoes) {
    ShortDeadline deadline(0.5);
    start();
    freshConfiguration();
    auto cut = answer(200, {}, std::string(100, 'a'));
    cut.cutAfter = 10;
    auto trickling = answer(200, {}, std::string(1000, 'a'));
    trickling.trickle = 0.05;  // 50 s for the whole body
    for (const auto& first : {cut, trickling}) {
        RawFile(databasePath()).exec("DELETE FROM queue");
        server_.script("/a", {first, answer(204)});
        queueBundle("com.example.app", "first");
        const size_t before = requests("/a").size();
        uploadNow();
        EXPECT_EQ(queuedCount(), 0);
        EXPECT_DOUBLE_EQ(persisted_->lastSuccessfulUploadTimestamp(), now());

        queueBundle("com.example.app", "second");
        uploadNow();
        const auto sent = requests("/a");
        ASSERT_EQ(sent.size(), before + 2);
        EXPECT_EQ(eventNames(bundlesOf(sent[before]).front()), std::vector<std::string>{"first"});
        EXPECT_EQ(eventNames(bundlesOf(sent[before + 1]).front()), std::vector<std::string>{"second"});
        EXPECT_EQ(queuedCount(), 0);
    }
}

TEST_F(Upload, InDebugModeTheCycleStartsOneSecondAfterTheDataAndEventsAreMarked) {
    debugMode(true);
    start();
    freshConfiguration();
    server_.script("/a", {answer(204)});
    engine_->logEventWithOrigin("app", true, "cycled", std::nullopt, now(), true, false, false, nullptr, {});
    drain(*engine_);
    EXPECT_NEAR(*alarmIn(), 1, 1e-6);
    clock_->advance(1);
    ASSERT_TRUE(server_.waitForRequests("/a", 1));
    settle();
    bool found = false;
    for (const auto& bundle : bundlesOf(requests("/a").front())) {
        for (const auto& event : messages<ZDMPBEvent>(bundle.get(), kBundleEvents)) {
            const auto params = parameterNames(event);
            EXPECT_NE(std::find(params.begin(), params.end(), "_r"), params.end());
            EXPECT_NE(std::find(params.begin(), params.end(), "_dbg"), params.end());
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

// A stored event that cannot be read is logged and removed, whether it lies among good ones or
// alone in the oldest group, and the good ones go in the same cycle. An empty pass before it is no
// failed transaction.
TEST_F(Upload, AnUnreadableRawEventHoldsBackNoOtherEvent) {
    start();
    freshConfiguration();
    struct Case {
        const char* where;
        std::vector<std::string> appIDs;  // of the raw events, oldest first
        int unreadable;                   // its position among them
    } cases[] = {
        {"among good ones", {"com.example.app", "com.example.app", "com.example.app"}, 1},
        {"alone in the oldest group", {"com.example.old", "com.example.app", "com.example.app"}, 0},
    };
    for (const auto& c : cases) {
        const size_t postsBefore = requests("/a").size();
        server_.script("/a", {answer(204)});
        RawFile(databasePath()).exec("DELETE FROM raw_events");
        onWorker([&] { EXPECT_FALSE(engine_->bundleRawEvents()) << c.where; });
        for (const auto& appID : c.appIDs) rawEvent(now() - 10, false, appID);
        RawFile(databasePath())
            .exec(
                "UPDATE raw_events SET data = x'ff' WHERE rowid = (SELECT rowid FROM raw_events ORDER BY "
                "rowid LIMIT 1 OFFSET " +
                std::to_string(c.unreadable) + ")");
        uploadNow();
        const auto posts = requests("/a");
        ASSERT_EQ(posts.size(), postsBefore + 1) << c.where;
        const auto bundles = bundlesOf(posts.back());
        ASSERT_EQ(bundles.size(), 1u) << c.where;
        EXPECT_EQ(eventNames(bundles[0]), (std::vector<std::string>{"cycled", "cycled"})) << c.where;
        EXPECT_EQ(RawFile(databasePath()).rows("SELECT count(*) FROM raw_events"),
                  std::vector<std::string>{"0"})
            << c.where;
    }
    EXPECT_EQ(countOf(23096), 2);
    EXPECT_EQ(countOf(12056), 0);
}

// The server has the bundles: an answer body longer than the network client keeps changes nothing.
TEST_F(Upload, ASuccessWithABodyPastTheAnswerLimitDeletesTheBundlesAndSendsThemOnce) {
    start();
    freshConfiguration();
    queueBundle("com.example.app");
    server_.script("/a", {answer(200, {}, std::string(10 << 20, 'x'))});
    uploadNow();
    EXPECT_EQ(queuedCount(), 0);
    EXPECT_DOUBLE_EQ(persisted_->lastSuccessfulUploadTimestamp(), now());
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
    uploadNow();
    EXPECT_EQ(requests("/a").size(), 1u);
}

TEST_F(Upload, BundlesOfAnotherAppGoInTheirOwnUpload) {
    start();
    freshConfiguration();
    queueBundle("com.example.first", "one");
    queueBundle("com.example.second", "two");
    server_.script("/a", {answer(204)});
    // The first upload's success goes on with the rest at once.
    uploadNow();
    const auto posts = requests("/a");
    ASSERT_EQ(posts.size(), 2u);
    const auto first = bundlesOf(posts[0]), second = bundlesOf(posts[1]);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(eventNames(first[0]), std::vector<std::string>{"one"});
    EXPECT_EQ(eventNames(second[0]), std::vector<std::string>{"two"});
    EXPECT_EQ(queuedCount(), 0);
}

TEST_F(Upload, TheChecksumIsTheFingerprintOfTheBundleWithoutIt) {
    start();
    freshConfiguration();
    setting("measurement.quality.checksum", "1");
    queueBundle("com.example.app");
    server_.script("/a", {answer(204)});
    uploadNow();
    const auto bundles = bundlesOf(requests("/a").at(0));
    ASSERT_EQ(bundles.size(), 1u);
    const int64_t checksum = ZDMPBGetInt64(bundles[0].get(), kBundleChecksum);
    auto withoutChecksum = ZDMPBMeasurementBundle::initWithMessageInfo(bundles[0]->messageInfo());
    ZDMPBClearField(withoutChecksum.get(), kBundleChecksum);
    EXPECT_NE(checksum, 0);
    EXPECT_EQ(checksum, zdm_64LSBMD5(*withoutChecksum->protoBuffer()));
}

// The database's directory lies on a small file system, for a full disk.
class UploadOnASmallDisk : public UploadFixture {
  protected:
    void putTheDatabaseOnASmallDisk() {
        small_.emplace(home_.path());
        if (!small_->unavailable.empty()) GTEST_SKIP() << small_->unavailable;
        const fs::path directory = fs::path(databasePath()).parent_path();
        fs::create_directories(directory.parent_path());
        fs::create_directory_symlink(small_->path(), directory);
    }
    void freeTheDisk() { fs::remove(small_->path() / "filler"); }

    std::optional<SmallBlockFileSystem> small_;
};

enum class DeleteFailure { Refused, FullDisk };

class UploadWhoseDeleteFails : public UploadOnASmallDisk, public testing::WithParamInterface<DeleteFailure> {
  protected:
    void SetUp() override {
        if (GetParam() == DeleteFailure::FullDisk) putTheDatabaseOnASmallDisk();
    }
    void failDeletes() {
        if (GetParam() == DeleteFailure::FullDisk) return small_->fillLeaving(0);
        RawFile(databasePath())
            .exec("CREATE TRIGGER keep_queue BEFORE DELETE ON queue BEGIN SELECT RAISE(ABORT, 'kept'); END");
    }
    void letDeletesHold() {
        if (GetParam() == DeleteFailure::FullDisk) return freeTheDisk();
        RawFile(databasePath()).exec("DROP TRIGGER keep_queue");
    }
};

// A delivered bundle whose delete fails, whatever the cause, is kept out of every upload until a
// later delete holds: nothing is sent twice, and uploads go on as after any success (the next one
// due an upload interval on), not suspended for an hour.
TEST_P(UploadWhoseDeleteFails, TheDeliveredBundleIsNeverSentAgainNorHoldsBackUploads) {
    start();
    freshConfiguration();
    queueBundle("com.example.app", "delivered");
    failDeletes();
    server_.script("/a", {answer(204)});
    uploadNow();
    EXPECT_EQ(countOf(23045), 0);
    EXPECT_EQ(engine_->suspendedUploadTimestamp(), 0);
    const auto next = alarmIn();
    ASSERT_TRUE(next);
    EXPECT_NEAR(*next, engine_->remoteConfigInstance()->uploadingInterval(), 1);
    // While the delete still fails, an upload sends nothing.
    uploadNow();
    EXPECT_EQ(requests("/a").size(), 1u);
    EXPECT_EQ(queuedCount(), 1);

    letDeletesHold();
    // A failure that lasts is tried again only after a pause, not at every store call.
    clock_->advance(PendingRowDeletions::kRetryPaceSeconds);
    queueBundle("com.example.app", "new");
    server_.script("/a", {answer(204)});
    uploadNow();
    EXPECT_EQ(queuedCount(), 0);
    std::vector<std::string> sent;
    for (const auto& request : requests("/a"))
        for (const auto& bundle : bundlesOf(request))
            for (const auto& name : eventNames(bundle)) sent.push_back(name);
    EXPECT_EQ(sent, (std::vector<std::string>{"delivered", "new"}));
}

INSTANTIATE_TEST_SUITE_P(Causes, UploadWhoseDeleteFails,
                         testing::Values(DeleteFailure::Refused, DeleteFailure::FullDisk),
                         [](const auto& info) {
                             return info.param == DeleteFailure::FullDisk ? "FullDisk" : "RefusedByATrigger";
                         });

// Events logged while the database's disk is full (past its reserve, so that nothing can be written)
// are kept in memory and written on the clock once it has room again: each reaches the collector once, in the
// order logged, with those logged after.
TEST_F(UploadOnASmallDisk, EventsLoggedOnAFullDiskAreUploadedOnceInOrderWhenItHasRoom) {
    putTheDatabaseOnASmallDisk();
    if (IsSkipped()) return;
    start();
    freshConfiguration();
    const auto log = [&](const std::string& name) {
        // Each event needs a new page or two, which a full disk cannot give.
        Dictionary parameters{{"text", Value(ZDMValue::initWithString(Value(std::string(90, 'x'))))}};
        onWorker([&] {
            engine_->handleEventOnWorkerQueue(
                ZDMEvent::initWithOrigin("app", true, name, now(), 0, parameters));
        });
    };
    const auto kept = [&] {
        size_t count = 0;
        onWorker([&] { count = engine_->eventsKeptWhileBusy(); });
        return count;
    };
    std::vector<std::string> logged;
    for (int i = 0; i < 40; ++i) log(logged.emplace_back("before" + std::to_string(i)));
    // Full past the reserve kept beside the database, which would make room for a while.
    std::filesystem::remove(engine_->heldEventsFile() + ".reserve");
    small_->fillLeaving(0);
    for (int i = 0; i < 40; ++i) log(logged.emplace_back("full" + std::to_string(i)));
    const size_t keptWhileFull = kept();
    EXPECT_GT(keptWhileFull, 0u);
    clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
    EXPECT_EQ(kept(), keptWhileFull) << "still full: tried again, kept again";
    freeTheDisk();
    log(logged.emplace_back("after"));
    EXPECT_EQ(kept(), keptWhileFull + 1) << "behind the kept ones";
    clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
    EXPECT_EQ(kept(), 0u);
    server_.script("/a", {answer(204)});
    uploadNow();
    std::vector<std::string> sent;
    for (const auto& request : requests("/a"))
        for (const auto& bundle : bundlesOf(request))
            for (const auto& name : eventNames(bundle))
                if (name.starts_with("before") || name.starts_with("full") || name == "after")
                    sent.push_back(name);
    EXPECT_EQ(sent, logged);
}

// Events a disk full past the reserve refuses are kept in memory alone. At exit they get one more
// try at the disk: with room again they are kept for the next launch, which writes them; without,
// the loss is counted in one line, with the events dropped earlier in the run.
TEST_F(UploadOnASmallDisk, EventsOnlyMemoryHoldsAreKeptAtExitWhereTheDiskLetsAndOtherwiseCountedAsLost) {
    putTheDatabaseOnASmallDisk();
    if (IsSkipped()) return;
    start();
    // The last case logs more than memory keeps: the two past it are dropped at once, and the exit's
    // count takes them in. The small disk has no room for all it kept, so that case comes last.
    const struct {
        bool roomAtExit;
        size_t events;
    } cases[] = {{true, 3}, {false, 3}, {false, ZDMMeasurement::kMaxEventsKeptWhileBusy + 2}};
    for (const auto& [roomAtExit, events] : cases) {
        SCOPED_TRACE(std::string(roomAtExit ? "room at exit, " : "still full at exit, ") +
                     std::to_string(events) + " events");
        std::filesystem::remove(engine_->heldEventsFile() + ".reserve");
        small_->fillLeaving(0);
        const int64_t linesBefore = countOf(23257);
        onWorker([&] {
            for (size_t i = 0; i < events; ++i)
                engine_->handleEventOnWorkerQueue(
                    ZDMEvent::initWithOrigin("app", true, "e" + std::to_string(i), now(), 0, {}));
            EXPECT_EQ(engine_->eventsKeptWhileBusy(),
                      std::min(events, ZDMMeasurement::kMaxEventsKeptWhileBusy));
        });
        if (roomAtExit) freeTheDisk();
        onWorker([&] { EXPECT_EQ(engine_->keepEventsForTheNextRun(), roomAtExit); });
        EXPECT_EQ(countOf(23257) - linesBefore, roomAtExit ? 0 : 1);
        if (!roomAtExit) {
            const auto lines = logger_->lines();
            const auto said = std::find_if(lines.rbegin(), lines.rend(),
                                           [](const auto& line) { return line.code == 23257; });
            ASSERT_NE(said, lines.rend());
            EXPECT_NE(said->message.find("Count: " + std::to_string(events)), std::string::npos)
                << said->message;
        }
        HeldRecords nextLaunch(engine_->heldEventsFile(), ZDMMeasurement::kMaxHeldEventsFileBytes);
        EXPECT_EQ(nextLaunch.takeUp().size(), roomAtExit ? 3u : 0u);
        if (events > ZDMMeasurement::kMaxEventsKeptWhileBusy) break;
        freeTheDisk();
        clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
        onWorker([&] { EXPECT_EQ(engine_->eventsKeptWhileBusy(), 0u); });
    }
}

// A launch on a full disk, which cannot even lay its database out, waits for the disk as for a held
// file: what is logged meanwhile is kept, and once the disk has room the start is made on the clock
// and everything reaches the collector once, in order.
TEST_F(UploadOnASmallDisk, AnEngineLaunchedOnAFullDiskStartsOnceItHasRoom) {
    putTheDatabaseOnASmallDisk();
    if (IsSkipped()) return;
    small_->fillLeaving(0);
    launch();
    ASSERT_TRUE(engine_);
    std::vector<std::string> logged;
    const auto log = [&](const std::string& name) {
        logged.push_back(name);
        onWorker([&] {
            engine_->handleEventOnWorkerQueue(ZDMEvent::initWithOrigin("app", true, name, now(), 0, {}));
        });
    };
    log("full0");
    clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
    log("full1");
    onWorker([&] {
        EXPECT_TRUE(engine_->isWaitingForDatabase());
        EXPECT_EQ(engine_->eventsKeptWhileBusy(), 2u);
    });
    EXPECT_EQ(countOf(23011), 0) << "never given up";
    EXPECT_EQ(countOf(23017), 1) << "the reason said once";
    freeTheDisk();
    clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
    drain(*engine_);
    log("after");
    EXPECT_EQ(uploadFromTheStartedEngine(
                  0, [](const std::string& name) { return name.starts_with("full") || name == "after"; }),
              logged);
}

TEST_F(Upload, ASuspensionHoldsUploadsForAnHourOfBootClock) {
    start();
    freshConfiguration();
    queueBundle("com.example.app");
    onWorker([&] { engine_->setSuspendedUploadTimestamp(ZDMSecondsSinceBoot()); });
    const int64_t before = countOf(23023);
    onWorker([&] { engine_->updateSchedule(); });
    EXPECT_EQ(countOf(23023), before + 1);
    clock_->advance(3599);
    onWorker([&] { engine_->updateSchedule(); });
    EXPECT_EQ(countOf(23023), before + 2);
    clock_->advance(1);
    onWorker([&] { engine_->updateSchedule(); });
    EXPECT_EQ(countOf(23023), before + 2);
    EXPECT_EQ(engine_->suspendedUploadTimestamp(), 0);
    EXPECT_TRUE(requests("/a").empty());
}

TEST(ZDMUploadChild, HoldsTheStore) {
    if (!store_held::holdStoreForParent()) GTEST_SKIP() << "runs as a child process only";
}

// Another program holds the database past its wait at the moment of the 2xx: the delivered bundle
// is known as delivered until it is deleted. An upload while the file is still held sends nothing;
// once it is free, the next upload (or, first, a database opened anew as the next launch opens it)
// deletes it, and only what is new is sent.
TEST_F(Upload, ADeliveredBundleGoesOnceWhileAnotherProgramHoldsTheDatabase) {
    ShortBusyWait shortWait;
    start();
    freshConfiguration();
    for (const auto hold : {store_held::Hold::WriteLock, store_held::Hold::SnapshotWhileCheckpointing}) {
        const std::string round = std::to_string(int(hold));
        SCOPED_TRACE(round);
        const size_t before = requests("/a").size();
        queueBundle("com.example.app", "delivered" + round);
        {
            store_held::StoreHeldByAnotherProcess other("ZDMUploadChild.HoldsTheStore", databasePath(), hold);
            ASSERT_TRUE(other.held());
            server_.script("/a", {answer(204)});
            uploadNow();
            std::vector<int64_t> pending;
            onWorker([&] { pending = db_->bundlesPendingDeletion(); });
            EXPECT_EQ(pending.size(), 1u);
            // Safely pending is no failed upload: nothing is suspended, and the next upload sends
            // nothing delivered.
            EXPECT_EQ(engine_->suspendedUploadTimestamp(), 0);
            EXPECT_EQ(countOf(23045), 0);
            uploadNow();
            EXPECT_EQ(requests("/a").size(), before + 1);
            EXPECT_EQ(queuedCount(), 1);
        }
        if (hold == store_held::Hold::WriteLock) {
            const auto nextLaunch =
                ZDMDatabase::initWithDatabaseName(ZDMMeasurement::kDatabaseName, persisted_);
            ASSERT_TRUE(nextLaunch);
            EXPECT_EQ(queuedCount(), 0);
        }
        queueBundle("com.example.app", "new" + round);
        server_.script("/a", {answer(204)});
        uploadNow();
        EXPECT_EQ(queuedCount(), 0);
        std::vector<std::string> sent;
        const auto received = requests("/a");
        for (size_t i = before; i < received.size(); ++i)
            for (const auto& bundle : bundlesOf(received[i]))
                for (const auto& name : eventNames(bundle)) sent.push_back(name);
        EXPECT_EQ(sent, (std::vector<std::string>{"delivered" + round, "new" + round}));
    }
}

// An engine launched while another program holds its database starts once the file lets go,
// retried on the clock: what was logged meanwhile is kept in order and, with what comes after,
// reaches the collector once.
TEST_F(Upload, AnEngineLaunchedWhileAnotherProgramHoldsTheDatabaseStartsOnceItLetsGo) {
    ShortBusyWait shortWait;
    ASSERT_TRUE(ZDMDatabase::initWithDatabaseName(ZDMMeasurement::kDatabaseName,
                                                  ZDMPersistedConfig::sharedInstance()));
    for (const auto hold : {store_held::Hold::WriteLock, store_held::Hold::SnapshotWhileCheckpointing}) {
        const std::string round = std::to_string(int(hold));
        SCOPED_TRACE(round);
        const size_t before = requests("/a").size();
        const auto log = [&](const std::string& name) {
            onWorker([&] {
                engine_->handleEventOnWorkerQueue(ZDMEvent::initWithOrigin("app", true, name, now(), 0, {}));
            });
        };
        {
            store_held::StoreHeldByAnotherProcess other("ZDMUploadChild.HoldsTheStore", databasePath(), hold);
            ASSERT_TRUE(other.held());
            launch();
            ASSERT_TRUE(engine_);
            log("held" + round);
            clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
            log("still" + round);
            onWorker([&] {
                EXPECT_TRUE(engine_->isWaitingForDatabase());
                EXPECT_FALSE(engine_->database());
                EXPECT_EQ(engine_->eventsKeptWhileBusy(), 2u);
            });
        }
        EXPECT_EQ(countOf(23011), 0) << "never given up";
        clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
        drain(*engine_);
        log("after" + round);
        const auto sent = uploadFromTheStartedEngine(
            before, [&](const std::string& name) { return name.ends_with(round); });
        EXPECT_EQ(sent, (std::vector<std::string>{"held" + round, "still" + round, "after" + round}));
        settle();
        engine_.reset();
        db_.reset();
    }
}

// Switched off while its start waits for a held database, the engine stays off once the file lets
// go: the start retried on the clock does not switch it back on.
TEST_F(Upload, AnEngineSwitchedOffWhileItsStartWaitsForTheDatabaseStaysOff) {
    ShortBusyWait shortWait;
    ASSERT_TRUE(ZDMDatabase::initWithDatabaseName(ZDMMeasurement::kDatabaseName,
                                                  ZDMPersistedConfig::sharedInstance()));
    {
        store_held::StoreHeldByAnotherProcess other("ZDMUploadChild.HoldsTheStore", databasePath(),
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        launch();
        ASSERT_TRUE(engine_);
        onWorker([&] { ASSERT_TRUE(engine_->isWaitingForDatabase()); });
        engine_->setEnabled(false);
        drain(*engine_);
    }
    for (int retry = 0; retry < 3; ++retry) {
        clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
        drain(*engine_);
    }
    onWorker([&] {
        EXPECT_FALSE(engine_->isEnabled());
        EXPECT_FALSE(engine_->database());
    });
    settle();
    engine_.reset();
}

// An engine that ends normally while another program has held its database since launch leaves
// what was logged meanwhile beside the database: the next launch, once the file lets go, writes it
// first, and each event reaches the collector once, in the order logged. A launch that ends right
// after the commit that writes them, before it strikes their records (a crash, a kill, a power
// loss), leaves them noted as written: the launch after it writes none of them twice.
TEST_F(Upload, EventsLoggedWhileTheDatabaseWasHeldSinceLaunchAreDeliveredByTheNextLaunch) {
    ShortBusyWait shortWait;
    ASSERT_TRUE(ZDMDatabase::initWithDatabaseName(ZDMMeasurement::kDatabaseName,
                                                  ZDMPersistedConfig::sharedInstance()));
    constexpr int kEvents = 20;
    for (const bool endedAtTheCommit : {false, true}) {
        SCOPED_TRACE(endedAtTheCommit ? "a launch ended at the commit first" : "the next launch whole");
        const std::string prefix = endedAtTheCommit ? "ended" : "held";
        std::vector<std::string> logged;
        std::string heldFile;
        {
            store_held::StoreHeldByAnotherProcess other("ZDMUploadChild.HoldsTheStore", databasePath(),
                                                        store_held::Hold::WriteLock);
            ASSERT_TRUE(other.held());
            launch();
            ASSERT_TRUE(engine_);
            Dictionary items{{"items", Value(Value::Array{Value(Dictionary{{"item_id", Value("sku")}})})},
                             {"value", Value(2.5)}};
            for (int i = 0; i < kEvents; ++i) {
                const std::string name = prefix + std::to_string(i);
                logged.push_back(name);
                onWorker([&] {
                    engine_->handleEventOnWorkerQueue(
                        ZDMEvent::initWithOrigin("app", true, name, now(), 0, items));
                });
            }
            onWorker([&] {
                EXPECT_EQ(engine_->eventsKeptWhileBusy(), size_t{kEvents});
                heldFile = engine_->heldEventsFile();
            });
            settle();
            engine_.reset();
        }
        EXPECT_TRUE(std::filesystem::exists(heldFile));
        if (endedAtTheCommit) {
            ASSERT_NO_FATAL_FAILURE(writeHeldEventsAndEndAtTheCommitInAChild());
            EXPECT_TRUE(std::filesystem::exists(heldFile)) << "struck before the end";
        }
        const size_t before = requests("/a").size();
        launch();
        ASSERT_TRUE(engine_);
        drain(*engine_);
        EXPECT_EQ(uploadFromTheStartedEngine(
                      before, [&](const std::string& name) { return name.starts_with(prefix); }),
                  logged);
        EXPECT_FALSE(std::filesystem::exists(heldFile));
        settle();
        engine_.reset();
    }
}

// Runs only as the child of EventsLoggedWhileTheDatabaseWasHeldSinceLaunchAreDeliveredByTheNextLaunch:
// a launch on the parent's home that writes what an earlier run held and ends as that commit is
// written, before it can strike their records. The fixture took the parent's home from its start,
// so whatever its queues read and write is there.
TEST_F(Upload, WritesWhatAnEarlierRunHeldAndEndsAtTheCommit) {
    if (!std::getenv(kParentTestHomeVariable)) GTEST_SKIP() << "runs as a child process only";
    endAtTheCommitThatNotesAHeldRecord(kEndedAfterTheCommit);
    launch();
    if (!engine_) std::_Exit(3);
    drain(*engine_);
    std::_Exit(6);
}

// Overwrites the root page of `table` with garbage once what the write-ahead log holds is in the
// file: reading the table answers CORRUPT, and so does the file's integrity check.
void damageRootPageOf(const std::string& file, const std::string& table) {
    std::string root, pageSize;
    {
        RawFile raw(file);
        raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        const auto roots = raw.rows("SELECT rootpage FROM sqlite_master WHERE name = '" + table + "'");
        ASSERT_EQ(roots.size(), 1u);
        root = roots[0];
        pageSize = raw.rows("PRAGMA page_size").at(0);
    }
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    const std::streamoff size = std::stoll(pageSize);
    out.seekp((std::stoll(root) - 1) * size);
    const std::vector<char> garbage(static_cast<size_t>(size), static_cast<char>(0xAB));
    out.write(garbage.data(), size);
    ASSERT_TRUE(out.good());
}

// An earlier run wrote the first of the events a run before it held, noted so, and ended at that
// commit, before it could strike their records; then the file loses what tells that it was
// written: the notes table damaged (its root page overwritten, so the file is set aside with what
// reads of it), in another shape, or the note alone gone; or the raw events' table is damaged
// instead, losing the event written. The next launch writes each held event that the file no
// longer shows once (the raw event written carries its record's id, and the note names that raw
// event), none twice, says what it did to the notes in a line, and mends them. The launches after
// it say nothing of it.
TEST_F(Upload, NotesOfHeldEventsThatCannotBeReadHoldNoEventBack) {
    ShortBusyWait shortWait;
    ASSERT_TRUE(ZDMDatabase::initWithDatabaseName(ZDMMeasurement::kDatabaseName,
                                                  ZDMPersistedConfig::sharedInstance()));
    constexpr int kEvents = 12;
    const struct {
        const char* prefix;
        std::function<void()> damage;
        std::vector<int64_t> said;  // the codes of the lines the next launch says
    } damages[] = {
        {"notesroot", [] { damageRootPageOf(databasePath(), held_records_sql::kTable); }, {34024}},
        {"shape",
         [] {
             RawFile(databasePath())
                 .exec(
                     "DROP TABLE held_records_stored; CREATE TABLE held_records_stored (note TEXT); "
                     "INSERT INTO held_records_stored VALUES ('other')");
         },
         {12057, 12058}},
        {"missing", [] { RawFile(databasePath()).exec("DELETE FROM held_records_stored"); }, {}},
        {"rawroot", [] { damageRootPageOf(databasePath(), "raw_events"); }, {34024}},
    };
    const std::vector<int64_t> notesCodes = {34024, 12057, 12058, 12059};
    const auto loggedLines = [&] {
        flush(*monitor_);
        return logger_->lines();
    };
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.prefix);
        const std::string prefix = damage.prefix;
        std::vector<std::string> logged;
        ASSERT_NO_FATAL_FAILURE(logWhileHeldThenEndAtTheNotingCommit(prefix, kEvents, logged));
        ASSERT_EQ(RawFile(databasePath()).rows("SELECT count(*) FROM held_records_stored"),
                  std::vector<std::string>{"1"});
        ASSERT_NO_FATAL_FAILURE(damage.damage());

        std::map<std::string, int> delivered;
        for (int next = 0; next < 3; ++next) {
            SCOPED_TRACE("launch " + std::to_string(next));
            const size_t linesBefore = loggedLines().size();
            ASSERT_NO_FATAL_FAILURE(
                launchLoggingAndCount(prefix, prefix + "new" + std::to_string(next), delivered));
            std::vector<int64_t> said;
            std::string lines;
            const auto all = loggedLines();
            for (size_t i = linesBefore; i < all.size(); ++i) {
                if (std::count(notesCodes.begin(), notesCodes.end(), all[i].code))
                    said.push_back(all[i].code);
                lines += all[i].message + "\n";
            }
            EXPECT_EQ(said, next == 0 ? damage.said : std::vector<int64_t>{}) << lines;
        }
        for (const auto& name : logged) EXPECT_EQ(delivered[name], 1) << name;
        EXPECT_EQ(RawFile(databasePath()).rows("SELECT count(*) FROM held_records_stored"),
                  std::vector<std::string>{"0"});
    }
}

// A file of held events that a later version wrote is not this version's to read or strike: it is
// left for that version byte for byte and said in one line at each launch.
TEST_F(Upload, ALaterVersionsFileOfHeldEventsIsLeftForItAndSaidOnce) {
    start();
    const std::string file = engine_->heldEventsFile();
    settle();
    engine_.reset();
    const std::string later = std::string("held records 3\n") + std::string(64, 'l');
    std::ofstream(file, std::ios::binary) << later;
    for (int next = 0; next < 2; ++next) {
        SCOPED_TRACE("launch " + std::to_string(next));
        flush(*monitor_);
        const size_t linesBefore = logger_->lines().size();
        start();
        settle();
        engine_.reset();
        flush(*monitor_);
        const auto all = logger_->lines();
        EXPECT_EQ(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(linesBefore), all.end(),
                                [](const auto& line) { return line.code == 23258; }),
                  1);
        std::ifstream in(file, std::ios::binary);
        EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == later);
    }
}

TEST_F(Upload, ASecondBundleListWhileOneIsInFlightIsRefused) {
    start();
    bool answer = true;
    onWorker([&] { answer = engine_->setUploadInProgressWithBundleIDs({}); });
    EXPECT_FALSE(answer);
    EXPECT_EQ(lastSampledMessage(), "E:Bundle list is empty. Cancelling upload");
    onWorker([&] {
        EXPECT_TRUE(engine_->setUploadInProgressWithBundleIDs({Value(int64_t{1})}));
        answer = engine_->setUploadInProgressWithBundleIDs({Value(int64_t{2})});
        EXPECT_EQ(engine_->uploadingBundleIDs(), (Value::Array{Value(int64_t{1})}));
    });
    EXPECT_FALSE(answer);
    EXPECT_EQ(lastSampledMessage(), "E:Set uploading progress before finishing the previous upload");
    // An upload that cannot record its rows sends nothing.
    freshConfiguration();
    queueBundle("com.example.app");
    uploadNow();
    EXPECT_TRUE(requests("/a").empty());
}

// -- The configuration fetch --

TEST_F(Upload, TheFetchSendsTheStoredValidatorsAndA304KeepsTheConfiguration) {
    start();
    server_.script(configPath(),
                   {answer(200, {{"ETag", "e1"}, {"Last-Modified", "Wed, 21 Oct 2026 07:28:00 GMT"}},
                           configBody(kAppID)),
                    answer(304)});
    fetch();
    EXPECT_FALSE(requests(configPath()).at(0).hasHeader("If-None-Match"));
    EXPECT_EQ(persisted_->configServerETag(), "e1");
    EXPECT_DOUBLE_EQ(engine_->remoteConfigInstance()->uploadingInterval(), 7200);

    fetch();
    const auto second = requests(configPath()).at(1);
    EXPECT_EQ(second.header("If-None-Match"), "e1");
    EXPECT_EQ(second.header("If-Modified-Since"), "Wed, 21 Oct 2026 07:28:00 GMT");
    EXPECT_DOUBLE_EQ(engine_->remoteConfigInstance()->uploadingInterval(), 7200);
    EXPECT_TRUE(db_->queryMeasurementConfigWithError());
    // The 304 carried no validators: none are kept.
    EXPECT_FALSE(persisted_->configServerETag());
    EXPECT_EQ(persisted_->lastFailedUploadTimestamp(), 0);
}

TEST_F(Upload, AcceptedAudiencesGoToTheEvaluatorAndAnotherAppsBodyChangesNothing) {
    const auto recorder = recordAudiences();
    start();
    server_.script(configPath(), {answer(200, {}, configBody(kAppID, bareAudiences({7, 9}))),
                                  answer(200, {},
                                         configBody("1:999:ios:other", bareAudiences({3}),
                                                    "measurement.upload.interval", "10800000"))});
    fetch();
    ASSERT_EQ(recorder->updates.size(), 1u);
    EXPECT_EQ(recorder->updates[0], (std::vector<int32_t>{7, 9}));
    const auto stored = db_->queryMeasurementConfigWithError();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(messages<ZDMPBAudience>(stored.get(), kConfigAudiences).empty());
    EXPECT_DOUBLE_EQ(engine_->remoteConfigInstance()->uploadingInterval(), 7200);

    fetch();
    EXPECT_EQ(recorder->updates.size(), 1u);
    expectConfigurationKept(*stored);
}

TEST_F(Upload, RefusedAudiencesLeaveThePreviousConfigurationInForce) {
    const auto recorder = recordAudiences();
    start();
    server_.script(
        configPath(),
        {answer(200, {}, configBody(kAppID)),
         answer(200, {}, configBody(kAppID, bareAudiences({4}), "measurement.upload.interval", "10800000"))});
    fetch();
    const auto stored = db_->queryMeasurementConfigWithError();
    ASSERT_TRUE(stored);

    recorder->accepts = false;
    fetch();
    EXPECT_EQ(recorder->updates.size(), 2u);
    expectConfigurationKept(*stored);
}

namespace {

// A configuration body with an upload interval, one data control, `programs` empty programs (which
// the library's stand-in loads) and the given audiences.
std::string configWithProgram(const std::string& interval, const std::string& dataControl, int programs,
                              const std::vector<std::shared_ptr<ZDMPBAudience>>& audiences = {}) {
    Value::Array programList;
    for (int i = 0; i < programs; ++i)
        programList.emplace_back(
            std::static_pointer_cast<const Object>(ZDMPBProgram::initWithBuffer(nullptr)));
    const auto config = measurement_test::measurementConfig(
        kAppID, {{"measurement.upload.interval", interval}}, {dataControl}, programList);
    Value::Array audienceList;
    for (const auto& audience : audiences)
        audienceList.emplace_back(std::static_pointer_cast<const Object>(audience));
    ZDMPBSetArray(config.get(), kConfigAudiences, audienceList);
    const Data bytes = *config->protoBuffer();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// A configuration whose audiences are refused after it was applied goes back whole: the one in
// force before it is in force again with its settings, its data controls and the program that was
// running, also where that configuration had no program of its own (the one before it stays) or
// where none was in force at all.
TEST_F(Upload, ARefusedConfigurationTakesItsProgramBackWithIt) {
    const auto recorder = recordAudiences();
    start();
    const auto remoteConfig = engine_->remoteConfigInstance();
    const std::string refused = configWithProgram("10800000", "refused", 1, bareAudiences({4}));
    struct Stage {
        const char* what;
        std::string accepted;  // fetched first; empty for none
        bool keepsProgram;     // the accepted one leaves the program before it in force
        double interval;
        std::vector<std::string> dataControls;
    };
    const Stage stages[] = {
        {"nothing fetched yet", "", false, 3600, {}},
        {"a configuration with a program", configWithProgram("7200000", "first", 1), false, 7200, {"first"}},
        {"then one without a program", configWithProgram("5400000", "second", 0), true, 5400, {"second"}},
    };
    std::shared_ptr<ZDMRemoteConfigEventEditing> running;
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.what);
        if (!stage.accepted.empty()) {
            recorder->accepts = true;
            server_.script(configPath(), {answer(200, {}, stage.accepted)});
            fetch();
            const auto loaded = remoteConfig->eventEditing();
            ASSERT_TRUE(loaded);
            if (stage.keepsProgram) {
                EXPECT_EQ(loaded, running);
            }
            running = loaded;
        }
        const auto stored = db_->queryMeasurementConfigWithError();
        const auto inForce = remoteConfig->remoteConfigProto();

        recorder->accepts = false;
        server_.script(configPath(), {answer(200, {}, refused)});
        fetch();
        EXPECT_EQ(remoteConfig->eventEditing(), running);
        EXPECT_EQ(remoteConfig->remoteConfigProto(), inForce);
        EXPECT_DOUBLE_EQ(remoteConfig->uploadingInterval(), stage.interval);
        EXPECT_EQ(remoteConfig->dataControls(), stage.dataControls);
        const auto storedAfter = db_->queryMeasurementConfigWithError();
        ASSERT_EQ(storedAfter != nullptr, stored != nullptr);
        if (stored) {
            EXPECT_EQ(storedAfter->protoBuffer(), stored->protoBuffer());
        }
    }
}

// A deeply nested configuration is stored as the server sent it less its audiences, and nothing of
// it is encoded again, neither when it is applied nor when a later one is refused and it stays in
// force: encoding it sized every level's elements again at each level above them. Stored so, it
// reads back as what was applied.
TEST_F(Upload, ADeeplyNestedConfigurationIsStoredAsItCameWithoutEncodingIt) {
    const auto recorder = recordAudiences();
    start();
    const Data head =
        *measurement_test::measurementConfig(kAppID, {{"measurement.upload.interval", "7200000"}}, {"x"}, {})
             ->protoBuffer();
    Data audiences;
    measurement_test::appendField(audiences, 6, *bareAudiences({7})[0]->protoBuffer());
    const Data program = measurement_test::nestedProgramField(98, 5000);
    Data body = head, expected = head;
    for (const Data* part : std::initializer_list<const Data*>{&audiences, &program, &audiences})
        body.insert(body.end(), part->begin(), part->end());
    expected.insert(expected.end(), program.begin(), program.end());
    const std::string refused =
        configBody(kAppID, bareAudiences({4}), "measurement.upload.interval", "10800000");
    server_.script(configPath(),
                   {answer(200, {}, std::string(body.begin(), body.end())), answer(200, {}, refused)});
    const auto stored = [&] {
        return RawFile(databasePath()).blob("SELECT remote_config_data FROM app_metadata");
    };
    // The elements that fetching encoded. The configuration holds more than 5,000; the upload path
    // may encode a few of its own.
    const auto elementsEncodedFetching = [&] {
        const ZDMPBEncodingWork before = ZDMPBEncodingWorkSoFar();
        fetch();
        const ZDMPBEncodingWork after = ZDMPBEncodingWorkSoFar();
        return after.elementsSized - before.elementsSized + after.elementsWritten - before.elementsWritten;
    };

    EXPECT_LT(elementsEncodedFetching(), 100u);
    EXPECT_EQ(recorder->updates, (std::vector<std::vector<int32_t>>{{7, 7}}));
    EXPECT_TRUE(stored() == expected) << "the stored configuration is not the one that came";
    auto applied = ZDMPBMeasurementConfig::initWithBuffer(body);
    ZDMPBClearField(applied.get(), kConfigAudiences);
    const auto read = db_->queryMeasurementConfigWithError();
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->protoBuffer() == applied->protoBuffer());
    EXPECT_DOUBLE_EQ(engine_->remoteConfigInstance()->uploadingInterval(), 7200);

    recorder->accepts = false;
    EXPECT_LT(elementsEncodedFetching(), 100u);
    EXPECT_EQ(recorder->updates.size(), 2u);
    EXPECT_TRUE(stored() == expected);
    EXPECT_DOUBLE_EQ(engine_->remoteConfigInstance()->uploadingInterval(), 7200);
}

// What bounds a configuration is the network client's answer limit: a well-formed one past it,
// made long by the programs it carries, is never decoded, and the one in force stays.
TEST_F(Upload, AConfigurationPastTheAnswerLimitIsNotApplied) {
    start();
    const std::string small = configBody(kAppID, {}, "measurement.upload.interval", "10800000");
    auto config = ZDMPBMeasurementConfig::initWithBuffer(Data(small.begin(), small.end()));
    Value::Array programs;
    for (int i = 0; i < 5; ++i) {
        auto text = ZDMPBRuntimeEntity::initWithMessageInfo(nullptr);
        ZDMPBSetInt32(text.get(), 0, 1);
        ZDMPBSetString(text.get(), 3, std::string(1000000, 'p'));
        auto program = ZDMPBProgram::initWithMessageInfo(nullptr);
        ZDMPBSetArray(program.get(), 0, Value::Array{Value(std::static_pointer_cast<const Object>(text))});
        programs.emplace_back(std::static_pointer_cast<const Object>(program));
    }
    ZDMPBSetArray(config.get(), 8, programs);
    const Data oversized = *config->protoBuffer();
    ASSERT_GT(oversized.size(), URLSessionConfiguration().maximumResponseBodyLength);
    ASSERT_TRUE(ZDMPBMeasurementConfig::initWithBuffer(oversized));

    server_.script(configPath(), {answer(200, {}, configBody(kAppID)),
                                  answer(200, {}, std::string(oversized.begin(), oversized.end()))});
    fetch();
    const auto stored = db_->queryMeasurementConfigWithError();
    ASSERT_TRUE(stored);
    fetch();
    expectConfigurationKept(*stored);
    EXPECT_EQ(countOf(23128), 1);
}

TEST_F(Upload, AFailedFetchSharesTheUploadRetryAndBackOff) {
    start();
    rawEvent(now() - 100);
    struct Case {
        int status;
        bool backsOff;
        size_t bodyBytes = 0;  // past the network client's answer limit: the body never came whole
    } cases[] = {{500, false}, {429, true}, {503, true}, {200, false, 10 << 20}};
    for (const auto& c : cases) {
        persisted_->setLastBackoffTimestamp(0);
        server_.script(configPath(), {answer(c.status, {}, std::string(c.bodyBytes, 'x'))});
        onWorker([&] { engine_->fetchRemoteConfig(); });
        settle();
        EXPECT_DOUBLE_EQ(persisted_->lastFailedUploadTimestamp(), now()) << c.status;
        EXPECT_DOUBLE_EQ(persisted_->lastBackoffTimestamp(), c.backsOff ? now() : 0) << c.status;
    }
    EXPECT_EQ(countOf(23128), 4);
    EXPECT_TRUE(requests("/a").empty());
}

TEST_F(Upload, HasDataToUploadAnswersNoWhenTheQueueCannotBeRead) {
    start();
    rawEvent(now());
    bool answer = false;
    onWorker([&] { answer = engine_->hasDataToUpload(); });
    EXPECT_TRUE(answer);
    RawFile(databasePath()).exec("DROP TABLE queue");
    onWorker([&] { answer = engine_->hasDataToUpload(); });
    EXPECT_FALSE(answer);
    EXPECT_EQ(countOf(23117), 1);
}

// The schedule reads the store's facts at once; a question that fails still logs its own line.
TEST_F(Upload, EachScheduleQuestionThatFailsLogsItsLine) {
    start();
    rawEvent(now());
    for (const auto& [table, code] : {std::pair{"raw_events", 23118}, std::pair{"queue", 23117}}) {
        RawFile(databasePath()).exec(std::string("DROP TABLE ") + table);
        const int64_t before = countOf(code);
        onWorker([&] { engine_->updateSchedule(); });
        EXPECT_EQ(countOf(code), before + 1) << table;
    }
}

// An on-device conversion query must not share the network with an upload: it waits for the
// upload's answer and goes out after it.
TEST_F(Upload, AConversionQueryAskedDuringAnUploadGoesOutAfterIt) {
    start();
    freshConfiguration();
    queueBundle(kAppID);
    ScopedFakePSMClientClass client(server_.url("/psm"));
    server_.script("/psm", {textAnswer(200, "")});
    server_.script("/a", {textAnswer(204, "")});
    server_.hold("/a");
    onWorker([&] { engine_->uploadData(); });
    ASSERT_TRUE(server_.waitForRequests("/a", 1));

    engine_->setUserData(Dictionary{{"email_address", Value("a@example.com")}});
    drain(*engine_);
    EXPECT_EQ(countOf(23232), 1);
    EXPECT_TRUE(requests("/psm").empty());

    server_.release();
    ASSERT_TRUE(server_.waitForRequests("/psm", 1));
    ASSERT_TRUE(eventually([&] { return countOf(23230) == 1; }));
    const auto received = server_.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].path, "/a");
    EXPECT_EQ(received[1].path, "/psm");
    EXPECT_EQ(queuedCount(), 0);
}

// A 3xx is no delivery: a captive portal answers the upload with a redirect to its own page, which
// is not followed to another host, and the server never saw the batch. The bundles stay, the attempt
// counts as failed, and the next upload sends them.
TEST_F(Upload, ARedirectAnswerKeepsTheBundlesForTheNextUpload) {
    start();
    freshConfiguration();
    const struct {
        int status;
        httplib::Headers headers;
    } cases[] = {{302, {{"Location", "http://portal.example/login"}}},
                 {307, {{"Location", "http://portal.example/login"}}},
                 {304, {}},
                 {300, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        RawFile(databasePath()).exec("DELETE FROM queue");
        persisted_->setLastSuccessfulUploadTimestamp(0);
        queueBundle("com.example.app", "status" + std::to_string(c.status));
        server_.script("/a", {answer(c.status, c.headers), answer(204)});
        uploadNow();
        EXPECT_EQ(queuedCount(), 1);
        EXPECT_EQ(persisted_->lastSuccessfulUploadTimestamp(), 0);
        EXPECT_DOUBLE_EQ(persisted_->lastFailedUploadTimestamp(), now());

        uploadNow();
        EXPECT_EQ(queuedCount(), 0);
        const auto bundles = bundlesOf(requests("/a").back());
        ASSERT_EQ(bundles.size(), 1u);
        EXPECT_EQ(eventNames(bundles[0]), std::vector<std::string>{"status" + std::to_string(c.status)});
    }
}

// A last success stamped ahead (a clock set back) is stored as now at the first check: read as now at
// every check instead, it would push the upload it set on each time.
TEST_F(Upload, ASuccessStampedAheadDoesNotPushTheUploadOnAtEveryCheck) {
    start();
    rawEvent(now());
    persisted_->setLastSuccessfulUploadTimestamp(now() + 300 * 24 * kHour);
    expectTheUploadStaysPutAtTheNextCheck(std::numeric_limits<double>::infinity());
}

// A last failure stamped ahead is stored as now at the first check, and the retries count from
// then: checked again two days later (the network was away), the upload goes. Read as now at every
// check instead, the failure would always be newer than every retry, and nothing would be scheduled.
TEST_F(Upload, AFailureStampedAheadLeavesItsRetriesDueAfterAWait) {
    start();
    rawEvent(now());
    persisted_->setLastFailedUploadTimestamp(now() + 300 * 24 * kHour);
    onWorker([&] { engine_->updateSchedule(); });
    ASSERT_TRUE(alarmIn());
    onWorker([&] { engine_->alarm()->cancel(); });
    clock_->advance(2 * 24 * kHour);
    const auto unscheduled = countOf(23025);
    server_.script(configPath(), {answer(404)});
    server_.script("/a", {answer(204)});
    onWorker([&] { engine_->updateSchedule(); });
    EXPECT_EQ(countOf(23025), unscheduled) << "no next uploading time";
    settle();
}

}  // namespace
