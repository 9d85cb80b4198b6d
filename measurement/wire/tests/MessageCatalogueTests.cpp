// The configuration, audience-definition, program and experiment messages: protoc's bytes for a
// fully populated instance of each, rebuilt field by field through the accessors, decoded, encoded
// and copied; and the behaviour their users rely on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "measurement/wire/AudienceCodecs.h"
#include "measurement/wire/ConfigCodecs.h"
#include "measurement/wire/ExperimentCodecs.h"
#include "measurement/wire/ProgramCodecs.h"
#include "measurement/wire/ZDMPBAudienceMessages.h"
#include "measurement/wire/ZDMPBConfigMessages.h"
#include "measurement/wire/ZDMPBExperimentMessages.h"
#include "measurement/wire/ZDMPBNesting.h"
#include "measurement/wire/ZDMPBProgramMessages.h"
#include "measurement/wire/tests/WireTestSupport.h"

namespace {

// Every message class, by message name: what GetMessage and GetArray need for sub-messages.
const ZDMPBClass* classNamed(const std::string& name) {
    // Built once, on the first call, and keyed by bare message name, the same string a message's
    // messageID() and its descriptor's name give; a message class left out of this list makes
    // rebuilt and the catalogue test fail for it.
    static const std::map<std::string, const ZDMPBClass*> classes = {
#define ZDMPB_CLASS_ENTRY(M) {#M, &ZDMPB##M::messageClass()}
        ZDMPB_CLASS_ENTRY(MeasurementConfig),
        ZDMPB_CLASS_ENTRY(Setting),
        ZDMPB_CLASS_ENTRY(EventConfig),
        ZDMPB_CLASS_ENTRY(DataControl),
        ZDMPB_CLASS_ENTRY(Region),
        ZDMPB_CLASS_ENTRY(Audience),
        ZDMPB_CLASS_ENTRY(EventFilter),
        ZDMPB_CLASS_ENTRY(PropertyFilter),
        ZDMPB_CLASS_ENTRY(Filter),
        ZDMPB_CLASS_ENTRY(StringFilter),
        ZDMPB_CLASS_ENTRY(NumberFilter),
        ZDMPB_CLASS_ENTRY(Program),
        ZDMPB_CLASS_ENTRY(OgtActivities),
        ZDMPB_CLASS_ENTRY(OgtActivity),
        ZDMPB_CLASS_ENTRY(RuntimeEntity),
        ZDMPB_CLASS_ENTRY(ExperimentRequest),
        ZDMPB_CLASS_ENTRY(AppProperty),
        ZDMPB_CLASS_ENTRY(ClientProperty),
        ZDMPB_CLASS_ENTRY(CustomProperty),
        ZDMPB_CLASS_ENTRY(ExperimentResponse),
        ZDMPB_CLASS_ENTRY(SdkResponse),
        ZDMPB_CLASS_ENTRY(Snapshot),
        ZDMPB_CLASS_ENTRY(Experiment),
        ZDMPB_CLASS_ENTRY(Flag),
        ZDMPB_CLASS_ENTRY(SkAdNetworkConversionValueRequest),
        ZDMPB_CLASS_ENTRY(SkAdNetworkConversionValueResponse),
#undef ZDMPB_CLASS_ENTRY
    };
    // An unknown name gives nullptr rather than throwing, so rebuilt can report which message
    // lacked a class and the loop goes on with the rest.
    auto found = classes.find(name);
    return found == classes.end() ? nullptr : found->second;
}

// The field's descriptor entry names a sub-message type only for message fields; scalar fields
// have none and give nullptr, which is what ZDMPBGetArray is then handed for repeated scalars.
const ZDMPBClass* elementClass(const NANOMessageBase& message, int32_t index) {
    const ZDMPBMessageDescriptor* element = message.messageDescriptor().fields[index].message;
    return element ? classNamed(element->name) : nullptr;
}

// A new message of the same class, every present field copied through the index accessors alone,
// sub-messages rebuilt the same way. `populated`: every field of `source` must be present and
// every repeated field hold elements.
std::shared_ptr<NANOMessageBase> rebuilt(const NANOMessageBase& source, bool populated = false) {
    // The class is found by the source's own name, so the copy has the same descriptor and field
    // indices; without it there is nothing to build, and the nullptr returned is turned by
    // encoded() into bytes that fail the comparison.
    const ZDMPBClass* cls = classNamed(source.messageID());
    EXPECT_TRUE(cls) << source.messageID();
    if (!cls) return nullptr;
    // A null record gives an empty instance; every field below is filled only through the index
    // accessors, never by copying the source's record.
    auto copy = cls->initWithMessageInfo(nullptr);
    const ZDMPBMessageDescriptor& type = source.messageDescriptor();
    for (int32_t i = 0; i < type.fieldCount; ++i) {
        // The repeated bit is tested first because a repeated field's word also carries its
        // element kind bits, which the scalar branches below would otherwise match.
        const int32_t word = type.typeWords[i];
        if (word & ZDMPBFieldTypeRepeated) {
            auto elements = ZDMPBGetArray(&source, i, elementClass(source, i));
            // populated is not passed down to the recursive calls below, so only the top message
            // must have every repeated field non-empty; an empty list inside a nested message
            // still passes.
            EXPECT_TRUE(elements && (!populated || !elements->empty())) << type.name << " index " << i;
            if (!elements) continue;
            for (auto& element : *elements) {
                // Object elements are replaced in this local array by rebuilt copies before the
                // array is set, so nested messages in lists also go through the accessors; scalar
                // elements pass through as read.
                if (element.isObject()) {
                    auto sub = std::dynamic_pointer_cast<const NANOMessageBase>(element.asObject());
                    element = Value(std::shared_ptr<const Object>(rebuilt(*sub)));
                }
            }
            ZDMPBSetArray(copy.get(), i, *elements);
            continue;
        }
        // Outside populated mode an absent field is just skipped, so the copy leaves it absent too
        // and presence survives the rebuild.
        EXPECT_TRUE(!populated || ZDMPBHasField(&source, i))
            << type.name << " index " << i << " is not populated";
        if (!ZDMPBHasField(&source, i)) continue;
        if (word & ZDMPBFieldTypeBool) {
            ZDMPBSetBool(copy.get(), i, ZDMPBGetBool(&source, i));
        } else if (word & (ZDMPBFieldTypeEnum | ZDMPBFieldTypeInt32 | ZDMPBFieldTypeUInt32)) {
            ZDMPBSetInt32(copy.get(), i, ZDMPBGetInt32(&source, i));
        } else if (word & (ZDMPBFieldTypeInt64 | ZDMPBFieldTypeUInt64)) {
            ZDMPBSetInt64(copy.get(), i, ZDMPBGetInt64(&source, i));
        } else if (word & ZDMPBFieldTypeFloat) {
            ZDMPBSetFloat(copy.get(), i, ZDMPBGetFloat(&source, i));
        } else if (word & ZDMPBFieldTypeDouble) {
            ZDMPBSetDouble(copy.get(), i, ZDMPBGetDouble(&source, i));
        } else if (word & ZDMPBFieldTypeString) {
            ZDMPBSetString(copy.get(), i, ZDMPBGetString(&source, i));
        } else if (word & ZDMPBFieldTypeMessage) {
            // The rebuilt sub-message is held only by a temporary shared_ptr that dies at the end
            // of the statement, so the copy has the right contents only if ZDMPBSetMessage takes
            // them during the call.
            auto sub = ZDMPBGetMessage(&source, i, elementClass(source, i));
            EXPECT_TRUE(sub) << type.name << " index " << i;
            if (sub) ZDMPBSetMessage(copy.get(), i, rebuilt(*sub).get());
        }
    }
    return copy;
}

// A null message and a failed encode both come out as two fixed bytes, so either fails a
// comparison with the non-empty golden bytes instead of being dereferenced.
Data encoded(const std::shared_ptr<NANOMessageBase>& message) {
    auto bytes = message ? message->protoBuffer() : std::nullopt;
    return bytes.value_or(Data{0xde, 0xad});
}

// The fixture name goes to golden(), which adds ".bin"; a failed decode records a failure here and
// still returns nullptr, so each caller asserts before using the message.
template <class T>
std::shared_ptr<T> decoded(const char* fixture) {
    auto message = T::initWithBuffer(golden(fixture));
    EXPECT_TRUE(message) << fixture;
    return message;
}

// An instance with no record and every field absent, for tests that set only the fields they mean
// to write.
template <class T>
std::shared_ptr<T> empty() {
    return T::initWithMessageInfo(nullptr);
}

}  // namespace

