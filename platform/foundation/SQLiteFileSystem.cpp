#include "platform/foundation/SQLiteFileSystem.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "platform/foundation/FileBlocks.h"
#include "platform/foundation/SQLiteConfiguration.h"

namespace {
constexpr const char* kName = "quorvane-unix";

// A file's methods with closing and mapping replaced; `methods` comes first, so that a file's
// methods pointer leads back to its wrapper.
struct WrappedMethods {
    sqlite3_io_methods methods;
    const sqlite3_io_methods* base;
};

// What this process did to one write-ahead log (one inode, whichever handles it is open through):
// the writes and truncations made so far and how many of them the last sync covered. A sync
// covers what was written before it started, so the count is read before the sync is asked for.
struct LogFile {
    int handles = 0;
    // Starts ahead of `synced`: what was written before the first handle opened it is unknown.
    std::atomic<uint64_t> changes{1};
    std::atomic<uint64_t> synced{0};
};

using Inode = std::pair<dev_t, ino_t>;

// The descriptor that blocks of a database's index are allocated through, one per database of the
// process, open from the first mapping of any connection until the last one lets go. Closing any
// descriptor of a file drops every lock the process holds on it, sqlite's on the index included: a
// descriptor opened and closed per region would leave sqlite believing it holds locks that other
// processes see free (and one of them would then truncate the index under our mapping).
struct IndexFile {
    int users = 0;
    int descriptor = -1;
};

// Behind sqlite's own part of a file object: the path of a database's index and the database's
// identity, the index while this connection maps it, and the write-ahead log a handle writes
// (nullptr for every other file, and for a log whose identity is unknown). `inode` is the log's
// for a log, the database's for a database.
struct FileExtra {
    std::string* indexPath = nullptr;
    IndexFile* index = nullptr;
    LogFile* log = nullptr;
    Inode inode{};
    // The first sync of a handle is always made: sqlite syncs the directory along with it when it
    // created the file.
    bool syncedOnce = false;
};

struct FileSystem {
    sqlite3_vfs vfs;
    sqlite3_vfs* base;
    // Where a file's `FileExtra` lives in its file object, behind sqlite's own part.
    int extraOffset;
    std::mutex lock;
    std::map<const sqlite3_io_methods*, WrappedMethods*> wrapped;
    std::map<Inode, LogFile> logs;
    // Held around sqlite's mappings and unmappings of an index (it opens the index at a connection's
    // first mapping and closes it at the last unmapping), so that our descriptor of an index sqlite
    // has just closed is never closed beside the one it opens afresh for another connection.
    std::mutex indexLock;
    std::map<Inode, IndexFile> indexes;
};

FileSystem* fileSystem();

FileExtra& extra(sqlite3_file* file) {
    return *reinterpret_cast<FileExtra*>(reinterpret_cast<char*>(file) + fileSystem()->extraOffset);
}

const sqlite3_io_methods* baseMethods(sqlite3_file* file) {
    return reinterpret_cast<const WrappedMethods*>(file->pMethods)->base;
}

bool isOutOfRoom(int error) {
    return error == ENOSPC || error == EDQUOT || error == EIO;
}

// Allocates every block of the file's first `length` bytes; false when the file system has none to
// give. A file system that cannot allocate ahead leaves the file as it is: the C library's stand-in
// writes a zero into each block it reads as zero, and another connection may have written that
// block through its mapping in between.
bool allocateBlocks(int descriptor, off_t length) {
    if (descriptor < 0) return true;
    int result;
    do {
        result = ::fallocate(descriptor, 0, 0, length);
    } while (result != 0 && errno == EINTR);
    return result == 0 || !isOutOfRoom(errno);
}

// Grows the file to `length` bytes with every block allocated, before anyone maps the new part; false
// when the file system has no blocks to give. Only the part past the end is written, where no
// mapping reaches: sqlite grows the index only under its write lock, so no other process grows it
// meanwhile.
bool growIndex(int descriptor, off_t length) {
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || status.st_size >= length) return true;
    int allocated;
    do {
        allocated = ::fallocate(descriptor, 0, status.st_size, length - status.st_size);
    } while (allocated != 0 && errno == EINTR);
    if (allocated == 0) return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return !isOutOfRoom(errno);
    static constexpr char kZeros[4096] = {};
    for (off_t offset = status.st_size; offset < length;) {
        const ssize_t written = ::pwrite(
            descriptor, kZeros, static_cast<size_t>(std::min<off_t>(sizeof kZeros, length - offset)), offset);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return !isOutOfRoom(errno);
        offset += written;
    }
    return true;
}

