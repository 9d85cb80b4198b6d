/*
 * Tests the settings window controller end to end: each test builds one through makeController,
 * drives it via show, tab activation, simulated events or toolbar and menu actions, and checks the
 * window's toolbar, title, frame and pane views. The fixture's home and manual clock live for each
 * test, and animated tests finish their frame changes only by advancing that clock. Frame
 * persistence is checked through the standard user defaults, reset between two controllers to
 * mimic a relaunch.
 */
#include <gtest/gtest.h>

#include "Settings/SegmentedControlStyleViewController.h"
#include "Settings/SettingsWindowController.h"
#include "Settings/tests/SettingsTestPanes.h"
#include "platform/appkit/NSAnimationContext.h"
#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSSegmentedControl.h"
#include "platform/appkit/WindowChrome.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/appkit/testing/GeometryPrinting.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/testing/TestHome.h"

namespace {

// Defaults give the toolbar-items style, no animation, the two test panes and a toolbar kept for a
// single pane; the argument order differs from the constructor's, which takes the panes first.
std::shared_ptr<SettingsWindowController> makeController(
    Settings::Style style = Settings::Style::toolbarItems, bool animated = false,
    std::vector<std::shared_ptr<SettingsPane>> panes = spacesAndGeneral(),
    bool hidesToolbarForSingleItem = false) {
    return std::make_shared<SettingsWindowController>(std::move(panes), style, animated,
                                                      hidesToolbarForSingleItem);
}

// Closing every window in the destructor keeps a controller's window from one test visible to the
// next test's window queries.
class SettingsWindowTest : public ::testing::Test {
  protected:
    ~SettingsWindowTest() override {
        for (const auto& window : NSWindow::orderedWindows()) window->close();
    }
    TestHome home;
    ScopedManualClock clock;
};

}  // namespace

TEST_F(SettingsWindowTest, ToolbarStyleShowsOneItemPerPaneAndTitlesTheWindowWithThePane) {
    auto controller = makeController();
    auto toolbar = controller->window()->toolbar();
    ASSERT_NE(toolbar, nullptr);
    EXPECT_EQ(toolbar->identifier(), "SettingsToolbar");
    EXPECT_EQ(toolbar->itemIdentifiers(), (std::vector<std::string>{"spaces", "general"}));
    EXPECT_EQ(toolbar->items()[1]->label(), "General");
    EXPECT_EQ(controller->window()->toolbarStyle(), NSWindowToolbarStyle::Preference);
    EXPECT_FALSE(controller->window()->isVisible());

    controller->show(Settings::PaneIdentifier("spaces"));
    EXPECT_EQ(toolbar->selectedItemIdentifier(), "spaces");
    EXPECT_EQ(controller->window()->title(), "Spaces");
    EXPECT_TRUE(controller->window()->isKeyWindow());

    controller->show(Settings::PaneIdentifier("general"));
    // Calling show without an identifier keeps the pane shown last, so tab 1 stays active here.
    controller->show();
    EXPECT_EQ(controller->tabViewController()->activeTab(), 1);
    EXPECT_EQ(controller->window()->title(), "General");
}

TEST_F(SettingsWindowTest, AnUnknownPaneOpensTheFirst) {
    auto controller = makeController();
    // An identifier matching no pane falls back to index 0, and that pane's view is still
    // installed under the tab view.
    controller->show(Settings::PaneIdentifier("nonexistent"));
    EXPECT_EQ(controller->tabViewController()->activeTab(), 0);
    EXPECT_EQ(controller->window()->title(), "Spaces");
    EXPECT_EQ(controller->tabViewController()->panes()[0]->view()->superview(),
              controller->tabViewController()->view().get());
}

TEST_F(SettingsWindowTest, TheFrameIsSavedUnderTheAutosaveNameAndRestoredByANewController) {
    auto first = makeController();
    first->show(Settings::PaneIdentifier("spaces"));
    first->window()->setFrameOrigin({123, 45});
    CGRect moved = first->window()->frame();
    // Closing the window writes its frame under the autosave name before the defaults are reset
    // and reread.
    first->window()->close();

    UserDefaults::resetStandardUserDefaults();  // read back from the file, as a new launch would
    auto second = makeController();
    second->show(Settings::PaneIdentifier("spaces"));
    EXPECT_EQ(second->window()->frame(), moved);
    // Pins the autosave name's length, so a change to the name shows up here and leaves earlier
    // saved frames unread.
    EXPECT_EQ(std::string(SettingsWindowController::kFrameAutosaveName).size(), 43u);
}

