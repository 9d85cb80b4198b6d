#include <gtest/gtest.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string_view>
#include <vector>

#include "measurement/foundation/ZDMRegularExpression.h"
#include "measurement/interpreter/tests/InterpreterTestSupport.h"

using namespace interpreter_test;

namespace {

constexpr double kMiB = 1024 * 1024;

ZDMPValueRef call(std::u16string text, std::u16string method, ZDMPValueList arguments) {
    return C(u"2", {S(std::move(text)), S(std::move(method)), C(u"7", std::move(arguments))});
}

TEST(ZDMPStringMethods, RowsOfEachMethod) {
    const struct {
        std::u16string text;
        std::u16string method;
        ZDMPValueList arguments;
        std::u16string result;
    } rows[] = {
        {u"abc", u"charAt", {N(-1)}, u"''"},
        {u"abc", u"charAt", {N(3)}, u"''"},
        {u"abc", u"charAt", {N(1.9)}, u"'b'"},
        {u"abc", u"charAt", {N(NAN)}, u"'a'"},
        {u"abc", u"charAt", {}, u"'a'"},
        {u"abc", u"charAt", {N(-INFINITY)}, u"''"},
        {u"abc", u"charAt", {N(1e300)}, u"''"},
        {u"abc", u"hasOwnProperty", {S(u"length")}, u"true"},
        {u"abc", u"hasOwnProperty", {S(u"2")}, u"true"},
        {u"abc", u"hasOwnProperty", {N(3)}, u"false"},
        {u"abc", u"hasOwnProperty", {N(1.5)}, u"false"},
        {u"abc", u"indexOf", {S(u"")}, u"-1"},
        {u"abc", u"indexOf", {S(u"a"), N(-5)}, u"0"},
        {u"abcabc", u"indexOf", {S(u"c"), N(3)}, u"5"},
        {u"abcabc", u"indexOf", {S(u"c"), N(1e300)}, u"-1"},
        {u"abcabc", u"lastIndexOf", {S(u"c"), N(4)}, u"2"},
        {u"abcabc", u"lastIndexOf", {S(u"c")}, u"5"},
        {u"abcabc", u"lastIndexOf", {S(u"c"), N(NAN)}, u"5"},
        {u"abcabc", u"lastIndexOf", {S(u"bc"), N(1)}, u"1"},
        {u"a-b", u"match", {S(u"z")}, u"null"},
        {u"a1b22", u"match", {S(u"[0-9]+")}, u"['1']"},
        {u"abc", u"match", {}, u"['']"},
        {u"a\nb", u"match", {S(u"a.b")}, u"null"},
        {u"x\nab", u"match", {S(u"^ab")}, u"null"},
        {u"abc", u"replace", {S(u"b")}, u"'aundefinedc'"},
        {u"abc", u"replace", {S(u""), S(u"x")}, u"'xabc'"},
        {u"aXbX", u"replace", {S(u"X"), S(u"-")}, u"'a-bX'"},
        {u"aXb", u"replace", {S(u"X"), S(u"$&")}, u"'a$&b'"},
        {u"abc", u"search", {S(u"")}, u"0"},
        {u"abc", u"search", {}, u"-1"},
        {u"xxabc", u"search", {S(u"b+")}, u"3"},
        {u"abcdef", u"slice", {N(-2)}, u"'ef'"},
        {u"abcdef", u"slice", {N(4), N(2)}, u"''"},
        {u"abcdef", u"slice", {S(u"x"), U()}, u"''"},
        {u"abcdef", u"slice", {N(1), N(-1)}, u"'bcde'"},
        {u"abcdef", u"substring", {N(4), N(2)}, u"'cd'"},
        {u"abcdef", u"substring", {N(0), N(INFINITY)}, u"''"},
        {u"abcdef", u"substring", {N(2)}, u"'cdef'"},
        {u"", u"split", {S(u",")}, u"['']"},
        {u"a,,b", u"split", {S(u",")}, u"['a'|''|'b']"},
        {u"abc", u"split", {S(u"")}, u"['a'|'b'|'c']"},
        {u"a,b,c", u"split", {S(u","), N(2)}, u"['a'|'b']"},
        {u"a,b,c", u"split", {S(u","), U()}, u"[]"},
        {u"abc", u"split", {}, u"['abc']"},
        {u",a,", u"split", {S(u",")}, u"[''|'a'|'']"},
        {u"ab", u"concat", {N(1), Null(), A({N(2), N(3)})}, u"'ab1null2,3'"},
        {u"\u00df", u"toUpperCase", {}, u"'SS'"},
        {u"\u0130", u"toLowerCase", {}, u"'i\u0307'"},
        {u"Stra\u00dfe, Zoo 9", u"toUpperCase", {}, u"'STRASSE, ZOO 9'"},
        {u"Stra\u00dfe, Zoo 9", u"toLowerCase", {}, u"'stra\u00dfe, zoo 9'"},
        {u"aBc", u"toString", {}, u"'aBc'"},
        {u" \u2028 x\t\u3000", u"trim", {}, u"'x'"},
        {u"Ab", u"toLocaleUpperCase", {}, u"'AB'"},
        {u"Ab", u"toLocaleLowerCase", {}, u"'ab'"},
    };
    for (const auto& row : rows) {
        Interpreter interpreter;
        const Outcome outcome = interpreter.evaluate(call(row.text, row.method, row.arguments));
        EXPECT_EQ(outcome.code, 0) << ZDMPUtf8(row.method) << " on " << ZDMPUtf8(row.text);
        EXPECT_EQ(shown(outcome.value), row.result) << ZDMPUtf8(row.method) << " on " << ZDMPUtf8(row.text)
                                                    << " gave " << ZDMPUtf8(shown(outcome.value));
    }
}

// ASCII text is mapped without the full case mapping, which must not be noticed: the same texts
// (every ASCII unit), the same evaluations and bytes charged as for text that needs the full mapping.
TEST(ZDMPStringMethods, CaseMappingOfAsciiTextIsTheFullMapping) {
    std::u16string ascii;
    for (char16_t unit = 0; unit < 0x80; ++unit) ascii += unit;
    using Mapping = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);
    const struct {
        std::u16string method;
        Mapping mapping;
    } methods[] = {{u"toUpperCase", u_strToUpper}, {u"toLowerCase", u_strToLower}};
    for (const auto& [method, mapping] : methods) {
        std::u16string expected(ascii.size(), u'\0');
        UErrorCode status = U_ZERO_ERROR;
        mapping(reinterpret_cast<UChar*>(expected.data()), static_cast<int32_t>(expected.size()),
                reinterpret_cast<const UChar*>(ascii.data()), static_cast<int32_t>(ascii.size()), "",
                &status);
        ASSERT_TRUE(U_SUCCESS(status));
        Interpreter interpreter;
        EXPECT_EQ(text(interpreter.value(call(ascii, method, {}))), expected) << ZDMPUtf8(method);

        // 64 units of either kind: charged alike, each failing one byte short of its mapped text.
        const auto run = [&](char16_t unit, double byteRoom) {
            Interpreter fresh;
            {
                const ZDMPRunBudget::Activation activation(&fresh.scope->budget());
                ZDMPRunBudget::leaveRoom(byteRoom, nullptr);
            }
            const Outcome outcome = fresh.evaluate(call(std::u16string(64, unit), method, {}));
            return std::pair(outcome.code, fresh.runtime.getInstructionCount(nullptr));
        };
        for (const double byteRoom : {127.0, 128.0}) {
            EXPECT_EQ(run(u'a', byteRoom), run(u'\u00e9', byteRoom)) << ZDMPUtf8(method) << " " << byteRoom;
            EXPECT_EQ(run(u'A', byteRoom), run(u'\u00c9', byteRoom)) << ZDMPUtf8(method) << " " << byteRoom;
            EXPECT_EQ(run(u'a', byteRoom).first, byteRoom < 128 ? 18 : 0) << ZDMPUtf8(method);
        }
    }
}

