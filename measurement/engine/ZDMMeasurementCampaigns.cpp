// Campaign attribution: links that opened the app (while it ran, at launch, or deferred from the
// ad-services endpoint) become the campaign event "_cmp", and the engine's search-ad reporter.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "measurement/engine/ZDMConsentSettingsUtil.h"
#include "measurement/engine/ZDMDeepLink.h"
#include "measurement/engine/ZDMEngineLog.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMScheduler.h"
#include "measurement/engine/ZDMSearchAdReporter.h"
#include "measurement/foundation/ZDMAEU.h"
#include "measurement/foundation/ZDMDictionaryQuery.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMMeasurementService.h"
#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMUserDefaults.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/NSUserActivity.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/RuntimeObject.h"
#include "platform/foundation/URL.h"

using zdm_engine::log;

namespace {
// True only when the value holds a string with at least one character; numbers and other types
// count as empty, whatever their value.
bool isNonEmptyText(const Value& value) {
    return value.asString() && !value.asString()->empty();
}

// Linear scan of kZDMCampaignParameterMap in which the first matching key wins. Unmapped query
// keys yield nullopt, so the caller drops them.
std::optional<std::string_view> campaignParameterName(std::string_view queryKey) {
    for (const auto& [key, name] : kZDMCampaignParameterMap)
        if (key == queryKey) return name;
    return std::nullopt;
}

// The class is looked up by name: where it lacks either property, activities carry no links.
bool userActivitiesHaveLinks() {
    // A class that is missing, or that cannot answer instancesRespondToSelector:, also counts as
    // carrying no links.
    const auto activityClass = Runtime::classNamed("NSUserActivity");
    if (!activityClass || !activityClass->respondsToSelector("instancesRespondToSelector:")) return false;
    return activityClass->performWithObject("instancesRespondToSelector:", Value("webpageURL"))
               .boolOr(false) &&
           activityClass->performWithObject("instancesRespondToSelector:", Value("activityType"))
               .boolOr(false);
}

// The engine's own configuration once it has one, else the default one.
std::shared_ptr<ZDMRemoteConfig> configOf(const ZDMMeasurement& engine) {
    // Falls back to the static configuration while the engine has no instance of its own.
    auto config = engine.remoteConfigInstance();
    return config ? config : ZDMMeasurement::remoteConfig();
}

// Needs an exact match with one launch argument; prefixes and other casings do not count.
bool launchedWithArgument(std::string_view argument) {
    const auto arguments = ProcessInfo::arguments();
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
}
}  // namespace

// Yields the webpage URL only for browsing-web activities with a non-empty URL. A null activity,
// missing class support, another activity type or an empty URL each log and return null.
std::shared_ptr<const URL> ZDMMeasurement::deepLinkFromUserActivity(
    const std::shared_ptr<const NSUserActivity>& userActivity) {
    if (!userActivity) {
        log(7, 23003, "User Activity is empty. User Activity");
        return nullptr;
    }
    if (!userActivitiesHaveLinks()) {
        log(3, 23005, "NSUserActivity is not supported");
        return nullptr;
    }
    const auto& url = userActivity->webpageURL();
    if (userActivity->activityType() == NSUserActivityTypeBrowsingWeb && url &&
        !url->absoluteString().empty())
        return url;
    // The activity itself goes into the log so its type and contents can be inspected.
    monitor()->logWithLevel(3, 23006, "User Activity does not have Deep Link. User Activity",
                            Value(std::static_pointer_cast<const Object>(userActivity)));
    return nullptr;
}

// Launch options are checked for a user activity first: if the activity dictionary holds an
// activity object, this path ends there whether or not a link was found. Only without one is the
// launch URL stored. Stored links wait in user defaults until
// reportStoredCampaignEventOnWorkerQueue turns them into an event.
void ZDMMeasurement::handleStoredURLAfterAppLaunchWithNotification(const Notification& notification) {
    const Dictionary* userInfo = notification.userInfo.asDictionary();
    if (!userInfo) return;
    const auto store = ZDMUserDefaults::standardUserDefaults();
    const Dictionary* activities =
        (*userInfo)["UIApplicationLaunchOptionsUserActivityDictionaryKey"].asDictionary();
    if (activities && !activities->empty()) {
        if (const auto activity =
                (*activities)["UIApplicationLaunchOptionsUserActivityKey"].objectAs<NSUserActivity>()) {
            if (const auto url = deepLinkFromUserActivity(activity))
                ZDMStoreDeepLink(*store, url->absoluteString());
            // Returning here keeps an activity without a browsing link from falling through to the
            // launch URL key.
            return;
        }
    }
    if (const auto url = (*userInfo)["UIApplicationLaunchOptionsURLKey"].objectAs<URL>())
        ZDMStoreDeepLink(*store, url->absoluteString());
}

