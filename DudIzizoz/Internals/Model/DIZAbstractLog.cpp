/*
 * Base log with the fields shared by every log: type, timestamp, session, distribution group, user
 * id and device. It also holds a locked set of target tokens that is replaced whole, never changed
 * in place. The class checks these fields in isValid, writes them to a JSON dictionary for
 * sending, and keeps them through keyed archiving. It also caches its keyed archive until the
 * archive is taken or forgotten. toCoreSchemaLogsWithFlags fans the log out into one core schema
 * log per target token, carrying the device data in extensions.
 */
#include "DudIzizoz/Internals/Model/DIZAbstractLog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "DudIzizoz/Internals/Model/DIZCoreSchemaLog.h"
#include "DudIzizoz/Internals/Model/DIZUserIdPrefix.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSON.h"

namespace {
// Absent and empty count alike, so an empty OS version or SDK name is dropped.
bool isPresent(const std::optional<std::string>& text) {
    return text && !text->empty();
}

// "en_US" becomes "en-US", and an absent text passes through unchanged.
std::optional<std::string> replacingUnderscores(std::optional<std::string> text) {
    if (text) std::replace(text->begin(), text->end(), '_', '-');
    return text;
}
}  // namespace

// The set is copied out under the lock, so callers iterate their own copy with no lock held.
std::optional<DIZAbstractLog::Tokens> DIZAbstractLog::transmissionTargetTokens() const {
    std::lock_guard guard(tokensLock_);
    if (!transmissionTargetTokens_) return std::nullopt;
    return *transmissionTargetTokens_;
}

void DIZAbstractLog::setTransmissionTargetTokens(std::optional<Tokens> tokens) {
    std::lock_guard guard(tokensLock_);
    // A new immutable set is installed rather than the old one being changed, so a snapshot taken
    // earlier stays valid.
    transmissionTargetTokens_ = tokens ? std::make_shared<const Tokens>(std::move(*tokens)) : nullptr;
}

void DIZAbstractLog::addTransmissionTargetToken(const std::string& token) {
    std::lock_guard guard(tokensLock_);
    // Copy-on-write: the current set is copied and grown, then swapped in whole. Inserting a token
    // already present leaves the contents unchanged.
    auto next = transmissionTargetTokens_ ? Tokens(*transmissionTargetTokens_) : Tokens();
    next.insert(token);
    transmissionTargetTokens_ = std::make_shared<const Tokens>(std::move(next));
}

namespace {
std::shared_ptr<const Data> archived(const std::shared_ptr<DIZAbstractLog>& log) {
    auto data = DIZUtility::archiveKeyedData(log);
    // Null when archiving fails.
    return data ? std::make_shared<const Data>(std::move(*data)) : nullptr;
}
}  // namespace

// The archive is built on first call and reused after that. Changes made to the log after that
// first call do not show up until forgetKeyedArchive or takeKeyedArchive clears the cache. The
// lock stops two threads from archiving at once.
std::shared_ptr<const Data> DIZAbstractLog::keyedArchive(const std::shared_ptr<DIZAbstractLog>& log) {
    if (!log) return nullptr;
    std::lock_guard guard(log->keptArchiveLock_);
    if (!log->keptArchive_) log->keptArchive_ = archived(log);
    return log->keptArchive_;
}

// The cached archive is handed over and cleared, so the next keyedArchive rebuilds it. With
// nothing cached, a fresh archive is made outside the lock and is not kept.
std::shared_ptr<const Data> DIZAbstractLog::takeKeyedArchive(const std::shared_ptr<DIZAbstractLog>& log) {
    if (!log) return nullptr;
    std::shared_ptr<const Data> kept;
    {
        std::lock_guard guard(log->keptArchiveLock_);
        kept = std::move(log->keptArchive_);
        log->keptArchive_ = nullptr;
    }
    return kept ? kept : archived(log);
}

void DIZAbstractLog::forgetKeyedArchive() {
    std::lock_guard guard(keptArchiveLock_);
    keptArchive_ = nullptr;
}

