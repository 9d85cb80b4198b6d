/*
 * Implements the comparison family: eight codes, each taking exactly two evaluated operands, with
 * a general handler for any values and a number handler used when both operands are numbers. Loose
 * equality ranks the two operands and compares them at the lower rank's type. Strict equality
 * defers to ZDMPStrictlyEqual. Ordering compares two string-like values as text and anything else
 * as doubles. The reversed templates swap the operands, so the less and not-greater tests also
 * serve the two opposite comparisons.
 */
#include "measurement/interpreter/ZDMPComparisonCommandEvaluator.h"

#include "measurement/interpreter/ZDMPConversions.h"

namespace {

using List = ZDMPValues;
using Scope = const ZDMPScopeRef&;

enum class Order { less, same, greater };

// NaN fails both tests and falls to greater, so isLess and isNotGreater are both false. For
// example, ordering(NaN, 1) and ordering(1, NaN) are both greater.
Order ordering(double x, double y) {
    if (x < y) return Order::less;
    return x == y ? Order::same : Order::greater;
}

// Two string-like values by text (canonically equivalent texts the same); otherwise by number, where
// NaN on either side is `greater`, so no ordering holds.
Order ordering(const ZDMPRuntimeValue& a, const ZDMPRuntimeValue& b, Error* error) {
    if (a.isStringLike() && b.isStringLike()) {
        std::u16string heldX, heldY;
        // The returned views may point into heldX and heldY, which live until the comparison ends.
        const std::u16string_view x = ZDMPStringValue::textOf(a, heldX, error);
        // On failure the returned order is irrelevant: answer sees the error and yields undefined.
        if (ZDMPFailed(*error)) return Order::greater;
        const std::u16string_view y = ZDMPStringValue::textOf(b, heldY, error);
        if (ZDMPFailed(*error)) return Order::greater;
        const int order = ZDMPCompareTexts(x, y, error);
        if (ZDMPFailed(*error)) return Order::greater;
        return order < 0 ? Order::less : (order == 0 ? Order::same : Order::greater);
    }
    // Any pair that is not two string-like values, such as a string and a number, is compared
    // through doubleValueOrError on both sides.
    const double x = a.doubleValueOrError(error);
    if (ZDMPFailed(*error)) return Order::greater;
    // A failure converting the second operand is not checked here. The caller's answer finds it in
    // `error`.
    return ordering(x, b.doubleValueOrError(error));
}

// 0 undefined and null, 1 numbers and booleans, 2 strings, 3 everything else.
int rank(const ZDMPRuntimeValue& value) {
    switch (value.kind()) {
        case ZDMPValueKind::undefined:
        case ZDMPValueKind::null:
            return 0;
        case ZDMPValueKind::number:
        case ZDMPValueKind::boolean:
            return 1;
        case ZDMPValueKind::string:
            return 2;
        default:
            return 3;
    }
}

bool looselyEqual(const ZDMPRuntimeValue& a, const ZDMPRuntimeValue& b, Error* error) {
    // The lower-ranked operand chooses the comparison. A number and a string are compared as
    // doubles, and a string and an array as strings. On a tie `a` is taken as low.
    const bool firstIsLower = rank(a) <= rank(b);
    const ZDMPRuntimeValue& low = firstIsLower ? a : b;
    const ZDMPRuntimeValue& high = firstIsLower ? b : a;
    switch (rank(low)) {
        case 0:
            // Undefined and null are loosely equal to each other and to nothing else.
            return rank(high) == 0;
        case 1: {
            const double x = low.doubleValueOrError(error);
            if (ZDMPFailed(*error)) return false;
            return x == high.doubleValueOrError(error);
        }
        case 2: {
            const std::u16string x = low.stringValueOrError(error);
            if (ZDMPFailed(*error)) return false;
            return x == high.stringValueOrError(error);
        }
        default:
            // Both operands rank 3 here, so they are equal only when they are the same object.
            return &low == &high;
    }
}

template <class Test>
ZDMPValueRef answer(Error* error, Test test) {
    // The test runs first. Any failure recorded while it ran turns the answer into undefined
    // instead of a boolean.
    const bool result = test();
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    return ZDMPBoolean(result);
}

ZDMPValueRef equal(List v, Scope, Error* error) {
    return answer(error, [&] { return looselyEqual(*v[0], *v[1], error); });
}

ZDMPValueRef notEqual(List v, Scope, Error* error) {
    return answer(error, [&] { return !looselyEqual(*v[0], *v[1], error); });
}

ZDMPValueRef strictlyEqual(List v, Scope, Error* error) {
    return answer(error, [&] { return ZDMPStrictlyEqual(*v[0], *v[1], error); });
}

ZDMPValueRef notStrictlyEqual(List v, Scope, Error* error) {
    return answer(error, [&] { return !ZDMPStrictlyEqual(*v[0], *v[1], error); });
}

bool isLess(Order order) {
    return order == Order::less;
}

bool isNotGreater(Order order) {
    return order != Order::greater;
}

// An ordering test of the operands, the second first when `reversed`: for any values, and for two
// numbers.
template <bool reversed, bool (*holds)(Order)>
ZDMPValueRef ordered(List v, Scope, Error* error) {
    return answer(error, [&] {
        return holds(reversed ? ordering(*v[1], *v[0], error) : ordering(*v[0], *v[1], error));
    });
}

template <bool reversed, bool (*holds)(Order)>
ZDMPValueRef orderedNumbers(double a, double b) {
    return ZDMPBoolean(holds(reversed ? ordering(b, a) : ordering(a, b)));
}

// Two numbers are equal, loosely or strictly, when their doubles are (NaN equals nothing).
template <bool negated>
ZDMPValueRef equalNumbers(double a, double b) {
    // For example, equalNumbers<true>(NaN, NaN) is true and equalNumbers<false>(NaN, NaN) is
    // false.
    return ZDMPBoolean((a == b) != negated);
}

}  // namespace

// evaluatedPair means every handler here receives exactly two evaluated values, so v[0] and v[1]
// always exist.
ZDMPComparisonCommandEvaluator::ZDMPComparisonCommandEvaluator()
    : ZDMPHandlerTableEvaluator(Arguments::evaluatedPair, {
                                                              {u"12", equal},
                                                              {u"29", notEqual},
                                                              {u"20", strictlyEqual},
                                                              {u"21", notStrictlyEqual},
                                                              {u"18", ordered<true, isLess>},
                                                              {u"19", ordered<true, isNotGreater>},
                                                              {u"23", ordered<false, isLess>},
                                                              {u"24", ordered<false, isNotGreater>},
                                                          }) {
    // The loose and strict codes share number handlers, because two doubles compare the same way
    // under either. Each code here is already in the table.
    addNumberHandlers({
        {u"12", equalNumbers<false>},
        {u"29", equalNumbers<true>},
        {u"20", equalNumbers<false>},
        {u"21", equalNumbers<true>},
        {u"18", orderedNumbers<true, isLess>},
        {u"19", orderedNumbers<true, isNotGreater>},
        {u"23", orderedNumbers<false, isLess>},
        {u"24", orderedNumbers<false, isNotGreater>},
    });
}
