/*
 * Exercises the SDK's client through its static entry points and reads the outcome back from what
 * can be observed: the SDK's log texts, stored user defaults, the requests the fixture's local
 * server received, the state of the service singletons, and rows read from storage. Every test but
 * the last two runs on the DIZClientTest fixture and drives time and work through its helpers
 * (startBoth, settle, the clock, forgetTheProcess). Tests that need several starts call
 * forgetTheProcess between them, so each start begins from a fresh process state. The debugger
 * check can only be read once per process, so that test launches this binary again as a child and
 * reads the answer from the child's exit code.
 */
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "DudIzizoz/DIZDudIzizoz.h"
#include "DudIzizoz/Internals/Channel/DIZChannelDelegate.h"
#include "DudIzizoz/Internals/Channel/DIZChannelGroupProtocol.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitConfiguration.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitProtocol.h"
#include "DudIzizoz/Internals/Channel/DIZDidOzodozudaChannelDelegate.h"
#include "DudIzizoz/Internals/Context/DIZDeviceTracker.h"
#include "DudIzizoz/Internals/Context/DIZSessionContext.h"
#include "DudIzizoz/Internals/Context/DIZUserIdContext.h"
#include "DudIzizoz/Internals/Ingestion/DIZDidOzodozudaIngestion.h"
#include "DudIzizoz/Internals/Ingestion/DIZDudIzizozIngestion.h"
#include "DudIzizoz/Internals/Ingestion/tests/DIZIngestionTesting.h"
#include "DudIzizoz/Internals/Util/DIZDudIzizozUserDefaults.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "DudIzizozAnalytics/DIZAnalytics.h"
#include "DudIzizozAnalytics/Model/DIZEventLog.h"
#include "DudIzizozAnalytics/tests/DIZClientTesting.h"
#include "DudIzizozCrashes/DIZCrashes.h"
#include "platform/dispatch/BackgroundActivity.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/network/Reachability_simulated.h"
#include "testing/ChildProcess.h"
#include "testing/EnvironmentOverride.h"
#include "testing/OtherThreads.h"

