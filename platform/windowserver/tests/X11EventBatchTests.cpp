// Which events of one batch read from the X connection are handed on: the pointer's stale motions
// drop out, and presses, releases, keys and crossings keep their order around the motions that stay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windowserver/X11Desktop.h"

namespace {

// A batch written as words: "M1" a motion over window 1, "P1"/"R1" a press/release there, "K1" a
// key, "E1" the pointer entering, "X1" an expose (not input).
std::vector<xcb_generic_event_t> batchOf(const std::string& words) {
    std::vector<xcb_generic_event_t> out;
    for (size_t at = 0; at < words.size(); at += 3) {
        xcb_generic_event_t event{};
        const char kind = words[at];
        const auto window = xcb_window_t(words[at + 1] - '0');
        switch (kind) {
            case 'M':
                event.response_type = XCB_MOTION_NOTIFY;
                break;
            case 'P':
                event.response_type = XCB_BUTTON_PRESS;
                break;
            case 'R':
                event.response_type = XCB_BUTTON_RELEASE;
                break;
            case 'K':
                event.response_type = XCB_KEY_PRESS;
                break;
            case 'E':
                event.response_type = XCB_ENTER_NOTIFY;
                break;
            default:
                event.response_type = XCB_EXPOSE;
                break;
        }
        // Every input event names its window at the same place; an expose's is elsewhere, unread.
        reinterpret_cast<xcb_motion_notify_event_t&>(event).event = window;
        // The event's place in the batch, read back to tell equal events apart.
        event.sequence = uint16_t(out.size());
        out.push_back(event);
    }
    return out;
}

std::string handedOn(const std::string& words) {
    const auto batch = batchOf(words);
    std::vector<const xcb_generic_event_t*> events;
    for (const auto& event : batch) events.push_back(&event);
    std::string out;
    for (const auto* event : coalescePointerMotion(events)) {
        if (!out.empty()) out += ' ';
        out += words.substr(size_t(event->sequence) * 3, 2);
    }
    return out;
}

}  // namespace

TEST(X11EventBatch, OnlyTheLastOfTheWaitingMotionsIsHandedOnAndInputKeepsItsOrder) {
    struct Case {
        const char* batch;
        const char* handedOn;
    } cases[] = {
        {"M1 M1 M1", "M1"},
        // A drag: the press, the last place before the release, the release.
        {"M1 P1 M1 M1 M1 R1", "M1 P1 M1 R1"},
        {"P1 M1 M1 R1 P1 M1 R1", "P1 M1 R1 P1 M1 R1"},
        // A key between motions keeps the motion before it: the key is typed where the pointer was.
        {"M1 M1 K1 M1 M1", "M1 K1 M1"},
        // Motions over another window are that window's; crossing into it is kept.
        {"M1 M2 M1", "M1 M2 M1"},
        {"M1 E2 M2 M2", "M1 E2 M2"},
        // What is not input neither orders nor drops out.
        {"M1 X1 M1 X1", "X1 M1 X1"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(handedOn(c.batch), c.handedOn) << c.batch;
}
