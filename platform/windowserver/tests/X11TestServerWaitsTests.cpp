// The test server's own waits for its X server and window manager: they last while those move on,
// give up at once when one has ended and once they stand still, each time saying what they saw; and
// nothing a window manager started outlives the desktop, to talk on to its display number once
// another server holds it. Their patience counts looks of a manual clock here.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/windowserver/testing/X11TestServer.h"
#include "testing/ProcessesMovingOn.h"

namespace {
using WindowManager = X11TestServer::Desktop::WindowManager;

bool says(const std::string& failure, const std::string& part) {
    return failure.find(part) != std::string::npos;
}
}  // namespace

// A window manager held stopped (as a debugger holds it) never lists the window: the wait for it
// gives up once nothing moved on for the patience, though the server kept answering each of its
// looks, and says the manager is stopped. The looks are many, so that the server's own work for
// them would have shown as moving on.
TEST(X11TestServerWaits, AWindowManagerThatStandsStillIsGivenUpOnWithItsState) {
    X11TestServer x11;
    ASSERT_TRUE(x11.ready()) << x11.failure();
    x11.setPace(processes_moving_on::secondAtEachLook(3000, 30000, std::chrono::microseconds(100)));
    kill(x11.windowManagerPid(), SIGSTOP);
    x11.createWindow({42001, "Viewer", {100, 100, 300, 200}});
    kill(x11.windowManagerPid(), SIGCONT);
    const std::string failure = x11.failure();
    EXPECT_TRUE(says(failure, "gave up waiting for the window manager to list a window of Viewer"))
        << failure;
    EXPECT_TRUE(says(failure, "nothing moved on for 300")) << failure;
    EXPECT_TRUE(says(failure, "the window manager openbox")) << failure;
    EXPECT_TRUE(says(failure, "state T")) << failure;
}

// A window manager that ended ends the wait at its next look, with how it ended.
TEST(X11TestServerWaits, AWindowManagerThatEndedIsGivenUpOnAtOnce) {
    X11TestServer x11;
    ASSERT_TRUE(x11.ready()) << x11.failure();
    x11.setPace(processes_moving_on::secondAtEachLook(3000, 30000, std::chrono::microseconds(100)));
    kill(x11.windowManagerPid(), SIGKILL);
    x11.createWindow({42001, "Viewer", {100, 100, 300, 200}});
    const std::string failure = x11.failure();
    EXPECT_TRUE(says(failure, "the window manager openbox ended by signal 9")) << failure;
    EXPECT_FALSE(says(failure, "nothing moved on")) << failure;
}

// A server that cannot start says so, and why, rather than leaving the test to wait.
TEST(X11TestServerWaits, AServerThatCannotStartSaysWhatItSaid) {
    X11TestServer x11(X11TestServer::Desktop{.serverArguments = {"-no-such-option"}});
    EXPECT_FALSE(x11.ready());
    const std::string failure = x11.failure();
    EXPECT_TRUE(says(failure, "gave up waiting for Xvfb to say its display number")) << failure;
    EXPECT_TRUE(says(failure, "the server Xvfb exited with status 1")) << failure;
    EXPECT_TRUE(says(failure, "-no-such-option")) << failure;
}

// herbstluftwm runs its configuration's script in a session of its own, which runs on after the
// manager ended, a client at a time: once the desktop is gone, none of it runs any more.
TEST(X11TestServerWaits, WhatTheWindowManagerStartedEndsWithTheDesktop) {
    std::vector<std::pair<pid_t, unsigned long long>> started;  // with when each started
    {
        X11TestServer x11(X11TestServer::Desktop{
            .windowManager = WindowManager::herbstluftwm, .desktopKeys = true, .stockConfiguration = true});
        ASSERT_TRUE(x11.ready()) << x11.failure();
        // A reload's script runs its hundred or so clients one after another.
        ASSERT_TRUE(x11.reloadWindowManager());
        ASSERT_TRUE(eventually([&] {
            for (pid_t process : x11.windowManagerDescendants())
                if (auto now = processes_moving_on::sample(process))
                    started.emplace_back(process, now->started);
            return !started.empty();
        }));
    }
    for (const auto& [process, when] : started) {
        const auto now = processes_moving_on::sample(process);
        EXPECT_TRUE(!now || now->started != when || now->state == 'Z')
            << processes_moving_on::programOf(process) << " still runs";
    }
}