std::optional<Dictionary> DIZAbstractLog::serializeToDictionary() const {
    // Every log sent is written here first: its keys go into a new dictionary, each once, so none
    // is looked for before it is added, and the room for them and a subclass's few is made once.
    constexpr size_t kUsualKeyCount = 12;
    Dictionary dictionary;
    dictionary.reserve(kUsualKeyCount);
    // An absent field is skipped, but an empty string is still written.
    const auto addIfPresent = [&dictionary](const char* key, const std::optional<std::string>& text) {
        if (text) dictionary.emplaceNew(key, *text);
    };
    addIfPresent("type", type_);
    if (timestamp_) dictionary.emplaceNew("timestamp", DIZUtility::dateToISO8601(*timestamp_));
    addIfPresent("sid", sid_);
    addIfPresent("distributionGroupId", distributionGroupId_);
    addIfPresent("userId", userId_);
    // A device that cannot serialize is left out rather than failing the whole log.
    if (device_) {
        if (auto device = device_->serializeToDictionary())
            dictionary.emplaceNew("device", std::move(*device));
    }
    return dictionary;
}

std::string DIZAbstractLog::serializeLogWithPrettyPrinting(bool prettyPrint) const {
    // The writer never escapes "/", so slashes in texts come out as they are.
    return json::write(Value(serializeToDictionary().value_or(Dictionary{})),
                       prettyPrint ? json::Style::Pretty : json::Style::Compact);
}

bool DIZAbstractLog::isValid() const {
    // Fields are checked in the order type, timestamp, device, and only the first missing one is
    // reported. A device present but invalid counts as missing.
    const char* missing = !type_                            ? "type"
                          : !timestamp_                     ? "timestamp"
                          : !device_ || !device_->isValid() ? "device"
                                                            : nullptr;
    if (missing) DIZLogInvalidField(archiveClassName(), missing);
    return !missing;
}

bool DIZAbstractLog::isEqual(const DIZAbstractLog& other) const {
    // tag_ is compared even though serialization never writes it. Target tokens and the cached
    // archive are not compared.
    return tag_ == other.tag_ && type_ == other.type_ && timestamp_ == other.timestamp_ &&
           sid_ == other.sid_ && distributionGroupId_ == other.distributionGroupId_ &&
           userId_ == other.userId_ && DIZEqualObjects(device_, other.device_);
}

std::optional<std::vector<std::shared_ptr<DIZCoreSchemaLog>>> DIZAbstractLog::toCoreSchemaLogsWithFlags(
    int64_t flags) const {
    std::vector<std::shared_ptr<DIZCoreSchemaLog>> logs;
    // Tokens whose conversion returns null are skipped. When no tokens exist, or none convert, the
    // result is nullopt rather than an empty vector.
    for (const auto& token : transmissionTargetTokens().value_or(Tokens{})) {
        if (auto log = toCoreSchemaLogForTargetToken(token, flags)) logs.push_back(std::move(log));
    }
    if (logs.empty()) return std::nullopt;
    return logs;
}

