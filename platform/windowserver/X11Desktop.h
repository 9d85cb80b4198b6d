#pragma once
// The process's one connection to an X11 display, when it runs on one, and what the platform's
// stand-ins read and change through it: the window manager's client windows (its EWMH and ICCCM
// properties), the RandR monitors, and requests to the window manager. Only the X11 backends of
// the stand-ins include this header.
//
// The connection's events are read on the main run loop and handed to every handler in the order
// they came; a backend that needs more of the display (windows of its own, the keyboard) adds a
// handler and sends its requests on connection() rather than opening a second connection. Use it
// on the main thread.
//
// Rectangles are global points: root-window pixels with the origin moved to the top-left of the
// primary monitor, y growing downwards. A window's frame includes the window manager's decorations.
#include <sys/types.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/windowserver/CGGeometry.h"

// Window-server layers the X11 window types map to: ordinary application windows are 0.
inline constexpr int kX11DesktopLayer = -2147483627;
inline constexpr int kX11DockLayer = 20;
inline constexpr int kX11OwnWindowLayer = 25;

struct X11Window {
    xcb_window_t id = 0;
    pid_t pid = 0;                // the owning application (X11Desktop::owner)
    std::string applicationName;  // the class part of WM_CLASS
    CGRect frame;
    int layer = 0;  // docks and panels, desktops and this process's own windows are not 0
    // _NET_WM_STATE_HIDDEN, and taken off the screen: a hidden window that stays viewable and not
    // iconic (a tab behind the shown one) is a click away, not minimised.
    bool minimized = false;
    // The user sees it: the window it lies in on the root (its window manager's frame, or itself) is
    // viewable, and it is neither minimised nor in ICCCM's IconicState (which some window managers
    // give a window on another desktop too). However the window manager lays out desktops, tags or
    // monitors, one that hides a window unmaps its frame.
    bool shown = true;
};

struct X11Screen {
    uint32_t id = 0;  // the monitor's name atom: the same for as long as the server runs
    CGRect bounds;
    CGRect visibleBounds;  // less what docks and panels reserve
};

// The events of one batch that are handed on: a pointer motion is left out when a later motion
// of the same window follows it before any press, release, key or crossing, since only where the
// pointer is now matters; everything else keeps its place and order.
std::vector<const xcb_generic_event_t*> coalescePointerMotion(
    const std::vector<const xcb_generic_event_t*>& batch);

// The notices of a property being set that no read of it took into account yet. A notice carries
// the number of the last request of this connection that the server had carried out when the change
// was made (numbers wrap around): one made before a read's request has a lower number, and the read
// shows it; one with the read's own number or a later one came after, and is left for the next read.
class PendingNotices {
  public:
    void noted(uint32_t notice);
    // Whether a notice of a change made before the request numbered `read` is pending; it and every
    // one before it are taken into account by that read.
    bool takeBefore(uint32_t read);

  private:
    std::optional<uint32_t> from_, to_;  // the earliest and the latest pending
};

class X11Desktop {
  public:
    // Connects to `displayName` (empty: $DISPLAY) and, from then on, the stand-ins act on that
    // display. `connectionLost` runs on the main thread if the server goes away. False, with one
    // line in `error`, when no display answers.
    static bool connect(const std::string& displayName, std::function<void()> connectionLost,
                        std::string* error);
    // Back to the simulated desktop; tests connect and disconnect around each case.
    static void disconnect();
    // The display the stand-ins act on; null while they act on the simulated desktop.
    static X11Desktop* current();

    ~X11Desktop();

    xcb_connection_t* connection() const { return connection_; }
    // The display as it was connected to: where another connection of the process goes.
    const std::string& displayName() const { return displayName_; }
    xcb_window_t root() const { return root_; }
    // The number of the root's screen on the display, as the names of per-screen selections count it.
    int screenNumber() const;
    // The atom of `name`, asked of the server once. Those the backends use were asked for together
    // with the first requests of the connection, so none of them waits on a reply of its own.
    xcb_atom_t atom(const std::string& name);
    // The process of the local client that made `window`, as the server knows it; 0 where the
    // server does not know it (a client on another host, one gone, a server without the extension).
    pid_t clientProcessOf(xcb_window_t window);

    // What a backend keeps for this connection (its keyboard mapping, say): made on first use with
    // this desktop, and gone with the connection, before it closes.
    template <class T>
    T& extension() {
        static const char key = 0;
        auto& slot = extensions_[&key];
        if (!slot) slot = std::make_shared<T>(*this);
        return *static_cast<T*>(slot.get());
    }

