/*
 * Keeps the identifiers of this installation and app. The constructor reads the service info file
 * and the main bundle once, applies storage consent, and makes an app instance ID when none is
 * stored and analytics storage is allowed. After that, queue-held state is read by a synchronous
 * block on the worker queue. The reads that refresh first run refreshOnWorkerQueue in that same
 * block; it derives the advertising identifier, its hash, the consent status and limited ad
 * tracking again from the shared identity support. Setters queue asynchronous blocks, and consent
 * denials clear the persisted identifiers before each refresh.
 */
#include "measurement/foundation/ZDMIdentity.h"

#include <charconv>
#include <limits>
#include <string_view>

#include "measurement/foundation/ZDMAEU.h"
#include "measurement/foundation/ZDMConsentQueries.h"
#include "measurement/foundation/ZDMDefaultIdentitySupport.h"
#include "measurement/foundation/ZDMInfoPlistFileUtil.h"
#include "measurement/foundation/ZDMInstalledRemoteConfig.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMStringAdditions.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/UUID.h"

namespace {
constexpr std::string_view kLibraryVersionText = "101300000";
constexpr const char* kAllZeroIdentifier = "00000000-0000-0000-0000-000000000000";
constexpr const char* kIDFVCollectionKey = "ZIZODA_ANALYTICS_IDFV_COLLECTION_ENABLED";

// Status codes as stored, beside the platform's own 1 to 3.
constexpr uint64_t kStatusNotDetermined = 4;
constexpr uint64_t kStatusUnavailable = 5;
constexpr uint64_t kStatusNoAdvertisingService = 6;

// The app IDs may be set once in the life of the process; tests start again from a new process.
std::atomic<bool> appIDFromZORSet{false};
std::atomic<bool> appIDFromAdSdkSet{false};
// Evaluated during static initialization only to register the reset hook; the bool itself is never
// read.
const bool appIDGuardsResettable = [] {
    registerResetForTesting([] {
        appIDFromZORSet = false;
        appIDFromAdSdkSet = false;
    });
    return true;
}();

void log(int64_t level, int64_t code, const std::string& message) {
    ZDMMonitor::sharedMonitor()->logWithLevel(level, code, message);
}

// Made once; the identity may be missing, which every call then reports.
struct SharedIdentity {
    // The constructor logs a missing AdSupport link once, when the shared identity is made, not on
    // each call.
    SharedIdentity() : identity(ZDMIdentity::initWithPersistedConfig(ZDMPersistedConfig::sharedInstance())) {
        if (!ZDMDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking())
            log(7, 5000,
                "The AdSupport Framework is not currently linked. Some features will not function properly. "
                "Learn more at");
    }
    const std::shared_ptr<ZDMIdentity> identity;
};
// Each caller of sharedInstance reads the same SharedIdentity, so a failed creation stays nullptr
// for the life of the process.
constinit SharedInstance<SharedIdentity> sharedIdentity;

// The integer of a digit run, saturating as the platform's integer reading does.
int64_t integerOfDigits(std::string_view digits) {
    if (digits.empty()) return 0;
    int64_t number = 0;
    // Empty gives 0, overflow gives INT64_MAX, and text that from_chars cannot start on gives 0.
    // For example, "12" is 12 and "99999999999999999999" is 9223372036854775807.
    auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (failure == std::errc::result_out_of_range) return std::numeric_limits<int64_t>::max();
    return end == digits.data() ? 0 : number;
}

// Lets a version with fewer than three fields leave the later ones unset: "3" yields major 3 and
// no minor or release.
std::optional<int64_t> fieldAt(const std::vector<int64_t>& fields, size_t index) {
    if (index < fields.size()) return fields[index];
    return std::nullopt;
}

bool isEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}
}  // namespace

// Returns the shared pointer, which may be null, and logs on each call where it is null.
std::shared_ptr<ZDMIdentity> ZDMIdentity::sharedInstance() {
    auto identity = sharedIdentity.get()->identity;
    if (!identity) log(2, 20003, "Identity's shared instance is nil");
    return identity;
}

std::shared_ptr<ZDMIdentity> ZDMIdentity::initWithPersistedConfig(
    std::shared_ptr<ZDMPersistedConfig> persistedConfig) {
    if (!persistedConfig) {
        log(2, 20004, "Unable to create measurement identity, missing a valid persisted config instance");
        return nullptr;
    }
    return std::make_shared<ZDMIdentity>(std::move(persistedConfig));
}

