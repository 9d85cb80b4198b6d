// dzcrash_crash_helper <base> <bsd|mach> <worker threads> <crash> [marker]
// Enables a reporter whose reports go below <base>, starts the worker threads, writes where the
// crashing function lies to <base>/crash-function, and crashes as <crash> says. A post-crash
// callback creates [marker] when one is named. Exits 3 when enabling fails, 2 on a bad command line,
// 4 when a worker thread cannot be started.
// <crash> "together:<threads>:<microseconds>" starts that many more threads that fault one after
// the other, spread evenly over that time; "queue-overflow" overflows the stack of a dispatch
// queue's thread. "callback-null" and "callback-abort" crash by "null" with a post-crash callback
// that, once it created [marker], stores through null or aborts; "writer-null" crashes by "null"
// with a writer that faults once it wrote the threads; "patient-null" crashes by "null" with the
// writer waiting up to a minute for each thread to stop, where crash time allows 100 ms;
// "callback-table" crashes by "null" with a post-crash callback that, once it created [marker], makes
// its thread fault the next time it holds the Mach stand-in's port table. "wait" writes <base>/ready
// and waits to be ended from outside; "wait-server-paused" too, with the exception server's thread
// paused where it has just started. "server-table" makes the exception server's thread fault inside
// the port table as it wakes, idle, and "server-table-null" as it wakes to take the main thread's
// "null". The exception server's thread, in the Mach mode, is noted in <base>/server-thread.
// "ids-apart:<crash>" crashes as <crash> with the second half of the workers' thread ids 16,384
// above the first half's; it needs a pid namespace of its own (exit 5 without).
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "crash_reporter/DZCrashReporter.h"
#include "crash_reporter/testing/DZCrashLogWriterTesting.h"
#include "crash_reporter/testing/DZCrashMachExceptionServerTesting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/mach/mach_port.h"
#include "platform/mach/testing/MachTesting.h"

extern "C" {

// Read through a volatile pointer, so the compiler cannot see the null it stores through.
volatile int* volatile nullTarget = nullptr;

// The faulting functions leave out the undefined-behaviour sanitizer's check of what they do on
// purpose: it would end the process with its own report before the store or the division ran, and
// the signal the reporter is there to see would never come. The store is left out of the thread
// sanitizer's view too: threads that fault together would read to it as racing on a place that no
// store ever reaches.
[[gnu::noinline]] __attribute__((no_sanitize("null", "thread"))) void crashByNullDereference() {
    *nullTarget = 1;
}

[[gnu::noinline]] void crashByAbort() {
    abort();
}

[[gnu::noinline]] void crashByTrap() {
    __builtin_trap();
}

// Both operands unknown to the compiler, which would otherwise turn a division of 1 into a compare.
[[gnu::noinline]] __attribute__((no_sanitize("integer-divide-by-zero"))) int crashByDivision(int divisor) {
    volatile int numerator = 7;
    volatile int kept = divisor;
    return numerator / kept;
}

[[gnu::noinline]] int crashPastTruncatedMapping(volatile const char* beyondTheFile) {
    return *beyondTheFile;
}

[[gnu::noinline]] void crashByBreakpoint() {
    asm volatile("int3");
}

[[gnu::noinline]] void crashByWriteToReadOnlyPage(volatile char* page) {
    *page = 1;
}

[[gnu::noinline]] void crashByUncaughtCxxException() {
    throw std::runtime_error("uncaught");
}

// Never set: it only tells the compiler that the recursion could end.
volatile bool stopRecursing = false;

[[gnu::noinline]] int crashByStackOverflow(int depth) {
    if (stopRecursing) return depth;
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    return crashByStackOverflow(depth + 1) + pad[0];
}
}

namespace {

const char* marker = nullptr;
// What the post-crash callback does once it made the marker: nothing, "null" or "abort".
std::string thenInCallback;

void createMarker(siginfo_t*, ucontext_t*, void*) {
    const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    if (thenInCallback == "null") crashByNullDereference();
    if (thenInCallback == "abort") crashByAbort();
    if (thenInCallback == "table") MachTesting::faultInsideThePortTable(static_cast<thread_t>(gettid()));
}

// Until a crash or a signal from outside ends the process; never longer than a minute.
[[noreturn]] void waitToBeEnded() {
    alarm(60);
    for (;;) pause();
}

// Threads parked a few calls deep, as idle threads of an application sit.
std::atomic<uint32_t> release{0};
std::atomic<int> parked{0};

[[gnu::noinline]] void parkDeep(int depth) {
    if (depth > 0) {
        parkDeep(depth - 1);
        asm volatile("" ::: "memory");
        return;
    }
    ++parked;
    while (release.load() == 0) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&release), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
}

