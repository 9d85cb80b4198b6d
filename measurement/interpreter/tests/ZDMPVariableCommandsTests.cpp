/*
 * Tests how the evaluator declares, assigns and reads variables, reads and writes properties,
 * builds literals, and joins text onto a variable. Each test builds statements with the support
 * helpers and runs them through an Interpreter. Its value method yields the result, and its
 * evaluate method also yields the error code. Scopes and maps are then read directly to confirm
 * the side effects. Several tests run the same statement objects more than once, so anything the
 * evaluator keeps from resolving a name the first time is exercised after scopes change. The join
 * tests require identical codes, evaluation counts and results whether t alone holds its text or
 * another variable shares it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "measurement/interpreter/tests/InterpreterTestSupport.h"

using namespace interpreter_test;

namespace {

TEST(ZDMPVariableCommands, AssignmentNeedsADeclaredNameAndKeepsConstants) {
    Interpreter interpreter;
    // Assigning a name declared nowhere fails and creates nothing.
    EXPECT_EQ(interpreter.evaluate(Assign(u"nowhere", N(1))).code, 2);
    EXPECT_FALSE(interpreter.scope->hasName(u"nowhere"));
    // The same command fails with different codes when given two numbers and when given a single
    // text.
    EXPECT_EQ(interpreter.evaluate(C(u"3", {N(1), N(2)})).code, 10);
    EXPECT_EQ(interpreter.evaluate(C(u"3", {S(u"x")})).code, 9);

    interpreter.value(C(u"52", {S(u"k"), N(1)}));
    // Assigning the constant k yields 2 as the statement's value, yet k still reads 1: the refusal
    // is silent.
    EXPECT_EQ(number(interpreter.value(Assign(u"k", N(2)))), 2);
    EXPECT_EQ(number(interpreter.value(Var(u"k"))), 1);
}

// The same read and assignment statements, run again and again in three nested scopes, must follow
// every change that moves where their names resolve, after they have found them once.
TEST(ZDMPVariableCommands, AReadOrAssignmentFollowsEveryLaterChangeOfItsScopes) {
    struct Row {
        const char* what;
        // Applied to (outer, middle, inner) after the statements ran once in inner.
        void (*change)(ZDMPScope& outer, ZDMPScope& middle, ZDMPScope& inner);
        double read;
        double outerAfterAssignment;
    };
    // Each row's read and outer values come from the scopes after its change. With nothing
    // changed, the read finds outer's 1 and the assignment reaches outer, making 7. A nearer
    // declaration or constant is read instead and takes or refuses the 7, so outer stays 1. An
    // immutable middle level stops the assignment, but the read still finds 1.
    const Row rows[] = {
        {"nothing", [](ZDMPScope&, ZDMPScope&, ZDMPScope&) {}, 1, 7},
        {"a nearer declaration",
         [](ZDMPScope&, ZDMPScope& middle, ZDMPScope&) { middle.addValue(N(2), u"x"); }, 2, 1},
        {"a declaration where it was looked up",
         [](ZDMPScope&, ZDMPScope&, ZDMPScope& inner) { inner.addValue(N(3), u"x"); }, 3, 1},
        {"a nearer constant",
         [](ZDMPScope&, ZDMPScope& middle, ZDMPScope&) { middle.addImmutableValue(N(4), u"x"); }, 4, 1},
        {"a level made immutable on the way",
         [](ZDMPScope&, ZDMPScope& middle, ZDMPScope&) { middle.makeImmutable(); }, 1, 1},
        {"the holding level emptied",
         [](ZDMPScope& outer, ZDMPScope&, ZDMPScope&) { outer.removeAllValues(); }, NAN, NAN},
    };
    const ZDMPValueRef read = Var(u"x");
    const ZDMPValueRef assignment = Assign(u"x", N(7));
    for (const Row& row : rows) {
        Interpreter interpreter;
        const ZDMPScopeRef& outer = interpreter.scope;
        const ZDMPScopeRef middle = outer->createChildScope();
        const ZDMPScopeRef inner = middle->createChildScope();
        outer->addValue(N(1), u"x");
        Error error;
        // This first run lets both statements resolve x, which they find in outer. The assignment
        // leaves outer at 7.
        EXPECT_EQ(number(ZDMPEvaluator::evaluateStatement(read, inner, &error)), 1) << row.what;
        ZDMPEvaluator::evaluateStatement(assignment, inner, &error);
        // Outer is reset to 1 so that every row's change starts from the same values.
        outer->setValue(N(1), u"x");
        row.change(*outer, *middle, *inner);
        // The same statement objects run again, after the change.
        const double found = number(ZDMPEvaluator::evaluateStatement(read, inner, &error));
        ZDMPEvaluator::evaluateStatement(assignment, inner, &error);
        const double outerValue = number(outer->valueForName(u"x"));
        // When outer is emptied, x is declared nowhere, so the read fails with the same code as an
        // undeclared assignment and only that is checked.
        if (std::isnan(row.read)) {
            EXPECT_EQ(error.code, 2) << row.what;
            EXPECT_TRUE(std::isnan(found)) << row.what;
        } else {
            EXPECT_EQ(error.code, 0) << row.what;
            EXPECT_EQ(found, row.read) << row.what;
            EXPECT_EQ(outerValue, row.outerAfterAssignment) << row.what;
        }
    }
}

// A function's reads and calls of names above its calls are found once for all its calls; a call
// that has declared such a name itself before reaching them finds its own, and the next call that
// has not finds the outer one again.
TEST(ZDMPVariableCommands, AFunctionsReadsAndCallsFindWhatTheirOwnCallDeclared) {
    Interpreter interpreter;
    // function one() { return 1 }  function two() { return 2 }  let x = 10
    // function g(p) { if (p) { let x, one; x = 20; one = two } return x + one() }
    interpreter.value(C(u"50", {S(u"one"), C(u"7"), C(u"36", {N(1)})}));
    interpreter.value(C(u"50", {S(u"two"), C(u"7"), C(u"36", {N(2)})}));
    interpreter.value(Declare(u"x"));
    interpreter.value(Assign(u"x", N(10)));
    const ZDMPValueRef shadow =
        List({C(u"41", {S(u"x"), S(u"one")}), Assign(u"x", N(20)), Assign(u"one", Var(u"two"))});
    interpreter.value(C(u"50", {S(u"g"), C(u"7", {S(u"p")}), C(u"22", {Var(u"p"), shadow}),
                                C(u"36", {C(u"0", {Var(u"x"), C(u"one")})})}));
    // With p set, x is the call's own 20 and one is two, so the result is 20 + 2 = 22. Without p,
    // the outer x = 10 and one() = 1 give 11. The order 0,1,0,1,1,0 puts each kind of call after
    // both kinds.
    for (const double p : {0, 1, 0, 1, 1, 0})
        EXPECT_EQ(number(interpreter.value(C(u"g", {N(p)}))), p ? 22 : 11) << p;
}

TEST(ZDMPVariableCommands, DeclarationsStopAtTheFirstBadName) {
    Interpreter interpreter;
    // With three items nothing is declared. With four, the first pair is kept when the second name
    // is a number.
    EXPECT_EQ(interpreter.evaluate(C(u"52", {S(u"a"), N(1), S(u"b")})).code, 9);
    EXPECT_FALSE(interpreter.scope->hasName(u"a"));
    EXPECT_EQ(interpreter.evaluate(C(u"52", {S(u"a"), N(1), N(7), N(2)})).code, 10);
    EXPECT_EQ(number(interpreter.value(Var(u"a"))), 1);

    // p is declared before the number 3 fails, and q after it is not declared.
    EXPECT_EQ(interpreter.evaluate(C(u"41", {S(u"p"), N(3), S(u"q")})).code, 10);
    EXPECT_TRUE(interpreter.scope->hasName(u"p"));
    EXPECT_FALSE(interpreter.scope->hasName(u"q"));

    interpreter.value(Assign(u"p", N(4)));
    // Declaring p again in the same scope resets it to undefined.
    interpreter.value(Declare(u"p"));
    EXPECT_EQ(interpreter.value(Var(u"p")), ZDMPUndefined());
}

TEST(ZDMPVariableCommands, ArgumentsBeforeAFailureKeepTheirEffects) {
    Interpreter interpreter;
    interpreter.value(Declare(u"x"));
    EXPECT_EQ(
        interpreter.evaluate(C(u"7", {Assign(u"x", N(1)), Assign(u"undeclared", N(2)), Assign(u"x", N(3))}))
            .code,
        2);
    EXPECT_EQ(number(interpreter.value(Var(u"x"))), 1);
}

TEST(ZDMPVariableCommands, PropertyReadsByKindOfObject) {
    Interpreter interpreter;
    const auto map = ZDMPMapValue::make();
    map->setValue(N(5), u"1");
    const struct {
        const char* name;
        ZDMPValueRef object;
        ZDMPValueRef key;
        std::u16string result;
    } rows[] = {
        {"abc[1]", S(u"abc"), N(1), u"b"},
        {"abc['1']", S(u"abc"), S(u"1"), u"b"},
        {"abc[1.5]", S(u"abc"), N(1.5), u"undefined"},
        {"abc[3]", S(u"abc"), N(3), u"undefined"},
        {"abc.length", S(u"abc"), S(u"length"), u"3"},
        {"number", N(5), S(u"length"), u"undefined"},
        {"null", Null(), N(0), u"undefined"},
        {"map by number key", map, N(1), u"5"},
        {"map, absent", map, S(u"x"), u"undefined"},
        {"array", A({N(8), N(9)}), S(u"1"), u"9"},
        {"array length", A({N(8), N(9)}), S(u"length"), u"2"},
    };
    for (const auto& row : rows) {
        // Both property-read commands must give the same result for every row. Indexing a text
        // accepts a whole number or its text, while a fraction or an index past the end reads
        // undefined. A map keyed by the number 1 finds the property named 1.
        for (const char16_t* code : {u"16", u"17"}) {
            const Outcome outcome = interpreter.evaluate(C(code, {row.object, row.key}));
            EXPECT_EQ(outcome.code, 0) << row.name;
            EXPECT_EQ(text(outcome.value), row.result) << row.name;
        }
    }
}

TEST(ZDMPVariableCommands, PropertyWritesByKindOfObject) {
    Interpreter interpreter;
    // Writing to null or undefined fails. Writing to a number succeeds and yields the written
    // value.
    EXPECT_EQ(interpreter.evaluate(C(u"43", {Null(), S(u"x"), N(1)})).code, 6);
    EXPECT_EQ(interpreter.evaluate(C(u"43", {U(), S(u"x"), N(1)})).code, 6);
    EXPECT_EQ(number(interpreter.value(C(u"43", {N(5), S(u"x"), N(1)}))), 1);

    const auto map = ZDMPMapValue::make();
    // The number key 2 is stored as the property named 2.
    EXPECT_EQ(number(interpreter.value(C(u"43", {map, N(2), N(7)}))), 7);
    EXPECT_EQ(number(map->valueForProperty(u"2")), 7);

    const auto array = A();
    // Writing index 2 of an empty array grows it to three elements. Writing a negative length
    // fails.
    interpreter.value(C(u"43", {array, S(u"2"), N(1)}));
    EXPECT_EQ(array->count(), 3u);
    EXPECT_EQ(interpreter.evaluate(C(u"43", {array, S(u"length"), N(-1)})).code, 11);
}

TEST(ZDMPVariableCommands, LiteralsAndTypeOf) {
    Interpreter interpreter;
    EXPECT_EQ(text(interpreter.value(C(u"40", {Null()}))), u"object");
    // typeof of an undeclared name gives undefined rather than failing.
    EXPECT_EQ(text(interpreter.value(C(u"40", {Var(u"undeclared")}))), u"undefined");
    EXPECT_EQ(text(interpreter.value(C(u"40", {C(u"51", {S(u"f"), C(u"7")})}))), u"function");
    EXPECT_EQ(interpreter.value(C(u"44", {N(1)})), ZDMPUndefined());
    EXPECT_EQ(interpreter.value(C(u"45")), ZDMPNull());
    EXPECT_EQ(interpreter.evaluate(C(u"15", {N(1)})).code, 10);

    // Later duplicate keys win, so a reads 3, and the number key 2 becomes the property named 2.
    // An odd number of items fails.
    const ZDMPValueRef object = interpreter.value(C(u"8", {S(u"a"), N(1), N(2), S(u"two"), S(u"a"), N(3)}));
    auto* map = ZDMPAs<ZDMPMapValue>(object);
    ASSERT_TRUE(map);
    EXPECT_EQ(number(map->valueForProperty(u"a")), 3);
    EXPECT_EQ(text(map->valueForProperty(u"2")), u"two");
    EXPECT_EQ(interpreter.evaluate(C(u"8", {S(u"a")})).code, 9);
    EXPECT_EQ(text(interpreter.value(C(u"7", {N(1), S(u"x")}))), u"1,x");
}

}  // namespace

// A name given as a value made by joining texts (long enough to be kept in a buffer joins extend)
// names what its text names: declared, assigned and read through it, it is the written name.
TEST(ZDMPVariableCommands, ANameMadeByJoiningTextsIsItsText) {
    Interpreter interpreter;
    // The two 40-unit halves join into an 80-unit name. That name is declared and assigned through
    // the joined value and read back by the written name.
    const std::u16string half(40, u'n');
    interpreter.scope->addValue(S(half), u"h");
    const ZDMPValueRef joined = C(u"0", {Var(u"h"), Var(u"h")});
    interpreter.value(C(u"41", {joined}));
    interpreter.value(C(u"3", {joined, N(5)}));
    EXPECT_EQ(number(interpreter.value(Var(half + half))), 5);
    EXPECT_EQ(number(interpreter.value(C(u"15", {joined}))), 5);
}

// t = t + <operand> extends t's text in place when t alone holds it, and makes a new text when
// anything else holds it too: both must give the same value, and count the same evaluations, charge
// the same bytes and fail at the same point of the budget, the byte budget and the nesting as the
// join's evaluator always has.
TEST(ZDMPVariableCommands, AJoinOntoAVariableCountsAndFailsTheSameWhoeverElseHoldsItsText) {
    struct Row {
        const char* what;
        ZDMPValueRef statement;
        // The evaluations it needs (text read is charged too), the bytes of new text it makes, and
        // the first nesting at which it fails.
        int64_t evaluations;
        double bytes;
        int failingNesting;
    };
    const auto join = [](ZDMPValueRef operand) {
        return Assign(u"t", C(u"0", {Var(u"t"), std::move(operand)}));
    };
    // The row nestings count down from this depth: each row fails at the wrapper depth given in
    // its row, and passes one level less.
    constexpr int kDeep = ZDMPRunBudget::kMaximumNesting - 2;
    // The byte counts are the new text at two bytes per unit. t and x give abcd, 8 bytes. i gives
    // ab12, 8 bytes. The number's text adds 12, 4 bytes, to ab12. The long operand gives 42 units,
    // 84 bytes. The assigning operand gives abz, 6 bytes, so t is read before its operand runs.
    const Row rows[] = {
        {"a text", join(Var(u"x")), 7, 8, kDeep},
        {"a number", join(Var(u"i")), 7, 8, kDeep},
        {"a number's text", join(C(u"2", {Var(u"i"), S(u"toString"), C(u"7")})), 10, 4 + 8, kDeep - 1},
        {"a text of 40 units", join(Var(u"long")), 7 + 2, 84, kDeep},
        {"an operand assigning the variable", join(Assign(u"t", S(u"z"))), 8, 6, kDeep},
        {"a failing operand", join(C(u"0", {N(1), N(2), N(3)})), 9, 0, kDeep},
        {"for its effect, in a block", C(u"53", {join(Var(u"x")), Var(u"t")}), 10, 8, kDeep - 1},
        {"in a loop, two times",
         C(u"42", {C(u"23", {Var(u"i"), N(14)}), Assign(u"i", C(u"0", {Var(u"i"), N(1)})), B(false),
                   List({join(C(u"2", {Var(u"i"), S(u"toString"), C(u"7")}))})}),
         47, 44, kDeep - 2},
    };
    struct Result {
        int64_t code;
        int32_t evaluations;
        std::u16string value;
        std::u16string t;
        bool operator==(const Result&) const = default;
    };
    // With t = 'ab' held by t alone, or by u as well.
    const auto run = [](const ZDMPValueRef& statement, bool shared, int64_t room, double byteRoom,
                        int nesting) {
        Interpreter interpreter;
        interpreter.scope->addValue(S(u"ab"), u"t");
        // u receives the very value t holds, so t's text has two holders.
        if (shared) interpreter.scope->addValue(interpreter.scope->valueForName(u"t"), u"u");
        interpreter.scope->addValue(S(u"cd"), u"x");
        interpreter.scope->addValue(N(12), u"i");
        interpreter.scope->addValue(S(std::u16string(40, u'l')), u"long");
        ZDMPValueRef nested = statement;
        // Each wrapper adds one level of nesting around the statement.
        for (int i = 0; i < nesting; ++i) nested = C(u"34", {nested});
        ZDMPRunBudget& budget = interpreter.scope->budget();
        interpreter.runtime.resetInstructionCount();
        // Counting all but room evaluations leaves exactly room evaluations before the budget runs
        // out.
        budget.countEvaluations(ZDMPRunBudget::kMaximumEvaluations - room);
        {
            const ZDMPRunBudget::Activation activation(&budget);
            EXPECT_TRUE(ZDMPRunBudget::leaveRoom(byteRoom, nullptr));
        }
        Error error;
        const ZDMPValueRef value = ZDMPEvaluator::evaluateStatement(nested, interpreter.scope, &error);
        if (shared) {
            // Whatever the join does, u must keep ab.
            EXPECT_EQ(text(interpreter.scope->valueForName(u"u")), u"ab");
        }
        return Result{error.code, interpreter.runtime.getInstructionCount(nullptr), shown(value),
                      text(interpreter.scope->valueForName(u"t"))};
    };
    constexpr double kBytes = ZDMPRunBudget::kMaximumAllocationBytes;
    for (const Row& row : rows) {
        // Of the three rooms tried, only the exact count may succeed, and the shared run must
        // match the unshared one field for field.
        for (int64_t room = row.evaluations - 2; room <= row.evaluations; ++room) {
            const Result result = run(row.statement, false, room, kBytes, 0);
            EXPECT_EQ(result.code == 18, room < row.evaluations) << row.what << " " << room;
            EXPECT_EQ(result, run(row.statement, true, room, kBytes, 0)) << row.what << " " << room;
        }
        // One byte short must fail and the exact bytes must pass. A row making no bytes skips the
        // negative room.
        for (const double byteRoom : {row.bytes - 1, row.bytes}) {
            if (byteRoom < 0) continue;
            const Result result = run(row.statement, false, 1000, byteRoom, 0);
            EXPECT_EQ(result.code == 18, byteRoom < row.bytes) << row.what << " " << byteRoom;
            EXPECT_EQ(result, run(row.statement, true, 1000, byteRoom, 0)) << row.what << " " << byteRoom;
        }
        // The row's failing nesting must fail, and the level just below it must pass.
        for (int nesting = row.failingNesting - 1; nesting <= row.failingNesting; ++nesting) {
            const Result deep = run(row.statement, false, 1000, kBytes, nesting);
            EXPECT_EQ(deep.code == 18, nesting == row.failingNesting) << row.what << " " << nesting;
            EXPECT_EQ(deep, run(row.statement, true, 1000, kBytes, nesting)) << row.what << " " << nesting;
        }
    }
}

// Whatever else holds the text of t keeps it when t = t + 'x' gives t a longer one.
TEST(ZDMPVariableCommands, AJoinOntoAVariableLeavesEveryOtherHolderOfItsTextAlone) {
    struct Row {
        const char* what;
        ZDMPValueList setup;
        ZDMPValueRef other;
    };
    const ZDMPValueRef literal = S(u"ab");
    const ZDMPValueRef literalAssignment = Assign(u"t", literal);
    const Row rows[] = {
        {"another variable", {Declare(u"u"), Assign(u"u", Var(u"t"))}, Var(u"u")},
        {"an array element",
         {Declare(u"a"), Assign(u"a", C(u"7", {Var(u"t")}))},
         C(u"16", {Var(u"a"), N(0)})},
        {"a constant", {C(u"52", {S(u"k"), Var(u"t")})}, Var(u"k")},
        {"a closure's variable",
         {C(u"50",
            {S(u"keep"), C(u"7", {S(u"s")}), C(u"36", {C(u"51", {S(u""), C(u"7"), C(u"36", {Var(u"s")})})})}),
          Declare(u"g"), Assign(u"g", C(u"keep", {Var(u"t")}))},
         C(u"g")},
        {"the literal it was assigned", {}, literal},
    };
    for (const Row& row : rows) {
        Interpreter interpreter;
        interpreter.value(Declare(u"t"));
        interpreter.value(literalAssignment);
        // A text of t's own, then shared with the row's holder.
        interpreter.value(Assign(u"t", C(u"0", {Var(u"t"), S(u"")})));
        // For the literal row, t is assigned the literal again, so it holds the literal's own
        // text.
        if (row.other == literal) interpreter.value(literalAssignment);
        for (const auto& statement : row.setup) interpreter.value(statement);
        // Two joins follow, so the second one extends the text the first made.
        interpreter.value(Assign(u"t", C(u"0", {Var(u"t"), S(u"x")})));
        interpreter.value(Assign(u"t", C(u"0", {Var(u"t"), S(u"y")})));
        // t must read abxy while the other holder still reads ab.
        EXPECT_EQ(text(interpreter.value(Var(u"t"))), u"abxy") << row.what;
        EXPECT_EQ(text(interpreter.value(row.other)), u"ab") << row.what;
    }
}
