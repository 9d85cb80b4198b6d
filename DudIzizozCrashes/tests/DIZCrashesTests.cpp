/*
 * Tests of the crash service. A fixture leaves files where a crashed earlier run would leave them,
 * starts the shared service, and checks what the start copies into the crashes directory, sets
 * aside, purges, keeps and logs. newProcess() stands for a fresh process: it resets every shared
 * object while the files on disk stay, so a test can run start() again and see what a later launch
 * does with what the last one left. A manual clock fixes the names of stored copies and drives the
 * delayed processing that runs one second after a report is taken in. The last tests run this same
 * test binary as a child process in a mode given through an environment variable, let it crash,
 * and read its exit status and the report the next run stores.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "DudIzizoz/DIZDudIzizoz.h"
#include "DudIzizoz/Internals/Util/DIZDudIzizozUserDefaults.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "DudIzizozCrashes/DIZCrashes.h"
#include "DudIzizozCrashes/Internals/Model/DIZAppleErrorLog.h"
#include "DudIzizozCrashes/Internals/Model/DIZHandledErrorLog.h"
#include "DudIzizozCrashes/Internals/Util/DIZCrashesUtil.h"
#include "DudIzizozCrashes/Internals/Util/DIZWrapperExceptionManager.h"
#include "DudIzizozCrashes/tests/DIZCrashesTesting.h"
#include "crash_reporter/format/DZCrashReport.h"
#include "crash_reporter/format/testing/CrashReportBuilder.h"
#include "crash_reporter/format/testing/ReportFileLayout.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/ChildProcess.h"
#include "testing/DeliberateFault.h"
#include "testing/Eventually.h"
#include "testing/OddThingsAtAPath.h"
#include "testing/WithoutFilePermissionOverride.h"

namespace {

namespace fs = std::filesystem;

// Fixture for these tests. Each test arranges files first, then calls start(), because the start
// is what takes in the pending report. The recording provider_ and the log capture_ come from the
// base fixture.
class DIZCrashesTest : public DIZCrashesServiceTest {
  protected:
    // What the next process starts from: the files stay.
    void newProcess() {
        // The order resets the shared service first, then the global testing state, the directory
        // the utilities cache, and the configs the provider recorded. After it, start() builds a
        // new instance and a new reporter, as a new launch would.
        DIZCrashes::resetSharedInstance();
        resetAllForTesting();
        DIZCrashesUtil::resetDirectory();
        provider_->configs.clear();
    }
    static std::shared_ptr<DIZCrashes> start() {
        auto crashes = DIZCrashes::sharedInstance();
        // Called after a test has arranged its files: the pending report is read during this call,
        // not later.
        crashes->startWithChannelGroup(nullptr, "secret", std::nullopt, true);
        return crashes;
    }
    // The reporter the service will make, to leave a report as a crash of the previous run would.
    static std::shared_ptr<DZCrashReporter> reporter() {
        // Built with the configuration the first test expects the service to use: the Mach
        // handler, no symbolication and the uncaught-exception handler. So crashReportPath() names
        // the file the service looks for.
        return DZCrashReporter::initWithConfiguration(DZCrashReporterConfig::initWithSignalHandlerType(
            DZCrashReporterSignalHandlerTypeMach, DZCrashReporterSymbolicationStrategyNone, true,
            std::nullopt));
    }
    static void leavePendingReport(const Data& bytes) {
        const auto pending = reporter();
        // The directory must exist first; without it the ofstream below fails without an error and
        // leaves no report.
        ASSERT_TRUE(pending->populateCrashReportDirectory());
        // Writes the bytes unchanged over anything already there, so a test can also leave bytes
        // that do not parse.
        std::ofstream(pending->crashReportPath(), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    static fs::path crashesDirectory() { return DIZUtility::dudIzizozDirectoryURL() / "crashes"; }
    static std::vector<std::string> storedNames() {
        std::vector<std::string> names;
        // The directory is absent after disabling, or before anything was stored; this gives an
        // empty list rather than letting the iterator throw.
        if (!fs::exists(crashesDirectory())) return names;
        for (const auto& entry : fs::directory_iterator(crashesDirectory()))
            names.push_back(entry.path().filename());
        // Sorted so comparisons do not depend on listing order. For example, "N", "N-1" and "N-2"
        // compare in that order.
        std::sort(names.begin(), names.end());
        return names;
    }
    static Data contents(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        // Reads the whole file as raw bytes; a missing file yields empty Data.
        return Data(std::istreambuf_iterator<char>(in), {});
    }
    // What the launches set aside from the pending report's path.
    static std::vector<fs::path> setAside() { return setAsideBeside(reporter()->crashReportPath()); }
    // "%.0f" of the clock's seconds since 2001.
    static std::string nowName() {
        // The clock stands still, so this returns the same name the service gave its copy during
        // start(). A time of 700000000.4 seconds gives "700000000".
        return std::to_string(std::llround(Date::now().timeIntervalSinceReferenceDate()));
    }

    // Time moves only on advance(), and pendingTimers() counts the timers the service scheduled.
    // This lets a test see the one-second delay without sleeping.
    ScopedManualClock clock_;
    // Produces report bytes that parse; the copied-report test reads SIGSEGV as their signal.
    CrashReportBuilder builder_;
};

TEST_F(DIZCrashesTest, WithNothingPendingOrStoredEnablingSchedulesNothing) {
    const auto crashes = start();
    // With nothing to take in, the semaphore is signalled during enabling, so a zero wait succeeds
    // and no timer is scheduled.
    EXPECT_TRUE(crashes->delayedProcessingSemaphore()->wait(0)) << "signalled at enabling";
    EXPECT_EQ(clock_->pendingTimers(), 0u);
    EXPECT_FALSE(DIZCrashes::hasCrashedInLastSession());
    EXPECT_FALSE(DIZCrashes::lastSessionCrashReport());
    EXPECT_TRUE(crashes->crashFiles().empty());

    // One start makes exactly one reporter configuration, and the checks below read it.
    ASSERT_EQ(provider_->configs.size(), 1u);
    const auto& config = *provider_->configs.front();
    EXPECT_EQ(config.signalHandlerType(), DZCrashReporterSignalHandlerTypeMach);
    EXPECT_EQ(config.symbolicationStrategy(), DZCrashReporterSymbolicationStrategyNone);
    EXPECT_TRUE(config.shouldRegisterUncaughtExceptionHandler());
    EXPECT_EQ(provider_->enablings, 1);
    // The wrapper exception manager is handed the very reporter instance the service made.
    EXPECT_EQ(DIZWrapperExceptionManager::crashReporter(), crashes->dzCrashReporter());
    for (const char* line :
         {"EnableUncaughtExceptionHandler is set to YES", "Enabled Mach exception handler.",
          "Crashes service has been enabled.", "Started crash service."}) {
        EXPECT_TRUE(capture_.contains(line)) << line;
    }
    const auto* noHandler = capture_.find(
        "Exception handler could not be set. Make sure there is no other exception handler set up!");
    ASSERT_TRUE(noHandler) << "the recording provider installs none";
    EXPECT_EQ(noHandler->level, DIZLogLevel::Error);
    EXPECT_EQ(noHandler->tag, "DudIzizozCrashes");
}

TEST_F(DIZCrashesTest, WithoutMachExceptionsTheReporterCatchesSignals) {
    // Must come before start(): the handler type is fixed when the reporter's configuration is
    // built.
    DIZCrashes::disableMachExceptionHandler();
    start();
    ASSERT_EQ(provider_->configs.size(), 1u);
    EXPECT_EQ(provider_->configs.front()->signalHandlerType(), DZCrashReporterSignalHandlerTypeBSD);
    EXPECT_FALSE(capture_.contains("Enabled Mach exception handler."));
}

TEST_F(DIZCrashesTest, ThePendingReportIsCopiedUnderTheSecondsSince2001) {
    const Data bytes = builder_.fileData();
    leavePendingReport(bytes);
    const auto crashes = start();
    const std::string name = nowName();
    // Only the copy remains in the crashes directory; the analyzer marker written while converting
    // is removed.
    EXPECT_EQ(storedNames(), std::vector<std::string>{name}) << "the marker is gone";
    EXPECT_EQ(contents(crashesDirectory() / name), bytes);
    EXPECT_FALSE(reporter()->hasPendingCrashReport()) << "purged";
    EXPECT_TRUE(DIZCrashes::hasCrashedInLastSession());
    ASSERT_TRUE(DIZCrashes::lastSessionCrashReport());
    EXPECT_EQ(DIZCrashes::lastSessionCrashReport()->signal(), "SIGSEGV");
    EXPECT_EQ(crashes->crashFiles(), std::vector<fs::path>{crashesDirectory() / name});
    EXPECT_TRUE(capture_.contains("The application crashed in the last session."));

    // Processing waits one second on the manual clock, so nothing signals the semaphore until
    // advance(1). Once advanced, the 60-second wait returns as soon as processing finishes.
    EXPECT_FALSE(crashes->delayedProcessingSemaphore()->wait(0)) << "processing is a second away";
    EXPECT_EQ(clock_->pendingTimers(), 1u);
    clock_->advance(1);
    EXPECT_TRUE(crashes->delayedProcessingSemaphore()->wait(60));
}

// Whatever stands at the pending report's path and is no report file (a FIFO, a directory with a
// user's files, a file far larger than any report) holds no launch up and is not read: the launch goes
// on, the thing is set aside whole under a name of its own, and one line says where; the marker is
// gone, also after a conversion that was killed before.
TEST_F(DIZCrashesTest, WhatIsNoReportFileAtThePendingPathIsSetAsideAndTheLaunchGoesOn) {
    // make builds the thing at the pending path. cause is the error text expected inside the
    // warning's parentheses.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* cause;
    };
    const std::vector<Case> cases{
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, "Invalid argument"},
        {"a directory with files",
         [](const fs::path& at) {
             fs::create_directory(at);
             std::ofstream(at / "user file") << "kept";
         },
         "Invalid argument"},
        {"a file of 200 MB",
         [](const fs::path& at) {
             // Only the size matters here: resize_file pads the short text to 200,000,000 bytes,
             // and the start refuses it with "File too large" instead of reading it.
             std::ofstream(at) << "dzcrash";
             fs::resize_file(at, 200'000'000);
         },
         "File too large"},
    };
    for (const Case& c : cases) {
        // Each case runs twice: with no marker, and with the empty marker a conversion killed
        // mid-way leaves behind.
        for (const bool killedBefore : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (killedBefore ? ", after a killed conversion" : ""));
            const auto pending = reporter();
            ASSERT_TRUE(pending->populateCrashReportDirectory());
            const fs::path path = pending->crashReportPath();
            c.make(path);
            // Snapshot taken before the start, compared below with what was set aside to show it
            // moved whole.
            const std::string before = standingThere(path);
            if (killedBefore) {
                // An empty marker (nullopt contents) stands for one killed conversion.
                ASSERT_TRUE(DIZUtility::createFileAtPathComponent("crashes/DZCrashes.analyzer", std::nullopt,
                                                                  false, false));
            }
            // The start returns: a test that fails here hangs on the FIFO until its time-out.
            start();
            EXPECT_FALSE(fs::exists(crashesDirectory() / DIZCrashes::kAnalyzerFilename));
            EXPECT_FALSE(pending->hasPendingCrashReport());
            EXPECT_TRUE(storedNames().empty()) << "nothing there is a report";
            const auto aside = setAside();
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(standingThere(aside[0]), before) << "set aside whole";
            const std::string line =
                "Couldn't parse crash report: Failed to read the pending crash report (" +
                std::string(c.cause) + "); it is kept aside as " + aside[0].string() + ".";
            const auto* said = capture_.find(line);
            ASSERT_TRUE(said) << capture_.texts().back();
            EXPECT_EQ(said->level, DIZLogLevel::Warning);
            // Removing the set-aside item and resetting makes the next iteration find exactly one
            // item again.
            fs::remove_all(aside[0]);
            newProcess();
        }
    }
}

// A report that stopped two conversions is purged unread: it may be what breaks them.
TEST_F(DIZCrashesTest, APendingReportThatBrokeTwoConversionsIsPurgedUnread) {
    leavePendingReport(builder_.fileData());
    // A marker holding '2' counts two stopped conversions, so the report is purged without
    // parsing. An empty marker, as in the next test, earns another try instead.
    ASSERT_TRUE(DIZUtility::createFileAtPathComponent("crashes/DZCrashes.analyzer", Data{'2'}, false, false));
    start();
    EXPECT_TRUE(storedNames().empty());
    EXPECT_FALSE(reporter()->hasPendingCrashReport());
    EXPECT_FALSE(DIZCrashes::lastSessionCrashReport());
    const auto* line = capture_.find("Error on loading the crash report, it will be purged.");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, DIZLogLevel::Error);
}

// A conversion killed once (its marker left empty) is tried again: the report is stored once, whether
// the killed one had stored its copy or not, and only then purged.
TEST_F(DIZCrashesTest, APendingReportWhoseConversionWasKilledIsStoredOnceThenPurged) {
    for (const bool copiedBeforeTheKill : {false, true}) {
        SCOPED_TRACE(copiedBeforeTheKill ? "copied before the kill" : "killed before the copy");
        // newProcess() keeps files, so each iteration clears the stored copies from the one
        // before.
        fs::remove_all(crashesDirectory());
        const Data bytes = builder_.fileData();
        leavePendingReport(bytes);
        if (copiedBeforeTheKill) {
            // A copy under a name other than nowName() stands for the one the killed run had
            // stored. The checks below allow either name to remain, but only one copy.
            ASSERT_TRUE(DIZUtility::createFileAtPathComponent("crashes/1", bytes, true, false));
        }
        ASSERT_TRUE(
            DIZUtility::createFileAtPathComponent("crashes/DZCrashes.analyzer", std::nullopt, false, false));
        start();
        const auto names = storedNames();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(contents(crashesDirectory() / names[0]), bytes);
        EXPECT_FALSE(reporter()->hasPendingCrashReport());
        EXPECT_TRUE(DIZCrashes::lastSessionCrashReport());
        EXPECT_FALSE(capture_.contains("Error on loading the crash report, it will be purged."));
        newProcess();
    }
}

TEST_F(DIZCrashesTest, AnUnparsableReportIsSetAsideAndNotStored) {
    // Plain text the parser rejects. It is still a crash, so hasCrashedInLastSession() is true
    // while no report object exists.
    const Data bytes{'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'p', 'o', 'r', 't'};
    leavePendingReport(bytes);
    const auto crashes = start();
    EXPECT_TRUE(storedNames().empty());
    EXPECT_FALSE(reporter()->hasPendingCrashReport());
    const auto aside = setAside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(contents(aside[0]), bytes) << "kept aside, not deleted";
    EXPECT_TRUE(DIZCrashes::hasCrashedInLastSession());
    EXPECT_FALSE(DIZCrashes::lastSessionCrashReport());
    const auto entries = capture_.entries();
    const auto warning = std::find_if(entries.begin(), entries.end(), [](const auto& entry) {
        return entry.text.starts_with("Couldn't parse crash report: ");
    });
    ASSERT_NE(warning, entries.end());
    EXPECT_EQ(warning->level, DIZLogLevel::Warning);
    // Nothing was taken in, so, as with nothing pending, the semaphore is already signalled.
    EXPECT_TRUE(crashes->delayedProcessingSemaphore()->wait(0));
}

// Until its copy is stored, the pending report is the only one: it waits for the next launch.
TEST_F(DIZCrashesTest, APendingReportThatCannotBeCopiedStaysForTheNextLaunch) {
    const Data bytes = builder_.fileData();
    leavePendingReport(bytes);
    fs::create_directories(crashesDirectory().parent_path());
    // A regular file where the crashes directory belongs makes storing the copy fail, while the
    // pending report stays untouched.
    std::ofstream(crashesDirectory()) << "a file where the directory belongs";
    start();
    EXPECT_TRUE(reporter()->hasPendingCrashReport());
    EXPECT_TRUE(capture_.contains("Couldn't store the crash report; it is kept for the next launch."));

    newProcess();
    // Clearing the obstacle in the "next process" lets the same pending report be stored under the
    // current name.
    fs::remove(crashesDirectory());
    start();
    EXPECT_FALSE(reporter()->hasPendingCrashReport());
    EXPECT_EQ(storedNames(), std::vector<std::string>{nowName()});
    EXPECT_EQ(contents(crashesDirectory() / nowName()), bytes);
}

// A report this process may not read now may be read at a later launch: it waits there, and the
// line says why it was not read.
TEST_F(DIZCrashesTest, AnUnreadablePendingReportStaysForTheNextLaunch) {
    const Data bytes = builder_.fileData();
    leavePendingReport(bytes);
    const fs::path pending = reporter()->crashReportPath();
    // No permission bits at all, so opening the report fails with "Permission denied".
    fs::permissions(pending, fs::perms::none);
    {
        WithoutFilePermissionOverride unprivileged;
        // The start happens inside the scope, so this process meets the permission bits as they
        // are.
        start();
    }
    EXPECT_TRUE(reporter()->hasPendingCrashReport());
    EXPECT_TRUE(
        capture_.contains("Couldn't load crash report: Failed to read the pending crash report "
                          "(Permission denied); it is kept for the next launch."))
        << capture_.texts().back();
    EXPECT_TRUE(storedNames().empty());

    newProcess();
    // Restoring read and write for the owner lets the next start read and store the report.
    fs::permissions(pending, fs::perms::owner_read | fs::perms::owner_write);
    start();
    EXPECT_FALSE(reporter()->hasPendingCrashReport());
    EXPECT_EQ(storedNames(), std::vector<std::string>{nowName()});
    EXPECT_EQ(contents(crashesDirectory() / nowName()), bytes);
}

// Launches that crash before they could send leave a report each: the newest wait, up to the bound,
// and each older one goes with a line.
TEST_F(DIZCrashesTest, AtMostTheNewestReportsWaitAndEachOlderOneGoesWithALine) {
    const auto now = fs::file_time_type::clock::now();
    // One more file than the bound. The pending report taken in below makes two over, so the two
    // oldest must go.
    const size_t stored = DIZCrashes::kMaxWaitingCrashReports + 1;
    for (size_t i = 0; i < stored; ++i) {
        const std::string name = std::to_string(700000000 + i);
        ASSERT_TRUE(
            DIZUtility::createFileAtPathComponent("crashes/" + name, builder_.fileData(), true, false));
        // Modification times, not names, order the files. File i is 100 - i minutes old:
        // "700000000" is oldest at 100 minutes and "700000010" newest at 90.
        fs::last_write_time(crashesDirectory() / name, now - std::chrono::minutes(100 - i));
    }
    leavePendingReport(builder_.fileData());
    const auto crashes = start();
    auto names = storedNames();
    EXPECT_EQ(names.size(), DIZCrashes::kMaxWaitingCrashReports);
    EXPECT_EQ(crashes->crashFiles().size(), DIZCrashes::kMaxWaitingCrashReports);
    // Those two are the oldest by modification time. Each goes with its own line naming it.
    for (const char* gone : {"700000000", "700000001"}) {
        EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
        EXPECT_TRUE(
            saidIn(capture_, std::string("the oldest, ") + gone + ", is deleted to keep the newest 10."))
            << gone;
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), nowName()), 1) << "the newest, taken in now, waits";
}

TEST_F(DIZCrashesTest, ATakenNameKeepsBothReports) {
    const std::string name = nowName();
    const Data older{'o', 'l', 'd'};
    ASSERT_TRUE(DIZUtility::createFileAtPathComponent("crashes/" + name, older, true, false));
    // With "N" and "N-1" taken, the new copy is stored as "N-2" and neither older file is touched.
    ASSERT_TRUE(DIZUtility::createFileAtPathComponent("crashes/" + name + "-1", older, true, false));
    const Data bytes = builder_.fileData();
    leavePendingReport(bytes);
    start();
    EXPECT_EQ(storedNames(), (std::vector<std::string>{name, name + "-1", name + "-2"}));
    EXPECT_EQ(contents(crashesDirectory() / name), older);
    EXPECT_EQ(contents(crashesDirectory() / (name + "-2")), bytes);
    EXPECT_EQ(DIZCrashes::sharedInstance()->crashFiles().size(), 3u);
}

TEST_F(DIZCrashesTest, OnlyNonEmptyRegularFilesOfOtherKindsAreReports) {
    fs::create_directories(crashesDirectory() / "folder");
    struct Case {
        const char* name;
        size_t size;
        bool report;
    } cases[] = {{"1.DS_Store", 1, false}, {"x.analyzer", 1, false}, {"x.plist", 1, false},
                 {"x.data", 1, false},     {"x.meta", 1, false},     {"x.desc", 1, false},
                 {"empty", 0, false},      {"812345678", 1, true},   {"812345678-1", 1, true},
                 {"x.dzcrash", 1, true},   {"data", 1, true}};
    for (const auto& c : cases) {
        std::ofstream(crashesDirectory() / c.name) << std::string(c.size, 'x');
        EXPECT_EQ(DIZCrashes::isCrashReportFile(crashesDirectory() / c.name), c.report) << c.name;
    }
    // Neither a directory nor a missing path counts as a report.
    EXPECT_FALSE(DIZCrashes::isCrashReportFile(crashesDirectory() / "folder"));
    EXPECT_FALSE(DIZCrashes::isCrashReportFile(crashesDirectory() / "missing"));

    std::vector<fs::path> expected;
    for (const auto& entry : fs::directory_iterator(crashesDirectory())) {
        if (DIZCrashes::isCrashReportFile(entry.path())) expected.push_back(entry.path());
    }
    // The four: "812345678", "812345678-1", "x.dzcrash" and "data".
    EXPECT_EQ(expected.size(), 4u);
    // The list is built from an unsorted listing because persistedCrashReports() keeps the
    // directory's listing order.
    EXPECT_EQ(DIZCrashes::sharedInstance()->persistedCrashReports(), expected) << "in listing order";

    fs::remove_all(crashesDirectory());
    // With the directory gone, the list is empty and one line says so.
    EXPECT_TRUE(DIZCrashes::sharedInstance()->persistedCrashReports().empty());
    EXPECT_TRUE(capture_.contains("No persisted crashes found."));
}

TEST_F(DIZCrashesTest, DisablingDeletesEveryCrashFileAndEnablingAgainPurges) {
    leavePendingReport(builder_.fileData());
    const auto crashes = start();
    ASSERT_EQ(storedNames().size(), 1u);
    // Saving a wrapper exception creates its directory, so the disable below has it to delete.
    DIZWrapperExceptionManager::saveWrapperException(DIZWrapperException());
    ASSERT_TRUE(
        DIZUtility::createFileAtPathComponent("crashes/DZCrashes.analyzer", std::nullopt, false, false));
    leavePendingReport(builder_.fileData());
    // A memory warning flag left set, which disabling must clear.
    DIZDudIzizozUserDefaults::shared()->setObject(Value(true), DIZCrashes::kAppDidReceiveMemoryWarningKey);
    const auto source = crashes->memoryPressureSource();
    ASSERT_TRUE(source);

    // Disabling removes the stored copies, the wrapper exception directory, the pending report and
    // the analyzer marker. It also clears the flag and cancels the memory pressure source.
    crashes->setEnabled(false);
    EXPECT_FALSE(fs::exists(crashesDirectory()));
    EXPECT_FALSE(fs::exists(DIZUtility::dudIzizozDirectoryURL() / "crasheswrapperexceptions"));
    EXPECT_FALSE(reporter()->hasPendingCrashReport());
    EXPECT_TRUE(crashes->crashFiles().empty());
    EXPECT_FALSE(
        DIZDudIzizozUserDefaults::shared()->objectForKey(DIZCrashes::kAppDidReceiveMemoryWarningKey));
    EXPECT_TRUE(source->isCancelled());
    EXPECT_FALSE(crashes->memoryPressureSource());
    EXPECT_TRUE(capture_.contains("Cleaning up all crash files."));
    EXPECT_TRUE(capture_.contains("Crashes service has been disabled."));

    // A crash of this disabled period: enabling reads NO until the base stores the new state.
    leavePendingReport(builder_.fileData());
    crashes->setEnabled(true);
    EXPECT_FALSE(reporter()->hasPendingCrashReport());
    EXPECT_TRUE(storedNames().empty()) << "the report of the disabled period is not kept";
    // The instance keeps its reporter, so enabling again logs that it is already configured and
    // records no second config.
    EXPECT_EQ(provider_->configs.size(), 1u) << "one reporter per instance";
    EXPECT_TRUE(capture_.contains("Already configured DZCrashReporter."));
    EXPECT_TRUE(crashes->memoryPressureSource());
}

TEST_F(DIZCrashesTest, AMemoryWarningIsToldOnTheNextStart) {
    start();
    DispatchMemoryPressureSource::deliver(DISPATCH_MEMORYPRESSURE_WARN);
    // The warning's handler is queued on the main queue; running the loop until idle lets it store
    // the flag.
    RunLoop::runUntilIdle();  // the handler runs on the main queue
    EXPECT_EQ(DIZDudIzizozUserDefaults::shared()->objectForKey(DIZCrashes::kAppDidReceiveMemoryWarningKey),
              Value(true));
    // The flag from this run is only reported by the next start.
    EXPECT_FALSE(DIZCrashes::hasReceivedMemoryWarningInLastSession());

    newProcess();
    start();
    // The next start reads the flag, reports it and removes it, so a third launch would not report
    // it again.
    EXPECT_TRUE(DIZCrashes::hasReceivedMemoryWarningInLastSession());
    EXPECT_TRUE(capture_.contains("The application received a low memory warning in the last session."));
    EXPECT_FALSE(
        DIZDudIzizozUserDefaults::shared()->objectForKey(DIZCrashes::kAppDidReceiveMemoryWarningKey));
}

// Every log the channel sends passes through the service; the delegate hears, on the main thread,
// only of crash logs, and a failure with the error the channel gave.
TEST_F(DIZCrashesTest, TheDelegateHearsOfSendingCrashLogsOnly) {
    // Stub channel with every method a no-op: the service only receives it as the argument of the
    // callbacks.
    class Channel : public DIZChannelProtocol {
      public:
        void setEnabled(bool, bool) override {}
        void addDelegate(const std::shared_ptr<DIZChannelDelegate>&) override {}
        void removeDelegate(const std::shared_ptr<DIZChannelDelegate>&) override {}
        void pauseWithIdentifyingObject(const DIZIdentifyingObject&) override {}
        void resumeWithIdentifyingObject(const DIZIdentifyingObject&) override {}
    } channel;
    class Delegate : public DIZCrashesDelegate {
      public:
        void crashesWillSendErrorReport(DIZCrashes&, const DIZErrorReport& report) override {
            told.push_back("willSend " + report.incidentIdentifier().value_or(""));
        }
        void crashesDidSucceedSendingErrorReport(DIZCrashes&, const DIZErrorReport& report) override {
            told.push_back("didSucceed " + report.incidentIdentifier().value_or(""));
        }
        void crashesDidFailSendingErrorReport(DIZCrashes&, const DIZErrorReport& report,
                                              const Error& error) override {
            told.push_back("didFail " + report.incidentIdentifier().value_or("") + " " + error.domain + " " +
                           std::to_string(error.code));
        }
        std::vector<std::string> told;
    };
    const auto crashes = start();
    const auto delegate = std::make_shared<Delegate>();
    DIZCrashes::setDelegate(delegate);
    auto crashLog = std::make_shared<DIZAppleErrorLog>();
    crashLog->setErrorId("crash");
    const std::shared_ptr<DIZLog> otherLog = std::make_shared<DIZHandledErrorLog>();
    // Each log gets will-send, success, a failure with an error and a failure without one. Only
    // the crash log should reach the delegate.
    for (const auto& log : {std::shared_ptr<DIZLog>(crashLog), otherLog}) {
        crashes->channelWillSendLog(channel, log);
        crashes->channelDidSucceedSendingLog(channel, log);
        crashes->channelDidFailSendingLog(channel, log, Error("Network", 7, "refused"));
        // With no error, the delegate is handed a default-constructed Error, whose domain and code
        // the expectation uses.
        crashes->channelDidFailSendingLog(channel, log, std::nullopt);
    }
    // Each callback is queued for the main thread, so nothing has arrived before the run loop
    // turns.
    EXPECT_TRUE(delegate->told.empty()) << "told before the main thread ran";
    RunLoop::runUntilIdle();
    const Error none;
    EXPECT_EQ(delegate->told,
              (std::vector<std::string>{"willSend crash", "didSucceed crash", "didFail crash Network 7",
                                        "didFail crash " + none.domain + " " + std::to_string(none.code)}));
    // The delegate is set on the class, so it is cleared to keep it out of later tests.
    DIZCrashes::setDelegate(nullptr);
}

TEST_F(DIZCrashesTest, WithADebuggerTheReporterIsMadeButNotEnabled) {
    // The recording provider reports a debugger; the reporter is still made but never enabled, and
    // two lines say why.
    provider_->debuggerAttached = true;
    const auto crashes = start();
    EXPECT_TRUE(crashes->dzCrashReporter());
    EXPECT_EQ(provider_->enablings, 0);
    const auto* warning =
        capture_.find("Detecting crashes is NOT enabled due to running the app with a debugger attached.");
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->level, DIZLogLevel::Warning);
    EXPECT_TRUE(
        capture_.contains("Crashes service has been enabled but the service cannot detect crashes due to "
                          "running the application with a debugger attached."));
}

// Runs only as a child of the tests below, in the home they name, and answers in its exit code or
// by the way it dies.

}  // namespace

// Nothing may catch it: std::terminate aborts the process, as for any uncaught exception. A C name
// in the exported symbols lets a test find the throw's frame in the report.
extern "C" [[noreturn]] void dizCrashesThrowUncaught() noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
    throw std::runtime_error("boom");
#pragma GCC diagnostic pop
}

namespace {

TEST(DIZCrashesChild, StartsTheClientAndDoesWhatItIsTold) {
    const char* mode = std::getenv(kChildModeVariable);
    // Outside a child run the variable is unset and the test is skipped, so the suite can run it
    // like any other test.
    if (!mode) GTEST_SKIP() << "runs as a child process only";
    const char* home = std::getenv("QUORVANE_HOME");
    // Appends to a file in the child's home, so the parent can read everything the child printed,
    // even after it dies by a signal.
    const int lines = home ? ::open((std::filesystem::path(home) / kChildLinesFile).c_str(),
                                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                           : -1;
    // Both streams go to that file; when the home or the open is missing, output stays where it
    // was.
    if (lines >= 0) {
        ::dup2(lines, STDOUT_FILENO);
        ::dup2(lines, STDERR_FILENO);
    }
    // The real date, and time standing still from there.
    ScopedManualClock clock(static_cast<double>(::time(nullptr)));
    Bundle::setMainBundle(DIZHostBundle());
    // Every line the client has, for the test that reads them when it fails.
    DIZDudIzizoz::setLogLevel(DIZLogLevel::Verbose);
    // The recording provider installs no handler, so in this mode the test crash's trap ends the
    // child by its own signal.
    if (std::string(mode) == "testCrash")
        DIZCrashes::setCrashReporterProvider(std::make_shared<RecordingProvider>());
    // "together:<bsd|mach>:<threads>": that many threads fault at once, in that handler mode.
    char handlerMode[8] = {};
    int faultingThreads = 0;
    const bool together = std::sscanf(mode, "together:%7[a-z]:%d", handlerMode, &faultingThreads) == 2;
    // Set before the start, where the handler type is fixed.
    if (together && std::string(handlerMode) == "bsd") DIZCrashes::disableMachExceptionHandler();
    DIZDudIzizoz::start("0b4d7c2e-5a61-4f3e-9d8b-7c1a2e3f4b5c", {&DIZCrashes::classObject()});
    if (together) storeThroughNullOnThreadsAtOnce(faultingThreads);
    if (std::string(mode) == "testCrash") DIZCrashes::generateTestCrash();
    if (std::string(mode) == "nullPointer") storeThroughNull();
    if (std::string(mode) == "abort") std::abort();
    // gtest would catch it in the test body; nothing catches it here.
    if (std::string(mode) == "throw") dizCrashesThrowUncaught();
    // Reached only when no mode crashed. _exit skips gtest's own output and static destructors,
    // and the exit code tells the parent whether the start found a crash of the previous run.
    _exit(DIZCrashes::hasCrashedInLastSession() ? kCrashedInLastSession : kNotCrashedInLastSession);
}

class DIZCrashesChildTest : public DIZCrashesTest {
  protected:
    // The child runs in this fixture's home, so its files are those the parent's checks read.
    std::optional<int> runChild(const std::string& mode) { return runCrashesChild(home_.path(), mode); }
};

TEST_F(DIZCrashesChildTest, TheTestCrashTrapsOnlyInAStartedService) {
    // Before any start, the test crash only logs how to start the service, and the test goes on.
    DIZCrashes::generateTestCrash();
    EXPECT_TRUE(
        capture_.contains("Crashes service hasn't been started. You need to call [DIZDudIzizoz "
                          "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first."));

    const auto status = runChild("testCrash");
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exit code " << WEXITSTATUS(*status);
    // The trap may arrive as either signal, so both are accepted.
    EXPECT_TRUE(WTERMSIG(*status) == SIGILL || WTERMSIG(*status) == SIGTRAP) << WTERMSIG(*status);
}

TEST_F(DIZCrashesChildTest, ACrashOfOneRunIsTakenInByTheNext) {
    const auto crashed = runChild("nullPointer");
    ASSERT_TRUE(crashed) << crashesChildLines(home_.path());
    ASSERT_TRUE(WIFSIGNALED(*crashed))
        << "exit code " << WEXITSTATUS(*crashed) << crashesChildLines(home_.path());
    EXPECT_TRUE(reporter()->hasPendingCrashReport());

    // The next run stores the report and ends before its delayed processing could take it.
    const auto next = runChild("none");
    ASSERT_TRUE(next && WIFEXITED(*next)) << crashesChildLines(home_.path());
    EXPECT_EQ(WEXITSTATUS(*next), kCrashedInLastSession) << crashesChildLines(home_.path());
    EXPECT_FALSE(reporter()->hasPendingCrashReport());
    ASSERT_EQ(storedNames().size(), 1u) << crashesChildLines(home_.path());
    Error error;
    // The stored copy must parse as a complete report, not merely exist.
    EXPECT_TRUE(DZCrashReport::initWithData(contents(crashesDirectory() / storedNames().front()), &error))
        << error.description;
}

}  // namespace