    // Adds `events` to what this connection hears of `window`, the root or another client's window
    // (this connection's own keep the events their views ask for): the server keeps one
    // event mask per window and connection, so every part of the process that watches a window asks
    // here, and none takes away what another selected. `checked`: the cookie tells whether the
    // window was there (xcb_request_check); else an error goes to the event handlers.
    xcb_void_cookie_t selectEvents(xcb_window_t window, uint32_t events, bool checked = false);
    // The same for as long as the caller needs them: deselectEvents() takes each event away again
    // once every caller that asked for it so let it go, unless selectEvents() asked for it too.
    void selectEventsWhileNeeded(xcb_window_t window, uint32_t events);
    void deselectEvents(xcb_window_t window, uint32_t events);

    using EventHandler = std::function<void(const xcb_generic_event_t& event)>;
    uint64_t addEventHandler(EventHandler handler);
    void removeEventHandler(uint64_t token);
    // Run after the handlers have had the events of one read of the connection (a batch): what they
    // changed can then be shown once.
    uint64_t addBatchEndHandler(std::function<void()> handler);
    void removeBatchEndHandler(uint64_t token);

    // Primary monitor first, then the others in the server's order.
    std::vector<X11Screen> screens() const { return screens_; }
    // The primary monitor's top-left corner on the root window: a global point plus this is a
    // root-window pixel.
    CGPoint origin() const;
    // Run on the main thread after the monitors changed.
    uint64_t addScreenObserver(std::function<void()> observer);
    void removeScreenObserver(uint64_t token);

    // What these read comes from one picture of the desktop, taken with all its requests sent
    // before the first answer is awaited, and kept for the rest of the main loop's pass (a hot
    // key's press reads many attributes of many windows); outside a pass every call takes its own.
    // A move or resize of this process's own is seen at once.
    //
    // The window manager's client windows, front to back: as its stacking list has them (its client
    // list, the newest in front, where it keeps no stacking list), except that the windows brought
    // forward since the list last said otherwise come first, the latest first: those this process
    // raised or activated, and, where the list did not change, a window made active (a tiling window
    // manager keeps one order whatever has the focus). The list says otherwise once a window is made
    // active that this process did not ask for, or other windows than those brought moved in it or
    // came. What the window manager carries out late (a raise or an activation this process asked for
    // before its latest one) and a dialog it keeps over a window brought forward leave the order as it
    // was: the user brought neither.
    // What it returns stays valid until the next call that reads the desktop.
    const std::vector<X11Window>& windowsFrontToBack();
    // A client window of the window manager; none for any other window.
    std::optional<X11Window> window(xcb_window_t id);
    bool hasApplication(pid_t pid);
    // The owner of the active window, or of the window this process raised last while that window
    // is still in front of the active one: a window that takes no keyboard focus stays the front
    // one once raised, though the active window stays what it was.
    std::optional<pid_t> frontmostApplication();

    // Ask the window manager, as the window's own client would, and wait for its answer, so that
    // what is read next shows the result. The requests of one press share a bounded wait, which a
    // key or button pressed meanwhile ends. The window's own size hints apply.
    void moveWindow(xcb_window_t id, CGPoint frameOrigin);
    void resizeWindow(xcb_window_t id, CGSize frameSize);
    // Why a wait for the window manager's answer to a move or resize ended: a notice showed the window
    // where asked, or where it stood (a refusal), or the client itself at the request's own point (a
    // window manager that reads the request as the client's place, not its frame's, and is then asked
    // again), or elsewhere: in the window manager's own notice (one that keeps windows off its panels),
    // or in the server's with none following for a moment; a key
    // or button was pressed meanwhile; the patience of the press ran out; the connection broke.
    // The window, or a frame it lies in, was unmapped or destroyed meanwhile (closed, withdrawn,
    // hidden), or was not shown when asked, and the request went out with no wait. A request that
    // would have left the window where it stands was neither sent nor waited for: some window managers
    // answer none.
    enum class WaitEnd {
        shownWhereAsked,
        refused,
        shownAtRequestPoint,
        answeredElsewhere,
        shownElsewhere,
        keyOrButtonPressed,
        patienceRanOut,
        connectionLost,
        windowWentAway,
        windowNotShown,
        nothingAsked
    };
    static const char* nameOf(WaitEnd end);  // the enumerator's own name
    struct Wait {
        uint64_t patience = 0;  // which patience it waited on: the waits of one press share one
        WaitEnd end = WaitEnd::patienceRanOut;
    };
    // How many times this connection waited for the window manager, and the waits after the first
    // `count` of them, oldest first, as far as they are kept (the latest few dozen): what the presses
    // waited for, and why each went on. Tests read them; with debug tracing on, each wait is also a
    // debug line ("window manager wait <patience> ended: <nameOf(end)>").
    uint64_t waitCount() const { return waitCount_; }
    std::vector<Wait> waitsSince(uint64_t count) const;
    // The moments of a move or resize request at which tests make the window go: before it is read,
    // once a read found it (or its frame) not yet watched and it is to be watched, once it was read
    // watched, once the request went out, and once the wait for the answer has read what was there
    // and is to sleep. None by default.
    enum class RequestMoment { beforeRead, readUnwatched, afterRead, afterRequest, waiting };
    void setRequestMomentHook(std::function<void(RequestMoment)> hook) {
        requestMomentHook_ = std::move(hook);
    }

