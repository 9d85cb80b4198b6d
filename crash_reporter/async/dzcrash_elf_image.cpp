#include "crash_reporter/async/dzcrash_elf_image.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include "crash_reporter/async/dzcrash_block_reader.h"
#include "platform/mach/mach_port.h"
#include "platform/mach/vm_map.h"

namespace {

constexpr uint32_t kElfMagicWord = 0x464c457f;  // "\x7fELF" read as a little-endian word
// Bounds for walks over data of the image, so a corrupt image cannot keep the reader going.
constexpr uint32_t kMostDynamicEntries = 4096;
constexpr uint32_t kMostNotes = 256;
constexpr uint32_t kMostChainSteps = 1u << 24;
// An image is read when it is listed, where the stack is an ordinary thread's: the headers come in
// blocks of this size (each copy of the task's memory costs a call, whatever its size). Its frame
// section and symbol table are read when first needed, maybe at crash time on a signal stack, in
// smaller ones.
constexpr dzcrash_vm_size_t kListingBlock = 16384;
constexpr dzcrash_vm_size_t kCrashTimeBlock = 2048;

template <class Record>
bool readRecord(dzcrash_block_reader* reader, dzcrash_vm_address_t address, Record* record) {
    return dzcrash_block_reader_read(reader, address, 0, record, sizeof(Record)) == DZCRASH_ESUCCESS;
}

void setCpu(dzcrash_macho_image* image, uint16_t machine) {
    if (machine == EM_X86_64) {
        image->header.cputype = CPU_TYPE_X86_64;
        image->header.cpusubtype = CPU_SUBTYPE_X86_64_ALL;
    } else if (machine == EM_AARCH64) {
        image->header.cputype = CPU_TYPE_ARM64;
        image->header.cpusubtype = CPU_SUBTYPE_ARM64_ALL;
    }
}

uint32_t alignedNote(uint32_t size) {
    return (size + 3u) & ~3u;
}

// The first 16 bytes of the NT_GNU_BUILD_ID note in a PT_NOTE segment (shorter ids are padded
// with zeros).
bool readBuildId(dzcrash_macho_image* image, dzcrash_block_reader* reader, dzcrash_vm_address_t notes,
                 uint64_t size) {
    uint64_t offset = 0;
    for (uint32_t count = 0; count < kMostNotes && offset + sizeof(Elf64_Nhdr) <= size; ++count) {
        Elf64_Nhdr note;
        if (!readRecord(reader, notes + offset, &note)) return false;
        const uint64_t name = notes + offset + sizeof note;
        const uint64_t descriptor = name + alignedNote(note.n_namesz);
        char owner[4] = {};
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && readRecord(reader, name, &owner) &&
            dzcrash_string_compare_n(owner, "GNU", 4) == 0) {
            const uint32_t length = note.n_descsz < 16 ? note.n_descsz : 16;
            dzcrash_fill_bytes(image->elf.build_id, 0, 16);
            if (dzcrash_block_reader_read(reader, descriptor, 0, image->elf.build_id, length) !=
                DZCRASH_ESUCCESS) {
                return false;
            }
            image->elf.has_build_id = true;
            return true;
        }
        offset += sizeof note + alignedNote(note.n_namesz) + alignedNote(note.n_descsz);
    }
    return false;
}

// The loaded segments (unslid start and size) as the one pass over the program headers found them,
// so that finding the segment of an address reads nothing more; `complete` is false for an image
// with more of them than are kept, whose headers are then read again.
struct LoadSegments {
    static constexpr uint32_t kKept = 16;
    uint64_t start[kKept];
    uint64_t size[kKept];
    uint32_t count = 0;
    bool complete = true;

    void add(const Elf64_Phdr& header) {
        if (count == kKept) {
            complete = false;
            return;
        }
        start[count] = header.p_vaddr;
        size[count++] = header.p_memsz;
    }
};

template <class Visit>
bool forEachProgramHeader(const dzcrash_macho_image* image, dzcrash_block_reader* reader, Visit visit) {
    for (uint16_t index = 0; index < image->elf.program_header_count; ++index) {
        Elf64_Phdr header;
        if (!readRecord(reader, image->elf.program_headers + uint64_t{index} * sizeof header, &header))
            return false;
        visit(header);
    }
    return true;
}

}  // namespace

