#pragma once
// Every datum a program handles: the abstract runtime value and its scalar kinds (undefined, null,
// boolean, number, string), statements and control values. Conversions never throw: each reports a
// failure through its error out-parameter and returns its fallback. Scalars never change after
// creation, but the only holder of a number overwrites it and the only holder of a string extends it. Maps,
// functions and arrays have headers of their own.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/interpreter/ZDMPInterpreterErrors.h"
#include "measurement/interpreter/ZDMPReclaimer.h"
#include "measurement/interpreter/ZDMPStorage.h"
#include "platform/foundation/Error.h"

class ZDMPScope;
struct ZDMPReferences;
class ZDMPRuntimeValue;
using ZDMPValueRef = std::shared_ptr<ZDMPRuntimeValue>;
using ZDMPValueList = std::vector<ZDMPValueRef>;
// Arguments and statement lists as handed down, whatever holds them: a list, a few values in
// braces (held until the end of the full expression), or the evaluated arguments of a statement.
class ZDMPValues : public std::span<const ZDMPValueRef> {
  public:
    using std::span<const ZDMPValueRef>::span;
    ZDMPValues(std::initializer_list<ZDMPValueRef> values) : span(values.begin(), values.size()) {}
};
using ZDMPScopeRef = std::shared_ptr<ZDMPScope>;

enum class ZDMPValueKind {
    base,
    undefined,
    null,
    boolean,
    number,
    string,
    map,
    function,
    array,
    statement,
    control
};

class ZDMPRuntimeValue : public std::enable_shared_from_this<ZDMPRuntimeValue> {
  public:
    ZDMPRuntimeValue() = default;
    virtual ~ZDMPRuntimeValue() {
        if (account_) account_->leave(charged_);
    }
    ZDMPRuntimeValue(const ZDMPRuntimeValue&) = delete;
    ZDMPRuntimeValue& operator=(const ZDMPRuntimeValue&) = delete;

    // Fixed at creation, so telling kinds apart costs no virtual call.
    ZDMPValueKind kind() const { return kind_; }
    virtual std::u16string stringValueOrError(Error* error) const;
    virtual double doubleValueOrError(Error* error) const;
    virtual bool booleanValueOrError(Error* error) const;
    // Calls the value's method `name`; the arguments may be statements, which the callee evaluates.
    virtual ZDMPValueRef applyWithName(const std::u16string& name, ZDMPValues arguments,
                                       const ZDMPScopeRef& scope, Error* error);
    virtual bool isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const;

    // Strings, arrays, maps and functions: the operators join and order these as texts.
    bool isStringLike() const;

    // "toString", else code 17: what values without methods of their own answer.
    ZDMPValueRef applyBaseRule(const std::u16string& name, Error* error) const;

    // The values and scopes this value holds, and the storage it holds them in, for the
    // reclaimer's walk.
    virtual void collectReferences(ZDMPReferences&) const {}
    // Lets go of everything held, to break a cycle nothing reachable holds.
    virtual void releaseReferences() {}

    // Leaves the account its block was charged to: for the values kept for the process.
    void forgetStorage() {
        if (account_) account_->leave(charged_);
        account_ = nullptr;
        charged_ = 0;
    }
    // The bytes the value's own block is charged for, 0 when it is charged to no run.
    size_t ownStorage() const { return charged_; }

  protected:
    explicit ZDMPRuntimeValue(ZDMPValueKind kind) : kind_(kind) {}
    // Charges the value's block (`bytes`, its counts and any text it owns included) to the run
    // making it; a value made outside runs is charged to none.
    void chargeOwnStorage(size_t bytes) {
        account_ = ZDMPStorageAccount::active();
        if (!account_) return;
        charged_ = static_cast<uint32_t>(bytes);
        account_->join(charged_);
    }
    void rechargeOwnStorage(size_t bytes) {
        if (!account_) return;
        account_->change(static_cast<int64_t>(bytes) - static_cast<int64_t>(charged_));
        charged_ = static_cast<uint32_t>(bytes);
    }

  private:
    const ZDMPValueKind kind_ = ZDMPValueKind::base;
    uint32_t charged_ = 0;
    ZDMPStorageAccount* account_ = nullptr;
};

