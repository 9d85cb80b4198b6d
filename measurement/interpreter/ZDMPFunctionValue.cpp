#include "measurement/interpreter/ZDMPFunctionValue.h"

#include <limits>

#include "measurement/interpreter/ZDMPCommandRegistrar.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPScope.h"

ZDMPFunctionValue::ZDMPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                                     ZDMPValueList statements, ZDMPScopeRef definingScope)
    : ZDMPTrackedValue(ZDMPValueKind::function),
      functionName_(std::move(functionName)),
      parameters_(std::move(parameterNames)),
      statements_(std::move(statements)),
      definingScope_(std::move(definingScope)),
      layout_(ZDMPScope::newLayout()) {
    // A long list takes the searching way rather than a check growing with its square.
    distinctParameters_ = parameters_.size() <= 8;
    for (size_t i = 0; i < parameters_.size() && distinctParameters_; ++i)
        for (size_t j = 0; j < i; ++j)
            distinctParameters_ = distinctParameters_ && parameters_[i] != parameters_[j];
    if (statements_.empty()) return;
    const auto* last = ZDMPAs<ZDMPStatementValue>(statements_.back());
    if (last && last->functionName() == u"36" && last->arguments().size() <= 1) finalReturn_ = last;
}

ZDMPValueRef ZDMPFunctionValue::invokeWithArguments(ZDMPValues arguments, const ZDMPScopeRef& scope,
                                                    Error* error) {
    return call(arguments, scope, error, nullptr);
}

ZDMPValueRef ZDMPFunctionValue::invokeForNumber(ZDMPValues arguments, const ZDMPScopeRef& scope, Error* error,
                                                double* number) {
    // Only a body of statements can end in a return; other functions have their own invocation.
    if (!finalReturn_) return invokeWithArguments(arguments, scope, error);
    return call(arguments, scope, error, number);
}

ZDMPValueRef ZDMPFunctionValue::call(ZDMPValues arguments, const ZDMPScopeRef& scope, Error* error,
                                     double* number) {
    // Every call passes here: the caller's fresh error takes the failure, no Error of our own made.
    const ZDMPFreshError failure(error);
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, failure);
    if (failure.failed()) return ZDMPUndefined();
    return number ? runBody(values, error, number) : invokeWithEvaluatedArguments(values, error);
}

namespace {

// A body's result as the call's: a return gives its datum, anything else is itself.
ZDMPValueRef returnedData(const ZDMPValueRef& result) {
    const auto* control = ZDMPAs<ZDMPControlValue>(result);
    if (control && control->controlType() == ZDMPControlValue::Type::returnType) return control->data();
    return result;
}

}  // namespace

ZDMPValueRef ZDMPFunctionValue::invokeWithEvaluatedArguments(ZDMPValues arguments, Error* error) {
    return runBody(arguments, error, nullptr);
}

ZDMPValueRef ZDMPFunctionValue::runBody(ZDMPValues arguments, Error* error, double* number) {
    const ZDMPScopeRef callScope = ZDMPScope::initWithParentScope(definingScope_);
    for (size_t i = 0; i < parameters_.size(); ++i) {
        const ZDMPValueRef& argument = i < arguments.size() ? arguments[i] : ZDMPUndefined();
        if (distinctParameters_)
            callScope->addParameter(argument, parameters_[i]);
        else
            callScope->addValue(argument, parameters_[i]);
    }
    callScope->setLayout(layout_);
    const ZDMPFreshError failure(error);
    if (finalReturn_) {
        ZDMPValueRef result =
            ZDMPEvaluator::runStatements({statements_.data(), statements_.size() - 1}, callScope, failure);
        // What ends the body early is handled as any body's result; else the final return's value
        // is the call's, even a control value it carries.
        if (!failure.failed() && result->kind() != ZDMPValueKind::control)
            return ZDMPCommandRegistrar::evaluateReturnedValue(*finalReturn_, callScope, failure, number);
        if (failure.failed()) return ZDMPUndefined();
        return returnedData(result);
    }
    ZDMPValueRef result = ZDMPEvaluator::executeStatements(statements_, callScope, failure);
    if (failure.failed()) return result;
    return returnedData(result);
}

double ZDMPFunctionValue::doubleValueOrError(Error*) const {
    return std::numeric_limits<double>::quiet_NaN();
}

ZDMPValueRef ZDMPFunctionValue::applyWithName(const std::u16string& name, ZDMPValues arguments,
                                              const ZDMPScopeRef& scope, Error* error) {
    return applyProperty(*this, name, arguments, scope, error);
}

bool ZDMPFunctionValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    if (this == &other) return true;
    const auto* function = dynamic_cast<const ZDMPFunctionValue*>(&other);
    return function && !functionName_.empty() && function->functionName_ == functionName_;
}

void ZDMPFunctionValue::collectReferences(ZDMPReferences& references) const {
    propertyMap().collectValues(references.values);
    references.scopes.push_back(definingScope_.get());
}
