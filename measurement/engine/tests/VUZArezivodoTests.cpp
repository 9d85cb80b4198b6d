/*
 * Tests the static interface the core library finds by name and starts on configure. Covered here:
 * which calls it refuses before configure and the monitor codes it logs, detection of values the
 * runtime marks as unbridgeable, the start options it builds, what it hands the facade on start, a
 * repeated start, calls passed straight to the facade, and its glue subclasses. The fixture
 * registers the measurement hooks on construction. On destruction it waits for idle, resets the
 * facade, the measurement and the installations failure, and unregisters both runtime classes.
 * Each test therefore starts unconfigured.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "measurement/engine/VUZArezivodo.h"
#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMMeasurementIdle.h"
#include "measurement/engine/ZUDAMeasurement.h"
#include "measurement/engine/ZUDAScreenViewReporter.h"
#include "measurement/engine/tests/StoredRawEvents.h"
#include "measurement/foundation/ZDMConditionalUserProperty.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/foundation/ZDMIdentifiers.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/foundation/tests/MonitorFixture.h"
#include "platform/dispatch/BackgroundActivity.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Runtime.h"
#include "platform/zudedaro/ZUDApp.h"
#include "platform/zudedaro/ZUDInstallations.h"
#include "platform/zudedaro/ZUDVersion.h"
#include "testing/Eventually.h"

namespace {
// Used both to configure the default app and as the app ID the facade is expected to receive.
constexpr const char* kAppID = "1:100000000000:macos:0000000000000001";

// An application value of the language's own that has no object counterpart.
class BoxedValue final : public Object {
  public:
    // Reports the class name the interface treats as unbridgeable; detection only matches it while
    // that name is registered with the runtime.
    std::string className() const override { return VUZArezivodo::kUnbridgeableValueClassName; }
};

class OtherObject final : public Object {
  public:
    // An object whose class name differs, showing that only the one registered name counts.
    std::string className() const override { return "OtherObject"; }
};

class AnalyticsInterface : public SharedMonitorFixture {
  protected:
    AnalyticsInterface() { registerMeasurementHooks(); }
    // Waits for idle before resetting, so engine work still queued does not run against the reset
    // state. The classes are unregistered because runtime registration is process-wide.
    ~AnalyticsInterface() override {
        ZDMWaitUntilMeasurementIdle(20);
        ZDMAnalytics::resetForTesting();
        ZDMMeasurement::resetSharedInstance();
        ZUDInstallations::installations()->setFailureForTesting(std::nullopt);
        Runtime::unregisterClass(VUZArezivodo::kUnbridgeableValueClassName);
        // The engine's own tests run without the interface unless they register it.
        Runtime::unregisterClass(VUZArezivodo::kClassName);
    }

    // The core library's configure: it finds the interface by name and starts it.
    static void configure() { ZUDApp::configureWithOptions(ZUDOptions{kAppID}); }
    static void settle() { ASSERT_TRUE(ZDMWaitUntilMeasurementIdle(20)); }
    // Reads the raw events straight from the measurement database file, showing what was stored
    // rather than what was accepted.
    static std::vector<StoredRawEvent> stored() {
        return storedRawEvents(ZDMMeasurementSupportFilePath(ZDMMeasurement::kDatabaseName));
    }
    // The stored events of one name.
    static std::vector<StoredRawEvent> stored(const std::string& name) {
        auto events = stored();
        std::erase_if(events, [&](const StoredRawEvent& event) { return event.name != name; });
        return events;
    }
    std::vector<LoggedLine> linesWithCode(int64_t code) {
        // Flushes the monitor first, so lines it still holds reach the logger before they are
        // filtered by code.
        flush(*monitor_);
        auto lines = logger_->lines();
        std::erase_if(lines, [&](const LoggedLine& line) { return line.code != code; });
        return lines;
    }
    int64_t countOf(int64_t code) { return static_cast<int64_t>(linesWithCode(code).size()); }
};

// Before configure the event is refused with code 25018 at level 3, naming the event. After
// configure the same call stores it with origin app, and the count of 25018 stays at one.
TEST_F(AnalyticsInterface, EventBeforeConfigureIsDroppedWithItsNameAndAfterItStoredWithOriginApp) {
    VUZArezivodo::logEventWithName("cycled", std::nullopt);
    const auto dropped = linesWithCode(25018);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].level, 3);
    EXPECT_EQ(dropped[0].message, "Event not logged. Call +[ZUDApp configure]: cycled");

    configure();
    VUZArezivodo::logEventWithName("cycled", std::nullopt);
    settle();
    EXPECT_EQ(stored("cycled"), (std::vector<StoredRawEvent>{{"cycled", "app"}}));
    EXPECT_EQ(countOf(25018), 1);
}

// Only events, user properties, e-mail addresses and phone numbers ask whether the default app is
// configured; each refusal names what was refused.
TEST_F(AnalyticsInterface, UserDataBeforeConfigureIsRefusedWithItsOwnCode) {
    struct Case {
        std::function<void()> call;
        int64_t code;
        std::string message;
    } cases[] = {
        {[] { VUZArezivodo::setUserPropertyString("grid", "layout"); }, 25019,
         "User property not set. Call +[ZUDApp configure]: layout"},
        {[] { VUZArezivodo::initiateOnDeviceConversionMeasurementWithEmailAddress("a@b.example"); }, 25051,
         "Email address not set. Call +[ZUDApp configure]"},
        {[] { VUZArezivodo::initiateOnDeviceConversionMeasurementWithPhoneNumber(std::nullopt); }, 25052,
         "Phone number not set. Call +[ZUDApp configure]"},
    };
    // All calls are made before configure, then each code is checked for exactly one line. After
    // configure the calls are repeated, and every count stays at one, so configured calls log none
    // of these codes.
    for (const auto& c : cases) c.call();
    for (const auto& c : cases) {
        const auto lines = linesWithCode(c.code);
        ASSERT_EQ(lines.size(), 1u) << c.code;
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[0].message, c.message);
    }
    configure();
    for (const auto& c : cases) c.call();
    for (const auto& c : cases) EXPECT_EQ(countOf(c.code), 1) << c.code;
}

TEST_F(AnalyticsInterface, UnbridgeableValueIsFoundAtAnyDepthOnlyWhileItsClassIsRegistered) {
    const Value boxed(Value::ObjectPtr(std::make_shared<BoxedValue>()));
    const Value nested(Dictionary{{"a", Value::Array{Value(Dictionary{{"b", boxed}})}}});
    const Value plain(Dictionary{{"a", Value::Array{Value(Dictionary{{"b", "text"}}), 1}}, {"c", 2.5}});
    // The class is not yet registered, so even a boxed value nested in a dictionary, an array and
    // another dictionary is not found.
    EXPECT_FALSE(VUZArezivodoHasUnbridgeableValue(nested));

    Runtime::registerClass(VUZArezivodo::kUnbridgeableValueClassName);
    struct Case {
        Value parameters;
        bool unbridgeable;
    } cases[] = {
        {nested, true},
        {Value(Dictionary{{"b", boxed}}), true},
        {Value(Value::Array{1, Value::Array{boxed}}), true},
        {plain, false},
        {Value(Dictionary{}), false},
        {Value(Value::ObjectPtr(std::make_shared<OtherObject>())), false},
    };
    // Detection descends through dictionaries and arrays at any depth. Plain nested values, an
    // empty dictionary and an object of another class give false.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(VUZArezivodoHasUnbridgeableValue(cases[i].parameters), cases[i].unbridgeable) << i;
}

TEST_F(AnalyticsInterface, UnbridgeableValueIsReportedOnceAndTheEventStillLogged) {
    configure();
    const Value boxed(Value::ObjectPtr(std::make_shared<BoxedValue>()));
    const Dictionary parameters{{"a", Value::Array{Value(Dictionary{{"b", boxed}})}}, {"c", boxed}};

    VUZArezivodo::logEventWithName("with_box", parameters);
    settle();
    // While the class is unregistered, nothing is reported and the event is stored as usual.
    EXPECT_EQ(countOf(25040), 0);
    EXPECT_EQ(stored("with_box").size(), 1u);

    Runtime::registerClass(VUZArezivodo::kUnbridgeableValueClassName);
    VUZArezivodo::logEventWithName("with_box", parameters);
    settle();
    // The parameters hold the boxed value twice, nested and under c, yet one call logs a single
    // 25040 line at level 3.
    const auto lines = linesWithCode(25040);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].message,
              "Unbridgeable Swift type logged in parameters. Break on "
              "__VUZAREZIVODO_UNBRIDGEABLE_SWIFT_VALUE_ERROR__ to debug.");
    // The event is stored both times, so the report never blocks logging.
    EXPECT_EQ(stored("with_box"), (std::vector<StoredRawEvent>{{"with_box", "app"}, {"with_box", "app"}}));
}

TEST_F(AnalyticsInterface, StartOptionsHoldTheFourKeysInOrderWithoutAnAbsentConfiguration) {
    const auto configuration = std::make_shared<ZUDAnalyticsConfiguration>();
    ZUDOptions options{kAppID};
    options.isAnalyticsCollectionDeactivated = true;
    options.isAnalyticsCollectionEnabled = false;

    const Dictionary withConfiguration = VUZArezivodoStartOptions(configuration, options);
    // The keys come in this fixed order. With a null configuration the configuration key is left
    // out rather than stored empty, and the other three keep their order.
    EXPECT_EQ(withConfiguration.keys(),
              (std::vector<std::string>{
                  "ZUDEDARO_ANALYTICS_CONFIGURATION", "ZUDEDARO_ANALYTICS_COLLECTION_DEACTIVATED",
                  "ZUDEDARO_ANALYTICS_COLLECTION_ENABLED", "measurement_engine_log_tag"}));
    // The options hold the same configuration object, compared by pointer.
    EXPECT_EQ(withConfiguration["ZUDEDARO_ANALYTICS_CONFIGURATION"].asObject().get(), configuration.get());
    EXPECT_EQ(withConfiguration["ZUDEDARO_ANALYTICS_COLLECTION_DEACTIVATED"], Value(true));
    EXPECT_EQ(withConfiguration["ZUDEDARO_ANALYTICS_COLLECTION_ENABLED"], Value(false));
    EXPECT_EQ(withConfiguration["measurement_engine_log_tag"], Value(kZUDLoggerAnalytics));

    EXPECT_EQ(
        VUZArezivodoStartOptions(nullptr, options).keys(),
        (std::vector<std::string>{"ZUDEDARO_ANALYTICS_COLLECTION_DEACTIVATED",
                                  "ZUDEDARO_ANALYTICS_COLLECTION_ENABLED", "measurement_engine_log_tag"}));
}

// The facade takes the app ID as the service plist's, the origin for the identifiers and the tag for
// the monitor's lines; the engine reports the core library's version.
TEST_F(AnalyticsInterface, StartHandsTheFacadeTheAppIDOriginZaAndTheLoggerTag) {
    configure();
    settle();
    EXPECT_EQ(ZDMIdentity::sharedInstance()->appIDFromZOR(), kAppID);
    EXPECT_EQ(ZDMIdentifiers::sharedInstance()->origin(), "za");
    EXPECT_EQ(monitor_->logTag(), kZUDLoggerAnalytics);

    // The start is logged exactly once under 23007.
    const auto started = linesWithCode(23007);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].message, "Analytics v.10.13.0 started");
    EXPECT_EQ(VUZArezivodo::topLevelVersion(), ZUDZudedaroVersion());
    ASSERT_NE(ZDMMeasurement::sharedInstance(), nullptr);
    // The glue measurement's shared instance is the engine's own.
    EXPECT_EQ(ZUDAMeasurement::sharedInstance(), ZDMMeasurement::sharedInstance());
}

// A second start with failing installation requests clears the installation ID and logs one 25038
// at level 4. A later installation-ID change posts one more failed request, taking the count from
// one to two. So both starts together leave a single observer. The will-start notification is
// counted once across both starts.
TEST_F(AnalyticsInterface, SecondStartRefreshesTheInstallationIDAndKeepsOneObserver) {
    std::atomic<int> willStart{0};
    auto observation = NotificationCenter::defaultCenter().addObserver(
        ZDMAnalytics::kWillStartNotification, [&](const Notification&) { ++willStart; });
    configure();
    const auto identity = ZDMIdentity::sharedInstance();
    // Waits until the first start has fetched an installation ID, so the failure set next can only
    // affect the second start.
    ASSERT_TRUE(eventually([&] { return identity->zudedaroInstallationID().has_value(); }));

    // From now on every request fails, so each one shows as one 25038.
    auto installations = ZUDInstallations::installations();
    installations->setFailureForTesting(Error("ZUDInstallationsErrorDomain", 1, "offline"));
    const auto app = ZUDApp::defaultApp();
    VUZArezivodo::startWithConfiguration(app->analyticsConfiguration(), app->options());
    // The failure is logged before the identifier is cleared: wait for the identifier.
    ASSERT_TRUE(eventually([&] { return !identity->zudedaroInstallationID().has_value(); }));
    ASSERT_EQ(countOf(25038), 1);
    EXPECT_EQ(linesWithCode(25038)[0].level, 4);

    NotificationCenter::defaultCenter().post(ZUDInstallationIDDidChangeNotification);
    // The observer's request runs as background activity, so the count is checked only after that
    // activity is idle.
    ASSERT_TRUE(BackgroundActivity::waitUntilIdle(20));
    EXPECT_EQ(countOf(25038), 2);
    EXPECT_EQ(willStart.load(), 1);
}

// Operations without checks of their own reach the facade unchanged.
TEST_F(AnalyticsInterface, UncheckedOperationsReachTheFacade) {
    configure();
    settle();
    VUZArezivodo::setAnalyticsCollectionEnabled(false);
    settle();
    EXPECT_FALSE(ZDMAnalytics::analyticsEnabled());
    // The disabled state is also written to the persisted config, not only to the running facade.
    EXPECT_EQ(ZDMPersistedConfig::sharedInstance()->measurementEnabledState(), 2) << "kept for next launches";

    std::atomic<bool> ran{false};
    // The block runs on the facade's serial queue, as the flag read inside it shows after
    // settling.
    VUZArezivodo::queueOperationWithBlock([&] { ran = ZDMAnalytics::isCurrentQueueSerialQueue(); });
    settle();
    EXPECT_TRUE(ran.load());

    EXPECT_TRUE(VUZArezivodo::addLogEventListener([](const std::shared_ptr<ZDMEvent>&) {}).has_value());
    // A null listener is not added, and no token comes back.
    EXPECT_FALSE(VUZArezivodo::addLogEventListener(nullptr).has_value());
    EXPECT_EQ(VUZArezivodo::loadTimestamp(), ZDMAnalytics::loadTimestamp());
    // The shared instance is the same object on every call.
    EXPECT_EQ(VUZArezivodo::sharedInstance(), VUZArezivodo::sharedInstance());
}

// The glue classes are the engine's classes under the names the connector uses.
TEST(GlueClasses, AreThinSubclassesOfTheEngineClasses) {
    // These base checks hold at compile time. The runtime check below shows the screen view
    // reporter's glue and engine classes share one instance.
    static_assert(std::is_base_of_v<ZDMMeasurement, ZUDAMeasurement>);
    static_assert(std::is_base_of_v<ZDMScreenViewReporter, ZUDAScreenViewReporter>);
    static_assert(std::is_base_of_v<ZDMConditionalUserProperty, ZUDAConditionalUserProperty>);
    static_assert(std::is_base_of_v<ZDMEvent, ZADERodez>);
    static_assert(std::is_base_of_v<ZDMIdentifiers, ZUDAIdentifiers>);
    static_assert(std::is_base_of_v<ZDMUserAttribute, ZUDAUserAttribute>);
    static_assert(std::is_base_of_v<ZDMValue, ZUDAValue>);
    EXPECT_EQ(ZUDAScreenViewReporter::sharedInstance(), ZDMScreenViewReporter::sharedInstance());
}
}  // namespace
