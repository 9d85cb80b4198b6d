// Which notices of the active window being set a read of the desktop takes into account: those of
// changes made before the read's request, however many came and however the request numbers wrap;
// one that came after stays for the next read, even when it came together with earlier ones.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/windowserver/X11Desktop.h"

namespace {

// A notice with the number it carries, or a read with its request's number and what it should find.
// A notice carries a number of a request already sent, so a read sent after it has a higher one.
struct Step {
    enum Kind { notice, read } kind;
    uint32_t number;
    bool pendingBefore = false;  // for a read
};

}  // namespace

TEST(X11PendingNotices, AReadTakesTheNoticesOfChangesMadeBeforeItAndLeavesTheLaterOnes) {
    constexpr uint32_t kLast = UINT32_MAX;
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"none", {{Step::read, 10, false}}},
        {"one before", {{Step::notice, 9}, {Step::read, 10, true}, {Step::read, 11, false}}},
        // The change was made once the server had carried out the read itself: the read did not show it.
        {"one carrying the read's number",
         {{Step::notice, 10}, {Step::read, 10, false}, {Step::read, 11, true}, {Step::read, 12, false}}},
        {"one after", {{Step::notice, 11}, {Step::read, 10, false}, {Step::read, 12, true}}},
        {"two before",
         {{Step::notice, 7}, {Step::notice, 9}, {Step::read, 10, true}, {Step::read, 11, false}}},
        // Set and set back: one change the read showed, and one it did not, which the next read takes.
        {"one before and one after, pending together",
         {{Step::notice, 9},
          {Step::notice, 11},
          {Step::read, 10, true},
          {Step::read, 12, true},
          {Step::read, 13, false}}},
        {"one before and two after",
         {{Step::notice, 9},
          {Step::notice, 10},
          {Step::notice, 11},
          {Step::read, 10, true},
          {Step::read, 12, true},
          {Step::read, 13, false}}},
        {"across the wrap of the numbers",
         {{Step::notice, kLast - 1},
          {Step::notice, 1},
          {Step::read, kLast, true},
          {Step::read, 2, true},
          {Step::read, 3, false}}},
        {"noticed again after a read took all",
         {{Step::notice, 5},
          {Step::read, 6, true},
          {Step::notice, 7},
          {Step::read, 8, true},
          {Step::read, 9, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PendingNotices pending;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.kind == Step::notice) {
                pending.noted(step.number);
                continue;
            }
            EXPECT_EQ(pending.takeBefore(step.number), step.pendingBefore) << "step " << i;
        }
    }
}
