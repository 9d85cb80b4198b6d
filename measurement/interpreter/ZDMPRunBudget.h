#pragma once
// What one run of a program may spend: evaluations, bytes of new text and array slots, and nesting.
// The counts live here rather than in a scope, so a program can neither read nor reset them; every
// scope of a runtime reaches the same budget. Nesting is counted per thread, because deep recursion
// exhausts the thread's stack whichever runtime or value causes it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "measurement/interpreter/ZDMPInterpreterErrors.h"
#include "measurement/interpreter/ZDMPReclaimer.h"
#include "measurement/interpreter/ZDMPStorage.h"
#include "measurement/wire/ZDMPBNesting.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/HeapMeter.h"

class ZDMPRunBudget {
  public:
    static constexpr int64_t kMaximumEvaluations = 1000000;
    static constexpr double kMaximumAllocationBytes = ZDMPStorageAccount::kMaximumBytes;
    // What the heap may hold of a runtime's values and its run's work at once, however taken: the
    // run's thread may take this beyond what the account holds when the run starts. Above the
    // allocation budget by what values take beyond their charge, so that what the budget admits is
    // never refused here, and the budget's refusal, the same on every way of evaluating, comes first.
    static constexpr int64_t kMaximumHeapBytes = 90 * 1024 * 1024;

    ZDMPRunBudget() : heap_(passedHeap, this) {}
    ~ZDMPRunBudget() { account_->close(); }
    ZDMPRunBudget(const ZDMPRunBudget&) = delete;
    ZDMPRunBudget& operator=(const ZDMPRunBudget&) = delete;
    // The nesting a program's decoding allows is the nesting its conversion and evaluation allow.
    static constexpr int kMaximumNesting = kZDMPBMaxNesting;

    int64_t instructionCount() const { return instructions_; }
    // Fails with code 18 once the run has evaluated its maximum; otherwise counts one evaluation.
    bool countEvaluation(Error* error) {
        if (instructions_ >= kMaximumEvaluations) return exhausted(error);
        ++instructions_;
        return true;
    }
    // Whether `evaluations` more fit, and counting them once they are done: for work that is known
    // to count exactly that many and to fail in no other way.
    bool hasRoomFor(int64_t evaluations) const { return instructions_ + evaluations <= kMaximumEvaluations; }
    void countEvaluations(int64_t evaluations) { instructions_ += evaluations; }
    // Starts a new run: no evaluations spent, and as many bytes as the runtime's values take now
    // (the account's running count, what earlier runs kept included), so that what a program keeps
    // from event to event and what one run makes share one budget.
    void reset();

    // Work one evaluation does beyond itself is charged as evaluations too, so that the one budget
    // bounds time: each element a method or loop walks costs one evaluation, and
    // kTextUnitsPerEvaluation units of text scanned or compared one (a regular expression's matcher
    // tells its work in such units).
    static constexpr double kTextUnitsPerEvaluation = 32;
    // A character whose canonical decomposition is looked up in the Unicode tables (a precomposed
    // letter, a syllable, a combining mark) costs about as much as kTextUnitsPerEvaluation units
    // compared as they stand: a comparison is charged for those one evaluation per this many.
    static constexpr double kDecompositionsPerEvaluation = 6;
    // Charges `evaluations` (whole ones; a fraction costs nothing) to the run active on this thread.
    // Fails with code 18 past the maximum, and the run then stays exhausted. Outside runs nothing
    // is charged.
    static bool chargeWork(double evaluations, Error* error);
    static bool chargeText(double units, Error* error) {
        return units < kTextUnitsPerEvaluation || chargeWork(units / kTextUnitsPerEvaluation, error);
    }

    // Fails with code 18, allocating nothing, when `bytes` more would pass the run's allocation
    // budget (the budget of the run active on this thread, or a single operation's share when none
    // is active); otherwise records them for the rest of the run. A run is checked by what it has
    // made, freed or not, the same on every way of evaluating it; the storage itself is charged to
    // the runtime's account as it is made and given back as it goes, and a run that takes the
    // account past the budget by what it did not reserve ends (ZDMPStorageAccount::overdrawn).
    // Takes a double so that sizes computed from script numbers cannot wrap.
    static bool reserveBytes(double bytes, Error* error);
    // reserveBytes for a text of `units` UTF-16 units: what making a string value of it costs.
    static bool reserveText(double units, Error* error) {
        return reserveBytes(units * sizeof(char16_t), error);
    }
    // Ends the run active on this thread where no failure can be reported: its next evaluation
    // fails with code 18.
    static void exhaustActive() {
        if (activeBudget_) activeBudget_->instructions_ = kMaximumEvaluations;
    }
    // reserveBytes of whatever leaves exactly `bytes` of room to the run active on this thread.
    static bool leaveRoom(double bytes, Error* error) {
        const double spent = activeBudget_ ? activeBudget_->allocatedBytes() : 0;
        return reserveBytes(kMaximumAllocationBytes - spent - bytes, error);
    }
    // What the run active on this thread may still make, in bytes (the whole budget outside runs).
    static double roomLeft() {
        return kMaximumAllocationBytes - (activeBudget_ ? activeBudget_->allocatedBytes() : 0);
    }
    // Whether `bytes` more would still fit, charging nothing: checked before storage is made, which
    // then charges itself to the account.
    static bool fitsBytes(double bytes, Error* error);
    // What the run's runtime holds now, its reservations included.
    double allocatedBytes() const { return startingBytes_ + reservedBytes_; }
    ZDMPStorageAccount* account() const { return account_; }

