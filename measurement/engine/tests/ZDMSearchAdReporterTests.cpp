/*
 * Tests for the search-ad attribution reporter, driven by a scripted attribution server, a
 * settable clock and a token source registered per test. The fixture builds the reporter on a
 * serial worker queue and runs every call on it through that queue, so tests read its alarm and
 * state in step with its own work. "_cmp" events are captured by an internal observer together
 * with the label of the queue that logged them. The tests cover the first POST, how each kind of
 * answer is stored, retry counting with a one-day wait between attempts, and the end of attempts
 * after attribution or ten tries. They also cover a missing or failing token source, and what
 * disabling does.
 */
#include <gtest/gtest.h>

#include "measurement/engine/ZDMSearchAdReporter.h"
#include "measurement/engine/tests/CampaignFixture.h"
#include "platform/adservices/AAAttribution.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {

// Every attempt is counted against this scripted path, so request counts show how many attempts
// ran.
constexpr const char* kAttributionPath = "/api/v1/";
// Returned by the default token source; the first test expects it byte for byte as the POST body.
constexpr const char* kToken = "token-bytes-0123";

// One captured "_cmp" event, kept with the logging queue's label so a test can check which queue
// acted on the answer.
struct LoggedEvent {
    std::string origin;
    std::string name;
    Dictionary parameters;
    std::string queueLabel;  // where it was logged from
};

class SearchAds : public CampaignFixture {
  protected:
    SearchAds() {
        // Registered for every test; tests that need no source or a failing one unregister or
        // re-register it.
        AAAttribution::registerClass([](Error*) { return std::optional<std::string>(kToken); });
    }
    ~SearchAds() override {
        // Released through the worker queue like every other call on the reporter, so its teardown
        // does not overlap work still running there.
        if (reporter_) onQueue([&] { reporter_.reset(); });
        AAAttribution::unregisterClass();
    }

    // A started reporter over a configuration of its own, as the engine makes it.
    std::shared_ptr<ZDMSearchAdReporter> startedReporter() {
        // Creating, enabling and starting happen in one synchronous block. When creation returns
        // nullptr, nothing is started and the caller gets nullptr back.
        onQueue([&] {
            reporter_ = ZDMSearchAdReporter::initWithWorkerQueue(queue_, config_);
            if (!reporter_) return;
            reporter_->setSearchAdReporterEnabled(true);
            reporter_->start();
        });
        return reporter_;
    }
    // sync blocks the test thread until the block has run, so values written inside are readable
    // right after.
    void onQueue(const std::function<void()>& block) { queue_->sync(block); }
    std::vector<LoggedEvent> campaignEvents() {
        // The observer appends from whatever queue logs; a copy is returned under the lock so
        // callers never read the live vector.
        std::lock_guard lock(eventsMutex_);
        return events_;
    }
    // Seconds since 1970 of the pending attempt, or nullopt when the reporter holds no alarm or
    // the alarm has no scheduled time.
    std::optional<double> nextAttempt() {
        std::optional<double> at;
        onQueue([&] {
            const auto& alarm = reporter_->searchAdReporterAlarm();
            if (alarm && alarm->scheduledTimestamp())
                at = alarm->scheduledTimestamp()->timeIntervalSince1970();
        });
        return at;
    }

    std::shared_ptr<DispatchQueue> queue_ = DispatchQueue::serial(ZDMScheduler::kWorkerQueueLabel);
    std::shared_ptr<ZDMPersistedConfig> config_ = ZDMPersistedConfig::make("com.example.search-ads");
    std::shared_ptr<ZDMSearchAdReporter> reporter_;

  private:
    std::mutex eventsMutex_;
    std::vector<LoggedEvent> events_;
    // Lives as long as the fixture; every other event name is dropped.
    Cancellable observer_ = ZDMAnalytics::addInternalEventObserver(
        [this](const std::string& origin, const std::string& name, const Dictionary& parameters) {
            if (name != "_cmp") return;
            std::lock_guard lock(eventsMutex_);
            events_.push_back({origin, name, parameters, DispatchQueue::currentLabel()});
        });
};

