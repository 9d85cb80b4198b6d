/*
 * Implements a control that shows a keyboard shortcut and records a new one. A click or Space
 * starts recording, and the global shortcut monitor is paused while it runs. Key and modifier
 * events are then checked against the allowed and required flags and the delegate, and recording
 * ends by storing the shortcut, pushing it through the value binding and sending the action. A
 * replaceable style supplies the layout guides, constraints, images, labels and tool tips, and the
 * drawing, hit-testing and tracking code reads them. The recording flag, the held shortcut, the
 * last modifiers seen and the tracked mouse button are the state most methods share.
 */
#include "shortcut_recorder/KRRecorderControl.h"

#include "platform/appkit/NSAccessibility.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSPerformRequest.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/NSWorkspace.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/SystemTrace.h"
#include "platform/foundation/UnicodeText.h"
#include "shortcut_recorder/KRKeyCodeTransformer.h"
#include "shortcut_recorder/KRModifierFlagsTransformer.h"
#include "shortcut_recorder/KRShortcutAction.h"

namespace {

// Same four bits as KRModifierFlagsMask; allowedModifierFlags_ starts as all of them.
constexpr uint64_t kModifierMask = 0x1E0000;
constexpr uint64_t kShift = 0x20000, kControl = 0x40000, kOption = 0x80000, kCommand = 0x100000;
constexpr uint16_t kSpace = 49, kDelete = 51, kEscape = 53, kForwardDelete = 117;

constexpr const char* kCompatibilityWarning =
    "WARNING: Shortcut Recroder 2 compatibility mode enabled. Getters of objectValue and NSValueBinding will "
    "return an instance of NSDictionary.";

// Keeps only Shift, Control, Option and Command and drops every other event flag. Every comparison
// of flags in this file goes through it, so other bits never affect validation or what the label
// shows.
uint64_t masked(uint64_t flags) {
    return flags & kModifierMask;
}

// A toggle of `flag` when the event is the press or release of one of its keys.
struct ModifierKey {
    // The two key codes listed with a flag are matched against the event's key code to tell which
    // modifier key went down.
    uint64_t flag;
    uint16_t left, right;
};
constexpr ModifierKey kModifierKeys[] = {
    {kCommand, 54, 55},
    {kOption, 61, 58},
    {kShift, 56, 60},
    {kControl, 62, 59},
};

}  // namespace

// The control is created owned by a shared_ptr, because later code takes shared and weak
// references to it through sharedAs for deferred callbacks and tracking areas. Internal state is
// set only after construction.
std::shared_ptr<KRRecorderControl> KRRecorderControl::initWithFrame(CGRect frame) {
    std::shared_ptr<KRRecorderControl> control(new KRRecorderControl(frame));
    control->initInternalState();
    return control;
}

// The archived enabled state is applied before initInternalState runs.
std::shared_ptr<KRRecorderControl> KRRecorderControl::initWithCoder(bool archivedEnabled) {
    std::shared_ptr<KRRecorderControl> control(new KRRecorderControl(CGRectZero));
    control->setEnabled(archivedEnabled);  // what the superclass reads from the archive
    control->initInternalState();
    return control;
}

KRRecorderControl::KRRecorderControl(CGRect frame) : NSControl(frame) {}

KRRecorderControl::~KRRecorderControl() {
    // A commit answer still pending would reach a control that is gone.
    NSCancelPreviousPerformRequests(this);
    // Every global shortcut of the process stays off while a pause is not undone.
    if (didPauseGlobalShortcutMonitor_) KRGlobalShortcutMonitor::sharedMonitor()->resume();
}

// Defaults: every one of the four modifiers is allowed and none is required. Empty modifier flags
// are rejected, Esc cancels, Delete clears, recording pauses the global monitor and the label
// shows ASCII equivalents. The layout priorities use AppKit's standard levels: hugging is one step
// above the low default horizontally and high vertically, and compression resistance is high both
// ways.
void KRRecorderControl::initInternalState() {
    setEnabled(true);
    compatibilityMode_ = false;
    mouseTrackingButtonTag_ = KRRecorderControlNoButton;
    cancelButtonToolTipTag_ = KRRecorderControlNoToolTip;
    clearButtonToolTipTag_ = KRRecorderControlNoToolTip;
    objectValue_.reset();
    lastSeenModifierFlags_ = 0;
    isLazilyInitializingStyle_ = false;
    didPauseGlobalShortcutMonitor_ = false;
    refusesFirstResponder_ = false;
    allowsEmptyModifierFlags_ = false;
    drawsASCIIEquivalentOfShortcut_ = true;
    allowsEscapeToCancelRecording_ = true;
    allowsDeleteToClear_ = true;
    pausesGlobalMonitor_ = true;
    stringValueRespectsDirection_ = false;
    allowsModifierFlagsOnlyShortcut_ = false;
    isRecording_ = false;
    tag_ = 0;
    allowedModifierFlags_ = kModifierMask;
    requiredModifierFlags_ = 0;
    setTranslatesAutoresizingMaskIntoConstraints(false);
    setContentHuggingPriority(251, NSLayoutConstraintOrientation::Horizontal);
    setContentHuggingPriority(750, NSLayoutConstraintOrientation::Vertical);
    setContentCompressionResistancePriority(750, NSLayoutConstraintOrientation::Horizontal);
    setContentCompressionResistancePriority(750, NSLayoutConstraintOrientation::Vertical);
}

namespace {
// A heap-allocated function-local static is never destroyed, so the factory stays valid during
// static teardown. The reset hook registered for tests clears it back to empty, and
// makeDefaultStyle then goes back to the stock style.
KRRecorderControl::DefaultStyleFactory& defaultStyleFactory() {
    static auto* factory = [] {
        auto* made = new KRRecorderControl::DefaultStyleFactory;
        registerResetForTesting([] { defaultStyleFactory() = nullptr; });
        return made;
    }();
    return *factory;
}
}  // namespace

// A test-installed factory takes precedence; otherwise a fresh stock style is made on each call.
std::shared_ptr<KRRecorderControlStyling> KRRecorderControl::makeDefaultStyle() {
    if (const auto& factory = defaultStyleFactory()) return factory();
    return KRRecorderControlStyle::init();
}

void KRRecorderControl::setDefaultStyleFactoryForTesting(DefaultStyleFactory factory) {
    defaultStyleFactory() = std::move(factory);
}

// The first call installs the default style. The flag stays set during the install so that
// userInterfaceLayoutDirection does not consult a style that is only half attached.
std::shared_ptr<KRRecorderControlStyling> KRRecorderControl::style() {
    if (!style_) {
        isLazilyInitializingStyle_ = true;
        setStyle(makeDefaultStyle());
        isLazilyInitializingStyle_ = false;
    }
    return style_;
}

// Null means the default style. Passing the object that is already installed does nothing, and any
// other style is attached as a copy, so later changes to the caller's object do not reach the
// control.
void KRRecorderControl::setStyle(std::shared_ptr<KRRecorderControlStyling> style) {
    if (!style) style = makeDefaultStyle();
    if (style == style_) return;
    attachStyle(style->copy());
}

