#include "testing/ChildSanitizerReports.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "testing/Eventually.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVANE_SANITIZED 1
#endif
#endif

#ifdef QUORVANE_SANITIZED
extern "C" void __sanitizer_set_report_path(const char* path);
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Set in the first test binary of a line only: the one process that judges the reports.
bool judging = false;
fs::path madeDirectory;
// Why the first test binary cannot judge its children's reports; said in every test it runs.
std::string trouble;
std::chrono::duration<double> patience = kTestPatience;

// A process, told apart from a later one that got its pid by the time it started.
using Process = std::pair<pid_t, unsigned long long>;
// The processes below this one as the running test started, and those given up (killed, yet still
// there): neither is waited for at the test's end.
std::set<Process> before, givenUp;

// How every report directory's name starts: what a first binary looks for when it removes those of
// binaries that are gone.
constexpr const char* kReportsPrefix = "sanitizer-reports-";
constexpr int kDirectoryAttempts = 100;

#ifdef QUORVANE_SANITIZED
// Where a forked child of the first test binary writes: it runs this process's code without
// reading the options again. Filled before any fork, so the child handler only hands it over.
char forkedChildReports[4096];

void reportToTheDirectoryAfterFork() {
    __sanitizer_set_report_path(forkedChildReports);
}
#endif

struct Descendant {
    Process process;
    bool ended;  // a zombie, its reports written
};

std::optional<Descendant> describe(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat(std::istreambuf_iterator<char>(file), {});
    // The command's name may hold any byte but comes in parentheses; the fields after it are plain.
    const auto named = stat.rfind(')');
    if (named == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(named + 1));
    std::string state, field;
    fields >> state;
    // The start time is the 22nd field, the state the 3rd.
    for (int skipped = 4; skipped < 22 && fields >> field;) ++skipped;
    unsigned long long started = 0;
    if (!(fields >> started)) return std::nullopt;
    return Descendant{{pid, started}, state == "Z" || state == "X"};
}

// Every process below this one: its children (those whose parents ended among them, adopted), theirs,
// and so on.
std::vector<Descendant> descendants() {
    std::vector<Descendant> found;
    std::vector<pid_t> parents{getpid()};
    std::set<pid_t> seen;
    while (!parents.empty()) {
        const pid_t parent = parents.back();
        parents.pop_back();
        std::error_code error;
        for (fs::directory_iterator task("/proc/" + std::to_string(parent) + "/task", error), end;
             !error && task != end; task.increment(error)) {
            std::ifstream children(task->path() / "children");
            for (pid_t child; children >> child;) {
                if (!seen.insert(child).second) continue;
                if (const auto described = describe(child)) {
                    found.push_back(*described);
                    parents.push_back(child);
                }
            }
        }
    }
    return found;
}

// Only a process that carries a sanitizer writes reports. This compiler links the runtimes as shared
// libraries, which the loader maps before the C library; so a process that has not mapped the C
// library yet (just started, or linked statically) may still turn out to carry one. One whose memory
// map cannot be read is taken to carry one.
bool mayReport(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/maps");
    if (!file) return true;
    const std::string maps(std::istreambuf_iterator<char>(file), {});
    for (const char* runtime : {"/libasan.", "/libtsan.", "/libubsan.", "/liblsan."})
        if (maps.find(runtime) != std::string::npos) return true;
    return maps.find("/libc.so") == std::string::npos && maps.find("/libc-") == std::string::npos;
}

std::string executableOf(pid_t pid) {
    std::error_code error;
    const auto path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    return error ? std::string("an executable not known") : path.string();
}

// Whether the process ended by `deadline` (a pid descriptor lets poll() wait for any process).
bool endedBy(pid_t pid, Clock::time_point deadline) {
    const int handle = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0 && errno == ESRCH) return true;
    if (handle < 0) {
        // No descriptor to be had (too many open): its state is looked at until the deadline.
        for (;; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
            const auto described = describe(pid);
            if (!described || described->ended) return true;
            if (Clock::now() >= deadline) return false;
        }
    }
    int ready;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ended{handle, POLLIN, 0};
        ready = poll(&ended, 1, static_cast<int>(std::max<long long>(0, left.count())));
    } while (ready < 0 && errno == EINTR);
    close(handle);
    return ready > 0;
}

