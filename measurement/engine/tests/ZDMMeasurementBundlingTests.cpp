// Bundling raw events into the upload queue: raw rows and their metadata are put into the engine's
// real sqlite file directly, bundles are read back from the queue table and gunzipped.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "measurement/engine/ZDMMeasurementBundling.h"
#include "measurement/engine/tests/EngineFixture.h"
#include "measurement/foundation/ZDMDataMD5.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBConfigMessages.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "platform/zazavaroveridiz/ZIZGzip.h"

namespace {

// 2026-01-01 00:00:00 UTC, the fixture's clock.
constexpr double kDay = 1767225600.0;
// Used with kDay to place events in clock hours; a new hour starts a new bundle.
constexpr double kHour = 3600.0;

// MeasurementBundle and Event fields by index.
constexpr int32_t kEvents = 1, kStart = 4, kEnd = 5, kPreviousStart = 6, kPreviousEnd = 7, kAppID = 14,
                  kBundleIndex = 24, kToken = 43;
// Field indices inside an Event and inside an EventParam, as read by names() and intParams().
constexpr int32_t kEventParams = 0, kEventName = 1;
constexpr int32_t kParamName = 0, kParamInt = 2;

// Reads pairs of hex digits into bytes, turning sqlite's hex(data) text back into a blob. A
// trailing odd digit is ignored.
Data fromHex(const std::string& hex) {
    Data out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Each test gets a fresh engine for one app id and keeps its database handle, so raw rows and
// metadata can be written directly, without the write path.
class Bundling : public EngineFixture {
  protected:
    Bundling() {
        engine_ = makeEngine("1:123456:ios:abcdef");
        forgetStartUpReports(*engine_);
        db_ = engine_->database();
    }

    // Settings are cached as text values, such as "1" or "30", and are read by the engine the next
    // time it bundles.
    void setting(const std::string& key, Value value) {
        engine_->remoteConfigInstance()->cacheValue(value, key);
    }
    // A metadata row whose bundle names `appID` (and carries a session stitching token when given);
    // answers its fingerprint.
    int64_t metadata(const std::string& appID, const std::string& token = "") {
        // The fingerprint is the low 64 bits of the MD5 of the encoded bundle, so the same app id
        // and token always give the same fingerprint. After bundling has deleted unused metadata,
        // tests call this again to put the row back under that fingerprint.
        auto bundle = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
        ZDMPBSetString(bundle.get(), kAppID, appID);
        if (!token.empty()) ZDMPBSetString(bundle.get(), kToken, token);
        EXPECT_TRUE(db_->insertIfNotExistsRawEventMetadata(bundle.get()));
        return zdm_64LSBMD5(*bundle->protoBuffer());
    }
    // `adjust` runs before the encoded size is taken, so size tests count conversion, real-time or
    // previous-time marks. Each size is appended to encodedSizes_ in call order.
    void raw(const std::string& name, double timestamp, int64_t fingerprint, Dictionary parameters = {},
             const std::function<void(ZDMEvent&)>& adjust = {}) {
        const auto event =
            ZDMEvent::initWithOrigin("app", !name.starts_with("_"), name, timestamp, 0, parameters);
        ASSERT_TRUE(event) << name;
        if (adjust) adjust(*event);
        encodedSizes_.push_back(event->protoEvent()->protoBuffer()->size());
        ASSERT_TRUE(db_->insertRawEvent(event.get(), fingerprint, false));
    }
    // Answers true after a pass that consumed a group, even one that sampling emptied. It answers
    // false when nothing was left, when the pass failed, or when every event was blocklisted.
    bool bundle() {
        bool answer = false;
        onWorkerQueue(*engine_, [&] { answer = engine_->bundleRawEvents(); });
        return answer;
    }
    // Each answered row is one text, with its columns joined by "|", as in "b|1|1|…" below.
    std::vector<std::string> rows(const std::string& sql) { return RawFile(databasePath()).rows(sql); }
    // Every queued bundle gunzipped, in queue order.
    std::vector<Data> queuedBytes() {
        std::vector<Data> out;
        // Blobs are selected as hex because rows() answers text. A queue row that does not inflate
        // fails the test and is skipped.
        for (const auto& hex : rows("SELECT hex(data) FROM queue ORDER BY rowid")) {
            const auto bytes = ziz_dataByInflatingGzippedData(fromHex(hex));
            EXPECT_TRUE(bytes);
            if (bytes) out.push_back(*bytes);
        }
        return out;
    }
    // The same, decoded.
    std::vector<std::shared_ptr<ZDMPBMeasurementBundle>> queued() {
        std::vector<std::shared_ptr<ZDMPBMeasurementBundle>> out;
        for (const auto& bytes : queuedBytes()) out.push_back(ZDMPBMeasurementBundle::initWithBuffer(bytes));
        return out;
    }
    // Event names in bundle order; an event without a name gives "".
    static std::vector<std::string> names(const ZDMPBMeasurementBundle& bundle) {
        std::vector<std::string> out;
        const auto events =
            ZDMPBGetArray(&bundle, kEvents, &ZDMPBEvent::messageClass()).value_or(Value::Array{});
        for (const auto& e : events)
            out.push_back(ZDMPBGetString(e.objectAs<NANOMessageBase>().get(), kEventName).value_or(""));
        return out;
    }
    // The integer parameters of the bundle's events, "name=value" joined by ",", one text per event.
    static std::vector<std::string> intParams(const ZDMPBMeasurementBundle& bundle) {
        std::vector<std::string> out;
        const auto events =
            ZDMPBGetArray(&bundle, kEvents, &ZDMPBEvent::messageClass()).value_or(Value::Array{});
        for (const auto& e : events) {
            std::string text;
            const auto params = ZDMPBGetArray(e.objectAs<NANOMessageBase>().get(), kEventParams,
                                              &ZDMPBEventParam::messageClass())
                                    .value_or(Value::Array{});
            for (const auto& p : params) {
                const auto param = p.objectAs<NANOMessageBase>();
                if (!ZDMPBHasField(param.get(), kParamInt)) continue;
                text += (text.empty() ? "" : ",") + ZDMPBGetString(param.get(), kParamName).value_or("") +
                        "=" + std::to_string(ZDMPBGetInt64(param.get(), kParamInt));
            }
            out.push_back(text);
        }
        return out;
    }
    // Every row of the table, each column quoted so that blobs compare whole.
    std::vector<std::string> dump(const std::string& table) {
        std::string columns;
        for (const auto& info : rows("SELECT name FROM pragma_table_info('" + table + "')"))
            columns += (columns.empty() ? "" : " || '|' || ") + std::string("quote(") + info + ")";
        return rows("SELECT " + columns + " FROM " + table + " ORDER BY rowid");
    }
    // A configuration with these event configs, read by the engine: settings given before are
    // replaced.
    void configure(const Value::Array& eventConfigs) {
        auto config = ZDMPBMeasurementConfig::initWithBuffer(nullptr);
        ZDMPBSetString(config.get(), 1, engine_->appID());
        ZDMPBSetArray(config.get(), 4, eventConfigs);
        engine_->remoteConfigInstance()->parseRemoteConfigFromMeasurementConfig(config.get());
    }
    template <class Fields>
    static Value eventConfig(const std::string& name, const Fields& fields) {
        auto config = ZDMPBEventConfig::initWithBuffer(nullptr);
        ZDMPBSetString(config.get(), 0, name);
        fields(config.get());
        return Value(std::static_pointer_cast<const Object>(config));
    }
    // Sampling on with the given per-name rates; the engine's rolls come from `rolls_` in order.
    // Settings given after this one stay: reading a configuration replaces the cached ones.
    void sampling(const std::map<std::string, int32_t>& rates) {
        Value::Array eventConfigs;
        for (const auto& [name, rate] : rates)
            eventConfigs.push_back(
                eventConfig(name, [rate](auto* config) { ZDMPBSetInt32(config, 3, rate); }));
        configure(eventConfigs);
        setting("measurement.event_sampling_enabled", Value("1"));
        ASSERT_TRUE(engine_->remoteConfigInstance()->isEventSamplingEnabled());
        // Records each bound asked for, then answers the next roll from rolls_, or 0 once the
        // rolls run out. The tests below show that a roll of 0 keeps an event and any other roll
        // drops it.
        engine_->setSamplingRandomSource([this](uint32_t bound) {
            bounds_.push_back(bound);
            const uint32_t roll = rolls_.empty() ? 0 : rolls_.front();
            if (!rolls_.empty()) rolls_.erase(rolls_.begin());
            return roll;
        });
    }
    static Value integer(int64_t value) { return Value(ZDMValue::initWithInt64(value)); }
    // Stored event bytes written by hand: EventParam fields, then the origin's and the time's.
    static std::string varint(uint64_t value) {
        std::string out;
        for (; value >= 0x80; value >>= 7) out += char(value | 0x80);
        return out + char(value);
    }
    // A single key byte, then the varint length, then the bytes themselves.
    static std::string field(uint8_t key, const std::string& bytes) {
        return char(key) + varint(bytes.size()) + bytes;
    }
    static std::string text(const std::string& name, const std::string& value) {
        return field(0x0a, field(0x0a, name) + field(0x12, value));
    }
    static std::string number(const std::string& name, uint8_t value) {
        return field(0x0a, field(0x0a, name) + char(0x18) + char(value));
    }
    // Writes a raw_events row straight into the file, so the data can hold byte sequences the
    // event builder never makes, such as a repeated parameter name or a text over the length
    // limit.
    void store(const std::string& name, double timestamp, int64_t fp, const std::string& params) {
        // The time is encoded in whole milliseconds, truncated, after the given parameters and the
        // "_o" origin entry.
        const std::string bytes = params + field(0x0a, field(0x0a, "_o") + field(0x12, "app")) + char(0x18) +
                                  varint(uint64_t(timestamp * 1000));
        std::string hex;
        for (const char c : bytes) {
            static const char digits[] = "0123456789abcdef";
            hex += {digits[uint8_t(c) >> 4], digits[uint8_t(c) & 15]};
        }
        RawFile(databasePath())
            .exec(
                "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, is_realtime) VALUES "
                "('" +
                name + "', " + std::to_string(timestamp) + ", " + std::to_string(fp) + ", x'" + hex +
                "', 0)");
    }

    // Encoded event sizes in the order raw() stored them; a size test clears this list for each
    // case.
    std::vector<size_t> encodedSizes_;
    // Rolls are consumed from the front, so every test must set them in the order the engine asks
    // for them.
    std::vector<uint32_t> rolls_;
    std::vector<uint32_t> bounds_;
    std::shared_ptr<ZDMMeasurement> engine_;
    std::shared_ptr<ZDMDatabase> db_;
};

}  // namespace

TEST_F(Bundling, AClockHourEndsABundleAndBundlesAreNumberedAndChained) {
    const int64_t fp = metadata("app.one");
    // Row order is not time order: the bundle keeps row order but spans the smallest to largest time.
    raw("a", kDay + 10 * kHour + 3599, fp);
    raw("b", kDay + 10 * kHour + 1800.5, fp);
    raw("c", kDay + 11 * kHour, fp);

    EXPECT_TRUE(bundle());
    EXPECT_TRUE(bundle());
    // The third call finds no rows left and answers false.
    EXPECT_FALSE(bundle());

    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 2u);
    const auto& first = *bundles[0];
    const auto& second = *bundles[1];
    EXPECT_EQ(names(first), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(names(second), (std::vector<std::string>{"c"}));
    EXPECT_EQ(ZDMPBGetInt32(&first, kBundleIndex), 1);
    EXPECT_EQ(ZDMPBGetInt32(&second, kBundleIndex), 2);
    // Start is the smallest event time (b's) and end the largest (a's), each in milliseconds,
    // truncated.
    EXPECT_EQ(ZDMPBGetInt64(&first, kStart), static_cast<int64_t>((kDay + 10 * kHour + 1800.5) * 1000));
    EXPECT_EQ(ZDMPBGetInt64(&first, kEnd), static_cast<int64_t>((kDay + 10 * kHour + 3599) * 1000));
    EXPECT_FALSE(ZDMPBHasField(&first, kPreviousEnd));
    EXPECT_FALSE(ZDMPBHasField(&first, kPreviousStart));
    // The second bundle carries the first bundle's start and end as its previous times, while the
    // first bundle carries none.
    EXPECT_EQ(ZDMPBGetInt64(&second, kPreviousEnd), ZDMPBGetInt64(&first, kEnd));
    EXPECT_EQ(ZDMPBGetInt64(&second, kPreviousStart), ZDMPBGetInt64(&first, kStart));
    EXPECT_EQ(ZDMPBGetString(&second, kAppID), "app.one");

    // Consumed rows and the metadata no row uses any more are gone; the engine may upload again.
    EXPECT_TRUE(rows("SELECT rowid FROM raw_events").empty());
    EXPECT_TRUE(rows("SELECT metadata_fingerprint FROM raw_events_metadata").empty());
    EXPECT_EQ(engine_->suspendedUploadTimestamp(), 0);
    // Code 23116 is reported once for each bundle written.
    EXPECT_EQ(countOf(23116), 2);
}

// The bundle's bytes are what encoding its fields gives, byte for byte: the events in row order after
// the protocol version, each with every parameter as logged (the kinds, edge values and an array of
// items) and the previous time of its name.
TEST_F(Bundling, ABundlesBytesAreTheEncodingOfItsFieldsWithEveryEventAsLogged) {
    auto metadataBundle = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
    // Field 0 is set to 1 here and is checked after decoding, so the version travels from the
    // metadata into the bundle.
    ZDMPBSetInt32(metadataBundle.get(), 0, 1);
    ZDMPBSetString(metadataBundle.get(), kAppID, "app.one");
    ASSERT_TRUE(db_->insertIfNotExistsRawEventMetadata(metadataBundle.get()));
    const int64_t fp = zdm_64LSBMD5(*metadataBundle->protoBuffer());
    const auto text = [](const std::string& t) { return Value(ZDMValue::initWithString(Value(t))); };
    const auto real = [](double d) { return Value(ZDMValue::initWithDouble(d)); };
    Dictionary item{{"item_id", text("sku-1")}, {"quantity", integer(2)}, {"price", real(9.99)}};
    const Dictionary items{
        {"items", Value(ZDMValue::initWithArray(Value(Value::Array{Value(item), Value(item)})))}};
    struct Logged {
        std::string name;
        double timestamp;
        Dictionary parameters;
        double previous;
    };
    const std::vector<Logged> logged{
        {"scalars", kDay + 1.25,
         Dictionary{{"text", text("plain")},
                    {"empty", text("")},
                    {"accents", text("d\xc3\xa9j\xc3\xa0 \xe2\x86\x92")},
                    {"zero", integer(0)},
                    {"negative", integer(-5)},
                    {"largest", integer(std::numeric_limits<int64_t>::max())},
                    {"half", real(2.5)},
                    {"small", real(-0.125)}},
         0},
        {"purchase", kDay + 2, items, 0},
        {"scalars", kDay + 3.5, Dictionary{{"negative", integer(-300)}}, kDay + 1.25},
        {"_e", kDay + 4, Dictionary{{"_et", integer(700)}}, 0},
    };
    for (const auto& event : logged) raw(event.name, event.timestamp, fp, event.parameters);

    ASSERT_TRUE(bundle());
    const auto bytes = queuedBytes();
    ASSERT_EQ(bytes.size(), 1u);
    const auto decoded = ZDMPBMeasurementBundle::initWithBuffer(bytes[0]);
    ASSERT_TRUE(decoded);
    // Re-encoding the decoded bundle gives back the very same bytes, so the encoding has exactly
    // one form.
    EXPECT_EQ(decoded->protoBuffer(), bytes[0]);
    EXPECT_EQ(ZDMPBGetInt32(decoded.get(), 0), 1);

    const auto events =
        ZDMPBGetArray(decoded.get(), kEvents, &ZDMPBEvent::messageClass()).value_or(Value::Array{});
    ASSERT_EQ(events.size(), logged.size());
    for (size_t i = 0; i < logged.size(); ++i) {
        // Expected events are built the same way, with the previous time passed explicitly: the
        // second "scalars" takes kDay + 1.25 from the first, and the others take 0.
        const auto expected = ZDMEvent::initWithOrigin("app", false, logged[i].name, logged[i].timestamp,
                                                       logged[i].previous, logged[i].parameters);
        ASSERT_TRUE(expected) << i;
        EXPECT_EQ(events[i].objectAs<NANOMessageBase>()->protoBuffer(), expected->protoEvent()->protoBuffer())
            << logged[i].name;
    }
    EXPECT_EQ(ZDMPBGetArray(events[1].objectAs<NANOMessageBase>().get(), kEventParams,
                            &ZDMPBEventParam::messageClass())
                  ->size(),
              2u);
}

// Stored events are read back under the limits in force when they are bundled: one stored under a
// higher limit on custom parameters loses those beyond the lower one and records why.
TEST_F(Bundling, AStoredEventIsHeldToTheParameterLimitInForceWhenBundled) {
    const int64_t fp = metadata("app.one");
    Dictionary parameters;
    // Gives 28 custom parameters, p10 to p37, which is under the limit of 30 in force when the row
    // is stored.
    for (int i = 10; i < 38; ++i) parameters.set("p" + std::to_string(i), integer(i));
    setting("measurement.upload.max_public_event_params", Value("30"));
    raw("many", kDay + 1, fp, parameters);
    raw("few", kDay + 2, fp, Dictionary{{"p10", integer(10)}});
    // Lowering the limit to 25 before bundling keeps p10 to p34 and appends _err=5. "few" has one
    // parameter and stays unchanged.
    setting("measurement.upload.max_public_event_params", Value("25"));

    ASSERT_TRUE(bundle());
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    std::string kept;
    for (int i = 10; i < 35; ++i) kept += "p" + std::to_string(i) + "=" + std::to_string(i) + ",";
    kept += "_err=5";
    EXPECT_EQ(intParams(*bundles[0]), (std::vector<std::string>{kept, "p10=10"}));
}

// Stored rows that follow a plain event share its names, origin or event name only in part: each
// is still read as cleaning would leave it. A name repeated in the bytes counts once (the last value
// in the first place), a text too long for a value goes, and a refused event name stays refused.
TEST_F(Bundling, StoredEventsAfterAPlainOneAreReadForWhatTheyDoNotShareWithIt) {
    const int64_t fp = metadata("app.one");
    const std::string longest(256, 'y'), tooLong(257, 'y');
    // longest has 256 characters and tooLong has 257. The rows share the event name "cycled" so
    // that later rows follow names found clean.
    store("cycled", kDay + 1, fp, number("a", 1) + text("b", longest));
    store("cycled", kDay + 2, fp, number("a", 1) + text("b", longest) + number("a", 3));
    store("cycled", kDay + 3, fp, number("a", 1) + text("b", tooLong));
    store("cycled", kDay + 4, fp, number("a", 2));
    // "bad-name" is refused, so the bundle holds only the four "cycled" events.
    store("bad-name", kDay + 5, fp, number("a", 1));

    ASSERT_TRUE(bundle());
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    const auto events =
        ZDMPBGetArray(bundles[0].get(), kEvents, &ZDMPBEvent::messageClass()).value_or(Value::Array{});
    const auto string = [](const std::string& t) { return Value(ZDMValue::initWithString(Value(t))); };
    // The expected events go through initWithOrigin, so whatever it does to the 257-character text
    // is what the third bundled row must match. The second row's repeated "a" becomes a=3.
    const std::vector<Dictionary> expected{
        {{"a", integer(1)}, {"b", string(longest)}},
        {{"a", integer(3)}, {"b", string(longest)}},
        {{"a", integer(1)}, {"b", string(tooLong)}},
        {{"a", integer(2)}},
    };
    ASSERT_EQ(events.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // Each takes the time of the one before it as its previous time.
        const double timestamp = kDay + double(i) + 1, previous = i == 0 ? 0 : timestamp - 1;
        const auto event = ZDMEvent::initWithOrigin("app", false, "cycled", timestamp, previous, expected[i]);
        EXPECT_EQ(events[i].objectAs<NANOMessageBase>()->protoBuffer(), event->protoEvent()->protoBuffer())
            << i;
    }
}

// Stored events carried as their stored fields, decoded only where bundling looks, make the bundles
// that the same rows decoded in full make: every kind of parameter, internal ones before, among and
// after custom ones, marks that the checks keep or take away, renamed names, and events that a
// blocklist, engagement removal or sampling drops. Each event is stored twice, so that the second
// follows names found clean. A field that only the full decode reads, added to every row, sends
// every row down that road.
TEST_F(Bundling, EventsCarriedAsStoredMakeTheBundlesTheirFullDecodeMakes) {
    const auto text = [](const std::string& t) { return Value(ZDMValue::initWithString(Value(t))); };
    const auto real = [](double d) { return Value(ZDMValue::initWithDouble(d)); };
    const Dictionary item{{"item_id", text("sku-1")}, {"quantity", integer(2)}};
    struct Stored {
        std::string name;
        Dictionary parameters;
        std::function<void(ZDMEvent&)> adjust;
    };
    const std::vector<Stored> stored{
        {"scalars",
         {{"text", text("plain")},
          {"empty", text("")},
          {"accents", text("d\xc3\xa9j\xc3\xa0 \xe2\x86\x92")},
          {"longest", text(std::string(256, 'y'))},
          {"zero", integer(0)},
          {"negative", integer(-5)},
          {"largest", integer(std::numeric_limits<int64_t>::max())},
          {"half", real(2.5)},
          {"small", real(-0.125)}},
         {}},
        {"screens",
         {{"a", integer(1)}, {"_si", integer(42)}, {"b", text("after")}, {"_sc", text("Main")}},
         {}},
        {"purchase",
         {{"value", real(9.99)}, {"currency", text("USD")}, {"kind", text("gift")}},
         [](ZDMEvent& event) { event.setConversion(true); }},
        {"ping", {{"tries", integer(3)}}, [](ZDMEvent& event) { event.setRealtime(true); }},
        {"ad_impression", {{"value", real(0.5)}, {"currency", text("EUR")}}, {}},
        {"_e", {{"_et", integer(700)}}, {}},
        {"_e", {{"_et", integer(300)}, {"_fr", integer(1)}}, {}},
        {"_iap", {{"product", text("coins")}, {"subscription", integer(1)}}, {}},
        {"cart", {{"items", Value(ZDMValue::initWithArray(Value(Value::Array{Value(item)})))}}, {}},
        {"sampled", {{"n", integer(1)}}, {}},
    };
    const std::vector<std::function<void()>> settings{
        [] {},
        [&] {
            sampling({{"sampled", 10}, {"scalars", 3}});
            setting("measurement.collection.redundant_engagement_removal_enabled", Value("1"));
        },
        [&] { setting("measurement.upload.blacklist_internal", Value("1")); },
    };
    const auto bundles = [&](const std::function<void()>& configure, bool fullDecode) {
        // Wiping between runs makes the carried run and the fully decoded run start from the same
        // empty state, so their bundles can be compared byte for byte.
        onWorkerQueue(*engine_, [&] { EXPECT_TRUE(engine_->wipeoutAnalyticsDataAndResetComponents()); });
        configure();
        // Rolls are set after configure() and before any event, so both runs of each setting
        // consume the same sequence.
        rolls_ = {0, 1, 0, 2};
        // The metadata is added again because the wipe removed it; the same bytes give the same
        // fingerprint.
        const int64_t fp = metadata("app.one");
        double timestamp = kDay;
        // Two passes store every event twice, each with a timestamp one second after the one
        // before.
        for (int pass = 0; pass < 2; ++pass)
            for (const auto& event : stored) raw(event.name, ++timestamp, fp, event.parameters, event.adjust);
        // Each row comes back as "rowid,hex", so the UPDATE below can rewrite that row's data in
        // place with the extra bytes appended.
        for (const auto& row : fullDecode ? rows("SELECT rowid || ',' || hex(data) FROM raw_events")
                                          : std::vector<std::string>{}) {
            const size_t comma = row.find(',');
            RawFile(databasePath())
                .exec("UPDATE raw_events SET data = x'" + row.substr(comma + 1) +
                      "2800' WHERE rowid = " + row.substr(0, comma));
        }
        // Drains every group, because sampling, blocklists or engagement removal may consume some
        // groups without queueing a bundle.
        while (bundle()) {
        }
        EXPECT_TRUE(rows("SELECT rowid FROM raw_events").empty());
        return queuedBytes();
    };
    for (size_t i = 0; i < settings.size(); ++i) {
        const auto carried = bundles(settings[i], false);
        ASSERT_FALSE(carried.empty()) << i;
        // Gunzipped bundles are compared, so both runs must produce identical events, order and
        // bundle boundaries.
        EXPECT_EQ(carried, bundles(settings[i], true)) << i;
    }
}

// The first event of a name no aggregates row knows keeps the previous time it was stored with.
TEST_F(Bundling, AStoredPreviousTimeTravelsWhenNoEarlierEventOfTheNameIsCounted) {
    const int64_t fp = metadata("app.one");
    // The stored previous time survives because no aggregates row yet exists for "first". Field 3
    // of the bundled event holds it in milliseconds.
    raw("first", kDay + 2, fp, Dictionary{{"n", integer(-7)}},
        [](ZDMEvent& event) { event.setPreviousTimestamp(kDay + 0.5); });
    ASSERT_TRUE(bundle());
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    const auto events =
        ZDMPBGetArray(bundles[0].get(), kEvents, &ZDMPBEvent::messageClass()).value_or(Value::Array{});
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(ZDMPBGetInt64(events[0].objectAs<NANOMessageBase>().get(), 3),
              static_cast<int64_t>((kDay + 0.5) * 1000));
    EXPECT_EQ(intParams(*bundles[0]), std::vector<std::string>{"n=-7"});
}

// Every event of a name counts in its stored aggregates, however many a bundle holds, and each takes
// the time of the one before it as its previous time, across bundles too. A row written again goes
// to the end of the table, so the rows follow their names' last events.
TEST_F(Bundling, EveryEventOfANameIsCountedAndChainedToTheOneBeforeIt) {
    const int64_t fp = metadata("app.one");
    // a at +1, b at +2, a at +3, c at +4: a is counted twice in one bundle, and its row is
    // rewritten after b's.
    for (const auto& [name, second] :
         std::vector<std::pair<std::string, double>>{{"a", 1}, {"b", 2}, {"a", 3}, {"c", 4}})
        raw(name, kDay + second, fp);
    ASSERT_TRUE(bundle());
    const std::string columns =
        "SELECT name, lifetime_count, current_session_count, last_fire_timestamp FROM events ORDER BY rowid";
    // The last column is kDay + 2, kDay + 3 and kDay + 4 seconds, as stored REAL values.
    EXPECT_EQ(rows(columns),
              (std::vector<std::string>{"b|1|1|1767225602.0", "a|2|2|1767225603.0", "c|1|1|1767225604.0"}));
    // Bundling deleted the now unused metadata, so it is inserted again under the same
    // fingerprint.
    ASSERT_EQ(metadata("app.one"), fp);
    // The a event in the next hour makes a second bundle. Its aggregates row goes to the end, with
    // count 3 and its own time.
    raw("a", kDay + kHour, fp);
    ASSERT_TRUE(bundle());
    EXPECT_EQ(rows(columns),
              (std::vector<std::string>{"b|1|1|1767225602.0", "c|1|1|1767225604.0", "a|3|3|1767229200.0"}));

    std::vector<int64_t> previous;
    for (const auto& q : queued())
        for (const auto& e :
             ZDMPBGetArray(q.get(), kEvents, &ZDMPBEvent::messageClass()).value_or(Value::Array{}))
            previous.push_back(ZDMPBGetInt64(e.objectAs<NANOMessageBase>().get(), 3));
    const auto ms = [](double seconds) { return static_cast<int64_t>(seconds * 1000); };
    // Worked chain: a, b, a, c in the first bundle give 0, 0, kDay+1, 0, and the a in the second
    // bundle takes kDay+3 from the first bundle.
    EXPECT_EQ(previous, (std::vector<int64_t>{0, 0, ms(kDay + 1), 0, ms(kDay + 3)}));
}

TEST_F(Bundling, AGapInRowIDsEndsTheGroupsBundle) {
    const int64_t a = metadata("app.a");
    const int64_t b = metadata("app.b");
    // The rowids of a1 and a2 share one fingerprint but are split by b1's row, so the engine
    // writes three bundles in row order instead of joining a1 and a2.
    raw("a1", kDay + 1, a);
    raw("b1", kDay + 2, b);
    raw("a2", kDay + 3, a);

    EXPECT_TRUE(bundle());
    EXPECT_TRUE(bundle());
    EXPECT_TRUE(bundle());
    EXPECT_FALSE(bundle());

    std::vector<std::string> seen;
    for (const auto& q : queued()) {
        for (const auto& name : names(*q)) seen.push_back(*ZDMPBGetString(q.get(), kAppID) + ":" + name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"app.a:a1", "app.b:b1", "app.a:a2"}));
}

