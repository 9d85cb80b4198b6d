#include <gtest/gtest.h>

#include "testing/ChildSanitizerReports.h"

namespace {

// Runs before the result of each test is printed: a finding in a child the test started fails it,
// however late the child was left running. Only the first test binary of a line of processes hears
// of any (testing/ChildSanitizerReports.h).
class ChildSanitizerReportCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { beginChildSanitizerReports(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const auto& failure : takeChildSanitizerReports()) ADD_FAILURE() << failure;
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
    // A child started outside any test.
    for (const auto& failure : endChildSanitizerReports()) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        result = 1;
    }
    return result;
}
