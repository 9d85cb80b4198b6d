// The reports of a start, made by real engines over their real sqlite file with the clock at
// T = 1700000000.5 s: first open and its first session, app and OS updates, "_npa" and the session
// number of older installs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/tests/WritePathFixture.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEnvironmentInfo.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMEventAggregates.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/foundation/Bundle.h"

namespace {
constexpr const char* kAppID = "1:123456:ios:abcdef";
// Every time in this file derives from kT. Its whole seconds, 1700000000, are the expected "_sid".
// In milliseconds it is 1700000000500, the stored first-open time. Rounded up to the next hour,
// 1700000000500 / 3600000 = 472222.2, which goes to 472223 × 3600000 = 1700002800000, the expected
// "_fot".
constexpr double kT = 1700000000.5;
// Info.plist key read as the default for ad personalization. The test at the ad-personalization
// table shows that false here gives "disable" true, so the default is negated.
constexpr const char* kAdPersonalizationKey = "ZIZODA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";

// Gives a value only when the parameter is stored as a 64-bit integer. A missing key and a value
// of another type both give nullopt, which is how the tests assert that a parameter is absent.
std::optional<int64_t> intParameter(const ZDMEvent& event, const std::string& key) {
    const auto value = event.parameters()[key].objectAs<ZDMValue>();
    if (!value || !value->isInt64()) return std::nullopt;
    return value->int64Value();
}

// Unlike intParameter it does not check the type. Whatever stringValue returns is passed on, and
// nullopt is returned when the key is missing.
std::optional<std::string> textParameter(const ZDMEvent& event, const std::string& key) {
    const auto value = event.parameters()[key].objectAs<ZDMValue>();
    return value ? value->stringValue() : std::nullopt;
}

// Replaces the main bundle with one whose short version string is `version`. FirstOpen calls it
// twice: first with the older version, whose originalApplicationVersion is checked at that point,
// then with "1.0" as the running version.
void useAppVersion(const std::string& version, Dictionary info = {}) {
    info.set("CFBundleShortVersionString", Value(version));
    Bundle::setMainBundle(std::make_shared<Bundle>(std::move(info)));
}

class Reports : public WritePath {
  protected:
    // The clock and load timestamp are set before any engine exists, so every report, property
    // timestamp and session ID below is derived from kT.
    Reports() {
        clock_->setWallTime(kT);
        ZDMAnalytics::setLoadTimestamp(kT);
    }

    // Draining the worker queue lets the start-up reports ("_f", "_s", "_e" on a fresh install)
    // reach the database before a test reads it.
    std::shared_ptr<ZDMMeasurement> startedEngine() {
        auto engine = makeEngine(kAppID);
        drain(*engine);
        EXPECT_TRUE(engine->isEnabled());
        return engine;
    }
    // The database is read on the engine's worker queue. The result is nullptr when no property
    // has that name.
    static std::shared_ptr<ZDMUserAttribute> property(ZDMMeasurement& engine, const std::string& name) {
        std::shared_ptr<ZDMUserAttribute> out;
        onWorkerQueue(engine, [&] { out = engine.database()->userAttributeWithName(name); });
        return out;
    }
    // Gives nullopt both when the property is missing and when it holds no value, so a removed
    // "_npa" and an absent one look alike.
    static std::optional<int64_t> propertyValue(ZDMMeasurement& engine, const std::string& name) {
        const auto stored = property(engine, name);
        if (!stored || !stored->value()) return std::nullopt;
        return stored->value()->int64Value();
    }
    // Writes an "auto" property stamped at kT. The ASSERTs inside the lambda return only from the
    // lambda, but they still record the failure for the test.
    static void storeProperty(ZDMMeasurement& engine, const std::string& name, int64_t value) {
        onWorkerQueue(engine, [&] {
            const auto attribute =
                ZDMUserAttribute::initWithOrigin("auto", name, ZDMValue::initWithInt64(value), kT);
            ASSERT_TRUE(attribute) << name;
            ASSERT_TRUE(engine.database()->updateUserAttribute(attribute.get()));
        });
    }
    // Names come in the order storedEvents returns them, and the tests compare that order exactly,
    // e.g. {"_f", "_s", "_e"}.
    std::vector<std::string> storedNames(ZDMMeasurement& engine) {
        std::vector<std::string> names;
        for (const auto& event : storedEvents(engine)) names.push_back(event->name());
        return names;
    }
    // Caches "1" under a remote-config key to switch a setting on. The efficient-engagement test
    // confirms the cached "1" reads as enabled.
    static void setting(ZDMMeasurement& engine, const std::string& key) {
        engine.remoteConfigInstance()->cacheValue(Value("1"), key);
    }

