/*
 * Checks the small space map and the shared manager that shows a space in a floating window. The
 * map tests set corner coordinates on a 28 by 14 view and read the frame of its inner rectangle.
 * The manager tests show a space, then check the frame, level and focus of the single group window
 * the manager keeps. A manual clock is moved forward to see that window close after two seconds,
 * and to see that a newer space replaces an older one.
 */
#include <gtest/gtest.h>

#include "platform/appkit/NSWindow.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/appkit/testing/GeometryPrinting.h"
#include "platform/dispatch/Clock.h"
#include "quorvane/ShowSpacesManager.h"
#include "quorvane/SpaceRectangleView.h"
#include "quorvane/SpaceView.h"
#include "quorvane/tests/DesktopFixture.h"

namespace {

class ShowSpace : public DesktopTest {
  protected:
    ShowSpace() { attachScreens({kScreenA}); }
    ~ShowSpace() override {
        // The manager is shared across tests, so whatever window it still holds is closed here.
        if (auto window = ShowSpacesManager::shared()->groupWindow()) window->close();
    }
    // The manager's closing timer runs on this clock, so the tests move time with advance instead
    // of waiting.
    ScopedManualClock clock;
};

}  // namespace

TEST_F(ShowSpace, TheSmallMapScalesTheSpaceIntoItsScreen) {
    SpaceRectangleView map({0, 0, 28, 14});
    struct Case {
        std::vector<CGFloat> coordinates;
        CGRect expected;
    };
    // Coordinates are corner pairs x1, y1, x2, y2. The horizontal and vertical scales differ: 720
    // maps to 14 and 450 to 7. So the middle case, 360, 225 to 1080, 675, lands at 7, 3.5 with the
    // same 14 by 7 size.
    const Case cases[] = {
        {{0, 0, 720, 450}, {0, 0, 14, 7}},
        {{720, 450, 1440, 900}, {14, 7, 14, 7}},
        {{360, 225, 1080, 675}, {7, 3.5, 14, 7}},
    };
    for (const auto& c : cases) {
        map.setCoordinates(c.coordinates);
        EXPECT_FALSE(map.spaceRectangle()->isHidden());
        EXPECT_EQ(map.spaceRectangle()->frame(), c.expected);
    }
    // A space on no screen, or a list that is no rectangle, leaves no stale rectangle behind.
    map.setCoordinates(std::vector<CGFloat>{2000, 0, 2100, 100});
    EXPECT_TRUE(map.spaceRectangle()->isHidden());
    // A valid rectangle is set first, so the next check shows that a three-value list hides a
    // rectangle that was visible, not one that was already hidden.
    map.setCoordinates(std::vector<CGFloat>{0, 0, 720, 450});
    map.setCoordinates(std::vector<CGFloat>{0, 0, 720});
    EXPECT_TRUE(map.spaceRectangle()->isHidden());
}

TEST_F(ShowSpace, OnlyALeftClickOnTheSmallMapShowsTheSpace) {
    auto window = std::make_shared<NSWindow>(CGRect{0, 0, 100, 50}, NSWindowStyleMaskTitled,
                                             NSBackingStoreType::Buffered, false);
    auto map = std::make_shared<SpaceRectangleView>(CGRect{10, 10, 28, 14});
    window->contentView()->addSubview(map);
    int clicks = 0;
    // Counts clicks, so the right click can be shown to leave the count at 0.
    map->setOnClick([&] { ++clicks; });
    simulate::rightClick(window, simulate::centerOf(*map));
    EXPECT_EQ(clicks, 0);
    simulate::click(window, simulate::centerOf(*map));
    EXPECT_EQ(clicks, 1);

    // The blue highlight gives the screen rectangle a 1-point border and fills the space rectangle
    // with that same border colour. Clearing the highlight removes the border colour.
    map->setBlueHighlight();
    EXPECT_EQ(map->screenRectangle()->layer()->borderWidth(), 1);
    EXPECT_EQ(map->spaceRectangle()->layer()->backgroundColor(),
              map->screenRectangle()->layer()->borderColor());
    map->clearHighlight();
    EXPECT_EQ(map->screenRectangle()->layer()->borderColor(), std::nullopt);
}

