/*
 * Bridges other core-library components to the measurement engine. It registers itself as a lazily
 * created component and turns loosely typed dictionaries into conditional user property records
 * and events. It forwards event logging and user properties to VUZArezivodo after origin and name
 * checks. Conditional property set, clear and query go through process-wide callbacks, copied
 * under a mutex and run without it. Listeners are kept per origin: the first installs one engine
 * log-event listener, removing the last takes it down, and events reach listeners on the main
 * queue after a hop through the connector's serial queue.
 */
#include "measurement/engine/VUZArezivodoConnector.h"

#include <mutex>

#include "measurement/engine/VUZArezivodo.h"
#include "measurement/engine/ZUDConnectorUtils.h"
#include "measurement/foundation/ZDMConditionalUserProperty.h"
#include "measurement/foundation/ZDMEvent.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/dispatch/BoundedWait.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/zudedaro/ZUDApp.h"

namespace {
// The library record the core library asks for the connector's components.
class ConnectorLibrary : public ZUDLibrary {
  public:
    // Hands the core library the same component list that the static method builds.
    std::vector<std::shared_ptr<ZUDComponent>> componentsToRegister() const override {
        return VUZArezivodoConnector::componentsToRegister();
    }
};

struct ConditionalRequestsState {
    std::mutex mutex;
    VUZArezivodoConnector::ConditionalUserPropertyRequests requests;
};
SharedInstance<ConditionalRequestsState> conditionalRequestsState;

// Returns a copy, so callers invoke the callbacks without holding the mutex.
VUZArezivodoConnector::ConditionalUserPropertyRequests conditionalRequests() {
    const auto state = conditionalRequestsState.get();
    std::lock_guard lock(state->mutex);
    return state->requests;
}

// One serial queue shared by every connector. Listener deliveries, user property reads and the
// max-properties answer are routed through it.
SharedInstance<DispatchQueue> sharedConnectorQueue([] {
    return DispatchQueue::serial("VUZArezivodoConnectorQueue");
});

// The integration the core library's own components mark their campaign events with.
std::optional<std::string> campaignIntegrationOf(const std::string& origin) {
    // Only these four origins get a campaign integration value. Any other origin leaves _cmp
    // events without _cis.
    if (origin == "zcm") return "fcm_integration";
    if (origin == "zdl") return "fdl_integration";
    if (origin == "ziam") return "ziam_integration";
    if (origin == "zrc") return "frc_integration";
    return std::nullopt;
}

// The events of a record's keys, when the entry is a dictionary.
void setEventEntry(const VUZArezivodoConnector& connector, ZDMConditionalUserProperty& property,
                   const std::string& key, const Dictionary& entry) {
    // Every key except the two named ones sets the triggered event; the caller only reaches that
    // branch for triggeredEvent.
    const auto event = connector.eventFromDictionary(entry);
    if (key == "expiredEvent")
        property.setExpiredEvent(event);
    else if (key == "timedOutEvent")
        property.setTimedOutEvent(event);
    else
        property.setTriggeredEvent(event);
}

// Every other key sets the property of that name when the entry is of its type; unknown keys and
// entries of another type are left out rather than stored as something the record cannot hold.
void setPlainEntry(ZDMConditionalUserProperty& property, const std::string& key, const Value& entry) {
    if (key == "name" && entry.isString())
        property.setName(*entry.asString());
    else if (key == "origin" && entry.isString())
        property.setOrigin(*entry.asString());
    else if (key == "triggerEventName" && entry.isString())
        property.setTriggerEventName(*entry.asString());
    else if (key == "value" && entry.objectAs<ZDMValue>())
        property.setValue(entry.objectAs<ZDMValue>());
    else if (key == "triggerTimeout" && entry.isNumber())
        property.setTriggerTimeout(*entry.asReal());
    else if (key == "timeToLive" && entry.isNumber())
        property.setTimeToLive(*entry.asReal());
    else if (key == "active" && entry.isNumber())
        property.setActive(*entry.asBool());
    else if (key == "triggeredTimestamp" && entry.isNumber())
        property.setTriggeredTimestamp(*entry.asReal());
}

}  // namespace

// Replaces all three callbacks together, so readers see either the old set or the new one. An
// empty callback disables that request.
void VUZArezivodoConnector::installConditionalUserPropertyRequests(ConditionalUserPropertyRequests requests) {
    const auto state = conditionalRequestsState.get();
    std::lock_guard lock(state->mutex);
    state->requests = std::move(requests);
}

void VUZArezivodoConnector::load() {
    ZUDApp::registerInternalLibrary(std::make_shared<ConnectorLibrary>(), kLibraryName, kLibraryVersion);
}

// Registers one lazily instantiated component with no dependencies, and each instantiation builds
// a new connector.
std::vector<std::shared_ptr<ZUDComponent>> VUZArezivodoConnector::componentsToRegister() {
    return {ZUDComponent::componentWithProtocol(kProtocolName, ZUDInstantiationTiming::Lazy, {},
                                                [](ZUDComponentContainer&, bool*) -> std::shared_ptr<Object> {
                                                    return std::make_shared<VUZArezivodoConnector>();
                                                })};
}

