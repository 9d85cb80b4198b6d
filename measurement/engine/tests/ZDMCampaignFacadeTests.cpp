// Campaigns over the facade and the shared engine it starts: links handed to the facade and the
// search-ad answer end as stored campaign events.
#include <gtest/gtest.h>

#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/ZDMSearchAdReporter.h"
#include "measurement/engine/tests/CampaignFixture.h"
#include "platform/adservices/AAAttribution.h"
#include "platform/foundation/NSUserActivity.h"

namespace {

class CampaignsThroughTheFacade : public CampaignFixture {
  protected:
    // Settles pending work before resetting the facade. It then unregisters the classes a test may
    // have registered, including the attribution class, so the next test starts without them.
    ~CampaignsThroughTheFacade() override {
        settle();
        ZDMAnalytics::resetForTesting();
        for (const char* name : {"ZUDADatabase", "VUZArezivodo", "ZTMManager"})
            Runtime::unregisterClass(name);
        AAAttribution::unregisterClass();
    }
    // Starts through the facade and waits for the work to settle. Gives null when no shared engine
    // came into being, which the tests assert against.
    static std::shared_ptr<ZDMMeasurement> startedFacade() {
        ZDMAnalytics::startWithAppID(kAppID, "za", {});
        settle();
        return ZDMMeasurement::hasSharedInstance() ? ZDMMeasurement::sharedInstance() : nullptr;
    }
};

TEST_F(CampaignsThroughTheFacade, AnOpenedURLAndABrowsingActivityBecomeCampaignEvents) {
    const auto engine = startedFacade();
    ASSERT_TRUE(engine);
    ZDMAnalytics::handleOpenURL("quorvane://spaces?utm_source=news&utm_medium=mail");
    ZDMAnalytics::handleUserActivity(Value(std::make_shared<const NSUserActivity>(
        NSUserActivityTypeBrowsingWeb,
        URL::URLWithString("https://quorvane.example/spaces?utm_campaign=spring"))));
    // Text that does not parse as a URL adds no event, so exactly the two earlier links are
    // stored, in the order they were handed in.
    ZDMAnalytics::handleOpenURL("not a url?utm_source=news");
    settle();
    const auto events = storedEvents(*engine);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(plainParameters(*events[0]),
              (std::map<std::string, Value>{{"source", Value("news")}, {"medium", Value("mail")}}));
    EXPECT_EQ(plainParameters(*events[1]), (std::map<std::string, Value>{{"campaign", Value("spring")}}));
    // Parameters a link does not carry are looked up, never added empty and then refused.
    EXPECT_EQ(countOf(18015), 0);
}

TEST_F(CampaignsThroughTheFacade, AnAttributedSearchAdInstallStoresItsCampaignEvent) {
    // The token source always yields token, and the scripted answer names campaign 12 and keyword
    // 34, which the event carries as campaign and term.
    AAAttribution::registerClass([](Error*) { return std::optional<std::string>("token"); });
    server_.script("/api/v1/", {{200, {}, R"({"attribution": true, "campaignId": "12", "keywordId": 34})"}});
    const auto engine = startedFacade();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(server_.waitForRequests("/api/v1/", 1));
    // The answer arrives asynchronously, so settling is retried until an event is stored. On
    // timeout the logged codes are printed to show where the flow stopped.
    ASSERT_TRUE(eventually([&] {
        settle();
        return !storedEvents(*engine).empty();
    })) << "codes logged: "
        << testing::PrintToString(loggedCodes());
    const auto events = storedEvents(*engine);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->name(), "_cmp");
    // The install's first open, reported at the start, dates the click.
    const int64_t firstOpenMillis = ZDMPersistedConfig::sharedInstance()->firstOpenTimestampMilliseconds();
    // Above 1, so the expected click time, one millisecond earlier, is positive.
    ASSERT_GT(firstOpenMillis, 1);
    EXPECT_EQ(plainParameters(*events[0]),
              (std::map<std::string, Value>{{"source", Value("Apple")},
                                            {"medium", Value("search")},
                                            {"campaign", Value("12")},
                                            {"term", Value("34")},
                                            {"click_timestamp", Value(firstOpenMillis - 1)}}));
}

}  // namespace
