// Event counters, user properties and conditional user properties on a real sqlite file and the
// manual clock.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "measurement/foundation/ZDMConditionalUserProperty.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMEventAggregates.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"

namespace {

// Wraps a string as a string-typed value.
std::shared_ptr<const ZDMValue> text(const std::string& value) {
    return ZDMValue::initWithString(Value(value));
}

// Makes a user property through its checking initialiser, set at time 10 with origin "app" unless
// given otherwise. A refused one fails the test at this point and comes back null.
std::shared_ptr<ZDMUserAttribute> attribute(const std::string& name, std::shared_ptr<const ZDMValue> value,
                                            double setTime = 10, const std::string& origin = "app") {
    auto made = ZDMUserAttribute::initWithOrigin(origin, name, std::move(value), setTime);
    EXPECT_TRUE(made) << name;
    return made;
}

// A record that skipped the initialiser's checks, as a careless caller could make one.
struct UncheckedAttribute : ZDMUserAttribute {
    // Calls the base constructor directly with set time 1, so none of initWithOrigin's checks on
    // name, origin or value run.
    UncheckedAttribute(std::string origin, std::string name, std::shared_ptr<const ZDMValue> value)
        : ZDMUserAttribute(std::move(origin), std::move(name), std::move(value), 1) {}
};

// Collects the names in the order the records come.
std::vector<std::string> namesOf(const auto& records) {
    std::vector<std::string> names;
    for (const auto& record : records) names.push_back(record->name());
    return names;
}

// Builds a property with origin "app", string value "on", the given creation time, trigger timeout
// 100 unless given and time to live 100. Nothing else is set, so there is no trigger name and no
// events.
std::shared_ptr<ZDMConditionalUserProperty> conditional(const std::string& name, double created,
                                                        double timeout = 100) {
    auto property = std::make_shared<ZDMConditionalUserProperty>();
    property->setName(name);
    property->setOrigin("app");
    property->setValue(text("on"));
    property->setCreationTimestamp(created);
    property->setTriggerTimeout(timeout);
    property->setTimeToLive(100);
    return property;
}

// An event with origin "app" and one parameter, level = 3, which is checked after a conditional
// property stores and decodes it.
std::shared_ptr<ZDMEvent> event(const std::string& name) {
    return ZDMEvent::initWithOrigin("app", false, name, 5, 0, Dictionary{{"level", Value(int64_t{3})}});
}

using Properties = Database;

TEST_F(Properties, EventsRowFromBeforeTheAddOnColumnsReadsWithTheirDefaults) {
    auto database = open();
    // The insert fills only the four NOT NULL columns, so each add-on column is NULL.
    RawFile(path()).exec(
        "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
        "VALUES ('_e', 3, 2, 1.5)");
    Error error;
    const auto aggregates = database->eventAggregatesWithName("_e", &error);
    ASSERT_TRUE(aggregates) << error.description;
    EXPECT_EQ(aggregates->lifetimeCount(), 3);
    EXPECT_EQ(aggregates->currentBundleCount(), 2);
    EXPECT_EQ(aggregates->lastFireTimestamp(), 1.5);
    // A NULL sampling rate reads as 1, while the other add-on columns read as 0, false or a null
    // value.
    EXPECT_EQ(aggregates->lastSamplingRate(), 1);
    EXPECT_EQ(aggregates->currentSessionCount(), 0);
    EXPECT_TRUE(aggregates->lastSampledComplexEventID().isNull());
    EXPECT_FALSE(aggregates->lastExemptFromSampling());
    EXPECT_EQ(aggregates->lastBundledDay(), 0);
    EXPECT_EQ(aggregates->lastBundledTimestamp(), 0.0);
    // A name with no row gives null.
    EXPECT_FALSE(database->eventAggregatesWithName("missing", &error));
}

TEST_F(Properties, EventAggregatesRoundTripAndOnlyPublicNamesAreCounted) {
    auto database = open();
    auto written = ZDMEventAggregates::initWithName("a_b", 4, 1, 2, 9.5);
    // The 2 given at creation reads back below as the current session count.
    written->setLastSampledComplexEventID(Value(int64_t{77}));
    written->setLastSamplingRate(10);
    written->setLastExemptFromSampling(true);
    written->setLastBundledDay(20000);
    written->setLastBundledTimestamp(8.25);
    Error error;
    ASSERT_TRUE(database->updateEventAggregates(written.get(), &error)) << error.description;
    ASSERT_TRUE(database->updateEventAggregates(ZDMEventAggregates::initWithName("_x", 1, 1, 1, 1).get()));
    ASSERT_TRUE(database->updateEventAggregates(ZDMEventAggregates::initWithName("_y", 1, 1, 1, 1).get()));
    // Only "a_b" counts as public; names beginning with "_" are not counted.
    EXPECT_EQ(database->publicEventCount(), 1);

    const auto read = database->eventAggregatesWithName("a_b");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->lastSampledComplexEventID(), Value(int64_t{77}));
    EXPECT_EQ(read->lastSamplingRate(), 10);
    EXPECT_TRUE(read->lastExemptFromSampling());
    EXPECT_EQ(read->lastBundledDay(), 20000);
    EXPECT_EQ(read->lastBundledTimestamp(), 8.25);
    EXPECT_EQ(read->currentSessionCount(), 2);

