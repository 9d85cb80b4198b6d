/*
 * Tests deep link handling in the engine: storing a launch link with its time in user defaults,
 * its expiry and hour arithmetic, and turning links opened while running or stored at launch into
 * _cmp or _cmpx campaign events. It also covers filtering click IDs by tracking state and asking a
 * server for a deferred deep link with a persisted retry count. DeepLinks extends CampaignFixture
 * with helpers that open a link and drain the worker queue before anything is checked.
 * DeferredDeepLinks enables the feature through Info.plist and an advertising ID. Outcomes are
 * read from stored events, logged codes, user defaults keys and the requests the scripted server
 * received.
 */
#include <gtest/gtest.h>

#include "measurement/engine/ZDMDeepLink.h"
#include "measurement/engine/tests/CampaignFixture.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/NSUserActivity.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/URL.h"

namespace {

// The scripted server answers on this path in the deferred tests, and its requests are counted and
// compared by it.
constexpr const char* kDeepLinkPath = "/adsvc/conversion/app/deeplink";
using Parameters = std::map<std::string, Value>;

class DeepLinks : public CampaignFixture {
  protected:
    // Registers NSUserActivity again, since one test unregisters it to reach the missing-class
    // branch.
    ~DeepLinks() override { Runtime::registerClass("NSUserActivity", NSUserActivity::classObject()); }

    static std::shared_ptr<ZDMUserDefaults> standard() { return ZDMUserDefaults::standardUserDefaults(); }
    static std::shared_ptr<const NSUserActivity> browsing(const std::string& link) {
        return std::make_shared<const NSUserActivity>(NSUserActivityTypeBrowsingWeb,
                                                      URL::URLWithString(link));
    }
    static Value object(const std::shared_ptr<const Object>& object) { return Value(object); }

    // Hands the link over as a non-first-open URL dated now, then drains the worker so any
    // resulting event is stored before the caller looks.
    void openWhileRunning(ZDMMeasurement& engine, const std::string& link) {
        engine.handleNonFirstOpenEventURL(URL::URLWithString(link), Clock::shared()->now());
        drain(engine);
    }
    // Flags any count other than one, and returns the first event or null so callers can ASSERT
    // before using it.
    std::shared_ptr<ZDMEvent> onlyCampaignEvent(ZDMMeasurement& engine) {
        const auto events = storedEvents(engine);
        EXPECT_EQ(events.size(), 1u);
        return events.empty() ? nullptr : events.front();
    }
};

TEST_F(DeepLinks, TheStoredLinkKeepsItsTextAndTimeUntilRemoved) {
    auto store = standard();
    EXPECT_FALSE(ZDMHasStoredDeepLink(*store));
    // With nothing stored there is no time to compare, so the answer is false even for a zero age.
    EXPECT_FALSE(ZDMIsStoredDeepLinkOlderThan(*store, 0)) << "no time, not old";

    ZDMStoreDeepLink(*store, "https://example.com/?utm_source=news");
    EXPECT_TRUE(ZDMHasStoredDeepLink(*store));
    EXPECT_EQ(store->stringForKey("/zizoda/measurement/deep_link"), "https://example.com/?utm_source=news");
    // The link and its time go to separate keys, the time in seconds as the clock gives it.
    EXPECT_EQ(store->doubleForKey("/zizoda/measurement/deep_link_timestamp_seconds"), Clock::shared()->now());

    clock_->advance(100);
    // The comparison is strict: 100 seconds later the link is older than 99 but not older than
    // 100.
    EXPECT_TRUE(ZDMIsStoredDeepLinkOlderThan(*store, 99));
    EXPECT_FALSE(ZDMIsStoredDeepLinkOlderThan(*store, 100));
    // Putting the wall clock 300 seconds back leaves the stored time 200 seconds in the future;
    // the distance counts in either direction, and 200 exceeds 199.
    clock_->setWallTime(Clock::shared()->now() - 300);  // the user set the date back
    EXPECT_TRUE(ZDMIsStoredDeepLinkOlderThan(*store, 199)) << "either way counts";

    auto config = ZDMMeasurement::remoteConfig();
    // The clock sits 200 seconds before the stored time, well inside the cache time.
    EXPECT_FALSE(ZDMRemoveStoredDeepLinkIfExpired(*config));
    // This lands one second past the cache time, so the link expires and both keys are removed.
    clock_->advance(config->attributionCacheTTLInterval() + 201);
    EXPECT_TRUE(ZDMRemoveStoredDeepLinkIfExpired(*config));
    EXPECT_FALSE(ZDMHasStoredDeepLink(*store));
    EXPECT_FALSE(store->objectForKey("/zizoda/measurement/deep_link_timestamp_seconds"));

    // Each value is the start of the hour before the one holding the instant. 10800500 and
    // 10800000 both lie in the hour starting at 10800000, giving 7200000; 10799999 gives 3600000;
    // 3599999 lies in hour zero, giving -3600000.
    for (const auto& [millis, hourBefore] : std::vector<std::pair<int64_t, int64_t>>{
             {10800500, 7200000}, {10800000, 7200000}, {10799999, 3600000}, {3599999, -3600000}})
        EXPECT_EQ(ZDMHourStartBeforeMillis(millis), hourBefore) << millis;
}

TEST_F(DeepLinks, ALinkWithCampaignKeysOpenedWhileRunningStoresTheCampaignEvent) {
    const auto engine = startedEngine();
    openWhileRunning(*engine, "https://example.com/page?utm_source=news&utm_medium=mail&unrelated=1");
    const auto event = onlyCampaignEvent(*engine);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name(), "_cmp");
    EXPECT_EQ(event->origin(), "auto");
    // The utm_ prefix is dropped from the keys, and unrelated does not reach the event.
    EXPECT_EQ(plainParameters(*event), (Parameters{{"source", Value("news")}, {"medium", Value("mail")}}));
}

