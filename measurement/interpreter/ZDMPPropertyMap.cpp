#include "measurement/interpreter/ZDMPPropertyMap.h"

#include <algorithm>

ZDMPPropertyMap::~ZDMPPropertyMap() {
    for (size_t i = 0; i < inlineCount_; ++i) ZDMPReleaseLater(inline_[i].second);
    for (auto& entry : contents_) ZDMPReleaseLater(entry.second);
    ZDMPReleaseHandedOver();
}

ZDMPValueRef* ZDMPPropertyMap::find(const std::u16string& name) {
    for (size_t i = 0; i < inlineCount_; ++i)
        if (inline_[i].first == name) return &inline_[i].second;
    if (contents_.empty()) return nullptr;
    const auto found = contents_.find(name);
    return found == contents_.end() ? nullptr : &found->second;
}

void ZDMPPropertyMap::insert(ZDMPValueRef value, const std::u16string& name) {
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
        const auto made = contents_.emplace(name, std::move(value)).first;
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
        Entry removed = std::move(inline_[i]);
        if (i != --inlineCount_) inline_[i] = std::move(inline_[inlineCount_]);
        inline_[inlineCount_] = Entry();
        return;
    }
    const auto found = contents_.find(name);
    if (found == contents_.end()) return;
    const ZDMPValueRef removed = std::move(found->second);
    storage_.add(-static_cast<int64_t>(entryStorage(found->first, true)));
    contents_.erase(found);
}

std::vector<std::u16string> ZDMPPropertyMap::allNames() const {
    std::vector<std::u16string> names;
    names.reserve(count());
    for (size_t i = 0; i < inlineCount_; ++i) names.push_back(inline_[i].first);
    for (const auto& entry : contents_) names.push_back(entry.first);
    std::sort(names.begin(), names.end());
    return names;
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
    std::array<Entry, kInline> entries;
    for (size_t i = 0; i < inlineCount_; ++i) entries[i] = std::move(inline_[i]);
    inlineCount_ = 0;
}

void ZDMPPropertyMap::collectReferences(ZDMPReferences& references) const {
    for (size_t i = 0; i < inlineCount_; ++i) references.add(inline_[i].second.get());
    for (const auto& entry : contents_) references.add(entry.second.get());
}
