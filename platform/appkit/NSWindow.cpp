/*
 * Keeps a process-wide front-to-back list of windows and a key window, both held weakly, plus a
 * mutex-guarded table from window number to window. Frame changes bump a generation counter, so an
 * animated frame applied later gives way to any change made in between, and frames are autosaved
 * as text in user defaults. sendEvent records the pointer location, routes the event to a toolbar
 * item, the hit view, a tracking-area owner or the first responder, then runs displayIfNeeded.
 * Display gathers damage from the content view and hands it to a presenter only when an X11
 * desktop is current and the window is visible.
 */
#include "platform/appkit/NSWindow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/appkit/NSAnimationContext.h"
#include "platform/appkit/NSApplication.h"
#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSToolbar.h"
#include "platform/appkit/NSTrackingArea.h"
#include "platform/appkit/NSView.h"
#include "platform/appkit/NSViewController.h"
#include "platform/appkit/NSWindowPresenter.h"
#include "platform/appkit/WindowChrome.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/windowserver/X11Desktop.h"

namespace {

// Weak references, so the list never keeps a window alive; expired entries are purged by
// removeFromScreenList and by the destructor.
struct ScreenList {
    std::vector<std::weak_ptr<NSWindow>> ordered;  // front to back
    std::weak_ptr<NSWindow> key;
};

ScreenList& screenList() {
    static ScreenList list;
    return list;
}

// Windows by number. A window enters in its constructor and leaves in its destructor, so every
// entry names a live window.
struct NumberedWindows {
    // Every read or write of next and windows locks this.
    std::mutex mutex;
    // Numbers start at 1 and only grow, so a number is never handed out twice.
    int next = 1;
    std::map<int, NSWindow*> windows;
};

NumberedWindows& numberedWindows() {
    // Allocated and never freed, so a window destroyed during static destruction still finds the
    // table.
    static auto* table = new NumberedWindows;
    return *table;
}

// Called from the constructor's initializer list, so the window is in the table before its
// constructor body runs.
int enterWindow(NSWindow* window) {
    auto& table = numberedWindows();
    std::lock_guard lock(table.mutex);
    const int number = table.next++;
    table.windows[number] = window;
    return number;
}

// Pre-order: a view before its subviews, subviews in their order (back to front). A hidden view
// skips its whole subtree. The subview list is copied, so `visit` may change the hierarchy without
// breaking the loop.
void forEachVisibleView(NSView* view, const std::function<void(NSView*)>& visit) {
    if (!view || view->isHidden()) return;
    visit(view);
    auto children = view->subviews();
    for (const auto& child : children) forEachVisibleView(child.get(), visit);
}

}  // namespace

// Null means no desktop to show on; every caller then skips the presenter and works headless.
NSWindowPresenter* windowPresenter() {
    return X11Desktop::current() ? &x11WindowPresenter() : nullptr;
}

// The trailing bool is ignored. The frame is the content rect grown by the title bar; the content
// view gets the content size at origin (0, 0).
NSWindow::NSWindow(CGRect contentRect, NSWindowStyleMask styleMask, NSBackingStoreType backing, bool)
    : number_(enterWindow(this)), styleMask_(styleMask), backing_(backing) {
    // Must precede setContentView, which sizes the view from contentRectForFrameRect(frame_).
    frame_ = frameRectForContentRect(contentRect);
    setContentView(std::make_shared<NSView>(CGRect{0, 0, contentRect.size.width, contentRect.size.height}));
    registerAction("performClose:", [this](NSObject*) { close(); });
    registerAction("toggleToolbarShown:", [this](NSObject*) {
        if (toolbar_) toolbar_->setVisible(!toolbar_->isVisible());
    });
}

// By now the owning weak_ptr has expired, so the erase_if below also drops this window's own list
// entry.
NSWindow::~NSWindow() {
    if (auto* presenter = windowPresenter()) presenter->forget(*this);
    {
        auto& table = numberedWindows();
        std::lock_guard lock(table.mutex);
        table.windows.erase(number_);
    }
    if (contentView_) contentView_->setWindowOfSubtree(nullptr);
    auto& list = screenList();
    std::erase_if(list.ordered, [](const std::weak_ptr<NSWindow>& w) { return w.expired(); });
}

