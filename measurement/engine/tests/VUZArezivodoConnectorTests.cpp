// The connector other components reach the analytics library through: what it lets through to a
// real engine, what it answers, and what its listeners hear, on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "measurement/engine/VUZArezivodoConnector.h"
#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMAnalyticsState.h"
#include "measurement/engine/tests/FacadeFixture.h"
#include "measurement/foundation/ZDMConditionalUserProperty.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/zudedaro/ZUDApp.h"
#include "platform/zudedaro/ZUDComponentContainer.h"
#include "testing/SettledChild.h"

namespace {
// Wraps a measurement value as an object-valued Value, so tests can put engine values into
// parameter dictionaries; the simplification step turns them back into plain numbers or text, as
// the 3 checked later in AListenerHears shows.
Value measured(std::shared_ptr<const ZDMValue> value) {
    return Value(Value::ObjectPtr(std::move(value)));
}

// One delivery as a listener received it; `onMainThread` is taken at delivery time so tests can
// check which thread the connector calls listeners on.
struct Heard {
    std::string listener;
    std::string name;
    Dictionary parameters;
    bool onMainThread;
};

// A component's listener: records what it hears, on which thread.
class RecordingListener : public VUZArezivodoInteropListener {
  public:
    // The vector and mutex are the fixture's, held by reference, so every listener made in one
    // test appends to the one list in the order deliveries arrive, whichever listener gets them.
    RecordingListener(std::string label, std::vector<Heard>& heard, std::mutex& mutex)
        : label_(std::move(label)), heard_(heard), mutex_(mutex) {}
    void messageTriggered(const std::string& name, const Dictionary& parameters) override {
        // Deliveries can come from a thread other than the test's while heard() copies the list,
        // so both sides take the same mutex.
        std::lock_guard lock(mutex_);
        heard_.push_back({label_, name, parameters, DispatchQueue::isMainThread()});
    }

  private:
    std::string label_;
    std::vector<Heard>& heard_;
    std::mutex& mutex_;
};

class Connector : public FacadeFixture {
  protected:
    // Starts the facade before each test, so connector calls reach a running engine unless a test
    // resets it.
    void SetUp() override { startFacade(); }
    // The installed conditional requests are static and outlive the fixture; a test's
    // RecordedRequests captures `this` of a local object, so clearing them here keeps one test's
    // callbacks from being reached by a later test.
    ~Connector() override { VUZArezivodoConnector::installConditionalUserPropertyRequests({}); }

    // The stored events, each as name -> plain parameters.
    std::vector<std::pair<std::string, Dictionary>> stored() {
        // Passes each stored event's parameters through the connector's own simplification, so
        // assertions compare plain numbers and text rather than engine value objects.
        std::vector<std::pair<std::string, Dictionary>> out;
        for (const auto& event : storedEvents())
            out.emplace_back(event->name(), VUZArezivodoConnector::simplifiedParametersFromEventParameters(
                                                event->parameters()));
        return out;
    }
    std::shared_ptr<RecordingListener> listener(const std::string& label) {
        return std::make_shared<RecordingListener>(label, heard_, heardMutex_);
    }
    // Returns a copy taken under the lock, so a test can iterate over it while late deliveries may
    // still be appended.
    std::vector<Heard> heard() {
        std::lock_guard lock(heardMutex_);
        return heard_;
    }
    // Hands `events` to the facade's listeners as the engine does, then waits until they were told.
    void announce(const std::vector<std::shared_ptr<ZDMEvent>>& events) {
        // Each step waits for the stage the previous one queued. settle() drains the facade's work
        // triggered by the notifications. The empty sync drains the connector queue's hop.
        // runUntilIdle() runs the main-loop work where listeners are called. Without any one of
        // these, the assertions could run before the listeners hear anything.
        for (const auto& event : events) ZDMAnalytics::notifyEventListeners(event);
        settle();
        VUZArezivodoConnector::connectorQueue()->sync([] {});
        RunLoop::runUntilIdle();
    }
    static size_t facadeListenerCount() {
        // Settles first so register and unregister calls still pending on the facade queue have
        // been applied before counting.
        settle();
        size_t count = 0;
        // The listener list is read inside a sync on the facade's queue, where that state is used;
        // a null list counts as zero listeners.
        ZDMAnalytics::queue()->sync([&] {
            const auto& listeners = ZDMAnalyticsCurrentState()->listeners;
            count = listeners ? listeners->size() : 0;
        });
        return count;
    }
    static std::shared_ptr<ZDMEvent> event(const std::string& origin, const std::string& name,
                                           const Dictionary& parameters = {}) {
        // Every test event gets the same fixed timestamp, so only origin, name and parameters
        // differ between them.
        return ZDMEvent::initWithOrigin(origin, false, name, 1767225600, 0, parameters);
    }

