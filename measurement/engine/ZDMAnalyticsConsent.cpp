// The facade's consent, the reset that starts the user over, and the identity questions.
#include <mutex>
#include <utility>

#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMAnalyticsState.h"
#include "measurement/engine/ZDMConsentSettingsUtil.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/foundation/ZDMErrors.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMRemoteConfig.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {
// The error code of both refusals in sessionIDWithCompletion.
constexpr int64_t kSessionIDErrorCode = 13;

// When make is set, newAppInstanceID uses it instead of ZDMIdentity; the mutex guards only reading
// and replacing it.
struct AppInstanceIDSource {
    std::mutex mutex;
    std::function<std::string()> make;
};
AppInstanceIDSource& appInstanceIDSource() {
    static auto* source = new AppInstanceIDSource;
    return *source;
}

std::string newAppInstanceID() {
    std::function<std::string()> make;
    {
        std::lock_guard lock(appInstanceIDSource().mutex);
        make = appInstanceIDSource().make;
    }
    // The maker is copied out and called outside the lock, so a maker that installs another maker
    // cannot deadlock.
    return make ? make() : ZDMIdentity::randomAppInstanceID();
}

// nullptr both when no engine exists and when it has not yet set up its components;
// sharedInstance() is called only after hasSharedInstance says one exists.
std::shared_ptr<ZDMMeasurement> initializedEngine() {
    if (!ZDMMeasurement::hasSharedInstance()) return nullptr;
    auto engine = ZDMMeasurement::sharedInstance();
    return engine->didInitializeComponents() ? engine : nullptr;
}

// Only text exactly equal to kGranted or kDenied passes; values that are not text fail.
bool isConsentValue(const Value& value) {
    const auto* text = value.asString();
    return text && (*text == ZDMConsentSettingsUtil::kGranted || *text == ZDMConsentSettingsUtil::kDenied);
}
}  // namespace

void ZDMAnalyticsSetAppInstanceIDMakerForTesting(std::function<std::string()> make) {
    std::lock_guard lock(appInstanceIDSource().mutex);
    appInstanceIDSource().make = std::move(make);
}

void ZDMAnalytics::setConsent(const Dictionary& consent) {
    setConsent(consent, kConsentSettingsKey);
}

void ZDMAnalytics::setConsent(const Dictionary& consent, const std::string& key) {
    // In a process with no source yet, the last launch's consent is loaded first so the priority
    // check and merge see it.
    if (ZDMConsentSettingsUtil::consentSource() == ZDMConsentSettingsUtil::kSourceNone)
        loadPersistedConsentSettings();
    Dictionary settings;
    // Each invalid value is logged and skipped on its own; the valid entries are still applied.
    for (const auto& [name, value] : ZDMConsentSettingsUtil::consentSettingsFromDictionary(consent)) {
        if (isConsentValue(value)) {
            settings.set(name, value);
            continue;
        }
        ZDMAnalyticsLog(3, 25042,
                        "Valid consent values are 'granted' and 'denied'. Ignoring invalid consent setting",
                        value);
    }
    if (settings.empty()) return ZDMAnalyticsLog(3, 25041, "Discarding empty consent settings");
    const int64_t source = key == kConsentSettings3PKey ? ZDMConsentSettingsUtil::kSourceThirdParty
                                                        : ZDMConsentSettingsUtil::kSourceApp;
    if (!ZDMConsentSettingsUtil::isConsentSourceHigherPriority(source))
        return ZDMAnalyticsLog(3, 25043, "Ignoring lower priority consent settings");

    // Read before persisting, because persistConsentSettings overwrites the very key this is
    // compared with.
    const auto previous = key == kConsentSettings3PKey ? consentSettings3P() : consentSettings1P();
    ZDMConsentSettingsUtil::updateSettings(settings);
    ZDMConsentSettingsUtil::setConsentSource(source);
    // What is persisted is the merged settings in force, not only this call's entries.
    persistConsentSettings(ZDMConsentSettingsUtil::consentSettings().value_or(Dictionary{}), source);
    if (!ZDMConsentSettingsUtil::didWithdrawPreviousConsent(previous ? Value(*previous) : Value())) return;
    // The old reset's ID is dropped so appInstanceID no longer answers with it.
    setAppInstanceIDAfterReset(std::nullopt);
    if (initializedEngine()) return resetAnalyticsData();
    // The engine resets at its start, once it has its database.
    ZDMAnalyticsStoreDeferredConsentReset();
}

void ZDMAnalytics::resetAnalyticsData() {
    // The count and flag are set before any engine work, so a failed or never-run engine step
    // leaves the reset pending in the suite.
    setLoadTimestamp(Clock::shared()->now());
    setResetRetryCount(resetRetryCount() + 1);
    setNeedFirstOpenAfterReset(true);
    std::optional<std::string> appInstanceID = newAppInstanceID();
    // When no ID comes, the count and flag set above stay as they are.
    if (appInstanceID->empty()) return ZDMAnalyticsLog(1, 25039, "Cannot generate a new app instance ID");
    // With storage denied the engine gets nullopt and no ID is stored.
    if (ZDMConsentSettingsUtil::isAnalyticsStorageDenied())
        appInstanceID.reset();
    else
        setAppInstanceIDAfterReset(appInstanceID);
    queueOperationWithBlock([appInstanceID] {
        const auto engine = ZDMMeasurement::hasSharedInstance() ? ZDMMeasurement::sharedInstance() : nullptr;
        // The bookkeeping stays behind for the engine's next start to finish the reset.
        if (!engine || !engine->resetAnalyticsDataWithAppInstanceID(appInstanceID))
            return ZDMAnalyticsLog(1, 25037, "Failed to reset Analytics data");
        setResetRetryCount(0);
        // Clears the stored ID only while it is still the one this reset made, so an ID stored by
        // a later reset stays.
        if (appInstanceID && appInstanceIDAfterReset() == appInstanceID)
            setAppInstanceIDAfterReset(std::nullopt);
    });
}

void ZDMAnalytics::sessionIDWithCompletion(
    std::function<void(int64_t sessionID, std::optional<Error> error)> completion) {
    if (!completion) return ZDMAnalyticsLog(1, 25050, "Analytics sessionID completion cannot be nil");
    // Never on the caller's thread, never on the engine's: the caller may hold either.
    auto answer = [completion = std::move(completion)](int64_t sessionID, const std::optional<Error>& error) {
        DispatchQueue::global()->async([completion, sessionID, error] { completion(sessionID, error); });
    };
    dispatchAsyncOnSerialQueue([answer = std::move(answer)] {
        const auto engine = initializedEngine();
        if (!engine) return answer(0, zdm_errorWithCode(kSessionIDErrorCode, "Analytics uninitialized"));
        if (!engine->remoteConfigInstance()->isSessionIDEnabled())
            return answer(0, zdm_errorWithCode(kSessionIDErrorCode, "Session ID API disabled"));
        engine->sessionIDWithCompletion(answer);
    });
}

std::optional<std::string> ZDMAnalytics::appInstanceID() {
    if (ZDMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
    // An empty stored ID falls through to the identity's ID.
    if (auto afterReset = appInstanceIDAfterReset(); afterReset && !afterReset->empty()) return afterReset;
    return ZDMIdentity::sharedInstance()->appInstanceID();
}
