/*
 * Implements the interpreter's array value: a list of element slots, in which a shared marker
 * stands for a hole, plus a map of named properties. Every property access converts its key first,
 * then treats the string "length" as the length, an array index as a slot, and anything else as a
 * name in the map. Each operation that adds slots reserves their bytes in the run budget and calls
 * makeRoom before the list grows. settle gives back spare capacity after removals, and chargeSlots
 * is called after capacity changes. Named calls go first to a function stored in the map, then to
 * the shared array command evaluator.
 */
#include "measurement/interpreter/ZDMPArrayValue.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "measurement/interpreter/ZDMPArrayCommandEvaluator.h"
#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPEvaluator.h"
#include "measurement/interpreter/ZDMPFunctionValue.h"
#include "measurement/interpreter/ZDMPMapValue.h"
#include "measurement/interpreter/ZDMPRunBudget.h"

namespace {

// Bytes charged per slot, held as a double so that slot counts multiply without integer overflow.
constexpr double kSlotBytes = sizeof(ZDMPValueRef);

bool isLengthKey(const ZDMPRuntimeValue& key) {
    // Only a string key "length" names the length; a number key never does.
    return key.kind() == ZDMPValueKind::string &&
           static_cast<const ZDMPStringValue&>(key).value() == u"length";
}

// The key's text, converted before anything else: its failure ends the access and its charge is
// made even when the key turns out to be an index. A number converts without either, so its text
// (left empty here) is made only where a key that is no index needs it.
bool keyText(const ZDMPRuntimeValue& key, std::u16string* name, Error* error) {
    if (key.kind() == ZDMPValueKind::number) return true;
    Error failure;
    *name = key.stringValueOrError(&failure);
    if (!ZDMPFailed(failure)) return true;
    setError(error, std::move(failure));
    return false;
}

// The name a key that is no index stands for, given what keyText made of it.
std::u16string propertyName(const ZDMPRuntimeValue& key, std::u16string&& name) {
    // A number that is no array index, such as a fraction or a negative, is named by its number
    // text.
    if (key.kind() != ZDMPValueKind::number) return std::move(name);
    return ZDMPNumberToText(static_cast<const ZDMPNumberValue&>(key).value());
}

}  // namespace

const ZDMPValueRef& ZDMPArrayValue::emptyValue() {
    // Held without a count, like the other shared values: resizing fills millions of slots with it.
    static const auto* marker = new ZDMPValueRef(ZDMPValueRef(), new ZDMPRuntimeValue());
    return *marker;
}

bool ZDMPArrayValue::reserveSlots(double count, Error* error) {
    // Charges the run budget for count slots before they exist; false means the budget refused
    // them.
    return ZDMPRunBudget::reserveBytes(count * kSlotBytes, error);
}

bool ZDMPArrayValue::makeRoom(size_t count, Error* error) {
    const size_t capacity = elements_.capacity();
    // Nothing is reserved while the capacity suffices, so most appends pass no check here.
    if (count <= capacity) return true;
    // The new slots are made while the old ones still live.
    const ZDMPStorageAccount* account =
        slotStorage_.account() ? slotStorage_.account() : ZDMPStorageAccount::active();
    const auto fits = [&](size_t slots) {
        return !account || static_cast<double>(account->bytes()) + static_cast<double>(slots) * kSlotBytes <=
                               static_cast<double>(ZDMPStorageAccount::kMaximumBytes);
    };
    // Twice the capacity, so that pushing one at a time moves each slot a bounded number of times,
    // unless that would take the runtime past the budget.
    size_t target = std::max(count, 2 * capacity);
    if (!fits(target)) target = count;
    if (!fits(target)) {
        ZDMPSetError(error, ZDMPErrorCode::budgetExhausted);
        return false;
    }
    elements_.reserve(target);
    chargeSlots();
    return true;
}