// An unknown number gives null.
std::shared_ptr<NSWindow> NSWindow::windowWithNumber(int number) {
    auto& table = numberedWindows();
    std::lock_guard lock(table.mutex);
    auto found = table.windows.find(number);
    return found == table.windows.end() ? nullptr : found->second->sharedAs<NSWindow>();
}

// Front to back, skipping windows already destroyed.
std::vector<std::shared_ptr<NSWindow>> NSWindow::orderedWindows() {
    std::vector<std::shared_ptr<NSWindow>> out;
    for (const auto& weak : screenList().ordered)
        if (auto w = weak.lock()) out.push_back(std::move(w));
    return out;
}

std::shared_ptr<NSWindow> NSWindow::keyWindow() {
    return screenList().key.lock();
}

// Only the height grows. A titled window with a 400x300 content rect gets a frame 400 wide and 300
// + kTitleBarHeight high, same origin.
CGRect NSWindow::frameRectForContentRect(const CGRect& r) const {
    CGFloat bar = (styleMask_ & NSWindowStyleMaskTitled) ? kTitleBarHeight : 0;
    return {r.origin.x, r.origin.y, r.size.width, r.size.height + bar};
}

CGRect NSWindow::contentRectForFrameRect(const CGRect& r) const {
    CGFloat bar = (styleMask_ & NSWindowStyleMaskTitled) ? kTitleBarHeight : 0;
    // Clamped: a frame shorter than the title bar gives content height 0 rather than a negative
    // one.
    return {r.origin.x, r.origin.y, r.size.width, std::max<CGFloat>(0, r.size.height - bar)};
}

// Bumping the generation cancels any pending animated frame. A new size invalidates the whole
// window. The frame is saved even while hidden, but the presenter and the display pass run only
// when visible.
void NSWindow::setFrame(const CGRect& frame, bool display) {
    ++frameGeneration_;
    if (frame_.size != frame.size) damage_ = {true, {}};
    frame_ = frame;
    if (contentView_) contentView_->setFrame({{0, 0}, contentRectForFrameRect(frame).size});
    saveFrame();
    if (!visible_) return;
    if (auto* presenter = windowPresenter()) presenter->frameChanged(*this);
    if (display) this->display();
}

void NSWindow::setFrameOrigin(CGPoint origin) {
    setFrame({origin, frame_.size}, false);
}

// The frame does not change now: the animation is recorded, and once the context's duration has
// passed the target is applied only if no other frame change came meanwhile and the window still
// exists (the weak lock fails otherwise).
void NSWindow::Animator::setFrame(const CGRect& frame, bool display) {
    auto& context = NSAnimationContext::currentContext();
    NSWindowFrameAnimation animation{window_.frame_, frame, context.duration(), std::nullopt};
    if (context.timingFunction()) animation.timingFunction = context.timingFunction()->name;
    window_.frameAnimations_.push_back(animation);
    // A later direct change wins over an animation still under way.
    uint64_t generation = ++window_.frameGeneration_;
    std::weak_ptr<NSWindow> weak = window_.sharedAs<NSWindow>();
    NSAnimationContext::afterCurrentDuration([weak, frame, display, generation] {
        auto window = weak.lock();
        if (window && window->frameGeneration_ == generation) window->setFrame(frame, display);
    });
}

namespace {
// For the name "Main" the key is "NSWindow Frame Main".
std::string frameKey(const std::string& name) {
    return "NSWindow Frame " + name;
}
}  // namespace

// Always succeeds; an empty name turns saving off, since saveFrame returns early for it.
bool NSWindow::setFrameAutosaveName(const std::string& name) {
    autosaveName_ = name;
    saveFrame();
    return true;
}