namespace {

dzcrash_error_t initImage(dzcrash_macho_image* image, const dzcrash_readable_ranges* inPlace) noexcept {
    dzcrash_block_reader_with_block<kListingBlock> buffered(image->task);
    dzcrash_block_reader* reader = &buffered.reader;
    reader->in_place = inPlace;
    Elf64_Ehdr elf;
    if (!readRecord(reader, image->header_addr, &elf)) return DZCRASH_EINTERNAL;
    const bool littleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
    if (elf.e_ident[EI_CLASS] != ELFCLASS64 ||
        elf.e_ident[EI_DATA] != (littleEndian ? ELFDATA2LSB : ELFDATA2MSB) ||
        elf.e_phentsize != sizeof(Elf64_Phdr)) {
        return DZCRASH_EINVAL;
    }
    image->header.magic = kElfMagicWord;
    setCpu(image, elf.e_machine);
    image->header_size = elf.e_ehsize;
    image->m64 = true;
    image->byteorder = dzcrash_byteorder_direct();
    image->elf.program_headers = image->header_addr + elf.e_phoff;
    image->elf.program_header_count = elf.e_phnum;

    // The segment that maps the file's start holds the header: its address gives the load bias.
    bool headerFound = false;
    bool textFound = false;
    uint64_t textEnd = 0;
    dzcrash_vm_address_t notes[8];
    uint64_t noteSizes[8];
    uint32_t noteCount = 0;
    const bool read = forEachProgramHeader(image, reader, [&](const Elf64_Phdr& header) {
        if (header.p_type == PT_LOAD && header.p_offset == 0 && !headerFound) {
            headerFound = true;
            image->text_vmaddr = header.p_vaddr;
        } else if (header.p_type == PT_NOTE && noteCount < 8) {
            notes[noteCount] = header.p_vaddr;
            noteSizes[noteCount++] = header.p_memsz;
        }
        if (header.p_type == PT_LOAD && (header.p_flags & PF_X)) {
            textFound = true;
            textEnd = header.p_vaddr + header.p_memsz;
        } else if (header.p_type == PT_DYNAMIC) {
            image->elf.dynamic = header.p_vaddr;
            image->elf.dynamic_size = header.p_memsz;
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            image->elf.eh_frame_header = header.p_vaddr;
        }
    });
    if (!read) return DZCRASH_EINTERNAL;
    if (!headerFound || !textFound || textEnd <= image->text_vmaddr) return DZCRASH_EINVAL;
    image->vmaddr_slide = static_cast<int64_t>(image->header_addr - image->text_vmaddr);
    image->text_size = textEnd - image->text_vmaddr;
    const uint64_t slide = static_cast<uint64_t>(image->vmaddr_slide);
    if (image->elf.dynamic) image->elf.dynamic += slide;
    if (image->elf.eh_frame_header) image->elf.eh_frame_header += slide;
    for (uint32_t index = 0; index < noteCount && !image->elf.has_build_id; ++index) {
        readBuildId(image, reader, notes[index] + slide, noteSizes[index]);
    }
    __atomic_store_n(&image->elf.frame_section_state, 0u, __ATOMIC_RELEASE);
    return DZCRASH_ESUCCESS;
}

// The search for the loaded object whose header lies at the image's address, and what reading it
// gave once found.
struct LoadedSearch {
    dzcrash_macho_image* image;
    bool found = false;
    dzcrash_error_t error = DZCRASH_ENOTFOUND;
};

// Runs while the loader lists its objects, which keeps any of them from being unmapped: the
// object's readable segments, as the loader mapped them, are read in place.
int readIfLoadedHere(dl_phdr_info* info, size_t, void* context) {
    auto* search = static_cast<LoadedSearch*>(context);
    // The ELF header is mapped by the segment that starts at file offset 0.
    bool headerHere = false;
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr)& header = info->dlpi_phdr[index];
        if (header.p_type != PT_LOAD || header.p_offset != 0) continue;
        headerHere = info->dlpi_addr + header.p_vaddr == search->image->header_addr;
        break;
    }
    if (!headerHere) return 0;
    dzcrash_readable_ranges ranges;
    for (int index = 0; index < info->dlpi_phnum && ranges.count < dzcrash_readable_ranges::kMost; ++index) {
        const ElfW(Phdr)& header = info->dlpi_phdr[index];
        if (header.p_type != PT_LOAD || !(header.p_flags & PF_R)) continue;
        ranges.start[ranges.count] = info->dlpi_addr + header.p_vaddr;
        ranges.size[ranges.count++] = header.p_memsz;
    }
    search->found = true;
    search->error = initImage(search->image, &ranges);
    return 1;
}

}  // namespace

dzcrash_error_t dzcrash_elf_image_init(dzcrash_macho_image* image) noexcept {
    return initImage(image, nullptr);
}

dzcrash_error_t dzcrash_elf_image_init_loaded(dzcrash_macho_image* image, bool* loaded) {
    LoadedSearch search{image};
    if (image->task == mach_task_self()) dl_iterate_phdr(readIfLoadedHere, &search);
    *loaded = search.found;
    return search.error;
}

