/*
 * Calls a script function by one of three routes: a numeric body worked out on a fixed stack of
 * doubles, when the body is only a return of arithmetic or a comparison over parameters and
 * literals; a shared planned body, when every argument is a number; or the long way, which binds
 * the parameters in a child of the defining scope and runs the statements. The constructor decides
 * once which routes apply. call evaluates the arguments in the caller's scope and then reaches
 * runBody, while invokeForNumber and orderNumbers let a caller take the double directly. The short
 * routes count evaluations and nesting against the defining scope's budget as the long way would,
 * and count nothing when they give up.
 */
#include "measurement/interpreter/ZDMPFunctionValue.h"

#include <algorithm>
#include <array>
#include <limits>

#include "measurement/interpreter/ZDMPCommandRegistrar.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPPlannedBody.h"
#include "measurement/interpreter/ZDMPScope.h"
#include "measurement/interpreter/ZDMPVariableCommandEvaluator.h"

ZDMPFunctionValue::ZDMPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                                     ZDMPValueList statements, ZDMPScopeRef definingScope)
    : ZDMPTrackedValue(ZDMPValueKind::function, sizeof(ZDMPFunctionValue)),
      functionName_(std::move(functionName)),
      parameters_(std::move(parameterNames)),
      statements_(std::move(statements)),
      definingScope_(std::move(definingScope)),
      layout_(ZDMPScope::newLayout()) {
    // The storage charged is the name's text, the capacity of the parameter and statement vectors,
    // and each parameter name's text, added to what the value already counts as its own.
    size_t held = ZDMPStringValue::textStorage(functionName_) +
                  parameters_.capacity() * sizeof(std::u16string) +
                  statements_.capacity() * sizeof(ZDMPValueRef);
    for (const auto& name : parameters_) held += ZDMPStringValue::textStorage(name);
    rechargeOwnStorage(ownStorage() + held);
    // With short ways off, distinctParameters_ stays false, so no numeric or planned body is made
    // and every parameter is bound with addValue.
    const bool shortWays = ZDMPShortWaysEnabled();
    distinctParameters_ = shortWays && parameters_.size() <= kMaximumDistinctParameters;
    // A pairwise check whose cost grows with the square of the count, hence the cap: for (a, b, a)
    // it fails at i = 2, j = 0.
    for (size_t i = 0; i < parameters_.size() && distinctParameters_; ++i)
        for (size_t j = 0; j < i; ++j)
            distinctParameters_ = distinctParameters_ && parameters_[i] != parameters_[j];
    if (statements_.empty() || !shortWays) return;
    const auto* last = ZDMPAs<ZDMPStatementValue>(statements_.back());
    // finalReturn_ is taken only from the last statement with at most one argument; it points into
    // statements_, which this value holds for its whole life.
    if (last && last->functionName() == u"36" && last->arguments().size() <= 1) finalReturn_ = last;
    planNumericBody();
    // The planned body is made only when no numeric one could be, so at most one of the two is
    // ever set.
    if (numericBody_.empty() && distinctParameters_ && definingScope_)
        plannedBody_ = ZDMPPlannedBody::shared(parameters_, statements_);
}

ZDMPFunctionValue::~ZDMPFunctionValue() {
    ZDMPReleaseLater(definingScope_);
    ZDMPReleaseHandedOver();
}

void ZDMPFunctionValue::planNumericBody() {
    // The parameters must be bound the same way each call (distinct names) in a scope of the runtime
    // whose budget the body counts against.
    if (!finalReturn_ || statements_.size() != 1 || finalReturn_->arguments().size() != 1 ||
        !distinctParameters_ || !definingScope_)
        return;
    const auto* returned = ZDMPAs<ZDMPStatementValue>(finalReturn_->arguments()[0]);
    if (!returned) return;
    const ZDMPNumericPlan& plan = returned->numericPlan();
    if (!plan.isArithmetic() && !plan.answersBoolean()) return;
    // A partial step list is cleared, so numericBody_ is either complete or empty, which is the
    // test every short route makes.
    if (!addNumericSteps(*returned, 0)) {
        numericBody_.clear();
        return;
    }
    // The return statement, then its value one level deeper.
    numericEvaluations_ = 1 + plan.evaluations;
    numericNesting_ = 1 + plan.depth;
    numericAnswersBoolean_ = plan.answersBoolean();
}

