// What the platform's stand-ins read from a real X server and change on it, beyond the one plain
// monitor at 0,0: monitor layouts, a panel's strut, window gravity, other desktops, minimised and
// sticky windows, and how soon a move is seen. Every expectation is read back from the server.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

#include "platform/accessibility/AXUIElement.h"
#include "platform/appkit/NSScreen.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/CGWindow.h"
#include "platform/windowserver/X11Desktop.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "quorvane/CreateSpacesManager.h"
#include "quorvane/WindowActions.h"
#include "quorvane/WindowFinder.h"
#include "quorvane/tests/DesktopFixture.h"

namespace {

constexpr pid_t kEditor = 42001, kViewer = 42002, kTerminal = 42003;
constexpr Coordinates kLeftHalf{0, 0, 720, 900};

// A fresh server per case, for cases that need a screen of their own.
class X11DesktopLayouts : public DesktopTest {
  protected:
    void TearDown() override {
        CreateSpacesManager::shared()->closeAllWindows();
        RunLoop::runUntilIdle();
        X11Desktop::disconnect();
    }

    static ::testing::AssertionResult connect(const X11TestServer& server) {
        if (!server.ready()) return ::testing::AssertionFailure() << server.failure();
        std::string error;
        if (!X11Desktop::connect(server.display(), nullptr, &error))
            return ::testing::AssertionFailure() << error;
        return ::testing::AssertionSuccess();
    }
};

struct Monitor {
    const char* name;
    CGRect onRoot;
};

struct Layout {
    const char* what;
    CGSize root;
    std::vector<Monitor> monitors;      // the primary first; none: the server's own one
    std::vector<CGRect> displayBounds;  // global, y down, primary at 0,0
    std::vector<CGRect> screenFrames;   // the view kit's, y up from the primary's bottom
};

std::vector<CGRect> displayBounds() {
    std::vector<CGRect> out;
    for (const auto& screen : NSScreen::screens()) {
        const Value* number = screen->deviceDescription().find("NSScreenNumber");
        out.push_back(CGDisplayBounds(number ? CGDirectDisplayID(number->integerOr(0)) : 0));
    }
    return out;
}

std::vector<CGRect> screenFrames() {
    std::vector<CGRect> out;
    for (const auto& screen : NSScreen::screens()) out.push_back(screen->frame());
    return out;
}

}  // namespace

// Each monitor's bounds, and where the others lie from the primary, whichever monitor of the root
// is the primary.
TEST_F(X11DesktopLayouts, MonitorsAreMeasuredFromThePrimaryWhereverItLies) {
    const Layout layouts[] = {
        {"one monitor", {1440, 900}, {}, {{0, 0, 1440, 900}}, {{0, 0, 1440, 900}}},
        {"secondary on the right",
         {2880, 900},
         {{"LEFT", {0, 0, 1440, 900}}, {"RIGHT", {1440, 0, 1440, 900}}},
         {{0, 0, 1440, 900}, {1440, 0, 1440, 900}},
         {{0, 0, 1440, 900}, {1440, 0, 1440, 900}}},
        {"primary on the right of a lower secondary",
         {2720, 900},
         {{"RIGHT", {1280, 0, 1440, 900}}, {"LEFT", {0, 100, 1280, 800}}},
         {{0, 0, 1440, 900}, {-1280, 100, 1280, 800}},
         {{0, 0, 1440, 900}, {-1280, 0, 1280, 800}}},
        {"primary below a wider secondary",
         {1920, 1980},
         {{"LOW", {200, 1080, 1440, 900}}, {"HIGH", {0, 0, 1920, 1080}}},
         {{0, 0, 1440, 900}, {-200, -1080, 1920, 1080}},
         {{0, 0, 1440, 900}, {-200, 900, 1920, 1080}}},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.what);
        X11TestServer server(int(layout.root.width), int(layout.root.height));
        for (size_t i = 0; i < layout.monitors.size(); ++i)
            server.setMonitor(layout.monitors[i].name, layout.monitors[i].onRoot, i == 0, i == 0);
        ASSERT_TRUE(connect(server));
        EXPECT_EQ(displayBounds(), layout.displayBounds);
        EXPECT_EQ(screenFrames(), layout.screenFrames);
        EXPECT_EQ(X11Desktop::current()->origin(),
                  layout.monitors.empty() ? CGPoint{} : layout.monitors[0].onRoot.origin);
        X11Desktop::disconnect();
    }
}