void NSWindow::saveFrame() const {
    if (autosaveName_.empty()) return;
    char text[128];
    // Four numbers separated by spaces: a frame (10, 20, 400, 300) is stored as "10 20 400 300".
    std::snprintf(text, sizeof text, "%g %g %g %g", frame_.origin.x, frame_.origin.y, frame_.size.width,
                  frame_.size.height);
    UserDefaults::standardUserDefaults()->setObject(Value(std::string(text)), frameKey(autosaveName_));
}

// Returns false, leaving the frame as it is, when nothing is stored under the name or the text
// does not parse.
bool NSWindow::setFrameUsingName(const std::string& name) {
    auto saved = UserDefaults::standardUserDefaults()->stringForKey(frameKey(name));
    if (!saved) return false;
    double x, y, w, h;
    char rest;
    // The trailing %c catches extra text: a well-formed value converts exactly 4 fields, trailing
    // junk makes it 5, short text fewer. The finite test on the sum rejects NaN or infinity in any
    // field; a width or height of zero or less is rejected too.
    if (std::sscanf(saved->c_str(), "%lf %lf %lf %lf %c", &x, &y, &w, &h, &rest) != 4 ||
        !std::isfinite(x + y + w + h) || w <= 0 || h <= 0)
        return false;
    // Displays at once, and saves again under the current autosave name if one is set.
    setFrame({x, y, w, h}, true);
    return true;
}

void NSWindow::setContentViewController(std::shared_ptr<NSViewController> controller) {
    contentViewController_ = std::move(controller);
    // A null controller leaves the current content view in place.
    if (contentViewController_) setContentView(contentViewController_->view());
}

void NSWindow::setToolbar(std::shared_ptr<NSToolbar> toolbar) {
    toolbar_ = std::move(toolbar);
    if (toolbar_) toolbar_->items();
}

void NSWindow::setContentView(std::shared_ptr<NSView> view) {
    // Setting the same view again does nothing, so no damage is raised.
    if (contentView_ == view) return;
    if (contentView_) contentView_->setWindowOfSubtree(nullptr);
    contentView_ = std::move(view);
    if (!contentView_) return;
    // Detached from any former superview before it is sized to the content rect and given this
    // window.
    contentView_->removeFromSuperview();
    contentView_->setFrame({{0, 0}, contentRectForFrameRect(frame_).size});
    contentView_->setWindowOfSubtree(this);
    // A new content view means the whole window is shown again.
    damage_ = {true, {}};
    viewsNeedDisplay_ = true;
}

bool NSWindow::canBecomeKeyWindow() const {
    // Only titled windows can become key or main.
    return (styleMask_ & NSWindowStyleMaskTitled) != 0;
}
bool NSWindow::canBecomeMainWindow() const {
    return (styleMask_ & NSWindowStyleMaskTitled) != 0;
}

bool NSWindow::isKeyWindow() const {
    return screenList().key.lock().get() == this;
}

void NSWindow::orderFront(NSObject*) {
    // Ordering needs shared ownership, so a window not held by a shared_ptr cannot be shown.
    auto self = sharedAs<NSWindow>();
    if (!self) return;
    auto& list = screenList();
    // Removing first keeps each window in the list once.
    removeFromScreenList();
    // In front of every window of its level and below those of higher levels.
    auto pos =
        std::find_if(list.ordered.begin(), list.ordered.end(), [this](const std::weak_ptr<NSWindow>& w) {
            auto other = w.lock();
            return other && other->level_ <= level_;
        });
    list.ordered.insert(pos, self);
    bool appearing = !visible_;
    visible_ = true;
    // Cleared so that a later close posts its will-close notification again.
    closed_ = false;
    // Views appear laid out, as after the platform's layout pass.
    if (appearing && contentView_) {
        contentView_->layoutSubtreeIfNeeded();
        contentView_->notifyAppearance();
    }
    displayIfNeeded();
    if (auto* presenter = windowPresenter()) presenter->show(*this);
}

