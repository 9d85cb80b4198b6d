#include <gtest/gtest.h>

#include "testing/ChildSanitizerReports.h"

namespace {

// Runs before the result of each test is printed: a finding in a child the test started fails it.
// Only the first test binary of a line of processes hears of any (testing/ChildSanitizerReports.h).
class ChildSanitizerReportCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const auto& report : takeChildSanitizerReports())
            ADD_FAILURE() << "A child process of this test met a sanitizer finding:\n" << report;
    }
};

}  // namespace

// By the time a death test runs, earlier tests have left queue, timer and server threads behind;
// a child forked from them may inherit a lock that one of them held. The "threadsafe" style runs
// the binary afresh for the dying statement instead.
int main(int argc, char** argv) {
    prepareChildSanitizerReports();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new ChildSanitizerReportCheck);
    int result = RUN_ALL_TESTS();
    // A child that outlived the test that started it.
    for (const auto& report : endChildSanitizerReports()) {
        std::fprintf(stderr, "A child process met a sanitizer finding after its test ended:\n%s\n",
                     report.c_str());
        result = 1;
    }
    return result;
}
