#include "measurement/interpreter/ZDMPPlannedBody.h"

#include <algorithm>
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

// A number, a comparison's boolean (`boolean`, as 1 or 0), or (`value` set) any other value.
struct Result {
    double number = 0;
    ZDMPValueRef value;
    bool boolean = false;
    bool isNumber() const { return !value && !boolean; }
};

Result resultOf(ZDMPValueRef value) {
    if (value->kind() != ZDMPValueKind::number) return {0, std::move(value)};
    return {static_cast<const ZDMPNumberValue&>(*value).value(), nullptr};
}

ZDMPValueRef valueOf(Result result) {
    if (result.value) return std::move(result.value);
    return result.boolean ? ZDMPBoolean(result.number != 0) : ZDMPNumberValue::make(result.number);
}

// A condition's truth, as a value's boolean conversion gives it.
bool holds(const Result& condition, Error* error) {
    if (condition.value) return condition.value->booleanValueOrError(error);
    return !(condition.number == 0 || std::isnan(condition.number));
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
    return static_cast<const ZDMPStringValue&>(*read.arguments()[0]).ownText();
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

}  // namespace

// One call's parameters, and the scope the long way would have run it in, made when first needed.
class ZDMPPlannedFrame {
  public:
    ZDMPPlannedFrame(const ZDMPFunctionValue& function, const ZDMPPlannedBody& body, const double* parameters)
        : function_(function),
          body_(body),
          parameters_(parameters),
          budget_(function.definingScope()->budget()) {}

    // What running the body gives; `error` must be fresh.
    Result run(Error* error) {
        Result value;
        for (const ZDMPPlannedBody::Guard& guard : body_.guards_) {
            // The branch statement and its condition; when it holds, the list written in place
            // (counted, nested and charged as making the list would), then the list's return.
            if (!budget_.countEvaluation(error)) return failed();
            const ZDMPNestingGuard nesting;
            if (!nesting.entered(error)) return failed();
            const ZDMPRunBudget::Activation activation(&budget_);
            Result condition;
            if (!evaluate(*guard.condition, error, &condition)) return failed();
            const bool taken = holds(condition, error);
            if (ZDMPFailed(*error)) return failed();
            if (!taken) continue;
            if (!budget_.countEvaluation(error)) return failed();
            if (!ZDMPNestingGuard::hasRoomFor(1)) {
                ZDMPSetError(error, ZDMPErrorCode::budgetExhausted);
                return failed();
            }
            if (!ZDMPArrayValue::reserveSlots(1, error)) return failed();
            if (!budget_.countEvaluation(error)) return failed();
            const ZDMPNestingGuard returning;
            if (!returning.entered(error)) return failed();
            if (!evaluate(*guard.value, error, &value)) return failed();
            return value;
        }
        // The final return, as ZDMPCommandRegistrar::evaluateReturnedValue counts it.
        if (!budget_.countEvaluation(error)) return failed();
        const ZDMPNestingGuard nesting;
        if (!nesting.entered(error)) return failed();
        const ZDMPRunBudget::Activation activation(&budget_);
        if (!evaluate(*body_.value_, error, &value)) return failed();
        return value;
    }

  private:
    static Result failed() { return {0, ZDMPUndefined()}; }

