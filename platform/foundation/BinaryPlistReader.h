#pragma once
// A property list read in place, without building a tree: what keyed archives are read with, since
// every stored log is unarchived to be sent. Opening checks every object reachable from the top
// once (offsets, lengths, references, nesting, texts), taking exactly the binary lists that
// plist::tree::parse takes, so reading an opened list cannot fail. An XML list is parsed by libplist
// and rewritten in the binary form, strings byte for byte as libplist read them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Data.h"

class BinaryPlistReader {
  public:
    // An object of the list: its index in the offset table.
    using Ref = uint32_t;
    enum class Type : uint8_t { Bool, Integer, Real, Date, String, Data, Uid, Array, Dictionary };

    static bool isBinary(const Data& bytes);
    // The reason given for a binary list that libplist refuses on grounds of its own.
    static constexpr const char* kNotAPropertyList = "The data is not a property list.";

    // A binary list refers to `bytes`, which must outlive it; nullopt with `reason` set as
    // plist::tree::parse sets it when the bytes are not a property list it would take.
    static std::optional<BinaryPlistReader> open(const Data& bytes, std::string* reason);
    static std::optional<BinaryPlistReader> open(Data&& bytes, std::string* reason) = delete;
    // Any list as libplist reads it (plist::tree::parse), then rewritten for this reader: how XML
    // is read, and what tests hold the reading in place of a binary list against.
    static std::optional<BinaryPlistReader> openThroughLibplist(const Data& bytes, std::string* reason);
    // Only the checks of a binary list that protect libplist from itself (nesting, cycles,
    // expansion, a UTF-16 key holding a NUL, bounds); true when libplist may be given the bytes.
    static bool bearable(const Data& bytes, std::string* reason);

    BinaryPlistReader(BinaryPlistReader&&) noexcept;
    BinaryPlistReader& operator=(BinaryPlistReader&&) noexcept;
    BinaryPlistReader(const BinaryPlistReader&) = delete;
    BinaryPlistReader& operator=(const BinaryPlistReader&) = delete;
    ~BinaryPlistReader();

    Ref top() const { return top_; }
    Type type(Ref object) const { return objects_[object].type; }

    bool boolean(Ref object) const { return objects_[object].value != 0; }
    // An integer as libplist hands it out: its low 64 bits, as a signed value.
    int64_t integer(Ref object) const { return static_cast<int64_t>(objects_[object].value); }
    // A real's value, or a date's seconds since 2001-01-01.
    double real(Ref object) const;
    uint64_t uid(Ref object) const { return objects_[object].value; }
    std::string_view data(Ref object) const;
    // A string's bytes as libplist reads them: up to the first NUL, UTF-16 converted as libplist
    // converts it; a one-byte string may hold any other bytes.
    std::string_view rawText(Ref object) const;
    // The text, or nullopt when its bytes are not UTF-8 (they would not survive being written again).
    std::optional<std::string_view> text(Ref object) const;

    // An array's items or a dictionary's entries.
    uint64_t count(Ref container) const { return objects_[container].size; }
    Ref item(Ref array, uint64_t index) const { return reference(objects_[array].at, index); }
    Ref key(Ref dictionary, uint64_t index) const { return reference(objects_[dictionary].at, index); }
    Ref value(Ref dictionary, uint64_t index) const {
        return reference(objects_[dictionary].at, objects_[dictionary].size + index);
    }
    // The value of the first entry whose key's bytes are `key`, as libplist looks keys up.
    std::optional<Ref> find(Ref dictionary, std::string_view key) const;

  private:
    struct Object {
        uint64_t at = 0;     // where a payload or the references start; in texts_ for a converted string
        uint64_t size = 0;   // bytes, or items or entries
        uint64_t value = 0;  // a scalar's value; a real's or date's as its double's bits
        Type type = Type::Bool;
        bool converted = false;  // a UTF-16 string, read from texts_
        bool utf8 = false;       // a string whose bytes are UTF-8
    };
    class Checker;
    BinaryPlistReader() = default;

    Ref reference(uint64_t at, uint64_t index) const;

    const uint8_t* bytes_ = nullptr;
    Data owned_;  // the binary form of an XML list
    uint8_t refSize_ = 0;
    Ref top_ = 0;
    std::vector<Object> objects_;  // by index; only those reachable from the top are filled
    std::string texts_;            // UTF-16 strings as UTF-8
};
