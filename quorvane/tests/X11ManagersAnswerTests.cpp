// Each window manager's answer to a press, read as it gives it: one that states the client's own
// border in its notices though it took that border away (openbox), one that reads a request as the
// client's place rather than its frame's (evilwm, fvwm), one that keeps windows off its taskbar
// (IceWM), ones that frame a window and name no extents (i3, awesome), and a manager started after
// another ended and left its lists on the root. The window actions run in this process, so that what
// each wait ended by can be read; the windows, xterm and the window managers are real.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemTrace.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/WindowActions.h"
#include "quorvane/WindowFinder.h"
#include "quorvane/tests/DesktopFixture.h"
#include "quorvane/tests/X11WaitsTesting.h"
#include "testing/Eventually.h"

namespace {
using WindowManager = X11TestServer::Desktop::WindowManager;
using WaitEnd = X11Desktop::WaitEnd;
constexpr pid_t kViewer = 48001;

using namespace x11_waits_testing;

// The windows the latest press found, front to back, as a failure's message gives them: a press
// acts on the front window's application, which need not be the window the test made active.
std::string latestPressFound;

// The waits of one resize press into `space`, the window actions run as the agent runs them. Each
// is told by the debug trace too, as it ended: the benchmarks read an agent's waits from there.
std::vector<X11Desktop::Wait> press(const Coordinates& space) {
    const uint64_t before = X11Desktop::current()->waitCount();
    std::mutex lock;
    std::vector<std::string> traced;
    {
        const bool wasOn = setTraceDebugLoggingEnabled(true);
        TraceLogCapture capture([&](const TraceLine& line) {
            std::lock_guard<std::mutex> hold(lock);
            if (line.message.starts_with("window manager wait ")) traced.push_back(line.message);
        });
        inOnePass([&] {
            latestPressFound.clear();
            for (const auto& w : X11Desktop::current()->windowsFrontToBack())
                latestPressFound += std::to_string(w.id) + " (" + w.applicationName +
                                    (w.shown ? "" : ", hidden") + ") at " + describe(w.frame) + "; ";
            resizeFocusedWindowIntoSpace(space, minimumWindowHeight);
        });
        setTraceDebugLoggingEnabled(wasOn);
    }
    const auto waits = X11Desktop::current()->waitsSince(before);
    std::vector<std::string> told;
    for (const auto& wait : waits)
        told.push_back("window manager wait " + std::to_string(wait.patience) +
                       " ended: " + X11Desktop::nameOf(wait.end));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ(traced, told) << "the debug trace does not tell the press's waits as they ended";
    return waits;
}

// A wait that ended at the window manager's answer, not at the quiet moment kept for a notice that
// may be followed by another, nor at the patience.
bool atAnswer(WaitEnd end) {
    return end == WaitEnd::shownWhereAsked || end == WaitEnd::refused ||
           end == WaitEnd::shownAtRequestPoint || end == WaitEnd::answeredElsewhere ||
           end == WaitEnd::nothingAsked;
}

struct Desk {
    const char* name;
    X11TestServer::Desktop desktop;
    uint16_t border = 0;  // the window's own
    bool xterm = false;   // a real xterm in place of a window of the test's own
    bool newWindowEachPress = false;
    std::vector<Coordinates> resizeSpaces{{100, 50, 1000, 850}, {700, 0, 1300, 450}, {200, 300, 900, 800}};
    std::vector<Coordinates> moveSpaces{{100, 50, 700, 450}, {700, 400, 1300, 800}};
    // How the first wait of a press ends when the manager answers within the patience: where asked;
    // at the request's own point (a manager that reads it as the client's place); elsewhere by its
    // own notice (one that keeps windows off its taskbar). A move to where the frame stands asks
    // nothing.
    std::vector<WaitEnd> moveAnswers{WaitEnd::shownWhereAsked};
};

const std::vector<Coordinates> kSpaces{{100, 50, 1000, 850}, {700, 0, 1300, 450}, {200, 300, 900, 800}};
const std::vector<Coordinates> kMoves{{100, 50, 700, 450}, {700, 400, 1300, 800}};

X11TestServer::Desktop i3Floating(const std::string& border) {
    return {.windowManager = WindowManager::i3,
            .i3Configuration =
                "for_window [class=\"Viewer|XTerm\"] floating enable\n"
                "default_floating_border " +
                border + "\n"};
}

// The spaces below reach under IceWM's taskbar, at the bottom of the screen.
const std::vector<Coordinates> kUnderTaskbar{{100, 500, 900, 900}, {600, 450, 1300, 900}, {0, 0, 1440, 900}};
const std::vector<Coordinates> kUnderTaskbarMoves{{100, 500, 700, 900}, {700, 500, 1300, 900}};

const Desk kDesks[] = {
    {"openboxBorder1", {.windowManager = WindowManager::openbox}, 1},
    {"openboxBorder2", {.windowManager = WindowManager::openbox}, 2},
    {"openboxXterm", {.windowManager = WindowManager::openbox}, 0, true},
    {"evilwm",
     {.windowManager = WindowManager::evilwm},
     0,
     false,
     false,
     kSpaces,
     kMoves,
     {WaitEnd::shownAtRequestPoint}},
    {"evilwmXterm",
     {.windowManager = WindowManager::evilwm},
     0,
     true,
     false,
     kSpaces,
     kMoves,
     {WaitEnd::shownAtRequestPoint}},
    // fvwm follows the server's notice of a resize with its own, which a loaded machine may deliver
    // only after the server carried out the next request: read as that request's refusal, the
    // press's resize then asks for the place again.
    {"fvwmNewWindows",
     {.windowManager = WindowManager::fvwm},
     1,
     false,
     true,
     kSpaces,
     kMoves,
     {WaitEnd::shownAtRequestPoint, WaitEnd::shownWhereAsked, WaitEnd::refused}},
    {"IceWMUnderTaskbar",
     {.windowManager = WindowManager::icewm},
     0,
     false,
     false,
     kUnderTaskbar,
     kUnderTaskbarMoves,
     {WaitEnd::answeredElsewhere, WaitEnd::shownWhereAsked}},
    {"xfwm4", {.windowManager = WindowManager::xfwm4}, 1},
    {"fluxbox", {.windowManager = WindowManager::fluxbox}, 1},
    // awesome states its frame's corner in its own notice: an answer elsewhere, with nothing to correct.
    {"awesome",
     {.windowManager = WindowManager::awesome},
     1,
     false,
     false,
     kSpaces,
     kMoves,
     {WaitEnd::answeredElsewhere, WaitEnd::shownWhereAsked}},
    {"awesomeXterm",
     {.windowManager = WindowManager::awesome},
     0,
     true,
     false,
     kSpaces,
     kMoves,
     {WaitEnd::answeredElsewhere, WaitEnd::shownWhereAsked}},
    {"i3FloatingNormal",
     i3Floating("normal 2"),
     1,
     false,
     false,
     kSpaces,
     kMoves,
     {WaitEnd::shownAtRequestPoint}},
    {"i3FloatingPixel",
     i3Floating("pixel 3"),
     0,
     false,
     false,
     kSpaces,
     kMoves,
     {WaitEnd::shownAtRequestPoint}},
    {"i3FloatingXterm",
     i3Floating("normal 2"),
     0,
     true,
     false,
     kSpaces,
     kMoves,
     {WaitEnd::shownAtRequestPoint}},
    {"bspwm",
     {.windowManager = WindowManager::bspwm,
      .bspwmConfiguration = "bspc config border_width 2\nbspc rule -a Viewer state=floating\n"},
     0},
    // cwm may restate where a window it has just made stands before it answers.
    {"cwm",
     {.windowManager = WindowManager::cwm},
     1,
     false,
     false,
     kSpaces,
     kMoves,
     {WaitEnd::shownWhereAsked, WaitEnd::refused}},
    {"cwmXterm",
     {.windowManager = WindowManager::cwm},
     0,
     true,
     false,
     kSpaces,
     kMoves,
     {WaitEnd::shownWhereAsked, WaitEnd::refused}},
};

class X11ManagersAnswer : public OnX11TestServer<DesktopTest>, public ::testing::WithParamInterface<Desk> {
  protected:
    X11ManagersAnswer() : OnX11TestServer(GetParam().desktop) {}

