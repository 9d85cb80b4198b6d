// The index accessors over real message objects: kinds, failures and the copies they hand out.
#include <gtest/gtest.h>

#include "measurement/wire/ZDMPBAudienceMessages.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "measurement/wire/tests/WireTestSupport.h"

// A repeated field counts as present whether or not it has elements. A single string counts as
// present only while it holds a value.
TEST(Accessors, PresenceFollowsCardinalityAndTheValuePointer) {
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    EXPECT_TRUE(ZDMPBHasField(event.get(), 0));  // repeated, no elements
    EXPECT_FALSE(ZDMPBHasField(event.get(), 1));
    EXPECT_EQ(ZDMPBGetArray(event.get(), 0), Value::Array{});

    ZDMPBSetString(event.get(), 1, "_s");
    EXPECT_TRUE(ZDMPBHasField(event.get(), 1));
    // Passing std::nullopt to the setter clears the field, so the getter then reads nullopt rather
    // than an empty string.
    ZDMPBSetString(event.get(), 1, std::nullopt);
    EXPECT_FALSE(ZDMPBHasField(event.get(), 1));
    EXPECT_EQ(ZDMPBGetString(event.get(), 1), std::nullopt);

    // Clearing a repeated field with nullopt leaves it present. It reads back as an empty array,
    // not as nullopt.
    ZDMPBSetArray(event.get(), 0, std::nullopt);
    EXPECT_TRUE(ZDMPBHasField(event.get(), 0));
    EXPECT_EQ(ZDMPBGetArray(event.get(), 0), Value::Array{});
}

// The capture is opened before any read so that a log line from any getter would show up. Unset
// fields read as zero, false, nullopt or nullptr, and none of these reads logs.
TEST(Accessors, UnsetFieldsReadEmptyWithoutALogLine) {
    LoggedLines logged;
    auto attribute = ZDMPBUserAttribute::initWithMessageInfo(nullptr);
    EXPECT_EQ(ZDMPBGetInt64(attribute.get(), 0), 0);
    EXPECT_EQ(ZDMPBGetString(attribute.get(), 1), std::nullopt);
    EXPECT_EQ(ZDMPBGetFloat(attribute.get(), 4), 0.0f);
    EXPECT_EQ(ZDMPBGetDouble(attribute.get(), 5), 0.0);
    auto leaf = ZDMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
    EXPECT_FALSE(ZDMPBGetBool(leaf.get(), 3));
    // An unset sub-message field reads as nullptr, not as an empty message of its type.
    EXPECT_EQ(ZDMPBGetMessage<ZDMPBResultData>(leaf.get(), 1), nullptr);
    EXPECT_TRUE(logged.lines().empty());
}

// Field 41 is an enum but uses the Int32 accessors. INT64_MIN checks that the most negative value
// survives the store.
TEST(Accessors, IntegerGettersAcceptTheirKindsAndEnums) {
    auto bundle = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
    ZDMPBSetInt32(bundle.get(), 41, 3);  // enum
    ZDMPBSetInt32(bundle.get(), 12, -330);
    ZDMPBSetInt64(bundle.get(), 38, INT64_MIN);
    EXPECT_EQ(ZDMPBGetInt32(bundle.get(), 41), 3);
    EXPECT_EQ(ZDMPBGetInt32(bundle.get(), 12), -330);
    EXPECT_EQ(ZDMPBGetInt64(bundle.get(), 38), INT64_MIN);
    auto result = ZDMPBResultData::initWithMessageInfo(nullptr);
    // Index 0 is written under key 08 (tag 1, varint). UINT64_MAX takes ten varint bytes: nine ff
    // bytes carry 63 one bits, and a final 01 carries the 64th.
    ZDMPBSetArray(result.get(), 0, Value::Array{static_cast<unsigned long long>(UINT64_MAX)});
    EXPECT_EQ(hex(result->protoBuffer()), "08ffffffffffffffffff01");
}

