#pragma once
// Carbon-internal: the system-wide shortcuts' two backends. On an X11 display they are the key
// combinations other clients hold (a window manager's bindings, another program's hot keys), and
// every combination with a modifier whose key another client holds on its own; asked on the main
// thread.
#include <vector>

#include "platform/carbon/SymbolicHotKeys.h"

OSStatus copySimulatedSymbolicHotKeys(std::vector<Value>* hotKeys);
OSStatus copyX11SymbolicHotKeys(std::vector<Value>* hotKeys);
// The entries for one combination alone (Carbon modifiers), each backend's.
OSStatus copySimulatedSymbolicHotKeysFor(uint16_t keyCode, uint32_t modifiers, std::vector<Value>* hotKeys);
OSStatus copyX11SymbolicHotKeysFor(uint16_t keyCode, uint32_t modifiers, std::vector<Value>* hotKeys);
// Whether the process has the keyboard of the X11 display to itself; main thread, connected.
void holdX11Keyboard(bool hold);
