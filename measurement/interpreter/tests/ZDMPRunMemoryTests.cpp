// What a program's memory may come to: host values made from its values, the values it keeps from
// event to event, and the copies array operations make, held to the allocation budget. Peaks are
// measured by the heap meter of the platform layer (bytes in use), never by time; the CPU time of
// work charged by the text it walks by the process's CPU clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "measurement/interpreter/ZDMPEventEditing.h"
#include "measurement/interpreter/ZDMPMapValue.h"
#include "measurement/interpreter/ZDMPNativeFunctions.h"
#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/interpreter/ZDMPRuntime.h"
#include "measurement/interpreter/ZDMPScope.h"
#include "measurement/interpreter/ZDMPVariableCommandEvaluator.h"
#include "measurement/interpreter/tests/InterpreterTestSupport.h"
#include "measurement/interpreter/tests/ProgramText.h"
#include "platform/foundation/HeapMeter.h"

using namespace interpreter_test;

namespace {

// The most heap bytes the test's thread held at once, beyond those it held when the meter started,
// while it lives (the runs' own meters count to it too). Blocks made before it and freed meanwhile
// count against it, so it can only read low by what was freed.
class PeakMeter {
  public:
    PeakMeter() : activation_(&meter_) {}
    PeakMeter(const PeakMeter&) = delete;
    PeakMeter& operator=(const PeakMeter&) = delete;
    // Asked once work was done under it: a meter that counted none of it is not counting at all.
    double peak() const {
        EXPECT_GT(meter_.peak(), 0) << "the heap meter counted nothing";
        return static_cast<double>(meter_.peak());
    }

