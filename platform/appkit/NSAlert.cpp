/*
 * Builds and shows a small alert window: a bold message, an optional smaller informative text, and
 * an OK button, stacked at a fixed width. beginSheetModalForWindow lays it out, puts it over the
 * parent or centres it, holds the alert alive through a reference to itself, and watches the close
 * of both its own window and the parent. OK sends "dismiss:" to the alert, which closes its
 * window; that close's notification runs dismissed, which drops both observers, gives the parent
 * back the keyboard, and lets the self-reference go on a later main-queue turn.
 */
#include "platform/appkit/NSAlert.h"

#include <algorithm>

#include "platform/appkit/NSButton.h"
#include "platform/appkit/NSFont.h"
#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSTextField.h"
#include "platform/appkit/NSView.h"
#include "platform/appkit/NSWindow.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {
// Layout metrics in points; the texts span the width less both margins, 420 − 2 × 20 = 380.
constexpr CGFloat kWidth = 420;
constexpr CGFloat kMargin = 20;
constexpr CGFloat kTextSpacing = 8;
constexpr CGFloat kButtonSpacing = 16;
constexpr CGFloat kButtonWidth = 80;

std::shared_ptr<NSTextField> wrappingLabel(const std::string& text, const NSFont& font) {
    auto label = NSTextField::wrappingLabelWithString(text);
    label->setFont(font);
    // Wrapping at the text width makes intrinsicContentSize report the height the text needs over
    // as many lines as it takes.
    label->setPreferredMaxLayoutWidth(kWidth - 2 * kMargin);
    return label;
}
}  // namespace

NSAlert::NSAlert() {
    // The OK button's action; it only closes the window, and the close notification does the rest
    // through dismissed.
    registerAction("dismiss:", [this](NSObject*) {
        if (window_) window_->close();
    });
}

std::shared_ptr<NSAlert> NSAlert::alertWithError(const Error& error) {
    auto alert = std::make_shared<NSAlert>();
    alert->setMessageText(error.description);
    if (const Dictionary* userInfo = error.userInfo.asDictionary()) {
        if (const Value* suggestion = userInfo->find(NSLocalizedRecoverySuggestionErrorKey))
            alert->setInformativeText(suggestion->stringOr({}));
    }
    return alert;
}

void NSAlert::beginSheetModalForWindow(const std::shared_ptr<NSWindow>& window) {
    // window_ is never cleared once made, so an alert is shown at most once and later calls do
    // nothing.
    if (window_) return;
    parent_ = window;
    layOut();
    window_->setParentWindow(window);
    if (window && window->isVisible()) {
        // Near the top of the window it speaks for, as a sheet would hang.
        const CGRect parent = window->frame();
        const CGRect own = window_->frame();
        // Centred across the parent, with the alert's top edge just below the parent's title bar
        // in y-up coordinates. Example: a parent at x 100 and 800 wide with the alert 420 wide
        // gives x 100 + 190 = 290.
        window_->setFrameOrigin({parent.minX() + (parent.width() - own.width()) / 2,
                                 parent.maxY() - NSWindow::kTitleBarHeight - own.height()});
    } else {
        window_->center();
    }
    // Dropped only once the close that dismisses it is over: the window may still be handling the
    // click on OK.
    keptUntilDismissed_ = sharedAs<NSAlert>();
    closeObserver_ = NotificationCenter::defaultCenter().addObserver(
        NSWindowWillCloseNotification, [this](const Notification&) { dismissed(); }, window_.get());
    // It speaks for its window, so it goes with it.
    if (window)
        parentCloseObserver_ = NotificationCenter::defaultCenter().addObserver(
            NSWindowWillCloseNotification,
            [this](const Notification&) {
                // The parent is forgotten first, so dismissed does not hand the keyboard to a
                // window that is closing.
                parent_.reset();
                if (window_) window_->close();
            },
            window.get());
    window_->makeKeyAndOrderFront(nullptr);
}

// The message above the informative text, and OK at the bottom right; the window's height follows
// what the texts need at the alert's width.
void NSAlert::layOut() {
    auto message =
        wrappingLabel(messageText_, NSFont::systemFontOfSize(NSFont::systemFontSize(), NSFontWeightBold));
    std::shared_ptr<NSTextField> informative;
    if (!informativeText_.empty())
        informative = wrappingLabel(informativeText_, NSFont::systemFontOfSize(11));
    auto ok = NSButton::buttonWithTitle("OK", nullptr, "dismiss:");
    // The target is held weakly, so the button does not keep the alert alive; keptUntilDismissed_
    // does.
    ok->setTarget(weak_from_this());
    ok->setBezelStyle(NSBezelStyle::Rounded);

    const CGSize messageSize = message->intrinsicContentSize();
    const CGSize informativeSize = informative ? informative->intrinsicContentSize() : CGSize{0, 0};
    const CGSize okSize = ok->intrinsicContentSize();
    const CGFloat buttonWidth = std::max(kButtonWidth, okSize.width);
    const CGFloat textWidth = kWidth - 2 * kMargin;
    // Heights add from top to bottom. Example: a 17-point message, no informative text and a
    // 21-point button give 20 + 17 + 16 + 21 + 20 = 94.
    const CGFloat height = kMargin + messageSize.height +
                           (informative ? kTextSpacing + informativeSize.height : 0) + kButtonSpacing +
                           okSize.height + kMargin;

    window_ = std::make_shared<NSWindow>(CGRect{0, 0, kWidth, height},
                                         NSWindowStyleMaskTitled | NSWindowStyleMaskClosable,
                                         NSBackingStoreType::Buffered, false);
    // The window stays usable after its close, which window_ still holds while dismissed runs.
    window_->setReleasedWhenClosed(false);
    const auto& content = window_->contentView();
    // Frames are y-up: `top` starts one margin below the window's top and moves down past each
    // text placed.
    CGFloat top = height - kMargin;
    message->setFrame({kMargin, top - messageSize.height, textWidth, messageSize.height});
    content->addSubview(message);
    top -= messageSize.height;
    if (informative) {
        top -= kTextSpacing;
        informative->setFrame({kMargin, top - informativeSize.height, textWidth, informativeSize.height});
        content->addSubview(informative);
    }
    // The button sits one margin in from the right and bottom edges, at least 80 wide even for a
    // short title.
    ok->setFrame({kWidth - kMargin - buttonWidth, kMargin, buttonWidth, okSize.height});
    content->addSubview(ok);
}

void NSAlert::dismissed() {
    // Dropping the tokens ends both observers, so a later close of the parent cannot reach this
    // alert again.
    closeObserver_ = {};
    parentCloseObserver_ = {};
    // The window it spoke for takes the keyboard back, as it had it before the alert came.
    if (auto parent = parent_.lock(); parent && parent->isVisible() && !parent->isClosed())
        parent->makeKeyWindow();
    // The self-reference moves into a task that does nothing, so the alert is released on a later
    // main-queue turn rather than while its window is still delivering the close.
    DispatchQueue::main()->async([kept = std::move(keptUntilDismissed_)] {});
}
