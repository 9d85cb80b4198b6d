/*
 * Calls methods on property owners and compares and walks maps. A call first looks for a property
 * of that name, which shadows everything else. Without one, hasOwnProperty is answered from the
 * property map, and any other name falls to the value's base rule. Map equality compares property
 * counts, then each name's value recursively under a nesting guard.
 */
#include "measurement/interpreter/ZDMPMapValue.h"

#include <limits>

#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPFunctionValue.h"
#include "measurement/interpreter/ZDMPRunBudget.h"

ZDMPValueRef ZDMPCallProperty(const ZDMPPropertyMap& properties, const std::u16string& name,
                              ZDMPValues arguments, const ZDMPScopeRef& scope, Error* error) {
    // Nullptr rather than undefined marks "no such property", which lets applyProperty fall back
    // to its other cases.
    if (!properties.hasName(name)) return nullptr;
    // Held here: the call may replace the property.
    const ZDMPValueRef property = properties.valueForName(name);
    auto* function = ZDMPAs<ZDMPFunctionValue>(property);
    if (!function) return ZDMPFail(error, ZDMPErrorCode::unknownMethod);
    return function->invokeWithArguments(arguments, scope, error);
}

ZDMPValueRef ZDMPPropertyOwner::applyProperty(const ZDMPRuntimeValue& value, const std::u16string& name,
                                              ZDMPValues arguments, const ZDMPScopeRef& scope, Error* error) {
    // Any property of this name wins, including one named hasOwnProperty.
    if (ZDMPValueRef result = ZDMPCallProperty(propertyMap_, name, arguments, scope, error)) return result;
    if (name != u"hasOwnProperty") return value.applyBaseRule(name, error);
    // Failures from evaluating the argument, from the argument count, or from its string
    // conversion collect here and reach the caller at the end. For example, a call with two
    // arguments ends there with undefined.
    Error failure;
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, &failure);
    if (!ZDMPFailed(failure) && ZDMPEvaluator::hasExactly(values, 1, &failure)) {
        const std::u16string key = values[0]->stringValueOrError(&failure);
        if (!ZDMPFailed(failure)) return ZDMPBoolean(propertyMap_.hasName(key));
    }
    setError(error, std::move(failure));
    return ZDMPUndefined();
}

double ZDMPMapValue::doubleValueOrError(Error*) const {
    // A map has no number conversion, so it yields NaN and sets no error.
    return std::numeric_limits<double>::quiet_NaN();
}

ZDMPValueRef ZDMPMapValue::applyWithName(const std::u16string& name, ZDMPValues arguments,
                                         const ZDMPScopeRef& scope, Error* error) {
    return applyProperty(*this, name, arguments, scope, error);
}

bool ZDMPMapValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    if (this == &other) return true;
    const auto* map = dynamic_cast<const ZDMPMapValue*>(&other);
    // Unequal counts rule out equality before any recursion. With equal counts, finding every name
    // of this map in the other map with an equal value is enough.
    if (!map || map->propertyMap().count() != propertyMap().count()) return false;
    const ZDMPNestingGuard nesting;
    // The nesting guard bounds the recursion, so a map nested too deeply, such as one that holds
    // itself, compares as unequal instead of recursing without end.
    if (!nesting.entered()) return false;
    return propertyMap().forEachName([&](const std::u16string& name) {
        return map->propertyMap().hasName(name) && propertyMap().valueForName(name)->isEqualToRuntimeValue(
                                                       *map->propertyMap().valueForName(name));
    });
}

void ZDMPMapValue::collectReferences(ZDMPReferences& references) const {
    // A map reaches other values only through its properties.
    propertyMap().collectReferences(references);
}