// Each message is checked three ways against the same protoc bytes: decoded and re-encoded, copied
// from another instance's record, and rebuilt field by field; each route names itself in the
// failure text.
TEST(MessageCatalogue, EveryMessageBuiltThroughTheAccessorsEncodesAsProtocAndSurvivesDecodingAndCopying) {
    const char* const names[] = {
        "MeasurementConfig",
        "Setting",
        "EventConfig",
        "DataControl",
        "Region",
        "Audience",
        "EventFilter",
        "PropertyFilter",
        "Filter",
        "StringFilter",
        "NumberFilter",
        "Program",
        "OgtActivities",
        "OgtActivity",
        "RuntimeEntity",
        "ExperimentRequest",
        "AppProperty",
        "ClientProperty",
        "CustomProperty",
        "ExperimentResponse",
        "SdkResponse",
        "Snapshot",
        "Experiment",
        "Flag",
        "SkAdNetworkConversionValueRequest",
        "SkAdNetworkConversionValueResponse",
    };
    // Pins the list at 26 names, the number of entries in the class map and in the descriptor list
    // of the next test, so adding a message means touching this count as well.
    ASSERT_EQ(std::size(names), 26u);
    for (const char* name : names) {
        SCOPED_TRACE(name);
        // The golden file for each message is "<name>.full.bin", which must set every field for
        // the populated checks of the rebuilt route below.
        const Data expected = golden(std::string(name) + ".full");
        const ZDMPBClass* cls = classNamed(name);
        ASSERT_TRUE(cls);
        auto message = cls->initWithMessageInfo(nullptr);
        ASSERT_TRUE(message);
        // Decoded by the codec into a record, which the class takes as a deep copy.
        std::shared_ptr<NANOMessageBase> fromBytes;
        {
            // The record is zeroed by calloc and set up by the class's own init function before
            // decode writes into it; freeing it right after fromBytes is built means every encode
            // below runs with that record gone, so none of them can lean on it.
            auto* info = static_cast<ZDMPBMessageInfo*>(std::calloc(1, sizeof(ZDMPBMessageInfo)));
            ASSERT_TRUE(message->initMessageInfoFn()(info));
            ASSERT_TRUE(zdmpb::decode(message->messageDescriptor(), expected.data(), expected.size(), info));
            fromBytes = cls->initWithMessageInfo(info);
            zdmpb::deallocMessageInfo(message->messageDescriptor(), info);
        }
        ASSERT_TRUE(fromBytes);
        EXPECT_EQ(hex(encoded(fromBytes)), hex(expected)) << "decoded and encoded again";
        // initWithMessageInfo on a live instance's record is the copy route; the copy is encoded
        // while fromBytes still holds that record.
        EXPECT_EQ(hex(encoded(cls->initWithMessageInfo(fromBytes->messageInfo()))), hex(expected))
            << "copied";
        // true turns on the populated checks, so a field the fixture leaves out fails here even
        // when the bytes match.
        EXPECT_EQ(hex(encoded(rebuilt(*fromBytes, true))), hex(expected)) << "built through the accessors";
    }
}

