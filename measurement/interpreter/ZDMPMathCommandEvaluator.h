#pragma once
// Arithmetic and text joining. Every operand is evaluated (with its side effects) before the count
// is checked.
#include "measurement/interpreter/ZDMPCommandEvaluator.h"

class ZDMPMathCommandEvaluator final : public ZDMPHandlerTableEvaluator {
  public:
    ZDMPMathCommandEvaluator();
};

// What "0" makes of two evaluated operands: their sum, or when either is a string, array, map or
// function, the join of their texts (ZDMPStringValue::joined), charged for the units it copies.
ZDMPValueRef ZDMPAdd(const ZDMPValueRef& left, const ZDMPValueRef& right, Error* error);