// The work of a text method is charged before it is done, by what it walks, and holds no more than
// it needs: given the room each row names (in evaluations and bytes) it ends with the row's code,
// and given all it succeeds.
TEST(ZDMPStringMethods, TextWorkIsChargedByWhatItWalks) {
    struct Row {
        const char* what;
        ZDMPValueRef statement;
        double evaluations;
        double bytes;
        int64_t code = 18;
    };
    constexpr double kAll = ZDMPRunBudget::kMaximumEvaluations;
    constexpr double kAllBytes = ZDMPRunBudget::kMaximumAllocationBytes;
    // Plain search compares up to the whole searched text at every position: 4,000 × 1,000 units.
    const std::u16string haystack(4000, u'a');
    const std::u16string needle = std::u16string(999, u'a') + u"b";
    const auto join = [](ZDMPValueList pieces) {
        return C(u"2", {A(std::move(pieces)), S(u"join"), C(u"7", {S(u"")})});
    };
    const auto units = [](size_t count) { return S(std::u16string(count, u'x')); };
    std::u16string marks = u"a";
    std::u16string reordered = u"a";
    for (int i = 0; i < 50000; ++i) {
        marks += u"\u0301\u0316";
        reordered += u"\u0316\u0301";
    }
    const Row rows[] = {
        {"indexOf", call(haystack, u"indexOf", {S(needle)}), 100000, kAllBytes},
        {"lastIndexOf", call(haystack, u"lastIndexOf", {S(needle)}), 100000, kAllBytes},
        // Half an evaluation for each of its 400,000 positions, 12,500 for the units it reads and
        // 5,000 for the matcher's first step.
        {"a search scanning 400,000 units", call(std::u16string(400000, u'a'), u"search", {S(u"b")}), 215000,
         kAllBytes},
        // 8,000 evaluations for the set compiled ignoring case, 8,125 for the matcher's first step.
        {"a set ignoring case", call(u"abc", u"search", {S(u"(?i)[b]")}), 16000, kAllBytes},
        // A text that needs decomposing is searched through an index, charged an evaluation a unit.
        {"indexOf through an index of 100,000 units",
         call(std::u16string(100000, u'\u00e9'), u"indexOf", {S(u"x")}), 90000, kAllBytes},
        {"lastIndexOf through an index of 100,000 units",
         call(std::u16string(100000, u'\u00e9'), u"lastIndexOf", {S(u"x")}), 90000, kAllBytes},
        // The matcher's 26 steps of backtracking, each charged as it comes (8,125 evaluations), where
        // 24 fit.
        {"a search backtracking for 26 steps", call(u"aaaaaaaaaaaaaaaab", u"search", {S(u"(a+)+$")}), 200000,
         kAllBytes},
        // A text read as a number, or copied as an argument, is charged as it is walked.
        {"a number read from a text of 100,000 digits", C(u"37", {S(std::u16string(100000, u'1')), N(1)}),
         3000, kAllBytes},
        {"a text of 100,000 units concatenated", call(u"x", u"concat", {units(100000)}), 3000, kAllBytes},
        {"two texts of 100,000 units strictly equal", C(u"20", {units(100000), units(100000)}), 3000,
         kAllBytes},
        {"a text of 100,000 units put in upper case", call(std::u16string(100000, u'x'), u"toUpperCase", {}),
         3000, kAllBytes},
        {"a text of 100,000 units trimmed", call(std::u16string(100000, u'x'), u"trim", {}), 3000, kAllBytes},
        // The index of a text that needs decomposing holds 28 bytes a unit.
        {"indexOf through an index", call(std::u16string(10000, u'\u00e9'), u"indexOf", {S(u"x")}), kAll,
         200000},
        // 100,000 marks held at 16 bytes each, in each text, while they are put in order: the
        // texts differ from their first mark on, so all of them must be.
        {"a comparison of texts of 100,000 marks", C(u"23", {S(marks), S(reordered + u"b")}), kAll, 2000000},
        // Beside the index's 28 bytes a unit.
        {"indexOf in a text of 100,000 marks", call(marks, u"indexOf", {S(u"b")}), kAll, 3500000},
        {"a join of one text of 400,000 units", join({units(400000)}), 10000, kAllBytes},
        // Doubling the text to 400,000 units would not fit beside the 200,000 it holds; the 200,001
        // it needs do.
        {"a join with room for its exact size", join({units(100000), units(100000), units(1)}), kAll, 1000000,
         0},
        // Grown to 200,000 units, it holds no more than that while a nested array's text is made.
        {"a join growing before a nested array", join({units(100000), units(50000), A({units(40000)})}), kAll,
         650000, 0},
    };
    for (const Row& row : rows) {
        const auto run = [&](double evaluations, double bytes) {
            Interpreter fresh;
            {
                const ZDMPRunBudget::Activation activation(&fresh.scope->budget());
                ZDMPRunBudget::leaveRoom(bytes, nullptr);
            }
            fresh.scope->budget().countEvaluations(static_cast<int64_t>(kAll - evaluations));
            return fresh.evaluate(row.statement).code;
        };
        EXPECT_EQ(run(row.evaluations, row.bytes), row.code) << row.what;
        EXPECT_EQ(run(kAll, kAllBytes), 0) << row.what;
    }
}