// Order matters here. Pending appearance callbacks are cancelled, and the old style gives up the
// control before the new one takes it. The label width constraint is rebuilt on the new style's
// label guide, because labelWidthConstraint_ is created only here and updateLabelConstraints
// relies on it. Its priority is one above default-high so it beats the style's default-high
// constraints.
void KRRecorderControl::attachStyle(std::shared_ptr<KRRecorderControlStyling> style) {
    NSCancelPreviousPerformRequests(this);
    if (style_) style_->prepareForRemoval();
    style_ = std::move(style);
    style_->prepareForRecorderControl(sharedAs<NSView>());
    if (labelWidthConstraint_) labelWidthConstraint_->setActive(false);
    labelWidthConstraint_ = style_->labelDrawingGuide()->widthAnchor().constraintEqualToConstant(0);
    labelWidthConstraint_->setPriority(NSLayoutPriorityDefaultHigh + 1);
    labelWidthConstraint_->setActive(true);
    // The look the style prefers is the control's own from the start.
    auto preferred = style_->preferredComponents();
    // An appearance of 0 means the style has no preference, and the control goes back to
    // inheriting its appearance.
    uint64_t appearance = preferred ? preferred->appearance() : 0;
    setAppearance(appearance
                      ? NSAppearance::appearanceNamed(KRAppearanceNameForComponentsAppearance(appearance))
                      : nullptr);
    // The tool tip follows the current state, so swapping styles mid-recording keeps the recording
    // prompt.
    if (isRecording_)
        setToolTip(style_->recordingTooltip().value_or(KRLocalizedString("Press keys now")));
    else
        setToolTip(style_->normalTooltip().value_or(KRLocalizedString("Click to record shortcut")));
}

// Precedence: a direction set explicitly on the control, then the style's preferred components,
// then NSControl's own direction.
NSUserInterfaceLayoutDirection KRRecorderControl::userInterfaceLayoutDirection() const {
    if (storedLayoutDirection_) return *storedLayoutDirection_;
    if (!isLazilyInitializingStyle_ && style_) {
        if (auto preferred = style_->preferredComponents(); preferred && preferred->layoutDirection())
            return KRUserInterfaceLayoutDirectionForComponentsLayoutDirection(preferred->layoutDirection());
    }
    return NSControl::userInterfaceLayoutDirection();
}

// Setting the same direction again is a no-op and schedules nothing.
void KRRecorderControl::setUserInterfaceLayoutDirection(NSUserInterfaceLayoutDirection direction) {
    if (storedLayoutDirection_ == direction) return;
    storedLayoutDirection_ = direction;
    scheduleControlViewAppearanceDidChange(nullptr);
}

// Coalesces change notices: each call cancels the previously scheduled one, so a burst of changes
// within one run-loop turn reaches the style once, with the last reason. Before any style is
// attached there is no one to tell. The weak reference drops the callback if the control is gone
// by then.
void KRRecorderControl::scheduleControlViewAppearanceDidChange(const void* reason) {
    if (!style_) return;
    NSCancelPreviousPerformRequests(this);
    pendingAppearanceReason_ = reason;
    std::weak_ptr<KRRecorderControl> weak = sharedAs<KRRecorderControl>();
    NSPerformAfterDelay(this, 0, [weak] {
        if (auto self = weak.lock(); self && self->style_)
            self->style_->recorderControlAppearanceDidChange(self->pendingAppearanceReason_);
    });
}

void KRRecorderControl::controlTintDidChange(const Notification& notification) {
    scheduleControlViewAppearanceDidChange(&notification);
}

void KRRecorderControl::accessibilityDisplayOptionsDidChange(const Notification& notification) {
    scheduleControlViewAppearanceDidChange(&notification);
}

void KRRecorderControl::viewDidChangeBackingProperties() {
    scheduleControlViewAppearanceDidChange(nullptr);
}

void KRRecorderControl::viewDidChangeEffectiveAppearance() {
    scheduleControlViewAppearanceDidChange(nullptr);
}

// --- Value ---------------------------------------------------------------------------------------

AnyObject KRRecorderControl::objectValue() const {
    // In compatibility mode observers and bindings get the dictionary form, not the KRShortcut;
    // nil stays nil.
    if (!compatibilityMode_) return AnyObject(objectValue_);
    if (!objectValue_) return AnyObject();
    return AnyObject(Value(objectValue_->dictionaryRepresentation()));
}

std::optional<Dictionary> KRRecorderControl::dictionaryValue() const {
    if (!objectValue_) return std::nullopt;
    return objectValue_->dictionaryRepresentation();
}

void KRRecorderControl::setDictionaryValue(const std::optional<Dictionary>& dictionary) {
    // A missing dictionary clears the value.
    setObjectValue(dictionary ? AnyObject(KRShortcut::shortcutWithDictionary(*dictionary)) : AnyObject());
}

// Once on, it stays on for the life of the control; nothing here turns it off.
void KRRecorderControl::enableCompatibilityMode() {
    NSLog("%s", kCompatibilityWarning);
    compatibilityMode_ = true;
}

// Accepts a KRShortcut, a dictionary, nil or NSNull. Equal values return early, so no KVO
// notifications, binding writes or redraws happen for them.
void KRRecorderControl::setObjectValue(const AnyObject& value) {
    std::shared_ptr<KRShortcut> shortcut = value.object<KRShortcut>();
    const Dictionary* dictionary = value.value() ? value.value()->asDictionary() : nullptr;
    // Anything else (a string, a number, another object) is no shortcut: clearing the held one for
    // it would lose the user's value.
    if (!shortcut && !dictionary && !value.isNil() && !(value.value() && value.value()->isNull())) {
        traceLog(TraceLevel::Error, "#Error Not a shortcut value");
        return;
    }
    // Clearing an already empty control is a no-op.
    if (!dictionary && !shortcut && !objectValue_) return;  // nil or NSNull onto nothing
    if (shortcut && objectValue_ && (shortcut == objectValue_ || shortcut->isEqual(objectValue_.get())))
        return;
    if (dictionary && objectValue_ && objectValue_->isEqualToDictionary(*dictionary)) return;

    willChangeValueForKey("objectValue");
    if (dictionary) {
        // A dictionary written into an empty control switches on dictionary-returning
        // compatibility mode, so readers get back the form they wrote.
        if (!objectValue_ && !compatibilityMode_) enableCompatibilityMode();
        shortcut = KRShortcut::shortcutWithDictionary(*dictionary);
    }
    // A copy is stored, so later changes to the caller's object do not show up in the control.
    objectValue_ = shortcut ? shortcut->copy() : nullptr;
    didChangeValueForKey("objectValue");

    // The new value is pushed to the bound model here, so every setter path writes through the
    // binding.
    propagateValue(objectValue(), NSValueBinding);

    // While recording the label shows the prompt or held modifiers, so redraws and accessibility
    // notices are left to the end of recording.
    if (!isRecording_) {
        NSAccessibilityPostNotification(this, NSAccessibilityTitleChangedNotification);
        NSAccessibilityPostNotification(this, NSAccessibilityValueChangedNotification);
        markLabelForDisplay();
        updateLabelConstraints();
    }
}

// Binding setter: controller markers such as "multiple values" have no meaning for a single
// shortcut and are rejected with an exception.
void KRRecorderControl::setValue(const AnyObject& value) {
    if (NSIsControllerMarker(value))
        throw Exception(NSInternalInconsistencyException,
                        "KRRecorderControl's NSValueBinding does not support controller value markers.");
    setObjectValue(value);
}

