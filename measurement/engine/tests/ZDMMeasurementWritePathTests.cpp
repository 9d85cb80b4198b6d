/*
 * Exercises the engine's event write path end to end: what a logged event leaves in the database,
 * when a metadata row is shared or remade, and how limits, blocklists, editing, sessions,
 * conditional events, user properties and first-open marks change what is written and counted.
 * Small helpers build app or internal events, read their parameters and install a server
 * configuration; ScriptedEditor lets a test dictate what editing returns. Tests drive the engine
 * through the WritePath fixture's helpers, doing direct work inside onWorkerQueue so it is ordered
 * with the engine's own. Tests that install static hooks (the conditional property processor, the
 * editor factory, a platform class) clear them again before ending.
 */
#include <sqlite3.h>

#include <cstdlib>
#include <optional>

#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMConsentSettingsUtil.h"
#include "measurement/engine/ZDMMeasurementBundleFields.h"
#include "measurement/engine/ZDMSessionReporter.h"
#include "measurement/engine/tests/FakePlatformIdentity.h"
#include "measurement/engine/tests/WritePathFixture.h"
#include "measurement/foundation/ZDMDailyCounts.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMEventAggregates.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMRawEventData.h"
#include "measurement/foundation/ZDMRemoteConfigEventEditing.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBConfigMessages.h"
#include "measurement/wire/ZDMPBProgramMessages.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/foundation/testing/ShortBusyWait.h"
#include "testing/EnvironmentOverride.h"
#include "testing/StoreHeldByAnotherProcess.h"

namespace {
// Every engine made with makeEngine in this file uses this app ID.
constexpr const char* kAppID = kEngineTestAppID;

std::shared_ptr<ZDMEvent> event(const std::string& name, Dictionary parameters = {}) {
    // A leading underscore marks a reserved name, so "_s" is made non-public and "cycled" public,
    // both with origin "app".
    const bool isPublic = !name.starts_with("_");
    return ZDMEvent::initWithOrigin("app", isPublic, name, Clock::shared()->now(), 0, parameters);
}

// The engine's own events keep their reserved flags; the app's lose them in the sanitiser.
std::shared_ptr<ZDMEvent> internalEvent(const std::string& name, Dictionary parameters = {}) {
    // Always non-public with origin "auto", whatever the name, unlike event() which decides by the
    // name's first character.
    return ZDMEvent::initWithOrigin("auto", false, name, Clock::shared()->now(), 0, parameters);
}

int64_t intParameter(const ZDMEvent& event, const std::string& key) {
    // A value that is not a ZDMValue comes back null here, so the -1 below flags a parameter that
    // cannot be read as a number.
    const auto value = event.parameters()[key].objectAs<ZDMValue>();
    return value ? value->int64Value() : -1;
}

// Wraps an integer so it can sit directly in a Dictionary literal as an event or user-property
// value.
Value z(int64_t v) {
    return Value(ZDMValue::initWithInt64(v));
}

bool hasParameter(const ZDMEvent& event, const std::string& key) {
    // Checks presence only; the value's type is not looked at.
    return event.parameters().find(key) != nullptr;
}
// A second, well-formed device identifier, used to change the resettable device ID and to find it
// again in metadata.
constexpr const char* kOtherDeviceID = "11111111-2222-4333-8444-555555555555";

// An editor whose answer the test sets; it stands where the configuration's program runs.
class ScriptedEditor : public ZDMRemoteConfigEventEditing {
  public:
    // Called for each event the engine hands to the editor; it must be set before any event
    // reaches editing, since calling an empty std::function throws std::bad_function_call.
    std::function<bool(const ZDMEvent&, EditedEvents*, Error*)> script;
    void setHostModules(HostModules) override {}
    // Accepting every program is what lets a configuration with a program install this editor.
    bool loadProgram(const ZDMPBProgram&, Error*) override { return true; }
    // Passes the script's result, edited events and error straight back to the engine.
    bool editEvent(const ZDMEvent& event, EditedEvents* edited, Error* error) override {
        return script(event, edited, error);
    }
};

// The server's configuration for the engine's app: one blocklisted event and, when asked, a program,
// which is what makes the configuration load an editor.
void installConfiguration(ZDMMeasurement& engine, const std::vector<std::string>& blocklisted,
                          bool withProgram) {
    // Each message starts empty from a null buffer; fields are then set by index.
    auto config = ZDMPBMeasurementConfig::initWithBuffer(nullptr);
    ZDMPBSetString(config.get(), 1, engine.appID());
    auto setting = ZDMPBSetting::initWithBuffer(nullptr);
    // The single setting raises the per-day event cap to 100000 for the tests that install this
    // configuration.
    ZDMPBSetString(setting.get(), 0, "measurement.upload.max_events_per_day");
    ZDMPBSetString(setting.get(), 1, "100000");
    ZDMPBSetArray(config.get(), 3, Value::Array{Value(std::static_pointer_cast<const Object>(setting))});
    Value::Array eventConfigs;
    for (const auto& name : blocklisted) {
        auto eventConfig = ZDMPBEventConfig::initWithBuffer(nullptr);
        ZDMPBSetString(eventConfig.get(), 0, name);
        // Index 1 is set true for each listed name; an empty list adds no event configs.
        ZDMPBSetBool(eventConfig.get(), 1, true);
        eventConfigs.push_back(Value(std::static_pointer_cast<const Object>(eventConfig)));
    }
    // With no names the field stays absent rather than holding an empty array.
    if (!eventConfigs.empty()) ZDMPBSetArray(config.get(), 4, eventConfigs);
    // The program is an empty message: only its presence matters, as it is what makes parsing load
    // an editor through the factory.
    if (withProgram)
        ZDMPBSetArray(config.get(), 8,
                      Value::Array{Value(
                          std::static_pointer_cast<const Object>(ZDMPBProgram::initWithBuffer(nullptr)))});
    // Parsing happens synchronously here, so ABlocklistedEventLogsAnErrorEventUnlessItIsOne and
    // the editing test can rely on it as soon as this returns.
    engine.remoteConfigInstance()->parseRemoteConfigFromMeasurementConfig(config.get());
}
}  // namespace

