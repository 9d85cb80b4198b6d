/*
 * Feeds the unarchiver hand-built archives to check how it handles damage, platform value forms,
 * scalar decoding and shared references. craftNode turns a Value tree into a libplist node tree,
 * treating a one-entry {"CF$UID": n} dictionary as a UID, and craft serializes it to binary plist
 * bytes. archive wraps a list of objects in the keyed-archive envelope. Forms libplist cannot
 * write are made by patching those bytes, as withLastByteOf does, or by assembling them by hand,
 * as classOnePastTheObjects does. Damaged inputs must fail with a given error code, and random or
 * truncated bytes must fail without crashing.
 */
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/testing/HandMadePlist.h"
#include "platform/foundation/tests/ArchiveTestObjects.h"

namespace {

using namespace archive_fixtures;

// Hand-made archives: a Value in which {"CF$UID": n} stands for a UID, as XML spells one.
Value uid(int64_t n) {
    // A single-key dictionary is the marker that craftNode recognizes and turns into a UID node.
    return Value(Dictionary{{"CF$UID", Value(n)}});
}

// Builds a libplist node tree from a Value tree. The caller owns the returned node, and each child
// is handed to its parent array or dictionary.
plist_t craftNode(const Value& value) {
    switch (value.type()) {
        case Value::Type::Bool:
            return plist_new_bool(*value.asBool());
        case Value::Type::Integer:
            // Integers are written through plist_new_uint, so the Value's integer is reinterpreted
            // as unsigned before it is stored.
            return plist_new_uint(static_cast<uint64_t>(*value.asInteger()));
        case Value::Type::Real:
            return plist_new_real(*value.asReal());
        case Value::Type::String:
            return plist_new_string(value.asString()->c_str());
        case Value::Type::Data:
            return plist_new_data(reinterpret_cast<const char*>(value.asData()->data()),
                                  value.asData()->size());
        case Value::Type::Array: {
            plist_t array = plist_new_array();
            for (const auto& item : *value.asArray()) plist_array_append_item(array, craftNode(item));
            return array;
        }
        case Value::Type::Dictionary: {
            const auto& entries = *value.asDictionary();
            // Only a dictionary whose sole key is "CF$UID" becomes a UID; any other dictionary,
            // including one with "CF$UID" among other keys, stays a dictionary.
            if (entries.size() == 1 && entries.contains("CF$UID")) {
                return plist_new_uid(static_cast<uint64_t>(value["CF$UID"].integerOr(0)));
            }
            plist_t dictionary = plist_new_dict();
            for (const auto& [key, item] : entries)
                plist_dict_set_item(dictionary, key.c_str(), craftNode(item));
            return dictionary;
        }
        default:
            // Records a test failure without aborting, and returns a placeholder node so the
            // surrounding tree can still be built and freed.
            ADD_FAILURE() << "no crafted form for this value";
            return plist_new_bool(0);
    }
}

// Serializes the crafted tree to binary plist bytes, copies them into Data, and then frees both
// the libplist buffer and the node tree.
Data craft(const Value& archive) {
    plist_t root = craftNode(archive);
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    Data out(bytes, bytes + length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return out;
}

// Prepends "$null", so "$objects"[0] is null and the caller's objects start at UID 1; the default
// "$top" points root at that first object. For example, archive({object(2, {}), tagClass}) gives
// [$null, object, tagClass], in which UID 2 is the class entry.
Data archive(Value::Array objects, Value top = Value(Dictionary{{"root", uid(1)}})) {
    objects.insert(objects.begin(), Value("$null"));
    return craft(Value(Dictionary{{"$archiver", Value("NSKeyedArchiver")},
                                  {"$version", Value(100000)},
                                  {"$top", std::move(top)},
                                  {"$objects", Value(std::move(objects))}}));
}

// The first name in the chain becomes "$classname"; the whole chain, most derived first, is
// "$classes".
Value classEntry(Value::Array chain) {
    Value name = chain.front();
    return Value(Dictionary{{"$classname", name}, {"$classes", Value(std::move(chain))}});
}

// "$class" is a UID counted as archive numbers it, so index 0 is "$null" and the first object
// passed to archive is 1.
Value object(int64_t classUid, Dictionary fields) {
    fields.set("$class", uid(classUid));
    return Value(std::move(fields));
}

// Reports its own error while reading itself.
class Picky : public Codable {
  public:
    std::string archiveClassName() const override { return "QVPicky"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
    // Reports its own error and still returns true, which shows that an error reported through the
    // coder outranks a successful return.
    bool initWithCoder(KeyedUnarchiver& coder) override {
        coder.failWithError(Error("QVPickyDomain", 7, "not today"));
        return true;
    }
};

// Lists both factory-backed custom classes and the platform value classes that the hand-made
// archives use.
const ArchiveClassList kCraftClasses = {
    ArchiveClass::of<Tag>("QVTag"),    ArchiveClass::of<Picky>("QVPicky"),
    ArchiveClass::platform("NSArray"), ArchiveClass::platform("NSDictionary"),
    ArchiveClass::platform("NSDate"),  ArchiveClass::platform("NSString"),
    ArchiveClass::platform("NSData"),
};

// Builds depth - 1 arrays in which the array at UID i holds UID i + 1. "innermost" sits at UID
// depth and the shared class entry at UID depth + 1. For depth 3 that gives [array->2, array->3,
// "innermost", class], whose UIDs are 1 to 4.
Value::Array nestedArrays(int depth) {
    Value::Array objects;
    for (int i = 1; i < depth; ++i)
        objects.push_back(object(depth + 1, {{"NS.objects", Value(Value::Array{uid(i + 1)})}}));
    objects.push_back(Value("innermost"));
    objects.push_back(classEntry({Value("NSArray"), Value("NSObject")}));
    return objects;
}

// libplist writes a string past ASCII in UTF-16, so a one-byte string holding a byte past ASCII is
// made from an ASCII placeholder whose last byte is then replaced.
Data withLastByteOf(Data bytes, const std::string& placeholder, uint8_t byte) {
    // Only the first occurrence is patched, so the placeholder must be unique in the archive; a
    // missing placeholder is a test failure and leaves the bytes unchanged.
    auto at = std::search(bytes.begin(), bytes.end(), placeholder.begin(), placeholder.end());
    EXPECT_NE(at, bytes.end()) << placeholder;
    if (at != bytes.end()) at[placeholder.size() - 1] = byte;
    return bytes;
}

std::vector<uint8_t> text(const std::string& s) {
    // In the binary plist format the marker byte carries an ASCII string's length in its low four
    // bits, so this helper holds only strings shorter than 15 bytes.
    std::vector<uint8_t> object{static_cast<uint8_t>(0x50 | s.size())};
    object.insert(object.end(), s.begin(), s.end());
    return object;
}

// An archive whose only object names the class one past "$objects". The array is the list's last
// object, so the reference one past it is the first byte of the offset table, 0: the top
// dictionary, which also names a class that could be read.
Data classOnePastTheObjects() {
    // The rows are the plist's objects in reference order, and handMadePlist assembles them; the
    // longer "NSKeyedArchiver" string needs the extended-length form instead of text.
    return handMadePlist({
        {0xD5, 1, 2, 3, 4, 12, 5, 6, 7, 16, 13},
        text("$archiver"),
        text("$version"),
        text("$top"),
        text("$objects"),
        {0x5F, 0x10, 15, 'N', 'S', 'K', 'e', 'y', 'e', 'd', 'A', 'r', 'c', 'h', 'i', 'v', 'e', 'r'},
        {0x12, 0, 1, 0x86, 0xA0},
        {0xD1, 8, 9},
        text("root"),
        {0x80, 1},
        text("$null"),
        {0xD1, 14, 15},
        text("$classname"),
        text("NSArray"),
        text("$class"),
        {0x80, 2},
        {0xA2, 10, 11},
    });
}

// One damaged archive and the error code the reader must report for it.
struct DamageCase {
    const char* name;
    Data bytes;
    int64_t code;
    // Where it is given: the reason, which tells a refusal from a read that went astray.
    const char* description = nullptr;
};

// Matching these exact reasons shows that the read was refused at the intended check, not at some
// later failure.
constexpr const char* kDamagedClass = "An object of the archive has a damaged \"$class\" entry.";
constexpr const char* kDamagedDictionary =
    "An archived dictionary has damaged \"NS.keys\" or \"NS.objects\".";

// Each case breaks one structural rule of the envelope, the references, the class entries, the
// value forms or the nesting depth, and names the code the reader must give.
TEST(KeyedUnarchiver, StructurallyWrongArchivesGiveTheirErrors) {
    const Value arrayClass = classEntry({Value("NSArray"), Value("NSObject")});
    const Value tagClass = classEntry({Value("QVTag"), Value("NSObject")});
    const DamageCase cases[] = {
        {"not a property list", dataFromString("NSKeyedArchiver"), kCoderReadCorruptError},
        {"not a dictionary", craft(Value(Value::Array{Value(1)})), kCoderReadCorruptError},
        {"no $objects", craft(Value(Dictionary{{"$top", Value(Dictionary{{"root", uid(1)}})}})),
         kCoderReadCorruptError},
        {"$top not a dictionary", archive({Value("x")}, Value("root")), kCoderReadCorruptError},
        {"no root", archive({Value("x")}, Value(Dictionary{{"other", uid(1)}})), kCoderValueNotFoundError},
        {"root past the objects", archive({}, Value(Dictionary{{"root", uid(5)}})), kCoderReadCorruptError},
        {"root not a reference", archive({Value("x")}, Value(Dictionary{{"root", Value(1)}})),
         kCoderReadCorruptError},
        {"$class not a reference", archive({Value(Dictionary{{"$class", Value(2)}}), tagClass}),
         kCoderReadCorruptError},
        {"$classname missing",
         archive({object(2, {}), Value(Dictionary{{"$classes", Value(Value::Array{})}})}),
         kCoderReadCorruptError},
        {"$classes not strings",
         archive({object(2, {}), Value(Dictionary{{"$classname", Value("QVTag")}, {"$classes", Value(1)}})}),
         kCoderReadCorruptError},
        {"array element not a reference",
         archive({object(2, {{"NS.objects", Value(Value::Array{Value(1)})}}), arrayClass}),
         kCoderReadCorruptError},
        {"dictionary key not a string",
         archive({object(2, {{"NS.keys", Value(Value::Array{uid(3)})},
                             {"NS.objects", Value(Value::Array{uid(3)})}}),
                  classEntry({Value("NSDictionary")}), Value(5)}),
         kCoderReadCorruptError},
        {"dictionary keys and objects differ",
         archive(
             {object(2, {{"NS.keys", Value(Value::Array{uid(3)})}, {"NS.objects", Value(Value::Array{})}}),
              classEntry({Value("NSDictionary")}), Value("k")}),
         kCoderReadCorruptError, kDamagedDictionary},
        {"dictionary with more keys than objects",
         archive({object(2, {{"NS.keys", Value(Value::Array{uid(3), uid(4)})},
                             {"NS.objects", Value(Value::Array{uid(3)})}}),
                  classEntry({Value("NSDictionary")}), Value("k"), Value("l")}),
         kCoderReadCorruptError, kDamagedDictionary},
        {"dictionary with more objects than keys",
         archive({object(2, {{"NS.keys", Value(Value::Array{uid(3)})},
                             {"NS.objects", Value(Value::Array{uid(3), uid(4)})}}),
                  classEntry({Value("NSDictionary")}), Value("k"), Value("l")}),
         kCoderReadCorruptError, kDamagedDictionary},
        {"class one past the objects", classOnePastTheObjects(), kCoderReadCorruptError, kDamagedClass},
        {"class far past the objects", archive({object(1000, {})}), kCoderReadCorruptError, kDamagedClass},
        {"array containing itself",
         archive({object(2, {{"NS.objects", Value(Value::Array{uid(1)})}}), arrayClass}),
         kCoderReadCorruptError},
        {"array entry in $objects", archive({Value(Value::Array{Value(1)})}), kCoderReadCorruptError},
        {"date without NS.time", archive({object(2, {}), classEntry({Value("NSDate")})}),
         kCoderReadCorruptError},
        {"object rejecting its fields", archive({object(2, {}), tagClass}), kCoderReadCorruptError},
        {"object reporting its own error", archive({object(2, {}), classEntry({Value("QVPicky")})}), 7},
        {"tag whose name is a class entry", archive({object(2, {{"name", uid(2)}}), tagClass}),
         kCoderReadCorruptError},
        {"nesting beyond the limit", archive(nestedArrays(300)), kCoderReadCorruptError},
        // One-byte strings past ASCII would lose those bytes when archived again.
        {"one-byte string past ASCII", withLastByteOf(archive({Value("tw~")}), "tw~", 0xA5),
         kCoderReadCorruptError},
        {"string object past ASCII",
         withLastByteOf(archive({object(2, {{"NS.string", Value("tw~")}}), classEntry({Value("NSString")})}),
                        "tw~", 0xE9),
         kCoderReadCorruptError},
    };
    // Every case is read with the same class list, so a failure traces back to its damage rather
    // than to a missing class.
    for (const auto& c : cases) {
        Error error;
        EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(c.bytes, kCraftClasses, &error)) << c.name;
        EXPECT_EQ(error.code, c.code) << c.name << ": " << error.description;
        if (c.description) {
            EXPECT_EQ(error.description, c.description) << c.name;
        }
    }
    // 300 levels of nesting are refused and 200 are accepted, so the reader's limit lies between
    // the two.
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObject(archive(nestedArrays(200)), kCraftClasses));
}

// Checks that platform object wrappers (NS.string, NS.bytes or NS.data, NS.objects, NS.time)
// decode to plain Values, that classes are matched through their "$classes" ancestry, and that a
// null root decodes.
TEST(KeyedUnarchiver, ReadsThePlatformObjectFormsOfValues) {
    const Value mutableArrayClass =
        classEntry({Value("NSMutableArray"), Value("NSArray"), Value("NSObject")});
    const struct {
        const char* name;
        Value::Array objects;
        Value expected;
    } cases[] = {
        {"string object",
         {object(2, {{"NS.string", Value("wrapped")}}), classEntry({Value("NSString")})},
         Value("wrapped")},
        {"data as NS.bytes",
         {object(2, {{"NS.bytes", Value(Data{1, 2})}}), classEntry({Value("NSData")})},
         Value(Data{1, 2})},
        {"data as NS.data",
         {object(2, {{"NS.data", Value(Data{3})}}), classEntry({Value("NSMutableData"), Value("NSData")})},
         Value(Data{3})},
        {"mutable array accepted through its ancestor",
         {object(2, {{"NS.objects", Value(Value::Array{uid(3)})}}), mutableArrayClass, Value(-7)},
         Value(Value::Array{Value(-7)})},
        {"date with an integer time",
         {object(2, {{"NS.time", Value(60)}}), classEntry({Value("NSDate")})},
         Value(Date::fromReference(60))},
        {"null root", {}, Value()},
        {"array referring twice to one array",
         {object(3, {{"NS.objects", Value(Value::Array{uid(2), uid(2)})}}),
          object(3, {{"NS.objects", Value(Value::Array{uid(4)})}}), classEntry({Value("NSArray")}),
          Value(-7)},
         Value(Value::Array{Value(Value::Array{Value(-7)}), Value(Value::Array{Value(-7)})})},
    };
    for (const auto& c : cases) {
        // With no objects, root points at UID 0, the "$null" entry, which decodes to an empty
        // Value.
        Value top(Dictionary{{"root", uid(c.objects.empty() ? 0 : 1)}});
        Error error;
        auto decoded = KeyedUnarchiver::unarchivedObject(archive(c.objects, top), kCraftClasses, &error);
        ASSERT_TRUE(decoded) << c.name << ": " << error.description;
        EXPECT_EQ(decoded->toValue(), c.expected) << c.name;
    }
}

// Reads every probed key with each scalar decoder.
class Probe : public Codable {
  public:
    // The result of every decoder for one key, plus whether the key is present at all.
    struct Reading {
        int64_t int64;
        int32_t int32;
        double real;
        bool flag;
        bool present;
    };
    // One key for each kind of value: integers, a real, a bool, a real beyond any integer range, a
    // reference to a string, and a missing key.
    static constexpr const char* kKeys[] = {"int", "negative", "real", "true", "huge", "string", "absent"};
    std::vector<Reading> readings;

