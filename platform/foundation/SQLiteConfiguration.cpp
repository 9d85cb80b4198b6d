#include "platform/foundation/SQLiteConfiguration.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kPage = 4096;

int makeProcessSettings() {
    const int uri = sqlite3_config(SQLITE_CONFIG_URI, 1);
    const int statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return uri != SQLITE_OK ? uri : statistics;
}
}  // namespace

int sqliteProcessSettingsResult() {
    static const int result = makeProcessSettings();
    return result;
}

namespace {
// Made during static initialisation, before main and so before any connection of the process; the
// first caller makes them, whichever file's initialisation runs first.
[[maybe_unused]] const int gMadeBeforeMain = sqliteProcessSettingsResult();
}  // namespace

namespace {
// `length` bytes of zeroed memory that start on a huge-page boundary, resident already; nullptr when
// no memory. Every slot is touched as sqlite takes the pool, and on a virtual machine each first touch
// of a small page costs a trap even when it was mapped in advance: laid on huge pages where the
// kernel has them, the pool's first 2 MiB are one page rather than 512. Its size stays what was asked
// (the rest lies on small pages), so resident memory does not grow.
void* mapPool(size_t length) {
    length = (length + kPage - 1) & ~(kPage - 1);
    const size_t reserved = length + kHugePage;
    void* region = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return nullptr;
    const uintptr_t first = reinterpret_cast<uintptr_t>(region);
    const uintptr_t start = (first + kHugePage - 1) & ~(kHugePage - 1);
    if (start > first) munmap(region, start - first);
    if (const size_t after = first + reserved - (start + length); after > 0)
        munmap(reinterpret_cast<void*>(start + length), after);
    void* pool = reinterpret_cast<void*>(start);
    // Without huge pages (the kernel has none to give) the pool lies on small pages; a kernel that
    // cannot populate on request has it mapped again, populated as it is mapped.
    madvise(pool, length, MADV_HUGEPAGE);
    if (madvise(pool, length, MADV_POPULATE_WRITE) != 0 &&
        mmap(pool, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_POPULATE, -1,
             0) == MAP_FAILED) {
        munmap(pool, length);
        return nullptr;
    }
    return pool;
}
}  // namespace

bool givePageCacheItsOwnPool(int pageSize, int slots) {
    int header = 0;
    if (pageSize <= 0 || slots <= 0 || sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK)
        return false;
    const size_t slot = (size_t(pageSize) + size_t(header) + 7) & ~size_t(7);
    // sqlite links every slot into its free list as it takes the pool, so each of its pages is
    // touched at once: mapped in one pass rather than by a fault per page, which start-up feels.
    void* pool = mapPool(slot * size_t(slots));
    if (!pool) return false;
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, pool, int(slot), slots) == SQLITE_OK) return true;
    munmap(pool, slot * size_t(slots));
    return false;
}