  private:
    HeapMeter meter_;
    HeapMeter::Activation activation_;
};

constexpr double kBudget = ZDMPRunBudget::kMaximumAllocationBytes;
constexpr double kMiB = 1024 * 1024;

const std::string kPrelude = R"((41 "r") (3 "r" (require "internal.registerCallback")) )";

std::string editCallback(const std::string& body) {
    return R"((r 0 (51 "" (7 "e") )" + body + R"() (8 "type" "edit" "priority" 5)))";
}

std::unique_ptr<ZDMPEventEditing> loaded(const std::string& text) {
    auto editing = std::make_unique<ZDMPEventEditing>();
    const auto program = ZDMPBProgram::initWithBuffer(programBytes({text}));
    EXPECT_TRUE(program);
    Error error;
    if (program) editing->loadProgram(*program, &error);
    EXPECT_FALSE(ZDMPFailed(error)) << error.code << " loading " << text;
    return editing;
}

std::shared_ptr<ZDMPEvent> event(const char* name) {
    return ZDMPEvent::initWithName(name, 10, {{"value", Value(int64_t{3})}});
}

size_t keptStorage(ZDMPEventEditing& editing) {
    return editing.runtime().keptStorage();
}

// `times` statements that each replace `name` with `step` (which reads it).
std::string repeated(const std::string& name, const std::string& step, int times) {
    std::string statements;
    for (int i = 0; i < times; ++i) statements += R"((3 ")" + name + R"(" )" + step + ") ";
    return statements;
}

TEST(ZDMPRunMemory, SharedPartsHandedToAnEventAreChargedForEveryPathToThem) {
    struct Row {
        const char* what;
        std::string body;
        int64_t code;
    };
    // A text of 32,768 units: every copy of it takes 64 KiB of the budget.
    const std::string text = R"((41 "t") (3 "t" "x") )" + repeated("t", "(0 $t $t)", 15);
    const Row rows[] = {
        // 2^24 paths to the innermost array: the conversion ends with the budget, not with the memory.
        {"an array 24 times doubled",
         R"((41 "a") (3 "a" (7 1)) )" + repeated("a", "(7 $a $a)", 24) +
             R"((2 $e "setParamValue" (7 "p" $a)))",
         18},
        {"a map 24 times doubled, logged",
         R"((41 "l") (3 "l" (require "internal.eventLogger")) (41 "m") (3 "m" (8 "k" 1)) )" +
             repeated("m", R"((8 "a" $m "b" $m))", 24) + R"((l "n" 5 $m))",
         18},
        // 2,048 copies of the text would take 128 MiB: each is charged (read by its length, made by
        // its bytes) before it is made, so they end with the budget too.
        {"a text in 2^11 places",
         text + R"((41 "a") (3 "a" (7 $t)) )" + repeated("a", "(7 $a $a)", 11) +
             R"((2 $e "setParamValue" (7 "p" $a)))",
         18},
        // A shared value that fits converts whole.
        {"an array 12 times doubled",
         R"((41 "a") (3 "a" (7 1)) )" + repeated("a", "(7 $a $a)", 12) +
             R"((2 $e "setParamValue" (7 "p" $a)))",
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto editing = loaded(kPrelude + editCallback(row.body + " 0"));
        Error error;
        const PeakMeter meter;
        editing->handleEvent(event("cycled"), &error);
        EXPECT_EQ(error.code, row.code);
        EXPECT_LT(meter.peak(), kBudget + 8 * kMiB);
    }
}

TEST(ZDMPRunMemory, ConvertingCostsAnEvaluationPerElementOrEntry) {
    // [1] (or {k: 1}) doubled `depth` times holds 3 * 2^depth - 2 elements (entries) below it, each
    // counted however often it is shared; the same program handing over an empty value counts none.
    const auto evaluations = [](const std::string& build, const std::string& handOver) {
        const auto editing = loaded(
            kPrelude + editCallback(R"((41 "n" "z") (3 "n" (7)) (3 "z" (8)) )" + build + handOver + " 0"));
        Error error;
        editing->handleEvent(event("cycled"), &error);
        EXPECT_EQ(error.code, 0);
        return editing->runtime().getInstructionCount(nullptr);
    };
    for (int depth : {0, 1, 12}) {
        SCOPED_TRACE(depth);
        const int32_t elements = 3 * (1 << depth) - 2;
        const std::string array = R"((41 "a") (3 "a" (7 1)) )" + repeated("a", "(7 $a $a)", depth);
        EXPECT_EQ(evaluations(array, R"((2 $e "setParamValue" (7 "p" $a)))") -
                      evaluations(array, R"((2 $e "setParamValue" (7 "p" $n)))"),
                  elements);
        const std::string map =
            R"((41 "l" "m") (3 "l" (require "internal.eventLogger")) (3 "m" (8 "k" 1)) )" +
            repeated("m", R"((8 "a" $m "b" $m))", depth);
        EXPECT_EQ(evaluations(map, R"((l "x" 5 $m))") - evaluations(map, R"((l "x" 5 $z))"), elements);
    }
}

TEST(ZDMPRunMemory, WhatAProgramKeepsSharesOneBudgetWithEachRun) {
    // Every event keeps a new array of 3,906,250 slots (62.5 MB); "drop" lets them all go.
    const auto editing = loaded(R"((41 "keep") (3 "keep" (7)) )" + kPrelude + editCallback(R"(
        (22 (20 (2 $e "getEventName" (7)) "drop")
            (46 (3 "keep" (7)))
            (46 (41 "b") (3 "b" (7)) (43 $b "length" 3906250) (2 $keep "push" (7 $b)))) 0)"));
    const size_t slots = 3906250 * sizeof(ZDMPValueRef);
    const PeakMeter meter;
    Error first;
    editing->handleEvent(event("cycled"), &first);
    EXPECT_EQ(first.code, 0);
    EXPECT_GE(keptStorage(*editing), slots);
    for (int i = 0; i < 9; ++i) {
        Error error;
        editing->handleEvent(event("cycled"), &error);
        EXPECT_EQ(error.code, 18) << i;
        EXPECT_LE(static_cast<double>(keptStorage(*editing)), kBudget) << i;
    }
    EXPECT_LT(meter.peak(), kBudget + 8 * kMiB);

    // Storage let go is given back at the next event.
    Error error;
    editing->handleEvent(event("drop"), &error);
    EXPECT_EQ(error.code, 0);
    EXPECT_LT(keptStorage(*editing), 1 * kMiB);
    editing->handleEvent(event("cycled"), &error);
    EXPECT_EQ(error.code, 0);
    EXPECT_GE(keptStorage(*editing), slots);
}

// A program may be as large as a configuration carries: loading it reads its decoded records where
// they are, so what a load takes is what its statements make, never a copy of the program.
TEST(ZDMPRunMemory, LoadingReadsTheProgramWhereItWasDecoded) {
    Data bytes;
    for (int i = 0; i < 20000; ++i) putBytes(bytes, 1, numberEntity(i));
    std::shared_ptr<ZDMPBProgram> program;
    double decoded = 0;
    {
        const PeakMeter meter;
        program = ZDMPBProgram::initWithBuffer(bytes);
        decoded = meter.peak();
    }
    ASSERT_TRUE(program);
    ZDMPEventEditing editing;
    const PeakMeter meter;
    Error error;
    EXPECT_TRUE(editing.loadProgram(*program, &error));
    EXPECT_GT(decoded, 20000 * 64.0);
    EXPECT_LT(meter.peak(), decoded / 4);
}

TEST(ZDMPRunMemory, KeptStorageCountsSlotsEntriesAndTextsOnce) {
    struct Row {
        const char* what;
        std::string kept;
        double fewest;
        double most;
    };
    // A text of 65,536 units (128 KiB).
    const std::string text = R"((3 "t" "x") )" + repeated("t", "(0 $t $t)", 16);
    const Row rows[] = {
        {"100,000 holes", R"((43 $k "length" 100000))", 1.6e6, 1.7e6},
        {"one text in 1,000 slots",
         text + R"((41 "i") (3 "i" 0) (42 (23 $i 1000) (3 "i" (0 $i 1)) false (46 (2 $k "push" (7 $t)))))",
         131072 + 16000, 2 * 131072 + 16000 + 4096},
        {"1,000 map entries",
         R"((41 "i" "m") (3 "m" (8)) (2 $k "push" (7 $m)) (3 "i" 0) (42 (23 $i 1000) (3 "i" (0 $i 1)) false (46 (43 $m $i $i))))",
         998 * 80, 1000 * (80 + sizeof(ZDMPNumberValue) + 16) + 4096},
    };
    const auto base = loaded(R"((41 "k" "t") (3 "k" (7)))");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto editing = loaded(R"((41 "k" "t") (3 "k" (7)) )" + row.kept + R"( (3 "t" 0))");
        const double kept =
            static_cast<double>(keptStorage(*editing)) - static_cast<double>(keptStorage(*base));
        EXPECT_GE(kept, row.fewest);
        EXPECT_LE(kept, row.most);
    }
}

// On 4,000,000 slots (61 MiB, inside the budget) each copy would pass it: the run ends with the
// budget before the copy is made. A copy of 900,000 elements (for a loop over them, as many
// removed, or run as statements) fits the evaluations but not the bytes left beside 3,000,000
// slots more. Each operation is a case of its own, so that the cases run side by side.
const std::string kMadeArray = R"((41 "a" "b") (3 "a" (7)) (43 $a "length" 4000000) )";
const std::string kCrowdedArray =
    R"((41 "a" "b") (3 "b" (7)) (43 $b "length" 3000000) (3 "a" (7)) (43 $a "length" 900000) )";
const std::string kArrayCopies[] = {
    kMadeArray + R"((2 $a "sort" (7 (51 "" (7 "x" "y") (36 0)))))",
    kMadeArray + R"((2 $a "sort" (7)))",
    kMadeArray + R"((2 $a "slice" (7)))",
    kMadeArray + R"((2 $a "concat" (7 1)))",
    kMadeArray + R"((64 "v" $a (46)))",
    kCrowdedArray + R"((64 "v" $a (46)))",
    kCrowdedArray + R"((2 $a "splice" (7 0)))",
    // Run as statements: as a list, as the cases and bodies of a switch, as a loop's body.
    kCrowdedArray + R"((5 $a))",
    kCrowdedArray + R"((38 1 $a $a))",
    kCrowdedArray + R"((41 "i") (3 "i" 0) (42 (23 $i 1) (3 "i" (0 $i 1)) false $a))",
};

class ZDMPArrayCopies : public testing::TestWithParam<std::string> {};

TEST_P(ZDMPArrayCopies, AreChargedBeforeTheyAreMade) {
    const std::string& operation = GetParam();
    Interpreter interpreter;
    std::vector<std::shared_ptr<const ZDMPBRuntimeEntity>> entities;
    for (const Data& bytes : ProgramText(operation).entities()) entities.push_back(entity(bytes));
    Error error;
    const PeakMeter meter;
    interpreter.runtime.executeStatements(entities, &error);
    EXPECT_EQ(error.code, 18);
    EXPECT_LT(meter.peak(), kBudget + 2 * kMiB);
}

INSTANTIATE_TEST_SUITE_P(ZDMPRunMemory, ZDMPArrayCopies, testing::ValuesIn(kArrayCopies));

// What a session of events comes to: each reproduction either ends with the budget's error or
// succeeds holding no more than the budget, its peak within the budget and a few MiB.
TEST(ZDMPRunMemory, ComputedListsCopiesAndConversionsAreChargedAsTheyAreMade) {
    struct Row {
        const char* what;
        std::string body;
        int events;
        int64_t code;
    };
    // 2^20 names made by doubling a one-name list: a few evaluations for a million names.
    const std::string names = R"((41 "n") (3 "n" (7 "p")) )" + repeated("n", R"((2 $n "concat" (7 $n)))", 20);
    std::string statements;
    for (int i = 0; i < 5000; ++i) statements += "(0 1 2) ";
    // 524,288 units: 1 MiB.
    const std::string mebibyteText =
        R"((41 "t") (3 "t" "xxxxxxxxxxxxxxxx") )" + repeated("t", "(0 $t $t)", 15);
    const Row rows[] = {
        {"functions over a computed million-name parameter list",
         names + R"((41 "i") (3 "i" 0) (42 (23 $i 20) (3 "i" (0 $i 1)) false (46 (51 "" $n 0))))", 1, 18},
        {"a counted loop over a computed million-name variable list", names + R"((63 $n (23 0 1) (46) (46)))",
         1, 18},
        {"calls binding a computed list of 1,000 parameters",
         R"((41 "n" "f") (3 "n" (7 "p")) )" + repeated("n", R"((2 $n "concat" (7 $n)))", 10) +
             R"((3 "f" (51 "" $n 0)) (41 "i") (3 "i" 0) (42 (23 $i 1000) (3 "i" (0 $i 1)) false (46 (f))))",
         1, 18},
        {"kept closures of a 5,000-statement body",
         R"((41 "i") (3 "i" 0) (42 (23 $i 10000) (3 "i" (0 $i 1)) false (46 (2 $keep "push" (7 (51 "" (7) )" +
             statements + ")))))",
         1, 18},
        {"a 4M-unit parameter read 50 times and kept",
         R"((41 "i") (3 "i" 0) (42 (23 $i 50) (3 "i" (0 $i 1)) false (46 (2 $keep "push" (7 (2 $e "getParams" (7)))))))",
         1, 18},
        {"25 distinct 1 MiB module names per event",
         mebibyteText +
             R"((41 "i") (3 "i" 0) (42 (23 $i 25) (3 "i" (0 $i 1)) false (46 (require (0 $t $i)))) (3 "t" 0))",
         20, 0},
        // Its new slots would be made beside the old ones.
        {"an array grown to 4,000,000 slots, then pushed to",
         R"((41 "a") (3 "a" (7)) (43 $a "length" 4000000) (2 $a "push" (7 1)) (2 $keep "push" (7 $a)))", 1,
         18},
    };
    const std::string big(4 * 1024 * 1024, 'x');
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto editing =
            loaded(R"((41 "keep") (3 "keep" (7)) )" + kPrelude + editCallback(row.body + " 0"));
        const PeakMeter meter;
        for (int i = 0; i < row.events; ++i) {
            Error error;
            editing->handleEvent(ZDMPEvent::initWithName("big", 10, {{"value", Value(big)}}), &error);
            EXPECT_EQ(error.code, row.code) << i;
            EXPECT_LE(static_cast<double>(keptStorage(*editing)), kBudget) << i;
        }
        EXPECT_LT(meter.peak(), kBudget + 8 * kMiB);
    }
}

// A computed list of names costs an evaluation for every 64 beyond the first 64 each time it is
// bound, charged before any is: 16,000 names cost 249. With less left than that the run ends with
// 18; with all of it, it succeeds.
TEST(ZDMPRunMemory, BindingComputedNamesIsChargedBeforeTheyAreBound) {
    constexpr double kAll = ZDMPRunBudget::kMaximumEvaluations;
    ZDMPValueList list;
    for (int i = 0; i < 16000; ++i) list.push_back(S(u"p"));
    const auto names = A(std::move(list));
    struct Row {
        const char* what;
        ZDMPValueRef statement;
        double evaluations;
    };
    const Row rows[] = {
        // Bound twice, 498 evaluations: the loop's list, then its first iteration's scope.
        {"a counted loop over them", C(u"63", {names, C(u"23", {N(1), N(0)}), C(u"46"), C(u"46")}), 300},
        {"a function made over them", C(u"51", {S(u""), names, N(0)}), 200},
        // Given a text, so that its arguments are bound as names rather than read as numbers.
        {"a call binding them", C(u"f", {S(u"x")}), 200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto run = [&](double evaluations) {
            Interpreter fresh;
            fresh.scope->addValue(fresh.value(C(u"51", {S(u""), names, N(0)})), u"f");
            const double spent = fresh.runtime.getInstructionCount(nullptr);
            fresh.scope->budget().countEvaluations(static_cast<int64_t>(kAll - spent - evaluations));
            return fresh.evaluate(row.statement).code;
        };
        EXPECT_EQ(run(row.evaluations), 18);
        EXPECT_EQ(run(kAll - 2000), 0);
    }
}

// Events each keeping storage the run charges: the runs succeed exactly while what was kept before
// and what the run makes fit the budget, the first that does not fails, and dropping what is kept
// lets the next event succeed again.
TEST(ZDMPRunMemory, TheEventWhoseRunPassesTheBudgetFailsAndDroppingRecovers) {
    struct Row {
        const char* what;
        std::string kept;
    };
    const std::string loop = R"((41 "i") (3 "i" 0) (42 (23 $i 25000) (3 "i" (0 $i 1)) false )";
    const Row rows[] = {
        {"an array grown by push with 100,000 numbers",
         R"((41 "b") (3 "b" (7)) )" + loop +
             R"((46 (2 $b "push" (7 (0 $i 0.5) (0 $i 0.25) (0 $i 0.125) (0 $i 0.0625))))) (2 $keep "push" (7 $b)))"},
        {"a map of 25,000 texts of 200 units",
         R"((41 "m" "t") (3 "m" (8)) (3 "t" "xxxxxxxxxxxxxxxxxxxxxxxxx") )" + repeated("t", "(0 $t $t)", 3) +
             loop + R"((46 (43 $m $i (0 $t $i)))) (2 $keep "push" (7 $m)))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto editing = loaded(R"((41 "keep") (3 "keep" (7)) )" + kPrelude + editCallback(R"(
            (22 (20 (2 $e "getEventName" (7)) "drop") (46 (3 "keep" (7))) (46 )" + row.kept + ")) 0"));
        const double before = static_cast<double>(keptStorage(*editing));
        Error first;
        editing->handleEvent(event("keep"), &first);
        ASSERT_EQ(first.code, 0);
        const double perEvent = static_cast<double>(keptStorage(*editing)) - before;
        int failedAt = 0;
        for (int i = 2; i <= 10 && !failedAt; ++i) {
            const double kept = static_cast<double>(keptStorage(*editing));
            Error error;
            editing->handleEvent(event("keep"), &error);
            // Within a tenth of an event's worth: what a run holds at its end is not all it held.
            if (kept + perEvent * 1.1 <= kBudget) {
                EXPECT_EQ(error.code, 0) << i;
            }
            if (kept + perEvent * 0.9 > kBudget) {
                EXPECT_EQ(error.code, 18) << i;
            }
            if (error.code == 18) failedAt = i;
            EXPECT_LE(static_cast<double>(keptStorage(*editing)), kBudget) << i;
        }
        EXPECT_GE(failedAt, 5);
        Error dropped;
        editing->handleEvent(event("drop"), &dropped);
        EXPECT_EQ(dropped.code, 0);
        EXPECT_LT(static_cast<double>(keptStorage(*editing)), before + kMiB);
        Error again;
        editing->handleEvent(event("keep"), &again);
        EXPECT_EQ(again.code, 0);
    }
}

TEST(ZDMPRunMemory, ShrunkArraysGiveTheirStorageBack) {
    struct Row {
        const char* what;
        std::string shrink;
    };
    const Row rows[] = {
        {"length set to 0", R"((43 $a "length" 0))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto editing =
            loaded(R"((41 "a") (3 "a" (7)) (43 $a "length" 1000000) )" + row.shrink + kPrelude +
                   editCallback(R"((41 "b") (3 "b" (7)) (43 $b "length" 3500000) 0)"));
        EXPECT_LT(keptStorage(*editing), 1 * kMiB);
        // A job of 56 MB fits beside what is left, not beside the 16 MB of slots.
        Error error;
        editing->handleEvent(event("job"), &error);
        EXPECT_EQ(error.code, 0);
    }
}

// Keeping more costs a near-empty event nothing: no walk of what is kept runs after it, and the
// cycles events leave are still freed once they add up.
TEST(ZDMPRunMemory, EventsWalkWhatIsKeptOnlyOnceTheyHaveGrownIt) {
    const auto editing = loaded(R"((41 "keep" "i") (3 "keep" (7)) (43 $keep "length" 1000000) (3 "i" 0)
        (42 (23 $i 50000) (3 "i" (0 $i 1)) false (46 (43 $keep $i (8 "n" $i)))) )" +
                                kPrelude + editCallback(R"(
        (22 (20 (2 $e "getEventName" (7)) "cycle")
            (46 (41 "m") (3 "m" (8)) (43 $m "self" $m) (50 "inner" (7) (36 $m)) (43 $m "f" $inner))) 0)"));
    const ZDMPReclaimer& reclaimer = *editing->runtime().globalScope()->budget().reclaimer();
    const uint64_t walks = reclaimer.walkCount();
    for (int i = 0; i < 1000; ++i) editing->handleEvent(event("empty"), nullptr);
    EXPECT_EQ(reclaimer.walkCount(), walks);

    const size_t kept = keptStorage(*editing);
    for (int i = 0; i < 20000; ++i) editing->handleEvent(event("cycle"), nullptr);
    EXPECT_GT(reclaimer.walkCount(), walks);
    EXPECT_LT(keptStorage(*editing), kept + ZDMPRuntime::kReclaimStep + 64 * 1024);
}

// The host copy a run makes of a value is charged while the run lasts: converting a 16 MiB text
// beside the 51 MiB kept would pass the budget, and is refused before it is made.
TEST(ZDMPRunMemory, HostCopiesCountWithWhatIsKept) {
    const auto editing =
        loaded(R"((41 "t" "f") (3 "t" "x") )" + repeated("t", "(0 $t $t)", 23) + kPrelude + editCallback(R"(
        (22 (20 (2 $e "getEventName" (7)) "fill")
            (46 (3 "f" (7)) (43 $f "length" 2200000))
            (46 (2 $e "setParamValue" (7 "p" $t)))) 0)"));
    Error filled;
    editing->handleEvent(event("fill"), &filled);
    ASSERT_EQ(filled.code, 0);
    const PeakMeter meter;
    Error error;
    editing->handleEvent(event("copy"), &error);
    EXPECT_EQ(error.code, 18);
    EXPECT_LT(meter.peak(), 4 * kMiB);
}

// Work that engines and conversions do on a run's behalf, which no value of the run holds: each
// program ends with the budget's error, its run's heap and the heap of the whole session well below
// what the process would otherwise take, and its evaluations charged for the work.
TEST(ZDMPRunMemory, WorkDoneForARunOutsideItsValuesIsBoundedByItsHeapAndEvaluations) {
    struct Row {
        const char* what;
        std::string body;
        int events;
        int64_t lastCode;
        // The most a run may take from the heap: its work is refused before it is done.
        double heap;
    };
    constexpr double kMB = 1e6;
    // 255 additions of calls, behind a guard: a body planned for every function made of it.
    std::string sum = "(g $n)";
    for (int i = 0; i < 8; ++i) sum = "(0 " + sum + " " + sum + ")";
    const std::string planned = R"((51 "" (7 "n") (22 (23 $n 1) (46 (36 $n))) (36 )" + sum + "))";
    // 131,072 units (256 KiB): a name every function made of it copies.
    const std::string longName(131072, 'f');
    const Row rows[] = {
        {"a pattern of 32,768 properties built by joins",
         R"((41 "p") (3 "p" (7 "\\p{L}")) )" + repeated("p", R"((2 $p "concat" (7 $p)))", 15) +
             R"((3 "p" (2 $p "join" (7 ""))) (2 "abc" "search" (7 $p)))",
         1, 18, 16 * kMB},
        {"ten searches of a pattern of 98,304 units",
         R"((41 "p" "i") (3 "p" (7 "[a]")) )" + repeated("p", R"((2 $p "concat" (7 $p)))", 15) +
             R"((3 "p" (2 $p "join" (7 ""))) (3 "i" 0) (42 (23 $i 10) (3 "i" (0 $i 1)) false (46 (2 "b" "search" (7 $p)))))",
         1, 18, 16 * kMB},
        {"40 kept functions an event, each with a name of 131,072 units",
         R"((41 "i") (3 "i" 0) (42 (23 $i 40) (3 "i" (0 $i 1)) false (46 (2 $keep "push" (7 (51 ")" +
             longName + R"(" (7) 0))))))",
         12, 18, 100 * kMB},
        {"an index over 4,194,304 units of syllables",
         R"((41 "t") (3 "t" "각") )" + repeated("t", "(0 $t $t)", 22) + R"((2 $t "indexOf" (7 "나")))", 1, 18,
         32 * kMB},
        {"a text joined with itself four times over",
         R"((41 "s") (3 "s" "xxxx") )" + repeated("s", R"((2 (7 $s $s $s $s) "join" (7 $s)))", 12), 1, 18,
         kBudget + 8 * kMiB},
        {"40,000 kept functions of one planned body",
         R"((50 "g" (7 "x") (36 $x)) (41 "i") (3 "i" 0) (42 (23 $i 40000) (3 "i" (0 $i 1)) false (46 (2 $keep "push" (7 )" +
             planned + "))))",
         1, 0, 32 * kMB},
        // Each key or unit is made as its iteration comes, not all before the first.
        {"a loop over the keys of 917,504 elements",
         R"((41 "a") (3 "a" (7 "p" "p" "p" "p" "p" "p" "p")) )" +
             repeated("a", R"((2 $a "concat" (7 $a)))", 17) + R"((55 "k" $a (46)))",
         1, 0, 32 * kMB},
        {"a loop over the units of a text of 720,896 units",
         R"((41 "t") (3 "t" "xxxxxxxxxxx") )" + repeated("t", "(0 $t $t)", 16) + R"((66 "c" $t (46)))", 1, 0,
         32 * kMB},
        {"a loop over the indexes of a text of 720,896 units",
         R"((41 "t") (3 "t" "xxxxxxxxxxx") )" + repeated("t", "(0 $t $t)", 16) + R"((54 "k" $t (46)))", 1, 0,
         32 * kMB},
        {"numbers joined through nested arrays",
         R"((41 "a" "i") (3 "a" (7)) (3 "i" 0) (42 (23 $i 1000) (3 "i" (0 $i 1)) false (46 (2 $a "push" (7 -1.2345678901234567e-100)))) )" +
             repeated("a", "(7 $a $a $a $a)", 6) + R"((2 $a "join" (7 "")))",
         1, 18, kBudget + 8 * kMiB},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto editing =
            loaded(R"((41 "keep") (3 "keep" (7)) )" + kPrelude + editCallback(row.body + " 0"));
        const ZDMPRunBudget& budget = editing->runtime().globalScope()->budget();
        const PeakMeter session;
        Error error;
        for (int i = 0; i < row.events; ++i) {
            error = Error();
            editing->handleEvent(event("hostile"), &error);
            EXPECT_TRUE(error.code == 0 || error.code == 18) << i << ": " << error.code;
            EXPECT_GT(budget.heap().peak(), 0) << i;
            EXPECT_LT(static_cast<double>(budget.heap().peak()), row.heap) << i;
        }
        EXPECT_EQ(error.code, row.lastCode);
        EXPECT_LT(session.peak(), 100 * kMB);
    }
}