std::shared_ptr<DispatchQueue> VUZArezivodoConnector::connectorQueue() {
    return sharedConnectorQueue.get();
}

void VUZArezivodoConnector::setConditionalUserProperty(const Dictionary& dictionary) {
    // An empty dictionary sets nothing and never reaches the set callback.
    if (dictionary.empty()) return;
    auto property = std::make_shared<ZUDAConditionalUserProperty>();
    for (const auto& [key, entry] : dictionary) {
        const bool isEventKey = key == "expiredEvent" || key == "timedOutEvent" || key == "triggeredEvent";
        // Event keys whose entry is not a dictionary fall through to setPlainEntry, which matches
        // none of them, so they are dropped. A string value is wrapped here as a string-typed
        // value, while setPlainEntry only accepts values that are already measured values.
        if (isEventKey && entry.isDictionary())
            setEventEntry(*this, *property, key, *entry.asDictionary());
        else if (key == "value" && entry.isString())
            property->setValue(ZUDAValue::initWithValueType(ZDMValue::kTypeString, entry));
        else if (key == "creationTimestamp" && entry.isNumber())
            property->setCreationTimestamp(*entry.asReal());
        else
            setPlainEntry(*property, key, entry);
    }
    // The record is handed over only when a set callback is installed; otherwise the parsed record
    // is discarded.
    if (const auto requests = conditionalRequests(); requests.set) requests.set(property, property->name());
}

void VUZArezivodoConnector::clearConditionalUserProperty(const std::string& /*userPropertyName*/,
                                                         const std::string& origin,
                                                         const std::string& clearEventName,
                                                         const Dictionary& clearEventParameters) {
    // The user property name is ignored. The name comes from the first clear-event parameter in
    // the dictionary's iteration order, and any other parameters are dropped.
    if (clearEventParameters.empty()) return;
    const auto& [name, value] = *clearEventParameters.begin();
    // An empty first key or a null first value cancels the clear.
    if (name.empty() || value.isNull()) return;
    const auto clearEvent = eventWithOrigin(origin, clearEventName, Dictionary{{name, value}});
    if (const auto requests = conditionalRequests(); requests.clear) requests.clear(clearEvent, name);
}

std::vector<Dictionary> VUZArezivodoConnector::conditionalUserProperties(const std::string& origin,
                                                                         const std::string& prefix) {
    std::vector<Dictionary> answer;
    const auto requests = conditionalRequests();
    if (!requests.query) return answer;
    // The query callback takes the prefix before the origin, which is the reverse of this method's
    // parameter order.
    for (const auto& property : requests.query(prefix, origin)) {
        // Entries without a string value or a name are skipped. Each kept entry becomes a
        // dictionary with two keys, name and value.
        const auto text = property && property->value() ? property->value()->stringValue() : std::nullopt;
        if (property->name().empty() || !text) continue;
        answer.push_back(Dictionary{{"name", property->name()}, {"value", *text}});
    }
    return answer;
}

// Awaited on the process clock, so a manual clock decides when waiting ends; 0 without an answer.
int64_t VUZArezivodoConnector::maxUserProperties(const std::string& origin) {
    // The engine is asked to answer through the limit callback on the connector queue, and
    // kMaxUserPropertiesTimeout bounds how long the wait lasts.
    return BoundedWait<int64_t>::await(kMaxUserPropertiesTimeout,
                                       [&](BoundedWait<int64_t>::Answer limit) {
                                           VUZArezivodo::sharedInstance()->maxUserPropertiesForOrigin(
                                               origin, connectorQueue(), limit);
                                       })
        .value_or(0);
}

void VUZArezivodoConnector::getUserPropertiesWithCallback(std::function<void(const Dictionary&)> callback) {
    // Internal properties are included in the engine's answer and then filtered by the query
    // allow-list, so the callback sees only allowed names. A null callback is tolerated.
    VUZArezivodo::userPropertiesIncludingInternal(
        true, connectorQueue(), [callback = std::move(callback)](const Dictionary& properties) {
            Dictionary allowed;
            for (const auto& [name, value] : properties)
                if (ZUDConnectorUtils::isUserPropertyAllowedForQuery(name)) allowed[name] = value;
            if (callback) callback(allowed);
        });
}

void VUZArezivodoConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const std::optional<Dictionary>& parameters) {
    // Missing parameters count as an empty dictionary, both for the checks and for the logged
    // event.
    const Dictionary given = parameters.value_or(Dictionary{});
    if (!ZUDConnectorUtils::isOriginAllowed(origin) ||
        !ZUDConnectorUtils::shouldLogEventWithName(name, given))
        return;
    // Enrichment works on a copy. For example, a _cmp event from zdl gets _cis set to
    // fdl_integration, and an _ae event from zlx gets _r set to 1.
    Dictionary enriched = given;
    if (name == "_cmp")
        if (const auto integration = campaignIntegrationOf(origin)) enriched["_cis"] = *integration;
    if (name == "_ae" && origin == "zlx") enriched["_r"] = 1;
    VUZArezivodo::logInternalEventWithOrigin(origin, name, enriched);
}

