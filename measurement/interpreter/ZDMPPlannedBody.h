#pragma once
// A function body of guarded returns over numbers: `if (condition) { return value }` any number of
// times, then `return value`, where every condition and value is a number literal, a parameter,
// arithmetic or a comparison over those, or a call of a named function with such arguments. A call
// whose parameters all hold numbers is worked out on doubles with no scope and no value made on the
// way, counted, nested and charged step by step as evaluating the statements would. Whatever falls
// outside that (a callee of another shape, an operand that is no number, too little budget or
// nesting left for a planned statement) is evaluated the long way, in the scope the call would have
// had, made only then.
#include <cstdint>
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
    // plan, made once for every function made of the same statements over the same parameters: a
    // program can make millions of functions of one body, and their plans would be theirs alone.
    static std::shared_ptr<const ZDMPPlannedBody> shared(const std::vector<std::u16string>& parameters,
                                                         const ZDMPValueList& statements);
    // What running `function`'s body gives, its parameters holding `parameters` (one for each);
    // `error` must be fresh.
    ZDMPValueRef run(const ZDMPFunctionValue& function, const double* parameters, Error* error) const;

  private:
    friend class ZDMPPlannedFrame;
    // A call's or an operation's own part of the plan, found by its statement.
    struct Call {
        const ZDMPStatementValue* statement;
        // Where the callee's name was last found: valid for that scope (by its id) while the scopes'
        // epoch stays the same. A program runs on one thread at a time.
        mutable uint64_t scope = 0;
        mutable uint64_t epoch = 0;
        mutable ZDMPValueRef* slot = nullptr;
    };
    struct Combination {
        const ZDMPStatementValue* statement;
        // What the operation does to two numbers.
        ZDMPNumericPlan::Operation operation;
    };
    const Call& callOf(const ZDMPStatementValue& statement) const;
    ZDMPNumericPlan::Operation operationOf(const ZDMPStatementValue& statement) const;

    struct Guard {
        const ZDMPValueRef* condition;
        const ZDMPValueRef* value;
    };
    bool add(const ZDMPValueRef& value, const std::vector<std::u16string>& parameters, int depth);

    std::vector<Guard> guards_;
    const ZDMPValueRef* value_ = nullptr;
    std::vector<Call> calls_;
    std::vector<Combination> combinations_;
};
