/*
 * Tests the frame cursor against synthetic stacks: a mapped page for frame records followed by an
 * unmapped page, so a read past the records or through a bad frame pointer fails instead of
 * reading garbage. Each test builds a thread state with instruction, frame and stack pointers,
 * initialises the cursor from it and steps with next; the first step yields the starting state
 * without reading memory and each later step reads one record at the current frame pointer. Other
 * tests cover the stack-direction check, the lowest return addresses, the 32-bit record layout,
 * the order in which frame readers are asked, the task reference the cursor holds, the error texts
 * and walking a real suspended thread.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "crash_reporter/async/dzcrash_frame_cursor.h"
#include "crash_reporter/async/dzcrash_frame_readers.h"
#include "platform/mach/mach_port.h"
#include "platform/mach/testing/WorkerThreads.h"

namespace {

const size_t kPage = static_cast<size_t>(getpagesize());

// A page of stack memory to lay frames into, followed by a page that is not mapped.
class SyntheticStack : public testing::Test {
  protected:
    void SetUp() override {
        void* pages = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        stack_ = static_cast<uint8_t*>(pages);
        // The second page is unmapped so that address at(kPage) faults if read, which lets tests
        // see whether a step touched memory.
        ASSERT_EQ(munmap(stack_ + kPage, kPage), 0);
    }
    void TearDown() override {
        // The cursor is freed only if still live, since loop tests free it themselves and clear
        // the flag.
        if (cursorLive_) dzcrash_async_frame_cursor_free(&cursor_);
        // Only the first page is unmapped here because SetUp already removed the second.
        munmap(stack_, kPage);
    }

    // Address of the byte `offset` bytes into the stack page.
    uint64_t at(size_t offset) const { return reinterpret_cast<uint64_t>(stack_ + offset); }
    uint64_t unmapped() const { return at(kPage); }

    // A 64-bit frame record at `offset`: the caller's frame pointer, then the return address.
    void frame(size_t offset, uint64_t callerFramePointer, uint64_t returnAddress) {
        // Caller's frame pointer at the record's first 8 bytes, return address at the next 8.
        std::memcpy(stack_ + offset, &callerFramePointer, 8);
        std::memcpy(stack_ + offset + 8, &returnAddress, 8);
    }

    void start(uint64_t rip, uint64_t fp, cpu_type_t cpu = CPU_TYPE_X86_64,
               dzcrash_async_thread_stack_direction_t direction = DZCRASH_ASYNC_THREAD_STACK_DIRECTION_DOWN) {
        dzcrash_async_thread_state state;
        ASSERT_EQ(dzcrash_async_thread_state_init(&state, cpu), DZCRASH_ESUCCESS);
        state.stack_direction = direction;
        dzcrash_async_thread_state_set_reg(&state, DZCRASH_REG_IP, rip);
        dzcrash_async_thread_state_set_reg(&state, DZCRASH_REG_FP, fp);
        // The stack pointer is set to 64 below the frame pointer so the first frame's SP can be
        // checked against a known value.
        dzcrash_async_thread_state_set_reg(&state, DZCRASH_REG_SP, fp - 64);
        ASSERT_EQ(dzcrash_async_frame_cursor_init(&cursor_, mach_task_self(), &state, nullptr),
                  DZCRASH_FRAME_ESUCCESS);
        cursorLive_ = true;
    }

    uint64_t reg(dzcrash_regnum_t reg) {
        // 0xDEAD stays the value if the read fails; the EXPECT records that failure and the value
        // is still returned.
        uint64_t value = 0xDEAD;
        EXPECT_EQ(dzcrash_async_frame_cursor_get_reg(&cursor_, reg, &value), DZCRASH_FRAME_ESUCCESS);
        return value;
    }

    uint8_t* stack_ = nullptr;
    dzcrash_async_frame_cursor cursor_{};
    bool cursorLive_ = false;
};

}  // namespace

TEST_F(SyntheticStack, TheFirstFrameIsTheStartingStateAndReadsNoMemory) {
    // The frame pointer is the unmapped page, so the first step can succeed only if it reads
    // nothing.
    start(0x401000, unmapped());
    ASSERT_EQ(dzcrash_async_frame_cursor_next(&cursor_), DZCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(reg(DZCRASH_REG_IP), 0x401000u);
    EXPECT_EQ(reg(DZCRASH_REG_SP), unmapped() - 64);
    EXPECT_EQ(cursor_.depth, 1u);
    // Only the second step reads, and the frame pointer leads nowhere.
    EXPECT_EQ(dzcrash_async_frame_cursor_next(&cursor_), DZCRASH_FRAME_EBADFRAME);
    EXPECT_EQ(reg(DZCRASH_REG_IP), 0x401000u) << "a failed step changed the frame";
    EXPECT_EQ(cursor_.depth, 1u);
}

TEST_F(SyntheticStack, ThreeLinkedFramesAreWalkedUntilTheZeroFramePointer) {
    frame(0, at(64), 0x402000);
    frame(64, at(128), 0x403000);
    frame(128, 0, 0x404000);
    start(0x401000, at(0));
    ASSERT_EQ(dzcrash_async_frame_cursor_next(&cursor_), DZCRASH_FRAME_ESUCCESS);
    // Each step reads the record at the current frame pointer: its return address becomes the IP
    // and its saved frame pointer the FP, for example the record at offset 0 gives IP 0x402000 and
    // FP at(64).
    const uint64_t expected[][2] = {{0x402000, at(64)}, {0x403000, at(128)}, {0x404000, 0}};
    for (const auto& [rip, fp] : expected) {
        ASSERT_EQ(dzcrash_async_frame_cursor_next(&cursor_), DZCRASH_FRAME_ESUCCESS);
        EXPECT_EQ(reg(DZCRASH_REG_IP), rip);
        EXPECT_EQ(reg(DZCRASH_REG_FP), fp);
        // Nothing but those two is known of a caller's frame.
        uint64_t untouched = 0x5EED;
        EXPECT_EQ(dzcrash_async_frame_cursor_get_reg(&cursor_, DZCRASH_REG_SP, &untouched),
                  DZCRASH_FRAME_ENOTSUP);
        EXPECT_EQ(untouched, 0x5EEDu);
    }
    // Four frames: the starting state plus the three records.
    EXPECT_EQ(cursor_.depth, 4u);
    // The zero frame pointer ends the walk, and the cursor keeps the last frame it found.
    EXPECT_EQ(dzcrash_async_frame_cursor_next(&cursor_), DZCRASH_FRAME_ENOFRAME);
    EXPECT_EQ(reg(DZCRASH_REG_IP), 0x404000u);
}

TEST_F(SyntheticStack, AChainThatTurnsAgainstTheStackDirectionIsCorrupt) {
    struct Case {
        dzcrash_async_thread_stack_direction_t direction;
        size_t first, second;  // offsets of the first and the second frame record read
        dzcrash_async_frame_error_t third;
    };
    // With the stack growing down, each caller's frame must lie at or above the current one;
    // growing up reverses this, so 128 to 64 is corrupt going down and 64 to 128 is corrupt going
    // up. The first two steps succeed in every case and the third step reports the turn.
    const Case cases[] = {
        {DZCRASH_ASYNC_THREAD_STACK_DIRECTION_DOWN, 128, 64, DZCRASH_FRAME_EBADFRAME},
        {DZCRASH_ASYNC_THREAD_STACK_DIRECTION_DOWN, 64, 64, DZCRASH_FRAME_ESUCCESS},  // equal passes
        {DZCRASH_ASYNC_THREAD_STACK_DIRECTION_DOWN, 64, 128, DZCRASH_FRAME_ESUCCESS},
        {DZCRASH_ASYNC_THREAD_STACK_DIRECTION_UP, 64, 128, DZCRASH_FRAME_EBADFRAME},
        {DZCRASH_ASYNC_THREAD_STACK_DIRECTION_UP, 128, 64, DZCRASH_FRAME_ESUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.direction << " " << c.first << " -> " << c.second);
        // Records from the previous case are cleared first.
        std::memset(stack_, 0, kPage);
        frame(c.first, at(c.second), 0x402000);
        // When both offsets are equal the first record is left pointing at itself rather than
        // overwritten.
        if (c.second != c.first) frame(c.second, 0, 0x403000);
        start(0x401000, at(c.first), CPU_TYPE_X86_64, c.direction);
        ASSERT_EQ(dzcrash_async_frame_cursor_next(&cursor_), DZCRASH_FRAME_ESUCCESS);
        ASSERT_EQ(dzcrash_async_frame_cursor_next(&cursor_), DZCRASH_FRAME_ESUCCESS);
        EXPECT_EQ(dzcrash_async_frame_cursor_next(&cursor_), c.third);
        dzcrash_async_frame_cursor_free(&cursor_);
        cursorLive_ = false;
    }
}

TEST_F(SyntheticStack, AReturnAddressInTheFirstPageEndsTheWalk) {
    // Return addresses up to and including 4096 end the walk with ENOFRAME; 4097 is the first
    // taken as a frame.
    const std::pair<uint64_t, dzcrash_async_frame_error_t> cases[] = {
        {0, DZCRASH_FRAME_ENOFRAME},
        {4095, DZCRASH_FRAME_ENOFRAME},
        {4096, DZCRASH_FRAME_ENOFRAME},
        {4097, DZCRASH_FRAME_ESUCCESS},
    };
    for (const auto& [returnAddress, result] : cases) {
        SCOPED_TRACE(returnAddress);
        frame(0, at(64), returnAddress);
        start(0x401000, at(0));
        ASSERT_EQ(dzcrash_async_frame_cursor_next(&cursor_), DZCRASH_FRAME_ESUCCESS);
        EXPECT_EQ(dzcrash_async_frame_cursor_next(&cursor_), result);
        // When the walk ends the cursor stays on the starting frame's IP.
        EXPECT_EQ(reg(DZCRASH_REG_IP), result == DZCRASH_FRAME_ESUCCESS ? returnAddress : 0x401000u);
        dzcrash_async_frame_cursor_free(&cursor_);
        cursorLive_ = false;
    }
}

TEST_F(SyntheticStack, TheThirtyTwoBitLayoutReadsFourByteWords) {
    // A 32-bit frame pointer reaches only the low 4 GiB.
    void* low = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(low, MAP_FAILED);
    // Four-byte words: caller's frame pointer 0x7000 and return address 0x2001; the trailing
    // 0xFFFFFFFF words would enter the result if 8-byte words were read.
    const uint32_t record[] = {0x7000, 0x2001, 0xFFFFFFFF, 0xFFFFFFFF};
    std::memcpy(low, record, sizeof record);
    // CPU_TYPE_X86 selects the 32-bit register set and record layout.
    start(0x1001, reinterpret_cast<uint64_t>(low), CPU_TYPE_X86);
    ASSERT_EQ(dzcrash_async_frame_cursor_next(&cursor_), DZCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(dzcrash_async_frame_cursor_get_regcount(&cursor_), 16u);
    EXPECT_STREQ(dzcrash_async_frame_cursor_get_regname(&cursor_, DZCRASH_REG_IP), "eip");
    ASSERT_EQ(dzcrash_async_frame_cursor_next(&cursor_), DZCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(reg(DZCRASH_REG_IP), 0x2001u);
    EXPECT_EQ(reg(DZCRASH_REG_FP), 0x7000u);
    munmap(low, kPage);
}

namespace {

// Each fakeReader call appends its Id and then 1 or 0 for whether a previous frame was passed.
std::vector<int> readerCalls;

// On success the fake copies the current frame and adds its Id to the IP, so the resulting IP
// shows which reader produced the frame.
template <int Id, dzcrash_async_frame_error_t Result>
dzcrash_async_frame_error_t fakeReader(task_t, dzcrash_image_list*, const dzcrash_async_thread_state* current,
                                       const dzcrash_async_thread_state* previous,
                                       dzcrash_async_thread_state* next, dzcrash_block_reader*) {
    readerCalls.push_back(Id);
    // Tells the test whether a previous frame was handed over.
    readerCalls.push_back(previous ? 1 : 0);
    if (Result == DZCRASH_FRAME_ESUCCESS) {
        dzcrash_async_thread_state_copy(next, current);
        dzcrash_async_thread_state_set_reg(next, DZCRASH_REG_IP,
                                           dzcrash_async_thread_state_get_reg(current, DZCRASH_REG_IP) + Id);
    }
    return Result;
}

}  // namespace

TEST_F(SyntheticStack, ReadersAreAskedInOrderUntilOneFindsAFrame) {
    start(0x401000, at(0));
    // The first step needs no reader, but a later step with zero readers is EINVAL.
    ASSERT_EQ(dzcrash_async_frame_cursor_next_with_readers(&cursor_, nullptr, 0), DZCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(dzcrash_async_frame_cursor_next_with_readers(&cursor_, nullptr, 0), DZCRASH_FRAME_EINVAL);

    const dzcrash_async_frame_reader_t failing[] = {fakeReader<1, DZCRASH_FRAME_ENOTSUP>,
                                                    fakeReader<2, DZCRASH_FRAME_EBADREG>};
    readerCalls.clear();
    // When every reader fails, the last reader's code is returned, here EBADREG, after each was
    // asked in order.
    EXPECT_EQ(dzcrash_async_frame_cursor_next_with_readers(&cursor_, failing, 2), DZCRASH_FRAME_EBADREG);
    EXPECT_EQ(readerCalls, (std::vector<int>{1, 0, 2, 0}));

    const dzcrash_async_frame_reader_t finding[] = {fakeReader<1, DZCRASH_FRAME_ENOTSUP>,
                                                    fakeReader<2, DZCRASH_FRAME_ESUCCESS>,
                                                    fakeReader<3, DZCRASH_FRAME_ESUCCESS>};
    readerCalls.clear();
    ASSERT_EQ(dzcrash_async_frame_cursor_next_with_readers(&cursor_, finding, 3), DZCRASH_FRAME_ESUCCESS);
    // Reader 3 is never asked once reader 2 has found a frame, and the IP is 0x401000 plus 2.
    EXPECT_EQ(readerCalls, (std::vector<int>{1, 0, 2, 0}));
    EXPECT_EQ(reg(DZCRASH_REG_IP), 0x401002u);
    // From the third frame on, the frame before the current one goes along.
    readerCalls.clear();
    ASSERT_EQ(dzcrash_async_frame_cursor_next_with_readers(&cursor_, finding + 1, 1), DZCRASH_FRAME_ESUCCESS);
    // At the third frame the previous frame is handed over, shown by the 1 after the reader's Id.
    EXPECT_EQ(readerCalls, (std::vector<int>{2, 1}));
    EXPECT_EQ(cursor_.depth, 3u);
    // prev_frame holds the frame that was current before this step.
    EXPECT_EQ(dzcrash_async_thread_state_get_reg(&cursor_.prev_frame, DZCRASH_REG_IP), 0x401002u);
}

TEST_F(SyntheticStack, TheCursorHoldsATaskReferenceUntilFreed) {
    mach_port_urefs_t before = 0, during = 0, after = 0;
    mach_port_get_refs(mach_task_self(), mach_task_self(), MACH_PORT_RIGHT_SEND, &before);
    start(0x401000, at(0));
    mach_port_get_refs(mach_task_self(), mach_task_self(), MACH_PORT_RIGHT_SEND, &during);
    dzcrash_async_frame_cursor_free(&cursor_);
    cursorLive_ = false;
    mach_port_get_refs(mach_task_self(), mach_task_self(), MACH_PORT_RIGHT_SEND, &after);
    // Initialising the cursor takes one send reference on the task and freeing it gives that
    // reference back.
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(after, before);
}

TEST(FrameError, EveryCodeHasItsTextAndUnknownCodesOneOfTheirOwn) {
    const char* const texts[] = {"No error",        "Unknown error",           "No frames are available",
                                 "Corrupted frame", "Operation not supported", "Invalid argument",
                                 "Internal error",  "Invalid register"};
    // Codes 0 through 7 each map to the text at the same index.
    for (int code = 0; code < 8; ++code) {
        EXPECT_STREQ(dzcrash_async_frame_strerror(static_cast<dzcrash_async_frame_error_t>(code)),
                     texts[code]);
    }
    // Codes above the range and negative codes all get the same fallback text.
    for (int code : {8, 100, -1}) {
        EXPECT_STREQ(dzcrash_async_frame_strerror(static_cast<dzcrash_async_frame_error_t>(code)),
                     "Unhandled error code");
    }
}

TEST(FrameCursorThread, ASuspendedThreadIsWalkedFromWhereItStands) {
    PatientSuspensions patient;
    CountingWorker worker;
    // The worker's thread is suspended so its registers and stack hold still while the cursor
    // walks them.
    const thread_t thread = worker.id();
    ASSERT_EQ(thread_suspend(thread), KERN_SUCCESS);
    dzcrash_async_frame_cursor cursor;
    const dzcrash_async_frame_error_t init =
        dzcrash_async_frame_cursor_thread_init(&cursor, mach_task_self(), thread, nullptr);
    int frames = 0;
    uint64_t rip = 0, fp = 0;
    // The walk stops at the first step that does not return ESUCCESS (code 0), or after 512
    // frames.
    while (init == DZCRASH_FRAME_ESUCCESS && frames < 512 && dzcrash_async_frame_cursor_next(&cursor) == 0) {
        // Only the first frame's IP and FP are kept, to check against where the worker stands.
        if (frames == 0) {
            dzcrash_async_frame_cursor_get_reg(&cursor, DZCRASH_REG_IP, &rip);
            dzcrash_async_frame_cursor_get_reg(&cursor, DZCRASH_REG_FP, &fp);
        }
        ++frames;
    }
    dzcrash_async_frame_cursor_free(&cursor);
    // The cursor is freed and the thread resumed before any ASSERT, since a failing ASSERT returns
    // early and would leave the worker suspended.
    ASSERT_EQ(thread_resume(thread), KERN_SUCCESS);
    ASSERT_EQ(init, DZCRASH_FRAME_ESUCCESS);
    EXPECT_NE(rip, 0u);
#if !defined(__SANITIZE_THREAD__)
    // Not under the thread sanitizer: the worker then mostly stands in the runtime that its atomic
    // accesses call, whose code keeps no frame pointer.
    EXPECT_EQ(fp, worker.frame());
    // The counting loop, then at least the thread's start that called it.
    EXPECT_GE(frames, 2);
#endif
}

TEST(FrameCursorThread, AThreadThatBlocksTheSuspendSignalIsAnInternalErrorWithinTheTimeout) {
    SignalBlockingWorker worker;
    dzcrash_async_frame_cursor cursor;
    // The suspension's time-out ended the wait: an answer, where a hang would give none.
    EXPECT_EQ(dzcrash_async_frame_cursor_thread_init(&cursor, mach_task_self(), worker.id(), nullptr),
              DZCRASH_FRAME_EINTERNAL);
    // The cursor is freed here even though its initialisation failed.
    dzcrash_async_frame_cursor_free(&cursor);
    // The worker is released and must report that its signal blocking ended.
    EXPECT_TRUE(worker.unblock());
}