TEST_F(Bundling, AnEventTooLargeForAnyBundleTravelsAloneAndTheRestFollow) {
    // The limit applies to the summed encoded sizes of a bundle's events.
    setting("measurement.upload.max_batch_size", Value("100"));
    const int64_t fp = metadata("app.one");
    raw("a", kDay + 1, fp);
    const std::string text(30, 'x');
    raw("big", kDay + 2, fp, Dictionary{{"p1", text}, {"p2", text}, {"p3", text}, {"p4", text}});
    raw("c", kDay + 3, fp);
    raw("d", kDay + 4, fp);
    // Checks the premises: "big" alone reaches the limit, while the three small events together
    // stay below it.
    ASSERT_GE(encodedSizes_[1], 100u);
    ASSERT_LT(encodedSizes_[0] + encodedSizes_[2] + encodedSizes_[3], 100u);

    for (int i = 0; i < 3; ++i) EXPECT_TRUE(bundle()) << i;
    EXPECT_FALSE(bundle());
    std::vector<std::vector<std::string>> groups;
    for (const auto& q : queued()) groups.push_back(names(*q));
    // "a" is cut off before "big", "big" travels alone, and "c" and "d" share the last bundle.
    EXPECT_EQ(groups, (std::vector<std::vector<std::string>>{{"a"}, {"big"}, {"c", "d"}}));
}

