// Presses against a window manager that takes its time: the test plays the window manager on its own
// connection and carries out what the agent asks (a raise, an activation, a move) only when it
// chooses, in the order the agent asked, so a slow manager's timing happens the same way every run.
// What the presses did is read back from the server.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "platform/carbon/Processes.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/skylight/SkyLight.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/WindowActions.h"
#include "quorvane/WindowFinder.h"
#include "quorvane/tests/DesktopFixture.h"

namespace {

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
    return {reply, &std::free};
}

constexpr CGFloat kLooseTolerance = 10;
const Coordinates kScreen{0, 0, 1440, 900};

// The window manager, on the test's connection: it makes the applications' windows itself (so they
// are mapped and listed at once), keeps a client list and, unless asked to keep a stacking list too,
// no stacking list, as a tiling manager does, and holds what the agent asks of it until the test has
// it carried out.
class PacedManager {
  public:
    explicit PacedManager(X11TestServer& x11) : c_(x11.connection()), root_(x11.root()) {
        xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(c_, &ewmh_), nullptr);
        const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        ready_ = !own(xcb_request_check(
            c_, xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &redirect)));
    }
    ~PacedManager() { xcb_ewmh_connection_wipe(&ewmh_); }
    bool ready() const { return ready_; }

    // A window of application `pid`, shown and listed; one that takes no focus says so in WM_HINTS.
    xcb_window_t window(pid_t pid, CGRect rect, bool takesFocus = true) {
        const xcb_window_t id = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root_, int16_t(rect.origin.x), int16_t(rect.origin.y),
                          uint16_t(rect.size.width), uint16_t(rect.size.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_ewmh_set_wm_pid(&ewmh_, id, uint32_t(pid));
        const std::string wmClass = "App" + std::to_string(pid);
        const std::string both = wmClass + '\0' + wmClass + '\0';
        xcb_icccm_set_wm_class(c_, id, uint32_t(both.size()), both.data());
        if (!takesFocus) {
            xcb_icccm_wm_hints_t hints{};
            xcb_icccm_wm_hints_set_input(&hints, 0);
            xcb_icccm_set_wm_hints(c_, id, &hints);
        }
        xcb_map_window(c_, id);
        clients_.push_back(id);
        xcb_ewmh_set_client_list(&ewmh_, 0, uint32_t(clients_.size()), clients_.data());
        stacking_.push_back(id);
        if (keepsStackingList_) listStacking();
        roundTrip(c_);
        return id;
    }

    // From now on it lists its windows bottom to top as well, as a stacking manager does.
    void keepStackingList() {
        keepsStackingList_ = true;
        listStacking();
        roundTrip(c_);
    }

    // Raises `window` and lists it on top, as the manager does when it carries out a raise or an
    // activation (late or not); the active window stays what it was.
    void restack(xcb_window_t window) {
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        std::erase(stacking_, window);
        stacking_.push_back(window);
        if (keepsStackingList_) listStacking();
        roundTrip(c_);
    }

    // Takes in what the agent asked since, once the agent's requests have all reached the server.
    void take() {
        roundTrip(X11Desktop::current()->connection());
        roundTrip(c_);
        while (auto* event = xcb_poll_for_event(c_)) {
            const uint8_t type = event->response_type & 0x7F;
            if (type == XCB_CONFIGURE_REQUEST)
                configures_.push_back(*reinterpret_cast<xcb_configure_request_event_t*>(event));
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (type == XCB_CLIENT_MESSAGE && message->type == ewmh_._NET_ACTIVE_WINDOW)
                activations_.push_back(message->window);
            std::free(event);
        }
    }

    // The activations the agent asked for, oldest first.
    const std::vector<xcb_window_t>& activations() const { return activations_; }

    // Makes `window` the active window, focused, as the manager does when it carries out an
    // activation (late or not); it does not restack.
    void activate(xcb_window_t window) {
        xcb_ewmh_set_active_window(&ewmh_, 0, window);
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        roundTrip(c_);
    }

    // Carries out, in order, the configure requests the agent sent: each the way its client asked.
    void grantConfigureRequests() {
        take();
        for (const auto& request : configures_) {
            std::vector<uint32_t> values;
            uint16_t mask = 0;
            auto add = [&](uint16_t bit, uint32_t value) {
                if (!(request.value_mask & bit)) return;
                mask |= bit;
                values.push_back(value);
            };
            add(XCB_CONFIG_WINDOW_X, uint32_t(request.x));
            add(XCB_CONFIG_WINDOW_Y, uint32_t(request.y));
            add(XCB_CONFIG_WINDOW_WIDTH, request.width);
            add(XCB_CONFIG_WINDOW_HEIGHT, request.height);
            add(XCB_CONFIG_WINDOW_STACK_MODE, request.stack_mode);
            xcb_configure_window(c_, request.window, mask, values.data());
        }
        configures_.clear();
        roundTrip(c_);
    }

    // Carries out an activation as a manager that raises and focuses a window that takes the focus,
    // and leaves one that does not where it is: such a window is raised only by its client's own
    // request.
    void carryOutActivations(const std::set<xcb_window_t>& takeNoFocus) {
        take();
        for (xcb_window_t window : activations_) {
            if (takeNoFocus.count(window)) continue;
            const uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            activate(window);
        }
        activations_.clear();
    }

    // The one of `windows` the server shows above the others.
    xcb_window_t shownInFront(const std::set<xcb_window_t>& windows) {
        auto tree = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr));
        if (!tree) return XCB_NONE;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = xcb_query_tree_children_length(tree.get()); i-- > 0;)
            if (windows.count(children[i])) return children[i];
        return XCB_NONE;
    }

  private:
    void listStacking() {
        xcb_ewmh_set_client_list_stacking(&ewmh_, 0, uint32_t(stacking_.size()), stacking_.data());
    }

    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_ewmh_connection_t ewmh_{};
    bool ready_ = false;
    bool keepsStackingList_ = false;
    std::vector<xcb_window_t> clients_;
    std::vector<xcb_window_t> stacking_;  // bottom to top
    std::vector<xcb_configure_request_event_t> configures_;
    std::vector<xcb_window_t> activations_;
};