// Builds modifier symbols plus key text. In right-to-left mode, when the direction is respected,
// the key comes first. If the key code transformer gives nothing, the raw code is shown in angle
// brackets, for example "<50>" for key code 50.
std::string KRRecorderControl::stringValue() const {
    if (!objectValue_) return KRLocalizedString("");
    auto direction = stringValueRespectsDirection_ ? userInterfaceLayoutDirection()
                                                   : NSUserInterfaceLayoutDirection::LeftToRight;
    uint64_t flags = objectValue_->modifierFlags();
    std::string modifiers = KRSymbolicModifierFlagsTransformer::sharedTransformer()
                                ->transformedValue(Value(flags), direction)
                                .value_or("");
    auto keys = keyCodeTransformer();
    auto key = keys->transformedValue(Value(uint64_t(objectValue_->keyCode())), AnyObject(), Value(flags),
                                      direction);
    std::string keyText = key ? *key : "<" + std::to_string(objectValue_->keyCode()) + ">";
    return direction == NSUserInterfaceLayoutDirection::RightToLeft ? keyText + modifiers
                                                                    : modifiers + keyText;
}

// Chosen by drawsASCIIEquivalentOfShortcut_; both stringValue and accessibilityValue go through
// it.
std::shared_ptr<KRKeyCodeTransformer> KRRecorderControl::keyCodeTransformer() const {
    if (drawsASCIIEquivalentOfShortcut_) return KRASCIILiteralKeyCodeTransformer::sharedTransformer();
    return KRLiteralKeyCodeTransformer::sharedTransformer();
}

// Parses the string as a key equivalent; what an unparsable string yields depends on KRShortcut.
void KRRecorderControl::setStringValue(const std::string& string) {
    setObjectValue(AnyObject(KRShortcut::shortcutWithKeyEquivalent(string)));
}

// --- Modifier rules ------------------------------------------------------------------------------

void KRRecorderControl::setAllowedModifierFlags(uint64_t allowed, uint64_t required, bool allowsEmpty) {
    // Both sets are masked first, so stray bits cannot break the subset check. For example,
    // allowed Command|Shift with required Control fails the check and throws.
    allowed = masked(allowed);
    required = masked(required);
    if (required & ~allowed)
        throw Exception(NSInvalidArgumentException, "Required flags (" + std::to_string(required) +
                                                        ") MUST be allowed (" + std::to_string(allowed) +
                                                        ")");
    // Empty flags can never contain a non-empty required set, so this combination is contradictory
    // and is refused.
    if (allowsEmpty && required)
        throw Exception(NSInvalidArgumentException,
                        "Empty modifier flags MUST be disallowed if required modifier flags are not empty.");
    if (allowed == allowedModifierFlags_ && required == requiredModifierFlags_ &&
        allowsEmpty == allowsEmptyModifierFlags_)
        return;
    // A running recording ends with the value it already holds before the rules change, so it is
    // never judged by rules that changed mid-way. KVO notices for all three keys surround the
    // combined change.
    endRecording();
    for (const char* key : {"allowedModifierFlags", "requiredModifierFlags", "allowsEmptyModifierFlags"})
        willChangeValueForKey(key);
    allowedModifierFlags_ = allowed;
    requiredModifierFlags_ = required;
    allowsEmptyModifierFlags_ = allowsEmpty;
    for (const char* key : {"allowedModifierFlags", "requiredModifierFlags", "allowsEmptyModifierFlags"})
        didChangeValueForKey(key);
}

// Valid means every required flag is present and the set is also allowed. For example, with
// Command required, Command|Shift passes this check and Shift alone fails it.
bool KRRecorderControl::areModifierFlagsValid(uint64_t flags, uint16_t keyCode) {
    TraceActivity activity("-[KRRecorderControl areModifierFlagsValid:forKeyCode:]");
    flags = masked(flags);
    return (flags & requiredModifierFlags_) == requiredModifierFlags_ &&
           areModifierFlagsAllowed(flags, keyCode);
}

// For example, with Command|Option allowed, Command passes directly. Command|Control falls through
// to the delegate, and so does an empty set when empty sets are not permitted. The newer delegate
// method is asked first, then the legacy one; with no delegate or no answer the flags are refused.
bool KRRecorderControl::areModifierFlagsAllowed(uint64_t flags, uint16_t keyCode) {
    TraceActivity activity("-[KRRecorderControl areModifierFlagsAllowed:forKeyCode:]");
    flags = masked(flags);
    if (flags == 0 && allowsEmptyModifierFlags_) return true;
    if (flags != 0 && (flags & allowedModifierFlags_) == flags) return true;
    auto delegate = this->delegate();
    if (!delegate) return false;
    if (auto answer = delegate->recorderControlShouldUnconditionallyAllowModifierFlags(*this, flags, keyCode))
        return *answer;
    return delegate->keyRecorderShouldUnconditionallyAllowModifierFlags(*this, flags, keyCode)
        .value_or(false);
}

// --- Recording -----------------------------------------------------------------------------------

bool KRRecorderControl::canEndRecordingWithObjectValue(const KRShortcut& shortcut) {
    TraceActivity activity("-[KRRecorderControl canEndRecordingWithObjectValue:]");
    // The flag rules are checked first, so the delegate only ever sees shortcuts that already pass
    // them.
    if (!areModifierFlagsValid(shortcut.modifierFlags(), shortcut.keyCode())) {
        traceLogFormat(TraceLevel::Debug, "Modifier flags %lu rejected",
                       (unsigned long)shortcut.modifierFlags());
        return false;
    }
    // The first delegate method that answers decides; with no delegate or no answer the shortcut
    // is accepted.
    bool accepted = true;
    if (auto delegate = this->delegate()) {
        if (auto answer = delegate->recorderControlCanRecordShortcut(*this, shortcut))
            accepted = *answer;
        else if (auto legacy =
                     delegate->keyRecorderCanRecordShortcut(*this, shortcut.dictionaryRepresentation()))
            accepted = *legacy;
        else if (auto generic = delegate->controlIsValidObject(*this, shortcut))
            accepted = *generic;
    }
    traceLog(TraceLevel::Debug, accepted ? "Valid and accepted shortcut" : "Delegate rejected");
    return accepted;
}

bool KRRecorderControl::canCaptureKeyEvent() {
    if (!isEnabled()) {
        traceLog(TraceLevel::Debug, "The control is disabled");
        return false;
    }
    // Keys are only taken while this control is the window's first responder.
    if (!window() || window()->firstResponder() != this) {
        traceLog(TraceLevel::Debug, "The control is not the first responder");
        return false;
    }
    // A button being pressed with the mouse blocks keyboard input until the mouse is released.
    if (mouseTrackingButtonTag_ != KRRecorderControlNoButton) {
        traceLogFormat(TraceLevel::Debug, "The control is tracking %lu",
                       (unsigned long)mouseTrackingButtonTag_);
        return false;
    }
    return true;
}

void KRRecorderControl::playAlert() {
    NSBeep();
}

// The object at the other end of the value binding, if any, through the binding info.
std::shared_ptr<NSObject> KRRecorderControl::boundObject() const {
    auto info = infoForBinding(NSValueBinding);
    return info ? info->observedObject.object : nullptr;
}

// The bound object is told only if it implements the selector; the control is passed as the
// editor.
void KRRecorderControl::tellBoundObject(const char* selector) {
    if (auto bound = boundObject(); bound && bound->respondsToSelector(selector))
        bound->invokeSelector(selector, this);
}

void KRRecorderControl::postLayoutAndTitleChanged() {
    NSAccessibilityPostNotificationWithUIElements(this, NSAccessibilityLayoutChangedNotification, {this});
    NSAccessibilityPostNotification(this, NSAccessibilityTitleChangedNotification);
}

// Recording and displaying use different constraint sets, labels and tracking areas, so every
// state switch refreshes all of them.
void KRRecorderControl::updateForRecordingState() {
    setNeedsDisplay(true);
    updateActiveConstraints();
    updateLabelConstraints();
    updateTrackingAreas();
}

