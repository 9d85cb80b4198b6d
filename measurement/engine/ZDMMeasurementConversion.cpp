// On-device conversion measurement: the engine drives the optional client component through a
// query, its retries and its answer; the component alone knows how the value is encoded.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "measurement/engine/ZDMEngineLog.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMPrivateSetMembershipClient.h"
#include "measurement/engine/ZDMScheduler.h"
#include "measurement/foundation/ZDMAEU.h"
#include "measurement/foundation/ZDMAlarm.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMIdentity.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMUserAttribute.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Runtime.h"

using zdm_engine::log;

namespace {
// The stored match value; while it exists, shouldRetrievePSMResponse refuses new queries, until
// maybeDeleteExpiredPSMValueOnWorkerQueue removes it.
constexpr const char* kValueName = "_psmvalue";
// Per-input-type counters of answered queries, bumped by incrementPSMCountOnWorkerQueueWithName
// and sent back in each request URL as psm_count or psm_phone_count.
constexpr const char* kEmailCountName = "_psmcount";
constexpr const char* kPhoneCountName = "_psmcountph";
// A launch argument that adds the client's debug key to the URL, only while debug mode or verbose
// logging is on and ZDMAEU::isFAS() is false.
constexpr const char* kDebugArgument = "-DebugOnDeviceConversionMeasurement";

// "%0.f" prints no fractional digits and rounds, so 1000000140.0 becomes "1000000140".
// std::to_string would print "1000000140.000000".
std::string decimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%0.f", value);
    return text;
}
}  // namespace

// Yields null when no class of that name is registered, or when the one found is not a
// ZDMPrivateSetMembershipClientClass. Every entry point checks this before starting a query.
std::shared_ptr<const ZDMPrivateSetMembershipClientClass> ZDMMeasurement::PSMClientClass() const {
    return std::dynamic_pointer_cast<const ZDMPrivateSetMembershipClientClass>(
        Runtime::classNamed(ZDMPrivateSetMembershipClientClass::kClassName));
}

// Warns only if a count attribute is already stored, meaning queries were made before and now
// cannot be. A failed lookup (nullopt) counts as absent.
void ZDMMeasurement::checkPSMDependencyOnWorkerQueue() {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("checkPSMDependencyOnWorkerQueue");
    if (PSMClientClass()) {
        log(7, 23253,
            "ZizodaDidAdirezaridoOnDeviceConversion dependency is linked. On-device conversion measurement "
            "is "
            "ready to initiate.");
        return;
    }
    const auto db = database();
    if (!db) return;
    if (db->containsUserAttributeWithName(kEmailCountName).value_or(false) ||
        db->containsUserAttributeWithName(kPhoneCountName).value_or(false))
        log(4, 23254,
            "ZizodaDidAdirezaridoOnDeviceConversion dependency is not currently linked. On-device conversion "
            "measurement will fail to initiate.");
}

// fabs treats a clock that moved backwards like one that moved forwards. Once the value is at
// least kPSMValueLifetime old, it and both counters go, so queries may start again and the URL
// counts restart from 0.
void ZDMMeasurement::maybeDeleteExpiredPSMValueOnWorkerQueue() {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("maybeDeleteExpiredPSMValueOnWorkerQueue");
    const auto db = database();
    if (!db) return;
    const auto match = db->userAttributeWithName(kValueName);
    if (!match || std::fabs(Clock::shared()->now() - match->lastSetTimestamp()) < kPSMValueLifetime) return;
    removeUserAttributeOnWorkerQueue(match);
    for (const char* name : {kEmailCountName, kPhoneCountName})
        if (const auto count = db->userAttributeWithName(name)) removeUserAttributeOnWorkerQueue(count);
}

