// What the X11 desktop keeps between presses (each window's properties and place, the order of the
// windows) held against the server itself. The test stands in for the window manager: it writes the
// client list, the active window and each window's state itself, which makes the races between a
// window manager and the agent happen in the order the test chooses.
#include <gtest/gtest.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string_view>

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

// The window manager's part, played on a connection of the test's: the client list and what a
// window manager sets on the root and on each client.
class StandIn {
  public:
    explicit StandIn(xcb_connection_t* c) : c_(c) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(c_, &ewmh_), nullptr);
        setCurrentDesktop(0);
    }
    ~StandIn() { xcb_ewmh_connection_wipe(&ewmh_); }

    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return root_; }

    // A client's window, shown, as an application on connection `on` (the stand-in's own by default)
    // makes it.
    xcb_window_t window(pid_t pid, const std::string& applicationClass, CGRect rect,
                        xcb_window_t parent = XCB_NONE, xcb_connection_t* on = nullptr) {
        xcb_connection_t* c = on ? on : c_;
        const xcb_window_t id = xcb_generate_id(c);
        create(c, id, parent ? parent : root_, rect);
        describe(c, id, pid, applicationClass);
        xcb_map_window(c, id);
        xcb_flush(c);
        return id;
    }
    static void create(xcb_connection_t* c, xcb_window_t id, xcb_window_t parent, CGRect rect) {
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, parent, int16_t(rect.origin.x), int16_t(rect.origin.y),
                          uint16_t(rect.size.width), uint16_t(rect.size.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    }
    void describe(xcb_connection_t* c, xcb_window_t id, pid_t pid, const std::string& applicationClass) {
        const uint32_t value = uint32_t(pid);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, ewmh_._NET_WM_PID, XCB_ATOM_CARDINAL, 32, 1,
                            &value);
        const std::string wmClass = applicationClass + '\0' + applicationClass + '\0';
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            uint32_t(wmClass.size()), wmClass.data());
        const uint32_t desktop = 0;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, ewmh_._NET_WM_DESKTOP, XCB_ATOM_CARDINAL, 32, 1,
                            &desktop);
    }

    // The client list, front to back.
    void list(const std::vector<xcb_window_t>& frontToBack) {
        std::vector<xcb_window_t> bottomToTop(frontToBack.rbegin(), frontToBack.rend());
        xcb_ewmh_set_client_list_stacking(&ewmh_, 0, uint32_t(bottomToTop.size()), bottomToTop.data());
        xcb_flush(c_);
    }
    // A window manager's list of its clients in the order they came, and no stacking list.
    void listClientsOnly(const std::vector<xcb_window_t>& oldestFirst) {
        std::vector<xcb_window_t> list = oldestFirst;
        xcb_ewmh_set_client_list(&ewmh_, 0, uint32_t(list.size()), list.data());
        xcb_delete_property(c_, root_, ewmh_._NET_CLIENT_LIST_STACKING);
        xcb_flush(c_);
    }
    void setActive(xcb_window_t window) {
        xcb_ewmh_set_active_window(&ewmh_, 0, window);
        xcb_flush(c_);
    }
    void setCurrentDesktop(uint32_t desktop) {
        xcb_ewmh_set_current_desktop(&ewmh_, 0, desktop);
        xcb_flush(c_);
    }
    void setDesktop(xcb_window_t window, uint32_t desktop) {
        xcb_ewmh_set_wm_desktop(&ewmh_, window, desktop);
        xcb_flush(c_);
    }
    // Minimised as a window manager minimises a window: hidden, and iconic (ICCCM 4.1.4).
    void setMinimized(xcb_window_t window, bool minimized) {
        setHidden(window, minimized);
        setIconic(window, minimized);
    }
    // Only said to be hidden, and left viewable: a tab behind the shown one of i3's containers.
    void setHidden(xcb_window_t window, bool hidden) {
        xcb_atom_t state = ewmh_._NET_WM_STATE_HIDDEN;
        xcb_ewmh_set_wm_state(&ewmh_, window, hidden ? 1 : 0, &state);
        xcb_flush(c_);
    }
    // ICCCM's WM_STATE, as a window manager sets it when it iconifies a window or shows it again.
    void setIconic(xcb_window_t window, bool iconic) {
        const uint32_t state[] = {
            iconic ? uint32_t(XCB_ICCCM_WM_STATE_ICONIC) : uint32_t(XCB_ICCCM_WM_STATE_NORMAL), XCB_NONE};
        const xcb_atom_t type = atom("WM_STATE");
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, type, type, 32, 2, state);
        xcb_flush(c_);
    }
    void setClass(xcb_window_t window, const std::string& applicationClass) {
        const std::string wmClass = applicationClass + '\0' + applicationClass + '\0';
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            uint32_t(wmClass.size()), wmClass.data());
        xcb_flush(c_);
    }

    // What the server says of a listed window now, read afresh: owner, class, place on the root
    // (the stand-in names no extents: a frame it put the window in is what the user sees of it, one
    // of its listed windows is not), and whether the user sees it. A window said to be
    // hidden is minimised once it is off the screen or iconic; viewable, it is a click away.
    struct Seen {
        pid_t pid = 0;
        std::string applicationName;
        CGRect frame;
        bool minimized = false, shown = true;
        bool operator==(const Seen&) const = default;
    };
    std::optional<Seen> read(xcb_window_t window) {
        auto position = own(
            xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, window, root_, 0, 0), nullptr));
        auto geometry = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window), nullptr));
        if (!position || !geometry) return std::nullopt;
        Seen seen;
        seen.frame = {CGFloat(position->dst_x), CGFloat(position->dst_y), CGFloat(geometry->width),
                      CGFloat(geometry->height)};
        if (const auto frame = frameOf(window)) seen.frame = *frame;
        uint32_t pid = 0;
        xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, window), &pid, nullptr);
        seen.pid = pid_t(pid);
        xcb_icccm_get_wm_class_reply_t wmClass;
        if (xcb_icccm_get_wm_class_reply(c_, xcb_icccm_get_wm_class(c_, window), &wmClass, nullptr)) {
            seen.applicationName = wmClass.class_name ? wmClass.class_name : "";
            xcb_icccm_get_wm_class_reply_wipe(&wmClass);
        }
        bool hidden = false;
        xcb_ewmh_get_atoms_reply_t states;
        if (xcb_ewmh_get_wm_state_reply(&ewmh_, xcb_ewmh_get_wm_state(&ewmh_, window), &states, nullptr)) {
            hidden = std::find(states.atoms, states.atoms + states.atoms_len, ewmh_._NET_WM_STATE_HIDDEN) !=
                     states.atoms + states.atoms_len;
            xcb_ewmh_get_atoms_reply_wipe(&states);
        }
        bool iconic = false;
        const xcb_atom_t wmState = atom("WM_STATE");
        if (auto state = own(
                xcb_get_property_reply(c_, xcb_get_property(c_, 0, window, wmState, wmState, 0, 1), nullptr));
            state && xcb_get_property_value_length(state.get()) == 4)
            iconic = *static_cast<const uint32_t*>(xcb_get_property_value(state.get())) ==
                     XCB_ICCCM_WM_STATE_ICONIC;
        auto top = own(
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, topLevel(window)), nullptr));
        const bool viewable = top && top->map_state == XCB_MAP_STATE_VIEWABLE;
        seen.minimized = hidden && (!viewable || iconic);
        seen.shown = viewable && !seen.minimized && !iconic;
        return seen;
    }

    // The root's child that `window` lies in.
    // The root's child a window lies in, with its border, where no listed window lies between.
    std::optional<CGRect> frameOf(xcb_window_t window) {
        std::vector<xcb_window_t> listed;
        xcb_ewmh_get_windows_reply_t list;
        if (xcb_ewmh_get_client_list_stacking_reply(&ewmh_, xcb_ewmh_get_client_list_stacking(&ewmh_, 0),
                                                    &list, nullptr)) {
            listed.assign(list.windows, list.windows + list.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&list);
        }
        for (xcb_window_t at = window;;) {
            auto tree = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, at), nullptr));
            if (!tree || tree->parent == XCB_NONE) return std::nullopt;
            if (tree->parent == root_) break;
            at = tree->parent;
            if (std::find(listed.begin(), listed.end(), at) != listed.end()) return std::nullopt;
        }
        const xcb_window_t top = topLevel(window);
        if (top == window) return std::nullopt;
        auto geometry = own(xcb_get_geometry_reply(c_, xcb_get_geometry(c_, top), nullptr));
        if (!geometry) return std::nullopt;
        return CGRect{CGFloat(geometry->x), CGFloat(geometry->y),
                      CGFloat(geometry->width + 2 * geometry->border_width),
                      CGFloat(geometry->height + 2 * geometry->border_width)};
    }

    xcb_window_t topLevel(xcb_window_t window) {
        for (;;) {
            auto tree = own(xcb_query_tree_reply(c_, xcb_query_tree(c_, window), nullptr));
            if (!tree || tree->parent == root_ || tree->parent == XCB_NONE) return window;
            window = tree->parent;
        }
    }

    xcb_atom_t atom(const std::string& name) {
        auto reply = own(
            xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(name.size()), name.c_str()), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

  private:
    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_NONE;
    xcb_ewmh_connection_t ewmh_{};
};