// Appends the steps of `statement`, whose value lands at `stack` on the stack; false when it reads
// a name that is no parameter or needs more stack than there is.
bool ZDMPFunctionValue::addNumericSteps(const ZDMPStatementValue& statement, size_t stack) {
    // `stack` is the slot this statement's value lands in, and operand i lands at stack + i; a
    // slot at kNumericStack or beyond would overrun the fixed array in workOutNumericBody.
    if (stack >= kNumericStack) return false;
    const ZDMPNumericPlan::Operation operation = statement.numericPlan().operation;
    if (operation == ZDMPNumericPlan::Operation::variable) {
        // The first parameter with the name gives the index, and numericArguments_ grows to cover
        // it: a read of the third parameter needs at least 3 arguments.
        const auto& name = static_cast<const ZDMPStringValue&>(*statement.arguments()[0]).value();
        for (size_t i = 0; i < parameters_.size(); ++i) {
            if (parameters_[i] != name) continue;
            numericBody_.push_back({operation, static_cast<uint8_t>(i)});
            numericArguments_ = std::max(numericArguments_, i + 1);
            return true;
        }
        return false;
    }
    // Operands are emitted in order and then the operation, so (a - 2) * b becomes a, 2, -, b, *
    // in postfix order.
    for (size_t i = 0; i < statement.arguments().size(); ++i) {
        const ZDMPValueRef& operand = statement.arguments()[i];
        if (operand->kind() == ZDMPValueKind::number) {
            if (stack + i >= kNumericStack) return false;
            // A program's literal is held by its statement as long as the body is: never changed.
            numericBody_.push_back(
                {ZDMPNumericPlan::Operation::none, 0, static_cast<const ZDMPNumberValue&>(*operand).value()});
        } else if (!addNumericSteps(static_cast<const ZDMPStatementValue&>(*operand), stack + i)) {
            return false;
        }
    }
    numericBody_.push_back({operation});
    return true;
}

bool ZDMPFunctionValue::hasRoomForNumericCall(ZDMPRunBudget* argumentBudget, int64_t arguments) const {
    ZDMPRunBudget& body = definingScope_->budget();
    // When the arguments and the body draw on one budget, a single check covers their sum, since
    // two separate checks could each pass while the total does not fit. A null argumentBudget
    // means the arguments were evaluated already and cost nothing here.
    const bool room = argumentBudget == &body ? body.hasRoomFor(arguments + numericEvaluations_)
                                              : (!argumentBudget || argumentBudget->hasRoomFor(arguments)) &&
                                                    body.hasRoomFor(numericEvaluations_);
    return room && ZDMPNestingGuard::hasRoomFor(numericNesting_);
}

void ZDMPFunctionValue::countNumericCall(ZDMPRunBudget* argumentBudget, int64_t arguments) const {
    if (argumentBudget) argumentBudget->countEvaluations(arguments);
    definingScope_->budget().countEvaluations(numericEvaluations_);
}

template <class Parameter>
bool ZDMPFunctionValue::workOutNumericBody(Parameter parameter, double* out) const {
    // The array is left uninitialised; planning keeps every operation popping only what was pushed
    // and every slot below kNumericStack.
    std::array<double, kNumericStack> stack;
    size_t top = 0;
    for (const NumericStep& step : numericBody_) {
        switch (step.operation) {
            case ZDMPNumericPlan::Operation::none:
                stack[top++] = step.literal;
                break;
            case ZDMPNumericPlan::Operation::variable:
                if (!parameter(step.parameter, &stack[top++])) return false;
                break;
            case ZDMPNumericPlan::Operation::negate:
                // Negation is unary: it replaces the top in place, with 0 as an unused second
                // operand.
                stack[top - 1] = ZDMPCombineNumbers(step.operation, stack[top - 1], 0);
                break;
            default:
                // A binary operation pops the right operand and combines it into the left: the
                // stack [5, 2] under "-" leaves [3].
                --top;
                stack[top - 1] = ZDMPCombineNumbers(step.operation, stack[top - 1], stack[top]);
        }
    }
    *out = stack[0];
    return true;
}

bool ZDMPFunctionValue::callNumerically(ZDMPValues arguments, ZDMPRunBudget* argumentBudget,
                                        double* out) const {
    // Fewer arguments than the highest parameter read would leave that parameter undefined, which
    // only the long way handles.
    if (arguments.size() < numericArguments_) return false;
    // A statement given as an argument must be evaluated, which may do anything.
    if (argumentBudget)
        for (const ZDMPValueRef& argument : arguments)
            if (argument->kind() == ZDMPValueKind::statement) return false;
    // Arguments count one evaluation each only when they come unevaluated from a call site; those
    // from runBody were counted already.
    const auto counted = argumentBudget ? static_cast<int64_t>(arguments.size()) : 0;
    if (!hasRoomForNumericCall(argumentBudget, counted)) return false;
    // Nothing is counted before the value is sure: a read that finds no number leaves it all to
    // the long way.
    const auto read = [&](size_t i, double* value) {
        const ZDMPRuntimeValue& argument = *arguments[i];
        if (argument.kind() != ZDMPValueKind::number) return false;
        *value = static_cast<const ZDMPNumberValue&>(argument).value();
        return true;
    };
    // A parameter holding no number makes the whole call fall back before anything is counted, so
    // the long way counts it once.
    if (!workOutNumericBody(read, out)) return false;
    countNumericCall(argumentBudget, counted);
    return true;
}

