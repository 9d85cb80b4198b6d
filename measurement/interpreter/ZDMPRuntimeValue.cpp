/*
 * Implements the runtime values that programs handle. Undefined, null, the two booleans, break,
 * continue, the numbers from -1024 to 3071 and the texts of 0 to 1023 are made once for the
 * process and held without a count, so copying them touches no shared count. Conversions that fail
 * set the error out-parameter and return a fallback. Method calls on scalars answer "toString" and
 * nothing else, while strings hand their calls to the string command evaluator. Joins either
 * extend a text chain in place or copy into a new text, and each step charges the run budget.
 * Destroyed containers are handed to a per-thread list and freed in a loop rather than by
 * recursion.
 */
#include "measurement/interpreter/ZDMPRuntimeValue.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <typeinfo>

#include "measurement/interpreter/ZDMPConversions.h"
#include "measurement/interpreter/ZDMPReclaimer.h"
#include "measurement/interpreter/ZDMPRecyclingAllocator.h"
#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/interpreter/ZDMPStringCommandEvaluator.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The shared values live for the process: never destroyed, so no thread meets a dead one at exit.
// Each caller keeps the result in its own function-local static. They are held without a count,
// so that the copies every evaluation makes of them touch no memory that threads contend for.
template <class T, class... Args>
ZDMPValueRef uncounted(Args... args) {
    T* value = new T(args...);
    // Made by whichever run first asks for it, but kept by none.
    value->forgetStorage();
    // The aliasing constructor with an empty owner gives a pointer with no control block, so
    // copying it changes no count and nothing ever deletes the value. Its use_count() is 0, so
    // ZDMPReleaseLater, which needs a count of one, never takes it.
    return ZDMPValueRef(ZDMPValueRef(), value);
}

template <class T, class... Args>
const ZDMPValueRef* immortal(Args... args) {
    // The reference itself is heap-allocated and never freed, so the static pointer that keeps it
    // outlives every destructor that runs at exit.
    return new ZDMPValueRef(uncounted<T>(args...));
}

bool namesToString(const std::u16string& name) {
    static constexpr std::u16string_view kToString = u"toString";
    // The sizes are compared first, so memcmp never reads past a shorter name. The match is exact
    // and case-sensitive.
    return name.size() == kToString.size() &&
           std::memcmp(name.data(), kToString.data(), kToString.size() * sizeof(char16_t)) == 0;
}

// The text of a counter or index (a whole number from 0 to 1023), made once for the process the
// first time it is asked for and copied uncounted, as the small numbers are; nullptr for any other
// number. Being uncounted, such a text is never extended in place.
const ZDMPValueRef* sharedNumberText(double value) {
    constexpr int kSharedCount = 1024;
    static std::atomic<const ZDMPValueRef*> texts[kSharedCount] = {};
    // This test is written negated so that NaN, which fails every comparison, also returns
    // nullptr.
    if (!(value >= 0 && value < kSharedCount)) return nullptr;
    const int whole = static_cast<int>(value);
    // A fraction is rejected here: 3.5 gives whole 3, and 3 != 3.5.
    if (whole != value) return nullptr;
    std::atomic<const ZDMPValueRef*>& slot = texts[whole];
    const ZDMPValueRef* text = slot.load(std::memory_order_acquire);
    if (text) return text;
    const ZDMPValueRef* made = immortal<ZDMPStringValue>(ZDMPNumberToText(value));
    // On failure, compare_exchange_strong loads the winning pointer into `text`.
    if (slot.compare_exchange_strong(text, made, std::memory_order_acq_rel)) return made;
    // Another thread made it first: its text is the one every caller gets.
    delete made->get();
    delete made;
    return text;
}

}  // namespace

ZDMPValueRef ZDMPNumberValue::make(double value) {
    // Counters, indexes, lengths and small results: made once for the process, copied uncounted.
    constexpr int kFirstShared = -1024;
    constexpr int kSharedCount = 4096;
    // This lambda runs once, under the thread-safe initialisation of statics, and fills 4096
    // values from -1024 to 3071.
    static const ZDMPValueRef* const shared = [] {
        auto* numbers = new ZDMPValueRef[kSharedCount];
        for (int i = 0; i < kSharedCount; ++i) numbers[i] = uncounted<ZDMPNumberValue>(kFirstShared + i);
        return numbers;
    }();
    if (value >= kFirstShared && value < kFirstShared + kSharedCount) {
        const int whole = static_cast<int>(value);
        // For example, 5.0 gives whole 5 and returns shared[1029]. -0.0 is kept out so that it is
        // not replaced by the shared +0.
        if (whole == value && !(whole == 0 && std::signbit(value))) return shared[whole - kFirstShared];
    }
    // NaN, infinities, fractions and numbers out of range such as 3072 all get a fresh block.
    return makeUnshared(value);
}