// Work done for a run outside its values (a host function's here, a library's alike) may take from
// the heap only what the runtime's kept values leave: 48 MiB taken beside 48 MiB kept ends the run,
// beside nothing kept it does not. A library that asks before it takes is refused once the heap is
// spent, and the run then ends with the budget's error rather than the library's.
TEST(ZDMPRunMemory, WorkForARunTakesOnlyTheHeapItsRuntimeLeaves) {
    constexpr size_t kTaken = 48 * 1024 * 1024;
    for (const double kept : {0.0, 48 * kMiB}) {
        Interpreter interpreter;
        interpreter.value(C(u"13", {Declare(u"keep"), Assign(u"keep", C(u"7")),
                                    C(u"43", {Var(u"keep"), S(u"length"), N(kept / sizeof(ZDMPValueRef))})}));
        ASSERT_GE(static_cast<double>(interpreter.scope->budget().account()->bytes()), kept);
        interpreter.scope->addValue(std::make_shared<NativeFunction>(u"work",
                                                                     [](const ZDMPValueList&) {
                                                                         const std::vector<char> block(kTaken,
                                                                                                       1);
                                                                         return N(block.back());
                                                                     }),
                                    u"work");
        interpreter.runtime.resetInstructionCount();
        EXPECT_EQ(interpreter.evaluate(C(u"13", {C(u"work"), N(1)})).code, kept > 0 ? 18 : 0) << kept;
    }

    // A set of all letters takes the library tens of KiB; the run leaves it 16.
    const ZDMPValueRef search = C(u"2", {S(u"abc"), S(u"search"), C(u"7", {S(u"\\p{L}")})});
    Interpreter interpreter;
    EXPECT_EQ(number(interpreter.value(search)), 0);
    std::vector<char> held;
    interpreter.scope->addValue(
        std::make_shared<NativeFunction>(
            u"fill",
            [&](const ZDMPValueList&) {
                const HeapMeter& heap = interpreter.scope->budget().heap();
                held.resize(static_cast<size_t>(heap.limit() - heap.bytes() - 16 * 1024));
                return U();
            }),
        u"fill");
    interpreter.runtime.resetInstructionCount();
    const Outcome refused = interpreter.evaluate(C(u"13", {C(u"fill"), search}));
    EXPECT_EQ(refused.code, 18);
    EXPECT_EQ(refused.domain, kZDMPInterpreterErrorDomain);
}

