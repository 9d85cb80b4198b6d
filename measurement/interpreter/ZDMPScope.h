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
    // As addValue, on a call's fresh scope that no lookup has reached, for a parameter whose name
    // differs from every other: no search, no check.
    void addParameter(ZDMPValueRef value, const std::u16string& name) {
        contents_.addAbsentName(std::move(value), name);
    }
    // As addValue, and the name becomes constant at this level.
    void addImmutableValue(ZDMPValueRef value, const std::u16string& name);
    // Assignment: where the nearest level holding the name is, else created here. A constant or
    // an immutable level keeps its value silently.
    void setValue(ZDMPValueRef value, const std::u16string& name);
    // From the nearest level holding the name; undefined when none does.
    const ZDMPValueRef& valueForName(const std::u16string& name) const;
    void makeImmutable() {
        contents_.makeImmutable();
        layout_ = 0;
        changed();
    }
    // A fresh scope that has just taken a function's parameters, in order: every call of that
    // function lays them out alike, so a parameter read found at a place of this level is at the
    // same place in the next call, with no search. Only the parameters' places count: what the body
    // declares after them may not be there yet when the next call reads it. Cleared by anything
    // that could make a place wrong or a name constant.
    static uint64_t newLayout() { return nextId(); }
    void setLayout(uint64_t layout) {
        layout_ = layout;
        laidOut_ = contents_.count();
    }
    uint64_t layout() const { return layout_; }
    // Whether this level is laid out and holds nothing but the parameters it was laid out with: a
    // name it does not hold is then looked up in the parent, as in every other call of the layout.
    bool holdsOnlyParameters() const { return layout_ && contents_.count() == laidOut_; }
    uint64_t parentId() const { return parent_ ? parent_->id_ : 0; }
    // A parameter's slot at its place in the layout. It counts as a lookup: a slot handed out may
    // be cached, so a later change of this level (a constant declared over the parameter) must
    // move the epoch.
    ZDMPValueRef* slotAtPlace(int place) {
        looked_ = true;
        return contents_.slotAtPlace(place);
    }

    // Where an assignment or a read of `name` lands: the nearest level holding it, and whether an
    // assignment would be taken there. A null value when no level holds the name.
    struct Slot {
        ZDMPValueRef* value = nullptr;
        bool assignable = false;
        // The slot's place within this level's layout, or -1 when it lies elsewhere.
        int place = -1;
        // Whether the slot lies in a level above this one.
        bool above = false;
    };
    Slot slotForName(const std::u16string& name);
    // Changes whenever a slot found earlier may have moved or a nearer level may have come to hold
    // the name: on every declaration, every name an assignment creates and every change of
    // immutability at a level some slot lookup has passed. Statements cache slots against it and
    // the scope's id, so levels no lookup has reached yet (a call's fresh scope taking its
    // parameters) change without clearing every cache.
    static uint64_t epoch() { return epoch_.load(std::memory_order_relaxed); }

    // Charges `count` names the run binds (or copies as names) beyond the first kFreeNames: each
    // takes an entry, charged before it is made, and every kNamesPerEvaluation of them cost an
    // evaluation, so that a computed list of a million names is no cheaper than a loop over it.
    static constexpr double kNamesPerEvaluation = 64;
    // The first names of a list cost nothing more than the statement binding them.
    static constexpr double kFreeNames = 64;
    static bool namesFit(size_t count, Error* error);

    ZDMPRunBudget& budget() const { return *budget_; }
    ZDMPReclaimerLinks<ZDMPScope>& links() { return links_; }
    // Empties this level, to break reference cycles nothing reachable holds.
    void removeAllValues() {
        contents_.removeAll();
        layout_ = 0;
        changed();
    }
    // The values of this level and the parent, for the reclaimer's walk.
    void collectReferences(ZDMPReferences& references) const;

  private:
    ZDMPScope(ZDMPScopeRef parent, std::unique_ptr<ZDMPRunBudget> ownBudget, ZDMPRunBudget* budget)
        : id_(nextId()),
          parent_(std::move(parent)),
          ownBudget_(std::move(ownBudget)),
          budget_(budget),
          contents_(budget->account()) {}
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
    uint64_t layout_ = 0;
    size_t laidOut_ = 0;

    ZDMPScopeRef parent_;
    // Held by the root alone: every scope keeps its parent, and so the root, alive, and a call's
    // fresh scope then takes no count of the budget.
    std::unique_ptr<ZDMPRunBudget> ownBudget_;
    ZDMPRunBudget* budget_;
    ZDMPPropertyMap contents_;
    ZDMPReclaimerLinks<ZDMPScope> links_;
};
