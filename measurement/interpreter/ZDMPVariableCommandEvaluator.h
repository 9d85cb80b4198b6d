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

// A while loop whose condition compares numbers (ZDMPNumericPlan) and whose step assigns planned
// arithmetic to a variable. When the body too only assigns planned arithmetic, while every variable
// they read holds a number, every assigned one exists and the budget has room for a whole
// iteration, the iteration is worked out on doubles and counted at once, as the evaluators would
// count it; nothing it does can fail then. A body with other statements runs them for their effect
// in order, and each planned assignment among them, and the step, on doubles when it can. Whatever
// cannot take the short way is left to the evaluators.
class ZDMPNumericLoop {
  public:
    enum class Step { unplanned, ended, iterated };
    // `body` null when the body's statements may change while the loop runs. Planned only when the
    // thread has room for the nesting the evaluators would reach.
    ZDMPNumericLoop(const ZDMPValueRef& condition, const ZDMPValueList* body, const ZDMPValueRef& step);
    bool planned() const { return planned_; }
    // One iteration or more, condition included (a body all planned runs on for as long as it can
    // without the caller): `ended` when the condition fails (counted) or the body ends the loop (a
    // failure in `error`; a return in `result`, else undefined there), `iterated` when the body and
    // step ran, `unplanned` when nothing was done or counted.
    Step iterate(const ZDMPScopeRef& scope, Error* error, ZDMPValueRef* result);

  private:
    struct Assignment {
        const ZDMPStatementValue* statement;
        const ZDMPStatementValue* value;
    };
    // A statement of a body that is not all planned: `value` null when it is no planned assignment.
    struct Part {
        const ZDMPValueRef* statement;
        Assignment assignment;
    };
    Step iterateMixed(const ZDMPScopeRef& scope, Error* error, ZDMPValueRef* result) const;

    const ZDMPStatementValue* condition_ = nullptr;
    std::vector<Assignment> assignments_;
    std::vector<const ZDMPStatementValue*> reads_;
    std::vector<Part> parts_;
    const ZDMPValueRef* step_ = nullptr;
    int64_t conditionEvaluations_ = 0;
    int64_t evaluations_ = 0;
    bool planned_ = false;
};

// One operation of a numeric plan on two doubles (negation reads only the first), as the evaluators
// work it out: for a caller that walks a plan over values of its own.
double ZDMPCombineNumbers(ZDMPNumericPlan::Operation operation, double a, double b);

// Whether the statement calls a named function (a code no command family claims) by its fast path.
bool ZDMPIsFunctionCall(const ZDMPStatementValue& statement);

// Whether the statement declares or assigns a name it computes (a "3", "41" or "52" whose first
// argument is evaluated): it then changes the scope it runs in, which no plan over a call's
// parameters can see.
bool ZDMPChangesItsScope(const ZDMPStatementValue& statement);

// For tests that hold the shorter ways against the evaluators: statements and functions made on
// this thread while it is off take none of them (no numeric plan, no fast path, no planned body), so
// a program converted and run then goes the evaluators' way only. On by default.
void ZDMPSetShortWaysEnabled(bool enabled);
bool ZDMPShortWaysEnabled();
