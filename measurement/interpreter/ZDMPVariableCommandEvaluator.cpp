#include "measurement/interpreter/ZDMPVariableCommandEvaluator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "measurement/interpreter/ZDMPArrayValue.h"
#include "measurement/interpreter/ZDMPCommandRegistrar.h"
#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPFunctionValue.h"
#include "measurement/interpreter/ZDMPMathCommandEvaluator.h"
#include "measurement/interpreter/ZDMPScope.h"

namespace {

using List = ZDMPValues;
using Scope = const ZDMPScopeRef&;

const std::u16string* nameOf(const ZDMPValueRef& value) {
    const auto* string = ZDMPAs<ZDMPStringValue>(value);
    return string ? &string->ownText() : nullptr;
}

ZDMPPropertyOwner* propertyOwner(const ZDMPValueRef& value) {
    if (auto* map = ZDMPAs<ZDMPMapValue>(value)) return map;
    return ZDMPAs<ZDMPFunctionValue>(value);
}

ZDMPValueRef assignment(List values, Scope scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 2, error)) return ZDMPUndefined();
    const std::u16string* name = nameOf(values[0]);
    if (!name) return ZDMPFail(error, ZDMPErrorCode::wrongArgumentKind);
    if (!scope->hasName(*name)) return ZDMPFail(error, ZDMPErrorCode::undeclaredAssignment);
    scope->setValue(values[1], *name);
    return values[1];
}

ZDMPValueRef declaration(List values, Scope scope, Error* error) {
    for (const auto& value : values) {
        const std::u16string* name = nameOf(value);
        if (!name) return ZDMPFail(error, ZDMPErrorCode::wrongArgumentKind);
        scope->addValue(ZDMPUndefined(), *name);
    }
    return ZDMPUndefined();
}

ZDMPValueRef constantDeclaration(List values, Scope scope, Error* error) {
    if (values.size() % 2 != 0) return ZDMPFail(error, ZDMPErrorCode::wrongArgumentCount);
    for (size_t i = 0; i < values.size(); i += 2) {
        const std::u16string* name = nameOf(values[i]);
        if (!name) return ZDMPFail(error, ZDMPErrorCode::wrongArgumentKind);
        scope->addImmutableValue(values[i + 1], *name);
    }
    return ZDMPUndefined();
}

ZDMPValueRef arrayLiteral(List values, Scope, Error* error) {
    auto array = ZDMPArrayValue::initWithArray(values, error);
    return array ? ZDMPValueRef(array) : ZDMPUndefined();
}

ZDMPValueRef objectLiteral(List values, Scope, Error* error) {
    if (values.size() % 2 != 0) return ZDMPFail(error, ZDMPErrorCode::wrongArgumentCount);
    const auto map = ZDMPMapValue::make();
    for (size_t i = 0; i < values.size(); i += 2) {
        const std::u16string key = values[i]->stringValueOrError(error);
        if (ZDMPFailed(*error)) return ZDMPUndefined();
        map->setValue(values[i + 1], key);
    }
    return map;
}

ZDMPValueRef variableRead(List values, Scope scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    const std::u16string* name = nameOf(values[0]);
    if (!name) return ZDMPFail(error, ZDMPErrorCode::wrongArgumentKind);
    return scope->valueForName(*name);
}

// "length" and the one-unit string at a valid index below the length; undefined for other keys.
ZDMPValueRef stringProperty(std::u16string_view text, const ZDMPRuntimeValue& key, Error* error) {
    const std::u16string name = key.stringValueOrError(error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    if (name == u"length") return ZDMPNumberValue::make(static_cast<double>(text.size()));
    double index = 0;
    if (!ZDMPIsArrayIndex(key, &index) || index >= static_cast<double>(text.size())) return ZDMPUndefined();
    return ZDMPStringValue::make(std::u16string(1, text[static_cast<size_t>(index)]), error);
}

ZDMPValueRef propertyRead(List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 2, error)) return ZDMPUndefined();
    const ZDMPValueRef& object = values[0];
    const ZDMPRuntimeValue& key = *values[1];
    if (const auto* array = ZDMPAs<ZDMPArrayValue>(object)) return array->valueForProperty(key, error);
    if (const auto* owner = propertyOwner(object)) {
        const std::u16string name = key.stringValueOrError(error);
        if (ZDMPFailed(*error)) return ZDMPUndefined();
        return owner->valueForProperty(name);
    }
    if (const auto* string = ZDMPAs<ZDMPStringValue>(object))
        return stringProperty(string->value(), key, error);
    return ZDMPUndefined();
}