namespace {

// Counted, not just looked for: one refused configuration must log it exactly once.
const std::string kAlreadyConfigured = "Dud Izizoz SDK has already been configured.";

// Records the units that report a change of their enabled state.
class SwitchRecorder : public DIZChannelDelegate {
  public:
    // Only channels that are units are kept, as "<groupId> enabled" or "<groupId> disabled", so a
    // test can look for entries such as "Analytics/one disabled". Group-level calls fail the cast
    // and are dropped.
    void channelDidSetEnabled(DIZChannelProtocol& channel, bool isEnabled, bool) override {
        auto* unit = dynamic_cast<DIZChannelUnitProtocol*>(&channel);
        if (!unit) return;
        // The mutex lets events() read the list while notifications are still arriving on any
        // thread.
        std::lock_guard guard(mutex_);
        events_.push_back(unit->configuration()->groupId() + (isEnabled ? " enabled" : " disabled"));
    }
    // Returns a copy taken under the lock, so callers can iterate it without holding the lock.
    std::vector<std::string> events() {
        std::lock_guard guard(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};

class DIZDudIzizozTest : public DIZClientTest {};

TEST_F(DIZDudIzizozTest, StartPostsTheStartedServicesCrashesFirst) {
    startBoth();

    // Each started service has a normal unit, a critical unit and a "/one" twin for each. The
    // DudIzizoz base group has its own unit too, which makes eight in all.
    for (const char* groupId : {"DudIzizoz", "Crashes", "Analytics", "Analytics_critical", "Crashes/one",
                                "Analytics/one", "Analytics_critical/one", "DudIzizoz/one"})
        EXPECT_TRUE(group()->channelUnitForGroupId(groupId)) << groupId;
    auto sent = sentLogs();
    // Exactly one log is expected. The JSON check below also fixes the order: Crashes comes before
    // Analytics.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"].stringOr(""), "startService");
    EXPECT_EQ(json::write(sent[0]["services"]), R"(["Crashes","Analytics"])");
    EXPECT_EQ(sent[0]["isDidOzodozudaEnabled"].asBool(), false);
    // The first request must carry the secret and the install id that the class reports.
    const auto request = server.received().front();
    EXPECT_EQ(request.target, "/logs?api-version=1.0.0");
    EXPECT_EQ(request.header("App-Secret"), kSecret);
    EXPECT_EQ(request.header("Install-ID"), DIZDudIzizoz::installId().uuidString());
}

TEST_F(DIZDudIzizozTest, CollectorOnThisMachineReceivesTheLogsWithoutAnyOtherNetwork) {
    // Only the loopback path is reachable; the general network is down.
    SimulatedNetwork::setLoopbackFlags(NetworkReachabilityFlag::Reachable);
    SimulatedNetwork::setFlags(0);
    startBoth();
    RunLoop::runUntilIdle();  // the HTTP clients hear of their paths
    // Another path that changes, still down, says nothing about the path to this machine.
    SimulatedNetwork::setFlags(NetworkReachabilityFlag::ConnectionRequired);
    RunLoop::runUntilIdle();

    // The startService log still reaches the local collector, even though the other path reported
    // a change in between.
    auto sent = sentLogs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"].stringOr(""), "startService");
}

TEST_F(DIZDudIzizozTest, DisableVariableSkipsTheServicesItNames) {
    struct Case {
        const char* value;
        bool crashes, analytics;
    } cases[] = {{" Crashes , Foo", false, true}, {"All", false, false}, {"Analytics,", true, false}};
    // The message count only grows across cases, so each case checks the difference from the count
    // before it.
    auto noneStarted = [&] {
        auto texts = logs.texts();
        return std::count(texts.begin(), texts.end(), "No services have been started.");
    };
    for (const auto& c : cases) {
        const auto noneStartedBefore = noneStarted();
        environment.set(kDIZDisableVariable, c.value);
        startBoth();
        EXPECT_EQ(DIZCrashes::sharedInstance()->isStarted(), c.crashes) << c.value;
        EXPECT_EQ(DIZAnalytics::sharedInstance()->isStarted(), c.analytics) << c.value;
        // The "none started" line is expected exactly once, and only for "All", where both
        // services are skipped.
        EXPECT_EQ(noneStarted() - noneStartedBefore, !c.crashes && !c.analytics ? 1 : 0) << c.value;
        settle();
        // Resets process-wide state so the next value starts with both services unstarted.
        forgetTheProcess();
    }
}

TEST_F(DIZDudIzizozTest, DisabledClientHoldsTheStartedNamesAndRefusesServiceSwitchesUntilEnabled) {
    // The SDK is stored as disabled before start, so start finds it off.
    DIZDudIzizozUserDefaults::shared()->setObject(Value(false), "DudIzizozIsEnabled");
    startBoth();
    // While disabled, the SDK holds the names of the started services instead of posting them.
    EXPECT_EQ(DIZDudIzizoz::sharedInstance()->startedServiceNames(),
              (std::vector<std::string>{"Crashes", "Analytics"}));
    EXPECT_FALSE(DIZAnalytics::classObject().isEnabled());

    DIZAnalytics::classObject().setEnabled(true);
    EXPECT_TRUE(
        logs.contains("The SDK is disabled. Re-enable the whole SDK from DudIzizoz first before enabling "
                      "Analytics service."));
    EXPECT_FALSE(DIZAnalytics::classObject().isEnabled());

    // Enabling the whole SDK enables Analytics, clears the held names and posts the single
    // startService log with both services.
    DIZDudIzizoz::setEnabled(true);
    EXPECT_TRUE(DIZAnalytics::classObject().isEnabled());
    EXPECT_FALSE(DIZDudIzizoz::sharedInstance()->startedServiceNames());
    auto sent = sentLogs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::write(sent[0]["services"]), R"(["Crashes","Analytics"])");
}

TEST_F(DIZDudIzizozTest, SecondConfigurationFromTheApplicationFailsAndStartsNothingAgain) {
    startBoth();
    auto unit = DIZAnalytics::sharedInstance()->channelUnit();

    // Both this call and start() below must each log the refusal once, which gives the count of
    // two. Analytics must keep its first unit.
    EXPECT_FALSE(DIZDudIzizoz::sharedInstance()->configureWithAppSecret(kSecret, std::nullopt, true));
    DIZDudIzizoz::start(kSecret, {&DIZAnalytics::classObject()});

    auto texts = logs.texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), kAlreadyConfigured), 2);
    EXPECT_TRUE(logs.contains("Dud Izizoz SDK configuration failed."));
    EXPECT_EQ(DIZAnalytics::sharedInstance()->channelUnit(), unit);
}