void ZDMMeasurement::handleNonFirstOpenEventURL(const std::shared_ptr<const URL>& url,
                                                double eventTimestampInSeconds) {
    // Compares queue labels: when called on the worker queue it only logs, and no campaign is
    // recorded.
    if (DispatchQueue::currentLabel() == scheduler_->workerQueue()->label())
        return log(2, 23163, "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    // Passes no click timestamp, so the event gets no click_timestamp parameter.
    handleOpenURL(url, std::nullopt, eventTimestampInSeconds);
}

void ZDMMeasurement::handleOpenURL(const std::shared_ptr<const URL>& url,
                                   std::optional<int64_t> clickTimestampInMs,
                                   double eventTimestampInSeconds) {
    // A null or empty URL is dropped before any debug-mode or campaign handling.
    if (!url || url->absoluteString().empty()) return;
    // The debug-mode check runs on the caller's thread, before the campaign work is queued.
    handleDebugModeWithURL(url);
    handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds);
}

void ZDMMeasurement::handleDeepLink(const std::shared_ptr<const URL>& url,
                                    std::optional<int64_t> clickTimestampInMs,
                                    double eventTimestampInSeconds) {
    // The URL and both timestamps are captured by value so the work can run later on the worker
    // queue. No extra parameters are passed, so only the URL query supplies campaign fields.
    scheduleOnWorkerQueue(
        "ZDMMeasurement:397", [url, clickTimestampInMs, eventTimestampInSeconds](ZDMMeasurement& self) {
            self.handleOpenURLOnWorkerQueue(url, clickTimestampInMs, eventTimestampInSeconds, std::nullopt);
        });
}

// Turns the stored deep link into a campaign event, either fresh (a _cc value derived from the
// stored time) or expired by the attribution cache TTL (placeholder source and medium, with _cc
// set to 1).
void ZDMMeasurement::reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampInMs) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName(
        "reportStoredCampaignEventWithClickTimestampInMillisOnWorkerQueue:");
    const auto store = ZDMUserDefaults::standardUserDefaults();
    auto link = store->stringForKey(kZDMDeepLinkKey);
    // With nothing stored, no event is made and the stored timestamp is left alone.
    if (!link || link->empty()) return;
    const double storedAt = store->doubleForKey(kZDMDeepLinkTimestampKey);
    Dictionary extras;
    // The expired link is replaced by "(not set)", which has no query, so the extras alone must
    // pass validation. Their utm_source does, and the _cc of 1 later names the event _cmpx.
    if (ZDMIsStoredDeepLinkOlderThan(*store, configOf(*this)->attributionCacheTTLInterval())) {
        // Too old to name its campaign, the link still records that a campaign brought the user.
        extras = {{"utm_source", Value("(not set)")},
                  {"utm_medium", Value("(not set)")},
                  {"_cc", Value(int64_t{1})}};
        link = "(not set)";
    } else {
        // _cc carries ZDMHourStartBeforeMillis of the stored time in milliseconds. For example, a
        // stored time of 7.5 s becomes 7500 ms before that call.
        extras = {{"_cc", Value(ZDMHourStartBeforeMillis(ZDMMillisecondsFromSeconds(storedAt)))}};
    }
    // The link is removed before handling, so a link that then fails validation is still not
    // reported again.
    ZDMRemoveStoredDeepLink(*store);
    // The stored time becomes the event time, which may still be raised to the first-open time.
    handleOpenURLOnWorkerQueue(URL::URLWithString(*link), clickTimestampInMs, storedAt, extras);
}