TEST(ZDMWritePathChild, HoldsTheStore) {
    // The child side of StoreHeldByAnotherProcess, which launches this test by name in a separate
    // process; run on its own it skips.
    if (!store_held::holdStoreForParent()) GTEST_SKIP() << "runs as a child process only";
}

// Events logged while another program holds the database past its wait are kept in memory, in
// order, retried on the clock while it still holds it, and written once it lets go: none is lost
// and none is written twice.
TEST_F(WritePath, EventsLoggedWhileAnotherProgramHoldsTheDatabaseAreWrittenOnceItLetsGo) {
    ShortBusyWait shortWait;
    const auto engine = startedEngine();
    // Read on the worker queue so the count is taken after every event handed to the engine so
    // far.
    const auto kept = [&] {
        size_t count = 0;
        onWorkerQueue(*engine, [&] { count = engine->eventsKeptWhileBusy(); });
        return count;
    };
    // Both kinds of hold are tried in turn; the enum's integer suffixes the names so each round's
    // rows can be told apart.
    for (const auto hold : {store_held::Hold::WriteLock, store_held::Hold::SnapshotWhileCheckpointing}) {
        const std::string round = std::to_string(int(hold));
        SCOPED_TRACE(round);
        // Rows written by earlier rounds are skipped when comparing this round's names.
        const size_t before = rows().size();
        {
            store_held::StoreHeldByAnotherProcess other("ZDMWritePathChild.HoldsTheStore", databasePath(),
                                                        hold);
            ASSERT_TRUE(other.held());
            handle(*engine, event("first" + round));
            handle(*engine, event("second" + round));
            // Neither event reaches the database while the other process holds it, so both stay in
            // memory.
            EXPECT_EQ(kept(), 2u);
            // A retry fired while the store is still held leaves both kept.
            clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
            EXPECT_EQ(kept(), 2u);
        }
        // Leaving the scope above ends the hold; the third event still queues behind the two kept
        // ones rather than being written ahead of them.
        handle(*engine, event("third" + round));
        EXPECT_EQ(kept(), 3u) << "behind the kept ones, in order";
        // One retry interval after release writes all three and empties the memory queue.
        clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
        EXPECT_EQ(kept(), 0u);
        std::vector<std::string> written;
        const auto stored = rows();
        for (size_t i = before; i < stored.size(); ++i) written.push_back(stored[i].name);
        // Exact equality proves the order and that nothing was written twice.
        EXPECT_EQ(written, (std::vector<std::string>{"first" + round, "second" + round, "third" + round}));
    }
}

TEST_F(WritePath, AnEventIsStoredWithAMetadataRowSharedUntilTheUserPropertiesChange) {
    const auto engine = startedEngine();
    // The first event creates the only metadata row and is not marked realtime.
    handle(*engine, event("cycled"));
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "cycled");
    EXPECT_FALSE(stored[0].realtime);
    EXPECT_EQ(metadataRowCount(), 1);

    std::shared_ptr<ZDMPBMeasurementBundle> metadata;
    onWorkerQueue(*engine, [&] {
        // The row's fingerprint is the key that links the event to its metadata bundle.
        metadata = engine->database()->queryRawEventsMetadataWithFingerprint(stored[0].fingerprint);
    });
    ASSERT_NE(metadata, nullptr);
    // Fields by index: tag 1 → 0, 8 → 8, 13 → 13, 14 → 14, 17 → 17, 52 → 40, 21 → 22, 19 → 19, 27 → 20.
    EXPECT_EQ(ZDMPBGetInt32(metadata.get(), 0), 1);
    EXPECT_EQ(ZDMPBGetString(metadata.get(), 8), "macos");
    EXPECT_EQ(ZDMPBGetString(metadata.get(), 13), "manual_install");
    EXPECT_EQ(ZDMPBGetString(metadata.get(), 14), engine->identity()->appID());
    EXPECT_EQ(ZDMPBGetInt64(metadata.get(), 17), 101300);
    EXPECT_EQ(ZDMPBGetString(metadata.get(), 40), "G1--");
    EXPECT_TRUE(ZDMPBHasField(metadata.get(), 22));
    EXPECT_FALSE(ZDMPBHasField(metadata.get(), 19));
    EXPECT_FALSE(ZDMPBHasField(metadata.get(), 20));

    // This second event finds nothing changed and reuses the first row's fingerprint.
    handle(*engine, event("cycled"));
    onWorkerQueue(*engine, [&] {
        const auto property = ZDMUserAttribute::initWithOrigin("app", "level", ZDMValue::initWithInt64(3),
                                                               Clock::shared()->now());
        // Changing a user property between events makes the third event build new metadata, giving
        // two metadata rows.
        ASSERT_TRUE(engine->database()->updateUserAttribute(property.get()));
    });
    handle(*engine, event("cycled"));
    stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[1].fingerprint, stored[0].fingerprint);
    EXPECT_NE(stored[2].fingerprint, stored[0].fingerprint);
    EXPECT_EQ(metadataRowCount(), 2);
    EXPECT_TRUE(loggedInOrder({23051, 23072}));
}

