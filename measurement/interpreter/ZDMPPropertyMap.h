#pragma once
// Named values of a map, a function, an array or a scope. Writes refused because the whole map or
// the name is immutable are silent: they leave the old value and report nothing.
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "measurement/interpreter/ZDMPRecyclingAllocator.h"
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
    // In no defined order (sorted here, so runs repeat).
    std::vector<std::u16string> allNames() const;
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
    ZDMPValueRef* find(const std::u16string& name);
    const ZDMPValueRef* find(const std::u16string& name) const {
        return const_cast<ZDMPPropertyMap*>(this)->find(name);
    }
    void insert(ZDMPValueRef value, const std::u16string& name);

    // Every call declares its parameters in a fresh scope, and most maps are small: the first
    // names are kept in place, searched in turn, and only further ones go to the tree.
    static constexpr size_t kInline = 2;
    std::array<Entry, kInline> inline_;
    size_t inlineCount_ = 0;
    std::map<std::u16string, ZDMPValueRef, std::less<>,
             ZDMPRecyclingAllocator<std::pair<const std::u16string, ZDMPValueRef>>>
        contents_;
    std::set<std::u16string> immutableProperties_;
    bool immutable_ = false;
    ZDMPStorageCharge storage_;
};
