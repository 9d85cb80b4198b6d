// Presses against a window manager that takes its time: the test plays the window manager on its own
// connection and carries out what the agent asks (a raise, an activation, a move) only when it
// chooses, in the order the agent asked, so a slow manager's timing happens the same way every run.
// What the presses did is read back from the server.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
// are mapped and listed at once), keeps a client list and no stacking list, as a tiling manager
// does, and holds what the agent asks of it until the test has it carried out.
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
        roundTrip(c_);
        return id;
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
    xcb_connection_t* c_;
    xcb_window_t root_;
    xcb_ewmh_connection_t ewmh_{};
    bool ready_ = false;
    std::vector<xcb_window_t> clients_;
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

    // One pass of the main loop, as a key press runs; how long it took.
    static std::chrono::steady_clock::duration inOnePass(const std::function<void()>& work) {
        const auto start = std::chrono::steady_clock::now();
        DispatchQueue::main()->async(work);
        RunLoop::runUntilIdle();
        return std::chrono::steady_clock::now() - start;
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

// A manager that answers no request to move or resize until long after: a resize press waits for
// it no longer than one patience in all, not one per request, and a key pressed meanwhile ends the
// wait at once. Carried out late and in order, the requests put the window on the space all the
// same.
TEST_F(X11PacedManager, APressWaitsForAManagerThatDoesNotAnswerNoLongerThanOnePatience) {
    constexpr std::chrono::seconds kPatience{1};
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
    } cases[] = {{"nothing pressed", false, {0, 0, 720, 900}}, {"a key pressed", true, {720, 0, 1440, 900}}};
    const xcb_window_t window = manager.window(49001, {300, 200, 400, 300});
    manager.activate(window);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.keyPressed) {
            x11.press(XK_F12);
            roundTrip(x11.connection());
        }
        const auto took = inOnePass([&] { resizeFocusedWindowIntoSpace(c.space, minimumWindowHeight); });
        // A move, a resize and the resize again, unanswered: a patience each would be three.
        EXPECT_LT(took, c.keyPressed ? kPatience : 2 * kPatience);
        manager.grantConfigureRequests();
        EXPECT_EQ(x11.clientRect(window),
                  (CGRect{c.space[0], c.space[1], c.space[2] - c.space[0], c.space[3] - c.space[1]}));
    }
}