// Events in a row share the metadata they are made of; a change of any of its sources between two
// events gives the second one metadata of its own, made from the changed source.
TEST_F(WritePath, TheMetadataFollowsEachOfItsSourcesBetweenEvents) {
    // TZ and LANGUAGE are pinned first so the later changes to them are real changes from a known
    // value.
    const auto platform = installFakePlatform();
    EnvironmentOverride environment;
    environment.set("TZ", "UTC0");
    environment.set("LANGUAGE", "en_US");
    const auto engine = startedEngine();
    // Looks up the bundle of the newest stored row by its fingerprint.
    auto lastMetadata = [&] {
        std::shared_ptr<ZDMPBMeasurementBundle> metadata;
        const int64_t fingerprint = rows().back().fingerprint;
        onWorkerQueue(*engine, [&] {
            metadata = engine->database()->queryRawEventsMetadataWithFingerprint(fingerprint);
        });
        return metadata;
    };
    auto setLevel = [&](int64_t level) {
        onWorkerQueue(*engine, [&] {
            const auto property =
                ZDMUserAttribute::initWithOrigin("app", "level", ZDMValue::initWithInt64(level), 5.0);
            ASSERT_TRUE(engine->database()->updateUserAttribute(property.get()));
        });
    };
    setLevel(3);
    // The identity asks the platform again once its identifiers are a second old.
    auto changePlatform = [&](const std::function<void()>& change) {
        change();
        clock_->advance(2);
    };
    // Filled by the stitching-token change's apply step and compared by its check.
    std::string token;
    // source labels the trace, apply makes the change between two events, and check reads the
    // second event's metadata.
    struct Change {
        const char* source;
        std::function<void()> apply;
        std::function<void(const ZDMPBMeasurementBundle&)> check;
    };
    const Change changes[] = {
        {"a user property's value, at the same time", [&] { setLevel(4); },
         [](const ZDMPBMeasurementBundle& metadata) {
             // Index 2 holds user attributes; the loop looks for the one named "level" (index 1)
             // and checks its value (index 3) is 4.
             const auto attributes = ZDMPBGetArray(&metadata, 2, &ZDMPBUserAttribute::messageClass());
             ASSERT_TRUE(attributes);
             bool found = false;
             for (const Value& element : *attributes)
                 if (const auto attribute = element.objectAs<ZDMPBUserAttribute>();
                     attribute && ZDMPBGetString(attribute.get(), 1) == "level")
                     found = ZDMPBGetInt64(attribute.get(), 3) == 4;
             EXPECT_TRUE(found);
         }},
        {"the app instance ID",
         [&] { engine->identity()->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF"); },
         [](const ZDMPBMeasurementBundle& metadata) {
             EXPECT_EQ(ZDMPBGetString(&metadata, 22), "0123456789ABCDEF0123456789ABCDEF");
         }},
        // A reset of the ID also gives the installation a new app instance ID and marks the reset
        // for a user property: both are put back once the identity has taken the new ID.
        {"the resettable device ID",
         [&] {
             const auto identity = engine->identity();
             const auto appInstanceID = identity->appInstanceID();
             changePlatform([&] { platform->setIdentifier(kOtherDeviceID); });
             // The clock advance inside changePlatform is what lets the identity pick up the new
             // identifier.
             EXPECT_EQ(identity->resettableDeviceID(), kOtherDeviceID);
             identity->setAppInstanceID(appInstanceID);
             identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
         },
         [](const ZDMPBMeasurementBundle& metadata) {
             EXPECT_EQ(ZDMPBGetString(&metadata, kBundleResettableDeviceID), kOtherDeviceID);
         }},
        {"the tracking authorization", [&] { changePlatform([&] { platform->status = 2; }); },
         [](const ZDMPBMeasurementBundle& metadata) {
             EXPECT_EQ(ZDMPBGetInt32(&metadata, kBundleTrackingAuthorizationStatus), 2);
         }},
        // The identity keeps the identifier it had: only the gate changes, and holds it back.
        {"the gate on tracking authorization",
         [&] { setting(*engine, "measurement.attmas_gate", Value("1")); },
         [](const ZDMPBMeasurementBundle& metadata) {
             EXPECT_FALSE(ZDMPBHasField(&metadata, kBundleResettableDeviceID));
         }},
        {"the time-zone offset", [&] { environment.set("TZ", "XXX+5"); },
         [](const ZDMPBMeasurementBundle& metadata) {
             // In POSIX TZ syntax "XXX+5" is five hours west of UTC, so the offset is 5 × 60 = 300
             // minutes with a negative sign.
             EXPECT_EQ(ZDMPBGetInt32(&metadata, kBundleTimeZoneOffset), -300);
         }},
        {"the language", [&] { environment.set("LANGUAGE", "fr_CA"); },
         [](const ZDMPBMeasurementBundle& metadata) {
             // The expected form turns "fr_CA" into lowercase with a hyphen.
             EXPECT_EQ(ZDMPBGetString(&metadata, kBundleLanguage), "fr-ca");
         }},
        {"the installation ID", [&] { engine->identity()->setZudedaroInstallationID("installation-2"); },
         [](const ZDMPBMeasurementBundle& metadata) {
             EXPECT_EQ(ZDMPBGetString(&metadata, kBundleInstallationID), "installation-2");
         }},
        {"the session stitching token",
         [&] {
             // A missing token reads as empty, which the check below refuses, so the comparison is
             // never against nothing.
             token = ZDMPBGetString(lastMetadata().get(), kBundleSessionStitchingToken).value_or("");
             engine->identity()->resetSessionStitchingToken();
         },
         [&](const ZDMPBMeasurementBundle& metadata) {
             EXPECT_FALSE(token.empty());
             EXPECT_NE(ZDMPBGetString(&metadata, kBundleSessionStitchingToken), token);
         }},
        {"the ad SDK's app ID", [&] { engine->identity()->setAppIDFromAdSdk("ca-app-1"); },
         [](const ZDMPBMeasurementBundle& metadata) {
             EXPECT_EQ(ZDMPBGetString(&metadata, kBundleAdSdkAppID), "ca-app-1");
         }},
        {"the app ID from the configuration service", [&] { engine->identity()->setAppIDFromZOR("zor-1"); },
         [](const ZDMPBMeasurementBundle& metadata) {
             EXPECT_EQ(ZDMPBGetString(&metadata, kBundleZORAppID), "zor-1");
             // The check expects the ad SDK app ID to be gone from metadata once the configuration
             // service's ID is set.
             EXPECT_FALSE(ZDMPBHasField(&metadata, kBundleAdSdkAppID));
         }},
        {"the consent signals alone",
         [] {
             // Consent is set through a static utility, not through the engine, yet the next
             // event's metadata still reflects it.
             ZDMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_storage", Value("granted")}});
         },
         [](const ZDMPBMeasurementBundle& metadata) {
             EXPECT_EQ(ZDMPBGetString(&metadata, kBundleConsentSignals), "G11-");
         }},
        {"the consent",
         [] {
             ZDMConsentSettingsUtil::setConsentSettings(Dictionary{{"analytics_storage", Value("denied")}});
         },
         [](const ZDMPBMeasurementBundle& metadata) {
             EXPECT_NE(ZDMPBGetString(&metadata, 40), "G1--");
             // Field 22 is where the app instance ID was read above, so denying analytics storage
             // drops it from the metadata.
             EXPECT_FALSE(ZDMPBHasField(&metadata, 22));
         }},
    };
    // Each round logs an event first so the previous round's change is already taken in, and only
    // this round's change can give the new fingerprint. The order matters: the gate round follows
    // the device ID round, whose ID it holds back.
    for (const Change& change : changes) {
        SCOPED_TRACE(change.source);
        handle(*engine, event("cycled"));
        const int64_t before = rows().back().fingerprint;
        change.apply();
        handle(*engine, event("cycled"));
        EXPECT_NE(rows().back().fingerprint, before);
        const auto metadata = lastMetadata();
        ASSERT_NE(metadata, nullptr);
        change.check(*metadata);
    }
    // Ends the platform identity support installed at the start of the test.
    Runtime::unregisterClass("ZDMPlatformIdentitySupport");
}

TEST_F(WritePath, ADisabledEngineAndTheAllowListDropEvents) {
    {
        // The second argument makes the engine disabled; drain lets its startup finish before the
        // check.
        const auto engine = makeEngine(kAppID, false);
        drain(*engine);
        ASSERT_FALSE(engine->isEnabled());
        handle(*engine, event("cycled"));
        EXPECT_EQ(countOf(23049), 1);
        EXPECT_TRUE(rows().empty());
    }
    // With an allow list holding only "_s", any other name is dropped.
    const auto engine = startedEngine({"_s"});
    handle(*engine, event("cycled"));
    EXPECT_EQ(countOf(23174), 1);
    handle(*engine, event("_s"));
    const auto events = storedEvents(*engine);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->name(), "_s");
    // The one allowed event is stored with a za_safelisted parameter of 1.
    EXPECT_EQ(intParameter(*events[0], "za_safelisted"), 1);
}