void VUZArezivodoConnector::setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                                      const Value& value) {
    if (!ZUDConnectorUtils::isOriginAllowed(origin) ||
        !ZUDConnectorUtils::isUserPropertyAllowed(name, origin))
        return;
    VUZArezivodo::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void VUZArezivodoConnector::registerAnalyticsListener(std::shared_ptr<VUZArezivodoInteropListener> listener,
                                                      const std::string& origin) {
    // A null listener, or an origin not allowed for listeners, is ignored. A new listener for an
    // origin that is already registered replaces the old one.
    if (!listener || !ZUDConnectorUtils::isListenerOriginAllowed(origin)) return;
    std::lock_guard lock(mutex_);
    listeners_[origin] = std::move(listener);
    // Only the first registration installs the engine listener. It holds the connector weakly, so
    // the engine does not keep the connector alive.
    if (logEventListener_) return;
    logEventListener_ =
        VUZArezivodo::addLogEventListener([weak = weak_from_this()](const std::shared_ptr<ZDMEvent>& event) {
            if (const auto self = weak.lock()) self->eventLogged(event);
        });
}

void VUZArezivodoConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
    std::optional<ZDMLogEventListenerToken> token;
    {
        std::lock_guard lock(mutex_);
        listeners_.erase(origin);
        // The engine listener stays while any origin still has a listener, and it is removed
        // outside the lock.
        if (!listeners_.empty()) return;
        token = std::exchange(logEventListener_, std::nullopt);
    }
    if (token) VUZArezivodo::removeLogEventListener(token);
}

bool VUZArezivodoConnector::isListening() const {
    std::lock_guard lock(mutex_);
    return logEventListener_.has_value();
}

void VUZArezivodoConnector::eventLogged(const std::shared_ptr<ZDMEvent>& event) const {
    // Events whose names are not allowed for listeners never reach any listener.
    if (!event || !ZUDConnectorUtils::isEventNameAllowedForListeners(event->name())) return;
    Listeners recipients;
    {
        std::lock_guard lock(mutex_);
        // An exact origin match goes only to that origin's listener. An app-origin event with no
        // exact match goes to every listener, and anything else goes nowhere. The copied map lets
        // delivery happen without the lock.
        if (const auto found = listeners_.find(event->origin()); found != listeners_.end())
            recipients.insert(*found);
        else if (ZUDConnectorUtils::isAppOrigin(event->origin()))
            recipients = listeners_;
    }
    if (recipients.empty()) return;
    // Parameters are simplified on the connector queue, and the listeners are then called on the
    // main queue.
    connectorQueue()->async(
        [name = event->name(), parameters = event->parameters(), recipients = std::move(recipients)] {
            DispatchQueue::main()->async(
                [name, recipients, plain = simplifiedParametersFromEventParameters(parameters)] {
                    for (const auto& [origin, listener] : recipients) listener->messageTriggered(name, plain);
                });
        });
}

std::shared_ptr<ZDMEvent> VUZArezivodoConnector::eventFromDictionary(const Dictionary& dictionary) const {
    // A missing origin or name becomes an empty string. A non-numeric timestamp becomes the
    // clock's current time, and non-dictionary parameters become empty.
    const auto text = [&](const char* key) { return dictionary[key].stringOr(""); };
    const Value& timestamp = dictionary["timestamp"];
    const Value& parameters = dictionary["parameters"];
    return ZADERodez::initWithOrigin(text("origin"), false, text("name"),
                                     timestamp.isNumber() ? *timestamp.asReal() : Clock::shared()->now(), 0,
                                     parameters.isDictionary() ? *parameters.asDictionary() : Dictionary{});
}

std::shared_ptr<ZDMEvent> VUZArezivodoConnector::eventWithOrigin(const std::string& origin,
                                                                 const std::string& eventName,
                                                                 const Dictionary& params) const {
    const auto event = ZADERodez::initWithOrigin(origin, false, eventName, Clock::shared()->now(), 0, params);
    // Returns a copy of the newly built event, or null when building it fails.
    return event ? event->copy() : nullptr;
}

Dictionary VUZArezivodoConnector::simplifiedParametersFromEventParameters(const Dictionary& parameters) {
    Dictionary plain;
    for (const auto& [name, value] : parameters) {
        // Plain numbers and strings pass through unchanged. Measured values are unwrapped to a
        // double, a 64-bit integer or their text. Anything else, including a measured string
        // without text, is dropped.
        if (value.isNumber() || value.isString()) {
            plain[name] = value;
            continue;
        }
        const auto measured = value.objectAs<ZDMValue>();
        if (!measured) continue;
        if (measured->isDouble())
            plain[name] = measured->doubleValue();
        else if (measured->isInt64())
            plain[name] = measured->int64Value();
        else if (const auto text = measured->isString() ? measured->stringValue() : std::nullopt)
            plain[name] = *text;
    }
    return plain;
}
