// The agent on a real X11 desktop: the executable runs against Xvfb with a window manager, other
// applications' windows are made by the test's own client, keys are pressed through XTEST, and every
// effect is read back from the X server. Under tiling window managers the window actions run in this
// process instead, where what they waited for can be read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/windowserver/X11ClientMessage.h"
#include "platform/windowserver/testing/X11TestServer.h"
#include "platform/windowserver/testing/X11TrayManager.h"
#include "platform/windowserver/testing/X11WindowsComing.h"
#include "quorvane/AgentBundle.h"
#include "quorvane/UserDefaultsManager.h"
#include "quorvane/WindowActions.h"
#include "quorvane/WindowFinder.h"
#include "quorvane/testing/ScenarioRunner.h"
#include "quorvane/tests/DesktopFixture.h"
#include "quorvane/tests/X11WaitsTesting.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"

namespace {
constexpr NSEventModifierFlags kCommand = NSEventModifierFlagCommand;
constexpr uint16_t kSuper = XCB_MOD_MASK_4;
constexpr uint16_t kShiftSuper = XCB_MOD_MASK_4 | XCB_MOD_MASK_SHIFT;
constexpr pid_t kEditor = 41001, kViewer = 41002;
constexpr int64_t kKey1 = 18, kKey2 = 19;

struct Space {
    std::string name;
    Coordinates coordinates;
    int64_t keyCode;
    NSEventModifierFlags modifiers = kCommand;
};

class X11Agent : public ::testing::Test {
  protected:
    void SetUp() override {
        x11_ = std::make_unique<X11TestServer>(screenWidth(), 900);
        ASSERT_TRUE(x11_->ready()) << x11_->failure();
    }
    virtual int screenWidth() const { return 1440; }

    void TearDown() override {
        if (agent_ > 0) stopAgent();
    }

    // One workspace per arrangement, written where the agent reads its settings. The first launch
    // stores Shift as the resize modifier.
    void storeWorkspaces(
        const std::vector<std::pair<std::vector<CGRect>, std::vector<Space>>>& arrangements) {
        std::vector<std::shared_ptr<Workspace>> workspaces;
        for (const auto& [screens, spaces] : arrangements) {
            auto workspace = std::make_shared<Workspace>(screens);
            std::vector<std::shared_ptr<Group>> groups;
            for (const auto& space : spaces)
                groups.push_back(std::make_shared<Group>(
                    space.name, MASShortcut::shortcutWithKeyCode(space.keyCode, space.modifiers),
                    space.coordinates));
            workspace->setGroups(std::move(groups));
            workspaces.push_back(workspace);
        }
        UserDefaultsManager::saveWorkspaces(workspaces);
        ASSERT_TRUE(UserDefaults::standardUserDefaults()->synchronize());
    }

    void startAgent() {
        agent_ = spawnChild({QUORVANE_EXECUTABLE}, {.environment = {"DISPLAY=" + x11_->display(),
                                                                    "QUORVANE_HOME=" + home_.path().string()},
                                                    .quiet = true});
        ASSERT_GT(agent_, 0);
    }

    // The agent with what it writes on stderr kept in `errors()`.
    void startAgentKeepingErrors() {
        agent_ = spawnChild(
            {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", QUORVANE_EXECUTABLE, errorsPath()},
            {.environment = {"DISPLAY=" + x11_->display(), "QUORVANE_HOME=" + home_.path().string()}});
        ASSERT_GT(agent_, 0);
    }
    std::string errorsPath() const { return (home_.path() / "stderr").string(); }
    std::string errors() const {
        std::ifstream file(errorsPath());
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    bool agentRunning() const { return agent_ > 0 && waitpid(agent_, nullptr, WNOHANG) == 0; }

    // The agent's windows that the server shows: on the root, or within a window manager's frame.
    std::vector<xcb_window_t> agentWindowsShown() {
        std::vector<xcb_window_t> shown;
        collectShown(x11_->root(), 3, shown);
        return shown;
    }
    void collectShown(xcb_window_t parent, int depth, std::vector<xcb_window_t>& shown) {
        auto* c = x11_->connection();
        auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
        if (!tree || depth == 0) return;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            auto attributes =
                own(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
            if (x11_->windowPid(children[i]) == agent_) shown.push_back(children[i]);
            collectShown(children[i], depth - 1, shown);
        }
    }

    template <class Reply>
    static std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
        return {reply, &std::free};
    }

    // The agent's exit status, as waitpid gives it.
    std::optional<int> stopAgent() {
        kill(agent_, SIGTERM);
        auto status = waitForChild(agent_, 60);
        agent_ = -1;
        return status;
    }

    xcb_window_t window(pid_t pid, CGRect frame, std::optional<CGSize> maxSize = std::nullopt) {
        return x11_->createWindow({pid, pid == kEditor ? "Editor" : "Viewer", frame, maxSize});
    }

    TestHome home_{agentBundle()};
    std::unique_ptr<X11TestServer> x11_;
    pid_t agent_ = -1;
};

const std::vector<CGRect> kOneScreen{{0, 0, 1440, 900}};
const Space kLeft{"Left", {0, 0, 720, 900}, kKey1};
}  // namespace

// The front window lies outside the space: the first press brings the Editor's front window of
// the two inside it forward and focuses it, the next cycles to the other.
TEST_F(X11Agent, SpaceShortcutRaisesTheWindowInsideItAndCyclesOnTheNextPress) {
    storeWorkspaces({{kOneScreen, {kLeft}}});
    const auto back = window(kEditor, {20, 40, 400, 300});
    const auto middle = window(kEditor, {60, 80, 400, 300});
    const auto outside = window(kViewer, {800, 100, 400, 300});
    x11_->activate(outside);
    ASSERT_TRUE(eventually([&] { return x11_->activeWindow() == outside; }));
    startAgent();
    ASSERT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_1, kSuper); }));

    x11_->press(XK_1, {XK_Super_L});
    EXPECT_TRUE(eventually(
        [&] { return x11_->activeWindow() == middle && x11_->stackingFrontToBack().front() == middle; }));
    x11_->press(XK_1, {XK_Super_L});
    EXPECT_TRUE(eventually(
        [&] { return x11_->activeWindow() == back && x11_->stackingFrontToBack().front() == back; }));
    x11_->press(XK_1, {XK_Super_L});
    EXPECT_TRUE(eventually([&] { return x11_->activeWindow() == middle; }));
}