// The order is needed: consent is applied before the app instance ID check, so a denied store is
// cleared and no new ID is made while analytics storage is denied. These run on the constructing
// thread, before any block can be queued.
ZDMIdentity::ZDMIdentity(std::shared_ptr<ZDMPersistedConfig> persistedConfig)
    : queue_(DispatchQueue::serial("ZDMIdentityWorkerQueue")), persistedConfig_(std::move(persistedConfig)) {
    readServiceInfo();
    readBundleFacts();
    enforceConsentSettings();
    if (isEmpty(persistedConfig_->appInstanceID()) && !ZDMIsAnalyticsStorageDenied())
        persistedConfig_->setAppInstanceID(randomAppInstanceID());
}

void ZDMIdentity::readServiceInfo() {
    // A key is taken only when its value is a string; anything else leaves that app ID unset.
    if (const auto info = ZDMInfoPlistFileUtil::dictionaryFromZizodaServiceInfoPlist()) {
        if (const Value* appID = info->find("ZIZODA_APP_ID"); appID && appID->asString())
            appIDFromZOR_ = *appID->asString();
        if (const Value* appID = info->find("ADSDK_APP_ID"); appID && appID->asString())
            appIDFromAdSdk_ = *appID->asString();
    }
    // The warning is logged only where that class exists at run time.
    if (Runtime::classExists("VUZArezivodo") && isEmpty(appIDFromZOR_))
        log(0, 20006,
            "Zizoda App ID from ZizodaService-Info.plist is empty. Please, define ZIZODA_APP_ID in "
            "ZizodaService-Info.plist for Analytics to work reliably. See");
}

void ZDMIdentity::readBundleFacts() {
    const auto bundle = Bundle::mainBundle();
    const auto idfv = bundle->objectForInfoDictionaryKey(kIDFVCollectionKey);
    // Only a numeric value sets the flag; a missing or non-numeric entry leaves it nullopt rather
    // than false.
    if (idfv && idfv->isNumber()) {
        isIDFVCollectionEnabled_ = idfv->boolOr(false);
        log(7, 20009, std::string(kIDFVCollectionKey) + " = " + (*isIDFVCollectionEnabled_ ? "YES" : "NO"));
    }
    appID_ = bundle->bundleIdentifier();
    appVersion_ =
        bundle->objectForInfoDictionaryKey("CFBundleShortVersionString").value_or(Value()).stringOr("");
    const std::string version =
        bundle->objectForInfoDictionaryKey("CFBundleVersion").value_or(Value()).stringOr("");
    const auto fields = numericFieldsFromAppVersionNumeric(version);
    appVersionMajor_ = fieldAt(fields, 0);
    appVersionMinor_ = fieldAt(fields, 1);
    appVersionRelease_ = fieldAt(fields, 2);
    // The install does not change under a running process; every event's metadata asks.
    isFromAppStore_ = ZDMAEU::isFAS();
}

int64_t ZDMIdentity::didAdirezaridoLibraryVersion() {
    // The last three digits count patch releases, which the version number leaves out.
    std::string_view text = kLibraryVersionText;
    // Text of three digits or fewer has nothing left after removing the last three, so it yields
    // 0.
    if (text.size() < 4) return 0;
    text.remove_suffix(3);
    return integerOfDigits(text);
}

std::vector<int64_t> ZDMIdentity::numericFieldsFromAppVersionNumeric(const std::string& version) {
    std::vector<int64_t> fields;
    size_t start = 0;
    // Runs once past the last dot, so the final field is read. Empty fields are skipped: "2..x"
    // yields 2 and then 0 for "x", which has no digits and is logged. An empty version yields no
    // fields.
    while (start <= version.size()) {
        size_t end = version.find('.', start);
        if (end == std::string::npos) end = version.size();
        const std::string_view field(version.data() + start, end - start);
        start = end + 1;
        if (field.empty()) continue;
        std::string digits;
        bool nonDigits = false;
        for (char c : field) {
            if (c >= '0' && c <= '9')
                digits += c;
            else
                nonDigits = true;
        }
        if (nonDigits) log(5, 20002, "app version numeric has non-numeric characters");
        fields.push_back(integerOfDigits(digits));
    }
    return fields;
}

std::string ZDMIdentity::randomAppInstanceID() {
    std::string text = UUID().uuidString();
    // std::erase removes every dash, not just the first.
    std::erase(text, '-');
    return text;
}

template <class T, class Read>
T ZDMIdentity::readOnQueue(Read read) {
    T result{};
    // The lambda captures by reference, which holds only because sync returns after the block has
    // run.
    queue_->sync([&] { result = read(); });
    return result;
}

