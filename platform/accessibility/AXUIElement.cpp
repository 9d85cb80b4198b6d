
/*
 * Implements the accessibility element calls over whichever backend serves the session: the X11
 * one when an X11 desktop is current, else the simulated one. An element is a pid plus a window
 * number; window 0 is the application element made by AXUIElementCreateApplication, any other
 * number one of its windows. Each call first runs checkElement, which turns away a null element,
 * an untrusted process, an unknown application, and a window that has gone or now has another
 * owner, and then reads or writes through the backend. Application elements answer only their
 * windows list and frontmost flag; window elements answer position, size and minimised state, take
 * a new position or size, and perform raise.
 */
#include "platform/accessibility/AXUIElement.h"

#include "platform/accessibility/AccessibilityBackend.h"
#include "platform/windowserver/X11Desktop.h"

namespace {
AccessibilityBackend& backend() {
    return AccessibilityBackend::current();
}

// The window behind a window element, when it still exists and belongs to the element's process.
std::optional<AXWindowState> windowOf(const AXUIElement& element) {
    // A window whose owner is now another process counts as gone, so an element never reaches a
    // window outside its own application.
    auto window = backend().window(element.window);
    if (!window || window->owner != element.pid) return std::nullopt;
    return window;
}

// `window`, when given, receives the state of a window element's window: each attribute a press
// reads of every window in a space then looks its window up once.
AXError checkElement(const AXUIElementRef& element, std::optional<AXWindowState>* window = nullptr) {
    // The checks run in this order, so a null element is an illegal argument even without trust,
    // and a window is looked up only once the process is trusted and its application known.
    if (!element) return kAXErrorIllegalArgument;
    if (!backend().trusted()) return kAXErrorAPIDisabled;
    if (!backend().hasApplication(element->pid)) return kAXErrorCannotComplete;
    // An application element has no window to look up, and `window` is left empty for it.
    if (element->window == 0) return kAXErrorSuccess;
    auto state = windowOf(*element);
    if (!state) return kAXErrorInvalidUIElement;
    // Filled only on success, so the caller's state is read once and reused rather than fetched
    // again per attribute.
    if (window) *window = std::move(state);
    return kAXErrorSuccess;
}

// A fresh element for each window number the backend lists, in the backend's order; an application
// with no listed windows gives an empty list.
std::vector<AXUIElementRef> windowElements(pid_t pid) {
    std::vector<AXUIElementRef> out;
    for (auto number : backend().windowsOfApplication(pid))
        out.push_back(std::make_shared<const AXUIElement>(AXUIElement{pid, number}));
    return out;
}
}  // namespace

AccessibilityBackend& AccessibilityBackend::current() {
    // Chosen anew on every call, so the backend follows whether an X11 desktop is current at that
    // moment.
    return X11Desktop::current() ? x11Accessibility() : simulatedAccessibility();
}

AXValue AXValueCreate(const CGPoint& point) {
    // A point and a size share one two-number layout; only the type tag tells them apart, and the
    // getters below check it.
    return {kAXValueCGPointType, point.x, point.y};
}
AXValue AXValueCreate(const CGSize& size) {
    return {kAXValueCGSizeType, size.width, size.height};
}

bool AXValueGetValue(const AXValue& value, CGPoint* point) {
    // A size read as a point, or a null out-pointer, fails and leaves the out-value untouched.
    if (value.type != kAXValueCGPointType || !point) return false;
    *point = {value.first, value.second};
    return true;
}

bool AXValueGetValue(const AXValue& value, CGSize* size) {
    if (value.type != kAXValueCGSizeType || !size) return false;
    *size = {value.first, value.second};
    return true;
}

bool AXIsProcessTrusted() {
    return backend().trusted();
}

bool AXIsProcessTrustedWithOptions(const Dictionary* options) {
    bool trusted = backend().trusted();
    const Value* prompt = options ? options->find(kAXTrustedCheckOptionPrompt) : nullptr;
    // The prompt is asked for only when untrusted and the options' prompt key is true; the answer
    // is still the trust from before any prompt, so a caller must ask again later to see it
    // granted.
    if (!trusted && prompt && prompt->boolOr(false)) backend().promptForTrust();
    return trusted;
}

AXUIElementRef AXUIElementCreateApplication(pid_t pid) {
    return std::make_shared<const AXUIElement>(AXUIElement{pid, 0});
}