TEST_F(DeepLinks, ALinkWithoutCampaignKeysStoresNothing) {
    struct Case {
        const char* link;
        int64_t code;
    };
    const auto engine = startedEngine();
    for (const auto& [link, code] :
         {Case{"https://example.com/?ref=friend", 23001}, Case{"https://example.com/?utm_source=", 23001},
          Case{"https://example.com/page", 23000}}) {
        // Each link must log its code once: 23001 for a query with no usable campaign value,
        // including an empty utm_source, and 23000 for a link with no query.
        const auto before = countOf(code);
        openWhileRunning(*engine, link);
        EXPECT_EQ(countOf(code), before + 1) << link;
    }
    // An empty link is handed in as well; none of the four may store an event.
    openWhileRunning(*engine, "");
    EXPECT_TRUE(storedEvents(*engine).empty());
}

TEST_F(DeepLinks, ALinkHandedInOnTheWorkerQueueIsDropped) {
    const auto engine = startedEngine();
    // A call from the worker queue is refused with the sampled error instead of being run, so no
    // event follows.
    onWorkerQueue(*engine, [&] {
        engine->handleNonFirstOpenEventURL(URL::URLWithString("https://example.com/?utm_source=news"),
                                           Clock::shared()->now());
    });
    drain(*engine);
    EXPECT_EQ(lastSampledMessage(),
              "E:Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    EXPECT_TRUE(storedEvents(*engine).empty());
}

TEST_F(DeepLinks, ClickIDsAreDroppedWhereNothingElseMayIdentifyTheUser) {
    struct Case {
        const char* link;
        Parameters parameters;
    };
    // Status 2 with no advertising ID makes shouldAllowClickID false.
    setTrackingStatus(2);  // denied, and no advertising identifier
    const auto engine = startedEngine();
    EXPECT_FALSE(engine->shouldAllowClickID());
    // Click IDs are stripped, yet each link still yields an event: with utm_source only source
    // survives, and a link of nothing but click IDs yields an event with no parameters.
    for (const auto& [link, parameters] :
         {Case{"https://example.com/?zclid=abc&utm_source=news", {{"source", Value("news")}}},
          Case{"https://example.com/?zclid=abc&zdclid=d&zsltid=s", {}}}) {
        openWhileRunning(*engine, link);
        const auto events = storedEvents(*engine);
        ASSERT_FALSE(events.empty()) << link << ": a click ID still makes a campaign link";
        EXPECT_EQ(plainParameters(*events.back()), parameters) << link;
    }
}

TEST_F(DeepLinks, ClickIDsAreKeptWhenTrackingIsAuthorized) {
    setTrackingStatus(3);
    setAdvertisingID();
    auto engine = startedEngine();
    EXPECT_TRUE(engine->shouldAllowClickID());
    // With status 3 and an advertising ID, the zclid value passes into the event unchanged.
    openWhileRunning(*engine, "https://example.com/?zclid=abc");
    const auto event = onlyCampaignEvent(*engine);
    ASSERT_TRUE(event);
    EXPECT_EQ(plainParameters(*event), (Parameters{{"zclid", Value("abc")}}));
}

TEST_F(DeepLinks, AZbraidBecomesAUserPropertyAndAParameter) {
    setTrackingStatus(2);
    const auto engine = startedEngine();
    // zbraid is kept even with tracking denied. It is also written as the _zbraid user attribute
    // with origin auto, read back on the worker queue that owns the database.
    openWhileRunning(*engine, "https://example.com/?zbraid=braid-1");
    const auto event = onlyCampaignEvent(*engine);
    ASSERT_TRUE(event);
    EXPECT_EQ(plainParameters(*event), (Parameters{{"zbraid", Value("braid-1")}}));
    std::shared_ptr<ZDMUserAttribute> property;
    onWorkerQueue(*engine, [&] { property = engine->database()->userAttributeWithName("_zbraid"); });
    ASSERT_TRUE(property);
    EXPECT_EQ(property->origin(), "auto");
    EXPECT_EQ(property->value()->stringValue(), "braid-1");
}

TEST_F(DeepLinks, AStoredLinkOlderThanTheCacheTimeIsReportedAsNotSet) {
    const auto engine = startedEngine();
    ZDMStoreDeepLink(*standard(), "https://example.com/?utm_source=news&utm_campaign=spring");
    // Stored long ago rather than the clock moved on: moving it would also fire the upload timer,
    // which bundles the raw event away.
    standard()->setDouble(
        Clock::shared()->now() - engine->remoteConfigInstance()->attributionCacheTTLInterval() - 1,
        kZDMDeepLinkTimestampKey);
    // With nullopt no click time is given. The expired link is reported as _cmpx, with source and
    // medium set to (not set) and _cc 1, and then removed.
    onWorkerQueue(*engine, [&] { engine->reportStoredCampaignEventOnWorkerQueue(std::nullopt); });
    const auto event = onlyCampaignEvent(*engine);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name(), "_cmpx");
    EXPECT_EQ(
        plainParameters(*event),
        (Parameters{{"source", Value("(not set)")}, {"medium", Value("(not set)")}, {"_cc", Value(1)}}));
    EXPECT_FALSE(ZDMHasStoredDeepLink(*standard())) << "reported once";
}

