#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "measurement/foundation/ZDMRegularExpression.h"
#include "platform/foundation/HeapMeter.h"

namespace {

using Match = ZDMRegularExpression::Match;

// A sanitizer's runtime moves every block it grows and counts the new one before the old goes, so a
// growing stack holds its old half beside it while it is copied.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGrowthCopies = true;
#else
constexpr bool kGrowthCopies = false;
#endif

void expectMatch(const std::optional<Match>& found, size_t location, size_t length) {
    ASSERT_TRUE(found);
    EXPECT_EQ(found->location, location);
    EXPECT_EQ(found->length, length);
}

// Positions count the searched text's own code units: "é" is one UTF-16 unit but two UTF-8 bytes.
TEST(ZDMRegularExpression, PositionsCountTheTextsOwnUnits) {
    Error error;
    const auto wide = ZDMRegularExpression::compile(std::u16string_view(u"b+"), false, &error);
    const auto narrow = ZDMRegularExpression::compile(std::string_view("b+"), false, &error);
    ASSERT_TRUE(wide && narrow);
    expectMatch(wide->firstMatch(std::u16string_view(u"a\u00e9bbc"), &error), 2, 2);
    expectMatch(narrow->firstMatch(std::string_view("a\xc3\xa9"
                                                    "bbc"),
                                   &error),
                3, 2);
    EXPECT_TRUE(error.domain.empty());
}

// Compiled once, searched many times: each search starts afresh at the start of its own text.
TEST(ZDMRegularExpression, OneCompiledPatternServesManySearches) {
    struct Case {
        bool caseInsensitive;
        const char* text;
        bool found;
    };
    const Case cases[] = {
        {false, "xABCx", false}, {true, "xABCx", true}, {true, "abc", true}, {true, "ab", false}};
    for (const Case& c : cases) {
        Error error;
        const auto regex = ZDMRegularExpression::compile(std::string_view("abc"), c.caseInsensitive, &error);
        ASSERT_TRUE(regex);
        for (int pass = 0; pass < 2; ++pass)
            EXPECT_EQ(regex->firstMatch(std::string_view(c.text), &error).has_value(), c.found) << c.text;
        EXPECT_TRUE(error.domain.empty()) << c.text;
    }
}

TEST(ZDMRegularExpression, FailuresCarryTheEngineStatusAndItsName) {
    Error error;
    EXPECT_FALSE(ZDMRegularExpression::compile(std::string_view("(a"), false, &error));
    EXPECT_EQ(error.domain, kZDMRegularExpressionErrorDomain);
    EXPECT_EQ(error.description, "U_REGEX_MISMATCHED_PAREN");
    EXPECT_NE(error.code, 0);

    // Catastrophic backtracking stops at the step limit, with an error rather than "no match".
    error = Error();
    const auto regex = ZDMRegularExpression::compile(std::string_view("(a+)+$"), false, &error);
    ASSERT_TRUE(regex);
    EXPECT_FALSE(regex->firstMatch(std::string(40, 'a') + "b", &error));
    EXPECT_EQ(error.description, "U_REGEX_TIME_OUT");
    error = Error();
    EXPECT_FALSE(ZDMFirstRegularExpressionMatch(u"(a+)+$", std::u16string(40, u'a') + u"b", &error));
    EXPECT_EQ(error.description, "U_REGEX_TIME_OUT");
    // The expression stays usable after a search that failed.
    expectMatch(regex->firstMatch(std::string_view("aa"), &error), 0, 2);
}

// Tells a search's work to a count, and stops the search once the count passes `stopAfter`.
struct Count {
    uint64_t units = 0;
    uint64_t reports = 0;
    uint64_t stopAfter = UINT64_MAX;