// The keys of a map kept from event to event are read where the map keeps them, each made a text as
// its iteration comes and charged by its units: a session keeping 13 names of 2^21 units (52 MiB)
// walks them with a run's heap of one key. A loop that stops at its first key succeeds; one that
// walks them all ends at the allocation budget (every key is a text the run makes) with the heap
// far from passed.
TEST(ZDMPRunMemory, KeyLoopsReadKeptNamesInPlace) {
    const auto editing =
        loaded(R"((41 "t" "m" "n") (3 "t" "x") )" + repeated("t", "(0 $t $t)", 21) +
               R"((3 "t" (2 $t "slice" (7 1))) (3 "m" (8)) (3 "n" 0) )" + kPrelude + editCallback(R"(
        (41 "w") (3 "w" (2 $e "getEventName" (7)))
        (22 (20 $w "grow") (46 (43 $m (0 (2 "abcdefghijklm" "charAt" (7 $n)) $t) 1) (3 "n" (0 $n 1))))
        (22 (20 $w "first") (46 (55 "k" $m (46 (4)))))
        (22 (20 $w "every") (46 (55 "k" $m (46)))) 0)"));
    const ZDMPRunBudget& budget = editing->runtime().globalScope()->budget();
    const PeakMeter session;
    for (int i = 0; i < 13; ++i) {
        Error error;
        editing->handleEvent(event("grow"), &error);
        ASSERT_EQ(error.code, 0) << i;
    }
    ASSERT_GT(static_cast<double>(keptStorage(*editing)), 13 * 4 * kMiB);
    const double key = 1 << 21;
    const struct {
        const char* name;
        int64_t code;
    } walks[] = {{"first", 0}, {"every", 18}};
    for (const auto& walk : walks) {
        SCOPED_TRACE(walk.name);
        Error error;
        editing->handleEvent(event(walk.name), &error);
        EXPECT_EQ(error.code, walk.code);
        // One key's text at a time.
        EXPECT_GT(budget.heap().peak(), 0);
        EXPECT_LT(static_cast<double>(budget.heap().peak()), key * sizeof(char16_t) + kMiB);
    }
    // The first key is charged by its units, and finding it by the names listed.
    Error error;
    editing->handleEvent(event("first"), &error);
    EXPECT_EQ(error.code, 0);
    const double evaluations = editing->runtime().getInstructionCount(nullptr);
    EXPECT_GE(evaluations, key / ZDMPRunBudget::kTextUnitsPerEvaluation + 13);
    EXPECT_LT(evaluations, key / ZDMPRunBudget::kTextUnitsPerEvaluation + 100);
    EXPECT_LT(session.peak(), static_cast<double>(ZDMPRunBudget::kMaximumHeapBytes));
}

// Texts kept from earlier runs are compared and sorted where they are: two of 1,048,576 "é"s (2 MiB
// apiece), read through their decompositions, take a run's heap less than half of one of them.
TEST(ZDMPRunMemory, ComparisonsAndSortsReadTextsInPlace) {
    const auto editing =
        loaded("(41 \"keep\" \"s\" \"t\") (3 \"keep\" (7)) (3 \"s\" \"\xC3\xA9\") " +
               repeated("s", "(0 $s $s)", 20) + R"((3 "t" (0 $s "x")) )" + kPrelude +
               editCallback(R"((2 $keep "push" (7 (23 $s $t) (2 (7 $t $s) "sort" (7)))) 0)"));
    const ZDMPRunBudget& budget = editing->runtime().globalScope()->budget();
    Error error;
    editing->handleEvent(event("compare"), &error);
    EXPECT_EQ(error.code, 0);
    EXPECT_LT(static_cast<double>(budget.heap().peak()), kMiB);
}

// Every function made keeps its name: a runtime holding many long-named functions holds them in its
// account, so that what it keeps stays within the budget.
TEST(ZDMPRunMemory, AFunctionsNameIsKeptStorage) {
    const std::string longName(65536, 'f');
    const auto editing = loaded(
        R"((41 "keep") (3 "keep" (7)) )" + kPrelude +
        editCallback(
            R"((41 "i") (3 "i" 0) (42 (23 $i 10) (3 "i" (0 $i 1)) false (46 (2 $keep "push" (7 (51 ")" +
            longName + R"(" (7) 0))))) 0)"));
    const double before = static_cast<double>(keptStorage(*editing));
    Error error;
    editing->handleEvent(event("keep"), &error);
    ASSERT_EQ(error.code, 0);
    EXPECT_GE(static_cast<double>(keptStorage(*editing)) - before, 10 * 65536 * sizeof(char16_t));
}

