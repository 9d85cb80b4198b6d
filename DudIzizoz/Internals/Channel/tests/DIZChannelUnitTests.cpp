/*
 * Drives the channel unit end to end against the local log server. It checks when a unit sends (at
 * once, on its timer, or from a persisted start time), how many batches it keeps in flight, what
 * each answer status does to the stored logs, and what each delegate hears of a log. Several tests
 * start this same test binary again as a child process, picked out by test name and environment
 * variables, so that another process can hold "Logs.sqlite" or a client can end mid-work. The
 * child tests skip themselves in a normal run. Time moves only through the fixture's manual clock,
 * and the tests wait only for the network or for the group's queue.
 */
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "DudIzizoz/Internals/Channel/tests/DIZChannelTesting.h"
#include "DudIzizoz/Internals/Context/DIZDeviceTracker.h"
#include "DudIzizoz/Internals/Ingestion/DIZDudIzizozIngestion.h"
#include "DudIzizoz/Internals/Storage/tests/SQLiteTestSupport.h"
#include "DudIzizoz/Internals/Storage/tests/SmallDiskHome.h"
#include "DudIzizoz/Internals/Util/DIZDudIzizozUserDefaults.h"
#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/testing/EndAtTheNotingCommit.h"
#include "platform/foundation/testing/ShortBusyWait.h"
#include "testing/ChildProcess.h"
#include "testing/EnvironmentOverride.h"
#include "testing/SmallBlockFileSystem.h"
#include "testing/StoreHeldByAnotherProcess.h"

