#pragma once
// Which recorded combinations make a usable shortcut: one with ⌘ or ⌃, a function key alone, and,
// when allowed, one whose only modifiers are ⌥ (with or without ⇧); whether the system uses a
// combination already (on X11: another client of the display holds it); and whether the recorder's
// owner holds it for something else of its own.
#include <functional>
#include <string>

#include "platform/masshortcut/MASShortcut.h"

class MASShortcutValidator {
  public:
    bool allowAnyShortcutWithOptionModifier() const { return allowOption_; }
    void setAllowAnyShortcutWithOptionModifier(bool allow) { allowOption_ = allow; }

    bool isShortcutValid(const MASShortcut& shortcut) const;
    // An enabled system-wide shortcut of the same keys and modifiers; `explanation` then says so, to
    // be shown to the user. Not taken when the system's list cannot be read.
    bool isShortcutAlreadyTakenBySystem(const MASShortcut& shortcut, std::string* explanation) const;

    // Answers why the owner holds a combination itself, worded to follow "because" ("it's already
    // used by …"); empty for one it does not hold.
    using OwnerHolds = std::function<std::string(const MASShortcut&)>;
    void setOwnerHolds(OwnerHolds holds) { ownerHolds_ = std::move(holds); }
    // `explanation` then says so, to be shown to the user.
    bool isShortcutAlreadyTakenByOwner(const MASShortcut& shortcut, std::string* explanation) const;

  private:
    bool allowOption_ = false;
    OwnerHolds ownerHolds_;
};
