/*
 * Starts a child process with posix_spawn, giving it an argument vector and an environment built
 * from the options on top of this process's own, and can send its stdout and stderr to /dev/null
 * or append them to a file. spawnThisTestBinary runs this executable again with a gtest filter,
 * and waitForChild waits for a pid within a time bound, killing and reaping the child when the
 * bound passes.
 */
#include "testing/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

extern char** environ;

namespace {

// The text before the first '='; an entry without one is all name.
std::string nameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// The given entries, then every inherited one they do not replace or unset.
std::vector<char*> environmentFor(const std::vector<std::string>& given,
                                  const std::vector<std::string>& unset) {
    std::vector<char*> entries;
    // Given names join the unset ones here, so an inherited entry with the same name is skipped
    // and the given entry, listed first, replaces it.
    std::set<std::string> replaced(unset.begin(), unset.end());
    for (const auto& entry : given) {
        replaced.insert(nameOf(entry));
        entries.push_back(const_cast<char*>(entry.c_str()));
    }
    for (char** entry = environ; *entry; ++entry) {
        if (!replaced.contains(nameOf(*entry))) entries.push_back(*entry);
    }
    // The null pointer ends the list, as posix_spawn's envp requires.
    entries.push_back(nullptr);
    return entries;
}

}  // namespace

pid_t spawnChild(const std::vector<std::string>& arguments, const ChildProcessOptions& options) {
    if (arguments.empty()) return -1;
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp = environmentFor(options.environment, options.unset);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.quiet || !options.output.empty()) {
        // quiet wins over output; a new file is created with mode 0600, and stderr is duplicated
        // from stdout so both streams land in the same place.
        const char* path = options.quiet ? "/dev/null" : options.output.c_str();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, path, O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    // The child's mask is set outright: it starts as a fresh process would, not with whatever the
    // spawning thread happens to block.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : options.blockedSignals) sigaddset(&blocked, signal);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    // Without POSIX_SPAWN_SETSIGMASK the mask set above would not be applied.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number instead of setting errno; any nonzero result becomes -1.
    return failed ? -1 : pid;
}

pid_t spawnThisTestBinary(const std::string& filter, const ChildProcessOptions& options) {
    std::error_code error;
    // /proc/self/exe resolves to the running binary's own path.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return -1;
    return spawnChild({self.string(), "--gtest_filter=" + filter}, options);
}

std::optional<int> waitForChild(pid_t pid, double seconds) {
    if (pid <= 0) return std::nullopt;
    // A pid descriptor turns the child's end into something poll() can wait for with a bound.
    if (const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); handle >= 0) {
        pollfd ended{handle, POLLIN, 0};
        int ready;
        do {
            // The bound is in milliseconds, so the default 120 seconds gives 120000; an
            // interrupted poll is retried.
            ready = poll(&ended, 1, static_cast<int>(seconds * 1000));
        } while (ready < 0 && errno == EINTR);
        close(handle);
        // Zero ready descriptors means the time ran out: the child is killed and then reaped so
        // that no zombie is left behind.
        if (ready == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
    }
    // Without a pid descriptor the poll step is skipped and this wait has no bound.
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A failed waitpid yields no status.
    return waited == pid ? std::optional<int>(status) : std::nullopt;
}
