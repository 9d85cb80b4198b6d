// The recorder control driven as a person drives it: keys, modifier keys and clicks go into the
// desktop's input stream and reach the control through its application and window.
#include <gtest/gtest.h>

#include <functional>

#include "platform/appkit/testing/EventSimulation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "shortcut_recorder/KRShortcutAction.h"
#include "shortcut_recorder/KRShortcutValidator.h"
#include "shortcut_recorder/tests/RecorderFixture.h"

namespace {

// Forward Delete's key code, tested beside kKeyDelete; kKeyS is the key the validator test presses
// with Command to hit the menu's "Save".
constexpr uint16_t kKeyForwardDelete = 117;
constexpr uint16_t kKeyS = 1;

// Builds on RecorderTest, whose window, control, log, environment and shortcut() the tests use,
// and adds helpers that send events through the window plus one global shortcut whose runs are
// counted.
class KRRecorderEvents : public RecorderTest {
  protected:
    // Laid out, as the window's first display pass leaves it.
    KRRecorderEvents() { window->display(); }
    // The action is removed only when a test filed one. The run loop is then drained so work
    // queued during the test has run before the fixture goes away.
    ~KRRecorderEvents() override {
        if (hotKeyAction) KRGlobalShortcutMonitor::sharedMonitor()->removeAction(hotKeyAction);
        RunLoop::runUntilIdle();
    }

    // The characters default to empty, so callers pass the typed text only where it matters: " "
    // for Space, "s" and "S" for the validator case.
    void press(uint16_t keyCode, uint64_t flags = 0, std::string characters = "") {
        simulate::keyDown(window, keyCode, std::move(characters), flags);
    }
    // flags is the whole modifier state after the change, so a release passes 0 and a second
    // modifier passes nothing for the first.
    void modifiers(uint16_t keyCode, uint64_t flags) { simulate::flagsChanged(window, keyCode, flags); }
    // Space, pressed while the control has the focus, as a person starts a recording.
    void startRecording() {
        // Without the focus on the control the Space key-down would not reach it.
        window->makeFirstResponder(control.get());
        press(kKeySpace, 0, " ");
        // An ASSERT inside a helper returns only from the helper, so a test whose recording failed
        // to start carries on and fails on its own checks.
        ASSERT_TRUE(control->isRecording());
    }
    // False when the control has no value. Key code and flags must match exactly, so a value
    // carrying an extra flag does not count.
    bool holds(uint16_t keyCode, uint64_t flags) const {
        auto value = control->shortcut();
        return value && value->keyCode() == keyCode && value->modifierFlags() == flags;
    }

    // ⌥⌘Z as a global shortcut of the process; the count of its runs.
    void fileGlobalShortcut() {
        // The callback captures this and bumps hotKeyRuns, so the action must be removed before
        // the fixture goes, which the destructor does; returning true reports the action as
        // performed.
        hotKeyAction = KRShortcutAction::shortcutActionWithShortcut(shortcut(kKeyZ, kCommand | kOption),
                                                                    [this](KRShortcutAction&) {
                                                                        ++hotKeyRuns;
                                                                        return true;
                                                                    });
        // Filed for key-down events only.
        KRGlobalShortcutMonitor::sharedMonitor()->addAction(hotKeyAction, KRKeyEventKindDown);
    }
    // Presses ⌥⌘Z where no window of ours takes keys; true when the global shortcut ran.
    bool globalShortcutRuns() {
        // Reports a change in the run count rather than an absolute count, so it can be called any
        // number of times in one test.
        int before = hotKeyRuns;
        simulate::pressKey(kKeyZ, kCommand | kOption);
        // Delivery finishes on the run loop, so the count is read only after it is idle.
        RunLoop::runUntilIdle();
        return hotKeyRuns > before;
    }

