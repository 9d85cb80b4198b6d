/*
 * Plays scenario files through ScenarioPlayer::play inside this process and checks what comes out.
 * A broken or unreadable file must give the status kMalformedScenario and an error that names the
 * JSON path of the fault. A good file prints one JSON line per state, which scenarioLines reads
 * back; the tests also check the spaces left in the stored settings and the PNG files that
 * snapshot steps write. The Scenario fixture writes each text to the same scenario.json under the
 * test's home. When a test ends, it clears the shortcut monitor and all shared state, so no test
 * sees another's hotkeys or settings.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/testing/PictureComparison.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/simulation/ScenarioPlayer.h"
#include "quorvane/testing/ScenarioRunner.h"
#include "quorvane/tests/DesktopFixture.h"

namespace {
// Each test plays its scenarios against the desktop that DesktopTest provides; the helpers below
// turn a JSON text into a ScenarioRun.
class Scenario : public DesktopTest {
  protected:
    // Shortcuts are dropped first and the run loop is drained, so nothing the scenario queued runs
    // after the reset; only then is all shared state reset for the next test.
    ~Scenario() override {
        MASShortcutMonitor::sharedMonitor()->unregisterAllShortcuts();
        RunLoop::runUntilIdle();
        resetAllForTesting();
    }

    // Every call overwrites the same scenario.json, so a test holds one scenario file at a time.
    // This path is also the one that error messages quote after "quorvane: ".
    std::filesystem::path write(const std::string& text) {
        auto file = home_.path() / "scenario.json";
        std::ofstream(file) << text;
        return file;
    }

    // Gathers the exit status together with everything written to stdout and stderr, so a test can
    // check both streams of the same run.
    ScenarioRun play(const std::string& text) {
        std::ostringstream out, err;
        int status = ScenarioPlayer::play(write(text), out, err);
        return {status, out.str(), err.str()};
    }
};

// This is a fragment, not a whole object: tests splice it after "{" and append more keys. Its one
// 1440 by 900 screen has a 25-point top inset, so the visible area runs from y 25 to 900, which is
// 875 points tall. The frame checks below rely on that.
const char* kScreen = R"("screens": [{"bounds": [0, 0, 1440, 900], "insets": {"top": 25}}])";
}  // namespace

// Each case pairs a file's text with part of the expected error. That part is either the JSON path
// of the bad value, such as screens[0].bounds or steps[1].unplug, or, for text that does not
// parse, where reading stopped.
TEST_F(Scenario, MalformedFilesNameTheProblemAndItsPlace) {
    std::string screen = kScreen;
    // Worked frames against kScreen: [1000, 25, 441, 9] reaches x 1441, one past the 1440-wide
    // screen. [0, 0, 9, 9] starts at y 0, above the 25-point inset. Both are refused as lying on
    // no visible area.
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {"{\"screens\": [", "line 1, column 14"},
        {"[]", "top level: expected an object"},
        {"{}", "top level: missing \"screens\""},
        {"{" + screen + ", \"trusted\": 1}", "trusted: expected true or false"},
        {"{" + screen + ", \"speed\": 2}", "speed: unknown key"},
        {R"({"screens": [{"bounds": [0, 0, 0, 900]}]})",
         "screens[0].bounds: expected a width and height above 0"},
        {"{" + screen + R"(, "apps": [{"pid": 1, "name": "A", "windows": [{"id": 1, "frame": [0, 0, 9]}]}]})",
         "apps[0].windows[0].frame: expected 4 numbers"},
        {"{" + screen + R"(, "apps": [{"pid": 1, "name": "A", "windows": [{"id": 1, "frame": [0, 0, 9, 9]},
                                                                          {"id": 1, "frame": [0, 0, 9, 9]}]}]})",
         "apps[0].windows[1].id: another window has this id"},
        {"{" + screen + R"(, "apps": [{"pid": -4, "name": "A"}]})",
         "apps[0].pid: expected a whole number from 1"},
        {"{" + screen + R"(, "frontmost": 7})", "frontmost: no application has this pid"},
        {"{" + screen +
             R"(, "defaults": {"spaces": [{"name": "L", "coordinates": [0, 0, 1, 1], "size": "wide"}]}})",
         "defaults.spaces[0].size: expected \"all\" or a whole number of points"},
        {"{" + screen + R"(, "steps": [{"press": {"keyCode": 18}}]})",
         "steps[0].press: missing \"modifierFlags\""},
        {"{" + screen + R"(, "steps": [{"unplug": 0, "advance": 1}]})", "steps[0]: expected exactly one of"},
        {"{" + screen + R"(, "steps": [{"advance": -1}]})", "steps[0].advance: expected 0 or more seconds"},
        {"{" + screen + R"(, "steps": [{"unplug": 0}, {"unplug": 0}]})",
         "steps[1].unplug: no screen at index 0"},
        {"{" + screen + R"(, "steps": [{"menu": "Preferences"}]})",
         "steps[0].menu: the status menu has no item \"Preferences\""},
        // The Spaces pane's steps: their shape, a frame on no screen's visible area, a missing row.
        {"{" + screen + R"(, "steps": [{"createSpace": {"frame": [0, 25, 9, 9]}}]})",
         "steps[0].createSpace: missing \"name\""},
        {"{" + screen + R"(, "steps": [{"createSpace": {"name": "L", "frame": [0, 25, 9, 9], "key": 1}}]})",
         "steps[0].createSpace.key: unknown key"},
        {"{" + screen + R"(, "steps": [{"createSpace": {"name": "L", "frame": [0, 25, 0, 9]}}]})",
         "steps[0].createSpace.frame: expected a width and height above 0"},
        {"{" + screen + R"(, "steps": [{"createSpace": {"name": "L", "frame": [1000, 25, 441, 9]}}]})",
         "steps[0].createSpace.frame: no screen holds this frame in its visible area"},
        {"{" + screen + R"(, "steps": [{"createSpace": {"name": "L", "frame": [0, 0, 9, 9]}}]})",
         "steps[0].createSpace.frame: no screen holds this frame in its visible area"},
        {"{" + screen + R"(, "steps": [{"deleteSpace": -1}]})",
         "steps[0].deleteSpace: expected a whole number from 0"},
        {"{" + screen + R"(, "steps": [{"deleteSpace": "Left"}]})",
         "steps[0].deleteSpace: expected a whole number"},
        {"{" + screen + R"(, "steps": [{"deleteSpace": 0}]})",
         "steps[0].deleteSpace: the Spaces pane has no row 0 (0 rows)"},
        {"{" + screen + R"(, "defaults": {"spaces": [{"name": "L", "coordinates": [0, 25, 720, 900]}]},
                            "steps": [{"deleteSpace": 1}]})",
         "steps[0].deleteSpace: the Spaces pane has no row 1 (1 row)"},
        {"{" + screen +
             R"(, "steps": [{"menu": "Quit"}, {"createSpace": {"name": "L", "frame": [0, 25, 9, 9]}}]})",
         "steps[1].createSpace: the agent has quit"},
        {"{" + screen + R"(, "steps": [{"createSpace": {"name": "L", "frame": [0, 25, 9, 9], "hold": 1}}]})",
         "steps[0].createSpace.hold: expected true or false"},
        {"{" + screen + R"(, "steps": [{"createSpace": {"name": "L", "frame": [0, 25, 90, 90], "hold": true}},
                                       {"createSpace": {"name": "M", "frame": [0, 25, 90, 90]}}]})",
         "steps[1].createSpace: the create overlay is still open"},
        // Pictures: a directory to write them to, one that can be made.
        {"{" + screen + R"(, "steps": [{"snapshot": ""}]})",
         "steps[0].snapshot: expected the name of a directory"},
        {"{" + screen + R"(, "steps": [{"snapshot": ["a"]}]})", "steps[0].snapshot: expected a string"},
        // Text the settings could never keep: a space named so would leave every later change unsaved.
        {"{" + screen + R"(, "defaults": {"spaces": [{"name": "L\u0000R", "coordinates": [0, 0, 9, 9]}]}})",
         "defaults.spaces[0].name: expected a string without a NUL character"},
        {"{" + screen + R"(, "steps": [{"createSpace": {"name": "L\u0000", "frame": [0, 25, 9, 9]}}]})",
         "steps[0].createSpace.name: expected a string without a NUL character"},
        {"{" + screen + R"(, "steps": [{"snapshot": "/dev/null/pictures"}]})",
         "steps[0].snapshot: cannot make the directory /dev/null/pictures"},
        // Numbers beyond a sane range for their field.
        {R"({"screens": [{"bounds": [0, 0, 1e308, 900]}]})",
         "screens[0].bounds[2]: expected a number from -1000000 to 1000000"},
        {R"({"screens": [{"bounds": [0, 0, 1e400, 900]}]})", "number overflow"},
        {"{" + screen +
             R"(, "apps": [{"pid": 1, "name": "A", "windows": [{"id": 1, "frame": [-2e6, 0, 9, 9]}]}]})",
         "apps[0].windows[0].frame[0]: expected a number from -1000000 to 1000000"},
        {"{" + screen + R"(, "apps": [{"pid": 1, "name": "A", "windows": [{"id": 1, "frame": [0, 0, 9, 9],
                                                                          "maxSize": [0, 1e300]}]}]})",
         "apps[0].windows[0].maxSize[1]: expected a number from"},
        {"{" + screen + R"(, "defaults": {"spaces": [{"name": "L", "coordinates": [-1e308, 0, 1e308, 1]}]}})",
         "defaults.spaces[0].coordinates[0]: expected a number from -1000000 to 1000000"},
        {"{" + screen + R"(, "steps": [{"advance": 1e308}]})",
         "steps[0].advance: expected at most 31622400 seconds"},
        // The file's bytes reach the terminal escaped; readable UTF-8 stays as it is.
        {"{" + screen + ", \"k\\u001b[31mX\": 1}",
         "quorvane: " + (home_.path() / "scenario.json").string() + ": k\\x1b[31mX: unknown key\n"},
        {"{" + screen + ", \"caf\xc3\xa9\xc2\x9b\": 1}", "caf\xc3\xa9\\xc2\\x9b: unknown key"},
        {"{" + screen + R"(, "steps": [{"menu": "\u001b]0;x\u0007"}]})", "no item \"\\x1b]0;x\\x07\""},
        {"{\"screens\": [\xff]}", "last read: '\"screens\": [\\xff'"},
    };
    // SCOPED_TRACE puts the case's text into any failure, since every case runs in this one loop.
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto run = play(c.text);
        EXPECT_EQ(run.status, ScenarioPlayer::kMalformedScenario);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // All cases share one fixture, so each case's shortcuts and settings are cleared before
        // the next; otherwise a case could pass or fail because of what an earlier case left.
        MASShortcutMonitor::sharedMonitor()->unregisterAllShortcuts();
        resetAllForTesting();
    }
}

// Checked before reading: a directory cannot be read as text, and /dev/zero would never end.
TEST_F(Scenario, WhatIsNotAReadableFileOfSaneSizeIsRefused) {
    // The file first holds valid text, so that after resizing, only its size is at fault.
    auto large = home_.path() / "large.json";
    std::ofstream(large) << "{}";
    // 64 << 20 is 67108864 bytes, which is 64 MiB. Resizing to one byte more pads the
    // two-character file with zero bytes and puts it just over the limit.
    std::filesystem::resize_file(large, (64 << 20) + 1);
    struct Case {
        std::filesystem::path file;
        std::string message;
    } cases[] = {
        {home_.path() / "missing.json", "cannot be read"},
        {home_.path(), "is not a regular file"},
        {"/dev/zero", "is not a regular file"},
        {large, "is larger than 64 MiB"},
    };
    for (auto& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(ScenarioPlayer::play(c.file, out, err), ScenarioPlayer::kMalformedScenario);
        // A refused file must leave exactly one line on stderr, "quorvane: <path>: <reason>", and
        // nothing on stdout.
        EXPECT_EQ(err.str(), "quorvane: " + c.file.string() + ": " + c.message + "\n");
        EXPECT_TRUE(out.str().empty());
    }
}

TEST_F(Scenario, LinesFollowTheAgent) {
    auto run = play("{" + std::string(kScreen) + R"(,
        "apps": [{"pid": 7, "name": "Editor", "windows": [{"id": 3, "frame": [900, 40, 400, 300]},
                                                          {"id": 4, "frame": [10, 40, 400, 300], "minimized": true}]}],
        "frontmost": 7,
        "defaults": {"resizeModifier": 131072, "firstLaunch": true,
                     "spaces": [{"name": "Left", "coordinates": [0, 25, 720, 900],
                                 "shortcut": {"keyCode": 18, "modifierFlags": 1048576}}]},
        "steps": [{"press": {"keyCode": 18, "modifierFlags": 1179648}},
                  {"unplug": 0},
                  {"plug": {"bounds": [0, 0, 1440, 900], "insets": {"top": 25}}},
                  {"advance": 2.0},
                  {"menu": "Quit"}]})");
    // ASSERT stops here, since reading the lines of a failed run tells nothing; err is printed to
    // show why it failed.
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = scenarioLines(run.out);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(json::write(out[0]),
              R"({"step":0,"frontmost":7,"focused":3,"windows":{"3":[900,40,400,300],"4":[10,40,400,300]},)"
              R"("hotkeys":[[18,1048576],[18,1179648]],"events":[],"active":false,)"
              R"("menu":["Spaces ...","-","Check for updates...","-",{"quorvane":["Quit"]}]})");
    // Window 3 is the focused one, because pid 7 is frontmost and window 4 is minimized. The space
    // [0, 25, 720, 900] is stored as corners, so the resized frame is 720 wide and 900 − 25 = 875
    // tall.
    EXPECT_EQ(json::write(out[1]["windows"]["3"]), "[0,25,720,875]");
    EXPECT_EQ(json::write(out[1]["events"]), R"(["resized"])");
    EXPECT_EQ(json::write(out[2]["hotkeys"]), "[]");
    EXPECT_EQ(json::write(out[3]["hotkeys"]), "[[18,1048576],[18,1179648]]");
    // Advancing the clock by 2 seconds still gives a line of its own, numbered like every other
    // step.
    EXPECT_EQ(out[4]["step"], Value(4));
    // After Quit, every hotkey is gone.
    EXPECT_EQ(json::write(out[5]["hotkeys"]), "[]");
}

namespace {
// The spaces stored for the current screens, as "name x1 y1 x2 y2".
std::vector<std::string> storedSpaces() {
    // Reads the groups back from the settings for the current screens, so it shows what the run
    // stored rather than what it printed.
    std::vector<std::string> spaces;
    for (const auto& group : UserDefaultsManager::currentGroups()) {
        std::string text = group->name();
        // The cast drops any fraction of a coordinate, so only whole points appear in the expected
        // strings.
        for (CGFloat c : group->coordinates()) text += " " + std::to_string(static_cast<int64_t>(c));
        spaces.push_back(text);
    }
    return spaces;
}
}  // namespace

// The two steps go through the pane as a user would: the pane is opened from the status menu when it
// is not on screen, "+" draws the frame on the overlay of the screen that holds it (snapped to that
// overlay's grid), and a row is picked before "−" deletes it.
TEST_F(Scenario, CreateSpaceAndDeleteSpaceDriveTheSpacesPane) {
    // Rows keep the stored order: "Old" is row 0, and the two created spaces follow it. Deleting
    // row 0 removes "Old" and the only shortcut with it. After the menu step reopens the pane, row
    // 1 is "Wide", so only "Left" is left.
    auto run = play(R"({"screens": [{"bounds": [0, 0, 1440, 900], "insets": {"top": 25}},
                                    {"bounds": [1440, 0, 1920, 1080]}],
        "defaults": {"resizeModifier": 131072, "firstLaunch": true,
                     "spaces": [{"name": "Old", "coordinates": [0, 25, 720, 900],
                                 "shortcut": {"keyCode": 18, "modifierFlags": 1048576}}]},
        "steps": [{"createSpace": {"name": "Left", "frame": [0, 25, 720, 875]}},
                  {"createSpace": {"name": "Wide", "frame": [1450, 10, 300, 100]}},
                  {"deleteSpace": 0},
                  {"menu": "Spaces ..."},
                  {"deleteSpace": 1}]})");
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = scenarioLines(run.out);
    // Five steps plus the line for the starting state.
    ASSERT_EQ(out.size(), 6u);
    // The first createSpace opens the pane itself because the pane is not on screen; the second
    // finds it open and only creates.
    EXPECT_EQ(json::write(out[1]["events"]), R"(["opened_preferences","created_space"])");
    EXPECT_EQ(json::write(out[2]["events"]), R"(["created_space"])");
    EXPECT_EQ(json::write(out[3]["events"]), R"(["deleted_space"])");
    // Deleting "Old" took the one space that had a shortcut, so no hotkey remains.
    EXPECT_EQ(json::write(out[3]["hotkeys"]), "[]");
    EXPECT_EQ(json::write(out[4]["events"]), R"(["opened_preferences"])");
    EXPECT_EQ(json::write(out[5]["events"]), R"(["deleted_space"])");
    EXPECT_EQ(storedSpaces(), (std::vector<std::string>{"Left 0 25 720 901"}));
}

TEST_F(Scenario, CreatedSpacesTakeTheGridCellsTheirFrameOverlaps) {
    // The grid has 10 columns and 10 rows per screen. On the main screen, columns are 144 points
    // wide: "Middle" spans x 700 to 740, which falls in columns 4 (576 to 720) and 5 (720 to 864),
    // and y 400 to 440, which lies inside row 4 (375 to 462.5); hence 576 375 864 463. On the 1920
    // by 1080 screen, cells are 192 by 108, so [1450, 10, 300, 100] covers columns 0 and 1 and
    // rows 0 and 1, giving 1440 0 1824 216. The empty name is kept, which is why that entry starts
    // with a space.
    auto run = play(R"({"screens": [{"bounds": [0, 0, 1440, 900], "insets": {"top": 25}},
                                    {"bounds": [1440, 0, 1920, 1080]}],
        "steps": [{"createSpace": {"name": "Left", "frame": [0, 25, 720, 875]}},
                  {"createSpace": {"name": "", "frame": [1450, 10, 300, 100]}},
                  {"createSpace": {"name": "Middle", "frame": [700, 400, 40, 40]}},
                  {"createSpace": {"name": "Low", "frame": [600, 810, 100, 50]}}]})");
    ASSERT_EQ(run.status, 0) << run.err;
    // Rows of the 875-point overlay are 87.5 points tall; the grid rounds each row's top, so the last
    // one ends at 901. The last frame's top-left corner lies under the overlay's menu.
    EXPECT_EQ(storedSpaces(), (std::vector<std::string>{"Left 0 25 720 901", " 1440 0 1824 216",
                                                        "Middle 576 375 864 463", "Low 576 725 720 901"}));
}

// A snapshot pictures every window the agent shows, as its user sees it, and names the files in the
// step's line: the "Spaces" pane, then the overlay of each screen in the middle of a drag. Nothing
// on screen, no file; lines of other steps have no "snapshot" key.
TEST_F(Scenario, SnapshotsPictureTheAgentsWindowsAndTheLineNamesTheFiles) {
    const auto pictures = home_.path() / "pictures";
    // The first snapshot runs before anything of the agent is on screen, the second after the menu
    // has opened the pane, and the third while the createSpace drag is held on the overlays.
    auto run = play(R"({"screens": [{"bounds": [0, 0, 1440, 900], "insets": {"top": 25}},
                                    {"bounds": [1440, 0, 640, 400]}],
        "apps": [{"pid": 501, "name": "Editor", "windows": [{"id": 11, "frame": [40, 60, 780, 560]}]},
                 {"pid": 502, "name": "Browser", "windows": [{"id": 12, "frame": [700, 140, 700, 620]}]},
                 {"pid": 503, "name": "Chat", "windows": [{"id": 13, "frame": [200, 500, 520, 360]}]}],
        "defaults": {"resizeModifier": 131072, "firstLaunch": true,
                     "spaces": [{"name": "Editor", "coordinates": [0, 25, 864, 900],
                                 "shortcut": {"keyCode": 18, "modifierFlags": 1048576}, "size": "all"},
                                {"name": "Chat", "coordinates": [864, 25, 1440, 463],
                                 "shortcut": {"keyCode": 19, "modifierFlags": 1572864}, "size": "10"}]},
        "steps": [{"snapshot": ")" +
                    (pictures / "none").string() + R"("},
                  {"menu": "Spaces ..."},
                  {"snapshot": ")" +
                    (pictures / "pane").string() + R"("},
                  {"createSpace": {"name": "Notes", "frame": [864, 463, 576, 437], "hold": true}},
                  {"snapshot": ")" +
                    (pictures / "overlay").string() + R"("}]})");
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = scenarioLines(run.out);
    ASSERT_EQ(out.size(), 6u);
    // Builds the expected JSON array of full paths inside one snapshot directory, in the order
    // given.
    auto files = [&](const char* dir, std::vector<std::string> names) {
        Value::Array paths;
        for (const auto& name : names) paths.push_back(Value((pictures / dir / name).string()));
        return json::write(Value(paths));
    };
    // A snapshot with nothing to picture still writes the key, with an empty list and no file.
    EXPECT_EQ(json::write(out[1]["snapshot"]), "[]");
    EXPECT_EQ(json::write(out[3]["snapshot"]), files("pane", {"preferences-screen0.png"}));
    // The overlays of both screens are listed before the pane. Each file is named after what it
    // shows and the screen's index.
    EXPECT_EQ(json::write(out[5]["snapshot"]),
              files("overlay",
                    {"create-space-screen0.png", "create-space-screen1.png", "preferences-screen0.png"}));
    for (size_t step : {0u, 2u, 4u}) EXPECT_EQ(json::write(out[step]).find("snapshot"), std::string::npos);
    // Held mid-drag, nothing was created yet.
    EXPECT_EQ(json::write(out[4]["events"]), "[]");

    // Reference pictures sit among the test fixtures; only the pane and the first screen's overlay
    // are compared against them.
    const std::filesystem::path references = QUORVANE_TEST_FIXTURES "/pictures";
    // A PNG that cannot be read becomes an empty Bitmap, so the comparison fails instead of the
    // test stopping.
    auto picture = [](const std::filesystem::path& file) { return readPNG(file).value_or(Bitmap{}); };
    EXPECT_TRUE(matchesReference(picture(pictures / "pane" / "preferences-screen0.png"),
                                 references / "spaces-pane.png"));
    EXPECT_TRUE(matchesReference(picture(pictures / "overlay" / "create-space-screen0.png"),
                                 references / "create-space-overlay.png"));
}

// Frames whose space covers the overlay's menu at the bottom of the screen: Done must still be
// reached, and a step only passes once its space is stored.
TEST_F(Scenario, SpacesDrawnOverTheOverlaysMenuAreCreated) {
    // On the 875-point overlay, row k starts at 25 + 87.5·k, rounded. "T", at y 700 to 900, begins
    // in row 7 (637.5, stored as 638). "U", starting at y 600, begins in row 6 (550). Every frame
    // reaches the last row, which ends at 901.
    auto run = play(std::string("{") + kScreen + R"(,
        "steps": [{"createSpace": {"name": "S", "frame": [0, 25, 1440, 875]}},
                  {"createSpace": {"name": "T", "frame": [600, 700, 240, 200]}},
                  {"createSpace": {"name": "U", "frame": [0, 600, 1440, 300]}}]})");
    ASSERT_EQ(run.status, 0) << run.err;
    auto out = scenarioLines(run.out);
    ASSERT_EQ(out.size(), 4u);
    // Only the first step opens the pane. Each later line must show exactly one creation, so a
    // step never passes before its space is stored.
    EXPECT_EQ(json::write(out[1]["events"]), R"(["opened_preferences","created_space"])");
    for (size_t step : {2, 3}) EXPECT_EQ(json::write(out[step]["events"]), R"(["created_space"])");
    EXPECT_EQ(storedSpaces(),
              (std::vector<std::string>{"S 0 25 1440 901", "T 576 638 864 901", "U 0 550 1440 901"}));
}
