/*
 * Builds a binary property list in memory as a flat graph, then writes it in the layout libplist
 * produces or turns it into a libplist tree. Each factory call appends a Node to nodes_ and
 * returns its index as an Id. Text and data bytes go into one shared buffer, bytes_, found by
 * start and size. Each container's children form a singly linked list through links_, appended
 * through first and last. Dictionaries hold alternating key and value links, which set, toTree and
 * the writer all rely on; write hands the finished graph to Writer, which numbers, sizes and
 * writes every object into one exact-size buffer.
 */
#include "platform/foundation/BinaryPlistBuilder.h"

#include <bit>
#include <cstring>

#include "platform/foundation/Unicode.h"

namespace {

// The eight-byte header every binary list starts with; only these eight bytes are copied, not the
// terminating NUL.
constexpr char kMagic[] = "bplist00";

// Everything before the first NUL, or the whole text when it has none, since find returns npos and
// substr clamps.
std::string_view upToNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// Bytes that are not UTF-8 would reach libplist's writer as a UTF-16 NUL or be cut short there, and
// the list would not read back as written; each such byte is written as U+FFFD instead.
std::string_view asText(std::string_view text, std::string& repaired) {
    // Cut at the NUL first, so stored text never holds one and toTree can pass it on through c_str
    // whole.
    text = upToNul(text);
    if (isValidUtf8(text)) return text;
    // repaired belongs to the caller, so the returned view stays valid as long as the caller keeps
    // that string.
    repaired = replacingInvalidUtf8(text);
    return repaired;
}

// Whether `text` is ASCII with no NUL: then it is written as it stands, as almost every key and
// value of an archive is.
bool isPlainAscii(std::string_view text) {
    // word & kHighs catches any byte of 0x80 or more; (word - kOnes) & ~word & kHighs is set when
    // some byte is zero. The second test can also fire on high bytes, but those have already
    // failed the first.
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & kHighs) || ((word - kOnes) & ~word & kHighs)) return false;
    }
    // The last zero to seven bytes, one at a time.
    for (; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == 0 || byte >= 0x80) return false;
    }
    return true;
}

// A word at a time: texts are hashed to find equal ones, never stored or compared by hash alone.
uint64_t hashOfText(std::string_view text) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    // Seeding with the length keeps apart texts that differ only by trailing zero bytes, since the
    // tail word is zero-padded.
    uint64_t hash = text.size() * 0xC2B2AE3D27D4EB4Full;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        hash = std::rotl((hash ^ word) * kMultiplier, 27);
    }
    uint64_t tail = 0;
    // The leftover bytes go into a zeroed word: 11 bytes are one full word, then 3 tail bytes.
    if (i < text.size()) std::memcpy(&tail, text.data() + i, text.size() - i);
    hash = (hash ^ tail) * kMultiplier;
    // Folds the high bits into the low ones, since the writer masks the hash down to a slot index.
    return hash ^ (hash >> 32);
}

// Bytes that hold `value`: libplist sizes offsets and references this way, three bytes included.
uint8_t neededBytes(uint64_t value) {
    // 300 takes 2 bytes, 70000 takes 3 and 2^32 takes 8; there is no 5- to 7-byte size.
    if (value < (uint64_t{1} << 8)) return 1;
    if (value < (uint64_t{1} << 16)) return 2;
    if (value < (uint64_t{1} << 24)) return 3;
    if (value < (uint64_t{1} << 32)) return 4;
    return 8;
}

// Integers and UIDs have no three-byte form.
uint8_t integerBytes(uint64_t value) {
    const uint8_t size = neededBytes(value);
    return size == 3 ? 4 : size;
}

// A marker with its count, a count of 15 or more following as an integer.
size_t markerBytes(uint64_t count) {
    // For a count of 20: the marker byte with 0xF, an integer marker byte, then one byte for 20,
    // so 3 in all.
    return count < 15 ? 1 : 2 + integerBytes(count);
}

}  // namespace

BinaryPlistBuilder::Id BinaryPlistBuilder::add(Type type, uint64_t bits) {
    // Room for a log's archive from the start, rather than a copy of every node at each doubling.
    if (nodes_.empty()) {
        nodes_.reserve(kExpectedNodes);
        links_.reserve(kExpectedNodes);
        bytes_.reserve(kExpectedBytes);
    }
    // Ids are indices into nodes_, so they stay valid across growth where references into it do
    // not.
    nodes_.push_back(Node{type, false, bits});
    return static_cast<Id>(nodes_.size() - 1);
}