// What the agent's desktop answers of a window now.
std::optional<StandIn::Seen> agentSees(xcb_window_t window) {
    auto found = X11Desktop::current()->window(window);
    if (!found) return std::nullopt;
    return StandIn::Seen{found->pid, found->applicationName, found->frame, found->minimized, found->shown};
}

std::string describe(const std::optional<StandIn::Seen>& seen) {
    if (!seen) return "none";
    std::ostringstream out;
    out << seen->pid << " " << seen->applicationName << " " << seen->frame.minX() << "," << seen->frame.minY()
        << " " << seen->frame.width() << "x" << seen->frame.height() << (seen->minimized ? " minimised" : "")
        << (seen->shown ? "" : " hidden");
    return out.str();
}

// The agent's connection has had every event the server sent it until now.
void agentCaughtUp() {
    roundTrip(X11Desktop::current()->connection());
}

class X11KeptState : public DesktopTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(x11.ready()) << x11.failure();
        std::string error;
        ASSERT_TRUE(X11Desktop::connect(x11.display(), nullptr, &error)) << error;
        standIn.emplace(x11.connection());
    }
    void TearDown() override {
        RunLoop::runUntilIdle();
        X11Desktop::disconnect();
    }

    // One pass of the main loop, as a key press runs.
    static void inOnePass(const std::function<void()>& work) {
        DispatchQueue::main()->async(work);
        RunLoop::runUntilIdle();
    }

    X11TestServer x11{X11TestServer::NoWindowManager{}};
    std::optional<StandIn> standIn;
};

}  // namespace