namespace diz_channel_test {
namespace {

// Gives the number of logs in each upload, in arrival order, so a test can check how the unit cut
// the stream into batches.
std::vector<size_t> uploadSizes(DIZLogServer& server) {
    std::vector<size_t> sizes;
    for (const auto& upload : server.received()) sizes.push_back(upload.size());
    return sizes;
}

// "log-0", "log-1", ... cut into batches of the given sizes.
std::vector<std::vector<std::string>> batchesOf(const std::vector<size_t>& sizes) {
    std::vector<std::vector<std::string>> batches;
    // `first` carries over from one size to the next, so sizes {50, 49} give log-0..log-49 and
    // then log-50..log-98, the same names that `enqueue` gave the logs.
    size_t first = 0;
    for (size_t size : sizes) {
        batches.push_back(names("log-", first, size));
        first += size;
    }
    return batches;
}

// One row of the send decision: the unit's interval and batch limit, how many logs go in, and how
// many willSend callbacks come before the clock moves. It also holds how long the timer must run
// before the rest goes and the expected upload sizes.
struct SendCase {
    const char* name;
    uint64_t flushInterval;
    uint64_t batchSizeLimit;
    size_t logs;
    size_t sentAtOnce;
    double timerSeconds;  // 0: no timer is left running
    std::vector<size_t> uploads;
};

class DIZChannelSendDecisionTest : public DIZChannelTest, public ::testing::WithParamInterface<SendCase> {};

TEST_P(DIZChannelSendDecisionTest, SendsAtOnceOrWhenTheTimerFires) {
    // The clock stops half a second short of the timer to show that nothing more goes early, then
    // moves the last half second so the timer fires. After that every log must have had its
    // willSend.
    const SendCase& c = GetParam();
    auto unit = addUnit(c.flushInterval, c.batchSizeLimit);
    enqueue(*unit, names("log-", 0, c.logs));
    EXPECT_EQ(recorder->count("willSend"), c.sentAtOnce);
    if (c.timerSeconds > 0) {
        clock->advance(c.timerSeconds - 0.5);
        EXPECT_EQ(recorder->count("willSend"), c.sentAtOnce);
        clock->advance(0.5);
    }
    EXPECT_EQ(recorder->count("willSend"), c.logs);
    // Arrival at the server is not enough: waitUntilAnswered then waits until the unit has handled
    // every response, so the store is read after the deletions.
    ASSERT_TRUE(server.waitForUploads(c.uploads.size()));
    ASSERT_TRUE(waitUntilAnswered(unit));
    // Each batch keeps the order of its logs, but batches in flight together may arrive in any order.
    EXPECT_THAT(server.received(), ::testing::UnorderedElementsAreArray(batchesOf(c.uploads)));
    // Every batch here got the server's default 200 answer, so nothing may stay stored.
    EXPECT_TRUE(storedNames().empty());
}

// Each row gives interval, limit, logs, sent at once, timer and uploads. With six seconds and a
// limit of 50, the fiftieth log goes at once, while 49 wait the full six seconds. A ten-second
// unit waits for its timer even with 50 logs. Interval zero sends each of three logs in its own
// upload, giving {1, 1, 1]. An interval of one with a one-log limit still waits one second.
INSTANTIATE_TEST_SUITE_P(
    Intervals, DIZChannelSendDecisionTest,
    ::testing::Values(SendCase{"TheFiftiethLogOfASixSecondUnitGoesAtOnce", 6, 50, 50, 50, 0, {50}},
                      SendCase{"FortyNineLogsWaitForTheSixSecondTimer", 6, 50, 49, 0, 6, {49}},
                      SendCase{"AnyOtherIntervalIgnoresTheBatchSize", 10, 50, 50, 0, 10, {50}},
                      SendCase{"IntervalZeroSendsEveryLogAtOnce", 0, 50, 3, 3, 0, {1, 1, 1}},
                      SendCase{"IntervalOneRunsATimerEvenForAFullBatch", 1, 1, 1, 0, 1, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DIZChannelChild, HoldsTheStore) {
    // The entry point that StoreHeldByAnotherProcess starts under this test's name. In an ordinary
    // run holdStoreForParent reports false and the test is skipped.
    if (!store_held::holdStoreForParent()) GTEST_SKIP() << "runs as a child process only";
}

// Another program holds "Logs.sqlite" past the store's wait when the collector answers 2xx and
// while new logs arrive: the collector receives every log exactly once, and nothing is dropped.
TEST_F(DIZChannelTest, EveryLogReachesTheCollectorOnceWhileAnotherProgramHoldsTheStore) {
    ShortBusyWait shortWait;
    // A batch limit of five makes each group of five names one upload, so each round's logs go at
    // once without a timer.
    const auto unit = addUnit(kDIZDefaultFlushInterval, 5);
    const auto file = dynamic_cast<DIZLogDBStorage&>(*group->storage()).dbFileURL();
    std::vector<std::string> expected;
    // Two rounds, one for each way of holding the store. The integer of the hold goes into the
    // names, so the rounds stay apart in `expected`.
    for (const auto hold : {store_held::Hold::WriteLock, store_held::Hold::SnapshotWhileCheckpointing}) {
        const std::string round = std::to_string(int(hold));
        SCOPED_TRACE(round);
        const auto delivered = names("delivered" + round + "-", 0, 5);
        const auto whileHeld = names("whileHeld" + round + "-", 0, 5);
        const auto after = names("after" + round + "-", 0, 5);
        // The server keeps the `delivered` upload unanswered, so its 2xx arrives only after the
        // other process holds the store. The unit must then retire a delivered batch in a store it
        // cannot write.
        server.hold();
        enqueue(*unit, delivered);
        {
            // The hold ends when `other` goes out of scope at the closing brace, so `after` is
            // enqueued into a free store.
            store_held::StoreHeldByAnotherProcess other("DIZChannelChild.HoldsTheStore", file, hold);
            ASSERT_TRUE(other.held());
            server.release();
            ASSERT_TRUE(waitUntilAnswered(unit));
            enqueue(*unit, whileHeld);
            ASSERT_TRUE(waitUntilAnswered(unit));
            // Logs that come in while the store is held still go out: no failure callback may
            // appear.
            EXPECT_EQ(recorder->count("failed "), 0u);
        }
        enqueue(*unit, after);
        ASSERT_TRUE(waitUntilAnswered(unit));
        for (const auto* part : {&delivered, &whileHeld, &after})
            expected.insert(expected.end(), part->begin(), part->end());
        // `expected` grows across the rounds and is compared in order, so a log sent twice or left
        // out in either round shows here.
        EXPECT_EQ(server.allReceivedNames(), expected);
        EXPECT_TRUE(storedNames().empty());
    }
    // The next launch has nothing left to send.
    relaunchAndSendWhatIsLeft(5);
    EXPECT_EQ(server.allReceivedNames(), expected);
}

// The store's file system fills just before the collector's 2xx answers and is freed 30 s later:
// no delivered log is sent again, then or after a restart, and every log arrives once.
TEST_F(DIZChannelTest, AFullDiskAtADeliverySendsNoDeliveredLogAgain) {
    const SmallDiskHome smallHome(home.path());
    const SmallBlockFileSystem& small = smallHome.disk;
    if (!small.unavailable.empty()) GTEST_SKIP() << small.unavailable;
    // The group from SetUp opened its store before the small disk existed, so it is restarted over
    // the home as it is named now.
    restartGroup();
    const auto unit = addUnit(kDIZDefaultFlushInterval, 5);
    const auto delivered = names("delivered-", 0, 10);
    server.hold();
    enqueue(*unit, delivered);
    // Ten logs at a limit of five make two uploads. Both reach the server, unanswered, before the
    // disk fills.
    ASSERT_TRUE(server.waitForUploads(2));
    // Fills the small file system so not one block is left when the 2xx answers come.
    small.fillLeaving(0);
    server.release();
    ASSERT_TRUE(waitUntilAnswered(unit));
    // The test expects all ten delivered rows to be noted as pending deletions on the queue
    // instead of staying sendable.
    EXPECT_EQ(onQueue([&] {
                  return dynamic_cast<DIZLogDBStorage&>(*group->storage()).pendingDeletionIds();
              }).size(),
              10u);
    // One second at a time, so each retry or timer that falls due in those thirty seconds runs at
    // its own second rather than in one jump.
    for (int second = 0; second < 30; ++second) clock->advance(1);
    std::filesystem::remove(small.path() / "filler");

    const auto after = names("after-", 0, 5);
    enqueue(*unit, after);
    // The third upload is `after` alone: the ten delivered logs must not come back.
    ASSERT_TRUE(server.waitForUploads(3));
    ASSERT_TRUE(waitUntilAnswered(unit));
    std::vector<std::string> expected = delivered;
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_THAT(server.allReceivedNames(), ::testing::UnorderedElementsAreArray(expected));
    EXPECT_TRUE(storedNames().empty());

    relaunchAndSendWhatIsLeft(5);
    // Still three uploads after a new launch over the same files, so no delivered row was left to
    // send.
    EXPECT_EQ(server.received().size(), 3u);
}

// The store's file system is full when a burst of logs comes, with earlier logs stored and their
// upload unanswered, and is freed later: the burst is kept, not dropped, and every log reaches the
// collector exactly once, then and after a restart; no stored log is evicted for the full disk.
TEST_F(DIZChannelTest, AFullDiskAtABurstOfSavesLosesNoLogAndSendsNoneTwice) {
    const SmallDiskHome smallHome(home.path());
    const SmallBlockFileSystem& small = smallHome.disk;
    if (!small.unavailable.empty()) GTEST_SKIP() << small.unavailable;
    restartGroup();
    const auto unit = addUnit(kDIZDefaultFlushInterval, 5);
    const auto stored = names("stored-", 0, 5);
    const auto burst = names("burst-", 0, 10);
    server.hold();
    enqueue(*unit, stored);
    // The first five are stored and their upload is at the server unanswered before the disk is
    // filled.
    ASSERT_TRUE(server.waitForUploads(1));
    small.fillLeaving(0);
    enqueue(*unit, burst);
    // The whole burst is held outside the store while the disk is full, not dropped.
    EXPECT_EQ(onQueue([&] { return dynamic_cast<DIZLogDBStorage&>(*group->storage()).heldLogCount(); }),
              burst.size());
    // Nothing is reported as failed while the logs are held.
    EXPECT_EQ(recorder->count("failed "), 0u);
    for (int second = 0; second < 30; ++second) clock->advance(1);
    std::filesystem::remove(small.path() / "filler");
    // Once the filler is gone, one retry pace lets the held logs and deletions be written.
    clock->advance(PendingRowDeletions::kRetryPaceSeconds);

    const auto after = names("after-", 0, 5);
    enqueue(*unit, after);
    // By the time `after` is enqueued, nothing is held any more.
    EXPECT_EQ(onQueue([&] { return dynamic_cast<DIZLogDBStorage&>(*group->storage()).heldLogCount(); }), 0u);
    server.release();
    // Four uploads: five stored, then ten of the burst in two batches of five, then five more, as
    // 1 + 2 + 1.
    ASSERT_TRUE(server.waitForUploads(4));
    ASSERT_TRUE(waitUntilAnswered(unit));
    std::vector<std::string> expected = stored;
    for (const auto* part : {&burst, &after}) expected.insert(expected.end(), part->begin(), part->end());
    EXPECT_THAT(server.allReceivedNames(), ::testing::UnorderedElementsAreArray(expected));
    EXPECT_TRUE(storedNames().empty());

    relaunchAndSendWhatIsLeft(5);
    // A relaunch adds no fifth upload.
    EXPECT_EQ(server.received().size(), 4u);
}

// A suite of its own so that the child tests can be started by name, as
// "DIZChannelEndingChild.<test>", through spawnThisTestBinary.
class DIZChannelEndingChild : public DIZChannelTest {};

// Runs only as the child of LogsKeptWhileTheStoreIsHeldReachTheCollectorAfterTheProcessEnds: in the
// home it is given, a client whose store another program holds and whose collector answers 503
// takes logs, sends what it can, and ends as it is told: as the agent ends (its queue finishes
// before the exit), by a crash (an abort), or killed once it says the logs are taken.
TEST_F(DIZChannelEndingChild, KeepsLogsWhileTheStoreIsHeldAndEnds) {
    const char* childHome = std::getenv("DIZ_CHANNEL_CHILD_HOME");
    const char* collector = std::getenv("DIZ_CHANNEL_CHILD_COLLECTOR");
    const char* end = std::getenv("DIZ_CHANNEL_CHILD_END");
    // The parent sets all three variables. Without them this is an ordinary run and the test
    // skips.
    if (!childHome || !collector || !end) GTEST_SKIP() << "runs as a child process only";
    ShortBusyWait shortWait;
    // The fixture's group closes its store in its own home first. The group started next, with
    // QUORVANE_HOME overridden, works in the parent's home and sends to the parent's server.
    stopGroup();
    EnvironmentOverride environment;
    environment.set("QUORVANE_HOME", childHome);
    startGroup(collector);
    const auto unit = addUnit(kDIZDefaultFlushInterval, 5);
    enqueue(*unit, names("kept-", 0, 7));
    // The 503 answers, retried at once, free every batch slot. All seven logs are then held
    // outside the store that the parent's other process holds.
    ASSERT_TRUE(eventually([&] { return onQueue([&] { return unit->pendingBatchIds().empty(); }); }));
    ASSERT_EQ(onQueue([&] { return dynamic_cast<DIZLogDBStorage&>(*group->storage()).heldLogCount(); }), 7u);
    // `abort` ends by a crash. `kill` leaves the "kept" file as the signal to the parent and
    // sleeps until SIGKILL comes. Any other value goes on to the normal exit.
    if (std::string(end) == "abort") std::abort();
    if (std::string(end) == "kill") {
        std::ofstream(std::filesystem::path(childHome) / "kept") << "kept";
        while (true) ::pause();
    }
    // The exit path runs writeBackLongLog on the group's queue and then returns, so the parent
    // sees exit status 0.
    onQueue([&] { return group->storage()->writeBackLongLog(); });
}

// The collector answers 503 and another program holds the store while the client takes logs: they
// are kept, and the process ends before the store is free, however it ends. The next launch finds
// them and the collector receives each once.
class DIZChannelEndTest : public DIZChannelTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(DIZChannelEndTest, LogsKeptWhileTheStoreIsHeldReachTheCollectorAfterTheProcessEnds) {
    const std::string end = GetParam();
    // Read on the queue, where the store opened.
    const auto file = onQueue([&] { return dynamic_cast<DIZLogDBStorage&>(*group->storage()).dbFileURL(); });
    ASSERT_FALSE(file.empty());
    // The parent's own group lets the store go before the child and the holder use it.
    stopGroup();
    // A 503 with retryAtOnce makes the child's sends fail at once instead of after the HTTP
    // client's delays.
    server.script({{503, true}});
    {
        store_held::StoreHeldByAnotherProcess other("DIZChannelChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        const pid_t child = spawnThisTestBinary(
            "DIZChannelEndingChild.KeepsLogsWhileTheStoreIsHeldAndEnds",
            {.environment = {"DIZ_CHANNEL_CHILD_HOME=" + home.path().string(),
                             "DIZ_CHANNEL_CHILD_COLLECTOR=" + server.url(), "DIZ_CHANNEL_CHILD_END=" + end},
             .quiet = true});
        ASSERT_GT(child, 0);
        if (end == "kill") {
            // SIGKILL is sent only after the child has written "kept", so it dies after taking the
            // logs.
            ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home.path() / "kept"); }));
            ::kill(child, SIGKILL);
        }
        // The exit status must match the way the child was told to end: status 0 for `exit`,
        // otherwise SIGKILL or SIGABRT.
        const auto status = waitForChild(child);
        ASSERT_TRUE(status);
        if (end == "exit") {
            ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == (end == "kill" ? SIGKILL : SIGABRT))
                << *status;
        }
    }
    // The uploads the child made are the ones answered 503. Later uploads are counted from this
    // point.
    const size_t refused = server.received().size();
    ASSERT_GT(refused, 0u) << "the kept logs were sent from memory";
    server.script({{200}});

    // A new launch in the same home. Once a flush interval has passed, the seven kept logs go as 5
    // + 2, hence refused + 2 uploads.
    startGroup();
    const auto unit = addUnit(kDIZDefaultFlushInterval, 5);
    clock->advance(kDIZDefaultFlushInterval);
    ASSERT_TRUE(server.waitForUploads(refused + 2));
    ASSERT_TRUE(waitUntilAnswered(unit));
    std::vector<std::string> delivered;
    const auto uploads = server.received();
    // Only the uploads made after the restart count as delivered.
    for (size_t i = refused; i < uploads.size(); ++i)
        delivered.insert(delivered.end(), uploads[i].begin(), uploads[i].end());
    EXPECT_THAT(delivered, ::testing::UnorderedElementsAreArray(names("kept-", 0, 7)));
    EXPECT_TRUE(storedNames().empty());
    // The records kept beside the store must be gone once every log is delivered.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".held-records"));
}