// A search finds canonically equivalent text where it starts, whether the text found is longer or
// shorter than the text searched for: "from" bounds where an occurrence starts, before, at and after
// one.
TEST(ZDMPStringMethods, SearchesBoundWhereEquivalentTextStarts) {
    const std::u16string composed = u"\u00e9\u00e9";
    const std::u16string decomposed = u"e\u0301e\u0301";
    const std::u16string syllables = u"\uac01\uac01";
    const std::u16string jamo = u"\u1100\u1161\u11a8\u1100\u1161\u11a8";
    const struct {
        std::u16string text;
        std::u16string method;
        std::u16string search;
        double from;
        double result;
    } rows[] = {
        // Found text shorter than the search.
        {composed, u"lastIndexOf", u"e\u0301", 0, 0},
        {composed, u"lastIndexOf", u"e\u0301", 1, 1},
        {composed, u"lastIndexOf", u"e\u0301", -1, 0},
        {composed, u"lastIndexOf", u"e\u0301", 5, 1},
        {syllables, u"lastIndexOf", u"\u1100\u1161\u11a8", 0, 0},
        {syllables, u"lastIndexOf", u"\u1100\u1161\u11a8", 1, 1},
        {u"x\u00e9", u"lastIndexOf", u"e\u0301", 0, -1},
        {composed, u"indexOf", u"e\u0301", 1, 1},
        {composed, u"indexOf", u"e\u0301", 2, -1},
        {syllables, u"indexOf", u"\u1100\u1161\u11a8", 1, 1},
        // Found text longer than the search.
        {u"e\u0301x", u"lastIndexOf", u"\u00e9", 0, 0},
        {decomposed, u"lastIndexOf", u"\u00e9", 1, 0},
        {decomposed, u"lastIndexOf", u"\u00e9", 2, 2},
        {decomposed, u"lastIndexOf", u"\u00e9", 3, 2},
        {jamo, u"lastIndexOf", u"\uac01", 2, 0},
        {jamo, u"lastIndexOf", u"\uac01", 3, 3},
        {jamo, u"lastIndexOf", u"\uac01", 9, 3},
        {decomposed, u"indexOf", u"\u00e9", 0, 0},
        {decomposed, u"indexOf", u"\u00e9", 1, 2},
        {decomposed, u"indexOf", u"\u00e9", 2, 2},
        {decomposed, u"indexOf", u"\u00e9", 3, -1},
        {jamo, u"indexOf", u"\uac01", 1, 3},
    };
    Interpreter interpreter;
    for (const auto& row : rows) {
        interpreter.runtime.resetInstructionCount();
        EXPECT_EQ(number(interpreter.value(call(row.text, row.method, {S(row.search), N(row.from)}))),
                  row.result)
            << ZDMPUtf8(row.method) << " from " << row.from << " in " << ZDMPUtf8(row.text);
    }
}

