// The facade over a real engine on the manual clock: the start and its gates, the queues that hold
// calls until the start and keep events in time order, event names, enabling, listeners and links.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMScreenViewReporter.h"
#include "measurement/engine/ZDMSessionReporter.h"
#include "measurement/engine/tests/EngineFixture.h"
#include "measurement/engine/tests/FacadeFixture.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMRawEventData.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OperationQueue.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/RuntimeObject.h"
#include "platform/ziz/ZIZAppDelegateSwizzler.h"
#include "platform/ziz/ZIZAppDelegateSwizzler_simulated.h"
#include "platform/zudedaro/ZUDAnalyticsConfiguration.h"
#include "testing/Eventually.h"

namespace {
// The app ID passed to every start in this file; once a start succeeds, the engine reports this
// value from appID().
constexpr const char* kAppID = "1:123456:ios:abcdef";
namespace proxy = ZIZAppDelegateSwizzlerSimulation;
namespace fs = std::filesystem;

// One row of raw_events, read back from the "name|timestamp" text that RawFile returns for the
// query.
struct StoredRow {
    std::string name;
    // Stays 0 when the timestamp text does not parse, because std::from_chars leaves its target
    // untouched on failure.
    double timestamp = 0;
};

class Facade : public FacadeFixture {
  protected:
    // Unregisters all four class names that tests in this file may register, whether or not this
    // test registered them. This keeps the start gates of the next test free of them.
    ~Facade() override {
        for (const char* name : {"ZUDADatabase", "VUZArezivodo", "ZTMManager", "ZADMobileAds"})
            Runtime::unregisterClass(name);
    }

    // By default the options are empty and the origin is "za". With VUZArezivodo registered,
    // origin "am" is refused while "za" creates the engine.
    static void start(const Dictionary& options = {}, const std::string& origin = "za") {
        ZDMAnalytics::startWithAppID(kAppID, origin, options);
    }
    // A new process as far as the facade and the engine go; the files stay.
    void restart() {
        // Settling first lets work that is already queued land in the old engine. Only then is the
        // facade reset, and the old engine is drained so its writes finish before its shared
        // instance is dropped.
        settle();
        ZDMAnalytics::resetForTesting();
        if (ZDMMeasurement::hasSharedInstance()) drain(*ZDMMeasurement::sharedInstance());
        ZDMMeasurement::resetSharedInstance();
        ZDMConsentSettingsUtil::resetForTesting();
    }
    // Yields null when no engine exists, so callers can tell a refused start from a completed one
    // without asking sharedInstance.
    static std::shared_ptr<ZDMMeasurement> engine() {
        return ZDMMeasurement::hasSharedInstance() ? ZDMMeasurement::sharedInstance() : nullptr;
    }

    // The raw rows of the app's own events (the engine's start-up and session events left out).
    std::vector<StoredRow> storedRows() {
        std::vector<StoredRow> out;
        // Before any start there is no database file, so the result is an empty list rather than
        // an attempt to open one.
        if (!std::filesystem::exists(databasePath())) return out;
        RawFile file(databasePath());
        for (const std::string& row : file.rows("SELECT name, timestamp FROM raw_events ORDER BY rowid")) {
            // For example, "cycled|12.5" splits at index 6 into the name "cycled" and the time
            // text "12.5".
            const auto bar = row.find('|');
            StoredRow stored{row.substr(0, bar)};
            const std::string time = row.substr(bar + 1);
            std::from_chars(time.data(), time.data() + time.size(), stored.timestamp);
            // Names starting with "_" belong to the engine's own events (such as "_vs", "_cmp" and
            // "_ab") and are left out.
            if (!stored.name.starts_with("_")) out.push_back(stored);
        }
        return out;
    }
    std::vector<std::string> storedNames() {
        std::vector<std::string> names;
        for (const auto& row : storedRows()) names.push_back(row.name);
        return names;
    }
};

// Log calls made before the start wait in the operation queue: there are two here, and enabling is
// not counted among them. Neither the engine nor the database exists until start() is called. Then
// the held calls are stored first, in the order they were made, followed by "after_start".
TEST_F(Facade, CallsMadeBeforeTheStartWaitForItAndThenComeFirstInCallOrder) {
    ZDMAnalytics::logEventWithName("held_first", std::nullopt);
    ZDMAnalytics::logEventWithName("held_second", Dictionary{{"n", 1}});
    ZDMAnalytics::setAnalyticsEnabled(true, true);
    // The empty sync block returns only after everything already put on the serial queue has run,
    // so the checks below see the effect of setAnalyticsEnabled.
    ZDMAnalytics::queue()->sync([] {});
    EXPECT_EQ(ZDMPersistedConfig::sharedInstance()->measurementEnabledState(), 1)
        << "enabling is not held: it ran on the serial queue";
    EXPECT_TRUE(ZDMAnalytics::analyticsEnabled());
    // Only the two log calls are held here; the enabling call already ran on the serial queue.
    EXPECT_EQ(ZDMAnalytics::operationQueue()->operationCount(), 2u);
    EXPECT_FALSE(ZDMMeasurement::hasSharedInstance());
    EXPECT_TRUE(storedRows().empty());

    start();
    ZDMAnalytics::logEventWithName("after_start", std::nullopt);
    settle();
    // The held calls come before "after_start", in the order they were made.
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"held_first", "held_second", "after_start"}));
}