namespace {

// The width of a pointer of the frame header in its encoding; 0 for an encoding it does not know.
uint64_t encodedWidth(uint8_t encoding) {
    switch (encoding & 0x0f) {
        case 0x00:
        case 0x04:
        case 0x0c:
            return 8;
        case 0x03:
        case 0x0b:
            return 4;
        default:
            return 0;
    }
}

// Reads a pointer of the frame header in its encoding; false for an encoding it does not know.
bool readEncodedPointer(const dzcrash_macho_image* image, dzcrash_block_reader* reader, uint8_t encoding,
                        dzcrash_vm_address_t field, dzcrash_vm_address_t* value) {
    uint64_t raw = 0;
    bool ok;
    switch (encoding & 0x0f) {
        case 0x00:
        case 0x04:
        case 0x0c:
            ok = readRecord(reader, field, &raw);
            break;
        case 0x03: {
            uint32_t word;
            ok = readRecord(reader, field, &word);
            raw = word;
            break;
        }
        case 0x0b: {
            int32_t word;
            ok = readRecord(reader, field, &word);
            raw = static_cast<uint64_t>(int64_t{word});
            break;
        }
        default:
            return false;
    }
    if (!ok) return false;
    switch (encoding & 0x70) {
        case 0x00:
            *value = raw;
            return true;
        case 0x10:  // relative to the field itself
            *value = field + raw;
            return true;
        case 0x30:  // relative to the frame header
            *value = image->elf.eh_frame_header + raw;
            return true;
        default:
            return false;
    }
}

// The end of the loaded segment that holds `address`, 0 when none does.
dzcrash_vm_address_t segmentEnd(const dzcrash_macho_image* image, dzcrash_block_reader* reader,
                                const LoadSegments& loads, dzcrash_vm_address_t address) {
    const uint64_t slide = static_cast<uint64_t>(image->vmaddr_slide);
    dzcrash_vm_address_t end = 0;
    auto consider = [&](uint64_t vaddr, uint64_t size) {
        const uint64_t start = vaddr + slide;
        if (address >= start && address - start < size) end = start + size;
    };
    if (loads.complete) {
        for (uint32_t index = 0; index < loads.count; ++index)
            consider(loads.start[index], loads.size[index]);
        return end;
    }
    forEachProgramHeader(image, reader, [&](const Elf64_Phdr& header) {
        if (header.p_type == PT_LOAD) consider(header.p_vaddr, header.p_memsz);
    });
    return end;
}

// Walks the records from `cursor` on, within the segment: true with `end` just past the zero
// terminator, false with `end` where a record that cannot be read or does not fit stopped the walk.
bool walkRecords(dzcrash_block_reader* reader, dzcrash_vm_address_t cursor, dzcrash_vm_address_t limit,
                 dzcrash_vm_address_t* end) {
    while (cursor + 4 <= limit) {
        uint32_t length;
        if (!readRecord(reader, cursor, &length)) break;
        if (length == 0) {
            *end = cursor + 4;
            return true;
        }
        uint64_t recordSize = 4 + uint64_t{length};
        if (length == 0xffffffff) {
            uint64_t extended;
            if (!readRecord(reader, cursor + 4, &extended) || extended > limit) break;
            recordSize = 12 + extended;
        }
        if (recordSize > limit - cursor) break;
        cursor += recordSize;
    }
    *end = cursor;
    return false;
}

// A function's start and its record, each an offset from the frame header.
using SearchEntry = int32_t[2];

// Of `count` entries, the record that lies last below `limit`, when it lies past `last`; else `last`.
dzcrash_vm_address_t lastRecordAmong(const SearchEntry* entries, uint64_t count,
                                     dzcrash_vm_address_t frameHeader, dzcrash_vm_address_t limit,
                                     dzcrash_vm_address_t last) {
    for (uint64_t index = 0; index < count; ++index) {
        const dzcrash_vm_address_t record = frameHeader + static_cast<uint64_t>(int64_t{entries[index][1]});
        if (record > last && record < limit) last = record;
    }
    return last;
}

// Of the records the search table lists within the section, the one that lies last; `start` when it
// lists none there or cannot be read.
dzcrash_vm_address_t lastListedRecord(const dzcrash_macho_image* image,
                                      const dzcrash_elf_frame_section& found, dzcrash_block_reader* reader,
                                      dzcrash_vm_address_t start, dzcrash_vm_address_t limit) {
    const uint64_t count = found.search_table_count;
    const dzcrash_vm_address_t table = found.search_table;
    const dzcrash_vm_address_t frameHeader = image->elf.eh_frame_header;
    constexpr uint64_t kEntriesAtOnce = 256;
    SearchEntry entries[kEntriesAtOnce];
    dzcrash_vm_address_t last = start;
    for (uint64_t first = 0; first < count; first += kEntriesAtOnce) {
        const uint64_t taken = count - first < kEntriesAtOnce ? count - first : kEntriesAtOnce;
        if (dzcrash_block_reader_read(reader, table + first * sizeof(SearchEntry), 0, entries,
                                      taken * sizeof(SearchEntry)) != DZCRASH_ESUCCESS)
            return start;
        last = lastRecordAmong(entries, taken, frameHeader, limit, last);
    }
    return last;
}

// The length of .eh_frame: its records up to and including the zero terminator, within its segment.
// Every record before the last one the search table lists is known to be there: only those from it
// on are walked, and all of them only when that walk ends other than at a terminator.
dzcrash_vm_size_t frameSectionLength(const dzcrash_macho_image* image, const dzcrash_elf_frame_section& found,
                                     dzcrash_block_reader* reader, dzcrash_vm_address_t start,
                                     dzcrash_vm_address_t limit) {
    dzcrash_vm_address_t end;
    const dzcrash_vm_address_t last = lastListedRecord(image, found, reader, start, limit);
    if (last != start && walkRecords(reader, last, limit, &end)) return end - start;
    walkRecords(reader, start, limit, &end);
    return end - start;
}

// The table follows the section's address and the entry count. Only the form linkers write is
// used: offsets from the frame header, 4 bytes each, signed. It must lie within the segment.
void locateSearchTable(const dzcrash_macho_image* image, dzcrash_block_reader* reader,
                       const LoadSegments& loads, const uint8_t head[4], dzcrash_elf_frame_section* found) {
    constexpr uint8_t kHeaderRelativeSigned4 = 0x3b;
    const uint64_t pointerWidth = encodedWidth(head[1]);
    const uint64_t countWidth = encodedWidth(head[2]);
    if (head[2] == 0xff || head[3] != kHeaderRelativeSigned4 || countWidth == 0) return;
    const dzcrash_vm_address_t countField = image->elf.eh_frame_header + 4 + pointerWidth;
    dzcrash_vm_address_t count;
    if (!readEncodedPointer(image, reader, head[2], countField, &count)) return;
    const dzcrash_vm_address_t table = countField + countWidth;
    const dzcrash_vm_address_t limit = segmentEnd(image, reader, loads, table);
    if (count == 0 || table >= limit || count > (limit - table) / 8) return;
    found->search_table = table;
    found->search_table_count = count;
}

dzcrash_elf_frame_section findFrameSection(const dzcrash_macho_image* image) {
    dzcrash_elf_frame_section found{0, 0, DZCRASH_ENOTFOUND, 0, 0};
    if (!image->elf.eh_frame_header) return found;
    dzcrash_block_reader_with_block<kCrashTimeBlock> buffered(image->task);
    dzcrash_block_reader* reader = &buffered.reader;
    uint8_t head[4];  // version, pointer encoding, count encoding, table encoding
    if (!readRecord(reader, image->elf.eh_frame_header, &head)) {
        found.eh_frame_error = DZCRASH_EINTERNAL;
        return found;
    }
    if (head[0] != 1) {
        found.eh_frame_error = DZCRASH_EINVALID_DATA;
        return found;
    }
    if (head[1] == 0xff) return found;
    dzcrash_vm_address_t start;
    found.eh_frame_error = DZCRASH_EINVALID_DATA;
    if (!readEncodedPointer(image, reader, head[1], image->elf.eh_frame_header + 4, &start)) return found;
    LoadSegments loads;
    forEachProgramHeader(image, reader, [&](const Elf64_Phdr& header) {
        if (header.p_type == PT_LOAD) loads.add(header);
    });
    const dzcrash_vm_address_t limit = segmentEnd(image, reader, loads, start);
    if (limit == 0) return found;
    locateSearchTable(image, reader, loads, head, &found);
    dzcrash_block_reader_with_block<kCrashTimeBlock> walk(image->task);
    const dzcrash_vm_size_t length = frameSectionLength(image, found, &walk.reader, start, limit);
    if (length == 0) {
        found.search_table = 0;
        found.search_table_count = 0;
        return found;
    }
    found.eh_frame = start;
    found.eh_frame_length = length;
    found.eh_frame_error = DZCRASH_ESUCCESS;
    return found;
}

}  // namespace

