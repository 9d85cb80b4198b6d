#include "platform/foundation/BinaryPlistBuilder.h"

#include <bit>
#include <cstring>

#include "platform/foundation/Unicode.h"

namespace {

constexpr char kMagic[] = "bplist00";

std::string_view upToNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// Bytes that are not UTF-8 would reach libplist's writer as a UTF-16 NUL or be cut short there, and
// the list would not read back as written; each such byte is written as U+FFFD instead.
std::string_view asText(std::string_view text, std::string& repaired) {
    text = upToNul(text);
    if (isValidUtf8(text)) return text;
    repaired = replacingInvalidUtf8(text);
    return repaired;
}

// Bytes that hold `value`: libplist sizes offsets and references this way, three bytes included.
uint8_t neededBytes(uint64_t value) {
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

}  // namespace

BinaryPlistBuilder::Id BinaryPlistBuilder::add(Type type, uint64_t bits) {
    // Room for a log's archive from the start, rather than a copy of every node at each doubling.
    if (nodes_.empty()) {
        nodes_.reserve(kExpectedNodes);
        bytes_.reserve(kExpectedBytes);
    }
    nodes_.push_back(Node{type, bits, 0, 0, {}});
    return static_cast<Id>(nodes_.size() - 1);
}

BinaryPlistBuilder::Id BinaryPlistBuilder::addBytes(Type type, std::string_view bytes) {
    const Id id = add(type, 0);
    nodes_[id].textStart = static_cast<uint32_t>(bytes_.size());
    nodes_[id].textSize = static_cast<uint32_t>(bytes.size());
    bytes_.append(bytes);
    return id;
}

std::string_view BinaryPlistBuilder::bytesOf(const Node& node) const {
    return std::string_view(bytes_.data() + node.textStart, node.textSize);
}

BinaryPlistBuilder::Id BinaryPlistBuilder::boolean(bool value) {
    return add(Type::Bool, value ? 1 : 0);
}

BinaryPlistBuilder::Id BinaryPlistBuilder::integer(int64_t value) {
    return add(Type::Integer, static_cast<uint64_t>(value));
}

BinaryPlistBuilder::Id BinaryPlistBuilder::real(double value) {
    return add(Type::Real, std::bit_cast<uint64_t>(value));
}

BinaryPlistBuilder::Id BinaryPlistBuilder::date(double secondsSinceReference) {
    return add(Type::Date, std::bit_cast<uint64_t>(secondsSinceReference));
}

BinaryPlistBuilder::Id BinaryPlistBuilder::string(std::string_view text) {
    std::string repaired;
    return addBytes(Type::String, asText(text, repaired));
}

BinaryPlistBuilder::Id BinaryPlistBuilder::data(const Data& bytes) {
    return addBytes(Type::Data, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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
    addChild(nodes_[array].children, item);
}

void BinaryPlistBuilder::addChild(std::vector<Id>& children, Id child) {
    if (children.empty()) children.reserve(kExpectedChildren);
    children.push_back(child);
}

void BinaryPlistBuilder::set(Id dictionary, std::string_view key, Id value) {
    std::string repaired;
    key = asText(key, repaired);
    auto& children = nodes_[dictionary].children;
    for (size_t i = 0; i + 1 < children.size(); i += 2) {
        const Node& existing = nodes_[children[i]];
        if (existing.textSize == key.size() && bytesOf(existing) == key) {
            children[i + 1] = value;
            return;
        }
    }
    const Id keyNode = addBytes(Type::Key, key);
    addChild(nodes_[dictionary].children, keyNode);
    addChild(nodes_[dictionary].children, value);
}

// libplist's layout: objects in depth-first order from the root, a container's children after it;
// equal scalars, strings and keys written once (a key and an equal string apart), data and
// containers each time.
class BinaryPlistBuilder::Writer {
  public:
    explicit Writer(const BinaryPlistBuilder& builder)
        : builder_(builder),
          objectOf_(builder.nodes_.size()),
          slots_(std::bit_ceil(2 * builder.nodes_.size() + 1), kNone) {}

    Data write(Id root) {
        collect(root);
        const uint8_t refSize = neededBytes(objects_.size());
        std::vector<uint64_t> offsets;
        offsets.reserve(objects_.size());
        // Texts, then a marker, references and an offset for each object: one allocation, as a
        // rule, for the whole property list.
        out_.reserve(builder_.bytes_.size() + 8 * objects_.size() + 4 * builder_.nodes_.size() + 64);
        appendBytes(std::string_view(kMagic, 8));
        for (Id id : objects_) {
            offsets.push_back(out_.size());
            writeObject(builder_.nodes_[id], refSize);
        }
        const uint64_t tableOffset = out_.size();
        const uint8_t offsetSize = neededBytes(tableOffset);
        for (uint64_t offset : offsets) appendBigEndian(offset, offsetSize);
        out_.insert(out_.end(), 6, 0);
        out_.push_back(offsetSize);
        out_.push_back(refSize);
        appendBigEndian(objects_.size(), 8);
        appendBigEndian(0, 8);
        appendBigEndian(tableOffset, 8);
        return std::move(out_);
    }

  private:
    static constexpr uint32_t kNone = UINT32_MAX;

    static bool shared(Type type) {
        return type != Type::Data && type != Type::Array && type != Type::Dictionary;
    }

    uint64_t hashOf(const Node& node) const {
        const uint64_t seed = static_cast<uint64_t>(node.type) * 0x9E3779B97F4A7C15ull;
        if (node.type == Type::String || node.type == Type::Key)
            return seed ^ std::hash<std::string_view>{}(builder_.bytesOf(node));
        return seed ^ (node.bits * 0xC2B2AE3D27D4EB4Full) ^ (node.bits >> 29);
    }

    bool same(const Node& a, const Node& b) const {
        if (a.type != b.type) return false;
        if (a.type == Type::String || a.type == Type::Key) return builder_.bytesOf(a) == builder_.bytesOf(b);
        return a.bits == b.bits;
    }

    // The object an equal scalar already has, or a new one.
    uint32_t objectFor(Id id) {
        const Node& node = builder_.nodes_[id];
        if (!shared(node.type)) return newObject(id);
        const size_t mask = slots_.size() - 1;
        for (size_t slot = hashOf(node) & mask;; slot = (slot + 1) & mask) {
            if (slots_[slot] == kNone) return slots_[slot] = newObject(id);
            if (same(builder_.nodes_[objects_[slots_[slot]]], node)) return slots_[slot];
        }
    }

    uint32_t newObject(Id id) {
        objects_.push_back(id);
        return static_cast<uint32_t>(objects_.size() - 1);
    }

    void collect(Id id) {
        objectOf_[id] = objectFor(id);
        for (Id child : builder_.nodes_[id].children) collect(child);
    }

    void appendBytes(std::string_view bytes) {
        const size_t at = out_.size();
        out_.resize(at + bytes.size());
        std::memcpy(out_.data() + at, bytes.data(), bytes.size());
    }

    void appendBigEndian(uint64_t value, size_t size) {
        for (size_t i = size; i-- > 0;) out_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

    void appendInteger(uint64_t value) {
        const uint8_t size = integerBytes(value);
        out_.push_back(static_cast<uint8_t>(0x10 | std::countr_zero(size)));
        appendBigEndian(value, size);
    }

    void appendMarker(uint8_t type, uint64_t count) {
        if (count < 15) {
            out_.push_back(static_cast<uint8_t>(type | count));
            return;
        }
        out_.push_back(static_cast<uint8_t>(type | 0xF));
        appendInteger(count);
    }

    void appendString(std::string_view text) {
        if (isAscii(text)) {
            appendMarker(0x50, text.size());
            appendBytes(text);
            return;
        }
        std::vector<uint16_t> units;
        units.reserve(text.size());
        for (size_t offset = 0; offset < text.size();) {
            const char32_t c = decodeUtf8(text, offset);
            if (c < 0x10000) {
                units.push_back(static_cast<uint16_t>(c));
            } else {
                units.push_back(static_cast<uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
                units.push_back(static_cast<uint16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            }
        }
        appendMarker(0x60, units.size());
        for (uint16_t unit : units) appendBigEndian(unit, 2);
    }

    void appendReal(uint64_t bits) {
        const double value = std::bit_cast<double>(bits);
        const float narrow = static_cast<float>(value);
        if (static_cast<double>(narrow) == value) {
            out_.push_back(0x22);
            appendBigEndian(std::bit_cast<uint32_t>(narrow), 4);
        } else {
            out_.push_back(0x23);
            appendBigEndian(bits, 8);
        }
    }

    void writeObject(const Node& node, uint8_t refSize) {
        switch (node.type) {
            case Type::Bool:
                out_.push_back(node.bits ? 0x09 : 0x08);
                break;
            case Type::Integer:
                appendInteger(node.bits);
                break;
            case Type::Real:
                appendReal(node.bits);
                break;
            case Type::Date:
                out_.push_back(0x33);
                appendBigEndian(node.bits, 8);
                break;
            case Type::String:
            case Type::Key:
                appendString(builder_.bytesOf(node));
                break;
            case Type::Data: {
                const auto bytes = builder_.bytesOf(node);
                appendMarker(0x40, bytes.size());
                appendBytes(bytes);
                break;
            }
            case Type::Uid: {
                const uint64_t value = static_cast<uint32_t>(node.bits);
                const uint8_t size = integerBytes(value);
                out_.push_back(static_cast<uint8_t>(0x80 | (size - 1)));
                appendBigEndian(value, size);
                break;
            }
            case Type::Array:
                appendMarker(0xA0, node.children.size());
                for (Id child : node.children) appendBigEndian(objectOf_[child], refSize);
                break;
            case Type::Dictionary: {
                appendMarker(0xD0, node.children.size() / 2);
                for (size_t i = 0; i < node.children.size(); i += 2)
                    appendBigEndian(objectOf_[node.children[i]], refSize);
                for (size_t i = 1; i < node.children.size(); i += 2)
                    appendBigEndian(objectOf_[node.children[i]], refSize);
                break;
            }
        }
    }

    const BinaryPlistBuilder& builder_;
    std::vector<uint32_t> objectOf_;  // by node id: its object's index
    std::vector<uint32_t> slots_;     // open addressing over the shared objects, by value
    std::vector<Id> objects_;         // by object index: the node written there
    Data out_;
};

Data BinaryPlistBuilder::write(Id root) const {
    return Writer(*this).write(root);
}

plist::tree::Node BinaryPlistBuilder::toTree(Id root) const {
    const Node& node = nodes_[root];
    const std::string text(bytesOf(node));
    switch (node.type) {
        case Type::Bool:
            return plist::tree::Node(plist_new_bool(node.bits != 0));
        case Type::Integer:
            return plist::tree::Node(plist_new_uint(node.bits));
        case Type::Real:
            return plist::tree::Node(plist_new_real(std::bit_cast<double>(node.bits)));
        case Type::Date:
            return plist::tree::Node(plist::tree::newDate(std::bit_cast<double>(node.bits)));
        case Type::String:
        case Type::Key:
            return plist::tree::Node(plist_new_string(text.c_str()));
        case Type::Data:
            return plist::tree::Node(plist_new_data(text.data(), text.size()));
        case Type::Uid:
            return plist::tree::Node(plist_new_uid(node.bits));
        case Type::Array: {
            plist::tree::Node array(plist_new_array());
            for (Id child : node.children) plist_array_append_item(array.get(), toTree(child).release());
            return array;
        }
        case Type::Dictionary: {
            plist::tree::Node dictionary(plist_new_dict());
            for (size_t i = 0; i + 1 < node.children.size(); i += 2)
                plist_dict_set_item(dictionary.get(), std::string(bytesOf(nodes_[node.children[i]])).c_str(),
                                    toTree(node.children[i + 1]).release());
            return dictionary;
        }
    }
    return plist::tree::Node();
}