    // Clearing sets every row's session count to 0, including the 2 of "a_b".
    ASSERT_TRUE(database->clearCurrentSessionCounts());
    const auto all = database->allEventAggregates();
    ASSERT_TRUE(all);
    // Rows come in the order written, since by name "_x" would sort before "a_b".
    EXPECT_EQ(namesOf(*all), (std::vector<std::string>{"a_b", "_x", "_y"}));
    for (const auto& aggregates : *all) EXPECT_EQ(aggregates->currentSessionCount(), 0);

    // A null record is refused before anything is written.
    EXPECT_FALSE(database->updateEventAggregates(nullptr, &error));
    EXPECT_EQ(error.description,
              "Received empty event aggregates object for getting dictionary representation");
}

// The write path asks only whether a name has aggregates: the answer, and the failure for a row the
// full read refuses, must be the full read's.
TEST_F(Properties, KnowingANameHasAggregatesAnswersAsReadingThem) {
    auto database = open();
    ASSERT_TRUE(database->updateEventAggregates(ZDMEventAggregates::initWithName("kept", 1, 1, 0, 2).get()));
    // A negative lifetime count makes the full read fail for that row.
    RawFile(path()).exec(
        "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
        "VALUES ('negative', -1, 0, 1.5)");
    struct Case {
        const char* name;
        std::optional<bool> known;
    };
    // The answer is an optional: true or false when the read succeeds, and none when it fails,
    // with the read's own error code and description.
    const Case cases[] = {{"kept", true}, {"missing", false}, {"negative", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error read, asked;
        const auto aggregates = database->eventAggregatesWithName(c.name, &read);
        EXPECT_EQ(database->containsEventAggregatesWithName(c.name, &asked), c.known);
        EXPECT_EQ(aggregates != nullptr, c.known.value_or(false));
        EXPECT_EQ(asked.code, read.code);
        EXPECT_EQ(asked.description, read.description);
    }
}

// Every event asks whether its name has aggregates, and the answers are kept between events: after
// every write, undone write, other connection's commit and reset they must be the full read's.
TEST_F(Properties, KnownEventNamesAreWhatTheFullReadSaysAfterEveryKindOfChange) {
    auto database = open();
    const auto expectAsRead = [&](const std::string& step, const std::string& name) {
        // The kept answer first: the full read leaves it as it is.
        const auto asked = database->containsEventAggregatesWithName(name);
        Error error;
        const auto read = database->eventAggregatesWithName(name, &error);
        // If the full read set an error code, the kept answer must be none; otherwise it must say
        // whether the read found a row.
        EXPECT_EQ(asked, error.code ? std::nullopt : std::optional(read != nullptr)) << step << ": " << name;
    };
    const auto write = [&](const std::string& name) {
        EXPECT_TRUE(
            database->updateEventAggregates(ZDMEventAggregates::initWithName(name, 1, 1, 0, 0).get()));
    };
    expectAsRead("empty", "a");
    RawFile(path()).exec(
        "INSERT INTO events (name, lifetime_count, current_bundle_count, last_fire_timestamp) "
        "VALUES ('a', 1, 0, 1.5)");
    // "a" was asked about while absent, so the kept "no" must give way to the row inserted
    // elsewhere.
    expectAsRead("another connection's insert", "a");
    expectAsRead("not asked before", "b");
    write("b");
    expectAsRead("written", "b");

    // Inside the transaction "c" is unknown before the write and known after it, and after the
    // rollback it must be unknown again.
    EXPECT_FALSE(database->performTransaction([&] {
        expectAsRead("before a write in a transaction", "c");
        write("c");
        expectAsRead("inside a transaction", "c");
        return false;
    }));
    expectAsRead("a transaction rolled back", "c");
    database->performUnitOfWork([&] {
        EXPECT_FALSE(database->performTransaction([&] {
            write("c");
            expectAsRead("inside a savepoint", "c");
            return false;
        }));
        expectAsRead("a savepoint rolled back inside a unit of work", "c");
    });

    // A row made unreadable elsewhere must now give the read's failure, not the "yes" kept from
    // the write.
    RawFile(path()).exec("UPDATE events SET lifetime_count = -1 WHERE name = 'b'");
    expectAsRead("another connection made the row unreadable", "b");
    RawFile(path()).exec("DELETE FROM events WHERE name = 'a'");
    // A delete elsewhere must show inside the next unit of work.
    database->performUnitOfWork([&] { expectAsRead("another connection's delete", "a"); });
    write("a");
    expectAsRead("written again", "a");
    ASSERT_TRUE(database->reset());
    // After the reset "a" must be unknown again, although it was just written.
    expectAsRead("after a reset", "a");
}

TEST_F(Properties, UserPropertiesReadBackWithTheTypeTheyWereWrittenWith) {
    struct Case {
        const char* name;
        std::shared_ptr<const ZDMValue> value;
        int64_t type;
        const char* storedType;
    };
    // Each case gives a value, the type the read must report and sqlite's storage class for the
    // value column.
    const Case cases[] = {{"d", ZDMValue::initWithDouble(2.5), ZDMValue::kTypeDouble, "real"},
                          {"i", ZDMValue::initWithInt64(7), ZDMValue::kTypeInt64, "integer"},
                          {"s", text("blue"), ZDMValue::kTypeString, "text"}};
    auto database = open();
    RawFile file(path());
    for (const Case& c : cases) {
        Error error;
        ASSERT_TRUE(database->updateUserAttribute(attribute(c.name, c.value).get(), &error))
            << error.description;
        const auto read = database->userAttributeWithName(c.name);
        ASSERT_TRUE(read) << c.name;
        EXPECT_EQ(read->value()->valueType(), c.type) << c.name;
        EXPECT_TRUE(read->value()->isEqual(*c.value)) << c.name;
        EXPECT_EQ(read->origin(), "app");
        EXPECT_EQ(
            file.rows(std::string("SELECT typeof(value) FROM user_attributes WHERE name = '") + c.name + "'"),
            std::vector<std::string>{c.storedType});
    }
    // The answer is an optional bool, true while the row exists.
    EXPECT_EQ(database->containsUserAttributeWithName("s"), true);
    // All three properties share the origin "app", so the count is 3.
    EXPECT_EQ(database->userAttributeCountForOrigin("app"), 3);
    ASSERT_TRUE(database->deleteUserAttributeWithName("s"));
    EXPECT_EQ(database->containsUserAttributeWithName("s"), false);
    EXPECT_FALSE(database->userAttributeWithName("s"));
}

TEST_F(Properties, RowWithoutAnOriginReadsWithAnEmptyOne) {
    auto database = open();
    // The row has no origin, which reads as an empty one, and its text value reads as a string.
    RawFile(path()).exec("INSERT INTO user_attributes (name, set_timestamp, value) VALUES ('old', 3.0, 'x')");
    const auto read = database->userAttributeWithName("old");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->origin(), "");
    EXPECT_EQ(read->value()->stringValue(), "x");
}