ZDMPValueRef propertyWrite(List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 3, error)) return ZDMPUndefined();
    const ZDMPValueRef& object = values[0];
    const ZDMPValueKind kind = object->kind();
    if (kind == ZDMPValueKind::null || kind == ZDMPValueKind::undefined) {
        return ZDMPFail(error, ZDMPErrorCode::propertyWriteOnNothing);
    }
    if (auto* array = ZDMPAs<ZDMPArrayValue>(object)) {
        array->setValueForProperty(values[2], *values[1], error);
        if (ZDMPFailed(*error)) return ZDMPUndefined();
    } else if (auto* owner = propertyOwner(object)) {
        const std::u16string name = values[1]->stringValueOrError(error);
        if (ZDMPFailed(*error)) return ZDMPUndefined();
        owner->setValue(values[2], name);
    }
    return values[2];
}

ZDMPValueRef typeOf(List values, Scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(values, 1, error)) return ZDMPUndefined();
    return ZDMPStringValue::make(ZDMPTypeOfName(*values[0]), error);
}

ZDMPValueRef undefinedLiteral(List, Scope, Error*) {
    return ZDMPUndefined();
}

ZDMPValueRef nullLiteral(List, Scope, Error*) {
    return ZDMPNull();
}

// The name a read or an assignment caches its slot for: its first argument, a written name.
const std::u16string& writtenName(const ZDMPStatementValue& statement) {
    return static_cast<const ZDMPStringValue&>(*statement.arguments()[0]).ownText();
}

// The name a call of a named function caches the function's slot for.
const std::u16string& calledName(const ZDMPStatementValue& statement) {
    return statement.functionName();
}

[[gnu::noinline]] ZDMPStatementValue::VariableCache& findVariableSlot(const ZDMPStatementValue& statement,
                                                                      const std::u16string& name,
                                                                      const ZDMPScope& scope,
                                                                      uint64_t epoch) {
    ZDMPStatementValue::VariableCache& cache = statement.variableCache();
    const ZDMPScope::Slot slot = const_cast<ZDMPScope&>(scope).slotForName(name);
    const bool aboveParameters = slot.value && slot.above && scope.holdsOnlyParameters();
    const uint64_t layout = slot.place >= 0 || aboveParameters ? scope.layout() : 0;
    cache = {scope.id(),
             epoch,
             slot.value,
             slot.assignable,
             layout,
             slot.place,
             aboveParameters ? scope.parentId() : 0};
    return cache;
}

// The slot of the statement's variable (`Name` of the statement) in `scope`, from the statement's
// cache while nothing has moved since it was filled.
template <const std::u16string& (*Name)(const ZDMPStatementValue&) = writtenName>
inline ZDMPStatementValue::VariableCache& variableSlot(const ZDMPStatementValue& statement,
                                                       const ZDMPScope& scope) {
    ZDMPStatementValue::VariableCache& cache = statement.variableCache();
    const uint64_t epoch = ZDMPScope::epoch();
    if (cache.scope == scope.id() && cache.epoch == epoch) [[likely]]
        return cache;
    if (cache.layout && cache.layout == scope.layout()) {
        // Another call of the same function: the parameter is where it was in the last one, and a
        // laid-out level takes every assignment.
        if (cache.place >= 0) {
            cache.scope = scope.id();
            cache.epoch = epoch;
            cache.value = const_cast<ZDMPScope&>(scope).slotAtPlace(cache.place);
            cache.assignable = true;
            return cache;
        }
        // A name above the call's scope (the function itself, a name of the defining scope): found
        // where it was while this call has declared nothing yet and no level above has changed.
        // The cache stays tied to the scope that looked it up, so that this one is checked again
        // once it declares a name of its own.
        if (cache.epoch == epoch && cache.parent == scope.parentId() && scope.holdsOnlyParameters())
            return cache;
    }
    return findVariableSlot(statement, Name(statement), scope, epoch);
}

