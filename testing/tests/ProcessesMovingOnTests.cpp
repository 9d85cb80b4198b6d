// The wait the tests' own servers and window managers are given: it lasts while they move on, and
// gives up, saying what it saw, once they stand still, end, or keep moving without getting there.
// Its patience counts looks here (each one a second of a manual clock), whatever the machine's load.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"
#include "testing/ProcessesMovingOn.h"

namespace {
using namespace processes_moving_on;

class ProcessesMovingOn : public ::testing::Test {
  protected:
    void TearDown() override {
        for (pid_t child : children_) {
            kill(child, SIGKILL);
            waitForChild(child, 20);
        }
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }

    pid_t start(const std::string& script) {
        const pid_t child = spawnChild({"/bin/sh", "-c", script}, {.output = output()});
        children_.push_back(child);
        return child;
    }
    std::string output() const { return (scratch_ / "output").string(); }

    std::filesystem::path scratch_ =
        std::filesystem::temp_directory_path() / ("moving-on-" + std::to_string(std::random_device()()));
    std::vector<pid_t> children_;

  private:
    bool made_ = std::filesystem::create_directories(scratch_);
};

struct StandsStill {
    const char* name;
    const char* script;
    int signal;                     // sent once it runs; 0 for none
    std::vector<const char*> said;  // in the failure line
};

TEST_F(ProcessesMovingOn, GivesUpWhenTheProcessStandsStillEndsOrLoopsAndSaysWhatItSaw) {
    const StandsStill cases[] = {
        {"asleep",
         "echo about to sleep; exec sleep 1000",
         0,
         {"nothing moved on for 2", "program sleep", "state S", "it said: about to sleep"}},
        {"stopped", "exec sleep 1000", SIGSTOP, {"nothing moved on for 2", "state T"}},
        {"exited",
         "echo no display here >&2; exit 3",
         0,
         {"the program sh exited with status 3", "it said: no display here"}},
        {"killed", "exec sleep 1000", SIGKILL, {"ended by signal 9"}},
        {"looping", "while :; do :; done", 0, {"kept moving on without getting there"}},
    };
    for (const auto& standing : cases) {
        SCOPED_TRACE(standing.name);
        std::filesystem::remove(output());
        const pid_t child = start(standing.script);
        ASSERT_GT(child, 0);
        // The signal goes to the program the shell became.
        if (standing.signal) {
            ASSERT_TRUE(eventually([&] { return programOf(child) == "sleep"; }));
            kill(child, standing.signal);
        }
        Wait wait({{child, "the program", true, true, output()}},
                  secondAtEachLook(20, 200, std::chrono::milliseconds(1)));
        EXPECT_FALSE(wait.until([] { return false; }, "the thing"));
        EXPECT_NE(wait.failure().find("gave up waiting for the thing"), std::string::npos) << wait.failure();
        for (const char* said : standing.said)
            EXPECT_NE(wait.failure().find(said), std::string::npos) << said << " not in: " << wait.failure();
        kill(child, SIGCONT);
    }
}

// A chain of short processes, each standing still for longer than a look, none for the whole
// patience: the wait lasts through all of them, far past the patience, and ends once they got there.
TEST_F(ProcessesMovingOn, LastsWhileTheProcessesBelowKeepComingAndGoing) {
    const auto there = scratch_ / "there";
    const pid_t child = start("for step in 1 2 3 4 5 6 7 8 9 10; do sleep 0.2; done; touch '" +
                              there.string() + "'; exec sleep 1000");
    Wait wait({{child, "the script", true, true, output()}},
              secondAtEachLook(40, 100000, std::chrono::milliseconds(10)));
    EXPECT_TRUE(wait.until([&] { return std::filesystem::exists(there); }, "the script's end"))
        << wait.failure();
}

// What the waiting side keeps busy itself proves nothing by moving, but its end ends the wait.
TEST_F(ProcessesMovingOn, AProcessWhoseMovesDoNotCountIsWatchedForItsEndAlone) {
    const pid_t looping = start("while :; do :; done");
    Wait still({{looping, "the server", true, false}},
               secondAtEachLook(20, 200, std::chrono::milliseconds(1)));
    EXPECT_FALSE(still.until([] { return false; }, "the thing"));
    EXPECT_NE(still.failure().find("nothing moved on"), std::string::npos) << still.failure();

    kill(looping, SIGKILL);
    Wait ended({{looping, "the server", true, false}},
               secondAtEachLook(20, 200, std::chrono::milliseconds(1)));
    EXPECT_FALSE(ended.until([] { return false; }, "the thing"));
    EXPECT_NE(ended.failure().find("the server sh ended by signal 9"), std::string::npos) << ended.failure();
}

// Processes started by one that then ended (as a window manager's script runs on in a session of
// its own) are ended with it, and only those: a process that merely took a noted one's number after
// it ended is left alone.
TEST_F(ProcessesMovingOn, StraysNotedBeforeTheirParentEndedAreEndedWithWhatTheyStartedSince) {
    const auto marker = scratch_ / "started";
    const pid_t parent = start("setsid sh -c 'touch \"" + marker.string() +
                               "\"; while :; do sleep 0.01; done' & exec sleep 1000");
    ASSERT_TRUE(
        eventually([&] { return std::filesystem::exists(marker) && descendantsOf(parent).size() >= 2; }));
    Strays strays;
    strays.note(parent);
    const auto noted = childrenOf(parent);
    kill(parent, SIGKILL);
    waitForChild(parent, 20);
    for (pid_t stray : noted) EXPECT_FALSE(endOf(stray)) << "ended with its parent";

    const pid_t unrelated = start("exec sleep 1000");
    strays.endAll(std::chrono::seconds(20));
    for (pid_t stray : noted) {
        const auto now = sample(stray);
        EXPECT_TRUE(!now || now->state == 'Z') << "a stray still runs";
    }
    EXPECT_FALSE(endOf(unrelated)) << "a process never noted was ended";
}

}  // namespace