TEST_F(WritePath, DailyLimitsRejectAndStillCount) {
    const auto engine = startedEngine();
    // A cap of 2 lets the two events below in and rejects every later one.
    setting(*engine, "measurement.upload.max_events_per_day", Value(int64_t{2}));
    for (int i = 0; i < 2; ++i) handle(*engine, event("cycled"));
    EXPECT_EQ(rows().size(), 2u);
    // The 1st rejection (count at the limit) and the 1001st (1000 over) speak; those between do not.
    onWorkerQueue(*engine, [&] {
        // Written directly on the worker queue, all 1001 are over the cap and none is stored.
        for (int i = 0; i < 1001; ++i) engine->writeEventOnWorkerQueue(event("cycled"));
    });
    EXPECT_EQ(rows().size(), 2u);
    EXPECT_EQ(countOf(23055), 2);
    // Rejected events are still counted: 2 stored plus 1001 rejected gives 1003.
    EXPECT_EQ(counts(*engine).allEventsCount(), 1003);
}

TEST_F(WritePath, ArraysCountPerItemAndThePublicLimitSparesTheAllEventsCount) {
    const auto engine = startedEngine();
    Value::Array items;
    for (int i = 0; i < 5; ++i) items.push_back(Value(Dictionary{{"quantity", z(i)}}));
    // An event whose items array has 5 entries counts once for itself and once per item: 1 + 5 =
    // 6.
    handle(*engine, event("view_list", Dictionary{{"items", Value(ZDMValue::initWithArray(Value(items)))}}));
    EXPECT_EQ(counts(*engine).allEventsCount(), 6);

    // The public cap of 6 is already reached by the list above.
    setting(*engine, "measurement.upload.max_public_events_per_day", Value(int64_t{6}));
    handle(*engine, event("cycled"));
    EXPECT_EQ(countOf(23057), 1);
    EXPECT_EQ(counts(*engine).allEventsCount(), 6);
    // The refused event raises the public count to 7 but leaves the all-events count at 6, and
    // only the list event is stored.
    EXPECT_EQ(counts(*engine).publicEventsCount(), 7);
    const auto errors = errorEventCodes();
    EXPECT_EQ(std::ranges::count(errors, 16), 1);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(WritePath, RealtimeIsWithdrawnOverTheLimitAndForcedInDebugMode) {
    const auto engine = startedEngine();
    onWorkerQueue(*engine, [&] {
        // Ten realtime increments for today are stored so the next realtime event is over the
        // limit in this setup.
        auto full = ZDMDailyCounts(engine->currentDayNumber(), 0, 0, 0, 0, 0);
        for (int i = 0; i < 10; ++i) full.incrementRealtimeCountsForCurrentDay(engine->currentDayNumber());
        ASSERT_TRUE(engine->database()->updateDailyCounts(&full));
    });
    handle(*engine, internalEvent("cycled", Dictionary{{"_r", z(1)}}));
    EXPECT_EQ(countOf(23060), 1);
    auto events = storedEvents(*engine);
    ASSERT_EQ(events.size(), 1u);
    // Over the limit the event is still stored, but without its "_r" parameter and not marked
    // realtime.
    EXPECT_FALSE(hasParameter(*events[0], "_r"));
    EXPECT_FALSE(rows()[0].realtime);

    // In debug mode both events, including the plain one that never had "_r", gain "_r" and "_dbg"
    // of 1 and are stored as realtime.
    monitor_->setDebugModeEnabled(true);
    handle(*engine, internalEvent("cycled", Dictionary{{"_r", z(1)}}));
    handle(*engine, event("plain"));
    monitor_->setDebugModeEnabled(false);
    events = storedEvents(*engine);
    ASSERT_EQ(events.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(intParameter(*events[i], "_r"), 1) << i;
        EXPECT_EQ(intParameter(*events[i], "_dbg"), 1) << i;
        EXPECT_TRUE(rows()[i].realtime) << i;
    }
    EXPECT_EQ(countOf(23073), 2);
}

TEST_F(WritePath, BlocklistedEventsAreRejectedWithoutAnErrorEventUnderAGlobalList) {
    const auto engine = startedEngine();
    // This global switch rejects the public event without producing any error event.
    setting(*engine, "measurement.upload.blacklist_public", Value(int64_t{1}));
    handle(*engine, event("cycled"));
    // Level 5 reaches the monitor's sample, not the console.
    EXPECT_EQ(lastSampledMessage(), "W:Rejected event. Event name");
    EXPECT_TRUE(errorEventCodes().empty());
    setting(*engine, "measurement.upload.blacklist_public", Value(int64_t{0}));
    // Switching to the internal list rejects the reserved "_err" event too; nothing at all is
    // stored.
    setting(*engine, "measurement.upload.blacklist_internal", Value(int64_t{1}));
    handle(*engine, internalEvent("_err", Dictionary{{"_err", z(3)}}));
    EXPECT_EQ(countOf(23051), 2);
    EXPECT_EQ(countOf(23072), 0);
    EXPECT_TRUE(errorEventCodes().empty());
    EXPECT_TRUE(rows().empty());
}

TEST_F(WritePath, ABlocklistedEventLogsAnErrorEventUnlessItIsOne) {
    const auto engine = startedEngine();
    // "cycled" and "_err" are both blocklisted by name, without a program.
    installConfiguration(*engine, {"cycled", "_err"}, false);
    handle(*engine, event("cycled"));
    EXPECT_EQ(lastSampledMessage(), "W:Rejected event. Event name");
    onWorkerQueue(*engine, [&] {
        // Written directly, so its rejection happens on the worker queue with no later helper
        // involved.
        engine->writeEventOnWorkerQueue(internalEvent("_err", Dictionary{{"_err", z(3)}}));
    });
    // The one error event is about "cycled"; the blocklisted "_err" made none.
    EXPECT_EQ(errorEventCodes(), std::vector<int64_t>{11});
    EXPECT_TRUE(rows().empty());
}

TEST_F(WritePath, EditingReplacesOrAddsEventsAndAFailureKeepsTheReceivedOne) {
    auto editor = std::make_shared<ScriptedEditor>();
    // The factory must be in place when the configuration is parsed, which is when the editor is
    // made; it is cleared right after so later tests build no ScriptedEditor.
    ZDMRemoteConfigEventEditing::setFactory([editor] { return editor; });
    const auto engine = startedEngine();
    installConfiguration(*engine, {}, true);
    ZDMRemoteConfigEventEditing::setFactory(nullptr);
    ASSERT_EQ(engine->remoteConfigInstance()->eventEditing(), editor);

    // A failing script sets an error and returns false; the received event is then written
    // unedited.
    editor->script = [](const ZDMEvent&, ZDMRemoteConfigEventEditing::EditedEvents*, Error* error) {
        if (error) *error = Error("editing", 2, "script failed");
        return false;
    };
    handle(*engine, event("cycled", Dictionary{{"n", z(1)}}));
    EXPECT_EQ(countOf(23223), 1);

    // A successful script replaces the event with one whose "n" is 2 and adds a created event of
    // origin "fa".
    editor->script = [](const ZDMEvent& received, ZDMRemoteConfigEventEditing::EditedEvents* edited, Error*) {
        Dictionary parameters = received.parameters();
        parameters.set("n", z(2));
        edited->editedEvent = received.copyWithParameters(parameters);
        edited->createdEvents = {ZDMEvent::initWithOrigin("fa", false, "made", received.timestamp(), 0, {})};
        return true;
    };
    handle(*engine, event("cycled", Dictionary{{"n", z(1)}}));
    const auto events = storedEvents(*engine);
    // Stored in order: the unedited event from the failure, the edited one, then the created one.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(intParameter(*events[0], "n"), 1) << "stored unedited after the failure";
    EXPECT_EQ(intParameter(*events[1], "n"), 2);
    EXPECT_EQ(events[2]->name(), "made");
    EXPECT_EQ(events[2]->origin(), "fa");
}

TEST_F(WritePath, AnInactiveAppStartsASessionOnlyForExtendSessionOne) {
    const auto engine = startedEngine();
    // A string "yes" does not count as a request to extend the session, so no session starts.
    handle(*engine,
           event("cycled", Dictionary{{"extend_session", Value(ZDMValue::initWithString(Value("yes")))}}));
    EXPECT_EQ(countOf(23179), 1);
    // The integer 1 does: a session start is written before this event.
    handle(*engine, event("cycled", Dictionary{{"extend_session", z(1)}}));
    const auto events = storedEvents(*engine);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]->name(), "cycled");
    EXPECT_EQ(events[1]->name(), "_s") << "the session starts before the event that asked for it";
    EXPECT_EQ(intParameter(*events[1], "_aib"), 1);
    EXPECT_EQ(intParameter(*events[1], "_sno"), 1);
    // The session ID is the triggering event's timestamp cut to a whole number.
    EXPECT_EQ(intParameter(*events[1], "_sid"), static_cast<int64_t>(events[2]->timestamp()));
    EXPECT_EQ(events[2]->name(), "cycled");
    EXPECT_FALSE(engine->sessionReporter()->isSessionExpired());
}

