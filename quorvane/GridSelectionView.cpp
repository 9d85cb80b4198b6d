/*
 * Turns a mouse drag over a 10 × 10 grid into a cell selection. The drag's corners are kept twice:
 * in view points for drawing, and as window-server locations. Each drag step marks only the
 * outline and the cells that changed as needing display, and drawRect works out the filled cells
 * again from the corners. On release, the cells under the final rectangle are found, their
 * bounding box is converted to global top-left points and handed to the handler, and the corners
 * are reset to zero.
 */
#include "quorvane/GridSelectionView.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSWindow.h"
#include "platform/foundation/FatalError.h"
#include "quorvane/Colors.h"
#include "quorvane/PointConverter.h"

namespace {
CGPoint windowServerLocation(const NSEvent& event) {
    auto location = event.cgEventLocation();
    if (!location) fatalError("Mouse event without a window-server event");
    return *location;
}
}  // namespace

GridSelectionView::GridSelectionView(CGRect frame) : NSView(frame) {
    setWantsLayer(true);
    layer()->setBackgroundColor(NSColor::grayColor().colorWithAlphaComponent(0.6));
}

void GridSelectionView::mouseDown(const NSEvent& event) {
    startPointView_ = convertPointFromView(event.locationInWindow(), nullptr);
    cgStartPoint_ = windowServerLocation(event);
    // A press without a drag selects nothing, instead of a rectangle reaching back to the last end point.
    endPointView_ = startPointView_;
    cgEndPoint_ = cgStartPoint_;
}

void GridSelectionView::mouseDragged(const NSEvent& event) {
    const CGRect before = selection();
    endPointView_ = convertPointFromView(event.locationInWindow(), nullptr);
    cgEndPoint_ = windowServerLocation(event);
    markSelectionChange(before, selection());
}

void GridSelectionView::markSelectionChange(const CGRect& before, const CGRect& after) {
    if (before == after) return;
    // The outline's line straddles the selection's edges.
    constexpr CGFloat kLine = 2;
    // Each rectangle's four edges get a strip 2 × kLine wide; for r = {100, 100, 50, 30} the left
    // strip is {98, 98, 4, 34}.
    for (const CGRect& r : {before, after}) {
        setNeedsDisplayInRect({r.minX() - kLine, r.minY() - kLine, 2 * kLine, r.height() + 2 * kLine});
        setNeedsDisplayInRect({r.maxX() - kLine, r.minY() - kLine, 2 * kLine, r.height() + 2 * kLine});
        setNeedsDisplayInRect({r.minX() - kLine, r.minY() - kLine, r.width() + 2 * kLine, 2 * kLine});
        setNeedsDisplayInRect({r.minX() - kLine, r.maxY() - kLine, r.width() + 2 * kLine, 2 * kLine});
    }
    // Only cells that are in one list but not the other change their fill. Each is grown by one
    // point so that the white grid line on its edge is redrawn too. Exact equality works because
    // both lists come from the same cell formula.
    const auto was = cellsUnder(before), is = cellsUnder(after);
    auto among = [](const std::vector<CGRect>& cells, const CGRect& cell) {
        return std::find(cells.begin(), cells.end(), cell) != cells.end();
    };
    for (const CGRect& cell : was)
        if (!among(is, cell)) setNeedsDisplayInRect(CGRectInset(cell, -1, -1));
    for (const CGRect& cell : is)
        if (!among(was, cell)) setNeedsDisplayInRect(CGRectInset(cell, -1, -1));
}

std::vector<CGRect> GridSelectionView::cellsUnder(const CGRect& selected) const {
    std::vector<CGRect> cells;
    // A zero width or height, as after a plain click or a reset, touches no cell.
    if (NSIsEmptyRect(selected)) return cells;
    const CGRect visible = visibleRect();
    // The cells split the visible rect but start at the view's origin. On a 1440 × 880 view each
    // cell is 144 × 88, and row 2, column 3 is {432, 176, 144, 88}.
    const CGFloat cellWidth = visible.width() / numCols, cellHeight = visible.height() / numRows;
    for (int row = 0; row < numRows; ++row)
        for (int col = 0; col < numCols; ++col) {
            const CGRect cell{col * cellWidth, row * cellHeight, cellWidth, cellHeight};
            if (CGRectIntersectsRect(selected, cell)) cells.push_back(cell);
        }
    return cells;
}