// A bundle takes events while their encodings, counted to the byte, stay below the size limit:
// values whose fields take several length or varint bytes, and a stored previous time, included.
TEST_F(Bundling, ABundleTakesEventsWhileTheirEncodedSizesStayBelowTheLimit) {
    struct Case {
        Dictionary parameters;
        double previous;
    };
    const std::vector<Case> cases{
        {Dictionary{{"text", Value("words")}, {"count", Value(300)}, {"ratio", Value(0.5)}}, 0},
        {Dictionary{{"long", Value(std::string(200, 'w'))}, {"negative", Value(-5)}}, 0},
        {Dictionary{{"largest", Value(std::numeric_limits<int64_t>::max())}, {"zero", Value(0)}},
         kDay - kHour},
    };
    std::vector<std::vector<std::string>> expected;
    for (size_t c = 0; c < cases.size(); ++c) {
        encodedSizes_.clear();
        // A separate app id per case gives a separate fingerprint, so each case is its own group
        // even within the same hour.
        const int64_t fp = metadata("app.case" + std::to_string(c));
        const std::string prefix = "e" + std::to_string(c) + "_";
        for (int i = 1; i <= 3; ++i)
            raw(prefix + std::to_string(i), kDay + i, fp, cases[c].parameters,
                [&](ZDMEvent& e) { e.setPreviousTimestamp(cases[c].previous); });
        // Names e0_1 to e0_3 differ only in one digit, and times differ only in value, so all
        // three encodings must have the same length s.
        ASSERT_EQ(std::set<size_t>(encodedSizes_.begin(), encodedSizes_.end()).size(), 1u) << c;
        const auto size = int64_t(encodedSizes_[0]);

        // With a limit of 2s, two events would reach the limit instead of staying below it, so
        // only the first is taken.
        setting("measurement.upload.max_batch_size", Value(std::to_string(2 * size)));
        EXPECT_TRUE(bundle()) << c;
        // With a limit of 2s + 1, the remaining two events sum to 2s, which is below the limit, so
        // they share one bundle.
        setting("measurement.upload.max_batch_size", Value(std::to_string(2 * size + 1)));
        EXPECT_TRUE(bundle()) << c;
        expected.push_back({prefix + "1"});
        expected.push_back({prefix + "2", prefix + "3"});
    }
    std::vector<std::vector<std::string>> groups;
    for (const auto& q : queued()) groups.push_back(names(*q));
    EXPECT_EQ(groups, expected);
}

