#include "platform/masshortcut/MASShortcutMonitor.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/foundation/SharedInstance.h"

namespace {
constexpr NSEventModifierFlags kHotKeyModifiers = NSEventModifierFlagControl | NSEventModifierFlagOption |
                                                  NSEventModifierFlagShift | NSEventModifierFlagCommand;
constexpr OSType kSignature = 0x4D415348;  // 'MASH'

constinit SharedInstance<MASShortcutMonitor> sharedHotKeys;

// Callers need not read the result, and a stored shortcut may be refused long after it was
// recorded (another program started since, or holds a modifier's key on its own): the user learns
// which one stays dead, and why.
void reportRefusal(const MASShortcut& shortcut, OSStatus status) {
    const std::string keys = shortcut.description();
    if (status == eventHotKeyExistsErr)
        std::fprintf(stderr,
                     "MASShortcut: %s is not a hotkey: another program holds it, or the key of one of its "
                     "modifiers on its own, and takes its presses\n",
                     keys.c_str());
    else if (status == eventHotKeyInvalidErr)
        std::fprintf(stderr, "MASShortcut: %s is not a hotkey: the keyboard has no key for it\n",
                     keys.c_str());
    else
        std::fprintf(stderr, "MASShortcut: %s is not a hotkey: status %d\n", keys.c_str(), int(status));
}

// A shortcut the user was told is dead and that fires again: the user learns that too.
void reportFiring(const MASShortcut& shortcut) {
    std::fprintf(stderr, "MASShortcut: %s is a hotkey again\n", shortcut.description().c_str());
}

// What the desktop holds now, not for good: another program may let the keys go, another keyboard
// mapping have them.
bool isDesktopRefusal(OSStatus status) {
    return status == eventHotKeyExistsErr || status == eventHotKeyInvalidErr;
}

// Only ⌃⌥⇧⌘ reach the system's hotkey table, so shortcuts that differ in other flags are one hotkey.
bool sameKeys(const MASShortcut& a, const MASShortcut& b) {
    return a.keyCode() == b.keyCode() &&
           (a.modifierFlags() & kHotKeyModifiers) == (b.modifierFlags() & kHotKeyModifiers);
}
}  // namespace

std::shared_ptr<MASShortcutMonitor> MASShortcutMonitor::sharedMonitor() {
    return sharedHotKeys.get();
}

MASShortcutMonitor::MASShortcutMonitor() {
    const EventTypeSpec types[] = {{kEventClassKeyboard, kEventHotKeyPressed},
                                   {kEventClassKeyboard, kEventHotKeyDeliveryChanged}};
    InstallEventHandler(GetApplicationEventTarget(), &MASShortcutMonitor::hotKeyEvent, 2, types, nullptr,
                        &handler_);
}

MASShortcutMonitor::~MASShortcutMonitor() {
    unregisterAllShortcuts();
    if (handler_) RemoveEventHandler(handler_);
}

// Under the lock. A refusal is said when it differs from the one said last for this shortcut, and a
// registration that ends one. A desktop that is gone judges nothing, so nothing is said.
OSStatus MASShortcutMonitor::registerHotKey(HotKey& hotKey) {
    const uint32_t id = nextId_++;
    EventHotKeyRef ref = nullptr;
    const OSStatus status =
        RegisterEventHotKey(static_cast<uint32_t>(hotKey.shortcut.keyCode()),
                            carbonModifiersFromCocoaFlags(hotKey.shortcut.modifierFlags()), {kSignature, id},
                            GetApplicationEventTarget(), 0, &ref);
    if (status == eventHotKeyDesktopGoneErr) return status;
    if (status != noErr) {
        if (status != hotKey.told) reportRefusal(hotKey.shortcut, status);
        hotKey.told = status;
        return status;
    }
    if (hotKey.told != noErr) reportFiring(hotKey.shortcut);
    hotKey.id = id;
    hotKey.ref = ref;
    hotKey.told = noErr;
    return noErr;
}