TEST_F(Facade, TheQueuesCarryTheirNamesAndTheSerialQueueKnowsItself) {
    EXPECT_EQ(ZDMAnalytics::operationQueue()->name(), "ZDMAnalyticsOperationQueue");
    EXPECT_EQ(ZDMAnalytics::operationQueue()->maxConcurrentOperationCount(), 1);
    EXPECT_TRUE(ZDMAnalytics::operationQueue()->isSuspended());
    EXPECT_EQ(ZDMAnalytics::queue()->label(), "ZDMAnalyticsQueue");
    // The test thread is not the serial queue. Inside a sync block on that queue the same check
    // answers true.
    EXPECT_FALSE(ZDMAnalytics::isCurrentQueueSerialQueue());
    bool onSerialQueue = false;
    ZDMAnalytics::queue()->sync([&] { onSerialQueue = ZDMAnalytics::isCurrentQueueSerialQueue(); });
    EXPECT_TRUE(onSerialQueue);
}

// Before the start a waited operation does not suspend anything, because the queue is already
// suspended. After the start, the operation queue is suspended once the waited block has reached
// the serial queue. It resumes only when the manual clock has moved a full 0.5 s: after advancing
// 0.4 it is still suspended, and after a further 0.1 it is not.
TEST_F(Facade, AWaitedOperationHoldsLaterOnesForHalfASecondOnceStarted) {
    std::atomic<int> ran{0};
    ZDMAnalytics::queueOperationWithBlockThenWait([&] { ++ran; });
    EXPECT_TRUE(ZDMAnalytics::operationQueue()->isSuspended()) << "before the start nothing is waited for";
    start();
    settle();
    EXPECT_EQ(ran, 1);

    ZDMAnalytics::queueOperationWithBlockThenWait([&] { ++ran; });
    EXPECT_TRUE(ZDMAnalytics::operationQueue()->isSuspended());
    // Queued behind the waited block, so it stays in the suspended operation queue; this is why
    // ran is still 2 after the sync.
    ZDMAnalytics::queueOperationWithBlock([&] { ++ran; });
    ZDMAnalytics::queue()->sync([] {});
    EXPECT_EQ(ran, 2) << "the waited operation reached the serial queue; the next is held";
    clock_->advance(0.4);
    EXPECT_TRUE(ZDMAnalytics::operationQueue()->isSuspended());
    clock_->advance(0.1);
    EXPECT_FALSE(ZDMAnalytics::operationQueue()->isSuspended());
    settle();
    EXPECT_EQ(ran, 3);
}

TEST_F(Facade, QueuedBlocksReachTheSerialQueueInCallOrderWhetherHeldOrNot) {
    std::vector<int> reached;  // appended on the serial queue only
    int next = 0;
    // Queues blocks numbered from next up to next+count-1 and advances next past them. Each block
    // captures its own id by value.
    const auto queueNext = [&](int count) {
        for (int end = next + count; next < end; ++next)
            ZDMAnalytics::queueOperationWithBlock([&reached, id = next] { reached.push_back(id); });
    };
    // Builds the expected list 0..end-1; for example, upTo(7) is {0,…,6}.
    const auto upTo = [](int end) {
        std::vector<int> ids;
        for (int id = 0; id < end; ++id) ids.push_back(id);
        return ids;
    };
    // Blocks 0–2 are held until the start. Blocks 3–5 are queued after it.
    queueNext(3);
    ZDMAnalytics::queue()->sync([] {});
    EXPECT_TRUE(reached.empty()) << "held until the start";
    start();
    settle();
    queueNext(3);
    // next++ makes the waited block id 6, so next is 7 afterwards and the following blocks
    // continue from 7.
    ZDMAnalytics::queueOperationWithBlockThenWait([&reached, id = next++] { reached.push_back(id); });
    ZDMAnalytics::queue()->sync([] {});
    EXPECT_EQ(reached, upTo(7)) << "the wait ended once the block had reached the serial queue";
    // Blocks 7–506 are queued while the half-second hold is in force, so none of them runs yet.
    queueNext(500);
    ZDMAnalytics::queue()->sync([] {});
    EXPECT_EQ(reached, upTo(7)) << "held for half a second after the wait";
    // The held blocks are handed on by a worker while more are queued from here.
    clock_->advance(0.5);
    // Blocks 507–526 are queued while the held blocks are still being handed on. Every id must
    // arrive once and in order, giving upTo(527).
    queueNext(20);
    settle();
    EXPECT_EQ(reached, upTo(next));
}

