#include "platform/windowserver/X11Desktop.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SystemTrace.h"

struct X11Desktop::Atoms {
    xcb_ewmh_connection_t ewmh;
    std::map<std::string, xcb_atom_t> byName;
};

struct X11Desktop::IdentityRequests {
    xcb_get_property_cookie_t pid, windowClass, type, extents, state, iconic, hints, protocols;
    xcb_res_query_client_ids_cookie_t client;
};

namespace {
std::atomic<X11Desktop*> connected{nullptr};

// How long the requests of one press may wait for the window manager's answers in all before the
// press reads on: long enough for a busy window manager, short enough that one that never answers
// cannot stall the agent.
constexpr auto kWindowManagerPatience = std::chrono::seconds(1);

// How long a request left unanswered by its wait may still be answered: a window manager that fell
// behind a press catches up within a few of its patiences, or never does.
constexpr auto kLateAnswer = std::chrono::seconds(5);

// How long after a notice that shows the window neither where asked nor where it stood no further
// one must come before it is taken as the answer.
constexpr auto kWindowManagerQuiet = std::chrono::milliseconds(200);

// Waits for the window manager kept for tests to read: far more than one press makes.
constexpr size_t kWaitsKept = 64;

// Activations asked for and not yet seen carried out: far more than a window manager falls behind.
constexpr size_t kActivationsKept = 64;

// Enough 32-bit units of WM_CLASS for any name a person reads; a longer one is cut.
constexpr uint32_t kWindowClassWords = 2048;

template <class Reply>
using Owned = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
Owned<Reply> own(Reply* reply) {
    return Owned<Reply>(reply, &std::free);
}

// The class part of WM_CLASS ("instance\0class\0"), read within the property's own bytes: any
// client may set it, with or without its terminating NULs.
std::string classOf(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->format != 8) return {};
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply));
    const std::string_view value(bytes, static_cast<size_t>(xcb_get_property_value_length(reply)));
    const size_t instanceEnd = value.find('\0');
    if (instanceEnd == std::string_view::npos) return {};
    const std::string_view rest = value.substr(instanceEnd + 1);
    return std::string(rest.substr(0, rest.find('\0')));
}

bool hasAtom(const xcb_ewmh_get_atoms_reply_t& atoms, xcb_atom_t atom) {
    return std::find(atoms.atoms, atoms.atoms + atoms.atoms_len, atom) != atoms.atoms + atoms.atoms_len;
}

// Keys of X clients whose process is not known: far above any process id Linux gives out (2^22 at
// most), so that no key is taken for a process, nor a process for a key.
constexpr pid_t kX11ClientKeys = 0x40000000;

CGRect intersection(const CGRect& a, const CGRect& b) {
    const CGFloat x1 = std::max(a.minX(), b.minX()), y1 = std::max(a.minY(), b.minY());
    const CGFloat x2 = std::min(a.maxX(), b.maxX()), y2 = std::min(a.maxY(), b.maxY());
    if (x2 <= x1 || y2 <= y1) return a;
    return {x1, y1, x2 - x1, y2 - y1};
}

// The pid the X server knows for the client that made a window, when that client is local; 0 else.
pid_t localClientPid(xcb_connection_t* connection, xcb_res_query_client_ids_cookie_t cookie) {
    auto reply = own(xcb_res_query_client_ids_reply(connection, cookie, nullptr));
    if (!reply) return 0;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem;
         xcb_res_client_id_value_next(&ids)) {
        if (!(ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) ||
            xcb_res_client_id_value_value_length(ids.data) < 1)
            continue;
        return static_cast<pid_t>(*xcb_res_client_id_value_value(ids.data));
    }
    return 0;
}

// Every client window belongs to some application: the process it names in _NET_WM_PID, else the
// local process the server knows for its client, else one application per X client (a client on
// another host), keyed by the part of the window's id that the server gave that client.
pid_t owner(xcb_connection_t* connection, xcb_window_t id, pid_t named, pid_t clientPid) {
    if (named > 0) return named;
    if (clientPid > 0) return clientPid;
    const uint32_t mask = xcb_get_setup(connection)->resource_id_mask;
    return kX11ClientKeys + pid_t((id & ~mask) >> std::popcount(mask));
}

// How far the window manager shifts a requested position for the client's win_gravity: the
// reference point of the frame lands where the same point of the undecorated window would be.
CGFloat gravityShift(uint32_t gravity, bool horizontal, int32_t before, int32_t after) {
    if (gravity == XCB_GRAVITY_STATIC) return before;
    if (gravity < XCB_GRAVITY_NORTH_WEST || gravity > XCB_GRAVITY_SOUTH_EAST) return 0;
    const uint32_t place = horizontal ? (gravity - 1) % 3 : (gravity - 1) / 3;  // 0 start, 1 centre, 2 end
    return place * (before + after) / 2.0;
}
}  // namespace

bool X11Desktop::connect(const std::string& displayName, std::function<void()> connectionLost,
                         std::string* error) {
    int screenNumber = 0;
    xcb_connection_t* connection =
        xcb_connect(displayName.empty() ? nullptr : displayName.c_str(), &screenNumber);
    if (xcb_connection_has_error(connection)) {
        xcb_disconnect(connection);
        if (error) *error = "cannot connect to the X11 display";
        return false;
    }
    disconnect();
    auto* desktop = new X11Desktop(connection, screenNumber, std::move(connectionLost));
    const char* fromEnvironment = std::getenv("DISPLAY");
    desktop->displayName_ = !displayName.empty() ? displayName : fromEnvironment ? fromEnvironment : "";
    connected.store(desktop);
    return true;
}

void X11Desktop::disconnect() {
    delete connected.exchange(nullptr);
}

X11Desktop* X11Desktop::current() {
    return connected.load();
}

X11Desktop::X11Desktop(xcb_connection_t* connection, int screenNumber, std::function<void()> connectionLost)
    : connection_(connection),
      screenNumber_(screenNumber),
      atoms_(std::make_unique<Atoms>()),
      connectionLost_(std::move(connectionLost)) {
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screenNumber_ && screens.rem; ++i) xcb_screen_next(&screens);
    root_ = screens.data->root;
    // Each reply awaited alone would cost a wait for the server, which a loaded machine makes long:
    // the atoms the backends use and the extensions they query go out with the window manager's
    // atoms, and their answers come back together.
    const std::string screen = std::to_string(screenNumber_);
    const std::string names[] = {"WM_TAKE_FOCUS",
                                 "WM_PROTOCOLS",
                                 "WM_DELETE_WINDOW",
                                 "_NET_WM_PID",
                                 "_NET_WM_PING",
                                 "_NET_WM_WINDOW_TYPE",
                                 "_NET_WM_WINDOW_TYPE_DIALOG",
                                 "_NET_WM_WINDOW_TYPE_NORMAL",
                                 "_NET_WM_CM_S" + screen,
                                 "_NET_SYSTEM_TRAY_S" + screen,
                                 "_NET_SYSTEM_TRAY_OPCODE",
                                 "_NET_SYSTEM_TRAY_VISUAL",
                                 "MANAGER",
                                 "_XEMBED_INFO",
                                 "WM_STATE"};
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const auto& name : names)
        cookies.push_back(xcb_intern_atom(connection_, 0, uint16_t(name.size()), name.c_str()));
    xcb_prefetch_extension_data(connection_, &xcb_randr_id);
    xcb_prefetch_extension_data(connection_, &xcb_shm_id);
    xcb_ewmh_init_atoms_replies(&atoms_->ewmh, xcb_ewmh_init_atoms(connection_, &atoms_->ewmh), nullptr);
    for (size_t i = 0; i < cookies.size(); ++i)
        if (auto reply = own(xcb_intern_atom_reply(connection_, cookies[i], nullptr)))
            atoms_->byName[names[i]] = reply->atom;

    // Property changes bring the work area that a panel started later reserves.
    selectEvents(root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE);
    const auto* randr = xcb_get_extension_data(connection_, &xcb_randr_id);
    std::optional<unsigned> randrVersion;
    if (randr && randr->present) {
        randrVersion = xcb_randr_query_version(connection_, 1, 5).sequence;
        randrEventBase_ = randr->first_event;
        xcb_randr_select_input(connection_, root_,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    }
    refreshScreens(randrVersion);
    xcb_flush(connection_);
    source_ = RunLoop::addSource(xcb_get_file_descriptor(connection_), [this] { readEvents(); });
}

xcb_atom_t X11Desktop::atom(const std::string& name) {
    auto& known = atoms_->byName[name];
    if (known != XCB_NONE) return known;
    auto reply = own(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, uint16_t(name.size()), name.c_str()), nullptr));
    return known = reply ? reply->atom : XCB_NONE;
}

int X11Desktop::screenNumber() const {
    int number = 0;
    for (auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
         screens.rem && screens.data->root != root_; xcb_screen_next(&screens))
        ++number;
    return number;
}

