#pragma once
// Routes every statement to the family owning its command code. One shared instance, read-only
// after it is made; a code registered twice goes to the later evaluator.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "measurement/interpreter/ZDMPCommandEvaluator.h"
#include "measurement/interpreter/ZDMPEvaluator.h"

class ZDMPCommandRegistrar {
  public:
    static std::shared_ptr<ZDMPCommandRegistrar> sharedInstance();
    ZDMPCommandRegistrar();

    void registerEvaluator(const std::shared_ptr<ZDMPCommandEvaluator>& evaluator);
    // Evaluators always receive a fresh error out-parameter, so they can test it after each step.
    ZDMPValueRef evaluateStatement(const ZDMPValueRef& value, const ZDMPScopeRef& scope, Error* error) const;
    // The same for a statement, always through its command's evaluator (never its fast path). The
    // statement found its command when it was made, so this needs no registrar.
    static ZDMPValueRef evaluateCommandStatement(const ZDMPStatementValue& statement,
                                                 const ZDMPScopeRef& scope, Error* error);
    // A statement of two operands whose family evaluates them: what evaluateCommandStatement does,
    // without gathering the operands in a list first.
    static ZDMPValueRef evaluateOperandPair(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope,
                                            Error* error);
    // The elements of an array literal statement ("7"), evaluated, counted and charged exactly as
    // evaluating the statement would, without making the array: for callers that only pass the
    // elements on. `error` must be fresh.
    static ZDMPArgumentValues evaluateLiteralElements(const ZDMPStatementValue& statement,
                                                      const ZDMPScopeRef& scope, Error* error);
    // The value a return statement ("36", at most one argument) hands back, counted, nested and
    // charged exactly as evaluating the statement would, without the control value that carries it:
    // for a body whose last statement is its return. `error` must be fresh. Given `number`, a value
    // of arithmetic or a comparison over numbers comes there as a double instead (result nullptr).
    static ZDMPValueRef evaluateReturnedValue(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope,
                                              Error* error, double* number = nullptr);
    // The evaluator a statement of `command` goes to.
    ZDMPCommandEvaluator& evaluatorFor(const std::u16string& command) const;
    // Where a statement of `command` goes, as statements keep it.
    const ZDMPCommand& commandFor(const std::u16string& command) const;

  private:
    std::vector<std::shared_ptr<ZDMPCommandEvaluator>> evaluators_;
    std::unordered_map<std::u16string, ZDMPCommand> commands_;
    std::shared_ptr<ZDMPFunctionEvaluator> functionEvaluator_;
    ZDMPCommand functionCommand_;
};
