/*
 * Tests the delegate that gives each ordinary channel unit a "/one" twin, reroutes
 * transmission-target logs to it as Core Schema logs, and numbers them per key. The fixture wires
 * a manual clock, a simulated reachable network and a local HTTP server into both the delegate and
 * a default channel group. Each test adds units, enqueues logs or calls the delegate directly,
 * then lets background work settle. Flushes are triggered by advancing the clock; the bodies the
 * server received are read back as JSON lines.
 */
#include <gtest/gtest.h>

#include "DudIzizoz/Internals/Channel/DIZChannelGroupDefault.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitConfiguration.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitProtocol.h"
#include "DudIzizoz/Internals/Channel/DIZDidOzodozudaChannelDelegate.h"
#include "DudIzizoz/Internals/Context/DIZArchiverUtil.h"
#include "DudIzizoz/Internals/HttpClient/DIZHttpClient.h"
#include "DudIzizoz/Internals/Ingestion/tests/DIZIngestionTesting.h"
#include "DudIzizoz/Internals/Model/DIZCoreSchemaLog.h"
#include "DudIzizoz/Internals/Model/DIZLogWithProperties.h"
#include "DudIzizoz/Internals/Storage/DIZStorage.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "platform/dispatch/BackgroundActivity.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/network/Reachability_simulated.h"

namespace {

// Every log built here is addressed to this one target token unless a test passes another.
constexpr const char* kToken = "4f1c2e-token-of-target";

// A log for a transmission target whose Core Schema form carries a name, as the analytics
// service's event logs do.
class NamedLog : public DIZLogWithProperties {
  public:
    // Type "event" plus a target token is what makes a unit hand the log to the delegate for
    // conversion.
    explicit NamedLog(std::string name) : name_(std::move(name)) {
        setType("event");
        addTransmissionTargetToken(kToken);
    }
    std::shared_ptr<DIZCoreSchemaLog> toCoreSchemaLogForTargetToken(const std::string& token,
                                                                    int64_t flags) const override {
        // The base conversion supplies the envelope; only the name is layered on top, so name
        // validation is exercised on the converted form.
        auto log = DIZLogWithProperties::toCoreSchemaLogForTargetToken(token, flags);
        log->setName(name_);
        return log;
    }

  private:
    std::string name_;
};

std::shared_ptr<DIZCoreSchemaLog> coreSchemaLog(const std::string& name, const std::string& token = kToken) {
    NamedLog source(name);
    // A timestamp is set before conversion; flags 1 become the Core Schema log's flags.
    source.setTimestamp(Date::now());
    return source.toCoreSchemaLogForTargetToken(token, 1);
}

// Drains the group's queue and whatever it started, never waiting for a timer.
void settle() {
    // ASSERT_TRUE in a void helper only ends this helper on failure, so callers keep running after
    // a timeout.
    ASSERT_TRUE(BackgroundActivity::waitUntilSettled(20));
}

// Records which units report a change of their enabled state or pause lane.
class ChannelRecorder : public DIZChannelDelegate {
  public:
    // The third argument, whether data was deleted, is ignored; only the new state is recorded.
    void channelDidSetEnabled(DIZChannelProtocol& channel, bool isEnabled, bool) override {
        record(channel, isEnabled ? "enabled" : "disabled");
    }
    void channelDidPauseWithIdentifyingObject(DIZChannelProtocol& channel,
                                              const DIZIdentifyingObject&) override {
        record(channel, "paused");
    }
    void channelDidResumeWithIdentifyingObject(DIZChannelProtocol& channel,
                                               const DIZIdentifyingObject&) override {
        record(channel, "resumed");
    }
    std::vector<std::string> events() {
        // Callbacks arrive on the units' queues, so the list is guarded and handed out as a copy.
        std::lock_guard guard(mutex_);
        return events_;
    }