    std::string archiveClassName() const override { return "QVProbe"; }
    void encodeWithCoder(KeyedArchiver&) const override {}
    // Reads every key with every decoder, so one archive shows how each decoder converts each kind
    // of value.
    bool initWithCoder(KeyedUnarchiver& coder) override {
        for (const char* key : kKeys) {
            readings.push_back({coder.decodeInt64(key), coder.decodeInt32(key), coder.decodeDouble(key),
                                coder.decodeBool(key), coder.containsValueForKey(key)});
        }
        return true;
    }
};

// The scalar decoders convert between number kinds. Reals are truncated (2.75 gives 2), true reads
// as 1, and 1e300 clamps to each integer type's maximum. A reference to a string gives zeros and
// false yet counts as present, and a missing key gives zeros and false.
TEST(KeyedUnarchiver, ScalarDecodersAcceptAnyNumberKind) {
    const Data bytes = archive({object(2, {{"int", Value(5)},
                                           {"negative", Value(-3)},
                                           {"real", Value(2.75)},
                                           {"true", Value(true)},
                                           {"huge", Value(1e300)},
                                           {"string", uid(3)}}),
                                classEntry({Value("QVProbe")}), Value("text")});
    auto decoded = KeyedUnarchiver::unarchivedObject(bytes, {ArchiveClass::of<Probe>("QVProbe")});
    ASSERT_TRUE(decoded);
    auto probe = decoded->objectAs<Probe>();
    ASSERT_TRUE(probe && probe->readings.size() == std::size(Probe::kKeys));
    const Probe::Reading expected[] = {
        {5, 5, 5, true, true},
        {-3, -3, -3, true, true},
        {2, 2, 2.75, true, true},
        {1, 1, 1, true, true},
        {std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max(), 1e300, true, true},
        {0, 0, 0, false, true},
        {0, 0, 0, false, false},
    };
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& got = probe->readings[i];
        const auto& want = expected[i];
        EXPECT_EQ(got.int64, want.int64) << Probe::kKeys[i];
        EXPECT_EQ(got.int32, want.int32) << Probe::kKeys[i];
        EXPECT_EQ(got.real, want.real) << Probe::kKeys[i];
        EXPECT_EQ(got.flag, want.flag) << Probe::kKeys[i];
        EXPECT_EQ(got.present, want.present) << Probe::kKeys[i];
    }
}

