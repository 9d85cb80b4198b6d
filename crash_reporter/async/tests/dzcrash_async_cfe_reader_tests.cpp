/*
 * Tests the compact unwind support at four levels. The first is the two-level lookup from a pc to
 * a function offset and an encoding. The second decodes an encoding into a register-save
 * description for each processor, and the third applies that description to a thread state over a
 * fake stack. The last is the frame reader, which ties image lookup, table lookup and apply into a
 * frame cursor. MachOFixture builds the byte tables; UnwindSection maps them as a memory object
 * before a reader is set up on it, and FakeStack and UnwindImage supply the memory and images that
 * later tests read through the calling task's own port.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "crash_reporter/async/dzcrash_async_cfe_reader.h"
#include "crash_reporter/async/dzcrash_frame_readers.h"
#include "crash_reporter/async/dzcrash_image_list.h"
#include "crash_reporter/async/testing/MachOFixture.h"
#include "platform/mach/mach_port.h"

namespace {

// The register number that decoded entries report both for an unused save slot and for an absent
// return-address register; the expected values below use it in both places.
constexpr uint32_t kNone = DZCRASH_ASYNC_CFE_NO_REGISTER;

// The unwind-info bytes as a section mapping, the way the reader sees them.
class UnwindSection {
  public:
    // Keeps its own copy of the bytes so the memory object maps storage that lives as long as this
    // wrapper. The final true makes the mobject refuse a range it cannot read in full, and the
    // result is kept in error_ instead of stopping the constructor.
    explicit UnwindSection(const std::vector<uint8_t>& bytes) : bytes_(bytes) {
        error_ = dzcrash_async_mobject_init(&mobj_, mach_task_self(),
                                            reinterpret_cast<uint64_t>(bytes_.data()), bytes_.size(), true);
    }
    explicit UnwindSection(const MachOFixture::UnwindInfo& info)
        : UnwindSection(MachOFixture::unwindInfo(info)) {}
    // Frees only after a successful init, so a mobject that failed to initialize is never freed.
    ~UnwindSection() {
        if (error_ == DZCRASH_ESUCCESS) dzcrash_async_mobject_free(&mobj_);
    }

    // Defaults to x86_64, one of the three processors the reader accepts. The mapping's own result
    // is checked first, so a mapping failure is not mistaken for the reader's error.
    dzcrash_error_t init(cpu_type_t cpu = CPU_TYPE_X86_64) {
        EXPECT_EQ(error_, DZCRASH_ESUCCESS);
        return dzcrash_async_cfe_reader_init(&reader_, &mobj_, cpu);
    }
    // Carries the error together with the function offset and encoding of one lookup; the tests
    // read the last two only when the error is success.
    struct Found {
        dzcrash_error_t error;
        uint32_t offset = 0;
        uint32_t encoding = 0;
    };
    Found find(uint64_t pc) {
        Found found{};
        found.error = dzcrash_async_cfe_reader_find_pc(&reader_, pc, &found.offset, &found.encoding);
        return found;
    }

  private:
    std::vector<uint8_t> bytes_;
    dzcrash_async_mobject_t mobj_{};
    dzcrash_error_t error_;
    dzcrash_async_cfe_reader_t reader_{};
};

// Builds an index page starting at functionOffset. With compressed set, the entry offsets of the
// page are relative to this start, so entry 0x80 of the page at 0x2000 answers for 0x2080.
MachOFixture::UnwindPage page(uint32_t functionOffset, bool compressed = false) {
    MachOFixture::UnwindPage page;
    page.functionOffset = functionOffset;
    page.compressed = compressed;
    return page;
}

// Two pages under an end sentinel at 0x3000. The regular page's entries carry full offsets and
// encodings. The compressed page's values index first the two common encodings and then the page's
// own, so its value 1 yields 0x02010000 and its value 2 yields 0x0D.
MachOFixture::UnwindInfo twoPages() {
    MachOFixture::UnwindInfo info;
    info.commonEncodings = {0x01000000, 0x02010000};
    MachOFixture::UnwindPage regular = page(0x1000);
    regular.entries = {{0x1000, 0xA}, {0x1100, 0xB}, {0x1200, 0xC}};
    MachOFixture::UnwindPage compressed = page(0x2000, true);
    // Index 1 is the second common encoding; 2 is page encoding 0, 3 page encoding 1.
    compressed.entries = {{0x0, 1}, {0x80, 2}, {0x100, 3}};
    compressed.pageEncodings = {0x0D, 0x0E};
    info.pages = {regular, compressed};
    // Becomes the sentinel index entry that closes the last page; it bounds the table but is never
    // returned for any pc.
    info.endOffset = 0x3000;
    return info;
}

}  // namespace

// Init checks only the header. A version other than 1 and 32-bit ARM are unsupported, a header cut
// short is invalid, and an empty table is accepted for i386, x86_64 and arm64.
TEST(CompactUnwindReader, InitChecksProcessorHeaderAndVersion) {
    MachOFixture::UnwindInfo version2;
    version2.version = 2;
    EXPECT_EQ(UnwindSection(version2).init(), DZCRASH_ENOTSUP);
    EXPECT_EQ(UnwindSection(MachOFixture::UnwindInfo{}).init(CPU_TYPE_ARM), DZCRASH_ENOTSUP);
    std::vector<uint8_t> shortHeader = MachOFixture::unwindInfo({});
    // One byte short of the seven 32-bit header words, so the last header field cannot be read.
    shortHeader.resize(27);
    EXPECT_EQ(UnwindSection(shortHeader).init(), DZCRASH_EINVAL);
    for (cpu_type_t cpu : {CPU_TYPE_X86, CPU_TYPE_X86_64, CPU_TYPE_ARM64}) {
        EXPECT_EQ(UnwindSection(MachOFixture::UnwindInfo{}).init(cpu), DZCRASH_ESUCCESS) << cpu;
    }
}

// The cases show the lookup picks the index page and then the entry with the greatest start at or
// below the pc. For example, 0x1fff stays on the regular page's last entry, 0x1200, because the
// next page starts at 0x2000, and 0x5000 resolves to the compressed page's last entry even past
// the sentinel.
TEST(CompactUnwindReader, FindsEntriesInRegularAndCompressedPages) {
    UnwindSection section(twoPages());
    ASSERT_EQ(section.init(), DZCRASH_ESUCCESS);
    struct Case {
        uint64_t pc;
        dzcrash_error_t error;
        uint32_t offset, encoding;
    } cases[] = {
        {0x0fff, DZCRASH_ENOTFOUND, 0, 0},        // below the first function
        {0x1000, DZCRASH_ESUCCESS, 0x1000, 0xA},  // equal to the first-level and first entry's offset
        {0x10ff, DZCRASH_ESUCCESS, 0x1000, 0xA},
        {0x1100, DZCRASH_ESUCCESS, 0x1100, 0xB},  // equal to a second-level offset
        {0x1fff, DZCRASH_ESUCCESS, 0x1200, 0xC},  // the last entry of a page covers up to the next page
        {0x2000, DZCRASH_ESUCCESS, 0x2000, 0x02010000},  // second-level page, common encoding
        {0x2080, DZCRASH_ESUCCESS, 0x2080, 0x0D},        // index == common count: page encoding 0
        {0x2150, DZCRASH_ESUCCESS, 0x2100, 0x0E},
        {0x5000, DZCRASH_ESUCCESS, 0x2100, 0x0E},  // the sentinel is never a candidate
    };
    // Offset and encoding are compared only on success, since a failed lookup promises nothing
    // about them.
    for (const Case& c : cases) {
        const UnwindSection::Found found = section.find(c.pc);
        EXPECT_EQ(found.error, c.error) << std::hex << c.pc;
        if (c.error != DZCRASH_ESUCCESS) continue;
        EXPECT_EQ(found.offset, c.offset) << std::hex << c.pc;
        EXPECT_EQ(found.encoding, c.encoding) << std::hex << c.pc;
    }
}

TEST(CompactUnwindReader, MalformedTablesAreRefusedWithoutReadingPastTheSection) {
    using Info = MachOFixture::UnwindInfo;
    using Bytes = std::vector<uint8_t>;
    // Each case damages either the description before it is serialized or the bytes after. Header
    // words sit at four-byte steps, so byte 8 is the low byte of the common-encodings count and
    // bytes 24 to 27 hold the first-level index count. Setting byte 26 to 0x10 raises that count
    // by 0x100000, over a million entries.
    struct Case {
        const char* what;
        void (*spoilInfo)(Info&);
        void (*spoilBytes)(Bytes&);
        dzcrash_error_t error;
    } cases[] = {
        {"only the sentinel", [](Info& info) { info.pages.clear(); }, nullptr, DZCRASH_ENOTFOUND},
        {"index count 0", nullptr, [](Bytes& bytes) { std::fill_n(&bytes[24], 4, 0); }, DZCRASH_ENOTFOUND},
        {"common encodings past the end", nullptr, [](Bytes& bytes) { bytes[8] = 0xff; }, DZCRASH_EINVAL},
        {"first level past the end", nullptr, [](Bytes& bytes) { bytes[26] = 0x10; }, DZCRASH_EINVAL},
        {"unknown page kind", [](Info& info) { info.pages[1].kind = 7; }, nullptr, DZCRASH_EINVAL},
        {"encoding index beyond the page's", [](Info& info) { info.pages[1].pageEncodings.pop_back(); },
         nullptr, DZCRASH_EINVAL},
        {"empty page", [](Info& info) { info.pages[1].entries.clear(); }, nullptr, DZCRASH_ENOTFOUND},
        {"page encodings past the end", nullptr, [](Bytes& bytes) { bytes.resize(bytes.size() - 2); },
         DZCRASH_EINVAL},
        {"page entries past the end", nullptr, [](Bytes& bytes) { bytes.resize(bytes.size() - 10); },
         DZCRASH_EINVAL},
    };
    // Each case starts again from twoPages, so one spoil never carries into the next.
    for (const Case& c : cases) {
        Info info = twoPages();
        if (c.spoilInfo) c.spoilInfo(info);
        Bytes bytes = MachOFixture::unwindInfo(info);
        if (c.spoilBytes) c.spoilBytes(bytes);
        UnwindSection section(bytes);
        ASSERT_EQ(section.init(), DZCRASH_ESUCCESS) << c.what;
        // Init still succeeds, so every fault has to be caught by the lookup itself. The pc 0x2100
        // is the compressed page's last entry, which puts the index, that page's header, its
        // entries and its encodings all on the lookup's path.
        EXPECT_EQ(section.find(0x2100).error, c.error) << c.what;
    }
}

// In the x86 layouts, bits 24 to 27 select the mode. In frame mode, bits 16 to 23 give how many
// words below the frame pointer the saved registers start, so 0x01020081 gives -2 × 8 = -16 on
// x86_64 and -2 × 4 = -8 on i386. Its low bits hold three-bit slots read from the lowest: 1, 0, 2.
TEST(CompactUnwindEntry, DecodesEveryModeOfEveryProcessor) {
    struct Case {
        // 32-bit ARM is refused whatever the encoding. On arm64, modes 2, 3 and 4 decode as
        // frameless, DWARF and frame, but mode 1 is unsupported. x86_64 refuses mode 5, and
        // 0x01000007 is invalid because slot value 7 names no register.
        cpu_type_t cpu;
        // In 0x02030800 | 15, bits 16 to 23 give a stack size of 3 words (24 bytes), bits 10 to 12
        // a count of 2, and the low ten bits the permutation 15 = 3 × 5 + 0. That picks the fourth
        // register, r14, and then the first of those left, rbx.
        uint32_t encoding;
        dzcrash_error_t error;
        dzcrash_async_cfe_type_t type;
        // Signed, so frame mode can report a distance below the frame pointer. For DWARF entries
        // it carries the low 24 bits, 0x123456 or 0xabc, unchanged.
        int64_t stackOffset;
        // Only frameless indirect sets stackAdjust. In 0x0305a400, bits 13 to 15 equal 5, and five
        // 4-byte words on i386 give 20. Bits 16 to 23 equal 5, the byte position inside the
        // function that the stack offset reports.
        uint32_t stackAdjust, returnRegister;
        std::vector<uint32_t> registers;
    } cases[] = {
        {CPU_TYPE_X86_64, 0x00000000, DZCRASH_ESUCCESS, DZCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, kNone, {}},
        // Slots 1, 0, 2: an empty slot between two used ones still counts.
        {CPU_TYPE_X86_64,
         0x01020081,
         DZCRASH_ESUCCESS,
         DZCRASH_ASYNC_CFE_TYPE_FRAME_PTR,
         -16,
         0,
         kNone,
         {DZCRASH_X86_64_RBX, kNone, DZCRASH_X86_64_R12}},
        {CPU_TYPE_X86,
         0x01020081,
         DZCRASH_ESUCCESS,
         DZCRASH_ASYNC_CFE_TYPE_FRAME_PTR,
         -8,
         0,
         kNone,
         {DZCRASH_X86_EBX, kNone, DZCRASH_X86_ECX}},
        {CPU_TYPE_X86_64, 0x01000007, DZCRASH_EINVAL, DZCRASH_ASYNC_CFE_TYPE_FRAME_PTR, 0, 0, kNone, {}},
        // Two registers, permutation 5*5+0: r14 (4th unused), then rbx (1st).
        {CPU_TYPE_X86_64,
         0x02030800 | 15,
         DZCRASH_ESUCCESS,
         DZCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD,
         24,
         0,
         kNone,
         {DZCRASH_X86_64_R14, DZCRASH_X86_64_RBX}},
        {CPU_TYPE_X86,
         0x0305a400,
         DZCRASH_ESUCCESS,
         DZCRASH_ASYNC_CFE_TYPE_FRAMELESS_INDIRECT,
         5,
         20,
         kNone,
         {DZCRASH_X86_EBX}},
        {CPU_TYPE_X86_64, 0x04123456, DZCRASH_ESUCCESS, DZCRASH_ASYNC_CFE_TYPE_DWARF, 0x123456, 0, kNone, {}},
        {CPU_TYPE_X86_64, 0x05000000, DZCRASH_ENOTSUP, DZCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, kNone, {}},
        {CPU_TYPE_ARM, 0x01000000, DZCRASH_ENOTSUP, DZCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, kNone, {}},
        {CPU_TYPE_ARM64, 0x00000000, DZCRASH_ESUCCESS, DZCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, kNone, {}},
        {CPU_TYPE_ARM64, 0x01000000, DZCRASH_ENOTSUP, DZCRASH_ASYNC_CFE_TYPE_NONE, 0, 0, kNone, {}},
        {CPU_TYPE_ARM64, 0x03000abc, DZCRASH_ESUCCESS, DZCRASH_ASYNC_CFE_TYPE_DWARF, 0xabc, 0, kNone, {}},
        // Flags 0x10 and 0x1: the first and the last pair.
        {CPU_TYPE_ARM64,
         0x04000011,
         DZCRASH_ESUCCESS,
         DZCRASH_ASYNC_CFE_TYPE_FRAME_PTR,
         -32,
         0,
         32,
         {31, 30, 23, 22}},
        {CPU_TYPE_ARM64,
         0x02003008,
         DZCRASH_ESUCCESS,
         DZCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD,
         48,
         0,
         32,
         {29, 28}},
    };
    for (const Case& c : cases) {
        // Labels each failure with the processor and encoding of its case.
        SCOPED_TRACE(testing::Message() << std::hex << c.cpu << " " << c.encoding);
        dzcrash_async_cfe_entry_t entry;
        // An unexpected init result ends the whole test, since ASSERT returns from the test body
        // and not just from this iteration.
        ASSERT_EQ(dzcrash_async_cfe_entry_init(&entry, c.cpu, c.encoding), c.error);
        if (c.error != DZCRASH_ESUCCESS) continue;
        EXPECT_EQ(dzcrash_async_cfe_entry_type(&entry), c.type);
        EXPECT_EQ(dzcrash_async_cfe_entry_stack_offset(&entry), c.stackOffset);
        EXPECT_EQ(dzcrash_async_cfe_entry_stack_adjust(&entry), c.stackAdjust);
        EXPECT_EQ(dzcrash_async_cfe_entry_return_address_register(&entry), c.returnRegister);
        // The count sizes the buffer before the list fills it. An entry with no registers leaves
        // an empty vector, which compares equal to {}.
        std::vector<uint32_t> registers(dzcrash_async_cfe_entry_register_count(&entry));
        dzcrash_async_cfe_entry_register_list(&entry, registers.data());
        EXPECT_EQ(registers, c.registers);
        dzcrash_async_cfe_entry_free(&entry);
    }
}

// Registers are numbered 1 to 6, so a count over 6 is refused in both directions: decode answers
// EINVAL and encode returns 0.
TEST(CompactUnwindEntry, RegisterPermutationsRoundTripForEveryCount) {
    uint32_t out[6];
    EXPECT_EQ(dzcrash_async_cfe_register_decode(0, 7, out), DZCRASH_EINVAL);
    EXPECT_EQ(dzcrash_async_cfe_register_decode(0, 0, out), DZCRASH_ESUCCESS);
    // A first digit of 6 would name a seventh register.
    EXPECT_EQ(dzcrash_async_cfe_register_decode(6, 1, out), DZCRASH_EINVAL);
    EXPECT_EQ(dzcrash_async_cfe_register_encode(out, 7), 0u);
    for (uint32_t count = 0; count <= 6; ++count) {
        // Every ordered choice of `count` distinct registers: the first `count` of each permutation,
        // taken once per distinct prefix.
        std::vector<uint32_t> all = {1, 2, 3, 4, 5, 6};
        std::vector<std::vector<uint32_t>> seen;
        do {
            std::vector<uint32_t> chosen(all.begin(), all.begin() + count);
            // Inside a do-while, continue jumps to the condition, so a repeated prefix still
            // advances next_permutation.
            if (std::find(seen.begin(), seen.end(), chosen) != seen.end()) continue;
            seen.push_back(chosen);
            const uint32_t permutation = dzcrash_async_cfe_register_encode(chosen.data(), count);
            // Every code has to fit the ten-bit permutation field of the encodings; 720 choices,
            // the most for any count, fit below 1024.
            ASSERT_LT(permutation, 1024u);
            ASSERT_EQ(dzcrash_async_cfe_register_decode(permutation, count, out), DZCRASH_ESUCCESS);
            EXPECT_EQ(std::vector<uint32_t>(out, out + count), chosen) << "count " << count;
        } while (std::next_permutation(all.begin(), all.end()));
        // These are 6!/(6 − count)! ordered choices. For count 3 that is 6 × 5 × 4 = 120, and
        // counts 5 and 6 both give 720 because the last register is then forced.
        const size_t expected[] = {1, 6, 30, 120, 360, 720, 720};
        EXPECT_EQ(seen.size(), expected[count]);
    }
}

namespace {

// A fake stack of words of the layout's width, and registers to start from. It lies in the low 4 GiB
// so that 32-bit registers can point into it; its second half holds a function's bytes.
class FakeStack {
  public:
    // Slots are 8-byte words on x86_64 and 4-byte words on i386. The thread state is set up for
    // the same processor whose encodings apply() decodes.
    explicit FakeStack(cpu_type_t cpu) : cpu_(cpu), width_(cpu == CPU_TYPE_X86_64 ? 8 : 4) {
        void* page =
            mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        EXPECT_NE(page, MAP_FAILED);
        bytes_ = static_cast<uint8_t*>(page);
        EXPECT_EQ(dzcrash_async_thread_state_init(&state_, cpu), DZCRASH_ESUCCESS);
    }
    ~FakeStack() { munmap(bytes_, kSize); }
    FakeStack(const FakeStack&) = delete;
    FakeStack& operator=(const FakeStack&) = delete;

    // Returns the address of a slot; on x86_64, at(10) is the page address plus 80.
    uint64_t at(size_t slot) const { return reinterpret_cast<uint64_t>(bytes_) + slot * width_; }
    // Copies the low width bytes of value, which on this little-endian host stores it as one word
    // of the stack's width.
    void put(size_t slot, uint64_t value) { memcpy(bytes_ + slot * width_, &value, width_); }
    // Functions start 2048 bytes in, well above the highest slot the tests use (slot 12, byte 96
    // on x86_64), so the two never overlap.
    uint8_t* function() { return bytes_ + kSize / 2; }
    void set(dzcrash_regnum_t reg, uint64_t value) {
        dzcrash_async_thread_state_set_reg(&state_, reg, value);
    }

    // Decodes the encoding for this processor and applies it to the registers set so far, writing
    // the caller's registers into next. The function address is read only by frameless indirect,
    // which takes its stack size from the function's bytes; other modes are given 0.
    dzcrash_error_t apply(uint32_t encoding, dzcrash_async_thread_state* next, uint64_t function = 0) {
        dzcrash_async_cfe_entry_t entry;
        EXPECT_EQ(dzcrash_async_cfe_entry_init(&entry, cpu_, encoding), DZCRASH_ESUCCESS);
        return dzcrash_async_cfe_entry_apply(mach_task_self(), function, &state_, &entry, next);
    }
    size_t width() const { return width_; }

  private:
    static constexpr size_t kSize = 4096;
    cpu_type_t cpu_;
    size_t width_;
    uint8_t* bytes_ = nullptr;
    dzcrash_async_thread_state state_;
};

// Fails the test when the register is absent, so a missing register is not mistaken for one that
// reads 0.
uint64_t reg(const dzcrash_async_thread_state* state, dzcrash_regnum_t r) {
    EXPECT_TRUE(dzcrash_async_thread_state_has_reg(state, r)) << r;
    return dzcrash_async_thread_state_get_reg(state, r);
}

}  // namespace

TEST(CompactUnwindApply, EachKindRestoresTheCallersRegistersFromAFakeStack) {
    for (cpu_type_t cpu : {CPU_TYPE_X86_64, CPU_TYPE_X86}) {
        SCOPED_TRACE(cpu);
        const bool is64 = cpu == CPU_TYPE_X86_64;
        const dzcrash_regnum_t rbx =
            is64 ? dzcrash_regnum_t{DZCRASH_X86_64_RBX} : dzcrash_regnum_t{DZCRASH_X86_EBX};
        const dzcrash_regnum_t scratch =
            is64 ? dzcrash_regnum_t{DZCRASH_X86_64_RAX} : dzcrash_regnum_t{DZCRASH_X86_EAX};

        {  // Frame: fp at slot 10, the saved registers from three words below it: slots 1, 0, 2.
            FakeStack stack(cpu);
            stack.put(10, 0xF00D);  // caller's frame pointer
            stack.put(11, 0x4321);  // return address
            stack.put(7, 0xBB);     // slot 0: rbx
            stack.put(8, 0xEE);     // the empty slot's word
            stack.put(9, 0x12);     // slot 2: r12 (ecx in i386)
            stack.set(DZCRASH_REG_FP, stack.at(10));
            stack.set(DZCRASH_REG_SP, stack.at(2));
            // A volatile register set here lets the last check show that next drops it rather than
            // carrying it over.
            stack.set(scratch, 1);
            dzcrash_async_thread_state next;
            // Offset 3 puts the saved registers 3 words below fp: slot 10 − 3 = 7 holds rbx, slot
            // 8 is skipped as empty, and slot 9 holds r12. The caller's fp and ip come from the
            // two words at fp, and its sp lies two words above, at slot 12.
            ASSERT_EQ(stack.apply(0x01030081, &next), DZCRASH_ESUCCESS);
            EXPECT_EQ(
                reg(&next, is64 ? dzcrash_regnum_t{DZCRASH_X86_64_R12} : dzcrash_regnum_t{DZCRASH_X86_ECX}),
                0x12u);
            EXPECT_EQ(reg(&next, DZCRASH_REG_IP), 0x4321u);
            EXPECT_EQ(reg(&next, DZCRASH_REG_FP), 0xF00Du);
            EXPECT_EQ(reg(&next, DZCRASH_REG_SP), stack.at(12));
            EXPECT_EQ(reg(&next, rbx), 0xBBu);
            EXPECT_FALSE(dzcrash_async_thread_state_has_reg(&next, scratch))
                << "a volatile register survived";
        }
        {  // Frameless immediate: 4 words of stack, rbx then rbp saved below the return address.
            FakeStack stack(cpu);
            stack.put(3, 0x5555);  // return address at new sp - w
            stack.put(1, 0xBB);    // rbx
            stack.put(2, 0xBE);    // rbp
            stack.set(DZCRASH_REG_SP, stack.at(0));
            // A frame pointer value that the saved rbp must replace in next.
            stack.set(DZCRASH_REG_FP, 0x1234);
            // Registers 1 (rbx) then 6 (rbp): permutation 0*5 + 4.
            const uint32_t size = 4;
            dzcrash_async_thread_state next;
            // A size of 4 words puts the return address at sp + 4w − w (slot 3) and the caller's
            // sp at slot 4. The saved registers lie just below the return address, with the first
            // chosen (rbx) lowest at slot 1 and rbp at slot 2, which becomes next's frame pointer.
            ASSERT_EQ(stack.apply(0x02000000 | (size << 16) | (2 << 10) | 4, &next), DZCRASH_ESUCCESS);
            EXPECT_EQ(reg(&next, DZCRASH_REG_IP), 0x5555u);
            EXPECT_EQ(reg(&next, DZCRASH_REG_SP), stack.at(4));
            EXPECT_EQ(reg(&next, rbx), 0xBBu);
            EXPECT_EQ(reg(&next, DZCRASH_REG_FP), 0xBEu);
        }
        {  // Frameless indirect: the size is the function's immediate at byte 3, plus the adjust.
            FakeStack stack(cpu);
            uint8_t* function = stack.function();
            const uint32_t immediate = static_cast<uint32_t>(2 * stack.width());
            // The immediate is a byte count of two words, 16 on x86_64 or 8 on i386, written at
            // byte 3 where the encoding's offset field points.
            memcpy(function + 3, &immediate, 4);
            stack.put(4, 0x7777);  // return address: (2 words + adjust 3 words) - 1
            stack.put(3, 0xBB);
            stack.set(DZCRASH_REG_SP, stack.at(0));
            stack.set(DZCRASH_REG_FP, 0xFEFE);  // kept: the function saved no frame pointer
            dzcrash_async_thread_state next;
            // Bits 16 to 23 equal 3 and point at the immediate. Bits 13 to 15 add 3 words to its
            // 2, so the frame is 5 words: the return address is at slot 4 and the caller's sp at
            // slot 5. The one register, with permutation 0, is rbx, stored just below at slot 3.
            const uint32_t encoding = 0x03000000 | (3 << 16) | (3 << 13) | (1 << 10) | 0;
            ASSERT_EQ(stack.apply(encoding, &next, reinterpret_cast<uint64_t>(function)), DZCRASH_ESUCCESS);
            EXPECT_EQ(reg(&next, DZCRASH_REG_IP), 0x7777u);
            EXPECT_EQ(reg(&next, DZCRASH_REG_SP), stack.at(5));
            EXPECT_EQ(reg(&next, rbx), 0xBBu);
            EXPECT_EQ(reg(&next, DZCRASH_REG_FP), 0xFEFEu);
        }
    }
}

TEST(CompactUnwindApply, RefusesWhatItCannotApply) {
    FakeStack stack(CPU_TYPE_X86_64);
    dzcrash_async_thread_state next;
    EXPECT_EQ(stack.apply(0x04000010, &next), DZCRASH_ENOTSUP) << "DWARF";
    EXPECT_EQ(stack.apply(0x00000000, &next), DZCRASH_ENOTSUP) << "no information";
    // The fresh state has neither fp nor sp, so both frame mode here and frameless mode on the
    // next line find no register to start from.
    EXPECT_EQ(stack.apply(0x01000000, &next), DZCRASH_ENOTFOUND) << "no frame pointer";
    EXPECT_EQ(stack.apply(0x02010000, &next), DZCRASH_ENOTFOUND) << "no stack pointer";
    stack.set(DZCRASH_REG_FP, 8);
    // Address 8 lies in the unmapped first page, so reading the frame fails; the exact error is
    // left open.
    EXPECT_NE(stack.apply(0x01000000, &next), DZCRASH_ESUCCESS) << "unreadable frame";
    dzcrash_async_cfe_entry_t arm64;
    ASSERT_EQ(dzcrash_async_cfe_entry_init(&arm64, CPU_TYPE_ARM64, 0x04000011), DZCRASH_ESUCCESS);
    dzcrash_async_thread_state state;
    dzcrash_async_thread_state_init(&state, CPU_TYPE_X86_64);
    // An arm64 entry cannot be applied to an x86_64 state, even though it decoded without error.
    EXPECT_EQ(dzcrash_async_cfe_entry_apply(mach_task_self(), 0, &state, &arm64, &next), DZCRASH_ENOTSUP);
}

namespace {

// A Mach-O image in the list whose __text holds functions at known offsets, with the unwind info
// `encodingAt` gives them.
class UnwindImage {
  public:
    static constexpr uint32_t kFunction = 0x400;  // inside __text, which starts right after the commands

    // The page holds three entries, so the given encoding covers exactly kFunction to kFunction +
    // 0x100, with encoding 0 before and after. Offsets count from the image header, which is why
    // function() adds kFunction to headerAddress(). The version parameter lets a test present an
    // unsupported table.
    explicit UnwindImage(uint32_t encoding, uint32_t version = 1) {
        fixture_.textSections = {{"__text", std::vector<uint8_t>(0x800, 0x90)}, {"__unwind_info", {}}};
        MachOFixture::UnwindInfo info;
        info.version = version;
        MachOFixture::UnwindPage page = ::page(0);
        page.entries = {{0, 0}, {kFunction, encoding}, {kFunction + 0x100, 0}};
        info.pages = {page};
        fixture_.textSections[1].bytes = MachOFixture::unwindInfo(info);
        fixture_.place();
        dzcrash_image_list_init(&list_, mach_task_self());
        // place() runs first, so the header exists at its final address when the image is added to
        // the list.
        dzcrash_image_list_add(&list_, fixture_.headerAddress(), "/fixture/unwind");
    }
    uint64_t function() const { return fixture_.headerAddress() + kFunction; }
    dzcrash_image_list* list() { return &list_; }

  private:
    MachOFixture fixture_;
    dzcrash_image_list list_;
};

// Reset before each cursor walk, so each case counts only its own calls.
int laterReaderCalls = 0;
// Stands in for any later reader: it counts its calls and answers ENOTSUP, which the cursor passes
// back as its own result.
dzcrash_async_frame_error_t countingReader(task_t, dzcrash_image_list*, const dzcrash_async_thread_state*,
                                           const dzcrash_async_thread_state*, dzcrash_async_thread_state*,
                                           dzcrash_block_reader*) {
    ++laterReaderCalls;
    return DZCRASH_FRAME_ENOTSUP;
}

}  // namespace

// 0x01010001 is frame mode with the registers one word below fp and rbx in slot 0. With fp at
// stack[1], rbx comes from stack[0], the caller's fp from stack[1] and the return address from
// stack[2]. The pc sits 0x10 into the function, inside the range its entry covers.
TEST(CompactUnwindFrameReader, WalksAFrameThroughTheImagesUnwindInfo) {
    UnwindImage image(0x01010001);  // frame, rbx saved one word below the frame pointer
    uint64_t stack[4] = {0xBB, 0xF00D, 0x4321, 0};
    dzcrash_async_thread_state state;
    dzcrash_async_thread_state_init(&state, CPU_TYPE_X86_64);
    dzcrash_async_thread_state_set_reg(&state, DZCRASH_REG_IP, image.function() + 0x10);
    dzcrash_async_thread_state_set_reg(&state, DZCRASH_REG_FP, reinterpret_cast<uint64_t>(&stack[1]));
    dzcrash_async_thread_state next;
    ASSERT_EQ(dzcrash_async_frame_compact_unwind_reader(mach_task_self(), image.list(), &state, nullptr,
                                                        &next, nullptr),
              DZCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(reg(&next, DZCRASH_REG_IP), 0x4321u);
    EXPECT_EQ(reg(&next, DZCRASH_REG_FP), 0xF00Du);
    EXPECT_EQ(reg(&next, DZCRASH_X86_64_RBX), 0xBBu);
}

// Whatever the compact reader answers, the cursor must still try the next reader and return that
// reader's result. No unwind info or a DWARF entry gives ENOFRAME, a version-2 table gives EINVAL,
// and a pc in no image gives ENOTSUP.
TEST(CompactUnwindFrameReader, AnswersSoTheCursorMovesOnOrStops) {
    struct Case {
        const char* what;
        uint32_t encoding, version;
        bool inImage;
        dzcrash_async_frame_error_t result;
    } cases[] = {
        {"no unwind information", 0x00000000, 1, true, DZCRASH_FRAME_ENOFRAME},
        {"version 2", 0x01000000, 2, true, DZCRASH_FRAME_EINVAL},
        {"a DWARF entry", 0x04000010, 1, true, DZCRASH_FRAME_ENOFRAME},
        {"a pc outside every image", 0x01000000, 1, false, DZCRASH_FRAME_ENOTSUP},
    };
    for (const Case& c : cases) {
        UnwindImage image(c.encoding, c.version);
        dzcrash_async_thread_state state;
        dzcrash_async_thread_state_init(&state, CPU_TYPE_X86_64);
        // 0x1000 lies outside the fixture's image.
        dzcrash_async_thread_state_set_reg(&state, DZCRASH_REG_IP, c.inImage ? image.function() : 0x1000);
        dzcrash_async_thread_state next;
        EXPECT_EQ(dzcrash_async_frame_compact_unwind_reader(mach_task_self(), image.list(), &state, nullptr,
                                                            &next, nullptr),
                  c.result)
            << c.what;

        // The cursor then asks the next reader.
        dzcrash_async_frame_cursor cursor;
        dzcrash_async_frame_cursor_init(&cursor, mach_task_self(), &state, image.list());
        const dzcrash_async_frame_reader_t readers[] = {dzcrash_async_frame_compact_unwind_reader,
                                                        countingReader};
        laterReaderCalls = 0;
        // The first next() succeeds without calling countingReader; the second reaches it exactly
        // once after the compact reader declines.
        ASSERT_EQ(dzcrash_async_frame_cursor_next_with_readers(&cursor, readers, 2), DZCRASH_FRAME_ESUCCESS);
        EXPECT_EQ(dzcrash_async_frame_cursor_next_with_readers(&cursor, readers, 2), DZCRASH_FRAME_ENOTSUP);
        EXPECT_EQ(laterReaderCalls, 1) << c.what;
        dzcrash_async_frame_cursor_free(&cursor);
    }
}

namespace {

// Holds the results gathered inside the capture callback, while the captured state is valid.
// compactOnFirstFrame starts at EUNKNOWN, so a value never written would show.
struct LiveWalk {
    dzcrash_async_frame_error_t compactOnFirstFrame = DZCRASH_FRAME_EUNKNOWN;
    std::vector<uint64_t> allReaders;
    std::vector<uint64_t> withoutCompact;
};

// Collects the ip of each frame the cursor yields, stopping at 64 so even a looping walk ends. A
// null readers pointer selects the cursor's default chain through cursor_next.
std::vector<uint64_t> walk(dzcrash_async_thread_state* state, const dzcrash_async_frame_reader_t* readers,
                           size_t count) {
    std::vector<uint64_t> frames;
    dzcrash_async_frame_cursor cursor;
    dzcrash_async_frame_cursor_init(&cursor, mach_task_self(), state, dzcrash_shared_image_list());
    while (frames.size() < 64) {
        const dzcrash_async_frame_error_t result =
            readers ? dzcrash_async_frame_cursor_next_with_readers(&cursor, readers, count)
                    : dzcrash_async_frame_cursor_next(&cursor);
        if (result != DZCRASH_FRAME_ESUCCESS) break;
        uint64_t ip = 0;
        // ip stays 0 if the cursor has no ip for the frame.
        dzcrash_async_frame_cursor_get_reg(&cursor, DZCRASH_REG_IP, &ip);
        frames.push_back(ip);
    }
    dzcrash_async_frame_cursor_free(&cursor);
    return frames;
}

// Both walks start from the same captured registers. The second drops the compact reader and keeps
// DWARF followed by frame-pointer reading.
dzcrash_error_t walkLive(dzcrash_async_thread_state* state, void* context) {
    LiveWalk* live = static_cast<LiveWalk*>(context);
    dzcrash_async_thread_state next;
    live->compactOnFirstFrame = dzcrash_async_frame_compact_unwind_reader(
        mach_task_self(), dzcrash_shared_image_list(), state, nullptr, &next, nullptr);
    live->allReaders = walk(state, nullptr, 0);
    const dzcrash_async_frame_reader_t later[] = {dzcrash_async_frame_dwarf_reader,
                                                  dzcrash_async_frame_fp_reader};
    live->withoutCompact = walk(state, later, 2);
    return DZCRASH_ESUCCESS;
}

}  // namespace

// The images of a Linux process carry no compact unwind information, so reading it changes no walk.
TEST(CompactUnwindFrameReader, ALiveThreadsWalkIsTheSameWithAndWithoutIt) {
    LiveWalk live;
    ASSERT_EQ(dzcrash_async_thread_state_capture_current(walkLive, &live), DZCRASH_ESUCCESS);
    EXPECT_EQ(live.compactOnFirstFrame, DZCRASH_FRAME_ENOTSUP);
    // At least two frames shows the walk got past the first; equal lists show the compact reader's
    // ENOTSUP left the outcome unchanged.
    EXPECT_GE(live.allReaders.size(), 2u);
    EXPECT_EQ(live.allReaders, live.withoutCompact);
}
