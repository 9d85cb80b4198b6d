/*
 * Tests for session timing and engagement reporting. The first fixture drives a reporter built
 * directly over the shared persisted config; it checks the expiry boundary, extending a session,
 * the next-number rule, timeout clamping, session properties and the reporting switch. The second
 * fixture runs a whole engine in the foreground and checks what activation and resignation store.
 * It covers new sessions, session starts carried over to the next launch, the hourly engagement
 * timer, efficient engagement, caps, and calls made while inactive. Stored events, properties and
 * monitoring counts come from fixture helpers, and the clock is advanced by hand.
 */
#include <gtest/gtest.h>

#include "measurement/engine/ZDMSessionReporter.h"
#include "measurement/engine/tests/EngineFixture.h"
#include "measurement/engine/tests/ForegroundFixture.h"
#include "measurement/foundation/ZDMAlarm.h"
#include "measurement/foundation/ZDMUserAttribute.h"

namespace {

// The persisted config is created before the reporter, in declaration order, because the reporter
// is built over it.
class SessionClock : public EngineFixture {
  protected:
    std::shared_ptr<ZDMPersistedConfig> persisted_ = ZDMPersistedConfig::sharedInstance();
    std::shared_ptr<ZDMSessionReporter> reporter_ = ZDMSessionReporter::initWithPersistedConfig(persisted_);
};

TEST_F(SessionClock, ASessionExpiresStrictlyAfterTheTimeoutEitherWay) {
    // The default timeout is 1800 seconds.
    EXPECT_EQ(reporter_->timeoutSessionInterval(), 1800);
    // Expiry is judged on the distance from the last activity in either direction, strictly past
    // the timeout. 1800 seconds ago is alive and 1800.001 is expired; an activity stamped 1800
    // seconds in the future is alive, and 1801 seconds in the future is expired.
    struct Case {
        double lastActivityAgo;
        bool expired;
    } cases[] = {
        {0, false}, {1800, false}, {1800.001, true}, {-1800, false}, {-1801, true},  // clock moved back
    };
    for (const Case& c : cases) {
        persisted_->setLastSessionActivityClockTime(clock_->now() - c.lastActivityAgo);
        EXPECT_EQ(reporter_->isSessionExpired(), c.expired) << c.lastActivityAgo;
    }
}

TEST_F(SessionClock, ExtendingMovesTheActivityOnlyWithinALiveSession) {
    const double start = clock_->now();
    persisted_->setLastSessionActivityClockTime(start);
    clock_->advance(1000);
    // Inside a live session, extending moves the activity to now, start + 1000. After 1801 seconds
    // more the session has expired, and extending returns false and leaves the time as it was.
    EXPECT_TRUE(reporter_->extendSession());
    EXPECT_EQ(persisted_->lastSessionActivityClockTime(), start + 1000);
    clock_->advance(1801);
    EXPECT_FALSE(reporter_->extendSession());
    EXPECT_EQ(persisted_->lastSessionActivityClockTime(), start + 1000);
}

TEST_F(SessionClock, ANewSessionTakesTheNextNumberAndStartsItsActivityNow) {
    persisted_->setSessionNumber(4);
    persisted_->setLastSessionActivityClockTime(0);
    EXPECT_TRUE(reporter_->isSessionExpired());
    const double start = clock_->now() - 2.5;
    // The start is 2.5 seconds in the past. The number goes from 4 to 5, and the activity is
    // stamped with the current clock rather than with the start.
    reporter_->updatePropertiesForNewSessionStart(start);
    EXPECT_EQ(persisted_->sessionNumber(), 5);
    EXPECT_EQ(persisted_->lastSessionActivityClockTime(), clock_->now());
    EXPECT_FALSE(reporter_->isSessionExpired());
    // Pending until its start event is stored, whichever path starts it.
    EXPECT_EQ(persisted_->pendingSessionStart(), (Dictionary{{"_sid", Value(static_cast<int64_t>(start))},
                                                             {"_sno", Value(int64_t{5})},
                                                             {"timestamp", Value(start)}}));
}

TEST_F(SessionClock, ANegativeTimeoutIsLoggedAndTakenAsZero) {
    reporter_->setTimeoutSessionInterval(60);
    EXPECT_EQ(reporter_->timeoutSessionInterval(), 60);
    // A negative timeout is stored as 0 and counted once under 33001. With a zero timeout, any
    // elapsed time at all, even 0.001 seconds, expires the session.
    reporter_->setTimeoutSessionInterval(-5);
    EXPECT_EQ(reporter_->timeoutSessionInterval(), 0);
    EXPECT_EQ(countOf(33001), 1);
    persisted_->setLastSessionActivityClockTime(clock_->now());
    EXPECT_FALSE(reporter_->isSessionExpired()) << "no time passed";
    clock_->advance(0.001);
    EXPECT_TRUE(reporter_->isSessionExpired());
}

TEST_F(SessionClock, SessionPropertiesCarryTheStartSecondAndTheNumber) {
    persisted_->setSessionNumber(7);
    // _sid holds the whole seconds of the given timestamp, 1767225600.75 becoming 1767225600,
    // while lastSetTimestamp keeps the fraction.
    const auto sessionID = reporter_->sessionIDPropertyWithTimestamp(1767225600.75);
    ASSERT_NE(sessionID, nullptr);
    EXPECT_EQ(sessionID->origin(), "auto");
    EXPECT_EQ(sessionID->name(), "_sid");
    EXPECT_EQ(sessionID->value()->int64Value(), 1767225600);
    EXPECT_EQ(sessionID->lastSetTimestamp(), 1767225600.75);
    clock_->advance(42);
    const auto number = reporter_->sessionNumberProperty();
    ASSERT_NE(number, nullptr);
    EXPECT_EQ(number->name(), "_sno");
    EXPECT_EQ(number->value()->int64Value(), 7);
    // _sno is stamped with the current clock, 42 seconds later, not with any session start.
    EXPECT_EQ(number->lastSetTimestamp(), clock_->now());
}

TEST_F(SessionClock, ReportingIsASwitchOfItsOwn) {
    // A reporter made directly starts with reporting off.
    EXPECT_FALSE(reporter_->isReportingEnabled());
    reporter_->setReportingEnabled(true);
    EXPECT_TRUE(reporter_->isReportingEnabled());
}

}  // namespace

