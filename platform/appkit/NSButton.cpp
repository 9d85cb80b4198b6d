/*
 * Builds push buttons and check boxes from a title, an optional image and a target and action,
 * works out their natural size, and draws either a bezel with the image and title centred together
 * or a check box with its title beside it. A click runs mouseDown, then mouseUp, then
 * performClick. performClick flips the state of checkable types, writes it into the object bound
 * to "value" and reads it back, then sends the action inherited from NSControl. The bound object
 * is held weakly and looked up again on each use, so a binding whose object has gone is skipped.
 * Drawing and the binding both read the integer state_, where zero means off.
 */
#include "platform/appkit/NSButton.h"

std::shared_ptr<NSButton> NSButton::buttonWithTitle(std::string title, std::shared_ptr<NSObject> target,
                                                    std::string action) {
    auto button = std::make_shared<NSButton>();
    button->setTitle(std::move(title));
    button->setTarget(target);
    button->setAction(std::move(action));
    return button;
}

std::shared_ptr<NSButton> NSButton::checkboxWithTitle(std::string title, std::shared_ptr<NSObject> target,
                                                      std::string action) {
    // The check box reuses the push-button factory and then changes only its type and bezel. Its
    // target and action are wired exactly as for a plain button.
    auto box = buttonWithTitle(std::move(title), std::move(target), std::move(action));
    box->setButtonType(NSButtonType::Switch);
    box->setBordered(false);
    return box;
}

void NSButton::setTitle(std::string title) {
    // Any attributes left over from setAttributedTitle are cleared here. Without that, drawing and
    // measuring would keep using the old font.
    setDrawnProperty(title_, std::move(title));
    setDrawnProperty(titleAttributes_, std::optional<TextAttributes>());
}

void NSButton::setAttributedTitle(std::string title, TextAttributes attributes) {
    setDrawnProperty(title_, std::move(title));
    setDrawnProperty(titleAttributes_, std::optional<TextAttributes>(std::move(attributes)));
}

bool NSButton::isCheckable() const {
    return buttonType_ == NSButtonType::PushOnPushOff || buttonType_ == NSButtonType::Toggle ||
           buttonType_ == NSButtonType::Switch || buttonType_ == NSButtonType::OnOff;
}

void NSButton::performClick(NSObject*) {
    if (!isEnabled()) return;
    // Only the push-on-push-off, toggle, switch and on-off types flip, between 0 and 1; any
    // nonzero state counts as on. Other types keep their state and just send the action.
    if (isCheckable()) state_ = state_ ? 0 : 1;
    if (auto object = valueBindingObject()) {
        // The new state is written before the action is sent, so the target already sees the
        // updated model. Reading it back afterwards shows whatever the object actually kept.
        object->setValueForKey(Value(state_ != 0), valueKeyPath_);
        showBoundValue();
    }
    sendAction();
}

void NSButton::bind(std::string_view binding, const std::shared_ptr<NSObject>& object, std::string keyPath) {
    // Any binding name other than "value" returns here and leaves the previous binding untouched.
    if (binding != "value") return;
    valueObject_ = object;
    valueKeyPath_ = std::move(keyPath);
    // Shows the bound value at once, so the button matches the model before the first click.
    showBoundValue();
}

// A value that is not a truth value (or none) leaves the state alone.
void NSButton::showBoundValue() {
    auto object = valueBindingObject();
    if (!object) return;
    auto value = object->valueForKey(valueKeyPath_);
    if (auto on = value ? value->asBool() : std::nullopt) state_ = *on ? 1 : 0;
}

void NSButton::mouseDown(const NSEvent&) {
    // A press on a disabled button is never recorded, so the release that follows cannot click it.
    pressed_ = isEnabled();
}

void NSButton::mouseUp(const NSEvent& event) {
    bool wasPressed = pressed_;
    // pressed_ is cleared before the hit test, so each press yields at most one click, whether the
    // release lands inside or outside.
    pressed_ = false;
    // The nullptr converts from window coordinates, which is where the event location is given.
    CGPoint local = convertPointFromView(event.locationInWindow(), nullptr);
    if (wasPressed && CGRectContainsPoint(bounds(), local)) performClick(this);
}

CGSize NSButton::intrinsicContentSize() const {
    if (buttonType_ == NSButtonType::Switch || buttonType_ == NSButtonType::Radio) {
        // The box, a gap, then the title.
        CGSize text = NSStringSize(title_, {font(), {}});
        // The sum is a 16-point box plus a 4-point gap plus the title. For example, a title 40
        // wide and 14 high gives 60 by 16, because the height never drops below the box.
        return {16 + 4 + text.width, std::max<CGFloat>(16, text.height)};
    }
    CGSize text = title_.empty()
                      ? CGSize{0, 0}
                      : NSStringSize(title_, {titleAttributes_ ? titleAttributes_->font : font(), {}});
    CGSize picture = image_ && imagePosition_ != NSCellImagePosition::NoImage ? image_->size() : CGSize{0, 0};
    // Bordered buttons add 12 on each side and 8 in height. For example, a 50 by 16 title with no
    // image gives 74 by 24; without a border it gives 50 by 16.
    CGFloat padding = bordered_ ? 12 : 0;
    return {text.width + picture.width + 2 * padding,
            std::max(text.height, picture.height) + (bordered_ ? 8 : 0)};
}

