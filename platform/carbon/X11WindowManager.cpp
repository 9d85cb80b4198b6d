#include "platform/carbon/X11WindowManager.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <xcb/res.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/windowserver/X11Desktop.h"

namespace {
// A manager's name is short ("i3", "Openbox"); what lies past this many words is no help to tell
// one from another.
constexpr uint32_t kNameWords = 16;

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
    return {reply, &std::free};
}

// The process the server knows for the client that made a window, when that client is local; 0
// else, and when the window is gone.
pid_t clientProcess(xcb_connection_t* connection, xcb_res_query_client_ids_cookie_t cookie) {
    auto reply = own(xcb_res_query_client_ids_reply(connection, cookie, nullptr));
    if (!reply) return 0;
    for (auto ids = xcb_res_query_client_ids_ids_iterator(reply.get()); ids.rem;
         xcb_res_client_id_value_next(&ids)) {
        if ((ids.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) &&
            xcb_res_client_id_value_value_length(ids.data) >= 1)
            return static_cast<pid_t>(*xcb_res_client_id_value_value(ids.data));
    }
    return 0;
}
}  // namespace

X11WindowManager::X11WindowManager(X11Desktop& desktop, std::function<void()> changed)
    : desktop_(desktop),
      changed_(std::move(changed)),
      selection_(desktop.atom("WM_S" + std::to_string(desktop.screenNumber()))),
      check_(desktop.atom("_NET_SUPPORTING_WM_CHECK")),
      nameAtom_(desktop.atom("_NET_WM_NAME")) {
    auto* connection = desktop_.connection();
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
    if (xfixes && xfixes->present &&
        own(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 1, 0),
                                           nullptr))) {
        selectionNotify_ = uint8_t(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
        xcb_xfixes_select_selection_input(connection, desktop_.root(), selection_,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    }
    desktop_.selectEvents(desktop_.root(), XCB_EVENT_MASK_PROPERTY_CHANGE);
    seen_ = read();
    if (seen_.process) follow(seen_.process);
    runs_ = manager_ != 0;
    if (runs_) {
        name_ = seen_.name;
        if (seen_.owner != XCB_NONE) windows_[seen_.owner] = manager_;
        if (seen_.checkIsManagers) windows_[seen_.check] = manager_;
    }
}

X11WindowManager::~X11WindowManager() {
    stopFollowing();
}

// The selection changing hands or its owner going, the window named on the root or the name on it
// changing, a window of a manager destroyed: each is a change. Only the last says which manager
// went; the others come too as a manager goes (its windows are destroyed with its connection). A
// manager replaced may leave after the one that took its place, and lets go of its keys only then.
void X11WindowManager::handle(const xcb_generic_event_t& event) {
    const uint8_t type = event.response_type & 0x7F;
    if (selectionNotify_ && type == selectionNotify_) {
        update(0);
    } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto& property = reinterpret_cast<const xcb_property_notify_event_t&>(event);
        if ((property.window == desktop_.root() && property.atom == check_) ||
            (property.window != XCB_NONE && property.window == seen_.check && property.atom == nameAtom_))
            update(0);
    } else if (type == XCB_DESTROY_NOTIFY) {
        const xcb_window_t window = reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
        auto found = windows_.find(window);
        if (found == windows_.end()) return;
        const uint64_t gone = found->second;
        windows_.erase(found);
        update(gone);
    }
}

// A manager that restarts in place may take the server's numbers for its windows again, and the
// events of a batch are handled after the server moved on: what tells that the manager followed
// went is a window of it destroyed, or no manager running, or another window of it owning the
// selection. Another manager is another process, or another program in the same one, which names
// itself otherwise; a name not given yet is no other.
void X11WindowManager::update(uint64_t gone) {
    ++changes_;
    const Seen now = read();
    const bool renamed = !now.name.empty() && !name_.empty() && now.name != name_;
    const bool went = (gone != 0 && gone == manager_) || (runs_ && !now.process) ||
                      (seen_.owner != XCB_NONE && now.owner != XCB_NONE && now.owner != seen_.owner);
    if (now.process && (now.process != process_ || renamed))
        follow(now.process);
    else if (manager_ && went)
        wentAt_ = changes_;
    runs_ = manager_ != 0 && now.process == process_;
    if (runs_) {
        if (!now.name.empty()) name_ = now.name;
        if (now.owner != XCB_NONE) windows_[now.owner] = manager_;
        if (now.checkIsManagers) windows_[now.check] = manager_;
    }
    seen_ = now;
    changed_();
}