// Starting a service again while it is disabled used to give it a second unit and twin.
TEST_F(DIZDudIzizozTest, ServiceIsStartedOncePerProcessEvenWhileDisabled) {
    startBoth();
    auto analytics = DIZAnalytics::sharedInstance();
    auto unit = analytics->channelUnit();
    auto critical = analytics->criticalChannelUnit();
    DIZAnalytics::classObject().setEnabled(false);

    // A second start of a disabled service must keep both units and leave the service disabled.
    // Nothing new starts, so the "none started" line is logged.
    DIZDudIzizoz::startService(&DIZAnalytics::classObject());

    EXPECT_EQ(analytics->channelUnit(), unit);
    EXPECT_EQ(analytics->criticalChannelUnit(), critical);
    EXPECT_FALSE(DIZAnalytics::classObject().isEnabled());
    EXPECT_TRUE(logs.contains("No services have been started."));
}

TEST_F(DIZDudIzizozTest, ServiceSwitchIsStoredUnderItsGroupAndReachesItsUnitsOnlyOnChange) {
    // Asked before any start, isEnabled answers false and logs the hint to call start.
    EXPECT_FALSE(DIZAnalytics::classObject().isEnabled());
    EXPECT_TRUE(
        logs.contains("Analytics service hasn't been started. You need to call [DIZDudIzizoz "
                      "start:YOUR_APP_SECRET withServices:LIST_OF_SERVICES] first."));
    startBoth();
    settle();
    auto recorder = std::make_shared<SwitchRecorder>();
    // The recorder is added only after settle, so only the switches made below are recorded.
    group()->addDelegate(recorder);
    auto defaults = UserDefaults::standardUserDefaults();

    EXPECT_TRUE(DIZAnalytics::classObject().isEnabled());
    // Setting the value it already has stores no key and notifies no unit.
    DIZAnalytics::classObject().setEnabled(true);
    settle();
    EXPECT_FALSE(defaults->objectForKey("DZDudIzizozAnalyticsIsEnabled"));
    EXPECT_TRUE(recorder->events().empty());

    DIZAnalytics::classObject().setEnabled(false);
    settle();
    // The off switch is stored under the Analytics key and reaches the Analytics units only.
    // Crashes must not appear.
    EXPECT_EQ(defaults->objectForKey("DZDudIzizozAnalyticsIsEnabled"), Value(false));
    auto events = recorder->events();
    for (const char* expected :
         {"Analytics disabled", "Analytics_critical disabled", "Analytics/one disabled"})
        EXPECT_NE(std::find(events.begin(), events.end(), expected), events.end()) << expected;
    EXPECT_EQ(std::find(events.begin(), events.end(), "Crashes disabled"), events.end());
}

