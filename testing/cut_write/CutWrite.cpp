// Preloaded into a program by tests of a store's in-place compaction cut short: its writes (pwrite)
// to the files whose names begin with QUORVANE_CUT_WRITE_FILE are watched. A compaction is what the
// program writes to them after a write refused for want of room and a read of a file from its start,
// up to the next write of a whole record at the file's end; the first write of it makes it counted.
// Its steps end at each sync of the file, and of each step the first three writes are its cut
// points: the writes of a step after its third are of the same kind, none of them synced (the
// strikes of the records that go, the zeros of the room made).
// - QUORVANE_CUT_WRITE_LOG: a line per cut point of a compaction, appended there: its compaction
//   (from 1), its place among the compaction's cut points (from 0), its step and its place in the
//   step (from 0), offset, length and the file's size before it.
// - QUORVANE_CUT_WRITE_AT="<compaction> <point> half|page": that write reaches the file only up to
//   its half, or up to the first 4 KiB page boundary it crosses (whole where it crosses none), and
//   the process is killed right after, as a power cut would leave it: the writes to that file since
//   its last sync are lost first (put back as they were), so that a sync missing between two steps
//   shows. Just before the cut write, the watched files beside it are copied into the directory
//   QUORVANE_CUT_WRITE_COPY, and "offset length written" goes to "cut" there.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr size_t kPage = 4096;
constexpr unsigned char kMagic[4] = {'H', 'R', 'E', 'C'};
// A record's header (magic, kind, id, length, checksum) and trailer; the kinds that a whole record
// written at the end begins with.
constexpr size_t kFrameBytes = 21 + 4;
constexpr unsigned char kRecordKinds[] = {1, 2, 0x5a, 0x3c};

using Pwrite = ssize_t (*)(int, const void*, size_t, off_t);
using Pread = ssize_t (*)(int, void*, size_t, off_t);
using Sync = int (*)(int);
using Truncate = int (*)(int, off_t);
constexpr int kCutPointsOfAStep = 3;

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
// What a write to a watched file replaced, kept until a sync of that file makes the write lasting.
struct Unsynced {
    dev_t device;
    ino_t inode;
    off_t offset;
    size_t length;
    // The bytes that stood there (as far as the file reached), and the file's size before.
    char* before;
    size_t kept;
    off_t size;
    Unsynced* earlier;
};
Unsynced* unsynced = nullptr;
bool refusedSinceCompaction = false;
// A compaction's read was seen; its first write counts it.
bool compactionRead = false;
bool inCompaction = false;
int compactions = 0;
int pointInCompaction = 0;
int step = 0;
int writeInStep = 0;

Pwrite realPwrite() {
    static Pwrite real = reinterpret_cast<Pwrite>(dlsym(RTLD_NEXT, "pwrite"));
    return real;
}

Sync realFdatasync() {
    static Sync real = reinterpret_cast<Sync>(dlsym(RTLD_NEXT, "fdatasync"));
    return real;
}

Truncate realFtruncate() {
    static Truncate real = reinterpret_cast<Truncate>(dlsym(RTLD_NEXT, "ftruncate"));
    return real;
}

Pread realPread() {
    static Pread real = reinterpret_cast<Pread>(dlsym(RTLD_NEXT, "pread"));
    return real;
}

// The path of what `fd` has open, when its name begins with the watched prefix.
bool watchedPath(int fd, char* path, size_t size) {
    const char* prefix = getenv("QUORVANE_CUT_WRITE_FILE");
    if (!prefix || !*prefix) return false;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, size - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    return strncmp(name, prefix, strlen(prefix)) == 0;
}

bool isWholeRecord(const void* buffer, size_t length) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    if (length < kFrameBytes || memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
    for (unsigned char kind : kRecordKinds)
        if (bytes[4] == kind) return true;
    return false;
}

off_t sizeOf(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 ? status.st_size : -1;
}

void appendLine(const char* file, const char* line) {
    const int out = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return;
    if (write(out, line, strlen(line)) < 0) {
    }
    close(out);
}

