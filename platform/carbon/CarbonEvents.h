#pragma once
// Carbon events, as far as hot keys need them: a process registers system-wide hot keys on the
// application's event target and installs handlers there for the keyboard events they send. A
// press of a registered hot key sends "pressed" and its release "released" to the handlers of the
// application target, on the main run loop; the keys go no further.
#include <cstddef>
#include <cstdint>

#include "platform/carbon/MacTypes.h"

using OSType = uint32_t;
using ItemCount = size_t;
using ByteCount = size_t;
using EventParamName = OSType;
using EventParamType = OSType;

struct OpaqueEventRef;
struct OpaqueEventTargetRef;
struct OpaqueEventHandlerRef;
struct OpaqueEventHandlerCallRef;
struct OpaqueEventHotKeyRef;
using EventRef = OpaqueEventRef*;
using EventTargetRef = OpaqueEventTargetRef*;
using EventHandlerRef = OpaqueEventHandlerRef*;
using EventHandlerCallRef = OpaqueEventHandlerCallRef*;
using EventHotKeyRef = OpaqueEventHotKeyRef*;

struct EventHotKeyID {
    OSType signature;
    uint32_t id;
};

struct EventTypeSpec {
    OSType eventClass;
    uint32_t eventKind;
};

using EventHandlerUPP = OSStatus (*)(EventHandlerCallRef nextHandler, EventRef event, void* userData);

inline constexpr OSStatus eventNotHandledErr = -9874;
inline constexpr OSStatus eventParameterNotFoundErr = -9870;
inline constexpr OSStatus eventHotKeyExistsErr = -9878;
inline constexpr OSStatus eventHotKeyInvalidErr = -9879;
// This stand-in's own: the desktop is gone (the X11 display was lost, and the process ends), so no
// hot key can be registered and nothing can be said of the keys.
inline constexpr OSStatus eventHotKeyDesktopGoneErr = -9899;

// Modifier bits of a hot key.
inline constexpr uint32_t cmdKey = 0x0100;
inline constexpr uint32_t shiftKey = 0x0200;
inline constexpr uint32_t optionKey = 0x0800;
inline constexpr uint32_t controlKey = 0x1000;

// The hot-key modifier bits of the view kit's modifier flags (⌘ 0x100000, ⇧ 0x20000, ⌥ 0x80000,
// ⌃ 0x40000); every other flag is left out.
constexpr uint32_t carbonModifiersFromCocoaFlags(uint64_t flags) {
    return ((flags & 0x100000) ? cmdKey : 0) | ((flags & 0x20000) ? shiftKey : 0) |
           ((flags & 0x80000) ? optionKey : 0) | ((flags & 0x40000) ? controlKey : 0);
}

inline constexpr OSType kEventClassKeyboard = 0x6B657962;  // 'keyb'
inline constexpr uint32_t kEventHotKeyPressed = 5;
inline constexpr uint32_t kEventHotKeyReleased = 6;
inline constexpr EventParamName kEventParamDirectObject = 0x2D2D2D2D;  // '----'
inline constexpr EventParamType typeEventHotKeyID = 0x686B6964;        // 'hkid'

// Whether the desktop hands a registered hot key's presses to us can change while the process runs
// (on an X11 display: a window manager starts, goes or is replaced, the keyboard mapping changes).
// A hot key whose presses it stops handing over stays registered, holding none of its keys, and is
// taken again once they would reach us. Each change sends this keyboard event to the application
// target's handlers on the main run loop: for a registered hot key, with its id and, as
// kEventParamHotKeyStatus, the status its registration would get now (noErr: delivered again);
// without an id, once every hot key was checked, when a registration the desktop refused may now
// go through.
inline constexpr uint32_t kEventHotKeyDeliveryChanged = 0x7164;
inline constexpr EventParamName kEventParamHotKeyStatus = 0x686B7374;  // 'hkst'
inline constexpr EventParamType typeSInt32 = 0x6C6F6E67;               // 'long'

EventTargetRef GetApplicationEventTarget();

// Fails with eventHotKeyExistsErr when these keys are a hot key already.
OSStatus RegisterEventHotKey(uint32_t keyCode, uint32_t modifiers, EventHotKeyID hotKeyID,
                             EventTargetRef target, OptionBits options, EventHotKeyRef* outRef);
OSStatus UnregisterEventHotKey(EventHotKeyRef hotKey);

OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, ItemCount numTypes,
                             const EventTypeSpec* list, void* userData, EventHandlerRef* outRef);
OSStatus RemoveEventHandler(EventHandlerRef handler);

OSType GetEventClass(EventRef event);
uint32_t GetEventKind(EventRef event);
OSStatus GetEventParameter(EventRef event, EventParamName name, EventParamType desiredType,
                           EventParamType* outActualType, ByteCount bufferSize, ByteCount* outActualSize,
                           void* outData);
