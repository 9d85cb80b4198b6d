// How each of a press's waits for the window manager ends: where the window manager frames nothing
// and draws a border on the window itself (bspwm), where a press leaves the window's size as it is,
// and where the window goes away while the press waits. The window actions run in this process, so
// that what each wait ended by can be read; the windows and the window managers are real.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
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
constexpr pid_t kViewer = 47001;

using namespace x11_waits_testing;

struct Bordered {
    int border;
    bool floating;
};

std::string borderedName(const ::testing::TestParamInfo<Bordered>& info) {
    return std::string(info.param.floating ? "floating" : "tiled") + "Border" +
           std::to_string(info.param.border);
}

// bspwm draws its border on the client window, which it does not frame: X's notices and requests
// give the corner outside that border, its reads of a window the corner inside.
class X11BorderedWindows : public OnX11TestServer<DesktopTest>,
                           public ::testing::WithParamInterface<Bordered> {
  protected:
    X11BorderedWindows()
        : OnX11TestServer(X11TestServer::Desktop{
              .windowManager = WindowManager::bspwm,
              .bspwmConfiguration =
                  "bspc config border_width " + std::to_string(GetParam().border) +
                  "\nbspc rule -a Viewer state=" + (GetParam().floating ? "floating" : "tiled") + "\n"}) {}

    xcb_window_t activeViewer() {
        const auto window = x11.createWindow({kViewer, "Viewer", {800, 100, 400, 300}});
        EXPECT_TRUE(eventually([&] { return x11.isViewable(window); }));
        EXPECT_TRUE(eventually([&] { return x11.borderWidth(window) == GetParam().border; }))
            << "bspwm drew no border of " << GetParam().border;
        x11.activate(window);
        EXPECT_TRUE(eventually([&] { return x11.activeWindow() == window; }));
        return window;
    }

    // The waits of one resize press into `space`.
    static std::vector<X11Desktop::Wait> press(const Coordinates& space) {
        const uint64_t before = X11Desktop::current()->waitCount();
        inOnePass([&] { resizeFocusedWindowIntoSpace(space, minimumWindowHeight); });
        return X11Desktop::current()->waitsSince(before);
    }
};

class X11BorderedFloating : public X11BorderedWindows {};
class X11BorderedTiled : public X11BorderedWindows {};

}  // namespace

// Resize presses, each to another place and size: the notice that shows the window's outside corner
// where the request put it is the answer, so no wait sits out the quiet moment kept for a window put
// elsewhere, and the frame, border included, fills the space. A manager slowed by load may answer
// after the press's patience.
TEST_P(X11BorderedFloating, EachResizePressEndsItsWaitsAtTheManagersAnswer) {
    const auto window = activeViewer();
    const Coordinates spaces[] = {{100, 50, 1000, 900}, {720, 0, 1440, 450}, {200, 300, 900, 800}};
    int answered = 0;
    for (int at = 0; at < 6; ++at) {
        SCOPED_TRACE(at);
        const Coordinates& space = spaces[at % 3];
        const auto waits = press(space);
        ASSERT_GE(waits.size(), 2u) << "the press asked for no move and resize";
        bool allAnswered = true;
        for (const auto& wait : waits) {
            EXPECT_TRUE(wait.end == WaitEnd::shownWhereAsked || wait.end == WaitEnd::patienceRanOut)
                << describe(waits);
            allAnswered = allAnswered && wait.end == WaitEnd::shownWhereAsked;
        }
        answered += allAnswered;
        ASSERT_TRUE(eventually([&] { return x11.frameRect(window) == rectOf(space); }))
            << describe(x11.frameRect(window));
    }
    EXPECT_GT(answered, 0) << "no press had every wait ended by the manager's answer";
}