// A client that embeds one of its listed windows in another is read before the window manager
// unlists the inner one: watching where the inner window lies must not stop the desktop hearing of
// the outer window's own changes.
TEST_F(X11KeptState, AListedWindowInsideAnotherLeavesTheOuterOneWatched) {
    const xcb_window_t outer = standIn->window(501, "Outer", {0, 0, 600, 400});
    const xcb_window_t inner = standIn->window(502, "Inner", {20, 30, 200, 100}, outer);
    standIn->list({inner, outer});
    roundTrip(x11.connection());
    ASSERT_EQ(describe(agentSees(outer)), describe(standIn->read(outer)));
    ASSERT_EQ(describe(agentSees(inner)), describe(standIn->read(inner)));

    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        {"minimised", [&] { standIn->setMinimized(outer, true); }},
        {"sent to another desktop", [&] { standIn->setDesktop(outer, 1); }},
        {"of another class", [&] { standIn->setClass(outer, "Renamed"); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        roundTrip(x11.connection());
        EXPECT_EQ(describe(agentSees(outer)), describe(standIn->read(outer)));
    }
}

// A window destroyed before the desktop could watch it, still listed, and its number given to a new
// window of a client that connected since: the new window is read and watched as any other.
TEST_F(X11KeptState, AWindowNumberGivenAgainIsReadAndWatchedAfresh) {
    const xcb_window_t other = standIn->window(601, "Other", {700, 0, 300, 300});
    xcb_connection_t* first = xcb_connect(x11.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(first));
    const xcb_window_t reused = standIn->window(602, "Old", {0, 0, 400, 300}, XCB_NONE, first);
    roundTrip(first);
    xcb_disconnect(first);
    ASSERT_TRUE(eventually([&] { return !x11.exists(reused); }));
    standIn->list({reused, other});
    roundTrip(x11.connection());
    EXPECT_FALSE(agentSees(reused));

    // The server gives a new client the lowest range of numbers free: where another client let go
    // of a lower one meanwhile, clients are connected, and held, until one is given the gone window's.
    std::vector<xcb_connection_t*> others;
    xcb_connection_t* second = nullptr;
    for (int tries = 0; tries < 32 && !second; ++tries) {
        xcb_connection_t* connection = xcb_connect(x11.display().c_str(), nullptr);
        ASSERT_FALSE(xcb_connection_has_error(connection));
        if (xcb_generate_id(connection) == reused)
            second = connection;
        else
            others.push_back(connection);
    }
    for (xcb_connection_t* connection : others) xcb_disconnect(connection);
    ASSERT_TRUE(second) << "the server gave no new client the gone window's numbers";
    StandIn::create(second, reused, standIn->root(), {0, 0, 400, 300});
    standIn->describe(second, reused, 603, "Fresh");
    xcb_map_window(second, reused);
    roundTrip(second);
    EXPECT_EQ(describe(agentSees(reused)), describe(standIn->read(reused)));

    standIn->setMinimized(reused, true);
    roundTrip(x11.connection());
    EXPECT_EQ(describe(agentSees(reused)), describe(standIn->read(reused)));
    xcb_destroy_window(second, reused);
    roundTrip(second);
    EXPECT_FALSE(agentSees(reused));
    xcb_disconnect(second);
}

namespace {

// What the agent asked of the windows: those it asked the window manager to activate, and those it
// moved, resized or raised itself (with no window manager, the server does that at once and says so).
struct Asked {
    std::set<xcb_window_t> activated, configured;
};

class X11HiddenWindows : public X11KeptState {
  protected:
    void SetUp() override {
        X11KeptState::SetUp();
        const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(x11.connection(), x11.root(), XCB_CW_EVENT_MASK, &events);
        roundTrip(x11.connection());
    }

    Asked asked() {
        agentCaughtUp();
        roundTrip(x11.connection());
        Asked out;
        const xcb_atom_t active = atom("_NET_ACTIVE_WINDOW");
        while (auto* event = xcb_poll_for_event(x11.connection())) {
            const uint8_t type = event->response_type & 0x7F;
            if (type == XCB_CLIENT_MESSAGE) {
                const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
                if (message->type == active) out.activated.insert(message->window);
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                out.configured.insert(reinterpret_cast<xcb_configure_notify_event_t*>(event)->window);
            }
            std::free(event);
        }
        return out;
    }

    xcb_atom_t atom(const std::string& name) {
        auto reply = own(xcb_intern_atom_reply(
            x11.connection(), xcb_intern_atom(x11.connection(), 0, uint16_t(name.size()), name.c_str()),
            nullptr));
        return reply ? reply->atom : XCB_NONE;
    }
};

}  // namespace

// An application with a window in the space on this desktop and one hidden in the same rectangle
// (minimised, or on another desktop) in front of it: whichever path a press takes (switching to the
// application, cycling in the space, resizing the front application's window), it reaches the
// window the user sees and never the hidden one.
TEST_F(X11HiddenWindows, NoPressReachesAWindowMinimisedOrOnAnotherDesktop) {
    const Coordinates left{0, 0, 720, 900};
    enum class Press { space, resize };
    const struct {
        const char* what;
        bool minimised;     // else unmapped on desktop 1
        bool frontInSpace;  // another application's window in the space is the active one
        Press press;
    } cases[] = {
        {"switch, minimised", true, false, Press::space},
        {"switch, on another desktop", false, false, Press::space},
        {"cycle, minimised", true, true, Press::space},
        {"cycle, on another desktop", false, true, Press::space},
        {"resize, minimised", true, false, Press::resize},
        {"resize, on another desktop", false, false, Press::resize},
    };
    pid_t pid = 700;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const pid_t application = ++pid;
        const xcb_window_t front = c.frontInSpace ? standIn->window(++pid, "Front", {10, 10, 300, 300})
                                                  : standIn->window(++pid, "Front", {800, 10, 300, 300});
        const xcb_window_t hidden = standIn->window(application, "App", {40, 40, 500, 500});
        const xcb_window_t shown = standIn->window(application, "App", {40, 40, 500, 500});
        if (c.minimised) {
            standIn->setMinimized(hidden, true);
        } else {
            // As window managers hide a window on a desktop not shown.
            standIn->setDesktop(hidden, 1);
            xcb_unmap_window(x11.connection(), hidden);
        }
        // The cycle goes to the back of the space first, the other paths to the front.
        standIn->list(c.press == Press::resize ? std::vector<xcb_window_t>{hidden, shown, front}
                      : c.frontInSpace         ? std::vector<xcb_window_t>{front, shown, hidden}
                                               : std::vector<xcb_window_t>{front, hidden, shown});
        standIn->setActive(c.press == Press::resize ? shown : front);
        asked();

        inOnePass([&] {
            if (c.press == Press::resize)
                resizeFocusedWindowIntoSpace(left, minimumWindowHeight);
            else
                focusWindowInSpace(left, "all", minimumWindowHeight, looseTolerance);
        });
        const Asked now = asked();
        EXPECT_FALSE(now.activated.count(hidden) || now.configured.count(hidden));
        if (c.press == Press::resize)
            EXPECT_EQ(standIn->read(shown)->frame, (CGRect{0, 0, 720, 900}));
        else
            EXPECT_TRUE(now.activated.count(shown));
        for (xcb_window_t window : {front, hidden, shown}) xcb_destroy_window(x11.connection(), window);
    }
}

