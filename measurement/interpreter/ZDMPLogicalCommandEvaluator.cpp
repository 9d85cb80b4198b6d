/*
 * Evaluates the and, or and not commands from operands that arrive unevaluated, so each handler
 * decides which operands run and in what order. And and or evaluate the first operand and take its
 * truth value, then evaluate the second only when that truth value leaves the answer open. Not
 * always evaluates its single operand. Every handler checks its operand count first and answers
 * undefined at the first failure.
 */
#include "measurement/interpreter/ZDMPLogicalCommandEvaluator.h"

#include "measurement/interpreter/ZDMPEvaluator.h"

namespace {

using List = ZDMPValues;
using Scope = const ZDMPScopeRef&;

// The first operand's value and its truth value, for and/or.
bool firstOperand(List arguments, Scope scope, Error* error, ZDMPValueRef* value) {
    if (!ZDMPEvaluator::hasExactly(arguments, 2, error)) return false;
    *value = ZDMPEvaluator::evaluateStatement(arguments[0], scope, error);
    if (ZDMPFailed(*error)) return false;
    // When the value has no boolean conversion the error is set, and callers must check it before
    // trusting the returned truth value.
    return value->get()->booleanValueOrError(error);
}

ZDMPValueRef logicalAnd(List arguments, Scope scope, Error* error) {
    ZDMPValueRef first;
    const bool truth = firstOperand(arguments, scope, error, &first);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    // The answer is an operand's own value, not a boolean; for example, a false first value of 0
    // is returned as 0, and the second operand is never evaluated.
    return truth ? ZDMPEvaluator::evaluateStatement(arguments[1], scope, error) : first;
}

ZDMPValueRef logicalOr(List arguments, Scope scope, Error* error) {
    ZDMPValueRef first;
    const bool truth = firstOperand(arguments, scope, error, &first);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    // The second operand runs only when the first is false; a true first value is returned
    // unchanged.
    return truth ? first : ZDMPEvaluator::evaluateStatement(arguments[1], scope, error);
}

ZDMPValueRef logicalNot(List arguments, Scope scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(arguments, 1, error)) return ZDMPUndefined();
    const ZDMPValueRef operand = ZDMPEvaluator::evaluateStatement(arguments[0], scope, error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    const bool truth = operand->booleanValueOrError(error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    // Unlike and and or, this handler always answers a boolean.
    return ZDMPBoolean(!truth);
}

}  // namespace

// Unevaluated arguments are what let and and or skip their second operand.
ZDMPLogicalCommandEvaluator::ZDMPLogicalCommandEvaluator()
    : ZDMPHandlerTableEvaluator(Arguments::unevaluated, {
                                                            {u"1", logicalAnd},
                                                            {u"30", logicalOr},
                                                            {u"28", logicalNot},
                                                        }) {}
