/*
 * Builds the one shared registrar that maps each command code to its family and, for table
 * families, to the handler entry, and evaluates statements through those resolutions. The
 * constructor registers seven families. registerEvaluator fills commands_ from each family's
 * supported codes, and a later family overwrites an earlier one. Codes found in no family resolve
 * to the function evaluator's command, so lookup never fails. Every evaluation path wraps its work
 * in evaluateCounted, and the three shortcut methods reproduce the counting, nesting and charging
 * of the general path without building the intermediate list, array or control value.
 */
#include "measurement/interpreter/ZDMPCommandRegistrar.h"

#include <array>

#include "measurement/interpreter/ZDMPArrayValue.h"
#include "measurement/interpreter/ZDMPBitwiseCommandEvaluator.h"
#include "measurement/interpreter/ZDMPComparisonCommandEvaluator.h"
#include "measurement/interpreter/ZDMPControlCommandEvaluator.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPLogicalCommandEvaluator.h"
#include "measurement/interpreter/ZDMPLoopCommandEvaluator.h"
#include "measurement/interpreter/ZDMPMathCommandEvaluator.h"
#include "measurement/interpreter/ZDMPScope.h"
#include "measurement/interpreter/ZDMPVariableCommandEvaluator.h"
#include "platform/foundation/SharedInstance.h"

namespace {

// Holds no per-run state, so it outlives every test reset as it would a process. Statements keep
// pointers into it.
constinit SharedInstance<ZDMPCommandRegistrar> sharedRegistrar(TestReset::keep);

// One statement's evaluation around `work`: counted first (code 18 past the budget, nothing done),
// one level deeper, with the scope's budget charged for what the work makes.
template <class Work>
ZDMPValueRef evaluateCounted(const ZDMPScopeRef& scope, Error* error, Work work) {
    // The count comes before the nesting level, so a statement the budget refuses enters no level
    // and runs nothing.
    ZDMPRunBudget& budget = scope->budget();
    if (!budget.countEvaluation(error)) return ZDMPUndefined();
    // The guard lives until `work` returns, so statements nested inside the work see one level
    // more.
    const ZDMPNestingGuard nesting;
    if (!nesting.entered(error)) return ZDMPUndefined();
    // The activation spans the work, so what it allocates is charged to this scope's budget.
    const ZDMPRunBudget::Activation activation(&budget);
    return work();
}

}  // namespace

std::shared_ptr<ZDMPCommandRegistrar> ZDMPCommandRegistrar::sharedInstance() {
    return sharedRegistrar.get();
}

const ZDMPCommand& ZDMPResolveCommand(const std::u16string& code) {
    // Never destroyed: the worker queue may still run a program while the process exits.
    static const auto* registrar =
        new std::shared_ptr<ZDMPCommandRegistrar>(ZDMPCommandRegistrar::sharedInstance());
    // Never fails: an unknown code yields the function command.
    return (*registrar)->commandFor(code);
}

// functionEvaluator_ is declared before functionCommand_, so its pointer is already set when
// functionCommand_ is built from it.
ZDMPCommandRegistrar::ZDMPCommandRegistrar()
    : functionEvaluator_(std::make_shared<ZDMPFunctionEvaluator>()),
      functionCommand_{functionEvaluator_.get(), nullptr} {
    // Registration order decides ownership: a code offered by two families goes to the one
    // registered later.
    registerEvaluator(std::make_shared<ZDMPBitwiseCommandEvaluator>());
    registerEvaluator(std::make_shared<ZDMPComparisonCommandEvaluator>());
    registerEvaluator(std::make_shared<ZDMPControlCommandEvaluator>());
    registerEvaluator(std::make_shared<ZDMPLogicalCommandEvaluator>());
    registerEvaluator(std::make_shared<ZDMPLoopCommandEvaluator>());
    registerEvaluator(std::make_shared<ZDMPMathCommandEvaluator>());
    registerEvaluator(std::make_shared<ZDMPVariableCommandEvaluator>());
}

void ZDMPCommandRegistrar::registerEvaluator(const std::shared_ptr<ZDMPCommandEvaluator>& evaluator) {
    evaluators_.push_back(evaluator);
    // Families without a table get a null entry, so their statements go through the virtual
    // evaluateCommand.
    const auto* table = dynamic_cast<const ZDMPHandlerTableEvaluator*>(evaluator.get());
    for (const auto& command : evaluator->allSupportedCommands())
        commands_[command] = ZDMPCommand{evaluator.get(), table ? table->entryFor(command) : nullptr};
}

const ZDMPCommand& ZDMPCommandRegistrar::commandFor(const std::u16string& command) const {
    const auto found = commands_.find(command);
    // The fallback has a null entry, so the code is handed to the function evaluator as a name.
    return found == commands_.end() ? functionCommand_ : found->second;
}

ZDMPCommandEvaluator& ZDMPCommandRegistrar::evaluatorFor(const std::u16string& command) const {
    return *commandFor(command).evaluator;
}