TEST_F(SettingsWindowTest, AnUnreadableSavedFrameIsIgnored) {
    // The key is the autosave name prefixed with "NSWindow Frame ", where the window's frame is
    // stored; the value cannot be parsed as a frame, so the window keeps its initial frame.
    UserDefaults::standardUserDefaults()->setObject(
        Value("12 nonsense"), std::string("NSWindow Frame ") + SettingsWindowController::kFrameAutosaveName);
    auto controller = makeController();
    CGRect before = controller->window()->frame();
    controller->show(Settings::PaneIdentifier("spaces"));
    EXPECT_EQ(controller->window()->frame(), before);
}

TEST_F(SettingsWindowTest, PausedInteractionDropsKeysButNotPointerMoves) {
    class KeyCatcher : public NSView {
      public:
        using NSView::NSView;
        bool acceptsFirstResponder() const override { return true; }
        void keyDown(const NSEvent&) override { ++keys; }
        void mouseEntered(const NSEvent&) override { ++entries; }
        int keys = 0, entries = 0;
    };
    auto controller = makeController();
    controller->show(Settings::PaneIdentifier("spaces"));
    // The controller's window is a UserInteractionPausableWindow, which is what allows interaction
    // to be paused.
    auto window = std::static_pointer_cast<UserInteractionPausableWindow>(controller->window());
    auto catcher = std::make_shared<KeyCatcher>(CGRect{0, 0, 50, 50});
    window->contentView()->addSubview(catcher);
    // The tracking area turns a pointer move into its bounds into a mouseEntered, which is counted
    // in entries.
    catcher->addTrackingArea(
        std::make_shared<NSTrackingArea>(catcher->bounds(), NSTrackingMouseEnteredAndExited, catcher));
    // Becoming first responder is what routes the simulated keyDown to the catcher.
    window->makeFirstResponder(catcher.get());

    // While paused, the key press is dropped but the pointer move still arrives, giving keys 0 and
    // entries 1.
    window->setUserInteractionEnabled(false);
    simulate::keyDown(window, 0, "a");
    simulate::moveMouse(window, {10, 10});
    EXPECT_EQ(catcher->keys, 0);
    EXPECT_EQ(catcher->entries, 1);
    // Pins how many event types the pause drops, so adding or removing one must be deliberate.
    EXPECT_EQ(UserInteractionPausableWindow::pausedEventTypes().size(), 23u);

    window->setUserInteractionEnabled(true);
    simulate::keyDown(window, 0, "a");
    EXPECT_EQ(catcher->keys, 1);

    // The window does not offer the toolbar-toggling action, while closing still goes through
    // performClose:.
    EXPECT_FALSE(window->respondsToSelector("toggleToolbarShown:"));
    EXPECT_TRUE(window->respondsToSelector("performClose:"));
}

TEST_F(SettingsWindowTest, TitleAndToolbarVisibilityFollowStyleAndPaneCount) {
    struct Case {
        Settings::Style style;
        int panes;
        bool hidesForSingle;
        NSWindowTitleVisibility title;
        bool toolbarVisible;
    };
    // Rules read from the rows: only the segmented style with two panes hides the title, and the
    // toolbar is hidden only with one pane and hidesForSingle set.
    const Case cases[] = {
        {Settings::Style::toolbarItems, 2, false, NSWindowTitleVisibility::Visible, true},
        {Settings::Style::segmentedControl, 2, false, NSWindowTitleVisibility::Hidden, true},
        {Settings::Style::segmentedControl, 1, false, NSWindowTitleVisibility::Visible, true},
        {Settings::Style::toolbarItems, 1, true, NSWindowTitleVisibility::Visible, false},
        {Settings::Style::toolbarItems, 2, true, NSWindowTitleVisibility::Visible, true},
    };
    for (const auto& c : cases) {
        auto panes = spacesAndGeneral();
        // Truncating keeps the first panes, so a one-pane case holds Spaces alone.
        panes.resize(c.panes);
        auto controller = makeController(c.style, false, panes, c.hidesForSingle);
        EXPECT_EQ(controller->window()->titleVisibility(), c.title) << c.panes << " panes";
        EXPECT_EQ(controller->window()->toolbar()->isVisible(), c.toolbarVisible) << c.panes << " panes";
        if (c.panes == 1) {
            // Flipping the setting at runtime must update the toolbar at once; for example
            // hidesForSingle true becomes false, and the toolbar turns visible.
            controller->setHidesToolbarForSingleItem(!c.hidesForSingle);
            EXPECT_EQ(controller->window()->toolbar()->isVisible(), c.hidesForSingle);
        }
    }
}

