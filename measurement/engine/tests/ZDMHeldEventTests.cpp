#include <gtest/gtest.h>

#include "measurement/engine/ZDMHeldEvent.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMValue.h"

namespace {

Dictionary richParameters() {
    const Value item(Dictionary{{"item_id", Value("sku-1")}, {"price", Value(9.75)}, {"quantity", Value(3)}});
    return Dictionary{{"text", Value("a text")},
                      {"count", Value(int64_t{1} << 40)},
                      {"real", Value(-0.125)},
                      {"items", Value(Value::Array{item, item})}};
}

// An event kept on the disk comes back as the event it was, its kind, times, flags and parameters
// (typed values and arrays of item dictionaries) alike, public or internal.
TEST(HeldEvent, AnEventComesBackFromItsRecordAsItWas) {
    auto realtime = ZDMEvent::initWithOrigin("app", true, "purchase_made", 1700000000.123456, 1699999999.5,
                                             richParameters());
    ASSERT_TRUE(realtime);
    realtime->setRealtime(true);
    const std::vector<std::shared_ptr<ZDMEvent>> events = {
        realtime,
        ZDMEvent::initWithOrigin("auto", false, "_s", 1700000001.25, 0,
                                 Dictionary{{"_sid", Value(ZDMValue::initWithInt64(7))}}),
        ZADERodez::initWithOrigin("app", true, "ad_shown", 1700000002, 0, Dictionary{{"slot", Value("top")}}),
    };
    for (const auto& event : events) {
        ASSERT_TRUE(event);
        SCOPED_TRACE(event->name());
        const auto record = ZDMHeldEventRecord(*event);
        ASSERT_TRUE(record);
        const auto back = ZDMEventOfHeldRecord(*record);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->name(), event->name());
        EXPECT_EQ(back->origin(), event->origin());
        EXPECT_EQ(back->timestamp(), event->timestamp());
        EXPECT_EQ(back->previousTimestamp(), event->previousTimestamp());
        EXPECT_EQ(back->isRealtime(), event->isRealtime());
        EXPECT_EQ(back->parameters(), event->parameters());
        EXPECT_EQ(dynamic_cast<const ZADERodez*>(back.get()) != nullptr,
                  dynamic_cast<const ZADERodez*>(event.get()) != nullptr);
    }
}

// Bytes that are no whole record (cut anywhere, or grown) make no event and end nothing.
TEST(HeldEvent, BytesThatAreNoWholeRecordMakeNoEvent) {
    const auto event =
        ZDMEvent::initWithOrigin("app", true, "purchase_made", 1700000000, 0, richParameters());
    ASSERT_TRUE(event);
    const auto record = ZDMHeldEventRecord(*event);
    ASSERT_TRUE(record);
    for (size_t cut = 0; cut < record->size(); ++cut)
        EXPECT_FALSE(ZDMEventOfHeldRecord(std::string_view(*record).substr(0, cut))) << cut;
    EXPECT_FALSE(ZDMEventOfHeldRecord(*record + "x"));
}

// A record whose array claims more items than it has bytes left (a damaged count, up to 2^32) is no
// event, and nothing is set aside for the items it claims.
TEST(HeldEvent, ACountPastTheRecordsBytesMakesNoEvent) {
    const auto put = [](std::string& out, auto value) {
        out.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    const auto text = [&](std::string& out, std::string_view value) {
        put(out, static_cast<uint32_t>(value.size()));
        out.append(value);
    };
    for (const uint32_t count : {uint32_t{2}, uint32_t{1} << 20, uint32_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(count);
        std::string record{1, 'E'};
        text(record, "app");
        text(record, "purchase_made");
        put(record, 1700000000.0);
        put(record, 0.0);
        record += 'd';
        put(record, uint32_t{1});
        text(record, "items");
        record += 'a';
        put(record, count);
        record += 'n';
        EXPECT_FALSE(ZDMEventOfHeldRecord(record));
    }
}

}  // namespace