void ZDMPArrayValue::settle() {
    constexpr size_t kKeptCapacity = 64;
    // Capacity up to 64 slots is kept. Above that, a list less than a quarter full is moved into a
    // smaller one: capacity 256 holding 50 shrinks to max(64, 100) = 100.
    if (elements_.capacity() > kKeptCapacity && elements_.size() < elements_.capacity() / 4) {
        ZDMPValueList smaller;
        smaller.reserve(std::max(kKeptCapacity, 2 * elements_.size()));
        std::move(elements_.begin(), elements_.end(), std::back_inserter(smaller));
        elements_.swap(smaller);
    }
    chargeSlots();
}

std::shared_ptr<ZDMPArrayValue> ZDMPArrayValue::initWithArray(ZDMPValueList elements, Error* error) {
    // The budget is charged for the slots before the array is made; a refusal answers null with
    // the failure.
    if (!reserveSlots(static_cast<double>(elements.size()), error)) return nullptr;
    return std::make_shared<ZDMPArrayValue>(std::move(elements));
}

std::shared_ptr<ZDMPArrayValue> ZDMPArrayValue::initWithArray(ZDMPValues elements, Error* error) {
    if (!reserveSlots(static_cast<double>(elements.size()), error)) return nullptr;
    return std::make_shared<ZDMPArrayValue>(ZDMPValueList(elements.begin(), elements.end()));
}

bool ZDMPArrayValue::grow(double newCount, Error* error) {
    // Computed in doubles, so an index near the top of the double range does not wrap. A length
    // that is not larger changes nothing.
    const double added = newCount - static_cast<double>(elements_.size());
    if (added <= 0) return true;
    if (!ZDMPRunBudget::reserveBytes(added * kSlotBytes, error)) return false;
    if (!makeRoom(static_cast<size_t>(newCount), error)) return false;
    // New slots between the old end and the new one are holes, and setElement then fills the last
    // of them.
    elements_.resize(static_cast<size_t>(newCount), emptyValue());
    return true;
}

ZDMPValueRef ZDMPArrayValue::valueForProperty(const ZDMPRuntimeValue& key, Error* error) const {
    std::u16string name;
    if (!keyText(key, &name, error)) return ZDMPUndefined();
    // For [1, hole]: "length" answers 2, key 1 and key 5 both answer undefined, and key "x" is
    // read from the named properties.
    if (isLengthKey(key)) return ZDMPNumberValue::make(static_cast<double>(elements_.size()));
    double index = 0;
    if (ZDMPIsArrayIndex(key, &index)) {
        if (index >= static_cast<double>(elements_.size())) return ZDMPUndefined();
        const ZDMPValueRef& slot = elements_[static_cast<size_t>(index)];
        return isHole(slot) ? ZDMPUndefined() : slot;
    }
    return propertyMap_.valueForName(propertyName(key, std::move(name)));
}

void ZDMPArrayValue::setValueForProperty(ZDMPValueRef value, const ZDMPRuntimeValue& key, Error* error) {
    std::u16string name;
    if (!keyText(key, &name, error)) return;
    if (isLengthKey(key)) {
        double length = 0;
        // The new length must itself be an array index, so a fraction or a negative length is
        // refused.
        if (!ZDMPIsArrayIndex(*value, &length)) {
            ZDMPSetError(error, ZDMPErrorCode::invalidArrayLength);
            return;
        }
        setLength(length, error);
        return;
    }
    double index = 0;
    if (ZDMPIsArrayIndex(key, &index)) {
        // An index past the end grows the array and fills the gap with holes.
        setElement(index, std::move(value), error);
        return;
    }
    propertyMap_.setValue(std::move(value), propertyName(key, std::move(name)));
}

bool ZDMPArrayValue::setElement(double index, ZDMPValueRef value, Error* error) {
    // Grows to index + 1, which does nothing when the index is already inside the list. On a
    // budget failure the slot is not written.
    if (!grow(index + 1, error)) return false;
    elements_[static_cast<size_t>(index)] = std::move(value);
    return true;
}

