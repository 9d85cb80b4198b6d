/*
 * Tests for the create-space overlay, run against two simulated screens. Each test gets a fixture
 * that attaches the screens, shows the overlay through the shared manager and records every space
 * it hands back in `created`; the destructor closes what is left. The tests drive the overlays
 * only through simulated pointer, click, drag and key events. They then check window visibility
 * and key status, the grid and window selection modes, the single preview, the count of local
 * event monitors, and what Done, Delete, Cancel and Escape leave behind.
 */
#include <gtest/gtest.h>

#include "platform/appkit/NSScreen.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/appkit/testing/GeometryPrinting.h"
#include "quorvane/CreateSpacesManager.h"
#include "quorvane/tests/DesktopFixture.h"

namespace {

// One entry per call of the overlay's callback, holding the values exactly as passed. The shortcut
// stays null when none was recorded, as in a window-mode pick finished without typing anything.
struct Created {
    std::string name;
    std::shared_ptr<MASShortcut> shortcut;
    std::array<CGFloat, 4> coordinates;
};

// Every test starts from a fresh overlay on both screens, with the message flag switched on.
class CreateOverlay : public DesktopTest {
  protected:
    CreateOverlay() {
        // The primary screen loses 25 points at its top, so its grid begins at y 25 in the
        // reported coordinates, as in {0, 25, 432, 288}.
        SimulatedScreen primary = kScreenA;
        primary.insetTop = 25;
        attachScreens({primary, kScreenB});
        // The flag is static and a selection clears it, so it is set again here; otherwise a test
        // would start with the message hidden.
        CreateSpaceView::setShowMessage(true);
        manager->showCreateOverlay([this](const std::string& name,
                                          const std::shared_ptr<MASShortcut>& shortcut, CGFloat x1,
                                          CGFloat y1, CGFloat x2, CGFloat y2) {
            // Appends rather than overwrites, so a second hand-over would show up as
            // `created.size() == 2`.
            created.push_back({name, shortcut, {x1, y1, x2, y2}});
        });
    }
    // The manager is shared between tests, so overlays left open would otherwise carry into the
    // next one.
    ~CreateOverlay() override { manager->closeAllWindows(); }

    // `at` throws once the overlay has closed and the manager's list is empty; tests that check
    // closing copy `manager->windows()` first.
    std::shared_ptr<BorderlessWindow> window(size_t i) { return manager->windows().at(i); }
    std::shared_ptr<CreateSpaceView> overlay(size_t i) { return manager->views().at(i); }

    // The centre of `view` in global window-server coordinates, where the pointer must go to be over it.
    static CGPoint globalCentre(const NSView& view) {
        // The view's centre is converted to screen coordinates, whose origin is at the bottom
        // left. The y is then flipped against the top of the first screen: for a screen of height
        // H, a screen y of 100 becomes H − 100.
        CGPoint onScreen = view.window()->convertPointToScreen(simulate::centerOf(view));
        return {onScreen.x, NSScreen::screens().front()->frame().maxY() - onScreen.y};
    }

    // Drags over the three top rows and the three left columns of the primary screen's grid.
    void selectTopLeftOnPrimary() { simulate::drag(window(0), {10, 865}, {300, 650}); }

    // Gives "mouse" while grid mode is on and "grid" in window mode, so the button shows the mode
    // a click would switch to.
    std::string modeImage(size_t i) {
        return overlay(i)->floatingMenu()->selectionModeButton()->image()->name();
    }

    // The singleton the overlay's callbacks and windows belong to.
    std::shared_ptr<CreateSpacesManager> manager = CreateSpacesManager::shared();
    std::vector<Created> created;
};

}  // namespace