dzcrash_elf_frame_section dzcrash_elf_frame_section_of(const dzcrash_macho_image* image) noexcept {
    enum : uint32_t { kNotKept = 0, kKeeping = 1, kKept = 2 };
    auto& elf = const_cast<dzcrash_macho_image*>(image)->elf;
    if (__atomic_load_n(&elf.frame_section_state, __ATOMIC_ACQUIRE) == kKept) return elf.frame_section;
    // A pure reading of the image: a caller that loses the race, or meets one that a crash stopped
    // while keeping its result, uses its own.
    const dzcrash_elf_frame_section found = findFrameSection(image);
    uint32_t state = kNotKept;
    if (__atomic_compare_exchange_n(&elf.frame_section_state, &state, kKeeping, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_ACQUIRE)) {
        elf.frame_section = found;
        __atomic_store_n(&elf.frame_section_state, kKept, __ATOMIC_RELEASE);
    }
    return found;
}

dzcrash_error_t dzcrash_elf_map_section(const dzcrash_macho_image* image, const char* segname,
                                        const char* sectname, dzcrash_async_mobject_t* mobj) noexcept {
    if (dzcrash_string_compare_n(segname, "__TEXT", 16) != 0 ||
        dzcrash_string_compare_n(sectname, "__eh_frame", 16) != 0) {
        return DZCRASH_ENOTFOUND;
    }
    const dzcrash_elf_frame_section found = dzcrash_elf_frame_section_of(image);
    if (found.eh_frame_error != DZCRASH_ESUCCESS) return found.eh_frame_error;
    return dzcrash_async_mobject_init(mobj, image->task, found.eh_frame, found.eh_frame_length, true);
}