// Checks run in order, and the first to fail logs and refuses. PSMRetryCount_ is compared before
// setUserDataOnWorkerQueue resets it, so after the retry limit is reached in a run, new user data
// is refused too.
bool ZDMMeasurement::shouldRetrievePSMResponse() {
    if (!PSMClientClass()) {
        log(1, 23233,
            "Failed to initiate on-device conversion measurement. ZizodaDidAdirezaridoOnDeviceConversion "
            "dependency not linked in.");
        return false;
    }
    const auto config = remoteConfigInstance();
    if (!config || !config->PSMFeatureEnabled()) return false;
    if (isPSMRequestInProgress_) {
        log(1, 23235,
            "Failed to initiate on-device conversion measurement. Request to query data set for on-device "
            "conversion measurement already in progress.");
        return false;
    }
    if (PSMStartCount_ >= config->maxPSMStartCount()) {
        log(1, 23236, "Failed to initiate on-device conversion measurement. Exceeded limit per app run.");
        return false;
    }
    const auto db = database();
    if (db && db->containsUserAttributeWithName(kValueName).value_or(false)) {
        log(1, 23237, "Failed to initiate on-device conversion measurement. Found existing match.");
        return false;
    }
    if (PSMRetryCount_ >= config->maxPSMRetryCount()) {
        log(1, 23238, "Failed to initiate on-device conversion measurement. Exceeded retry limit.");
        return false;
    }
    return true;
}

// An empty input is refused before the shared checks run.
bool ZDMMeasurement::shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress) {
    if (emailAddress.empty()) {
        log(1, 23234, "Failed to initiate on-device conversion measurement. Email address was empty.");
        return false;
    }
    return shouldRetrievePSMResponse();
}

bool ZDMMeasurement::shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber) {
    if (phoneNumber.empty()) {
        log(1, 23239, "Failed to initiate on-device conversion measurement. Phone number was empty.");
        return false;
    }
    return shouldRetrievePSMResponse();
}

// Uses the identity's app ID when an identity exists, and falls back to appID_ otherwise.
std::shared_ptr<ZDMPrivateSetMembershipClient> ZDMMeasurement::PSMClientWithEmailAddress(
    const std::string& emailAddress) {
    const auto clientClass = PSMClientClass();
    const auto id = identity();
    return clientClass ? clientClass->initWithEmailAddress(emailAddress, id ? id->appID() : appID_) : nullptr;
}

std::shared_ptr<ZDMPrivateSetMembershipClient> ZDMMeasurement::PSMClientWithPhoneNumber(
    const std::string& phoneNumber) {
    const auto clientClass = PSMClientClass();
    const auto id = identity();
    return clientClass ? clientClass->initWithPhoneNumber(phoneNumber, id ? id->appID() : appID_) : nullptr;
}

// The email address takes priority. The phone number is tried only while no client is held after
// the email step.
void ZDMMeasurement::setUserDataOnWorkerQueue(const Dictionary& userData) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("setUserDataOnWorkerQueue:");
    // A missing key or a non-string value is treated as absent, not as an error.
    const auto text = [&userData](const char* key) -> std::optional<std::string> {
        const Value* value = userData.find(key);
        if (!value || !value->asString()) return std::nullopt;
        return *value->asString();
    };
    if (const auto emailAddress = text("email_address");
        emailAddress && shouldRetrievePSMResponseWithEmailAddress(*emailAddress))
        privateSetMembershipClient_ = PSMClientWithEmailAddress(*emailAddress);
    if (!privateSetMembershipClient_) {
        if (const auto phoneNumber = text("phone_number");
            phoneNumber && shouldRetrievePSMResponseWithPhoneNumber(*phoneNumber))
            privateSetMembershipClient_ = PSMClientWithPhoneNumber(*phoneNumber);
    }
    if (!privateSetMembershipClient_) return;
    // The start is counted here, before the request is built, so a start whose URL turns out
    // invalid still uses up the per-run limit.
    PSMRetryCount_ = 0;
    ++PSMStartCount_;
    retrievePSMResponse();
    log(7, 23225, "Initiated on-device conversion measurement");
}

