// The server's configuration message: storing, loading and parsing it, and the facts and per-event
// settings read from it.
#include <charconv>
#include <cmath>

#include "measurement/foundation/ZDMBackgroundThreadCheck.h"
#include "measurement/foundation/ZDMConsentQueries.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMDictionaryQuery.h"
#include "measurement/foundation/ZDMEventVocabulary.h"
#include "measurement/foundation/ZDMIdentifiers.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMMeasurementService.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/foundation/ZDMRemoteConfig.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBConfigMessages.h"
#include "measurement/wire/ZDMPBProgramMessages.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/zazavaroveridiz/ZIZMutableDictionary.h"

namespace {
// Field indexes of the configuration messages.
constexpr int32_t kVersionIndex = 0;
constexpr int32_t kAppIDIndex = 1;
constexpr int32_t kSettingsIndex = 3;
constexpr int32_t kEventConfigIndex = 4;
constexpr int32_t kAdSdkAppIDIndex = 6;
constexpr int32_t kProgramsIndex = 8;
constexpr int32_t kDataControlsIndex = 9;
constexpr int32_t kUploadSubdomainIndex = 10;
// The indexes from here on belong to nested messages: the key and value of a setting, the name and
// three fields of an event config, and the name of a data control. The ones above are fields of
// the measurement configuration itself.
constexpr int32_t kSettingKeyIndex = 0;
constexpr int32_t kSettingValueIndex = 1;
constexpr int32_t kEventNameIndex = 0;
constexpr int32_t kBlocklistedIndex = 1;
constexpr int32_t kCustomConversionIndex = 2;
constexpr int32_t kSamplingRateIndex = 3;
constexpr int32_t kDataControlNameIndex = 0;

// Every log in this file goes through the process-wide monitor, and this dereference expects
// sharedMonitor to return an instance.
ZDMMonitor& monitor() {
    return *ZDMMonitor::sharedMonitor();
}

template <class T>
std::vector<std::shared_ptr<const T>> messagesOf(const NANOMessageBase* message, int32_t index) {
    std::vector<std::shared_ptr<const T>> out;
    const auto elements = ZDMPBGetArray(message, index, &T::messageClass());
    if (!elements) return out;
    for (const Value& element : *elements) {
        if (auto object = element.objectAs<T>()) out.push_back(std::move(object));
    }
    return out;
}

// A number as plain decimal text, never in exponent form.
std::string plainDecimal(const Value& number) {
    // A value that is not real and converts to an integer prints through to_string, so the cached
    // 1500 gives "1500". Any other value goes through fixed to_chars, which gives the shortest
    // text that reads back to the same double, so 0.5 gives "0.5". A non-number reads as 0 and
    // gives "0".
    if (auto integer = number.isReal() ? std::nullopt : number.asInteger()) return std::to_string(*integer);
    // Fixed notation of the largest or smallest double runs to a few hundred characters, so this
    // buffer holds any double. An empty string comes back only when to_chars reports a failure.
    char buffer[400];
    const auto [end, failure] =
        std::to_chars(buffer, buffer + sizeof buffer, number.realOr(0), std::chars_format::fixed);
    return failure == std::errc() ? std::string(buffer, end) : std::string();
}

// The metadata offered to the event-editing program. The platform is always "macos", the package
// name is set only when the bundle identifier is non-empty, and the app version is set only when
// an engine identity exists.
Dictionary appMetadata() {
    Dictionary metadata;
    metadata.set("platform", Value("macos"));
    const std::string packageName = Bundle::mainBundle()->bundleIdentifier();
    if (!packageName.empty()) metadata.set("package_name", Value(packageName));
    metadata.set("zor_version", Value(ZDMIdentity::didAdirezaridoLibraryVersion()));
    if (const auto identity = ZDMIdentifiers::engineIdentity())
        metadata.set("app_version", Value(identity->appVersion()));
    return metadata;
}

// A setting's key or value field as text, or null when the field is absent. The parse passes the
// null on to cacheValue, which logs it and stores nothing.
Value settingValue(const std::shared_ptr<const ZDMPBSetting>& setting, int32_t index) {
    auto text = ZDMPBGetString(setting.get(), index);
    return text ? Value(*text) : Value();
}
}  // namespace