namespace {

enum : uint32_t { kNoCopies = 0, kCopying = 1, kCopied = 2 };

}  // namespace

dzcrash_error_t dzcrash_elf_share_frame_section(dzcrash_macho_image* image, dzcrash_async_mobject_t* frames,
                                                dzcrash_async_mobject_t* table,
                                                uint64_t* table_count) noexcept {
    auto& elf = image->elf;
    *table_count = 0;
    const dzcrash_elf_frame_section found = dzcrash_elf_frame_section_of(image);
    if (found.eh_frame_error != DZCRASH_ESUCCESS) return found.eh_frame_error;
    uint32_t state = kNoCopies;
    if (__atomic_compare_exchange_n(&elf.frame_copies_state, &state, kCopying, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_ACQUIRE)) {
        // A walk reads a few records of each: their pages are copied as it reaches them.
        const dzcrash_error_t error = dzcrash_async_mobject_init_on_demand(
            &elf.eh_frame_copy, image->task, found.eh_frame, found.eh_frame_length);
        if (error != DZCRASH_ESUCCESS) {
            __atomic_store_n(&elf.frame_copies_state, kNoCopies, __ATOMIC_RELEASE);
            return error;
        }
        // Without its table the section is still searched, from its start.
        elf.search_table_copied =
            found.search_table_count != 0 &&
            dzcrash_async_mobject_init_on_demand(&elf.search_table_copy, image->task, found.search_table,
                                                 found.search_table_count * 8) == DZCRASH_ESUCCESS;
        state = kCopied;
        __atomic_store_n(&elf.frame_copies_state, kCopied, __ATOMIC_RELEASE);
    }
    if (state != kCopied) {
        // The caller making the copies may never go on (a crash stopped it there): no waiting.
        return dzcrash_async_mobject_init(frames, image->task, found.eh_frame, found.eh_frame_length, true);
    }
    dzcrash_async_mobject_share(&elf.eh_frame_copy, frames);
    if (elf.search_table_copied) {
        dzcrash_async_mobject_share(&elf.search_table_copy, table);
        *table_count = found.search_table_count;
    }
    return DZCRASH_ESUCCESS;
}