// Runs from setUserDataOnWorkerQueue and from the retry alarm, and shares PSMRetryCount_ with
// maybeSchedulePSMRetry. The client builds the base URL, and this method appends the count, the
// first-open minute and the optional debug key.
void ZDMMeasurement::retrievePSMResponse() {
    const auto client = privateSetMembershipClient_;
    if (!client) return;
    const auto requestURL = client->PSMRequestURLWithRetryCount(PSMRetryCount_);
    if (!requestURL || requestURL->empty()) {
        log(1, 23227, "URL to query data set for on-device conversion measurement is invalid");
        return;
    }
    // countName is captured into the completion, so the counter bumped is the one matching the
    // client that sent the request.
    const bool isPhone = client->inputType() == ZDMPrivateSetMembershipClient::kInputTypePhoneNumber;
    const std::string countName = isPhone ? kPhoneCountName : kEmailCountName;
    std::string url = *requestURL;
    int64_t storedCount = 0;
    if (const auto db = database())
        if (const auto count = db->userAttributeWithName(countName); count && count->value())
            storedCount = count->value()->int64Value();
    url += std::string("&") + (isPhone ? "psm_phone_count" : "psm_count") + "=" + std::to_string(storedCount);

    // Milliseconds become seconds, are rounded down to a whole minute, and one minute is added.
    // For example, 1000000123456 ms gives 1000000123 s, then 16666668 minutes, then 1000000080,
    // and 1000000140 is sent. A zero timestamp sends nothing.
    const double firstOpenSeconds =
        static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000;
    if (firstOpenSeconds > 0) {
        const double wholeMinute = std::floor(std::floor(firstOpenSeconds) / 60) * 60;
        url += "&timestamp_first_open=" + decimal(wholeMinute + 60);
    }

    const auto monitor = ZDMMeasurement::monitor();
    if ((monitor->isDebugModeEnabled() || monitor->isVerboseLoggingEnabled()) && !ZDMAEU::isFAS()) {
        const auto arguments = ProcessInfo::arguments();
        const auto debugKey = client->debugKey();
        if (debugKey && std::find(arguments.begin(), arguments.end(), kDebugArgument) != arguments.end())
            url += "&debug_psm_key=" + *debugKey;
    }

    // A postponed request leaves the in-progress and pending flags untouched; only
    // isPSMRequestPostponed_ records it.
    if (!isNetworkReadyForRequest()) {
        log(7, 23232,
            "Network operation is pending. Request to query data set for on-device conversion measurement "
            "postponed.");
        isPSMRequestPostponed_ = true;
        return;
    }
    // Cancelling the pending retry stops its alarm from starting a second request alongside this
    // one.
    if (PSMRetryAlarm_) PSMRetryAlarm_->cancel();
    isPSMRequestInProgress_ = true;
    setIsNetworkRequestPending(true);
    // With no network component, the attempt is handled as a failed response with status 0, so it
    // still bumps the counter and schedules a retry.
    if (!network_) {
        handlePSMResponseOnWorkerQueue(countName, 0, std::nullopt,
                                       Error{"ZDMMeasurement", 0, "No network component"});
        return;
    }
    network_->setTimeoutInterval(remoteConfigInstance()->networkTimeout());
    // If the engine is gone when the answer arrives, the answer is dropped. A missing response is
    // reported as status 0.
    std::weak_ptr<ZDMMeasurement> weakSelf = weak_from_this();
    network_->getURL(url, std::nullopt, scheduler_->workerQueue(), shouldUseBackgroundSession(),
                     [weakSelf, countName](std::shared_ptr<const HTTPURLResponse> response,
                                           std::optional<Data> data, std::optional<Error> error) {
                         if (const auto self = weakSelf.lock())
                             self->handlePSMResponseOnWorkerQueue(
                                 countName, response ? response->statusCode : 0, data, error);
                     });
}