// Disabled controls refuse; a second call while recording succeeds without doing anything. The
// newer delegate method is asked first, then the legacy one, and recording goes ahead when neither
// answers. A refusal or a failed first-responder change beeps and returns false.
bool KRRecorderControl::beginRecording() {
    TraceActivity activity("-[KRRecorderControl beginRecording]");
    if (!isEnabled()) return false;
    if (isRecording_) return true;
    bool should = true;
    if (auto delegate = this->delegate()) {
        if (auto answer = delegate->recorderControlShouldBeginRecording(*this))
            should = *answer;
        else
            should = delegate->keyRecorderShouldBeginRecording(*this).value_or(true);
    }
    if (!should || !window() || !window()->makeFirstResponder(this)) {
        playAlert();
        return false;
    }
    // Modifiers already held when recording starts are shown at once, limited to the allowed ones.
    lastSeenModifierFlags_ = masked(NSEvent::currentModifierFlags()) & allowedModifierFlags_;
    willChangeValueForKey("isRecording");
    isRecording_ = true;
    didChangeValueForKey("isRecording");
    updateForRecordingState();
    setToolTip(style()->recordingTooltip().value_or(KRLocalizedString("Press keys now")));
    // The pause is recorded, so endRecording or the destructor resumes it exactly once.
    if (pausesGlobalMonitor_) {
        didPauseGlobalShortcutMonitor_ = true;
        KRGlobalShortcutMonitor::sharedMonitor()->pause();
    }
    tellBoundObject("objectDidBeginEditing:");
    if (auto delegate = this->delegate()) delegate->recorderControlDidBeginRecording(*this);
    postLayoutAndTitleChanged();
    return true;
}

// Cancels and keeps the current value.
void KRRecorderControl::endRecording() {
    TraceActivity activity("-[KRRecorderControl endRecording]");
    endRecordingWithObjectValue(objectValue_);
}

// Ends recording with an empty value.
void KRRecorderControl::clearAndEndRecording() {
    TraceActivity activity("-[KRRecorderControl clearAndEndRecording]");
    endRecordingWithObjectValue(nullptr);
}

// The recording flag is cleared first. That way setObjectValue does its redraw and accessibility
// work, and any nested endRecording, for example from the resignFirstResponder triggered below,
// returns early. The action is sent every time recording ends, including on cancel.
void KRRecorderControl::endRecordingWithObjectValue(const std::shared_ptr<KRShortcut>& value) {
    TraceActivity activity("-[KRRecorderControl endRecordingWithObjectValue:]");
    if (!isRecording_) return;
    willChangeValueForKey("isRecording");
    isRecording_ = false;
    didChangeValueForKey("isRecording");
    setObjectValue(AnyObject(value));
    lastSeenModifierFlags_ = 0;
    updateForRecordingState();
    setToolTip(style()->normalTooltip().value_or(KRLocalizedString("Click to record shortcut")));
    if (didPauseGlobalShortcutMonitor_) {
        didPauseGlobalShortcutMonitor_ = false;
        KRGlobalShortcutMonitor::sharedMonitor()->resume();
    }
    tellBoundObject("objectDidEndEditing:");
    // Without full keyboard access the control would not be reachable by Tab, so it gives up focus
    // instead of keeping it with no way back.
    if (window() && window()->firstResponder() == this && !canBecomeKeyView())
        window()->makeFirstResponder(nullptr);
    if (auto delegate = this->delegate()) {
        // The legacy delegate callback is used only when the newer one reports it was not handled.
        if (!delegate->recorderControlDidEndRecording(*this)) delegate->keyRecorderDidEndRecording(*this);
    }
    sendAction();
    postLayoutAndTitleChanged();
}

// --- Keyboard and responder ----------------------------------------------------------------------

bool KRRecorderControl::performKeyEquivalent(const NSEvent& event) {
    TraceActivity activity("-[KRRecorderControl performKeyEquivalent:]");
    // When recording is not running, only Space is handled, and it starts recording. When
    // recording is running, every key is consumed and returns true, including rejected ones, which
    // beep.
    if (!canCaptureKeyEvent()) return false;
    uint16_t keyCode = event.keyCode();
    if (!isRecording_) {
        if (keyCode != kSpace) return false;
        traceLog(TraceLevel::Debug, "Begin recording via Space");
        return beginRecording();
    }
    if (keyCode == KRKeyCodeNone) {
        traceLog(TraceLevel::Debug, "Invalid key code");
        return false;
    }
    // Esc and Delete act as commands only with no modifiers. Shift+Esc, for example, goes on to be
    // checked as a shortcut like any other key.
    bool bare = masked(event.modifierFlags()) == 0;
    if (allowsEscapeToCancelRecording_ && keyCode == kEscape && bare) {
        traceLog(TraceLevel::Debug, "Cancel via Esc");
        endRecording();
        return true;
    }
    if (allowsDeleteToClear_ && (keyCode == kDelete || keyCode == kForwardDelete) && bare) {
        traceLog(TraceLevel::Debug, "Clear via Delete");
        clearAndEndRecording();
        return true;
    }
    // A shortcut that cannot be built from the event, or that the rules or delegate refuse, beeps
    // and keeps recording.
    auto shortcut = KRShortcut::shortcutWithEvent(event);
    if (shortcut && canEndRecordingWithObjectValue(*shortcut))
        endRecordingWithObjectValue(shortcut);
    else
        playAlert();
    return true;
}

// Keys this control does not take go on along the responder chain.
void KRRecorderControl::keyDown(const NSEvent& event) {
    if (!performKeyEquivalent(event)) NSControl::keyDown(event);
}

// The event is always passed on to NSControl, whether or not it was used here.
void KRRecorderControl::flagsChanged(const NSEvent& event) {
    if (isRecording_ && canCaptureKeyEvent()) {
        uint64_t flags = masked(event.modifierFlags());
        // Normal mode only tracks held modifiers for the label. A combination that could never be
        // allowed beeps and is not shown.
        if (!allowsModifierFlagsOnlyShortcut_) {
            // Letting every key go is no attempt at a shortcut: the label goes back to its prompt.
            if (flags == 0 || areModifierFlagsAllowed(flags, KRKeyCodeNone))
                lastSeenModifierFlags_ = flags;
            else
                playAlert();
        } else {
            // Modifier-only mode: each modifier key press toggles its flag in the shown set. For
            // example, shown Command plus an Option key press gives Command|Option. When the last
            // key is released the shown set is offered as a shortcut with KRKeyCodeNone.
            uint64_t shown = lastSeenModifierFlags_;
            const ModifierKey* toggled = nullptr;
            // Only an entry whose flag is now set and whose key code matches counts, so a key
            // going up finds no match.
            for (const auto& key : kModifierKeys)
                if ((flags & key.flag) && (event.keyCode() == key.left || event.keyCode() == key.right)) {
                    toggled = &key;
                    break;
                }
            if (toggled) {
                uint64_t next = shown ^ toggled->flag;
                if (next == shown || areModifierFlagsAllowed(next, KRKeyCodeNone))
                    lastSeenModifierFlags_ = next;
                else
                    playAlert();
            } else if (flags == 0 && shown != 0) {
                auto shortcut =
                    KRShortcut::shortcutWithCode(KRKeyCodeNone, shown, std::nullopt, std::nullopt);
                // A refused modifier-only shortcut keeps recording, with the shown flags
                // unchanged.
                if (canEndRecordingWithObjectValue(*shortcut)) endRecordingWithObjectValue(shortcut);
            }
        }
        markLabelForDisplay();
        updateLabelConstraints();
    }
    NSControl::flagsChanged(event);
}