TEST_F(CreateOverlay, EachScreenGetsAnOverlayAndOnlyTheMainOneShowsTheMenuAndMessage) {
    // One overlay window per attached screen, in screen order.
    ASSERT_EQ(manager->windows().size(), 2u);
    auto screens = NSScreen::screens();
    for (size_t i = 0; i < 2; ++i) {
        // The visible frame, not the full frame, so the 25-point inset stays uncovered.
        EXPECT_EQ(window(i)->frame(), screens[i]->visibleFrame());
        EXPECT_EQ(window(i)->level(), NSFloatingWindowLevel);
        EXPECT_TRUE(window(i)->isVisible());
        EXPECT_FALSE(overlay(i)->gridSelectionView()->isHidden());
        EXPECT_TRUE(overlay(i)->windowSelectionView()->isHidden());
    }
    // At the start only the primary screen's overlay shows the menu and the message.
    EXPECT_FALSE(overlay(0)->floatingMenu()->isHidden());
    EXPECT_FALSE(overlay(0)->messageView()->isHidden());
    EXPECT_EQ(overlay(0)->messageView()->text()->stringValue(), "Create a space by dragging your mouse");
    EXPECT_TRUE(overlay(1)->floatingMenu()->isHidden());
    EXPECT_TRUE(overlay(1)->messageView()->isHidden());
    // The menu: 270 × 48, centred, 50 above the bottom of the visible frame.
    EXPECT_EQ(overlay(0)->floatingMenu()->frame(), (CGRect{585, 50, 270, 48}));

    // Screen B begins at x 1440, so x 2000 is on it. The menu and message follow the pointer there
    // and its window becomes key.
    simulate::movePointer({2000, 500});
    EXPECT_TRUE(overlay(1)->isMouseInside());
    EXPECT_FALSE(overlay(1)->floatingMenu()->isHidden());
    EXPECT_FALSE(overlay(1)->messageView()->isHidden());
    EXPECT_TRUE(window(1)->isKeyWindow());
    simulate::movePointer({700, 500});
    EXPECT_TRUE(overlay(1)->floatingMenu()->isHidden());
    EXPECT_FALSE(overlay(0)->floatingMenu()->isHidden());
    EXPECT_TRUE(window(0)->isKeyWindow());
}

TEST_F(CreateOverlay, SelectingOnOneScreenThenTheOtherLeavesOnePreview) {
    selectTopLeftOnPrimary();
    // The coordinates use a top-left origin across all screens. The three columns span 0 to 432 in
    // x, and the rows start below the 25-point inset.
    ASSERT_EQ(overlay(0)->coors(), (CreateSpaceView::Coordinates{0, 25, 432, 288}));
    EXPECT_EQ(overlay(0)->spaceView()->superview(), overlay(0).get());
    // The frame is in the overlay's own bottom-left coordinates, so the same top rows sit high in
    // y.
    EXPECT_EQ(overlay(0)->spaceView()->frame(), (CGRect{0, 612, 432, 263}));
    EXPECT_TRUE(overlay(0)->spaceView()->editable());
    EXPECT_TRUE(overlay(0)->messageView()->isHidden());
    // The first selection clears the static flag, which keeps the message away for the rest of
    // this overlay.
    EXPECT_FALSE(CreateSpaceView::showMessage());

    // A drag on the second screen takes the single preview away from the first screen's overlay.
    simulate::drag(window(1), {10, 1070}, {20, 1060});
    EXPECT_EQ(overlay(0)->spaceView()->superview(), nullptr);
    EXPECT_FALSE(overlay(0)->coors());
    EXPECT_EQ(overlay(1)->spaceView()->superview(), overlay(1).get());
    // Screen B has no inset, so its rows start at y 0 and its columns at x 1440.
    EXPECT_EQ(overlay(1)->coors(), (CreateSpaceView::Coordinates{1440, 0, 1632, 108}));

    // Leaving and entering again does not bring the message back while a preview stands.
    simulate::movePointer({700, 500});
    // Re-entering screen B would show the message if the flag had not been cleared.
    simulate::movePointer({2000, 500});
    EXPECT_TRUE(overlay(1)->messageView()->isHidden());
}

