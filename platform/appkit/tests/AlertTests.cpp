/*
 * Tests how an alert made from an error takes its texts, lays them out in its own window above the
 * window it speaks for, and lets go of itself. errorWith builds errors carrying a failure reason
 * and an optional recovery suggestion; partsOf finds the shown texts and button by their view
 * types. Each fixture test starts from a reset state and ends by running queued work before
 * resetting, so releases due at the next turn of the main queue happen first.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/appkit/NSAlert.h"
#include "platform/appkit/NSButton.h"
#include "platform/appkit/NSTextField.h"
#include "platform/appkit/NSWindow.h"
#include "platform/appkit/testing/EventSimulation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"

namespace {

bool contains(const CGRect& outer, const CGRect& inner) {
    return outer.minX() <= inner.minX() && inner.maxX() <= outer.maxX() && outer.minY() <= inner.minY() &&
           inner.maxY() <= outer.maxY();
}

Error errorWith(const std::string& description, Value suggestion) {
    Dictionary userInfo;
    // The failure reason is always present, so the cases show that only the recovery suggestion
    // reaches the informative text.
    userInfo.set(NSLocalizedFailureReasonErrorKey, Value("a reason the alert does not show"));
    // A null suggestion leaves the key out altogether, unlike the case where it is set to a
    // number.
    if (!suggestion.isNull()) userInfo.set(NSLocalizedRecoverySuggestionErrorKey, std::move(suggestion));
    return Error(NSCocoaErrorDomain, 0, description, Value(std::move(userInfo)));
}

TEST(Alerts, TakeTheErrorsDescriptionAndOnlyATextualRecoverySuggestion) {
    struct Case {
        const char* name;
        Error error;
        std::string informative;
    };
    const Case cases[] = {
        {"suggestion", errorWith("Taken.", Value("Pick another.")), "Pick another."},
        {"none", errorWith("Taken.", Value()), ""},
        {"not text", errorWith("Taken.", Value(int64_t(7))), ""},
        {"no user info", Error("Test", 1, "Taken."), ""},
    };
    // A non-text suggestion and an error without user info both leave the informative text empty;
    // no case shows a window before the alert is begun.
    for (const auto& c : cases) {
        auto alert = NSAlert::alertWithError(c.error);
        EXPECT_EQ(alert->messageText(), "Taken.") << c.name;
        EXPECT_EQ(alert->informativeText(), c.informative) << c.name;
        EXPECT_EQ(alert->window(), nullptr) << c.name;
    }
}

struct Shown {
    std::shared_ptr<NSTextField> message, informative;
    std::shared_ptr<NSButton> ok;
};

Shown partsOf(const NSWindow& window) {
    Shown shown;
    for (const auto& view : window.contentView()->subviews()) {
        if (auto button = std::dynamic_pointer_cast<NSButton>(view)) shown.ok = button;
        if (auto text = std::dynamic_pointer_cast<NSTextField>(view))
            (shown.message ? shown.informative : shown.message) = text;
    }
    return shown;
}

class AlertTest : public ::testing::Test {
  protected:
    void SetUp() override { resetAllForTesting(); }
    void TearDown() override {
        // Queued work runs before the reset, so objects let go at the next turn are gone before
        // state is cleared.
        RunLoop::runUntilIdle();
        resetAllForTesting();
    }
};

// Above the window it speaks for: the message over the informative text over OK, all within the
// window, which grows with the texts; the window speaks for its parent and takes the keyboard.
TEST_F(AlertTest, ShowsItsTextsAboveOKOverTheWindowItSpeaksFor) {
    NSApplication::sharedApplication();
    auto parent = std::make_shared<NSWindow>(CGRect{100, 100, 600, 400}, NSWindowStyleMaskTitled,
                                             NSBackingStoreType::Buffered, false);
    parent->makeKeyAndOrderFront(nullptr);
    auto alert = NSAlert::alertWithError(errorWith("Taken.", Value("Pick another.")));
    alert->beginSheetModalForWindow(parent);

    const auto& window = alert->window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->parentWindow(), parent);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isKeyWindow());
    // The alert's window is in front and inside the parent's frame.
    EXPECT_EQ(NSWindow::orderedWindows().front(), window);
    EXPECT_TRUE(contains(parent->frame(), window->frame()));
    const Shown shown = partsOf(*window);
    ASSERT_TRUE(shown.message && shown.informative && shown.ok);
    EXPECT_EQ(shown.message->stringValue(), "Taken.");
    EXPECT_EQ(shown.informative->stringValue(), "Pick another.");
    EXPECT_EQ(shown.ok->title(), "OK");
    const CGRect content = window->contentView()->bounds();
    for (const auto& view :
         {std::static_pointer_cast<NSView>(shown.message),
          std::static_pointer_cast<NSView>(shown.informative), std::static_pointer_cast<NSView>(shown.ok)})
        EXPECT_TRUE(contains(content, view->frame()));
    // Window coordinates grow upwards, so a larger minY means higher: message over informative
    // text over OK.
    EXPECT_GE(shown.message->frame().minY(), shown.informative->frame().maxY());
    EXPECT_GE(shown.informative->frame().minY(), shown.ok->frame().maxY());

    // A message too long for one line wraps, and the window grows to hold it.
    std::string words;
    // 360 characters of repeated words, far more than one line holds.
    for (int i = 0; i < 60; ++i) words += "taken ";
    auto longer = NSAlert::alertWithError(errorWith(words, {}));
    // With no window to speak for, the alert stands alone without a parent.
    longer->beginSheetModalForWindow(nullptr);
    ASSERT_NE(longer->window(), nullptr);
    EXPECT_EQ(longer->window()->parentWindow(), nullptr);
    const Shown wrapped = partsOf(*longer->window());
    ASSERT_TRUE(wrapped.message && wrapped.ok);
    // No suggestion means no informative field at all, not an empty one.
    EXPECT_EQ(wrapped.informative, nullptr);
    EXPECT_GT(wrapped.message->lines().size(), 2u);
    EXPECT_TRUE(contains(longer->window()->contentView()->bounds(), wrapped.message->frame()));
    EXPECT_GE(wrapped.message->frame().minY(), wrapped.ok->frame().maxY());
    longer->window()->close();
    window->close();
}

// OK closes the alert and gives the keyboard back to the window it spoke for; the alert lives on
// through the click and is let go at the next turn of the main queue.
TEST_F(AlertTest, OKClosesItAndItIsLetGoOnceTheClickIsOver) {
    NSApplication::sharedApplication();
    auto parent = std::make_shared<NSWindow>(CGRect{100, 100, 600, 400}, NSWindowStyleMaskTitled,
                                             NSBackingStoreType::Buffered, false);
    parent->makeKeyAndOrderFront(nullptr);
    std::weak_ptr<NSAlert> weakAlert;
    std::weak_ptr<NSWindow> weakWindow;
    CGPoint okCentre;
    {
        auto alert = NSAlert::alertWithError(errorWith("Taken.", {}));
        alert->beginSheetModalForWindow(parent);
        weakAlert = alert;
        weakWindow = alert->window();
        const Shown shown = partsOf(*alert->window());
        ASSERT_NE(shown.ok, nullptr);
        const CGRect ok = shown.ok->frame();
        okCentre = {ok.midX(), ok.midY()};
    }
    RunLoop::runUntilIdle();
    ASSERT_FALSE(weakAlert.expired()) << "an alert on screen keeps itself";

    // The click uses the OK button's centre in the alert window's coordinates, as its frame gives
    // it.
    simulate::click(weakWindow.lock(), okCentre);
    // Right after the click the window is closed but not yet freed; the release waits for the
    // queue.
    ASSERT_FALSE(weakWindow.expired());
    EXPECT_TRUE(weakWindow.lock()->isClosed());
    EXPECT_TRUE(parent->isKeyWindow());
    EXPECT_EQ(NSWindow::orderedWindows().front(), parent);
    // The next turn of the main queue lets the alert and its window go.
    RunLoop::runUntilIdle();
    EXPECT_TRUE(weakAlert.expired());
    EXPECT_TRUE(weakWindow.expired());
}

}  // namespace

// An alert speaks for its window: closed (by the window manager's close button, say), the window
// takes its alert along, and nothing is made key again.
TEST_F(AlertTest, ClosesWithTheWindowItSpeaksFor) {
    NSApplication::sharedApplication();
    auto parent = std::make_shared<NSWindow>(CGRect{100, 100, 600, 400}, NSWindowStyleMaskTitled,
                                             NSBackingStoreType::Buffered, false);
    parent->makeKeyAndOrderFront(nullptr);
    auto alert = NSAlert::alertWithError(errorWith("Taken.", {}));
    alert->beginSheetModalForWindow(parent);
    ASSERT_TRUE(alert->window()->isKeyWindow());

    // Closing the parent as its close button would also closes the alert window, and no window is
    // made key afterwards.
    parent->performSelector("performClose:", nullptr);
    EXPECT_TRUE(alert->window()->isClosed());
    EXPECT_FALSE(alert->window()->isVisible());
    EXPECT_EQ(NSWindow::keyWindow(), nullptr);
    // Closing the parent removes both windows from the order, leaving it empty.
    EXPECT_TRUE(NSWindow::orderedWindows().empty());
}