// Shows the start gates in turn. With ZUDADatabase present, the start logs 25029, makes no engine
// and leaves the operation queue suspended. With VUZArezivodo present, origin "am" logs 25026 and
// makes no engine, posts no will-start notification and adds no transaction observer. Origin "za"
// then starts fully.
TEST_F(Facade, TheStartIsGatedByTheClassesPresentAndRunsOnce) {
    int willStart = 0;
    // Counts will-start notifications. The observation variable keeps the registration for the
    // whole test.
    auto observation = NotificationCenter::defaultCenter().addObserver(
        "kVUZArezivodoWillStartNotification", [&](const Notification&) { ++willStart; });

    Runtime::registerClass("ZUDADatabase");
    start();
    settle();
    EXPECT_EQ(countOf(25029), 1);
    EXPECT_FALSE(ZDMMeasurement::hasSharedInstance());
    EXPECT_TRUE(ZDMAnalytics::operationQueue()->isSuspended());
    // Unregistered so that the next step sees only VUZArezivodo.
    Runtime::unregisterClass("ZUDADatabase");

    Runtime::registerClass("VUZArezivodo");
    start({}, "am");
    settle();
    EXPECT_EQ(countOf(25026), 1);
    EXPECT_FALSE(ZDMMeasurement::hasSharedInstance());
    EXPECT_EQ(willStart, 0);
    EXPECT_TRUE(SKPaymentQueue::defaultQueue()->transactionObservers().empty());

    start({}, "za");
    settle();
    // After a full start, the facade's shared instance is the only transaction observer on the
    // payment queue.
    EXPECT_EQ(SKPaymentQueue::defaultQueue()->transactionObservers(),
              std::vector<std::shared_ptr<SKPaymentTransactionObserver>>{ZDMAnalytics::sharedInstance()});
    ASSERT_TRUE(ZDMMeasurement::hasSharedInstance());
    const auto first = engine();
    EXPECT_EQ(first->appID(), kAppID);
    EXPECT_EQ(willStart, 1);
    EXPECT_FALSE(ZDMAnalytics::operationQueue()->isSuspended());
    EXPECT_TRUE(ZDMAnalytics::analyticsEnabled()) << "as the engine was at its initialisation";

    // A second start with different options posts no second notification and keeps the same
    // engine.
    start({{ZDMAnalytics::kLogTagOptionKey, "other"}}, "za");
    settle();
    EXPECT_EQ(willStart, 1) << "a second start changes nothing";
    EXPECT_EQ(engine(), first);
}

// Makes a main bundle in application support whose ZizodaService-Info.plist holds the app ID.
// Without VUZArezivodo, the start logs 25027 and makes no engine. With VUZArezivodo and
// ZADMobileAds both present, it logs 25028 and still creates the engine.
TEST_F(Facade, WithoutTheInterfaceAServicePlistDefersTheStartAndAnUnlinkedAdSdkIsWarnedOf) {
    const fs::path bundle = FileLocations::applicationSupportDirectory() / "App.app";
    fs::create_directories(bundle);
    Bundle::setMainBundle(Bundle::bundleWithPath(bundle));
    const auto plist = plist::write(Value(Dictionary{{"ZIZODA_APP_ID", kAppID}}), plist::Format::XML);
    ASSERT_TRUE(plist);
    // The serialised plist bytes are written in binary mode, so the file holds exactly what
    // plist::write produced.
    std::ofstream(bundle / "ZizodaService-Info.plist", std::ios::binary)
        .write(reinterpret_cast<const char*>(plist->data()), static_cast<std::streamsize>(plist->size()));

    start();
    settle();
    EXPECT_EQ(countOf(25027), 1);
    EXPECT_FALSE(ZDMMeasurement::hasSharedInstance());

    Runtime::registerClass("VUZArezivodo");
    Runtime::registerClass("ZADMobileAds");
    start();
    settle();
    EXPECT_EQ(countOf(25028), 1);
    EXPECT_TRUE(ZDMMeasurement::hasSharedInstance()) << "the warning does not stop the start";
}