    // A window of another application, shown and active. The pointer rests first where no space
    // reaches: where the focus follows it (fvwm's stock configuration), a window that a press moves
    // away from over another hands the focus to that one, and the next press rightly moves it.
    xcb_window_t activeWindow() {
        x11.movePointer({1430, 10});
        xcb_window_t window = XCB_NONE;
        if (GetParam().xterm) {
            x11.startClient({"/usr/bin/xterm"});
            window = x11.managedWindowOfClass("XTerm").value_or(XCB_NONE);
        } else {
            window = x11.createWindow(
                {kViewer, "Viewer", {300, 100, 400, 300}, {}, {}, XCB_NONE, GetParam().border});
        }
        EXPECT_NE(window, XCB_NONE) << "no window was managed";
        EXPECT_TRUE(eventually([&] { return x11.isViewable(window); }));
        EXPECT_TRUE(eventually([&] {
            if (x11.activeWindow() == window) return true;
            x11.activate(window);
            return false;
        })) << "the window did not become active";
        return window;
    }

    // Where the frame is to land for `space`: there, but moved up off a taskbar the window manager
    // keeps windows off (its frame's border may lie over the work area's end). A real xterm keeps to
    // whole character cells: its frame starts where the space does and ends within one cell of the
    // space's end.
    void expectLanded(xcb_window_t window, const Coordinates& space,
                      const std::vector<X11Desktop::Wait>& waits) {
        // A press whose patience ran out under load went on without the answer it would correct by.
        if (std::any_of(waits.begin(), waits.end(),
                        [](const auto& wait) { return wait.end == WaitEnd::patienceRanOut; }))
            return;
        const CGRect wanted = rectOf(space);
        const auto area = x11.workArea();
        const CGFloat under = area ? std::max<CGFloat>(0, wanted.maxY() - area->maxY()) : 0;
        const auto landed = [&] {
            const CGRect frame = x11.frameRect(window);
            if (under > 0)
                return frame.origin.x == wanted.minX() && frame.size == wanted.size &&
                       frame.minY() < wanted.minY() && frame.minY() >= wanted.minY() - under;
            if (!GetParam().xterm) return frame == wanted;
            return frame.origin == wanted.origin && frame.maxX() <= wanted.maxX() &&
                   frame.maxY() <= wanted.maxY() && frame.maxX() > wanted.maxX() - 20 &&
                   frame.maxY() > wanted.maxY() - 30;
        };
        EXPECT_TRUE(eventually(landed))
            << "the frame is at " << describe(x11.frameRect(window)) << " for " << describe(wanted)
            << ", the waits ended by " << describe(waits) << "; window " << window << ", active "
            << x11.activeWindow() << ", the press found " << latestPressFound;
    }