TEST_F(WritePath, SessionStartRolloutsAreWrittenOnceAndSubscriptionsAreDeduplicated) {
    const auto engine = startedEngine();
    // Rollouts persisted before the session start are written with it as an "_ssr" event.
    engine->persistedConfig()->setZudedaroFeatureRollouts("r1");
    handle(*engine, internalEvent("_s"));
    auto ffr = [](const ZDMEvent& e) {
        const auto value = e.parameters()["_ffr"].objectAs<ZDMValue>();
        return value ? value->stringValue().value_or("") : "";
    };
    auto events = storedEvents(*engine);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]->name(), "_ssr");
    EXPECT_EQ(ffr(*events[1]), "r1");

    const auto r2 = Dictionary{{"_ffr", Value(ZDMValue::initWithString(Value("r2")))}};
    // A new rollout value replaces the persisted one.
    handle(*engine, internalEvent("_ssr", r2));
    EXPECT_EQ(engine->persistedConfig()->zudedaroFeatureRollouts(), "r2");
    // The duplicate's line is a verbose one.
    monitor_->setVerboseLoggingEnabled(true);
    // The same value again is dropped; verbose logging is on so its log line is recorded.
    handle(*engine, internalEvent("_ssr", r2));
    monitor_->setVerboseLoggingEnabled(false);
    EXPECT_EQ(countOf(23191), 1);
    EXPECT_EQ(storedEvents(*engine).size(), 3u) << "the repeated value is dropped";
    // A later "_ae" event carries the current rollouts "r2" as well.
    handle(*engine, internalEvent("_ae"));
    events = storedEvents(*engine);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(ffr(*events[2]), "r2");
    EXPECT_EQ(events[3]->name(), "_ae");
    EXPECT_EQ(ffr(*events[3]), "r2");

    // Two subscriptions with the same "_did" store only one event, bringing the total to 5.
    for (int i = 0; i < 2; ++i) handle(*engine, internalEvent("_assc", Dictionary{{"_did", z(7)}}));
    EXPECT_EQ(countOf(23182), 1);
    EXPECT_EQ(storedEvents(*engine).size(), 5u);
}