// A child of this process that ended is reaped here: it is a child left by the test that ended, or
// a process adopted when its parent ended, and nothing else waits for it.
void reap(pid_t pid) {
    waitpid(pid, nullptr, WNOHANG);
}

// Waits until no process below this one that is not in `before` may still write a report: each one
// ends, or is killed once the patience is over. What the waiting found to fail the test.
std::vector<std::string> waitForWhatWasLeftRunning() {
    std::vector<std::string> failures;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(patience));
    for (bool waited = true; waited;) {
        waited = false;
        for (const Descendant& each : descendants()) {
            if (before.contains(each.process) || givenUp.contains(each.process)) continue;
            const pid_t pid = each.process.first;
            if (each.ended || !mayReport(pid)) {
                if (each.ended) reap(pid);
                continue;
            }
            waited = true;
            if (!endedBy(pid, deadline)) {
                const std::string executable = executableOf(pid);
                kill(pid, SIGKILL);
                std::ostringstream failure;
                failure << "A child process (pid " << pid << ", " << executable << ") was still running "
                        << patience.count()
                        << " s after its test ended; it was killed, so that nothing it finds later fails "
                           "another test";
                failures.push_back(failure.str());
                std::fprintf(stderr, "%s\n", failures.back().c_str());
                if (!endedBy(pid, Clock::now() + std::chrono::seconds(10))) givenUp.insert(each.process);
            }
            reap(pid);
        }
    }
    return failures;
}

// Every file in `directory`, each after `heading`: the reports written there.
std::vector<std::string> readReports(const fs::path& directory, const std::string& heading, bool remove) {
    std::vector<std::string> reports;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        std::ifstream file(it->path());
        reports.push_back(heading + std::string(std::istreambuf_iterator<char>(file), {}));
        std::error_code removal;
        if (remove) fs::remove(it->path(), removal);
    }
    return reports;
}

std::vector<std::string> takeReports(const std::string& heading) {
    return readReports(madeDirectory, heading, true);
}

std::string describeError(const std::string& what, int error) {
    return what + ": " + std::strerror(error);
}

#ifdef QUORVANE_SANITIZED

fs::path reportsBase() {
    const char* temporary = std::getenv("QUORVANE_TEST_TMP");
    return temporary ? fs::path(temporary) : fs::temp_directory_path();
}

// Makes the directory, new to this process, that any user may write to, and holds its lock for the
// rest of this process's life. Empty when made, else why not.
std::string makeDirectory() {
    const fs::path base = reportsBase();
    std::error_code ignored;
    fs::create_directories(base, ignored);
    const LockedReportDirectory made = makeLockedReportDirectory(base);
    if (!made.failure.empty()) return made.failure;
    // Its lock is never let go: it says, as long as this process lives, that its owner does.
    madeDirectory = made.path;
    const std::string name = made.path.string();
    // Sticky: a child of another user adds its own reports and removes none.
    if (chmod(name.c_str(), 01777) != 0)
        return describeError("cannot open " + name + " to every user", errno);
    if (name.size() + sizeof "/report" > sizeof forkedChildReports) return name + " is too long a path";
    return {};
}

void readPatience() {
    const char* given = std::getenv("QUORVANE_CHILD_SANITIZER_PATIENCE");
    double seconds = 0;
    if (given && std::from_chars(given, given + std::strlen(given), seconds).ec == std::errc() && seconds > 0)
        patience = std::chrono::duration<double>(seconds);
}
#endif

}  // namespace

LockedReportDirectory makeLockedReportDirectory(const fs::path& base) {
    std::string name;
    // Another first binary may take the lock of a directory just made, before this one does, and
    // remove it: this one then makes another. It holds that lock only while it removes.
    for (int attempt = 0; attempt < kDirectoryAttempts; ++attempt) {
        name = (base / (std::string(kReportsPrefix) + std::to_string(getpid()) + "-XXXXXX")).string();
        if (!mkdtemp(name.data()))
            return {{}, -1, describeError("cannot make a directory in " + base.string(), errno)};
        const int lock = open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock < 0) continue;
        struct stat held {
        }, named{};
        if (flock(lock, LOCK_EX) == 0 && fstat(lock, &held) == 0 && stat(name.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino)
            return {name, lock, {}};
        close(lock);
    }
    return {{}, -1, name + " and those before it were removed as they were made"};
}