void ZDMPArrayValue::removeValueForProperty(const ZDMPRuntimeValue& key, Error* error) {
    std::u16string name;
    if (!keyText(key, &name, error)) return;
    double index = 0;
    if (ZDMPIsArrayIndex(key, &index)) {
        // Deleting an index leaves a hole and keeps the length; an index past the end is ignored.
        if (index < static_cast<double>(elements_.size()))
            elements_[static_cast<size_t>(index)] = emptyValue();
        return;
    }
    propertyMap_.removeValueForName(propertyName(key, std::move(name)));
}

bool ZDMPArrayValue::hasProperty(const ZDMPRuntimeValue& key, Error* error) const {
    std::u16string name;
    if (!keyText(key, &name, error)) return false;
    double index = 0;
    if (ZDMPIsArrayIndex(key, &index)) {
        // A hole counts as absent, as does an index past the end.
        return index < static_cast<double>(elements_.size()) &&
               !isHole(elements_[static_cast<size_t>(index)]);
    }
    return propertyMap_.hasName(propertyName(key, std::move(name)));
}

std::vector<std::u16string> ZDMPArrayValue::allPropertyNames() const {
    // Named properties come first, then each index that holds no hole, written as text.
    std::vector<std::u16string> names = propertyMap_.allNames();
    for (size_t i = 0; i < elements_.size(); ++i) {
        if (!isHole(elements_[i])) names.push_back(ZDMPNumberToText(static_cast<double>(i)));
    }
    return names;
}

ZDMPValueList ZDMPArrayValue::allElements() const {
    ZDMPValueList values = elements_;
    for (auto& value : values) {
        // The copies of holes read as undefined, so the marker does not leave the array this way.
        if (isHole(value)) value = ZDMPUndefined();
    }
    return values;
}

bool ZDMPArrayValue::setLength(double length, Error* error) {
    if (length > static_cast<double>(elements_.size())) return grow(length, error);
    // Shrinking drops the slots past the new length and may give back spare capacity through
    // settle.
    elements_.resize(static_cast<size_t>(length));
    settle();
    return true;
}

// An out-of-range location and length are clamped to the list, so the result may be shorter or
// empty. Slots are copied as they are, holes included, and nothing is charged here.
std::shared_ptr<ZDMPArrayValue> ZDMPArrayValue::subarrayWithRange(size_t location, size_t length) const {
    location = std::min(location, elements_.size());
    length = std::min(length, elements_.size() - location);
    const auto begin = elements_.begin() + static_cast<std::ptrdiff_t>(location);
    return std::make_shared<ZDMPArrayValue>(
        ZDMPValueList(begin, begin + static_cast<std::ptrdiff_t>(length)));
}

ZDMPValueList ZDMPArrayValue::spliceFrom(int64_t from, int64_t deleteCount, ZDMPValues values, Error* error) {
    const auto count = static_cast<int64_t>(elements_.size());
    from = std::clamp<int64_t>(from, 0, count);
    deleteCount = std::clamp<int64_t>(deleteCount, 0, count - from);
    // The growth and the list of removed slots, before either is made.
    const double added = std::max(0.0, static_cast<double>(values.size()) - static_cast<double>(deleteCount));
    // Both the growth and the removed list are charged. With 5 slots, removing 3 and inserting 1
    // adds nothing but still charges 3 slots for the removed list.
    if (!ZDMPRunBudget::reserveBytes((added + static_cast<double>(deleteCount)) * kSlotBytes, error))
        return {};
    // Room is made before anything is erased, so a refusal at either step leaves the list as it
    // was.
    if (!makeRoom(elements_.size() + static_cast<size_t>(added), error)) return {};
    const auto begin = elements_.begin() + from;
    ZDMPValueList removed(begin, begin + deleteCount);
    elements_.erase(begin, begin + deleteCount);
    elements_.insert(elements_.begin() + from, values.begin(), values.end());
    settle();
    return removed;
}

