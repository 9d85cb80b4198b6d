/*
 * Simulates Carbon hot keys and event handlers on top of one mutex-guarded State shared by every
 * caller. Registering a hot key checks for duplicates, then reserves its keys through
 * HotKeyBackend::current(), which is the X11 backend while an X11 desktop exists and the simulated
 * one otherwise. keyDown, keyUp, deliveryChanged and desktopChanged build keyboard events and post
 * them to the main dispatch queue, where dispatch hands each event to the matching handlers. Test
 * hooks set an injected status that the next register, unregister, install or remove returns, and
 * reset clears all of it.
 */
#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/carbon/CarbonEvents_simulated.h"
#include "platform/carbon/CarbonHotKeyBackend.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/windowserver/X11Desktop.h"

// Only delivery-change events carry status; GetEventParameter serves hotKeyID as the direct object
// and status as kEventParamHotKeyStatus.
struct OpaqueEventRef {
    OSType eventClass;
    uint32_t eventKind;
    std::optional<EventHotKeyID> hotKeyID;
    std::optional<OSStatus> status;  // of a change of delivery
};
struct OpaqueEventTargetRef {};
struct OpaqueEventHotKeyRef {
    SimulatedCarbonEvents::HotKey hotKey;
};
struct OpaqueEventHandlerRef {
    EventHandlerUPP handler;
    std::vector<EventTypeSpec> types;
    void* userData;
};

namespace {

// Modifiers are only ever compared under this mask, so other bits are ignored: a hot key
// registered as 0x0300 matches a press carrying 0x4300, since 0x4300 & 0x1B00 is 0x0300.
constexpr uint32_t kCarbonModifierKeys = 0x1B00;  // Command, Shift, Option, Control

struct State {
    std::mutex mutex;
    std::vector<std::unique_ptr<OpaqueEventHotKeyRef>> hotKeys;
    std::vector<std::unique_ptr<OpaqueEventHandlerRef>> handlers;
    // keyUp gets no modifiers, so this remembers which hot key claimed each press of a key code;
    // there is one entry per claimed press.
    std::vector<std::pair<uint16_t, EventHotKeyID>> pressed;  // key code, hot key held down
    // Each injected status is returned by its call while it is not noErr, and that call then
    // changes nothing.
    OSStatus registerStatus = noErr;
    OSStatus unregisterStatus = noErr;
    OSStatus installStatus = noErr;
    OSStatus removeStatus = noErr;
};

State& state() {
    static auto* shared = [] {
        auto* fresh = new State;  // never destroyed: a key may arrive on any thread during exit
        // Runs once, at first use, so a test reset also clears this state.
        registerResetForTesting(&SimulatedCarbonEvents::reset);
        return fresh;
    }();
    return *shared;
}

// The shared_ptr keeps the event alive inside the posted block until dispatch has run on the main
// queue, outside the mutex.
void deliver(uint32_t kind, std::optional<EventHotKeyID> hotKeyID,
             std::optional<OSStatus> status = std::nullopt) {
    auto event =
        std::make_shared<OpaqueEventRef>(OpaqueEventRef{kEventClassKeyboard, kind, hotKeyID, status});
    DispatchQueue::main()->async([event] { SimulatedCarbonEvents::dispatch(event.get()); });
}

}  // namespace

// A press of a registered hot key is the hot key's alone; so is its release.
bool CarbonHotKeys::keyDown(uint16_t keyCode, uint32_t modifiers) {
    // The first registered hot key with the same key code and the same masked modifiers claims the
    // press; true means the key goes no further, and false lets it through.
    State& s = state();
    std::unique_lock lock(s.mutex);
    for (const auto& hotKey : s.hotKeys) {
        if (hotKey->hotKey.keyCode != keyCode ||
            (hotKey->hotKey.modifiers & kCarbonModifierKeys) != (modifiers & kCarbonModifierKeys))
            continue;
        const EventHotKeyID id = hotKey->hotKey.hotKeyID;
        s.pressed.emplace_back(keyCode, id);
        // The lock is dropped before posting, so the mutex is never held across the queue call.
        lock.unlock();
        deliver(kEventHotKeyPressed, id);
        return true;
    }
    return false;
}

// Only the earliest held entry for this key code is removed, so two claimed presses of one code
// need two releases; a release with no claimed press returns false.
bool CarbonHotKeys::keyUp(uint16_t keyCode) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    auto held = std::find_if(s.pressed.begin(), s.pressed.end(),
                             [&](const auto& entry) { return entry.first == keyCode; });
    if (held == s.pressed.end()) return false;
    const EventHotKeyID id = held->second;
    s.pressed.erase(held);
    lock.unlock();
    deliver(kEventHotKeyReleased, id);
    return true;
}

