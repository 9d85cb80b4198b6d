/*
 * Runs the built-in methods of interpreter arrays. evaluateCommand finds the handler for a method
 * name in a table that the constructor fills once, evaluates the call's arguments in order, and
 * passes them with the array and scope to the handler. Handlers gather failures in a local Error,
 * move it to the caller's error at the end and answer undefined. The callback methods share
 * visitElements, and reduce walks in either direction by itself; both charge the run budget one
 * unit per index, skip holes and fix the walk's length before the first call. Methods that move
 * many elements charge one unit per moved element before changing the array.
 */
#include "measurement/interpreter/ZDMPArrayCommandEvaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "measurement/interpreter/ZDMPArrayValue.h"
#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPFunctionValue.h"
#include "measurement/interpreter/ZDMPRunBudget.h"
#include "platform/foundation/SharedInstance.h"

namespace {

using Array = const std::shared_ptr<ZDMPArrayValue>&;
using List = ZDMPValues;
using Scope = const ZDMPScopeRef&;
using Function = std::shared_ptr<ZDMPFunctionValue>;

constinit SharedInstance<ZDMPArrayCommandEvaluator> sharedEvaluator(TestReset::keep);

ZDMPValueRef number(double value) {
    return ZDMPNumberValue::make(value);
}

// Lets a handler end in a single return: the failure goes to the caller's error and the answer is
// undefined.
ZDMPValueRef failed(Error* error, Error&& failure) {
    setError(error, std::move(failure));
    return ZDMPUndefined();
}

// The number conversion with NaN as 0, infinities and zeros kept, anything else truncated.
double integerArgument(const ZDMPValueRef& value, Error* error) {
    return ZDMPIntegerPart(value->doubleValueOrError(error));
}

// The argument as a function, or null with code 10.
Function functionArgument(const ZDMPValueRef& value, Error* error) {
    auto function = std::dynamic_pointer_cast<ZDMPFunctionValue>(value);
    if (!function) ZDMPSetError(error, ZDMPErrorCode::wrongArgumentKind);
    return function;
}

// The element at `index` when one is there (not a hole, not beyond an end a callback moved), else null.
ZDMPValueRef presentElement(Array array, size_t index) {
    // The bound check matters because a callback may shorten the array during a walk. If a
    // callback pops on index 0 of [a, b], index 1 now lies past the end, so it is skipped instead
    // of read out of bounds.
    if (index >= array->count()) return nullptr;
    const ZDMPValueRef& slot = array->slots()[index];
    return ZDMPArrayValue::isHole(slot) ? nullptr : slot;
}

// Visits the indexes present among the first `count` (fixed before the first callback, so a callback
// that grows the array does not lengthen the walk); `step` answers whether to go on.
template <class Step>
void visitElements(Array array, const Function& callback, Error* error, Step step) {
    const size_t count = array->count();
    // Stays fresh until the failure that ends the walk.
    Error failure;
    for (size_t i = 0; i < count; ++i) {
        // Every index is charged, holes included, before its element is read, so a long sparse
        // array still uses up the budget.
        if (!ZDMPRunBudget::chargeWork(1, &failure)) return (void)setError(error, std::move(failure));
        const ZDMPValueRef element = presentElement(array, i);
        if (!element) continue;
        // The callback receives the element, its index as a number and the array itself, in that
        // order.
        const ZDMPValueRef result = callback->invokeWithEvaluatedArguments(
            {element, number(static_cast<double>(i)), array}, &failure);
        if (ZDMPFailed(failure)) return (void)setError(error, std::move(failure));
        // step answers false both to stop early and after it has set a failure. Only the failure
        // is passed on, so an early stop counts as a normal end.
        if (!step(i, element, result, &failure)) {
            if (ZDMPFailed(failure)) setError(error, std::move(failure));
            return;
        }
    }
}

// every and some: stop at the first result whose boolean conversion is `stopOn`.
ZDMPValueRef testElements(Array array, List values, Error* error, bool stopOn) {
    // every passes stopOn false and some passes true. The answer is stopOn when the walk stopped
    // and its opposite otherwise. With an identity callback, every over [1, 0, 2] stops at index 1
    // and answers false. Over an empty array no call is made, so every answers true and some
    // answers false.
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    const Function callback = functionArgument(values[0], error);
    if (!callback) return ZDMPUndefined();
    Error failure;
    bool stopped = false;
    visitElements(array, callback, &failure,
                  [&](size_t, const ZDMPValueRef&, const ZDMPValueRef& r, Error* e) {
                      stopped = r->booleanValueOrError(e) == stopOn;
                      return !ZDMPFailed(*e) && !stopped;
                  });
    // A failure in the walk or in a conversion wins over any stop that was reached.
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    return ZDMPBoolean(stopped ? stopOn : !stopOn);
}

ZDMPValueRef every(Array array, List values, Scope, Error* error) {
    return testElements(array, values, error, false);
}

ZDMPValueRef some(Array array, List values, Scope, Error* error) {
    return testElements(array, values, error, true);
}

ZDMPValueRef filter(Array array, List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    const Function callback = functionArgument(values[0], error);
    if (!callback) return ZDMPUndefined();
    const auto result = std::make_shared<ZDMPArrayValue>();
    Error failure;
    visitElements(array, callback, &failure,
                  [&](size_t, const ZDMPValueRef& v, const ZDMPValueRef& r, Error* e) {
                      // The element itself is kept, not the callback's result, and only when that
                      // result converted to true without failure. The result stays dense because
                      // holes are never visited.
                      if (r->booleanValueOrError(e) && !ZDMPFailed(*e)) result->appendElements({v}, e);
                      return !ZDMPFailed(*e);
                  });
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    return result;
}

ZDMPValueRef forEach(Array array, List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    const Function callback = functionArgument(values[0], error);
    if (!callback) return ZDMPUndefined();
    Error failure;
    visitElements(array, callback, &failure,
                  [](size_t, const ZDMPValueRef&, const ZDMPValueRef&, Error*) { return true; });
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    return ZDMPUndefined();
}

ZDMPValueRef map(Array array, List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    const Function callback = functionArgument(values[0], error);
    if (!callback) return ZDMPUndefined();
    // Index writes leave skipped indexes as holes and end the result after the last visited element.
    const auto result = std::make_shared<ZDMPArrayValue>();
    Error failure;
    visitElements(array, callback, &failure,
                  [&](size_t i, const ZDMPValueRef&, const ZDMPValueRef& r, Error* e) {
                      // A failed write, such as one refused by the budget, answers false and so
                      // ends the walk with its failure.
                      return result->setElement(static_cast<double>(i), r, e);
                  });
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    return result;
}

// reduce and reduceRight: the indexes in visiting order are `first`, first + direction, ... for
// the count at the start.
ZDMPValueRef reduceElements(Array array, List values, Error* error, bool fromRight) {
    // One or two arguments are taken: the callback and an optional initial value.
    if (!ZDMPEvaluator::hasAtLeast(values, 1, error) || !ZDMPEvaluator::hasAtMost(values, 2, error))
        return ZDMPUndefined();
    const Function callback = functionArgument(values[0], error);
    if (!callback) return ZDMPUndefined();
    if (values.size() == 2 && values[1]->kind() == ZDMPValueKind::control)
        return ZDMPFail(error, ZDMPErrorCode::wrongArgumentKind);
    const size_t count = array->count();
    // A null accumulator stands for "no initial value yet". The first present element then becomes
    // the accumulator without a call, so [5, 7] with an adding callback makes a single call, for 5
    // + 7.
    ZDMPValueRef accumulator = values.size() == 2 ? values[1] : nullptr;
    Error failure;
    for (size_t step = 0; step < count; ++step) {
        // With fromRight and a starting count of 3, the indexes run 2, 1, 0. An index left past
        // the end by a callback that shrank the array reads as absent.
        const size_t i = fromRight ? count - 1 - step : step;
        if (!ZDMPRunBudget::chargeWork(1, &failure)) return failed(error, std::move(failure));
        const ZDMPValueRef element = presentElement(array, i);
        if (!element) continue;
        if (!accumulator) {
            accumulator = element;
            continue;
        }
        accumulator = callback->invokeWithEvaluatedArguments(
            {accumulator, element, number(static_cast<double>(i)), array}, &failure);
        if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    }
    // Reached only when there was no initial value and no element was present, as with [] or an
    // array of holes.
    if (!accumulator) return ZDMPFail(error, ZDMPErrorCode::reduceOfEmptyArray);
    return accumulator;
}

ZDMPValueRef reduce(Array array, List values, Scope, Error* error) {
    return reduceElements(array, values, error, false);
}

ZDMPValueRef reduceRight(Array array, List values, Scope, Error* error) {
    return reduceElements(array, values, error, true);
}

ZDMPValueRef concat(Array array, List values, Scope, Error* error) {
    Error failure;
    // The result is made in one piece, and only once it is known to fit.
    double total = static_cast<double>(array->count());
    for (const auto& value : values) {
        const auto* joined = ZDMPAs<ZDMPArrayValue>(value);
        total += joined ? static_cast<double>(joined->count()) : 1;
    }
    if (!ZDMPRunBudget::fitsBytes(total * sizeof(ZDMPValueRef), &failure))
        return failed(error, std::move(failure));
    const auto result = std::make_shared<ZDMPArrayValue>();
    result->reserveCapacity(static_cast<size_t>(total));
    // The receiver is copied into the new array first and is left unchanged. Each argument then
    // goes through ZDMPArrayValue::concat, which spreads arrays and refuses control values.
    if (!result->concat(array, &failure)) return failed(error, std::move(failure));
    for (const auto& value : values) {
        if (!result->concat(value, &failure)) return failed(error, std::move(failure));
    }
    return result;
}

ZDMPValueRef hasOwnProperty(Array array, List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    Error failure;
    // The name is converted first so that its failure is reported. "length" then answers true,
    // since an array always has that property.
    const std::u16string name = values[0]->stringValueOrError(&failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    if (name == u"length") return ZDMPBoolean(true);
    // Anything else is looked up with the original value, so a number argument is checked as an
    // index and a hole reads as absent.
    const bool present = array->hasProperty(*values[0], &failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    return ZDMPBoolean(present);
}

// The index found, or -1, as a number value.
ZDMPValueRef foundIndex(int64_t index, Error* error, Error&& failure) {
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    return number(static_cast<double>(index));
}

ZDMPValueRef indexOf(Array array, List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasAtMost(values, 2, error)) return ZDMPUndefined();
    const ZDMPValueRef search = values.empty() ? ZDMPUndefined() : values[0];
    Error failure;
    // integerArgument turns NaN into 0, so a NaN start searches from the beginning.
    double from = values.size() > 1 ? integerArgument(values[1], &failure) : 0;
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    const auto count = static_cast<double>(array->count());
    // A start at or past the end answers -1 without comparing anything.
    if (from >= count) return number(-1);
    // A negative start counts from the end: with 5 elements, -2 starts at 3 and -9 is clamped to
    // 0.
    if (from < 0) from = std::max(from + count, 0.0);
    // Holes are the marker value, which nothing a program holds is strictly equal to.
    const int64_t index = array->indexOfValue(*search, static_cast<int64_t>(from), &failure);
    return foundIndex(index, error, std::move(failure));
}

ZDMPValueRef lastIndexOf(Array array, List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasAtMost(values, 2, error)) return ZDMPUndefined();
    const ZDMPValueRef search = values.empty() ? ZDMPUndefined() : values[0];
    const auto count = static_cast<double>(array->count());
    // The default start is the last index. On an empty array that is -1, which the checks below
    // turn into an answer of -1.
    double from = count - 1;
    Error failure;
    if (values.size() > 1) {
        const double given = values[1]->doubleValueOrError(&failure);
        if (ZDMPFailed(failure)) return failed(error, std::move(failure));
        // Unlike indexOf, a NaN start keeps the default last index instead of becoming 0.
        if (!std::isnan(given)) from = ZDMPIntegerPart(given);
    }
    // With 5 elements, -2 starts at 3, -7 stays negative and answers -1, and 10 is lowered to 4.
    if (from < 0) from += count;
    if (from < 0) return number(-1);
    from = std::min(from, count - 1);
    const int64_t index = array->lastIndexOfValue(*search, static_cast<int64_t>(from), &failure);
    return foundIndex(index, error, std::move(failure));
}

ZDMPValueRef joinedText(Array array, std::u16string_view separator, Error* error) {
    Error failure;
    std::u16string text = array->stringValueWithSeparator(separator, &failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    // ZDMPStringValue::make takes the caller's error directly, so its own failure is reported
    // there.
    return ZDMPStringValue::make(std::move(text), error);
}

ZDMPValueRef join(Array array, List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasAtMost(values, 1, error)) return ZDMPUndefined();
    std::u16string separator = u",";
    if (!values.empty()) {
        const ZDMPValueKind kind = values[0]->kind();
        Error failure;
        // An undefined or null separator joins with no separator at all, so [1, 2].join(null)
        // gives "12". Any other value is converted to text.
        separator = kind == ZDMPValueKind::undefined || kind == ZDMPValueKind::null
                        ? u""
                        : values[0]->stringValueOrError(&failure);
        if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    }
    return joinedText(array, separator, error);
}

ZDMPValueRef toString(Array array, List values, Scope, Error* error) {
    // toString takes no arguments and always joins with commas.
    if (!ZDMPEvaluator::hasExactly(values, 0, error)) return ZDMPUndefined();
    return joinedText(array, u",", error);
}

// A removed hole reads as undefined, as an empty array's: the marker itself must never reach a
// program, where every conversion of it fails and storing it elsewhere silently makes a hole.
ZDMPValueRef removedSlot(ZDMPValueRef slot) {
    return ZDMPArrayValue::isHole(slot) ? ZDMPUndefined() : std::move(slot);
}

ZDMPValueRef pop(Array array, List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 0, error)) return ZDMPUndefined();
    // An empty array answers undefined, and a removed hole also reads as undefined.
    return removedSlot(array->removeLastElement());
}