    // A fresh connector per test, so registered listeners never carry over between tests.
    const std::shared_ptr<VUZArezivodoConnector> connector_ = std::make_shared<VUZArezivodoConnector>();
    std::mutex heardMutex_;
    std::vector<Heard> heard_;
};

// Of ten calls, four reach the store, in call order. Origins app, auto and am are refused for
// _cmp, which zcm and zdl may log. The names _e, _s and _iap are refused. A given _dbg or _r
// parameter refuses the event. The zcm and zdl events are marked with their own _cis value.
TEST_F(Connector, ComponentEventsAreFilteredByOriginNameAndParametersAndMarked) {
    // Absent parameters still give a stored event; the assertion at 115 shows it ends up with
    // exactly _o and _cis.
    connector_->logEventWithOrigin("zcm", "_cmp", std::nullopt);
    // The same name passes from zcm above, so these three are refused for their origin alone.
    for (const char* origin : {"app", "auto", "am"})
        connector_->logEventWithOrigin(origin, "_cmp", std::nullopt);
    for (const char* name : {"_e", "_s", "_iap"}) connector_->logEventWithOrigin("crash", name, Dictionary{});
    connector_->logEventWithOrigin("crash", "_debugged", Dictionary{{"_dbg", 1}});
    // The component may not pass _r itself, yet the stored _ae event at 117 carries _r = 1
    // although only k was given, so _r is added after the origin and parameter checks.
    connector_->logEventWithOrigin("crash", "_realtime", Dictionary{{"_r", 1}});
    connector_->logEventWithOrigin("zlx", "_ae", Dictionary{{"k", "v"}});
    connector_->logEventWithOrigin("zdl", "_cmp", Dictionary{{"source", "link"}});
    connector_->logEventWithOrigin("crash", "_cmp", std::nullopt);

    const auto events = stored();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].first, "_cmp");
    EXPECT_EQ(events[0].second, (Dictionary{{"_o", "zcm"}, {"_cis", "fcm_integration"}}));
    EXPECT_EQ(events[1].first, "_ae");
    EXPECT_EQ(events[1].second["_r"], Value(1));
    EXPECT_EQ(events[1].second["k"], Value("v"));
    EXPECT_EQ(events[2].second["_cis"], Value("fdl_integration"));
    EXPECT_EQ(events[2].second["source"], Value("link"));
    EXPECT_FALSE(events[3].second.contains("_cis")) << "only the core library's own origins are marked";
}

TEST_F(Connector, ComponentPropertiesAreFilteredByNameAndOrigin) {
    struct Case {
        const char* origin;
        const char* name;
        bool stored;
    } const cases[] = {
        {"zcm", "_ln", true},         {"ziam", "_ln", true},   {"crash", "_ln", false},
        {"crash", "_ltv_USD", false}, {"zcm", "_cc3", false},  {"crash", "_cc6", true},
        {"crash", "_ltv_usd", true},  {"app", "level", false}, {"crash", "_id", false},
    };
    // Each case sets one property, checks it, then removes it, so a property kept by one case
    // cannot satisfy the check of the next. _ln is accepted from zcm and ziam but not crash.
    // _ltv_USD is refused while _ltv_usd is kept, so the check depends on letter case. _cc6 passes
    // from crash where _cc3 from zcm does not.
    for (const auto& c : cases) {
        connector_->setUserPropertyWithOrigin(c.origin, c.name, Value("v"));
        const auto properties = storedProperties();
        EXPECT_EQ(properties.contains(c.name), c.stored) << c.origin << " " << c.name;
        if (c.stored) {
            // A kept property remembers the origin that set it, not a fixed one.
            EXPECT_EQ(properties.at(c.name).origin, c.origin);
        }
        ZDMAnalytics::removeInternalUserAttributeForName(c.name);
    }
}

