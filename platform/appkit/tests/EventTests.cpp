/*
 * Checks how windows route events and manage focus, key status, stacking order and cursors. Events
 * come from the simulate helpers, and the outcome is read back from RecordingView's log, window
 * state and the current cursor. RecordingView appends one string per event it receives, so each
 * test compares that log with the expected sequence. Focus is controlled by its focusable and
 * refusesToResign fields. CursorView registers one cursor rectangle, Target records each sender of
 * its "pressed:" action, and makeWindow builds a titled window for each test.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/appkit/NSButton.h"
#include "platform/appkit/NSTextField.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/appkit/testing/GeometryPrinting.h"

namespace {

// Records what reaches it, in order.
class RecordingView : public NSView {
  public:
    using NSView::NSView;
    // Each handler appends exactly one entry, so the vector keeps the order in which events
    // arrived.
    std::vector<std::string> log;
    // Defaults to false, so a recording view takes focus only where a test sets focusable.
    bool acceptsFirstResponder() const override { return focusable; }
    bool focusable = false;
    // Positions are logged in this view's own coordinates. A left view at origin 0,0 pressed at
    // window point 50,60 logs "down 50,60".
    void mouseDown(const NSEvent& e) override { log.push_back("down " + at(e)); }
    void mouseDragged(const NSEvent& e) override { log.push_back("drag " + at(e)); }
    void mouseUp(const NSEvent& e) override { log.push_back("up " + at(e)); }
    void rightMouseDown(const NSEvent&) override { log.push_back("right"); }
    void keyDown(const NSEvent& e) override { log.push_back("key " + e.characters()); }
    void flagsChanged(const NSEvent& e) override {
        // Logs the key code and the raw flag bits as numbers. A shift press with key code 56 reads
        // "flags 56 131072".
        log.push_back("flags " + std::to_string(e.keyCode()) + " " + std::to_string(e.modifierFlags()));
    }
    // The request is logged even when the view then refuses, so tests can tell "asked and refused"
    // apart from "never asked".
    bool resignFirstResponder() override {
        log.push_back("resign");
        return !refusesToResign;
    }
    bool refusesToResign = false;
    void mouseEntered(const NSEvent& e) override { log.push_back("enter " + nameOf(e)); }
    void mouseExited(const NSEvent& e) override { log.push_back("exit " + nameOf(e)); }

  private:
    std::string at(const NSEvent& e) const {
        // A nil view converts from window coordinates. The result is truncated to whole points for
        // the log.
        CGPoint p = convertPointFromView(e.locationInWindow(), nullptr);
        return std::to_string(int(p.x)) + "," + std::to_string(int(p.y));
    }
    static std::string nameOf(const NSEvent& e) {
        // Reads the "view" user-info entry of the event's tracking area and prints that view's
        // identifier. It prints "?" when there is no area or the entry is not a view.
        auto area = e.trackingArea();
        auto named = area ? std::dynamic_pointer_cast<NSView>(area->userInfoObject("view")) : nullptr;
        return named ? named->identifier() : "?";
    }
};

// Shows `cursor` over the part `area` of its bounds; the whole of them without one.
class CursorView : public NSView {
  public:
    // area is in the view's bounds coordinates. Without it, the rectangle covers the whole bounds.
    CursorView(CGRect frame, NSCursor cursor, std::optional<CGRect> area = std::nullopt)
        : NSView(frame), cursor_(std::move(cursor)), area_(area) {}
    // bounds() is read each time the rectangles are reset, so a resized view's rectangle follows
    // its new size.
    void resetCursorRects() override { addCursorRect(area_.value_or(bounds()), cursor_); }

  private:
    NSCursor cursor_;
    std::optional<CGRect> area_;
};

class Target : public NSObject {
  public:
    Target() {
        // The action is registered under its selector name. A button naming "pressed:" reaches
        // this lambda, which records which object sent it.
        registerAction("pressed:", [this](NSObject* sender) { senders.push_back(sender); });
    }
    std::vector<NSObject*> senders;
};

std::shared_ptr<NSWindow> makeWindow(CGRect content = {0, 0, 400, 300}) {
    // Titled, so the frame grows by the title bar above the given content rectangle.
    return std::make_shared<NSWindow>(content, NSWindowStyleMaskTitled, NSBackingStoreType::Buffered, false);
}

}  // namespace

TEST(Events, PressGoesToTheViewUnderThePointerAndDragsFollowIt) {
    auto window = makeWindow();
    auto left = std::make_shared<RecordingView>(CGRect{0, 0, 200, 300});
    // The two views split the 400-point content at x = 200.
    auto right = std::make_shared<RecordingView>(CGRect{200, 0, 200, 300});
    window->contentView()->addSubview(left);
    window->contentView()->addSubview(right);

    // The press lands in left and the release in right. All three events still go to left, because
    // the pressed view keeps the drag and the release.
    simulate::drag(window, {50, 60}, {250, 70});
    simulate::rightClick(window, {300, 10});
    EXPECT_EQ(left->log, (std::vector<std::string>{"down 50,60", "drag 250,70", "up 250,70"}));
    EXPECT_EQ(right->log, (std::vector<std::string>{"right"}));
}

TEST(Events, KeysGoToTheFirstResponderWhichAClickMakes) {
    auto window = makeWindow();
    auto field = std::make_shared<RecordingView>(CGRect{10, 10, 100, 20});
    field->focusable = true;
    auto plain = std::make_shared<RecordingView>(CGRect{200, 10, 100, 20});
    window->contentView()->addSubview(field);
    window->contentView()->addSubview(plain);

    // plain refuses focus, so clicking it leaves the window with no first responder.
    simulate::click(window, simulate::centerOf(*plain));
    EXPECT_EQ(window->firstResponder(), nullptr);
    simulate::click(window, simulate::centerOf(*field));
    EXPECT_EQ(window->firstResponder(), field.get());
    // The key goes to the view the click made first responder.
    simulate::keyDown(window, 0, "a");
    EXPECT_EQ(field->log.back(), "key a");
    // Passing null clears the focus and is accepted.
    EXPECT_TRUE(window->makeFirstResponder(nullptr));
    EXPECT_EQ(window->firstResponder(), nullptr);
}

TEST(Events, TrackingAreasReportEnterAndExitWithTheirUserInfo) {
    auto window = makeWindow();
    auto owner = std::make_shared<RecordingView>(CGRect{0, 0, 400, 300});
    window->contentView()->addSubview(owner);
    std::vector<std::shared_ptr<NSView>> buttons;
    for (int i = 0; i < 2; ++i) {
        // The buttons span x 10..60 and 110..160, both at y 10..60.
        auto button = std::make_shared<NSView>(CGRect{10.0 + 100 * i, 10, 50, 50});
        button->setIdentifier("b" + std::to_string(i));
        owner->addSubview(button);
        // The tracking area's owner is the recording view, so owner receives both buttons' enter
        // and exit events. Each area's user info names its button.
        button->addTrackingArea(std::make_shared<NSTrackingArea>(
            button->bounds(), NSTrackingMouseEnteredAndExited | NSTrackingActiveAlways, owner,
            NSTrackingArea::UserInfo{{"view", button}}));
        buttons.push_back(button);
    }
    window->orderFront(nullptr);
    // Trace: (20,20) enters b0, (30,30) stays inside it, (120,20) leaves b0 for b1. After b1 is
    // hidden, the move to (300,200) adds no exit for b1, so the log holds only three entries.
    simulate::moveMouse(window, {20, 20});
    simulate::moveMouse(window, {30, 30});
    simulate::moveMouse(window, {120, 20});
    buttons[1]->setHidden(true);
    simulate::moveMouse(window, {300, 200});
    EXPECT_EQ(owner->log, (std::vector<std::string>{"enter b0", "exit b0", "enter b1"}));
}

TEST(Controls, AButtonSendsItsActionToItsTargetOnlyWhileEnabled) {
    auto window = makeWindow();
    auto target = std::make_shared<Target>();
    auto button = NSButton::buttonWithTitle("Go", target, "pressed:");
    button->setFrame({10, 10, 80, 30});
    window->contentView()->addSubview(button);

    // The button spans 10..90 by 10..40, so its centre is inside it.
    simulate::click(window, simulate::centerOf(*button));
    ASSERT_EQ(target->senders.size(), 1u);
    EXPECT_EQ(target->senders[0], button.get());
    // A press that is released outside the button is no click.
    simulate::send(window, NSEventType::LeftMouseDown, simulate::centerOf(*button));
    simulate::send(window, NSEventType::LeftMouseUp, {300, 200});
    button->setEnabled(false);
    simulate::click(window, simulate::centerOf(*button));
    // Neither a simulated click nor performClick sends while the button is disabled, so the count
    // stays at 1.
    button->performClick();
    EXPECT_EQ(target->senders.size(), 1u);

    // Once the target is destroyed, the re-enabled button's sendAction reports that nothing
    // received the action.
    target.reset();
    button->setEnabled(true);
    EXPECT_FALSE(button->sendAction());
}

TEST(Windows, LevelsOrderTheScreenAndOnlyWindowsThatMayBecomeKeyDo) {
    auto normal = makeWindow();
    auto floating = std::make_shared<NSWindow>(CGRect{0, 0, 10, 10}, NSWindowStyleMaskBorderless,
                                               NSBackingStoreType::Buffered, false);
    // The floating window is borderless. Below, it is asked to become key after the normal window,
    // yet the normal window stays key.
    floating->setLevel(NSFloatingWindowLevel);
    normal->makeKeyAndOrderFront(nullptr);
    floating->makeKeyAndOrderFront(nullptr);
    auto later = makeWindow();
    later->orderFront(nullptr);

    // Level ranks first: the floating window leads, then windows of the normal level, most
    // recently ordered front first.
    EXPECT_EQ(NSWindow::orderedWindows(), (std::vector<std::shared_ptr<NSWindow>>{floating, later, normal}));
    EXPECT_TRUE(normal->isKeyWindow());
    floating->close();
    normal->close();
    // later was only ordered front and never made key, so closing the key window leaves no key
    // window at all.
    EXPECT_EQ(NSWindow::keyWindow(), nullptr);
    EXPECT_EQ(NSWindow::orderedWindows(), (std::vector<std::shared_ptr<NSWindow>>{later}));
    later->close();
}

TEST(Windows, TitledFramesAddTheTitleBarAndTheContentViewFollowsTheFrame) {
    auto window = makeWindow({100, 100, 400, 300});
    // The frame height is the content height plus kTitleBarHeight, with the same origin.
    EXPECT_EQ(window->frame(), (CGRect{100, 100, 400, 300 + NSWindow::kTitleBarHeight}));
    window->setFrame({0, 0, 500, 228}, false);
    // A 228-point frame leaves 200 points of content, so the title bar here is 28 points.
    EXPECT_EQ(window->contentView()->frame(), (CGRect{0, 0, 500, 200}));
    // With the frame at 0,0 and content filling its lower part, window and screen points coincide.
    EXPECT_EQ(window->convertPointToScreen({5, 5}), (CGPoint{5, 5}));
}

TEST(Events, ModifierKeysGoToTheFirstResponderLikeOtherKeys) {
    auto window = makeWindow();
    auto field = std::make_shared<RecordingView>(CGRect{10, 10, 100, 20});
    field->focusable = true;
    window->contentView()->addSubview(field);
    // Focus is set directly, without a click.
    ASSERT_TRUE(window->makeFirstResponder(field.get()));
    // Modifier presses reach the first responder through flagsChanged, as keys reach it through
    // keyDown.
    simulate::flagsChanged(window, 56, NSEventModifierFlagShift);
    simulate::flagsChanged(window, 56, 0);
    EXPECT_EQ(field->log, (std::vector<std::string>{"flags 56 131072", "flags 56 0"}));
}

TEST(Events, OnlyAViewThatAcceptsTheFocusTakesIt) {
    auto window = makeWindow();
    auto field = std::make_shared<RecordingView>(CGRect{10, 10, 100, 20});
    field->focusable = true;
    auto plain = std::make_shared<RecordingView>(CGRect{200, 10, 100, 20});
    window->contentView()->addSubview(field);
    window->contentView()->addSubview(plain);
    ASSERT_TRUE(window->makeFirstResponder(field.get()));
    // plain refuses focus, so the request fails and field keeps it.
    EXPECT_FALSE(window->makeFirstResponder(plain.get()));
    EXPECT_EQ(window->firstResponder(), field.get());
    // Acceptance is checked before the current responder is asked to resign, so a refused move
    // leaves field's log empty.
    EXPECT_TRUE(field->log.empty());  // not even asked to resign
}

// A focused view that leaves its window, however it leaves, resigns while it still knows the
// window; the window keeps no focus on a view that is no longer in it, even one that refuses.
TEST(Events, AFocusedViewLeavingItsWindowResigns) {
    // Each leave function takes the focused field out of the window in a different way.
    struct Case {
        const char* name;
        std::function<void(std::shared_ptr<NSWindow>&, NSView& box, NSView& field)> leave;
    } cases[] = {
        {"it is removed", [](auto&, NSView&, NSView& field) { field.removeFromSuperview(); }},
        {"its superview is removed", [](auto&, NSView& box, NSView&) { box.removeFromSuperview(); }},
        {"the window shows other content",
         [](auto& w, NSView&, NSView&) { w->setContentView(std::make_shared<NSView>()); }},
        {"it moves to another window",
         [](auto&, NSView&, NSView& field) {
             auto other = makeWindow();
             // Adding the field to another window's content view takes it out of this window.
             other->contentView()->addSubview(field.sharedAs<NSView>());
         }},
    };
    // Every case runs once with a field that resigns and once with one that refuses. Both runs
    // expect one resign request and no focus left.
    for (bool refuses : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (refuses ? ", refusing" : ""));
            auto window = makeWindow();
            auto box = std::make_shared<NSView>(CGRect{0, 0, 200, 100});
            auto field = std::make_shared<RecordingView>(CGRect{10, 10, 100, 20});
            field->focusable = true;
            field->refusesToResign = refuses;
            window->contentView()->addSubview(box);
            box->addSubview(field);
            ASSERT_TRUE(window->makeFirstResponder(field.get()));
            c.leave(window, *box, *field);
            // Exactly one request, however the field left.
            EXPECT_EQ(field->log, std::vector<std::string>{"resign"});
            EXPECT_EQ(window->firstResponder(), nullptr);
        }
}

TEST(Windows, AWindowThatStopsBeingKeySaysSo) {
    struct Case {
        const char* name;
        // resigns tells whether the key window must post one did-resign-key notification.
        std::function<void(const std::shared_ptr<NSWindow>& key, const std::shared_ptr<NSWindow>& other)> act;
        bool resigns;
    } cases[] = {
        {"it closes", [](auto& key, auto&) { key->close(); }, true},
        {"it is ordered out", [](auto& key, auto&) { key->orderOut(nullptr); }, true},
        {"another window is made key", [](auto&, auto& other) { other->makeKeyAndOrderFront(nullptr); },
         true},
        {"it is made key again", [](auto& key, auto&) { key->makeKeyAndOrderFront(nullptr); }, false},
        {"another window is ordered out", [](auto&, auto& other) { other->orderOut(nullptr); }, false},
        {"another window closes", [](auto&, auto& other) { other->close(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = makeWindow(), other = makeWindow();
        // other is only ordered front. key is then made key, so only key holds key status when the
        // action runs.
        other->orderFront(nullptr);
        key->makeKeyAndOrderFront(nullptr);
        std::vector<const void*> resigned;
        auto observation = NotificationCenter::defaultCenter().addObserver(
            NSWindowDidResignKeyNotification, [&](const Notification& n) { resigned.push_back(n.object); });
        c.act(key, other);
        EXPECT_EQ(resigned, c.resigns ? std::vector<const void*>{key.get()} : std::vector<const void*>{});
        // Cancelled before the windows close, so the closes that end the iteration are not
        // recorded. The observer also does not outlive the resigned vector it captures by
        // reference.
        observation.cancel();
        key->close();
        other->close();
    }
}

// The topmost visible view's cursor rectangle under the pointer sets the cursor as the pointer
// moves; out of every rectangle the arrow comes back, but not over a cursor a view set itself.
TEST(Events, TheCursorRectangleUnderThePointerSetsTheCursor) {
    auto window = makeWindow();
    auto back = std::make_shared<CursorView>(CGRect{0, 0, 200, 300}, NSCursor::openHandCursor());
    auto front = std::make_shared<CursorView>(CGRect{50, 50, 50, 50}, NSCursor::pointingHandCursor());
    // part's cursor rectangle covers only the left half of its bounds, window x 200..300 and y
    // 0..100.
    auto part = std::make_shared<CursorView>(CGRect{200, 0, 200, 100}, NSCursor::pointingHandCursor(),
                                             CGRect{0, 0, 100, 100});
    auto hidden = std::make_shared<CursorView>(CGRect{300, 200, 100, 100}, NSCursor::openHandCursor());
    // The hidden view covers x 300..400, y 200..300. Its rectangle must not count while it is
    // hidden.
    hidden->setHidden(true);
    window->contentView()->addSubview(back);
    back->addSubview(front);
    window->contentView()->addSubview(part);
    window->contentView()->addSubview(hidden);
    window->orderFront(nullptr);
    // The arrow is set first, so every expected cursor follows from the moves.
    NSCursor::arrowCursor().set();

    // Trace: (20,20) is in back, so open hand. (60,60) is in front, which is on top of back, so
    // pointing hand. (150,150) is back only. (250,50) is in part's rectangle. (350,50) is in
    // part's view but outside its rectangle, so arrow. (350,250) is only over the hidden view, so
    // arrow.
    const std::vector<std::pair<CGPoint, NSCursor>> moves{
        {{20, 20}, NSCursor::openHandCursor()},   {{60, 60}, NSCursor::pointingHandCursor()},
        {{150, 150}, NSCursor::openHandCursor()}, {{250, 50}, NSCursor::pointingHandCursor()},
        {{350, 50}, NSCursor::arrowCursor()},     {{20, 20}, NSCursor::openHandCursor()},
        {{350, 250}, NSCursor::arrowCursor()},
    };
    for (const auto& [at, cursor] : moves) {
        SCOPED_TRACE(::testing::PrintToString(at));
        simulate::moveMouse(window, at);
        // Cursors are compared by name, so the failure message says which cursor was shown.
        EXPECT_EQ(NSCursor::currentCursor().name(), cursor.name());
    }

    // The rectangles follow the views' bounds.
    back->setFrame({0, 0, 400, 300});
    // Widened to 400 points, back's rectangle now reaches (350,280). The hidden view over that
    // point is ignored.
    simulate::moveMouse(window, {350, 280});
    EXPECT_EQ(NSCursor::currentCursor(), NSCursor::openHandCursor());

    back->setFrame({0, 0, 200, 300});
    // Back to 200 points wide, (350,280) is outside every rectangle. A cursor set in code stays
    // instead of turning back into the arrow.
    NSCursor::pointingHandCursor().set();
    simulate::moveMouse(window, {350, 280});
    EXPECT_EQ(NSCursor::currentCursor(), NSCursor::pointingHandCursor());
}
