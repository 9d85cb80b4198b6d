/*
 * Tests the interpreter's operator commands, each named by a numeric code string, and the
 * registrar that sends each code to its evaluator family. Most tests build a command with C(code,
 * operands), evaluate it, and compare the outcome code and the result's text as rendered by
 * shown(). Other tests watch side effects instead. A variable x assigned inside operands shows
 * which operands ran, and the runtime's instruction count shows what a command was charged. The
 * last test pre-spends the evaluation budget to check that a program-declared variable named
 * runtime.counter does not stop the run from ending at the maximum.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "measurement/interpreter/ZDMPCommandRegistrar.h"
#include "measurement/interpreter/tests/InterpreterTestSupport.h"

using namespace interpreter_test;

namespace {

// The text of a result, with the sign of a zero shown.
std::u16string shown(const ZDMPValueRef& value) {
    // A number equal to zero with its sign bit set renders as -0, so the row expecting -0 can be
    // told apart from one giving 0.
    if (value->kind() == ZDMPValueKind::number && number(value) == 0 && std::signbit(number(value)))
        return u"-0";
    // Strings get a leading quote, so a string result such as '12 differs from the number 12 in
    // the expected column.
    return (value->kind() == ZDMPValueKind::string ? u"'" : u"") + text(value);
}

TEST(ZDMPOperatorCommands, RowsOfEachOperator) {
    const auto nan = N(NAN);
    const struct {
        std::u16string code;
        ZDMPValueList operands;
        std::u16string result;
    } rows[] = {
        {u"0", {S(u"1"), N(2)}, u"'12"},
        {u"0", {N(1), B(true)}, u"2"},
        {u"0", {A({N(1), N(2)}), N(3)}, u"'1,23"},
        {u"0", {U(), N(1)}, u"NaN"},
        {u"0", {Null(), N(1)}, u"1"},
        {u"10", {N(1), N(0)}, u"Infinity"},
        {u"10", {N(0), N(0)}, u"NaN"},
        {u"25", {N(-7), N(2)}, u"-1"},
        {u"25", {N(7), N(0)}, u"NaN"},
        {u"25", {N(7), N(INFINITY)}, u"7"},
        {u"26", {S(u"3"), N(4)}, u"12"},
        {u"37", {N(3), S(u"5")}, u"-2"},
        {u"27", {N(0)}, u"-0"},
        {u"35", {S(u"7")}, u"'7"},
        {u"56", {N(3000000000.0), N(-1)}, u"-1294967296"},
        {u"59", {N(1), N(2)}, u"3"},
        {u"62", {N(5), N(1)}, u"4"},
        {u"61", {N(-1), N(0)}, u"4294967295"},
        {u"57", {N(1), N(32)}, u"1"},
        {u"57", {N(1), N(31)}, u"-2147483648"},
        {u"60", {N(-8), N(1)}, u"-4"},
        {u"61", {N(-8), N(1)}, u"2147483644"},
        {u"58", {nan}, u"-1"},
        {u"58", {N(2.9)}, u"-3"},
        {u"58", {N(-2.9)}, u"1"},
        {u"23", {S(u"10"), S(u"9")}, u"true"},
        {u"23", {S(u"10"), N(9)}, u"false"},
        {u"18", {N(2), N(1)}, u"true"},
        {u"19", {N(1), N(1)}, u"true"},
        {u"24", {S(u"\u00e9"), S(u"e\u0301")}, u"true"},
        {u"28", {A()}, u"false"},
        {u"28", {S(u"")}, u"true"},
        {u"30", {S(u""), S(u"x")}, u"'x"},
        {u"1", {N(0), S(u"x")}, u"0"},
        {u"1", {N(2), S(u"x")}, u"'x"},
    };
    // Each row gets a fresh Interpreter, so no row's declarations or budget reach the next; the
    // code is streamed into failures to identify the row.
    for (const auto& row : rows) {
        Interpreter interpreter;
        const Outcome outcome = interpreter.evaluate(C(row.code, row.operands));
        // Every row must finish with outcome code 0 before its value is compared.
        EXPECT_EQ(outcome.code, 0) << ZDMPUtf8(row.code);
        EXPECT_EQ(shown(outcome.value), row.result)
            << ZDMPUtf8(row.code) << " → " << ZDMPUtf8(shown(outcome.value));
    }
}

TEST(ZDMPOperatorCommands, OrderingWithNaNIsAlwaysFalse) {
    Interpreter interpreter;
    // Each of these four codes must give false for every operand pair below: NaN on either side,
    // two undefineds, or a string against a number.
    for (const char16_t* code : {u"18", u"19", u"23", u"24"}) {
        for (const auto& operands : {ZDMPValueList{N(NAN), N(1)}, ZDMPValueList{N(1), N(NAN)},
                                     ZDMPValueList{U(), U()}, ZDMPValueList{S(u"a"), N(1)}}) {
            EXPECT_EQ(interpreter.value(C(code, operands)), ZDMPBoolean(false)) << ZDMPUtf8(code);
        }
    }
}

TEST(ZDMPOperatorCommands, PassThroughCommandsYieldTheSameObject) {
    Interpreter interpreter;
    const auto array = A({N(1)});
    // EXPECT_EQ compares the references themselves, so the result must be the very array passed
    // in, not an equal copy.
    EXPECT_EQ(interpreter.value(C(u"33", {array, N(2)})), array);
    EXPECT_EQ(interpreter.value(C(u"32", {array, N(2)})), array);
    EXPECT_EQ(interpreter.value(C(u"34", {array})), array);
    const ZDMPValueRef first = A();
    // An empty array passed as the first operand of code 30 comes back as that same object.
    EXPECT_EQ(interpreter.value(C(u"30", {first, N(1)})), first);
}

TEST(ZDMPOperatorCommands, EqualityMatrix) {
    const auto sameArray = A({N(5)});
    const ZDMPValueRef values[] = {U(),     Null(), N(0), S(u""),    S(u"1"),   N(1),
                                   B(true), N(NAN), A(),  sameArray, sameArray, ZDMPMapValue::make()};
    // Names run parallel to values and label failures; "a" appears twice because slots 9 and 10
    // hold one array.
    const char* names[] = {"undefined", "null", "0", "''", "'1'", "1", "true", "NaN", "[]", "a", "a", "{}"};
    // Loose equality, row by row over the columns above ("a" is the same array twice).
    const char* loose[] = {
        "110000000000",  // undefined
        "110000000000",  // null
        "001100001000",  // 0
        "001100001000",  // ''
        "000011100000",  // '1'
        "000011100000",  // 1
        "000011100000",  // true
        "000000000000",  // NaN
        "001100001000",  // []
        "000000000110",  // a
        "000000000110",  // a
        "000000000001",  // {}
    };
    Interpreter interpreter;
    for (size_t i = 0; i < std::size(values); ++i) {
        for (size_t j = 0; j < std::size(values); ++j) {
            const bool expectedLoose = loose[i][j] == '1';
            // Identical references count as the same value, except NaN at slot 7, which is never
            // strictly equal to itself.
            const bool sameValue = values[i] == values[j] && !(i == 7 && j == 7);
            const bool expectedStrict =
                sameValue || (i == 2 && j == 2) || ((i == 9 || i == 10) && (j == 9 || j == 10));
            const std::string pair = std::string(names[i]) + " vs " + names[j];
            // Codes 12 and 29 take the loose table and its negation, and codes 20 and 21 take the
            // strict rule and its negation; results are compared by text against B(...).
            EXPECT_EQ(text(interpreter.value(C(u"12", {values[i], values[j]}))), text(B(expectedLoose)))
                << "12 " << pair;
            EXPECT_EQ(text(interpreter.value(C(u"29", {values[i], values[j]}))), text(B(!expectedLoose)))
                << "29 " << pair;
            EXPECT_EQ(text(interpreter.value(C(u"20", {values[i], values[j]}))), text(B(expectedStrict)))
                << "20 " << pair;
            EXPECT_EQ(text(interpreter.value(C(u"21", {values[i], values[j]}))), text(B(!expectedStrict)))
                << "21 " << pair;
        }
    }
    // Two separately made strings with the same text are strictly equal, while 1 against true is
    // not, though the loose table pairs them.
    EXPECT_EQ(interpreter.value(C(u"20", {S(u"x"), S(u"x")})), ZDMPBoolean(true));
    EXPECT_EQ(interpreter.value(C(u"20", {N(1), B(true)})), ZDMPBoolean(false));
}

// A join reads each operand's text once at its length, whatever holds it, and leaves the held
// texts as they were. An array is charged its walk as well.
TEST(ZDMPOperatorCommands, AJoinChargesEachTextOnceAndLeavesItsOperandsAlone) {
    // Lengths chosen so each text's charge is whole at one evaluation per 32 units: 3200 / 32 +
    // 6400 / 32 = 300.
    const std::u16string left(3200, u'a');
    const std::u16string right(6400, u'b');
    const struct {
        ZDMPValueRef left;
        ZDMPValueRef right;
        std::u16string joined;
        // A number operand adds no text charge here, an empty text adds none, and the array "1,2"
        // adds 2 for its walk.
        int32_t textCharge;
    } rows[] = {
        {S(left), S(right), left + right, 300},
        {S(left), N(7), left + u"7", 100},
        {A({N(1), N(2)}), S(right), u"1,2" + right, 2 + 200},
        {S(u""), S(u""), u"", 0},
    };
    for (const auto& row : rows) {
        Interpreter interpreter;
        const std::u16string heldLeft = text(row.left);
        interpreter.scope->addValue(row.left, u"l");
        interpreter.scope->addValue(row.right, u"r");
        interpreter.scope->addValue(S(u"x"), u"x");
        interpreter.scope->addValue(S(u"y"), u"y");
        // The x/y join runs once before counting and once after, so plain is the cost of a join
        // whose one-unit texts add no text charge.
        interpreter.value(C(u"0", {Var(u"x"), Var(u"y")}));
        const int32_t before = interpreter.runtime.getInstructionCount(nullptr);
        interpreter.value(C(u"0", {Var(u"x"), Var(u"y")}));
        const int32_t plain = interpreter.runtime.getInstructionCount(nullptr) - before;
        const ZDMPValueRef joined = interpreter.value(C(u"0", {Var(u"l"), Var(u"r")}));
        EXPECT_EQ(text(joined), row.joined);
        // The total since before holds the second x/y join and the l/r join, so subtracting plain
        // leaves the l/r join, which must be plain plus its text charge.
        EXPECT_EQ(interpreter.runtime.getInstructionCount(nullptr) - before - plain, plain + row.textCharge);
        // The join must leave the scope holding the same left object, with its text unchanged.
        EXPECT_EQ(interpreter.scope->valueForName(u"l"), row.left);
        EXPECT_EQ(text(row.left), heldLeft);
    }
}

TEST(ZDMPOperatorCommands, OperandCountsAreCheckedBeforeOrAfterEvaluatingByFamily) {
    const struct {
        std::u16string code;
        size_t operands;
        bool evaluatesFirst;
    } rows[] = {
        {u"12", 1, false}, {u"23", 3, false}, {u"1", 1, false}, {u"30", 3, false}, {u"28", 2, false},
        {u"0", 3, true},   {u"27", 2, true},  {u"56", 1, true}, {u"58", 2, true},  {u"33", 1, true},
    };
    for (const auto& row : rows) {
        Interpreter interpreter;
        interpreter.value(Declare(u"x"));
        ZDMPValueList operands;
        for (size_t i = 0; i < row.operands; ++i)
            operands.push_back(Assign(u"x", N(static_cast<double>(i + 1))));
        const Outcome outcome = interpreter.evaluate(C(row.code, operands));
        // A wrong operand count ends the command with code 9.
        EXPECT_EQ(outcome.code, 9) << ZDMPUtf8(row.code);
        const ZDMPValueRef x = interpreter.value(Var(u"x"));
        // Rows marked evaluatesFirst run all operands before rejecting the count, leaving x at the
        // last value assigned; the rest reject first, leaving x undefined.
        if (row.evaluatesFirst) {
            EXPECT_EQ(number(x), static_cast<double>(row.operands)) << ZDMPUtf8(row.code);
        } else {
            EXPECT_EQ(x, ZDMPUndefined()) << ZDMPUtf8(row.code);
        }
    }
}

TEST(ZDMPOperatorCommands, LogicalOperandsAreEvaluatedLazily) {
    Interpreter interpreter;
    interpreter.value(Declare(u"x"));
    // Left operands 0 for code 1 and 2 for code 30 are returned without running the assignment, so
    // x stays undefined below.
    EXPECT_EQ(number(interpreter.value(C(u"1", {N(0), Assign(u"x", N(1))}))), 0);
    EXPECT_EQ(number(interpreter.value(C(u"30", {N(2), Assign(u"x", N(1))}))), 2);
    EXPECT_EQ(interpreter.value(Var(u"x")), ZDMPUndefined());
    EXPECT_EQ(interpreter.evaluate(C(u"28", {C(u"3", {N(1), N(1)})})).code, 10);
}

TEST(ZDMPOperatorCommands, AFailingConversionEndsTheCommand) {
    Interpreter interpreter;
    const ZDMPValueRef statement = C(u"4");
    for (const char16_t* code : {u"0", u"37", u"56", u"23", u"12"}) {
        // A break value has no conversions: evaluate it as an operand, then convert it.
        const Outcome outcome = interpreter.evaluate(C(code, {N(1), statement}));
        // Each code must end with a non-zero code and an undefined value once converting the
        // operand fails.
        EXPECT_NE(outcome.code, 0) << ZDMPUtf8(code);
        EXPECT_EQ(outcome.value, ZDMPUndefined()) << ZDMPUtf8(code);
    }
}

TEST(ZDMPCommandRegistrar, EveryCodeReachesItsFamily) {
    const struct {
        const char* family;
        std::vector<std::u16string> codes;
    } families[] = {
        {"bitwise", {u"56", u"57", u"58", u"59", u"60", u"61", u"62"}},
        {"comparison", {u"12", u"18", u"19", u"20", u"21", u"23", u"24", u"29"}},
        {"control",
         {u"2", u"4", u"5", u"6", u"9", u"13", u"22", u"36", u"38", u"39", u"46", u"50", u"51", u"53"}},
        {"logical", {u"1", u"28", u"30"}},
        {"loop", {u"42", u"47", u"54", u"55", u"63", u"64", u"65", u"66"}},
        {"math", {u"0", u"10", u"25", u"26", u"27", u"32", u"33", u"34", u"35", u"37"}},
        {"variable", {u"3", u"7", u"8", u"15", u"16", u"17", u"40", u"41", u"43", u"44", u"45", u"52"}},
    };
    const auto registrar = ZDMPCommandRegistrar::sharedInstance();
    for (const auto& family : families) {
        // Each family's evaluator is fetched through its first code; its supported codes are
        // sorted before comparing, so order does not matter.
        const ZDMPCommandEvaluator& evaluator = registrar->evaluatorFor(family.codes[0]);
        auto supported = evaluator.allSupportedCommands();
        auto expected = family.codes;
        std::sort(supported.begin(), supported.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(supported, expected) << family.family;
        for (const auto& code : family.codes) {
            // Every code must reach that same evaluator instance, checked by address.
            EXPECT_EQ(&registrar->evaluatorFor(code), &evaluator) << family.family << " " << ZDMPUtf8(code);
        }
    }
    // Code 11 lies outside the table and must reach a function evaluator.
    EXPECT_TRUE(dynamic_cast<ZDMPFunctionEvaluator*>(&registrar->evaluatorFor(u"11")));
}

// The run starts with all but a thousand evaluations of its budget spent, as a long run would have
// spent them: a thousand assignments more pass the budget, unless one of them put it back.
TEST(ZDMPRuntime, ACounterDeclaredByTheProgramDoesNotResetTheBudget) {
    constexpr int kRoom = 1000;
    Interpreter interpreter;
    // Leaves kRoom evaluations before the maximum, so the declaration and kRoom assignments
    // together pass it.
    interpreter.scope->budget().countEvaluations(ZDMPRunBudget::kMaximumEvaluations - kRoom);
    ZDMPValueList statements{Declare(u"runtime.counter")};
    for (int i = 0; i < kRoom; ++i) statements.push_back(Assign(u"runtime.counter", N(0)));
    const Outcome outcome = interpreter.evaluate(C(u"5", {List(std::move(statements))}));
    // The run ends with code 18, and the count sits exactly at the maximum, neither reset by the
    // assignments nor past the limit.
    EXPECT_EQ(outcome.code, 18);
    EXPECT_EQ(interpreter.runtime.getInstructionCount(nullptr), ZDMPRunBudget::kMaximumEvaluations);
}

}  // namespace
