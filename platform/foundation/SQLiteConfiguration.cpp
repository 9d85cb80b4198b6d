#include "platform/foundation/SQLiteConfiguration.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstddef>

namespace {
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

bool givePageCacheItsOwnPool(int pageSize, int slots) {
    int header = 0;
    if (pageSize <= 0 || slots <= 0 || sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK)
        return false;
    const size_t slot = (size_t(pageSize) + size_t(header) + 7) & ~size_t(7);
    // sqlite links every slot into its free list as it takes the pool, so each of its pages is
    // touched at once: mapped in one pass rather than by a fault per page, which start-up feels.
    void* pool = mmap(nullptr, slot * size_t(slots), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (pool == MAP_FAILED) return false;
    if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, pool, int(slot), slots) == SQLITE_OK) return true;
    munmap(pool, slot * size_t(slots));
    return false;
}