class X11PacedManager : public OnX11TestServer<DesktopTest> {
  protected:
    X11PacedManager() : OnX11TestServer(X11TestServer::Desktop{.windowManager = WindowManager::none}) {}

    void SetUp() override {
        OnX11TestServer::SetUp();
        ASSERT_TRUE(manager.ready()) << "another client manages the windows";
    }

    // One pass of the main loop, as a key press runs.
    static void inOnePass(const std::function<void()>& work) {
        DispatchQueue::main()->async(work);
        RunLoop::runUntilIdle();
    }

    using WindowManager = X11TestServer::Desktop::WindowManager;
    PacedManager manager{x11};
};

}  // namespace

// The manager carries out each press's activation two presses late, long after the agent asked for
// another window: the window it then makes active is not one the user brought to the front, and
// every three presses in a row still reach the three windows of the space.
TEST_F(X11PacedManager, ActivationsCarriedOutLateLeaveEveryWindowReachedInTurn) {
    const std::set<xcb_window_t> three{manager.window(47001, {20, 40, 400, 300}),
                                       manager.window(47002, {500, 40, 400, 300}),
                                       manager.window(47003, {20, 400, 400, 300})};
    manager.activate(*three.rbegin());

    constexpr size_t kPresses = 9;
    std::vector<xcb_window_t> asked;
    for (size_t i = 0; i < kPresses; ++i) {
        inOnePass([] { focusWindowInSpace(kScreen, "all", minimumWindowHeight, kLooseTolerance); });
        manager.take();
        ASSERT_EQ(manager.activations().size(), i + 1) << "press " << i << " asked for no activation";
        asked.push_back(manager.activations().back());
        if (i >= 2) manager.activate(asked[i - 2]);
    }
    for (size_t i = 0; i + 3 <= kPresses; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::set<xcb_window_t>(asked.begin() + long(i), asked.begin() + long(i) + 3), three);
    }
}