    // Evaluates what ZDMPPlannedBody::add accepted; false with the failure in `error`.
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
        if (statement.fastPath() == &ZDMPCommandRegistrar::evaluateOperandPair)
            return pair(statement, error, out);
        return call(statement, error, out);
    }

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
    bool read(const ZDMPStatementValue& statement, const ZDMPValueRef& expression, Error* error,
              Result* out) {
        if (!ZDMPNestingGuard::hasRoomFor(1) || !budget_.hasRoomFor(2))
            return longWay(expression, error, out);
        budget_.countEvaluations(2);
        *out = {parameter(readName(statement)), nullptr};
        return true;
    }

    double workOut(const ZDMPStatementValue& statement) const {
        const Operation operation = statement.numericPlan().operation;
        if (operation == Operation::variable) return parameter(readName(statement));
        const auto operand = [&](const ZDMPValueRef& value) {
            return value->kind() == ZDMPValueKind::number
                       ? static_cast<const ZDMPNumberValue&>(*value).value()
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
        *out = {workOut(statement), nullptr, plan.answersBoolean()};
        budget_.countEvaluations(plan.evaluations);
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
        if (a.isNumber() && b.isNumber()) {
            const Operation operation = body_.operationOf(statement);
            if (operation != Operation::none) {
                *out = {ZDMPCombineNumbers(operation, a.number, b.number), nullptr};
                return true;
            }
        }
        const std::array<ZDMPValueRef, 2> operands = {valueOf(std::move(a)), valueOf(std::move(b))};
        const ZDMPHandlerTableEvaluator::Entry& entry = *statement.command().entry;
        ZDMPValueRef value = entry.numbers && operands[0]->kind() == ZDMPValueKind::number &&
                                     operands[1]->kind() == ZDMPValueKind::number
                                 ? entry.numbers(a.number, b.number)
                                 : entry.handler(operands, scope(), error);
        if (ZDMPFailed(*error)) return false;
        *out = resultOf(std::move(value));
        return true;
    }

    // Where the callee's name leads: the call's own level holds only the parameters, none of it.
    const ZDMPValueRef* callee(const ZDMPStatementValue& statement) {
        const ZDMPPlannedBody::Call& call = body_.callOf(statement);
        ZDMPScope& scope = *function_.definingScope();
        const uint64_t epoch = ZDMPScope::epoch();
        if (call.scope != scope.id() || call.epoch != epoch) {
            call.slot = scope.slotForName(statement.functionName()).value;
            call.scope = scope.id();
            call.epoch = epoch;
        }
        return call.slot;
    }

    // A call of a named function, as a call's fast path makes it: a planned callee given numbers
    // runs planned in turn, any other the long way.
    bool call(const ZDMPStatementValue& statement, Error* error, Result* out) {
        if (!budget_.countEvaluation(error)) return false;
        const ZDMPNestingGuard nesting;
        if (!nesting.entered(error)) return false;
        const ZDMPRunBudget::Activation activation(&budget_);
        const ZDMPValueRef* slot = callee(statement);
        if (!slot || !*slot || (*slot)->kind() != ZDMPValueKind::function) {
            *out = {0, ZDMPUndefined()};
            return true;
        }
        // Held for the call: the body may give the name another value meanwhile.
        const ZDMPValueRef held = *slot;
        auto& function = static_cast<ZDMPFunctionValue&>(*held);
        const ZDMPPlannedBody* body = function.plannedBody();
        if (body && typeid(function) == typeid(ZDMPFunctionValue))
            return callPlanned(function, *body, statement.arguments(), error, out);
        ZDMPValueRef value = function.invokeWithArguments(statement.arguments(), scope(), error);
        if (ZDMPFailed(*error)) return false;
        *out = resultOf(std::move(value));
        return true;
    }

    // The arguments in order, then the body: planned when every parameter gets a number, else
    // the long way with the arguments' values.
    bool callPlanned(ZDMPFunctionValue& function, const ZDMPPlannedBody& body, const ZDMPValueList& arguments,
                     Error* error, Result* out) {
        std::array<double, kMaximumArguments> numbers;
        ZDMPValueList values;  // only once an argument is no number
        for (size_t i = 0; i < arguments.size(); ++i) {
            Result argument;
            if (!evaluate(arguments[i], error, &argument)) return false;
            if (values.empty() && argument.isNumber()) {
                numbers[i] = argument.number;
                continue;
            }
            addNumbers(numbers.data(), values.empty() ? i : 0, &values);
            values.push_back(valueOf(std::move(argument)));
        }
        if (values.empty() && arguments.size() >= function.parameterNames().size()) {
            *out = ZDMPPlannedFrame(function, body, numbers.data()).run(error);
            return !ZDMPFailed(*error);
        }
        if (values.empty()) addNumbers(numbers.data(), arguments.size(), &values);
        *out = resultOf(function.invokeWithEvaluatedArguments(values, error));
        return !ZDMPFailed(*error);
    }

    static void addNumbers(const double* numbers, size_t count, ZDMPValueList* values) {
        for (size_t i = 0; i < count; ++i) values->push_back(ZDMPNumberValue::make(numbers[i]));
    }

    const ZDMPFunctionValue& function_;
    const ZDMPPlannedBody& body_;
    const double* parameters_;
    ZDMPRunBudget& budget_;
    ZDMPScopeRef scope_;
};