    // Null until fileGlobalShortcut runs; the destructor tests it.
    std::shared_ptr<KRShortcutAction> hotKeyAction;
    int hotKeyRuns = 0;
};

// Each case sets a value of ⌘A, chooses whether Escape may cancel and Delete may clear, starts a
// recording and presses one key. It then checks whether recording goes on, what value remains and
// how many beeps sounded.
TEST_F(KRRecorderEvents, KeysWhileRecordingCancelClearOrRecord) {
    struct Case {
        const char* name;
        bool escapeCancels, deleteClears;
        uint16_t keyCode;
        uint64_t flags;
        bool stillRecording;
        // nullopt means the value was cleared; otherwise the key code and flags expected
        // afterwards.
        std::optional<std::pair<uint16_t, uint64_t>> value;  // nullopt: no value
        size_t beeps;
    } cases[] = {
        {"bare Escape cancels", true, true, kKeyEscape, 0, false, {{kKeyA, kCommand}}, 0},
        {"bare Escape is a key like any other when it may not cancel",
         false,
         true,
         kKeyEscape,
         0,
         true,
         {{kKeyA, kCommand}},
         1},
        {"⌘Escape is recorded when Escape may not cancel",
         false,
         true,
         kKeyEscape,
         kCommand,
         false,
         {{kKeyEscape, kCommand}},
         0},
        {"⌘Escape is recorded when Escape cancels",
         true,
         true,
         kKeyEscape,
         kCommand,
         false,
         {{kKeyEscape, kCommand}},
         0},
        {"bare Delete clears", true, true, kKeyDelete, 0, false, std::nullopt, 0},
        {"bare Forward Delete clears", true, true, kKeyForwardDelete, 0, false, std::nullopt, 0},
        {"bare Forward Delete is refused when it may not clear",
         true,
         false,
         kKeyForwardDelete,
         0,
         true,
         {{kKeyA, kCommand}},
         1},
        {"⌥Delete is recorded", true, true, kKeyDelete, kOption, false, {{kKeyDelete, kOption}}, 0},
        {"⌘Forward Delete is recorded",
         true,
         true,
         kKeyForwardDelete,
         kCommand,
         false,
         {{kKeyForwardDelete, kCommand}},
         0},
        {"⇧⌘Z is recorded", true, true, kKeyZ, kShift | kCommand, false, {{kKeyZ, kShift | kCommand}}, 0},
    };
    // Example: with Escape not allowed to cancel, a bare Escape keeps the recording going, leaves
    // ⌘A in place and beeps once, while ⌘Escape is recorded in both settings.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The beep count is reset per case because beepCount is compared as an exact number.
        SimulatedSound::reset();
        // The value is set again each pass because earlier cases clear it or record over it.
        control->setObjectValue(AnyObject(shortcut(kKeyA, kCommand)));
        control->setAllowsEscapeToCancelRecording(c.escapeCancels);
        control->setAllowsDeleteToClearShortcutAndEndRecording(c.deleteClears);
        startRecording();
        press(c.keyCode, c.flags);
        EXPECT_EQ(control->isRecording(), c.stillRecording);
        if (c.value)
            EXPECT_TRUE(holds(c.value->first, c.value->second));
        else
            EXPECT_EQ(control->shortcut(), nullptr);
        EXPECT_EQ(SimulatedSound::beepCount(), c.beeps);
        // Ends the recordings that the refusing cases leave running, so the next pass's
        // startRecording starts from an idle control.
        control->endRecording();
    }
}

TEST_F(KRRecorderEvents, EitherKeyOfAModifierRecordsItAsAModifierOnlyShortcut) {
    // With this on, letting go of a lone modifier records a value whose key code is KRKeyCodeNone.
    control->setAllowsModifierFlagsOnlyShortcut(true);
    const struct {
        uint16_t keyCode;
        uint64_t flag;
        const char* glyph;
    } keys[] = {{54, kCommand, "⌘"}, {55, kCommand, "⌘"}, {58, kOption, "⌥"},  {61, kOption, "⌥"},
                {56, kShift, "⇧"},   {60, kShift, "⇧"},   {59, kControl, "⌃"}, {62, kControl, "⌃"}};
    // Each modifier appears with two key codes sharing the same flag and glyph, and either one
    // must record.
    for (const auto& key : keys) {
        SCOPED_TRACE(key.keyCode);
        // Starting again each pass works because the release in the previous pass ended the
        // recording.
        startRecording();
        // The press alone shows the modifier's glyph and sets lastSeenModifierFlags, without
        // recording yet.
        modifiers(key.keyCode, key.flag);
        EXPECT_EQ(control->lastSeenModifierFlags(), key.flag);
        EXPECT_EQ(control->drawingLabel(), key.glyph);
        // The release, with no modifier left down, ends the recording and stores the modifier as
        // the value.
        modifiers(key.keyCode, 0);
        EXPECT_FALSE(control->isRecording());
        EXPECT_TRUE(holds(KRKeyCodeNone, key.flag));
    }
    // Checked once after all eight keys: no pass beeped.
    EXPECT_EQ(SimulatedSound::beepCount(), 0u);
}