    // Asks as the window's client would, and goes on without waiting for an answer: the order read
    // next has the window in front all the same.
    void raiseWindow(xcb_window_t id);
    // The window manager's active-window request: its desktop is shown, it is raised and focused.
    // A window that takes no focus (ICCCM's input hint false, without WM_TAKE_FOCUS) is also asked
    // to be raised, as its own client would; the window manager leaves the focus where it is.
    void activateWindow(xcb_window_t id);

  private:
    struct Atoms;
    struct Picture {
        uint64_t pass = 0;                                // of the main loop; 0: kept for no one
        std::vector<X11Window> windows;                   // front to back
        std::vector<std::pair<xcb_window_t, size_t>> at;  // index in `windows`, by window
        xcb_window_t active = 0;
        xcb_window_t activated = 0;  // asked for in this pass already
        bool ordered = true;         // false once a raise may have changed the order or the active window
    };
    // What a client window's properties say: its owner, class and type, whether it takes the focus,
    // and what the window manager set on it (decorations, state, desktop). They are kept while the window
    // stays in the client list and no notice of a change to them has come (this connection watches the
    // properties).
    // What a window manager adds on each side of a client window.
    struct Sides {
        int32_t left = 0, right = 0, top = 0, bottom = 0;
    };
    struct Identity {
        pid_t pid = 0;
        std::string applicationName;
        int layer = 0;
        std::optional<Sides> extents;  // the frame extents the window manager names, if it names them
        bool minimized = false;
        bool iconic = false;
        bool takesFocus = true;  // see takesFocus()
    };
    struct IdentityRequests;
    // Where a window stands on the root, in root pixels, as X's requests and notices give it: the
    // top-left corner outside its border, and the size inside it; a size of zero is any size.
    struct Place {
        int32_t x = 0, y = 0;
        uint32_t width = 0, height = 0;
        uint16_t border = 0;
    };
    // Where a client window stands and whether the root's child it lies in is viewable, kept from one
    // read to the next while no notice says that it, or a window it lies in (its window manager's
    // frame), moved, changed size or was mapped or unmapped. `chain` runs from the window up to the
    // root's child: every window in it is watched for structure notices.
    struct Placement {
        Place place;
        std::optional<Place> frame;  // the root's child it lies in, where that is not the window itself
        bool viewable = false;
        bool known = false;
        std::vector<xcb_window_t> chain;
    };
    // A window's place in its parent, and its border, as its last structure notice gave them.
    struct Noticed {
        int16_t x = 0, y = 0;
        uint16_t width = 0, height = 0, border = 0;
        bool operator==(const Noticed&) const = default;
    };
    // What the window manager adds around `client`: the extents it names; where it names none, what
    // `frame` (the root's child the client lies in) reaches beyond the client, its border included;
    // and at least the client's own border, which a manager that frames nothing draws instead.
    // Whether the chain of windows a client lies in ends in a frame of the window manager's.
    bool framedBy(const std::vector<xcb_window_t>& chain) const;
    static Sides decorations(const std::optional<Sides>& extents, const Place& client,
                             const std::optional<Place>& frame);
    // Whether a window standing at `shown` stands at `place`, whose size of zero is any size. Places
    // compare by the corner inside the window's border: a window manager that frames a window takes
    // its border away, and its notices may state the border the client gave it all the same.
    static bool shows(const Place& shown, const Place& place);
    // Where a configure request asks the window to go, where it stood before, and the request's own
    // point (the corner outside the client's border, as the request names it).
    struct Move {
        Place asked, before;
        int32_t x = 0, y = 0;
    };
    struct Geometry {
        CGRect frame;
        int32_t left = 0, right = 0, top = 0, bottom = 0;  // decorations (decoration())
        int32_t border = 0;                                // the window's own, within the decorations
        uint32_t gravity = 1;                              // the client's own win_gravity
    };

