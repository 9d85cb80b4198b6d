/*
 * Tests the session and user-id histories under a manual clock. relaunch() drops the shared
 * instances so that the next call reloads the store as a new run would. Moments are made by
 * advancing the clock by whole or fractional seconds and are traced against the strictly-earlier
 * lookup. A relaunch stays in one process, so every entry made across relaunches carries the same
 * run identity.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "DudIzizoz/Internals/Context/DIZArchiverUtil.h"
#include "DudIzizoz/Internals/Context/DIZSessionContext.h"
#include "DudIzizoz/Internals/Context/DIZUserIdContext.h"
#include "DudIzizoz/Internals/Util/DIZDudIzizozUserDefaults.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/testing/TestHome.h"

namespace {

class DIZContextTest : public ::testing::Test {
  protected:
    TestHome home{DIZHostBundle()};
    // Date::now() follows this clock, so the timestamps below move only by the advances.
    ScopedManualClock clock;

    // Runs before any context in the test body reads its stored history.
    DIZContextTest() { DIZArchiverUtil::addAllowedDudIzizozModuleClasses(); }
    ~DIZContextTest() override { resetAllForTesting(); }

    static Date now() { return Date::now(); }
    // A new process run: the next sharedInstance reads the stored history.
    static void relaunch() { resetAllForTesting(); }
};

TEST_F(DIZContextTest, SessionIdAtAPastMomentComesFromTheRunItBelongsTo) {
    DIZSessionContext::sharedInstance();
    // Taking the first launch as time 0: S0 is set at 10 and replaced by S0b at 20, the second
    // launch is at 120, and S1 is set at 130.
    clock->advance(10);
    DIZSessionContext::sharedInstance()->setSessionId("S0");
    Date firstRunSession = now();
    clock->advance(10);
    DIZSessionContext::sharedInstance()->setSessionId("S0b");  // same run: replaces the entry
    Date secondSessionOfFirstRun = now();

    relaunch();
    clock->advance(100);
    auto context = DIZSessionContext::sharedInstance();
    Date launch = now();
    clock->advance(10);
    context->setSessionId("S1");
    Date set = now();

    EXPECT_EQ(context->sessionHistory().size(), 2u);
    EXPECT_EQ(context->sessionIdAt(set.addingTimeInterval(1)), "S1");
    // At 125 the newest entry (130) is not earlier, so the first run's entry at 20 answers.
    EXPECT_EQ(context->sessionIdAt(launch.addingTimeInterval(5)), "S0b");
    EXPECT_EQ(context->sessionIdAt(set), "S0b") << "an entry does not match its own timestamp";
    // 20 is not strictly before 20, and the entry once stamped 10 now carries 20, so neither
    // earlier moment finds anything.
    EXPECT_EQ(context->sessionIdAt(secondSessionOfFirstRun), std::nullopt);
    EXPECT_EQ(context->sessionIdAt(firstRunSession), std::nullopt);

    context->clearSessionHistoryAndKeepCurrentSession(false);
    EXPECT_TRUE(context->sessionHistory().empty());
    EXPECT_EQ(context->sessionIdAt(set.addingTimeInterval(1)), std::nullopt);
    EXPECT_EQ(context->sessionId(), "S1");
    // The emptied history skips the pop and gets this run's entry back alone.
    context->setSessionId("S2");
    EXPECT_EQ(context->sessionHistory().size(), 1u);

    relaunch();
    EXPECT_EQ(DIZSessionContext::sharedInstance()->sessionHistory().size(), 2u) << "stored, plus the new run";
}

// A moment of an earlier run that this run's entries postdate only by a fraction of a second (a
// crash time known to the second) is answered from the earlier run.
TEST_F(DIZContextTest, AMomentOfAnEarlierRunIsNeverAnsweredFromThisRun) {
    DIZSessionContext::sharedInstance()->setSessionId("S0");
    DIZUserIdContext::sharedInstance()->setUserId("c:first");
    // The first run's entries are stamped at 0 and the second run's at 0.5, both before the moment
    // at 0.999.
    const Date moment = now().addingTimeInterval(0.999);
    relaunch();
    clock->advance(0.5);
    auto sessions = DIZSessionContext::sharedInstance();
    auto users = DIZUserIdContext::sharedInstance();
    sessions->setSessionId("S1");
    users->setUserId("c:second");

    // The plain lookup answers from this run's entries at 0.5; leaving them out reaches the first
    // run's entries at 0.
    EXPECT_EQ(sessions->sessionIdAt(moment), "S1");
    EXPECT_EQ(users->userIdAt(moment), "c:second");
    EXPECT_EQ(sessions->sessionIdOfEarlierRunAt(moment), "S0");
    EXPECT_EQ(users->userIdOfEarlierRunAt(moment), "c:first");

    sessions->clearSessionHistoryAndKeepCurrentSession(true);
    users->clearUserIdHistory();
    EXPECT_EQ(sessions->sessionIdOfEarlierRunAt(moment), std::nullopt) << "only this run's entry is left";
    EXPECT_EQ(users->userIdOfEarlierRunAt(moment), std::nullopt);
}

// Each entry keeps the run it belongs to (stored with it); a run the history does not know is
// answered by its time, as before.
TEST_F(DIZContextTest, EntriesKeepTheirRunAndAnUnknownRunIsAnsweredByTime) {
    DIZSessionContext::sharedInstance()->setSessionId("S0");
    DIZUserIdContext::sharedInstance()->setUserId("c:first");
    const Date moment = now().addingTimeInterval(0.999);
    relaunch();
    // Cached for the process, so it equals the identity the first entry was stored with before the
    // relaunch.
    const auto run = DIZRunIdentity::current();
    ASSERT_TRUE(run);
    EXPECT_EQ(run->processId, getpid());
    const auto stored = DIZSessionContext::sharedInstance()->sessionHistory();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored.front().run(), run) << "read back from the store";
    EXPECT_EQ(DIZUserIdContext::sharedInstance()->userIdHistory().front().run(), run);

    // Every entry here holds this run, and DIZEntryOfRun would answer with this run's entry, which
    // has no session id. An unknown run forces the time fallback, which gives S0.
    const DIZRunIdentity unknown{run->processId + 1, run->startTime};
    EXPECT_EQ(DIZSessionContext::sharedInstance()->sessionIdOfRun(unknown, moment), "S0");
    EXPECT_EQ(DIZUserIdContext::sharedInstance()->userIdOfRun(std::nullopt, moment), "c:first");
}

TEST_F(DIZContextTest, UnreadableHistoryStartsEmpty) {
    DIZLogCapture capture;
    // One value is undecodable data and the other is not data at all. Both load as an empty
    // history plus this run's entry.
    DIZDudIzizozUserDefaults::shared()->setObject(Value(dataFromString("garbage")), "SessionIdHistory");
    DIZDudIzizozUserDefaults::shared()->setObject(Value("not even data"), "UserIdHistory");
    EXPECT_EQ(DIZSessionContext::sharedInstance()->sessionHistory().size(), 1u);
    EXPECT_EQ(DIZUserIdContext::sharedInstance()->userIdHistory().size(), 1u);
    EXPECT_TRUE(capture.contains("0 session(s) in the history."));
    EXPECT_TRUE(capture.find("0 userId(s) in the history."));
}

struct RecordingUserIdDelegate : DIZUserIdContextDelegate {
    std::vector<std::optional<std::string>> updates;
    void userIdContext(DIZUserIdContext&, const std::optional<std::string>& userId) override {
        updates.push_back(userId);
    }
};

TEST_F(DIZContextTest, UserIdChangesAreStoredAndAnnouncedOnlyWhenDifferent) {
    auto context = DIZUserIdContext::sharedInstance();
    auto delegate = std::make_shared<RecordingUserIdDelegate>();
    context->addDelegate(delegate);
    context->addDelegate(delegate);  // a member of the table once
    auto stored = [] { return DIZDudIzizozUserDefaults::shared()->objectForKey("UserIdHistory"); };
    ASSERT_TRUE(stored()) << "the launch entry is stored at once";

    clock->advance(5);
    context->setUserId("alice");
    Date set = now();
    auto afterAlice = stored();
    clock->advance(5);
    context->setUserId("alice");
    EXPECT_EQ(stored(), afterAlice) << "an equal id writes nothing";
    context->setUserId(std::nullopt);
    context->setUserId(std::nullopt);
    // Only two updates: the repeated "alice" and the second nullopt are dropped, and the double
    // add did not double the calls.
    EXPECT_EQ(delegate->updates, (std::vector<std::optional<std::string>>{"alice", std::nullopt}));

    clock->advance(5);
    context->setUserId("bob");
    // Alice was set at 5, and the only entry, this run's, now says bob at 15, so nothing is
    // earlier than 6.
    EXPECT_EQ(context->userIdAt(set.addingTimeInterval(1)), std::nullopt)
        << "the same run's entry was replaced";
    EXPECT_EQ(context->userIdAt(now().addingTimeInterval(1)), "bob");

    relaunch();
    auto next = DIZUserIdContext::sharedInstance();
    clock->advance(5);
    // The new run's entry, stamped at the relaunch, is earlier than now and so answers.
    EXPECT_EQ(next->userIdAt(now()), std::nullopt) << "the new run's entry holds no id yet";
    EXPECT_EQ(next->userIdHistory().size(), 2u);
    EXPECT_EQ(next->userIdHistory().front().userId(), "bob");
    next->clearUserIdHistory();
    EXPECT_EQ(next->userIdHistory().size(), 1u);
}

TEST(DIZUserIdRulesTest, LengthPrefixAndEmptyIds) {
    DIZLogCapture capture;
    EXPECT_TRUE(DIZUserIdContext::isUserIdValidForDudIzizoz(std::string(256, 'u')));
    // The limit counts UTF-16 units, and each ASCII 'u' is one unit.
    EXPECT_FALSE(DIZUserIdContext::isUserIdValidForDudIzizoz(std::string(257, 'u')));
    EXPECT_TRUE(DIZUserIdContext::isUserIdValidForDudIzizoz(std::nullopt));
    EXPECT_TRUE(capture.contains("userId is limited to 256 characters."));

    struct Case {
        std::optional<std::string> userId;
        bool valid;
        std::optional<std::string> prefixed;
    } cases[] = {
        {std::nullopt, true, std::nullopt},
        {"alice", true, "c:alice"},
        {"c:alice", true, "c:alice"},
        {"", false, "c:"},
        {"c:", false, "c:"},
        {"x:alice", false, "x:alice"},
        {":alice", false, ":alice"},
    };
    // Prefixing never validates: "" and "c:" fail validation yet still prefix to "c:", and ids
    // already holding ':' pass through.
    for (const auto& c : cases) {
        EXPECT_EQ(DIZUserIdContext::isUserIdValidForDidOzodozuda(c.userId), c.valid)
            << c.userId.value_or("nil");
        EXPECT_EQ(DIZUserIdContext::prefixedUserIdFromUserId(c.userId), c.prefixed)
            << c.userId.value_or("nil");
    }
    EXPECT_TRUE(capture.contains("userId must not be empty."));
    EXPECT_TRUE(capture.contains("userId prefix must be 'c', 'x' is not supported."));
}

}  // namespace
