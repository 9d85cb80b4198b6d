// The measurement event: construction rules, flags, the wire form against protoc's bytes, the way
// back from the wire, the per-event counters and the predicates over events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMEventAggregates.h"
#include "measurement/foundation/ZDMEventEncoding.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/foundation/tests/MonitorFixture.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "testing/CommandOutput.h"

namespace {

// Wraps text or an int64 in a ZDMValue held by a Value, the form event parameters take.
Value z(const char* text) {
    return Value(ZDMValue::initWithString(Value(text)));
}
Value z(int64_t v) {
    return Value(ZDMValue::initWithInt64(v));
}
// A separate name keeps double arguments away from the int64 overload.
Value zd(double v) {
    return Value(ZDMValue::initWithDouble(v));
}
// Wraps a list of Values, such as item dictionaries, in an array ZDMValue.
Value zArray(Value::Array items) {
    return Value(ZDMValue::initWithArray(Value(std::move(items))));
}

class Events : public SharedMonitorFixture {
  protected:
    // protoc's encoding of the text form of an Event, independent of our encoder.
    Data protoc(const std::string& text) {
        // Writes the text form into the fixture's home directory and pipes it into protoc --encode
        // against upload.proto, so the expected bytes never pass through the code under test.
        const auto input = home_.path() / "event.txtpb";
        std::ofstream(input) << text;
        const std::string dir = MEASUREMENT_WIRE_PROTO_DIR;
        const std::string command = "protoc -I'" + dir + "' --encode=zdmpb.Event '" + dir +
                                    "/upload.proto' < '" + input.string() + "'";
        const std::string out = commandOutput(command);
        // The command output ends with this exit marker; the bytes before it are the encoding, and
        // the min() keeps the cut within a short output.
        const std::string success = "|exit=0";
        EXPECT_TRUE(out.ends_with(success)) << command;
        return Data(out.begin(),
                    out.end() - static_cast<std::ptrdiff_t>(std::min(out.size(), success.size())));
    }
    // Clears the monitoring data after reading, so the next check sees only messages produced
    // after this call.
    std::string sampled() {
        const std::string message = lastSampledMessage();
        monitor_->clearMonitoringData();
        return message;
    }
    // A non-public "purchase" event from origin "app"; by default it has a timestamp of 5 s and a
    // previous timestamp of 0.
    static std::shared_ptr<ZDMEvent> event(const Dictionary& parameters = {}, double timestamp = 5,
                                           double previous = 0) {
        return ZDMEvent::initWithOrigin("app", false, "purchase", timestamp, previous, parameters);
    }
};

}  // namespace

TEST_F(Events, ConstructionChecksOriginAndName) {
    struct Case {
        const char* origin;
        bool isPublic;
        const char* name;
        bool accepted;
    };
    // Most follow an accepted one that differs in one thing: an accepted event vouches for no other.
    const Case cases[] = {
        {"auto+ztm", false, "_e", true},
        {"app", false, "_e", true},
        {"app", true, "_e", false},
        {"abcdefghijklmnopqrstuvwxyzabcdefg", false, "_e", false},  // 33 characters, no "+ztm"
        {"", false, "_e", false},
        {"app", true, "screen_view", true},
        {"app", true, "ad_impression", true},
        {"app", false, "first_open", true},
        {"app", true, "first_open", false},
        {"app", true, "first_open", false},
        {"auto", false, "_e", true},
        {"app", false, "_e", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.origin) + " " + c.name);
        const auto made = ZDMEvent::initWithOrigin(c.origin, c.isPublic, c.name, 5, 0, {});
        // Acceptance shows only as a non-null result; a rejected case returns nullptr.
        EXPECT_EQ(made != nullptr, c.accepted);
        // Each carries its own origin, whatever the event made before it on this thread carried.
        if (made) {
            // The origin is stored as the "_o" string parameter.
            EXPECT_EQ(made->parameters()["_o"].objectAs<ZDMValue>()->stringValue(), c.origin);
        }
    }
    // At least one rejection logs code 13006.
    EXPECT_NE(std::find(loggedCodes().begin(), loggedCodes().end(), 13006), loggedCodes().end());

    // The previous timestamp 9 is later than the timestamp 5. The event is still made and keeps 9,
    // but a warning is sampled, and the caller's "_o" of "x" is overwritten by the origin "app".
    auto late = ZDMEvent::initWithOrigin("app", false, "_e", 5, 9, {{"_o", z("x")}});
    ASSERT_TRUE(late);
    EXPECT_EQ(sampled(), "W:Event created with previous timestamp after current timestamp");
    EXPECT_EQ(late->parameters()["_o"].objectAs<ZDMValue>()->stringValue(), "app");
    EXPECT_EQ(late->previousTimestamp(), 9);
    EXPECT_FALSE(late->isPublic());
    EXPECT_TRUE(ZDMEvent::initWithOrigin("app", true, "screen_view", 5, 0, {})->isPublic());
    // The copy does not carry the public flag.
    EXPECT_FALSE(ZDMEvent::initWithOrigin("app", true, "screen_view", 5, 0, {})->copy()->isPublic());
    EXPECT_TRUE(ZADERodez::initWithOrigin("app", false, "_e", 5, 0, {}));
}