    X11Desktop(xcb_connection_t* connection, int screenNumber, std::function<void()> connectionLost);
    void readEvents();
    void handle(const xcb_generic_event_t& event);
    // `randrVersion`: the sequence of the connection's RandR version query, whose answer is awaited
    // here.
    void refreshScreens(std::optional<unsigned> randrVersion = std::nullopt);
    // `ordered`: the order and the active window are needed too, not only what each window is.
    const Picture& picture(bool ordered);
    Picture takePicture();
    // Which of the root's client lists the running window manager keeps, as it says: its
    // _NET_SUPPORTING_WM_CHECK names a live window that names itself, and its _NET_SUPPORTED lists
    // them. Where no window manager names itself on the root, whatever list is there is read.
    struct KeptLists {
        bool stacking = true, clients = true;
        xcb_window_t check = XCB_NONE;  // watched: its destruction says the manager ended
    };
    struct KeptListsRequests;
    KeptListsRequests askKeptLists();
    KeptLists readKeptLists(const KeptListsRequests& requests);
    void forgetKeptListsOnChange(const xcb_generic_event_t& event);
    static std::optional<size_t> indexOf(const Picture& picture, xcb_window_t id);
    // `reuse`: where each window stands may come from what was read before and is still valid.
    std::vector<X11Window> describe(const std::vector<xcb_window_t>& ids, bool reuse);
    void findChains(const std::vector<xcb_window_t>& ids);
    // None when the window was gone.
    std::optional<Identity> readIdentity(xcb_window_t id, const IdentityRequests& requests,
                                         bool knowsClients);
    std::optional<Geometry> geometry(xcb_window_t id);
    // What the window manager made of a configure request: a notice that shows the window where
    // asked (or acted on it), where it stood, somewhere else; or none within the patience.
    enum class Answer { asked, unchanged, elsewhere, none };
    // A move whose answer did not show the window where asked: the pass of the main loop that
    // asked, and until when its answer may still come.
    struct UnsettledMove {
        CGPoint frameOrigin;
        uint64_t pass = 0;
        std::chrono::steady_clock::time_point until;
    };
    // A request whose wait ended before the window manager answered it: its answer may still come,
    // until `until`, in the middle of a later wait.
    struct Unanswered {
        Move move;
        xcb_window_t parent = XCB_NONE;  // the window it lay in when asked
        std::chrono::steady_clock::time_point until;
    };
    Move requestedMove(const Geometry& g, CGPoint frameOrigin, std::optional<CGSize> size, int32_t x,
                       int32_t y);
    // Whether `place` answers a request of `id` that went unanswered rather than `current` (the request
    // waited for, if any); that one and those asked before it are then done with.
    bool answersEarlier(xcb_window_t id, const Place& place, const Move* current);
    // Weighs a notice read where no request of its window waits (`parent`: the window it lies in, where
    // known) as the late answer to one that went unanswered.
    void noteLateAnswer(const xcb_configure_notify_event_t& notice, std::optional<xcb_window_t> parent);
    // Whether `place` shows that the window manager acted on `move`: where asked (see shownAsAsked), or
    // the client at the request's own point.
    static bool answers(const Place& place, const Move& move);
    static bool shownAsAsked(const Place& place, const Move& move);
    static bool ofAnotherRequest(const Place& place, const Move& move);
    static bool atRequestPoint(const Place& place, const Move& move);
    Answer configure(xcb_window_t id, uint16_t mask, const std::vector<uint32_t>& values, const Move& move);
    // The answer to the correction; asked where none was needed.
    Answer correctLanding(xcb_window_t id, CGPoint frameOrigin, CGPoint start, int32_t x, int32_t y);
    // `parent`: the window the client lies in when asked.
    // `watched`: the window and those it lies in, whose unmap or destroy ends the wait.
    Answer waitForConfigureNotify(xcb_window_t id, xcb_window_t parent,
                                  const std::vector<xcb_window_t>& watched, const Move& move, uint32_t readAt,
                                  uint32_t asked);
    void atRequestMoment(RequestMoment moment);
    std::optional<Place> placeOnRoot(const xcb_configure_notify_event_t& notice, xcb_window_t parent);
    void startPatience();
    Answer waited(WaitEnd end, Answer answer);
    // A stacking request as the window's own client sends it (ICCCM 4.1.5); not flushed.
    void askRaise(xcb_window_t id);
    bool takesFocus(xcb_window_t id);
    bool readTakesFocus(xcb_get_property_cookie_t hints, xcb_get_property_cookie_t protocols);
    void setAside(xcb_generic_event_t* event);
    void forgetOnChange(const xcb_generic_event_t& event);
    void forgetIdentityOnChange(const xcb_generic_event_t& event);
    void forgetPlacementOnChange(const xcb_generic_event_t& event);
    void unplace(xcb_window_t inChain, bool chainChanged);
    void forgetPlacement(xcb_window_t id);
    bool isOwnWindow(xcb_window_t id) const;
    void broughtFront(xcb_window_t id);
    // `ids`: the window manager's list, front to back; `listed`: the same, sorted; `activeSet`: the
    // active window was set since the last read, whatever it is now.
    void orderBroughtFront(const std::vector<xcb_window_t>& ids, const std::vector<xcb_window_t>& listed,
                           xcb_window_t active, bool activeSet);
    void noteActiveWindowSet(const xcb_generic_event_t& event);
    // How the active window came to be `active`, once it changed: none while no window has the focus.
    enum class Activation { none, asked, late, other };
    Activation activationOf(xcb_window_t active);
    bool onlyBroughtFrontMoved(const std::vector<xcb_window_t>& ids,
                               const std::vector<xcb_window_t>& listed) const;
    // Drops what is kept of windows that are not in `listed` (sorted).
    void forgetUnlisted(const std::vector<xcb_window_t>& listed);