// sqlite's connections hold a shared lock on this byte of the index for as long as they use it, and
// the first one takes it alone to empty the file: no lock on it means that no connection anywhere
// has the index open.
constexpr off_t kIndexInUseByte = 128;

// Locks (or unlocks) the in-use byte through the descriptor's own open file, without waiting. Such a
// lock conflicts with sqlite's locks of this process too, and holds until the descriptor closes.
bool lockIndexInUse(int descriptor, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kIndexInUseByte;
    lock.l_len = 1;
    return ::fcntl(descriptor, F_OFD_SETLK, &lock) == 0;
}

// Empties an index that no connection anywhere has open (sqlite's first connection empties it
// anyway) and, while it is empty, asks for it to be written in place.
void renewIndex(int descriptor) {
    if (::ftruncate(descriptor, 0) == 0) askToWriteInPlace(descriptor);
}

// Opens the index for writing as sqlite does (made with the database's mode, never through a link),
// or -1 when it cannot be: sqlite then maps it read-only, which never writes, or fails itself.
int openIndexFile(const std::string& indexPath) {
    struct stat database {};
    if (::stat(indexPath.substr(0, indexPath.size() - 4).c_str(), &database) != 0) return -1;
    const int made = ::open(indexPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            database.st_mode & 0777);
    if (made < 0) return errno == EEXIST ? ::open(indexPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
    // As sqlite makes it: a root process leaves the index to the database's owner, where it can.
    if (::geteuid() == 0) {
        const int owned = ::fchown(made, database.st_uid, database.st_gid);
        static_cast<void>(owned);
    }
    return made;
}

// Called with `indexLock` held by the process's first connection to map a database's index, before
// sqlite opens it. The index may have been made by anyone (another program, an earlier version, a
// copy of the home): when no connection anywhere holds it, it is emptied and made anew in place;
// when another process holds it, it is taken as it is. Either way sqlite may map it only if no write
// through the mapping can need a new block, which a full disk cannot give and answers with SIGBUS:
// else the mapping is refused (SQLITE_IOERR_SHMOPEN), as a full disk's is, and asked again at the
// connection's next mapping. Once taken, the descriptor holds a shared lock on the in-use byte until
// the process lets the index go: no other process empties or removes the index meanwhile, and
// sqlite of this process, finding it held, never empties it either.
int takeIndex(const std::string& indexPath, int& descriptor) {
    descriptor = openIndexFile(indexPath);
    if (descriptor < 0) return SQLITE_OK;
    if (lockIndexInUse(descriptor, F_WRLCK)) renewIndex(descriptor);
    if (!lockIndexInUse(descriptor, F_RDLCK)) {
        // Another connection is emptying it right now: sqlite waits for that the same way.
        const int failure = errno;
        ::close(std::exchange(descriptor, -1));
        return failure == EAGAIN || failure == EACCES ? SQLITE_BUSY : SQLITE_IOERR_SHMOPEN;
    }
    if (!writesCopyBlocks(descriptor)) return SQLITE_OK;
    ::close(std::exchange(descriptor, -1));
    return SQLITE_IOERR_SHMOPEN;
}

// Called with `indexLock` held, at the connection's first mapping: the connection becomes a user of
// the process's descriptor of the index, which the process's first connection takes. A refusal
// leaves the connection without one.
int useIndex(FileExtra& own) {
    IndexFile& index = fileSystem()->indexes[own.inode];
    if (index.users == 0) {
        if (const int refused = takeIndex(*own.indexPath, index.descriptor); refused != SQLITE_OK) {
            fileSystem()->indexes.erase(own.inode);
            return refused;
        }
    }
    ++index.users;
    own.index = &index;
    return SQLITE_OK;
}

// Called with `indexLock` held, once sqlite has let the connection's index go: by the last user,
// sqlite has closed its own descriptor and holds no lock on the file that ours could drop.
void releaseIndex(FileExtra& own) {
    IndexFile* index = std::exchange(own.index, nullptr);
    if (!index || --index->users > 0) return;
    if (index->descriptor >= 0) ::close(index->descriptor);
    fileSystem()->indexes.erase(own.inode);
}

LogFile* openLog(const Inode& inode) {
    FileSystem* system = fileSystem();
    std::lock_guard guard(system->lock);
    LogFile& log = system->logs[inode];
    ++log.handles;
    return &log;
}

// Once no handle of this process has the log open, another process may write it unseen: the next
// handle starts from the unknown again.
void closeLog(const Inode& inode) {
    FileSystem* system = fileSystem();
    std::lock_guard guard(system->lock);
    auto found = system->logs.find(inode);
    if (found != system->logs.end() && --found->second.handles == 0) system->logs.erase(found);
}

void noteChange(sqlite3_file* file) {
    if (LogFile* log = extra(file).log) log->changes.fetch_add(1, std::memory_order_acq_rel);
}

int closeFile(sqlite3_file* file) {
    const sqlite3_io_methods* base = baseMethods(file);
    FileExtra& own = extra(file);
    delete std::exchange(own.indexPath, nullptr);
    if (std::exchange(own.log, nullptr)) closeLog(own.inode);
    file->pMethods = base;
    const int result = base->xClose(file);
    if (own.index) {
        std::lock_guard guard(fileSystem()->indexLock);
        releaseIndex(own);
    }
    return result;
}

int writeFile(sqlite3_file* file, const void* bytes, int amount, sqlite3_int64 offset) {
    const int result = baseMethods(file)->xWrite(file, bytes, amount, offset);
    noteChange(file);
    return result;
}

int truncateFile(sqlite3_file* file, sqlite3_int64 size) {
    const int result = baseMethods(file)->xTruncate(file, size);
    noteChange(file);
    return result;
}

// The controls sqlite sends that leave the file's bytes as they are; any other (a size hint
// allocates) counts as a change.
bool leavesBytesAlone(int operation) {
    switch (operation) {
        case SQLITE_FCNTL_LOCKSTATE:
        case SQLITE_FCNTL_PERSIST_WAL:
        case SQLITE_FCNTL_POWERSAFE_OVERWRITE:
        case SQLITE_FCNTL_VFSNAME:
        case SQLITE_FCNTL_HAS_MOVED:
        case SQLITE_FCNTL_SYNC:
        case SQLITE_FCNTL_COMMIT_PHASETWO:
        case SQLITE_FCNTL_BUSYHANDLER:
        case SQLITE_FCNTL_PRAGMA:
        case SQLITE_FCNTL_MMAP_SIZE:
        case SQLITE_FCNTL_CKPT_START:
        case SQLITE_FCNTL_CKPT_DONE:
            return true;
        default:
            return false;
    }
}

int controlFile(sqlite3_file* file, int operation, void* argument) {
    const int result = baseMethods(file)->xFileControl(file, operation, argument);
    if (!leavesBytesAlone(operation)) noteChange(file);
    return result;
}

// Two handles may sync at once: the count only grows, to the larger of what each one covered.
void raiseTo(std::atomic<uint64_t>& count, uint64_t value) {
    uint64_t current = count.load(std::memory_order_acquire);
    while (current < value && !count.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
    }
}

// A write-ahead log is synced at every commit, and once more by the checkpoint that copies it back
// into the database, though nothing was written to it in between: that sync would flush nothing.
// It is skipped only when every write and truncation this process made to the file since the last
// sync is covered. Another process's writes are its own to sync: the stores commit with a sync of
// the log (synchronous FULL), so a checkpoint copies back only frames their writer synced.
int syncFile(sqlite3_file* file, int flags) {
    FileExtra& own = extra(file);
    LogFile* log = own.log;
    const uint64_t changes = log ? log->changes.load(std::memory_order_acquire) : 0;
    if (log && own.syncedOnce && log->synced.load(std::memory_order_acquire) == changes) return SQLITE_OK;
    const int result = baseMethods(file)->xSync(file, flags);
    if (result != SQLITE_OK || !log) return result;
    own.syncedOnce = true;
    raiseTo(log->synced, changes);
    return result;
}

// sqlite opens a connection's index at a mapping (the first one that succeeds in opening it) and lets
// it go at the connection's unmapping: the connection counts as a user of our descriptor from its
// first mapping that the index may be mapped at, whatever sqlite answered, so that ours outlives
// sqlite's. A region the index lacks is grown here before sqlite maps it; the connection's first
// mapping opens the index without growing it, so that its descriptor is known first.
int mapIndexRegion(sqlite3_file* file, int region, int regionSize, int extend, void volatile** mapped) {
    FileExtra& own = extra(file);
    const sqlite3_io_methods* base = baseMethods(file);
    if (!own.indexPath) return base->xShmMap(file, region, regionSize, extend, mapped);
    const off_t length = static_cast<off_t>(region + 1) * regionSize;
    int result = SQLITE_OK;
    *mapped = nullptr;
    {
        std::lock_guard guard(fileSystem()->indexLock);
        if (!own.index) {
            if (const int refused = useIndex(own); refused != SQLITE_OK) return refused;
            result = base->xShmMap(file, region, regionSize, 0, mapped);
        }
        if (result == SQLITE_OK && !*mapped) {
            if (extend && !growIndex(own.index->descriptor, length)) return SQLITE_IOERR_SHMSIZE;
            result = base->xShmMap(file, region, regionSize, extend, mapped);
        }
    }
    if (result != SQLITE_OK || !*mapped) return result;
    // What another program's sqlite grew is filled in where the file system allows.
    if (allocateBlocks(own.index->descriptor, length)) return SQLITE_OK;
    *mapped = nullptr;
    return SQLITE_IOERR_SHMSIZE;
}

int unmapIndex(sqlite3_file* file, int deleteFlag) {
    FileExtra& own = extra(file);
    const sqlite3_io_methods* base = baseMethods(file);
    if (!own.index) return base->xShmUnmap(file, deleteFlag);
    std::lock_guard guard(fileSystem()->indexLock);
    const int result = base->xShmUnmap(file, deleteFlag);
    releaseIndex(own);
    return result;
}

const sqlite3_io_methods* wrappedMethods(const sqlite3_io_methods* base) {
    FileSystem* system = fileSystem();
    std::lock_guard guard(system->lock);
    auto& entry = system->wrapped[base];
    if (!entry) {
        // Never freed: open files point at it for as long as they live.
        entry = new WrappedMethods{*base, base};
        entry->methods.xClose = closeFile;
        entry->methods.xWrite = writeFile;
        entry->methods.xTruncate = truncateFile;
        entry->methods.xSync = syncFile;
        entry->methods.xFileControl = controlFile;
        if (base->iVersion >= 2 && base->xShmMap && base->xShmUnmap) {
            entry->methods.xShmMap = mapIndexRegion;
            entry->methods.xShmUnmap = unmapIndex;
        }
    }
    return &entry->methods;
}

// sqlite syncs the directory after the first sync of a log or journal it opened with the create
// flag, even one that was already there. One that is there had its entry synced when it was made,
// so it is opened without the flag; one that is not (or goes away meanwhile) is made as asked.
int openBaseFile(sqlite3_vfs* base, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    const bool logOrJournal = flags & (SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL);
    if (logOrJournal && (flags & SQLITE_OPEN_CREATE) && name && ::access(name, F_OK) == 0) {
        const int opened = base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, outFlags);
        if (opened == SQLITE_OK) return opened;
    }
    return base->xOpen(base, name, file, flags, outFlags);
}