// Only the pointer is taken under the lock. The dictionary is then used without it, and that is
// why the parse empties and refills it in place.
std::shared_ptr<ZIZMutableDictionary> ZDMRemoteConfig::eventConfigCache() const {
    std::lock_guard lock(mutex_);
    return cachedEventConfigByEventName_;
}

std::shared_ptr<ZDMRemoteConfigEventEditing> ZDMRemoteConfig::eventEditing() const {
    std::lock_guard lock(mutex_);
    return eventEditing_;
}

void ZDMRemoteConfig::loadEventEditing(const ZDMPBMeasurementConfig& config) {
    // Only the first program runs; later ones are counted and ignored, never copied.
    std::shared_ptr<const ZDMPBProgram> program;
    int64_t programs = 0;
    ZDMPBForEachMessage(&config, kProgramsIndex, [&](const NANOMessageBase& element) {
        // The counter rises for every element and the callback always returns true, so the
        // iteration counts all programs while building only the first. If that first element fails
        // to build, program stays null.
        if (programs++ == 0) program = ZDMPBProgram::initWithMessageInfo(element.messageInfo());
        return true;
    });
    // A configuration without programs leaves the loaded one in force.
    if (programs == 0) return;
    auto editing = ZDMRemoteConfigEventEditing::make();
    {
        std::lock_guard lock(mutex_);
        // The new instance is made current before its program loads. A failed load takes it back,
        // which leaves event editing off rather than restoring the earlier instance.
        eventEditing_ = editing;
    }
    // The settings dictionary of this load: a reset replaces it, and the program keeps reading
    // the one it was loaded with.
    const auto settings = settingsCache();
    editing->setHostModules({[settings](const std::string& key) -> Value {
                                 const Value entry = settings->objectForKeyedSubscript(key);
                                 // The program always sees a setting as the server's text, even
                                 // after a getter has replaced that text with a number in the
                                 // cache. A cached 1500 goes back out as "1500", a string or an
                                 // absent key passes through unchanged, and any other kind of
                                 // value is answered as null.
                                 if (entry.isString() || entry.isNull()) return entry;
                                 return entry.isNumber() ? Value(plainDecimal(entry)) : Value();
                             },
                             &appMetadata});
    Error error;
    if (!program || !editing->loadProgram(*program, &error)) {
        monitor().logWithLevel(1, 29026, "Failed to initiate event editing instance");
        std::lock_guard lock(mutex_);
        eventEditing_.reset();
        return;
    }
    // The logged count includes the programs that were ignored, so a configuration with three
    // programs logs 3 even though only the first runs.
    monitor().logWithLevel(7, 29027, "Loading Event Modification and Creation programs", Value(programs));
}

std::shared_ptr<ZDMPBMeasurementConfig> ZDMRemoteConfig::remoteConfigProto() const {
    std::lock_guard lock(mutex_);
    return remoteConfigProto_;
}

void ZDMRemoteConfig::loadFromDatabase() {
    // When nothing can be loaded, the configuration and the caches stay as they were, so a new
    // instance answers every setting with its default.
    auto config = measurementConfigFromDatabase();
    if (!config) return;
    {
        std::lock_guard lock(mutex_);
        // The message is made current before the parse, so version() and uploadURL() read the same
        // message that the caches were filled from.
        remoteConfigProto_ = config;
    }
    parseRemoteConfigFromMeasurementConfig(config.get());
}