TEST_F(Properties, UserPropertyTableHoldsAThousandNames) {
    auto database = open();
    // One transaction writes p0 to p999, and the first failed write answers false, which rolls
    // back all of them.
    ASSERT_TRUE(database->performTransaction([&] {
        for (int i = 0; i < 1000; ++i)
            if (!database->updateUserAttribute(
                    attribute("p" + std::to_string(i), ZDMValue::initWithInt64(i)).get()))
                return false;
        return true;
    }));
    Error error;
    // The 1001st name is refused as a full table, while an existing name is still updated, here to
    // 70.
    EXPECT_FALSE(database->updateUserAttribute(attribute("p1000", ZDMValue::initWithInt64(1)).get(), &error));
    EXPECT_EQ(error.description, "Failed to insert data type. Table is full");
    EXPECT_TRUE(database->updateUserAttribute(attribute("p7", ZDMValue::initWithInt64(70)).get()));
    EXPECT_EQ(database->userAttributeWithName("p7")->value()->int64Value(), 70);
}

TEST_F(Properties, WritingAUserPropertyChecksItsParts) {
    struct Case {
        std::shared_ptr<ZDMUserAttribute> attribute;
        int64_t code;
        const char* description;
    };
    const Case cases[] = {
        {nullptr, 3, "Received empty user property for getting dictionary representation"},
        {std::make_shared<UncheckedAttribute>("", "n", text("x")), 3,
         "Received user property with empty origin for getting dictionary representation"},
        {std::make_shared<UncheckedAttribute>("app", "", text("x")), 1,
         "Received user property with empty name for getting dictionary representation"},
        {std::make_shared<UncheckedAttribute>("app", "n", text("")), 1,
         "Received empty string value for user property"},
    };
    // Null records and empty origins fail with code 3, and an empty name or empty string value
    // fails with code 1. None of the refused writes leaves a row.
    auto database = open();
    for (const Case& c : cases) {
        Error error;
        EXPECT_FALSE(database->updateUserAttribute(c.attribute.get(), &error));
        EXPECT_EQ(error.code, c.code) << c.description;
        EXPECT_EQ(error.description, c.description);
    }
    EXPECT_EQ(RawFile(path()).rows("SELECT count(*) FROM user_attributes"), std::vector<std::string>{"0"});
    Error error;
    // Count and existence queries refuse an empty origin or name.
    EXPECT_FALSE(database->userAttributeCountForOrigin("", &error));
    EXPECT_EQ(error.description, "Received empty user property origin for count query");
    EXPECT_FALSE(database->containsUserAttributeWithName("", &error));
    EXPECT_EQ(error.description, "Received empty user property name for exists query");
}

