/*
 * Stores a map's named values, the first two in an in-place array searched in turn and the rest in
 * a tree whose comparisons add the text units they read to walked_, which chargeWalked bills after
 * each search. Each entry is charged to the map's account when added and credited when it goes:
 * the name's text for an in-place entry, plus a node for a tree entry. A FixedNames walk first
 * moves the in-place names into the tree so each name has a node that stays put. While it lives,
 * removed tree nodes are handed to it rather than freed.
 */
#include "measurement/interpreter/ZDMPPropertyMap.h"

#include <utility>

ZDMPPropertyMap::~ZDMPPropertyMap() {
    for (size_t i = 0; i < inlineCount_; ++i) ZDMPReleaseLater(inline_[i].second);
    for (auto& entry : contents_) ZDMPReleaseLater(entry.second);
    ZDMPReleaseHandedOver();
}

ZDMPValueRef* ZDMPPropertyMap::find(const std::u16string& name) {
    for (size_t i = 0; i < inlineCount_; ++i)
        if (inline_[i].first == name) return &inline_[i].second;
    // An empty tree is neither searched nor charged, so maps that fit in place never pay for
    // comparisons.
    if (contents_.empty()) return nullptr;
    const auto found = contents_.find(name);
    chargeWalked();
    return found == contents_.end() ? nullptr : &found->second;
}

void ZDMPPropertyMap::chargeWalked() const {
    // Resetting to zero means each compared unit is charged only once, however many searches
    // follow.
    const size_t walked = std::exchange(walked_, 0);
    ZDMPNoteTextWork(walked);
    ZDMPRunBudget::chargeText(static_cast<double>(walked), nullptr);
}

void ZDMPPropertyMap::insert(ZDMPValueRef value, const std::u16string& name) {
    // find has already charged the search, so replacing an existing value costs nothing more.
    if (ZDMPValueRef* slot = find(name)) {
        *slot = std::move(value);
    } else {
        addAbsentName(std::move(value), name);
    }
}

size_t ZDMPPropertyMap::entryStorage(const std::u16string& name, bool inTree) {
    return (inTree ? kTreeEntryStorage : 0) + ZDMPStringValue::textStorage(name);
}

void ZDMPPropertyMap::addAbsentName(ZDMPValueRef value, const std::u16string& name) {
    if (inlineCount_ < kInline) {
        // Filled in place: a call's fresh scope takes each parameter here.
        Entry& entry = inline_[inlineCount_++];
        entry.first = name;
        entry.second = std::move(value);
        if (const size_t bytes = entryStorage(entry.first, false)) storage_.add(static_cast<int64_t>(bytes));
    } else {
        // Only reached with both in-place slots full; the comparisons made while placing the new
        // name are charged at once.
        const auto made = contents_.emplace(name, std::move(value)).first;
        chargeWalked();
        storage_.add(static_cast<int64_t>(entryStorage(made->first, true)));
    }
}

const ZDMPValueRef& ZDMPPropertyMap::valueForName(const std::u16string& name) const {
    const ZDMPValueRef* slot = find(name);
    return slot ? *slot : ZDMPUndefined();
}

void ZDMPPropertyMap::setValue(ZDMPValueRef value, const std::u16string& name) {
    if (refuses(name)) return;
    insert(std::move(value), name);
}

void ZDMPPropertyMap::setImmutableValue(ZDMPValueRef value, const std::u16string& name) {
    if (refuses(name)) return;
    insert(std::move(value), name);
    const auto made = immutableProperties_.insert(name);
    if (made.second) storage_.add(static_cast<int64_t>(entryStorage(*made.first, true)));
}

void ZDMPPropertyMap::removeValueForName(const std::u16string& name) {
    if (refuses(name)) return;
    for (size_t i = 0; i < inlineCount_; ++i) {
        if (inline_[i].first != name) continue;
        // The last entry in place fills the gap; the removed value is dropped after, since its
        // destructor may reach this map again.
        storage_.add(-static_cast<int64_t>(entryStorage(inline_[i].first, false)));
        // Taking the entry out first keeps its value alive until return, after the count and slots
        // are settled; with names [a, b], removing a leaves [b] and a default-constructed second
        // slot.
        Entry removed = std::move(inline_[i]);
        if (i != --inlineCount_) inline_[i] = std::move(inline_[inlineCount_]);
        inline_[inlineCount_] = Entry();
        return;
    }
    const auto found = contents_.find(name);
    chargeWalked();
    if (found == contents_.end()) return;
    const ZDMPValueRef removed = std::move(found->second);
    storage_.add(-static_cast<int64_t>(entryStorage(found->first, true)));
    // A live walk may still point at this node's name, so the node is extracted and kept instead
    // of freed.
    if (FixedNames* holder = holderOfNames()) {
        holder->keep(contents_.extract(found));
    } else {
        contents_.erase(found);
    }
}

std::vector<std::u16string> ZDMPPropertyMap::allNames() const {
    std::vector<std::u16string> names;
    names.reserve(count());
    forEachName([&](const std::u16string& name) {
        names.push_back(name);
        return true;
    });
    return names;
}