// Values that can hold others (maps, arrays, functions) register with the reclaimer of the run
// that makes them, so that cycles among them can be freed. Their own block (`storage` bytes) is
// charged like every value's; what they hold beyond it (slots, entries) they charge as it changes.
class ZDMPTrackedValue : public ZDMPRuntimeValue {
  public:
    ZDMPTrackedValue(ZDMPValueKind kind, size_t storage);
    ~ZDMPTrackedValue() override;
    ZDMPReclaimerLinks<ZDMPTrackedValue>& links() { return links_; }

  private:
    std::shared_ptr<ZDMPReclaimer> reclaimer_;
    ZDMPReclaimerLinks<ZDMPTrackedValue> links_;
};

class ZDMPUndefinedValue final : public ZDMPRuntimeValue {
  public:
    static const ZDMPValueRef& sharedInstance();
    ZDMPUndefinedValue() : ZDMPRuntimeValue(ZDMPValueKind::undefined) {}
    std::u16string stringValueOrError(Error*) const override { return u"undefined"; }
    double doubleValueOrError(Error*) const override;
    bool booleanValueOrError(Error*) const override { return false; }
    ZDMPValueRef applyWithName(const std::u16string& name, ZDMPValues arguments, const ZDMPScopeRef& scope,
                               Error* error) override;
    bool isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const override;
};

class ZDMPNullValue final : public ZDMPRuntimeValue {
  public:
    static const ZDMPValueRef& sharedInstance();
    ZDMPNullValue() : ZDMPRuntimeValue(ZDMPValueKind::null) {}
    std::u16string stringValueOrError(Error*) const override { return u"null"; }
    double doubleValueOrError(Error*) const override { return 0; }
    bool booleanValueOrError(Error*) const override { return false; }
    ZDMPValueRef applyWithName(const std::u16string& name, ZDMPValues arguments, const ZDMPScopeRef& scope,
                               Error* error) override;
    bool isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const override;
};

class ZDMPBooleanValue final : public ZDMPRuntimeValue {
  public:
    static constexpr ZDMPValueKind kKind = ZDMPValueKind::boolean;
    // The shared true or false value; no other boolean values are made.
    static const ZDMPValueRef& booleanValueWithBool(bool value);
    explicit ZDMPBooleanValue(bool value) : ZDMPRuntimeValue(ZDMPValueKind::boolean), value_(value) {}
    bool value() const { return value_; }
    std::u16string stringValueOrError(Error*) const override { return value_ ? u"true" : u"false"; }
    double doubleValueOrError(Error*) const override { return value_ ? 1 : 0; }
    bool booleanValueOrError(Error*) const override { return value_; }
    ZDMPValueRef applyWithName(const std::u16string& name, ZDMPValues, const ZDMPScopeRef&,
                               Error* error) override {
        return applyBaseRule(name, error);
    }
    bool isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const override;

  private:
    bool value_;
};

class ZDMPNumberValue final : public ZDMPRuntimeValue {
  public:
    static constexpr ZDMPValueKind kKind = ZDMPValueKind::number;
    // Arithmetic makes one per result: their blocks are recycled per thread rather than returned to
    // the heap each time.
    static ZDMPValueRef make(double value);
    // A number no one else holds yet, never a shared one.
    static ZDMPValueRef makeUnshared(double value);
    explicit ZDMPNumberValue(double value) : ZDMPRuntimeValue(ZDMPValueKind::number), value_(value) {
        chargeOwnStorage(sizeof(ZDMPNumberValue) + ZDMPStorageAccount::kBlockOverhead);
    }
    double value() const { return value_; }
    // Only for the one holder of a number nothing else holds (a count of one, so never a shared
    // number), for whom a new number and this one changed are the same.
    void overwrite(double value) { value_ = value; }
    std::u16string stringValueOrError(Error* error) const override;
    double doubleValueOrError(Error*) const override { return value_; }
    bool booleanValueOrError(Error*) const override;
    // The base rule, whose conversion cannot fail for a number.
    ZDMPValueRef applyWithName(const std::u16string& name, ZDMPValues, const ZDMPScopeRef&,
                               Error* error) override;
    bool isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const override;

  private:
    double value_;
};