// The list is kept between reads (every event's metadata takes it): whatever undoes a write, and
// another connection's commit, must show in the next read.
TEST_F(Properties, ListedUserPropertiesFollowUndoneWritesAndOtherConnections) {
    auto database = open();
    ASSERT_TRUE(database->updateUserAttribute(attribute("kept", text("a")).get()));
    // Lists every stored property, internal ones included, in the order the read gives.
    const auto listed = [&] { return namesOf(database->userAttributesIncludingInternal(true).value()); };
    const std::vector<std::string> keptOnly{"kept"}, both{"kept", "undone"};
    EXPECT_EQ(listed(), keptOnly);
    // Writes "undone", sees it listed and answers false, so a surrounding transaction rolls it
    // back.
    const auto undoneWrite = [&] {
        EXPECT_TRUE(database->updateUserAttribute(attribute("undone", text("b")).get()));
        EXPECT_EQ(listed(), both);
        return false;
    };
    // performTransaction's result is not checked here; only the list afterwards is.
    database->performTransaction(undoneWrite);
    EXPECT_EQ(listed(), keptOnly) << "a transaction rolled back";
    database->performUnitOfWork([&] {
        database->performTransaction(undoneWrite);
        EXPECT_EQ(listed(), keptOnly) << "a savepoint rolled back inside a unit of work";
    });
    // An exception from the unit's block rolls back its write and reaches the caller.
    EXPECT_THROW(database->performUnitOfWork([&] {
        undoneWrite();
        throw std::runtime_error("the unit fails");
    }),
                 std::runtime_error);
    EXPECT_EQ(listed(), keptOnly) << "a unit of work rolled back";

    // A rename by another connection must show in the next read, and the delete must then empty
    // the list.
    RawFile(path()).exec("UPDATE user_attributes SET name = 'renamed'");
    EXPECT_EQ(listed(), std::vector<std::string>{"renamed"}) << "another connection's commit";
    ASSERT_TRUE(database->deleteUserAttributeWithName("renamed"));
    EXPECT_TRUE(listed().empty());
}

