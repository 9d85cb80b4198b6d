/*
 * Dispatches interpreter commands by their code. ZDMPHandlerTableEvaluator keeps a table from code
 * to a handler and the way its arguments are prepared; evaluateCommand finds the entry, runs it
 * into a local failure, and passes that failure on only when there is one. ZDMPFunctionEvaluator
 * instead looks the command up as a name in the scope and calls it when it is bound to a function.
 */
#include "measurement/interpreter/ZDMPCommandEvaluator.h"

#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPFunctionValue.h"
#include "measurement/interpreter/ZDMPScope.h"

ZDMPValueRef ZDMPCommandEvaluator::evaluateCommand(const std::u16string&, ZDMPValues, const ZDMPScopeRef&,
                                                   Error*) {
    // The base answers undefined to every command and never touches `error`.
    return ZDMPUndefined();
}

ZDMPHandlerTableEvaluator::ZDMPHandlerTableEvaluator(Arguments arguments,
                                                     const std::map<std::u16string, Handler>& handlers) {
    // Every handler passed in one call gets the same Arguments mode.
    for (const auto& [code, handler] : handlers) handlers_.emplace(code, Entry{handler, arguments});
}

void ZDMPHandlerTableEvaluator::addNumberHandlers(const std::map<std::u16string, NumberHandler>& handlers) {
    // `at` requires each code to be registered already by the constructor; this step attaches
    // number handlers and never adds codes.
    for (const auto& [code, numbers] : handlers) handlers_.at(code).numbers = numbers;
}

std::vector<std::u16string> ZDMPHandlerTableEvaluator::allSupportedCommands() const {
    std::vector<std::u16string> codes;
    for (const auto& entry : handlers_) codes.push_back(entry.first);
    return codes;
}

const ZDMPHandlerTableEvaluator::Entry* ZDMPHandlerTableEvaluator::entryFor(
    const std::u16string& command) const {
    const auto found = handlers_.find(command);
    // The pointer refers into the table and stays valid only while the table is unchanged.
    return found == handlers_.end() ? nullptr : &found->second;
}

ZDMPValueRef ZDMPHandlerTableEvaluator::evaluateCommand(const std::u16string& command, ZDMPValues arguments,
                                                        const ZDMPScopeRef& scope, Error* error) {
    const Entry* entry = entryFor(command);
    // An unknown command answers undefined and leaves `error` untouched.
    if (!entry) return ZDMPUndefined();
    Error failure;
    ZDMPValueRef result = run(*entry, arguments, scope, &failure);
    if (!ZDMPFailed(failure)) return result;
    // The caller's error is written only on failure, so a successful command leaves it as it was.
    setError(error, std::move(failure));
    return ZDMPUndefined();
}

ZDMPValueRef ZDMPHandlerTableEvaluator::run(const Entry& entry, ZDMPValues arguments,
                                            const ZDMPScopeRef& scope, Error* error) {
    // Unevaluated handlers get the raw argument list and must evaluate it themselves.
    if (entry.arguments == Arguments::unevaluated) return entry.handler(arguments, scope, error);
    // The pair's count is checked before any argument is evaluated, so a wrong count evaluates
    // nothing.
    if (entry.arguments == Arguments::evaluatedPair && !ZDMPEvaluator::hasExactly(arguments, 2, error)) {
        return ZDMPUndefined();
    }
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, error);
    // A failed argument evaluation stops here, and the handler is not called.
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    return entry.handler(values, scope, error);
}

ZDMPValueRef ZDMPFunctionEvaluator::evaluateCommand(const std::u16string& command, ZDMPValues arguments,
                                                    const ZDMPScopeRef& scope, Error* error) {
    const ZDMPValueRef callee = scope->valueForName(command);
    auto* function = ZDMPAs<ZDMPFunctionValue>(callee);
    // A name that is not bound to a function answers undefined without an error.
    if (!function) return ZDMPUndefined();
    return function->invokeWithArguments(arguments, scope, error);
}