namespace {

// Uses the engine's own persisted config, so changes here reach the sessions the engine reports.
class ForegroundSessions : public ForegroundFixture {
  protected:
    std::shared_ptr<ZDMPersistedConfig> persisted_ = engine_->persistedConfig();
};

TEST_F(ForegroundSessions, ActivationAfterTheTimeoutStartsTheNextSession) {
    struct Case {
        double inactive;
        bool starts;
    } cases[] = {{1801, true}, {1800, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.inactive);
        // Counts and stored events add up across cases, so each check compares against this case's
        // baseline.
        const int64_t before = countOf(23078);
        storeProperty("_sid", 111);
        storeProperty("_sno", 4);
        persisted_->setSessionNumber(4);
        persisted_->setLastSessionActivityClockTime(clock_->now() - c.inactive);
        // The whole-second clock at activation is the expected _sid of a new session.
        const auto start = static_cast<int64_t>(clock_->now());
        const size_t startsBefore = stored("_s").size();

        activate();

        const auto starts = stored("_s");
        if (!c.starts) {
            EXPECT_EQ(starts.size(), startsBefore);
            EXPECT_EQ(countOf(23078), before) << "nothing removed";
            EXPECT_EQ(storedProperty("_sid"), 111);
            EXPECT_EQ(storedProperty("_sno"), 4);
        } else {
            ASSERT_EQ(starts.size(), startsBefore + 1);
            EXPECT_EQ(starts.back().origin, "auto");
            EXPECT_EQ(starts.back().integer("_sid"), start);
            EXPECT_EQ(starts.back().integer("_sno"), 5);
            // Code 23078 is counted once for each removed property.
            EXPECT_EQ(countOf(23078), before + 2) << "\"_sid\" and \"_sno\" removed first";
            EXPECT_EQ(storedProperty("_sid"), start);
            EXPECT_EQ(storedProperty("_sno"), 5);
            EXPECT_EQ(persisted_->sessionNumber(), 5);
        }
        // Deactivating lets the next case activate again from the background.
        deactivate();
    }
}

// A process that ends after its session began and before the session's start event was stored (a
// crash, a kill while the engine still starts) leaves the next launch inside that session: the next
// start logs the event, once.
TEST_F(ForegroundSessions, ASessionStartAProcessDidNotLiveToStoreIsLoggedByTheNextStart) {
    persisted_->setSessionNumber(4);
    // Past the timeout, so activating starts session 5.
    clock_->advance(1801);
    const auto start = static_cast<int64_t>(clock_->now());
    // The event waits in the facade, as while the engine starts, when the process ends.
    ZDMAnalytics::operationQueue()->setSuspended(true);
    activate();
    EXPECT_TRUE(stored("_s").empty());
    EXPECT_EQ(persisted_->sessionNumber(), 5);

    // A fresh engine, drained, stands for the next launch of the app.
    const auto nextLaunch = [&] { drain(*makeEngine(kEngineTestAppID)); };
    nextLaunch();
    auto starts = stored("_s");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].origin, "auto");
    EXPECT_EQ(starts[0].integer("_sid"), start);
    EXPECT_EQ(starts[0].integer("_sno"), 5);
    EXPECT_EQ(storedProperty("_sno"), 5);
    EXPECT_FALSE(persisted_->pendingSessionStart());

    // Nothing more, also where a process ended after storing the event and before it could say so.
    nextLaunch();
    // Sets a pending start that matches the event already stored. The following launch only clears
    // it, leaving one "_s".
    persisted_->setPendingSessionStart(Dictionary{
        {"_sid", Value(start)}, {"_sno", Value(int64_t{5})}, {"timestamp", Value(starts[0].timestamp)}});
    nextLaunch();
    EXPECT_EQ(stored("_s").size(), 1u);
    EXPECT_FALSE(persisted_->pendingSessionStart());
}