BinaryPlistBuilder::Id BinaryPlistBuilder::addText(Type type, std::string_view text) {
    // Holds the repaired copy when there is one; text may point into it until the append below.
    std::string repaired;
    const bool plain = isPlainAscii(text);
    if (!plain) text = asText(text, repaired);
    // The hash is of the text as stored, so set and the writer compare stored bytes against stored
    // bytes.
    const Id id = add(type, hashOfText(text));
    Node& node = nodes_[id];
    // A text that failed isPlainAscii only because of a NUL is judged again after the cut, as
    // "ab\0cd" becomes "ab".
    node.ascii = plain || isAscii(text);
    node.textStart = static_cast<uint32_t>(bytes_.size());
    node.textSize = static_cast<uint32_t>(text.size());
    bytes_.append(text);
    return id;
}

std::string_view BinaryPlistBuilder::bytesOf(const Node& node) const {
    return std::string_view(bytes_.data() + node.textStart, node.textSize);
}

BinaryPlistBuilder::Id BinaryPlistBuilder::boolean(bool value) {
    return add(Type::Bool, value ? 1 : 0);
}

BinaryPlistBuilder::Id BinaryPlistBuilder::integer(int64_t value) {
    // Kept as its two's-complement bits, so a negative value is 2^63 or more to integerBytes and
    // is written in 8 bytes.
    return add(Type::Integer, static_cast<uint64_t>(value));
}

BinaryPlistBuilder::Id BinaryPlistBuilder::real(double value) {
    // The bit pattern is kept so the writer compares reals exactly; 0.0 and -0.0 stay distinct
    // objects.
    return add(Type::Real, std::bit_cast<uint64_t>(value));
}

BinaryPlistBuilder::Id BinaryPlistBuilder::date(double secondsSinceReference) {
    return add(Type::Date, std::bit_cast<uint64_t>(secondsSinceReference));
}

BinaryPlistBuilder::Id BinaryPlistBuilder::string(std::string_view text) {
    return addText(Type::String, text);
}

BinaryPlistBuilder::Id BinaryPlistBuilder::data(const Data& bytes) {
    // Data bytes are not hashed: bits stays 0, as data objects are never shared.
    const Id id = add(Type::Data, 0);
    nodes_[id].textStart = static_cast<uint32_t>(bytes_.size());
    nodes_[id].textSize = static_cast<uint32_t>(bytes.size());
    bytes_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return id;
}

BinaryPlistBuilder::Id BinaryPlistBuilder::uid(uint64_t value) {
    return add(Type::Uid, value);
}

BinaryPlistBuilder::Id BinaryPlistBuilder::array() {
    return add(Type::Array, 0);
}

BinaryPlistBuilder::Id BinaryPlistBuilder::dictionary() {
    return add(Type::Dictionary, 0);
}

void BinaryPlistBuilder::append(Id array, Id item) {
    addChild(array, item);
}

void BinaryPlistBuilder::addChild(Id container, Id child) {
    // Appending through last keeps each container's children in the order added, in constant time.
    const auto link = static_cast<uint32_t>(links_.size());
    links_.push_back(Link{child, kNoLink});
    Node& node = nodes_[container];
    if (node.last == kNoLink) {
        node.first = link;
    } else {
        links_[node.last].next = link;
    }
    node.last = link;
    ++node.children;
}

void BinaryPlistBuilder::set(Id dictionary, std::string_view key, Id value) {
    // The key is added first so its hash and bytes can be compared with the keys already set; on a
    // match it is undone.
    const Id keyNode = addText(Type::Key, key);
    const Node& added = nodes_[keyNode];
    // Links alternate key and value, so each step goes from a key's link through its value's link
    // to the next key's.
    for (uint32_t link = nodes_[dictionary].first; link != kNoLink; link = links_[links_[link].next].next) {
        const Node& existing = nodes_[links_[link].item];
        if (existing.bits == added.bits && existing.textSize == added.textSize &&
            bytesOf(existing) == bytesOf(added)) {
            // The value link after the matching key takes the new value; the key keeps its first
            // position.
            links_[links_[link].next].item = value;
            // The new key node and its text are the last entries of nodes_ and bytes_, so
            // shrinking both undoes addText exactly; added is not used after this.
            bytes_.resize(added.textStart);
            nodes_.pop_back();
            return;
        }
    }
    addChild(dictionary, keyNode);
    addChild(dictionary, value);
}