// `links` arrays, each referring twice to the next; the last refers to a string. A copy per
// reference would make 2^links arrays of a file of a few kilobytes.
Data doublingChain(int links) {
    // The array at UID i refers twice to UID i + 1, so each level doubles the number of paths; 225
    // links describe 2^225 leaves through only 225 arrays.
    Value::Array objects;
    for (int i = 1; i <= links; ++i)
        objects.push_back(object(links + 2, {{"NS.objects", Value(Value::Array{uid(i + 1), uid(i + 1)})}}));
    objects.push_back(Value("end"));
    objects.push_back(classEntry({Value("NSArray"), Value("NSObject")}));
    return archive(objects);
}

// Exits 0 when the chain decodes to arrays that share their parts, refuses to expand into a plain
// value, and the process never held 100 MB; runs in a child process whose address space is capped
// far below what copies would take.
[[noreturn]] void decodeDoublingChainWithinMemoryCap() {
    // 512 MiB of address space, far below what expanded copies would need, and 60 seconds of CPU,
    // so runaway copying ends the child instead of the machine's memory.
    const rlim_t memory = 512u << 20;
    const rlimit addressSpace{memory, memory};
    const rlimit cpu{60, 60};
    // Each distinct exit code names the check that failed; EXPECT_EXIT expects 0, so a failure
    // shows which step broke.
    if (setrlimit(RLIMIT_AS, &addressSpace) != 0 || setrlimit(RLIMIT_CPU, &cpu) != 0) std::_Exit(10);
    constexpr int kLinks = 225;  // about 5.7 KB
    const Data bytes = doublingChain(kLinks);
    // Keeps the premise that the input is only a few kilobytes, so a change to craft cannot weaken
    // the test unnoticed.
    if (bytes.size() < 4000 || bytes.size() > 8000) std::_Exit(11);
    auto decoded = KeyedUnarchiver::unarchivedObject(bytes, kCraftClasses);
    if (!decoded) std::_Exit(12);
    const Archived* link = &*decoded;
    for (int i = 0; i < kLinks; ++i) {
        const auto* items = link->array();
        if (!items || items->size() != 2) std::_Exit(13);
        // The two entries at each level must be the same array object, shared rather than copied.
        if ((*items)[0].array() != (*items)[1].array()) std::_Exit(14);
        link = &(*items)[0];
    }
    if (!link->value() || *link->value() != Value("end")) std::_Exit(15);
    // toValue must give an empty Value rather than expand the shared graph into 2^225 copies.
    if (decoded->toValue()) std::_Exit(16);
    rusage usage{};
    // On Linux ru_maxrss counts kilobytes, so 100 * 1024 is the 100 MB bound.
    if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss > 100 * 1024) std::_Exit(17);
    std::_Exit(0);
}