// The group tells its delegates of a starting service's unit at once; a delegate that asks the
// service from another thread meanwhile must get an answer before the start ends.
TEST_F(DIZDudIzizozTest, StartingServiceAnswersOtherThreadsWhileItsGroupCallsOut) {
    struct Asker : DIZChannelDelegate {
        void channelGroupDidAddChannelUnit(DIZChannelGroupProtocol&,
                                           const std::shared_ptr<DIZChannelUnitProtocol>& unit) override {
            // Reacts only to the Analytics group's own unit being added.
            if (unit->configuration()->groupId() != DIZAnalytics::kGroupId) return;
            // answered holds what run returned. The test expects true: the other thread's call to
            // sharedInstance came back while this delegate call was still running.
            answered = threads.run([this] { seen = DIZAnalytics::sharedInstance()->channelGroup(); });
        }
        OtherThreads threads;
        bool answered = false;
        std::shared_ptr<DIZChannelGroupProtocol> seen;
    };
    DIZDudIzizoz::setLogUrl(server.url());
    // Configured without a service, so the delegate is in place before Analytics starts.
    DIZDudIzizoz::configureWithAppSecret(kSecret);
    auto asker = std::make_shared<Asker>();
    group()->addDelegate(asker);
    DIZDudIzizoz::startService(&DIZAnalytics::classObject());

    EXPECT_TRUE(asker->answered);
    EXPECT_EQ(asker->seen, group());
    EXPECT_TRUE(DIZAnalytics::classObject().isEnabled());
}

TEST_F(DIZDudIzizozTest, StorageSizeIsRefusedBelowTheMinimumAndAfterTheFirstCall) {
    std::vector<bool> outcomes;
    auto record = [&](bool success) { outcomes.push_back(success); };

    // One byte below the minimum is refused at once with false. The logged message gives the
    // numbers 24575 and 24576.
    DIZDudIzizoz::setMaxStorageSize(kDIZMinUpperSizeLimitInBytes - 1, record);
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    EXPECT_TRUE(logs.contains("Cannot set storage size to 24575 bytes, minimum value is 24576 bytes"));

    constexpr int64_t kOneMegabyte = 1024 * 1024;
    DIZDudIzizoz::setMaxStorageSize(kOneMegabyte, record);
    // The first 1 MB call is held unanswered; the second is refused at once. That gives {false,
    // false} so far.
    DIZDudIzizoz::setMaxStorageSize(kOneMegabyte, record);
    EXPECT_EQ(outcomes, (std::vector<bool>{false, false}));
    EXPECT_TRUE(logs.contains("setMaxStorageSize:completionHandler: may only be called once per app launch"));

    // The accepted size reaches the log store with the channel group, which answers.
    startBoth();
    settle();
    // The held call is answered true only after start and settle.
    EXPECT_EQ(outcomes, (std::vector<bool>{false, false, true}));
}

TEST_F(DIZDudIzizozTest, InstallIdIsKeptAcrossLaunchesAndAnUnreadableOneReplaced) {
    // A stored id that does not parse as a UUID is replaced by a new one and written back.
    DIZDudIzizozUserDefaults::shared()->setObject(Value("not-a-uuid"), "InstallId");
    const UUID first = DIZDudIzizoz::installId();
    EXPECT_EQ(DIZDudIzizozUserDefaults::shared()->objectForKey("InstallId"), Value(first.uuidString()));
    forgetTheProcess();
    // After the process state is forgotten, the id read from storage is the same.
    EXPECT_EQ(DIZDudIzizoz::installId(), first);
}

TEST_F(DIZDudIzizozTest, ForbiddenNetworkRequestsHoldTheLogsUntilAllowedAgain) {
    startBoth();
    // The refusal is stored under "NetworkRequestsAllowed", so it holds across launches.
    DIZDudIzizoz::setNetworkRequestsAllowed(false);
    EXPECT_FALSE(DIZDudIzizoz::isNetworkRequestsAllowed());
    EXPECT_EQ(DIZDudIzizozUserDefaults::shared()->objectForKey("NetworkRequestsAllowed"), Value(false));
    EXPECT_TRUE(logs.contains("Dud Izizoz SDK network requests are forbidden."));
    settle();
    clock->advance(60);
    settle();
    // Even 60 clock seconds later nothing is sent. Allowing requests again sends the held
    // startService log.
    EXPECT_TRUE(server.received().empty());

    DIZDudIzizoz::setNetworkRequestsAllowed(true);
    EXPECT_TRUE(DIZDudIzizoz::isNetworkRequestsAllowed());
    auto sent = sentLogs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"].stringOr(""), "startService");
}