// A panel reserves the top 30 pixels: the screen's visible frame leaves them out and the create
// overlay stands below them, whether the panel came before the agent or after it.
TEST_F(X11DesktopLayouts, APanelsStripIsLeftOutOfTheVisibleFrameAndTheOverlay) {
    for (const bool panelFirst : {true, false}) {
        SCOPED_TRACE(panelFirst ? "panel before" : "panel after");
        X11TestServer server;
        const CGRect workArea{0, 30, 1440, 870};
        auto addPanel = [&] { return server.createTopPanel(1440, 30) && server.workArea() == workArea; };
        if (panelFirst) {
            ASSERT_TRUE(addPanel());
        }
        ASSERT_TRUE(connect(server));
        if (!panelFirst) {
            ASSERT_TRUE(addPanel());
        }

        EXPECT_TRUE(eventually([] {
            RunLoop::runUntilIdle();
            return NSScreen::screens().at(0)->visibleFrame() == CGRect{0, 0, 1440, 870};
        })) << NSScreen::screens().at(0)->visibleFrame().height();
        EXPECT_EQ(NSScreen::screens().at(0)->frame(), (CGRect{0, 0, 1440, 900}));

        auto manager = CreateSpacesManager::shared();
        manager->showCreateOverlay([](const std::string&, const std::shared_ptr<MASShortcut>&, CGFloat,
                                      CGFloat, CGFloat, CGFloat) {});
        const auto overlay = server.topmostOverrideRedirect();
        ASSERT_TRUE(overlay);
        EXPECT_TRUE(eventually([&] { return server.clientRect(*overlay) == workArea; }))
            << server.clientRect(*overlay).minY() << " " << server.clientRect(*overlay).height();
        manager->closeAllWindows();
        RunLoop::runUntilIdle();
        X11Desktop::disconnect();
    }
}

namespace {

// A window manager stand-in, on its own connection and thread, that does not reparent. Before it
// answers the first configure request of a window it sends a late notice of the window's old place
// and takes a moment over the answer; one that refuses answers with a notice of the unchanged place
// (ICCCM 4.1.5) and moves nothing.
class StandInWindowManager {
  public:
    enum class Answer { LateNoticeFirst, Refuses };

    StandInWindowManager(const std::string& display, Answer answer)
        : connection_(xcb_connect(display.c_str(), nullptr)), answer_(answer) {
        if (xcb_connection_has_error(connection_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
        auto* error = xcb_request_check(connection_, xcb_change_window_attributes_checked(
                                                         connection_, root_, XCB_CW_EVENT_MASK, &events));
        if (error) {
            std::free(error);
            return;
        }
        thread_ = std::thread([this] { run(); });
    }

    ~StandInWindowManager() {
        if (thread_.joinable()) {
            sendMarker(kStop);
            thread_.join();
        }
        xcb_disconnect(connection_);
    }

    bool ready() const { return thread_.joinable(); }

    // The configure requests it has had, counted once every request `client` sent so far reached it.
    int requestsAfter(xcb_connection_t* client) {
        std::free(xcb_get_input_focus_reply(client, xcb_get_input_focus(client), nullptr));
        const uint32_t marker = ++markersSent_;
        sendMarker(marker);
        if (!eventually([&] { return markersSeen_.load() == marker; })) return -1;
        return requests_.load();
    }

  private:
    static constexpr uint32_t kStop = 0xFFFFFFFF;

    // Through the server, so it comes behind every event the server queued for this connection.
    void sendMarker(uint32_t marker) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = root_;
        message.data.data32[0] = marker;
        xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection_);
    }

