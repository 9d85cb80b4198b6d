/*
 * Tests how the database keeps the remote measurement configuration: a message, or a message with
 * the bytes it arrived as, goes into app_metadata's remote_config_data column, and the update time
 * from the fixture clock goes into remote_config_timestamp. Reads decode the stored bytes back
 * into a message. They tell an absent configuration (null with error code 0) from damaged bytes
 * (null with code 2). Writes refuse a message without an app ID or without an encoding with code
 * 1, and they leave both columns NULL.
 */
#include <gtest/gtest.h>

#include "measurement/foundation/tests/DatabaseFixture.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBConfigMessages.h"

namespace {

// Builds a message from no buffer, then sets field 0 to 7 and field 1 to the given app ID, so the
// callers' messages differ only in the app ID: a real one, an empty string or none.
std::shared_ptr<ZDMPBMeasurementConfig> configWithAppID(std::optional<std::string> appID) {
    auto config = ZDMPBMeasurementConfig::initWithBuffer(nullptr);
    ZDMPBSetInt64(config.get(), 0, 7);
    ZDMPBSetString(config.get(), 1, appID);
    return config;
}

class StoredRemoteConfig : public Database {};

TEST_F(StoredRemoteConfig, StoresTheEncodingAndTheTimeAndReadsThemBack) {
    auto database = open();
    // A fresh file has no configuration yet: there is no timestamp, and the query answers null
    // without setting an error code.
    EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(), std::nullopt);
    Error error;
    EXPECT_EQ(database->queryMeasurementConfigWithError(&error), nullptr);
    EXPECT_EQ(error.code, 0);

    const auto config = configWithAppID("1:123:ios:abc");
    ASSERT_TRUE(database->updateRemoteConfig(config.get(), &error)) << error.description;
    // Writing a configuration stamps it with the fixture clock's current time.
    EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(), clock_->now());
    const auto stored = database->queryMeasurementConfigWithError(&error);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->protoBuffer(), config->protoBuffer());

    // The success timestamp can also be set on its own, and it replaces the one the write stored.
    ASSERT_TRUE(database->updateRemoteConfigSuccessfulTimestamp(1234.5));
    EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(), 1234.5);

    // Bytes the caller has are stored as they are, not encoded again.
    Data asReceived = *config->protoBuffer();
    asReceived.insert(asReceived.end(), {0xf8, 0x06, 0x01});  // an unknown field
    // The overload with bytes stores them verbatim and again stamps the clock's time.
    ASSERT_TRUE(database->updateRemoteConfig(config.get(), asReceived, &error)) << error.description;
    EXPECT_EQ(RawFile(path()).blob("SELECT remote_config_data FROM app_metadata"), asReceived);
    EXPECT_EQ(database->lastRemoteConfigUpdateTimestamp(), clock_->now());
}

TEST_F(StoredRemoteConfig, RefusesAConfigurationWithoutAppIDOrEncoding) {
    struct Case {
        std::shared_ptr<ZDMPBMeasurementConfig> config;
        const char* description;
    } cases[] = {{configWithAppID(std::nullopt), "Missing Zizoda app ID in measurement configuration"},
                 {configWithAppID(""), "Missing Zizoda app ID in measurement configuration"},
                 {ZDMPBMeasurementConfig::initWithBuffer(nullptr), "Invalid measurement config data"},
                 {nullptr, "Invalid measurement config data"}};
    // A message built from no buffer with no field set is refused as invalid data, the same as a
    // null pointer, not as missing its app ID.
    auto database = open();
    for (const Case& c : cases) {
        Error error;
        EXPECT_FALSE(database->updateRemoteConfig(c.config.get(), &error));
        EXPECT_EQ(error.code, 1);
        EXPECT_EQ(error.description, c.description);
    }
    // Bytes given beside the message: none are no configuration, and the message must name its app.
    const Data bytes{0x08, 0x07};
    const std::pair<std::shared_ptr<ZDMPBMeasurementConfig>, Data> given[] = {
        {configWithAppID("1:123:ios:abc"), Data()}, {nullptr, bytes}, {configWithAppID(""), bytes}};
    for (const auto& [config, encoding] : given) {
        Error error;
        EXPECT_FALSE(database->updateRemoteConfig(config.get(), encoding, &error));
        EXPECT_EQ(error.code, 1);
    }
    // After every refusal both columns are still NULL, so no refused write leaves bytes or a time
    // behind.
    EXPECT_EQ(RawFile(path()).rows("SELECT remote_config_data, remote_config_timestamp FROM app_metadata"),
              std::vector<std::string>{"NULL|NULL"});
}

TEST_F(StoredRemoteConfig, DamagedBytesAreCorruptAndAnEmptyColumnIsNothing) {
    auto database = open();
    RawFile(path()).exec("UPDATE app_metadata SET remote_config_data = X'120561'");
    Error error;
    EXPECT_EQ(database->queryMeasurementConfigWithError(&error), nullptr);
    // Bytes that do not decode give no message and error code 2.
    EXPECT_EQ(error.code, 2);
    EXPECT_EQ(error.description, "Remote config data is corrupted");

    RawFile(path()).exec("UPDATE app_metadata SET remote_config_data = X''");
    Error none;
    // An empty blob counts as no configuration: null with code 0, as on a fresh file.
    EXPECT_EQ(database->queryMeasurementConfigWithError(&none), nullptr);
    EXPECT_EQ(none.code, 0);
}

}  // namespace
