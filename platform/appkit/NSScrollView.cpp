/*
 * Scrolls by moving the document view, the clip view's first subview, inside a clip view whose
 * bounds origin stays at zero, so the negated document origin is the scroll offset. Every offset
 * passes through scrollToPoint, which clamps it to the document's extent, and the scroll view
 * re-clamps on each layout.
 */
#include "platform/appkit/NSScrollView.h"

#include <algorithm>

CGRect NSClipView::documentVisibleRect() const {
    if (subviews().empty()) return CGRectZero;
    const CGRect document = subviews().front()->frame();
    return {-document.minX(), -document.minY(), bounds().width(), bounds().height()};
}

void NSClipView::scrollToPoint(CGPoint point) {
    if (subviews().empty()) return;
    NSView& document = *subviews().front();
    const CGSize size = document.frame().size;
    // A 500-high document in a 200-high clip view allows y from 0 to 300, while a document shorter
    // than the clip view pins y at 0.
    const CGFloat x = std::clamp<CGFloat>(point.x, 0, std::max<CGFloat>(0, size.width - bounds().width()));
    const CGFloat y = std::clamp<CGFloat>(point.y, 0, std::max<CGFloat>(0, size.height - bounds().height()));
    document.setFrameOrigin({-x, -y});
}

NSScrollView::NSScrollView(CGRect frame)
    : NSView(frame), contentView_(std::make_shared<NSClipView>(bounds())) {
    addSubview(contentView_);
}

void NSScrollView::setDocumentView(std::shared_ptr<NSView> view) {
    if (documentView_) documentView_->removeFromSuperview();
    documentView_ = std::move(view);
    if (documentView_) contentView_->addSubview(documentView_);
}

void NSScrollView::layout() {
    contentView_->setFrame(bounds());
    if (documentView_) documentView_->setFrameSize({bounds().width(), documentView_->frame().size.height});
    // A document that shrank (fewer rows after a reload) keeps no empty space below its end.
    const CGRect shown = documentVisibleRect();
    contentView_->scrollToPoint(shown.origin);
    NSView::layout();
}

void NSScrollView::scrollWheel(const NSEvent& event) {
    const CGRect shown = documentVisibleRect();
    // The deltas are scaled by lineScroll_ and subtracted, so a positive deltaY moves toward the
    // document's start.
    contentView_->scrollToPoint(
        {shown.minX() - event.deltaX() * lineScroll_, shown.minY() - event.deltaY() * lineScroll_});
}
