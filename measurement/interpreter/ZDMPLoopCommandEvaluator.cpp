#include "measurement/interpreter/ZDMPLoopCommandEvaluator.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "measurement/interpreter/ZDMPArrayValue.h"
#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPFunctionValue.h"
#include "measurement/interpreter/ZDMPMapValue.h"
#include "measurement/interpreter/ZDMPPropertyMap.h"
#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/interpreter/ZDMPScope.h"
#include "measurement/interpreter/ZDMPVariableCommandEvaluator.h"

namespace {

using List = ZDMPValues;
using Scope = const ZDMPScopeRef&;

enum class Binding { existing, constant, mutableCopy };
enum class Items { keys, elements };

// A loop's body. One nothing else holds (the usual statement list written in place) cannot change
// while the loop runs, so its statements are taken once; any other is read afresh for each
// iteration, since the program may change it meanwhile.
class LoopBody {
  public:
    explicit LoopBody(std::shared_ptr<const ZDMPArrayValue> array)
        : array_(std::move(array)), fixed_(array_.use_count() == 1) {
        if (fixed_) statements_ = array_->allElements();
    }
    // The statements when they are fixed, else nullptr.
    const ZDMPValueList* fixedStatements() const { return fixed_ ? &statements_ : nullptr; }
    // Runs the body once in `scope`. False when the loop ends here: on a failure or a break
    // (result undefined) or a return (the return value itself, for the enclosing function).
    bool run(Scope scope, Error* error, ZDMPValueRef* result) const {
        const ZDMPValueRef outcome =
            fixed_ ? ZDMPEvaluator::runStatements(statements_, scope, error) : runCopy(scope, error);
        *result = ZDMPUndefined();
        if (ZDMPFailed(*error) || outcome == ZDMPControlValue::breakValue()) return false;
        const auto* control = ZDMPAs<ZDMPControlValue>(outcome);
        if (control && control->controlType() == ZDMPControlValue::Type::returnType) {
            *result = outcome;
            return false;
        }
        return true;
    }

  private:
    // A body the program may change is copied for each iteration, with room for the copy reserved
    // in the run's budget first: it may be any array the program made.
    ZDMPValueRef runCopy(Scope scope, Error* error) const {
        ZDMPRunBudget::Temporary room;
        if (!room.reserve(static_cast<double>(array_->count()) * sizeof(ZDMPValueRef), error))
            return ZDMPUndefined();
        return ZDMPEvaluator::runStatements(array_->allElements(), scope, error);
    }

    std::shared_ptr<const ZDMPArrayValue> array_;
    bool fixed_;
    ZDMPValueList statements_;
};

// The items a collection loop binds, fixed when the loop starts (changes the body makes to the
// collection do not change the iterations), each value made only as its iteration comes: a list of
// a value per key or unit made before the first iteration would hold a million values at once.
// The keys of a string are its indexes; of an array, its property names and then the indexes of
// its slots that are no holes; of a map or a function, its property names. The items of a string
// are its units; of an array, its elements (holes read as undefined).
class LoopItems {
  public:
    // Fails with code 16 when elements are asked of what has none, and with code 18 when the copy of
    // an array's elements or the list of property names does not fit the run's budget.
    LoopItems(const ZDMPValueRef& collection, Items kind, Error* error) {
        if (const auto* string = ZDMPAs<ZDMPStringValue>(collection)) {
            text_ = std::static_pointer_cast<const ZDMPStringValue>(collection);
            textItems_ = kind;
            count_ = string->value().size();
        } else if (auto* array = ZDMPAs<ZDMPArrayValue>(collection)) {
            if (kind == Items::keys) {
                if (!fixNames(array->propertyMap(), error)) return;
                present_.reserve(array->count());
                for (const ZDMPValueRef& slot : array->slots())
                    present_.push_back(!ZDMPArrayValue::isHole(slot));
                count_ =
                    names_->count() + static_cast<size_t>(std::count(present_.begin(), present_.end(), true));
            } else if (copy_.reserve(static_cast<double>(array->count()) * sizeof(ZDMPValueRef), error)) {
                elements_ = array->allElements();
                count_ = elements_.size();
            }
        } else if (kind == Items::elements) {
            ZDMPSetError(error, ZDMPErrorCode::notIterable);
        } else if (auto* map = ZDMPAs<ZDMPMapValue>(collection)) {
            if (fixNames(map->propertyMap(), error)) count_ = names_->count();
        } else if (auto* function = ZDMPAs<ZDMPFunctionValue>(collection)) {
            if (fixNames(function->propertyMap(), error)) count_ = names_->count();
        }
    }
    size_t count() const { return count_; }
    // The next item, nullptr after the last or when its value does not fit the run's budget.
    ZDMPValueRef next(Error* error) {
        if (taken_ >= count_) return nullptr;
        ++taken_;
        if (!elements_.empty()) return std::move(elements_[taken_ - 1]);
        if (text_) {
            const size_t at = taken_ - 1;
            return made(textItems_ == Items::keys ? ZDMPNumberToText(static_cast<double>(at))
                                                  : std::u16string(1, text_->value()[at]),
                        error);
        }
        if (taken_ <= names_->count()) {
            // A key is a copy of the name, charged as copying a text is, and refused before the copy
            // is made when the run has no room for it.
            const std::u16string& name = (*names_)[taken_ - 1];
            const auto units = static_cast<double>(name.size());
            if (!ZDMPRunBudget::chargeText(units, error) ||
                !ZDMPRunBudget::fitsBytes(units * sizeof(char16_t), error))
                return nullptr;
            ZDMPNoteTextWork(name.size());
            return made(name, error);
        }
        while (!present_[slot_]) ++slot_;
        return made(ZDMPNumberToText(static_cast<double>(slot_++)), error);
    }

