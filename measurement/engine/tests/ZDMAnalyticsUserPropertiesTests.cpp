// The facade's user properties, user ID, personalised-ads choice, user data and property queries,
// through a real engine on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "measurement/engine/ZDMAnalytics.h"
#include "measurement/engine/tests/FacadeFixture.h"
#include "measurement/foundation/ZDMPersistedConfig.h"
#include "measurement/foundation/ZDMValue.h"
#include "platform/dispatch/DispatchQueue.h"

namespace {
// One answer of a query and the queue it came on.
template <class Answer>
struct Delivered {
    // Guards the fields below, which the callback writes on the answering queue and the test
    // thread reads.
    std::mutex mutex;
    std::optional<Answer> answer;
    std::string queue;
    bool onMainThread = false;

    // Captures this, so the Delivered must outlive every call. It records the answer, the current
    // queue label and whether it ran on the main thread.
    std::function<void(Answer)> callback() {
        return [this](Answer value) {
            std::lock_guard lock(mutex);
            answer = std::move(value);
            queue = DispatchQueue::currentLabel();
            onMainThread = DispatchQueue::isMainThread();
        };
    }
    bool arrived() {
        std::lock_guard lock(mutex);
        return answer.has_value();
    }
};

// SetUp starts the facade, so every test here runs against a started engine.
class FacadeUserProperties : public FacadeFixture {
  protected:
    static constexpr const char* kMarker = "E:marker";
    void SetUp() override { startFacade(); }
    // The last monitored report once `action` has run and settled: kMarker when it reported none.
    std::string sampledAfter(const std::function<void()>& action) {
        // Logged at level 1 so it samples as "E:marker". If the action reports nothing,
        // lastSampledMessage still returns kMarker.
        ZDMMeasurement::monitor()->logWithLevel(1, 99999, "marker");
        action();
        settle();
        return lastSampledMessage();
    }
    // A serial queue labelled "test.answers"; the query tests compare the delivery label against
    // this name.
    const std::shared_ptr<DispatchQueue> answers_ = DispatchQueue::serial("test.answers");
};

// Only text values are accepted. 42 logs 25003. The 25-character name, the "za_" name and the
// 37-character value are refused, each with an error event, giving codes 6, 15 and 7 in that
// order. A 36-character value is stored.
TEST_F(FacadeUserProperties, TheApplicationsPropertyIsStoredWithOriginAppAndRefusalsAreReported) {
    ZDMAnalytics::setUserPropertyString(Value("red"), "color");
    ZDMAnalytics::setUserPropertyString(Value(42), "size");
    ZDMAnalytics::setUserPropertyString(Value("x"), std::string(25, 'n'));
    ZDMAnalytics::setUserPropertyString(Value("x"), "za_x");
    ZDMAnalytics::setUserPropertyString(Value(std::string(37, 'v')), "shade");
    ZDMAnalytics::setUserPropertyString(Value(std::string(36, 'v')), "tone");

    const auto stored = storedProperties();
    ASSERT_TRUE(stored.contains("color"));
    EXPECT_EQ(stored.at("color").origin, "app");
    EXPECT_EQ(stored.at("color").value, Value("red"));
    EXPECT_EQ(stored.at("tone").value, Value(std::string(36, 'v')));
    for (const char* refused : {"size", "za_x", "shade"}) EXPECT_FALSE(stored.contains(refused)) << refused;
    EXPECT_EQ(countOf(25003), 1);
    EXPECT_EQ(errorEventCodes(), (std::vector<int64_t>{6, 15, 7}));
}

TEST_F(FacadeUserProperties, NilRemovesAPropertyAndTheUserIDTakesItsStitchingTokenAlong) {
    ZDMAnalytics::setUserPropertyString(Value("red"), "color");
    ZDMAnalytics::setUserID(Value("user-1"));
    ZDMAnalytics::setInternalUserProperty(Value("token"), "_lair", "auto");
    // A user ID that is not text logs 25004 and leaves "user-1" in place.
    ZDMAnalytics::setUserID(Value(7));
    auto stored = storedProperties();
    ASSERT_TRUE(stored.contains("color") && stored.contains("_id") && stored.contains("_lair"));
    EXPECT_EQ(stored.at("_id").origin, "app");
    EXPECT_EQ(stored.at("_id").value, Value("user-1"));
    EXPECT_EQ(countOf(25004), 1) << "a user ID that is not text";

    ZDMAnalytics::setUserPropertyString(std::optional<std::string>(), "color");
    // Clearing the user ID also removes "_lair", which was set through the internal path.
    ZDMAnalytics::setUserID(std::optional<std::string>());
    stored = storedProperties();
    EXPECT_FALSE(stored.contains("color"));
    EXPECT_FALSE(stored.contains("_id"));
    EXPECT_FALSE(stored.contains("_lair"));
}

TEST_F(FacadeUserProperties, ARemovalIsARecordOfNoOriginValueZeroAndTheCurrentTime) {
    // A valid name gives a record with an empty origin, the double 0 and the manual clock's
    // current time. An invalid name gives no record.
    const auto removal = ZDMAnalytics::removalAttributeForName("_id");
    ASSERT_TRUE(removal);
    EXPECT_EQ(removal->origin(), "");
    EXPECT_EQ(removal->name(), "_id");
    ASSERT_TRUE(removal->value() && removal->value()->isDouble());
    EXPECT_EQ(removal->value()->doubleValue(), 0);
    EXPECT_EQ(removal->lastSetTimestamp(), clock_->now());
    EXPECT_FALSE(ZDMAnalytics::removalAttributeForName("1 not a name"));
}

TEST_F(FacadeUserProperties, TheOriginOfAnInternalPropertyHasOneTo32Units) {
    struct Case {
        std::string origin;
        bool stored;
    } const cases[] = {{std::string(33, 'o'), false}, {std::string(32, 'o'), true}, {"", false}, {"é", true}};
    for (const auto& c : cases) {
        const std::string sampled =
            sampledAfter([&] { ZDMAnalytics::setInternalUserProperty(Value("v"), "_prop", c.origin); });
        const auto stored = storedProperties();
        EXPECT_EQ(stored.contains("_prop"), c.stored) << c.origin;
        if (c.stored) {
            EXPECT_EQ(stored.at("_prop").origin, c.origin);
        }
        EXPECT_EQ(sampled,
                  c.stored ? kMarker : "E:Unable to set user property. Origin is invalid. Origin, name")
            << c.origin;
        // Removed after each case so that the next case starts without "_prop".
        ZDMAnalytics::removeInternalUserAttributeForName("_prop");
    }
}

TEST_F(FacadeUserProperties, InternalNamesAndValuesAreCheckedAndNullRemoves) {
    // The 25-character name and the 37-character value are refused, with error codes 6 then 7.
    // "_id" with origin "app" accepts 256 characters, and a number is kept as given.
    ZDMAnalytics::setInternalUserProperty(Value("v"), std::string(25, 'n'), "crash");
    ZDMAnalytics::setInternalUserProperty(Value(std::string(37, 'v')), "_long", "crash");
    ZDMAnalytics::setInternalUserProperty(Value(std::string(256, 'u')), "_id", "app");
    ZDMAnalytics::setInternalUserProperty(Value(5), "_count", "crash");
    auto stored = storedProperties();
    EXPECT_FALSE(stored.contains("_long"));
    EXPECT_EQ(stored.at("_id").value, Value(std::string(256, 'u'))) << "the user ID may be longer";
    EXPECT_EQ(stored.at("_count").value, Value(5));
    EXPECT_EQ(errorEventCodes(), (std::vector<int64_t>{6, 7}));

    // Both an empty Value and nullopt remove the property.
    ZDMAnalytics::setInternalUserProperty(Value(), "_count", "crash");
    ZDMAnalytics::setInternalUserProperty(std::nullopt, "_id", "app");
    stored = storedProperties();
    EXPECT_FALSE(stored.contains("_count"));
    EXPECT_FALSE(stored.contains("_id"));
}

TEST_F(FacadeUserProperties, NumbersKeepTheirKindWithOriginAuto) {
    // Properties set through this path get the origin "auto" and keep their kind: 2.5 stays real
    // and 7 stays an integer. Text is refused without an error event. "za_reserved" adds error
    // code 15.
    ZDMAnalytics::setUserAttributeNumber(Value(2.5), "ratio");
    ZDMAnalytics::setUserAttributeNumber(Value(7), "count");
    ZDMAnalytics::setUserAttributeNumber(Value("7"), "text");
    ZDMAnalytics::setUserAttributeNumber(Value(1), "za_reserved");
    const auto stored = storedProperties();
    ASSERT_TRUE(stored.contains("ratio") && stored.contains("count"));
    EXPECT_EQ(stored.at("ratio").origin, "auto");
    EXPECT_TRUE(stored.at("ratio").value.isReal());
    EXPECT_EQ(stored.at("ratio").value, Value(2.5));
    EXPECT_TRUE(stored.at("count").value.isInteger());
    EXPECT_FALSE(stored.contains("text"));
    EXPECT_FALSE(stored.contains("za_reserved"));
    EXPECT_EQ(errorEventCodes(), (std::vector<int64_t>{15}));
}

TEST_F(FacadeUserProperties, ThePersonalizedAdsChoiceIsKeptAndDecidesNpa) {
    const auto config = ZDMPersistedConfig::sharedInstance();
    // "YES" keeps the choice as true and stores "_npa" = 0 with the origin "auto". " 0" keeps
    // false and stores 1. An empty Value clears the choice and removes "_npa", with no 25033
    // logged.
    ZDMAnalytics::setUserPropertyString(Value("YES"), "allow_personalized_ads");
    auto stored = storedProperties();
    EXPECT_EQ(config->allowPersonalizedAds(), Value(true));
    ASSERT_TRUE(stored.contains("_npa"));
    EXPECT_EQ(stored.at("_npa").origin, "auto");
    EXPECT_EQ(stored.at("_npa").value, Value(0));

    ZDMAnalytics::setUserPropertyString(Value(" 0"), "allow_personalized_ads");
    EXPECT_EQ(storedProperties().at("_npa").value, Value(1));
    EXPECT_EQ(config->allowPersonalizedAds(), Value(false));

    ZDMAnalytics::setUserPropertyString(Value(), "allow_personalized_ads");
    stored = storedProperties();
    EXPECT_EQ(config->allowPersonalizedAds(), std::nullopt);
    EXPECT_FALSE(stored.contains("_npa")) << "nothing says, not even the Info.plist";
    EXPECT_EQ(countOf(25033), 0);
}

TEST_F(FacadeUserProperties, WhileDisabledTheChoiceIsStillKeptButNpaIsLeftAlone) {
    ZDMAnalytics::setUserPropertyString(Value("YES"), "allow_personalized_ads");
    ASSERT_EQ(storedProperties().at("_npa").value, Value(0));
    // While disabled, a new choice is still kept, but "_npa" is left at 0 and 25033 is logged.
    // Enabling again sets "_npa" from the kept choice, giving 1.
    ZDMAnalytics::setAnalyticsEnabled(false);
    ZDMAnalytics::setUserPropertyString(Value("no"), "allow_personalized_ads");
    settle();
    EXPECT_EQ(countOf(25033), 1);
    EXPECT_EQ(ZDMPersistedConfig::sharedInstance()->allowPersonalizedAds(), Value(false));
    EXPECT_EQ(storedProperties().at("_npa").value, Value(0));
    ZDMAnalytics::setAnalyticsEnabled(true);
    EXPECT_EQ(storedProperties().at("_npa").value, Value(1)) << "enabling derives it from the kept choice";
}

TEST_F(FacadeUserProperties, UserDataIsNotHandedOnWhileDisabled) {
    // While enabled, user data is handed on without 25044. While disabled, 25044 is logged once
    // after the clock advances 0.5 s.
    ZDMAnalytics::setUserData({{"email_address", "a@b.c"}});
    settle();
    EXPECT_EQ(countOf(25044), 0);
    ZDMAnalytics::setAnalyticsEnabled(false);
    ZDMAnalytics::setUserData({{"email_address", "a@b.c"}});
    clock_->advance(0.5);
    settle();
    EXPECT_EQ(countOf(25044), 1);
}

TEST_F(FacadeUserProperties, ThePropertiesAnswerComesOnTheGivenQueue) {
    ZDMAnalytics::setUserPropertyString(Value("red"), "color");
    ZDMAnalytics::setUserID(Value("user-1"));
    Delivered<Dictionary> publicOnly;
    Delivered<Dictionary> all;
    // Public-only properties leave out "_id"; the internal query includes it. Both answers come on
    // answers_.
    ZDMAnalytics::userPropertiesIncludingInternal(false, answers_, publicOnly.callback());
    ZDMAnalytics::userPropertiesIncludingInternal(true, answers_, all.callback());
    ASSERT_TRUE(eventually([&] { return publicOnly.arrived() && all.arrived(); }));
    EXPECT_EQ(publicOnly.queue, "test.answers");
    EXPECT_EQ(*publicOnly.answer, (Dictionary{{"color", "red"}}));
    EXPECT_EQ(std::as_const(*all.answer)["_id"], Value("user-1"));
}

TEST_F(FacadeUserProperties, TheLimitPerOriginComesOnTheGivenQueue) {
    Delivered<int64_t> limit;
    // The limit for the origin "crash" comes back as 25, on answers_.
    ZDMAnalytics::maxUserPropertiesForOrigin("crash", answers_, limit.callback());
    ASSERT_TRUE(eventually([&] { return limit.arrived(); }));
    EXPECT_EQ(*limit.answer, 25);
    EXPECT_EQ(limit.queue, "test.answers");
}

TEST_F(FacadeUserProperties, RefusedQueriesAnswerEmptyOrNotAtAll) {
    ZDMAnalytics::setUserPropertyString(Value("red"), "color");
    ZDMAnalytics::setAnalyticsEnabled(false);
    settle();
    Delivered<Dictionary> disabled, noQueue;
    // While disabled, a public query logs a warning and answers an empty dictionary on the given
    // queue.
    EXPECT_EQ(sampledAfter([&] {
                  ZDMAnalytics::userPropertiesIncludingInternal(false, answers_, disabled.callback());
                  ASSERT_TRUE(eventually([&] { return disabled.arrived(); }));
              }),
              "W:Cannot query for public user properties when Analytics is disabled");
    EXPECT_EQ(*disabled.answer, Dictionary{});
    EXPECT_EQ(disabled.queue, "test.answers");

    EXPECT_EQ(sampledAfter([&] {
                  // With no queue, the empty answer comes on the main thread, which is why the
                  // wait runs the main queue.
                  ZDMAnalytics::userPropertiesIncludingInternal(false, nullptr, noQueue.callback());
                  ASSERT_TRUE(eventuallyOnMainQueue([&] { return noQueue.arrived(); }));
              }),
              "E:Cannot query for Analytics user properties. Queue cannot be nil");
    EXPECT_EQ(*noQueue.answer, Dictionary{});
    EXPECT_TRUE(noQueue.onMainThread);
    // With no callback, only the error is logged.
    EXPECT_EQ(sampledAfter([&] { ZDMAnalytics::userPropertiesIncludingInternal(false, answers_, nullptr); }),
              "E:Analytics userProperties callback cannot be nil");

    std::atomic<int> called{0};
    const auto count = [&](int64_t) { ++called; };
    struct Case {
        std::string origin;
        bool withQueue;
        bool withCallback;
        std::string message;
    } const cases[] = {
        {"", true, true,
         "E:Cannot query Analytics for max user properties. Origin must be a non-empty string"},
        {"crash", false, true,
         "E:Cannot query Analytics for max user properties. Queue cannot be nil. Origin"},
        {"crash", true, false,
         "E:Cannot query Analytics for max user properties. MaxUserProperties callback cannot be nil. "
         "Origin"},
    };
    // An empty origin, a missing queue or a missing callback each log their own message. None of
    // them delivers any answer.
    for (const auto& c : cases) {
        EXPECT_EQ(sampledAfter([&] {
                      ZDMAnalytics::maxUserPropertiesForOrigin(
                          c.origin, c.withQueue ? answers_ : nullptr,
                          c.withCallback ? std::function<void(int64_t)>(count) : nullptr);
                  }),
                  c.message);
    }
    // Runs the serial queue, answers_ and the main run loop until idle, so any delivery would have
    // happened before called is checked.
    settle();
    answers_->sync([] {});
    RunLoop::runUntilIdle();
    EXPECT_EQ(called, 0);
}
}  // namespace
