#pragma once
// Test controls of the hot keys on an X11 display.
#include <functional>

namespace X11HotKeysTesting {
// Runs `act` once, on the main thread, after the next check that finds a hot key's keys free and
// before they are grabbed: a test plays another client that grabs them in between.
void beforeNextGrab(std::function<void()> act);
}  // namespace X11HotKeysTesting
