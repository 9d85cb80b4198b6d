// Crashes as a process meets them: every hardware fault, in both handler modes, on the main thread, on
// a dispatch queue's thread, and on several threads at nearly the same time. Each child is the crash
// helper program, crashing for real.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>

#include "crash_reporter/tests/CrashChild.h"
#include "testing/Eventually.h"
#include "testing/FaultThroughDebugger.h"
#include "testing/MachineWideSlot.h"

namespace {

size_t crashedThreads(const DZCrashReport& report) {
    size_t crashed = 0;
    for (const auto& thread : report.threads()) crashed += thread->crashed() ? 1 : 0;
    return crashed;
}

}  // namespace

TEST(DZCrashCloseCrashes, EveryHardwareFaultEndsTheProcessByItsSignalOnceItsReportIsWritten) {
    struct Case {
        const char* crash;
        int endsBy;
    } cases[] = {
        {"null", SIGSEGV}, {"trap", SIGILL},      {"divide", SIGFPE},    {"bus", SIGBUS},
        {"int3", SIGTRAP}, {"readonly", SIGSEGV}, {"overflow", SIGSEGV},
    };
    for (const char* mode : {"bsd", "mach"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + c.crash);
            CrashChild child(std::string("fault-") + mode + "-" + c.crash);
            const std::string marker = (child.base() / "marker").string();
            EXPECT_TRUE(endedBySignal(child.run(mode, 1, c.crash, marker), c.endsBy));
            EXPECT_TRUE(std::filesystem::exists(marker)) << "the post-crash callback ran";
            Error error;
            auto report = child.report(&error);
            ASSERT_NE(report, nullptr) << error.description;
            EXPECT_EQ(crashedThreads(*report), 1u);
            EXPECT_EQ(report->threads().size(), helperOwnThreads(mode) + 1);
        }
    }
}

// A fault says the same in both modes: its signal, its code and where it lay (nowhere, the faulting
// instruction, or elsewhere: the address of a mapping, which differs from one process to the next).
TEST(DZCrashCloseCrashes, AFaultsSignalCodeAndAddressAreTheSameInBothModes) {
    auto said = [](const DZCrashReport& report) {
        const auto& signal = *report.signalInfo();
        std::string where = "elsewhere";
        if (signal.address() == 0) where = "at 0";
        for (const auto& thread : report.threads()) {
            if (thread->crashed() && !thread->stackFrames().empty() &&
                thread->stackFrames().front()->instructionPointer() == signal.address()) {
                where = "at the faulting instruction";
            }
        }
        return signal.name() + " " + signal.code() + " " + where;
    };
    struct Case {
        const char* crash;
        const char* says;
    } cases[] = {
        {"null", "SIGSEGV SEGV_MAPERR at 0"},
        {"trap", "SIGILL ILL_ILLOPN at the faulting instruction"},
        {"divide", "SIGFPE FPE_INTDIV at the faulting instruction"},
        {"bus", "SIGBUS BUS_ADRERR elsewhere"},
        {"int3", "SIGTRAP TRAP_BRKPT at 0"},
    };
    for (const Case& c : cases) {
        for (const char* mode : {"bsd", "mach"}) {
            SCOPED_TRACE(std::string(mode) + " " + c.crash);
            CrashChild child(std::string("codes-") + mode + "-" + c.crash);
            EXPECT_TRUE(child.run(mode, 0, c.crash));
            Error error;
            auto report = child.report(&error);
            ASSERT_NE(report, nullptr) << error.description;
            EXPECT_EQ(said(*report), c.says);
        }
    }
}

TEST(DZCrashCloseCrashes, AStackOverflowOnADispatchQueuesThreadIsReported) {
    for (const char* mode : {"bsd", "mach"}) {
        SCOPED_TRACE(mode);
        CrashChild child(std::string("queue-overflow-") + mode);
        const std::string marker = (child.base() / "marker").string();
        EXPECT_TRUE(endedBySignal(child.run(mode, 0, "queue-overflow", marker), SIGSEGV));
        EXPECT_TRUE(std::filesystem::exists(marker));
        Error error;
        auto report = child.report(&error);
        ASSERT_NE(report, nullptr) << error.description;
        ASSERT_EQ(crashedThreads(*report), 1u);
        for (const auto& thread : report->threads()) {
            if (thread->crashed()) {
                EXPECT_FALSE(thread->stackFrames().empty());
            }
        }
    }
}

