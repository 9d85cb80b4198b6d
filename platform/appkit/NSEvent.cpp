/*
 * Builds mouse, scroll, key and tracking-area events, and keeps two pieces of process-wide input
 * state: the modifier flags currently held and the list of local event monitors. Mouse events get
 * their window-server location by converting the window location to screen coordinates and
 * flipping y against the primary screen's top edge. Monitors are stored in the order they are
 * added. runLocalMonitors passes an event through each monitor whose mask has the event type's
 * bit, and each handler's result becomes the event the next monitor sees. Removing a monitor takes
 * it out of that list by pointer identity.
 */
#include "platform/appkit/NSEvent.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/appkit/NSObject.h"
#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSWindow.h"
#include "platform/foundation/SharedInstance.h"

std::shared_ptr<NSEvent> NSEvent::mouseEvent(NSEventType type, CGPoint locationInWindow,
                                             const std::shared_ptr<NSWindow>& window,
                                             NSEventModifierFlags modifierFlags, int clickCount) {
    auto e = std::make_shared<NSEvent>(type);
    e->location_ = locationInWindow;
    e->window_ = window;
    e->modifierFlags_ = modifierFlags;
    e->clickCount_ = clickCount;
    // The window server counts y downwards from the top of the primary screen.
    auto screens = NSScreen::screens();
    // Without a window or any screen, cgLocation_ stays empty and cgEventLocation() reports none.
    if (window && !screens.empty()) {
        CGPoint onScreen = window->convertPointToScreen(locationInWindow);
        // Screen y runs up from the bottom, while window-server y runs down from the primary
        // screen's top. For example, with a primary frame maxY of 900 and a point at screen y 100,
        // the event location gets y 800; x is unchanged.
        e->cgLocation_ = CGPoint{onScreen.x, screens.front()->frame().maxY() - onScreen.y};
    }
    return e;
}

std::shared_ptr<NSEvent> NSEvent::scrollWheelEvent(CGPoint locationInWindow,
                                                   const std::shared_ptr<NSWindow>& window, CGFloat deltaX,
                                                   CGFloat deltaY, NSEventModifierFlags modifierFlags) {
    // A scroll carries no clicks, so clickCount is 0. Only the deltas are added to an ordinary
    // mouse event of type ScrollWheel.
    auto e = mouseEvent(NSEventType::ScrollWheel, locationInWindow, window, modifierFlags, 0);
    e->deltaX_ = deltaX;
    e->deltaY_ = deltaY;
    return e;
}

std::shared_ptr<NSEvent> NSEvent::keyEvent(NSEventType type, uint16_t keyCode, std::string characters,
                                           NSEventModifierFlags modifierFlags,
                                           const std::shared_ptr<NSWindow>& window,
                                           std::optional<std::string> charactersIgnoringModifiers) {
    auto e = std::make_shared<NSEvent>(type);
    e->keyCode_ = keyCode;
    // This must run before `characters` is moved on the next line: value_or copies it as the
    // fallback, and the reverse order would make the fallback an emptied string.
    e->charactersIgnoringModifiers_ = charactersIgnoringModifiers.value_or(characters);
    e->characters_ = std::move(characters);
    e->modifierFlags_ = modifierFlags;
    e->window_ = window;
    return e;
}

std::shared_ptr<NSEvent> NSEvent::enterExitEvent(NSEventType type, CGPoint locationInWindow,
                                                 const std::shared_ptr<NSTrackingArea>& area,
                                                 const std::shared_ptr<NSWindow>& window) {
    auto e = std::make_shared<NSEvent>(type);
    e->location_ = locationInWindow;
    e->trackingArea_ = area;
    e->window_ = window;
    return e;
}

namespace {

// The object handed back to callers as the opaque monitor token. Its mask selects event types, and
// its handler filters or replaces the events it sees.
class LocalMonitor : public NSObject {
  public:
    LocalMonitor(NSEventMask mask, NSEvent::LocalMonitorHandler handler)
        : mask(mask), handler(std::move(handler)) {}
    NSEventMask mask;
    NSEvent::LocalMonitorHandler handler;
};

std::atomic<NSEventModifierFlags>& currentFlags() {
    // The lambda runs once, with the static's initialisation, so the atomic is allocated and the
    // reset callback registered a single time.
    static std::atomic<NSEventModifierFlags>* flags = [] {
        auto* fresh = new std::atomic<NSEventModifierFlags>(0);  // never destroyed: read during exit
        // The registered reset stores zero through the public setter, putting the held modifiers
        // back to none.
        registerResetForTesting([] { NSEvent::setCurrentModifierFlags(0); });
        return fresh;
    }();
    return *flags;
}

std::vector<std::shared_ptr<LocalMonitor>>& monitors() {
    // The installed monitors, oldest first; that order is the order runLocalMonitors calls them
    // in.
    static std::vector<std::shared_ptr<LocalMonitor>> list;
    return list;
}

}  // namespace

NSEventModifierFlags NSEvent::currentModifierFlags() {
    return currentFlags().load();
}

void NSEvent::setCurrentModifierFlags(NSEventModifierFlags flags) {
    currentFlags().store(flags);
}

std::shared_ptr<NSObject> NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMask mask,
                                                                        LocalMonitorHandler handler) {
    auto monitor = std::make_shared<LocalMonitor>(mask, std::move(handler));
    monitors().push_back(monitor);
    return monitor;
}

void NSEvent::removeMonitor(const std::shared_ptr<NSObject>& monitor) {
    // Compares stored pointers with the token: a token that was already removed, or never came
    // from addLocalMonitorForEventsMatchingMask, erases nothing.
    std::erase_if(monitors(), [&](const std::shared_ptr<LocalMonitor>& m) { return m == monitor; });
}

size_t NSEvent::localMonitorCount() {
    return monitors().size();
}

std::shared_ptr<NSEvent> NSEvent::runLocalMonitors(std::shared_ptr<NSEvent> event) {
    // A handler may add or remove monitors; the ones present when the event arrived see it.
    auto snapshot = monitors();
    for (const auto& monitor : snapshot) {
        // Once a handler has returned null, the event is swallowed and no later monitor is called.
        if (!event) break;
        // The mask test uses the event type's bit. For example, KeyDown is 10, so it matches only
        // masks that contain 1 << 10, which is 1024.
        if (!(monitor->mask & NSEventMaskFromType(event->type()))) continue;
        // A monitor that an earlier handler removed during this same dispatch is still in the
        // snapshot, but it is skipped.
        bool stillInstalled = std::find(monitors().begin(), monitors().end(), monitor) != monitors().end();
        // The handler's return replaces the event, so later monitors and the caller see the
        // substitute or null.
        if (stillInstalled) event = monitor->handler(event);
    }
    return event;
}