// A press to a space of the size the window has moves it only: the move is answered where asked,
// and the resize after it asks for nothing, which bspwm would leave unanswered.
TEST_P(X11BorderedFloating, APressThatOnlyMovesTheWindowEndsAtTheMovesAnswer) {
    const auto window = activeViewer();
    const Coordinates spaces[] = {{100, 50, 700, 450}, {800, 400, 1400, 800}};
    ASSERT_GE(press(spaces[0]).size(), 1u);
    ASSERT_TRUE(eventually([&] { return x11.frameRect(window) == rectOf(spaces[0]); }))
        << describe(x11.frameRect(window));
    int answered = 0;
    for (int at = 1; at <= 4; ++at) {
        SCOPED_TRACE(at);
        const Coordinates& space = spaces[at % 2];
        const auto waits = press(space);
        ASSERT_FALSE(waits.empty());
        const bool late = std::any_of(waits.begin(), waits.end(),
                                      [](const auto& wait) { return wait.end == WaitEnd::patienceRanOut; });
        if (!late) {
            ASSERT_EQ(waits.size(), 2u) << describe(waits);
            EXPECT_EQ(waits[0].end, WaitEnd::shownWhereAsked) << describe(waits);
            EXPECT_EQ(waits[1].end, WaitEnd::nothingAsked) << describe(waits);
            ++answered;
        }
        ASSERT_TRUE(eventually([&] { return x11.frameRect(window) == rectOf(space); }))
            << describe(x11.frameRect(window));
    }
    EXPECT_GT(answered, 0) << "no press was answered within its patience";
}

INSTANTIATE_TEST_SUITE_P(, X11BorderedFloating,
                         ::testing::Values(Bordered{0, true}, Bordered{1, true}, Bordered{2, true}),
                         borderedName);

// bspwm refuses to move a tiled window and says so with a notice of where the window stands, its
// outside corner: each wait ends by that refusal.
TEST_P(X11BorderedTiled, ARefusedResizeEndsEachOfItsWaitsByTheRefusal) {
    const auto window = activeViewer();
    const CGRect tile = x11.frameRect(window);
    size_t refusals = 0;
    for (int at = 0; at < 2; ++at) {
        SCOPED_TRACE(at);
        const auto waits = press({0, 0, 720, 900});
        ASSERT_GE(waits.size(), 2u) << "the press asked for no move or resize";
        for (const auto& wait : waits) {
            EXPECT_TRUE(wait.end == WaitEnd::refused || wait.end == WaitEnd::patienceRanOut)
                << describe(waits);
            refusals += wait.end == WaitEnd::refused;
        }
        EXPECT_EQ(x11.frameRect(window), tile) << "bspwm did not refuse";
    }
    EXPECT_GT(refusals, 0u) << "no wait ended by the refusal";
}

INSTANTIATE_TEST_SUITE_P(, X11BorderedTiled, ::testing::Values(Bordered{1, false}, Bordered{2, false}),
                         borderedName);

namespace {

// The root's child that `window` lies in: the window manager's frame, or the window itself.
xcb_window_t topLevel(X11TestServer& x11, xcb_window_t window) {
    for (;;) {
        auto* tree =
            xcb_query_tree_reply(x11.connection(), xcb_query_tree(x11.connection(), window), nullptr);
        if (!tree) return window;
        const xcb_window_t parent = tree->parent;
        std::free(tree);
        if (parent == x11.root() || parent == XCB_NONE) return window;
        window = parent;
    }
}

// What befalls the window while a press waits for the window manager's answer. A window manager
// that lets go of a window takes it out of its frame, which unmaps it.
enum class Fate { closed, withdrawn, frameHidden, takenOutOfItsFrame };

const char* fateName(Fate fate) {
    switch (fate) {
        case Fate::closed:
            return "closed by its client";
        case Fate::withdrawn:
            return "withdrawn by its client";
        case Fate::frameHidden:
            return "its frame hidden";
        case Fate::takenOutOfItsFrame:
            return "taken out of its frame";
    }
    return "";
}

std::string managerName(const ::testing::TestParamInfo<WindowManager>& info) {
    return info.param == WindowManager::openbox ? "openbox" : "bspwm";
}

// Under a window manager that frames each window (openbox) and one that frames none (bspwm). The
// window manager is held stopped while the press waits: no answer can end the wait but the window's
// fate, and it carries the requests out once it goes on.
class X11WindowGoing : public OnX11TestServer<DesktopTest>,
                       public ::testing::WithParamInterface<WindowManager> {
  protected:
    X11WindowGoing() : OnX11TestServer(X11TestServer::Desktop{.windowManager = GetParam()}) {}

    std::vector<Fate> fates() const {
        if (GetParam() == WindowManager::bspwm) return {Fate::closed, Fate::withdrawn};
        return {Fate::closed, Fate::withdrawn, Fate::frameHidden};
    }

    xcb_window_t activeViewer() {
        const auto window = x11.createWindow({kViewer, "Viewer", {800, 100, 400, 300}});
        EXPECT_TRUE(eventually([&] { return x11.isViewable(window); }));
        x11.activate(window);
        EXPECT_TRUE(eventually([&] { return x11.activeWindow() == window; }));
        return window;
    }

    void befall(Fate fate, xcb_window_t window, xcb_window_t frame) {
        auto* c = x11.connection();
        if (fate == Fate::closed) xcb_destroy_window(c, window);
        if (fate == Fate::withdrawn) xcb_unmap_window(c, window);
        if (fate == Fate::frameHidden) xcb_unmap_window(c, frame);
        if (fate == Fate::takenOutOfItsFrame) xcb_reparent_window(c, window, x11.root(), 800, 100);
        xcb_flush(c);
    }

    // The window manager stopped for as long as it lives, then going on.
    struct Held {
        explicit Held(pid_t pid) : pid(pid) { kill(pid, SIGSTOP); }
        ~Held() { kill(pid, SIGCONT); }
        pid_t pid;
    };
};

}  // namespace

