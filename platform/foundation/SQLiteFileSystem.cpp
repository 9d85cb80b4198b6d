#include "platform/foundation/SQLiteFileSystem.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>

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

// Behind sqlite's own part of a file object: the path of a database's index, and the write-ahead
// log a handle writes (nullptr for every other file, and for a log whose identity is unknown).
struct FileExtra {
    std::string* indexPath = nullptr;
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
};

FileSystem* fileSystem();

FileExtra& extra(sqlite3_file* file) {
    return *reinterpret_cast<FileExtra*>(reinterpret_cast<char*>(file) + fileSystem()->extraOffset);
}

const sqlite3_io_methods* baseMethods(sqlite3_file* file) {
    return reinterpret_cast<const WrappedMethods*>(file->pMethods)->base;
}

// Allocates every block of the file's first `length` bytes; false when the file system has none to
// give. A file system that cannot allocate ahead at all leaves the file as it is.
bool allocateBlocks(const std::string& path, off_t length) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    const int failure = posix_fallocate(fd, 0, length);
    ::close(fd);
    return failure != ENOSPC && failure != EDQUOT && failure != EIO;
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
    return base->xClose(file);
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

int mapIndexRegion(sqlite3_file* file, int region, int regionSize, int extend, void volatile** mapped) {
    const int result = baseMethods(file)->xShmMap(file, region, regionSize, extend, mapped);
    if (result != SQLITE_OK || !*mapped) return result;
    const std::string* path = extra(file).indexPath;
    if (!path || allocateBlocks(*path, static_cast<off_t>(region + 1) * regionSize)) return SQLITE_OK;
    *mapped = nullptr;
    return SQLITE_IOERR_SHMSIZE;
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
        if (base->iVersion >= 2 && base->xShmMap) entry->methods.xShmMap = mapIndexRegion;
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
    // The name sqlite's own file system gives the index: the database's full path and "-shm".
    if ((flags & SQLITE_OPEN_MAIN_DB) && name && file->pMethods->iVersion >= 2 && file->pMethods->xShmMap)
        own.indexPath = new std::string(std::string(name) + "-shm");
    struct stat status {};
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
    auto* system = new FileSystem{*base, base, 0, {}, {}, {}};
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
