#include "quorvane/AgentLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileLocations.h"

namespace {
long readHolder(int fd) {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    if (n > 0) std::from_chars(text, text + n, pid);
    return pid > 0 ? pid : 0;
}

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
}  // namespace

std::filesystem::path AgentLock::defaultPath() {
    return FileLocations::applicationSupportDirectory() / Bundle::mainBundle()->bundleIdentifier() /
           "agent.lock";
}

AgentLock::AgentLock(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code made;
    std::filesystem::create_directories(path_.parent_path(), made);
    if (made) {
        problem_ = "could not create " + path_.parent_path().string() + ": " + made.message();
        return;
    }
    // Close-on-exec: a program the agent starts must not hold the home after the agent has gone.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A home made read-only after a run still has its lock file, and a lock needs no writing.
    const int openFailure = errno;
    if (fd_ < 0) fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        problem_ = "could not open " + path_.string() + ": " + std::strerror(openFailure);
        return;
    }
    int result;
    do result = flock(fd_, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0) {
        outcome_ = Outcome::Taken;
        writeHolder(fd_);
        return;
    }
    if (errno == EWOULDBLOCK) {
        outcome_ = Outcome::Held;
        holder_ = readHolder(fd_);
    } else {
        problem_ = "could not lock " + path_.string() + ": " + std::strerror(errno);
    }
    close(fd_);
    fd_ = -1;
}

AgentLock::~AgentLock() {
    if (fd_ >= 0) close(fd_);
}
