#pragma once
// Carbon-internal: while the process is connected to an X11 display, the layout of the display's
// keyboard is the current keyboard layout (and the current ASCII-capable one when it types the ASCII
// letters), whatever source was selected; the selection counts again once the display is gone.
#include "platform/carbon/TextInputSources.h"

// Null when there is no display. A change is announced as a selection is, on the main queue.
void setDisplayKeyboardLayout(TISInputSourceRef source);
// Reads the display's layout on the main thread when the process is connected and has not read it
// yet; elsewhere it does nothing.
void loadDisplayKeyboardLayout();
