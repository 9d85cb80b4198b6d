#pragma once
// Evaluation entry points and the argument services every command family shares.
#include <array>
#include <cstddef>

#include "measurement/interpreter/ZDMPRuntimeValue.h"
#include "measurement/interpreter/ZDMPScope.h"

// The values of a statement's arguments: held in place for the few most statements have, so that
// evaluating them allocates nothing.
class ZDMPArgumentValues {
  public:
    explicit ZDMPArgumentValues(size_t capacity) {
        if (capacity > kInline) spilled_.reserve(capacity);
    }
    ZDMPArgumentValues(ZDMPArgumentValues&&) = default;
    ZDMPArgumentValues& operator=(ZDMPArgumentValues&&) = default;
    void push_back(ZDMPValueRef value) {
        if (spilled_.capacity() > 0) {
            spilled_.push_back(std::move(value));
        } else {
            inline_[count_] = std::move(value);
        }
        ++count_;
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const ZDMPValueRef* begin() const { return spilled_.capacity() > 0 ? spilled_.data() : inline_.data(); }
    const ZDMPValueRef* end() const { return begin() + count_; }
    const ZDMPValueRef& operator[](size_t index) const { return begin()[index]; }
    operator ZDMPValues() const { return {begin(), count_}; }

  private:
    static constexpr size_t kInline = 4;
    std::array<ZDMPValueRef, kInline> inline_;
    std::vector<ZDMPValueRef> spilled_;
    size_t count_ = 0;
};

// Values already evaluated, handed on as arguments that the callee evaluates (a method call's, a
// comparator's): while the guard lives, evaluating exactly these again only counts each as a plain
// value, so that a statement among them (one a statement list holds) is never run. Marked by where
// they lie rather than in every argument list, which stays two words handed in registers.
class ZDMPEvaluatedValues {
  public:
    explicit ZDMPEvaluatedValues(ZDMPValues values) : previous_(marked_) { marked_ = values.data(); }
    ~ZDMPEvaluatedValues() { marked_ = previous_; }
    ZDMPEvaluatedValues(const ZDMPEvaluatedValues&) = delete;
    ZDMPEvaluatedValues& operator=(const ZDMPEvaluatedValues&) = delete;
    static bool areMarked(ZDMPValues values) { return !values.empty() && values.data() == marked_; }

  private:
    const ZDMPValueRef* previous_;
    static inline constinit thread_local const ZDMPValueRef* marked_ = nullptr;
};

class ZDMPEvaluator {
  public:
    // Counts one evaluation against the run's budget (code 18 past it, nothing evaluated); a
    // statement goes to the evaluator owning its command code, any other value is itself.
    static ZDMPValueRef evaluateStatement(const ZDMPValueRef& value, const ZDMPScopeRef& scope,
                                          Error* error) {
        // Most arguments are plain values, which only count.
        if (value->kind() != ZDMPValueKind::statement) return evaluatePlainValue(value, scope, error);
        return evaluateCommand(value, scope, error);
    }
    // What evaluating a value that is no statement does, or one already evaluated: it counts, and is
    // itself.
    static ZDMPValueRef evaluatePlainValue(const ZDMPValueRef& value, const ZDMPScopeRef& scope,
                                           Error* error) {
        return scope->budget().countEvaluation(error) ? value : ZDMPUndefined();
    }
    // Evaluates in order; a failure yields undefined, a control value ends the list and is its
    // result, otherwise the last value (undefined for an empty list).
    static ZDMPValueRef executeStatements(ZDMPValues statements, const ZDMPScopeRef& scope, Error* error);
    // The same for a list whose value goes unused: the result is the control value that ended it,
    // else undefined.
    static ZDMPValueRef runStatements(ZDMPValues statements, const ZDMPScopeRef& scope, Error* error);
    // Each value evaluated in order; at the first failure the results so far (the failed one
    // included) come back with the failure set.
    static ZDMPArgumentValues evaluateArguments(ZDMPValues arguments, const ZDMPScopeRef& scope,
                                                Error* error);
    // Arity checks: false with code 9 when the list does not fit.
    static bool hasExactly(ZDMPValues arguments, size_t n, Error* error);
    static bool hasAtLeast(ZDMPValues arguments, size_t n, Error* error);
    static bool hasAtMost(ZDMPValues arguments, size_t n, Error* error);
    // evaluateStatement for a value that goes unused unless it is a control value.
    static ZDMPValueRef evaluateForEffect(const ZDMPValueRef& value, const ZDMPScopeRef& scope, Error* error);

  private:
    static ZDMPValueRef evaluateCommand(const ZDMPValueRef& statement, const ZDMPScopeRef& scope,
                                        Error* error);
};