// libplist's layout: objects in depth-first order from the root, a container's children after it;
// equal scalars, strings and keys written once (a key and an equal string apart), data and
// containers each time. Each object's size is known before any is written, so the list is written
// into one buffer of its exact size.
class BinaryPlistBuilder::Writer {
  public:
    // slots_ is a power of two of at least twice the node count plus one, so the mask works and a
    // probe always reaches an empty slot: 5 nodes give 16 slots.
    explicit Writer(const BinaryPlistBuilder& builder)
        : builder_(builder),
          objectOf_(builder.nodes_.size()),
          slots_(std::bit_ceil(2 * builder.nodes_.size() + 1), kNone) {
        objects_.reserve(builder.nodes_.size());
    }

    Data write(Id root) {
        // refSize_ must be set before sizeOf runs, since container sizes depend on it; 300 objects
        // take 2-byte references.
        collect(root);
        refSize_ = neededBytes(objects_.size());
        std::vector<uint64_t> offsets(objects_.size());
        // The first object starts right after the 8-byte magic.
        uint64_t offset = 8;
        for (size_t i = 0; i < objects_.size(); ++i) {
            offsets[i] = offset;
            offset += sizeOf(builder_.nodes_[objects_[i]]);
        }
        const uint64_t tableOffset = offset;
        // A table starting at offset 300 gives 2-byte offsets.
        const uint8_t offsetSize = neededBytes(tableOffset);
        // Objects, then the offset table, then the 32-byte trailer.
        Data out(tableOffset + objects_.size() * offsetSize + 32);
        at_ = out.data();
        std::memcpy(at_, kMagic, 8);
        at_ += 8;
        for (Id id : objects_) writeObject(builder_.nodes_[id]);
        for (uint64_t objectOffset : offsets) putBigEndian(objectOffset, offsetSize);
        // The trailer's first 6 bytes are left as the buffer holds them; then come offset size,
        // reference size, and three 8-byte fields: object count, top object and table offset.
        at_ += 6;
        *at_++ = offsetSize;
        *at_++ = refSize_;
        putBigEndian(objects_.size(), 8);
        // The root is object 0, as collect numbers it before anything else.
        putBigEndian(0, 8);
        putBigEndian(tableOffset, 8);
        return out;
    }

  private:
    static constexpr uint32_t kNone = UINT32_MAX;

    static bool shared(Type type) {
        // Data and containers get an object for each occurrence; any other node equal in type and
        // value is written once.
        return type != Type::Data && type != Type::Array && type != Type::Dictionary;
    }

    static uint64_t hashOf(const Node& node) {
        // The type goes into the seed, and same also compares types, so a key and an equal string
        // stay separate objects.
        const uint64_t seed = static_cast<uint64_t>(node.type) * 0x9E3779B97F4A7C15ull;
        // Text bits are already a hash of the bytes; other bits are mixed so that small integers
        // spread across slots.
        if (node.type == Type::String || node.type == Type::Key) return seed ^ node.bits;
        return seed ^ (node.bits * 0xC2B2AE3D27D4EB4Full) ^ (node.bits >> 29);
    }

    bool same(const Node& a, const Node& b) const {
        // For non-text types equal bits decide, so reals match bit for bit.
        if (a.type != b.type || a.bits != b.bits) return false;
        if (a.type == Type::String || a.type == Type::Key)
            return a.textSize == b.textSize && builder_.bytesOf(a) == builder_.bytesOf(b);
        return true;
    }

    // The object an equal scalar already has, or a new one.
    uint32_t objectFor(Id id) {
        const Node& node = builder_.nodes_[id];
        if (!shared(node.type)) return newObject(id);
        const size_t mask = slots_.size() - 1;
        for (size_t slot = hashOf(node) & mask;; slot = (slot + 1) & mask) {
            // The first node seen with a value owns the object; later equal nodes map to its
            // index.
            if (slots_[slot] == kNone) return slots_[slot] = newObject(id);
            if (same(builder_.nodes_[objects_[slots_[slot]]], node)) return slots_[slot];
        }
    }

    uint32_t newObject(Id id) {
        objects_.push_back(id);
        return static_cast<uint32_t>(objects_.size() - 1);
    }

