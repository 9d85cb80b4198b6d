// Conditional user properties on a real database file, a real worker queue and the manual clock. The
// engine is a small stand-in that records each event it is handed, together with what a separate
// connection to the file sees at that moment: an event handed over inside an open transaction would
// see the file as it was before.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "measurement/audiences/conditional/ZDMConditionalUserPropertyController.h"
#include "measurement/engine/ZDMScheduler.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "testing/Eventually.h"
#include "testing/SettledChild.h"

namespace {

using Events = ZDMConditionalUserPropertyController::Events;

// The manual clock's start, so that the file's times read as offsets from it.
constexpr double kStart = 1767225600.0;

// One event as the engine received it, together with the file's state at that moment.
struct Written {
    std::string name;
    std::string origin;
    double timestamp;
    bool isPublic;
    // "name|active" and "name|value|set time offset" rows of the file when the event arrived.
    std::vector<std::string> records;
    std::vector<std::string> userProperties;
};

std::vector<std::string> recordRows(RawFile& file) {
    return file.rows("SELECT name, active FROM conditional_properties ORDER BY name");
}
std::vector<std::string> userPropertyRows(RawFile& file) {
    // Set times are shown as offsets from kStart, so a property set 7 seconds after the start
    // reads "7.0".
    return file.rows("SELECT name, value, set_timestamp - " + std::to_string(int64_t(kStart)) +
                     " FROM user_attributes ORDER BY name");
}

// Implements the engine interface on the test's database and its own worker queue. Each event
// handed to it is recorded with rows read through a fresh connection to the file, which shows
// whether the controller's transaction had already committed.
class TestEngine : public ZDMConditionalUserPropertyEngine {
  public:
    TestEngine(ZDMDatabase* database, std::string path) : database_(database), path_(std::move(path)) {}

    // Atomic because the worker queue reads it while the test thread changes it.
    bool isEnabled() const override { return enabled; }
    ZDMDatabase* database() override { return database_; }
    ZDMScheduler& scheduler() override { return scheduler_; }
    void writeEventOnWorkerQueue(const std::shared_ptr<ZDMEvent>& event) override {
        // A separate connection, so rows of an open transaction on the controller's connection are
        // not visible to it.
        RawFile file(path_);
        Written written{event->name(),     event->origin(),  event->timestamp(),
                        event->isPublic(), recordRows(file), userPropertyRows(file)};
        // The worker queue appends while the test thread reads.
        std::lock_guard lock(mutex_);
        written_.push_back(std::move(written));
    }
    std::vector<Written> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }
    std::vector<std::string> writtenNames() const {
        std::vector<std::string> names;
        for (const auto& event : written()) names.push_back(event.name);
        return names;
    }

    std::atomic<bool> enabled{true};

  private:
    ZDMDatabase* database_;
    std::string path_;
    ZDMScheduler scheduler_{"test.conditional.worker"};
    mutable std::mutex mutex_;
    std::vector<Written> written_;
};

std::shared_ptr<const ZDMValue> text(const std::string& value) {
    return ZDMValue::initWithString(Value(value));
}

std::shared_ptr<ZDMEvent> storedEvent(const std::string& name) {
    // Dated 1 and with a parameter, so the tests can tell that logged events take the transition's
    // time rather than the template's.
    return ZDMEvent::initWithOrigin("app", true, name, 1, 0, Dictionary{{"level", Value(int64_t{3})}});
}

// A record as a caller fills it: events named after the property, "<name>_on", "_late", "_gone".
ZDMConditionalUserProperty record(const std::string& name, const std::string& value,
                                  const std::string& trigger = "", double timeout = 100,
                                  double timeToLive = 100) {
    ZDMConditionalUserProperty property;
    property.setName(name);
    property.setOrigin("app");
    // An empty value leaves the record without a value, which makes it a removal request.
    if (!value.empty()) property.setValue(text(value));
    property.setTriggerEventName(trigger);
    property.setTriggerTimeout(timeout);
    property.setTimeToLive(timeToLive);
    property.setTriggeredEvent(storedEvent(name + "_on"));
    property.setTimedOutEvent(storedEvent(name + "_late"));
    property.setExpiredEvent(storedEvent(name + "_gone"));
    return property;
}