    void run() {
        std::vector<xcb_generic_event_t*> next;
        for (;;) {
            xcb_generic_event_t* event = nullptr;
            if (!next.empty()) {
                event = next.front();
                next.erase(next.begin());
            } else if (!(event = xcb_wait_for_event(connection_))) {
                return;
            }
            const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
            switch (event->response_type & 0x7F) {
                case XCB_MAP_REQUEST:
                    xcb_map_window(connection_, reinterpret_cast<xcb_map_request_event_t*>(event)->window);
                    xcb_flush(connection_);
                    break;
                case XCB_CONFIGURE_REQUEST:
                    ++requests_;
                    if (auto* later = configure(*reinterpret_cast<xcb_configure_request_event_t*>(event)))
                        next.push_back(later);
                    break;
                case XCB_CLIENT_MESSAGE: {
                    const uint32_t marker =
                        reinterpret_cast<xcb_client_message_event_t*>(event)->data.data32[0];
                    if (marker == kStop) {
                        for (auto* left : next) std::free(left);
                        return;
                    }
                    markersSeen_ = marker;
                    break;
                }
            }
        }
    }

    // What came while it took its moment comes back to be handled after the answer.
    xcb_generic_event_t* configure(const xcb_configure_request_event_t& request) {
        xcb_generic_event_t* later = nullptr;
        if (answer_ == Answer::LateNoticeFirst && !noticed_) {
            noticed_ = true;
            notify(request.window);
            pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
            if (!(later = xcb_poll_for_event(connection_)) && poll(&readable, 1, 50) > 0)
                later = xcb_poll_for_event(connection_);
        }
        if (answer_ != Answer::Refuses) {
            std::vector<uint32_t> values;
            const uint16_t mask = request.value_mask & (XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y |
                                                        XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT);
            if (mask & XCB_CONFIG_WINDOW_X) values.push_back(uint32_t(request.x));
            if (mask & XCB_CONFIG_WINDOW_Y) values.push_back(uint32_t(request.y));
            if (mask & XCB_CONFIG_WINDOW_WIDTH) values.push_back(request.width);
            if (mask & XCB_CONFIG_WINDOW_HEIGHT) values.push_back(request.height);
            xcb_configure_window(connection_, request.window, mask, values.data());
        }
        notify(request.window);
        return later;
    }

    // The window manager's own notice of where the window stands now.
    void notify(xcb_window_t window) {
        auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        if (!geometry) return;
        xcb_configure_notify_event_t notice{};
        notice.response_type = XCB_CONFIGURE_NOTIFY;
        notice.event = notice.window = window;
        notice.x = geometry->x;
        notice.y = geometry->y;
        notice.width = geometry->width;
        notice.height = geometry->height;
        std::free(geometry);
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&notice));
        xcb_flush(connection_);
    }

    xcb_connection_t* connection_;
    const Answer answer_;
    xcb_window_t root_ = XCB_NONE;
    bool noticed_ = false;
    std::atomic<int> requests_{0};
    std::atomic<uint32_t> markersSeen_{0};
    uint32_t markersSent_ = 0;
    std::thread thread_;
};

}  // namespace