// A session holding close to the budget whose events each leave cycles behind: the cycles are
// reclaimed before they crowd out the next event, so almost every event succeeds.
TEST(ZDMPRunMemory, ANearBudgetSessionReclaimsItsCyclesBeforeTheyFailItsEvents) {
    // 4,125,000 slots of 16 bytes: about 62.9 MiB kept; each event makes 40,000 slots (0.6 MiB) and
    // leaves them in a cycle, so one event's cycles, reclaimed or not, decide whether the next fits.
    const auto editing = loaded(R"((41 "keep") (3 "keep" (7)) (43 $keep "length" 4125000) )" + kPrelude +
                                editCallback(R"((41 "m" "b") (3 "m" (8)) (43 $m "self" $m)
                                    (3 "b" (7)) (43 $b "length" 40000) (43 $m "b" $b) 0)"));
    ASSERT_GT(static_cast<double>(keptStorage(*editing)), kBudget - 1.2 * kMiB);
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
        Error error;
        editing->handleEvent(event("cycle"), &error);
        failed += error.code != 0;
    }
    EXPECT_LE(failed, 2);
    EXPECT_LE(static_cast<double>(keptStorage(*editing)), kBudget);
}

namespace {

// What a loop of `times` rounds of `body` did, starting from s = "" and u = "": its failure code,
// its evaluations, the bytes it reserved, and the texts it left in s and u.
struct LoopRun {
    int64_t code;
    int64_t evaluations;
    double bytes;
    std::u16string s;
    std::u16string u;
    bool operator==(const LoopRun&) const = default;
};

LoopRun runLoop(double times, const ZDMPValueList& body, bool shortWays) {
    ZDMPSetShortWaysEnabled(shortWays);
    Interpreter interpreter;
    interpreter.value(C(u"41", {S(u"s"), S(u"u"), S(u"e"), S(u"i")}));
    interpreter.value(Assign(u"s", S(u"")));
    interpreter.value(Assign(u"u", S(u"")));
    interpreter.value(Assign(u"e", S(u"")));
    interpreter.value(Assign(u"i", N(0)));
    ZDMPRunBudget& budget = interpreter.scope->budget();
    interpreter.runtime.resetInstructionCount();
    const double before = budget.allocatedBytes();
    const Outcome outcome =
        interpreter.evaluate(C(u"42", {C(u"23", {Var(u"i"), N(times)}),
                                       Assign(u"i", C(u"0", {Var(u"i"), N(1)})), B(false), C(u"46", body)}));
    ZDMPSetShortWaysEnabled(true);
    return {outcome.code, interpreter.runtime.getInstructionCount(nullptr), budget.allocatedBytes() - before,
            text(interpreter.scope->valueForName(u"s")), text(interpreter.scope->valueForName(u"u"))};
}

}  // namespace