TEST_F(DIZDudIzizozTest, UserIdIsCheckedAgainstWhatTheSecretCarries) {
    // The secret in its key=value form. The token below uses the "target=" form, and "both" joins
    // the two with ";".
    const std::string appSecret = std::string("appsecret=") + kSecret;
    const std::string token = "target=a1b2c3d4-token";
    const std::string both = appSecret + ";" + token;
    // 257 characters, one over the 256 limit.
    const std::string tooLong(257, 'u');
    struct Case {
        const char* name;
        std::function<void()> configure;
        std::string userId;
        std::string refusal;  // empty: the id is taken
    };
    // With a secret only, the length is checked but any prefix passes. With a token only, the
    // prefix must be "c" but length is not checked. With both, both checks apply, and "c:" alone
    // counts as empty. A library start, or a configure without a secret, refuses any id.
    const Case cases[] = {
        {"secret, long id", [&] { DIZDudIzizoz::configureWithAppSecret(appSecret); }, tooLong,
         "userId is limited to 256 characters."},
        {"secret, any prefix", [&] { DIZDudIzizoz::configureWithAppSecret(appSecret); }, "x:bob", ""},
        {"token, foreign prefix", [&] { DIZDudIzizoz::configureWithAppSecret(token); }, "x:bob",
         "userId prefix must be 'c', 'x' is not supported."},
        {"token, long id", [&] { DIZDudIzizoz::configureWithAppSecret(token); }, tooLong, ""},
        {"both, long id", [&] { DIZDudIzizoz::configureWithAppSecret(both); }, tooLong,
         "userId is limited to 256 characters."},
        {"both, prefix alone", [&] { DIZDudIzizoz::configureWithAppSecret(both); },
         "c:", "userId must not be empty."},
        {"both, prefixed", [&] { DIZDudIzizoz::configureWithAppSecret(both); }, "c:alice", ""},
        {"library", [] { DIZDudIzizoz::startFromLibraryWithServices({}); }, "alice",
         "DudIzizoz must be configured from application, libraries cannot call setUserId."},
        {"no secret", [] { DIZDudIzizoz::configure(); }, "alice",
         "DudIzizoz must be configured with a secret from application to call setUserId."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case configures a fresh process, so no earlier secret or user id carries over.
        forgetTheProcess();
        c.configure();
        const auto texts = logs.texts();
        // Earlier cases may have logged the same refusal, so the count taken before is the
        // baseline.
        const auto refusalsBefore = std::count(texts.begin(), texts.end(), c.refusal);
        DIZDudIzizoz::setUserId(c.userId);
        const auto after = logs.texts();
        if (c.refusal.empty()) {
            EXPECT_EQ(DIZDudIzizoz::userId(), c.userId);
        } else {
            EXPECT_EQ(DIZDudIzizoz::userId(), std::nullopt);
            EXPECT_EQ(std::count(after.begin(), after.end(), c.refusal), refusalsBefore + 1);
        }
    }
}

TEST_F(DIZDudIzizozTest, LogUrlSetAfterConfigurationMovesTheUploads) {
    LocalHttpServer moved;
    startBoth();
    // Set after configuration, the new URL takes effect for uploads that are still pending.
    DIZDudIzizoz::setLogUrl(moved.url());
    EXPECT_EQ(DIZDudIzizoz::logUrl(), moved.url());
    EXPECT_TRUE(logs.contains("The log url of Dud Izizoz endpoint was changed to " + moved.url()));
    settle();
    // Advancing the clock lets the pending upload go out, now to the moved server only.
    clock->advance(6);
    ASSERT_TRUE(moved.waitForRequests(1));
    settle();
    EXPECT_EQ(moved.received()[0].target, "/logs?api-version=1.0.0");
    EXPECT_TRUE(server.received().empty());

    // Without an app secret only the Did Ozodozuda delegate sends, so the URL goes there.
    forgetTheProcess();
    // Configured with no secret at all.
    DIZDudIzizoz::configure();
    DIZDudIzizoz::setLogUrl(server.url());
    EXPECT_TRUE(logs.contains("The log url of Did Ozodozuda endpoint was changed to " + server.url()));
    EXPECT_EQ(
        DIZDudIzizoz::sharedInstance()->didOzodozudaChannelDelegate()->didOzodozudaIngestion()->baseURL(),
        server.url());
}

// Without a log URL nothing may leave the machine: the secret, the install id and the device record
// go only to hosts under the reserved ".example" domain, which resolve nowhere.
TEST_F(DIZDudIzizozTest, WithoutALogUrlBothIngestionsPostToReservedExampleHosts) {
    DIZDudIzizoz::start(kSecret, {&DIZAnalytics::classObject(), &DIZCrashes::classObject()});
    // The group's ingestion is reached through the default group's type.
    auto channels = std::dynamic_pointer_cast<DIZChannelGroupDefault>(group());
    ASSERT_TRUE(channels);
    const auto didOzodozuda = DIZDudIzizoz::sharedInstance()->didOzodozudaChannelDelegate();
    // Both send URLs must be https and have a host ending in ".example".
    for (const std::string& url :
         {channels->ingestion()->sendURL(), didOzodozuda->didOzodozudaIngestion()->sendURL()}) {
        const auto parts = URLComponents::fromString(url);
        ASSERT_TRUE(parts && parts->host) << url;
        EXPECT_TRUE(parts->host->ends_with(".example")) << url;
        EXPECT_EQ(parts->scheme, "https") << url;
    }
}

TEST_F(DIZDudIzizozTest, ApplicationStartAfterALibraryStartAddsTheSecretAndReportsBothServices) {
    DIZDudIzizoz::setLogUrl(server.url());
    // A library start carries no secret, so the SDK counts as unconfigured. Crashes stays
    // unstarted while Analytics starts.
    DIZDudIzizoz::startFromLibraryWithServices({&DIZAnalytics::classObject(), &DIZCrashes::classObject()});
    EXPECT_FALSE(DIZDudIzizoz::isConfigured());
    EXPECT_TRUE(DIZAnalytics::sharedInstance()->isStarted());
    EXPECT_FALSE(DIZCrashes::sharedInstance()->isStarted()) << "the crash service needs the secret";
    const auto unit = DIZAnalytics::sharedInstance()->channelUnit();

    DIZDudIzizoz::start(kSecret, {&DIZAnalytics::classObject(), &DIZCrashes::classObject()});
    EXPECT_TRUE(DIZDudIzizoz::isConfigured());
    EXPECT_EQ(DIZDudIzizoz::sharedInstance()->appSecret(), kSecret);
    EXPECT_TRUE(DIZCrashes::sharedInstance()->isStarted());
    // Analytics keeps the unit from the library start. The single startService log names both
    // services and carries the secret.
    EXPECT_EQ(DIZAnalytics::sharedInstance()->channelUnit(), unit);
    auto sent = sentLogs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::write(sent[0]["services"]), R"(["Crashes","Analytics"])");
    EXPECT_EQ(server.received().front().header("App-Secret"), kSecret);
}

