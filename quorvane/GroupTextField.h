#pragma once
// A space row's name field: starting an edit clears the list's selection, the click that starts it
// selects the field's row, and ending an edit leaves no field focused.
#include "platform/appkit/NSTextField.h"

class GroupTextField : public NSTextField {
  public:
    using NSTextField::NSTextField;

    bool becomeFirstResponder() override;
    void mouseDown(const NSEvent& event) override;
    bool textShouldEndEditing() override;
};