void copyFile(const char* from, const char* to) {
    const int in = open(from, O_RDONLY | O_CLOEXEC);
    const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buffer[65536];
    for (ssize_t n; in >= 0 && out >= 0 && (n = read(in, buffer, sizeof buffer)) > 0;)
        if (write(out, buffer, static_cast<size_t>(n)) != n) break;
    if (in >= 0) close(in);
    if (out >= 0) close(out);
}

// Every watched file of the directory of `path`, as it stands now.
void copyWatchedFiles(const char* path, const char* into) {
    char directory[4096];
    snprintf(directory, sizeof directory, "%s", path);
    char* slash = strrchr(directory, '/');
    if (!slash) return;
    *slash = '\0';
    const char* prefix = getenv("QUORVANE_CUT_WRITE_FILE");
    DIR* listing = opendir(directory);
    if (!listing) return;
    for (dirent* entry; (entry = readdir(listing));) {
        if (strncmp(entry->d_name, prefix, strlen(prefix)) != 0) continue;
        char from[8192], to[8192];
        snprintf(from, sizeof from, "%s/%s", directory, entry->d_name);
        snprintf(to, sizeof to, "%s/%s", into, entry->d_name);
        copyFile(from, to);
    }
    closedir(listing);
}

bool fileOf(int fd, dev_t& device, ino_t& inode) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    device = status.st_dev;
    inode = status.st_ino;
    return true;
}

void keepBefore(int fd, size_t length, off_t offset) {
    auto* entry = static_cast<Unsynced*>(calloc(1, sizeof(Unsynced)));
    if (!entry || !fileOf(fd, entry->device, entry->inode)) {
        free(entry);
        return;
    }
    entry->offset = offset;
    entry->length = length;
    entry->size = sizeOf(fd);
    entry->before = static_cast<char*>(malloc(length ? length : 1));
    const ssize_t n = entry->before ? realPread()(fd, entry->before, length, offset) : -1;
    entry->kept = n > 0 ? static_cast<size_t>(n) : 0;
    entry->earlier = unsynced;
    unsynced = entry;
}

void forgetUnsynced(int fd) {
    dev_t device;
    ino_t inode;
    if (!fileOf(fd, device, inode)) return;
    for (Unsynced** at = &unsynced; *at;) {
        Unsynced* entry = *at;
        if (entry->device == device && entry->inode == inode) {
            *at = entry->earlier;
            free(entry->before);
            free(entry);
        } else {
            at = &entry->earlier;
        }
    }
}

// The file's writes since its last sync, lost: newest first, each put back as it found the file.
void loseUnsynced(int fd) {
    dev_t device;
    ino_t inode;
    if (!fileOf(fd, device, inode)) return;
    for (Unsynced* entry = unsynced; entry; entry = entry->earlier) {
        if (entry->device != device || entry->inode != inode) continue;
        if (entry->kept) realPwrite()(fd, entry->before, entry->kept, entry->offset);
        if (entry->size >= 0 && entry->offset + static_cast<off_t>(entry->length) > entry->size)
            realFtruncate()(fd, entry->size);
    }
}

// How much of a write of `length` bytes at `offset` a cut of `kind` leaves.
size_t cutLength(const char* kind, off_t offset, size_t length) {
    if (strcmp(kind, "half") == 0) return length / 2;
    const size_t boundary = (static_cast<size_t>(offset) / kPage + 1) * kPage;
    return static_cast<size_t>(offset) + length > boundary ? boundary - static_cast<size_t>(offset) : length;
}

[[noreturn]] void cutAndEnd(int fd, const char* path, const void* buffer, size_t length, off_t offset,
                            const char* kind) {
    loseUnsynced(fd);
    const char* copy = getenv("QUORVANE_CUT_WRITE_COPY");
    if (copy) copyWatchedFiles(path, copy);
    const size_t part = cutLength(kind, offset, length);
    const ssize_t written = part ? realPwrite()(fd, buffer, part, offset) : 0;
    if (copy) {
        char file[8192], line[128];
        snprintf(file, sizeof file, "%s/cut", copy);
        snprintf(line, sizeof line, "%lld %zu %zd\n", static_cast<long long>(offset), length, written);
        appendLine(file, line);
    }
    kill(getpid(), SIGKILL);
    for (;;) pause();
}

