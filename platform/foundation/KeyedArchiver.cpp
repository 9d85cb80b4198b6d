/*
 * Builds a keyed archive as a binary property list. Every value, container, class and object
 * becomes one entry in a flat objects list, and is referred to by its index there (its uid); uid 0
 * is reserved for null. Archived wraps what may be archived, with shared immutable contents and a
 * count of elements that limits turning it back into a Value. KeyedArchiver::State holds the plist
 * builder, the objects list, the uid maps and a stack of frames; encoding an object pushes a
 * frame, so the object's own encode calls write into its entry. finish assembles the archive
 * dictionary once and keeps the bytes, and fails if any error was recorded.
 */
#include "platform/foundation/KeyedArchiver.h"

#include <algorithm>
#include <map>

#include "platform/foundation/BinaryPlistBuilder.h"
#include "platform/foundation/KeyedArchiveFormat.h"

using namespace keyed_archive;

namespace {
// Saturates instead of wrapping, far beyond any limit it is compared with.
uint64_t addElements(uint64_t total, uint64_t more) {
    // Capping both operands at 2^62 keeps their sum below 2^63, so the addition never wraps: 2^62
    // + 2^62 = 2^63, which clamps back to 2^62.
    constexpr uint64_t kSaturated = uint64_t{1} << 62;
    return std::min(kSaturated, total + std::min(kSaturated, more));
}
}  // namespace

// Arrays and dictionaries are split into nested Archived nodes, recursively; any other non-null
// value is kept whole and counts as one element, and a null Value leaves the members
// default-initialized.
Archived::Archived(const ::Value& value) {
    if (const auto* items = value.asArray()) {
        Array array;
        array.reserve(items->size());
        for (const auto& item : *items) array.emplace_back(item);
        *this = Archived(std::move(array));
    } else if (const auto* entries = value.asDictionary()) {
        Dictionary dictionary;
        dictionary.reserve(entries->size());
        for (const auto& [key, item] : *entries) dictionary.emplace_back(key, Archived(item));
        *this = Archived::dictionary(std::move(dictionary));
    } else if (!value.isNull()) {
        kind_ = Kind::Value;
        contents_ = std::make_shared<const Contents>(Contents{value, {}, {}, 1});
    }
}

Archived::Archived(CodablePtr object)
    : kind_(object ? Kind::Object : Kind::Null), object_(std::move(object)) {}

Archived::Archived(Array items) : kind_(Kind::Array) {
    // The count starts at 1 for the array itself and adds each item's count, e.g. an array of two
    // plain values counts 3.
    uint64_t elements = 1;
    for (const auto& item : items) elements = addElements(elements, item.valueElements());
    contents_ = std::make_shared<const Contents>(Contents{{}, std::move(items), {}, elements});
}

Archived Archived::dictionary(Dictionary entries) {
    uint64_t elements = 1;
    for (const auto& entry : entries) elements = addElements(elements, entry.second.valueElements());
    Archived archived;
    archived.kind_ = Kind::Dictionary;
    archived.contents_ = std::make_shared<const Contents>(Contents{{}, {}, std::move(entries), elements});
    return archived;
}

// The size check runs before expansion, so an oversized tree is refused without being built.
std::optional<::Value> Archived::toValue() const {
    if (valueElements() > kMaxValueElements) return std::nullopt;
    return expanded();
}

std::optional<::Value> Archived::expanded() const {
    switch (kind_) {
        case Kind::Null:
            return ::Value();
        case Kind::Value:
            return contents_->value;
        // An object has no Value form, so one object anywhere inside makes the whole conversion
        // nullopt, passed up through every level.
        case Kind::Object:
            return std::nullopt;
        case Kind::Array: {
            ::Value::Array items;
            items.reserve(contents_->array.size());
            for (const auto& item : contents_->array) {
                auto value = item.expanded();
                if (!value) return std::nullopt;
                items.push_back(std::move(*value));
            }
            return ::Value(std::move(items));
        }
        case Kind::Dictionary: {
            ::Dictionary entries;
            for (const auto& [key, item] : contents_->dictionary) {
                auto value = item.expanded();
                if (!value) return std::nullopt;
                entries.set(key, std::move(*value));
            }
            return ::Value(std::move(entries));
        }
    }
    return std::nullopt;
}

