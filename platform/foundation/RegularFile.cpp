/*
 * Opens, reads and replaces regular files through POSIX calls, refusing anything that is not a
 * regular file. openRegularFile does the open and the checks and hands an open descriptor back
 * only on success. readRegularFile builds on it, adding no symlink following and a size cap that
 * is checked again as bytes arrive. replaceRegularFile writes into a free temporary name beside
 * the target, syncs it, renames it over the target, and then syncs the directory so the rename
 * itself is durable.
 */
#include "platform/foundation/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
using Outcome = RegularFileOpening::Outcome;

bool fail(std::string* problem, const std::string& what, int error) {
    // Builds the message as "what: description of errno"; returning false lets a caller report and
    // fail in one statement.
    if (problem) *problem = what + ": " + std::strerror(error);
    return false;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        // A write cut off by a signal before anything was written is retried.
        if (written < 0 && errno == EINTR) continue;
        // A zero-byte write counts as a failure, so the loop cannot spin without making progress.
        if (written <= 0) return false;
        // Partial writes are followed by another write for the rest.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

void syncDirectoryOf(const std::filesystem::path& path) {
    // A bare file name has no parent part, so the current directory is synced instead.
    const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
    const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures are ignored: the file has already been renamed, and syncing its directory only adds
    // durability.
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

RegularFileOpening openRegularFile(const std::filesystem::path& path, int flags, mode_t mode,
                                   size_t maxBytes) {
    RegularFileOpening opening;
    int fd;
    // O_NONBLOCK keeps an open of a FIFO from waiting for a writer. The fstat check below then
    // refuses anything that is not a regular file.
    do fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        opening.error = errno;
        // With O_NOFOLLOW, ELOOP means the last part of the path is a symbolic link, which is
        // reported as not regular.
        if ((flags & O_NOFOLLOW) && opening.error == ELOOP) opening.outcome = Outcome::NotRegular;
        return opening;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        opening.outcome = Outcome::NotRegular;
    } else if (maxBytes != 0 && static_cast<uint64_t>(status.st_size) > maxBytes) {
        opening.outcome = Outcome::TooLarge;
    } else {
        opening.outcome = Outcome::Opened;
        // Only this path keeps the descriptor open, and the caller becomes responsible for closing
        // it.
        opening.fd = fd;
        return opening;
    }
    ::close(fd);
    return opening;
}

Outcome readRegularFile(const std::filesystem::path& path, size_t maxBytes, std::string& contents,
                        int* error) {
    // Symbolic links are refused, and the size cap is applied once at open and again while
    // reading.
    const RegularFileOpening opening = openRegularFile(path, O_RDONLY | O_NOFOLLOW, 0, maxBytes);
    if (error) *error = opening.error;
    if (opening.outcome != Outcome::Opened) return opening.outcome;
    // `contents` is cleared only after a successful open, so a refused file leaves it untouched.
    contents.clear();
    char buffer[16384];
    Outcome outcome = Outcome::Opened;
    while (true) {
        const ssize_t n = ::read(opening.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error) *error = errno;
            outcome = Outcome::Failed;
            break;
        }
        if (n == 0) break;
        // The file may have grown since it was measured.
        if (maxBytes != 0 && contents.size() + static_cast<size_t>(n) > maxBytes) {
            outcome = Outcome::TooLarge;
            break;
        }
        contents.append(buffer, static_cast<size_t>(n));
    }
    ::close(opening.fd);
    return outcome;
}

namespace {
// The temporary name is ours: a regular file there is what an earlier write left and goes. Anything
// else (a link, a FIFO, a directory, a name that cannot be looked at) is left alone, and the next
// numbered name is tried.
std::filesystem::path freeTemporaryName(const std::filesystem::path& path, int& error) {
    // The names tried are path.tmp, then path.tmp-2, path.tmp-3 and path.tmp-4.
    constexpr int kTemporaryNames = 4;
    // EEXIST is what gets reported when every name is taken by something other than a regular
    // file.
    error = EEXIST;
    for (int n = 1; n <= kTemporaryNames; ++n) {
        const std::filesystem::path temporary =
            path.string() + ".tmp" + (n == 1 ? "" : "-" + std::to_string(n));
        struct stat status {};
        // A name that does not exist is free; any other lookup failure moves on to the next name.
        if (::lstat(temporary.c_str(), &status) != 0) {
            if (errno == ENOENT) return temporary;
            continue;
        }
        if (S_ISREG(status.st_mode) && ::unlink(temporary.c_str()) == 0) return temporary;
        // When a stale regular file cannot be removed, its unlink error replaces EEXIST as the
        // reason.
        if (S_ISREG(status.st_mode)) error = errno;
    }
    return {};
}
}  // namespace

bool replaceRegularFile(const std::filesystem::path& path, std::string_view bytes, std::string* problem) {
    int nameError = 0;
    const std::filesystem::path temporary = freeTemporaryName(path, nameError);
    if (temporary.empty())
        return fail(problem, "no temporary name beside " + path.string() + " is free", nameError);
    const RegularFileOpening opening =
        openRegularFile(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (opening.outcome != Outcome::Opened) {
        return fail(problem, "could not create " + temporary.string(),
                    opening.error ? opening.error : EINVAL);
    }
    // Synced before the rename: a crash must leave the old file or the whole new one.
    const bool written = writeAll(opening.fd, bytes);
    // errno is saved right after each call, because the later calls and close can overwrite it.
    const int writeError = errno;
    const bool synced = written && ::fsync(opening.fd) == 0;
    const int syncError = errno;
    ::close(opening.fd);
    if (!synced || ::rename(temporary.c_str(), path.c_str()) != 0) {
        // The reported error comes from the first step that failed: the write, then the sync,
        // otherwise the rename.
        const int error = !written ? writeError : !synced ? syncError : errno;
        ::unlink(temporary.c_str());
        return fail(problem, "could not write " + path.string(), error);
    }
    // The directory is synced only after a successful rename.
    syncDirectoryOf(path);
    return true;
}
