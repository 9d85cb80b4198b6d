#include "measurement/interpreter/ZDMPPlannedBody.h"

#include <array>
#include <cmath>
#include <typeinfo>

#include "measurement/interpreter/ZDMPArrayValue.h"
#include "measurement/interpreter/ZDMPCommandRegistrar.h"
#include "measurement/interpreter/ZDMPFunctionValue.h"
#include "measurement/interpreter/ZDMPScope.h"
#include "measurement/interpreter/ZDMPVariableCommandEvaluator.h"

namespace {

using Operation = ZDMPNumericPlan::Operation;

// Calls with more arguments, and trees of operations deeper than this, are not planned.
constexpr size_t kMaximumArguments = 8;
constexpr int kMaximumDepth = 32;

// A number, or (`value` set) any other value.
struct Result {
    double number = 0;
    ZDMPValueRef value;
};

Result resultOf(ZDMPValueRef value) {
    if (value->kind() != ZDMPValueKind::number) return {0, std::move(value)};
    return {static_cast<const ZDMPNumberValue&>(*value).value(), nullptr};
}

ZDMPValueRef valueOf(Result result) {
    return result.value ? std::move(result.value) : ZDMPNumberValue::make(result.number);
}

const ZDMPStatementValue* statementOf(const ZDMPValueRef& value, std::u16string_view code, size_t arguments) {
    const auto* statement = ZDMPAs<ZDMPStatementValue>(value);
    return statement && statement->functionName() == code && statement->arguments().size() == arguments
               ? statement
               : nullptr;
}

bool isParameter(const std::u16string& name, const std::vector<std::u16string>& parameters) {
    for (const auto& parameter : parameters)
        if (parameter == name) return true;
    return false;
}

const std::u16string& readName(const ZDMPStatementValue& read) {
    return static_cast<const ZDMPStringValue&>(*read.arguments()[0]).value();
}

// Whether a planned statement reads nothing but parameters.
bool readsParametersOnly(const ZDMPStatementValue& statement, const std::vector<std::u16string>& parameters) {
    if (statement.numericPlan().operation == Operation::variable)
        return isParameter(readName(statement), parameters);
    for (const auto& operand : statement.arguments()) {
        const auto* nested = ZDMPAs<ZDMPStatementValue>(operand);
        if (nested && !readsParametersOnly(*nested, parameters)) return false;
    }
    return true;
}

bool isPlannable(const ZDMPValueRef& value, const std::vector<std::u16string>& parameters, int depth) {
    if (value->kind() == ZDMPValueKind::number) return true;
    const auto* statement = ZDMPAs<ZDMPStatementValue>(value);
    if (!statement || depth > kMaximumDepth) return false;
    const ZDMPNumericPlan& plan = statement->numericPlan();
    if (plan.operation == Operation::variable || plan.isArithmetic() || plan.answersBoolean())
        return readsParametersOnly(*statement, parameters);
    const auto& arguments = statement->arguments();
    const bool pair = statement->fastPath() == &ZDMPCommandRegistrar::evaluateOperandPair;
    // A call's name must find the same function in every call: no parameter may hide it.
    const bool call = ZDMPIsFunctionCall(*statement) && arguments.size() <= kMaximumArguments &&
                      !isParameter(statement->functionName(), parameters);
    if (!pair && !call) return false;
    for (const auto& argument : arguments)
        if (!isPlannable(argument, parameters, depth + 1)) return false;
    return true;
}

// One call's parameters, and the scope the long way would have run it in, made when first needed.
class Frame {
  public:
    Frame(const ZDMPFunctionValue& function, const double* parameters)
        : function_(function), parameters_(parameters), budget_(function.definingScope()->budget()) {}
    ZDMPRunBudget& budget() const { return budget_; }

    // Evaluates what isPlannable accepted; false with the failure in `error`.
    bool evaluate(const ZDMPValueRef& expression, Error* error, Result* out) {
        if (expression->kind() == ZDMPValueKind::number) {
            if (!budget_.countEvaluation(error)) return false;
            *out = {static_cast<const ZDMPNumberValue&>(*expression).value(), nullptr};
            return true;
        }
        const auto& statement = static_cast<const ZDMPStatementValue&>(*expression);
        const ZDMPNumericPlan& plan = statement.numericPlan();
        if (plan.operation == Operation::variable) return read(statement, expression, error, out);
        if (plan.isArithmetic() || plan.answersBoolean()) return planned(statement, expression, error, out);
        if (statement.fastPath() == &ZDMPCommandRegistrar::evaluateOperandPair) return pair(statement, error, out);
        return call(statement, error, out);
    }