class Conditional : public Database {
  protected:
    Conditional() {
        // The debug lines (record written, user property updated) show what was done.
        ZIZSetLoggerLevel(kZIZLoggerLevelDebug);
        // The controller is owned by a shared_ptr, which its weak_from_this needs.
        controller_->setEngine(engine_);
    }

    // Runs `work` on the worker queue and waits for it, and with it for everything queued before.
    template <class Work>
    void onWorker(Work work) {
        // Capturing by reference is possible because this call does not return before the block
        // has run.
        engine_->scheduler().dispatchSyncOnWorkerQueueBlockID("test", [&] { work(); });
    }
    void drain() {
        onWorker([] {});
    }
    void set(const ZDMConditionalUserProperty& property) {
        controller_->setConditionalUserProperty(&property, property.name());
        // The set is scheduled, so the test waits for the worker queue before looking at the file.
        drain();
    }
    std::optional<Events> process(const std::string& eventName) {
        std::optional<Events> triggered;
        // The event is dated on the manual clock, so time-outs and expiry follow clock_->advance.
        onWorker([&] {
            triggered = controller_->processEventOnWorkerQueue(
                ZDMEvent::initWithOrigin("app", true, eventName, clock_->now(), 0, {}));
        });
        return triggered;
    }
    std::vector<std::string> records() { return recordRows(file_); }
    std::vector<std::string> userProperties() { return userPropertyRows(file_); }
    size_t count(int64_t code) { return messagesOf(code).size(); }

    // Members are initialized in this order: the database is opened before the raw connection and
    // the engine that use it.
    std::unique_ptr<ZDMDatabase> database_ = open();
    RawFile file_{path()};
    // The engine is a shared_ptr because setEngine takes it weakly; tests replace it to start with
    // an empty list of written events.
    std::shared_ptr<TestEngine> engine_ = std::make_shared<TestEngine>(database_.get(), path());
    std::shared_ptr<ZDMConditionalUserPropertyController> controller_ =
        std::make_shared<ZDMConditionalUserPropertyController>();
};