// The Unicode library's own decomposition of `text`.
std::u16string normalized(std::u16string_view text, const UNormalizer2* form) {
    UErrorCode status = U_ZERO_ERROR;
    std::u16string out(text.size() * 4 + 4, u'\0');
    const int32_t length =
        unorm2_normalize(form, reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()),
                         reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status));
    out.resize(static_cast<size_t>(std::max(length, 0)));
    return out;
}

// Where an occurrence found by a search starts, by brute force: every stretch of `text` between two
// places where a character begins that no mark attaches to the one before (so never inside a pair
// of surrogates), whose decomposition is the search's.
std::vector<size_t> occurrences(std::u16string_view text, std::u16string_view search) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    std::vector<size_t> cuts;
    for (size_t at = 0; at <= text.size();) {
        if (at == text.size()) {
            cuts.push_back(at);
            break;
        }
        UChar32 c;
        size_t next = at;
        U16_NEXT(text.data(), next, text.size(), c);
        if (at == 0 || unorm2_hasBoundaryBefore(nfd, c)) cuts.push_back(at);
        at = next;
    }
    const std::u16string wanted = normalized(search, nfd);
    std::vector<size_t> starts;
    for (size_t i = 0; i < cuts.size() && !wanted.empty(); ++i) {
        for (size_t j = i + 1; j < cuts.size(); ++j) {
            if (normalized(text.substr(cuts[i], cuts[j] - cuts[i]), nfd) == wanted) {
                starts.push_back(cuts[i]);
                break;
            }
        }
    }
    return starts;
}

