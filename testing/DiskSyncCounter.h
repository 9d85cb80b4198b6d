#pragma once
// Counts every disk sync of the process, whichever library asks for it (sqlite, the settings
// file): the program's own definitions take the place of the C library's for every library it
// loads, as the program exports them (counts_disk_syncs in cmake/Quorvane.cmake). Included by one
// file per program.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {
std::atomic<uint64_t> diskSyncs{0};

uint64_t diskSyncCount() {
    return diskSyncs.load(std::memory_order_relaxed);
}
}  // namespace

extern "C" int fsync(int fd) {
    diskSyncs.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
    diskSyncs.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}
