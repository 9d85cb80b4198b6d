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

void ZDMPPropertyMap::addAbsentName(ZDMPValueRef value, const std::u16string& name) {
    if (inlineCount_ < kInline) {
        // Filled in place: a call's fresh scope takes each parameter here.
        Entry& entry = inline_[inlineCount_++];
        entry.first = name;
        entry.second = std::move(value);
    } else {
        contents_.emplace(name, std::move(value));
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
    immutableProperties_.insert(name);
}

void ZDMPPropertyMap::removeValueForName(const std::u16string& name) {
    if (refuses(name)) return;
    for (size_t i = 0; i < inlineCount_; ++i) {
        if (inline_[i].first != name) continue;
        // The last entry in place fills the gap; the removed value is dropped after, since its
        // destructor may reach this map again.
        Entry removed = std::move(inline_[i]);
        if (i != --inlineCount_) inline_[i] = std::move(inline_[inlineCount_]);
        inline_[inlineCount_] = Entry();
        return;
    }
    const auto found = contents_.find(name);
    if (found == contents_.end()) return;
    const ZDMPValueRef removed = std::move(found->second);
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
    // Destroying the values may run destructors that reach this map again; empty it first.
    auto contents = std::move(contents_);
    contents_.clear();
    std::array<Entry, kInline> entries;
    for (size_t i = 0; i < inlineCount_; ++i) entries[i] = std::move(inline_[i]);
    inlineCount_ = 0;
}

namespace {

// A name's characters beyond the text's own size.
size_t nameStorage(const std::u16string& name) {
    return name.capacity() > std::u16string().capacity() ? (name.capacity() + 1) * sizeof(char16_t) : 0;
}

}  // namespace

void ZDMPPropertyMap::collectReferences(ZDMPReferences& references) const {
    // A tree entry takes its node: three links and a colour beside the name and the value.
    constexpr size_t kNodeStorage = 4 * sizeof(void*) + sizeof(std::pair<const std::u16string, ZDMPValueRef>);
    for (size_t i = 0; i < inlineCount_; ++i) {
        references.add(inline_[i].second.get());
        references.storage += nameStorage(inline_[i].first);
    }
    for (const auto& entry : contents_) {
        references.add(entry.second.get());
        references.storage += kNodeStorage + nameStorage(entry.first);
    }
    for (const auto& name : immutableProperties_)
        references.storage += 4 * sizeof(void*) + sizeof(name) + nameStorage(name);
}