// With Caps Lock or Num Lock on, the same keys are the agent's.
TEST_F(X11Agent, LockKeysMakeNoDifferenceToTheHotKeys) {
    storeWorkspaces({{kOneScreen, {kLeft}}});
    startAgent();
    // The server may take the grabs of one hot key from the agent with another client's requests
    // between them: each is waited for, not only the first.
    for (uint16_t held : {kSuper, uint16_t(kSuper | XCB_MOD_MASK_LOCK), uint16_t(kSuper | XCB_MOD_MASK_2),
                          kShiftSuper, uint16_t(kShiftSuper | XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2)})
        EXPECT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_1, held); })) << held;
    EXPECT_FALSE(x11_->keyTakenByAnother(XK_1, XCB_MOD_MASK_1));
}

// The resize shortcut puts the front window's frame, decorations included, on the space.
TEST_F(X11Agent, ResizeShortcutMakesTheFrontWindowFillTheSpace) {
    storeWorkspaces({{kOneScreen, {kLeft}}});
    const auto front = window(kViewer, {800, 100, 400, 300});
    x11_->activate(front);
    ASSERT_TRUE(eventually([&] { return x11_->activeWindow() == front; }));
    startAgent();
    ASSERT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_1, kShiftSuper); }));

    x11_->press(XK_1, {XK_Super_L, XK_Shift_L});
    ASSERT_TRUE(eventually([&] {
        return CGRectEqualToRect(x11_->frameRect(front), {0, 0, 720, 900});
    })) << "frame "
        << x11_->frameRect(front).width() << "x" << x11_->frameRect(front).height();
    const CGRect client = x11_->clientRect(front);
    EXPECT_GE(client.minX(), 0);
    EXPECT_GE(client.minY(), 0);
    EXPECT_LE(client.maxX(), 720);
    EXPECT_LE(client.maxY(), 900);
}

// A window that may not grow past 300 × 200 goes to the space's corner at that size.
TEST_F(X11Agent, AWindowWithAMaximumSizeKeepsIt) {
    storeWorkspaces({{kOneScreen, {kLeft}}});
    const auto limited = window(kViewer, {800, 100, 250, 150}, CGSize{300, 200});
    x11_->activate(limited);
    ASSERT_TRUE(eventually([&] { return x11_->activeWindow() == limited; }));
    startAgent();
    ASSERT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_1, kShiftSuper); }));

    x11_->press(XK_1, {XK_Super_L, XK_Shift_L});
    ASSERT_TRUE(eventually([&] { return x11_->frameRect(limited).origin == CGPoint{0, 0}; }));
    x11_->press(XK_1, {XK_Super_L, XK_Shift_L});
    EXPECT_TRUE(eventually([&] { return x11_->clientRect(limited).size == CGSize{300, 200}; }));
    EXPECT_EQ(x11_->frameRect(limited).origin, (CGPoint{0, 0}));
}

namespace {
using WindowManager = X11TestServer::Desktop::WindowManager;

// The agent's window actions under the window manager of the test's parameter. They run in this
// process, so that what each of their waits for the window manager ended by can be read.
class X11AgentInProcess : public OnX11TestServer<DesktopTest>,
                          public ::testing::WithParamInterface<WindowManager> {
  protected:
    X11AgentInProcess() : OnX11TestServer(X11TestServer::Desktop{.windowManager = GetParam()}) {}

    // One pass of the main loop, as a key press runs.
    static void inOnePass(const std::function<void()>& work) {
        DispatchQueue::main()->async(work);
        RunLoop::runUntilIdle();
    }
};

// A tiling window manager answers a client's request for another frame of a tiled window by
// leaving the window where it is.
class X11AgentTiling : public X11AgentInProcess {
  protected:
    // Two windows the window manager has laid out side by side, the first active.
    std::pair<xcb_window_t, xcb_window_t> tiledPair() {
        const auto tiled = x11.createWindow({kEditor, "Editor", {20, 40, 400, 300}});
        const auto other = x11.createWindow({kViewer, "Viewer", {800, 100, 400, 300}});
        EXPECT_TRUE(eventually([&] {
            const CGRect a = x11.frameRect(tiled), b = x11.frameRect(other);
            return x11.isViewable(tiled) && x11.isViewable(other) && a.width() > 0 && b.width() > 0 &&
                   (a.maxX() <= b.minX() || b.maxX() <= a.minX() || a.maxY() <= b.minY() ||
                    b.maxY() <= a.minY());
        })) << "the window manager laid out no tiles";
        x11.activate(tiled);
        EXPECT_TRUE(eventually([&] { return x11.activeWindow() == tiled; }));
        return {tiled, other};
    }

    // The waits of one resize press of the left half's tile into a space no tile fills.
    static std::vector<X11Desktop::Wait> pressIntoNoTile() {
        const uint64_t before = X11Desktop::current()->waitCount();
        inOnePass([] { resizeFocusedWindowIntoSpace({40, 40, 680, 860}, minimumWindowHeight); });
        return X11Desktop::current()->waitsSince(before);
    }
};

// A window manager that frames each window and lets its client place and size it.
class X11AgentFloating : public X11AgentInProcess {};

std::string managerName(const ::testing::TestParamInfo<WindowManager>& info) {
    return windowManagerName(info.param);
}
}  // namespace