// The list answers whether a name is stored only where it holds every stored row.
TEST_F(Properties, ListedNameIsStoredEvenWhereTheListLeavesItsRowOut) {
    auto database = open();
    const auto nameStored = [&](const std::string& name) {
        // userAttributesNotingName returns the listing together with nameStored, which says
        // whether a row with that name is stored.
        const auto listed = database->userAttributesNotingName(name);
        EXPECT_TRUE(listed) << name;
        return listed && listed->nameStored;
    };
    EXPECT_FALSE(nameStored("_id"));
    ASSERT_TRUE(database->updateUserAttribute(attribute("_id", text("user")).get()));
    EXPECT_TRUE(nameStored("_id"));
    EXPECT_FALSE(nameStored("other"));

    // A row with a blob value that does not convert is left out of the list, but its name must
    // still be found as stored.
    RawFile(path()).exec(
        "INSERT INTO user_attributes (name, set_timestamp, value, origin) "
        "VALUES ('unreadable', 1, x'00', 'app')");
    EXPECT_TRUE(nameStored("unreadable")) << "a row that does not convert is not listed, but stored";

    RawFile file(path());
    file.exec("DELETE FROM user_attributes");
    // The recursive query inserts p1 to p1000 directly, which bypasses the thousand-name limit of
    // updateUserAttribute, so "late" is the 1001st row.
    file.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO user_attributes (name, set_timestamp, value, origin) "
        "SELECT 'p' || i, 1, 'v', 'app' FROM n");
    file.exec(
        "INSERT INTO user_attributes (name, set_timestamp, value, origin) VALUES ('late', 1, 'v', 'app')");
    EXPECT_TRUE(nameStored("late")) << "a row past the list's limit";
    // With the list full, an absent name must still answer false.
    EXPECT_FALSE(nameStored("absent"));
}

TEST_F(Properties, ListingWithoutInternalOnesLeavesOutReservedNames) {
    auto database = open();
    // Writes one name beginning with "_", one beginning with "za_", "first_open_time" and the
    // ordinary "color".
    for (const char* name : {"_fot", "color", "za_x", "first_open_time"})
        ASSERT_TRUE(database->updateUserAttribute(attribute(name, text("v")).get())) << name;
    // Without internal ones only "color" is listed; with them all four come back in the order
    // written.
    EXPECT_EQ(namesOf(*database->userAttributesIncludingInternal(false)), std::vector<std::string>{"color"});
    EXPECT_EQ(namesOf(*database->userAttributesIncludingInternal(true)),
              (std::vector<std::string>{"_fot", "color", "za_x", "first_open_time"}));
    // The public count reports 3 of the 4 names, more than the single name the listing without
    // internal ones keeps.
    EXPECT_EQ(database->publicUserAttributeCount(), 3);
}

// "_" is a wildcard of sqlite's LIKE; the lifetime-value prefix and a caller's prefix or origin are
// matched literally.
TEST_F(Properties, LikePatternsMatchTheirTextLiterally) {
    auto database = open();
    // Only the two names beginning with a literal "_ltv_" must come back. If "_" were read as a
    // wildcard, "altv_x" and "xltvyUSD" would match such a prefix too.
    const std::pair<const char*, double> lifetime[] = {
        {"_ltv_USD", 10}, {"_ltv_EUR", 20}, {"altv_x", 30}, {"xltvyUSD", 40}};
    for (const auto& [name, time] : lifetime)
        ASSERT_TRUE(
            database->updateUserAttribute(attribute(name, ZDMValue::initWithDouble(1.5), time).get()));
    const auto values = database->allLifetimeValueUserAttributes();
    ASSERT_TRUE(values);
    EXPECT_EQ(namesOf(*values), (std::vector<std::string>{"_ltv_EUR", "_ltv_USD"}));

    const std::pair<const char*, const char*> properties[] = {
        {"a_b", "app"}, {"ab", "app"}, {"other", "%"}, {"third", "auto"}};
    for (const auto& [name, origin] : properties) {
        auto property = conditional(name, 1);
        property->setOrigin(origin);
        ASSERT_TRUE(database->updateConditionalUserProperty(property.get()));
    }
    // Prefix "a_" finds "a_b" but not "ab", and origin "%" finds only the property whose origin is
    // that character. "A" and "APP" match in any case, as sqlite's LIKE does for ASCII letters. An
    // empty prefix and origin match every property.
    struct Case {
        const char* prefix;
        const char* origin;
        std::vector<std::string> names;
    };
    const Case cases[] = {{"a_", "", {"a_b"}},
                          {"", "%", {"other"}},
                          {"A", "APP", {"a_b", "ab"}},
                          {"", "", {"a_b", "ab", "other", "third"}}};
    for (const Case& c : cases) {
        Error error;
        const auto found = database->conditionalUserPropertiesWithPrefix(c.prefix, c.origin, &error);
        ASSERT_TRUE(found) << error.description;
        EXPECT_EQ(namesOf(*found), c.names) << "prefix " << c.prefix << ", origin " << c.origin;
    }
}