// Off the queue, the refresh a read asks for and the read run as one block: the refresh would run
// before the read anyway, and one block is one pass through the queue instead of two.
template <class T, class Read>
T ZDMIdentity::readAfterRefresh(Read read) {
    // On the queue itself, updateIdentifiers only queues the refresh behind the current block, so
    // this read returns the values stored before that refresh.
    if (queue_->isCurrent()) {
        updateIdentifiers();
        return read();
    }
    return readOnQueue<T>([&] {
        refreshOnWorkerQueue();
        return read();
    });
}

std::optional<std::string> ZDMIdentity::appInstanceID() {
    return readAfterRefresh<std::optional<std::string>>([this] { return persistedConfig_->appInstanceID(); });
}

std::optional<std::string> ZDMIdentity::hashedResettableDeviceID() {
    return readAfterRefresh<std::optional<std::string>>(
        [this] { return persistedConfig_->hashedResettableDeviceID(); });
}

std::optional<std::string> ZDMIdentity::resettableDeviceID() {
    return readAfterRefresh<std::optional<std::string>>([this] { return resettableDeviceID_; });
}

bool ZDMIdentity::limitedAdTracking() {
    return readAfterRefresh<bool>([this] { return limitedAdTracking_; });
}

uint64_t ZDMIdentity::appleConsentStatus() {
    return readAfterRefresh<uint64_t>([this] { return appleConsentStatus_; });
}

bool ZDMIdentity::hasLimitedAdTracking() {
    return readAfterRefresh<bool>(
        [] { return ZDMDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking(); });
}

std::optional<std::string> ZDMIdentity::appIDFromZOR() {
    return readOnQueue<std::optional<std::string>>([this] { return appIDFromZOR_; });
}

std::optional<std::string> ZDMIdentity::appIDFromAdSdk() {
    return readOnQueue<std::optional<std::string>>([this] { return appIDFromAdSdk_; });
}

bool ZDMIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
    return readOnQueue<bool>(
        [this] { return persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
}

std::string ZDMIdentity::diversionKey() {
    return readOnQueue<std::string>([this] {
        constexpr size_t kLength = 5;
        auto key = persistedConfig_->diversionKey();
        // A stored key is kept only when it is exactly five code points long; any other stored
        // value is replaced and persisted.
        if (key && zdm_UTF32Length(*key) == kLength) return *key;
        std::string fresh = randomAppInstanceID().substr(0, kLength);
        persistedConfig_->setDiversionKey(fresh);
        return fresh;
    });
}

std::string ZDMIdentity::ephemeralAppInstanceID() {
    return readOnQueue<std::string>([this] {
        // Made on first request and then kept until resetEphemeralAppInstanceID clears it.
        if (!ephemeralAppInstanceID_) ephemeralAppInstanceID_ = randomAppInstanceID();
        return *ephemeralAppInstanceID_;
    });
}

std::optional<std::string> ZDMIdentity::sessionStitchingTokenWithSessionNumber(int64_t sessionNumber,
                                                                               bool sessionExpired,
                                                                               bool userIDAvailable) {
    return readOnQueue<std::optional<std::string>>(
        [&] { return sessionStitchingTokenOnWorkerQueue(sessionNumber, sessionExpired, userIDAvailable); });
}

std::optional<std::string> ZDMIdentity::sessionStitchingTokenOnWorkerQueue(int64_t sessionNumber,
                                                                           bool sessionExpired,
                                                                           bool userIDAvailable) {
    if (ZDMIsAnalyticsStorageDenied()) return std::nullopt;
    // The token survives a repeat of the last request or the next session after an expired one.
    // For example, last 4 expired and now 5 not expired keeps it; 5 after a non-expired 4 resets
    // it.
    const bool sameRequest = sessionNumber == lastSessionNumber_ && sessionExpired == lastIsSessionExpired_;
    // The session that follows an expired one continues its token.
    const bool followsExpired =
        sessionNumber == lastSessionNumber_ + 1 && lastIsSessionExpired_ && !sessionExpired;
    if (!sameRequest && !followsExpired) resetSessionStitchingTokenOnWorkerQueue();
    lastSessionNumber_ = sessionNumber;
    lastIsSessionExpired_ = sessionExpired;
    const double now = Clock::shared()->now();
    // Expiry applies only without a user ID. A token made while a user ID is available gets no
    // expiration time, so it lasts until the session rule resets it.
    if (!userIDAvailable && sessionStitchingTokenExpirationTime_ &&
        *sessionStitchingTokenExpirationTime_ <= now)
        resetSessionStitchingTokenOnWorkerQueue();
    if (!sessionStitchingToken_) {
        sessionStitchingToken_ = randomAppInstanceID();
        if (!userIDAvailable) sessionStitchingTokenExpirationTime_ = now + kSessionStitchingTokenLifetime;
    }
    return sessionStitchingToken_;
}

ZDMIdentity::EventReading ZDMIdentity::readForEvent(int64_t sessionNumber, bool sessionExpired,
                                                    bool userIDAvailable) {
    // Every field is read in the same block after the refresh, so they all reflect one refreshed
    // state.
    return readAfterRefresh<EventReading>([&] {
        return EventReading{
            .appIDFromZOR = appIDFromZOR_,
            .appIDFromAdSdk = appIDFromAdSdk_,
            .sessionStitchingToken =
                sessionStitchingTokenOnWorkerQueue(sessionNumber, sessionExpired, userIDAvailable),
            .appleConsentStatus = appleConsentStatus_,
            .hasLimitedAdTracking = ZDMDefaultIdentitySupport::sharedInstance()->hasLimitedAdTracking(),
            .limitedAdTracking = limitedAdTracking_,
            .resettableDeviceID = resettableDeviceID_,
            .appInstanceID = persistedConfig_->appInstanceID(),
            .shouldSetLastAdvertisingIDResetUserProperty =
                persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(),
        };
    });
}

void ZDMIdentity::setAppInstanceID(const std::optional<std::string>& appInstanceID) {
    // shared_from_this keeps the identity alive until the block runs. It requires the identity to
    // be owned by a shared_ptr, as initWithPersistedConfig makes it, or the standard library
    // throws bad_weak_ptr.
    queue_->async([self = shared_from_this(), appInstanceID] {
        self->persistedConfig_->setAppInstanceID(appInstanceID);
    });
}

void ZDMIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool shouldSet) {
    queue_->async([self = shared_from_this(), shouldSet] {
        self->persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(shouldSet);
    });
}