TEST_F(DeepLinks, AStoredLinkNamesTheHourBeforeTheOneItWasStoredIn) {
    const auto engine = startedEngine();
    // The link is written straight to the keys at 10800.5 seconds, and the wall clock is set to
    // 11000 only for the report.
    standard()->setObject(Value("https://example.com/?utm_campaign=spring"), kZDMDeepLinkKey);
    standard()->setDouble(10800.5, kZDMDeepLinkTimestampKey);
    const double now = Clock::shared()->now();
    clock_->setWallTime(11000);
    onWorkerQueue(*engine, [&] { engine->reportStoredCampaignEventOnWorkerQueue(int64_t{5000}); });
    clock_->setWallTime(now);
    const auto event = onlyCampaignEvent(*engine);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name(), "_cmp");
    auto parameters = plainParameters(*event);
    EXPECT_EQ(parameters["campaign"], Value("spring"));
    // _cc is ZDMHourStartBeforeMillis(10800500) = 7200000, while the click timestamp is the 5000
    // passed in.
    EXPECT_EQ(parameters["_cc"], Value(7200000));
    EXPECT_EQ(parameters["click_timestamp"], Value(5000));
}

TEST_F(DeepLinks, TheFirstOpenReportsTheLinkThatLaunchedTheApp) {
    // Stored before the engine starts, so the first start reports the link and removes it.
    ZDMStoreDeepLink(*standard(), "https://example.com/?utm_campaign=launch");
    const auto engine = startedEngine();
    const auto event = onlyCampaignEvent(*engine);
    ASSERT_TRUE(event);
    auto parameters = plainParameters(*event);
    EXPECT_EQ(parameters["campaign"], Value("launch"));
    // A fresh install reports it with its first open, clicked just before.
    const int64_t firstOpenMillis = engine->persistedConfig()->firstOpenTimestampMilliseconds();
    ASSERT_GT(firstOpenMillis, 0);
    EXPECT_EQ(parameters["click_timestamp"], Value(firstOpenMillis - 1));
    EXPECT_FALSE(ZDMHasStoredDeepLink(*standard()));
}