TEST_F(ForegroundSessions, NoSessionStartsWhileReportingIsOff) {
    persisted_->setLastSessionActivityClockTime(0);
    // With reporting off, an expired session is not restarted on activation.
    sessionReporter()->setReportingEnabled(false);
    const auto before = storedNamesAmong({"_s"});
    activate();
    EXPECT_EQ(storedNamesAmong({"_s"}), before);
}

TEST_F(ForegroundSessions, TheEngagementTimerReportsEachHourInFront) {
    std::vector<std::string> sequence;
    // Each firing is posted with no object.
    auto fired = NotificationCenter::defaultCenter().addObserver(
        ZDMSessionReporter::kEngagementTimerDidFireNotification, [&](const Notification& notification) {
            EXPECT_EQ(notification.object, nullptr);
            sequence.push_back("fired");
        });
    auto engagement = ZDMAnalytics::addInternalEventObserver(
        [&](const std::string&, const std::string& name, const Dictionary&) {
            if (name == "_e") sequence.push_back("_e");
        });
    activate();
    screenView({{"screen_name", Value("Spaces")}});
    // Two hours in front fire the timer twice; each firing is followed by an "_e" of 3600000 ms.
    clock_->advance(7200);
    settle();

    EXPECT_EQ(sequence, (std::vector<std::string>{"fired", "_e", "fired", "_e"}));
    const auto engagements = stored("_e");
    ASSERT_EQ(engagements.size(), 2u);
    for (const auto& event : engagements) {
        EXPECT_EQ(event.origin, "auto");
        EXPECT_EQ(event.integer("_et"), 3600000);
        EXPECT_FALSE(event.has("_fr"));
    }

    // Half a second later a screen view stores the second "_vs" but no "_e".
    clock_->advance(0.5);
    screenView({{"screen_name", Value("General")}});
    EXPECT_EQ(stored("_e").size(), 2u) << "half a second of engagement is not reported";
    EXPECT_EQ(stored("_vs").size(), 2u);
}