ZDMPValueRef ZDMPNumberValue::makeUnshared(double value) {
    // The block comes from the recycling allocator with a count of one, which is what overwrite()
    // depends on.
    return std::allocate_shared<ZDMPNumberValue>(ZDMPRecyclingAllocator<ZDMPNumberValue>(), value);
}

std::u16string ZDMPRuntimeValue::stringValueOrError(Error* error) const {
    // This is the fallback for kinds that have no text. The error is set and an empty text is
    // returned.
    ZDMPSetError(error, ZDMPErrorCode::noStringConversion);
    return u"";
}

double ZDMPRuntimeValue::doubleValueOrError(Error* error) const {
    ZDMPSetError(error, ZDMPErrorCode::noNumberConversion);
    return kNaN;
}

bool ZDMPRuntimeValue::booleanValueOrError(Error* error) const {
    ZDMPSetError(error, ZDMPErrorCode::noBooleanConversion);
    return false;
}

ZDMPValueRef ZDMPRuntimeValue::applyWithName(const std::u16string& name, ZDMPValues, const ZDMPScopeRef&,
                                             Error* error) {
    // Arguments and scope are ignored, because the base rule needs only the name.
    return applyBaseRule(name, error);
}

ZDMPValueRef ZDMPRuntimeValue::applyBaseRule(const std::u16string& name, Error* error) const {
    // Any name other than "toString" fails before any conversion is tried.
    if (!namesToString(name)) return ZDMPFail(error, ZDMPErrorCode::unknownMethod);
    // The error is held locally so that a conversion failure is moved into the caller's error and
    // yields undefined instead of a text.
    Error failure;
    std::u16string text = stringValueOrError(&failure);
    if (ZDMPFailed(failure)) {
        setError(error, std::move(failure));
        return ZDMPUndefined();
    }
    // This can still fail if the text passes the run's budget.
    return ZDMPStringValue::make(std::move(text), error);
}

bool ZDMPRuntimeValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    // Base values are equal only when they are the same object.
    return this == &other;
}

bool ZDMPRuntimeValue::isStringLike() const {
    switch (kind()) {
        case ZDMPValueKind::string:
        case ZDMPValueKind::array:
        case ZDMPValueKind::map:
        case ZDMPValueKind::function:
            return true;
        default:
            return false;
    }
}

const ZDMPValueRef& ZDMPUndefinedValue::sharedInstance() {
    static const ZDMPValueRef* instance = immortal<ZDMPUndefinedValue>();
    return *instance;
}

double ZDMPUndefinedValue::doubleValueOrError(Error*) const {
    return kNaN;
}

ZDMPValueRef ZDMPUndefinedValue::applyWithName(const std::u16string&, ZDMPValues, const ZDMPScopeRef&,
                                               Error* error) {
    // Every method fails on undefined, "toString" included.
    return ZDMPFail(error, ZDMPErrorCode::methodCallOnNothing);
}

bool ZDMPUndefinedValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    // Equality goes by kind, so any two undefined values are equal even when they are different
    // objects.
    return other.kind() == ZDMPValueKind::undefined;
}

const ZDMPValueRef& ZDMPNullValue::sharedInstance() {
    static const ZDMPValueRef* instance = immortal<ZDMPNullValue>();
    return *instance;
}

ZDMPValueRef ZDMPNullValue::applyWithName(const std::u16string&, ZDMPValues, const ZDMPScopeRef&,
                                          Error* error) {
    return ZDMPFail(error, ZDMPErrorCode::methodCallOnNothing);
}

bool ZDMPNullValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    return other.kind() == ZDMPValueKind::null;
}

const ZDMPValueRef& ZDMPBooleanValue::booleanValueWithBool(bool value) {
    static const ZDMPValueRef* trueValue = immortal<ZDMPBooleanValue>(true);
    static const ZDMPValueRef* falseValue = immortal<ZDMPBooleanValue>(false);
    return value ? *trueValue : *falseValue;
}

bool ZDMPBooleanValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    // Only another boolean can be equal, and only when its flag is the same.
    const auto* boolean = dynamic_cast<const ZDMPBooleanValue*>(&other);
    return boolean && boolean->value_ == value_;
}

std::u16string ZDMPNumberValue::stringValueOrError(Error*) const {
    return ZDMPNumberToText(value_);
}

