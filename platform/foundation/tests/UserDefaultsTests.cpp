/*
 * Tests UserDefaults persistence, each test inside a TestHome that gives it its own home folder.
 * It covers a value written by a child process and read by the parent, typed getters, skipping
 * writes when nothing changes, and holding writes until the last hold ends. It also checks that
 * damaged files are kept aside under a ".corrupt-" name and that an unwritable folder is reported
 * once. Later tests check NotificationCenter order and sender filtering, the registered main
 * Bundle and languages from LANGUAGE and LANG, and that FileLocations keeps each folder below the
 * test home. resetStandardUserDefaults is called so the next suite lookup reads the file again.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "platform/dispatch/Clock.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/HandMadePlist.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/EnvironmentOverride.h"

namespace fs = std::filesystem;

namespace {

std::string selfPath() {
    // /proc/self/exe names the running test binary on Linux, so a test can launch it again.
    return fs::read_symlink("/proc/self/exe").string();
}

// Runs only as the second process of WrittenByOneProcessReadByAnother.
TEST(UserDefaults, ChildWriter) {
    // Normal runs skip this test; it writes only when the parent sets QUORVANE_CHILD_WRITE.
    if (!std::getenv("QUORVANE_CHILD_WRITE")) GTEST_SKIP() << "runs as a child process only";
    auto defaults = UserDefaults::suite("shared.suite");
    defaults->setObject("from the child", "greeting");
    defaults->setObject(Dictionary{{"n", 42}, {"list", Value::Array{1, 2}}}, "nested");
}

TEST(UserDefaults, WrittenByOneProcessReadByAnother) {
    TestHome home;
    // The child runs only ChildWriter, with its output discarded; std::system returns 0 only when
    // the child exited successfully.
    std::string command =
        "QUORVANE_CHILD_WRITE=1 " + selfPath() + " --gtest_filter=UserDefaults.ChildWriter >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // This suite is opened after the child has exited, so it can hold the child's values only by
    // reading them from the file.
    auto defaults = UserDefaults::suite("shared.suite");
    EXPECT_EQ(defaults->stringForKey("greeting"), "from the child");
    EXPECT_EQ(defaults->dictionaryForKey("nested")->find("n")->asInteger(), 42);
}

TEST(UserDefaults, TypedAccessAndRemoval) {
    // The standard suite is named after the bundle identifier the TestHome is given.
    TestHome home(std::make_shared<Bundle>(Dictionary{{"CFBundleIdentifier", "org.example.tool"}}));
    auto defaults = UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults->suiteName(), Bundle::mainBundle()->bundleIdentifier());
    defaults->setObject(true, "flag");
    defaults->setObject(7, "count");
    defaults->setObject(dataFromString("xyz"), "blob");
    EXPECT_TRUE(defaults->boolForKey("flag"));
    EXPECT_EQ(defaults->integerForKey("count"), 7);
    EXPECT_EQ(defaults->dataForKey("blob"), dataFromString("xyz"));
    // Typed getters do not convert, so an integer read as a string gives nothing.
    EXPECT_FALSE(defaults->stringForKey("count"));
    // Storing an empty Value removes the key just as removeObjectForKey does, so only "blob" is
    // left.
    defaults->setObject(Value(), "flag");
    defaults->removeObjectForKey("count");
    EXPECT_EQ(defaults->dictionaryRepresentation().keys(), std::vector<std::string>{"blob"});

    // After the reset the standard instance is built again, so the blob must come back from the
    // file.
    UserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(UserDefaults::standardUserDefaults()->dataForKey("blob"), dataFromString("xyz"));
}

// Every write replaces the file by a new one, so its inode tells whether a change was written.
TEST(UserDefaults, StoringTheValueAKeyHoldsWritesNothingAndAnyChangeIsWritten) {
    TestHome home;
    auto defaults = UserDefaults::suite("rewrite.suite");
    defaults->setObject(Dictionary{{"n", 1}}, "nested");
    defaults->setObject(3, "count");
    const fs::path file = FileLocations::preferencesDirectory() / "rewrite.suite.plist";
    // Gives 0 when the file cannot be stat'ed, so a missing file fails the check below.
    auto inode = [&] {
        struct stat status {};
        return ::stat(file.c_str(), &status) == 0 ? status.st_ino : ino_t{0};
    };
    const ino_t written = inode();
    ASSERT_NE(written, ino_t{0});
    // Both values equal what the keys already hold, so the inode must stay the same.
    defaults->setObject(Dictionary{{"n", 1}}, "nested");
    defaults->setObject(3, "count");
    EXPECT_EQ(inode(), written);

    struct Change {
        Value value;
        const char* key;
    };
    // The same number as a real is another value in the file.
    for (const auto& change : {Change{3.0, "count"}, Change{Dictionary{{"n", 2}}, "nested"}}) {
        const ino_t before = inode();
        defaults->setObject(change.value, change.key);
        EXPECT_NE(inode(), before) << change.key;
    }
    UserDefaults::resetStandardUserDefaults();
    // Reading back after the reset shows that the real was written to the file.
    EXPECT_TRUE(UserDefaults::suite("rewrite.suite")->objectForKey("count")->isReal());
}

// A launch changes several settings one after another: while held, none reaches the file and
// every read sees them; the last hold to end writes them all, and synchronize writes at any time.
TEST(UserDefaults, HeldWritesReachTheFileOnceTheLastHoldEnds) {
    TestHome home;
    auto defaults = UserDefaults::suite("held.suite");
    const fs::path file = FileLocations::preferencesDirectory() / "held.suite.plist";
    // What the file holds, read by a second instance, as key=value in key order.
    auto stored = [] {
        std::map<std::string, std::string> values;
        for (const auto& [key, value] : UserDefaults("held.suite").dictionaryRepresentation())
            values[key] = json::write(value);
        return values;
    };
    using Stored = std::map<std::string, std::string>;
    {
        // Holds nest, so the end of the inner hold writes nothing while the outer one is still
        // held.
        UserDefaults::HeldWrites outer(defaults);
        {
            UserDefaults::HeldWrites inner(defaults);
            defaults->setObject(1, "first");
            defaults->setObject("two", "second");
        }
        defaults->removeObjectForKey("first");
        defaults->setObject(3, "third");
        EXPECT_EQ(defaults->integerForKey("third"), 3);
        // Reads during the hold see every change, yet no file exists yet.
        EXPECT_FALSE(fs::exists(file));
    }
    // The one write at the end holds the final state: "first" was set and removed before anything
    // reached disk.
    EXPECT_EQ(stored(), (Stored{{"second", "\"two\""}, {"third", "3"}}));

    {
        UserDefaults::HeldWrites held(defaults);
        defaults->setObject(4, "fourth");
        EXPECT_FALSE(stored().contains("fourth"));
        // synchronize writes at once even while a hold is active, and returns true when the write
        // succeeds.
        EXPECT_TRUE(defaults->synchronize());
        EXPECT_EQ(stored(), (Stored{{"fourth", "4"}, {"second", "\"two\""}, {"third", "3"}}));
    }
}

// Lists the copies moved aside for a file, sorted so results do not depend on directory order.
std::vector<fs::path> keptAside(const fs::path& dir, const std::string& file) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(file + ".corrupt-")) kept.push_back(entry.path());
    std::sort(kept.begin(), kept.end());
    return kept;
}

// Writes raw bytes with no text conversion, for the binary property lists below.
void writeBytes(const fs::path& file, const Data& bytes) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Settings written by another program (Python's plistlib) with a NUL inside one string: that string
// reads up to the NUL, and every other value, the stored spaces and the install id among them, stays
// and is written back with the next change.
TEST(UserDefaults, AStringHoldingANulCostsNoOtherSetting) {
    TestHome home;
    const fs::path dir = FileLocations::preferencesDirectory();
    fs::create_directories(dir);
    // The fixture comes from QUORVANE_TEST_FIXTURES and is placed where the "edited" suite looks
    // for its file.
    fs::copy_file(fs::path(QUORVANE_TEST_FIXTURES) / "settings-edited-by-hand.plist", dir / "edited.plist");
    auto expectEveryValue = [](const UserDefaults& defaults) {
        const auto spaces = defaults.dataForKey("workspaceKey");
        ASSERT_TRUE(spaces);
        // The stored spaces come back as 739 bytes of data.
        EXPECT_EQ(spaces->size(), 739u);
        EXPECT_EQ(defaults.stringForKey("DZDudIzizozInstallId"), "6B1E9C3A-4F2D-4E8B-9A71-3C5D2E8F1A04");
        EXPECT_TRUE(defaults.boolForKey("firstLaunch"));
        const auto resize = defaults.dataForKey("resizeShortcutKey");
        ASSERT_TRUE(resize);
        // resizeShortcutKey holds an encoded property list, which must still decode to a one-entry
        // dictionary.
        EXPECT_EQ(plist::read(*resize), Value(Dictionary{{"key", Value(1048576)}}));
        EXPECT_EQ(defaults.stringForKey("note"), "edited");
    };
    expectEveryValue(*UserDefaults::suite("edited"));
    // The file counted as readable despite the NUL, so nothing was moved aside.
    EXPECT_TRUE(keptAside(dir, "edited.plist").empty());

    // This change makes the suite write its file; after the reset every original value must still
    // be there beside the new key.
    UserDefaults::suite("edited")->setObject("changed", "other");
    UserDefaults::resetStandardUserDefaults();
    expectEveryValue(*UserDefaults::suite("edited"));
    EXPECT_EQ(UserDefaults::suite("edited")->stringForKey("other"), "changed");
}

// Whatever sits at the suite's path, if it is no readable settings file it is kept aside, the
// suite starts empty, and the next change writes a fresh file.
TEST(UserDefaults, CorruptFileIsKeptAsideAndTheSuiteReadsEmpty) {
    // Each case leaves something at the suite's path that is no readable settings file: plain
    // text, a directory, a FIFO, a file one byte past kDefaultReadLimit, or a small binary list
    // that expands into a huge number of objects.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> damage;
    } cases[] = {
        {"not a property list", [](const fs::path& f) { std::ofstream(f) << "this is not a property list"; }},
        {"a directory", [](const fs::path& f) { fs::create_directories(f / "inside"); }},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
        {"oversized",
         [](const fs::path& f) {
             std::ofstream(f) << "x";
             fs::resize_file(f, FileLocations::kDefaultReadLimit + 1);
         }},
        {"154 bytes that expand to 2^28 objects",
         [](const fs::path& f) { writeBytes(f, expandingPlist(28, {0x09})); }},
        {"169 bytes that expand to 2^31 objects",
         [](const fs::path& f) {
             writeBytes(f, expandingPlist(31, {0x53, 'a', 'b', 'c'}));
         }},
    };
    for (const auto& c : cases) {
        // A fresh TestHome for each case keeps copies from earlier cases out of this case's count.
        TestHome home;
        fs::path dir = FileLocations::preferencesDirectory();
        fs::create_directories(dir);
        c.damage(dir / "broken.plist");
        auto defaults = UserDefaults::suite("broken");
        EXPECT_TRUE(defaults->dictionaryRepresentation().empty()) << c.name;
        // Exactly one copy is kept aside for each damaged file.
        EXPECT_EQ(keptAside(dir, "broken.plist").size(), 1u) << c.name;
        // The fresh value must reach a new file and survive the reset.
        defaults->setObject("fresh", "key");
        UserDefaults::resetStandardUserDefaults();
        EXPECT_EQ(UserDefaults::suite("broken")->stringForKey("key"), "fresh") << c.name;
    }
}

// The clock may stand still (or be set back): a later damaged file never replaces an earlier copy.
TEST(UserDefaults, EveryDamagedFileKeepsItsOwnCopy) {
    TestHome home;
    // The manual clock stands still between runs, so the copies must get distinct names without
    // relying on the time.
    ScopedManualClock clock;
    fs::path dir = FileLocations::preferencesDirectory();
    fs::create_directories(dir);
    for (int run = 1; run <= 3; ++run) {
        std::ofstream(dir / "broken.plist") << "damage " << run;
        // The reset makes each run read the newly damaged file again.
        UserDefaults::resetStandardUserDefaults();
        EXPECT_TRUE(UserDefaults::suite("broken")->dictionaryRepresentation().empty());
    }
    std::vector<std::string> copies;
    for (const auto& kept : keptAside(dir, "broken.plist"))
        copies.push_back(stringFromData(*FileLocations::readFile(kept)));
    std::sort(copies.begin(), copies.end());
    // Three different copies show that no run overwrote an earlier one.
    EXPECT_EQ(copies, (std::vector<std::string>{"damage 1", "damage 2", "damage 3"}));
}

// A name so long that no ".corrupt-" name fits beside it makes moving aside fail, as a read-only
// folder would: the report says so, and the damaged file is never written over.
TEST(UserDefaults, DamagedFileThatCannotBeMovedAsideIsLeftUntouched) {
    TestHome home;
    // 235 characters plus ".plist" make a 241-byte name, so once ".corrupt-" and its suffix are
    // added no name fits and the rename fails.
    const std::string suite(235, 's');
    fs::path dir = FileLocations::preferencesDirectory();
    fs::create_directories(dir);
    const fs::path file = dir / (suite + ".plist");
    std::ofstream(file) << "damaged";

    testing::internal::CaptureStderr();
    auto defaults = UserDefaults::suite(suite);
    // The change stays in memory, and the damaged file must not be written over.
    defaults->setObject("kept in memory", "key");
    const std::string report = testing::internal::GetCapturedStderr();

    EXPECT_EQ(defaults->stringForKey("key"), "kept in memory");
    EXPECT_EQ(stringFromData(*FileLocations::readFile(file)), "damaged");
    EXPECT_TRUE(keptAside(dir, suite + ".plist").empty());
    // The report names the file and never says it was moved aside.
    EXPECT_NE(report.find(file.string()), std::string::npos) << report;
    EXPECT_EQ(report.find("moved aside to"), std::string::npos) << report;
}

// Settings that cannot be written (a file where their folder belongs, a full or read-only disk)
// stay in memory; the user is told once which file and why, however many changes follow.
TEST(UserDefaults, AFileThatCannotBeWrittenIsNamedOnceWithTheReason) {
    TestHome home;
    const fs::path dir = FileLocations::preferencesDirectory();
    fs::create_directories(dir.parent_path());
    // A regular file stands where the preferences folder belongs, so creating the suite's file
    // fails with "Not a directory".
    std::ofstream(dir) << "a file where the folder belongs";

    testing::internal::CaptureStderr();
    auto defaults = UserDefaults::suite("unwritable");
    // Twenty failed writes must still produce a report of exactly one line.
    for (int64_t i = 0; i < 20; ++i) defaults->setObject(Value(i), "count");
    // synchronize reports the failed write by returning false.
    EXPECT_FALSE(defaults->synchronize());
    const std::string report = testing::internal::GetCapturedStderr();

    // The last value, 19, is kept in memory.
    EXPECT_EQ(defaults->integerForKey("count"), 19);
    EXPECT_EQ(report,
              "UserDefaults: could not write " + (dir / "unwritable.plist").string() + ": Not a directory\n");
}

TEST(NotificationCenter, DeliversInRegistrationOrderFilteredBySender) {
    // The default center is shared, so each observer added here is removed at the end to keep it
    // from seeing later posts.
    auto& center = NotificationCenter::defaultCenter();
    std::vector<std::string> seen;
    int sender = 0, other = 0;
    auto t1 = center.addObserver("n", [&](const Notification&) { seen.push_back("first"); });
    // The second observer hears only posts whose sender is &sender.
    auto t2 = center.addObserver(
        "n", [&](const Notification& n) { seen.push_back("second " + n.userInfo["k"].stringOr("")); },
        &sender);
    auto t3 = center.addObserver("other", [&](const Notification&) { seen.push_back("wrong name"); });
    center.post("n", &sender, Dictionary{{"k", "v"}});
    center.post("n", &other);
    center.removeObserver(t1);
    center.post("n", &sender);
    // The first post reaches both observers with k=v, and the post from &other reaches only the
    // unfiltered "first". Once t1 is removed, the third post reaches only t2, and its missing "k"
    // gives "" through stringOr, hence "second ".
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second v", "first", "second "}));
    center.removeObserver(t2);
    center.removeObserver(t3);
}

// The platform knows no application: a program registers its own bundle.
TEST(Bundle, InfoFromTheRegisteredBundleAndLanguagesFromTheEnvironment) {
    TestHome home;
    // The TestHome starts with no registered bundle, so the info is empty and the identifier is
    // "".
    EXPECT_TRUE(Bundle::mainBundle()->infoDictionary().empty());
    EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), "");
    Bundle::setMainBundle(std::make_shared<Bundle>(
        Dictionary{{"CFBundleIdentifier", "org.example.tool"}, {"CFBundleShortVersionString", "1.0.0"}}));
    EXPECT_EQ(Bundle::mainBundle()->bundleIdentifier(), "org.example.tool");
    EXPECT_EQ(Bundle::mainBundle()->shortVersion(), "1.0.0");

    EnvironmentOverride environment;
    environment.set("LANGUAGE", "de_DE:fr");
    environment.set("LANG", "en_US.UTF-8");
    // The colon-separated list in LANGUAGE comes first, then LANG; underscores become hyphens and
    // the ".UTF-8" encoding is dropped.
    EXPECT_EQ(Bundle::preferredLanguages(), (std::vector<std::string>{"de-DE", "fr", "en-US"}));
    environment.set("LANGUAGE", nullptr);
    environment.set("LANG", "C");
    // With LANGUAGE unset and LANG set to C, the list falls back to "en".
    EXPECT_EQ(Bundle::preferredLanguages(), std::vector<std::string>{"en"});
}

TEST(FileLocations, EverythingLivesBelowQuorvaneHome) {
    TestHome home;
    for (auto dir : {FileLocations::preferencesDirectory(), FileLocations::applicationSupportDirectory(),
                     FileLocations::cachesDirectory(), FileLocations::temporaryDirectory()})
        EXPECT_TRUE(dir.string().starts_with(home.path().string())) << dir;
    fs::path file = home.path() / "a" / "b.bin";
    // Writing twice creates the missing folder "a" and then replaces the file.
    ASSERT_TRUE(FileLocations::writeFileAtomically(file, dataFromString("one")));
    ASSERT_TRUE(FileLocations::writeFileAtomically(file, dataFromString("two")));
    EXPECT_EQ(FileLocations::readFile(file), dataFromString("two"));
    // Only the file itself remains in its folder, so the atomic writes leave no temporary files
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