// An activation is asked once in a pass of the main loop, however often the pass asks for it, and
// again in the next pass, whether or not that pass read the desktop first.
TEST_F(X11HiddenWindows, AnActivationIsAskedAgainInTheNextPass) {
    const xcb_window_t a = standIn->window(1351, "A", {0, 0, 300, 300});
    const xcb_window_t b = standIn->window(1352, "B", {100, 100, 300, 300});
    standIn->list({a, b});
    standIn->setActive(a);
    asked();
    inOnePass([&] {
        auto& desktop = *X11Desktop::current();
        desktop.windowsFrontToBack();
        desktop.activateWindow(b);
        desktop.activateWindow(b);
    });
    EXPECT_EQ(asked().activated, std::set<xcb_window_t>{b});
    standIn->setActive(a);
    inOnePass([&] { X11Desktop::current()->activateWindow(b); });
    EXPECT_EQ(asked().activated, std::set<xcb_window_t>{b}) << "the press before had asked for it";
}

// An application brought to the front by its process alone, no window of its named, comes with the
// front window of it that the user sees: not one minimised, nor one its window manager hides.
TEST_F(X11HiddenWindows, AnApplicationBroughtFrontByItsProcessComesWithAWindowTheUserSees) {
    const pid_t application = 1301;
    const xcb_window_t minimised = standIn->window(application, "App", {0, 0, 300, 300});
    const xcb_window_t hidden = standIn->window(application, "App", {0, 0, 300, 300});
    const xcb_window_t shown = standIn->window(application, "App", {0, 0, 300, 300});
    standIn->setMinimized(minimised, true);
    xcb_unmap_window(x11.connection(), hidden);
    standIn->list({minimised, hidden, shown});
    asked();

    ProcessSerialNumber psn{};
    ASSERT_EQ(GetProcessForPID(application, &psn), noErr);
    inOnePass([&] { _SLPSSetFrontProcessWithOptions(&psn, kCGNullWindowID, kCPSUserGenerated); });
    EXPECT_EQ(asked().activated, std::set<xcb_window_t>{shown});
}