// indexOf and lastIndexOf answer as a search of the texts normalised by the Unicode library does,
// over generated texts of composed and decomposed characters, marks of several classes, syllables,
// jamo and characters beyond the basic plane, searched for pieces of themselves composed or
// decomposed and for other texts, from every place, before the text and past it.
TEST(ZDMPStringMethods, SearchesAgreeWithNormalisedTextOverGeneratedInputs) {
    const std::u16string pieces[] = {
        u"e",      u"x",      u"\u00e9", u"\u0301",     u"\u0316",     u"\u0300",     u"c",      u"\u0327",
        u"\u1e09", u"A",      u"\u030a", u"\u00c5",     u"\u212b",     u"\u0308",     u"\u0344", u"\uac01",
        u"\u1100", u"\u1161", u"\u11a8", u"\U0001d15e", u"\U0001d157", u"\U0001d165",
    };
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* forms[] = {unorm2_getNFCInstance(&status), unorm2_getNFDInstance(&status)};
    ASSERT_TRUE(U_SUCCESS(status));
    std::mt19937 random(157);
    const auto pick = [&](size_t bound) {
        return std::uniform_int_distribution<size_t>(0, bound - 1)(random);
    };
    Interpreter interpreter;
    int found = 0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<std::u16string> chosen(1 + pick(7));
        for (auto& piece : chosen) piece = pieces[pick(std::size(pieces))];
        std::u16string text;
        for (const auto& piece : chosen) text += piece;
        std::u16string search;
        if (pick(2) == 0) {
            const size_t first = pick(chosen.size());
            const size_t end = first + 1 + pick(chosen.size() - first);
            for (size_t i = first; i < end; ++i) search += chosen[i];
            search = normalized(search, forms[pick(2)]);
        } else {
            for (size_t i = 1 + pick(2); i > 0; --i) search += pieces[pick(std::size(pieces))];
        }
        const std::vector<size_t> starts = occurrences(text, search);
        found += !starts.empty();
        for (int from = -1; from <= static_cast<int>(text.size()) + 1; ++from) {
            const auto at = static_cast<size_t>(std::clamp(from, 0, static_cast<int>(text.size())));
            const auto first = std::lower_bound(starts.begin(), starts.end(), at);
            const auto last = std::upper_bound(starts.begin(), starts.end(), at);
            const double expected[] = {first == starts.end() ? -1.0 : static_cast<double>(*first),
                                       last == starts.begin() ? -1.0 : static_cast<double>(*std::prev(last))};
            const std::u16string methods[] = {u"indexOf", u"lastIndexOf"};
            for (int m = 0; m < 2; ++m) {
                interpreter.runtime.resetInstructionCount();
                EXPECT_EQ(number(interpreter.value(call(text, methods[m], {S(search), N(from)}))),
                          expected[m])
                    << ZDMPUtf8(methods[m]) << " of " << ZDMPUtf8(search) << " from " << from << " in "
                    << ZDMPUtf8(text);
            }
        }
    }
    // A third of the generated searches find something: they are not all misses.
    EXPECT_GT(found, 1000);
}