// A type word that disagrees with the generated table would move values of the wrong width
// between a record and nanopb's struct.
TEST(MessageCatalogue, TypeWordsAgreeWithTheGeneratedTables) {
    // Each descriptor's type words are checked against nanopb's own field table, field by field,
    // looking each field up by its tag.
    for (const ZDMPBMessageDescriptor* type : {&kZDMPBMeasurementConfigDescriptor,
                                               &kZDMPBSettingDescriptor,
                                               &kZDMPBEventConfigDescriptor,
                                               &kZDMPBDataControlDescriptor,
                                               &kZDMPBRegionDescriptor,
                                               &kZDMPBAudienceDescriptor,
                                               &kZDMPBEventFilterDescriptor,
                                               &kZDMPBPropertyFilterDescriptor,
                                               &kZDMPBFilterDescriptor,
                                               &kZDMPBStringFilterDescriptor,
                                               &kZDMPBNumberFilterDescriptor,
                                               &kZDMPBProgramDescriptor,
                                               &kZDMPBOgtActivitiesDescriptor,
                                               &kZDMPBOgtActivityDescriptor,
                                               &kZDMPBRuntimeEntityDescriptor,
                                               &kZDMPBExperimentRequestDescriptor,
                                               &kZDMPBAppPropertyDescriptor,
                                               &kZDMPBClientPropertyDescriptor,
                                               &kZDMPBCustomPropertyDescriptor,
                                               &kZDMPBExperimentResponseDescriptor,
                                               &kZDMPBSdkResponseDescriptor,
                                               &kZDMPBSnapshotDescriptor,
                                               &kZDMPBExperimentDescriptor,
                                               &kZDMPBFlagDescriptor,
                                               &kZDMPBSkAdNetworkConversionValueRequestDescriptor,
                                               &kZDMPBSkAdNetworkConversionValueResponseDescriptor}) {
        SCOPED_TRACE(type->name);
        // A buffer of the struct's size gives the iterator a struct to point into; only the field
        // table's types and sizes are checked below.
        Data generated(type->structSize);
        for (int32_t i = 0; i < type->fieldCount; ++i) {
            SCOPED_TRACE(i);
            const int32_t word = type->typeWords[i];
            pb_field_iter_t field;
            // The iterator is started again for every field, so each lookup by tag begins from the
            // first field whatever the previous lookup found.
            ASSERT_TRUE(pb_field_iter_begin(&field, type->nanopb, generated.data()));
            ASSERT_TRUE(pb_field_iter_find(&field, type->fields[i].tag));
            // The repeated bit must match nanopb's repeated label both ways: set in one and clear
            // in the other fails.
            EXPECT_EQ((word & ZDMPBFieldTypeRepeated) != 0, PB_HTYPE(field.type) == PB_HTYPE_REPEATED);
            const auto kind = PB_LTYPE(field.type);
            const bool callback = PB_ATYPE(field.type) == PB_ATYPE_CALLBACK;
            // Optional and repeated bits are masked off so the switch sees the kind alone; a word
            // with no kind bit or with more than one falls to default and fails.
            switch (word & ~(ZDMPBFieldTypeOptional | ZDMPBFieldTypeRepeated)) {
                case ZDMPBFieldTypeBool:
                    EXPECT_EQ(kind, PB_LTYPE_BOOL);
                    break;
                case ZDMPBFieldTypeEnum:
                case ZDMPBFieldTypeUInt32:
                    EXPECT_EQ(kind, PB_LTYPE_UVARINT);
                    // Callback fields hold a callback in the struct rather than the value, so
                    // their data_size says nothing about width and only the wire kind is checked.
                    EXPECT_TRUE(callback || field.data_size == 4);
                    break;
                case ZDMPBFieldTypeInt32:
                    EXPECT_EQ(kind, PB_LTYPE_VARINT);
                    EXPECT_TRUE(callback || field.data_size == 4);
                    break;
                case ZDMPBFieldTypeInt64:
                    EXPECT_EQ(kind, PB_LTYPE_VARINT);
                    EXPECT_TRUE(callback || field.data_size == 8);
                    break;
                case ZDMPBFieldTypeUInt64:
                    EXPECT_EQ(kind, PB_LTYPE_UVARINT);
                    EXPECT_TRUE(callback || field.data_size == 8);
                    break;
                case ZDMPBFieldTypeDouble:
                    EXPECT_EQ(kind, PB_LTYPE_FIXED64);
                    break;
                case ZDMPBFieldTypeFloat:
                    EXPECT_EQ(kind, PB_LTYPE_FIXED32);
                    break;
                case ZDMPBFieldTypeString:
                    EXPECT_EQ(kind, PB_LTYPE_STRING);
                    break;
                case ZDMPBFieldTypeMessage:
                    // The descriptor must also link the sub-message type, which rebuilt relies on
                    // through elementClass to find the class.
                    EXPECT_TRUE(kind == PB_LTYPE_SUBMESSAGE || kind == PB_LTYPE_SUBMSG_W_CB);
                    EXPECT_TRUE(type->fields[i].message);
                    break;
                default:
                    ADD_FAILURE() << "unknown type word " << word;
            }
        }
    }
}