// Counts the statement and its written name as the evaluator would, or answers false when the
// evaluator must take the statement: too little budget or nesting left to do it the short way, or
// an error out-parameter that already holds a failure.
bool countStatementAndName(const ZDMPScopeRef& scope, Error* error) {
    ZDMPRunBudget& budget = scope->budget();
    if (!error || ZDMPFailed(*error) || budget.instructionCount() + 2 > ZDMPRunBudget::kMaximumEvaluations)
        return false;
    budget.countEvaluation(error);
    budget.countEvaluation(error);
    return true;
}

ZDMPValueRef generic(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope, Error* error) {
    return ZDMPCommandRegistrar::evaluateCommandStatement(statement, scope, error);
}

using Operation = ZDMPNumericPlan::Operation;

double combine(Operation operation, double a, double b) {
    switch (operation) {
        case Operation::add:
            return a + b;
        case Operation::subtract:
            return a - b;
        case Operation::multiply:
            return a * b;
        case Operation::divide:
            return a / b;
        case Operation::remainder:
            return std::fmod(a, b);
        case Operation::less:
            return a < b;
        case Operation::notGreater:
            return a <= b;
        case Operation::greater:
            return a > b;
        case Operation::notLess:
            return a >= b;
        case Operation::equal:
            return a == b;
        case Operation::notEqual:
            return a != b;
        default:
            return -a;
    }
}

bool numericValue(const ZDMPStatementValue& statement, const ZDMPScope& scope, double* out);

// Literals and variables read in place: only nested arithmetic recurses.
inline bool operandValue(const ZDMPRuntimeValue& operand, const ZDMPScope& scope, double* out) {
    if (operand.kind() == ZDMPValueKind::number) {
        *out = static_cast<const ZDMPNumberValue&>(operand).value();
        return true;
    }
    const auto& statement = static_cast<const ZDMPStatementValue&>(operand);
    if (statement.numericPlan().operation != Operation::variable) return numericValue(statement, scope, out);
    const ZDMPValueRef* value = variableSlot(statement, scope).value;
    if (!value || (*value)->kind() != ZDMPValueKind::number) return false;
    *out = static_cast<const ZDMPNumberValue&>(**value).value();
    return true;
}

// The double a planned statement comes to; false as soon as a variable it reads holds anything but
// a number. Reading variables changes nothing, so the caller may then evaluate it all the long way.
bool numericValue(const ZDMPStatementValue& statement, const ZDMPScope& scope, double* out) {
    const Operation operation = statement.numericPlan().operation;
    if (operation == Operation::variable) return operandValue(statement, scope, out);
    double a = 0;
    double b = 0;
    if (!operandValue(*statement.arguments()[0], scope, &a)) return false;
    if (operation != Operation::negate && !operandValue(*statement.arguments()[1], scope, &b)) return false;
    *out = combine(operation, a, b);
    return true;
}

// The planned statement worked out on doubles and counted as the evaluators would count it, or false
// (nothing counted) when it must take the long way: a variable holding something else, too little
// budget or nesting left to finish it, or an error out-parameter that already holds a failure.
bool evaluateNumerically(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope, Error* error,
                         double* out) {
    const ZDMPNumericPlan& plan = statement.numericPlan();
    ZDMPRunBudget& budget = scope->budget();
    if (!error || ZDMPFailed(*error) || !budget.hasRoomFor(plan.evaluations) ||
        !ZDMPNestingGuard::hasRoomFor(plan.depth) || !numericValue(statement, *scope, out)) {
        return false;
    }
    budget.countEvaluations(plan.evaluations);
    return true;
}

// Arithmetic and comparisons over numbers.
ZDMPValueRef numericStatement(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope, Error* error) {
    double result = 0;
    if (evaluateNumerically(statement, scope, error, &result)) {
        return statement.numericPlan().answersBoolean() ? ZDMPBoolean(result != 0)
                                                        : ZDMPNumberValue::make(result);
    }
    if (statement.arguments().size() == 2)
        return ZDMPCommandRegistrar::evaluateOperandPair(statement, scope, error);
    return generic(statement, scope, error);
}

