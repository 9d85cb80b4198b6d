/*
 * Gives event logs their id and typed properties in serialization, validity, equality and
 * archives, and turns an event into a Core Schema log. The conversion works on a copy of the typed
 * properties. First pairBaseTypeWithBaseData drops a baseType or baseData that comes alone. Then
 * each property's dotted name is split and walked into a data tree, creating dictionaries level by
 * level. Long, double and dateTime values also get a type id at the mirrored path of a metadata
 * tree, whose levels keep their fields under "f". A property whose path is already taken is
 * refused, so in bag order the first one placed wins.
 */
#include "DudIzizozAnalytics/Model/DIZEventLog.h"

#include "DudIzizoz/Internals/Model/DIZCoreSchemaLog.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"

namespace {
constexpr const char* kAnalyticsLogTag = "DudIzizozAnalytics";
constexpr const char* kBaseType = "baseType";
constexpr const char* kBaseData = "baseData";
const std::string kBaseTypePrefix = std::string(kBaseType) + ".";
const std::string kBaseDataPrefix = std::string(kBaseData) + ".";
// Each metadata level keeps its field types under this key. A long at "a.b.c" and a double at "x"
// give {"f":{"a":{"f":{"b":{"f":{"c":4}}}},"x":6}}.
constexpr const char* kMetadataFields = "f";

// Always returns at least one part. "a.b.c" gives a, b and c, and a name without dots gives
// itself. A trailing dot, or two dots in a row, gives an empty part.
std::vector<std::string> splitAtDots(const std::string& name) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = name.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(name.substr(start, dot - start));
    parts.push_back(name.substr(start));
    return parts;
}

// The dictionary under `key`, made when missing; null when the key holds a value.
Dictionary* childDictionary(Dictionary& node, const std::string& key) {
    Value* child = node.find(key);
    if (!child) {
        node.set(key, Value(Dictionary{}));
        child = node.find(key);
    }
    return child->asDictionary();
}

// Strings and dates without a value, and any class not listed, give nothing, and addTypedProperty
// then refuses the property. Dates travel as ISO 8601 text.
std::optional<Value> jsonValueOf(const DIZTypedProperty& property) {
    if (auto* p = dynamic_cast<const DIZStringTypedProperty*>(&property))
        return p->value() ? std::optional<Value>(*p->value()) : std::nullopt;
    if (auto* p = dynamic_cast<const DIZBooleanTypedProperty*>(&property)) return Value(p->value());
    if (auto* p = dynamic_cast<const DIZLongTypedProperty*>(&property)) return Value(p->value());
    if (auto* p = dynamic_cast<const DIZDoubleTypedProperty*>(&property)) return Value(p->value());
    if (auto* p = dynamic_cast<const DIZDateTimeTypedProperty*>(&property))
        return p->value() ? std::optional<Value>(DIZUtility::dateToISO8601(*p->value())) : std::nullopt;
    return std::nullopt;
}

// "baseType" and "baseData" only travel together: whichever comes without the other is dropped.
void pairBaseTypeWithBaseData(DIZEventProperties& properties) {
    // A copy taken under the bag's lock, so removing entries below does not disturb the loop over
    // it. Only keys that start with "baseData." count as base data.
    const auto entries = properties.properties();
    const bool hasBaseData = std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
        return entry.first.starts_with(kBaseDataPrefix);
    });
    auto baseType = properties.property(kBaseType);
    // A baseType that is not a string counts as missing, and the base data goes with it: an int64
    // baseType together with baseData.x leaves neither.
    if (baseType && dynamic_cast<DIZStringTypedProperty*>(baseType.get())) {
        if (hasBaseData) return;
        DIZLogWarning(kAnalyticsLogTag, "baseType was set but baseData is missing.");
        properties.removeProperty(kBaseType);
        return;
    }
    // Reached when baseType is missing or not a string. Every base data entry and any baseType are
    // removed, and the warning is given only if there was base data.
    for (const auto& [key, property] : entries)
        if (key.starts_with(kBaseDataPrefix)) properties.removeProperty(key);
    if (hasBaseData) DIZLogWarning(kAnalyticsLogTag, "baseData was set but baseType is missing or invalid.");
    properties.removeProperty(kBaseType);
}
}  // namespace

// Only these three types get a metadata entry; strings and booleans get none.
const std::map<std::string, int64_t>& DIZEventLog::metadataTypeIdMapping() {
    // Never destroyed: logs are serialised for a flush timer's send while the process may be exiting.
    static const auto* mapping =
        new std::map<std::string, int64_t>{{"long", 4}, {"double", 6}, {"dateTime", 9}};
    return *mapping;
}

// Adds the id, and the typed properties as an array whenever the event holds a bag, even an empty
// one. Fails when the base serialization fails.
std::optional<Dictionary> DIZEventLog::serializeToDictionary() const {
    auto dictionary = DIZLogWithNameAndProperties::serializeToDictionary();
    if (!dictionary) return dictionary;
    DIZSetIfPresent(*dictionary, "id", eventId_);
    if (typedProperties_) dictionary->set("typedProperties", Value(typedProperties_->serializeToArray()));
    return dictionary;
}