std::vector<std::string> removeAbandonedChildSanitizerReports(const fs::path& base) {
    std::vector<std::string> found;
    std::error_code error;
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        const fs::path directory = it->path();
        if (!directory.filename().string().starts_with(kReportsPrefix)) continue;
        const int lock = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (lock < 0) continue;
        // Taken, the lock says the binary that made the directory is gone; its reports can be read
        // by no one else. Held until the directory is gone, so that a binary that made it just now
        // and waits for its lock sees that and makes another.
        if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
            const std::string heading = "In " + directory.string() + ":\n";
            for (auto& report : readReports(directory, heading, false)) found.push_back(std::move(report));
            std::error_code removal;
            fs::remove_all(directory, removal);
        }
        close(lock);
    }
    return found;
}

void prepareChildSanitizerReports() {
#ifdef QUORVANE_SANITIZED
    // A later process of a line writes where the first looks already: it read the options at its
    // start, a death test's child too.
    if (std::getenv(kChildSanitizerReportsVariable)) return;
    judging = true;
    readPatience();
    // A process whose parent ends comes to this one rather than to the system's first process, so
    // that it is still below this one at the end of its test.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        trouble = describeError("cannot adopt orphaned children", errno);
    // Found in no test of this binary, they fail none; said, so that what they found is not lost.
    for (const auto& report : removeAbandonedChildSanitizerReports(reportsBase()))
        std::fprintf(stderr, "A report of a test binary that ended without reading it: %s\n", report.c_str());
    if (const std::string failed = makeDirectory(); !failed.empty()) {
        trouble = failed;
        return;
    }
    setenv(kChildSanitizerReportsVariable, madeDirectory.c_str(), 1);
    const std::string reports = (madeDirectory / "report").string();
    // This process read its options at its start, so its own reports stay on stderr.
    for (const char* options : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* given = std::getenv(options);
        std::string value = given ? given : "";
        if (!value.empty()) value += ":";
        setenv(options, (value + "log_path=" + reports).c_str(), 1);
    }
    std::memcpy(forkedChildReports, reports.c_str(), reports.size() + 1);
    pthread_atfork(nullptr, nullptr, &reportToTheDirectoryAfterFork);
#endif
}

void beginChildSanitizerReports() {
    if (!judging) return;
    before.clear();
    for (const Descendant& each : descendants()) before.insert(each.process);
}

std::vector<std::string> takeChildSanitizerReports() {
    std::vector<std::string> failures;
    if (!judging) return failures;
    if (!trouble.empty())
        failures.push_back(
            "The child-report gate cannot judge this test's children, whose sanitizer findings "
            "would be lost: " +
            trouble);
    for (auto& failure : waitForWhatWasLeftRunning()) failures.push_back(std::move(failure));
    for (auto& report : takeReports("A child process of this test met a sanitizer finding:\n"))
        failures.push_back(std::move(report));
    return failures;
}

std::vector<std::string> endChildSanitizerReports() {
    std::vector<std::string> failures;
    if (!judging) return failures;
    before.clear();
    failures = waitForWhatWasLeftRunning();
    for (auto& report : takeReports("A child process met a sanitizer finding outside any test:\n"))
        failures.push_back(std::move(report));
    std::error_code error;
    if (!madeDirectory.empty()) fs::remove(madeDirectory, error);
    return failures;
}

std::vector<std::string> sanitizersLeaveSignalAlone(int signal) {
    const char* flag = signal == SIGSEGV   ? "handle_segv"
                       : signal == SIGBUS  ? "handle_sigbus"
                       : signal == SIGFPE  ? "handle_sigfpe"
                       : signal == SIGILL  ? "handle_sigill"
                       : signal == SIGABRT ? "handle_abort"
                                           : nullptr;
    std::vector<std::string> entries;
    if (!flag) return entries;
    for (const char* options : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* given = std::getenv(options);
        std::string value = given ? given : "";
        if (!value.empty()) value += ":";
        entries.push_back(std::string(options) + "=" + value + flag + "=0");
    }
    return entries;
}

void reportSanitizerFindingsToTheDeathTest() {
#ifdef QUORVANE_SANITIZED
    __sanitizer_set_report_path("stderr");
#endif
}