void recordFunction(const std::string& base, const void* function) {
    Dl_info info{};
    void* entry = nullptr;
    size_t size = 0;
    if (dladdr1(function, &info, &entry, RTLD_DL_SYMENT) != 0 && entry) {
        size = static_cast<const ElfW(Sym)*>(entry)->st_size;
    }
    std::ofstream(base + "/crash-function") << reinterpret_cast<uintptr_t>(function) << " " << size << "\n";
}

// A file of one page mapped two pages long: the second page lies past the file's end.
volatile const char* pastTheEndOfAFile(const std::string& base) {
    const long page = sysconf(_SC_PAGESIZE);
    const std::string path = base + "/truncated";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, page) != 0) return nullptr;
    void* mapped = mmap(nullptr, static_cast<size_t>(2 * page), PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    return mapped == MAP_FAILED ? nullptr : static_cast<const char*>(mapped) + page;
}

// Threads that fault `spread` apart, the first as soon as all of them run. They wait for the start
// asleep, not spinning: spinning threads would hold back the starting of the others on a busy
// machine.
[[noreturn]] void faultTogether(int count, std::chrono::microseconds spread) {
    std::atomic<int> ready{0};
    std::atomic<int> go{0};
    std::vector<std::thread> faulting;
    for (int i = 0; i < count; ++i) {
        const auto delay = count > 1 ? spread * i / (count - 1) : std::chrono::microseconds(0);
        faulting.emplace_back([&ready, &go, delay] {
            ++ready;
            ready.notify_one();
            go.wait(0);
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            crashByNullDereference();
        });
    }
    for (int now = ready.load(); now < count; now = ready.load()) ready.wait(now);
    go.store(1);
    go.notify_all();
    waitToBeEnded();
}

// The threads of this process now.
std::vector<thread_t> threadsNow() {
    std::vector<thread_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const std::string name = entry.path().filename().string();
        thread_t thread = 0;
        std::from_chars(name.data(), name.data() + name.size(), thread);
        threads.push_back(thread);
    }
    return threads;
}

// The exception server's thread: the one that enabling the reporter started.
thread_t exceptionServerThread = 0;

// Makes the exception server's thread fault the next time it holds the port table, then wakes it: a
// port destroyed is news to every receiver.
void faultExceptionServerInsideThePortTable() {
    MachTesting::faultInsideThePortTable(exceptionServerThread);
    mach_port_name_t port = MACH_PORT_NULL;
    mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port);
    mach_port_mod_refs(mach_task_self(), port, MACH_PORT_RIGHT_RECEIVE, -1);
}

volatile char* readOnlyPage() {
    void* page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page == MAP_FAILED ? nullptr : static_cast<char*>(page);
}

// Two threads hand the uncaught-exception handler an exception at once.
void raceUncaughtExceptions() {
    std::atomic<int> ready{0};
    auto race = [&](const char* name) {
        ++ready;
        while (ready.load() < 2) {
        }
        NSGetUncaughtExceptionHandler()(ExceptionRecord(name, "raced", {}, {0x1000, 0x2000}));
    };
    std::thread first(race, "First");
    std::thread second(race, "Second");
    first.join();
    second.join();
}

