/*
 * Drives ZDMRemoteConfig the way configurations from the server reach it. ConfigBuilder assembles
 * a configuration message field by field, and the RemoteConfigServer fixture builds instances and
 * applies updates off the main thread over an opened database. The tests cover which updates an
 * instance accepts by app ID, storing a configuration and reloading it, how parsing rebuilds
 * settings and their cached answers, per-event settings and data controls, expiry, URLs, and an
 * update made on the main thread. A second fixture routes reports through a process-wide monitor
 * whose queue is held busy. With it, one test checks that repeated parses keep the heap flat while
 * every report is still counted.
 */
#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>

#include "measurement/foundation/ZDMConsentQueries.h"
#include "measurement/foundation/ZDMIdentifiers.h"
#include "measurement/foundation/ZDMRemoteConfig.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBConfigMessages.h"
#include "platform/zazavaroveridiz/ZIZLogger.h"
#include "testing/EnvironmentOverride.h"

namespace {

constexpr const char* kAppID = "1:123:ios:abc";

// A configuration message built field by field, as the server's bytes decode.
struct ConfigBuilder {
    // Starts as an empty message; each setter below writes one field by its index.
    std::shared_ptr<ZDMPBMeasurementConfig> config = ZDMPBMeasurementConfig::initWithBuffer(nullptr);

    // Every builder starts with the app ID in field 1, so a bare ConfigBuilder() matches instances
    // made with kAppID.
    explicit ConfigBuilder(std::optional<std::string> appID = kAppID) {
        ZDMPBSetString(config.get(), 1, appID);
    }
    ConfigBuilder& version(int64_t version) {
        ZDMPBSetInt64(config.get(), 0, version);
        return *this;
    }
    ConfigBuilder& adSdkAppID(const std::string& appID) {
        ZDMPBSetString(config.get(), 6, appID);
        return *this;
    }
    ConfigBuilder& subdomain(const std::string& subdomain) {
        ZDMPBSetString(config.get(), 10, subdomain);
        return *this;
    }
    // Replaces the whole array in field 3, so only the last call's list survives. Duplicate keys
    // are kept in order.
    ConfigBuilder& settings(const std::vector<std::pair<std::string, std::string>>& pairs) {
        Value::Array elements;
        for (const auto& [key, value] : pairs) {
            auto setting = ZDMPBSetting::initWithBuffer(nullptr);
            ZDMPBSetString(setting.get(), 0, key);
            ZDMPBSetString(setting.get(), 1, value);
            elements.emplace_back(std::static_pointer_cast<const Object>(setting));
        }
        ZDMPBSetArray(config.get(), 3, elements);
        return *this;
    }
    // Appends rather than replaces: the array in field 4 is read back (empty if unset), grown by
    // one entry and written again. The blocklisted flag and the sampling rate are set only when
    // given.
    ConfigBuilder& eventConfig(const std::string& name, std::optional<bool> blocklisted,
                               std::optional<int32_t> samplingRate = std::nullopt) {
        auto eventConfig = ZDMPBEventConfig::initWithBuffer(nullptr);
        ZDMPBSetString(eventConfig.get(), 0, name);
        if (blocklisted) ZDMPBSetBool(eventConfig.get(), 1, *blocklisted);
        if (samplingRate) ZDMPBSetInt32(eventConfig.get(), 3, *samplingRate);
        Value::Array elements =
            ZDMPBGetArray(config.get(), 4, &ZDMPBEventConfig::messageClass()).value_or(Value::Array{});
        elements.push_back(Value(std::static_pointer_cast<const Object>(eventConfig)));
        ZDMPBSetArray(config.get(), 4, elements);
        return *this;
    }
    // A nullopt name makes a control whose name is never set.
    ConfigBuilder& dataControls(const std::vector<std::optional<std::string>>& names) {
        Value::Array elements;
        for (const auto& name : names) {
            auto control = ZDMPBDataControl::initWithBuffer(nullptr);
            ZDMPBSetString(control.get(), 0, name);
            elements.emplace_back(std::static_pointer_cast<const Object>(control));
        }
        ZDMPBSetArray(config.get(), 9, elements);
        return *this;
    }
};

class RemoteConfigServer : public Database {
  protected:
    // Removes consent queries a test installed, so they do not carry into the next test.
    ~RemoteConfigServer() override { ZDMInstallConsentQueries(nullptr, nullptr); }