// A text built by appending is charged for what is appended, in evaluations and in bytes, not for
// the text it extends: whether the join is evaluated the short way or by its evaluator, and
// whether another variable holds the text it extends. Against the same loop joining onto an empty
// text each round, it costs no more than the units it appends (a sixteenth of an evaluation each,
// with what growing the text copies) and the bytes of those units (with room to spare).
TEST(ZDMPRunMemory, ATextBuiltByAppendingIsChargedForWhatIsAppended) {
    const ZDMPValueRef appended = Assign(u"s", C(u"0", {Var(u"s"), S(u"x")}));
    // The same join of the same shape onto an empty text: $e holds "".
    const ZDMPValueRef alone = Assign(u"s", C(u"0", {Var(u"e"), S(u"x")}));
    const ZDMPValueRef held = Assign(u"u", Var(u"s"));
    const auto pairs = [](const ZDMPValueRef& first, const ZDMPValueRef& second) {
        ZDMPValueList body;
        for (int i = 0; i < 10; ++i) body.insert(body.end(), {first, second});
        return body;
    };
    const struct {
        const char* what;
        ZDMPValueList body;
        ZDMPValueList control;
        double times;
        // How many x the texts hold at the end.
        size_t s;
        size_t u;
    } rows[] = {
        {"8,000 appends", {appended}, {alone}, 8000, 8000, 0},
        {"100,000 appends, ten a round", ZDMPValueList(10, appended), ZDMPValueList(10, alone), 10000, 100000,
         0},
        {"8,000 appends, each text held by another variable too",
         {held, appended},
         {held, alone},
         8000,
         8000,
         7999},
        {"50,000 appends, each text held by another variable too, ten a round", pairs(held, appended),
         pairs(held, alone), 5000, 50000, 49999},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const LoopRun run = runLoop(row.times, row.body, true);
        EXPECT_EQ(run.code, 0) << run.evaluations << " evaluations";
        EXPECT_TRUE(run.s == std::u16string(row.s, u'x')) << run.s.size() << " units";
        EXPECT_TRUE(run.u == std::u16string(row.u, u'x')) << run.u.size() << " units";
        EXPECT_TRUE(run == runLoop(row.times, row.body, false)) << "the two ways of evaluating a join";
        const LoopRun control = runLoop(row.times, row.control, true);
        ASSERT_EQ(control.code, 0);
        const auto units = static_cast<double>(row.s);
        EXPECT_LE(static_cast<double>(run.evaluations - control.evaluations), units / 16)
            << run.evaluations << " against " << control.evaluations;
        EXPECT_LE(run.bytes - control.bytes, 2 * units * sizeof(char16_t))
            << run.bytes << " against " << control.bytes;
    }
}

// A join onto a text that another join has already extended copies it, and is charged for the copy:
// each round here copies the text built so far, a thirty-second of an evaluation a unit. Neither
// text sees the other's units.
TEST(ZDMPRunMemory, AnAppendToATextExtendedMeanwhileIsChargedForItsCopy) {
    const ZDMPValueList body = {Assign(u"u", C(u"0", {Var(u"s"), S(u"y")})),
                                Assign(u"s", C(u"0", {Var(u"s"), S(u"x")}))};
    const ZDMPValueList control = {Assign(u"u", C(u"0", {Var(u"s"), S(u"y")})),
                                   Assign(u"s", C(u"0", {Var(u"e"), S(u"x")}))};
    constexpr double kRounds = 1000;
    const LoopRun run = runLoop(kRounds, body, true);
    EXPECT_EQ(run.code, 0);
    EXPECT_TRUE(run.s == std::u16string(1000, u'x')) << run.s.size() << " units";
    EXPECT_TRUE(run.u == std::u16string(999, u'x') + u"y") << run.u.size() << " units";
    EXPECT_TRUE(run == runLoop(kRounds, body, false)) << "the two ways of evaluating a join";
    const LoopRun alone = runLoop(kRounds, control, true);
    // Rounds 64 on copy 64 units and more: 64 + ... + 999 units.
    const double copied = (64 + 999) * (999 - 64 + 1) / 2.0;
    EXPECT_GE(static_cast<double>(run.evaluations - alone.evaluations), copied / 32 - kRounds)
        << run.evaluations << " against " << alone.evaluations;
    EXPECT_GE(run.bytes - alone.bytes, copied * sizeof(char16_t)) << run.bytes << " against " << alone.bytes;
}