namespace {

// The helper with `workers` parked threads and `faulting` more that fault `spread` microseconds
// apart: it ends by SIGSEGV, with one report that holds every thread and one crashed.
void expectOneCompleteReportOfThreadsFaultingTogether(const std::string& mode, int workers, int faulting,
                                                      int spread) {
    CrashChild child("together-" + mode + "-" + std::to_string(faulting));
    const std::string crash = "together:" + std::to_string(faulting) + ":" + std::to_string(spread);
    EXPECT_TRUE(endedBySignal(child.run(mode, workers, crash), SIGSEGV));
    Error error;
    auto report = child.report(&error);
    ASSERT_NE(report, nullptr) << error.description;
    EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
    EXPECT_EQ(crashedThreads(*report), 1u);
    EXPECT_EQ(report->threads().size(), helperOwnThreads(mode) + static_cast<size_t>(workers + faulting));
}

}  // namespace

// Threads of one process that fault together, or up to 100 ms apart: the first crash owns the
// report, the others wait in it, and the process ends only once the file is whole.
class DZCrashCloseCrashesTogether : public testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(DZCrashCloseCrashesTogether, LeaveOneCompleteReportWithEveryThreadAndOneCrashed) {
    const auto [mode, faulting] = GetParam();
    constexpr int kWorkers = 2;
    constexpr int kSpreadsMicroseconds[] = {0, 2000, 20000, 100000};
    for (int run = 0; run < 20; ++run) {
        const int spread = kSpreadsMicroseconds[run % 4];
        SCOPED_TRACE(testing::Message() << "run " << run << ", " << spread << " us apart");
        expectOneCompleteReportOfThreadsFaultingTogether(mode, kWorkers, faulting, spread);
    }
}

