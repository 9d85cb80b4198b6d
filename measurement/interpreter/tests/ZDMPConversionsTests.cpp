#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/interpreter/tests/InterpreterTestSupport.h"

using namespace interpreter_test;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

TEST(ZDMPConversions, NumbersFormatAsText) {
    const struct {
        double number;
        std::u16string text;
    } cases[] = {
        {1e21, u"1e+21"},
        {1e20, u"100000000000000000000"},
        {123456789012345680000.0, u"123456789012345680000"},
        {-123456789012345680000.0, u"-123456789012345680000"},
        {1152921504606846976.0, u"1152921504606847000"},
        {9007199254740993.0, u"9007199254740992"},
        {1e-7, u"1e-7"},
        {1.5e-7, u"1.5e-7"},
        {-1e-7, u"-1e-7"},
        {-0.0, u"0"},
        {0.0, u"0"},
        {1234567.5, u"1234567.5"},
        {0.1 + 0.2, u"0.30000000000000004"},
        {1e-6, u"0.000001"},
        {-42, u"-42"},
        {1.7976931348623157e308, u"1.7976931348623157e+308"},
        {std::nan(""), u"NaN"},
        {kInfinity, u"Infinity"},
        {-kInfinity, u"-Infinity"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(N(c.number)), c.text) << c.number;
    }
}

// Whole numbers below 1e15 take a shorter way than the others: their digits must be those of the
// integer, at every length and around every power of ten.
TEST(ZDMPConversions, WholeNumbersFormatAsTheirIntegers) {
    std::vector<int64_t> wholes;
    for (int64_t n = 1; n < 1200; ++n) wholes.push_back(n);
    for (int64_t power = 10; power <= 1000000000000000; power *= 10) {
        for (const int64_t near : {power - 1, power, power + 1, power + 9, power + 10, 3 * power + 7})
            wholes.push_back(near);
    }
    for (const int64_t whole : wholes) {
        for (const int64_t signed_ : {whole, -whole}) {
            const std::string expected = std::to_string(signed_);
            EXPECT_EQ(ZDMPNumberToText(static_cast<double>(signed_)),
                      std::u16string(expected.begin(), expected.end()));
        }
    }
}

TEST(ZDMPConversions, TextsConvertToNumbers) {
    const double nan = std::nan("");
    const struct {
        std::u16string text;
        double number;
    } cases[] = {
        {u"  12.5\n", 12.5},
        {u"", 0},
        {u"   ", 0},
        {u"12px", nan},
        {u"infinity", nan},
        {u"+Infinity", nan},
        {u"0x10", nan},
        {u"1e", nan},
        {u".5", 0.5},
        {u"5.", 5},
        {u"1e3", 1000},
        {u"-Infinity", -kInfinity},
        {u"Infinity", kInfinity},
        {u"NaN", nan},
        {u"inf", nan},
        {u"+7", 7},
        {u"-.5e-1", -0.05},
        {u".", nan},
        {u"1 2", nan},
        {u"1e400", kInfinity},
        {u"-1e400", -kInfinity},
        {u"1e-400", 0},
        {u"1e-99999999999999999999", 0},
        {u"-1e-99999999999999999999", -0.0},
        {u"0.5e+99999999999999999999", kInfinity},
        {u"-1e99999999999999999999", -kInfinity},
        {u"\u00a012\u3000", 12},
        {u"\u0661", nan},
    };
    for (const auto& c : cases) {
        const double converted = number(S(c.text));
        if (std::isnan(c.number)) {
            EXPECT_TRUE(std::isnan(converted)) << ZDMPUtf8(c.text);
        } else {
            EXPECT_EQ(converted, c.number) << ZDMPUtf8(c.text);
            EXPECT_EQ(std::signbit(converted), std::signbit(c.number)) << ZDMPUtf8(c.text);
        }
    }
}

TEST(ZDMPConversions, IntegerConversionsHandleEveryDouble) {
    const struct {
        double x;
        int32_t int32;
        uint32_t uint32;
        double integerPart;
    } cases[] = {
        {std::nan(""), 0, 0, 0},
        {kInfinity, 0, 0, kInfinity},
        {-kInfinity, 0, 0, -kInfinity},
        {4294967295.0, -1, 4294967295u, 4294967295.0},
        {3000000000.0, -1294967296, 3000000000u, 3000000000.0},
        {-1, -1, 4294967295u, -1},
        {2.9, 2, 2, 2},
        {-2.9, -2, 4294967294u, -2},
        {1e300, 0, 0, 1e300},
        {-4294967297.5, -1, 4294967295u, -4294967297.0},
        {2147483648.0, -2147483648, 2147483648u, 2147483648.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ZDMPToInt32(c.x), c.int32) << c.x;
        EXPECT_EQ(ZDMPToUint32(c.x), c.uint32) << c.x;
        if (std::isnan(c.x)) {
            EXPECT_EQ(ZDMPIntegerPart(c.x), 0);
        } else {
            EXPECT_EQ(ZDMPIntegerPart(c.x), c.integerPart) << c.x;
        }
    }
}