    // Construction and updates run through offMain; updateMeasurementConfig reports an error when
    // it is called on the main thread.
    std::shared_ptr<ZDMRemoteConfig> makeConfig() {
        return offMain([this] { return std::make_shared<ZDMRemoteConfig>(kAppID, database_, nullptr); });
    }
    // Returns updateMeasurementConfig's own result: false where the update is refused.
    bool update(ZDMRemoteConfig& remoteConfig, const ConfigBuilder& builder) {
        return offMain([&] { return remoteConfig.updateMeasurementConfig(builder.config); });
    }

    std::shared_ptr<ZDMDatabase> database_ = open();
};

TEST_F(RemoteConfigServer, UpdatesOnlyTheAppsOwnConfiguration) {
    // The default instance refuses every update and logs why.
    auto defaultConfig = ZDMRemoteConfig::defaultInstance();
    EXPECT_FALSE(update(*defaultConfig, ConfigBuilder()));
    EXPECT_EQ(lastSampledMessage(), "E:Cannot update the default measurement configuration");

    auto remoteConfig = makeConfig();
    ASSERT_TRUE(update(*remoteConfig, ConfigBuilder().settings({{"measurement.upload.max_bundles", "7"}})));
    // A configuration for another app is refused, and the limit stays 7 from the accepted one.
    EXPECT_FALSE(update(*remoteConfig,
                        ConfigBuilder("1:999:ios:zzz").settings({{"measurement.upload.max_bundles", "9"}})));
    EXPECT_EQ(lastSampledMessage(), "E:Cannot set measurement config when Zizoda App ID does not match");
    EXPECT_EQ(remoteConfig->uploadMaxBundlesLimit(), 7);

    // Once the origin is set to "am", the adSdkAppID field is checked too. A mismatched app ID
    // still fails even when that field matches. A matching app ID with another adSdkAppID fails
    // with its own message. Only when both match does the update succeed.
    ZDMIdentifiers::sharedInstance()->setOrigin("am");
    EXPECT_FALSE(update(*remoteConfig, ConfigBuilder("1:999:ios:zzz").adSdkAppID(kAppID)));
    EXPECT_EQ(lastSampledMessage(), "E:Cannot set measurement config when Zizoda App ID does not match");
    EXPECT_FALSE(update(*remoteConfig, ConfigBuilder().adSdkAppID("ca-app-pub-1")));
    EXPECT_EQ(lastSampledMessage(), "E:Cannot set measurement config when AdSdk App ID does not match");
    EXPECT_TRUE(update(*remoteConfig, ConfigBuilder().adSdkAppID(kAppID)));
}

TEST_F(RemoteConfigServer, AStoredConfigurationIsLoadedByTheNextInstance) {
    // Debug level so messagesOf can count this code's lines: a construction over a database with
    // nothing stored logs one.
    ZIZSetLoggerLevel(kZIZLoggerLevelDebug);
    makeConfig();
    EXPECT_EQ(messagesOf(29017).size(), 1u);

    auto remoteConfig = makeConfig();
    // The stored timestamp is clock_->now() as a real, so its text is the whole seconds followed
    // by ".0".
    clock_->advance(10);
    ASSERT_TRUE(update(*remoteConfig,
                       ConfigBuilder().version(42).settings({{"measurement.upload.max_bundles", "7"}})));
    EXPECT_EQ(RawFile(path()).rows("SELECT remote_config_timestamp FROM app_metadata"),
              std::vector<std::string>{std::to_string(static_cast<int64_t>(clock_->now())) + ".0"});

    // A new instance over the same database reads version 42 and a limit of 7 from what was
    // stored.
    auto reloaded = makeConfig();
    EXPECT_EQ(reloaded->version(), 42);
    EXPECT_EQ(reloaded->uploadMaxBundlesLimit(), 7);
    EXPECT_EQ(messagesOf(29017).size(), 2u);  // the two made before anything was stored
}

TEST_F(RemoteConfigServer, ParseRebuildsTheSettingsFromTheMessage) {
    auto remoteConfig = makeConfig();
    // With duplicate keys the later value wins: 7 and then 8 leave 8.
    remoteConfig->parseRemoteConfigFromMeasurementConfig(
        ConfigBuilder()
            .settings({{"measurement.upload.max_bundles", "7"}, {"measurement.upload.max_bundles", "8"}})
            .config.get());
    EXPECT_EQ(remoteConfig->uploadMaxBundlesLimit(), 8);

    ZIZSetLoggerLevel(kZIZLoggerLevelDebug);
    const size_t linesBefore = loggedCodes().size();
    // A configuration for another app is ignored by parsing: no log line, no sampled message, and
    // the limit stays 8.
    remoteConfig->parseRemoteConfigFromMeasurementConfig(
        ConfigBuilder("1:999:ios:zzz")
            .version(9)
            .settings({{"measurement.upload.max_bundles", "9"}})
            .config.get());
    EXPECT_EQ(loggedCodes().size(), linesBefore);  // not even a debug line
    EXPECT_EQ(remoteConfig->uploadMaxBundlesLimit(), 8);
    EXPECT_EQ(lastSampledMessage(), "");

    // An empty settings array drops the limit back to its default of 100.
    remoteConfig->parseRemoteConfigFromMeasurementConfig(ConfigBuilder().settings({}).config.get());
    EXPECT_EQ(remoteConfig->uploadMaxBundlesLimit(), 100);
}

// The settings every event reads are kept as answered: each new configuration, a configuration
// without settings, a value cached by hand and a reset must each be answered at once.
TEST_F(RemoteConfigServer, TheSettingsEveryEventReadsFollowEveryChangeOfTheSettings) {
    // The millisecond settings read back in seconds, so "5000" gives 5 and "60000" gives 60. The
    // flags read "0" or "1".
    struct Setting {
        const char* key;
        const char* text;
        double answer;  // for `text`
        double defaultAnswer;
        double (*read)(const ZDMRemoteConfig&);
    };
    const Setting settings[] = {
        {"measurement.upload.max_events_per_day", "500", 500, 100000,
         [](const ZDMRemoteConfig& c) { return double(c.maxEventsPerDay()); }},
        {"measurement.upload.max_public_events_per_day", "400", 400, 50000,
         [](const ZDMRemoteConfig& c) { return double(c.maxPublicEventsPerDay()); }},
        {"measurement.upload.max_error_events_per_day", "300", 300, 1000,
         [](const ZDMRemoteConfig& c) { return double(c.maxErrorEventsPerDay()); }},
        {"measurement.upload.max_realtime_events_per_day", "3", 3, 10,
         [](const ZDMRemoteConfig& c) { return double(c.maxRealtimeEventCountPerDay()); }},
        {"measurement.store.max_stored_events_per_app", "200", 200, 100000,
         [](const ZDMRemoteConfig& c) { return double(c.maxEventsStored()); }},
        {"measurement.ees_feature_enabled", "0", 0, 1,
         [](const ZDMRemoteConfig& c) { return double(c.eesFeatureEnabled()); }},
        {"measurement.upload.blacklist_internal", "1", 1, 0,
         [](const ZDMRemoteConfig& c) { return double(c.blocklistInternal()); }},
        {"measurement.upload.blacklist_public", "1", 1, 0,
         [](const ZDMRemoteConfig& c) { return double(c.blocklistPublic()); }},
        {"measurement.attmas_gate", "1", 1, 0,
         [](const ZDMRemoteConfig& c) { return double(c.gateIDFAOnATTMASEnabled()); }},
        {"measurement.ad_id_cache_time", "5000", 5, 1,
         [](const ZDMRemoteConfig& c) { return c.adIDCacheTime(); }},
        {"measurement.upload.interval", "60000", 60, 3600,
         [](const ZDMRemoteConfig& c) { return c.uploadingInterval(); }},
        {"measurement.upload.initial_upload_delay_time", "5000", 5, 15,
         [](const ZDMRemoteConfig& c) { return c.uploadingInitialDelayInterval(); }},
        {"measurement.upload.realtime_upload_interval", "12000", 12, 10,
         [](const ZDMRemoteConfig& c) { return c.uploadingRealTimeInterval(); }},
        {"measurement.upload.max_public_event_params", "50", 50, 25,
         [](const ZDMRemoteConfig& c) { return double(c.maxPublicEventParams()); }},
    };
    auto remoteConfig = makeConfig();
    // Read twice: the first reads convert and store what they read, so only the second ones keep
    // every answer for the next step to find.
    const auto expectAnswers = [&](const std::string& step, bool configured) {
        for (int pass = 0; pass < 2; ++pass)
            for (const Setting& s : settings)
                EXPECT_EQ(s.read(*remoteConfig), configured ? s.answer : s.defaultAnswer)
                    << step << ", pass " << pass << ": " << s.key;
    };
    // Each failure names the step, the pass and the key.
    expectAnswers("before any configuration", false);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const Setting& s : settings) pairs.emplace_back(s.key, s.text);
    ASSERT_TRUE(update(*remoteConfig, ConfigBuilder().settings(pairs)));
    expectAnswers("a configuration arrived", true);
    // Parsing a configuration with no settings must drop every answer cached in the step before.
    remoteConfig->parseRemoteConfigFromMeasurementConfig(ConfigBuilder().settings({}).config.get());
    expectAnswers("a configuration without settings", false);
    // Text cached by hand goes through the same conversions as text from a configuration.
    for (const Setting& s : settings) remoteConfig->cacheValue(Value(s.text), s.key);
    expectAnswers("values cached one by one", true);
    remoteConfig->reset();
    expectAnswers("after a reset", false);
}