// A stored event whose name repeats is counted at the size of the event read from it, which keeps
// one value of the name.
TEST_F(Bundling, AStoredEventWithARepeatedNameIsCountedAtTheSizeOfTheEventReadFromIt) {
    const int64_t fp = metadata("app.one");
    // Stored with "a" twice, a=1 then a=3, the event is read back with a single a=3.
    store("repeated", kDay + 1, fp, number("a", 1) + number("a", 3));
    store("plain", kDay + 2, fp, number("a", 2));
    const auto size = [](const std::string& name, double timestamp, int64_t a) {
        const auto event =
            ZDMEvent::initWithOrigin("app", false, name, timestamp, 0, Dictionary{{"a", integer(a)}});
        return int64_t(event->protoEvent()->protoBuffer()->size());
    };
    const int64_t both = size("repeated", kDay + 1, 3) + size("plain", kDay + 2, 2);
    // The limit is one above the two read events' sizes, so both fit together only when neither is
    // counted larger than the event read from it.
    setting("measurement.upload.max_batch_size", Value(std::to_string(both + 1)));
    ASSERT_TRUE(bundle());
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(names(*bundles[0]), (std::vector<std::string>{"repeated", "plain"}));
}

TEST_F(Bundling, AnAllBlocklistedGroupIsDeletedWithItsMetadataAndMakesNoBundle) {
    // With public names blocklisted, every event in the group is dropped.
    setting("measurement.upload.blacklist_public", Value("1"));
    const int64_t fp = metadata("app.one");
    raw("x", kDay + 1, fp);
    raw("y", kDay + 2, fp);

    EXPECT_FALSE(bundle());
    EXPECT_TRUE(rows("SELECT rowid FROM raw_events").empty());
    EXPECT_TRUE(rows("SELECT metadata_fingerprint FROM raw_events_metadata").empty());
    EXPECT_TRUE(rows("SELECT rowid FROM queue").empty());
    // Reported as 23099 for each dropped event, then 23100 once for the group.
    EXPECT_TRUE(loggedInOrder({23099, 23099, 23100}));
}