  private:
    void record(DIZChannelProtocol& channel, const std::string& what) {
        // Calls from the group itself rather than a unit are labelled "group", since only units
        // carry a configuration.
        auto* unit = dynamic_cast<DIZChannelUnitProtocol*>(&channel);
        std::lock_guard guard(mutex_);
        events_.push_back((unit ? unit->configuration()->groupId() : std::string("group")) + " " + what);
    }
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class DIZDidOzodozudaChannelDelegateTest : public ::testing::Test {
  protected:
    DIZDidOzodozudaChannelDelegateTest() {
        // Archiver classes are registered and the run loop drained before the delegate is
        // attached, so the group starts from an idle state.
        DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
        RunLoop::runUntilIdle();
        group->addDelegate(delegate);
    }
    ~DIZDidOzodozudaChannelDelegateTest() override {
        // Settling first lets queued sends and callbacks finish while the server and clock members
        // still exist.
        settle();
        RunLoop::runUntilIdle();
    }

    std::shared_ptr<DIZChannelUnitProtocol> addUnit(const std::string& groupId, uint64_t flushInterval = 6) {
        return group->addChannelUnitWithConfiguration(
            std::make_shared<DIZChannelUnitConfiguration>(groupId, flushInterval));
    }
    // The Core Schema lines of every Did Ozodozuda request, in order.
    std::vector<Value> lines() {
        // Each request body holds one JSON value per line; a line that fails to parse becomes an
        // empty Value, so the count still matches the lines sent.
        std::vector<Value> out;
        for (const auto& request : server.received()) {
            // Requests to any other path are skipped here; the routing test checks them
            // separately.
            if (!request.target.starts_with("/DidOzodozuda/1.0")) continue;
            std::istringstream body(request.body);
            for (std::string line; std::getline(body, line);)
                out.push_back(json::parse(line).value_or(Value()));
        }
        return out;
    }

    // Declaration order matters: installId and server are constructed before the delegate and
    // group that use them.
    TestHome home{DIZHostBundle()};
    DIZLogCapture logs;
    ScopedManualClock clock;
    SimulatedNetwork::Scoped network{NetworkReachabilityFlag::Reachable};
    LocalHttpServer server;
    const UUID installId;
    std::shared_ptr<DIZDidOzodozudaChannelDelegate> delegate =
        std::make_shared<DIZDidOzodozudaChannelDelegate>(DIZHttpClient::make(), installId, server.url());
    // The group gets its own client but the same install ID and server URL as the delegate.
    std::shared_ptr<DIZChannelGroupProtocol> group =
        DIZChannelGroupDefault::make(DIZHttpClient::make(), installId, server.url());
};

TEST_F(DIZDidOzodozudaChannelDelegateTest, EveryUnitButADidOzodozudaOneGetsATwinWithItsFlushInterval) {
    addUnit("Analytics", 3);
    // A group ID that already ends in "/one" is treated as a twin and gets none of its own.
    addUnit("X/one");

    // The twin inherits the flush interval of 3 rather than the default of 6.
    auto twin = group->channelUnitForGroupId("Analytics/one");
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->configuration()->flushInterval(), 3u);
    EXPECT_EQ(delegate->twinForGroupId("Analytics"), twin);
    // The twin itself does not get a further twin.
    EXPECT_FALSE(group->channelUnitForGroupId("Analytics/one/one"));
    EXPECT_FALSE(group->channelUnitForGroupId("X/one/one"));
}

TEST_F(DIZDidOzodozudaChannelDelegateTest, TargetLogsTravelAsNumberedLinesAndBadNamesAreDropped) {
    auto unit = addUnit("Analytics");
    settle();  // a unit takes its delegates on its queue
    unit->enqueueItem(std::make_shared<NamedLog>("first_event"), 1);
    // Already in Core Schema form: rerouted to the twin, and numbered only there.
    unit->enqueueItem(coreSchemaLog("second.event"), 1);
    // Rejected during conversion because it has two dots in a row; it never reaches the wire.
    unit->enqueueItem(std::make_shared<NamedLog>("ab..c"), 1);
    // Already converted, yet still rejected at the twin because the name ends in a dot.
    unit->enqueueItem(coreSchemaLog("trailing."), 1);
    settle();
    // Six seconds matches the default flush interval from addUnit, so exactly one batch goes out.
    clock->advance(6);
    ASSERT_TRUE(server.waitForRequests(1));
    settle();

    auto sent = lines();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["name"].stringOr(""), "first_event");
    EXPECT_EQ(sent[1]["name"].stringOr(""), "second.event");
    const Value& sdk0 = sent[0]["ext"]["sdk"];
    const Value& sdk1 = sent[1]["ext"]["sdk"];
    // Numbering happens only at the twin, so the two surviving logs get seq 1 and 2 whichever form
    // they were enqueued in.
    EXPECT_EQ(sdk0["seq"].integerOr(0), 1);
    EXPECT_EQ(sdk1["seq"].integerOr(0), 2);
    EXPECT_FALSE(sdk0["epoch"].stringOr("").empty());
    // The different fallbacks mean a missing epoch on the second line cannot pass as equal.
    EXPECT_EQ(sdk0["epoch"].stringOr(""), sdk1["epoch"].stringOr("x"));
    EXPECT_EQ(sdk0["installId"].stringOr(""), installId.uuidString());
    // Neither the unit nor the twin may send these logs to any other endpoint.
    for (const auto& request : server.received())
        EXPECT_TRUE(request.target.starts_with("/DidOzodozuda/1.0"))
            << "held back from Dud Izizoz: " << request.target;
    EXPECT_TRUE(logs.contains("Log validation failed. Name must match '" + std::string(kDIZLogNameRegex) +
                              "' but was 'ab..c'"));
}

