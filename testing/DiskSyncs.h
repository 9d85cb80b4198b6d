#pragma once
// The disk syncs of the process, as counted by testing/DiskSyncCounter.h: one file of the program
// includes that header (it defines these), any other file of the program this one.
#include <cstdint>

// The exit status of a process that ended at a sync as `endProcessAtDiskSync` asked.
inline constexpr int kEndedAtDiskSync = 75;

uint64_t diskSyncCount();

// Ends the process at the `n`th sync from now, before that sync is made, as a crash would: what was
// written stays with the system, what comes after never happens. It exits with kEndedAtDiskSync, or
// dies of `signal` (a real SIGKILL, say) when one is given.
void endProcessAtDiskSync(uint64_t n, int signal = 0);

// Called at every disk sync, before it is made, with the descriptor synced and whether the process
// ends at it; the sync is made only where it answers true. One observer at a time, none with nullptr.
void observeDiskSyncs(bool (*observer)(int fd, bool ending));