TEST_F(WritePath, ConditionalPropertyEventsFollowTheEventAndAFailureStillWritesIt) {
    const auto engine = startedEngine();
    bool fail = true;
    // Returning nullopt reports a failure of the processor; the event is written anyway.
    ZDMMeasurement::setConditionalPropertyProcessor(
        [&](const std::shared_ptr<ZDMEvent>&) -> std::optional<std::vector<std::shared_ptr<ZDMEvent>>> {
            if (fail) return std::nullopt;
            // When it succeeds, the triggered event is stored after the one that caused it.
            return std::vector<std::shared_ptr<ZDMEvent>>{internalEvent("triggered")};
        });
    handle(*engine, event("cycled"));
    EXPECT_EQ(countOf(23050), 1);
    fail = false;
    handle(*engine, event("cycled"));
    // The processor is static, so it is cleared before any later test logs events.
    ZDMMeasurement::setConditionalPropertyProcessor(nullptr);
    const auto events = storedEvents(*engine);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2]->name(), "triggered");
}

// At the limit on event names a new public name is refused before anything of it is written: it is
// not counted for the day, and what its unit writes besides (a triggered event) still stands.
TEST_F(WritePath, ANewNameOverTheNameLimitIsRefusedUncountedAndSparesItsUnit) {
    const auto engine = startedEngine();
    onWorkerQueue(*engine, [&] {
        // 500 distinct names already recorded put the engine at its limit on names in this setup.
        for (int i = 0; i < 500; ++i)
            engine->database()->updateEventAggregates(
                ZDMEventAggregates::initWithName("name_" + std::to_string(i), 0, 0, 0, 0).get());
    });
    ZDMMeasurement::setConditionalPropertyProcessor(
        [&](const std::shared_ptr<ZDMEvent>& e) -> std::optional<std::vector<std::shared_ptr<ZDMEvent>>> {
            // Only "fresh_name" triggers an event; every other name gets an empty list.
            if (e->name() != "fresh_name") return std::vector<std::shared_ptr<ZDMEvent>>{};
            return std::vector<std::shared_ptr<ZDMEvent>>{internalEvent("_triggered")};
        });
    handle(*engine, event("fresh_name"));
    ZDMMeasurement::setConditionalPropertyProcessor(nullptr);
    EXPECT_EQ(countOf(23065), 1);
    EXPECT_EQ(std::ranges::count(errorEventCodes(), 8), 1);
    std::vector<std::string> names;
    for (const auto& stored : storedEvents(*engine)) names.push_back(stored->name());
    EXPECT_EQ(names, (std::vector<std::string>{"_triggered"}));
    // Only "_triggered" is stored and counted: the refused public name adds to neither count,
    // leaving all at 1 and public at 0.
    EXPECT_EQ(counts(*engine).allEventsCount(), 1);
    EXPECT_EQ(counts(*engine).publicEventsCount(), 0);
}