std::shared_ptr<ZDMPBMeasurementConfig> ZDMRemoteConfig::measurementConfigFromDatabase() const {
    ZDMCheckOnBackgroundThread("measurementConfigFromDatabase");
    if (isDefaultInstance_) {
        monitor().logWithLevel(
            2, 29015,
            "Cannot retrieve a measurement configuration from the database for the default instance");
        return nullptr;
    }
    Error error;
    const auto database = database_.lock();
    // When the database has already been destroyed, no query runs and the error code is never set.
    // That case is therefore logged as "not found" rather than as an error.
    auto config = database ? database->queryMeasurementConfigWithError(&error) : nullptr;
    if (config) return config;
    if (error.code != 0) {
        monitor().logWithLevel(2, 29016, "Cannot retrieve configuration data from database. Error",
                               ErrorObject::value(error));
    } else {
        monitor().logWithLevel(
            7, 29017,
            "Configuration was not found in database. The configuration will be fetched from "
            "the network when necessary");
    }
    return nullptr;
}

bool ZDMRemoteConfig::updateMeasurementConfig(const std::shared_ptr<ZDMPBMeasurementConfig>& config,
                                              const std::optional<Data>& encoding) {
    ZDMCheckOnBackgroundThread("updateMeasurementConfig:");
    if (isDefaultInstance_) {
        monitor().logWithLevel(2, 29002, "Cannot update the default measurement configuration");
        return false;
    }
    if (!config) {
        monitor().logWithLevel(5, 29003, "Cannot set empty measurement config to database");
        return false;
    }
    // Only when the origin is "am" must the ad SDK app ID also match, and that check comes before
    // the app ID check. An absent field reads as "" and so fails the check unless appID_ is empty.
    if (ZDMIdentifiers::sharedInstance()->origin() == "am" &&
        ZDMPBGetString(config.get(), kAdSdkAppIDIndex).value_or("") != appID_) {
        monitor().logWithLevel(2, 29022, "Cannot set measurement config when AdSdk App ID does not match");
        return false;
    }
    if (ZDMPBGetString(config.get(), kAppIDIndex).value_or("") != appID_) {
        monitor().logWithLevel(2, 29004, "Cannot set measurement config when Zizoda App ID does not match");
        return false;
    }
    if (const auto database = database_.lock()) {
        Error error;
        // Only a failed store that sets an error code refuses the update. A store that returns
        // false without a code, or a missing database, still lets the configuration be kept and
        // parsed.
        const bool stored = encoding ? database->updateRemoteConfig(config.get(), *encoding, &error)
                                     : database->updateRemoteConfig(config.get(), &error);
        if (!stored && error.code != 0) {
            monitor().logWithLevel(1, 29005, "Cannot store config into the database",
                                   ErrorObject::value(error));
            return false;
        }
    }
    {
        std::lock_guard lock(mutex_);
        remoteConfigProto_ = config;
    }
    parseRemoteConfigFromMeasurementConfig(config.get());
    return true;
}

ZDMRemoteConfig::InForce ZDMRemoteConfig::inForce() const {
    std::lock_guard lock(mutex_);
    return {remoteConfigProto_, eventEditing_};
}

void ZDMRemoteConfig::restoreInForce(const InForce& earlier) {
    ZDMCheckOnBackgroundThread("restoreInForce");
    if (isDefaultInstance_) return;
    {
        std::lock_guard lock(mutex_);
        remoteConfigProto_ = earlier.config;
        eventEditing_ = earlier.eventEditing;
    }
    // The parse here skips the program load, so the earlier program instance stays exactly as it
    // was and is not built again from the message.
    if (earlier.config) return parse(earlier.config.get(), false);
    // Nothing was in force: the caches held defaults at most. Unlike a reset, this is no wipe, and
    // the experiments stay as they are.
    settingsCache()->removeAllObjects();
    // The kept answers are dropped right after the settings are emptied, so no answer read from
    // the abandoned configuration survives the restore.
    settingsChanged();
    eventConfigCache()->removeAllObjects();
    std::lock_guard lock(mutex_);
    cachedDataControls_.clear();
}

void ZDMRemoteConfig::parseRemoteConfigFromMeasurementConfig(const ZDMPBMeasurementConfig* config) {
    parse(config, true);
}

