/*
 * Checks how a configuration that carries programs sets up event editing on a ZDMRemoteConfig
 * built with no database. In the first test an installed factory creates the editing instance,
 * which is handed host modules that read settings and app metadata. A later configuration with no
 * programs leaves the loaded instance in place. A configuration whose first program has work
 * leaves no editing instance, yet its data controls and settings still replace the earlier ones.
 * The fixture's destructor clears the factory, so a factory set in one test never runs in another.
 */
#include <gtest/gtest.h>

#include "measurement/foundation/ZDMRemoteConfig.h"
#include "measurement/foundation/tests/DatabaseFixture.h"
#include "measurement/foundation/tests/MeasurementConfigFixture.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBConfigMessages.h"
#include "measurement/wire/ZDMPBProgramMessages.h"

namespace {

constexpr const char* kAppID = "1:123:ios:abc";

Value objectValue(const std::shared_ptr<const Object>& object) {
    return Value(object);
}

// A configuration with settings, data controls and programs; a program with instructions has work
// the stand-in cannot run.
std::shared_ptr<ZDMPBMeasurementConfig> configWith(const std::vector<bool>& programsWithWork,
                                                   const std::vector<std::string>& dataControls,
                                                   const measurement_test::Settings& settings) {
    // One empty program message per entry; a true entry also gets a single empty runtime entity in
    // its array field 0. For example, {false, true} gives two programs, and only the second has
    // work.
    Value::Array programs;
    for (bool withWork : programsWithWork) {
        auto program = ZDMPBProgram::initWithBuffer(nullptr);
        if (withWork)
            ZDMPBSetArray(program.get(), 0,
                          Value::Array{objectValue(ZDMPBRuntimeEntity::initWithBuffer(nullptr))});
        programs.push_back(objectValue(program));
    }
    return measurement_test::measurementConfig(kAppID, settings, dataControls, programs);
}

// Records the host modules it was given and loads whatever it is handed.
class RecordingEventEditing : public ZDMRemoteConfigEventEditing {
  public:
    // Kept so that the test can call the callbacks after parsing has finished.
    void setHostModules(HostModules modules) override { this->modules = std::move(modules); }
    // Reports success for any program without reading it, so both programs of the first test load.
    bool loadProgram(const ZDMPBProgram&, Error*) override { return true; }
    HostModules modules;
};

// A database fixture for its log reading; the configuration here has no database.
class RemoteConfigPrograms : public Database {
  protected:
    // Debug level lets debug lines reach the log that messagesOf reads.
    RemoteConfigPrograms() { ZIZSetLoggerLevel(kZIZLoggerLevelDebug); }
    // The first test's factory captures a local of that test by reference; clearing it here keeps
    // a later parse from writing through a dangling reference.
    ~RemoteConfigPrograms() override { ZDMRemoteConfigEventEditing::setFactory(nullptr); }

    std::shared_ptr<ZDMRemoteConfig> remoteConfig_ =
        std::make_shared<ZDMRemoteConfig>(kAppID, nullptr, nullptr);
};

TEST_F(RemoteConfigPrograms, AnEmptyProgramLoadsWithTheLibrarysModules) {
    std::shared_ptr<RecordingEventEditing> editing;
    // The factory stores what it makes into `editing`, so the test holds the very instance the
    // configuration keeps.
    ZDMRemoteConfigEventEditing::setFactory(
        [&] { return editing = std::make_shared<RecordingEventEditing>(); });
    // The second program has work, but RecordingEventEditing loads it anyway. The settings give 7
    // bundles and an interval of 1500.
    remoteConfig_->parseRemoteConfigFromMeasurementConfig(
        configWith(
            {false, true}, {},
            {{"measurement.upload.max_bundles", "7"}, {"measurement.upload.debug_upload_interval", "1500"}})
            .get());
    ASSERT_TRUE(editing);
    EXPECT_EQ(remoteConfig_->eventEditing(), editing);
    EXPECT_EQ(messagesOf(29027).size(), 1u);
    ASSERT_TRUE(editing->modules.remoteConfigValue && editing->modules.appMetadata);

    const auto read = editing->modules.remoteConfigValue;
    EXPECT_EQ(read("measurement.upload.max_bundles"), Value("7"));
    EXPECT_EQ(remoteConfig_->uploadMaxBundlesLimit(), 7);  // now held as a number
    // The typed read above leaves the module answering the original text. For the interval, the
    // module answers the converted "1.5".
    EXPECT_EQ(read("measurement.upload.max_bundles"), Value("7"));
    EXPECT_EQ(remoteConfig_->uploadingDebugModeInterval(), 1.5);  // 1500 ms held as 1.5 s
    EXPECT_EQ(read("measurement.upload.debug_upload_interval"), Value("1.5"));
    EXPECT_EQ(read("absent"), Value());
    // A reset neither changes what the module reads nor drops the editing instance.
    remoteConfig_->reset();
    EXPECT_EQ(read("measurement.upload.max_bundles"), Value("7"));
    EXPECT_EQ(remoteConfig_->eventEditing(), editing);

    const Dictionary metadata = editing->modules.appMetadata();
    EXPECT_EQ(metadata.find("platform")->stringOr(""), "macos");
    EXPECT_EQ(metadata.find("zor_version")->integerOr(0), 101300);
}

TEST_F(RemoteConfigPrograms, WithoutProgramsTheLoadedOneStays) {
    // This configuration has one program with no work, so editing loads even without a factory.
    remoteConfig_->parseRemoteConfigFromMeasurementConfig(configWith({false}, {"a"}, {}).get());
    const auto editing = remoteConfig_->eventEditing();
    ASSERT_TRUE(editing);
    // There are no programs here: the instance from the previous parse stays, while the data
    // controls are replaced by {"b"}.
    remoteConfig_->parseRemoteConfigFromMeasurementConfig(configWith({}, {"b"}, {}).get());
    EXPECT_EQ(remoteConfig_->eventEditing(), editing);
    EXPECT_EQ(remoteConfig_->dataControls(), std::vector<std::string>{"b"});
}

// The data controls say what uploads must leave out: a program that fails to load must not leave
// an earlier configuration's list in force, whether the new one names others or none.
TEST_F(RemoteConfigPrograms, AFailingFirstProgramTurnsEditingOffAndTheRestOfTheConfigurationApplies) {
    // One case replaces the data controls with a new list and the other with none. Each case first
    // applies {"a"} and a limit of 7.
    const std::vector<std::vector<std::string>> newControls = {{"b", "c"}, {}};
    for (const auto& controls : newControls) {
        // Traces by list size (2 or 0) so a failure tells which case it came from.
        SCOPED_TRACE(controls.size());
        remoteConfig_->parseRemoteConfigFromMeasurementConfig(
            configWith({false}, {"a"}, {{"measurement.upload.max_bundles", "7"}}).get());
        // No factory is set in this test, and this time the first program has work, so loading
        // fails. The second program is not enough to keep editing on.
        remoteConfig_->parseRemoteConfigFromMeasurementConfig(
            configWith({true, false}, controls, {{"measurement.upload.max_bundles", "9"}}).get());
        EXPECT_EQ(remoteConfig_->eventEditing(), nullptr);
        EXPECT_EQ(lastSampledMessage(), "E:Failed to initiate event editing instance");
        EXPECT_EQ(remoteConfig_->dataControls(), controls);
        // The new limit of 9 applies despite the failed load.
        EXPECT_EQ(remoteConfig_->uploadMaxBundlesLimit(), 9);
    }
}

}  // namespace
