/*
 * Tests how ZDMRemoteConfig works with an experiment manager and its client, using fakes that
 * record what the config asks of them. FakeManager hands out one shared FakeClient at
 * registration, merging the registered defaults into the client's flags without replacing any flag
 * a test already set, and counts resets. FakeClient counts snapshot activations, succeeds or fails
 * as the test chooses, and answers an empty Value for any flag it does not hold. Each test builds
 * a config through the fixture, which passes that same manager, then drives the config and reads
 * back the fakes' counters and the last sampled log message.
 */
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <utility>

#include "measurement/foundation/ZDMRemoteConfig.h"
#include "measurement/foundation/tests/MeasurementConfigFixture.h"
#include "measurement/foundation/tests/MonitorFixture.h"

namespace {

// A client answering the flags the test set, as an activated snapshot or the defaults would.
class FakeClient : public ZDMRemoteConfigExperimentClient {
  public:
    // Kept as a weak pointer, so the client does not keep alive the config that registered it.
    void setDelegate(std::weak_ptr<ZDMRemoteConfig> delegate) override { delegate_ = std::move(delegate); }
    // Counts every attempt, failed or not, so tests can tell whether the config tried to activate;
    // the error is filled only when one is passed.
    bool activateLatestSnapshot(Error* error) override {
        ++activations;
        if (activationSucceeds) return true;
        if (error) *error = Error("experiments", 3, "activation failed");
        return false;
    }
    // An absent flag answers an empty Value, which lets the config fall back to its own cached
    // setting.
    Value objectForKeyedSubscript(const std::string& flagName) const override {
        auto found = flags.find(flagName);
        return found == flags.end() ? Value() : found->second;
    }

    std::map<std::string, Value> flags;
    // Set to false to make every later activation fail until it is set back.
    bool activationSucceeds = true;
    int activations = 0;
    std::weak_ptr<ZDMRemoteConfig> delegate_;
};

class FakeManager : public ZDMRemoteConfigExperimentManager {
  public:
    std::shared_ptr<ZDMRemoteConfigExperimentClient> registerSDKProperty(
        const std::string& name, int64_t version, const Dictionary& defaultFlags) override {
        registeredName = name;
        registeredVersion = version;
        // The registered defaults answer until a snapshot carries the flag.
        for (const auto& [flag, value] : defaultFlags) client->flags.emplace(flag, value);
        // Kept whole so tests can check both the number of defaults and each one's value.
        registeredFlags = defaultFlags;
        return client;
    }
    void reset() override { ++resets; }
    std::vector<int64_t> experimentIDs() override { return {}; }