  private:
    const ZDMPScopeRef& scope() {
        if (scope_) return scope_;
        const size_t count = function_.parameterNames().size();
        ZDMPValueList values;
        values.reserve(count);
        for (size_t i = 0; i < count; ++i) values.push_back(ZDMPNumberValue::make(parameters_[i]));
        scope_ = function_.makeCallScope(values);
        return scope_;
    }

    double parameter(const std::u16string& name) const {
        const auto& names = function_.parameterNames();
        size_t i = 0;
        while (names[i] != name) ++i;
        return parameters_[i];
    }

    bool longWay(const ZDMPValueRef& expression, Error* error, Result* out) {
        ZDMPValueRef value = ZDMPEvaluator::evaluateStatement(expression, scope(), error);
        if (ZDMPFailed(*error)) return false;
        *out = resultOf(std::move(value));
        return true;
    }

    // A read of a parameter, as the read's fast path counts and nests it.
    bool read(const ZDMPStatementValue& statement, const ZDMPValueRef& expression, Error* error, Result* out) {
        if (!ZDMPNestingGuard::hasRoomFor(1) || !budget_.hasRoomFor(2)) return longWay(expression, error, out);
        budget_.countEvaluations(2);
        *out = {parameter(readName(statement)), nullptr};
        return true;
    }

    double workOut(const ZDMPStatementValue& statement) const {
        const Operation operation = statement.numericPlan().operation;
        if (operation == Operation::variable) return parameter(readName(statement));
        const auto operand = [&](const ZDMPValueRef& value) {
            return value->kind() == ZDMPValueKind::number ? static_cast<const ZDMPNumberValue&>(*value).value()
                                                          : workOut(static_cast<const ZDMPStatementValue&>(*value));
        };
        const double a = operand(statement.arguments()[0]);
        const double b = operation == Operation::negate ? 0 : operand(statement.arguments()[1]);
        return ZDMPCombineNumbers(operation, a, b);
    }

    // Arithmetic or a comparison over parameters, as its fast path works it out.
    bool planned(const ZDMPStatementValue& statement, const ZDMPValueRef& expression, Error* error,
                 Result* out) {
        const ZDMPNumericPlan& plan = statement.numericPlan();
        if (!budget_.hasRoomFor(plan.evaluations) || !ZDMPNestingGuard::hasRoomFor(plan.depth))
            return longWay(expression, error, out);
        const double number = workOut(statement);
        budget_.countEvaluations(plan.evaluations);
        *out = plan.answersBoolean() ? Result{0, ZDMPBoolean(number != 0)} : Result{number, nullptr};
        return true;
    }

    // Two operands evaluated in turn, then combined, as ZDMPCommandRegistrar::evaluateOperandPair does.
    bool pair(const ZDMPStatementValue& statement, Error* error, Result* out) {
        if (!budget_.countEvaluation(error)) return false;
        const ZDMPNestingGuard nesting;
        if (!nesting.entered(error)) return false;
        const ZDMPRunBudget::Activation activation(&budget_);
        Result a;
        Result b;
        if (!evaluate(statement.arguments()[0], error, &a) || !evaluate(statement.arguments()[1], error, &b))
            return false;
        const ZDMPHandlerTableEvaluator::Entry& entry = *statement.command().entry;
        if (entry.numbers && !a.value && !b.value) {
            *out = resultOf(entry.numbers(a.number, b.number));
            return true;
        }
        const std::array<ZDMPValueRef, 2> operands = {valueOf(std::move(a)), valueOf(std::move(b))};
        ZDMPValueRef value = entry.handler(operands, scope(), error);
        if (ZDMPFailed(*error)) return false;
        *out = resultOf(std::move(value));
        return true;
    }

    // A call of a named function, as a call's fast path makes it: a planned callee given numbers
    // runs planned in turn, any other the long way.
    bool call(const ZDMPStatementValue& statement, Error* error, Result* out) {
        if (!budget_.countEvaluation(error)) return false;
        const ZDMPNestingGuard nesting;
        if (!nesting.entered(error)) return false;
        const ZDMPRunBudget::Activation activation(&budget_);
        // The call's own level holds only the parameters, none of this name.
        const ZDMPValueRef callee = function_.definingScope()->valueForName(statement.functionName());
        auto* function = ZDMPAs<ZDMPFunctionValue>(callee);
        if (!function) {
            *out = {0, ZDMPUndefined()};
            return true;
        }
        ZDMPValueRef value;
        const ZDMPPlannedBody* body = function->plannedBody();
        if (!body || typeid(*function) != typeid(ZDMPFunctionValue)) {
            value = function->invokeWithArguments(statement.arguments(), scope(), error);
        } else {
            value = callPlanned(*function, *body, statement.arguments(), error);
        }
        if (ZDMPFailed(*error)) return false;
        *out = resultOf(std::move(value));
        return true;
    }

