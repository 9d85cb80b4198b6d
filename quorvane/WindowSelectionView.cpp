/*
 * Highlights the on-screen window under the pointer and reports its rectangle when it is clicked.
 * A local mouse monitor, installed once the view is drawn in a visible window, finds the
 * window-list entry under the pointer and places the hover overlay over it. mouseDown hands the
 * remembered rectangle to the create handler. The monitor and the close observer are removed
 * together: on hide, on close of the hosting window, after a pick and on destruction.
 */
#include "quorvane/WindowSelectionView.h"

#include "platform/appkit/NSCursor.h"
#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSWindow.h"
#include "platform/windowserver/CGWindow.h"
#include "quorvane/Extensions.h"
#include "quorvane/PointConverter.h"
#include "quorvane/WindowFinder.h"

WindowSelectionView::WindowSelectionView(CGRect frame)
    : NSView(frame), overlayView_(std::make_shared<HoverView>()) {
    setWantsLayer(true);
    layer()->setBackgroundColor(NSColor::clearColor());
    addSubview(overlayView_);
    overlayView_->setHidden(true);
}

WindowSelectionView::~WindowSelectionView() {
    removeEventMonitor();
}

void WindowSelectionView::drawRect(const CGRect& dirty) {
    NSView::drawRect(dirty);
    installEventMonitor();
}

void WindowSelectionView::installEventMonitor() {
    // drawRect runs on every redraw, so this returns while a monitor exists, and waits until the
    // view has a window and is visible.
    if (eventMonitor_ || !window() || isHiddenOrHasHiddenAncestor()) return;
    std::weak_ptr<WindowSelectionView> weak = sharedAs<WindowSelectionView>();
    constexpr NSEventMask mask =
        NSEventMaskFromType(NSEventType::MouseMoved) | NSEventMaskFromType(NSEventType::MouseEntered);
    eventMonitor_ =
        NSEvent::addLocalMonitorForEventsMatchingMask(mask, [weak](const std::shared_ptr<NSEvent>& event) {
            auto self = weak.lock();
            return self ? self->handleMouseEvent(event) : event;
        });
    // A closed overlay no longer tracks.
    const void* observed = window();
    closeObserver_ = NotificationCenter::defaultCenter().addObserver(
        NSWindowWillCloseNotification,
        [weak](const Notification&) {
            if (auto self = weak.lock()) self->removeEventMonitor();
        },
        observed);
}

void WindowSelectionView::removeEventMonitor() {
    if (eventMonitor_) {
        NSEvent::removeMonitor(eventMonitor_);
        eventMonitor_ = nullptr;
    }
    closeObserver_.cancel();
}

std::shared_ptr<NSEvent> WindowSelectionView::handleMouseEvent(const std::shared_ptr<NSEvent>& event) {
    CGPoint pointer = event->cgEventLocation().value_or(CGPoint{0, 0});
    for (const auto& entry : onScreenWindowList(minimumWindowHeight)) {
        auto [x1, y1, x2, y2] = windowBounds(entry);
        // Entries run front to back and the edges are excluded, so the first window that strictly
        // contains the pointer is the one taken.
        if (!(x1 < pointer.x && pointer.x < x2 && y1 < pointer.y && pointer.y < y2)) continue;
        NSWindow* w = window();
        auto screen = w ? w->screen() : nullptr;
        auto id = screen ? displayID(*screen) : std::nullopt;
        // Highlights only when the pointer lies on the display that shows this view's window;
        // otherwise the next entry is tried.
        if (id && CGRectContainsPoint(CGDisplayBounds(*id), pointer)) {
            highlightWindow(x1, y1, x2, y2);
            return event;
        }
        overlayView_->setHidden(true);
    }
    overlayView_->setHidden(true);
    return event;
}

void WindowSelectionView::highlightWindow(CGFloat x1, CGFloat y1, CGFloat x2, CGFloat y2) {
    auto local = PointConverter::rectInOverlay(x1, y1, x2, y2);
    if (!local) return;
    overlayView_->setFrame(*local);
    overlayView_->setHidden(false);
    // Kept in window-list coordinates, not the overlay's, for the handler in mouseDown. A failed
    // conversion above leaves the previous rectangle in place.
    coors_ = Rectangle{x1, y1, x2, y2};
}

void WindowSelectionView::mouseDown(const NSEvent& event) {
    NSView::mouseDown(event);
    overlayView_->setHidden(true);
    NSCursor::pointingHandCursor().set();
    // With no window highlighted yet, a click only hides the overlay and sets the cursor.
    if (!coors_) return;
    auto [x1, y1, x2, y2] = *coors_;
    if (onCreateHandler_) onCreateHandler_(x1, y1, x2, y2);
    removeEventMonitor();
}

void WindowSelectionView::viewDidHide() {
    NSView::viewDidHide();
    removeEventMonitor();
}
