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

// Whatever state the lock file is in, the home's directory decides: a second lock on the same home
// is held, and names this process, which the kernel lists as the holder even where the file has no
// pid in it.
TEST(AgentLock, TheHomesDirectoryKeepsASecondAgentOutWhateverTheLockFile) {
    struct Case {
        const char* name;
        void (*prepare)(const std::filesystem::path& file);
        bool fileUsable;
    };
    const Case cases[] = {
        {"a usable lock file", [](const std::filesystem::path&) {}, true},
        {"its directory is a file",
         [](const std::filesystem::path& file) { std::ofstream(file.parent_path()) << "not a directory"; },
         false},
        {"a stale pid in a lock file of another process",
         [](const std::filesystem::path& file) {
             std::filesystem::create_directories(file.parent_path());
             std::ofstream(file) << "1\n";
         },
         true},
    };
    for (const auto& c : cases) {
        TestHome home;
        const auto file = home.path() / "data" / "agent.lock";
        c.prepare(file);
        AgentLock first(file, home.path());
        ASSERT_EQ(first.outcome(), AgentLock::Outcome::Taken) << c.name << ": " << first.problem();
        EXPECT_EQ(first.problem().empty(), c.fileUsable) << c.name << ": " << first.problem();

        AgentLock second(file, home.path());
        EXPECT_EQ(second.outcome(), AgentLock::Outcome::Held) << c.name << ": " << second.problem();
        EXPECT_EQ(second.holder(), getpid()) << c.name;
    }
}

// An agent that locked the file alone (its home's directory could not be opened) still keeps out
// one that can lock both.
TEST(AgentLock, AHeldLockFileKeepsOutAnAgentThatHasTheDirectory) {
    TestHome home;
    const auto file = home.path() / "data" / "agent.lock";
    std::ofstream(home.path() / "a file") << "";
    AgentLock fileOnly(file, home.path() / "a file" / "home");
    ASSERT_EQ(fileOnly.outcome(), AgentLock::Outcome::Taken) << fileOnly.problem();

    AgentLock both(file, home.path());
    EXPECT_EQ(both.outcome(), AgentLock::Outcome::Held);
    EXPECT_EQ(both.holder(), getpid());
}

// Neither lock to be had: unusable, and the line says why of both.
TEST(AgentLock, AHomeThatCannotBeOpenedIsUnusable) {
    TestHome home;
    std::ofstream(home.path() / "file") << "";
    const auto inside = home.path() / "file" / "home";
    AgentLock lock(inside / "data" / "agent.lock", inside);
    EXPECT_EQ(lock.outcome(), AgentLock::Outcome::Unusable);
    EXPECT_NE(lock.problem().find("could not open " + inside.string() + ": Not a directory"),
              std::string::npos)
        << lock.problem();
    EXPECT_NE(lock.problem().find("could not create " + (inside / "data").string()), std::string::npos)
        << lock.problem();
}