// Texts order as their canonical decompositions do, unit by unit: marks of different classes in
// either order, characters that decompose into several marks, syllables and characters beyond the
// basic plane are the same as their decompositions, whatever the length of a run of marks.
TEST(ZDMPConversions, CanonicallyEquivalentTextsOrderTheSame) {
    // 150,000 marks of two classes: those of the higher class keep their order when put last.
    std::u16string alternating = u"a";
    std::u16string sorted = u"a" + std::u16string(50000, u'\u0316');
    for (int i = 0; i < 50000; ++i) {
        alternating += u"\u0301\u0316\u0300";
        sorted += u"\u0301\u0300";
    }
    const struct {
        std::u16string a;
        std::u16string b;
        int order;
    } rows[] = {
        {u"\u00e9", u"e\u0301", 0},
        {u"10", u"9", -1},
        {u"b", u"B", 1},
        {u"", u"", 0},
        {u"a\u0301\u0316", u"a\u0316\u0301", 0},
        // Marks of one class keep their order.
        {u"a\u0301\u0300", u"a\u0300\u0301", 1},
        {u"\u00e9", u"e\u0300", 1},
        {u"e\u0301", u"\u00e9x", -1},
        {u"x\u0f73", u"x\u0f71\u0f72", 0},
        {u"\u0344", u"\u0308\u0301", 0},
        {u"\uac01", u"\u1100\u1161\u11a8", 0},
        {u"\U0001d15e", u"\U0001d157\U0001d165", 0},
        {alternating, sorted, 0},
        {alternating + u"b", sorted + u"c", -1},
        // A shared start, then texts that differ by their units but not canonically: the part
        // they share is never cut from the marks or the letter that follow it.
        {u"xa\u0301\u0316", u"xa\u0316\u0301", 0},
        {u"x\u00e9\u0316y", u"xe\u0316\u0301y", 0},
        {u"x\uac01z", u"x\u1100\u1161\u11a8z", 0},
        {u"x\U0001d15e", u"x\U0001d157\U0001d165", 0},
        {u"x\u1100\u1161", u"x\uac00", 0},
        // A mark after the shared part goes before the shared mark, whose class is higher.
        {u"a\u0316\u0327", u"a\u0316\u0330", 1},
        {u"a\u0316\u4e00", u"a\u0316\u0327", -1},
        {u"x\uac00", u"x\uac00\u11a8", -1},
        {u"e", u"e\u0301", -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ZDMPCompareTexts(row.a, row.b), row.order) << ZDMPUtf8(row.a.substr(0, 8));
        EXPECT_EQ(ZDMPCompareTexts(row.b, row.a), -row.order) << ZDMPUtf8(row.a.substr(0, 8));
    }
    const auto found = ZDMPFindText(alternating + u"\u00e9\u0316", u"e\u0316\u0301", 0, nullptr);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->location, alternating.size());
    EXPECT_EQ(found->length, 2u);
}

// What two texts share up to where they first differ decomposes alike in both, so a comparison
// looks characters up from where they differ (from the letter a differing mark belongs to) and
// compares what comes before as it stands, however long and however composed.
TEST(ZDMPConversions, ComparisonsLookUpCharactersOnlyFromWhereTheTextsDiffer) {
    const auto repeated = [](std::u16string_view unit, int times) {
        std::u16string text;
        for (int i = 0; i < times; ++i) text += unit;
        return text;
    };
    const std::u16string syllables = repeated(u"\ud55c", 100000);
    const std::u16string accents = repeated(u"\u00e9", 100000);
    const struct {
        const char* what;
        std::u16string a;
        std::u16string b;
        int order;
        uint64_t mostLookups;
    } rows[] = {
        {"the same syllables", syllables, syllables, 0, 0},
        {"syllables, then a letter", syllables + u"a", syllables + u"b", -1, 2},
        {"syllables, then their end", syllables, syllables + u"\ud55c", -1, 1},
        {"accents, the last one decomposed", accents, accents.substr(1) + u"e\u0301", 0, 6},
        {"accents, then marks in another order", accents + u"\u0316\u0301", accents + u"\u0301\u0316", 0, 6},
        {"syllables, then their twin", syllables + u"\ud55c", syllables + u"\u1112\u1161\u11ab", 0, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const uint64_t before = ZDMPTextWorkSoFar().decompositions;
        EXPECT_EQ(ZDMPCompareTexts(row.a, row.b), row.order);
        EXPECT_LE(ZDMPTextWorkSoFar().decompositions - before, row.mostLookups);
    }
}

// A comparison holding the few marks of accented text while it puts them in order reserves nothing:
// with no byte of the run's budget left, composed text compares as its decomposed twin and plain
// letters do. A long run of marks is still reserved before it is held, and fails there.
TEST(ZDMPConversions, AFewMarksComparedAtTheEdgeOfTheBudgetReserveNothing) {
    std::u16string longRun = u"\u00e9";
    for (int i = 0; i < 100; ++i) longRun += u"\u0316";
    const struct {
        std::u16string code;
        std::u16string a;
        std::u16string b;
        bool longRun = false;
    } rows[] = {
        {u"23", u"\u00e9", u"f"},
        {u"23", u"e\u0301", u"f"},
        {u"23", u"a", u"f"},
        {u"23", u"\u1e09", u"c\u0327\u0301x"},
        {u"24", u"\u00e9\u0316", u"e\u0316\u0301"},
        {u"19", u"\u00e9\u0316", u"e\u0316\u0301"},
        {u"18", u"\u00e9", u"e\u0300"},
        {u"23", longRun, u"f", true},
    };
    for (const double room : {0.0, ZDMPRunBudget::kMaximumAllocationBytes}) {
        for (const auto& row : rows) {
            Interpreter interpreter;
            {
                const ZDMPRunBudget::Activation activation(&interpreter.scope->budget());
                ZDMPRunBudget::leaveRoom(room, nullptr);
            }
            const Outcome outcome = interpreter.evaluate(C(row.code, {S(row.a), S(row.b)}));
            const bool refused = row.longRun && room == 0;
            EXPECT_EQ(outcome.code, refused ? 18 : 0) << ZDMPUtf8(row.a) << " with room " << room;
            EXPECT_EQ(outcome.value, refused ? ZDMPUndefined() : B(true))
                << ZDMPUtf8(row.a) << " with room " << room;
        }
    }
}

}  // namespace