TEST_F(CreateOverlay, TheModeSwitchTogglesEveryOverlayAndItsTexts) {
    auto modeButton = overlay(0)->floatingMenu()->selectionModeButton();
    // The pointer first leaves for the primary overlay's centre, so that the hover onto the button
    // is a fresh entry that brings up its tooltip.
    auto tooltip = [&] {
        simulate::movePointer({700, 500});
        simulate::movePointer(globalCentre(*modeButton));
        return overlay(0)->floatingMenu()->tooltipTextField()->stringValue();
    };
    EXPECT_EQ(modeImage(0), "mouse");
    EXPECT_EQ(tooltip(), "Turn on Custom Mode");
    selectTopLeftOnPrimary();

    // Switching modes drops the preview made just before and switches both overlays together.
    simulate::click(window(0), simulate::centerOf(*modeButton));
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(overlay(i)->gridSelectionView()->isHidden());
        EXPECT_FALSE(overlay(i)->windowSelectionView()->isHidden());
        EXPECT_EQ(modeImage(i), "grid");
        EXPECT_EQ(overlay(i)->messageView()->text()->stringValue(), "Create a space by clicking on a window");
    }
    EXPECT_EQ(overlay(0)->spaceView()->superview(), nullptr);
    EXPECT_EQ(tooltip(), "Turn on Grid Mode");
    // Window mode keeps one local event monitor per overlay; going back to grid mode must remove
    // both.
    EXPECT_EQ(NSEvent::localMonitorCount(), 2u);

    simulate::click(window(0), simulate::centerOf(*modeButton));
    EXPECT_EQ(modeImage(0), "mouse");
    EXPECT_FALSE(overlay(0)->gridSelectionView()->isHidden());
    EXPECT_EQ(overlay(0)->messageView()->text()->stringValue(), "Create a space by dragging your mouse");
    EXPECT_EQ(tooltip(), "Turn on Custom Mode");
    EXPECT_EQ(NSEvent::localMonitorCount(), 0u);
}

TEST_F(CreateOverlay, DoneHandsTheNamedSpaceOnOnceAndClosesEveryOverlay) {
    selectTopLeftOnPrimary();
    auto preview = overlay(0)->spaceView();
    // Types the name, then records Command with key code 18 into the shortcut field.
    simulate::click(window(0), simulate::centerOf(*preview->groupNameLabel()->textField()));
    simulate::type(window(0), "Mail");
    simulate::click(window(0), simulate::centerOf(*preview->groupKeyShortcutView()));
    simulate::keyDown(window(0), 18, "1", NSEventModifierFlagCommand);
    // Copied before Done, because Done empties the manager's list.
    auto windows = manager->windows();

    simulate::click(window(0), simulate::centerOf(*overlay(0)->floatingMenu()->doneButton()));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].name, "Mail");
    ASSERT_NE(created[0].shortcut, nullptr);
    EXPECT_EQ(*created[0].shortcut, MASShortcut(18, NSEventModifierFlagCommand));
    // The coordinates are handed on as the selection made them.
    EXPECT_EQ(created[0].coordinates, (std::array<CGFloat, 4>{0, 25, 432, 288}));
    for (const auto& w : windows) EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(manager->windows().empty());
    EXPECT_TRUE(CreateSpaceView::showMessage());
}

TEST_F(CreateOverlay, AWindowPickedInWindowModeBecomesTheSpaceAndNoMonitorOutlivesTheOverlay) {
    desktop.addApplication(101, "Editor");
    // For a window at {100, 200} sized 800 × 500, the pick reports {100, 200, 900, 700}: x2 = 100
    // + 800 and y2 = 200 + 500.
    desktop.addWindow(windowAt(101, 1, {100, 200, 800, 500}));
    simulate::click(window(0), simulate::centerOf(*overlay(0)->floatingMenu()->selectionModeButton()));
    simulate::movePointer({300, 300});
    simulate::clickAtPointer({300, 300});
    EXPECT_EQ(overlay(0)->coors(), (CreateSpaceView::Coordinates{100, 200, 900, 700}));
    // The pick ended the monitor and the preview's draw installed the next one: still one per overlay.
    EXPECT_EQ(NSEvent::localMonitorCount(), 2u);

    simulate::click(window(0), simulate::centerOf(*overlay(0)->floatingMenu()->doneButton()));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].name, "");
    EXPECT_EQ(created[0].shortcut, nullptr);
    EXPECT_EQ(NSEvent::localMonitorCount(), 0u);
}

