/*
 * Checks the shared logger's level filter and line format by routing its output into a capture
 * that records "<level> <line>" strings under a mutex. It also checks that a capture ends only
 * once a line in its sink is done, and that the environment utility reports the kernel release and
 * a one-line device model.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/testing/LineInSinkAtCaptureEnd.h"
#include "platform/zazavaroveridiz/ZIZAppEnvironmentUtil.h"
#include "platform/zazavaroveridiz/ZIZLogger.h"

namespace {

class SharedLogger : public ::testing::Test {
  protected:
    // The capture is installed here and removed in the destructor, so each test sees only its own
    // lines. The level is reset to 5 at both ends because it is process-wide and a test changes
    // it.
    SharedLogger()
        : capture_([this](int level, const std::string& line) {
              std::lock_guard lock(mutex_);
              lines_.push_back(std::to_string(level) + " " + line);
          }) {
        ZIZSetLoggerLevel(kZIZLoggerLevelNotice);
    }
    ~SharedLogger() override { ZIZSetLoggerLevel(kZIZLoggerLevelNotice); }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    // Declared before capture_, so they are built before the sink can run and are destroyed only
    // after capture_'s destructor has returned.
    std::mutex mutex_;
    std::vector<std::string> lines_;
    ZIZLoggerCapture capture_;
};

TEST_F(SharedLogger, WritesLevelsUpToItsOwn) {
    EXPECT_TRUE(ZIZIsLoggableLevel(kZIZLoggerLevelError));
    EXPECT_TRUE(ZIZIsLoggableLevel(kZIZLoggerLevelNotice));
    EXPECT_FALSE(ZIZIsLoggableLevel(kZIZLoggerLevelInfo));
    ZIZSetLoggerLevel(kZIZLoggerLevelDebug);
    EXPECT_TRUE(ZIZIsLoggableLevel(kZIZLoggerLevelDebug));
    // Outside the scale the level stays as it is.
    for (int level : {0, 2, 8, -1}) {
        ZIZSetLoggerLevel(level);
        EXPECT_TRUE(ZIZIsLoggableLevel(kZIZLoggerLevelDebug)) << level;
    }
    ZIZSetLoggerLevel(kZIZLoggerLevelError);
    EXPECT_FALSE(ZIZIsLoggableLevel(kZIZLoggerLevelWarning));
}

TEST_F(SharedLogger, TakesMessagesWholeAndUndoublesPercents) {
    // Only "%%" pairs are undoubled: %s, %n, %d and the trailing "%" come out as written, since
    // the message is never used as a format.
    ZIZLogBasic(kZIZLoggerLevelNotice, "<Tag>", false, "I-ACS000001", "100%% sure %s %n %d%");
    // Debug (7) is above the notice level (5), so this line is dropped; the next one passes only
    // because it is forced.
    ZIZLogBasic(kZIZLoggerLevelDebug, "<Tag>", false, "I-ACS000002", "not written");
    ZIZLogBasic(kZIZLoggerLevelDebug, "<Tag>", true, "I-ACS000003", "forced");
    ZIZLogWarning("<Tag>", false, "I-ACS041001", "warning");
    ZIZLogError("<Tag>", false, "I-ACS041004", "error %%%%");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "5 <Tag>[I-ACS000001] 100% sure %s %n %d%",
                           "7 <Tag>[I-ACS000003] forced",
                           "4 <Tag>[I-ACS041001] warning",
                           "3 <Tag>[I-ACS041004] error %%",
                       }));
}

// A queue's late line must not reach a test's sink once the test's capture has ended.
TEST(SharedLoggerCapture, EndsOnlyOnceALineInItsSinkHasBeenTaken) {
    EXPECT_FALSE(sinkHadALineAfterItsCaptureEnded<ZIZLoggerCapture>(
        [] { ZIZLogError("<Tag>", false, "I-ACS000001", "late line"); }));
}

TEST(AppEnvironment, ModelAndKernelRelease) {
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    // systemVersion caches uname's release once per process, so it must equal a fresh uname call
    // made here.
    EXPECT_EQ(ZIZAppEnvironmentUtil::systemVersion(), names.release);
    const std::string model = ZIZAppEnvironmentUtil::deviceModel();
    EXPECT_FALSE(model.empty());
    // The firmware product name ends with a newline, which deviceModel must trim.
    EXPECT_EQ(model.find('\n'), std::string::npos);
}

}  // namespace