// The three ways the child can end: a normal exit, an abort, or SIGKILL.
INSTANTIATE_TEST_SUITE_P(Ends, DIZChannelEndTest, ::testing::Values("exit", "abort", "kill"));

// The exit status of a child that ends as the commit that stores its kept logs is written.
constexpr int kEndedAfterTheCommit = 42;

// Runs only as the child of KeptLogsStoredByALaunchThatEndedBeforeStrikingThemReachTheCollectorOnce:
// in the home it is given, a client whose store another program holds takes logs and keeps them,
// then, once the parent lets the store go, stores them and ends as that commit is written, before it
// could strike their records.
TEST_F(DIZChannelEndingChild, StoresKeptLogsAndEndsBeforeStrikingThem) {
    const char* childHome = std::getenv("DIZ_CHANNEL_CHILD_HOME");
    const char* kept = std::getenv("DIZ_CHANNEL_CHILD_KEPT");
    // Both paths come from the parent. Without them this is an ordinary run and the test skips.
    if (!childHome || !kept) GTEST_SKIP() << "runs as a child process only";
    ShortBusyWait shortWait;
    stopGroup();
    EnvironmentOverride environment;
    environment.set("QUORVANE_HOME", childHome);
    // Armed before the group starts, so the process ends with kEndedAfterTheCommit at the commit
    // that notes a held record. The parent checks for that exact status.
    endAtTheCommitThatNotesAHeldRecord(kEndedAfterTheCommit);
    startGroup();
    // With a limit of 50 and a clock that never moves, the 20 logs are never sent from this
    // process.
    const auto unit = addUnit(kDIZDefaultFlushInterval, 50);
    enqueue(*unit, names("kept-", 0, 20));
    auto& storage = dynamic_cast<DIZLogDBStorage&>(*group->storage());
    // All 20 are held, since the parent's other process holds the store.
    ASSERT_EQ(onQueue([&] { return storage.heldLogCount(); }), 20u);
    // The file tells the parent that the logs are taken, so it can let the store go.
    std::ofstream(kept) << "kept";
    // Keeps the queue reading the store for about a minute (6000 × 10 ms) after the parent lets
    // go. If the armed commit never ends the process, _Exit(6) gives a status the parent rejects.
    for (int i = 0; i < 6000; ++i) {
        onQueue([&] { return storage.countLogs(); });
        ::usleep(10000);
    }
    std::_Exit(6);
}

// A launch stored the logs it kept and ended before it struck their records; the next launch finds
// the store held by another program and sends what it has: the collector receives each log once,
// and nothing more once the store is free.
class DIZChannelHeldAtLaunchTest : public DIZChannelTest,
                                   public ::testing::WithParamInterface<store_held::Hold> {};

TEST_P(DIZChannelHeldAtLaunchTest, KeptLogsStoredByALaunchThatEndedBeforeStrikingThemReachTheCollectorOnce) {
    ShortBusyWait shortWait;
    const auto file = onQueue([&] { return dynamic_cast<DIZLogDBStorage&>(*group->storage()).dbFileURL(); });
    // The parent's group closes its store before the child opens it.
    stopGroup();
    {
        store_held::StoreHeldByAnotherProcess other("DIZChannelChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        const auto kept = home.path() / "kept";
        const pid_t child =
            spawnThisTestBinary("DIZChannelEndingChild.StoresKeptLogsAndEndsBeforeStrikingThem",
                                {.environment = {"DIZ_CHANNEL_CHILD_HOME=" + home.path().string(),
                                                 "DIZ_CHANNEL_CHILD_KEPT=" + kept.string()},
                                 .quiet = true});
        ASSERT_GT(child, 0);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(kept); }));
        // Letting the store go is what lets the child store its kept logs and end at that commit.
        ASSERT_TRUE(other.release());
        const auto status = waitForChild(child);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == kEndedAfterTheCommit)
            << "status " << status.value_or(-1);
    }
    {
        // A second hold of the parameter's kind, taken before the new launch opens the store.
        store_held::StoreHeldByAnotherProcess other("DIZChannelChild.HoldsTheStore", file, GetParam());
        ASSERT_TRUE(other.held());
        startGroup();
        const auto unit = addUnit(kDIZDefaultFlushInterval, 50);
        clock->advance(kDIZDefaultFlushInterval);
        // One upload: 20 logs stay under the limit of 50 and go when the flush interval passes.
        ASSERT_TRUE(server.waitForUploads(1));
        ASSERT_TRUE(waitUntilAnswered(unit));
        // Each kept log arrives once and in order, though the store is held again.
        EXPECT_EQ(server.allReceivedNames(), names("kept-", 0, 20));
        ASSERT_TRUE(other.release());
    }
    // A later launch over a free store sends nothing more.
    relaunchAndSendWhatIsLeft(50);
    EXPECT_EQ(server.allReceivedNames(), names("kept-", 0, 20));
    EXPECT_TRUE(storedNames().empty());
    // The records kept beside the store must be gone.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".held-records"));
}

