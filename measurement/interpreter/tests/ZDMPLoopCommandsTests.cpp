#include <gtest/gtest.h>

#include "measurement/interpreter/tests/InterpreterTestSupport.h"

using namespace interpreter_test;

namespace {

// A body that appends the loop variable's text, then "|", to the variable "log".
ZDMPValueRef logging(std::u16string variable) {
    return List({Assign(u"log", C(u"0", {Var(u"log"), C(u"0", {Var(std::move(variable)), S(u"|")})}))});
}

struct LoopFixture : Interpreter {
    LoopFixture() { scope->addValue(S(u""), u"log"); }
    std::u16string log() { return text(scope->valueForName(u"log")); }
};

TEST(ZDMPLoopCommands, KeyAndItemLoopsBindTheirItems) {
    const auto holes = A({N(1)});
    holes->setValueForProperty(N(3), *N(2), nullptr);
    holes->setValueForProperty(N(9), *S(u"x"), nullptr);
    const auto map = ZDMPMapValue::make();
    map->setValue(N(1), u"k");
    // The first names are kept in the map itself, the rest in a tree: the keys come in order all the
    // same, and again once the loop has moved them all to the tree.
    const auto names = ZDMPMapValue::make();
    for (const char16_t* name : {u"d", u"b", u"e", u"a", u"c"}) names->setValue(S(name), name);
    const struct {
        const char* name;
        std::u16string code;
        ZDMPValueRef collection;
        std::u16string log;
    } rows[] = {
        {"keys of a text", u"55", S(u"ab"), u"0|1|"},
        {"keys of an array", u"54", holes, u"x|0|2|"},
        {"keys of a map", u"47", map, u"k|"},
        {"keys of a map of five", u"55", names, u"a|b|c|d|e|"},
        {"keys of that map again", u"54", names, u"a|b|c|d|e|"},
        {"keys of a number", u"55", N(5), u""},
        {"items of an array", u"66", holes, u"1|undefined|3|"},
        {"items of a text", u"65", S(u"ab"), u"a|b|"},
    };
    for (const auto& row : rows) {
        LoopFixture loop;
        const Outcome outcome = loop.evaluate(C(row.code, {S(u"v"), row.collection, logging(u"v")}));
        EXPECT_EQ(outcome.code, 0) << row.name;
        EXPECT_EQ(outcome.value, ZDMPUndefined()) << row.name;
        EXPECT_EQ(loop.log(), row.log) << row.name;
    }

    for (const char16_t* name : {u"a", u"b", u"c", u"d", u"e"})
        EXPECT_EQ(text(names->valueForProperty(name)), name);

    LoopFixture loop;
    loop.value(C(u"55", {S(u"v"), S(u"ab"),
                         List({C(u"22", {C(u"20", {Var(u"v"), N(0)}), S(u"x")}),
                               Assign(u"log", C(u"40", {Var(u"v")}))})}));
    EXPECT_EQ(loop.log(), u"string");
}

TEST(ZDMPLoopCommands, OperandsAreCheckedInOrder) {
    LoopFixture loop;
    loop.value(Declare(u"x"));
    const struct {
        const char* name;
        ZDMPValueRef statement;
        int64_t code;
    } rows[] = {
        {"two operands", C(u"64", {S(u"v"), Assign(u"x", N(1))}), 9},
        {"counted with three", C(u"63", {C(u"7"), B(true), Assign(u"x", N(1))}), 9},
        {"while with five", C(u"42", {B(false), N(0), B(false), List({}), Assign(u"x", N(1))}), 9},
        {"items of a number", C(u"64", {S(u"v"), N(5), List({})}), 16},
        {"items of a map", C(u"66", {S(u"v"), ZDMPMapValue::make(), N(1)}), 16},
        {"keys of null, body not a list", C(u"47", {S(u"v"), Null(), N(1)}), 10},
        {"counted, names not a list", C(u"63", {N(1), B(true), N(0), List({})}), 10},
        {"counted, body not a list", C(u"63", {C(u"7"), B(true), N(0), N(1)}), 10},
        {"while, body not a list", C(u"42", {B(false), N(0), B(false), N(1)}), 10},
    };
    for (const auto& row : rows) {
        const Outcome outcome = loop.evaluate(row.statement);
        EXPECT_EQ(outcome.code, row.code) << row.name;
        EXPECT_EQ(outcome.value, ZDMPUndefined()) << row.name;
    }
    EXPECT_EQ(loop.value(Var(u"x")), ZDMPUndefined());
}

TEST(ZDMPLoopCommands, BreakContinueAndReturn) {
    LoopFixture loop;
    const auto items = A({N(1), N(2), N(3), N(4)});
    // Skips 2, stops at 3.
    const ZDMPValueRef body = List({C(u"22", {C(u"20", {Var(u"v"), N(2)}), List({C(u"6")})}),
                                    C(u"22", {C(u"20", {Var(u"v"), N(3)}), List({C(u"4")})}),
                                    Assign(u"log", C(u"0", {Var(u"log"), Var(u"v")}))});
    EXPECT_EQ(loop.value(C(u"66", {S(u"v"), items, body})), ZDMPUndefined());
    EXPECT_EQ(loop.log(), u"1");

    // return inside two loops inside a function returns from the function.
    loop.value(
        C(u"50",
          {S(u"find"), C(u"7"),
           C(u"66",
             {S(u"a"), items,
              List({C(u"66", {S(u"b"), items,
                              List({C(u"22", {C(u"20", {C(u"26", {Var(u"a"), Var(u"b")}), N(6)}),
                                              List({C(u"36", {C(u"7", {Var(u"a"), Var(u"b")})})})})})})})}),
           S(u"not found")}));
    EXPECT_EQ(text(loop.value(C(u"find"))), u"2,3");
}

// Holes give a key loop no key, but finding the keys walks every slot: a loop over an array of
// more holes than the run may evaluate fails at the budget instead of walking them for free.
TEST(ZDMPLoopCommands, AKeyLoopIsChargedTheHolesItWalks) {
    const auto holes = A({});
    ASSERT_TRUE(holes->setLength(static_cast<double>(ZDMPRunBudget::kMaximumEvaluations) * 2, nullptr));
    LoopFixture loop;
    EXPECT_EQ(loop.evaluate(C(u"54", {S(u"v"), holes, List({})})).code, 18);
    EXPECT_EQ(loop.log(), u"");
}

// A key loop lists where a map's names are before its first iteration, each key's value made as its
// iteration comes: the list (a place a name, no name copied) and the tree entries that the names kept
// in the map itself become are reserved first, so a run without room for them stops before making
// them and binds no key.
TEST(ZDMPLoopCommands, AKeyLoopReservesItsListOfNamesFirst) {
    const double list = 1000 * sizeof(const std::u16string*) + 2 * ZDMPPropertyMap::kTreeEntryStorage;
    // The body and the first key take a few bytes more.
    for (const double room : {list - 1, list + 256}) {
        const auto map = ZDMPMapValue::make();
        for (int i = 0; i < 1000; ++i) map->setValue(N(i), ZDMPNumberToText(i));
        LoopFixture loop;
        {
            const ZDMPRunBudget::Activation activation(&loop.scope->budget());
            ZDMPRunBudget::leaveRoom(room, nullptr);
        }
        const Outcome outcome =
            loop.evaluate(C(u"54", {S(u"v"), map, List({Assign(u"log", Var(u"v")), C(u"4")})}));
        EXPECT_EQ(outcome.code, room < list ? 18 : 0) << room;
        EXPECT_EQ(loop.log(), room < list ? u"" : u"0") << room;
    }
}

TEST(ZDMPLoopCommands, TheItemsAreFixedBeforeTheFirstIteration) {
    LoopFixture loop;
    const auto items = A({N(1), N(2)});
    loop.scope->addValue(items, u"items");
    loop.value(C(u"66", {S(u"v"), Var(u"items"),
                         List({C(u"43", {Var(u"items"), C(u"16", {Var(u"items"), S(u"length")}), N(9)}),
                               Assign(u"log", C(u"0", {Var(u"log"), Var(u"v")}))})}));
    EXPECT_EQ(loop.log(), u"12");
    EXPECT_EQ(items->count(), 4u);

    // Keys as they were: those of slots the body empties are still bound, those it adds are not.
    LoopFixture keys;
    const auto keyed = A({N(1), N(2), N(3)});
    keys.scope->addValue(keyed, u"keyed");
    keys.value(
        C(u"54", {S(u"k"), Var(u"keyed"),
                  List({C(u"43", {Var(u"keyed"), S(u"length"), N(1)}), C(u"43", {Var(u"keyed"), N(5), N(6)}),
                        Assign(u"log", C(u"0", {Var(u"log"), Var(u"k")}))})}));
    EXPECT_EQ(keys.log(), u"012");
    EXPECT_EQ(keyed->count(), 6u);
}

TEST(ZDMPLoopCommands, BindingKindsAndImmutableVariables) {
    LoopFixture loop;
    // A constant loop variable keeps its item when the body assigns it.
    loop.value(C(u"65", {S(u"c"), A({N(1), N(2)}),
                         List({Assign(u"c", N(7)), Assign(u"log", C(u"0", {Var(u"log"), Var(u"c")}))})}));
    EXPECT_EQ(loop.log(), u"12");
    EXPECT_FALSE(loop.scope->hasName(u"c"));

    // An existing-variable loop over a constant leaves it and still runs once per item.
    loop.value(C(u"52", {S(u"fixed"), S(u"k")}));
    loop.value(Assign(u"log", S(u"")));
    loop.value(C(u"64", {S(u"fixed"), A({N(1), N(2), N(3)}), logging(u"fixed")}));
    EXPECT_EQ(loop.log(), u"k|k|k|");

    // An existing-variable loop over a new name leaves it bound in the current scope.
    loop.value(C(u"64", {S(u"last"), A({N(1), N(2)}), List({})}));
    EXPECT_EQ(number(loop.scope->valueForName(u"last")), 2);
}

TEST(ZDMPLoopCommands, CountedLoopIterationsKeepTheirOwnVariables) {
    LoopFixture loop;
    loop.value(C(u"41", {S(u"i"), S(u"fns")}));
    loop.value(Assign(u"i", N(0)));
    loop.value(Assign(u"fns", C(u"7")));
    loop.value(
        C(u"63",
          {C(u"7", {S(u"i")}), C(u"23", {Var(u"i"), N(3)}), Assign(u"i", C(u"0", {Var(u"i"), N(1)})),
           List({C(u"43", {Var(u"fns"), Var(u"i"), C(u"51", {S(u""), C(u"7"), C(u"36", {Var(u"i")})})})})}));
    EXPECT_EQ(number(loop.value(Var(u"i"))), 0);
    for (int k = 0; k < 3; ++k) {
        loop.value(Assign(u"log", C(u"16", {Var(u"fns"), N(k)})));
        loop.scope->addValue(loop.scope->valueForName(u"log"), u"f");
        EXPECT_EQ(number(loop.value(C(u"f"))), k);
    }
}

TEST(ZDMPLoopCommands, WhileLoopsAndTheirBodyFirstPass) {
    const struct {
        const char* name;
        bool bodyFirst;
        std::u16string log;
    } rows[] = {{"body first", true, u"x"}, {"test first", false, u""}};
    for (const auto& row : rows) {
        LoopFixture loop;
        loop.value(Declare(u"steps"));
        loop.value(C(u"42", {B(false), Assign(u"steps", N(1)), B(row.bodyFirst),
                             List({Assign(u"log", C(u"0", {Var(u"log"), S(u"x")}))})}));
        EXPECT_EQ(loop.log(), row.log) << row.name;
        EXPECT_EQ(loop.value(Var(u"steps")), ZDMPUndefined()) << row.name;
    }

    LoopFixture loop;
    loop.value(Declare(u"n"));
    loop.value(Assign(u"n", N(0)));
    loop.value(C(u"42", {C(u"23", {Var(u"n"), N(3)}), Assign(u"n", C(u"0", {Var(u"n"), N(1)})), B(false),
                         List({Assign(u"log", C(u"0", {Var(u"log"), Var(u"n")}))})}));
    EXPECT_EQ(loop.log(), u"012");

    const Outcome endless = loop.evaluate(C(u"42", {B(true), N(0), B(false), List({N(1)})}));
    EXPECT_EQ(endless.code, 18);
}

// A body the program holds is read again for each iteration: statements it gains in one iteration
// run from the next on.
TEST(ZDMPLoopCommands, ABodyTheProgramChangesRunsAsItStandsAtEachIteration) {
    LoopFixture loop;
    loop.value(C(u"41", {S(u"n"), S(u"body")}));
    loop.value(Assign(u"n", N(0)));
    const ZDMPValueRef appendB = C(u"16", {List({Assign(u"log", C(u"0", {Var(u"log"), S(u"b")}))}), N(0)});
    loop.value(
        Assign(u"body", List({Assign(u"log", C(u"0", {Var(u"log"), S(u"a")})),
                              C(u"43", {Var(u"body"), C(u"16", {Var(u"body"), S(u"length")}), appendB})})));
    loop.value(C(u"42", {C(u"23", {Var(u"n"), N(2)}), Assign(u"n", C(u"0", {Var(u"n"), N(1)})), B(false),
                         Var(u"body")}));
    EXPECT_EQ(loop.log(), u"aab");
}

}  // namespace