X11Desktop::~X11Desktop() {
    extensions_.clear();
    if (source_) RunLoop::removeSource(source_);
    for (auto* event : pending_) std::free(event);
    xcb_ewmh_connection_wipe(&atoms_->ewmh);
    xcb_disconnect(connection_);
}

xcb_void_cookie_t X11Desktop::selectEvents(xcb_window_t window, uint32_t events, bool checked) {
    uint32_t selected = selected_[window] |= events;
    for (auto it = needed_.lower_bound({window, 0}); it != needed_.end() && it->first.first == window; ++it)
        selected |= it->first.second;
    return checked ? xcb_change_window_attributes_checked(connection_, window, XCB_CW_EVENT_MASK, &selected)
                   : xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &selected);
}

void X11Desktop::selectEventsWhileNeeded(xcb_window_t window, uint32_t events) {
    for (uint32_t event = 1; event != 0; event <<= 1)
        if (events & event) ++needed_[{window, event}];
    selectEvents(window, 0);
}

void X11Desktop::deselectEvents(xcb_window_t window, uint32_t events) {
    for (uint32_t event = 1; event != 0; event <<= 1) {
        auto need = needed_.find({window, event});
        if ((events & event) && need != needed_.end() && --need->second == 0) needed_.erase(need);
    }
    selectEvents(window, 0);
}

uint64_t X11Desktop::addEventHandler(EventHandler handler) {
    const uint64_t token = nextToken_++;
    handlers_.emplace(token, std::make_shared<EventHandler>(std::move(handler)));
    return token;
}

void X11Desktop::removeEventHandler(uint64_t token) {
    handlers_.erase(token);
}

uint64_t X11Desktop::addScreenObserver(std::function<void()> observer) {
    const uint64_t token = nextToken_++;
    screenObservers_.emplace(token, std::make_shared<std::function<void()>>(std::move(observer)));
    return token;
}

void X11Desktop::removeScreenObserver(uint64_t token) {
    screenObservers_.erase(token);
}

uint64_t X11Desktop::addBatchEndHandler(std::function<void()> handler) {
    const uint64_t token = nextToken_++;
    batchEndHandlers_.emplace(token, std::make_shared<std::function<void()>>(std::move(handler)));
    return token;
}

void X11Desktop::removeBatchEndHandler(uint64_t token) {
    batchEndHandlers_.erase(token);
}

std::vector<const xcb_generic_event_t*> coalescePointerMotion(
    const std::vector<const xcb_generic_event_t*>& batch) {
    auto type = [](const xcb_generic_event_t* event) { return event->response_type & 0x7F; };
    auto isInput = [&](const xcb_generic_event_t* event) {
        switch (type(event)) {
            case XCB_KEY_PRESS:
            case XCB_KEY_RELEASE:
            case XCB_BUTTON_PRESS:
            case XCB_BUTTON_RELEASE:
            case XCB_MOTION_NOTIFY:
            case XCB_ENTER_NOTIFY:
            case XCB_LEAVE_NOTIFY:
                return true;
            default:
                return false;
        }
    };
    std::vector<const xcb_generic_event_t*> kept;
    for (size_t i = 0; i < batch.size(); ++i) {
        const auto* event = batch[i];
        if (type(event) == XCB_MOTION_NOTIFY) {
            const auto window = reinterpret_cast<const xcb_motion_notify_event_t*>(event)->event;
            // The next input event decides: another motion of the window makes this one stale.
            auto next = std::find_if(batch.begin() + long(i) + 1, batch.end(), isInput);
            if (next != batch.end() && type(*next) == XCB_MOTION_NOTIFY &&
                reinterpret_cast<const xcb_motion_notify_event_t*>(*next)->event == window)
                continue;
        }
        kept.push_back(event);
    }
    return kept;
}

// What a wait set aside comes first, then what the connection has: all of that is one batch. What
// came meanwhile (the handlers may wait for answers) makes the next.
void X11Desktop::readEvents() {
    for (;;) {
        std::vector<std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>> batch;
        for (auto* event : pending_) batch.emplace_back(event, &std::free);
        pending_.clear();
        // What was set aside has been taken into account already.
        while (auto* event = xcb_poll_for_event(connection_)) {
            forgetOnChange(*event);
            if ((event->response_type & 0x7F) == XCB_CONFIGURE_NOTIFY)
                noteLateAnswer(*reinterpret_cast<xcb_configure_notify_event_t*>(event), std::nullopt);
            batch.emplace_back(event, &std::free);
        }
        if (batch.empty()) break;
        std::vector<const xcb_generic_event_t*> events;
        for (const auto& event : batch) events.push_back(event.get());
        for (const auto* event : coalescePointerMotion(events)) handle(*event);
        std::vector<std::shared_ptr<std::function<void()>>> handlers;
        for (const auto& [token, handler] : batchEndHandlers_) handlers.push_back(handler);
        for (const auto& handler : handlers) (*handler)();
    }
    // What the handlers asked of the server (the keyboard focus, say) goes now, not with whatever
    // request happens to come next.
    xcb_flush(connection_);
    if (source_ && xcb_connection_has_error(connection_)) {
        RunLoop::removeSource(source_);
        source_ = 0;
        if (connectionLost_) connectionLost_();
    }
}

void X11Desktop::handle(const xcb_generic_event_t& event) {
    const uint8_t type = event.response_type & 0x7F;
    const bool rootConfigured = type == XCB_CONFIGURE_NOTIFY &&
                                reinterpret_cast<const xcb_configure_notify_event_t&>(event).window == root_;
    const bool randrChanged = randrEventBase_ && (type == randrEventBase_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                                  type == randrEventBase_ + XCB_RANDR_NOTIFY);
    const bool workAreaChanged =
        type == XCB_PROPERTY_NOTIFY &&
        reinterpret_cast<const xcb_property_notify_event_t&>(event).window == root_ &&
        reinterpret_cast<const xcb_property_notify_event_t&>(event).atom == atoms_->ewmh._NET_WORKAREA;
    if (rootConfigured || randrChanged || workAreaChanged) {
        auto before = screens_;
        refreshScreens();
        const bool changed = !std::equal(before.begin(), before.end(), screens_.begin(), screens_.end(),
                                         [](const X11Screen& a, const X11Screen& b) {
                                             return a.id == b.id && CGRectEqualToRect(a.bounds, b.bounds);
                                         });
        if (changed) {
            std::vector<std::shared_ptr<std::function<void()>>> observers;
            for (const auto& [token, observer] : screenObservers_) observers.push_back(observer);
            for (const auto& observer : observers) (*observer)();
        }
    }
    std::vector<std::shared_ptr<EventHandler>> handlers;
    for (const auto& [token, handler] : handlers_) handlers.push_back(handler);
    for (const auto& handler : handlers) (*handler)(event);
}

void X11Desktop::refreshScreens(std::optional<unsigned> randrVersion) {
    // Every question goes out before the first answer is awaited. While the server has yet to say
    // which RandR it speaks, the monitors are asked for all the same: one too old answers with an
    // error, which is dropped.
    std::optional<xcb_randr_get_monitors_cookie_t> monitors;
    if (hasMonitors_ || randrVersion) monitors = xcb_randr_get_monitors(connection_, root_, 1);
    const auto desktopCookie = xcb_ewmh_get_current_desktop(&atoms_->ewmh, screenNumber_);
    const auto workareaCookie = xcb_ewmh_get_workarea(&atoms_->ewmh, screenNumber_);
    if (randrVersion) {
        auto version = own(xcb_randr_query_version_reply(
            connection_, xcb_randr_query_version_cookie_t{*randrVersion}, nullptr));
        hasMonitors_ = version && (version->major_version > 1 || version->minor_version >= 5);
    }
    std::vector<X11Screen> found;
    if (monitors) {
        xcb_generic_error_t* error = nullptr;
        auto reply = own(xcb_randr_get_monitors_reply(connection_, *monitors, &error));
        std::free(error);
        if (!hasMonitors_) reply.reset();
        for (auto it = reply ? xcb_randr_get_monitors_monitors_iterator(reply.get())
                             : xcb_randr_monitor_info_iterator_t{};
             it.rem; xcb_randr_monitor_info_next(&it)) {
            X11Screen screen{
                it.data->name,
                {CGFloat(it.data->x), CGFloat(it.data->y), CGFloat(it.data->width), CGFloat(it.data->height)},
                {}};
            if (it.data->primary)
                found.insert(found.begin(), screen);
            else
                found.push_back(screen);
        }
    }
    if (found.empty()) {
        auto geometry =
            own(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr));
        if (geometry)
            found.push_back({root_, {0, 0, CGFloat(geometry->width), CGFloat(geometry->height)}, {}});
    }
    // The work area is the part of the root that docks and panels leave, on the current desktop.
    std::optional<CGRect> workArea;
    uint32_t desktop = 0;
    xcb_ewmh_get_current_desktop_reply(&atoms_->ewmh, desktopCookie, &desktop, nullptr);
    xcb_ewmh_get_workarea_reply_t areas;
    if (xcb_ewmh_get_workarea_reply(&atoms_->ewmh, workareaCookie, &areas, nullptr)) {
        if (desktop < areas.workarea_len) {
            const auto& area = areas.workarea[desktop];
            workArea = CGRect{CGFloat(area.x), CGFloat(area.y), CGFloat(area.width), CGFloat(area.height)};
        }
        xcb_ewmh_get_workarea_reply_wipe(&areas);
    }
    const CGPoint primary = found.empty() ? CGPoint{} : found.front().bounds.origin;
    for (auto& screen : found) {
        screen.visibleBounds = workArea ? intersection(screen.bounds, *workArea) : screen.bounds;
        screen.bounds.origin = {screen.bounds.origin.x - primary.x, screen.bounds.origin.y - primary.y};
        screen.visibleBounds.origin = {screen.visibleBounds.origin.x - primary.x,
                                       screen.visibleBounds.origin.y - primary.y};
    }
    rootOrigin_ = primary;
    screens_ = std::move(found);
}

