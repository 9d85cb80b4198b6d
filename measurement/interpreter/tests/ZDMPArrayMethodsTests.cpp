/*
 * Tests of the interpreter's array methods, each driven through a program that calls a named
 * method on an array value, with the result, the array afterwards and the failure code checked.
 * The helpers build that call, program functions of named parameters and native callbacks that
 * count their calls, so a test can prove a callback never ran. Most tests walk a table of rows
 * through one shared Interpreter and build a fresh array for each row, so one row's changes never
 * reach the next. Later tests cover argument checks made before evaluation, failing and meddling
 * callbacks, and how sorting and growth are charged to the run budget.
 */
#include <gtest/gtest.h>

#include <random>

#include "measurement/interpreter/ZDMPArrayCommandEvaluator.h"
#include "measurement/interpreter/tests/InterpreterTestSupport.h"

using namespace interpreter_test;

namespace {

// The array class's marker for a slot with no element; placed in A(...) it makes a hole, which
// shown prints as _.
const ZDMPValueRef& hole() {
    return ZDMPArrayValue::emptyValue();
}

// A program calling `method` of `array` with the arguments as written.
ZDMPValueRef call(ZDMPValueRef array, std::u16string method, ZDMPValueList arguments) {
    // The method name goes as text and the arguments go unevaluated inside a command 7, so the
    // method itself decides whether and when they are evaluated.
    return C(u"2", {std::move(array), S(std::move(method)), C(u"7", std::move(arguments))});
}

// A program function of `parameters` returning `result`.
ZDMPValueRef function(std::vector<std::u16string> parameters, ZDMPValueRef result) {
    ZDMPValueList names;
    for (auto& name : parameters) names.push_back(S(std::move(name)));
    // An empty text as the name, the parameter names as texts, then `result` wrapped in command
    // 36.
    return C(u"51", {S(u""), C(u"7", std::move(names)), C(u"36", {std::move(result)})});
}

// A native callback counting its calls and answering `answer`.
std::shared_ptr<NativeFunction> counting(ZDMPValueRef answer) {
    // Every call returns the same `answer`; tests read `calls` afterwards to prove how often, or
    // that never, the callback ran.
    return std::make_shared<NativeFunction>(u"", [answer](const ZDMPValueList&) { return answer; });
}

TEST(ZDMPArrayMethods, CallbacksVisitThePresentElementsOfTheStartingCount) {
    Interpreter interpreter;
    // Yields twice `v`, as the first row's [2|_|6] shows.
    const auto doubled = function({u"v", u"i", u"a"}, C(u"26", {Var(u"v"), N(2)}));
    EXPECT_EQ(shown(interpreter.value(call(A({N(1), hole(), N(3)}), u"map", {doubled}))), u"[2|_|6]");
    // A hole at the end is not carried over: the result has count 2, not 3, while a hole in the
    // middle stays a hole.
    EXPECT_EQ(shown(interpreter.value(call(A({N(1), N(2), hole()}), u"map", {doubled}))), u"[2|4]");
    const auto never = counting(U());
    // An array of only holes maps to an empty array without a single callback call.
    EXPECT_EQ(shown(interpreter.value(call(A({hole(), hole()}), u"map", {never}))), u"[]");
    EXPECT_EQ(never->calls, 0);

    // The callback sees (value, index, the array) and pushes to it; only the first two are visited.
    const auto array = A({S(u"a"), S(u"b")});
    ZDMPValueList seen;
    // Records value and index as one text, marks with ! whether the third argument is the array
    // itself, and grows that array by one element per call.
    const auto pushing = std::make_shared<NativeFunction>(u"", [&](const ZDMPValueList& arguments) {
        seen.push_back(S(text(arguments[0]) + text(arguments[1]) + (arguments[2] == array ? u"!" : u"?")));
        array->appendElements({N(9)}, nullptr);
        return U();
    });
    EXPECT_EQ(interpreter.value(call(array, u"forEach", {pushing})), ZDMPUndefined());
    EXPECT_EQ(shown(A(seen)), u"['a0!'|'b1!']");
    // Two original elements plus one push for each of the two visits.
    EXPECT_EQ(array->count(), 4u);

    // Keeps `v` only when above zero, per the filter row's [1|2]; the hole and -1 are dropped.
    const auto positive = function({u"v"}, C(u"18", {Var(u"v"), N(0)}));
    EXPECT_EQ(shown(interpreter.value(call(A({N(1), N(-1), hole(), N(2)}), u"filter", {positive}))),
              u"[1|2]");
    EXPECT_EQ(text(interpreter.value(call(A({N(1), N(-1)}), u"every", {positive}))), u"false");
    EXPECT_EQ(text(interpreter.value(call(A({N(-1), N(1)}), u"some", {positive}))), u"true");
    // On an empty array every answers true and some answers false, neither calling its callback.
    EXPECT_EQ(text(interpreter.value(call(A(), u"every", {never}))), u"true");
    EXPECT_EQ(text(interpreter.value(call(A(), u"some", {never}))), u"false");
    EXPECT_EQ(never->calls, 0);
    // every stops at the first false result.
    const auto no = counting(B(false));
    EXPECT_EQ(text(interpreter.value(call(A({N(1), N(2)}), u"every", {no}))), u"false");
    // One call: the first element's false answer ended the walk before the second element.
    EXPECT_EQ(no->calls, 1);
}

TEST(ZDMPArrayMethods, ReductionsTakeTheirAccumulatorByTheRules) {
    Interpreter interpreter;
    const auto never = counting(U());
    // Joins `acc` and `v` as texts, so reducing 1,2,3 from the right onto '' gives '321'.
    const auto joined = function({u"acc", u"v"}, C(u"0", {Var(u"acc"), Var(u"v")}));
    // No start value on an array with no present element fails with 8; a given start value, even
    // undefined, is the result without a call, and a lone present element is returned uncalled; a
    // callback that is no function, or a control value as start, fails with 10, and zero or three
    // arguments fail with 9.
    const struct {
        std::shared_ptr<ZDMPArrayValue> array;
        std::u16string method;
        ZDMPValueList arguments;
        std::u16string result;
        int64_t code;
    } rows[] = {
        {A(), u"reduce", {never}, u"undefined", 8},
        {A({hole(), hole()}), u"reduceRight", {never}, u"undefined", 8},
        {A(), u"reduce", {never, N(0)}, u"0", 0},
        {A(), u"reduce", {never, U()}, u"undefined", 0},
        {A({hole(), hole(), S(u"x")}), u"reduce", {never}, u"'x'", 0},
        {A({N(1), N(2), N(3)}), u"reduceRight", {joined, S(u"")}, u"'321'", 0},
        {A({S(u"a"), hole(), S(u"b")}), u"reduce", {joined}, u"'ab'", 0},
        {A({S(u"a"), S(u"b"), hole()}), u"reduceRight", {joined}, u"'ba'", 0},
        {A({N(1)}), u"reduce", {N(1)}, u"undefined", 10},
        {A({N(1)}), u"reduce", {never, ZDMPControlValue::breakValue()}, u"undefined", 10},
        {A({N(1)}), u"reduce", {}, u"undefined", 9},
        {A({N(1)}), u"reduce", {never, N(0), N(0)}, u"undefined", 9},
    };
    for (const auto& row : rows) {
        const Outcome outcome = interpreter.evaluate(call(row.array, row.method, row.arguments));
        EXPECT_EQ(shown(outcome.value), row.result)
            << ZDMPUtf8(shown(row.array)) << " " << ZDMPUtf8(row.method);
        EXPECT_EQ(outcome.code, row.code) << ZDMPUtf8(shown(row.array));
    }
    // Never called in any row, including the one where the lone 'x' becomes the result.
    EXPECT_EQ(never->calls, 0);
}

TEST(ZDMPArrayMethods, SearchConversionAndCopyRows) {
    Interpreter interpreter;
    // Fresh arrays per row, since splice, shift, pop, push, unshift, reverse and sort change their
    // array and the after column checks each row's own one.
    const auto abc = [] { return A({S(u"a"), S(u"b"), S(u"c")}); };
    const auto five = [] { return A({N(1), N(2), N(3), N(4), N(5)}); };
    // Worked example from the join row: with separator 0, null and the hole give empty text, so 1,
    // null, hole, 2 join as '1'+'0'+''+'0'+''+'0'+'2' = '10002'.
    const struct {
        std::shared_ptr<ZDMPArrayValue> array;
        std::u16string method;
        ZDMPValueList arguments;
        std::u16string result;
        std::u16string after;
    } rows[] = {
        {A({S(u"1")}), u"indexOf", {N(1)}, u"-1", u"['1']"},
        {A({N(1), N(1)}), u"indexOf", {N(1), N(2)}, u"-1", u"[1|1]"},
        {A({N(1), N(1)}), u"indexOf", {N(1), N(-1)}, u"1", u"[1|1]"},
        {A({N(1), N(1)}), u"indexOf", {N(1), N(-9)}, u"0", u"[1|1]"},
        {A({hole(), U()}), u"indexOf", {}, u"1", u"[_|undefined]"},
        {A({N(NAN)}), u"indexOf", {N(NAN)}, u"-1", u"[NaN]"},
        {A({S(u"x"), S(u"y"), S(u"x")}), u"lastIndexOf", {S(u"x"), N(-1)}, u"2", u"['x'|'y'|'x']"},
        {A({S(u"x"), S(u"y"), S(u"x")}), u"lastIndexOf", {S(u"x"), N(1)}, u"0", u"['x'|'y'|'x']"},
        {A({S(u"x"), S(u"y"), S(u"x")}), u"lastIndexOf", {S(u"x"), N(-4)}, u"-1", u"['x'|'y'|'x']"},
        {A({S(u"x"), S(u"y"), S(u"x")}), u"lastIndexOf", {S(u"x"), N(NAN)}, u"2", u"['x'|'y'|'x']"},
        {A({S(u"x")}), u"lastIndexOf", {S(u"x"), N(99)}, u"0", u"['x']"},
        {A({hole()}), u"lastIndexOf", {}, u"-1", u"[_]"},
        {abc(), u"hasOwnProperty", {S(u"length")}, u"true", u"['a'|'b'|'c']"},
        {abc(), u"hasOwnProperty", {S(u"02")}, u"true", u"['a'|'b'|'c']"},
        {A({hole()}), u"hasOwnProperty", {N(0)}, u"false", u"[_]"},
        {abc(), u"join", {}, u"'a,b,c'", u"['a'|'b'|'c']"},
        {abc(), u"join", {U()}, u"'abc'", u"['a'|'b'|'c']"},
        {abc(), u"join", {Null()}, u"'abc'", u"['a'|'b'|'c']"},
        {A({N(1), Null(), hole(), N(2)}), u"join", {N(0)}, u"'10002'", u"[1|null|_|2]"},
        {A({N(1), N(2)}), u"toString", {}, u"'1,2'", u"[1|2]"},
        {five(), u"slice", {N(-2)}, u"[4|5]", u"[1|2|3|4|5]"},
        {five(), u"slice", {N(3), N(1)}, u"[]", u"[1|2|3|4|5]"},
        {five(), u"slice", {N(1), N(-1)}, u"[2|3|4]", u"[1|2|3|4|5]"},
        {A({hole(), N(1)}), u"slice", {}, u"[_|1]", u"[_|1]"},
        {five(), u"slice", {N(-INFINITY), N(INFINITY)}, u"[1|2|3|4|5]", u"[1|2|3|4|5]"},
        {abc(), u"splice", {N(1), N(1), S(u"x"), S(u"y")}, u"['b']", u"['a'|'x'|'y'|'c']"},
        {abc(), u"splice", {N(-1)}, u"['c']", u"['a'|'b']"},
        {abc(), u"splice", {}, u"[]", u"['a'|'b'|'c']"},
        {abc(), u"splice", {N(INFINITY), N(1)}, u"['a']", u"['b'|'c']"},
        {abc(), u"splice", {N(-INFINITY)}, u"['a'|'b'|'c']", u"[]"},
        {abc(), u"splice", {N(1e300), N(1)}, u"['a']", u"['b'|'c']"},
        {abc(), u"splice", {N(-5), N(-1), S(u"z")}, u"[]", u"['z'|'a'|'b'|'c']"},
        {abc(), u"splice", {N(2), N(1e300)}, u"['c']", u"['a'|'b']"},
        {A({N(1), hole()}), u"concat", {A({hole(), N(2)}), N(3)}, u"[1|_|_|2|3]", u"[1|_]"},
        {A({N(5)}), u"sort", {N(5)}, u"[5]", u"[5]"},
        {A({N(10), N(9), U(), hole(), N(1)}), u"sort", {}, u"[1|10|9|undefined|_]", u"[1|10|9|undefined|_]"},
        {abc(), u"reverse", {}, u"['c'|'b'|'a']", u"['c'|'b'|'a']"},
        {A(), u"pop", {}, u"undefined", u"[]"},
        {A(), u"shift", {}, u"undefined", u"[]"},
        {abc(), u"shift", {}, u"'a'", u"['b'|'c']"},
        {A(), u"push", {N(1), N(2)}, u"2", u"[1|2]"},
        {A({N(3)}), u"unshift", {N(1), N(2)}, u"3", u"[1|2|3]"},
        // A removed hole reads as undefined, never as the marker itself.
        {A({N(1), hole()}), u"pop", {}, u"undefined", u"[1]"},
        {A({hole(), N(1)}), u"shift", {}, u"undefined", u"[1]"},
    };
    // indexOf compares strictly, so '1' is not 1 and NaN is never found; a negative start counts
    // from the end and clamps at 0, and with no argument the search is for undefined, skipping the
    // hole.
    for (const auto& row : rows) {
        const Outcome outcome = interpreter.evaluate(call(row.array, row.method, row.arguments));
        EXPECT_EQ(outcome.code, 0) << ZDMPUtf8(row.method);
        EXPECT_EQ(shown(outcome.value), row.result)
            << ZDMPUtf8(row.method) << " -> " << ZDMPUtf8(shown(outcome.value));
        // The after column shows which methods leave their array as it was (slice, concat, join,
        // indexOf) and how splice reshapes it, e.g. start 1 count 1 with 'x','y' turns a,b,c into
        // a,x,y,c and answers ['b'].
        EXPECT_EQ(shown(row.array), row.after) << ZDMPUtf8(row.method) << " → " << ZDMPUtf8(shown(row.array));
    }
}

TEST(ZDMPArrayMethods, ReverseAndSortGiveTheArrayItself) {
    Interpreter interpreter;
    const auto array = A({N(2), N(1)});
    // reverse answers the very array it changed, compared here by pointer.
    EXPECT_EQ(interpreter.value(call(array, u"reverse", {})), array);
    // The comparator orders by b against a, so the reversed [1|2] sorts back to [2|1], again
    // answering the same array.
    EXPECT_EQ(
        interpreter.value(call(array, u"sort", {function({u"a", u"b"}, C(u"37", {Var(u"b"), Var(u"a")}))})),
        array);
    EXPECT_EQ(shown(array), u"[2|1]");
}

TEST(ZDMPArrayMethods, NamesCountsAndKindsAreChecked) {
    Interpreter interpreter;
    const auto never = counting(U());
    // Evaluating this argument would fail with 2, so a 17 shows nothing was evaluated.
    const ZDMPValueRef undeclared = Assign(u"nowhere", N(1));
    const struct {
        std::u16string method;
        ZDMPValueList arguments;
        int64_t code;
    } rows[] = {
        {u"flatten", {undeclared}, 17},
        {u"map", {undeclared}, 2},
        {u"map", {}, 9},
        {u"map", {never, N(1)}, 9},
        {u"forEach", {never, never}, 9},
        {u"filter", {N(1)}, 10},
        {u"every", {S(u"f")}, 10},
        {u"some", {A()}, 10},
        {u"sort", {N(5)}, 10},
        {u"sort", {never, never}, 9},
        {u"concat", {N(1), ZDMPControlValue::continueValue()}, 10},
        {u"pop", {N(1)}, 9},
        {u"shift", {N(1)}, 9},
        {u"reverse", {N(1)}, 9},
        {u"toString", {N(1)}, 9},
        {u"join", {N(1), N(2)}, 9},
        {u"slice", {N(1), N(2), N(3)}, 9},
        {u"indexOf", {N(1), N(2), N(3)}, 9},
        {u"lastIndexOf", {N(1), N(2), N(3)}, 9},
        {u"hasOwnProperty", {}, 9},
        {u"join", {A({ZDMPControlValue::breakValue()})}, 5},
    };
    // applyWithName is called directly with unevaluated arguments, on a new array each row so a
    // failed call that changed it would show.
    for (const auto& row : rows) {
        const auto array = A({N(2), N(1)});
        Error error;
        const ZDMPValueRef result =
            array->applyWithName(row.method, row.arguments, interpreter.scope, &error);
        EXPECT_EQ(error.code, row.code) << ZDMPUtf8(row.method);
        // Every failure answers undefined and leaves the array as [2|1]: unknown names fail with
        // 17, wrong counts with 9, wrong kinds with 10, and a control value inside an array joined
        // as separator with 5.
        EXPECT_EQ(result, ZDMPUndefined()) << ZDMPUtf8(row.method);
        EXPECT_EQ(shown(array), u"[2|1]") << ZDMPUtf8(row.method);
    }
    // No check calls the callback before failing, even where `never` is a valid argument.
    EXPECT_EQ(never->calls, 0);
}

TEST(ZDMPArrayMethods, AFailingCallbackStopsWithItsEffectsKept) {
    Interpreter interpreter;
    const auto array = A({N(1), N(2), N(3)});
    int calls = 0;
    // Each call grows `array`, not the array being sorted; the second call answers a control
    // value.
    const auto failing = std::make_shared<NativeFunction>(u"", [&](const ZDMPValueList&) {
        array->appendElements({N(0)}, nullptr);
        return ++calls == 2 ? ZDMPValueRef(ZDMPControlValue::breakValue()) : N(1);
    });
    // A control value has no number conversion: the comparator's second answer ends the sort.
    const Outcome outcome =
        interpreter.evaluate(call(array, u"map", {function({u"v"}, Assign(u"nowhere", N(1)))}));
    // The callback's own failure, 2 from assigning an undeclared name, passes out of map
    // unchanged.
    EXPECT_EQ(outcome.code, 2);
    const Outcome sorted = interpreter.evaluate(call(A({N(1), N(2), N(3)}), u"sort", {failing}));
    EXPECT_EQ(sorted.code, 4);
    // Three elements plus one append per comparator call: two calls ran, and their changes stay
    // after the sort failed.
    EXPECT_EQ(array->count(), 5u);
}

TEST(ZDMPArrayMethods, ComparatorsThatChangeTheArrayOrAnswerAtRandomEnd) {
    Interpreter interpreter;
    ZDMPValueList originals;
    for (int i = 0; i < 200; ++i) originals.push_back(N(i));
    const auto array = A(originals);
    std::mt19937 random(7);
    // Each call swaps the first element for -1 through pushes and removals and answers -1, 0 or 1
    // from a generator with a fixed seed, so the run repeats exactly.
    const auto meddling = std::make_shared<NativeFunction>(u"", [&](const ZDMPValueList&) {
        array->appendElements({S(u"extra")}, nullptr);
        array->removeLastElement();
        array->removeFirstElement();
        array->prependElements({N(-1)}, nullptr);
        return N(static_cast<double>(random() % 3) - 1);
    });
    EXPECT_EQ(interpreter.value(call(array, u"sort", {meddling})), array);
    const auto chaotic = counting(N(NAN));
    std::vector<double> values;
    for (const auto& slot : array->slots()) values.push_back(number(slot));
    std::sort(values.begin(), values.end());
    ASSERT_EQ(values.size(), originals.size());
    // Sorted, the values are exactly 0 to 199: the sort's result holds each original once, with no
    // -1 and none lost to the comparator's changes.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], static_cast<double>(i));
    // A comparator that always answers NaN still lets the sort end, answering the array with its
    // count unchanged.
    EXPECT_EQ(interpreter.value(call(array, u"sort", {chaotic})), array);
    EXPECT_EQ(array->count(), originals.size());
}

// A sort walks every element once in each of its passes, however cheap its comparisons: 4,096
// numbers take 12 passes, 49,152 evaluations, and end with 18 where 40,000 are left.
TEST(ZDMPArrayMethods, ASortIsChargedEachPassItMakes) {
    constexpr double kAll = ZDMPRunBudget::kMaximumEvaluations;
    const auto run = [&](double evaluations) {
        ZDMPValueList numbers;
        // Counting down from 4,096 to 1, so the sort must reorder every element.
        for (int i = 4096; i > 0; --i) numbers.push_back(N(i));
        Interpreter fresh;
        // Charges all but `evaluations` of the budget up front, in a fresh Interpreter so one
        // run's charges never reach the other.
        fresh.scope->budget().countEvaluations(static_cast<int64_t>(kAll - evaluations));
        return fresh.evaluate(call(A(numbers), u"sort", {})).code;
    };
    // 12 passes of 4,096 need 49,152 evaluations, more than the 40,000 left.
    EXPECT_EQ(run(40000), 18);
    EXPECT_EQ(run(kAll), 0);
}

TEST(ZDMPArrayMethods, GrowthIsChargedToTheRunBudget) {
    Interpreter interpreter;
    // Doubling by concat and by push of a spread copy passes the 64 MiB of the run and ends with 18.
    const ZDMPValueList program = {
        Declare(u"a"),
        Assign(u"a", C(u"7", {N(1)})),
        C(u"42", {B(true), U(), B(false), List({Assign(u"a", call(Var(u"a"), u"concat", {Var(u"a")}))})}),
    };
    Error error;
    // Runs the statements in order in the run scope; each evaluation of the list replaces `a` with
    // `a` concatenated onto itself, doubling its count.
    ZDMPEvaluator::executeStatements(program, interpreter.scope, &error);
    EXPECT_EQ(error.code, 18);
}

}  // namespace
