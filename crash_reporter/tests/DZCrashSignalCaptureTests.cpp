/*
 * Crashes child processes in chosen ways and checks the report file each leaves: its header,
 * signal, threads, truncation handling, exceptions and post-crash callback. CrashChild runs a
 * helper and exposes its report path, note records and decoded report. Signal handler registration
 * and enabling stay for the life of a process, so those checks are written as gtest cases that
 * skip unless DZCRASH_SIGNAL_CHILD is set. A parent test then spawns this binary once per case,
 * filtered to that case, and judges it only by its exit code or the signal that ended it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "crash_reporter/DZCrashReporter.h"
#include "crash_reporter/DZCrashSignalHandler.h"
#include "crash_reporter/dzcrash_fatal_signal.h"
#include "crash_reporter/format/testing/ReportFileLayout.h"
#include "crash_reporter/tests/CrashChild.h"
#include "platform/foundation/Exception.h"
#include "testing/DeliberateFault.h"

namespace {

// Set only in spawned children; in the enabling test its value also carries the base directory the
// child must use.
constexpr const char* kChildVariable = "DZCRASH_SIGNAL_CHILD";
// What a child test exits with once everything it checked held: a filter that matched nothing, or a
// child that failed, exits otherwise.
constexpr int kChildPassed = 42;

bool runningAsChild() {
    return std::getenv(kChildVariable) != nullptr;
}

// Returns the crashed thread only when exactly one thread is marked crashed; none, or a second
// one, gives null.
std::shared_ptr<DZCrashReportThreadInfo> onlyCrashedThread(const DZCrashReport& report) {
    std::shared_ptr<DZCrashReportThreadInfo> crashed;
    for (const auto& thread : report.threads()) {
        if (!thread->crashed()) continue;
        if (crashed) return nullptr;
        crashed = thread;
    }
    return crashed;
}

}  // namespace

TEST(DZCrashSignalCapture, EachFatalFaultEndsTheChildByItsSignalAndLeavesADecodableReport) {
    struct Case {
        const char* crash;
        int signal;
        const char* name;
        const char* code;
    } cases[] = {
        {"null", SIGSEGV, "SIGSEGV", "SEGV_MAPERR"}, {"abort", SIGABRT, "SIGABRT", "#0"},
        {"trap", SIGILL, "SIGILL", "ILL_ILLOPN"},    {"divide", SIGFPE, "SIGFPE", "FPE_INTDIV"},
        {"bus", SIGBUS, "SIGBUS", "BUS_ADRERR"},     {"int3", SIGTRAP, "SIGTRAP", "TRAP_BRKPT"},
        {"cxx", SIGABRT, "SIGABRT", "#0"},           {"overflow", SIGSEGV, "SIGSEGV", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.crash);
        CrashChild child(std::string("bsd-") + c.crash);
        // The run adds four threads, so the report must list the helper's own bsd-mode threads
        // plus four.
        EXPECT_TRUE(endedBySignal(child.run("bsd", 4, c.crash), c.signal));
        const Data file = child.reportFile();
        ASSERT_GT(file.size(), 8u);
        EXPECT_EQ(std::string(file.begin(), file.begin() + 7), "dzcrash");
        // The eighth byte is the format version, which must be 1.
        EXPECT_EQ(file[7], 1);
        Error error;
        auto report = child.report(&error);
        ASSERT_NE(report, nullptr) << error.description;
        EXPECT_EQ(report->signalInfo()->name(), c.name);
        // Only the overflow case leaves the code unchecked.
        if (c.code) {
            EXPECT_EQ(report->signalInfo()->code(), c.code);
        }
        // Every thread of the child is reported, not just the crashed one.
        EXPECT_EQ(report->threads().size(), helperOwnThreads("bsd") + 4);
        auto crashed = onlyCrashedThread(*report);
        ASSERT_NE(crashed, nullptr) << "not exactly one crashed thread";
        ASSERT_FALSE(crashed->stackFrames().empty());
        // In bsd mode the capture comes from a signal, so no Mach exception is recorded.
        EXPECT_EQ(report->machExceptionInfo(), nullptr);
        // abort() sends the signal: no fault, so no address (the sender's pid would stand there).
        if (c.signal == SIGABRT) {
            EXPECT_EQ(report->signalInfo()->address(), 0u);
        }
        if (std::string(c.crash) == "null") {
            EXPECT_EQ(report->signalInfo()->address(), 0u);
            // The child records where its crashing function starts and how large it is; the first
            // frame's pc must fall in start plus size, e.g. start 0x1000 with size 0x40 admits
            // 0x1000 through 0x103f.
            const auto [start, size] = child.note("crash-function");
            const uint64_t pc = crashed->stackFrames().front()->instructionPointer();
            EXPECT_GE(pc, start);
            EXPECT_LT(pc, start + size);
        }
    }
}

TEST(DZCrashSignalCapture, ALiveReportIsUserRequestedAndACrashIsNot) {
    CrashChild child("user-requested");
    ASSERT_TRUE(endedBySignal(child.run("bsd", 0, "null"), SIGSEGV));
    const Data file = child.reportFile();
    ASSERT_GT(file.size(), 8u);
    // report_info comes first: its key, its length, then user_requested (field 1) as 0.
    EXPECT_EQ(file[8], 9 << 3 | 2);
    EXPECT_EQ(file[10], 1 << 3);
    EXPECT_EQ(file[11], 0);
}

// The report's directory removed while the process runs is made again at the crash; where the report
// cannot be written for good (a directory stands at its path), the post-crash callback still runs, so
// that what it saves is not lost with the report. In both modes, by a fault.
TEST(DZCrashSignalCapture, ThePostCrashCallbackRunsAlsoWhenNoReportCanBeWritten) {
    struct Case {
        const char* what;
        const char* crash;
        bool blockReport;
        bool reportWritten;
    } cases[] = {{"written", "null", false, true},
                 {"its directory removed while running", "gone:null", false, true},
                 {"blocked by a directory", "null", true, false}};
    // Each case runs once in each capture mode, so the callback's guarantee is checked for both.
    for (const char* mode : {"bsd", "mach"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(mode) + ", " + c.what);
            CrashChild child(std::string(mode) + "-callback");
            // The marker path is passed to the child, whose post-crash callback creates it; its
            // existence afterwards proves the callback ran.
            const std::string marker = (child.base() / "marker").string();
            // As root nothing is refused for its permissions; a directory where the file should be is.
            if (c.blockReport) std::filesystem::create_directories(child.reportPath());
            EXPECT_TRUE(endedBySignal(child.run(mode, 0, c.crash, marker), SIGSEGV));
            EXPECT_TRUE(std::filesystem::exists(marker)) << "the callback ran";
            // A report is expected as a regular file exactly when nothing blocked its path.
            EXPECT_EQ(std::filesystem::is_regular_file(child.reportPath()), c.reportWritten);
            if (!c.reportWritten) continue;
            Error error;
            const auto report = child.report(&error);
            ASSERT_NE(report, nullptr) << error.description;
            EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
            EXPECT_NE(onlyCrashedThread(*report), nullptr);
        }
    }
}

// A report cut at any byte (a full disk, a kill during the write) says it was cut, in one text, and
// gives what reads of it: the signal comes right after the fixed sections, so every cut after it
// reads with the signal and the threads and images written whole before the cut. No cut reads as
// whole, also one between two whole fields: the writer ends the report with a mark.
TEST(DZCrashSignalCapture, AReportCutAtAnyByteReadsFromItsSignalOnAndSaysItWasCut) {
    for (const char* mode : {"bsd", "mach"}) {
        SCOPED_TRACE(mode);
        CrashChild child(std::string(mode) + "-cut");
        // Four extra threads give the report several thread fields, so cuts between them can be
        // counted.
        ASSERT_TRUE(endedBySignal(child.run(mode, 4, "null"), SIGSEGV));
        const Data file = child.reportFile();
        // Each entry pairs a top-level field number with the byte offset where that field ends in
        // the file.
        const auto ends = topLevelFieldEnds(file);
        const auto signal =
            std::find_if(ends.begin(), ends.end(), [](const auto& end) { return end.first == 6; });
        const auto firstThread =
            std::find_if(ends.begin(), ends.end(), [](const auto& end) { return end.first == 3; });
        ASSERT_NE(signal, ends.end());
        ASSERT_NE(firstThread, ends.end());
        EXPECT_LT(signal - ends.begin(), firstThread - ends.begin()) << "the signal comes before the threads";
        const size_t signalEnd = signal->second;
        // Field 11 is the end mark, and it must be the last field written.
        ASSERT_EQ(ends.back().first, 11u) << "the end mark comes last";

        size_t read = 0, setAside = 0;
        // Every prefix shorter than the whole file is tried, from empty up to one byte short.
        for (size_t cut = 0; cut < file.size(); ++cut) {
            const Data prefix(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut));
            Error cutError;
            const auto report = DZCrashReport::initWithTruncatedData(prefix, &cutError);
            // A cut before the signal ends is refused by both decoders, with the same description.
            if (cut < signalEnd) {
                Error error;
                ASSERT_EQ(DZCrashReport::initWithData(prefix, &error), nullptr) << "cut at " << cut;
                ASSERT_EQ(error.description, "Could not decode truncated crash log") << "cut at " << cut;
                ASSERT_EQ(report, nullptr) << "cut at " << cut;
                ASSERT_EQ(cutError.description, "Could not decode truncated crash log") << "cut at " << cut;
                ++setAside;
                continue;
            }
            Error error;
            // Even past the signal, the strict decoder refuses every prefix, because the end mark
            // is missing.
            ASSERT_EQ(DZCrashReport::initWithData(prefix, &error), nullptr) << "cut at " << cut;
            ASSERT_EQ(error.description, "Could not decode truncated crash log") << "cut at " << cut;
            ASSERT_NE(report, nullptr) << "cut at " << cut << ": " << cutError.description;
            ASSERT_TRUE(report->isTruncated());
            ASSERT_EQ(report->signalInfo()->name(), "SIGSEGV") << "cut at " << cut;
            size_t wholeThreads = 0;
            // A thread counts only if its field ends at or before the cut, so a partly written
            // thread is dropped.
            for (const auto& [field, end] : ends) wholeThreads += field == 3 && end <= cut;
            ASSERT_EQ(report->threads().size(), wholeThreads) << "cut at " << cut;
            ++read;
        }
        // Every cut is counted once, either read or set aside, and more cuts read than are
        // refused.
        EXPECT_EQ(read + setAside, file.size());
        EXPECT_GT(read, setAside);
        // Only the full file, with its end mark, decodes as not truncated.
        const auto whole = DZCrashReport::initWithData(file);
        ASSERT_NE(whole, nullptr);
        EXPECT_FALSE(whole->isTruncated());
    }
}

TEST(DZCrashSignalCapture, AnUncaughtExceptionIsWrittenWithItsReasonAndReturnAddresses) {
    CrashChild child("exception");
    EXPECT_TRUE(endedBySignal(child.run("bsd", 0, "exception"), SIGABRT));
    auto report = child.report();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->signalInfo()->name(), "SIGABRT");
    ASSERT_TRUE(report->hasExceptionInfo());
    // The child throws this exception with an empty reason and three return addresses of its
    // choosing; they must come back unchanged and in order.
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "NSGenericException");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "");
    ASSERT_TRUE(report->exceptionInfo()->stackFrames().has_value());
    std::vector<uint64_t> pcs;
    for (const auto& frame : *report->exceptionInfo()->stackFrames())
        pcs.push_back(frame->instructionPointer());
    EXPECT_EQ(pcs, (std::vector<uint64_t>{0x1111, 0x2222, 0x3333}));
}

// Two threads throw at once in the child; only one report results, naming either exception, with
// the two frames its thrower gave.
TEST(DZCrashSignalCapture, TwoThreadsWithUncaughtExceptionsAtOnceGiveOneReport) {
    CrashChild child("exception-race");
    EXPECT_TRUE(endedBySignal(child.run("bsd", 0, "exception-race"), SIGABRT));
    auto report = child.report();
    ASSERT_NE(report, nullptr);
    ASSERT_TRUE(report->hasExceptionInfo());
    const std::string name = report->exceptionInfo()->exceptionName();
    EXPECT_TRUE(name == "First" || name == "Second") << name;
    EXPECT_EQ(report->exceptionInfo()->stackFrames()->size(), 2u);
}

// ---- Registration, each in a child of its own: handlers stay for the life of a process ----

namespace {

// Atomics, because the handlers that write them run inside signal delivery.
std::atomic<int> previousCalls{0};
std::atomic<int> previousSignal{0};
std::atomic<uintptr_t> previousAddress{1};
std::atomic<bool> chainAnswer{false};

// Exits with the pass code only when called as a full SA_SIGINFO handler for a SIGSEGV at address
// 0 with a context; any other call exits 1.
void previousWithInfo(int signal, siginfo_t* info, void* uap) {
    if (signal == SIGSEGV && info && info->si_signo == SIGSEGV && info->si_addr == nullptr && uap) {
        _exit(kChildPassed);
    }
    _exit(1);
}

void previousPlain(int signal) {
    ++previousCalls;
    previousSignal.store(signal);
}

// Records whether the next handler in the chain reported the signal handled, and answers the same.
bool passDownTheChain(int signal, siginfo_t* info, ucontext_t* uap, void*,
                      dzcrash_signal_handler_callback* next) {
    chainAnswer.store(dzcrash_signal_handler_next(next, signal, info, uap));
    return chainAnswer.load();
}

// Installs a plain handler, without SA_SIGINFO, and with no signals blocked while it runs.
void install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

TEST(DZCrashSignalHandlerChild, RegisteringTwiceInstallsTheEntryOnceOverTheFirstPreviousAction) {
    if (!runningAsChild()) GTEST_SKIP() << "runs as a child process only";
    struct sigaction before {};
    before.sa_sigaction = previousWithInfo;
    before.sa_flags = SA_SIGINFO;
    sigemptyset(&before.sa_mask);
    // The handler from before is installed first, so registration must record it as the previous
    // action.
    ASSERT_EQ(sigaction(SIGSEGV, &before, nullptr), 0);
    auto handler = DZCrashSignalHandler::sharedHandler();
    ASSERT_NE(handler, nullptr);
    ASSERT_TRUE(handler->registerHandlerWithSignal(SIGSEGV));
    ASSERT_TRUE(handler->registerHandlerWithSignal(SIGSEGV));

    struct sigaction current {};
    sigaction(SIGSEGV, nullptr, &current);
    EXPECT_EQ(current.sa_sigaction, &dzcrash_signal_entry);
    // The entry runs on the alternate stack with full signal info; the alternate stack must be
    // 65536 bytes.
    EXPECT_EQ(current.sa_flags & (SA_ONSTACK | SA_SIGINFO), SA_ONSTACK | SA_SIGINFO);
    stack_t alternate{};
    sigaltstack(nullptr, &alternate);
    EXPECT_EQ(alternate.ss_size, 65536u);
    // Failures are reported with exit 1 before faulting, so the crash cannot hide them.
    if (testing::Test::HasFailure()) _exit(1);
    // Had the second registration recorded the entry itself as the previous action, the chain would
    // call itself until the stack ran out; the handler from before exits the child instead.
    storeThroughNull();
}

TEST(DZCrashSignalHandlerChild, AnIgnoredSignalPassedDownTheChainIsHandledAndNotRaisedAgain) {
    if (!runningAsChild()) GTEST_SKIP() << "runs as a child process only";
    // SIGUSR1 is ignored before registration; passing it down the chain must count as handled and
    // must not raise it again.
    install(SIGUSR1, SIG_IGN);
    install(SIGUSR2, previousPlain);
    auto handler = DZCrashSignalHandler::sharedHandler();
    ASSERT_TRUE(handler->registerHandlerForSignal(SIGUSR1, passDownTheChain, nullptr));
    ASSERT_TRUE(raise(SIGUSR1) == 0);
    EXPECT_TRUE(chainAnswer.load());
    // A plain previous handler gets the signal's number, and the signal counts as handled.
    ASSERT_TRUE(handler->registerHandlerWithSignal(SIGUSR2));
    ASSERT_TRUE(raise(SIGUSR2) == 0);
    EXPECT_EQ(previousCalls.load(), 1);
    EXPECT_EQ(previousSignal.load(), SIGUSR2);
    // Reaching this line without failures is the only way to the pass code.
    _exit(testing::Test::HasFailure() ? 1 : kChildPassed);
}

TEST(DZCrashSignalHandlerChild, ThePassThroughAloneOverTheDefaultActionRaisesTheSignalAgain) {
    if (!runningAsChild()) GTEST_SKIP() << "runs as a child process only";
    // Over the default action the pass-through re-raises SIGUSR1, so the child must die by it and
    // never reach the exit below.
    install(SIGUSR1, SIG_DFL);
    ASSERT_TRUE(DZCrashSignalHandler::sharedHandler()->registerHandlerWithSignal(SIGUSR1));
    raise(SIGUSR1);
    _exit(1);
}

TEST(DZCrashSignalHandlerChild, ASignalThatCannotBeCaughtFailsItsRegistration) {
    if (!runningAsChild()) GTEST_SKIP() << "runs as a child process only";
    Error error;
    // SIGKILL cannot be caught, so sigaction fails and the error must carry the operating-system
    // code.
    EXPECT_FALSE(DZCrashSignalHandler::sharedHandler()->registerHandlerWithSignal(SIGKILL, &error));
    EXPECT_EQ(error.domain, DZCrashReporterErrorDomain);
    EXPECT_EQ(error.code, DZCrashReporterErrorOperatingSystem);
    EXPECT_EQ(error.description, "Failed to register signal handler");
    _exit(testing::Test::HasFailure() ? 1 : kChildPassed);
}

TEST(DZCrashSignalHandler, RegistrationsBehaveAsTheirChildrenShow) {
    struct Case {
        const char* test;
        int exitCode;  // or 0 when the child must end by `signal`
        int signal;
    } cases[] = {
        {"RegisteringTwiceInstallsTheEntryOnceOverTheFirstPreviousAction", kChildPassed, 0},
        {"AnIgnoredSignalPassedDownTheChainIsHandledAndNotRaisedAgain", kChildPassed, 0},
        {"ThePassThroughAloneOverTheDefaultActionRaisesTheSignalAgain", 0, SIGUSR1},
        {"ASignalThatCannotBeCaughtFailsItsRegistration", kChildPassed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.test);
        // Each case runs alone in a fresh child of this binary, filtered to its own test, with
        // output suppressed.
        const auto status = waitForChild(
            spawnThisTestBinary(std::string("DZCrashSignalHandlerChild.") + c.test,
                                {.environment = {std::string(kChildVariable) + "=1"}, .quiet = true}));
        if (c.signal) {
            EXPECT_TRUE(endedBySignal(status, c.signal));
        } else {
            EXPECT_TRUE(exitedWith(status, c.exitCode));
        }
    }
}

// ---- Enabling ----

TEST(DZCrashReporterEnableChild, EnablesOnceWithItsDirectoriesAndThenRefuses) {
    // The variable's value is the base directory the parent created for this child.
    if (!runningAsChild()) GTEST_SKIP() << "runs as a child process only";
    const std::filesystem::path base = std::getenv(kChildVariable);
    auto config = DZCrashReporterConfig::initWithSignalHandlerType(0, 0, true, base.string());
    // Two reporters share one configuration; the first's identifier "a/b" must give the directory
    // name "a_b".
    auto first = DZCrashReporter::initWithApplicationIdentifier("a/b", "1", std::nullopt, config);
    auto second = DZCrashReporter::initWithApplicationIdentifier("c", "1", std::nullopt, config);
    Error error;
    ASSERT_TRUE(first->enableCrashReporterAndReturnError(&error)) << error.description;
    EXPECT_EQ(std::filesystem::path(first->crashReportDirectory()).filename(), "a_b");
    struct stat status {};
    ASSERT_EQ(stat(first->queuedCrashReportDirectory().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    // The queued reports directory must be created with permissions 0755.
    EXPECT_EQ(status.st_mode & 07777, 0755u);

    struct sigaction current {};
    // Enabling installs the entry for every fatal signal in the list, and the uncaught exception
    // handler too.
    for (int signal : kDZCrashFatalSignals) {
        sigaction(signal, nullptr, &current);
        EXPECT_EQ(current.sa_sigaction, &dzcrash_signal_entry) << signal;
    }
    EXPECT_EQ(NSGetUncaughtExceptionHandler(), &dzcrash_uncaught_nsexception_handler);

    // After one reporter is enabled, every further enable fails as busy, even for the reporter
    // already enabled.
    for (const auto& reporter : {second, first}) {
        Error again;
        EXPECT_FALSE(reporter->enableCrashReporter(&again));
        EXPECT_EQ(again.domain, DZCrashReporterErrorDomain);
        EXPECT_EQ(again.code, DZCrashReporterErrorResourceBusy);
        EXPECT_EQ(again.description, "A DZCrashReporter instance has already been enabled");
    }
    // Version 0 callbacks are valid, yet setting them after enabling throws.
    const DZCrashReporterCallbacks callbacks{0, nullptr, nullptr};
    try {
        first->setCrashCallbacks(&callbacks);
        ADD_FAILURE() << "callbacks set after enabling";
    } catch (const Exception& exception) {
        EXPECT_EQ(exception.name(), DZCrashReporterException);
        EXPECT_EQ(exception.reason(), "The crash reporter has already been enabled");
    }

    // A file written at the report path counts as pending until purged.
    std::ofstream(first->crashReportPath()) << "report";
    EXPECT_TRUE(first->hasPendingCrashReport());
    EXPECT_TRUE(first->purgePendingCrashReport());
    EXPECT_FALSE(first->hasPendingCrashReport());
    _exit(testing::Test::HasFailure() ? 1 : kChildPassed);
}

TEST(DZCrashReporterEnable, EnablesOnceWithItsDirectoriesAndThenRefuses) {
    CrashChild directory("enable");
    // The parent passes the scratch base through the variable and expects only the pass code back.
    const auto status = waitForChild(spawnThisTestBinary(
        "DZCrashReporterEnableChild.EnablesOnceWithItsDirectoriesAndThenRefuses",
        {.environment = {std::string(kChildVariable) + "=" + directory.base().string()}, .quiet = true}));
    EXPECT_TRUE(exitedWith(status, kChildPassed));
}

TEST(DZCrashReporterEnable, CallbacksOfAnotherVersionAreFatal) {
    auto reporter = DZCrashReporter::initWithApplicationIdentifier("v", "1", std::nullopt, nullptr);
    // Any version but 0 ends the process through a failed assertion on the callbacks' version.
    const DZCrashReporterCallbacks callbacks{1, nullptr, nullptr};
    EXPECT_DEATH(reporter->setCrashCallbacks(&callbacks), "callbacks->version == 0");
}