TEST_F(CreateOverlay, AfterAPickAndDeleteTheNextClickPicksTheWindowNowUnderThePointer) {
    desktop.addApplication(101, "Editor");
    desktop.addWindow(windowAt(101, 1, {100, 200, 400, 300}));
    desktop.addWindow(windowAt(101, 2, {700, 200, 400, 300}));
    simulate::click(window(0), simulate::centerOf(*overlay(0)->floatingMenu()->selectionModeButton()));
    simulate::movePointer({300, 300});
    simulate::clickAtPointer({300, 300});
    ASSERT_EQ(overlay(0)->coors(), (CreateSpaceView::Coordinates{100, 200, 500, 500}));

    // After Delete the same overlay must pick again, this time the window now under the pointer.
    simulate::click(window(0), simulate::centerOf(*overlay(0)->floatingMenu()->deleteButton()));
    simulate::movePointer({900, 300});
    simulate::clickAtPointer({900, 300});
    EXPECT_EQ(overlay(0)->coors(), (CreateSpaceView::Coordinates{700, 200, 1100, 500}));
    // The frame keeps the window's 400 × 300 size, while its y is in the overlay's own
    // coordinates.
    EXPECT_EQ(overlay(0)->spaceView()->frame(), (CGRect{700, 400, 400, 300}));
}

TEST_F(CreateOverlay, DoneWithoutAPreviewAfterDeleteAndCancelCreateNothing) {
    auto menu = overlay(0)->floatingMenu();
    // Done with nothing selected hands on nothing and leaves both overlays open.
    simulate::click(window(0), simulate::centerOf(*menu->doneButton()));
    selectTopLeftOnPrimary();
    simulate::click(window(0), simulate::centerOf(*menu->deleteButton()));
    EXPECT_EQ(overlay(0)->spaceView()->superview(), nullptr);
    simulate::click(window(0), simulate::centerOf(*menu->doneButton()));
    EXPECT_TRUE(created.empty());
    // Done after Delete also leaves the overlay open.
    EXPECT_EQ(manager->windows().size(), 2u);

    // Window mode is entered only so that Cancel can be shown removing its monitors.
    simulate::click(window(0), simulate::centerOf(*menu->selectionModeButton()));
    EXPECT_EQ(NSEvent::localMonitorCount(), 2u);
    auto windows = manager->windows();
    simulate::click(window(0), simulate::centerOf(*menu->cancelButton()));
    EXPECT_TRUE(created.empty());
    for (const auto& w : windows) EXPECT_FALSE(w->isVisible());
    EXPECT_EQ(NSEvent::localMonitorCount(), 0u);
}

