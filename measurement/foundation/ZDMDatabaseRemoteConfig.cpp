// The stored measurement configuration: two columns of the bookkeeping row.
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBConfigMessages.h"
#include "platform/dispatch/Clock.h"

namespace {
// Updates reach the bookkeeping row by matching its rowid column against the value
// kAppMetadataRowID.
const std::string kRowIDColumn = "rowid";
const Value kAppMetadataRowID = Value("1");
// Index of the string field read from the config as the app ID; a config without a non-empty
// string there is never stored.
constexpr int32_t kAppIDIndex = 1;
}  // namespace

bool ZDMDatabase::updateRemoteConfig(const ZDMPBMeasurementConfig* config, Error* error) {
    // A null config or one with no encoding passes empty Data on, which the overload below refuses
    // with error code 1.
    const auto encoding = config ? config->protoBuffer() : std::nullopt;
    return updateRemoteConfig(config, encoding.value_or(Data()), error);
}

bool ZDMDatabase::updateRemoteConfig(const ZDMPBMeasurementConfig* config, const Data& encoding,
                                     Error* error) {
    if (!config || encoding.empty()) {
        ZDMSetError(error, 1, "Invalid measurement config data");
        return false;
    }
    // The config must carry a non-empty app ID, checked after the encoding, so an unencodable
    // config reports the encoding error first.
    const auto appID = ZDMPBGetString(config, kAppIDIndex);
    if (!appID || appID->empty()) {
        ZDMSetError(error, 1, "Missing Zizoda app ID in measurement configuration");
        return false;
    }
    // Both columns are written in one update, and the timestamp is read from the shared clock at
    // write time, not taken from the config.
    const Record row{{"remote_config_data", Value(encoding)},
                     {"remote_config_timestamp", Value(Clock::shared()->now())}};
    return updateDataType(row, kAppMetadataTable, kRowIDColumn, kAppMetadataRowID, error);
}

// Writes only the timestamp column, leaving the stored config bytes unchanged.
bool ZDMDatabase::updateRemoteConfigSuccessfulTimestamp(double timestamp, Error* error) {
    return updateDataType({{"remote_config_timestamp", Value(timestamp)}}, kAppMetadataTable, kRowIDColumn,
                          kAppMetadataRowID, error);
}

std::shared_ptr<ZDMPBMeasurementConfig> ZDMDatabase::queryMeasurementConfigWithError(Error* error) {
    // With no store, or no row or no bytes below, the result is nullptr without an error of its
    // own; only bytes that fail to decode set error code 2.
    if (!sqliteStore_) return nullptr;
    const auto rows =
        sqliteStore_->recordsForQuery("SELECT remote_config_data FROM app_metadata LIMIT 1", {}, error);
    if (!rows || rows->empty()) return nullptr;
    const Value* column = rows->front().find("remote_config_data");
    const Data* bytes = column ? column->asData() : nullptr;
    if (!bytes || bytes->empty()) return nullptr;
    auto config = ZDMPBMeasurementConfig::initWithBuffer(*bytes);
    if (!config) ZDMSetError(error, 2, "Remote config data is corrupted");
    return config;
}

std::optional<double> ZDMDatabase::lastRemoteConfigUpdateTimestamp(Error* error) {
    if (!sqliteStore_) return std::nullopt;
    const auto number =
        sqliteStore_->numberForQuery("SELECT remote_config_timestamp FROM app_metadata LIMIT 1", {}, error);
    // Empty when there is no store or the query gives no number; otherwise the stored value is
    // read as a real.
    if (!number) return std::nullopt;
    return number->asReal();
}