void NSWindow::makeKeyAndOrderFront(NSObject* sender) {
    orderFront(sender);
    makeKeyWindow();
}

void NSWindow::makeKeyWindow() {
    // Hidden or untitled windows stay out of the key role.
    if (!canBecomeKeyWindow() || !visible_) return;
    auto self = sharedAs<NSWindow>();
    if (!self) return;
    auto previous = screenList().key.lock();
    if (previous == self) return;
    // The new key is stored before the old one resigns, so observers of the resign notification
    // already see the new key window.
    screenList().key = self;
    if (previous) previous->didResignKey();
    if (auto* presenter = windowPresenter()) presenter->becameKey(*this);
}

// Like makeKeyWindow but without telling the presenter; a null window clears the key window, and a
// window that could not be key is ignored.
void NSWindow::windowServerMovedFocus(const std::shared_ptr<NSWindow>& window) {
    auto previous = screenList().key.lock();
    if (previous == window) return;
    if (window && (!window->canBecomeKeyWindow() || !window->visible_)) return;
    screenList().key = window;
    if (previous) previous->didResignKey();
}

void NSWindow::orderOut(NSObject*) {
    // The presenter hides only a window that was visible; ordering out a hidden one just keeps the
    // list tidy.
    if (auto* presenter = windowPresenter(); presenter && visible_) presenter->hide(*this);
    removeFromScreenList();
    visible_ = false;
    if (!isKeyWindow()) return;
    screenList().key.reset();
    didResignKey();
}

void NSWindow::didResignKey() {
    NotificationCenter::defaultCenter().post(NSWindowDidResignKeyNotification, this);
}

void NSWindow::close() {
    // The will-close notification goes out once until the window is ordered front again.
    if (!closed_) NotificationCenter::defaultCenter().post(NSWindowWillCloseNotification, this);
    orderOut(nullptr);
    closed_ = true;
}

void NSWindow::removeFromScreenList() {
    std::erase_if(screenList().ordered, [this](const std::weak_ptr<NSWindow>& w) {
        auto other = w.lock();
        // Also drops entries whose window no longer exists.
        return !other || other.get() == this;
    });
}

NSResponder* NSWindow::firstResponder() const {
    // Held weakly: a destroyed responder reads as none.
    return dynamic_cast<NSResponder*>(firstResponder_.lock().get());
}

void NSWindow::viewWillLeave(const NSView& view) {
    if (firstResponder() != &view) return;
    // If the responder refuses to resign, the window drops it anyway, since its view is leaving.
    if (!makeFirstResponder(nullptr)) firstResponder_.reset();
}

bool NSWindow::makeFirstResponder(NSResponder* responder) {
    NSResponder* current = firstResponder();
    if (current == responder) return true;
    // The newcomer is checked before the current responder resigns, so a refusing newcomer leaves
    // focus untouched. If becomeFirstResponder fails after the resign, no responder is left.
    if (responder && !responder->acceptsFirstResponder()) return false;
    if (current && !current->resignFirstResponder()) return false;
    firstResponder_.reset();
    if (!responder) return true;
    if (!responder->becomeFirstResponder()) return false;
    firstResponder_ = responder->weak_from_this();
    return true;
}

void NSWindow::sendEvent(const NSEvent& event) {
    switch (event.type()) {
        case NSEventType::LeftMouseDown:
        case NSEventType::LeftMouseUp:
        case NSEventType::RightMouseDown:
        case NSEventType::RightMouseUp:
        case NSEventType::LeftMouseDragged:
        case NSEventType::MouseMoved:
        case NSEventType::ScrollWheel:
            // Only pointer events move the recorded location; key and enter/exit events leave it.
            mouseLocation_ = event.locationInWindow();
            break;
        default:
            break;
    }
    dispatchEvent(event);
    // As at the end of a run-loop turn: what the event changed is drawn before the next one, or
    // once after the last of the events that came together.
    if (visible_ && !NSApplication::isInEventBatch()) displayIfNeeded();
}