    // Tests put inputs into the shared persisted config before an engine is made and read its
    // outputs afterwards.
    std::shared_ptr<ZDMPersistedConfig> persisted_ = ZDMPersistedConfig::sharedInstance();
};

}  // namespace

TEST_F(Reports, AFreshInstallReportsItsFirstOpenFirstSessionAndEngagement) {
    const auto engine = startedEngine();

    const auto fi = property(*engine, "_fi");
    ASSERT_TRUE(fi);
    EXPECT_EQ(fi->origin(), "auto");
    EXPECT_EQ(fi->value()->int64Value(), 1);
    EXPECT_EQ(fi->lastSetTimestamp(), kT);
    const auto fot = property(*engine, "_fot");
    ASSERT_TRUE(fot);
    // "_fot" is rounded up, while firstOpenTimestampMilliseconds below keeps kT's exact
    // 1700000000500.
    EXPECT_EQ(fot->value()->int64Value(), 1700002800000) << "rounded up to the next hour";
    EXPECT_EQ(fot->lastSetTimestamp(), kT);

    const auto events = storedEvents(*engine);
    // The order is part of the contract: "_f", then "_s", then "_e", all at kT with origin "auto".
    ASSERT_EQ(storedNames(*engine), (std::vector<std::string>{"_f", "_s", "_e"}));
    for (const auto& event : events) {
        EXPECT_EQ(event->origin(), "auto");
        EXPECT_EQ(event->timestamp(), kT) << event->name();
    }
    EXPECT_EQ(intParameter(*events[0], "_uwa"), 0);
    EXPECT_EQ(intParameter(*events[0], "_pfo"), 0);
    // On a plain fresh install these stay off "_f". The previous-app-ID and efficient-engagement
    // test below shows "_pzor" and "_et" appearing once their inputs are set, and the
    // StartedDisabled case shows "_dac".
    for (const char* absent : {"_pzor", "_dac", "_et"})
        EXPECT_FALSE(intParameter(*events[0], absent)) << absent;
    // "_sid" is kT truncated to whole seconds: 1700000000.5 gives 1700000000.
    EXPECT_EQ(intParameter(*events[1], "_sid"), 1700000000);
    EXPECT_EQ(intParameter(*events[1], "_sno"), 1);
    EXPECT_EQ(intParameter(*events[2], "_et"), 1);
    EXPECT_FALSE(intParameter(*events[2], "_fr"));

    EXPECT_EQ(persisted_->firstOpenTimestampMilliseconds(), 1700000000500);
    // The load timestamp set in the constructor is cleared by the start.
    EXPECT_EQ(persisted_->loadTimestampValue(), std::nullopt);
    EXPECT_EQ(engine->previousFirstOpenCount(), "1") << "counted by the write of \"_f\"";

    // The next launch, within the session timeout.
    const auto again = startedEngine();
    // Reads through the first engine. Still three events means the second start, at the same kT,
    // reported no new first open or session.
    EXPECT_EQ(storedEvents(*engine).size(), 3u);
    EXPECT_EQ(persisted_->loadTimestampValue(), std::nullopt);
}

// One start of the FirstOpen table. Each expected value is checked against the "_fi" property and
// the "_f" event's parameters.
struct FirstOpenCase {
    const char* name;
    std::optional<int64_t> storedCount;
    const char* originalVersion;  // the version of the first run, when it was another
    bool startedDisabled;
    // When nonzero, this persisted first-open time becomes "_fi"'s last-set time in seconds, so
    // 1600000000250 gives 1600000000.25. When 0, fiSetTime is kT.
    int64_t knownFirstOpenMillis;
    int64_t fi, uwa, pfo;
    bool dac;
    double fiSetTime;
};