int crash(const std::string& kind, const std::string& base) {
    if (kind == "null") {
        recordFunction(base, reinterpret_cast<const void*>(&crashByNullDereference));
        crashByNullDereference();
    } else if (kind == "callback-null" || kind == "callback-abort" || kind == "callback-table") {
        thenInCallback = kind.substr(kind.find('-') + 1);
        crashByNullDereference();
    } else if (kind == "patient-null") {
        MachTesting::setThreadAnswerTimeout(60000);
        crashByNullDereference();
    } else if (kind == "writer-null") {
        DZCrashLogWriterTesting::setFaultingAfterThreads(true);
        crashByNullDereference();
    } else if (kind == "abort") {
        crashByAbort();
    } else if (kind == "trap") {
        crashByTrap();
    } else if (kind == "divide") {
        return crashByDivision(0);
    } else if (kind == "bus") {
        return crashPastTruncatedMapping(pastTheEndOfAFile(base));
    } else if (kind == "int3") {
        crashByBreakpoint();
    } else if (kind == "readonly") {
        volatile char* page = readOnlyPage();
        std::ofstream(base + "/page") << reinterpret_cast<uintptr_t>(page) << "\n";
        crashByWriteToReadOnlyPage(page);
    } else if (kind == "cxx") {
        crashByUncaughtCxxException();
    } else if (kind == "overflow") {
        return crashByStackOverflow(0);
    } else if (kind == "exception") {
        NSGetUncaughtExceptionHandler()(
            ExceptionRecord("NSGenericException", "", {}, {0x1111, 0x2222, 0x3333}));
    } else if (kind == "exception-race") {
        raceUncaughtExceptions();
    } else if (kind == "wait" || kind == "wait-server-paused") {
        std::ofstream(base + "/ready") << getpid() << "\n";
        waitToBeEnded();
    } else if (kind == "server-table") {
        faultExceptionServerInsideThePortTable();
        waitToBeEnded();
    } else if (kind == "server-table-null") {
        MachTesting::faultInsideThePortTable(exceptionServerThread);
        crashByNullDereference();
    } else if (kind == "queue-overflow") {
        DispatchQueue::serial("com.quorvane.crash-helper.overflow")->async([] { crashByStackOverflow(0); });
        waitToBeEnded();
    } else if (int count = 0, micros = 0; sscanf(kind.c_str(), "together:%d:%d", &count, &micros) == 2) {
        faultTogether(count, std::chrono::microseconds(micros));
    } else {
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 2;
    const std::string base = argv[1];
    const std::string mode = argv[2];
    const int workers = atoi(argv[3]);
    if (argc > 5) marker = argv[5];
    // A crash test leaves a report, not a core file.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    if (std::string(argv[4]) == "wait-server-paused")
        DZCrashMachExceptionServerTesting::setPausingOnceStarted(true);
    const uint64_t type =
        mode == "mach" ? DZCrashReporterSignalHandlerTypeMach : DZCrashReporterSignalHandlerTypeBSD;
    auto reporter = DZCrashReporter::initWithApplicationIdentifier(
        "com.quorvane.crash-helper", "1", std::nullopt,
        DZCrashReporterConfig::initWithSignalHandlerType(type, 0, true, base));
    if (marker) {
        const DZCrashReporterCallbacks callbacks{0, nullptr, createMarker};
        reporter->setCrashCallbacks(&callbacks);
    }
    Error error;
    const std::vector<thread_t> threadsBefore = threadsNow();
    if (!reporter->enableCrashReporter(&error)) {
        fprintf(stderr, "enable failed: %s\n", error.description.c_str());
        return 3;
    }
    for (const thread_t thread : threadsNow()) {
        if (std::find(threadsBefore.begin(), threadsBefore.end(), thread) == threadsBefore.end()) {
            exceptionServerThread = thread;
        }
    }
    std::ofstream(base + "/server-thread") << exceptionServerThread << " 0\n";
    std::string kind = argv[4];
    // "ids-apart:<crash>": the second half of the workers gets thread ids 16,384 above the first
    // half's, as a process meets once the machine's ids wrap; only where the helper runs in a pid
    // namespace of its own, whose next id it may set.
    const bool idsApart = kind.starts_with("ids-apart:");
    if (idsApart) kind = kind.substr(10);
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) {
        if (idsApart && (i == 0 || i == workers / 2)) {
            std::ofstream next("/proc/sys/kernel/ns_last_pid");
            if (!(next << (i == 0 ? 999 : 999 + 16384) << std::flush)) {
                fprintf(stderr, "the next thread id cannot be set\n");
                _exit(5);
            }
        }
        // A thread the system has no room for is said as such, not reported as a crash of its own.
        try {
            threads.emplace_back([] { parkDeep(3); });
        } catch (const std::system_error& error) {
            fprintf(stderr, "worker thread %d of %d not started: %s\n", i + 1, workers, error.what());
            _exit(4);
        }
    }
    while (parked.load() < workers) std::this_thread::yield();
    // "gone:<crash>": the reporter's directory is removed, as a clean-up of the caches would, first.
    if (kind.starts_with("gone:")) {
        std::filesystem::remove_all(std::filesystem::path(reporter->crashReportDirectory()).parent_path());
        kind = kind.substr(5);
    }
    const int result = crash(kind, base);
    release.store(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&release), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
            0);
    for (auto& thread : threads) thread.join();
    return result;
}
