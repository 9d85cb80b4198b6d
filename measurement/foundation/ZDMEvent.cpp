/*
 * Builds, edits and converts measurement events. Each constructor checks the origin and name
 * first. It then settles the parameters by one of three routes: through the sanitiser, through a
 * caller's stored-form check, or as carried stored fields kept undecoded. setCleanParameters
 * always adds "_o" and, for ad impressions and conversions, checks value and currency. Carried
 * fields are decoded lazily by decodeCarriedParameters, which every mutator calls before it
 * changes the dictionary. Flags live as reserved integer parameters. protoEvent and
 * initWithEventProto map the record to and from the wire message. Thread-local caches spare
 * repeated validation and repeated "_o" values.
 */
#include "measurement/foundation/ZDMEvent.h"

#include <cfloat>
#include <cmath>

#include "measurement/foundation/ZDMDataTypeValidator.h"
#include "measurement/foundation/ZDMDebugDescription.h"
#include "measurement/foundation/ZDMEventEncoding.h"
#include "measurement/foundation/ZDMEventVocabulary.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "measurement/foundation/ZDMNumericUtil.h"
#include "measurement/foundation/ZDMSanitizer.h"
#include "measurement/foundation/ZDMValue.h"
#include "measurement/wire/ZDMPBAccessors.h"
#include "measurement/wire/ZDMPBUploadMessages.h"