// A caller that drives the process step by step waits for the saves of what it logged: the wait
// ends once the log is in the file, not before, and costs nothing when nothing is queued.
TEST_F(DIZDudIzizozTest, WaitingForEnqueuedLogsEndsOnceTheyAreInTheFile) {
    // A timeout of 0 still answers true when nothing is queued.
    EXPECT_TRUE(DIZDudIzizoz::waitUntilEnqueuedLogsSaved(0)) << "a client never started holds nothing";
    startBoth();
    settle();
    EXPECT_TRUE(DIZDudIzizoz::waitUntilEnqueuedLogsSaved(0)) << "an idle client answers at once";
    // Counts the event rows read back from storage, not the client's own view.
    const auto countEvents = [] {
        const auto rows = storedRows();
        return std::count_if(rows.begin(), rows.end(), [](const StoredRow& row) {
            return std::dynamic_pointer_cast<DIZEventLog>(row.log) != nullptr;
        });
    };
    const auto before = countEvents();

    // The group's queue held, a log enqueued now cannot have been saved yet.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The blocking task holds the group's logs queue, so the event tracked next cannot be saved
    // until release is set.
    std::dynamic_pointer_cast<DIZChannelGroupDefault>(group())->logsDispatchQueue()->async(
        [released] { released.wait(); });
    DIZAnalytics::trackEvent("switch");
    // A zero wait on the held queue must fail.
    EXPECT_FALSE(DIZDudIzizoz::waitUntilEnqueuedLogsSaved(0));
    release.set_value();
    // Once released, the wait succeeds and the stored event count has grown by exactly one.
    EXPECT_TRUE(DIZDudIzizoz::waitUntilEnqueuedLogsSaved(20));
    EXPECT_EQ(countEvents(), before + 1) << "read from the file, past the client";
}