    ZDMRegularExpression::Meter meter(size_t stackLimitBytes = 64 << 20) {
        const auto onWork = [](void* context, uint64_t units) {
            auto* count = static_cast<Count*>(context);
            count->units += units;
            ++count->reports;
            return count->units <= count->stopAfter;
        };
        return {onWork, this, stackLimitBytes};
    }
};

std::optional<Match> metered(std::u16string_view pattern, bool caseInsensitive, std::u16string_view text,
                             Count& count, Error* error, size_t stackLimitBytes = 64 << 20) {
    const auto regex = ZDMRegularExpression::compile(pattern, caseInsensitive, error);
    return regex ? regex->firstMatch(text, error, count.meter(stackLimitBytes)) : std::nullopt;
}

std::u16string repeated(std::u16string_view piece, size_t times) {
    std::u16string text;
    for (size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// A metered search reads its text a few units at a time, through a path of its own: it answers as
// the engine reading the whole text in place does, wherever a character, a grapheme, a word, a case
// folding or a reference back falls across the pieces it is handed.
TEST(ZDMRegularExpression, AMeteredSearchAnswersAsTheEnginesOwnReading) {
    const std::u16string emoji = u"\U0001F600";
    struct Row {
        std::u16string pattern;
        bool caseInsensitive;
        std::u16string text;
    };
    const Row rows[] = {
        {u"b+", false, u"a\u00e9bbc"},
        {u"\U0001F600+x", false, u"abcdefg" + repeated(emoji, 9) + u"x"},
        {u".x", false, u"abcdef" + emoji + u"x"},
        {u"(?<=\U0001F600)y", false, u"abcdefg" + emoji + u"y"},
        {u"\\X\\X$", false, u"abcdefgh" + repeated(u"\u0301", 20) + u"z"},
        {u"\\b\\w+\\b", false, u"... ,,,   " + repeated(u"word", 5) + u" x"},
        {u"STRASSE", true, u"abcdefg stra\u00dfe"},
        {u"\u00df", true, u"abcdefgSS"},
        {u"(a+)b\\1c", false, repeated(u"a", 30) + u"baaaac"},
        {u"(?i)(ab)\\1", false, u"xxxxxxxxxAbaB"},
        {u"c$", false, repeated(u"c", 17)},
        {u"^c|d$", false, u"ac\nd"},
        {u"(?=[^x]*x)cd", false, repeated(u"c", 40) + u"dx"},
        {u"z", false, repeated(u"a", 100)},
        {u"(a+)+$", false, repeated(u"a", 12) + u"b"},
        {u"[", false, u"a"},
    };
    std::vector<Row> all(std::begin(rows), std::end(rows));
    // Characters beyond the basic plane at every offset from where a piece of the text starts.
    for (size_t shift = 0; shift < 10; ++shift) {
        const std::u16string text = repeated(u"-", shift) + u"a" + repeated(emoji + u"\u0301", 4) + u"b";
        for (const char16_t* pattern :
             {u"(?<=\U0001F600\u0301)b", u"\\X{4}b", u"\U0001F600\u0301b$", u"(?i)a(?:\U0001F600\u0301)+B"})
            all.push_back({pattern, false, text});
    }
    for (const auto& row : all) {
        Error plainError;
        Error meteredError;
        const auto regex = ZDMRegularExpression::compile(row.pattern, row.caseInsensitive, &plainError);
        Count count;
        const auto viaMeter = metered(row.pattern, row.caseInsensitive, row.text, count, &meteredError);
        const auto plain = regex ? regex->firstMatch(row.text, &plainError) : std::nullopt;
        const std::string pattern(row.pattern.begin(), row.pattern.end());
        ASSERT_EQ(viaMeter.has_value(), plain.has_value()) << pattern;
        if (plain) {
            EXPECT_EQ(viaMeter->location, plain->location) << pattern;
            EXPECT_EQ(viaMeter->length, plain->length) << pattern;
        }
        EXPECT_EQ(meteredError.code, plainError.code) << pattern;
    }
}

// The meter hears every unit the matcher reads, as often as it reads it, however few moves of its
// backtracking that takes: a literal compared at every position, and a look ahead scanning to the
// end of the text from every position (a move each).
TEST(ZDMRegularExpression, AMeterHearsEveryUnitTheMatcherReads) {
    const struct {
        const char* what;
        std::u16string pattern;
        std::u16string text;
        uint64_t unitsRead;
    } rows[] = {
        {"a literal of 500 units at each of 1,501 positions", repeated(u"a", 499) + u"b",
         repeated(u"a", 2000), 1501 * 500},
        {"a scan to the end from each of 2,000 positions", u"(?=[^x]*x)cd", repeated(u"c", 2000) + u"x",
         2000 * 2001 / 2},
    };
    for (const auto& row : rows) {
        Count count;
        Error error;
        EXPECT_FALSE(metered(row.pattern, false, row.text, count, &error)) << row.what;
        EXPECT_TRUE(error.domain.empty()) << row.what;
        EXPECT_GE(count.units, row.unitsRead) << row.what;
        // Told in batches, never one a unit.
        EXPECT_LE(count.reports * 512, count.units) << row.what;
    }
}

// Each position tried and each move of the backtracking is told as a frame of state copied and the
// operations run between two moves, which grow with the pattern's syntax: a search is told of its
// first step's moves before it starts, and of every further step's.
TEST(ZDMRegularExpression, EachMoveIsToldWithWhatThePatternCopiesAndRuns) {
    Error error;
    const auto grouped =
        ZDMRegularExpression::compile(u"(?:" + repeated(u"(x)", 100) + u"|a)", false, &error);
    const auto plain = ZDMRegularExpression::compile(std::u16string_view(u"xa"), false, &error);
    ASSERT_TRUE(grouped && plain);
    // Three words of frame for each group.
    EXPECT_GE(grouped->unitsPerMove(), 300u);
    EXPECT_GE(plain->unitsPerMove(), 1u);

    Count quick;
    expectMatch(plain->firstMatch(u"bbxa", &error, quick.meter()), 2, 2);
    EXPECT_GE(quick.units, ZDMRegularExpression::kMovesPerStep * plain->unitsPerMove());

    // 16 units searched for every way of cutting them in pieces: 26 steps of moves.
    const auto backtracking = ZDMRegularExpression::compile(std::u16string_view(u"(a+)+$"), false, &error);
    ASSERT_TRUE(backtracking);
    Count count;
    EXPECT_FALSE(backtracking->firstMatch(repeated(u"a", 16) + u"b", &error, count.meter()));
    EXPECT_TRUE(error.domain.empty());
    EXPECT_GE(count.units, 26 * ZDMRegularExpression::kMovesPerStep * backtracking->unitsPerMove());

    // 100,000 positions tried, each told as a move, though the matcher reads one unit at each.
    Count positions;
    EXPECT_FALSE(plain->firstMatch(repeated(u"a", 100000), &error, positions.meter()));
    EXPECT_GE(positions.units, (ZDMRegularExpression::kMovesPerStep + 100000) * plain->unitsPerMove());
}

// A meter that answers false stops the search at once: nothing the search found after is an
// answer, even where the text seemed to end early and the rest of the pattern matched. A first
// step refused starts nothing.
TEST(ZDMRegularExpression, AMeterStopsTheSearchAndLeavesNoMatch) {
    const std::u16string text = repeated(u"a", 100000);
    Error error;
    const auto regex = ZDMRegularExpression::compile(std::u16string_view(u"a+"), false, &error);
    ASSERT_TRUE(regex);
    Count all;
    expectMatch(regex->firstMatch(text, &error, all.meter()), 0, 100000);
    EXPECT_TRUE(error.domain.empty());

    for (const uint64_t stopAfter :
         {uint64_t{0}, ZDMRegularExpression::kMovesPerStep * regex->unitsPerMove() + 20000}) {
        Count count{0, 0, stopAfter};
        error = Error();
        EXPECT_FALSE(regex->firstMatch(text, &error, count.meter())) << stopAfter;
        EXPECT_EQ(error.description, "U_REGEX_STOPPED_BY_CALLER") << stopAfter;
        EXPECT_LT(count.units, all.units) << stopAfter;
    }
    Count refused{0, 0, 0};
    regex->firstMatch(text, &error, refused.meter());
    EXPECT_EQ(refused.reports, 1u);
}

// The stack a metered search takes is what its meter allows, no more: a group repeated over 60,000
// units needs about 4 MiB. The engine's data for the pattern is made before the heap is counted.
TEST(ZDMRegularExpression, AMeteredStackHoldsNoMoreThanItsLimit) {
    const std::u16string text = repeated(u"a", 60000);
    Error error;
    const auto regex = ZDMRegularExpression::compile(std::u16string_view(u"(a)+"), false, &error);
    ASSERT_TRUE(regex);
    expectMatch(regex->firstMatch(u"aa", &error), 0, 2);
    for (const size_t limit : {size_t{1} << 20, size_t{8} << 20}) {
        HeapMeter heap;
        heap.restart(INT64_MAX);
        Count count;
        std::optional<Match> found;
        {
            const HeapMeter::Activation activation(&heap);
            found = regex->firstMatch(text, &error, count.meter(limit));
        }
        const size_t copied = kGrowthCopies ? limit / 2 : 0;
        EXPECT_LE(heap.peak(), static_cast<int64_t>(limit + copied + (64 << 10))) << limit;
        if (limit < (4 << 20)) {
            EXPECT_EQ(error.description, "U_REGEX_STACK_OVERFLOW");
        } else {
            expectMatch(found, 0, 60000);
            EXPECT_GE(heap.peak(), 2 << 20);
        }
        error = Error();
    }
}

}  // namespace