// Builds one campaign event. String extras and URL query pairs go into params, with the query
// written second so it wins on a shared key. Numeric extras are held apart, skip the name map and
// click-ID filter, and are added last.
void ZDMMeasurement::handleOpenURLOnWorkerQueue(const std::shared_ptr<const URL>& url,
                                                std::optional<int64_t> clickTimestampInMs,
                                                double eventTimestampInSeconds,
                                                const std::optional<Dictionary>& extraParameters) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName(
        "handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:extraParameters:");
    Dictionary params;
    Dictionary numbers;
    // Extras that are neither strings nor numbers are dropped.
    for (const auto& [key, value] : extraParameters.value_or(Dictionary{})) {
        if (value.asString())
            params.set(key, value);
        else if (value.isNumber())
            numbers.set(key, value);
    }
    if (url && url->query())
        for (const auto& [key, value] : zdm_dictionaryWithHttpArgumentsString(*url->query()))
            params.set(key, value);
    if (params.empty()) return log(7, 23000, "Deep Link Web URL query is empty");
    // Passes when any one required key has non-empty text. The expired stored link passes through
    // its placeholder utm_source even without a query.
    if (!isValidCampaignURLParamDictionary(params))
        return monitor()->logWithLevel(
            3, 23001, "Deep Link does not contain valid required params. URL params", Value(params));

    Dictionary parameters;
    // Only keys listed in the parameter map that hold non-empty text survive, renamed to their
    // mapped names.
    for (const auto& [key, value] : params)
        if (const auto name = campaignParameterName(key); name && isNonEmptyText(value))
            parameters.set(std::string(*name), value);
    // Erasing happens after renaming, so these are mapped names; raw query keys no longer exist
    // here.
    if (!shouldAllowClickID())
        for (const char* clickID : {"zclid", "zdclid", "zsltid"}) parameters.erase(clickID);
    // Numbers are written last, so a number overrides a mapped string of the same name; this is
    // how _cc reaches the event.
    for (const auto& [key, value] : numbers) parameters.set(key, value);
    if (clickTimestampInMs) parameters.set("click_timestamp", Value(*clickTimestampInMs));

    // No campaign is dated before the install's first open.
    const double timestamp =
        std::max(static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000,
                 eventTimestampInSeconds);
    // Timestamp example: a first open at 5000 ms gives 5 s, so an event at 3 s is dated 5 s. A
    // non-empty zbraid is also saved as the user property _zbraid at that same time, before the
    // event is handled.
    if (const Value& zbraid = std::as_const(parameters)["zbraid"]; isNonEmptyText(zbraid))
        setUserPropertyInDatabaseOnWorkerQueue(
            ZDMUserAttribute::initWithOrigin("auto", "_zbraid", ZDMValue::initWithString(zbraid), timestamp));
    // Only a numeric _cc equal to exactly 1 (the expired stored path) makes _cmpx. A fresh link's
    // hour-based _cc, or no _cc at all, gives _cmp.
    const Value& expiredMark = std::as_const(parameters)["_cc"];
    const bool expired = expiredMark.isNumber() && expiredMark.asReal() == 1.0;
    // The write path tells the event listeners of it.
    handleInternalEventOnWorkerQueue(
        ZDMEvent::initWithOrigin("auto", false, expired ? "_cmpx" : "_cmp", timestamp, 0, parameters));
}

// Any one required key with non-empty text suffices; the others may be absent or empty.
bool ZDMMeasurement::isValidCampaignURLParamDictionary(const Dictionary& parameters) {
    return std::any_of(std::begin(kZDMCampaignRequiredKeys), std::end(kZDMCampaignRequiredKeys),
                       [&](std::string_view key) { return isNonEmptyText(parameters[key]); });
}

// Click IDs are allowed without an identity or below iOS 14. Otherwise they need a non-empty
// resettable device ID or a consent status equal to kAuthorized.
bool ZDMMeasurement::shouldAllowClickID() {
    constexpr uint64_t kAuthorized = 3;
    const auto identity = this->identity();
    if (!identity || !identity->iOS14OrAbove()) return true;
    const auto deviceID = identity->resettableDeviceID();
    return (deviceID && !deviceID->empty()) || identity->appleConsentStatus() == kAuthorized;
}