TEST_F(Bundling, AFailedInsertLeavesEveryTableAsItWas) {
    const int64_t fp = metadata("app.one");
    raw("a", kDay + 1, fp);
    raw("b", kDay + 2, fp);
    ASSERT_TRUE(bundle());  // aggregates, bundle index and times exist before the failing attempt
    ASSERT_EQ(metadata("app.one"), fp);
    raw("a", kDay + 3, fp);
    raw("_s", kDay + 4, fp);
    raw("_e", kDay + 5, fp, Dictionary{{"_et", integer(700)}});
    // The trigger makes the queue insert, the last write of a bundle, fail after the engine has
    // already changed other tables in the same attempt.
    RawFile(databasePath())
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON queue BEGIN SELECT RAISE(ABORT, 'no'); END");

    std::vector<std::vector<std::string>> before;
    // Every table in the file is snapshotted, so any write that leaked out of the failed attempt
    // would show up.
    const auto tables = rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    for (const auto& table : tables) before.push_back(dump(table));
    EXPECT_FALSE(bundle());
    EXPECT_EQ(countOf(23115), 1);
    for (size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(dump(tables[i]), before[i]) << tables[i];

    RawFile(databasePath()).exec("DROP TRIGGER refuse");
    EXPECT_TRUE(bundle());
    ASSERT_EQ(queued().size(), 2u);
    // Once the trigger is gone, the same rows bundle normally, so the failed attempt consumed
    // nothing.
    EXPECT_EQ(names(*queued()[1]), (std::vector<std::string>{"a", "_s", "_e"}));
}

TEST_F(Bundling, ConversionsBeyondTheDailyLimitLoseTheirMarkAndReservedNamesBecomeInternal) {
    // Only one conversion a day is allowed: the first x keeps _c=1, and the second loses it and
    // gains an _err parameter.
    setting("measurement.upload.max_conversions_per_day", Value("1"));
    const int64_t fp = metadata("app.one");
    const auto conversion = [](ZDMEvent& event) {
        event.setConversion(true);
        ASSERT_TRUE(event.isConversion());
    };
    raw("x", kDay + 1, fp, {}, conversion);
    raw("x", kDay + 2, fp, {}, conversion);
    // "ad_impression" is bundled under the internal name "_ai".
    raw("ad_impression", kDay + 3, fp);

    ASSERT_TRUE(bundle());
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(names(*bundles[0]), (std::vector<std::string>{"x", "x", "_ai"}));
    const auto params = intParams(*bundles[0]);
    ASSERT_EQ(params.size(), 3u);
    EXPECT_NE(params[0].find("_c=1"), std::string::npos) << params[0];
    EXPECT_EQ(params[1].find("_c="), std::string::npos) << params[1];
    EXPECT_NE(params[1].find("_err="), std::string::npos) << params[1];
    EXPECT_EQ(countOf(23102), 1);
}

// A bundle asks the configuration once per name, under the name the event is bundled as.
TEST_F(Bundling, NamesTheConfigurationMakesConversionsAreMarkedAndCountedAgainstTheDailyLimit) {
    const auto conversion = [](auto* config) { ZDMPBSetBool(config, 2, true); };
    // Both x and "_ai" become conversions through configuration alone, since raw() here sets no
    // conversion mark on the events.
    configure({eventConfig("x", conversion), eventConfig("_ai", conversion)});
    setting("measurement.upload.max_conversions_per_day", Value("2"));
    const int64_t fp = metadata("app.one");
    raw("x", kDay + 1, fp);
    raw("y", kDay + 2, fp);
    raw("x", kDay + 3, fp);
    raw("ad_impression", kDay + 4, fp);
    raw("x", kDay + 5, fp);

    ASSERT_TRUE(bundle());
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(names(*bundles[0]), (std::vector<std::string>{"x", "y", "x", "_ai", "x"}));
    const auto params = intParams(*bundles[0]);
    ASSERT_EQ(params.size(), 5u);
    // With a limit of 2, x, x and "_ai" are marked. The third x is the first one over the limit.
    const bool marked[] = {true, false, true, true, false};
    for (size_t i = 0; i < params.size(); ++i)
        EXPECT_EQ(params[i].find("_c=1") != std::string::npos, marked[i]) << i << ": " << params[i];
    // The third "x" is over the limit; "_ai" is not a public name, so it is not counted.
    EXPECT_NE(params[4].find("_err="), std::string::npos) << params[4];
    EXPECT_EQ(countOf(23102), 1);
}

TEST_F(Bundling, ASessionStartResetsSessionEngagementWhileLifetimeEngagementGrows) {
    const int64_t fp = metadata("app.one");
    // Two counted engagements of 1000 and 2000 ms make both the lifetime and the session totals
    // 3000.
    raw("_e", kDay + 1, fp, Dictionary{{"_et", integer(1000)}});
    raw("_e", kDay + 2, fp, Dictionary{{"_et", integer(2000)}});
    // A record that carries "_fr" is not counted.
    raw("_e", kDay + 3, fp, Dictionary{{"_et", integer(400)}, {"_fr", integer(0)}});
    ASSERT_TRUE(bundle());
    ASSERT_EQ(metadata("app.one"), fp);
    // "_s" in a later bundle resets the session total, so it restarts at 500 while the lifetime
    // total grows to 3500.
    raw("_s", kDay + kHour, fp);
    raw("_e", kDay + kHour + 1, fp, Dictionary{{"_et", integer(500)}});
    ASSERT_TRUE(bundle());

    std::map<std::string, int64_t> stored;
    onWorkerQueue(*engine_, [&] {
        for (const char* name : {"_lte", "_se"})
            if (const auto attribute = db_->userAttributeWithName(name))
                stored[name] = attribute->value()->int64Value();
    });
    EXPECT_EQ(stored, (std::map<std::string, int64_t>{{"_lte", 3500}, {"_se", 500}}));

    // Each bundle carries the totals it made.
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 2u);
    const std::vector<std::map<std::string, int64_t>> expected{{{"_lte", 3000}, {"_se", 3000}},
                                                               {{"_lte", 3500}, {"_se", 500}}};
    for (size_t i = 0; i < bundles.size(); ++i) {
        std::map<std::string, int64_t> carried;
        // User attributes are read from bundle field 2, with the name at field 1 and the integer
        // value at field 3.
        const auto attributes =
            ZDMPBGetArray(bundles[i].get(), 2, &ZDMPBUserAttribute::messageClass()).value_or(Value::Array{});
        for (const auto& a : attributes) {
            const auto attribute = a.objectAs<NANOMessageBase>();
            carried[ZDMPBGetString(attribute.get(), 1).value_or("")] = ZDMPBGetInt64(attribute.get(), 3);
        }
        EXPECT_EQ(carried, expected[i]) << i;
    }
}