// A log replayed from the crash buffer: the Core Schema log made of it carries the log's own flags,
// not the note that tells the store it is a replay.
TEST_F(DIZDidOzodozudaChannelDelegateTest, ALogMadeOfAReplayedOneCarriesOnlyItsOwnFlags) {
    auto unit = addUnit("Analytics");
    settle();  // a unit takes its delegates on its queue
    unit->enqueueItem(std::make_shared<NamedLog>("replayed_event"), 1 | kDIZFlagsReplayed);
    settle();
    clock->advance(6);
    ASSERT_TRUE(server.waitForRequests(1));
    settle();
    const auto sent = lines();
    ASSERT_EQ(sent.size(), 1u);
    // With flags 1 | kDIZFlagsReplayed enqueued, only 1 survives into the sent line.
    EXPECT_EQ(sent[0]["flags"].integerOr(0), 1);
}

TEST_F(DIZDidOzodozudaChannelDelegateTest, EachKeyNumbersFromOneAndDeletingTheGroupsDataStartsNewEpochs) {
    addUnit("Analytics");
    auto twin = group->channelUnitForGroupId("Analytics/one");
    auto stamp = [&](const std::shared_ptr<DIZCoreSchemaLog>& log) {
        // channelPrepareLog is called directly on the twin, bypassing queues, so stamps are
        // immediate and ordered.
        delegate->channelPrepareLog(*twin, log);
        const auto& sdk = log->ext()->sdkExt();
        return std::make_pair(sdk->seq(), sdk->epoch().value_or(""));
    };
    auto a1 = stamp(coreSchemaLog("event_a"));
    auto a2 = stamp(coreSchemaLog("event_a"));
    auto b1 = stamp(coreSchemaLog("event_b", "otherkey-token"));
    auto keyless = coreSchemaLog("event_c");
    // A log with no iKey still gets its own counter starting at 1.
    keyless->setIKey(std::nullopt);
    auto none1 = stamp(keyless);

    EXPECT_EQ(a1.first, 1);
    // Same key: seq goes 1, 2 and the epoch is unchanged.
    EXPECT_EQ(a2, std::make_pair(int64_t{2}, a1.second));
    EXPECT_EQ(b1.first, 1);
    // A different token yields a different key, with its own counter and its own epoch.
    EXPECT_NE(b1.second, a1.second);
    EXPECT_EQ(none1.first, 1);

    // Called with the group as the channel; the last argument says whether data was deleted.
    delegate->channelDidSetEnabled(*group, false, false);
    // Without deletion the key "event_a" continues at 3 after 1 and 2.
    EXPECT_EQ(stamp(coreSchemaLog("event_a")).first, 3) << "disabling without deletion keeps the numbering";
    delegate->channelDidSetEnabled(*group, false, true);
    auto renewed = stamp(coreSchemaLog("event_a"));
    EXPECT_EQ(renewed.first, 1);
    EXPECT_NE(renewed.second, a1.second);
}

TEST_F(DIZDidOzodozudaChannelDelegateTest, NameRule) {
    // 1 + 98 + 1 = 100 characters, the longest accepted; appending "x" gives 101, which is
    // rejected.
    const std::string hundred = "a" + std::string(98, 'b') + "9";
    struct Case {
        std::optional<std::string> name;
        bool valid;
    } cases[] = {
        {std::nullopt, false}, {"", false},      {"abc", false},   {"abcd", true},
        {"a.b_c.9", true},     {"ab..c", false}, {"abcd.", false}, {".abcd", false},
        {"_abcd", false},      {"ab-cd", false}, {hundred, true},  {hundred + "x", false},
        {"émoji", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DIZDidOzodozudaChannelDelegate::validateLogName(c.name), c.valid)
            << c.name.value_or("(none)");
    // A missing and an empty name both log this message, unlike the pattern failures.
    EXPECT_TRUE(logs.contains("Log validation failed. Name must not be nil or empty."));
}

TEST_F(DIZDidOzodozudaChannelDelegateTest, TwinFollowsItsUnitsSwitchesAndPauses) {
    auto recorder = std::make_shared<ChannelRecorder>();
    group->addDelegate(recorder);
    auto unit = addUnit("Analytics");
    // Pause and resume must pass the same object so the twin can match the resume to its pause.
    auto pauser = std::make_shared<int>(0);
    settle();

    // Disabling with deletion; the twin should report the same change.
    unit->setEnabled(false, true);
    settle();
    unit->pauseWithIdentifyingObject(pauser);
    settle();
    unit->resumeWithIdentifyingObject(pauser);
    settle();

    const auto events = recorder->events();
    // Searched rather than compared in order, because the unit's own events interleave with the
    // twin's.
    for (const char* expected : {"Analytics/one disabled", "Analytics/one paused", "Analytics/one resumed"})
        EXPECT_NE(std::find(events.begin(), events.end(), expected), events.end()) << expected;
}

}  // namespace
