/*
 * Tests the simulated symbolic hot key list, copied whole or filtered to one combination, with
 * injected read failures and null outputs. It also tests the stack of hot key modes that tokens
 * push and pop.
 */
#include <gtest/gtest.h>

#include "platform/carbon/SymbolicHotKeys_simulated.h"
#include "platform/foundation/SharedInstance.h"

namespace {

TEST(SymbolicHotKeys, ListIsCopiedOrAFailureLeavesTheOutputAlone) {
    // Resets the simulated list and its read status, so nothing an earlier test injected remains.
    resetAllForTesting();
    Value entry(Dictionary{
        {kHISymbolicHotKeyEnabled, true}, {kHISymbolicHotKeyCode, 49}, {kHISymbolicHotKeyModifiers, 0x100}});
    SimulatedSymbolicHotKeys::setHotKeys({entry});
    std::vector<Value> hotKeys;
    ASSERT_EQ(CopySymbolicHotKeys(&hotKeys), noErr);
    ASSERT_EQ(hotKeys.size(), 1u);
    EXPECT_EQ(hotKeys[0], entry);

    // With a failure injected, the call returns that status as it is and leaves the caller's
    // vector unchanged.
    SimulatedSymbolicHotKeys::setReadStatus(-50);
    std::vector<Value> untouched{Value("kept")};
    EXPECT_EQ(CopySymbolicHotKeys(&untouched), -50);
    EXPECT_EQ(untouched, std::vector<Value>{Value("kept")});
    // The read failure is still injected here, yet a null output reports paramErr, so the null
    // check comes before the read.
    EXPECT_EQ(CopySymbolicHotKeys(nullptr), paramErr);

    resetAllForTesting();
    ASSERT_EQ(CopySymbolicHotKeys(&hotKeys), noErr);
    EXPECT_TRUE(hotKeys.empty());
}

// The entries for one combination are those of the list with its key code and modifiers, by the
// four modifier bits alone; a list that cannot be read fails the same way.
TEST(SymbolicHotKeys, TheEntriesForOneCombinationAreThoseOfTheListWithItsKeysAndModifiers) {
    resetAllForTesting();
    auto entry = [](int64_t code, int64_t modifiers) {
        return Value(Dictionary{{kHISymbolicHotKeyEnabled, true},
                                {kHISymbolicHotKeyCode, code},
                                {kHISymbolicHotKeyModifiers, modifiers}});
    };
    // For 49 with 0x100, the first and fourth entries match, since 0x400000 lies outside the
    // compared bits. 0x300 adds a compared bit, 50 is another key, and the string is no
    // dictionary.
    SimulatedSymbolicHotKeys::setHotKeys({entry(49, 0x100), entry(49, 0x300), entry(50, 0x100),
                                          entry(49, 0x100 | 0x400000), Value("not an entry")});
    std::vector<Value> hotKeys;
    ASSERT_EQ(CopySymbolicHotKeysFor(49, 0x100, &hotKeys), noErr);
    EXPECT_EQ(hotKeys, (std::vector<Value>{entry(49, 0x100), entry(49, 0x100 | 0x400000)}));
    // A combination with no match still succeeds and replaces the two entries left from the call
    // before with none.
    ASSERT_EQ(CopySymbolicHotKeysFor(51, 0x100, &hotKeys), noErr);
    EXPECT_TRUE(hotKeys.empty());

    SimulatedSymbolicHotKeys::setReadStatus(-50);
    std::vector<Value> untouched{Value("kept")};
    EXPECT_EQ(CopySymbolicHotKeysFor(49, 0x100, &untouched), -50);
    EXPECT_EQ(untouched, std::vector<Value>{Value("kept")});
    EXPECT_EQ(CopySymbolicHotKeysFor(49, 0x100, nullptr), paramErr);
    resetAllForTesting();
}

}  // namespace

// The mode is the last one pushed that is still there; popping a token twice, or one never
// handed out, changes nothing.
TEST(SymbolicHotKeys, TheLastModePushedAndNotPoppedCounts) {
    // No reset here: the test expects the all-enabled mode that resetAllForTesting leaves.
    ASSERT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
    void* off = PushSymbolicHotKeyMode(kHIHotKeyModeAllDisabled);
    void* on = PushSymbolicHotKeyMode(kHIHotKeyModeAllEnabled);
    EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
    PopSymbolicHotKeyMode(on);
    EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllDisabled);
    PopSymbolicHotKeyMode(on);
    int stranger = 0;
    PopSymbolicHotKeyMode(&stranger);
    EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllDisabled);
    // Popping `off`, the last token still pushed, brings back the mode in force before either
    // push.
    PopSymbolicHotKeyMode(off);
    EXPECT_EQ(GetSymbolicHotKeyMode(), kHIHotKeyModeAllEnabled);
}
