/*
 * Exercises KRShortcutValidator against three sources of conflicts: a delegate's answers, a
 * simulated list of system-wide hot keys, and the key equivalents of the application's main menu.
 * A delegate refusal ends validation before the delegate is asked whether to run the system or
 * menu checks, and a delegate can switch either of those checks off. A refusal comes back as an
 * NSCocoaErrorDomain error whose description and failure reason name the shortcut readably, in the
 * user's language and on the keyboard layout the delegate asks for. Through recorderControl the
 * same refusal is presented, as a sheet when the control sits in a window.
 */
#include <gtest/gtest.h>

#include "platform/appkit/NSWindow.h"
#include "shortcut_recorder/KRShortcutValidator.h"
#include "shortcut_recorder/tests/ShortcutFixture.h"

namespace {

constexpr uint16_t kKeyS = 1;
constexpr uint16_t kKeySpace = 49;
// The full description expected whenever Command-Space is refused because an enabled system hot
// key holds it.
constexpr const char* kSystemMessage =
    "The \"Command-Space\" shortcut can't be used because it's already used by a system-wide keyboard "
    "shortcut. "
    "If you really want to use this shortcut, most shortcuts can be changed in the Keyboard panel in System "
    "Preferences.";

std::shared_ptr<KRShortcut> shortcut(uint16_t keyCode, uint64_t flags) {
    return KRShortcut::shortcutWithCode(keyCode, flags, std::nullopt, std::nullopt);
}

// Builds one entry of the simulated symbolic hot key list; the modifiers are Carbon bits, which
// the table in ASystemShortcutRefusesExactlyItsModifiers pairs with flags (0x0100 with Command,
// 0x0200 with Shift).
Value hotKey(bool enabled, uint16_t keyCode, uint32_t carbonModifiers) {
    return Value(Dictionary{{kHISymbolicHotKeyEnabled, enabled},
                            {kHISymbolicHotKeyCode, keyCode},
                            {kHISymbolicHotKeyModifiers, carbonModifiers}});
}

std::string text(const Error& error, const char* key) {
    return error.userInfo[key].stringOr("<none>");
}

// Answers what the test sets; counts what it is asked.
class Delegate : public KRShortcutValidatorDelegate {
  public:
    // Each answer left unset makes its method return nullopt, that is, no answer at all.
    std::optional<bool> valid;
    std::optional<bool> taken;
    std::string reason;
    std::optional<bool> checkSystem;
    std::optional<bool> checkMenu;
    // Counts calls to the two should-check methods, so a test can prove that neither was asked.
    int optionQuestions = 0;

    std::optional<bool> shortcutValidatorIsShortcutValid(KRShortcutValidator&, const KRShortcut&,
                                                         std::string* out) override {
        // The reason is written out only when an answer is given.
        if (valid) *out = reason;
        return valid;
    }
    std::optional<bool> shortcutValidatorIsKeyCodeAndFlagsTaken(KRShortcutValidator&, uint16_t,
                                                                NSEventModifierFlags,
                                                                std::string* out) override {
        if (taken) *out = reason;
        return taken;
    }
    std::optional<bool> shortcutValidatorShouldCheckSystemShortcuts(KRShortcutValidator&) override {
        ++optionQuestions;
        return checkSystem;
    }
    std::optional<bool> shortcutValidatorShouldCheckMenu(KRShortcutValidator&) override {
        ++optionQuestions;
        return checkMenu;
    }
};

class ShortcutValidation : public ShortcutTest {
  protected:
    // File > Save with ⌘S in the application's main menu.
    void installMainMenu() {
        auto mainMenu = std::make_shared<NSMenu>("Main");
        auto file = mainMenu->addItemWithTitle("File", "", "");
        auto fileMenu = std::make_shared<NSMenu>("File");
        file->setSubmenu(fileMenu);
        save = fileMenu->addItemWithTitle("Save", "save:", "s");
        NSApplication::sharedApplication()->setMainMenu(mainMenu);
    }

