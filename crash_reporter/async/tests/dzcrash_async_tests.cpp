/*
 * Tests the bounded-read helpers against a mapping whose three pages are readable, PROT_NONE and
 * unmapped in turn, with SIGSEGV and SIGBUS handlers that end the process if any read faults. A
 * plain safe read must answer each bad address or wrapping offset with its own error code. A block
 * reader, with and without an in-place readable range, must return the same code and bytes as a
 * safe read of the same span. Further tests cover typed reads through a byte order, checked
 * address addition, the thread-self call, the string and byte helpers and the UTF-8 valid-prefix
 * count.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "crash_reporter/async/dzcrash_async.h"
#include "crash_reporter/async/dzcrash_block_reader.h"
#include "platform/mach/mach_port.h"

namespace {

// Page size of this host, used to lay the fixture out page by page.
const size_t kPage = static_cast<size_t>(getpagesize());

// A fault inside a read ends the test binary with a message, so a read that touched memory it
// should only have asked about can never pass.
void failOnFault(int signal, siginfo_t* info, void*) {
    // Only write and _exit are called here, since both may be used from a signal handler.
    const char message[] = "a bounded read raised a fault signal\n";
    (void)!write(STDERR_FILENO, message, sizeof message - 1);
    (void)info;
    // The exit status is 128 plus the signal number, so the status shows which fault was raised.
    _exit(128 + signal);
}

// Three pages: readable, PROT_NONE, unmapped; fault signals fail the test while it runs.
class SafeRead : public testing::Test {
  protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_sigaction = failOnFault;
        action.sa_flags = SA_SIGINFO;
        // The previous handlers are kept so TearDown can put them back after each test.
        ASSERT_EQ(sigaction(SIGSEGV, &action, &previousSegv_), 0);
        ASSERT_EQ(sigaction(SIGBUS, &action, &previousBus_), 0);
        void* pages = mmap(nullptr, 3 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(pages, MAP_FAILED);
        base_ = static_cast<uint8_t*>(pages);
        // Byte i of the first page holds i modulo 256, so a read's result shows which offset it
        // came from.
        for (size_t i = 0; i < kPage; ++i) base_[i] = static_cast<uint8_t>(i);
        // Page two stays mapped but inaccessible and page three is removed, giving the EACCESS and
        // ENOTFOUND cases their own addresses.
        ASSERT_EQ(mprotect(base_ + kPage, kPage, PROT_NONE), 0);
        ASSERT_EQ(munmap(base_ + 2 * kPage, kPage), 0);
    }
    void TearDown() override {
        // Only two pages are unmapped here because SetUp already removed the third.
        munmap(base_, 2 * kPage);
        sigaction(SIGSEGV, &previousSegv_, nullptr);
        sigaction(SIGBUS, &previousBus_, nullptr);
    }

    // Address of the byte `offset` bytes into the mapping, in the type the read functions take.
    dzcrash_vm_address_t address(size_t offset = 0) const {
        return reinterpret_cast<dzcrash_vm_address_t>(base_) + offset;
    }

    uint8_t* base_ = nullptr;
    struct sigaction previousSegv_ {};
    struct sigaction previousBus_ {};
};

}  // namespace

TEST_F(SafeRead, AnswersWithCodesAndNeverFaults) {
    uint8_t bytes[8] = {};
    // Address and offset are added: base plus 0x10, so the bytes must match that spot of the first
    // page.
    ASSERT_EQ(dzcrash_safe_read(mach_task_self(), address(), 0x10, bytes, sizeof bytes), DZCRASH_ESUCCESS);
    EXPECT_EQ(std::memcmp(bytes, base_ + 0x10, sizeof bytes), 0);
    // A negative offset reads below the address: 0x20 minus 0x10 is offset 0x10, whose byte holds
    // 0x10.
    ASSERT_EQ(dzcrash_safe_read(mach_task_self(), address(0x20), -0x10, bytes, sizeof bytes),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(bytes[0], 0x10);

    // Each bad read maps to one code: an unmapped page or null gives ENOTFOUND, any inaccessible
    // byte (even a read starting 4 bytes before the PROT_NONE page) gives EACCESS, and an address
    // plus offset that wraps above the top or below zero gives ENOMEM.
    struct Case {
        const char* what;
        dzcrash_vm_address_t address;
        dzcrash_vm_off_t offset;
        dzcrash_error_t expected;
    } cases[] = {
        {"unmapped page", address(), static_cast<dzcrash_vm_off_t>(2 * kPage), DZCRASH_ENOTFOUND},
        {"PROT_NONE page", address(kPage), 0, DZCRASH_EACCESS},
        {"readable into PROT_NONE", address(kPage - 4), 0, DZCRASH_EACCESS},
        {"null", 0, 0, DZCRASH_ENOTFOUND},
        {"offset past the top", 0xFFFFFFFFFFFFFFF0, 0x20, DZCRASH_ENOMEM},
        {"offset below zero", 0x10, -0x20, DZCRASH_ENOMEM},
        {"most negative offset", address(), INT64_MIN, DZCRASH_ENOMEM},
    };
    for (const auto& c : cases) {
        std::memset(bytes, 0xEE, sizeof bytes);
        EXPECT_EQ(dzcrash_safe_read(mach_task_self(), c.address, c.offset, bytes, sizeof bytes), c.expected)
            << c.what;
    }
    // A thread port in place of a task port is answered with EUNKNOWN rather than a fault.
    EXPECT_EQ(dzcrash_safe_read(mach_thread_self(), address(), 0, bytes, 1), DZCRASH_EUNKNOWN);
}

// One reader walks the pages as a structure's fields would be read: each read answers with the bytes
// and the code of a safe read of its own, whether its block holds it, holds part of it (the copy
// stops at the PROT_NONE page), or the read is larger than the block.
TEST_F(SafeRead, ABlockReaderAnswersAsASafeReadDoes) {
    // Cases run in order over one reader, so a case can rely on the block the one before it
    // filled, as "next field, same block" does.
    struct Case {
        const char* what;
        dzcrash_vm_address_t address;
        dzcrash_vm_off_t offset;
        size_t length;
    } cases[] = {
        {"first field", address(0x10), 0, 8},
        {"next field, same block", address(0x18), 0, 4},
        {"below the block", address(0x8), 0, 8},
        {"last bytes before PROT_NONE", address(kPage - 8), 0, 8},
        {"same, from the block", address(kPage - 16), 8, 8},
        {"across into PROT_NONE", address(kPage - 4), 0, 8},
        {"PROT_NONE page", address(kPage), 0, 8},
        {"unmapped page", address(), static_cast<dzcrash_vm_off_t>(2 * kPage), 8},
        {"larger than the block", address(0x40), 0, 200},
        {"offset past the top", 0xFFFFFFFFFFFFFFF0, 0x20, 8},
        {"last bytes of the space", 0xFFFFFFFFFFFFFFF8, 0, 8},
        {"null", 0, 0, 8},
    };
    // The same again with the readable page read in place: what crosses its end goes to the task.
    dzcrash_readable_ranges readablePage;
    // One range covering the whole readable page, for the in-place pass.
    readablePage.start[0] = address();
    readablePage.size[0] = kPage;
    readablePage.count = 1;
    // Two passes: first with no in-place range, then with the readable page served in place.
    for (const dzcrash_readable_ranges* inPlace :
         {static_cast<const dzcrash_readable_ranges*>(nullptr),
          static_cast<const dzcrash_readable_ranges*>(&readablePage)}) {
        // A fresh reader with a 64-byte block for each pass, so no block carries over from the
        // previous pass.
        dzcrash_block_reader_with_block<64> buffered(mach_task_self());
        buffered.reader.in_place = inPlace;
        for (const auto& c : cases) {
            // 200 bytes fits the largest case; both buffers start equal so only the read bytes can
            // differ.
            uint8_t expected[200];
            uint8_t read[200];
            std::memset(expected, 0xEE, sizeof expected);
            std::memset(read, 0xEE, sizeof read);
            // A safe read of the same span is the reference for both the code and the bytes.
            const dzcrash_error_t code =
                dzcrash_safe_read(mach_task_self(), c.address, c.offset, expected, c.length);
            EXPECT_EQ(dzcrash_block_reader_read(&buffered.reader, c.address, c.offset, read, c.length), code)
                << c.what << (inPlace ? " (in place)" : "");
            // Bytes are compared only on success, since a failed read promises nothing about the
            // destination.
            if (code == DZCRASH_ESUCCESS) {
                EXPECT_EQ(std::memcmp(read, expected, c.length), 0) << c.what;
            }
        }
    }
}

TEST_F(SafeRead, TypedReadsConvertThroughTheByteOrder) {
    const uint8_t value[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    // The first eight bytes of the readable page are overwritten with 01 through 08 for the typed
    // reads.
    std::memcpy(base_, value, sizeof value);
    uint8_t one;
    uint16_t two;
    uint32_t four;
    uint64_t eight;
    const auto* direct = dzcrash_byteorder_direct();
    const auto* swapped = dzcrash_byteorder_swapped();

    // The single-byte read takes no byte order; offset 1 picks the byte 0x02.
    ASSERT_EQ(dzcrash_safe_read_uint8(mach_task_self(), address(), 1, &one), DZCRASH_ESUCCESS);
    EXPECT_EQ(one, 0x02);
    ASSERT_EQ(dzcrash_safe_read_uint16(mach_task_self(), direct, address(), 0, &two), DZCRASH_ESUCCESS);
    EXPECT_EQ(two, 0x0201);  // the host is little-endian
    ASSERT_EQ(dzcrash_safe_read_uint16(mach_task_self(), swapped, address(), 0, &two), DZCRASH_ESUCCESS);
    EXPECT_EQ(two, 0x0102);
    // Offset 4 starts the read at bytes 05 06 07 08, which the swapped order turns into
    // 0x05060708.
    ASSERT_EQ(dzcrash_safe_read_uint32(mach_task_self(), swapped, address(), 4, &four), DZCRASH_ESUCCESS);
    EXPECT_EQ(four, 0x05060708u);
    ASSERT_EQ(dzcrash_safe_read_uint64(mach_task_self(), swapped, address(), 0, &eight), DZCRASH_ESUCCESS);
    EXPECT_EQ(eight, 0x0102030405060708u);
    ASSERT_EQ(dzcrash_safe_read_uint64(mach_task_self(), direct, address(), 0, &eight), DZCRASH_ESUCCESS);
    EXPECT_EQ(eight, 0x0807060504030201u);

    // A failed read leaves the destination alone.
    eight = 42;
    EXPECT_EQ(dzcrash_safe_read_uint64(mach_task_self(), direct, address(kPage), 0, &eight), DZCRASH_EACCESS);
    EXPECT_EQ(eight, 42u);
}

TEST(DZCrashAsync, AddCheckedRefusesSumsOutsideTheAddressRange) {
    dzcrash_vm_address_t sum = 7;
    // Each of these three sums leaves the address range: above the top, 0x10 minus 0x11 below
    // zero, and zero plus INT64_MIN.
    EXPECT_FALSE(dzcrash_add_checked(0xFFFFFFFFFFFFFFF0, 0x20, &sum));
    EXPECT_FALSE(dzcrash_add_checked(0x10, -0x11, &sum));
    EXPECT_FALSE(dzcrash_add_checked(0, INT64_MIN, &sum));
    // Failed additions leave the result untouched.
    EXPECT_EQ(sum, 7u);
    // 0xFFFFFFFFFFFFFFF0 plus 0xF lands exactly on the top address, which is still in range.
    EXPECT_TRUE(dzcrash_add_checked(0xFFFFFFFFFFFFFFF0, 0xF, &sum));
    EXPECT_EQ(sum, 0xFFFFFFFFFFFFFFFFu);
    EXPECT_TRUE(dzcrash_add_checked(0x10, -0x10, &sum));
    EXPECT_EQ(sum, 0u);
    // 0x8000000000000000 plus INT64_MIN is exactly zero, and a null result pointer is accepted.
    EXPECT_TRUE(dzcrash_add_checked(0x8000000000000000, INT64_MIN, nullptr));
}

TEST(DZCrashAsync, ThreadSelfIsTheThreadIdAndTakesNoReference) {
    mach_port_urefs_t before = 0, after = 0;
    // Send references to the task port are counted before and after, so a reference taken by the
    // call would show.
    mach_port_get_refs(mach_task_self(), mach_task_self(), MACH_PORT_RIGHT_SEND, &before);
    EXPECT_EQ(dzcrash_thread_self(), static_cast<thread_t>(syscall(SYS_gettid)));
    mach_port_get_refs(mach_task_self(), mach_task_self(), MACH_PORT_RIGHT_SEND, &after);
    EXPECT_EQ(after, before);
}

TEST(DZCrashAsync, StringAndByteHelpers) {
    EXPECT_EQ(dzcrash_string_compare("abc", "abc"), 0);
    EXPECT_LT(dzcrash_string_compare("abc", "abd"), 0);
    EXPECT_GT(dzcrash_string_compare("abc", "ab"), 0);
    // 0xC3 is above 'a' only when bytes are compared unsigned.
    EXPECT_GT(dzcrash_string_compare("\xC3", "a"), 0);  // bytes compare as unsigned
    EXPECT_EQ(dzcrash_string_compare_n("abcX", "abcY", 3), 0);
    EXPECT_LT(dzcrash_string_compare_n("abcX", "abcY", 4), 0);
    // Comparison ends at the shared NUL even though the count is larger.
    EXPECT_EQ(dzcrash_string_compare_n("ab", "ab", 10), 0);  // stops at the NUL they share

    uint8_t bytes[4] = {1, 2, 3, 4};
    dzcrash_fill_bytes(bytes + 1, 0xAA, 2);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{1, 0xAA, 0xAA, 4}));
    // A zero length writes nothing.
    dzcrash_fill_bytes(bytes, 0, 0);
    EXPECT_EQ(bytes[0], 1);
    const uint8_t source[3] = {7, 8, 9};
    dzcrash_copy_bytes(bytes, source, 3);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{7, 8, 9, 4}));
}

TEST(DZCrashAsync, Utf8ValidPrefix) {
    // Each case gives the number of leading bytes expected to be accepted: a byte-order mark
    // counts as valid bytes, and a cut or malformed sequence, a stray continuation byte or a NUL
    // ends the prefix before it.
    struct Case {
        const char* what;
        std::string bytes;
        size_t expected;
    } cases[] = {
        {"plain", "name", 4},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "ab",
         5},
        {"byte-order mark alone", "\xEF\xBB\xBF", 3},
        {"two bytes of a mark", "\xEF\xBB", 0},
        {"2-byte character", "a\xC3\xA9", 3},
        {"2-byte character cut", "a\xC3", 1},
        {"3-byte character cut", "ab\xE2\x82", 2},
        {"4-byte character", "\xF0\x9F\x98\x80", 4},
        {"4-byte character cut", "x\xF0\x9F\x98", 1},
        {"NUL stop", std::string("ab\0cd", 5), 2},
        {"bad lead byte",
         "ab\xFF"
         "cd",
         2},
        {"stray continuation byte",
         "\x80"
         "a",
         0},
        {"continuation byte missing", "a\xC3(", 1},
        {"empty", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dzcrash_utf8_valid_prefix(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()),
                  c.expected)
            << c.what;
    }
}