ZDMPValueRef ZDMPNumberValue::applyWithName(const std::u16string& name, ZDMPValues, const ZDMPScopeRef&,
                                            Error* error) {
    if (!namesToString(name)) return ZDMPFail(error, ZDMPErrorCode::unknownMethod);
    const ZDMPValueRef* shared = sharedNumberText(value_);
    if (!shared) return ZDMPStringValue::make(ZDMPNumberToText(value_), error);
    // Charged as the text made afresh would be.
    const double units = static_cast<double>(static_cast<const ZDMPStringValue&>(**shared).value().size());
    // When the budget is exhausted, the undefined from this call goes back instead of the shared
    // text.
    if (!ZDMPRunBudget::reserveText(units, error)) return ZDMPUndefined();
    return *shared;
}

bool ZDMPNumberValue::booleanValueOrError(Error*) const {
    // 0, -0 and NaN are false, and every other number is true.
    return !(value_ == 0 || std::isnan(value_));
}

bool ZDMPNumberValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    const auto* number = dynamic_cast<const ZDMPNumberValue*>(&other);
    // In this equality NaN equals NaN. ZDMPStrictlyEqual, which compares doubles with ==, does not
    // do the same.
    return number && (number->value_ == value_ || (std::isnan(number->value_) && std::isnan(value_)));
}

ZDMPValueRef ZDMPStringValue::make(std::u16string text, Error* error) {
    // The budget is reserved before any block is allocated, so a text that is too long is never
    // built.
    if (!ZDMPRunBudget::reserveText(static_cast<double>(text.size()), error)) return ZDMPUndefined();
    // Texts are made about as often as numbers, so their blocks are recycled the same way.
    return std::allocate_shared<ZDMPStringValue>(ZDMPRecyclingAllocator<ZDMPStringValue>(), std::move(text));
}

std::u16string_view ZDMPStringValue::textOf(const ZDMPRuntimeValue& value, std::u16string& held,
                                            Error* error) {
    // A value that is not a string is converted into `held`, and the view returned points there.
    // The caller must keep `held` alive for as long as it reads the view.
    if (value.kind() != kKind) {
        held = value.stringValueOrError(error);
        return held;
    }
    const std::u16string_view text = static_cast<const ZDMPStringValue&>(value).value();
    // A string is read in place but charged by its length, just as a copy would be.
    ZDMPRunBudget::chargeText(static_cast<double>(text.size()), error);
    return text;
}

namespace {

// Shorter joins copy their few units into a string of their own; longer ones start a chain.
constexpr size_t kChainedUnits = 64;

// Room for as much again as `length`, and no more than the run could still fill: the room is not
// charged until it is written.
size_t chainCapacity(size_t length) {
    // For example, length 100 with 40 units of room left gives capacity 140, and with 1000 left it
    // gives 200. Negative room counts as 0.
    const double room = std::max(ZDMPRunBudget::roomLeft() / sizeof(char16_t), 0.0);
    return length + static_cast<size_t>(std::min(static_cast<double>(length), room));
}

}  // namespace

ZDMPValueRef ZDMPStringValue::joined(const ZDMPStringValue* left, std::u16string_view leftText,
                                     std::u16string_view rightText, Error* error) {
    const size_t length = leftText.size() + rightText.size();
    const ZDMPRecyclingAllocator<ZDMPStringValue> allocator;
    // The chain is extended only if `left` views the whole chain. For example, with a chain of
    // capacity 140 holding 70 units, appending 10 gives a string viewing 80 units, while `left`
    // still views 70. A later join onto `left` finds 80 != 70 and copies instead.
    if (left && left->chain_ && left->length_ == left->chain_->size() &&
        left->chain_->hasRoomFor(rightText.size())) {
        // In place, only the appended units are reserved. The left text is already in the chain
        // and is not charged again.
        if (!ZDMPRunBudget::reserveText(static_cast<double>(rightText.size()), error)) return ZDMPUndefined();
        ZDMPNoteTextWork(rightText.size());
        left->chain_->append(rightText);
        return std::allocate_shared<ZDMPStringValue>(allocator, left->chain_, length);
    }
    // The left text is charged as read only when it belongs to a string, because textOf already
    // charged any converted text. The full joined length is then reserved.
    if ((left && !ZDMPRunBudget::chargeText(static_cast<double>(leftText.size()), error)) ||
        !ZDMPRunBudget::reserveText(static_cast<double>(length), error))
        return ZDMPUndefined();
    ZDMPNoteTextWork(length);
    // For example, 30 + 20 = 50 units gives a plain string, and 40 + 30 = 70 units starts a chain.
    if (length < kChainedUnits) {
        std::u16string text;
        text.reserve(length);
        text.append(leftText).append(rightText);
        return std::allocate_shared<ZDMPStringValue>(allocator, std::move(text));
    }
    auto chain = std::make_shared<ZDMPTextChain>(chainCapacity(length));
    chain->append(leftText);
    chain->append(rightText);
    return std::allocate_shared<ZDMPStringValue>(allocator, std::move(chain), length);
}