void CarbonHotKeys::deliveryChanged(uint16_t keyCode, uint32_t modifiers, OSStatus status) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    for (const auto& hotKey : s.hotKeys) {
        // Unlike keyDown, the caller's modifiers are compared as given, so they match only when
        // they carry nothing outside the mask.
        if (hotKey->hotKey.keyCode != keyCode ||
            (hotKey->hotKey.modifiers & kCarbonModifierKeys) != modifiers)
            continue;
        const EventHotKeyID id = hotKey->hotKey.hotKeyID;
        lock.unlock();
        deliver(kEventHotKeyDeliveryChanged, id, status);
        return;
    }
}

void CarbonHotKeys::desktopChanged() {
    // An event without an id tells handlers that a registration the desktop refused may now go
    // through.
    deliver(kEventHotKeyDeliveryChanged, std::nullopt);
}

HotKeyBackend& HotKeyBackend::current() {
    // The choice is made again on every call.
    return X11Desktop::current() ? x11HotKeys() : simulatedHotKeys();
}

EventTargetRef GetApplicationEventTarget() {
    // Its address is the only target that RegisterEventHotKey and InstallEventHandler accept.
    static OpaqueEventTargetRef application;
    return &application;
}

OSStatus RegisterEventHotKey(uint32_t keyCode, uint32_t modifiers, EventHotKeyID hotKeyID,
                             EventTargetRef target, OptionBits, EventHotKeyRef* outRef) {
    // Checks run in order: parameters, the injected status, a duplicate under the mask, then the
    // backend reservation. For example, after registering 0x0100, registering 0x0101 with the same
    // key code gives eventHotKeyExistsErr.
    if (!outRef || target != GetApplicationEventTarget()) return paramErr;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.registerStatus != noErr) return s.registerStatus;
    for (const auto& hotKey : s.hotKeys) {
        if (hotKey->hotKey.keyCode == keyCode &&
            (hotKey->hotKey.modifiers & kCarbonModifierKeys) == (modifiers & kCarbonModifierKeys))
            return eventHotKeyExistsErr;
    }
    // Any nonzero reservation status is returned unchanged, and nothing is recorded.
    if (OSStatus reserved = HotKeyBackend::current().reserve(keyCode, modifiers & kCarbonModifierKeys))
        return reserved;
    s.hotKeys.push_back(
        std::make_unique<OpaqueEventHotKeyRef>(OpaqueEventHotKeyRef{{keyCode, modifiers, hotKeyID}}));
    *outRef = s.hotKeys.back().get();
    return noErr;
}

namespace {
// Ends a record the caller was handed: the injected status if there is one, `unknown` for a record
// that is not (or no longer) there.
template <class T>
OSStatus removeRecord(std::vector<std::unique_ptr<T>> State::*records, OSStatus State::*injected,
                      const T* record, OSStatus unknown) {
    // The pointers to members let one body serve any record list and its injected status.
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.*injected != noErr) return s.*injected;
    auto& list = s.*records;
    auto found =
        std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.get() == record; });
    if (found == list.end()) return unknown;
    list.erase(found);
    return noErr;
}
}  // namespace

OSStatus UnregisterEventHotKey(EventHotKeyRef hotKey) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // An injected status leaves the hot key registered and its keys reserved.
    if (s.unregisterStatus != noErr) return s.unregisterStatus;
    auto found = std::find_if(s.hotKeys.begin(), s.hotKeys.end(),
                              [&](const auto& entry) { return entry.get() == hotKey; });
    if (found == s.hotKeys.end()) return eventHotKeyInvalidErr;
    // The release uses the same masked modifiers the reservation used.
    HotKeyBackend::current().release((*found)->hotKey.keyCode,
                                     (*found)->hotKey.modifiers & kCarbonModifierKeys);
    s.hotKeys.erase(found);
    return noErr;
}

OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, ItemCount numTypes,
                             const EventTypeSpec* list, void* userData, EventHandlerRef* outRef) {
    // Zero types with a null list is accepted; the types are copied, so the caller's array may go
    // away after the call.
    if (!handler || target != GetApplicationEventTarget() || (numTypes && !list)) return paramErr;
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.installStatus != noErr) return s.installStatus;
    s.handlers.push_back(std::make_unique<OpaqueEventHandlerRef>(
        OpaqueEventHandlerRef{handler, std::vector<EventTypeSpec>(list, list + numTypes), userData}));
    // outRef is optional, but without it only reset removes the handler.
    if (outRef) *outRef = s.handlers.back().get();
    return noErr;
}

OSStatus RemoveEventHandler(EventHandlerRef handler) {
    return removeRecord(&State::handlers, &State::removeStatus, handler, paramErr);
}

OSType GetEventClass(EventRef event) {
    // A null event gives 0.
    return event ? event->eventClass : 0;
}