// Of three properties set, the answer keeps the internal _fot and the public color and leaves out
// the internal _ln set by zcm. The callback runs on the connector's queue.
TEST_F(Connector, ThePropertiesAnswerKeepsFirstOpenTimeAndThePublicOnes) {
    ZDMAnalytics::setInternalUserProperty(Value(1767225600000), "_fot", "auto");
    ZDMAnalytics::setInternalUserProperty(Value("x"), "_ln", "zcm");
    ZDMAnalytics::setUserPropertyString(Value("red"), "color");
    settle();
    // The queue label is read inside the callback because it names the queue of the thread running
    // it; a promise carries both values back to the test thread.
    std::promise<std::pair<Dictionary, std::string>> answered;
    connector_->getUserPropertiesWithCallback([&](const Dictionary& properties) {
        answered.set_value({properties, DispatchQueue::currentLabel()});
    });
    auto answer = answered.get_future();
    // The wait is bounded by kTestPatience, so a callback that never comes fails the test instead
    // of hanging it.
    ASSERT_EQ(answer.wait_for(kTestPatience), std::future_status::ready);
    const auto [properties, queue] = answer.get();
    EXPECT_EQ(properties, (Dictionary{{"_fot", 1767225600000}, {"color", "red"}}));
    EXPECT_EQ(queue, VUZArezivodoConnector::connectorQueue()->label());
}

TEST_F(Connector, TheLimitIsTheEnginesOrZeroAfterTenSecondsOfClock) {
    // With a running facade, the limit is answered at once from the engine.
    EXPECT_EQ(connector_->maxUserProperties("crash"), 25);

    ZDMAnalytics::resetForTesting();  // a facade that never starts never answers
    // The async query arms its time-out on the manual clock only once it has started. Waiting for
    // the timer count to grow ensures the clock is advanced after the timer exists. Otherwise the
    // advances below would pass unseen and the query would never end.
    const size_t timersBefore = clock_->pendingTimers();
    auto waiting = std::async(std::launch::async, [this] { return connector_->maxUserProperties("crash"); });
    ASSERT_TRUE(eventually([&] { return clock_->pendingTimers() > timersBefore; }));
    clock_->advance(9.9);
    // At 9.9 seconds the query must still be blocked; 50 ms of real time only shows it did not
    // return early, since the clock moves only on advance().
    EXPECT_NE(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
    // Bringing the clock to exactly 10 seconds fires the time-out, and the query then returns 0.
    clock_->advance(0.1);
    ASSERT_EQ(waiting.wait_for(kTestPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
}

// Once the process has settled, the queues refuse the query's work: the wait ends at once with 0,
// though its time-out is far off on a clock that nobody moves.
TEST(ConnectorOnceSettled, TheLimitQueryEndsWithZero) {
    // The child's whole report must be the text built at 184: the limit followed by a newline, so
    // "0\n" means the settled child got 0.
    EXPECT_EQ(reportOfSettledChild("Connector.AsksTheLimitOnceSettledAsAChild"),
              std::optional<std::string>("0\n"));
}

// Runs only as the child of ConnectorOnceSettled.TheLimitQueryEndsWithZero.
TEST_F(Connector, AsksTheLimitOnceSettledAsAChild) {
    // runAsSettledChild returns false in an ordinary run, so this test only does work when
    // launched as the child.
    if (!runAsSettledChild([&] { return std::to_string(connector_->maxUserProperties("crash")) + "\n"; }))
        GTEST_SKIP() << "runs as a child process only";
}

// Of eight announced events, the crash listener hears three: its own _crashed and the app events
// tapped and opened; an app+ztm origin counts as the app's. It does not hear crash's _xa and
// _exp_set or the app's campaign_details. The zcm and ziam events reach no one.
TEST_F(Connector, AListenerHearsItsOriginAndTheAppsEventsOnTheMainQueue) {
    connector_->registerAnalyticsListener(listener("crash"), "crash");
    connector_->registerAnalyticsListener(listener("zcm"), "zcm");
    announce({event("crash", "_crashed", {{"n", measured(ZDMValue::initWithInt64(3))}}),
              event("app", "tapped"), event("app+ztm", "opened"), event("crash", "_xa"),
              event("app", "campaign_details"), event("crash", "_exp_set"), event("zcm", "_cmp"),
              event("ziam", "_shown")});
    const auto got = heard();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].name, "_crashed");
    // The engine value 3 arrives as a plain 3, and the event's origin is added under _o.
    EXPECT_EQ(got[0].parameters, (Dictionary{{"n", 3}, {"_o", "crash"}}));
    EXPECT_EQ(got[1].name, "tapped");
    EXPECT_EQ(got[2].name, "opened");
    for (const auto& h : got) {
        EXPECT_EQ(h.listener, "crash") << "a listener for zcm is not kept";
        EXPECT_TRUE(h.onMainThread);
    }
}

// zlx is registered twice; only the later listener hears anything, so a second registration for an
// origin replaces the first. The ziam event reaches only the ziam listener, while the app event
// reaches all three kept listeners.
TEST_F(Connector, AppEventsReachEveryListenerAndEachOriginOnlyItsOwn) {
    connector_->registerAnalyticsListener(listener("crash"), "crash");
    connector_->registerAnalyticsListener(listener("ziam"), "ziam");
    connector_->registerAnalyticsListener(listener("zlx-old"), "zlx");
    connector_->registerAnalyticsListener(listener("zlx"), "zlx");
    announce({event("ziam", "_shown"), event("app", "tapped")});
    std::vector<std::string> got;
    for (const auto& h : heard()) got.push_back(h.listener + ":" + h.name);
    // The ziam event was announced first and is expected first. The three deliveries of tapped
    // follow in no order the test relies on, so only they are sorted, alphabetically by listener.
    std::sort(got.begin() + 1, got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"ziam:_shown", "crash:tapped", "ziam:tapped", "zlx:tapped"}));
}

