#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/EnvironmentOverride.h"

namespace {

// Every test that changes the environment leans on this: what was there comes back, what was not
// stays away, and a variable changed twice goes back to its first value, not its second.
TEST(EnvironmentOverride, PutsBackWhatWasThereAndRemovesWhatWasNot) {
    setenv("QUORVANE_OVERRIDE_PRESENT", "before", 1);
    unsetenv("QUORVANE_OVERRIDE_ABSENT");
    {
        EnvironmentOverride environment;
        environment.set("QUORVANE_OVERRIDE_PRESENT", "first");
        environment.set("QUORVANE_OVERRIDE_PRESENT", nullptr);
        environment.set("QUORVANE_OVERRIDE_ABSENT", "first");
        environment.set("QUORVANE_OVERRIDE_ABSENT", "second");
        EXPECT_EQ(std::getenv("QUORVANE_OVERRIDE_PRESENT"), nullptr);
        EXPECT_STREQ(std::getenv("QUORVANE_OVERRIDE_ABSENT"), "second");
    }
    EXPECT_STREQ(std::getenv("QUORVANE_OVERRIDE_PRESENT"), "before");
    EXPECT_EQ(std::getenv("QUORVANE_OVERRIDE_ABSENT"), nullptr);
    unsetenv("QUORVANE_OVERRIDE_PRESENT");
}

// A thread reading the environment (a queue finding its home, a transfer's resolver) walks the
// array it found when it began. Whatever the test changes meanwhile, growing the environment or
// removing a variable from its middle, that array must still hold what it held.
TEST(EnvironmentOverride, ChangesLeaveTheEnvironmentAReaderHoldsAsItWas) {
    const auto entriesOf = [](char** array) {
        std::vector<std::string> entries;
        for (char** entry = array; *entry; ++entry) entries.emplace_back(*entry);
        return entries;
    };
    EnvironmentOverride environment;
    environment.set("QUORVANE_OVERRIDE_HELD", "1");
    char** const held = environ;
    const std::vector<std::string> before = entriesOf(held);
    for (int i = 0; i < 200; ++i)
        environment.set("QUORVANE_OVERRIDE_" + std::to_string(i), std::to_string(i).c_str());
    environment.set("QUORVANE_OVERRIDE_HELD", nullptr);
    EXPECT_EQ(entriesOf(held), before);
    EXPECT_EQ(std::getenv("QUORVANE_OVERRIDE_HELD"), nullptr);
    EXPECT_STREQ(std::getenv("QUORVANE_OVERRIDE_199"), "199");
}

}  // namespace