namespace {

// Event fields by index.
constexpr int32_t kEventParams = 0;
constexpr int32_t kEventName = 1;
constexpr int32_t kEventTimestamp = 2;
constexpr int32_t kEventPreviousTimestamp = 3;
// EventParam fields by index.
constexpr int32_t kParamName = 0;
constexpr int32_t kParamString = 1;
constexpr int32_t kParamInt64 = 2;
constexpr int32_t kParamDouble = 4;
constexpr int32_t kParamChildren = 5;

// The "_err" code that setConversion(false) records when it removes "_c". setConversion(true)
// erases an "_err" only when it holds exactly this code.
constexpr int64_t kConversionEventLimitReached = 10;

ZDMMonitor& monitor() {
    return *ZDMMonitor::sharedMonitor();
}

Value int64Value(int64_t v) {
    return Value(ZDMValue::initWithInt64(v));
}

// Accepts either a plain string Value or a ZDMValue of string type. Anything else yields nullopt,
// and addScreenParameters then rejects the screen parameters.
std::optional<std::string> screenText(const Value& value) {
    if (const std::string* text = value.asString()) return *text;
    if (auto z = value.objectAs<ZDMValue>(); z && z->isString()) return z->stringValue();
    return std::nullopt;
}

// Only logs. Neither initializeFields nor setPreviousTimestamp refuses a previous time later than
// the current one.
void logPreviousAfterCurrent() {
    monitor().logWithLevel(5, 16002, "Event created with previous timestamp after current timestamp");
}

bool checkOriginAndName(const std::string& origin, bool isPublic, const std::string& name) {
    // Only a forwarded-origin failure with code 6 falls back to the internal-origin check. Any
    // other failure code refuses the origin outright.
    uint64_t failureCode = 0;
    // A forwarded origin ends in "+ztm"; any other must be a valid internal origin.
    if (!ZDMDataTypeValidator::isValidForwardedEventOrigin(Value(origin), &failureCode) &&
        (failureCode != 6 || !ZDMDataTypeValidator::isValidInternalEventOrigin(Value(origin))))
        return false;
    // A name that passes the public rules has passed the internal ones inside them.
    return isPublic ? ZDMDataTypeValidator::isValidPublicEventName(Value(name))
                    : ZDMDataTypeValidator::isValidInternalEventName(Value(name));
}

// The checks answer the same for the same texts, against fixed rules, and log only when refusing:
// a thread that makes the same event again and again has it checked once.
bool isValidOriginAndName(const std::string& origin, bool isPublic, const std::string& name) {
    // The last accepted triple on this thread. Refusals are never stored, so a refused event is
    // checked, and logged, again each time.
    struct Accepted {
        std::string origin;
        std::string name;
        bool isPublic = false;
    };
    thread_local std::optional<Accepted> last;
    if (last && last->isPublic == isPublic && last->name == name && last->origin == origin) return true;
    if (!checkOriginAndName(origin, isPublic, name)) return false;
    // Holds one entry: a different accepted triple replaces it.
    last.emplace(Accepted{origin, name, isPublic});
    return true;
}

// The "_o" parameter of an event of `origin`. The value is immutable, so the events of one origin
// share one: a thread's events nearly all come from the origin of the one before.
Value originParameter(const std::string& origin) {
    // An empty Value starts null, so the first call on a thread always builds the parameter. Later
    // calls rebuild only when the origin text differs.
    thread_local std::string lastOrigin;
    thread_local Value last;
    if (last.isNull() || lastOrigin != origin) {
        last = Value(ZDMValue::initWithValueType(ZDMValue::kTypeString, Value(origin)));
        lastOrigin = origin;
    }
    return last;
}

// Each carried parameter's name and EventParam bytes in order, until `visit` answers true. The
// fields were read in full when they came from storage, each as the encoder writes it: the name's
// field first.
template <class Visit>
void forEachCarried(const Data& fields, Visit&& visit) {
    // The loop assumes one key byte before each field. readField moves `at` past the length and
    // body, so each pass lands on the next field.
    const uint8_t* at = fields.data();
    const uint8_t* end = at + fields.size();
    while (at < end) {
        ++at;  // the field's key
        std::string_view body, name;
        // A field that fails to read, or an empty body, ends the walk silently, and later fields
        // are not visited.
        if (!zdm_wire::readField(at, end, body) || body.empty()) return;
        const auto* inner = reinterpret_cast<const uint8_t*>(body.data());
        ++inner;  // the name's key
        // After the name's key byte the end is `inner + size - 1`, which is still the body's last
        // byte. The name is therefore read within the body alone.
        if (!zdm_wire::readField(inner, inner + body.size() - 1, name)) return;
        if (visit(name, body)) return;
    }
}

// A body that readParameter rejects gives a null Value rather than dropping the parameter.
Value carriedValue(std::string_view body) {
    zdm_wire::StoredParameter parameter;
    return zdm_wire::readParameter(body, parameter) ? zdm_wire::storedValue(parameter) : Value();
}

// Returns false without logging when the value is not text at all. It logs at level 3 with `code`
// only when the text fails the screen-value rules.
bool validScreenText(const Value& given, int64_t code, const char* message,
                     std::optional<std::string>& text) {
    text = screenText(given);
    if (!text) return false;
    if (!ZDMDataTypeValidator::isValidScreenParameterValue(Value(*text))) {
        monitor().logWithLevel(3, code, message, given);
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<ZDMEvent> ZDMEvent::initWithOrigin(const std::string& origin, bool isPublic,
                                                   const std::string& name, double timestamp,
                                                   double previousTimestamp, const Dictionary& parameters) {
    // MakeKey lets make_shared put the event and its count in one allocation. nullptr when
    // initialize refuses the origin or name.
    auto event = std::make_shared<ZDMEvent>(MakeKey());
    return event->initialize(origin, isPublic, name, timestamp, previousTimestamp, parameters) ? event
                                                                                               : nullptr;
}

std::shared_ptr<ZDMEvent> ZDMEvent::initWithStoredFields(const std::string& origin, const std::string& name,
                                                         double timestamp, double previousTimestamp,
                                                         Dictionary parameters, size_t longestText,
                                                         ZDMInternalEventParametersCheck& check) {
    // The check runs before any allocation. It refuses parameters that cleaning would alter, since
    // they are kept as given and never sanitised.
    if (!check.areClean(parameters, longestText)) return nullptr;
    auto event = std::make_shared<ZDMEvent>(MakeKey());
    if (!event->initializeFields(origin, false, name, timestamp, previousTimestamp)) return nullptr;
    event->setCleanParameters(std::move(parameters));
    return event;
}

std::shared_ptr<ZDMEvent> ZDMEvent::initWithCarriedFields(const std::string& origin, const std::string& name,
                                                          double timestamp, double previousTimestamp,
                                                          Data fields, Dictionary parameters) {
    auto event = std::make_shared<ZDMEvent>(MakeKey());
    if (!event->initializeFields(origin, false, name, timestamp, previousTimestamp)) return nullptr;
    // The carried fields must be in place before setCleanParameters. A conversion or ad impression
    // decodes them there, so that the value and currency check sees carried parameters as well.
    event->carried_ = std::move(fields);
    event->setCleanParameters(std::move(parameters));
    return event;
}

std::shared_ptr<ZADERodez> ZADERodez::initWithOrigin(const std::string& origin, bool isPublic,
                                                     const std::string& name, double timestamp,
                                                     double previousTimestamp, const Dictionary& parameters) {
    // ZADERodez has no MakeKey constructor, so it is made with plain new and its count is
    // allocated separately.
    std::shared_ptr<ZADERodez> event(new ZADERodez);
    return event->initialize(origin, isPublic, name, timestamp, previousTimestamp, parameters) ? event
                                                                                               : nullptr;
}

bool ZDMEvent::initialize(const std::string& origin, bool isPublic, const std::string& name, double timestamp,
                          double previousTimestamp, const Dictionary& parameters) {
    if (!initializeFields(origin, isPublic, name, timestamp, previousTimestamp)) return false;
    // A sanitiser that returns nothing leaves the event with no parameters of its own, but it is
    // still accepted.
    setCleanParameters(ZDMSanitizeEventParameters(parameters, name, isPublic, false).value_or(Dictionary()));
    return true;
}

bool ZDMEvent::initializeFields(const std::string& origin, bool isPublic, const std::string& name,
                                double timestamp, double previousTimestamp) {
    // Refusal happens before any member is set.
    if (!isValidOriginAndName(origin, isPublic, name)) return false;
    if (previousTimestamp > timestamp) logPreviousAfterCurrent();
    origin_ = origin;
    name_ = name;
    timestamp_ = timestamp;
    previousTimestamp_ = previousTimestamp;
    isPublic_ = isPublic;
    return true;
}

void ZDMEvent::setCleanParameters(Dictionary parameters) {
    parameters_ = std::move(parameters);
    // Overwrites any "_o" the caller supplied with the shared per-origin value.
    parameters_.set("_o", originParameter(origin_));
    if (!shouldValidateParams()) return;
    decodeCarriedParameters();
    // A failed value and currency check drops only the conversion flag; the event itself is kept.
    if (!ZDMValidateValueAndCurrency(parameters_)) parameters_.erase("_c");
}

// Const because parameters() calls it, but it rewrites the mutable members. An empty carried_ is
// the sign that decoding is done.
void ZDMEvent::decodeCarriedParameters() const {
    if (carried_.empty()) return;
    Dictionary parameters;
    forEachCarried(carried_, [&](std::string_view name, std::string_view body) {
        // Carried entries go in first, in stored order. Their names are distinct, so emplaceNew
        // adds each one.
        parameters.emplaceNew(std::string(name), carriedValue(body));
        return false;
    });
    // Decoded parameters are set over the carried ones, so a decoded entry wins on a shared name.
    for (const auto& [key, value] : parameters_) parameters.set(key, value);
    parameters_ = std::move(parameters);
    // Swapping with an empty Data releases the stored bytes instead of merely clearing them.
    Data().swap(carried_);
}

Value ZDMEvent::parameter(std::string_view name) const {
    std::optional<Value> carried;
    // Internal names are never carried, so their lookup skips the scan of the stored fields.
    if (!name.starts_with('_'))
        forEachCarried(carried_, [&](std::string_view carriedName, std::string_view body) {
            if (carriedName == name) carried = carriedValue(body);
            // Stops at the first carried match. A match whose body fails to parse still ends the
            // lookup, with a null result.
            return carried.has_value();
        });
    if (carried) return std::move(*carried);
    const Value* decoded = parameters_.find(name);
    return decoded ? *decoded : Value();
}

std::shared_ptr<ZDMEvent> ZDMEvent::copy() const {
    // Reads parameters() and so decodes carried fields. The copy goes back through the sanitiser
    // under the internal rules, so it is not public.
    return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters());
}

void ZDMEvent::setPreviousTimestamp(double previousTimestamp) {
    if (previousTimestamp > timestamp_) logPreviousAfterCurrent();
    previousTimestamp_ = previousTimestamp;
}

std::shared_ptr<ZDMEvent> ZDMEvent::copyWithParameters(const Dictionary& parameters) const {
    // Replaces every parameter but keeps origin, name and both times; "_o" is added again during
    // construction.
    return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

bool ZDMEvent::hasInt64One(std::string_view key) const {
    // Flags are internal parameters, which are never carried: they are read where they are held.
    const Value* parameter = parameters_.find(key);
    // heldBy looks at the value without taking a share. Only an int64 of exactly 1 counts, so a
    // double 1.0 or a text "1" reads as off.
    const ZDMValue* value = parameter ? ZDMValue::heldBy(*parameter) : nullptr;
    return value && value->isInt64() && value->int64Value() == 1;
}

void ZDMEvent::setFlag(const char* key, bool on) {
    // Every change decodes first, so that afterwards the dictionary alone holds all the
    // parameters.
    decodeCarriedParameters();
    if (on)
        parameters_.set(key, int64Value(1));
    else
        parameters_.erase(key);
}

bool ZDMEvent::isConversion() const {
    return hasInt64One("_c");
}

void ZDMEvent::setConversion(bool conversion) {
    decodeCarriedParameters();
    if (conversion) {
        // A conversion whose value and currency fail the check is left unmarked. A conversion
        // turned on does not clear an "_err" of any other code.
        if (!ZDMValidateValueAndCurrency(parameters_)) return;
        parameters_.set("_c", int64Value(1));
        const Value* error = parameters_.find("_err");
        const auto code = error ? error->objectAs<ZDMValue>() : nullptr;
        if (code && code->isInt64() && code->int64Value() == kConversionEventLimitReached)
            parameters_.erase("_err");
        return;
    }
    // Turning off a non-conversion changes nothing. For example, a conversion switched off gains
    // "_err" 10 unless some "_err" is already present, and switching it on again removes that 10.
    if (!parameters_.contains("_c")) return;
    parameters_.erase("_c");
    if (!parameters_.contains("_err")) parameters_.set("_err", int64Value(kConversionEventLimitReached));
}

bool ZDMEvent::isRealtime() const {
    const Value* flag = parameters_.find("_r");
    // A null "_r" reads as absent. A present "_r" that is not an int64 is logged, unlike the other
    // flags, and reads as off.
    if (!flag || flag->isNull()) return false;
    const ZDMValue* value = ZDMValue::heldBy(*flag);
    if (!value || !value->isInt64()) {
        monitor().logWithLevel(2, 16006, "Realtime parameter must be an int64. Event name", Value(name_));
        return false;
    }
    return value->int64Value() == 1;
}

void ZDMEvent::setRealtime(bool realtime) {
    setFlag("_r", realtime);
}

bool ZDMEvent::isDebug() const {
    return hasInt64One("_dbg");
}

void ZDMEvent::setDebug(bool debug) {
    setFlag("_dbg", debug);
}

bool ZDMEvent::shouldValidateParams() const {
    // "ad_impression" and "_ai" both trigger the value and currency check.
    return name_ == "ad_impression" || name_ == "_ai" || isConversion();
}

void ZDMEvent::applyParameters(const Dictionary& defaults) {
    // Empty defaults leave the carried fields undecoded.
    if (defaults.empty()) return;
    decodeCarriedParameters();
    // The defaults are sanitised as public parameters with an empty event name.
    auto merged = ZDMSanitizeEventParameters(defaults, "", true, false);
    if (!merged || merged->empty()) return;
    // The event's own parameters, "_o" included, overwrite the defaults on equal names.
    for (const auto& [key, value] : parameters_) merged->set(key, value);
    parameters_ = std::move(*merged);
}

bool ZDMEvent::addScreenParameters(const Dictionary& screenParameters) {
    decodeCarriedParameters();
    // Refuses when the event already holds any screen parameter or when "_si" is missing.
    if (screenParameters.empty() || ZDMParametersContainScreenParameters(parameters_) ||
        !screenParameters.contains("_si"))
        return false;
    std::optional<std::string> screenClass, screenName;
    // All checks run before any parameter is set, so a failure adds nothing.
    if (screenParameters.contains("_sc") &&
        !validScreenText(screenParameters["_sc"], 16003, "Received invalid screen class", screenClass))
        return false;
    const Value& screenID = screenParameters["_si"];
    auto idValue = screenID.objectAs<ZDMValue>();
    // A ZDMValue "_si" must be an int64, while any other "_si" must be a plain number.
    if (!(idValue ? idValue->isInt64() : screenID.isNumber())) return false;
    if (screenParameters.contains("_sn") &&
        !validScreenText(screenParameters["_sn"], 16004, "Received invalid screen name", screenName))
        return false;
    auto id = ZDMValue::valueFromObject(screenID);
    if (!id) return false;
    parameters_.set("_si", Value(id));
    // Accepted texts are wrapped again as ZDMValue strings, whatever form they arrived in.
    if (screenClass) parameters_.set("_sc", Value(ZDMValue::initWithString(Value(*screenClass))));
    if (screenName) parameters_.set("_sn", Value(ZDMValue::initWithString(Value(*screenName))));
    return true;
}

std::shared_ptr<ZDMPBEventParam> ZDMEvent::eventParam(const std::string& name, const Value& value,
                                                      bool nested) const {
    auto z = value.objectAs<ZDMValue>();
    // A parameter that is not a ZDMValue is logged and left out of the message.
    if (!z) {
        monitor().logWithLevel(2, 16005, "Invalid event param value. Event name, param name",
                               Value(ZDMEventNameForLog(Value(name_))),
                               Value(ZDMParameterNameForLog(Value(name))));
        return nullptr;
    }
    // Array items may hold scalars only: an array met while building children is refused, so
    // nesting stops at one level.
    if (z->isArray() && nested) {
        monitor().logWithLevel(
            2, 16007, "Nested params cannot have more than 1 level. Event name, param name",
            Value(ZDMEventNameForLog(Value(name_))), Value(ZDMParameterNameForLog(Value(name))));
        return nullptr;
    }
    auto param = ZDMPBEventParam::initWithMessageInfo(nullptr);
    ZDMPBSetString(param.get(), kParamName, name);
    // A ZDMValue of none of these four kinds becomes a parameter holding only its name.
    if (z->isDouble()) {
        ZDMPBSetDouble(param.get(), kParamDouble, z->doubleValue());
    } else if (z->isInt64()) {
        ZDMPBSetInt64(param.get(), kParamInt64, z->int64Value());
    } else if (z->isString()) {
        ZDMPBSetString(param.get(), kParamString, z->stringValue());
    } else if (const Value::Array* items = z->arrayValue()) {
        // One nameless parameter per item, holding the item's own entries.
        Value::Array elements;
        for (const Value& item : *items) {
            const Dictionary* entries = item.asDictionary();
            // Items that are not dictionaries are skipped silently, and children that fail are
            // dropped.
            if (!entries) continue;
            Value::Array children;
            for (const auto& [key, entry] : *entries)
                if (auto child = eventParam(key, entry, true))
                    children.emplace_back(std::shared_ptr<const Object>(child));
            auto element = ZDMPBEventParam::initWithMessageInfo(nullptr);
            ZDMPBSetArray(element.get(), kParamChildren, children);
            elements.emplace_back(std::shared_ptr<const Object>(element));
        }
        ZDMPBSetArray(param.get(), kParamChildren, elements);
    }
    return param;
}

std::shared_ptr<ZDMPBEvent> ZDMEvent::protoEvent() const {
    auto event = ZDMPBEvent::initWithMessageInfo(nullptr);
    ZDMPBSetString(event.get(), kEventName, name_);
    // A previous time of zero or below is left out, which matches the size computed by the
    // encoder.
    if (previousTimestamp_ > DBL_EPSILON)
        ZDMPBSetInt64(event.get(), kEventPreviousTimestamp, ZDMMillisecondsFromSeconds(previousTimestamp_));
    ZDMPBSetInt64(event.get(), kEventTimestamp, ZDMMillisecondsFromSeconds(timestamp_));
    Value::Array params;
    for (const auto& [key, value] : parameters())
        if (auto param = eventParam(key, value, false))
            params.emplace_back(std::shared_ptr<const Object>(param));
    ZDMPBSetArray(event.get(), kEventParams, params);
    return event;
}

std::shared_ptr<ZDMEvent> ZDMEvent::initWithEventProto(const ZDMPBEvent* proto) {
    if (!proto) return nullptr;
    const std::string name = ZDMPBGetString(proto, kEventName).value_or("");
    // Milliseconds back to seconds: 1500 becomes 1.5.
    const double timestamp = static_cast<double>(ZDMPBGetInt64(proto, kEventTimestamp)) / 1000.0;
    const double previous = static_cast<double>(ZDMPBGetInt64(proto, kEventPreviousTimestamp)) / 1000.0;
    std::string origin;
    Dictionary parameters;
    const auto params =
        ZDMPBGetArray(proto, kEventParams, &ZDMPBEventParam::messageClass()).value_or(Value::Array());
    for (const Value& element : params) {
        auto param = element.objectAs<ZDMPBEventParam>();
        if (!param) continue;
        const auto paramName = ZDMPBGetString(param.get(), kParamName);
        if (!paramName) {
            monitor().logWithLevel(2, 15000, "Ignoring parameter. Parameter name is nil. Event name",
                                   Value(name));
            continue;
        }
        // "_o" becomes the origin and not a parameter, because construction adds it back.
        if (*paramName == "_o") {
            const auto text = ZDMPBGetString(param.get(), kParamString);
            if (!text) {
                monitor().logWithLevel(
                    2, 15001,
                    "Cannot create an event from event proto. Origin parameter is not a string. Event name",
                    Value(name));
                // A non-string "_o" refuses the whole event, while a missing "_o" leaves the
                // origin empty for construction to judge.
                return nullptr;
            }
            origin = *text;
            continue;
        }
        std::shared_ptr<const ZDMValue> value;
        // The string field is preferred, then int64, then double. Children are never read, so
        // array parameters land in the unknown-type case and are dropped.
        if (auto text = ZDMPBGetString(param.get(), kParamString))
            value = ZDMValue::initWithString(Value(*text));
        else if (ZDMPBHasField(param.get(), kParamInt64))
            value = ZDMValue::initWithInt64(ZDMPBGetInt64(param.get(), kParamInt64));
        else if (ZDMPBHasField(param.get(), kParamDouble))
            value = ZDMValue::initWithDouble(ZDMPBGetDouble(param.get(), kParamDouble));
        if (!value) {
            monitor().logWithLevel(5, 15002,
                                   "Unknown event parameter type from converting an event proto into "
                                   "ZDMEvent instance. Event param name",
                                   Value(ZDMParameterNameForLog(Value(*paramName))));
            continue;
        }
        parameters.set(*paramName, Value(value));
    }
    return initWithOrigin(origin, false, name, timestamp, previous, parameters);
}

bool ZDMIsErrorEvent(const ZDMEvent* event) {
    if (!event) return false;
    // An empty name is logged and is reported as not an error event.
    if (event->name().empty()) {
        ZDMMonitor::sharedMonitor()->logWithLevel(2, 18004, "Cannot check the event name. Name is empty");
        return false;
    }
    return event->name() == "_err";
}

bool ZDMIsSubscriptionPurchaseEvent(const ZDMEvent* event) {
    if (!event) return false;
    const std::string& name = event->name();
    // "_assc" and "_assr" always count. "_iap" counts only with "subscription" as the int64 1.
    if (name == "_assc" || name == "_assr") return true;
    if (name != "_iap") return false;
    // parameters() decodes any carried fields.
    auto subscription = event->parameters()["subscription"].objectAs<ZDMValue>();
    return subscription && subscription->isInt64() && subscription->int64Value() == 1;
}

int64_t ZDMEventArrayParameterItemCount(const ZDMEvent* event) {
    if (!event) return 0;
    int64_t count = 0;
    // Every event is counted: the parameters are looked at without taking a share of each.
    for (const auto& [key, value] : event->parameters())
        if (const ZDMValue* z = ZDMValue::heldBy(value); z && z->isArray())
            count += static_cast<int64_t>(z->arrayValue()->size());
    return count;
}