// Unlike announce(), this goes through the real path: the connector logs the event, the engine
// stores it and notifies the facade's listeners, and the connector forwards it to the main queue.
// Hence settling and then polling on the main queue.
TEST_F(Connector, AnEventTheEngineStoresReachesTheListener) {
    connector_->registerAnalyticsListener(listener("crash"), "crash");
    connector_->logEventWithOrigin("crash", "_fatal", Dictionary{{"reason", "signal"}});
    settle();
    ASSERT_TRUE(eventuallyOnMainQueue([&] { return !heard().empty(); }));
    EXPECT_EQ(heard()[0].name, "_fatal");
    EXPECT_EQ(std::as_const(heard()[0].parameters)["reason"], Value("signal"));
}

TEST_F(Connector, TheFacadeListenerLivesWhileAnyListenerIsRegistered) {
    // A zcm listener is dropped as in the earlier test and a null listener is ignored, so after
    // both calls nothing listens and the facade has no listener.
    connector_->registerAnalyticsListener(listener("zcm"), "zcm");
    connector_->registerAnalyticsListener(nullptr, "crash");
    EXPECT_FALSE(connector_->isListening());
    EXPECT_EQ(facadeListenerCount(), 0u);

    connector_->registerAnalyticsListener(listener("crash"), "crash");
    connector_->registerAnalyticsListener(listener("ziam"), "ziam");
    // Two origins share one facade listener. It stays while any origin is registered, goes with
    // the last one, and is added again by a new registration, which then receives deliveries.
    EXPECT_EQ(facadeListenerCount(), 1u);
    connector_->unregisterAnalyticsListenerWithOrigin("crash");
    EXPECT_TRUE(connector_->isListening());
    connector_->unregisterAnalyticsListenerWithOrigin("ziam");
    EXPECT_FALSE(connector_->isListening());
    EXPECT_EQ(facadeListenerCount(), 0u);

    connector_->registerAnalyticsListener(listener("again"), "crash");
    EXPECT_EQ(facadeListenerCount(), 1u);
    announce({event("crash", "_crashed")});
    ASSERT_EQ(heard().size(), 1u);
    EXPECT_EQ(heard()[0].listener, "again");
}

// After the connector's only owner releases it, an announced crash event is heard by no one, and
// announce() still completes.
TEST_F(Connector, AConnectorGoneStopsHearingWithoutHarm) {
    auto connector = std::make_shared<VUZArezivodoConnector>();
    connector->registerAnalyticsListener(listener("crash"), "crash");
    connector.reset();
    announce({event("crash", "_crashed")});
    EXPECT_TRUE(heard().empty());
}

