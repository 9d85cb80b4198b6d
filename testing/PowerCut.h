#pragma once
// A power cut, for tests of writers that must keep through one what they synced: the process's
// writes (pwrite, ftruncate) to files under a directory are kept track of until a sync of their file
// makes them lasting, and at the disk sync that ends the process the power goes first. Every write
// not synced is lost, or the last of them reaches the disk only up to its half, or up to the first
// page boundary it crosses (whole where it crosses none), the earlier ones kept; or, as a system that
// writes its pages back in its own order leaves them, each page not synced holds what it held at the
// last sync, after the last write to it, or after any write between, the file's size the same, each
// of them apart from the others; or each write not synced reaches the disk whole or not at all, apart
// from the others, as a disk that tears a page at its sectors may leave writes to the same page. What
// a write was refused never reaches the disk. A directory's
// entries last as its own sync left them (or as they stood when the watch began): a file made since
// goes, one removed or replaced since comes back with what its file's syncs kept, a rename is undone.
// The program's own definitions take the place of the C library's, as testing/DiskSyncCounter.h does
// for syncs: included by one file per program, which has that header too.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/DiskSyncs.h"

enum class PowerCut {
    LosesWhatWasNotSynced,
    CutsTheLastWriteAtItsHalf,
    CutsTheLastWriteAtAPage,
    KeepsAnyPagesNotSynced,
    KeepsAnyWritesNotSynced,
    KeepsAnySectorsNotSynced,
};

namespace power_cut {
constexpr size_t kPage = 4096;
constexpr size_t kSector = 512;
// Where a cut that keeps any pages has fewer ways to leave the files than this, each is one
// choice; else a choice is a seed of a generator that picks one way.
constexpr uint64_t kEnumerated = 8;

struct Write {
    size_t offset = 0;
    std::string bytes;
    // A truncation to `offset` instead.
    bool truncation = false;
};
// A file's bytes as its last sync left them, and what was asked of it since.
struct Unsynced {
    std::string path;
    std::string synced;
    std::vector<Write> writes;
};
using FileKey = std::pair<dev_t, ino_t>;

inline std::string watched;
inline PowerCut cut = PowerCut::LosesWhatWasNotSynced;
inline std::map<FileKey, Unsynced> unsynced;
inline FileKey lastWritten{};
// Each directory's files by name as its last sync left them.
inline std::map<std::string, std::map<std::string, FileKey>> entries;
// A descriptor of every file named there, never closed: what a file removed since held is read back
// through it, and a close would drop the locks the process holds on that file.
inline std::map<FileKey, int> held;
// Which way the pages not synced are left, and where the number of ways is said.
inline uint64_t choice = 0;
inline std::string waysSaidIn;

inline bool keyOf(int fd, FileKey& key) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    key = {status.st_dev, status.st_ino};
    return true;
}

inline std::string pathOf(int fd) {
    char path[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

inline std::string contentsOf(int fd) {
    std::string contents;
    const int reading = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (reading < 0) return contents;
    char buffer[16384];
    for (ssize_t n; (n = ::read(reading, buffer, sizeof buffer)) > 0;)
        contents.append(buffer, static_cast<size_t>(n));
    ::close(reading);
    return contents;
}

inline void noteEntriesOf(const std::filesystem::path& synced) {
    // One name for a directory however it was reached.
    std::error_code error;
    const std::string directory = std::filesystem::weakly_canonical(synced, error).string();
    auto& named = entries[directory];
    named.clear();
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string path = directory + "/" + entry->d_name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const FileKey key{status.st_dev, status.st_ino};
        if (!held.count(key)) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            FileKey opened;
            if (fd < 0) continue;
            if (!keyOf(fd, opened) || opened != key) {
                ::close(fd);
                continue;
            }
            held[key] = fd;
        }
        named[entry->d_name] = key;
    }
    ::closedir(listing);
}

// Kept track of before the write is made, while what the last sync left can still be read; true
// where it is, for `madeOnly` to keep only what the write made.
inline bool willWrite(int fd, size_t offset, std::string_view bytes, bool truncation) {
    if (watched.empty()) return false;
    const std::string path = pathOf(fd);
    FileKey key;
    if (!path.starts_with(watched) || !keyOf(fd, key)) return false;
    auto [at, first] = unsynced.try_emplace(key);
    if (first) at->second.synced = contentsOf(fd);
    at->second.path = path;
    at->second.writes.push_back({offset, std::string(bytes), truncation});
    lastWritten = key;
    return true;
}