// The unindexed fixture, decoded and encoded again, must give exactly the indexed fixture's bytes;
// the int64 at index 0 is also read back as 5.
TEST(MessageCatalogue, ConfigurationDropsTags14And15AndKeepsTheRest) {
    auto config = decoded<ZDMPBMeasurementConfig>("MeasurementConfig.unindexed");
    ASSERT_TRUE(config);
    EXPECT_EQ(ZDMPBGetInt64(config.get(), 0), 5);
    EXPECT_EQ(hex(config->protoBuffer()), hex(golden("MeasurementConfig.indexed")));
}

TEST(MessageCatalogue, ConfigurationWithoutSettingsHasAnEmptyPresentList) {
    Data bytes;
    // The bytes hold only tag 2, a one-byte string: key 0x12, length 1, then 'a'. The repeated
    // field at index 3 still counts as present and reads as an empty array rather than as absent.
    putBytes(bytes, 2, Data{'a'});
    auto config = ZDMPBMeasurementConfig::initWithBuffer(bytes);
    ASSERT_TRUE(config);
    EXPECT_TRUE(ZDMPBHasField(config.get(), 3));
    EXPECT_EQ(ZDMPBGetArray(config.get(), 3, &ZDMPBSetting::messageClass()), Value::Array{});
}

TEST(MessageCatalogue, AbsentFlag8ReadsNoAndIsNotWritten) {
    auto config = decoded<ZDMPBMeasurementConfig>("MeasurementConfig.indexed");
    ASSERT_TRUE(config);
    // In the indexed fixture index 7 is absent and reads false, and re-encoding writes nothing for
    // it, the bytes matching the fixture exactly.
    EXPECT_FALSE(ZDMPBHasField(config.get(), 7));
    EXPECT_FALSE(ZDMPBGetBool(config.get(), 7));
    EXPECT_EQ(hex(config->protoBuffer()), hex(golden("MeasurementConfig.indexed")));

    // Setting false explicitly makes the field present, and that presence survives a round trip
    // through the wire, so presence is kept apart from the value.
    ZDMPBSetBool(config.get(), 7, false);
    auto reread = ZDMPBMeasurementConfig::initWithBuffer(*config->protoBuffer());
    ASSERT_TRUE(reread);
    EXPECT_TRUE(ZDMPBHasField(reread.get(), 7));
    EXPECT_FALSE(ZDMPBGetBool(reread.get(), 7));
}

