/*
 * Tests the monitor that turns level-tagged reports into console lines and keeps one sampled
 * report in a defaults suite for a later dispatch. Each test builds a monitor and flushes its
 * queue before it reads the recorded lines or the stored sample, because reports are handled on
 * that queue. The stored sample is read as a four-item array of encoded contexts, count, key and
 * start date. Random draws are scripted so that the choice of the kept report is fixed, and one
 * test runs this binary again as a child to show that the sample outlives the process. Launch
 * tests set the process arguments before they make the monitor, which reads arguments and stored
 * flags when it is created.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "measurement/foundation/ZDMASLLogger.h"
#include "measurement/foundation/ZDMErrors.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/foundation/tests/MonitorFixture.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Runtime.h"
#include "testing/ChildProcess.h"

namespace {

using Monitor = MonitorFixture;

// Gives the third item of a four-item stored sample, which these tests treat as the sample key;
// any other shape gives "", which the tests also read as "nothing sampled".
std::string keyOf(const Value& sample) {
    return sample.asArray() && sample.asArray()->size() == 4 ? (*sample.asArray())[2].stringOr("") : "";
}

TEST_F(Monitor, PrintsAndSamplesByLevel) {
    struct Case {
        int64_t level;
        bool prints;
        bool sampled;
    };
    // Expected behaviour per level for the monitor that makeMonitor builds: levels 0, 1, 3, 4 and
    // 6 print, levels 1, 2, 4 and 5 are sampled, and levels 7 and 8 do neither.
    const Case cases[] = {{0, true, false}, {1, true, true},   {2, false, true},
                          {3, true, false}, {4, true, true},   {5, false, true},
                          {6, true, false}, {7, false, false}, {8, false, false}};
    auto monitor = makeMonitor();
    for (const auto& c : cases) {
        // Cleared each round so the stored sample can only come from this level's report; a sample
        // kept from an earlier level would make the sampled check pass wrongly.
        monitor->clearMonitoringData();
        // The logger keeps every line across rounds, so only growth past this count shows that
        // this round printed.
        const size_t printedBefore = logger_->lines().size();
        // The code 1000 + level marks each line with its round; level 4 logs code 1004.
        monitor->logWithLevel(c.level, 1000 + c.level, "report");
        flush(*monitor);
        const auto lines = logger_->lines();
        EXPECT_EQ(lines.size() > printedBefore, c.prints) << "level " << c.level;
        if (lines.size() > printedBefore) {
            EXPECT_EQ(lines.back().code, 1000 + c.level);
        }
        const Value sample = storedSample();
        EXPECT_EQ(keyOf(sample).empty(), !c.sampled) << "level " << c.level;
        // recordsLevel must be true exactly when the level either prints or is sampled, so level 7
        // and level 8 both give false.
        EXPECT_EQ(monitor->recordsLevel(c.level), c.prints || c.sampled) << "level " << c.level;
    }
}

// Level-8 reports are dropped until verbose logging is on, so report 2001 never appears and report
// 2002 does.
TEST_F(Monitor, LevelEightNeedsVerboseLogging) {
    auto monitor = makeMonitor();
    EXPECT_FALSE(monitor->recordsLevel(8));
    monitor->logWithLevel(8, 2001, "trace");
    // The announcement is itself a level-8 report, checked before the flag changes.
    monitor->setVerboseLoggingEnabled(true);
    EXPECT_TRUE(monitor->recordsLevel(8));
    monitor->logWithLevel(8, 2002, "trace");
    // A second enable call while verbose logging is already on still announces, and this time the
    // level-8 announcement passes, so code 24003 follows 2002.
    monitor->setVerboseLoggingEnabled(true);
    flush(*monitor);
    EXPECT_EQ(logger_->codes(), (std::vector<int64_t>{2002, 24003}));
    EXPECT_EQ(monitor->logLevel(), 8);

    // Turning verbose logging off returns the level to 6 and removes the stored key rather than
    // storing false.
    monitor->setVerboseLoggingEnabled(false);
    EXPECT_EQ(monitor->logLevel(), 6);
    EXPECT_FALSE(ZDMUserDefaults::standardUserDefaults()->objectForKey(ZDMMonitor::kVerboseLoggingKey));
}

// The console line is the tag, then the code zero-padded inside brackets, then the message text as
// given, then ": " and the contexts. The "%d %s" in the message stays literal and the percent sign
// is not doubled.
TEST_F(Monitor, ConsoleLineCarriesTheCodeTextAndThePercentOnce) {
    std::mutex mutex;
    std::vector<std::string> printed;
    // The capture callback may run off this thread, so it appends under the mutex that the
    // assertions also take.
    ZIZLoggerCapture capture([&](int, const std::string& line) {
        std::lock_guard lock(mutex);
        printed.push_back(line);
    });
    // A monitor at level 6 with the real logger, so the capture sees the formatted console line
    // rather than a recorded entry.
    auto monitor = ZDMMonitor::make(6, std::make_shared<ZDMASLLogger>(), kVersion);
    monitor->logWithLevel(0, 24000, "Only 5% left %d %s", Value("disk"));
    flush(*monitor);
    std::lock_guard lock(mutex);
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "<DidAdirezarido>[I-ACS024000] Only 5% left %d %s: disk");
}

// A number of three or more digits becomes the range of its digit count: 150 has three digits and
// becomes "100...999". Integers of one or two digits stay as they are. A double with a fraction is
// always a range, so 99.5 becomes "10...99". Booleans give "1", strings "-", null "", errors their
// domain ("-" when it is empty), exceptions their last library frame, and data, arrays, NaN and
// infinities give "?".
TEST_F(Monitor, EncodesContextsForTheSample) {
    const auto exception = std::make_shared<const ExceptionRecord>(
        "NSRangeException", "index 3 beyond bounds",
        std::vector<std::string>{"0 CoreFoundation 0x01 __exceptionPreprocess + 242",
                                 "1 libobjc 0x02 objc_exception_throw + 48",
                                 "2 quorvane 0x03 -[NSArray objectAtIndex:] + 12",
                                 "3 quorvane 0x04 -[ZDMEvent initWithName:] + 96"});
    struct Case {
        Value context;
        std::string encoded;
    };
    // The bounds of the last extreme rows run past 64 bits, so they must be built as decimal text;
    // 1e19 has 20 digits and gives 10^19...10^20-1.
    const Case cases[] = {
        {Value(150), "100...999"},
        {Value(-150), "-999...-100"},
        {Value(99), "99"},
        {Value(-99), "-99"},
        {Value(150.7), "100...999"},
        {Value(99.5), "10...99"},
        {Value(true), "1"},
        {Value("any text"), "-"},
        {Value(), ""},
        {ErrorObject::value(Error("com.example.domain", 7)), "com.example.domain"},
        {ErrorObject::value(Error("", 7)), "-"},
        {Value(exception), "-[ZDMEvent initWithName:]"},
        {Value(Data{1, 2}), "?"},
        {Value(Value::Array{Value(1)}), "?"},
        // 19-digit numbers and huge or non-finite doubles, whose bounds do not fit in 64 bits.
        {Value(std::numeric_limits<int64_t>::max()), "1000000000000000000...9999999999999999999"},
        {Value(std::numeric_limits<int64_t>::min()), "-9999999999999999999...-1000000000000000000"},
        {Value(1e19), "10000000000000000000...99999999999999999999"},
        {Value(-2.5e20), "-999999999999999999999...-100000000000000000000"},
        {Value(std::nan("")), "?"},
        {Value(std::numeric_limits<double>::infinity()), "?"},
        {Value(-std::numeric_limits<double>::infinity()), "?"},
    };
    // The expected string is streamed as the failure message, so a failing row names itself.
    for (const auto& c : cases)
        EXPECT_EQ(ZDMMonitor::encodedStringWithContextObject(c.context), c.encoded) << c.encoded;

    // Array encoding joins the encoded items with "," or, when the flag is set, ", "; the null
    // item leaves an empty field at the end, as in "7,-,".
    const Value::Array contexts{Value(7), Value("x"), Value()};
    EXPECT_EQ(ZDMMonitor::encodedStringWithContextArray(contexts, false), "7,-,");
    EXPECT_EQ(ZDMMonitor::encodedStringWithContextArray(contexts, true), "7, -, ");
    EXPECT_EQ(ZDMMonitor::encodedStringWithContextArray({}, true), "");
}

// Only some frames count as the library's: "zdmHelper" does not, while "zdm_store_value" and
// "-[ZdmX run]" do. The symbol is the text between the address and the " + offset", with the extra
// spaces dropped. When no frame counts, the exception's name is returned, and a null exception
// gives no result.
TEST_F(Monitor, FindsTheLibrarysFrameInAnExceptionsStack) {
    auto symbolOf = [](std::vector<std::string> stack) {
        ExceptionRecord exception("NSGenericException", "reason", std::move(stack));
        return *ZDMMonitor::lastZDMSymbolFromException(&exception);
    };
    EXPECT_EQ(symbolOf({"0 a 0x1 f + 1", "1 a 0x2 zdmHelper + 2"}), "NSGenericException");
    EXPECT_EQ(symbolOf({"0 a 0x1 f + 1", "1 a 0x2 g + 2", "2 a 0x3 zdm_store_value + 9"}), "zdm_store_value");
    EXPECT_EQ(symbolOf({"0 a 0x1 f + 1", "1 a 0x2 g + 2", "2 a 0x3 -[ZdmX run]   +   4"}), "-[ZdmX run]");
    EXPECT_EQ(symbolOf({"0 a 0x1 f + 1", "1 a 0x2 g + 2", "2 a 0x3 main", "3 a 0x4 other + 1"}),
              "NSGenericException");
    EXPECT_FALSE(ZDMMonitor::lastZDMSymbolFromException(nullptr));
}

// Contexts follow the message after ": " and are joined by ", ". Unencoded, null prints as
// "(nil)", strings and numbers print as they are, and an exception prints as "name: reason".
// Encoded, each item is replaced by its encodedStringWithContextObject form.
TEST_F(Monitor, ConsoleTextDescribesOrEncodesContexts) {
    const auto exception =
        std::make_shared<const ExceptionRecord>("NSInvalidArgumentException", "bad argument");
    const Value::Array contexts{Value(), Value("name"), Value(150), Value(exception)};
    EXPECT_EQ(ZDMMonitor::stringWithLogMessage("Refused", 1, contexts, false),
              "Refused: (nil), name, 150, NSInvalidArgumentException: bad argument");
    EXPECT_EQ(ZDMMonitor::stringWithLogMessage("Refused", 1, contexts, true),
              "Refused: , -, 100...999, NSInvalidArgumentException");
    // A date prints to the whole second with a "+0000" offset; the half second is dropped.
    EXPECT_EQ(
        ZDMMonitor::stringWithLogMessage("At", 6, {Value(Date::fromUnix(1767225600.5)), Value(2.5)}, false),
        "At: 2026-01-01 00:00:00 +0000, 2.5");
    // An empty message with no contexts gives a fixed placeholder, and a message with no contexts
    // gets no colon.
    EXPECT_EQ(ZDMMonitor::stringWithLogMessage("", 1, {}, false), "(Message was empty)");
    EXPECT_EQ(ZDMMonitor::stringWithLogMessage("Plain", 1, {}, true), "Plain");
}

// A value of megabytes prints as its first 1024 characters and a mark of its length; one of exactly
// 1024 characters, or of 1024 characters in more bytes, prints whole.
TEST_F(Monitor, ALoggedValueIsCutToABoundedLengthWithAMark) {
    // 2 << 20 is 2097152 bytes, so the line keeps the first 1024 characters followed by "...
    // (2097152 bytes in all)", and the next context, 7, is still appended.
    const std::string huge(2 << 20, 'v');
    EXPECT_EQ(ZDMMonitor::stringWithLogMessage("Too long", 3, {Value(huge), Value(7)}, false),
              "Too long: " + std::string(1024, 'v') + "... (2097152 bytes in all), 7");
    // 1024 two-byte characters make 2048 bytes; the value still prints whole, which shows that the
    // limit counts characters, not bytes.
    const std::string accented = [] {
        std::string text;
        for (int i = 0; i < 1024; ++i) text += "\u00e9";
        return text;
    }();
    for (const std::string& whole : {std::string(1024, 'v'), accented})
        EXPECT_EQ(ZDMMonitor::stringWithLogMessage("Fits", 3, {Value(whole)}, false), "Fits: " + whole);

    const auto monitor = makeMonitor();
    // The same cut applies on the real logging path, so the recorded message stays under 1200
    // bytes even though the raw value is megabytes long.
    monitor->logWithLevel(3, 13000, "Event parameter value is too long", Value(huge));
    flush(*monitor);
    ASSERT_EQ(logger_->lines().size(), 1u);
    EXPECT_LT(logger_->lines()[0].message.size(), 1200u);
}

TEST_F(Monitor, SampleKeyNamesTheKindVersionAndMessage) {
    // The key is "1", a kind letter, "_", the version, ":" and the message: level 2 gives "E",
    // level 5 gives "W", and an unknown level 9 gives "?".
    EXPECT_EQ(ZDMMonitor::monitoringDataKeyWithMessage("m", 2, 101300), "1E_101300:m");
    EXPECT_EQ(ZDMMonitor::monitoringDataKeyWithMessage("m", 5, 101300), "1W_101300:m");
    EXPECT_EQ(ZDMMonitor::monitoringDataKeyWithMessage("m", 9, 7), "1?_7:m");
    EXPECT_EQ(ZDMMonitor::logLevelDescriptionFromLogLevel(4), "WARNING");
    // Level 8 has no description.
    EXPECT_FALSE(ZDMMonitor::logLevelDescriptionFromLogLevel(8));
}

// Three reports keep the population and the first start time; the scripted draws decide the key.
TEST_F(Monitor, SamplesOneReportOfAllAndKeepsItAcrossProcesses) {
    ScriptedRandom random({0, 1});  // replace with the second report, keep it at the third
    // The first report takes the empty slot without a draw, so only the second and third reports
    // consume draws.
    auto monitor = makeMonitor(random.source());
    // Captured before the first report, because the sample keeps the first report's start time
    // even after the kept report is replaced.
    const double firstTime = clock_->now();
    monitor->logWithLevel(1, 5001, "first", Value("a"));
    flush(*monitor);
    clock_->advance(10);
    monitor->logWithLevel(4, 5002, "second", Value(150),
                          ErrorObject::value(zdm_errorWithCode(3, "failed", "table:events")));
    flush(*monitor);
    clock_->advance(10);
    monitor->logWithLevel(1, 5003, "third");
    flush(*monitor);

    // Each draw's bound is the population size at that report: 2 for the second and 3 for the
    // third.
    EXPECT_EQ(random.bounds(), (std::vector<uint32_t>{2, 3}));
    const Value sample = storedSample();
    ASSERT_TRUE(sample.asArray() && sample.asArray()->size() == 4);
    const auto& items = *sample.asArray();
    // Items hold the kept report's encoded contexts, the population count 3, the key of the second
    // report (level 4 gives kind "W") and the first report's time.
    EXPECT_EQ(items[0].stringOr(""), "100...999,com.zizoda.measurement,table:events");
    EXPECT_EQ(items[1].integerOr(0), 3);
    EXPECT_EQ(items[2].stringOr(""), "1W_101300:second");
    EXPECT_EQ(items[3].asDate()->timeIntervalSince1970(), firstTime);

    // Runs this same binary, limited to the child test and marked by the environment variable; the
    // child shares this test's home and so reads the stored sample from disk.
    const pid_t child = spawnThisTestBinary("MonitorChild.DispatchesTheStoredSample",
                                            {.environment = {"ZDM_MONITOR_CHILD=1"}, .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    // A clean exit with status 0 means the child's expectation about the dispatched string held.
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // The child dispatched the sample, and with it emptied the stored one.
    UserDefaults::resetStandardUserDefaults();
    // After the reset the defaults are read again from disk, where the child left an empty array
    // in place of the sample.
    EXPECT_EQ(storedSample(), Value(Value::Array{}));
}

// Runs only as the second process of SamplesOneReportOfAllAndKeepsItAcrossProcesses, in its home.
// Reports made while the queue is busy are gathered as one: each counts, and the one kept is drawn
// among them (bounds 2 and 3), then against the whole population (bound 4).
TEST_F(Monitor, ReportsMadeWhileTheQueueIsBusyCountEachAndKeepOneDrawnAmongThem) {
    // The two rows differ only in the final draw against the whole population of 4: a draw of 2
    // keeps the gathered report ("fourth"), and a draw of 3 keeps "first".
    const struct {
        uint32_t drawAmongAll;
        const char* kept;
    } rows[] = {{2, "1E_101300:fourth"}, {3, "1E_101300:first"}};
    for (const auto& row : rows) {
        ScriptedRandom random({1, 0, row.drawAmongAll});  // the third of the gathered, then the row's
        // The holding logger can block the monitor's queue, so the three level-2 reports pile up
        // and are taken as one batch on release.
        auto holding = std::make_shared<HoldingLogger>();
        auto monitor = ZDMMonitor::make(6, holding, kVersion, random.source());
        monitor->logWithLevel(1, 5001, "first");
        flush(*monitor);
        holding->hold(*monitor);
        for (const char* message : {"second", "third", "fourth"}) monitor->logWithLevel(2, 5002, message);
        holding->release();
        flush(*monitor);

        // The count is 4 in both rows: each of the three gathered reports is counted even though
        // only one of them competes for the slot.
        EXPECT_EQ(random.bounds(), (std::vector<uint32_t>{2, 3, 4}));
        const Value sample = storedSample();
        ASSERT_TRUE(sample.asArray() && sample.asArray()->size() == 4);
        EXPECT_EQ((*sample.asArray())[1].integerOr(0), 4);
        EXPECT_EQ((*sample.asArray())[2].stringOr(""), row.kept);
        // Cleared so the second row starts from an empty sample.
        monitor->clearMonitoringData();
    }
}

TEST(MonitorChild, DispatchesTheStoredSample) {
    // Skipped in a normal run; only the environment set by the spawning test makes it run.
    if (!std::getenv("ZDM_MONITOR_CHILD")) GTEST_SKIP() << "runs as a child process only";
    // Only a program name, so no debug or verbose argument acts on this monitor.
    ProcessInfo::setArguments({"app"});
    // The parent's manual clock started the sample long before this process's real clock.
    auto monitor = ZDMMonitor::make(6, std::make_shared<RecordingLogger>(), 101300);
    // The dispatch string is the count, the key and the encoded contexts joined by ":"; a
    // last-sample time of 0 with a period of 60 lets the old sample go out.
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0),
              "3:1W_101300:second:100...999,com.zizoda.measurement,table:events");
}

TEST_F(Monitor, IgnoresAStoredSampleOfTheWrongShape) {
    // Each shape fails one check: three items instead of four, a count stored as a string, a
    // number where the date belongs, and a value that is not an array.
    const Value shapes[] = {
        Value(Value::Array{Value("ctx"), Value(2), Value("key")}),
        Value(Value::Array{Value("ctx"), Value("2"), Value("key"), Value(Date::now())}),
        Value(Value::Array{Value("ctx"), Value(2), Value("key"), Value(12.5)}),
        Value("not an array"),
    };
    for (const auto& shape : shapes) {
        // Written into the suite before the monitor is made, because the monitor reads the stored
        // sample when it is created.
        ZDMUserDefaults(ZDMMonitor::kSuiteName).setObject(shape, ZDMMonitor::kHealthMonitorKey);
        auto monitor = makeMonitor();
        // Nothing to dispatch but the note that a period has passed since the last sample.
        EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, clock_->now() - 61), "0:");
    }
}

// The first monitor moves the sample from the standard defaults into the suite, deletes the old
// copy, and records migration state 2.
TEST_F(Monitor, MigratesTheSampleFromTheStandardDefaultsOnce) {
    const Value sample(
        ZDMMonitoringSampledData::sampledDataEntryWithKey("1E_101300:old", Date::now(), "-", 4));
    auto standard = ZDMUserDefaults::standardUserDefaults();
    ZDMUserDefaults suite(ZDMMonitor::kSuiteName);
    standard->setObject(sample, ZDMMonitor::kHealthMonitorKey);

    auto monitor = makeMonitor();
    flush(*monitor);
    EXPECT_EQ(suite.objectForKey(ZDMMonitor::kHealthMonitorKey), sample);
    EXPECT_FALSE(standard->objectForKey(ZDMMonitor::kHealthMonitorKey));
    EXPECT_EQ(suite.integerForKey(ZDMMonitor::kMigrationStateKey), 2);
    // The entry's start date is its creation time, so 120 seconds puts it beyond the 60-second
    // period and the dispatch returns it.
    clock_->advance(120);
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0), "4:1E_101300:old:-");

    // Migrated once: a sample that turns up in the standard defaults later stays where it is.
    standard->setObject(sample, ZDMMonitor::kHealthMonitorKey);
    // State 2 is already stored, so this monitor skips migration and the standard defaults keep
    // the new sample.
    monitor = makeMonitor();
    flush(*monitor);
    EXPECT_EQ(standard->objectForKey(ZDMMonitor::kHealthMonitorKey), sample);
    // The empty array is what the earlier dispatch left behind.
    EXPECT_EQ(suite.objectForKey(ZDMMonitor::kHealthMonitorKey), Value(Value::Array{}));
}

// State 1 means the copy was done but not the cleanup. Resuming only deletes the standard copy and
// moves to state 2; the stale standard sample never overwrites the one already in the suite.
TEST_F(Monitor, ResumesAMigrationThatStoppedAfterCopying) {
    const Value kept(ZDMMonitoringSampledData::sampledDataEntryWithKey("1W_101300:kept", Date::now(), "", 1));
    const Value stale(
        ZDMMonitoringSampledData::sampledDataEntryWithKey("1W_101300:stale", Date::now(), "", 9));
    auto standard = ZDMUserDefaults::standardUserDefaults();
    ZDMUserDefaults suite(ZDMMonitor::kSuiteName);
    suite.setObject(kept, ZDMMonitor::kHealthMonitorKey);
    suite.setInteger(1, ZDMMonitor::kMigrationStateKey);
    standard->setObject(stale, ZDMMonitor::kHealthMonitorKey);

    auto monitor = makeMonitor();
    flush(*monitor);
    EXPECT_EQ(suite.objectForKey(ZDMMonitor::kHealthMonitorKey), kept);
    EXPECT_FALSE(standard->objectForKey(ZDMMonitor::kHealthMonitorKey));
    EXPECT_EQ(suite.integerForKey(ZDMMonitor::kMigrationStateKey), 2);
}

TEST_F(Monitor, DispatchesOncePerPeriod) {
    auto monitor = makeMonitor();
    // With nothing stored, a last time of 0 or one only 30 seconds away gives nothing, while one
    // more than a period away, in either direction, gives "0:".
    EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0));
    EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(60, clock_->now() - 30));
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, clock_->now() - 61), "0:");
    // A last sample time in the future counts by its distance too.
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, clock_->now() + 61), "0:");

    monitor->logWithLevel(2, 7001, "Failed to open", Value(3), Value("path"));
    // Once a sample exists, its own start time decides: 61 seconds since the passed last time is
    // not enough while the entry is new.
    EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(60, clock_->now() - 61));
    clock_->advance(61);
    // Sixty-one seconds after the entry started, the sample goes out even with a last time of 0,
    // and dispatching empties the stored sample, so an immediate second call gives nothing.
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0), "1:1E_101300:Failed to open:3,-");
    EXPECT_EQ(storedSample(), Value(Value::Array{}));
    EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0));

    monitor->logWithLevel(5, 7002, "No context");
    flush(*monitor);  // the entry starts when the queue takes the report
    clock_->advance(61);
    // A report with no contexts dispatches as the count and key only, with no trailing colon.
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0), "1:1W_101300:No context");
}

// Clearing removes the stored debug flag from the standard defaults and the sample key from the
// suite entirely, not as an empty array, so a later dispatch finds nothing.
TEST_F(Monitor, ClearingDropsTheSampleAndTheStoredDebugFlag) {
    auto monitor = makeMonitor();
    monitor->setDebugModeEnabled(true);
    monitor->logWithLevel(1, 7001, "x");
    monitor->clearMonitoringData();
    EXPECT_FALSE(ZDMUserDefaults::standardUserDefaults()->objectForKey(ZDMMonitor::kDebugModeKey));
    EXPECT_FALSE(ZDMUserDefaults(ZDMMonitor::kSuiteName).objectForKey(ZDMMonitor::kHealthMonitorKey));
    clock_->advance(61);
    EXPECT_FALSE(monitor->monitoringDataForDispatchWithSamplePeriod(60, 0));
}

class MonitorLaunch : public MonitorFixture {
  protected:
    // Puts "app" in front as the program name, installs the arguments before the monitor is made,
    // and flushes so that launch-time handling has finished.
    std::shared_ptr<ZDMMonitor> launch(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "app");
        ProcessInfo::setArguments(std::move(arguments));
        auto monitor = makeMonitor();
        flush(*monitor);
        return monitor;
    }
    bool storedDebugFlag() {
        return ZDMUserDefaults::standardUserDefaults()->boolForKey(ZDMMonitor::kDebugModeKey);
    }
    void storeDebugFlag() {
        ZDMUserDefaults::standardUserDefaults()->setBool(true, ZDMMonitor::kDebugModeKey);
    }
    // An App Store installation: a "SC_Info" file beside the executable.
    void installFromAppStore() {
        // A bundle whose path is the test home, so the marker file written next to it lies beside
        // the executable.
        auto bundle = std::make_shared<Bundle>(Dictionary{});
        bundle->setBundlePath(home_.path().string());
        // Only the file's presence matters; it is written empty.
        std::ofstream(home_.path() / "SC_Info") << "";
        Bundle::setMainBundle(bundle);
    }
};

// The disabling argument wins over the stored flag: debug mode stays off, the flag is removed, and
// the level stays 6.
TEST_F(MonitorLaunch, DisablingArgumentBeatsTheStoredDebugFlag) {
    storeDebugFlag();
    auto monitor = launch({"-ZUDDebugDisabled"});
    EXPECT_FALSE(monitor->isDebugModeEnabled());
    EXPECT_FALSE(storedDebugFlag());
    EXPECT_EQ(monitor->logLevel(), 6);
}

TEST_F(MonitorLaunch, StoredDebugFlagTurnsDebugModeOn) {
    storeDebugFlag();
    auto monitor = launch({});
    EXPECT_TRUE(monitor->isDebugModeEnabled());
    EXPECT_EQ(monitor->logLevel(), 7);
}

// The debug argument turns debug mode on at level 7, stores the flag, lets the shared logger pass
// debug lines, and logs one line with code 24000.
TEST_F(MonitorLaunch, DebugArgumentLogsAndStoresTheFlag) {
    auto monitor = launch({"-ZDMAnalyticsDebugEnabled"});
    EXPECT_TRUE(monitor->isDebugModeEnabled());
    EXPECT_TRUE(storedDebugFlag());
    EXPECT_EQ(monitor->logLevel(), 7);
    EXPECT_TRUE(ZIZIsLoggableLevel(kZIZLoggerLevelDebug));
    const auto lines = logger_->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Debug mode is on");
    EXPECT_EQ(lines[0].code, 24000);
    EXPECT_EQ(lines[0].tag, "<DidAdirezarido>");

    monitor->setDebugModeEnabled(false);
    EXPECT_FALSE(storedDebugFlag());
    // Turning debug mode off lowers the shared logger so far that even info lines no longer pass.
    EXPECT_FALSE(ZIZIsLoggableLevel(kZIZLoggerLevelInfo));
}

TEST_F(MonitorLaunch, AppStoreInstallationChangesNothing) {
    installFromAppStore();
    // In this installation the monitor ignores both arguments: nothing is turned on, nothing is
    // stored and nothing is logged.
    auto monitor = launch({"-ZDMAnalyticsDebugEnabled", "-ZDMAnalyticsVerboseLoggingEnabled"});
    EXPECT_FALSE(monitor->isDebugModeEnabled());
    EXPECT_FALSE(monitor->isVerboseLoggingEnabled());
    EXPECT_FALSE(storedDebugFlag());
    EXPECT_TRUE(logger_->lines().empty());

    storeDebugFlag();
    // The disabling argument is ignored too, so the stored flag written just before survives.
    monitor = launch({"-ZUDDebugDisabled"});
    EXPECT_TRUE(storedDebugFlag());
    // Nor can the application switch it on itself.
    monitor->setDebugModeEnabled(true);
    EXPECT_FALSE(monitor->isDebugModeEnabled());
    EXPECT_EQ(monitor->logLevel(), 6);
}

TEST_F(MonitorLaunch, VerboseArgumentTurnsVerboseLoggingOnSilently) {
    // The verbose argument stores its key but logs nothing, unlike the debug argument.
    auto monitor = launch({"-ZDMAnalyticsVerboseLoggingEnabled"});
    EXPECT_TRUE(monitor->isVerboseLoggingEnabled());
    EXPECT_TRUE(ZDMUserDefaults::standardUserDefaults()->boolForKey(ZDMMonitor::kVerboseLoggingKey));
    EXPECT_TRUE(logger_->lines().empty());

    // The disabling argument removes the verbose key rather than storing false.
    monitor = launch({"-VUZArezivodoVerboseLoggingDisabled"});
    EXPECT_FALSE(monitor->isVerboseLoggingEnabled());
    EXPECT_FALSE(ZDMUserDefaults::standardUserDefaults()->objectForKey(ZDMMonitor::kVerboseLoggingKey));
}

TEST_F(MonitorLaunch, DefersTheSharedLoggerLevelToTheCoreLibrary) {
    // With the class registered, the monitor turns debug mode on but leaves the shared logger's
    // level unchanged. The class is unregistered straight after launch so the next launch does not
    // see it.
    Runtime::registerClass("ZUDConfiguration");
    auto monitor = launch({"-ZUDDebugEnabled"});
    Runtime::unregisterClass("ZUDConfiguration");
    EXPECT_TRUE(monitor->isDebugModeEnabled());
    EXPECT_FALSE(ZIZIsLoggableLevel(kZIZLoggerLevelDebug));

    // Without the core library's configuration class the argument alone does not defer.
    monitor = launch({"-ZUDDebugEnabled"});
    EXPECT_TRUE(ZIZIsLoggableLevel(kZIZLoggerLevelDebug));
}

}  // namespace