// A window manager that puts in front the window it is asked to activate and stacks the others in an
// order of its own, new at every press: the order says nothing of what the cycle brought forward
// before, and what the cycle remembers alone takes each press to the window it brought longest
// ago. Every four presses in a row reach the four windows.
TEST_F(X11HiddenWindows, TheCycleRemembersWhatItBroughtWhereTheStackingSaysNothingOfIt) {
    std::vector<xcb_window_t> order;
    for (pid_t pid : {1401, 1402, 1403, 1404})
        order.push_back(
            standIn->window(pid, "App" + std::to_string(pid), {CGFloat(pid % 10) * 50, 0, 300, 300}));
    const std::set<xcb_window_t> four(order.begin(), order.end());
    standIn->list(order);
    standIn->setActive(order.front());
    asked();

    std::mt19937 random(20261214);
    std::vector<xcb_window_t> reached;
    for (int press = 0; press < 12; ++press) {
        inOnePass([] { focusWindowInSpace({0, 0, 720, 900}, "all", minimumWindowHeight, looseTolerance); });
        const auto activated = asked().activated;
        ASSERT_EQ(activated.size(), 1u) << "press " << press;
        const xcb_window_t front = *activated.begin();
        reached.push_back(front);
        std::erase(order, front);
        std::shuffle(order.begin(), order.end(), random);
        order.insert(order.begin(), front);
        standIn->list(order);
        standIn->setActive(front);
    }
    for (size_t i = 0; i + 4 <= reached.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::set<xcb_window_t>(reached.begin() + long(i), reached.begin() + long(i) + 4), four);
    }
}

// Within one pass of the main loop, a read after a raise or an activation shows the window in front
// and its application frontmost; between passes, a change of the active window alone brings it to
// the front, as a window manager that keeps one stacking order whatever has the focus shows it.
TEST_F(X11KeptState, TheOrderFollowsRaisesAndTheActiveWindow) {
    const xcb_window_t a = standIn->window(801, "A", {0, 0, 300, 300});
    const xcb_window_t b = standIn->window(802, "B", {100, 100, 300, 300});
    const xcb_window_t c = standIn->window(803, "C", {200, 200, 300, 300});
    standIn->list({a, b, c});
    standIn->setActive(a);
    roundTrip(x11.connection());
    auto order = [] {
        std::vector<xcb_window_t> out;
        for (const auto& window : X11Desktop::current()->windowsFrontToBack()) out.push_back(window.id);
        return out;
    };
    EXPECT_EQ(order(), (std::vector<xcb_window_t>{a, b, c}));
    standIn->setActive(c);
    roundTrip(x11.connection());
    EXPECT_EQ(order(), (std::vector<xcb_window_t>{c, a, b}));

    std::vector<std::vector<xcb_window_t>> orders;
    std::vector<std::optional<pid_t>> fronts;
    inOnePass([&] {
        auto& desktop = *X11Desktop::current();
        orders.push_back(order());
        desktop.activateWindow(b);
        orders.push_back(order());
        fronts.push_back(desktop.frontmostApplication());
        desktop.raiseWindow(a);
        orders.push_back(order());
        fronts.push_back(desktop.frontmostApplication());
    });
    EXPECT_EQ(orders, (std::vector<std::vector<xcb_window_t>>{{c, a, b}, {b, c, a}, {a, b, c}}));
    EXPECT_EQ(fronts, (std::vector<std::optional<pid_t>>{802, 801}));
}