TEST_F(Bundling, SamplingKeepsTheFirstOfTheDayAndWinningRollsAndDropsTheRest) {
    // A rate of 1 for y is reported as invalid, and y is bundled with no sampling parameters.
    sampling({{"x", 10}, {"y", 1}});
    const int64_t fp = metadata("app.one");
    raw("x", kDay + 10 * kHour, fp);
    raw("x", kDay + 10 * kHour + 1, fp);
    raw("x", kDay + 10 * kHour + 2, fp);
    raw("y", kDay + 10 * kHour + 3, fp);
    // Three rolls with bound 10 are consumed by the three x events. The first x is kept anyway as
    // the first of the day (_efs=1), the second wins with a roll of 0, and the third loses with a
    // roll of 5.
    rolls_ = {3, 0, 5};
    ASSERT_TRUE(bundle());
    EXPECT_EQ(bounds_, (std::vector<uint32_t>{10, 10, 10}));
    // Level-5 reports reach the health sample, not the console.
    EXPECT_NE(lastSampledMessage().find("Invalid sampling rate provided"), std::string::npos)
        << lastSampledMessage();

    auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(names(*bundles[0]), (std::vector<std::string>{"x", "x", "y"}));
    EXPECT_EQ(intParams(*bundles[0]), (std::vector<std::string>{"_sr=10,_efs=1", "_sr=10", ""}));
    // The day column is whole days since the epoch, computed as kDay / 86400 truncated.
    EXPECT_EQ(rows("SELECT last_sampling_rate, last_exempt_from_sampling, last_sampled_complex_event_id, "
                   "last_bundled_day FROM events WHERE name = 'x'"),
              (std::vector<std::string>{"10|1|NULL|" + std::to_string(static_cast<int>(kDay / 86400))}));

    // Every event of the next group is dropped: no bundle, but its rows are consumed.
    ASSERT_EQ(metadata("app.one"), fp);
    raw("x", kDay + 11 * kHour, fp);
    // In the same day, a roll of 4 drops the only event, so the pass answers true but queues
    // nothing.
    rolls_ = {4};
    EXPECT_TRUE(bundle());
    EXPECT_NE(lastSampledMessage().find("No events left after sampling"), std::string::npos)
        << lastSampledMessage();
    EXPECT_EQ(queued().size(), 1u);
    EXPECT_TRUE(rows("SELECT rowid FROM raw_events").empty());
}