    void collect(Id id) {
        // Numbering is depth first, parent before children, so each container precedes its
        // contents in the output.
        objectOf_[id] = objectFor(id);
        const auto& links = builder_.links_;
        for (uint32_t link = builder_.nodes_[id].first; link != kNoLink; link = links[link].next)
            collect(links[link].item);
    }

    // UTF-16 units of a text that is not ASCII, as libplist writes it.
    static size_t unitsOf(std::string_view text) {
        size_t units = 0;
        // Code points of U+10000 and above take a surrogate pair, so two units.
        for (size_t offset = 0; offset < text.size();) units += decodeUtf8(text, offset) < 0x10000 ? 1 : 2;
        return units;
    }

    size_t sizeOf(const Node& node) const {
        switch (node.type) {
            case Type::Bool:
                return 1;
            case Type::Integer:
                return 1 + integerBytes(node.bits);
            case Type::Real: {
                const double value = std::bit_cast<double>(node.bits);
                // Must agree with putReal: 0.5 fits a float and takes 5 bytes, 0.1 does not and
                // takes 9.
                return static_cast<double>(static_cast<float>(value)) == value ? 5 : 9;
            }
            case Type::Date:
                return 9;
            case Type::String:
            case Type::Key: {
                if (node.ascii) return markerBytes(node.textSize) + node.textSize;
                const size_t units = unitsOf(builder_.bytesOf(node));
                // The marker counts UTF-16 units, each written in two bytes.
                return markerBytes(units) + 2 * units;
            }
            case Type::Data:
                return markerBytes(node.textSize) + node.textSize;
            case Type::Uid:
                // UIDs are sized from their low 32 bits only, the same bits writeObject writes.
                return 1 + integerBytes(static_cast<uint32_t>(node.bits));
            case Type::Array:
                return markerBytes(node.children) + node.children * refSize_;
            case Type::Dictionary:
                // The marker counts pairs, but a reference is written for every key and every
                // value.
                return markerBytes(node.children / 2) + node.children * refSize_;
        }
        return 0;
    }

