/*
 * Runs command statements, each built with C and a numeric code, through an Interpreter. Checks
 * the argument count and kind rules, the control values and results the commands produce, the
 * order of evaluation in method calls, and the run-budget cost of an if branch written as a list.
 * Also checks how branch lists, blocks and function declarations treat scopes, and how switch
 * matches and falls through. Results are read from Outcome codes or from variables in the
 * interpreter's scope.
 */
#include <gtest/gtest.h>

#include "measurement/interpreter/tests/InterpreterTestSupport.h"

using namespace interpreter_test;

namespace {

TEST(ZDMPControlCommands, WrongCountsAndKindsFail) {
    Interpreter interpreter;
    // Wrong argument counts fail with code 9 and wrong argument kinds with code 10. A null
    // receiver fails with 7 and an unknown method name with 17. Every failure yields undefined as
    // its value.
    const struct {
        const char* name;
        ZDMPValueRef statement;
        int64_t code;
    } cases[] = {
        {"break with an argument", C(u"4", {N(1)}), 9},
        {"continue with an argument", C(u"6", {N(1)}), 9},
        {"return with two", C(u"36", {N(1), N(2)}), 9},
        {"if with none", C(u"22"), 9},
        {"if with four", C(u"22", {B(true), N(1), N(2), N(3)}), 9},
        {"sequence of nothing", C(u"13"), 9},
        {"sequence meeting break", C(u"13", {N(1), C(u"4"), N(2)}), 10},
        {"list of a number", C(u"5", {N(1)}), 10},
        {"method call, name not text", C(u"2", {S(u"x"), N(1), C(u"7")}), 10},
        {"method call, arguments not an array", C(u"2", {S(u"x"), S(u"toString"), N(1)}), 10},
        {"method call on null", C(u"2", {Null(), S(u"toString"), C(u"7")}), 7},
        // Same length, ends and first half as "toUpperCase".
        {"method call, a name off late", C(u"2", {S(u"x"), S(u"toUppexCase"), C(u"7")}), 17},
        {"switch without lists", C(u"38", {N(1), N(2), C(u"7")}), 9},
        {"function with one argument", C(u"51", {S(u"f")}), 9},
        {"function, parameters not an array", C(u"51", {S(u"f"), N(1)}), 10},
        {"conditional with two", C(u"39", {B(true), N(1)}), 9},
    };
    for (const auto& c : cases) {
        const Outcome outcome = interpreter.evaluate(c.statement);
        EXPECT_EQ(outcome.code, c.code) << c.name;
        EXPECT_EQ(outcome.value, ZDMPUndefined()) << c.name;
    }
}

TEST(ZDMPControlCommands, ProduceControlValuesAndResults) {
    Interpreter interpreter;
    // Break and continue evaluate to the same values that breakValue and continueValue return.
    EXPECT_EQ(interpreter.value(C(u"4")), ZDMPControlValue::breakValue());
    EXPECT_EQ(interpreter.value(C(u"6")), ZDMPControlValue::continueValue());
    // A return carries its argument's evaluated result, 3 here, and a bare return carries
    // undefined.
    const ZDMPValueRef returnValue = interpreter.value(C(u"36", {C(u"0", {N(1), N(2)})}));
    const auto* returned = ZDMPAs<ZDMPControlValue>(returnValue);
    ASSERT_TRUE(returned);
    EXPECT_EQ(returned->type(), u"return");
    EXPECT_EQ(number(returned->data()), 3);
    const ZDMPValueRef empty = interpreter.value(C(u"36"));
    EXPECT_EQ(ZDMPAs<ZDMPControlValue>(empty)->data(), ZDMPUndefined());
    // A sequence yields its last value. A false if takes its third argument, or gives undefined
    // when there is none.
    EXPECT_EQ(number(interpreter.value(C(u"13", {N(1), N(2)}))), 2);
    EXPECT_EQ(text(interpreter.value(C(u"2", {N(12), S(u"toString"), C(u"7")}))), u"12");
    EXPECT_EQ(number(interpreter.value(C(u"22", {B(false), N(1), N(2)}))), 2);
    EXPECT_EQ(interpreter.value(C(u"22", {B(false), N(1)})), ZDMPUndefined());
    // A list stops at the first control value and returns it, so the break after the continue is
    // never reached.
    EXPECT_EQ(interpreter.value(C(u"5", {List({N(1), C(u"6"), C(u"4")})})),
              ZDMPControlValue::continueValue());
    EXPECT_EQ(number(interpreter.value(C(u"9", {List({N(1), N(3)})}))), 3);
}

TEST(ZDMPControlCommands, AMethodCallEvaluatesReceiverNameAndArgumentsInOrder) {
    // Each part appends its letter to "log" before giving its value.
    const auto logged = [](const char16_t* letter, ZDMPValueRef value) {
        return C(u"13", {Assign(u"log", C(u"0", {Var(u"log"), S(letter)})), std::move(value)});
    };
    const ZDMPValueRef receiver = logged(u"r", S(u"abc"));
    // Whether the arguments are written in place or given as one list value, log reads "rna":
    // receiver, then name, then arguments. charAt(1) on "abc" gives "b". A name that is not text
    // still lets all three parts run before the call fails with code 10.
    const struct {
        const char* name;
        ZDMPValueRef call;
        int64_t code;
    } rows[] = {
        {"arguments written in place",
         C(u"2", {receiver, logged(u"n", S(u"charAt")), C(u"7", {logged(u"a", N(1))})}), 0},
        {"arguments as a list value",
         C(u"2", {receiver, logged(u"n", S(u"charAt")), logged(u"a", C(u"7", {N(1)}))}), 0},
        // The name's kind is checked once everything is evaluated.
        {"a name that is no text", C(u"2", {receiver, logged(u"n", N(1)), C(u"7", {logged(u"a", N(1))})}),
         10},
    };
    for (const auto& row : rows) {
        Interpreter interpreter;
        interpreter.scope->addValue(S(u""), u"log");
        const Outcome outcome = interpreter.evaluate(row.call);
        EXPECT_EQ(outcome.code, row.code) << row.name;
        if (row.code == 0) {
            EXPECT_EQ(text(outcome.value), u"b") << row.name;
        }
        EXPECT_EQ(text(interpreter.scope->valueForName(u"log")), u"rna") << row.name;
    }
}

TEST(ZDMPControlCommands, AnIfBranchWrittenAsAListCostsWhatMakingTheListWould) {
    const ZDMPValueRef taken = C(u"22", {B(true), List({Assign(u"x", N(1)), Assign(u"x", N(2))})});
    struct Result {
        int64_t code;
        int32_t evaluations;
        std::u16string x;
        bool operator==(const Result&) const = default;
    };
    // With `room` evaluations and `bytes` of allocation left, `nesting` levels deep.
    const auto run = [&](int64_t room, double bytes, int nesting) {
        Interpreter interpreter;
        interpreter.scope->addValue(N(0), u"x");
        ZDMPValueRef statement = taken;
        for (int i = 0; i < nesting; ++i) statement = C(u"34", {statement});
        ZDMPRunBudget& budget = interpreter.scope->budget();
        interpreter.runtime.resetInstructionCount();
        budget.countEvaluations(ZDMPRunBudget::kMaximumEvaluations - room);
        {
            const ZDMPRunBudget::Activation activation(&budget);
            ZDMPRunBudget::leaveRoom(bytes, nullptr);
        }
        Error error;
        ZDMPEvaluator::evaluateStatement(statement, interpreter.scope, &error);
        return Result{error.code, interpreter.runtime.getInstructionCount(nullptr),
                      text(interpreter.scope->valueForName(u"x"))};
    };
    // Counts: the if, its condition, the list, and three for each assignment.
    const int32_t full = ZDMPRunBudget::kMaximumEvaluations;
    // 1+1+1+3+3 = 9 evaluations. With 9 the run completes and x is 2. With 8 the second assignment
    // is cut short and x stays 1. With 3 or 2 no assignment finishes. Each short run fails with
    // code 18.
    EXPECT_EQ(run(9, 1000, 0), (Result{0, full, u"2"}));
    EXPECT_EQ(run(8, 1000, 0), (Result{18, full, u"1"}));
    EXPECT_EQ(run(3, 1000, 0), (Result{18, full, u"0"}));
    EXPECT_EQ(run(2, 1000, 0), (Result{18, full, u"0"}));
    // The list's two slots.
    EXPECT_EQ(run(1000, 2 * sizeof(ZDMPValueRef), 0), (Result{0, full - 991, u"2"}));
    EXPECT_EQ(run(1000, 2 * sizeof(ZDMPValueRef) - 1, 0), (Result{18, full - 997, u"0"}));
    // The level the list enters.
    const Result deep[] = {{0, full - 482, u"2"}, {0, full - 481, u"2"}, {18, full - 486, u"0"}};
    for (int i = 0; i < 3; ++i) {
        const int nesting = ZDMPRunBudget::kMaximumNesting - 3 + i;
        EXPECT_EQ(run(1000, 1000, nesting), deep[i]) << nesting;
    }
}

TEST(ZDMPControlCommands, ABranchListRunsInTheCurrentScope) {
    Interpreter interpreter;
    // A list used as an if branch runs in the current scope, so the name it declares is still
    // there afterwards.
    interpreter.value(C(u"22", {B(true), List({Declare(u"inside"), Assign(u"inside", N(7))})}));
    EXPECT_EQ(number(interpreter.scope->valueForName(u"inside")), 7);

    // C(u"39") returns the list itself as an array value without running it, so "never" is not
    // declared.
    const ZDMPValueRef unrun = interpreter.value(C(u"39", {B(true), List({Declare(u"never")}), N(0)}));
    EXPECT_EQ(unrun->kind(), ZDMPValueKind::array);
    EXPECT_FALSE(interpreter.scope->hasName(u"never"));
}

TEST(ZDMPControlCommands, ABlockKeepsItsDeclarationsButOuterAssignmentsPersist) {
    Interpreter interpreter;
    interpreter.value(Declare(u"outer"));
    // The block's declaration of inner disappears when the block ends, but its assignment to the
    // outer name remains.
    interpreter.value(C(u"53", {Declare(u"inner"), Assign(u"outer", N(5)), Assign(u"inner", N(6))}));
    EXPECT_FALSE(interpreter.scope->hasName(u"inner"));
    EXPECT_EQ(number(interpreter.scope->valueForName(u"outer")), 5);
}

TEST(ZDMPControlCommands, AFunctionDeclarationReplacesAnOuterBinding) {
    Interpreter interpreter;
    // The global f starts as 1. A declaration evaluated in a child scope replaces that global
    // binding with a function whose defining scope is the child; calling it with 9 returns 9.
    interpreter.runtime.globalScope()->addValue(N(1), u"f");
    const auto inner = interpreter.scope->createChildScope();
    Error error;
    ZDMPEvaluator::evaluateStatement(C(u"50", {S(u"f"), C(u"7", {S(u"a")}), C(u"36", {Var(u"a")})}), inner,
                                     &error);
    EXPECT_FALSE(ZDMPFailed(error));
    const auto* function = ZDMPAs<ZDMPFunctionValue>(interpreter.runtime.globalScope()->valueForName(u"f"));
    ASSERT_TRUE(function);
    EXPECT_EQ(function->parameterNames(), std::vector<std::u16string>{u"a"});
    EXPECT_EQ(function->definingScope(), inner);
    EXPECT_EQ(number(interpreter.value(C(u"f", {N(9)}))), 9);

    // An anonymous function binds no name, and its text is empty.
    const ZDMPValueRef anonymous = interpreter.value(C(u"51", {S(u""), C(u"7")}));
    EXPECT_EQ(text(anonymous), u"");
    EXPECT_FALSE(interpreter.scope->hasName(u""));
}

TEST(ZDMPControlCommands, SwitchComparesStrictlyAndFallsThrough) {
    const ZDMPValueRef cases = C(u"7", {N(1), N(2)});
    const auto switchOn = [&](ZDMPValueRef discriminant, ZDMPValueRef matchedBody) {
        return C(u"38", {std::move(discriminant), cases,
                         List({Assign(u"log", C(u"0", {Var(u"log"), S(u"1")})), std::move(matchedBody),
                               Assign(u"log", C(u"0", {Var(u"log"), S(u"d")}))})});
    };
    const ZDMPValueRef recordTwo = Assign(u"log", C(u"0", {Var(u"log"), S(u"2")}));
    // The list holds one item per case, plus a final item that runs when no case matches. A match
    // runs its item and everything after it. The text "2" matches no case, because the comparison
    // is strict. A break ends the switch quietly, while a continue is passed out.
    const struct {
        const char* name;
        ZDMPValueRef discriminant;
        ZDMPValueRef body2;
        std::u16string log;
        ZDMPValueKind result;
    } rows[] = {
        {"2 without break", N(2), recordTwo, u"2d", ZDMPValueKind::undefined},
        {"text 2", S(u"2"), recordTwo, u"d", ZDMPValueKind::undefined},
        {"1 falls through", N(1), recordTwo, u"12d", ZDMPValueKind::undefined},
        {"break", N(2), C(u"4"), u"", ZDMPValueKind::undefined},
        {"continue", N(2), C(u"6"), u"", ZDMPValueKind::control},
    };
    for (const auto& row : rows) {
        Interpreter interpreter;
        interpreter.scope->addValue(S(u""), u"log");
        const ZDMPValueRef result = interpreter.value(switchOn(row.discriminant, row.body2));
        EXPECT_EQ(text(interpreter.scope->valueForName(u"log")), row.log) << row.name;
        EXPECT_EQ(result->kind(), row.result) << row.name;
        if (row.result == ZDMPValueKind::control) {
            EXPECT_EQ(result, ZDMPControlValue::continueValue());
        }
    }

    // A return inside a case ends the switch, carries 5 out and skips the declaration after it. A
    // body statement that fails with code 10 makes the whole switch fail with that code.
    Interpreter interpreter;
    const ZDMPValueRef returned =
        interpreter.value(C(u"38", {N(1), C(u"7", {N(1)}), List({C(u"36", {N(5)}), Declare(u"skipped")})}));
    EXPECT_EQ(number(ZDMPAs<ZDMPControlValue>(returned)->data()), 5);
    EXPECT_FALSE(interpreter.scope->hasName(u"skipped"));
    EXPECT_EQ(interpreter.evaluate(C(u"38", {N(1), C(u"7", {N(1)}), List({C(u"3", {N(1), N(2)})})})).code,
              10);
}

}  // namespace
