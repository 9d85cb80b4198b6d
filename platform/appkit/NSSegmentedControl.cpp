/*
 * Keeps each segment's label, width and tag in a vector indexed by segment number, with the
 * selection held as one index where -1 means none. Every per-segment accessor range-checks its
 * index first. setTag writes directly, while the other setters go through setDrawnProperty.
 * segmentRects splits the bounds among the segments, and both drawRect and mouseDown use it, so a
 * click lands on the segment drawn under it.
 */
#include "platform/appkit/NSSegmentedControl.h"

#include <algorithm>

#include "platform/appkit/NSEvent.h"

std::shared_ptr<NSSegmentedControl> NSSegmentedControl::segmentedControlWithLabels(
    const std::vector<std::string>& labels, NSSegmentSwitchTracking trackingMode,
    const std::shared_ptr<NSObject>& target, std::string action) {
    auto control = std::make_shared<NSSegmentedControl>();
    // Segments must exist before their labels are set, since setLabel ignores indices that are not
    // yet valid.
    control->setSegmentCount(static_cast<int>(labels.size()));
    for (size_t i = 0; i < labels.size(); ++i) control->setLabel(labels[i], static_cast<int>(i));
    control->setTrackingMode(trackingMode);
    control->setTarget(target);
    control->setAction(std::move(action));
    return control;
}

void NSSegmentedControl::setSegmentCount(int count) {
    // A negative count gives zero segments.
    segments_.resize(static_cast<size_t>(std::max(count, 0)));
    // Shrinking past the selected segment clears the selection, which keeps selected_ either -1 or
    // a valid index.
    if (!valid(selected_)) selected_ = -1;
    setNeedsDisplay(true);
}

std::string NSSegmentedControl::labelForSegment(int s) const {
    return valid(s) ? segments_[s].label : "";
}
void NSSegmentedControl::setLabel(std::string label, int s) {
    if (valid(s)) setDrawnProperty(segments_[s].label, std::move(label));
}
CGFloat NSSegmentedControl::widthForSegment(int s) const {
    return valid(s) ? segments_[s].width : 0;
}
void NSSegmentedControl::setWidth(CGFloat width, int s) {
    if (valid(s)) setDrawnProperty(segments_[s].width, width);
}
int NSSegmentedControl::tagForSegment(int s) const {
    return valid(s) ? segments_[s].tag : 0;
}
void NSSegmentedControl::setTag(int tag, int s) {
    if (valid(s)) segments_[s].tag = tag;
}

void NSSegmentedControl::setSelectedSegment(int s) {
    // An out-of-range index clears the selection instead of being ignored.
    setDrawnProperty(selected_, valid(s) ? s : -1);
}

void NSSegmentedControl::setSelected(bool selected, int s) {
    if (!valid(s)) return;
    // Deselecting a segment that is not the selected one changes nothing.
    if (selected)
        setDrawnProperty(selected_, s);
    else if (selected_ == s)
        setDrawnProperty(selected_, -1);
}

void NSSegmentedControl::clickSegment(int s) {
    // A disabled control or an out-of-range index neither changes the selection nor sends the
    // action.
    if (!isEnabled() || !valid(s)) return;
    setSelectedSegment(s);
    sendAction();
}

// Segments without a width of their own share what the others leave.
std::vector<CGRect> NSSegmentedControl::segmentRects() const {
    CGRect b = bounds();
    // Fixed widths are summed, and segments with width <= 0 count as open. For example, bounds 300
    // wide with widths 100, 0, 0 give each open segment 100, at x 0, 100 and 200. If the fixed
    // widths exceed the bounds, the open segments get 0.
    CGFloat fixed = 0;
    int open = 0;
    for (const auto& segment : segments_) {
        fixed += segment.width;
        if (segment.width <= 0) ++open;
    }
    CGFloat share = open ? std::max<CGFloat>(0, b.width() - fixed) / open : 0;
    std::vector<CGRect> out;
    CGFloat x = 0;
    for (const auto& segment : segments_) {
        CGFloat width = segment.width > 0 ? segment.width : share;
        out.push_back({x, 0, width, b.height()});
        x += width;
    }
    return out;
}

void NSSegmentedControl::drawRect(const CGRect&) {
    CGRect frame = CGRectInset(bounds(), 0.5, 0.5);
    NSColor::whiteColor().setFill();
    NSBezierPath::bezierPathWithRoundedRect(frame, 5, 5).fill();
    auto rects = segmentRects();
    const NSColor accent = NSColor::colorWithRed(0.04, 0.48, 1.0, 1.0);
    for (size_t i = 0; i < rects.size(); ++i) {
        const int segment = static_cast<int>(i);
        bool selected = isSelectedForSegment(segment);
        if (selected) {
            accent.setFill();
            NSBezierPath::bezierPathWithRoundedRect(CGRectInset(rects[i], 1, 1), 4, 4).fill();
        } else if (i > 0 && !isSelectedForSegment(segment - 1)) {
            NSColor::colorWithWhite(0, 0.15).setFill();
            NSRectFill({rects[i].minX(), 5, 1, std::max<CGFloat>(0, rects[i].height() - 10)});
        }
        TextAttributes label{font(), selected ? NSColor::whiteColor() : NSColor::colorWithWhite(0, 0.85),
                             NSParagraphStyle{NSTextAlignment::Center, NSLineBreakMode::ByClipping}};
        // The label's measured height centres it vertically in its segment, and clipping line
        // breaks keep it within the segment's width.
        CGFloat height = NSStringSize(segments_[i].label, label).height;
        NSStringDraw(segments_[i].label,
                     {rects[i].minX(), (rects[i].height() - height) / 2, rects[i].width(), height},
                     NSStringDrawingUsesLineFragmentOrigin, label);
    }
    NSColor::colorWithWhite(0, 0.22).setStroke();
    NSBezierPath::bezierPathWithRoundedRect(frame, 5, 5).stroke();
}

void NSSegmentedControl::mouseDown(const NSEvent& event) {
    // Passing nullptr converts from window coordinates into the control's own, the space
    // segmentRects uses.
    CGPoint local = convertPointFromView(event.locationInWindow(), nullptr);
    auto rects = segmentRects();
    // Every rect that contains the point gets a click.
    for (size_t i = 0; i < rects.size(); ++i)
        if (CGRectContainsPoint(rects[i], local)) clickSegment(static_cast<int>(i));
}
