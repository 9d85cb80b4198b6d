// The message classes: what they hand the runtime, and how they travel inside Value.
#include <gtest/gtest.h>

#include "measurement/wire/AudienceCodecs.h"
#include "measurement/wire/UploadCodecs.h"
#include "measurement/wire/ZDMPBAudienceMessages.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "measurement/wire/tests/WireTestSupport.h"
#include "platform/foundation/HeapMeter.h"

// An empty instance must report its name "Event", share it with its record, and hand back the
// generated per-type functions, the ones the catalogue test calls through initMessageInfoFn to set
// up a record before decoding.
TEST(MessageClasses, HandTheRuntimeTheirTypesRecordFunctions) {
    auto event = ZDMPBEvent::initWithBuffer(nullptr);
    EXPECT_STREQ(event->messageID(), "Event");
    EXPECT_EQ(event->messageInfo()->name, event->messageID());
    EXPECT_EQ(event->className(), "ZDMPBEvent");
    EXPECT_EQ(event->initMessageInfoFn(), &ZDMPBEventInitMessageInfo);
    EXPECT_EQ(event->deallocMessageFieldFn(), &ZDMPBEventDeallocMessageField);
    EXPECT_EQ(event->copyMessageInfoFn(), &ZDMPBEventCopyMessageInfo);
    auto leaf = ZDMPBAudienceLeafFilterResult::initWithBuffer(nullptr);
    EXPECT_EQ(leaf->copyMessageInfoFn(), &ZDMPBAudienceLeafFilterResultCopyMessageInfo);
}

TEST(MessageClasses, AbsentEmbeddedMessageStaysAbsentAfterDecoding) {
    // The input is 08 02 12 02 08 01: tag 1 = 2, then at tag 2 a two-byte message holding tag 1 =
    // 1. Only index 1 is present, the sub-message's repeated field reads [1], and encoding gives
    // back the same six bytes, so nothing absent gains a default.
    Data current;
    putKey(current, 1, 0);
    putVarint(current, 1);
    Data bytes;
    putKey(bytes, 1, 0);
    putVarint(bytes, 2);
    putBytes(bytes, 2, current);
    auto leaf = ZDMPBAudienceLeafFilterResult::initWithBuffer(bytes);
    ASSERT_TRUE(leaf);
    EXPECT_TRUE(ZDMPBHasField(leaf.get(), 1));
    EXPECT_FALSE(ZDMPBHasField(leaf.get(), 2));
    EXPECT_FALSE(ZDMPBHasField(leaf.get(), 3));
    EXPECT_EQ(ZDMPBGetArray(ZDMPBGetMessage<ZDMPBResultData>(leaf.get(), 1).get(), 0), Value::Array{1});
    EXPECT_EQ(leaf->protoBuffer(), bytes);
}

TEST(MessageClasses, TravelInsideValuesAsObjects) {
    auto event = ZDMPBEvent::initWithBuffer(nullptr);
    const Value held = object(event);
    ASSERT_TRUE(held.isObject());
    EXPECT_EQ(held.asObject()->className(), "ZDMPBEvent");
    EXPECT_EQ(held, object(event));
    EXPECT_NE(held, object(ZDMPBEvent::initWithBuffer(nullptr)));  // objects compare by identity
    EXPECT_NE(held, Value("ZDMPBEvent"));
}

namespace {

// Builds an event named "e" with count params, each named "p<k>" with k at index 2; an encode
// failure gives empty Data.
Data eventWithParams(int count) {
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    ZDMPBSetString(event.get(), 1, "e");
    Value::Array params;
    for (int k = 0; k < count; ++k) {
        auto param = ZDMPBEventParam::initWithMessageInfo(nullptr);
        ZDMPBSetString(param.get(), 0, "p" + std::to_string(k));
        ZDMPBSetInt64(param.get(), 2, k);
        params.push_back(object(param));
    }
    ZDMPBSetArray(event.get(), 0, params);
    return event->protoBuffer().value_or(Data());
}

}  // namespace

// A decoded message's records are taken through the thread's heap meter: counted as made and as
// freed, decoded once (never copied after), and refused, failing the decode, past the meter's limit.
TEST(MessageClasses, RecordsAreCountedByTheActiveHeapMeterAndRefusedPastIt) {
    const Data bytes = eventWithParams(1000);
    ASSERT_TRUE(ZDMPBEvent::initWithBuffer(bytes));  // what a first use sets up once is not counted
    HeapMeter meter;
    // The activation lives only inside the lambda, so only the decode itself is counted, and the
    // returned message is freed later outside it.
    const auto decodeCounted = [&] {
        const HeapMeter::Activation counting(&meter);
        return ZDMPBEvent::initWithBuffer(bytes);
    };
    auto decoded = decodeCounted();
    ASSERT_TRUE(decoded);
    const int64_t held = meter.bytes();
    // 1000 params must count more than 64000 bytes, at least 64 per param.
    EXPECT_GT(held, 1000 * 64) << "every param's record, name and number";
    // The peak may exceed what is held by under a quarter: with 80000 bytes held, a peak of 100000
    // fails, as a second full copy of the records would.
    EXPECT_LT(meter.peak(), held + held / 4) << "a decoded record copied before it is kept";
    {
        // The reset runs under an activation so the frees are counted and the meter returns to 0.
        const HeapMeter::Activation counting(&meter);
        decoded.reset();
    }
    EXPECT_EQ(meter.bytes(), 0);

    // With the limit at half of what one decode holds, the decode must fail, print, never go past
    // the limit, and give back everything it took.
    meter.restart(held / 2);
    std::shared_ptr<ZDMPBEvent> refused;
    EXPECT_NE(stderrOf([&] { refused = decodeCounted(); }), "");
    EXPECT_EQ(refused, nullptr);
    EXPECT_TRUE(meter.passed());
    EXPECT_LE(meter.peak(), meter.limit());
    EXPECT_EQ(meter.bytes(), 0);
}
