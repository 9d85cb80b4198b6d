/*
 * Builds a card for one space: a name field above a shortcut field, centred on a translucent
 * rounded background. The editable_ and groupName_ fields drive both fields' editability and
 * placeholders through updateContent. It runs after each setter, at the end of construction and on
 * every draw, so a shortcut recorded in the field also updates the placeholder. createSpace hands
 * the typed name and the recorded shortcut to onCreateHandler_, and a click on the card itself
 * ends any recording.
 */
#include "quorvane/SpaceView.h"

#include "platform/appkit/NSVisualEffectView.h"
#include "platform/appkit/NSWindow.h"
#include "quorvane/Extensions.h"
#include "quorvane/WorkspaceManager.h"

SpaceView::SpaceView(CGRect frame)
    : NSView(frame),
      groupNameLabel_(std::make_shared<SpaceTextField>()),
      groupKeyShortcutView_(SpaceShortcutView::make()) {
    setWantsLayer(true);
    registerAction("createSpace", [this](NSObject*) { createSpace(); });
    // The validator's ownership check is delegated to WorkspaceManager::spaceHolding, with
    // std::nullopt as its second argument.
    groupKeyShortcutView_->shortcutValidator()->setOwnerHolds(
        [](const MASShortcut& shortcut) { return WorkspaceManager::spaceHolding(shortcut, std::nullopt); });

    // The translucent background goes underneath, so the fields stay above it and take the clicks.
    auto background = std::make_shared<NSVisualEffectView>(bounds());
    background->setBlendingMode(NSVisualEffectBlendingMode::BehindWindow);
    background->setMaterial(NSVisualEffectMaterial::Light);
    background->setState(NSVisualEffectState::Active);
    background->setWantsLayer(true);
    // A 25% white tint over the blur lightens it, and its 10-point corners round the background.
    background->layer()->setBackgroundColor(NSColor::colorWithWhite(1.0, 0.25));
    background->layer()->setCornerRadius(10);
    addSubview(background);

    // Views are listed top first, so the name sits above the shortcut.
    auto stack = NSStackView::stackViewWithViews({groupNameLabel_, groupKeyShortcutView_});
    stack->setWantsLayer(true);
    stack->setOrientation(NSUserInterfaceLayoutOrientation::Vertical);
    stack->setSpacing(9);
    addSubview(stack);
    // Turned off so that only the centring constraints below place the stack.
    stack->setTranslatesAutoresizingMaskIntoConstraints(false);
    // Only the shortcut field gets a fixed size, 175 by 36; the name field keeps its own size
    // inside the stack.
    NSLayoutConstraint::activateConstraints({
        stack->centerXAnchor().constraintEqualToAnchor(centerXAnchor(), 0),
        stack->centerYAnchor().constraintEqualToAnchor(centerYAnchor(), 0),
        groupKeyShortcutView_->widthAnchor().constraintEqualToConstant(175),
        groupKeyShortcutView_->heightAnchor().constraintEqualToConstant(36),
    });
    updateContent();
}

void SpaceView::setEditable(bool editable) {
    editable_ = editable;
    updateContent();
}

void SpaceView::setGroupName(std::optional<std::string> name) {
    groupName_ = std::move(name);
    updateContent();
}

void SpaceView::updateContent() {
    groupNameLabel_->textField()->setEditable(editable_);
    groupKeyShortcutView_->setEditable(editable_);
    // A given name, even an empty one, is shown as it is.
    if (!groupName_)
        groupNameLabel_->textField()->setPlaceholderString(editable_ ? kEditableNamePlaceholder
                                                                     : kReadOnlyNamePlaceholder);
    else
        groupNameLabel_->textField()->setPlaceholderString("");
    // The placeholder appears only when there is no shortcut, so a read-only card without one
    // shows kReadOnlyShortcutPlaceholder.
    bool recordable = groupKeyShortcutView_->shortcutValue() || editable_;
    groupKeyShortcutView_->setPlaceholder(recordable ? ShortcutView::kPlaceholder
                                                     : kReadOnlyShortcutPlaceholder);
}

void SpaceView::drawRect(const CGRect& dirty) {
    NSView::drawRect(dirty);
    layer()->setMasksToBounds(true);
    layer()->setBorderWidth(5);
    layer()->setBorderColor(hexColor("#3B82F6", 1.0));
    layer()->setCornerRadius(8);
    // No setter runs when the shortcut field records a value, so the draw pass is what refreshes
    // the placeholder.
    updateContent();
}

void SpaceView::mouseDown(const NSEvent& event) {
    NSView::mouseDown(event);
    NSWindow* w = window();
    // Focus is removed only when the shortcut field holds it; another first responder is left
    // alone.
    if (w && w->firstResponder() == groupKeyShortcutView_.get()) w->makeFirstResponder(nullptr);
    // Recording is stopped on every click on the card, even when the field was not focused.
    groupKeyShortcutView_->setRecording(false);
}

void SpaceView::resetCursorRects() {
    addCursorRect(bounds(), NSCursor::arrowCursor());
}

void SpaceView::createSpace() {
    // Without a handler a create request does nothing.
    if (onCreateHandler_)
        onCreateHandler_(groupNameLabel_->textField()->stringValue(), groupKeyShortcutView_->shortcutValue());
}
