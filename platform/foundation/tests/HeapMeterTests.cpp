// The heap meter counts what its thread takes by every route, frees included, and the Unicode
// library is refused what would pass it before it takes it.
#include <gtest/gtest.h>
#include <unicode/unistr.h>

#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "platform/foundation/HeapMeter.h"
#include "testing/ChildSanitizerReports.h"

namespace {

constexpr size_t kBlock = 1 << 20;

struct Passes {
    int count = 0;
    static void tell(void* passes) { ++static_cast<Passes*>(passes)->count; }
};

TEST(HeapMeter, CountsEveryFormOfAllocationAndItsFree) {
    struct Row {
        const char* form;
        void* (*take)();
        void (*give)(void*);
    };
    const Row rows[] = {
        {"new", [] { return static_cast<void*>(new char[kBlock]); },
         [](void* p) { delete[] static_cast<char*>(p); }},
        {"single", [] { return ::operator new(kBlock); }, [](void* p) { ::operator delete(p, kBlock); }},
        {"aligned", [] { return ::operator new (kBlock, std::align_val_t{4096}); },
         [](void* p) { ::operator delete (p, std::align_val_t{4096}); }},
        {"nothrow", [] { return ::operator new(kBlock, std::nothrow); },
         [](void* p) { ::operator delete(p); }},
        {"container", [] { return static_cast<void*>(new std::vector<char>(kBlock)); },
         [](void* p) { delete static_cast<std::vector<char>*>(p); }},
        {"unicode text",
         [] {
             auto* text = new icu::UnicodeString(static_cast<int32_t>(kBlock / 2), UChar32{'x'}, 0);
             text->append(u'y');
             return static_cast<void*>(text);
         },
         [](void* p) { delete static_cast<icu::UnicodeString*>(p); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.form);
        HeapMeter meter;
        meter.restart(INT64_MAX);
        const HeapMeter::Activation active(&meter);
        void* block = row.take();
        EXPECT_GE(meter.bytes(), static_cast<int64_t>(kBlock));
        EXPECT_LT(meter.bytes(), static_cast<int64_t>(2 * kBlock));
        row.give(block);
        EXPECT_EQ(meter.bytes(), 0);
        EXPECT_GE(meter.peak(), static_cast<int64_t>(kBlock));
    }
}

TEST(HeapMeter, ABlockFreedUnderAnotherMeterOrNoneCountsWhereItIsFreed) {
    HeapMeter first;
    HeapMeter second;
    first.restart(INT64_MAX);
    second.restart(INT64_MAX);
    auto* made = static_cast<char*>(nullptr);
    {
        const HeapMeter::Activation active(&first);
        made = new char[kBlock];
    }
    auto* outside = new char[kBlock];
    {
        const HeapMeter::Activation active(&second);
        delete[] made;
        delete[] outside;
        // Freed on another thread: the block counts nowhere.
        auto* kept = new char[kBlock];
        std::thread([kept] { delete[] kept; }).join();
    }
    EXPECT_GE(first.bytes(), static_cast<int64_t>(kBlock));
    // Two blocks given back, one taken and not given back here (and the thread's own few bytes).
    EXPECT_LT(second.bytes(), -static_cast<int64_t>(kBlock) / 2);
    EXPECT_GT(second.bytes(), -2 * static_cast<int64_t>(kBlock));
    EXPECT_EQ(second.peak(), 0);
}

TEST(HeapMeter, PassingTheLimitIsToldOnceAndTheUnicodeLibraryIsRefusedBeforeItTakes) {
    Passes passes;
    HeapMeter meter(Passes::tell, &passes);
    meter.restart(4 * kBlock);
    HeapMeter outer;
    outer.restart(INT64_MAX);
    const HeapMeter::Activation counting(&outer);
    {
        const HeapMeter::Activation active(&meter);
        const auto small = std::make_unique<char[]>(kBlock);
        EXPECT_FALSE(meter.passed());
        // The library fails cleanly: it reports the failure and takes nothing.
        icu::UnicodeString text(static_cast<int32_t>(4 * kBlock), UChar32{'x'}, 0);
        text.append(u'y');
        EXPECT_TRUE(text.isBogus());
        EXPECT_TRUE(meter.passed());
        EXPECT_LT(meter.peak(), static_cast<int64_t>(2 * kBlock));
        // This program's own allocations cannot fail: they are counted and the meter is passed.
        meter.restart(kBlock);
        const auto large = std::make_unique<char[]>(2 * kBlock);
        const auto larger = std::make_unique<char[]>(2 * kBlock);
        EXPECT_TRUE(meter.passed());
        EXPECT_EQ(passes.count, 2);
    }
    // A meter activated inside another counts to both.
    EXPECT_GE(outer.peak(), static_cast<int64_t>(5 * kBlock));
}

// A C block is weighed once against the meter, whoever counts it: one that fits is made, one that
// would pass is refused and the meter counts as passed.
TEST(HeapMeter, ACBlockThatFitsIsMadeAndOneThatWouldPassIsRefused) {
    HeapMeter meter;
    meter.restart(4 * kBlock);
    const HeapMeter::Activation active(&meter);
    void* fits = HeapMeter::allocate(3 * kBlock);
    ASSERT_NE(fits, nullptr);
    EXPECT_FALSE(meter.passed());
    EXPECT_GE(meter.bytes(), static_cast<int64_t>(3 * kBlock));
    EXPECT_EQ(HeapMeter::allocateZeroed(2, kBlock), nullptr);
    EXPECT_TRUE(meter.passed());
    HeapMeter::release(fits);
    EXPECT_EQ(meter.bytes(), 0);
}

// Under the address sanitizer its runtime keeps its own allocation functions, and with them the
// checks only they can make.
TEST(HeapMeter, LeavesTheAddressSanitizerItsChecksOfNewAndDelete) {
#if !defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "this build does not check addresses";
#else
    // The finding is the death expected, not one that fails the test.
    EXPECT_DEATH(
        {
            reportSanitizerFindingsToTheDeathTest();
            char* volatile block = new char[16];
            ::operator delete(block);
        },
        "alloc-dealloc-mismatch");
#endif
}

}  // namespace
