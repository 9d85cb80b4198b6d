/*
 * Tests the memory object, which copies a range of a task's memory for later bounded reads. It
 * comes in two forms: a copy made at init, trimmed to the readable prefix or refused when the
 * whole range is required, and an on-demand form whose views share pages copied on first read.
 * Each test also checks the task port's send-right count, since each object and each view holds
 * one reference from init or share until free.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "crash_reporter/async/dzcrash_async_mobject.h"
#include "platform/mach/mach_port.h"

namespace {

// Counts the send rights on the task's own port. The call's result is ignored, so 0 is returned if
// it fails.
mach_port_urefs_t taskReferences() {
    mach_port_urefs_t refs = 0;
    mach_port_get_refs(mach_task_self(), mach_task_self(), MACH_PORT_RIGHT_SEND, &refs);
    return refs;
}

// A readable page followed by an unmapped one. A third page stays mapped above the hole, so the
// hole is one page wide and none of the objects' own copies (two pages and more) can land in it.
class PageThenHole : public testing::Test {
  protected:
    // Page 0 is filled with each byte's offset truncated to 8 bits, so a read can be checked
    // against a known value, before the middle page is unmapped.
    void SetUp() override {
        page_ = static_cast<uint64_t>(getpagesize());
        void* pages = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        base_ = reinterpret_cast<uint64_t>(pages);
        for (uint64_t index = 0; index < page_; ++index) static_cast<uint8_t*>(pages)[index] = uint8_t(index);
        ASSERT_EQ(munmap(reinterpret_cast<void*>(base_ + page_), page_), 0);
    }
    // Only pages 0 and 2 remain mapped, so each is released on its own.
    void TearDown() override {
        munmap(reinterpret_cast<void*>(base_), page_);
        munmap(reinterpret_cast<void*>(base_ + 2 * page_), page_);
    }

    uint64_t page_ = 0;
    uint64_t base_ = 0;
};

}  // namespace

TEST_F(PageThenHole, WithoutRequireFullKeepsTheReadablePageAndBoundsEveryRead) {
    const mach_port_urefs_t refsBefore = taskReferences();
    dzcrash_async_mobject_t mobj;
    // Starting 16 bytes in, a page-long range runs 16 bytes into the hole. Without require_full,
    // init keeps the readable page − 16 bytes instead of failing.
    ASSERT_EQ(dzcrash_async_mobject_init(&mobj, mach_task_self(), base_ + 16, page_, false),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(dzcrash_async_mobject_length(&mobj), page_ - 16);
    EXPECT_EQ(dzcrash_async_mobject_base_address(&mobj), base_ + 16);
    EXPECT_EQ(dzcrash_async_mobject_task(&mobj), mach_task_self());
    EXPECT_EQ(taskReferences(), refsBefore + 1);

    // A private copy: a later change of the original does not show through.
    static_cast<uint8_t*>(reinterpret_cast<void*>(base_))[20] = 0xee;
    uint8_t byte = 0;
    EXPECT_EQ(dzcrash_async_mobject_read_uint8(&mobj, base_ + 16, 4, &byte), DZCRASH_ESUCCESS);
    // Byte 20 held 20 when init made the copy, so the later write of 0xee does not show.
    EXPECT_EQ(byte, 20);
    uint32_t word = 0;
    EXPECT_EQ(
        dzcrash_async_mobject_read_uint32(&mobj, dzcrash_byteorder_direct(), base_ + page_ - 4, 0, &word),
        DZCRASH_ESUCCESS);
    uint32_t swapped = 0;
    EXPECT_EQ(
        dzcrash_async_mobject_read_uint32(&mobj, dzcrash_byteorder_swapped(), base_ + page_ - 4, 0, &swapped),
        DZCRASH_ESUCCESS);
    // The swapped byte order returns the same four bytes reversed.
    EXPECT_EQ(swapped, __builtin_bswap32(word));

    // Outside the object: past its end, straddling its end, before its start, and offsets that wrap.
    struct {
        uint64_t address;
        int64_t offset;
    } const outside[] = {{base_ + page_, 0}, {base_ + page_ - 2, 0},  {base_ + 16, -1},
                         {base_ + 12, 0},    {base_ + 16, INT64_MAX}, {UINT64_MAX, 2}};
    // Each case breaks a different bound: starting at the end, ending 2 bytes past it, offset −1
    // or a start 4 bytes before the base, and an address plus offset that overflows 64 bits.
    for (const auto& read : outside) {
        EXPECT_EQ(dzcrash_async_mobject_read_uint32(&mobj, dzcrash_byteorder_direct(), read.address,
                                                    read.offset, &word),
                  DZCRASH_EINVAL)
            << std::hex << read.address << " " << read.offset;
    }
    uint64_t wide = 0;
    // An 8-byte read starting 7 bytes before the end overruns it by one byte.
    EXPECT_EQ(
        dzcrash_async_mobject_read_uint64(&mobj, dzcrash_byteorder_direct(), base_ + page_ - 7, 0, &wide),
        DZCRASH_EINVAL);
    // Remapping succeeds only when the whole requested length fits. A page from base + 16 needs 16
    // bytes more than the object holds.
    EXPECT_EQ(dzcrash_async_mobject_remap_address(&mobj, base_ + 16, 0, page_), nullptr);
    EXPECT_NE(dzcrash_async_mobject_remap_address(&mobj, base_ + 16, 0, page_ - 16), nullptr);

    dzcrash_async_mobject_free(&mobj);
    EXPECT_EQ(taskReferences(), refsBefore);
}

TEST_F(PageThenHole, RequireFullRefusesARangeWithAnUnreadablePage) {
    const mach_port_urefs_t refsBefore = taskReferences();
    dzcrash_async_mobject_t mobj;
    EXPECT_EQ(dzcrash_async_mobject_init(&mobj, mach_task_self(), base_ + 16, page_, true), DZCRASH_ENOMEM);
    // A range that starts in the hole has no readable prefix, so even without require_full there
    // is nothing to keep.
    EXPECT_EQ(dzcrash_async_mobject_init(&mobj, mach_task_self(), base_ + page_, page_ + 8, false),
              DZCRASH_ENOMEM);
    // UINT64_MAX − 4 plus 16 wraps past the top of the address space, so it is rejected as invalid
    // rather than as unreadable.
    EXPECT_EQ(dzcrash_async_mobject_init(&mobj, mach_task_self(), UINT64_MAX - 4, 16, false), DZCRASH_EINVAL);
    EXPECT_EQ(taskReferences(), refsBefore);

    // The readable part alone satisfies require_full.
    ASSERT_EQ(dzcrash_async_mobject_init(&mobj, mach_task_self(), base_ + 16, page_ - 16, true),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(dzcrash_async_mobject_length(&mobj), page_ - 16);
    dzcrash_async_mobject_free(&mobj);
}

// Pages copied when a read first reaches them, once: what a read sees is the page as it was then,
// whichever view of the object made the copy, and the hole fails only the reads that reach it.
TEST_F(PageThenHole, OnDemandCopiesEachPageWhenFirstReachedAndKeepsIt) {
    const mach_port_urefs_t refsBefore = taskReferences();
    auto* original = reinterpret_cast<uint8_t*>(base_);
    dzcrash_async_mobject_t mobj;
    // The range runs from base + 16 through the hole to 16 bytes before the end of page 2, yet
    // init succeeds.
    ASSERT_EQ(dzcrash_async_mobject_init_on_demand(&mobj, mach_task_self(), base_ + 16, 3 * page_ - 32),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(dzcrash_async_mobject_length(&mobj), 3 * page_ - 32);
    dzcrash_async_mobject_t view;
    // The view reads the same pages and holds its own task reference.
    dzcrash_async_mobject_share(&mobj, &view);
    EXPECT_EQ(taskReferences(), refsBefore + 2);

    original[20] = 0xa1;
    original[2 * page_ + 8] = 0xb1;
    uint8_t byte = 0;
    EXPECT_EQ(dzcrash_async_mobject_read_uint8(&mobj, base_ + 20, 0, &byte), DZCRASH_ESUCCESS);
    EXPECT_EQ(byte, 0xa1);
    EXPECT_EQ(dzcrash_async_mobject_read_uint8(&view, base_ + 2 * page_ + 8, 0, &byte), DZCRASH_ESUCCESS);
    EXPECT_EQ(byte, 0xb1);

    // Once the copies exist, new writes no longer show: the view sees the page that mobj copied,
    // and mobj sees the page that the view copied.
    original[20] = 0xa2;
    original[2 * page_ + 8] = 0xb2;
    EXPECT_EQ(dzcrash_async_mobject_read_uint8(&view, base_ + 20, 0, &byte), DZCRASH_ESUCCESS);
    EXPECT_EQ(byte, 0xa1);
    EXPECT_EQ(dzcrash_async_mobject_read_uint8(&mobj, base_ + 2 * page_ + 8, 0, &byte), DZCRASH_ESUCCESS);
    EXPECT_EQ(byte, 0xb1);

    uint32_t word = 0;
    EXPECT_EQ(dzcrash_async_mobject_read_uint8(&mobj, base_ + page_ + 8, 0, &byte), DZCRASH_EINVAL);
    EXPECT_EQ(
        dzcrash_async_mobject_read_uint32(&mobj, dzcrash_byteorder_direct(), base_ + page_ - 2, 0, &word),
        DZCRASH_EINVAL);
    EXPECT_EQ(dzcrash_async_mobject_remap_address(&view, base_ + 16, 0, page_), nullptr);
    // base + 3 × page − 16 is the object's end, one byte past its last byte.
    EXPECT_EQ(dzcrash_async_mobject_read_uint8(&mobj, base_ + 3 * page_ - 16, 0, &byte), DZCRASH_EINVAL);
    // Page 0 still reads after the hole failed, so a failure touches only the reads that reach the
    // hole. Its last byte holds page − 1 truncated to 8 bits.
    EXPECT_EQ(dzcrash_async_mobject_read_uint8(&mobj, base_ + page_ - 1, 0, &byte), DZCRASH_ESUCCESS);
    EXPECT_EQ(byte, uint8_t(page_ - 1));

    dzcrash_async_mobject_free(&view);
    dzcrash_async_mobject_free(&mobj);
    EXPECT_EQ(taskReferences(), refsBefore);
}