// IceWM taking over the desktop after the agent started (`icewm --replace`, or a session script
// that starts the agent and then the window manager): its stock bindings hold each Super key on its
// own, so the stored Ctrl+Super shortcut would never fire again. The agent says so, once, with no
// further change of the desktop than IceWM's arrival, and lets its grab go; its Ctrl+Alt shortcut,
// taken before IceWM could bind it, keeps bringing the space's window forward.
TEST_F(X11Agent, IceWMTakingOverAfterTheAgentStartedHasItsSuperShortcutToldAndItsAltOneFiring) {
    constexpr uint16_t kControlSuper = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_4;
    constexpr uint16_t kControlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    storeWorkspaces(
        {{kOneScreen,
          {{"Left", {0, 0, 720, 900}, kKey1, kCommand | NSEventModifierFlagControl},
           {"Right", {720, 0, 1440, 900}, kKey2, NSEventModifierFlagOption | NSEventModifierFlagControl}}}});
    const auto left = window(kEditor, {20, 40, 400, 300});
    const auto right = window(kViewer, {800, 100, 400, 300});
    x11_->activate(left);
    ASSERT_TRUE(eventually([&] { return x11_->activeWindow() == left; }));
    startAgentKeepingErrors();
    ASSERT_TRUE(eventually([&] {
        return x11_->keyTakenByAnother(XK_1, kControlSuper) && x11_->keyTakenByAnother(XK_2, kControlAlt);
    }));

    ASSERT_TRUE(x11_->startWindowManagerAfter(WindowManager::icewm));
    const std::string told = "MASShortcut: \u2303\u23181 is not a hotkey: another program holds it";
    ASSERT_TRUE(eventually([&] { return errors().find(told) != std::string::npos; })) << errors();
    // What the agent went by: IceWM's grab of Super on its own.
    EXPECT_TRUE(x11_->keyTakenByAnother(XK_Super_L, 0)) << "told while IceWM did not hold Super";
    EXPECT_FALSE(x11_->keyTakenByAnother(XK_1, kControlSuper)) << "the grab that no longer fires is let go";

    x11_->press(XK_2, {XK_Control_L, XK_Alt_L});
    EXPECT_TRUE(eventually([&] { return x11_->activeWindow() == right; }));
    const std::string said = errors();
    EXPECT_EQ(said.find(told), said.rfind(told)) << "told once: " << said;
    EXPECT_TRUE(agentRunning());
}

namespace {
struct WindowsComing {
    X11WindowsComing::Kind comes;
    int every;  // seconds
};

class X11AgentFreedKey : public X11Agent, public ::testing::WithParamInterface<WindowsComing> {};

std::string comingName(const ::testing::TestParamInfo<WindowsComing>& info) {
    return std::string(X11WindowsComing::nameOf(info.param.comes)) + "Every" +
           std::to_string(info.param.every) + "s";
}
}  // namespace

// Another program holds the space's Ctrl+Alt+K as the agent starts, then lets it go for good while
// other clients keep making windows on the root, every second or every three, as a desktop in use
// does: the agent takes the key and says so, once, and a press of it brings a window of the space
// forward. The windows keep coming until the agent said so; the wait for it is bounded by the
// agent's own rule (a freed key is taken within 30 s), and the patience a loaded machine is given.
TEST_P(X11AgentFreedKey, IsTakenAndSaidWhileWindowsCome) {
    constexpr uint16_t kControlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    constexpr int64_t kKeyK = 40;
    storeWorkspaces(
        {{kOneScreen,
          {{"Left", {0, 0, 720, 900}, kKeyK, NSEventModifierFlagControl | NSEventModifierFlagOption}}}});
    window(kEditor, {20, 40, 400, 300});
    const auto outside = window(kViewer, {800, 100, 400, 300});
    ASSERT_TRUE(x11_->grabKey(XK_k, kControlAlt));
    startAgentKeepingErrors();
    const std::string held = "MASShortcut: \u2303\u2325K is not a hotkey: another program holds it";
    const std::string again = "MASShortcut: \u2303\u2325K is a hotkey again";
    ASSERT_TRUE(eventually([&] { return errors().find(held) != std::string::npos; })) << errors();

    X11WindowsComing windows(*x11_, GetParam().comes);
    x11_->letGoOfKey(XK_k, kControlAlt);
    using Clock = std::chrono::steady_clock;
    const auto letGo = Clock::now();
    int came = 0;
    for (auto next = letGo; errors().find(again) == std::string::npos &&
                            Clock::now() < letGo + std::chrono::seconds(30) + kTestPatience;) {
        if (Clock::now() >= next) {
            windows.comeOnce();
            ++came;
            next += std::chrono::seconds(GetParam().every);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string said = errors();
    ASSERT_NE(said.find(again), std::string::npos) << "not taken while windows came: " << said;
    EXPECT_GE(came, 3) << "the windows did not come while the key settled";
    EXPECT_EQ(said.find(held), said.rfind(held)) << said;
    EXPECT_EQ(said.find(again), said.rfind(again)) << said;
    EXPECT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_k, kControlAlt); }));

    // The windows that came may lie in the space too: the press brings one of those in it forward.
    x11_->activate(outside);
    ASSERT_TRUE(eventually([&] { return x11_->activeWindow() == outside; }));
    x11_->press(XK_k, {XK_Control_L, XK_Alt_L});
    EXPECT_TRUE(eventually([&] {
        const xcb_window_t active = x11_->activeWindow();
        const CGRect frame = x11_->frameRect(active);
        return active != outside && frame.minX() >= -20 && frame.maxX() <= 740 && frame.minY() >= -20 &&
               frame.maxY() <= 920;
    }));
    EXPECT_TRUE(agentRunning());
}