namespace {

// One symbol of the table, in the index that lookups search: the address range it covers (empty for
// a symbol without a size), the furthest end of any symbol up to it in the index, its name's offset
// in the string table and its place in the symbol table.
struct IndexedSymbol {
    uint64_t start;
    uint64_t end;
    uint64_t reach;
    uint32_t name;
    uint32_t index;
};

bool before(const IndexedSymbol& a, const IndexedSymbol& b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
}

// In place and without allocating: the index is sorted where it was made, at crash time.
void heapSort(IndexedSymbol* entries, uint32_t count) {
    const auto siftDown = [entries](uint32_t root, uint32_t end) {
        for (uint32_t child = 2 * root + 1; child < end; child = 2 * root + 1) {
            if (child + 1 < end && before(entries[child], entries[child + 1])) ++child;
            if (!before(entries[root], entries[child])) return;
            const IndexedSymbol held = entries[root];
            entries[root] = entries[child];
            entries[child] = held;
            root = child;
        }
    };
    for (uint32_t root = count / 2; root-- > 0;) siftDown(root, count);
    for (uint32_t end = count; end-- > 1;) {
        const IndexedSymbol held = entries[0];
        entries[0] = entries[end];
        entries[end] = held;
        siftDown(0, end);
    }
}

// The loader rewrites most dynamic entries to addresses; where it did not (the kernel's vDSO), the
// value is still relative to the image.
dzcrash_vm_address_t dynamicAddress(const dzcrash_macho_image* image, uint64_t value) {
    return value < image->header_addr ? value + static_cast<uint64_t>(image->vmaddr_slide) : value;
}

// The number of symbols, read from the GNU hash table: past the highest bucket's chain end.
bool countFromGnuHash(dzcrash_block_reader* reader, dzcrash_vm_address_t table, uint32_t* count) {
    uint32_t header[4];  // buckets, first hashed symbol, bloom words, bloom shift
    if (!readRecord(reader, table, &header) || header[0] == 0) return false;
    const dzcrash_vm_address_t buckets = table + sizeof header + uint64_t{header[2]} * 8;
    uint32_t highest = 0;
    for (uint32_t index = 0; index < header[0]; ++index) {
        uint32_t bucket = 0;
        if (!readRecord(reader, buckets + uint64_t{index} * 4, &bucket)) return false;
        if (bucket > highest) highest = bucket;
    }
    if (highest < header[1]) {
        *count = header[1];
        return true;
    }
    const dzcrash_vm_address_t chains = buckets + uint64_t{header[0]} * 4;
    for (uint32_t symbol = highest; symbol - highest < kMostChainSteps; ++symbol) {
        uint32_t hash;
        if (!readRecord(reader, chains + uint64_t{symbol - header[1]} * 4, &hash)) return false;
        if (hash & 1) {
            *count = symbol + 1;
            return true;
        }
    }
    return false;
}

struct DynamicTables {
    dzcrash_vm_address_t symbols;
    dzcrash_vm_address_t strings;
    uint64_t stringsSize;
    uint32_t count;
};

dzcrash_error_t findDynamicTables(const dzcrash_macho_image* image, DynamicTables* tables) {
    if (!image->elf.dynamic) return DZCRASH_ENOTFOUND;
    dzcrash_block_reader_with_block<kCrashTimeBlock> buffered(image->task);
    dzcrash_block_reader* reader = &buffered.reader;
    dzcrash_vm_address_t symbols = 0, strings = 0, gnuHash = 0, sysvHash = 0;
    uint64_t stringsSize = 0;
    const uint64_t entries = image->elf.dynamic_size / sizeof(Elf64_Dyn);
    for (uint64_t index = 0; index < entries && index < kMostDynamicEntries; ++index) {
        Elf64_Dyn entry;
        if (!readRecord(reader, image->elf.dynamic + index * sizeof entry, &entry)) return DZCRASH_EINTERNAL;
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_SYMTAB) symbols = dynamicAddress(image, entry.d_un.d_ptr);
        if (entry.d_tag == DT_STRTAB) strings = dynamicAddress(image, entry.d_un.d_ptr);
        if (entry.d_tag == DT_STRSZ) stringsSize = entry.d_un.d_val;
        if (entry.d_tag == DT_GNU_HASH) gnuHash = dynamicAddress(image, entry.d_un.d_ptr);
        if (entry.d_tag == DT_HASH) sysvHash = dynamicAddress(image, entry.d_un.d_ptr);
    }
    if (!symbols || !strings || stringsSize == 0 || (!gnuHash && !sysvHash)) return DZCRASH_ENOTFOUND;
    uint32_t count = 0;
    if (sysvHash) {
        uint32_t header[2];  // buckets, chain length = symbol count
        if (!readRecord(reader, sysvHash, &header)) return DZCRASH_EINTERNAL;
        count = header[1];
    } else if (!countFromGnuHash(reader, gnuHash, &count)) {
        return DZCRASH_EINTERNAL;
    }
    if (count == 0) return DZCRASH_ENOTFOUND;
    *tables = {symbols, strings, stringsSize, count};
    return DZCRASH_ESUCCESS;
}

// Symbols that stand for an address in the image: absolute values and thread-local offsets do not.
bool isDefinedAddress(const Elf64_Sym& symbol) {
    return symbol.st_shndx != SHN_UNDEF && symbol.st_shndx != SHN_ABS &&
           ELF64_ST_TYPE(symbol.st_info) != STT_TLS;
}

// The symbol index and the strings it names, in pages of the own task: made by the first lookup in
// an image and kept with its record (or made for one lookup only, while another caller makes them).
struct SymbolIndex {
    IndexedSymbol* entries;
    uint32_t count;
    vm_address_t pages;
    vm_size_t pagesLength;
    dzcrash_async_mobject_t strings;
};

// getpagesize answers from what the loader was told at start: no system call, no lock.
vm_size_t pageRounded(vm_size_t length) {
    const vm_size_t page = static_cast<vm_size_t>(getpagesize());
    return (length + page - 1) / page * page;
}

