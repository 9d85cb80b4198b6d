#include "platform/carbon/SymbolicHotKeys.h"

#include "platform/carbon/SymbolicHotKeysBackend.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"

OSStatus CopySymbolicHotKeys(std::vector<Value>* hotKeys) {
    if (!hotKeys) return paramErr;
    // The display's connection is the main thread's; elsewhere only the simulated list answers.
    if (X11Desktop::current() && DispatchQueue::isMainThread()) return copyX11SymbolicHotKeys(hotKeys);
    return copySimulatedSymbolicHotKeys(hotKeys);
}
