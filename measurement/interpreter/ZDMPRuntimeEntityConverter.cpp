/*
 * Converts between wire entities, interpreter values and the platform's Value. Wire entities are
 * decoded by their kind field, and a statement's arguments are converted recursively in place.
 * Host Values become interpreter values, and interpreter values go back out as Values. Each level
 * of that recursion holds a ZDMPNestingGuard, so depth is bounded per thread. Conversions of host
 * data charge one evaluation per element or entry made, and they reserve storage before making it.
 * As a result, a structure reached along many shared paths exhausts the active run's budget
 * instead of growing without limit.
 */
#include "measurement/interpreter/ZDMPRuntimeEntityConverter.h"

#include <cmath>
#include <limits>

#include "measurement/interpreter/ZDMPArrayValue.h"
#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/wire/ZDMPBAccessors.h"

namespace {

// Field positions (tag − 1) of a runtime entity.
constexpr int32_t kKindField = 0;
// Each index is the wire tag minus one: arguments are tag 2, command tag 3, string tag 4, boolean
// tag 5 and number tag 6.
constexpr int32_t kArgumentsField = 1;
constexpr int32_t kCommandField = 2;
constexpr int32_t kStringField = 3;
constexpr int32_t kBooleanField = 4;
constexpr int32_t kNumberField = 5;

enum EntityKind : int32_t { stringEntity = 1, numberEntity = 2, booleanEntity = 3, statementEntity = 4 };

ZDMPValueRef failWith(Error* error, Error failure) {
    setError(error, std::move(failure));
    return ZDMPUndefined();
}

// A value reached along several paths is converted once per path, so a small value of shared parts
// can stand for a vast host object: each element or entry made costs an evaluation, and storage is
// charged before it is made.
bool chargeElement(double bytes, Error* error) {
    // The evaluation is charged first. If it fails, the short-circuit means no bytes are reserved.
    return ZDMPRunBudget::chargeWork(1, error) && ZDMPRunBudget::reserveBytes(bytes, error);
}

}  // namespace

ZDMPValueRef ZDMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const NANOMessageBase* entity,
                                                                       Error* error) {
    switch (ZDMPBGetInt32(entity, kKindField)) {
        case stringEntity:
            // String, number and boolean conversions cannot fail; only statements and unknown
            // kinds report errors.
            return stringValueFromRuntimeEntity(entity);
        case numberEntity:
            return numberValueFromRuntimeEntity(entity);
        case booleanEntity:
            return booleanValueFromRuntimeEntity(entity);
        case statementEntity:
            return statementValueFromRuntimeEntity(entity, error);
        default:
            return ZDMPFail(error, ZDMPErrorCode::unknownEntityKind);
    }
}

// A program's texts and command names are converted once, as it loads: their size is the program's
// own, which no run can grow or have converted again, so they are not charged as text work.
ZDMPValueRef ZDMPRuntimeEntityConverter::stringValueFromRuntimeEntity(const NANOMessageBase* entity) {
    // An absent string field becomes the empty string.
    return std::make_shared<ZDMPStringValue>(ZDMPUtf16(ZDMPBGetString(entity, kStringField).value_or("")));
}

ZDMPValueRef ZDMPRuntimeEntityConverter::numberValueFromRuntimeEntity(const NANOMessageBase* entity) {
    // An absent number reads as NaN, so it stays distinct from an explicit 0.
    if (!ZDMPBHasField(entity, kNumberField))
        return ZDMPNumberValue::make(std::numeric_limits<double>::quiet_NaN());
    return ZDMPNumberValue::make(ZDMPBGetDouble(entity, kNumberField));
}

ZDMPValueRef ZDMPRuntimeEntityConverter::booleanValueFromRuntimeEntity(const NANOMessageBase* entity) {
    return ZDMPBoolean(ZDMPBGetBool(entity, kBooleanField));
}

ZDMPValueRef ZDMPRuntimeEntityConverter::statementValueFromRuntimeEntity(const NANOMessageBase* entity,
                                                                         Error* error) {
    const auto command = ZDMPBGetString(entity, kCommandField);
    // The command is checked before the nesting level is taken, so a statement without one fails
    // with code 14 rather than a nesting error.
    if (!command) return ZDMPFail(error, ZDMPErrorCode::statementWithoutCommand);
    const ZDMPNestingGuard nesting;
    if (!nesting.entered(error)) return ZDMPUndefined();
    // Each level's arguments are read in place: a copy of them would copy the whole subtree below
    // again at every level, and keep every level's copy while the levels below convert.
    ZDMPValueList arguments;
    Error failure;
    ZDMPBForEachMessage(entity, kArgumentsField, [&](const NANOMessageBase& argument) {
        // Nested statements come back through the kind dispatch, and each nested level takes one
        // more nesting level. The callback reports false once a conversion has failed.
        arguments.push_back(runtimeValueFromRuntimeEntity(&argument, &failure));
        return !ZDMPFailed(failure);
    });
    if (ZDMPFailed(failure)) return failWith(error, std::move(failure));
    // The arguments are moved into the statement in wire order.
    return std::make_shared<ZDMPStatementValue>(ZDMPUtf16(*command), std::move(arguments));
}

