// The facade's events, interceptor, listeners and links.
#include <atomic>
#include <charconv>
#include <limits>
#include <string>
#include <string_view>

#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMAnalyticsState.h"
#include "measurement/engine/ZDMMeasurement.h"
#include "measurement/engine/ZDMScreenViewReporter.h"
#include "measurement/foundation/ZDMDataTypeValidator.h"
#include "measurement/foundation/ZDMErrorEventParameters.h"
#include "measurement/foundation/ZDMEventVocabulary.h"
#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/NSUserActivity.h"
#include "platform/foundation/URL.h"

namespace {
// Passed with a refused name to the error event as the limit, alongside the name itself.
constexpr int64_t kEventNameLengthLimit = 40;
// The validator's failure code equal to this becomes kReservedEventNameError; any other failure
// code becomes kInvalidEventNameError.
constexpr int64_t kReservedNameFailure = 4;
constexpr int64_t kReservedEventNameError = 13;
constexpr int64_t kInvalidEventNameError = 2;

// Listeners added, less those the serial queue has removed: while none is added or on its way, an
// event is not handed to the serial queue only for it to find nobody to tell (a hop per event).
std::atomic<int64_t> listenersAddedOrPending{0};

// Asks for the shared instance only after hasSharedInstance says one exists. A null result makes
// every caller in this file skip its engine step.
std::shared_ptr<ZDMMeasurement> existingEngine() {
    return ZDMMeasurement::hasSharedInstance() ? ZDMMeasurement::sharedInstance() : nullptr;
}

// The screen in view goes with an event that names none itself.
Dictionary screenParametersFor(const std::optional<Dictionary>& parameters) {
    // No screen parameters are added when the event's own parameters already carry them. When
    // parameters are absent or carry none, the reporter's current screen is supplied.
    if (parameters && ZDMParametersContainScreenParameters(*parameters)) return {};
    return ZDMScreenViewReporter::sharedInstance()->screenParameters();
}

// The whole-number part of a decimal text, as the platform reads a text as an integer: beyond the
// int64 range it stays at the nearest bound.
int64_t int64FromDecimalText(std::string_view text) {
    // std::from_chars rejects a leading plus sign, so it is stripped first. Example: "+12.9"
    // becomes "12.9", its digits are "12", and the result is 12. A text with no '.' keeps all of
    // it. Parsing stops at the first non-digit without error, so "12abc" gives 12. An empty or
    // unparsable text such as ".5" leaves value at 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const std::string_view digits = text.substr(0, text.find('.'));
    int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        return digits.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                       : std::numeric_limits<int64_t>::max();
    return value;
}

// The engine's link handling, for the facade's URL texts and user activities. A text that forms no
// URL reaches the engine as no URL, which it ignores.
void handleNonFirstOpenEventURL(ZDMMeasurement& engine, const std::string& url, double timestamp) {
    engine.handleNonFirstOpenEventURL(URL::URLWithString(url), timestamp);
}
std::optional<std::string> deepLinkFromUserActivity(const Value& userActivity) {
    // The activity is unwrapped from the Value. The engine's URL, if any, is returned as its
    // absolute text; no URL gives no text.
    const auto url = ZDMMeasurement::deepLinkFromUserActivity(userActivity.objectAs<NSUserActivity>());
    if (!url) return std::nullopt;
    return url->absoluteString();
}

// Runs `store` on the serial queue: at once when already there, else after the operations held.
void storeOnSerialQueue(ZDMAnalytics::Block store) {
    // Running inline on the serial queue puts the change in place before any later queued
    // operation runs.
    if (ZDMAnalytics::isCurrentQueueSerialQueue()) return store();
    ZDMAnalytics::queueOperationWithBlock(std::move(store));
}
}  // namespace

// Public entry: the origin is always "app", and the name goes through the public-name check.
void ZDMAnalytics::logEventWithName(const std::string& name, const std::optional<Dictionary>& parameters) {
    logEventWithOrigin("app", name, parameters);
}

void ZDMAnalytics::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const std::optional<Dictionary>& parameters) {
    uint64_t failureCode = 0;
    // A refused name is never queued. It becomes an error event carrying the name and the length
    // limit instead.
    if (!ZDMDataTypeValidator::isValidPublicEventName(Value(name), &failureCode)) {
        const int64_t error =
            failureCode == kReservedNameFailure ? kReservedEventNameError : kInvalidEventNameError;
        return ZDMLogErrorEventWithParameter(error, Value(name), kEventNameLengthLimit, Value(name));
    }
    logEventWithOrigin(origin, true, name, parameters);
}

void ZDMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const std::optional<Dictionary>& parameters) {
    // "screen_view" goes to the screen reporter stamped with the current time and is not queued as
    // an ordinary event. Absent parameters become an empty dictionary.
    if (name == "screen_view")
        return ZDMScreenViewReporter::sharedInstance()->trackScreenWithParameters(
            parameters.value_or(Dictionary{}), Clock::shared()->now());
    // Taken on the caller's thread, so the event carries the screen in view at call time rather
    // than the one in view when the operation runs.
    const Dictionary screenParameters = screenParametersFor(parameters);
    // Stamping and queueing are one step of a serial queue, so operations queue in time order.
    ZDMAnalyticsCurrentState()->timestampQueue->sync([&] {
        // Capturing by reference is fine here only because sync returns after the block has run.
        const double timestamp = Clock::shared()->now();
        // Everything is captured by value, because the operation runs later on the serial queue,
        // after the caller's arguments are gone.
        queueOperationWithBlock([origin, isPublicEvent, name, parameters, timestamp, screenParameters] {
            logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp, false, false,
                                            screenParameters);
        });
    });
}

// The caller supplies the timestamp, so no timestamp queue is needed. There is no name check, and
// isPublicEvent is false.
void ZDMAnalytics::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              double timestamp, const std::optional<Dictionary>& parameters) {
    const Dictionary screenParameters = screenParametersFor(parameters);
    queueOperationWithBlock([origin, name, parameters, timestamp, screenParameters] {
        logEventOnSerialQueueWithOrigin(origin, false, name, parameters, timestamp, false, false,
                                        screenParameters);
    });
}

// Passes empty screen parameters, so a forwarded event's screen can still be pulled from its own
// parameters on the serial queue.
void ZDMAnalytics::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                      const std::optional<Dictionary>& parameters, double timestamp,
                                      bool ignoreEnabled, bool ignoreInterceptor) {
    queueOperationWithBlock(
        [origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled, ignoreInterceptor] {
            logEventOnSerialQueueWithOrigin(origin, isPublicEvent, name, parameters, timestamp, ignoreEnabled,
                                            ignoreInterceptor, Dictionary{});
        });
}

void ZDMAnalytics::logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent,
                                                   const std::string& name,
                                                   const std::optional<Dictionary>& parameters,
                                                   double timestamp, bool ignoreEnabled,
                                                   bool ignoreInterceptor,
                                                   const Dictionary& addedScreenParameters) {
    // A copy, so erasing the screen keys never touches the captured parameters.
    std::optional<Dictionary> eventParameters = parameters;
    Dictionary screenParameters = addedScreenParameters;
    // A forwarded event brings its screen along inside its own parameters.
    if (ignoreInterceptor && screenParameters.empty() && eventParameters &&
        ZDMDataTypeValidator::isValidForwardedEventOrigin(Value(origin))) {
        screenParameters = ZDMScreenParametersFromParameters(*eventParameters);
        for (const auto& [key, value] : screenParameters) eventParameters->erase(key);
    }
    const auto engine = existingEngine();
    // With no engine the event is dropped without a log.
    if (!engine) return;
    const auto state = ZDMAnalyticsCurrentState();
    // The enabled flag and the interceptor are read when the operation runs. A
    // setLogEventInterceptor queued earlier therefore already applies to this event.
    engine->logEventWithOrigin(origin, isPublicEvent, name, eventParameters, timestamp,
                               state->analyticsEnabled, ignoreEnabled, ignoreInterceptor, state->interceptor,
                               screenParameters);
}

void ZDMAnalytics::setDefaultEventParameters(const std::optional<Dictionary>& parameters) {
    // Checked when the operation runs: nothing happens without an engine or while analytics is
    // disabled.
    queueOperationWithBlock([parameters] {
        const auto engine = existingEngine();
        if (engine && analyticsEnabled()) engine->setDefaultEventParameters(parameters);
    });
}

void ZDMAnalytics::logInternalEventWithOriginNameParameters(const std::string& origin,
                                                            const std::string& name,
                                                            const Dictionary& parameters) {
    // Only events with origin "am" and a text "_aeid" are converted. A missing or non-text "_aeid"
    // is passed on unchanged.
    const std::string* adEventID = parameters["_aeid"].asString();
    if (origin != "am" || !adEventID) return logInternalEventWithOrigin(origin, name, parameters);
    if (!ZDMIsDecimalNumberString(*adEventID)) {
        ZDMAnalyticsLog(2, 25024, "AdEvent ID string is not a number");
        return logInternalEventWithOrigin(origin, name, parameters);
    }
    Dictionary converted = parameters;
    // Example: "+123.45" becomes the int64 123 on a copy. The caller's dictionary is untouched.
    converted.set("_aeid", Value(ZDMValue::initWithInt64(int64FromDecimalText(*adEventID))));
    logInternalEventWithOrigin(origin, name, converted);
}