TEST_F(Conditional, RecordsOutsideTheLimitsAreRefusedAndNotScheduled) {
    struct Case {
        const char* label;
        void (*change)(ZDMConditionalUserProperty&);
        bool accepted;
        // Each case that is accepted adds one record; the four accepted cases leave four records.
        int64_t code;  // 11000 or 11001; 0 when only the validator logs
    };
    const Case cases[] = {
        {"timeout 0.001", [](auto& p) { p.setTriggerTimeout(0.001); }, true, 0},
        {"timeout 180 days", [](auto& p) { p.setTriggerTimeout(15552000); }, true, 0},
        {"time to live 0.001", [](auto& p) { p.setTimeToLive(0.001); }, true, 0},
        {"time to live 180 days", [](auto& p) { p.setTimeToLive(15552000); }, true, 0},
        {"timeout 0.0009", [](auto& p) { p.setTriggerTimeout(0.0009); }, false, 11000},
        {"timeout 180 days + 1 s", [](auto& p) { p.setTriggerTimeout(15552001); }, false, 11000},
        {"time to live 0.0009", [](auto& p) { p.setTimeToLive(0.0009); }, false, 11001},
        {"time to live 180 days + 1 s", [](auto& p) { p.setTimeToLive(15552001); }, false, 11001},
        {"origin of 33", [](auto& p) { p.setOrigin(std::string(33, 'o')); }, false, 0},
        {"value of 37", [](auto& p) { p.setValue(text(std::string(37, 'v'))); }, false, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own name, so an accepted record does not replace an earlier one.
        ZDMConditionalUserProperty property = record("p" + std::to_string(index++), "on", "go");
        c.change(property);
        const size_t before = records().size();
        // The validator's verdict must match what the set path actually stores.
        EXPECT_EQ(ZDMIsValidConditionalUserProperty(&property), c.accepted);
        set(property);
        EXPECT_EQ(records().size(), before + (c.accepted ? 1 : 0));
        if (c.code == 11000) {
            EXPECT_EQ(lastSampledMessage(), "E:Invalid conditional user property trigger timeout");
        } else if (c.code == 11001) {
            EXPECT_EQ(lastSampledMessage(), "E:Invalid conditional user property time to live");
        }
    }
    // The name is the argument's, not the record's.
    ZDMConditionalUserProperty property = record("ok", "on", "go");
    // The 25-character name replaces the record's "ok" and is refused, so the count stays at four.
    controller_->setConditionalUserProperty(&property, std::string(25, 'n'));
    drain();
    EXPECT_EQ(records().size(), size_t(4));
    // A nil record never reaches the queue, so no drain is needed before checking the log.
    controller_->setConditionalUserProperty(nullptr, "ok");
    EXPECT_EQ(lastSampledMessage(), "E:Cannot set nil conditional user property");
}

TEST_F(Conditional, ARecordWithoutTriggerComesIntoForceAtOnceAndLogsAfterTheCommit) {
    // The record is created 7 seconds after the start, so both its user property and its triggered
    // event are dated from there.
    clock_->advance(7);
    set(record("color", "blue"));
    EXPECT_EQ(records(), std::vector<std::string>{"color|1"});
    EXPECT_EQ(userProperties(), std::vector<std::string>{"color|blue|7.0"});
    const auto written = engine_->written();
    ASSERT_EQ(written.size(), size_t(1));
    EXPECT_EQ(written[0].name, "color_on");
    EXPECT_EQ(written[0].origin, "app");
    EXPECT_EQ(written[0].timestamp, kStart + 7);
    EXPECT_FALSE(written[0].isPublic);
    // The snapshot from the separate connection already holds the active row, so the event was
    // handed over after the commit.
    EXPECT_EQ(written[0].records, std::vector<std::string>{"color|1"}) << "written before the commit";
    EXPECT_EQ(written[0].userProperties, std::vector<std::string>{"color|blue|7.0"});
}

TEST_F(Conditional, ANilValueRemovesTheStoredRecordAndLogsTheClearEvent) {
    set(record("color", "blue", "go"));
    clock_->advance(3);
    // A record without a value removes the stored one; its origin and expired event are the
    // request's.
    ZDMConditionalUserProperty removal = record("color", "");
    removal.setOrigin("other");
    removal.setExpiredEvent(storedEvent("color_cleared"));
    set(removal);
    EXPECT_TRUE(records().empty());
    const auto written = engine_->written();
    ASSERT_EQ(written.size(), size_t(1));
    EXPECT_EQ(written[0].name, "color_cleared");
    // The request's origin "other" is ignored for the event.
    EXPECT_EQ(written[0].origin, "app") << "the stored record's origin";
    EXPECT_EQ(written[0].timestamp, kStart + 3);
    // The event was handed over after the row's deletion had been committed.
    EXPECT_TRUE(written[0].records.empty());
}

// A pending record's clear deletes only its row; an active one's clear also deletes the user
// property it set; an unknown name logs 11018 and writes nothing.
TEST_F(Conditional, ClearingRemovesWhatTheRecordsStateHolds) {
    struct Case {
        const char* label;
        const char* trigger;  // nullptr: nothing stored
        std::vector<std::string> userPropertiesAfter;
        std::vector<std::string> written;
    };
    // A user property of the same name that a pending record does not own stays.
    const Case cases[] = {
        {"pending", "go", {"color|mine|0.0"}, {"cleared"}},
        {"active", "", {}, {"color_on", "cleared"}},
        {"unknown", nullptr, {"color|mine|0.0"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        file_.exec("DELETE FROM conditional_properties; DELETE FROM user_attributes;");
        // A fresh engine for each case, so the written events start empty.
        engine_ = std::make_shared<TestEngine>(database_.get(), path());
        controller_->setEngine(engine_);
        onWorker([&] {
            // Put in place before any record, dated kStart, so it reads "0.0" when it survives.
            database_->updateUserAttribute(
                ZDMUserAttribute::initWithOrigin("app", "color", text("mine"), kStart).get());
        });
        if (c.trigger) set(record("color", "blue", c.trigger));
        const size_t missing = count(11018);
        controller_->clearConditionalUserPropertyWithClearEvent(storedEvent("cleared"), "color");
        drain();
        EXPECT_TRUE(records().empty());
        EXPECT_EQ(userProperties(), c.userPropertiesAfter);
        EXPECT_EQ(engine_->writtenNames(), c.written);
        EXPECT_EQ(count(11018), missing + (c.trigger ? 0 : 1));
    }
}

// With a timeout of 100, a trigger exactly 100 seconds later still activates the record; at 101
// the record times out first, so the trigger finds nothing and only the time-out event is written.
TEST_F(Conditional, TheTriggerActivatesUpToTheTimeOutAndAfterItTheRecordTimesOut) {
    struct Case {
        double after;
        std::vector<std::string> returned;
        std::vector<std::string> records;
        std::vector<std::string> userProperties;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {100, {"color_on"}, {"color|1"}, {"color|blue|100.0"}, {}},
        {101, {}, {}, {}, {"color_late"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.after);
        file_.exec("DELETE FROM conditional_properties; DELETE FROM user_attributes;");
        engine_ = std::make_shared<TestEngine>(database_.get(), path());
        controller_->setEngine(engine_);
        // The clock keeps running across cases, so each case measures from its own creation time.
        const double created = clock_->now();
        set(record("color", "blue", "go", 100));
        clock_->advance(c.after);
        const auto triggered = process("go");
        ASSERT_TRUE(triggered);
        std::vector<std::string> returned;
        for (const auto& event : *triggered) {
            returned.push_back(event->name());
            EXPECT_EQ(event->timestamp(), created + c.after);
            EXPECT_FALSE(event->isPublic());
        }
        EXPECT_EQ(returned, c.returned);
        EXPECT_EQ(records(), c.records);
        // Shifts the set times back by this case's start, so the user property reads as an offset
        // from its creation: "100.0" for the first case.
        file_.exec("UPDATE user_attributes SET set_timestamp = set_timestamp - " +
                   std::to_string(created - kStart));
        EXPECT_EQ(userProperties(), c.userProperties);
        EXPECT_EQ(engine_->writtenNames(), c.written);
    }
}

// With a time to live of 50, the record is still alive at 50 seconds and gone at 51; the first
// written event is its activation event from the set.
TEST_F(Conditional, AnExpiredRecordLosesItsUserPropertyAndRow) {
    set(record("color", "blue", "", 100, 50));
    clock_->advance(50);
    EXPECT_EQ(process("other"), Events{});
    EXPECT_EQ(records(), std::vector<std::string>{"color|1"}) << "exactly the time to live is still alive";
    clock_->advance(1);
    EXPECT_EQ(process("other"), Events{});
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(userProperties().empty());
    const auto written = engine_->written();
    ASSERT_EQ(written.size(), size_t(2));
    EXPECT_EQ(written[1].name, "color_gone");
    EXPECT_EQ(written[1].timestamp, kStart + 51);
    EXPECT_TRUE(written[1].records.empty()) << "written after the commit";
}

// Three records: "late" will have timed out, "old" expired, and "wait" is triggered by "go". The
// injected trigger makes the activation of "wait" fail, which must undo the other two removals of
// the same pass and write none of their events.
TEST_F(Conditional, AFailedActivationRollsBackTheRemovalsOfTheSameEvent) {
    set(record("late", "1", "never", 10));
    set(record("old", "2", "", 100, 10));
    set(record("wait", "3", "go", 1000));
    const auto recordsBefore = records();
    const auto userPropertiesBefore = userProperties();
    ASSERT_EQ(recordsBefore, (std::vector<std::string>{"late|0", "old|1", "wait|0"}));
    const auto writtenBefore = engine_->writtenNames();
    clock_->advance(20);
    // Refuses only rows written with active = 1, so the removals succeed and the activation fails.
    file_.exec(
        "CREATE TRIGGER refuse_activation BEFORE INSERT ON conditional_properties WHEN NEW.active = 1 "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END");
    EXPECT_FALSE(process("go"));
    EXPECT_EQ(count(10011), size_t(1));
    EXPECT_EQ(records(), recordsBefore);
    EXPECT_EQ(userProperties(), userPropertiesBefore);
    EXPECT_EQ(engine_->writtenNames(), writtenBefore);

    file_.exec("DROP TRIGGER refuse_activation");
    ASSERT_TRUE(process("go"));
    EXPECT_EQ(records(), std::vector<std::string>{"wait|1"});
    // "old_on" comes from setting "old"; "wait"'s triggered event is returned to the caller, not
    // written.
    EXPECT_EQ(engine_->writtenNames(), (std::vector<std::string>{"old_on", "late_late", "old_gone"}));
}

TEST_F(Conditional, AQueryOnTheWorkerQueueAnswersAtOnce) {
    set(record("color", "blue", "go"));
    set(record("size", "big", "go"));
    std::optional<ZDMConditionalUserPropertyController::Properties> onQueue;
    // Called on the worker queue itself, so the query runs in place instead of being queued behind
    // its own caller.
    onWorker([&] { onQueue = controller_->conditionalUserPropertiesWithNamePrefix(Value("co"), Value()); });
    ASSERT_TRUE(onQueue);
    ASSERT_EQ(onQueue->size(), size_t(1));
    EXPECT_EQ((*onQueue)[0]->name(), "color");
    const auto offQueue = controller_->conditionalUserPropertiesWithNamePrefix(Value(), Value("app"));
    ASSERT_TRUE(offQueue);
    EXPECT_EQ(offQueue->size(), size_t(2));
    // The clock was never moved, so neither query needed the timeout.
    EXPECT_EQ(clock_->now(), kStart);
}

// The held block keeps the worker queue busy, so the query waits; moving the clock by the timeout
// ends the wait. The answer starts non-empty, so seeing it empty proves the call returned nullopt.
TEST_F(Conditional, AnAnswerAfterTheWaitGaveUpIsDroppedSafely) {
    set(record("color", "blue", "go"));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    engine_->scheduler().scheduleOnWorkerQueueBlockID("hold", [released] { released.wait(); });
    std::optional<ZDMConditionalUserPropertyController::Properties> answer{
        ZDMConditionalUserPropertyController::Properties{}};
    const size_t timers = clock_->pendingTimers();
    std::thread caller(
        [&] { answer = controller_->conditionalUserPropertiesWithNamePrefix(Value(), Value()); });
    // One more pending timer shows the bounded wait has started.
    EXPECT_TRUE(eventually([&] { return clock_->pendingTimers() == timers + 1; }));
    clock_->advance(ZDMConditionalUserPropertyController::kQueryTimeout);
    caller.join();
    EXPECT_FALSE(answer);
    release.set_value();
    // Releasing the queue lets the query's block run late; its answer is dropped without logging a
    // failure.
    drain();
    EXPECT_EQ(count(11006), size_t(0));
}

// Once the process has settled, the worker queue refuses the query's block: the query ends at once
// without an answer, though its time-out is far off on a clock that nobody moves.
TEST(ConditionalOnceSettled, AQueryEndsWithoutAnAnswer) {
    // Run in a child process, which reports whether its query was answered.
    EXPECT_EQ(reportOfSettledChild("Conditional.QueriesOnceSettledAsAChild"),
              std::optional<std::string>("unanswered\n"));
}

// Runs only as the child of ConditionalOnceSettled.AQueryEndsWithoutAnAnswer.
TEST_F(Conditional, QueriesOnceSettledAsAChild) {
    if (!runAsSettledChild([&] {
            const auto answer = controller_->conditionalUserPropertiesWithNamePrefix(Value(), Value());
            return std::string(answer ? "answered\n" : "unanswered\n");
        }))
        GTEST_SKIP() << "runs as a child process only";
}

TEST_F(Conditional, AFailedRecordWriteLeavesNoUserPropertyAndNoEvent) {
    // With 1000 records already in the file, the write of a further record fails: the whole
    // request must be undone, with no user property, no event and no added row.
    file_.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
        "trigger_timeout, "
        "triggered_timestamp, time_to_live, trigger_event_name) "
        "SELECT 'full' || i, 'app', 'x', " +
        std::to_string(kStart) + ", 0, 1000, 0, 100, 'go' FROM n");
    set(record("color", "blue"));
    EXPECT_EQ(count(11014), size_t(1));
    EXPECT_EQ(count(11013), size_t(0));
    EXPECT_TRUE(userProperties().empty());
    EXPECT_TRUE(engine_->written().empty());
    EXPECT_EQ(file_.rows("SELECT count(*) FROM conditional_properties"), std::vector<std::string>{"1000"});
}

// The first set activates "color" at once; re-setting it 50 seconds later as "red" with a trigger
// keeps the original activation, so the user property stays dated at 0.0 and no second triggered
// event is written.
TEST_F(Conditional, ResettingAnActiveRecordRewritesItsUserPropertyAndKeepsTheActivation) {
    set(record("color", "blue"));
    clock_->advance(50);
    ZDMConditionalUserProperty again = record("color", "red", "later", 200, 300);
    set(again);
    EXPECT_EQ(userProperties(), std::vector<std::string>{"color|red|0.0"});
    EXPECT_EQ(file_.rows("SELECT active, triggered_timestamp - creation_timestamp, trigger_event_name, "
                         "trigger_timeout, time_to_live FROM conditional_properties"),
              std::vector<std::string>{"1|0.0|NULL|100.0|300.0"});
    EXPECT_EQ(engine_->writtenNames(), std::vector<std::string>{"color_on"});
}

TEST_F(Conditional, DisabledMeasurementAndMissingInputAreLoggedAndChangeNothing) {
    set(record("color", "blue", "go"));
    // With analytics disabled, setting, clearing and querying each log their own code once and
    // change nothing.
    engine_->enabled = false;
    set(record("size", "big"));
    controller_->clearConditionalUserPropertyWithClearEvent(nullptr, "color");
    drain();
    EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(Value(), Value()));
    for (int64_t code : {11007, 11015, 11005}) EXPECT_EQ(count(code), size_t(1)) << code;
    engine_->enabled = true;

    // Level-2 refusals reach the monitor's sample rather than the console.
    struct Case {
        std::function<void()> call;
        const char* sampled;
    };
    const Case cases[] = {
        {[&] {
             EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(Value(int64_t{1}), Value()));
         },
         "E:Cannot query for conditional user properties. Name prefix is not a string. Class"},
        {[&] { EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix(Value(), Value(true))); },
         "E:Cannot query for conditional user properties. Origin is not a string. Class"},
        {[&] { onWorker([&] { controller_->setConditionalUserPropertyOnWorkerQueue(nullptr); }); },
         "E:Cannot set nil conditional user property on worker queue"},
        {[&] { onWorker([&] { EXPECT_FALSE(controller_->processEventOnWorkerQueue(nullptr)); }); },
         "E:Cannot process nil event for conditional user property"},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_EQ(lastSampledMessage(), c.sampled);
    }
    // Logs at level 0, so it is counted rather than read from the sample.
    onWorker([&] { controller_->removeConditionalUserPropertyOnWorkerQueue(nullptr); });
    EXPECT_EQ(count(11016), size_t(1));
    // Only the pending record set at the start remains, and no event was written.
    EXPECT_EQ(records(), std::vector<std::string>{"color|0"});
    EXPECT_TRUE(engine_->written().empty());
}

}  // namespace

// The connector's names for the record and the controller are the same classes.
TEST(ConditionalGlue, ConnectorClassesAreThinSubclasses) {
    // Checked when compiling: the connector's classes derive from the controller and the record.
    static_assert(
        std::is_base_of_v<ZDMConditionalUserPropertyController, ZUDAConditionalUserPropertyController>);
    static_assert(std::is_base_of_v<ZDMConditionalUserProperty, ZUDAConditionalUserProperty>);
    ZUDAConditionalUserProperty property;
    property.setName("layout");
    EXPECT_EQ(property.name(), "layout");
}