// refusesFirstResponder_ lets the control stay enabled yet never take focus.
bool KRRecorderControl::acceptsFirstResponder() const {
    return isEnabled() && !refusesFirstResponder_;
}

// Losing focus cancels recording and forgets any button pressed with the mouse, so a later mouseUp
// does nothing.
bool KRRecorderControl::resignFirstResponder() {
    endRecording();
    mouseTrackingButtonTag_ = KRRecorderControlNoButton;
    return NSControl::resignFirstResponder();
}

// Tab reaches the control only when system full keyboard access is on and the control is visible
// and focusable.
bool KRRecorderControl::canBecomeKeyView() const {
    return acceptsFirstResponder() && !isHiddenOrHasHiddenAncestor() &&
           NSApplication::sharedApplication()->isFullKeyboardAccessEnabled();
}

// A reused control must not carry a running recording into its next use.
void KRRecorderControl::prepareForReuse() {
    endRecording();
}

// Observers for the old window are dropped first, so after a move only the new window is watched.
// Resigning key ends recording, and tint or accessibility display changes go to the style through
// the coalesced scheduler.
void KRRecorderControl::viewWillMoveToWindow(NSWindow* window) {
    windowObservers_.clear();
    if (!window) return;
    // The tokens go with the control, so `this` is never called once the control is gone.
    auto& center = NotificationCenter::defaultCenter();
    windowObservers_.push_back(center.addObserver(
        NSWindowDidResignKeyNotification, [this](const Notification&) { endRecording(); }, window));
    windowObservers_.push_back(center.addObserver(
        NSControlTintDidChangeNotification, [this](const Notification& n) { controlTintDidChange(n); },
        NSApplication::sharedApplication().get()));
    windowObservers_.push_back(NSWorkspace::sharedWorkspace()->notificationCenter().addObserver(
        NSWorkspaceAccessibilityDisplayOptionsDidChangeNotification,
        [this](const Notification& n) { accessibilityDisplayOptionsDidChange(n); }));
}

// An empty label guide means nothing is laid out yet, so there is nothing to invalidate.
void KRRecorderControl::markLabelForDisplay() {
    CGRect label = style()->labelDrawingGuide()->frame();
    if (!NSIsEmptyRect(label)) setNeedsDisplayInRect(label);
}

// --- Bindings ------------------------------------------------------------------------------------

std::vector<std::string> KRRecorderControl::exposedBindings() {
    return {NSValueBinding};
}

// Only the value binding takes options, and only value transformers, which propagateValue applies
// in reverse.
std::vector<std::string> KRRecorderControl::optionDescriptionsForBinding(const std::string& binding) {
    if (binding != NSValueBinding) return {};
    return {NSValueTransformerBindingOption, NSValueTransformerNameBindingOption};
}

void KRRecorderControl::bind(const std::string& binding, NSObservedObject object,
                             std::optional<std::string> keyPath, std::optional<NSBindingOptions> options) {
    bindings_.bind(binding, std::move(object), std::move(keyPath), std::move(options));
}

// Values flow from the control to the model, so a transformer is applied in reverse. A binding's
// object and key path must both be present; either missing throws. An unbound binding is silently
// skipped.
void KRRecorderControl::propagateValue(AnyObject value, const std::optional<std::string>& binding) {
    NSAssert(binding.has_value(), "Invalid parameter not satisfying: aBinding != nil");
    auto info = infoForBinding(*binding);
    if (!info) return;
    if (info->observedObject.isNil())
        throw Exception(NSInternalInconsistencyException,
                        "NSObservedObjectKey MUST NOT be nil for binding \"" + *binding + "\"");
    if (!info->observedKeyPath)
        throw Exception(NSInternalInconsistencyException,
                        "NSObservedKeyPathKey MUST NOT be nil for binding \"" + *binding + "\"");
    if (info->options) {
        std::shared_ptr<NSValueTransformer> transformer = info->options->valueTransformer;
        // A transformer object in the options takes precedence over one named by string.
        if (!transformer && info->options->valueTransformerName)
            transformer = NSValueTransformer::valueTransformerForName(*info->options->valueTransformerName);
        if (transformer) {
            if (transformer->allowsReverseTransformation())
                value = transformer->reverseTransformedValue(value);
            else
                NSLog(
                    "WARNING: binding \"%s\" has value transformer, but it doesn't allow reverse "
                    "transformations in %s",
                    binding->c_str(), "-[KRRecorderControl propagateValue:forBinding:]");
        }
    }
    // The preferences store property lists only: a shortcut goes there in its dictionary form.
    if (auto shortcut = value.object<KRShortcut>();
        shortcut && !compatibilityMode_ && info->observedObject.isUserDefaults()) {
        traceLog(TraceLevel::Error,
                 "#Error The control is bound to NSUserDefaults but is not transformed into an allowed "
                 "CFPreferences "
                 "value");
        enableCompatibilityMode();
        value = AnyObject(Value(shortcut->dictionaryRepresentation()));
    }
    info->observedObject.setValueForKeyPath(value, *info->observedKeyPath);
}

// --- Editing -------------------------------------------------------------------------------------

bool KRRecorderControl::commitEditing() {
    discardEditing();
    return true;
}

bool KRRecorderControl::commitEditingAndReturnError(Error*) {
    return commitEditing();
}

// The answer arrives on a later run-loop turn, as AppKit callers expect. The weak reference drops
// it if the control is gone, and a missing callback is skipped.
void KRRecorderControl::commitEditingWithDelegate(std::function<void(KRRecorderControl&, bool)> didCommit) {
    bool committed = commitEditing();
    std::weak_ptr<KRRecorderControl> weak = sharedAs<KRRecorderControl>();
    NSPerformAfterDelay(this, 0, [weak, didCommit = std::move(didCommit), committed] {
        if (auto self = weak.lock(); self && didCommit) didCommit(*self, committed);
    });
}

// Cancels recording and keeps the old value; always reports false.
bool KRRecorderControl::abortEditing() {
    endRecording();
    return false;
}

// --- Accessibility -------------------------------------------------------------------------------

std::string KRRecorderControl::accessibilityRole() const {
    return NSAccessibilityButtonRole;
}

std::string KRRecorderControl::accessibilityRoleDescription() const {
    // Lowercased so VoiceOver reads it as a role, for example "shortcut" rather than "Shortcut".
    return lowercaseString(KRLocalizedString(isRecording_ ? "Press keys now" : "Shortcut"));
}

// While recording, the label reads out the currently held modifiers in words; when not recording,
// accessibilityValue speaks instead.
std::optional<std::string> KRRecorderControl::accessibilityLabel() const {
    if (!isRecording_) return std::nullopt;
    return KRLiteralModifierFlagsTransformer::sharedTransformer()->transformedValue(
        Value(lastSeenModifierFlags_), NSUserInterfaceLayoutDirection::LeftToRight);
}

// Spoken form joins words with a hyphen. For example, modifiers "Command" and key "A" give
// "Command-A", and a shortcut with no modifiers is the key alone. If the transformer returns no
// string, the raw key code is spoken.
std::optional<std::string> KRRecorderControl::accessibilityValue() const {
    if (isRecording_) return std::nullopt;
    if (!objectValue_) return KRLocalizedString("Not set");
    std::string modifiers = KRLiteralModifierFlagsTransformer::sharedTransformer()
                                ->transformedValue(Value(objectValue_->modifierFlags()),
                                                   NSUserInterfaceLayoutDirection::LeftToRight)
                                .value_or("");
    auto keys = keyCodeTransformer();
    AnyObject key = keys->transformedValue(AnyObject(Value(uint64_t(objectValue_->keyCode()))));
    std::string keyText = key.string() ? *key.string() : std::to_string(objectValue_->keyCode());
    return modifiers.empty() ? keyText : modifiers + "-" + keyText;
}