TEST_F(DeepLinks, DisablingCollectionDropsOnlyAnExpiredStoredLink) {
    const auto engine = startedEngine();
    ZDMStoreDeepLink(*standard(), "https://example.com/?utm_campaign=spring");
    engine->setEnabled(false);
    drain(*engine);
    EXPECT_TRUE(ZDMHasStoredDeepLink(*standard())) << "still young";

    engine->setEnabled(true);
    drain(*engine);
    clock_->advance(engine->remoteConfigInstance()->attributionCacheTTLInterval() + 1);
    engine->setEnabled(false);
    drain(*engine);
    EXPECT_FALSE(ZDMHasStoredDeepLink(*standard()));
}

TEST_F(DeepLinks, ACampaignIsNotDatedBeforeFirstOpen) {
    const auto engine = startedEngine();
    const double now = Clock::shared()->now();
    // First open is placed 5000 seconds ahead. The event at now is moved forward to first open,
    // while the one at now + 6000 already lies after it and keeps its time.
    const int64_t firstOpenMillis = static_cast<int64_t>(now * 1000) + 5000000;
    engine->persistedConfig()->setFirstOpenTimestampMilliseconds(firstOpenMillis);
    onWorkerQueue(*engine, [&] {
        engine->handleOpenURLOnWorkerQueue(URL::URLWithString("https://example.com/?utm_source=news"),
                                           std::nullopt, now, std::nullopt);
        engine->handleOpenURLOnWorkerQueue(URL::URLWithString("https://example.com/?utm_source=later"),
                                           std::nullopt, now + 6000, std::nullopt);
    });
    const auto events = storedEvents(*engine);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->timestamp(), firstOpenMillis / 1000.0);
    EXPECT_EQ(events[1]->timestamp(), now + 6000);
}

TEST_F(DeepLinks, TheLaunchingLinkOfAnActivityWinsOverTheLaunchURL) {
    const std::string activityLink = "https://example.com/a?utm_source=activity";
    const std::string urlLink = "quorvane://open?utm_source=url";
    // The browsing activity in the activity dictionary beats the URL key; when the activity is
    // absent, the URL is stored instead.
    const Dictionary activities{
        {"UIApplicationLaunchOptionsUserActivityKey", object(browsing(activityLink))}};
    ZDMMeasurement::handleStoredURLAfterAppLaunchWithNotification(
        {"NSApplicationDidFinishLaunchingNotification", nullptr,
         Value(Dictionary{{"UIApplicationLaunchOptionsUserActivityDictionaryKey", Value(activities)},
                          {"UIApplicationLaunchOptionsURLKey", object(URL::URLWithString(urlLink))}})});
    EXPECT_EQ(standard()->stringForKey(kZDMDeepLinkKey), activityLink);

    ZDMMeasurement::handleStoredURLAfterAppLaunchWithNotification(
        {"NSApplicationDidFinishLaunchingNotification", nullptr,
         Value(Dictionary{{"UIApplicationLaunchOptionsURLKey", object(URL::URLWithString(urlLink))}})});
    EXPECT_EQ(standard()->stringForKey(kZDMDeepLinkKey), urlLink);
}