// "a" and 2^doublings marks of alternating classes (U+0301, U+0316; the other way round when
// `reordered`, which is canonically the same), in $name, ending with `last`.
std::string marks(const std::string& name, int doublings, const std::string& last = "",
                  bool reordered = false) {
    const std::string pair = reordered ? "\xCC\x96\xCC\x81" : "\xCC\x81\xCC\x96";
    return R"((41 ")" + name + R"(") (3 ")" + name + "\" \"" + pair + "\") " +
           repeated(name, "(0 $" + name + " $" + name + ")", doublings - 1) + R"((3 ")" + name +
           R"(" (0 "a" (0 $)" + name + R"( ")" + last + R"("))) )";
}

// What one evaluation charged may stand for. Each unit of text is walked a few times (its
// decomposition, the comparison or search of what that made, the copy a join grows by) for the
// kTextUnitsPerEvaluation charged for it; a sort of n elements or marks makes about n log2 n
// comparisons, and a run of marks long enough to take the whole allocation budget is about 2^22.
constexpr double kUnitsPerEvaluation = 4 * ZDMPRunBudget::kTextUnitsPerEvaluation;
constexpr double kComparisonsPerEvaluation = 24 * ZDMPRunBudget::kTextUnitsPerEvaluation;
// A character whose decomposition is looked up costs as much as the units an evaluation stands for.
constexpr double kDecompositionsPerEvaluation = 2 * ZDMPRunBudget::kDecompositionsPerEvaluation;

// $name: `first` and then 2^doublings - 1 times `composed`, a character that decomposes: compared
// with the same made of `composed` alone, it differs from its first unit on, so that the whole of
// both is decomposed, and is equal to it when `first` is the decomposition of `composed`.
std::string composedText(const std::string& name, const std::string& first, const std::string& composed,
                         int doublings) {
    return R"((41 ")" + name + R"(") (3 ")" + name + R"(" ")" + composed + R"(") )" +
           repeated(name, "(0 $" + name + " $" + name + ")", doublings) + R"((3 ")" + name + R"(" (0 ")" +
           first + R"(" (2 $)" + name + R"( "substring" (7 1)))) )";
}

// Work whose cost grows faster than the text it is charged by: runs of combining marks, which must
// be put in canonical order, compared, searched and sorted; key loops over long names; and a join of
// many pieces, which grows its text as it goes. Each run walks units of text and makes comparisons
// in proportion to the evaluations it is charged, so one that spends its whole budget on such work
// ends after a bounded amount of it, and an event that succeeds does all its work within its
// charge. (What the work takes in seconds is bench_interpreter's BM_TextWork.) A case a test of its
// own: a run to the end of its budget is long in a sanitized build.
struct TextWorkCase {
    const char* name;
    const char* what;
    // Made as the program loads, so that an event's charge is its work's alone.
    std::string made;
    std::string body;
    int events;
    int64_t code;
    // The least work each event does: its case is the heavy one it is meant to be.
    double units;
    double comparisons;
    // Whether the run finds $m holding 500 names of 16,385 units, $p followed by 100 to 599, that
    // share $p's first 16,382, with $i at 600. Made outside any run: a program putting them in its
    // map would spend more than a run's budget comparing them.
    bool namesSharingAPrefix = false;
    // Evaluations the run spends on nothing first: its work then fills the rest of the budget, with
    // as much work an evaluation as a whole budget's worth, in a tenth of a sanitized build's time.
    int64_t spent = 0;
    // The least number of characters whose decomposition each event looks up.
    double decompositions = 0;
};

// Charges the run that calls it a set number of evaluations.
class Spend final : public ZDMPNativeFunction {
  public:
    explicit Spend(int64_t evaluations) : ZDMPNativeFunction(u"spend"), evaluations_(evaluations) {}
    ZDMPValueRef invokeWithArguments(ZDMPValues, const ZDMPScopeRef& scope, Error*) override {
        scope->budget().countEvaluations(evaluations_);
        return ZDMPUndefined();
    }

  private:
    int64_t evaluations_;
};

void addNamesSharingAPrefix(ZDMPEventEditing& editing) {
    const std::u16string prefix(16382, u'x');
    const auto map = ZDMPMapValue::make();
    for (int i = 100; i < 600; ++i) {
        const std::string digits = std::to_string(i);
        map->setValue(N(i), prefix + std::u16string(digits.begin(), digits.end()));
    }
    const auto scope = editing.runtime().globalScope();
    scope->addValue(map, u"m");
    scope->addValue(S(prefix), u"p");
    scope->addValue(N(600), u"i");
}

