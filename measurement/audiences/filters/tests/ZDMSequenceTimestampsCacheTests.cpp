/*
 * Tests a per-audience cache of sequence filter timestamps. Event times are appended per filter
 * ID, property times replace the filter's single time, and both warn when they go backwards.
 * Warnings are read through a fixture that logs a marker before each step and then reads the last
 * sampled console message. The last two tests decode the result messages, reading field 0 as the
 * filter ID and field 1 as the array of whole-second times.
 */
#include <cstdint>
#include <optional>
#include <vector>

#include "measurement/audiences/filters/ZDMSequenceTimestampsCache.h"
#include "measurement/audiences/filters/tests/FilterFixture.h"
#include "measurement/wire/ZDMPBAccessors.h"

namespace {

// Out-of-order warnings are level 5, silent on the console: each step is preceded by a marker
// report, so the sampled message is the step's warning or, when it logged none, the marker.
class SequenceTimestampsCache : public FilterFixture {
  protected:
    template <class Step>
    std::string warningOf(Step step) {
        monitor_->logWithLevel(5, 1, "none");
        step();
        const std::string message = lastSampledMessage();
        return message == "W:none" ? "" : message;
    }
};

constexpr const char* kAdded = "W:Adding a sequence timestamp less than the last added timestamp";
constexpr const char* kSet = "W:Setting a sequence timestamp less than the last set timestamp";
using Times = std::optional<std::vector<double>>;

TEST_F(SequenceTimestampsCache, EventTimesAppendPerWholeSecondAndWarnWhenOutOfOrder) {
    const auto cache = ZDMSequenceTimestampsCache::initWithAudienceID(3);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->audienceID(), 3);
    struct Step {
        double time;
        std::vector<double> times;
        std::string warning;
    };
    // Each step gives the time added, the full list expected afterwards and the expected warning.
    // 9.5 falls in an earlier second than 10.7, so it is warned about and still appended. 11.0 is
    // later, so it brings no warning.
    const Step steps[] = {
        {10.7, {10.7}, ""},
        {10.2, {10.7}, kAdded},  // earlier, but within the same second: warned and not kept
        {9.5, {10.7, 9.5}, kAdded},
        {11.0, {10.7, 9.5, 11.0}, ""},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(warningOf([&] { cache->addEventFilterTimestamp(step.time, 1); }), step.warning)
            << step.time;
        EXPECT_EQ(cache->sequenceTimestampsForFilterID(1), Times(step.times)) << step.time;
    }

    // A null filter ID is not stored. Lookups by null or by the unused ID 2 give no list, and
    // filter 1 is unchanged.
    cache->addEventFilterTimestamp(12, std::nullopt);
    EXPECT_EQ(cache->sequenceTimestampsForFilterID(std::nullopt), std::nullopt);
    EXPECT_EQ(cache->sequenceTimestampsForFilterID(2), std::nullopt);
    EXPECT_EQ(cache->sequenceTimestampsForFilterID(1), Times({10.7, 9.5, 11.0}));
}

TEST_F(SequenceTimestampsCache, PropertyTimesKeepOnlyTheLatestSetting) {
    ZDMSequenceTimestampsCache cache(3);
    cache.setUserPropertyTimestamp(20, 4);
    // 25 after 20 is later, so there is no warning, and the single stored time becomes 25.
    EXPECT_EQ(warningOf([&] { cache.setUserPropertyTimestamp(25, 4); }), "");
    EXPECT_EQ(cache.sequenceTimestampsForFilterID(4), Times(std::vector<double>{25}));
    // An earlier setting warns but still replaces the stored time. In the event case, an earlier
    // time within the same second is dropped instead.
    EXPECT_EQ(warningOf([&] { cache.setUserPropertyTimestamp(15, 4); }), kSet);
    EXPECT_EQ(cache.sequenceTimestampsForFilterID(4), Times(std::vector<double>{15}));
    // A null filter ID leaves filter 4 untouched.
    cache.setUserPropertyTimestamp(30, std::nullopt);
    EXPECT_EQ(cache.sequenceTimestampsForFilterID(4), Times(std::vector<double>{15}));
}

TEST_F(SequenceTimestampsCache, ResultMessagesListFiltersAscendingWithSortedWholeSeconds) {
    // Creation fails without an audience ID.
    EXPECT_FALSE(ZDMSequenceTimestampsCache::initWithAudienceID(std::nullopt));
    ZDMSequenceTimestampsCache cache(3);
    EXPECT_TRUE(cache.sequenceFilterResultTimestamps().empty());
    // 10.2 is dropped because it shares its second with 10.7, so filter 9 keeps 10.7 and 9.5,
    // reported sorted as 9 and 10. Filter 2's 7.9 becomes 7, and filter 2 is listed before 9.
    for (double time : {10.7, 10.2, 9.5}) cache.addEventFilterTimestamp(time, 9);
    cache.setUserPropertyTimestamp(7.9, 2);
    std::vector<std::pair<int32_t, std::vector<int64_t>>> results;
    for (const auto& message : cache.sequenceFilterResultTimestamps()) {
        std::vector<int64_t> times;
        for (const Value& time : ZDMPBGetArray(message.get(), 1).value_or(Value::Array()))
            times.push_back(time.integerOr(-1));
        results.emplace_back(ZDMPBGetInt32(message.get(), 0), times);
    }
    EXPECT_EQ(results, (std::vector<std::pair<int32_t, std::vector<int64_t>>>{{2, {7}}, {9, {9, 10}}}));
}

// Times come from events a program may have created: ones no 64-bit second holds saturate.
TEST_F(SequenceTimestampsCache, TimesBeyondSixtyFourBitsSaturateInTheResults) {
    ZDMSequenceTimestampsCache cache(3);
    // 1e300 saturates to INT64_MAX and -1e30 to INT64_MIN, and the list is then sorted, which puts
    // 5 in the middle.
    for (double time : {1e300, -1e30, 5.5}) cache.addEventFilterTimestamp(time, 1);
    const auto messages = cache.sequenceFilterResultTimestamps();
    ASSERT_EQ(messages.size(), 1u);
    std::vector<int64_t> times;
    for (const Value& time : ZDMPBGetArray(messages[0].get(), 1).value_or(Value::Array()))
        times.push_back(time.integerOr(-1));
    EXPECT_EQ(times, (std::vector<int64_t>{INT64_MIN, 5, INT64_MAX}));
}

}  // namespace