TEST_F(DeepLinks, OnlyABrowsingActivityWithAPageHasADeepLink) {
    // A browsing activity's page comes back as is. Null, a non-browsing type, an empty page, and
    // NSUserActivity being unregistered all give null, and the four codes are expected in this
    // order.
    EXPECT_EQ(ZDMMeasurement::deepLinkFromUserActivity(browsing("https://example.com/x"))->absoluteString(),
              "https://example.com/x");
    EXPECT_EQ(ZDMMeasurement::deepLinkFromUserActivity(nullptr), nullptr);
    EXPECT_EQ(
        ZDMMeasurement::deepLinkFromUserActivity(std::make_shared<const NSUserActivity>("com.example.edit")),
        nullptr);
    EXPECT_EQ(ZDMMeasurement::deepLinkFromUserActivity(browsing("")), nullptr);
    Runtime::unregisterClass("NSUserActivity");
    EXPECT_EQ(ZDMMeasurement::deepLinkFromUserActivity(browsing("https://example.com/x")), nullptr);
    EXPECT_EQ(loggedCodes(), (std::vector<int64_t>{23003, 23006, 23006, 23005}));
}

class DeferredDeepLinks : public DeepLinks {
  protected:
    // Turns on retrieval through the Info.plist key and supplies an advertising ID, both needed
    // before the request is made.
    DeferredDeepLinks() {
        setInfoPlist({{"ZIZODA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", Value(true)}});
        setAdvertisingID();
    }
    // Compared as the whole request target, so the parameter order and the retry count from the
    // persisted config must match exactly.
    static std::string expectedTarget(int retry) {
        return std::string(kDeepLinkPath) + "?sdk_version=101300&rdid=" + kAdvertisingID +
               "&id_type=idfa&bundleid=" + kBundleID + "&retry=" + std::to_string(retry);
    }
};

TEST_F(DeferredDeepLinks, TheFirstStartAsksForTheDeferredLinkWithTheDeviceAndBundle) {
    // A 204 answer ends retrieval, stored as complete with 0.
    server_.script(kDeepLinkPath, {{204, {}, ""}});
    startedEngine();
    ASSERT_TRUE(server_.waitForRequests(kDeepLinkPath, 1));
    EXPECT_EQ(server_.last().method, "GET");
    EXPECT_EQ(server_.last().target, expectedTarget(0));
    EXPECT_TRUE(eventually([&] {
        return ZDMPersistedConfig::sharedInstance()->deferredDeepLinkRetrievalComplete().has_value();
    }));
    EXPECT_EQ(ZDMPersistedConfig::sharedInstance()->deferredDeepLinkRetrievalComplete(), Value(0));

    // Done once: later starts do not ask, whatever the launch arguments say.
    ProcessInfo::setArguments({"app", "-DebugDeferredDeepLink"});
    // The second start asks nothing even with the debug argument; it logs 23194 once and leaves
    // the request count at 1.
    startedEngine();
    EXPECT_EQ(countOf(23194), 1);
    EXPECT_EQ(server_.count(kDeepLinkPath), 1u);
}

TEST_F(DeferredDeepLinks, ATestLaunchOutsideTheStoreAsksForATestLink) {
    // The debug argument adds ddl_test=1 to the first request.
    ProcessInfo::setArguments({"app", "-DebugDeferredDeepLink"});
    startedEngine();
    ASSERT_TRUE(server_.waitForRequests(kDeepLinkPath, 1));
    EXPECT_EQ(server_.last().target, expectedTarget(0) + "&ddl_test=1");
}