int openFile(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    sqlite3_vfs* base = fileSystem()->base;
    FileExtra& own = *new (&extra(file)) FileExtra();
    const int result = openBaseFile(base, name, file, flags, outFlags);
    if (result != SQLITE_OK || !file->pMethods) return result;
    struct stat status {};
    // The name sqlite's own file system gives the index: the database's full path and "-shm". sqlite
    // keeps one index per database file, whatever path a connection opened it by.
    if ((flags & SQLITE_OPEN_MAIN_DB) && name && file->pMethods->iVersion >= 2 && file->pMethods->xShmMap &&
        file->pMethods->xShmUnmap && ::stat(name, &status) == 0) {
        own.indexPath = new std::string(std::string(name) + "-shm");
        own.inode = {status.st_dev, status.st_ino};
    }
    if ((flags & SQLITE_OPEN_WAL) && name && ::stat(name, &status) == 0) {
        own.inode = {status.st_dev, status.st_ino};
        own.log = openLog(own.inode);
    }
    file->pMethods = wrappedMethods(file->pMethods);
    return result;
}

FileSystem* makeFileSystem() {
    // sqlite initialises at the lookup below at the latest: the process's settings come first.
    sqliteProcessSettingsResult();
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base || base->iVersion < 1) return nullptr;
    auto* system = new FileSystem{*base, base, 0, {}, {}, {}, {}, {}};
    constexpr int kAlignment = alignof(FileExtra);
    system->extraOffset = (base->szOsFile + kAlignment - 1) / kAlignment * kAlignment;
    system->vfs.szOsFile = system->extraOffset + static_cast<int>(sizeof(FileExtra));
    system->vfs.zName = kName;
    system->vfs.pNext = nullptr;
    system->vfs.xOpen = openFile;
    if (sqlite3_vfs_register(&system->vfs, 0) != SQLITE_OK) {
        delete system;
        return nullptr;
    }
    return system;
}

// Never destroyed: connections stay open until the process ends.
FileSystem* fileSystem() {
    static FileSystem* system = makeFileSystem();
    return system;
}
}  // namespace

const char* sqliteFileSystemName() {
    return fileSystem() ? kName : nullptr;
}
