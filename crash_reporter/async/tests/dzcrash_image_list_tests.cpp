/*
 * Tests the process-wide image list and a standalone one. It checks that the list holds every
 * loaded object with the build id its file records, finds images by address, and names symbols by
 * address and by name. It also checks that frame sections are located when first needed and kept,
 * and that records stay readable for a reader across an unload. The helpers parse ELF files from
 * disk on their own, so the list's in-memory answers can be compared with the files. Lookups are
 * bracketed by `dzcrash_image_list_set_reading(true/false)`. The tests count the task port's
 * send-right references to see that mappings and records give back what they took.
 */
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "crash_reporter/async/dzcrash_async_dwarf_encoding.h"
#include "crash_reporter/async/dzcrash_async_dwarf_section.h"
#include "crash_reporter/async/dzcrash_elf_image.h"
#include "crash_reporter/async/dzcrash_image_list.h"
#include "crash_reporter/async/testing/MachOFixture.h"
#include "platform/dyld/dyld.h"
#include "platform/dyld/testing/DyldTesting.h"
#include "platform/mach/mach_port.h"

namespace {

using BuildId = std::array<uint8_t, 16>;

// A whole file in one read: the images include a Debug build's test program and the data-only ICU
// library, tens of megabytes that a byte-by-byte read takes minutes over in a sanitized build.
std::vector<char> fileBytes(const std::string& path) {
    // Opened at the end so that `tellg` reports the file's size before the single read.
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    if (!file) return {};
    // A failing `tellg` returns -1; clamping it to 0 gives an empty vector instead of a huge
    // allocation from the cast.
    std::vector<char> bytes(static_cast<size_t>(std::max<std::streamoff>(file.tellg(), 0)));
    file.seekg(0);
    // A short or failed read yields an empty vector, which every caller treats as an unreadable
    // file.
    if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return {};
    return bytes;
}

// The first 16 bytes of the build id in a file's PT_NOTE segments, read from the file itself.
std::optional<BuildId> buildIdOfFile(const std::string& path) {
    const std::vector<char> bytes = fileBytes(path);
    // Anything shorter than a 64-bit ELF header has no program headers to walk.
    if (bytes.size() < sizeof(Elf64_Ehdr)) return std::nullopt;
    Elf64_Ehdr header;
    memcpy(&header, bytes.data(), sizeof header);
    for (uint16_t index = 0; index < header.e_phnum; ++index) {
        Elf64_Phdr program;
        const size_t at = header.e_phoff + index * sizeof program;
        // A program header that runs past the file ends the whole search with nullopt rather than
        // skipping to the next one.
        if (at + sizeof program > bytes.size()) return std::nullopt;
        memcpy(&program, bytes.data() + at, sizeof program);
        if (program.p_type != PT_NOTE) continue;
        for (size_t note = program.p_offset;
             note + sizeof(Elf64_Nhdr) <= program.p_offset + program.p_filesz;) {
            Elf64_Nhdr head;
            memcpy(&head, bytes.data() + note, sizeof head);
            const size_t name = note + sizeof head;
            // The owner name is padded to a 4-byte boundary: an `n_namesz` of 4 ("GNU" plus its
            // NUL) puts the descriptor at name + 4, and a size of 5 would put it at name + 8.
            const size_t descriptor = name + ((head.n_namesz + 3) & ~3u);
            // The owner must be exactly the four bytes "GNU\0"; a note of the right type with
            // another owner is passed over.
            if (head.n_type == NT_GNU_BUILD_ID && head.n_namesz == 4 &&
                memcmp(bytes.data() + name, "GNU", 4) == 0) {
                BuildId id{};
                // A descriptor shorter than 16 bytes leaves the rest of the array zero, and a
                // longer one, such as a 20-byte id, is cut to its first 16 bytes.
                memcpy(id.data(), bytes.data() + descriptor, head.n_descsz < 16 ? head.n_descsz : 16);
                return id;
            }
            // The next note starts after the descriptor, which is also padded to 4 bytes.
            note = descriptor + ((head.n_descsz + 3) & ~3u);
        }
    }
    return std::nullopt;
}

// The size of a file's .eh_frame section as its section headers give it; nullopt without one.
std::optional<uint64_t> sectionSizeOfFile(const std::string& path, const char* sectionName) {
    const std::vector<char> bytes = fileBytes(path);
    Elf64_Ehdr header;
    if (bytes.size() < sizeof header) return std::nullopt;
    memcpy(&header, bytes.data(), sizeof header);
    // Reads the section header at `index`; nullopt when the file has no section table (`e_shoff`
    // of 0) or the header would run past the file.
    auto section = [&](uint16_t index) -> std::optional<Elf64_Shdr> {
        Elf64_Shdr found;
        const size_t at = header.e_shoff + size_t{index} * sizeof found;
        if (header.e_shoff == 0 || at + sizeof found > bytes.size()) return std::nullopt;
        memcpy(&found, bytes.data() + at, sizeof found);
        return found;
    };
    // `e_shstrndx` selects the section holding section names; without it no section can be matched
    // by name.
    const auto names = section(header.e_shstrndx);
    if (!names) return std::nullopt;
    for (uint16_t index = 0; index < header.e_shnum; ++index) {
        const auto candidate = section(index);
        // One unreadable header stops the search instead of skipping over it.
        if (!candidate) return std::nullopt;
        // `sh_name` is an offset into the section-name table, so the name's position in the file
        // is that table's offset plus it.
        const size_t name = names->sh_offset + candidate->sh_name;
        // The bounds check makes sure the wanted name and its terminator fit inside the file
        // before `strcmp` reads there.
        if (name + strlen(sectionName) + 1 <= bytes.size() && strcmp(bytes.data() + name, sectionName) == 0)
            return candidate->sh_size;
    }
    return std::nullopt;
}

std::string programPath() {
    char path[PATH_MAX];
    // `readlink` writes no terminator, so the returned length bounds the string. On failure the
    // empty string matches no image's name.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

bool isLibc(const char* name) {
    const std::string path = name;
    const size_t slash = path.rfind('/');
    // Only the basename's first eight characters are compared: "/usr/lib/libc.so.6" matches, while
    // "libcrypt.so.1" and a bare "libc.so" do not.
    return path.compare(slash == std::string::npos ? 0 : slash + 1, 8, "libc.so.") == 0;
}

// The images of the list whose name satisfies `matches`, read while the list is marked as read.
template <class Predicate>
std::vector<dzcrash_macho_image*> imagesNamed(dzcrash_image_list* list, Predicate matches) {
    std::vector<dzcrash_macho_image*> found;
    // The walk runs with the list marked as read, so no record is freed while `next` steps over
    // it.
    dzcrash_image_list_set_reading(list, true);
    // A null `previous` asks for the first image; `next` returns null after the last.
    for (auto* image = dzcrash_image_list_next(list, nullptr); image;
         image = dzcrash_image_list_next(list, image)) {
        if (matches(image->name)) found.push_back(image);
    }
    dzcrash_image_list_set_reading(list, false);
    return found;
}

// Holds the last result the symbol callback delivered; the zero and empty defaults show that no
// callback came.
struct Found {
    uint64_t address = 0;
    uint64_t end = 0;
    std::string name;
};

// Matches the symbol-lookup callback; `context` must point to a `Found`, and each call overwrites
// the previous result.
void recordFound(dzcrash_vm_address_t address, dzcrash_vm_address_t end, const char* name, void* context) {
    auto* found = static_cast<Found*>(context);
    found->address = address;
    found->end = end;
    found->name = name;
}

mach_port_urefs_t taskReferences() {
    mach_port_urefs_t refs = 0;
    // Counts user references on the task's send right. The status is ignored, so a failed call
    // reads as 0.
    mach_port_get_refs(mach_task_self(), mach_task_self(), MACH_PORT_RIGHT_SEND, &refs);
    return refs;
}

}  // namespace

TEST(SharedImageList, HoldsTheProgramAndLibcOnceWithTheirBuildIds) {
    dzcrash_image_list* list = dzcrash_shared_image_list();
    // The shared list is a single instance: a second call returns the same pointer.
    ASSERT_EQ(dzcrash_shared_image_list(), list);
    const std::string program = programPath();
    // The main program is matched by the exact path `/proc/self/exe` resolves to.
    const auto programs = imagesNamed(list, [&](const char* name) { return program == name; });
    const auto libcs = imagesNamed(list, isLibc);
    ASSERT_EQ(programs.size(), 1u) << "registered once, and the main program named by its path";
    ASSERT_EQ(libcs.size(), 1u);
    // The list must hold exactly as many images as the loader reports, with none skipped and none
    // duplicated.
    EXPECT_EQ(imagesNamed(list, [](const char*) { return true; }).size(), _dyld_image_count())
        << "every object the loader mapped, the kernel's vDSO among them, reads as an image";

    for (dzcrash_macho_image* image : {programs[0], libcs[0]}) {
        SCOPED_TRACE(image->name);
        // The build id read from the file on disk is the reference for the one the record reads
        // from memory.
        const std::optional<BuildId> onDisk = buildIdOfFile(image->name);
        ASSERT_TRUE(onDisk.has_value());
        BuildId inMemory{};
        ASSERT_EQ(dzcrash_macho_image_uuid(image, inMemory.data()), DZCRASH_ESUCCESS);
        EXPECT_EQ(inMemory, *onDisk);
        EXPECT_EQ(image->format, DZCRASH_IMAGE_ELF);
        EXPECT_EQ(dzcrash_macho_image_cpu_type(image), 0x1000007);
        EXPECT_EQ(dzcrash_macho_image_cpu_subtype(image), 3);
        // `header_addr` points at the mapped ELF header, whose first four bytes are the ELF magic.
        EXPECT_EQ(memcmp(reinterpret_cast<const void*>(image->header_addr),
                         "\x7f"
                         "ELF",
                         4),
                  0);
    }
    // `find` is called with reading set; the address of a function in this program must resolve to
    // the program's own record.
    dzcrash_image_list_set_reading(list, true);
    EXPECT_EQ(dzcrash_image_list_find(list, reinterpret_cast<uintptr_t>(&programPath)), programs[0]);
    dzcrash_image_list_set_reading(list, false);
}

// The section's length comes from the search table's last record on; walked from there or from the
// first record, it is the whole section as the file's section headers give it. The section is found
// through the frame header alone, and the search table is there exactly when that header lists
// records: an image with no code to unwind (a data-only library) may have a terminator alone and no
// header at all.
TEST(SharedImageList, EveryFrameSectionIsAsLongAsInItsFile) {
    dzcrash_image_list* list = dzcrash_shared_image_list();
    size_t withTable = 0;
    // Only names starting with '/' have a file to read, which leaves out the vDSO and any image
    // listed without a path.
    for (dzcrash_macho_image* image : imagesNamed(list, [](const char* name) { return name[0] == '/'; })) {
        const auto inFile = sectionSizeOfFile(image->name, ".eh_frame");
        // An image whose file has no .eh_frame has nothing to compare, so it is skipped.
        if (!inFile) continue;
        SCOPED_TRACE(image->name);
        const auto header = sectionSizeOfFile(image->name, ".eh_frame_hdr");
        const dzcrash_elf_frame_section found = dzcrash_elf_frame_section_of(image);
        // Without an .eh_frame_hdr section in the file, the record cannot locate the frame section
        // and must report not found.
        if (!header) {
            EXPECT_EQ(found.eh_frame_error, DZCRASH_ENOTFOUND);
            continue;
        }
        EXPECT_EQ(found.eh_frame_error, DZCRASH_ESUCCESS);
        EXPECT_EQ(found.eh_frame_length, *inFile);
        // Version, three encodings, the section's address and the count come before the entries.
        constexpr uint64_t kHeaderBeforeEntries = 12;
        // With 4-byte encodings the fixed part of the header is 1 + 3 + 4 + 4 = 12 bytes, so any
        // header longer than that carries search-table entries.
        const bool listsRecords = *header > kHeaderBeforeEntries;
        EXPECT_EQ(found.search_table_count > 0, listsRecords);
        if (listsRecords) ++withTable;
    }
    // The count only rises for images whose header lists records; fewer than two means the table
    // was lost even where it must exist.
    EXPECT_GE(withTable, 2u) << "the program and libc at least";
}

// A launch lists every loaded image, and the section is found only when an unwind or a mapping
// first needs it, then kept with the record. A caller that meets another still keeping it (a
// crash stopped that one there) finds it on its own, without waiting and without keeping.
TEST(SharedImageList, AFrameSectionIsFoundWhenFirstNeededAndByACallerThatMeetsAnotherKeepingIt) {
    dzcrash_image_list* list = dzcrash_shared_image_list();
    const std::string program = programPath();
    const auto programs = imagesNamed(list, [&](const char* name) { return program == name; });
    ASSERT_EQ(programs.size(), 1u);
    const auto inFile = sectionSizeOfFile(program, ".eh_frame");
    ASSERT_TRUE(inFile.has_value());

    // A private record for the program's header, apart from the shared list, so its frame-section
    // state can be set by hand without disturbing other tests.
    dzcrash_macho_image image{};
    ASSERT_EQ(dzcrash_macho_image_init(&image, mach_task_self(), program.c_str(), programs[0]->header_addr),
              DZCRASH_ESUCCESS);
    // State 0: the record was built without the frame section being located.
    EXPECT_EQ(__atomic_load_n(&image.elf.frame_section_state, __ATOMIC_ACQUIRE), 0u)
        << "listed without reading its frame section";

    // A copy marked with state 1 stands for a record another caller had begun keeping when it
    // stopped.
    dzcrash_macho_image stopped = image;
    stopped.elf.frame_section_state = 1;
    // Meeting state 1, the lookup locates the section by itself and returns it, without waiting
    // for the other caller and without storing anything.
    const dzcrash_elf_frame_section alone = dzcrash_elf_frame_section_of(&stopped);
    EXPECT_EQ(alone.eh_frame_error, DZCRASH_ESUCCESS);
    EXPECT_EQ(alone.eh_frame_length, *inFile);
    EXPECT_GT(alone.search_table_count, 0u);
    EXPECT_EQ(stopped.elf.frame_section_state, 1u) << "nothing kept over the other caller";

    // From state 0 the lookup locates the section and keeps it, which moves the record to state 2.
    const dzcrash_elf_frame_section kept = dzcrash_elf_frame_section_of(&image);
    EXPECT_EQ(image.elf.frame_section_state, 2u);
    // Both the first lookup and a second one that reads the kept copy must match what the caller
    // working alone found.
    for (const dzcrash_elf_frame_section& found : {kept, dzcrash_elf_frame_section_of(&image)}) {
        EXPECT_EQ(found.eh_frame, alone.eh_frame);
        EXPECT_EQ(found.eh_frame_length, alone.eh_frame_length);
        EXPECT_EQ(found.search_table, alone.search_table);
        EXPECT_EQ(found.search_table_count, alone.search_table_count);
    }
    dzcrash_macho_image_free(&image);
}

TEST(SharedImageList, FindsLibcByAddressAndNamesItsExportedFunctions) {
    dzcrash_image_list* list = dzcrash_shared_image_list();
    // `RTLD_NOLOAD` returns a handle only to the libc already mapped; it never loads another copy.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    const auto function = reinterpret_cast<uintptr_t>(dlsym(libc, "getpid"));
    ASSERT_NE(function, 0u);

    dzcrash_image_list_set_reading(list, true);
    dzcrash_macho_image* image = dzcrash_image_list_find(list, function);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(isLibc(image->name)) << image->name;

    Found found;
    // An address one byte into `getpid` must resolve to the start of a symbol covering it.
    ASSERT_EQ(dzcrash_macho_find_symbol(image, DZCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, nullptr, function + 1,
                                        recordFound, &found),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(found.address, function);
    // The name found may be an alias at the same address, so it is resolved back through `dlsym`
    // rather than compared with "getpid".
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dlsym(libc, found.name.c_str())), function) << found.name;
    dzcrash_vm_address_t byName = 0;
    ASSERT_EQ(dzcrash_macho_find_symbol_by_name(image, "getpid", &byName), DZCRASH_ESUCCESS);
    EXPECT_EQ(byName, function);