class FirstOpen : public Reports, public testing::WithParamInterface<FirstOpenCase> {};

TEST_P(FirstOpen, ParametersFollowTheCountTheVersionAndDeferredCollection) {
    const auto& c = GetParam();
    if (c.originalVersion) {
        useAppVersion(c.originalVersion);
        ASSERT_EQ(Bundle::mainBundle()->originalApplicationVersion(), c.originalVersion);
    }
    useAppVersion("1.0");
    // A case with no count leaves nothing stored. A stored 0 behaves like a fresh install (see
    // StoredCountZero).
    if (c.storedCount) persisted_->setPreviousFirstOpenCount(Value(*c.storedCount));
    persisted_->setFirstOpenTimestampMilliseconds(c.knownFirstOpenMillis);

    // The second argument switches collection on. StartedDisabled makes the engine with it off.
    auto engine = makeEngine(kAppID, !c.startedDisabled);
    drain(*engine);
    // While disabled, the deferred-collection flag is 1. Enabling then runs the first open, which
    // carries "_dac" 1 and uses the flag up, leaving nullopt at the end.
    if (c.startedDisabled) {
        EXPECT_EQ(ZDMAnalytics::deferredAnalyticsCollection(), Value(int64_t{1}));
        engine->setEnabled(true);
        drain(*engine);
    }

    EXPECT_EQ(propertyValue(*engine, "_fi"), c.fi);
    EXPECT_EQ(property(*engine, "_fi")->lastSetTimestamp(), c.fiSetTime);
    ASSERT_EQ(storedNames(*engine), (std::vector<std::string>{"_f", "_s", "_e"}));
    const auto f = storedEvents(*engine)[0];
    EXPECT_EQ(intParameter(*f, "_uwa"), c.uwa);
    EXPECT_EQ(intParameter(*f, "_pfo"), c.pfo);
    EXPECT_EQ(intParameter(*f, "_dac"), c.dac ? std::optional<int64_t>(1) : std::nullopt);
    EXPECT_EQ(ZDMAnalytics::deferredAnalyticsCollection(), std::nullopt) << "used up";
}

// Traces: an original version "0.9" differing from "1.0" with no count gives "_fi" 0 and "_uwa" 1.
// A stored count of 2 overrides that and gives "_fi" 1, "_uwa" 0 and "_pfo" 2. A count of 0 or no
// count with no older version gives the fresh-install values.
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstOpen,
    testing::Values(FirstOpenCase{"FreshInstall", std::nullopt, nullptr, false, 0, 1, 0, 0, false, kT},
                    FirstOpenCase{"UpdateOfAnInstallFromBefore", std::nullopt, "0.9", false, 0, 0, 1, 0,
                                  false, kT},
                    FirstOpenCase{"StoredCountTwoWinsOverTheVersion", 2, "0.9", false, 0, 1, 0, 2, false, kT},
                    FirstOpenCase{"StoredCountZero", 0, nullptr, false, 0, 1, 0, 0, false, kT},
                    FirstOpenCase{"StartedDisabled", std::nullopt, nullptr, true, 0, 1, 0, 0, true, kT},
                    FirstOpenCase{"KnownFirstOpenDatesFirstInstall", std::nullopt, nullptr, false,
                                  1600000000250, 1, 0, 0, false, 1600000000.25}),
    [](const testing::TestParamInfo<FirstOpenCase>& info) { return std::string(info.param.name); });

TEST_F(Reports, WithTheFirstOpenStoredOnlyASessionStartIsReported) {
    const auto engine = startedEngine();
    // Clears the start-up reports, so the single "_s" checked below is this call's only output.
    forgetStartUpReports(*engine);
    storeProperty(*engine, "_fot", 1700002800000);
    // With "_fot" already stored, the first open writes just a session start. It still turns the
    // count "0" into "1" and clears both the load timestamp and the deferred flag, and "_fi" is
    // not written.
    onWorkerQueue(*engine, [&] {
        engine->setPreviousFirstOpenCount("0");
        persisted_->setLoadTimestampValue(Value(kT));
        ZDMAnalytics::setDeferredAnalyticsCollection(Value(int64_t{0}));
        engine->reportFirstOpenOnWorkerQueue();
    });
    const auto events = storedEvents(*engine);
    ASSERT_EQ(storedNames(*engine), std::vector<std::string>{"_s"});
    EXPECT_EQ(intParameter(*events[0], "_sid"), 1700000000);
    EXPECT_EQ(engine->previousFirstOpenCount(), "1");
    EXPECT_EQ(persisted_->loadTimestampValue(), std::nullopt);
    EXPECT_EQ(ZDMAnalytics::deferredAnalyticsCollection(), std::nullopt);
    EXPECT_FALSE(property(*engine, "_fi"));
}

