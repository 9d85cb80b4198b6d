#pragma once
// System-wide hotkeys of the process, registered as Carbon hot keys. The action of a hotkey runs on
// the main queue when its keys are pressed (only ⌃⌥⇧⌘ count), and the press goes no further. A
// hotkey belongs to whoever registered it first: registering the same keys again, in this process
// or where another client of the desktop holds them, fails and leaves the first action in place.
// What the desktop holds may change while the process runs: a shortcut whose keys it refused is kept
// and becomes a hotkey once they are free, and a hotkey whose presses it stops handing over stays
// registered and fires again once they come back. Each time a shortcut stops or starts firing, one
// line on stderr says so.
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/carbon/CarbonEvents.h"
#include "platform/masshortcut/MASShortcut.h"

class MASShortcutMonitor {
  public:
    using Action = std::function<void()>;

    static std::shared_ptr<MASShortcutMonitor> sharedMonitor();

    MASShortcutMonitor();
    ~MASShortcutMonitor();

    // False, with nothing changed, when the shortcut or action is missing or the keys are taken; a
    // refusal of the desktop's (another program holds the keys, the keyboard has none for it) is
    // said in one line on stderr, and the shortcut kept until the desktop lets it through or it is
    // unregistered (registering its keys again replaces it).
    bool registerShortcut(const std::shared_ptr<MASShortcut>& shortcut, Action action);
    bool isShortcutRegistered(const std::shared_ptr<MASShortcut>& shortcut) const;
    // Nothing happens when no equal shortcut is registered.
    void unregisterShortcut(const std::shared_ptr<MASShortcut>& shortcut);
    void unregisterAllShortcuts();

    // In registration order; a shortcut the desktop refused is not among them.
    std::vector<MASShortcut> registeredShortcuts() const;

  private:
    static OSStatus hotKeyEvent(EventHandlerCallRef, EventRef event, void*);
    OSStatus hotKeyPressed(uint32_t id);
    void deliveryChanged(uint32_t id, OSStatus status);
    void registerRefused();

    struct HotKey {
        MASShortcut shortcut;
        std::shared_ptr<Action> action;
        uint32_t id;
        EventHotKeyRef ref;  // null while the desktop refuses it
        OSStatus told;       // the refusal last said, noErr when none is in force
    };
    OSStatus registerHotKey(HotKey& hotKey);
    mutable std::mutex mutex_;
    std::vector<HotKey> hotKeys_;
    uint32_t nextId_ = 1;
    EventHandlerRef handler_ = nullptr;
};