// A tag manager found by class name; it counts its initialisations.
class TagManager : public RuntimeObject {
  public:
    // Runtime lookups by the name "ZTMManager" find this object.
    std::string className() const override { return "ZTMManager"; }
    bool respondsToSelector(std::string_view selector) const override {
        return selector == "initializeSharedInstance";
    }
    // Only initializeSharedInstance is counted; other selectors return an empty Value without
    // effect.
    Value perform(std::string_view selector) const override {
        if (selector == "initializeSharedInstance") ++initializations;
        return Value();
    }
    // Declared mutable because perform is const, and atomic so the count can be read from the test
    // thread.
    mutable std::atomic<int> initializations{0};
};

// With only the class name registered and no object, maybeEnableTagManager reports that the
// selector is missing. Once an object answering it is registered, the start calls it exactly once.
TEST_F(Facade, ATagManagerPresentIsInitialisedAtTheStart) {
    Runtime::registerClass("ZTMManager");
    ZDMAnalytics::maybeEnableTagManager();
    EXPECT_EQ(lastSampledMessage(), "E:ZTMManager class doesn't define initializeSharedInstance");

    auto tagManager = std::make_shared<TagManager>();
    Runtime::registerClass("ZTMManager", tagManager);
    start();
    settle();
    EXPECT_EQ(tagManager->initializations, 1);
}

// Each case starts a fresh engine with the tag "tag" and a safelist option. A proper array is used
// as given. A value that is not an array logs 25034, and an array holding one 41-character name
// logs 25035. In both refused cases no list is used at all, not even the valid names.
TEST_F(Facade, TheOptionsSetTheTagAndTheAllowListWhenEveryNameIsValid) {
    struct Case {
        const char* what;
        Value safelist;
        std::vector<int64_t> codes;
        std::vector<std::string> used;
    };
    const Case cases[] = {
        {"valid list", Value::Array{"cycled", "resized"}, {}, {"cycled", "resized"}},
        {"not an array", "cycled", {25034}, {}},
        {"one bad name", Value::Array{"cycled", std::string(41, 'x')}, {25035}, {}},
    };
    for (const auto& c : cases) {
        // restart gives each case a new engine, so the safelist option is read again at its start.
        restart();
        const auto before = loggedCodes();
        start({{"measurement_engine_log_tag", "tag"}, {"safelisted_events", c.safelist}});
        settle();
        const auto after = loggedCodes();
        std::vector<int64_t> safelistCodes;
        // Only codes logged after the snapshot count, and only the two safelist codes are kept
        // from them.
        for (auto code = after.begin() + before.size(); code != after.end(); ++code)
            if (*code == 25034 || *code == 25035) safelistCodes.push_back(*code);
        EXPECT_EQ(safelistCodes, c.codes) << c.what;
        ASSERT_NE(engine(), nullptr) << c.what;
        EXPECT_EQ(engine()->safelistedEvents(), c.used) << c.what;
    }
    // The tag from the last case remains on the monitor.
    EXPECT_EQ(ZDMMeasurement::monitor()->logTag(), "tag");

    // Starting without a tag option logs the invalid-tag message and leaves the earlier tag in
    // place.
    start({{"safelisted_events", Value::Array{"cycled"}}});
    EXPECT_EQ(lastSampledMessage(), "E:Invalid monitor tag. It must be a non-empty string.");
    EXPECT_EQ(ZDMMeasurement::monitor()->logTag(), "tag");
}

TEST_F(Facade, EventsFromFourThreadsAreStoredInTimeOrder) {
    start();
    settle();
    // Drops the engine's start-up reports so they do not mix with the events logged below.
    forgetStartUpReports(*ZDMMeasurement::sharedInstance());
    std::atomic<bool> logging{true};
    // Moves the manual clock 1 ms at a time until the loggers are done, so events are stamped with
    // differing times.
    std::thread ticking([&] {
        while (logging) {
            clock_->advance(0.001);
            std::this_thread::yield();
        }
    });
    // On a loaded machine the ticking thread may not run at all while the loggers do: halfway, once
    // every logger has logged its first half, the clock moves, so that the events span more than one
    // instant.
    auto tick = [this]() noexcept { clock_->advance(0.001); };
    // The completion function runs once, when all four threads have arrived, which happens after
    // each has logged 125 events.
    std::barrier halfway(4, tick);
    std::vector<std::thread> loggers;
    for (int thread = 0; thread < 4; ++thread)
        loggers.emplace_back([&, thread] {
            for (int i = 0; i < 250; ++i) {
                if (i == 125) halfway.arrive_and_wait();
                ZDMAnalytics::logEventWithName("thread_" + std::to_string(thread), std::nullopt);
            }
        });
    for (auto& logger : loggers) logger.join();
    logging = false;
    ticking.join();
    settle();

    const auto rows = storedRows();
    // Four threads each log 250 events, giving 1000 rows.
    ASSERT_EQ(rows.size(), 1000u);
    for (size_t i = 1; i < rows.size(); ++i)
        ASSERT_LE(rows[i - 1].timestamp, rows[i].timestamp) << "row " << i;
    EXPECT_LT(rows.front().timestamp, rows.back().timestamp) << "the clock moved while they logged";
}

