#pragma once
// Counts every disk sync of the process, whichever library asks for it (sqlite, the settings
// file): the program's own definitions take the place of the C library's for every library it
// loads, as the program exports them (counts_disk_syncs in cmake/Quorvane.cmake). Included by one
// file per program; the program's other files reach the count through testing/DiskSyncs.h.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "testing/DiskSyncs.h"

namespace {
std::atomic<uint64_t> diskSyncs{0};
std::atomic<uint64_t> diskSyncEndingTheProcess{0};
std::atomic<int> diskSyncEndingSignal{0};
std::atomic<bool (*)(int, bool)> diskSyncObserver{nullptr};

// Whether the sync is to be made.
bool countDiskSync(int fd) {
    const uint64_t count = diskSyncs.fetch_add(1, std::memory_order_relaxed) + 1;
    const bool ending = count == diskSyncEndingTheProcess.load(std::memory_order_relaxed);
    const auto observer = diskSyncObserver.load(std::memory_order_relaxed);
    const bool made = !observer || observer(fd, ending);
    if (!ending) return made;
    if (const int signal = diskSyncEndingSignal.load(std::memory_order_relaxed)) ::raise(signal);
    _exit(kEndedAtDiskSync);
}
}  // namespace

uint64_t diskSyncCount() {
    return diskSyncs.load(std::memory_order_relaxed);
}

void endProcessAtDiskSync(uint64_t n, int signal) {
    diskSyncEndingSignal.store(signal, std::memory_order_relaxed);
    diskSyncEndingTheProcess.store(diskSyncCount() + n, std::memory_order_relaxed);
}

void observeDiskSyncs(bool (*observer)(int fd, bool ending)) {
    diskSyncObserver.store(observer, std::memory_order_relaxed);
}

extern "C" int fsync(int fd) {
    if (!countDiskSync(fd)) return 0;
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    if (!countDiskSync(fd)) return 0;
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}
