/*
 * Checks the spaces settings pane. Each test opens the pane in its settings window over a
 * one-screen desktop fixture, and stores spaces through the user defaults layer while registering
 * their hotkeys, as a launch would. It then drives rows, fields, cube buttons and the creation
 * overlay with simulated events. Checks read back the stored groups, the registered hotkeys, the
 * recorded events list and the pane's look. A stored space with a shortcut registers two hotkeys:
 * the shortcut itself, and the shortcut plus the resize modifier, which the fixture sets to shift.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Settings/SettingsWindowController.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSScrollView.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/appkit/testing/GeometryPrinting.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/masshortcut/MASShortcutMonitor.h"
#include "quorvane/CreateSpacesManager.h"
#include "quorvane/Extensions.h"
#include "quorvane/GroupCollectionViewItem.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/ViewController.h"
#include "quorvane/WorkspaceManager.h"
#include "quorvane/testing/RegisteredHotkeys.h"
#include "quorvane/tests/DesktopFixture.h"
#include "testing/EnvironmentOverride.h"

namespace UDM = UserDefaultsManager;

namespace {

constexpr NSEventModifierFlags kCmd = NSEventModifierFlagCommand;
constexpr NSEventModifierFlags kShift = NSEventModifierFlagShift;

class SpacesPane : public DesktopTest {
  protected:
    SpacesPane() {
        attachScreens({kScreenA});
        // Shift becomes the resize modifier, so a space's second hotkey is its shortcut with shift
        // added.
        UDM::saveResizeModifier(kShift);
    }
    ~SpacesPane() override {
        // Teardown closes the overlay windows, then the settings window, then unregisters every
        // shortcut. Queued work is drained before the shared workspace manager is reset, so the
        // next test starts with no windows, hotkeys or pending work.
        CreateSpacesManager::shared()->closeAllWindows();
        if (controller) controller->window()->close();
        monitor->unregisterAllShortcuts();
        RunLoop::runUntilIdle();
        WorkspaceManager::resetSharedInstance();
    }

    // Stores a space and registers its hotkeys, as a launch would have.
    void storeSpace(const std::string& name, std::shared_ptr<MASShortcut> shortcut, Coordinates c,
                    const std::string& size = "all") {
        auto group = UDM::addGroup(name, shortcut, c[0], c[1], c[2], c[3]);
        // A size other than "all" is written onto the just-added group, which is the last one, by
        // replacing the whole stored list with the edited copy.
        if (size != "all") {
            auto groups = UDM::currentGroups();
            groups.back()->setSize(size);
            UDM::replaceCurrentGroups(groups);
        }
        WorkspaceManager::shared()->registerWorkspaceShortcuts();
    }

    // The pane in its settings window, on screen.
    void openPane(std::shared_ptr<ViewController> shown = std::make_shared<ViewController>()) {
        // A test may pass in its own ViewController, as the read-counting test does; otherwise a
        // plain one is built.
        pane = std::move(shown);
        controller = std::make_shared<SettingsWindowController>(
            std::vector<std::shared_ptr<SettingsPane>>{pane}, Settings::Style::toolbarItems, false, false);
        // Shows the pane under the "spaces" identifier and draws the window once, so rows and
        // buttons have frames before any simulated click.
        controller->show(Settings::PaneIdentifier("spaces"));
        window = controller->window();
        window->display();
    }

    std::shared_ptr<GroupCollectionViewItem> row(int i) {
        // Row i of section 0, or null when the item there is not a GroupCollectionViewItem.
        return std::dynamic_pointer_cast<GroupCollectionViewItem>(
            pane->collectionView()->itemAtIndexPath({0, i}));
    }

    bool enabledLook(const CubeButton& cube) {
        // A cube counts as enabled only when both hold: its layer is fully opaque and its button
        // is enabled.
        return cube.layer()->opacity() == 1.0f && cube.button()->isEnabled();
    }

    std::shared_ptr<MASShortcutMonitor> monitor = MASShortcutMonitor::sharedMonitor();
    std::shared_ptr<ViewController> pane;
    std::shared_ptr<SettingsWindowController> controller;
    std::shared_ptr<NSWindow> window;
};

}  // namespace

TEST_F(SpacesPane, WithoutSpacesTheEmptyStateTextShowsInTheMiddle) {
    openPane();
    EXPECT_EQ(pane->collectionView()->numberOfItemsInSection(0), 0);
    auto text = pane->emptySpacesTextField();
    EXPECT_FALSE(text->isHidden());
    EXPECT_EQ(text->stringValue(), "Start creating spaces by clicking the \xE2\x80\x9C+\xE2\x80\x9D button");
    EXPECT_EQ(text->frame().midX(), 255);
    EXPECT_EQ(text->frame().midY(), 165);
    EXPECT_LE(text->frame().size.width, 215);
    EXPECT_EQ(window->level(), NSFloatingWindowLevel);
    // With no spaces, the edit cube is live and the delete cube is not.
    EXPECT_TRUE(enabledLook(*pane->editSpacesButton()));
    EXPECT_FALSE(enabledLook(*pane->deleteSpacesButton()));
}

TEST_F(SpacesPane, CreatingThroughTheOverlayStoresRegistersRecordsAndSelectsTheNewRow) {
    // One space is already stored, so the created one becomes the second group, at index 1.
    storeSpace("First", nullptr, {720, 0, 1440, 900});
    openPane();
    simulate::click(window, simulate::centerOf(*pane->editSpacesButton()->button()));
    auto overlays = CreateSpacesManager::shared();
    ASSERT_EQ(overlays->windows().size(), 1u);
    auto overlayWindow = overlays->windows()[0];
    // The drag inside the overlay makes the preview whose name and shortcut fields are filled
    // next.
    simulate::drag(overlayWindow, {10, 890}, {300, 700});
    auto preview = overlays->views()[0]->spaceView();
    simulate::click(overlayWindow, simulate::centerOf(*preview->groupNameLabel()->textField()));
    simulate::type(overlayWindow, "Mail");
    simulate::click(overlayWindow, simulate::centerOf(*preview->groupKeyShortcutView()));
    simulate::keyDown(overlayWindow, 18, "1", kCmd);
    simulate::click(overlayWindow, simulate::centerOf(*overlays->views()[0]->floatingMenu()->doneButton()));
    // Runs queued work, so storing, registering and the pane's update have all happened before the
    // checks.
    RunLoop::runUntilIdle();

    auto groups = UDM::currentGroups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1]->name(), "Mail");
    EXPECT_EQ(groups[1]->coordinates(), (Coordinates{0, 0, 432, 270}));
    // The first space has no shortcut, so only the new space's pair is registered: the recorded
    // combination and the same with shift.
    EXPECT_EQ(hotkeys(), (Hotkeys{{18, kCmd}, {18, kCmd | kShift}}));
    EXPECT_EQ(events, (std::vector<std::string>{"m:created_space", "r:created_space"}));
    // The new row at index 1 is selected, and the list is scrolled to the bottom position.
    EXPECT_EQ(pane->collectionView()->selectionIndexPaths(), (NSIndexPathSet{{0, 1}}));
    EXPECT_EQ(pane->collectionView()->lastScrollPosition(), NSCollectionViewScrollPositionBottom);
    EXPECT_TRUE(pane->emptySpacesTextField()->isHidden());
    EXPECT_EQ(row(1)->spaceNameTextField()->stringValue(), "Mail");
    EXPECT_TRUE(enabledLook(*pane->editSpacesButton()));
    EXPECT_FALSE(enabledLook(*pane->deleteSpacesButton()));
}

// A list longer than the pane shows its new last row: the selection scrolls it to the bottom.
TEST_F(SpacesPane, ANewSpaceAtTheEndOfALongListIsScrolledIntoView) {
    // Twelve spaces make the list taller than the pane's clip view, which starts scrolled to the
    // top with a visible minY of 0.
    for (int i = 0; i < 12; ++i) storeSpace("S" + std::to_string(i), nullptr, {0, 0, 720, 900});
    openPane();
    const NSClipView& clip = *pane->scrollView()->contentView();
    ASSERT_EQ(clip.documentVisibleRect().minY(), 0);

    // The thirteenth space lands at index 12. Selecting it scrolls the clip until the visible
    // bottom meets the list's full height.
    pane->addCreatedGroup("Last", nullptr, 0, 0, 720, 900);
    RunLoop::runUntilIdle();
    const CGFloat listHeight = pane->collectionView()->frame().height();
    ASSERT_GT(listHeight, clip.bounds().height());
    EXPECT_EQ(pane->collectionView()->selectionIndexPaths(), (NSIndexPathSet{{0, 12}}));
    EXPECT_EQ(clip.documentVisibleRect().maxY(), listHeight);
}

TEST_F(SpacesPane, SelectingARowSwapsTheButtonsAndDeletingRemovesTheSpaceAndItsHotkeys) {
    storeSpace("Left", MASShortcut::shortcutWithKeyCode(18, kCmd), {0, 0, 720, 900});
    storeSpace("Right", MASShortcut::shortcutWithKeyCode(19, kCmd), {720, 0, 1440, 900});
    openPane();
    // Two spaces with shortcuts give four hotkeys: each shortcut with and without shift.
    ASSERT_EQ(hotkeys().size(), 4u);

    simulate::click(window, simulate::centerOf(*row(0)->view()));
    EXPECT_EQ(pane->collectionView()->selectionIndexPaths(), (NSIndexPathSet{{0, 0}}));
    EXPECT_TRUE(row(0)->isSelected());
    // Selecting a row disables the edit cube and enables delete, and the row takes the selection
    // background.
    EXPECT_FALSE(enabledLook(*pane->editSpacesButton()));
    EXPECT_TRUE(enabledLook(*pane->deleteSpacesButton()));
    EXPECT_EQ(row(0)->view()->layer()->backgroundColor(), hexColor("#EAF2FF", 1.0));

    simulate::click(window, simulate::centerOf(*pane->deleteSpacesButton()->button()));
    auto groups = UDM::currentGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->name(), "Right");
    // After Left is deleted, only Right's pair of hotkeys remains.
    EXPECT_EQ(hotkeys(), (Hotkeys{{19, kCmd}, {19, kCmd | kShift}}));
    EXPECT_EQ(events, (std::vector<std::string>{"m:deleted_space", "r:deleted_space"}));
    EXPECT_EQ(pane->collectionView()->numberOfItemsInSection(0), 1);
    // The deletion leaves nothing selected, which returns the edit cube to its enabled look.
    EXPECT_TRUE(enabledLook(*pane->editSpacesButton()));

    // With nothing selected the delete button does nothing.
    pane->deleteSelectedSpace();
    EXPECT_EQ(UDM::currentGroups().size(), 1u);
}

TEST_F(SpacesPane, OpeningAndReloadingReadTheStoredSpacesOnceForAllRows) {
    for (const char* name : {"A", "B", "C"}) storeSpace(name, nullptr, {0, 0, 720, 900});
    int reads = 0;
    // The loader passed in counts each read of the stored groups. Opening reads once and each
    // reload reads once more, not once per row.
    openPane(std::make_shared<ViewController>([&reads] {
        ++reads;
        return UDM::currentGroups();
    }));
    EXPECT_EQ(reads, 1);
    pane->reloadList();
    EXPECT_EQ(reads, 2);
    ASSERT_EQ(pane->collectionView()->numberOfItemsInSection(0), 3);
    EXPECT_EQ(row(2)->group()->name(), "C");
}

TEST_F(SpacesPane, ClickingThePaneBackgroundDeselects) {
    storeSpace("Left", nullptr, {0, 0, 720, 900});
    openPane();
    simulate::click(window, simulate::centerOf(*row(0)->view()));
    ASSERT_TRUE(row(0)->isSelected());
    // The click at 5, 5 hits the pane background outside any row.
    simulate::click(window, {5, 5});
    EXPECT_TRUE(pane->collectionView()->selectionIndexPaths().empty());
    EXPECT_TRUE(enabledLook(*pane->editSpacesButton()));
    EXPECT_FALSE(enabledLook(*pane->deleteSpacesButton()));
}

TEST_F(SpacesPane, TheStrictToggleSwitchesTheSizeAndTheNextPressUsesIt) {
    desktop.addApplication(101, "Editor");
    desktop.addApplication(102, "Terminal");
    // Two applications each get a window. Terminal's sits outside the left space, and Editor's
    // lies 15 points inside each edge of the 720 by 450 space.
    desktop.addWindow(windowAt(102, 2, {800, 100, 400, 400}));
    desktop.addWindow(windowAt(101, 1, {15, 15, 680, 420}));
    // Terminal is made frontmost, so a switch has to bring the Editor window forward to record
    // anything.
    desktop.activateApplication(102);
    storeSpace("Loose", MASShortcut::shortcutWithKeyCode(18, kCmd), {0, 0, 720, 450});
    storeSpace("Strict", nullptr, {720, 0, 1440, 900}, "25");
    openPane();
    EXPECT_EQ(row(0)->strictSpaceButton()->image()->name(), "bolt-outline");
    EXPECT_EQ(row(1)->strictSpaceButton()->image()->name(), "bolt-solid");

    // The toggle maps "all" to "10", and any other size, here "25", to "all". The bolt image
    // follows: solid for a strict size, outline for "all".
    simulate::click(window, simulate::centerOf(*row(0)->strictSpaceButton()));
    simulate::click(window, simulate::centerOf(*row(1)->strictSpaceButton()));
    auto groups = UDM::currentGroups();
    EXPECT_EQ(groups[0]->size(), "10");
    EXPECT_EQ(groups[1]->size(), "all");
    EXPECT_EQ(row(0)->strictSpaceButton()->image()->name(), "bolt-solid");
    EXPECT_EQ(row(1)->strictSpaceButton()->image()->name(), "bolt-outline");

    // The window lies loosely in the space but 15 points off its edges: strict "10" misses it.
    simulate::pressKey(18, kCmd);
    RunLoop::runUntilIdle();
    // The strict size misses the window, so the press records no events.
    EXPECT_TRUE(events.empty());
    // Toggling the first row back to "all" lets the same press switch, recording the two switch
    // events.
    simulate::click(window, simulate::centerOf(*row(0)->strictSpaceButton()));
    simulate::pressKey(18, kCmd);
    RunLoop::runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"m:switched", "r:switch"}));
}

// A combination another space holds, as its hotkey or as its resize hotkey, is refused with a word
// that names that space, and nothing stored or registered changes; the space's own combination may
// be recorded again.
TEST_F(SpacesPane, ACombinationAnotherSpaceHoldsIsRefusedWithItsName) {
    storeSpace("Left", MASShortcut::shortcutWithKeyCode(18, kCmd), {0, 0, 720, 900});
    storeSpace("Right", MASShortcut::shortcutWithKeyCode(19, kCmd), {720, 0, 1440, 900});
    // This space has no name, so a clash with it is worded as "another space" instead of naming
    // it.
    storeSpace("", MASShortcut::shortcutWithKeyCode(20, kCmd), {0, 0, 100, 100});
    openPane();
    const auto registered = hotkeys();
    auto application = NSApplication::sharedApplication();
    // Recording happens in the first row's field, whose own shortcut is key 18 with command.
    auto field = row(0)->shortcutView();
    simulate::click(window, simulate::centerOf(*field));
    ASSERT_TRUE(field->isRecording());
    const struct {
        uint16_t keyCode;
        NSEventModifierFlags flags;
        const char* message;
    } taken[] = {
        {19, kCmd, "The \"⌘2\" shortcut can't be used because it's already used by the space \"Right\"."},
        {19, kCmd | kShift,
         "The \"⇧⌘2\" shortcut can't be used because it's already used by the space \"Right\"."},
        {20, kCmd, "The \"⌘3\" shortcut can't be used because it's already used by another space."},
    };
    for (const auto& t : taken) {
        SCOPED_TRACE(t.message);
        // Each refused combination adds exactly one presented error. Recording continues, and the
        // stored shortcut and the registered hotkeys stay as they were.
        const size_t before = application->presentedErrors().size();
        simulate::keyDown(window, t.keyCode, "", t.flags);
        ASSERT_EQ(application->presentedErrors().size(), before + 1);
        EXPECT_EQ(application->presentedErrors().back().error.description, t.message);
        EXPECT_TRUE(field->isRecording());
        EXPECT_EQ(*UDM::currentGroups()[0]->shortcut(), MASShortcut(18, kCmd));
        EXPECT_EQ(hotkeys(), registered);
    }
    // Left's own resize combination is accepted. It ends the recording and is stored as the new
    // shortcut.
    simulate::keyDown(window, 18, "1", kCmd | kShift);
    EXPECT_FALSE(field->isRecording());
    EXPECT_EQ(*UDM::currentGroups()[0]->shortcut(), MASShortcut(18, kCmd | kShift));
}

TEST_F(SpacesPane, ReRecordingAHotkeyReplacesBothHotkeysAndClearingRemovesThem) {
    storeSpace("Left", MASShortcut::shortcutWithKeyCode(18, kCmd), {0, 0, 720, 900});
    storeSpace("Right", MASShortcut::shortcutWithKeyCode(19, kCmd), {720, 0, 1440, 900});
    openPane();
    auto field = row(0)->shortcutView();
    simulate::click(window, simulate::centerOf(*field));
    ASSERT_TRUE(field->isRecording());
    // Recording a free combination ends recording and swaps Left's pair of hotkeys for the new
    // one's pair, leaving Right's pair in place.
    simulate::keyDown(window, 20, "3", kCmd);
    EXPECT_FALSE(field->isRecording());
    EXPECT_EQ(*UDM::currentGroups()[0]->shortcut(), MASShortcut(20, kCmd));
    EXPECT_EQ(hotkeys(), (Hotkeys{{19, kCmd}, {19, kCmd | kShift}, {20, kCmd}, {20, kCmd | kShift}}));

    // Draws the window so the clear button has a frame to click.
    window->display();
    simulate::click(window, simulate::centerOf(*field->clearButton()));
    EXPECT_EQ(UDM::currentGroups()[0]->shortcut(), nullptr);
    EXPECT_EQ(hotkeys(), (Hotkeys{{19, kCmd}, {19, kCmd | kShift}}));
}

TEST_F(SpacesPane, EditingANameDeselectsTheListSavesAndLeavesNoFieldFocused) {
    storeSpace("Left", nullptr, {0, 0, 720, 900});
    storeSpace("Right", nullptr, {720, 0, 1440, 900});
    openPane();
    simulate::click(window, simulate::centerOf(*row(1)->view()));
    ASSERT_FALSE(pane->collectionView()->selectionIndexPaths().empty());

    auto name = row(0)->spaceNameTextField();
    // Clicking a name field clears the list selection and makes that field first responder.
    simulate::click(window, simulate::centerOf(*name));
    EXPECT_TRUE(pane->collectionView()->selectionIndexPaths().empty());
    EXPECT_EQ(window->firstResponder(), name.get());
    // Typed text lands after the existing name, "Left" + "ish". The return character ends editing,
    // saves the name, and leaves no field focused.
    simulate::type(window, "ish");
    simulate::keyDown(window, 36, "\r");
    RunLoop::runUntilIdle();
    EXPECT_EQ(UDM::currentGroups()[0]->name(), "Leftish");
    EXPECT_EQ(UDM::currentGroups()[1]->name(), "Right");
    EXPECT_EQ(window->firstResponder(), nullptr);
}

TEST_F(SpacesPane, ARowLeftOverFromBeforeTheListChangedEditsNothing) {
    storeSpace("Left", nullptr, {0, 0, 720, 900});
    storeSpace("Right", nullptr, {720, 0, 1440, 900});
    openPane();
    auto first = row(0), second = row(1);

    // The list changes behind the pane (another arrangement's list, say) and then "updateWS" arrives.
    UDM::replaceCurrentGroups({std::make_shared<Group>("Other", nullptr, Coordinates{0, 0, 100, 100})});
    // These rows were built for the old list, so calling their strict toggle and end-of-editing
    // handlers changes nothing stored.
    first->updateStrictSpace();
    first->controlTextDidEndEditing(*first->spaceNameTextField());
    // The update notification reloads the pane to the single stored group. The second stale row
    // now points past the list and also edits nothing.
    NotificationCenter::defaultCenter().post(WorkspaceManager::kUpdateWorkspaceNotification);
    EXPECT_EQ(pane->collectionView()->numberOfItemsInSection(0), 1);
    second->updateStrictSpace();

    auto groups = UDM::currentGroups();
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0]->name(), "Other");
    // The replacing group keeps its name and the size "all", untouched by the stale calls.
    EXPECT_EQ(groups[0]->size(), "all");
    EXPECT_EQ(row(0)->spaceNameTextField()->stringValue(), "Other");
}

TEST_F(SpacesPane, HoverChangesOnlyUnselectedRowsAndTheBoltShowsItsTooltipInsideThePane) {
    storeSpace("Left", nullptr, {0, 0, 720, 900});
    storeSpace("Right", nullptr, {720, 0, 1440, 900});
    openPane();
    simulate::moveMouse(window, simulate::centerOf(*row(0)->view()));
    EXPECT_TRUE(row(0)->isHovered());
    // Hovering gives an unselected row the hover background.
    EXPECT_EQ(row(0)->view()->layer()->backgroundColor(), hexColor("#F5F5F5", 1.0));
    simulate::moveMouse(window, simulate::centerOf(*row(0)->strictSpaceButton()));
    auto tooltip = row(0)->tooltipView();
    // The tooltip is added to the pane's own view and kept inside its bounds.
    ASSERT_EQ(tooltip->superview(), pane->view().get());
    CGRect bounds = pane->view()->bounds();
    EXPECT_LE(tooltip->frame().maxX(), bounds.maxX());
    EXPECT_LE(tooltip->frame().maxY(), bounds.maxY());
    simulate::moveMouse(window, {5, 5});
    // Moving the mouse away removes the tooltip and restores the white background.
    EXPECT_EQ(tooltip->superview(), nullptr);
    EXPECT_EQ(row(0)->view()->layer()->backgroundColor(), NSColor::whiteColor());

    simulate::click(window, simulate::centerOf(*row(1)->view()));
    simulate::moveMouse(window, simulate::centerOf(*row(1)->view()));
    // A selected row is not marked hovered and keeps the selection background.
    EXPECT_FALSE(row(1)->isHovered());
    EXPECT_EQ(row(1)->view()->layer()->backgroundColor(), hexColor("#EAF2FF", 1.0));
}

TEST_F(SpacesPane, TheInfoButtonOpensAndClosesItsPopover) {
    openPane();
    auto info = pane->infoButton();
    simulate::click(window, simulate::centerOf(*info));
    // The first click shows the popover above the button with the info text; a second click closes
    // it.
    ASSERT_TRUE(info->infoPopover()->isShown());
    EXPECT_EQ(info->infoPopover()->preferredEdge(), NSRectEdge::MaxY);
    auto text = std::dynamic_pointer_cast<NSTextField>(
        info->infoPopover()->contentViewController()->view()->subviews().at(0));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->stringValue(), ViewController::kInfoText);
    simulate::click(window, simulate::centerOf(*info));
    EXPECT_FALSE(info->infoPopover()->isShown());
}

TEST(SpacesPaneDeathTest, AMissingToolbarImageStops) {
    // Pointing the resource directory at a path that does not exist makes loading the toolbar icon
    // end the process, with a message that names the "spaces" image.
    EXPECT_DEATH(
        {
            EnvironmentOverride environment;
            environment.set("QUORVANE_RESOURCES", "/nonexistent");
            ViewController().toolbarItemIcon();
        },
        "Image \"spaces\" not available");
}