TEST_F(SettingsWindowTest, SegmentedStyleSizesEverySegmentForTheWidestTitle) {
    auto controller = makeController(Settings::Style::segmentedControl);
    auto toolbar = controller->window()->toolbar();
    // The segmented control sits in one group item centred between two flexible spaces.
    EXPECT_EQ(toolbar->itemIdentifiers(),
              (std::vector<std::string>{NSToolbarFlexibleSpaceItemIdentifier, "toolbarSegmentedControlItem",
                                        NSToolbarFlexibleSpaceItemIdentifier}));
    auto tab = controller->tabViewController();
    // No item is selectable, so the toolbar never highlights an item in this style; the segment
    // shows the selection instead.
    EXPECT_TRUE(tab->toolbarSelectableItemIdentifiers(*toolbar).empty());

    auto group = std::dynamic_pointer_cast<NSToolbarItemGroup>(toolbar->items()[1]);
    ASSERT_NE(group, nullptr);
    auto control = std::dynamic_pointer_cast<NSSegmentedControl>(group->view());
    ASSERT_NE(control, nullptr);
    // Titles are measured in the 13-point system font, the font the control is expected to size
    // its segments by.
    TextAttributes font{NSFont::systemFontOfSize(13), {}};
    CGSize spaces = NSStringSize("Spaces", font), general = NSStringSize("General", font);
    // Every segment gets the widest title plus the 36-point padding; with a 50-point "Spaces" and
    // a 57-point "General", both segments would be 93 points.
    CGFloat segment = std::max(spaces.width, general.width) + 36;
    EXPECT_EQ(control->frame().size, (CGSize{2 * segment + 3, std::max(spaces.height, general.height) + 12}));
    EXPECT_EQ(control->widthForSegment(0), segment);
    EXPECT_EQ(control->widthForSegment(1), segment);
    EXPECT_EQ(control->identifier(), "toolbarSegmentedControl");
    // An empty title yields the padding alone, 36 by 12, the same amounts the width and height
    // checks add.
    EXPECT_EQ(SegmentedControlStyleViewController::segmentSize({}), (CGSize{36, 12}));

    ASSERT_EQ(group->subitems().size(), 2u);
    // Subitems are named "segment-" followed by the pane's title.
    EXPECT_EQ(group->subitems()[1]->itemIdentifier(), "segment-General");

    controller->show(Settings::PaneIdentifier("spaces"));
    EXPECT_EQ(control->selectedSegment(), 0);
    // A click on segment 1 must activate tab 1.
    control->clickSegment(1);
    EXPECT_EQ(tab->activeTab(), 1);
    // Each subitem's menu form carries the pane title, with its index as the tag.
    auto menuItem = group->subitems()[0]->menuFormRepresentation();
    ASSERT_NE(menuItem, nullptr);
    EXPECT_EQ(menuItem->title(), "Spaces");
    EXPECT_EQ(menuItem->tag(), 0);
    NSMenu menu;
    menu.addItem(menuItem);
    // Choosing the menu item switches back to tab 0, and the control's selection follows it.
    EXPECT_TRUE(menu.performActionForItemAtIndex(0));
    EXPECT_EQ(tab->activeTab(), 0);
    EXPECT_EQ(control->selectedSegment(), 0);
}