bool KRRecorderControl::accessibilityPerformCancel() {
    if (!isRecording_) return false;
    endRecording();
    return true;
}

bool KRRecorderControl::accessibilityPerformDelete() {
    if (!isRecording_ || !objectValue_) return false;
    clearAndEndRecording();
    return true;
}

void KRRecorderControl::prepareForInterfaceBuilder() {
    // Sample shortcut for the design-time preview: key code 0 with every modifier in the mask and
    // "a" as its characters.
    setObjectValue(AnyObject(KRShortcut::shortcutWithCode(0, kModifierMask, "", "a")));
}

// --- Key-value observing -------------------------------------------------------------------------

AnyObject KRRecorderControl::valueForKeyPath(std::string_view keyPath) const {
    // The KVO getters read the same state as the public accessors, so observers and bindings agree
    // with them.
    if (keyPath == "objectValue" || keyPath == "value") return objectValue();
    if (keyPath == "dictionaryValue") {
        auto dictionary = dictionaryValue();
        return dictionary ? AnyObject(Value(*dictionary)) : AnyObject();
    }
    if (keyPath == "stringValue" || keyPath == "attributedStringValue")
        return AnyObject(Value(stringValue()));
    if (keyPath == "isRecording") return AnyObject(Value(isRecording_));
    if (keyPath == "allowedModifierFlags") return AnyObject(Value(allowedModifierFlags_));
    if (keyPath == "requiredModifierFlags") return AnyObject(Value(requiredModifierFlags_));
    if (keyPath == "allowsEmptyModifierFlags") return AnyObject(Value(allowsEmptyModifierFlags_));
    return NSKeyValueObserving::valueForKeyPath(keyPath);
}

bool KRRecorderControl::automaticallyNotifiesObserversForKey(std::string_view key) const {
    // These keys change only through setObjectValue, which sends its own will/did notices.
    // Automatic notices would duplicate them, or fire for calls that return early.
    if (key == "value" || key == "objectValue" || key == "stringValue" || key == "attributedStringValue")
        return false;
    return NSKeyValueObserving::automaticallyNotifiesObserversForKey(key);
}

std::vector<std::string> KRRecorderControl::keyPathsForValuesAffectingValueForKey(
    std::string_view key) const {
    // Derived keys are tied to what they are computed from. For example, a new objectValue or
    // style also notifies observers of stringValue through this chain.
    if (key == "dictionaryValue") return {"objectValue"};
    if (key == "stringValue")
        return {"objectValue", "userInterfaceLayoutDirection",
                "stringValueRespectsUserInterfaceLayoutDirection"};
    if (key == "attributedStringValue") return {"stringValue"};
    if (key == "userInterfaceLayoutDirection") return {"style"};
    return NSKeyValueObserving::keyPathsForValuesAffectingValueForKey(key);
}

// --- Layout --------------------------------------------------------------------------------------

CGFloat KRRecorderControl::baselineOffsetFromBottom() const {
    // A layout baseline from the style takes precedence over its drawing baseline; with no style
    // yet the offset is 0.
    if (!style_) return 0;
    return style_->baselineLayoutOffsetFromBottom().value_or(style_->baselineDrawingOffsetFromBottom());
}

CGFloat KRRecorderControl::firstBaselineOffsetFromTop() const {
    if (!style_) return 0;
    // For example, an alignment guide 25 points tall with a bottom baseline of 7 gives 18 from the
    // top.
    return style_->alignmentGuide()->frame().size.height - baselineOffsetFromBottom();
}

void KRRecorderControl::updateConstraints() {
    // Constraint work runs before NSView's own update pass, so the system sees the final set.
    updateActiveConstraints();
    updateLabelConstraints();
    NSView::updateConstraints();
}

// Exactly one of the three state sets ends up active: recording with a value, recording without
// one, or displaying. Deactivation comes before activation so conflicting sets are never active
// together. Each call is also appended to requestedUpdates_ by name.
void KRRecorderControl::updateActiveConstraints() {
    requestedUpdates_.push_back("updateActiveConstraints");
    auto style = this->style();
    NSLayoutConstraint::activateConstraints(style->alwaysConstraints());
    if (isRecording_ && objectValue_) {
        NSLayoutConstraint::deactivateConstraints(style->displayingConstraints());
        NSLayoutConstraint::deactivateConstraints(style->recordingWithNoValueConstraints());
        NSLayoutConstraint::activateConstraints(style->recordingWithValueConstraints());
    } else {
        NSLayoutConstraint::deactivateConstraints(isRecording_ ? style->displayingConstraints()
                                                               : style->recordingWithNoValueConstraints());
        NSLayoutConstraint::deactivateConstraints(style->recordingWithValueConstraints());
        NSLayoutConstraint::activateConstraints(isRecording_ ? style->recordingWithNoValueConstraints()
                                                             : style->displayingConstraints());
    }
}

void KRRecorderControl::updateLabelConstraints() {
    requestedUpdates_.push_back("updateLabelConstraints");
    // Makes sure a style, and so labelWidthConstraint_, exists before it is used below.
    style();
    std::string label = drawingLabel();
    const KRLabelAttributes* attributes = drawingLabelAttributes();
    TextAttributes text = attributes ? attributes->text : TextAttributes{};
    CGFloat width = NSStringSize(label, text).width;
    CGFloat minimal = attributes ? attributes->minimalDrawableWidth : 0;
    // Width is the larger of the text width and the style's minimum, plus 2, rounded up. For
    // example, text 57.3 wide with a minimum of 40 gives ceil(59.3), which is 60.
    labelWidthConstraint_->setConstant(std::ceil(std::max(minimal, width) + 2.0));
}

// --- Drawing -------------------------------------------------------------------------------------

std::string KRRecorderControl::drawingLabel() {
    auto style = this->style();
    std::string label;
    // While recording, held modifiers take precedence, then the current value, then the style's
    // recording prompt. When not recording, the value is shown, or the no-value prompt if the
    // control is empty.
    if (isRecording_) {
        if (lastSeenModifierFlags_) {
            auto direction = stringValueRespectsDirection_ ? userInterfaceLayoutDirection()
                                                           : NSUserInterfaceLayoutDirection::LeftToRight;
            label = KRSymbolicModifierFlagsTransformer::sharedTransformer()
                        ->transformedValue(Value(lastSeenModifierFlags_), direction)
                        .value_or("");
        } else {
            label = stringValue();
        }
        if (label.empty())
            label = style->noValueRecordingLabel().value_or(KRLocalizedString("Press keys now"));
    } else {
        label = stringValue();
        if (label.empty()) label = style->noValueNormalLabel().value_or(KRLocalizedString("Record Shortcut"));
    }
    return label;
}

const KRLabelAttributes* KRRecorderControl::drawingLabelAttributes() {
    auto style = this->style();
    // Disabled takes precedence over recording when choosing text attributes.
    if (!isEnabled()) return style->disabledLabelAttributes();
    return isRecording_ ? style->recordingLabelAttributes() : style->normalLabelAttributes();
}