ZDMPValueRef ZDMPCommandRegistrar::evaluateStatement(const ZDMPValueRef& value, const ZDMPScopeRef& scope,
                                                     Error* error) const {
    const auto* statement = ZDMPAs<ZDMPStatementValue>(value);
    if (statement) return evaluateCommandStatement(*statement, scope, error);
    // A non-statement is a value already: it costs one evaluation but enters no level and charges
    // nothing. A null value yields undefined.
    if (!scope->budget().countEvaluation(error)) return ZDMPUndefined();
    return value ? value : ZDMPUndefined();
}

ZDMPValueRef ZDMPCommandRegistrar::evaluateCommandStatement(const ZDMPStatementValue& statement,
                                                            const ZDMPScopeRef& scope, Error* error) {
    return evaluateCounted(scope, error, [&]() -> ZDMPValueRef {
        // The evaluator writes to a fresh error. Whatever it returns is replaced by undefined once
        // that error records a failure.
        const ZDMPFreshError fresh(error);
        const ZDMPCommand& command = statement.command();
        // With a table entry the handler runs directly, with no second lookup by code.
        ZDMPValueRef result =
            command.entry
                ? ZDMPHandlerTableEvaluator::run(*command.entry, statement.arguments(), scope, fresh)
                : command.evaluator->evaluateCommand(statement.functionName(), statement.arguments(), scope,
                                                     fresh);
        if (fresh.failed()) return ZDMPUndefined();
        return result;
    });
}

ZDMPValueRef ZDMPCommandRegistrar::evaluateOperandPair(const ZDMPStatementValue& statement,
                                                       const ZDMPScopeRef& scope, Error* error) {
    // Handlers expect a fresh error out-parameter: any other takes the evaluator's way.
    if (!error || ZDMPFailed(*error)) return evaluateCommandStatement(statement, scope, error);
    return evaluateCounted(scope, error, [&]() -> ZDMPValueRef {
        std::array<ZDMPValueRef, 2> operands;
        // Operands are evaluated in order. A failure in the first means the second is never
        // evaluated.
        for (size_t i = 0; i < operands.size(); ++i) {
            operands[i] = ZDMPEvaluator::evaluateStatement(statement.arguments()[i], scope, error);
            if (ZDMPFailed(*error)) return ZDMPUndefined();
        }
        // The statement's command must have a table entry, since it is dereferenced unchecked.
        const ZDMPHandlerTableEvaluator::Entry& entry = *statement.command().entry;
        // The number path applies only when both operands are numbers, such as 3 and 4. A number
        // and a string go to the general handler. Number handlers cannot fail, so no error check
        // follows them.
        if (entry.numbers && operands[0]->kind() == ZDMPValueKind::number &&
            operands[1]->kind() == ZDMPValueKind::number) {
            return entry.numbers(static_cast<const ZDMPNumberValue&>(*operands[0]).value(),
                                 static_cast<const ZDMPNumberValue&>(*operands[1]).value());
        }
        ZDMPValueRef result = entry.handler(operands, scope, error);
        if (ZDMPFailed(*error)) return ZDMPUndefined();
        return result;
    });
}

ZDMPArgumentValues ZDMPCommandRegistrar::evaluateLiteralElements(const ZDMPStatementValue& statement,
                                                                 const ZDMPScopeRef& scope, Error* error) {
    // Stays empty on every failure path.
    ZDMPArgumentValues elements(0);
    // Most method calls pass none: the count and the level it would enter, without the work.
    if (statement.arguments().empty()) {
        // With no arguments nothing is charged for slots. Only the count and a check for one level
        // of room are made, without entering it. A refused count has already set the error.
        if (scope->budget().countEvaluation(error) && !ZDMPNestingGuard::hasRoomFor(1))
            ZDMPSetError(error, ZDMPErrorCode::budgetExhausted);
        return elements;
    }
    // The undefined result is discarded, and the elements travel out through the captured vector.
    // The slots the array would hold are reserved inside the activation, so they are charged like
    // a real array.
    evaluateCounted(scope, error, [&] {
        elements = ZDMPEvaluator::evaluateArguments(statement.arguments(), scope, error);
        if (!ZDMPFailed(*error)) ZDMPArrayValue::reserveSlots(static_cast<double>(elements.size()), error);
        return ZDMPUndefined();
    });
    return elements;
}

ZDMPValueRef ZDMPCommandRegistrar::evaluateReturnedValue(const ZDMPStatementValue& statement,
                                                         const ZDMPScopeRef& scope, Error* error,
                                                         double* number) {
    return evaluateCounted(scope, error, [&]() -> ZDMPValueRef {
        // A return with no argument hands back undefined, after being counted like any other.
        if (statement.arguments().empty()) return ZDMPUndefined();
        const auto* returned = ZDMPAs<ZDMPStatementValue>(statement.arguments()[0]);
        // The numeric path is tried only for a statement argument when `number` is given. On
        // success the result sits in *number and nullptr is returned. Otherwise the argument is
        // evaluated the ordinary way.
        if (number && returned && ZDMPEvaluateNumerically(*returned, scope, error, number)) return nullptr;
        ZDMPValueRef value = ZDMPEvaluator::evaluateStatement(statement.arguments()[0], scope, error);
        if (ZDMPFailed(*error)) return ZDMPUndefined();
        return value;
    });
}