bool ZDMPArrayValue::concat(const ZDMPValueRef& value, Error* error) {
    if (value->kind() == ZDMPValueKind::control) {
        ZDMPSetError(error, ZDMPErrorCode::wrongArgumentKind);
        return false;
    }
    if (const auto* array = ZDMPAs<ZDMPArrayValue>(value)) {
        const size_t added = array->elements_.size();
        if (!ZDMPRunBudget::reserveBytes(static_cast<double>(added) * kSlotBytes, error)) return false;
        // Room first, so that the slots read stay where they are while they are appended.
        if (!makeRoom(elements_.size() + added, error)) return false;
        if (array != this) {
            elements_.insert(elements_.end(), array->elements_.begin(), array->elements_.end());
            return true;
        }
        // An array joined to itself is copied by index. The room made above keeps push_back from
        // reallocating, so elements_[i] stays valid while the list doubles.
        for (size_t i = 0; i < added; ++i) elements_.push_back(elements_[i]);
        return true;
    }
    // Any other value becomes one element, and success leaves at least that one, so the count is
    // above zero.
    return appendElements({value}, error) > 0;
}

void ZDMPArrayValue::reserveCapacity(size_t count) {
    // No budget check is made here; the concat command checks with fitsBytes before calling this.
    elements_.reserve(count);
    chargeSlots();
}

void ZDMPArrayValue::reverse() {
    // Holes move with the rest.
    std::reverse(elements_.begin(), elements_.end());
}

ZDMPValueRef ZDMPArrayValue::removeFirstElement() {
    if (elements_.empty()) return ZDMPUndefined();
    // The slot is answered as it was, hole marker included, and removedSlot in the command
    // evaluator turns a hole into undefined.
    ZDMPValueRef first = std::move(elements_.front());
    elements_.erase(elements_.begin());
    settle();
    return first;
}

ZDMPValueRef ZDMPArrayValue::removeLastElement() {
    if (elements_.empty()) return ZDMPUndefined();
    ZDMPValueRef last = std::move(elements_.back());
    elements_.pop_back();
    settle();
    return last;
}

size_t ZDMPArrayValue::appendElements(ZDMPValues values, Error* error) {
    // Answers the new count, or 0 after a failure, in which case nothing was inserted. Callers
    // tell the two apart by the failure, since appending nothing to an empty list also answers 0.
    if (!ZDMPRunBudget::reserveBytes(static_cast<double>(values.size()) * kSlotBytes, error)) return 0;
    if (!makeRoom(elements_.size() + values.size(), error)) return 0;
    elements_.insert(elements_.end(), values.begin(), values.end());
    return elements_.size();
}

size_t ZDMPArrayValue::prependElements(ZDMPValues values, Error* error) {
    // The same checks as appendElements run, then the values go before the existing slots in their
    // given order.
    if (!ZDMPRunBudget::reserveBytes(static_cast<double>(values.size()) * kSlotBytes, error)) return 0;
    if (!makeRoom(elements_.size() + values.size(), error)) return 0;
    elements_.insert(elements_.begin(), values.begin(), values.end());
    return elements_.size();
}

int64_t ZDMPArrayValue::indexOfValue(const ZDMPRuntimeValue& value, int64_t fromIndex, Error* error) const {
    // A negative start is read as 0, and each comparison is charged one unit of work.
    for (auto i = static_cast<size_t>(std::max<int64_t>(fromIndex, 0)); i < elements_.size(); ++i) {
        Error failure;
        if (!ZDMPRunBudget::chargeWork(1, &failure)) {
            setError(error, std::move(failure));
            return -1;
        }
        // Strict equality can itself fail; the failure ends the search with -1.
        const bool equal = ZDMPStrictlyEqual(*elements_[i], value, &failure);
        if (ZDMPFailed(failure)) {
            setError(error, std::move(failure));
            return -1;
        }
        if (equal) return static_cast<int64_t>(i);
    }
    return -1;
}

