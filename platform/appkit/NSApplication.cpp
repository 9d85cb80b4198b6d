/*
 * Implements the shared application object: launch, run and terminate with delegate, observer and
 * notification callbacks, action routing along the responder chain, and the active state.
 * Simulated-desktop input reaches it through a subscription made on the first sharedApplication
 * call, becomes an NSEvent for a window of this process, and goes through sendEvent, whose
 * implementation, like reportException's, can be swapped per process. Default delivery runs the
 * local monitors, the target window, mouse-moved copies for the other windows, and then a display
 * pass unless an event batch is open. Presented errors are recorded and, with a window presenter,
 * shown as alerts.
 */
#include "platform/appkit/NSApplication.h"

#include <unistd.h>

#include <atomic>

#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSResponder.h"
#include "platform/appkit/NSScreen.h"
#include "platform/appkit/NSScreenBackend.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/NSWindowPresenter.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/SystemLog.h"
#include "platform/windowserver/SimulatedDesktop.h"

namespace {
// Callbacks below use existing() and check for null, so they act only on an application already
// made.
constinit SharedInstance<NSApplication> sharedApp;

bool isKeyEvent(NSEventType type) {
    return type == NSEventType::KeyDown || type == NSEventType::KeyUp || type == NSEventType::FlagsChanged;
}

// The event the application makes of an input event: for the window it names, or else, for a key,
// for the key window while the application is active, and for the mouse, for the front window
// under the pointer (or none). Null for a key meant for no window of this process (it goes to the
// frontmost application) and for a window that has gone.
std::shared_ptr<NSEvent> applicationEvent(const NSApplication& app, const SimulatedInputEvent& input) {
    const auto type = static_cast<NSEventType>(input.type);
    if (isKeyEvent(type)) {
        // A key goes to the window it names; naming none, to the key window only while the
        // application is active, so an inactive application gets no unaddressed key.
        auto window = input.windowNumber ? NSWindow::windowWithNumber(input.windowNumber)
                      : app.isActive()   ? NSWindow::keyWindow()
                                         : nullptr;
        if (!window) return nullptr;
        return NSEvent::keyEvent(type, input.keyCode, input.characters, input.modifierFlags, window);
    }
    if (input.windowNumber) {
        auto window = NSWindow::windowWithNumber(input.windowNumber);
        if (!window) return nullptr;
        return NSEvent::mouseEvent(type, input.location, window, input.modifierFlags);
    }
    auto screens = NSScreen::screens();
    // Input y grows downward from the primary screen's top; flipping against that top gives y-up
    // screen coordinates. Example: top 900 and input y 100 give screen y 800.
    CGFloat primaryTop = screens.empty() ? 0 : screens.front()->frame().maxY();
    CGPoint onScreen{input.location.x, primaryTop - input.location.y};
    std::shared_ptr<NSWindow> under;
    // The first window in orderedWindows whose frame holds the point gets the event; with none,
    // the event has no window and keeps screen coordinates.
    for (const auto& window : NSWindow::orderedWindows()) {
        if (CGRectContainsPoint(window->frame(), onScreen)) {
            under = window;
            break;
        }
    }
    auto event = NSEvent::mouseEvent(type, under ? under->convertPointFromScreen(onScreen) : onScreen, under,
                                     input.modifierFlags);
    // The unflipped input location travels with the event as its CG location.
    event->setCGEventLocation(input.location);
    return event;
}

// Input reaches whichever application is shared when it comes, after the session's hotkeys.
bool deliverToApplication(const SimulatedInputEvent& input) {
    auto app = sharedApp.existing();
    auto event = app ? applicationEvent(*app, input) : nullptr;
    // False when there is no application or no window here to take the event.
    if (!event) return false;
    app->sendEvent(event);
    return true;
}

void listenToInput() {
    // The subscription is made once on the heap and never deleted, so it lasts for the rest of the
    // process across resets of the shared application.
    static auto* subscription = new SimulatedInputSubscription(SimulatedDesktop::shared().subscribeToInput(
        SimulatedDesktop::InputStage::Application, deliverToApplication));
    (void)subscription;
}

// Another application brought to the front takes the active state from whichever application is
// shared when it comes, as the platform's window server does.
void listenToFrontmostChanges() {
    static const uint64_t token = SimulatedDesktop::shared().addFrontmostObserver([](pid_t pid) {
        // This process itself coming to the front changes nothing here.
        if (pid == ::getpid()) return;
        if (auto app = sharedApp.existing()) app->deactivate();
    });
    (void)token;
}
}  // namespace

std::shared_ptr<NSApplication> NSApplication::sharedApplication() {
    // Both listeners are set up once per process, before the instance is first made.
    listenToInput();
    listenToFrontmostChanges();
    return sharedApp.get();
}

