/*
 * Tests GridSelectionView, a grid that fills a borderless window over a screen's visible frame.
 * Dragging across cells selects and fills them. On release, the cells covered are reported through
 * the create handler as one rectangle in global top-left coordinates, shifted by the screen's
 * origin, the menu bar's top inset and a left Dock inset. The fixture opens one window per grid
 * and collects every reported rectangle in results, so results.size() counts reports. The file
 * also checks how PointConverter finds screens by display bounds, and the fatal messages given
 * when a screen is missing.
 */
#include <gtest/gtest.h>

#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/appkit/testing/GeometryPrinting.h"
#include "quorvane/Extensions.h"
#include "quorvane/GridSelectionView.h"
#include "quorvane/PointConverter.h"
#include "quorvane/tests/DesktopFixture.h"

// Lets gtest print a failing Rectangle as its four coordinates.
inline void PrintTo(const GridSelectionView::Rectangle& r, std::ostream* os) {
    *os << "(" << r.x1 << ", " << r.y1 << ", " << r.x2 << ", " << r.y2 << ")";
}

namespace {

// A 1440 by 900 screen at (x, y), with a top inset for the menu bar and a left inset for a Dock at
// the left edge.
SimulatedScreen screenWithInsets(CGFloat x, CGFloat y, CGFloat top, CGFloat left) {
    SimulatedScreen screen = screenAt(x, y, 1440, 900);
    screen.insetTop = top;
    screen.insetLeft = left;
    return screen;
}

class GridSelection : public DesktopTest {
  protected:
    ~GridSelection() override {
        for (auto& window : windows) window->close();
    }

    // A grid over the visible frame of screen `index`, as the create overlay lays it out.
    std::shared_ptr<GridSelectionView> gridOnScreen(size_t index) {
        // at() throws when fewer screens are attached than the index needs.
        auto screen = NSScreen::screens().at(index);
        auto window = std::make_shared<NSWindow>(screen->visibleFrame(), NSWindowStyleMaskBorderless,
                                                 NSBackingStoreType::Buffered, false);
        auto grid = std::make_shared<GridSelectionView>();
        auto content = window->contentView();
        content->addSubview(grid);
        // Pinned on every edge, so the grid's cells divide the window's whole visible frame.
        pinEdges(*grid, {.top = content->topAnchor(),
                         .left = content->leftAnchor(),
                         .bottom = content->bottomAnchor(),
                         .right = content->rightAnchor()});
        grid->setOnCreateHandler([this](CGFloat x1, CGFloat y1, CGFloat x2, CGFloat y2) {
            results.push_back({x1, y1, x2, y2});
        });
        window->orderFront(nullptr);
        windows.push_back(window);
        return grid;
    }

    // A drag that stays inside the top-left cell of the grid's window.
    void dragInTopLeftCell(const std::shared_ptr<GridSelectionView>& grid) {
        // Window points count up from the bottom left, so the top-left cell is reached by
        // subtracting from the window's height. A point 10 to 20 in stays inside a cell of 144 by
        // 87.5.
        CGFloat top = grid->window()->frame().size.height;
        simulate::drag(windows.back(), {10, top - 10}, {20, top - 20});
    }

    std::vector<std::shared_ptr<NSWindow>> windows;
    std::vector<GridSelectionView::Rectangle> results;
};

}  // namespace

TEST_F(GridSelection, TheTopLeftCellBecomesGlobalTopLeftCoordinatesBelowTheMenuBar) {
    attachScreens({screenWithInsets(0, 0, 25, 0)});
    auto grid = gridOnScreen(0);
    dragInTopLeftCell(grid);
    ASSERT_EQ(results.size(), 1u);
    // The visible frame is 1440 by 875 below a 25-point menu bar, so cells are 144 wide and 87.5
    // high. The first cell reports x 0 to 144, and y from 25 to 87.5 + 25, rounded to 113.
    EXPECT_EQ(results[0], (GridSelectionView::Rectangle{0, 25, 144, 113}));
    // The press point in global coordinates stays set after release, while startPointView below is
    // reset to zero.
    EXPECT_NE(grid->cgStartPoint(), (CGPoint{0, 0}));

    // Released: nothing stays selected and the grid is drawn empty again.
    EXPECT_TRUE(grid->selectedCells().empty());
    EXPECT_EQ(grid->startPointView(), (CGPoint{0, 0}));
    const auto& ops = grid->drawing()->operations();
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(),
                            [](auto& op) { return op.kind == DrawOperation::Kind::FillPath; }),
              0);
}

