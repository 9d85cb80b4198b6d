/*
 * Typed properties carry a type and a name and are written, compared and archived here. The base
 * class handles type and name. A macro then gives each of the five value kinds the same four
 * methods, which call the base and then handle "value". Overloads picked by the type of value_
 * decide how that value is turned into JSON, archived, decoded and compared. Unset string or date
 * values leave "value" out of the JSON; numbers and booleans always write it.
 */
#include "DudIzizoz/Internals/Model/DIZTypedProperty.h"

#include "DudIzizoz/Internals/Util/DIZUtility.h"

// This always returns a dictionary, and the macro's serializeToDictionary dereferences it.
std::optional<Dictionary> DIZTypedProperty::serializeToDictionary() const {
    Dictionary dictionary;
    DIZSetIfPresent(dictionary, "type", type_);
    DIZSetIfPresent(dictionary, "name", name_);
    return dictionary;
}

bool DIZTypedProperty::isEqual(const DIZTypedProperty& other) const {
    return type_ == other.type_;
}

void DIZTypedProperty::encodeWithCoder(KeyedArchiver& coder) const {
    DIZEncode(coder, type_, "type");
    DIZEncode(coder, name_, "name");
}

bool DIZTypedProperty::initWithCoder(KeyedUnarchiver& coder) {
    // Both fields are overwritten from the archive.
    type_ = coder.decodeString("type");
    name_ = coder.decodeString("name");
    return true;
}

// Each kind: the base's part plus "value", written and compared as the kind demands.
#define DIZ_TYPED_PROPERTY_COMMON(Class)                                                      \
    bool Class::isEqual(const DIZTypedProperty& other) const {                                \
        const auto* same = dynamic_cast<const Class*>(&other);                                \
        return same && DIZTypedProperty::isEqual(other) && valuesEqual(value_, same->value_); \
    }                                                                                         \
    std::optional<Dictionary> Class::serializeToDictionary() const {                          \
        auto dictionary = DIZTypedProperty::serializeToDictionary();                          \
        if (auto json = jsonValue(value_)) dictionary->set("value", std::move(*json));        \
        return dictionary;                                                                    \
    }                                                                                         \
    bool Class::initWithCoder(KeyedUnarchiver& coder) {                                       \
        if (!DIZTypedProperty::initWithCoder(coder)) return false;                            \
        decodeValue(coder, value_);                                                           \
        return true;                                                                          \
    }                                                                                         \
    void Class::encodeWithCoder(KeyedArchiver& coder) const {                                 \
        DIZTypedProperty::encodeWithCoder(coder);                                             \
        encodeValue(coder, value_);                                                           \
    }

namespace {
// The archive key for every kind's value, matching the JSON key set by the macro.
constexpr const char* kValueKey = "value";

// Plain == serves all five value types.
template <class T>
bool valuesEqual(const T& a, const T& b) {
    return a == b;  // for doubles a NaN compares unequal to everything, itself included
}

std::optional<Value> jsonValue(const std::optional<std::string>& v) {
    return v ? std::optional<Value>(*v) : std::nullopt;
}
// Numbers and booleans always yield a value, so zero and false are written.
std::optional<Value> jsonValue(int64_t v) {
    return Value(v);
}
std::optional<Value> jsonValue(double v) {
    return Value(v);
}
std::optional<Value> jsonValue(bool v) {
    return Value(v);
}
std::optional<Value> jsonValue(const std::optional<Date>& v) {
    // In JSON a date is ISO 8601 text, while the archive keeps it as a date object.
    return v ? std::optional<Value>(DIZUtility::dateToISO8601(*v)) : std::nullopt;
}

void encodeValue(KeyedArchiver& c, const std::optional<std::string>& v) {
    DIZEncode(c, v, kValueKey);
}
void encodeValue(KeyedArchiver& c, int64_t v) {
    c.encodeInt64(v, kValueKey);
}
void encodeValue(KeyedArchiver& c, double v) {
    c.encodeDouble(v, kValueKey);
}
void encodeValue(KeyedArchiver& c, bool v) {
    c.encodeBool(v, kValueKey);
}
void encodeValue(KeyedArchiver& c, const std::optional<Date>& v) {
    // DIZArchived stores an absent date as well, and decodeDate reads it back.
    c.encodeObject(DIZArchived(v), kValueKey);
}

void decodeValue(KeyedUnarchiver& c, std::optional<std::string>& v) {
    v = c.decodeString(kValueKey);
}
void decodeValue(KeyedUnarchiver& c, int64_t& v) {
    v = c.decodeInt64(kValueKey);
}
void decodeValue(KeyedUnarchiver& c, double& v) {
    v = c.decodeDouble(kValueKey);
}
void decodeValue(KeyedUnarchiver& c, bool& v) {
    v = c.decodeBool(kValueKey);
}
void decodeValue(KeyedUnarchiver& c, std::optional<Date>& v) {
    v = c.decodeDate(kValueKey);
}
}  // namespace

// Each class must have a value_ of one of the overloaded types, or its expansion finds no matching
// helper.
DIZ_TYPED_PROPERTY_COMMON(DIZStringTypedProperty)
DIZ_TYPED_PROPERTY_COMMON(DIZLongTypedProperty)
DIZ_TYPED_PROPERTY_COMMON(DIZDoubleTypedProperty)
DIZ_TYPED_PROPERTY_COMMON(DIZBooleanTypedProperty)
DIZ_TYPED_PROPERTY_COMMON(DIZDateTimeTypedProperty)
