#pragma once
// Arithmetic and text joining. Every operand is evaluated (with its side effects) before the count
// is checked.
#include "measurement/interpreter/ZDMPCommandEvaluator.h"

class ZDMPMathCommandEvaluator final : public ZDMPHandlerTableEvaluator {
  public:
    ZDMPMathCommandEvaluator();
};

class ZDMPStringValue;
// What "0" makes of two evaluated operands: their sum, or when either is a string, array, map or
// function, the join of their texts (each text charged as it is read, the joined one as it is
// made). Given `extendable` (the left operand itself, a string nothing else holds), its text is
// extended instead, charged the same, and the left operand is the result.
ZDMPValueRef ZDMPAdd(const ZDMPValueRef& left, const ZDMPValueRef& right, ZDMPStringValue* extendable,
                     Error* error);