// The toolbar stands above the content: a press and a release on one of its items is a click on it.
std::shared_ptr<NSToolbarItem> NSWindow::toolbarItemAt(CGPoint location) {
    if (!toolbar_ || !toolbar_->isVisible()) return nullptr;
    // Window y grows upward and the toolbar lies above the content, so points below the content
    // height miss it.
    const CGFloat contentHeight = contentRectForFrameRect(frame_).height();
    if (location.y < contentHeight) return nullptr;
    const WindowChrome chrome = windowChrome(*this, false);
    // Turns the point into toolbar coordinates measured down from its top: with content height 300
    // and toolbar height 40, y = 330 gives 10.
    const CGPoint fromTop{location.x, contentHeight + chrome.toolbarHeight - location.y};
    for (const auto& place : chrome.toolbarItems)
        if (CGRectContainsPoint(place.rect, fromTop)) return place.item;
    return nullptr;
}

void NSWindow::dispatchEvent(const NSEvent& event) {
    if (!contentView_) return;
    CGPoint location = event.locationInWindow();
    // A click on a window the user was not typing into puts the keyboard there first.
    if ((event.type() == NSEventType::LeftMouseDown || event.type() == NSEventType::RightMouseDown) &&
        !isKeyWindow())
        makeKeyWindow();
    if (event.type() == NSEventType::LeftMouseDown) {
        pressedToolbarItem_ = toolbarItemAt(location);
        // A press on a toolbar item is kept from the views.
        if (!pressedToolbarItem_.expired()) return;
    } else if (event.type() == NSEventType::LeftMouseUp) {
        // The pressed item is cleared either way; it acts only when released over the same item,
        // and the release is consumed even when it is not.
        if (auto pressed = std::exchange(pressedToolbarItem_, {}).lock()) {
            if (toolbarItemAt(location) == pressed) pressed->performAction();
            return;
        }
    }
    switch (event.type()) {
        case NSEventType::LeftMouseDown:
        case NSEventType::RightMouseDown: {
            // Window coordinates serve as the content view's superview coordinates.
            NSView* hit = contentView_->hitTest(location);
            if (!hit) return;
            // Views that refuse focus still get the press; only focus stays where it was.
            if (hit->acceptsFirstResponder()) makeFirstResponder(hit);
            // Drags and the release go to the pressed view, even when the pointer has left it.
            mouseDownView_ = hit->weak_from_this();
            if (event.type() == NSEventType::LeftMouseDown)
                hit->mouseDown(event);
            else
                hit->rightMouseDown(event);
            return;
        }
        case NSEventType::LeftMouseDragged:
            updateTrackingAreas(event, true);
            if (auto* view = dynamic_cast<NSView*>(mouseDownView_.lock().get())) view->mouseDragged(event);
            return;
        case NSEventType::LeftMouseUp:
        case NSEventType::RightMouseUp: {
            auto held = mouseDownView_.lock();
            mouseDownView_.reset();
            auto* view = dynamic_cast<NSView*>(held.get());
            // A release with no recorded press, or after the pressed view went away, is dropped.
            if (!view) return;
            if (event.type() == NSEventType::LeftMouseUp)
                view->mouseUp(event);
            else
                view->rightMouseUp(event);
            return;
        }
        case NSEventType::MouseMoved:
            updateTrackingAreas(event, false);
            return;
        // The view under the pointer, and up its chain to the scroll view that holds it.
        case NSEventType::ScrollWheel:
            if (NSView* hit = contentView_->hitTest(location)) hit->scrollWheel(event);
            return;
        case NSEventType::MouseEntered:
        case NSEventType::MouseExited:
            // Enter and exit events that arrive carrying an area go straight to its owner.
            if (auto area = event.trackingArea())
                if (auto owner = area->owner()) {
                    if (event.type() == NSEventType::MouseEntered)
                        owner->mouseEntered(event);
                    else
                        owner->mouseExited(event);
                }
            return;
        case NSEventType::KeyDown:
        case NSEventType::KeyUp:
        case NSEventType::FlagsChanged: {
            // Without a focused view the window answers itself.
            NSResponder* responder = firstResponder();
            // Key events fall back to the window when nothing is focused.
            if (!responder) responder = this;
            if (event.type() == NSEventType::KeyDown)
                responder->keyDown(event);
            else if (event.type() == NSEventType::KeyUp)
                responder->keyUp(event);
            else
                responder->flagsChanged(event);
            return;
        }
        default:
            return;
    }
}