TEST_F(Bundling, SamplingDaysFollowTheAccountsTimeZone) {
    sampling({{"x", 10}});
    // An offset of 600 minutes is +10 hours: 13:30 UTC is 23:30, and 14:30 UTC is 00:30 of the
    // next account day.
    setting("measurement.account.time_zone_offset_minutes", Value("600"));
    const int64_t fp = metadata("app.one");
    // 13:30 UTC is 23:30 on the account's clock, 14:30 UTC already the next account day.
    raw("x", kDay + 13.5 * kHour, fp);
    raw("x", kDay + 14.5 * kHour, fp);
    // Neither roll wins, yet both events are kept with _efs=1 because each is the first of its own
    // account day.
    rolls_ = {3, 3};
    ASSERT_TRUE(bundle());
    ASSERT_TRUE(bundle());
    std::vector<std::string> params;
    for (const auto& q : queued())
        for (const auto& p : intParams(*q)) params.push_back(p);
    EXPECT_EQ(params, (std::vector<std::string>{"_sr=10,_efs=1", "_sr=10,_efs=1"}));
}

TEST_F(Bundling, TheGroupFilterKeepsReservedNamesUnderAnInternalBlocklistAndDropsRedundantEngagement) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> settings;
        Dictionary parameters;
        bool kept;
    };
    const std::vector<Case> cases{
        {"ad_impression", {{"measurement.upload.blacklist_internal", "1"}}, {}, true},
        {"ad_impression",
         {{"measurement.upload.blacklist_internal", "1"}, {"measurement.upload.blacklist_public", "1"}},
         {},
         false},
        {"_x", {{"measurement.upload.blacklist_internal", "1"}}, {}, false},
        {"_e",
         {{"measurement.collection.redundant_engagement_removal_enabled", "1"}},
         Dictionary{{"_fr", integer(1)}},
         false},
        {"_e",
         {{"measurement.collection.redundant_engagement_removal_enabled", "1"}},
         Dictionary{{"_fr", integer(0)}},
         true},
        {"_e", {}, Dictionary{{"_fr", integer(1)}}, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Every switch is reset to "0" before a case applies its own, so the cached settings of
        // earlier cases do not carry over.
        for (const char* key :
             {"measurement.upload.blacklist_internal", "measurement.upload.blacklist_public",
              "measurement.collection.redundant_engagement_removal_enabled"})
            setting(key, Value("0"));
        for (const auto& [key, value] : c.settings) setting(key, Value(value));
        const int64_t fp = metadata("app.one");
        // One hour apart per case, so each event forms its own group, and bundle() answers whether
        // that group made a bundle.
        raw(c.name, kDay + static_cast<double>(i) * kHour, fp, c.parameters);
        const size_t before = queued().size();
        EXPECT_EQ(bundle(), c.kept) << i;
        EXPECT_EQ(queued().size(), before + (c.kept ? 1 : 0)) << i;
        EXPECT_TRUE(rows("SELECT rowid FROM raw_events").empty()) << i;
    }
}