// Skips parts with no area and parts that do not touch the area being redrawn.
bool KRRecorderControl::shouldDraw(const CGRect& frame, const CGRect& dirtyRect) const {
    return !NSIsEmptyRect(frame) && CGRectIntersectsRect(frame, dirtyRect);
}

void KRRecorderControl::drawRect(const CGRect& dirtyRect) {
    drawBackground(dirtyRect);
    drawInterior(dirtyRect);
}

// Bezel priority: recording, then pressed, then enabled, then disabled. The images are used only
// when all three parts exist; otherwise the area is filled with window background, or left clear
// if not opaque, and only within the dirty area.
void KRRecorderControl::drawBackground(const CGRect& dirtyRect) {
    auto style = this->style();
    auto guide = style->backgroundDrawingGuide();
    CGRect frame = centerScanRect(guide ? guide->frame() : bounds());
    if (!shouldDraw(frame, dirtyRect)) return;
    // Drawing runs without a current context too, simply without saving and restoring its state.
    auto* context = NSGraphicsContext::currentContext();
    if (context) context->saveGraphicsState();
    ImagePtr left, center, right;
    if (isRecording_) {
        left = style->bezelRecordingLeft(), center = style->bezelRecordingCenter(),
        right = style->bezelRecordingRight();
    } else if (isMainButtonHighlighted()) {
        left = style->bezelPressedLeft(), center = style->bezelPressedCenter(),
        right = style->bezelPressedRight();
    } else if (isEnabled()) {
        left = style->bezelNormalLeft(), center = style->bezelNormalCenter(),
        right = style->bezelNormalRight();
    } else {
        left = style->bezelDisabledLeft(), center = style->bezelDisabledCenter(),
        right = style->bezelDisabledRight();
    }
    if (left && center && right) {
        traceLog(TraceLevel::Debug, "#Developer drawing background using images");
        NSDrawThreePartImage(frame, *left, *center, *right);
    } else {
        traceLog(TraceLevel::Debug, "#Developer drawing background using color");
        (isOpaque() ? NSColor::windowBackgroundColor() : NSColor::clearColor()).setFill();
        NSRectFill(CGRectIntersection(frame, dirtyRect));
    }
    if (context) context->restoreGraphicsState();
}

// The cancel button is drawn only while recording, and the clear button only when there is also a
// value to clear, matching the tracking areas.
void KRRecorderControl::drawInterior(const CGRect& dirtyRect) {
    drawLabel(dirtyRect);
    if (!isRecording_) return;
    drawCancelButton(dirtyRect);
    if (objectValue_) drawClearButton(dirtyRect);
}

void KRRecorderControl::drawLabel(const CGRect& dirtyRect) {
    auto style = this->style();
    CGRect frame = style->labelDrawingGuide()->frame();
    if (!shouldDraw(frame, dirtyRect)) return;
    CGFloat baseline =
        style->baselineLayoutOffsetFromBottom().value_or(style->baselineDrawingOffsetFromBottom());
    CGRect rect = frame;
    // The label rect is moved up so its baseline lands on the style's offset. For example, a frame
    // at y 4, 20 tall, with baseline 6 gets y 18.
    rect.origin.y = frame.origin.y + frame.size.height - baseline;
    // Outward on the minimum edges, inward on the maximum ones: whole points that stay inside.
    CGFloat minX = std::floor(rect.minX()), minY = std::floor(rect.minY());
    // For example, x from 10.6 to 80.4 becomes 10 to 80, 70 points wide. Negative sizes are
    // clamped to 0.
    CGRect aligned{minX, minY, std::max(0.0, std::floor(rect.maxX()) - minX),
                   std::max(0.0, std::floor(rect.maxY()) - minY)};
    const KRLabelAttributes* attributes = drawingLabelAttributes();
    CGFloat minimal = attributes ? attributes->minimalDrawableWidth : 0;
    // Too narrow for the minimum drawable width: the label is skipped rather than drawn clipped.
    if (aligned.size.width < minimal) return;
    NSStringDraw(drawingLabel(), aligned, 0, attributes ? attributes->text : TextAttributes{});
}

// A missing guide or image draws nothing.
void KRRecorderControl::drawButton(const GuidePtr& guide, const ImagePtr& image) {
    CGRect frame = centerScanRect(guide ? guide->frame() : CGRectZero);
    if (NSIsEmptyRect(frame) || !image) return;
    image->drawInRect(frame);
}

void KRRecorderControl::drawCancelButton(const CGRect& dirtyRect) {
    auto style = this->style();
    auto guide = style->cancelButtonDrawingGuide();
    if (!guide || !shouldDraw(centerScanRect(guide->frame()), dirtyRect)) return;
    drawButton(guide, isCancelButtonHighlighted() ? style->cancelButtonPressed() : style->cancelButton());
}

void KRRecorderControl::drawClearButton(const CGRect& dirtyRect) {
    auto style = this->style();
    auto guide = style->clearButtonDrawingGuide();
    if (!guide || !shouldDraw(centerScanRect(guide->frame()), dirtyRect)) return;
    drawButton(guide, isClearButtonHighlighted() ? style->clearButtonPressed() : style->clearButton());
}

// The background frame is inset by the alignment insets and then the focus-ring insets, each
// clamped at zero. For example, width 100 with 2+1 inset on each side gives 94.
NSBezierPath KRRecorderControl::focusRingShape() {
    auto style = this->style();
    auto guide = style->backgroundDrawingGuide();
    CGRect frame = guide ? guide->frame() : bounds();
    NSEdgeInsets a = style->alignmentRectInsets();
    NSEdgeInsets f = style->focusRingInsets().value_or(NSEdgeInsets{});
    CGSize radius = style->focusRingCornerRadius().value_or(CGSize{});
    CGRect shape{frame.origin.x + a.left + f.left, frame.origin.y + a.top + f.top,
                 std::max(0.0, frame.size.width - a.left - f.left - a.right - f.right),
                 std::max(0.0, frame.size.height - a.top - f.top - a.bottom - f.bottom)};
    return NSBezierPath::bezierPathWithRoundedRect(shape, radius.width, radius.height);
}

// The ring is drawn only while the control is enabled and has focus; focusRingMaskBounds follows
// the same condition, so AppKit's mask and bounds agree.
void KRRecorderControl::drawFocusRingMask() {
    if (isEnabled() && window() && window()->firstResponder() == this) focusRingShape().fill();
}

CGRect KRRecorderControl::focusRingMaskBounds() {
    if (isEnabled() && window() && window()->firstResponder() == this) return focusRingShape().bounds();
    return CGRectZero;
}

// --- Mouse tracking and tool tips -------------------------------------------------------------

namespace {

// A missing guide counts as an empty area, which hit tests and draws nothing.
CGRect guideFrame(const GuidePtr& guide) {
    return guide ? guide->frame() : CGRectZero;
}

}  // namespace

CGRect KRRecorderControl::hitArea(uint64_t button) const {
    // The main button is the whole control, whatever the style's guides say.
    if (button == KRRecorderControlMainButton) return bounds();
    // Until a style is installed there are no buttons to hit.
    if (!style_) return CGRectZero;
    bool cancel = button == KRRecorderControlCancelButton;
    GuidePtr layout = cancel ? style_->cancelButtonLayoutGuide() : style_->clearButtonLayoutGuide();
    GuidePtr drawing = cancel ? style_->cancelButtonDrawingGuide() : style_->clearButtonDrawingGuide();
    // The layout guide takes precedence for hit testing; the drawing guide is used when no layout
    // guide is given.
    return guideFrame(layout ? layout : drawing);
}