// The window goes away a moment after the press began: before the press asked anything (it then
// asks without waiting, or finds no window), or while it waits. Once it waits, the window's unmap
// or destroy ends the wait, not the patience, and the press's later requests wait for nothing; the
// moment is doubled until the window goes while the press waits. A machine so loaded that the
// window went only as the patience ran out, or after the press, shows nothing, and the moment is
// tried again.
TEST_P(X11WindowGoing, AWaitEndsWhenTheWindowGoesAway) {
    using Clock = std::chrono::steady_clock;
    for (Fate fate : fates()) {
        SCOPED_TRACE(fateName(fate));
        bool whileWaiting = false;
        int tries = 0;
        for (auto moment = std::chrono::milliseconds(1); !whileWaiting; ++tries) {
            ASSERT_LT(moment, std::chrono::milliseconds(500))
                << "the press never waited before the window went";
            ASSERT_LT(tries, 20) << "the window never went while the press waited";
            const auto window = activeViewer();
            const auto frame = topLevel(x11, window);
            ASSERT_EQ(frame == window, GetParam() == WindowManager::bspwm);
            std::vector<X11Desktop::Wait> waits;
            Clock::time_point went, returned, began;
            {
                Held held(x11.windowManagerPid());
                std::thread going([&] {
                    std::this_thread::sleep_for(moment);
                    befall(fate, window, frame);
                    went = Clock::now();
                });
                const uint64_t before = X11Desktop::current()->waitCount();
                began = Clock::now();
                inOnePass([] { resizeFocusedWindowIntoSpace({0, 0, 720, 900}, minimumWindowHeight); });
                returned = Clock::now();
                waits = X11Desktop::current()->waitsSince(before);
                going.join();
            }
            // Late: the window went only as the press's second of patience ran out, or after it.
            const bool late = returned - went < std::chrono::milliseconds(200) ||
                              went - began >= std::chrono::milliseconds(900);
            for (const auto& wait : waits) {
                if (late) break;
                EXPECT_TRUE(wait.end == WaitEnd::windowWentAway || wait.end == WaitEnd::windowNotShown)
                    << describe(waits);
            }
            whileWaiting = std::any_of(waits.begin(), waits.end(),
                                       [](const auto& wait) { return wait.end == WaitEnd::windowWentAway; });
            if (!late && !whileWaiting) moment *= 2;
            if (fate != Fate::closed) {
                xcb_destroy_window(x11.connection(), window);
                xcb_flush(x11.connection());
            }
            ASSERT_TRUE(eventually([&] { return x11.clientList().empty(); })) << "the window stayed listed";
        }
    }
}

