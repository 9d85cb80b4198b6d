#include "platform/foundation/BinaryPlistReader.h"

#include <bit>
#include <cstring>
#include <limits>

#include "platform/foundation/PlistTree.h"
#include "platform/foundation/Unicode.h"

namespace {

constexpr char kMagic[] = "bplist00";
constexpr size_t kMagicSize = 8;
constexpr size_t kTrailerSize = 32;
// Objects a list may come to once each shared object is copied for every reference to it, as
// libplist and Values copy it; the bytes of texts and data count as objects, and a list may come
// to eight times its own size beyond this. No list this system writes comes near.
constexpr uint64_t kMaxExpandedObjects = uint64_t{1} << 20;

uint64_t readBigEndian(const uint8_t* p, size_t size) {
    // References and offsets of small lists, the stored logs among them.
    if (size == 1) return p[0];
    if (size == 2) return uint64_t{p[0]} << 8 | p[1];
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value = (value << 8) | p[i];
    return value;
}

// libplist reads a number stored in more than eight bytes from its last eight.
uint64_t readNumber(const uint8_t* p, size_t size) {
    return size > 8 ? readBigEndian(p + size - 8, 8) : readBigEndian(p, size);
}

// A string is read up to its first NUL, as libplist reads it: another writer may have put one
// inside a value, and that value's tail is all the list loses.
std::string_view upToNul(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

void appendBigEndian(Data& out, uint64_t value, size_t size) {
    for (size_t i = size; i-- > 0;) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// UTF-16 made UTF-8 as libplist makes it, so that a string reads as it always has: a half of a
// surrogate pair without its other half is dropped, and a leading half stays pending across
// other units until a trailing one completes it or a second leading one cancels it.
void appendUtf16AsLibplistDoes(const uint8_t* units, uint64_t count, std::string& out) {
    bool leadPending = false;
    uint32_t pending = 0;
    auto append = [&out](uint32_t byte) { out.push_back(static_cast<char>(byte)); };
    for (uint64_t i = 0; i < count; ++i) {
        const uint32_t unit = static_cast<uint32_t>(readBigEndian(units + 2 * i, 2));
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            pending = 0x10000 + ((unit & 0x3FF) << 10);
            leadPending = !leadPending;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            if (!leadPending) continue;
            leadPending = false;
            const uint32_t c = pending | (unit & 0x3FF);
            append(0xF0 + ((c >> 18) & 0x7));
            append(0x80 + ((c >> 12) & 0x3F));
            append(0x80 + ((c >> 6) & 0x3F));
            append(0x80 + (c & 0x3F));
        } else if (unit >= 0x800) {
            append(0xE0 + ((unit >> 12) & 0xF));
            append(0x80 + ((unit >> 6) & 0x3F));
            append(0x80 + (unit & 0x3F));
        } else if (unit >= 0x80) {
            append(0xC0 + ((unit >> 6) & 0x1F));
            append(0x80 + (unit & 0x3F));
        } else {
            append(unit);
        }
    }
}

// A libplist tree in the binary form, each node an object of its own, texts in the one-byte form
// with the bytes libplist holds, so that the reader sees what libplist read, not UTF-8 made valid.
class TreeWriter {
  public:
    Data write(plist_t root) {
        out_.assign(kMagic, kMagic + kMagicSize);
        const uint32_t top = add(root);
        const uint64_t table = out_.size();
        for (uint64_t offset : offsets_) appendBigEndian(out_, offset, 8);
        out_.insert(out_.end(), 6, 0);
        out_.push_back(8);
        out_.push_back(kRefSize);
        appendBigEndian(out_, offsets_.size(), 8);
        appendBigEndian(out_, top, 8);
        appendBigEndian(out_, table, 8);
        return std::move(out_);
    }

  private:
    static constexpr uint8_t kRefSize = 4;

    void marker(uint8_t type, uint64_t count) {
        out_.push_back(static_cast<uint8_t>(type | 0xF));
        out_.push_back(0x13);
        appendBigEndian(out_, count, 8);
    }

    uint32_t begin() {
        offsets_.push_back(out_.size());
        return static_cast<uint32_t>(offsets_.size() - 1);
    }

    uint32_t addBytes(uint8_t type, const char* bytes, uint64_t size) {
        const uint32_t index = begin();
        marker(type, size);
        out_.insert(out_.end(), bytes, bytes + size);
        return index;
    }

    uint32_t addText(const char* text) {
        return addBytes(0x50, text ? text : "", text ? std::strlen(text) : 0);
    }

    uint32_t addScalar(uint8_t marker, uint64_t bits, size_t size) {
        const uint32_t index = begin();
        out_.push_back(marker);
        appendBigEndian(out_, bits, size);
        return index;
    }

    uint32_t addContainer(uint8_t type, const std::vector<uint32_t>& refs, uint64_t count) {
        const uint32_t index = begin();
        marker(type, count);
        for (uint32_t ref : refs) appendBigEndian(out_, ref, kRefSize);
        return index;
    }

    uint32_t add(plist_t node) {
        switch (plist_get_node_type(node)) {
            case PLIST_BOOLEAN:
                return addScalar(plist_bool_val_is_true(node) ? 0x09 : 0x08, 0, 0);
            case PLIST_UINT:
                return addScalar(0x13, static_cast<uint64_t>(plist::tree::integerValue(node)), 8);
            case PLIST_REAL: {
                double real = 0;
                plist_get_real_val(node, &real);
                return addScalar(0x23, std::bit_cast<uint64_t>(real), 8);
            }
            case PLIST_DATE:
                return addScalar(0x33, std::bit_cast<uint64_t>(plist::tree::dateValue(node)), 8);
            case PLIST_UID: {
                // No list holds 2^32 objects, so a larger reference points past them all the same.
                uint64_t uid = 0;
                plist_get_uid_val(node, &uid);
                return addScalar(0x83, std::min<uint64_t>(uid, std::numeric_limits<uint32_t>::max()), 4);
            }
            case PLIST_STRING:
            case PLIST_KEY: {
                // libplist's XML parser may keep a NUL inside a string; the text is read as a C
                // string, up to it, as libplist reads keys.
                uint64_t length = 0;
                return addText(plist_get_string_ptr(node, &length));
            }
            case PLIST_DATA: {
                uint64_t length = 0;
                const char* bytes = plist_get_data_ptr(node, &length);
                return addBytes(0x40, bytes ? bytes : "", bytes ? length : 0);
            }
            case PLIST_ARRAY: {
                std::vector<uint32_t> refs;
                for (plist_t item : plist::tree::arrayItems(node)) refs.push_back(add(item));
                return addContainer(0xA0, refs, refs.size());
            }
            case PLIST_DICT:
                return addDictionary(node);
            default:
                // Nothing libplist parses; a null object, which the reader refuses.
                return addScalar(0x00, 0, 0);
        }
    }

    uint32_t addDictionary(plist_t node) {
        std::vector<uint32_t> keys, values;
        plist::tree::forEachEntry(node, [&](const char* key, plist_t item) {
            keys.push_back(addText(key));
            values.push_back(add(item));
            return true;
        });
        const uint64_t count = keys.size();
        keys.insert(keys.end(), values.begin(), values.end());
        return addContainer(0xD0, keys, count);
    }

    Data out_;
    std::vector<uint64_t> offsets_;
};

}  // namespace

// The walk of the object graph from the top. Its first checks protect libplist, which parses
// recursively and copies an object each time it is referred to: a deep chain would overflow its
// stack and a few shared containers referring to each other would expand exponentially. With a
// reader to fill it also applies libplist's own rules to each object and records where it lies;
// a list that breaks only those is refused with the reason libplist's refusal has always had.
class BinaryPlistReader::Checker {
  public:
    Checker(const uint8_t* bytes, size_t size, BinaryPlistReader* reader)
        : bytes_(bytes), size_(size), reader_(reader) {}