// Units that joins extend in place: a buffer that string values view a prefix of, written only
// past its end. A join whose left string views all of it writes the right text into the room it
// keeps and views the longer prefix, so a text built by appending costs what is appended, while
// the strings holding the shorter texts read what they always read.
class ZDMPTextChain {
  public:
    // Room for `capacity` units; what it holds is charged to the active run's account as it is
    // written, by the units, so the room kept for more (at most as much again) is not.
    explicit ZDMPTextChain(size_t capacity) : units_(new char16_t[capacity]), capacity_(capacity) {}
    ZDMPTextChain(const ZDMPTextChain&) = delete;
    ZDMPTextChain& operator=(const ZDMPTextChain&) = delete;
    std::u16string_view text(size_t length) const { return {units_.get(), length}; }
    size_t size() const { return size_; }
    bool hasRoomFor(size_t units) const { return capacity_ - size_ >= units; }
    // Only after hasRoomFor. `text` may be units of this chain: they lie before its end, where
    // nothing is written.
    void append(std::u16string_view text) {
        std::copy(text.begin(), text.end(), units_.get() + size_);
        size_ += text.size();
        charge_.set(static_cast<int64_t>(sizeof(ZDMPTextChain) + ZDMPStorageAccount::kBlockOverhead +
                                         (size_ + 1) * sizeof(char16_t)));
    }

  private:
    std::unique_ptr<char16_t[]> units_;
    size_t size_ = 0;
    size_t capacity_;
    ZDMPStorageCharge charge_;
};

class ZDMPStringValue final : public ZDMPRuntimeValue {
  public:
    static constexpr ZDMPValueKind kKind = ZDMPValueKind::string;
    // A new string value; fails with code 18 (and yields undefined) when the text's units would
    // pass the run's allocation budget.
    static ZDMPValueRef make(std::u16string text, Error* error);
    explicit ZDMPStringValue(std::u16string value)
        : ZDMPRuntimeValue(ZDMPValueKind::string), own_(std::move(value)) {
        chargeOwnStorage(storage());
    }
    // The first `length` units of `chain`.
    ZDMPStringValue(std::shared_ptr<ZDMPTextChain> chain, size_t length)
        : ZDMPRuntimeValue(ZDMPValueKind::string), chain_(std::move(chain)), length_(length) {
        chargeOwnStorage(storage());
    }
    // Valid while the string lives: no unit of it ever changes.
    std::u16string_view value() const { return chain_ ? chain_->text(length_) : std::u16string_view(own_); }
    // The text as a string of its own, for callers that key by one (names): a joined text's units
    // are copied into one the first time, and held, and charged, with the string from then on.
    const std::u16string& ownText() const {
        if (chain_ && own_.size() != length_) materialize();
        return own_;
    }
    // The text of `value` to read while `value` lives, charged as copying it would be: a string's
    // own, read in place; any other value's made into `held`.
    static std::u16string_view textOf(const ZDMPRuntimeValue& value, std::u16string& held, Error* error);
    // A string of `leftText` followed by `rightText`, whose reading the caller has charged; `left`
    // is the string whose own text `leftText` is, or null for a text made of another value. When
    // `left` ends its chain and the chain has room, the right text is written after it and only it
    // is charged, in units and bytes, as every path to a join charges it; otherwise the left text
    // is copied into a new text, and a string's copied text is charged as read. Fails with code 18
    // (yielding undefined) past the run's budget.
    static ZDMPValueRef joined(const ZDMPStringValue* left, std::u16string_view leftText,
                               std::u16string_view rightText, Error* error);
    // The text's units where they do not fit in the string itself: counted by the units, the unit
    // a run's texts are charged in.
    static size_t textStorage(const std::u16string& text) {
        return text.size() > std::u16string().capacity() ? (text.size() + 1) * sizeof(char16_t) : 0;
    }
    // Copying or reading the text is charged to the run by its length.
    std::u16string stringValueOrError(Error* error) const override;
    double doubleValueOrError(Error* error) const override;
    bool booleanValueOrError(Error*) const override { return !value().empty(); }
    ZDMPValueRef applyWithName(const std::u16string& name, ZDMPValues arguments, const ZDMPScopeRef& scope,
                               Error* error) override;
    bool isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const override;

  private:
    // A chain's units are charged by the chain.
    size_t storage() const {
        return sizeof(ZDMPStringValue) + ZDMPStorageAccount::kBlockOverhead + textStorage(own_);
    }
    void materialize() const;

    mutable std::u16string own_;
    std::shared_ptr<ZDMPTextChain> chain_;
    size_t length_ = 0;
};