INSTANTIATE_TEST_SUITE_P(, X11AgentFreedKey,
                         ::testing::Values(WindowsComing{X11WindowsComing::Kind::tooltipShownAndHidden, 1},
                                           WindowsComing{X11WindowsComing::Kind::dialog, 1},
                                           WindowsComing{X11WindowsComing::Kind::askingTheManager, 1},
                                           WindowsComing{X11WindowsComing::Kind::terminal, 3},
                                           WindowsComing{X11WindowsComing::Kind::managedWindow, 3}),
                         comingName);

// A resize press on a tiled window, which the window manager refuses: a refusal is an answer, so a
// wait ends by the refusal, never by a quiet moment after another notice. All the waits of one press
// share one patience: a manager slowed by load may answer after it, and the press then goes on
// without waiting more. A press right behind it waits for nothing and is carried out.
TEST_P(X11AgentTiling, ARefusedResizeEndsEachOfItsWaitsByTheRefusal) {
    const auto windows = tiledPair();
    ASSERT_FALSE(HasFailure());
    const xcb_window_t tiled = windows.first, other = windows.second;
    const CGRect tile = x11.frameRect(tiled);

    // Two presses: a manager that answered the first after its patience has answered the second by
    // then, unless the load holds it back that long again.
    size_t refusals = 0;
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        // A space no tile fills: a tile of the left half is where the left half's space says.
        const auto waits = pressIntoNoTile();
        // A move and a resize at least; the size read back differs, so the resize again.
        ASSERT_GE(waits.size(), 2u) << "the press asked for no move or resize";
        for (const auto& wait : waits) {
            EXPECT_EQ(wait.patience, waits.front().patience) << "the press waited past one patience";
            EXPECT_TRUE(wait.end == X11Desktop::WaitEnd::refused ||
                        wait.end == X11Desktop::WaitEnd::patienceRanOut)
                << "a wait ended by " << int(wait.end);
            refusals += wait.end == X11Desktop::WaitEnd::refused;
        }
        EXPECT_EQ(x11.frameRect(tiled), tile) << "the window manager did not refuse";
    }
    EXPECT_GT(refusals, 0u) << "no wait ended by the refusal";

    const uint64_t before = X11Desktop::current()->waitCount();
    inOnePass([] { focusWindowInSpace({0, 0, 1440, 900}, "all", minimumWindowHeight, looseTolerance); });
    EXPECT_EQ(X11Desktop::current()->waitCount(), before) << "the press waited for the window manager";
    EXPECT_TRUE(eventually([&] { return x11.activeWindow() == other; }));
}

namespace {
// Tiling window managers that answer each request of a press with a notice of its own (awesome
// answers those it finds waiting together, with one).
class X11AgentTilingAnswersEach : public X11AgentTiling {};
}  // namespace

// A window manager held back past a press's patience refuses that press's requests once it goes
// on, as the user waits before the next press: those late refusals are done with as they come, so
// the next press's own refusal ends its wait rather than pass for one of them. A manager slowed by
// load may answer the next press after its patience too: the round is tried again.
TEST_P(X11AgentTilingAnswersEach, RefusalsThatCameAfterAPressGaveUpLeaveTheNextPresssRefusalItsOwn) {
    const auto windows = tiledPair();
    ASSERT_FALSE(HasFailure());
    const xcb_window_t tiled = windows.first, other = windows.second;
    // The window manager's answers, as a connection of the test's own hears them.
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> watcher(
        xcb_connect(x11.display().c_str(), nullptr), &xcb_disconnect);
    ASSERT_FALSE(xcb_connection_has_error(watcher.get()));
    const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(watcher.get(), tiled, XCB_CW_EVENT_MASK, &structure);
    roundTrip(watcher.get());
    size_t answersHeard = 0;
    const auto hear = [&] {
        while (auto* event = xcb_poll_for_event(watcher.get())) {
            const auto* notice = reinterpret_cast<xcb_configure_notify_event_t*>(event);
            answersHeard += event->response_type == (XCB_CONFIGURE_NOTIFY | 0x80) && notice->window == tiled;
            std::free(event);
        }
    };

    bool refused = false;
    std::string rounds;
    for (int round = 0; round < 3 && !refused; ++round) {
        hear();
        answersHeard = 0;
        kill(x11.windowManagerPid(), SIGSTOP);
        const auto gaveUp = pressIntoNoTile();
        kill(x11.windowManagerPid(), SIGCONT);
        ASSERT_FALSE(gaveUp.empty()) << "the press asked nothing";
        for (const auto& wait : gaveUp)
            ASSERT_EQ(wait.end, X11Desktop::WaitEnd::patienceRanOut) << x11_waits_testing::describe(gaveUp);
        ASSERT_TRUE(eventually([&] {
            hear();
            return answersHeard >= gaveUp.size();
        })) << "the window manager refused "
            << answersHeard << " of " << gaveUp.size() << " requests";
        RunLoop::runUntilIdle();  // the agent reads them as they come, between presses
        const auto waits = pressIntoNoTile();
        rounds += x11_waits_testing::describe(waits) + "; ";
        refused = std::any_of(waits.begin(), waits.end(),
                              [](const auto& wait) { return wait.end == X11Desktop::WaitEnd::refused; });
    }
    EXPECT_TRUE(refused) << "no press after one that gave up ended by its own refusal: " << rounds;
    EXPECT_TRUE(x11.isViewable(other));
}

INSTANTIATE_TEST_SUITE_P(, X11AgentTiling,
                         ::testing::Values(WindowManager::herbstluftwm, WindowManager::awesomeTiled,
                                           WindowManager::i3),
                         managerName);