std::shared_ptr<DIZCoreSchemaLog> DIZAbstractLog::toCoreSchemaLogForTargetToken(const std::string& token,
                                                                                int64_t flags) const {
    auto log = std::make_shared<DIZCoreSchemaLog>();
    // Each derived log carries only its own token, and its iKey is derived from that same token.
    log->setTransmissionTargetTokens(Tokens{token});
    log->setVer("3.0");
    log->setTimestamp(timestamp_);
    log->setIKey(DIZUtility::iKeyFromTargetToken(token));
    log->setFlags(flags);

    auto ext = std::make_shared<DIZCSExtensions>();
    log->setExt(ext);
    DIZDevice none;
    // Without a device, an empty one is used, so every extension is still created, just with empty
    // fields.
    const DIZDevice& device = device_ ? *device_ : none;

    auto protocolExt = std::make_shared<DIZProtocolExtension>();
    ext->setProtocolExt(protocolExt);
    protocolExt->setDevMake(device.oemName());
    protocolExt->setDevModel(device.model());

    auto userExt = std::make_shared<DIZUserExtension>();
    ext->setUserExt(userExt);
    userExt->setLocalId(DIZPrefixedUserId(userId_));
    userExt->setLocale(replacingUnderscores(device.locale()));

    auto osExt = std::make_shared<DIZOSExtension>();
    ext->setOsExt(osExt);
    osExt->setName(device.osName());
    osExt->setVer(combineOsVersion(device.osVersion(), device.osBuild()));

    auto appExt = std::make_shared<DIZAppExtension>();
    ext->setAppExt(appExt);
    // The "I:" app id is set only when the device has a namespace.
    if (device.appNamespace()) appExt->setAppId("I:" + *device.appNamespace());
    appExt->setVer(device.appVersion());
    // The app locale comes from the bundle's first preferred language, not from the device locale
    // used for the user extension.
    auto languages = Bundle::preferredLanguages();
    if (!languages.empty()) appExt->setLocale(languages.front());

    auto netExt = std::make_shared<DIZNetExtension>();
    ext->setNetExt(netExt);
    netExt->setProvider(device.carrierName());

    auto sdkExt = std::make_shared<DIZSDKExtension>();
    ext->setSdkExt(sdkExt);
    sdkExt->setLibVer(combineSDKLibVer(device.sdkName(), device.sdkVersion()));

    auto locExt = std::make_shared<DIZLocExtension>();
    ext->setLocExt(locExt);
    // A missing offset is written as "+00:00".
    locExt->setTz(convertTimeZoneOffsetToISO8601(device.timeZoneOffset().value_or(0)));

    ext->setDeviceExt(std::make_shared<DIZDeviceExtension>());
    return log;
}

// Version "17.2" with build "21C62" gives "Version 17.2 (Build 21C62)". A build alone gives
// "(Build 21C62)", and neither gives nullopt.
DIZAbstractLog::Text DIZAbstractLog::combineOsVersion(const Text& version, const Text& build) {
    Text combined;
    if (isPresent(version)) combined = "Version " + *version;
    if (isPresent(build)) combined = (combined ? *combined + " " : std::string()) + "(Build " + *build + ")";
    return combined;
}

DIZAbstractLog::Text DIZAbstractLog::combineSDKLibVer(const Text& name, const Text& version) {
    // Both parts are required: "sdk" and "1.0" give "sdk-1.0", and a missing version gives
    // nullopt.
    if (!isPresent(name) || !isPresent(version)) return std::nullopt;
    return *name + "-" + *version;
}

std::string DIZAbstractLog::convertTimeZoneOffsetToISO8601(int64_t minutes) {
    // Unsigned, so the most negative offset still has an absolute value.
    uint64_t magnitude = minutes < 0 ? 0 - static_cast<uint64_t>(minutes) : static_cast<uint64_t>(minutes);
    char text[48];
    // -330 minutes becomes "-05:30" and 90 becomes "+01:30". Hours are not capped at two digits,
    // and the 48-byte buffer holds the largest possible 20-digit hour count.
    std::snprintf(text, sizeof text, "%c%02llu:%02llu", minutes < 0 ? '-' : '+',
                  static_cast<unsigned long long>(magnitude / 60),
                  static_cast<unsigned long long>(magnitude % 60));
    return text;
}

// The keys match those read in initWithCoder. Tags, target tokens and the cached archive are not
// archived.
void DIZAbstractLog::encodeWithCoder(KeyedArchiver& coder) const {
    DIZEncode(coder, type_, "type");
    coder.encodeObject(DIZArchived(timestamp_), "timestamp");
    DIZEncode(coder, sid_, "sid");
    DIZEncode(coder, distributionGroupId_, "distributionGroupId");
    DIZEncode(coder, userId_, "userId");
    // A missing device is encoded as an empty archived object.
    coder.encodeObject(device_ ? Archived(device_) : Archived(), "device");
}

bool DIZAbstractLog::initWithCoder(KeyedUnarchiver& coder) {
    type_ = coder.decodeString("type");
    timestamp_ = coder.decodeDate("timestamp");
    sid_ = coder.decodeString("sid");
    distributionGroupId_ = coder.decodeString("distributionGroupId");
    userId_ = coder.decodeString("userId");
    device_ = coder.decodeObjectOfClass<DIZDevice>("device");
    // True whatever the coder held, so a decoded log still has to pass isValid before it is sent.
    return true;
}