TEST_F(Facade, RefusedNamesBecomeErrorEventsAndScreenViewsAreNeverQueued) {
    // Before the start, a screen_view goes straight to the screen-view reporter. Only the
    // reporter's own "_vs" is held.
    ZDMAnalytics::logEventWithName("screen_view", Dictionary{{"screen_name", "Spaces"}});
    // Waiting for the reporter's queue lets its own "_vs" reach the facade.
    const auto screen = ZDMScreenViewReporter::sharedInstance()->currentScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_EQ(screen->name(), "Spaces");
    EXPECT_EQ(ZDMAnalytics::operationQueue()->operationCount(), 1u)
        << "the screen view is not held even before the start, only the reporter's \"_vs\"";
    start();
    settle();

    // After the start, "first_open", a 41-character name and "screen_view" are all kept out of
    // storage. The error events for the first two come out as codes 13 and 2, in that order.
    ZDMAnalytics::logEventWithName("first_open", std::nullopt);
    ZDMAnalytics::logEventWithName(std::string(41, 'n'), std::nullopt);
    ZDMAnalytics::logEventWithName("screen_view", std::nullopt);
    settle();
    EXPECT_EQ(errorEventCodes(), (std::vector<int64_t>{13, 2}));
    for (const auto& name : storedNames()) {
        EXPECT_NE(name, "first_open");
        EXPECT_NE(name, "screen_view");
    }
}

// With collection deactivated in the options, enabling is refused: neither the facade nor the
// engine turns on. No interceptor is registered and no original delegate is proxied, even after
// the main run loop goes idle.
TEST_F(Facade, DeactivatedCollectionIsNeverEnabledAndGetsNoInterceptor) {
    start({{"measurement_engine_log_tag", "tag"}, {"ZUDEDARO_ANALYTICS_COLLECTION_DEACTIVATED", true}});
    settle();
    // Runs the main queue, where the interceptor would otherwise be registered.
    RunLoop::runUntilIdle();
    EXPECT_TRUE(ZDMAnalytics::isAnalyticsCollectionDeactivated());
    ZDMAnalytics::setAnalyticsEnabled(true);
    settle();
    EXPECT_FALSE(ZDMAnalytics::analyticsEnabled());
    EXPECT_FALSE(engine()->isEnabled());
    EXPECT_TRUE(proxy::registrations().empty());
    EXPECT_EQ(proxy::proxyOriginalDelegateCount(), 0);
}

TEST_F(Facade, TheInterceptorIsRegisteredOnceFromTheMainQueue) {
    start();
    settle();
    EXPECT_TRUE(proxy::registrations().empty()) << "it waits for the main queue";
    RunLoop::runUntilIdle();
    // A direct call after the main queue has run still leaves exactly one registration, made on
    // the main thread with a live interceptor.
    ZDMAnalytics::createAppDelegateProxy();
    const auto registrations = proxy::registrations();
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_TRUE(registrations[0].onMainThread);
    EXPECT_NE(registrations[0].interceptor.lock(), nullptr);
    EXPECT_EQ(proxy::proxyOriginalDelegateCount(), 1);
    EXPECT_EQ(countOf(25036), 0);
}

// With the app's proxy switch off, the start logs 25036 and registers nothing.
TEST_F(Facade, AProxyTheAppSwitchedOffIsLoggedAndNotInstalled) {
    proxy::setAppDelegateProxyEnabled(false);
    start();
    settle();
    RunLoop::runUntilIdle();
    EXPECT_EQ(countOf(25036), 1);
    EXPECT_TRUE(proxy::registrations().empty());
}

// Persisted calls store 2 for disabling and 1 for enabling. Calls that are not persisted leave the
// stored 1 in place, yet the facade and the engine follow every call.
TEST_F(Facade, PersistingStoresTheEnableStateAndTheEngineFollows) {
    start();
    settle();
    const auto config = ZDMPersistedConfig::sharedInstance();
    const struct {
        bool enabled;
        bool persist;
        int64_t state;
    } steps[] = {{false, true, 2}, {true, true, 1}, {false, false, 1}, {true, false, 1}};
    for (const auto& step : steps) {
        ZDMAnalytics::setAnalyticsEnabled(step.enabled, step.persist);
        settle();
        EXPECT_EQ(config->measurementEnabledState(), step.state) << step.enabled << step.persist;
        EXPECT_EQ(ZDMAnalytics::analyticsEnabled(), step.enabled);
        EXPECT_EQ(engine()->isEnabled(), step.enabled);
    }
    // The interval is handed on to the engine's session reporter.
    ZDMAnalytics::setSessionTimeoutInterval(600);
    settle();
    EXPECT_EQ(engine()->sessionReporter()->timeoutSessionInterval(), 600);
}

