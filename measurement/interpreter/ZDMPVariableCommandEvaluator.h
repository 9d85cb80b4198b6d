#pragma once
// Declarations, assignment, variable and property access, array and object literals, type-of and the
// undefined and null literals. Handlers take the evaluated arguments.
#include <cstdint>
#include <vector>

#include "measurement/interpreter/ZDMPCommandEvaluator.h"

class ZDMPVariableCommandEvaluator final : public ZDMPHandlerTableEvaluator {
  public:
    ZDMPVariableCommandEvaluator();
};

// A while loop whose condition compares numbers (ZDMPNumericPlan) and whose body and step only
// assign planned arithmetic to variables. While every variable they read holds a number, every
// assigned one exists and the budget has room for a whole iteration, the iteration is worked out on
// doubles and counted at once, as the evaluators would count it; nothing it does can fail then.
// Otherwise the iteration is left to the evaluators.
class ZDMPNumericLoop {
  public:
    enum class Step { unplanned, ended, iterated };
    // `body` null when the body's statements may change while the loop runs. Planned only when the
    // thread has room for the nesting the evaluators would reach.
    ZDMPNumericLoop(const ZDMPValueRef& condition, const ZDMPValueList* body, const ZDMPValueRef& step);
    bool planned() const { return planned_; }
    // One iteration, condition included: `ended` when the condition fails (counted), `iterated`
    // when the body and step ran, `unplanned` when nothing was done or counted.
    Step iterate(const ZDMPScope& scope);

  private:
    struct Assignment {
        const ZDMPStatementValue* statement;
        const ZDMPStatementValue* value;
    };
    const ZDMPStatementValue* condition_ = nullptr;
    std::vector<Assignment> assignments_;
    std::vector<const ZDMPStatementValue*> reads_;
    int64_t conditionEvaluations_ = 0;
    int64_t evaluations_ = 0;
    bool planned_ = false;
};

// One operation of a numeric plan on two doubles (negation reads only the first), as the evaluators
// work it out: for a caller that walks a plan over values of its own.
double ZDMPCombineNumbers(ZDMPNumericPlan::Operation operation, double a, double b);
