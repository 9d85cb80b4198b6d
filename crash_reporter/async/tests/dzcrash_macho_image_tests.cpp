/*
 * Tests a Mach-O image reader against synthetic images that MachOFixture builds and places in this
 * process's memory. Each test sets fixture fields, calls place(), and reads the header through the
 * Image wrapper, which runs dzcrash_macho_image_init and frees the record only when that call
 * succeeded. The tests cover 64-bit and 32-bit headers in both byte orders: header fields, __TEXT
 * bounds, UUID, section mapping and symbol lookup by pc and by name. Refusal tests also check that
 * a failed init leaves no name copy and no extra task-port reference. Lookups report through
 * recordFound, which writes into the Found record passed as the context.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "crash_reporter/async/dzcrash_macho_image.h"
#include "crash_reporter/async/testing/MachOFixture.h"
#include "platform/mach/mach_port.h"

namespace {

// Counts the user references on this task's send right to itself. Refusal tests compare the count
// before and after init. The status returned by mach_port_get_refs is not checked.
mach_port_urefs_t taskReferences() {
    mach_port_urefs_t refs = 0;
    mach_port_get_refs(mach_task_self(), mach_task_self(), MACH_PORT_RIGHT_SEND, &refs);
    return refs;
}

// calls counts every callback, so a test can prove the callback never ran. The other fields hold
// only the latest match.
struct Found {
    int calls = 0;
    uint64_t address = 0;
    uint64_t end = 0;
    std::string name;
};

// Copies the name into a std::string, so the test can read it after the lookup returns.
void recordFound(dzcrash_vm_address_t address, dzcrash_vm_address_t end, const char* name, void* context) {
    auto* found = static_cast<Found*>(context);
    ++found->calls;
    found->address = address;
    found->end = end;
    found->name = name;
}

// An image record that is released when the test ends, if it was read.
struct Image {
    dzcrash_macho_image image{};
    // The constructor's initializer replaces this default with init's result.
    dzcrash_error_t error = DZCRASH_EUNKNOWN;
    Image(const MachOFixture& fixture, const char* name = "/fixture/image")
        : error(dzcrash_macho_image_init(&image, mach_task_self(), name, fixture.headerAddress())) {}
    ~Image() {
        // A refused init is not freed; the refusal test checks that such a record holds no name.
        if (error == DZCRASH_ESUCCESS) dzcrash_macho_image_free(&image);
    }
};

// One header shape. cpuType and cpuSubtype are what the reader must report back for that shape.
struct Layout {
    const char* label;
    bool is64;
    bool swapped;
    int32_t cpuType;
    int32_t cpuSubtype;
};
// The four rows cover both header widths in both byte orders.
constexpr Layout kLayouts[] = {
    {"64-bit direct", true, false, CPU_TYPE_X86_64, CPU_SUBTYPE_X86_64_ALL},
    {"64-bit swapped", true, true, CPU_TYPE_ARM64, CPU_SUBTYPE_ARM64_ALL},
    {"32-bit direct", false, false, CPU_TYPE_X86, 3},
    {"32-bit swapped", false, true, CPU_TYPE_ARM, 9},
};

}  // namespace

TEST(MachOImage, ReadsHeaderTextSectionsUuidAndSymbolsInEveryLayout) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.label);
        MachOFixture fixture;
        fixture.is64 = layout.is64;
        fixture.swapped = layout.swapped;
        fixture.cpuType = layout.cpuType;
        fixture.cpuSubtype = layout.cpuSubtype;
        // A __TEXT base of 0x4000 puts the symbol values 0x4100 and 0x4180 inside the segment.
        fixture.textVmaddr = 0x4000;
        fixture.textSections.push_back({"__unwind_info", {1, 2, 3, 4, 5}});
        fixture.uuid = std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        fixture.symbols = {{"_main", 0x4100}, {"_helper", 0x4180, N_SECT, 1, N_ARM_THUMB_DEF}};
        fixture.place();

        Image read(fixture);
        ASSERT_EQ(read.error, DZCRASH_ESUCCESS);
        const dzcrash_macho_image& image = read.image;
        EXPECT_EQ(image.text_vmaddr, 0x4000u);
        EXPECT_EQ(image.text_size, fixture.textSize());
        EXPECT_EQ(image.vmaddr_slide, fixture.slide());
        EXPECT_EQ(dzcrash_macho_image_cpu_type(&image), layout.cpuType);
        EXPECT_EQ(dzcrash_macho_image_cpu_subtype(&image), layout.cpuSubtype);
        // The 64-bit mach_header is 32 bytes: it adds a reserved word to the 28-byte 32-bit
        // header.
        EXPECT_EQ(dzcrash_macho_image_header_size(&image), layout.is64 ? 32u : 28u);
        EXPECT_EQ(image.m64, layout.is64);
        EXPECT_EQ(image.ncmds, 4u);
        EXPECT_STREQ(image.name, "/fixture/image");
        // Containment is half-open, from the header address up to header + textSize. The last byte
        // is inside; the byte after the end and the byte before the header are outside.
        EXPECT_TRUE(dzcrash_macho_image_contains_address(&image, fixture.headerAddress()));
        EXPECT_TRUE(
            dzcrash_macho_image_contains_address(&image, fixture.headerAddress() + fixture.textSize() - 1));
        EXPECT_FALSE(
            dzcrash_macho_image_contains_address(&image, fixture.headerAddress() + fixture.textSize()));
        EXPECT_FALSE(dzcrash_macho_image_contains_address(&image, fixture.headerAddress() - 1));

        uint8_t uuid[16];
        ASSERT_EQ(dzcrash_macho_image_uuid(&image, uuid), DZCRASH_ESUCCESS);
        EXPECT_EQ(memcmp(uuid, fixture.uuid->data(), 16), 0);

        dzcrash_async_mobject_t section;
        ASSERT_EQ(dzcrash_macho_map_section(&image, "__TEXT", "__unwind_info", &section), DZCRASH_ESUCCESS);
        EXPECT_EQ(dzcrash_async_mobject_base_address(&section), fixture.loaded(fixture.sectionAddress(1)));
        ASSERT_EQ(dzcrash_async_mobject_length(&section), 5u);
        // The mapped object points at the loaded bytes themselves, so they can be compared
        // directly with the fixture's section contents.
        EXPECT_EQ(memcmp(reinterpret_cast<const void*>(section.address), "\1\2\3\4\5", 5), 0);
        dzcrash_async_mobject_free(&section);
        // Lookups of a section or segment the fixture never wrote report ENOTFOUND, not an error.
        EXPECT_EQ(dzcrash_macho_map_section(&image, "__TEXT", "__eh_frame", &section), DZCRASH_ENOTFOUND);
        EXPECT_EQ(dzcrash_macho_map_section(&image, "__DATA", "__data", &section), DZCRASH_ENOTFOUND);
        dzcrash_macho_segment_t segment;
        EXPECT_EQ(dzcrash_macho_map_segment(&image, "__DATA", &segment), DZCRASH_ENOTFOUND);

        // pc 0x4108 is above _main at 0x4100 and below _helper at 0x4180, so _main is the match.
        Found found;
        ASSERT_EQ(dzcrash_macho_find_symbol_by_pc(&image, fixture.loaded(0x4108), recordFound, &found),
                  DZCRASH_ESUCCESS);
        EXPECT_EQ(found.name, "_main");
        EXPECT_EQ(found.address, fixture.loaded(0x4100));
        ASSERT_EQ(dzcrash_macho_find_symbol_by_pc(&image, fixture.loaded(0x4180), recordFound, &found),
                  DZCRASH_ESUCCESS);
        EXPECT_EQ(found.name, "_helper");
        // _helper carries N_ARM_THUMB_DEF, so its value of 0x4180 is reported as 0x4181, both by
        // pc and by name.
        EXPECT_EQ(found.address, fixture.loaded(0x4181)) << "a Thumb definition's address has bit 0 set";
        dzcrash_vm_address_t pc = 0;
        ASSERT_EQ(dzcrash_macho_find_symbol_by_name(&image, "_helper", &pc), DZCRASH_ESUCCESS);
        EXPECT_EQ(pc, fixture.loaded(0x4181));
        EXPECT_EQ(dzcrash_macho_find_symbol_by_name(&image, "_absent", &pc), DZCRASH_ENOTFOUND);
    }
}

TEST(MachOImage, RefusedImagesLeaveNoNameCopyAndNoTaskReference) {
    MachOFixture universal;
    universal.magic = FAT_MAGIC;
    universal.place();
    MachOFixture withoutText;
    withoutText.withText = false;
    withoutText.place();
    MachOFixture stubbedBeforeText;
    stubbedBeforeText.rawCommands = {{0x80000022, 4, true}};
    stubbedBeforeText.place();
    // Mapping a page and then unmapping it yields an address that is unmapped when init reads it.
    // Init answers EINTERNAL there, not EINVAL.
    const uint64_t page = static_cast<uint64_t>(getpagesize());
    void* hole = mmap(nullptr, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_EQ(munmap(hole, page), 0);

    struct {
        const char* label;
        uint64_t header;
        dzcrash_error_t error;
    } const cases[] = {
        {"universal magic", universal.headerAddress(), DZCRASH_EINVAL},
        {"no __TEXT segment", withoutText.headerAddress(), DZCRASH_EINVAL},
        {"a command of size 4 ends the walk before __TEXT", stubbedBeforeText.headerAddress(),
         DZCRASH_EINVAL},
        {"unreadable header", reinterpret_cast<uint64_t>(hole), DZCRASH_EINTERNAL},
    };
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.label);
        // The count is taken per case, so each refusal must leave the reference count exactly
        // where it found it.
        const mach_port_urefs_t refsBefore = taskReferences();
        dzcrash_macho_image image{};
        EXPECT_EQ(dzcrash_macho_image_init(&image, mach_task_self(), "/fixture/refused", refused.header),
                  refused.error);
        EXPECT_EQ(image.name, nullptr);
        EXPECT_EQ(taskReferences(), refsBefore);
    }
}

// Init still succeeds because __TEXT comes before the size-4 command. Everything after that
// command becomes unreachable.
TEST(MachOImage, ACommandOfSizeFourEndsTheWalk) {
    MachOFixture fixture;
    fixture.rawCommands = {{0x80000022, 4, false}};  // right after __TEXT, before __LINKEDIT and LC_SYMTAB
    fixture.symbols = {{"_main", 0x1100}};
    fixture.place();
    Image read(fixture);
    ASSERT_EQ(read.error, DZCRASH_ESUCCESS);

    // A null previous command starts the walk at the first load command.
    const void* text = dzcrash_macho_next_command(&read.image, nullptr);
    ASSERT_NE(text, nullptr);
    const void* stub = dzcrash_macho_next_command(&read.image, text);
    ASSERT_NE(stub, nullptr);
    // The walk stops after the stub, so __LINKEDIT and LC_SYMTAB are never reached. A pc lookup
    // therefore finds no symbol table and answers ENOTFOUND.
    EXPECT_EQ(dzcrash_macho_next_command(&read.image, stub), nullptr);
    EXPECT_EQ(dzcrash_macho_find_command(&read.image, LC_SYMTAB), nullptr);
    EXPECT_EQ(dzcrash_macho_find_segment_cmd(&read.image, "__LINKEDIT"), nullptr);
    Found found;
    EXPECT_EQ(dzcrash_macho_find_symbol_by_pc(&read.image, fixture.loaded(0x1100), recordFound, &found),
              DZCRASH_ENOTFOUND);
}

TEST(MachOSymbols, PicksTheGreatestStartNotAbovePcAndTheFirstOfEquals) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.label);
        MachOFixture fixture;
        fixture.is64 = layout.is64;
        fixture.swapped = layout.swapped;
        // _first and _second share a start. The stab entry and the undefined import are never
        // candidates. The private-extern symbol is a candidate.
        fixture.symbols = {
            {"_first", 0x1100},
            {"_second", 0x1100},
            {"_debugger_entry", 0x1104, 0x24},         // a stab, never a candidate
            {"_imported", 0x1106, N_UNDF | N_EXT, 0},  // undefined
            {"_private", 0x1200, N_SECT | N_PEXT},
        };
        fixture.place();
        Image read(fixture);
        ASSERT_EQ(read.error, DZCRASH_ESUCCESS);

        struct {
            uint64_t pc;
            dzcrash_error_t error;
            const char* name;
            uint64_t start;
        } const lookups[] = {
            {0x1108, DZCRASH_ESUCCESS, "_first", 0x1100},
            {0x1100, DZCRASH_ESUCCESS, "_first", 0x1100},
            {0x1300, DZCRASH_ESUCCESS, "_private", 0x1200},
            {0x10ff, DZCRASH_ENOTFOUND, "", 0},
        };
        // 0x1108 and 0x1100 both resolve to _first, the first of the two equal starts. 0x1300
        // falls back to _private at 0x1200. 0x10ff is below every candidate, so the name stays
        // empty.
        for (const auto& lookup : lookups) {
            Found found;
            EXPECT_EQ(
                dzcrash_macho_find_symbol_by_pc(&read.image, fixture.loaded(lookup.pc), recordFound, &found),
                lookup.error)
                << std::hex << lookup.pc;
            EXPECT_EQ(found.name, lookup.name);
            if (lookup.error == DZCRASH_ESUCCESS) {
                EXPECT_EQ(found.address, fixture.loaded(lookup.start));
            }
        }
    }
}

TEST(MachOSymbols, ScansTheGlobalThenTheLocalRangeWhenBothAreGiven) {
    MachOFixture fixture;
    // Locals first in the table, as linkers write it; the same value in both ranges goes to the
    // global one, which is scanned first.
    fixture.symbols = {{"_local_same", 0x1100}, {"_local_near", 0x1140}, {"_global_same", 0x1100}};
    // These ranges put the two local entries first and _global_same alone in the global range.
    fixture.dysymtab = MachOFixture::Dysymtab{0, 2, 2, 1};
    fixture.place();
    Image read(fixture);
    ASSERT_EQ(read.error, DZCRASH_ESUCCESS);
    Found found;
    // At 0x1120 both ranges hold a start of 0x1100; the global scan runs first and keeps
    // _global_same. At 0x1150, _local_near at 0x1140 is nearer and wins.
    ASSERT_EQ(dzcrash_macho_find_symbol_by_pc(&read.image, fixture.loaded(0x1120), recordFound, &found),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(found.name, "_global_same");
    ASSERT_EQ(dzcrash_macho_find_symbol_by_pc(&read.image, fixture.loaded(0x1150), recordFound, &found),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(found.name, "_local_near");
}

TEST(MachOSymbols, RefusesSubrangesPastTheTableEvenWhenTheir32BitSumWraps) {
    // Each row has a subrange that ends past the two-symbol table. 1+2 is 3, while 0xffffffff+2
    // and 0xfffffffe+3 wrap to 1 in 32-bit arithmetic, so the check must not rely on a 32-bit sum.
    const MachOFixture::Dysymtab ranges[] = {
        {0, 1, 1, 2},
        {0, 1, 0xffffffff, 2},
        {0xfffffffe, 3, 0, 1},
    };
    for (const auto& dysymtab : ranges) {
        MachOFixture fixture;
        fixture.symbols = {{"_a", 0x1100}, {"_b", 0x1200}};
        fixture.dysymtab = dysymtab;
        fixture.place();
        Image read(fixture);
        ASSERT_EQ(read.error, DZCRASH_ESUCCESS);
        dzcrash_macho_symtab_reader reader;
        EXPECT_EQ(dzcrash_macho_symtab_reader_init(&reader, &read.image), DZCRASH_EINVAL)
            << dysymtab.iextdefsym << "+" << dysymtab.nextdefsym << ", " << dysymtab.ilocalsym << "+"
            << dysymtab.nlocalsym;
        Found found;
        // The pc lookup repeats the reader's refusal rather than scanning the table.
        EXPECT_EQ(dzcrash_macho_find_symbol_by_pc(&read.image, fixture.loaded(0x1150), recordFound, &found),
                  DZCRASH_EINVAL);
    }
}

TEST(MachOSymbols, ANameRunningToTheEndOfLinkeditIsRefused) {
    MachOFixture fixture;
    fixture.symbols = {{"_whole", 0x1100}, {"_cut_off", 0x1200}};
    // The last string runs to the end of __LINKEDIT with no terminating NUL.
    fixture.lastNameUnterminated = true;
    fixture.place();
    Image read(fixture);
    ASSERT_EQ(read.error, DZCRASH_ESUCCESS);
    Found found;
    // pc 0x1208 selects _cut_off, whose name cannot be read. The lookup fails with EINVAL before
    // the callback runs.
    EXPECT_EQ(dzcrash_macho_find_symbol_by_pc(&read.image, fixture.loaded(0x1208), recordFound, &found),
              DZCRASH_EINVAL);
    EXPECT_EQ(found.calls, 0);
    // At 0x1108 the unterminated entry's value is above pc, so its name is never read and the
    // lookup succeeds.
    EXPECT_EQ(dzcrash_macho_find_symbol_by_pc(&read.image, fixture.loaded(0x1108), recordFound, &found),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(found.name, "_whole");
    dzcrash_vm_address_t pc = 0;
    // A name search must compare every string, so it reaches the unterminated one and fails.
    EXPECT_EQ(dzcrash_macho_find_symbol_by_name(&read.image, "_absent", &pc), DZCRASH_EINVAL);
}

TEST(MachOSymbols, FindSymbolCutsLongNamesAndAnswersByStrategy) {
    // A name of 300 characters: an underscore followed by 299 'n's.
    const std::string longName = "_" + std::string(299, 'n');
    MachOFixture fixture;
    fixture.symbols = {{longName, 0x1100}};
    fixture.place();
    Image read(fixture);
    ASSERT_EQ(read.error, DZCRASH_ESUCCESS);

    Found found;
    ASSERT_EQ(dzcrash_macho_find_symbol(&read.image, DZCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, nullptr,
                                        fixture.loaded(0x1110), recordFound, &found),
              DZCRASH_ESUCCESS);
    // The name handed to the callback is cut to its first 255 characters.
    EXPECT_EQ(found.name, longName.substr(0, 255));
    EXPECT_EQ(found.address, fixture.loaded(0x1100));
    // A strategy value of 3 also answers from the symbol table.
    ASSERT_EQ(dzcrash_macho_find_symbol(&read.image, 3, nullptr, fixture.loaded(0x1110), recordFound, &found),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(found.name.size(), 255u);

    // Strategy 0 and the OBJC strategy alone give no answer here. The symbol-table strategies give
    // none at 0x10f0, which lies below the only symbol.
    struct {
        uint32_t strategy;
        uint64_t pc;
    } const unanswered[] = {
        {0, 0x1110},
        {DZCRASH_SYMBOL_STRATEGY_OBJC, 0x1110},
        {DZCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, 0x10f0},
        {3, 0x10f0},
    };
    for (const auto& lookup : unanswered) {
        // calls is reset for each case, so the check below shows that this case never ran the
        // callback.
        found.calls = 0;
        EXPECT_EQ(dzcrash_macho_find_symbol(&read.image, lookup.strategy, nullptr, fixture.loaded(lookup.pc),
                                            recordFound, &found),
                  DZCRASH_ENOTFOUND)
            << lookup.strategy;
        EXPECT_EQ(found.calls, 0);
    }
}
