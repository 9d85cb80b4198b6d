#pragma once
// A function body of guarded returns over numbers: `if (condition) { return value }` any number of
// times, then `return value`, where every condition and value is a number literal, a parameter,
// arithmetic or a comparison over those, or a call of a named function with such arguments. A call
// whose parameters all hold numbers is worked out on doubles with no scope and no value made on the
// way, counted, nested and charged step by step as evaluating the statements would. Whatever falls
// outside that (a callee of another shape, an operand that is no number, too little budget or
// nesting left for a planned statement) is evaluated the long way, in the scope the call would have
// had, made only then.
#include <memory>
#include <string>
#include <vector>

#include "measurement/interpreter/ZDMPRuntimeValue.h"

class ZDMPFunctionValue;

class ZDMPPlannedBody {
  public:
    // nullptr unless the statements have that shape over these parameters.
    static std::unique_ptr<ZDMPPlannedBody> plan(const std::vector<std::u16string>& parameters,
                                                 const ZDMPValueList& statements);
    // What running `function`'s body gives, its parameters holding `parameters` (one for each);
    // `error` must be fresh.
    ZDMPValueRef run(const ZDMPFunctionValue& function, const double* parameters, Error* error) const;

  private:
    struct Guard {
        const ZDMPValueRef* condition;
        const ZDMPValueRef* value;
    };
    std::vector<Guard> guards_;
    const ZDMPValueRef* value_ = nullptr;
};