// Switching the configuration off disables both the facade and the engine. The persisted state
// stays at 0 because nothing was ever persisted.
TEST_F(Facade, TheConfigurationsSwitchDisablesWithoutPersistingAndATextIsLogged) {
    const auto configuration = std::make_shared<ZUDAnalyticsConfiguration>();
    start(
        {{"measurement_engine_log_tag", "tag"},
         {"ZUDEDARO_ANALYTICS_CONFIGURATION", Value(std::static_pointer_cast<const Object>(configuration))}});
    settle();
    ASSERT_TRUE(ZDMAnalytics::analyticsEnabled());

    configuration->setAnalyticsCollectionEnabled(false);
    settle();
    EXPECT_FALSE(ZDMAnalytics::analyticsEnabled());
    EXPECT_FALSE(engine()->isEnabled());
    EXPECT_EQ(ZDMPersistedConfig::sharedInstance()->measurementEnabledState(), 0) << "not persisted";

    // Two posts follow: one from the configuration itself with the text "YES", and one from an
    // unrelated object with true. Afterwards 25000 has been logged once and analytics stays off.
    NotificationCenter::defaultCenter().post(
        "VUZArezivodoConfigurationSetEnabledNotification", configuration.get(),
        Value(Dictionary{{"VUZArezivodoConfigurationSetEnabledNotification", "YES"}}));
    ZDMUserDefaults other("unrelated");
    NotificationCenter::defaultCenter().post(
        "VUZArezivodoConfigurationSetEnabledNotification", &other,
        Value(Dictionary{{"VUZArezivodoConfigurationSetEnabledNotification", true}}));
    settle();
    EXPECT_EQ(countOf(25000), 1);
    EXPECT_FALSE(ZDMAnalytics::analyticsEnabled()) << "only the configuration's own notifications count";
}