    bool check(std::string* reason) {
        if (!readTrailer())
            return fail(reason, "The binary property list is truncated or its trailer is damaged.");
        walk_.assign(objectCount_, Walked{});
        maxWeight_ = kMaxExpandedObjects + 8 * uint64_t{size_};
        if (reader_) {
            reader_->objects_.assign(objectCount_, Object{});
            reader_->refSize_ = static_cast<uint8_t>(refSize_);
            reader_->top_ = static_cast<Ref>(topObject_);
        }
        if (!visit(topObject_, 1)) return fail(reason, problem_);
        if (malformed_) return fail(reason, kNotAPropertyList);
        return true;
    }

  private:
    enum class State : uint8_t { Unvisited, Open, Done };
    // Objects below one and the longest path down from it, counted once the object is done.
    struct Walked {
        uint64_t weight = 0;
        int height = 0;
        State state = State::Unvisited;
        bool utf16Nul = false;
    };

    static bool fail(std::string* reason, const char* text) {
        if (reason) *reason = text;
        return false;
    }

    size_t end() const { return size_ - kTrailerSize; }

    bool readTrailer() {
        if (size_ < kMagicSize + kTrailerSize + 1) return false;
        const uint8_t* t = bytes_ + end();
        offsetSize_ = t[6];
        refSize_ = t[7];
        objectCount_ = readBigEndian(t + 8, 8);
        topObject_ = readBigEndian(t + 16, 8);
        tableOffset_ = readBigEndian(t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
        if (objectCount_ == 0 || topObject_ >= objectCount_) return false;
        if (tableOffset_ < kMagicSize || tableOffset_ > end()) return false;
        return objectCount_ <= (end() - tableOffset_) / offsetSize_;
    }

    // A count that follows a marker whose low nibble is 0xF: an integer object of its own.
    bool readCount(uint8_t info, uint64_t& pos, uint64_t& count) const {
        if (info != 0xF) {
            count = info;
            return true;
        }
        if (pos >= end() || (bytes_[pos] & 0xF0) != 0x10) return false;
        const size_t size = size_t{1} << (bytes_[pos] & 0x0F);
        if (size > 8 || end() - pos - 1 < size) return false;
        count = readBigEndian(bytes_ + pos + 1, size);
        pos += 1 + size;
        return true;
    }

    bool visit(uint64_t object, int level) {
        if (level > plist::tree::kMaxDepth) return refuse("The property list is nested too deeply.");
        if (walk_[object].state == State::Open) return refuse("The property list contains itself.");
        if (walk_[object].state == State::Done) return true;
        walk_[object].state = State::Open;

        const uint64_t offset = objectOffset(object);
        if (offset < kMagicSize || offset >= end())
            return refuse("An object offset lies outside the property list.");
        const uint8_t marker = bytes_[offset];
        const uint8_t type = marker >> 4;
        uint64_t pos = offset + 1;
        uint64_t count = 0;
        uint64_t weight = 1;
        int height = 1;
        const bool container = type == 0xA || type == 0xB || type == 0xC || type == 0xD;
        const bool sized = type == 0x4 || type == 0x5 || type == 0x6 || type == 0x7;
        if ((container || sized) && !readCount(marker & 0x0F, pos, count))
            return refuse("An object length lies outside the property list.");
        if (sized) weight += std::min<uint64_t>(count, size_) * (type == 0x6 ? 2 : 1);
        const bool utf16Nul = type == 0x6 && holdsUtf16Nul(pos, count);
        if (reader_ && !malformed_) malformed_ = !read(reader_->objects_[object], offset, pos, count);
        if (container) {
            const uint64_t refs = type == 0xD ? 2 : 1;
            if (count > (end() - pos) / refSize_ / refs)
                return refuse("An object's references lie outside the property list.");
            for (uint64_t i = 0; i < count * refs; ++i) {
                const uint64_t child = readBigEndian(bytes_ + pos + i * refSize_, refSize_);
                if (child >= objectCount_)
                    return refuse("An object refers to an object that does not exist.");
                if (!visit(child, level + 1)) return false;
                if (type == 0xD && i < count && walk_[child].utf16Nul)
                    return refuse("A dictionary key holds a NUL character.");
                // libplist takes only strings as keys.
                if (reader_ && !malformed_ && type == 0xD && i < count)
                    malformed_ = reader_->objects_[child].type != Type::String;
                weight += walk_[child].weight;
                height = std::max(height, 1 + walk_[child].height);
                if (weight > maxWeight_) return refuse("The property list expands beyond any sensible size.");
            }
        }
        walk_[object] = Walked{weight, height, State::Done, utf16Nul};
        if (height > plist::tree::kMaxDepth) return refuse("The property list is nested too deeply.");
        return true;
    }

    // libplist keeps a UTF-16 string whole, NUL included, and asserts, and so aborts, when it hands
    // out a key whose text stops early; a string value reads up to the NUL.
    bool holdsUtf16Nul(uint64_t pos, uint64_t count) const {
        if (count > (end() - pos) / 2) return false;
        for (uint64_t i = 0; i < count; ++i) {
            if (bytes_[pos + 2 * i] == 0 && bytes_[pos + 2 * i + 1] == 0) return true;
        }
        return false;
    }

    // libplist's rules for the object whose marker is at `offset` and whose payload, after any
    // count, starts at `pos`: everything before the offset table, the sizes it knows. Fills `out`.
    bool read(Object& out, uint64_t offset, uint64_t pos, uint64_t count) const {
        // The marker and any count too: an object starting in the offset table fails here.
        if (pos > tableOffset_) return false;
        const uint8_t nibble = bytes_[offset] & 0x0F;
        const uint64_t room = tableOffset_ - pos;
        const uint8_t* payload = bytes_ + pos;
        out.at = pos;
        out.size = count;
        switch (bytes_[offset] >> 4) {
            case 0x0:
                out.type = Type::Bool;
                out.value = nibble == 0x9;
                return nibble == 0x8 || nibble == 0x9;
            case 0x1: {
                const uint64_t size = uint64_t{1} << nibble;
                out.type = Type::Integer;
                if (size > 16 || size > room) return false;
                out.value = readNumber(payload, size);
                return true;
            }
            case 0x2:
                out.type = Type::Real;
                return readReal(out, payload, nibble, room);
            case 0x3:
                out.type = Type::Date;
                return nibble == 3 && readReal(out, payload, nibble, room);
            case 0x4:
                out.type = Type::Data;
                return count <= room;
            case 0x5: {
                out.type = Type::String;
                if (count > room) return false;
                const auto text = upToNul(std::string_view(reinterpret_cast<const char*>(payload), count));
                out.size = text.size();
                out.utf8 = isValidUtf8(text);
                return true;
            }
            case 0x6:
                out.type = Type::String;
                // libplist makes nothing of an empty UTF-16 string, and so nothing of the list.
                if (count == 0 || count > room / 2) return false;
                readUtf16(out, payload, count);
                return true;
            case 0x8:
                out.type = Type::Uid;
                if (uint64_t{nibble} + 1 > room) return false;
                out.value = readNumber(payload, nibble + 1);
                return out.value <= std::numeric_limits<uint32_t>::max();
            case 0xA:
            case 0xC:
                out.type = Type::Array;
                return count <= room / refSize_;
            case 0xD:
                out.type = Type::Dictionary;
                return count <= room / refSize_ / 2;
            default:
                return false;
        }
    }

    static bool readReal(Object& out, const uint8_t* payload, uint8_t nibble, uint64_t room) {
        if (nibble == 2 && room >= 4) {
            const float narrow = std::bit_cast<float>(static_cast<uint32_t>(readBigEndian(payload, 4)));
            out.value = std::bit_cast<uint64_t>(static_cast<double>(narrow));
            return true;
        }
        if (nibble == 3 && room >= 8) {
            out.value = readBigEndian(payload, 8);
            return true;
        }
        return false;
    }

    void readUtf16(Object& out, const uint8_t* payload, uint64_t count) const {
        std::string& texts = reader_->texts_;
        out.converted = true;
        out.at = texts.size();
        appendUtf16AsLibplistDoes(payload, count, texts);
        const auto text = upToNul(std::string_view(texts).substr(out.at));
        out.size = text.size();
        out.utf8 = isValidUtf8(text);
    }

    uint64_t objectOffset(uint64_t object) const {
        return readBigEndian(bytes_ + tableOffset_ + object * offsetSize_, offsetSize_);
    }

    bool refuse(const char* text) {
        problem_ = text;
        return false;
    }

    const uint8_t* bytes_;
    size_t size_;
    BinaryPlistReader* reader_;
    size_t offsetSize_ = 0;
    size_t refSize_ = 0;
    uint64_t objectCount_ = 0;
    uint64_t topObject_ = 0;
    uint64_t tableOffset_ = 0;
    uint64_t maxWeight_ = 0;
    std::vector<Walked> walk_;
    const char* problem_ = "";
    bool malformed_ = false;
};

bool BinaryPlistReader::isBinary(const Data& bytes) {
    return bytes.size() >= kMagicSize && std::memcmp(bytes.data(), kMagic, kMagicSize) == 0;
}

bool BinaryPlistReader::bearable(const Data& bytes, std::string* reason) {
    return Checker(bytes.data(), bytes.size(), nullptr).check(reason);
}

std::optional<BinaryPlistReader> BinaryPlistReader::open(const Data& bytes, std::string* reason) {
    if (!isBinary(bytes) || bytes.size() > std::numeric_limits<uint32_t>::max())
        return openThroughLibplist(bytes, reason);
    BinaryPlistReader reader;
    reader.bytes_ = bytes.data();
    if (!Checker(bytes.data(), bytes.size(), &reader).check(reason)) return std::nullopt;
    return reader;
}

std::optional<BinaryPlistReader> BinaryPlistReader::openThroughLibplist(const Data& bytes,
                                                                        std::string* reason) {
    BinaryPlistReader reader;
    const plist::tree::Node tree = plist::tree::parse(bytes, reason);
    if (!tree) return std::nullopt;
    reader.owned_ = TreeWriter().write(tree.get());
    reader.bytes_ = reader.owned_.data();
    if (!Checker(reader.owned_.data(), reader.owned_.size(), &reader).check(reason)) return std::nullopt;
    return reader;
}

BinaryPlistReader::BinaryPlistReader(BinaryPlistReader&&) noexcept = default;
BinaryPlistReader& BinaryPlistReader::operator=(BinaryPlistReader&&) noexcept = default;
BinaryPlistReader::~BinaryPlistReader() = default;

double BinaryPlistReader::real(Ref object) const {
    return std::bit_cast<double>(objects_[object].value);
}

std::string_view BinaryPlistReader::data(Ref object) const {
    const Object& o = objects_[object];
    return std::string_view(reinterpret_cast<const char*>(bytes_) + o.at, o.size);
}

std::string_view BinaryPlistReader::rawText(Ref object) const {
    const Object& o = objects_[object];
    if (o.converted) return std::string_view(texts_).substr(o.at, o.size);
    return std::string_view(reinterpret_cast<const char*>(bytes_) + o.at, o.size);
}

std::optional<std::string_view> BinaryPlistReader::text(Ref object) const {
    if (!objects_[object].utf8) return std::nullopt;
    return rawText(object);
}

BinaryPlistReader::Ref BinaryPlistReader::reference(uint64_t at, uint64_t index) const {
    return static_cast<Ref>(readBigEndian(bytes_ + at + index * refSize_, refSize_));
}

std::optional<BinaryPlistReader::Ref> BinaryPlistReader::find(Ref dictionary, std::string_view key) const {
    for (uint64_t i = 0; i < count(dictionary); ++i)
        if (rawText(this->key(dictionary, i)) == key) return value(dictionary, i);
    return std::nullopt;
}
