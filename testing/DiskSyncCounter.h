#pragma once
// Counts every disk sync of the process, whichever library asks for it (sqlite, the settings
// file): the program's own definitions take the place of the C library's for every library it
// loads, as the program exports them (counts_disk_syncs in cmake/Quorvane.cmake). Any number of a
// program's files may include it: they share one count.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

inline std::atomic<uint64_t> diskSyncs{0};
inline std::atomic<uint64_t> diskSyncEndingTheProcess{0};

inline uint64_t diskSyncCount() {
    return diskSyncs.load(std::memory_order_relaxed);
}

// The exit status of a process that ended at a sync as `endProcessAtDiskSync` asked.
inline constexpr int kEndedAtDiskSync = 75;

// Ends the process at the `n`th sync from now, before that sync is made, as a crash would: what was
// written stays with the system, what comes after never happens.
[[maybe_unused]] inline void endProcessAtDiskSync(uint64_t n) {
    diskSyncEndingTheProcess.store(diskSyncCount() + n, std::memory_order_relaxed);
}

inline void countDiskSync() {
    const uint64_t count = diskSyncs.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count == diskSyncEndingTheProcess.load(std::memory_order_relaxed)) _exit(kEndedAtDiskSync);
}

// Weak, so that each file that includes this may define them: the linker keeps one.
extern "C" __attribute__((weak)) int fsync(int fd) {
    countDiskSync();
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" __attribute__((weak)) int fdatasync(int fd) {
    countDiskSync();
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}