// A window that is not shown when the request goes out (withdrawn, or its frame hidden) may get no
// answer: the request goes out, and nothing is waited for.
TEST_P(X11WindowGoing, ARequestForAWindowNotShownWaitsForNothing) {
    for (Fate fate : {Fate::withdrawn, Fate::frameHidden}) {
        if (fate == Fate::frameHidden && GetParam() == WindowManager::bspwm) continue;
        SCOPED_TRACE(fateName(fate));
        const auto window = activeViewer();
        const auto frame = topLevel(x11, window);
        {
            Held held(x11.windowManagerPid());
            befall(fate, window, frame);
            std::free(
                xcb_get_input_focus_reply(x11.connection(), xcb_get_input_focus(x11.connection()), nullptr));
            const uint64_t before = X11Desktop::current()->waitCount();
            X11Desktop::current()->moveWindow(window, {100, 50});
            const auto waits = X11Desktop::current()->waitsSince(before);
            ASSERT_EQ(waits.size(), 1u);
            EXPECT_EQ(waits[0].end, WaitEnd::windowNotShown);
        }
        xcb_destroy_window(x11.connection(), window);
        xcb_flush(x11.connection());
        ASSERT_TRUE(eventually([&] { return x11.clientList().empty(); })) << "the window stayed listed";
    }
}

namespace {

using Moment = X11Desktop::RequestMoment;

const char* momentName(Moment moment) {
    switch (moment) {
        case Moment::beforeRead:
            return "before the window is read";
        case Moment::readUnwatched:
            return "once it was read, before it was watched";
        case Moment::afterRead:
            return "once it was read, its notices then read into the queue";
        case Moment::afterRequest:
            return "once the request went out, its notices then read into the queue";
        case Moment::waiting:
            return "while the wait sleeps";
    }
    return "";
}

}  // namespace

// The window goes at each moment of a move request, made to happen there by the request itself, with
// the window manager stopped: a wait for the answer ends at once by the window's going, or the window
// is not waited for at all. Gone before the request, it is not shown (or is gone); at any later moment
// its unmap or destroy ends the wait, also when another read of the connection put that notice in the
// queue before the request went out.
TEST_P(X11WindowGoing, AWaitEndsAtOnceWhateverMomentTheWindowGoes) {
    std::vector<Fate> fates{Fate::closed, Fate::withdrawn};
    if (GetParam() != WindowManager::bspwm)
        fates.insert(fates.end(), {Fate::frameHidden, Fate::takenOutOfItsFrame});
    auto* desktop = X11Desktop::current();
    for (Fate fate : fates) {
        for (Moment moment : {Moment::beforeRead, Moment::afterRead, Moment::afterRequest, Moment::waiting}) {
            SCOPED_TRACE(std::string(fateName(fate)) + ", " + momentName(moment));
            const auto window = activeViewer();
            const auto frame = topLevel(x11, window);
            std::vector<X11Desktop::Wait> waits;
            bool befell = false;
            {
                Held held(x11.windowManagerPid());
                desktop->setRequestMomentHook([&](Moment at) {
                    if (at != moment || befell) return;
                    befell = true;
                    befall(fate, window, frame);
                    roundTrip(x11.connection());
                    if (at == Moment::afterRead || at == Moment::afterRequest)
                        roundTrip(desktop->connection());
                });
                const uint64_t before = desktop->waitCount();
                desktop->moveWindow(window, {100, 50});
                desktop->setRequestMomentHook(nullptr);
                waits = desktop->waitsSince(before);
            }
            ASSERT_TRUE(befell) << "the request never came to the moment";
            ASSERT_EQ(waits.size(), 1u);
            const WaitEnd expected = moment == Moment::beforeRead && fate != Fate::closed
                                         ? WaitEnd::windowNotShown
                                         : WaitEnd::windowWentAway;
            EXPECT_EQ(waits[0].end, expected) << describe(waits);
            if (fate != Fate::closed) {
                xcb_destroy_window(x11.connection(), window);
                xcb_flush(x11.connection());
            }
            ASSERT_TRUE(eventually([&] { return x11.clientList().empty(); })) << "the window stayed listed";
        }
    }
}