void NSWindow::updateTrackingAreas(const NSEvent& event, bool dragging) {
    auto self = sharedAs<NSWindow>();
    // Changes are gathered over the whole visible tree before any owner is told, so handlers that
    // change views cannot disturb the walk.
    std::vector<std::pair<std::shared_ptr<NSTrackingArea>, bool>> changes;
    forEachVisibleView(contentView_.get(), [&](NSView* view) {
        CGPoint local = view->convertPointFromView(event.locationInWindow(), nullptr);
        for (const auto& area : view->trackingAreas()) {
            if (!(area->options() & NSTrackingMouseEnteredAndExited)) continue;
            if (dragging && !(area->options() & NSTrackingEnabledDuringMouseDrag)) continue;
            // Such areas count only while their own view has focus.
            if ((area->options() & NSTrackingActiveWhenFirstResponder) && firstResponder() != view) continue;
            CGRect rect = (area->options() & NSTrackingInVisibleRect) ? view->visibleRect() : area->rect();
            bool inside = CGRectContainsPoint(rect, local);
            // Each area remembers whether the pointer was inside, so an event fires only on a
            // crossing.
            if (inside == area->pointerInside()) continue;
            area->setPointerInside(inside);
            changes.emplace_back(area, inside);
        }
    });
    // Exits before entries, as the pointer leaves one area before it reaches the next.
    std::stable_partition(changes.begin(), changes.end(), [](const auto& c) { return !c.second; });
    for (const auto& [area, inside] : changes) {
        auto owner = area->owner();
        if (!owner) continue;
        auto e = NSEvent::enterExitEvent(inside ? NSEventType::MouseEntered : NSEventType::MouseExited,
                                         event.locationInWindow(), area, self);
        // The synthesized event carries the source event's location.
        e->setCGEventLocation(event.cgEventLocation());
        if (inside)
            owner->mouseEntered(*e);
        else
            owner->mouseExited(*e);
    }
}

namespace {
// The cursor the last cursor rectangle set, while no one has set another since.
std::optional<NSCursor>& areaCursor() {
    static std::optional<NSCursor> cursor;
    return cursor;
}
}  // namespace

void NSWindow::updateCursor(CGPoint location) {
    std::optional<NSCursor> found;
    // Views are visited back to front, so the last rectangle that holds the point is the topmost.
    forEachVisibleView(contentView_.get(), [&](NSView* view) {
        // Every visible view rebuilds its cursor rectangles on each call.
        view->discardCursorRects();
        view->resetCursorRects();
        const CGPoint local = view->convertPointFromView(location, nullptr);
        // When a view and its subview both hold the point, the subview's cursor wins, being
        // visited later.
        for (const auto& [rect, cursor] : view->cursorRects())
            if (CGRectContainsPoint(rect, local)) found = cursor;
    });
    auto& fromArea = areaCursor();
    if (found) {
        // The cursor is set only when it differs, sparing repeated sets as the pointer moves
        // within one rectangle.
        if (NSCursor::currentCursor() != *found) found->set();
    } else if (fromArea && NSCursor::currentCursor() == *fromArea) {
        // Out of every rectangle the arrow comes back, unless a view set a cursor of its own meanwhile.
        NSCursor::arrowCursor().set();
    }
    // Remembered only when a rectangle supplied it, so the arrow comes back once the pointer
    // leaves all of them.
    fromArea = found;
}

