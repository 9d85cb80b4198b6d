#include "quorvane/AgentLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/RegularFile.h"

namespace {
long readHolder(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    if (n > 0) std::from_chars(text, text + n, pid);
    return pid > 0 ? pid : 0;
}

// The pid a reading of /proc/locks lists for the whole-file lock `key` names; 0 when it lists none.
long listedHolder(std::string_view list, std::string_view key) {
    for (size_t from = 0; from < list.size();) {
        const size_t end = std::min(list.find('\n', from), list.size());
        const std::string_view line = list.substr(from, end - from);
        from = end + 1;
        const auto at = line.find(key);
        if (line.find(" FLOCK ") == std::string_view::npos || line.find("->") != std::string_view::npos ||
            at == std::string_view::npos)
            continue;
        // "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF": the pid ends where the key
        // starts.
        const auto start = line.rfind(' ', at - 1);
        long pid = 0;
        if (start != std::string_view::npos) std::from_chars(line.data() + start + 1, line.data() + at, pid);
        if (pid > 0) return pid;
    }
    return 0;
}

std::string readKernelLocks() {
    std::string list;
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return list;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, locks)) > 0;) list.append(chunk, n);
    std::fclose(locks);
    return list;
}
}  // namespace

// The kernel hands its list of locks out a page at a time, counted by position: where other programs
// take and let go of locks meanwhile, the entries shift and a reading may pass the holder's by. The
// holder had the lock a moment ago, so the list is read again before the lock counts as let go.
long kernelLockHolder(int fd, const std::function<std::string()>& readLocks) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return 0;
    char key[64];
    std::snprintf(key, sizeof key, " %02x:%02x:%llu ", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    constexpr int kReadings = 20;
    for (int reading = 0; reading < kReadings; ++reading)
        if (const long pid = listedHolder(readLocks(), key)) return pid;
    return 0;
}

namespace {
// The holder's id, for the line a second agent prints; the lock itself is what counts. Written over
// the last holder's id in place and cut only where that one was longer: emptying the file first
// frees its block for the write to take again, file-system work that a start waited on.
void writeHolder(int fd) {
    const std::string text = std::to_string(getpid()) + "\n";
    if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return;
    struct stat status {};
    if (fstat(fd, &status) == 0 && status.st_size > static_cast<off_t>(text.size())) {
        [[maybe_unused]] const int cut = ftruncate(fd, static_cast<off_t>(text.size()));
    }
}

enum class Attempt { Taken, Held, Failed };

Attempt lockExclusively(int fd) {
    int result;
    do result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0) return Attempt::Taken;
    return errno == EWOULDBLOCK ? Attempt::Held : Attempt::Failed;
}

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

using Opening = RegularFileOpening::Outcome;

// Opens the lock file without blocking: a FIFO in its place would otherwise hold the open until some
// other program opened its other end, with the home's directory locked meanwhile. Only a regular file
// serves as a lock file; anything else (a FIFO, a device) is closed again at once. Failed leaves
// errno set.
Opening openLockFile(const std::filesystem::path& path, int flags, int* fd) {
    const RegularFileOpening opening = openRegularFile(path, flags);
    *fd = opening.fd;
    if (opening.outcome == Opening::Failed) errno = opening.error;
    return opening.outcome;
}
}  // namespace

std::filesystem::path AgentLock::defaultPath() {
    return defaultHome() / Bundle::mainBundle()->bundleIdentifier() / "agent.lock";
}

std::filesystem::path AgentLock::defaultHome() {
    return FileLocations::applicationSupportDirectory();
}

AgentLock::AgentLock(std::filesystem::path path, std::filesystem::path home)
    : path_(std::move(path)), home_(std::move(home)) {
    // The directory's lock decides between agents; the file's only adds its pid, and keeps out an
    // agent that locks the file alone. Whichever of the two is held, another agent has the home.
    if (!lockHome()) return;
    const bool fileTaken = lockFile();
    if (outcome_ == Outcome::Held) return;
    outcome_ = (homeFd_ >= 0 || fileTaken) ? Outcome::Taken : Outcome::Unusable;
    if (!homeProblem_.empty()) problem_ = problem_.empty() ? homeProblem_ : homeProblem_ + "; " + problem_;
}

AgentLock::~AgentLock() {
    closeFd(fileFd_);
    closeFd(homeFd_);
}

// False when another agent holds the home's directory.
bool AgentLock::lockHome() {
    std::error_code ignored;
    std::filesystem::create_directories(home_, ignored);
    // Close-on-exec: a program the agent starts must not hold the home after the agent has gone.
    homeFd_ = open(home_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    if (homeFd_ < 0) {
        homeProblem_ = "could not open " + home_.string() + ": " + std::strerror(errno);
        return true;
    }
    switch (lockExclusively(homeFd_)) {
        case Attempt::Taken:
            return true;
        case Attempt::Held:
            heldBy(homeFd_, path_);
            return false;
        case Attempt::Failed:
            homeProblem_ = "could not lock " + home_.string() + ": " + std::strerror(errno);
            closeFd(homeFd_);
            return true;
    }
    return true;
}

// True when this process holds the lock file; `problem_` says why it could not, unless another
// agent holds it (then the outcome says so).
bool AgentLock::lockFile() {
    std::error_code made;
    std::filesystem::create_directories(path_.parent_path(), made);
    if (made) {
        problem_ = "could not create " + path_.parent_path().string() + ": " + made.message();
        return false;
    }
    Opening opening = openLockFile(path_, O_RDWR | O_CREAT, &fileFd_);
    const int openFailure = errno;
    // A home made read-only after a run still has its lock file, and a lock needs no writing.
    if (opening == Opening::Failed) opening = openLockFile(path_, O_RDONLY, &fileFd_);
    if (opening == Opening::NotRegular) {
        problem_ = path_.string() + " is not a regular file";
        return false;
    }
    if (opening == Opening::Failed) {
        problem_ = "could not open " + path_.string() + ": " + std::strerror(openFailure);
        return false;
    }
    switch (lockExclusively(fileFd_)) {
        case Attempt::Taken:
            writeHolder(fileFd_);
            return true;
        case Attempt::Held:
            heldBy(fileFd_, path_);
            break;
        case Attempt::Failed:
            problem_ = "could not lock " + path_.string() + ": " + std::strerror(errno);
            break;
    }
    closeFd(fileFd_);
    return false;
}

// Another agent holds the lock `fd` is open on; the kernel names it, else the pid in the lock file.
void AgentLock::heldBy(int fd, const std::filesystem::path& file) {
    outcome_ = Outcome::Held;
    // The kernel is the truth where the lock file cannot tell: one that its holder could not write.
    holder_ = kernelLockHolder(fd, readKernelLocks);
    if (holder_ == 0) {
        int reading = -1;
        if (fd != fileFd_) openLockFile(file, O_RDONLY, &reading);
        holder_ = readHolder(reading >= 0 ? reading : fd);
        if (reading >= 0) close(reading);
    }
    closeFd(fileFd_);
    closeFd(homeFd_);
}
