/*
 * Each mouse, scroll-wheel, key and modifier-change handler here hands the event unchanged to
 * nextResponder(), so an event climbs the responder chain until some subclass overrides that
 * handler. Where the chain ends, with no next responder, the event is dropped silently.
 */
#include "platform/appkit/NSResponder.h"

void NSResponder::mouseDown(const NSEvent& e) {
    if (auto* next = nextResponder()) next->mouseDown(e);
}
void NSResponder::mouseDragged(const NSEvent& e) {
    if (auto* next = nextResponder()) next->mouseDragged(e);
}
void NSResponder::mouseUp(const NSEvent& e) {
    if (auto* next = nextResponder()) next->mouseUp(e);
}
void NSResponder::rightMouseDown(const NSEvent& e) {
    if (auto* next = nextResponder()) next->rightMouseDown(e);
}
void NSResponder::rightMouseUp(const NSEvent& e) {
    if (auto* next = nextResponder()) next->rightMouseUp(e);
}
void NSResponder::mouseMoved(const NSEvent& e) {
    if (auto* next = nextResponder()) next->mouseMoved(e);
}
void NSResponder::scrollWheel(const NSEvent& e) {
    if (auto* next = nextResponder()) next->scrollWheel(e);
}
// Enter and exit go to the tracking area's owner only; they are not passed along.
void NSResponder::mouseEntered(const NSEvent&) {}
void NSResponder::mouseExited(const NSEvent&) {}
void NSResponder::keyDown(const NSEvent& e) {
    if (auto* next = nextResponder()) next->keyDown(e);
}
void NSResponder::keyUp(const NSEvent& e) {
    if (auto* next = nextResponder()) next->keyUp(e);
}
// Modifier-key changes travel the same chain as key presses, so a responder that ignores them
// still lets one further up see them.
void NSResponder::flagsChanged(const NSEvent& e) {
    if (auto* next = nextResponder()) next->flagsChanged(e);
}

// Null, so a plain responder offers no other object to take the named action.
std::shared_ptr<NSObject> NSResponder::supplementalTargetForAction(std::string_view, NSObject*) {
    return nullptr;
}