// The assignment of a number to the statement's variable. The number the variable holds is
// overwritten when the variable is its only holder, which nobody can tell from a new number;
// otherwise the variable gets a number of its own, for the next assignment to overwrite. The
// assignment's value is given only when `answered`: a copy of the variable's number costs two
// atomic count changes.
template <bool answered>
[[gnu::always_inline]] inline ZDMPValueRef assignNumber(const ZDMPStatementValue& statement,
                                                        const ZDMPScope& scope, double number, Error* error) {
    const ZDMPStatementValue::VariableCache& slot = variableSlot(statement, scope);
    if (!slot.value) return ZDMPFail(error, ZDMPErrorCode::undeclaredAssignment);
    if (!slot.assignable) return ZDMPNumberValue::make(number);
    ZDMPValueRef& held = *slot.value;
    if (held.use_count() == 1 && held->kind() == ZDMPValueKind::number) {
        static_cast<ZDMPNumberValue&>(*held).overwrite(number);
    } else {
        held = ZDMPNumberValue::makeUnshared(number);
    }
    if constexpr (answered) return held;
    return ZDMPUndefined();
}

// "15" of a written name.
ZDMPValueRef readVariable(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope, Error* error) {
    const ZDMPNestingGuard nesting;
    if (!nesting.entered() || !countStatementAndName(scope, error)) return generic(statement, scope, error);
    const ZDMPValueRef* value = variableSlot(statement, *scope).value;
    return value ? *value : ZDMPUndefined();
}

