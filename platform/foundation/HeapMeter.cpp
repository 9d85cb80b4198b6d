#include "platform/foundation/HeapMeter.h"

#include <malloc.h>
#include <unicode/uclean.h>

#include <cstdlib>
#include <new>

// A sanitizer's runtime brings allocation functions of its own, which keep its checks (a block
// made by new[] and freed by delete among them); there its allocation hooks count instead, for
// every block, the C library's included. Elsewhere this file replaces the global allocation
// functions, so every program that links the platform layer counts its allocations in one place.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVANE_SANITIZER_ALLOCATOR 1
#endif
#endif

constinit thread_local HeapMeter* HeapMeter::active_ = nullptr;

#ifdef QUORVANE_SANITIZER_ALLOCATOR
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
int __sanitizer_get_ownership(const volatile void* block);
size_t __sanitizer_get_allocated_size(const volatile void* block);
}
#endif

// Each block is counted by the size its allocator tells for it, so a block freed under another
// meter than made it, or under none, is counted the same way on both sides.
namespace {

#ifdef QUORVANE_SANITIZER_ALLOCATOR
void tookBlock(const volatile void*, size_t size) {
    if (HeapMeter::active()) HeapMeter::took(static_cast<int64_t>(size));
}

// Asked before the block is freed; one the runtime does not hold is left to its own report.
void gaveBlock(const volatile void* block) {
    if (HeapMeter::active() && block && __sanitizer_get_ownership(block))
        HeapMeter::gave(static_cast<int64_t>(__sanitizer_get_allocated_size(block)));
}

// The hooks count every block already.
void count(void*) {}
void uncount(void*) {}
#else
void count(void* block) {
    if (HeapMeter::active() && block) HeapMeter::took(static_cast<int64_t>(malloc_usable_size(block)));
}

void uncount(void* block) {
    if (HeapMeter::active() && block) HeapMeter::gave(static_cast<int64_t>(malloc_usable_size(block)));
}

void* take(std::size_t size, std::size_t alignment) {
    if (size == 0) size = 1;
    for (;;) {
        void* block = nullptr;
        if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__)
            block = std::malloc(size);
        else if (posix_memalign(&block, alignment, size) != 0)
            block = nullptr;
        if (block) {
            count(block);
            return block;
        }
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

void* takeOrNull(std::size_t size, std::size_t alignment) noexcept {
    try {
        return take(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
#endif

void give(void* block) noexcept {
    uncount(block);
    std::free(block);
}

// A block is counted by its usable size, which may be a little more than was asked for: one that
// only its rounding takes past a meter is refused too. Where the hooks counted it as it was made, it
// is weighed as it stands, not a second time.
void* admitted(void* block) {
#ifdef QUORVANE_SANITIZER_ALLOCATOR
    const double uncounted = 0;
#else
    const double uncounted = block ? static_cast<double>(malloc_usable_size(block)) : 0;
#endif
    if (block && HeapMeter::active() && !HeapMeter::allows(uncounted)) {
        std::free(block);
        return nullptr;
    }
    count(block);
    return block;
}

// The Unicode library asks here for all of its memory. It fails cleanly on a null answer (reporting
// an allocation error), so a block that would pass the active meter is refused before it is made.
void* U_CALLCONV unicodeAllocate(const void*, size_t size) {
    return HeapMeter::allocate(size);
}

void* U_CALLCONV unicodeReallocate(const void*, void* block, size_t size) {
    const size_t before = block ? malloc_usable_size(block) : 0;
    if (size > before && !HeapMeter::allows(static_cast<double>(size - before))) return nullptr;
    uncount(block);
    void* moved = std::realloc(block, size);
    // A failed reallocation leaves the old block in place, still held.
    count(moved ? moved : block);
    return moved;
}

void U_CALLCONV unicodeFree(const void*, void* block) {
    HeapMeter::release(block);
}

}  // namespace

void* HeapMeter::allocate(std::size_t size) {
    if (!allows(static_cast<double>(size))) return nullptr;
    return admitted(std::malloc(size));
}

void* HeapMeter::allocateZeroed(std::size_t elements, std::size_t size) {
    if (!allows(static_cast<double>(elements) * static_cast<double>(size))) return nullptr;
    return admitted(std::calloc(elements, size));
}

void HeapMeter::release(void* block) {
    give(block);
}

namespace {

// Blocks the library took before this are plain heap blocks, which the functions above free alike.
[[maybe_unused]] const bool metered = [] {
#ifdef QUORVANE_SANITIZER_ALLOCATOR
    __sanitizer_install_malloc_and_free_hooks(tookBlock, gaveBlock);
#endif
    UErrorCode status = U_ZERO_ERROR;
    u_setMemoryFunctions(nullptr, unicodeAllocate, unicodeReallocate, unicodeFree, &status);
    return U_SUCCESS(status);
}();

}  // namespace

#ifndef QUORVANE_SANITIZER_ALLOCATOR
void* operator new(std::size_t size) {
    return take(size, 0);
}
void* operator new[](std::size_t size) {
    return take(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return take(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return take(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return takeOrNull(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return takeOrNull(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return takeOrNull(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return takeOrNull(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept {
    give(block);
}
void operator delete[](void* block) noexcept {
    give(block);
}
void operator delete(void* block, std::size_t) noexcept {
    give(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    give(block);
}
void operator delete(void* block, std::align_val_t) noexcept {
    give(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    give(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    give(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    give(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    give(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    give(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    give(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    give(block);
}
#endif