INSTANTIATE_TEST_SUITE_P(HeldBy, DIZChannelHeldAtLaunchTest,
                         ::testing::Values(store_held::Hold::WriteLock,
                                           store_held::Hold::SnapshotWhileCheckpointing));

// A log is complete (a crash buffer may let it go) once it is on the disk: at once while the store
// is held, as the records beside it take it; only once it is stored when no place beside the store
// can take it either.
TEST_F(DIZChannelTest, ALogIsCompleteOnlyOnceItIsOnTheDisk) {
    ShortBusyWait shortWait;
    const auto file = onQueue([&] { return dynamic_cast<DIZLogDBStorage&>(*group->storage()).dbFileURL(); });
    // The server holds every upload, so no log of either round is deleted after sending.
    server.hold();
    // First round: the records beside the store can take the log. Second round: every place beside
    // it is taken.
    for (const bool placeBeside : {true, false}) {
        SCOPED_TRACE(placeBeside ? "records beside the store" : "no place beside the store");
        stopGroup();
        if (!placeBeside) {
            // Places run from 1 to HeldRecords::kPlaces. Place 1 has no suffix ".held-records" and
            // place 2 is ".held-records-2". A directory in each place leaves the store no place
            // beside it.
            for (int place = 1; place <= HeldRecords::kPlaces; ++place)
                std::filesystem::create_directories(file.string() + ".held-records" +
                                                    (place == 1 ? "" : "-" + std::to_string(place)));
        }
        startGroup();
        const auto unit = addUnit(kDIZDefaultFlushInterval, 50);
        const std::string name = placeBeside ? "beside" : "memory";
        {
            store_held::StoreHeldByAnotherProcess other("DIZChannelChild.HoldsTheStore", file,
                                                        store_held::Hold::WriteLock);
            ASSERT_TRUE(other.held());
            enqueue(*unit, {name});
            // While the store is held, completion comes at once only when the log is on the disk
            // beside the store.
            EXPECT_EQ(recorder->count("complete " + name), placeBeside ? 1u : 0u);
        }
        // After the hold ends, one retry pace lets the log be stored.
        clock->advance(PendingRowDeletions::kRetryPaceSeconds);
        // The count spans both rounds. The first round's log is still stored, its upload
        // unanswered, when the second round's log joins it, so 1 becomes 2.
        EXPECT_EQ(onQueue([&] { return group->storage()->countLogs(); }), placeBeside ? 1u : 2u);
        EXPECT_EQ(recorder->count("complete " + name), 1u);
    }
    server.release();
}

// `place` makes the odd thing at `at`. userFile is the file that linkAt points to.
struct MarkerCase {
    const char* name;
    const char* suffix;  // on the marker's name
    void (*place)(const std::filesystem::path& at, const std::filesystem::path& userFile);
};

class DIZChannelMarkerTest : public DIZChannelTest, public ::testing::WithParamInterface<MarkerCase> {};

// Something other than a marker stands where the store keeps the deletions it could not make, or
// where it writes the marker first: the store opens, never waits on it nor writes through it, and
// every log reaches the collector once, also while another program holds the store at a 2xx.
TEST_P(DIZChannelMarkerTest, EveryLogIsDeliveredOnceWhateverStandsAtTheMarker) {
    ShortBusyWait shortWait;
    // Read on the queue, once the store has opened there.
    const auto file = onQueue([&] { return dynamic_cast<DIZLogDBStorage&>(*group->storage()).dbFileURL(); });
    ASSERT_FALSE(file.empty());
    // The marker's own path. The cases write at this path or at this path plus ".tmp".
    const std::filesystem::path marker = file.string() + ".pending-deletions";
    const std::filesystem::path userFile = home.path() / "user-file";
    // Its content is checked at the end, so nothing may be written through a link that points
    // here.
    std::ofstream(userFile) << "the user's own";
    stopGroup();
    // The odd thing goes in while no group has the store open. The suffix picks the marker itself
    // ("") or its temporary file (".tmp").
    GetParam().place(marker.string() + GetParam().suffix, userFile);
    startGroup();
    const auto unit = addUnit(kDIZDefaultFlushInterval, 5);
    const auto delivered = names("delivered-", 0, 5);
    const auto after = names("after-", 0, 5);
    // The upload waits until another process holds the store, so the 2xx has to retire logs while
    // the store is held.
    server.hold();
    enqueue(*unit, delivered);
    {
        store_held::StoreHeldByAnotherProcess other("DIZChannelChild.HoldsTheStore", file,
                                                    store_held::Hold::WriteLock);
        ASSERT_TRUE(other.held());
        server.release();
        ASSERT_TRUE(waitUntilAnswered(unit));
    }
    enqueue(*unit, after);
    ASSERT_TRUE(waitUntilAnswered(unit));
    std::vector<std::string> expected = delivered;
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(server.allReceivedNames(), expected);
    std::ifstream user(userFile);
    // The file the link points to is unchanged.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(user), {}), "the user's own");
    // A relaunch sends nothing more, so each log went once.
    relaunchAndSendWhatIsLeft(5);
    EXPECT_EQ(server.allReceivedNames(), expected);
}

void fifoAt(const std::filesystem::path& at, const std::filesystem::path&) {
    // A named pipe with mode 0600. Opening it to read or write could wait for the other end.
    ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
}
void linkAt(const std::filesystem::path& at, const std::filesystem::path& userFile) {
    // The link points at the user's own file.
    std::filesystem::create_symlink(userFile, at);
}
void directoryOfFilesAt(const std::filesystem::path& at, const std::filesystem::path&) {
    // Not empty, so a plain removal of the path cannot take it.
    std::filesystem::create_directories(at);
    std::ofstream(at / "kept") << "kept";
}
// Sparse: 300 MB that cost no disk.
void hugeFileAt(const std::filesystem::path& at, const std::filesystem::path&) {
    std::ofstream(at).close();
    // 300u << 20 is 300 × 1,048,576 = 314,572,800 bytes.
    std::filesystem::resize_file(at, 300u << 20);
}

// Four odd things, each at the marker and at its temporary file, make eight cases.
INSTANTIATE_TEST_SUITE_P(
    OddFiles, DIZChannelMarkerTest,
    ::testing::Values(MarkerCase{"FifoAtTheMarker", "", fifoAt}, MarkerCase{"LinkAtTheMarker", "", linkAt},
                      MarkerCase{"DirectoryAtTheMarker", "", directoryOfFilesAt},
                      MarkerCase{"HugeFileAtTheMarker", "", hugeFileAt},
                      MarkerCase{"FifoAtItsTemporaryFile", ".tmp", fifoAt},
                      MarkerCase{"LinkAtItsTemporaryFile", ".tmp", linkAt},
                      MarkerCase{"DirectoryAtItsTemporaryFile", ".tmp", directoryOfFilesAt},
                      MarkerCase{"HugeFileAtItsTemporaryFile", ".tmp", hugeFileAt}),
    [](const auto& info) { return std::string(info.param.name); });

// With the defaults, as the counts here show, the fiftieth log sends a full batch at once and the
// other 49 wait for the timer: 5.5 seconds are not enough, 6 are.
TEST_F(DIZChannelTest, FullBatchGoesAtOnceAndTheRestWaitsForTheTimer) {
    auto unit = addUnit();
    enqueue(*unit, names("log-", 0, 99));
    EXPECT_EQ(recorder->count("willSend"), 50u);
    ASSERT_TRUE(server.waitForUploads(1));
    clock->advance(5.5);
    EXPECT_EQ(recorder->count("willSend"), 50u);
    clock->advance(0.5);
    ASSERT_TRUE(server.waitForUploads(2));
    ASSERT_TRUE(waitUntilAnswered(unit));
    EXPECT_EQ(uploadSizes(server), (std::vector<size_t>{50, 49}));
    EXPECT_TRUE(storedNames().empty());
}