// An event that fails after its first write (its count for the day) is undone alone: the event
// that triggered it, in the same unit of work, is still stored and counted.
TEST_F(WritePath, AnEventThatFailsAfterItsFirstWriteSparesTheRestOfItsUnit) {
    const auto engine = startedEngine();
    onWorkerQueue(*engine, [&] {
        // A temporary trigger aborts any insert of an event named "_refused", so that event fails
        // after its daily count was already written.
        ASSERT_EQ(sqlite3_exec(engine->database()->sqliteStore()->sqliteHandle(),
                               "CREATE TEMP TRIGGER refused BEFORE INSERT ON main.raw_events "
                               "WHEN NEW.name = '_refused' BEGIN SELECT RAISE(ABORT, 'refused'); END",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    });
    ZDMMeasurement::setConditionalPropertyProcessor(
        [&](const std::shared_ptr<ZDMEvent>& e) -> std::optional<std::vector<std::shared_ptr<ZDMEvent>>> {
            if (e->name() != "cycled") return std::vector<std::shared_ptr<ZDMEvent>>{};
            return std::vector<std::shared_ptr<ZDMEvent>>{internalEvent("_refused")};
        });
    // The count is read before so the check below isolates what this one event adds.
    const int64_t countedBefore = counts(*engine).allEventsCount();
    handle(*engine, event("cycled"));
    ZDMMeasurement::setConditionalPropertyProcessor(nullptr);
    std::vector<std::string> names;
    for (const auto& stored : storedEvents(*engine)) names.push_back(stored->name());
    EXPECT_EQ(std::ranges::count(names, "cycled"), 1) << testing::PrintToString(names);
    EXPECT_EQ(std::ranges::count(names, "_refused"), 0) << testing::PrintToString(names);
    // The +1 is "cycled" alone, so the count written for "_refused" was undone along with its
    // insert.
    EXPECT_EQ(counts(*engine).allEventsCount(), countedBefore + 1);
}

// SQLite commit hook: counts each commit in the int behind the pointer; returning 0 lets the
// commit go ahead.
int countCommit(void* commits) {
    ++*static_cast<int*>(commits);
    return 0;
}

// An event that starts a session, is a subscription and triggers a conditional event writes the
// session's properties, the subscription record and three events: all of it in one commit.
TEST_F(WritePath, EverythingOneEventWritesIsCommittedOnce) {
    const auto engine = startedEngine();
    ZDMMeasurement::setConditionalPropertyProcessor(
        [&](const std::shared_ptr<ZDMEvent>& e) -> std::optional<std::vector<std::shared_ptr<ZDMEvent>>> {
            if (e->name() != "_assc") return std::vector<std::shared_ptr<ZDMEvent>>{};
            return std::vector<std::shared_ptr<ZDMEvent>>{internalEvent("triggered")};
        });
    int commits = 0;
    onWorkerQueue(*engine, [&] {
        // The hook is installed and removed on the worker queue, on the connection the engine
        // writes with.
        sqlite3_commit_hook(engine->database()->sqliteStore()->sqliteHandle(), countCommit, &commits);
    });
    // "extend_session" starts a session, "_did" makes it a subscription, and the processor adds
    // "triggered" for "_assc" only.
    handle(*engine, internalEvent("_assc", Dictionary{{"_did", z(7)}, {"extend_session", z(1)}}));
    onWorkerQueue(*engine, [&] {
        sqlite3_commit_hook(engine->database()->sqliteStore()->sqliteHandle(), nullptr, nullptr);
    });
    ZDMMeasurement::setConditionalPropertyProcessor(nullptr);
    // One commit covers the session, the subscription record and all three events.
    EXPECT_EQ(commits, 1);
    std::vector<std::string> names;
    for (const auto& stored : storedEvents(*engine)) names.push_back(stored->name());
    EXPECT_EQ(names, (std::vector<std::string>{"_s", "_assc", "triggered"}));
}

TEST_F(WritePath, PropertiesOfAnOriginStopAtTheLimitButExistingOnesStillUpdate) {
    const auto engine = startedEngine();
    auto property = [](const std::string& name, int64_t value) {
        // Origin "x" with a leading underscore on each name; the limit counts properties per
        // origin.
        return ZDMUserAttribute::initWithOrigin("x", "_" + name, ZDMValue::initWithInt64(value),
                                                Clock::shared()->now());
    };
    std::vector<bool> stored;
    onWorkerQueue(*engine, [&] {
        // Of 26 new names, indices 0 to 24 are stored, so 25 fit and the 26th (index 25) is
        // refused.
        for (int i = 0; i < 26; ++i)
            stored.push_back(
                engine->setUserPropertyInDatabaseOnWorkerQueue(property("p" + std::to_string(i), i)));
        // Updating "_p0", which already exists, succeeds even at the limit.
        stored.push_back(engine->setUserPropertyInDatabaseOnWorkerQueue(property("p0", 100)));
    });
    ASSERT_EQ(stored.size(), 27u);
    EXPECT_TRUE(stored[24]);
    EXPECT_FALSE(stored[25]) << "the 26th of the origin";
    EXPECT_TRUE(stored[26]) << "an existing property still updates";
    EXPECT_EQ(countOf(23084), 1);
    EXPECT_EQ(std::ranges::count(errorEventCodes(), 9), 1);
    int64_t updated = -1;
    onWorkerQueue(*engine,
                  [&] { updated = engine->database()->userAttributeWithName("_p0")->value()->int64Value(); });
    EXPECT_EQ(updated, 100);
}

TEST_F(WritePath, ANewUserIDDropsTheResetMarkAndTheStitchingToken) {
    const auto engine = startedEngine();
    auto text = [](const std::string& name, const std::string& value) {
        return ZDMUserAttribute::initWithOrigin("app", name, ZDMValue::initWithString(Value(value)),
                                                Clock::shared()->now());
    };
    struct Case {
        std::string newID;
        bool lairKept;
    };
    // Setting the same ID "u1" keeps "_lair" and the stitching token; a different ID "u2" removes
    // both.
    for (const Case& c : {Case{"u1", true}, Case{"u2", false}}) {
        bool hasLair = false;
        std::optional<std::string> before, after;
        // The same request twice gives the same token unless something reset it in between.
        auto token = [&] {
            return engine->identity()->sessionStitchingTokenWithSessionNumber(5, false, true);
        };
        onWorkerQueue(*engine, [&] {
            // In the first case this sets "u1" where no ID was; in the second "u1" is already
            // there from the first case.
            engine->setUserAttributeOnWorkerQueue(text("_id", "u1"));
            engine->setUserAttributeOnWorkerQueue(ZDMUserAttribute::initWithOrigin(
                "auto", "_lair", ZDMValue::initWithInt64(1), Clock::shared()->now()));
            before = token();
            engine->setUserAttributeOnWorkerQueue(text("_id", c.newID));
            // The read falls back to false when the lookup gives no answer.
            hasLair = engine->database()->containsUserAttributeWithName("_lair").value_or(false);
            after = token();
        });
        EXPECT_EQ(hasLair, c.lairKept) << c.newID;
        ASSERT_TRUE(before && after);
        // The token is unchanged exactly when "_lair" was kept.
        EXPECT_EQ(*before == *after, c.lairKept) << c.newID;
    }
    EXPECT_TRUE(loggedInOrder({23087}));
}

TEST_F(WritePath, AFirstOpenWithoutAdvertisingIDIsMarkedAndCounted) {
    const auto engine = startedEngine();
    struct Case {
        std::optional<std::string> stored;
        std::string after;
    };
    // The stored count goes from none to "1", from the negative "-4" to "1", and from "41" to
    // "42"; at the int64 maximum it stays as it is rather than growing.
    for (const Case& c : {Case{std::nullopt, "1"}, Case{"-4", "1"}, Case{"41", "42"},
                          Case{"9223372036854775807", "9223372036854775807"}}) {
        std::optional<std::string> after;
        onWorkerQueue(*engine, [&] {
            engine->setPreviousFirstOpenCount(c.stored);
            // Cleared before each "_f" so the check below proves this first open set the mark
            // again.
            engine->persistedConfig()->setUnmatchedFirstOpenWithoutIDFA(false);
            engine->writeEventOnWorkerQueue(internalEvent("_f"));
            after = engine->previousFirstOpenCount();
        });
        EXPECT_EQ(after, c.after) << c.stored.value_or("none");
        EXPECT_TRUE(engine->persistedConfig()->unmatchedFirstOpenWithoutIDFA());
    }
    // Setting nullopt clears the stored count; the read happens after the worker queue has run it.
    onWorkerQueue(*engine, [&] { engine->setPreviousFirstOpenCount(std::nullopt); });
    EXPECT_EQ(engine->previousFirstOpenCount(), std::nullopt);
}

// Conversion names are marked as they are written: the mark adds "_c" alone, and the stored event
// carries no parameter without a value.
TEST_F(WritePath, AConversionNameIsStoredWithItsMarkAndNothingEmpty) {
    const auto engine = startedEngine();
    // Monitoring data is cleared so the empty sample below reflects this event only.
    monitor_->clearMonitoringData();
    handle(*engine, internalEvent("_f"));
    // The monitor's health sample, which goes upstream, reports no problem.
    EXPECT_EQ(lastSampledMessage(), "");
    const auto stored = storedEvents(*engine);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(stored[0]->isConversion());
    // The stored event carries no "_err", so nothing was refused while marking it.
    EXPECT_FALSE(stored[0]->parameters().contains("_err"));
}

// Text that is no UTF-8 is refused as the event is made, so the stored event reads back, reporting
// the refused parameter instead of carrying it.
TEST_F(WritePath, AValueThatIsNoUTF8IsRefusedAndTheStoredEventReadsBack) {
    const auto engine = startedEngine();
    // The lone 0xE9 byte at the end is not a complete UTF-8 sequence, so "city" is refused while
    // "count" is kept.
    handle(*engine, event("cycled", Dictionary{{"city", Value("caf\xe9")}, {"count", Value(2)}}));
    const auto stored = storedEvents(*engine);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]->name(), "cycled");
    EXPECT_FALSE(stored[0]->parameters().contains("city"));
    EXPECT_EQ(intParameter(*stored[0], "count"), 2);
    // The refusal is reported on the stored event as "_err" 4.
    EXPECT_EQ(intParameter(*stored[0], "_err"), 4);
}

