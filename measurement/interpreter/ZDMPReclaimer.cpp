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

// A text or number takes its block (the value and its counts) and a text's characters beyond the
// string's own. One held in n places is counted an nth at each, so it counts once in all when
// everything that holds it is kept; the process's shared ones hold no count and count nothing.
size_t scalarStorage(const ZDMPRuntimeValue& value) {
    size_t storage = 0;
    if (value.kind() == ZDMPValueKind::number) {
        storage = sizeof(ZDMPNumberValue) + 2 * sizeof(long);
    } else if (value.kind() == ZDMPValueKind::string) {
        const std::u16string& text = static_cast<const ZDMPStringValue&>(value).value();
        storage = sizeof(ZDMPStringValue) + 2 * sizeof(long);
        if (text.capacity() > std::u16string().capacity())
            storage += (text.capacity() + 1) * sizeof(char16_t);
    } else {
        return 0;
    }
    const long holders = value.weak_from_this().use_count();
    return holders > 0 ? storage / static_cast<size_t>(holders) : 0;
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
    if (!value) return;
    if (mayHoldReferences(*value))
        values.push_back(value);
    else
        storage += scalarStorage(*value);
}

std::shared_ptr<ZDMPReclaimer> ZDMPReclaimer::active() {
    ZDMPRunBudget* budget = ZDMPRunBudget::active();
    return budget ? budget->reclaimer() : nullptr;
}

bool ZDMPReclaimer::addValue(ZDMPTrackedValue* value, size_t storage) {
    values_.add(value);
    valueStorage_ += storage;
    return static_cast<double>(valueStorage_) <= ZDMPRunBudget::kMaximumAllocationBytes;
}

void ZDMPReclaimer::removeValue(ZDMPTrackedValue* value, size_t storage) {
    values_.remove(value);
    valueStorage_ -= storage;
}

void ZDMPReclaimer::addScope(ZDMPScope* scope) {
    scopes_.add(scope);
}

void ZDMPReclaimer::removeScope(ZDMPScope* scope) {
    scopes_.remove(scope);
}

void ZDMPReclaimer::reclaimUnreachable(const ZDMPReferences& roots) {
    const uint64_t walk = nextWalk();
    // An explicit work list: a long chain of maps must not recurse once per link.
    work_.values.assign(roots.values.begin(), roots.values.end());
    work_.scopes.assign(roots.scopes.begin(), roots.scopes.end());
    work_.storage = 0;
    while (!work_.values.empty() || !work_.scopes.empty()) {
        if (!work_.scopes.empty()) {
            const ZDMPScope* scope = work_.scopes.back();
            work_.scopes.pop_back();
            if (scope && markReached(const_cast<ZDMPScope&>(*scope).links(), walk)) {
                work_.storage += sizeof(ZDMPScope);
                scope->collectReferences(work_);
            }
            continue;
        }
        const ZDMPRuntimeValue* value = work_.values.back();
        work_.values.pop_back();
        if (!value) continue;
        if (!mayHoldReferences(*value)) {
            work_.storage += scalarStorage(*value);
            continue;
        }
        // Control values hold one datum and are not registered: walked each time they are met.
        if (value->kind() != ZDMPValueKind::control) {
            auto& tracked = const_cast<ZDMPTrackedValue&>(static_cast<const ZDMPTrackedValue&>(*value));
            if (!markReached(tracked.links(), walk)) continue;
            work_.storage += tracked.storage();
        }
        value->collectReferences(work_);
    }
    keptStorage_ = work_.storage;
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