bool ZDMPFunctionValue::orderNumbers(double a, double b, const ZDMPScopeRef& scope, double* order) const {
    // A comparator reads at most parameters a and b.
    if (numericBody_.empty() || numericArguments_ > 2 || !hasRoomForNumericCall(&scope->budget(), 2))
        return false;
    const auto read = [&](size_t i, double* value) {
        *value = i == 0 ? a : b;
        return true;
    };
    // The reader never fails, so the result of workOutNumericBody needs no check.
    workOutNumericBody(read, order);
    // The two numbers count as two arguments evaluated at a call site, in the caller's budget.
    countNumericCall(&scope->budget(), 2);
    return true;
}

ZDMPValueRef ZDMPFunctionValue::numericResult(double value, double* number) const {
    if (number) {
        *number = value;
        // A nullptr result tells the caller the value is in *number.
        return nullptr;
    }
    // The double of a comparison becomes a boolean, with any nonzero value true.
    return numericAnswersBoolean_ ? ZDMPBoolean(value != 0) : ZDMPNumberValue::make(value);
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
    double value = 0;
    // The caller's budget is passed so that arguments still to be evaluated are counted too.
    if (!numericBody_.empty() && callNumerically(arguments, &scope->budget(), &value))
        return numericResult(value, number);
    // Every call passes here: the caller's fresh error takes the failure, no Error of our own made.
    const ZDMPFreshError failure(error);
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, failure);
    if (failure.failed()) return ZDMPUndefined();
    // A caller wanting a number goes to runBody directly, because invokeWithEvaluatedArguments has
    // no way to hand back a double.
    return number ? runBody(values, error, number) : invokeWithEvaluatedArguments(values, error);
}

namespace {

// A body's result as the call's: a return gives its datum, anything else is itself.
ZDMPValueRef returnedData(const ZDMPValueRef& result) {
    const auto* control = ZDMPAs<ZDMPControlValue>(result);
    // A return control value unwraps to its datum; any other control value passes through
    // unchanged.
    if (control && control->controlType() == ZDMPControlValue::Type::returnType) return control->data();
    return result;
}

}  // namespace

ZDMPValueRef ZDMPFunctionValue::invokeWithEvaluatedArguments(ZDMPValues arguments, Error* error) {
    return runBody(arguments, error, nullptr);
}

ZDMPValueRef ZDMPFunctionValue::runBody(ZDMPValues arguments, Error* error, double* number) {
    double value = 0;
    // The arguments are evaluated already here, so the null budget leaves them uncounted.
    if (!numericBody_.empty() && callNumerically(arguments, nullptr, &value))
        return numericResult(value, number);
    // The planned body takes doubles only; it is skipped for a call wanting a number, and
    // arguments beyond the parameters are ignored.
    if (plannedBody_ && !number && arguments.size() >= parameters_.size()) {
        std::array<double, kMaximumDistinctParameters> numbers;
        bool allNumbers = true;
        for (size_t i = 0; i < parameters_.size() && allNumbers; ++i) {
            allNumbers = arguments[i]->kind() == ZDMPValueKind::number;
            if (allNumbers) numbers[i] = static_cast<const ZDMPNumberValue&>(*arguments[i]).value();
        }
        if (allNumbers) {
            const ZDMPFreshError failure(error);
            return plannedBody_->run(*this, numbers.data(), failure);
        }
    }
    // A long computed parameter list is bound afresh by every call.
    if (parameters_.size() > kMaximumDistinctParameters && !ZDMPScope::namesFit(parameters_.size(), error))
        return ZDMPUndefined();
    const ZDMPScopeRef callScope = makeCallScope(arguments);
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
    // On failure the partial result is returned as it is, not unwrapped.
    if (failure.failed()) return result;
    return returnedData(result);
}

ZDMPScopeRef ZDMPFunctionValue::makeCallScope(ZDMPValues arguments) const {
    const ZDMPScopeRef callScope = ZDMPScope::initWithParentScope(definingScope_);
    for (size_t i = 0; i < parameters_.size(); ++i) {
        // A missing argument binds as undefined, and extra arguments are dropped.
        const ZDMPValueRef& argument = i < arguments.size() ? arguments[i] : ZDMPUndefined();
        if (distinctParameters_)
            callScope->addParameter(argument, parameters_[i]);
        else
            callScope->addValue(argument, parameters_[i]);
    }
    callScope->setLayout(layout_);
    return callScope;
}

double ZDMPFunctionValue::doubleValueOrError(Error*) const {
    // A function has no numeric value: the result is NaN and never a failure.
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
    propertyMap().collectReferences(references);
    // The defining scope is reported so that it stays reachable as long as this function is, since
    // every call's scope is a child of it.
    references.scopes.push_back(definingScope_.get());
}
