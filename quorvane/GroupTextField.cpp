#include "quorvane/GroupTextField.h"

#include "platform/appkit/NSWindow.h"
#include "platform/dispatch/DispatchQueue.h"

bool GroupTextField::becomeFirstResponder() {
    NSTextField::becomeFirstResponder();
    // In a row: the row's view, the row, then the list.
    NSResponder* list = nextResponder();
    for (int step = 0; step < 2 && list; ++step) list = list->nextResponder();
    if (list) list->performSelector("deselectAll:", nullptr);
    return true;
}

// The click that starts an edit also selects the field's row, as a click on the row's empty part
// does: it goes on up the row to the list.
void GroupTextField::mouseDown(const NSEvent& event) {
    NSTextField::mouseDown(event);
    if (!isEditable() && !isSelectable()) return;  // the field passed it on already
    if (NSResponder* next = nextResponder()) next->mouseDown(event);
}

bool GroupTextField::textShouldEndEditing() {
    NSTextField::textShouldEndEditing();
    std::weak_ptr<NSWindow> window = this->window() ? this->window()->sharedAs<NSWindow>() : nullptr;
    DispatchQueue::main()->async([window] {
        if (auto w = window.lock()) w->makeFirstResponder(nullptr);
    });
    return true;
}