// All mutable archiving state sits behind the archiver, so the recursive encode and the objects'
// encodeWithCoder callbacks share one builder, one objects list and one error.
struct KeyedArchiver::State {
    // The dictionary being filled: "$top", or the entry of the object whose encodeWithCoder runs.
    struct Frame {
        BinaryPlistBuilder::Id dictionary;
        // Numbers the unkeyed encodeObject calls made in this frame, giving the keys $0, $1, and
        // so on.
        int unkeyedCount = 0;
    };

    KeyedArchiver& coder;
    bool requiresSecureCoding;
    BinaryPlistBuilder plist;
    // Declared after plist because members initialize in declaration order, and top is made by
    // plist.
    BinaryPlistBuilder::Id top = plist.dictionary();
    std::vector<BinaryPlistBuilder::Id> objects;
    // An object met again, shared or cyclic, is looked up here and referred to by its first uid
    // instead of being written twice.
    std::map<const Codable*, uint64_t> objectUids;
    // Keeps every encoded object alive, so no later object can reuse an address in objectUids.
    std::vector<CodablePtr> encodedObjects;
    // The few classes of one archive, in the order met: looked up by a name that is often a literal.
    std::vector<std::pair<std::string, uint64_t>> classUids;
    std::vector<Frame> frames;
    int depth = 0;
    // Only the first failure is kept; once one is set, encode returns uid 0 for everything that
    // follows.
    std::optional<Error> error;
    std::optional<Data> encoded;

    State(KeyedArchiver& owner, bool secure) : coder(owner), requiresSecureCoding(secure) {
        // Index 0 of the objects list is the null marker, which is why uid 0 means null
        // throughout.
        objects.push_back(plist.string(kNullObject));
        frames.push_back({top});
    }

    void fail(int64_t code, std::string description) {
        if (!error) error = Error(kFoundationErrorDomain, code, std::move(description));
    }

    void set(std::string_view key, BinaryPlistBuilder::Id node) {
        plist.set(frames.back().dictionary, key, node);
    }

    uint64_t append(BinaryPlistBuilder::Id node) {
        objects.push_back(node);
        return objects.size() - 1;
    }

    // `hierarchyOf()` is asked only for a class not met before in this archive.
    template <class Hierarchy>
    uint64_t classUid(std::string_view name, const Hierarchy& hierarchyOf) {
        for (const auto& [known, uid] : classUids)
            if (known == name) return uid;
        std::vector<std::string> hierarchy = hierarchyOf();
        // A class that gives no hierarchy is listed as itself alone.
        if (hierarchy.empty()) hierarchy.emplace_back(name);
        const auto classes = plist.array();
        for (const auto& ancestor : hierarchy) plist.append(classes, plist.string(ancestor));
        const auto entry = plist.dictionary();
        plist.set(entry, kClassesKey, classes);
        plist.set(entry, kClassNameKey, plist.string(name));
        // Class entries take uids from the same objects list as values, so each object's class key
        // points into that list.
        const uint64_t uid = append(entry);
        classUids.emplace_back(name, uid);
        return uid;
    }

    BinaryPlistBuilder::Id platformObject(std::string_view className) {
        const auto entry = plist.dictionary();
        plist.set(entry, kClassKey, plist.uid(classUid(className, [&] {
            return std::vector<std::string>{std::string(className), kObjectClass};
        })));
        return entry;
    }

    // False, with the archive failed, when one more level would be too deep.
    bool roomForOneMoreLevel() {
        // depth counts the encode calls now on the stack, including those reached through an
        // object's encodeWithCoder, so deep nesting stops at kMaxNesting instead of exhausting the
        // stack.
        if (depth < kMaxNesting) return true;
        fail(kCoderInvalidValueError, "The object graph is nested too deeply to archive.");
        return false;
    }

