// The Dud Izizoz limits on event and page logs: names and string properties checked just before a
// log is stored, typed properties at track time. Every limit cuts or skips with a log line; only an
// unusable name drops a log. Lengths count UTF-16 units, as the platform does, and a cut never
// splits a character.
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizozAnalytics/DIZAnalytics.h"
#include "platform/foundation/Unicode.h"

// Returns true to drop the log. Only event and page logs are checked, and any other log, named or
// not, passes as it came. A checked log is dropped only when validateLog finds no usable name. A
// log that passes has already been rewritten in place.
bool DIZAnalytics::channelUnitShouldFilterLog(DIZChannelUnitProtocol&, const std::shared_ptr<DIZLog>& log) {
    auto* named = dynamic_cast<DIZLogWithNameAndProperties*>(log.get());
    // A log that is not a named log casts to null, and casting a null pointer gives null again. So
    // validateLog below is reached only with a non-null event or page.
    const bool isEventOrPage = dynamic_cast<DIZEventLog*>(named) || dynamic_cast<DIZPageLog*>(named);
    return isEventOrPage && !validateLog(*named);
}

// Rewrites the name and string properties in place. Returns false only for a missing or empty
// name, and that log is left untouched. The type, such as "event" or "page", is passed down only
// to word the log lines.
bool DIZAnalytics::validateLog(DIZLogWithNameAndProperties& log) const {
    const std::string type = log.type().value_or("");
    auto name = validateEventName(log.name(), type);
    if (!name) return false;
    auto properties = validateProperties(log.properties(), *name, type);
    // The crash buffer archived the log before this check; only a log it changes is archived again.
    const bool changed = name != log.name() || log.properties() != properties;
    log.setName(*name);
    log.setProperties(std::move(properties));
    if (changed) log.forgetKeyedArchive();
    return true;
}

// With the limit of 256 the tests expect, a name of 257 ASCII units comes back as its first 256. A
// name of 255 ASCII units and one character outside the basic plane is 257 units. The cut may not
// split that two-unit character, so only the 255 come back.
std::optional<std::string> DIZAnalytics::validateEventName(const std::optional<std::string>& name,
                                                           const std::string& logType) const {
    if (!name || name->empty()) {
        DIZLogError(kLogTag, "%@ name cannot be null or empty", logType);
        return std::nullopt;
    }
    if (utf16Length(*name) <= kMaxEventNameLength) return name;
    DIZLogWarning(kLogTag,
                  "%@ '%@' : name length cannot be longer than %d characters. Name will be truncated.",
                  logType, *name, kMaxEventNameLength);
    return prefixOfUtf16Length(*name, kMaxEventNameLength);
}

// Copies the string map into a generic Dictionary and leaves the limits to
// DIZUtility::validateProperties; a missing map is treated as empty. In the tests, 30 properties
// of 200 characters come back as 20 properties of 125.
DIZProperties DIZAnalytics::validateProperties(const std::optional<DIZProperties>& properties,
                                               const std::string& logName, const std::string& logType) const {
    Dictionary dictionary;
    for (const auto& [key, value] : properties.value_or(DIZProperties{})) dictionary.set(key, Value(value));
    return DIZUtility::validateProperties(dictionary, logName, logType);
}

// Always returns a new bag, empty for a null input, and never changes the input. Properties are
// copied in bag order, and the count is checked before each one. So the warning appears only when
// more properties than the limit exist: of k0 to k24, only k0 to k19 are kept. A property of an
// unlisted class gives null and takes no slot.
std::shared_ptr<DIZEventProperties> DIZAnalytics::validateDudIzizozEventProperties(
    const std::shared_ptr<DIZEventProperties>& properties) const {
    auto valid = std::make_shared<DIZEventProperties>();
    if (!properties) return valid;
    for (const auto& [key, property] : properties->properties()) {
        if (valid->count() >= kMaxTypedProperties) {
            DIZLogWarning(kLogTag,
                          "Typed properties cannot contain more than %d items. Skipping other properties.",
                          kMaxTypedProperties);
            break;
        }
        // Two keys that become equal once cut keep the later one.
        if (auto validated = validateDudIzizozTypedProperty(*property)) valid->setProperty(validated);
    }
    return valid;
}

namespace {
// Returns null unless the property's dynamic type is Property. Otherwise it returns a new object
// holding the transformed value and no name; the caller sets the name.
template <class Property, class Transform>
std::shared_ptr<DIZTypedProperty> copyOf(const DIZTypedProperty& property, Transform transformValue) {
    const auto* same = dynamic_cast<const Property*>(&property);
    if (!same) return nullptr;
    auto copy = std::make_shared<Property>();
    copy->setValue(transformValue(same->value()));
    return copy;
}
}  // namespace

std::shared_ptr<DIZTypedProperty> DIZAnalytics::validateDudIzizozTypedProperty(
    const DIZTypedProperty& property) const {
    auto unchanged = [](const auto& value) { return value; };
    // The five classes are tried in turn, and each later try runs only while nothing has matched.
    // A property of none of them yields null.
    std::shared_ptr<DIZTypedProperty> copy =
        copyOf<DIZStringTypedProperty>(property, [&](const std::optional<std::string>& value) {
            // A string property without a value keeps no value; only a present value is cut.
            return value ? std::optional(validateDudIzizozStringTypedPropertyValue(*value)) : value;
        });
    if (!copy) copy = copyOf<DIZBooleanTypedProperty>(property, unchanged);
    if (!copy) copy = copyOf<DIZLongTypedProperty>(property, unchanged);
    if (!copy) copy = copyOf<DIZDoubleTypedProperty>(property, unchanged);
    if (!copy) copy = copyOf<DIZDateTimeTypedProperty>(property, unchanged);
    if (copy) copy->setName(validateDudIzizozPropertyName(property.name().value_or("")));
    return copy;
}

// Cuts a typed property key to the key limit, 125 units in the tests: a key of 126 K becomes 125
// K.
std::string DIZAnalytics::validateDudIzizozPropertyName(const std::string& key) const {
    if (utf16Length(key) <= kMaxTypedPropertyKeyLength) return key;
    DIZLogWarning(
        kLogTag,
        "Typed property '%@': key length cannot exceed %d characters. Property value will be truncated.", key,
        kMaxTypedPropertyKeyLength);
    return prefixOfUtf16Length(key, kMaxTypedPropertyKeyLength);
}

// Cuts a string value the same way: 126 w become 125 w, and a value of exactly 125 units is kept
// whole.
std::string DIZAnalytics::validateDudIzizozStringTypedPropertyValue(const std::string& value) const {
    if (utf16Length(value) <= kMaxTypedPropertyValueLength) return value;
    DIZLogWarning(
        kLogTag, "Typed property value length cannot exceed %d characters. Property value will be truncated.",
        kMaxTypedPropertyValueLength);
    return prefixOfUtf16Length(value, kMaxTypedPropertyValueLength);
}