// Each log saved pushes the send back by the whole interval; once the timer has fired and sent, the
// next log starts it again.
TEST_F(DIZChannelTest, EachLogPushesTheTimerBackAndTheNextLogAfterASendStartsItAgain) {
    // Timeline: log-0 at t=0, log-1 at t=4 moves the send to t=10. At t=8 nothing has gone, and at
    // t=10 both go together. log-2 then starts a new six seconds.
    auto unit = addUnit(6, 50);
    enqueue(*unit, names("log-", 0, 1));
    clock->advance(4);
    enqueue(*unit, names("log-", 1, 1));
    clock->advance(4);
    EXPECT_EQ(recorder->count("willSend"), 0u) << "the first log's six seconds have passed";
    clock->advance(2);
    EXPECT_EQ(recorder->count("willSend"), 2u);
    ASSERT_TRUE(server.waitForUploads(1));
    ASSERT_TRUE(waitUntilAnswered(unit));

    enqueue(*unit, names("log-", 2, 1));
    clock->advance(5.5);
    EXPECT_EQ(recorder->count("willSend"), 2u);
    clock->advance(0.5);
    EXPECT_EQ(recorder->count("willSend"), 3u);
    ASSERT_TRUE(server.waitForUploads(2));
    ASSERT_TRUE(waitUntilAnswered(unit));
    EXPECT_EQ(uploadSizes(server), (std::vector<size_t>{2, 1}));
}

// One outcome of a single enqueue: the delegate events in order, and whether the log ends up
// stored.
struct EnqueueCase {
    const char* name;
    std::string logName;
    bool withAppSecret;
    std::vector<std::string> events;
    bool stored;
};

class DIZChannelEnqueueTest : public DIZChannelTest, public ::testing::WithParamInterface<EnqueueCase> {};

TEST_P(DIZChannelEnqueueTest, DelegatesHearOfTheLogAndOnlyAcceptedLogsAreStored) {
    const EnqueueCase& c = GetParam();
    // Without an app secret, the test expects the log to be prepared and completed but not stored.
    if (!c.withAppSecret) group->setAppSecret(std::nullopt);
    // Logs whose name starts with "drop" are filtered out by the recorder.
    recorder->filterPrefix = "drop";
    auto unit = addUnit();
    // Drops the "added" event, so only this log's events remain.
    recorder->clear();
    auto log = namedLog(c.logName);
    // Flags 2 show up in "didPrepare keep 2" and as the stored priority.
    unit->enqueueItem(log, 2);
    drain();
    EXPECT_EQ(recorder->events(), c.events);
    EXPECT_EQ(storedNames(), c.stored ? std::vector<std::string>{c.logName} : std::vector<std::string>{});
    // The manual clock has not moved, so the log is stamped with the current time.
    EXPECT_EQ(log->timestamp(), Date::now());
    EXPECT_TRUE(log->device());
    if (c.stored) {
        const auto file = dynamic_cast<DIZLogDBStorage&>(*group->storage()).dbFileURL();
        // The priority column holds the flags given to enqueueItem.
        EXPECT_EQ(sqlite_test::scalar(file, "SELECT priority FROM logs"), "2");
    }
}

