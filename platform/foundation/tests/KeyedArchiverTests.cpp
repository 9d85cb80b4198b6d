/*
 * Round-trips object graphs through KeyedArchiver and KeyedUnarchiver and checks the bytes against
 * the platform's keyed-archive layout. Each test archives fixtures from ArchiveTestObjects, or
 * small Codable subclasses defined here. It then reads them back with an ArchiveClassList naming
 * the classes the unarchiver may make, and UnarchiveOptions that change the root key, the
 * secure-coding requirement or the class renames. Beyond round trips, the tests tie what the
 * archiver refuses to kCoderInvalidValueError and what the unarchiver refuses to
 * kCoderReadCorruptError. Together these show that what is written can be read back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/foundation/FileLocations.h"
#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/PlistTree.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/foundation/tests/ArchiveTestObjects.h"

namespace {

using namespace archive_fixtures;

// The same fields, archived under the class's former name.
class FormerTag : public Tag {
  public:
    // Only the class name differs from Tag, so the archive names a class that an ArchiveClassList
    // holding just "QVTag" does not know.
    std::string archiveClassName() const override { return "QVFormerTag"; }
};

// A Tag that opts out of secure coding, for checking that both the archiver and the unarchiver
// enforce the requirement.
class InsecureTag : public Tag {
  public:
    std::string archiveClassName() const override { return "QVInsecureTag"; }
    // Returning false is what makes an archiver that requires secure coding refuse any graph
    // containing this object, however deeply it is nested.
    bool supportsSecureCoding() const override { return false; }
};

// Both pointers must be null, or both non-null; the ASSERT stops the comparison before a null
// pointer would be dereferenced.
void expectSameTag(const std::shared_ptr<Tag>& a, const std::shared_ptr<Tag>& b) {
    ASSERT_EQ(!a, !b);
    if (!a) return;
    EXPECT_EQ(a->name, b->name);
    EXPECT_EQ(a->weight, b->weight);
}

// Runs a shell command and returns its exit status with everything it printed to stdout; the
// status is -1 when the pipe could not be opened.
std::pair<int, std::string> runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, output};
    char buffer[4096];
    // Reads until fread returns 0, so output of any length is collected in 4096-byte pieces.
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // pclose waits for the command and gives its termination status, so 0 means the command
    // succeeded.
    return {pclose(pipe), output};
}

// Besides the field-by-field round trip, the written bytes are handed to the external plistutil
// tool, which must be on PATH, to show that another reader accepts them.
TEST(KeyedArchiver, ObjectGraphRoundTripsAsABinaryPropertyList) {
    TestHome home;
    // Each pass rebuilds the board, so the second pass covers a non-null pinned tag and the first
    // covers encoding and decoding a null object reference.
    for (bool withPinned : {false, true}) {
        SCOPED_TRACE(withPinned ? "with pinned tag" : "without pinned tag");
        auto board = makeBoard(withPinned);
        Error error;
        auto data = KeyedArchiver::archivedDataWithRootObject(board, true, &error);
        ASSERT_TRUE(data) << error.description;

        const auto file = home.path() / "board.archive";
        ASSERT_TRUE(FileLocations::writeFileAtomically(file, *data));
        // The path is single-quoted for the shell; printed output containing "$archiver" shows
        // that the envelope key survived conversion.
        auto [status, printed] = runCommand("plistutil -i '" + file.string() + "'");
        EXPECT_EQ(status, 0);
        EXPECT_NE(printed.find("$archiver"), std::string::npos);

        // kBoardClasses supplies the factories for the board's classes; secure coding is required
        // by default, so every class in the graph must be listed there.
        auto decoded = KeyedUnarchiver::unarchivedObject(*data, kBoardClasses, &error);
        ASSERT_TRUE(decoded) << error.description;
        auto back = decoded->objectAs<Board>();
        ASSERT_TRUE(back);
        ASSERT_EQ(back->tags.size(), 2u);
        expectSameTag(back->tags[0], board->tags[0]);
        expectSameTag(back->tags[1], board->tags[1]);
        expectSameTag(back->pinned, board->pinned);
        EXPECT_EQ(back->title, board->title);
        EXPECT_EQ(back->scores, board->scores);
        EXPECT_EQ(back->created, board->created);
        EXPECT_EQ(back->ratio, board->ratio);
        EXPECT_EQ(back->open, board->open);
        EXPECT_EQ(back->serial, board->serial);
        EXPECT_EQ(back->firstNote, "first");
        EXPECT_EQ(back->secondNote, 2);
    }
}

// What other readers of the platform's archives rely on: the envelope, "$null" first, inline
// scalars, and one class entry shared by every object of that class.
TEST(KeyedArchiver, WritesThePlatformArchiveStructure) {
    // The second argument true asks for secure coding; with no Error pointer, failure shows only
    // as an empty result.
    auto data = KeyedArchiver::archivedDataWithRootObject(makeBoard(true), true);
    ASSERT_TRUE(data);
    auto archive = plist::read(*data);
    ASSERT_TRUE(archive);
    // Binary property lists begin with "bplist", so a first byte of 'b' distinguishes the binary
    // form from the XML form, which begins with '<'.
    EXPECT_EQ(data->at(0), 'b');
    EXPECT_EQ((*archive)["$archiver"], Value("NSKeyedArchiver"));
    EXPECT_EQ((*archive)["$version"], Value(100000));
    EXPECT_EQ((*archive)["$top"]["root"]["CF$UID"], Value(1));
    const auto& objects = *(*archive)["$objects"].asArray();
    EXPECT_EQ(objects[0], Value("$null"));

    const Value& board = objects[1];
    EXPECT_EQ(board["serial"], Value(-4));
    EXPECT_EQ(board["open"], Value(true));
    // "$class" holds a UID into "$objects"; integerOr(0) falls back to index 0, the "$null" entry,
    // which would fail the class-name check below rather than index out of range.
    const Value& boardClass = objects.at(board["$class"]["CF$UID"].integerOr(0));
    EXPECT_EQ(boardClass["$classname"], Value("QVBoard"));
    EXPECT_EQ(boardClass["$classes"],
              Value(Value::Array{Value("QVBoard"), Value("QVDocument"), Value("NSObject")}));

    int tagClasses = 0;
    // The board holds several tags, yet exactly one "QVTag" class entry may exist, because every
    // object of a class points at the same entry.
    for (const auto& object : objects) tagClasses += object["$classname"] == Value("QVTag");
    EXPECT_EQ(tagClasses, 1);
    // Dates are separate objects referenced by UID, not inline scalars; the NS.time value must be
    // written exactly as a double.
    const Value& date = objects.at(board["created"]["CF$UID"].integerOr(0));
    EXPECT_EQ(date["NS.time"], Value(712345678.123456));
}

// Encoding under a key other than the default root key works only when the reader is told that key
// through UnarchiveOptions::rootKey.
TEST(KeyedArchiver, CallerChosenTopKeyIsReadThroughRootKey) {
    KeyedArchiver archiver;
    // A KeyedArchiver used directly lets the caller choose the top-level key; encodedData then
    // finishes the archive.
    archiver.encodeObject(makeTag("top", 3), "custom");
    auto data = archiver.encodedData();
    ASSERT_TRUE(data);
    const ArchiveClassList classes = {ArchiveClass::of<Tag>("QVTag")};

    UnarchiveOptions options;
    options.rootKey = "custom";
    auto decoded = KeyedUnarchiver::unarchivedObject(*data, classes, nullptr, options);
    ASSERT_TRUE(decoded && decoded->objectAs<Tag>());
    EXPECT_EQ(decoded->objectAs<Tag>()->name, "top");

    Error error;
    // With default options the reader looks for its own root key, finds nothing under it, and
    // reports a missing value rather than corruption.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(*data, classes, &error));
    EXPECT_EQ(error.code, kCoderValueNotFoundError);
}

// Covers both sides of secure coding: writing an insecure object is refused when secure coding is
// required, and reading one back is refused unless the options relax the requirement.
TEST(KeyedArchiver, ArchiverRequiringSecureCodingRefusesInsecureObjects) {
    auto insecure = std::make_shared<InsecureTag>();
    insecure->name = "x";
    // The insecure tag sits second in an array, after a valid tag, so the check must reach objects
    // nested inside a collection.
    const Archived nested(Archived::Array{Archived(makeTag("fine", 1)), Archived(insecure)});

    Error error;
    // One insecure object fails the whole archive with an invalid-value error in the foundation
    // domain.
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(nested, true, &error));
    EXPECT_EQ(error.domain, kFoundationErrorDomain);
    EXPECT_EQ(error.code, kCoderInvalidValueError);

    // With secure coding off, the same graph archives successfully.
    auto data = KeyedArchiver::archivedDataWithRootObject(nested, false);
    ASSERT_TRUE(data);
    const ArchiveClassList classes = {ArchiveClass::of<Tag>("QVTag"),
                                      ArchiveClass::of<InsecureTag>("QVInsecureTag")};
    // Listing InsecureTag is not enough: by default the reader still requires secure coding and
    // refuses the class.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(*data, classes, &error));
    UnarchiveOptions lenient;
    lenient.requiresSecureCoding = false;
    // Only when requiresSecureCoding is false does the listed insecure class decode.
    EXPECT_TRUE(KeyedUnarchiver::unarchivedObject(*data, classes, &error, lenient));
}

// One row of the table below: the graph to archive, the classes offered to the reader, whether the
// read requires secure coding, and whether it must succeed.
struct ClassCase {
    const char* name;
    Archived root;
    ArchiveClassList classes;
    bool requiresSecureCoding;
    bool accepted;
};

// Checks that the reader makes only classes it is given. A custom class needs a factory from
// ArchiveClass::of; platform(...) lists only a name, which is not enough for a custom class. With
// secure coding off, platform value classes such as arrays and dates decode with an empty list,
// but a custom class still needs a factory.
TEST(KeyedUnarchiver, MakesOnlyListedClasses) {
    // An array holding a string and a date, so the value cases need both the array class and the
    // date class.
    const Archived values(Value(Value::Array{Value("a"), Value(Date::fromReference(1))}));
    const ClassCase cases[] = {
        {"listed custom class", makeTag("t", 1), {ArchiveClass::of<Tag>("QVTag")}, true, true},
        {"custom class off the list", makeTag("t", 1), {ArchiveClass::of<Board>("QVBoard")}, true, false},
        {"custom class off the list, insecure", makeTag("t", 1), {}, false, false},
        {"custom class listed without a factory",
         makeTag("t", 1),
         {ArchiveClass::platform("QVTag")},
         true,
         false},
        {"value classes listed",
         values,
         {ArchiveClass::platform("NSArray"), ArchiveClass::platform("NSDate")},
         true,
         true},
        {"date class missing", values, {ArchiveClass::platform("NSArray")}, true, false},
        {"value classes without secure coding", values, {}, false, true},
    };
    // Every root is archived with secure coding required, so any refusal comes from the reader's
    // class rules, not from the writer.
    for (const auto& c : cases) {
        auto data = KeyedArchiver::archivedDataWithRootObject(c.root, true);
        ASSERT_TRUE(data) << c.name;
        UnarchiveOptions options;
        options.requiresSecureCoding = c.requiresSecureCoding;
        Error error;
        auto decoded = KeyedUnarchiver::unarchivedObject(*data, c.classes, &error, options);
        EXPECT_EQ(decoded.has_value(), c.accepted) << c.name;
        // Every refusal here, whether the class is unlisted, lacks a factory or is refused for
        // security, reports the same read-corrupt code.
        if (!c.accepted) {
            EXPECT_EQ(error.code, kCoderReadCorruptError) << c.name;
        }
    }
}

// A renamed class can still read archives that carry its old name when
// UnarchiveOptions::renamedClasses maps the old name to the new one.
TEST(KeyedUnarchiver, RenamedClassReadsArchiveWrittenUnderItsFormerName) {
    auto former = std::make_shared<FormerTag>();
    former->name = "legacy";
    former->weight = 9;
    auto data = KeyedArchiver::archivedDataWithRootObject(former, true);
    ASSERT_TRUE(data);
    const ArchiveClassList classes = {ArchiveClass::of<Tag>("QVTag")};

    Error error;
    // With no mapping, "QVFormerTag" names no listed class, and the read fails as corrupt.
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(*data, classes, &error));
    EXPECT_EQ(error.code, kCoderReadCorruptError);

    UnarchiveOptions options;
    // Maps the archived name "QVFormerTag" to the listed class "QVTag", whose factory then makes
    // the object.
    options.renamedClasses = {{"QVFormerTag", "QVTag"}};
    auto decoded = KeyedUnarchiver::unarchivedObject(*data, classes, &error, options);
    ASSERT_TRUE(decoded) << error.description;
    auto tag = decoded->objectAs<Tag>();
    ASSERT_TRUE(tag);
    // The object comes from the QVTag factory, so it is a plain Tag and not the FormerTag that was
    // written.
    EXPECT_FALSE(std::dynamic_pointer_cast<FormerTag>(tag));
    EXPECT_EQ(tag->name, "legacy");
    EXPECT_EQ(tag->weight, 9);
}

// One tag referenced three times, twice in tags and once as pinned, must come back as one shared
// instance, not three copies.
TEST(KeyedUnarchiver, SharedObjectDecodesToOneInstance) {
    auto board = makeBoard(false);
    // Both entries and pinned then hold the same shared_ptr, so the archiver writes the tag once
    // and refers to it by UID.
    board->tags = {board->tags[0], board->tags[0]};
    board->pinned = board->tags[0];
    auto data = KeyedArchiver::archivedDataWithRootObject(board, true);
    ASSERT_TRUE(data);
    auto decoded = KeyedUnarchiver::unarchivedObject(*data, kBoardClasses);
    ASSERT_TRUE(decoded);
    auto back = decoded->objectAs<Board>();
    ASSERT_TRUE(back && back->tags.size() == 2);
    // Comparing shared_ptrs checks identity, not equal contents.
    EXPECT_EQ(back->tags[0], back->tags[1]);
    EXPECT_EQ(back->tags[0], back->pinned);
}

// Refers to the next link; archiving a loop of links terminates, reading one back is refused.
class Link : public Codable {
  public:
    std::shared_ptr<Link> next;
    std::string archiveClassName() const override { return "QVLink"; }
    void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeObject(next, "next"); }
    // Decoding next recurses through decodeObjectOfClass, which is how the test below reaches a
    // cycle and long chains.
    bool initWithCoder(KeyedUnarchiver& coder) override {
        next = coder.decodeObjectOfClass<Link>("next");
        return true;
    }
};

// Checks three limits. A two-link loop archives but is refused on reading. A 200-link chain
// archives and reads back. A 100000-link chain is refused when archived, so nothing is written
// that could not be read.
TEST(KeyedUnarchiver, ReferenceCyclesAndRunawayNestingAreErrors) {
    const ArchiveClassList classes = {ArchiveClass::of<Link>("QVLink")};
    auto a = std::make_shared<Link>();
    auto b = std::make_shared<Link>();
    a->next = b;
    b->next = a;
    auto cyclic = KeyedArchiver::archivedDataWithRootObject(a, true);
    // Breaks the a-b ownership loop right after archiving and before any ASSERT can return early,
    // so both links are freed whatever happens.
    b->next.reset();
    ASSERT_TRUE(cyclic);
    Error error;
    EXPECT_FALSE(KeyedUnarchiver::unarchivedObject(*cyclic, classes, &error));
    EXPECT_EQ(error.code, kCoderReadCorruptError);

    // Each chain is built by prepending links, so a length of 200 gives 200 nested "next" levels
    // below the root.
    for (int length : {200, 100000}) {
        auto head = std::make_shared<Link>();
        for (int i = 1; i < length; ++i) {
            auto link = std::make_shared<Link>();
            link->next = std::move(head);
            head = std::move(link);
        }
        auto data = KeyedArchiver::archivedDataWithRootObject(head, true, &error);
        // Only the 200-link chain may be archived; the 100000-link chain must fail in the archiver
        // with the error left in error.
        EXPECT_EQ(data.has_value(), length == 200) << length;
        if (data) {
            EXPECT_TRUE(KeyedUnarchiver::unarchivedObject(*data, classes, &error)) << error.description;
        }
        // Long chains are released iteratively, as the default destructor would recurse.
        while (head) head = std::move(head->next);
    }
}

// What unarchiving would refuse is not archived: a store that saved it could never read it back.
// Text that is not UTF-8 is archived, its stray bytes written as U+FFFD, and reads back.
TEST(KeyedArchiver, RefusesWhatUnarchivingWouldRefuse) {
    // The reader is given only the value classes that the archived arrays, strings and dates need.
    const ArchiveClassList classes = {ArchiveClass::platform("NSString"), ArchiveClass::platform("NSDate"),
                                      ArchiveClass::platform("NSArray")};
    // Wraps a single value in an array, so each case also exercises writing a nested value rather
    // than only a root scalar.
    const auto inArray = [](Value value) { return Archived(Value(Value::Array{std::move(value)})); };
    const struct {
        const char* name;
        Archived root;
        bool archived;
    } cases[] = {
        {"string holding a NUL", inArray(Value(std::string("a\0b", 3))), false},
        {"string of a lone continuation byte", inArray(Value(std::string("a\x80"))), true},
        {"string cut inside a character", inArray(Value(std::string("\xc3"))), true},
        {"date past the year 9999", inArray(Value(Date::fromReference(252423993600.0))), false},
        {"date before distantPast", inArray(Value(Date::fromReference(-63114076801.0))), false},
        {"NaN date", inArray(Value(Date::fromReference(std::nan("")))), false},
        {"text beyond ASCII", inArray(Value(std::string("caf\xc3\xa9 \xf0\x9f\x99\x82"))), true},
        {"last second of 9999", inArray(Value(Date::fromReference(252423993599.0))), true},
        {"distantPast", inArray(Value(Date::fromReference(-63114076800.0))), true},
    };
    // The date bounds are bracketed one second apart: 252423993599 and -63114076800 are archived,
    // 252423993600 and -63114076801 are refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        const auto data = KeyedArchiver::archivedDataWithRootObject(c.root, false, &error);
        // Whether each case is archived is fixed by the table, so a changed rule fails loudly with
        // the archiver's reason.
        ASSERT_EQ(data.has_value(), c.archived) << error.description;
        if (data) {
            EXPECT_TRUE(KeyedUnarchiver::unarchivedObject(*data, classes, &error)) << error.description;
        } else {
            EXPECT_EQ(error.code, kCoderInvalidValueError);
        }
    }
}

// An archive is read by the rule it is written by: dates outside the years 1 to 9999 are damage,
// not values. A string holding a NUL cannot be archived, but reads up to it as libplist reads it.
TEST(KeyedUnarchiver, ImpossibleDatesAreDamageAndANulEndsAString) {
    const ArchiveClassList classes = {ArchiveClass::platform("NSString"), ArchiveClass::platform("NSDate"),
                                      ArchiveClass::platform("NSArray")};
    Error refused;
    // std::string("a\0b", 3) keeps the NUL as a third byte; a plain literal would end at it.
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(std::string("a\0b", 3), false, &refused));
    EXPECT_EQ(refused.code, kCoderInvalidValueError);

    // Bytes the archiver writes, with one part changed as damage would change it.
    auto patched = [](const Archived& root, const Data& from, const Data& to) {
        // Archives the root and overwrites the first match of from with to. If either step fails
        // it returns empty Data, which the ASSERT in the loop catches.
        auto data = KeyedArchiver::archivedDataWithRootObject(root, false);
        if (!data) return Data();
        auto at = std::search(data->begin(), data->end(), from.begin(), from.end());
        // from and to have the same length in every case, so the offsets inside the binary plist
        // stay valid after patching.
        if (at == data->end()) return Data();
        std::copy(to.begin(), to.end(), at);
        return *data;
    };
    // Binary plists store a double as 8 big-endian bytes; memcpy takes its bit pattern, and the
    // loop emits the most significant byte first, for a shift of 56 down to 0.
    auto bigEndian = [](double seconds) {
        uint64_t bits;
        std::memcpy(&bits, &seconds, sizeof bits);
        Data out;
        // Each byte is taken from the top by shift, so the output order does not depend on the
        // host's byte order.
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(bits >> shift));
        return out;
    };
    // 1234.56789 is an arbitrary marker: its eight bytes are unlikely to occur elsewhere in the
    // archive, so the search finds the date itself.
    const Archived date(Value(Value::Array{Value(Date::fromReference(1234.56789))}));
    const struct {
        const char* name;
        Data bytes;
        bool reads;
    } cases[] = {
        {"string holding a NUL", patched("a#b", dataFromString("a#b"), Data{'a', 0, 'b'}), true},
        {"date past the year 9999", patched(date, bigEndian(1234.56789), bigEndian(252423993600.0)), false},
        {"date before distantPast", patched(date, bigEndian(1234.56789), bigEndian(-63114076801.0)), false},
        {"date of 1e300 seconds", patched(date, bigEndian(1234.56789), bigEndian(1e300)), false},
        {"NaN date", patched(date, bigEndian(1234.56789), bigEndian(std::nan(""))), false},
        {"last second of 9999", patched(date, bigEndian(1234.56789), bigEndian(252423993599.0)), true},
        {"distantPast", patched(date, bigEndian(1234.56789), bigEndian(-63114076800.0)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        // An empty result means the patch found nothing to replace; testing it first keeps that
        // case from passing as a refused read.
        ASSERT_FALSE(c.bytes.empty());
        const auto read = KeyedUnarchiver::unarchivedObject(c.bytes, classes, &error);
        EXPECT_EQ(read.has_value(), c.reads) << error.description;
        // Only the NUL case decodes to a string, and it must stop before the NUL: "a" from the
        // bytes a, 0, b.
        if (read && read->value() && read->value()->asString()) {
            EXPECT_EQ(*read->value()->asString(), "a");
        }
        if (!c.reads) {
            EXPECT_EQ(error.code, kCoderReadCorruptError);
        }
    }
}

// Text that is not UTF-8 is archived with U+FFFD for each stray byte and reads back so; an archive
// that libplist's writer once made of such text, a UTF-16 NUL inside it, still reads.
TEST(KeyedUnarchiver, TextThatIsNotUtf8ReadsBackAsItWasWritten) {
    const ArchiveClassList classes = {ArchiveClass::platform("NSString")};
    // \xC0 and \x80 are each invalid as UTF-8, and a lone \xE9 is an unfinished sequence, so there
    // are three stray bytes in all.
    const std::string text = "\xC0\x80 caf\xE9";
    const auto archived = KeyedArchiver::archivedDataWithRootObject(Archived(Value(text)), false);
    ASSERT_TRUE(archived);
    Error error;
    const auto read = KeyedUnarchiver::unarchivedObject(*archived, classes, &error);
    ASSERT_TRUE(read && read->value() && read->value()->asString()) << error.description;
    // Each stray byte becomes EF BF BD, the UTF-8 encoding of U+FFFD: two for \xC0\x80 and one for
    // the byte that followed "caf".
    EXPECT_EQ(*read->value()->asString(), "\xEF\xBF\xBD\xEF\xBF\xBD caf\xEF\xBF\xBD");

    // Archives "Xabc" only so that its string node can be found in the tree and replaced through
    // libplist.
    const auto placeholder = KeyedArchiver::archivedDataWithRootObject(Archived(Value("Xabc")), false);
    ASSERT_TRUE(placeholder);
    const plist::tree::Node tree = plist::tree::parse(*placeholder, nullptr);
    ASSERT_TRUE(tree);
    // Walks the "$objects" array of the parsed tree and replaces the placeholder string node in
    // place.
    plist_t objects = plist_dict_get_item(tree.get(), "$objects");
    for (plist_t item : plist::tree::arrayItems(objects)) {
        uint64_t length = 0;
        const char* chars =
            plist_get_node_type(item) == PLIST_STRING ? plist_get_string_ptr(item, &length) : nullptr;
        // The literal is split after \x80 because a hex escape would otherwise consume the
        // following a, b and c as hex digits.
        if (chars && std::string_view(chars, length) == "Xabc")
            plist_set_string_val(item,
                                 "\xC0\x80"
                                 "abc");
    }
    // Serializing through libplist writes the replaced text the way libplist's own writer does,
    // which this archiver avoids.
    const auto libplistWritten = plist::tree::serialize(tree.get(), plist::tree::Form::Binary);
    ASSERT_TRUE(libplistWritten);
    // Finding this byte sequence in the output confirms the serialized archive contains the UTF-16
    // NUL that the comment above describes.
    const Data utf16Nul = {0x64, 0, 0, 0, 'a', 0, 'b', 0, 'c'};
    ASSERT_NE(std::search(libplistWritten->begin(), libplistWritten->end(), utf16Nul.begin(), utf16Nul.end()),
              libplistWritten->end());
    const auto old = KeyedUnarchiver::unarchivedObject(*libplistWritten, classes, &error);
    ASSERT_TRUE(old && old->value() && old->value()->asString()) << error.description;
    // The NUL comes first, so the string reads back as empty, ending at the NUL as the earlier
    // test's rule requires.
    EXPECT_EQ(*old->value()->asString(), "");
}

}  // namespace