// On a real display the user sees the error in an alert of the application's own; the simulated
// desktop has no one to show it to.
bool NSApplication::presentError(const Error& error) {
    // Recorded before anything is shown, as not a sheet; presentError always answers false.
    presentedErrors_.push_back({error, {}, false});
    if (windowPresenter()) NSAlert::alertWithError(error)->beginSheetModalForWindow(nullptr);
    return false;
}

void NSApplication::presentErrorModalForWindow(const Error& error, const std::shared_ptr<NSWindow>& window) {
    presentedErrors_.push_back({error, window, true});
    if (windowPresenter()) NSAlert::alertWithError(error)->beginSheetModalForWindow(window);
}

void NSApplication::resetSharedApplication() {
    sharedApp.reset();
}

NSApplication::NSApplication() : screens_(&NSScreenBackend::current()) {
    // Screen changes reach the application as events of its run loop, hence the main queue.
    screenObserver_ = screens_->addObserver([this] {
        // When the task runs, it posts only if this object is still the shared application, since
        // a reset may have replaced it by then.
        DispatchQueue::main()->async([this] {
            if (sharedApp.existing().get() == this) post(NSApplicationDidChangeScreenParametersNotification);
        });
    });
}

NSApplication::~NSApplication() {
    screens_->removeObserver(screenObserver_);
}

void NSApplication::post(const char* name) {
    NotificationCenter::defaultCenter().post(name, this);
}

void NSApplication::finishLaunching() {
    // Launching happens once; a second call returns at once.
    if (launched_) return;
    launched_ = true;
    // Each phase goes to the delegate, then the observer, then the notification center, in that
    // order.
    Notification notification{NSApplicationWillFinishLaunchingNotification, this, {}};
    if (delegate_) delegate_->applicationWillFinishLaunching(notification);
    if (auto observer = delegateObserver_.lock()) observer->applicationWillFinishLaunching(notification);
    post(NSApplicationWillFinishLaunchingNotification);
    notification.name = NSApplicationDidFinishLaunchingNotification;
    if (delegate_) delegate_->applicationDidFinishLaunching(notification);
    if (auto observer = delegateObserver_.lock()) observer->applicationDidFinishLaunching(notification);
    post(NSApplicationDidFinishLaunchingNotification);
}

void NSApplication::run() {
    finishLaunching();
    // A terminate during the launch callbacks makes run return without entering the run loop.
    if (terminated_) return;
    running_ = true;
    RunLoop::run();
    running_ = false;
}

void NSApplication::reopen(bool hasVisibleWindows) {
    // Without a delegate, reopen counts as handled; the observer gets that answer, and its own
    // answer is not used here.
    bool handled = delegate_ ? delegate_->applicationShouldHandleReopen(*this, hasVisibleWindows) : true;
    if (auto observer = delegateObserver_.lock())
        observer->applicationShouldHandleReopen(hasVisibleWindows, handled);
}

void NSApplication::terminate(const void*) {
    // The flags make termination happen once: a terminate from within the will-terminate
    // callbacks, or any later one, returns at once.
    if (terminating_ || terminated_) return;
    terminating_ = true;
    Notification notification{NSApplicationWillTerminateNotification, this, {}};
    if (delegate_) delegate_->applicationWillTerminate(notification);
    if (auto observer = delegateObserver_.lock()) observer->applicationWillTerminate(notification);
    post(NSApplicationWillTerminateNotification);
    terminating_ = false;
    terminated_ = true;
    // Only a running loop is stopped; a terminate before run leaves run returning right after
    // launching.
    if (running_) RunLoop::stop();
}

bool NSApplication::sendAction(std::string_view action, NSObject* target, NSObject* sender) {
    // With a target, only that target is tried.
    if (target) return target->performSelector(action, sender);
    if (auto window = NSWindow::keyWindow()) {
        NSResponder* first = window->firstResponder();
        // The chain starts at the key window's first responder, or at the window itself when there
        // is none, and stops at the first object that handles the action.
        for (NSResponder* r = first ? first : window.get(); r; r = r->nextResponder())
            if (r->performSelector(action, sender)) return true;
    }
    // The delegate is tried last, and only when it is also an NSObject.
    auto delegate = std::dynamic_pointer_cast<NSObject>(delegate_);
    return delegate && delegate->performSelector(action, sender);
}

std::shared_ptr<NSObject> NSApplication::targetForAction(std::string_view action, NSObject* target,
                                                         NSObject* sender) {
    if (!target) return nullptr;
    // Answered through the target's own weak self-reference, so a target not held by a shared_ptr
    // gives null.
    if (target->respondsToSelector(action)) return target->weak_from_this().lock();
    if (auto* responder = dynamic_cast<NSResponder*>(target)) {
        auto supplemental = responder->supplementalTargetForAction(action, sender);
        if (supplemental && supplemental->respondsToSelector(action)) return supplemental;
    }
    return nullptr;
}