bool ZDMPPropertyMap::moveNamesInPlaceToTree(Error* error) {
    if (inlineCount_ == 0) return true;
    // In order, so that the place found for each before any moves is still right after the first.
    std::array<size_t, kInline> order{0, 1};
    // Calling key_comp also counts the units it compares, and those are charged with the rest
    // below.
    if (inlineCount_ == 2 && contents_.key_comp()(inline_[1].first, inline_[0].first))
        std::swap(order[0], order[1]);
    std::array<Tree::iterator, kInline> places;
    for (size_t i = 0; i < inlineCount_; ++i) {
        const std::u16string& name = inline_[order[i]].first;
        places[i] = contents_.lower_bound(name);
        // Put in at its place, it is compared with its neighbours once more.
        walked_ += 2 * (name.size() + 1);
    }
    // Charged before the move, which then compares as counted here and is not charged again.
    const size_t walked = std::exchange(walked_, 0);
    ZDMPNoteTextWork(walked);
    // An in-place entry was charged only its name's text, so becoming a tree entry adds exactly
    // kTreeEntryStorage per name.
    const double tree = static_cast<double>(inlineCount_ * kTreeEntryStorage);
    if (!ZDMPRunBudget::chargeText(static_cast<double>(walked), error) ||
        !ZDMPRunBudget::reserveBytes(tree, error))
        return false;
    for (size_t i = 0; i < inlineCount_; ++i) {
        Entry& entry = inline_[order[i]];
        contents_.emplace_hint(places[i], std::move(entry.first), std::move(entry.second));
        entry = Entry();
    }
    // Drops what emplace_hint compared, since those units were already charged in advance.
    walked_ = 0;
    storage_.add(static_cast<int64_t>(tree));
    inlineCount_ = 0;
    return true;
}

ZDMPPropertyMap::FixedNames* ZDMPPropertyMap::holderOfNames() const {
    // The walk made first goes last: it keeps a name for all.
    FixedNames* holder = nullptr;
    for (FixedNames* names = FixedNames::innermost_; names; names = names->outer_)
        if (names->map_ == this) holder = names;
    return holder;
}

void ZDMPPropertyMap::FixedNames::keep(Tree::node_type entry) {
    // The node's own size is added to the entry's cost, on the map's account through keptStorage_.
    const size_t bytes = entryStorage(entry.key(), true) + sizeof(Tree::node_type);
    kept_.push_back(std::move(entry));
    keptStorage_.add(static_cast<int64_t>(bytes));
}

ZDMPPropertyMap::FixedNames::FixedNames(ZDMPPropertyMap& map, Error* error)
    : map_(&map), outer_(innermost_), keptStorage_(map.storage_.account()) {
    // The walk is linked before anything that can fail, because the destructor unlinks it even
    // when construction stopped early.
    innermost_ = this;
    if (!map.moveNamesInPlaceToTree(error) ||
        !room_.reserve(static_cast<double>(map.count()) * sizeof(const std::u16string*), error))
        return;
    names_.reserve(map.count());
    // After the move every name is a tree key, whose address stays fixed until the node is
    // removed, and removed nodes are kept.
    for (const auto& entry : map.contents_) names_.push_back(&entry.first);
}

ZDMPPropertyMap::FixedNames::~FixedNames() {
    // Walks may end out of nesting order, so the chain is searched for this one rather than
    // assuming it is innermost.
    FixedNames** link = &innermost_;
    while (*link != this) link = &(*link)->outer_;
    *link = outer_;
}

void ZDMPPropertyMap::removeAll() {
    int64_t held = 0;
    for (size_t i = 0; i < inlineCount_; ++i)
        held += static_cast<int64_t>(entryStorage(inline_[i].first, false));
    for (const auto& entry : contents_) held += static_cast<int64_t>(entryStorage(entry.first, true));
    storage_.add(-held);
    // Destroying the values may run destructors that reach this map again; empty it first.
    auto contents = std::move(contents_);
    contents_.clear();
    // A walk that reads the names keeps them; their values go with the rest.
    ZDMPValueList values;
    // Values are taken out of the kept nodes, so only the names outlive this call; the nodes are
    // credited above and charged again by keep.
    if (FixedNames* holder = holderOfNames()) {
        while (!contents.empty()) {
            auto node = contents.extract(contents.begin());
            values.push_back(std::move(node.mapped()));
            holder->keep(std::move(node));
        }
    }
    // Locals are destroyed at return, so the values' destructors run only after the map is already
    // empty.
    std::array<Entry, kInline> entries;
    for (size_t i = 0; i < inlineCount_; ++i) entries[i] = std::move(inline_[i]);
    inlineCount_ = 0;
}

void ZDMPPropertyMap::collectReferences(ZDMPReferences& references) const {
    // Scalars and null values are filtered out by add, so only values that can lead further are
    // walked.
    for (size_t i = 0; i < inlineCount_; ++i) references.add(inline_[i].second.get());
    for (const auto& entry : contents_) references.add(entry.second.get());
}