// Counts the write when it is a compaction's, and cuts it where asked.
void beforeWrite(int fd, const char* path, const void* buffer, size_t length, off_t offset) {
    if (!compactionRead && !inCompaction) return;
    if (isWholeRecord(buffer, length)) {
        compactionRead = inCompaction = false;
        return;
    }
    if (compactionRead) {
        compactionRead = false;
        inCompaction = true;
        ++compactions;
        pointInCompaction = step = writeInStep = 0;
    }
    if (writeInStep++ >= kCutPointsOfAStep) return;
    const int index = pointInCompaction++;
    if (const char* log = getenv("QUORVANE_CUT_WRITE_LOG")) {
        char line[256];
        snprintf(line, sizeof line, "%d %d %d %d %lld %zu %lld\n", compactions, index, step, writeInStep - 1,
                 static_cast<long long>(offset), length, static_cast<long long>(sizeOf(fd)));
        appendLine(log, line);
    }
    const char* at = getenv("QUORVANE_CUT_WRITE_AT");
    int compaction = 0, write = 0;
    char kind[16] = {};
    if (at && sscanf(at, "%d %d %15s", &compaction, &write, kind) == 3 && compaction == compactions &&
        write == index)
        cutAndEnd(fd, path, buffer, length, offset, kind);
}

ssize_t watchedPwrite(int fd, const void* buffer, size_t length, off_t offset) {
    char path[4096];
    if (!watchedPath(fd, path, sizeof path)) return realPwrite()(fd, buffer, length, offset);
    pthread_mutex_lock(&lock);
    beforeWrite(fd, path, buffer, length, offset);
    keepBefore(fd, length, offset);
    const ssize_t written = realPwrite()(fd, buffer, length, offset);
    const int error = errno;
    if (written < 0 || static_cast<size_t>(written) < length) {
        refusedSinceCompaction = true;
        compactionRead = inCompaction = false;
    }
    pthread_mutex_unlock(&lock);
    errno = error;
    return written;
}

ssize_t watchedPread(int fd, void* buffer, size_t length, off_t offset) {
    char path[4096];
    if (offset != 0 || !watchedPath(fd, path, sizeof path)) return realPread()(fd, buffer, length, offset);
    pthread_mutex_lock(&lock);
    if (refusedSinceCompaction) {
        refusedSinceCompaction = inCompaction = false;
        compactionRead = true;
    }
    pthread_mutex_unlock(&lock);
    return realPread()(fd, buffer, length, offset);
}

int watchedFdatasync(int fd) {
    char path[4096];
    if (!watchedPath(fd, path, sizeof path)) return realFdatasync()(fd);
    const int synced = realFdatasync()(fd);
    pthread_mutex_lock(&lock);
    if (synced == 0) forgetUnsynced(fd);
    if (inCompaction) {
        ++step;
        writeInStep = 0;
    }
    pthread_mutex_unlock(&lock);
    return synced;
}

}  // namespace

extern "C" {
int fdatasync(int fd) {
    return watchedFdatasync(fd);
}
ssize_t pwrite(int fd, const void* buffer, size_t length, off_t offset) {
    return watchedPwrite(fd, buffer, length, offset);
}
ssize_t pwrite64(int fd, const void* buffer, size_t length, off64_t offset) {
    return watchedPwrite(fd, buffer, length, offset);
}
ssize_t pread(int fd, void* buffer, size_t length, off_t offset) {
    return watchedPread(fd, buffer, length, offset);
}
ssize_t pread64(int fd, void* buffer, size_t length, off64_t offset) {
    return watchedPread(fd, buffer, length, offset);
}
}