    void putBigEndian(uint64_t value, size_t size) {
        switch (size) {
            case 1:
                *at_ = static_cast<uint8_t>(value);
                break;
            case 2:
                putSwapped(__builtin_bswap16(static_cast<uint16_t>(value)));
                break;
            case 4:
                putSwapped(__builtin_bswap32(static_cast<uint32_t>(value)));
                break;
            case 8:
                putSwapped(__builtin_bswap64(value));
                break;
            default:
                // Other sizes, namely the 3-byte references and offsets neededBytes allows, are
                // written byte by byte, most significant first.
                for (size_t i = 0; i < size; ++i)
                    at_[i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
        }
        at_ += size;
    }

    template <class Word>
    void putSwapped(Word swapped) {
        // Copied, since at_ has no alignment; putBigEndian advances at_ afterwards.
        std::memcpy(at_, &swapped, sizeof swapped);
    }

    void putBytes(std::string_view bytes) {
        std::memcpy(at_, bytes.data(), bytes.size());
        at_ += bytes.size();
    }

    void putInteger(uint64_t value) {
        const uint8_t size = integerBytes(value);
        *at_++ = static_cast<uint8_t>(0x10 | std::countr_zero(size));
        putBigEndian(value, size);
    }

    void putMarker(uint8_t type, uint64_t count) {
        if (count < 15) {
            *at_++ = static_cast<uint8_t>(type | count);
            return;
        }
        *at_++ = static_cast<uint8_t>(type | 0xF);
        putInteger(count);
    }

    void putText(const Node& node) {
        const std::string_view text = builder_.bytesOf(node);
        if (node.ascii) {
            putMarker(0x50, text.size());
            putBytes(text);
            return;
        }
        putMarker(0x60, unitsOf(text));
        for (size_t offset = 0; offset < text.size();) {
            const char32_t c = decodeUtf8(text, offset);
            if (c < 0x10000) {
                putBigEndian(c, 2);
            } else {
                // U+1F600 becomes 0xD83D, then 0xDE00.
                putBigEndian(0xD800 + ((c - 0x10000) >> 10), 2);
                putBigEndian(0xDC00 + ((c - 0x10000) & 0x3FF), 2);
            }
        }
    }

    void putReal(uint64_t bits) {
        const double value = std::bit_cast<double>(bits);
        const float narrow = static_cast<float>(value);
        // Narrowed only when the float reads back as the same double; NaN never compares equal, so
        // it takes 8 bytes, as sizeOf expects.
        if (static_cast<double>(narrow) == value) {
            *at_++ = 0x22;
            putBigEndian(std::bit_cast<uint32_t>(narrow), 4);
        } else {
            *at_++ = 0x23;
            putBigEndian(bits, 8);
        }
    }

    // A dictionary's keys, then its values, each in the order set.
    void putReferences(const Node& node, bool everyOther, bool startAtSecond) {
        const auto& links = builder_.links_;
        // With everyOther, take flips at every link, so startAtSecond picks the odd links, the
        // values.
        bool take = !startAtSecond;
        for (uint32_t link = node.first; link != kNoLink; link = links[link].next) {
            if (take) putBigEndian(objectOf_[links[link].item], refSize_);
            if (everyOther) take = !take;
        }
    }

    void writeObject(const Node& node) {
        switch (node.type) {
            case Type::Bool:
                *at_++ = node.bits ? 0x09 : 0x08;
                break;
            case Type::Integer:
                putInteger(node.bits);
                break;
            case Type::Real:
                putReal(node.bits);
                break;
            case Type::Date:
                *at_++ = 0x33;
                putBigEndian(node.bits, 8);
                break;
            case Type::String:
            case Type::Key:
                putText(node);
                break;
            case Type::Data:
                putMarker(0x40, node.textSize);
                putBytes(builder_.bytesOf(node));
                break;
            case Type::Uid: {
                const uint64_t value = static_cast<uint32_t>(node.bits);
                const uint8_t size = integerBytes(value);
                *at_++ = static_cast<uint8_t>(0x80 | (size - 1));
                putBigEndian(value, size);
                break;
            }
            case Type::Array:
                putMarker(0xA0, node.children);
                putReferences(node, false, false);
                break;
            case Type::Dictionary:
                putMarker(0xD0, node.children / 2);
                putReferences(node, true, false);
                putReferences(node, true, true);
                break;
        }
    }

    const BinaryPlistBuilder& builder_;
    std::vector<uint32_t> objectOf_;  // by node id: its object's index
    std::vector<uint32_t> slots_;     // open addressing over the shared objects, by value
    std::vector<Id> objects_;         // by object index: the node written there
    // Reference width, fixed in write before any size is taken.
    uint8_t refSize_ = 1;
    // Write position in the output buffer; every put advances it.
    uint8_t* at_ = nullptr;
};

Data BinaryPlistBuilder::write(Id root) const {
    // A new Writer for each call, so the builder can be written again or added to afterwards.
    return Writer(*this).write(root);
}

plist::tree::Node BinaryPlistBuilder::toTree(Id root) const {
    const Node& node = nodes_[root];
    const std::string text(bytesOf(node));
    switch (node.type) {
        case Type::Bool:
            return plist::tree::Node(plist_new_bool(node.bits != 0));
        case Type::Integer:
            // Integers are handed over as their stored bits.
            return plist::tree::Node(plist_new_uint(node.bits));
        case Type::Real:
            return plist::tree::Node(plist_new_real(std::bit_cast<double>(node.bits)));
        case Type::Date:
            return plist::tree::Node(plist::tree::newDate(std::bit_cast<double>(node.bits)));
        case Type::String:
        case Type::Key:
            // Stored text holds no NUL, so c_str passes all of it.
            return plist::tree::Node(plist_new_string(text.c_str()));
        case Type::Data:
            return plist::tree::Node(plist_new_data(text.data(), text.size()));
        case Type::Uid:
            return plist::tree::Node(plist_new_uid(node.bits));
        case Type::Array: {
            plist::tree::Node array(plist_new_array());
            for (uint32_t link = node.first; link != kNoLink; link = links_[link].next)
                plist_array_append_item(array.get(), toTree(links_[link].item).release());
            return array;
        }
        case Type::Dictionary: {
            plist::tree::Node dictionary(plist_new_dict());
            // The same key-then-value stepping as in set.
            for (uint32_t link = node.first; link != kNoLink; link = links_[links_[link].next].next)
                plist_dict_set_item(dictionary.get(), std::string(bytesOf(nodes_[links_[link].item])).c_str(),
                                    toTree(links_[links_[link].next].item).release());
            return dictionary;
        }
    }
    return plist::tree::Node();
}