TEST(ZDMPStringMethods, CountsAndNamesAreCheckedFirst) {
    Interpreter interpreter;
    interpreter.value(Declare(u"x"));
    const struct {
        std::u16string method;
        size_t arguments;
        int64_t code;
    } rows[] = {
        {u"toUpperCase", 1, 9}, {u"trim", 1, 9},           {u"charAt", 2, 9},    {u"slice", 3, 9},
        {u"split", 3, 9},       {u"hasOwnProperty", 0, 9}, {u"padStart", 1, 17}, {u"length", 0, 17},
    };
    for (const auto& row : rows) {
        Error error;
        const ZDMPValueRef result = S(u"abc")->applyWithName(
            row.method, ZDMPValueList(row.arguments, Assign(u"x", N(7))), interpreter.scope, &error);
        EXPECT_EQ(error.code, row.code) << ZDMPUtf8(row.method);
        EXPECT_EQ(result, ZDMPUndefined()) << ZDMPUtf8(row.method);
    }
    Error error;
    S(u"abc")->applyWithName(u"unknown", {Assign(u"x", N(42))}, interpreter.scope, &error);
    EXPECT_EQ(error.code, 17);
    EXPECT_EQ(number(interpreter.value(Var(u"x"))), 7);
}

TEST(ZDMPStringMethods, AReplacementFunctionIsCalledOnlyForAnOccurrence) {
    Interpreter interpreter;
    ZDMPValueList seen;
    const auto replacer = std::make_shared<NativeFunction>(u"replacer", [&](const ZDMPValueList& arguments) {
        seen = arguments;
        return S(u"<" + text(arguments.at(0)) + u">");
    });
    interpreter.scope->addValue(replacer, u"replacer");
    EXPECT_EQ(text(interpreter.value(call(u"abc", u"replace", {S(u"z"), Var(u"replacer")}))), u"abc");
    EXPECT_EQ(replacer->calls, 0);
    EXPECT_EQ(text(interpreter.value(call(u"abcb", u"replace", {S(u"b"), Var(u"replacer")}))), u"a<b>cb");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(number(seen[1]), 1);
    EXPECT_EQ(text(seen[2]), u"abcb");
    EXPECT_EQ(text(interpreter.value(call(u"abc", u"replace", {S(u""), Var(u"replacer")}))), u"<>abc");
    EXPECT_EQ(replacer->calls, 2);
}