namespace {
// The accent of selected and checked controls.
const NSColor kAccent = NSColor::colorWithRed(0.04, 0.48, 1.0, 1.0);
const NSColor kControlBorder = NSColor::colorWithWhite(0, 0.22);
constexpr CGFloat kCheckBoxSide = 14;
}  // namespace

void NSButton::drawCheckBox() {
    CGRect b = bounds();
    // The box sits 1 point in from the left and is centred vertically. In a view 22 high it starts
    // at y = 4.
    CGRect box{1, (b.height() - kCheckBoxSide) / 2, kCheckBoxSide, kCheckBoxSide};
    bool on = state_ != 0;
    (on ? kAccent : NSColor::whiteColor()).setFill();
    NSBezierPath::bezierPathWithRoundedRect(box, 3.5, 3.5).fill();
    if (!on) {
        kControlBorder.setStroke();
        // The outline is inset by half a point and uses a slightly smaller corner radius than the
        // fill it traces.
        NSBezierPath::bezierPathWithRoundedRect(CGRectInset(box, 0.5, 0.5), 3, 3).stroke();
    } else {
        NSStringDraw("\u2713", box, NSStringDrawingUsesLineFragmentOrigin,
                     {NSFont::systemFontOfSize(11, NSFontWeightBold), NSColor::whiteColor(),
                      NSParagraphStyle{NSTextAlignment::Center, NSLineBreakMode::ByClipping}});
    }
    TextAttributes title{font(), NSColor::colorWithWhite(0, 0.85),
                         NSParagraphStyle{NSTextAlignment::Left, NSLineBreakMode::ByClipping}};
    CGFloat height = NSStringSize(title_, title).height;
    // The title starts 6 points after the box. Its width is clamped at zero, so a narrow view
    // clips the title rather than giving it a negative width.
    CGFloat x = kCheckBoxSide + 6;
    NSStringDraw(title_, {x, (b.height() - height) / 2, std::max<CGFloat>(0, b.width() - x), height},
                 NSStringDrawingUsesLineFragmentOrigin, title);
}

// A bordered push button draws its bezel; the image and the title then stand centred together,
// the image before the title.
void NSButton::drawRect(const CGRect&) {
    if (buttonType_ == NSButtonType::Switch || buttonType_ == NSButtonType::Radio) {
        drawCheckBox();
        return;
    }
    CGRect b = bounds();
    if (bordered_) {
        NSColor::whiteColor().setFill();
        NSBezierPath::bezierPathWithRoundedRect(CGRectInset(b, 0.5, 0.5), 5, 5).fill();
        kControlBorder.setStroke();
        NSBezierPath::bezierPathWithRoundedRect(CGRectInset(b, 0.5, 0.5), 5, 5).stroke();
    }
    bool showsImage = image_ && imagePosition_ != NSCellImagePosition::NoImage;
    bool showsTitle = !title_.empty() && imagePosition_ != NSCellImagePosition::ImageOnly;
    // Without an attributed title, the control font and the tint colour are used. A paragraph
    // style is filled in only when none is set, so an attributed title keeps its own alignment.
    TextAttributes attributes = titleAttributes_.value_or(TextAttributes{font(), contentTintColor_});
    if (!attributes.paragraphStyle)
        attributes.paragraphStyle = NSParagraphStyle{NSTextAlignment::Center, NSLineBreakMode::ByClipping};
    CGSize picture = showsImage ? image_->size() : CGSize{0, 0};
    CGSize text = showsTitle ? NSStringSize(title_, attributes) : CGSize{0, 0};
    CGFloat gap = showsImage && showsTitle ? 4 : 0;
    // The image, the gap and the title are centred as one block. For example, width 100, image 16,
    // gap 4 and title 40 give x = 20, so the image goes at 20 and the title at 40.
    CGFloat x = (b.width() - picture.width - gap - text.width) / 2;
    if (showsImage) {
        image_->drawInRect({x, (b.height() - picture.height) / 2, picture.width, picture.height});
        x += picture.width + gap;
    }
    if (!showsTitle) return;
    // Alone, the title is centred across the whole button; after an image it starts where it ends.
    CGRect rect = showsImage ? CGRect{x, (b.height() - text.height) / 2, text.width, text.height}
                             : CGRect{0, (b.height() - text.height) / 2, b.width(), text.height};
    NSStringDraw(title_, rect, NSStringDrawingUsesLineFragmentOrigin, attributes);
}
