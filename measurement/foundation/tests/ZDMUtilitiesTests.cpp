/*
 * Checks the foundation helpers against fixed inputs. They cover the big-endian reading of a
 * fingerprint's low 64 bits, MD5 digests, UTF-32 counting and copying, query-string encoding and
 * parsing, the plain-decimal text check, exact decimal parsing and the 64-bit random draw. The
 * decimal-parse cases run under the shared monitor fixture, so each refusal can be matched against
 * the last sampled log message. An empty message after the successes shows that parsing succeeded
 * without logging.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "MonitorFixture.h"
#include "measurement/foundation/ZDMDataMD5.h"
#include "measurement/foundation/ZDMDictionaryQuery.h"
#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/foundation/ZDMStringAdditions.h"

namespace {

TEST(Fingerprints, LeastSignificantBitsReadTheLastEightBytesBigEndian) {
    // Two bytes are fewer than eight, so they read as 0x0102 = 1*256 + 2 = 258. Nine bytes drop
    // the leading 0 and keep the last eight. No bytes give 0.
    EXPECT_EQ(zdm_64LeastSignificantBits(Data{0x01, 0x02}), 258);
    EXPECT_EQ(zdm_64LeastSignificantBits(Data{0, 1, 2, 3, 4, 5, 6, 7, 8}), 0x0102030405060708);
    EXPECT_EQ(zdm_64LeastSignificantBits(Data{}), 0);
    // Eight 0xff bytes read as a signed 64-bit integer are -1, so the result is signed and the top
    // bit is kept.
    EXPECT_EQ(zdm_64LeastSignificantBits(Data(8, 0xff)), -1);
}

TEST(Fingerprints, MD5OfKnownInput) {
    // The digest of no bytes is d41d8cd98f00b204e9800998ecf8427e.
    const Data empty = zdm_MD5Data(Data{});
    ASSERT_EQ(empty.size(), 16u);
    EXPECT_EQ(empty[0], 0xd4);
    EXPECT_EQ(empty[15], 0x7e);
    // zdm_64LSBMD5 is the digest passed through the same last-eight-bytes reading, so it equals
    // the digest's bytes 8 to 15 read as one big-endian integer.
    EXPECT_EQ(zdm_64LSBMD5(Data{}), static_cast<int64_t>(0xe9800998ecf8427eULL));

    EXPECT_EQ(zdm_MD5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
    // Each convertible text, the empty one and a four-byte sequence included, gives exactly 32
    // lowercase hex digits.
    for (const char* text : {"", "a", "\xF0\x9F\x98\x80 emoji"}) {
        const auto hex = zdm_MD5String(text);
        ASSERT_TRUE(hex) << text;
        EXPECT_EQ(hex->size(), 32u);
        EXPECT_EQ(hex->find_first_not_of("0123456789abcdef"), std::string::npos) << *hex;
    }
    EXPECT_FALSE(zdm_MD5String("\xC3"));  // a cut two-byte sequence cannot be converted
}

TEST(Utf32, CountsAndCopiesScalarValues) {
    const std::string emoji = "\xF0\x9F\x98\x80";
    EXPECT_EQ(zdm_UTF32Length(emoji), 1u);
    // One ASCII byte, one two-byte sequence and one four-byte sequence count as three scalar
    // values, not as seven bytes.
    EXPECT_EQ(zdm_UTF32Length("a\xC3\xA9" + emoji), 3u);
    EXPECT_EQ(zdm_UTF32Length(""), 0u);

    unsigned char buffer[12];
    std::memset(buffer, 0xAA, sizeof buffer);
    zdm_getUTF32Bytes("a" + emoji + "b", buffer, 10);  // room for two whole scalars only
    // Scalars are written as four bytes, low byte first. Bytes 8 and 9 lie within the limit of 10
    // yet keep their 0xAA fill, so a scalar that does not fit whole is not written in part, and
    // nothing past the limit is touched.
    const unsigned char expected[12] = {'a', 0, 0, 0, 0x00, 0xF6, 0x01, 0, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0);
}

TEST(Query, EncodesPairsLeavingTheQuerySetAlone) {
    // The space in the key becomes %20, while the ampersand in the value is left as it is.
    EXPECT_EQ(zdm_queryString(Dictionary{{"a b", "x&y"}}), "a%20b=x&y");
    EXPECT_EQ(zdm_queryString(Dictionary{}), "");
    // A number value is written as its decimal digits. The UTF-8 bytes of a non-ASCII character
    // and the # sign are escaped with uppercase hex, and the pairs come out in the order they were
    // inserted.
    EXPECT_EQ(zdm_queryString(Dictionary{{"platform", "macos"}, {"zor_version", 101300}, {"k", "\xC3\xA9#"}}),
              "platform=macos&zor_version=101300&k=%C3%A9%23");
}

TEST(Query, ParsesArgumentsWithTheFirstOccurrenceWinning) {
    // The second "a" is ignored, "b" with no equals sign maps to an empty text, and the empty
    // piece between "&&" adds nothing. In "c", both %3D and + are unescaped, which leaves three
    // entries.
    const Dictionary parsed = zdm_dictionaryWithHttpArgumentsString("a=1&b&a=2&&c=x%3Dy+z");
    EXPECT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed["a"], Value("1"));
    EXPECT_EQ(parsed["b"], Value(""));
    EXPECT_EQ(parsed["c"], Value("x=y z"));

    // A side that does not unescape becomes empty; nothing is lost or thrown on bad escapes.
    const Dictionary bad = zdm_dictionaryWithHttpArgumentsString("k=%zz&%4=v&e=%C3");
    // "%zz" is no escape, "%4" is cut short, and "%C3" unescapes to a byte that is no whole UTF-8
    // sequence. Each side fails on its own, so a bad key still stores its value under the empty
    // key.
    EXPECT_EQ(bad["k"], Value(""));
    EXPECT_EQ(bad[""], Value("v"));
    EXPECT_EQ(bad["e"], Value(""));
    EXPECT_EQ(zdm_stringByUnescapingFromURLArgument("%"), std::nullopt);
    // A + becomes a space, whereas %2B becomes a literal +. Lowercase hex digits are accepted.
    EXPECT_EQ(zdm_stringByUnescapingFromURLArgument("a+%2B%c3%a9"), "a +\xC3\xA9");
}

// Accepted texts have one optional leading sign, digits with at most one dot, and at least one
// digit on one side of that dot.
TEST(DecimalCheck, AcceptsOnlyPlainDecimalTexts) {
    for (const char* text : {"5.", ".5", "-0.25", "+7", "0", "-.5", "007", "1.50"})
        EXPECT_TRUE(ZDMIsDecimalNumberString(text)) << text;
    // Refused: exponents, group separators, any whitespace including a trailing newline, doubled
    // or lone signs, a lone dot, more than one dot, and hex prefixes.
    for (const char* text : {"", "1e5", "1,000", " 1", "1 ", "--1", ".", "+", "-.", "1.2.3", "0x1", "5\n"})
        EXPECT_FALSE(ZDMIsDecimalNumberString(text)) << text;
    EXPECT_TRUE(ZDMIsDecimalNumberString(std::string(100000, '9')));  // long input, linear scan
}

using DecimalParse = SharedMonitorFixture;

// The rendered text is the number's canonical form: leading zeros, a plus sign and trailing
// fractional zeros are dropped, and a missing digit before the dot is written as 0. Thirty-eight
// significant digits are the most that parse.
TEST_F(DecimalParse, ParsesExactlyOrRefuses) {
    struct Case {
        const char* text;
        const char* rendered;
    };
    const Case cases[] = {
        {".5", "0.5"},
        {"-.5", "-0.5"},
        {"1.50", "1.5"},
        {"007", "7"},
        {"+7", "7"},
        {"5.", "5"},
        {"-0.25", "-0.25"},
        {"100", "100"},
        {"0.000", "0"},
        {"12345678901234567890123456789012345678", "12345678901234567890123456789012345678"},
    };
    for (const auto& c : cases) {
        const auto number = ZDMDecimalNumberFromString(c.text);
        ASSERT_TRUE(number) << c.text;
        EXPECT_EQ(number->stringValue(), c.rendered) << c.text;
    }
    EXPECT_EQ(ZDMDecimalNumberFromString("-.5")->doubleValue(), -0.5);
    // Successful parses log nothing, so the sampled message is still empty here.
    EXPECT_EQ(lastSampledMessage(), "");

    // A text that fails the plain-decimal check is refused with the message for a non-numeric
    // value.
    EXPECT_FALSE(ZDMDecimalNumberFromString("1e5"));
    EXPECT_EQ(lastSampledMessage(), "E:String value does not represent a numeric value. Value");
    // More digits than the decimal type holds, however the dropped ones sit in the text.
    for (const char* text :
         {"123456789012345678901234567890123456789", "1.000000000000000000000000000000000000000001",
          "12345678901234567890123456789012345678.9", "-0.10000000000000000000000000000000000000001"}) {
        // Each of these has more than 38 significant digits, whether the extra ones lead, trail or
        // sit after the dot. Each is refused with the loss-of-precision message rather than
        // rounded.
        EXPECT_FALSE(ZDMDecimalNumberFromString(text)) << text;
        EXPECT_EQ(lastSampledMessage(),
                  "E:Unable to create a NSDecimalNumber from string value: loss of precision. Value")
            << text;
    }
    EXPECT_FALSE(ZDMDecimalNumberFromString("0." + std::string(200, '0') + "1"));  // beyond the exponent
    // Too small an exponent gives the plain creation message, without the loss-of-precision
    // suffix, so the two refusals can be told apart in the log.
    EXPECT_EQ(lastSampledMessage(), "E:Unable to create a NSDecimalNumber from string value. Value");
}

TEST(RandomInt64, DrawsDifferentValues) {
    std::set<int64_t> drawn;
    // The test fails only if all eight draws come out equal; a single repeat still passes.
    for (int i = 0; i < 8; ++i) drawn.insert(ZDMNumericUtil::randomInt64());
    EXPECT_GT(drawn.size(), 1u);
}

}  // namespace