TEST(Accessors, AccessorOfAnotherKindLogsAndLeavesTheMessageAlone) {
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    ZDMPBSetString(event.get(), 1, "purchase");
    const auto before = event->protoBuffer();
    LoggedLines logged;
    EXPECT_EQ(ZDMPBGetInt64(event.get(), 1), 0);
    ZDMPBSetInt64(event.get(), 1, 5);
    ZDMPBSetDouble(event.get(), 2, 1.5);
    EXPECT_EQ(ZDMPBGetArray(event.get(), 1), std::nullopt);
    // The event is handed in as its own sub-message. The kind check refuses it because field 1 is
    // a string, so nothing self-referential is stored.
    ZDMPBSetMessage(event.get(), 1, event.get());
    // The lines appear once per call, in call order. The getter and the setter for INT64 on field
    // 1 log the same text.
    EXPECT_EQ(logged.lines(),
              (std::vector<std::string>{
                  "<Nano/Failure> Field type isn't a scalar INT64. Message: Event, field ID: 1",
                  "<Nano/Failure> Field type isn't a scalar INT64. Message: Event, field ID: 1",
                  "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: Event, field ID: 2",
                  "<Nano/Failure> Field type isn't REPEATED. Message: Event, field ID: 1",
                  "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: Event, field ID: 1",
              }));
    EXPECT_EQ(event->protoBuffer(), before);
}

// A null message gets a "hasn't been initialized" line instead of a field check. The HasField text
// also names the message, printed as (null). Indexes 5 and -1 are both outside Event's fields, and
// the refused set at -1 leaves the encoding empty.
TEST(Accessors, MessageWithoutARecordOrIndexOutOfRangeAnswersEmpty) {
    LoggedLines logged;
    EXPECT_FALSE(ZDMPBHasField(nullptr, 0));
    EXPECT_EQ(ZDMPBGetInt32(nullptr, 0), 0);
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    EXPECT_FALSE(ZDMPBHasField(event.get(), 5));
    ZDMPBSetInt32(event.get(), -1, 1);
    EXPECT_EQ(logged.lines(),
              (std::vector<std::string>{
                  "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. "
                  "Message name "
                  "(null)",
                  "ProtocolBuffer message hasn't been initialized. GetInt32 can't be performed",
                  "<Nano/Failure> Field ID is out of range. Message: Event, field ID: 5",
                  "<Nano/Failure> Field ID is out of range. Message: Event, field ID: -1",
              }));
    EXPECT_EQ(event->protoBuffer(), Data());
}

