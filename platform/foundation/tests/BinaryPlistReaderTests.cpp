/*
 * Tests the in-place binary property list reader against libplist's reading of the same bytes.
 * Every fuzzer seed, whole, cut short or byte-flipped, must read to the same digest or be refused
 * for the same reason. Hand-made damaged lists must be refused with exactly the reason each case
 * names. Unusual forms (UTF-16 surrogate halves, NULs, wide integers and UIDs, sets) and an XML
 * list must read as libplist reads them. handMadePlist and expandingPlist lay out the bytes, and
 * PlistDigest::differenceOfReadings does the comparing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/BinaryPlistReader.h"
#include "platform/foundation/testing/HandMadePlist.h"
#include "platform/foundation/testing/PlistDigest.h"

namespace {

using Type = BinaryPlistReader::Type;

// An empty difference means both readings gave equal digests, or both refused with the same reason
// text; the name shows up only in the failure message.
void expectSameReading(const Data& bytes, const std::string& name) {
    EXPECT_EQ(PlistDigest::differenceOfReadings(bytes), "") << name;
}

// A path that cannot be opened gives empty Data, which ReadsAsLibplistReadsIt rejects through its
// ASSERT_FALSE on empty bytes.
Data fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The corpora sit four directories above QUORVANE_TEST_FIXTURES. A fuzzer whose directory is
// missing contributes nothing instead of throwing, because the error_code overload of
// directory_iterator is used; EveryFuzzerThatReadsListsHasSeeds catches that case.
std::vector<std::filesystem::path> fuzzSeeds() {
    const std::filesystem::path corpora = std::filesystem::path(QUORVANE_TEST_FIXTURES)
                                              .parent_path()
                                              .parent_path()
                                              .parent_path()
                                              .parent_path() /
                                          "fuzz/corpus";
    std::vector<std::filesystem::path> seeds;
    for (const char* fuzzer :
         {"keyed_archive_fuzzer", "property_list_fuzzer", "log_row_fuzzer", "spaces_archive_fuzzer"}) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(corpora / fuzzer, error))
            seeds.push_back(entry.path());
    }
    // Sorted so that the parameter order, and with it the generated test names, stay the same from
    // run to run whatever order the directory listing gives.
    std::sort(seeds.begin(), seeds.end());
    return seeds;
}

// A seed and what is done to it: 0 reads it whole and cut short at every length, a mask flips
// every byte with it.
using SeedChange = std::tuple<std::filesystem::path, uint8_t>;
class FuzzSeed : public ::testing::TestWithParam<SeedChange> {};

// Every seed of the fuzzers that read property lists and keyed archives, whole, cut short at every
// length and with every byte flipped by three masks. One test for each seed and change: each reading
// goes through libplist too, and a sanitizer build on a loaded machine takes long over all of them.
TEST_P(FuzzSeed, ReadsAsLibplistReadsIt) {
    // With mask 0, a 10-byte seed gives 11 readings: the whole seed, then lengths 0 through 9.
    // With any other mask it gives 10 readings, one for each flipped position.
    const auto& [path, mask] = GetParam();
    const Data bytes = fileBytes(path);
    ASSERT_FALSE(bytes.empty());
    const std::string name = path.filename().string();
    if (mask == 0) {
        expectSameReading(bytes, name);
        for (size_t length = 0; length < bytes.size(); ++length)
            expectSameReading(Data(bytes.begin(), bytes.begin() + length),
                              name + " cut to " + std::to_string(length));
        return;
    }
    for (size_t at = 0; at < bytes.size(); ++at) {
        // Each flip starts from a fresh copy, so only one byte differs from the seed at a time.
        Data flipped = bytes;
        flipped[at] ^= mask;
        expectSameReading(flipped, name + " flipped at " + std::to_string(at));
    }
}

// gtest names allow only letters, digits and underscores, so every other character becomes '_'.
// For example, a.plist under property_list_fuzzer with mask 0x80 becomes
// property_list_fuzzer_a_plist_flipped_128.
std::string seedChangeName(const ::testing::TestParamInfo<SeedChange>& info) {
    const std::filesystem::path& path = std::get<0>(info.param);
    const uint8_t mask = std::get<1>(info.param);
    std::string name = path.parent_path().filename().string() + "_" + path.filename().string() +
                       (mask == 0 ? std::string("_cut") : "_flipped_" + std::to_string(mask));
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

// Each seed is paired with all four masks, so every file yields one cut test and three flip tests.
INSTANTIATE_TEST_SUITE_P(Corpora, FuzzSeed,
                         ::testing::Combine(::testing::ValuesIn(fuzzSeeds()),
                                            ::testing::Values(uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x80},
                                                              uint8_t{0xFF})),
                         seedChangeName);

// Expects exactly four fuzzer directories among the seeds and at least eight seeds altogether.
TEST(BinaryPlistReader, EveryFuzzerThatReadsListsHasSeeds) {
    std::set<std::string> fuzzers;
    for (const auto& seed : fuzzSeeds()) fuzzers.insert(seed.parent_path().filename().string());
    EXPECT_EQ(fuzzers.size(), 4u);
    EXPECT_GE(fuzzSeeds().size(), 8u);
}

// Takes the bytes by value, so each case changes its own copy and text and pair stay intact.
Data withByte(Data bytes, size_t at, uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// These reason texts must match the reader's byte for byte, because each case compares them with
// EXPECT_EQ.
constexpr const char* kTrailer = "The binary property list is truncated or its trailer is damaged.";
constexpr const char* kNotAList = BinaryPlistReader::kNotAPropertyList;
constexpr const char* kExpands = "The property list expands beyond any sensible size.";

TEST(BinaryPlistReader, RefusesDamagedBinaryListsForTheirReasons) {
    // The list is 45 bytes: an 8-byte header, the 3-byte string at offset 8, a 2-byte offset
    // table, and the 32-byte trailer. Within the trailer, byte 6 is the offset width, byte 7 the
    // reference width, byte 23 the low byte of the top object, and byte 31 the low byte of the
    // table's offset.
    const Data text = handMadePlist({{0x52, 'h', 'i'}});
    const size_t trailer = text.size() - 32;
    // Its second object's offset is the last byte of the offset table; its first byte holds 0x08.
    const Data pair = handMadePlist({{0xA1, 1}, {0x09}});
    // The objects take bytes 8 through 10, so the table starts at 11 (47 - 32 - 4). The case below
    // points the second offset at byte 12, inside the table.
    const size_t table = pair.size() - 32 - 4;
    // 599 one-element arrays, each referring to the next through two-byte references, over a final
    // true.
    std::vector<std::vector<uint8_t>> deep;
    for (int i = 1; i < 600; ++i)
        deep.push_back({0xA1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    deep.push_back({0x08});
    const struct {
        const char* name;
        Data bytes;
        const char* reason;
    } cases[] = {
        {"shorter than a trailer", Data(text.begin(), text.begin() + 40), kTrailer},
        {"offsets of no bytes", withByte(text, trailer + 6, 0), kTrailer},
        {"references of nine bytes", withByte(text, trailer + 7, 9), kTrailer},
        {"top object past the count", withByte(text, trailer + 23, 1), kTrailer},
        {"offset table past the end", withByte(text, trailer + 31, 200), kTrailer},
        {"offset table inside the magic", withByte(text, trailer + 31, 2), kTrailer},
        {"object offset past the end", withByte(text, trailer - 1, 250),
         "An object offset lies outside the property list."},
        {"object inside the offset table", withByte(pair, pair.size() - 33, static_cast<uint8_t>(table + 1)),
         kNotAList},
        {"array whose references lie in the offset table", handMadePlist({{0x09}, {0xA1}}, 1, 1), kNotAList},
        {"reference past the table", handMadePlist({{0xA1, 1}}),
         "An object refers to an object that does not exist."},
        {"array count past the buffer", handMadePlist({{0xAF, 0x10, 0x40, 0}}),
         "An object's references lie outside the property list."},
        {"dictionary whose values lie past the offset table", handMadePlist({{0xD3, 0, 0, 0}}),
         "An object's references lie outside the property list."},
        {"string count past the offset table", handMadePlist({{0x5F, 0x10, 0x20, 'h'}}), kNotAList},
        {"count of nine bytes", handMadePlist({{0x5F, 0x14, 0, 0}}),
         "An object length lies outside the property list."},
        {"array containing itself", handMadePlist({{0xA1, 0}}), "The property list contains itself."},
        {"dictionary whose value contains it", handMadePlist({{0xD1, 1, 2}, {0x51, 'k'}, {0xA1, 0}}),
         "The property list contains itself."},
        {"nesting past the limit", handMadePlist(deep, 2), "The property list is nested too deeply."},
        {"empty UTF-16 string", handMadePlist({{0x60}}), kNotAList},
        {"UTF-16 key holding a NUL", handMadePlist({{0xD1, 1, 2}, {0x62, 0, 'k', 0, 0}, {0x09}}),
         "A dictionary key holds a NUL character."},
        // 11 units from a payload 11 bytes before the offset table: the scan for a NUL stops at the
        // table, not in the zeros of the trailer after it.
        {"UTF-16 key whose count runs past the objects",
         handMadePlist(
             {{0xD1, 1, 2}, {0x6F, 0x10, 11, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}, {0x09}}),
         kNotAList},
        {"dictionary key that is a number", handMadePlist({{0xD1, 1, 1}, {0x10, 5}}), kNotAList},
        {"integer of 32 bytes", handMadePlist({{0x15, 0, 0, 0}}), kNotAList},
        {"real of two bytes", handMadePlist({{0x21, 0x3F, 0x80}}), kNotAList},
        {"date of four bytes", handMadePlist({{0x32, 0x3F, 0x80, 0, 0}}), kNotAList},
        {"null", handMadePlist({{0x00}}), kNotAList},
        {"UID past 32 bits", handMadePlist({{0x84, 1, 0, 0, 0, 0}}), kNotAList},
        {"unknown type", handMadePlist({{0x71, 'x'}}), kNotAList},
        {"chain expanding to two million objects", expandingPlist(20, {0x09}), kExpands},
        {"chain of 154 bytes expanding to 2^28 objects", expandingPlist(28, {0x09}), kExpands},
        {"chain of 169 bytes expanding to 2^31 objects", expandingPlist(31, {0x53, 'a', 'b', 'c'}), kExpands},
    };
    // Keeps the sizes stated in the case names true: 8 + 28·3 + 1 object bytes, 29 offsets, and 32
    // trailer bytes make 154.
    ASSERT_EQ(expandingPlist(28, {0x09}).size(), 154u);
    ASSERT_EQ(expandingPlist(31, {0x53, 'a', 'b', 'c'}).size(), 169u);
    // Beyond the reader's own refusal and reason, expectSameReading requires the libplist route to
    // refuse with that same reason text.
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_FALSE(BinaryPlistReader::open(c.bytes, &reason)) << c.name;
        EXPECT_EQ(reason, c.reason) << c.name;
        expectSameReading(c.bytes, c.name);
    }
}

// What libplist makes of forms our writer never uses, and so what stored lists have always read as.
TEST(BinaryPlistReader, ReadsUnusualFormsAsLibplistDoes) {
    // The unit count fits only in the marker's low nibble, so this helper serves up to 14 units.
    // Units are written big-endian, high byte first.
    const auto utf16 = [](std::vector<uint16_t> units) {
        std::vector<uint8_t> object{static_cast<uint8_t>(0x60 | units.size())};
        for (uint16_t unit : units) {
            object.push_back(static_cast<uint8_t>(unit >> 8));
            object.push_back(static_cast<uint8_t>(unit));
        }
        return handMadePlist({object});
    };
    const struct {
        const char* name;
        Data bytes;
        std::string text;
    } texts[] = {
        {"a pair", utf16({'a', 0xD83D, 0xDE00}), "a\xF0\x9F\x98\x80"},
        {"a trailing half alone", utf16({0xDE00, 'b'}), "b"},
        {"a leading half at the end", utf16({'b', 0xD83D}), "b"},
        {"two leading halves cancel", utf16({0xD800, 0xD801, 0xDC00, 'c'}), "c"},
        {"a leading half waits past other units", utf16({0xD800, 'A', 0xDC00}), "A\xF0\x90\x80\x80"},
        {"past two bytes", utf16({0xE9, 0x20AC}), "\xC3\xA9\xE2\x82\xAC"},
        {"a NUL ends the text", utf16({'a', 0, 'b'}), "a"},
        {"a NUL alone", utf16({0}), ""},
        {"a NUL ends a one-byte string", handMadePlist({{0x53, 'a', 0, 'b'}}), "a"},
    };
    for (const auto& c : texts) {
        const auto read = BinaryPlistReader::open(c.bytes, nullptr);
        ASSERT_TRUE(read) << c.name;
        ASSERT_EQ(read->type(read->top()), Type::String) << c.name;
        EXPECT_EQ(read->text(read->top()), c.text) << c.name;
        expectSameReading(c.bytes, c.name);
    }

    // One-byte strings hold any bytes; only UTF-8 is text.
    const Data utf8Bytes = handMadePlist({{0x52, 0xC3, 0xA9}});
    const auto utf8 = BinaryPlistReader::open(utf8Bytes, nullptr);
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->text(utf8->top()), "\xC3\xA9");
    const Data latin1Bytes = handMadePlist({{0x52, 'a', 0xE9}});
    const auto latin1 = BinaryPlistReader::open(latin1Bytes, nullptr);
    ASSERT_TRUE(latin1);
    // Invalid UTF-8 gives no text, while rawText still returns the stored bytes unchanged.
    EXPECT_FALSE(latin1->text(latin1->top()));
    EXPECT_EQ(latin1->rawText(latin1->top()), "a\xE9");

    const struct {
        const char* name;
        Data bytes;
        Type type;
        uint64_t value;
    } scalars[] = {
        {"integer of sixteen bytes: its low eight",
         handMadePlist({{0x14, 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 7}}), Type::Integer, 7},
        {"negative integer", handMadePlist({{0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}}),
         Type::Integer, static_cast<uint64_t>(-2)},
        {"UID of three bytes", handMadePlist({{0x82, 1, 2, 3}}), Type::Uid, 0x010203},
        {"UID of sixteen bytes: its low eight",
         handMadePlist({{0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}), Type::Uid, 7},
        {"set read as an array", handMadePlist({{0xC1, 1}, {0x09}}), Type::Array, 1},
        {"true", handMadePlist({{0x09}}), Type::Bool, 1},
    };
    for (const auto& c : scalars) {
        const auto read = BinaryPlistReader::open(c.bytes, nullptr);
        ASSERT_TRUE(read) << c.name;
        ASSERT_EQ(read->type(read->top()), c.type) << c.name;
        // Picks the accessor that fits each type, and a true boolean widens to 1 so every case
        // compares as one number.
        const uint64_t got = c.type == Type::Integer ? static_cast<uint64_t>(read->integer(read->top()))
                             : c.type == Type::Uid   ? read->uid(read->top())
                             : c.type == Type::Array ? read->count(read->top())
                                                     : read->boolean(read->top());
        EXPECT_EQ(got, c.value) << c.name;
        expectSameReading(c.bytes, c.name);
    }
    // A four-byte real is read as a float and widened: 0x3FC00000 is 1.5.
    const Data realBytes = handMadePlist({{0x22, 0x3F, 0xC0, 0, 0}});
    // Shared as often as the refused chains above, but within the bound: a million objects.
    const Data shared = expandingPlist(19, {0x09});
    // Nineteen levels are accepted while the twenty-level chain is refused, so the reader's bound
    // lies between those two sizes.
    EXPECT_TRUE(BinaryPlistReader::open(shared, nullptr));
    const auto real = BinaryPlistReader::open(realBytes, nullptr);
    ASSERT_TRUE(real);
    EXPECT_EQ(real->real(real->top()), 1.5);
}

// XML is read by libplist and rewritten, its texts byte for byte, even those that are not UTF-8.
TEST(BinaryPlistReader, ReadsAnXmlListAsLibplistParsesIt) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>items</key><array><integer>-3</integer><string>caf\xC3\xA9</string><true/></array>"
        "<key>raw</key><string>\xFF</string><key>when</key><date>2001-01-01T00:01:00Z</date>"
        "<key>bytes</key><data>AQI=</data></dict></plist>";
    const Data bytes(xml.begin(), xml.end());
    // The date counts seconds from 2001-01-01, so one minute past it reads as 60.0. The lone \xFF
    // string keeps its byte in rawText and gives no text.
    const auto read = BinaryPlistReader::open(bytes, nullptr);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->type(read->top()), Type::Dictionary);
    const auto items = read->find(read->top(), "items");
    ASSERT_TRUE(items && read->type(*items) == Type::Array && read->count(*items) == 3);
    EXPECT_EQ(read->integer(read->item(*items, 0)), -3);
    EXPECT_EQ(read->text(read->item(*items, 1)), "caf\xC3\xA9");
    EXPECT_TRUE(read->boolean(read->item(*items, 2)));
    const auto raw = read->find(read->top(), "raw");
    ASSERT_TRUE(raw);
    EXPECT_FALSE(read->text(*raw));
    EXPECT_EQ(read->rawText(*raw), "\xFF");
    const auto when = read->find(read->top(), "when");
    ASSERT_TRUE(when && read->type(*when) == Type::Date);
    EXPECT_EQ(read->real(*when), 60.0);
    const auto data = read->find(read->top(), "bytes");
    ASSERT_TRUE(data && read->type(*data) == Type::Data);
    EXPECT_EQ(read->data(*data), std::string_view("\x01\x02", 2));
}

// A dictionary holding a key twice answers with the first, as libplist's lookup does.
TEST(BinaryPlistReader, FindsTheFirstOfRepeatedKeys) {
    // Keys are objects 1, 4 and 1 again: "a" as one-byte text, "a" as UTF-16, and the first "a"
    // repeated. Their values are 5, 6 and 7. The count stays 3, because repeated keys are not
    // merged.
    const Data bytes = handMadePlist(
        {{0xD3, 1, 4, 1, 2, 3, 5}, {0x51, 'a'}, {0x10, 5}, {0x10, 6}, {0x61, 0, 'a'}, {0x10, 7}});
    const auto read = BinaryPlistReader::open(bytes, nullptr);
    ASSERT_TRUE(read);
    const auto found = read->find(read->top(), "a");
    ASSERT_TRUE(found);
    EXPECT_EQ(read->integer(*found), 5);
    EXPECT_FALSE(read->find(read->top(), "b"));
    EXPECT_EQ(read->count(read->top()), 3u);
    expectSameReading(bytes, "repeated keys");
}

}  // namespace
