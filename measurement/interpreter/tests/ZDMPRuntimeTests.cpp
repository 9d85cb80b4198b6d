/*
 * Tests the runtime that turns encoded entities into values, runs statements in a global scope and
 * charges every evaluation, nesting level and allocated byte to a budget that ends the run with
 * code 18. The entity and host-object conversion tests check each kind's default and each failure
 * code. The runtime tests mostly build a statement, leave a chosen amount of evaluation room,
 * nesting or bytes with `countEvaluations` and `leaveRoom`, and compare code, shown value and
 * count. Many pair a function whose return ends its body with one that has a trailing `0`, then
 * require the same results at every margin.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>

#include "measurement/interpreter/ZDMPCommandRegistrar.h"
#include "measurement/interpreter/ZDMPRuntimeEntityConverter.h"
#include "measurement/interpreter/tests/InterpreterTestSupport.h"
#include "measurement/interpreter/tests/ProgramText.h"

using namespace interpreter_test;

namespace {

// Decodes the bytes into an entity, converts it, and packs the value with the error's code and
// domain so one comparison covers both.
Outcome convert(const Data& bytes) {
    // A default `Error` reads as no failure, so a code of 0 after conversion means success.
    Error error;
    ZDMPValueRef value =
        ZDMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(entity(bytes).get(), &error);
    return {std::move(value), error.code, error.domain};
}

TEST(ZDMPRuntimeEntityConverter, ConvertsEntitiesByKind) {
    EXPECT_EQ(text(convert(textEntity("héllo")).value), u"h\u00e9llo");
    // A kind with no payload gets that kind's default: empty text here, NaN for kind 2 and false
    // for kind 3.
    EXPECT_EQ(text(convert(kindOnly(1)).value), u"");
    EXPECT_EQ(number(convert(numberEntity(2.5)).value), 2.5);
    EXPECT_TRUE(std::isnan(number(convert(kindOnly(2)).value)));
    EXPECT_EQ(convert(booleanEntity(true)).value, ZDMPBoolean(true));
    EXPECT_EQ(convert(kindOnly(3)).value, ZDMPBoolean(false));

    // The statement's arguments are converted recursively, so the second one keeps its text.
    const Outcome statement = convert(statementEntity("0", {numberEntity(1), textEntity("x")}));
    ASSERT_EQ(statement.code, 0);
    const auto* converted = ZDMPAs<ZDMPStatementValue>(statement.value);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->functionName(), u"0");
    ASSERT_EQ(converted->arguments().size(), 2u);
    EXPECT_EQ(text(converted->arguments()[1]), u"x");
    // A statement with no argument entities still converts, with an empty argument list.
    EXPECT_TRUE(ZDMPAs<ZDMPStatementValue>(convert(statementEntity("44", {})).value)->arguments().empty());

    // Each case must fail with its code and an undefined value; a bad entity nested in a statement
    // fails the whole statement with the same code as a bad top-level entity.
    const struct {
        const char* name;
        Data bytes;
        int64_t code;
    } failures[] = {
        {"kind 0", kindOnly(0), 12},
        {"no kind", Data{}, 12},
        {"kind 5", kindOnly(5), 12},
        {"statement without command", statementEntity(std::nullopt, {numberEntity(1)}), 14},
        {"unknown kind inside", statementEntity("0", {numberEntity(1), kindOnly(9)}), 12},
    };
    for (const auto& c : failures) {
        const Outcome outcome = convert(c.bytes);
        EXPECT_EQ(outcome.code, c.code) << c.name;
        EXPECT_EQ(outcome.value, ZDMPUndefined()) << c.name;
    }
}

TEST(ZDMPRuntime, RunsAProgramInTheGlobalScope) {
    ZDMPRuntime runtime;
    Error error;
    // An empty program yields undefined without failing.
    EXPECT_EQ(runtime.executeStatements({}, &error), ZDMPUndefined());
    EXPECT_FALSE(ZDMPFailed(error));

    // The run returns the value of its last statement, so `x` is declared, given the result of the
    // nested statement over 40 and 2, and then read back as 42.
    const ZDMPValueRef result = runtime.executeStatements(
        {entity(statementEntity("41", {textEntity("x")})),
         entity(statementEntity(
             "3", {textEntity("x"), statementEntity("0", {numberEntity(40), numberEntity(2)})})),
         entity(statementEntity("15", {textEntity("x")}))},
        &error);
    EXPECT_FALSE(ZDMPFailed(error));
    EXPECT_EQ(number(result), 42);
    EXPECT_EQ(number(runtime.globalScope()->valueForName(u"x")), 42);

    // Each `getRunScope` call returns a fresh scope over the global one: a name added to one run
    // scope is not seen by the next, while the global `x` is visible in both.
    const auto run = runtime.getRunScope();
    run->addValue(N(1), u"local");
    EXPECT_FALSE(runtime.getRunScope()->hasName(u"local"));
    EXPECT_TRUE(run->hasName(u"x"));
}

TEST(ZDMPRuntime, AFailureEndsTheRun) {
    ZDMPRuntime runtime;
    Error error;
    const ZDMPValueRef result =
        runtime.executeStatements({entity(statementEntity("3", {textEntity("undeclared"), numberEntity(1)})),
                                   entity(statementEntity("41", {textEntity("after")}))},
                                  &error);
    // The first statement fails with code 2, which ends the run, so the second statement never
    // declares `after`.
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(result, ZDMPUndefined());
    EXPECT_FALSE(runtime.globalScope()->hasName(u"after"));

    // The error is cleared before reuse, otherwise it would still carry code 2 from the failed
    // run.
    error = Error();
    runtime.executeStatements({entity(kindOnly(0))}, &error);
    EXPECT_EQ(error.code, 12);
}

TEST(ZDMPRuntime, TheMillionthEvaluationSucceedsAndTheNextFailsBeforeAnyWork) {
    Interpreter interpreter;
    const ZDMPValueRef one = N(1);
    // Runs kMaximumEvaluations - 1 single evaluations, which is 999,999 when the limit is one
    // million, as the count below confirms.
    for (int i = 1; i < ZDMPRunBudget::kMaximumEvaluations; ++i) {
        ASSERT_EQ(ZDMPEvaluator::evaluateStatement(one, interpreter.scope, nullptr), one);
    }
    EXPECT_EQ(interpreter.runtime.getInstructionCount(nullptr), 999999);
    // The declaration costs 2 evaluations. The first is the millionth and is allowed; the second
    // exceeds the budget and fails with 18 before the declaration takes effect, so `last` does not
    // exist.
    EXPECT_EQ(interpreter.evaluate(Declare(u"last")).code, 18);
    EXPECT_FALSE(interpreter.scope->hasName(u"last"));

    // Resetting the count restores the full budget, and the same declaration then succeeds and
    // charges exactly its 2 evaluations.
    interpreter.runtime.resetInstructionCount();
    EXPECT_EQ(interpreter.runtime.getInstructionCount(nullptr), 0);
    EXPECT_EQ(interpreter.evaluate(Declare(u"after")).code, 0);
    EXPECT_EQ(interpreter.runtime.getInstructionCount(nullptr), 2);
}

TEST(ZDMPRuntime, NoScopeHoldsTheStatementCount) {
    Interpreter interpreter;
    // One evaluation for the statement and one per element gives 4.
    interpreter.value(C(u"13", {N(1), N(2), N(3)}));
    const int32_t count = interpreter.runtime.getInstructionCount(nullptr);
    EXPECT_EQ(count, 4);
    EXPECT_FALSE(interpreter.scope->hasName(u"runtime.counter"));
    // No scope holds a name for the count, so assigning `runtime.counter` fails as an undeclared
    // name.
    EXPECT_EQ(interpreter.evaluate(Assign(u"runtime.counter", N(0))).code, 2);
    interpreter.scope->setValue(N(0), u"runtime.counter");
    interpreter.runtime.globalScope()->addValue(N(0), u"runtime.counter");
    // Writing a scope variable of that name, locally or globally, does not reset the count: it
    // only grows by 3 from the calls above.
    EXPECT_EQ(interpreter.runtime.getInstructionCount(nullptr), count + 3);
}

// A method's written argument list counts as the array literal it is, whether or not an array is made
// for it: one for the list, one per element, then one per argument the method takes.
TEST(ZDMPRuntime, AMethodCallCountsItsWrittenArgumentList) {
    struct Row {
        const char* what;
        ZDMPValueRef statement;
        int64_t evaluations;
    };
    // Builds a call of `concat` on the text `ab` with the given argument list as its last
    // argument.
    const auto concat = [](ZDMPValueRef list) { return C(u"2", {S(u"ab"), S(u"concat"), std::move(list)}); };
    // For the second row: 1 for the call, 1 for the receiver, 1 for the method name, 1 for the
    // list, 2 for its elements and 2 for the arguments the method takes gives 8.
    const Row rows[] = {
        {"no arguments", concat(C(u"7")), 4},
        {"two written arguments", concat(C(u"7", {S(u"c"), S(u"d")})), 8},
        {"an argument computed", concat(C(u"7", {C(u"0", {S(u"c"), S(u"d")})})), 8},
        {"the list held by a variable", concat(Var(u"list")), 7},
    };
    for (const Row& row : rows) {
        Interpreter interpreter;
        // Every row gets a fresh interpreter, so its count starts at 0 and `list` exists for the
        // last row.
        interpreter.scope->addValue(A({S(u"c"), S(u"d")}), u"list");
        interpreter.value(row.statement);
        EXPECT_EQ(interpreter.runtime.getInstructionCount(nullptr), row.evaluations) << row.what;
    }
}

// Arithmetic over variables that hold numbers takes a shorter way than over variables holding
// booleans: both must give the same value, count the same evaluations and fail at the same point of
// the budget and of the nesting.
TEST(ZDMPRuntime, ArithmeticCountsAndFailsTheSameWhateverItsVariablesHold) {
    struct Row {
        const char* what;
        ZDMPValueRef statement;
        int64_t evaluations;
    };
    // Each `evaluations` value is the exact cost with numbers. In the loop row, y runs 0, 1, 2, 3,
    // 4 while x is 1, so the condition is checked five times and the body and increment run four
    // times: 3 + 20 + 24 + 28 = 75.
    const Row rows[] = {
        {"a sum", C(u"0", {Var(u"x"), Var(u"y")}), 5},
        {"a comparison of a product", C(u"23", {C(u"26", {Var(u"x"), N(3)}), Var(u"y")}), 7},
        {"a negation", C(u"27", {Var(u"x")}), 3},
        {"an assignment", Assign(u"x", C(u"37", {Var(u"x"), N(1)})), 6},
        {"a loop",
         C(u"42", {C(u"23", {Var(u"y"), N(4)}), Assign(u"y", C(u"0", {Var(u"y"), Var(u"x")})), B(false),
                   List({Assign(u"z", C(u"26", {Var(u"z"), N(2)}))})}),
         // the loop, its first-run flag and body list, five conditions, four bodies and increments
         3 + 5 * 4 + 4 * 6 + 4 * 7},
    };
    struct Result {
        int64_t code;
        int32_t evaluations;
        std::u16string value;
        bool operator==(const Result&) const = default;
    };
    // With x = 1, y = 0, z = 1 as numbers or as the booleans true, false, true.
    const auto run = [](const ZDMPValueRef& statement, bool numbers, int64_t room, int nesting) {
        Interpreter interpreter;
        interpreter.scope->addValue(numbers ? N(1) : B(true), u"x");
        interpreter.scope->addValue(numbers ? N(0) : B(false), u"y");
        interpreter.scope->addValue(numbers ? N(1) : B(true), u"z");
        ZDMPValueRef nested = statement;
        // Each wrap adds one nesting level.
        for (int i = 0; i < nesting; ++i) nested = C(u"34", {nested});
        interpreter.runtime.resetInstructionCount();
        interpreter.scope->budget().countEvaluations(ZDMPRunBudget::kMaximumEvaluations - room);
        Error error;
        const ZDMPValueRef value = ZDMPEvaluator::evaluateStatement(nested, interpreter.scope, &error);
        return Result{error.code, interpreter.runtime.getInstructionCount(nullptr), shown(value)};
    };
    for (const Row& row : rows) {
        const Result enough = run(row.statement, true, row.evaluations, 0);
        EXPECT_EQ(enough.code, 0) << row.what;
        // With room equal to the row's cost, the run succeeds and uses the budget exactly to its
        // limit, which shows the stated cost is exact.
        EXPECT_EQ(enough.evaluations, ZDMPRunBudget::kMaximumEvaluations) << row.what;
        EXPECT_EQ(enough, run(row.statement, false, row.evaluations, 0)) << row.what;
        // One to three evaluations short must fail with 18 at the same point, whether the
        // variables hold numbers or booleans.
        for (int64_t room = row.evaluations - 3; room < row.evaluations; ++room) {
            const Result starved = run(row.statement, true, room, 0);
            EXPECT_EQ(starved.code, 18) << row.what << " " << room;
            EXPECT_EQ(starved, run(row.statement, false, room, 0)) << row.what << " " << room;
        }
        int failures = 0;
        // These seven depths run from kMaximumNesting - 6 to kMaximumNesting. At least one must
        // fail and at least one must pass, so the nesting limit falls inside this window.
        for (int nesting = ZDMPRunBudget::kMaximumNesting - 6; nesting <= ZDMPRunBudget::kMaximumNesting;
             ++nesting) {
            const Result deep = run(row.statement, true, 1000, nesting);
            failures += deep.code != 0;
            EXPECT_EQ(deep, run(row.statement, false, 1000, nesting)) << row.what << " " << nesting;
        }
        EXPECT_GT(failures, 0) << row.what;
        EXPECT_LT(failures, 7) << row.what;
    }
}

// `statement` run after `setup`, `nesting` levels deep, with `room` evaluations left in the budget:
// the failure code and the value shown.
std::pair<int64_t, std::u16string> runWithRoom(const ZDMPValueRef& setup, ZDMPValueRef statement,
                                               int64_t room, int nesting) {
    // Unlike the other runners, this one does not reset the instruction count, so only the code
    // and shown value are compared.
    Interpreter interpreter;
    interpreter.value(setup);
    for (int i = 0; i < nesting; ++i) statement = C(u"34", {statement});
    // Charges all but `room` evaluations, so the statement and its nesting run with exactly `room`
    // left.
    interpreter.scope->budget().countEvaluations(ZDMPRunBudget::kMaximumEvaluations - room);
    Error error;
    const ZDMPValueRef value = ZDMPEvaluator::evaluateStatement(statement, interpreter.scope, &error);
    return {error.code, shown(value)};
}

TEST(ZDMPRuntime, AMethodCallWithoutArgumentsCountsItsEmptyList) {
    // x.toString() against x.toString(1): the element costs one more count and no deeper level.
    const auto call = [](ZDMPValueList arguments) {
        // Builds `x.toString(...)` with the given written arguments.
        return C(u"2", {Var(u"x"), S(u"toString"), C(u"7", std::move(arguments))});
    };
    const auto run = [](const ZDMPValueRef& statement, int64_t room, int nesting) {
        // The setup declares `x` and assigns it 12 before the call is measured.
        return runWithRoom(C(u"13", {Declare(u"x"), Assign(u"x", N(12))}), statement, room, nesting);
    };
    const ZDMPValueRef none = call({});
    const ZDMPValueRef one = call({N(1)});
    // Returns the smallest room, from 1 up to 20, at which the call succeeds. A call that never
    // succeeds returns 20.
    const auto leastRoom = [&](const ZDMPValueRef& statement) {
        int64_t room = 1;
        while (run(statement, room, 0).first != 0 && room < 20) ++room;
        return room;
    };
    EXPECT_EQ(run(none, 1000, 0), std::pair(int64_t{0}, std::u16string(u"'12'")));
    // The one written argument needs exactly one more evaluation than the empty list.
    EXPECT_EQ(leastRoom(none) + 1, leastRoom(one));
    int failures = 0;
    for (int nesting = ZDMPRunBudget::kMaximumNesting - 6; nesting <= ZDMPRunBudget::kMaximumNesting;
         ++nesting) {
        const auto deep = run(none, 1000, nesting);
        failures += deep.first != 0;
        // Adding an argument must not change the depth at which the call fails.
        EXPECT_EQ(deep, run(one, 1000, nesting)) << nesting;
    }
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, 7);
}

TEST(ZDMPRuntime, AReturnEndingTheBodyCostsAsOneBeforeOtherStatements) {
    // f(a) { return <value>; } against f(a) { return <value>; 0; }, whose return ends the body early.
    const struct {
        const char* what;
        ZDMPValueRef returned;
    } rows[] = {
        {"a parameter", C(u"36", {Var(u"a")})},
        {"a sum", C(u"36", {C(u"0", {Var(u"a"), N(1)})})},
        {"nothing", C(u"36")},
        {"a return of a return", C(u"36", {C(u"36", {Var(u"a")})})},
        {"a failing value", C(u"36", {C(u"0", {Var(u"a"), N(1), N(2)})})},
    };
    const auto run = [](const ZDMPValueRef& declaration, int64_t room, int nesting) {
        // Every row calls `f(3)` after the declaration, so only the body's ending differs between
        // the compared runs.
        return runWithRoom(declaration, C(u"f", {N(3)}), room, nesting);
    };
    for (const auto& row : rows) {
        // `last` ends its body with the return; `early` puts a `0` after it that the return never
        // reaches.
        const ZDMPValueRef last = C(u"50", {S(u"f"), C(u"7", {S(u"a")}), row.returned});
        const ZDMPValueRef early = C(u"50", {S(u"f"), C(u"7", {S(u"a")}), row.returned, N(0)});
        EXPECT_EQ(run(last, 1000, 0), run(early, 1000, 0)) << row.what;
        // Rooms 1 to 11 cover failures in the declaration, the call and the body, and every
        // outcome must match.
        for (int64_t room = 1; room < 12; ++room)
            EXPECT_EQ(run(last, room, 0), run(early, room, 0)) << row.what << " " << room;
        for (int nesting = ZDMPRunBudget::kMaximumNesting - 8; nesting <= ZDMPRunBudget::kMaximumNesting;
             ++nesting)
            EXPECT_EQ(run(last, 1000, nesting), run(early, 1000, nesting)) << row.what << " " << nesting;
    }
}

TEST(ZDMPRuntime, ARecursionOverNumbersCostsAndFailsAsItsStatementsWould) {
    // f(n, k) { if (<guard>) { return <base>; } return <value>; } against the same body with a 0
    // after its last return, whose calls run every statement the long way.
    const auto n = Var(u"n");
    const auto k = Var(u"k");
    // Builds the guard `n` against a limit, as the row names call it.
    const auto less = [&](double limit) { return C(u"23", {n, N(limit)}); };
    // Builds a recursive call of `f` with first argument n - step, per the row names, followed by
    // any extra arguments, such as `k`.
    const auto f = [&](double step, ZDMPValueList more = {}) {
        ZDMPValueList arguments = {C(u"37", {n, N(step)})};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return C(u"f", std::move(arguments));
    };
    // g(x) of a shape that is not worked out on numbers: a declaration, or a text made.
    const ZDMPValueRef declaring = C(u"50", {S(u"g"), C(u"7", {S(u"x")}), C(u"41", {S(u"t")}),
                                             Assign(u"t", Var(u"x")), C(u"36", {Var(u"t")})});
    const ZDMPValueRef lessThree =
        C(u"50", {S(u"h"), C(u"7", {S(u"x")}), C(u"36", {C(u"37", {Var(u"x"), N(3)})})});
    const ZDMPValueRef texting =
        C(u"50", {S(u"g"), C(u"7", {S(u"x")}), C(u"36", {C(u"0", {S(u"s"), Var(u"x")})})});
    const struct {
        const char* what;
        ZDMPValueRef setup;
        ZDMPValueRef guard;
        ZDMPValueRef base;
        ZDMPValueRef value;
    } rows[] = {
        {"two calls", C(u"44"), less(2), n, C(u"0", {f(1, {k}), f(2, {k})})},
        {"a callee of another shape", declaring, less(1), k, C(u"0", {C(u"g", {n}), f(1, {k})})},
        {"a text on the way", texting, less(1), k, C(u"0", {C(u"g", {n}), f(1, {k})})},
        {"a comparison returned", C(u"44"), less(1), C(u"18", {n, k}), C(u"0", {f(1, {k}), N(1)})},
        {"an argument missing", C(u"44"), less(1), k, C(u"0", {f(1), N(1)})},
        {"a guard on a call", lessThree, C(u"23", {C(u"h", {n}), N(1)}), N(7), C(u"26", {f(1, {k}), N(2)})},
    };
    struct Result {
        int64_t code;
        std::u16string value;
        int32_t evaluations;
        bool operator==(const Result&) const = default;
    };
    // With `room` evaluations, `nesting` levels and `bytes` of the allocation budget left.
    const auto run = [](const ZDMPValueRef& setup, const ZDMPValueRef& declaration, int64_t room, int nesting,
                        double bytes = ZDMPRunBudget::kMaximumAllocationBytes) {
        Interpreter interpreter;
        interpreter.value(setup);
        interpreter.value(declaration);
        ZDMPValueRef call = C(u"f", {N(9), N(1)});
        for (int i = 0; i < nesting; ++i) call = C(u"34", {call});
        // The count is reset before room is set, so `evaluations` in the result reflects only this
        // call plus the charged remainder.
        interpreter.runtime.resetInstructionCount();
        interpreter.scope->budget().countEvaluations(ZDMPRunBudget::kMaximumEvaluations - room);
        {
            // Allocation room is set through an activation of this interpreter's budget, which
            // `leaveRoom` acts on; the activation's scope ends before the call.
            const ZDMPRunBudget::Activation activation(&interpreter.scope->budget());
            ZDMPRunBudget::leaveRoom(bytes, nullptr);
        }
        Error error;
        const ZDMPValueRef value = ZDMPEvaluator::evaluateStatement(call, interpreter.scope, &error);
        return Result{error.code, shown(value), interpreter.runtime.getInstructionCount(nullptr)};
    };
    for (const auto& row : rows) {
        const ZDMPValueRef parameters = C(u"7", {S(u"n"), S(u"k")});
        // The guard statement's body is a one-element list holding the base-case return.
        const ZDMPValueRef guard = C(u"22", {row.guard, List({C(u"36", {row.base})})});
        const ZDMPValueRef last = C(u"50", {S(u"f"), parameters, guard, C(u"36", {row.value})});
        const ZDMPValueRef early = C(u"50", {S(u"f"), parameters, guard, C(u"36", {row.value}), N(0)});
        const int64_t room = 100000;
        const Result enough = run(row.setup, last, room, 0);
        EXPECT_EQ(enough.code, 0) << row.what;
        EXPECT_EQ(enough, run(row.setup, early, room, 0)) << row.what;
        // The charged part is subtracted from the final count to give `used`, the call's own cost.
        // For example, with room 100,000 and a final count of max - 100,000 + 250, `used` is 250.
        const int64_t used = enough.evaluations - (ZDMPRunBudget::kMaximumEvaluations - room);
        // The 40 budgets just below `used` make each run fail at a different late evaluation, and
        // both forms must fail identically.
        for (int64_t starved = used - 40; starved < used; ++starved)
            EXPECT_EQ(run(row.setup, last, starved, 0), run(row.setup, early, starved, 0))
                << row.what << " " << starved;
        EXPECT_EQ(run(row.setup, last, used / 2, 0), run(row.setup, early, used / 2, 0)) << row.what;
        int failures = 0;
        // The recursion is deep, so the nesting window is 81 levels wide; the limit must be
        // reached somewhere inside it.
        for (int nesting = ZDMPRunBudget::kMaximumNesting - 80; nesting <= ZDMPRunBudget::kMaximumNesting;
             ++nesting) {
            const Result deep = run(row.setup, last, room, nesting);
            failures += deep.code != 0;
            EXPECT_EQ(deep, run(row.setup, early, room, nesting)) << row.what << " " << nesting;
        }
        EXPECT_GT(failures, 0) << row.what;
        EXPECT_LT(failures, 81) << row.what;
        // Each branch taken charges its list's slot.
        for (double bytes = 0; bytes < 80 * sizeof(ZDMPValueRef); bytes += sizeof(ZDMPValueRef))
            EXPECT_EQ(run(row.setup, last, room, 0, bytes), run(row.setup, early, room, 0, bytes))
                << row.what << " " << bytes;
    }
}

TEST(ZDMPRuntime, ARecursionOverNumbersCallsWhatItsCalleesNameFindsNow) {
    // g() { return 1 } outside, f(n) { return g(n) + 0 }; then a nearer g() { return 2 } declared.
    Interpreter interpreter;
    // Builds an anonymous function with no parameters that returns `value`.
    const auto g = [](double value) { return C(u"51", {S(u"g"), C(u"7"), C(u"36", {N(value)})}); };
    Error error;
    // `g` is declared and assigned in the global scope, outside the interpreter's own scope where
    // `f` is declared.
    ZDMPEvaluator::evaluateStatement(C(u"41", {S(u"g")}), interpreter.runtime.globalScope(), &error);
    ZDMPEvaluator::evaluateStatement(Assign(u"g", g(1)), interpreter.runtime.globalScope(), &error);
    ASSERT_FALSE(ZDMPFailed(error));
    interpreter.value(
        C(u"50", {S(u"f"), C(u"7", {S(u"n")}), C(u"36", {C(u"0", {C(u"g", {Var(u"n")}), N(0)})})}));
    // `f` finds the outer `g`, so the result is 1 + 0.
    EXPECT_EQ(number(interpreter.value(C(u"f", {N(1)}))), 1);
    // Declaring `g` in the interpreter's scope shadows the global one. Since `f` resolves `g` at
    // each call, the next call returns 2.
    interpreter.value(Declare(u"g"));
    interpreter.value(Assign(u"g", g(2)));
    EXPECT_EQ(number(interpreter.value(C(u"f", {N(1)}))), 2);
    // Reassigning the nearer `g` is also seen by the next call.
    interpreter.value(Assign(u"g", g(3)));
    EXPECT_EQ(number(interpreter.value(C(u"f", {N(1)}))), 3);
}

TEST(ZDMPRuntime, ASortComparatorsNumericResultCostsAsItsValueWould) {
    // f(a, b) { return <order>; } against f(a, b) { return <order>; 0; }, which makes the value.
    const auto a = Var(u"a");
    const auto b = Var(u"b");
    const struct {
        const char* what;
        ZDMPValueRef order;
        ZDMPValueList elements;
    } rows[] = {
        {"a difference", C(u"37", {a, b}), {N(3), N(1), N(2), N(-1), N(1)}},
        {"a reversed difference", C(u"37", {b, a}), {N(3), N(1), N(2)}},
        {"a comparison", C(u"18", {a, b}), {N(3), N(1), N(2)}},
        {"not a number", C(u"10", {C(u"37", {a, b}), N(0)}), {N(3), N(1), N(2)}},
        {"texts, the long way", C(u"37", {a, b}), {S(u"10"), S(u"9"), N(2)}},
        {"a nested sum", C(u"0", {C(u"37", {a, b}), C(u"26", {N(0), a})}), {N(2), N(1)}},
    };
    const auto run = [](const ZDMPValueRef& declaration, const ZDMPValueList& elements, int64_t room,
                        int nesting) {
        // Sorts an array literal of the row's elements with `f` as the comparator.
        return runWithRoom(declaration, C(u"2", {C(u"7", elements), S(u"sort"), C(u"7", {Var(u"f")})}), room,
                           nesting);
    };
    for (const auto& row : rows) {
        const ZDMPValueRef parameters = C(u"7", {S(u"a"), S(u"b")});
        const ZDMPValueRef last = C(u"50", {S(u"f"), parameters, C(u"36", {row.order})});
        const ZDMPValueRef early = C(u"50", {S(u"f"), parameters, C(u"36", {row.order}), N(0)});
        EXPECT_EQ(run(last, row.elements, 1000, 0), run(early, row.elements, 1000, 0)) << row.what;
        // Each row must sort without failing when room is ample.
        EXPECT_EQ(run(last, row.elements, 1000, 0).first, 0) << row.what;
        // Room up to 79 covers every comparator call for the five-element row, so each comparison
        // can be the one that runs out.
        for (int64_t room = 1; room < 80; ++room)
            EXPECT_EQ(run(last, row.elements, room, 0), run(early, row.elements, room, 0))
                << row.what << " " << room;
        for (int nesting = ZDMPRunBudget::kMaximumNesting - 10; nesting <= ZDMPRunBudget::kMaximumNesting;
             ++nesting) {
            EXPECT_EQ(run(last, row.elements, 1000, nesting), run(early, row.elements, 1000, nesting))
                << row.what << " " << nesting;
        }
    }
}

TEST(ZDMPRuntime, ACallOfArithmeticOverItsParametersCostsAsTheLongWay) {
    // f(a, b) { return <value>; } against f(a, b) { return <value>; 0; }, which makes a scope, binds
    // the parameters and evaluates the value, however f is called and whatever it is given.
    const auto a = Var(u"a");
    const auto b = Var(u"b");
    const auto f = Var(u"f");
    // Calls `method` on an array literal of `elements` with the written `arguments`.
    const auto arrayCall = [](ZDMPValueList elements, const char16_t* method, ZDMPValueList arguments) {
        return C(u"2", {C(u"7", std::move(elements)), S(method), C(u"7", std::move(arguments))});
    };
    const struct {
        const char* what;
        ZDMPValueRef value;
        ZDMPValueRef call;
        const char16_t* shown;
    } rows[] = {
        {"numbers", C(u"37", {a, b}), C(u"f", {N(7), N(2)}), u"5"},
        {"a comparison", C(u"18", {a, b}), C(u"f", {N(7), N(2)}), u"true"},
        {"a negation of a literal product", C(u"27", {C(u"26", {a, N(3)})}), C(u"f", {N(7)}), u"-21"},
        {"nested arithmetic", C(u"26", {C(u"37", {a, b}), C(u"0", {b, C(u"10", {a, N(2)})})}),
         C(u"f", {N(7), N(2)}), u"27.5"},
        {"a text argument", C(u"37", {a, b}), C(u"f", {S(u"7"), N(2)}), u"5"},
        {"a text argument left unread", C(u"26", {a, N(2)}), C(u"f", {N(7), S(u"x")}), u"14"},
        {"fewer arguments than parameters", C(u"37", {a, b}), C(u"f", {N(7)}), u"NaN"},
        {"more arguments than parameters", C(u"37", {a, b}), C(u"f", {N(7), N(2), N(1)}), u"5"},
        {"an argument to evaluate, left unread", C(u"26", {a, N(2)}),
         C(u"0", {C(u"f", {N(7), Assign(u"s", N(9))}), Var(u"s")}), u"23"},
        {"a map callback", C(u"37", {a, b}), arrayCall({N(4), N(5), N(6)}, u"map", {f}), u"[4|4|4]"},
        {"a map callback given a text", C(u"26", {a, N(2)}), arrayCall({N(4), S(u"x"), N(6)}, u"map", {f}),
         u"[8|NaN|12]"},
        {"a filter callback", C(u"18", {a, b}), arrayCall({N(0), N(5), N(1)}, u"filter", {f}), u"[5]"},
        {"a reduce callback", C(u"37", {a, b}), arrayCall({N(10), N(2), N(3)}, u"reduce", {f}), u"5"},
        {"a comparator", C(u"37", {b, a}), arrayCall({N(2), N(3), N(1)}, u"sort", {f}), u"[3|2|1]"},
    };
    const auto run = [](const ZDMPValueRef& declaration, const ZDMPValueRef& call, int64_t room,
                        int nesting) {
        // The setup declares `s` so the row that assigns it inside an unread argument can read it
        // afterwards.
        return runWithRoom(C(u"13", {Declare(u"s"), declaration}), call, room, nesting);
    };
    for (const auto& row : rows) {
        const ZDMPValueRef parameters = C(u"7", {S(u"a"), S(u"b")});
        const ZDMPValueRef last = C(u"50", {S(u"f"), parameters, C(u"36", {row.value})});
        const ZDMPValueRef early = C(u"50", {S(u"f"), parameters, C(u"36", {row.value}), N(0)});
        // Both bodies must give the row's expected value with ample room before their costs are
        // compared.
        EXPECT_EQ(run(last, row.call, 1000, 0), std::pair(int64_t{0}, std::u16string(row.shown))) << row.what;
        EXPECT_EQ(run(early, row.call, 1000, 0), std::pair(int64_t{0}, std::u16string(row.shown)))
            << row.what;
        for (int64_t room = 1; room < 60; ++room)
            EXPECT_EQ(run(last, row.call, room, 0), run(early, row.call, room, 0)) << row.what << " " << room;
        for (int nesting = ZDMPRunBudget::kMaximumNesting - 8; nesting <= ZDMPRunBudget::kMaximumNesting;
             ++nesting) {
            EXPECT_EQ(run(last, row.call, 1000, nesting), run(early, row.call, 1000, nesting))
                << row.what << " " << nesting;
        }
    }
}

TEST(ZDMPRuntime, ACallFromAnotherRuntimeCountsItsArgumentsThereAndItsBodyAtHome) {
    // A function defined in one runtime, called in another's scope: the caller's budget pays for
    // the arguments, the defining runtime's for the body, whichever way the call is made.
    const auto counts = [](const ZDMPValueRef& declaration, int64_t callerRoom, int64_t homeRoom) {
        Interpreter home;
        Interpreter caller;
        // The declaration yields the function object, which stays bound to the `home` runtime that
        // made it.
        const auto function = std::dynamic_pointer_cast<ZDMPFunctionValue>(home.value(declaration));
        for (auto [budget, room] :
             {std::pair(&home.scope->budget(), homeRoom), {&caller.scope->budget(), callerRoom}}) {
            // Both budgets start from zero before their room is set, so the counts compare only
            // this call.
            budget->reset();
            budget->countEvaluations(ZDMPRunBudget::kMaximumEvaluations - room);
        }
        Error error;
        // The call is made in the caller's scope, so argument costs go to the caller's budget and
        // the body's costs to the home budget.
        const ZDMPValueRef value = function->invokeWithArguments({N(7), N(2)}, caller.scope, &error);
        return std::tuple(error.code, shown(value), caller.scope->budget().instructionCount(),
                          home.scope->budget().instructionCount());
    };
    const ZDMPValueRef parameters = C(u"7", {S(u"a"), S(u"b")});
    const ZDMPValueRef difference = C(u"37", {Var(u"a"), Var(u"b")});
    const ZDMPValueRef last = C(u"51", {S(u"f"), parameters, C(u"36", {difference})});
    const ZDMPValueRef early = C(u"51", {S(u"f"), parameters, C(u"36", {difference}), N(0)});
    // With ample room on both sides, 7 - 2 shows `5`.
    EXPECT_EQ(std::get<1>(counts(last, 1000, 1000)), u"5");
    // Every pairing of caller room 0 to 3 and home room 0 to 9 must fail or succeed identically
    // for both bodies.
    for (int64_t callerRoom = 0; callerRoom < 4; ++callerRoom)
        for (int64_t homeRoom = 0; homeRoom < 10; ++homeRoom)
            EXPECT_EQ(counts(last, callerRoom, homeRoom), counts(early, callerRoom, homeRoom))
                << callerRoom << " " << homeRoom;
}

TEST(ZDMPRuntime, DeepNestingFailsInsteadOfOverflowingTheStack) {
    Interpreter interpreter;
    ZDMPValueRef statement = N(1);
    // 10,000 levels is far beyond the nesting limit, so evaluation must stop with 18 instead of
    // recursing that deep.
    for (int i = 0; i < 10000; ++i) statement = C(u"34", {statement});
    const Outcome outcome = interpreter.evaluate(statement);
    EXPECT_EQ(outcome.code, 18);
    EXPECT_EQ(outcome.value, ZDMPUndefined());

    // After that failure, the same interpreter still evaluates 400 levels, so a nesting failure
    // leaves it usable.
    ZDMPValueRef shallow = N(1);
    for (int i = 0; i < 400; ++i) shallow = C(u"34", {shallow});
    EXPECT_EQ(number(interpreter.value(shallow)), 1);

    // Destroying the 10,000-deep statement must not recurse as deep either.
    while (auto* outer = ZDMPAs<ZDMPStatementValue>(statement)) {
        // The inner statement is copied before `statement` is replaced, because that assignment
        // drops the outer statement and its argument list. Each step therefore frees one level
        // while the rest is still held.
        ZDMPValueRef inner = outer->arguments()[0];
        statement = std::move(inner);
    }
}

// Empty arrays, maps and functions take memory of their own: while a program keeps them, their
// storage counts against the allocation budget, so keeping them ends the run with code 18 within
// that budget's worth, long before the evaluations would (at about 570,000 of them). Made and let
// go in turn, they take nothing lasting and only the evaluations end the run.
TEST(ZDMPRuntime, TheStorageOfKeptValuesCountsAgainstTheAllocationBudget) {
    // Each with at least this many bytes of its own, the reference counts included.
    const struct {
        const char* kind;
        ZDMPValueRef make;
        double leastStorage;
    } makes[] = {
        {"arrays", C(u"7"), 250}, {"maps", C(u"8"), 250}, {"functions", C(u"51", {S(u""), C(u"7")}), 400}};
    for (const auto& [kind, make, leastStorage] : makes) {
        SCOPED_TRACE(kind);
        const ZDMPValueRef eight = C(u"7", ZDMPValueList(8, make));
        Interpreter keeping;
        // `kept` starts as an empty array in scope, so every pushed value stays reachable.
        keeping.scope->addValue(A(), u"kept");
        const Outcome kept = keeping.evaluate(
            C(u"42", {B(true), N(0), B(false), List({C(u"2", {Var(u"kept"), S(u"push"), eight})})}));
        EXPECT_EQ(kept.code, 18);
        const auto* keptArray = ZDMPAs<ZDMPArrayValue>(keeping.scope->valueForName(u"kept"));
        ASSERT_TRUE(keptArray);
        // Because kept values are charged, fewer fit than the allocation budget divided by
        // `leastStorage`.
        EXPECT_LT(static_cast<double>(keptArray->count()),
                  ZDMPRunBudget::kMaximumAllocationBytes / leastStorage);

        Interpreter dropping;
        dropping.scope->addValue(N(0), u"i");
        dropping.scope->addValue(U(), u"x");
        // Each pass increments `i` and overwrites `x`, so the previous eight values are released.
        const Outcome dropped = dropping.evaluate(C(u"42", {B(true), Assign(u"i", C(u"0", {Var(u"i"), N(1)})),
                                                            B(false), List({Assign(u"x", eight)})}));
        EXPECT_EQ(dropped.code, 18);
        // 8 * i is how many values were made. Since that exceeds what the allocation budget could
        // hold at once, released values must stop counting.
        EXPECT_GT(8 * number(dropping.scope->valueForName(u"i")),
                  ZDMPRunBudget::kMaximumAllocationBytes / leastStorage);
    }
}

TEST(ZDMPRuntime, EndlessRecursionFailsInsteadOfOverflowingTheStack) {
    Interpreter interpreter;
    // function f() { return [f()]; } f();
    interpreter.value(C(u"50", {S(u"f"), C(u"7"), C(u"36", {C(u"7", {C(u"f")})})}));
    const Outcome outcome = interpreter.evaluate(C(u"f"));
    EXPECT_EQ(outcome.code, 18);
    EXPECT_EQ(outcome.value, ZDMPUndefined());
}

TEST(ZDMPCommandRegistrar, UnknownCodesCallTheFunctionOfThatName) {
    Interpreter interpreter;
    // Code 99 has no evaluator and no function of that name yet, so the statement yields
    // undefined.
    EXPECT_EQ(interpreter.evaluate(C(u"99", {N(1)})).value, ZDMPUndefined());
    // This native function returns its first argument and is bound under the name `99`, which the
    // unknown code then calls.
    const auto echo = std::make_shared<NativeFunction>(u"99", [](const ZDMPValueList& a) { return a.at(0); });
    interpreter.scope->addValue(echo, u"99");
    interpreter.scope->addValue(N(5), u"five");
    // The argument is evaluated before the call, so 1 + 2 arrives as 3.
    EXPECT_EQ(number(interpreter.value(C(u"99", {C(u"0", {N(1), N(2)})}))), 3);
    // Calling a name bound to a number yields undefined without a failure code.
    const Outcome notAFunction = interpreter.evaluate(C(u"five"));
    EXPECT_EQ(notAFunction.code, 0);
    EXPECT_EQ(notAFunction.value, ZDMPUndefined());
}

TEST(ZDMPCommandRegistrar, ALaterRegistrationWins) {
    class Claims final : public ZDMPCommandEvaluator {
      public:
        // Claims an existing code and a new one, so registering it overrides one and adds the
        // other.
        std::vector<std::u16string> allSupportedCommands() const override { return {u"0", u"200"}; }
    };
    ZDMPCommandRegistrar registrar;
    // The address of the default evaluator is kept to show that registration replaces it.
    const ZDMPCommandEvaluator* before = &registrar.evaluatorFor(u"0");
    const auto claims = std::make_shared<Claims>();
    registrar.registerEvaluator(claims);
    EXPECT_NE(&registrar.evaluatorFor(u"0"), before);
    EXPECT_EQ(&registrar.evaluatorFor(u"0"), claims.get());
    EXPECT_EQ(&registrar.evaluatorFor(u"200"), claims.get());
    // Codes left unclaimed keep their default, and these two share one evaluator object.
    EXPECT_EQ(&registrar.evaluatorFor(u"37"), &registrar.evaluatorFor(u"26"));
}

TEST(ZDMPRuntimeEntityConverter, HostObjectsBecomeValues) {
    Dictionary dictionary;
    // The key `5` stays a property name while its integer value becomes a number.
    dictionary.set("5", Value(int64_t{1}));
    dictionary.set("flag", Value(true));
    dictionary.set("list", Value(Value::Array{Value("a"), Value(), Value(2.5)}));
    Error error;
    const ZDMPValueRef converted =
        ZDMPRuntimeEntityConverter::runtimeValueFromNSObject(Value(dictionary), &error);
    EXPECT_FALSE(ZDMPFailed(error));
    auto* map = ZDMPAs<ZDMPMapValue>(converted);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->valueForProperty(u"flag"), ZDMPBoolean(true));
    EXPECT_EQ(map->valueForProperty(u"5")->kind(), ZDMPValueKind::number);
    EXPECT_EQ(number(map->valueForProperty(u"5")), 1);
    // As text, the array shows its elements joined by commas, with the null element as an empty
    // item.
    EXPECT_EQ(text(map->valueForProperty(u"list")), u"a,,2.5");

    // A data element has no value form, so conversion fails with 13.
    ZDMPRuntimeEntityConverter::runtimeValueFromNSObject(Value(Value::Array{Value(Data{1})}), &error);
    EXPECT_EQ(error.code, 13);
    // A null host value becomes null, and a null error pointer is accepted.
    EXPECT_EQ(ZDMPRuntimeEntityConverter::runtimeValueFromNSObject(Value(), nullptr), ZDMPNull());
}

TEST(ZDMPRuntimeEntityConverter, ValuesBecomeHostObjects) {
    const struct {
        const char* name;
        ZDMPValueRef value;
        Value expected;
    } cases[] = {
        {"numeric text", S(u"42"), Value(42.0)},
        {"text", S(u"abc"), Value("abc")},
        {"empty text", S(u""), Value(0.0)},
        {"true", B(true), Value(1.0)},
        {"NaN", N(NAN), Value("NaN")},
        {"undefined", U(), Value("")},
        {"null", Null(), Value()},
        {"array", A({N(1), Null(), S(u"x")}), Value(Value::Array{Value(1.0), Value(), Value("x")})},
    };
    for (const auto& c : cases) {
        Error error;
        EXPECT_EQ(ZDMPRuntimeEntityConverter::objectFromRuntimeValue(c.value, &error), c.expected) << c.name;
        EXPECT_FALSE(ZDMPFailed(error)) << c.name;
    }
    auto map = ZDMPMapValue::make();
    // A property whose value is null is dropped from the dictionary, while `7` becomes the number
    // 7.
    map->setValue(Null(), u"gone");
    map->setValue(S(u"7"), u"kept");
    EXPECT_EQ(ZDMPRuntimeEntityConverter::objectFromRuntimeValue(map, nullptr),
              Value(Dictionary{{"kept", Value(7.0)}}));

    Error error;
    // A statement has no host form, so conversion fails with 5.
    ZDMPRuntimeEntityConverter::objectFromRuntimeValue(C(u"0"), &error);
    EXPECT_EQ(error.code, 5);

    const auto cyclic = ZDMPMapValue::make();
    // The map holds itself, so conversion must stop with 18 instead of descending forever.
    cyclic->setValue(cyclic, u"self");
    error = Error();
    ZDMPRuntimeEntityConverter::objectFromRuntimeValue(cyclic, &error);
    EXPECT_EQ(error.code, 18);
    // Emptying the map breaks its reference to itself, so its reference count can reach zero and
    // the map can be released.
    cyclic->propertyMap().removeAll();
}

}  // namespace
