/*
 * Checks menu structure and the application's menu and error bookkeeping, plus the character forms
 * of key events and the process-wide modifier state. An item finds its parent item through the
 * menu it belongs to. So attaching or detaching a submenu changes the parent of every item in that
 * submenu, whether the item was added before or after. The tests that touch the shared application
 * or NSEvent's current modifier flags call resetAllForTesting before and after, so those shared
 * values do not leak into other tests.
 */
#include <gtest/gtest.h>

#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSMenu.h"
#include "platform/appkit/NSWindow.h"
#include "platform/foundation/SharedInstance.h"

namespace {

TEST(Menus, ItemsKnowTheirParentItemThroughTheirMenu) {
    auto top = std::make_shared<NSMenu>("Main");
    auto file = top->addItemWithTitle("File", "", "");
    auto fileMenu = std::make_shared<NSMenu>("File");
    auto early = fileMenu->addItemWithTitle("New", "new:", "n");
    // early was added before the submenu was attached, late after. Both must report file as their
    // parent.
    file->setSubmenu(fileMenu);
    auto late = std::make_shared<NSMenuItem>("Save", "save:", "s");
    fileMenu->addItem(late);

    // An item of a top-level menu has no parent item.
    EXPECT_EQ(file->parentItem(), nullptr);
    EXPECT_EQ(early->parentItem(), file);
    EXPECT_EQ(late->parentItem(), file);
    EXPECT_EQ(late->menu(), fileMenu);
    // An item created with a key equivalent and no explicit mask reports Command as its modifier
    // mask.
    EXPECT_EQ(late->keyEquivalentModifierMask(), NSEventModifierFlagCommand);

    // Detaching the submenu clears the parent of its items, because parenthood comes from the
    // menu.
    file->setSubmenu(nullptr);
    EXPECT_EQ(late->parentItem(), nullptr);
}

TEST(Menus, TheApplicationHoldsTheMainMenuAndRecordsPresentedErrors) {
    resetAllForTesting();
    auto app = NSApplication::sharedApplication();
    // A fresh application starts with no main menu and a left-to-right layout.
    EXPECT_EQ(app->mainMenu(), nullptr);
    EXPECT_EQ(app->userInterfaceLayoutDirection(), NSUserInterfaceLayoutDirection::LeftToRight);
    auto menu = std::make_shared<NSMenu>("Main");
    app->setMainMenu(menu);
    EXPECT_EQ(app->mainMenu(), menu);

    // The window count is taken first, so presenting errors can be shown to add no window.
    const size_t windows = NSWindow::orderedWindows().size();
    // Presenting an error reports false, and the error is still recorded.
    EXPECT_FALSE(app->presentError(Error("Test", 1)));
    // A sheet request is recorded with asSheet set, even with no window to attach to.
    app->presentErrorModalForWindow(Error("Test", 2), nullptr);
    ASSERT_EQ(app->presentedErrors().size(), 2u);
    EXPECT_FALSE(app->presentedErrors()[0].asSheet);
    EXPECT_TRUE(app->presentedErrors()[1].asSheet);
    EXPECT_EQ(app->presentedErrors()[1].error.code, 2);
    EXPECT_EQ(NSWindow::orderedWindows().size(), windows) << "the simulated desktop shows no alert";
    resetAllForTesting();
}

TEST(KeyEvents, CarryBothCharacterFormsAndTheApplicationTheHeldModifiers) {
    resetAllForTesting();
    // Arguments: type, key code, characters, modifier flags, window. Without a separate unmodified
    // form, charactersIgnoringModifiers equals characters.
    auto plain = NSEvent::keyEvent(NSEventType::KeyDown, 0, "a", 0, nullptr);
    EXPECT_EQ(plain->charactersIgnoringModifiers(), "a");
    // The sixth argument gives the form without modifiers, which differs from characters here.
    auto option = NSEvent::keyEvent(NSEventType::KeyDown, 0, "å", NSEventModifierFlagOption, nullptr, "a");
    EXPECT_EQ(option->characters(), "å");
    EXPECT_EQ(option->charactersIgnoringModifiers(), "a");

    EXPECT_EQ(NSEvent::currentModifierFlags(), 0u);
    // The held modifiers are process-wide, so the reset below must bring them back to 0.
    NSEvent::setCurrentModifierFlags(NSEventModifierFlagShift);
    EXPECT_EQ(NSEvent::currentModifierFlags(), NSEventModifierFlagShift);
    resetAllForTesting();
    EXPECT_EQ(NSEvent::currentModifierFlags(), 0u);
}

}  // namespace