INSTANTIATE_TEST_SUITE_P(ModesAndThreads, DZCrashCloseCrashesTogether,
                         testing::Combine(testing::Values("bsd", "mach"), testing::Values(2, 4)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Threads that fault at the very same moment, more of them than any queue between a fault and its
// handler holds, and (at 100) more than there are ports to wait for answers on: each of 10 runs
// leaves one whole report with every thread in it.
class DZCrashThreadsFaultingAtOnce : public testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(DZCrashThreadsFaultingAtOnce, LeaveOneCompleteReportWithEveryThreadAndOneCrashed) {
    const auto [mode, faulting] = GetParam();
    constexpr int kWorkers = 2;
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        expectOneCompleteReportOfThreadsFaultingTogether(mode, kWorkers, faulting, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(ModesAndThreads, DZCrashThreadsFaultingAtOnce,
                         testing::Combine(testing::Values("bsd", "mach"),
                                          testing::Values(2, 5, 8, 16, 32, 100)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

namespace {

// Starts the helper waiting (as `waiting` says) with `workers` parked threads; its pid once it is
// ready, or -1.
pid_t startWaitingHelper(CrashChild& child, const std::string& mode, int workers,
                         const std::string& waiting = "wait") {
    const pid_t pid =
        child.start({DZCRASH_CRASH_HELPER, child.base().string(), mode, std::to_string(workers), waiting});
    if (pid <= 0) return -1;
    if (!eventually([&] { return std::filesystem::exists(child.base() / "ready"); })) return -1;
    return pid;
}

}  // namespace

// Every thread of the process, the exception server's among them in the Mach mode, made to fault at
// once where it stands, as a debugger can: one whole report, every thread in it.
TEST(DZCrashCloseCrashes, EveryThreadFaultedAtOnceWhereItStandsLeavesOneCompleteReport) {
    constexpr int kWorkers = 4;
    for (const char* mode : {"bsd", "mach"}) {
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(testing::Message() << mode << " run " << run);
            CrashChild child(std::string("debugger-all-") + mode);
            const pid_t pid = startWaitingHelper(child, mode, kWorkers);
            ASSERT_GT(pid, 0);
            const auto faulted = faultThreadsThroughDebugger(pid);
            EXPECT_TRUE(endedBySignal(waitForChild(pid, 60), SIGSEGV));
            ASSERT_FALSE(faulted.empty()) << "the helper could not be traced";
            Error error;
            auto report = child.report(&error);
            ASSERT_NE(report, nullptr) << error.description;
            EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
            EXPECT_EQ(crashedThreads(*report), 1u);
            EXPECT_EQ(report->threads().size(), helperOwnThreads(mode) + kWorkers);
        }
    }
}

// A crash of the thread that handles crashes, in the post-crash callback or in the writer, ends the
// process by its signal, with what was written kept; nothing is left for it to wait on.
TEST(DZCrashCloseCrashes, AFaultOfTheCrashHandlersOwnThreadEndsTheProcessByItsSignal) {
    struct Case {
        const char* crash;
        int endsBy;
        bool wholeReport;  // the fault came after the report was complete
    } cases[] = {
        {"callback-null", SIGSEGV, true},
        {"callback-abort", SIGABRT, true},
        {"writer-null", SIGSEGV, false},
        {"callback-table", SIGSEGV, true},  // as it answers, in the Mach mode
    };
    for (const char* mode : {"bsd", "mach"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + " " + c.crash);
            CrashChild child(std::string("own-thread-") + mode + "-" + c.crash);
            const std::string marker = (child.base() / "marker").string();
            const pid_t pid =
                child.start({DZCRASH_CRASH_HELPER, child.base().string(), mode, "2", c.crash, marker});
            ASSERT_GT(pid, 0);
            // A generous watchdog: a process frozen for good fails here instead of hanging the test.
            EXPECT_TRUE(endedBySignal(waitForChild(pid, 60), c.endsBy));
            const Data file = child.reportFile();
            ASSERT_GT(file.size(), 8u) << "what was written is kept";
            EXPECT_EQ(std::string(file.begin(), file.begin() + 7), "dzcrash");
            if (!c.wholeReport) continue;
            EXPECT_TRUE(std::filesystem::exists(marker));
            Error error;
            auto report = child.report(&error);
            ASSERT_NE(report, nullptr) << error.description;
            EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV") << "the first crash's";
            EXPECT_EQ(crashedThreads(*report), 1u);
        }
    }
}

namespace {

// The helper in the Mach mode with no workers, ended by a fault of the exception server's thread: a
// fault no port can take, which the signal road reports instead, as a signal.
void expectTheServersFaultReportedThroughItsSignal(CrashChild& child, pid_t pid) {
    const auto status = waitForChild(pid, 60);
    EXPECT_TRUE(endedBySignal(status, SIGSEGV)) << "status " << status.value_or(-1);
    Error error;
    auto report = child.report(&error);
    ASSERT_NE(report, nullptr) << error.description;
    EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
    EXPECT_EQ(report->signalInfo()->address(), 0u);
    EXPECT_EQ(report->machExceptionInfo(), nullptr) << "reported as a signal";
    EXPECT_EQ(crashedThreads(*report), 1u);
    EXPECT_EQ(report->threads().size(), helperOwnThreads("mach"));
}

}  // namespace

// The exception server's thread faulting where it waits, as a debugger can make it: just started,
// and idle in its receive (or in the port table around it).
TEST(DZCrashCloseCrashes, AFaultOfTheIdleExceptionServerIsReportedThroughItsSignal) {
    for (const char* waiting : {"wait-server-paused", "wait"}) {
        SCOPED_TRACE(waiting);
        CrashChild child(std::string("idle-server-") + waiting);
        const pid_t pid = startWaitingHelper(child, "mach", 0, waiting);
        ASSERT_GT(pid, 0);
        const auto server = static_cast<pid_t>(child.note("server-thread").first);
        ASSERT_NE(server, 0);
        EXPECT_EQ(faultThreadsThroughDebugger(pid, std::vector<pid_t>{server}), std::vector<pid_t>{server});
        expectTheServersFaultReportedThroughItsSignal(child, pid);
    }
}

// The exception server's thread faulting inside the port table, which it then holds for good: as it
// wakes idle, and as it wakes to take another thread's fault, which waits in the report.
TEST(DZCrashCloseCrashes, AFaultOfTheExceptionServerInsideThePortTableIsReportedThroughItsSignal) {
    for (const char* crash : {"server-table", "server-table-null"}) {
        SCOPED_TRACE(crash);
        CrashChild child(crash);
        const pid_t pid = child.start({DZCRASH_CRASH_HELPER, child.base().string(), "mach", "0", crash});
        ASSERT_GT(pid, 0);
        expectTheServersFaultReportedThroughItsSignal(child, pid);
    }
}

// Thousands of threads: every thread written carries its frames, and a thread is left out only
// once the report's 256 KiB have no room for it. The writer waits for each thread to stop as long as
// it takes here, so that a loaded machine, which may hold a thread back past the 100 ms crash time
// allows, does not take the frames away.
TEST(DZCrashCloseCrashes, EachOfThousandsOfThreadsIsWrittenWithItsFramesWithinTheReportsBound) {
    constexpr int kWorkers = 3000;
    constexpr size_t kBound = 256 * 1024;
    // Copies side by side (a loaded machine, several checkouts) share the kernel's pid_max thread ids
    // (32,768 by default): each takes a turn that leaves room for twice its threads.
    size_t pidMax = 32768;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    const int turns =
        static_cast<int>(std::max<size_t>(1, pidMax / (2 * (helperOwnThreads("mach") + kWorkers))));
    const MachineWideSlot slot("thousands-of-threads", turns, std::chrono::minutes(10));
    ASSERT_TRUE(slot.held()) << "no turn to start thousands of threads came";
    CrashChild child("thousands");
    const auto status = child.run("mach", kWorkers, "patient-null");
    EXPECT_TRUE(endedBySignal(status, SIGSEGV)) << "status " << status.value_or(-1);
    const Data file = child.reportFile();
    EXPECT_LE(file.size(), kBound);
    Error error;
    auto report = child.report(&error);
    ASSERT_NE(report, nullptr) << error.description;
    EXPECT_EQ(crashedThreads(*report), 1u);
    size_t withoutFrames = 0;
    std::string which;
    for (const auto& thread : report->threads()) {
        if (!thread->stackFrames().empty()) continue;
        ++withoutFrames;
        which += " " + std::to_string(thread->threadNumber());
    }
    EXPECT_EQ(withoutFrames, 0u) << "threads" << which << " of " << report->threads().size()
                                 << " have no frames";
    if (report->threads().size() < helperOwnThreads("mach") + kWorkers) {
        // No thread takes 2 KiB: one more would have fitted had there been that much room.
        EXPECT_GT(file.size(), kBound - 2048) << report->threads().size() << " threads";
    }
}

// Threads of one process whose ids lie 16,384 apart, as a process's ids do once the machine's wrap
// while it starts its threads (other processes starting theirs meanwhile): each is suspended for the
// write and written with its frames. The helper runs in a pid namespace of its own, where it can
// choose its threads' ids, under a shell that stands as the namespace's first process; its writer
// waits for each thread as long as it takes, so that only a thread it could not suspend at all goes
// without frames.
TEST(DZCrashCloseCrashes, ThreadsWhoseIdsLieFarApartAreEachWrittenWithTheirFrames) {
    constexpr int kWorkers = 256;
    for (const char* mode : {"bsd", "mach"}) {
        SCOPED_TRACE(mode);
        CrashChild child(std::string("ids-apart-") + mode);
        const pid_t pid =
            child.start({"/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--mount", "--fork",
                         "--mount-proc", "/bin/sh", "-c", "\"$0\" \"$@\"; exit $?", DZCRASH_CRASH_HELPER,
                         child.base().string(), mode, std::to_string(kWorkers), "ids-apart:patient-null"});
        ASSERT_GT(pid, 0);
        const auto status = waitForChild(pid, 120);
        ASSERT_TRUE(status) << "the helper did not end";
        // The namespace's shell ends with the helper's end, which it says as its exit status.
        if (status && WIFEXITED(*status) && WEXITSTATUS(*status) != 128 + SIGSEGV)
            GTEST_SKIP() << "no pid namespace of its own here (exit " << WEXITSTATUS(*status) << ")";
        Error error;
        auto report = child.report(&error);
        ASSERT_NE(report, nullptr) << error.description;
        EXPECT_EQ(crashedThreads(*report), 1u);
        EXPECT_EQ(report->threads().size(), helperOwnThreads(mode) + kWorkers);
        size_t withoutFrames = 0;
        for (const auto& thread : report->threads()) withoutFrames += thread->stackFrames().empty() ? 1 : 0;
        EXPECT_EQ(withoutFrames, 0u) << "of " << report->threads().size() << " threads";
    }
}