TEST_F(Bundling, TheDefaultRollIsUniformBelowTheRateAndAlwaysWinsAtOne) {
    int wins = 0;
    onWorkerQueue(*engine_, [&] {
        // With 4000 draws at a rate of 4, a quarter of them, 1000, should win.
        for (int i = 0; i < 4000; ++i) wins += engine_->isEventBundledAfterRoll(4) ? 1 : 0;
        // Rates 0 and 1 always keep the event, without a random draw deciding it.
        for (int32_t rate : {0, 1}) EXPECT_TRUE(engine_->isEventBundledAfterRoll(rate)) << rate;
    });
    // 1000 expected; the bounds are more than six standard deviations (27.4) away.
    EXPECT_GT(wins, 830);
    EXPECT_LT(wins, 1170);
}

TEST_F(Bundling, RealtimeMarksAreCountedAgainstTheDailyLimit) {
    // Only one real-time event a day is allowed: a keeps _r=1, b loses it, and c was never
    // real-time.
    setting("measurement.upload.max_realtime_events_per_day", Value("1"));
    const int64_t fp = metadata("app.one");
    const auto realtime = [](ZDMEvent& event) { event.setRealtime(true); };
    raw("a", kDay + 1, fp, {}, realtime);
    raw("b", kDay + 2, fp, {}, realtime);
    // Purchases are not subject to the limit and stay real-time.
    raw("_iap", kDay + 3, fp, Dictionary{{"_r", integer(1)}});
    raw("c", kDay + 4, fp);
    ASSERT_TRUE(bundle());
    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(intParams(*bundles[0]), (std::vector<std::string>{"_r=1", "", "_r=1", ""}));
    // The queue row is real-time because at least one of its events kept the mark, and the day's
    // counter stands at 1.
    EXPECT_EQ(rows("SELECT is_realtime FROM queue"), (std::vector<std::string>{"1"}));
    EXPECT_EQ(rows("SELECT daily_real_time_conversion_events_count FROM app_metadata"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(countOf(23104), 1);
}

TEST_F(Bundling, DebugModeSkipsSamplingAndTheTokenTravelsOnlyWhenAllowed) {
    sampling({{"x", 10}});
    // With debug mode on, sampling asks for no rolls at all, so bounds_ stays empty and no _sr
    // parameter is added.
    monitor_->setDebugModeEnabled(true);
    // The token is stored in the metadata but is left out of the first bundle, because the
    // stitching setting is still off.
    const int64_t fp = metadata("app.one", "token");
    raw("x", kDay + 1, fp);
    raw("x", kDay + 2, fp);
    rolls_ = {3, 3};
    ASSERT_TRUE(bundle());
    EXPECT_TRUE(bounds_.empty());
    monitor_->setDebugModeEnabled(false);

    setting("measurement.session_stitching_token_enabled", Value("1"));
    // Re-adding the same app id and token gives the same fingerprint, so the second bundle reads
    // the same metadata, now with the token allowed.
    ASSERT_EQ(metadata("app.one", "token"), fp);
    raw("y", kDay + kHour, fp);
    ASSERT_TRUE(bundle());

    const auto bundles = queued();
    ASSERT_EQ(bundles.size(), 2u);
    EXPECT_EQ(intParams(*bundles[0]), (std::vector<std::string>{"", ""}));
    EXPECT_FALSE(ZDMPBHasField(bundles[0].get(), kToken));
    EXPECT_EQ(ZDMPBGetString(bundles[1].get(), kToken), "token");
}

TEST_F(Bundling, ADroppedComplexEventIsRememberedByItsID) {
    sampling({{"_x", 10}});
    const int64_t fp = metadata("app.one");
    raw("_x", kDay + 1, fp);
    raw("_x", kDay + 2, fp, Dictionary{{"_eid", integer(77)}});
    // The first "_x" is kept as the first of the day. The second loses its roll of 5, and its
    // "_eid" of 77 is stored on the name's events row.
    rolls_ = {3, 5};
    ASSERT_TRUE(bundle());
    EXPECT_EQ(names(*queued()[0]), (std::vector<std::string>{"_x"}));
    EXPECT_EQ(rows("SELECT last_sampled_complex_event_id FROM events WHERE name = '_x'"),
              (std::vector<std::string>{"77"}));
}