// A stacking manager that carries out what a press asked (its raise, its activation) presses late: the
// window it then lists on top, or makes active, was asked for before the agent's latest request (five
// presses late, the same window as the latest), and the stacking list may change before the active
// window does. Neither is the user bringing a window forward: every five presses in a row reach the
// five windows of the space.
TEST_F(X11PacedManager, RestacksAndActivationsCarriedOutLateLeaveEveryWindowReachedInTurn) {
    manager.keepStackingList();
    std::set<xcb_window_t> five;
    for (pid_t pid = 47101; pid <= 47105; ++pid)
        five.insert(
            manager.window(pid, {CGFloat(20 + 40 * (pid % 10)), CGFloat(40 + 30 * (pid % 10)), 400, 300}));
    const xcb_window_t first = *five.rbegin();
    manager.restack(first);
    manager.activate(first);

    // How many of the presses' requests the manager has carried out, in order, after press `i` (from
    // 0): those for its raises (it lists the window on top), and those for its activations (it
    // makes the window active). A manager k presses late has carried out all but the last k.
    auto late = [](size_t presses) {
        return [presses](size_t i) { return i + 1 > presses ? i + 1 - presses : 0; };
    };
    const struct {
        const char* what;
        std::function<size_t(size_t)> restacked, activated;
    } cases[] = {
        {"restacked one press late, made active two late", late(1), late(2)},
        {"restacked two presses late, made active one late", late(2), late(1)},
        {"both one press late", late(1), late(1)},
        {"restacked two presses late, made active three late", late(2), late(3)},
        // The window made active is the one the latest press asked for too, asked again since.
        {"made active five presses late, then two requests at a time", late(1),
         [](size_t i) { return i < 5 ? 0 : std::min(i + 1, 2 * (i - 5) + 1); }},
        {"restacked one press late, never made active (windows that take no focus)", late(1),
         [](size_t) { return size_t(0); }},
        {"restacked three presses late, never made active", late(3), [](size_t) { return size_t(0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        constexpr size_t kPresses = 10;
        const size_t before = manager.activations().size();
        std::vector<xcb_window_t> asked;
        size_t restacked = 0, activated = 0;
        for (size_t i = 0; i < kPresses; ++i) {
            inOnePass([] { focusWindowInSpace(kScreen, "all", minimumWindowHeight, kLooseTolerance); });
            manager.take();
            ASSERT_EQ(manager.activations().size(), before + i + 1)
                << "press " << i << " asked for no activation";
            asked.push_back(manager.activations().back());
            for (; restacked < c.restacked(i); ++restacked) manager.restack(asked[restacked]);
            for (; activated < c.activated(i); ++activated) manager.activate(asked[activated]);
        }
        for (size_t i = 0; i + 5 <= kPresses; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(std::set<xcb_window_t>(asked.begin() + long(i), asked.begin() + long(i) + 5), five);
        }
        // The manager catches up before the next case.
        manager.restack(asked.back());
        manager.activate(asked.back());
    }
}

// A stacking manager in step with the presses, and the user bringing forward (a click raises and
// focuses it) the window the cycle brought longest ago, the one it would bring next: that window now
// stands in front, and the next press passes it by for another.
TEST_F(X11PacedManager, AWindowTheUserBroughtForwardIsPassedByOnTheNextPress) {
    manager.keepStackingList();
    std::set<xcb_window_t> three;
    for (pid_t pid = 47201; pid <= 47203; ++pid)
        three.insert(
            manager.window(pid, {CGFloat(20 + 40 * (pid % 10)), CGFloat(40 + 30 * (pid % 10)), 400, 300}));
    manager.restack(*three.rbegin());
    manager.activate(*three.rbegin());
    auto press = [&] {
        inOnePass([] { focusWindowInSpace(kScreen, "all", minimumWindowHeight, kLooseTolerance); });
        manager.take();
        return manager.activations().empty() ? XCB_NONE : manager.activations().back();
    };
    std::vector<xcb_window_t> asked;
    for (int i = 0; i < 3; ++i) {
        asked.push_back(press());
        manager.restack(asked.back());
        manager.activate(asked.back());
    }
    ASSERT_EQ(std::set<xcb_window_t>(asked.begin(), asked.end()), three);

    manager.restack(asked.front());
    manager.activate(asked.front());
    const xcb_window_t next = press();
    EXPECT_NE(next, asked.front()) << "the press brought the window the user had just brought";
    EXPECT_TRUE(three.count(next));
}

// The user going back to the window they were on: a press brings the other window of the space, the
// manager carries it out at once, and the user brings the first one back (a click) before the next
// press, which then finds the active window as the press before found it. Each next press brings the
// other window again, whether the manager keeps a stacking list or not.
TEST_F(X11PacedManager, AWindowTheUserWentBackToIsPassedByOnTheNextPress) {
    const struct {
        const char* what;
        bool stackingList;
        Coordinates space;
    } cases[] = {{"no stacking list", false, {0, 0, 720, 900}},
                 {"a stacking list", true, {720, 0, 1440, 900}}};
    pid_t pid = 47300;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.stackingList) manager.keepStackingList();
        const xcb_window_t mine = manager.window(++pid, {c.space[0] + 20, 40, 400, 300});
        const xcb_window_t other = manager.window(++pid, {c.space[0] + 60, 80, 400, 300});
        auto bring = [&](xcb_window_t window) {
            manager.restack(window);
            manager.activate(window);
        };
        bring(mine);
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            const size_t before = manager.activations().size();
            inOnePass([&] { focusWindowInSpace(c.space, "all", minimumWindowHeight, kLooseTolerance); });
            manager.take();
            ASSERT_EQ(manager.activations().size(), before + 1) << "the press asked for no activation";
            EXPECT_EQ(manager.activations().back(), other);
            bring(other);
            bring(mine);
        }
    }
}

