#include "platform/masshortcut/MASShortcutView.h"

#include <utility>

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSGraphicsContext.h"
#include "platform/appkit/NSStringDrawing.h"
#include "platform/appkit/NSWindow.h"
#include "platform/carbon/SymbolicHotKeys.h"

namespace {
constexpr uint16_t kEscapeKey = 53;
constexpr uint16_t kDeleteKey = 51;
constexpr uint16_t kForwardDeleteKey = 117;
constexpr NSEventModifierFlags kShortcutModifiers = NSEventModifierFlagControl | NSEventModifierFlagOption |
                                                    NSEventModifierFlagShift | NSEventModifierFlagCommand;
}  // namespace

MASShortcutView::MASShortcutView(CGRect frame) : NSView(frame) {}

void MASShortcutView::setShortcutValue(std::shared_ptr<MASShortcut> shortcut) {
    if (shortcut != shortcutValue_) setNeedsDisplay(true);
    shortcutValue_ = std::move(shortcut);
    if (shortcutValueChange_) {
        // A copy, so the block may replace itself while it runs.
        ValueChange change = shortcutValueChange_;
        change(*this);
    }
}

MASShortcutView::~MASShortcutView() {
    if (hotKeyMode_) PopSymbolicHotKeyMode(hotKeyMode_);
}

void MASShortcutView::setRecording(bool recording) {
    if (recording)
        beginRecording();
    else
        endRecording();
}

// Other programs' shortcuts would take the keys being recorded before they reach the view: while
// it records they take none, so a combination they use can be refused with a word. That hold is
// the user's whole keyboard, so it lasts no longer than the keys can reach the view.
void MASShortcutView::beginRecording() {
    if (recording_ || !enabled_) return;
    NSWindow* window = this->window();
    if (!window || !window->isKeyWindow()) return;
    if (!window->makeFirstResponder(this)) return;
    windowResignedKey_ = NotificationCenter::defaultCenter().addObserver(
        NSWindowDidResignKeyNotification, [this](const Notification&) { endRecording(); }, window);
    hotKeyMode_ = PushSymbolicHotKeyMode(kHIHotKeyModeAllDisabled);
    setDrawnProperty(recording_, true);
}

void MASShortcutView::endRecording() {
    windowResignedKey_ = {};
    if (hotKeyMode_) PopSymbolicHotKeyMode(std::exchange(hotKeyMode_, nullptr));
    setDrawnProperty(recording_, false);
}

bool MASShortcutView::resignFirstResponder() {
    endRecording();
    return NSView::resignFirstResponder();
}

void MASShortcutView::viewWillMoveToWindow(NSWindow* window) {
    endRecording();
    NSView::viewWillMoveToWindow(window);
}

void MASShortcutView::setEnabled(bool enabled) {
    setDrawnProperty(enabled_, enabled);
    if (!enabled) setRecording(false);
}

void MASShortcutView::mouseDown(const NSEvent&) {
    if (enabled_) setRecording(true);
}

void MASShortcutView::keyDown(const NSEvent& event) {
    if (!recording_) {
        NSView::keyDown(event);
        return;
    }
    NSEventModifierFlags flags = event.modifierFlags() & kShortcutModifiers;
    if (flags == 0 && event.keyCode() == kEscapeKey) {
        setRecording(false);
        return;
    }
    // The value changes while the recording is still on, so the change block can tell a recorded
    // value from one set by code; the recording ends after it.
    if (flags == 0 && (event.keyCode() == kDeleteKey || event.keyCode() == kForwardDeleteKey)) {
        setShortcutValue(nullptr);
        setRecording(false);
        return;
    }
    if (event.keyCode() == NSEvent::kNoKeyCode) {
        present("This key can't be used in a shortcut!",
                "This key can't be part of a shortcut: a shortcut takes a key that types a character, a "
                "function key, an arrow or another key of a standard keyboard.");
        return;
    }
    auto shortcut = MASShortcut::shortcutWithKeyCode(event.keyCode(), flags);
    if (!shortcutValidator_->isShortcutValid(*shortcut)) return;
    if (std::string explanation;
        shortcutValidator_->isShortcutAlreadyTakenByOwner(*shortcut, &explanation) ||
        shortcutValidator_->isShortcutAlreadyTakenBySystem(*shortcut, &explanation)) {
        presentTaken(*shortcut, explanation);
        return;
    }
    setShortcutValue(std::move(shortcut));
    setRecording(false);
}

// The user learns why the keys were not taken; a click on the field records another combination.
void MASShortcutView::presentTaken(const MASShortcut& shortcut, const std::string& explanation) {
    present("The \"" + shortcut.description() + "\" shortcut can't be used!", explanation);
}

void MASShortcutView::present(const std::string& reason, const std::string& explanation) {
    Dictionary userInfo;
    userInfo.set(NSLocalizedFailureReasonErrorKey, Value(reason));
    userInfo.set(NSLocalizedDescriptionKey, Value(explanation));
    const Error error(NSCocoaErrorDomain, 0, explanation, Value(std::move(userInfo)));
    auto application = NSApplication::sharedApplication();
    if (auto shared = window() ? window()->sharedAs<NSWindow>() : nullptr)
        application->presentErrorModalForWindow(error, shared);
    else
        application->presentError(error);
}

void MASShortcutView::drawRect(const CGRect&) {
    std::string text = recording_       ? "Type Shortcut"
                       : shortcutValue_ ? shortcutValue_->description()
                                        : "Record Shortcut";
    NSStringDraw(text, bounds(), NSStringDrawingUsesLineFragmentOrigin, TextAttributes{});
}