TEST_F(Reports, ThePreviousAppIDAndTheEngagementSettingsShapeTheFirstOpen) {
    const auto engine = startedEngine();
    // The persisted ZOR app ID, set after the start, becomes the "_pzor" text parameter of the
    // next "_f".
    onWorkerQueue(*engine, [&] { persisted_->setAppIDFromZOR(std::string("1:999:ios:old")); });
    forgetStartUpReports(*engine);
    setting(*engine, "measurement.collection.efficient_engagement_reporting_enabled");
    ASSERT_TRUE(engine->remoteConfigInstance()->efficientEngagementReportingEnabled());
    // Efficient engagement reporting adds "_et" 1 to "_f", and "_et" 1 plus "_fr" 1 to "_e".
    onWorkerQueue(*engine, [&] { engine->reportFirstOpenOnWorkerQueue(); });
    auto events = storedEvents(*engine);
    ASSERT_EQ(storedNames(*engine), (std::vector<std::string>{"_f", "_s", "_e"}));
    EXPECT_EQ(textParameter(*events[0], "_pzor"), "1:999:ios:old");
    EXPECT_EQ(intParameter(*events[0], "_et"), 1);
    EXPECT_EQ(intParameter(*events[2], "_et"), 1);
    EXPECT_EQ(intParameter(*events[2], "_fr"), 1);

    forgetStartUpReports(*engine);
    // Added on top of the still-cached efficient-engagement setting, redundant-engagement removal
    // drops the "_e" event entirely.
    setting(*engine, "measurement.collection.redundant_engagement_removal_enabled");
    onWorkerQueue(*engine, [&] { engine->reportFirstOpenOnWorkerQueue(); });
    EXPECT_EQ(storedNames(*engine), (std::vector<std::string>{"_f", "_s"}));
}

// What a write touched, in order: a table's name for each row written, "commit" for each commit.
struct WriteLog {
    // One entry per row hook or commit hook call, in the order sqlite made them.
    std::vector<std::string> entries;
    // Matches sqlite3_update_hook's callback: operation, database name, table and rowid. Only the
    // table name is kept.
    static void row(void* log, int, const char*, const char* table, sqlite3_int64) {
        static_cast<WriteLog*>(log)->entries.push_back(table);
    }
    // Returning 0 lets sqlite go ahead with the commit; a nonzero return would turn it into a
    // rollback.
    static int commit(void* log) {
        static_cast<WriteLog*>(log)->entries.push_back("commit");
        return 0;
    }
};

TEST_F(Reports, TheFirstOpensPropertiesShareOneCommitBeforeItsEvent) {
    const auto engine = startedEngine();
    forgetStartUpReports(*engine);
    WriteLog log;
    onWorkerQueue(*engine, [&] {
        const auto handle = engine->database()->sqliteStore()->sqliteHandle();
        // Hooks are installed and removed inside the same worker-queue block, so only the writes
        // of this one first-open call are logged.
        sqlite3_update_hook(handle, &WriteLog::row, &log);
        sqlite3_commit_hook(handle, &WriteLog::commit, &log);
        engine->reportFirstOpenOnWorkerQueue();
        sqlite3_update_hook(handle, nullptr, nullptr);
        sqlite3_commit_hook(handle, nullptr, nullptr);
    });
    const auto& entries = log.entries;
    const auto first = std::find(entries.begin(), entries.end(), "user_attributes");
    ASSERT_NE(first, entries.end());
    // From the first "user_attributes" row up to the first commit after it there must be exactly
    // two property rows. No "raw_events" row may come before that commit, which is searched from
    // the start of the log.
    const auto firstCommit = std::find(first, entries.end(), "commit");
    EXPECT_EQ(std::count(first, firstCommit, "user_attributes"), 2)
        << "\"_fi\" and \"_fot\", then one commit";
    EXPECT_EQ(std::find(entries.begin(), firstCommit, "raw_events"), firstCommit) << "the event follows";
    EXPECT_EQ(storedNames(*engine), (std::vector<std::string>{"_f", "_s", "_e"}));
}