struct ZDMPCommand;
class ZDMPStatementValue;
// A statement of arithmetic or comparisons whose operands are number literals, variable reads and
// such statements again can be worked out on doubles, making no value on the way, whenever every
// variable it reads holds a number: it then counts as many evaluations and nests as deep as the
// evaluators would, and cannot fail otherwise.
struct ZDMPNumericPlan {
    enum class Operation : uint8_t {
        none,
        variable,
        negate,
        add,
        subtract,
        multiply,
        divide,
        remainder,
        less,
        notGreater,
        greater,
        notLess,
        equal,
        notEqual
    };
    Operation operation = Operation::none;
    uint16_t depth = 0;
    uint32_t evaluations = 0;
    bool answersBoolean() const { return operation >= Operation::less; }
    bool isArithmetic() const { return operation >= Operation::negate && !answersBoolean(); }
};
ZDMPNumericPlan ZDMPNumericPlanFor(const std::u16string& code, const ZDMPValueList& arguments);
// A statement planned as arithmetic or a comparison, worked out as a double (a comparison as 1 or 0)
// and counted exactly as evaluating it would; false, with nothing counted, when it must be
// evaluated the long way instead.
bool ZDMPEvaluateNumerically(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope, Error* error,
                             double* out);
// The command a code names, found once in the shared registrar (which lives for the process).
const ZDMPCommand& ZDMPResolveCommand(const std::u16string& code);
// A shorter way for the commonest statements, doing exactly what the command's evaluator would.
using ZDMPFastPath = ZDMPValueRef (*)(const ZDMPStatementValue& statement, const ZDMPScopeRef& scope,
                                      Error* error);
// The shorter way for a statement of `code` (resolved to `command`, planned as `numeric`) with these
// arguments, or nullptr.
ZDMPFastPath ZDMPFastPathFor(const std::u16string& code, const ZDMPCommand& command,
                             const ZDMPValueList& arguments, const ZDMPNumericPlan& numeric);
// The way for a statement whose value goes unused unless it is a control value: it may then yield
// undefined instead.
ZDMPFastPath ZDMPEffectPathFor(ZDMPFastPath fastPath);

// An unevaluated command: its code (or a called function's name) and its unevaluated arguments.
// The code's evaluator is looked up when the statement is made, not at each evaluation.
class ZDMPStatementValue final : public ZDMPRuntimeValue {
  public:
    static constexpr ZDMPValueKind kKind = ZDMPValueKind::statement;
    ZDMPStatementValue(std::u16string functionName, ZDMPValueList arguments)
        : ZDMPRuntimeValue(ZDMPValueKind::statement),
          functionName_(std::move(functionName)),
          arguments_(std::move(arguments)),
          command_(&ZDMPResolveCommand(functionName_)),
          numeric_(ZDMPNumericPlanFor(functionName_, arguments_)),
          fastPath_(ZDMPFastPathFor(functionName_, *command_, arguments_, numeric_)),
          effectPath_(ZDMPEffectPathFor(fastPath_)) {}
    const std::u16string& functionName() const { return functionName_; }
    const ZDMPValueList& arguments() const { return arguments_; }
    const ZDMPCommand& command() const { return *command_; }
    ZDMPFastPath fastPath() const { return fastPath_; }
    ZDMPFastPath effectPath() const { return effectPath_; }
    const ZDMPNumericPlan& numericPlan() const { return numeric_; }
    // Where a variable statement last found its variable: valid for that scope (by its id) while
    // the scopes' epoch stays the same (ZDMPScope::epoch). A statement runs on one thread at a time.
    struct VariableCache {
        uint64_t scope = 0;
        uint64_t epoch = 0;
        ZDMPValueRef* value = nullptr;
        bool assignable = false;
        // Where the slot was found in a call's laid-out scope (see ZDMPScope::setLayout); 0: none.
        uint64_t layout = 0;
        int place = -1;
        // For a slot above such a scope that held only its parameters (place -1): the id of the
        // scope's parent, under which every call of that layout finds it again while the epoch
        // stays the same.
        uint64_t parent = 0;
    };
    VariableCache& variableCache() const { return variableCache_; }
    // Kept by the last statement of a function body for all the functions made of that body
    // (ZDMPPlannedBody::shared).
    struct PlanCache;
    std::shared_ptr<PlanCache>& planCache() const { return planCache_; }
    ZDMPValueRef applyWithName(const std::u16string& name, ZDMPValues, const ZDMPScopeRef&,
                               Error* error) override {
        return applyBaseRule(name, error);
    }
    bool isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const override;

