#pragma once
// The file system the sqlite stores open their files through: sqlite's own, except that the
// shared-memory index of a write-ahead log gets real blocks beneath every region before sqlite
// writes to its mapping. sqlite grows that file by writing one byte per memory page, which on a
// file system of blocks smaller than a page leaves holes; on a full disk a write into a hole through
// the mapping cannot be given a block and ends the process with SIGBUS. Here the region fails to map
// instead (SQLITE_IOERR_SHMSIZE), an error like any other full-disk one. A write into a block that is
// copied when written (a copy-on-write file system, a block shared with a cloned copy) needs a new
// block just the same: whoever made the index, the process's first connection to map it empties an
// index that no connection anywhere holds and has it written in place, and maps one that another
// process holds only when its writes need no new blocks; else the mapping is refused
// (SQLITE_IOERR_SHMOPEN) and asked again at the next one. sqlite's locks on the index hold as with
// its own file system: other programs may open the stores while the process runs.
// A write-ahead log's sync is skipped when nothing this process wrote to or cut from the file
// since its last sync is left to flush (the checkpoint's sync of a log that every commit already
// synced): a sync after any write of the process is always made.

// The name to open files with, registered with sqlite on first use; nullptr (sqlite's default file
// system) when it cannot be registered.
const char* sqliteFileSystemName();