void NSWindow::display() {
    if (contentView_) {
        contentView_->display();
        std::vector<CGRect> ignored;
        // The damage is discarded since the whole window is shown anyway; collecting it still
        // records where each view now is, so the next pass compares against this one.
        contentView_->collectDamage(ignored);
    }
    damage_ = {true, {}};
    viewsNeedDisplay_ = false;
    viewsNeedDrawing_ = false;
    if (auto* presenter = windowPresenter(); presenter && visible_) presenter->draw(*this);
}

void NSWindow::displayIfNeeded() {
    if (!contentView_) return;
    // The chrome draws no view of its own: a change of the toolbar's selection or title shows
    // the whole window again.
    const std::optional<std::string> selection = toolbar_ ? toolbar_->selectedItemIdentifier() : std::nullopt;
    // A new toolbar selection or title shows the whole window again.
    if (selection != drawnToolbarSelection_ || title_ != drawnTitle_) {
        drawnToolbarSelection_ = selection;
        drawnTitle_ = title_;
        damage_.whole = true;
    }
    // Nothing changed since the last pass, so neither views nor presenter are troubled.
    if (!viewsNeedDisplay_ && !viewsNeedDrawing_ && damage_.rects.empty() && !damage_.whole &&
        !contentView_->subtreeNeedsDisplay())
        return;
    viewsNeedDisplay_ = false;
    // A pending full redraw lays out and draws every view; otherwise only the views that asked are
    // drawn.
    if (std::exchange(viewsNeedDrawing_, false)) {
        contentView_->layoutSubtreeIfNeeded();
        contentView_->redrawSubtree();
    } else {
        contentView_->displayIfNeeded();
    }
    contentView_->collectDamage(damage_.rects);
    // Empty rectangles mean nothing to show and are dropped.
    std::erase_if(damage_.rects, [](const CGRect& r) { return NSIsEmptyRect(r); });
    // Unclaimed (no presenter shows the window), the parts would pile up: past a bound, all of it.
    constexpr size_t kMostRects = 256;
    if (damage_.rects.size() > kMostRects) damage_ = {true, {}};
    // With no damage left the presenter is not called.
    if (damage_.rects.empty() && !damage_.whole) return;
    if (auto* presenter = windowPresenter(); presenter && visible_) presenter->draw(*this);
}

void NSWindow::invalidateRect(const CGRect& rect) {
    // Empty rectangles are ignored.
    if (!NSIsEmptyRect(rect)) damage_.rects.push_back(rect);
}

NSWindow::Damage NSWindow::takeDamage() {
    // Hands over the pending damage and leaves a default Damage in its place.
    return std::exchange(damage_, Damage{});
}

std::shared_ptr<NSScreen> NSWindow::screen() const {
    std::shared_ptr<NSScreen> best;
    CGFloat bestArea = 0;
    for (auto& candidate : NSScreen::screens()) {
        CGRect overlap = CGRectIntersection(candidate->frame(), frame_);
        CGFloat area = overlap.width() * overlap.height();
        // The screen with the largest overlap wins; the first one wins a tie, and a window
        // overlapping no screen gets null.
        if (area > bestArea) {
            bestArea = area;
            best = candidate;
        }
    }
    return best;
}

void NSWindow::center() {
    auto target = screen();
    if (!target) target = NSScreen::mainScreen();
    if (!target) return;
    CGRect visible = target->visibleFrame();
    // Centered across. A visible frame (0, 0, 1440, 900) and a 400x300 window give x = 520.
    CGFloat x = visible.origin.x + std::round((visible.size.width - frame_.size.width) / 2);
    // A third of the free height above the window, two thirds below.
    CGFloat y = visible.origin.y + std::round((visible.size.height - frame_.size.height) * 2 / 3);
    setFrameOrigin({x, y});
}

CGPoint NSWindow::convertPointToScreen(CGPoint p) const {
    // A plain offset by the frame origin, with no scaling.
    return {frame_.origin.x + p.x, frame_.origin.y + p.y};
}
CGPoint NSWindow::convertPointFromScreen(CGPoint p) const {
    return {p.x - frame_.origin.x, p.y - frame_.origin.y};
}
