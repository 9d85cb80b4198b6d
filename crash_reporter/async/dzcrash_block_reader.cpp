/*
 * Reads task memory for a stack walk through one caller-supplied block that acts as a cache. A
 * read is served in place when it lies in the reader's in-place ranges. Otherwise it comes from
 * the block, which is refilled from the task at the read's address when the read is not already
 * held. Failing both, it falls back to a direct safe read. The block holds one contiguous run
 * starting at the last refill address, and each refill replaces it.
 */
#include "crash_reporter/async/dzcrash_block_reader.h"

#include "platform/mach/vm_map.h"

void dzcrash_block_reader_init(dzcrash_block_reader* reader, task_t task, uint8_t* block,
                               dzcrash_vm_size_t capacity) noexcept {
    *reader = {task, block, capacity, 0, 0, nullptr};
}

namespace {

bool readableInPlace(const dzcrash_readable_ranges* ranges, dzcrash_vm_address_t source,
                     dzcrash_vm_size_t length) {
    if (!ranges) return false;
    for (uint32_t index = 0; index < ranges->count; ++index) {
        // Written with differences so nothing overflows: with start 0x1000 and size 0x100, a
        // source of 0x10f0 admits up to 0x10 bytes, and 0x11 fails.
        if (source >= ranges->start[index] && source - ranges->start[index] <= ranges->size[index] &&
            length <= ranges->size[index] - (source - ranges->start[index])) {
            return true;
        }
    }
    return false;
}

}  // namespace

const void* dzcrash_block_reader_in_place(const dzcrash_block_reader* reader, dzcrash_vm_address_t address,
                                          dzcrash_vm_size_t length) noexcept {
    // In-place ranges lie in the own address space, so the address itself is returned as the
    // pointer.
    return readableInPlace(reader->in_place, address, length) ? reinterpret_cast<const void*>(address)
                                                              : nullptr;
}

dzcrash_error_t dzcrash_block_reader_read(dzcrash_block_reader* reader, dzcrash_vm_address_t address,
                                          dzcrash_vm_off_t offset, void* destination,
                                          dzcrash_vm_size_t length) noexcept {
    dzcrash_vm_address_t source;
    // An offset that wraps the address is reported as DZCRASH_ENOMEM.
    if (!dzcrash_add_checked(address, offset, &source)) return DZCRASH_ENOMEM;
    if (const void* mapped = dzcrash_block_reader_in_place(reader, source, length)) {
        dzcrash_copy_bytes(destination, mapped, length);
        return DZCRASH_ESUCCESS;
    }
    const bool held = source >= reader->start && source - reader->start <= reader->held &&
                      length <= reader->held - (source - reader->start);
    // Refills only for a read that fits the block and is not already held, and the refill discards
    // whatever the block held before.
    if (!held && length <= reader->capacity) {
        // As far as the task lets the block be read: the copy stops at the first page it cannot read.
        mach_vm_size_t copied = 0;
        // Near the top of the address space the read is shortened so that source + room cannot
        // wrap.
        const dzcrash_vm_size_t room =
            source > UINT64_MAX - reader->capacity ? UINT64_MAX - source : reader->capacity;
        vm_read_overwrite(reader->task, source, room, reinterpret_cast<mach_vm_address_t>(reader->block),
                          &copied);
        reader->start = source;
        // The result of vm_read_overwrite is not checked; `copied` alone decides how much counts
        // as held.
        reader->held = copied;
    }
    if (source < reader->start || source - reader->start > reader->held ||
        length > reader->held - (source - reader->start)) {
        // Reads longer than the block, or past where the refill stopped, go straight to the task.
        return dzcrash_safe_read(reader->task, source, 0, destination, length);
    }
    dzcrash_copy_bytes(destination, reader->block + (source - reader->start), length);
    return DZCRASH_ESUCCESS;
}