// A window the agent never read before is watched only once the request reads it: a window closed
// or withdrawn just after that read, before it was watched, is read again, and is not waited for.
TEST_P(X11WindowGoing, AWindowGoneBeforeItWasWatchedIsNotWaitedFor) {
    auto* desktop = X11Desktop::current();
    for (Fate fate : {Fate::closed, Fate::withdrawn}) {
        SCOPED_TRACE(fateName(fate));
        // Managed and active before the window manager is stopped: stopped while it holds the server
        // to frame a window, it would hold every other client too.
        const auto window = activeViewer();
        auto* c = desktop->connection();
        auto attributes = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        ASSERT_TRUE(attributes);
        const bool watched = attributes->your_event_mask & XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        std::free(attributes);
        ASSERT_FALSE(watched) << "the agent watched the window before the request";
        std::vector<X11Desktop::Wait> waits;
        {
            Held held(x11.windowManagerPid());
            bool befell = false;
            desktop->setRequestMomentHook([&](Moment at) {
                if (at != Moment::readUnwatched || befell) return;
                befell = true;
                befall(fate, window, window);
                roundTrip(x11.connection());
            });
            const uint64_t before = desktop->waitCount();
            desktop->moveWindow(window, {100, 50});
            desktop->setRequestMomentHook(nullptr);
            waits = desktop->waitsSince(before);
            ASSERT_TRUE(befell) << "the request never read the window unwatched";
        }
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(waits[0].end, fate == Fate::closed ? WaitEnd::windowWentAway : WaitEnd::windowNotShown)
            << describe(waits);
        if (fate != Fate::closed) {
            xcb_destroy_window(x11.connection(), window);
            xcb_flush(x11.connection());
        }
        ASSERT_TRUE(eventually([&] { return x11.clientList().empty(); })) << "the window stayed listed";
    }
}

// A notice that came before the request, even one read only once the request went out, answers
// nothing: a window manager's notice of the window where it stands, sent after the window was read
// and before the request, is not taken for a refusal; the wait goes on until the window goes.
TEST_P(X11WindowGoing, ANoticeFromBeforeTheRequestIsNoAnswer) {
    auto* desktop = X11Desktop::current();
    const auto window = activeViewer();
    auto* c = x11.connection();
    auto geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto onRoot =
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, x11.root(), 0, 0), nullptr);
    ASSERT_TRUE(geometry && onRoot);
    xcb_configure_notify_event_t standing{};
    standing.response_type = XCB_CONFIGURE_NOTIFY;
    standing.event = standing.window = window;
    standing.x = int16_t(onRoot->dst_x - geometry->border_width);
    standing.y = int16_t(onRoot->dst_y - geometry->border_width);
    standing.width = geometry->width;
    standing.height = geometry->height;
    standing.border_width = geometry->border_width;
    std::free(geometry);
    std::free(onRoot);
    std::vector<X11Desktop::Wait> waits;
    {
        Held held(x11.windowManagerPid());
        desktop->setRequestMomentHook([&](Moment at) {
            if (at == Moment::afterRead) {
                xcb_send_event(c, false, window, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                               reinterpret_cast<const char*>(&standing));
                roundTrip(c);
            }
            if (at == Moment::afterRequest) roundTrip(desktop->connection());
            if (at == Moment::waiting) {
                xcb_destroy_window(c, window);
                roundTrip(c);
            }
        });
        const uint64_t before = desktop->waitCount();
        desktop->moveWindow(window, {100, 50});
        desktop->setRequestMomentHook(nullptr);
        waits = desktop->waitsSince(before);
    }
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].end, WaitEnd::windowWentAway) << describe(waits);
    ASSERT_TRUE(eventually([&] { return x11.clientList().empty(); })) << "the window stayed listed";
}

INSTANTIATE_TEST_SUITE_P(, X11WindowGoing, ::testing::Values(WindowManager::openbox, WindowManager::bspwm),
                         managerName);