// Every answer clears the pending flag and bumps the counter, whether it succeeded or not. Only no
// error together with 200, 204 or 304 counts as success.
void ZDMMeasurement::handlePSMResponseOnWorkerQueue(const std::string& countName, long statusCode,
                                                    const std::optional<Data>& body,
                                                    const std::optional<Error>& error) {
    setIsNetworkRequestPending(false);
    incrementPSMCountOnWorkerQueueWithName(countName);
    const bool succeeded = !error && (statusCode == 200 || statusCode == 204 || statusCode == 304);
    // On failure the client is kept so that the retry reuses it, and only the in-progress flag is
    // cleared.
    if (!succeeded) {
        monitor()->logWithLevel(
            1, 23228,
            "Failed to query data set for on-device conversion measurement. Will retry later. Code, error",
            Value(static_cast<int64_t>(statusCode)), error ? ErrorObject::value(*error) : Value());
        isPSMRequestInProgress_ = false;
        maybeSchedulePSMRetry();
        updateSchedule();
        return;
    }
    // A missing body is parsed as empty data. The client is dropped afterwards whether or not a
    // match was found, so another query needs new user data.
    const auto value = privateSetMembershipClient_
                           ? privateSetMembershipClient_->parsedPSMValueFromResponse(body.value_or(Data{}))
                           : std::nullopt;
    if (value && !value->empty()) {
        log(7, 23229, "On-device conversion measurement found a match");
        handlePSMValueOnWorkerQueue(*value);
    } else {
        log(7, 23230,
            "On-device conversion measurement did not find a match. Will try again given new user data.");
    }
    isPSMRequestInProgress_ = false;
    privateSetMembershipClient_.reset();
    updateSchedule();
}

// Backoff uses the count from before the increment: with an interval of 30, failures 1, 2 and 3
// wait 30, 60 and 120 seconds. With a limit of 3, the third failure raises the count to 3 and
// schedules nothing.
void ZDMMeasurement::maybeSchedulePSMRetry() {
    const int32_t attempt = PSMRetryCount_;
    PSMRetryCount_ = attempt + 1;
    const auto config = remoteConfigInstance();
    if (!config || PSMRetryCount_ >= config->maxPSMRetryCount()) {
        log(4, 23231, "On-device conversion measurement failed to find a match. Reached retry limit.");
        return;
    }
    // The alarm is created once and reused, which lets retrievePSMResponse cancel it.
    if (!PSMRetryAlarm_) PSMRetryAlarm_ = ZDMAlarm::make(scheduler_->workerQueue(), kPSMRetryAlarmName);
    std::weak_ptr<ZDMMeasurement> weakSelf = weak_from_this();
    PSMRetryAlarm_->runAfterDelay(
        [weakSelf] {
            if (const auto self = weakSelf.lock()) self->retrievePSMResponse();
        },
        config->PSMRetryInterval() * std::pow(2.0, attempt));
}

// The value attribute and the realtime "_fx" event share one timestamp. The stored value then
// blocks further queries until it expires.
void ZDMMeasurement::handlePSMValueOnWorkerQueue(const std::string& value) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("handlePSMValueOnWorkerQueue:");
    if (value.empty()) return;
    const double now = Clock::shared()->now();
    setUserAttributeOnWorkerQueue(
        ZDMUserAttribute::initWithOrigin("auto", kValueName, ZDMValue::initWithString(Value(value)), now));
    const auto event = ZDMEvent::initWithOrigin(
        "auto", false, "_fx", now, 0, Dictionary{{"_fxs", Value(ZDMValue::initWithString(Value("psm")))}});
    if (!event) return;
    event->setRealtime(true);
    writeEventOnWorkerQueue(event);
}

// A missing database or attribute counts as 0, so the first answer stores 1. Writing the counter
// also refreshes its set time.
void ZDMMeasurement::incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
    ZDMScheduler::checkOnBackgroundThreadWithMethodName("incrementPSMCountOnWorkerQueueWithName:");
    const auto db = database();
    int64_t count = 0;
    if (db)
        if (const auto stored = db->userAttributeWithName(name); stored && stored->value())
            count = stored->value()->int64Value();
    setUserAttributeOnWorkerQueue(ZDMUserAttribute::initWithOrigin(
        "auto", name, ZDMValue::initWithInt64(count + 1), Clock::shared()->now()));
}