void ZDMRemoteConfig::parse(const ZDMPBMeasurementConfig* config, bool loadsProgram) {
    const auto settings =
        config ? ZDMPBGetArray(config, kSettingsIndex, &ZDMPBSetting::messageClass()) : std::nullopt;
    // Both early returns leave every cache, the data controls and the program untouched. A
    // configuration from another app is dropped without a log.
    if (!settings) {
        monitor().logWithLevel(2, 29012, "Cannot parse empty measurement config. Using default values");
        return;
    }
    if (ZDMPBGetString(config, kAppIDIndex).value_or("") != appID_) return;

    // The same dictionary is emptied and refilled, so that readers holding it see the new settings.
    const auto settingsCache = this->settingsCache();
    settingsCache->removeAllObjects();
    for (const auto& setting : messagesOf<ZDMPBSetting>(config, kSettingsIndex)) {
        const Value key = settingValue(setting, kSettingKeyIndex);
        // A setting without a key gets the empty key, which cacheValue logs and refuses to store.
        cacheValue(settingValue(setting, kSettingValueIndex), key.stringOr(""));
    }
    // The refill has just changed the settings, so the kept answers read from the earlier ones
    // must be invalidated here.
    settingsChanged();

    const auto eventConfigs = eventConfigCache();
    eventConfigs->removeAllObjects();
    for (const auto& eventConfig : messagesOf<ZDMPBEventConfig>(config, kEventConfigIndex)) {
        const std::string name = ZDMPBGetString(eventConfig.get(), kEventNameIndex).value_or("");
        if (name.empty()) {
            monitor().logWithLevel(5, 29013,
                                   "Cannot cache event configuration with an empty configuration name");
            continue;
        }
        const Value* internalName = ZDMPublicToInternalEventNameMap().find(name);
        // A reserved event is stored under its internal name, and eventConfigWithName must be
        // called with that internal name to find it. A map entry that is not a string leaves the
        // public name as the key.
        eventConfigs->setObject(Value(std::static_pointer_cast<const Object>(eventConfig)),
                                internalName && internalName->asString() ? *internalName->asString() : name);
    }

    if (ZDMPBHasField(config, kVersionIndex))
        monitor().logWithLevel(7, 29014, "Successfully parsed a configuration. Version",
                               Value(ZDMPBGetInt64(config, kVersionIndex)));

    // A program that does not load turns event editing off and nothing more: the data controls
    // still say what uploads must leave out, and earlier ones kept would send what this one redacts.
    if (loadsProgram) loadEventEditing(*config);

    // The list is built locally and swapped in under the lock, so no reader ever sees a half-built
    // list. A control without a name is skipped, and the old list is freed only after the lock is
    // released, because the vector outlives the guard.
    std::vector<std::string> dataControls;
    for (const auto& control : messagesOf<ZDMPBDataControl>(config, kDataControlsIndex)) {
        if (auto name = ZDMPBGetString(control.get(), kDataControlNameIndex)) dataControls.push_back(*name);
    }
    std::lock_guard lock(mutex_);
    cachedDataControls_.swap(dataControls);
}

int64_t ZDMRemoteConfig::version() const {
    const auto config = remoteConfigProto();
    // A version field that is present with the value 0 answers 0. The answer is -1 only when there
    // is no configuration or the field is absent.
    if (!config || !ZDMPBHasField(config.get(), kVersionIndex)) return -1;
    return ZDMPBGetInt64(config.get(), kVersionIndex);
}

double ZDMRemoteConfig::lastRemoteConfigUpdateTimestamp() const {
    if (isDefaultInstance_) {
        monitor().logWithLevel(
            2, 29008, "Cannot fetch the last configuration update timestamp from the default instance");
        return 0;
    }
    const auto database = database_.lock();
    if (!database) return 0;
    Error error;
    const auto timestamp = database->lastRemoteConfigUpdateTimestamp(&error);
    if (!timestamp && error.code != 0)
        monitor().logWithLevel(4, 29009, "Failed to query last configuration update timestamp. Error",
                               ErrorObject::value(error));
    return timestamp.value_or(0);
}