// Every symbol that stands for an address, sorted by start, with the reach of those up to each. The
// table is read through a block on the stack in one pass, so no copy of it is mapped and unmapped;
// the pages of the index are made for every symbol and trimmed to the defined ones.
dzcrash_error_t fillIndex(const dzcrash_macho_image* image, const DynamicTables& tables, SymbolIndex* index) {
    const vm_size_t allocated = pageRounded(uint64_t{tables.count} * sizeof(IndexedSymbol));
    if (vm_allocate(mach_task_self(), &index->pages, allocated, VM_FLAGS_ANYWHERE) != KERN_SUCCESS)
        return DZCRASH_ENOMEM;
    index->entries = reinterpret_cast<IndexedSymbol*>(index->pages);
    index->count = 0;
    dzcrash_block_reader_with_block<kCrashTimeBlock> buffered(image->task);
    const uint64_t slide = static_cast<uint64_t>(image->vmaddr_slide);
    for (uint32_t at = 1; at < tables.count; ++at) {
        Elf64_Sym symbol;
        if (!readRecord(&buffered.reader, tables.symbols + uint64_t{at} * sizeof symbol, &symbol)) {
            vm_deallocate(mach_task_self(), index->pages, allocated);
            return DZCRASH_EINTERNAL;
        }
        if (!isDefinedAddress(symbol)) continue;
        const uint64_t start = symbol.st_value + slide;
        const uint64_t end = symbol.st_size > UINT64_MAX - start ? UINT64_MAX : start + symbol.st_size;
        index->entries[index->count++] = {start, end, end, symbol.st_name, at};
    }
    index->pagesLength = uint64_t{index->count} * sizeof(IndexedSymbol);
    const vm_size_t used = pageRounded(index->pagesLength);
    if (used < allocated) vm_deallocate(mach_task_self(), index->pages + used, allocated - used);
    if (index->count == 0) return DZCRASH_ENOTFOUND;
    heapSort(index->entries, index->count);
    for (uint32_t at = 1; at < index->count; ++at) {
        if (index->entries[at - 1].reach > index->entries[at].reach)
            index->entries[at].reach = index->entries[at - 1].reach;
    }
    return DZCRASH_ESUCCESS;
}

dzcrash_error_t makeIndex(const dzcrash_macho_image* image, SymbolIndex* index) {
    DynamicTables tables;
    dzcrash_error_t error = findDynamicTables(image, &tables);
    if (error != DZCRASH_ESUCCESS) return error;
    *index = {};
    error = fillIndex(image, tables, index);
    if (error != DZCRASH_ESUCCESS) return error;
    // Only the names of the frames' symbols are read: their pages are copied as they are reached.
    if (dzcrash_async_mobject_init_on_demand(&index->strings, image->task, tables.strings,
                                             tables.stringsSize) != DZCRASH_ESUCCESS) {
        vm_deallocate(mach_task_self(), index->pages, index->pagesLength);
        return DZCRASH_EINTERNAL;
    }
    return DZCRASH_ESUCCESS;
}

void freeIndex(SymbolIndex* index) {
    vm_deallocate(mach_task_self(), index->pages, index->pagesLength);
    dzcrash_async_mobject_free(&index->strings);
}

enum : uint32_t { kNoIndex = 0, kIndexing = 1, kIndexed = 2, kNoSymbols = 3 };

// The image's own index, made on first use; or, while another caller is making it, a private one
// that the caller frees (`*owned` true). A caller making it may never go on (a crash stopped it
// there), so nobody waits for it.
dzcrash_error_t indexOf(dzcrash_macho_image* image, SymbolIndex* index, bool* owned) {
    auto& elf = image->elf;
    *owned = false;
    uint32_t state = kNoIndex;
    if (__atomic_compare_exchange_n(&elf.symbols_state, &state, kIndexing, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_ACQUIRE)) {
        SymbolIndex made;
        const dzcrash_error_t error = makeIndex(image, &made);
        if (error != DZCRASH_ESUCCESS) {
            elf.symbols_error = error;
            __atomic_store_n(&elf.symbols_state, kNoSymbols, __ATOMIC_RELEASE);
            return error;
        }
        elf.symbol_index = reinterpret_cast<uintptr_t>(made.entries);
        elf.symbol_count = made.count;
        elf.symbol_strings = made.strings;
        state = kIndexed;
        __atomic_store_n(&elf.symbols_state, kIndexed, __ATOMIC_RELEASE);
    }
    if (state == kNoSymbols) return elf.symbols_error;
    if (state == kIndexing) {
        *owned = true;
        return makeIndex(image, index);
    }
    index->entries = reinterpret_cast<IndexedSymbol*>(elf.symbol_index);
    index->count = elf.symbol_count;
    index->strings = elf.symbol_strings;
    return DZCRASH_ESUCCESS;
}