    std::shared_ptr<NSMenuItem> save;
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
};

TEST_F(ShortcutValidation, WithNothingSetAShortcutIsValid) {
    installMainMenu();
    // Even with Command-Space held system-wide and Command-S in the menu, Command-Option-S passes,
    // and the error is left untouched with an empty domain.
    SimulatedSymbolicHotKeys::setHotKeys({hotKey(true, kKeySpace, 0x100)});
    KRShortcutValidator validator;
    Error error;
    EXPECT_TRUE(validator.validateShortcut(*shortcut(kKeyS, kCommand | kOption), &error));
    EXPECT_TRUE(error.domain.empty());
}

TEST_F(ShortcutValidation, OlderDelegateAnsweringTakenRefusesWithItsReason) {
    // Only the older taken-method answers here: its reason is spliced into the description after
    // "because", an empty reason gives the generic "already in use", and taken=false lets the
    // shortcut pass.
    delegate->taken = true;
    delegate->reason = "it opens the drawer";
    KRShortcutValidator validator(delegate);
    Error error;
    EXPECT_FALSE(validator.validateShortcut(*shortcut(kKeyS, kCommand), &error));
    EXPECT_EQ(error.domain, NSCocoaErrorDomain);
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(text(error, NSLocalizedDescriptionKey),
              "The \"Command-S\" shortcut can't be used because it opens the drawer.");
    EXPECT_EQ(text(error, NSLocalizedFailureReasonErrorKey), "The \"Command-S\" shortcut can't be used!");

    delegate->reason.clear();
    EXPECT_FALSE(validator.validateShortcut(*shortcut(kKeyS, kCommand), &error));
    EXPECT_EQ(text(error, NSLocalizedDescriptionKey), "The \"Command-S\" shortcut is already in use.");

    delegate->taken = false;
    EXPECT_TRUE(validator.validateShortcut(*shortcut(kKeyS, kCommand)));
}

TEST_F(ShortcutValidation, TheModernDelegateMethodIsAskedFirst) {
    // The valid-method says yes while the taken-method says taken; the true result shows that the
    // valid-method's answer decides.
    delegate->valid = true;
    delegate->taken = true;
    KRShortcutValidator validator(delegate);
    EXPECT_TRUE(validator.validateShortcutAgainstDelegate(*shortcut(kKeyS, kCommand)));
}

TEST_F(ShortcutValidation, OnlyEnabledSystemShortcutsWithTheExactFlagsRefuse) {
    KRShortcutValidator validator;
    auto commandSpace = shortcut(kKeySpace, kCommand);
    // 0x4000 lies outside the modifier keys and is ignored; Command+Shift is another shortcut.
    SimulatedSymbolicHotKeys::setHotKeys(
        {hotKey(false, kKeySpace, 0x100), hotKey(true, kKeySpace, 0x300), Value(Dictionary{})});
    // A disabled Command-Space entry, an enabled Command-Shift-Space entry and an empty dictionary
    // all let Command-Space pass.
    EXPECT_TRUE(validator.validateShortcutAgainstSystemShortcuts(*commandSpace));

    SimulatedSymbolicHotKeys::setHotKeys({hotKey(false, kKeySpace, 0x100), hotKey(true, kKeySpace, 0x4100)});
    Error error;
    // The enabled entry counts as Command once the bit outside the modifier keys is dropped, so
    // the shortcut is refused with the system message.
    EXPECT_FALSE(validator.validateShortcut(*commandSpace, &error));
    EXPECT_EQ(text(error, NSLocalizedDescriptionKey), kSystemMessage);
}

TEST_F(ShortcutValidation, AMenuItemInASubmenuIsFoundAndNamedByItsPath) {
    installMainMenu();
    KRShortcutValidator validator;
    Error error;
    // The item is found in the File submenu and named by its path; adding Shift makes a shortcut
    // that no longer equals the item's ⌘S, so it passes.
    EXPECT_FALSE(validator.validateShortcut(*shortcut(kKeyS, kCommand), &error));
    EXPECT_EQ(text(error, NSLocalizedDescriptionKey),
              "The \"Command-S\" shortcut can't be used because it's already used by the \"File → Save\" "
              "menu item.");
    EXPECT_TRUE(validator.validateShortcut(*shortcut(kKeyS, kCommand | kShift)));
}

TEST_F(ShortcutValidation, DelegateCanTurnTheMenuAndSystemChecksOff) {
    installMainMenu();
    SimulatedSymbolicHotKeys::setHotKeys({hotKey(true, kKeySpace, 0x100)});
    // With both should-check answers false, Command-S passes despite the menu item and
    // Command-Space passes despite the enabled system hot key.
    delegate->checkMenu = false;
    delegate->checkSystem = false;
    KRShortcutValidator validator(delegate);
    EXPECT_TRUE(validator.validateShortcut(*shortcut(kKeyS, kCommand)));
    EXPECT_TRUE(validator.validateShortcut(*shortcut(kKeySpace, kCommand)));
}

TEST_F(ShortcutValidation, ADelegateRefusalStopsBeforeTheOtherChecks) {
    installMainMenu();
    // valid=false with an empty reason gives the generic message, and optionQuestions staying 0
    // shows that no should-check question was asked after the refusal.
    delegate->valid = false;
    KRShortcutValidator validator(delegate);
    Error error;
    EXPECT_FALSE(validator.validateShortcut(*shortcut(kKeyS, kCommand), &error));
    EXPECT_EQ(text(error, NSLocalizedDescriptionKey), "The \"Command-S\" shortcut is already in use.");
    EXPECT_EQ(delegate->optionQuestions, 0);
}

TEST_F(ShortcutValidation, MenuPathsJoinTitlesFromTheTop) {
    installMainMenu();
    // Titles are joined from the top menu down with " → "; an item in no menu gives " → " when
    // untitled and just its own title, "Quit", when titled.
    EXPECT_EQ(KR_path(*save), "File → Save");
    NSMenuItem untitled("", "", "");
    EXPECT_EQ(KR_path(untitled), " → ");
    NSMenuItem titled("Quit", "", "");
    EXPECT_EQ(KR_path(titled), "Quit");
}

TEST_F(ShortcutValidation, AsRecorderDelegateItPresentsTheRefusal) {
    installMainMenu();
    KRShortcutValidator validator;
    NSControl control;
    // An accepted shortcut returns true and presents nothing; a refused one is presented once, not
    // as a sheet, because this control is in no window.
    EXPECT_TRUE(validator.recorderControl(control, *shortcut(kKeyS, kOption)));
    EXPECT_TRUE(NSApplication::sharedApplication()->presentedErrors().empty());

    EXPECT_FALSE(validator.recorderControl(control, *shortcut(kKeyS, kCommand)));
    // A reference to the application's list of presented errors, so it is read again after the
    // later presentation.
    const auto& presented = NSApplication::sharedApplication()->presentedErrors();
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_FALSE(presented[0].asSheet);
    EXPECT_EQ(presented[0].error.domain, NSCocoaErrorDomain);

    auto window = std::make_shared<NSWindow>(CGRect{0, 0, 300, 200}, NSWindowStyleMaskTitled,
                                             NSBackingStoreType::Buffered, false);
    auto inWindow = std::make_shared<NSControl>();
    window->setContentView(inWindow);
    // The same refusal for a control in a window is presented as a sheet on that window.
    EXPECT_FALSE(validator.recorderControl(*inWindow, *shortcut(kKeyS, kCommand)));
    ASSERT_EQ(presented.size(), 2u);
    EXPECT_TRUE(presented[1].asSheet);
    EXPECT_EQ(presented[1].window.lock(), window);
}

TEST_F(ShortcutValidation, AnUnreadableSystemListRefusesWithoutPresentingAnything) {
    // A read status of -50 makes the system list unreadable: the check refuses yet leaves the
    // error untouched, recorderControl also refuses without presenting anything, and each of the
    // two attempts logs one line.
    SimulatedSymbolicHotKeys::setReadStatus(-50);
    KRShortcutValidator validator;
    Error error;
    EXPECT_FALSE(validator.validateShortcutAgainstSystemShortcuts(*shortcut(kKeyS, kCommand), &error));
    EXPECT_TRUE(error.domain.empty());

    NSControl control;
    EXPECT_FALSE(validator.recorderControl(control, *shortcut(kKeyS, kCommand)));
    EXPECT_EQ(trace.count("#Error Unable to read System Shortcuts: -50"), 2u);
    EXPECT_TRUE(NSApplication::sharedApplication()->presentedErrors().empty());
}

// A system shortcut refuses exactly its own modifier keys: neither fewer nor more, each Carbon bit
// read as its own key.
TEST_F(ShortcutValidation, ASystemShortcutRefusesExactlyItsModifiers) {
    KRShortcutValidator validator;
    const struct {
        uint32_t carbon;
        uint64_t flags;
        bool refused;
    } cases[] = {
        {0x0100, kCommand, true},
        {0x0200, kShift, true},
        {0x0800, kOption, true},
        {0x1000, kControl, true},
        {0x0800, kControl, false},
        {0x1000, kOption, false},
        {0x0300, kCommand, false},
        {0x0100, kCommand | kShift, false},
        {0x1900, kControl | kOption | kCommand, true},
        {0x0000, 0, true},
        {0x0000, kCommand, false},
    };
    // Each case replaces the whole hot key list, so no case sees another's entry; a failure prints
    // the Carbon bits and flags in hex.
    for (const auto& c : cases) {
        SimulatedSymbolicHotKeys::setHotKeys({hotKey(true, kKeySpace, c.carbon)});
        EXPECT_EQ(validator.validateShortcutAgainstSystemShortcuts(*shortcut(kKeySpace, c.flags)), !c.refused)
            << std::hex << c.carbon << " " << c.flags;
    }
}

// The delegate says whether messages name keys as on an ASCII-capable layout or the current one.
TEST_F(ShortcutValidation, MessagesNameTheKeyOnTheLayoutTheDelegateAsksFor) {
    // The Greek layout is selected so that key code 0 reads differently on the current layout than
    // on an ASCII-capable one.
    ASSERT_EQ(TISSelectInputSource(SimulatedTextInput::greekLayout()), noErr);
    class Naming : public Delegate {
      public:
        std::optional<bool> ascii;
        std::optional<bool> shortcutValidatorShouldUseASCIIStringForKeyCodes(KRShortcutValidator&) override {
            return ascii;
        }
    };
    auto naming = std::make_shared<Naming>();
    // valid=false forces a refusal, so that each loop pass gets an error whose failure reason
    // names the key.
    naming->valid = false;
    KRShortcutValidator validator(naming);
    // An unset answer and true both give "Command-A"; false gives the Greek layout's capital
    // letter.
    for (auto [ascii, shown] :
         {std::pair{std::optional<bool>(), "Command-A"}, std::pair{std::optional<bool>(true), "Command-A"},
          std::pair{std::optional<bool>(false), "Command-Α"}}) {
        naming->ascii = ascii;
        Error error;
        EXPECT_FALSE(validator.validateShortcut(*shortcut(0, kCommand), &error));
        EXPECT_EQ(text(error, NSLocalizedFailureReasonErrorKey),
                  std::string("The \"") + shown + "\" shortcut can't be used!");
    }
}

// German users read every refusal in German.
TEST_F(ShortcutValidation, RefusalsReadInTheUsersLanguage) {
    // With LANGUAGE set to "de", modifier and key names are translated (Befehl, Wahl, Leertaste)
    // and German quotes are used, while the menu path keeps the titles as written.
    environment.set("LANGUAGE", "de");
    installMainMenu();
    SimulatedSymbolicHotKeys::setHotKeys({hotKey(true, kKeySpace, 0x100)});
    KRShortcutValidator validator;
    Error error;
    EXPECT_FALSE(validator.validateShortcut(*shortcut(kKeyS, kCommand), &error));
    EXPECT_EQ(text(error, NSLocalizedFailureReasonErrorKey),
              "Der Kurzbefehl „Befehl-S“ kann nicht verwendet werden!");
    EXPECT_EQ(text(error, NSLocalizedDescriptionKey),
              "Der Kurzbefehl „Befehl-S“ kann nicht verwendet werden, weil ihn bereits der Menüeintrag "
              "„File → Save“ verwendet.");
    EXPECT_FALSE(validator.validateShortcut(*shortcut(kKeySpace, kCommand), &error));
    // The system-wide message is checked only by its opening: rfind at position 0 returns 0 only
    // when the description starts with this text.
    EXPECT_EQ(text(error, NSLocalizedDescriptionKey)
                  .rfind("Der Kurzbefehl „Befehl-Leertaste“ kann nicht "
                         "verwendet werden, weil ihn bereits ein systemweiter",
                         0),
              0u);

    delegate->valid = false;
    // A delegate set after construction takes effect; its reason is spliced into the German
    // sentence after "weil".
    validator.setDelegate(delegate);
    EXPECT_FALSE(validator.validateShortcut(*shortcut(kKeyS, kOption), &error));
    EXPECT_EQ(text(error, NSLocalizedDescriptionKey), "Der Kurzbefehl „Wahl-S“ wird bereits verwendet.");
    delegate->reason = "er die Schublade öffnet";
    EXPECT_FALSE(validator.validateShortcut(*shortcut(kKeyS, kOption), &error));
    EXPECT_EQ(text(error, NSLocalizedDescriptionKey),
              "Der Kurzbefehl „Wahl-S“ kann nicht verwendet werden, weil er die Schublade öffnet.");
}

}  // namespace
