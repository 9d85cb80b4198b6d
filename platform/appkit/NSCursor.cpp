/*
 * Holds the current cursor, the arrow until one is set, and passes each newly set cursor's name to
 * the window presenter when there is one.
 */
#include "platform/appkit/NSCursor.h"

#include "platform/appkit/NSWindowPresenter.h"

namespace {
NSCursor& current() {
    static NSCursor cursor = NSCursor::arrowCursor();
    return cursor;
}
}  // namespace

NSCursor NSCursor::currentCursor() {
    return current();
}
void NSCursor::set() const {
    current() = *this;
    // The stored cursor changes even when no presenter exists, so currentCursor() reflects the
    // last set() either way.
    if (auto* presenter = windowPresenter()) presenter->cursorChanged(name_);
}