INSTANTIATE_TEST_SUITE_P(, X11AgentTilingAnswersEach,
                         ::testing::Values(WindowManager::herbstluftwm, WindowManager::i3), managerName);

// Resize presses, each to another size than the window has: the server's own notice of the new
// size answers the request, though it places the window within its frame, so every wait of a press
// ends at the manager's answer and none sits out the quiet moment kept for a notice that shows the
// window elsewhere. From the first space to the second the window is larger both ways, and is sized
// before it moves. A manager slowed by load may answer after the press's patience.
TEST_P(X11AgentFloating, EachResizePressEndsItsWaitsAtTheManagersAnswer) {
    const auto window = x11.createWindow({kViewer, "Viewer", {800, 100, 400, 300}});
    ASSERT_TRUE(eventually([&] { return x11.isViewable(window); }));
    x11.activate(window);
    ASSERT_TRUE(eventually([&] { return x11.activeWindow() == window; }));
    const Coordinates spaces[] = {{100, 50, 1000, 900}, {720, 0, 1440, 450}, {200, 300, 900, 800}};
    int answered = 0;
    for (int press = 0; press < 12; ++press) {
        SCOPED_TRACE(press);
        const Coordinates& space = spaces[press % 3];
        const uint64_t before = X11Desktop::current()->waitCount();
        inOnePass([&] { resizeFocusedWindowIntoSpace(space, minimumWindowHeight); });
        const auto waits = X11Desktop::current()->waitsSince(before);
        ASSERT_GE(waits.size(), 2u) << "the press asked for no move and resize";
        bool allAnswered = true;
        for (const auto& wait : waits) {
            EXPECT_TRUE(wait.end == X11Desktop::WaitEnd::shownWhereAsked ||
                        wait.end == X11Desktop::WaitEnd::patienceRanOut)
                << "a wait ended by " << int(wait.end);
            allAnswered = allAnswered && wait.end == X11Desktop::WaitEnd::shownWhereAsked;
        }
        answered += allAnswered;
        const CGRect wanted{space[0], space[1], space[2] - space[0], space[3] - space[1]};
        ASSERT_TRUE(eventually([&] { return x11.frameRect(window) == wanted; }))
            << "frame " << x11.frameRect(window).minX() << "," << x11.frameRect(window).minY() << " "
            << x11.frameRect(window).width() << "x" << x11.frameRect(window).height();
    }
    EXPECT_GT(answered, 0) << "no press had every wait ended by the manager's answer";
}

INSTANTIATE_TEST_SUITE_P(, X11AgentFloating,
                         ::testing::Values(WindowManager::openbox, WindowManager::xfwm4,
                                           WindowManager::fluxbox),
                         managerName);

// A monitor whose resolution the user changes keeps its name but makes another arrangement: the
// hot keys follow it.
TEST_F(X11Agent, AMonitorResizedInPlaceSwapsTheHotKeys) {
    storeWorkspaces({{kOneScreen, {{"Wide", {0, 0, 1440, 900}, kKey2}}},
                     {{{0, 0, 1280, 800}}, {{"Narrow", {0, 0, 640, 800}, kKey1}}}});
    startAgent();
    ASSERT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_2, kSuper); }));
    EXPECT_FALSE(x11_->keyTakenByAnother(XK_1, kSuper));

    ASSERT_TRUE(x11_->setOutputSize(1280, 800));
    EXPECT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_1, kSuper); }));
    EXPECT_TRUE(eventually([&] { return !x11_->keyTakenByAnother(XK_2, kSuper); }));
}

namespace {
class X11AgentOnTwoMonitors : public X11Agent {
  protected:
    int screenWidth() const override { return 2880; }
};
}  // namespace

// Each arrangement of monitors has its own workspace: removing the second monitor swaps the two
// monitors' hot key for the one monitor's, and adding it again swaps them back.
TEST_F(X11AgentOnTwoMonitors, RemovingAndAddingAMonitorSwapsTheHotKeys) {
    x11_->setMonitor("LEFT", {0, 0, 1440, 900}, true, true);
    x11_->setMonitor("RIGHT", {1440, 0, 1440, 900}, false, false);
    storeWorkspaces({{{{0, 0, 1440, 900}, {1440, 0, 1440, 900}}, {{"Both", {0, 0, 1440, 900}, kKey2}}},
                     {kOneScreen, {{"One", {0, 0, 720, 900}, kKey1}}}});
    startAgent();
    ASSERT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_2, kSuper); }));
    EXPECT_FALSE(x11_->keyTakenByAnother(XK_1, kSuper));

    x11_->deleteMonitor("RIGHT");
    EXPECT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_1, kSuper); }));
    EXPECT_TRUE(eventually([&] { return !x11_->keyTakenByAnother(XK_2, kSuper); }));

    x11_->setMonitor("RIGHT", {1440, 0, 1440, 900}, false, false);
    EXPECT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_2, kSuper); }));
    EXPECT_TRUE(eventually([&] { return !x11_->keyTakenByAnother(XK_1, kSuper); }));
}

// As the README says: the spaces come from a scenario's defaults for the display's screens, then
// the agent runs on the display until SIGTERM, ends cleanly and lets its keys go.
TEST_F(X11Agent, RunsOnTheDisplayUntilTerminatedAndEndsCleanly) {
    auto defaults = home_.path() / "defaults.json";
    std::ofstream(defaults) << R"({"screens": [{"bounds": [0, 0, 1440, 900]}],
        "defaults": {"resizeModifier": 131072, "firstLaunch": true,
                     "spaces": [{"name": "Left", "coordinates": [0, 0, 720, 900],
                                 "shortcut": {"keyCode": 18, "modifierFlags": 1048576}, "size": "all"}]},
        "steps": []})";
    auto stored = runScenarioExecutable(QUORVANE_EXECUTABLE, defaults,
                                        "QUORVANE_HOME='" + home_.path().string() + "' ", home_.path());
    ASSERT_EQ(stored.status, 0) << stored.err;
    startAgent();
    ASSERT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_1, kShiftSuper); }));
    EXPECT_TRUE(x11_->keyTakenByAnother(XK_1, kSuper));

    auto status = stopAgent();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_TRUE(eventually([&] { return !x11_->keyTakenByAnother(XK_1, kSuper); }));
}