  private:
    std::u16string functionName_;
    ZDMPValueList arguments_;
    const ZDMPCommand* command_;
    ZDMPNumericPlan numeric_;
    ZDMPFastPath fastPath_;
    ZDMPFastPath effectPath_;
    mutable VariableCache variableCache_;
    mutable std::shared_ptr<PlanCache> planCache_;
};

// Break, continue and return travel outward as these until a construct consumes them.
class ZDMPControlValue final : public ZDMPRuntimeValue {
  public:
    static constexpr ZDMPValueKind kKind = ZDMPValueKind::control;
    enum class Type { breakType, continueType, returnType };
    static const ZDMPValueRef& breakValue();
    static const ZDMPValueRef& continueValue();
    static ZDMPValueRef returnValueWithData(ZDMPValueRef data);
    // A missing datum is stored as undefined.
    ZDMPControlValue(Type type, ZDMPValueRef data);
    ~ZDMPControlValue() override;
    Type controlType() const { return type_; }
    std::u16string type() const;
    const ZDMPValueRef& data() const { return data_; }
    void collectReferences(ZDMPReferences& references) const override;
    ZDMPValueRef applyWithName(const std::u16string& name, ZDMPValues, const ZDMPScopeRef&,
                               Error* error) override {
        return applyBaseRule(name, error);
    }
    bool isEqualToRuntimeValue(const ZDMPRuntimeValue& other) const override;

  private:
    Type type_;
    ZDMPValueRef data_;
};

// Freeing a value nested thousands of levels deep would destroy it one level per stack frame.
// Whatever holds values or scopes hands each reference it holds here as it goes away; the
// outermost such destruction on the thread then frees them one after another, each handing on what
// it held in turn, so no destruction recurses with the depth.
namespace zdmp_detail {
void releaseLater(std::shared_ptr<void> reference);
void releaseHandedOver();
// Whether anything waits on this thread: most destructions hand nothing over.
inline constinit thread_local bool anyHandedOver = false;
}  // namespace zdmp_detail
// Takes the reference when it is the last one to a value that can hold others; any other is left
// to be dropped where it is, which frees nothing nested.
inline void ZDMPReleaseLater(ZDMPValueRef& value) {
    if (!value || value.use_count() != 1) return;
    switch (value->kind()) {
        case ZDMPValueKind::map:
        case ZDMPValueKind::function:
        case ZDMPValueKind::array:
        case ZDMPValueKind::control:
            zdmp_detail::releaseLater(std::move(value));
            return;
        default:
            return;
    }
}
inline void ZDMPReleaseLater(ZDMPScopeRef& scope) {
    if (scope && scope.use_count() == 1) zdmp_detail::releaseLater(std::move(scope));
}
// Frees what was handed over, unless an outer destruction on this thread is doing so already.
inline void ZDMPReleaseHandedOver() {
    if (zdmp_detail::anyHandedOver) zdmp_detail::releaseHandedOver();
}

inline const ZDMPValueRef& ZDMPUndefined() {
    return ZDMPUndefinedValue::sharedInstance();
}
inline const ZDMPValueRef& ZDMPNull() {
    return ZDMPNullValue::sharedInstance();
}
inline const ZDMPValueRef& ZDMPBoolean(bool value) {
    return ZDMPBooleanValue::booleanValueWithBool(value);
}

// Code `code` in `error`, and the undefined value every failing operation yields.
const ZDMPValueRef& ZDMPFail(Error* error, ZDMPErrorCode code);

// Exactly the same class, then: numbers and booleans by their doubles (NaN equals nothing), strings
// by text, everything else by identity.
bool ZDMPStrictlyEqual(const ZDMPRuntimeValue& a, const ZDMPRuntimeValue& b, Error* error);

// The type-of name: "boolean", "function", "number", "string", "undefined", else "object".
std::u16string ZDMPTypeOfName(const ZDMPRuntimeValue& value);

// The value as class T, or nullptr. Classes naming their kind (kKind) are told by it, without a
// dynamic cast; every class of that kind derives from them.
template <class T>
T* ZDMPAs(const ZDMPValueRef& value) {
    if constexpr (requires { T::kKind; }) {
        return value && value->kind() == T::kKind ? static_cast<T*>(value.get()) : nullptr;
    } else {
        return dynamic_cast<T*>(value.get());
    }
}