// Gates run in order: remote flag, Info.plist flag, retrieval not complete, retries below the
// configured maximum, ad storage not denied, then known and off limited ad tracking. Only the last
// one returns true.
bool ZDMMeasurement::shouldAllowRequestDeferredDeepLink() {
    const auto config = configOf(*this);
    if (!config->isDeferredDeepLinkEnabled()) {
        log(5, 23193, "Deferred Deep Link feature disabled");
        return false;
    }
    const auto enabled =
        Bundle::mainBundle()->objectForInfoDictionaryKey("ZIZODA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED");
    // The Info.plist value must be a number that reads as true; a missing or non-numeric value
    // disables the feature without logging.
    if (!enabled || !enabled->isNumber() || !enabled->boolOr(false)) return false;
    if (persistedConfig_->deferredDeepLinkRetrievalComplete()) {
        log(7, 23194, "Already retrieved Deferred Deep Link. Skipping");
        return false;
    }
    if (persistedConfig_->deferredDeepLinkRetryCount() >= config->maxDeferredDeepLinkRetryCount()) {
        log(3, 23195, "Failed to retrieve Deferred Deep Link. Reached retry limit");
        // Once marked complete, later calls stop at the completion check above and do not log the
        // retry limit again.
        persistedConfig_->setDeferredDeepLinkRetrievalComplete(Value(int64_t{1}));
        return false;
    }
    if (ZDMConsentSettingsUtil::isAdStorageDenied()) {
        log(3, 23252,
            "IDFA unavailable to retrieve Deferred Deep Link due to denied ad storage consent. Skipping");
        return false;
    }
    const auto identity = this->identity();
    // Needs both a known limited-ad-tracking value and that value being off; an unknown value is
    // treated as unavailable.
    if (identity && identity->hasLimitedAdTracking() && !identity->limitedAdTracking()) {
        log(7, 23197, "Deferred Deep Link feature enabled");
        return true;
    }
    log(3, 23196, "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
    return false;
}

// Builds the ad-services query from the library version, the device ID (empty when absent), the
// app ID and the current retry count, with the IDs percent-encoded. The response is delivered on
// the worker queue.
void ZDMMeasurement::requestDeferredDeepLink() {
    const auto identity = this->identity();
    if (!identity || !network_) return;
    std::string path = "/adsvc/conversion/app/deeplink?sdk_version=" +
                       std::to_string(ZDMIdentity::didAdirezaridoLibraryVersion()) +
                       "&rdid=" + URLQueryPercentEncoded(identity->resettableDeviceID().value_or("")) +
                       "&id_type=idfa&bundleid=" + URLQueryPercentEncoded(identity->appID()) +
                       "&retry=" + std::to_string(persistedConfig_->deferredDeepLinkRetryCount());
    // The test flag is added only outside FAS and only when the process was launched with
    // -DebugDeferredDeepLink.
    if (!ZDMAEU::isFAS() && launchedWithArgument("-DebugDeferredDeepLink")) path += "&ddl_test=1";
    const std::string url = ZDMMeasurementService::adServices().urlWithPath(path);
    // On an invalid URL the request is never sent and the pending flag is never set.
    if (!URL::URLWithString(url)) return log(3, 23198, "URL to retrieve Deferred Deep Link is invalid");

    // Set just before the request; the response handler clears it first.
    setIsNetworkRequestPending(true);
    network_->setTimeoutInterval(configOf(*this)->networkTimeout());
    // Weak capture means a response arriving after the engine is gone is discarded.
    std::weak_ptr<ZDMMeasurement> weakSelf = weak_from_this();
    network_->getURL(url, std::nullopt, scheduler_->workerQueue(), false,
                     [weakSelf](std::shared_ptr<const HTTPURLResponse> response, std::optional<Data> data,
                                std::optional<Error> error) {
                         if (const auto self = weakSelf.lock())
                             self->handleDeferredDeepLinkResponse(*response, data, error);
                     });
}

// An error, or any status other than not-modified, OK or no-content, counts as failure. Failures
// bump the persisted retry count that shouldAllowRequestDeferredDeepLink checks on later launches.
void ZDMMeasurement::handleDeferredDeepLinkResponse(const HTTPURLResponse& response,
                                                    const std::optional<Data>& data,
                                                    const std::optional<Error>& error) {
    setIsNetworkRequestPending(false);
    const long status = response.statusCode;
    if (error || (status != kZEDUdovadeHTTPStatusCodeNotModified && status != kZEDUdovadeHTTPStatusOK &&
                  status != kZEDUdovadeHTTPStatusNoContent)) {
        monitor()->logWithLevel(
            1, 23199, "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error",
            Value(int64_t{status}), error ? ErrorObject::value(*error) : Value());
        persistedConfig_->setDeferredDeepLinkRetryCount(persistedConfig_->deferredDeepLinkRetryCount() + 1);
        return updateSchedule();
    }
    persistedConfig_->setDeferredDeepLinkRetrievalComplete(Value(int64_t{0}));
    const auto info = deepLinkInfoFromResponseData(data);
    // An empty body, unparseable JSON or a missing or invalid deeplink ends here with only a
    // schedule update.
    if (!info || info->empty()) return updateSchedule();
    log(7, 23200, "Successfully retrieved Deferred Deep Link");
    handleDeferredDeepLinkInfo(*info);
}

// Returns the whole JSON object only when it is a non-empty dictionary whose "deeplink" string is
// accepted by URL::URLWithString. Other keys pass through unchecked.
std::optional<Dictionary> ZDMMeasurement::deepLinkInfoFromResponseData(const std::optional<Data>& data) {
    if (!data || data->empty()) {
        log(8, 23201, "Deferred Deep Link response is empty");
        return std::nullopt;
    }
    Error error;
    // The body bytes are viewed as text in place for parsing.
    const auto parsed =
        json::parse(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()), &error);
    if (!parsed) {
        zdm_engine::logError(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error", error);
        return std::nullopt;
    }
    const Dictionary* info = parsed->asDictionary();
    if (!info || info->empty()) return std::nullopt;
    const auto* link = (*info)["deeplink"].asString();
    if (!link || !URL::URLWithString(*link)) return std::nullopt;
    return *info;
}

// Only "timestamp", under the same key and of any type, is forwarded as extra info alongside the
// URL.
void ZDMMeasurement::handleDeferredDeepLinkInfo(const Dictionary& info) {
    const auto* link = info["deeplink"].asString();
    const auto url = link ? URL::URLWithString(*link) : nullptr;
    if (!url) return;
    log(8, 23203, "Sending Deferred Deep Link to app delegate");
    std::optional<Dictionary> extraInfo;
    if (const Value* timestamp = info.find("timestamp")) extraInfo = Dictionary{{"timestamp", *timestamp}};
    std::weak_ptr<ZDMMeasurement> weakSelf = weak_from_this();
    // The handoff runs on the main queue; if the engine is gone by then, nothing is sent or
    // logged.
    DispatchQueue::main()->async([weakSelf, url, extraInfo] {
        const auto self = weakSelf.lock();
        if (!self || self->sendDeepLinkURLToAppDelegateOnMainThread(url, extraInfo)) return;
        monitor()->logWithLevel(3, 23204, "App delegate not configured to handle Deferred Deep Link",
                                Value(std::static_pointer_cast<const Object>(url)));
    });
}

bool ZDMMeasurement::sendDeepLinkURLToAppDelegateOnMainThread(
    const std::shared_ptr<const URL>& /*url*/, const std::optional<Dictionary>& /*extraInfo*/) {
    return false;
}

// Locked because the pointer is written by startSearchAdReporterOnWorkerQueue while other threads
// may read it; the caller gets its own shared reference.
std::shared_ptr<ZDMSearchAdReporter> ZDMMeasurement::searchAdReporter() const {
    std::lock_guard lock(componentsMutex_);
    return searchAdReporter_;
}

void ZDMMeasurement::startSearchAdReporterOnWorkerQueue() {
    // The reporter is created outside the lock, and the result is stored even when null, replacing
    // any earlier reporter.
    auto reporter = ZDMSearchAdReporter::initWithWorkerQueue(scheduler_->workerQueue(), persistedConfig_);
    {
        std::lock_guard lock(componentsMutex_);
        searchAdReporter_ = reporter;
    }
    // The reporter is enabled before start, so it starts in the enabled state.
    if (!reporter) return;
    reporter->setSearchAdReporterEnabled(true);
    reporter->start();
}

void ZDMMeasurement::setSearchAdReporterEnabledOnWorkerQueue(bool enabled) {
    // Does nothing when no reporter has been started or its creation returned null.
    if (const auto reporter = searchAdReporter()) reporter->setSearchAdReporterEnabled(enabled);
}
