/*
 * Tests the persistence pieces: a plist-backed dictionary that writes a second after its first
 * change, the file-move and suite-migration helpers, the persisted config with its cached reads
 * and scheduled synchronize, writes held until database commits, and the alarm timer. Timers run
 * on a manual clock, so advancing it fires whatever is due. The Persistence fixture records the
 * shared logger's lines under a mutex, and the PersistedConfig and Alarm fixtures build on shared
 * monitor state to check logged codes and sampled messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "measurement/foundation/ZDMAlarm.h"
#include "measurement/foundation/ZDMConfigStoreChoice.h"
#include "measurement/foundation/ZDMFileMoves.h"
#include "measurement/foundation/ZDMFileUtil.h"
#include "measurement/foundation/ZDMInfoPlistFileUtil.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMPersistentDictionary.h"
#include "measurement/foundation/ZDMSqliteStore.h"
#include "measurement/foundation/tests/MonitorFixture.h"
#include "measurement/foundation/tests/SynchronizeRecorder.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/PropertyList.h"

namespace fs = std::filesystem;

namespace {

// What a set of the platform is to a property list: a value no plist file can hold.
class SetObject : public Object {
  public:
    // Reports the platform set class, which no property list can hold; the description is the text
    // that refusal messages print, "{(1)}".
    std::string className() const override { return "NSSet"; }
    std::string description() const override { return "{(1)}"; }
};

Value setValue() {
    return Value(std::make_shared<const SetObject>());
}

class Persistence : public SharedMonitorFixture {
  protected:
    // The callback may run on another thread, so each captured line is appended under mutex_.
    Persistence()
        : capture_([this](int, const std::string& line) {
              std::lock_guard lock(mutex_);
              zizLines_.push_back(line);
          }) {}

    std::vector<std::string> zizLines() {
        std::lock_guard lock(mutex_);
        return zizLines_;
    }
    // Empty when the file is missing or is not a readable dictionary plist.
    static std::optional<Dictionary> onDisk(const std::string& path) { return ZDMReadPlistDictionary(path); }
    // Creates parent directories first, so tests can put files into folders that do not exist yet.
    static void writeBytes(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    std::mutex mutex_;
    std::vector<std::string> zizLines_;
    // Declared after mutex_ and zizLines_, so both exist before the capture that writes to them is
    // built.
    ZIZLoggerCapture capture_;
};

TEST_F(Persistence, PlistStoreWritesOnceASecondAfterTheFirstChange) {
    auto store = ZDMPersistentDictionary::make("settings");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->filePath(), ZDMMeasurementSupportPlistPath("settings"));
    store->setObject(Value("one"), "a");
    // The deadline counts from the first change: a second change half a second later does not push
    // it back.
    clock_->advance(0.5);
    store->setObject(Value(2), "b");
    EXPECT_FALSE(onDisk(store->filePath()));
    clock_->advance(0.5);
    // One second after the first change, both keys are written together and the timer is gone.
    EXPECT_EQ(onDisk(store->filePath()), (Dictionary{{"a", "one"}, {"b", 2}}));
    EXPECT_EQ(clock_->pendingTimers(), 0u);

    // Nothing changes: nothing is scheduled.
    store->setObject(Value(2), "b");
    store->removeObjectForKey("absent");
    EXPECT_EQ(clock_->pendingTimers(), 0u);
    store->clearAllData();
    clock_->advance(1);
    EXPECT_EQ(onDisk(store->filePath()), Dictionary());
    // Clearing a store that is already empty schedules nothing.
    store->clearAllData();
    EXPECT_EQ(clock_->pendingTimers(), 0u);

    // A pending change is written when the store goes.
    store->setObject(Value(Value::Array{Value(1)}), "kept");
    const std::string path = store->filePath();
    // Destroying the store writes the pending change at once, and a fresh store on the same name
    // reads it back.
    store.reset();
    EXPECT_EQ(onDisk(path), (Dictionary{{"kept", Value::Array{Value(1)}}}));
    EXPECT_EQ(ZDMPersistentDictionary::make("settings")->objectForKey("kept"), Value(Value::Array{Value(1)}));
}

// Damaged twice at the same clock time: each copy keeps its own name beside the one before it.
TEST_F(Persistence, PlistStoreKeepsAnUnreadableFileAsideNeverReplacingAnEarlierCopy) {
    const fs::path path = ZDMMeasurementSupportPlistPath("damaged");
    // The copy name is the path plus ".corrupt-" and the clock's milliseconds; filling that name
    // first forces the store to pick "-1".
    const std::string stem = path.string() + ".corrupt-" + std::to_string(Date::now().unixMillis());
    writeBytes(stem, "older");
    writeBytes(path, "not a property list");
    auto store = ZDMPersistentDictionary::make("damaged");
    ASSERT_TRUE(store);
    // An unreadable file leaves the store empty and logs one line that names where the bad file
    // was kept.
    EXPECT_FALSE(store->objectForKey("anything"));
    ASSERT_EQ(zizLines().size(), 1u);
    EXPECT_NE(zizLines()[0].find("kept it as " + stem + "-1"), std::string::npos) << zizLines()[0];
    store->setObject(Value(1), "fresh");
    clock_->advance(1);
    EXPECT_EQ(onDisk(path), (Dictionary{{"fresh", 1}}));
    store.reset();

    writeBytes(path, "damaged again");
    // After the one-second advance, setting the wall time back one second gives the same
    // milliseconds again, so the stem and "-1" are both taken and the new copy gets "-2".
    clock_->setWallTime(clock_->now() - 1);
    ASSERT_TRUE(ZDMPersistentDictionary::make("damaged"));
    const auto contents = [](const std::string& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(contents(stem), "older");
    EXPECT_EQ(contents(stem + "-1"), "not a property list");
    EXPECT_EQ(contents(stem + "-2"), "damaged again");
}

TEST_F(Persistence, PlistStoreRefusesKeysAndValuesItCannotKeep) {
    auto store = ZDMPersistentDictionary::make("refusals");
    ASSERT_TRUE(store);
    // An empty key is refused both on set and on get, each with its own logged code.
    store->setObject(Value(1), "");
    EXPECT_FALSE(store->objectForKey(""));
    store->setObject(setValue(), "set");
    store->setObject(Value(Dictionary{{"inner", setValue()}}), "nested");
    // Sets, dictionaries holding them and arrays holding null are all refused; each refusal logs
    // the value's description, and none of them schedules a write.
    store->setObject(Value(Value::Array{Value(1), Value()}), "holdsNull");
    EXPECT_EQ(clock_->pendingTimers(), 0u);
    store->setObject(Value("later"), "later");
    clock_->advance(1);
    EXPECT_EQ(onDisk(store->filePath()), (Dictionary{{"later", "later"}}));
    const std::string refusal =
        "<DidAdirezarido>[I-ACS043003] Cannot set invalid object to config. Must be a string, number, array, "
        "dictionary, date, or data. Value ";
    EXPECT_EQ(zizLines(), (std::vector<std::string>{
                              "<DidAdirezarido>[I-ACS043002] Cannot set object for invalid config key.",
                              "<DidAdirezarido>[I-ACS043001] Cannot get object for invalid config key.",
                              refusal + "{(1)}",
                              refusal + "{\"inner\":null}",
                              refusal + "[1,null]",
                          }));
}

TEST_F(Persistence, PlistStoreReportsWhatItCannotWriteAndWritesItAtTheNextChange) {
    auto store = ZDMPersistentDictionary::make("blocked");
    ASSERT_TRUE(store);
    // A directory at the file's path makes the write fail; the change stays pending until the next
    // change writes both keys.
    fs::create_directories(store->filePath());  // a directory where the file should go
    store->setObject(Value(1), "first");
    clock_->advance(1);
    fs::remove(store->filePath());
    store->setObject(Value(2), "second");
    clock_->advance(1);
    EXPECT_EQ(onDisk(store->filePath()), (Dictionary{{"first", 1}, {"second", 2}}));

    // The support directory cannot be made where a file stands in its way.
    const fs::path measurement = fs::path(ZDMMeasurementSupportPlistPath("x")).parent_path();
    fs::remove_all(measurement);
    // A file where the support directory should be makes creation fail, so make returns null and
    // logs code 043004 after the earlier write failure.
    writeBytes(measurement, "in the way");
    EXPECT_FALSE(ZDMPersistentDictionary::make("other"));
    EXPECT_EQ(zizLines(),
              (std::vector<std::string>{
                  "<DidAdirezarido>[I-ACS043000] Cannot persist configs to disk",
                  "<DidAdirezarido>[I-ACS043004] Cannot create subdirectories for config plist files.",
              }));
}

TEST_F(Persistence, MoveFileReplacingFollowsItsSixSteps) {
    const fs::path dir = FileLocations::applicationSupportDirectory() / "moves";
    // Six cases: a missing source succeeds and leaves the destination alone; without replace, the
    // source is removed and the old destination kept; with replace, the new file wins; a new place
    // gets its parent folders made; and a directory as source or destination fails and leaves both
    // as they were.
    struct Case {
        const char* name;
        bool source, destination, sourceIsDirectory, destinationIsDirectory, replace;
        bool result;
        const char* sourceAfter;       // content, "" when gone
        const char* destinationAfter;  // content, "" when gone
    } cases[] = {
        {"missing source", false, true, false, false, true, true, "", "old"},
        {"kept destination", true, true, false, false, false, true, "", "old"},
        {"replaced", true, true, false, false, true, true, "", "new"},
        {"new place", true, false, false, false, false, true, "", "new"},
        {"source directory", true, false, true, false, true, false, "dir", ""},
        {"destination directory", true, true, false, true, true, false, "new", "dir"},
    };
    auto content = [](const fs::path& path) -> std::string {
        if (fs::is_directory(path)) return "dir";
        std::ifstream in(path);
        return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so nothing from the case before can affect it.
        fs::remove_all(dir);
        const fs::path source = dir / "a" / "source.plist", destination = dir / "b" / "c" / "dest.plist";
        // Both arms of the conditional must have one type, and create_directories returns bool
        // while writeBytes returns void, hence the cast.
        if (c.source) c.sourceIsDirectory ? (void)fs::create_directories(source) : writeBytes(source, "new");
        if (c.destination)
            c.destinationIsDirectory ? (void)fs::create_directories(destination)
                                     : writeBytes(destination, "old");
        EXPECT_EQ(ZDMMoveFileReplacing(source, destination, c.replace), c.result);
        EXPECT_EQ(content(source), c.sourceAfter);
        EXPECT_EQ(content(destination), c.destinationAfter);
    }
    EXPECT_FALSE(ZDMMoveFileReplacing("", (dir / "x").string(), true));
    EXPECT_FALSE(ZDMMoveFileReplacing((dir / "x").string(), "", true));
    Error error;
    // Deleting an empty path fails with code 1 and a fixed description.
    EXPECT_FALSE(ZDMDeleteFileAtPath("", &error));
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.description, "Received empty path for deleting file");
}

TEST_F(Persistence, SuiteMovesToThePlistAndBackWithEveryValue) {
    const std::string suite = "com.example.moving";
    const Dictionary values{{"s", "text"}, {"n", 7}, {"d", Dictionary{{"x", 1.5}}}};
    for (const auto& [key, value] : values) UserDefaults::suite(suite)->setObject(value, key);
    ASSERT_TRUE(fs::exists(ZDMPreferencesPlistPath(suite)));

    // Moving to the plist deletes the preferences file and empties the suite, and the support
    // plist then holds every value, the nested dictionary included.
    EXPECT_TRUE(ZDMMigrateDefaultsSuiteToPlistFile(suite));
    EXPECT_FALSE(fs::exists(ZDMPreferencesPlistPath(suite)));
    EXPECT_EQ(onDisk(ZDMMeasurementSupportPlistPath(suite)), values);
    EXPECT_FALSE(UserDefaults::suite(suite)->objectForKey("s"));

    // Moving back deletes the support plist and rewrites both the suite and its preferences file
    // with the same values.
    EXPECT_TRUE(ZDMMigratePlistFileToDefaultsSuite(suite));
    EXPECT_FALSE(fs::exists(ZDMMeasurementSupportPlistPath(suite)));
    EXPECT_EQ(UserDefaults::suite(suite)->dictionaryRepresentation(), values);
    EXPECT_EQ(onDisk(ZDMPreferencesPlistPath(suite)), values);
    EXPECT_FALSE(ZDMMigrateDefaultsSuiteToPlistFile(""));
    EXPECT_FALSE(ZDMMigratePlistFileToDefaultsSuite(""));
}

class PersistedConfig : public Persistence {
  protected:
    std::shared_ptr<SynchronizeRecorder> recorder_ = std::make_shared<SynchronizeRecorder>();
    // Declared after recorder_, so the recorder exists when the config is built with it; start_ is
    // the clock time when the fixture starts.
    std::shared_ptr<ZDMPersistedConfig> config_ =
        std::make_shared<ZDMPersistedConfig>(ZDMPersistedConfig::kSuiteName, recorder_);
    const double start_ = Clock::shared()->now();
};

TEST_F(PersistedConfig, TypedWritesWithinASecondAreSynchronisedOnceASecondAfterTheLast) {
    config_->setSessionNumber(1);
    clock_->advance(0.5);
    config_->setAppVersion("1.0");
    config_->setLoadTimestampValue(Value(3.0));  // a plain write moves nothing
    clock_->advance(0.9);
    EXPECT_TRUE(recorder_->synchronized().empty());
    clock_->advance(0.1);
    // Typed writes at start and at start + 0.5 produce one synchronize at start + 1.5, a second
    // after the last typed write; at start + 1.4 none has happened yet.
    EXPECT_EQ(recorder_->synchronized(), std::vector<double>{start_ + 1.5});
    clock_->advance(5);
    EXPECT_EQ(recorder_->synchronized().size(), 1u);
    EXPECT_EQ(config_->sessionNumber(), 1);
    EXPECT_EQ(config_->appVersion(), "1.0");
}

TEST_F(PersistedConfig, SynchronizeWaitsOnlyOnTheMainThread) {
    ASSERT_TRUE(DispatchQueue::isMainThread());
    // On the main thread, synchronize only schedules a write, which runs a second later.
    config_->synchronizeToDisk();
    EXPECT_TRUE(recorder_->synchronized().empty());
    clock_->advance(1);
    EXPECT_EQ(recorder_->synchronized(), std::vector<double>{start_ + 1});

    config_->setDiversionKey("k");
    // From another queue the write happens at once, yet the write scheduled by setDiversionKey
    // still runs a second later, making three in all.
    DispatchQueue::serial("elsewhere")->sync([&] { config_->synchronizeToDisk(); });
    EXPECT_EQ(recorder_->synchronized().size(), 2u) << "at once";
    clock_->advance(1);
    EXPECT_EQ(recorder_->synchronized().size(), 3u) << "the pending write still runs";
}

TEST_F(PersistedConfig, MidnightOffsetIsDrawnOnceUntilCleared) {
    // The offset lies in [0, 86400) and has at most three decimals, so it is drawn in milliseconds
    // within a day.
    const double offset = config_->midnightOffset();
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, 86400);
    EXPECT_DOUBLE_EQ(std::round(offset * 1000) / 1000, offset);
    EXPECT_EQ(config_->midnightOffset(), offset);
    config_->clearValues();
    // A second draw may meet the first one by chance once in 86.4 million.
    EXPECT_NE(config_->midnightOffset(), offset);

    // Eight threads read a fresh config's offset at once; they all get one value, so it is drawn
    // only once.
    auto fresh = std::make_shared<ZDMPersistedConfig>("fresh", std::make_shared<SynchronizeRecorder>());
    std::vector<double> seen(8);
    std::vector<std::thread> readers;
    for (size_t i = 0; i < seen.size(); ++i)
        readers.emplace_back([&, i] { seen[i] = fresh->midnightOffset(); });
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(std::set<double>(seen.begin(), seen.end()).size(), 1u);
}

// The offset, once known, is kept beside the store: a write under its key still reaches the next read.
TEST_F(PersistedConfig, AMidnightOffsetWrittenUnderItsKeyIsReadBack) {
    const std::string key = ZDMPersistedConfig::key("midnight_offset");
    // The first read draws the offset and keeps it; the later write must replace that kept value.
    config_->midnightOffset();
    config_->setNumber(Value(1234.5), key);
    EXPECT_EQ(config_->midnightOffset(), 1234.5);
    // Removing the key makes the next read draw again and store the new draw under the key.
    config_->setNumber(std::nullopt, key);
    const double drawn = config_->midnightOffset();
    EXPECT_NE(drawn, 1234.5);
    EXPECT_EQ(config_->numberForKey(key), Value(drawn));
}

// What every event reads is kept beside the store: every write through the config, of any kind, and
// a clear still reach the next read, whichever kind of read kept it.
TEST_F(PersistedConfig, AKeptValueGivesWayToEveryWriteAndToAClear) {
    // This outer key is shadowed inside the loop and used again only by the double checks after
    // it.
    const std::string key = ZDMPersistedConfig::key("last_engagement_end");
    struct Case {
        const char* suffix;
        std::function<Value()> read;
        Value written;
    };
    const std::vector<Case> cases = {
        {"last_engagement_end", [&] { return Value(config_->lastSessionActivityClockTime()); }, Value(2.5)},
        {"last_successful_upload", [&] { return Value(config_->lastSuccessfulUploadTimestamp()); },
         Value(3.5)},
        {"last_failed_upload", [&] { return Value(config_->lastFailedUploadTimestamp()); }, Value(4.5)},
        {"last_backoff", [&] { return Value(config_->lastBackoffTimestamp()); }, Value(5.5)},
        {"session_number", [&] { return Value(config_->sessionNumber()); }, Value(int64_t{6})},
        {"app_instance_id", [&] { return Value(config_->appInstanceID().value_or("none")); }, Value("seven")},
        {"set_last_advertising_id_reset",
         [&] { return Value(int64_t{config_->shouldSetLastAdvertisingIDResetUserProperty()}); },
         Value(int64_t{1})},
        {"unmatched_first_open", [&] { return Value(int64_t{config_->unmatchedFirstOpenWithoutIDFA()}); },
         Value(int64_t{1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        const std::string key = ZDMPersistedConfig::key(c.suffix);
        // Each read kind's unset value is captured first so the later removals can be compared
        // against it.
        const Value unset = c.read();
        config_->setNumber(c.written, key);
        // Read twice so the second read comes from the kept value and must still match the write.
        EXPECT_EQ(c.read(), c.written);
        EXPECT_EQ(c.read(), c.written);
        config_->setNumber(std::nullopt, key);
        EXPECT_EQ(c.read(), unset);
        // A dictionary under a numeric key reads as unset, so a write of the wrong kind also drops
        // the kept value.
        config_->setDictionary(Dictionary{}, key);
        EXPECT_EQ(c.read(), unset);
        config_->setNumber(c.written, key);
        EXPECT_EQ(c.read(), c.written);
        config_->clearValues();
        EXPECT_EQ(c.read(), unset);
    }
    config_->setDouble(8.5, key);
    // An integer read of 8.5 gives 8; the next double write replaces both readings, giving 9 and
    // 9.5.
    EXPECT_EQ(config_->int64ForKey(key), 8);
    EXPECT_EQ(config_->doubleForKey(key), 8.5);
    config_->setDouble(9.5, key);
    EXPECT_EQ(config_->int64ForKey(key), 9);
    EXPECT_EQ(config_->doubleForKey(key), 9.5);
}

TEST_F(PersistedConfig, TypedReadsCheckTheKindAndPlainOnesDoNot) {
    config_->setNumber(Value("12"), ZDMPersistedConfig::key("session_number"));
    // The typed read rejects the string "12" and gives 0, while the plain numberForKey returns the
    // raw string.
    EXPECT_EQ(config_->sessionNumber(), 0);
    EXPECT_EQ(config_->numberForKey(ZDMPersistedConfig::key("session_number")), Value("12"));
    EXPECT_EQ(config_->int64ForKey(""), 0);
    EXPECT_FALSE(config_->stringForKey(""));

    config_->setSearchAdCampaignValue(Value(1));
    // A number is taken and the later string ignored, so the first value stays.
    config_->setSearchAdCampaignValue(Value("yes"));
    EXPECT_EQ(config_->searchAdCampaignValue(), Value(1));

    config_->setShouldSetLastAdvertisingIDResetUserProperty(true);
    EXPECT_TRUE(config_->shouldSetLastAdvertisingIDResetUserProperty());
    EXPECT_EQ(config_->int64ForKey(ZDMPersistedConfig::key("set_last_advertising_id_reset")), 1);

    config_->setMeasurementEnabledState(2);
    config_->clearValues();
    // The measurement-enabled state survives clearValues while the search ad campaign value does
    // not.
    EXPECT_EQ(config_->measurementEnabledState(), 2);
    EXPECT_FALSE(config_->searchAdCampaignValue());
}

TEST_F(PersistedConfig, ADictionaryTheDefaultsRefuseLeavesThePreviousValue) {
    auto config = ZDMPersistedConfig::make(ZDMPersistedConfig::kSuiteName);
    ASSERT_TRUE(config);
    ASSERT_TRUE(std::dynamic_pointer_cast<ZDMUserDefaults>(config->store()));
    config->setDefaultEventParameters(Dictionary{{"kept", 1}});
    // The defaults refuse a dictionary holding a set value, so the earlier dictionary stays, code
    // 27002 is logged, and its message is sampled as an error.
    config->setDefaultEventParameters(Dictionary{{"set", setValue()}});
    EXPECT_EQ(config->defaultEventParameters(), (Dictionary{{"kept", 1}}));
    EXPECT_EQ(loggedCodes(), std::vector<int64_t>{27002});
    EXPECT_EQ(lastSampledMessage(), "E:Unsupported value passed in dictionary");
}

// A held start writes the file once per database commit at most, never leaving it behind a commit
// that followed its writes, and once more as the hold ends.
TEST_F(PersistedConfig, HeldWritesReachTheFileBeforeAnyLaterCommitAndAsTheHoldEnds) {
    auto config = ZDMPersistedConfig::make(ZDMPersistedConfig::kSuiteName);
    ASSERT_TRUE(config);
    const std::string file = ZDMPreferencesPlistPath(ZDMPersistedConfig::kSuiteName);
    const auto stored = [&](const char* suffix) -> std::optional<Value> {
        const auto values = onDisk(file);
        const Value* value = values ? values->find(ZDMPersistedConfig::key(suffix)) : nullptr;
        return value ? std::optional<Value>(*value) : std::nullopt;
    };
    Error error;
    auto database = ZDMSqliteStore::make(ZDMMeasurementSupportFilePath("held.sql"), &error);
    ASSERT_TRUE(database) << error.description;
    {
        // While held, writes stay off disk until a database statement commits; both the CREATE
        // TABLE and the transaction's commit write the pending values first.
        ZDMPersistedConfig::HeldWrites held;
        config->setAppInstanceID("instance");
        config->setSessionNumber(1);
        EXPECT_FALSE(stored("app_instance_id"));
        ASSERT_TRUE(database->executeSQL("CREATE TABLE t (x)"));
        EXPECT_EQ(stored("app_instance_id"), Value("instance"));
        EXPECT_EQ(stored("session_number"), Value(1));

        config->setSessionNumber(2);
        ASSERT_TRUE(database->performTransactionWithError(
            &error, [&] { return database->executeSQL("INSERT INTO t VALUES (1)"); }));
        EXPECT_EQ(stored("session_number"), Value(2));
        config->setAppVersion("2.0");
        // A write made after the last commit stays pending until the hold ends.
        EXPECT_FALSE(stored("app_version"));
    }
    EXPECT_EQ(stored("app_version"), Value("2.0"));
    config->setAppVersion("3.0");
    // With the hold over, each write reaches the file at once.
    EXPECT_EQ(stored("app_version"), Value("3.0")) << "written through again";
}

TEST_F(PersistedConfig, TheStoreChoiceMovesTheFileAtCreation) {
    const std::string suite = ZDMPersistedConfig::kSuiteName;
    ZDMPersistedConfig::make(suite)->setAppInstanceID("instance");
    ASSERT_TRUE(fs::exists(ZDMPreferencesPlistPath(suite)));

    // Enabling the choice makes the next config move the preferences file into the support plist
    // under the application support directory, keeping the stored ID.
    ZDMConfigStoreChoice::setPersistentConfigInApplicationSupportEnabled(true);
    auto inPlist = ZDMPersistedConfig::make(suite);
    ASSERT_TRUE(std::dynamic_pointer_cast<ZDMPersistentDictionary>(inPlist->store()));
    EXPECT_EQ(fs::path(ZDMMeasurementSupportPlistPath(suite)),
              FileLocations::applicationSupportDirectory() / "Zizoda" / "Measurement" / (suite + ".plist"));
    EXPECT_FALSE(fs::exists(ZDMPreferencesPlistPath(suite)));
    EXPECT_EQ(inPlist->appInstanceID(), "instance");
    inPlist.reset();

    // Disabling moves it back into the suite and removes the support plist; an empty suite name
    // gives no config.
    ZDMConfigStoreChoice::setPersistentConfigInApplicationSupportEnabled(false);
    auto inSuite = ZDMPersistedConfig::make(suite);
    ASSERT_TRUE(std::dynamic_pointer_cast<ZDMUserDefaults>(inSuite->store()));
    EXPECT_FALSE(fs::exists(ZDMMeasurementSupportPlistPath(suite)));
    EXPECT_EQ(inSuite->appInstanceID(), "instance");
    EXPECT_FALSE(ZDMPersistedConfig::make(""));
}

TEST_F(Persistence, ServiceInfoPlistIsFoundAmongTheMainBundlesResources) {
    const fs::path bundle = FileLocations::applicationSupportDirectory() / "App.app";
    fs::create_directories(bundle);
    Bundle::setMainBundle(Bundle::bundleWithPath(bundle));
    // Before the plist is written, neither its path nor its contents are found.
    EXPECT_FALSE(ZDMInfoPlistFileUtil::zizodaServiceInfoPlistPath());
    EXPECT_FALSE(ZDMInfoPlistFileUtil::dictionaryFromZizodaServiceInfoPlist());

    const Dictionary info{{"SERVICE_APP_ID", "1:1:ios:1"}};
    const auto bytes = plist::write(Value(info), plist::Format::XML);
    ASSERT_TRUE(bytes);
    // Written as an XML plist at the bundle's top level, where both lookups then find it.
    writeBytes(bundle / "ZizodaService-Info.plist", std::string(bytes->begin(), bytes->end()));
    EXPECT_EQ(ZDMInfoPlistFileUtil::zizodaServiceInfoPlistPath(),
              (bundle / "ZizodaService-Info.plist").string());
    EXPECT_EQ(ZDMInfoPlistFileUtil::dictionaryFromZizodaServiceInfoPlist(), info);
}

class Alarm : public SharedMonitorFixture {
  protected:
    Alarm() {
        // Level 7 and a debug-level shared logger, so the alarm's lines are recorded and
        // loggedCodes can list them.
        monitor_->setLogLevel(7);
        ZIZSetLoggerLevel(kZIZLoggerLevelDebug);
    }
    std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial("alarm tests");
    std::vector<std::string> ran_;
    std::shared_ptr<ZDMAlarm> alarm_ = ZDMAlarm::make(queue_, "Upload");
};

TEST_F(Alarm, ASecondScheduleReplacesTheFirst) {
    alarm_->runAfterDelay([&] { ran_.push_back("first"); }, 5);
    // The second schedule cancels the first, whose block never runs, and the second fires at +10;
    // afterwards no time is scheduled and no timer stays active.
    alarm_->runAfterDelay([&] { ran_.push_back("second"); }, 10);
    EXPECT_EQ(alarm_->scheduledTimestamp(), Date::fromUnix(clock_->now() + 10));
    clock_->advance(10);
    EXPECT_EQ(ran_, std::vector<std::string>{"second"});
    EXPECT_FALSE(alarm_->scheduledTimestamp());
    EXPECT_FALSE(alarm_->hasActiveTimer());
    EXPECT_EQ(loggedCodes(), (std::vector<int64_t>{2002, 2003, 2002, 2001, 2003}));
    // The second logged line is the cancellation, named after the alarm.
    EXPECT_EQ(logger_->lines()[1].message, "Upload canceled");
}

TEST_F(Alarm, CancelWhenIdleSaysNothing) {
    // Cancelling with nothing scheduled logs nothing, and scheduling a null block logs only code
    // 2000.
    alarm_->cancel();
    alarm_->runAfterDelay(nullptr, 1);
    EXPECT_EQ(loggedCodes(), std::vector<int64_t>{2000});
    // Without a name, an alarm is called "Timer".
    EXPECT_EQ(ZDMAlarm::make(queue_)->name(), "Timer");
}

TEST_F(Alarm, ABlockMayScheduleItsAlarmAgain) {
    int runs = 0;
    std::function<void()> again = [&] {
        // The block reschedules itself from inside its own run; it runs at 2, 4 and 6 and then
        // leaves no active timer.
        if (++runs < 3) alarm_->runAfterDelay(again, 2);
    };
    alarm_->runAfterDelay(again, 2);
    clock_->advance(6);
    EXPECT_EQ(runs, 3);
    EXPECT_FALSE(alarm_->hasActiveTimer());
}

TEST_F(Alarm, ADelayOfZeroOrLessFiresAtOnce) {
    for (double delay : {0.0, -3.0}) {
        alarm_->runAfterDelay([&] { ran_.push_back("now"); }, delay);
        // A delay of zero or less fires as soon as the clock is advanced at all.
        clock_->advance(0);
        // Waits on the serial queue so the fired block has run before the next round or the check.
        queue_->sync([] {});
    }
    EXPECT_EQ(ran_, (std::vector<std::string>{"now", "now"}));
}

}  // namespace