TEST_F(SettingsWindowTest, TheFirstActivationFitsTheWindowToThePaneKeepingTheTopEdge) {
    // Animation is on here, yet the first activation below must not animate.
    auto controller = makeController(Settings::Style::toolbarItems, true);
    auto window = controller->window();
    window->setFrame({100, 100, 500, 328}, false);
    int groups = NSAnimationContext::groupsRun();

    controller->tabViewController()->activateTab(1, true);
    // No animation group runs and no frame animation is queued; the frame is set directly.
    EXPECT_EQ(NSAnimationContext::groupsRun(), groups);
    EXPECT_TRUE(window->frameAnimations().empty());
    // 400 × 200 of content plus the title bar, top edge still at y = 428.
    EXPECT_EQ(window->frame(), (CGRect{100, 200, 400, 228}));
}

TEST_F(SettingsWindowTest, WithoutAnimationASwitchMovesViewsButNoFrame) {
    // Without animation, switching panes leaves the window frame alone and only swaps the views.
    auto controller = makeController(Settings::Style::toolbarItems, false);
    controller->show(Settings::PaneIdentifier("spaces"));
    CGRect before = controller->window()->frame();
    int groups = NSAnimationContext::groupsRun();

    controller->window()->toolbar()->items()[1]->performAction();
    auto tab = controller->tabViewController();
    EXPECT_EQ(tab->activeTab(), 1);
    EXPECT_EQ(NSAnimationContext::groupsRun(), groups);
    EXPECT_EQ(controller->window()->frame(), before);
    EXPECT_EQ(tab->panes()[1]->view()->superview(), tab->view().get());
    // The old pane's view is removed, and the new one is held by four active constraints.
    EXPECT_EQ(tab->panes()[0]->view()->superview(), nullptr);
    EXPECT_EQ(tab->activeChildViewConstraints().size(), 4u);
    EXPECT_TRUE(tab->activeChildViewConstraints()[0]->isActive());
}

TEST_F(SettingsWindowTest, AnimatedSwitchResizesInAQuarterSecondKeepingTheLeftEdgeOrTheCentre) {
    for (auto style : {Settings::Style::toolbarItems, Settings::Style::segmentedControl}) {
        auto controller = makeController(style, true);
        auto window = controller->window();
        auto tab = controller->tabViewController();
        // Activating tab 0 first without animation makes the switch at 229 a later activation, so
        // it animates, unlike the first-activation case.
        tab->activateTab(0, false);
        window->setFrame({100, 100, 500, 328}, false);

        tab->activateTab(1, true);
        ASSERT_EQ(window->frameAnimations().size(), 1u);
        const auto& animation = window->frameAnimations()[0];
        EXPECT_EQ(animation.duration, 0.25);
        EXPECT_EQ(animation.timingFunction, kCAMediaTimingFunctionEaseInEaseOut);
        // The toolbar style keeps the left edge at 100; the segmented style keeps the centre: 100
        // + (500 − 400) / 2 = 150.
        CGFloat x = style == Settings::Style::segmentedControl ? 150 : 100;
        EXPECT_EQ(animation.to, (CGRect{x, 200, 400, 228}));
        // The frame is unchanged until the manual clock runs the animation.
        EXPECT_EQ(window->frame(), (CGRect{100, 100, 500, 328}));
        // The new pane is pinned when the transition ends.
        auto pinned = [&] {
            const auto& constraints = tab->activeChildViewConstraints();
            return !constraints.empty() && constraints[0]->isActive() &&
                   constraints[0]->involves(tab->panes()[1]->view().get());
        };
        EXPECT_FALSE(pinned());

        // Advancing by exactly the duration completes the animation and pins the new pane.
        clock->advance(0.25);
        EXPECT_EQ(window->frame(), (CGRect{x, 200, 400, 228}));
        EXPECT_TRUE(pinned());
    }
}

TEST_F(SettingsWindowTest, ActivatingTheActiveTabAgainOnlyReappliesTheTitle) {
    auto controller = makeController(Settings::Style::toolbarItems, true);
    auto tab = controller->tabViewController();
    tab->activateTab(0, false);
    controller->window()->setTitle("changed");
    // Reactivating the active tab does no frame animation and only resets the title that was
    // changed above.
    tab->activateTab(0, true);
    EXPECT_TRUE(controller->window()->frameAnimations().empty());
    EXPECT_EQ(controller->window()->title(), "Spaces");
}

