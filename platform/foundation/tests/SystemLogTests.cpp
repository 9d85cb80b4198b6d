/*
 * Checks that a SystemLogCapture gets each line logged while it lives, already formatted and
 * tagged with its level, and that logging goes back to stderr once the capture is destroyed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/SystemLog.h"
#include "platform/foundation/SystemTrace.h"
#include "platform/foundation/testing/LineInSinkAtCaptureEnd.h"

TEST(SystemLog, CaptureSeesFormattedLinesUntilReleased) {
    std::vector<std::string> lines;
    {
        SystemLogCapture capture([&](SystemLogLevel level, const std::string& line) {
            lines.push_back(std::to_string(static_cast<int>(level)) + " " + line);
        });
        // The arguments are formatted before the sink sees the line, so this one arrives as "5
        // field ID: 7, name x".
        NSLog("field ID: %d, name %s", 7, "x");
        systemLog(SystemLogLevel::Info, "[DZCrashReporter] ready");
        {
            // 5000 characters plus the two-character "5 " prefix give the 5002 checked below, so a
            // long line reaches the sink whole.
            std::string longText(5000, 'a');
            NSLog("%s", longText.c_str());
        }
    }
    // The capture's scope has closed, so this line goes to stderr with a newline and the vector
    // keeps its three entries.
    testing::internal::CaptureStderr();
    NSLog("after");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "after\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "5 field ID: 7, name x");
    EXPECT_EQ(lines[1], "6 [DZCrashReporter] ready");
    EXPECT_EQ(lines[2].size(), 5002u);
}

// A thread's late line must not reach a test's sink once the test's capture has ended.
TEST(SystemLog, CapturesEndOnlyOnceALineInTheirSinkHasBeenTaken) {
    EXPECT_FALSE(sinkHadALineAfterItsCaptureEnded<SystemLogCapture>(
        [] { systemLog(SystemLogLevel::Error, "late line"); }));
    EXPECT_FALSE(
        sinkHadALineAfterItsCaptureEnded<TraceLogCapture>([] { traceLog(TraceLevel::Error, "late line"); }));
}
