/*
 * Tests the process-wide logger: which levels the default handler prints and in what shape, that a
 * custom handler gets every message in order, that lines below the level are formatted only when a
 * custom handler needs them, that nothing is queued without a handler, concurrent use, and the
 * placeholder formatter. Output is read from captured standard error after the logger queue is
 * drained, because messages reach the handler asynchronously.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "DudIzizoz/Internals/Util/DIZWrapperLogger.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "platform/dispatch/DispatchQueue.h"

struct DIZFakeFacade {
    static uint32_t assertSomething() {
        // This is the line the assertion is logged from, which the default handler prints after
        // the function name.
        uint32_t line = __LINE__ + 1;
        DIZLogAssert(kDIZLogTag, "Something is wrong with %@.", "the secret");
        return line;
    }
};

namespace {

// Restores the logger's process-wide state after tests that use the default handler.
class DIZLoggerTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // Draining first lets queued messages reach the handler the test set before the defaults
        // are restored.
        DIZLogCapture::drain();
        DIZLogger::setLogHandler(DIZLogger::defaultLogHandler());
        // An Assert level that is not user-defined is the state the first test expects of a fresh
        // logger.
        DIZLogger::setCurrentLogLevel(DIZLogLevel::Assert);
        DIZLogger::setIsUserDefinedLogLevel(false);
    }

    // What the default handler printed while `body` ran.
    template <class F>
    static std::string printed(F body) {
        testing::internal::CaptureStderr();
        body();
        // Without the drain, queued lines could be printed after the stderr capture has ended.
        DIZLogCapture::drain();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(DIZLoggerTest, DefaultLevelPrintsAssertionsOnlyInTheirExactShape) {
    EXPECT_EQ(DIZLogger::currentLogLevel(), DIZLogLevel::Assert);
    EXPECT_FALSE(DIZLogger::isUserDefinedLogLevel());

    // At the default level an error is below the threshold, so nothing is printed.
    EXPECT_EQ(printed([] { DIZLogError(kDIZLogTag, "an error"); }), "");

    uint32_t line = 0;
    std::string out = printed([&] { line = DIZFakeFacade::assertSomething(); });
    EXPECT_EQ(out, "[DudIzizoz] ASSERT: DIZFakeFacade::assertSomething/" + std::to_string(line) +
                       " Something is wrong with the secret.\n");
}

TEST_F(DIZLoggerTest, CurrentLevelFiltersWhatTheDefaultHandlerPrints) {
    const DIZLogLevel all[] = {DIZLogLevel::Verbose, DIZLogLevel::Debug, DIZLogLevel::Info,
                               DIZLogLevel::Warning, DIZLogLevel::Error, DIZLogLevel::Assert};
    const char* names[] = {"VERBOSE", "DEBUG", "INFO", "WARNING", "ERROR", "ASSERT"};
    struct Case {
        DIZLogLevel current;
        // Each case prints every level from firstPrinted to the end; for Warning that is WARNING,
        // ERROR and ASSERT.
        size_t firstPrinted;  // index into `all`; 6 = none
    } cases[] = {{DIZLogLevel::Verbose, 0}, {DIZLogLevel::Warning, 3}, {DIZLogLevel::None, 6}};
    for (const auto& c : cases) {
        DIZLogger::setCurrentLogLevel(c.current);
        std::string out = printed([&] {
            for (auto level : all) DIZLogger::log(level, "T", __FILE__, "f", 1, "m");
        });
        std::string expected;
        for (size_t i = c.firstPrinted; i < 6; ++i) expected += std::string("[T] ") + names[i] + ": f/1 m\n";
        EXPECT_EQ(out, expected) << "current level " << static_cast<int>(c.current);
    }

    DIZLogger::setCurrentLogLevel(DIZLogLevel::Verbose);
    // None is never printed, even at the most verbose level.
    EXPECT_EQ(printed([] { DIZLogger::log(DIZLogLevel::None, "T", __FILE__, "f", 1, "never"); }), "");
    // An unknown level is still printed, with an empty level name.
    EXPECT_EQ(printed([] { DIZLogger::log(static_cast<DIZLogLevel>(50), "T", __FILE__, "f", 1, "odd"); }),
              "[T] : f/1 odd\n");
}

TEST_F(DIZLoggerTest, CustomHandlerReceivesEveryMessageInOrder) {
    DIZLogCapture capture;
    // Installing a capture handler marks the level as user-defined.
    EXPECT_TRUE(DIZLogger::isUserDefinedLogLevel());
    for (int i = 0; i < 50; ++i) DIZLogVerbose("Tag", "message %d", i);
    // Wrapper messages go through the same queue, so this one arrives after the 50 before it and
    // becomes entry 50.
    DIZWrapperLogger::DIZWrapperLog([] { return "from a wrapper"; }, "Wrapper", DIZLogLevel::Debug);

    auto entries = capture.entries();
    ASSERT_EQ(entries.size(), 51u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(entries[i].text, "message " + std::to_string(i));
        EXPECT_EQ(entries[i].level, DIZLogLevel::Verbose);
        EXPECT_EQ(entries[i].tag, "Tag");
    }
    EXPECT_EQ(entries[50].text, "from a wrapper");
    EXPECT_EQ(entries[50].tag, "Wrapper");
}

// An argument that counts how often its log text was made.
struct CountedArgument {
    int* made;
    // Counts each time the logger asks for the argument's text, which shows whether the line was
    // formatted.
    std::string description() const {
        ++*made;
        return "counted";
    }
};

// The default handler drops lines below the level, so they are not even formatted for it; a custom
// handler, also one set after the default was set back, still gets every line.
TEST_F(DIZLoggerTest, LinesBelowTheLevelAreFormattedOnlyForACustomHandler) {
    int made = 0;
    for (int round = 0; round < 2; ++round) {
        // Round two repeats the same checks after the default handler has been set back and the
        // counter reset.
        DIZLogger::setCurrentLogLevel(DIZLogLevel::Warning);
        EXPECT_EQ(printed([&] { DIZLogInfo("Tag", "%@", CountedArgument{&made}); }), "");
        // Info is below Warning, so the default handler's filter leaves the argument unformatted.
        EXPECT_EQ(made, 0);
        EXPECT_NE(printed([&] { DIZLogWarning("Tag", "%@", CountedArgument{&made}); }), "");
        EXPECT_EQ(made, 1);
        {
            DIZLogCapture capture;
            // Verbose is below Warning, yet the custom handler still receives it and it is
            // formatted.
            DIZLogVerbose("Tag", "%@", CountedArgument{&made});
            EXPECT_EQ(capture.entries().size(), 1u);
            EXPECT_EQ(made, 2);
        }
        DIZLogger::setLogHandler(DIZLogger::defaultLogHandler());
        made = 0;
    }
}

TEST_F(DIZLoggerTest, WithoutHandlerNothingIsQueued) {
    DIZLogger::setLogHandler(nullptr);
    // A null handler also counts as user-defined.
    EXPECT_TRUE(DIZLogger::isUserDefinedLogLevel());

    // Hold the logger queue so that anything queued would still be holding the provider.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    // The blocking task keeps the queue busy until the gate opens at the end, so any task that
    // logMessage queued would still hold its captured provider.
    DIZLogger::loggerQueue()->async([gate] {
        std::unique_lock lock(gate->m);
        gate->cv.wait(lock, [&] { return gate->open; });
    });
    auto token = std::make_shared<int>(0);
    DIZLogger::logMessage([token] { return std::string("x"); }, DIZLogLevel::Assert, "T", __FILE__, "f", 1);
    // A count of one shows that neither the provider nor the token it captures was kept anywhere.
    EXPECT_EQ(token.use_count(), 1);
    {
        std::lock_guard lock(gate->m);
        gate->open = true;
    }
    gate->cv.notify_all();
}

TEST_F(DIZLoggerTest, ManyThreadsLogWhileLevelAndHandlerChange) {
    std::atomic<int> received{0};
    auto counting = [&](const DIZLogMessageProvider& provider, DIZLogLevel, const std::string&, const char*,
                        const char*, uint32_t) {
        if (provider().starts_with("n ")) ++received;
    };
    DIZLogger::setLogHandler(counting);
    constexpr int kThreads = 8, kMessages = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &counting] {
            for (int i = 0; i < kMessages; ++i) {
                DIZLogDebug("T", "n %d %d", t, i);
                if (i % 50 == 0) {
                    // The level cycles through the values 2 to 7 while the other threads log; the
                    // counting handler should still receive every line.
                    DIZLogger::setCurrentLogLevel(static_cast<DIZLogLevel>(2 + (i + t) % 6));
                    DIZLogger::setLogHandler(counting);
                    (void)DIZLogger::logHandler();
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    // All threads have joined, but their messages may still be in the queue.
    DIZLogCapture::drain();
    // 8 threads times 500 messages makes 4000 in all.
    EXPECT_EQ(received.load(), kThreads * kMessages);
}

TEST(DIZLogFormatTest, PlaceholdersTakeTheArgumentsInOrder) {
    struct Case {
        const char* format;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"Migrating key %@ -> %@", {"a", "b"}, "Migrating key a -> b"},
        {"%tu session(s) in the history.", {"3"}, "3 session(s) in the history."},
        {"limited to %d characters, %ld%% done", {"256", "50"}, "limited to 256 characters, 50% done"},
        {"missing %@ and %@", {"one"}, "missing one and (null)"},
        {"trailing %", {}, "trailing %"},
    };
    // %@, %tu, %d and %ld each take the next argument, %% gives a single percent sign, a
    // placeholder with no argument left gives "(null)", and a lone trailing % stays as it is.
    for (const auto& c : cases)
        EXPECT_EQ(diz_log::format(c.format, c.args.data(), c.args.size()), c.expected);

    // An empty optional and a null C string both print as "(null)"; an enumeration prints as its
    // number.
    EXPECT_EQ(diz_log::argument(std::optional<std::string>()), "(null)");
    EXPECT_EQ(diz_log::argument(static_cast<const char*>(nullptr)), "(null)");
    EXPECT_EQ(diz_log::argument(DIZLogLevel::Error), "6");
}

}  // namespace
