/*
 * Carries out the run budget's charges. Evaluations are counted against one fixed maximum, bytes
 * are checked against the allocation budget and recorded as reservations, and a Temporary holds
 * its reservation for as long as it lives. Each charge goes to the budget an Activation has made
 * active on the calling thread, so code without a budget at hand still charges the right run.
 * Outside runs, evaluations are not counted and bytes are checked only against the whole budget.
 * Process-wide text work counters sit beside these.
 */
#include "measurement/interpreter/ZDMPRunBudget.h"

#include <algorithm>
#include <atomic>

#include "measurement/interpreter/ZDMPInterpreterErrors.h"

bool ZDMPRunBudget::exhausted(Error* error) {
    ZDMPSetError(error, ZDMPErrorCode::budgetExhausted);
    return false;
}

bool ZDMPRunBudget::chargeWork(double evaluations, Error* error) {
    ZDMPRunBudget* budget = activeBudget_;
    // The negated test also turns away NaN, and less than one whole evaluation charges nothing.
    if (!budget || !(evaluations >= 1)) return true;
    // The sum is taken in double so that a huge charge cannot overflow the int64 count. For
    // example, 999,990 spent plus 20 fails and pins the count at the maximum, so the run's next
    // evaluation fails too.
    if (static_cast<double>(budget->instructions_) + evaluations > static_cast<double>(kMaximumEvaluations)) {
        budget->instructions_ = kMaximumEvaluations;
        return exhausted(error);
    }
    // The cast drops the fraction: a charge of 2.7 counts as 2.
    budget->instructions_ += static_cast<int64_t>(evaluations);
    return true;
}

void ZDMPRunBudget::reset() {
    instructions_ = 0;
    startingBytes_ = static_cast<double>(account_->bytes());
    reservedBytes_ = 0;
    // The heap meter gets the 90 MiB heap allowance less what the account already holds, so 10 MiB
    // held leaves 80 MiB for this run's thread.
    heap_.restart(kMaximumHeapBytes - account_->bytes());
}

bool ZDMPRunBudget::fitsBytes(double bytes, Error* error) {
    const double spent = activeBudget_ ? activeBudget_->allocatedBytes() : 0;
    if (spent + bytes <= kMaximumAllocationBytes) return true;
    ZDMPSetError(error, ZDMPErrorCode::budgetExhausted);
    return false;
}

bool ZDMPRunBudget::reserveBytes(double bytes, Error* error) {
    if (bytes <= 0) return true;
    if (!fitsBytes(bytes, error)) return false;
    if (activeBudget_) activeBudget_->reservedBytes_ += bytes;
    return true;
}

bool ZDMPRunBudget::Temporary::reserve(double bytes, Error* error) {
    if (!reserveBytes(bytes, error)) return false;
    // The budget is captured now so that the destructor gives the bytes back to this run, even if
    // another activation has since replaced it.
    budget_ = activeBudget_;
    bytes_ = budget_ ? std::max(bytes, 0.0) : 0;
    return true;
}

bool ZDMPRunBudget::Temporary::resize(double bytes, Error* error) {
    if (!budget_) return reserve(bytes, error);
    // Only growth is checked. Holding 100 and resizing to 150 checks 50 more, while shrinking
    // always succeeds and lowers the reservation by the difference.
    if (bytes > bytes_ && !fitsBytes(bytes - bytes_, error)) return false;
    budget_->reservedBytes_ += bytes - bytes_;
    bytes_ = bytes;
    return true;
}

void ZDMPStorageAccount::overdrawn() {
    // Overdrawing an account that is not the thread's active one changes nothing.
    if (this == active_) ZDMPRunBudget::exhaustActive();
}

namespace {
std::atomic<uint64_t> gUnitsWalked{0};
std::atomic<uint64_t> gComparisons{0};
std::atomic<uint64_t> gDecompositions{0};
}  // namespace

ZDMPTextWork ZDMPTextWorkSoFar() {
    return {gUnitsWalked.load(std::memory_order_relaxed), gComparisons.load(std::memory_order_relaxed),
            gDecompositions.load(std::memory_order_relaxed)};
}

void ZDMPNoteTextWork(uint64_t unitsWalked, uint64_t comparisons, uint64_t decompositions) {
    if (unitsWalked) gUnitsWalked.fetch_add(unitsWalked, std::memory_order_relaxed);
    if (comparisons) gComparisons.fetch_add(comparisons, std::memory_order_relaxed);
    if (decompositions) gDecompositions.fetch_add(decompositions, std::memory_order_relaxed);
}