// Each element the change moves.
bool chargeMoves(double moves, Error* error) {
    return ZDMPRunBudget::chargeWork(moves, error);
}

ZDMPValueRef shift(Array array, List values, Scope, Error* error) {
    // Every remaining element moves down one place, so the charge is the count, made before
    // anything is removed.
    if (!ZDMPEvaluator::hasExactly(values, 0, error) ||
        !chargeMoves(static_cast<double>(array->count()), error))
        return ZDMPUndefined();
    return removedSlot(array->removeFirstElement());
}

ZDMPValueRef push(Array array, List values, Scope, Error* error) {
    Error failure;
    // Answers the new length; push() with no arguments answers the current length. On failure
    // nothing is appended.
    const size_t count = array->appendElements(values, &failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    return number(static_cast<double>(count));
}

ZDMPValueRef unshift(Array array, List values, Scope, Error* error) {
    // The existing elements move and the new ones are written, so both are charged before any
    // change.
    if (!chargeMoves(static_cast<double>(array->count() + values.size()), error)) return ZDMPUndefined();
    Error failure;
    const size_t count = array->prependElements(values, &failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    return number(static_cast<double>(count));
}

ZDMPValueRef reverse(Array array, List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 0, error) ||
        !chargeMoves(static_cast<double>(array->count()), error))
        return ZDMPUndefined();
    // The array is reversed in place and answered itself, so the result and the receiver are one
    // object.
    array->reverse();
    return array;
}