CGPoint X11Desktop::origin() const {
    return rootOrigin_;
}

const X11Desktop::Picture& X11Desktop::picture(bool ordered) {
    const uint64_t pass = RunLoop::currentPass();
    if (!picture_ || !pass || picture_->pass != pass || (ordered && !picture_->ordered))
        picture_ = takePicture();
    return *picture_;
}

struct X11Desktop::KeptListsRequests {
    bool asked = false;
    xcb_get_property_cookie_t check, supported;
};

// Asked with the lists themselves: what a window manager says it keeps is read again only once it
// changed.
X11Desktop::KeptListsRequests X11Desktop::askKeptLists() {
    if (keptLists_) return {};
    auto& ewmh = atoms_->ewmh;
    return {true, xcb_ewmh_get_supporting_wm_check(&ewmh, root_),
            xcb_ewmh_get_supported(&ewmh, screenNumber_)};
}

// A window manager that ended (a crash, or one replaced by another in the same session) leaves its
// properties on the root: a stacking list there is trusted only while the manager that names itself
// now says it keeps one. Its check window is watched before it is read, so that its end after the
// read is heard of.
X11Desktop::KeptLists X11Desktop::readKeptLists(const KeptListsRequests& requests) {
    if (!requests.asked) return *keptLists_;
    auto& ewmh = atoms_->ewmh;
    KeptLists kept;
    xcb_window_t check = XCB_NONE;
    const bool named = xcb_ewmh_get_supporting_wm_check_reply(&ewmh, requests.check, &check, nullptr);
    xcb_ewmh_get_atoms_reply_t supported;
    const bool says = xcb_ewmh_get_supported_reply(&ewmh, requests.supported, &supported, nullptr);
    if (says) {
        kept.stacking = hasAtom(supported, ewmh._NET_CLIENT_LIST_STACKING);
        kept.clients = hasAtom(supported, ewmh._NET_CLIENT_LIST);
        xcb_ewmh_get_atoms_reply_wipe(&supported);
    }
    if (named && check != XCB_NONE) {
        const auto watch = selectEvents(check, XCB_EVENT_MASK_STRUCTURE_NOTIFY, true);
        const auto itself = xcb_ewmh_get_supporting_wm_check(&ewmh, check);
        xcb_window_t itsCheck = XCB_NONE;
        const bool gone = own(xcb_request_check(connection_, watch)) != nullptr;
        const bool live =
            xcb_ewmh_get_supporting_wm_check_reply(&ewmh, itself, &itsCheck, nullptr) && itsCheck == check;
        if (gone) selected_.erase(check);
        // A check naming no live window is what an ended manager left: none of its lists holds.
        if (!live) kept.stacking = kept.clients = false;
        if (!gone) kept.check = check;
    } else {
        kept = KeptLists{};  // no manager names itself: whatever list there is
    }
    keptLists_ = kept;
    return kept;
}

void X11Desktop::forgetKeptListsOnChange(const xcb_generic_event_t& event) {
    if (!keptLists_) return;
    const uint8_t type = event.response_type & 0x7F;
    if (type == XCB_PROPERTY_NOTIFY) {
        const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if (change.window == root_ && (change.atom == atoms_->ewmh._NET_SUPPORTING_WM_CHECK ||
                                       change.atom == atoms_->ewmh._NET_SUPPORTED))
            keptLists_.reset();
    } else if (type == XCB_DESTROY_NOTIFY) {
        if (reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window == keptLists_->check)
            keptLists_.reset();
    }
}

// Two round trips: the client list, then everything about every window in it (and one more when the
// window manager's check window is to be read again).
X11Desktop::Picture X11Desktop::takePicture() {
    auto& ewmh = atoms_->ewmh;
    const KeptListsRequests keptRequests = askKeptLists();
    const bool askAll = !keptLists_;
    std::optional<xcb_get_property_cookie_t> stackingCookie, clientsCookie;
    if (askAll || keptLists_->stacking)
        stackingCookie = xcb_ewmh_get_client_list_stacking(&ewmh, screenNumber_);
    if (askAll || keptLists_->clients) clientsCookie = xcb_ewmh_get_client_list(&ewmh, screenNumber_);
    const auto activeCookie = xcb_ewmh_get_active_window(&ewmh, screenNumber_);
    const KeptLists kept = readKeptLists(keptRequests);
    std::vector<xcb_window_t> ids;
    xcb_ewmh_get_windows_reply_t list;
    if (stackingCookie) {
        if (xcb_ewmh_get_client_list_stacking_reply(&ewmh, *stackingCookie, &list, nullptr)) {
            if (kept.stacking) ids.assign(list.windows, list.windows + list.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&list);
        } else {
            stackingCookie.reset();
        }
    }
    // A window manager that keeps no stacking list (a tiling one) lists its clients in the order
    // they came, taken as bottom to top: the active window and this process's raises do the rest.
    if (clientsCookie) {
        if (xcb_ewmh_get_client_list_reply(&ewmh, *clientsCookie, &list, nullptr)) {
            if (kept.clients && !(stackingCookie && kept.stacking))
                ids.assign(list.windows, list.windows + list.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&list);
        }
    }
    std::reverse(ids.begin(), ids.end());  // the window manager lists them bottom to top
    Picture picture;
    if (!xcb_ewmh_get_active_window_reply(&ewmh, activeCookie, &picture.active, nullptr))
        picture.active = XCB_NONE;
    // Every notice of a change made before the lists were sent has come with them: the ones not yet
    // handed on say which windows' identities and places are stale, and whether the active window
    // was set since the last read.
    while (auto* event = xcb_poll_for_queued_event(connection_)) setAside(event);

    std::vector<xcb_window_t> listed = ids;
    std::sort(listed.begin(), listed.end());
    // Most presses only restack the same windows: what is kept of each is then all still wanted.
    if (listed != listed_) {
        forgetUnlisted(listed);
        listed_ = listed;
        // A window that went is not brought forward again by a new window given its number.
        std::erase_if(broughtFront_,
                      [&](xcb_window_t id) { return !std::binary_search(listed.begin(), listed.end(), id); });
    }
    orderBroughtFront(ids, listed, picture.active, activeSet_.takeBefore(activeCookie.sequence));
    std::vector<xcb_window_t> ordered;
    for (xcb_window_t id : broughtFront_)
        if (std::binary_search(listed.begin(), listed.end(), id)) ordered.push_back(id);
    std::vector<xcb_window_t> brought = broughtFront_;
    std::sort(brought.begin(), brought.end());
    for (xcb_window_t id : ids)
        if (!std::binary_search(brought.begin(), brought.end(), id)) ordered.push_back(id);
    picture.windows = describe(ordered, true);
    picture.at.reserve(picture.windows.size());
    for (size_t i = 0; i < picture.windows.size(); ++i) picture.at.emplace_back(picture.windows[i].id, i);
    std::sort(picture.at.begin(), picture.at.end());
    picture.pass = RunLoop::currentPass();
    return picture;
}

void X11Desktop::forgetUnlisted(const std::vector<xcb_window_t>& listed) {
    auto unlisted = [&](xcb_window_t id) { return !std::binary_search(listed.begin(), listed.end(), id); };
    std::erase_if(identities_, [&](const auto& entry) { return unlisted(entry.first); });
    std::erase_if(watched_, unlisted);
    std::erase_if(unanswered_, [&](const auto& entry) { return unlisted(entry.first); });
    std::vector<xcb_window_t> gone;
    for (const auto& [id, placement] : placements_)
        if (unlisted(id)) gone.push_back(id);
    for (xcb_window_t id : gone) forgetPlacement(id);
}

