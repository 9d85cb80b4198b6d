// Which of a process's start and a reading of the clock came first, told as closely as /proc tells
// it: within a tick, either may have.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/carbon/ProcessStarts.h"

namespace {
// A child that ends at once, started right after `before` and right before `after`; its start time,
// once it matched `matches` (a start in a tick other than the one sought is tried again).
std::optional<uint64_t> startedChild(
    const std::function<bool(uint64_t started)>& matches, const std::function<void()>& before = [] {},
    const std::function<void()>& after = [] {}) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        before();
        const pid_t child = fork();
        if (child == 0) _exit(0);
        if (child < 0) return std::nullopt;
        after();
        const auto stat = ProcessStarts::of(child);
        waitpid(child, nullptr, 0);
        if (stat && matches(stat->started)) return stat->started;
    }
    return std::nullopt;
}

void awaitNextTick(uint64_t tick) {
    while (ProcessStarts::now() <= tick) usleep(500);
}
}  // namespace

// A process started just after the first of two readings, or just before the second, in the
// reading's own tick, may have started between them; one started a tick before the first or a
// tick after the second did not.
TEST(ProcessStarts, AStartInTheTickOfAReadingMayHaveComeOnEitherSideOfIt) {
    uint64_t from = 0, to = 0;
    auto readFrom = [&] { from = ProcessStarts::now(); };
    auto readTo = [&] { to = ProcessStarts::now(); };

    auto started = startedChild([&](uint64_t at) { return at == from; }, readFrom);
    ASSERT_TRUE(started) << "no child started in the tick of the reading before it";
    EXPECT_TRUE(ProcessStarts::mayHaveStartedBetween(*started, from, from + 5));

    started = startedChild([&](uint64_t at) { return at == to; }, [] {}, readTo);
    ASSERT_TRUE(started) << "no child started in the tick of the reading after it";
    EXPECT_TRUE(ProcessStarts::mayHaveStartedBetween(*started, to - 5, to));

    started = startedChild([&](uint64_t) { return true; }, [] {},
                           [&] {
                               to = ProcessStarts::now();
                               awaitNextTick(to);
                               from = ProcessStarts::now();
                           });
    ASSERT_TRUE(started);
    EXPECT_LT(*started, from);
    EXPECT_FALSE(ProcessStarts::mayHaveStartedBetween(*started, from, from + 5));

    started = startedChild([&](uint64_t) { return true; },
                           [&] {
                               to = ProcessStarts::now();
                               awaitNextTick(to);
                           });
    ASSERT_TRUE(started);
    EXPECT_GT(*started, to);
    EXPECT_FALSE(ProcessStarts::mayHaveStartedBetween(*started, to - 5, to));
}

// Every child started after a reading reads as started no earlier than it, and one started before
// a reading no later: the start times and the readings count on the same clock, cut down alike.
TEST(ProcessStarts, StartTimesCountOnTheClockOfTheReadings) {
    for (int child = 0; child < 100; ++child) {
        const uint64_t before = ProcessStarts::now();
        uint64_t after = 0;
        const auto started =
            startedChild([](uint64_t) { return true; }, [] {}, [&] { after = ProcessStarts::now(); });
        ASSERT_TRUE(started);
        ASSERT_TRUE(ProcessStarts::mayHaveStartedBetween(*started, before, after))
            << before << " <= " << *started << " <= " << after;
    }
}
