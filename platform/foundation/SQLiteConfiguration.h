#pragma once
// sqlite's settings for the whole process. sqlite takes them only before it initialises (at the
// first connection, or when a file system is registered), so they are all made here: the common
// ones before main, ahead of any connection whatever the order in which code opens databases, and a
// process's own page pool (givePageCacheItsOwnPool) first thing in its main.

// The result of the settings made before main: URI file names on, and no memory statistics
// (nothing reads them, and counting them takes a mutex of sqlite's at every allocation and free).
int sqliteProcessSettingsResult();

// Serves database pages of `pageSize` bytes from one pool of `slots` slots outside the heap, mapped
// at once; larger pages and pages beyond the pool come from the heap. Call before any thread starts
// or any database opens; false when sqlite refused (it has initialised already) or no memory.
bool givePageCacheItsOwnPool(int pageSize, int slots);