// Needs an event id on top of the base rules. The missing id is reported only when the base rules
// pass.
bool DIZEventLog::isValid() const {
    if (!DIZLogWithNameAndProperties::isValid()) return false;
    if (!eventId_) DIZLogInvalidField(archiveClassName(), "eventId");
    return eventId_.has_value();
}

// Typed properties are not part of this comparison.
bool DIZEventLog::isEqual(const DIZAbstractLog& other) const {
    const auto* log = dynamic_cast<const DIZEventLog*>(&other);
    return log && DIZLogWithNameAndProperties::isEqual(other) && eventId_ == log->eventId_;
}

std::shared_ptr<DIZCoreSchemaLog> DIZEventLog::toCoreSchemaLogForTargetToken(const std::string& token,
                                                                             int64_t flags) const {
    auto log = DIZLogWithNameAndProperties::toCoreSchemaLogForTargetToken(token, flags);
    log->setName(name());
    setPropertiesAndMetadataForCSLog(*log);
    log->setTag(tag());
    return log;
}

// Does nothing without typed properties. A property named under "baseType." or named exactly
// "baseData" is skipped with a warning; the others are placed. The data is set only when the tree
// has an entry. The metadata is set only when it has an entry and the log has an extension.
void DIZEventLog::setPropertiesAndMetadataForCSLog(DIZCoreSchemaLog& log) const {
    if (!typedProperties_) return;
    // The pairing rule drops entries; the event keeps its own bag as it was tracked.
    DIZEventProperties properties(*typedProperties_);
    pairBaseTypeWithBaseData(properties);
    Dictionary metadata, tree;
    for (const auto& [key, property] : properties.properties()) {
        // The property's own name is used; the bag key is used only when the property has none.
        const auto& name = property->name().value_or(key);
        if (name.starts_with(kBaseTypePrefix)) {
            DIZLogWarning(kAnalyticsLogTag, "baseType must not be an object.");
        } else if (name == kBaseData) {
            DIZLogWarning(kAnalyticsLogTag, "baseData must be an object.");
        } else {
            addTypedProperty(*property, metadata, tree);
        }
    }
    if (!tree.empty()) {
        auto data = std::make_shared<DIZCSData>();
        data->setProperties(std::move(tree));
        log.setData(std::move(data));
    }
    if (!metadata.empty() && log.ext()) {
        auto extension = std::make_shared<DIZMetadataExtension>();
        extension->setMetadata(std::move(metadata));
        log.ext()->setMetadataExt(std::move(extension));
    }
}

void DIZEventLog::addTypedProperty(const DIZTypedProperty& property, Dictionary& metadata,
                                   Dictionary& properties) const {
    const auto parts = splitAtDots(property.name().value_or(""));
    // A part that already holds a value leaves no tree to place the property in. Only parts that
    // existed can hold one, so nothing was made on the way when that happens.
    Dictionary* node = &properties;
    // Example: "a" holds the string "s", and then "a.b" comes. childDictionary finds a value under
    // a and returns null, so the loop stops and the placement below is refused for key b.
    for (size_t i = 0; node && i + 1 < parts.size(); ++i) node = childDictionary(*node, parts[i]);
    if (!addTypedProperty(property, node, parts.back())) return;

    // Metadata is written only for a placed value, so a refused property leaves none behind.
    const auto typeId = metadataTypeIdMapping().find(property.type().value_or(""));
    if (typeId == metadataTypeIdMapping().end()) return;
    Dictionary* meta = &metadata;
    // Mirrors the tree walk: each level goes into its "f" dictionary, then into the dictionary of
    // the next part.
    for (size_t i = 0; meta && i + 1 < parts.size(); ++i) {
        Dictionary* fields = childDictionary(*meta, kMetadataFields);
        meta = fields ? childDictionary(*fields, parts[i]) : nullptr;
    }
    if (Dictionary* fields = meta ? childDictionary(*meta, kMetadataFields) : nullptr)
        fields->set(parts.back(), Value(typeId->second));
}

// Places the value under key and returns true. If there is no node, no value, or the key is
// already taken, it warns and returns false instead.
bool DIZEventLog::addTypedProperty(const DIZTypedProperty& property, Dictionary* tree,
                                   const std::string& key) {
    auto value = jsonValueOf(property);
    if (tree && value && !tree->contains(key)) {
        tree->set(key, std::move(*value));
        return true;
    }
    DIZLogWarning(kAnalyticsLogTag, "Property key '%@' already has a value, choosing one.", key);
    return false;
}

// A missing bag is written as a null object, so the typedProperties key is always present in the
// archive.
void DIZEventLog::encodeWithCoder(KeyedArchiver& coder) const {
    DIZLogWithNameAndProperties::encodeWithCoder(coder);
    DIZEncode(coder, eventId_, "id");
    coder.encodeObject(typedProperties_ ? Archived(typedProperties_) : Archived(), "typedProperties");
}

// Fails when the base fails, or when the stored bag is neither null nor a DIZEventProperties. A
// missing id is accepted here and refused later by isValid.
bool DIZEventLog::initWithCoder(KeyedUnarchiver& coder) {
    if (!DIZLogWithNameAndProperties::initWithCoder(coder)) return false;
    eventId_ = coder.decodeString("id");
    Archived stored = coder.decodeObject("typedProperties");
    typedProperties_ = stored.objectAs<DIZEventProperties>();
    return stored.isNull() || typedProperties_ != nullptr;
}