// All three cases hear the same four events. Only the stored column tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, DIZChannelEnqueueTest,
    ::testing::Values(EnqueueCase{"Saved",
                                  "keep",
                                  true,
                                  {"prepare keep", "didPrepare keep 2", "filter? keep", "complete keep"},
                                  true},
                      EnqueueCase{"Filtered",
                                  "drop",
                                  true,
                                  {"prepare drop", "didPrepare drop 2", "filter? drop", "complete drop"},
                                  false},
                      EnqueueCase{"IngestionNotReady",
                                  "keep",
                                  false,
                                  {"prepare keep", "didPrepare keep 2", "filter? keep", "complete keep"},
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DIZChannelTest, ADelegateAddedJustBeforeAnEnqueueHearsOfTheLog) {
    auto unit = addUnit();
    auto late = std::make_shared<DIZChannelRecorder>();
    std::promise<void> release;
    // The group's queue is busy, so nothing queued behind this block has run yet.
    group->logsDispatchQueue()->async([held = release.get_future().share()] { held.wait(); });
    // Added while the queue is blocked and before the enqueue, so the enqueue's work is queued
    // behind the blocking block.
    unit->addDelegate(late);
    unit->enqueueItem(namedLog("early"), 1);
    release.set_value();
    // The release lets the blocking block end. The drain then waits for the enqueue's work too.
    drain();
    const auto events = late->events();
    ASSERT_FALSE(events.empty());
    // The late delegate's first event is the prepare of the log enqueued right after it was added.
    EXPECT_EQ(events.front(), "prepare early");
}

TEST_F(DIZChannelTest, InvalidLogsAreDroppedBeforeAnyDelegateHearsOfThem) {
    auto unit = addUnit();
    recorder->clear();
    auto typeless = namedLog("typeless");
    // A log without a type and a null log are both rejected.
    typeless->setType(std::nullopt);
    unit->enqueueItem(typeless, 1);
    unit->enqueueItem(nullptr, 1);
    drain();
    EXPECT_TRUE(recorder->events().empty());
    const auto texts = logs.texts();
    // One "Log is not valid." text for each rejected log, and not one delegate event.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Log is not valid."), 2);
    EXPECT_TRUE(storedNames().empty());
}

// Archives each log as it is prepared, as the crash buffer does.
class PreparedArchiver : public DIZChannelDelegate {
  public:
    void channelDidPrepareLog(DIZChannelProtocol&, const std::shared_ptr<DIZLog>& log, const std::string&,
                              uint64_t) override {
        DIZLog::keyedArchive(log);
    }
};

// The same log object is enqueued twice. It is filtered out as "drop", then renamed "keep" and
// enqueued again. The store must hold its new content.
TEST_F(DIZChannelTest, ALogChangedAfterAFilteredEnqueueIsStoredAsItIsWhenEnqueuedAgain) {
    auto unit = addUnit();
    const auto archiver = std::make_shared<PreparedArchiver>();
    group->addDelegate(archiver);
    recorder->filterPrefix = "drop";
    auto log = std::make_shared<DIZStartServiceLog>();
    log->setServices(std::vector<std::string>{"drop"});
    unit->enqueueItem(log, 1);
    drain();
    log->setServices(std::vector<std::string>{"keep"});
    unit->enqueueItem(log, 1);
    drain();
    EXPECT_EQ(storedNames(), std::vector<std::string>{"keep"});
}

TEST_F(DIZChannelTest, RecoverableStatusKeepsTheBatchStoredAndALaterSuccessDeletesOnlyItsOwn) {
    // Four 503s, each allowing an immediate retry, then a 200 for whatever comes next.
    server.script({{503, true}, {503, true}, {503, true}, {503, true}, {200}});
    auto unit = addUnit();
    enqueue(*unit, names("first-", 0, 50));
    // The first upload plus three retries makes four.
    ASSERT_TRUE(server.waitForUploads(4));  // the HTTP client's three retries come first
    ASSERT_TRUE(waitUntilAnswered(unit)) << "the batch's slot is freed";
    EXPECT_EQ(recorder->count("failed first-"), 50u);
    // The trailing space would match only if an error code followed the name. A status answer
    // leaves it out.
    EXPECT_EQ(recorder->count("failed first-0 "), 0u) << "a status answer carries no error";
    // A recoverable failure leaves the whole batch in the store.
    EXPECT_EQ(storedNames(), names("first-", 0, 50));

    enqueue(*unit, names("second-", 0, 50));
    networkComesBack();  // the exhausted retries paused the HTTP client
    // The fifth upload carries the second batch and gets the 200.
    ASSERT_TRUE(server.waitForUploads(5));
    ASSERT_TRUE(recorder->waitFor("succeeded second-", 50));
    ASSERT_TRUE(waitUntilAnswered(unit));
    EXPECT_EQ(server.received().back(), names("second-", 0, 50));
    // The success deletes only its own batch. The first batch stays stored.
    EXPECT_EQ(storedNames(), names("first-", 0, 50));
}

// The body is more than the client keeps, but nothing of it is needed: the server has the batch.
TEST_F(DIZChannelTest, SuccessWithABodyPastTheAnswerLimitDeletesTheBatchAndNeverSendsItAgain) {
    // A 10 MiB body of 'x' with a 200 status.
    server.script({{200, false, std::string(10 * 1024 * 1024, 'x')}});
    auto unit = addUnit();
    enqueue(*unit, names("log-", 0, 50));
    ASSERT_TRUE(recorder->waitFor("succeeded", 50));
    ASSERT_TRUE(waitUntilAnswered(unit));
    EXPECT_EQ(recorder->count("failed"), 0u);
    EXPECT_TRUE(storedNames().empty());

    enqueue(*unit, {"later"});
    // Six seconds send "later" on its own. Exactly two uploads show the first batch was not sent
    // again.
    clock->advance(6);
    ASSERT_TRUE(server.waitForUploads(2));
    ASSERT_TRUE(waitUntilAnswered(unit));
    EXPECT_EQ(server.received(), (std::vector<std::vector<std::string>>{names("log-", 0, 50), {"later"}}));
}

// Counts, at each delivered log it hears of, the logs the store still holds: the unit's queue is the
// one the callback runs on, so the store is read where the unit reads it.
class StoreAtSuccess : public DIZChannelDelegate {
  public:
    // The group is held weakly, so the delegate does not keep it alive. Once the group is gone, a
    // callback counts nothing.
    StoreAtSuccess(const std::shared_ptr<DIZChannelGroupDefault>& group, std::string groupId)
        : group_(group), groupId_(std::move(groupId)) {}
    void channelDidSucceedSendingLog(DIZChannelProtocol&, const std::shared_ptr<DIZLog>&) override {
        const auto group = group_.lock();
        if (!group) return;
        auto& storage = dynamic_cast<DIZLogDBStorage&>(*group->storage());
        // Read in the callback, on the queue where the unit reads the store.
        const size_t stored = storage.logsFromDBWithGroupId(groupId_).size();
        std::lock_guard lock(mutex_);
        // `heard_` counts callbacks. `storedWhenHeard_` adds the stored count at each one, so a
        // total of 0 means every callback found the batch already gone.
        ++heard_;
        storedWhenHeard_ += stored;
    }
    size_t heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    size_t storedWhenHeard() {
        std::lock_guard lock(mutex_);
        return storedWhenHeard_;
    }

  private:
    std::weak_ptr<DIZChannelGroupDefault> group_;
    const std::string groupId_;
    std::mutex mutex_;
    size_t heard_ = 0;
    size_t storedWhenHeard_ = 0;
};

// Any 2xx is delivery: the batch is gone from the store before anyone hears of the success (a
// process killed meanwhile would send it again), and it is never sent again.
TEST_F(DIZChannelTest, EverySuccessStatusDeletesTheBatchFirstAndItGoesOnce) {
    const auto store = std::make_shared<StoreAtSuccess>(group, kGroupId);
    group->addDelegate(store);
    auto unit = addUnit();
    size_t uploads = 0;
    // Four statuses with 50 logs each give the 200 success callbacks checked at the end.
    for (const int status : {200, 201, 202, 204}) {
        SCOPED_TRACE(status);
        server.script({{status}});
        enqueue(*unit, names("log-", 0, 50));
        ASSERT_TRUE(server.waitForUploads(++uploads));
        ASSERT_TRUE(waitUntilAnswered(unit));
        EXPECT_TRUE(storedNames().empty());
        // Sixty seconds let any timer or retry run. The upload count must not grow.
        clock->advance(60);
        drain();
        ASSERT_TRUE(waitUntilAnswered(unit));
        EXPECT_EQ(server.received().size(), uploads);
    }
    EXPECT_EQ(store->heard(), 200u);
    EXPECT_EQ(store->storedWhenHeard(), 0u);
    EXPECT_EQ(recorder->count("failed"), 0u);
}

TEST_F(DIZChannelTest, NonRecoverableStatusDeletesTheGroupsLogsAndDisablesTheUnit) {
    // One 400 answer, kept back until the second batch is stored.
    server.script({{400}});
    server.hold();
    auto unit = addUnit();
    enqueue(*unit, names("sent-", 0, 50));
    // 50 logs fill a batch that goes at once. The 10 "waiting-" logs stay stored for the timer.
    enqueue(*unit, names("waiting-", 0, 10));
    ASSERT_TRUE(server.waitForUploads(1));
    recorder->clear();
    server.release();
    // Clearing before the release leaves only what the 400 causes.
    ASSERT_TRUE(recorder->waitFor("unit disabled deleting", 1));
    drain();

    EXPECT_EQ(recorder->count("failed sent-"), 50u);
    EXPECT_EQ(recorder->count("failed sent-0 "), 0u);
    // The recorder was cleared after the upload, so no willSend for "sent-" means the batch was
    // not sent again.
    EXPECT_EQ(recorder->count("willSend sent-"), 0u) << "the sent batch is deleted without further calls";
    const auto events = recorder->events();
    // Each waiting log gets willSend followed at once by a failure with code 100.
    for (const auto& name : names("waiting-", 0, 10)) {
        const auto willSend = std::find(events.begin(), events.end(), "willSend " + name);
        ASSERT_NE(willSend, events.end()) << name;
        EXPECT_EQ(willSend + 1 < events.end() ? *(willSend + 1) : "", "failed " + name + " 100");
    }
    EXPECT_TRUE(storedNames().empty());
    EXPECT_FALSE(onQueue([&] { return unit->isEnabled(); }));

    recorder->clear();
    // A log enqueued after the disable fails with code 100 and still completes, but it is never
    // stored.
    enqueue(*unit, {"later"});
    EXPECT_EQ(recorder->matching("failed"), std::vector<std::string>{"failed later 100"});
    EXPECT_EQ(recorder->count("complete later"), 1u);
    EXPECT_TRUE(storedNames().empty());
    EXPECT_TRUE(logs.contains("Channel Analytics disabled in log discarding mode, discard this log."));
}

TEST_F(DIZChannelTest, AnswerForABatchDeletedMeanwhileIsIgnored) {
    server.hold();
    auto unit = addUnit();
    enqueue(*unit, names("log-", 0, 50));
    ASSERT_TRUE(server.waitForUploads(1));
    // Disabling with deleteData removes the batch while its upload is still unanswered.
    unit->setEnabled(false, true);
    drain();
    EXPECT_TRUE(storedNames().empty());
    server.release();
    EXPECT_TRUE(eventually([&] {
        const auto texts = logs.texts();
        return std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
            // The late answer names a batch id the unit no longer has, and the unit ignores it
            // with this text.
            return text.starts_with("Batch Id ") && text.ends_with(" not expected, ignore.");
        });
    }));
    EXPECT_EQ(recorder->count("succeeded"), 0u);
}

TEST_F(DIZChannelTest, DisabledUnitKeepsSavingAndSendsOnceEnabledAgain) {
    auto unit = addUnit();
    // Disabled without deleting: logs are stored but nothing is sent.
    unit->setEnabled(false, false);
    enqueue(*unit, names("log-", 0, 50));
    clock->advance(6);
    EXPECT_EQ(recorder->count("willSend"), 0u);
    EXPECT_EQ(storedNames().size(), 50u);
    // Enabling sends the full stored batch with no clock advance.
    unit->setEnabled(true, false);
    drain();
    EXPECT_EQ(recorder->count("willSend"), 50u);
    ASSERT_TRUE(server.waitForUploads(1));
    ASSERT_TRUE(waitUntilAnswered(unit));
    EXPECT_TRUE(storedNames().empty());
}

