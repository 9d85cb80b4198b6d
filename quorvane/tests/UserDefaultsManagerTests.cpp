/*
 * Tests that the settings store keeps a list of workspaces (ordered screen frames plus their
 * groups) as one archive in the standard user defaults, and that the current workspace is the
 * stored one whose frames match the attached screens. Each test attaches simulated screens, then
 * adds, replaces or loads through the manager, and inspects or overwrites the raw stored bytes
 * directly through the defaults. They cover unreadable archives set aside under a backup key, a
 * NUL inside a stored name, a save the archiver refuses, the fuzzer's seed corpus, the resize
 * modifier, and values written by a second process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/foundation/UserDefaults.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/tests/DesktopFixture.h"
#include "testing/ChildProcess.h"
#include "testing/FuzzSeeds.h"

namespace UDM = UserDefaultsManager;

namespace {
// Gives the tests raw access to the store, so they can plant or check values without going through
// the manager.
std::shared_ptr<UserDefaults> defaults() {
    return UserDefaults::standardUserDefaults();
}

// The screens stay attached after this returns, so later steps must attach the screens they need
// again.
std::vector<CGRect> framesOf(const std::vector<SimulatedScreen>& screens) {
    attachScreens(screens);
    return UDM::currentScreenFrames();
}

class SettingsStore : public DesktopTest {};
}  // namespace

// With no workspace stored, replacing the groups finds nothing to replace into and writes no key,
// whereas addGroup creates a workspace (see AddGroupWithoutMatchingWorkspaceCreatesIt).
TEST_F(SettingsStore, EmptyDefaultsReadNothingAndWriteNothing) {
    attachScreens({kScreenA});
    EXPECT_TRUE(UDM::loadWorkspaces().empty());
    EXPECT_TRUE(UDM::currentGroups().empty());
    UDM::replaceCurrentGroups({std::make_shared<Group>("A", nullptr, Coordinates{0, 0, 1, 1})});
    EXPECT_FALSE(defaults()->objectForKey(UDM::kWorkspaceKey));
}

TEST_F(SettingsStore, AddGroupAppendsToTheCurrentWorkspace) {
    attachScreens({kScreenA});
    UDM::addWorkspace(UDM::currentScreenFrames());
    EXPECT_TRUE(UDM::currentGroups().empty());
    // A group added without a size is stored with size "all", as checked below.
    UDM::addGroup("Left", nullptr, 0, 25, 720, 900);
    UDM::addGroup("Right", MASShortcut::shortcutWithKeyCode(19, NSEventModifierFlagCommand), 720, 25, 1440,
                  900);

    auto workspaces = UDM::loadWorkspaces();
    ASSERT_EQ(workspaces.size(), 1u);
    auto groups = workspaces[0]->groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]->name(), "Left");
    EXPECT_EQ(groups[0]->size(), "all");
    EXPECT_EQ(groups[1]->coordinates(), (Coordinates{720, 25, 1440, 900}));
    EXPECT_EQ(groups[1]->shortcut()->keyCode(), 19);
}

TEST_F(SettingsStore, AddGroupWithoutMatchingWorkspaceCreatesIt) {
    attachScreens({kScreenA});
    auto group = UDM::addGroup("Left", nullptr, 0, 25, 720, 900);
    auto groups = UDM::currentGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->name(), group->name());
    EXPECT_EQ(UDM::loadWorkspaces().size(), 1u);
}

// A workspace matches only when its frames equal the attached screens' frames in the same order.
// {B, A} reaches the second workspace, {A, B} matches neither, and no screens give the empty frame
// list that addWorkspace({}) stored.
TEST_F(SettingsStore, WorkspacesMatchByFramesInOrder) {
    auto framesA = framesOf({kScreenA});
    auto framesBA = framesOf({kScreenB, kScreenA});
    UDM::addWorkspace(framesA);
    UDM::addWorkspace(framesBA);

    attachScreens({kScreenB, kScreenA});
    UDM::addGroup("Second", nullptr, 0, 0, 100, 100);
    auto workspaces = UDM::loadWorkspaces();
    EXPECT_TRUE(workspaces[0]->groups().empty());
    ASSERT_EQ(workspaces[1]->groups().size(), 1u);

    attachScreens({kScreenA, kScreenB});
    EXPECT_TRUE(UDM::currentGroups().empty());
    // No workspace matches {A, B}, so replacing with an empty list must leave the {B, A}
    // workspace's group in place.
    UDM::replaceCurrentGroups({});
    EXPECT_EQ(UDM::loadWorkspaces()[1]->groups().size(), 1u);

    attachScreens({});
    EXPECT_TRUE(UDM::currentGroups().empty());
    UDM::addWorkspace({});
    UDM::addGroup("Headless", nullptr, 0, 0, 1, 1);
    EXPECT_EQ(UDM::currentGroups().size(), 1u);
}

// Two workspaces with equal frames: add and replace both act on the first, and the second stays
// empty.
TEST_F(SettingsStore, OnlyTheFirstOfTwoEqualWorkspacesIsUsed) {
    attachScreens({kScreenA});
    UDM::addWorkspace(UDM::currentScreenFrames());
    UDM::addWorkspace(UDM::currentScreenFrames());
    UDM::addGroup("One", nullptr, 0, 0, 1, 1);
    UDM::replaceCurrentGroups({std::make_shared<Group>("Two", nullptr, Coordinates{0, 0, 2, 2})});
    auto workspaces = UDM::loadWorkspaces();
    ASSERT_EQ(workspaces.size(), 2u);
    ASSERT_EQ(workspaces[0]->groups().size(), 1u);
    EXPECT_EQ(workspaces[0]->groups()[0]->name(), "Two");
    EXPECT_TRUE(workspaces[1]->groups().empty());
}

TEST_F(SettingsStore, UnreadableArchiveIsKeptAsideAndReplacedByTheNextSave) {
    // Each case plants bytes that cannot be read as a list of workspaces: arbitrary text, an
    // archive cut in half, an archive whose root is a single workspace, and a list holding
    // strings.
    auto archive = [](Archived root) { return *KeyedArchiver::archivedDataWithRootObject(root, false); };
    auto workspace = std::make_shared<Workspace>(std::vector<CGRect>{});
    struct Case {
        const char* what;
        Data bytes;
    } cases[] = {
        {"garbage", dataFromString("not an archive at all")},
        {"truncated",
         [&] {
             auto bytes = archive(Archived(std::vector<std::shared_ptr<Workspace>>{workspace}));
             bytes.resize(bytes.size() / 2);
             return bytes;
         }()},
        {"root not a list", archive(Archived(workspace))},
        {"list of strings", archive(Archived(Value(Value::Array{"a"})))},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        attachScreens({kScreenA});
        // The backup is cleared on each pass so the check below sees this case's bytes, not those
        // of the case before.
        defaults()->removeObjectForKey(UDM::kWorkspaceBackupKey);
        defaults()->setObject(Value(c.bytes), UDM::kWorkspaceKey);

        EXPECT_TRUE(UDM::loadWorkspaces().empty());
        EXPECT_TRUE(UDM::currentGroups().empty());
        // Loading copies the unreadable bytes to the backup key unchanged.
        EXPECT_EQ(UDM::storedData(UDM::kWorkspaceBackupKey), c.bytes);

        UDM::addGroup("Fresh", nullptr, 0, 0, 1, 1);
        ASSERT_EQ(UDM::currentGroups().size(), 1u);
        // The save that replaces the bad archive leaves the backup as it was.
        EXPECT_EQ(UDM::storedData(UDM::kWorkspaceBackupKey), c.bytes);
    }
}

// Another program may have put a NUL inside a space's name: the name reads up to it, as every
// string of a property list does, the other spaces stay, and the list is saved again as it reads.
TEST_F(SettingsStore, ASpaceNameHoldingANulReadsUpToItAndCostsNothingElse) {
    attachScreens({kScreenA});
    UDM::addGroup("Le#t", nullptr, 0, 25, 720, 900);
    UDM::addGroup("Right", nullptr, 720, 25, 1440, 900);
    ASSERT_TRUE(UDM::storedData(UDM::kWorkspaceKey));
    Data bytes = *UDM::storedData(UDM::kWorkspaceKey);
    const std::string name = "Le#t";
    // Finds the name's bytes inside the archive and overwrites its third character with a NUL. The
    // byte count stays the same, so only the name changes.
    auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
    ASSERT_NE(at, bytes.end());
    at[2] = 0;
    defaults()->setObject(Value(bytes), UDM::kWorkspaceKey);

    auto groups = UDM::currentGroups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0]->name(), "Le");
    EXPECT_EQ(groups[1]->name(), "Right");
    // No backup is written: a name cut short at a NUL does not count as an unreadable archive.
    EXPECT_FALSE(defaults()->objectForKey(UDM::kWorkspaceBackupKey));

    // Saving again rewrites the list with the shortened name "Le" and keeps all three groups.
    UDM::addGroup("Third", nullptr, 0, 0, 1, 1);
    groups = UDM::currentGroups();
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0]->name(), "Le");
}

// A list the archiver refuses is not stored, and the caller hears of it: the stored list stays.
TEST_F(SettingsStore, AListThatCannotBeSavedLeavesTheStoredOneAndSaysSo) {
    attachScreens({kScreenA});
    UDM::addGroup("Kept", nullptr, 0, 0, 1, 1);
    const auto stored = UDM::storedData(UDM::kWorkspaceKey);
    auto workspace = std::make_shared<Workspace>(UDM::currentScreenFrames());
    // The name "a\0b" is built with an explicit length of 3, so the NUL stays inside it. The
    // archiver refuses this name.
    workspace->setGroups({std::make_shared<Group>(std::string("a\0b", 3), nullptr, Coordinates{0, 0, 1, 1})});
    testing::internal::CaptureStderr();
    // The refused save returns false, writes its message to stderr, and leaves the stored bytes
    // equal to those saved before.
    const bool saved = UDM::saveWorkspaces({workspace});
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(saved);
    EXPECT_NE(said.find("the spaces could not be saved"), std::string::npos) << said;
    EXPECT_EQ(UDM::storedData(UDM::kWorkspaceKey), stored);
}

// The stored spaces fuzzer starts from archives the agent writes: workspaces of one and of two
// screens, spaces with and without a shortcut, of every size.
TEST_F(SettingsStore, StoredSpacesAreTheSpacesFuzzersSeeds) {
    auto one = std::make_shared<Workspace>(std::vector<CGRect>{CGRect{0, 0, 1440, 900}});
    auto left =
        std::make_shared<Group>("Left", MASShortcut::shortcutWithKeyCode(18, NSEventModifierFlagCommand),
                                Coordinates{0, 25, 720, 900});
    auto right = std::make_shared<Group>("Right", nullptr, Coordinates{720, 25, 1440, 900});
    // Gives one group a size other than the default "all", so the seeds hold both kinds of size.
    right->setSize("320");
    one->setGroups({left, right});
    auto two = std::make_shared<Workspace>(
        std::vector<CGRect>{CGRect{0, 0, 1440, 900}, CGRect{1440, 0, 1920, 1080}});
    two->setGroups({std::make_shared<Group>(
        "Wide \u2014 both",
        MASShortcut::shortcutWithKeyCode(19, NSEventModifierFlagOption | NSEventModifierFlagShift),
        Coordinates{0, 0, 3360, 1080})});
    std::vector<Data> seeds;
    for (const auto& workspaces :
         {std::vector<std::shared_ptr<Workspace>>{one}, std::vector<std::shared_ptr<Workspace>>{one, two}}) {
        // Each seed is the exact bytes saveWorkspaces writes, once for a single workspace and once
        // for two. The corpus is checked against the current archive output.
        ASSERT_TRUE(UDM::saveWorkspaces(workspaces));
        seeds.push_back(*UDM::storedData(UDM::kWorkspaceKey));
    }
    fuzz_seeds::expectSeedsInCorpus(std::filesystem::path(QUORVANE_FUZZ_CORPORA) / "spaces_archive_fuzzer",
                                    seeds);
}

TEST_F(SettingsStore, ResizeModifier) {
    EXPECT_FALSE(UDM::storedResizeModifier());
    UDM::saveResizeModifier(NSEventModifierFlagShift);
    // Shift reads back as 0x20000 and Control as 0x40000.
    EXPECT_EQ(UDM::storedResizeModifier(), 0x20000u);
    UDM::saveResizeModifier(NSEventModifierFlagControl);
    EXPECT_EQ(UDM::storedResizeModifier(), 0x40000u);
    UDM::saveResizeModifier(std::nullopt);
    EXPECT_FALSE(UDM::storedResizeModifier());
    // Clearing the modifier still leaves a value under the key, but that value reads as no
    // modifier.
    EXPECT_TRUE(UDM::storedData(UDM::kResizeKey));

    // Bytes of another content, a string, and a plain number equal to 0x20000 all read as no
    // modifier. Only what saveResizeModifier writes is accepted.
    for (Value junk : {Value(dataFromString("junk")), Value("0x20000"), Value(131072)}) {
        defaults()->setObject(junk, UDM::kResizeKey);
        EXPECT_FALSE(UDM::storedResizeModifier());
    }
}

// Runs only as the second process of StoredSpacesSurviveTheProcess, in the home it inherits.
TEST(SettingsStoreChild, StoresASpaceAndTheModifier) {
    // Without the variable set by StoredSpacesSurviveTheProcess, this test skips, so a normal run
    // leaves the store untouched.
    if (!std::getenv("QUORVANE_SETTINGS_CHILD")) GTEST_SKIP() << "runs as a child process only";
    // The agent's bundle names the settings suite, as in the parent.
    Bundle::setMainBundle(agentBundle());
    attachScreens({kScreenA, kScreenB});
    UDM::addGroup("Left", MASShortcut::shortcutWithKeyCode(18, 0x180000), 0, 25, 720, 900);
    UDM::saveResizeModifier(NSEventModifierFlagControl);
}

TEST_F(SettingsStore, StoredSpacesSurviveTheProcess) {
    // The parent attaches the same screens as the child, so the child's workspace matches here
    // when it is read back.
    attachScreens({kScreenA, kScreenB});
    const pid_t child = spawnThisTestBinary("SettingsStoreChild.StoresASpaceAndTheModifier",
                                            {.environment = {"QUORVANE_SETTINGS_CHILD=1"}, .quiet = true});
    ASSERT_GT(child, 0);
    const auto status = waitForChild(child);
    // The child must exit normally with status 0. A crash or a failed expectation in the child
    // fails here.
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    // Drops this process's defaults object, so the reads below go through a fresh one and show
    // what the child stored.
    UserDefaults::resetStandardUserDefaults();
    auto groups = UDM::currentGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->name(), "Left");
    EXPECT_EQ(*groups[0]->shortcut(), MASShortcut(18, 0x180000));
    EXPECT_EQ(UDM::storedResizeModifier(), NSEventModifierFlagControl);
}
