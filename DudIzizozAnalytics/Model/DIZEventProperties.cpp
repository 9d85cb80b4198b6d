/*
 * Keeps an event's typed properties as an ordered list of key and property, with every access
 * taken under one mutex. Setters refuse a missing key, a missing value or a non-finite double with
 * an error log, and return the bag for chaining. Accepted values go through add. For a key already
 * present, add replaces the property in its place; a new key is appended at the end. Readers work
 * on copies of the list. The archive is a dictionary from key to property, decoded all or nothing.
 */
#include "DudIzizozAnalytics/Model/DIZEventProperties.h"

#include <algorithm>
#include <cmath>

#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"

namespace {
constexpr const char* kAnalyticsLogTag = "DudIzizozAnalytics";

// Names the property after the key it is stored under.
template <class Property, class V>
std::shared_ptr<DIZTypedProperty> make(const std::string& key, V value) {
    auto property = std::make_shared<Property>();
    property->setName(key);
    property->setValue(std::move(value));
    return property;
}
}  // namespace

// A repeated key keeps the first key's position and takes the last value.
DIZEventProperties::DIZEventProperties(const std::vector<std::pair<std::string, std::string>>& strings) {
    for (const auto& [key, value] : strings)
        add(key, make<DIZStringTypedProperty>(key, std::optional<std::string>(value)));
}

// Takes the other bag's entries under the other bag's lock. The mutex itself is not copied; each
// bag has its own.
DIZEventProperties::DIZEventProperties(const DIZEventProperties& other) : Codable() {
    properties_ = other.properties();
}

// Only a missing key is refused; an empty key is accepted.
bool DIZEventProperties::validateKey(const std::optional<std::string>& key) {
    if (!key) DIZLogError(kAnalyticsLogTag, "Key cannot be null. Property will not be added.");
    return key.has_value();
}

template <class T>
bool DIZEventProperties::validateValue(const std::optional<T>& value) {
    if (!value) DIZLogError(kAnalyticsLogTag, "Value cannot be null. Property will not be added.");
    return value.has_value();
}

// A refused call leaves the bag as it was.
DIZEventProperties& DIZEventProperties::setString(const std::optional<std::string>& value,
                                                  const std::optional<std::string>& key) {
    if (validateKey(key) && validateValue(value)) add(*key, make<DIZStringTypedProperty>(*key, value));
    return *this;
}

// NaN and both infinities are refused with an error that names the key.
DIZEventProperties& DIZEventProperties::setDouble(double value, const std::optional<std::string>& key) {
    if (!validateKey(key)) return *this;
    if (!std::isfinite(value)) {
        DIZLogError(kAnalyticsLogTag,
                    "Double value for property '%@' must be finite (cannot be INFINITY or NAN).", *key);
        return *this;
    }
    add(*key, make<DIZDoubleTypedProperty>(*key, value));
    return *this;
}

DIZEventProperties& DIZEventProperties::setInt64(int64_t value, const std::optional<std::string>& key) {
    if (validateKey(key)) add(*key, make<DIZLongTypedProperty>(*key, value));
    return *this;
}

DIZEventProperties& DIZEventProperties::setBool(bool value, const std::optional<std::string>& key) {
    if (validateKey(key)) add(*key, make<DIZBooleanTypedProperty>(*key, value));
    return *this;
}

DIZEventProperties& DIZEventProperties::setDate(const std::optional<Date>& value,
                                                const std::optional<std::string>& key) {
    if (validateKey(key) && validateValue(value)) add(*key, make<DIZDateTimeTypedProperty>(*key, value));
    return *this;
}

// Ignores a null property and one without a name; any other is stored under its own name.
void DIZEventProperties::setProperty(const std::shared_ptr<DIZTypedProperty>& property) {
    if (property && property->name()) add(*property->name(), property);
}

// A linear search, so each key is held at most once. Order matters because serialization and the
// Core Schema placement follow it.
void DIZEventProperties::add(const std::string& key, std::shared_ptr<DIZTypedProperty> property) {
    std::lock_guard guard(lock_);
    auto it = std::find_if(properties_.begin(), properties_.end(),
                           [&](const auto& entry) { return entry.first == key; });
    if (it != properties_.end())
        it->second = std::move(property);
    else
        properties_.emplace_back(key, std::move(property));
}

// Removes every entry with the key; an absent key changes nothing.
void DIZEventProperties::removeProperty(const std::string& key) {
    std::lock_guard guard(lock_);
    std::erase_if(properties_, [&](const auto& entry) { return entry.first == key; });
}

std::shared_ptr<DIZTypedProperty> DIZEventProperties::property(const std::string& key) const {
    std::lock_guard guard(lock_);
    for (const auto& [name, property] : properties_)
        if (name == key) return property;
    return nullptr;
}

// Returns a copy, so callers may loop over it while the bag changes.
DIZEventProperties::Entries DIZEventProperties::properties() const {
    std::lock_guard guard(lock_);
    return properties_;
}

size_t DIZEventProperties::count() const {
    std::lock_guard guard(lock_);
    return properties_.size();
}

bool DIZEventProperties::isEmpty() const {
    return count() == 0;
}

// Copies the other bag first, then adds each entry. Keys already present take the other bag's
// property in their place, and new keys come after.
void DIZEventProperties::mergeEventProperties(const DIZEventProperties& other) {
    for (const auto& [key, property] : other.properties()) add(key, property);
}

// A property that does not serialize is left out of the array.
Value::Array DIZEventProperties::serializeToArray() const {
    Value::Array array;
    for (const auto& [key, property] : properties()) {
        if (auto dictionary = property->serializeToDictionary())
            array.push_back(Value(std::move(*dictionary)));
    }
    return array;
}

// Ignores order. Two bags are equal when they hold the same number of entries and each key here is
// found in the other with an equal property.
bool DIZEventProperties::isEqual(const DIZEventProperties& other) const {
    const auto mine = properties(), theirs = other.properties();
    if (mine.size() != theirs.size()) return false;
    for (const auto& [key, property] : mine) {
        // Named for the lambda: clang 14, which the fuzzing build uses, cannot capture a binding.
        auto match = std::find_if(theirs.begin(), theirs.end(),
                                  [&name = key](const auto& e) { return e.first == name; });
        if (match == theirs.end() || !DIZEqualObjects(property, match->second)) return false;
    }
    return true;
}

void DIZEventProperties::encodeWithCoder(KeyedArchiver& coder) const {
    Archived::Dictionary entries;
    for (const auto& [key, property] : properties()) entries.emplace_back(key, Archived(property));
    coder.encodeObject(Archived::dictionary(std::move(entries)));
}

// All or nothing. If the stored object is not a dictionary, or any entry is not a typed property,
// decoding fails and the bag keeps its entries. The new list is swapped in under the lock only at
// the end.
bool DIZEventProperties::initWithCoder(KeyedUnarchiver& coder) {
    Archived stored = coder.decodeObject();
    const auto* entries = stored.dictionaryEntries();
    if (!entries) return false;
    Entries properties;
    for (const auto& [key, archived] : *entries) {
        auto property = archived.objectAs<DIZTypedProperty>();
        if (!property) return false;
        properties.emplace_back(key, std::move(property));
    }
    std::lock_guard guard(lock_);
    properties_ = std::move(properties);
    return true;
}