struct StartCase {
    const char* name;
    // Age of the persisted start in seconds. A negative age puts it in the future.
    double ageSeconds;   // of the persisted start; negative lies in the future
    double waitSeconds;  // 0: sent at the first check
};

class DIZChannelStartTimeTest : public DIZChannelTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(DIZChannelStartTimeTest, LongIntervalCountsFromThePersistedStartOfTheOldestLog) {
    const StartCase& c = GetParam();
    // The persisted start is kept per group, under this key.
    const std::string key = "ChannelStartTimer:Analytics";
    // The store and the defaults are prepared while no group has them open.
    stopGroup();
    auto earlier = namedLog("earlier");
    earlier->setTimestamp(Date::now().addingTimeInterval(-c.ageSeconds));
    earlier->setDevice(DIZDeviceTracker::sharedInstance()->device());
    // A fresh storage over the same home writes the old log straight into the store.
    DIZLogDBStorage().saveLog(earlier, kGroupId, 1);
    DIZDudIzizozUserDefaults::shared()->setObject(Value(Date::now().addingTimeInterval(-c.ageSeconds)), key);
    startGroup();

    // With a 60-second interval, the wait counts from the persisted start. 70 seconds old is past
    // 60 and goes at the first check. 20 seconds old waits 60 − 20 = 40. 30 seconds in the future
    // is reset to now and waits the full 60.
    auto unit = addUnit(60);
    EXPECT_EQ(unit->oldestPendingLogTimestampKey(), key);
    if (c.waitSeconds > 0) {
        if (c.ageSeconds < 0) {
            // A start in the future is replaced by the current time.
            EXPECT_EQ(DIZDudIzizozUserDefaults::shared()->objectForKey(key), Value(Date::now()));
        }
        clock->advance(c.waitSeconds - 0.5);
        EXPECT_EQ(recorder->count("willSend"), 0u);
        clock->advance(0.5);
    }
    EXPECT_EQ(recorder->count("willSend earlier"), 1u);
    ASSERT_TRUE(server.waitForUploads(1));
    ASSERT_TRUE(waitUntilAnswered(unit));
    // The key is removed once the pending log is sent.
    EXPECT_FALSE(DIZDudIzizozUserDefaults::shared()->objectForKey(key));
    EXPECT_TRUE(storedNames().empty());
}