std::vector<TextWorkCase> textWorkCases() {
    // Texts that differ from their first mark on, so that comparing them decomposes all of both.
    const std::string marksST = marks("s", 17) + marks("t", 17, "b", true);
    const std::string loop = R"((42 true 0 false (46 )";
    return {
        {"Compared", "two texts of 131,073 units compared", marksST, "(23 $s $t)", 1, 0, 2 * 131073,
         2 * 131072},
        {"ComparedBySessionEvents", "a session's events each comparing them", marksST, "(23 $t $s)", 5, 0,
         2 * 131073, 2 * 131072},
        {"ComparisonsToTheEnd", "comparisons until the budget ends", marksST, loop + "(23 $s $t)))", 1, 18,
         2 * 131073, 2 * 131072, false, 900000},
        {"SearchesToTheEnd", "searches until the budget ends", marks("s", 17),
         loop + R"((2 $s "indexOf" (7 "b")))))", 1, 18, 131073, 131072},
        // Its index is charged a unit at a time before it is made: more units than the budget holds
        // end the search before it walks any of them.
        {"ASearchThatNeedsAnIndex", "a search of 1,048,576 units that need an index",
         "(41 \"s\") (3 \"s\" \"\xC3\xA9\") " + repeated("s", "(0 $s $s)", 20), R"((2 $s "indexOf" (7 "b")))",
         1, 18, 0, 0},
        {"SearchesFromTheEndToTheEnd", "searches from the end until the budget ends", marks("s", 16),
         loop + R"((2 $s "lastIndexOf" (7 "b")))))", 1, 18, 65537, 65536},
        {"ReplacementsToTheEnd", "replacements until the budget ends", marks("s", 16),
         loop + R"((2 $s "replace" (7 "b" "c")))))", 1, 18, 65537, 65536},
        {"SortsToTheEnd", "sorts until the budget ends", marks("s", 15) + marks("t", 15, "b", true),
         loop + R"((2 (7 $t $s $t $s) "sort" (7)))))", 1, 18, 2 * 32769, 2 * 32768, false, 900000},
        {"KeyLoopsToTheEnd", "key loops over 500 names sharing 16,382 units, each ending at its first key",
         "", loop + R"((55 "k" $m (46 (4))))))", 1, 18, 16385, 0, true},
        // Each round adds two names, kept in place, that a key loop then moves to the tree: finding
        // their places compares them with tree names sharing their first 16,382 units.
        {"NamesMovedToAMapsTreeToTheEnd",
         "key loops each moving two names of 16,385 units among 500 sharing 16,382 of them", "",
         loop + R"((43 $m (0 $p $i) 1) (3 "i" (0 $i 1)) (43 $m (0 $p $i) 1) (3 "i" (0 $i 1))
                   (55 "k" $m (46 (4))))))",
         1, 18, 10000000, 0, true},
        // A name looked for or put in a map's tree is compared with about log2(500) of its names,
        // each sharing the name's first 16,382 units: those comparisons are its work, not only the
        // name's own conversion.
        {"LookupsInAMapsTreeToTheEnd", "reads of a name among 500 sharing 16,382 units", "",
         loop + R"((16 $m (0 $p 350)))))", 1, 18, 10000000, 0, true},
        {"MembershipTestsInAMapsTreeToTheEnd", "tests of a name among 500 sharing 16,382 units", "",
         loop + R"((2 $m "hasOwnProperty" (7 (0 $p 350))))))", 1, 18, 10000000, 0, true},
        {"NamesAddedToAMapsTreeToTheEnd", "names of 16,385 units added among 500 sharing 16,382 of them", "",
         loop + R"((43 $m (0 $p $i) 1) (3 "i" (0 $i 1)))))", 1, 18, 10000000, 0, true},
        // Precomposed letters and syllables, compared with texts made of them that start with
        // their decompositions: each text has every character looked up.
        {"SyllablesComparedToTheEnd", "texts of 131,072 syllables compared until the budget ends",
         composedText("s", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C", 17) +
             composedText("t", "\xED\x95\x9C", "\xED\x95\x9C", 17),
         loop + "(23 $s $t)))", 1, 18, 131072, 0, false, 900000, 131072},
        {"AccentedLettersCompared", "texts of 65,536 accented letters compared",
         composedText("s", "e\xCC\x81", "\xC3\xA9", 16) + composedText("t", "\xC3\xA9", "\xC3\xA9", 16),
         "(23 $s $t)", 1, 0, 65536, 0, false, 0, 2 * 65535},
        {"SyllablesSortedToTheEnd", "arrays of texts of 32,768 syllables sorted until the budget ends",
         composedText("s", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", "\xED\x95\x9C", 15) +
             composedText("t", "\xED\x95\x9C", "\xED\x95\x9C", 15),
         loop + R"((2 (7 $t $s $t $s) "sort" (7)))))", 1, 18, 32768, 0, false, 900000, 32768},
        // A text extended by a join is copied by the next join onto the text it extended.
        {"AppendsToTheEnd", "appends of one unit until the budget ends", R"((41 "s") (3 "s" "") )",
         loop + R"((3 "s" (0 $s "x")))))", 1, 18, 50000, 0},
        {"AppendsThatCopyToTheEnd", "appends to a text that another append extended, until the budget ends",
         R"((41 "s" "u") (3 "s" "") )", loop + R"((3 "u" (0 $s "y")) (3 "s" (0 $s "x")))))", 1, 18, 1000000,
         0},
        {"AJoinOfManyPieces", "a join of 393,216 pieces",
         R"((41 "t") (3 "t" "xxx") )" + repeated("t", "(0 $t $t)", 17),
         R"((2 (2 $t "split" (7 "")) "join" (7 "")))", 1, 0, 393216, 0},
    };
}

class TextWork : public testing::TestWithParam<TextWorkCase> {};

TEST_P(TextWork, IsDoneInProportionToItsCharge) {
    const TextWorkCase& row = GetParam();
    SCOPED_TRACE(row.what);
    const std::string spend = row.spent ? R"((2 $budget "spend" (7)) )" : "";
    const auto editing = loaded(row.made + kPrelude + editCallback(spend + row.body + " 0"));
    if (row.namesSharingAPrefix) addNamesSharingAPrefix(*editing);
    if (row.spent) {
        const auto budget = ZDMPMapValue::make();
        budget->setValue(std::make_shared<Spend>(row.spent), u"spend");
        editing->runtime().globalScope()->addValue(budget, u"budget");
    }
    for (int i = 0; i < row.events; ++i) {
        const ZDMPTextWork before = ZDMPTextWorkSoFar();
        Error error;
        editing->handleEvent(event("work"), &error);
        const ZDMPTextWork after = ZDMPTextWorkSoFar();
        const auto units = static_cast<double>(after.unitsWalked - before.unitsWalked);
        const auto comparisons = static_cast<double>(after.comparisons - before.comparisons);
        const auto decompositions = static_cast<double>(after.decompositions - before.decompositions);
        const double counted = editing->runtime().getInstructionCount(nullptr);
        const double evaluations = counted - static_cast<double>(row.spent);
        EXPECT_EQ(error.code, row.code) << i;
        if (row.code == 18) {
            EXPECT_EQ(counted, ZDMPRunBudget::kMaximumEvaluations) << i;
        }
        EXPECT_GE(units, row.units) << i;
        EXPECT_GE(comparisons, row.comparisons) << i;
        EXPECT_LE(units, kUnitsPerEvaluation * evaluations) << i << ": " << evaluations << " evaluations";
        EXPECT_LE(comparisons, kComparisonsPerEvaluation * evaluations)
            << i << ": " << evaluations << " evaluations";
        EXPECT_GE(decompositions, row.decompositions) << i;
        EXPECT_LE(decompositions, kDecompositionsPerEvaluation * evaluations)
            << i << ": " << evaluations << " evaluations";
    }
}

// A search of a map's tree is charged, before its event ends, every unit its comparisons read: one
// read or test of a name among 500 sharing its first 16,382 units reads them ten times or more, an
// insert (a search, then the put) twice that, and each is charged for all of them at the
// kTextUnitsPerEvaluation rate.
TEST(ZDMPRunMemory, ASearchOfAMapsTreeIsChargedEveryUnitItReads) {
    const struct {
        const char* what;
        const char* body;
        int comparisons;
    } searches[] = {
        {"a read", R"((16 $m (0 $p 350)))", 10},
        {"a membership test", R"((2 $m "hasOwnProperty" (7 (0 $p 350))))", 10},
        {"an insert", R"((43 $m (0 $p 600) 1))", 24},
    };
    for (const auto& search : searches) {
        SCOPED_TRACE(search.what);
        const auto editing = loaded(kPrelude + editCallback(std::string(search.body) + " 0"));
        addNamesSharingAPrefix(*editing);
        const ZDMPTextWork before = ZDMPTextWorkSoFar();
        Error error;
        editing->handleEvent(event("search"), &error);
        const auto units = static_cast<double>(ZDMPTextWorkSoFar().unitsWalked - before.unitsWalked);
        EXPECT_EQ(error.code, 0);
        EXPECT_GE(units, search.comparisons * 16382.0);
        EXPECT_GE(editing->runtime().getInstructionCount(nullptr),
                  units / ZDMPRunBudget::kTextUnitsPerEvaluation - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(ZDMPRunMemory, TextWork, testing::ValuesIn(textWorkCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
