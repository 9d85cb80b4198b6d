/*
 * Exercises the property-list reader and writer in binary and XML form: a wide sample value must
 * round-trip with its dictionary key order, invalid UTF-8 must come back as replacement
 * characters, dates keep the precision each form allows, and values neither form can hold must be
 * refused with an error. Hand-built binary lists test reading deep, self-referring, exponentially
 * shared or truncated input, which must fail with kReadCorrupt rather than crash. Inside them,
 * arrayObject encodes one array, chainedBinary links such arrays, and binaryList adds the header,
 * offset table and trailer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/testing/HandMadePlist.h"

namespace {

// The error code every malformed read below must report, checked together with
// kFoundationErrorDomain.
constexpr int64_t kReadCorrupt = 3840;

// Turns written bytes into a string so that tests can search them for a prefix or an XML element.
std::string text(const Data& bytes) {
    return stringFromData(bytes);
}

// Covers the int64 extremes, both booleans, negative and huge reals, non-ASCII text with XML
// markup characters, empty strings and data, a date before the reference date, and nested
// containers whose keys are not in sorted order.
Value sample() {
    Dictionary inner{{"zeta", Value(Value::Array{Value(1), Value("two"), Value(Value::Array{})})},
                     {"alpha", Value(Dictionary{})}};
    return Value(Dictionary{
        {"negative", Value(-5)},
        {"min", Value(std::numeric_limits<int64_t>::min())},
        {"max", Value(std::numeric_limits<int64_t>::max())},
        {"zero", Value(0)},
        {"yes", Value(true)},
        {"no", Value(false)},
        {"real", Value(-0.1)},
        {"huge", Value(1e300)},
        {"text", Value("grüße ✓ <&>")},
        {"empty", Value("")},
        {"bytes", Value(Data{0, 1, 0xFF, 0})},
        {"noBytes", Value(Data{})},
        {"date", Value(Date::fromUnix(1700000000))},
        {"beforeReference", Value(Date::fromReference(-86400))},
        {"nested", Value(std::move(inner))},
    });
}

// Gives an empty list for anything that is not a dictionary, so the key comparisons still run
// instead of failing on a null.
std::vector<std::string> keysOf(const Value& value) {
    return value.asDictionary() ? value.asDictionary()->keys() : std::vector<std::string>{};
}

// Each test of this fixture runs once per format, as instantiated in BothForms.
class PropertyListForms : public testing::TestWithParam<plist::Format> {};

TEST_P(PropertyListForms, ValuesRoundTripWithKeyOrder) {
    const Value original = sample();
    Error error;
    auto bytes = plist::write(original, GetParam(), &error);
    ASSERT_TRUE(bytes) << error.description;
    // rfind with position 0 matches only at the start, so this checks that the output begins with
    // the format's signature.
    EXPECT_EQ(text(*bytes).rfind(GetParam() == plist::Format::Binary ? "bplist00" : "<?xml", 0), 0u);

    auto back = plist::read(*bytes, &error);
    ASSERT_TRUE(back) << error.description;
    EXPECT_EQ(*back, original);
    // Comparing keys separately shows that insertion order is kept: equal values alone might not
    // show it.
    EXPECT_EQ(keysOf(*back), keysOf(original));
    // "zeta" was inserted before "alpha", so a reader that sorted keys would fail here.
    EXPECT_EQ(keysOf((*back)["nested"]), (std::vector<std::string>{"zeta", "alpha"}));
}

// Text that is not UTF-8, in a value or a key, is written with U+FFFD for each stray byte, so that
// what is written reads back, and the rest of the list with it.
TEST_P(PropertyListForms, TextThatIsNotUtf8IsWrittenSoThatItReadsBack) {
    // The adjacent literals "\xC0\x80" "abc" keep the hex escape from absorbing a, b and c as
    // further hex digits.
    const Value original(Dictionary{{"\xC0\x80key", Value("caf\xE9")},
                                    {"kept", Value(Value::Array{Value("\xC0\x80"
                                                                      "abc"),
                                                                Value(7)})}});
    Error error;
    auto bytes = plist::write(original, GetParam(), &error);
    ASSERT_TRUE(bytes) << error.description;
    auto back = plist::read(*bytes, &error);
    ASSERT_TRUE(back) << error.description;
    // Two U+FFFD encodings, one for each of the two stray bytes; the single stray byte in
    // "caf\xE9" yields one.
    const std::string replaced = "\xEF\xBF\xBD\xEF\xBF\xBD";
    EXPECT_EQ(*back, Value(Dictionary{{replaced + "key", Value("caf\xEF\xBF\xBD")},
                                      {"kept", Value(Value::Array{Value(replaced + "abc"), Value(7)})}}));
}

INSTANTIATE_TEST_SUITE_P(BothForms, PropertyListForms,
                         testing::Values(plist::Format::Binary, plist::Format::XML));

// Unix time 0 must print as 1970 and reference time 0 as 2001, showing which epoch each
// constructor counts from.
TEST(PropertyList, DatesCountFromTheReferenceDate) {
    auto xml = plist::write(Value(Date::fromUnix(0)), plist::Format::XML);
    ASSERT_TRUE(xml);
    EXPECT_NE(text(*xml).find("<date>1970-01-01T00:00:00Z</date>"), std::string::npos) << text(*xml);

    auto reference = plist::write(Value(Date::fromReference(0)), plist::Format::XML);
    ASSERT_TRUE(reference);
    EXPECT_NE(text(*reference).find("<date>2001-01-01T00:00:00Z</date>"), std::string::npos);
}

// Microseconds before 2001 and dates past 2069 are where a 32-bit seconds count breaks down.
TEST(PropertyList, BinaryDatesKeepMicrosecondsAcrossTheWholeRange) {
    // Covers a single microsecond, negative fractions, values beyond what 32 bits of seconds can
    // hold in either direction, and the distant past and future; each must come back within 1e-6
    // s.
    for (double seconds : {0.000001, -0.25, -1.75, 1.5, 123456789.123456, 3.2e9 + 0.654321, -3.2e9 - 0.000001,
                           Date::distantPast().timeIntervalSinceReferenceDate(),
                           Date::distantFuture().timeIntervalSinceReferenceDate()}) {
        const Value date(Date::fromReference(seconds));
        auto bytes = plist::write(Value(Value::Array{date}));
        ASSERT_TRUE(bytes);
        auto back = plist::read(*bytes);
        ASSERT_TRUE(back && back->asArray() && back->asArray()->size() == 1) << seconds;
        auto read = back->asArray()->front().asDate();
        ASSERT_TRUE(read) << seconds;
        EXPECT_NEAR(read->timeIntervalSinceReferenceDate(), seconds, 1e-6) << seconds;
    }
}

// XML holds whole seconds in four-digit years: earlier fractions go down to their second, and
// dates it cannot spell are refused rather than written as an empty element.
TEST(PropertyList, XMLDatesAreWholeSecondsWithinFourDigitYears) {
    // read is the value expected back in seconds since the reference date, or nullopt when the XML
    // write must be refused.
    const struct {
        double seconds;
        std::optional<double> read;
    } cases[] = {
        {1.75, 1},
        {-1.75, -2},
        {Date::distantPast().timeIntervalSinceReferenceDate(),
         Date::distantPast().timeIntervalSinceReferenceDate()},
        {Date::distantFuture().timeIntervalSinceReferenceDate(),
         Date::distantFuture().timeIntervalSinceReferenceDate()},
        {252423993599.0, 252423993599.0},
        {252423993600.0, std::nullopt},
        {Date::distantPast().timeIntervalSinceReferenceDate() - 1, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    // For example, 1.75 reads back as 1 and -1.75 as -2, so fractions round toward the earlier
    // second, not toward zero.
    for (const auto& c : cases) {
        const Value date(Date::fromReference(c.seconds));
        Error error;
        auto xml = plist::write(date, plist::Format::XML, &error);
        // Binary must accept every date here, NaN and out-of-range ones included; only XML refuses
        // some.
        EXPECT_TRUE(plist::write(date, plist::Format::Binary)) << c.seconds;
        // XML must succeed exactly in the cases that give an expected read.
        ASSERT_EQ(xml.has_value(), c.read.has_value()) << c.seconds;
        if (!xml) {
            EXPECT_EQ(error.domain, kFoundationErrorDomain);
            continue;
        }
        auto back = plist::read(*xml);
        ASSERT_TRUE(back && back->asDate()) << c.seconds;
        EXPECT_EQ(back->asDate()->timeIntervalSinceReferenceDate(), *c.read) << c.seconds;
    }
}

// A default Value must be refused at the top, inside an array and inside a dictionary. The
// length-taking string constructor keeps the embedded NUL, which a plain literal would end at.
TEST(PropertyList, RefusesWhatAPropertyListCannotHold) {
    const Value cases[] = {
        Value(),
        Value(Value::Array{Value(1), Value()}),
        Value(Dictionary{{"a", Value()}}),
        Value(std::string("nul\0inside", 10)),
        Value(Dictionary{{std::string("k\0ey", 4), Value(1)}}),
    };
    for (const auto& value : cases) {
        for (auto format : {plist::Format::Binary, plist::Format::XML}) {
            Error error;
            EXPECT_FALSE(plist::write(value, format, &error));
            EXPECT_EQ(error.domain, kFoundationErrorDomain);
            EXPECT_NE(error.code, 0);
        }
    }
}

// Builds depth nested empty arrays; 200000 levels must be refused as corrupt, while 400 must still
// read.
Data deepXml(int depth) {
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (int i = 0; i < depth; ++i) xml += "<array>";
    for (int i = 0; i < depth; ++i) xml += "</array>";
    return dataFromString(xml + "</plist>");
}

// Writes the low size bytes of value, most significant first: 0x0102 with size 4 gives 00 00 01
// 02.
void putBigEndian(Data& out, uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A binary property list of encoded objects whose offsets and references are four bytes wide.
Data binaryList(const std::vector<Data>& objects) {
    Data out = dataFromString("bplist00");
    std::vector<uint64_t> offsets;
    for (const auto& object : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    // Taken before the offset table is added, so it is the offset at which that table begins.
    const uint64_t table = out.size();
    for (uint64_t offset : offsets) putBigEndian(out, offset, 4);
    // The trailer: these eight fixed bytes, then the object count, the top object's index and the
    // offset table's offset, each as eight big-endian bytes.
    out.insert(out.end(), {0, 0, 0, 0, 0, 0, 4, 4});
    putBigEndian(out, objects.size(), 8);
    putBigEndian(out, objects.size() - 1, 8);  // the last object is the top
    putBigEndian(out, table, 8);
    return out;
}

Data arrayObject(const std::vector<uint32_t>& refs) {
    // The reference count is ORed into the first byte, so it has to fit in that byte's low bits;
    // the callers here pass one or two.
    Data out{static_cast<uint8_t>(0xA0 | refs.size())};
    for (uint32_t ref : refs) putBigEndian(out, ref, 4);
    return out;
}

// Object 0 is an integer; each further object an array referring `width` times to the one before.
Data chainedBinary(uint32_t count, size_t width) {
    std::vector<Data> objects{{0x10, 0x01}};
    // With width 2 and 64 objects, fully expanding the top would visit 2^63 copies of the integer,
    // so a reader has to stop before walking shared objects once per reference.
    for (uint32_t i = 1; i < count; ++i) objects.push_back(arrayObject(std::vector<uint32_t>(width, i - 1)));
    return binaryList(objects);
}

TEST(PropertyList, MalformedInputGivesAnErrorNotACrash) {
    auto valid = plist::write(sample());
    ASSERT_TRUE(valid);
    std::vector<std::pair<std::string, Data>> cases = {
        {"empty", {}},
        {"text", dataFromString("hello, world")},
        {"magic only", dataFromString("bplist00")},
        {"unclosed xml", dataFromString("<?xml version=\"1.0\"?><plist><dict><key>a</key>")},
        {"deep xml", deepXml(200000)},
        {"deep binary", chainedBinary(100000, 1)},
        {"binary that contains itself", binaryList({arrayObject({0})})},
        {"exponentially shared binary", chainedBinary(64, 2)},
        {"shared twenty levels deep", expandingPlist(20, {0x09})},
        {"154 bytes expanding to 2^28 objects", expandingPlist(28, {0x09})},
        {"169 bytes expanding to 2^31 objects", expandingPlist(31, {0x53, 'a', 'b', 'c'})},
        // libplist keeps a UTF-16 key whole and fails on handing out one that a NUL cuts short.
        {"UTF-16 key holding NUL", binaryList({{0x61, 0, 0}, {0x10, 1}, {0xD1, 0, 0, 0, 0, 0, 0, 0, 1}})},
        // One-byte strings past ASCII would lose those bytes when the list is written again.
        {"one-byte string past ASCII", binaryList({{0x53, 't', 'w', 0xA5}})},
        {"one-byte key past ASCII", binaryList({{0x51, 0xE9}, {0x10, 1}, {0xD1, 0, 0, 0, 0, 0, 0, 0, 1}})},
    };
    // Each strict prefix of a valid list, from empty to one byte short, must fail with the same
    // error rather than read partially.
    for (size_t length = 0; length < valid->size(); ++length) {
        cases.push_back(
            {"truncated to " + std::to_string(length), Data(valid->begin(), valid->begin() + length)});
    }
    for (const auto& [name, bytes] : cases) {
        Error error;
        // All failures must share one domain and code, whichever check caught them.
        EXPECT_FALSE(plist::read(bytes, &error)) << name;
        EXPECT_EQ(error.domain, kFoundationErrorDomain) << name;
        EXPECT_EQ(error.code, kReadCorrupt) << name;
    }
}

// Another writer may put a NUL inside a string; it ends the string, as libplist reads it, and only
// that value loses its tail.
TEST(PropertyList, ANulEndsAStringWithoutCostingTheRestOfTheList) {
    const struct {
        const char* name;
        Data bytes;
        Value value;
    } cases[] = {
        {"one-byte string", binaryList({{0x53, 'a', 0, 'b'}}), Value("a")},
        {"UTF-16 string", binaryList({{0x62, 0, 'a', 0, 0}}), Value("a")},
        {"one-byte key", binaryList({{0x53, 'k', 0, 'x'}, {0x10, 1}, {0xD1, 0, 0, 0, 0, 0, 0, 0, 1}}),
         Value(Dictionary{{"k", Value(1)}})},
        {"value of a dictionary",
         binaryList({{0x51, 'a'},
                     {0x53, 'x', 0, 'y'},
                     {0x51, 'b'},
                     {0x10, 2},
                     {0xD2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3}}),
         Value(Dictionary{{"a", Value("x")}, {"b", Value(2)}})},
    };
    // A NUL must only cut its own string short: the dictionary case shows that the key "b" and its
    // value survive.
    for (const auto& c : cases) {
        Error error;
        const auto read = plist::read(c.bytes, &error);
        ASSERT_TRUE(read) << c.name << ": " << error.description;
        EXPECT_EQ(*read, c.value) << c.name;
    }
}

// Re-writing and re-reading the 400-deep binary list must give back the same value, so the depth
// limit does not block a round trip the reader accepted.
TEST(PropertyList, NestingWithinTheLimitStillReads) {
    auto xml = plist::read(deepXml(400));
    ASSERT_TRUE(xml);
    auto binary = plist::read(chainedBinary(400, 1));
    ASSERT_TRUE(binary);
    auto written = plist::write(*binary);
    ASSERT_TRUE(written);
    // Compares the two optionals, so a failed read would also fail here.
    EXPECT_EQ(plist::read(*written), binary);
}

}  // namespace