// A window manager's late notice of where it first put a window, sent after the agent's request,
// is not its answer: a move returns with the window where asked, so the resize after it keeps that
// place, and nothing is asked twice. One that refuses (its notice is the same as a late one, and
// only the patience tells them apart) leaves the window where it was and is not asked again.
TEST_F(X11DesktopLayouts, AMoveLandsWhereAskedWhateverNoticeComesFirst) {
    using Answer = StandInWindowManager::Answer;
    const struct {
        const char* what;
        Answer answer;
        bool resize;
        CGRect landed;
    } cases[] = {
        {"a late notice of the old place first", Answer::LateNoticeFirst, true, {100, 50, 500, 400}},
        {"a refusal", Answer::Refuses, false, {801, 120, 400, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        X11TestServer server(X11TestServer::NoWindowManager{});
        StandInWindowManager manager(server.display(), c.answer);
        ASSERT_TRUE(manager.ready());
        ASSERT_TRUE(connect(server));
        auto* client = server.connection();
        const xcb_window_t window = xcb_generate_id(client);
        xcb_create_window(client, XCB_COPY_FROM_PARENT, window, server.root(), 801, 120, 400, 300, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(client, window);
        xcb_flush(client);
        ASSERT_TRUE(eventually([&] {
            auto* attributes =
                xcb_get_window_attributes_reply(client, xcb_get_window_attributes(client, window), nullptr);
            const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
            return viewable;
        }));

        X11Desktop::current()->moveWindow(window, {100, 50});
        if (c.resize) X11Desktop::current()->resizeWindow(window, {500, 400});
        EXPECT_EQ(manager.requestsAfter(X11Desktop::current()->connection()), c.resize ? 2 : 1);
        const CGRect landed = server.clientRect(window);
        EXPECT_EQ(landed, c.landed) << landed.minX() << "," << landed.minY() << " " << landed.width() << "x"
                                    << landed.height();
        X11Desktop::disconnect();
    }
}

// A window manager that puts each client in a frame, and the client in a window of its own inside
// that, may move either of them without a notice to the client (this one stands in for it and sends
// none): the next read sees the client where it went all the same.
TEST_F(X11DesktopLayouts, AClientIsSeenWhereTheWindowsItLiesInMovedIt) {
    X11TestServer server(X11TestServer::NoWindowManager{});
    ASSERT_TRUE(connect(server));
    auto* manager = server.connection();
    auto create = [&](xcb_window_t parent, int16_t x, int16_t y, uint16_t width, uint16_t height) {
        const xcb_window_t window = xcb_generate_id(manager);
        xcb_create_window(manager, XCB_COPY_FROM_PARENT, window, parent, x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(manager, window);
        return window;
    };
    const xcb_window_t frame = create(server.root(), 200, 150, 320, 230);
    const xcb_window_t between = create(frame, 10, 20, 300, 200);
    const xcb_window_t client = create(server.root(), 0, 0, 300, 200);
    xcb_reparent_window(manager, client, between, 0, 0);
    xcb_ewmh_connection_t ewmh;
    ASSERT_TRUE(xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(manager, &ewmh), nullptr));
    xcb_ewmh_set_client_list_stacking(&ewmh, 0, 1, const_cast<xcb_window_t*>(&client));
    xcb_ewmh_set_frame_extents(&ewmh, client, 10, 10, 20, 10);
    xcb_ewmh_connection_wipe(&ewmh);
    // Answered once the server has done everything asked before.
    auto sync = [&] { std::free(xcb_get_input_focus_reply(manager, xcb_get_input_focus(manager), nullptr)); };
    auto read = [&] {
        const auto window = X11Desktop::current()->window(client);
        return window ? window->frame : CGRectZero;
    };
    auto expected = [&] {
        const CGRect inside = server.clientRect(client);
        return CGRect{inside.minX() - 10, inside.minY() - 20, inside.width() + 20, inside.height() + 30};
    };
    sync();
    ASSERT_EQ(read(), (CGRect{200, 150, 320, 230}));
    const struct {
        const char* what;
        xcb_window_t moved;
        int16_t x, y;
    } moves[] = {
        {"the frame", frame, 500, 400},
        {"the window between", between, 30, 40},
        {"the client itself", client, 5, 5},
        {"the frame again", frame, 20, 30},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(m.what);
        const uint32_t to[] = {uint32_t(m.x), uint32_t(m.y)};
        xcb_configure_window(manager, m.moved, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, to);
        sync();
        const CGRect now = expected();
        EXPECT_EQ(read(), now) << now.minX() << "," << now.minY();
    }
    // Put in another frame (a window manager that took over, say): that one is watched from then on.
    const xcb_window_t another = create(server.root(), 600, 100, 320, 230);
    xcb_reparent_window(manager, client, another, 10, 20);
    sync();
    EXPECT_EQ(read(), expected());
    const uint32_t to[] = {700, 300};
    xcb_configure_window(manager, another, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, to);
    sync();
    EXPECT_EQ(read(), (CGRect{700, 300, 320, 230}));
}

namespace {

class X11DesktopWindows : public OnX11TestServer<DesktopTest> {
  protected:
    // Once the window manager shows it: it lists a window a moment before it maps the window's frame.
    xcb_window_t window(pid_t pid, CGRect frame, std::optional<uint32_t> gravity = std::nullopt) {
        const xcb_window_t made =
            x11.createWindow({pid, "App" + std::to_string(pid), frame, std::nullopt, gravity});
        eventually([&] { return x11.isViewable(made); });
        return made;
    }

    void destroy(xcb_window_t window) {
        xcb_destroy_window(x11.connection(), window);
        xcb_flush(x11.connection());
    }

    bool activated(xcb_window_t window) {
        x11.activate(window);
        return eventually([&] { return x11.activeWindow() == window; });
    }

    // The numbers of the windows the window server lists as on the screen.
    static std::vector<CGWindowID> onScreen() {
        std::vector<CGWindowID> out;
        for (const auto& entry : CGWindowListCopyWindowInfo(kCGWindowListOptionOnScreenOnly, kCGNullWindowID)
                                     .value_or(Value::Array{}))
            out.push_back(CGWindowID(entry[kCGWindowNumber].integerOr(0)));
        return out;
    }

    static bool minimizedAttribute(pid_t pid, xcb_window_t window) {
        AXAttributeValue value;
        if (AXUIElementCopyAttributeValue(std::make_shared<const AXUIElement>(AXUIElement{pid, window}),
                                          kAXMinimizedAttribute, &value) != kAXErrorSuccess)
            return false;
        auto* minimized = std::get_if<bool>(&value);
        return minimized && *minimized;
    }
};

bool contains(const std::vector<CGWindowID>& list, xcb_window_t window) {
    return std::find(list.begin(), list.end(), window) != list.end();
}

}  // namespace

// The resize shortcut puts the frame on the space whatever gravity the window's client chose, so
// the window manager shifts the requested position as that gravity says. Where the window manager
// reads the gravity as ICCCM does, the frame goes there at once, never by another place; openbox
// keeps the client's middle rather than the frame's for Center, and that first landing is mended.
TEST_F(X11DesktopWindows, TheResizeShortcutPutsTheFrameOnTheSpaceWhateverTheGravity) {
    const struct {
        const char* name;
        uint32_t gravity;
        bool direct;
    } gravities[] = {{"NorthWest", XCB_GRAVITY_NORTH_WEST, true},
                     {"Center", XCB_GRAVITY_CENTER, false},
                     {"SouthEast", XCB_GRAVITY_SOUTH_EAST, true},
                     {"Static", XCB_GRAVITY_STATIC, true}};
    const Coordinates space{100, 60, 620, 860};
    const CGPoint target{100, 60};
    auto* c = x11.connection();
    for (const auto& g : gravities) {
        SCOPED_TRACE(g.name);
        const auto front = window(kViewer, {800, 100, 400, 300}, g.gravity);
        ASSERT_TRUE(activated(front));
        // The frame is the window manager's parent of the window, a child of the root.
        auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, front), nullptr);
        ASSERT_TRUE(tree);
        const xcb_window_t frame = tree->parent;
        std::free(tree);
        const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, frame, XCB_CW_EVENT_MASK, &events);
        const CGPoint start = x11.frameRect(front).origin;

        resizeFocusedWindowIntoSpace(space, minimumWindowHeight);
        EXPECT_TRUE(eventually([&] {
            return x11.frameRect(front) == CGRect{100, 60, 520, 800};
        })) << x11.frameRect(front).minX()
            << "," << x11.frameRect(front).minY() << " " << x11.frameRect(front).width() << "x"
            << x11.frameRect(front).height();
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        int moves = 0;
        while (auto* event = xcb_poll_for_event(c)) {
            const auto& configured = *reinterpret_cast<xcb_configure_notify_event_t*>(event);
            const CGPoint at{CGFloat(configured.x), CGFloat(configured.y)};
            if (g.direct && (event->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY &&
                configured.window == frame) {
                EXPECT_TRUE(at == start || at == target) << "the frame passed by " << at.x << "," << at.y;
                ++moves;
            }
            std::free(event);
        }
        EXPECT_TRUE(!g.direct || moves > 0) << "no move of the frame seen";
        destroy(front);
    }
}

// A move or resize of another client's window waits for the window manager and returns with its
// answer, the notice of where the window went, with the new geometry on the server. One that would
// leave the window as it stands asks nothing of the manager, and returns at once (some managers
// answer no such request). A manager held back by load may answer only after the patience, and the
// geometry comes then.
TEST_F(X11DesktopWindows, AMoveOrResizeReturnsWithTheWindowManagersAnswer) {
    const auto target = window(kViewer, {800, 100, 400, 300});
    const struct {
        const char* what;
        std::function<void(X11Desktop&)> act;
        CGRect frame;
        bool changes = true;
    } steps[] = {
        {"move",
         [&](X11Desktop& d) {
             d.moveWindow(target, {100, 50});
         },
         {100, 50, 0, 0}},
        {"resize",
         [&](X11Desktop& d) {
             d.resizeWindow(target, {500, 400});
         },
         {100, 50, 500, 400}},
        {"move in place",
         [&](X11Desktop& d) {
             d.moveWindow(target, {100, 50});
         },
         {100, 50, 500, 400},
         false},
        {"same size",
         [&](X11Desktop& d) {
             d.resizeWindow(target, {500, 400});
         },
         {100, 50, 500, 400},
         false},
    };
    int whereAsked = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        auto& desktop = *X11Desktop::current();
        const uint64_t before = desktop.waitCount();
        step.act(desktop);
        const auto landed = [&] {
            const CGRect frame = x11.frameRect(target);
            return frame.origin == step.frame.origin &&
                   (step.frame.width() == 0 || frame.size == step.frame.size);
        };
        // A notice of the window where asked, or of where the window manager put it instead (it is
        // then asked once more): either is its answer.
        const auto waits = desktop.waitsSince(before);
        if (!step.changes) {
            ASSERT_EQ(waits.size(), 1u);
            EXPECT_EQ(waits[0].end, X11Desktop::WaitEnd::nothingAsked)
                << "a wait ended by " << int(waits[0].end);
            EXPECT_TRUE(landed());
            continue;
        }
        ASSERT_FALSE(waits.empty()) << "the call did not wait for the window manager";
        bool byNotices = true;
        for (const auto& wait : waits) {
            EXPECT_TRUE(wait.end == X11Desktop::WaitEnd::shownWhereAsked ||
                        wait.end == X11Desktop::WaitEnd::shownElsewhere ||
                        wait.end == X11Desktop::WaitEnd::patienceRanOut)
                << "a wait ended by " << int(wait.end);
            byNotices = byNotices && wait.end != X11Desktop::WaitEnd::patienceRanOut;
            whereAsked += wait.end == X11Desktop::WaitEnd::shownWhereAsked;
        }
        if (byNotices) {
            EXPECT_TRUE(landed());
        } else {
            EXPECT_TRUE(eventually(landed));
        }
    }
    EXPECT_GT(whereAsked, 0) << "no wait ended by a notice of the window where it was asked";
}