AXError AXUIElementCopyAttributeValue(const AXUIElementRef& element, std::string_view attribute,
                                      AXAttributeValue* value) {
    // A null out-value fails before the element is even checked.
    if (!value) return kAXErrorIllegalArgument;
    std::optional<AXWindowState> window;
    if (AXError error = checkElement(element, &window)) return error;
    if (element->window == 0) {
        if (attribute == kAXWindowsAttribute) {
            *value = windowElements(element->pid);
        } else if (attribute == kAXFrontmostAttribute) {
            *value = backend().frontmostApplication() == element->pid;
        } else {
            return kAXErrorAttributeUnsupported;
        }
        return kAXErrorSuccess;
    }
    // Past this point the element is a window, and checkElement has filled `window` with its
    // state.
    if (attribute == kAXPositionAttribute) {
        *value = AXValueCreate(window->frame.origin);
    } else if (attribute == kAXSizeAttribute) {
        *value = AXValueCreate(window->frame.size);
    } else if (attribute == kAXMinimizedAttribute) {
        *value = window->minimized;
    } else {
        return kAXErrorAttributeUnsupported;
    }
    return kAXErrorSuccess;
}

// Reads the whole attribute and hands back at most maxValues elements starting at index. Example:
// with 5 windows, index 3 and maxValues 4 give the elements at 3 and 4; index 0 with maxValues 5
// or more moves the whole list over without copying.
AXError AXUIElementCopyAttributeValues(const AXUIElementRef& element, std::string_view attribute, long index,
                                       long maxValues, std::vector<AXUIElementRef>* values) {
    if (!values || index < 0 || maxValues < 0) return kAXErrorIllegalArgument;
    AXAttributeValue whole;
    if (AXError error = AXUIElementCopyAttributeValue(element, attribute, &whole)) return error;
    auto* list = std::get_if<std::vector<AXUIElementRef>>(&whole);
    // An attribute whose value is not an element list, such as position or frontmost, is an
    // illegal argument here.
    if (!list) return kAXErrorIllegalArgument;
    values->clear();
    if (index == 0 && static_cast<long>(list->size()) <= maxValues) {
        *values = std::move(*list);
        return kAXErrorSuccess;
    }
    // An index at or past the end gives an empty list and still succeeds.
    for (long i = index; i < static_cast<long>(list->size()) && i - index < maxValues; ++i)
        values->push_back((*list)[static_cast<size_t>(i)]);
    return kAXErrorSuccess;
}

AXError AXUIElementSetAttributeValue(const AXUIElementRef& element, std::string_view attribute,
                                     const AXAttributeValue& value) {
    if (AXError error = checkElement(element)) return error;
    // Application elements take no attribute writes.
    if (element->window == 0) return kAXErrorAttributeUnsupported;
    auto* axValue = std::get_if<AXValue>(&value);
    CGPoint point;
    CGSize size;
    if (attribute == kAXPositionAttribute) {
        // The value must be an AXValue of the matching type: a size value set as the position is
        // an illegal argument.
        if (!axValue || !AXValueGetValue(*axValue, &point)) return kAXErrorIllegalArgument;
        backend().setPosition(*element, point);
    } else if (attribute == kAXSizeAttribute) {
        if (!axValue || !AXValueGetValue(*axValue, &size)) return kAXErrorIllegalArgument;
        backend().setSize(*element, size);
    } else {
        return kAXErrorAttributeUnsupported;
    }
    return kAXErrorSuccess;
}

AXError AXUIElementPerformAction(const AXUIElementRef& element, std::string_view action) {
    if (AXError error = checkElement(element)) return error;
    // Only a window element, and only the raise action, is accepted.
    if (element->window == 0 || action != kAXRaiseAction) return kAXErrorActionUnsupported;
    backend().raise(*element);
    return kAXErrorSuccess;
}

AXError AXUIElementGetPid(const AXUIElementRef& element, pid_t* pid) {
    if (!pid) return kAXErrorIllegalArgument;
    if (AXError error = checkElement(element)) return error;
    *pid = element->pid;
    return kAXErrorSuccess;
}

AXError _AXUIElementGetWindow(const AXUIElementRef& element, CGWindowID* window) {
    if (!window) return kAXErrorIllegalArgument;
    if (AXError error = checkElement(element)) return error;
    // An application element has no window number to give.
    if (element->window == 0) return kAXErrorIllegalArgument;
    *window = element->window;
    return kAXErrorSuccess;
}