int64_t ZDMPArrayValue::lastIndexOfValue(const ZDMPRuntimeValue& value, int64_t fromIndex,
                                         Error* error) const {
    if (elements_.empty() || fromIndex < 0) return -1;
    // A start past the end is lowered to the last index, and the walk goes down to index 0.
    const auto start = std::min<int64_t>(fromIndex, static_cast<int64_t>(elements_.size()) - 1);
    for (int64_t i = start; i >= 0; --i) {
        Error failure;
        if (!ZDMPRunBudget::chargeWork(1, &failure)) {
            setError(error, std::move(failure));
            return -1;
        }
        const bool equal = ZDMPStrictlyEqual(*elements_[static_cast<size_t>(i)], value, &failure);
        if (ZDMPFailed(failure)) {
            setError(error, std::move(failure));
            return -1;
        }
        if (equal) return i;
    }
    return -1;
}

void ZDMPArrayValue::sortUsingFunctionValue(const std::shared_ptr<ZDMPFunctionValue>& function,
                                            const ZDMPScopeRef& scope, Error* error) {
    Error recorded;
    // -1 when a goes first, 1 when b does, 0 when they are the same (also after any failure).
    auto compare = [&](const ZDMPValueRef& a, const ZDMPValueRef& b) -> int {
        // After the first failure every comparison answers 0, so the sort finishes without calling
        // the function again.
        if (ZDMPFailed(recorded)) return 0;
        const auto sign = [](double x) { return x < 0 ? -1 : (x > 0 ? 1 : 0); };
        double x = 0;
        // Two numbers are first offered to orderNumbers. Its order is used only when it answers
        // true; otherwise the general path below runs.
        if (function && a->kind() == ZDMPValueKind::number && b->kind() == ZDMPValueKind::number &&
            function->orderNumbers(static_cast<const ZDMPNumberValue&>(*a).value(),
                                   static_cast<const ZDMPNumberValue&>(*b).value(), scope, &x))
            return sign(x);
        // Holes sort after everything, and undefined sorts after every defined value but before
        // holes, whatever the comparator says. Two holes, or two undefineds, are equal.
        if (isHole(a) || isHole(b)) return isHole(a) == isHole(b) ? 0 : (isHole(a) ? 1 : -1);
        const bool undefinedA = a->kind() == ZDMPValueKind::undefined;
        const bool undefinedB = b->kind() == ZDMPValueKind::undefined;
        if (undefinedA || undefinedB) return undefinedA == undefinedB ? 0 : (undefinedA ? 1 : -1);
        if (function) {
            const ZDMPValueRef pair[] = {a, b};
            const ZDMPEvaluatedValues evaluated(pair);
            // invokeForNumber may set x directly and answer null, or answer a value that is then
            // converted to a number. The sign of x gives the order.
            const ZDMPValueRef order = function->invokeForNumber(pair, scope, &recorded, &x);
            if (ZDMPFailed(recorded)) return 0;
            if (order) x = order->doubleValueOrError(&recorded);
            if (ZDMPFailed(recorded)) return 0;
            return sign(x);
        }
        // Without a comparator, elements are compared by their texts.
        std::u16string heldA, heldB;
        const std::u16string_view textA = ZDMPStringValue::textOf(*a, heldA, &recorded);
        const std::u16string_view textB = ZDMPStringValue::textOf(*b, heldB, &recorded);
        if (ZDMPFailed(recorded)) return 0;
        return ZDMPCompareTexts(textA, textB, &recorded);
    };
    // A bottom-up merge sort over a copy: every step is bounded by the copy's size, so neither an
    // inconsistent comparison nor one that changes this array can make it loop or read out of bounds.
    ZDMPRunBudget::Temporary copies;
    // Room for two full lists, the copy and the merge buffer, is reserved for the duration of the
    // sort.
    if (!copies.reserve(2 * static_cast<double>(elements_.size()) * kSlotBytes, error)) return;
    ZDMPValueList slots = elements_;
    ZDMPValueList merged(slots.size());
    uint64_t comparisons = 0;
    for (size_t width = 1; width < slots.size(); width *= 2) {
        // Each pass walks every element once.
        if (!ZDMPRunBudget::chargeWork(static_cast<double>(slots.size()), &recorded)) break;
        for (size_t left = 0; left < slots.size(); left += 2 * width) {
            const size_t middle = std::min(left + width, slots.size());
            const size_t right = std::min(left + 2 * width, slots.size());
            size_t i = left, j = middle, k = left;
            // Each slot is read once per pass after its last comparison: moved, not copied.
            for (; i < middle && j < right; ++comparisons)
                merged[k++] = std::move(compare(slots[j], slots[i]) < 0 ? slots[j++] : slots[i++]);
            while (i < middle) merged[k++] = std::move(slots[i++]);
            while (j < right) merged[k++] = std::move(slots[j++]);
        }
        slots.swap(merged);
    }
    ZDMPNoteTextWork(0, comparisons);
    // The copy replaces the slots even after a failure. A failed comparison makes the later ones
    // answer 0, but each pass still completes.
    elements_ = std::move(slots);
    chargeSlots();
    if (ZDMPFailed(recorded)) setError(error, std::move(recorded));
}

