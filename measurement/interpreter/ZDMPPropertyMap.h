#pragma once
// Named values of a map, a function, an array or a scope. Writes refused because the whole map or
// the name is immutable are silent: they leave the old value and report nothing.
#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "measurement/interpreter/ZDMPRecyclingAllocator.h"
#include "measurement/interpreter/ZDMPRunBudget.h"
#include "measurement/interpreter/ZDMPRuntimeValue.h"
#include "measurement/interpreter/ZDMPStorage.h"

// Its entries, names and constant names are charged as they are made and given back as they go;
// a scope names its runtime's account, any other map takes the account of the first run that
// stores in it.
class ZDMPPropertyMap {
  public:
    ZDMPPropertyMap() = default;
    explicit ZDMPPropertyMap(ZDMPStorageAccount* account) : storage_(account) {}
    // Hands its values over to be freed one after another (ZDMPReleaseLater).
    ~ZDMPPropertyMap();
    ZDMPPropertyMap(const ZDMPPropertyMap&) = delete;
    ZDMPPropertyMap& operator=(const ZDMPPropertyMap&) = delete;
    bool hasName(const std::u16string& name) const { return find(name) != nullptr; }
    // The shared undefined value when absent.
    const ZDMPValueRef& valueForName(const std::u16string& name) const;
    void setValue(ZDMPValueRef value, const std::u16string& name);
    // Stores and makes the name constant, so a name can be given a constant value only once.
    void setImmutableValue(ZDMPValueRef value, const std::u16string& name);
    void removeValueForName(const std::u16string& name);
    // Stores a name the caller knows to be absent, with no search and no check of constancy.
    void addAbsentName(ZDMPValueRef value, const std::u16string& name);
    // Where the value of `name` is stored (until a name is removed), nullptr when absent.
    ZDMPValueRef* slotForName(const std::u16string& name) { return find(name); }
    // The place of a slot kept in place (they never move), or -1 for any other slot.
    int placeOfSlot(const ZDMPValueRef* slot) const {
        for (size_t i = 0; i < inlineCount_; ++i)
            if (&inline_[i].second == slot) return static_cast<int>(i);
        return -1;
    }
    ZDMPValueRef* slotAtPlace(int place) { return &inline_[static_cast<size_t>(place)].second; }
    // Whether a write of `name` would be refused.
    bool refuses(const std::u16string& name) const {
        // Most maps have no constant name: their check costs no search.
        return immutable_ || (!immutableProperties_.empty() && immutableProperties_.contains(name));
    }
    // Calls `visit` with each name, in the order of their units (so runs repeat), read in place: no
    // list of the names is made or sorted. Stops when `visit` answers false, and answers whether it
    // went through. `visit` must not change the map.
    template <class Visit>
    bool forEachName(Visit visit) const;
    // Copies of the names, in that order.
    std::vector<std::u16string> allNames() const;
    class FixedNames;
    size_t count() const { return inlineCount_ + contents_.size(); }
    void makeImmutable() { immutable_ = true; }
    bool isImmutable() const { return immutable_; }
    // The values, for the reclaimer's walk.
    void collectReferences(ZDMPReferences& references) const;
    // Charges the block of the owner holding the map (a scope, which is no value) with its entries.
    void chargeOwner(size_t bytes) { storage_.add(static_cast<int64_t>(bytes)); }
    // What an entry of `name` takes beyond the map's own size, in place or in the tree.
    static size_t entryStorage(const std::u16string& name, bool inTree);
    // A tree entry's node: three links and a colour beside the name and the value.
    static constexpr size_t kTreeEntryStorage =
        4 * sizeof(void*) + sizeof(std::u16string) + sizeof(ZDMPValueRef);
    // Drops every entry regardless of immutability: only for breaking reference cycles at teardown.
    void removeAll();