uint32_t GetEventKind(EventRef event) {
    return event ? event->eventKind : 0;
}

OSStatus GetEventParameter(EventRef event, EventParamName name, EventParamType desiredType,
                           EventParamType* outActualType, ByteCount bufferSize, ByteCount* outActualSize,
                           void* outData) {
    if (!event || !outData) return paramErr;
    // The status is looked for first and exists only on delivery-change events; a wrong type or a
    // buffer shorter than an OSStatus gives paramErr.
    if (name == kEventParamHotKeyStatus && event->status) {
        if (desiredType != typeSInt32 || bufferSize < sizeof(OSStatus)) return paramErr;
        std::memcpy(outData, &*event->status, sizeof(OSStatus));
        if (outActualType) *outActualType = typeSInt32;
        if (outActualSize) *outActualSize = sizeof(OSStatus);
        return noErr;
    }
    // A delivery change sent without an id has no direct object, so it gives
    // eventParameterNotFoundErr.
    if (name != kEventParamDirectObject || !event->hotKeyID) return eventParameterNotFoundErr;
    if (desiredType != typeEventHotKeyID || bufferSize < sizeof(EventHotKeyID)) return paramErr;
    std::memcpy(outData, &*event->hotKeyID, sizeof(EventHotKeyID));
    if (outActualType) *outActualType = typeEventHotKeyID;
    if (outActualSize) *outActualSize = sizeof(EventHotKeyID);
    return noErr;
}

namespace SimulatedCarbonEvents {

namespace {
class OwnedEvent : public Event {
  public:
    // The event is held by value, so ref() stays valid as long as the Event object lives.
    explicit OwnedEvent(OpaqueEventRef event) : event_(event) {}
    EventRef ref() override { return &event_; }

  private:
    OpaqueEventRef event_;
};

void inject(OSStatus State::*injected, OSStatus status) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.*injected = status;
}

bool isInstalled(State& s, const OpaqueEventHandlerRef* handler) {
    // The lock is taken for this check alone, so dispatch never holds the mutex while a handler
    // runs.
    std::lock_guard lock(s.mutex);
    return std::any_of(s.handlers.begin(), s.handlers.end(),
                       [&](const auto& entry) { return entry.get() == handler; });
}
}  // namespace

std::unique_ptr<Event> makeEvent(OSType eventClass, uint32_t eventKind, std::optional<EventHotKeyID> hotKeyID,
                                 std::optional<OSStatus> status) {
    return std::make_unique<OwnedEvent>(OpaqueEventRef{eventClass, eventKind, hotKeyID, status});
}

OSStatus dispatch(EventRef event) {
    State& s = state();
    std::vector<const OpaqueEventHandlerRef*> candidates;
    {
        std::lock_guard lock(s.mutex);
        for (auto it = s.handlers.rbegin(); it != s.handlers.rend(); ++it) {
            const auto& types = (*it)->types;
            if (std::any_of(types.begin(), types.end(), [&](const EventTypeSpec& type) {
                    return type.eventClass == event->eventClass && type.eventKind == event->eventKind;
                }))
                candidates.push_back(it->get());
        }
    }
    for (const auto* handler : candidates) {
        // A handler may remove another one (or itself) while the event goes round.
        if (!isInstalled(s, handler)) continue;
        // Handlers get a null next-handler reference; the first status other than
        // eventNotHandledErr ends the round and is returned.
        OSStatus status = handler->handler(nullptr, event, handler->userData);
        if (status != eventNotHandledErr) return status;
    }
    return eventNotHandledErr;
}

std::vector<HotKey> registeredHotKeys() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<HotKey> out;
    // Copies are returned, so callers read them without holding the lock.
    for (const auto& hotKey : s.hotKeys) out.push_back(hotKey->hotKey);
    return out;
}

size_t installedHandlerCount() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.handlers.size();
}

void setRegisterStatus(OSStatus status) {
    inject(&State::registerStatus, status);
}

void setUnregisterStatus(OSStatus status) {
    inject(&State::unregisterStatus, status);
}

void setInstallStatus(OSStatus status) {
    inject(&State::installStatus, status);
}

void setRemoveStatus(OSStatus status) {
    inject(&State::removeStatus, status);
}

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Each reservation is released through the backend current at reset time, while the lock is
    // held.
    for (const auto& hotKey : s.hotKeys)
        HotKeyBackend::current().release(hotKey->hotKey.keyCode,
                                         hotKey->hotKey.modifiers & kCarbonModifierKeys);
    s.hotKeys.clear();
    s.handlers.clear();
    s.pressed.clear();
    // All four injected statuses go back to noErr, so the calls behave normally again.
    s.registerStatus = s.unregisterStatus = s.installStatus = s.removeStatus = noErr;
}

}  // namespace SimulatedCarbonEvents