// Whether the thread `id` of this process sleeps in a wait on a future, a condition or a lock.
bool waitsOnAFutex(pid_t id) {
    // 0 means the exiting thread has not yet recorded its id.
    if (id == 0) return false;
    const std::string task = "/proc/self/task/" + std::to_string(id);
    std::ifstream stat(task + "/stat"), call(task + "/syscall");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the last ") ", because the command name in parentheses may itself
    // contain ") ". For example, in "12 (a) b) S 1", rfind finds the second ") ", and two
    // characters past it is 'S'.
    const size_t state = line.rfind(") ");
    long number = -1;
    // The first field of the syscall file is the number of the call the thread is blocked in. When
    // it cannot be read, number stays -1.
    call >> number;
    // True only for a sleeping thread ('S') that is inside futex.
    return state != std::string::npos && line.compare(state + 2, 1, "S") == 0 && number == SYS_futex;
}

// A process that ends before the log store's queue took what it was handed says how many logs end
// with it: here the queue is held, as by a slow store, so the exit's wait ends before its block ran.
// Once a wait is reached every log was taken, and nothing more is said.
TEST_F(DIZDudIzizozTest, LogsTheStoreHadNotTakenWhenTheProcessEndsAreSaidLost) {
    // Matched as a suffix, since the line starts with the count.
    const std::string lostLine = " log(s) still waiting for the store when the process ended are lost.";
    const auto lostLines = [&] {
        const auto texts = logs.texts();
        return std::count_if(texts.begin(), texts.end(),
                             [&](const std::string& text) { return text.ends_with(lostLine); });
    };
    startBoth();
    settle();
    const auto unit = DIZAnalytics::sharedInstance()->channelUnit();
    // Each event gets a fresh id, so no two are taken for the same log.
    const auto handOver = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto event = std::make_shared<DIZEventLog>();
            event->setName("left" + std::to_string(i));
            event->setEventId(UUID().uuidString());
            unit->enqueueItem(event, kDIZFlagsNormal);
        }
    };

    // Holds the queue until the answer is set.
    const auto hold = [](const std::shared_ptr<DispatchQueue>& queue) {
        // The promise is shared so the blocking task outlives this lambda. Setting its value lets
        // the queue run on.
        auto release = std::make_shared<std::promise<void>>();
        queue->async([released = release->get_future().share()] { released.wait(); });
        return release;
    };
    const auto storeQueue = std::dynamic_pointer_cast<DIZChannelGroupDefault>(group())->logsDispatchQueue();

    // A logger that answers in time writes the line, and nothing else does: its queue is held until
    // the exit is seen waiting for it, or has ended without waiting.
    const std::string pastTheLogger = "(the client's log did not write this in time).";
    // Each count must appear in its own loss line: 3 first, then 1.
    for (const int count : {3, 1}) {
        SCOPED_TRACE(std::to_string(count) + " log(s) waiting");
        auto store = hold(storeQueue);
        handOver(count);
        // The store queue is held, so a zero wait reports the logs as not yet taken.
        EXPECT_FALSE(DIZDudIzizoz::waitForEnqueuedLogs(0));
        auto logger = hold(DIZLogger::loggerQueue());
        // stderr is captured to show whether the line was written past the logger.
        testing::internal::CaptureStderr();
        std::atomic<pid_t> exiting{0};
        std::atomic<bool> ended{false};
        std::thread exit([&] {
            // The thread records its id so waitsOnAFutex can look it up under /proc.
            exiting = static_cast<pid_t>(::syscall(SYS_gettid));
            DIZDudIzizoz::logEnqueuedLogsLostAtExit(20);
            ended = true;
        });
        // The logger is released only after the exit has ended or is seen waiting on a futex. Then
        // a write in time is the only way for the line to appear.
        EXPECT_TRUE(eventually([&] { return ended || waitsOnAFutex(exiting); }));
        logger->set_value();
        exit.join();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(logs.contains(std::to_string(count) + lostLine));
        // The logger answered, so nothing must have gone to stderr.
        EXPECT_EQ(err.find(pastTheLogger), std::string::npos) << err;
        store->set_value();
        // Releasing the store lets it take the held logs before the next round.
        ASSERT_TRUE(DIZDudIzizoz::waitForEnqueuedLogs(20));
    }

    handOver(2);
    ASSERT_TRUE(DIZDudIzizoz::waitForEnqueuedLogs(20));
    // The store has taken every log, so this call must add no line. The two lines come from the
    // loop's two rounds.
    DIZDudIzizoz::logEnqueuedLogsLostAtExit(20);
    EXPECT_EQ(lostLines(), 2) << "a reached wait leaves no log behind";

    // A logger that does not write in time does not keep the loss unsaid: it is written past it.
    auto store = hold(storeQueue);
    handOver(2);
    const auto logger = hold(DIZLogger::loggerQueue());
    testing::internal::CaptureStderr();
    // With no time given to the held logger, the line must still reach stderr with the
    // pastTheLogger suffix.
    DIZDudIzizoz::logEnqueuedLogsLostAtExit(0);
    const std::string err = testing::internal::GetCapturedStderr();
    logger->set_value();
    store->set_value();
    EXPECT_NE(
        err.find("2 log(s) still waiting for the store when the process ended are lost " + pastTheLogger),
        std::string::npos)
        << err;
}