ZDMPValueRef ZDMPRuntimeEntityConverter::runtimeValueFromNSObject(const Value& object, Error* error) {
    const ZDMPNestingGuard nesting;
    // Every host level holds a nesting level, so a host structure nested past kMaximumNesting
    // fails with code 18.
    if (!nesting.entered(error)) return ZDMPUndefined();
    switch (object.type()) {
        case Value::Type::Null:
            return ZDMPNull();
        case Value::Type::Bool:
            return ZDMPBoolean(*object.asBool());
        case Value::Type::Integer:
        case Value::Type::Real:
            // Integers are read through asReal, so every number becomes a double.
            return ZDMPNumberValue::make(*object.asReal());
        case Value::Type::String: {
            // Read by its length and charged before its value is made.
            const auto units = static_cast<double>(object.asString()->size());
            // A text of length 100 charges 3 evaluations (100 / 32, fraction dropped) and reserves
            // 200 bytes. Under 32 units, no evaluation is charged, but the bytes still are.
            if (!ZDMPRunBudget::chargeText(units, error) || !ZDMPRunBudget::reserveText(units, error))
                return ZDMPUndefined();
            return ZDMPStringValue::make(ZDMPUtf16(*object.asString()), error);
        }
        case Value::Type::Dictionary: {
            const auto map = ZDMPMapValue::make();
            for (const auto& [key, element] : *object.asDictionary()) {
                Error failure;
                // Each entry charges one evaluation before its value converts. Entry storage is
                // not reserved here.
                if (!chargeElement(0, &failure)) return failWith(error, std::move(failure));
                ZDMPValueRef value = runtimeValueFromNSObject(element, &failure);
                if (ZDMPFailed(failure)) return failWith(error, std::move(failure));
                // Keys are converted to UTF-16 as they are stored.
                map->setValue(std::move(value), ZDMPUtf16(key));
            }
            return map;
        }
        case Value::Type::Array: {
            ZDMPValueList elements;
            for (const Value& element : *object.asArray()) {
                Error failure;
                if (!chargeElement(0, &failure)) return failWith(error, std::move(failure));
                elements.push_back(runtimeValueFromNSObject(element, &failure));
                if (ZDMPFailed(failure)) return failWith(error, std::move(failure));
            }
            // Building the array can itself fail with an error set, in which case the result is
            // undefined.
            auto array = ZDMPArrayValue::initWithArray(std::move(elements), error);
            return array ? ZDMPValueRef(array) : ZDMPUndefined();
        }
        default:
            return ZDMPFail(error, ZDMPErrorCode::unconvertibleHostObject);
    }
}

Value ZDMPRuntimeEntityConverter::objectFromRuntimeValue(const ZDMPValueRef& value, Error* error) {
    const ZDMPNestingGuard nesting;
    if (!nesting.entered(error)) return Value();
    // Strings reserve 2 bytes per UTF-16 unit and arrays one Value per slot. Other values reserve
    // nothing here, and maps reserve per entry in dictionaryFromMapValue.
    double bytes = 0;
    if (const auto* string = ZDMPAs<ZDMPStringValue>(value))
        bytes = static_cast<double>(string->value().size()) * sizeof(char16_t);
    else if (const auto* array = ZDMPAs<ZDMPArrayValue>(value))
        bytes = static_cast<double>(array->count()) * sizeof(Value);
    if (!ZDMPRunBudget::reserveBytes(bytes, error)) return Value();
    switch (value->kind()) {
        case ZDMPValueKind::null:
            return Value();
        case ZDMPValueKind::undefined:
            return Value("");
        case ZDMPValueKind::map:
            return Value(dictionaryFromMapValue(static_cast<const ZDMPMapValue&>(*value), error));
        case ZDMPValueKind::array: {
            const ZDMPValueList& slots = static_cast<const ZDMPArrayValue&>(*value).slots();
            Value::Array list;
            list.reserve(slots.size());
            for (const auto& slot : slots) {
                Error failure;
                // Each slot charges an evaluation. Holes convert as undefined and so become "",
                // while a failed charge leaves a null Value in that place.
                list.push_back(chargeElement(0, &failure)
                                   ? objectFromRuntimeValue(
                                         ZDMPArrayValue::isHole(slot) ? ZDMPUndefined() : slot, &failure)
                                   : Value());
                if (ZDMPFailed(failure)) {
                    setError(error, std::move(failure));
                    // The loop stops at the first failure, and the partial list is still returned
                    // alongside the error.
                    break;
                }
            }
            return Value(std::move(list));
        }
        default:
            break;
    }
    Error failure;
    // Every other kind tries its number first. For example, a value whose number conversion fails
    // or gives NaN falls through to its text.
    const double number = value->doubleValueOrError(&failure);
    if (!ZDMPFailed(failure) && !std::isnan(number)) return Value(number);
    // The number attempt's failure is cleared so that it cannot be reported for the text
    // conversion.
    failure = Error();
    std::u16string text = value->stringValueOrError(&failure);
    if (ZDMPFailed(failure)) setError(error, std::move(failure));
    return Value(ZDMPUtf8(text));
}

Dictionary ZDMPRuntimeEntityConverter::dictionaryFromMapValue(const ZDMPMapValue& map, Error* error) {
    Dictionary dictionary;
    map.propertyMap().forEachName([&](const std::u16string& name) {
        Error failure;
        const double entryBytes =
            static_cast<double>(sizeof(Dictionary::Entry) + name.size() * sizeof(char16_t));
        Value object = chargeElement(entryBytes, &failure)
                           ? objectFromRuntimeValue(map.valueForProperty(name), &failure)
                           : Value();
        // Only null results are left out. Undefined converts to "" and is kept.
        if (!object.isNull()) dictionary.set(ZDMPUtf8(name), std::move(object));
        // Returning false after a failure ends the walk over names, and the entries converted so
        // far remain in the dictionary.
        if (!ZDMPFailed(failure)) return true;
        setError(error, std::move(failure));
        return false;
    });
    return dictionary;
}