void ZDMPStringValue::materialize() const {
    // The chain's units are copied into `own_`. rechargeOwnStorage then changes the account by the
    // difference, so the copied text is counted in the string's block.
    own_ = value();
    // rechargeOwnStorage is not const, while materialize is called from the const ownText().
    const_cast<ZDMPStringValue*>(this)->rechargeOwnStorage(storage());
}

std::u16string ZDMPStringValue::stringValueOrError(Error* error) const {
    const std::u16string_view text = value();
    // The copy is charged by its length, and a charge failure is reported through the error.
    ZDMPRunBudget::chargeText(static_cast<double>(text.size()), error);
    return std::u16string(text);
}

double ZDMPStringValue::doubleValueOrError(Error* error) const {
    const std::u16string_view text = value();
    // If the charge fails, NaN is returned and the text is not parsed.
    if (!ZDMPRunBudget::chargeText(static_cast<double>(text.size()), error)) return std::nan("");
    return ZDMPTextToNumber(text);
}

ZDMPValueRef ZDMPStringValue::applyWithName(const std::u16string& name, ZDMPValues arguments,
                                            const ZDMPScopeRef& scope, Error* error) {
    // Every method of a string, "toString" included, is evaluated on a view of its text.
    return ZDMPStringCommandEvaluator::sharedInstance()->evaluateCommand(name, value(), arguments, scope,
                                                                         error);
}

bool ZDMPStringValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    const auto* string = dynamic_cast<const ZDMPStringValue*>(&other);
    // Only another string can be equal. A chained text and an owned text compare by their units.
    return string && string->value() == value();
}

bool ZDMPStatementValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    // Statements are compared by identity first, then by name and argument count, and only then
    // argument by argument.
    if (this == &other) return true;
    const auto* statement = dynamic_cast<const ZDMPStatementValue*>(&other);
    if (!statement || statement->functionName_ != functionName_ ||
        statement->arguments_.size() != arguments_.size()) {
        return false;
    }
    const ZDMPNestingGuard nesting;
    // When the nesting guard cannot be entered, the statements count as unequal and the comparison
    // does not go deeper.
    if (!nesting.entered()) return false;
    for (size_t i = 0; i < arguments_.size(); ++i) {
        if (!arguments_[i]->isEqualToRuntimeValue(*statement->arguments_[i])) return false;
    }
    return true;
}

const ZDMPValueRef& ZDMPControlValue::breakValue() {
    // A null datum becomes undefined in the constructor.
    static const ZDMPValueRef* instance = immortal<ZDMPControlValue>(Type::breakType, nullptr);
    return *instance;
}

const ZDMPValueRef& ZDMPControlValue::continueValue() {
    static const ZDMPValueRef* instance = immortal<ZDMPControlValue>(Type::continueType, nullptr);
    return *instance;
}

ZDMPValueRef ZDMPControlValue::returnValueWithData(ZDMPValueRef data) {
    // Each return has a fresh block, because its datum differs from call to call.
    return std::allocate_shared<ZDMPControlValue>(ZDMPRecyclingAllocator<ZDMPControlValue>(),
                                                  Type::returnType, std::move(data));
}

namespace {

// What the destructions on this thread handed over, until the outermost of them frees it.
struct HandedOver {
    // Holds references in the order they were handed over. They are freed last first.
    std::vector<std::shared_ptr<void>> references;
    // Is true while the outermost call is freeing, so that nested calls on this thread only add to
    // the list.
    bool freeing = false;
    ~HandedOver() { gone = true; }
    // Set for good once the thread's list is destroyed (at the thread's end): whatever is freed
    // after that is freed where it is dropped.
    static inline thread_local bool gone = false;
};
thread_local HandedOver handedOver;

}  // namespace

void zdmp_detail::releaseLater(std::shared_ptr<void> reference) {
    // Once the thread's list is gone, the reference is dropped as this function returns.
    if (HandedOver::gone) return;
    handedOver.references.push_back(std::move(reference));
    anyHandedOver = true;
}