// A call of a named function (a code no command family claims): what the function evaluator does,
// with the function's slot found through the statement's cache.
ZDMPValueRef callFunction(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope, Error* error) {
    if (!error || ZDMPFailed(*error)) return generic(statement, scope, error);
    ZDMPRunBudget& budget = scope->budget();
    if (!budget.countEvaluation(error)) return ZDMPUndefined();
    const ZDMPNestingGuard nesting;
    if (!nesting.entered(error)) return ZDMPUndefined();
    const ZDMPRunBudget::Activation activation(&budget);
    const ZDMPValueRef* slot = variableSlot<calledName>(statement, *scope).value;
    if (!slot || !*slot || (*slot)->kind() != ZDMPValueKind::function) return ZDMPUndefined();
    // Held for the call: the body may give the name another value meanwhile.
    const ZDMPValueRef callee = *slot;
    ZDMPValueRef result =
        static_cast<ZDMPFunctionValue&>(*callee).invokeWithArguments(statement.arguments(), scope, error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    return result;
}

// Whether an assignment of a written name with these arguments assigns "0" of a read of the same
// variable and another operand: a join onto the variable's own text, as a loop building a text
// writes it.
bool joinsOntoItself(const ZDMPValueList& arguments) {
    const auto* value = ZDMPAs<ZDMPStatementValue>(arguments[1]);
    if (!value || &value->command() != &ZDMPResolveCommand(u"0") || value->arguments().size() != 2)
        return false;
    const auto* read = ZDMPAs<ZDMPStatementValue>(value->arguments()[0]);
    return read && read->fastPath() == readVariable &&
           static_cast<const ZDMPStringValue&>(*read->arguments()[0]).value() ==
               static_cast<const ZDMPStringValue&>(*arguments[0]).value();
}

// The value of `join` (see joinsOntoItself), evaluated, counted and nested as the evaluator of "0"
// would.
ZDMPValueRef joinOntoItself(const ZDMPStatementValue& join, const ZDMPScopeRef& scope, Error* error) {
    if (!scope->budget().countEvaluation(error)) return ZDMPUndefined();
    const ZDMPNestingGuard nesting;
    if (!nesting.entered(error)) return ZDMPUndefined();
    const ZDMPValueRef left =
        readVariable(static_cast<const ZDMPStatementValue&>(*join.arguments()[0]), scope, error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    const ZDMPValueRef right = ZDMPEvaluator::evaluateStatement(join.arguments()[1], scope, error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    ZDMPValueRef value = ZDMPAdd(left, right, error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    return value;
}

// "3" of a written name and any value; the statement's value is given only when `answered` (a
// control value always is). `ontoItself`: the value joins onto the variable (joinsOntoItself).
template <bool answered, bool ontoItself = false>
ZDMPValueRef assignVariable(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope, Error* error) {
    const ZDMPNestingGuard nesting;
    if (!nesting.entered() || !countStatementAndName(scope, error)) return generic(statement, scope, error);
    const auto* operand = ZDMPAs<ZDMPStatementValue>(statement.arguments()[1]);
    if (operand && operand->numericPlan().isArithmetic()) {
        double number = 0;
        if (evaluateNumerically(*operand, scope, error, &number))
            return assignNumber<answered>(statement, *scope, number, error);
    }
    const ZDMPRunBudget::Activation activation(&scope->budget());
    ZDMPValueRef value = ontoItself
                             ? joinOntoItself(*operand, scope, error)
                             : ZDMPEvaluator::evaluateStatement(statement.arguments()[1], scope, error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    const ZDMPStatementValue::VariableCache& slot = variableSlot(statement, *scope);
    if (!slot.value) return ZDMPFail(error, ZDMPErrorCode::undeclaredAssignment);
    if (slot.assignable && *slot.value != value) *slot.value = value;
    return value;
}

}  // namespace

namespace {
constinit thread_local bool shortWaysEnabled = true;
}  // namespace

void ZDMPSetShortWaysEnabled(bool enabled) {
    shortWaysEnabled = enabled;
}

bool ZDMPShortWaysEnabled() {
    return shortWaysEnabled;
}

ZDMPNumericPlan ZDMPNumericPlanFor(const std::u16string& code, const ZDMPValueList& arguments) {
    if (!shortWaysEnabled) return {};
    if (code == u"15") {
        if (arguments.size() != 1 || arguments[0]->kind() != ZDMPValueKind::string) return {};
        return {Operation::variable, 1, 2};
    }
    static constexpr std::array<std::pair<std::u16string_view, Operation>, 14> kOperations = {{
        {u"0", Operation::add},
        {u"37", Operation::subtract},
        {u"26", Operation::multiply},
        {u"10", Operation::divide},
        {u"25", Operation::remainder},
        {u"27", Operation::negate},
        {u"23", Operation::less},
        {u"24", Operation::notGreater},
        {u"18", Operation::greater},
        {u"19", Operation::notLess},
        {u"12", Operation::equal},
        {u"20", Operation::equal},
        {u"29", Operation::notEqual},
        {u"21", Operation::notEqual},
    }};
    const auto found = std::find_if(kOperations.begin(), kOperations.end(),
                                    [&](const auto& entry) { return entry.first == code; });
    if (found == kOperations.end()) return {};
    ZDMPNumericPlan plan{found->second, 0, 1};
    if (arguments.size() != (plan.operation == Operation::negate ? 1u : 2u)) return {};
    // Bounded so that the walk's own recursion stays shallow and the count cannot overflow.
    constexpr uint16_t kMaximumDepth = 64;
    constexpr uint32_t kMaximumEvaluations = 1 << 20;
    uint16_t operandDepth = 0;
    for (const auto& argument : arguments) {
        if (argument->kind() == ZDMPValueKind::number) {
            plan.evaluations += 1;
            continue;
        }
        const auto* statement = ZDMPAs<ZDMPStatementValue>(argument);
        if (!statement) return {};
        const ZDMPNumericPlan& operand = statement->numericPlan();
        if (operand.operation != Operation::variable && !operand.isArithmetic()) return {};
        operandDepth = std::max(operandDepth, operand.depth);
        plan.evaluations += operand.evaluations;
    }
    plan.depth = static_cast<uint16_t>(operandDepth + 1);
    if (plan.depth > kMaximumDepth || plan.evaluations > kMaximumEvaluations) return {};
    return plan;
}

bool ZDMPEvaluateNumerically(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope, Error* error,
                             double* out) {
    const ZDMPNumericPlan& plan = statement.numericPlan();
    return (plan.isArithmetic() || plan.answersBoolean()) &&
           evaluateNumerically(statement, scope, error, out);
}

ZDMPFastPath ZDMPFastPathFor(const std::u16string& code, const ZDMPCommand& command,
                             const ZDMPValueList& arguments, const ZDMPNumericPlan& numeric) {
    if (!shortWaysEnabled) return nullptr;
    const bool writtenName = !arguments.empty() && arguments[0]->kind() == ZDMPValueKind::string;
    if (code == u"15" && arguments.size() == 1 && writtenName) return readVariable;
    if (code == u"3" && arguments.size() == 2 && writtenName)
        return joinsOntoItself(arguments) ? assignVariable<true, true> : assignVariable<true>;
    if (numeric.isArithmetic() || numeric.answersBoolean()) return numericStatement;
    if (!command.entry && dynamic_cast<const ZDMPFunctionEvaluator*>(command.evaluator)) return callFunction;
    if (arguments.size() == 2 && command.entry &&
        command.entry->arguments != ZDMPHandlerTableEvaluator::Arguments::unevaluated) {
        return ZDMPCommandRegistrar::evaluateOperandPair;
    }
    return nullptr;
}

namespace {

// The planned arithmetic an assignment of a written name assigns, nullptr for any other statement.
const ZDMPStatementValue* assignedArithmetic(const ZDMPValueRef& statement) {
    const auto* assignment = ZDMPAs<ZDMPStatementValue>(statement);
    if (!assignment || (assignment->fastPath() != assignVariable<true> &&
                        assignment->fastPath() != assignVariable<true, true>))
        return nullptr;
    const auto* value = ZDMPAs<ZDMPStatementValue>(assignment->arguments()[1]);
    return value && value->numericPlan().isArithmetic() ? value : nullptr;
}

void collectReads(const ZDMPStatementValue& statement, std::vector<const ZDMPStatementValue*>* reads) {
    if (statement.numericPlan().operation == Operation::variable) {
        reads->push_back(&statement);
        return;
    }
    for (const auto& argument : statement.arguments())
        if (const auto* operand = ZDMPAs<ZDMPStatementValue>(argument)) collectReads(*operand, reads);
}

}  // namespace

ZDMPNumericLoop::ZDMPNumericLoop(const ZDMPValueRef& condition, const ZDMPValueList* body,
                                 const ZDMPValueRef& step)
    : condition_(ZDMPAs<ZDMPStatementValue>(condition)), step_(&step) {
    if (!condition_ || !condition_->numericPlan().answersBoolean() || !body || !assignedArithmetic(step))
        return;
    conditionEvaluations_ = condition_->numericPlan().evaluations;
    int depth = condition_->numericPlan().depth;
    bool mixed = false;
    const auto add = [&](const ZDMPValueRef& statement) {
        const ZDMPStatementValue* value = assignedArithmetic(statement);
        const Assignment assignment{value ? static_cast<const ZDMPStatementValue*>(statement.get()) : nullptr,
                                    value};
        parts_.push_back({&statement, assignment});
        if (!value) {
            mixed = true;
            return;
        }
        assignments_.push_back(assignment);
        collectReads(*value, &reads_);
        // The assignment and its written name, then its value one level deeper.
        evaluations_ += 2 + value->numericPlan().evaluations;
        depth = std::max(depth, 1 + value->numericPlan().depth);
    };
    for (const auto& statement : *body) add(statement);
    add(step);
    // The step is the last part; a body all planned is worked out at once instead.
    parts_.pop_back();
    if (mixed) {
        assignments_.erase(assignments_.begin(), assignments_.end() - 1);
        reads_.clear();
    } else {
        parts_.clear();
    }
    evaluations_ += conditionEvaluations_;
    planned_ = ZDMPNestingGuard::hasRoomFor(depth);
}

namespace {

// A planned assignment worked out on doubles and counted as evaluating it would, when its variables
// hold numbers, its own exists and the budget has room; false, with nothing done, otherwise. The
// caller has made sure the thread has room for its nesting.
bool assignNumerically(const ZDMPStatementValue& statement, const ZDMPStatementValue& value,
                       const ZDMPScope& scope) {
    ZDMPRunBudget& budget = scope.budget();
    const int64_t evaluations = 2 + value.numericPlan().evaluations;
    double number = 0;
    if (!budget.hasRoomFor(evaluations) || !numericValue(value, scope, &number) ||
        !variableSlot(statement, scope).value) {
        return false;
    }
    assignNumber<false>(statement, scope, number, nullptr);
    budget.countEvaluations(evaluations);
    return true;
}

}  // namespace

ZDMPNumericLoop::Step ZDMPNumericLoop::iterate(const ZDMPScopeRef& scope, Error* error,
                                               ZDMPValueRef* result) {
    if (!parts_.empty()) return iterateMixed(scope, error, result);
    ZDMPRunBudget& budget = scope->budget();
    double holds = 0;
    if (!budget.hasRoomFor(evaluations_) || !numericValue(*condition_, *scope, &holds))
        return Step::unplanned;
    if (holds == 0) {
        budget.countEvaluations(conditionEvaluations_);
        *result = ZDMPUndefined();
        return Step::ended;
    }
    for (const ZDMPStatementValue* read : reads_) {
        const ZDMPValueRef* value = variableSlot(*read, *scope).value;
        if (!value || (*value)->kind() != ZDMPValueKind::number) return Step::unplanned;
    }
    for (const Assignment& assignment : assignments_)
        if (!variableSlot(*assignment.statement, *scope).value) return Step::unplanned;
    // Checked once for all the iterations that follow: nothing but this loop runs until it returns,
    // its assignments leave numbers behind and declare nothing, so every name read stays where it
    // was found and holds a number.
    for (;;) {
        for (const Assignment& assignment : assignments_) {
            double number = 0;
            numericValue(*assignment.value, *scope, &number);
            assignNumber<false>(*assignment.statement, *scope, number, nullptr);
        }
        budget.countEvaluations(evaluations_);
        // Too little budget for one more whole iteration, or a condition that cannot be worked out
        // here: the caller's next call answers what comes next.
        if (!budget.hasRoomFor(evaluations_) || !numericValue(*condition_, *scope, &holds))
            return Step::iterated;
        if (holds == 0) {
            budget.countEvaluations(conditionEvaluations_);
            *result = ZDMPUndefined();
            return Step::ended;
        }
    }
}

ZDMPNumericLoop::Step ZDMPNumericLoop::iterateMixed(const ZDMPScopeRef& scope, Error* error,
                                                    ZDMPValueRef* result) const {
    ZDMPRunBudget& budget = scope->budget();
    double holds = 0;
    if (!budget.hasRoomFor(conditionEvaluations_) || !numericValue(*condition_, *scope, &holds))
        return Step::unplanned;
    budget.countEvaluations(conditionEvaluations_);
    *result = ZDMPUndefined();
    if (holds == 0) return Step::ended;
    for (const Part& part : parts_) {
        if (part.assignment.value &&
            assignNumerically(*part.assignment.statement, *part.assignment.value, *scope))
            continue;
        const ZDMPValueRef outcome = ZDMPEvaluator::evaluateForEffect(*part.statement, scope, error);
        if (ZDMPFailed(*error)) return Step::ended;
        if (outcome->kind() != ZDMPValueKind::control) continue;
        // A continue ends the body only; a break ends the loop, and a return hands its value on.
        const auto type = static_cast<const ZDMPControlValue&>(*outcome).controlType();
        if (type == ZDMPControlValue::Type::continueType) break;
        if (type == ZDMPControlValue::Type::returnType) *result = outcome;
        return Step::ended;
    }
    const Assignment& step = assignments_.back();
    if (!assignNumerically(*step.statement, *step.value, *scope)) {
        ZDMPEvaluator::evaluateForEffect(*step_, scope, error);
        if (ZDMPFailed(*error)) return Step::ended;
    }
    return Step::iterated;
}

ZDMPFastPath ZDMPEffectPathFor(ZDMPFastPath fastPath) {
    if (fastPath == assignVariable<true>) return assignVariable<false>;
    if (fastPath == assignVariable<true, true>) return assignVariable<false, true>;
    return fastPath;
}

ZDMPVariableCommandEvaluator::ZDMPVariableCommandEvaluator()
    : ZDMPHandlerTableEvaluator(Arguments::evaluated, {
                                                          {u"3", assignment},
                                                          {u"41", declaration},
                                                          {u"52", constantDeclaration},
                                                          {u"7", arrayLiteral},
                                                          {u"8", objectLiteral},
                                                          {u"15", variableRead},
                                                          {u"16", propertyRead},
                                                          {u"17", propertyRead},
                                                          {u"43", propertyWrite},
                                                          {u"40", typeOf},
                                                          {u"44", undefinedLiteral},
                                                          {u"45", nullLiteral},
                                                      }) {}

double ZDMPCombineNumbers(ZDMPNumericPlan::Operation operation, double a, double b) {
    return combine(operation, a, b);
}

bool ZDMPIsFunctionCall(const ZDMPStatementValue& statement) {
    return statement.fastPath() == callFunction;
}

bool ZDMPChangesItsScope(const ZDMPStatementValue& statement) {
    const ZDMPHandlerTableEvaluator::Entry* entry = statement.command().entry;
    return entry && (entry->handler == assignment || entry->handler == declaration ||
                     entry->handler == constantDeclaration);
}