TEST(ZDMPStringMethods, RegularExpressionFailuresComeFromTheEngine) {
    Interpreter interpreter;
    const Outcome bad = interpreter.evaluate(call(u"abc", u"match", {S(u"(a")}));
    EXPECT_EQ(bad.value, ZDMPUndefined());
    Error error;
    ZDMFirstRegularExpressionMatch(u"(a", u"abc", &error);
    EXPECT_EQ(error.domain, kZDMRegularExpressionErrorDomain);
    EXPECT_EQ(error.code, U_REGEX_MISMATCHED_PAREN);
    EXPECT_EQ(bad.code, U_REGEX_MISMATCHED_PAREN);
    EXPECT_EQ(bad.domain, kZDMRegularExpressionErrorDomain);

    // A search that would run for ages is ended by the run's budget, not by the engine's own limit
    // (which still ends a search made outside a run).
    const std::u16string backtracking = std::u16string(40, u'a') + u"b";
    error = Error();
    EXPECT_FALSE(ZDMFirstRegularExpressionMatch(u"(a+)+$", backtracking, &error));
    EXPECT_EQ(error.code, U_REGEX_TIME_OUT);
    for (const char16_t* method : {u"search", u"match"}) {
        Interpreter fresh;
        const Outcome outcome = fresh.evaluate(call(backtracking, method, {S(u"(a+)+$")}));
        EXPECT_EQ(outcome.code, 18) << ZDMPUtf8(method);
        EXPECT_EQ(outcome.domain, kZDMPInterpreterErrorDomain) << ZDMPUtf8(method);
    }
}

// The evaluations one search of `pattern` is charged before it starts: compiling it, and the
// matcher's first step of moves.
double firstStepCharge(std::u16string_view pattern) {
    Error error;
    const auto regex = ZDMRegularExpression::compile(pattern, false, &error);
    return static_cast<double>(ZDMRegularExpression::kMovesPerStep * regex->unitsPerMove()) /
           ZDMPRunBudget::kTextUnitsPerEvaluation;
}

// Each search backtracks a little less than the matcher's first report of its steps: a loop of them
// must still reach the budget's end within as many searches as the budget pays for whole steps.
TEST(ZDMPStringMethods, ShortBacktrackingSearchesInALoopAreChargedTheirSteps) {
    Interpreter interpreter;
    interpreter.scope->addValue(N(0), u"searches");
    const Outcome outcome =
        interpreter.evaluate(C(u"42", {B(true), N(0), B(false),
                                       List({Assign(u"searches", C(u"0", {Var(u"searches"), N(1)})),
                                             call(u"aaaaaaaaaeaaaaaaab", u"search", {S(u"(a+)+$")})})}));
    EXPECT_EQ(outcome.code, 18);
    EXPECT_LE(number(interpreter.scope->valueForName(u"searches")),
              ZDMPRunBudget::kMaximumEvaluations / firstStepCharge(u"(a+)+$") + 1);
}

// A search is charged for every unit the matcher reads, as often as it reads it, though it takes
// few moves of backtracking: a long literal compared at every position of a long text, a look
// ahead scanning to the end from every position. Done within the budget, the evaluations counted
// cover the units compared; past it, the search ends with code 18.
TEST(ZDMPStringMethods, SearchesAreChargedForEveryUnitTheMatcherReads) {
    struct Row {
        const char* what;
        std::u16string text;
        std::u16string pattern;
        double unitsRead;
        int64_t code;
    };
    const Row rows[] = {
        {"a literal of 500 units at 1,501 positions", std::u16string(2000, u'a'),
         std::u16string(499, u'a') + u"b", 1501.0 * 500, 0},
        {"a scan to the end from 4,000 positions", std::u16string(4000, u'c') + u"x", u"(?=[^x]*x)cd",
         4000.0 * 4001 / 2, 0},
        {"a literal of 16,000 units in 100,000", std::u16string(100000, u'a'),
         std::u16string(15999, u'a') + u"b", 84001.0 * 16000, 18},
        {"a literal of 65,536 units in 200,000", std::u16string(200000, u'a'),
         std::u16string(65535, u'a') + u"b", 134465.0 * 65536, 18},
        {"a scan to the end from 100,000 positions", std::u16string(100000, u'c') + u"x", u"(?=[^x]*x)cd",
         100000.0 * 100001 / 2, 18},
    };
    for (const Row& row : rows) {
        for (const char16_t* method : {u"search", u"match"}) {
            Interpreter interpreter;
            const Outcome outcome = interpreter.evaluate(call(row.text, method, {S(row.pattern)}));
            EXPECT_EQ(outcome.code, row.code) << row.what << " " << ZDMPUtf8(method);
            const double counted = interpreter.runtime.getInstructionCount(nullptr);
            EXPECT_GE(counted, std::min(row.unitsRead / ZDMPRunBudget::kTextUnitsPerEvaluation,
                                        static_cast<double>(ZDMPRunBudget::kMaximumEvaluations)))
                << row.what << " " << ZDMPUtf8(method);
        }
    }
}