namespace {
struct DesktopChoice {
    const char* name;
    std::string environment;
    std::string error;
};
}  // namespace

// A forced X11 desktop that cannot be had is one line on stderr and exit code 2.
TEST(X11AgentChoice, AForcedDisplayThatDoesNotAnswerEndsTheAgentWithOneLine) {
    TestHome home{agentBundle()};
    const DesktopChoice cases[] = {
        {"no display", "env -u DISPLAY QUORVANE_DESKTOP=x11 ",
         "quorvane: QUORVANE_DESKTOP=x11 but DISPLAY is not set\n"},
        {"silent display", "DISPLAY=:9999 QUORVANE_DESKTOP=x11 ",
         "quorvane: QUORVANE_DESKTOP=x11 but the X11 display ':9999' does not answer\n"},
        {"unknown choice", "QUORVANE_DESKTOP=wayland ",
         "quorvane: QUORVANE_DESKTOP must be x11 or simulated, not 'wayland'\n"},
    };
    for (const auto& c : cases) {
        const std::string command = c.environment + "QUORVANE_HOME='" + home.path().string() + "' '" +
                                    QUORVANE_EXECUTABLE + "' 2>'" + (home.path() / "err").string() + "'";
        const int status = std::system(command.c_str());
        std::ifstream errFile(home.path() / "err");
        std::string err((std::istreambuf_iterator<char>(errFile)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.name;
        EXPECT_EQ(err, c.error) << c.name;
    }
}

namespace {
// The agent as a newcomer first meets it: launched on a desktop with a window manager, with or
// without a tray, beside clients that set no optional property.
class X11AgentFirstMinutes : public X11Agent {
  protected:
    // The agent's window that the window manager manages (its preferences), if any.
    std::optional<xcb_window_t> managedAgentWindow(pid_t agent = -1) {
        for (xcb_window_t window : x11_->stackingFrontToBack())
            if (x11_->windowPid(window) == (agent > 0 ? agent : agent_)) return window;
        return std::nullopt;
    }

    xcb_atom_t atom(const std::string& name) {
        auto* c = x11_->connection();
        auto reply = own(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    // Asks the window manager to close `window`, as its title bar's close button does.
    void closeThroughWindowManager(xcb_window_t window) {
        sendClientMessage(x11_->connection(), x11_->root(),
                          XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT, window,
                          atom("_NET_CLOSE_WINDOW"), {XCB_CURRENT_TIME, 2, 0, 0, 0});
        xcb_flush(x11_->connection());
    }

    // A window of another client, present once the window manager manages it; the window manager
    // has then also handled everything asked of it before.
    void syncWithWindowManager() {
        const auto window = x11_->createWindow({kViewer, "Viewer", {800, 500, 200, 100}});
        xcb_destroy_window(x11_->connection(), window);
        xcb_flush(x11_->connection());
    }

    xcb_window_t trayManager() {
        auto* c = x11_->connection();
        auto owner = own(xcb_get_selection_owner_reply(
            c, xcb_get_selection_owner(c, atom("_NET_SYSTEM_TRAY_S0")), nullptr));
        return owner ? owner->owner : XCB_NONE;
    }

    // The agent's tray icon (named as the agent, with no pid of its own) once a tray took it in.
    xcb_window_t dockedIcon(xcb_window_t parent, int depth) {
        auto* c = x11_->connection();
        auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
        if (!tree || depth == 0) return XCB_NONE;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            auto name = own(xcb_get_property_reply(
                c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 16), nullptr));
            const std::string text =
                name ? std::string(static_cast<const char*>(xcb_get_property_value(name.get())),
                                   size_t(xcb_get_property_value_length(name.get())))
                     : "";
            if (parent != x11_->root() && text == "quorvane" && x11_->windowPid(children[i]) == 0)
                return children[i];
            if (xcb_window_t found = dockedIcon(children[i], depth - 1)) return found;
        }
        return XCB_NONE;
    }

    pid_t spawnClient(const std::vector<std::string>& arguments) {
        const pid_t pid =
            spawnChild(arguments, {.environment = {"DISPLAY=" + x11_->display()}, .quiet = true});
        if (pid > 0) clients_.push_back(pid);
        return pid;
    }

    void TearDown() override {
        X11Agent::TearDown();
        for (pid_t client : clients_) {
            kill(client, SIGTERM);
            waitForChild(client, 20);
        }
    }

    std::vector<pid_t> clients_;
};
}  // namespace

// Without a tray the agent opens its preferences at launch. The window manager's close button
// closes them as the agent's own close does: the window goes, the agent answers the window
// manager's pings and keeps its shortcuts, and ends with 0 when told to.
TEST_F(X11AgentFirstMinutes, TheWindowManagersCloseButtonClosesThePreferencesAndTheAgentGoesOn) {
    storeWorkspaces({{kOneScreen, {kLeft}}});
    startAgent();
    std::optional<xcb_window_t> preferences;
    ASSERT_TRUE(eventually([&] { return (preferences = managedAgentWindow()).has_value(); }));
    ASSERT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_1, kSuper); }));

    // A ping comes back to the root with its time stamp.
    auto* c = x11_->connection();
    const uint32_t rootEvents = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, x11_->root(), XCB_CW_EVENT_MASK, &rootEvents);
    constexpr uint32_t kStamp = 4242;
    sendClientMessage(c, *preferences, XCB_EVENT_MASK_NO_EVENT, *preferences, atom("WM_PROTOCOLS"),
                      {atom("_NET_WM_PING"), kStamp, *preferences, 0, 0});
    xcb_flush(c);
    bool answered = false;
    EXPECT_TRUE(eventually([&] {
        while (auto* event = xcb_poll_for_event(c)) {
            auto owned = own(event);
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
            answered |= (event->response_type & 0x7F) == XCB_CLIENT_MESSAGE &&
                        message->window == x11_->root() && message->data.data32[1] == kStamp;
        }
        return answered;
    }));

    closeThroughWindowManager(*preferences);
    ASSERT_TRUE(eventually([&] { return !managedAgentWindow(); }));
    // A client the window manager killed would have lost its grabs with its connection.
    EXPECT_TRUE(x11_->keyTakenByAnother(XK_1, kSuper));
    EXPECT_TRUE(x11_->keyTakenByAnother(XK_1, kShiftSuper));
    EXPECT_TRUE(agentRunning());
    auto status = stopAgent();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Twenty launches in all, shared out among shards of five, each shard on its own display, so that