    uint64_t encode(const Archived& archived) {
        if (error || archived.isNull()) return 0;
        if (!roomForOneMoreLevel()) return 0;
        // Every case falls through to the decrement, so depth is back to its old value for the
        // next sibling.
        ++depth;
        uint64_t uid = 0;
        switch (archived.kind()) {
            case Archived::Kind::Null:
                break;
            case Archived::Kind::Value:
                uid = encodeValue(*archived.value());
                break;
            case Archived::Kind::Object:
                uid = encodeObject(archived.object());
                break;
            case Archived::Kind::Array:
                uid = encodeArray(*archived.array());
                break;
            case Archived::Kind::Dictionary:
                uid = encodeDictionary(*archived.dictionaryEntries());
                break;
        }
        --depth;
        return uid;
    }

    uint64_t encodeValue(const ::Value& value) {
        switch (value.type()) {
            case ::Value::Type::Null:
                return 0;
            case ::Value::Type::Bool:
                return append(plist.boolean(*value.asBool()));
            case ::Value::Type::Integer:
                return append(plist.integer(*value.asInteger()));
            case ::Value::Type::Real:
                return append(plist.real(*value.asReal()));
            case ::Value::Type::String:
                return encodeString(*value.asString());
            case ::Value::Type::Data:
                return append(plist.data(*value.asData()));
            case ::Value::Type::Date: {
                // Unarchiving refuses such a date: an archive it cannot read back is not made.
                if (!value.asDate()->isWithinFourDigitYears()) {
                    fail(kCoderInvalidValueError, "A date outside the years 1 to 9999 cannot be archived.");
                    return 0;
                }
                const auto entry = platformObject(kDateClass);
                plist.set(entry, kTimeField, plist.real(value.asDate()->timeIntervalSinceReferenceDate()));
                return append(entry);
            }
            case ::Value::Type::Array:
            case ::Value::Type::Dictionary:
                // Containers held in a Value are rewrapped as Archived and go back through encode,
                // so they count against the depth limit too.
                return encode(Archived(value));
            case ::Value::Type::Object:
                fail(kCoderInvalidValueError, "An object of class " + value.asObject()->className() +
                                                  " held in a value cannot be archived.");
                return 0;
        }
        return 0;
    }

    uint64_t encodeString(std::string_view text) {
        if (text.find('\0') != std::string_view::npos) {
            fail(kCoderInvalidValueError, "A string holding a NUL character cannot be archived.");
            return 0;
        }
        return append(plist.string(text));
    }

    uint64_t encodeArray(const Archived::Array& items) {
        const auto entry = platformObject(kArrayClass);
        // The container takes its uid before its items are encoded, so its entry comes before its
        // children in the objects list; refs is attached now and filled as each item returns.
        const uint64_t uid = append(entry);
        const auto refs = plist.array();
        plist.set(entry, kObjectsField, refs);
        for (const auto& item : items) plist.append(refs, plist.uid(encode(item)));
        return uid;
    }

    uint64_t encodeDictionary(const Archived::Dictionary& entries) {
        const auto entry = platformObject(kDictionaryClass);
        const uint64_t uid = append(entry);
        const auto keys = plist.array();
        const auto refs = plist.array();
        plist.set(entry, kKeysField, keys);
        plist.set(entry, kObjectsField, refs);
        for (const auto& [key, item] : entries) {
            // Each key becomes its own string entry, referenced by uid and paired by position with
            // the value in refs; a key holding a NUL fails the archive.
            plist.append(keys, plist.uid(encodeString(key)));
            plist.append(refs, plist.uid(encode(item)));
        }
        return uid;
    }

