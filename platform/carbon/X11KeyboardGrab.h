#pragma once
// The keyboard of the X11 display, held by the process on behalf of more than one of its parts (a
// shortcut recorder, an open menu). The server knows one keyboard grab per client, and each grab
// request replaces the last: so every part asks here, and the hold asked for last and not yet let
// go is the one in force. Letting it go puts the one before back in force, in the same instant, or
// frees the keyboard once none is left. Main thread, connected.
#include <cstdint>

namespace X11KeyboardGrab {
// The keyboard's events go to `window` alone, or with `ownerEvents` to whichever window of ours they
// are for (the rest to `window`). 0 when the server refused it (another client holds the keyboard,
// or `window` is not shown); whatever was in force stays so.
uint64_t hold(uint32_t window, bool ownerEvents);
// Once the call returns, a keyboard left free is free for every other client. A hold let go twice,
// or 0, changes nothing.
void release(uint64_t hold);
}  // namespace X11KeyboardGrab
