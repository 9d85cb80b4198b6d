/*
 * Builds the shortcut field: make constructs the view and then points the clear button at the
 * shared pointer it has just created, which does not exist yet inside the constructor. Each draw
 * pass first re-derives the button's visibility from the current shortcut, then restyles the layer
 * and draws one centred line. That line shows the recording prompt, the shortcut's description or
 * the placeholder, in that order of preference. Clicking the button empties the shortcut, hides
 * the button and takes keyboard focus off the field.
 */
#include "quorvane/ShortcutView.h"

#include "platform/appkit/NSGraphicsContext.h"
#include "platform/appkit/NSWindow.h"
#include "quorvane/Extensions.h"

std::shared_ptr<ShortcutView> ShortcutView::make(CGRect frame) {
    std::shared_ptr<ShortcutView> view(new ShortcutView(frame));
    view->wireClearButton();
    return view;
}

ShortcutView::ShortcutView(CGRect frame)
    : MASShortcutView(frame),
      textAttributes_{NSFont::systemFontOfSize(12, NSFontWeightMedium), NSColor::colorWithWhite(0, 0.5)},
      clearButton_(std::make_shared<NSButton>(CGRect{0, 0, 15, 15})) {
    clearButton_->setTitle("✕");
    clearButton_->setBordered(false);
    clearButton_->setBezelStyle(NSBezelStyle::RegularSquare);
    clearButton_->setTranslatesAutoresizingMaskIntoConstraints(false);
    clearButton_->setFont(NSFont::systemFontOfSize(11));
    // The attributed title set here is what shows: a grey 11-point cross instead of the plain
    // title's default colour.
    clearButton_->setAttributedTitle("✕", {NSFont::systemFontOfSize(11), NSColor::grayColor()});
    clearButton_->setBackgroundStyle(NSBackgroundStyle::Normal);
    setWantsLayer(true);
    // The name registered here must match the one passed to setAction below, or a click reaches no
    // method.
    registerAction("clearButtonClicked", [this](NSObject*) { clearButtonClicked(); });

    // Attached once; every draw only decides whether it shows.
    addSubview(clearButton_);
    clearButton_->setAction("clearButtonClicked");
    NSLayoutConstraint::activateConstraints({
        clearButton_->centerYAnchor().constraintEqualToAnchor(centerYAnchor(), 0),
        clearButton_->rightAnchor().constraintEqualToAnchor(rightAnchor(), -5),
    });
    // Hides the button from the start when the field is built without a shortcut.
    updateClearButton();
}

void ShortcutView::wireClearButton() {
    clearButton_->setTarget(sharedAs<NSObject>());
}

void ShortcutView::updateClearButton() {
    const auto& value = shortcutValue();
    // A shortcut whose description is empty counts as no shortcut, so nothing is offered for
    // clearing.
    clearButton_->setHidden(!value || value->description().empty());
}

void ShortcutView::drawRect(const CGRect& dirty) {
    updateClearButton();
    NSColor::clearColor().set();
    layer()->setBorderColor(hexColor("#D4D4D4", 1.0));
    layer()->setBackgroundColor(NSColor::whiteColor());
    layer()->setBorderWidth(1.5);
    layer()->setCornerRadius(6.4);
    auto* context = NSGraphicsContext::currentContext();
    // Without a current context this falls back to SourceOver, the usual compositing operation.
    NSRectFillUsingOperation(dirty,
                             context ? context->compositingOperation() : NSCompositingOperation::SourceOver);

    // A recording field asks for keys even while it holds a value: the user sees it listens.
    std::string text = isRecording()     ? kRecordingPlaceholder
                       : shortcutValue() ? shortcutValue()->description()
                                         : placeholder_;
    CGSize size = NSStringSize(text, textAttributes_);
    // Centres the text: in a 175 by 36 view, text 75 by 16 starts at (50, 10); the rect keeps the
    // full view size.
    CGRect rect{(dirty.size.width - size.width) / 2, (dirty.size.height - size.height) / 2, dirty.size.width,
                dirty.size.height};
    NSStringDraw(text, rect, NSStringDrawingUsesLineFragmentOrigin, textAttributes_);
}

void ShortcutView::drawFocusRingMask() {
    auto* context = NSGraphicsContext::currentContext();
    if (context) context->saveGraphicsState();
    NSColor::redColor().set();
    // The 2-point inset and 3.2 radius keep the focus ring inside the 6.4-radius layer corners.
    NSBezierPath::bezierPathWithRoundedRect(CGRectInset(bounds(), 2, 2), 3.2, 3.2).fill();
    if (context) context->restoreGraphicsState();
}

void ShortcutView::mouseDown(const NSEvent& event) {
    MASShortcutView::mouseDown(event);
    // Once set here, the recording prompt stays the placeholder until setPlaceholder replaces it.
    if (isRecording()) placeholder_ = kRecordingPlaceholder;
}

void ShortcutView::clearButtonClicked() {
    setShortcutValue(nullptr);
    clearButton_->setHidden(true);
    // With no window there is no responder to change, so this step is skipped.
    if (NSWindow* w = window()) w->makeFirstResponder(nullptr);
}
