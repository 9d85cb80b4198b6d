#pragma once
// A property-list tree built in one arena and written as a binary property list, byte for byte as
// libplist writes the same tree: what keyed archives are written with, since every usage event is
// archived on the thread that records it. Each node has at most one parent, as in libplist.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/PlistTree.h"

class BinaryPlistBuilder {
  public:
    using Id = uint32_t;

    Id boolean(bool value);
    Id integer(int64_t value);
    Id real(double value);
    Id date(double secondsSinceReference);
    // The text up to its first NUL, as a libplist string node keeps it; a byte that is not UTF-8
    // becomes U+FFFD, so that what is written reads back.
    Id string(std::string_view text);
    Id data(const Data& bytes);
    Id uid(uint64_t value);
    Id array();
    Id dictionary();

    void append(Id array, Id item);
    // Sets or replaces the value of `key` (made text as a string is); a new key goes last.
    void set(Id dictionary, std::string_view key, Id value);

    // The binary property list of the tree under `root`.
    Data write(Id root) const;
    // The same tree as libplist nodes.
    plist::tree::Node toTree(Id root) const;

  private:
    enum class Type : uint8_t { Bool, Integer, Real, Date, String, Key, Data, Uid, Array, Dictionary };
    static constexpr uint32_t kNoLink = UINT32_MAX;
    struct Node {
        Type type;
        bool ascii = false;  // a string's or key's bytes are all below 0x80
        // A scalar's value (a real's or date's as its double's bits); a string's or key's hash.
        uint64_t bits = 0;
        uint32_t textStart = 0, textSize = 0;  // a string's, key's or data's bytes in `bytes_`
        // A container's children in `links_`: an array's items, a dictionary's alternate key and value.
        uint32_t children = 0, first = kNoLink, last = kNoLink;
    };
    struct Link {
        Id item;
        uint32_t next;
    };
    class Writer;
    static constexpr size_t kExpectedNodes = 256, kExpectedBytes = 2048;

    Id add(Type type, uint64_t bits);
    void addChild(Id container, Id child);
    Id addText(Type type, std::string_view text);
    std::string_view bytesOf(const Node& node) const;

    // One arena each for the nodes, their bytes and the links between them: a log's archive
    // allocates a handful of times, not once per container.
    std::vector<Node> nodes_;
    std::vector<Link> links_;
    std::string bytes_;
};