X11WindowManager::Seen X11WindowManager::read() {
    auto* connection = desktop_.connection();
    const auto ownerCookie = xcb_get_selection_owner(connection, selection_);
    const auto checkCookie = xcb_get_property(connection, 0, desktop_.root(), check_, XCB_ATOM_WINDOW, 0, 1);
    Seen seen;
    if (auto owner = own(xcb_get_selection_owner_reply(connection, ownerCookie, nullptr)))
        seen.owner = owner->owner;
    if (auto check = own(xcb_get_property_reply(connection, checkCookie, nullptr));
        check && check->type == XCB_ATOM_WINDOW && xcb_get_property_value_length(check.get()) == 4)
        seen.check = *static_cast<const xcb_window_t*>(xcb_get_property_value(check.get()));
    // Watched before they are asked about: one that goes after the question is heard of. The check
    // window also for the name the manager gives itself there.
    for (xcb_window_t window : {seen.owner, seen.check}) {
        if (window == XCB_NONE) continue;
        uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        if (window == seen.check) events |= XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_discard_reply(connection, desktop_.selectEvents(window, events, true).sequence);
    }
    const xcb_query_extension_reply_t* resources = xcb_get_extension_data(connection, &xcb_res_id);
    if (!resources || !resources->present) return seen;
    auto askProcess = [&](xcb_window_t window) -> std::optional<xcb_res_query_client_ids_cookie_t> {
        if (window == XCB_NONE) return std::nullopt;
        const xcb_res_client_id_spec_t client{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        return xcb_res_query_client_ids(connection, 1, &client);
    };
    const auto ownerProcess = askProcess(seen.owner);
    const auto checkProcess = askProcess(seen.check != seen.owner ? seen.check : XCB_NONE);
    std::optional<xcb_get_property_cookie_t> nameCookie;
    if (seen.check != XCB_NONE)
        nameCookie =
            xcb_get_property(connection, 0, seen.check, nameAtom_, XCB_GET_PROPERTY_TYPE_ANY, 0, kNameWords);
    const pid_t owner = ownerProcess ? clientProcess(connection, *ownerProcess) : 0;
    const pid_t check = checkProcess ? clientProcess(connection, *checkProcess) : owner;
    seen.process = seen.owner != XCB_NONE ? owner : check;
    // The window a manager replaced named on the root may still be there as the next one owns the
    // selection: it is not that manager's, nor is the name on it.
    seen.checkIsManagers = seen.check != XCB_NONE && check != 0 && check == seen.process;
    if (!nameCookie) return seen;
    auto name = own(xcb_get_property_reply(connection, *nameCookie, nullptr));
    if (name && seen.checkIsManagers)
        seen.name.assign(static_cast<const char*>(xcb_get_property_value(name.get())),
                         size_t(xcb_get_property_value_length(name.get())));
    return seen;
}

// A process whose end cannot be heard of (another process namespace, an old kernel) is not
// followed: whether it lives could not be told.
void X11WindowManager::follow(pid_t process) {
    stopFollowing();
    manager_ = 0;
    process_ = 0;
    wentAt_ = 0;
    name_.clear();
    // Through the system call: a C library may declare no wrapper for it, or declare it unusable
    // from C++ (2.36's header lacks the C linkage).
    const int handle = int(syscall(SYS_pidfd_open, process, 0));
    if (handle < 0) return;
    processHandle_ = handle;
    process_ = process;
    manager_ = ++managersSeen_;
    source_ = RunLoop::addSource(handle, [this] {
        if (processHandle_ >= 0 && !lives()) processEnded();
    });
}

void X11WindowManager::stopFollowing() {
    if (source_) RunLoop::removeSource(std::exchange(source_, 0));
    if (processHandle_ >= 0) close(std::exchange(processHandle_, -1));
}

bool X11WindowManager::lives() const {
    if (processHandle_ < 0) return false;
    pollfd ended{processHandle_, POLLIN, 0};
    return poll(&ended, 1, 0) == 0;
}

// Its windows went with its connection, if not before: what is seen now tells of a manager that
// ran no more.
void X11WindowManager::processEnded() {
    stopFollowing();
    update(manager_);
}
