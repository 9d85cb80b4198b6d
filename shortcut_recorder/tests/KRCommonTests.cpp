/*
 * Tests how the shortcut recorder finds its resource bundle, localized strings and images, and how
 * KR_isEqual lets the more derived KRClass in an ancestor chain decide equality. The resource
 * tests steer the lookup through environment variables: with no QUORVANE_RESOURCES value the
 * bundle is expected beside the running executable, and pointing it at a fresh directory makes
 * that directory's bundle win, while LANGUAGE picks the .lproj table. The missing-bundle case
 * needs a process with no bundle anywhere, so a copy of this binary is placed in an empty
 * directory and rerun filtered to a child test that only runs when KR_RESOURCES_CHILD is set. The
 * equality tests build a small static tree of class descriptors and check which descriptor's
 * comparison function answers.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>

#include "platform/foundation/Exception.h"
#include "platform/foundation/PropertyList.h"
#include "shortcut_recorder/KRCommon.h"
#include "shortcut_recorder/KRKeyCodeTransformer.h"
#include "shortcut_recorder/KRModifierFlagsTransformer.h"
#include "testing/ChildProcess.h"
#include "testing/EnvironmentOverride.h"

namespace {

// Makes a new directory under QUORVANE_TEST_TMP, or under the system temp directory when that
// variable is unset, named with the prefix plus a random number so repeated or parallel runs don't
// share one; create_directories also makes any missing parents.
std::filesystem::path freshDirectory(const std::string& name) {
    const char* base = std::getenv("QUORVANE_TEST_TMP");
    std::random_device random;
    auto dir = std::filesystem::path(base ? base : std::filesystem::temp_directory_path().c_str()) /
               (name + "-" + std::to_string(random()));
    std::filesystem::create_directories(dir);
    return dir;
}

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    // Opens in binary mode so the text is written byte for byte; the temporary stream is flushed
    // and closed at the end of the statement, before the next write or lookup reads the file.
    std::ofstream(file, std::ios::binary) << text;
}

TEST(KRResources, TheBundleIsFoundBesideTheLibrarysCode) {
    EnvironmentOverride environment;
    // With no QUORVANE_RESOURCES value, the lookup falls back to the bundle beside the test
    // executable, which the parent-path check below confirms.
    environment.set("QUORVANE_RESOURCES", nullptr);
    environment.set("LANGUAGE", "en");
    auto bundle = KRResourceBundle();
    EXPECT_EQ(bundle->bundlePath().filename(), "KeyRecorder_KeyRecorder.bundle");
    EXPECT_EQ(bundle->bundlePath().parent_path(), std::filesystem::canonical("/proc/self/exe").parent_path());
    EXPECT_FALSE(bundle->buildVersion().empty());
    // In English each of these keys maps to text equal to the key itself, so the lookup returns it
    // unchanged; an unknown key also comes back as itself, while an unknown image gives nullptr
    // rather than raising.
    for (const char* key :
         {"Command-", "Option-", "Control-", "Shift-", "Control", "Option", "Shift", "Command", "-", "Space"})
        EXPECT_EQ(KRLocalizedString(key), key);
    EXPECT_EQ(KRLocalizedString("No such key"), "No such key");
    EXPECT_EQ(KRImage("no-such-image"), nullptr);
}

TEST(KRResources, TheProgramsResourcesComeFirst) {
    auto resources = freshDirectory("resources");
    auto bundle = resources / "KeyRecorder_KeyRecorder.bundle";
    // A minimal bundle holding an English strings plist that maps Space to Main Space, and a 12 by
    // 8 SVG image.
    writeText(bundle / "en.lproj" / "KeyRecorder.strings",
              R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
              R"(<key>Space</key><string>Main Space</string></dict></plist>)");
    writeText(bundle / "badge.svg",
              R"(<svg xmlns="http://www.w3.org/2000/svg" width="12" height="8"></svg>)");
    EnvironmentOverride environment;
    // Points the resource lookup at the fresh directory, whose bundle then takes precedence over
    // the one beside the executable.
    environment.set("QUORVANE_RESOURCES", resources.c_str());
    environment.set("LANGUAGE", "en");

    EXPECT_EQ(KRLocalizedString("Space"), "Main Space");
    auto image = KRImage("badge");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size().width, 12);
    // Key code 49 is the Space key, so its literal must come from this directory's table too: the
    // transformer reads names through the same lookup.
    EXPECT_EQ(KRLiteralKeyCodeTransformer::sharedTransformer()->literalForKeyCode(
                  49, 0, 0, NSUserInterfaceLayoutDirection::LeftToRight),
              "Main Space");
    std::filesystem::remove_all(resources);
}

// Runs only as the child of WithoutTheBundleEveryLookupRaises, from a copy of this binary in a
// directory that holds no bundle.
TEST(KRResourcesChild, EveryLookupRaises) {
    // Skipped in normal runs; only the parent test sets KR_RESOURCES_CHILD, in the environment it
    // gives the copied binary.
    if (!std::getenv("KR_RESOURCES_CHILD")) GTEST_SKIP() << "runs as a child process only";
    // Each lambda reaches the bundle by a different path: directly, through strings, images, and
    // through both shared transformers. Each must throw an Exception with the same reason; one
    // that returns normally is recorded as a failure and the loop still goes on to the rest.
    const std::function<void()> lookups[] = {
        [] { KRResourceBundle(); },
        [] { KRLocalizedString("Space"); },
        [] { KRImage("badge"); },
        [] {
            KRLiteralKeyCodeTransformer::sharedTransformer()->literalForKeyCode(
                49, 0, 0, NSUserInterfaceLayoutDirection::LeftToRight);
        },
        [] {
            KRLiteralModifierFlagsTransformer::sharedTransformer()->transformedValue(
                AnyObject(Value(0x20000)));
        },
    };
    for (const auto& lookup : lookups) {
        try {
            lookup();
            ADD_FAILURE() << "a lookup did not raise";
        } catch (const Exception& e) {
            EXPECT_EQ(e.reason(), "unable to find bundle named KeyRecorder_KeyRecorder");
        }
    }
}

// Copies the running binary into a directory that holds only an empty Resources folder, then runs
// just the child test there with KR_RESOURCES_CHILD set and QUORVANE_RESOURCES empty, so no bundle
// can be found.
TEST(KRResources, WithoutTheBundleEveryLookupRaises) {
    auto dir = freshDirectory("no-bundle");
    auto copy = dir / "shortcut_recorder_tests";
    std::filesystem::copy_file("/proc/self/exe", copy);
    std::filesystem::create_directories(dir / "Resources");
    const pid_t child =
        spawnChild({copy.string(), "--gtest_filter=KRResourcesChild.EveryLookupRaises"},
                   {.environment = {"KR_RESOURCES_CHILD=1", "QUORVANE_RESOURCES="}, .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    // The child's failures reach the parent only through its exit status; an empty optional from
    // waitForChild, death by a signal or a nonzero exit code all fail this check.
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    std::filesystem::remove_all(dir);
}

// A small class tree: Derived overrides the comparison, the siblings inherit Base's until one
// gets its own; Stranger shares no ancestor.
struct Object {
    virtual ~Object() = default;
    // KR_isEqual reads this descriptor to decide which comparison function applies to a pair of
    // instances.
    virtual const KRClass<Object>& objectClass() const = 0;
    int id = 0;
    bool isEqual(const Object* other) const;
};
bool compareIDs(const Object& a, const Object& b) {
    return a.id == b.id;
}
bool neverEqual(const Object&, const Object&) {
    return false;
}
bool alwaysEqual(const Object&, const Object&) {
    return true;
}
// Each KRClass pairs a parent descriptor, nullptr for a root, with a comparison. kDerived
// overrides with alwaysEqual; the siblings repeat Base's compareIDs, which the tests treat as not
// overriding; siblingB is mutable so a test can swap its comparison; kStranger is a separate root.
const KRClass<Object> kBase{nullptr, &compareIDs};
const KRClass<Object> kDerived{&kBase, &alwaysEqual};
const KRClass<Object> kSiblingA{&kBase, &compareIDs};
KRClass<Object> siblingB{&kBase, &compareIDs};
const KRClass<Object> kStranger{nullptr, &compareIDs};

struct Instance : Object {
    // Keeps a reference to the descriptor, which must outlive the instance; the descriptors here
    // all have static storage.
    Instance(const KRClass<Object>& cls, int identifier) : cls(cls) { id = identifier; }
    const KRClass<Object>& objectClass() const override { return cls; }
    const KRClass<Object>& cls;
};
// Every comparison in these tests is rooted at kBase: KR_isEqual gets the receiver, the possibly
// null argument and the ancestor the receiver must descend from.
bool Object::isEqual(const Object* other) const {
    return KR_isEqual(*this, other, kBase);
}

TEST(KRCooperativeEquality, TheMoreDerivedClassDecides) {
    Instance base(kBase, 1), derived(kDerived, 2), otherBase(kBase, 1);
    EXPECT_TRUE(base.isEqual(&base));
    // A null argument compares unequal rather than raising.
    EXPECT_FALSE(base.isEqual(nullptr));
    EXPECT_TRUE(base.isEqual(&otherBase));
    EXPECT_TRUE(base.isEqual(&derived));  // Derived's comparison answers, in both directions
    EXPECT_TRUE(derived.isEqual(&base));
    Instance stranger(kStranger, 1);
    // kStranger does not descend from kBase, so the argument compares unequal; only a receiver
    // outside the ancestor raises, as a later test shows.
    EXPECT_FALSE(base.isEqual(&stranger));
}

TEST(KRCooperativeEquality, SiblingsCompareByTheAncestorWhileNeitherOverrides) {
    Instance a(kSiblingA, 3), b(siblingB, 3), c(siblingB, 4);
    EXPECT_TRUE(a.isEqual(&b));
    EXPECT_TRUE(b.isEqual(&a));
    EXPECT_FALSE(a.isEqual(&c));
    // Once siblingB has its own comparison the siblings stop agreeing and compare unequal in both
    // directions, even with alwaysEqual; swapping in neverEqual then shows the result does not
    // come from B's function.
    siblingB.comparison = &alwaysEqual;
    EXPECT_FALSE(a.isEqual(&b));
    EXPECT_FALSE(b.isEqual(&a));
    siblingB.comparison = &neverEqual;
    EXPECT_FALSE(b.isEqual(&a));
    // Restores the shared global descriptor so any later test sees the inherited comparison again.
    siblingB.comparison = &compareIDs;
}

TEST(KRCooperativeEquality, AReceiverOutsideTheAncestorIsAProgrammingError) {
    Instance stranger(kStranger, 1), sibling(kSiblingA, 1);
    try {
        // The receiver, not the argument, must descend from the given ancestor; breaking that
        // raises NSInternalInconsistencyException with the reason checked below.
        KR_isEqual<Object>(stranger, &sibling, kBase);
        FAIL() << "did not raise";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), NSInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "Receiver must be an instance of the specified ancestor.");
    }
}

// A text the library shows in English is there in German too, so no German user meets English.
TEST(KRResources, EveryEnglishTextHasAGermanOne) {
    EnvironmentOverride environment;
    environment.set("QUORVANE_RESOURCES", nullptr);
    // Reads one language's strings file straight from the bundle as a property list; a missing or
    // non-dictionary file records a failure and yields an empty dictionary, so the checks below
    // fail instead of dereferencing nothing.
    auto table = [](const char* language) {
        auto file =
            KRResourceBundle()->bundlePath() / (std::string(language) + ".lproj") / "KeyRecorder.strings";
        std::ifstream in(file, std::ios::binary);
        Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto read = plist::read(bytes);
        EXPECT_TRUE(read && read->isDictionary()) << file;
        return read && read->isDictionary() ? *read->asDictionary() : Dictionary{};
    };
    auto english = table("en"), german = table("de");
    EXPECT_FALSE(english.empty());
    // Every English key needs a non-empty German string; the size check afterwards rules out
    // German keys that English lacks.
    for (const auto& [key, text] : english) {
        const Value* translated = german.find(key);
        ASSERT_TRUE(translated) << key;
        EXPECT_FALSE(translated->stringOr("").empty()) << key;
    }
    EXPECT_EQ(german.size(), english.size());
}

}  // namespace