bool ZDMRemoteConfig::isExpired() const {
    if (isDefaultInstance_) {
        monitor().logWithLevel(2, 29007,
                               "Cannot fetch the last update timestamp from the default configuration");
        return false;
    }
    // fabs makes a stored time in the future count as elapsed too. With an interval of 43200 s, a
    // fetch 50000 s ago or 50000 s ahead is expired in both cases, and a fetch 100 s ago is not.
    return std::fabs(Clock::shared()->now() - lastRemoteConfigUpdateTimestamp()) >=
           remoteConfigCacheTimeInterval();
}

std::string ZDMRemoteConfig::uploadURL() const {
    const auto config = remoteConfigProto();
    std::optional<std::string> subdomain;
    if (config && ZDMPBHasField(config.get(), kUploadSubdomainIndex))
        subdomain = ZDMPBGetString(config.get(), kUploadSubdomainIndex);
    return ZDMMeasurementService::current().urlWithPath("/a", subdomain);
}

std::optional<std::string> ZDMRemoteConfig::remoteConfigURLWithAppInstanceID(
    const std::optional<std::string>& appInstanceID, const std::optional<std::string>& platform,
    int64_t SDKVersion, int64_t runtimeVersion) const {
    const bool analyticsDenied = ZDMIsAnalyticsStorageDenied();
    const std::optional<std::string> instance =
        analyticsDenied ? std::optional<std::string>("") : appInstanceID;
    if (!instance || !platform) {
        monitor().logWithLevel(
            2, 29010,
            "Cannot create a URL to fetch a configuration with empty app instance ID or empty "
            "platform (app instance, platform)",
            instance ? Value(*instance) : Value(), platform ? Value(*platform) : Value());
        return std::nullopt;
    }
    Dictionary query;
    query.set("app_instance_id", Value(*instance));
    query.set("platform", Value(*platform));
    query.set("runtime_version", Value(std::to_string(runtimeVersion)));
    query.set("zor_version", Value(std::to_string(SDKVersion)));
    // The app ID goes into the path as it stands. The four query pairs are joined by
    // zdm_queryString after the "?".
    return ZDMMeasurementService::current().urlWithPath("/config/app/" + appID_) + "?" +
           zdm_queryString(query);
}

std::shared_ptr<ZDMPBEventConfig> ZDMRemoteConfig::eventConfigWithName(const std::string& eventName) const {
    if (eventName.empty()) {
        monitor().logWithLevel(5, 29006, "Cannot find event config with empty event name");
        return nullptr;
    }
    const auto object = eventConfigCache()->objectForKeyedSubscript(eventName).objectAs<ZDMPBEventConfig>();
    // The cache holds const messages, and the const is cast away only to fit the return type. An
    // unknown name comes back as nullptr.
    return std::const_pointer_cast<ZDMPBEventConfig>(object);
}

bool ZDMRemoteConfig::isEventBlocklisted(const std::string& eventName) const {
    const auto config = eventConfigWithName(eventName);
    // A present NO does not lift the global list.
    if (config && ZDMPBHasField(config.get(), kBlocklistedIndex) &&
        ZDMPBGetBool(config.get(), kBlocklistedIndex))
        return true;
    return ZDMIsPublicName(Value(eventName)) ? blocklistPublic() : blocklistInternal();
}

bool ZDMRemoteConfig::isEventCustomConversion(const std::string& eventName) const {
    const auto config = eventConfigWithName(eventName);
    return config && ZDMPBHasField(config.get(), kCustomConversionIndex) &&
           ZDMPBGetBool(config.get(), kCustomConversionIndex);
}

bool ZDMRemoteConfig::eventHasSamplingRate(const std::string& eventName) const {
    const auto config = eventConfigWithName(eventName);
    return config && ZDMPBHasField(config.get(), kSamplingRateIndex);
}

int32_t ZDMRemoteConfig::samplingRateForEvent(const std::string& eventName) const {
    const auto config = eventConfigWithName(eventName);
    if (!config || !ZDMPBHasField(config.get(), kSamplingRateIndex)) return 1;
    const int32_t rate = ZDMPBGetInt32(config.get(), kSamplingRateIndex);
    // A configured 100 is answered as 100, while 0, 1 or 70000 are answered as 1, the same as a
    // missing field.
    return rate >= 2 && rate <= 65535 ? rate : 1;
}