TEST_F(GridSelection, ADragFillsEveryCellItTouches) {
    attachScreens({screenWithInsets(0, 0, 25, 0)});
    auto grid = gridOnScreen(0);
    auto& window = windows.back();
    // y 870 is 5 below the top edge of the 875-high window, so the press falls in row 0, column 0;
    // x 300 reaches column 2, since 300 / 144 is about 2.08.
    simulate::send(window, NSEventType::LeftMouseDown, {100, 870});
    simulate::send(window, NSEventType::LeftMouseDragged, {300, 700});
    // Columns 0-2 and the two top rows: six cells, each filled and outlined.
    EXPECT_EQ(grid->selectedCells().size(), 6u);
    const auto& ops = grid->drawing()->operations();
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(),
                            [](auto& op) { return op.kind == DrawOperation::Kind::FillPath; }),
              6);
    simulate::send(window, NSEventType::LeftMouseUp, {300, 700});
    ASSERT_EQ(results.size(), 1u);
    // The second row's top, 87.5 down, rounds to 88 before its height is added: 88 + 87.5 + 25 → 201.
    EXPECT_EQ(results[0], (GridSelectionView::Rectangle{0, 25, 432, 201}));
}

TEST_F(GridSelection, TheOriginOfTheDisplayAndALeftDockShiftTheResult) {
    attachScreens(
        {screenWithInsets(0, 0, 25, 0), screenWithInsets(1440, 0, 25, 0), screenWithInsets(2880, 0, 25, 80)});
    dragInTopLeftCell(gridOnScreen(1));
    dragInTopLeftCell(gridOnScreen(2));
    ASSERT_EQ(results.size(), 2u);
    // The second screen's result is the first one's, moved right by its origin of 1440.
    EXPECT_EQ(results[0], (GridSelectionView::Rectangle{1440, 25, 1584, 113}));
    // The Dock takes 80 points at the left: cells are 136 wide and start 80 in.
    EXPECT_EQ(results[1], (GridSelectionView::Rectangle{2960, 25, 3096, 113}));
}

TEST_F(GridSelection, AClickWithoutADragReportsNothing) {
    attachScreens({screenWithInsets(0, 0, 25, 0)});
    auto grid = gridOnScreen(0);
    // A click before the drag and another after it add no report, so only the drag is counted.
    simulate::click(windows.back(), {700, 400});
    dragInTopLeftCell(grid);
    simulate::click(windows.back(), {700, 400});
    EXPECT_EQ(results.size(), 1u);
}

// A redraw can come between a press and its release (another window moving, say); the press alone
// still selects nothing, whatever the last drag left behind.
TEST_F(GridSelection, APressRedrawnBeforeItsReleaseSelectsNothing) {
    attachScreens({screenWithInsets(0, 0, 25, 0)});
    auto grid = gridOnScreen(0);
    auto& window = windows.back();
    dragInTopLeftCell(grid);
    simulate::send(window, NSEventType::LeftMouseDown, {700, 400});
    // Forces a redraw while the button is still down.
    grid->display();
    EXPECT_TRUE(grid->selectedCells().empty());
    simulate::send(window, NSEventType::LeftMouseUp, {700, 400});
    EXPECT_EQ(results.size(), 1u);
}

TEST_F(GridSelection, ScreensAreFoundByTheirDisplayBounds) {
    attachScreens({kScreenA, kScreenB});
    // x 1500 lies past screen A's right edge at 1440, so screen B matches.
    auto match = PointConverter::screenContaining({1500, 10});
    ASSERT_TRUE(match);
    EXPECT_EQ(match->bounds, kScreenB.bounds);
    EXPECT_EQ(PointConverter::displayBounds(*NSScreen::screens()[0]), kScreenA.bounds);
    EXPECT_FALSE(PointConverter::screenContaining({-5, 10}));
    // A point at exactly 1440 + 1920 is not inside screen B, so its right edge is excluded; -5
    // lies left of screen A.
    EXPECT_FALSE(PointConverter::screenContaining({1440 + 1920, 10}));
}

TEST(GridSelectionDeathTest, StopsWithTheFixedMessages) {
    // Without the desktop fixture no screen is attached, so asking for the selection rectangle
    // stops with this message.
    EXPECT_DEATH(GridSelectionView().selectionRectangle(), "Main screen not available");
    CGRect frame{0, 0, 10, 10};
    // A screen built with an empty third argument has no display id.
    EXPECT_DEATH(PointConverter::displayBounds(NSScreen(frame, frame, {})),
                 "Main screen display id not available");
    // A null screen pointer stops with its own message.
    EXPECT_DEATH(PointConverter::displayBounds(std::shared_ptr<NSScreen>()), "Screen not available");
}