    uint64_t encodeObject(const CodablePtr& object) {
        if (auto found = objectUids.find(object.get()); found != objectUids.end()) return found->second;
        // Under secure coding, a class that does not support it fails the whole archive, and the
        // object is referred to as null.
        if (requiresSecureCoding && !object->supportsSecureCoding()) {
            fail(kCoderInvalidValueError,
                 "Class '" + object->archiveClassName() +
                     "' does not support secure coding, which the archiver requires.");
            return 0;
        }
        const auto entry = plist.dictionary();
        const uint64_t uid = append(entry);
        // Registering the uid before encodeWithCoder runs means an object that reaches itself
        // through its own fields gets this uid instead of recursing forever.
        objectUids[object.get()] = uid;
        encodedObjects.push_back(object);
        plist.set(
            entry, kClassKey,
            plist.uid(classUid(object->archiveClassName(), [&] { return object->archiveClassHierarchy(); })));
        // The pushed frame makes the object's encode calls write into its own entry; popping it
        // sends later keys back to the enclosing dictionary.
        frames.push_back({entry});
        object->encodeWithCoder(coder);
        frames.pop_back();
        return uid;
    }
};

KeyedArchiver::KeyedArchiver(bool requiresSecureCoding)
    : state_(std::make_unique<State>(*this, requiresSecureCoding)) {}

KeyedArchiver::~KeyedArchiver() = default;

std::optional<Data> KeyedArchiver::archivedDataWithRootObject(const Archived& object,
                                                              bool requiresSecureCoding, Error* error) {
    KeyedArchiver archiver(requiresSecureCoding);
    // The root is stored under the key "root" in the $top dictionary.
    archiver.encodeObject(object, "root");
    // The archiver ends here: its bytes are handed over rather than copied.
    if (!archiver.finish(error)) return std::nullopt;
    return std::move(archiver.state_->encoded);
}

bool KeyedArchiver::requiresSecureCoding() const {
    return state_->requiresSecureCoding;
}

void KeyedArchiver::encodeObject(const Archived& object, std::string_view key) {
    const uint64_t uid = state_->encode(object);
    // Even a failed or null encode stores a reference under the key, pointing at uid 0.
    state_->set(key, state_->plist.uid(uid));
}

void KeyedArchiver::encodeString(std::string_view text, std::string_view key) {
    State& s = *state_;
    // This checks the error and depth itself because it goes around encode; a refused string is
    // referenced as null.
    const uint64_t uid = !s.error && s.roomForOneMoreLevel() ? s.encodeString(text) : 0;
    s.set(key, s.plist.uid(uid));
}

void KeyedArchiver::encodeObject(const Archived& object) {
    // The counter belongs to the current frame, so each object numbers its unkeyed values from $0.
    const std::string key = "$" + std::to_string(state_->frames.back().unkeyedCount++);
    encodeObject(object, key);
}

void KeyedArchiver::encodeBool(bool value, std::string_view key) {
    state_->set(key, state_->plist.boolean(value));
}

// Widened to int64; the plist keeps one integer type for both.
void KeyedArchiver::encodeInt32(int32_t value, std::string_view key) {
    encodeInt64(value, key);
}

void KeyedArchiver::encodeInt64(int64_t value, std::string_view key) {
    state_->set(key, state_->plist.integer(value));
}

void KeyedArchiver::encodeDouble(double value, std::string_view key) {
    state_->set(key, state_->plist.real(value));
}

std::optional<Data> KeyedArchiver::encodedData(Error* error) {
    if (!finish(error)) return std::nullopt;
    // Returns a copy, so the kept bytes stay available for later calls.
    return state_->encoded;
}

bool KeyedArchiver::finish(Error* error) {
    State& s = *state_;
    if (s.error) {
        setError(error, *s.error);
        return false;
    }
    // Built only once: later calls to finish or encodedData reuse the kept bytes instead of
    // appending a second archive dictionary.
    if (!s.encoded) {
        const auto objects = s.plist.array();
        for (const auto object : s.objects) s.plist.append(objects, object);
        const auto archive = s.plist.dictionary();
        s.plist.set(archive, kVersionKey, s.plist.integer(kVersion));
        s.plist.set(archive, kArchiverKey, s.plist.string(kArchiverName));
        // $top holds the references written in the first frame, such as "root".
        s.plist.set(archive, kTopKey, s.top);
        s.plist.set(archive, kObjectsKey, objects);
        s.encoded = s.plist.write(archive);
    }
    return true;
}