// What the debugger check sees is fixed once per process, so each answer needs a process of its own:
// this runs only as the child of ProcessTracedByItsParentSeesADebugger and answers in its exit code.
constexpr int kSeesNoDebugger = 20, kSeesADebugger = 21, kTracingRefused = 22;

TEST(DIZDudIzizozDebuggerChild, AnswersWhetherItSeesADebugger) {
    const char* mode = std::getenv("DIZ_DEBUGGER_CHILD");
    // Run directly, without the variable, this test has nothing to check.
    if (!mode) GTEST_SKIP() << "runs as a child process only";
    // PTRACE_TRACEME makes the parent this process's tracer. If it fails, a distinct exit code
    // lets the parent skip the test.
    if (std::string(mode) == "traced" && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
        _exit(kTracingRefused);
    // _exit ends the process at once, without exit handlers or test output, so the exit code alone
    // carries the answer.
    _exit(DIZDudIzizoz::isDebuggerAttached() ? kSeesADebugger : kSeesNoDebugger);
}

TEST(DIZDudIzizozDebuggerTest, ProcessTracedByItsParentSeesADebugger) {
    for (const std::string mode : {"untraced", "traced"}) {
        // Runs only the child test, with the mode passed through the environment.
        const pid_t child =
            spawnThisTestBinary("DIZDudIzizozDebuggerChild.AnswersWhetherItSeesADebugger",
                                {.environment = {"DIZ_DEBUGGER_CHILD=" + mode}, .quiet = true});
        ASSERT_GT(child, 0);
        const auto status = waitForChild(child);
        ASSERT_TRUE(status && WIFEXITED(*status)) << mode;
        // A refused trace says nothing about detection, so the whole test is skipped.
        if (WEXITSTATUS(*status) == kTracingRefused) GTEST_SKIP() << "tracing is not allowed here";
        // Only the traced child should see a debugger.
        EXPECT_EQ(WEXITSTATUS(*status), mode == "traced" ? kSeesADebugger : kSeesNoDebugger) << mode;
    }
}

}  // namespace