  private:
    using Entry = std::pair<std::u16string, ZDMPValueRef>;
    // The tree's order, adding to `walked` the units each comparison reads: a name found or put
    // among n others sharing a long prefix reads that prefix about log2(n) times, which its own
    // conversion, charged once, does not pay for.
    struct CountingOrder {
        using is_transparent = void;
        size_t* walked;
        bool operator()(std::u16string_view a, std::u16string_view b) const {
            const size_t common = std::min(a.size(), b.size());
            size_t same = 0;
            while (same < common && a[same] == b[same]) ++same;
            *walked += same + 1;
            return same < common ? a[same] < b[same] : a.size() < b.size();
        }
    };
    using Tree = std::map<std::u16string, ZDMPValueRef, CountingOrder,
                          ZDMPRecyclingAllocator<std::pair<const std::u16string, ZDMPValueRef>>>;
    // Charges the run the units the tree's comparisons read since the last charge, and counts them
    // as text work. Called after every search of the tree; a run with no room left ends at its next
    // evaluation with code 18, since a search reports no failure.
    void chargeWalked() const;
    ZDMPValueRef* find(const std::u16string& name);
    const ZDMPValueRef* find(const std::u16string& name) const {
        return const_cast<ZDMPPropertyMap*>(this)->find(name);
    }
    void insert(ZDMPValueRef value, const std::u16string& name);
    // Moves the names kept in place to the tree, where they keep their place until removed: fails
    // with code 18, changing nothing, when the run has no room for their tree entries or for
    // comparing them with the tree's names (charged by the units compared).
    bool moveNamesInPlaceToTree(Error* error);
    // The walk that keeps the names this map drops while it reads them, nullptr when none does.
    FixedNames* holderOfNames() const;

    // Every call declares its parameters in a fresh scope, and most maps are small: the first
    // names are kept in place, searched in turn, and only further ones go to the tree.
    static constexpr size_t kInline = 2;
    std::array<Entry, kInline> inline_;
    size_t inlineCount_ = 0;
    mutable size_t walked_ = 0;
    Tree contents_{CountingOrder{&walked_}};
    std::set<std::u16string> immutableProperties_;
    bool immutable_ = false;
    ZDMPStorageCharge storage_;
};

template <class Visit>
bool ZDMPPropertyMap::forEachName(Visit visit) const {
    // The names in place, in order, each before the first tree name that follows it.
    std::array<const std::u16string*, kInline> inPlace{};
    for (size_t i = 0; i < inlineCount_; ++i) inPlace[i] = &inline_[i].first;
    if (inlineCount_ == 2 && *inPlace[1] < *inPlace[0]) std::swap(inPlace[0], inPlace[1]);
    std::array<Tree::const_iterator, kInline> before;
    for (size_t i = 0; i < inlineCount_; ++i) before[i] = contents_.lower_bound(*inPlace[i]);
    chargeWalked();
    size_t next = 0;
    for (auto entry = contents_.begin();; ++entry) {
        for (; next < inlineCount_ && before[next] == entry; ++next)
            if (!visit(*inPlace[next])) return false;
        if (entry == contents_.end()) return true;
        if (!visit(entry->first)) return false;
    }
}

// The names a map holds when these are made, in its order, for a walk during which the map may
// change: each is read where the map keeps it, never copied, and one the map drops meanwhile is kept
// (still charged to the map's account) until these go. Made and dropped in nesting order on one
// thread, as the loops that make them are.
class ZDMPPropertyMap::FixedNames {
  public:
    // Fails with code 18, holding no name, when the run has no room for the list or for the tree
    // entries the names kept in place become (ZDMPPropertyMap::moveNamesInPlaceToTree).
    FixedNames(ZDMPPropertyMap& map, Error* error);
    ~FixedNames();
    FixedNames(const FixedNames&) = delete;
    FixedNames& operator=(const FixedNames&) = delete;
    size_t count() const { return names_.size(); }
    const std::u16string& operator[](size_t i) const { return *names_[i]; }

  private:
    friend class ZDMPPropertyMap;
    // An entry the map dropped: its name is kept, charged as the map charged it.
    void keep(Tree::node_type entry);

    const ZDMPPropertyMap* map_;
    FixedNames* outer_;
    std::vector<const std::u16string*> names_;
    ZDMPRunBudget::Temporary room_;
    std::vector<Tree::node_type> kept_;
    ZDMPStorageCharge keptStorage_;
    // The innermost of this thread's, each linking to the one it is nested in.
    static inline thread_local FixedNames* innermost_ = nullptr;
};
