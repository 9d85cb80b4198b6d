#pragma once
// Reference cycles are part of ordinary programs: a function holds the scope it was defined in
// while that scope holds the function, and maps or arrays can hold themselves. Counted references
// never free those, so every scope and every map, array and function value a runtime makes is
// registered here, and the runtime clears from time to time the ones nothing reachable holds any
// more, which frees them. What the values take is counted where they take it (ZDMPStorage.h), not
// here.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ZDMPRuntimeValue;
class ZDMPTrackedValue;
class ZDMPScope;

// A registered value's or scope's place among its reclaimer's: each holds its own links, so joining
// and leaving (once per scope a call makes) allocate nothing. `mark` is the last walk that reached
// it: marking in place costs no set of reached ones per event.
template <class T>
struct ZDMPReclaimerLinks {
    T* previous = nullptr;
    T* next = nullptr;
    uint64_t mark = 0;
};

// The registered ones of one kind, linked through their ZDMPReclaimerLinks (`links()`).
template <class T>
class ZDMPReclaimerList {
  public:
    void add(T* item) {
        item->links() = {nullptr, head_};
        if (head_) head_->links().previous = item;
        head_ = item;
        ++count_;
    }
    void remove(T* item) {
        const ZDMPReclaimerLinks<T>& links = item->links();
        (links.previous ? links.previous->links().next : head_) = links.next;
        if (links.next) links.next->links().previous = links.previous;
        --count_;
    }
    size_t size() const { return count_; }
    template <class Visit>
    void forEach(Visit visit) const {
        for (T* item = head_; item; item = item->links().next) visit(item);
    }

  private:
    T* head_ = nullptr;
    size_t count_ = 0;
};

// What one value or scope holds, gathered for the walk from the roots.
struct ZDMPReferences {
    std::vector<const ZDMPRuntimeValue*> values;
    std::vector<const ZDMPScope*> scopes;
    // A value held: only one that can hold others is listed, so that the list stays short beside
    // arrays of millions of scalars.
    void add(const ZDMPRuntimeValue* value);
};

class ZDMPReclaimer {
  public:
    // The reclaimer of the run evaluating on this thread; nullptr outside runs.
    static std::shared_ptr<ZDMPReclaimer> active();

    void addValue(ZDMPTrackedValue* value);
    void removeValue(ZDMPTrackedValue* value);
    void addScope(ZDMPScope* scope);
    void removeScope(ZDMPScope* scope);
    size_t liveValueCount() const { return values_.size(); }
    size_t liveScopeCount() const { return scopes_.size(); }

    // Clears every registered scope and value not reachable from the roots.
    void reclaimUnreachable(const ZDMPReferences& roots);
    // How many walks from the roots this reclaimer has made.
    uint64_t walkCount() const { return walks_; }
    // Clears every registered scope and value: the runtime is going away.
    void releaseAll();

  private:
    // Empties those not marked by walk `kept` (all of them for 0), then lets them go: the
    // emptying breaks the cycles, so the last reference dropped here frees them (and their
    // destructors unregister them).
    void release(uint64_t kept);

    ZDMPReclaimerList<ZDMPTrackedValue> values_;
    ZDMPReclaimerList<ZDMPScope> scopes_;
    uint64_t walks_ = 0;
    // The walk's work list and the ones to let go, kept between events so that their storage is
    // reused.
    ZDMPReferences work_;
    std::vector<std::shared_ptr<ZDMPRuntimeValue>> releasedValues_;
    std::vector<std::shared_ptr<ZDMPScope>> releasedScopes_;
};