TEST_F(Properties, UserAttributeRecordChecksItsNameAndValue) {
    // A 37-character value is refused for "_fot", while a 256-character one is accepted for "_id".
    // A 25-character name is refused.
    EXPECT_FALSE(ZDMUserAttribute::initWithOrigin("auto", "_fot", text(std::string(37, 'x')), 1));
    EXPECT_TRUE(ZDMUserAttribute::initWithOrigin("auto", "_id", text(std::string(256, 'x')), 1));
    EXPECT_FALSE(ZDMUserAttribute::initWithOrigin("auto", std::string(25, 'n'), text("x"), 1));
    // A name beginning with "_" is not public, nor is an empty one, while "color" is.
    EXPECT_FALSE(attribute("_fot", ZDMValue::initWithInt64(1))->isPublic());
    EXPECT_TRUE(attribute("color", text("x"))->isPublic());
    EXPECT_FALSE(UncheckedAttribute("app", "", text("x")).isPublic());
    EXPECT_TRUE(ZUDAUserAttribute::initWithOrigin("app", "color", text("x"), 1));
}

TEST_F(Properties, WireFormCarriesMillisecondsAndOneValueField) {
    struct Case {
        std::shared_ptr<const ZDMValue> value;
        Data bytes;
    };
    // set_timestamp_millis 1234 (08 d2 09), name "x" (12 01 78), then the value field.
    const Data head{0x08, 0xd2, 0x09, 0x12, 0x01, 0x78};
    // Appends the value field's bytes to the shared head.
    auto with = [&head](std::initializer_list<uint8_t> tail) {
        Data bytes = head;
        bytes.insert(bytes.end(), tail);
        return bytes;
    };
    // Each case lists the exact bytes its value must add. The array case adds none, so an array
    // value writes no value field.
    const Case cases[] = {
        {ZDMValue::initWithInt64(5), with({0x20, 0x05})},
        {text("y"), with({0x1a, 0x01, 0x79})},
        {ZDMValue::initWithDouble(0.5), with({0x31, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f})},
        {ZDMValue::initWithArray(Value(Value::Array{})), head},
    };
    for (const Case& c : cases) {
        // Set at 1.2345 seconds, the property carries 1234 milliseconds.
        const auto wire = attribute("x", c.value, 1.2345)->protoUserAttribute();
        EXPECT_EQ(ZDMPBGetInt64(wire.get(), 0), 1234);
        EXPECT_EQ(wire->protoBuffer(), c.bytes) << c.value->description();
    }
}

TEST_F(Properties, ConditionalPropertyRowsKeepOnlyWhatTheRecordHolds) {
    auto database = open();
    auto property = conditional("cp", 50);
    property->setTimedOutEvent(event("_cpto"));
    property->setTriggeredEvent(event("_cptr"));
    Error error;
    ASSERT_TRUE(database->updateConditionalUserProperty(property.get(), &error)) << error.description;
    RawFile file(path());
    // Only the timed-out and triggered events were set, so the trigger name and the expired event
    // stay NULL.
    EXPECT_EQ(file.rows("SELECT trigger_event_name IS NULL, timed_out_event IS NULL, expired_event IS NULL "
                        "FROM conditional_properties"),
              std::vector<std::string>{"1|0|1"});
    const auto read = database->conditionalUserPropertyWithName("cp");
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->timedOutEvent());
    EXPECT_EQ(read->timedOutEvent()->name(), "_cpto");
    // The decoded event keeps its parameter, level 3.
    EXPECT_EQ(read->timedOutEvent()->parameters()["level"].objectAs<ZDMValue>()->int64Value(), 3);
    EXPECT_EQ(read->triggeredEvent()->name(), "_cptr");
    EXPECT_FALSE(read->expiredEvent());
    // The NULL trigger name reads as an empty string.
    EXPECT_EQ(read->triggerEventName(), "");
    EXPECT_EQ(read->value()->stringValue(), "on");

    // Clearing the timed-out event and setting a trigger name rewrites both columns on the next
    // write.
    property->setTimedOutEvent(nullptr);
    property->setTriggerEventName("level_up");
    ASSERT_TRUE(database->updateConditionalUserProperty(property.get()));
    EXPECT_EQ(file.rows("SELECT trigger_event_name, timed_out_event IS NULL FROM conditional_properties"),
              std::vector<std::string>{"level_up|1"});

    // A stored event that does not decode makes the row unreadable, not a property without it.
    file.exec("UPDATE conditional_properties SET expired_event = x'0aff'");
    EXPECT_FALSE(database->conditionalUserPropertyWithName("cp"));
    // The prefix query fails for the whole table too, rather than skipping the bad row.
    EXPECT_FALSE(database->conditionalUserPropertiesWithPrefix("", ""));
    // The unreadable row can still be deleted by name.
    ASSERT_TRUE(database->deleteConditionalUserPropertyWithName("cp"));
    EXPECT_EQ(file.rows("SELECT count(*) FROM conditional_properties"), std::vector<std::string>{"0"});
}

