/*
 * Copies ranges of another task's memory into pages allocated in the own task and answers
 * bounds-checked reads from them. An object is made either eagerly, copying the readable leading
 * pages at once, or on demand, where a bitmap of copied pages comes before the copy and each
 * verified read first pulls in the pages it reaches. Every read turns a task address into a local
 * one through `vm_slide`, is checked by dzcrash_async_mobject_verify_local_pointer, and is then
 * copied out byte by byte. Each init and share takes one send-right reference on the task, which
 * dzcrash_async_mobject_free gives back; only an object with a nonzero `vm_length` releases the
 * pages.
 */
#include "crash_reporter/async/dzcrash_async_mobject.h"

#include <unistd.h>

#include "platform/mach/mach_port.h"
#include "platform/mach/vm_map.h"

namespace {

// getpagesize answers from what the loader was told at start: no system call, no lock. Asked once,
// as every read of an on-demand copy needs it.
const uint64_t kPageMask = static_cast<uint64_t>(getpagesize()) - 1;
// Page sizes are powers of two, so counting the trailing zeros of the size gives the shift that
// turns a byte distance into a page index (0x1000 gives 12).
const unsigned kPageShift = static_cast<unsigned>(__builtin_ctzll(kPageMask + 1));

uint64_t pageMask() noexcept {
    return kPageMask;
}

// Copies as much of the range as can be read, in one pass; answers the whole pages copied.
dzcrash_vm_size_t copyReadablePages(task_t task, dzcrash_vm_address_t start, dzcrash_vm_size_t total,
                                    uintptr_t destination) noexcept {
    mach_vm_size_t copied = 0;
    // On failure only the whole pages of what `copied` reports are kept: 0x2345 bytes with 4 KiB
    // pages keeps 0x2000, and less than one page gives 0, which the callers treat as nothing
    // readable.
    if (vm_read_overwrite(task, start, total, destination, &copied) == KERN_SUCCESS) return total;
    return copied & ~pageMask();
}

// The whole pages that hold `length` bytes at `task_address`, from `*start`.
dzcrash_error_t pageSpan(dzcrash_vm_address_t task_address, dzcrash_vm_size_t length,
                         dzcrash_vm_address_t* start, dzcrash_vm_size_t* total) noexcept {
    const uint64_t mask = pageMask();
    *start = task_address & ~mask;
    dzcrash_vm_address_t end;
    // The length must be non-negative as a signed offset, and the end must leave room to round up
    // to a page without wrapping.
    if (!dzcrash_add_checked(task_address, static_cast<dzcrash_vm_off_t>(length), &end) ||
        static_cast<dzcrash_vm_off_t>(length) < 0 || end > UINT64_MAX - mask) {
        return DZCRASH_EINVAL;
    }
    *total = ((end + mask) & ~mask) - *start;
    return *total == 0 ? DZCRASH_ENOMEM : DZCRASH_ESUCCESS;
}

bool pageCopied(const uint64_t* bits, uint64_t page) noexcept {
    // Acquire pairs with the release that sets the bit, so a reader that sees a page marked also
    // sees its copied bytes.
    return (__atomic_load_n(&bits[page / 64], __ATOMIC_ACQUIRE) >> (page % 64) & 1) != 0;
}

// Copies the pages of an on-demand object that `local … + length` reaches and no read has copied
// yet, a run of them per call. Two readers copying one page write the same bytes.
bool copyPagesReached(const dzcrash_async_mobject_t* mobj, uintptr_t local,
                      dzcrash_vm_size_t length) noexcept {
    if (length == 0) return true;
    const uint64_t size = kPageMask + 1;
    // The local address of the first page of the copy: the task's page start moved by the same
    // slide as every other address, which is where the copy begins after the bitmap.
    const uintptr_t copyStart = (mobj->task_address & ~kPageMask) - static_cast<uint64_t>(mobj->vm_slide);
    const uint64_t first = (local - copyStart) >> kPageShift;
    const uint64_t last = (local + length - 1 - copyStart) >> kPageShift;
    for (uint64_t page = first; page <= last;) {
        if (pageCopied(mobj->copied_pages, page)) {
            ++page;
            continue;
        }
        // Gathers the run of pages not yet copied so one vm_read_overwrite covers all of them; the
        // first copied page ends the run.
        uint64_t runEnd = page + 1;
        while (runEnd <= last && !pageCopied(mobj->copied_pages, runEnd)) ++runEnd;
        const uintptr_t destination = copyStart + page * size;
        mach_vm_size_t copied = 0;
        const bool whole = vm_read_overwrite(mobj->task, destination + static_cast<uint64_t>(mobj->vm_slide),
                                             (runEnd - page) * size, destination, &copied) == KERN_SUCCESS;
        // On a short read only the whole pages reported as copied are marked, and the call fails,
        // so the range counts as outside the object; a later read tries the rest again.
        const uint64_t copiedEnd = whole ? runEnd : page + copied / size;
        // Bits are set only after their bytes are written, and with release, so no reader uses a
        // marked page before its contents arrive.
        for (uint64_t done = page; done < copiedEnd; ++done)
            __atomic_fetch_or(&mobj->copied_pages[done / 64], uint64_t{1} << (done % 64), __ATOMIC_RELEASE);
        if (!whole) return false;
        page = runEnd;
    }
    return true;
}

void holdTask(task_t task) noexcept {
    // Each object and view holds one extra send-right reference, given back by
    // mach_port_deallocate in dzcrash_async_mobject_free.
    mach_port_mod_refs(mach_task_self(), task, MACH_PORT_RIGHT_SEND, 1);
}

}  // namespace