TEST_F(Reports, AFirstOpenWhosePropertiesAreRefusedReportsNothing) {
    const auto engine = startedEngine();
    forgetStartUpReports(*engine);
    // The library's own properties have a budget of 25.
    for (int i = 0; i < 25; ++i) storeProperty(*engine, "_p" + std::to_string(i), i);
    onWorkerQueue(*engine, [&] { engine->reportFirstOpenOnWorkerQueue(); });
    // When the first open's properties are refused, 23084 then 23162 are logged, no event is
    // stored, no "_fot" is written and the first-open milliseconds stay 0.
    EXPECT_TRUE(loggedInOrder({23084, 23162}));
    EXPECT_TRUE(storedEvents(*engine).empty());
    EXPECT_FALSE(property(*engine, "_fot"));
    EXPECT_EQ(persisted_->firstOpenTimestampMilliseconds(), 0);
}

struct UpdateCase {
    const char* name;
    std::optional<std::string> storedAppVersion;
    std::string appVersion;
    std::optional<std::string> storedOSVersion;
    // "name:origin:parameter=previous" of each update reported.
    std::vector<std::string> reported;
};

class Updates : public Reports, public testing::WithParamInterface<UpdateCase> {
  protected:
    // Copies under the lock, since the observer may append from the engine's worker thread.
    std::vector<std::string> reported() {
        std::lock_guard lock(mutex_);
        return reported_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> reported_;
    // Declared after mutex_ and reported_, so both are constructed before the observer can call
    // back into them.
    Cancellable observer_ = ZDMAnalytics::addInternalEventObserver(
        [this](const std::string& origin, const std::string& name, const Dictionary& parameters) {
            if (name != "_au" && name != "_ou") return;
            std::string text = name + ":" + origin;
            for (const auto& [key, value] : parameters) {
                const auto wrapped = value.objectAs<ZDMValue>();
                // "?" stands for a parameter that is not a ZDMValue or that has no string form.
                text += ":" + key + "=" + (wrapped ? wrapped->stringValue().value_or("?") : "?");
            }
            std::lock_guard lock(mutex_);
            reported_.push_back(text);
        });
};

TEST_P(Updates, AChangeFromAKnownVersionIsReportedAndTheNewOneStored) {
    const auto& c = GetParam();
    useAppVersion(c.appVersion);
    persisted_->setAppVersion(c.storedAppVersion);
    persisted_->setOSVersion(c.storedOSVersion);
    startedEngine();
    EXPECT_EQ(reported(), c.reported);
    // After the start, the stored app version is the running one and the stored OS version is the
    // device's, whether or not an update was reported.
    EXPECT_EQ(persisted_->appVersion(), c.appVersion);
    EXPECT_EQ(persisted_->osVersion(), ZDMEnvironmentInfo::sharedInstance()->deviceOSVersion());
}

// An empty or absent stored version reports nothing. Stored "1.0" against running "1.1" reports
// "_au" with "_pv"=1.0. Stored OS "0.0-previous" reports "_ou" with "_po" set to it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Updates,
    testing::Values(UpdateCase{"FromAnEmptyVersion", "", "1.0", "", {}},
                    UpdateCase{"FromNone", std::nullopt, "1.0", std::nullopt, {}},
                    UpdateCase{"AppUpdated", "1.0", "1.1", std::nullopt, {"_au:auto:_pv=1.0"}},
                    UpdateCase{"OSUpdated", "1.1", "1.1", "0.0-previous", {"_ou:auto:_po=0.0-previous"}}),
    [](const testing::TestParamInfo<UpdateCase>& info) { return std::string(info.param.name); });

struct AdPersonalizationCase {
    std::optional<Value> allowPersonalizedAds;
    std::optional<Value> infoPlistDefault;
    // nullopt means the engine gives no answer, which happens when neither a stored choice nor a
    // default exists.
    std::optional<bool> disable;
};

