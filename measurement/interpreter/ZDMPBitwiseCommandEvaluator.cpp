/*
 * Evaluates the interpreter's bitwise commands. Each handler checks that it got exactly the
 * operands it needs, gives each one its number conversion, applies a 32-bit integer operation
 * through ZDMPToInt32 or ZDMPToUint32, and wraps the result as a number value. The constructor
 * registers the seven handlers in a command table whose arguments are evaluated before any handler
 * sees them.
 */
#include "measurement/interpreter/ZDMPBitwiseCommandEvaluator.h"

#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPEvaluator.h"

namespace {

using List = ZDMPValues;
using Scope = const ZDMPScopeRef&;

// Exactly `count` operands, each given its number conversion; false with the failure otherwise.
bool numbers(List values, size_t count, double* out, Error* error) {
    // A wrong operand count leaves its failure in `error`. Conversion stops at the first operand
    // that fails, so later operands are never converted.
    if (!ZDMPEvaluator::hasExactly(values, count, error)) return false;
    for (size_t i = 0; i < count; ++i) {
        out[i] = values[i]->doubleValueOrError(error);
        if (ZDMPFailed(*error)) return false;
    }
    return true;
}

// The operation's integer result is cast back to double, so signed results stay negative and
// unsigned ones stay non-negative.
template <class Operation>
ZDMPValueRef binary(List values, Error* error, Operation operation) {
    double operands[2];
    if (!numbers(values, 2, operands, error)) return ZDMPUndefined();
    return ZDMPNumberValue::make(static_cast<double>(operation(operands[0], operands[1])));
}

// Only the low five bits of the converted count are used, so a count of 32 or more wraps round: a
// converted count of 33 shifts by 1.
uint32_t shiftCount(double x) {
    return ZDMPToUint32(x) & 31;
}

ZDMPValueRef bitAnd(List values, Scope, Error* error) {
    return binary(values, error, [](double a, double b) { return ZDMPToInt32(a) & ZDMPToInt32(b); });
}

ZDMPValueRef bitOr(List values, Scope, Error* error) {
    return binary(values, error, [](double a, double b) { return ZDMPToInt32(a) | ZDMPToInt32(b); });
}

ZDMPValueRef bitXor(List values, Scope, Error* error) {
    return binary(values, error, [](double a, double b) { return ZDMPToInt32(a) ^ ZDMPToInt32(b); });
}

ZDMPValueRef bitNot(List values, Scope, Error* error) {
    double operand = 0;
    // Exactly one operand, unlike the other six handlers, which take two.
    if (!numbers(values, 1, &operand, error)) return ZDMPUndefined();
    return ZDMPNumberValue::make(static_cast<double>(~ZDMPToInt32(operand)));
}

// Bits shifted past bit 31 are lost; the unsigned shift keeps the result a 32-bit pattern.
ZDMPValueRef shiftLeft(List values, Scope, Error* error) {
    return binary(values, error, [](double a, double b) {
        // Casting back to int32_t makes bit 31 the sign bit, so shifting 1 left by 31 reads as a
        // negative number.
        return static_cast<int32_t>(static_cast<uint32_t>(ZDMPToInt32(a)) << shiftCount(b));
    });
}

ZDMPValueRef shiftRight(List values, Scope, Error* error) {
    // `>>` on the signed value copies the sign bit in, so a negative left operand stays negative.
    return binary(values, error, [](double a, double b) { return ZDMPToInt32(a) >> shiftCount(b); });
}

ZDMPValueRef shiftRightUnsigned(List values, Scope, Error* error) {
    // Zeros are shifted in from the top, so the result is never negative.
    return binary(values, error, [](double a, double b) { return ZDMPToUint32(a) >> shiftCount(b); });
}

}  // namespace

// With Arguments::evaluated, run evaluates every argument before the handler is called; each
// handler checks the count itself through `numbers`.
ZDMPBitwiseCommandEvaluator::ZDMPBitwiseCommandEvaluator()
    : ZDMPHandlerTableEvaluator(Arguments::evaluated, {
                                                          {u"56", bitAnd},
                                                          {u"59", bitOr},
                                                          {u"62", bitXor},
                                                          {u"58", bitNot},
                                                          {u"57", shiftLeft},
                                                          {u"60", shiftRight},
                                                          {u"61", shiftRightUnsigned},
                                                      }) {}