TEST_F(Properties, WritingAConditionalPropertyChecksItsParts) {
    struct Case {
        void (*spoil)(ZDMConditionalUserProperty&);
        const char* description;
    };
    const Case cases[] = {
        {[](ZDMConditionalUserProperty& p) { p.setName(""); },
         "Received conditional user property with empty name for getting dictionary representation"},
        {[](ZDMConditionalUserProperty& p) { p.setOrigin(""); },
         "Received conditional user property with empty origin for getting dictionary representation"},
        {[](ZDMConditionalUserProperty& p) { p.setValue(nullptr); },
         "Received conditional user property with nil value for getting dictionary representation"},
    };
    auto database = open();
    // Each case spoils one part of an otherwise writable property, and each must be refused with
    // code 3.
    for (const Case& c : cases) {
        auto property = conditional("cp", 1);
        c.spoil(*property);
        Error error;
        EXPECT_FALSE(database->updateConditionalUserProperty(property.get(), &error));
        EXPECT_EQ(error.code, 3);
        EXPECT_EQ(error.description, c.description);
    }
    Error error;
    EXPECT_FALSE(database->updateConditionalUserProperty(nullptr, &error));
    EXPECT_EQ(error.description,
              "Received empty conditional user property for getting dictionary representation");
    // An empty condition and an empty event name are refused before any query runs.
    EXPECT_FALSE(database->conditionalUserPropertiesWithCondition("", {}, &error));
    EXPECT_EQ(error.description, "Received empty condition for querying a conditional user property");
    EXPECT_FALSE(database->triggeredConditionalUserPropertiesWithEventName("", &error));
    EXPECT_EQ(error.description,
              "Received nil/empty event name for querying triggered conditional user properties");
}