    ZDMPValueRef callPlanned(const ZDMPFunctionValue& function, const ZDMPPlannedBody& body,
                             const ZDMPValueList& arguments, Error* error) {
        std::array<Result, kMaximumArguments> results;
        for (size_t i = 0; i < arguments.size(); ++i)
            if (!evaluate(arguments[i], error, &results[i])) return ZDMPUndefined();
        const size_t count = function.parameterNames().size();
        std::array<double, kMaximumArguments> numbers;
        bool allNumbers = arguments.size() >= count;
        for (size_t i = 0; i < count && allNumbers; ++i) {
            allNumbers = !results[i].value;
            numbers[i] = results[i].number;
        }
        if (allNumbers) return body.run(function, numbers.data(), error);
        ZDMPValueList values;
        for (size_t i = 0; i < arguments.size(); ++i) values.push_back(valueOf(std::move(results[i])));
        return const_cast<ZDMPFunctionValue&>(function).invokeWithEvaluatedArguments(values, error);
    }

    const ZDMPFunctionValue& function_;
    const double* parameters_;
    ZDMPRunBudget& budget_;
    ZDMPScopeRef scope_;
};

}  // namespace

std::unique_ptr<ZDMPPlannedBody> ZDMPPlannedBody::plan(const std::vector<std::u16string>& parameters,
                                                       const ZDMPValueList& statements) {
    if (statements.empty() || parameters.size() > kMaximumArguments) return nullptr;
    auto body = std::make_unique<ZDMPPlannedBody>();
    for (size_t i = 0; i + 1 < statements.size(); ++i) {
        const ZDMPStatementValue* branch = statementOf(statements[i], u"22", 2);
        const ZDMPStatementValue* list = branch ? statementOf(branch->arguments()[1], u"46", 1) : nullptr;
        const ZDMPStatementValue* returned = list ? statementOf(list->arguments()[0], u"36", 1) : nullptr;
        if (!returned || !isPlannable(branch->arguments()[0], parameters, 0) ||
            !isPlannable(returned->arguments()[0], parameters, 0))
            return nullptr;
        body->guards_.push_back({&branch->arguments()[0], &returned->arguments()[0]});
    }
    const ZDMPStatementValue* returned = statementOf(statements.back(), u"36", 1);
    if (!returned || !isPlannable(returned->arguments()[0], parameters, 0)) return nullptr;
    body->value_ = &returned->arguments()[0];
    return body;
}

ZDMPValueRef ZDMPPlannedBody::run(const ZDMPFunctionValue& function, const double* parameters,
                                  Error* error) const {
    Frame frame(function, parameters);
    ZDMPRunBudget& budget = frame.budget();
    Result value;
    for (const Guard& guard : guards_) {
        // The branch statement, its condition, and when it holds the list written in place: counted,
        // nested and charged as making the list would, then its return.
        if (!budget.countEvaluation(error)) return ZDMPUndefined();
        const ZDMPNestingGuard nesting;
        if (!nesting.entered(error)) return ZDMPUndefined();
        const ZDMPRunBudget::Activation activation(&budget);
        Result condition;
        if (!frame.evaluate(*guard.condition, error, &condition)) return ZDMPUndefined();
        const bool holds = condition.value ? condition.value->booleanValueOrError(error)
                                           : !(condition.number == 0 || std::isnan(condition.number));
        if (ZDMPFailed(*error)) return ZDMPUndefined();
        if (!holds) continue;
        if (!budget.countEvaluation(error)) return ZDMPUndefined();
        if (!ZDMPNestingGuard::hasRoomFor(1)) return ZDMPFail(error, ZDMPErrorCode::budgetExhausted);
        if (!ZDMPArrayValue::reserveSlots(1, error)) return ZDMPUndefined();
        if (!budget.countEvaluation(error)) return ZDMPUndefined();
        const ZDMPNestingGuard returning;
        if (!returning.entered(error)) return ZDMPUndefined();
        if (!frame.evaluate(*guard.value, error, &value)) return ZDMPUndefined();
        return valueOf(std::move(value));
    }
    // The final return, as ZDMPCommandRegistrar::evaluateReturnedValue counts it.
    if (!budget.countEvaluation(error)) return ZDMPUndefined();
    const ZDMPNestingGuard nesting;
    if (!nesting.entered(error)) return ZDMPUndefined();
    const ZDMPRunBudget::Activation activation(&budget);
    if (!frame.evaluate(*value_, error, &value)) return ZDMPUndefined();
    return valueOf(std::move(value));
}
