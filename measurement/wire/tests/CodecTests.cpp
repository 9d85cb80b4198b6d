// Decoding and encoding at the edges: tag placement, packed input, dropped fields, size limits,
// malformed bytes and broken records.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

#include "measurement/wire/UploadCodecs.h"
#include "measurement/wire/ZDMPBConfigMessages.h"
#include "measurement/wire/ZDMPBProgramMessages.h"
#include "measurement/wire/ZDMPBUploadMessages.h"
#include "measurement/wire/tests/WireTestSupport.h"

namespace {

std::shared_ptr<ZDMPBMeasurementBundle> emptyBundle() {
    return ZDMPBMeasurementBundle::initWithMessageInfo(nullptr);
}

Data eventWithName(size_t length) {
    Data bytes;
    putBytes(bytes, 2, Data(length, 'n'));
    return bytes;
}

// `levels` messages, each but the innermost holding the next in field `tag`; the innermost holds
// `innermost`. With `wrapperTag`, one more message holds the outermost in that field (a Program
// around its first instruction). Written back to front, so that no level copies the ones inside it.
Data nested(size_t levels, uint32_t tag, const Data& innermost, uint32_t wrapperTag = 0) {
    constexpr size_t kMostPerLevel = 1 + 5;  // a one-byte key and a length below 32 GiB
    Data bytes((levels + 1) * kMostPerLevel + innermost.size());
    size_t start = bytes.size() - innermost.size();
    std::copy(innermost.begin(), innermost.end(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
    auto prepend = [&](uint32_t fieldTag) {
        uint8_t head[kMostPerLevel];
        size_t length = 0;
        head[length++] = static_cast<uint8_t>(fieldTag << 3 | 2);
        for (uint64_t v = bytes.size() - start; length == 1 || v > 0; v >>= 7)
            head[length++] = static_cast<uint8_t>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
        start -= length;
        std::memcpy(bytes.data() + start, head, length);
    };
    for (size_t level = 1; level < levels; ++level) prepend(tag);
    if (wrapperTag != 0) prepend(wrapperTag);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
    return bytes;
}

// EventParams nested `levels` deep (the outermost counts), each inner one in its parent's tag 6;
// the innermost carries a name.
Data nestedParams(size_t levels) {
    return nested(levels, 6, Data{0x0a, 0x01, 'x'});
}

Data deeplyNestedParams(size_t levels) {
    return nested(levels, 6, Data());
}

// A Program whose first instruction nests RuntimeEntity values `levels` deep (the instruction
// counts), each in its parent's tag 2; the innermost is the string "x".
Data nestedProgram(size_t levels) {
    return nested(levels, 2, Data{0x08, 0x01, 0x22, 0x01, 'x'}, 1);
}

struct Record {
    ZDMPBMessageInfo* info = static_cast<ZDMPBMessageInfo*>(std::calloc(1, sizeof(ZDMPBMessageInfo)));
    Record() { ZDMPBMeasurementBundleInitMessageInfo(info); }
    ~Record() { ZDMPBMeasurementBundleDeallocMessageInfo(info); }
};

}  // namespace

TEST(Codecs, BundleIndexesWriteTheirOwnTags) {
    struct Case {
        int32_t index;
        std::function<void(NANOMessageBase*)> set;
        std::string bytes;
    };
    const Case cases[] = {
        {6, [](NANOMessageBase* m) { ZDMPBSetInt64(m, 6, 1); }, "d00101"},         // tag 26, varint
        {20, [](NANOMessageBase* m) { ZDMPBSetString(m, 20, "v"); }, "da010176"},  // tag 27
        {19, [](NANOMessageBase* m) { ZDMPBSetString(m, 19, "a"); }, "9a010161"},  // tag 19
        {35, [](NANOMessageBase* m) { ZDMPBSetInt32(m, 35, 2); }, "b80202"},       // tag 39
        {37,
         [](NANOMessageBase* m) {
             ZDMPBSetArray(m, 37, Value::Array{1, 300});
         },
         "e80201e802ac02"},                                                     // 45, unpacked
        {21, [](NANOMessageBase* m) { ZDMPBSetBool(m, 21, true); }, "a00101"},  // tag 20
        {41, [](NANOMessageBase* m) { ZDMPBSetInt32(m, 41, 3); }, "a80303"},    // tag 53
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        auto bundle = emptyBundle();
        c.set(bundle.get());
        EXPECT_EQ(hex(bundle->protoBuffer()), c.bytes);
    }
}

TEST(Codecs, NegativeInt32IsTheTenByteVarintProtocWrites) {
    auto bundle = emptyBundle();
    ZDMPBSetInt32(bundle.get(), 12, -330);
    const Data expected = golden("MeasurementBundle.timezone");
    EXPECT_EQ(expected.size(), 11u);
    EXPECT_EQ(hex(bundle->protoBuffer()), hex(expected));
    EXPECT_EQ(ZDMPBGetInt32(ZDMPBMeasurementBundle::initWithBuffer(expected).get(), 12), -330);
}

TEST(Codecs, PackedExperimentIdsAreReadAndWrittenBackUnpacked) {
    Data packed;
    putBytes(packed, 45, Data{0x01, 0xac, 0x02, 0x07});
    auto bundle = ZDMPBMeasurementBundle::initWithBuffer(packed);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(ZDMPBGetArray(bundle.get(), 37), (Value::Array{1, 300, 7}));
    EXPECT_EQ(hex(bundle->protoBuffer()), "e80201e802ac02e80207");
}

TEST(Codecs, FieldsWithoutAnIndexAndUnknownTagsAreDroppedOnReencoding) {
    Data input = golden("MeasurementBundle.unindexed");
    putKey(input, 99, 0);
    putVarint(input, 5);
    putBytes(input, 100, Data{'?'});
    auto bundle = ZDMPBMeasurementBundle::initWithBuffer(input);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(ZDMPBGetString(bundle.get(), 14), "com.example.app");
    EXPECT_EQ(hex(bundle->protoBuffer()), hex(golden("MeasurementBundle.indexed")));
}

TEST(Codecs, StringLengthLimitIsOneMebibyte) {
    auto largest = ZDMPBEvent::initWithBuffer(eventWithName(1048576));
    ASSERT_TRUE(largest);
    EXPECT_EQ(ZDMPBGetString(largest.get(), 1)->size(), 1048576u);

    std::shared_ptr<ZDMPBEvent> tooLarge;
    const std::string printed =
        stderrOf([&] { tooLarge = ZDMPBEvent::initWithBuffer(eventWithName(1048577)); });
    EXPECT_EQ(tooLarge, nullptr);
    EXPECT_EQ(printed.rfind("Unable to process proto stream. Buffer is too big. 1048577 > 1048576\n", 0), 0u)
        << printed;
}

TEST(Codecs, DuplicateSingleStringKeepsTheFirst) {
    Data bytes = eventWithName(1);
    putBytes(bytes, 2, Data{'s', 'e', 'c', 'o', 'n', 'd'});
    auto event = ZDMPBEvent::initWithBuffer(bytes);
    ASSERT_TRUE(event);
    EXPECT_EQ(ZDMPBGetString(event.get(), 1), "n");
}

TEST(Codecs, MalformedBytesGiveNoMessage) {
    const Data full = golden("Event.full");
    const Data truncated(full.begin(), full.end() - 3);
    const Data overlong = {0x12, 0x05, 'a'};           // name runs past the end
    const Data badElement = {0x0a, 0x02, 0x0a, 0x05};  // a param whose name runs past its element
    const Data badVarint = {0x18, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    for (const Data& bytes : {truncated, overlong, badElement, badVarint}) {
        SCOPED_TRACE(hex(bytes));
        std::shared_ptr<ZDMPBEvent> event;
        const std::string printed = stderrOf([&] { event = ZDMPBEvent::initWithBuffer(bytes); });
        EXPECT_EQ(event, nullptr);
        EXPECT_NE(printed.find("<ERROR> "), std::string::npos) << printed;
    }
}

TEST(Codecs, EmptyTextStaysAPresentEmptyField) {
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    ZDMPBSetString(event.get(), 1, "");
    const auto bytes = event->protoBuffer();
    EXPECT_EQ(hex(bytes), "1200");
    auto decoded = ZDMPBEvent::initWithBuffer(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(ZDMPBHasField(decoded.get(), 1));
    EXPECT_EQ(ZDMPBGetString(decoded.get(), 1), "");
    EXPECT_EQ(decoded->protoBuffer(), bytes);
}

TEST(Codecs, EmptyMessageIsZeroBytesNotAFailure) {
    auto event = ZDMPBEvent::initWithBuffer(nullptr);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->protoBuffer(), Data());
    EXPECT_EQ(ZDMPBEvent::initWithBuffer(Data())->protoBuffer(), Data());
}

TEST(Codecs, BrokenRecordsFailToEncode) {
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    ZDMPBSetString(event.get(), 1, "purchase");
    ZDMPBClearString(static_cast<ZDMPBStringSlot*>(event->messageInfo()->fieldValues[1]));
    EXPECT_EQ(event->protoBuffer(), std::nullopt);

    auto bundle = emptyBundle();
    ZDMPBMessageInfo* info = bundle->messageInfo();
    std::free(info->fieldValues[44]);
    info->fieldValues[44] = nullptr;
    uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
    int32_t length = 0;
    const std::string printed = stderrOf([&] { length = ZDMPBMeasurementBundleEncode(info, &buffer); });
    EXPECT_EQ(length, -1);
    EXPECT_EQ(printed, "<ERROR> MeasurementBundle Encoder: 'redacted_fields' should have been allocated\n");
    EXPECT_EQ(bundle->protoBuffer(), std::nullopt);
}

TEST(Codecs, DeallocatingAnUnknownFieldIsRefused) {
    Record record;
    bool freed = true;
    const std::string printed =
        stderrOf([&] { freed = ZDMPBMeasurementBundleDeallocMessageField(record.info, 46); });
    EXPECT_FALSE(freed);
    EXPECT_EQ(printed, "<ERROR> MeasurementBundle: Cannot deallocate field 46: Unknown field\n");
    EXPECT_FALSE(ZDMPBMeasurementBundleDeallocMessageField(nullptr, 0));
}

TEST(Codecs, RecordsOfAnotherTypeAreRefusedByTheClass) {
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    EXPECT_EQ(ZDMPBEventParam::initWithMessageInfo(event->messageInfo()), nullptr);
    auto copy = ZDMPBEvent::initWithMessageInfo(event->messageInfo());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->messageInfo(), event->messageInfo());
    EXPECT_STREQ(copy->messageID(), "Event");
}

TEST(Codecs, RecursiveMessagesNestAtMostTheProgramNestingLimit) {
    // The bytes' message re-encoded, or nullopt when they do not decode.
    using Reencode = std::optional<Data> (*)(const Data&);
    struct Case {
        const char* name;
        Data (*bytes)(size_t levels);
        Reencode reencode;
        const char* refusal;
    };
    const Case cases[] = {
        {"params", nestedParams,
         [](const Data& d) {
             const auto m = ZDMPBEventParam::initWithBuffer(d);
             return m ? m->protoBuffer() : std::nullopt;
         },
         "<ERROR> EventParam decoder failed: nesting too deep\n"},
        {"params in an event",
         [](size_t levels) {
             Data event;
             putBytes(event, 1, nestedParams(levels));
             return event;
         },
         [](const Data& d) {
             const auto m = ZDMPBEvent::initWithBuffer(d);
             return m ? m->protoBuffer() : std::nullopt;
         },
         "<ERROR> EventParam decoder failed: nesting too deep\n"},
        {"program", nestedProgram,
         [](const Data& d) {
             const auto m = ZDMPBProgram::initWithBuffer(d);
             return m ? m->protoBuffer() : std::nullopt;
         },
         "<ERROR> RuntimeEntity decoder failed: nesting too deep\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Data deepest = c.bytes(kZDMPBMaxNesting);
        EXPECT_EQ(hex(c.reencode(deepest)), hex(deepest));

        std::optional<Data> refused;
        const std::string printed = stderrOf([&] { refused = c.reencode(c.bytes(kZDMPBMaxNesting + 1)); });
        EXPECT_EQ(refused, std::nullopt);
        EXPECT_EQ(printed, c.refusal) << "one line per refused message";
    }
}

namespace {

// A RuntimeEntity array literal (type 4) of `leaves` numbers, held `levels` deep (the outermost
// counts), each level in its parent's tag 2.
Data nestedLiteral(size_t levels, size_t leaves) {
    Data number{0x08, 0x02};  // type 2, a number
    putKey(number, 6, 1);
    for (int i = 0; i < 8; ++i) number.push_back(i == 7 ? 0x3f : 0);
    Data innermost{0x08, 0x04};
    for (size_t i = 0; i < leaves; ++i) putBytes(innermost, 2, number);
    return nested(levels, 2, innermost);
}

// The same message type's work of one encode.
ZDMPBEncodingWork workOf(const std::function<void()>& encode) {
    const ZDMPBEncodingWork before = ZDMPBEncodingWorkSoFar();
    encode();
    const ZDMPBEncodingWork after = ZDMPBEncodingWorkSoFar();
    return {after.elementsSized - before.elementsSized, after.elementsWritten - before.elementsWritten};
}

}  // namespace

// Each element message is sized once and written once, however deep it lies: nanopb sizes a
// sub-message each time it writes one, so at every level everything inside was sized again. The
// elements of an embedded message (a program's activities) are nanopb's to size: they keep theirs.
TEST(Codecs, EncodingSizesAndWritesEachElementOnceAtAnyDepth) {
    struct Case {
        size_t levels;
        size_t leaves;
    };
    for (const Case c : {Case{1, 0}, Case{2, 5}, Case{10, 100}, Case{98, 1000}}) {
        SCOPED_TRACE(std::to_string(c.levels) + " levels of " + std::to_string(c.leaves));
        Data program;
        putBytes(program, 1, nestedLiteral(c.levels, c.leaves));
        Data activity;
        putBytes(activity, 1, Data{'h'});
        putBytes(activity, 2, nestedLiteral(c.levels, c.leaves));
        Data activities;
        putBytes(activities, 1, activity);
        putBytes(activities, 1, activity);
        putBytes(program, 2, activities);
        const size_t elements = (c.levels + c.leaves) * 3 + 2;

        const auto decoded = ZDMPBProgram::initWithBuffer(program);
        ASSERT_TRUE(decoded);
        std::optional<Data> encoded;
        const ZDMPBEncodingWork work = workOf([&] { encoded = decoded->protoBuffer(); });
        EXPECT_EQ(hex(encoded), hex(program));
        EXPECT_EQ(work.elementsSized, elements);
        EXPECT_EQ(work.elementsWritten, elements);
    }
}

// What is kept of bytes as they came decodes to what the bytes decode to with the fields left out
// cleared: their fields without an index and their unknown tags go as re-encoding drops them, the
// rest stays in its order and form. Bytes the decoder refuses at the top level give nothing.
TEST(Codecs, FieldsAsReceivedDecodeAsTheMessageClearedOfThem) {
    Data audience;
    putBytes(audience, 6, Data{0x08, 0x07});
    Data setting;
    putBytes(setting, 4, Data{0x0a, 0x01, 'k', 0x12, 0x01, 'v'});
    Data appID;
    putBytes(appID, 2, Data{'a'});
    Data unknown;
    putKey(unknown, 99, 0);
    putVarint(unknown, 5);
    const Data version{0x08, 0x05};
    const auto join = [](std::initializer_list<Data> parts) {
        Data out;
        for (const Data& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    struct Case {
        const char* what;
        Data bytes;
        bool withoutAudiences;
        std::optional<Data> kept;
    };
    const Case cases[] = {
        {"tags 14 and 15", golden("MeasurementConfig.unindexed"), false, golden("MeasurementConfig.indexed")},
        {"out of order, audiences left out", join({setting, audience, unknown, appID, audience, version}),
         true, join({setting, appID, version})},
        {"audiences kept", join({audience, setting}), false, join({audience, setting})},
        {"a zero key", join({appID, Data{0x00}, setting}), false, std::nullopt},
        {"a length past the end", Data{0x12, 0x05, 'a'}, false, std::nullopt},
        {"a group", Data{0x0b, 0x0c}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto kept = c.withoutAudiences ? ZDMPBMeasurementConfig::fieldsAsReceived(c.bytes, {5})
                                             : ZDMPBMeasurementConfig::fieldsAsReceived(c.bytes, {});
        EXPECT_EQ(hex(kept), hex(c.kept));
        if (!kept) continue;
        const auto cleared = ZDMPBMeasurementConfig::initWithBuffer(c.bytes);
        ASSERT_TRUE(cleared);
        if (c.withoutAudiences) ZDMPBClearField(cleared.get(), 5);
        EXPECT_EQ(hex(ZDMPBMeasurementConfig::initWithBuffer(*kept)->protoBuffer()),
                  hex(cleared->protoBuffer()));
    }

    // Damaged configurations that decode keep what decodes the same, whatever their bytes became.
    const Data original = golden("MeasurementConfig.full");
    size_t compared = 0;
    stderrOf([&] {
        for (size_t i = 0; i < original.size(); ++i) {
            for (int value = 0; value < 256; ++value) {
                if ((i + static_cast<size_t>(value)) % 4 != 0) continue;
                Data damaged = original;
                damaged[i] = static_cast<uint8_t>(value);
                const auto cleared = ZDMPBMeasurementConfig::initWithBuffer(damaged);
                if (!cleared) continue;
                const auto kept = ZDMPBMeasurementConfig::fieldsAsReceived(damaged, {5});
                ASSERT_TRUE(kept) << i << " " << value;
                ZDMPBClearField(cleared.get(), 5);
                const auto again = ZDMPBMeasurementConfig::initWithBuffer(*kept);
                ASSERT_TRUE(again) << i << " " << value;
                ASSERT_EQ(hex(again->protoBuffer()), hex(cleared->protoBuffer())) << i << " " << value;
                ++compared;
            }
        }
    });
    EXPECT_GT(compared, original.size() * 10);
}

namespace {

// Exits 0 when a program of 30 MB nested far past the limit is refused once the decode has entered
// no more levels than the limit, copying no message, and the process's resident memory never reached
// 300 MB; a decoder that copies what each level holds takes gigabytes, and one that walks every
// level millions of messages.
[[noreturn]] void refuseDeepProgramWithinMemory(bool measure) {
    const Data program = nestedProgram(6200000);
    if (program.size() < 30000000) std::_Exit(11);
    const ZDMPBDecodingWork before = ZDMPBDecodingWorkSoFar();
    if (ZDMPBProgram::initWithBuffer(program)) std::_Exit(12);
    const ZDMPBDecodingWork after = ZDMPBDecodingWorkSoFar();
    if (after.messagesDecoded - before.messagesDecoded > kZDMPBMaxNesting + 1) std::_Exit(14);
    if (after.messagesCopied != before.messagesCopied) std::_Exit(15);
    rusage usage{};
    if (measure && (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss > 300 * 1024)) std::_Exit(13);
    std::_Exit(0);
}

}  // namespace

TEST(Codecs, DeepProgramIsRefusedWithoutCopyingItsLevels) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool measure = false;  // their shadow memory would be counted too
#else
    const bool measure = true;
#endif
    EXPECT_EXIT(refuseDeepProgramWithinMemory(measure), testing::ExitedWithCode(0), "");
}

TEST(Codecs, HostileNestingFailsWithoutExhaustingTheStack) {
    const Data hostile = deeplyNestedParams(200000);
    ASSERT_GT(hostile.size(), 400000u);
    std::shared_ptr<ZDMPBEventParam> decoded;
    stderrOf([&] { decoded = ZDMPBEventParam::initWithBuffer(hostile); });
    EXPECT_EQ(decoded, nullptr);
}

namespace {

// `thorough`: a message decoded from the bytes must also encode, and decode again to the same
// bytes; otherwise decoding only has to end without a crash.
template <class T>
void expectDecodedOrRefused(const Data& bytes, bool thorough) {
    auto message = T::initWithBuffer(bytes);
    if (!message || !thorough) return;
    auto encoded = message->protoBuffer();
    ASSERT_TRUE(encoded) << hex(bytes);
    auto again = T::initWithBuffer(*encoded);
    ASSERT_TRUE(again) << hex(bytes);
    EXPECT_EQ(again->protoBuffer(), encoded) << hex(bytes);
}

bool isBoundaryOrBitFlip(uint8_t original, uint8_t replacement) {
    const uint8_t flipped = original ^ replacement;
    return replacement == 0x00 || replacement == 0x7f || replacement == 0x80 || replacement == 0xff ||
           (flipped & (flipped - 1)) == 0;
}

}  // namespace

// Damaged variants of real messages (each truncation; each byte replaced by each boundary value and
// single-bit flip, and by every eighth other value, a different eighth at each position so that every
// value is tried somewhere) either decode or are refused, and nothing reads out of bounds (the
// sanitizer builds check that). Truncations, single-bit flips and boundary values must also leave a
// decoded message that encodes and decodes again to the same bytes. The fuzzers try the rest.
TEST(Codecs, DamagedBytesDecodeToAUsableMessageOrNone) {
    const std::pair<const char*, void (*)(const Data&, bool)> fixtures[] = {
        {"MeasurementBundle.full", expectDecodedOrRefused<ZDMPBMeasurementBundle>},
        {"MeasurementConfig.full", expectDecodedOrRefused<ZDMPBMeasurementConfig>},
        {"MeasurementBatch.full", expectDecodedOrRefused<ZDMPBMeasurementBatch>},
        {"EventParam.full", expectDecodedOrRefused<ZDMPBEventParam>},
    };
    for (const auto& [name, check] : fixtures) {
        SCOPED_TRACE(name);
        const Data original = golden(name);
        stderrOf([&] {
            for (size_t i = 0; i < original.size(); ++i) {
                Data damaged = original;
                for (int value = 0; value < 256; ++value) {
                    const auto replacement = static_cast<uint8_t>(value);
                    if (replacement == original[i]) continue;
                    const bool thorough = isBoundaryOrBitFlip(original[i], replacement);
                    if (!thorough && (i + static_cast<size_t>(value)) % 8 != 0) continue;
                    damaged[i] = replacement;
                    check(damaged, thorough);
                }
                check(Data(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(i)), true);
            }
        });
    }
}
