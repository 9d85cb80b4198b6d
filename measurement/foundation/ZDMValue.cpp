/*
 * Wraps a plain Value with a type tag (double, 64-bit integer, text or array) into an immutable
 * shared ZDMValue, or into the ZUDAValue subclass. valueFromObject sorts an incoming Value into a
 * type and sends it to the typed constructors. Each constructor ends in initWithValueType, and
 * each failure is logged to the shared monitor with a numbered code before nullptr is returned.
 * Readers check the stored type before reading the content, so a mismatch yields an empty result
 * rather than a conversion. Equality and hashing use both the tag and the content.
 */
#include "measurement/foundation/ZDMValue.h"

#include <typeinfo>

#include "measurement/foundation/ZDMDescription.h"
#include "measurement/foundation/ZDMMonitor.h"

namespace {
// Logs at level 0, adding the offending Value when one is given.
void logError(int64_t code, const std::string& message, const Value* context = nullptr) {
    auto monitor = ZDMMonitor::sharedMonitor();
    if (context)
        monitor->logWithLevel(0, code, message, *context);
    else
        monitor->logWithLevel(0, code, message);
}

size_t hashOf(const Value& value) {
    if (auto text = value.asString()) return std::hash<std::string>{}(*text);
    if (value.isReal()) return std::hash<double>{}(*value.asReal());
    // A boolean hashes through its integer reading, the same way valueFromObject stores it.
    if (value.isInteger() || value.isBool()) return std::hash<int64_t>{}(*value.asInteger());
    // An array hashes by its count: cheap, and equal arrays have equal counts.
    if (auto array = value.asArray()) return array->size();
    return 0;
}
}  // namespace

std::shared_ptr<const ZDMValue> ZDMValue::valueFromObject(const Value& object, bool allowArray) {
    // An existing value is returned as is, not copied, so a ZUDAValue keeps its class.
    if (auto value = object.objectAs<ZDMValue>()) return value;
    if (object.isString()) return initWithValueType(kTypeString, object);
    if (object.isReal()) return initWithDouble(*object.asReal());
    // A boolean becomes a type 1 integer and is not distinguishable from one afterwards.
    if (object.isInteger() || object.isBool()) return initWithInt64(*object.asInteger());
    // Without allowArray, an array falls through to error 35001.
    if (object.isArray() && allowArray) return initWithArray(object);
    if (object.isNull()) {
        logError(35000, "Cannot create Value type with nil value");
    } else {
        logError(35001,
                 "Cannot create Value type with unsupported value. The Value has to be NSNumber, NSString or "
                 "NSArray (if supported). Value",
                 &object);
    }
    return nullptr;
}

const ZDMValue* ZDMValue::heldBy(const Value& value) {
    const Object* object = value.objectPointer();
    if (!object) return nullptr;
    // Plain values are by far the most common: their class is told without a cast's search.
    if (typeid(*object) == typeid(ZDMValue)) return static_cast<const ZDMValue*>(object);
    // Subclasses such as ZUDAValue miss the typeid test and are found here.
    return dynamic_cast<const ZDMValue*>(object);
}

std::shared_ptr<const ZDMValue> ZDMValue::initWithDouble(double value) {
    return initWithValueType(kTypeDouble, value);
}

std::shared_ptr<const ZDMValue> ZDMValue::initWithInt64(int64_t value) {
    return initWithValueType(kTypeInt64, value);
}

std::shared_ptr<const ZDMValue> ZDMValue::initWithString(const Value& string) {
    if (string.isNull()) {
        logError(35002, "Cannot create String value with nil");
        return nullptr;
    }
    if (!string.isString()) {
        logError(35003, "Cannot create String value with non-string value. Value", &string);
        return nullptr;
    }
    return initWithValueType(kTypeString, string);
}

std::shared_ptr<const ZDMValue> ZDMValue::initWithArray(const Value& array) {
    if (array.isNull()) {
        logError(35004, "Cannot create Array value with nil");
        return nullptr;
    }
    if (!array.isArray()) {
        logError(35005, "Cannot create Array value with non-array value. Value", &array);
        return nullptr;
    }
    return initWithValueType(kTypeArray, array);
}

std::shared_ptr<const ZDMValue> ZDMValue::initWithValueType(int64_t valueType, Value value) {
    // Type and content are not checked against each other, which is why the readers below test
    // both.
    return std::make_shared<const ZDMValue>(MakeKey(), valueType, std::move(value));
}

double ZDMValue::doubleValue() const {
    // realOr covers content that is not a real number despite type 0.
    return isDouble() ? value_.realOr(0.0) : 0.0;
}

int64_t ZDMValue::int64Value() const {
    return isInt64() ? value_.integerOr(0) : 0;
}

std::optional<std::string> ZDMValue::stringValue() const {
    // The second test covers type 2 values whose content is not text.
    if (!isString() || !value_.asString()) return std::nullopt;
    return *value_.asString();
}

const Value::Array* ZDMValue::arrayValue() const {
    return isArray() ? value_.asArray() : nullptr;
}

std::shared_ptr<const ZDMValue> ZDMValue::copy() const {
    return initWithValueType(valueType_, value_);
}

std::string ZDMValue::description() const {
    return ZDMDescription(value_);
}

bool ZDMValue::isEqual(const Object& other) const {
    // The exact typeid match, rather than a cast, makes any ZUDAValue on either side unequal.
    if (typeid(*this) != typeid(ZDMValue) || typeid(other) != typeid(ZDMValue)) return false;
    const auto& that = static_cast<const ZDMValue&>(other);
    return valueType_ == that.valueType_ && value_ == that.value_;
}

size_t ZDMValue::hash() const {
    // For example, an integer 5 (type 1) hashes as 31 XOR the hash of 5, while a double (type 0)
    // contributes 0 from its type part.
    return static_cast<size_t>(valueType_ * 31) ^ hashOf(value_);
}

std::shared_ptr<const ZUDAValue> ZUDAValue::initWithValueType(int64_t valueType, Value value) {
    // Uses plain new because make_shared cannot reach the non-public constructor, so the object
    // and its count are allocated separately.
    return std::shared_ptr<const ZUDAValue>(new ZUDAValue(valueType, std::move(value)));
}