// The write just kept track of reached the file only for its first `made` bytes (none where it
// failed, a truncation too): a disk never holds what it refused.
inline void madeOnly(ssize_t made) {
    std::vector<Write>& writes = unsynced[lastWritten].writes;
    Write& last = writes.back();
    if (made < 0 || (made == 0 && !last.truncation)) {
        writes.pop_back();
    } else if (!last.truncation) {
        last.bytes.resize(std::min(last.bytes.size(), static_cast<size_t>(made)));
    }
}

inline void apply(int fd, const Write& write, size_t length) {
    if (write.truncation) {
        syscall(SYS_ftruncate, fd, static_cast<off_t>(write.offset));
    } else {
        syscall(SYS_pwrite64, fd, write.bytes.data(), length, static_cast<off_t>(write.offset));
    }
}

inline size_t reached(const Write& write) {
    if (write.truncation || cut == PowerCut::LosesWhatWasNotSynced) return 0;
    if (cut == PowerCut::CutsTheLastWriteAtItsHalf) return write.bytes.size() / 2;
    const size_t boundary = (write.offset / kPage + 1) * kPage;
    return write.offset + write.bytes.size() > boundary ? boundary - write.offset : write.bytes.size();
}

inline int reopenAs(const std::string& path, const FileKey& key, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    FileKey now;
    if (fd >= 0 && keyOf(fd, now) && now == key) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

inline std::string heldPath(const FileKey& key) {
    const auto at = held.find(key);
    return at == held.end() ? std::string() : "/proc/self/fd/" + std::to_string(at->second);
}

// Paths made since their directory's sync, and the files removed or replaced since, with what they hold.
inline void undoEntriesOf(const std::string& directory, const std::map<std::string, FileKey>& synced,
                          std::vector<std::string>& made,
                          std::vector<std::pair<std::string, std::string>>& removed) {
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return;
    std::map<std::string, FileKey> now;
    while (const dirent* entry = ::readdir(listing)) {
        struct stat status {};
        const std::string path = directory + "/" + entry->d_name;
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            now[entry->d_name] = {status.st_dev, status.st_ino};
    }
    ::closedir(listing);
    for (const auto& [name, key] : now) {
        const auto was = synced.find(name);
        if (was == synced.end() || was->second != key) made.push_back(directory + "/" + name);
    }
    for (const auto& [name, key] : synced) {
        const auto is = now.find(name);
        if (is != now.end() && is->second == key) continue;
        const int fd = reopenAs(heldPath(key), key, O_RDONLY);
        removed.emplace_back(directory + "/" + name, fd < 0 ? std::string() : contentsOf(fd));
        if (fd >= 0) ::close(fd);
    }
}

// What each page written since the last sync held then and after each write to it, and the file's
// size likewise: the disk holds any one of each, apart from the others.
struct Versions {
    std::map<size_t, std::vector<std::string>> pages;
    std::vector<size_t> sizes;
};

// The unit whose versions a cut that keeps any of them keeps apart: a page, or a sector.
inline size_t unitOfCut() {
    return cut == PowerCut::KeepsAnySectorsNotSynced ? kSector : kPage;
}

inline std::string pageOf(const std::string& contents, size_t page) {
    const size_t unit = unitOfCut();
    std::string bytes = page * unit < contents.size() ? contents.substr(page * unit, unit) : "";
    bytes.resize(unit, '\0');
    return bytes;
}

inline Versions versionsOf(const Unsynced& file) {
    const size_t unit = unitOfCut();
    Versions versions;
    std::string contents = file.synced;
    versions.sizes.push_back(contents.size());
    for (const Write& write : file.writes) {
        const size_t before = contents.size();
        size_t from = write.offset, to = write.offset + write.bytes.size();
        if (write.truncation) {
            contents.resize(write.offset, '\0');
            from = std::min(before, write.offset);
            to = std::max(before, write.offset);
        } else {
            if (contents.size() < to) contents.resize(to, '\0');
            contents.replace(write.offset, write.bytes.size(), write.bytes);
        }
        for (size_t page = from / unit; page * unit < to; ++page) {
            auto [at, first] = versions.pages.try_emplace(page);
            if (first) at->second.push_back(pageOf(file.synced, page));
            at->second.push_back(pageOf(contents, page));
        }
        if (contents.size() != versions.sizes.back()) versions.sizes.push_back(contents.size());
    }
    return versions;
}

// Each write kept or lost, apart from the others: two versions of each, a write being a page.
inline Versions writesOf(const Unsynced& file) {
    Versions versions;
    versions.sizes.push_back(file.synced.size());
    for (size_t i = 0; i < file.writes.size(); ++i) versions.pages[i] = {std::string(), std::string()};
    return versions;
}

inline std::string withWrites(const Unsynced& file, const std::vector<bool>& kept) {
    std::string contents = file.synced;
    for (size_t i = 0; i < file.writes.size(); ++i) {
        const Write& write = file.writes[i];
        if (!kept[i]) continue;
        if (write.truncation) {
            contents.resize(write.offset, '\0');
            continue;
        }
        if (contents.size() < write.offset + write.bytes.size())
            contents.resize(write.offset + write.bytes.size(), '\0');
        contents.replace(write.offset, write.bytes.size(), write.bytes);
    }
    return contents;
}

// The number of ways the files not synced can be left, where it is no more than kEnumerated (else
// kEnumerated + 1).
inline uint64_t waysToLeave(const std::vector<Versions>& files) {
    uint64_t ways = 1;
    const auto times = [&](size_t n) { ways = std::min<uint64_t>(ways * n, kEnumerated + 1); };
    for (const Versions& file : files) {
        times(file.sizes.size());
        for (const auto& [page, versions] : file.pages) times(versions.size());
    }
    return ways;
}

// The file as the disk holds it, the way `pick` picks of each page and of its size.
template <typename Pick>
std::string leftAs(const Unsynced& file, const Versions& versions, Pick&& pick) {
    const size_t unit = unitOfCut();
    const size_t size = versions.sizes[pick(versions.sizes.size())];
    std::string contents = file.synced;
    contents.resize(std::max(size, contents.size()), '\0');
    for (const auto& [page, kept] : versions.pages) {
        const std::string& bytes = kept[pick(kept.size())];
        if (page * unit < contents.size()) {
            const size_t length = std::min(unit, contents.size() - page * unit);
            contents.replace(page * unit, length, bytes, 0, length);
        }
    }
    contents.resize(size);
    return contents;
}

inline void writeWhole(int fd, const std::string& contents) {
    syscall(SYS_ftruncate, fd, static_cast<off_t>(contents.size()));
    syscall(SYS_pwrite64, fd, contents.data(), contents.size(), off_t{0});
}

// At its path, or where it was removed or renamed since, through the descriptor held of it.
inline int reopenUnsynced(const FileKey& key, const Unsynced& file) {
    const int fd = reopenAs(file.path, key, O_WRONLY);
    return fd >= 0 ? fd : reopenAs(heldPath(key), key, O_WRONLY);
}

// Each page and each file's size as `choice` picks: the choice-th way, counted with the first
// file's size changing fastest, where the ways are few; else drawn with `choice` as the
// seed. How many ways there are is said in `waysSaidIn`.
inline void leaveAnyPages() {
    // Of the files that can still be reached: one removed and never in a synced directory goes.
    std::vector<std::pair<int, const Unsynced*>> files;
    std::vector<Versions> versions;
    for (const auto& [key, file] : unsynced) {
        const int fd = reopenUnsynced(key, file);
        if (fd < 0) continue;
        files.emplace_back(fd, &file);
        versions.push_back(cut == PowerCut::KeepsAnyWritesNotSynced ? writesOf(file) : versionsOf(file));
    }
    const uint64_t ways = waysToLeave(versions);
    if (!waysSaidIn.empty()) std::ofstream(waysSaidIn, std::ios::trunc) << ways << "\n";
    uint64_t left = choice;
    std::mt19937_64 drawn(choice);
    const auto pick = [&](size_t n) {
        if (ways > kEnumerated) return static_cast<size_t>(drawn() % n);
        const size_t picked = left % n;
        left /= n;
        return picked;
    };
    for (size_t i = 0; i < files.size(); ++i) {
        const Unsynced& file = *files[i].second;
        std::vector<bool> kept;
        if (cut == PowerCut::KeepsAnyWritesNotSynced)
            for (size_t write = 0; write < file.writes.size(); ++write) kept.push_back(pick(2) == 1);
        writeWhole(files[i].first, cut == PowerCut::KeepsAnyWritesNotSynced
                                       ? withWrites(file, kept)
                                       : leftAs(file, versions[i], pick));
        ::close(files[i].first);
    }
}

// The writes not synced, lost or the last cut short, as `cut` says.
inline void leaveTheLastWriteCut() {
    for (auto& [key, file] : unsynced) {
        const int fd = reopenUnsynced(key, file);
        if (fd < 0) continue;
        writeWhole(fd, file.synced);
        const size_t kept = cut == PowerCut::LosesWhatWasNotSynced ? 0 : file.writes.size();
        for (size_t i = 0; i < kept; ++i) {
            const bool last = key == lastWritten && i + 1 == file.writes.size();
            const size_t length = last ? reached(file.writes[i]) : file.writes[i].bytes.size();
            if (length > 0 || (file.writes[i].truncation && !last)) apply(fd, file.writes[i], length);
        }
        ::close(fd);
    }
}

inline void powerGoes() {
    if (cut == PowerCut::KeepsAnyPagesNotSynced || cut == PowerCut::KeepsAnyWritesNotSynced ||
        cut == PowerCut::KeepsAnySectorsNotSynced) {
        leaveAnyPages();
    } else {
        leaveTheLastWriteCut();
    }
    std::vector<std::string> made;
    std::vector<std::pair<std::string, std::string>> removed;
    for (const auto& [directory, synced] : entries) undoEntriesOf(directory, synced, made, removed);
    // The blocks of the files removed are given back before they are written again, as on a full
    // disk they must be; the process ends next, so the locks that go with them no longer matter.
    for (const auto& [key, fd] : held) ::close(fd);
    held.clear();
    for (const std::string& path : made) ::unlink(path.c_str());
    for (const auto& [path, contents] : removed) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) continue;
        syscall(SYS_pwrite64, fd, contents.data(), contents.size(), off_t{0});
        ::close(fd);
    }
}