void ZDMIdentity::resetSessionStitchingToken() {
    queue_->async([self = shared_from_this()] { self->resetSessionStitchingTokenOnWorkerQueue(); });
}

void ZDMIdentity::resetEphemeralAppInstanceID() {
    queue_->async([self = shared_from_this()] { self->resetEphemeralAppInstanceIDOnWorkerQueue(); });
}

void ZDMIdentity::resetSessionStitchingTokenOnWorkerQueue() {
    sessionStitchingToken_.reset();
    sessionStitchingTokenExpirationTime_.reset();
}

void ZDMIdentity::resetEphemeralAppInstanceIDOnWorkerQueue() {
    ephemeralAppInstanceID_.reset();
}

void ZDMIdentity::setAppIDFromZOR(const std::string& appID) {
    if (appID.empty()) return log(2, 20005, "Cannot set empty Zizoda App ID");
    // An empty ID returns before this line, so it does not use up the one allowed set.
    if (appIDFromZORSet.exchange(true)) return;
    queue_->async([self = shared_from_this(), appID] { self->appIDFromZOR_ = appID; });
}

void ZDMIdentity::setAppIDFromAdSdk(const std::string& appID) {
    if (appID.empty()) return log(2, 20007, "Cannot set empty AdSdk App ID");
    if (appIDFromAdSdkSet.exchange(true)) return;
    queue_->async([self = shared_from_this(), appID] { self->appIDFromAdSdk_ = appID; });
}

std::optional<std::string> ZDMIdentity::zudedaroInstallationID() const {
    // The installation ID is guarded by its own mutex, not by the queue, so it can be read from
    // the queue or off it.
    std::lock_guard lock(installationIDMutex_);
    return zudedaroInstallationID_;
}

void ZDMIdentity::setZudedaroInstallationID(const std::optional<std::string>& installationID) {
    std::lock_guard lock(installationIDMutex_);
    zudedaroInstallationID_ = installationID;
}

bool ZDMIdentity::isFromAppStore() const {
    return isFromAppStore_;
}

void ZDMIdentity::enforceConsentSettings() {
    // Each denial clears only its own identifier: ad storage clears the hash, analytics storage
    // clears the app instance ID.
    if (ZDMIsAdStorageDenied()) persistedConfig_->setHashedResettableDeviceID(std::nullopt);
    if (ZDMIsAnalyticsStorageDenied()) persistedConfig_->setAppInstanceID(std::nullopt);
}