// Of windows on the current desktop, on another one, minimised and on every desktop, the window
// list calls on screen those the user sees, and a minimised window reads as minimised.
TEST_F(X11DesktopWindows, OnlyWindowsTheUserSeesAreOnTheScreen) {
    const auto plain = window(kEditor, {20, 40, 400, 300});
    const auto minimised = window(kViewer, {60, 80, 400, 300});
    const auto elsewhere = window(kTerminal, {100, 120, 400, 300});
    const auto everywhere = window(kTerminal + 1, {140, 160, 400, 300});
    x11.minimize(minimised);
    x11.moveToDesktop(elsewhere, 1);
    x11.moveToDesktop(everywhere, 0xFFFFFFFF);
    ASSERT_TRUE(eventually([&] {
        return x11.isMinimized(minimised) && x11.windowDesktop(elsewhere) == 1u &&
               x11.windowDesktop(everywhere) == 0xFFFFFFFFu;
    }));
    const struct {
        uint32_t desktop;
        std::vector<xcb_window_t> shown, hidden;
    } cases[] = {
        {0, {plain, everywhere}, {minimised, elsewhere}},
        {1, {elsewhere, everywhere}, {plain, minimised}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.desktop);
        x11.showDesktop(c.desktop);
        // The window manager names the desktop before it has shown and hidden its windows.
        ASSERT_TRUE(eventually([&] {
            return x11.currentDesktop() == c.desktop &&
                   std::all_of(c.shown.begin(), c.shown.end(), [&](auto w) { return x11.isViewable(w); }) &&
                   std::none_of(c.hidden.begin(), c.hidden.end(), [&](auto w) { return x11.isViewable(w); });
        }));
        const auto listed = onScreen();
        for (auto w : c.shown) EXPECT_TRUE(contains(listed, w)) << w;
        for (auto w : c.hidden) EXPECT_FALSE(contains(listed, w)) << w;
    }
    EXPECT_TRUE(minimizedAttribute(kViewer, minimised));
    EXPECT_FALSE(minimizedAttribute(kEditor, plain));
}

