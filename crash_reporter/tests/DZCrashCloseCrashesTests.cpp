// Crashes as a process meets them: every hardware fault, in both handler modes, on the main thread, on
// a dispatch queue's thread, and on several threads at nearly the same time. Each child is the crash
// helper program, crashing for real.
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "crash_reporter/tests/CrashChild.h"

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
        CrashChild child(std::string("together-") + mode + "-" + std::to_string(faulting));
        const std::string crash = "together:" + std::to_string(faulting) + ":" + std::to_string(spread);
        EXPECT_TRUE(endedBySignal(child.run(mode, kWorkers, crash), SIGSEGV));
        Error error;
        auto report = child.report(&error);
        ASSERT_NE(report, nullptr) << error.description;
        EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
        EXPECT_EQ(crashedThreads(*report), 1u);
        EXPECT_EQ(report->threads().size(),
                  helperOwnThreads(mode) + kWorkers + static_cast<size_t>(faulting));
    }
}

INSTANTIATE_TEST_SUITE_P(ModesAndThreads, DZCrashCloseCrashesTogether,
                         testing::Combine(testing::Values("bsd", "mach"), testing::Values(2, 4)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });
