// The validator on a real X server: the system-wide shortcuts are what other clients of the server
// hold, grabbed here by the test's own client.
#include <gtest/gtest.h>

#include "platform/windowserver/testing/X11TestServer.h"
#include "shortcut_recorder/KRShortcutValidator.h"
#include "shortcut_recorder/tests/ShortcutFixture.h"

namespace {
constexpr uint16_t kKeyK = 40, kKeyJ = 38;

class ValidatorOnX11 : public OnX11TestServer<ShortcutTest> {};
}  // namespace

// A combination another client grabbed is refused with the system message; the same key with
// other modifiers and another key pass.
TEST_F(ValidatorOnX11, ACombinationAnotherClientHoldsIsTakenSystemWide) {
    ASSERT_TRUE(x11.grabKey(XK_k, XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT));
    KRShortcutValidator validator;
    Error error;
    EXPECT_FALSE(validator.validateShortcut(
        *KRShortcut::shortcutWithCode(kKeyK, kCommand | kShift, std::nullopt, std::nullopt), &error));
    EXPECT_EQ(
        error.description,
        "The \"Command-Shift-K\" shortcut can't be used because it's already used by a system-wide keyboard "
        "shortcut. If you really want to use this shortcut, most shortcuts can be changed in the Keyboard "
        "panel in System Preferences.");
    for (const auto& [keyCode, flags] : {std::pair{kKeyK, kCommand}, std::pair{kKeyJ, kCommand | kShift}})
        EXPECT_TRUE(validator.validateShortcut(
            *KRShortcut::shortcutWithCode(keyCode, flags, std::nullopt, std::nullopt), nullptr))
            << keyCode << " " << flags;
}