TEST_F(KRRecorderEvents, AModifierOnlyShortcutEndsOnlyUnderTheRulesAndTheDelegate) {
    control->setAllowsModifierFlagsOnlyShortcut(true);
    // The second argument is the modifier that must be present, which is why Shift alone does not
    // record below.
    control->setAllowedModifierFlags(0x1E0000, kCommand, false);
    // The delegate writes each call it gets into log and answers the can-record question from
    // canRecord.
    auto delegate = std::make_shared<RecordingDelegate>(log);
    control->setDelegate(delegate);
    startRecording();
    // Without the required Command the release records nothing, silently.
    modifiers(kKeyShift, kShift);
    modifiers(kKeyShift, 0);
    EXPECT_TRUE(control->isRecording());
    EXPECT_EQ(control->shortcut(), nullptr);
    EXPECT_EQ(SimulatedSound::beepCount(), 0u);
    EXPECT_EQ(control->lastSeenModifierFlags(), kShift);  // shown until a key changes it

    // The delegate refuses ⇧⌘: still nothing.
    delegate->canRecord = false;
    // Cleared so the check below sees only the calls caused by the ⇧⌘ attempt.
    log.clear();
    modifiers(kKeyCommand, kCommand);
    // Shift is still held in lastSeenModifierFlags from before, so Command adds to it: ⇧⌘.
    EXPECT_EQ(control->lastSeenModifierFlags(), kShift | kCommand);
    modifiers(kKeyCommand, 0);
    EXPECT_TRUE(control->isRecording());
    // The delegate is asked exactly once, and its refusal leaves the recording running with no
    // beep.
    EXPECT_EQ(log, std::vector<std::string>{"recorderControl:canRecordShortcut:"});

    delegate->canRecord = true;
    modifiers(kKeyCommand, kCommand);  // Command again drops it: Shift alone is shown
    modifiers(kKeyCommand, kCommand);  // and again brings it back
    modifiers(kKeyCommand, 0);
    EXPECT_FALSE(control->isRecording());
    // The recorded value is the flags shown last, ⇧⌘, with no key code.
    EXPECT_TRUE(holds(KRKeyCodeNone, kShift | kCommand));
}

TEST_F(KRRecorderEvents, LettingGoOfEveryModifierIsNoAttemptToRecord) {
    startRecording();
    modifiers(kKeyCommand, kCommand);
    // The label shows the held modifier's glyph while it is down.
    EXPECT_EQ(control->drawingLabel(), "⌘");
    modifiers(kKeyCommand, 0);
    EXPECT_EQ(SimulatedSound::beepCount(), 0u);
    EXPECT_TRUE(control->isRecording());
    // Letting go of every modifier resets the shown flags to 0 and the label to its placeholder.
    EXPECT_EQ(control->lastSeenModifierFlags(), 0u);
    EXPECT_EQ(control->drawingLabel(), "Press keys now");

    // A modifier that is not allowed still beeps when pressed, not when let go.
    control->endRecording();
    // Only Command is allowed, so Shift counts as not allowed.
    control->setAllowedModifierFlags(kCommand, 0, false);
    startRecording();
    modifiers(kKeyShift, kShift);
    // The beep comes from the press of a not-allowed modifier, and the release adds none.
    EXPECT_EQ(SimulatedSound::beepCount(), 1u);
    modifiers(kKeyShift, 0);
    EXPECT_EQ(SimulatedSound::beepCount(), 1u);
    EXPECT_EQ(control->drawingLabel(), "Press keys now");
}