void zdmp_detail::releaseHandedOver() {
    // A destruction that runs inside the loop returns here, and the loop below picks up whatever
    // it handed over.
    if (HandedOver::gone || handedOver.freeing) return;
    handedOver.freeing = true;
    // Freeing one entry may push more onto the list, so the loop runs until the list is empty.
    while (!handedOver.references.empty()) {
        // Taken off the list before it is freed: its destructor hands more onto the list.
        std::shared_ptr<void> last = std::move(handedOver.references.back());
        handedOver.references.pop_back();
        last.reset();
    }
    handedOver.freeing = false;
    anyHandedOver = false;
}

ZDMPTrackedValue::ZDMPTrackedValue(ZDMPValueKind kind, size_t storage)
    : ZDMPRuntimeValue(kind), reclaimer_(ZDMPReclaimer::active()) {
    // The charge is `storage` bytes plus the per-block overhead.
    chargeOwnStorage(storage + ZDMPStorageAccount::kBlockOverhead);
    if (reclaimer_) reclaimer_->addValue(this);
}

ZDMPTrackedValue::~ZDMPTrackedValue() {
    // The value is taken off the reclaimer's list before it is freed, so the reclaimer's walk
    // never finds a value that is gone.
    if (reclaimer_) reclaimer_->removeValue(this);
}

void ZDMPControlValue::collectReferences(ZDMPReferences& references) const {
    // The datum is the only reference a control value holds, so it is the only one reported.
    references.add(data_.get());
}

// A null datum is stored as undefined, so data() never returns null.
ZDMPControlValue::ZDMPControlValue(Type type, ZDMPValueRef data)
    : ZDMPRuntimeValue(ZDMPValueKind::control),
      type_(type),
      data_(data ? std::move(data) : ZDMPUndefined()) {}

ZDMPControlValue::~ZDMPControlValue() {
    // The datum is handed over first, and then the list is freed here unless an outer destruction
    // on this thread is already freeing it.
    ZDMPReleaseLater(data_);
    ZDMPReleaseHandedOver();
}

std::u16string ZDMPControlValue::type() const {
    switch (type_) {
        case Type::breakType:
            return u"break";
        case Type::continueType:
            return u"continue";
        case Type::returnType:
            break;
    }
    // `returnType` reaches this line by breaking out of the switch.
    return u"return";
}

bool ZDMPControlValue::isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const {
    if (this == &other) return true;
    const auto* control = dynamic_cast<const ZDMPControlValue*>(&other);
    if (!control || control->type_ != type_) return false;
    const ZDMPNestingGuard nesting;
    // The data are compared under the nesting guard, and a guard that cannot be entered makes the
    // control values unequal.
    return nesting.entered() && data_->isEqualToRuntimeValue(*control->data_);
}

// Returns the shared undefined by reference, so failing paths allocate nothing.
const ZDMPValueRef& ZDMPFail(Error* error, ZDMPErrorCode code) {
    ZDMPSetError(error, code);
    return ZDMPUndefined();
}

bool ZDMPStrictlyEqual(const ZDMPRuntimeValue& a, const ZDMPRuntimeValue& b, Error* error) {
    // Values of different dynamic classes are never equal, so the number 1 and the boolean true
    // are unequal.
    if (typeid(a) != typeid(b)) return false;
    switch (a.kind()) {
        case ZDMPValueKind::number:
        case ZDMPValueKind::boolean: {
            const double x = a.doubleValueOrError(error);
            const double y = b.doubleValueOrError(error);
            // Booleans compare as 1 or 0. NaN is never equal, not even to itself.
            return x == y;
        }
        case ZDMPValueKind::string: {
            const std::u16string_view x = static_cast<const ZDMPStringValue&>(a).value();
            const std::u16string_view y = static_cast<const ZDMPStringValue&>(b).value();
            // Texts of different lengths are rejected before any charge. Texts of equal length are
            // charged once, by that length, before their units are compared.
            if (x.size() != y.size()) return false;
            return ZDMPRunBudget::chargeText(static_cast<double>(x.size()), error) && x == y;
        }
        default:
            // Null, undefined, maps, arrays, functions, statements and control values are equal
            // only when they are the same object.
            return &a == &b;
    }
}

std::u16string ZDMPTypeOfName(const ZDMPRuntimeValue& value) {
    switch (value.kind()) {
        case ZDMPValueKind::boolean:
            return u"boolean";
        case ZDMPValueKind::function:
            return u"function";
        case ZDMPValueKind::number:
            return u"number";
        case ZDMPValueKind::string:
            return u"string";
        case ZDMPValueKind::undefined:
            return u"undefined";
        default:
            // Null, maps, arrays, statements and control values are all named "object".
            return u"object";
    }
}