// A group repeated over a long text matches, as script engines answer: its backtracking stack may
// take what the run's allocation budget has room for (up to half of it), and a run without room
// for the stack a search needs ends with code 18, not the engine's error.
TEST(ZDMPStringMethods, QuantifiedGroupsOverLongTextsTakeTheStackTheBudgetAllows) {
    std::u16string pairs;
    for (int i = 0; i < 30000; ++i) pairs += u"ab";
    const struct {
        std::u16string pattern;
        std::u16string text;
    } rows[] = {
        {u"(a)+", std::u16string(60000, u'a')},
        {u"(ab)+", pairs},
        {u"(?:a|b)+", pairs},
        {u"(a)+", std::u16string(400000, u'a')},
    };
    for (const auto& row : rows) {
        Interpreter interpreter;
        EXPECT_EQ(shown(interpreter.value(call(row.text, u"search", {S(row.pattern)}))), u"0")
            << ZDMPUtf8(row.pattern);
        const ZDMPValueRef matched = interpreter.value(call(row.text, u"match", {S(row.pattern)}));
        EXPECT_EQ(text(interpreter.value(C(u"16", {matched, N(0)}))).size(), row.text.size())
            << ZDMPUtf8(row.pattern);
    }
    // 60,000 units of a repeated group take about 4 MiB of stack.
    for (const double room : {2 * kMiB, 8 * kMiB}) {
        Interpreter interpreter;
        {
            const ZDMPRunBudget::Activation activation(&interpreter.scope->budget());
            ZDMPRunBudget::leaveRoom(room, nullptr);
        }
        const Outcome outcome =
            interpreter.evaluate(call(std::u16string(60000, u'a'), u"search", {S(u"(a)+")}));
        EXPECT_EQ(outcome.code, room < 4 * kMiB ? 18 : 0) << room;
        EXPECT_EQ(outcome.domain, room < 4 * kMiB ? kZDMPInterpreterErrorDomain : "") << room;
    }
    // A million units would take about 40 MiB, past half the budget.
    Interpreter interpreter;
    const Outcome outcome =
        interpreter.evaluate(call(std::u16string(1000000, u'a'), u"search", {S(u"(a)+")}));
    EXPECT_EQ(outcome.code, 18);
    EXPECT_EQ(outcome.domain, kZDMPInterpreterErrorDomain);
}

TEST(ZDMPStringMethods, AConcatLoopStopsAtTheAllocationBudget) {
    Interpreter interpreter;
    interpreter.value(C(u"52", {S(u"limit"), N(0)}));
    interpreter.scope->addValue(S(u"0123456789abcdef"), u"s");
    const Outcome outcome = interpreter.evaluate(
        C(u"42", {B(true), N(0), B(false),
                  List({Assign(u"s", C(u"2", {Var(u"s"), S(u"concat"), C(u"7", {Var(u"s")})}))})}));
    EXPECT_EQ(outcome.code, 18);
    const double length = static_cast<double>(text(interpreter.scope->valueForName(u"s")).size());
    EXPECT_LE(length * 2, ZDMPRunBudget::kMaximumAllocationBytes);
    EXPECT_GE(length * 2 * 4, ZDMPRunBudget::kMaximumAllocationBytes);

    interpreter.runtime.resetInstructionCount();
    const Outcome cut =
        interpreter.evaluate(call(std::u16string(3 * 1024 * 1024, u','), u"split", {S(u",")}));
    EXPECT_EQ(cut.code, 18);
}

}  // namespace
