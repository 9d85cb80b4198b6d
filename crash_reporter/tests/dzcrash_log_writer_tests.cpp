/*
 * Tests of the crash log writer: each test writes a report file for the calling thread, decodes
 * it, and checks what the decoded report holds. SetUp initializes the writer with the symbol-table
 * strategy, and a test may call setUp again to start over with another strategy. writeReport
 * captures the calling thread's state, writes to the scratch file, checks the result and decodes
 * the file. The same writer and scratch file serve every write in a test, so a later write
 * replaces the earlier file.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "crash_reporter/async/dzcrash_async.h"
#include "crash_reporter/dzcrash_log_writer.h"
#include "crash_reporter/format/DZCrashReport.h"
#include "crash_reporter/format/dzcrash_report_file.h"
#include "crash_reporter/tests/WriterTesting.h"
#include "platform/mach/testing/MachTesting.h"
#include "platform/mach/testing/WorkerThreads.h"

namespace {

// Signal 11, code 1, with the flag set, at address 0x10 and with no mach exception; the first test
// shows that with the flag set, 11 is named from the table.
const dzcrash_log_writer_signal kSegv{{11, 1, true}, 0x10, nullptr};

class LogWriter : public testing::Test {
  protected:
    void SetUp() override { setUp(DZCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE); }
    // Releasing first lets a test replace the writer made by SetUp; on the first call it runs on
    // the zero-initialized writer_.
    void setUp(uint32_t strategy) {
        dzcrash_log_writer_release(&writer_);
        // The application facts checked later come from here: the identifier, the version "7", and
        // the marketing version, which reads back as an empty string.
        ASSERT_EQ(dzcrash_log_writer_init(&writer_, "com.example.writer", "7", nullptr, strategy, false),
                  DZCRASH_ESUCCESS);
    }
    void TearDown() override { dzcrash_log_writer_release(&writer_); }

    // The report of the calling thread as crashed thread, written to a file and decoded.
    std::shared_ptr<DZCrashReport> writeReport(const dzcrash_log_writer_signal& signal = kSegv,
                                               Error* error = nullptr) {
        // The write happens inside the callback so that the state passed describes this thread as
        // it runs now; the result is kept in result_ for the check after the callback returns.
        withCurrentState([&](const dzcrash_async_thread_state* state) {
            result_ = dzcrash_write_report_file(&writer_, report_.path().c_str(), dzcrash_shared_image_list(),
                                                dzcrash_thread_self(), state, &signal);
        });
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value; the file is decoded even after a failed write.
        EXPECT_EQ(result_, DZCRASH_ESUCCESS);
        // A report that does not decode gives nullptr, which each caller asserts against.
        return DZCrashReport::initWithData(report_.contents(), error);
    }

    // The first thread marked as crashed, or nullptr when no thread is marked.
    static std::shared_ptr<DZCrashReportThreadInfo> crashedThread(const DZCrashReport& report) {
        for (const auto& thread : report.threads()) {
            if (thread->crashed()) return thread;
        }
        return nullptr;
    }

    PatientSuspensions patience_;
    dzcrash_log_writer_state writer_{};
    ScratchReport report_;
    // Starting at EUNKNOWN makes the check in writeReport fail if the write never ran.
    dzcrash_error_t result_ = DZCRASH_EUNKNOWN;
};

// Known signals and codes take their table names, and others are written as "#" and the number:
// signal 40 with code 9 gives "#40" and "#9", a known signal with unknown code 77 gives "#77", and
// a negative code gives "#-3".
TEST_F(LogWriter, SignalsAndCodesAreNamedFromTheTablesOrByNumber) {
    struct Case {
        dzcrash_log_writer_signal signal;
        const char* name;
        const char* code;
    } cases[] = {
        {{{5, 2, true}, 0, nullptr}, "SIGTRAP", "TRAP_TRACE"},
        {{{11, 1, true}, 0, nullptr}, "SIGSEGV", "SEGV_MAPERR"},
        {{{40, 9, false}, 0, nullptr}, "#40", "#9"},
        // A host signal without a report number is never written under the report's signal 11.
        {{{11, 1, false}, 0, nullptr}, "#11", "#1"},
        {{{11, 77, true}, 0, nullptr}, "SIGSEGV", "#77"},
        {{{6, -3, true}, 0, nullptr}, "SIGABRT", "#-3"},
    };
    // Each case rewrites the same scratch file, so every check reads only that case's report.
    for (const Case& c : cases) {
        auto report = writeReport(c.signal);
        ASSERT_NE(report, nullptr) << c.name;
        EXPECT_EQ(report->signalInfo()->name(), c.name);
        EXPECT_EQ(report->signalInfo()->code(), c.code);
    }
}

TEST_F(LogWriter, AReportCarriesTheSetUpFactsAndOneCrashedThreadWithRegistersFirst) {
    // Two codes, given with the count 2; -2 reads back as an unsigned 64-bit value.
    const int64_t codes[] = {1, -2};
    const dzcrash_log_writer_mach_exception mach{1, codes, 2};
    const dzcrash_log_writer_signal signal{{10, 2, true}, 0xdead, &mach};
    auto report = writeReport(signal);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->applicationInfo()->applicationIdentifier(), "com.example.writer");
    EXPECT_EQ(report->applicationInfo()->applicationVersion(), "7");
    EXPECT_EQ(report->applicationInfo()->applicationMarketingVersion(), std::optional<std::string>(""));
    EXPECT_EQ(report->processInfo()->processID(), getpid());
    // The expected path is the target of the /proc/self/exe link.
    EXPECT_EQ(report->processInfo()->processPath(), std::filesystem::read_symlink("/proc/self/exe").string());
    EXPECT_EQ(report->signalInfo()->address(), 0xdeadu);
    ASSERT_NE(report->machExceptionInfo(), nullptr);
    EXPECT_EQ(report->machExceptionInfo()->codes(), (std::vector<uint64_t>{1, static_cast<uint64_t>(-2)}));
    ASSERT_TRUE(report->uuidRef().has_value());
    auto crashed = crashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    // The crashed thread carries 21 registers, from rip to gs, and its first frame starts at the
    // rip value.
    EXPECT_EQ(crashed->registers().size(), 21u);
    EXPECT_EQ(crashed->registers().front()->registerName(), "rip");
    EXPECT_EQ(crashed->registers().back()->registerName(), "gs");
    EXPECT_GE(crashed->stackFrames().size(), 2u);
    EXPECT_EQ(crashed->stackFrames().front()->instructionPointer(),
              crashed->registers().front()->registerValue());
    // Without an exception or custom data set, neither shows in the report.
    EXPECT_FALSE(report->hasExceptionInfo());
    EXPECT_FALSE(report->customData().has_value());
}

TEST_F(LogWriter, CustomDataStoredAfterSetUpComesBackByteForByte) {
    // Zero bytes at the start and in the middle show the length comes from the size passed and not
    // from a terminator.
    const uint8_t bytes[] = {0x00, 0xff, 0x10, 0x00, 0x7f};
    dzcrash_log_writer_store_custom_data(&writer_, bytes, sizeof(bytes));
    auto report = writeReport();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->customData(), Data(bytes, bytes + sizeof(bytes)));
}

// Room for the end mark is kept before anything else: custom data as large as the report holds
// still leaves a whole report, marked as such.
TEST_F(LogWriter, TheLargestCustomDataTheReportHoldsStillLeavesRoomForItsEndMark) {
    setUp(0);
    // Decoding with initWithTruncatedData still gives a report when the file was cut short, so
    // this only asks whether the custom data made it in.
    const auto customDataWritten = [&](size_t length) {
        dzcrash_log_writer_store_custom_data(&writer_, Data(length, 0x5A).data(), length);
        writeReport();
        const auto report = DZCrashReport::initWithTruncatedData(report_.contents());
        return report && report->customData().has_value();
    };
    // Binary search: fits is always a length that was written and tooLarge one that was not, and
    // the loop stops when they are one apart. The first probe is half the file limit.
    size_t fits = 0, tooLarge = kDZCrashReportFileLimit;
    while (tooLarge - fits > 1) {
        const size_t middle = (fits + tooLarge) / 2;
        (customDataWritten(middle) ? fits : tooLarge) = middle;
    }
    // Custom data may take more than half the file, which also keeps fits - 8 below from wrapping
    // around.
    ASSERT_GT(fits, kDZCrashReportFileLimit / 2);
    ASSERT_TRUE(customDataWritten(fits));
    Error error;
    const auto report = DZCrashReport::initWithData(report_.contents(), &error);
    ASSERT_NE(report, nullptr) << error.description;
    EXPECT_EQ(report->customData()->size(), fits);
    // Around that size, where custom data written or not may fill the mark's room, every report
    // reads whole.
    for (size_t near = fits - 8; near <= fits + 8; ++near) {
        SCOPED_TRACE(near);
        customDataWritten(near);
        EXPECT_NE(DZCrashReport::initWithData(report_.contents(), &error), nullptr) << error.description;
    }
}

TEST_F(LogWriter, ADeepStackIsCutAt512Frames) {
    // Symbols would only make the walk slower here.
    setUp(0);
    std::shared_ptr<DZCrashReport> report;
    // The report is written 600 calls deep, so the walk meets more frames than the limit allows.
    recurseThen(600, [&] {
        report = writeReport();
        return 0;
    });
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(crashedThread(*report)->stackFrames().size(), kDZCrashLogWriterMaxFrames);
}

TEST_F(LogWriter, AnExceptionKeepsAtMost512ReturnAddressesInOrder) {
    std::vector<uint64_t> addresses;
    // Addresses from 0x1000 up; only the first 512 are kept, ending at 0x1000 + 511.
    for (uint64_t i = 0; i < 600; ++i) addresses.push_back(0x1000 + i);
    dzcrash_log_writer_set_exception(&writer_, ExceptionRecord("NSGenericException", "", {}, addresses));
    auto report = writeReport();
    ASSERT_NE(report, nullptr);
    ASSERT_TRUE(report->hasExceptionInfo());
    EXPECT_EQ(report->exceptionInfo()->exceptionName(), "NSGenericException");
    EXPECT_EQ(report->exceptionInfo()->exceptionReason(), "");
    const auto& frames = *report->exceptionInfo()->stackFrames();
    ASSERT_EQ(frames.size(), kDZCrashLogWriterMaxFrames);
    EXPECT_EQ(frames.front()->instructionPointer(), 0x1000u);
    EXPECT_EQ(frames.back()->instructionPointer(), 0x1000u + 511);
}

TEST_F(LogWriter, ASecondExceptionIsFatal) {
    dzcrash_log_writer_set_exception(&writer_, ExceptionRecord("First", "reason"));
    // The second set runs in a child process, which must die with a message naming the failed
    // condition.
    EXPECT_DEATH(dzcrash_log_writer_set_exception(&writer_, ExceptionRecord("Second", "reason")),
                 "has_exception == false");
}

TEST_F(LogWriter, ManyDeepThreadsStayWithinTheLimitAndStillDecode) {
    // Skipped where parked threads cannot be suspended for their stacks to be read.
    if (!kParkedThreadsCanBeSuspended) GTEST_SKIP() << kParkedThreadsCannotBeSuspended;
    // Without symbols each frame takes about ten bytes: 64 threads of 500 frames need far more room
    // than the file has.
    setUp(0);
    // 64 threads, each parked 500 calls deep.
    ParkedThreads parked(64, 500);
    // 600 copies of one address, so the exception alone passes the frame limit.
    std::vector<uint64_t> addresses(600, reinterpret_cast<uint64_t>(&recurseThen));
    dzcrash_log_writer_set_exception(&writer_, ExceptionRecord("Big", "stack", {}, addresses));
    Error error;
    auto report = writeReport(kSegv, &error);
    ASSERT_NE(report, nullptr) << error.description;
    // The file stays within the limit, and the strict decode above shows it still reads whole.
    EXPECT_LE(report_.contents().size(), kDZCrashReportFileLimit);
    auto crashed = crashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    EXPECT_GE(crashed->stackFrames().size(), 2u);
    EXPECT_EQ(report->signalInfo()->name(), "SIGSEGV");
    EXPECT_GT(report->images().size(), 1u);
    EXPECT_TRUE(report->hasExceptionInfo());
    // Not every thread fitted, and those that did are numbered as written.
    EXPECT_LT(report->threads().size(), 64u);
    // Thread numbers run 0, 1, 2 and so on with no gaps.
    for (size_t i = 0; i < report->threads().size(); ++i) {
        EXPECT_EQ(report->threads()[i]->threadNumber(), static_cast<int64_t>(i));
    }
}

TEST_F(LogWriter, AnUnreadableThreadListStillGivesTheCrashedThread) {
    // Reading the task's thread list fails while this is set. Because writeReport only uses
    // EXPECT, the reset below always runs.
    MachTesting::setTaskThreadsFailing(true);
    auto report = writeReport();
    MachTesting::setTaskThreadsFailing(false);
    ASSERT_NE(report, nullptr);
    // Only the crashed thread, taken from the state passed in, is written.
    ASSERT_EQ(report->threads().size(), 1u);
    EXPECT_TRUE(report->threads()[0]->crashed());
    EXPECT_GE(report->threads()[0]->stackFrames().size(), 2u);
}

// A file that cannot be opened for good is an output error; directories that went missing since the
// reporter made them are made again, and the report written.
TEST_F(LogWriter, AnUnopenableFileIsAnOutputErrorAndMissingDirectoriesAreMadeAgain) {
    const std::filesystem::path base = scratchDirectory() / ("unopenable-" + std::to_string(getpid()));
    std::filesystem::remove_all(base);
    // This makes the first report path a directory.
    std::filesystem::create_directories(base / "a directory in its place" / "report");
    // This makes the second path's parent a regular file.
    std::ofstream(base / "a file for its directory") << "x";
    for (const auto& path :
         {base / "a directory in its place" / "report", base / "a file for its directory" / "report"}) {
        SCOPED_TRACE(path.string());
        // No thread state is passed for these writes.
        EXPECT_EQ(dzcrash_write_report_file(&writer_, path.c_str(), dzcrash_shared_image_list(),
                                            dzcrash_thread_self(), nullptr, &kSegv),
                  DZCRASH_EINTERNAL);
    }
    const std::filesystem::path missing = base / "gone" / "and gone" / "report";
    // Every directory on this path is missing before the write, and the write must make them.
    EXPECT_EQ(dzcrash_write_report_file(&writer_, missing.c_str(), dzcrash_shared_image_list(),
                                        dzcrash_thread_self(), nullptr, &kSegv),
              DZCRASH_ESUCCESS);
    // More than 8 bytes shows the report itself was written, not just an empty file.
    EXPECT_GT(std::filesystem::file_size(missing), 8u);
    std::filesystem::remove_all(base);
}

}  // namespace