// What comes first is what was brought forward last: by this process, or by someone else (the user,
// a pager, the window manager itself). A window manager that takes its time carries out what this
// process asked for (a raise, an activation) after the process asked for more, and a stacking one
// keeps a dialog over the window a press brought: neither is anyone bringing a window forward, and
// the windows this process brought keep their order in front. A window made active that this
// process did not ask for was brought by someone else, and comes first whatever the window manager
// stacks over it; a stacking list in which other windows than those brought moved or came says
// that someone brought another, and gives the order again.
void X11Desktop::orderBroughtFront(const std::vector<xcb_window_t>& ids,
                                   const std::vector<xcb_window_t>& listed, xcb_window_t active,
                                   bool activeSet) {
    const bool stackingChanged = ids != stacking_;
    // Set to another window and back since the last read is a change as well: the user went back to
    // the window this process had moved on from.
    const Activation activation =
        active != lastActive_ || activeSet ? activationOf(active) : Activation::none;
    if (stackingChanged && (activation == Activation::other || !onlyBroughtFrontMoved(ids, listed)))
        broughtFront_.clear();
    // A window manager that keeps one stacking order whatever has the focus says by the active window
    // alone that the one this process asked for came forward.
    if (activation == Activation::other || (activation == Activation::asked && !stackingChanged))
        broughtFront(active);
    stacking_ = ids;
    lastActive_ = active;
}

// Activations are carried out in the order they were asked for: the window made active is the
// earliest activation of it still to be carried out (a cycle asks for the same window again), those
// asked before it are done with, and it is late while others were asked after it. The latest one
// asked for is where the process put the front already.
X11Desktop::Activation X11Desktop::activationOf(xcb_window_t active) {
    if (active == XCB_NONE) return Activation::none;  // the focus on its way from one window to another
    auto found = std::find(activationsAsked_.begin(), activationsAsked_.end(), active);
    if (found == activationsAsked_.end()) return Activation::other;
    const bool late = found + 1 != activationsAsked_.end();
    activationsAsked_.erase(activationsAsked_.begin(), found + 1);
    return late ? Activation::late : Activation::asked;
}

// The windows this process did not bring forward are in the same order as before, none of them new:
// a window that went is no change.
bool X11Desktop::onlyBroughtFrontMoved(const std::vector<xcb_window_t>& ids,
                                       const std::vector<xcb_window_t>& listed) const {
    std::vector<xcb_window_t> brought = broughtFront_;
    std::sort(brought.begin(), brought.end());
    auto others = [&](const std::vector<xcb_window_t>& list) {
        std::vector<xcb_window_t> out;
        for (xcb_window_t id : list)
            if (!std::binary_search(brought.begin(), brought.end(), id) &&
                std::binary_search(listed.begin(), listed.end(), id))
                out.push_back(id);
        return out;
    };
    return others(stacking_) == others(ids);
}

void X11Desktop::broughtFront(xcb_window_t id) {
    std::erase(broughtFront_, id);
    broughtFront_.insert(broughtFront_.begin(), id);
}

std::optional<size_t> X11Desktop::indexOf(const Picture& picture, xcb_window_t id) {
    auto found =
        std::lower_bound(picture.at.begin(), picture.at.end(), std::pair<xcb_window_t, size_t>{id, 0});
    if (found == picture.at.end() || found->first != id) return std::nullopt;
    return found->second;
}

const std::vector<X11Window>& X11Desktop::windowsFrontToBack() {
    return picture(true).windows;
}

std::optional<X11Window> X11Desktop::window(xcb_window_t id) {
    const Picture& p = picture(false);
    const auto found = indexOf(p, id);
    if (!found) return std::nullopt;
    return p.windows[*found];
}

bool X11Desktop::hasApplication(pid_t pid) {
    if (pid <= 0) return false;
    const auto& windows = picture(false).windows;
    return std::any_of(windows.begin(), windows.end(), [&](const X11Window& w) { return w.pid == pid; });
}

std::optional<pid_t> X11Desktop::frontmostApplication() {
    const Picture& p = picture(true);
    const auto active = indexOf(p, p.active);
    const auto raised = indexOf(p, raised_);
    auto front = active;
    if (raised && (!active || *raised < *active)) front = raised;
    if (!front || p.windows[*front].pid <= 0) return std::nullopt;
    return p.windows[*front].pid;
}

