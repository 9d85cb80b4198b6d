// What a program's memory may come to: host values made from its values, the values it keeps from
// event to event, and the copies array operations make, held to the allocation budget. Peaks are
// measured by this test program's own allocation functions (bytes in use), never by time.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "measurement/interpreter/ZDMPEventEditing.h"
#include "measurement/interpreter/ZDMPScope.h"
#include "measurement/interpreter/tests/InterpreterTestSupport.h"
#include "measurement/interpreter/tests/ProgramText.h"

namespace {

std::atomic<bool> metering{false};
std::atomic<int64_t> bytesInUse{0};
std::atomic<int64_t> mostBytesInUse{0};

void meter(void* block, int64_t sign) {
    if (!block || !metering.load(std::memory_order_relaxed)) return;
    const int64_t now = bytesInUse.fetch_add(sign * static_cast<int64_t>(malloc_usable_size(block))) +
                        sign * static_cast<int64_t>(malloc_usable_size(block));
    int64_t most = mostBytesInUse.load();
    while (now > most && !mostBytesInUse.compare_exchange_weak(most, now)) {
    }
}

}  // namespace

void* operator new(std::size_t size) {
    void* block = std::malloc(size ? size : 1);
    if (!block) throw std::bad_alloc();
    meter(block, 1);
    return block;
}
void operator delete(void* block) noexcept {
    meter(block, -1);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    operator delete(block);
}

using namespace interpreter_test;

namespace {

// The most heap bytes in use at once, beyond those in use when it started, while it lives. Blocks
// made before it and freed meanwhile count against it, so it can only read low by what was freed.
class PeakMeter {
  public:
    PeakMeter() {
        bytesInUse = 0;
        mostBytesInUse = 0;
        metering = true;
    }
    ~PeakMeter() { metering = false; }
    PeakMeter(const PeakMeter&) = delete;
    PeakMeter& operator=(const PeakMeter&) = delete;
    double peak() const { return static_cast<double>(mostBytesInUse.load()); }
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
    return editing.runtime().globalScope()->budget().reclaimer()->keptStorage();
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

TEST(ZDMPRunMemory, ArrayCopiesAreChargedBeforeTheyAreMade) {
    // On 4,000,000 slots (61 MiB, inside the budget) each copy would pass it: the run ends with the
    // budget before the copy is made. A copy of 900,000 elements (for a loop over them, as many
    // removed, or run as statements) fits the evaluations but not the bytes left beside 3,000,000
    // slots more.
    const std::string made = R"((41 "a" "b") (3 "a" (7)) (43 $a "length" 4000000) )";
    const std::string crowded =
        R"((41 "a" "b") (3 "b" (7)) (43 $b "length" 3000000) (3 "a" (7)) (43 $a "length" 900000) )";
    const std::string operations[] = {
        made + R"((2 $a "sort" (7 (51 "" (7 "x" "y") (36 0)))))",
        made + R"((2 $a "sort" (7)))",
        made + R"((2 $a "slice" (7)))",
        made + R"((2 $a "concat" (7 1)))",
        made + R"((64 "v" $a (46)))",
        crowded + R"((64 "v" $a (46)))",
        crowded + R"((2 $a "splice" (7 0)))",
        // Run as statements: as a list, as the cases and bodies of a switch, as a loop's body.
        crowded + R"((5 $a))",
        crowded + R"((38 1 $a $a))",
        crowded + R"((41 "i") (3 "i" 0) (42 (23 $i 1) (3 "i" (0 $i 1)) false $a))",
    };
    for (const std::string& operation : operations) {
        SCOPED_TRACE(operation);
        Interpreter interpreter;
        std::vector<std::shared_ptr<const ZDMPBRuntimeEntity>> entities;
        for (const Data& bytes : ProgramText(operation).entities()) entities.push_back(entity(bytes));
        Error error;
        const PeakMeter meter;
        interpreter.runtime.executeStatements(entities, &error);
        EXPECT_EQ(error.code, 18);
        EXPECT_LT(meter.peak(), kBudget + 2 * kMiB);
    }
}

}  // namespace