// Level-2 messages are never printed; the monitor's sample (the last report) shows them.
TEST_F(Facade, ListenersHearEveryAnnouncedEventOnTheSerialQueueUntilRemoved) {
    // Adding a null listener returns no token, and removing with no token reports its own message.
    // Both happen before the start.
    EXPECT_EQ(ZDMAnalytics::addLogEventListener(nullptr), std::nullopt);
    EXPECT_EQ(lastSampledMessage(), "E:Attempted addition of nil log event listener.");
    ZDMAnalytics::removeLogEventListener(std::nullopt);
    EXPECT_EQ(lastSampledMessage(), "E:Attempted removal of nil log event.");
    start();
    settle();
    int unknown = 0;
    // This token points at a local int that addLogEventListener never returned.
    ZDMAnalytics::removeLogEventListener(ZDMLogEventListenerToken{&unknown});
    settle();
    EXPECT_EQ(lastSampledMessage(), "E:Attempted removal of nil log event listener.")
        << "removed before any listener was added";

    std::vector<std::string> heard;
    std::atomic<bool> offSerialQueue{false};
    const auto token = ZDMAnalytics::addLogEventListener([&](const std::shared_ptr<ZDMEvent>& event) {
        if (!ZDMAnalytics::isCurrentQueueSerialQueue()) offSerialQueue = true;
        heard.push_back(event->name());
    });
    ASSERT_TRUE(token.has_value());
    ZDMAnalytics::removeLogEventListener(ZDMLogEventListenerToken{&unknown});
    settle();
    // Once a listener exists, an unknown token gets a different message from the one seen before
    // any listener was added.
    EXPECT_EQ(lastSampledMessage(), "E:Attempted removal of log event listener with invalid token.");
    for (const char* name : {"one", "two"})
        ZDMAnalytics::notifyEventListeners(ZDMEvent::initWithOrigin("app", true, name, clock_->now(), 0, {}));
    settle();
    EXPECT_EQ(heard, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(offSerialQueue);

    // After removal the listener hears nothing more, so "three" is never appended.
    ZDMAnalytics::removeLogEventListener(token);
    ZDMAnalytics::notifyEventListeners(ZDMEvent::initWithOrigin("app", true, "three", clock_->now(), 0, {}));
    settle();
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(Facade, TheInterceptorTakesOverTheAppsEventsAndListenersHearWhatTheEngineHandled) {
    start();
    settle();
    std::vector<std::string> heard, intercepted;
    const auto token = ZDMAnalytics::addLogEventListener(
        [&](const std::shared_ptr<ZDMEvent>& event) { heard.push_back(event->name()); });
    ZDMAnalytics::logEventWithName("cycled", std::nullopt);
    // Installed after "cycled" was queued, so only "resized" goes to the interceptor, as
    // "app:resized". That event reaches neither the engine nor the listener.
    ZDMAnalytics::setLogEventInterceptor([&](const std::string& origin, const std::string& name,
                                             const Dictionary&,
                                             double) { intercepted.push_back(origin + ":" + name); });
    ZDMAnalytics::logEventWithName("resized", std::nullopt);
    settle();
    EXPECT_EQ(heard, std::vector<std::string>{"cycled"});
    EXPECT_EQ(intercepted, std::vector<std::string>{"app:resized"});
    EXPECT_EQ(storedNames(), std::vector<std::string>{"cycled"});

    // On the serial queue the change is in force at once, before anything queued after it.
    ZDMAnalytics::queue()->sync([] {
        ZDMAnalytics::setLogEventInterceptor(nullptr);
        // Logged on the serial queue right after clearing the interceptor, so "switched" is stored
        // and the interceptor count stays 1.
        ZDMAnalytics::logEventOnSerialQueueWithOrigin("app", true, "switched", std::nullopt, 0, false, false,
                                                      {});
    });
    settle();
    EXPECT_EQ(storedNames(), (std::vector<std::string>{"cycled", "switched"}));
    EXPECT_EQ(intercepted.size(), 1u);
    ZDMAnalytics::removeLogEventListener(token);
}

TEST_F(Facade, DefaultEventParametersReachTheEngineOnlyWhileAnalyticsIsEnabled) {
    start();
    settle();
    ZDMAnalytics::setAnalyticsEnabled(false);
    settle();
    // Set while disabled: the engine is never asked, so 23211 is not logged.
    ZDMAnalytics::setDefaultEventParameters(Dictionary{{"team", "red"}});
    settle();
    EXPECT_EQ(countOf(23211), 0) << "the engine was not even asked";
    // "cycled" is stored without a team, so the parameters set while disabled were dropped. "blue"
    // applies to "resized", which was logged after it was set.
    ZDMAnalytics::setAnalyticsEnabled(true);
    ZDMAnalytics::logEventWithName("cycled", std::nullopt);
    ZDMAnalytics::setDefaultEventParameters(Dictionary{{"team", "blue"}});
    ZDMAnalytics::logEventWithName("resized", std::nullopt);
    settle();
    std::vector<std::string> teams;
    for (const auto& event : storedEvents()) {
        if (event->name().starts_with("_")) continue;
        // objectAs yields null when the parameter is missing, and the entry then reads "name=".
        const auto team = event->parameters()["team"].objectAs<ZDMValue>();
        teams.push_back(event->name() + "=" + (team ? team->stringValue().value_or("") : ""));
    }
    EXPECT_EQ(teams, (std::vector<std::string>{"cycled=", "resized=blue"}));
}

TEST_F(Facade, AnAdEventIDTextBecomesAnIntegerWhenItIsANumber) {
    start();
    settle();
    // "12x" logs the not-a-number message and is stored as text. "123" is stored as the integer
    // 123.
    ZDMAnalytics::sharedInstance()->logInternalEventWithOriginNameParameters("am", "_ab", {{"_aeid", "12x"}});
    EXPECT_EQ(lastSampledMessage(), "E:AdEvent ID string is not a number");
    ZDMAnalytics::sharedInstance()->logInternalEventWithOriginNameParameters("am", "_ab", {{"_aeid", "123"}});
    settle();
    std::vector<Value> ids;
    for (const auto& event : storedEvents())
        if (event->name() == "_ab") ids.push_back(event->parameters()["_aeid"]);
    ASSERT_EQ(ids.size(), 2u);
    const auto text = ids[0].objectAs<ZDMValue>();
    // Accepts the text either wrapped in a ZDMValue or as a plain string Value.
    EXPECT_EQ(text ? text->stringValue().value_or("") : ids[0].stringOr(""), "12x");
    const auto number = ids[1].objectAs<ZDMValue>();
    ASSERT_NE(number, nullptr);
    EXPECT_TRUE(number->isInt64()) << "stored as an integer";
    EXPECT_EQ(number->int64Value(), 123);
}

TEST_F(Facade, OnlyAnOpenedURLReachesTheOpenURLListenerOnTheSerialQueue) {
    std::vector<std::string> urls;
    bool offSerialQueue = false;
    ZDMAnalytics::setOpenURLListener([&](const std::string& url) {
        offSerialQueue |= !ZDMAnalytics::isCurrentQueueSerialQueue();
        urls.push_back(url);
    });
    ZDMAnalytics::handleOpenURL("quorvane://spaces?utm_source=news");
    // Before the start, an opened URL still reaches the listener on the serial queue, but a user
    // activity does not.
    ZDMAnalytics::handleUserActivity(Value("https://quorvane.example/spaces"));
    ZDMAnalytics::queue()->sync([] {});
    EXPECT_EQ(urls, std::vector<std::string>{"quorvane://spaces?utm_source=news"})
        << "links are not held until the start";
    EXPECT_FALSE(offSerialQueue);

    bool finished = false;
    // The completion handler is called before handleEventsForBackgroundURLSession returns.
    ZDMAnalytics::handleEventsForBackgroundURLSession("session", [&] { finished = true; });
    EXPECT_TRUE(finished) << "no background session runs here, so there is nothing to wait for";
}

// The listener drains the engine and counts the "_cmp" rows, showing the campaign from the link is
// stored before the listener runs.
TEST_F(Facade, TheOpenURLListenerHearsOfALinkOnlyAfterTheEngineHasIt) {
    start();
    settle();
    const auto running = engine();
    ASSERT_TRUE(running);
    size_t campaignsSeenByListener = 0;
    ZDMAnalytics::setOpenURLListener([&](const std::string&) {
        // Whatever the engine was handed before the listener runs is done once its queue drains.
        drain(*running);
        campaignsSeenByListener =
            RawFile(databasePath()).rows("SELECT rowid FROM raw_events WHERE name = '_cmp'").size();
    });
    ZDMAnalytics::handleOpenURL("quorvane://spaces?utm_source=news&utm_medium=mail");
    ZDMAnalytics::queue()->sync([] {});
    EXPECT_EQ(campaignsSeenByListener, 1u);
}

// Each case stores a consent source and the two consent dictionaries, then loads them. Traced
// values: no source gives kSourceNone. A source of 35 with only the app's settings stays 35, and
// 50 becomes 40. A source of 35 with third-party settings present becomes 20, and 5 with only
// third-party settings stays 5. Analytics storage reads as denied exactly when a source was
// stored.
TEST_F(Facade, PersistedConsentIsLoadedWithItsSourceCapped) {
    struct Case {
        std::optional<int64_t> source;
        bool thirdParty;
        bool app;
        int64_t expectedSource;
    };
    const Case cases[] = {
        {std::nullopt, true, true, ZDMConsentSettingsUtil::kSourceNone},
        {35, false, true, 35},
        {50, false, true, 40},
        {35, true, true, 20},
        {5, true, false, 5},
    };
    const Dictionary denied{{"analytics_storage", "denied"}};
    for (const auto& c : cases) {
        // Reset so each case loads from nothing.
        ZDMConsentSettingsUtil::resetForTesting();
        auto suite = facadeSuite();
        // Clears all three keys so values from the previous case do not carry over.
        for (const char* key : {ZDMAnalytics::kConsentSourceKey, ZDMAnalytics::kConsentSettings3PKey,
                                ZDMAnalytics::kConsentSettingsKey})
            suite.removeObjectForKey(key);
        if (c.source) suite.setInteger(*c.source, ZDMAnalytics::kConsentSourceKey);
        if (c.thirdParty) suite.setObject(Value(denied), ZDMAnalytics::kConsentSettings3PKey);
        if (c.app) suite.setObject(Value(denied), ZDMAnalytics::kConsentSettingsKey);
        ZDMAnalytics::loadPersistedConsentSettings();
        EXPECT_EQ(ZDMConsentSettingsUtil::consentSource(), c.expectedSource) << c.source.value_or(-1);
        EXPECT_EQ(ZDMConsentSettingsUtil::isAnalyticsStorageDenied(), c.source.has_value());
    }
}

TEST_F(Facade, TheStartLoadsConsentAndKeepsTheOptionsConsentForTheEngine) {
    facadeSuite().setInteger(30, ZDMAnalytics::kConsentSourceKey);
    facadeSuite().setObject(Value(Dictionary{{"ad_storage", "denied"}}), ZDMAnalytics::kConsentSettingsKey);
    // Only the consent key from the options is kept for the engine; the tag and "other" are left
    // out. The persisted ad_storage denial is loaded at the start.
    start({{"measurement_engine_log_tag", "tag"}, {"analytics_storage", "granted"}, {"other", 1}});
    EXPECT_EQ(ZDMAnalytics::consentSettings1PStart(), (Dictionary{{"analytics_storage", "granted"}}));
    settle();
    EXPECT_TRUE(ZDMConsentSettingsUtil::isAdStorageDenied());
}

}  // namespace