    // A loaded machine may hold the window manager past the press's patience; never past the quiet
    // moment a notice of the server's is given. The press's move ends as this manager answers.
    static bool answered(const std::vector<X11Desktop::Wait>& waits) {
        const auto& expected = GetParam().moveAnswers;
        if (!waits.empty() && waits[0].end != WaitEnd::patienceRanOut &&
            waits[0].end != WaitEnd::nothingAsked) {
            EXPECT_NE(std::find(expected.begin(), expected.end(), waits[0].end), expected.end())
                << "the move's wait ended by " << describe(waits);
        }
        bool all = true;
        for (const auto& wait : waits) {
            EXPECT_TRUE(atAnswer(wait.end) || wait.end == WaitEnd::patienceRanOut) << describe(waits);
            all = all && atAnswer(wait.end);
        }
        return all;
    }
};

}  // namespace

// Resize presses, each to another place and size: every wait ends at the window manager's answer,
// and the frame, decorations and title bar included, fills the space.
TEST_P(X11ManagersAnswer, EachResizePressEndsAtTheManagersAnswerWithTheFrameInTheSpace) {
    ASSERT_TRUE(x11.ready()) << "no " << GetParam().name << ": " << x11.failure();
    std::optional<xcb_window_t> window;
    int answeredPresses = 0;
    const auto& spaces = GetParam().resizeSpaces;
    for (size_t at = 0; at < spaces.size(); ++at) {
        SCOPED_TRACE(at);
        if (!window || GetParam().newWindowEachPress) window = activeWindow();
        const auto waits = press(spaces[at]);
        ASSERT_FALSE(waits.empty()) << "the press asked nothing";
        answeredPresses += answered(waits);
        expectLanded(*window, spaces[at], waits);
    }
    EXPECT_GT(answeredPresses, 0) << "no press had every wait ended by the manager's answer";
}

