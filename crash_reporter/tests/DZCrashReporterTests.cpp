/*
 * Tests the crash reporter's live reports, its report directories, its pending-report file and its
 * configuration, all within this process. A fixture points QUORVANE_HOME at a scratch directory
 * named by the process id, so every reporter it builds keeps its files there. Each test starts
 * from an empty directory and removes it afterwards. Live reports are decoded twice: their outer
 * protobuf message is checked for the user-requested flag, and DZCrashReport is checked for
 * threads, registers and images.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "crash_reporter/DZCrashReporter.h"
#include "crash_reporter/async/dzcrash_async.h"
#include "crash_reporter/dzcrash.pb-c.h"
#include "crash_reporter/format/DZCrashReport.h"
#include "crash_reporter/format/dzcrash_report_file.h"
#include "crash_reporter/tests/WriterTesting.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/SystemLog.h"
#include "platform/mach/testing/WorkerThreads.h"
#include "testing/EnvironmentOverride.h"

// Exported, so that dladdr names the function a live report's address lies in.
[[gnu::noinline]] std::optional<Data> liveReportOfTheCallingThread(DZCrashReporter& reporter) {
    // The report names the calling thread, so the frame of this function is the one whose address
    // the report records as the signal's address.
    auto data = reporter.generateLiveReportWithThread(dzcrash_thread_self());
    // Code after the call keeps the compiler from making it a tail jump, so the recorded address
    // stays inside this function and dladdr resolves it to this function's start.
    asm volatile("" ::: "memory");
    return data;
}

namespace {

// Every reporter made in a test sees the per-process scratch home set in SetUp; the environment
// override and the other members live as long as the test.
class CrashReporterTest : public testing::Test {
  protected:
    void SetUp() override {
        home_ = scratchDirectory() / ("reporter-home-" + std::to_string(getpid()));
        // Leftovers from an earlier run with the same process id are removed first, so each test
        // begins with no pending or queued reports.
        std::filesystem::remove_all(home_);
        environment_.set("QUORVANE_HOME", home_.c_str());
    }
    void TearDown() override { std::filesystem::remove_all(home_); }

    std::shared_ptr<DZCrashReporter> reporter(std::optional<std::string> marketingVersion = "1.0",
                                              std::string identifier = "com.example.reporter") {
        return DZCrashReporter::initWithApplicationIdentifier(identifier, "42", std::move(marketingVersion),
                                                              DZCrashReporterConfig::defaultConfiguration());
    }

    // Counts the temporary files a live report leaves under home/tmp; the error_code overload
    // turns a missing directory into an empty loop, giving 0.
    size_t liveReportFilesLeft() const {
        size_t count = 0;
        std::error_code code;
        for (const auto& entry : std::filesystem::directory_iterator(home_ / "tmp", code)) {
            if (entry.path().filename().string().starts_with("live_crash_report.")) ++count;
        }
        return count;
    }

    // Returns the first thread marked as crashed, or null when none is.
    static std::shared_ptr<DZCrashReportThreadInfo> crashedThread(const DZCrashReport& report) {
        for (const auto& thread : report.threads()) {
            if (thread->crashed()) return thread;
        }
        return nullptr;
    }

    // Skips the fixed file header and unpacks the rest as the protobuf report; a message that
    // fails to unpack, or has no report_info, counts as not user requested.
    static bool userRequested(const Data& file) {
        Dzcrash__CrashReport* message = dzcrash__crash_report__unpack(
            nullptr, file.size() - kDZCrashReportFileHeaderSize, file.data() + kDZCrashReportFileHeaderSize);
        const bool requested = message && message->report_info && message->report_info->user_requested;
        if (message) dzcrash__crash_report__free_unpacked(message, nullptr);
        return requested;
    }

    PatientSuspensions patience_;
    EnvironmentOverride environment_;
    std::filesystem::path home_;
};

TEST_F(CrashReporterTest, ALiveReportOfTheCallingThreadShowsTheWholeProcess) {
    auto subject = reporter();
    ParkedThreads parked(3, 5);
    // Taken after the three parked threads exist, so the count includes them and the calling
    // thread, which a report of the caller must also list.
    const size_t threads = processThreadCount();
    auto data = liveReportOfTheCallingThread(*subject);
    ASSERT_TRUE(data.has_value());
    // The first eight bytes are the file magic: "dzcrash" followed by the format byte 1.
    EXPECT_EQ(std::string(data->begin(), data->begin() + 8), std::string("dzcrash\x01", 8));
    EXPECT_TRUE(userRequested(*data));
    Error error;
    auto report = DZCrashReport::initWithData(*data, &error);
    ASSERT_NE(report, nullptr) << error.description;

    // A live report has no real signal, so it is labelled as a trace trap.
    EXPECT_EQ(report->signalInfo()->name(), "SIGTRAP");
    EXPECT_EQ(report->signalInfo()->code(), "TRAP_TRACE");
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(report->signalInfo()->address()), &info), 0);
    EXPECT_EQ(info.dli_saddr, reinterpret_cast<void*>(&liveReportOfTheCallingThread));

    EXPECT_EQ(report->threads().size(), threads);
    size_t crashedCount = 0;
    for (const auto& thread : report->threads()) crashedCount += thread->crashed() ? 1 : 0;
    EXPECT_EQ(crashedCount, 1u);
    auto crashed = crashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    // Twenty-one registers are listed for the crashed thread, rip first and gs last.
    ASSERT_EQ(crashed->registers().size(), 21u);
    EXPECT_EQ(crashed->registers().front()->registerName(), "rip");
    EXPECT_EQ(crashed->registers().back()->registerName(), "gs");
    EXPECT_GE(crashed->stackFrames().size(), 2u);

    bool executable = false, libc = false;
    for (const auto& image : report->images()) {
        executable |= image->imageName() == std::filesystem::read_symlink("/proc/self/exe").string();
        libc |= image->imageName().find("libc.so") != std::string::npos;
    }
    EXPECT_TRUE(executable);
    EXPECT_TRUE(libc);
    ASSERT_TRUE(report->uuidRef().has_value());
    EXPECT_EQ(report->applicationInfo()->applicationMarketingVersion(), std::optional<std::string>("1.0"));
    // Building the report in memory must leave no temporary live_crash_report file behind.
    EXPECT_EQ(liveReportFilesLeft(), 0u);
}

TEST_F(CrashReporterTest, ALiveReportOfAnotherThreadLeavesTheCallerOut) {
    if (!kParkedThreadsCanBeSuspended) GTEST_SKIP() << kParkedThreadsCannotBeSuspended;
    auto subject = reporter();
    ParkedThreads parked(2, 5);
    const thread_t named = parked.ids().front();
    const size_t threads = processThreadCount();
    auto data = subject->generateLiveReportWithThread(named);
    ASSERT_TRUE(data.has_value());
    auto report = DZCrashReport::initWithData(*data);
    ASSERT_NE(report, nullptr);
    // When the named thread is another one, the calling thread that asked for the report is not
    // among the threads.
    EXPECT_EQ(report->threads().size(), threads - 1);
    auto crashed = crashedThread(*report);
    ASSERT_NE(crashed, nullptr);
    EXPECT_EQ(crashed->registers().size(), 21u);
    EXPECT_GE(crashed->stackFrames().size(), 2u);
}

TEST_F(CrashReporterTest, LiveReportsCarryTheApplicationCustomDataAndAFreshUUID) {
    // No marketing version is given; the report still carries one, as an empty string.
    auto subject = reporter(std::nullopt);
    const Data custom{0x00, 0x01, 0xfe, 0xff};
    subject->setCustomData(custom);
    EXPECT_EQ(subject->customData(), custom);
    // value_or turns a failed report into empty data, which decodes to null and is caught by the
    // assertions that follow.
    auto first = DZCrashReport::initWithData(subject->generateLiveReport().value_or(Data{}));
    auto second = DZCrashReport::initWithData(subject->generateLiveReport().value_or(Data{}));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->customData(), custom);
    EXPECT_EQ(first->applicationInfo()->applicationIdentifier(), "com.example.reporter");
    EXPECT_EQ(first->applicationInfo()->applicationVersion(), "42");
    EXPECT_EQ(first->applicationInfo()->applicationMarketingVersion(), std::optional<std::string>(""));
    EXPECT_NE(first->uuidRef(), second->uuidRef());
}

TEST_F(CrashReporterTest, TheReportDirectoryLiesBelowTheBaseWithSlashesReplaced) {
    // The identifier "a/b" gives the directory name "a_b"; the default base is the caches
    // directory, which lies inside the overridden home.
    auto inCaches = reporter("1.0", "a/b");
    const std::string expected =
        (FileLocations::cachesDirectory() / "com.quorvane.crash-reporter" / "a_b").string();
    EXPECT_EQ(inCaches->crashReportDirectory(), expected);
    EXPECT_TRUE(inCaches->crashReportDirectory().starts_with(home_.string()));
    EXPECT_EQ(inCaches->crashReportPath(), expected + "/live_report.dzcrash");
    EXPECT_EQ(inCaches->queuedCrashReportDirectory(), expected + "/queued_reports");

    // With an explicit base path the same subdirectory layout is built under that path instead of
    // the caches directory.
    auto elsewhere = DZCrashReporter::initWithApplicationIdentifier(
        "x", "1", std::nullopt, DZCrashReporterConfig::initWithBasePath((home_ / "base").string()));
    EXPECT_EQ(elsewhere->crashReportDirectory(),
              (home_ / "base" / "com.quorvane.crash-reporter" / "x").string());
}

TEST_F(CrashReporterTest, APendingReportIsFoundLoadedAndPurged) {
    auto subject = reporter();
    // Before any directory exists, nothing is pending, loading fails with an error in the
    // reporter's domain, and purging reports false.
    EXPECT_FALSE(subject->hasPendingCrashReport());
    Error error;
    EXPECT_FALSE(subject->loadPendingCrashReportData(&error).has_value());
    EXPECT_EQ(error.domain, DZCrashReporterErrorDomain);
    EXPECT_FALSE(subject->purgePendingCrashReport());

    ASSERT_TRUE(subject->populateCrashReportDirectory());
    EXPECT_TRUE(std::filesystem::is_directory(subject->queuedCrashReportDirectory()));
    // The bytes are not a valid report: loading returns the file's raw bytes without decoding
    // them.
    const Data bytes{'d', 'z', 'c', 0, 1, 2};
    ASSERT_TRUE(FileLocations::writeFileAtomically(subject->crashReportPath(), bytes));
    EXPECT_TRUE(subject->hasPendingCrashReport());
    EXPECT_EQ(subject->loadPendingCrashReportData(), bytes);
    EXPECT_TRUE(subject->purgePendingCrashReport());
    EXPECT_FALSE(subject->hasPendingCrashReport());
}

// A pending file is read up to the most any report is read with, and not one byte beyond: a larger
// one is refused as too large, however it grew.
TEST_F(CrashReporterTest, APendingFileIsReadUpToTheDecodersLimitAndALargerOneIsRefused) {
    auto subject = reporter();
    ASSERT_TRUE(subject->populateCrashReportDirectory());
    // Exactly the limit is read whole; one byte more must fail with EFBIG as the underlying
    // error's code.
    for (const size_t size : {kDZCrashReportFileDecodeLimit, kDZCrashReportFileDecodeLimit + 1}) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(FileLocations::writeFileAtomically(subject->crashReportPath(), Data(size, 0x5A)));
        Error error;
        const auto loaded = subject->loadPendingCrashReportData(&error);
        if (size <= kDZCrashReportFileDecodeLimit) {
            ASSERT_TRUE(loaded.has_value()) << error.description;
            EXPECT_EQ(loaded->size(), size);
            continue;
        }
        EXPECT_FALSE(loaded.has_value());
        EXPECT_EQ(error.userInfo["NSUnderlyingError"]["code"].integerOr(0), EFBIG);
    }
}

// A file that grows after its size was looked at is read no further than the limit either. The
// kernel's symbol list stands in for one: a regular file whose size says 0 and which reads far longer.
TEST_F(CrashReporterTest, APendingFileThatReadsLongerThanItsSizeSaidIsRefusedAtTheLimit) {
    // The kernel symbol list is a file whose reported size is 0 yet reads on for more bytes than
    // the limit.
    const std::filesystem::path growing = "/proc/kallsyms";
    std::error_code ignored;
    std::ifstream probe(growing, std::ios::binary);
    probe.ignore(kDZCrashReportFileDecodeLimit + 1);
    // Skipped where the size is not 0 or fewer than limit plus one bytes can be read, since then
    // the file cannot show a read running past its stated size.
    if (std::filesystem::file_size(growing, ignored) != 0 ||
        static_cast<size_t>(probe.gcount()) <= kDZCrashReportFileDecodeLimit)
        GTEST_SKIP() << growing << " does not read past the limit while its size says 0";
    auto subject = reporter();
    ASSERT_TRUE(subject->populateCrashReportDirectory());
    // The pending report path is made a symlink to that file, so the loader reads it through the
    // usual path.
    std::filesystem::create_symlink(growing, subject->crashReportPath());
    Error error;
    EXPECT_FALSE(subject->loadPendingCrashReportData(&error).has_value());
    EXPECT_EQ(error.userInfo["NSUnderlyingError"]["code"].integerOr(0), EFBIG);
}

TEST_F(CrashReporterTest, TheBundleNamesTheApplicationOrTheProcessNameStandsIn) {
    std::vector<std::string> lines;
    std::mutex mutex;
    // The lines are guarded by a mutex because the capture callback may run on another thread than
    // the test.
    SystemLogCapture capture([&](SystemLogLevel, const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    auto config = DZCrashReporterConfig::defaultConfiguration();

    auto bundled = DZCrashReporter::initWithBundle(
        std::make_shared<Bundle>(Dictionary{{"CFBundleIdentifier", Value("com.example.bundle")},
                                            {"CFBundleVersion", Value("9")},
                                            {"CFBundleShortVersionString", Value("2.1")}}),
        config);
    EXPECT_EQ(bundled->applicationIdentifier(), "com.example.bundle");
    EXPECT_EQ(bundled->applicationVersion(), "9");
    EXPECT_EQ(bundled->applicationMarketingVersion(), std::optional<std::string>("2.1"));
    EXPECT_TRUE(lines.empty());

    // With an empty bundle, the identifier falls back to the last component of the first argument,
    // and each missing value logs one warning.
    ProcessInfo::setArguments({"/usr/bin/some-tool"});
    auto unnamed = DZCrashReporter::initWithBundle(std::make_shared<Bundle>(Dictionary{}), config);
    EXPECT_EQ(unnamed->applicationIdentifier(), "some-tool");
    EXPECT_EQ(unnamed->applicationVersion(), "");
    EXPECT_EQ(unnamed->applicationMarketingVersion(), std::nullopt);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[DZCrashReporter] Warning -- bundle identifier, using process name some-tool",
                         "[DZCrashReporter] Warning -- bundle version unavailable"}));

    // With no arguments there is no process name either, so creating the reporter must throw.
    ProcessInfo::setArguments({});
    try {
        DZCrashReporter::initWithBundle(std::make_shared<Bundle>(Dictionary{}), config);
        ADD_FAILURE() << "no identifier and no process name must raise";
    } catch (const Exception& exception) {
        EXPECT_EQ(exception.name(), DZCrashReporterException);
        EXPECT_EQ(exception.reason(), "Can not determine process identifier or process name");
    }
    // Restores the real arguments for the tests that follow.
    ProcessInfo::resetArguments();
}

TEST(CrashReporterConfig, InitialisersFillInTheDefaults) {
    struct Case {
        const char* name;
        std::shared_ptr<DZCrashReporterConfig> config;
        uint64_t type, strategy;
        bool handler;
        std::optional<std::string> base;
    } cases[] = {
        {"default", DZCrashReporterConfig::defaultConfiguration(), 0, 0, true, std::nullopt},
        {"base", DZCrashReporterConfig::initWithBasePath("/b"), 0, 0, true, "/b"},
        {"type", DZCrashReporterConfig::initWithSignalHandlerType(1, 3), 1, 3, true, std::nullopt},
        {"type+base", DZCrashReporterConfig::initWithSignalHandlerTypeBasePath(1, 1, "/c"), 1, 1, true, "/c"},
        {"type+handler",
         DZCrashReporterConfig::initWithSignalHandlerTypeUncaughtExceptionHandler(0, 2, false), 0, 2, false,
         std::nullopt},
        {"all", DZCrashReporterConfig::initWithSignalHandlerType(1, 3, false, "/d"), 1, 3, false, "/d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.config->signalHandlerType(), c.type) << c.name;
        EXPECT_EQ(c.config->symbolicationStrategy(), c.strategy) << c.name;
        EXPECT_EQ(c.config->shouldRegisterUncaughtExceptionHandler(), c.handler) << c.name;
        EXPECT_EQ(c.config->basePath(), c.base) << c.name;
    }
    // A null configuration is accepted; the mapping tested below sends the value 0xff to 3.
    auto reporter = DZCrashReporter::initWithApplicationIdentifier("a", "1", std::nullopt, nullptr);
    EXPECT_EQ(reporter->mapToAsyncSymbolicationStrategy(0xff), 3u);
}

}  // namespace
