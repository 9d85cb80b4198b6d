#pragma once
// Reads of a task's memory served from a copy of the block that holds them: walking a structure of
// many small fields costs one copy of the task's memory per block, not one per field. A block is
// copied from the first address asked for onwards, as far as the task lets it be read; a read the
// copy cannot serve goes to the task itself and answers as dzcrash_safe_read does. The block's
// storage is the caller's, so the reader is async-signal-safe.
#include "crash_reporter/async/dzcrash_async.h"

// Ranges of the own process's memory that are known to be mapped and readable for as long as a
// reader uses them: the segments of an image the loader holds loaded.
struct dzcrash_readable_ranges {
    static constexpr uint32_t kMost = 16;
    dzcrash_vm_address_t start[kMost];
    dzcrash_vm_size_t size[kMost];
    uint32_t count = 0;
};

struct dzcrash_block_reader {
    task_t task;
    uint8_t* block;
    dzcrash_vm_size_t capacity;
    dzcrash_vm_address_t start;  // task address of block[0]
    dzcrash_vm_size_t held;      // bytes of the block copied from there
    // Reads wholly within one of these are copied straight from memory, without a call to the
    // kernel; null (as at crash time) for none.
    const dzcrash_readable_ranges* in_place;
};

// `block` of `capacity` bytes stays the caller's and must outlive the reader; nothing is copied yet.
void dzcrash_block_reader_init(dzcrash_block_reader* reader, task_t task, uint8_t* block,
                               dzcrash_vm_size_t capacity) noexcept;
// `length` bytes at `address + offset`, with the errors of dzcrash_safe_read.
dzcrash_error_t dzcrash_block_reader_read(dzcrash_block_reader* reader, dzcrash_vm_address_t address,
                                          dzcrash_vm_off_t offset, void* destination,
                                          dzcrash_vm_size_t length) noexcept;
// The `length` bytes at `address` where they lie wholly within one of the reader's readable ranges,
// to be read without a copy; null otherwise (always at crash time).
const void* dzcrash_block_reader_in_place(const dzcrash_block_reader* reader, dzcrash_vm_address_t address,
                                          dzcrash_vm_size_t length) noexcept;

// A reader with a block of its own of `Capacity` bytes.
template <dzcrash_vm_size_t Capacity>
struct dzcrash_block_reader_with_block {
    explicit dzcrash_block_reader_with_block(task_t task) noexcept {
        dzcrash_block_reader_init(&reader, task, block, Capacity);
    }
    dzcrash_block_reader_with_block(const dzcrash_block_reader_with_block&) = delete;
    dzcrash_block_reader_with_block& operator=(const dzcrash_block_reader_with_block&) = delete;

    dzcrash_block_reader reader;
    uint8_t block[Capacity];
};