    xcb_connection_t* connection_;
    std::string displayName_;
    int screenNumber_;
    xcb_window_t root_;
    std::unique_ptr<Atoms> atoms_;
    std::function<void()> connectionLost_;
    uint64_t source_ = 0;
    uint8_t randrEventBase_ = 0;
    bool hasMonitors_ = false;
    CGPoint rootOrigin_;  // the primary monitor's top-left corner on the root window
    std::vector<X11Screen> screens_;
    std::vector<xcb_generic_event_t*> pending_;  // read while waiting for an answer; handled next
    std::map<uint64_t, std::shared_ptr<EventHandler>> handlers_;
    std::map<uint64_t, std::shared_ptr<std::function<void()>>> screenObservers_;
    std::map<uint64_t, std::shared_ptr<std::function<void()>>> batchEndHandlers_;
    uint64_t nextToken_ = 1;
    std::map<const void*, std::shared_ptr<void>> extensions_;
    std::optional<Picture> picture_;
    std::unordered_map<xcb_window_t, Identity> identities_;
    std::unordered_map<xcb_window_t, uint32_t> selected_;      // events selected on other clients' windows
    std::map<std::pair<xcb_window_t, uint32_t>, int> needed_;  // by window and event: how many need it
    // Client windows whose property changes this connection hears of: the select succeeded.
    std::unordered_set<xcb_window_t> watched_;
    std::unordered_map<xcb_window_t, Placement> placements_;
    std::unordered_map<xcb_window_t, std::vector<xcb_window_t>> placedIn_;  // a chain's window: its clients
    std::unordered_map<xcb_window_t, Noticed> noticed_;                     // of the chains' windows
    std::optional<KeptLists> keptLists_;                                    // none: to be read again
    std::vector<xcb_window_t> stacking_;          // the window manager's list as last read, front to back
    std::vector<xcb_window_t> listed_;            // the same, sorted
    xcb_window_t lastActive_ = 0;                 // the active window as last read
    PendingNotices activeSet_;                    // of the active window being set
    std::vector<xcb_window_t> broughtFront_;      // latest first; see windowsFrontToBack()
    xcb_window_t raised_ = 0;                     // the last window this process raised or activated
    std::vector<xcb_window_t> activationsAsked_;  // not yet seen carried out, oldest first
    std::unordered_map<xcb_window_t, UnsettledMove> unsettledMoves_;
    std::unordered_map<xcb_window_t, std::vector<Unanswered>> unanswered_;  // oldest first
    uint64_t patiencePass_ = 0;  // the pass whose requests share patienceEnd_
    std::chrono::steady_clock::time_point patienceEnd_;
    bool patienceCut_ = false;  // by a key or button pressed during the pass
    uint64_t patiences_ = 0;    // started so far
    std::function<void(RequestMoment)> requestMomentHook_;
    std::deque<Wait> waits_;  // the latest
    uint64_t waitCount_ = 0;
};