ZDMPValueRef slice(Array array, List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasAtMost(values, 2, error)) return ZDMPUndefined();
    const auto count = static_cast<double>(array->count());
    Error failure;
    // A missing start is 0 and a missing end is the count. A failure in either conversion is
    // checked once, after both.
    double start = values.empty() ? 0 : integerArgument(values[0], &failure);
    double end = values.size() > 1 ? integerArgument(values[1], &failure) : count;
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    if (start < 0) start += count;
    start = std::clamp(start, 0.0, count);
    if (end < 0) end += count;
    // The end is raised to the start, so the length is never negative. With 5 elements, slice(-2)
    // takes indexes 3 and 4, and slice(3, 1) is empty.
    end = std::min(std::max(end, start), count);
    const auto location = static_cast<size_t>(start);
    const auto result = ZDMPArrayValue::initWithArray(
        ZDMPValues(array->slots().data() + location, static_cast<size_t>(end - start)), &failure);
    if (!result) return failed(error, std::move(failure));
    return result;
}

ZDMPValueRef sort(Array array, List values, Scope scope, Error* error) {
    if (!ZDMPEvaluator::hasAtMost(values, 1, error)) return ZDMPUndefined();
    // An array of fewer than two elements is answered as it is, before its argument is examined.
    if (array->count() < 2) return array;
    Function comparator;
    // Without an argument the comparator stays null, and the elements are then sorted by their
    // text.
    if (!values.empty() && !(comparator = functionArgument(values[0], error))) return ZDMPUndefined();
    Error failure;
    array->sortUsingFunctionValue(comparator, scope, &failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    return array;
}

ZDMPValueRef splice(Array array, List values, Scope, Error* error) {
    Error failure;
    if (values.empty()) {
        // With no arguments nothing is removed, and the answer is a new empty array.
        const auto result = ZDMPArrayValue::initWithArray(ZDMPValueList(), &failure);
        return result ? ZDMPValueRef(result) : failed(error, std::move(failure));
    }
    const auto count = static_cast<int64_t>(array->count());
    const double given = integerArgument(values[0], &failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    // Out of the 64-bit range (the infinities among them) means the most negative integer, which
    // the negative rule then clamps to 0; the range is checked rather than cast.
    int64_t start = given >= -9223372036854775808.0 && given < 9223372036854775808.0
                        ? static_cast<int64_t>(given)
                        : INT64_MIN;
    // With 5 elements, a start of -2 becomes 3 and -7 becomes 0. INT64_MIN falls under the first
    // case and so becomes 0.
    if (start < 0) start = start < -count ? 0 : start + count;
    start = std::min(start, count);
    // Without a second argument, everything from the start on is removed.
    int64_t deleteCount = count - start;
    if (values.size() > 1) {
        const double wanted = integerArgument(values[1], &failure);
        if (ZDMPFailed(failure)) return failed(error, std::move(failure));
        // The delete count is clamped to what lies after the start. NaN has already become 0, and
        // +infinity becomes count - start.
        deleteCount = static_cast<int64_t>(std::clamp(wanted, 0.0, static_cast<double>(count - start)));
    }
    // The items to insert are the arguments from the third on. The min keeps the iterator inside
    // values when only one argument is given.
    const ZDMPValueList items(values.begin() + std::min<ptrdiff_t>(2, std::ssize(values)), values.end());
    // The elements after the start move and the items are written, so both are charged before the
    // splice.
    if (!chargeMoves(static_cast<double>(count - start) + static_cast<double>(items.size()), error))
        return ZDMPUndefined();
    ZDMPValueList removed = array->spliceFrom(start, deleteCount, items, &failure);
    if (ZDMPFailed(failure)) return failed(error, std::move(failure));
    // The removed slots become a new array, with holes kept as holes.
    return std::make_shared<ZDMPArrayValue>(std::move(removed));
}

}  // namespace

std::shared_ptr<ZDMPArrayCommandEvaluator> ZDMPArrayCommandEvaluator::sharedInstance() {
    return sharedEvaluator.get();
}

// The table is filled once here and only read afterwards, through the const evaluateCommand.
ZDMPArrayCommandEvaluator::ZDMPArrayCommandEvaluator()
    : handlers_({
          {u"concat", concat},
          {u"every", every},
          {u"filter", filter},
          {u"forEach", forEach},
          {u"hasOwnProperty", hasOwnProperty},
          {u"indexOf", indexOf},
          {u"join", join},
          {u"lastIndexOf", lastIndexOf},
          {u"map", map},
          {u"pop", pop},
          {u"push", push},
          {u"reduce", reduce},
          {u"reduceRight", reduceRight},
          {u"reverse", reverse},
          {u"shift", shift},
          {u"slice", slice},
          {u"some", some},
          {u"sort", sort},
          {u"splice", splice},
          {u"toString", toString},
          {u"unshift", unshift},
      }) {}

ZDMPValueRef ZDMPArrayCommandEvaluator::evaluateCommand(const std::u16string& name, Array array,
                                                        ZDMPValues arguments, const ZDMPScopeRef& scope,
                                                        Error* error) const {
    const Handler handler = handlers_.find(name);
    if (!handler) return ZDMPFail(error, ZDMPErrorCode::unknownMethod);
    Error failure;
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, &failure);
    // The handler is not called when an argument failed. Both steps report into the same failure,
    // so the caller sees one error either way.
    ZDMPValueRef result = ZDMPFailed(failure) ? ZDMPUndefined() : handler(array, values, scope, &failure);
    if (!ZDMPFailed(failure)) return result;
    return failed(error, std::move(failure));
}