TEST_F(SearchAds, AFreshInstallPostsItsTokenAtOnceAndLogsAnAttributedCampaignOnce) {
    config_->setFirstOpenTimestampMilliseconds(1000);
    server_.script(kAttributionPath,
                   {{200, {}, R"({"attribution": true, "campaignId": 12, "keywordId": 34})"}});
    // A fresh install does not wait for the daily alarm: the request is expected straight after
    // start.
    startedReporter();
    ASSERT_TRUE(server_.waitForRequests(kAttributionPath, 1));
    const auto request = server_.last();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.body, kToken);
    EXPECT_EQ(request.header("cache-control"), "no-cache");
    EXPECT_EQ(request.header("Content-Type"), "text/plain");

    ASSERT_TRUE(eventually([&] { return campaignEvents().size() == 1; }));
    const auto event = campaignEvents().front();
    EXPECT_EQ(event.origin, "auto");
    EXPECT_EQ(event.queueLabel, ZDMScheduler::kWorkerQueueLabel)
        << "the answer is acted on on the worker queue";
    EXPECT_EQ(event.parameters, (Dictionary{{"source", Value("Apple")},
                                            {"medium", Value("search")},
                                            {"campaign", Value("12")},
                                            {"term", Value("34")},
                                            {"click_timestamp", Value(999)}}));
    // The answer is handled asynchronously, so the test polls, on the queue, until the alarm is
    // gone.
    EXPECT_TRUE(eventually([&] {
        bool cancelled = false;
        onQueue([&] { cancelled = !reporter_->searchAdReporterAlarm(); });
        return cancelled;
    })) << "no further attempt";
    EXPECT_EQ(config_->searchAdCampaignValue(), Value(true));
    EXPECT_EQ(config_->searchAdRetryCount(), 1);

    // Three days pass with still one request, so no attempt was rescheduled. Creating a reporter
    // afterwards returns nullptr and raises code 32002 exactly once.
    clock_->advance(3 * 86400);
    EXPECT_EQ(server_.count(kAttributionPath), 1u);
    EXPECT_EQ(countOf(32002), 0);
    EXPECT_EQ(ZDMSearchAdReporter::initWithWorkerQueue(queue_, config_), nullptr);
    EXPECT_EQ(countOf(32002), 1);
}

TEST_F(SearchAds, AnswersThatNameNoCampaignStoreWhatTheySayWithoutAnEvent) {
    struct Case {
        const char* answer;
        std::optional<Value> stored;
        int64_t code;
    };
    // Each row gives a server answer, the campaign value it should store (nullopt for none), and
    // the monitoring code it should raise (0 for none). Only an explicit false attribution stores
    // a value; the others leave the daily retry in place.
    const std::vector<Case> cases = {
        {R"({"attribution": false, "campaignId": 12})", Value(false), 0},
        {R"({"attribution": true, "adId": 1234567890, "campaignId": "1234567890"})", std::nullopt, 32016},
        {R"({})", std::nullopt, 0},
        {R"([1, 2])", std::nullopt, 0},
        {R"({"attribution": tr)", std::nullopt, 32017},
    };
    for (const auto& [answer, stored, code] : cases) {
        // Cleared each round so one row's stored value and retry count do not carry into the next.
        config_->clearValues();
        server_.script(kAttributionPath, {{200, {}, answer}});
        // Monitoring counts add up across rows, so the baseline is taken before this row's
        // attempt.
        const auto before = code ? countOf(code) : 0;
        monitor_->clearMonitoringData();
        const size_t requests = server_.count(kAttributionPath);
        startedReporter();
        ASSERT_TRUE(server_.waitForRequests(kAttributionPath, requests + 1)) << answer;
        if (code) {
            EXPECT_TRUE(eventually([&] { return countOf(code) == before + 1; })) << answer;
        }
        if (stored) {
            EXPECT_TRUE(eventually([&] { return config_->searchAdCampaignValue() == stored; })) << answer;
        } else {
            // An answer that stores nothing finds the next attempt scheduled already.
            EXPECT_TRUE(eventually([&] {
                return lastSampledMessage() == "W:Search Ad Campaign attribution alarm is already scheduled";
            })) << answer;
            EXPECT_EQ(config_->searchAdCampaignValue(), std::nullopt) << answer;
            // 86400 is one day in seconds, counted from the moment of the answer.
            EXPECT_EQ(nextAttempt(), Clock::shared()->now() + 86400) << answer;
        }
        // Dropped so the next row's startedReporter makes a fresh reporter and sends a new
        // request.
        onQueue([&] { reporter_.reset(); });
    }
    EXPECT_TRUE(campaignEvents().empty());
}

