/*
 * Reads a keyed archive back into Archived values. decodeRoot opens the binary property list,
 * checks for its "$objects" array and "$top" dictionary, and follows the root key's UID. decodeUid
 * decodes each "$objects" entry at most once into a Slot, then hands it to plain leaves, platform
 * value classes or a listed Codable whose initWithCoder reads fields through the public
 * KeyedUnarchiver methods. Those methods read the top Frame, so a Codable's calls see its own
 * entry. The first failure is kept in State::error, after which object decodes return null and run
 * reports that one Error.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/BinaryPlistReader.h"
#include "platform/foundation/KeyedArchiveFormat.h"
#include "platform/foundation/KeyedArchiver.h"

using namespace keyed_archive;
using Ref = BinaryPlistReader::Ref;
using Type = BinaryPlistReader::Type;
using MaybeRef = std::optional<Ref>;

namespace {

// These classes are read by decodePlatformValue, never by a factory: a caller listing "NSString"
// with a factory still gets a plain string Value.
constexpr const char* kPlatformValueClasses[] = {
    "NSArray",         "NSMutableArray", "NSDictionary", "NSMutableDictionary", "NSDate", "NSString",
    "NSMutableString", "NSNumber",       "NSData",       "NSMutableData",
};

bool isPlatformValueClass(const std::string& name) {
    return std::find(std::begin(kPlatformValueClasses), std::end(kPlatformValueClasses), name) !=
           std::end(kPlatformValueClasses);
}

bool isOneOf(const std::string& name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// A value of another type reads as absent, so callers treat a wrongly typed field the same as a
// missing one.
MaybeRef member(const BinaryPlistReader& list, Ref dictionary, std::string_view key, Type type) {
    const MaybeRef node = list.find(dictionary, key);
    return node && list.type(*node) == type ? node : std::nullopt;
}

// Integers, reals and bools all count as numbers, with a bool as 1 or 0. Integers beyond 2^53 lose
// precision in the double.
std::optional<double> numberValue(const BinaryPlistReader& list, MaybeRef node) {
    if (!node) return std::nullopt;
    switch (list.type(*node)) {
        case Type::Integer:
            return static_cast<double>(list.integer(*node));
        case Type::Real:
            return list.real(*node);
        case Type::Bool:
            return list.boolean(*node) ? 1.0 : 0.0;
        default:
            return std::nullopt;
    }
}

// Yields nullopt when the reader cannot give the string as text, which is what kNotText reports.
std::optional<std::string> textValue(const BinaryPlistReader& list, Ref node) {
    const auto text = list.text(node);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Such bytes would be dropped when the value is archived again, so the archive is refused.
constexpr const char* kNotText = "The archive holds a string that is not valid text.";
// No stored value means such a date, and the formats that spell dates cannot write it.
constexpr const char* kImpossibleDate = "The archive holds a date outside the years 1 to 9999.";

// Yields nullopt when the seconds land outside years 1 to 9999; for example, 1e15 seconds is
// millions of years away.
std::optional<Value> dateValue(double secondsSinceReference) {
    const Date date = Date::fromReference(secondsSinceReference);
    return date.isWithinFourDigitYears() ? std::optional<Value>(Value(date)) : std::nullopt;
}

// A plain leaf of "$objects"; nullopt for anything that is not one (a string that is not text,
// an impossible date).
std::optional<Value> leafValue(const BinaryPlistReader& list, Ref node) {
    switch (list.type(node)) {
        case Type::String:
            if (auto text = textValue(list, node)) return Value(std::move(*text));
            return std::nullopt;
        case Type::Integer:
            return Value(list.integer(node));
        case Type::Real:
            return Value(list.real(node));
        case Type::Bool:
            return Value(list.boolean(node));
        // The bytes are copied out of the reader's view into the Value's own Data.
        case Type::Data: {
            const std::string_view bytes = list.data(node);
            return Value(Data(bytes.begin(), bytes.end()));
        }
        case Type::Date:
            return dateValue(list.real(node));
        default:
            return std::nullopt;
    }
}

}  // namespace

// Everything one unarchivedObject call needs. It is owned by the KeyedUnarchiver handed to each
// initWithCoder and lives only for that call.
struct KeyedUnarchiver::State {
    enum class Progress : uint8_t { Unread, Reading, Read };
    // One entry of "$objects", decoded once however often it is referred to: every reference
    // shares the result, so the work stays proportional to the archive. Meeting it again while it
    // is still being decoded means the archive refers to itself.
    struct Slot {
        // Unread, then Reading while its entry is decoded, then Read once the value is stored. An
        // entry that fails stays Reading, but the error stops any further lookup.
        Progress progress = Progress::Unread;
        // Only meaningful once progress is Read.
        Archived value;
    };
    // The dictionary that decode calls read: "$top", or the entry of the object being made.
    struct Frame {
        // Entry whose keys decode calls look up.
        Ref dictionary;
        // Next "$n" index for unkeyed decodeObject(); it is counted per frame, so each object's
        // unkeyed fields start at "$0".
        int unkeyedCount = 0;
    };

    // References to the caller's arguments. They outlive State because run returns before the
    // caller's arguments go away.
    const ArchiveClassList& classes;
    const Options& options;
    // Passed to initWithCoder so a Codable reads through the public methods of this same state.
    KeyedUnarchiver* coder = nullptr;
    // The archive's property list, read in place; a UID is an index into its "$objects" array.
    std::optional<BinaryPlistReader> list;
    // The "$objects" array node; a UID n means its element n.
    Ref objects = 0;
    // One slot per "$objects" element, indexed by UID and sized in decodeRoot.
    std::vector<Slot> slots;
    // Never empty while decoding: decodeRoot pushes "$top" before any lookup.
    std::vector<Frame> frames;
    // Counts nested entry decodes so that depth is bounded by kMaxNesting.
    int depth = 0;
    // Sticky: once set, decodeReference returns null at once, so failures deep in nesting unwind
    // without further work.
    std::optional<Error> error;

    State(const ArchiveClassList& list, const Options& opts) : classes(list), options(opts) {}

    // Keeps only the first error and returns null, so callers can write "return fail(...)".
    Archived fail(int64_t code, std::string description) {
        if (!error) error = Error(kFoundationErrorDomain, code, std::move(description));
        return Archived();
    }

    Archived corrupt(std::string description) { return fail(kCoderReadCorruptError, std::move(description)); }

    // Keys are C strings to the coder's callers: what follows a NUL is not part of one.
    MaybeRef current(std::string_view key) const {
        // For example, the key "name\0x" is looked up as "name".
        return list->find(frames.back().dictionary, key.substr(0, key.find('\0')));
    }

    // A missing node counts as corrupt too. decodeObject only calls this when the key exists, so
    // for it that case cannot come from an absent key.
    Archived decodeReference(MaybeRef node) {
        if (error) return Archived();
        if (!node || list->type(*node) != Type::Uid)
            return corrupt("A reference in the archive is not a UID.");
        return decodeUid(list->uid(*node));
    }

    // The bounds check comes before the zero check, so with an empty "$objects" even UID 0 is
    // corrupt. Otherwise UID 0 decodes to null without touching any slot.
    Archived decodeUid(uint64_t uid) {
        if (uid >= slots.size()) return corrupt("A reference in the archive points past its objects.");
        if (uid == 0) return Archived();
        Slot& slot = slots[uid];
        // Reaching a slot that is still Reading means an entry refers back to one of its own
        // enclosing entries.
        if (slot.progress == Progress::Reading) return corrupt("The archive contains a reference cycle.");
        // Returning the stored Archived shares its contents, so an entry referred to a thousand
        // times is decoded once.
        if (slot.progress == Progress::Read) return slot.value;
        // This is checked only for entries not yet read, so re-reading a finished slot never
        // counts against the nesting limit.
        if (depth >= kMaxNesting) return corrupt("The archive is nested too deeply.");

        // The slot is marked before recursing, which lets a reference back to it be caught as a
        // cycle instead of recursing without end.
        slot.progress = Progress::Reading;
        ++depth;
        Archived value = decodeEntry(list->item(objects, uid));
        --depth;
        // The value is not stored when anything below failed, including a failWithError from an
        // initWithCoder.
        if (error) return Archived();
        slot.progress = Progress::Read;
        slot.value = value;
        return value;
    }

    // Dictionaries are objects, and the other types must be plain leaves. The string and date
    // checks only pick a more precise message for a leaf that leafValue refused. An array or UID
    // stored directly in "$objects" is corrupt.
    Archived decodeEntry(Ref node) {
        const Type type = list->type(node);
        if (type == Type::Dictionary) return decodeObjectEntry(node);
        if (auto leaf = leafValue(*list, node)) return Archived(*leaf);
        if (type == Type::String) return corrupt(kNotText);
        if (type == Type::Date) return corrupt(kImpossibleDate);
        return corrupt("An object of the archive is neither a plain value nor an object.");
    }

    // Names without an entry in renamedClasses pass through unchanged.
    std::string renamed(const std::string& name) const {
        auto found = options.renamedClasses.find(name);
        return found == options.renamedClasses.end() ? name : found->second;
    }

    // The class name and its ancestors, renamed as the caller asks; nullopt for a damaged entry.
    std::optional<std::vector<std::string>> classChain(Ref entry) {
        // The class description is read straight from "$objects" rather than through decodeUid, so
        // it takes no slot and no depth. A UID of 0 or one past the end counts as damage.
        const MaybeRef reference = member(*list, entry, kClassKey, Type::Uid);
        const uint64_t uid = reference ? list->uid(*reference) : 0;
        if (!reference || uid == 0 || uid >= slots.size()) return std::nullopt;
        const Ref description = list->item(objects, uid);
        if (list->type(description) != Type::Dictionary) return std::nullopt;
        const MaybeRef name = member(*list, description, kClassNameKey, Type::String);
        auto nameText = name ? textValue(*list, *name) : std::nullopt;
        if (!nameText) return std::nullopt;
        std::vector<std::string> chain{renamed(*nameText)};
        // A missing ancestor list is accepted and leaves a chain of just the class name. A list
        // that is present must be an array of text strings.
        if (const MaybeRef ancestors = list->find(description, kClassesKey)) {
            if (list->type(*ancestors) != Type::Array) return std::nullopt;
            for (uint64_t i = 0; i < list->count(*ancestors); ++i) {
                const Ref ancestor = list->item(*ancestors, i);
                auto ancestorText =
                    list->type(ancestor) == Type::String ? textValue(*list, ancestor) : std::nullopt;
                if (!ancestorText) return std::nullopt;
                chain.push_back(renamed(*ancestorText));
            }
        }
        return chain;
    }

    // Matches by exact name, after renaming.
    bool listed(const std::string& name) const {
        return std::any_of(classes.begin(), classes.end(),
                           [&](const ArchiveClass& c) { return c.name == name; });
    }

    Archived decodeObjectEntry(Ref entry) {
        auto chain = classChain(entry);
        if (!chain) return corrupt("An object of the archive has a damaged \"$class\" entry.");
        const std::string& name = chain->front();
        // For platform classes under secure coding, any listed name in the chain allows the
        // object. For example, listing "NSArray" admits an "NSMutableArray" whose "$classes"
        // include "NSArray".
        if (isPlatformValueClass(name)) {
            const bool allowed =
                !options.requiresSecureCoding ||
                std::any_of(chain->begin(), chain->end(), [&](const std::string& n) { return listed(n); });
            if (!allowed)
                return corrupt("The archive holds an object of class '" + name + "', which is not allowed.");
            return decodePlatformValue(name, entry);
        }
        // Other classes must be listed under the renamed class name itself; ancestors do not help
        // here.
        auto found = std::find_if(classes.begin(), classes.end(),
                                  [&](const ArchiveClass& c) { return c.name == name; });
        if (found == classes.end())
            return corrupt("The archive holds an object of class '" + name + "', which is not allowed.");
        // A listed entry without a factory, as made by ArchiveClass::platform for a name that is
        // not a platform class, cannot produce an object.
        CodablePtr object = found->make ? found->make() : nullptr;
        if (!object) return corrupt("Class '" + name + "' cannot be made from an archive.");
        if (options.requiresSecureCoding && !object->supportsSecureCoding()) {
            return corrupt("Class '" + name +
                           "' does not support secure coding, which unarchiving requires.");
        }
        // While initWithCoder runs, the public decode calls read this entry. The pop restores the
        // enclosing frame for the caller's remaining fields.
        frames.push_back({entry});
        const bool accepted = object->initWithCoder(*coder);
        frames.pop_back();
        // This catches a failure in a nested decode or a failWithError even when initWithCoder
        // returned true.
        if (error) return Archived();
        if (!accepted) return corrupt("An object of class '" + name + "' rejected its archived fields.");
        return Archived(object);
    }

    Archived decodePlatformValue(const std::string& name, Ref entry) {
        if (isOneOf(name, {"NSArray", "NSMutableArray"})) return decodeArray(entry);
        if (isOneOf(name, {"NSDictionary", "NSMutableDictionary"})) return decodeDictionary(entry);
        if (name == kDateClass) {
            // The time may be stored as an integer, real or bool, since numberValue accepts all
            // three.
            auto seconds = numberValue(*list, list->find(entry, kTimeField));
            if (!seconds) return corrupt("An archived date has no \"NS.time\".");
            auto date = dateValue(*seconds);
            if (!date) return corrupt(kImpossibleDate);
            return Archived(*date);
        }
        if (isOneOf(name, {"NSString", "NSMutableString"})) {
            const MaybeRef text = member(*list, entry, "NS.string", Type::String);
            if (!text) return corrupt("An archived string has no \"NS.string\".");
            auto decoded = textValue(*list, *text);
            if (!decoded) return corrupt(kNotText);
            return Archived(Value(std::move(*decoded)));
        }
        if (isOneOf(name, {"NSData", "NSMutableData"})) {
            MaybeRef bytes = member(*list, entry, "NS.bytes", Type::Data);
            // "NS.data" is the fallback when "NS.bytes" is missing or is not data.
            if (!bytes) bytes = member(*list, entry, "NS.data", Type::Data);
            if (!bytes) return corrupt("Archived data has no \"NS.bytes\".");
            // leafValue always yields a value for a Data node, so this dereference is made only
            // after member confirmed the type.
            return Archived(*leafValue(*list, *bytes));
        }
        return corrupt("An archived object of class '" + name + "' has a form that cannot be read.");
    }

    Archived decodeArray(Ref entry) {
        const MaybeRef refs = member(*list, entry, kObjectsField, Type::Array);
        if (!refs) return corrupt("An archived array has no \"NS.objects\".");
        Archived::Array items;
        items.reserve(list->count(*refs));
        // Each element goes through decodeReference, so an element must be a UID; UID 0 gives a
        // null element.
        for (uint64_t i = 0; i < list->count(*refs) && !error; ++i)
            items.push_back(decodeReference(list->item(*refs, i)));
        return error ? Archived() : Archived(std::move(items));
    }

    Archived decodeDictionary(Ref entry) {
        const MaybeRef keys = member(*list, entry, kKeysField, Type::Array);
        const MaybeRef refs = member(*list, entry, kObjectsField, Type::Array);
        // Keys and values are paired by index, so unequal counts are refused before anything is
        // decoded.
        if (!keys || !refs || list->count(*keys) != list->count(*refs)) {
            return corrupt("An archived dictionary has damaged \"NS.keys\" or \"NS.objects\".");
        }
        Archived::Dictionary entries;
        for (uint64_t i = 0; i < list->count(*keys) && !error; ++i) {
            Archived key = decodeReference(list->item(*keys, i));
            if (error) break;
            // A key may be stored as a plain string or as an NSString object, since both decode to
            // a string Value. Duplicate keys are all kept, in order.
            const std::string* text = key.value() ? key.value()->asString() : nullptr;
            if (!text) return corrupt("An archived dictionary has a key that is not a string.");
            entries.emplace_back(*text, decodeReference(list->item(*refs, i)));
        }
        return error ? Archived() : Archived::dictionary(std::move(entries));
    }
};

// The only code that can build a KeyedUnarchiver, as its friend. It ties a fresh State to the
// coder that initWithCoder calls receive.
struct UnarchiveRun {
    static std::optional<Archived> run(const Data& data, const ArchiveClassList& classes, Error* error,
                                       const UnarchiveOptions& options) {
        // Moving the unique_ptr into the coder does not move the State itself, so the reference
        // taken here stays valid.
        auto owned = std::make_unique<KeyedUnarchiver::State>(classes, options);
        KeyedUnarchiver::State& state = *owned;
        KeyedUnarchiver coder(std::move(owned));
        state.coder = &coder;
        Archived result = decodeRoot(data, state);
        // Only state.error decides failure; a null result without an error is a valid null root.
        if (state.error) {
            setError(error, *state.error);
            return std::nullopt;
        }
        return result;
    }

    // Null with the state's error set when the archive cannot be read.
    static Archived decodeRoot(const Data& data, KeyedUnarchiver::State& state) {
        std::string problem;
        state.list = BinaryPlistReader::open(data, &problem);
        if (!state.list) return state.corrupt("The archive is not a property list: " + problem);
        const BinaryPlistReader& list = *state.list;
        if (list.type(list.top()) != Type::Dictionary)
            return state.corrupt("The archive is not a dictionary.");
        const MaybeRef objects = member(list, list.top(), kObjectsKey, Type::Array);
        const MaybeRef top = member(list, list.top(), kTopKey, Type::Dictionary);
        if (!objects || !top) {
            return state.corrupt("The archive has no \"$objects\" array or no \"$top\" dictionary.");
        }
        state.objects = *objects;
        // Every slot starts Unread.
        state.slots.resize(list.count(*objects));
        // The root key is looked up in "$top" through the same frame mechanism that Codable fields
        // use.
        state.frames.push_back({*top});
        const MaybeRef root = state.current(state.options.rootKey);
        // A missing root is reported as value-not-found rather than as corruption.
        if (!root)
            return state.fail(kCoderValueNotFoundError,
                              "The archive has no object for key '" + state.options.rootKey + "'.");
        return state.decodeReference(root);
    }
};

std::optional<Archived> KeyedUnarchiver::unarchivedObject(const Data& data, const ArchiveClassList& classes,
                                                          Error* error, const Options& options) {
    return UnarchiveRun::run(data, classes, error, options);
}

KeyedUnarchiver::KeyedUnarchiver(std::unique_ptr<State> state) : state_(std::move(state)) {}

KeyedUnarchiver::~KeyedUnarchiver() = default;

bool KeyedUnarchiver::requiresSecureCoding() const {
    return state_->options.requiresSecureCoding;
}

// Presence alone counts, whatever the stored type.
bool KeyedUnarchiver::containsValueForKey(std::string_view key) const {
    return state_->current(key).has_value();
}

Archived KeyedUnarchiver::decodeObject(std::string_view key) {
    const MaybeRef node = state_->current(key);
    return node ? state_->decodeReference(node) : Archived();
}

// For example, the first unkeyed call on a frame reads "$0" and the next reads "$1".
Archived KeyedUnarchiver::decodeObject() {
    return decodeObject("$" + std::to_string(state_->frames.back().unkeyedCount++));
}

// Yields nullopt for an absent key, a non-string object, or a decode error.
std::optional<std::string> KeyedUnarchiver::decodeString(std::string_view key) {
    Archived object = decodeObject(key);
    const std::string* text = object.value() ? object.value()->asString() : nullptr;
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<Date> KeyedUnarchiver::decodeDate(std::string_view key) {
    Archived object = decodeObject(key);
    return object.value() ? object.value()->asDate() : std::nullopt;
}

// Any nonzero number is true; an integer 2 or a real 0.5 both give true, and a missing key gives
// false.
bool KeyedUnarchiver::decodeBool(std::string_view key) {
    return decodeDouble(key) != 0;
}

// Out-of-range values saturate; for example, 5000000000 becomes 2147483647.
int32_t KeyedUnarchiver::decodeInt32(std::string_view key) {
    return static_cast<int32_t>(std::clamp<int64_t>(decodeInt64(key), std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

int64_t KeyedUnarchiver::decodeInt64(std::string_view key) {
    const MaybeRef node = state_->current(key);
    // Integers are returned directly, keeping values beyond 2^53 exact, since those would round if
    // read through a double.
    if (node && state_->list->type(*node) == Type::Integer) return state_->list->integer(*node);
    const double real = numberValue(*state_->list, node).value_or(0);
    // Converting a double outside int64's range is undefined, and archives are not trusted.
    if (!std::isfinite(real)) return 0;
    // 0x1p63 is 2^63, one past the int64 maximum, so it and anything above saturate. -2^63 itself
    // is representable and is converted normally.
    if (real >= 0x1p63) return std::numeric_limits<int64_t>::max();
    if (real < -0x1p63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(real);
}

// Absent keys and values that are not numbers, such as strings or UIDs, give 0.
double KeyedUnarchiver::decodeDouble(std::string_view key) {
    return numberValue(*state_->list, state_->current(key)).value_or(0);
}

// Once an error is set, decodeReference refuses further object decodes and run reports this error.
void KeyedUnarchiver::failWithError(Error error) {
    if (!state_->error) state_->error = std::move(error);
}