// A window element whose window is gone reads as an invalid element while its application still has
// a window, and as a process that cannot answer once it has none.
TEST_F(X11DesktopWindows, AGoneWindowIsAnInvalidElementAndAGoneApplicationCannotAnswer) {
    const auto kept = window(kEditor, {20, 40, 400, 300});
    const auto closed = window(kEditor, {60, 80, 400, 300});
    const auto last = window(kViewer, {100, 120, 400, 300});
    destroy(closed);
    destroy(last);
    ASSERT_TRUE(eventually([&] { return !contains(onScreen(), closed) && !contains(onScreen(), last); }));
    const struct {
        pid_t pid;
        xcb_window_t window;
        AXError error;
    } cases[] = {
        {kEditor, kept, kAXErrorSuccess},        {kEditor, closed, kAXErrorInvalidUIElement},
        {kViewer, last, kAXErrorCannotComplete}, {kViewer, 0, kAXErrorCannotComplete},
        {kEditor, 0, kAXErrorSuccess},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.window);
        const auto element = std::make_shared<const AXUIElement>(AXUIElement{c.pid, c.window});
        AXAttributeValue value;
        EXPECT_EQ(AXUIElementCopyAttributeValue(
                      element, c.window ? kAXMinimizedAttribute : kAXWindowsAttribute, &value),
                  c.error);
    }
}