// Who brought each window forward, and when, orders the windows: the window manager carrying out
// late what the agent asked (a stacking one lists the window on top as well, one that keeps its
// stacking list whatever has the focus only makes it active), someone else making a window active,
// and a window that went with its number given to a new one. Windows are letters, oldest first; an
// order is front to back, read after each step as a press reads it.
TEST_F(X11KeptState, TheOrderIsWhatWasBroughtForwardLastAndByWhom) {
    std::vector<xcb_window_t> windows;
    auto id = [&](char letter) { return windows.at(size_t(letter - 'a')); };
    auto ids = [&](std::string_view letters) {
        std::vector<xcb_window_t> out;
        for (char letter : letters) out.push_back(id(letter));
        return out;
    };
    auto order = [&] {
        std::string out;
        for (const auto& window : X11Desktop::current()->windowsFrontToBack()) {
            auto found = std::find(windows.begin(), windows.end(), window.id);
            out += found == windows.end() ? '?' : char('a' + (found - windows.begin()));
        }
        return out;
    };
    // What the agent asks, in a press of its own.
    auto asks = [&](char letter) {
        return [&, letter] { inOnePass([&] { X11Desktop::current()->activateWindow(id(letter)); }); };
    };
    // What the agent raises, as a window's own client asks it, in a press of its own.
    auto raises = [&](char letter) {
        return [&, letter] { inOnePass([&] { X11Desktop::current()->raiseWindow(id(letter)); }); };
    };
    // What the window manager shows once it carried something out, or the user clicked: its list
    // and the active window, set in the order given (none: no window has the focus).
    auto shows = [&](std::string_view list, std::string_view activeInTurn) {
        return [&, list, activeInTurn] {
            standIn->list(ids(list));
            for (char letter : activeInTurn) standIn->setActive(letter == '-' ? XCB_NONE : id(letter));
        };
    };
    // The window goes, and the window manager lists what is left.
    auto goes = [&](char letter, std::string_view list) {
        return [&, letter, list] {
            xcb_destroy_window(x11.connection(), id(letter));
            standIn->list(ids(list));
        };
    };
    // A new window of another application is given the number of one that went.
    auto comesBack = [&](char letter, std::string_view list) {
        return [&, letter, list] {
            StandIn::create(x11.connection(), id(letter), standIn->root(), {600, 0, 300, 300});
            standIn->describe(x11.connection(), id(letter), 1599, "New");
            xcb_map_window(x11.connection(), id(letter));
            standIn->list(ids(list));
        };
    };
    struct Step {
        std::function<void()> act;
        std::string order;
    };
    const struct {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        // The new window is no window the agent brought forward: it comes in behind the others.
        {"a new window given the number of one that went",
         {{asks('c'), "cabd"},
          {shows("cabd", "c"), "cabd"},
          {goes('c', "abd"), "abd"},
          {shows("abd", "-"), "abd"},
          {comesBack('c', "abdc"), "abdc"}}},
        {"a window made active by someone else while the stacking changed",
         {{asks('c'), "cabd"},
          {asks('d'), "dcab"},
          {shows("dcab", "cd"), "dcab"},
          // Two clicks, on a and then on c, between two reads.
          {shows("cadb", "ac"), "cadb"}}},
        // The activation carried out is not the last thing the agent asked: the raise after it is.
        {"an activation carried out after the agent raised another window",
         {{asks('c'), "cabd"},
          {raises('d'), "dcab"},
          {shows("cabd", "c"), "dcab"},
          {shows("dcab", ""), "dcab"}}},
        {"activations a stacking manager carries out late",
         {{asks('b'), "bacd"},
          {asks('c'), "cbad"},
          {asks('d'), "dcba"},
          {shows("bacd", "b"), "dcba"},
          {shows("cbad", "c"), "dcba"},
          {shows("dcba", "d"), "dcba"}}},
        {"activations carried out late by a manager whose stacking list stays",
         {{asks('b'), "bacd"},
          {asks('c'), "cbad"},
          {asks('d'), "dcba"},
          {shows("abcd", "b"), "dcba"},
          {shows("abcd", "c"), "dcba"},
          {shows("abcd", "d"), "dcba"},
          // The user clicks b.
          {shows("abcd", "b"), "bdca"}}},
    };
    pid_t pid = 1500;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        windows.clear();
        for (int i = 0; i < 4; ++i) {
            ++pid;
            windows.push_back(
                standIn->window(pid, "App" + std::to_string(pid), {CGFloat(i) * 100, 0, 300, 300}));
        }
        standIn->list(ids("abcd"));
        standIn->setActive(id('a'));
        roundTrip(x11.connection());
        ASSERT_EQ(order(), "abcd");
        for (size_t i = 0; i < c.steps.size(); ++i) {
            c.steps[i].act();
            roundTrip(x11.connection());
            EXPECT_EQ(order(), c.steps[i].order) << "after step " << i;
        }
        for (xcb_window_t window : windows) xcb_destroy_window(x11.connection(), window);
        roundTrip(x11.connection());
    }
}

// A window manager that answers no client's raise (i3 and bspwm leave a floating window's so): each
// press asks for its raise and goes on, waiting for no answer.
TEST_F(X11KeptState, APressGoesOnWithoutTheWindowManagersAnswerToItsRaise) {
    const uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_change_window_attributes(x11.connection(), x11.root(), XCB_CW_EVENT_MASK, &redirect);
    const xcb_window_t a = standIn->window(1001, "A", {0, 0, 300, 300});
    const xcb_window_t b = standIn->window(1002, "B", {100, 100, 300, 300});
    const xcb_window_t c = standIn->window(1003, "C", {200, 200, 300, 300});
    standIn->list({a, b, c});
    standIn->setActive(a);
    roundTrip(x11.connection());

    constexpr int kPresses = 6;
    const uint64_t waited = X11Desktop::current()->waitCount();
    for (int press = 0; press < kPresses; ++press)
        inOnePass([] { focusWindowInSpace({0, 0, 720, 900}, "all", minimumWindowHeight, looseTolerance); });

    agentCaughtUp();
    int raises = 0;
    while (auto* event = xcb_poll_for_event(x11.connection())) {
        if ((event->response_type & 0x7F) == XCB_CONFIGURE_REQUEST &&
            reinterpret_cast<xcb_configure_request_event_t*>(event)->value_mask &
                XCB_CONFIG_WINDOW_STACK_MODE)
            ++raises;
        std::free(event);
    }
    EXPECT_GE(raises, kPresses) << "the presses did not raise";
    EXPECT_EQ(X11Desktop::current()->waitCount(), waited) << "a press waited for the window manager";
}

