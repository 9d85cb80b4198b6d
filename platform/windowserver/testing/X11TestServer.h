#pragma once
// A real X server for a test: Xvfb on a display number it picks itself, with a small EWMH window
// manager (openbox) on it, and a client connection of the test's own that makes windows as other
// applications would (with their pid and class), presses keys through XTEST and reads back what the
// server and the window manager did. Everything it reports is read from the server, never from the
// code under test. Link xcb, xcb-ewmh, xcb-icccm, xcb-randr, xcb-xtest and xcb-keysyms.
#include <X11/keysym.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/CGGeometry.h"
#include "platform/windowserver/X11Desktop.h"
#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/ProcessesMovingOn.h"

class X11TestServer {
  public:
    // A screen of `width` × `height` pixels, with one RandR monitor covering it; with `tcp`, clients
    // may also connect over TCP on the loopback address (`tcpDisplay()`), as from another host.
    X11TestServer(int width = 1440, int height = 900, bool tcp = false) : tcp_(tcp) {
        ready_ = start(width, height) && startWindowManager();
    }

    // The same without a window manager: the test brings a stand-in of its own.
    struct NoWindowManager {};
    explicit X11TestServer(NoWindowManager, int width = 1440, int height = 900) {
        ready_ = start(width, height);
    }

    // A RandR monitor of the screen, as `xrandr --setmonitor` makes one.
    struct Monitor {
        std::string name;
        CGRect bounds;
    };

    // A desktop other than the usual one: another window manager (or none, the test standing in for
    // one), a server started with more arguments (an extension turned off, a smaller request limit),
    // or monitors of the test's own, set before the window manager starts (the first is the primary
    // one, and i3 and bspwm show one desktop on each).
    struct Desktop {
        // awesome floats its windows, or tiles them (awesomeTiled); xfwm4 runs without its compositor;
        // icewm and fluxbox run with their stock configurations, key bindings included; herbstluftwm
        // tiles with no key bindings.
        enum class WindowManager {
            openbox,
            i3,
            xfwm4,
            awesome,
            awesomeTiled,
            bspwm,
            icewm,
            fluxbox,
            none,
            herbstluftwm,
            // With their stock configurations: evilwm frames each window in a window with a border of
            // its own, fvwm reads a request as the client's place, cwm draws its border on the client,
            // dwm keeps its client list alone and floats dialogs.
            evilwm,
            fvwm,
            cwm,
            dwm
        };
        WindowManager windowManager = WindowManager::openbox;
        std::vector<std::string> serverArguments{};
        int width = 1440;
        int height = 900;
        std::vector<Monitor> monitors{};
        // Lua run at the end of awesome's configuration: rules of the test's own.
        std::string awesomeConfiguration{};
        // bspc commands run before bspwm makes its desktops (settings such as border_width, rules):
        // in force once the test starts.
        std::string bspwmConfiguration{};
        // Lines at the end of i3's configuration (floating rules, borders).
        std::string i3Configuration{};
        // The window manager shows its first two desktops (workspaces, tags) on keys of its own, as
        // its stock configuration binds them: i3 and herbstluftwm on Alt+1 and Alt+2, awesome on
        // Super+1 and Super+2, openbox on Super+F1 and Super+F2, IceWM on Ctrl+Alt+1 and Ctrl+Alt+2,
        // xfwm4 and fluxbox on Ctrl+F1 and Ctrl+F2 (desktopKeys()).
        bool desktopKeys = false;
        // herbstluftwm runs the autostart its package installs, less the panel (which would need
        // dzen2): it binds its keys on Alt, its nine tags on Alt+1 to Alt+9, and its reload unbinds
        // every key and binds them again, one process for each.
        bool stockConfiguration = false;
    };
    explicit X11TestServer(Desktop desktop)
        : serverArguments_(std::move(desktop.serverArguments)),
          monitors_(std::move(desktop.monitors)),
          awesomeConfiguration_(std::move(desktop.awesomeConfiguration)),
          bspwmConfiguration_(std::move(desktop.bspwmConfiguration)),
          i3Configuration_(std::move(desktop.i3Configuration)),
          desktopKeys_(desktop.desktopKeys),
          stockConfiguration_(desktop.stockConfiguration) {
        ready_ = start(desktop.width, desktop.height) && setMonitors() &&
                 startWindowManager(desktop.windowManager);
    }

    // Starts `windowManager` (openbox or icewm) after the other programs, as a session script or a
    // racing login item does: on a desktop that runs none, or in place of the one that runs
    // (`--replace`), which has left once this returns. `whileReplacedStays` runs once the new one
    // owns the selection, while the one it replaces is held stopped before it could let go of
    // anything, as a loaded machine may hold it.
    bool startWindowManagerAfter(Desktop::WindowManager windowManager,
                                 std::function<void()> whileReplacedStays = {}) {
        replaced_ = windowManager_;
        replacedCheck_ = supportingCheck();
        whileReplacedStays_ = std::move(whileReplacedStays);
        if (whileReplacedStays_ && replaced_ > 0) {
            replacedOwner_ = selectionOwner("WM_S0");
            kill(replaced_, SIGSTOP);
        }
        return startWindowManager(windowManager);
    }