void releaseIndex(SymbolIndex* index, bool owned) {
    if (owned) freeIndex(index);
}

// The name at `offset` of the strings, when it ends inside them. Checked a page at a time: the
// copy is made as pages are reached, and a page is either whole or missing.
const char* nameOf(const dzcrash_async_mobject_t& strings, uint32_t offset) {
    const uint64_t page = static_cast<uint64_t>(getpagesize());
    for (uint64_t at = offset; at < strings.length;) {
        const uint64_t toPageEnd = page - ((strings.address + at) & (page - 1));
        const uint64_t run = toPageEnd < strings.length - at ? toPageEnd : strings.length - at;
        const auto* bytes = static_cast<const char*>(dzcrash_async_mobject_remap_address(
            &strings, strings.task_address, static_cast<int64_t>(at), run));
        if (!bytes) return nullptr;
        for (uint64_t i = 0; i < run; ++i) {
            if (bytes[i] == '\0') return reinterpret_cast<const char*>(strings.address + offset);
        }
        at += run;
    }
    return nullptr;
}

// The symbol whose range holds `pc` and starts nearest below it, the first in the table of those
// starting there; null when no symbol holds it.
const IndexedSymbol* symbolHolding(const SymbolIndex& index, uint64_t pc) {
    uint32_t low = 0, high = index.count;  // the first entry starting above pc
    while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        if (index.entries[middle].start <= pc) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    const IndexedSymbol* found = nullptr;
    for (uint32_t at = low; at-- > 0 && index.entries[at].reach > pc;) {
        const IndexedSymbol& entry = index.entries[at];
        if (found && entry.start != found->start) break;
        if (entry.end > pc) found = &entry;
    }
    return found;
}

}  // namespace

void dzcrash_elf_image_free(dzcrash_macho_image* image) noexcept {
    auto& elf = image->elf;
    if (__atomic_load_n(&elf.frame_copies_state, __ATOMIC_ACQUIRE) == kCopied) {
        dzcrash_async_mobject_free(&elf.eh_frame_copy);
        if (elf.search_table_copied) dzcrash_async_mobject_free(&elf.search_table_copy);
        elf.frame_copies_state = kNoCopies;
    }
    if (__atomic_load_n(&elf.symbols_state, __ATOMIC_ACQUIRE) == kIndexed) {
        vm_deallocate(mach_task_self(), elf.symbol_index, uint64_t{elf.symbol_count} * sizeof(IndexedSymbol));
        dzcrash_async_mobject_free(&elf.symbol_strings);
    }
    elf.symbols_state = kNoIndex;
}

dzcrash_error_t dzcrash_elf_find_symbol_by_pc(const dzcrash_macho_image* image, dzcrash_vm_address_t pc,
                                              dzcrash_macho_found_symbol_cb callback,
                                              void* context) noexcept {
    // The index is a cache of the record, made once as its frame copies are.
    SymbolIndex index;
    bool owned;
    const dzcrash_error_t error = indexOf(const_cast<dzcrash_macho_image*>(image), &index, &owned);
    if (error != DZCRASH_ESUCCESS) return error;
    dzcrash_error_t result = DZCRASH_ENOTFOUND;
    if (const IndexedSymbol* symbol = symbolHolding(index, pc)) {
        const char* name = nameOf(index.strings, symbol->name);
        result = name ? DZCRASH_ESUCCESS : DZCRASH_EINVAL;
        if (name) callback(symbol->start, symbol->end, name, context);
    }
    releaseIndex(&index, owned);
    return result;
}

dzcrash_error_t dzcrash_elf_find_symbol_by_name(const dzcrash_macho_image* image, const char* name,
                                                dzcrash_vm_address_t* pc) noexcept {
    SymbolIndex index;
    bool owned;
    const dzcrash_error_t error = indexOf(const_cast<dzcrash_macho_image*>(image), &index, &owned);
    if (error != DZCRASH_ESUCCESS) return error;
    const IndexedSymbol* first = nullptr;
    dzcrash_error_t result = DZCRASH_ENOTFOUND;
    for (uint32_t at = 0; at < index.count; ++at) {
        const IndexedSymbol& symbol = index.entries[at];
        if (first && symbol.index > first->index) continue;
        const char* candidate = nameOf(index.strings, symbol.name);
        if (!candidate) {
            result = DZCRASH_EINVAL;
            break;
        }
        if (dzcrash_string_compare(candidate, name) == 0) first = &symbol;
    }
    if (result != DZCRASH_EINVAL && first) {
        *pc = first->start;
        result = DZCRASH_ESUCCESS;
    }
    releaseIndex(&index, owned);
    return result;
}