// A space drawn over the whole screen lies over the menu at its bottom: the menu must stay above it,
// for clicks as for drawing, or the user can neither finish nor leave the overlay.
TEST_F(CreateOverlay, APreviewOverTheMenuLeavesEveryButtonAboveItForClicksAndDrawing) {
    // A drag from corner to corner covers the whole visible area, down over the menu.
    simulate::drag(window(0), {1, 874}, {1439, 1});
    ASSERT_EQ(overlay(0)->coors(), (CreateSpaceView::Coordinates{0, 25, 1440, 901}));
    const auto menu = overlay(0)->floatingMenu();
    // Subviews are drawn in order, so a view earlier in the list lies beneath the later ones.
    const auto& order = overlay(0)->subviews();
    const auto at = [&](const std::shared_ptr<NSView>& view) {
        return std::find(order.begin(), order.end(), view);
    };
    EXPECT_LT(at(overlay(0)->spaceView()), at(menu));
    for (const auto& button :
         {menu->doneButton(), menu->cancelButton(), menu->deleteButton(), menu->selectionModeButton()})
        EXPECT_EQ(window(0)->contentView()->hitTest(simulate::centerOf(*button)), button.get());

    simulate::click(window(0), simulate::centerOf(*menu->deleteButton()));
    EXPECT_FALSE(overlay(0)->coors());
    simulate::drag(window(0), {1, 874}, {1439, 1});
    simulate::click(window(0), simulate::centerOf(*menu->doneButton()));
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].coordinates, (std::array<CGFloat, 4>{0, 25, 1440, 901}));
    EXPECT_TRUE(manager->windows().empty());
}

// Escape from the keyboard, wherever in the overlay the keyboard is, does what Cancel does.
TEST_F(CreateOverlay, EscapeCancelsTheOverlayWhereverTheKeyboardIs) {
    constexpr uint16_t kEscape = 53;
    struct Case {
        const char* name;
        std::function<void()> before;
    };
    // The preview is fetched again in each case, because each case may reopen the overlay.
    auto preview = [&] { return overlay(0)->spaceView(); };
    const Case cases[] = {
        {"nothing picked", [] {}},
        {"a preview placed", [&] { selectTopLeftOnPrimary(); }},
        {"its name being typed",
         [&] {
             selectTopLeftOnPrimary();
             simulate::click(window(0), simulate::centerOf(*preview()->groupNameLabel()->textField()));
             simulate::type(window(0), "Ma");
         }},
        {"its name field gone with Delete",
         [&] {
             selectTopLeftOnPrimary();
             simulate::click(window(0), simulate::centerOf(*preview()->groupNameLabel()->textField()));
             simulate::click(window(0), simulate::centerOf(*overlay(0)->floatingMenu()->deleteButton()));
         }},
        {"the pointer in the other overlay",
         [&] {
             simulate::movePointer({2000, 500});
         }},
    };
    // The agent is the active application, as it is once its preferences are open.
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A previous case's Escape closed the overlay. The reopened one only records that
        // something was created, so any creation shows up in `created`.
        if (manager->windows().empty())
            manager->showCreateOverlay([this](auto&&...) { created.push_back({}); });
        // Copied before Escape closes everything.
        auto windows = manager->windows();
        // The pointer over the primary overlay makes it the key window, as a user's would.
        simulate::movePointer({700, 500});
        ASSERT_TRUE(window(0)->isKeyWindow());
        c.before();
        EXPECT_TRUE(simulate::pressKey(kEscape, 0));
        for (const auto& w : windows) EXPECT_FALSE(w->isVisible());
        EXPECT_TRUE(manager->windows().empty());
    }
    EXPECT_TRUE(created.empty());
}

// Escape while the preview's shortcut field records ends the recording only; the next one cancels.
TEST_F(CreateOverlay, EscapeFirstEndsAShortcutRecordingThenCancels) {
    NSApplication::sharedApplication()->activateIgnoringOtherApps(true);
    selectTopLeftOnPrimary();
    auto field = overlay(0)->spaceView()->groupKeyShortcutView();
    // The pointer over the field makes its overlay the key window, as a user's would.
    simulate::movePointer(globalCentre(*field));
    simulate::clickAtPointer(globalCentre(*field));
    ASSERT_TRUE(field->isRecording());
    // The first Escape goes to the recording field, which stops recording and leaves both overlays
    // open.
    simulate::pressKey(53, 0);
    EXPECT_FALSE(field->isRecording());
    EXPECT_EQ(manager->windows().size(), 2u);
    // With nothing recording, the next Escape cancels the overlay as a whole.
    simulate::pressKey(53, 0);
    EXPECT_TRUE(manager->windows().empty());
}