// A window on every desktop lying in the space is raised by the space's shortcut on whichever
// desktop the user is.
TEST_F(X11DesktopWindows, AStickyWindowInsideASpaceIsRaisedByItsShortcut) {
    const auto sticky = window(kEditor, {20, 40, 400, 300});
    x11.moveToDesktop(sticky, 0xFFFFFFFF);
    ASSERT_TRUE(eventually([&] { return x11.windowDesktop(sticky) == 0xFFFFFFFFu; }));
    x11.showDesktop(1);
    ASSERT_TRUE(eventually([&] { return x11.currentDesktop() == 1; }));
    const auto outside = window(kViewer, {800, 100, 400, 300});
    ASSERT_TRUE(activated(outside));

    focusWindowInSpace(kLeftHalf, "all", minimumWindowHeight, looseTolerance);
    EXPECT_TRUE(eventually([&] { return x11.activeWindow() == sticky; }));
}

// A press reads the desktop once for all its attributes, within one pass of the main loop; a move of
// the agent's own in that pass is seen by what it reads next all the same.
TEST_F(X11DesktopWindows, AMoveIsSeenByTheNextReadOfTheSamePass) {
    const auto moved = window(kEditor, {100, 100, 300, 200});
    const auto element = std::make_shared<const AXUIElement>(AXUIElement{kEditor, moved});
    std::optional<CGPoint> before, after;
    DispatchQueue::main()->async([&] {
        before = windowPosition(element);
        AXUIElementSetAttributeValue(element, kAXPositionAttribute, AXValueCreate(CGPoint{300, 250}));
        after = windowPosition(element);
    });
    RunLoop::runUntilIdle();
    ASSERT_TRUE(before && after);
    EXPECT_NE(*before, (CGPoint{300, 250}));
    EXPECT_EQ(*after, (CGPoint{300, 250}));
    EXPECT_EQ(x11.frameRect(moved).origin, (CGPoint{300, 250}));
}

