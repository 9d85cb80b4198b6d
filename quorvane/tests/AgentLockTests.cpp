#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/testing/TestHome.h"
#include "quorvane/AgentLock.h"

namespace {
std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}
}  // namespace

// The id is written over what the last holder left, whatever its length: a second agent reads
// this one's id and nothing of the one before.
TEST(AgentLock, TakingTheHomeLeavesOnlyThisProcessIdInTheFile) {
    TestHome home;
    const std::string own = std::to_string(getpid()) + "\n";
    for (const std::string& earlier :
         std::vector<std::string>{"", "1\n", "4194303999999\n", own, "garbage without an end"}) {
        const auto file = home.path() / "agent.lock";
        std::ofstream(file) << earlier;
        AgentLock lock(file);
        ASSERT_EQ(lock.outcome(), AgentLock::Outcome::Taken) << lock.problem();
        EXPECT_EQ(fileText(file), own) << "over \"" << earlier << "\"";
    }
}