    // The frame data the loader's unwinder uses: records that start with a CIE (id 0).
    dzcrash_async_mobject_t frames;
    // An ELF image answers a request made with the Mach-O segment and section names by mapping its
    // .eh_frame.
    ASSERT_EQ(dzcrash_macho_map_section(image, "__TEXT", "__eh_frame", &frames), DZCRASH_ESUCCESS);
    uint32_t firstLength = 0;
    // Starts non-zero so that only a read of an actual zero id passes as a CIE.
    uint32_t firstId = 1;
    const dzcrash_vm_address_t start = dzcrash_async_mobject_base_address(&frames);
    EXPECT_EQ(dzcrash_async_mobject_read_uint32(&frames, dzcrash_byteorder_direct(), start, 0, &firstLength),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(dzcrash_async_mobject_read_uint32(&frames, dzcrash_byteorder_direct(), start, 4, &firstId),
              DZCRASH_ESUCCESS);
    EXPECT_GT(firstLength, 0u);
    EXPECT_EQ(firstId, 0u);
    // Starts at 1 so that a failed read cannot pass for the zero terminator.
    uint32_t terminator = 1;
    // The last four bytes of the mapping must be the zero-length record that closes the section.
    EXPECT_EQ(dzcrash_async_mobject_read_uint32(
                  &frames, dzcrash_byteorder_direct(), start,
                  static_cast<int64_t>(dzcrash_async_mobject_length(&frames)) - 4, &terminator),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(terminator, 0u);
    dzcrash_async_mobject_free(&frames);
    // Sections that an ELF image does not provide under these names report not found rather than
    // an empty mapping.
    for (const char* absent : {"__unwind_info", "__debug_frame", "__objc_methname"}) {
        EXPECT_EQ(dzcrash_macho_map_section(image, "__TEXT", absent, &frames), DZCRASH_ENOTFOUND) << absent;
    }
    dzcrash_image_list_set_reading(list, false);
    dlclose(libc);
}

// Not exported, so the dynamic symbol table does not name it; the exported symbol before it in the
// program must not stand in for it either.
[[gnu::noinline, gnu::noipa]] static int unexportedFunction(int value) {
    // The empty asm with a memory clobber, together with noinline and noipa, keeps a real
    // out-of-line body whose address falls inside the program's text.
    asm volatile("" ::: "memory");
    return value * 3 + 1;
}

TEST(SharedImageList, ASymbolNamesOnlyTheAddressesWithinItsSize) {
    dzcrash_image_list* list = dzcrash_shared_image_list();
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    const auto function = reinterpret_cast<uintptr_t>(dlsym(libc, "getpid"));
    Dl_info info{};
    void* entry = nullptr;
    // With `RTLD_DL_SYMENT`, `dladdr1` also returns `getpid`'s ELF symbol entry, whose `st_size`
    // gives the function's length.
    ASSERT_NE(dladdr1(reinterpret_cast<void*>(function), &info, &entry, RTLD_DL_SYMENT), 0);
    const uint64_t size = static_cast<const Elf64_Sym*>(entry)->st_size;
    // A size above 1 makes `function + size - 1` a byte other than the start, and still inside the
    // function.
    ASSERT_GT(size, 1u);
    const auto local = reinterpret_cast<uintptr_t>(&unexportedFunction);
    // Calling it keeps the function in use; 1 * 3 + 1 = 4.
    ASSERT_EQ(unexportedFunction(1), 4);

    dzcrash_image_list_set_reading(list, true);
    dzcrash_macho_image* libcImage = dzcrash_image_list_find(list, function);
    ASSERT_NE(libcImage, nullptr);
    Found found;
    // The last byte inside the symbol must still name `getpid` and report its end.
    ASSERT_EQ(dzcrash_macho_find_symbol_by_pc(libcImage, function + size - 1, recordFound, &found),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(found.address, function);
    EXPECT_EQ(found.end, function + size) << "an ELF symbol tells where it ends";
    found = {};
    // The first byte past the end: the status is not checked, because another symbol or none may
    // cover it, but it must not be `getpid`.
    dzcrash_macho_find_symbol_by_pc(libcImage, function + size, recordFound, &found);
    EXPECT_NE(found.address, function) << "past its end the address is not getpid's";

    dzcrash_macho_image* program = dzcrash_image_list_find(list, local);
    ASSERT_NE(program, nullptr);
    found = {};
    // The program's symbol table must report not found for the local function; the message shows
    // any name that stood in.
    EXPECT_EQ(dzcrash_macho_find_symbol(program, DZCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, nullptr, local + 1,
                                        recordFound, &found),
              DZCRASH_ENOTFOUND)
        << "named " << found.name;
    dzcrash_image_list_set_reading(list, false);
    dlclose(libc);
}

// Every function of libc's dynamic symbol table, as its file lists them, is found at its middle: by a
// symbol that holds the address and starts no lower than the function, and by the function's own
// name where it is the first in the table to start there.
TEST(SharedImageList, EveryFunctionOfALargeSymbolTableIsFoundAtItsMiddle) {
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(libc, "getpid"), &info), 0);
    // The whole libc file is read here, and its dynamic symbol table is parsed independently of
    // the list.
    std::ifstream in(info.dli_fname, std::ios::binary);
    const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_GT(file.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    memcpy(&header, file.data(), sizeof header);
    std::vector<Elf64_Sym> symbols;
    const char* strings = nullptr;
    // The last `SHT_DYNSYM` section is the one kept; its `sh_link` names the string table that its
    // `st_name` offsets point into.
    for (uint16_t index = 0; index < header.e_shnum; ++index) {
        Elf64_Shdr section;
        memcpy(&section, file.data() + header.e_shoff + uint64_t{index} * sizeof section, sizeof section);
        if (section.sh_type != SHT_DYNSYM) continue;
        symbols.resize(section.sh_size / sizeof(Elf64_Sym));
        memcpy(symbols.data(), file.data() + section.sh_offset, symbols.size() * sizeof(Elf64_Sym));
        Elf64_Shdr names;
        memcpy(&names, file.data() + header.e_shoff + uint64_t{section.sh_link} * sizeof names, sizeof names);
        strings = file.data() + names.sh_offset;
    }
    ASSERT_GT(symbols.size(), 1000u) << "a table too small to show much";

    dzcrash_image_list* list = dzcrash_shared_image_list();
    dzcrash_image_list_set_reading(list, true);
    dzcrash_macho_image* image = dzcrash_image_list_find(list, reinterpret_cast<uintptr_t>(info.dli_fbase));
    ASSERT_NE(image, nullptr);
    // File addresses plus the slide give run-time addresses.
    const uint64_t slide = static_cast<uint64_t>(image->vmaddr_slide);
    std::vector<uint64_t> startsSeen;
    size_t checked = 0;
    for (const Elf64_Sym& symbol : symbols) {
        // Only defined functions with a size can be checked against a containing range.
        if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0)
            continue;
        const uint64_t start = symbol.st_value + slide;
        // Aliases share a start address; only the first symbol seen at a start is required to be
        // the name returned.
        const bool firstThere = std::find(startsSeen.begin(), startsSeen.end(), start) == startsSeen.end();
        startsSeen.push_back(start);
        // The middle of the function: for example, a start of 0x1000 and a size of 0x40 give a pc
        // of 0x1020.
        const uint64_t pc = start + symbol.st_size / 2;
        Found found;
        ASSERT_EQ(dzcrash_macho_find_symbol_by_pc(image, pc, recordFound, &found), DZCRASH_ESUCCESS)
            << strings + symbol.st_name;
        // Another symbol that starts between the function's start and the pc may be returned, as
        // long as its range holds the pc.
        EXPECT_TRUE(found.address >= start && found.address <= pc && pc < found.end)
            << strings + symbol.st_name;
        if (firstThere && found.address == start) {
            EXPECT_EQ(found.name, strings + symbol.st_name);
        }
        ++checked;
    }
    EXPECT_GT(checked, 1000u);
    dzcrash_image_list_set_reading(list, false);
    dlclose(libc);
}

// The kernel maps the vDSO without the loader rewriting its dynamic entries to addresses.
TEST(SharedImageList, NamesTheFunctionsOfTheKernelsVdso) {
    // `AT_SYSINFO_EHDR` gives the address of the vDSO's ELF header, or 0 when the kernel mapped
    // none.
    const uintptr_t vdso = getauxval(AT_SYSINFO_EHDR);
    if (vdso == 0) GTEST_SKIP() << "no vDSO in this process";
    dzcrash_image_list* list = dzcrash_shared_image_list();
    dzcrash_image_list_set_reading(list, true);
    dzcrash_macho_image* image = dzcrash_image_list_find(list, vdso);
    ASSERT_NE(image, nullptr);
    // The record for the vDSO begins at the header address the kernel reported.
    EXPECT_EQ(image->header_addr, vdso);
    dzcrash_vm_address_t function = 0;
    ASSERT_EQ(dzcrash_macho_find_symbol_by_name(image, "__vdso_clock_gettime", &function), DZCRASH_ESUCCESS);
    EXPECT_TRUE(dzcrash_macho_image_contains_address(image, function));
    Found found;
    // Two bytes into the function must resolve back to its start.
    ASSERT_EQ(dzcrash_macho_find_symbol_by_pc(image, function + 2, recordFound, &found), DZCRASH_ESUCCESS);
    EXPECT_EQ(found.address, function);
    dzcrash_image_list_set_reading(list, false);
}

TEST(SharedImageList, ALibraryLoadedThroughTheLoaderComesAndGoesWhileReadersKeepTheirRecord) {
    dzcrash_image_list* list = dzcrash_shared_image_list();
    const auto named = [](const char* name) { return std::string(name) == DZCRASH_TEST_IMAGE; };
    // The test library must not already be listed, or the counts below would be off.
    ASSERT_TRUE(imagesNamed(list, named).empty());

    // Loading through `dyld_dlopen` must put exactly one record for the library into the list.
    void* handle = dyld_dlopen(DZCRASH_TEST_IMAGE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto function = reinterpret_cast<uintptr_t>(dlsym(handle, "dzcrash_test_image_function"));
    ASSERT_EQ(imagesNamed(list, named).size(), 1u);

    dzcrash_image_list_set_reading(list, true);
    dzcrash_macho_image* image = dzcrash_image_list_find(list, function);
    ASSERT_NE(image, nullptr);
    EXPECT_STREQ(image->name, DZCRASH_TEST_IMAGE);
    const dzcrash_vm_address_t header = image->header_addr;
    dzcrash_vm_address_t byName = 0;
    ASSERT_EQ(dzcrash_macho_find_symbol_by_name(image, "dzcrash_test_image_function", &byName),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(byName, function);
    Found byPc;
    // The strategy is passed as the literal 1; the result must name the library's exported
    // function at its start.
    ASSERT_EQ(dzcrash_macho_find_symbol(image, 1, nullptr, function + 1, recordFound, &byPc),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(byPc.name, "dzcrash_test_image_function");
    EXPECT_EQ(byPc.address, function);

    // Unloaded while this reader holds the list: gone from it, yet the record stays whole (the
    // sanitizer build fails here should it have been freed).
    ASSERT_EQ(dyld_dlclose(handle), 0);
    // After the unload, `find` no longer returns the record, while the pointer taken earlier still
    // reads the same name and header.
    EXPECT_EQ(dzcrash_image_list_find(list, function), nullptr);
    EXPECT_STREQ(image->name, DZCRASH_TEST_IMAGE);
    EXPECT_EQ(image->header_addr, header);
    dzcrash_image_list_set_reading(list, false);
    // Once reading ends, a fresh walk no longer meets the library.
    EXPECT_TRUE(imagesNamed(list, named).empty());

    // Once nobody reads, the next change frees the record; the library comes back as a new one.
    handle = dyld_dlopen(DZCRASH_TEST_IMAGE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr);
    // Reloaded, the library is listed once again, and unloading it again empties the list of it.
    EXPECT_EQ(imagesNamed(list, named).size(), 1u);
    ASSERT_EQ(dyld_dlclose(handle), 0);
    EXPECT_TRUE(imagesNamed(list, named).empty());
}

TEST(SharedImageList, AFrameSectionIsCopiedOnceWithItsSearchTableAndOutlivesTheUnloadWhileHeld) {
    using namespace dzcrash::async;
    dzcrash_image_list* list = dzcrash_shared_image_list();
    void* handle = dyld_dlopen(DZCRASH_TEST_IMAGE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto function = reinterpret_cast<uintptr_t>(dlsym(handle, "dzcrash_test_image_function"));
    dzcrash_image_list_set_reading(list, true);
    const dzcrash_macho_image* image = dzcrash_image_list_find(list, function);
    ASSERT_NE(image, nullptr);
    // The search-table count the record reports is the reference for the mapped section below.
    const uint64_t tableCount = dzcrash_elf_frame_section_of(image).search_table_count;
    dzcrash_image_list_set_reading(list, false);
    EXPECT_GT(tableCount, 0u) << "the linker writes a search table into the frame header";

    dwarf_frame_section first;
    dwarf_frame_section second;
    ASSERT_EQ(dwarf_frame_section_map(list, function, &first), DZCRASH_ESUCCESS);
    // Measured after the first mapping, so the difference below counts what the second mapping
    // alone takes.
    const mach_port_urefs_t refsHeld = taskReferences();
    ASSERT_EQ(dwarf_frame_section_map(list, function, &second), DZCRASH_ESUCCESS);
    EXPECT_EQ(taskReferences(), refsHeld + 2) << "the section and its table each hold a reference";
    EXPECT_FALSE(first.debug_frame);
    EXPECT_EQ(first.table_count, tableCount);
    const dzcrash_vm_address_t base = dzcrash_async_mobject_base_address(&first.mobj);
    ASSERT_NE(dzcrash_async_mobject_remap_address(&first.mobj, base, 0, 4), nullptr);
    // Both mappings remap the base to the same pointer, so they read one copy rather than two.
    EXPECT_EQ(dzcrash_async_mobject_remap_address(&first.mobj, base, 0, 4),
              dzcrash_async_mobject_remap_address(&second.mobj, base, 0, 4))
        << "both read the one copy the image keeps";
    dwarf_frame_section_free(&second);
    // Freeing one mapping returns exactly the two references it took.
    EXPECT_EQ(taskReferences(), refsHeld);

    // The table and the walk over every entry agree on the function's FDE.
    dwarf_frame_reader walked;
    dwarf_frame_reader_init(&walked, &first.mobj, first.byteorder, true, false);
    // The copy is given the search table, so the two readers differ only in how they find an FDE.
    dwarf_frame_reader searched = walked;
    dwarf_frame_reader_use_search_table(&searched, &first.table, first.table_count, first.table_base);
    dzcrash_async_dwarf_fde_info_t byWalk;
    dzcrash_async_dwarf_fde_info_t byTable;
    // Walking every entry and searching the table must agree on the FDE for one byte into the
    // function.
    ASSERT_EQ(dwarf_frame_reader_find_fde(&walked, 0, function + 1, &byWalk), DZCRASH_ESUCCESS);
    ASSERT_EQ(dwarf_frame_reader_find_fde(&searched, 0, function + 1, &byTable), DZCRASH_ESUCCESS);
    EXPECT_EQ(byTable.fde_offset, byWalk.fde_offset);
    EXPECT_LE(byTable.pc_start, function);
    EXPECT_GT(byTable.pc_end, function);

    // Unloaded while the section is held: the record, and with it the copy, stays.
    ASSERT_EQ(dyld_dlclose(handle), 0);
    // After the unload, the held section still answers through its table with the same FDE.
    EXPECT_EQ(dwarf_frame_reader_find_fde(&searched, 0, function + 1, &byTable), DZCRASH_ESUCCESS);
    EXPECT_EQ(byTable.fde_offset, byWalk.fde_offset);
    dwarf_frame_section_free(&first);
}

TEST(SharedImageList, MachOImagesAddedForTestsAreListedAndRemoved) {
    dzcrash_image_list* list = dzcrash_shared_image_list();
    // The fixture builds a Mach-O image in memory with one symbol at 0x1100, and `place` maps it.
    MachOFixture fixture;
    fixture.symbols = {{"_fixture_entry", 0x1100}};
    fixture.place();
    // Registering through the test loader puts the fixture into the shared list under the given
    // name and slide.
    DyldTesting::addImage(reinterpret_cast<const void*>(fixture.headerAddress()), "/fixture/Added.dylib",
                          fixture.slide());

    dzcrash_image_list_set_reading(list, true);
    // `loaded(0x1104)` is the run-time address four bytes into `_fixture_entry`.
    dzcrash_macho_image* image = dzcrash_image_list_find(list, fixture.loaded(0x1104));
    ASSERT_NE(image, nullptr);
    EXPECT_STREQ(image->name, "/fixture/Added.dylib");
    EXPECT_EQ(image->format, DZCRASH_IMAGE_MACHO);
    Found found;
    EXPECT_EQ(dzcrash_macho_find_symbol(image, 1, nullptr, fixture.loaded(0x1104), recordFound, &found),
              DZCRASH_ESUCCESS);
    EXPECT_EQ(found.name, "_fixture_entry");
    dzcrash_image_list_set_reading(list, false);

    // After removal through the test loader, the address no longer resolves to any image.
    DyldTesting::removeImage(reinterpret_cast<const void*>(fixture.headerAddress()));
    dzcrash_image_list_set_reading(list, true);
    EXPECT_EQ(dzcrash_image_list_find(list, fixture.loaded(0x1104)), nullptr);
    dzcrash_image_list_set_reading(list, false);
}

TEST(ImageList, KeepsOrderSkipsUnreadableImagesAndReleasesEverything) {
    // Measured before any fixture or list exists; the test expects the count to return here once
    // the list goes out of scope.
    const mach_port_urefs_t refsBefore = taskReferences();
    MachOFixture first, second, third, unreadable;
    // A fat magic makes the fixture unreadable as an image, so adding it must leave no record
    // behind.
    unreadable.magic = FAT_MAGIC;
    for (MachOFixture* fixture : {&first, &second, &third, &unreadable}) fixture->place();
    {
        dzcrash_image_list list;
        dzcrash_image_list_init(&list, mach_task_self());
        dzcrash_image_list_add(&list, first.headerAddress(), "first");
        dzcrash_image_list_add(&list, unreadable.headerAddress(), "unreadable");
        dzcrash_image_list_add(&list, second.headerAddress(), "second");
        dzcrash_image_list_add(&list, third.headerAddress(), "third");
        const auto names = [&] {
            std::vector<std::string> listed;
            for (auto* image : imagesNamed(&list, [](const char*) { return true; }))
                listed.push_back(image->name);
            return listed;
        };
        // Images keep the order in which they were added, and the unreadable one is absent.
        EXPECT_EQ(names(), (std::vector<std::string>{"first", "second", "third"}));

        dzcrash_image_list_set_reading(&list, true);
        // An address eight bytes into the second fixture's header falls within its image.
        dzcrash_macho_image* held = dzcrash_image_list_find(&list, second.headerAddress() + 8);
        ASSERT_NE(held, nullptr);
        EXPECT_STREQ(held->name, "second");
        // Removed while reading is set, so `held` stays valid, and `next` from it still leads on.
        dzcrash_image_list_remove(&list, second.headerAddress());
        // The walk goes on from the removed record to the image after it.
        dzcrash_macho_image* following = dzcrash_image_list_next(&list, held);
        ASSERT_NE(following, nullptr) << "a walk standing on a removed record goes on";
        EXPECT_STREQ(following->name, "third");
        EXPECT_EQ(dzcrash_image_list_find(&list, second.headerAddress() + 8), nullptr);
        dzcrash_image_list_set_reading(&list, false);
        EXPECT_EQ(names(), (std::vector<std::string>{"first", "third"}));
        // Removal matches only an image's start address; any other address removes nothing.
        dzcrash_image_list_remove(&list, first.headerAddress() + 1);  // no image starts there
        EXPECT_EQ(names(), (std::vector<std::string>{"first", "third"}));

        // With no reader about, a removal releases the record at once, not at the next change.
        const mach_port_urefs_t refsWithThird = taskReferences();
        // With no reader active, the removal releases the record at once, and the task-port
        // references drop before the next change.
        dzcrash_image_list_remove(&list, third.headerAddress());
        EXPECT_EQ(names(), (std::vector<std::string>{"first"}));
        EXPECT_LT(taskReferences(), refsWithThird);
    }
    EXPECT_EQ(taskReferences(), refsBefore);
}
