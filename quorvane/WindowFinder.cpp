/*
 * Turns window-server entries and Accessibility elements into x1, y1, x2, y2 rectangles and tests
 * them against a space's rectangle. The on-screen list keeps only layer-0 windows above a height.
 * Each entry's bounds then go through the loose or strict test that the SpaceSize chooses, and the
 * matching entries map to one application element per owning process. An application's own windows
 * get the same test on rectangles built from their position and size attributes. Failed platform
 * reads give empty results, except an unparsable space size, which stops the process.
 */
#include "quorvane/WindowFinder.h"

#include <string>

#include "platform/foundation/FatalError.h"
#include "platform/windowserver/CGWindow.h"

namespace {
constexpr long kMaxWindows = 99999;

// Both attributes must read: a window whose position or size cannot be read gets no bounds, and
// pickWindowInSpace then leaves it out. For example, position (100, 50) with size 800x600 gives
// {100, 50, 900, 650}.
std::optional<Coordinates> elementBounds(const AXUIElementRef& window) {
    auto position = windowPosition(window);
    auto size = windowSize(window);
    if (!position || !size) return std::nullopt;
    return Coordinates{position->x, position->y, position->x + size->width, position->y + size->height};
}
}  // namespace

SpaceSize parseSpaceSize(std::string_view size) {
    auto parsed = readSpaceSize(size);
    if (!parsed) fatalError("Invalid space size: \"" + std::string(size) + "\"");
    return *parsed;
}

// Every hotkey press reads the whole list: as records, not as the dictionaries the window list is
// also offered as, whose building and freeing cost most of a press at many windows.
std::vector<CGWindowDescription> onScreenWindowList(CGFloat minimumHeight) {
    auto list = CGWindowListCopyWindowDescriptions(
        kCGWindowListOptionOnScreenOnly | kCGWindowListExcludeDesktopElements, kCGNullWindowID);
    if (!list) return {};
    // Filtered where it stands: most entries stay, and a second list would copy every one of them.
    std::erase_if(*list, [minimumHeight](const CGWindowDescription& entry) {
        // Keeps entries strictly taller than the minimum and at layer 0: at minimumHeight 30, a
        // window exactly 30 high is dropped.
        return !(entry.bounds.size.height > minimumHeight && entry.layer == 0);
    });
    return std::move(*list);
}

Coordinates windowBounds(const CGWindowDescription& entry) {
    const CGRect& b = entry.bounds;
    return Coordinates{b.origin.x, b.origin.y, b.origin.x + b.size.width, b.origin.y + b.size.height};
}

bool windowInsideSpace(const Coordinates& w, const Coordinates& s, CGFloat t) {
    // With space {0, 0, 1440, 900} and tolerance 20, window {-15, 0, 800, 910} passes, while {-25,
    // 0, 800, 900} fails on x1.
    return w[0] >= s[0] - t && w[1] >= s[1] - t && w[2] <= s[2] + t && w[3] <= s[3] + t;
}

bool windowMatchesSpace(const Coordinates& w, const Coordinates& s, CGFloat t) {
    // Each coordinate is compared with the same one of the space: with tolerance 10, {5, 0, 1440,
    // 895} matches {0, 0, 1440, 900}, while the left half {0, 0, 720, 900} fails on x2.
    for (size_t i = 0; i < w.size(); ++i)
        if (w[i] < s[i] - t || w[i] > s[i] + t) return false;
    return true;
}

bool windowInSpace(const SpaceSize& size, const Coordinates& window, const Coordinates& space,
                   CGFloat looseTolerance) {
    // A size that is not loose is expected to hold strictTolerance, which is read here directly.
    if (size.isLoose()) return windowInsideSpace(window, space, looseTolerance);
    return windowMatchesSpace(window, space, *size.strictTolerance);
}

std::vector<AXUIElementRef> spaceCandidateApps(const std::vector<CGWindowDescription>& entries,
                                               const SpaceSize& size, const Coordinates& space,
                                               CGFloat looseTolerance) {
    std::vector<AXUIElementRef> apps;
    apps.reserve(entries.size());
    // An application owns many windows: they share its one element. A desktop has few applications,
    // so each is looked for along a short list.
    std::vector<AXUIElementRef> elements;
    // Searches by process id. A process seen for the first time gets its application element
    // created once and kept in elements, so each later window of that process reuses it.
    const auto elementOf = [&](pid_t pid) -> const AXUIElementRef& {
        for (const auto& element : elements)
            if (element->pid == pid) return element;
        return elements.emplace_back(AXUIElementCreateApplication(pid));
    };
    for (const auto& entry : entries)
        if (windowInSpace(size, windowBounds(entry), space, looseTolerance))
            apps.push_back(elementOf(entry.ownerPid));
    return apps;
}

std::vector<AXUIElementRef> pickWindowInSpace(const SpaceSize& size,
                                              const std::vector<AXUIElementRef>& windows,
                                              const Coordinates& space, CGFloat looseTolerance) {
    std::vector<AXUIElementRef> inside;
    inside.reserve(windows.size());
    for (const auto& window : windows) {
        auto bounds = elementBounds(window);
        if (bounds && windowInSpace(size, *bounds, space, looseTolerance)) inside.push_back(window);
    }
    return inside;
}

std::optional<std::vector<AXUIElementRef>> applicationWindows(const AXUIElementRef& application) {
    std::vector<AXUIElementRef> windows;
    // Asks for the windows from index 0 up to kMaxWindows. Any result other than success gives
    // nullopt, which differs from the empty vector of an application that has no windows.
    if (AXUIElementCopyAttributeValues(application, kAXWindowsAttribute, 0, kMaxWindows, &windows) !=
        kAXErrorSuccess)
        return std::nullopt;
    return windows;
}

std::vector<AXUIElementRef> frontAppWindows() {
    auto list = onScreenWindowList(minimumWindowHeight);
    // The list runs front to back, so the owner of the first entry is the front-most application.
    // An empty list and unreadable windows both end in an empty vector.
    if (list.empty()) return {};
    return applicationWindows(AXUIElementCreateApplication(list.front().ownerPid))
        .value_or(std::vector<AXUIElementRef>{});
}

std::optional<std::pair<CGFloat, CGFloat>> readAXValue(const AXUIElementRef& element,
                                                       std::string_view attribute, AXValueType type) {
    AXAttributeValue value;
    if (AXUIElementCopyAttributeValue(element, attribute, &value) != kAXErrorSuccess) return std::nullopt;
    auto* axValue = std::get_if<AXValue>(&value);
    // The value must be an AXValue of the requested type: a result of another kind, or a size
    // where a point was asked for, gives nullopt.
    if (!axValue || axValue->type != type) return std::nullopt;
    return std::make_pair(axValue->first, axValue->second);
}

std::optional<CGPoint> windowPosition(const AXUIElementRef& window) {
    auto value = readAXValue(window, kAXPositionAttribute, kAXValueCGPointType);
    if (!value) return std::nullopt;
    return CGPoint{value->first, value->second};
}

std::optional<CGSize> windowSize(const AXUIElementRef& window) {
    auto value = readAXValue(window, kAXSizeAttribute, kAXValueCGSizeType);
    if (!value) return std::nullopt;
    return CGSize{value->first, value->second};
}
