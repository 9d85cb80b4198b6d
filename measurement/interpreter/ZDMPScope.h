#pragma once
// A level of the chain of variable tables in which programs declare, assign and look up names.
// A child keeps its parent alive; every scope reaches the run budget of the tree it belongs to.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "measurement/interpreter/ZDMPPropertyMap.h"
#include "measurement/interpreter/ZDMPRunBudget.h"

class ZDMPScope : public std::enable_shared_from_this<ZDMPScope> {
  public:
    ~ZDMPScope();
    ZDMPScope(const ZDMPScope&) = delete;
    ZDMPScope& operator=(const ZDMPScope&) = delete;
    // A root scope (no parent) starts a budget of its own; a child shares its parent's.
    static ZDMPScopeRef initWithParentScope(ZDMPScopeRef parent);
    ZDMPScopeRef createChildScope();

    const ZDMPScopeRef& parentScope() const { return parent_; }
    // Never that of another scope of the process, unlike the scope's address.
    uint64_t id() const { return id_; }
    // Whether this scope or an ancestor holds the name.
    bool hasName(const std::u16string& name) const;
    // Declares (or resets) the name here, unless this level is immutable.
    void addValue(ZDMPValueRef value, const std::u16string& name);
    // As addValue, and the name becomes constant at this level.
    void addImmutableValue(ZDMPValueRef value, const std::u16string& name);
    // Assignment: where the nearest level holding the name is, else created here. A constant or
    // an immutable level keeps its value silently.
    void setValue(ZDMPValueRef value, const std::u16string& name);
    // From the nearest level holding the name; undefined when none does.
    const ZDMPValueRef& valueForName(const std::u16string& name) const;
    void makeImmutable() {
        contents_.makeImmutable();
        changed();
    }

    // Where an assignment or a read of `name` lands: the nearest level holding it, and whether an
    // assignment would be taken there. A null value when no level holds the name.
    struct Slot {
        ZDMPValueRef* value = nullptr;
        bool assignable = false;
    };
    Slot slotForName(const std::u16string& name);
    // Changes whenever a slot found earlier may have moved or a nearer level may have come to hold
    // the name: on every declaration, every name an assignment creates and every change of
    // immutability at a level some slot lookup has passed. Statements cache slots against it and
    // the scope's id, so levels no lookup has reached yet (a call's fresh scope taking its
    // parameters) change without clearing every cache.
    static uint64_t epoch() { return epoch_.load(std::memory_order_relaxed); }

    ZDMPRunBudget& budget() const { return *budget_; }
    ZDMPReclaimerLinks<ZDMPScope>& links() { return links_; }
    // Empties this level, to break reference cycles nothing reachable holds.
    void removeAllValues() {
        contents_.removeAll();
        changed();
    }
    // The values of this level and the parent, for the reclaimer's walk.
    void collectReferences(ZDMPReferences& references) const;

  private:
    ZDMPScope(ZDMPScopeRef parent, std::unique_ptr<ZDMPRunBudget> ownBudget, ZDMPRunBudget* budget)
        : id_(nextId()), parent_(std::move(parent)), ownBudget_(std::move(ownBudget)), budget_(budget) {}
    static ZDMPScopeRef make(ZDMPScopeRef parent, std::unique_ptr<ZDMPRunBudget> ownBudget,
                             ZDMPRunBudget* budget);

    static uint64_t nextId();
    void changed() {
        if (looked_) epoch_.fetch_add(1, std::memory_order_relaxed);
    }
    static std::atomic<uint64_t> epoch_;
    static std::atomic<uint64_t> ids_;

    const uint64_t id_;
    // Whether a slot lookup has passed this level: only then can a cached slot depend on it.
    bool looked_ = false;

    ZDMPScopeRef parent_;
    // Held by the root alone: every scope keeps its parent, and so the root, alive, and a call's
    // fresh scope then takes no count of the budget.
    std::unique_ptr<ZDMPRunBudget> ownBudget_;
    ZDMPRunBudget* budget_;
    ZDMPPropertyMap contents_;
    ZDMPReclaimerLinks<ZDMPScope> links_;
};