CGRect KRRecorderControl::cancelButtonHitArea() const {
    return hitArea(KRRecorderControlCancelButton);
}

CGRect KRRecorderControl::clearButtonHitArea() const {
    return hitArea(KRRecorderControlClearButton);
}

// The area to redraw for a button, taken from drawing guides, unlike hitArea, which uses layout
// guides. Any tag other than main and cancel is treated as the clear button.
CGRect KRRecorderControl::drawingArea(uint64_t button) {
    auto style = this->style();
    switch (button) {
        case KRRecorderControlMainButton:
            return guideFrame(style->backgroundDrawingGuide());
        case KRRecorderControlCancelButton:
            return guideFrame(style->cancelButtonDrawingGuide());
        default:
            return guideFrame(style->clearButtonDrawingGuide());
    }
}

bool KRRecorderControl::isButtonHighlighted(uint64_t button) const {
    if (mouseTrackingButtonTag_ != button || !window()) return false;
    // The pointer now, not at the press: a pressed button looks pressed only while under it.
    CGPoint location = convertPointFromView(window()->mouseLocationOutsideOfEventStream(), nullptr);
    return CGRectContainsPoint(hitArea(button), location);
}

bool KRRecorderControl::isMainButtonHighlighted() const {
    return isButtonHighlighted(KRRecorderControlMainButton);
}

bool KRRecorderControl::isCancelButtonHighlighted() const {
    return isButtonHighlighted(KRRecorderControlCancelButton);
}

bool KRRecorderControl::isClearButtonHighlighted() const {
    return isButtonHighlighted(KRRecorderControlClearButton);
}

// Rebuilt whenever the recording state changes. The main area always covers the bounds. The cancel
// and clear areas, and their tool tips, exist only while recording; clear only with a value, and
// neither for an empty rect. Old areas and tags are removed first, so none pile up across calls.
void KRRecorderControl::updateTrackingAreas() {
    requestedUpdates_.push_back("updateTrackingAreas");
    // Makes sure a style is installed, because hitArea treats a control without one as having no
    // buttons.
    style();
    CGRect cancelArea = cancelButtonHitArea(), clearArea = clearButtonHitArea();
    auto self = sharedAs<KRRecorderControl>();
    if (mainButtonTrackingArea_) removeTrackingArea(mainButtonTrackingArea_);
    mainButtonTrackingArea_ =
        std::make_shared<NSTrackingArea>(bounds(), KRRecorderControlTrackingOptions, self);
    addTrackingArea(mainButtonTrackingArea_);
    for (auto* area : {&cancelButtonTrackingArea_, &clearButtonTrackingArea_}) {
        if (*area) removeTrackingArea(*area);
        area->reset();
    }
    for (auto* tag : {&cancelButtonToolTipTag_, &clearButtonToolTipTag_}) {
        if (*tag != KRRecorderControlNoToolTip) removeToolTip(*tag);
        *tag = KRRecorderControlNoToolTip;
    }
    if (isRecording_) {
        auto add = [&](const CGRect& rect, std::shared_ptr<NSTrackingArea>& area, int64_t& tag) {
            if (NSIsEmptyRect(rect)) return;
            area = std::make_shared<NSTrackingArea>(rect, KRRecorderControlTrackingOptions, self);
            addTrackingArea(area);
            // The tag is kept so viewStringForToolTip can tell which button the tip belongs to.
            tag = addToolTipRect(area->rect(), self, nullptr);
        };
        add(cancelArea, cancelButtonTrackingArea_, cancelButtonToolTipTag_);
        if (objectValue_) add(clearArea, clearButtonTrackingArea_, clearButtonToolTipTag_);
    }
}

// Only notes which button was pressed and redraws it as pressed; the action runs in mouseUp.
// Clicks outside the control's buttons go to NSControl.
void KRRecorderControl::mouseDown(const NSEvent& event) {
    if (!isEnabled()) return NSControl::mouseDown(event);
    style();
    CGPoint location = convertPointFromView(event.locationInWindow(), nullptr);
    if (isRecording_) {
        if (CGRectContainsPoint(cancelButtonHitArea(), location)) {
            mouseTrackingButtonTag_ = KRRecorderControlCancelButton;
            setNeedsDisplayInRect(cancelButtonHitArea());
        } else if (CGRectContainsPoint(clearButtonHitArea(), location)) {
            mouseTrackingButtonTag_ = KRRecorderControlClearButton;
            setNeedsDisplayInRect(clearButtonHitArea());
        } else {
            NSControl::mouseDown(event);
        }
    } else if (CGRectContainsPoint(bounds(), location)) {
        mouseTrackingButtonTag_ = KRRecorderControlMainButton;
        setNeedsDisplay(true);
    } else {
        NSControl::mouseDown(event);
    }
}

void KRRecorderControl::mouseUp(const NSEvent& event) {
    if (!isEnabled() || mouseTrackingButtonTag_ == KRRecorderControlNoButton)
        return NSControl::mouseUp(event);
    // The action runs only if the pointer is released over the same button it was pressed on. In a
    // window that is not key, the release just redraws.
    uint64_t button = mouseTrackingButtonTag_;
    if (window() && window()->isKeyWindow()) {
        CGPoint location = convertPointFromView(event.locationInWindow(), nullptr);
        if (button == KRRecorderControlMainButton && CGRectContainsPoint(bounds(), location))
            beginRecording();
        else if (button == KRRecorderControlCancelButton &&
                 CGRectContainsPoint(cancelButtonHitArea(), location))
            endRecording();
        else if (button == KRRecorderControlClearButton &&
                 CGRectContainsPoint(clearButtonHitArea(), location))
            clearAndEndRecording();
    } else {
        setNeedsDisplay(true);
    }
    // Always cleared, so the next press starts fresh and keyboard capture is no longer blocked.
    mouseTrackingButtonTag_ = KRRecorderControlNoButton;
}

// The pressed button is redrawn as the pointer enters or leaves its area, so its highlight follows
// the pointer.
void KRRecorderControl::redisplayTrackedButtonFor(const NSEvent& event) {
    if (!isEnabled() || !event.trackingArea()) return;
    const auto& area = event.trackingArea();
    if ((mouseTrackingButtonTag_ == KRRecorderControlMainButton && area == mainButtonTrackingArea_) ||
        (mouseTrackingButtonTag_ == KRRecorderControlCancelButton && area == cancelButtonTrackingArea_) ||
        (mouseTrackingButtonTag_ == KRRecorderControlClearButton && area == clearButtonTrackingArea_))
        setNeedsDisplayInRect(drawingArea(mouseTrackingButtonTag_));
}

void KRRecorderControl::mouseEntered(const NSEvent& event) {
    redisplayTrackedButtonFor(event);
    NSControl::mouseEntered(event);
}

void KRRecorderControl::mouseExited(const NSEvent& event) {
    redisplayTrackedButtonFor(event);
    NSControl::mouseExited(event);
}

std::optional<std::string> KRRecorderControl::viewStringForToolTip(NSView&, NSToolTipTag tag, CGPoint,
                                                                   void*) {
    // Cancelling keeps any existing shortcut, so with a value the tip says the old shortcut stays.
    if (tag == cancelButtonToolTipTag_)
        return style()->cancelButtonTooltip().value_or(
            KRLocalizedString(objectValue_ ? "Use old shortcut" : "Cancel recording"));
    if (tag == clearButtonToolTipTag_)
        return style()->clearButtonTooltip().value_or(KRLocalizedString("Delete current shortcut"));
    // Not one of ours: the view has nothing to add.
    return std::nullopt;
}