void NSApplication::activateIgnoringOtherApps(bool) {
    // An application already active posts nothing; the flag flips between the will and did
    // notifications, so will-observers still see the old state.
    if (active_) return;
    post(NSApplicationWillBecomeActiveNotification);
    active_ = true;
    post(NSApplicationDidBecomeActiveNotification);
}

void NSApplication::deactivate() {
    if (!active_) return;
    post(NSApplicationWillResignActiveNotification);
    active_ = false;
    post(NSApplicationDidResignActiveNotification);
}

namespace {
// Null means the default implementation; atomics let a replacement be installed from any thread.
std::atomic<NSApplication::SendEventImplementation> sendEventImplementation_{nullptr};
std::atomic<NSApplication::ReportExceptionImplementation> reportExceptionImplementation_{nullptr};
}  // namespace

NSApplication::SendEventImplementation NSApplication::sendEventImplementation() {
    const auto implementation = sendEventImplementation_.load();
    return implementation ? implementation : &NSApplication::deliverEvent;
}

NSApplication::ReportExceptionImplementation NSApplication::reportExceptionImplementation() {
    const auto implementation = reportExceptionImplementation_.load();
    return implementation ? implementation : &NSApplication::logException;
}

NSApplication::SendEventImplementation NSApplication::setSendEventImplementation(
    SendEventImplementation implementation) {
    const auto replaced = sendEventImplementation_.exchange(implementation);
    // Answers the default when nothing was installed before, so a replacement always has an
    // implementation to call on to.
    return replaced ? replaced : &NSApplication::deliverEvent;
}

NSApplication::ReportExceptionImplementation NSApplication::setReportExceptionImplementation(
    ReportExceptionImplementation implementation) {
    const auto replaced = reportExceptionImplementation_.exchange(implementation);
    return replaced ? replaced : &NSApplication::logException;
}

void NSApplication::sendEvent(const std::shared_ptr<NSEvent>& event) {
    sendEventImplementation()(*this, event);
}

void NSApplication::reportException(const ExceptionRecord& exception) {
    reportExceptionImplementation()(*this, exception);
}

void NSApplication::logException(NSApplication&, const ExceptionRecord& exception) {
    systemLog(SystemLogLevel::Error, exception.name() + ": " + exception.reason());
}

void NSApplication::deliverEvent(NSApplication&, const std::shared_ptr<NSEvent>& event) {
    // A local monitor may swallow the event, giving null, or hand back another event, which is
    // delivered in its place.
    auto passed = NSEvent::runLocalMonitors(event);
    if (!passed) return;
    auto target = passed->window();
    if (target) target->sendEvent(*passed);
    if (target && passed->type() == NSEventType::MouseMoved) target->updateCursor(passed->locationInWindow());
    // The pointer left whatever the other windows track; and, as at the end of a run-loop turn,
    // every window draws what the event changed.
    auto windows = NSWindow::orderedWindows();
    if (passed->type() == NSEventType::MouseMoved) {
        // Every other window gets a mouse-moved event at the same screen point in its own
        // coordinates, so each can see the pointer leave what it tracks.
        CGPoint onScreen =
            target ? target->convertPointToScreen(passed->locationInWindow()) : passed->locationInWindow();
        for (const auto& window : windows) {
            if (window == target) continue;
            auto moved = NSEvent::mouseEvent(NSEventType::MouseMoved,
                                             window->convertPointFromScreen(onScreen), window);
            moved->setCGEventLocation(passed->cgEventLocation());
            window->sendEvent(*moved);
        }
    }
    // Inside a batch, drawing waits for the end of the outermost batch.
    if (isInEventBatch()) return;
    for (const auto& window : windows) window->displayIfNeeded();
}

namespace {
int eventBatchDepth = 0;  // main thread only
}  // namespace

void NSApplication::beginEventBatch() {
    ++eventBatchDepth;
}

void NSApplication::endEventBatch(bool display) {
    // An unbalanced end is ignored; only the end that closes the outermost batch, and asks to
    // display, draws. Example: at depth 2 the first end leaves 1 and draws nothing, the second
    // reaches 0 and draws.
    if (eventBatchDepth == 0 || --eventBatchDepth > 0 || !display) return;
    for (const auto& window : NSWindow::orderedWindows()) window->displayIfNeeded();
}

bool NSApplication::isInEventBatch() {
    return eventBatchDepth > 0;
}

int NSApplicationMain(std::shared_ptr<NSApplicationDelegate> delegate) {
    auto app = NSApplication::sharedApplication();
    app->setDelegate(std::move(delegate));
    app->run();
    // Always 0, once run has returned.
    return 0;
}