TEST_F(ForegroundSessions, ResigningReportsEngagementAndStopsTheTimer) {
    struct Case {
        const char* backgroundedTracking;
        std::vector<std::string> events;
    } cases[] = {{"0", {"_e"}}, {"1", {"_e", "_ab"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backgroundedTracking);
        setting("measurement.lifecycle.app_backgrounded_tracking", c.backgroundedTracking);
        activate();
        clock_->advance(90);
        const auto before = storedNamesAmong({"_e", "_ab"});

        deactivate();

        auto names = storedNamesAmong({"_e", "_ab"});
        // Drops the names stored by earlier cases, keeping only this resign's.
        names.erase(names.begin(), names.begin() + before.size());
        EXPECT_EQ(names, c.events);
        // 90 seconds in front gives 90000 ms.
        EXPECT_EQ(stored("_e").back().integer("_et"), 90000);
        if (c.events.size() == 2) {
            EXPECT_FALSE(stored("_ab").back().has("_et")) << "\"_et\" only when efficient";
        }
        // Resigning leaves the timer unscheduled, so the two hours that follow store nothing.
        EXPECT_FALSE(sessionReporter()->userEngagementTimer()->scheduledTimestamp());
        clock_->advance(7200);
        settle();
        EXPECT_EQ(storedNamesAmong({"_e", "_ab"}).size(), before.size() + names.size())
            << "the timer was cancelled";
    }
}

TEST_F(ForegroundSessions, ReportingArmsTheTimerWhileActiveAndStopsIt) {
    auto reporter = sessionReporter();
    const auto armed = [&] { return reporter->userEngagementTimer()->scheduledTimestamp().has_value(); };
    EXPECT_FALSE(armed()) << "not while inactive";
    activate();
    EXPECT_TRUE(armed());
    onWorkerQueue(*engine_, [&] { reporter->setReportingEnabled(false); });
    RunLoop::runUntilIdle();
    EXPECT_FALSE(armed()) << "the engine's thread hands the timer to the main queue";
    // Re-enabled from the test's thread while the app is active, the timer is armed again at once.
    reporter->setReportingEnabled(true);
    EXPECT_TRUE(armed());
}

// A resign logs "_e" and only then marks the activity, on the main thread. An event logged just before,
// at the same moment, may be written before the mark or after it; either way the two are judged by
// one session state (here: expired), so they share one metadata row and travel in one bundle. Events
// logged after the mark see the session alive.
TEST_F(ForegroundSessions, EventsOfOneMomentShareTheirMetadataHoweverTheWorkerQueueKeepsUp) {
    activate();
    clock_->advance(2000);  // past the session timeout, before the hourly engagement
    ZDMAnalytics::logEventWithName("cycled", std::nullopt);
    settle();  // "cycled" is written before the resign marks the activity
    deactivate();

    const auto rows = this->rows();
    const auto find = [&](const std::string& name) {
        return std::find_if(rows.rbegin(), rows.rend(),
                            [&](const StoredRow& row) { return row.name == name; });
    };
    const auto cycled = find("cycled"), engagement = find("_e");
    ASSERT_NE(cycled, rows.rend());
    ASSERT_NE(engagement, rows.rend());
    // The adjacent row IDs show "_e" was written straight after "cycled", and the equal
    // fingerprints show one metadata row.
    EXPECT_EQ(engagement->rowID, cycled->rowID + 1);
    EXPECT_EQ(engagement->fingerprint, cycled->fingerprint);
    // Judged after the resign marked the activity, the session is alive.
    onWorkerQueue(*engine_, [&] { EXPECT_FALSE(sessionReporter()->isSessionExpired()); });
}

TEST_F(ForegroundSessions, EfficientModeLeavesCoveredEngagementToTheEventsThatCarryIt) {
    setting("measurement.collection.efficient_engagement_reporting_enabled", "1");
    setting("measurement.collection.redundant_engagement_removal_enabled", "1");
    setting("measurement.lifecycle.app_backgrounded_tracking", "1");
    // The session continues, so activation stores no "_s" among the checked names.
    persisted_->setLastSessionActivityClockTime(clock_->now());  // the session goes on
    activate();
    screenView({{"screen_name", Value("Spaces")}});
    clock_->advance(5);
    screenView({{"screen_name", Value("General")}});
    clock_->advance(3);
    deactivate();
    // Efficient mode stores no "_e". The 5 seconds on the first screen go into the second "_vs",
    // and the 3 seconds on the second screen go into "_ab".
    EXPECT_EQ(storedNamesAmong({"_vs", "_e", "_ab"}), (std::vector<std::string>{"_vs", "_vs", "_ab"}));
    EXPECT_EQ(stored("_vs").back().integer("_et"), 5000);
    EXPECT_EQ(stored("_ab").back().integer("_et"), 3000);
}

TEST_F(ForegroundSessions, EngagementIsCappedAtAnHourAndNeverNegative) {
    activate();
    auto reporter = sessionReporter();
    // Cancelled so only the direct call below reports engagement.
    reporter->userEngagementTimer()->cancel();
    clock_->setWallTime(clock_->now() + 5000);  // the timer is on the monotonic clock; uptime is not
    // 5000 seconds of wall time is capped at an hour, 3600000 ms.
    EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 3600000);
    clock_->setWallTime(clock_->now() - 10);
    // With the wall clock moved back 10 seconds the elapsed time is negative; it reports 0 and
    // counts 33004 once.
    EXPECT_EQ(reporter->incurredEngagementTime(), 0);
    EXPECT_EQ(countOf(33004), 1);
}