// A window manager that keeps its client list alone, with no stacking list (bspwm does): its
// windows are seen all the same, the newest in front, and a press reaches them.
TEST_F(X11KeptState, AWindowManagerWithAClientListAloneHasItsWindowsSeen) {
    const xcb_window_t a = standIn->window(1201, "A", {0, 0, 300, 300});
    const xcb_window_t b = standIn->window(1202, "B", {100, 100, 300, 300});
    standIn->listClientsOnly({a, b});
    roundTrip(x11.connection());
    std::vector<xcb_window_t> order;
    for (const auto& window : X11Desktop::current()->windowsFrontToBack()) order.push_back(window.id);
    EXPECT_EQ(order, (std::vector<xcb_window_t>{b, a}));
}

namespace {

// A desktop that changes at random between presses, as users and window managers change it: windows
// moved and resized by their clients, frames moved under their clients, clients put into frames and
// taken out again, embedded in another listed window, minimised, sent to other desktops, renamed,
// destroyed while still listed, hidden by unmapping them or their frames, and a client that
// reconnects and is given its old window numbers.
class RandomDesktop {
  public:
    RandomDesktop(StandIn& standIn, const std::string& display, uint32_t seed)
        : standIn_(standIn), display_(display), random_(seed) {}
    ~RandomDesktop() {
        if (app_) xcb_disconnect(app_);
    }

    // One or more changes; what they were, for the failure message.
    std::string step() {
        std::string done;
        for (int changes = 1 + pick(3); changes > 0; --changes) done += change() + "; ";
        standIn_.list(listed_);
        roundTrip(standIn_.connection());
        if (app_) roundTrip(app_);
        return done;
    }

    const std::vector<xcb_window_t>& listed() const { return listed_; }

  private:
    struct Client {
        xcb_window_t frame = XCB_NONE;  // the stand-in's frame it lies in, if any
        bool ofApp = false;             // made by the client that reconnects
    };

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    CGRect anyRect() {
        return {CGFloat(pick(1000)), CGFloat(pick(700)), CGFloat(40 + pick(400)), CGFloat(40 + pick(300))};
    }
    xcb_window_t anyListed() {
        return listed_.empty() ? XCB_NONE : listed_[size_t(pick(int(listed_.size())))];
    }
    xcb_connection_t* c() { return standIn_.connection(); }

    void configure(xcb_window_t window, CGRect rect) {
        const uint32_t values[] = {uint32_t(int32_t(rect.origin.x)), uint32_t(int32_t(rect.origin.y)),
                                   uint32_t(rect.size.width), uint32_t(rect.size.height)};
        xcb_configure_window(
            c(), window,
            XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
            values);
    }

    xcb_window_t newWindow(xcb_connection_t* on = nullptr) {
        const xcb_window_t id =
            standIn_.window(900 + pick(6), "App" + std::to_string(pick(6)), anyRect(), XCB_NONE, on);
        clients_[id] = Client{XCB_NONE, on != nullptr};
        listed_.insert(listed_.begin() + pick(int(listed_.size()) + 1), id);
        return id;
    }