void GridSelectionView::mouseUp(const NSEvent&) {
    // The cells of where the drag ended, drawn or not yet: a drag and its release may come in one
    // batch of events, drawn once after both.
    selectedCells_ = cellsUnder(selection());
    // Without a selected cell there is no rectangle to report.
    if (!selectedCells_.empty()) {
        Rectangle r = selectionRectangle();
        if (onCreateHandler_) onCreateHandler_(r.x1, r.y1, r.x2, r.y2);
    }
    const CGRect before = selection();
    // Zero corners make the selection an empty rect, so markSelectionChange repaints the old
    // outline and the old cells as cleared.
    startPointView_ = {};
    endPointView_ = {};
    selectedCells_.clear();
    markSelectionChange(before, selection());
}

// Normalises the two corners, so a drag up or to the left gives the same rect as a drag down or to
// the right.
CGRect GridSelectionView::selection() const {
    CGFloat x = std::min(startPointView_.x, endPointView_.x),
            y = std::min(startPointView_.y, endPointView_.y);
    return {x, y, std::max(startPointView_.x, endPointView_.x) - x,
            std::max(startPointView_.y, endPointView_.y) - y};
}

void GridSelectionView::drawRect(const CGRect& dirty) {
    NSView::drawRect(dirty);
    CGRect selected = selection();
    selectedCells_ = cellsUnder(selected);
    CGRect visible = visibleRect();
    CGFloat cellWidth = visible.width() / numCols, cellHeight = visible.height() / numRows;
    for (int row = 0; row < numRows; ++row) {
        for (int col = 0; col < numCols; ++col) {
            CGRect cell{col * cellWidth, row * cellHeight, cellWidth, cellHeight};
            // A cell fills when it touches any selected cell, as worked out again from the corners
            // at this draw.
            bool filled = std::any_of(selectedCells_.begin(), selectedCells_.end(),
                                      [&](const CGRect& s) { return CGRectIntersectsRect(s, cell); });
            auto path = NSBezierPath::bezierPathWithRect(cell);
            if (filled) {
                Colors::gridSelectionFill().setFill();
                path.fill();
            }
            path.setLineWidth(1);
            NSColor::whiteColor().setStroke();
            path.stroke();
        }
    }
    NSColor::blueColor().setStroke();
    NSBezierPath::bezierPathWithRect(
        {selected.origin,
         {std::abs(endPointView_.x - startPointView_.x), std::abs(endPointView_.y - startPointView_.y)}})
        .stroke();
}

GridSelectionView::Rectangle GridSelectionView::selectionRectangle() const {
    NSWindow* w = window();
    auto screen = w ? w->screen() : nullptr;
    if (!screen) fatalError("Main screen not available");
    CGRect display = PointConverter::displayBounds(*screen);
    // The overlay covers the visible frame: what the menu bar and a Dock take on the top and left
    // lies between the display's edge and the grid's.
    CGFloat topInset = screen->frame().maxY() - screen->visibleFrame().maxY();
    CGFloat leftInset = screen->visibleFrame().minX() - screen->frame().minX();
    CGFloat xOffset = display.origin.x + leftInset;
    CGFloat yOffset = display.origin.y + topInset;

    CGFloat minX = std::numeric_limits<CGFloat>::max(), minTop = std::numeric_limits<CGFloat>::max();
    CGFloat maxX = std::numeric_limits<CGFloat>::min(), maxBottom = std::numeric_limits<CGFloat>::min();
    CGFloat frameMaxY = frame().origin.y + frame().size.height;
    for (const CGRect& cell : selectedCells_) {
        // Cells count y upward from the bottom, and subtracting from the frame's top flips them.
        // With the view at {0, 0, 1440, 880} on a display at the origin, cell {432, 176, 144, 88}
        // gets top 616 and bottom 704; with the offsets above, the result is {432, 636, 576, 724}.
        CGFloat top = std::round(frameMaxY - cell.maxY());
        CGFloat bottom = top + cell.height();
        minX = std::min(minX, cell.minX());
        if (cell.maxX() >= maxX) maxX = cell.maxX();
        minTop = std::min(minTop, top);
        if (bottom >= maxBottom) maxBottom = bottom;
    }
    return {std::round(minX + xOffset), std::round(minTop + yOffset), std::round(maxX + xOffset),
            std::round(maxBottom + yOffset)};
}