TEST_F(ShowSpace, AShownSpaceFloatsAtItsRectangleWithoutFocusAndClosesAfterTwoSeconds) {
    auto preferences = std::make_shared<NSWindow>(CGRect{0, 0, 300, 200}, NSWindowStyleMaskTitled,
                                                  NSBackingStoreType::Buffered, false);
    // A key window is opened first, so the test can show that the space window takes no focus from
    // it.
    preferences->makeKeyAndOrderFront(nullptr);
    auto manager = ShowSpacesManager::shared();
    manager->showSpace("Mail", MASShortcut::shortcutWithKeyCode(18, NSEventModifierFlagCommand),
                       {100, 50, 500, 350});

    auto window = manager->groupWindow();
    ASSERT_NE(window, nullptr);
    // Width and height come from the corners: 500 - 100 = 400 and 350 - 50 = 300. The y of 550 is
    // measured from the other edge, like the 500 in the negative-x test; in both cases it equals
    // 900 minus the bottom coordinate.
    EXPECT_EQ(window->frame(), (CGRect{100, 550, 400, 300}));
    EXPECT_EQ(window->level(), NSFloatingWindowLevel);
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isKeyWindow());
    EXPECT_TRUE(preferences->isKeyWindow());
    auto view = std::dynamic_pointer_cast<SpaceView>(window->contentView());
    ASSERT_NE(view, nullptr);
    // The shown space is a read-only SpaceView, and its shortcut field draws exactly one string:
    // the shortcut's description.
    EXPECT_FALSE(view->editable());
    EXPECT_EQ(view->groupNameLabel()->textField()->stringValue(), "Mail");
    view->display();
    EXPECT_EQ(view->groupKeyShortcutView()->drawing()->strings(),
              std::vector<std::string>{MASShortcut(18, NSEventModifierFlagCommand).description()});

    // The window is still up 0.1 seconds before the two-second mark and is gone exactly at it.
    clock->advance(1.9);
    EXPECT_TRUE(window->isVisible());
    clock->advance(0.1);
    EXPECT_FALSE(window->isVisible());
    preferences->close();
}

TEST_F(ShowSpace, ASecondSpaceClosesTheFirstAtOnceAndTheFirstTimerNoLongerFires) {
    auto manager = ShowSpacesManager::shared();
    manager->showSpace(std::nullopt, nullptr, {100, 50, 500, 350});
    auto first = manager->groupWindow();
    // The second space comes one second after the first. At 2.5 seconds the first timer's moment
    // has passed without closing the second window. The second then closes at 3.0, two seconds
    // after it was shown.
    clock->advance(1.0);
    manager->showSpace("Second", nullptr, {0, 0, 100, 100});
    auto second = manager->groupWindow();
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(second->isVisible());
    clock->advance(1.5);
    EXPECT_TRUE(second->isVisible());
    clock->advance(0.5);
    EXPECT_FALSE(second->isVisible());
}

TEST_F(ShowSpace, AWindowShownAtAFrameClosesTheOneBefore) {
    auto manager = ShowSpacesManager::shared();
    manager->showSpaceWindow("First", nullptr, {0, 0, 100, 100});
    auto first = manager->groupWindow();
    // showSpaceWindow takes the frame as given, and showing a second window closes the first at
    // once.
    manager->showSpaceWindow("Second", nullptr, {200, 0, 100, 100});
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(manager->groupWindow()->isVisible());
}

TEST_F(ShowSpace, ASpaceLeftOfThePrimaryScreenIsShownAtItsNegativeX) {
    // A second screen to the left of the primary one makes x negative. The frame keeps x at -1200
    // and a width of 400 (-800 minus -1200).
    attachScreens({kScreenA, screenAt(-1280, 0, 1280, 800)});
    ShowSpacesManager::shared()->showSpace("Left", nullptr, {-1200, 100, -800, 400});
    EXPECT_EQ(ShowSpacesManager::shared()->groupWindow()->frame(), (CGRect{-1200, 500, 400, 300}));
}