// Every event asks the three per-event queries of a table that is nearly always empty; each answer
// is still what the table holds, whoever changed it and however the change ended.
TEST_F(Properties, ConditionQueriesFindWhatTheTableHoldsAfterEveryKindOfChange) {
    auto database = open();
    const double now = clock_->now();
    // Timed out, expired and triggered by "level_up" alike, so that each query has it to find.
    const auto insertedElsewhere = [&](const std::string& name, int active) {
        // Inserts past the database's checks with creation and trigger time 150 s ago and time to
        // live 100. An inactive row gets timeout 200, so it has not timed out and waits for
        // "level_up". An active row gets timeout 100 and was triggered 150 s ago, past its time to
        // live, so it is expired.
        RawFile(path()).exec(
            "INSERT INTO conditional_properties (name, origin, value, creation_timestamp, active, "
            "trigger_timeout, triggered_timestamp, time_to_live, trigger_event_name) VALUES ('" +
            name + "', 'app', 'on', " + std::to_string(now - 150) + ", " + std::to_string(active) + ", " +
            std::to_string(active ? 100 : 200) + ", " + std::to_string(now - 150) + ", 100, 'level_up')");
    };
    const auto write = [&](const std::string& name) {
        // Written through the database, created 150 s ago with timeout 100 and no trigger name, so
        // only the timed-out query finds it.
        EXPECT_TRUE(database->updateConditionalUserProperty(conditional(name, now - 150).get()));
    };
    using Names = std::vector<std::string>;
    const auto expectFound = [&](const std::string& step, const Names& timedOut, const Names& expired,
                                 const Names& triggered) {
        EXPECT_EQ(namesOf(database->timedOutConditionalUserPropertiesWithError().value()), timedOut) << step;
        EXPECT_EQ(namesOf(database->expiredConditionalUserPropertiesWithError().value()), expired) << step;
        EXPECT_EQ(namesOf(database->triggeredConditionalUserPropertiesWithEventName("level_up").value()),
                  triggered)
            << step;
    };
    const Names none, late{"late"};
    expectFound("empty", none, none, none);
    insertedElsewhere("armed", 0);
    // The inactive row is found only by the triggered query.
    expectFound("another connection's insert", none, none, Names{"armed"});
    RawFile(path()).exec("DELETE FROM conditional_properties");
    expectFound("another connection's delete", none, none, none);

    EXPECT_FALSE(database->performTransaction([&] {
        expectFound("before a write in a transaction", none, none, none);
        write("late");
        expectFound("inside a transaction", late, none, none);
        return false;
    }));
    expectFound("a transaction rolled back", none, none, none);
    database->performUnitOfWork([&] {
        expectFound("inside a unit of work", none, none, none);
        EXPECT_FALSE(database->performTransaction([&] {
            write("late");
            expectFound("inside a savepoint", late, none, none);
            return false;
        }));
        expectFound("a savepoint rolled back inside a unit of work", none, none, none);
    });
    write("late");
    expectFound("written", late, none, none);
    // A delete that is rolled back must bring the row back to the timed-out query.
    EXPECT_FALSE(database->performTransaction([&] {
        EXPECT_TRUE(database->deleteConditionalUserPropertyWithName("late"));
        expectFound("deleted inside a transaction", none, none, none);
        return false;
    }));
    expectFound("a delete rolled back", late, none, none);
    ASSERT_TRUE(database->deleteConditionalUserPropertyWithName("late"));
    expectFound("deleted", none, none, none);
    insertedElsewhere("lived", 1);
    // The active row is found only by the expired query.
    expectFound("another connection's insert of an active one", none, Names{"lived"}, none);
    ASSERT_TRUE(database->reset());
    expectFound("after a reset", none, none, none);
}

// Times are measured either way from now: a creation time in the future beyond the timeout is as
// stale as one in the past.
TEST_F(Properties, ConditionQueriesMeasureFromNowOnTheClock) {
    auto database = open();
    const double now = clock_->now();
    // Every timeout is 100. "future" and "past" are 150 s from now either way and time out.
    // "edge", exactly 100 s old, and "fresh", 10 s old, do not, so both wait for "level_up".
    for (auto property : {conditional("future", now + 150), conditional("past", now - 150),
                          conditional("edge", now - 100), conditional("fresh", now - 10)}) {
        property->setTriggerEventName("level_up");
        ASSERT_TRUE(database->updateConditionalUserProperty(property.get()));
    }
    // The two active ones were triggered 101 and 100 s ago with time to live 100, so only the
    // first has outlived it, and one more second on the clock expires the second. Although created
    // 500 s ago, neither is listed as timed out.
    auto lived = conditional("lived", now - 500);
    lived->setActive(true);
    lived->setTriggeredTimestamp(now - 101);
    auto living = conditional("living", now - 500);
    living->setActive(true);
    living->setTriggeredTimestamp(now - 100);
    ASSERT_TRUE(database->updateConditionalUserProperty(lived.get()));
    ASSERT_TRUE(database->updateConditionalUserProperty(living.get()));

    EXPECT_EQ(namesOf(*database->timedOutConditionalUserPropertiesWithError()),
              (std::vector<std::string>{"future", "past"}));
    EXPECT_EQ(namesOf(*database->triggeredConditionalUserPropertiesWithEventName("level_up")),
              (std::vector<std::string>{"edge", "fresh"}));
    // No property waits for "other", so that query finds nothing.
    EXPECT_EQ(namesOf(*database->triggeredConditionalUserPropertiesWithEventName("other")),
              std::vector<std::string>{});
    EXPECT_EQ(namesOf(*database->expiredConditionalUserPropertiesWithError()),
              std::vector<std::string>{"lived"});
    clock_->advance(1);
    EXPECT_EQ(namesOf(*database->expiredConditionalUserPropertiesWithError()),
              (std::vector<std::string>{"lived", "living"}));
}

}  // namespace