TEST_F(DeferredDeepLinks, FailedAnswersCountRetriesUntilTheLimitEndsTheRetrieval) {
    auto config = ZDMPersistedConfig::sharedInstance();
    const int limit = ZDMMeasurement::remoteConfig()->maxDeferredDeepLinkRetryCount();
    // Preset one below the limit, so a single failed answer reaches it.
    config->setDeferredDeepLinkRetryCount(limit - 1);
    server_.script(kDeepLinkPath, {{500, {}, "{}"}});
    const auto engine = startedEngine();
    ASSERT_TRUE(server_.waitForRequests(kDeepLinkPath, 1));
    EXPECT_EQ(server_.last().target, expectedTarget(limit - 1));
    // The failure is logged before the count is stored: wait for the count.
    EXPECT_TRUE(eventually([&] { return config->deferredDeepLinkRetryCount() == limit; }));
    EXPECT_EQ(countOf(23199), 1);
    EXPECT_FALSE(config->deferredDeepLinkRetrievalComplete());
    // The start's first upload cycle may hold the network a moment longer.
    EXPECT_TRUE(eventually([&] { return !engine->isNetworkRequestPending(); }));

    // The next start sees the count at the limit, logs 23195 and stores completion as 1. The start
    // after that logs 23194 and sends nothing.
    startedEngine();
    EXPECT_EQ(countOf(23195), 1);
    EXPECT_EQ(config->deferredDeepLinkRetrievalComplete(), Value(1));
    startedEngine();
    EXPECT_EQ(countOf(23194), 1);
    EXPECT_EQ(server_.count(kDeepLinkPath), 1u) << "never asked again";
}

TEST_F(DeferredDeepLinks, ARetrievedLinkIsOfferedToTheAppWhichDeclinesIt) {
    server_.script(kDeepLinkPath,
                   {{200, {}, R"({"deeplink": "https://example.com/?utm_source=ddl", "timestamp": 1234})"}});
    const auto engine = startedEngine();
    // The offer to the app runs on the main queue.
    EXPECT_TRUE(eventually([&] {
        RunLoop::runUntilIdle();
        return countOf(23204) == 1;
    }));
    // The three codes must appear in this order, and declining leaves no event stored.
    EXPECT_TRUE(loggedInOrder({23197, 23200, 23204}));
    EXPECT_TRUE(storedEvents(*engine).empty());
}

TEST_F(DeferredDeepLinks, TheLinkIsNotAskedForWithoutLeaveToTrackOrWithoutTheAppsConsent) {
    struct Case {
        const char* name;
        std::function<void()> setUp;
        int64_t code;
    };
    // Each setUp blocks retrieval one way, and code 0 means no code is checked for that case.
    // After each case the advertising ID, consent and Info.plist key are restored so the cases
    // stay independent.
    const std::vector<Case> cases = {
        {"unknown tracking state", [] { Runtime::unregisterClass("ASIdentifierManager"); }, 23196},
        {"ad storage denied",
         [] {
             ZDMConsentSettingsUtil::setConsentSettings(Dictionary{{"ad_storage", Value("denied")}});
         },
         23252},
        {"app's Info.plist silent", [this] { setInfoPlist({}); }, 0},
    };
    for (const auto& [name, setUp, code] : cases) {
        setUp();
        startedEngine();
        if (code) {
            EXPECT_EQ(countOf(code), 1) << name;
        }
        EXPECT_FALSE(ZDMPersistedConfig::sharedInstance()->deferredDeepLinkRetrievalComplete()) << name;
        setAdvertisingID();
        ZDMConsentSettingsUtil::resetForTesting();
        setInfoPlist({{"ZIZODA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", Value(true)}});
    }
    // Across all three starts the server never received a request on the path.
    EXPECT_EQ(server_.count(kDeepLinkPath), 0u);
}

}  // namespace
