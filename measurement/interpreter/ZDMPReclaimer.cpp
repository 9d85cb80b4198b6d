#include "measurement/interpreter/ZDMPReclaimer.h"

#include <atomic>

#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/interpreter/ZDMPRuntimeValue.h"
#include "measurement/interpreter/ZDMPScope.h"

namespace {

// Scalars hold nothing: only these can lead further.
bool mayHoldReferences(const ZDMPRuntimeValue& value) {
    switch (value.kind()) {
        case ZDMPValueKind::map:
        case ZDMPValueKind::function:
        case ZDMPValueKind::array:
        case ZDMPValueKind::control:
            return true;
        default:
            return false;
    }
}

// Numbers walks across every reclaimer of the process, so that a mark left by one walk never passes
// for another's: whatever holds a mark equal to the current walk was reached by it.
uint64_t nextWalk() {
    static std::atomic<uint64_t> walks{0};
    return walks.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Marks the links as reached by `walk`; false when they already were.
template <class T>
bool markReached(ZDMPReclaimerLinks<T>& links, uint64_t walk) {
    if (links.mark == walk) return false;
    links.mark = walk;
    return true;
}

}  // namespace

void ZDMPReferences::add(const ZDMPRuntimeValue* value) {
    if (value && mayHoldReferences(*value)) values.push_back(value);
}

std::shared_ptr<ZDMPReclaimer> ZDMPReclaimer::active() {
    ZDMPRunBudget* budget = ZDMPRunBudget::active();
    return budget ? budget->reclaimer() : nullptr;
}

void ZDMPReclaimer::addValue(ZDMPTrackedValue* value) {
    values_.add(value);
}

void ZDMPReclaimer::removeValue(ZDMPTrackedValue* value) {
    values_.remove(value);
}

void ZDMPReclaimer::addScope(ZDMPScope* scope) {
    scopes_.add(scope);
}

void ZDMPReclaimer::removeScope(ZDMPScope* scope) {
    scopes_.remove(scope);
}

void ZDMPReclaimer::reclaimUnreachable(const ZDMPReferences& roots) {
    const uint64_t walk = nextWalk();
    ++walks_;
    // An explicit work list: a long chain of maps must not recurse once per link.
    work_.values.assign(roots.values.begin(), roots.values.end());
    work_.scopes.assign(roots.scopes.begin(), roots.scopes.end());
    while (!work_.values.empty() || !work_.scopes.empty()) {
        if (!work_.scopes.empty()) {
            const ZDMPScope* scope = work_.scopes.back();
            work_.scopes.pop_back();
            if (scope && markReached(const_cast<ZDMPScope&>(*scope).links(), walk))
                scope->collectReferences(work_);
            continue;
        }
        const ZDMPRuntimeValue* value = work_.values.back();
        work_.values.pop_back();
        if (!value || !mayHoldReferences(*value)) continue;
        // Control values hold one datum and are not registered: walked each time they are met.
        if (value->kind() != ZDMPValueKind::control) {
            auto& tracked = const_cast<ZDMPTrackedValue&>(static_cast<const ZDMPTrackedValue&>(*value));
            if (!markReached(tracked.links(), walk)) continue;
        }
        value->collectReferences(work_);
    }
    release(walk);
}

void ZDMPReclaimer::releaseAll() {
    release(0);
}

void ZDMPReclaimer::release(uint64_t kept) {
    values_.forEach([&](ZDMPTrackedValue* value) {
        if (kept == 0 || value->links().mark != kept)
            if (auto held = value->weak_from_this().lock()) releasedValues_.push_back(std::move(held));
    });
    scopes_.forEach([&](ZDMPScope* scope) {
        if (kept == 0 || scope->links().mark != kept)
            if (auto held = scope->weak_from_this().lock()) releasedScopes_.push_back(std::move(held));
    });
    for (const auto& value : releasedValues_) value->releaseReferences();
    for (const auto& scope : releasedScopes_) scope->removeAllValues();
    // The last references: dropping them frees the ones let go, whose destructors unregister them.
    releasedValues_.clear();
    releasedScopes_.clear();
}