namespace {

// Under openbox, which frames each window: the window and its frame as the agent comes to know them.
class X11FramedWindowRead : public OnX11TestServer<DesktopTest> {
  protected:
    xcb_window_t activeViewer() {
        const auto window = x11.createWindow({kViewer, "Viewer", {800, 100, 400, 300}});
        EXPECT_TRUE(eventually([&] { return x11.isViewable(window); }));
        x11.activate(window);
        EXPECT_TRUE(eventually([&] { return x11.activeWindow() == window; }));
        return window;
    }
};

}  // namespace

// A window closed between being found and being read for a press: the press finds nothing to ask
// of it, and waits for nothing.
TEST_F(X11FramedWindowRead, AWindowGoneBeforeItIsReadIsLeftAlone) {
    auto* desktop = X11Desktop::current();
    const auto window = activeViewer();
    ASSERT_TRUE(desktop->window(window)) << "the agent did not find the window";
    xcb_destroy_window(x11.connection(), window);
    roundTrip(x11.connection());
    const uint64_t before = desktop->waitCount();
    desktop->moveWindow(window, {100, 50});
    desktop->resizeWindow(window, {500, 400});
    EXPECT_EQ(desktop->waitCount(), before) << describe(desktop->waitsSince(before));
}

// The window was minimised and shown again before the press, and the agent has not yet read the
// notices of that: its unmap, from before the press read the window, is no answer to the press, which
// ends at the window manager's answer.
TEST_F(X11FramedWindowRead, AnUnmapFromBeforeThePressDoesNotEndItsWait) {
    auto* desktop = X11Desktop::current();
    const auto window = activeViewer();
    ASSERT_TRUE(desktop->window(window)) << "the agent did not find the window";
    RunLoop::runUntilIdle();
    const CGRect shown = x11.frameRect(window);
    x11.minimize(window);
    ASSERT_TRUE(eventually([&] { return !x11.isViewable(window); })) << "openbox did not minimise it";
    x11.activate(window);
    ASSERT_TRUE(eventually([&] { return x11.isViewable(window); })) << "openbox did not show it again";
    // openbox brings the frame back from its icon in steps of its own, which it ends by putting the
    // frame where it was: a press while it still does so lands where openbox last puts it.
    ASSERT_TRUE(eventually([&] { return x11.frameRect(window) == shown; }))
        << describe(x11.frameRect(window));
    const uint64_t before = desktop->waitCount();
    desktop->moveWindow(window, {100, 50});
    const auto waits = desktop->waitsSince(before);
    ASSERT_FALSE(waits.empty());
    EXPECT_TRUE(waits[0].end == WaitEnd::shownWhereAsked || waits[0].end == WaitEnd::patienceRanOut)
        << describe(waits);
    EXPECT_TRUE(eventually([&] {
        return x11.frameRect(window).origin == CGPoint{100, 50};
    })) << describe(x11.frameRect(window));
}

// The agent watches the window but not yet its frame, which is hidden just after the read, before the
// frame is watched: the window is read again, is not shown, and is not waited for.
TEST_F(X11FramedWindowRead, AFrameHiddenBeforeItWasWatchedIsNotWaitedFor) {
    auto* desktop = X11Desktop::current();
    const auto window = activeViewer();
    const auto frame = x11.rootChild(window);
    ASSERT_NE(frame, window) << "openbox framed nothing";
    desktop->selectEvents(window, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    roundTrip(desktop->connection());
    std::vector<X11Desktop::Wait> waits;
    bool befell = false;
    {
        const pid_t manager = x11.windowManagerPid();
        kill(manager, SIGSTOP);
        desktop->setRequestMomentHook([&](X11Desktop::RequestMoment at) {
            if (at != X11Desktop::RequestMoment::readUnwatched || befell) return;
            befell = true;
            xcb_unmap_window(x11.connection(), frame);
            roundTrip(x11.connection());
        });
        const uint64_t before = desktop->waitCount();
        desktop->moveWindow(window, {100, 50});
        desktop->setRequestMomentHook(nullptr);
        waits = desktop->waitsSince(before);
        kill(manager, SIGCONT);
    }
    ASSERT_TRUE(befell) << "the request never read the window with its frame unwatched";
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].end, WaitEnd::windowNotShown) << describe(waits);
}