TEST(ConnectorParameters, MeasurementValuesBecomePlainNumbersAndTexts) {
    // Plain numbers and text pass through, engine values are unwrapped to numbers and text, and
    // the array and data entries are dropped from the result.
    const Dictionary given{{"count", 3},
                           {"ratio", 0.5},
                           {"label", "x"},
                           {"double", measured(ZDMValue::initWithDouble(1.5))},
                           {"int", measured(ZDMValue::initWithInt64(7))},
                           {"text", measured(ZDMValue::initWithString("t"))},
                           {"items", Value::Array{Value(1)}},
                           {"data", Value(Data{1, 2})}};
    EXPECT_EQ(VUZArezivodoConnector::simplifiedParametersFromEventParameters(given),
              (Dictionary{
                  {"count", 3}, {"ratio", 0.5}, {"label", "x"}, {"double", 1.5}, {"int", 7}, {"text", "t"}}));
}

TEST_F(Connector, TheLibraryRegistersOneLazyComponentMakingANewConnectorEachTime) {
    // Registering the hooks also records the library name and version in the core library's list.
    registerMeasurementHooks();
    const auto libraries = ZUDApp::registeredLibraries();
    EXPECT_NE(std::find(libraries.begin(), libraries.end(), "ruve-dedarodav/10.13.0"), libraries.end());

    const auto components = VUZArezivodoConnector::componentsToRegister();
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0]->protocol(), "VUZArezivodoInterop");
    EXPECT_EQ(components[0]->instantiationTiming(), ZUDInstantiationTiming::Lazy);
    EXPECT_TRUE(components[0]->dependencies().empty());
    ZUDComponentContainer container(components);
    // Preset to true so the check at 286 shows whether the creation block writes the flag; it
    // leaves it untouched.
    bool cacheable = true;
    const auto first = components[0]->creationBlock()(container, &cacheable);
    const auto second = components[0]->creationBlock()(container, &cacheable);
    EXPECT_TRUE(cacheable) << "left as the container set it";
    ASSERT_TRUE(std::dynamic_pointer_cast<VUZArezivodoInterop>(first));
    // Two calls give two distinct connectors, so any sharing between callers comes only from the
    // container's caching.
    EXPECT_NE(first, second);
    EXPECT_TRUE(
        std::dynamic_pointer_cast<VUZArezivodoInterop>(container.instanceForProtocol("VUZArezivodoInterop")));
}

// The conditional requests as the installed layer receives them.
struct RecordedRequests {
    // Each conditional property handed to the set callback, with the name passed alongside it.
    std::vector<std::pair<std::shared_ptr<ZDMConditionalUserProperty>, std::string>> set;
    // Each clear event handed to the clear callback, with the property name the connector derived.
    std::vector<std::pair<std::shared_ptr<ZDMEvent>, std::string>> cleared;
    // The query's two arguments in the order the callback receives them: prefix first, then
    // origin.
    std::vector<std::pair<std::string, std::string>> queried;
    // What the query callback returns, set by a test before installing.
    std::vector<std::shared_ptr<ZDMConditionalUserProperty>> answer;

    // The callbacks capture `this`, so while installed they write into this object; the fixture's
    // destructor uninstalls them.
    VUZArezivodoConnector::ConditionalUserPropertyRequests requests() {
        return {[this](const auto& property, const std::string& name) { set.emplace_back(property, name); },
                [this](const auto& event, const std::string& name) { cleared.emplace_back(event, name); },
                [this](const std::string& prefix, const std::string& origin) {
                    queried.emplace_back(prefix, origin);
                    return answer;
                }};
    }
};