INSTANTIATE_TEST_SUITE_P(Ages, DIZChannelStartTimeTest,
                         ::testing::Values(StartCase{"SeventySecondsOldSendsAtOnce", 70, 0},
                                           StartCase{"TwentySecondsOldWaitsTheRemainingForty", 20, 40},
                                           StartCase{"InTheFutureRestartsFromNow", -30, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PauseCase {
    const char* name;
    bool secondObjectGoesAway;
};

class DIZChannelPauseTest : public DIZChannelTest, public ::testing::WithParamInterface<PauseCase> {};

// Two live objects pause the unit. Resuming one leaves it paused.
TEST_P(DIZChannelPauseTest, UnitStaysPausedWhileAnyLiveObjectHoldsIt) {
    auto unit = addUnit();
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    unit->pauseWithIdentifyingObject(first);
    unit->pauseWithIdentifyingObject(second);
    enqueue(*unit, names("log-", 0, 50));
    unit->resumeWithIdentifyingObject(first);
    drain();
    EXPECT_TRUE(onQueue([&] { return unit->isPaused(); }));
    EXPECT_EQ(recorder->count("willSend"), 0u);

    // Either the second object resumes, or it is destroyed and a second resume of the first object
    // makes the unit look again.
    if (GetParam().secondObjectGoesAway) {
        second.reset();
        unit->resumeWithIdentifyingObject(first);
    } else {
        unit->resumeWithIdentifyingObject(second);
    }
    drain();
    EXPECT_FALSE(onQueue([&] { return unit->isPaused(); }));
    EXPECT_EQ(recorder->count("willSend"), 50u);
    // Both ways, the recorder hears two pauses and two resumes.
    EXPECT_EQ(recorder->count("paused"), 2u);
    EXPECT_EQ(recorder->count("resumed"), 2u);
    ASSERT_TRUE(server.waitForUploads(1));
    ASSERT_TRUE(waitUntilAnswered(unit));
}

INSTANTIATE_TEST_SUITE_P(Objects, DIZChannelPauseTest,
                         ::testing::Values(PauseCase{"SecondObjectResumes", false},
                                           PauseCase{"SecondObjectGoesAway", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DIZChannelTest, LogsOfAPausedTargetKeyStayStoredUntilTheKeyResumes) {
    auto unit = addUnit();
    unit->pauseSendingLogsWithToken("key1-secret");
    // "-no-key" has nothing before its dash. The unit logs that it cannot pause it.
    unit->pauseSendingLogsWithToken("-no-key");
    auto coreSchema = std::make_shared<DIZCoreSchemaLog>();
    coreSchema->setVer("3.0");
    coreSchema->setName("targeted");
    coreSchema->addTransmissionTargetToken("key1-secret");
    unit->enqueueItem(coreSchema, 1);
    drain();
    clock->advance(6);
    EXPECT_EQ(recorder->count("willSend"), 0u);
    EXPECT_EQ(storedNames(), std::vector<std::string>{"targeted"});
    EXPECT_TRUE(logs.contains("Cannot pause sending logs for a target token without a target key."));

    // The test expects "key1-other" to resume the pause set with "key1-secret", the two tokens
    // sharing "key1" before the dash.
    unit->resumeSendingLogsWithToken("key1-other");
    drain();
    clock->advance(6);
    EXPECT_EQ(recorder->count("willSend targeted"), 1u);
    ASSERT_TRUE(server.waitForUploads(1));
    EXPECT_EQ(server.received().front(), std::vector<std::string>{"targeted"});
}

// 170 logs make three full batches of 50 and a rest of 20. With the server holding all three, 150
// willSend callbacks come and every slot is taken.
TEST_F(DIZChannelTest, AtMostThreeBatchesAreInFlightAgainstASlowServerAndNoneIsSentTwice) {
    server.hold();
    auto unit = addUnit();
    enqueue(*unit, names("log-", 0, 170));
    ASSERT_TRUE(server.waitForUploads(3));
    EXPECT_EQ(recorder->count("willSend"), 150u);
    EXPECT_TRUE(onQueue([&] { return unit->pendingBatchQueueFull(); }));
    // The flush of the remaining 20 finds no free slot, so willSend stays at 150.
    clock->advance(6);  // the rest's flush finds every slot taken
    EXPECT_EQ(recorder->count("willSend"), 150u);

    server.release();
    ASSERT_TRUE(recorder->waitFor("succeeded", 150));
    ASSERT_TRUE(waitUntilAnswered(unit));
    clock->advance(6);
    // Once the three batches succeed, the next flush sends the rest as a fourth upload of 20.
    ASSERT_TRUE(server.waitForUploads(4));
    ASSERT_TRUE(waitUntilAnswered(unit));

    // The server never saw more than three uploads at once.
    EXPECT_EQ(server.maxInFlight(), 3u);
    auto received = server.allReceivedNames();
    auto expected = names("log-", 0, 170);
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(uploadSizes(server).back(), 20u);
    EXPECT_TRUE(storedNames().empty());
}

TEST_F(DIZChannelTest, BacklogHeldBackWhilePausedGoesOnResumeWithoutATimer) {
    server.hold();
    auto unit = addUnit();
    // 200 logs: three batches in flight and a fourth batch of 50 stored.
    enqueue(*unit, names("log-", 0, 200));
    ASSERT_TRUE(server.waitForUploads(3));
    EXPECT_TRUE(onQueue([&] { return unit->availableBatchFromStorage(); }));
    auto pauser = std::make_shared<int>(0);
    unit->pauseWithIdentifyingObject(pauser);
    server.release();
    ASSERT_TRUE(recorder->waitFor("succeeded", 150));
    ASSERT_TRUE(waitUntilAnswered(unit));
    // The pause keeps the fourth batch stored after the three succeed.
    EXPECT_EQ(storedNames().size(), 50u);

    // Resuming sends the stored batch with only a drain and no clock advance.
    unit->resumeWithIdentifyingObject(pauser);
    drain();
    ASSERT_TRUE(server.waitForUploads(4));
    ASSERT_TRUE(waitUntilAnswered(unit));
    auto received = server.allReceivedNames();
    auto expected = names("log-", 0, 200);
    std::sort(received.begin(), received.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(storedNames().empty());
}

TEST_F(DIZChannelTest, SlotFreedByARecoverableFailureSendsTheBacklog) {
    server.script({{503, true}, {503, true}, {503, true}, {503, true}, {200}});
    // A pending-batches limit of 1 leaves a single slot.
    auto unit = std::dynamic_pointer_cast<DIZChannelUnitDefault>(
        group->addChannelUnitWithConfiguration(std::make_shared<DIZChannelUnitConfiguration>(
            kGroupId, kDIZDefaultChannelPriority, kDIZDefaultFlushInterval, kDIZDefaultBatchSizeLimit, 1)));
    enqueue(*unit, names("log-", 0, 100));
    // The first batch uses up four 503 answers. Its failure frees the slot, which the second batch
    // takes at once.
    ASSERT_TRUE(recorder->waitFor("failed log-", 50));
    EXPECT_TRUE(recorder->waitFor("willSend", 100)) << "the freed slot takes the waiting batch";

    networkComesBack();  // the used-up retries paused the HTTP client
    // The second batch's call waited while the HTTP client was paused. It then goes out and gets
    // the 200.
    ASSERT_TRUE(recorder->waitFor("succeeded", 50));
    ASSERT_TRUE(waitUntilAnswered(unit));
    EXPECT_EQ(server.received().back(), names("log-", 50, 50));
    // The failed first batch stays stored. Only the second is deleted.
    EXPECT_EQ(storedNames(), names("log-", 0, 50));
}

// Sends what waits from inside its success callback, as a delegate may on the unit's queue.
class SendingDelegate : public DIZChannelDelegate {
  public:
    void channelDidSucceedSendingLog(DIZChannelProtocol& channel,
                                     const std::shared_ptr<DIZLog>& log) override {
        // Only the success of "first" sends again, so the callback does not call itself forever.
        if (nameOf(log) == "first") dynamic_cast<DIZChannelUnitProtocol&>(channel).checkPendingLogs();
    }
};

TEST_F(DIZChannelTest, DelegateThatSendsFromItsCallbackKeepsTheBatchesApart) {
    server.hold();
    // Interval zero sends each log as it is enqueued.
    auto unit = addUnit(0);
    auto sending = std::make_shared<SendingDelegate>();
    group->addDelegate(sending);
    enqueue(*unit, {"first"});
    ASSERT_TRUE(server.waitForUploads(1));
    group->ingestion()->setEnabled(false, false);  // the next log is stored and counted, not sent
    enqueue(*unit, {"second"});
    // The stored "second" is not sent again here. Only the delegate's call in the success callback
    // of "first" sends it.
    group->ingestion()->setEnabled(true, false);

    server.release();
    ASSERT_TRUE(recorder->waitFor("succeeded second", 1));
    ASSERT_TRUE(waitUntilAnswered(unit));
    // Two separate uploads, so the batch sent from the callback did not merge with the one being
    // answered.
    EXPECT_EQ(server.received(), (std::vector<std::vector<std::string>>{{"first"}, {"second"}}));
    EXPECT_TRUE(storedNames().empty());
    const auto texts = logs.texts();
    EXPECT_TRUE(std::none_of(texts.begin(), texts.end(), [](const std::string& text) {
        // No "not expected" text, so every answer found its own batch.
        return text.ends_with(" not expected, ignore.");
    }));
}

TEST_F(DIZChannelTest, BatchSizeOfZeroNeitherSendsNorLoopsForever) {
    // A batch limit of zero: the test expects the log to stay stored without sending or looping.
    auto unit = addUnit(kDIZDefaultFlushInterval, 0);
    enqueue(*unit, {"log"});
    clock->advance(6);
    EXPECT_EQ(recorder->count("willSend"), 0u);
    EXPECT_EQ(storedNames(), std::vector<std::string>{"log"});
}

// Runs only as the child process of KilledProcessSendsItsStoredLogsAfterRestart: stores ten logs
// in the parent's home, tells the parent through the pipe, and waits to be killed.
TEST(DIZChannelRestartChild, EnqueuesAndWaitsToBeKilled) {
    const char* pipeFd = std::getenv("DIZ_CHANNEL_CHILD_PIPE");
    const char* url = std::getenv("DIZ_CHANNEL_CHILD_URL");
    if (!pipeFd || !url) GTEST_SKIP() << "runs as a child process only";
    // No fixture runs in this child, so the host bundle and the archiver classes are set here.
    Bundle::setMainBundle(DIZHostBundle());
    DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
    ScopedManualClock clock;  // no flush timer fires here
    auto group = DIZChannelGroupDefault::make(DIZHttpClient::make(), UUID(), url);
    group->setAppSecret("app-secret");
    auto unit =
        group->addChannelUnitWithConfiguration(std::make_shared<DIZChannelUnitConfiguration>("Analytics"));
    for (const auto& name : names("stored-", 0, 10)) unit->enqueueItem(namedLog(name), 1);
    // The ten logs are stored before the parent is told.
    group->logsDispatchQueue()->sync([] {});
    // One byte on the pipe whose write end the parent passed by number.
    ASSERT_EQ(write(std::atoi(pipeFd), "s", 1), 1);
    for (;;) pause();
}

TEST_F(DIZChannelTest, KilledProcessSendsItsStoredLogsAfterRestart) {
    // The parent's group closes the store so the child can use it.
    stopGroup();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child =
        spawnThisTestBinary("DIZChannelRestartChild.EnqueuesAndWaitsToBeKilled",
                            {.environment = {"DIZ_CHANNEL_CHILD_PIPE=" + std::to_string(fds[1]),
                                             "DIZ_CHANNEL_CHILD_URL=" + server.url()},
                             .quiet = true});
    // Closing this process's own write end lets a child's death show up as end of file.
    close(fds[1]);
    // A child that dies early closes the pipe; one that hangs is given up on after two minutes.
    pollfd told{fds[0], POLLIN, 0};
    char stored = 0;
    // `got` is 1 only when the byte arrives. It is 0 when the child closed the pipe without
    // writing, and -1 when the spawn failed or the poll timed out.
    const ssize_t got = child > 0 && poll(&told, 1, 120'000) == 1 ? read(fds[0], &stored, 1) : -1;
    close(fds[0]);
    ASSERT_GT(child, 0);
    // The child is killed and reaped before the checks, so a failed check still leaves no child
    // behind.
    kill(child, SIGKILL);
    const auto status = waitForChild(child);
    ASSERT_EQ(got, 1) << "the child did not store its logs";
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);

    startGroup();
    auto unit = addUnit();
    // The ten logs stored by the killed process are found by the new launch.
    EXPECT_EQ(storedNames(), names("stored-", 0, 10));
    // Six seconds let the timer send them in one upload.
    clock->advance(6);
    ASSERT_TRUE(server.waitForUploads(1));
    ASSERT_TRUE(waitUntilAnswered(unit));
    EXPECT_EQ(server.received().front(), names("stored-", 0, 10));
    EXPECT_TRUE(storedNames().empty());
}

}  // namespace
}  // namespace diz_channel_test