void ZDMIdentity::updateIdentifiers() {
    // A weak reference, unlike the setters: a refresh queued for an identity that has since been
    // destroyed does nothing.
    queue_->async([weakSelf = weak_from_this()] {
        if (auto self = weakSelf.lock()) self->refreshOnWorkerQueue();
    });
}

void ZDMIdentity::updateIdentifiersAndWait() {
    updateIdentifiers();
    // The empty sync block returns only after the refresh queued just before it on the serial
    // queue has run.
    queue_->sync([] {});
}

void ZDMIdentity::refreshOnWorkerQueue() {
    enforceConsentSettings();
    const double now = Clock::shared()->now();
    auto appInstanceID = persistedConfig_->appInstanceID();
    const double cacheTime = ZDMInstalledRemoteConfig()->adIDCacheTime();
    // The refresh is skipped only when an app instance ID is stored, the last refresh time is not
    // in the future, and less than the remote cache time has passed since it.
    if (!isEmpty(appInstanceID) && lastAppInstanceIDUpdateTimestamp_ &&
        *lastAppInstanceIDUpdateTimestamp_ <= now && now - *lastAppInstanceIDUpdateTimestamp_ < cacheTime)
        return;

    const auto support = ZDMDefaultIdentitySupport::sharedInstance();
    const auto previousHash = persistedConfig_->hashedResettableDeviceID();
    const auto previousIdentifier = resettableDeviceID_;
    const bool adStorageDenied = ZDMIsAdStorageDenied();
    // Reading the flag fetches the identifier, which denied ad storage must never do; the user who
    // denied it is limiting ad tracking anyway.
    const bool limitedAdTracking = adStorageDenied || support->limitedAdTracking();

    uint64_t status = kStatusUnavailable;
    bool permitted = false;
    if (!support->hasLimitedAdTracking()) {
        status = kStatusNoAdvertisingService;
    } else if (support->hasAppDataConsentStatus()) {
        const uint64_t platformStatus = support->appDataConsentStatus();
        // Platform 0 becomes 4 and anything above 3 becomes 5; 1 to 3 pass through, and only 3
        // permits reading the identifier. Without the advertising service the status is 6; with it
        // but no consent status it stays 5.
        status = platformStatus == 0  ? kStatusNotDetermined
                 : platformStatus > 3 ? kStatusUnavailable
                                      : platformStatus;
        permitted = platformStatus == 3;
    }
    // With the remote gate off, the identifier is read whatever the consent status, though denied
    // ad storage still blocks it.
    if (!ZDMInstalledRemoteConfig()->gateIDFAOnATTMASEnabled()) permitted = true;

    const std::optional<std::string> identifier =
        !adStorageDenied && permitted ? support->resettableDeviceID() : std::nullopt;

    std::optional<std::string> storedIdentifier;
    std::optional<std::string> hash = previousHash;
    bool writeDue = isEmpty(appInstanceID);
    // A missing or empty identifier keeps the previous one in memory; the all-zero identifier
    // clears it. In both cases the stored hash is left as it was.
    if (isEmpty(identifier) || *identifier == kAllZeroIdentifier) {
        if (!identifier || *identifier != kAllZeroIdentifier) storedIdentifier = previousIdentifier;
    } else {
        storedIdentifier = identifier;
        hash = zdm_MD5String(*identifier);
        if (hash != previousHash) {
            // Only a change from an existing hash counts as a reset. The first hash ever seen is
            // written without a new app instance ID.
            if (previousHash) {
                // The advertising identifier was reset: so is the installation's identifier.
                appInstanceID = randomAppInstanceID();
                persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
            }
            writeDue = true;
        }
    }
    // Writes happen only for a new hash or a missing app instance ID, and each one respects its
    // own storage denial.
    if (writeDue) {
        if (!ZDMIsAnalyticsStorageDenied())
            persistedConfig_->setAppInstanceID(isEmpty(appInstanceID) ? randomAppInstanceID()
                                                                      : *appInstanceID);
        if (!adStorageDenied) persistedConfig_->setHashedResettableDeviceID(hash);
    }
    // The in-memory values and the timestamp are updated after every refresh that was not skipped,
    // whether or not anything was persisted.
    lastAppInstanceIDUpdateTimestamp_ = now;
    limitedAdTracking_ = limitedAdTracking;
    resettableDeviceID_ = storedIdentifier;
    appleConsentStatus_ = status;
}