TEST_F(SettingsWindowTest, OnlyPureAnimationOptionsAnimateATransitionFromOutside) {
    auto controller = makeController(Settings::Style::toolbarItems, true);
    auto tab = controller->tabViewController();
    tab->activateTab(0, false);
    auto panes = tab->panes();
    int groups = NSAnimationContext::groupsRun();

    int completions = 0;
    // Adding the allow-user-interaction option means no animation group runs and the view is
    // swapped at once.
    tab->transitionFromViewController(
        panes[0], panes[1],
        NSViewControllerTransitionCrossfade | NSViewControllerTransitionAllowUserInteraction,
        [&] { ++completions; });
    EXPECT_EQ(NSAnimationContext::groupsRun(), groups);
    EXPECT_TRUE(controller->window()->frameAnimations().empty());
    EXPECT_EQ(panes[1]->view()->superview(), tab->view().get());

    // A slide option on its own runs one animation group with one frame animation.
    tab->transitionFromViewController(panes[1], panes[0], NSViewControllerTransitionSlideLeft,
                                      [&] { ++completions; });
    EXPECT_EQ(NSAnimationContext::groupsRun(), groups + 1);
    EXPECT_EQ(controller->window()->frameAnimations().size(), 1u);
    clock->advance(0.25);
    // Both completion handlers have run once the quarter second has passed.
    EXPECT_EQ(completions, 2);
}

TEST_F(SettingsWindowTest, MenuActionsReachTheActivePane) {
    auto controller = makeController();
    // Before any pane is shown there is no target for a pane action.
    EXPECT_EQ(controller->supplementalTargetForAction("paneCommand:", nullptr), nullptr);
    controller->show(Settings::PaneIdentifier("general"));
    auto target = controller->supplementalTargetForAction("paneCommand:", nullptr);
    // Once General is shown, its pane handles paneCommand:, while a selector it does not handle
    // gets no target.
    EXPECT_EQ(target, controller->tabViewController()->panes()[1]);
    EXPECT_EQ(controller->supplementalTargetForAction("unknownCommand:", nullptr), nullptr);
}

TEST(SettingsWindowDeathTest, UnsupportedInitialisersAndNoPanesStop) {
    EXPECT_DEATH(
        SettingsWindowController(std::shared_ptr<NSWindow>()),
        "init\\(window:\\) is not supported, use init\\(panes:style:animated:hidesToolbarForSingleItem:\\)");
    // An empty pane list also aborts.
    EXPECT_DEATH(makeController(Settings::Style::toolbarItems, false, {}), "at least one pane");
}

// The toolbar above the content takes clicks: a press and release on the second item opens its
// pane; a press there that is let go elsewhere opens nothing.
TEST_F(SettingsWindowTest, AClickOnAToolbarItemOpensItsPane) {
    auto controller = makeController(Settings::Style::toolbarItems, false);
    controller->show(Settings::PaneIdentifier("spaces"));
    auto window = controller->window();
    const WindowChrome chrome = windowChrome(*window, false);
    ASSERT_EQ(chrome.toolbarItems.size(), 2u);
    // Chrome rects are measured from the top of the window; at flips a rect's centre into window
    // coordinates measured from the bottom, using the content height plus the toolbar height as
    // the top.
    const CGFloat top = window->contentView()->frame().height() + chrome.toolbarHeight;
    auto at = [&](const CGRect& rect) { return CGPoint{rect.midX(), top - rect.midY()}; };

    simulate::send(window, NSEventType::LeftMouseDown, at(chrome.toolbarItems[1].rect));
    // The release lands over item 0 after the press on item 1, so tab 0 stays active.
    simulate::send(window, NSEventType::LeftMouseUp, at(chrome.toolbarItems[0].rect));
    EXPECT_EQ(controller->tabViewController()->activeTab(), 0);
    simulate::click(window, at(chrome.toolbarItems[1].rect));
    EXPECT_EQ(controller->tabViewController()->activeTab(), 1);
}
