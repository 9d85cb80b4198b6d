#include "quorvane/AgentMemory.h"

#include <malloc.h>

#include "platform/foundation/SQLiteConfiguration.h"

namespace {
// Both libraries' databases use the default page size; a larger page falls back to the heap.
constexpr int kPageSize = 4096;
// Enough for the measurement database's cache at its default size (2,000 KiB) and the log store's
// short connections beside it.
constexpr int kPageSlots = 640;
// A press's passing work (a window list, a log's archive) stays below this and is served from the
// heap; only larger blocks are mapped on their own.
constexpr int kMapThreshold = 1 << 20;
// Freed memory at the top of the heap is kept up to this much, so that the next press reuses it
// instead of growing the heap again.
constexpr int kTrimThreshold = 4 << 20;
}  // namespace

void configureAgentMemory() {
    // By default every thread that allocates gets an arena of its own, and what the queues of a
    // press free stays scattered over them; one arena is reused by all, and the agent's threads
    // seldom allocate at the same time.
    mallopt(M_ARENA_MAX, 1);
    // Fixed thresholds: left to adapt, they rise and fall with the blocks freed, and the heap grows
    // and shrinks with the kernel at every press.
    mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    // The database pages live in one pool outside the heap: the log store's connection of each
    // operation no longer allocates and frees its first pages there, and the measurement cache, which
    // grows as its database does, no longer pins the heap between a press's passing blocks.
    givePageCacheItsOwnPool(kPageSize, kPageSlots);
}