namespace {

// while (y < 3) { t = t + z * 1; z = z * 2; <extra> } with the step y = y + x, over x = 1, y = 0,
// z = 1 as numbers or as the booleans true, false, true: a body of planned arithmetic and other
// statements. Whatever it holds and whatever ends it, it gives the same value, counts the same
// evaluations, charges the same bytes and fails at the same point of the budget and the nesting as
// the evaluators always have.
struct MixedLoopRow {
    const char* what;
    ZDMPValueList extra;
    std::u16string value;
    int64_t code;
    int32_t evaluations;
    double bytes;
    int failingNesting;
};

struct MixedLoopResult {
    int64_t code;
    int32_t evaluations;
    std::u16string value;
    bool operator==(const MixedLoopResult&) const = default;
};

MixedLoopResult runMixedLoop(const MixedLoopRow& row, bool numbers, int64_t room, double byteRoom,
                             int nesting) {
    Interpreter interpreter;
    interpreter.scope->addValue(numbers ? N(1) : B(true), u"x");
    interpreter.scope->addValue(numbers ? N(0) : B(false), u"y");
    interpreter.scope->addValue(numbers ? N(1) : B(true), u"z");
    interpreter.scope->addValue(S(u"ab"), u"t");
    ZDMPValueList body = {Assign(u"t", C(u"0", {Var(u"t"), C(u"26", {Var(u"z"), N(1)})})),
                          Assign(u"z", C(u"26", {Var(u"z"), N(2)}))};
    body.insert(body.end(), row.extra.begin(), row.extra.end());
    const ZDMPValueRef loop = C(u"42", {C(u"23", {Var(u"y"), N(3)}),
                                        Assign(u"y", C(u"0", {Var(u"y"), Var(u"x")})), B(false), List(body)});
    // Run in a function, so that a return can end it: f() { <loop>; return t + "." + z; }
    ZDMPValueRef statement = C(
        u"13",
        {C(u"50", {S(u"f"), C(u"7"), loop, C(u"36", {C(u"0", {C(u"0", {Var(u"t"), S(u".")}), Var(u"z")})})}),
         C(u"f")});
    for (int i = 0; i < nesting; ++i) statement = C(u"34", {statement});
    ZDMPRunBudget& budget = interpreter.scope->budget();
    interpreter.runtime.resetInstructionCount();
    budget.countEvaluations(ZDMPRunBudget::kMaximumEvaluations - room);
    {
        const ZDMPRunBudget::Activation activation(&budget);
        ZDMPRunBudget::leaveRoom(byteRoom, nullptr);
    }
    Error error;
    const ZDMPValueRef value = ZDMPEvaluator::evaluateStatement(statement, interpreter.scope, &error);
    return {error.code, interpreter.runtime.getInstructionCount(nullptr), shown(value)};
}

TEST(ZDMPLoopCommands, ALoopOfPlannedArithmeticAndOtherStatementsCountsAsTheEvaluatorsDo) {
    constexpr int kDeep = ZDMPRunBudget::kMaximumNesting - 6;
    const auto onZ = [](ZDMPValueRef statement) {
        return C(u"22", {C(u"20", {Var(u"z"), N(4)}), List({std::move(statement)})});
    };
    const MixedLoopRow rows[] = {
        {"nothing else", {}, u"'ab124.8'", 0, 97, 82, kDeep},
        {"a continue", {C(u"6"), Assign(u"z", N(0))}, u"'ab124.8'", 0, 100, 114, kDeep},
        {"a break", {onZ(C(u"4"))}, u"'ab12.4'", 0, 72, 100, kDeep},
        {"a return", {onZ(C(u"36", {Var(u"t")}))}, u"'ab12'", 0, 66, 78, kDeep},
        {"a failure", {onZ(C(u"0", {N(1), N(2), N(3)}))}, u"undefined", 9, 67, 78, kDeep},
        {"an undeclared variable",
         {Assign(u"w", C(u"26", {Var(u"z"), N(2)}))},
         u"undefined",
         2,
         32,
         54,
         kDeep},
        {"a variable made a text",
         {Assign(u"z", C(u"0", {Var(u"z"), S(u"")})), Assign(u"z", C(u"26", {Var(u"z"), N(1)}))},
         u"'ab124.8'",
         0,
         133,
         120,
         kDeep},
    };
    constexpr double kBytes = ZDMPRunBudget::kMaximumAllocationBytes;
    constexpr int64_t kRoom = 100000;
    for (const MixedLoopRow& row : rows) {
        for (const bool numbers : {true, false}) {
            const MixedLoopResult enough = runMixedLoop(row, numbers, kRoom, kBytes, 0);
            EXPECT_EQ(enough, (MixedLoopResult{row.code,
                                               static_cast<int32_t>(ZDMPRunBudget::kMaximumEvaluations -
                                                                    kRoom + row.evaluations),
                                               row.value}))
                << row.what << " " << numbers;
            EXPECT_EQ(runMixedLoop(row, numbers, row.evaluations, kBytes, 0).code, row.code) << row.what;
            EXPECT_EQ(runMixedLoop(row, numbers, row.evaluations - 1, kBytes, 0).code, 18) << row.what;
            EXPECT_EQ(runMixedLoop(row, numbers, kRoom, row.bytes, 0).code, row.code) << row.what;
            EXPECT_EQ(runMixedLoop(row, numbers, kRoom, row.bytes - 1, 0).code, 18) << row.what;
            EXPECT_EQ(runMixedLoop(row, numbers, kRoom, kBytes, row.failingNesting - 1).code, row.code)
                << row.what;
            EXPECT_EQ(runMixedLoop(row, numbers, kRoom, kBytes, row.failingNesting).code, 18) << row.what;
        }
        for (int64_t room = row.evaluations - 8; room < row.evaluations; ++room) {
            EXPECT_EQ(runMixedLoop(row, true, room, kBytes, 0), runMixedLoop(row, false, room, kBytes, 0))
                << row.what << " " << room;
        }
    }
}

}  // namespace