TEST_F(Events, WireFormIsProtocsEncoding) {
    struct Case {
        double timestamp;
        double previous;
        const char* text;
    };
    // Seconds become whole milliseconds: 1.2345 s gives 1234 and 7 s gives 7000. A previous
    // timestamp of 0 is left off the wire.
    const Case cases[] = {
        {1.2345, 0, "name: \"purchase\" timestamp_millis: 1234"},
        {7, 5.0, "name: \"purchase\" timestamp_millis: 7000 previous_timestamp_millis: 5000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto e = event({}, c.timestamp, c.previous);
        ASSERT_TRUE(e);
        // Repeated params keep their order on the wire, so the expected text puts the caller's
        // parameters before "_o".
        EXPECT_EQ(e->protoEvent()->protoBuffer(),
                  protoc(std::string("params { name: \"_o\" string_value: \"app\" } ") + c.text));
    }

    // Each item dictionary becomes one nested params group under "items", with each entry as a
    // named param inside it.
    auto items = zArray({Value(Dictionary{{"item_name", z("pen")}, {"quantity", z(2)}}),
                         Value(Dictionary{{"item_name", z("ink")}, {"price", zd(3.5)}})});
    auto withItems = event({{"items", items}});
    ASSERT_TRUE(withItems);
    EXPECT_EQ(
        withItems->protoEvent()->protoBuffer(),
        protoc("params { name: \"items\" params { params { name: \"item_name\" string_value: \"pen\" } "
               "params { name: \"quantity\" int_value: 2 } } params { params { name: \"item_name\" "
               "string_value: \"ink\" } params { name: \"price\" double_value: 3.5 } } } "
               "params { name: \"_o\" string_value: \"app\" } name: \"purchase\" timestamp_millis: 5000"));
}

// The write path stores and bundling uploads the bytes written straight from the event's fields:
// they must be the message's bytes for every event, those the message classes write included.
TEST_F(Events, DirectEncodingIsTheMessagesEncodingWithAndWithoutTheName) {
    // The 100-character value plus the 40-character name push the parameter past 127 bytes, so its
    // length prefix needs two varint bytes.
    const std::string longText(100, 'x');
    struct Case {
        const char* label;
        Dictionary parameters;
        double previous;
        bool plain;
    };
    const Case cases[] = {
        {"no parameters", {}, 0, true},
        {"scalars",
         {{"text", z("caf\u00e9 \u2713")},
          {"empty", z("")},
          {"zero", z(int64_t{0})},
          {"negative", z(int64_t{-1})},
          {"largest", z(std::numeric_limits<int64_t>::max())},
          {"smallest", z(std::numeric_limits<int64_t>::min())},
          {"real", zd(-3.25)},
          {"negative_zero", zd(-0.0)}},
         1.5,
         true},
        {"a body longer than one length byte",
         {{"abcdefghijklmnopqrstuvwxyzabcdefghijklmn", z(longText.c_str())}},
         0,
         true},
        {"items",
         {{"items", zArray({Value(Dictionary{{"item_name", z("pen")}, {"price", zd(2.5)}})})}},
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto e = event(c.parameters, 1767225600.123, c.previous);
        ASSERT_TRUE(e);
        auto proto = e->protoEvent();
        const auto uploaded = proto->protoBuffer();
        // Clearing field 1, the name, gives the stored form that the encoder writes when asked to
        // leave the name out.
        ZDMPBClearField(proto.get(), 1);
        const auto stored = proto->protoBuffer();
        // The buffer starts with a stray byte. Matching afterwards shows that the encoder replaces
        // the buffer's contents instead of appending to them, including on the second call, which
        // reuses the buffer.
        Data encoding{0xff};
        ASSERT_TRUE(ZDMEncodeEvent(*e, true, encoding));
        EXPECT_EQ(encoding, uploaded);
        ASSERT_TRUE(ZDMEncodeEvent(*e, false, encoding));
        EXPECT_EQ(encoding, stored);
        // A size is reported only for events without array parameters, and it equals the uploaded
        // length; the items case reports none.
        EXPECT_EQ(ZDMPlainEventEncodingSize(*e), c.plain ? std::optional(uploaded->size()) : std::nullopt);
    }
    Data stored;
    // The stored form has no name, a negative int64 and a previous timestamp of 4 s, written as
    // 4000 ms.
    ASSERT_TRUE(ZDMEncodeEvent(*event({{"n", z(int64_t{-2})}}, 5, 4), false, stored));
    EXPECT_EQ(stored,
              protoc("params { name: \"n\" int_value: -2 } params { name: \"_o\" string_value: \"app\" } "
                     "timestamp_millis: 5000 previous_timestamp_millis: 4000"));
}

TEST_F(Events, ItemEntriesThatAreNotValuesOrAreArraysAreSkipped) {
    struct Case {
        Value entry;
        std::string message;
    };
    const Case cases[] = {
        {Value("plain"), "E:Invalid event param value. Event name, param name"},
        {zArray({Value(Dictionary{{"a", z(1)}})}),
         "E:Nested params cannot have more than 1 level. Event name, param name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each item holds one bad entry beside a good one; only "good" must reach the wire.
        auto e = event({{"items", zArray({Value(Dictionary{{"bad", c.entry}, {"good", z(1)}})})}});
        ASSERT_TRUE(e);
        EXPECT_EQ(
            e->protoEvent()->protoBuffer(),
            protoc(
                "params { name: \"items\" params { params { name: \"good\" int_value: 1 } } } "
                "params { name: \"_o\" string_value: \"app\" } name: \"purchase\" timestamp_millis: 5000"));
        // rfind at position 0 checks that the sampled message starts with the expected prefix.
        EXPECT_EQ(sampled().rfind(c.message, 0), 0u);
    }
}

TEST_F(Events, FromTheWireArraysAreDroppedAndTheOriginIsRequired) {
    // The array parameter "items" is dropped with a warning. The milliseconds go back to seconds
    // (1500 gives 1.5), and the origin is read from "_o".
    auto back = ZDMEvent::initWithEventProto(
        ZDMPBEvent::initWithBuffer(
            protoc("params { name: \"items\" params { params { name: \"a\" int_value: 1 } } } "
                   "params { name: \"v\" double_value: 2.5 } "
                   "params { name: \"_o\" string_value: \"auto\" } name: \"_e\" "
                   "timestamp_millis: 5000 previous_timestamp_millis: 1500"))
            .get());
    ASSERT_TRUE(back);
    EXPECT_EQ(sampled().rfind("W:Unknown event parameter type", 0), 0u);
    EXPECT_EQ(back->origin(), "auto");
    EXPECT_EQ(back->timestamp(), 5.0);
    EXPECT_EQ(back->previousTimestamp(), 1.5);
    EXPECT_FALSE(back->parameters().contains("items"));
    EXPECT_EQ(back->parameters()["v"].objectAs<ZDMValue>()->doubleValue(), 2.5);
    EXPECT_FALSE(back->isPublic());

    // An "_o" that is not a string makes construction fail and samples an error.
    EXPECT_EQ(
        ZDMEvent::initWithEventProto(
            ZDMPBEvent::initWithBuffer(protoc("params { name: \"_o\" int_value: 1 } name: \"_e\"")).get()),
        nullptr);
    EXPECT_EQ(
        sampled().rfind("E:Cannot create an event from event proto. Origin parameter is not a string", 0),
        0u);
    // With no "_o" at all, construction also fails.
    EXPECT_EQ(
        ZDMEvent::initWithEventProto(
            ZDMPBEvent::initWithBuffer(protoc("params { name: \"v\" int_value: 1 } name: \"_e\"")).get()),
        nullptr);
}

TEST_F(Events, FlagsLiveInReservedParameters) {
    // "_c" marks a conversion, but "value" comes without a "currency". The value is removed, the
    // event is not a conversion, and "_err" 19 with "_ev" "currency" record why.
    auto conversion =
        ZDMEvent::initWithOrigin("app", false, "purchase", 5, 0, {{"_c", z(1)}, {"value", zd(9.99)}});
    ASSERT_TRUE(conversion);
    EXPECT_FALSE(conversion->parameters().contains("value"));
    EXPECT_FALSE(conversion->isConversion());
    EXPECT_EQ(conversion->parameters()["_err"].objectAs<ZDMValue>()->int64Value(), 19);
    EXPECT_EQ(conversion->parameters()["_ev"].objectAs<ZDMValue>()->stringValue(), "currency");

    auto valid = event({{"_c", z(1)}, {"value", zd(9.99)}, {"currency", z("EUR")}});
    ASSERT_TRUE(valid && valid->isConversion());
    // Withdrawing the conversion sets "_err" to 10, and marking it again removes "_err".
    valid->setConversion(false);
    EXPECT_FALSE(valid->isConversion());
    EXPECT_EQ(valid->parameters()["_err"].objectAs<ZDMValue>()->int64Value(), 10);
    valid->setConversion(true);
    EXPECT_TRUE(valid->isConversion());
    EXPECT_FALSE(valid->parameters().contains("_err"));

    auto realtime = event({{"_r", z("yes")}});
    ASSERT_TRUE(realtime);
    // The monitor is cleared first, so the message checked next comes from the isRealtime query
    // itself, which rejects the string "_r".
    monitor_->clearMonitoringData();
    EXPECT_FALSE(realtime->isRealtime());
    EXPECT_EQ(sampled(), "E:Realtime parameter must be an int64. Event name");
    realtime->setRealtime(true);
    realtime->setDebug(true);
    EXPECT_TRUE(realtime->isRealtime() && realtime->isDebug());
    realtime->setDebug(false);
    // Turning debug off removes "_dbg" instead of storing a false value.
    EXPECT_FALSE(realtime->parameters().contains("_dbg"));

    auto screen = event({{"_si", z(3)}});
    ASSERT_TRUE(screen);
    const Dictionary before = screen->parameters();
    // An event that already has "_si" refuses the screen parameters and stays unchanged.
    EXPECT_FALSE(screen->addScreenParameters({{"_si", z(4)}, {"_sn", Value("Home")}}));
    EXPECT_EQ(screen->parameters(), before);
    auto plain = event();
    // Plain Values are accepted here, and "_sn" reads back as a ZDMValue.
    EXPECT_TRUE(plain->addScreenParameters({{"_si", Value(4)}, {"_sn", Value("Home")}}));
    EXPECT_EQ(plain->parameters()["_sn"].objectAs<ZDMValue>()->stringValue(), "Home");
}

// A custom conversion over the daily limit: marked, then withdrawn. The withdrawal records the limit
// error unless the event reports another problem, and the wire form carries no empty parameter.
TEST_F(Events, AWithdrawnConversionRecordsTheLimitErrorUnlessAnotherIsThere) {
    const struct {
        Dictionary parameters;
        int64_t error;
    } cases[] = {
        {{}, 10},
        {{{"value", zd(3.5)}, {"currency", z("EUR")}}, 10},
        {{{"_err", z(4)}}, 4},
    };
    for (const auto& c : cases) {
        auto conversion = event(c.parameters);
        ASSERT_TRUE(conversion);
        conversion->setConversion(true);
        EXPECT_TRUE(conversion->isConversion());
        conversion->setConversion(false);
        EXPECT_FALSE(conversion->isConversion());
        // The error must still be present after withdrawal, whichever case supplied it.
        const Value* error = conversion->parameters().find("_err");
        ASSERT_TRUE(error && error->objectAs<ZDMValue>());
        // A pre-existing "_err" of 4 is kept; otherwise the limit error 10 is recorded.
        EXPECT_EQ(error->objectAs<ZDMValue>()->int64Value(), c.error);
        monitor_->clearMonitoringData();
        // Building the wire form after withdrawal must sample nothing, so no empty parameter is
        // left to report.
        conversion->protoEvent();
        EXPECT_EQ(sampled(), "");
    }
}

TEST_F(Events, AggregatesCountUpAndWrap) {
    // A negative count is rejected with a warning.
    EXPECT_EQ(ZDMEventAggregates::initWithName("_e", -1, 0, 0, 0), nullptr);
    EXPECT_EQ(sampled(), "W:Failed to create event aggregates object. Received negative count.");
    auto aggregates = ZDMEventAggregates::initWithName("_e", std::numeric_limits<int32_t>::max(), 0, 0, 1.5);
    ASSERT_TRUE(aggregates);
    // A new aggregate starts with a sampling rate of 1, no sampled complex event ID, a bundled
    // timestamp of 0 and no exemption.
    EXPECT_EQ(aggregates->lastSamplingRate(), 1);
    EXPECT_TRUE(aggregates->lastSampledComplexEventID().isNull());
    EXPECT_EQ(aggregates->lastBundledTimestamp(), 0);
    EXPECT_FALSE(aggregates->lastExemptFromSampling());
    // Starting at int32 max, one increment wraps the lifetime count to 0 and samples a warning.
    aggregates->incrementLifetimeCount();
    EXPECT_EQ(aggregates->lifetimeCount(), 0);
    EXPECT_EQ(sampled(), "W:Lifetime count overflow. Lifetime count reset to 0.");
    aggregates->incrementCurrentBundleCount();
    // The bundle count is separate from the lifetime count: it goes from 0 to 1.
    EXPECT_EQ(aggregates->currentBundleCount(), 1);
}

TEST_F(Events, PredicatesOverEvents) {
    auto twoAndThree =
        event({{"items", zArray({Value(Dictionary{{"a", z(1)}}), Value(Dictionary{{"a", z(2)}})})},
               {"more", zArray({Value(Dictionary{{"b", z(1)}}), Value(Dictionary{{"b", z(2)}}),
                                Value(Dictionary{{"b", z(3)}})})}});
    ASSERT_TRUE(twoAndThree);
    // Items are counted across all array parameters, so 2 + 3 = 5; a null event counts 0.
    EXPECT_EQ(ZDMEventArrayParameterItemCount(twoAndThree.get()), 5);
    EXPECT_EQ(ZDMEventArrayParameterItemCount(nullptr), 0);
    auto iap = [](int64_t subscription) {
        return ZDMEvent::initWithOrigin("app", false, "_iap", 5, 0, {{"subscription", z(subscription)}});
    };
    // An "_iap" event is a subscription purchase only when "subscription" is non-zero, while
    // "_assc" is one even with no parameters.
    EXPECT_TRUE(ZDMIsSubscriptionPurchaseEvent(iap(1).get()));
    EXPECT_FALSE(ZDMIsSubscriptionPurchaseEvent(iap(0).get()));
    EXPECT_TRUE(
        ZDMIsSubscriptionPurchaseEvent(ZDMEvent::initWithOrigin("app", false, "_assc", 5, 0, {}).get()));
    EXPECT_TRUE(ZDMIsErrorEvent(ZDMEvent::initWithOrigin("auto", false, "_err", 5, 0, {}).get()));
    EXPECT_FALSE(ZDMIsErrorEvent(iap(1).get()));
}

// A time no int64 holds in milliseconds is held at the nearest bound instead of being converted
// with undefined behaviour.
TEST_F(Events, TimesBeyondTheWireRangeAreHeldAtItsBounds) {
    struct Case {
        double timestamp;
        int64_t millis;
    };
    const Case cases[] = {
        {1e300, std::numeric_limits<int64_t>::max()},
        {-1e300, std::numeric_limits<int64_t>::min()},
        {std::nan(""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timestamp);
        auto e = event({}, c.timestamp);
        ASSERT_TRUE(e);
        // Field 2 holds the timestamp in milliseconds. 1e300 s × 1000 exceeds int64, so it is
        // clamped to the bound, and NaN is written as 0.
        EXPECT_EQ(ZDMPBGetInt64(e->protoEvent().get(), 2), c.millis);
    }
}