TEST(MessageCatalogue, ClearedAudiencesAreNotWritten) {
    for (const char* fixture : {"MeasurementConfig.full", "MeasurementConfig.indexed"}) {
        SCOPED_TRACE(fixture);
        auto config = decoded<ZDMPBMeasurementConfig>(fixture);
        ASSERT_TRUE(config);
        auto audiences = ZDMPBGetArray(config.get(), 5, &ZDMPBAudience::messageClass());
        ASSERT_TRUE(audiences && !audiences->empty());
        // Clearing the list at index 5 must drop all its entries from the output, so the reread
        // config has an empty list.
        ZDMPBClearField(config.get(), 5);
        auto reread = ZDMPBMeasurementConfig::initWithBuffer(*config->protoBuffer());
        ASSERT_TRUE(reread);
        EXPECT_EQ(ZDMPBGetArray(reread.get(), 5, &ZDMPBAudience::messageClass()), Value::Array{});
        // Everything else survives.
        EXPECT_EQ(ZDMPBGetString(reread.get(), 1), ZDMPBGetString(config.get(), 1));
        // Settings at index 3 are compared by count only, enough to show that the clear touched no
        // other list.
        EXPECT_EQ(ZDMPBGetArray(reread.get(), 3, &ZDMPBSetting::messageClass())->size(),
                  ZDMPBGetArray(config.get(), 3, &ZDMPBSetting::messageClass())->size());
    }
}

TEST(MessageCatalogue, SamplingRateZeroIsPresentAndAbsentIsNot) {
    Data zero;
    // putKey(4, 0) gives the varint (4 << 3) | 0 = 0x20 and the value adds 0x00, so the input is
    // "2000"; a zero read from the wire is present and written back, not dropped as a default.
    putKey(zero, 4, 0);
    putVarint(zero, 0);
    auto withRate = ZDMPBEventConfig::initWithBuffer(zero);
    ASSERT_TRUE(withRate);
    EXPECT_TRUE(ZDMPBHasField(withRate.get(), 3));
    EXPECT_EQ(ZDMPBGetInt32(withRate.get(), 3), 0);
    EXPECT_EQ(hex(withRate->protoBuffer()), hex(zero));

    Data named;
    putBytes(named, 1, Data{'_', 'e'});
    // Only tag 1, the two-byte name: the rate at index 3 has nothing on the wire and is absent.
    auto withoutRate = ZDMPBEventConfig::initWithBuffer(named);
    ASSERT_TRUE(withoutRate);
    EXPECT_FALSE(ZDMPBHasField(withoutRate.get(), 3));
}

