/*
 * Evaluates statements and argument lists. A statement takes its own fast path when it has one,
 * and otherwise goes to the command registrar. Any other value counts as one evaluation and is
 * itself. A statement list runs every entry but the last for effect and only the last for its
 * value, stopping at a failure or a control value.
 */
#include "measurement/interpreter/ZDMPEvaluator.h"

#include "measurement/interpreter/ZDMPCommandRegistrar.h"

ZDMPValueRef ZDMPEvaluator::evaluateCommand(const ZDMPValueRef& value, const ZDMPScopeRef& scope,
                                            Error* error) {
    const auto& statement = static_cast<const ZDMPStatementValue&>(*value);
    // A statement without a fast path falls back to the registrar's general dispatch.
    if (const ZDMPFastPath fastPath = statement.fastPath()) return fastPath(statement, scope, error);
    return ZDMPCommandRegistrar::evaluateCommandStatement(statement, scope, error);
}

ZDMPValueRef ZDMPEvaluator::evaluateForEffect(const ZDMPValueRef& value, const ZDMPScopeRef& scope,
                                              Error* error) {
    if (value->kind() != ZDMPValueKind::statement) return evaluateStatement(value, scope, error);
    const auto& statement = static_cast<const ZDMPStatementValue&>(*value);
    // The effect path lets a statement skip building a value nobody reads; without one it is
    // evaluated as usual.
    if (const ZDMPFastPath effectPath = statement.effectPath()) return effectPath(statement, scope, error);
    return ZDMPCommandRegistrar::evaluateCommandStatement(statement, scope, error);
}

ZDMPValueRef ZDMPEvaluator::executeStatements(ZDMPValues statements, const ZDMPScopeRef& scope,
                                              Error* error) {
    if (statements.empty()) return ZDMPUndefined();
    ZDMPFreshError fresh(error);
    // Example: for three statements, the first two run for effect and only the third is evaluated
    // for its value; a control value from the first two is returned without the third being run.
    ZDMPValueRef result = runStatements({statements.data(), statements.size() - 1}, scope, fresh);
    if (fresh.failed()) return ZDMPUndefined();
    if (result->kind() == ZDMPValueKind::control) return result;
    result = evaluateStatement(statements.back(), scope, fresh);
    if (fresh.failed()) return ZDMPUndefined();
    return result;
}

ZDMPValueRef ZDMPEvaluator::runStatements(ZDMPValues statements, const ZDMPScopeRef& scope, Error* error) {
    ZDMPFreshError fresh(error);
    for (const auto& statement : statements) {
        ZDMPValueRef result = evaluateForEffect(statement, scope, fresh);
        if (fresh.failed()) return ZDMPUndefined();
        if (result->kind() == ZDMPValueKind::control) return result;
    }
    return ZDMPUndefined();
}

ZDMPArgumentValues ZDMPEvaluator::evaluateArguments(ZDMPValues arguments, const ZDMPScopeRef& scope,
                                                    Error* error) {
    ZDMPFreshError fresh(error);
    // The constructor takes a capacity, not a size: up to four values stay inline, and five or
    // more are reserved on the heap once.
    ZDMPArgumentValues values(arguments.size());
    // Arguments marked by a live ZDMPEvaluatedValues guard are only counted, so a statement among
    // values already evaluated is not run a second time.
    const bool evaluated = ZDMPEvaluatedValues::areMarked(arguments);
    for (const auto& argument : arguments) {
        values.push_back(evaluated ? evaluatePlainValue(argument, scope, fresh)
                                   : evaluateStatement(argument, scope, fresh));
        if (fresh.failed()) break;
    }
    return values;
}

bool ZDMPEvaluator::hasExactly(ZDMPValues arguments, size_t n, Error* error) {
    if (arguments.size() == n) return true;
    ZDMPSetError(error, ZDMPErrorCode::wrongArgumentCount);
    return false;
}

bool ZDMPEvaluator::hasAtLeast(ZDMPValues arguments, size_t n, Error* error) {
    if (arguments.size() >= n) return true;
    ZDMPSetError(error, ZDMPErrorCode::wrongArgumentCount);
    return false;
}

bool ZDMPEvaluator::hasAtMost(ZDMPValues arguments, size_t n, Error* error) {
    if (arguments.size() <= n) return true;
    ZDMPSetError(error, ZDMPErrorCode::wrongArgumentCount);
    return false;
}