bool ZDMPPlannedBody::add(const ZDMPValueRef& value, const std::vector<std::u16string>& parameters,
                          int depth) {
    if (value->kind() == ZDMPValueKind::number) return true;
    const auto* statement = ZDMPAs<ZDMPStatementValue>(value);
    if (!statement || depth > kMaximumDepth) return false;
    const ZDMPNumericPlan& plan = statement->numericPlan();
    if (plan.operation == Operation::variable || plan.isArithmetic() || plan.answersBoolean())
        return readsParametersOnly(*statement, parameters);
    const auto& arguments = statement->arguments();
    if (statement->fastPath() == &ZDMPCommandRegistrar::evaluateOperandPair) {
        // The plan reads parameters from the call's arguments and callees from the defining scope:
        // a name declared or assigned in the call's scope would go unseen.
        if (ZDMPChangesItsScope(*statement)) return false;
        // What the operation's evaluator does to two numbers, when it has a way for them.
        const ZDMPNumericPlan numbers = ZDMPNumericPlanFor(
            statement->functionName(), ZDMPValueList{ZDMPNumberValue::make(0), ZDMPNumberValue::make(0)});
        combinations_.push_back({statement, statement->command().entry->numbers && numbers.isArithmetic()
                                                ? numbers.operation
                                                : Operation::none});
    } else if (ZDMPIsFunctionCall(*statement) && arguments.size() <= kMaximumArguments &&
               !isParameter(statement->functionName(), parameters)) {
        // A call's name must find the same function in every call: no parameter may hide it.
        calls_.push_back({statement});
    } else {
        return false;
    }
    for (const auto& argument : arguments)
        if (!add(argument, parameters, depth + 1)) return false;
    return true;
}

const ZDMPPlannedBody::Call& ZDMPPlannedBody::callOf(const ZDMPStatementValue& statement) const {
    size_t i = 0;
    while (calls_[i].statement != &statement) ++i;
    return calls_[i];
}

ZDMPNumericPlan::Operation ZDMPPlannedBody::operationOf(const ZDMPStatementValue& statement) const {
    size_t i = 0;
    while (combinations_[i].statement != &statement) ++i;
    return combinations_[i].operation;
}

std::unique_ptr<ZDMPPlannedBody> ZDMPPlannedBody::plan(const std::vector<std::u16string>& parameters,
                                                       const ZDMPValueList& statements) {
    if (statements.empty() || parameters.size() > kMaximumArguments) return nullptr;
    auto body = std::make_unique<ZDMPPlannedBody>();
    for (size_t i = 0; i + 1 < statements.size(); ++i) {
        const ZDMPStatementValue* branch = statementOf(statements[i], u"22", 2);
        const ZDMPStatementValue* list = branch ? statementOf(branch->arguments()[1], u"46", 1) : nullptr;
        const ZDMPStatementValue* returned = list ? statementOf(list->arguments()[0], u"36", 1) : nullptr;
        if (!returned || !body->add(branch->arguments()[0], parameters, 0) ||
            !body->add(returned->arguments()[0], parameters, 0))
            return nullptr;
        body->guards_.push_back({&branch->arguments()[0], &returned->arguments()[0]});
    }
    const ZDMPStatementValue* returned = statementOf(statements.back(), u"36", 1);
    if (!returned || !body->add(returned->arguments()[0], parameters, 0)) return nullptr;
    body->value_ = &returned->arguments()[0];
    return body;
}

// The statements before the last are held, not only compared, so that no other statement can
// take the place of one of them. The last holds this, so it is not among them.
struct ZDMPStatementValue::PlanCache {
    std::vector<std::u16string> parameters;
    ZDMPValueList earlier;
    std::shared_ptr<const ZDMPPlannedBody> body;
};

std::shared_ptr<const ZDMPPlannedBody> ZDMPPlannedBody::shared(const std::vector<std::u16string>& parameters,
                                                               const ZDMPValueList& statements) {
    const auto* last = statements.empty() ? nullptr : ZDMPAs<ZDMPStatementValue>(statements.back());
    if (!last) return plan(parameters, statements);
    std::shared_ptr<ZDMPStatementValue::PlanCache>& cache = last->planCache();
    if (cache && cache->parameters == parameters && cache->earlier.size() + 1 == statements.size() &&
        std::equal(cache->earlier.begin(), cache->earlier.end(), statements.begin()))
        return cache->body;
    cache = std::make_shared<ZDMPStatementValue::PlanCache>(ZDMPStatementValue::PlanCache{
        parameters, ZDMPValueList(statements.begin(), statements.end() - 1), plan(parameters, statements)});
    return cache->body;
}

ZDMPValueRef ZDMPPlannedBody::run(const ZDMPFunctionValue& function, const double* parameters,
                                  Error* error) const {
    return valueOf(ZDMPPlannedFrame(function, *this, parameters).run(error));
}