// What this layer keeps track of is the disk: a sync only says which writes last. The file's pages
// are still written out, as a sync would, so that the file system gives back what it set aside for
// them (a full disk refuses writes while it holds it), but no flush of the device's cache is asked,
// which a loop device makes slow.
inline bool writtenOut(int fd) {
    ::sync_file_range(fd, 0, 0,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    return false;
}

inline bool onSync(int fd, bool ending) {
    if (ending) {
        powerGoes();
        return false;
    }
    FileKey key;
    struct stat status {};
    if (keyOf(fd, key)) {
        unsynced.erase(key);
    } else if (::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) && pathOf(fd).starts_with(watched)) {
        noteEntriesOf(pathOf(fd));
    }
    return writtenOut(fd);
}
}  // namespace power_cut

// From now on, writes to files under `directory` and entries of the directories there that are synced
// (of `directory` itself from now) are kept track of; the process ends at the `n`th
// disk sync from now, before it is made, with the power cut as `cut` says. A cut that keeps any
// pages leaves them the `choice`th way, and says in the file `waysSaidIn` how many ways there
// were (more than power_cut::kEnumerated: `choice` was the seed of a draw).
inline void cutPowerAtDiskSync(uint64_t n, PowerCut cut, const std::filesystem::path& directory,
                               uint64_t choice = 0, const std::filesystem::path& waysSaidIn = {}) {
    power_cut::watched = directory.string();
    power_cut::cut = cut;
    power_cut::choice = choice;
    power_cut::waysSaidIn = waysSaidIn.string();
    power_cut::unsynced.clear();
    power_cut::entries.clear();
    power_cut::noteEntriesOf(power_cut::watched);
    observeDiskSyncs(power_cut::onSync);
    endProcessAtDiskSync(n);
}

extern "C" ssize_t pwrite(int fd, const void* bytes, size_t size, off_t offset) {
    const bool kept =
        power_cut::willWrite(fd, static_cast<size_t>(offset), {static_cast<const char*>(bytes), size}, false);
    const ssize_t made = syscall(SYS_pwrite64, fd, bytes, size, offset);
    if (kept) power_cut::madeOnly(made);
    return made;
}

extern "C" ssize_t pwrite64(int fd, const void* bytes, size_t size, off_t offset) {
    return pwrite(fd, bytes, size, offset);
}

extern "C" int ftruncate(int fd, off_t size) {
    const bool kept = power_cut::willWrite(fd, static_cast<size_t>(size), {}, true);
    const int made = static_cast<int>(syscall(SYS_ftruncate, fd, size));
    if (kept) power_cut::madeOnly(made);
    return made;
}

extern "C" int ftruncate64(int fd, off_t size) {
    return ftruncate(fd, size);
}