TEST_F(KRRecorderEvents, GlobalShortcutsPauseOnlyWhenTheControlSaysSo) {
    fileGlobalShortcut();
    // Runs once with pausing on and once off against the same filed shortcut.
    for (bool pauses : {true, false}) {
        SCOPED_TRACE(pauses);
        control->setPausesGlobalShortcutMonitorWhileRecording(pauses);
        startRecording();
        // While recording, the global shortcut runs only when the control does not pause the
        // monitor.
        EXPECT_EQ(globalShortcutRuns(), !pauses);
        // Recording ⌘A ends the recording, after which the global shortcut runs in both settings;
        // the next pass can start recording again because this one ended.
        press(kKeyA, kCommand);
        EXPECT_FALSE(control->isRecording());
        EXPECT_TRUE(globalShortcutRuns());
    }
}

// Every way a recording control can lose its window or its focus ends the recording, keeping the
// value, and gives the global shortcuts back.
TEST_F(KRRecorderEvents, LosingTheFocusOrTheWindowEndsTheRecording) {
    fileGlobalShortcut();
    struct Case {
        const char* name;
        // Window and control are passed by reference so the cases that reset them leave null
        // pointers that the loop checks.
        std::function<void(std::shared_ptr<NSWindow>&, std::shared_ptr<KRRecorderControl>&)> leave;
    } cases[] = {
        {"another view takes the focus",
         [](auto& w, auto&) {
             // A plain view that accepts first responder, so making it first responder takes the
             // focus from the control.
             struct Focusable : NSView {
                 bool acceptsFirstResponder() const override { return true; }
             };
             auto other = std::make_shared<Focusable>();
             w->contentView()->addSubview(other);
             w->makeFirstResponder(other.get());
         }},
        {"the control is made ready for reuse", [](auto&, auto& c) { c->prepareForReuse(); }},
        {"the window closes", [](auto& w, auto&) { w->close(); }},
        {"the window is ordered out", [](auto& w, auto&) { w->orderOut(nullptr); }},
        {"another window becomes key",
         [](auto&, auto&) {
             // A second window made key takes key status from the control's window; it is closed
             // at once so it does not outlast the case.
             auto other = std::make_shared<NSWindow>(CGRect{400, 0, 100, 100}, NSWindowStyleMaskTitled,
                                                     NSBackingStoreType::Buffered, false);
             other->makeKeyAndOrderFront(nullptr);
             other->close();
         }},
        {"the control is taken out of its window", [](auto&, auto& c) { c->removeFromSuperview(); }},
        {"the window shows other content",
         [](auto& w, auto&) {
             w->setContentView(std::make_shared<NSView>(CGRect{0, 0, 300, 100}));
         }},
        {"the window goes away", [](auto& w, auto&) { w.reset(); }},
        {"the control goes away",
         [](auto&, auto& c) {
             c->removeFromSuperview();
             c.reset();
         }},
    };
    // Each case builds its own window and control because several cases close, reset or empty
    // them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ownWindow = std::make_shared<NSWindow>(CGRect{0, 0, 300, 100}, NSWindowStyleMaskTitled,
                                                    NSBackingStoreType::Buffered, false);
        auto own = KRRecorderControl::initWithFrame({10, 10, 150, 24});
        ownWindow->contentView()->addSubview(own);
        ownWindow->makeKeyAndOrderFront(nullptr);
        own->setObjectValue(AnyObject(shortcut(kKeyA, kCommand)));
        auto delegate = std::make_shared<RecordingDelegate>(log);
        own->setDelegate(delegate);
        ownWindow->makeFirstResponder(own.get());
        simulate::keyDown(ownWindow, kKeySpace, " ");
        ASSERT_TRUE(own->isRecording());
        // A fresh control with default settings pauses the global shortcut while it records.
        ASSERT_FALSE(globalShortcutRuns());
        // Cleared so the check below sees only the calls caused by leaving.
        log.clear();

        c.leave(ownWindow, own);
        // own is null only after "the control goes away"; then only the global-shortcut check
        // applies.
        if (own) {
            EXPECT_FALSE(own->isRecording());
            // The value set before recording, ⌘A, is kept in every case.
            EXPECT_TRUE(own->shortcut()->isEqual(shortcut(kKeyA, kCommand).get()));
            EXPECT_EQ(log, std::vector<std::string>{"recorderControlDidEndRecording:"});
        }
        EXPECT_TRUE(globalShortcutRuns());
        // ownWindow is null after "the window goes away", which has nothing left to close.
        if (ownWindow) ownWindow->close();
    }
}