dzcrash_error_t dzcrash_async_mobject_init(dzcrash_async_mobject_t* mobj, task_t task,
                                           dzcrash_vm_address_t task_address, dzcrash_vm_size_t length,
                                           bool require_full) noexcept {
    dzcrash_vm_address_t start;
    dzcrash_vm_size_t total;
    const dzcrash_error_t span = pageSpan(task_address, length, &start, &total);
    if (span != DZCRASH_ESUCCESS) return span;

    vm_address_t pages = 0;
    if (vm_allocate(mach_task_self(), &pages, total, VM_FLAGS_ANYWHERE) != KERN_SUCCESS)
        return DZCRASH_EINTERNAL;
    const dzcrash_vm_size_t readable = copyReadablePages(task, start, total, pages);
    // A nonzero `readable` is a whole number of pages, at least one, so the first page, which
    // holds `task_address`, is always kept.
    if (readable == 0 || (require_full && readable < total)) {
        vm_deallocate(mach_task_self(), pages, total);
        return DZCRASH_ENOMEM;
    }
    // Only the readable prefix is kept, so the object never holds pages that stand for nothing.
    if (readable < total) vm_deallocate(mach_task_self(), pages + readable, total - readable);
    total = readable;

    mobj->task = task;
    mobj->vm_address = pages;
    mobj->vm_length = total;
    mobj->address = pages + (task_address - start);
    mobj->task_address = task_address;
    // These are the bytes of the kept pages from `task_address` on, and the length is clipped to
    // them. For 0x1ff0 with 0x20 bytes and only the first page readable, 0x1000 bytes are kept,
    // held is 0x10, and the length becomes 0x10.
    const dzcrash_vm_size_t held = total - (task_address - start);
    mobj->length = length < held ? length : held;
    // The slide lets remap_address turn any task address into a local one with a single
    // subtraction.
    mobj->vm_slide = static_cast<int64_t>(task_address - mobj->address);
    mobj->copied_pages = nullptr;
    holdTask(task);
    return DZCRASH_ESUCCESS;
}

dzcrash_error_t dzcrash_async_mobject_init_on_demand(dzcrash_async_mobject_t* mobj, task_t task,
                                                     dzcrash_vm_address_t task_address,
                                                     dzcrash_vm_size_t length) noexcept {
    dzcrash_vm_address_t start;
    dzcrash_vm_size_t total;
    const dzcrash_error_t span = pageSpan(task_address, length, &start, &total);
    if (span != DZCRASH_ESUCCESS) return span;
    // The bits lead the copy, in pages of their own; pages nobody reads are never touched.
    const uint64_t mask = pageMask();
    // One bit per page of the copy, rounded up to 64-bit words and then to whole pages so the copy
    // itself stays page-aligned. For example, 65 pages need two words, 16 bytes, one page of bits.
    // vm_allocate hands back zero-filled memory, so every page starts as not copied.
    const dzcrash_vm_size_t bitBytes = ((total / (mask + 1) + 63) / 64) * 8;
    const dzcrash_vm_size_t bitSpan = (bitBytes + mask) & ~mask;
    vm_address_t pages = 0;
    if (vm_allocate(mach_task_self(), &pages, bitSpan + total, VM_FLAGS_ANYWHERE) != KERN_SUCCESS)
        return DZCRASH_EINTERNAL;
    mobj->task = task;
    mobj->vm_address = pages;
    mobj->vm_length = bitSpan + total;
    mobj->address = pages + bitSpan + (task_address - start);
    mobj->task_address = task_address;
    // The length is not clipped here; pages the task cannot give show up later as failed reads.
    mobj->length = length;
    mobj->vm_slide = static_cast<int64_t>(task_address - mobj->address);
    mobj->copied_pages = reinterpret_cast<uint64_t*>(pages);
    holdTask(task);
    return DZCRASH_ESUCCESS;
}

void dzcrash_async_mobject_share(const dzcrash_async_mobject_t* owner,
                                 dzcrash_async_mobject_t* view) noexcept {
    *view = *owner;
    // A zero `vm_length` makes free skip vm_deallocate, so only the owner releases the pages; the
    // bitmap pointer is copied too, which is how views share the on-demand pages.
    view->vm_address = 0;
    view->vm_length = 0;
    holdTask(view->task);
}