// A first open logged without the resettable device ID marks the install. The next event whose
// metadata carries the ID logs "_fx" and clears the mark, whether that metadata was made for it or
// taken over unchanged from the event before, and also when that event is itself a first open.
TEST_F(WritePath, AnEventCarryingTheDeviceIDAfterAnUnmatchedFirstOpenLogsTheConsentedFirstOpen) {
    const auto platform = installFakePlatform();
    // With no identifier the first open below is unmatched and sets the mark.
    platform->setIdentifier(std::nullopt);
    const auto engine = startedEngine();
    auto names = [&] {
        // Draining first makes the list include events written after the handled one, such as
        // "_fx".
        drain(*engine);
        std::vector<std::string> out;
        for (const StoredRow& row : rows()) out.push_back(row.name);
        return out;
    };
    auto mark = [&] {
        bool marked = false;
        onWorkerQueue(*engine, [&] { marked = engine->persistedConfig()->unmatchedFirstOpenWithoutIDFA(); });
        return marked;
    };
    handle(*engine, internalEvent("_f"));
    EXPECT_TRUE(mark());
    handle(*engine, event("cycled"));
    EXPECT_EQ(names(), (std::vector<std::string>{"_f", "cycled"}));

    platform->setIdentifier(kOtherDeviceID);
    // The identity asks the platform again once its identifiers are a second old.
    clock_->advance(2);
    handle(*engine, event("cycled"));
    // The identifier now reaches the metadata, so "_fx" follows the event and the mark is cleared.
    EXPECT_EQ(names(), (std::vector<std::string>{"_f", "cycled", "cycled", "_fx"}));
    EXPECT_FALSE(mark());

    // Marked again; the next event takes the metadata as it stands.
    onWorkerQueue(*engine, [&] { engine->persistedConfig()->setUnmatchedFirstOpenWithoutIDFA(true); });
    handle(*engine, event("cycled"));
    EXPECT_EQ(names(), (std::vector<std::string>{"_f", "cycled", "cycled", "_fx", "cycled", "_fx"}));
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 6u);
    // The fifth row reuses the third row's metadata, yet "_fx" is still logged because that
    // metadata carries the ID.
    EXPECT_EQ(stored[4].fingerprint, stored[2].fingerprint);
    EXPECT_FALSE(mark());

    onWorkerQueue(*engine, [&] { engine->persistedConfig()->setUnmatchedFirstOpenWithoutIDFA(true); });
    handle(*engine, internalEvent("_f"));
    // A first open logged while marked also ends with "_fx" and clears the mark.
    EXPECT_EQ(names().back(), "_fx");
    EXPECT_FALSE(mark());
    // The platform identity class is unregistered before the test ends.
    Runtime::unregisterClass("ZDMPlatformIdentitySupport");
}
