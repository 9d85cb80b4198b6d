#include "platform/foundation/SQLiteFileSystem.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace {
constexpr const char* kName = "quorvane-unix";

// A file's methods with closing and mapping replaced; `methods` comes first, so that a file's
// methods pointer leads back to its wrapper.
struct WrappedMethods {
    sqlite3_io_methods methods;
    const sqlite3_io_methods* base;
};

struct FileSystem {
    sqlite3_vfs vfs;
    sqlite3_vfs* base;
    // Where the path of a database's index lives in its file object, behind sqlite's own part.
    int pathOffset;
    std::mutex lock;
    std::map<const sqlite3_io_methods*, WrappedMethods*> wrapped;
};

FileSystem* fileSystem();

std::string*& indexPath(sqlite3_file* file) {
    return *reinterpret_cast<std::string**>(reinterpret_cast<char*>(file) + fileSystem()->pathOffset);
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

int closeFile(sqlite3_file* file) {
    const sqlite3_io_methods* base = baseMethods(file);
    delete std::exchange(indexPath(file), nullptr);
    file->pMethods = base;
    return base->xClose(file);
}

int mapIndexRegion(sqlite3_file* file, int region, int regionSize, int extend, void volatile** mapped) {
    const int result = baseMethods(file)->xShmMap(file, region, regionSize, extend, mapped);
    if (result != SQLITE_OK || !*mapped) return result;
    if (allocateBlocks(*indexPath(file), static_cast<off_t>(region + 1) * regionSize)) return SQLITE_OK;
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
        entry->methods.xShmMap = mapIndexRegion;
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
    indexPath(file) = nullptr;
    const int result = openBaseFile(base, name, file, flags, outFlags);
    if (result != SQLITE_OK || !file->pMethods) return result;
    const bool hasIndex =
        (flags & SQLITE_OPEN_MAIN_DB) && name && file->pMethods->iVersion >= 2 && file->pMethods->xShmMap;
    if (!hasIndex) return result;
    // The name sqlite's own file system gives the index: the database's full path and "-shm".
    indexPath(file) = new std::string(std::string(name) + "-shm");
    file->pMethods = wrappedMethods(file->pMethods);
    return result;
}

FileSystem* makeFileSystem() {
    sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
    if (!base || base->iVersion < 1) return nullptr;
    auto* system = new FileSystem{*base, base, 0, {}, {}};
    constexpr int kAlignment = alignof(std::string*);
    system->pathOffset = (base->szOsFile + kAlignment - 1) / kAlignment * kAlignment;
    system->vfs.szOsFile = system->pathOffset + static_cast<int>(sizeof(std::string*));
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