// they run side by side.
class X11AgentLaunches : public X11AgentFirstMinutes, public ::testing::WithParamInterface<int> {
  public:
    static constexpr int kShards = 4, kLaunchesEach = 5;
};

// The launch hides the main interface's window at once: with a tray, nothing of the agent's is on
// the screen after launch but its icon, launch after launch.
TEST_P(X11AgentLaunches, NoWindowOfTheAgentIsShownAfterLaunchButItsTrayIcon) {
    X11TrayManager tray(x11_->display(), {1392, 0, 48, 24});
    ASSERT_TRUE(tray.ready());
    auto* c = x11_->connection();
    // Each launch's icon may come back under the id of the last one's, which went with its agent.
    auto docked = [&] {
        auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, tray.icon()), nullptr));
        return tree && tree->parent == tray.window();
    };
    for (int launch = GetParam() * kLaunchesEach; launch < (GetParam() + 1) * kLaunchesEach; ++launch) {
        startAgent();
        ASSERT_TRUE(eventually(docked)) << "launch " << launch;
        syncWithWindowManager();
        EXPECT_EQ(agentWindowsShown(), std::vector<xcb_window_t>{}) << "launch " << launch;
        EXPECT_FALSE(managedAgentWindow()) << "launch " << launch;
        stopAgent();
        ASSERT_TRUE(eventually([&] { return !docked(); }));
    }
}

INSTANTIATE_TEST_SUITE_P(, X11AgentLaunches, ::testing::Range(0, X11AgentLaunches::kShards),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "shard" + std::to_string(info.param);
                         });

// xlogo sets no _NET_WM_PID: its window is an application's all the same, so the space holding it
// cycles to it and from it, and the resize shortcut moves it.
TEST_F(X11AgentFirstMinutes, AWindowWithoutAPidIsCycledAndResizedAsAnyOther) {
    storeWorkspaces({{kOneScreen, {kLeft}}});
    const auto editor = window(kEditor, {20, 40, 400, 300});
    ASSERT_GT(spawnClient({"/usr/bin/xlogo", "-geometry", "300x200+60+80"}), 0);
    xcb_window_t logo = XCB_NONE;
    ASSERT_TRUE(eventually([&] {
        for (xcb_window_t window : x11_->stackingFrontToBack())
            if (window != editor && x11_->windowPid(window) == 0) logo = window;
        return logo != XCB_NONE;
    }));
    const auto outside = window(kViewer, {800, 100, 400, 300});
    x11_->activate(outside);
    ASSERT_TRUE(eventually([&] { return x11_->activeWindow() == outside; }));
    startAgent();
    ASSERT_TRUE(eventually([&] { return x11_->keyTakenByAnother(XK_1, kShiftSuper); }));

    x11_->press(XK_1, {XK_Super_L});
    xcb_window_t first = XCB_NONE;
    ASSERT_TRUE(eventually([&] {
        first = x11_->activeWindow();
        return first == logo || first == editor;
    }));
    const xcb_window_t second = first == logo ? editor : logo;
    x11_->press(XK_1, {XK_Super_L});
    EXPECT_TRUE(eventually([&] { return x11_->activeWindow() == second; }));
    x11_->press(XK_1, {XK_Super_L});
    EXPECT_TRUE(eventually([&] { return x11_->activeWindow() == first; }));

    x11_->activate(logo);
    ASSERT_TRUE(eventually([&] { return x11_->activeWindow() == logo; }));
    x11_->press(XK_1, {XK_Super_L, XK_Shift_L});
    EXPECT_TRUE(eventually([&] {
        return CGRectEqualToRect(x11_->frameRect(logo), {0, 0, 720, 900});
    })) << x11_->frameRect(logo).width()
        << "x" << x11_->frameRect(logo).height();
}