TEST_F(Reports, AdPersonalizationIsTheStoredChoiceElseTheInfoPlistDefaultNegated) {
    // Traces: stored true gives false and stored false gives true. Stored "no" is ignored, so the
    // default true, negated, gives false. With nothing stored: default false gives true, default 1
    // gives false and default "NO" gives false. With neither present the answer is nullopt.
    const AdPersonalizationCase cases[] = {
        {Value(true), Value(false), false}, {Value(false), std::nullopt, true},
        {Value("no"), Value(true), false},  // a stored value that is no number says nothing
        {std::nullopt, Value(false), true}, {std::nullopt, Value(int64_t{1}), false},
        {std::nullopt, Value("NO"), false}, {std::nullopt, std::nullopt, std::nullopt},
    };
    // Made with collection off, since only shouldDisableAdPersonalization is called. The bundle
    // and stored choice are replaced for each case.
    const auto engine = makeEngine(kAppID, false);
    int index = 0;
    for (const auto& c : cases) {
        Dictionary info;
        if (c.infoPlistDefault) info.set(kAdPersonalizationKey, *c.infoPlistDefault);
        Bundle::setMainBundle(std::make_shared<Bundle>(info));
        persisted_->setAllowPersonalizedAds(c.allowPersonalizedAds);
        EXPECT_EQ(engine->shouldDisableAdPersonalization(), c.disable) << "case " << index++;
    }
}

TEST_F(Reports, TheInfoPlistDefaultWritesNpaAtTheStartAndItsAbsenceRemovesIt) {
    // Default false means "disable", so the start writes "_npa" 1.
    Bundle::setMainBundle(std::make_shared<Bundle>(Dictionary{{kAdPersonalizationKey, false}}));
    const auto engine = startedEngine();
    const auto npa = property(*engine, "_npa");
    ASSERT_TRUE(npa);
    EXPECT_EQ(npa->origin(), "auto");
    EXPECT_EQ(npa->value()->int64Value(), 1);

    // The same answer again writes nothing.
    clock_->advance(60);
    onWorkerQueue(*engine, [&] { engine->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
    // Sixty seconds later the last-set time is still kT, so an unchanged answer does not rewrite
    // the property.
    EXPECT_EQ(property(*engine, "_npa")->lastSetTimestamp(), kT);
    // The app's choice changes it.
    persisted_->setAllowPersonalizedAds(Value(true));
    onWorkerQueue(*engine, [&] { engine->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
    EXPECT_EQ(propertyValue(*engine, "_npa"), 0);

    // With no stored choice and no default the answer is nullopt, so "_npa" is deleted and 23180
    // logged once. A second call finds nothing to delete and logs nothing.
    persisted_->setAllowPersonalizedAds(std::nullopt);
    Bundle::setMainBundle(std::make_shared<Bundle>(Dictionary{}));
    onWorkerQueue(*engine, [&] { engine->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
    EXPECT_FALSE(property(*engine, "_npa"));
    EXPECT_EQ(countOf(23180), 1);
    onWorkerQueue(*engine, [&] { engine->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
    EXPECT_EQ(countOf(23180), 1) << "nothing stored, nothing desired";
}

TEST_F(Reports, TheSessionNumberIsBackfilledFromTheSessionStartsCountedOnlyWhenUnknown) {
    const auto engine = startedEngine();
    forgetStartUpReports(*engine);
    onWorkerQueue(*engine, [&] {
        // An "_s" aggregate whose count argument is 5. Backfilling an unknown session number takes
        // that 5. Once the number is known (7), backfilling leaves it alone.
        const auto aggregates = ZDMEventAggregates::initWithName("_s", 5, 0, 0, kT);
        ASSERT_TRUE(engine->database()->updateEventAggregates(aggregates.get()));
        engine->backfillSessionNumber();
    });
    EXPECT_EQ(persisted_->sessionNumber(), 5);
    persisted_->setSessionNumber(7);
    onWorkerQueue(*engine, [&] { engine->backfillSessionNumber(); });
    EXPECT_EQ(persisted_->sessionNumber(), 7);
}