    // Makes `budget` the one reserveBytes charges on this thread until the activation ends.
    class Activation {
      public:
        explicit Activation(ZDMPRunBudget* budget)
            : previous_(activeBudget_),
              previousAccount_(ZDMPStorageAccount::active()),
              heap_(budget ? &budget->heap_ : nullptr) {
            activeBudget_ = budget;
            ZDMPStorageAccount::setActive(budget ? budget->account_ : nullptr);
        }
        ~Activation() {
            activeBudget_ = previous_;
            ZDMPStorageAccount::setActive(previousAccount_);
        }
        Activation(const Activation&) = delete;
        Activation& operator=(const Activation&) = delete;

      private:
        ZDMPRunBudget* previous_;
        ZDMPStorageAccount* previousAccount_;
        HeapMeter::Activation heap_;
    };

    // Bytes a temporary copy takes while it lives: reserved like an allocation before it is made,
    // given back when it goes, so that what a run holds at once stays within its budget.
    class Temporary {
      public:
        Temporary() = default;
        ~Temporary() {
            if (budget_) budget_->reservedBytes_ -= bytes_;
        }
        Temporary(const Temporary&) = delete;
        Temporary& operator=(const Temporary&) = delete;
        // Fails with code 18, reserving nothing, past the budget. One reservation per object.
        bool reserve(double bytes, Error* error);
        // Now holds `bytes` in all, for a copy that grows: more is reserved (failing with code 18,
        // changing nothing, past the budget), less given back.
        bool resize(double bytes, Error* error);

      private:
        ZDMPRunBudget* budget_ = nullptr;
        double bytes_ = 0;
    };

    // The budget of the run evaluating on this thread; nullptr outside runs.
    static ZDMPRunBudget* active() { return activeBudget_; }
    // What the run's thread has taken from the heap since the run started, whoever took it; past its
    // limit the run fails with code 18 at its next evaluation, and a library that can fail cleanly
    // is refused the block.
    const HeapMeter& heap() const { return heap_; }
    // Whether the failure of a library's allocation was this run's heap refusing it.
    static bool heapRefused() {
        const HeapMeter* meter = HeapMeter::active();
        return meter && meter->passed();
    }
    // Where the scopes and values of this budget's runs are registered.
    const std::shared_ptr<ZDMPReclaimer>& reclaimer() const { return reclaimer_; }

  private:
    static bool exhausted(Error* error);
    static void passedHeap(void* budget) {
        static_cast<ZDMPRunBudget*>(budget)->instructions_ = kMaximumEvaluations;
    }

    // Set and restored around every evaluation, so kept where each can reach it without a call.
    static inline thread_local ZDMPRunBudget* activeBudget_ = nullptr;

    int64_t instructions_ = 0;
    double startingBytes_ = 0;
    double reservedBytes_ = 0;
    ZDMPStorageAccount* account_ = ZDMPStorageAccount::open();
    HeapMeter heap_;
    std::shared_ptr<ZDMPReclaimer> reclaimer_ = std::make_shared<ZDMPReclaimer>();
};

// What the text work of this process has done so far, charged or not: units of text walked
// (decomposed, compared, searched for, copied into a join, names compared or copied), comparisons
// made by sorts (of combining marks, of array elements) and characters whose decomposition was
// looked up one at a time. Tests hold it against the evaluations charged for the same work. Noted
// a batch at a time, where the work is done.
struct ZDMPTextWork {
    uint64_t unitsWalked = 0;
    uint64_t comparisons = 0;
    uint64_t decompositions = 0;
};
ZDMPTextWork ZDMPTextWorkSoFar();
void ZDMPNoteTextWork(uint64_t unitsWalked, uint64_t comparisons = 0, uint64_t decompositions = 0);

// One level of nesting for the life of the guard. `entered()` fails with code 18 when the thread
// is already kMaximumNesting levels deep, before the caller recurses any further.
class ZDMPNestingGuard {
  public:
    ZDMPNestingGuard() { ++depth_; }
    ~ZDMPNestingGuard() { --depth_; }
    ZDMPNestingGuard(const ZDMPNestingGuard&) = delete;
    ZDMPNestingGuard& operator=(const ZDMPNestingGuard&) = delete;
    bool entered(Error* error) const {
        if (depth_ <= ZDMPRunBudget::kMaximumNesting) return true;
        ZDMPSetError(error, ZDMPErrorCode::budgetExhausted);
        return false;
    }
    bool entered() const { return entered(nullptr); }
    // Whether `levels` more guards could be entered on this thread.
    static bool hasRoomFor(int levels) { return depth_ + levels <= ZDMPRunBudget::kMaximumNesting; }

  private:
    static inline thread_local int depth_ = 0;
};
