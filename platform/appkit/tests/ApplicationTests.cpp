/*
 * Checks that the shared application announces changes of its active state through the default
 * notification center, and that it resigns when another application of the simulated desktop comes
 * to the front. Both tests work on process-wide shared instances, so each one calls
 * resetAllForTesting before it starts and again before it ends. The first test collects
 * notification names in posting order and compares the whole sequence. The second test counts
 * resign notifications while it brings other applications forward in two different ways.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/appkit/NSApplication.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/windowserver/SimulatedDesktop.h"

namespace {

// Only the changes of the active state are announced, each by the application object.
TEST(Application, AnnouncesBecomingActiveAndResigningOnlyWhenTheStateChanges) {
    resetAllForTesting();
    auto app = NSApplication::sharedApplication();
    std::vector<std::string> posted;
    auto& center = NotificationCenter::defaultCenter();
    auto record = [&](const Notification& notification) {
        // Every announcement must name the shared application as its object, not just carry the
        // right name.
        EXPECT_EQ(notification.object, app.get());
        posted.push_back(notification.name);
    };
    // All four observers feed the same record lambda, so posted keeps the names in the order they
    // were posted. The tokens are held for the whole test.
    std::vector<NotificationCenter::Token> tokens;
    for (const char* name :
         {NSApplicationWillBecomeActiveNotification, NSApplicationDidBecomeActiveNotification,
          NSApplicationWillResignActiveNotification, NSApplicationDidResignActiveNotification})
        tokens.push_back(center.addObserver(name, record));

    // A fresh application is not active yet, so deactivating it must post nothing.
    app->deactivate();
    EXPECT_TRUE(posted.empty()) << "an inactive application resigns nothing";
    app->activateIgnoringOtherApps(true);
    // The second activation changes nothing, so it adds no pair. The expected list therefore has
    // one become pair, one resign pair, then the final become pair: 2 + 0 + 2 + 2 = 6 names.
    app->activateIgnoringOtherApps(true);
    EXPECT_TRUE(app->isActive());
    app->deactivate();
    EXPECT_FALSE(app->isActive());
    app->activateIgnoringOtherApps(true);
    EXPECT_EQ(posted,
              (std::vector<std::string>{
                  NSApplicationWillBecomeActiveNotification, NSApplicationDidBecomeActiveNotification,
                  NSApplicationWillResignActiveNotification, NSApplicationDidResignActiveNotification,
                  NSApplicationWillBecomeActiveNotification, NSApplicationDidBecomeActiveNotification}));
    resetAllForTesting();
}

// Another application brought to the front of the desktop, by activation or as the front process,
// takes the active state; the application is active again once it is activated itself.
TEST(Application, ResignsWhenAnotherApplicationOfTheDesktopComesToTheFront) {
    resetAllForTesting();
    auto& desktop = SimulatedDesktop::shared();
    // The desktop is cleared before the two processes 101 and 102 are added, so only those two
    // exist.
    desktop.reset();
    desktop.addApplication(101, "Editor");
    desktop.addApplication(102, "Mail");
    auto app = NSApplication::sharedApplication();
    int resigned = 0;
    auto token = NotificationCenter::defaultCenter().addObserver(NSApplicationDidResignActiveNotification,
                                                                 [&](const Notification&) { ++resigned; });
    // The two ways another application reaches the front: activating it, or making it the front
    // process directly.
    const std::function<void()> bringOtherToFront[] = {[&] { desktop.activateApplication(101); },
                                                       [&] { desktop.setFrontProcess(102, 0); }};
    // Each round reactivates the application first, so each bring makes exactly one resign and the
    // count after the loop is 2.
    for (const auto& bring : bringOtherToFront) {
        app->activateIgnoringOtherApps(true);
        ASSERT_TRUE(app->isActive());
        bring();
        EXPECT_FALSE(app->isActive());
    }
    EXPECT_EQ(resigned, 2);
    // Process 103 was never added to the desktop, so activating it must not take the active state.
    desktop.activateApplication(103);
    EXPECT_EQ(resigned, 2) << "an application the desktop does not have comes to no front";
    app->activateIgnoringOtherApps(true);
    EXPECT_TRUE(app->isActive());
    // The observer is removed before the resets, so later desktop changes are not counted.
    NotificationCenter::defaultCenter().removeObserver(token);
    desktop.reset();
    resetAllForTesting();
}

}  // namespace