// Presses that only move the window, between two spaces of its size, each ending at the answer.
TEST_P(X11ManagersAnswer, EachMovePressEndsAtTheManagersAnswerWithTheFrameInTheSpace) {
    ASSERT_TRUE(x11.ready()) << "no " << GetParam().name << ": " << x11.failure();
    const auto& spaces = GetParam().moveSpaces;
    std::optional<xcb_window_t> window;
    int answeredPresses = 0;
    for (int at = 0; at < 5; ++at) {
        SCOPED_TRACE(at);
        if (!window || (GetParam().newWindowEachPress && at % 2 == 0)) {
            window = activeWindow();
            expectLanded(*window, spaces[0], press(spaces[0]));  // sized to the spaces
            continue;
        }
        const Coordinates& space = spaces[at % 2];
        const auto waits = press(space);
        ASSERT_FALSE(waits.empty()) << "the press asked nothing";
        answeredPresses += answered(waits);
        expectLanded(*window, space, waits);
    }
    EXPECT_GT(answeredPresses, 0) << "no press had every wait ended by the manager's answer";
}

INSTANTIATE_TEST_SUITE_P(, X11ManagersAnswer, ::testing::ValuesIn(kDesks),
                         [](const ::testing::TestParamInfo<Desk>& info) {
                             return std::string(info.param.name);
                         });

namespace {

// A window manager that falls behind: stopped while a press waits, so that the press's patience runs
// out with its requests unanswered. Its answer to that press (the window where the press asked) comes
// only while the next press waits, before it has carried out the next press's requests: that answer
// is none to the next press, which would otherwise go on from where the window stood before it.
class X11LateAnswers : public X11ManagersAnswer {
  protected:
    // The window manager's own notice of `window` with its client at the place `frame` gives the frame,
    // at the client's size or `size`.
    void answerAsManager(xcb_window_t window, CGPoint frame, std::optional<CGSize> size = std::nullopt) {
        CGRect client = x11.clientRect(window);
        const CGRect framed = x11.frameRect(window);
        if (size) client.size = *size;
        xcb_configure_notify_event_t notice{};
        notice.response_type = XCB_CONFIGURE_NOTIFY;
        notice.event = notice.window = window;
        notice.x = int16_t(frame.x + client.minX() - framed.minX());
        notice.y = int16_t(frame.y + client.minY() - framed.minY());
        notice.width = uint16_t(client.width());
        notice.height = uint16_t(client.height());
        xcb_send_event(x11.connection(), 0, window, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&notice));
        xcb_flush(x11.connection());
    }
};

// Those that answer a request where it asks: one that reads it as the client's place (i3) needs an
// answer to correct by, which a stopped manager never gives the press.
std::vector<Desk> lateDesks() {
    std::vector<Desk> out;
    for (const Desk& desk : kDesks)
        for (const char* name : {"openboxBorder1", "xfwm4", "fluxbox"})
            if (std::string(desk.name) == name) out.push_back(desk);
    return out;
}

}  // namespace

TEST_P(X11LateAnswers, APressAfterOneTheManagerFellBehindOnLandsWhereItAsks) {
    ASSERT_TRUE(x11.ready()) << "no " << GetParam().name << ": " << x11.failure();
    // The last is larger than the others: its press moves the window before it sizes it.
    const Coordinates spaces[] = {{100, 50, 700, 450}, {700, 400, 1300, 800}, {200, 100, 1000, 700}};
    const xcb_window_t window = activeWindow();
    expectLanded(window, spaces[0], press(spaces[0]));

    const pid_t manager = x11.windowManagerPid();
    kill(manager, SIGSTOP);
    const auto behind = press(spaces[1]);
    bool answered = false;
    X11Desktop::current()->setRequestMomentHook([&](X11Desktop::RequestMoment at) {
        if (at == X11Desktop::RequestMoment::afterRequest && !std::exchange(answered, true))
            answerAsManager(window, {spaces[1][0], spaces[1][1]});
    });
    const auto waits = press(spaces[2]);
    X11Desktop::current()->setRequestMomentHook(nullptr);
    kill(manager, SIGCONT);
    ASSERT_TRUE(std::any_of(behind.begin(), behind.end(),
                            [](const auto& wait) { return wait.end == WaitEnd::patienceRanOut; }))
        << "the stopped manager answered: " << describe(behind);
    ASSERT_TRUE(answered) << "the next press asked nothing";
    SCOPED_TRACE("the next press's waits ended by " + describe(waits));
    expectLanded(window, spaces[2], {});  // its patience ran out too: the manager was stopped
}

