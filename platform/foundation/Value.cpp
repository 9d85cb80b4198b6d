/*
 * Implements Dictionary as a vector of entries in insertion order, plus a hash index from key to
 * position. The index is built when the sixteenth entry is appended, and indexLast() and erase()
 * keep it in step. Lookups go through entry(), which uses the index when there is one and scans
 * the entries otherwise. set() and operator[] look a key up first and append only a missing one,
 * so each key appears once. Value's typed readers convert among bool, integer and real, and
 * equality compares numbers by value across those types.
 */
#include "platform/foundation/Value.h"

#include <cmath>
#include <cstdio>
#include <utility>

std::string Object::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "<" + className() + " " + address + ">";
}

Dictionary::Dictionary(std::initializer_list<Entry> entries) {
    entries_.reserve(entries.size());
    // Duplicate keys collapse through set(): {{"a",1},{"a",2}} gives one entry, "a" = 2, at the
    // first key's position.
    for (const auto& [key, value] : entries) set(key, value);
}

Dictionary::Dictionary(const Dictionary& other)
    : entries_(other.entries_), index_(other.index_ ? std::make_unique<Index>(*other.index_) : nullptr) {}

Dictionary& Dictionary::operator=(const Dictionary& other) {
    if (this == &other) return *this;
    if (index_ || other.index_) {
        *this = Dictionary(other);
        return *this;
    }
    // Entry by entry, so that the entries' storage and their keys' and texts' buffers serve again.
    try {
        entries_ = other.entries_;
    } catch (...) {
        // Part assigned, keys may repeat: leave an empty dictionary rather than that.
        entries_.clear();
        throw;
    }
    return *this;
}

const Dictionary::Entry* Dictionary::entry(std::string_view key) const {
    if (index_) {
        auto found = index_->find(key);
        return found == index_->end() ? nullptr : &entries_[found->second];
    }
    for (const auto& candidate : entries_)
        if (candidate.first == key) return &candidate;
    return nullptr;
}

const Value* Dictionary::find(std::string_view key) const {
    const Entry* found = entry(key);
    return found ? &found->second : nullptr;
}

Value* Dictionary::find(std::string_view key) {
    return const_cast<Value*>(std::as_const(*this).find(key));
}

Value& Dictionary::append(std::string key, Value value) {
    return emplaceNew(std::move(key), std::move(value));
}

void Dictionary::indexLast() {
    if (index_) {
        // Once indexed, each append adds one key. Before that, the append that brings the size to
        // 16 indexes all 16 entries at once. An index is never dropped, even when erase shrinks
        // the dictionary below that size.
        index_->emplace(entries_.back().first, entries_.size() - 1);
    } else if (entries_.size() >= kIndexedFrom) {
        index_ = std::make_unique<Index>();
        index_->reserve(entries_.size());
        for (size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].first, i);
    }
}

void Dictionary::set(std::string key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    append(std::move(key), std::move(value));
}

Value& Dictionary::operator[](std::string_view key) {
    if (Value* existing = find(key)) return *existing;
    return append(std::string(key), Value());
}

namespace {
// Never destroyed: queues' threads still read missing keys while the process runs its static
// destructors at exit.
const Value& nullValue() {
    static const Value* null = new Value;
    return *null;
}
}  // namespace

const Value& Dictionary::operator[](std::string_view key) const {
    const Value* found = find(key);
    return found ? *found : nullValue();
}

bool Dictionary::erase(std::string_view key) {
    const Entry* found = entry(key);
    if (!found) return false;
    // Taken before the erase, because erasing the entry invalidates `found`.
    const size_t position = static_cast<size_t>(found - entries_.data());
    // Before the entry goes: `key` may be a view of its own text.
    if (index_) index_->erase(index_->find(key));
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
    if (index_) {
        // Entries after the erased one shift down by one, so their indexed positions are
        // rewritten. For example, erasing position 3 of 20 renumbers positions 4 to 19 as 3 to 18,
        // so an erase costs time linear in the size.
        for (size_t i = position; i < entries_.size(); ++i) index_->find(entries_[i].first)->second = i;
    }
    return true;
}

std::vector<std::string> Dictionary::keys() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

// Equal as the platform's dictionaries are: the same keys with equal values, in any order.
bool Dictionary::operator==(const Dictionary& other) const {
    // Keys are unique within a dictionary, so equal sizes plus every key of this one being found
    // with an equal value means both hold the same keys.
    if (entries_.size() != other.entries_.size()) return false;
    for (const auto& [key, value] : entries_) {
        const Value* theirs = other.find(key);
        if (!theirs || !(*theirs == value)) return false;
    }
    return true;
}

std::optional<bool> Value::asBool() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_);
        case Type::Integer:
            // Any nonzero number is true: the integer 2 and the real 0.5 both read as true.
            return std::get<int64_t>(v_) != 0;
        case Type::Real:
            return std::get<double>(v_) != 0.0;
        default:
            return std::nullopt;
    }
}

std::optional<int64_t> Value::asInteger() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? 1 : 0;
        case Type::Integer:
            return std::get<int64_t>(v_);
        case Type::Real: {
            double d = std::get<double>(v_);
            // NaN reads as 0. Other values truncate toward zero, so -2.7 becomes -2.
            if (std::isnan(d)) return 0;
            // Saturate rather than overflow: converting an out-of-range double is undefined.
            if (d >= 9223372036854775807.0) return INT64_MAX;
            if (d <= -9223372036854775808.0) return INT64_MIN;
            return static_cast<int64_t>(d);
        }
        default:
            return std::nullopt;
    }
}

std::optional<double> Value::asReal() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? 1.0 : 0.0;
        case Type::Integer:
            return static_cast<double>(std::get<int64_t>(v_));
        case Type::Real:
            return std::get<double>(v_);
        default:
            return std::nullopt;
    }
}

std::optional<::Date> Value::asDate() const {
    if (auto d = std::get_if<::Date>(&v_)) return *d;
    return std::nullopt;
}

const Value& Value::operator[](std::string_view key) const {
    auto dict = asDictionary();
    return dict ? (*dict)[key] : nullValue();
}

std::shared_ptr<const ::Object> Value::asObject() const {
    auto o = std::get_if<std::shared_ptr<const ::Object>>(&v_);
    return o ? *o : nullptr;
}

// Numbers compare by value across bool/integer/real, as the platform's numbers do; objects by
// their own equality.
bool Value::operator==(const Value& other) const {
    if (isNumber() && other.isNumber()) {
        // true equals 1 and 1 equals 1.0. When either side is real, both are compared as doubles.
        if (isReal() || other.isReal()) return *asReal() == *other.asReal();
        return *asInteger() == *other.asInteger();
    }
    if (isObject() && other.isObject()) {
        auto mine = asObject(), theirs = other.asObject();
        return mine == theirs || (mine && theirs && mine->isEqual(*theirs));
    }
    // Values of different types are unequal here. Two dictionaries compare with Dictionary's
    // order-independent ==.
    return v_ == other.v_;
}