// Where a window stands is kept from one press to the next; whatever moves or resizes it in between
// (its own client, the window manager asked by a pager, or the frame moved under it while the client
// stays put inside) is seen by the next press, and a raise in between moves nothing.
TEST_F(X11DesktopWindows, AWindowMovedBetweenTwoPressesIsSeenWhereItWent) {
    const auto target = window(kEditor, {100, 100, 300, 200});
    window(kViewer, {600, 300, 300, 200});
    const auto element = std::make_shared<const AXUIElement>(AXUIElement{kEditor, target});
    // One pass of the main loop reads as a key press does.
    auto press = [&] {
        std::optional<CGRect> read;
        DispatchQueue::main()->async([&] {
            const auto position = windowPosition(element);
            const auto size = windowSize(element);
            if (position && size) read = CGRect{*position, *size};
        });
        RunLoop::runUntilIdle();
        return read.value_or(CGRectZero);
    };
    xcb_connection_t* other = x11.connection();
    auto configure = [&](xcb_window_t window, uint16_t mask, std::vector<uint32_t> values) {
        xcb_configure_window(other, window, mask, values.data());
        xcb_flush(other);
    };
    auto frameOf = [&](xcb_window_t window) {
        auto* tree = xcb_query_tree_reply(other, xcb_query_tree(other, window), nullptr);
        const xcb_window_t parent = tree ? tree->parent : XCB_NONE;
        std::free(tree);
        return parent;
    };
    xcb_ewmh_connection_t ewmh;
    ASSERT_TRUE(xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(other, &ewmh), nullptr));
    // What each change moves: a window manager may apply a move and a resize as two steps, and
    // the test must not read the frame half-way.
    enum Moves { kOrigin = 1, kSize = 2 };
    const struct {
        const char* what;
        int moves;
        std::function<void()> change;
    } changes[] = {
        {"the client moves itself", kOrigin,
         [&] {
             configure(target, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {250, 180});
         }},
        {"the client resizes itself", kSize,
         [&] {
             configure(target, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, {420, 260});
         }},
        {"a pager asks the window manager", kOrigin | kSize,
         [&] {
             xcb_ewmh_request_moveresize_window(
                 &ewmh, 0, target, XCB_GRAVITY_NORTH_WEST, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                 xcb_ewmh_moveresize_window_opt_flags_t(XCB_EWMH_MOVERESIZE_WINDOW_X |
                                                        XCB_EWMH_MOVERESIZE_WINDOW_Y |
                                                        XCB_EWMH_MOVERESIZE_WINDOW_WIDTH),
                 40, 60, 350, 0);
             xcb_flush(other);
         }},
        {"the frame moves with the client inside", kOrigin,
         [&] {
             configure(frameOf(target), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {700, 500});
         }},
        {"the window is raised", 0, [&] { x11.activate(target); }},
    };
    EXPECT_EQ(press(), x11.frameRect(target));
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        const CGRect before = x11.frameRect(target);
        c.change();
        if (std::string_view(c.what) == "the window is raised")
            ASSERT_TRUE(eventually([&] { return x11.activeWindow() == target; }));
        else
            ASSERT_TRUE(eventually([&] {
                const CGRect frame = x11.frameRect(target);
                return (!(c.moves & kOrigin) || frame.origin != before.origin) &&
                       (!(c.moves & kSize) || frame.size != before.size);
            }));
        const CGRect now = x11.frameRect(target);
        EXPECT_EQ(press(), now) << now.minX() << "," << now.minY() << " " << now.width() << "x"
                                << now.height();
    }
    xcb_ewmh_connection_wipe(&ewmh);
}

// What the window manager sets on a window after the desktop read it is seen at the next read.
TEST_F(X11DesktopWindows, AWindowMinimisedOrSentToAnotherDesktopAfterItWasReadLeavesTheScreen) {
    const auto minimised = window(kEditor, {20, 40, 300, 200});
    const auto elsewhere = window(kViewer, {400, 40, 300, 200});
    ASSERT_TRUE(contains(onScreen(), minimised));
    ASSERT_TRUE(contains(onScreen(), elsewhere));
    EXPECT_FALSE(minimizedAttribute(kEditor, minimised));
    x11.minimize(minimised);
    ASSERT_TRUE(eventually([&] { return x11.isMinimized(minimised); }));
    x11.moveToDesktop(elsewhere, 1);
    ASSERT_TRUE(eventually([&] { return x11.windowDesktop(elsewhere) == 1u && !x11.isViewable(elsewhere); }));
    const auto shown = onScreen();
    EXPECT_FALSE(contains(shown, minimised));
    EXPECT_FALSE(contains(shown, elsewhere));
    EXPECT_TRUE(minimizedAttribute(kEditor, minimised));
}
