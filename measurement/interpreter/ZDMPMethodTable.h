#pragma once
// The built-in methods of a kind of value, found by name at every method call: one hash of the
// name's length and end units into a small open table, then one comparison of the whole name.
#include <array>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <utility>

template <class Handler>
class ZDMPMethodTable {
  public:
    ZDMPMethodTable(std::initializer_list<std::pair<std::u16string_view, Handler>> methods) {
        for (const auto& [name, handler] : methods) {
            size_t slot = slotOf(name);
            while (slots_[slot].handler) slot = (slot + 1) % kSlots;
            slots_[slot] = {name, handler};
        }
    }
    // The handler of `name`, nullptr when the kind has no such method.
    Handler find(std::u16string_view name) const {
        if (name.empty()) return nullptr;
        for (size_t slot = slotOf(name); slots_[slot].handler; slot = (slot + 1) % kSlots)
            if (sameName(slots_[slot].name, name)) return slots_[slot].handler;
        return nullptr;
    }

  private:
    // Twice the most methods a kind has, so that every probe ends at an empty slot soon.
    static constexpr size_t kSlots = 64;
    static size_t slotOf(std::u16string_view name) {
        return (name.size() * 31 + name.front() * 7 + name.back()) % kSlots;
    }
    // Compared as bytes: a text comparison's loop over units costs several times more, and this
    // runs at every method call.
    static bool sameName(std::u16string_view a, std::u16string_view b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
    }
    struct Slot {
        std::u16string_view name;
        Handler handler = nullptr;
    };
    std::array<Slot, kSlots> slots_{};
};
