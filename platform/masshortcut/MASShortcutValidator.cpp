/*
 * Judges recorded shortcuts for the recorder view, which asks about validity first, then the
 * owner, then the system. Validity looks only at the modifiers and the key code. The system check
 * reads the symbolic hot key entries for the key and modifiers and counts only an enabled one that
 * matches both. The owner check hands the shortcut to the owner's callback and wraps its reason in
 * a sentence.
 */
#include "platform/masshortcut/MASShortcutValidator.h"

#include <algorithm>
#include <vector>

#include "platform/carbon/CarbonEvents.h"
#include "platform/carbon/SymbolicHotKeys.h"

namespace {
// F1 to F20 on a US keyboard.
constexpr int64_t kFunctionKeys[] = {122, 120, 99,  118, 96,  97,  98, 100, 101, 109,
                                     103, 111, 105, 107, 113, 106, 64, 79,  80,  90};
}  // namespace

bool MASShortcutValidator::isShortcutValid(const MASShortcut& shortcut) const {
    NSEventModifierFlags flags = shortcut.modifierFlags();
    // ⌘ or ⌃ passes even when ⌥ is also held, so ⌥⌘A is valid whatever allowOption_ says.
    if (flags & (NSEventModifierFlagCommand | NSEventModifierFlagControl)) return true;
    if (allowOption_ && (flags & NSEventModifierFlagOption)) return true;
    bool functionKey = std::find(std::begin(kFunctionKeys), std::end(kFunctionKeys), shortcut.keyCode()) !=
                       std::end(kFunctionKeys);
    // Without ⌘ or ⌃, only a function key with no modifier or with ⇧ alone passes here. ⇧F5 (96)
    // is valid, while ⇧A is not, and neither is ⌥F5 when ⌥ is not allowed.
    return functionKey && !(flags & NSEventModifierFlagOption);
}

bool MASShortcutValidator::isShortcutAlreadyTakenBySystem(const MASShortcut& shortcut,
                                                          std::string* explanation) const {
    const uint32_t modifiers = carbonModifiersFromCocoaFlags(shortcut.modifierFlags());
    std::vector<Value> hotKeys;
    // A list that cannot be read counts as not taken, so recording goes on.
    if (CopySymbolicHotKeysFor(static_cast<uint16_t>(shortcut.keyCode()), modifiers, &hotKeys) != noErr)
        return false;
    for (const Value& hotKey : hotKeys) {
        const Dictionary* entry = hotKey.asDictionary();
        if (!entry) continue;
        const Value* enabled = entry->find(kHISymbolicHotKeyEnabled);
        const Value* code = entry->find(kHISymbolicHotKeyCode);
        const Value* carbon = entry->find(kHISymbolicHotKeyModifiers);
        // An entry that lacks a field, is disabled or has another key code is skipped. Its stored
        // modifiers are masked before they are compared with this shortcut's.
        if (!enabled || !enabled->boolOr(false) || !code || code->integerOr(-1) != shortcut.keyCode() ||
            !carbon || (uint32_t(carbon->integerOr(0)) & 0x1B00) != modifiers)
            continue;
        if (explanation)
            *explanation = "The \"" + shortcut.description() +
                           "\" shortcut can't be used because it's already used by a system-wide keyboard "
                           "shortcut. If you really want to use this shortcut, free it where it is set: in "
                           "your desktop's keyboard settings or your window manager's key bindings.";
        return true;
    }
    return false;
}

bool MASShortcutValidator::isShortcutAlreadyTakenByOwner(const MASShortcut& shortcut,
                                                         std::string* explanation) const {
    // With no callback set, the owner holds nothing.
    if (!ownerHolds_) return false;
    const std::string reason = ownerHolds_(shortcut);
    if (reason.empty()) return false;
    if (explanation)
        *explanation =
            "The \"" + shortcut.description() + "\" shortcut can't be used because " + reason + ".";
    return true;
}