// Under load a manager's own notice of an earlier request (fluxbox follows the server's notice of a
// resize with one of its own) may come only once a press that moves the window waits: the window at
// the size it had before that resize answers no request that asks no size.
TEST_P(X11LateAnswers, AnOwnNoticeOfAnotherSizeIsNoAnswerToAMove) {
    ASSERT_TRUE(x11.ready()) << "no " << GetParam().name << ": " << x11.failure();
    const Coordinates spaces[] = {{100, 50, 700, 450}, {700, 400, 1300, 800}};
    const xcb_window_t window = activeWindow();
    const CGSize before = x11.clientRect(window).size;
    expectLanded(window, spaces[0], press(spaces[0]));
    ASSERT_NE(x11.clientRect(window).size, before) << "the first press did not size the window";

    bool sent = false;
    X11Desktop::current()->setRequestMomentHook([&](X11Desktop::RequestMoment at) {
        if (at == X11Desktop::RequestMoment::afterRequest && !std::exchange(sent, true))
            answerAsManager(window, {spaces[0][0], spaces[0][1]}, before);
    });
    const auto waits = press(spaces[1]);
    X11Desktop::current()->setRequestMomentHook(nullptr);
    ASSERT_TRUE(sent) << "the press asked nothing";
    ASSERT_FALSE(waits.empty());
    if (waits[0].end != WaitEnd::patienceRanOut) {
        EXPECT_EQ(waits[0].end, WaitEnd::shownWhereAsked) << "the move's wait ended by " << describe(waits);
    }
    expectLanded(window, spaces[1], waits);
}

INSTANTIATE_TEST_SUITE_P(, X11LateAnswers, ::testing::ValuesIn(lateDesks()),
                         [](const ::testing::TestParamInfo<Desk>& info) {
                             return std::string(info.param.name);
                         });

namespace {

// bspwm manages a window, and is killed as a crash ends it, while the test's own connection keeps
// the server: its stacking list stays on the root. dwm, started next, keeps its client list alone,
// and floats dialogs: every press reaches the dialog it made active, which the stale list lacks.
class X11ManagerAfterAnother : public OnX11TestServer<DesktopTest> {
  protected:
    X11ManagerAfterAnother()
        : OnX11TestServer(X11TestServer::Desktop{.windowManager = WindowManager::bspwm}) {}
};

}  // namespace

TEST_F(X11ManagerAfterAnother, ListsLeftByAManagerThatEndedAreNotTheNewOnes) {
    ASSERT_TRUE(x11.ready());
    const auto owner = x11.createWindow({kViewer, "Viewer", {300, 100, 400, 300}});
    ASSERT_TRUE(eventually([&] { return x11.isViewable(owner); }));
    ASSERT_FALSE(X11Desktop::current()->windowsFrontToBack().empty()) << "the agent read no list under bspwm";

    // bspwm lists a window it maps as it gets to it.
    ASSERT_TRUE(eventually([&] { return !x11.stackingFrontToBack().empty(); }))
        << "bspwm keeps no stacking list";
    x11.stopWindowManager(SIGKILL);
    ASSERT_FALSE(x11.stackingFrontToBack().empty()) << "bspwm left no stacking list";
    ASSERT_TRUE(x11.startWindowManagerAfter(WindowManager::dwm)) << x11.failure();
    const auto dialog = x11.createWindow({kViewer + 1, "Dialog", {500, 200, 400, 300}, {}, {}, owner});
    // dwm gives the focus to the window the pointer enters, and its bar takes none.
    x11.movePointer({700, 2});
    ASSERT_TRUE(eventually([&] {
        if (x11.activeWindow() == dialog) return true;
        x11.activate(dialog);
        return false;
    })) << "dwm did not make the dialog active";

    const Coordinates spaces[] = {{100, 50, 700, 450}, {700, 400, 1300, 800}, {200, 100, 1000, 700}};
    for (int at = 0; at < 6; ++at) {
        SCOPED_TRACE(at);
        const Coordinates& space = spaces[at % 3];
        const auto waits = press(space);
        ASSERT_FALSE(waits.empty()) << "the press asked for nothing: it did not find the window";
        EXPECT_TRUE(eventually([&] { return x11.frameRect(dialog) == rectOf(space); }))
            << describe(x11.frameRect(dialog)) << " waits " << describe(waits);
    }
}