TEST_F(RemoteConfigServer, PerEventSettingsAndDataControls) {
    auto remoteConfig = makeConfig();
    ConfigBuilder builder;
    // With blacklist_public set to 1, "shown" is blocklisted even though its own flag is false.
    // "_internal" is not, because blacklist_internal keeps its default of 0.
    builder.settings({{"measurement.upload.blacklist_public", "1"}})
        .eventConfig("first_open", true)
        .eventConfig("shown", false)
        .dataControls({"b", std::nullopt, "a"});
    // The rates straddle both ends of 1..65535.
    for (int32_t rate : {0, 1, 2, 65535, 65536})
        builder.eventConfig("rate" + std::to_string(rate), std::nullopt, rate);
    remoteConfig->parseRemoteConfigFromMeasurementConfig(builder.config.get());

    // The config given as "first_open" is found under "_f" and not under its own name.
    EXPECT_TRUE(remoteConfig->eventConfigWithName("_f"));
    EXPECT_FALSE(remoteConfig->eventConfigWithName("first_open"));
    EXPECT_TRUE(remoteConfig->isEventBlocklisted("_f"));
    EXPECT_TRUE(remoteConfig->isEventBlocklisted("shown"));
    EXPECT_FALSE(remoteConfig->isEventBlocklisted("_internal"));
    struct Case {
        int32_t rate;
        int32_t answered;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {65535, 65535}, {65536, 1}};
    for (const Case& c : cases) {
        EXPECT_TRUE(remoteConfig->eventHasSamplingRate("rate" + std::to_string(c.rate)));
        EXPECT_EQ(remoteConfig->samplingRateForEvent("rate" + std::to_string(c.rate)), c.answered) << c.rate;
    }
    // An event with no config is sampled at 1.
    EXPECT_EQ(remoteConfig->samplingRateForEvent("unknown"), 1);
    // The nameless control drops out, and the order of the others is kept.
    EXPECT_EQ(remoteConfig->dataControls(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(remoteConfig->eventConfigWithName(""), nullptr);
    EXPECT_EQ(lastSampledMessage(), "W:Cannot find event config with empty event name");
}

TEST_F(RemoteConfigServer, TheDefaultInstanceAnswersItsFixedFacts) {
    auto defaultConfig = ZDMRemoteConfig::defaultInstance();
    // With no database, the default instance reports itself unexpired and logs that it has no
    // timestamp to read.
    EXPECT_FALSE(defaultConfig->isExpired());
    EXPECT_EQ(lastSampledMessage(),
              "E:Cannot fetch the last update timestamp from the default configuration");
    EXPECT_EQ(defaultConfig->lastRemoteConfigUpdateTimestamp(), 0);
    EXPECT_EQ(defaultConfig->version(), -1);
    EXPECT_EQ(defaultConfig->uploadURL(), "https://measurement.zizoda.example/a");
}

TEST_F(RemoteConfigServer, ExpiresAnHourFromTheFetchEitherWay) {
    auto remoteConfig = makeConfig();
    // Nothing is stored yet, so the instance counts as expired.
    EXPECT_TRUE(remoteConfig->isExpired());
    struct Case {
        double age;
        bool expired;
    } cases[] = {{3599, false}, {3600, true}, {-3600, true}, {0, false}};
    for (const Case& c : cases) {
        ASSERT_TRUE(database_->updateRemoteConfigSuccessfulTimestamp(clock_->now() - c.age));
        EXPECT_EQ(remoteConfig->isExpired(), c.expired) << c.age;
    }
}

TEST_F(RemoteConfigServer, UploadAndConfigurationURLs) {
    auto remoteConfig = makeConfig();
    ASSERT_TRUE(update(*remoteConfig, ConfigBuilder().subdomain("eu")));
    // The subdomain is prefixed to the host.
    EXPECT_EQ(remoteConfig->uploadURL(), "https://eu.measurement.zizoda.example/a");
    // The query parameters appear in alphabetical order, with the app ID in the path.
    EXPECT_EQ(
        remoteConfig->remoteConfigURLWithAppInstanceID("ABC", "macos", 101300, 0),
        "https://measurement.zizoda.example/config/app/1:123:ios:abc?app_instance_id=ABC&platform=macos&"
        "runtime_version=0&zor_version=101300");
    EXPECT_EQ(remoteConfig->remoteConfigURLWithAppInstanceID("ABC", std::nullopt, 101300, 0), std::nullopt);
    EXPECT_EQ(lastSampledMessage(),
              "E:Cannot create a URL to fetch a configuration with empty app instance ID or "
              "empty platform (app instance, platform)");
    // Once a second consent query that answers true is installed, a missing app instance ID
    // becomes an empty parameter instead of a refusal.
    ZDMInstallConsentQueries(nullptr, [] { return true; });
    EXPECT_EQ(remoteConfig->remoteConfigURLWithAppInstanceID(std::nullopt, "macos", 101300, 0),
              "https://measurement.zizoda.example/config/app/1:123:ios:abc?app_instance_id=&platform=macos&"
              "runtime_version=0&zor_version=101300");

    EnvironmentOverride environment;
    // The environment variable replaces the scheme, host and port, and the "/a" path is kept.
    environment.set("QUORVANE_MEASUREMENT_URL", "http://127.0.0.1:8123");
    EXPECT_EQ(remoteConfig->uploadURL(), "http://127.0.0.1:8123/a");
}

TEST_F(RemoteConfigServer, AnUpdateOnTheMainThreadIsReportedAndGoesOn) {
    auto remoteConfig = makeConfig();
    // On the main thread the call logs an error but still applies version 3 and returns true.
    EXPECT_TRUE(remoteConfig->updateMeasurementConfig(ConfigBuilder().version(3).config));
    EXPECT_EQ(lastSampledMessage(), "E:Method updateMeasurementConfig: should execute on background thread");
    EXPECT_EQ(remoteConfig->version(), 3);
}

}  // namespace

namespace {

// The process-wide monitor as the library runs it: reports are sampled and saved, not recorded.
class RemoteConfigReports : public MonitorFixture {
  protected:
    // Makes the library's reports reach this monitor instead of the shared one.
    RemoteConfigReports() { ZDMMonitor::setSharedMonitorForTesting(monitor_); }

    // Can hold the monitor's queue busy, and release it later.
    std::shared_ptr<HoldingLogger> holding_ = std::make_shared<HoldingLogger>();
    std::shared_ptr<ZDMMonitor> monitor_ = ZDMMonitor::make(6, holding_, kVersion);
};

TEST_F(RemoteConfigReports, ParsingAnEventNameThatIsNoTextKeepsTheHeapFlat) {
    // The name reads as empty, which each parse reports; "x" is the control that reports nothing.
    const std::string unreadable = "\xF3x";
    ConfigBuilder builder;
    builder.settings({{"measurement.upload.max_bundles", "7"}})
        .eventConfig(unreadable, true)
        .eventConfig("x", true);
    // Each call builds a fresh instance with no database, parses the configuration, and runs every
    // lookup on both names.
    const auto parse = [&] {
        auto remoteConfig = std::make_shared<ZDMRemoteConfig>(kAppID, nullptr, nullptr);
        remoteConfig->parseRemoteConfigFromMeasurementConfig(builder.config.get());
        EXPECT_EQ(remoteConfig->uploadMaxBundlesLimit(), 7);
        remoteConfig->maxEventsPerDay();
        remoteConfig->uploadingInterval();
        for (const std::string& name : {unreadable, std::string("x")}) {
            remoteConfig->eventConfigWithName(name);
            remoteConfig->isEventBlocklisted(name);
            remoteConfig->isEventCustomConversion(name);
            remoteConfig->eventHasSamplingRate(name);
            remoteConfig->samplingRateForEvent(name);
        }
    };
    // The warm-up parses come before the heap is measured, so one-time allocations are not
    // counted.
    constexpr int kWarmUp = 100;
    constexpr int kParses = 10000;
    for (int i = 0; i < kWarmUp; ++i) parse();
    // Drains the warm-up reports before the queue is held.
    flush(*monitor_);
    // The queue busy for the whole run, as a slow disk keeps it.
    holding_->hold(*monitor_);
    // uordblks is the number of bytes in allocated blocks.
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < kParses; ++i) parse();
    const size_t after = mallinfo2().uordblks;
    holding_->release();
    // Each report waiting on the queue held about 235 bytes.
    EXPECT_LT(static_cast<double>(after) - static_cast<double>(before), 8192);
    flush(*monitor_);
    // Every report is counted in the sample all the same.
    const Value sample = storedSample();
    ASSERT_TRUE(sample.asArray());
    // 100 warm-up parses plus 10000 measured ones make 10100: one report per parse.
    EXPECT_EQ((*sample.asArray())[1].integerOr(0), kWarmUp + kParses);
}

}  // namespace