// The check runs in a death-test child, so the rlimits and the possible memory blowup never touch
// the test process.
TEST(KeyedUnarchiver, ObjectReferencedManyTimesDecodesOnceAndIsShared) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than the cap allows";
#endif
    // The threadsafe style re-executes the test binary for the child instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(decodeDoublingChainWithinMemoryCap(), testing::ExitedWithCode(0), "");
}

// Whatever the bytes, reading gives a value or an error, and never brings the process down.
TEST(KeyedUnarchiver, DamagedOrRandomBytesNeverCrash) {
    // A valid archive is the base; every variant below is made by damaging its bytes.
    auto valid = KeyedArchiver::archivedDataWithRootObject(makeBoard(true), true);
    ASSERT_TRUE(valid);
    // A failed read must always set an error domain, so no refusal is silent.
    auto read = [](const Data& bytes) {
        Error error;
        auto decoded = KeyedUnarchiver::unarchivedObject(bytes, kBoardClasses, &error);
        if (!decoded) {
            EXPECT_FALSE(error.domain.empty());
        }
        return decoded.has_value();
    };
    ASSERT_TRUE(read(*valid));

    // Every proper prefix, including the empty one, must be refused, since cutting off the trailer
    // leaves no readable plist.
    for (size_t length = 0; length < valid->size(); ++length) {
        EXPECT_FALSE(read(Data(valid->begin(), valid->begin() + length))) << "truncated to " << length;
    }
    for (size_t at = 0; at < valid->size(); ++at) {
        // A single flipped byte may still decode; only crashes and silent failures count, so the
        // result is not checked.
        for (uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
            Data flipped = *valid;
            flipped[at] ^= mask;
            read(flipped);
        }
    }
    // A fixed seed makes every run mutate the same bytes, so a crash reproduces.
    std::mt19937 random(20240601);
    for (int round = 0; round < 2000; ++round) {
        Data mutated = *valid;
        for (int n = 1 + random() % 8; n > 0; --n)
            mutated[random() % mutated.size()] = static_cast<uint8_t>(random());
        read(mutated);
    }
    for (int round = 0; round < 300; ++round) {
        Data noise(random() % 512);
        for (auto& byte : noise) byte = static_cast<uint8_t>(random());
        // On every other round a valid binary plist header is written over the noise, so the
        // reader has to look past the header before refusing.
        if (round % 2 == 0 && noise.size() >= 8) std::copy_n("bplist00", 8, noise.begin());
        EXPECT_FALSE(read(noise));
    }
}

}  // namespace