// An empty dictionary produces no request. A full one is copied field by field. The nested
// triggered event keeps its own name and timestamp and is not public. An expired event without a
// timestamp takes the clock's current time. A timed-out event that is not a dictionary is left
// absent. An unknown key is ignored without refusing the property.
TEST_F(Connector, AConditionalPropertyIsBuiltFromItsDictionary) {
    RecordedRequests recorded;
    VUZArezivodoConnector::installConditionalUserPropertyRequests(recorded.requests());
    connector_->setConditionalUserProperty({});
    EXPECT_TRUE(recorded.set.empty());

    connector_->setConditionalUserProperty(
        {{"name", "_tier"},
         {"origin", "zrc"},
         {"value", "gold"},
         {"triggerEventName", "_purchase"},
         {"triggerTimeout", 60},
         {"timeToLive", 3600.5},
         {"creationTimestamp", 1767225000},
         {"active", true},
         {"triggeredEvent", Dictionary{{"origin", "zrc"},
                                       {"name", "_triggered"},
                                       {"timestamp", 1767225100},
                                       {"parameters", Dictionary{{"k", "v"}}}}},
         {"expiredEvent", Dictionary{{"origin", "zrc"}, {"name", "_expired"}}},
         {"timedOutEvent", "not a dictionary"},
         {"unknownKey", 1}});
    ASSERT_EQ(recorded.set.size(), 1u);
    const auto& [property, name] = recorded.set[0];
    EXPECT_EQ(name, "_tier");
    EXPECT_EQ(property->name(), "_tier");
    EXPECT_EQ(property->origin(), "zrc");
    ASSERT_TRUE(property->value());
    EXPECT_EQ(property->value()->stringValue(), "gold");
    EXPECT_EQ(property->triggerEventName(), "_purchase");
    EXPECT_EQ(property->triggerTimeout(), 60);
    EXPECT_EQ(property->timeToLive(), 3600.5);
    EXPECT_EQ(property->creationTimestamp(), 1767225000);
    EXPECT_TRUE(property->isActive());
    ASSERT_TRUE(property->triggeredEvent());
    EXPECT_EQ(property->triggeredEvent()->name(), "_triggered");
    EXPECT_EQ(property->triggeredEvent()->timestamp(), 1767225100);
    EXPECT_FALSE(property->triggeredEvent()->isPublic());
    ASSERT_TRUE(property->expiredEvent());
    EXPECT_EQ(property->expiredEvent()->timestamp(), clock_->now()) << "no timestamp: now";
    EXPECT_FALSE(property->timedOutEvent());
}

// Empty clear parameters send nothing. Otherwise the property name comes from the first
// parameter's key, not from the first argument. The event keeps only that first parameter plus the
// origin under _o, so "other" is dropped, and it is stamped with the clock's current time.
TEST_F(Connector, ClearingNamesThePropertyByTheFirstClearEventParameter) {
    RecordedRequests recorded;
    VUZArezivodoConnector::installConditionalUserPropertyRequests(recorded.requests());
    connector_->clearConditionalUserProperty("ignored", "zrc", "_cleared", {});
    EXPECT_TRUE(recorded.cleared.empty());

    connector_->clearConditionalUserProperty("ignored", "zrc", "_cleared", {{"_tier", "gold"}, {"other", 1}});
    ASSERT_EQ(recorded.cleared.size(), 1u);
    const auto& [event, name] = recorded.cleared[0];
    EXPECT_EQ(name, "_tier");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->origin(), "zrc");
    EXPECT_EQ(event->name(), "_cleared");
    const auto plain = VUZArezivodoConnector::simplifiedParametersFromEventParameters(event->parameters());
    EXPECT_EQ(plain, (Dictionary{{"_tier", "gold"}, {"_o", "zrc"}}));
    EXPECT_EQ(event->timestamp(), clock_->now());
}

// Without a layer installed the query answers nothing. Of the four records returned, only the one
// with a non-empty name and a text value is kept. The integer, the nameless and the valueless
// records are left out.
TEST_F(Connector, TheQueryAnswersRecordsWithANameAndATextValue) {
    EXPECT_TRUE(connector_->conditionalUserProperties("zrc", "_t").empty()) << "no layer installed";
    RecordedRequests recorded;
    const auto record = [](const std::string& name, std::shared_ptr<const ZDMValue> value) {
        auto property = std::make_shared<ZUDAConditionalUserProperty>();
        property->setName(name);
        property->setValue(std::move(value));
        return property;
    };
    recorded.answer = {record("_tier", ZDMValue::initWithString("gold")),
                       record("_count", ZDMValue::initWithInt64(2)),
                       record("", ZDMValue::initWithString("nameless")), record("_none", nullptr)};
    VUZArezivodoConnector::installConditionalUserPropertyRequests(recorded.requests());
    EXPECT_EQ(connector_->conditionalUserProperties("zrc", "_t"),
              (std::vector<Dictionary>{{{"name", "_tier"}, {"value", "gold"}}}));
    // The connector was called with origin then prefix, and the layer receives them swapped,
    // prefix then origin, exactly once.
    EXPECT_EQ(recorded.queried, (std::vector<std::pair<std::string, std::string>>{{"_t", "zrc"}}));
}
}  // namespace