dzcrash_vm_address_t dzcrash_async_mobject_base_address(const dzcrash_async_mobject_t* mobj) noexcept {
    return mobj->task_address;
}

dzcrash_vm_size_t dzcrash_async_mobject_length(const dzcrash_async_mobject_t* mobj) noexcept {
    return mobj->length;
}

task_t dzcrash_async_mobject_task(const dzcrash_async_mobject_t* mobj) noexcept {
    return mobj->task;
}

bool dzcrash_async_mobject_verify_local_pointer(const dzcrash_async_mobject_t* mobj, uintptr_t local,
                                                dzcrash_vm_off_t offset, dzcrash_vm_size_t length) noexcept {
    dzcrash_vm_address_t start;
    dzcrash_vm_address_t end;
    if (!dzcrash_add_checked(local, offset, &start)) return false;
    // Both the offset addition and the end are checked for wrapping before the bounds are
    // compared; a zero length right at the end of the usable bytes passes.
    if (start + length < start) return false;
    end = start + length;
    if (start < mobj->address || end > mobj->address + mobj->length) return false;
    // For an on-demand object the range must also be copied by now; a failed copy makes the
    // pointer count as outside.
    return !mobj->copied_pages || copyPagesReached(mobj, start, length);
}

void* dzcrash_async_mobject_remap_address(const dzcrash_async_mobject_t* mobj,
                                          dzcrash_vm_address_t task_address, dzcrash_vm_off_t offset,
                                          dzcrash_vm_size_t length) noexcept {
    // The inverse of `vm_slide`: the task address minus the slide is the local address, and the
    // offset is added only after verification.
    const uintptr_t local = static_cast<uintptr_t>(task_address - static_cast<uint64_t>(mobj->vm_slide));
    if (!dzcrash_async_mobject_verify_local_pointer(mobj, local, offset, length)) return nullptr;
    return reinterpret_cast<void*>(local + static_cast<uint64_t>(offset));
}

namespace {

template <class Value>
dzcrash_error_t readValue(const dzcrash_async_mobject_t* mobj, dzcrash_vm_address_t task_address,
                          dzcrash_vm_off_t offset, Value* result) noexcept {
    const void* local = dzcrash_async_mobject_remap_address(mobj, task_address, offset, sizeof(Value));
    if (!local) return DZCRASH_EINVAL;
    // The copy may sit at any alignment within its pages.
    dzcrash_copy_bytes(result, local, sizeof(Value));
    return DZCRASH_ESUCCESS;
}

}  // namespace

dzcrash_error_t dzcrash_async_mobject_read_uint8(const dzcrash_async_mobject_t* mobj,
                                                 dzcrash_vm_address_t task_address, dzcrash_vm_off_t offset,
                                                 uint8_t* result) noexcept {
    // Single bytes need no byte order.
    return readValue(mobj, task_address, offset, result);
}

dzcrash_error_t dzcrash_async_mobject_read_uint16(const dzcrash_async_mobject_t* mobj,
                                                  const dzcrash_async_byteorder_t* byteorder,
                                                  dzcrash_vm_address_t task_address, dzcrash_vm_off_t offset,
                                                  uint16_t* result) noexcept {
    const dzcrash_error_t error = readValue(mobj, task_address, offset, result);
    // The swap applies only to a successful read; on failure `*result` is left untouched.
    if (error == DZCRASH_ESUCCESS) *result = byteorder->swap16(*result);
    return error;
}

dzcrash_error_t dzcrash_async_mobject_read_uint32(const dzcrash_async_mobject_t* mobj,
                                                  const dzcrash_async_byteorder_t* byteorder,
                                                  dzcrash_vm_address_t task_address, dzcrash_vm_off_t offset,
                                                  uint32_t* result) noexcept {
    const dzcrash_error_t error = readValue(mobj, task_address, offset, result);
    if (error == DZCRASH_ESUCCESS) *result = byteorder->swap32(*result);
    return error;
}

dzcrash_error_t dzcrash_async_mobject_read_uint64(const dzcrash_async_mobject_t* mobj,
                                                  const dzcrash_async_byteorder_t* byteorder,
                                                  dzcrash_vm_address_t task_address, dzcrash_vm_off_t offset,
                                                  uint64_t* result) noexcept {
    const dzcrash_error_t error = readValue(mobj, task_address, offset, result);
    if (error == DZCRASH_ESUCCESS) *result = byteorder->swap64(*result);
    return error;
}

void dzcrash_async_mobject_free(dzcrash_async_mobject_t* mobj) noexcept {
    // Zeroing `vm_length` after the release keeps a second free from releasing the pages again;
    // the task reference is dropped on every call, matching the one taken by init or share.
    if (mobj->vm_length != 0) vm_deallocate(mach_task_self(), mobj->vm_address, mobj->vm_length);
    mobj->vm_length = 0;
    mach_port_deallocate(mach_task_self(), mobj->task);
}