TEST_F(SearchAds, TheTestAnswerCountsAnAttemptAndTheNextComesADayLater) {
    server_.script(kAttributionPath, {{200, {}, R"({"adId": "1234567890", "campaignId": 1234567890})"}});
    startedReporter();
    ASSERT_TRUE(server_.waitForRequests(kAttributionPath, 1));
    ASSERT_TRUE(eventually([&] { return countOf(32016) == 1; }));
    EXPECT_EQ(nextAttempt(), Clock::shared()->now() + 86400);

    // One second short of a day makes no request; the final second fires the second attempt,
    // raising the count to 2.
    clock_->advance(86399);
    EXPECT_EQ(server_.count(kAttributionPath), 1u);
    clock_->advance(1);
    ASSERT_TRUE(server_.waitForRequests(kAttributionPath, 2));
    EXPECT_EQ(config_->searchAdRetryCount(), 2);
}

TEST_F(SearchAds, AfterTenAttemptsNoReporterIsMadeAtTheNextStart) {
    // The engine reads the shared config, and a count of 9 makes this start's single attempt the
    // tenth.
    auto config = ZDMPersistedConfig::sharedInstance();
    config->setSearchAdRetryCount(9);
    server_.script(kAttributionPath, {{200, {}, "{}"}});
    const auto engine = startedEngine();
    ASSERT_NE(engine->searchAdReporter(), nullptr);
    ASSERT_TRUE(server_.waitForRequests(kAttributionPath, 1));
    EXPECT_TRUE(eventually([&] {
        bool cancelled = false;
        onWorkerQueue(*engine, [&] { cancelled = !engine->searchAdReporter()->searchAdReporterAlarm(); });
        return cancelled;
    })) << "the tenth attempt was the last";
    EXPECT_EQ(config->searchAdRetryCount(), 10);

    // With ten attempts recorded, the next engine start makes no reporter, and the request count
    // stays at 1.
    EXPECT_EQ(startedEngine()->searchAdReporter(), nullptr);
    EXPECT_EQ(server_.count(kAttributionPath), 1u);
}

TEST_F(SearchAds, WithoutTheTokenSourceTheReporterStaysIdle) {
    // Undoes the registration made in the fixture's constructor.
    AAAttribution::unregisterClass();
    startedReporter();
    EXPECT_EQ(countOf(32014), 1);
    EXPECT_EQ(nextAttempt(), std::nullopt);
    clock_->advance(86400);
    // A day later nothing has run: no alarm was ever set, so no attempt was counted.
    EXPECT_EQ(config_->searchAdRetryCount(), 0);
}

TEST_F(SearchAds, ATokenErrorOrATransportErrorCountsTheAttemptAndTriesTomorrow) {
    // A source that fills the error and returns no token: the attempt counts, but no request is
    // sent.
    AAAttribution::registerClass([](Error* error) {
        *error = Error{"AAAttributionErrorDomain", 1, "no token", {}};
        return std::optional<std::string>();
    });
    startedReporter();
    EXPECT_TRUE(eventually([&] { return countOf(32018) == 1; }));
    EXPECT_EQ(config_->searchAdRetryCount(), 1);
    EXPECT_EQ(nextAttempt(), Clock::shared()->now() + 86400);

    AAAttribution::registerClass([](Error*) { return std::optional<std::string>(kToken); });
    // The second attempt has a token but no server, so it fails in transport and is still counted.
    server_.stop();
    clock_->advance(86400);
    EXPECT_TRUE(eventually([&] { return countOf(32015) == 1; }));
    EXPECT_EQ(config_->searchAdRetryCount(), 2);
    EXPECT_EQ(nextAttempt(), Clock::shared()->now() + 86400);
}

TEST_F(SearchAds, DisablingCancelsThePendingAttemptAndEnablingSchedulesItAgain) {
    // The last lookup was an hour ago, so the next attempt falls one day after it: now + 86400 -
    // 3600.
    config_->setLastSearchAdLookUpTimestamp(Clock::shared()->now() - 3600);
    startedReporter();
    EXPECT_EQ(nextAttempt(), Clock::shared()->now() + 86400 - 3600);
    onQueue([&] { reporter_->setSearchAdReporterEnabled(false); });
    EXPECT_EQ(nextAttempt(), std::nullopt);
    // A full day passes while disabled, and no request is made.
    clock_->advance(86400);
    EXPECT_EQ(server_.count(kAttributionPath), 0u);
    // The due time is already past on re-enabling, so the attempt follows at once.
    onQueue([&] { reporter_->setSearchAdReporterEnabled(true); });
    ASSERT_TRUE(server_.waitForRequests(kAttributionPath, 1)) << "a day has passed since the last attempt";
}

}  // namespace