void ZDMAnalytics::setLogEventInterceptor(EventInterceptor interceptor) {
    // When called off the serial queue, events queued before this call still run with the previous
    // interceptor.
    storeOnSerialQueue(
        [interceptor = std::move(interceptor)] { ZDMAnalyticsCurrentState()->interceptor = interceptor; });
}

std::optional<ZDMLogEventListenerToken> ZDMAnalytics::addLogEventListener(LogEventListener listener) {
    if (!listener) {
        ZDMAnalyticsLog(2, 25012, "Attempted addition of nil log event listener.");
        return std::nullopt;
    }
    // The token is the listener's address, and the map is keyed by that same address, so removal
    // finds the entry from the token alone. The shared pointer held in the map keeps that address
    // valid while the listener is registered.
    auto kept = std::make_shared<const LogEventListener>(std::move(listener));
    const ZDMLogEventListenerToken token{kept.get()};
    // Counted before the store is queued, so an event logged right after this call is handed to
    // the serial queue even before the listener is stored.
    listenersAddedOrPending.fetch_add(1);
    storeOnSerialQueue([kept = std::move(kept)] {
        const auto state = ZDMAnalyticsCurrentState();
        auto& listeners = state->listeners;
        // The map is created lazily on the first addition.
        if (!listeners) listeners.emplace();
        listeners->emplace(kept.get(), kept);
    });
    return token;
}

void ZDMAnalytics::removeLogEventListener(const std::optional<ZDMLogEventListenerToken>& token) {
    if (!token) return ZDMAnalyticsLog(2, 25013, "Attempted removal of nil log event.");
    // Always queued, so the removal runs after any additions and notifications queued before it.
    queueOperationWithBlock([listener = token->listener] {
        const auto state = ZDMAnalyticsCurrentState();
        auto& listeners = state->listeners;
        if (!listeners) return ZDMAnalyticsLog(2, 25014, "Attempted removal of nil log event listener.");
        if (!listeners->erase(listener))
            return ZDMAnalyticsLog(2, 25015, "Attempted removal of log event listener with invalid token.");
        // The count drops only on a successful erase. Removing the same token twice logs an error
        // the second time and leaves the count alone.
        listenersAddedOrPending.fetch_sub(1);
    });
}

bool ZDMAnalytics::hasEventListeners() {
    // Read without going to the serial queue. A non-zero count may include listeners not yet
    // stored, in which case the queued notification finds none to call.
    return listenersAddedOrPending.load() != 0;
}

void ZDMAnalytics::notifyEventListeners(const std::shared_ptr<ZDMEvent>& event) {
    if (!hasEventListeners()) return;
    queueOperationWithBlock([event] { notifyEventListenersOnSerialQueue(event); });
}

void ZDMAnalytics::notifyEventListenersOnSerialQueue(const std::shared_ptr<ZDMEvent>& event) {
    const auto state = ZDMAnalyticsCurrentState();
    const auto& listeners = state->listeners;
    if (!listeners) return;
    // A copy: a listener may change the map (its changes are queued, but a test's may run here).
    const ZDMAnalyticsState::Listeners current = *listeners;
    // Listeners are called in map order, which is the order of their addresses, not the order in
    // which they were added.
    for (const auto& [address, listener] : current) (*listener)(event);
}

void ZDMAnalytics::setOpenURLListener(OpenURLListener listener) {
    dispatchAsyncOnSerialQueue(
        [listener = std::move(listener)] { ZDMAnalyticsCurrentState()->openURLListener = listener; });
}

void ZDMAnalytics::handleOpenURL(const std::string& url) {
    // The link is stamped at call time, not when the block runs.
    const double timestamp = Clock::shared()->now();
    dispatchAsyncOnSerialQueue([url, timestamp] {
        // The engine handles the link first. The listener then gets the original text, even when
        // no engine exists.
        if (const auto engine = existingEngine()) handleNonFirstOpenEventURL(*engine, url, timestamp);
        const auto state = ZDMAnalyticsCurrentState();
        if (state->openURLListener) state->openURLListener(url);
    });
}

void ZDMAnalytics::handleUserActivity(const Value& userActivity) {
    const double timestamp = Clock::shared()->now();
    dispatchAsyncOnSerialQueue([userActivity, timestamp] {
        const auto url = deepLinkFromUserActivity(userActivity);
        // A missing or empty deep link ends here. No open-URL listener is called for user
        // activities.
        if (!url || url->empty()) return;
        if (const auto engine = existingEngine()) handleNonFirstOpenEventURL(*engine, *url, timestamp);
    });
}
