#pragma once
// A scroll view: its clip view fills it and holds the document view, which keeps its own height
// and takes the clip view's width. The scroll wheel moves the document within the clip view.
#include <memory>

#include "platform/appkit/NSView.h"

// Bounds origins stay at zero here: the clip view shows another part of its document by moving the
// document view's frame the other way.
class NSClipView : public NSView {
  public:
    using NSView::NSView;
    bool isFlipped() const override { return true; }

    // The part of the document view shown, in the clip view's coordinates measured from the
    // document's top-left; empty without a document.
    CGRect documentVisibleRect() const;
    // Shows the document from `point` on, as far as the document reaches.
    void scrollToPoint(CGPoint point);
};

class NSScrollView : public NSView {
  public:
    explicit NSScrollView(CGRect frame = {});

    const std::shared_ptr<NSClipView>& contentView() const { return contentView_; }
    const std::shared_ptr<NSView>& documentView() const { return documentView_; }
    void setDocumentView(std::shared_ptr<NSView> view);
    const NSEdgeInsets& scrollerInsets() const { return scrollerInsets_; }
    void setScrollerInsets(const NSEdgeInsets& insets) { scrollerInsets_ = insets; }

    CGRect documentVisibleRect() const { return contentView_->documentVisibleRect(); }

    void layout() override;
    void scrollWheel(const NSEvent& event) override;

  private:
    std::shared_ptr<NSClipView> contentView_;
    std::shared_ptr<NSView> documentView_;
    NSEdgeInsets scrollerInsets_;
    CGFloat lineScroll_ = 10;  // points per step of the wheel
};