TEST_F(ForegroundSessions, NothingIsReportedWhileTheAppIsInactive) {
    auto reporter = sessionReporter();
    const auto before = storedNamesAmong({"_e", "_s", "_ab"});
    // Inactive: no engagement is reported, and 0 is returned.
    EXPECT_EQ(reporter->logEngagementEventAndReturnTimeWithScreen(nullptr, false), 0);
    reporter->logSessionStartEvent();
    setting("measurement.lifecycle.app_backgrounded_tracking", "1");
    reporter->logAppBackgroundEvent(10);
    settle();
    EXPECT_EQ(storedNamesAmong({"_e", "_s", "_ab"}), before);
    // Each of the three calls counts its own code once, and nothing is stored.
    EXPECT_EQ(countOf(33006), 1);
    EXPECT_EQ(countOf(33005), 1);
    EXPECT_EQ(countOf(33008), 1);
}

TEST_F(ForegroundSessions, ADestroyedReporterLeavesNoTimerBehind) {
    activate();
    // A second reporter with its own timer, armed because the app is active.
    auto reporter = ZDMSessionReporter::initWithPersistedConfig(persisted_);
    reporter->setReportingEnabled(true);
    ASSERT_TRUE(reporter->userEngagementTimer()->scheduledTimestamp());
    std::weak_ptr<ZDMAlarm> timer = reporter->userEngagementTimer();
    reporter.reset();
    // Only the reporter held the timer, so resetting it frees the timer.
    EXPECT_TRUE(timer.expired());
    // The engine's timer is cancelled too, so an "_e" after two hours could only come from the
    // destroyed reporter; none is stored.
    sessionReporter()->userEngagementTimer()->cancel();
    clock_->advance(7200);
    settle();
    EXPECT_TRUE(stored("_e").empty());
}

}  // namespace