// Losing the display is not a Quit: one line that names the display, and exit code 1, whether the
// window manager kills the agent's connection or the X server ends, and whether the agent runs by
// itself or through `scripts/run` (which says first which process it started). Nothing is said of
// its shortcuts: on a connection the server has closed, no key is registered or judged, not even
// where the window manager left just before the server ended and the agent hears of both at once
// (it was held stopped meanwhile, as a loaded machine may hold it).
TEST_F(X11AgentFirstMinutes, ALostDisplayEndsTheAgentWithOneLineAndNotAsAQuit) {
    storeWorkspaces(
        {{kOneScreen,
          {{"Left", {0, 0, 720, 900}, 38, NSEventModifierFlagControl | NSEventModifierFlagOption}}}});
    for (const bool serverEnds : {false, true})
        for (const bool throughRunScript : {false, true}) {
            SCOPED_TRACE(
                std::string(serverEnds ? "the X server ends" : "the window manager kills the agent") +
                (throughRunScript ? ", through scripts/run" : ""));
            if (!x11_) x11_ = std::make_unique<X11TestServer>();
            ASSERT_TRUE(x11_->ready());
            const std::string display = x11_->display();
            const std::string started =
                "quorvane: starting the agent on the X11 display " + display + " as process ";
            pid_t agent = -1;
            std::filesystem::remove(errorsPath());
            if (throughRunScript) {
                agent_ = spawnChild(
                    {"/bin/sh", "-c", "exec '" QUORVANE_SOURCE_DIR "/scripts/run' 2>\"$0\"", errorsPath()},
                    {.environment = {"DISPLAY=" + display, "QUORVANE_HOME=" + home_.path().string(),
                                     "QUORVANE_AGENT=" QUORVANE_EXECUTABLE}});
                ASSERT_TRUE(eventually([&] { return errors().find('\n') != std::string::npos; })) << errors();
                const std::string said = errors();
                ASSERT_EQ(said.rfind(started, 0), 0u) << said;
                std::from_chars(said.data() + started.size(), said.data() + said.size(), agent);
                ASSERT_GT(agent, 0) << said;
            } else {
                startAgentKeepingErrors();
                agent = agent_;
            }
            std::optional<xcb_window_t> preferences;
            ASSERT_TRUE(eventually([&] { return (preferences = managedAgentWindow(agent)).has_value(); }));
            ASSERT_TRUE(eventually([&] {
                return x11_->keyTakenByAnother(XK_j,
                                               XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT);
            }));
            const std::string before = errors();
            if (serverEnds) {
                kill(agent, SIGSTOP);
                x11_.reset();
                kill(agent, SIGCONT);
            } else {
                xcb_kill_client(x11_->connection(), *preferences);
                xcb_flush(x11_->connection());
            }
            auto status = waitForChild(agent_, 60);
            agent_ = -1;
            ASSERT_TRUE(status);
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
            EXPECT_EQ(errors().substr(before.size()), "quorvane: lost the X11 display '" + display + "'\n");
        }
}

// trayer sizes its icons by their hints: the icon is square at the tray's height, and drawn so.
TEST_F(X11AgentFirstMinutes, TheTrayIconTakesTheIconSizeOfATrayThatSizesIconsByTheirHints) {
    ASSERT_GT(spawnClient({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                           "--width", "120", "--height", "26"}),
              0);
    ASSERT_TRUE(eventually([&] { return trayManager() != XCB_NONE; }));
    startAgent();
    auto* c = x11_->connection();
    auto geometry = [&](xcb_window_t window) {
        auto reply = own(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        return reply ? CGSize{CGFloat(reply->width), CGFloat(reply->height)} : CGSize{};
    };
    xcb_window_t icon = XCB_NONE;
    ASSERT_TRUE(eventually([&] { return (icon = dockedIcon(x11_->root(), 8)) != XCB_NONE; }));
    CGSize size, slot;
    EXPECT_TRUE(eventually([&] {
        auto tree = own(xcb_query_tree_reply(c, xcb_query_tree(c, icon), nullptr));
        size = geometry(icon);
        slot = tree ? geometry(tree->parent) : CGSize{};
        return size.width == size.height && size == slot && size.height >= 20;
    })) << size.width
        << "x" << size.height << " in " << slot.width << "x" << slot.height;
}

// A window that names no process, of a client for which the server knows no local process (one
// over TCP, as from another host), belongs to an application of its own for each such client.
TEST(X11WindowOwners, EachClientWithoutAKnownProcessIsAnApplicationOfItsOwn) {
    X11TestServer x11(1440, 900, true);
    ASSERT_TRUE(x11.ready()) << x11.failure();
    auto connect = [&] { return xcb_connect(x11.tcpDisplay().c_str(), nullptr); };
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> first(connect(), &xcb_disconnect),
        second(connect(), &xcb_disconnect);
    ASSERT_FALSE(xcb_connection_has_error(first.get()) || xcb_connection_has_error(second.get()));
    auto window = [&](xcb_connection_t* c, int16_t x) {
        const xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, x11.root(), x, 100, 200, 150, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c, id);
        xcb_flush(c);
        return id;
    };
    const xcb_window_t a1 = window(first.get(), 0), a2 = window(first.get(), 300),
                       b = window(second.get(), 600);
    std::string error;
    ASSERT_TRUE(X11Desktop::connect(x11.display(), nullptr, &error)) << error;
    std::map<xcb_window_t, pid_t> owners;
    EXPECT_TRUE(eventually([&] {
        owners.clear();
        for (const auto& described : X11Desktop::current()->windowsFrontToBack())
            owners[described.id] = described.pid;
        if (owners.size() == 3) return true;
        // A window manager just started may sit on what it read until something new comes.
        const uint32_t nothing = 0;
        xcb_change_property(x11.connection(), XCB_PROP_MODE_REPLACE, x11.root(), XCB_ATOM_CUT_BUFFER0,
                            XCB_ATOM_CARDINAL, 32, 1, &nothing);
        xcb_flush(x11.connection());
        return false;
    }));
    EXPECT_EQ(owners[a1], owners[a2]);
    EXPECT_NE(owners[a1], owners[b]);
    // Past every process id Linux gives out, so no key is taken for a process.
    EXPECT_GT(owners[a1], 1 << 22);
    EXPECT_GT(owners[b], 1 << 22);
    EXPECT_TRUE(X11Desktop::current()->hasApplication(owners[b]));
    X11Desktop::disconnect();
}