    // The same client is returned on every registration, so tests change its flags and read its
    // counters through the manager.
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    std::string registeredName;
    int64_t registeredVersion = 0;
    Dictionary registeredFlags;
    int resets = 0;
};

class RemoteConfigExperiments : public SharedMonitorFixture {
  protected:
    std::shared_ptr<ZDMRemoteConfig> makeConfig() {
        // The second argument is null; initWithAppID with the same arguments returns null, while
        // this constructor still builds a config.
        return std::make_shared<ZDMRemoteConfig>("1:123:ios:abc", nullptr, manager_);
    }
    std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
};

TEST_F(RemoteConfigExperiments, ConstructionRegistersTheLibraryWithFourFlagsOff) {
    auto remoteConfig = makeConfig();
    EXPECT_EQ(manager_->registeredName, "measurement_engine");
    EXPECT_EQ(manager_->registeredVersion, 101300);
    for (const char* flag :
         {"efficient_engagement_reporting_enabled", "redundant_engagement_removal_enabled",
          "network_background_session_enabled", "persistent_config_in_application_support_enabled"})
        EXPECT_EQ(std::as_const(manager_->registeredFlags)[flag], Value(int64_t{0})) << flag;
    EXPECT_EQ(manager_->registeredFlags.size(), 4u);
    // Construction activates once, whether or not a snapshot was marked new.
    EXPECT_EQ(manager_->client->activations, 1);
    EXPECT_TRUE(remoteConfig->experimentIDs().empty());
    remoteConfig->reset();
    EXPECT_EQ(manager_->resets, 1);
}

TEST_F(RemoteConfigExperiments, TheClientsFlagDecidesBeforeTheSetting) {
    auto remoteConfig = makeConfig();
    remoteConfig->cacheValue(Value("1"), "measurement.persistent_config_in_application_support_enabled");
    EXPECT_FALSE(remoteConfig->persistentConfigInApplicationSupportEnabled());  // the registered 0

    // Once the client holds the flag itself, its "1" outweighs the cached "0" setting.
    manager_->client->flags["persistent_config_in_application_support_enabled"] = Value("1");
    remoteConfig->cacheValue(Value("0"), "measurement.persistent_config_in_application_support_enabled");
    EXPECT_TRUE(remoteConfig->persistentConfigInApplicationSupportEnabled());

    // A flag no snapshot or default carries falls back to the setting.
    remoteConfig->cacheValue(Value("1"), "measurement.session_stitching_token_enabled");
    EXPECT_TRUE(remoteConfig->sessionStitchingTokenFeatureEnabled());
}

TEST_F(RemoteConfigExperiments, ANewSnapshotIsActivatedOnlyOnceMarkedAndStaysMarkedOnFailure) {
    auto remoteConfig = makeConfig();
    // With no new snapshot marked, nothing is activated and the count stays at the construction's
    // one.
    EXPECT_FALSE(remoteConfig->activateNewSnapshot());
    EXPECT_EQ(manager_->client->activations, 1);  // the construction's only

    remoteConfig->clientDidReceiveNewSnapshot();
    manager_->client->activationSucceeds = false;
    // The failed attempt leaves the snapshot marked, so the next call tries again.
    EXPECT_FALSE(remoteConfig->activateNewSnapshot());
    EXPECT_EQ(lastSampledMessage(), "E:Cannot activate snapshot. Error");
    manager_->client->activationSucceeds = true;
    EXPECT_TRUE(remoteConfig->activateNewSnapshot());
    // Success clears the mark, so this call does nothing; the 3 activations are construction, the
    // failed try and the successful one.
    EXPECT_FALSE(remoteConfig->activateNewSnapshot());
    EXPECT_EQ(manager_->client->activations, 3);
}

TEST_F(RemoteConfigExperiments, AFailedStaleActivationAndFetchErrorsAreReported) {
    manager_->client->activationSucceeds = false;
    auto remoteConfig = ZDMRemoteConfig::initWithAppID("1:123:ios:abc", nullptr, manager_);
    EXPECT_EQ(remoteConfig, nullptr);  // a database is required
    // With activation failing, the construction's own activation is logged as a stale snapshot
    // that could not be activated.
    makeConfig();
    EXPECT_EQ(lastSampledMessage(), "E:Cannot activate stale snapshot. Error");
    makeConfig()->clientDidReceiveFetchError(Error("experiments", 4, "offline"));
    EXPECT_EQ(lastSampledMessage(), "E:Cannot fetch experiment. Error");
}

// Putting back what was in force after a refused configuration is no wipe: where nothing was in
// force the settings fall back to their defaults, and the experiments stay as they are.
TEST_F(RemoteConfigExperiments, PuttingBackWhatWasInForceLeavesTheExperimentsAlone) {
    auto remoteConfig = makeConfig();
    const auto nothing = remoteConfig->inForce();
    // Runs on a thread of its own and is joined before the limit is read, so the update has
    // finished when 9 is checked.
    std::thread([&] {
        EXPECT_TRUE(remoteConfig->updateMeasurementConfig(measurement_test::measurementConfig(
            "1:123:ios:abc", {{"measurement.upload.max_bundles", "9"}}, {"refused"}, {})));
    }).join();
    EXPECT_EQ(remoteConfig->uploadMaxBundlesLimit(), 9);

    // Restores the state taken before any configuration, so the limit falls back to its default of
    // 100.
    std::thread([&] { remoteConfig->restoreInForce(nothing); }).join();
    EXPECT_EQ(remoteConfig->remoteConfigProto(), nullptr);
    EXPECT_EQ(remoteConfig->uploadMaxBundlesLimit(), 100);
    EXPECT_TRUE(remoteConfig->dataControls().empty());
    // Restoring what was in force never resets the experiment manager.
    EXPECT_EQ(manager_->resets, 0);
}

}  // namespace