    std::string change() {
        if (listed_.size() < 4) return "new " + std::to_string(newWindow());
        const xcb_window_t w = anyListed();
        Client& client = clients_[w];
        const bool alive = !gone_.count(w);
        switch (pick(18)) {
            case 0:
            case 1:
                if (!alive) break;
                configure(w, anyRect());
                return "moved " + std::to_string(w);
            case 2:
                if (!alive || !client.frame) break;
                configure(client.frame, anyRect());
                return "moved the frame of " + std::to_string(w);
            case 3:
                if (!alive || client.ofApp) break;
                if (client.frame) {
                    xcb_reparent_window(c(), w, standIn_.root(), int16_t(pick(900)), int16_t(pick(600)));
                    xcb_destroy_window(c(), client.frame);
                    client.frame = XCB_NONE;
                    return "unframed " + std::to_string(w);
                } else {
                    client.frame = xcb_generate_id(c());
                    StandIn::create(c(), client.frame, standIn_.root(), anyRect());
                    xcb_map_window(c(), client.frame);
                    xcb_reparent_window(c(), w, client.frame, int16_t(pick(20)), int16_t(pick(30)));
                    return "framed " + std::to_string(w);
                }
            case 4:
            case 5:
                if (!alive) break;
                standIn_.setHidden(w, pick(2));
                return "hidden state of " + std::to_string(w);
            case 6:
                if (!alive) break;
                standIn_.setDesktop(w, std::array<uint32_t, 3>{0, 1, 0xFFFFFFFF}[size_t(pick(3))]);
                return "desktop of " + std::to_string(w);
            case 7:
                if (!alive) break;
                standIn_.setClass(w, "Renamed" + std::to_string(pick(4)));
                return "class of " + std::to_string(w);
            case 8:
                std::shuffle(listed_.begin(), listed_.end(), random_);
                standIn_.setActive(anyListed());
                return "restacked";
            case 9:
                standIn_.setCurrentDesktop(uint32_t(pick(2)));
                return "current desktop";
            case 10:
                return "new " + std::to_string(newWindow());
            case 11:
                if (!alive || client.ofApp || client.frame) break;
                xcb_destroy_window(c(), w);
                gone_.insert(w);  // still listed, as a window manager slow to notice leaves it
                return "destroyed " + std::to_string(w);
            case 12:
                if (alive) break;
                std::erase(listed_, w);
                return "unlisted " + std::to_string(w);
            case 13: {
                const xcb_window_t into = anyListed();
                if (!alive || client.ofApp || client.frame || into == w || gone_.count(into) ||
                    clients_[into].ofApp)
                    break;
                xcb_reparent_window(c(), w, into, int16_t(pick(50)), int16_t(pick(50)));
                embedded_.insert(w);
                return "embedded " + std::to_string(w) + " in " + std::to_string(into);
            }
            case 14:
            case 15:
                return reconnect();
            case 16: {
                if (!alive) break;
                // Its frame where it has one, as a window manager hides a window; else itself, which
                // also hides whatever is embedded in it.
                const xcb_window_t hidden = client.frame && pick(2) ? client.frame : w;
                auto attributes = own(
                    xcb_get_window_attributes_reply(c(), xcb_get_window_attributes(c(), hidden), nullptr));
                if (!attributes) break;
                if (attributes->map_state == XCB_MAP_STATE_UNMAPPED) {
                    xcb_map_window(c(), hidden);
                    return "mapped " + std::to_string(hidden);
                }
                xcb_unmap_window(c(), hidden);
                return "unmapped " + std::to_string(hidden);
            }
            case 17:
                if (!alive) break;
                standIn_.setIconic(w, pick(2));
                return "iconic state of " + std::to_string(w);
        }
        return "nothing";
    }

    // The client that reconnects: its windows go with its connection while still listed; connected
    // again, it makes windows that the server most likely numbers as before.
    std::string reconnect() {
        if (app_) {
            xcb_disconnect(app_);
            app_ = nullptr;
            for (xcb_window_t w : appWindows_) gone_.insert(w);
            eventually([&] { return !standIn_.read(appWindows_.front()); });
            return "the client went";
        }
        app_ = xcb_connect(display_.c_str(), nullptr);
        std::string done = "the client came";
        const size_t count = appWindows_.empty() ? 2 : appWindows_.size();
        for (xcb_window_t w : appWindows_) {
            std::erase(listed_, w);
            gone_.erase(w);
        }
        appWindows_.clear();
        for (size_t i = 0; i < count; ++i) {
            const xcb_window_t w = newWindow(app_);
            appWindows_.push_back(w);
            done += " " + std::to_string(w);
        }
        return done;
    }

    StandIn& standIn_;
    std::string display_;
    std::mt19937 random_;
    std::vector<xcb_window_t> listed_;  // front to back
    std::map<xcb_window_t, Client> clients_;
    std::set<xcb_window_t> gone_, embedded_;
    xcb_connection_t* app_ = nullptr;
    std::vector<xcb_window_t> appWindows_;
};

}  // namespace

// After every step of a random desktop, what the agent's desktop answers in a press is what a fresh
// read of the server says, whether or not the main loop ran in between (the loop hears of changes
// while the agent idles).
TEST_F(X11KeptState, WhatTheDesktopKeepsMatchesAFreshReadAfterRandomSteps) {
    uint32_t seed = 20261213;
    if (const char* chosen = std::getenv("QUORVANE_DESKTOP_SEED"))
        seed = uint32_t(std::strtoul(chosen, nullptr, 10));
    RandomDesktop desktop(*standIn, x11.display(), seed);
    std::mt19937 idle(seed + 1);
    for (int step = 0; step < 150; ++step) {
        const std::string done = desktop.step();
        if (idle() % 2) {
            agentCaughtUp();
            RunLoop::runUntilIdle();
        }
        std::map<xcb_window_t, std::optional<StandIn::Seen>> seen;
        inOnePass([&] {
            for (xcb_window_t w : desktop.listed()) seen[w] = agentSees(w);
        });
        for (xcb_window_t w : desktop.listed()) {
            const auto fresh = standIn->read(w);
            ASSERT_EQ(describe(seen[w]), describe(fresh))
                << "seed " << seed << ", step " << step << " (" << done << "), window " << w;
        }
    }
}