// A subclass may keep the focus when asked to give it up, so its recording outlasts its place in
// the window; the pause it holds still ends with it.
TEST_F(KRRecorderEvents, AControlDestroyedWhileRecordingGivesTheGlobalShortcutsBack) {
    // resignFirstResponder returns false, so taking the control out of its window does not end its
    // recording.
    struct KeepsFocus : KRRecorderControl {
        KeepsFocus() : KRRecorderControl({10, 40, 150, 24}) {}
        bool resignFirstResponder() override { return false; }
    };
    fileGlobalShortcut();
    auto keeper = std::make_shared<KeepsFocus>();
    window->contentView()->addSubview(keeper);
    window->makeFirstResponder(keeper.get());
    press(kKeySpace, 0, " ");
    ASSERT_TRUE(keeper->isRecording());
    // The recording holds the global-shortcut pause from here on.
    ASSERT_FALSE(globalShortcutRuns());
    keeper->removeFromSuperview();
    ASSERT_TRUE(keeper->isRecording());
    // Destroying the still-recording control is the only step left that can give the shortcuts
    // back.
    keeper.reset();
    EXPECT_TRUE(globalShortcutRuns());
}

TEST_F(KRRecorderEvents, AControlThatRefusesTheFocusCannotBeClickedIntoRecording) {
    for (bool refuses : {false, true}) {
        SCOPED_TRACE(refuses);
        SimulatedSound::reset();
        // The focus is cleared first so the click itself must take it.
        window->makeFirstResponder(nullptr);
        control->setRefusesFirstResponder(refuses);
        simulate::click(window, simulate::centerOf(*control));
        EXPECT_EQ(control->isRecording(), !refuses);
        EXPECT_EQ(window->firstResponder() == control.get(), !refuses);
        // A click on a control that refuses the focus beeps once and starts nothing.
        EXPECT_EQ(SimulatedSound::beepCount(), refuses ? 1u : 0u);
        control->endRecording();
    }
}