bool MASShortcutMonitor::registerShortcut(const std::shared_ptr<MASShortcut>& shortcut, Action action) {
    if (!shortcut || !action) return false;
    std::lock_guard lock(mutex_);
    for (const auto& hotKey : hotKeys_) {
        if (hotKey.ref && sameKeys(hotKey.shortcut, *shortcut)) return false;
    }
    std::erase_if(hotKeys_, [&](const HotKey& h) { return sameKeys(h.shortcut, *shortcut); });
    HotKey hotKey{*shortcut, std::make_shared<Action>(std::move(action)), 0, nullptr, noErr};
    const OSStatus status = registerHotKey(hotKey);
    if (status == noErr || isDesktopRefusal(status)) hotKeys_.push_back(std::move(hotKey));
    return status == noErr;
}

bool MASShortcutMonitor::isShortcutRegistered(const std::shared_ptr<MASShortcut>& shortcut) const {
    if (!shortcut) return false;
    std::lock_guard lock(mutex_);
    return std::any_of(hotKeys_.begin(), hotKeys_.end(),
                       [&](auto& h) { return h.ref && h.shortcut == *shortcut; });
}

void MASShortcutMonitor::unregisterShortcut(const std::shared_ptr<MASShortcut>& shortcut) {
    if (!shortcut) return;
    std::lock_guard lock(mutex_);
    std::erase_if(hotKeys_, [&](auto& h) {
        if (!(h.shortcut == *shortcut)) return false;
        if (h.ref) UnregisterEventHotKey(h.ref);
        return true;
    });
}

void MASShortcutMonitor::unregisterAllShortcuts() {
    std::lock_guard lock(mutex_);
    for (const auto& hotKey : hotKeys_)
        if (hotKey.ref) UnregisterEventHotKey(hotKey.ref);
    hotKeys_.clear();
}

// Carbon hands the events over on the main run loop; an action runs there, outside the lock.
OSStatus MASShortcutMonitor::hotKeyEvent(EventHandlerCallRef, EventRef event, void*) {
    auto self = sharedHotKeys.existing();
    if (!self || GetEventClass(event) != kEventClassKeyboard) return eventNotHandledErr;
    EventHotKeyID id{};
    const bool hasId = GetEventParameter(event, kEventParamDirectObject, typeEventHotKeyID, nullptr,
                                         sizeof id, nullptr, &id) == noErr;
    if (GetEventKind(event) == kEventHotKeyDeliveryChanged) {
        OSStatus status = noErr;
        if (!hasId) {
            self->registerRefused();
        } else if (id.signature == kSignature &&
                   GetEventParameter(event, kEventParamHotKeyStatus, typeSInt32, nullptr, sizeof status,
                                     nullptr, &status) == noErr) {
            self->deliveryChanged(id.id, status);
        }
        return eventNotHandledErr;  // the other handlers hear of it too
    }
    if (!hasId || id.signature != kSignature) return eventNotHandledErr;
    return self->hotKeyPressed(id.id);
}

OSStatus MASShortcutMonitor::hotKeyPressed(uint32_t id) {
    std::shared_ptr<Action> action;
    {
        std::lock_guard lock(mutex_);
        for (const auto& hotKey : hotKeys_)
            if (hotKey.ref && hotKey.id == id) action = hotKey.action;
    }
    if (!action) return eventNotHandledErr;
    (*action)();
    return noErr;
}

// A hotkey the desktop stopped handing over stays registered: the desktop takes it again by itself.
void MASShortcutMonitor::deliveryChanged(uint32_t id, OSStatus status) {
    std::lock_guard lock(mutex_);
    for (auto& hotKey : hotKeys_) {
        if (!hotKey.ref || hotKey.id != id || status == hotKey.told) continue;
        if (status == noErr)
            reportFiring(hotKey.shortcut);
        else
            reportRefusal(hotKey.shortcut, status);
        hotKey.told = status;
    }
}

void MASShortcutMonitor::registerRefused() {
    std::lock_guard lock(mutex_);
    for (auto& hotKey : hotKeys_)
        if (!hotKey.ref) registerHotKey(hotKey);
}

std::vector<MASShortcut> MASShortcutMonitor::registeredShortcuts() const {
    std::lock_guard lock(mutex_);
    std::vector<MASShortcut> out;
    for (auto& hotKey : hotKeys_)
        if (hotKey.ref) out.push_back(hotKey.shortcut);
    return out;
}