// A window that takes no focus is brought to the front by the request its own client would send, for
// a manager that raises such a window on that alone; one that takes the focus is raised by the
// manager's activation.
TEST_F(X11PacedManager, AnActivatedWindowIsRaisedWhetherOrNotItTakesTheFocus) {
    const xcb_window_t clock = manager.window(48001, {100, 100, 300, 300}, false);
    const xcb_window_t editor = manager.window(48002, {150, 150, 300, 300});
    const std::set<xcb_window_t> both{clock, editor};
    for (xcb_window_t target : {clock, editor, clock}) {
        SCOPED_TRACE(target == clock ? "takes no focus" : "takes the focus");
        ASSERT_NE(manager.shownInFront(both), target);
        inOnePass([&] {
            ProcessSerialNumber psn;
            GetProcessForPID(target == clock ? 48001 : 48002, &psn);
            _SLPSSetFrontProcessWithOptions(&psn, target, kCPSUserGenerated);
        });
        EXPECT_TRUE(eventually([&] {
            manager.grantConfigureRequests();
            manager.carryOutActivations({clock});
            return manager.shownInFront(both) == target;
        }));
    }
}

// A manager that answers no request to move or resize until long after: the requests of a resize
// press share one patience, not one each, and a key pressed meanwhile ends their waits at once.
// Carried out late and in order, the requests put the window on the space all the same.
TEST_F(X11PacedManager, APressWaitsForAManagerThatDoesNotAnswerNoLongerThanOnePatience) {
    using WaitEnd = X11Desktop::WaitEnd;
    auto* agent = X11Desktop::current()->connection();
    const xcb_keycode_t key = [&] {
        auto* symbols = xcb_key_symbols_alloc(x11.connection());
        auto codes = own(xcb_key_symbols_get_keycode(symbols, XK_F12));
        xcb_key_symbols_free(symbols);
        return codes ? codes.get()[0] : xcb_keycode_t(0);
    }();
    ASSERT_NE(key, 0);
    // The key comes to the agent's connection as a grabbed hot key does.
    ASSERT_FALSE(
        own(xcb_request_check(agent, xcb_grab_key_checked(agent, 1, x11.root(), XCB_MOD_MASK_ANY, key,
                                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC))));
    const struct {
        const char* what;
        bool keyPressed;
        Coordinates space;
        WaitEnd end;
    } cases[] = {{"nothing pressed", false, {0, 0, 720, 900}, WaitEnd::patienceRanOut},
                 {"a key pressed", true, {720, 0, 1440, 900}, WaitEnd::keyOrButtonPressed}};
    const xcb_window_t window = manager.window(49001, {300, 200, 400, 300});
    manager.activate(window);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Pressed once the press has begun, before its first request: the agent reads it on the way.
        if (c.keyPressed) {
            x11.press(XK_F12);
            roundTrip(x11.connection());
        }
        const uint64_t before = X11Desktop::current()->waitCount();
        inOnePass([&] { resizeFocusedWindowIntoSpace(c.space, minimumWindowHeight); });
        const auto waits = X11Desktop::current()->waitsSince(before);
        // A move and a resize, and the resize again where the size read back differs: none answered.
        ASSERT_GE(waits.size(), 2u);
        for (const auto& wait : waits) {
            EXPECT_EQ(wait.end, c.end);
            EXPECT_EQ(wait.patience, waits.front().patience) << "a patience of its own";
        }
        manager.grantConfigureRequests();
        EXPECT_EQ(x11.clientRect(window),
                  (CGRect{c.space[0], c.space[1], c.space[2] - c.space[0], c.space[3] - c.space[1]}));
    }
}