  private:
    // The names are read where the map keeps them as their iterations come: only a list of where
    // they are is made, in the map's order, so no name is copied or compared with all the others.
    bool fixNames(ZDMPPropertyMap& map, Error* error) {
        names_.emplace(map, error);
        return !ZDMPFailed(*error);
    }
    static ZDMPValueRef made(std::u16string text, Error* error) {
        ZDMPValueRef value = ZDMPStringValue::make(std::move(text), error);
        return ZDMPFailed(*error) ? nullptr : value;
    }

    size_t count_ = 0;
    size_t taken_ = 0;
    std::shared_ptr<const ZDMPStringValue> text_;
    Items textItems_ = Items::keys;
    std::optional<ZDMPPropertyMap::FixedNames> names_;
    std::vector<bool> present_;
    size_t slot_ = 0;
    ZDMPRunBudget::Temporary copy_;
    ZDMPValueList elements_;
};

ZDMPValueRef collectionLoop(List arguments, Scope scope, Error* error, Items kind, Binding binding) {
    if (!ZDMPEvaluator::hasExactly(arguments, 3, error)) return ZDMPUndefined();
    const ZDMPArgumentValues values = ZDMPEvaluator::evaluateArguments(arguments, scope, error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    const std::u16string name = values[0]->stringValueOrError(error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    // An array's keys are found by walking all its slots, holes too, which give no key; its elements
    // are as many as its slots. The slots are charged before they are walked, so a loop over a vast
    // array stops at the budget.
    const auto* array = ZDMPAs<ZDMPArrayValue>(values[1]);
    const double walked = array ? static_cast<double>(array->count()) : 0;
    if (!ZDMPRunBudget::chargeWork(walked, error)) return ZDMPUndefined();
    LoopItems items(values[1], kind, error);
    // The walk is charged whole before the first iteration, so an empty body costs its items too.
    if (ZDMPFailed(*error) ||
        !ZDMPRunBudget::chargeWork(std::max(0.0, static_cast<double>(items.count()) - walked), error))
        return ZDMPUndefined();
    auto bodyArray = std::dynamic_pointer_cast<const ZDMPArrayValue>(values[2]);
    if (!bodyArray) return ZDMPFail(error, ZDMPErrorCode::wrongArgumentKind);
    const LoopBody body(std::move(bodyArray));
    ZDMPValueRef result = ZDMPUndefined();
    for (ZDMPValueRef item = items.next(error); item; item = items.next(error)) {
        ZDMPScopeRef bodyScope = scope;
        if (binding == Binding::existing) {
            scope->setValue(std::move(item), name);
        } else {
            bodyScope = scope->createChildScope();
            if (binding == Binding::constant) {
                bodyScope->addImmutableValue(std::move(item), name);
            } else {
                bodyScope->addValue(std::move(item), name);
            }
        }
        if (!body.run(bodyScope, error, &result)) return result;
    }
    return ZDMPUndefined();
}

template <Items kind, Binding binding>
ZDMPValueRef collectionLoopOf(List arguments, Scope scope, Error* error) {
    return collectionLoop(arguments, scope, error, kind, binding);
}

// An operand that must evaluate to an array (code 10 otherwise).
std::shared_ptr<ZDMPArrayValue> arrayOperand(const ZDMPValueRef& operand, Scope scope, Error* error) {
    const ZDMPValueRef value = ZDMPEvaluator::evaluateStatement(operand, scope, error);
    if (ZDMPFailed(*error)) return nullptr;
    auto array = std::dynamic_pointer_cast<ZDMPArrayValue>(value);
    if (!array) ZDMPSetError(error, ZDMPErrorCode::wrongArgumentKind);
    return array;
}

bool conditionHolds(const ZDMPValueRef& condition, Scope scope, Error* error) {
    // Arithmetic or a comparison of numbers, worked out without making its value.
    double number = 0;
    if (const auto* statement = ZDMPAs<ZDMPStatementValue>(condition);
        statement && ZDMPEvaluateNumerically(*statement, scope, error, &number)) {
        return !(number == 0 || std::isnan(number));
    }
    const ZDMPValueRef value = ZDMPEvaluator::evaluateStatement(condition, scope, error);
    if (ZDMPFailed(*error)) return false;
    // Comparisons answer the shared booleans.
    if (value->kind() == ZDMPValueKind::boolean) return static_cast<const ZDMPBooleanValue&>(*value).value();
    return value->booleanValueOrError(error);
}

// A sibling of the previous iteration's scope holding copies of the loop variables, so every
// iteration (and every function made in it) keeps its own values.
ZDMPScopeRef iterationScope(Scope outer, const ZDMPScope& source, const std::vector<std::u16string>& names,
                            Error* error) {
    if (!ZDMPScope::namesFit(names.size(), error)) return nullptr;
    ZDMPScopeRef scope = outer->createChildScope();
    for (const auto& name : names) scope->addValue(source.valueForName(name), name);
    return scope;
}

ZDMPValueRef countedLoop(List arguments, Scope scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(arguments, 4, error)) return ZDMPUndefined();
    const auto variables = arrayOperand(arguments[0], scope, error);
    if (!variables) return ZDMPUndefined();
    if (!ZDMPScope::namesFit(variables->count(), error)) return ZDMPUndefined();
    std::vector<std::u16string> names;
    for (const auto& variable : variables->allElements()) {
        names.push_back(variable->stringValueOrError(error));
        if (ZDMPFailed(*error)) return ZDMPUndefined();
    }
    auto bodyArray = arrayOperand(arguments[3], scope, error);
    if (!bodyArray) return ZDMPUndefined();
    const LoopBody body(std::move(bodyArray));
    ZDMPScopeRef iteration = iterationScope(scope, *scope, names, error);
    if (!iteration) return ZDMPUndefined();
    ZDMPValueRef result = ZDMPUndefined();
    while (true) {
        const bool holds = conditionHolds(arguments[1], iteration, error);
        if (ZDMPFailed(*error) || !holds) return ZDMPUndefined();
        if (!body.run(iteration, error, &result)) return result;
        iteration = iterationScope(scope, *iteration, names, error);
        if (!iteration) return ZDMPUndefined();
        ZDMPEvaluator::evaluateStatement(arguments[2], iteration, error);
        if (ZDMPFailed(*error)) return ZDMPUndefined();
    }
}

ZDMPValueRef whileLoop(List arguments, Scope scope, Error* error) {
    if (!ZDMPEvaluator::hasExactly(arguments, 4, error)) return ZDMPUndefined();
    const bool bodyFirst = conditionHolds(arguments[2], scope, error);
    if (ZDMPFailed(*error)) return ZDMPUndefined();
    auto bodyArray = arrayOperand(arguments[3], scope, error);
    if (!bodyArray) return ZDMPUndefined();
    const LoopBody body(std::move(bodyArray));
    ZDMPValueRef result = ZDMPUndefined();
    if (bodyFirst && !body.run(scope, error, &result)) return result;
    ZDMPNumericLoop numeric(arguments[0], body.fixedStatements(), arguments[1]);
    while (true) {
        if (numeric.planned()) {
            const ZDMPNumericLoop::Step step = numeric.iterate(scope, error, &result);
            if (step == ZDMPNumericLoop::Step::ended) return result;
            if (step == ZDMPNumericLoop::Step::iterated) continue;
        }
        const bool holds = conditionHolds(arguments[0], scope, error);
        if (ZDMPFailed(*error) || !holds) return ZDMPUndefined();
        if (!body.run(scope, error, &result)) return result;
        ZDMPEvaluator::evaluateForEffect(arguments[1], scope, error);
        if (ZDMPFailed(*error)) return ZDMPUndefined();
    }
}

}  // namespace

ZDMPLoopCommandEvaluator::ZDMPLoopCommandEvaluator()
    : ZDMPHandlerTableEvaluator(Arguments::unevaluated,
                                {
                                    {u"47", collectionLoopOf<Items::keys, Binding::existing>},
                                    {u"54", collectionLoopOf<Items::keys, Binding::constant>},
                                    {u"55", collectionLoopOf<Items::keys, Binding::mutableCopy>},
                                    {u"64", collectionLoopOf<Items::elements, Binding::existing>},
                                    {u"65", collectionLoopOf<Items::elements, Binding::constant>},
                                    {u"66", collectionLoopOf<Items::elements, Binding::mutableCopy>},
                                    {u"63", countedLoop},
                                    {u"42", whileLoop},
                                }) {}