pid_t X11Desktop::clientProcessOf(xcb_window_t window) {
    const auto* resources = xcb_get_extension_data(connection_, &xcb_res_id);
    if (!resources || !resources->present) return 0;
    xcb_res_client_id_spec_t client{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    return localClientPid(connection_, xcb_res_query_client_ids(connection_, 1, &client));
}

// Every request goes out before the first reply is awaited: one round trip for what is not known
// yet, and none when everything is.
std::vector<X11Window> X11Desktop::describe(const std::vector<xcb_window_t>& ids, bool reuse) {
    auto& ewmh = atoms_->ewmh;
    const auto* resources = xcb_get_extension_data(connection_, &xcb_res_id);
    const bool knowsClients = resources && resources->present;
    std::vector<std::optional<IdentityRequests>> identities(ids.size());  // none: known already
    std::vector<std::optional<xcb_void_cookie_t>> selections(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        const xcb_window_t id = ids[i];
        const bool own = isOwnWindow(id);
        if (!identities_.count(id)) {
            // Watched before its properties are read: a change after the read is then heard of. The
            // agent's own windows keep the events their views asked for, and are read each time.
            if (!own && !watched_.count(id))
                selections[i] =
                    selectEvents(id, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY, true);
            xcb_res_client_id_spec_t client{id, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
            identities[i] = IdentityRequests{
                xcb_ewmh_get_wm_pid(&ewmh, id),
                xcb_get_property(connection_, 0, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0,
                                 kWindowClassWords),
                xcb_ewmh_get_wm_window_type(&ewmh, id),
                xcb_ewmh_get_frame_extents(&ewmh, id),
                xcb_ewmh_get_wm_state(&ewmh, id),
                xcb_get_property(connection_, 0, id, atom("WM_STATE"), XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
                xcb_icccm_get_wm_hints(connection_, id),
                xcb_icccm_get_wm_protocols(connection_, id, ewmh.WM_PROTOCOLS),
                knowsClients ? xcb_res_query_client_ids(connection_, 1, &client)
                             : xcb_res_query_client_ids_cookie_t{}};
        }
    }
    // Replies are collected in the order their requests went out: the connection keeps the ones
    // not yet collected in a list that is searched from its oldest. A window that was gone when it
    // was to be watched is not: its number may come back with another window, which is then read
    // and watched afresh (no notice of the first one's end will come).
    std::vector<std::optional<Identity>> read(ids.size());
    std::vector<bool> gone(ids.size());
    std::vector<xcb_window_t> unchained;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (selections[i]) {
            if (auto error = own(xcb_request_check(connection_, *selections[i]))) {
                selected_.erase(ids[i]);
                gone[i] = true;
            } else {
                watched_.insert(ids[i]);
            }
        }
        if (identities[i]) {
            read[i] = readIdentity(ids[i], *identities[i], knowsClients);
            if (!read[i]) gone[i] = true;
        }
        if (reuse && !gone[i] && watched_.count(ids[i]) && !placements_.count(ids[i]))
            unchained.push_back(ids[i]);
    }
    if (!unchained.empty()) findChains(unchained);

    std::vector<std::optional<xcb_translate_coordinates_cookie_t>> positions(ids.size());
    std::vector<xcb_get_geometry_cookie_t> sizes(ids.size());
    std::vector<std::optional<xcb_get_geometry_cookie_t>> frames(ids.size());
    std::vector<xcb_get_window_attributes_cookie_t> tops(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (gone[i]) continue;
        auto placed = reuse ? placements_.find(ids[i]) : placements_.end();
        if (placed != placements_.end() && placed->second.known) continue;
        positions[i] = xcb_translate_coordinates(connection_, ids[i], root_, 0, 0);
        sizes[i] = xcb_get_geometry(connection_, ids[i]);
        if (placed != placements_.end() && framedBy(placed->second.chain))
            frames[i] = xcb_get_geometry(connection_, placed->second.chain.back());
        // Without its chain, the window's own map state: viewable only while every window it lies in
        // is mapped, its frame too.
        tops[i] = xcb_get_window_attributes(
            connection_, placed != placements_.end() ? placed->second.chain.back() : ids[i]);
    }
    const CGPoint offset = origin();
    const pid_t self = getpid();

    std::vector<X11Window> out;
    out.reserve(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        if (gone[i]) continue;
        std::optional<Place> place, frame;
        bool viewable = false;
        if (positions[i]) {
            auto position = own(xcb_translate_coordinates_reply(connection_, *positions[i], nullptr));
            auto geometry = own(xcb_get_geometry_reply(connection_, sizes[i], nullptr));
            auto framed = frames[i] ? own(xcb_get_geometry_reply(connection_, *frames[i], nullptr))
                                    : own<xcb_get_geometry_reply_t>(nullptr);
            auto top = own(xcb_get_window_attributes_reply(connection_, tops[i], nullptr));
            viewable = top && top->map_state == XCB_MAP_STATE_VIEWABLE;
            if (framed)
                frame = Place{framed->x, framed->y, framed->width, framed->height, framed->border_width};
            if (position && geometry) {
                const int16_t border = int16_t(geometry->border_width);
                place = Place{position->dst_x - border, position->dst_y - border, geometry->width,
                              geometry->height, geometry->border_width};
                if (auto placed = placements_.find(ids[i]); reuse && placed != placements_.end()) {
                    placed->second.place = *place;
                    placed->second.frame = frame;
                    placed->second.viewable = viewable;
                    placed->second.known = true;
                }
            }
        } else {
            const Placement& placed = placements_.at(ids[i]);
            place = placed.place;
            frame = placed.frame;
            viewable = placed.viewable;
        }
        std::optional<Identity>& identity = read[i];
        if (!place) continue;  // gone meanwhile
        const Identity& known = identity ? *identity : identities_[ids[i]];

        X11Window window;
        window.id = ids[i];
        window.pid = known.pid;
        window.applicationName = known.applicationName;
        const Sides d = decorations(known.extents, *place, frame);
        window.frame = {CGFloat(place->x + place->border - d.left) - offset.x,
                        CGFloat(place->y + place->border - d.top) - offset.y,
                        CGFloat(place->width + d.left + d.right), CGFloat(place->height + d.top + d.bottom)};
        window.layer = window.pid == self ? kX11OwnWindowLayer : known.layer;
        // i3 says the tabs behind the shown one of a tabbed or stacked container are hidden, and
        // keeps them viewable: one click on its tab brings such a window, so it is neither minimised
        // nor out of the user's sight. A window manager that minimises a window takes it off the
        // screen.
        const bool minimized = known.minimized && (!viewable || known.iconic);
        window.minimized = minimized;
        window.shown = viewable && !minimized && !known.iconic;
        out.push_back(std::move(window));
        if (identity && watched_.count(ids[i])) identities_[ids[i]] = std::move(*identity);
    }
    return out;
}

// The windows each client lies in, up to the root's child, one round trip per level: each is watched
// before its parent is asked for, so that no move of any of them after the read goes unheard. A
// chain through a window of this process's own is not kept: its events are its views'.
void X11Desktop::findChains(const std::vector<xcb_window_t>& ids) {
    struct Walk {
        xcb_window_t client, at;
        std::vector<xcb_window_t> chain;
        xcb_query_tree_cookie_t tree;
    };
    std::vector<Walk> walks;
    walks.reserve(ids.size());
    for (xcb_window_t id : ids) walks.push_back({id, id, {}, xcb_query_tree(connection_, id)});
    while (!walks.empty()) {
        std::vector<Walk> next;
        for (auto& walk : walks) {
            auto tree = own(xcb_query_tree_reply(connection_, walk.tree, nullptr));
            if (!tree) {  // gone
                if (walk.at != walk.client) selected_.erase(walk.at);
                continue;
            }
            walk.chain.push_back(walk.at);
            const xcb_window_t parent = tree->parent;
            if (parent == root_ || parent == XCB_NONE) {
                for (xcb_window_t in : walk.chain) placedIn_[in].push_back(walk.client);
                placements_[walk.client] = Placement{{}, std::nullopt, false, false, std::move(walk.chain)};
                continue;
            }
            if (isOwnWindow(parent)) continue;
            selectEvents(parent, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
            walk.at = parent;
            walk.tree = xcb_query_tree(connection_, parent);
            next.push_back(std::move(walk));
        }
        walks = std::move(next);
    }
}

// A key or button pressed while a press waits for the window manager ends that wait and every
// other of the same press: the user has gone on, and their next press is not to wait for this one.
void X11Desktop::setAside(xcb_generic_event_t* event) {
    forgetOnChange(*event);
    pending_.push_back(event);
    const uint8_t type = event->response_type & 0x7F;
    if (type == XCB_KEY_PRESS || type == XCB_BUTTON_PRESS) {
        startPatience();
        patienceCut_ = true;
    }
}

void X11Desktop::forgetOnChange(const xcb_generic_event_t& event) {
    forgetKeptListsOnChange(event);
    forgetIdentityOnChange(event);
    forgetPlacementOnChange(event);
    noteActiveWindowSet(event);
}

void X11Desktop::noteActiveWindowSet(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return;
    const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
    if (change.window != root_ || change.atom != atoms_->ewmh._NET_ACTIVE_WINDOW) return;
    activeSet_.noted(event.full_sequence);
}

void PendingNotices::noted(uint32_t notice) {
    if (!from_) from_ = notice;
    to_ = notice;
}

bool PendingNotices::takeBefore(uint32_t read) {
    auto before = [read](uint32_t notice) { return int32_t(notice - read) < 0; };
    if (!from_ || !before(*from_)) return false;
    if (before(*to_))
        from_.reset();
    else
        from_ = to_;
    return true;
}

// A notice that shows a window of a chain where the last one did changed only the stacking order,
// which moves no one. A notice the window manager sent itself gives root coordinates, which are
// not compared.
void X11Desktop::forgetPlacementOnChange(const xcb_generic_event_t& event) {
    switch (event.response_type & 0x7F) {
        case XCB_CONFIGURE_NOTIFY: {
            const auto& notice = reinterpret_cast<const xcb_configure_notify_event_t&>(event);
            if (!placedIn_.count(notice.window)) return;
            if (!(event.response_type & 0x80)) {
                const Noticed now{notice.x, notice.y, notice.width, notice.height, notice.border_width};
                auto [last, first] = noticed_.try_emplace(notice.window, now);
                if (!first && last->second == now) return;
                last->second = now;
            }
            unplace(notice.window, false);
            return;
        }
        case XCB_GRAVITY_NOTIFY:
            unplace(reinterpret_cast<const xcb_gravity_notify_event_t&>(event).window, false);
            return;
        case XCB_MAP_NOTIFY:
            unplace(reinterpret_cast<const xcb_map_notify_event_t&>(event).window, false);
            return;
        case XCB_UNMAP_NOTIFY:
            unplace(reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window, false);
            return;
        case XCB_REPARENT_NOTIFY:
            unplace(reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window, true);
            return;
        case XCB_DESTROY_NOTIFY: {
            const xcb_window_t gone = reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
            noticed_.erase(gone);
            unplace(gone, true);
            return;
        }
        default:
            return;
    }
}

void X11Desktop::unplace(xcb_window_t inChain, bool chainChanged) {
    auto found = placedIn_.find(inChain);
    if (found == placedIn_.end()) return;
    if (!chainChanged) {
        for (xcb_window_t client : found->second) placements_[client].known = false;
        return;
    }
    const auto clients = found->second;
    for (xcb_window_t client : clients) forgetPlacement(client);
}

void X11Desktop::forgetPlacement(xcb_window_t id) {
    auto placed = placements_.find(id);
    if (placed == placements_.end()) return;
    for (xcb_window_t in : placed->second.chain) {
        auto found = placedIn_.find(in);
        if (found == placedIn_.end()) continue;
        std::erase(found->second, id);
        if (found->second.empty()) {
            placedIn_.erase(found);
            noticed_.erase(in);
        }
    }
    placements_.erase(placed);
}

// A window that is gone is forgotten at once: the server may give its number to another.
void X11Desktop::forgetIdentityOnChange(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x7F) == XCB_DESTROY_NOTIFY) {
        const xcb_window_t gone = reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
        identities_.erase(gone);
        watched_.erase(gone);
        selected_.erase(gone);
        return;
    }
    if ((event.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return;
    const auto& change = reinterpret_cast<const xcb_property_notify_event_t&>(event);
    const auto& ewmh = atoms_->ewmh;
    if (change.atom == XCB_ATOM_WM_CLASS || change.atom == ewmh._NET_WM_PID ||
        change.atom == ewmh._NET_WM_WINDOW_TYPE || change.atom == ewmh._NET_FRAME_EXTENTS ||
        change.atom == ewmh._NET_WM_STATE || change.atom == atom("WM_STATE") ||
        change.atom == XCB_ATOM_WM_HINTS || change.atom == ewmh.WM_PROTOCOLS)
        identities_.erase(change.window);
}

bool X11Desktop::isOwnWindow(xcb_window_t id) const {
    const auto* setup = xcb_get_setup(connection_);
    return (id & ~setup->resource_id_mask) == setup->resource_id_base;
}

std::optional<X11Desktop::Identity> X11Desktop::readIdentity(xcb_window_t id, const IdentityRequests& r,
                                                             bool knowsClients) {
    auto& ewmh = atoms_->ewmh;
    uint32_t pid = 0;
    xcb_ewmh_get_wm_pid_reply(&ewmh, r.pid, &pid, nullptr);
    const pid_t clientPid = knowsClients ? localClientPid(connection_, r.client) : 0;
    Identity identity;
    // A property that is not set reads as empty; only a window that is gone has no answer.
    const auto windowClass = own(xcb_get_property_reply(connection_, r.windowClass, nullptr));
    identity.applicationName = classOf(windowClass.get());
    xcb_ewmh_get_atoms_reply_t types;
    if (xcb_ewmh_get_wm_window_type_reply(&ewmh, r.type, &types, nullptr)) {
        if (hasAtom(types, ewmh._NET_WM_WINDOW_TYPE_DESKTOP))
            identity.layer = kX11DesktopLayer;
        else if (hasAtom(types, ewmh._NET_WM_WINDOW_TYPE_DOCK))
            identity.layer = kX11DockLayer;
        xcb_ewmh_get_atoms_reply_wipe(&types);
    }
    identity.pid = owner(connection_, id, static_cast<pid_t>(pid), clientPid);
    xcb_ewmh_get_extents_reply_t extents{};
    if (xcb_ewmh_get_frame_extents_reply(&ewmh, r.extents, &extents, nullptr))
        identity.extents = Sides{int32_t(extents.left), int32_t(extents.right), int32_t(extents.top),
                                 int32_t(extents.bottom)};
    xcb_ewmh_get_atoms_reply_t states;
    if (xcb_ewmh_get_wm_state_reply(&ewmh, r.state, &states, nullptr)) {
        identity.minimized = hasAtom(states, ewmh._NET_WM_STATE_HIDDEN);
        xcb_ewmh_get_atoms_reply_wipe(&states);
    }
    // ICCCM 4.1.3.1: the window manager's WM_STATE, whose first word is the state.
    if (auto state = own(xcb_get_property_reply(connection_, r.iconic, nullptr));
        state && state->format == 32 && xcb_get_property_value_length(state.get()) >= 4)
        identity.iconic =
            *static_cast<const uint32_t*>(xcb_get_property_value(state.get())) == XCB_ICCCM_WM_STATE_ICONIC;
    identity.takesFocus = readTakesFocus(r.hints, r.protocols);
    if (!windowClass) return std::nullopt;
    return identity;
}

// One round trip, everything read fresh from the server: the press acts on where the window is. The
// frame it lies in is the one its chain ends in, where the window was read before.
std::optional<X11Desktop::Geometry> X11Desktop::geometry(xcb_window_t id) {
    const auto placed = placements_.find(id);
    const xcb_window_t top = placed != placements_.end() && framedBy(placed->second.chain)
                                 ? placed->second.chain.back()
                                 : XCB_NONE;
    const auto positionCookie = xcb_translate_coordinates(connection_, id, root_, 0, 0);
    const auto sizeCookie = xcb_get_geometry(connection_, id);
    const auto frameCookie = xcb_get_geometry(connection_, top != XCB_NONE ? top : id);
    const auto extentsCookie = xcb_ewmh_get_frame_extents(&atoms_->ewmh, id);
    const auto hintsCookie = xcb_icccm_get_wm_normal_hints(connection_, id);
    auto position = own(xcb_translate_coordinates_reply(connection_, positionCookie, nullptr));
    auto size = own(xcb_get_geometry_reply(connection_, sizeCookie, nullptr));
    auto framed = own(xcb_get_geometry_reply(connection_, frameCookie, nullptr));
    xcb_ewmh_get_extents_reply_t extents{};
    const bool named = xcb_ewmh_get_frame_extents_reply(&atoms_->ewmh, extentsCookie, &extents, nullptr);
    xcb_size_hints_t hints{};
    const bool hinted = xcb_icccm_get_wm_normal_hints_reply(connection_, hintsCookie, &hints, nullptr);
    if (!position || !size) return std::nullopt;
    Geometry g;
    g.border = size->border_width;
    const Place client{position->dst_x - size->border_width, position->dst_y - size->border_width,
                       size->width, size->height, size->border_width};
    std::optional<Place> frame;
    if (top != XCB_NONE && framed)
        frame = Place{framed->x, framed->y, framed->width, framed->height, framed->border_width};
    const Sides d =
        decorations(named ? std::optional<Sides>(Sides{int32_t(extents.left), int32_t(extents.right),
                                                       int32_t(extents.top), int32_t(extents.bottom)})
                          : std::nullopt,
                    client, frame);
    g.left = d.left;
    g.right = d.right;
    g.top = d.top;
    g.bottom = d.bottom;
    g.frame = {CGFloat(position->dst_x - g.left) - origin().x, CGFloat(position->dst_y - g.top) - origin().y,
               CGFloat(size->width + g.left + g.right), CGFloat(size->height + g.top + g.bottom)};
    if (hinted && (hints.flags & XCB_ICCCM_SIZE_HINT_P_WIN_GRAVITY)) g.gravity = hints.win_gravity;
    return g;
}

// A client embedded in another client's window lies in no frame of the window manager's.
bool X11Desktop::framedBy(const std::vector<xcb_window_t>& chain) const {
    return chain.size() > 1 && std::none_of(chain.begin() + 1, chain.end(), [&](xcb_window_t in) {
               return std::binary_search(listed_.begin(), listed_.end(), in);
           });
}

// bspwm sets the client's border and leaves the extents unset; i3, awesome and evilwm frame the
// client and name no extents (or none that count the frame's own border): the frame they drew is then
// what the root's child reaches beyond the client. One that frames the window gives the client no
// border.
X11Desktop::Sides X11Desktop::decorations(const std::optional<Sides>& extents, const Place& client,
                                          const std::optional<Place>& frame) {
    if (!extents && frame) {
        Sides d;
        const int32_t innerX = client.x + client.border, innerY = client.y + client.border;
        d.left = innerX - frame->x;
        d.top = innerY - frame->y;
        d.right = frame->x + int32_t(frame->width) + 2 * frame->border - (innerX + int32_t(client.width));
        d.bottom = frame->y + int32_t(frame->height) + 2 * frame->border - (innerY + int32_t(client.height));
        return d;  // the frame as it stands, even where it clips the client
    }
    const Sides d = extents.value_or(Sides{});
    const int32_t border = client.border;
    return {std::max(d.left, border), std::max(d.right, border), std::max(d.top, border),
            std::max(d.bottom, border)};
}

// A position request names where the undecorated window would stand; the window manager puts the
// frame there according to the window's gravity.
void X11Desktop::moveWindow(xcb_window_t id, CGPoint frameOrigin) {
    picture_.reset();
    auto g = geometry(id);
    if (!g) return;
    const CGPoint root{frameOrigin.x + origin().x, frameOrigin.y + origin().y};
    const auto x =
        static_cast<int32_t>(std::lround(root.x + gravityShift(g->gravity, true, g->left, g->right)));
    const auto y =
        static_cast<int32_t>(std::lround(root.y + gravityShift(g->gravity, false, g->top, g->bottom)));
    Answer answer = configure(id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {uint32_t(x), uint32_t(y)},
                              requestedMove(*g, frameOrigin, std::nullopt, x, y));
    // A correction that seems refused may have met a notice the window manager repeated of its first
    // answer: the resize that follows asks for the place the correction asked for.
    if (answer == Answer::asked || answer == Answer::elsewhere)
        answer = correctLanding(id, frameOrigin, g->frame.origin, x, y);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(unsettledMoves_, [&](const auto& entry) { return entry.second.until <= now; });
    unsettledMoves_.erase(id);
    if (answer != Answer::asked && answer != Answer::elsewhere)
        unsettledMoves_[id] = {frameOrigin, RunLoop::currentPass(), now + kWindowManagerPatience};
}

// The frame keeps its top-left corner whatever the window's gravity, so the position goes along:
// where a move of the same press, not yet seen carried out, asked for it, as the window manager
// carries out the requests in order; a later press reads where the window is.
void X11Desktop::resizeWindow(xcb_window_t id, CGSize frameSize) {
    picture_.reset();
    auto g = geometry(id);
    if (!g) return;
    CGPoint frameOrigin = g->frame.origin;
    auto moved = unsettledMoves_.find(id);
    if (moved != unsettledMoves_.end() && moved->second.pass == RunLoop::currentPass() &&
        std::chrono::steady_clock::now() < moved->second.until)
        frameOrigin = moved->second.frameOrigin;
    const auto width = std::max<long>(1, std::lround(frameSize.width) - g->left - g->right);
    const auto height = std::max<long>(1, std::lround(frameSize.height) - g->top - g->bottom);
    const CGPoint root{frameOrigin.x + origin().x, frameOrigin.y + origin().y};
    const auto x =
        static_cast<int32_t>(std::lround(root.x + gravityShift(g->gravity, true, g->left, g->right)));
    const auto y =
        static_cast<int32_t>(std::lround(root.y + gravityShift(g->gravity, false, g->top, g->bottom)));
    const Answer answer = configure(
        id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT,
        {uint32_t(x), uint32_t(y), uint32_t(width), uint32_t(height)},
        requestedMove(*g, frameOrigin, CGSize{CGFloat(width), CGFloat(height)}, x, y));
    if (answer != Answer::asked && answer != Answer::elsewhere) return;
    if (moved != unsettledMoves_.end()) unsettledMoves_.erase(moved);
    correctLanding(id, frameOrigin, g->frame.origin, x, y);
}

// Where the client window stands on the root, as a window manager's notice shows it (ICCCM 4.1.5),
// once its frame is at `frameOrigin` with `size` (none: any size), and where it stands now: both the
// corner outside the window's own border, the one X's notices give.
X11Desktop::Move X11Desktop::requestedMove(const Geometry& g, CGPoint frameOrigin, std::optional<CGSize> size,
                                           int32_t x, int32_t y) {
    auto place = [&](CGPoint frame, std::optional<CGSize> client) {
        return Place{static_cast<int32_t>(std::lround(frame.x + origin().x)) + g.left - g.border,
                     static_cast<int32_t>(std::lround(frame.y + origin().y)) + g.top - g.border,
                     client ? static_cast<uint32_t>(client->width) : 0u,
                     client ? static_cast<uint32_t>(client->height) : 0u, uint16_t(g.border)};
    };
    const CGSize now{g.frame.width() - g.left - g.right, g.frame.height() - g.top - g.bottom};
    return {place(frameOrigin, size), place(g.frame.origin, now), x, y};
}

// Window managers do not all read a client's gravity as ICCCM says (one keeps the client's middle,
// not the frame's, for the centre gravities), so where the frame landed is read back; one that
// missed is asked once more, moved by what it missed. A frame still where it started was not placed
// wrong: the window manager refused, or has not acted yet, and asking for the distance again would
// send the window that much too far once it does.
X11Desktop::Answer X11Desktop::correctLanding(xcb_window_t id, CGPoint frameOrigin, CGPoint start, int32_t x,
                                              int32_t y) {
    auto landed = geometry(id);
    if (!landed || landed->frame.origin == frameOrigin || landed->frame.origin == start) return Answer::asked;
    x += static_cast<int32_t>(std::lround(frameOrigin.x - landed->frame.origin.x));
    y += static_cast<int32_t>(std::lround(frameOrigin.y - landed->frame.origin.y));
    return configure(id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, {uint32_t(x), uint32_t(y)},
                     requestedMove(*landed, frameOrigin, std::nullopt, x, y));
}

// A raise or an activation changes the order and the focus; where each window stands and whose it
// is stay as the picture shows them. Neither waits for the window manager: some answer no raise of
// a floating window, and a press would sit out the whole patience. The order the next read gives
// comes from what was asked here and from the stacking list once the window manager acts.
void X11Desktop::raiseWindow(xcb_window_t id) {
    if (picture_) picture_->ordered = false;
    raised_ = id;
    broughtFront(id);
    askRaise(id);
    xcb_flush(connection_);
}

void X11Desktop::activateWindow(xcb_window_t id) {
    const bool fresh = picture_ && picture_->pass && picture_->pass == RunLoop::currentPass();
    if (fresh && picture_->activated == id) return;  // asked already in this pass
    if (fresh) {
        picture_->activated = id;
        picture_->ordered = false;
    }
    raised_ = id;
    broughtFront(id);
    activationsAsked_.push_back(id);
    if (activationsAsked_.size() > kActivationsKept) activationsAsked_.erase(activationsAsked_.begin());
    // Raised as ICCCM has a client ask it; some window managers ignore that, and raise a window
    // that takes no focus only when asked to activate it, leaving the focus where it is.
    if (!takesFocus(id)) askRaise(id);
    xcb_ewmh_request_change_active_window(&atoms_->ewmh, screenNumber_, id, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                          XCB_CURRENT_TIME, XCB_NONE);
    xcb_flush(connection_);
}

void X11Desktop::askRaise(xcb_window_t id) {
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(connection_, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
}

// ICCCM 4.1.7: a client that sets the input hint false and does not take part in WM_TAKE_FOCUS
// never has the keyboard; one without hints is given it, as window managers do.
bool X11Desktop::takesFocus(xcb_window_t id) {
    if (auto known = identities_.find(id); known != identities_.end()) return known->second.takesFocus;
    return readTakesFocus(xcb_icccm_get_wm_hints(connection_, id),
                          xcb_icccm_get_wm_protocols(connection_, id, atoms_->ewmh.WM_PROTOCOLS));
}

bool X11Desktop::readTakesFocus(xcb_get_property_cookie_t hintsCookie,
                                xcb_get_property_cookie_t protocolsCookie) {
    xcb_icccm_wm_hints_t hints{};
    const bool hasHints = xcb_icccm_get_wm_hints_reply(connection_, hintsCookie, &hints, nullptr);
    bool takeFocus = false;
    xcb_icccm_get_wm_protocols_reply_t protocols;
    if (xcb_icccm_get_wm_protocols_reply(connection_, protocolsCookie, &protocols, nullptr)) {
        const xcb_atom_t wanted = atom("WM_TAKE_FOCUS");
        takeFocus = std::find(protocols.atoms, protocols.atoms + protocols.atoms_len, wanted) !=
                    protocols.atoms + protocols.atoms_len;
        xcb_icccm_get_wm_protocols_reply_wipe(&protocols);
    }
    const bool input = !hasHints || !(hints.flags & XCB_ICCCM_WM_HINT_INPUT) || hints.input;
    return input || takeFocus;
}

// The window manager answers a client's configure request with a ConfigureNotify, a real one when
// the window changed size and one it sends itself otherwise, even when nothing changed (ICCCM 4.1.5),
// though some answer no request that leaves the window as it stands: such a request is not sent. No
// answer is waited for where the window is not shown: one closed, withdrawn or hidden may get none.
// The window, and the frame it lies in, are read only once their structure is watched, so that
// whatever befalls them after the read comes as a notice numbered from the read on, wherever in the
// connection's queue it waits; a window or frame watched only now is read again. What befell them
// before the read shows in it.
X11Desktop::Answer X11Desktop::configure(xcb_window_t id, uint16_t mask, const std::vector<uint32_t>& values,
                                         const Move& move) {
    startPatience();
    if (shows(move.before, move.asked)) return waited(WaitEnd::nothingAsked, Answer::asked);
    atRequestMoment(RequestMoment::beforeRead);
    std::vector<xcb_window_t> watched;
    xcb_window_t parent = XCB_NONE;
    bool viewable = false;
    uint32_t readAt = 0;
    for (int read = 0;; ++read) {
        // The window's map state, read last, shows whatever befell it or its frames before it.
        const auto treeCookie = xcb_query_tree(connection_, id);
        const auto attributesCookie = xcb_get_window_attributes(connection_, id);
        readAt = attributesCookie.sequence;
        auto tree = own(xcb_query_tree_reply(connection_, treeCookie, nullptr));
        auto attributes = own(xcb_get_window_attributes_reply(connection_, attributesCookie, nullptr));
        if (!attributes || !tree) return waited(WaitEnd::windowWentAway, Answer::none);
        viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        parent = tree->parent;
        bool watchedNow = false;
        if (!(attributes->your_event_mask & XCB_EVENT_MASK_STRUCTURE_NOTIFY)) {
            selected_[id] |= attributes->your_event_mask;
            selectEvents(id, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
            watchedNow = true;
        }
        // The frames the window lies in: those of a window read before are watched already.
        watched = {id};
        if (auto placed = placements_.find(id); placed != placements_.end()) watched = placed->second.chain;
        if (parent != root_ && std::find(watched.begin(), watched.end(), parent) == watched.end()) {
            if (!(selected_[parent] & XCB_EVENT_MASK_STRUCTURE_NOTIFY)) {
                selectEvents(parent, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
                watchedNow = true;
            }
            watched.push_back(parent);
        }
        // A window put into a new frame at each read is asked all the same; a wait on it has its
        // patience.
        if (!watchedNow || read == 2) break;
        atRequestMoment(RequestMoment::readUnwatched);
    }
    atRequestMoment(RequestMoment::afterRead);
    const uint32_t asked = xcb_configure_window(connection_, id, mask, values.data()).sequence;
    xcb_flush(connection_);
    if (!viewable) return waited(WaitEnd::windowNotShown, Answer::none);
    atRequestMoment(RequestMoment::afterRequest);
    return waitForConfigureNotify(id, parent, watched, move, readAt, asked);
}

void X11Desktop::atRequestMoment(RequestMoment moment) {
    if (requestMomentHook_) requestMomentHook_(moment);
}

bool X11Desktop::shows(const Place& shown, const Place& place) {
    return shown.x + shown.border == place.x + place.border &&
           shown.y + shown.border == place.y + place.border && (!place.width || shown.width == place.width) &&
           (!place.height || shown.height == place.height);
}

// The requests of one pass of the main loop (a press) share one patience; outside a pass each
// request has its own.
void X11Desktop::startPatience() {
    const uint64_t pass = RunLoop::currentPass();
    if (pass && pass == patiencePass_) return;
    patiencePass_ = pass;
    patienceEnd_ = std::chrono::steady_clock::now() + kWindowManagerPatience;
    patienceCut_ = false;
    ++patiences_;
}

std::vector<X11Desktop::Wait> X11Desktop::waitsSince(uint64_t count) const {
    const uint64_t after = std::min<uint64_t>(waitCount_ - std::min(count, waitCount_), waits_.size());
    return {waits_.end() - long(after), waits_.end()};
}

const char* X11Desktop::nameOf(WaitEnd end) {
    switch (end) {
        case WaitEnd::shownWhereAsked:
            return "shownWhereAsked";
        case WaitEnd::refused:
            return "refused";
        case WaitEnd::shownAtRequestPoint:
            return "shownAtRequestPoint";
        case WaitEnd::answeredElsewhere:
            return "answeredElsewhere";
        case WaitEnd::shownElsewhere:
            return "shownElsewhere";
        case WaitEnd::keyOrButtonPressed:
            return "keyOrButtonPressed";
        case WaitEnd::patienceRanOut:
            return "patienceRanOut";
        case WaitEnd::connectionLost:
            return "connectionLost";
        case WaitEnd::windowWentAway:
            return "windowWentAway";
        case WaitEnd::windowNotShown:
            return "windowNotShown";
        case WaitEnd::nothingAsked:
            return "nothingAsked";
    }
    return "unknown";
}

// The debug trace carries each wait too, so that what an agent process waited for can be read from
// outside it.
X11Desktop::Answer X11Desktop::waited(WaitEnd end, Answer answer) {
    traceLogFormat(TraceLevel::Debug, "window manager wait %llu ended: %s",
                   static_cast<unsigned long long>(patiences_), nameOf(end));
    waits_.push_back({patiences_, end});
    if (waits_.size() > kWaitsKept) waits_.pop_front();
    ++waitCount_;
    return answer;
}

// A notice that shows the window where it was asked is the answer; so is one that shows it where it
// stood (ICCCM 4.1.5: the window manager refused). That one may also be a late notice of the window
// manager's own earlier placement, with the answer still to come: a resize that follows a move so
// answered asks for the place the move asked for (see resizeWindow), so the order in which the
// window manager carries them out leaves the window where both asked. A notice of the client at the
// request's own point is a window manager's answer that read the request as the client's place; one
// the window manager sent itself is its answer wherever it shows the window. Any other (the server's,
// of a window resized by a window manager that reads the gravity its own way or keeps the window on
// the screen, and may move its frame next) is the answer once no further notice follows it for a
// moment. A window unmapped or destroyed after it was read, or
// whose frame is, gets no answer: the window manager lets go of a window its client closed or
// withdrew. (A manager that takes a window out of its frame unmaps it in doing so.) Only notices
// numbered from the read on (`readAt`) tell of that, and only those from the request on (`asked`)
// answer it: the server numbers each event with the last request of ours it had carried out.
X11Desktop::Answer X11Desktop::waitForConfigureNotify(xcb_window_t id, xcb_window_t parent,
                                                      const std::vector<xcb_window_t>& watched,
                                                      const Move& move, uint32_t readAt, uint32_t asked) {
    std::optional<std::chrono::steady_clock::time_point> settled;
    auto isWatched = [&](xcb_window_t window) {
        return std::find(watched.begin(), watched.end(), window) != watched.end();
    };
    bool waiting = false;
    for (;;) {
        while (auto* event = xcb_poll_for_event(connection_)) {
            setAside(event);
            const uint8_t type = event->response_type & 0x7F;
            // A notice sent before this request went out, or of another window, may answer one whose
            // wait gave up, never this one.
            if (type == XCB_CONFIGURE_NOTIFY) {
                const auto& notice = *reinterpret_cast<xcb_configure_notify_event_t*>(event);
                if (notice.window != id) {
                    noteLateAnswer(notice, std::nullopt);
                    continue;
                }
                if (int32_t(event->full_sequence - asked) < 0) {
                    noteLateAnswer(notice, parent);
                    continue;
                }
            }
            if (int32_t(event->full_sequence - readAt) < 0) continue;
            if ((type == XCB_UNMAP_NOTIFY &&
                 isWatched(reinterpret_cast<xcb_unmap_notify_event_t*>(event)->window)) ||
                (type == XCB_DESTROY_NOTIFY &&
                 isWatched(reinterpret_cast<xcb_destroy_notify_event_t*>(event)->window))) {
                return waited(WaitEnd::windowWentAway, Answer::none);
            }
            if (type != XCB_CONFIGURE_NOTIFY) continue;
            const auto& notice = *reinterpret_cast<xcb_configure_notify_event_t*>(event);
            const auto place = placeOnRoot(notice, parent);
            if (!place || answersEarlier(id, *place, &move) || ofAnotherRequest(*place, move)) continue;
            const bool servers = !(notice.response_type & 0x80);
            if (shownAsAsked(*place, move)) return waited(WaitEnd::shownWhereAsked, Answer::asked);
            if (shows(*place, move.before)) return waited(WaitEnd::refused, Answer::unchanged);
            // The client itself at the request's point: the window manager acted, reading the request
            // as the client's place rather than its frame's; it is asked again, by what it missed.
            if (atRequestPoint(*place, move)) return waited(WaitEnd::shownAtRequestPoint, Answer::elsewhere);
            // The window manager says where it put the window once it is done with it (ICCCM 4.1.5);
            // the server's notice of a new size may come before the frame moved.
            if (!servers) return waited(WaitEnd::answeredElsewhere, Answer::elsewhere);
            settled = std::chrono::steady_clock::now() + kWindowManagerQuiet;
        }
        const auto now = std::chrono::steady_clock::now();
        const Answer answer = settled ? Answer::elsewhere : Answer::none;
        if (xcb_connection_has_error(connection_)) return waited(WaitEnd::connectionLost, answer);
        if (settled && now >= *settled) return waited(WaitEnd::shownElsewhere, answer);
        // A key pressed meanwhile ends the patience (setAside). The window manager may answer later.
        if ((patienceCut_ || now >= patienceEnd_) && !settled)
            unanswered_[id].push_back({move, parent, now + kLateAnswer});
        if (patienceCut_) return waited(WaitEnd::keyOrButtonPressed, answer);
        if (now >= patienceEnd_) return waited(WaitEnd::patienceRanOut, answer);
        const auto deadline = settled ? std::min(*settled, patienceEnd_) : patienceEnd_;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (!std::exchange(waiting, true)) atRequestMoment(RequestMoment::waiting);
        pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
        poll(&readable, 1, static_cast<int>(left.count()));
    }
}

// A window manager carries out a client's requests in order and answers each (ICCCM 4.1.5), and
// may be so far behind that the answer to a request whose wait gave up comes while a later request
// waits: a notice that shows the window as that one asked, or where it stood when asked (refused), and
// that the waiting one did not ask for, is its answer. Such answers come as often between presses, or
// before the next request went out: each notice is weighed as it is read, so that a request answered
// then is not left to take the answer of a later one.
bool X11Desktop::answersEarlier(xcb_window_t id, const Place& place, const Move* current) {
    auto found = unanswered_.find(id);
    if (found == unanswered_.end()) return false;
    auto& requests = found->second;
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(requests, [&](const Unanswered& request) { return request.until <= now; });
    auto answered = std::find_if(requests.begin(), requests.end(), [&](const Unanswered& request) {
        return answers(place, request.move) || shows(place, request.move.before);
    });
    const bool late = answered != requests.end() && !(current && answers(place, *current));
    if (late) requests.erase(requests.begin(), answered + 1);
    if (requests.empty()) unanswered_.erase(found);
    return late;
}

void X11Desktop::noteLateAnswer(const xcb_configure_notify_event_t& notice,
                                std::optional<xcb_window_t> parent) {
    auto found = unanswered_.find(notice.window);
    if (found == unanswered_.end() || found->second.empty()) return;
    const auto place = placeOnRoot(notice, parent.value_or(found->second.back().parent));
    if (place) answersEarlier(notice.window, *place, nullptr);
}

// Where asked, or where asked at another size than before: the window manager acted, and fitted the
// size to the window's hints (increments, limits), which asks nothing more.
bool X11Desktop::shownAsAsked(const Place& place, const Move& move) {
    return shows(place, move.asked) ||
           (move.asked.width && shows(place, Place{move.asked.x, move.asked.y, 0, 0, move.asked.border}) &&
            (place.width != move.before.width || place.height != move.before.height));
}

// A request that asks no size leaves the window at the size it was read at: a notice of another size
// is a late one of an earlier request (a manager's own notice that follows the server's, on a loaded
// machine), never this request's answer.
bool X11Desktop::ofAnotherRequest(const Place& place, const Move& move) {
    return !move.asked.width && (place.width != move.before.width || place.height != move.before.height);
}

bool X11Desktop::atRequestPoint(const Place& place, const Move& move) {
    return place.x == move.x && place.y == move.y;
}

bool X11Desktop::answers(const Place& place, const Move& move) {
    return shownAsAsked(place, move) || atRequestPoint(place, move);
}

// The window manager's own notice gives root coordinates (ICCCM 4.1.5). The server's gives the
// window's place in its parent, a frame for a window the manager framed, which then sends no notice
// of its own after sizing it: where that place lies on the root is asked of the server. None when
// the parent is gone.
std::optional<X11Desktop::Place> X11Desktop::placeOnRoot(const xcb_configure_notify_event_t& notice,
                                                         xcb_window_t parent) {
    const Place sent{notice.x, notice.y, notice.width, notice.height, notice.border_width};
    if (notice.response_type & 0x80) return sent;
    auto onRoot = own(xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, parent, root_, notice.x, notice.y), nullptr));
    if (!onRoot) return std::nullopt;
    return Place{onRoot->dst_x, onRoot->dst_y, notice.width, notice.height, notice.border_width};
}