std::u16string ZDMPArrayValue::stringValueWithSeparator(std::u16string_view separator, Error* error) const {
    const ZDMPNestingGuard nesting;
    // A nesting refusal ends with empty text and the guard's error.
    if (!nesting.entered(error)) return u"";
    std::u16string text;
    // The text is charged as a value when one is made of it; while it is built its storage is held
    // by the run, so that the texts of nested arrays count together, and each piece is checked
    // before it is added, with the longer text and the one it replaces both held while it moves.
    ZDMPRunBudget::Temporary held;
    const auto append = [&](std::u16string_view piece) {
        const size_t needed = text.size() + piece.size();
        if (needed > text.capacity()) {
            const auto grow = [&](size_t capacity) {
                // The held size counts the new capacity plus the old, since both exist while the
                // text is copied.
                return held.resize(static_cast<double>(capacity + text.capacity()) * sizeof(char16_t),
                                   nullptr);
            };
            // The capacity at least doubles when that fits the held budget. Otherwise exactly what
            // is needed is tried, and if that also fails the join fails with budgetExhausted.
            size_t capacity = std::max(needed, 2 * text.capacity());
            if (!grow(capacity)) capacity = needed;
            if (!grow(capacity)) {
                ZDMPSetError(error, ZDMPErrorCode::budgetExhausted);
                return false;
            }
            // Reserving on the text itself would take at least twice its capacity whatever is asked.
            std::u16string grown;
            grown.reserve(capacity);
            ZDMPNoteTextWork(text.size());
            grown += text;
            text.swap(grown);
            grown = std::u16string();
            // Once the text is copied, only the new capacity stays held.
            held.resize(static_cast<double>(text.capacity()) * sizeof(char16_t), nullptr);
        }
        ZDMPNoteTextWork(piece.size());
        text += piece;
        return true;
    };
    for (size_t i = 0; i < elements_.size(); ++i) {
        if (!ZDMPRunBudget::chargeWork(1, error)) return u"";
        const ZDMPValueRef& slot = elements_[i];
        const ZDMPValueKind kind = slot->kind();
        // Holes, undefined and null add no text but still get their separators, so [1, null, 2]
        // joins to "1,,2".
        if (kind == ZDMPValueKind::string) {
            // Read in place, charged as copying it would be.
            const std::u16string_view piece = static_cast<const ZDMPStringValue&>(*slot).value();
            if (!ZDMPRunBudget::chargeText(static_cast<double>(piece.size()), error) || !append(piece))
                return u"";
        } else if (!isHole(slot) && kind != ZDMPValueKind::undefined && kind != ZDMPValueKind::null) {
            Error failure;
            const std::u16string piece = slot->stringValueOrError(&failure);
            // A nested array's text stays held while it is added.
            ZDMPRunBudget::Temporary pieceHeld;
            // A nested array's text comes from its own join, made under the same nesting guard.
            if (!ZDMPFailed(failure))
                pieceHeld.reserve(static_cast<double>(piece.capacity()) * sizeof(char16_t), &failure);
            if (ZDMPFailed(failure)) {
                setError(error, std::move(failure));
                return u"";
            }
            if (!append(piece)) return u"";
        }
        // A separator follows each element except the last.
        if (i + 1 < elements_.size() && !append(separator)) return u"";
    }
    return text;
}

