/*
 * Tests Bundle against a bundle directory built under a temporary home. The tests cover opening
 * and caching by path, resource lookup, preferred languages taken from the locale variables,
 * localized strings with their fallbacks, where the main bundle and its resources are found, and
 * the per-app record of the first run's version. The fixture writes an Info.plist, English and
 * German string tables, a French table that is not a property list, and a plain resource. It then
 * unsets the locale variables so each test starts from a known locale.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/EnvironmentOverride.h"

namespace {

void writeText(const std::filesystem::path& file, const std::string& text) {
    // Creating the parent directories lets callers write nested paths such as
    // en.lproj/Table.strings in one step.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

void writePlist(const std::filesystem::path& file, const Value& value) {
    auto bytes = plist::write(value, plist::Format::XML);
    // Inside a void helper a failed ASSERT returns only from the helper, so the fixture's
    // constructor carries on with that file missing.
    ASSERT_TRUE(bytes);
    writeText(file, std::string(bytes->begin(), bytes->end()));
}

class BundleOnDisk : public testing::Test {
  protected:
    BundleOnDisk() {
        root = home.path() / "Lib.bundle";
        writePlist(root / "Info.plist",
                   Dictionary{{"CFBundleVersion", "7"}, {"CFBundleDevelopmentRegion", "en"}});
        writePlist(root / "en.lproj" / "Table.strings",
                   Dictionary{{"Space", "Space"}, {"Only", "English only"}});
        // The German table has no "Only", so looking it up must fall back to the development
        // region's table.
        writePlist(root / "de.lproj" / "Table.strings", Dictionary{{"Space", "Leertaste"}});
        // Plain text where a property list is expected; the tests count on this table reading as
        // having no entries.
        writeText(root / "fr.lproj" / "Table.strings", "not a property list");
        writeText(root / "style.json", "{}");
        environment.set("LC_ALL", nullptr);
        environment.set("LC_MESSAGES", nullptr);
        // LANGUAGE is left alone here; each test that needs it sets it itself.
        environment.set("LANG", nullptr);
    }

    TestHome home;
    EnvironmentOverride environment;
    std::filesystem::path root;
};

TEST_F(BundleOnDisk, OpensADirectoryOnceAndReadsItsInfo) {
    auto bundle = Bundle::bundleWithPath(root);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->buildVersion(), "7");
    // In a directory bundle the resources sit at its root, so both paths are the same.
    EXPECT_EQ(bundle->bundlePath(), bundle->resourcePath());
    // The same directory written with "." and a trailing separator returns the same cached
    // pointer.
    EXPECT_EQ(Bundle::bundleWithPath(root / "." / ""), bundle);
    EXPECT_EQ(Bundle::bundleWithPath(home.path() / "Missing.bundle"), nullptr);
    EXPECT_EQ(Bundle::bundleWithPath(root / "style.json"), nullptr);
    EXPECT_EQ(bundle->pathForResource("style", "json"), root / "style.json");
    EXPECT_EQ(bundle->pathForResource("style", "png"), std::nullopt);
    // A name that climbs out with ".." is refused even though it leads back into the bundle.
    EXPECT_EQ(bundle->pathForResource("../Lib.bundle/style", "json"), std::nullopt);
}

// LANGUAGE's list first, then the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty.
TEST_F(BundleOnDisk, PreferredLanguagesFollowTheLocaleVariablesInTheirOrder) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, {"en"}},
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", {"de-DE"}},
        {nullptr, nullptr, "fr_FR", "de_DE.UTF-8", {"fr-FR"}},
        {nullptr, "it_IT", "fr_FR", "de_DE", {"it-IT"}},
        {nullptr, "", "fr_FR", "de_DE", {"fr-FR"}},  // empty counts as unset
        {nullptr, "C", "fr_FR", "de_DE", {"en"}},    // "C" names no language and ends the search
        {"pt_BR", nullptr, nullptr, nullptr, {"pt-BR"}},
        {"pt_BR:es", nullptr, nullptr, "de_DE", {"pt-BR", "es", "de-DE"}},
        {"de:es", nullptr, nullptr, "de", {"de", "es"}},
    };
    // In "pt_BR:es" with LANG "de_DE" the underscores become hyphens and the locale variable's
    // language is appended, giving pt-BR, es, de-DE; in "de:es" with LANG "de" the repeated de is
    // not added again.
    for (const Case& c : cases) {
        environment.set("LANGUAGE", c.language);
        environment.set("LC_ALL", c.lcAll);
        environment.set("LC_MESSAGES", c.lcMessages);
        environment.set("LANG", c.lang);
        EXPECT_EQ(Bundle::preferredLanguages(), c.expected)
            << (c.language ? c.language : "-") << " " << (c.lcAll ? c.lcAll : "-") << " "
            << (c.lcMessages ? c.lcMessages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST_F(BundleOnDisk, LocalizesInTheUsersFirstLanguageThatHasTheKey) {
    auto bundle = Bundle::bundleWithPath(root);
    struct Case {
        const char* languages;
        const char* key;
        const char* value;
        const char* expected;
    } cases[] = {
        {"de-AT", "Space", "", "Leertaste"},  // the language without its region
        {"de", "Only", "", "English only"},   // the development region fills gaps
        {"fr:de", "Space", "", "Leertaste"},  // a broken table has no entries
        {"de", "Missing", "", "Missing"},     // an empty default gives the key
        {"de", "Missing", "Fallback", "Fallback"},
    };
    for (const auto& c : cases) {
        // With the other locale variables unset by the fixture, LANGUAGE alone sets the order of
        // the search.
        environment.set("LANGUAGE", c.languages);
        EXPECT_EQ(bundle->localizedString(c.key, c.value, "Table"), c.expected)
            << c.languages << " " << c.key;
    }
    // A table that does not exist behaves like a missing key and gives the key back.
    EXPECT_EQ(bundle->localizedString("Space", "", "Other"), "Space");
}

TEST_F(BundleOnDisk, TheProgramsBundleLivesBesideTheExecutable) {
    // Reading /proc/self/exe ties this test to Linux.
    auto executableDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    auto main = Bundle::mainBundle();
    EXPECT_EQ(main->bundlePath(), executableDir);
    environment.set("QUORVANE_RESOURCES", nullptr);
    EXPECT_EQ(main->resourcePath(), executableDir / "Resources");
    // The variable moves only the resource path; bundlePath stays beside the executable.
    environment.set("QUORVANE_RESOURCES", root.c_str());
    EXPECT_EQ(main->resourcePath(), root);

    static int marker;
    // A static variable's address lies in the test executable's own image, which maps to the
    // executable's directory.
    auto code = Bundle::bundleForAddress(&marker);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->bundlePath(), std::filesystem::canonical(executableDir));
    EXPECT_EQ(Bundle::bundleForAddress(nullptr), nullptr);
}

}  // namespace

TEST(BundleInstallRecord, TheFirstRunsVersionIsRecordedAndKept) {
    TestHome home;
    const auto app = [](const std::string& identifier, const std::string& version) {
        return Bundle(
            Dictionary{{"CFBundleIdentifier", identifier}, {"CFBundleShortVersionString", version}});
    };
    EXPECT_EQ(app("org.example.app", "1.0").originalApplicationVersion(), "1.0");
    // Once a version is recorded for an identifier, a later version does not replace it.
    EXPECT_EQ(app("org.example.app", "1.1").originalApplicationVersion(), "1.0");
    EXPECT_EQ(app("org.example.other", "2.0").originalApplicationVersion(), "2.0") << "one record per app";

    // An identifier that is no plain file name keeps its record in the shared place.
    EXPECT_EQ(app("../escaped", "3.0").originalApplicationVersion(), "3.0");
    const auto support = FileLocations::applicationSupportDirectory();
    EXPECT_TRUE(std::filesystem::is_regular_file(support / "application" / "OriginalApplicationVersion"));
    EXPECT_FALSE(std::filesystem::exists(support.parent_path() / "escaped"));

    // A record that cannot be read is not replaced by the running version.
    std::filesystem::create_directories(support / "org.example.blocked" / "OriginalApplicationVersion");
    EXPECT_EQ(app("org.example.blocked", "4.0").originalApplicationVersion(), std::nullopt);
}