    xcb_window_t selectionOwner(const std::string& selection) {
        auto reply = own(xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, atom(selection)), nullptr));
        return reply ? reply->owner : XCB_NONE;
    }

    // The keys the window manager shows its first and second desktop on, with their modifiers.
    struct DesktopKey {
        xcb_keysym_t key;
        std::vector<xcb_keysym_t> modifiers;
        uint16_t mask;  // the X modifiers
    };
    std::pair<DesktopKey, DesktopKey> desktopKeys() const {
        switch (windowManagerKind_) {
            case Desktop::WindowManager::openbox:
                return {{XK_F1, {XK_Super_L}, XCB_MOD_MASK_4}, {XK_F2, {XK_Super_L}, XCB_MOD_MASK_4}};
            case Desktop::WindowManager::awesome:
            case Desktop::WindowManager::awesomeTiled:
                return {{XK_1, {XK_Super_L}, XCB_MOD_MASK_4}, {XK_2, {XK_Super_L}, XCB_MOD_MASK_4}};
            case Desktop::WindowManager::icewm:
                return {{XK_1, {XK_Control_L, XK_Alt_L}, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1},
                        {XK_2, {XK_Control_L, XK_Alt_L}, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1}};
            case Desktop::WindowManager::xfwm4:
            case Desktop::WindowManager::fluxbox:
                return {{XK_F1, {XK_Control_L}, XCB_MOD_MASK_CONTROL},
                        {XK_F2, {XK_Control_L}, XCB_MOD_MASK_CONTROL}};
            default:
                return {{XK_1, {XK_Alt_L}, XCB_MOD_MASK_1}, {XK_2, {XK_Alt_L}, XCB_MOD_MASK_1}};
        }
    }

    // The name of the desktop the window manager shows, as it says on the root.
    std::string currentDesktopName() {
        const uint32_t current = currentDesktop();
        xcb_ewmh_get_utf8_strings_reply_t names;
        if (!xcb_ewmh_get_desktop_names_reply(&ewmh_, xcb_ewmh_get_desktop_names(&ewmh_, 0), &names, nullptr))
            return {};
        std::string found;
        uint32_t index = 0;
        for (uint32_t at = 0; at < names.strings_len; ++index) {
            const std::string name(names.strings + at, strnlen(names.strings + at, names.strings_len - at));
            if (index == current) found = name;
            at += uint32_t(name.size()) + 1;
        }
        xcb_ewmh_get_utf8_strings_reply_wipe(&names);
        return found;
    }

    // Restarts the window manager in place, as its users do to load a new configuration: it executes
    // itself again in the same process (i3's restart command, `openbox --restart`, `icewm --restart`,
    // herbstluftwm's wmexec, awesome on SIGHUP). Once it is gone (the window it names on the root
    // went, and it let go of its keys), it is held while `whileGone` runs, before it executes its own
    // program again, as a loaded machine may hold it for seconds. True once it named a window again:
    // it runs again, though it may not have grabbed its keys yet. Only a window manager with desktop
    // keys.
    bool restartWindowManagerInPlace(const std::function<void()>& whileGone = {}) {
        const xcb_window_t check = supportingCheck();
        if (!desktopKeys_ || check == XCB_NONE) return false;
        // On a connection of its own: what it reads is this one's alone.
        std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> watcher(
            xcb_connect(display_.c_str(), nullptr), &xcb_disconnect);
        if (xcb_connection_has_error(watcher.get())) return false;
        const uint32_t structure = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        if (own(xcb_request_check(watcher.get(), xcb_change_window_attributes_checked(
                                                     watcher.get(), check, XCB_CW_EVENT_MASK, &structure))))
            return false;
        deleteProperty(root_, kAwesomeStarted);
        const pid_t asking = askRestart();
        if (asking < 0) return false;
        bool destroyed = false;
        const DesktopKey key = desktopKeys().second;
        const bool gone = asTheyMoveOn(
            [&] {
                while (auto* event = xcb_poll_for_event(watcher.get())) {
                    destroyed = destroyed || (event->response_type & 0x7F) == XCB_DESTROY_NOTIFY;
                    std::free(event);
                }
                return destroyed && !keyTakenByAnother(key.key, key.mask);
            },
            "the window manager restarting in place to be gone");
        if (gone && whileGone) whileGone();
        const bool released = letRestartedGoOn();
        const bool answered = asking == 0 || waitForChild(asking, 20) == 0;
        // Its new window may have the number of the one that went. Neither openbox nor awesome takes a
        // key before it has started up.
        return gone && released && answered &&
               asTheyMoveOn(
                   [&] {
                       const xcb_window_t named = supportingCheck();
                       return named != XCB_NONE && exists(named);
                   },
                   "the restarted window manager to name itself on the root") &&
               (windowManagerKind_ != Desktop::WindowManager::openbox || windowManagerAnswers()) &&
               awesomeStarted();
    }

    // Has herbstluftwm execute another window manager in its place (its wmexec), as its users switch
    // managers: the same process runs another program. True once that one gave its name (`name`) on
    // the window it names on the root and answers clients.
    bool executeInPlaceOfWindowManager(const std::vector<std::string>& command, const std::string& name) {
        if (windowManagerKind_ != Desktop::WindowManager::herbstluftwm) return false;
        std::vector<std::string> wmexec{"/usr/bin/herbstclient", "wmexec"};
        wmexec.insert(wmexec.end(), command.begin(), command.end());
        const pid_t child = spawnChild(wmexec, {.environment = windowManagerEnvironment(), .quiet = true});
        if (child <= 0 || waitForChild(child, 20) != 0) return false;
        return asTheyMoveOn([&] { return windowManagerName() == name; },
                            name + " to name itself on the root") &&
               windowManagerAnswers();
    }

    // Starts the window manager again as a new process, as its users and session managers do: with
    // `replace`, a new one of its program told to replace it (`--replace`: openbox, xfwm4, IceWM);
    // else it is killed and started again. `whileGone` runs once the old one has left and let go of
    // its keys, while the new one is held (stopped once it owns the selection, or not started yet),
    // as a loaded machine may hold it. True once the new one named itself, answers clients and holds
    // its keys again. Only a window manager with desktop keys.
    bool restartWindowManagerAsNewProcess(bool replace, std::function<void()> whileGone = {}) {
        if (!desktopKeys_ || windowManager_ <= 0) return false;
        if (replace) {
            replaced_ = windowManager_;
            replacedOwner_ = selectionOwner("WM_S0");
            replacedCheck_ = supportingCheck();
            // The new one may have grabbed its keys before it was stopped (IceWM leaves them free for
            // 18 ms): what the hot keys find then is the manager's keys held.
            whileNewHeld_ = [whileGone] {
                if (whileGone) whileGone();
                return true;
            };
            return startWindowManager(windowManagerKind_);
        }
        strays_.note(windowManager_);
        kill(windowManager_, SIGKILL);
        waitForChild(windowManager_, 20);
        windowManager_ = -1;
        const DesktopKey key = desktopKeys().second;
        if (!asTheyMoveOn([&] { return !keyTakenByAnother(key.key, key.mask); },
                          "the keys of the window manager killed to come free"))
            return false;
        if (whileGone) whileGone();
        // The root still names the window of the one killed; the new one may be given its number.
        replacedCheck_ = XCB_NONE;
        return startWindowManager(windowManagerKind_);
    }

    // The name the window manager gives itself on the window it names on the root.
    std::string windowManagerName() {
        xcb_ewmh_get_utf8_strings_reply_t name;
        if (!xcb_ewmh_get_wm_name_reply(&ewmh_, xcb_ewmh_get_wm_name(&ewmh_, supportingCheck()), &name,
                                        nullptr))
            return {};
        std::string out(name.strings, name.strings_len);
        xcb_ewmh_get_utf8_strings_reply_wipe(&name);
        return out;
    }

    // Ends the window manager for good, as a user who quits it leaves the desktop without one. The
    // keyboard goes where the pointer is, as before any manager ran: the focus it gave one of its own
    // windows would send the keys nowhere.
    void stopWindowManager(std::optional<int> signal = std::nullopt) {
        if (windowManager_ <= 0) return;
        strays_.note(windowManager_);
        kill(windowManager_, signal.value_or(windowManagerStop_));
        waitForChild(windowManager_, 20);
        windowManager_ = -1;
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT,
                            XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    // The window the window manager names itself by on the root (as the root says: the last one's
    // where it ended and none took its place).
    xcb_window_t windowManagerCheck() { return supportingCheck(); }

    // The window manager's process, for a test that slows it down; -1 when none runs.
    pid_t windowManagerPid() const { return windowManager_; }

    // The processes the window manager started and theirs, in no order: its configuration's script
    // and the clients that script runs, where a manager runs one (herbstluftwm).
    std::vector<pid_t> windowManagerDescendants() const {
        return windowManager_ > 0 ? processes_moving_on::descendantsOf(windowManager_) : std::vector<pid_t>{};
    }

    // Waits for `done`, and with `ended` for the manager's configuration to have ended too (no
    // descendant of it runs). A herbstluftwm reload runs a hundred or so processes one after another,
    // which a loaded machine can stretch to minutes: the wait gives up only once they stop moving on.
    bool asItsConfigurationRuns(const std::function<bool()>& done, bool ended = false) {
        return asTheyMoveOn(
            [&] { return (!ended || windowManagerDescendants().empty()) && done(); },
            ended ? "the window manager's configuration to end" : "the window manager's configuration");
    }

    // The same with `ended`, where reloads were asked for faster than a loaded machine runs them:
    // herbstluftwm starts each its own run of the configuration beside those still running, and the
    // runs share the machine and the manager, so that a pile of dozens ends all at once, long past
    // the ceiling one run is given. The ceiling is one run's for each run piled (each is a bounded
    // script); the patience for a pile that stands still stays.
    bool asItsPiledRunsEnd(const std::function<bool()>& done) {
        const processes_moving_on::Pace one = pace_;
        pace_.ceiling = one.ceiling * long(std::max<size_t>(1, configurationRuns().size()));
        const bool ended = asItsConfigurationRuns(done, true);
        pace_ = one;
        return ended;
    }

    // The processes the window manager started itself and has not seen end, by id and start time.
    std::vector<std::pair<pid_t, unsigned long long>> configurationRuns() const {
        std::vector<std::pair<pid_t, unsigned long long>> runs;
        if (windowManager_ <= 0) return runs;
        for (pid_t child : processes_moving_on::childrenOf(windowManager_))
            if (const auto now = processes_moving_on::sample(child); now && now->state != 'Z')
                runs.emplace_back(child, now->started);
        return runs;
    }

    // The pace of the desktop's own waits from now on: a test of those waits brings a manual clock.
    void setPace(processes_moving_on::Pace pace) { pace_ = std::move(pace); }

    // What the first wait of the desktop's own that gave up saw (its processes, their states and last
    // words); empty while none did. A test that finds the server not ready says it.
    std::string failure() const {
        return failure_.empty() ? "Xvfb or the window manager did not start" : failure_;
    }

    // Takes the window manager's binding of the second desktop key out of its configuration, as a
    // user hands that key over: i3's, openbox's, herbstluftwm's autostart or fluxbox's keys file. The
    // manager reads it again as it restarts or reloads.
    bool unbindSecondDesktopKey() {
        std::filesystem::path config;
        std::string binding;
        switch (windowManagerKind_) {
            case Desktop::WindowManager::i3:
                config = scratch_ / "i3.config", binding = "bindsym Mod1+2 ";
                break;
            case Desktop::WindowManager::openbox:
                config = scratch_ / "rc.xml", binding = "<keybind key=\"W-F2\">";
                break;
            case Desktop::WindowManager::herbstluftwm:
                // The stock autostart binds the tags' keys in a loop: the user unbinds it after.
                if (stockConfiguration_) {
                    std::ofstream(scratch_ / "herbstluftwm-autostart", std::ios::app)
                        << "hc keyunbind Mod1-2\n";
                    return true;
                }
                config = scratch_ / "herbstluftwm-autostart", binding = "herbstclient keybind Mod1-2 ";
                break;
            case Desktop::WindowManager::fluxbox:
                config = scratch_ / ".fluxbox" / "keys", binding = "Control F2 ";
                break;
            default:
                return false;
        }
        std::ifstream in(config);
        if (!in) return false;
        std::string kept, line;
        bool found = false;
        while (std::getline(in, line)) {
            if (line.find(binding) != std::string::npos)
                found = true;
            else
                kept += line + "\n";
        }
        in.close();
        std::ofstream(config) << kept;
        return found;
    }

    // Has the window manager read its configuration again in place, without restarting, as its users
    // apply a change: `openbox --reconfigure`, `i3-msg reload`, `herbstclient reload`, fluxbox on
    // SIGUSR2. True once asked; i3 and herbstluftwm answer once they are done.
    bool reloadWindowManager() {
        auto ran = [](pid_t child) { return child > 0 && waitForChild(child, 20) == 0; };
        switch (windowManagerKind_) {
            case Desktop::WindowManager::openbox:
                return ran(spawnChild({"/usr/bin/openbox", "--reconfigure"},
                                      {.environment = windowManagerEnvironment(), .quiet = true}));
            case Desktop::WindowManager::i3:
                return tilingCommand("reload");
            case Desktop::WindowManager::herbstluftwm:
                return ran(spawnChild({"/usr/bin/herbstclient", "reload"},
                                      {.environment = windowManagerEnvironment(), .quiet = true}));
            case Desktop::WindowManager::fluxbox:
                return windowManager_ > 0 && touchFluxboxKeys() && kill(windowManager_, SIGUSR2) == 0;
            default:
                return false;
        }
    }

    // fluxbox reads its keys again only when their time of change, in whole seconds, is not the one
    // it noted last, which it may note without reading them: they are given a later one each time,
    // as a user who saves them again does.
    bool touchFluxboxKeys() {
        const auto keys = scratch_ / ".fluxbox" / "keys";
        std::error_code error;
        const auto changed = std::filesystem::last_write_time(keys, error);
        if (!error) std::filesystem::last_write_time(keys, changed + std::chrono::seconds(1), error);
        return !error;
    }

    // Lets go of the test's own grab of a key, as another program that ends or drops its shortcut
    // does; once this returns, the server has done so.
    void letGoOfKey(xcb_keysym_t key, uint16_t modifiers) {
        xcb_ungrab_key(connection_, keycode(key), root_, modifiers);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }

    // i3's command socket, and the gate its script waits at as it restarts in place (a line written
    // there lets it go on): for a test that restarts it from another process.
    std::string tilingSocket() const { return i3Socket_.string(); }
    std::string restartGate() const { return (scratch_ / "restart-gate").string(); }

    // Runs `command` as i3's own command line does (i3-msg); true when i3 took it.
    bool tilingCommand(const std::string& command) {
        if (i3Socket_.empty()) return false;
        const pid_t child =
            spawnChild({"/usr/bin/i3-msg", "-s", i3Socket_.string(), command}, {.quiet = true});
        return child > 0 && waitForChild(child, 20) == 0;
    }

    ~X11TestServer() {
        for (pid_t child : clients_) {
            kill(child, SIGTERM);
            waitForChild(child, 20);
        }
        if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
        if (symbols_) xcb_key_symbols_free(symbols_);
        if (connection_) xcb_disconnect(connection_);
        if (windowManager_ > 0) {
            strays_.note(windowManager_);
            kill(windowManager_, windowManagerStop_);
            waitForChild(windowManager_, 20);
        }
        // What the window managers started (scripts, their clients, a reload still running) would
        // otherwise talk on to the display number once another server holds it.
        strays_.endAll(std::chrono::seconds(20));
        for (pid_t child : {bus_, server_}) {
            if (child <= 0) continue;
            kill(child, SIGTERM);
            waitForChild(child, 20);
        }
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }

    // False when Xvfb or the window manager did not come up; the test then has nothing to test.
    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }
    std::string tcpDisplay() const { return "127.0.0.1" + display_; }
    xcb_connection_t* connection() const { return connection_; }
    xcb_window_t root() const { return root_; }

    struct WindowSpec {
        pid_t pid;
        std::string applicationClass;
        CGRect frame;                          // where the window manager is asked to put the frame
        std::optional<CGSize> maxSize{};       // of the undecorated window
        std::optional<uint32_t> gravity{};     // the client's win_gravity
        xcb_window_t transientFor = XCB_NONE;  // a dialog of this window
        uint16_t border = 0;                   // the window's own X border, as xterm gives itself one
    };

    // Maps a window and waits until the window manager manages it.
    xcb_window_t createWindow(const WindowSpec& spec) {
        const xcb_window_t window = xcb_generate_id(connection_);
        const auto width = static_cast<uint16_t>(spec.frame.size.width);
        const auto height = static_cast<uint16_t>(spec.frame.size.height);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, int16_t(spec.frame.origin.x),
                          int16_t(spec.frame.origin.y), width, height, spec.border,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_size_hints_t hints{};
        xcb_icccm_size_hints_set_position(&hints, 1, int32_t(spec.frame.origin.x),
                                          int32_t(spec.frame.origin.y));
        xcb_icccm_size_hints_set_size(&hints, 1, width, height);
        if (spec.maxSize)
            xcb_icccm_size_hints_set_max_size(&hints, int32_t(spec.maxSize->width),
                                              int32_t(spec.maxSize->height));
        if (spec.gravity) xcb_icccm_size_hints_set_win_gravity(&hints, xcb_gravity_t(*spec.gravity));
        xcb_icccm_set_wm_normal_hints(connection_, window, &hints);
        xcb_ewmh_set_wm_pid(&ewmh_, window, static_cast<uint32_t>(spec.pid));
        const std::string wmClass = spec.applicationClass + '\0' + spec.applicationClass;
        xcb_icccm_set_wm_class(connection_, window, static_cast<uint32_t>(wmClass.size() + 1),
                               wmClass.c_str());
        if (spec.transientFor != XCB_NONE) {
            xcb_icccm_set_wm_transient_for(connection_, window, spec.transientFor);
            xcb_ewmh_set_wm_window_type(&ewmh_, window, 1, &ewmh_._NET_WM_WINDOW_TYPE_DIALOG);
        }
        xcb_map_window(connection_, window);
        xcb_flush(connection_);
        asTheyMoveOn(
            [&] {
                // A window manager that keeps no stacking list has its client list alone, and a stacking
                // list one that ended left on the root stays there, never to list the window.
                const auto listed = [&](const std::vector<xcb_window_t>& list) {
                    return std::find(list.begin(), list.end(), window) != list.end();
                };
                if (listed(stackingFrontToBack()) || listed(clientList())) return true;
                wakeWindowManager();
                return false;
            },
            "the window manager to list a window of " + spec.applicationClass);
        return window;
    }

    // A program (xterm, xclock) started on the display, ended with the server.
    void startClient(const std::vector<std::string>& arguments) {
        clients_.push_back(spawnChild(arguments, {.environment = {"DISPLAY=" + display_}, .quiet = true}));
    }

    // The same, for a program that shows a window: the window the window manager lists for it, once
    // listed, waited for while the desktop moves on; none where it stood still or ended first.
    std::optional<xcb_window_t> startClientWindow(const std::vector<std::string>& arguments) {
        const auto before = clientList();
        startClient(arguments);
        std::optional<xcb_window_t> found;
        asTheyMoveOn(
            [&] {
                for (xcb_window_t window : clientList())
                    if (std::find(before.begin(), before.end(), window) == before.end()) found = window;
                return found.has_value();
            },
            "the window manager to list a window of " + arguments.front());
        return found;
    }

    // The managed window of WM_CLASS class `applicationClass`, once the window manager lists it.
    std::optional<xcb_window_t> managedWindowOfClass(const std::string& applicationClass) {
        std::optional<xcb_window_t> found;
        asTheyMoveOn(
            [&] {
                for (xcb_window_t window : clientList())
                    if (windowClass(window) == applicationClass) found = window;
                return found.has_value();
            },
            "the window manager to list a window of " + applicationClass);
        return found;
    }

    // The class part of the window's WM_CLASS.
    std::string windowClass(xcb_window_t window) {
        xcb_icccm_get_wm_class_reply_t reply;
        if (!xcb_icccm_get_wm_class_reply(connection_, xcb_icccm_get_wm_class(connection_, window), &reply,
                                          nullptr))
            return {};
        std::string out = reply.class_name ? reply.class_name : "";
        xcb_icccm_get_wm_class_reply_wipe(&reply);
        return out;
    }

    // The window manager's client windows, in the order they came.
    std::vector<xcb_window_t> clientList() {
        std::vector<xcb_window_t> out;
        xcb_ewmh_get_windows_reply_t list;
        if (xcb_ewmh_get_client_list_reply(&ewmh_, xcb_ewmh_get_client_list(&ewmh_, 0), &list, nullptr)) {
            out.assign(list.windows, list.windows + list.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&list);
        }
        return out;
    }

    // The window manager's client windows, front to back.
    std::vector<xcb_window_t> stackingFrontToBack() {
        std::vector<xcb_window_t> out;
        xcb_ewmh_get_windows_reply_t stacking;
        if (xcb_ewmh_get_client_list_stacking_reply(&ewmh_, xcb_ewmh_get_client_list_stacking(&ewmh_, 0),
                                                    &stacking, nullptr)) {
            out.assign(stacking.windows, stacking.windows + stacking.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&stacking);
        }
        std::reverse(out.begin(), out.end());
        return out;
    }

    // A panel along the top of the screen, `height` pixels high, that reserves its strip as docks do;
    // true once the window manager left the strip out of its work area.
    bool createTopPanel(uint32_t width, uint32_t height) {
        const xcb_window_t window = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, uint16_t(width),
                          uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0,
                          nullptr);
        xcb_ewmh_set_wm_window_type(&ewmh_, window, 1, &ewmh_._NET_WM_WINDOW_TYPE_DOCK);
        xcb_ewmh_wm_strut_partial_t strut{};
        strut.top = height;
        strut.top_end_x = width - 1;
        xcb_ewmh_set_wm_strut_partial(&ewmh_, window, strut);
        xcb_ewmh_set_wm_strut(&ewmh_, window, 0, 0, height, 0);
        xcb_map_window(connection_, window);
        xcb_flush(connection_);
        return asTheyMoveOn(
            [&] {
                if (auto area = workArea(); area && area->minY() == height) return true;
                wakeWindowManager();
                return false;
            },
            "the window manager to leave a panel's strip out of its work area");
    }

    // The window manager's work area of the current desktop: the root less what panels reserve.
    std::optional<CGRect> workArea() {
        xcb_ewmh_get_workarea_reply_t areas;
        if (!xcb_ewmh_get_workarea_reply(&ewmh_, xcb_ewmh_get_workarea(&ewmh_, 0), &areas, nullptr))
            return std::nullopt;
        std::optional<CGRect> out;
        if (areas.workarea_len > 0)
            out = CGRect{CGFloat(areas.workarea[0].x), CGFloat(areas.workarea[0].y),
                         CGFloat(areas.workarea[0].width), CGFloat(areas.workarea[0].height)};
        xcb_ewmh_get_workarea_reply_wipe(&areas);
        return out;
    }

    // Asks the window manager to show desktop `desktop`, to put a window on one (0xFFFFFFFF: on
    // all of them) and to minimise a window, as a pager and the window's own client would.
    void showDesktop(uint32_t desktop) {
        xcb_ewmh_request_change_current_desktop(&ewmh_, 0, desktop, XCB_CURRENT_TIME);
        xcb_flush(connection_);
    }
    void moveToDesktop(xcb_window_t window, uint32_t desktop) {
        xcb_ewmh_request_change_wm_desktop(&ewmh_, 0, window, desktop, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
        xcb_flush(connection_);
    }
    // Takes the property `name` off the window, as a window manager that keeps none leaves it.
    void deleteProperty(xcb_window_t window, const std::string& name) {
        xcb_delete_property(connection_, window, atom(name));
        xcb_flush(connection_);
    }
    uint32_t currentDesktop() {
        uint32_t desktop = 0;
        xcb_ewmh_get_current_desktop_reply(&ewmh_, xcb_ewmh_get_current_desktop(&ewmh_, 0), &desktop,
                                           nullptr);
        return desktop;
    }
    std::optional<uint32_t> windowDesktop(xcb_window_t window) {
        uint32_t desktop = 0;
        if (!xcb_ewmh_get_wm_desktop_reply(&ewmh_, xcb_ewmh_get_wm_desktop(&ewmh_, window), &desktop,
                                           nullptr))
            return std::nullopt;
        return desktop;
    }
    void minimize(xcb_window_t window) {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = atom("WM_CHANGE_STATE");
        message.data.data32[0] = XCB_ICCCM_WM_STATE_ICONIC;
        xcb_send_event(connection_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection_);
    }
    bool isMinimized(xcb_window_t window) {
        xcb_ewmh_get_atoms_reply_t states;
        if (!xcb_ewmh_get_wm_state_reply(&ewmh_, xcb_ewmh_get_wm_state(&ewmh_, window), &states, nullptr))
            return false;
        const bool hidden = std::find(states.atoms, states.atoms + states.atoms_len,
                                      ewmh_._NET_WM_STATE_HIDDEN) != states.atoms + states.atoms_len;
        xcb_ewmh_get_atoms_reply_wipe(&states);
        return hidden;
    }

    // Asks the window manager to activate the window, as a pager would.
    void activate(xcb_window_t window) {
        xcb_ewmh_request_change_active_window(&ewmh_, 0, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                              XCB_CURRENT_TIME, XCB_NONE);
        xcb_flush(connection_);
    }

    xcb_window_t activeWindow() {
        xcb_window_t active = XCB_NONE;
        xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, 0), &active, nullptr);
        return active;
    }

    // The window's own rectangle on the root, and its frame with the window manager's decorations.
    CGRect clientRect(xcb_window_t window) {
        auto position = own(xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
        auto geometry =
            own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
        if (!position || !geometry) return CGRectZero;
        return {CGFloat(position->dst_x), CGFloat(position->dst_y), CGFloat(geometry->width),
                CGFloat(geometry->height)};
    }

    // A window manager that frames no window draws its border on the window itself (bspwm), and may
    // name no extents: the border is then what it adds. One that frames it and names no extents (i3,
    // awesome) drew the root's child the window lies in, that window's border included.
    CGRect frameRect(xcb_window_t window) {
        CGRect client = clientRect(window);
        xcb_ewmh_get_extents_reply_t extents{};
        const bool named = xcb_ewmh_get_frame_extents_reply(
            &ewmh_, xcb_ewmh_get_frame_extents(&ewmh_, window), &extents, nullptr);
        if (const xcb_window_t top = rootChild(window); !named && top != window) {
            auto geometry =
                own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, top), nullptr));
            if (!geometry) return CGRectZero;
            const CGFloat border = geometry->border_width;
            return {CGFloat(geometry->x), CGFloat(geometry->y), geometry->width + 2 * border,
                    geometry->height + 2 * border};
        }
        const CGFloat border = borderWidth(window);
        const CGFloat left = std::max<CGFloat>(extents.left, border),
                      right = std::max<CGFloat>(extents.right, border);
        const CGFloat top = std::max<CGFloat>(extents.top, border),
                      bottom = std::max<CGFloat>(extents.bottom, border);
        return {client.origin.x - left, client.origin.y - top, client.size.width + left + right,
                client.size.height + top + bottom};
    }

    // The root's child that `window` lies in: the window manager's frame, or the window itself.
    xcb_window_t rootChild(xcb_window_t window) {
        for (;;) {
            auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
            if (!tree || tree->parent == root_ || tree->parent == XCB_NONE) return window;
            window = tree->parent;
        }
    }

    // The window's own X border, which lies outside its rectangle.
    uint16_t borderWidth(xcb_window_t window) {
        auto geometry =
            own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
        return geometry ? geometry->border_width : 0;
    }

    // The process named in the window's _NET_WM_PID; 0 when it names none.
    pid_t windowPid(xcb_window_t window) {
        uint32_t pid = 0;
        xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, window), &pid, nullptr);
        return pid_t(pid);
    }

    // The window `window` says it stands for (WM_TRANSIENT_FOR, as a dialog does); none when it
    // names none.
    xcb_window_t transientFor(xcb_window_t window) {
        xcb_window_t parent = XCB_NONE;
        if (!xcb_icccm_get_wm_transient_for_reply(
                connection_, xcb_icccm_get_wm_transient_for(connection_, window), &parent, nullptr))
            return XCB_NONE;
        return parent;
    }

    // Whether `window` is of EWMH type `type` ("_NET_WM_WINDOW_TYPE_DIALOG"): the first type it
    // names, the one a window manager that knows it follows.
    bool isOfWindowType(xcb_window_t window, const std::string& type) {
        xcb_ewmh_get_atoms_reply_t types;
        if (!xcb_ewmh_get_wm_window_type_reply(&ewmh_, xcb_ewmh_get_wm_window_type(&ewmh_, window), &types,
                                               nullptr))
            return false;
        const bool first = types.atoms_len > 0 && types.atoms[0] == atom(type);
        xcb_ewmh_get_atoms_reply_wipe(&types);
        return first;
    }

    // Whether the server still has `window` (a window destroyed is gone from it), and whether it
    // shows it.
    bool exists(xcb_window_t window) { return attributes(window) != nullptr; }
    bool isViewable(xcb_window_t window) {
        const auto shown = attributes(window);
        return shown && shown->map_state == XCB_MAP_STATE_VIEWABLE;
    }

    // The window the keyboard goes to.
    xcb_window_t inputFocus() {
        auto focus = own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        return focus ? focus->focus : XCB_NONE;
    }

    // The topmost shown override-redirect window on the root other than `except` (a menu, an
    // overlay), passing by those kept off the screen; none while there is none.
    std::optional<xcb_window_t> topmostOverrideRedirect(xcb_window_t except = XCB_NONE) {
        auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
        if (!tree) return std::nullopt;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = xcb_query_tree_children_length(tree.get()); i-- > 0;) {
            if (children[i] == except) continue;
            auto attributes = own(xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
            if (!attributes || !attributes->override_redirect ||
                attributes->map_state != XCB_MAP_STATE_VIEWABLE)
                continue;
            const CGRect rect = clientRect(children[i]);
            if (rect.maxX() > 0 && rect.maxY() > 0) return children[i];
        }
        return std::nullopt;
    }
    // Whether the server shows `pixels` at `rect`: every pixel within a step or two per channel.
    bool shows(CGRect rect, const std::vector<uint32_t>& pixels) {
        const auto shown = screenshot(rect);
        if (shown.size() != pixels.size()) return false;
        for (size_t i = 0; i < shown.size(); ++i)
            for (int shift : {0, 8, 16})
                if (std::abs(int((shown[i] >> shift) & 0xFF) - int((pixels[i] >> shift) & 0xFF)) > 2)
                    return false;
        return true;
    }

    // What the server shows in `rect` of the root window: 0xRRGGBB per pixel, rows from the top.
    std::vector<uint32_t> screenshot(CGRect rect) {
        const auto width = uint16_t(rect.size.width), height = uint16_t(rect.size.height);
        auto reply = own(xcb_get_image_reply(
            connection_,
            xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, int16_t(rect.origin.x),
                          int16_t(rect.origin.y), width, height, ~0u),
            nullptr));
        if (!reply || xcb_get_image_data_length(reply.get()) < int(width) * height * 4) return {};
        const auto* data = reinterpret_cast<const uint32_t*>(xcb_get_image_data(reply.get()));
        std::vector<uint32_t> out(data, data + size_t(width) * height);
        for (auto& pixel : out) pixel &= 0xFFFFFF;
        return out;
    }

    // Just after it starts, the window manager may sit on a request it has read but not handled
    // until its connection brings something new: a property change on the root does.
    void wakeWindowManager() {
        const uint32_t nothing = 0;
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, root_, atom("_QUORVANE_TEST_WAKE"),
                            XCB_ATOM_CARDINAL, 32, 1, &nothing);
        xcb_flush(connection_);
    }

    // Presses and releases `key` with the modifier keys held, as a user at the keyboard would.
    void press(xcb_keysym_t key, const std::vector<xcb_keysym_t>& modifiers = {}) {
        pressKey(keycode(key), modifiers);
    }
    // The same for the X key `key`, whatever it types: a layout may put a keysym on more than one.
    void pressKey(xcb_keycode_t key, const std::vector<xcb_keysym_t>& modifiers = {}) {
        for (xcb_keysym_t modifier : modifiers) fake(XCB_KEY_PRESS, modifier);
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, root_, 0, 0, 0);
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, root_, 0, 0, 0);
        for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) fake(XCB_KEY_RELEASE, *it);
        xcb_flush(connection_);
    }

    // Puts the keys that type `keysym` on X modifier `modifier` (0 Shift, 3 Mod1 … 7 Mod5) and off
    // every other, as a user's own keyboard set-up may; true once the server took the new mapping.
    bool moveModifierKey(xcb_keysym_t keysym, int modifier) {
        auto mapping =
            own(xcb_get_modifier_mapping_reply(connection_, xcb_get_modifier_mapping(connection_), nullptr));
        auto moved = own(xcb_key_symbols_get_keycode(symbols_, keysym));
        if (!mapping || !moved) return false;
        const int per = mapping->keycodes_per_modifier;
        const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mapping.get());
        std::vector<std::vector<xcb_keycode_t>> rows(8);
        auto isMoved = [&](xcb_keycode_t key) {
            for (const xcb_keycode_t* m = moved.get(); *m != XCB_NO_SYMBOL; ++m)
                if (*m == key) return true;
            return false;
        };
        for (int row = 0; row < 8; ++row)
            for (int i = 0; i < per; ++i)
                if (const xcb_keycode_t key = keys[row * per + i]; key != XCB_NO_SYMBOL && !isMoved(key))
                    rows[row].push_back(key);
        for (const xcb_keycode_t* m = moved.get(); *m != XCB_NO_SYMBOL; ++m) rows[modifier].push_back(*m);
        size_t width = 0;
        for (const auto& row : rows) width = std::max(width, row.size());
        std::vector<xcb_keycode_t> table(width * 8, XCB_NO_SYMBOL);
        for (size_t row = 0; row < 8; ++row)
            std::copy(rows[row].begin(), rows[row].end(), &table[row * width]);
        auto reply = own(xcb_set_modifier_mapping_reply(
            connection_, xcb_set_modifier_mapping(connection_, uint8_t(width), table.data()), nullptr));
        return reply && reply->status == XCB_MAPPING_STATUS_SUCCESS;
    }

    // Loads the keyboard layout `layout` ("fr", "de": setxkbmap's names) on the server, as a user
    // switching layouts does; the test's own key lookups follow it. True once the server has it.
    bool setKeyboardLayout(const std::string& layout) {
        const pid_t child = spawnChild({"/usr/bin/setxkbmap", "-display", display_, layout}, {.quiet = true});
        const auto status = child > 0 ? waitForChild(child, 60) : std::nullopt;
        xcb_key_symbols_free(symbols_);
        symbols_ = xcb_key_symbols_alloc(connection_);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    // The pointer moved to `at` on the root, and button 1 pressed or released there, through XTEST.
    void movePointer(CGPoint at) {
        xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_, int16_t(at.x),
                            int16_t(at.y), 0);
        xcb_flush(connection_);
    }
    void button(bool down) {
        xcb_test_fake_input(connection_, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME,
                            root_, 0, 0, 0);
        xcb_flush(connection_);
    }
    // `steps` turns of the scroll wheel at `at`: X's buttons 4 (up), 5 (down), 6 (left), 7 (right).
    void wheel(CGPoint at, uint8_t button, int steps) {
        movePointer(at);
        for (int i = 0; i < steps; ++i) {
            xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
            xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, root_, 0, 0, 0);
        }
        xcb_flush(connection_);
    }
    void click(CGPoint at) {
        movePointer(at);
        button(true);
        button(false);
    }
    void drag(CGPoint from, CGPoint to) {
        movePointer(from);
        button(true);
        movePointer({(from.x + to.x) / 2, (from.y + to.y) / 2});
        movePointer(to);
        button(false);
    }

    // Whether another client holds a grab of `key` with these X modifiers on the root. The server is
    // grabbed meanwhile, so the probe's own grab cannot take the keys from a client registering them.
    bool keyTakenByAnother(xcb_keysym_t key, uint16_t modifiers) {
        xcb_grab_server(connection_);
        auto cookie = xcb_grab_key_checked(connection_, 1, root_, modifiers, keycode(key),
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        auto error = own(xcb_request_check(connection_, cookie));
        if (!error) xcb_ungrab_key(connection_, keycode(key), root_, modifiers);
        xcb_ungrab_server(connection_);
        xcb_flush(connection_);
        return error && error->error_code == XCB_ACCESS;
    }

    // Holds a grab of the key, as another program's shortcut would.
    bool grabKey(xcb_keysym_t key, uint16_t modifiers) {
        auto cookie = xcb_grab_key_checked(connection_, 1, root_, modifiers, keycode(key),
                                           XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        return !own(xcb_request_check(connection_, cookie));
    }

    // A RandR monitor; the first that takes the server's one output replaces the monitor it made.
    void setMonitor(const std::string& name, CGRect bounds, bool primary, bool takesOutput) {
        std::vector<uint8_t> request(sizeof(xcb_randr_monitor_info_t) + sizeof(xcb_randr_output_t), 0);
        auto* info = reinterpret_cast<xcb_randr_monitor_info_t*>(request.data());
        info->name = atom(name);
        info->primary = primary;
        info->x = int16_t(bounds.origin.x);
        info->y = int16_t(bounds.origin.y);
        info->width = uint16_t(bounds.size.width);
        info->height = uint16_t(bounds.size.height);
        info->width_in_millimeters = uint32_t(bounds.size.width / 4);
        info->height_in_millimeters = uint32_t(bounds.size.height / 4);
        if (takesOutput) {
            info->nOutput = 1;
            *reinterpret_cast<xcb_randr_output_t*>(info + 1) = output();
        }
        // Sent by hand: the library's request builder miscounts a monitor without outputs.
        struct {
            uint8_t major, minor;
            uint16_t length;
            xcb_window_t window;
        } header{0, XCB_RANDR_SET_MONITOR, 0, root_};
        iovec parts[4];
        parts[2] = {&header, sizeof header};
        parts[3] = {request.data(),
                    sizeof(xcb_randr_monitor_info_t) + info->nOutput * sizeof(xcb_randr_output_t)};
        xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
        own(xcb_request_check(connection_,
                              {xcb_send_request(connection_, XCB_REQUEST_CHECKED, parts + 2, &protocol)}));
    }

    // The server's one output shown in a mode of `width` × `height`, as a user picks another
    // resolution: its monitor changes size in place, under the same name. True once it did.
    bool setOutputSize(uint16_t width, uint16_t height) {
        auto resources = own(xcb_randr_get_screen_resources_current_reply(
            connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
        const xcb_randr_output_t out = output();
        if (!resources || out == XCB_NONE) return false;
        auto info = own(xcb_randr_get_output_info_reply(
            connection_, xcb_randr_get_output_info(connection_, out, resources->config_timestamp), nullptr));
        if (!info || info->crtc == XCB_NONE) return false;
        const std::string name = std::to_string(width) + "x" + std::to_string(height);
        xcb_randr_mode_info_t mode{};
        mode.width = width;
        mode.height = height;
        mode.htotal = width;
        mode.vtotal = height;
        mode.dot_clock = uint32_t(width) * height * 60;
        mode.name_len = uint16_t(name.size());
        auto created = own(xcb_randr_create_mode_reply(
            connection_, xcb_randr_create_mode(connection_, root_, mode, uint32_t(name.size()), name.c_str()),
            nullptr));
        if (!created) return false;
        xcb_randr_add_output_mode(connection_, out, created->mode);
        auto set = own(xcb_randr_set_crtc_config_reply(
            connection_,
            xcb_randr_set_crtc_config(connection_, info->crtc, XCB_CURRENT_TIME, resources->config_timestamp,
                                      0, 0, created->mode, XCB_RANDR_ROTATION_ROTATE_0, 1, &out),
            nullptr));
        if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) return false;
        own(xcb_request_check(connection_, xcb_randr_set_screen_size_checked(connection_, root_, width,
                                                                             height, width / 4, height / 4)));
        return true;
    }

    void deleteMonitor(const std::string& name) {
        own(xcb_request_check(connection_, xcb_randr_delete_monitor_checked(connection_, root_, atom(name))));
    }

  private:
    std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(xcb_window_t window) {
        return own(xcb_get_window_attributes_reply(connection_,
                                                   xcb_get_window_attributes(connection_, window), nullptr));
    }

    template <class Reply>
    static std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
        return {reply, &std::free};
    }

    bool start(int width, int height) {
        const char* base = std::getenv("QUORVANE_TEST_TMP");
        std::random_device random;
        scratch_ = std::filesystem::path(base ? base : "/tmp") / ("x11-" + std::to_string(random()));
        std::filesystem::create_directories(scratch_);
        return startServer(width, height) && connectClient();
    }

    // -displayfd lets the server choose a free display number and say it once it accepts clients.
    bool startServer(int width, int height) {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) return false;
        fcntl(pipeEnds[0], F_SETFD, FD_CLOEXEC);
        fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
        std::vector<std::string> arguments{"/usr/bin/Xvfb",
                                           "-displayfd",
                                           std::to_string(pipeEnds[1]),
                                           "-screen",
                                           "0",
                                           std::to_string(width) + "x" + std::to_string(height) + "x24",
                                           tcp_ ? "-listen" : "-nolisten",
                                           "tcp",
                                           "-noreset"};
        arguments.insert(arguments.end(), serverArguments_.begin(), serverArguments_.end());
        server_ = spawnChild(arguments, {.output = serverLog()});
        close(pipeEnds[1]);
        std::string number;
        bool said = false;
        const bool started = server_ > 0 && asTheyMoveOn(
                                                [&] {
                                                    char c;
                                                    while (!said && read(pipeEnds[0], &c, 1) == 1) {
                                                        if (c == '\n')
                                                            said = true;
                                                        else
                                                            number += c;
                                                    }
                                                    return said;
                                                },
                                                "Xvfb to say its display number", {}, true);
        close(pipeEnds[0]);
        if (!started || number.empty()) return false;
        display_ = ":" + number;
        return true;
    }

    bool connectClient() {
        connection_ = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) return false;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        ewmhReady_ = xcb_ewmh_init_atoms_replies(&ewmh_, xcb_ewmh_init_atoms(connection_, &ewmh_), nullptr);
        symbols_ = xcb_key_symbols_alloc(connection_);
        return ewmhReady_ && symbols_;
    }

    // A window manager with desktop keys runs through a script of the test's own, which it executes
    // again as it restarts in place (each of them executes the program it was started as): the second
    // time, the script waits until the test lets it go on.
    std::vector<std::string> restartable(std::vector<std::string> command) {
        if (!desktopKeys_) return command;
        const auto gate = scratch_ / "restart-gate", script = scratch_ / "window-manager";
        mkfifo(gate.c_str(), 0600);
        // The program runs under the script's name, which it executes again.
        std::ofstream(script) << "#!/bin/bash\n"
                              << "if [ -n \"$QUORVANE_TEST_RESTART\" ]; then read -r go <'" << gate.string()
                              << "'; fi\n"
                              << "export QUORVANE_TEST_RESTART=1\n"
                              << "exec -a \"$0\" '" << command[0] << "' \"$@\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        command[0] = script.string();
        return command;
    }

    // The restarted window manager, held by its script, goes on.
    bool letRestartedGoOn() {
        const auto gate = scratch_ / "restart-gate";
        int end = -1;
        // No reader yet: the script opens its end once the manager has executed it.
        if (!asTheyMoveOn([&] { return (end = open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
                          "the restarted window manager's script to wait at its gate"))
            return false;
        const bool written = write(end, "go\n", 3) == 3;
        close(end);
        return written;
    }

    // Asks the window manager to restart in place: 0 once asked, the pid of the asking command where
    // the manager answers it only once it runs again (i3), -1 when it could not be asked.
    pid_t askRestart() {
        auto ran = [](pid_t child) { return child > 0 && waitForChild(child, 20) == 0 ? 0 : -1; };
        switch (windowManagerKind_) {
            case Desktop::WindowManager::i3:
                return spawnChild({"/usr/bin/i3-msg", "-s", i3Socket_.string(), "restart"}, {.quiet = true});
            case Desktop::WindowManager::openbox:
                return ran(spawnChild({"/usr/bin/openbox", "--restart"},
                                      {.environment = windowManagerEnvironment(), .quiet = true}));
            case Desktop::WindowManager::herbstluftwm:
                return ran(spawnChild({"/usr/bin/herbstclient", "wmexec"},
                                      {.environment = windowManagerEnvironment(), .quiet = true}));
            case Desktop::WindowManager::icewm:
                return ran(spawnChild({"/usr/bin/icewm", "--restart"},
                                      {.environment = windowManagerEnvironment(), .quiet = true}));
            case Desktop::WindowManager::awesome:
            case Desktop::WindowManager::awesomeTiled:
                return kill(windowManager_, SIGHUP) == 0 ? 0 : -1;
            default:
                return -1;
        }
    }

    // With desktop keys, ready once it holds them.
    bool startWindowManager(Desktop::WindowManager windowManager) {
        windowManagerKind_ = windowManager;
        const DesktopKey key = desktopKeys().second;
        return launchWindowManager(windowManager) &&
               (!desktopKeys_ || asTheyMoveOn([&] { return keyTakenByAnother(key.key, key.mask); },
                                              "the window manager to hold its desktop keys"));
    }

    bool launchWindowManager(Desktop::WindowManager windowManager) {
        switch (windowManager) {
            case Desktop::WindowManager::openbox:
                return startWindowManager();
            case Desktop::WindowManager::i3:
                return startTilingWindowManager();
            case Desktop::WindowManager::xfwm4:
                return startXfwm4();
            case Desktop::WindowManager::awesome:
            case Desktop::WindowManager::awesomeTiled:
                return startAwesome(windowManager == Desktop::WindowManager::awesomeTiled);
            case Desktop::WindowManager::bspwm:
                return startBspwm();
            case Desktop::WindowManager::icewm:
                return startStockWindowManager(
                           restartable(replaced_ > 0 ? std::vector<std::string>{"/usr/bin/icewm", "--replace"}
                                                     : std::vector<std::string>{"/usr/bin/icewm"})) &&
                       replacedLeft() && windowManagerNamed();
            case Desktop::WindowManager::fluxbox:
                return startFluxbox();
            case Desktop::WindowManager::none:
                return true;
            case Desktop::WindowManager::herbstluftwm:
                return startHerbstluftwm();
            case Desktop::WindowManager::evilwm:
                return startNamedWindowManager({"/usr/bin/evilwm"}, true);
            case Desktop::WindowManager::fvwm:
                return startNamedWindowManager({"/usr/bin/fvwm"}, false) && hasDesktops(4) &&
                       fvwmPanelFilled();
            case Desktop::WindowManager::cwm:
                return startNamedWindowManager({"/usr/bin/cwm"}, false);
            case Desktop::WindowManager::dwm:
                return startNamedWindowManager({"/usr/bin/dwm"}, false);
        }
        return false;
    }

    // One tag in its stock layout; an autostart of its own that binds no keys and starts no panel.
    // It answers no request for frame extents. With desktop keys, two tags and their keys, bound as
    // its stock autostart binds them, again at each restart.
    bool startHerbstluftwm() {
        const auto autostart = scratch_ / "herbstluftwm-autostart";
        if (stockConfiguration_) return startStockHerbstluftwm(autostart);
        std::ofstream script(autostart);
        script << "#!/bin/sh\n";
        // Bindings go first, so that one taken out of the script goes as it runs again (a reload).
        if (desktopKeys_)
            script << "herbstclient keyunbind --all\n"
                   << "herbstclient rename default 1\n"
                   << "herbstclient add 2\n"
                   << "herbstclient keybind Mod1-1 use_index 0\n"
                   << "herbstclient keybind Mod1-2 use_index 1\n";
        script.close();
        std::filesystem::permissions(autostart, std::filesystem::perms::owner_all);
        windowManager_ =
            spawnWindowManager(restartable({"/usr/bin/herbstluftwm", "--autostart", autostart.string()}),
                               windowManagerEnvironment());
        // One killed leaves its names on the root, and the new one may name itself by a window of the
        // same number: it hears of its clients' windows once it redirects the root's.
        return windowManager_ > 0 && hasDesktops(desktopKeys_ ? 2 : 1) &&
               asTheyMoveOn([&] { return supportingCheck() != XCB_NONE && rootRedirected(); },
                            "the window manager to name itself on the root");
    }

    // Whether a client (the window manager) redirects the requests of the root's children.
    bool rootRedirected() {
        auto attributes = own(xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, root_), nullptr));
        return attributes && (attributes->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
    }

    bool startStockHerbstluftwm(const std::filesystem::path& autostart) {
        std::ifstream stock("/etc/xdg/herbstluftwm/autostart");
        std::ofstream script(autostart);
        for (std::string line; std::getline(stock, line);) {
            if (line.rfind("# find the panel", 0) == 0) break;
            script << line << "\n";
        }
        script.close();
        std::filesystem::permissions(autostart, std::filesystem::perms::owner_all);
        windowManager_ =
            spawnWindowManager(restartable({"/usr/bin/herbstluftwm", "--autostart", autostart.string()}),
                               windowManagerEnvironment());
        // Its hundred or so processes take tens of seconds on a loaded machine: ready once its last
        // binding (Alt+I) is there.
        const bool bound = windowManager_ > 0 &&
                           asItsConfigurationRuns([&] { return keyTakenByAnother(XK_i, XCB_MOD_MASK_1); });
        return windowManager_ > 0 && stock && bound && hasDesktops(9) &&
               asTheyMoveOn([&] { return keyTakenByAnother(XK_2, XCB_MOD_MASK_1); },
                            "the window manager to hold Alt+2");
    }

    // What a window manager writes is kept for a failure to show.
    pid_t spawnWindowManager(const std::vector<std::string>& command, std::vector<std::string> environment) {
        return spawnChild(command, {.environment = std::move(environment), .output = managerLog()});
    }

    std::vector<std::string> windowManagerEnvironment() const {
        const std::string home = scratch_.string();
        return {"DISPLAY=" + display_,    "HOME=" + home,          "XDG_CONFIG_HOME=" + home,
                "XDG_CACHE_HOME=" + home, "XDG_DATA_HOME=" + home, "XDG_RUNTIME_DIR=" + home,
                "NO_AT_BRIDGE=1"};
    }

    // The window manager that `--replace` replaced has left: what names itself and answers from then
    // on is the new one.
    bool replacedLeft() {
        if (replaced_ <= 0) return true;
        const pid_t replaced = std::exchange(replaced_, -1);
        strays_.note(replaced);
        // It is to end: its end is no failure.
        const std::vector<processes_moving_on::Watched> leaving{
            {replaced, "the window manager replaced", false}};
        auto selectionTaken = [&] {
            return asTheyMoveOn(
                [&] {
                    const xcb_window_t owner = selectionOwner("WM_S0");
                    return owner != XCB_NONE && owner != replacedOwner_;
                },
                "the new window manager to take the selection", leaving);
        };
        // It may sit on the loss of its selection, read but not handled, until its connection brings
        // something new.
        auto replacedEnded = [&] {
            return asTheyMoveOn(
                [&] {
                    wakeWindowManager();
                    return waitpid(replaced, nullptr, WNOHANG) == replaced;
                },
                "the window manager replaced to end", leaving);
        };
        if (auto whileNewHeld = std::exchange(whileNewHeld_, {})) {
            const bool taken = selectionTaken();
            kill(windowManager_, SIGSTOP);
            const bool left = taken && replacedEnded();
            if (!left) waitForChild(replaced, 0);
            const bool held = left && whileNewHeld();
            kill(windowManager_, SIGCONT);
            return held;
        }
        if (auto whileStays = std::exchange(whileReplacedStays_, {})) {
            const bool taken = selectionTaken();
            if (taken) whileStays();
            kill(replaced, SIGCONT);
            if (!taken) return false;
        }
        const bool left = replacedEnded();
        if (!left) waitForChild(replaced, 0);
        return left;
    }

    // The window manager named itself on the root, and answers clients.
    bool windowManagerNamed() {
        return asTheyMoveOn(
                   [&] {
                       const xcb_window_t check = supportingCheck();
                       return check != XCB_NONE && check != replacedCheck_;
                   },
                   "the window manager to name itself on the root") &&
               windowManagerAnswers();
    }

    // fvwm's stock configuration starts its panel and the modules the panel takes in (the pager, the
    // icon manager, the clock) as it starts: each of these maps a window of its own first, which the
    // manager lists and stacks over the windows there, until the panel reparents it. A loaded machine
    // shows them seconds after the manager named itself; a desktop is fvwm's once the panel holds all
    // three.
    bool fvwmPanelFilled() {
        return asTheyMoveOn(
            [&] {
                for (xcb_window_t window : clientList()) {
                    if (windowClass(window) != "FvwmButtons") continue;
                    auto tree =
                        own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
                    if (!tree) return false;
                    std::set<std::string> held;
                    const xcb_window_t* children = xcb_query_tree_children(tree.get());
                    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i)
                        held.insert(windowClass(children[i]));
                    return held.count("FvwmPager") && held.count("FvwmIconMan") && held.count("FvwmScript");
                }
                return false;
            },
            "fvwm's panel to hold its pager, icon manager and clock");
    }

    // Waits for `done` while the desktop's processes move on (testing/ProcessesMovingOn.h): the
    // window manager, the session bus, the test's clients and those given, with all they started.
    // The server counts by its moves only as it starts: later this client's own questions keep it
    // busy, and a server held back by the load holds back a process that waits for it, which it
    // does not hold for long. The first wait that gives up is the failure the server reports.
    bool asTheyMoveOn(const std::function<bool()>& done, const std::string& what,
                      std::vector<processes_moving_on::Watched> more = {}, bool serverMovesCount = false) {
        std::vector<processes_moving_on::Watched> watched{
            {server_, "the server", true, serverMovesCount, serverLog()}};
        if (windowManager_ > 0)
            watched.push_back({windowManager_, "the window manager", true, true, managerLog()});
        if (bus_ > 0) watched.push_back({bus_, "the session bus", true, true});
        for (pid_t client : clients_) watched.push_back({client, "a client", false, true});
        watched.insert(watched.end(), more.begin(), more.end());
        processes_moving_on::Wait wait(std::move(watched), pace_);
        if (wait.until(done, what)) return true;
        if (failure_.empty()) failure_ = wait.failure();
        return false;
    }

    // What the server and the window managers write, kept with the scratch directory.
    std::string serverLog() const { return (scratch_ / "server.log").string(); }
    std::string managerLog() const { return (scratch_ / "manager.log").string(); }

    xcb_window_t supportingCheck() {
        xcb_window_t check = XCB_NONE;
        xcb_ewmh_get_supporting_wm_check_reply(&ewmh_, xcb_ewmh_get_supporting_wm_check(&ewmh_, root_),
                                               &check, nullptr);
        return check;
    }

    // xfwm4 reads its settings through a session bus: one of the test's own, ended with it.
    bool startXfwm4() {
        const std::string bus = "unix:path=" + (scratch_ / "bus").string();
        if (bus_ <= 0)
            bus_ = spawnChild({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus},
                              {.quiet = true});
        if (bus_ <= 0 || !asTheyMoveOn([&] { return std::filesystem::exists(scratch_ / "bus"); },
                                       "the session bus to listen"))
            return false;
        auto environment = windowManagerEnvironment();
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
        std::vector<std::string> command{"/usr/bin/xfwm4", "--compositor=off", "--sm-client-disable"};
        if (replaced_ > 0) command.push_back("--replace");
        windowManager_ = spawnWindowManager(command, environment);
        return windowManager_ > 0 && replacedLeft() && windowManagerNamed();
    }

    bool setMonitors() {
        for (size_t i = 0; i < monitors_.size(); ++i)
            setMonitor(monitors_[i].name, monitors_[i].bounds, i == 0, i == 0);
        return true;
    }

    // Two tags, no bar, no key bindings but the desktop keys when asked for.
    bool startAwesome(bool tiled) {
        const auto config = scratch_ / "rc.lua";
        std::ofstream(config) << "local awful = require(\"awful\")\n"
                              << "require(\"awful.autofocus\")\n"
                              << "awful.layout.layouts = { awful.layout.suit."
                              << (tiled ? "tile" : "floating") << " }\n"
                              << "awful.screen.connect_for_each_screen(function(s)\n"
                              << "    awful.tag({ \"1\", \"2\" }, s, awful.layout.layouts[1])\n"
                              << "end)\n"
                              << (desktopKeys_ ? kAwesomeDesktopKeys : "") << awesomeConfiguration_ << "\n";
        windowManager_ = spawnWindowManager(restartable({"/usr/bin/awesome", "-c", config.string()}),
                                            windowManagerEnvironment());
        return windowManager_ > 0 && hasDesktops(2) && (!desktopKeys_ || awesomeStarted());
    }

    // For a window manager that answers no request for frame extents: ready once its configuration
    // has made its desktops.
    bool hasDesktops(uint32_t count) {
        return asTheyMoveOn(
            [&] {
                uint32_t desktops = 0;
                return xcb_ewmh_get_number_of_desktops_reply(
                           &ewmh_, xcb_ewmh_get_number_of_desktops(&ewmh_, 0), &desktops, nullptr) &&
                       desktops == count;
            },
            "the window manager to make " + std::to_string(count) + " desktops");
    }

    // As a user who never changed its settings runs it: what it finds in the empty home is the
    // package's own configuration.
    bool startStockWindowManager(std::vector<std::string> command) {
        windowManager_ = spawnWindowManager(std::move(command), windowManagerEnvironment());
        return windowManager_ > 0;
    }

    // Ready once it names itself on the root (and answers a request for frame extents, where it
    // answers them).
    bool startNamedWindowManager(std::vector<std::string> command, bool answersExtents) {
        return startStockWindowManager(std::move(command)) &&
               asTheyMoveOn(
                   [&] {
                       const xcb_window_t check = supportingCheck();
                       return check != XCB_NONE && check != replacedCheck_;
                   },
                   "the window manager to name itself on the root") &&
               (!answersExtents || windowManagerAnswers());
    }

    // Its stock style has a wallpaper setter paint the root, and where the machine has none a
    // message window pops up and takes the focus: the style's overlay leaves the root alone. It
    // leaves a request for frame extents unanswered; its stock four workspaces come once it has read
    // its configuration.
    bool startFluxbox() {
        std::filesystem::create_directories(scratch_ / ".fluxbox");
        std::ofstream(scratch_ / ".fluxbox" / "overlay") << "background: unset\n";
        // Its handler of SIGTERM may hang on a lock its own code held when the signal came.
        windowManagerStop_ = SIGKILL;
        return startStockWindowManager({"/usr/bin/fluxbox"}) && hasDesktops(4);
    }

    // Two desktops, its command socket in the scratch directory. bspwm reads the RandR outputs, not
    // the monitors: the test's monitors are given to it by hand, one desktop on each.
    bool startBspwm() {
        const auto config = scratch_ / "bspwmrc";
        std::ofstream rc(config);
        rc << "#!/bin/sh\n" << bspwmConfiguration_ << "\n";
        if (monitors_.empty()) rc << "bspc monitor -d 1 2\n";
        for (size_t i = 0; i < monitors_.size(); ++i) {
            const CGRect& b = monitors_[i].bounds;
            const std::string geometry =
                std::to_string(int(b.size.width)) + "x" + std::to_string(int(b.size.height)) + "+" +
                std::to_string(int(b.origin.x)) + "+" + std::to_string(int(b.origin.y));
            if (i == 0)
                rc << "bspc monitor -g " << geometry << " -n " << monitors_[i].name << "\n";
            else
                rc << "bspc wm -a " << monitors_[i].name << " " << geometry << "\n";
            rc << "bspc monitor " << monitors_[i].name << " -d " << i + 1 << "\n";
        }
        rc.close();
        std::filesystem::permissions(config, std::filesystem::perms::owner_all);
        auto environment = windowManagerEnvironment();
        environment.push_back("BSPWM_SOCKET=" + (scratch_ / "bspwm.sock").string());
        windowManager_ = spawnWindowManager({"/usr/bin/bspwm", "-c", config.string()}, environment);
        return windowManager_ > 0 && hasDesktops(2);
    }

    // A configuration of the test's own: no key bindings of the window manager's to collide with, but
    // the desktop keys when asked for.
    bool startWindowManager() {
        const auto config = scratch_ / "rc.xml";
        const std::string keys = desktopKeys_ ? R"(
    <keybind key="W-F1"><action name="GoToDesktop"><to>1</to></action></keybind>
    <keybind key="W-F2"><action name="GoToDesktop"><to>2</to></action></keybind>
  )"
                                              : "";
        std::ofstream(config) << R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <theme><name>Clearlooks</name></theme>
  <desktops><number>2</number><names><name>1</name><name>2</name></names></desktops>
  <keyboard>)" << keys << R"(</keyboard>
  <mouse></mouse>
</openbox_config>
)";
        const std::string home = scratch_.string();
        std::vector<std::string> command{"/usr/bin/openbox", "--sm-disable", "--config-file",
                                         config.string()};
        if (replaced_ > 0) command.push_back("--replace");
        windowManager_ = spawnWindowManager(restartable(command),
                                            {"DISPLAY=" + display_, "HOME=" + home, "XDG_CONFIG_HOME=" + home,
                                             "XDG_CACHE_HOME=" + home, "XDG_DATA_HOME=" + home});
        return windowManager_ > 0 && replacedLeft() && windowManagerNamed();
    }

    // A tiling window manager (i3) with no bar and no key bindings (but the desktop keys when asked
    // for), its command socket in the scratch directory. The first line says the configuration is of
    // i3's current form: one without it is taken for an old one, converted, and given a bar that
    // comes late and shrinks the tiles.
    bool startTilingWindowManager() {
        const auto config = scratch_ / "i3.config";
        i3Socket_ = scratch_ / "i3.sock";
        std::ofstream(config) << "# i3 config file (v4)\n"
                              << "ipc-socket " << i3Socket_.string() << "\n"
                              << "font pango:DejaVu Sans 8\n"
                              << "focus_follows_mouse no\n"
                              << (desktopKeys_ ? "bindsym Mod1+1 workspace 1\nbindsym Mod1+2 workspace 2\n"
                                               : "")
                              << i3Configuration_ << "\n";
        const std::string home = scratch_.string();
        windowManager_ = spawnWindowManager(
            restartable({"/usr/bin/i3", "-c", config.string()}),
            {"DISPLAY=" + display_, "HOME=" + home, "XDG_CONFIG_HOME=" + home, "XDG_CACHE_HOME=" + home,
             "XDG_DATA_HOME=" + home, "XDG_RUNTIME_DIR=" + home});
        if (windowManager_ <= 0) return false;
        return asTheyMoveOn(
            [&] { return supportingCheck() != XCB_NONE && std::filesystem::exists(i3Socket_); },
            "i3 to name itself on the root and open its command socket");
    }

    // The window manager names itself on the root before it has taken in the windows that exist
    // already, and may then frame one that a tray has meanwhile taken and shown, as if it were a
    // top-level window. It answers clients only once it is done: ask for a frame's extents.
    bool windowManagerAnswers() {
        const xcb_window_t probe = xcb_generate_id(connection_);
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, probe, root_, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_ewmh_request_frame_extents(&ewmh_, 0, probe);
        xcb_flush(connection_);
        const bool answered = asTheyMoveOn(
            [&] {
                xcb_ewmh_get_extents_reply_t extents;
                if (xcb_ewmh_get_frame_extents_reply(&ewmh_, xcb_ewmh_get_frame_extents(&ewmh_, probe),
                                                     &extents, nullptr))
                    return true;
                // One that had not yet chosen to hear of requests on the root (restarted, say) missed it.
                xcb_ewmh_request_frame_extents(&ewmh_, 0, probe);
                wakeWindowManager();
                return false;
            },
            "the window manager to answer a request for frame extents");
        xcb_destroy_window(connection_, probe);
        xcb_flush(connection_);
        return answered;
    }

    xcb_keycode_t keycode(xcb_keysym_t keysym) {
        auto codes = own(xcb_key_symbols_get_keycode(symbols_, keysym));
        return codes ? codes.get()[0] : 0;
    }

    void fake(uint8_t type, xcb_keysym_t keysym) {
        xcb_test_fake_input(connection_, type, keycode(keysym), XCB_CURRENT_TIME, root_, 0, 0, 0);
    }

    xcb_atom_t atom(const std::string& name) {
        auto reply = own(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(name.size()), name.c_str()), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    xcb_randr_output_t output() {
        auto resources = own(xcb_randr_get_screen_resources_current_reply(
            connection_, xcb_randr_get_screen_resources_current(connection_, root_), nullptr));
        if (!resources || resources->num_outputs == 0) return XCB_NONE;
        return xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
    }

    bool tcp_ = false;
    std::vector<pid_t> clients_;
    std::vector<std::string> serverArguments_;
    std::vector<Monitor> monitors_;
    std::string awesomeConfiguration_;
    std::string bspwmConfiguration_;
    std::string i3Configuration_;
    bool desktopKeys_ = false;
    bool stockConfiguration_ = false;
    Desktop::WindowManager windowManagerKind_ = Desktop::WindowManager::openbox;
    // awesome drops a key pressed before it has started up, keys bound or not: once it has, it says
    // so on the root.
    static constexpr const char* kAwesomeStarted = "_QUORVANE_TEST_STARTED";
    static constexpr const char* kAwesomeDesktopKeys =
        "local function show(index) return function() awful.screen.focused().tags[index]:view_only() end "
        "end\n"
        "root.keys(awful.util.table.join(awful.key({ \"Mod4\" }, \"1\", show(1)),\n"
        "                                awful.key({ \"Mod4\" }, \"2\", show(2))))\n"
        "awesome.register_xproperty(\"_QUORVANE_TEST_STARTED\", \"boolean\")\n"
        "awesome.connect_signal(\"startup\", function() awesome.set_xproperty(\"_QUORVANE_TEST_STARTED\", "
        "true) end)\n";

    // awesome, with desktop keys, has started up.
    bool awesomeStarted() {
        if (windowManagerKind_ != Desktop::WindowManager::awesome &&
            windowManagerKind_ != Desktop::WindowManager::awesomeTiled)
            return true;
        return asTheyMoveOn(
            [&] {
                auto reply =
                    own(xcb_get_property_reply(connection_,
                                               xcb_get_property(connection_, 0, root_, atom(kAwesomeStarted),
                                                                XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
                                               nullptr));
                return reply && reply->type != XCB_NONE;
            },
            "awesome to say it has started up");
    }
    std::filesystem::path i3Socket_;
    std::filesystem::path scratch_;
    pid_t server_ = -1;
    pid_t windowManager_ = -1;
    processes_moving_on::Strays strays_;  // what the window managers that ended started
    pid_t replaced_ = -1;                 // by the window manager starting now
    std::function<void()> whileReplacedStays_;
    std::function<bool()> whileNewHeld_;     // with the window manager starting now held
    xcb_window_t replacedOwner_ = XCB_NONE;  // of the selection, by the window manager replaced
    xcb_window_t replacedCheck_ = XCB_NONE;  // the window it named itself with
    int windowManagerStop_ = SIGTERM;
    pid_t bus_ = -1;
    std::string display_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE;
    xcb_ewmh_connection_t ewmh_{};
    bool ewmhReady_ = false;
    xcb_key_symbols_t* symbols_ = nullptr;
    bool ready_ = false;
    std::string failure_;
    processes_moving_on::Pace pace_;
};

// A window manager's name as a test parameter's.
inline std::string windowManagerName(X11TestServer::Desktop::WindowManager windowManager) {
    using WindowManager = X11TestServer::Desktop::WindowManager;
    switch (windowManager) {
        case WindowManager::i3:
            return "i3";
        case WindowManager::openbox:
            return "openbox";
        case WindowManager::herbstluftwm:
            return "herbstluftwm";
        case WindowManager::awesome:
            return "awesome";
        case WindowManager::awesomeTiled:
            return "awesomeTiled";
        case WindowManager::icewm:
            return "IceWM";
        case WindowManager::xfwm4:
            return "xfwm4";
        case WindowManager::fluxbox:
            return "fluxbox";
        case WindowManager::evilwm:
            return "evilwm";
        case WindowManager::fvwm:
            return "fvwm";
        case WindowManager::cwm:
            return "cwm";
        case WindowManager::dwm:
            return "dwm";
        case WindowManager::bspwm:
            return "bspwm";
        default:
            return "other";
    }
}

// Handles what the X server sent, turning the main loop, until `predicate` holds.
template <class Predicate>
bool handledUntil(Predicate&& predicate) {
    return eventually([&] {
        RunLoop::runUntilIdle();
        return predicate();
    });
}

// Once it returns, the server has carried out every request `connection` sent, and the connection
// has had every event the server sent it before.
inline void roundTrip(xcb_connection_t* connection) {
    std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

// The windows other clients asked the window manager to activate (_NET_ACTIVE_WINDOW requests go to
// every client that listens on the root), read on a connection of its own.
class ActivationRequests {
  public:
    explicit ActivationRequests(const X11TestServer& x11) : c_(xcb_connect(x11.display().c_str(), nullptr)) {
        if (xcb_connection_has_error(c_)) return;  // no server: the test fails on that
        const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root,
                                     XCB_CW_EVENT_MASK, &events);
        const char name[] = "_NET_ACTIVE_WINDOW";
        auto* atom = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, sizeof name - 1, name), nullptr);
        active_ = atom ? atom->atom : XCB_NONE;
        std::free(atom);
    }
    ~ActivationRequests() { xcb_disconnect(c_); }

    // Those asked since this was last called, oldest first, once `asker` (a connection that sent
    // them) and this one have had every event of their requests.
    std::vector<xcb_window_t> since(xcb_connection_t* asker) {
        std::free(xcb_get_input_focus_reply(asker, xcb_get_input_focus(asker), nullptr));
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
        std::vector<xcb_window_t> asked;
        while (auto* event = xcb_poll_for_event(c_)) {
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(event);
            if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE && message->type == active_)
                asked.push_back(message->window);
            std::free(event);
        }
        return asked;
    }

  private:
    xcb_connection_t* c_;
    xcb_atom_t active_ = XCB_NONE;
};

// A test on a real X server: `x11` is up and the stand-ins act on it for the length of the test.
// Subclasses that clean up more do so in their TearDown before calling this one's.
template <class Base = ::testing::Test>
class OnX11TestServer : public Base {
  protected:
    OnX11TestServer() = default;
    explicit OnX11TestServer(X11TestServer::Desktop desktop) : x11(std::move(desktop)) {}

    void SetUp() override {
        ASSERT_TRUE(x11.ready()) << x11.failure();
        std::string error;
        ASSERT_TRUE(X11Desktop::connect(x11.display(), nullptr, &error)) << error;
    }
    void TearDown() override {
        RunLoop::runUntilIdle();
        X11Desktop::disconnect();
    }

    X11TestServer x11;
};