std::u16string ZDMPArrayValue::stringValueOrError(Error* error) const {
    return stringValueWithSeparator(u",", error);
}

double ZDMPArrayValue::doubleValueOrError(Error* error) const {
    Error failure;
    // The number comes from the comma-joined text; a failed join gives NaN along with its failure.
    const std::u16string text = stringValueOrError(&failure);
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        return std::nan("");
    }
    return ZDMPTextToNumber(text);
}

ZDMPValueRef ZDMPArrayValue::applyWithName(const std::u16string& name, ZDMPValues arguments,
                                           const ZDMPScopeRef& scope, Error* error) {
    // A function stored under the name among the named properties takes precedence over a built-in
    // method of the same name.
    if (ZDMPValueRef result = ZDMPCallProperty(propertyMap_, name, arguments, scope, error)) return result;
    // Kept for the process: reached without counting a reference at every call.
    static const ZDMPArrayCommandEvaluator& evaluator = *ZDMPArrayCommandEvaluator::sharedInstance();
    // The array passes itself as a shared pointer so that methods such as reverse and sort can
    // answer it.
    return evaluator.evaluateCommand(name, std::static_pointer_cast<ZDMPArrayValue>(shared_from_this()),
                                     arguments, scope, error);
}

bool ZDMPArrayValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    if (this == &other) return true;
    const auto* array = dynamic_cast<const ZDMPArrayValue*>(&other);
    // Only another array of the same length can be equal, and named properties take no part.
    if (!array || array->elements_.size() != elements_.size()) return false;
    const ZDMPNestingGuard nesting;
    // A refused nesting level makes the arrays unequal instead of recursing further.
    if (!nesting.entered()) return false;
    for (size_t i = 0; i < elements_.size(); ++i) {
        // Elements are compared pairwise, each by its own equality.
        if (!elements_[i]->isEqualToRuntimeValue(*array->elements_[i])) return false;
    }
    return true;
}

void ZDMPArrayValue::collectReferences(ZDMPReferences& references) const {
    propertyMap_.collectReferences(references);
    // Every slot is reported, hole marker included, after the values of the named properties.
    for (const auto& element : elements_) references.add(element.get());
}

ZDMPArrayValue::~ZDMPArrayValue() {
    // The elements are handed to ZDMPReleaseLater one by one, then ZDMPReleaseHandedOver runs once
    // for all of them.
    for (ZDMPValueRef& element : elements_) ZDMPReleaseLater(element);
    ZDMPReleaseHandedOver();
}

void ZDMPArrayValue::releaseReferences() {
    // Destroying the elements may reach this array again; empty it first.
    ZDMPValueList elements = std::move(elements_);
    // clear makes the moved-from list certainly empty before chargeSlots runs.
    elements_.clear();
    chargeSlots();
    // The local list releases the elements when it goes out of scope, after both members are
    // already empty.
    propertyMap_.removeAll();
}
