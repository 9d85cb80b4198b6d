#pragma once
// A function: a name, parameter names and a body of unevaluated statements, run in a child of the
// scope it was created in (so it sees the names of that place). Native functions subclass it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "measurement/interpreter/ZDMPMapValue.h"

class ZDMPPlannedBody;
class ZDMPRunBudget;

class ZDMPFunctionValue : public ZDMPTrackedValue, public ZDMPPropertyOwner {
  public:
    static constexpr ZDMPValueKind kKind = ZDMPValueKind::function;
    ZDMPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                      ZDMPValueList statements, ZDMPScopeRef definingScope);
    ~ZDMPFunctionValue() override;
    const std::u16string& functionName() const { return functionName_; }
    const std::vector<std::u16string>& parameterNames() const { return parameters_; }
    const ZDMPScopeRef& definingScope() const { return definingScope_; }

    // Evaluates the arguments as written at the call in the caller's scope, then calls.
    virtual ZDMPValueRef invokeWithArguments(ZDMPValues arguments, const ZDMPScopeRef& scope, Error* error);
    // Binds the parameters in a new child of the defining scope and runs the body; a return value
    // gives its datum, any other result of the body is the result.
    virtual ZDMPValueRef invokeWithEvaluatedArguments(ZDMPValues arguments, Error* error);
    // invokeWithArguments for a caller that reads the result as a number: when the body ends by
    // returning arithmetic or a comparison over numbers, its double comes in `number` (result
    // nullptr), counted the same, without a value made to carry it.
    ZDMPValueRef invokeForNumber(ZDMPValues arguments, const ZDMPScopeRef& scope, Error* error,
                                 double* number);
    // invokeForNumber with the two numbers a and b, for a comparator whose body is worked out on
    // doubles (see callNumerically): false, with nothing counted or done, when the call must be
    // made the long way.
    bool orderNumbers(double a, double b, const ZDMPScopeRef& scope, double* order) const;
    // The scope a call runs the body in: a child of the defining scope holding the parameters.
    ZDMPScopeRef makeCallScope(ZDMPValues arguments) const;
    // The body planned on numbers (see ZDMPPlannedBody), nullptr when it has another shape.
    const ZDMPPlannedBody* plannedBody() const { return plannedBody_.get(); }

    std::u16string stringValueOrError(Error*) const override { return functionName_; }
    double doubleValueOrError(Error*) const override;
    bool booleanValueOrError(Error*) const override { return true; }
    ZDMPValueRef applyWithName(const std::u16string& name, ZDMPValues arguments, const ZDMPScopeRef& scope,
                               Error* error) override;
    // Equal names, when the name is not empty: two anonymous functions are equal only to themselves.
    bool isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const override;
    // The properties and the defining scope. The body is not walked: it holds only the program's
    // own statements and literals, never a value made at run time.
    void collectReferences(ZDMPReferences& references) const override;
    void releaseReferences() override { propertyMap().removeAll(); }

  private:
    // One step of a body worked out on doubles, in postfix order: a literal or a parameter pushed,
    // or an operation on the top of the stack.
    struct NumericStep {
        ZDMPNumericPlan::Operation operation;  // none: push `literal`; variable: push `parameter`
        uint8_t parameter = 0;
        double literal = 0;
    };
    static constexpr size_t kNumericStack = 8;
    // Beyond it, parameters are bound the searching way rather than by a check growing with the
    // square of their count.
    static constexpr size_t kMaximumDistinctParameters = 8;

    ZDMPValueRef call(ZDMPValues arguments, const ZDMPScopeRef& scope, Error* error, double* number);
    ZDMPValueRef runBody(ZDMPValues arguments, Error* error, double* number);
    // Fills numericBody_ when the body is only the return of planned arithmetic or a comparison
    // over parameters and number literals.
    void planNumericBody();
    bool addNumericSteps(const ZDMPStatementValue& statement, size_t stack);
    // The short way of a call whose body numericBody_ holds: the result on doubles, counted and
    // nested as the long way would (the arguments too, in `argumentBudget`, when they are yet to
    // be evaluated). False, with nothing counted, when the call must take the long way: an
    // argument to evaluate, a parameter read that gets no number, too little budget or nesting.
    bool callNumerically(ZDMPValues arguments, ZDMPRunBudget* argumentBudget, double* out) const;
    bool hasRoomForNumericCall(ZDMPRunBudget* argumentBudget, int64_t arguments) const;
    void countNumericCall(ZDMPRunBudget* argumentBudget, int64_t arguments) const;
    // The numeric body's value, parameter i read by `parameter(i, &value)`, which answers false
    // when the parameter holds no number.
    template <class Parameter>
    bool workOutNumericBody(Parameter parameter, double* out) const;
    // The long way's result for the double a planned body came to.
    ZDMPValueRef numericResult(double value, double* number) const;

    std::u16string functionName_;
    std::vector<std::u16string> parameters_;
    ZDMPValueList statements_;
    ZDMPScopeRef definingScope_;
    // The body's last statement when it is a return of at most one value, whose value the call
    // then takes straight, without the control value a return makes; nullptr otherwise.
    const ZDMPStatementValue* finalReturn_ = nullptr;
    // Shared by the scopes of this function's calls, which all lay out the parameters alike.
    const uint64_t layout_;
    // Whether no two parameters share a name, so that each call binds them with no search.
    bool distinctParameters_ = false;
    // Empty unless the body is only `return <planned arithmetic over parameters and literals>`:
    // a call then needs no scope when the parameters it reads get numbers.
    std::vector<NumericStep> numericBody_;
    // What the return and its value count, the levels they nest, and the arguments a call needs
    // for every parameter read to have one.
    int64_t numericEvaluations_ = 0;
    int numericNesting_ = 0;
    size_t numericArguments_ = 0;
    bool numericAnswersBoolean_ = false;
    // Only when numericBody_ is empty.
    std::shared_ptr<const ZDMPPlannedBody> plannedBody_;
};