TEST(MessageCatalogue, ClientPropertyWithoutCustomPropertiesWritesNoTag5) {
    auto client = empty<ZDMPBClientProperty>();
    ZDMPBSetString(client.get(), 0, "measurement");
    // An explicitly set empty array at index 4 writes no tag at all, so the output is only tag 1:
    // key 0x0a, length 0x0b for the eleven letters, then the text.
    ZDMPBSetArray(client.get(), 4, Value::Array{});
    Data expected;
    putBytes(expected, 1, Data{'m', 'e', 'a', 's', 'u', 'r', 'e', 'm', 'e', 'n', 't'});
    EXPECT_EQ(hex(client->protoBuffer()), hex(expected));
}

TEST(MessageCatalogue, FlagValueTakesTheFirstPresentFieldInItsOrder) {
    struct Case {
        const char* what;
        std::function<void(ZDMPBFlag*)> fill;
        Value expected;
    };
    // The cases pin the order integer, double, string, bool: the double at index 3 wins over the
    // string at index 2, so the order is not field-index order. A flag holding only its name gives
    // Value().
    const Case cases[] = {
        {"integer and bool", [](ZDMPBFlag* f) { ZDMPBSetInt64(f, 1, 7), ZDMPBSetBool(f, 4, true); },
         Value(7)},
        {"integer and double (tags 2 and 4)",
         [](ZDMPBFlag* f) { ZDMPBSetInt64(f, 1, 7), ZDMPBSetDouble(f, 3, 2.5); }, Value(7)},
        {"all four",
         [](ZDMPBFlag* f) {
             // Each lambda chains its setter calls with the comma operator, which evaluates them
             // left to right.
             ZDMPBSetInt64(f, 1, -1), ZDMPBSetString(f, 2, "s"), ZDMPBSetDouble(f, 3, 2.5),
                 ZDMPBSetBool(f, 4, true);
         },
         Value(-1)},
        {"string and double", [](ZDMPBFlag* f) { ZDMPBSetString(f, 2, "s"), ZDMPBSetDouble(f, 3, 2.5); },
         Value(2.5)},
        {"string and bool", [](ZDMPBFlag* f) { ZDMPBSetString(f, 2, "on"), ZDMPBSetBool(f, 4, false); },
         Value("on")},
        {"bool", [](ZDMPBFlag* f) { ZDMPBSetBool(f, 4, false); }, Value(false)},
        {"name only", [](ZDMPBFlag* f) { ZDMPBSetString(f, 0, "n"); }, Value()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto flag = empty<ZDMPBFlag>();
        c.fill(flag.get());
        // Through the wire form, as flags reach the experiment code.
        auto decodedFlag = ZDMPBFlag::initWithBuffer(*flag->protoBuffer());
        ASSERT_TRUE(decodedFlag);
        const Value value = ZDMPBFlagValue(decodedFlag.get());
        EXPECT_EQ(value, c.expected);
        // The type is compared separately, so the kind of the result is pinned as well as its
        // contents.
        EXPECT_EQ(value.type(), c.expected.type());
    }
    // A null flag gives a null Value rather than failing.
    EXPECT_TRUE(ZDMPBFlagValue(nullptr).isNull());
}

namespace {

// A RuntimeEntity statement nested `levels` deep (the outermost counts), each inner one in its
// parent's tag 2; the innermost is a string node.
Data nestedEntities(size_t levels) {
    // The innermost node is tag 1 = 1 with the string "x" at tag 4; each wrapper is tag 1 = 4, its
    // child at tag 2 and "2" at tag 3. The loop runs levels - 1 times, so nestedEntities(1) is the
    // bare string node and nestedEntities(3) has two wrappers around it; 0 behaves as 1.
    Data inner;
    putKey(inner, 1, 0);
    putVarint(inner, 1);
    putBytes(inner, 4, Data{'x'});
    for (size_t level = 1; level < levels; ++level) {
        Data outer;
        putKey(outer, 1, 0);
        putVarint(outer, 4);
        putBytes(outer, 2, inner);
        putBytes(outer, 3, Data{'2'});
        // swap makes the wrapper the next level's child without copying the growing bytes.
        inner.swap(outer);
    }
    return inner;
}

}  // namespace

TEST(MessageCatalogue, RuntimeEntitiesNestAtMostTheProgramNestingLimit) {
    // Exactly kZDMPBMaxNesting levels decode and re-encode byte for byte, so the limit is
    // inclusive.
    const Data deepest = nestedEntities(kZDMPBMaxNesting);
    auto accepted = ZDMPBRuntimeEntity::initWithBuffer(deepest);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(hex(accepted->protoBuffer()), hex(deepest));

    // Inside a program inside a configuration, the same tree is as deep.
    Data program;
    putBytes(program, 1, deepest);
    Data config;
    putBytes(config, 9, program);
    auto inConfig = ZDMPBMeasurementConfig::initWithBuffer(config);
    ASSERT_TRUE(inConfig);
    EXPECT_EQ(hex(inConfig->protoBuffer()), hex(config));

    std::shared_ptr<ZDMPBRuntimeEntity> refused;
    const std::string printed =
        stderrOf([&] { refused = ZDMPBRuntimeEntity::initWithBuffer(nestedEntities(kZDMPBMaxNesting + 1)); });
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(printed.rfind("<ERROR> RuntimeEntity decoder failed: nesting too deep\n", 0), 0u)
        << printed.substr(0, 200);
}

TEST(MessageCatalogue, OversizedStringInAProgramMakesTheWholeConfigurationUndecodable) {
    // At the string limit the configuration decodes; one byte more, four messages down inside the
    // program, makes the whole configuration fail, not just that entity. Stderr is captured only
    // to keep it off the test output.
    for (size_t length : {kZDMPBMaxStringLength, kZDMPBMaxStringLength + 1}) {
        SCOPED_TRACE(length);
        Data entity;
        putBytes(entity, 4, Data(length, 's'));
        Data activity;
        putBytes(activity, 2, entity);
        Data activities;
        putBytes(activities, 1, activity);
        Data program;
        putBytes(program, 2, activities);
        Data config;
        // The top-level tag 2 string gives the config content of its own besides the program.
        putBytes(config, 2, Data{'a'});
        putBytes(config, 9, program);
        std::shared_ptr<ZDMPBMeasurementConfig> decodedConfig;
        stderrOf([&] { decodedConfig = ZDMPBMeasurementConfig::initWithBuffer(config); });
        EXPECT_EQ(decodedConfig != nullptr, length == kZDMPBMaxStringLength);
    }
}

// Elements are counted across the whole decode, however they are spread over nested messages: a
// configuration whose program holds one more than the bound fails to decode, with the line saying
// why, before it can take the memory that many elements would.
TEST(MessageCatalogue, ADecodeHoldsAtMostTheElementBoundInAllItsMessages) {
    // An argument holding only tag 1 = 1, adding one element per copy.
    Data emptyEntity;
    putKey(emptyEntity, 1, 0);
    putVarint(emptyEntity, 1);
    // The program, its one instruction and the instruction's arguments are all elements.
    for (const size_t total : {kZDMPBMaxElements, kZDMPBMaxElements + 1}) {
        SCOPED_TRACE(total);
        Data statement;
        putKey(statement, 1, 0);
        putVarint(statement, 4);
        putBytes(statement, 3, Data{'7'});
        // The loop adds total - 2 arguments, so with the program and the statement the count is
        // exactly total: kZDMPBMaxElements passes and one more fails.
        for (size_t i = 2; i < total; ++i) putBytes(statement, 2, emptyEntity);
        Data program;
        putBytes(program, 1, statement);
        Data config;
        putBytes(config, 9, program);
        std::shared_ptr<ZDMPBMeasurementConfig> decoded;
        const std::string printed =
            stderrOf([&] { decoded = ZDMPBMeasurementConfig::initWithBuffer(config); });
        const bool fits = total <= kZDMPBMaxElements;
        EXPECT_EQ(decoded != nullptr, fits);
        // The failure line must give the reason, and only when the decode fails; only the first
        // 200 characters of stderr go into the failure message.
        EXPECT_EQ(printed.find("decoder failed: more than 100000 elements") != std::string::npos, !fits)
            << printed.substr(0, 200);
    }
}
