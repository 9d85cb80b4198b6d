/*
 * Builds and manages the scopes of a run: make allocates each scope together with its shared count
 * in one recycled block, charges that block to the scope's own storage and registers the scope
 * with the run budget's reclaimer, which the destructor undoes. Name operations walk parent_ from
 * the nearest level outward. slotForName marks every level it passes as looked at, so that a later
 * declaration or change of immutability there moves the shared epoch that cached slots are checked
 * against.
 */
#include "measurement/interpreter/ZDMPScope.h"

#include <algorithm>

#include "measurement/interpreter/ZDMPRecyclingAllocator.h"

ZDMPScopeRef ZDMPScope::make(ZDMPScopeRef parent, std::unique_ptr<ZDMPRunBudget> ownBudget,
                             ZDMPRunBudget* budget) {
    // Each call makes one: object and count in one recycled block.
    struct Made : ZDMPScope {
        Made(ZDMPScopeRef parent, std::unique_ptr<ZDMPRunBudget> ownBudget, ZDMPRunBudget* budget)
            : ZDMPScope(std::move(parent), std::move(ownBudget), budget) {}
    };
    ZDMPScopeRef scope = std::allocate_shared<Made>(ZDMPRecyclingAllocator<Made>(), std::move(parent),
                                                    std::move(ownBudget), budget);
    scope->contents_.chargeOwner(sizeof(Made) + ZDMPStorageAccount::kBlockOverhead);
    scope->budget_->reclaimer()->addScope(scope.get());
    return scope;
}

std::atomic<uint64_t> ZDMPScope::epoch_{1};
std::atomic<uint64_t> ZDMPScope::ids_{1};

// The ids_ counter starts at 1 and hands out blocks upward, so 0 is left free for parentId's "no
// parent".
uint64_t ZDMPScope::nextId() {
    // Taken in blocks, so that making a scope touches no memory that threads share.
    constexpr uint64_t kBlock = 1 << 16;
    thread_local uint64_t next = 0;
    thread_local uint64_t end = 0;
    // Both start at 0, so a thread's first call takes a block: the first block given out is 1 to
    // 65536.
    if (next == end) {
        next = ids_.fetch_add(kBlock, std::memory_order_relaxed);
        end = next + kBlock;
    }
    return next++;
}

ZDMPScope::~ZDMPScope() {
    budget_->reclaimer()->removeScope(this);
    // A chain of calls' scopes, each held by a function the next one holds, frees a level at a time.
    ZDMPReleaseLater(parent_);
}

void ZDMPScope::collectReferences(ZDMPReferences& references) const {
    contents_.collectReferences(references);
    references.scopes.push_back(parent_.get());
}

ZDMPScopeRef ZDMPScope::initWithParentScope(ZDMPScopeRef parent) {
    if (parent) {
        ZDMPRunBudget* budget = parent->budget_;
        return make(std::move(parent), nullptr, budget);
    }
    // The root owns the budget and every descendant keeps only the raw pointer, valid while the
    // root lives.
    auto budget = std::make_unique<ZDMPRunBudget>();
    ZDMPRunBudget* shared = budget.get();
    return make(nullptr, std::move(budget), shared);
}

ZDMPScopeRef ZDMPScope::createChildScope() {
    return make(shared_from_this(), nullptr, budget_);
}

bool ZDMPScope::hasName(const std::u16string& name) const {
    for (const ZDMPScope* level = this; level; level = level->parent_.get()) {
        if (level->contents_.hasName(name)) return true;
    }
    return false;
}

void ZDMPScope::addValue(ZDMPValueRef value, const std::u16string& name) {
    contents_.setValue(std::move(value), name);
    changed();
}

void ZDMPScope::addImmutableValue(ZDMPValueRef value, const std::u16string& name) {
    contents_.setImmutableValue(std::move(value), name);
    // A constant changes what an assignment through a cached parameter slot may do, so the layout
    // is dropped.
    layout_ = 0;
    changed();
}

// One walk up the chain: the assignment goes to the nearest level holding the name, unless a level
// on the way there (that one included) is immutable; with no level holding it, it is declared here.
void ZDMPScope::setValue(ZDMPValueRef value, const std::u16string& name) {
    for (ZDMPScope* level = this; level; level = level->parent_.get()) {
        if (level->contents_.hasName(name)) {
            for (ZDMPScope* way = this; way != level; way = way->parent_.get())
                if (way->contents_.isImmutable()) return;
            // Writing over an existing binding moves no slot, so only the declaration below moves
            // the epoch.
            level->contents_.setValue(std::move(value), name);
            return;
        }
    }
    contents_.setValue(std::move(value), name);
    changed();
}

ZDMPScope::Slot ZDMPScope::slotForName(const std::u16string& name) {
    bool assignable = true;
    for (ZDMPScope* level = this; level; level = level->parent_.get()) {
        level->looked_ = true;
        if (ZDMPValueRef* value = level->contents_.slotForName(name)) {
            // Only the parameters count: with laidOut_ 2, a body variable found at place 3 gives
            // -1.
            int place = level == this && layout_ ? contents_.placeOfSlot(value) : -1;
            if (place >= static_cast<int>(laidOut_)) place = -1;
            return Slot{value, assignable && !level->contents_.refuses(name), place, level != this};
        }
        // Levels beyond an immutable one still give their slot, but not for assignment.
        if (level->contents_.isImmutable()) assignable = false;
    }
    return Slot{};
}

const ZDMPValueRef& ZDMPScope::valueForName(const std::u16string& name) const {
    for (const ZDMPScope* level = this; level; level = level->parent_.get()) {
        if (level->contents_.hasName(name)) return level->contents_.valueForName(name);
    }
    return ZDMPUndefined();
}

bool ZDMPScope::namesFit(size_t count, Error* error) {
    // With count 192: 128 names, charged as 2 evaluations, then 128 entries of bytes only if that
    // charge passed.
    const auto names = std::max(0.0, static_cast<double>(count) - kFreeNames);
    return ZDMPRunBudget::chargeWork(names / kNamesPerEvaluation, error) &&
           ZDMPRunBudget::reserveBytes(names * static_cast<double>(ZDMPPropertyMap::kTreeEntryStorage),
                                       error);
}