// One element of the wrong type makes the whole array setter fail. The earlier contents are
// dropped rather than kept, and exactly one log line is written.
TEST(Accessors, SetArrayRefusingAnElementLeavesTheFieldEmptyAndLogsOnce) {
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    auto first = ZDMPBEventParam::initWithMessageInfo(nullptr);
    ZDMPBSetString(first.get(), 0, "a");

    // Each case holds a message and field index, a valid single-element starting array, and a
    // replacement whose last element has the wrong type. It also holds the exact log text
    // expected.
    struct Case {
        NANOMessageBase* message;
        int32_t index;
        Value::Array before;
        Value::Array elements;
        std::string text;
    };
    auto bundle = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
    auto other = ZDMPBUserAttribute::initWithMessageInfo(nullptr);
    // These cases cover a string where EventParams are expected, an EventParam array ending in a
    // UserAttribute, a number in string field 44, and Data in int32 field 37.
    const Case cases[] = {
        {event.get(),
         0,
         {object(first)},
         {object(first), object(first), "third"},
         "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: NSString"},
        {event.get(),
         0,
         {object(first)},
         {object(first), object(first), object(other)},
         "<ERROR> Invalid object type. Message fields expect ZDMPBEventParam. Type: ZDMPBUserAttribute"},
        {bundle.get(),
         44,
         {"x"},
         {"a", "b", 3},
         "<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber"},
        {bundle.get(),
         37,
         {9},
         {1, 2, Data{1}},
         "<ERROR> Invalid object type. Int32 fields expect NSNumber. Type: NSData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The field is seeded with one element so that the later empty read proves the refused set
        // emptied the field rather than leaving it untouched.
        ZDMPBSetArray(c.message, c.index, c.before);
        // The same EventParam class argument is passed for all four cases, including the string
        // and int32 fields.
        ASSERT_EQ(ZDMPBGetArray(c.message, c.index, &ZDMPBEventParam::messageClass())->size(), 1u);
        LoggedLines logged;
        std::string printed = stderrOf([&] { ZDMPBSetArray(c.message, c.index, c.elements); });
        EXPECT_EQ(logged.lines(), std::vector<std::string>{c.text});
        EXPECT_EQ(printed, "");
        // The field stays present after the failure because repeated fields always report present.
        EXPECT_TRUE(ZDMPBHasField(c.message, c.index));
        EXPECT_EQ(ZDMPBGetArray(c.message, c.index, &ZDMPBEventParam::messageClass()), Value::Array{});
    }
}

// Setting a sub-message stores a copy, and getting one hands out another copy. Changes flow back
// to the parent only through another set.
TEST(Accessors, SubMessagesAndArraysReadOutAreDetachedCopies) {
    auto leaf = ZDMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
    auto current = ZDMPBResultData::initWithMessageInfo(nullptr);
    ZDMPBSetArray(current.get(), 0, Value::Array{1});
    ZDMPBSetMessage(leaf.get(), 1, current.get());
    ZDMPBSetArray(current.get(), 0, Value::Array{2});  // the parent holds its own copy
    const auto stored = leaf->protoBuffer();

    auto read = ZDMPBGetMessage<ZDMPBResultData>(leaf.get(), 1);
    ASSERT_TRUE(read);
    EXPECT_EQ(ZDMPBGetArray(read.get(), 0), Value::Array{1});
    // Changing the copy that was read out leaves the parent's encoded bytes exactly as they were
    // stored.
    ZDMPBSetArray(read.get(), 0, Value::Array{7, 8});
    EXPECT_EQ(leaf->protoBuffer(), stored);
    // Writing the changed copy back is the only step that makes [7, 8] visible through the parent.
    ZDMPBSetMessage(leaf.get(), 1, read.get());
    auto again = ZDMPBGetMessage<ZDMPBResultData>(leaf.get(), 1);
    EXPECT_EQ(ZDMPBGetArray(again.get(), 0), (Value::Array{7, 8}));

    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    auto param = ZDMPBEventParam::initWithMessageInfo(nullptr);
    ZDMPBSetString(param.get(), 0, "a");
    // Array elements are copied when set, so renaming param to "changed" afterwards is not seen
    // through the event.
    ZDMPBSetArray(event.get(), 0, Value::Array{object(param)});
    ZDMPBSetString(param.get(), 0, "changed");
    auto elements = ZDMPBGetArray(event.get(), 0, &ZDMPBEventParam::messageClass());
    ASSERT_TRUE(elements && elements->size() == 1u);
    // Elements come back as const objects, and dynamic_pointer_cast recovers the EventParam type.
    auto element = std::dynamic_pointer_cast<const ZDMPBEventParam>((*elements)[0].asObject());
    EXPECT_EQ(ZDMPBGetString(element.get(), 0), "a");
    // Even writing through const_cast into the returned element does not reach the stored record,
    // as the reread of "a" shows.
    ZDMPBSetString(const_cast<ZDMPBEventParam*>(element.get()), 0, "also changed");
    auto reread = ZDMPBGetArray(event.get(), 0, &ZDMPBEventParam::messageClass());
    EXPECT_EQ(
        ZDMPBGetString(std::dynamic_pointer_cast<const ZDMPBEventParam>((*reread)[0].asObject()).get(), 0),
        "a");
}

// Both calls log the same "isn't a ResultData" line: the Event because of its type, and nullptr as
// well. Passing nullptr therefore neither clears nor sets the field, and the encoding stays empty.
TEST(Accessors, SetMessageRefusesAMessageOfAnotherType) {
    auto leaf = ZDMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    LoggedLines logged;
    ZDMPBSetMessage(leaf.get(), 1, event.get());
    ZDMPBSetMessage(leaf.get(), 2, nullptr);
    EXPECT_EQ(logged.lines(),
              (std::vector<std::string>{
                  "<Nano/Failure> Sub-message isn't a ResultData. Message: AudienceLeafFilterResult, "
                  "field ID: 1",
                  "<Nano/Failure> Sub-message isn't a ResultData. Message: AudienceLeafFilterResult, "
                  "field ID: 2",
              }));
    EXPECT_FALSE(ZDMPBHasField(leaf.get(), 1));
    EXPECT_EQ(leaf->protoBuffer(), Data());
}

// An empty string and a non-ASCII string survive the round trip. In the int32 array, true reads
// back as 1, while 4294967295u reads back unchanged.
TEST(Accessors, ArraysConvertEachKindAndSkipTextThatIsNotUtf8) {
    auto bundle = ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
    ZDMPBSetArray(bundle.get(), 44, Value::Array{"user_id", "", "é"});
    EXPECT_EQ(ZDMPBGetArray(bundle.get(), 44), (Value::Array{"user_id", "", "é"}));
    ZDMPBSetArray(bundle.get(), 37, Value::Array{0, 4294967295u, true});
    EXPECT_EQ(ZDMPBGetArray(bundle.get(), 37), (Value::Array{0, 4294967295u, 1}));

    Data bytes;
    putBytes(bytes, 64, Data{'o', 'k'});
    putBytes(bytes, 64, Data{0xff, 0xfe});
    auto decoded = ZDMPBMeasurementBundle::initWithBuffer(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(ZDMPBGetArray(decoded.get(), 44), Value::Array{"ok"});
    EXPECT_EQ(decoded->protoBuffer(), bytes);
}

// Message elements need a class that builds them. Reading with no class, or with the wrong class,
// returns an empty array, and the two reads together log a single line naming the class as (null).
TEST(Accessors, MessageElementsNeedAClassThatMakesThem) {
    auto batch = ZDMPBMeasurementBatch::initWithMessageInfo(nullptr);
    ZDMPBSetArray(batch.get(), 0, Value::Array{object(ZDMPBMeasurementBundle::initWithMessageInfo(nullptr))});
    LoggedLines logged;
    EXPECT_EQ(ZDMPBGetArray(batch.get(), 0), Value::Array{});
    EXPECT_EQ(ZDMPBGetArray(batch.get(), 0, &ZDMPBEvent::messageClass()), Value::Array{});
    EXPECT_EQ(logged.lines(),
              std::vector<std::string>{
                  "<ERROR> Provided class doesn't implement initWithMessageInfo: method. Class: (null)"});
    EXPECT_EQ(ZDMPBGetArray(batch.get(), 0, &ZDMPBMeasurementBundle::messageClass())->size(), 1u);
}

TEST(Accessors, ForEachMessageReadsTheRecordsInPlace) {
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    Value::Array params;
    for (const char* name : {"a", "b", "c"}) {
        auto param = ZDMPBEventParam::initWithMessageInfo(nullptr);
        ZDMPBSetString(param.get(), 0, name);
        params.push_back(object(param));
    }
    ZDMPBSetArray(event.get(), 0, params);
    // The raw slot of field 0 exposes the element records, so the visits below can be compared
    // against them by pointer.
    const auto* slot = static_cast<const ZDMPBRepeatedSlot*>(event->messageInfo()->fieldValues[0]);

    std::vector<std::string> names;
    std::vector<const void*> records;
    // ForEachMessage hands the callback each stored record in place, not a copy. It returns true
    // when every callback returns true.
    EXPECT_TRUE(ZDMPBForEachMessage(event.get(), 0, [&](const NANOMessageBase& param) {
        names.push_back(ZDMPBGetString(&param, 0).value_or(""));
        records.push_back(param.messageInfo());
        return true;
    }));
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(records, (std::vector<const void*>{slot->elements[0], slot->elements[1], slot->elements[2]}));
    int visits = 0;
    // The callback returns true on its first visit (1 < 2) and false on its second. The walk
    // therefore stops after two of the three elements, and the whole call returns false.
    EXPECT_FALSE(ZDMPBForEachMessage(event.get(), 0, [&](const NANOMessageBase&) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);

    // A single message field: its sub-message when set, nothing when unset.
    auto leaf = ZDMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
    // The temporary ResultData is destroyed at the end of this statement. The parent keeps its own
    // copy.
    ZDMPBSetMessage(leaf.get(), 1, ZDMPBResultData::initWithMessageInfo(nullptr).get());
    std::vector<int32_t> visited;
    for (int32_t index : {1, 2})
        EXPECT_TRUE(ZDMPBForEachMessage(leaf.get(), index, [&](const NANOMessageBase& data) {
            // For a single message field, the record visited is the one stored in fieldValues at
            // that index, again in place.
            EXPECT_EQ(data.messageInfo(), leaf->messageInfo()->fieldValues[index]);
            visited.push_back(index);
            return true;
        }));
    // Unset field 2 gives no visit, yet the call still returns true.
    EXPECT_EQ(visited, std::vector<int32_t>{1});

    LoggedLines logged;
    // Field 1 of Event is a string, so the walk returns false without visiting anything and logs
    // one "isn't a MESSAGE" line.
    EXPECT_FALSE(ZDMPBForEachMessage(event.get(), 1, [](const NANOMessageBase&) { return true; }));
    EXPECT_EQ(logged.lines(), std::vector<std::string>{
                                  "<Nano/Failure> Field type isn't a MESSAGE. Message: Event, field ID: 1"});
}
