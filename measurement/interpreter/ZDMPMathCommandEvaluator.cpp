/*
 * Runs the arithmetic commands on operands that are already evaluated. Most handlers convert each
 * operand with its number conversion and stop at the first failure with undefined. Addition alone
 * joins texts when either side is string-like. A second table handles the five binary codes when
 * both operands are already plain numbers, skipping value conversion. Codes 32 to 35 pass an
 * operand through untouched.
 */
#include "measurement/interpreter/ZDMPMathCommandEvaluator.h"

#include <cmath>
#include <functional>

#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPRunBudget.h"

namespace {

using List = ZDMPValues;
using Scope = const ZDMPScopeRef&;

// The number conversions of two operands combined by `operation`.
template <class Operation>
ZDMPValueRef binary(const ZDMPRuntimeValue& left, const ZDMPRuntimeValue& right, Error* error,
                    Operation operation) {
    // The left operand is converted first; if its conversion fails, the right one is never
    // converted.
    const double a = left.doubleValueOrError(error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    const double b = right.doubleValueOrError(error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    return ZDMPNumberValue::make(operation(a, b));
}

template <class Operation>
ZDMPValueRef binary(List values, Error* error, Operation operation) {
    if (!ZDMPEvaluator::hasExactly(values, 2, error)) return ZDMPUndefined();
    return binary(*values[0], *values[1], error, operation);
}

template <class Operation>
ZDMPValueRef numbers(double a, double b) {
    // The same operation types as the value path are used, so both paths give the same number.
    return ZDMPNumberValue::make(Operation()(a, b));
}

struct Remainder {
    // The sign follows the dividend, so fmod(-7, 3) is -1 and fmod(7, -3) is 1. A zero divisor
    // gives NaN with no error.
    double operator()(double a, double b) const { return std::fmod(a, b); }
};

ZDMPValueRef add(List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 2, error)) return ZDMPUndefined();
    return ZDMPAdd(values[0], values[1], error);
}

ZDMPValueRef divide(List values, Scope, Error* error) {
    // Division follows IEEE rules with no error: 1 / 0 is infinity and 0 / 0 is NaN.
    return binary(values, error, std::divides<>());
}

ZDMPValueRef remainder(List values, Scope, Error* error) {
    return binary(values, error, Remainder());
}

ZDMPValueRef multiply(List values, Scope, Error* error) {
    return binary(values, error, std::multiplies<>());
}

ZDMPValueRef subtract(List values, Scope, Error* error) {
    return binary(values, error, std::minus<>());
}

ZDMPValueRef negate(List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    const double a = values[0]->doubleValueOrError(error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    // Negating 0 gives -0.
    return ZDMPNumberValue::make(-a);
}

ZDMPValueRef firstOfTwo(List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 2, error)) return ZDMPUndefined();
    // Both operands were evaluated before this handler ran, so both of their effects have
    // happened; only the first value is kept, unchanged.
    return values[0];
}

ZDMPValueRef onlyOperand(List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    return values[0];
}

}  // namespace

ZDMPValueRef ZDMPAdd(const ZDMPValueRef& left, const ZDMPValueRef& right, Error* error) {
    // Numeric addition applies only when neither side is string-like; for example, 2 + 3 gives 5,
    // while either operand being text makes this a join.
    if (!left->isStringLike() && !right->isStringLike()) return binary(*left, *right, error, std::plus<>());
    // The left text is read only where it is copied; the right one is always copied.
    const auto* leftString = ZDMPAs<ZDMPStringValue>(left);
    std::u16string madeLeft;
    if (!leftString) {
        madeLeft = left->stringValueOrError(error);
        if (ZDMPFailed(*error)) return ZDMPUndefined();
    }
    // The view points into either the string's own storage or madeLeft, which stays alive until
    // joined returns.
    const std::u16string_view leftText = leftString ? leftString->value() : std::u16string_view(madeLeft);
    std::u16string madeRight;
    const std::u16string_view rightText = ZDMPStringValue::textOf(*right, madeRight, error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    return ZDMPStringValue::joined(leftString, leftText, rightText, error);
}

// All operands are evaluated before a handler runs, unlike the logical commands.
ZDMPMathCommandEvaluator::ZDMPMathCommandEvaluator()
    : ZDMPHandlerTableEvaluator(Arguments::evaluated, {
                                                          {u"0", add},
                                                          {u"10", divide},
                                                          {u"25", remainder},
                                                          {u"26", multiply},
                                                          {u"27", negate},
                                                          {u"37", subtract},
                                                          {u"32", firstOfTwo},
                                                          {u"33", firstOfTwo},
                                                          {u"34", onlyOperand},
                                                          {u"35", onlyOperand},
                                                      }) {
    // Only the five binary operations get number forms. Negation and the pass-through codes always
    // take the value path. The number form of addition is plain numeric addition, since neither
    // operand can be text there.
    addNumberHandlers({
        {u"0", numbers<std::plus<>>},
        {u"10", numbers<std::divides<>>},
        {u"25", numbers<Remainder>},
        {u"26", numbers<std::multiplies<>>},
        {u"37", numbers<std::minus<>>},
    });
}