// Each case starts from a value of ⌃Space, so text that fails to parse clears the value rather
// than keeping the old one.
TEST_F(KRRecorderEvents, StringValuesParseAsKeyEquivalents) {
    const struct {
        const char* text;
        std::optional<std::pair<uint16_t, uint64_t>> value;
    } cases[] = {
        {"⇧⌘A", {{kKeyA, kShift | kCommand}}},
        {"⌃⌥Z", {{kKeyZ, kControl | kOption}}},
        {"⌥⌘", {{KRKeyCodeNone, kOption | kCommand}}},
        {"", std::nullopt},
        {"⌘⌘A", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        control->setObjectValue(AnyObject(shortcut(kKeySpace, kControl)));
        // Glyphs alone, such as "⌥⌘", parse as a modifier-only value with KRKeyCodeNone, while the
        // empty string and a repeated modifier glyph parse to no value.
        control->setStringValue(c.text);
        if (c.value)
            EXPECT_TRUE(holds(c.value->first, c.value->second));
        else
            EXPECT_EQ(control->shortcut(), nullptr);
    }
    // An attributed string sets the value as well, and reads back as the same text.
    control->setAttributedStringValue("⌥A");
    EXPECT_EQ(control->stringValue(), "⌥A");
}

TEST_F(KRRecorderEvents, KeyNamesComeFromAnASCIICapableLayoutUnlessTurnedOff) {
    // A Greek layout is selected so the key's name differs between an ASCII-capable layout and the
    // current one.
    ASSERT_EQ(TISSelectInputSource(SimulatedTextInput::greekLayout()), noErr);
    control->setObjectValue(AnyObject(shortcut(kKeyA, kCommand)));
    // With the ASCII equivalent on, key A shows as Latin "A"; off, it shows the current layout's
    // character, Greek "Α".
    for (auto [ascii, shown] : {std::pair{true, "⌘A"}, std::pair{false, "⌘Α"}}) {
        control->setDrawsASCIIEquivalentOfShortcut(ascii);
        EXPECT_EQ(control->stringValue(), shown);
        // The drawn label uses the same text as stringValue.
        EXPECT_EQ(control->drawingLabel(), shown);
    }
}

// The validator as the control's delegate: a shortcut the main menu uses is refused with a beep and
// a sheet on the control's window, and recording goes on until a free one is pressed.
TEST_F(KRRecorderEvents, TheValidatorAsDelegateRefusesATakenShortcut) {
    // A main menu with File → Save bound to "s", so ⌘S is taken by a menu item.
    auto mainMenu = std::make_shared<NSMenu>("Main");
    auto file = mainMenu->addItemWithTitle("File", "", "");
    auto fileMenu = std::make_shared<NSMenu>("File");
    file->setSubmenu(fileMenu);
    fileMenu->addItemWithTitle("Save", "save:", "s");
    auto application = NSApplication::sharedApplication();
    application->setMainMenu(mainMenu);
    auto validator = std::make_shared<KRShortcutValidator>();
    // The validator stands as delegate and decides which shortcuts may be recorded.
    control->setDelegate(validator);

    startRecording();
    // ⌘S is refused: recording goes on, nothing is stored, one beep sounds and one error is shown
    // as a sheet on the control's window.
    press(kKeyS, kCommand, "s");
    EXPECT_TRUE(control->isRecording());
    EXPECT_EQ(control->shortcut(), nullptr);
    EXPECT_EQ(SimulatedSound::beepCount(), 1u);
    const auto& presented = application->presentedErrors();
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_TRUE(presented[0].asSheet);
    EXPECT_EQ(presented[0].window.lock(), window);
    // The error's description names the shortcut in words and the menu item by its path.
    EXPECT_EQ(presented[0].error.userInfo[NSLocalizedDescriptionKey].stringOr(""),
              "The \"Command-S\" shortcut can't be used because it's already used by the \"File → Save\" "
              "menu item.");

    // ⇧⌘S is not on the menu, so it is recorded and ends the recording with no second error.
    press(kKeyS, kShift | kCommand, "S");
    EXPECT_FALSE(control->isRecording());
    EXPECT_TRUE(holds(kKeyS, kShift | kCommand));
    EXPECT_EQ(application->presentedErrors().size(), 1u);
}

TEST_F(KRRecorderEvents, ButtonToolTipsReadInTheUsersLanguage) {
    const struct {
        const char* language;
        bool withValue;
        const char* cancel;
        const char* clear;
    } cases[] = {
        {"en", true, "Use old shortcut", "Delete current shortcut"},
        {"en", false, "Cancel recording", nullptr},
        {"de", true, "Alten Kurzbefehl verwenden", "Aktuellen Kurzbefehl löschen"},
        {"de", false, "Aufnahme abbrechen", nullptr},
    };
    // The middle of a button's hit area is where its tool tip is asked for.
    auto middle = [](const CGRect& r) { return CGPoint{r.midX(), r.midY()}; };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + (c.withValue ? " with a value" : " without"));
        // The LANGUAGE variable chooses which localization the tool tips use.
        environment.set("LANGUAGE", c.language);
        // An empty AnyObject leaves the control with no value, so recording shows no clear button
        // and the cancel button's text changes from using the old shortcut to cancelling.
        control->setObjectValue(c.withValue ? AnyObject(shortcut(kKeyA, kCommand)) : AnyObject());
        startRecording();
        // As the view kit does once the recording layout is in place.
        window->display();
        // Tool tips exist only once the tracking areas are rebuilt for the recording layout.
        control->updateTrackingAreas();
        EXPECT_EQ(control->toolTipAtPoint(middle(control->cancelButtonHitArea())), c.cancel);
        if (c.clear)
            EXPECT_EQ(control->toolTipAtPoint(middle(control->clearButtonHitArea())), c.clear);
        else
            EXPECT_EQ(control->clearButtonToolTipTag(), KRRecorderControlNoToolTip);
        control->endRecording();
    }
}

}  // namespace
