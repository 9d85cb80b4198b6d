// Hot keys on an X11 display: passive key grabs on the root window. A hot key names a key by the
// platform's key code; what that key types on the current keyboard layout (the display's own,
// read here from its keyboard mapping) is looked up in that mapping, which gives the X key to grab.
// ⌘ is the Super key, ⌥ Alt, ⌃ Control and ⇧ Shift; Caps Lock and Num Lock make no difference.
// The keyboard of the display also answers which combinations other clients hold, and is held
// whole while a shortcut is recorded.
//
// What other clients hold changes while we run, and no event says when a client grabs a key: a
// window manager that starts after us grabs its keys (IceWM: the Super keys on their own, which
// take every combination with Super from us) once it has taken its selection and named itself, and
// the one it replaces lets its keys go only as it leaves. So every hot key is checked again when
// the window manager changes and at every new keyboard mapping, and again a few times while the
// desktop settles.
//
// A key another client held stays that client's while the desktop settles: a window manager that
// restarts, in place or as a new process, lets go of every key as it goes and grabs them again only
// once it runs again (18 ms to 4 s later, more on a loaded machine), and at a new keyboard mapping
// every client lets go of its keys for a moment; a grab of ours meanwhile would take the key from it
// for good. No client is told who holds a key, and which process a manager is cannot always be
// told: what shows whose a key is, is whether it stays free. One found held is taken only once it
// has been found free at every check over the settling time after the desktop's last change (of
// manager or of mapping) and over as long since it was first found free; each change starts that
// time again. A key freed for good (a binding the user took out of the manager's configuration
// before restarting it, a program that ended) is then taken, and said.
//
// A manager that reloads its configuration in place lets go of a key it no longer binds and shows
// none of the signs of a change, nor does a program that lets go of a key: while a hot key is refused
// and the desktop is at rest, its keys are looked at again now and then. A look that finds a key
// free is only the start: the key is looked at again through the settling time as often as after a
// change, and a look that finds it held starts over. Two looks that happen to fall where a key is
// free (herbstluftwm's reload unbinds every key and binds them again one process at a time, which
// leaves each free for up to seconds) would otherwise hand us a key its holder still binds, and
// the holder's grab fails without a word. Looks seconds apart can also each fall where the key is
// free and miss a moment it was held in between, as when reloads follow one another faster than
// a loaded machine runs them. Each of such a reload's processes asks the manager through a window
// it makes on the root and lets go of unshown: while a key found free settles, such a window shows
// that the desktop is not at rest. The key is looked at again soon after each, and kept through a
// settling time from the last, but never for more than a bound past the look that first found it
// free: a desktop whose clients keep asking so (a panel that asks the manager every second) still
// hands a freed key over in good time. A reload's processes are the manager's own: each run of its
// configuration is a process the manager started, and every window it makes is made by that process
// or one it started. Reloads that follow one another faster than a loaded machine runs them can keep
// a key free past that bound while the manager still means to bind it: windows of a run of the
// manager's configuration keep a key through a settling time from the last, within a longer bound
// past the run's first window, so that a new run keeps it afresh and one that never ends (a panel the
// manager started, asking it every second) does not keep it for good. Windows that are shown (a
// terminal, a dialog, which the manager frames or maps) and menus and tooltips (override-redirect)
// tell nothing of keys, and the root's windows are watched only while a key found free settles.
#include <X11/keysym.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/carbon/CarbonEvents.h"
#include "platform/carbon/CarbonHotKeyBackend.h"
#include "platform/carbon/KeyboardLayouts.h"
#include "platform/carbon/ProcessStarts.h"
#include "platform/carbon/SymbolicHotKeysBackend.h"
#include "platform/carbon/TextInputSources.h"
#include "platform/carbon/TextInputSourcesBackend.h"
#include "platform/carbon/UnicodeUtilities.h"
#include "platform/carbon/X11HeldRequests.h"
#include "platform/carbon/X11KeyboardGrab.h"
#include "platform/carbon/X11Keys.h"
#include "platform/carbon/X11WindowManager.h"
#include "platform/carbon/testing/X11HotKeysTesting.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"

namespace {
std::function<void()>& actBeforeNextGrab() {
    static std::function<void()> act;
    return act;
}

std::optional<double>& serversHoldForTesting() {
    static std::optional<double> seconds;
    return seconds;
}

std::optional<double>& releasedLooksWaitForTesting() {
    static std::optional<double> seconds;
    return seconds;
}

// Keys that type no character of their own, by the platform's key code. They are found by what they
// do in the mapping, so that a key the user's set-up turns into one (Caps Lock made Escape) is it;
// every other key is found by where it sits on the keyboard, whatever it types on the layout.
constexpr std::pair<uint16_t, xcb_keysym_t> kNamedKeys[] = {
    {36, XK_Return},  {48, XK_Tab},   {49, XK_space}, {51, XK_BackSpace}, {53, XK_Escape}, {117, XK_Delete},
    {114, XK_Insert}, {115, XK_Home}, {119, XK_End},  {116, XK_Prior},    {121, XK_Next},  {123, XK_Left},
    {124, XK_Right},  {125, XK_Down}, {126, XK_Up},   {122, XK_F1},       {120, XK_F2},    {99, XK_F3},
    {118, XK_F4},     {96, XK_F5},    {97, XK_F6},    {98, XK_F7},        {100, XK_F8},    {101, XK_F9},
    {109, XK_F10},    {103, XK_F11},  {111, XK_F12},  {105, XK_F13},      {107, XK_F14},   {113, XK_F15},
    {106, XK_F16},    {64, XK_F17},   {79, XK_F18},   {80, XK_F19},       {90, XK_F20},
};

std::optional<xcb_keysym_t> namedKeysym(uint16_t keyCode) {
    for (const auto& [code, keysym] : kNamedKeys)
        if (code == keyCode) return keysym;
    return std::nullopt;
}

std::optional<uint16_t> namedKeyCode(xcb_keysym_t keysym) {
    for (const auto& [code, named] : kNamedKeys)
        if (named == keysym) return code;
    return std::nullopt;
}

template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
    return {reply, &std::free};
}

// A round trip: once it returns, the server has handled every request sent before it, so keys let
// go are free for every other client, as they are once the platform's own calls return. A flush
// alone would leave them held until the server reads this connection, which may come after
// another client's grab. Its request goes with those before it, and their errors come back with
// its answer: a check of any of them then waits for nothing (a check on its own would send a
// request of its own after the batch, and the errors the server wrote meanwhile would wake us once
// more).
xcb_get_input_focus_cookie_t askServer(xcb_connection_t* connection) {
    X11HotKeysTesting::noteRoundTrip(Clock::shared()->monotonic());
    return xcb_get_input_focus(connection);
}

void awaitAnswer(xcb_connection_t* connection, xcb_get_input_focus_cookie_t asked) {
    own(xcb_get_input_focus_reply(connection, asked, nullptr));
}

void awaitServer(xcb_connection_t* connection) {
    awaitAnswer(connection, askServer(connection));
}

// A hot key, kept from its reserve to its release: a mapping that has no key for it, or a desktop
// where another client holds its keys, leaves it without keys until they are there and free.
struct Grab {
    uint32_t keyCode;
    uint32_t modifiers;               // Carbon
    std::vector<xcb_keycode_t> keys;  // those grabbed now
    std::vector<uint16_t> masks;      // X modifiers: every state grabbed for each key
    OSStatus status = noErr;          // why it has no keys, as its reserve would have said
};

// After a change of window manager or of keyboard mapping, when the hot keys are checked again: at
// once, then these many seconds after the check before, while the new manager grabs its keys and the
// old one leaves, or the programs that hold keys grab them again where the new mapping puts them.
constexpr double kSettlingChecks[] = {0.25, 0.5, 1, 2, 4, 4.25};
// How long a key another client held must stay free, after the desktop's last change and since it
// was first found free, before it is ours: longer than a manager takes to grab its keys once it runs
// again (herbstluftwm binds its own 2 to 5 s after it starts), and short enough that a key freed
// for good is taken well within half a minute. The last settling check falls on it.
constexpr double kSettlingTime = 12;
// How long past the look that first found a key free windows made and let go unshown may keep it
// from us: a key freed for good is ours within the idle pace and this, half a minute, whatever
// windows come.
constexpr double kLongestSettling = 15;
// How long past the first window of a run of the manager's configuration, or past the look that first
// found a key free where that came later, that run's windows may keep the key from us, where what was
// seen of the key ties it to such runs: longer than a loaded machine takes to run a reload's hundred
// or so processes, short enough that even such a key freed for good is ours within a minute and a
// half whatever the manager's own processes do.
constexpr double kLongestRun = 60;
// How often the keys of refused hot keys are looked at while the desktop is at rest. The server holds
// a look's one batch of probes until its time, so that the look wakes the agent for the answer
// alone (and for each refusal read apart from it): at this pace an idle agent keeps well within a
// wake-up every 5 s, with room for a loaded machine's preemptions, and a key freed meanwhile is
// ours within this and the settling time, under half a minute. A look that finds a key free is
// followed by the settling checks, from that look.
constexpr double kLookAgain = 15;
// Where the server cannot hold the probes, a look on our own timer may come this much sooner where
// the agent is awake then for something else (a busy desktop's events): it then costs the server's
// answer alone, and the pace stays near the idle one.
constexpr double kLookAgainSoonest = 12;
// The server keeps an idle look's time where its clock is the process's; one that has not answered
// this long after that time is asked to at once.
constexpr double kHeldLookPatience = 5;
// How long the answer of a batch released at once may take: a server answers it in milliseconds, so
// one that has not answered this long after holds it for good, and the look asks on its own.
constexpr double kReleasedLookPatience = 5;

// A combination asked about: the X key with the X modifiers, and what it stands for.
struct Probe {
    xcb_keycode_t key;
    uint16_t mask;
    uint16_t keyCode;
    uint32_t modifiers;  // Carbon, or a modifier's bit with kAlone for the modifier key on its own
    uint32_t asker = 0;  // of those asked about together, which is its question with the two above
};
constexpr uint32_t kAlone = 0x10000;

// The keyboard of one connection: its mapping, the modifiers it puts Super, Alt and Num Lock on,
// and the grabs made on it.
class Keyboard {
  public:
    explicit Keyboard(X11Desktop& desktop)
        : desktop_(desktop),
          symbols_(xcb_key_symbols_alloc(desktop.connection())),
          windowManager_(desktop, [this] { desktopChanged(); }) {
        readModifiers();
        readLayout();
        handler_ = desktop_.addEventHandler([this](const xcb_generic_event_t& event) { handle(event); });
    }
    ~Keyboard() {
        disarm();
        giveUpHolding();  // what the server holds goes with the connection
        setDisplayKeyboardLayout(nullptr);
        desktop_.removeEventHandler(handler_);
        xcb_key_symbols_free(symbols_);
    }

    OSStatus reserve(uint32_t keyCode, uint32_t modifiers) {
        if (!connected()) return eventHotKeyDesktopGoneErr;
        Grab grab{keyCode, modifiers, keysFor(keyCode), xMasks(modifiers)};
        if (grab.keys.empty()) return eventHotKeyInvalidErr;
        if (!take(grab)) {
            arm();
            return eventHotKeyExistsErr;
        }
        grabs_.push_back(std::move(grab));
        return noErr;
    }

    void release(uint32_t keyCode, uint32_t modifiers) {
        auto found = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& g) {
            return g.keyCode == keyCode && g.modifiers == modifiers;
        });
        if (found == grabs_.end()) return;
        ungrabKeys(*found, found->keys.size());
        grabs_.erase(found);
        awaitServer(desktop_.connection());
    }

    X11ModifierMasks masks() const { return {super_, alt_}; }

    std::optional<double> nextLook() const { return armed_; }
    std::optional<std::vector<X11HotKeysTesting::Request>> heldLook() const {
        if (!heldLook_) return std::nullopt;
        return heldLook_->sent;
    }
    void breakHeldLook() {
        if (held_ && held_->descriptor() >= 0) shutdown(held_->descriptor(), SHUT_RDWR);
    }

    // Grabbing the keyboard puts every other client's shortcut (and our own) out of play; events
    // for our own windows still reach them as they would without it. Only while the user types into
    // a window of ours: with the focus elsewhere the keys would go to no one. The grab is asked of
    // the connection's one owner of it, so that a menu opened meanwhile holds the keyboard over ours
    // and gives it back as it closes.
    void holdKeyboard(bool hold) {
        if (hold == (hold_ != 0)) return;
        if (hold) {
            if (focusIsOurs()) hold_ = X11KeyboardGrab::hold(desktop_.root(), true);
        } else {
            X11KeyboardGrab::release(std::exchange(hold_, 0));
        }
    }

    // The combinations of key and modifiers that another client holds, and those of a modifier
    // whose key another client holds on its own: a press of that key gives the other client the
    // keyboard, so no combination with the modifier reaches us. Every combination is asked about.
    std::set<std::pair<uint16_t, uint32_t>> takenByOthers() {
        std::vector<Probe> probes;
        std::vector<uint16_t> keyCodes;
        for (uint16_t keyCode = 0; keyCode < 128; ++keyCode) {
            const auto keys = keysFor(keyCode);
            if (keys.empty()) continue;
            keyCodes.push_back(keyCode);
            for (uint32_t modifiers : kCombinations) addProbes(probes, keys, keyCode, modifiers);
        }
        addModifierProbes(probes, cmdKey | shiftKey | optionKey | controlKey);
        std::set<std::pair<uint16_t, uint32_t>> taken;
        uint32_t heldAlone = 0;
        for (const Probe* held : heldByOthers(probes)) {
            if (held->modifiers & kAlone)
                heldAlone |= held->modifiers & ~kAlone;
            else
                taken.emplace(held->keyCode, held->modifiers);
        }
        for (uint16_t keyCode : keyCodes)
            for (uint32_t modifiers : kCombinations)
                if (modifiers & heldAlone) taken.emplace(keyCode, modifiers);
        // A combination a hot key of ours was refused is kept while it settles, whoever holds it now.
        for (auto holder = holders_.begin(); holder != holders_.end();) {
            const auto combination = (holder++)->first;
            if (found(combination, taken.count(combination) != 0, false)) taken.insert(combination);
        }
        return taken;
    }

    // The same for one combination: only its own keys and modifier keys are asked about. A recorder
    // and a hot key's grab both go by this, so that what the one accepts the other is given.
    bool isTakenByOthers(uint16_t keyCode, uint32_t modifiers) {
        return found({keyCode, modifiers}, isHeldByOthers(keyCode, modifiers), false);
    }

    // The platform's key code of an X key: a key that does what a named key does is that key, any
    // other the key at its place on the keyboard, as long as the mapping gives it a keysym.
    std::optional<uint16_t> keyCodeOf(xcb_keycode_t key) {
        const xcb_keysym_t plain = keysym(key, 0);
        if (plain == XCB_NO_SYMBOL) return std::nullopt;
        if (auto named = namedKeyCode(plain)) return named;
        return KeyboardLayouts::keyCodeAtX11Position(key);
    }

    // The keysym of an X key in a column of the mapping as it is now.
    xcb_keysym_t keysym(xcb_keycode_t key, int column) {
        return xcb_key_symbols_get_keysym(symbols_, key, column);
    }

  private:
    // Every combination of the platform's four modifiers, none among them.
    static constexpr uint32_t kCombinations[] = {
        0,
        cmdKey,
        shiftKey,
        optionKey,
        controlKey,
        cmdKey | shiftKey,
        cmdKey | optionKey,
        cmdKey | controlKey,
        shiftKey | optionKey,
        shiftKey | controlKey,
        optionKey | controlKey,
        cmdKey | shiftKey | optionKey,
        cmdKey | shiftKey | controlKey,
        cmdKey | optionKey | controlKey,
        shiftKey | optionKey | controlKey,
        cmdKey | shiftKey | optionKey | controlKey,
    };

    // The display's layout is the current one while connected: every key of it can be recorded and
    // is shown with what it types there.
    void readLayout() {
        auto layout = KeyboardLayouts::ofX11Keyboard([this](uint8_t key, int column) -> uint32_t {
            return xcb_key_symbols_get_keysym(symbols_, key, column);
        });
        const bool ascii = KeyboardLayouts::typesASCIILetters(*layout);
        setDisplayKeyboardLayout(
            std::make_shared<const TISInputSource>("org.quorvane.keylayout.X11", ascii, std::move(layout)));
    }

    // The X keys of a key code in the mapping now: a named key's wherever the mapping puts what it
    // does, any other key at its place, when the mapping gives that key something to type.
    std::vector<xcb_keycode_t> keysFor(uint32_t keyCode) {
        std::vector<xcb_keycode_t> keys;
        if (auto named = namedKeysym(static_cast<uint16_t>(keyCode))) {
            if (auto found = own(xcb_key_symbols_get_keycode(symbols_, *named)))
                for (xcb_keycode_t* key = found.get(); *key != XCB_NO_SYMBOL; ++key) keys.push_back(*key);
        } else if (auto key = KeyboardLayouts::x11PositionOfKeyCode(static_cast<uint16_t>(keyCode))) {
            if (keysym(*key, 0) != XCB_NO_SYMBOL) keys.push_back(*key);
        }
        return keys;
    }

    // A key with modifiers, by the platform's key code and modifiers.
    using Combination = std::pair<uint16_t, uint32_t>;
    // What plans the settling checks after a change of the desktop: no key has this code.
    static constexpr Combination kChange{0xFFFF, 0};

    // A combination a hot key of ours was refused because another client held it: since when it
    // has been found free at every check, on the process clock; none while it was found held last.
    struct Holder {
        std::optional<double> freeSince;
        uint64_t asked = 0;               // the look after which a hot key was last refused it
        std::optional<double> stirredAt;  // the last window made and let go unshown while found free
        // The same of windows of the manager's configuration, and when the latest run of it that made
        // one was first seen.
        std::optional<double> reloadStirredAt;
        double reloadSince = 0;
        // Who made a window proves nothing of a key: a program the user starts from the manager's own
        // bindings is its child too. A run's windows keep the key past the common bound only where
        // what was seen of the key ties it to the runs: it went free as a run began (the run started
        // between the look that last found it held and the one that found it free, as a reload lets
        // go of the manager's keys first), or it was found held again after it was found free while
        // such a run made windows (its holder binds it again as the configuration runs).
        bool freedAsARunBegan = false;
        bool rebound = false;
        // Of those two looks, as processes' start times count (`ProcessStarts`).
        uint64_t heldSeen = 0, freeSeen = 0;
    };

    static double now() { return Clock::shared()->monotonic(); }

    bool connected() const { return !xcb_connection_has_error(desktop_.connection()); }

    // Whether the desktop keeps the combination's presses from us now (another client holds its keys,
    // or the key of one of its modifiers on its own), or keeps it for the client that held it while
    // the desktop settles; this check's finding is noted.
    bool heldFromUs(uint16_t keyCode, uint32_t modifiers) {
        return found({keyCode, modifiers}, isHeldByOthers(keyCode, modifiers), true);
    }

    // What a check found of a combination: held by another client now, or free. Whether the desktop
    // keeps it from us: held, or found held before and not yet free over the settling time. A
    // combination a hot key of ours is refused is noted (`refused`); the recorder's look notes none
    // of its own, but counts as a check of those noted.
    bool found(const Combination& combination, bool held, bool refused) {
        const bool kept = judge(combination, held, refused);
        watchForStirsWhileNeeded();
        if (refused)
            X11HotKeysTesting::noteFinding({now(), combination.first, combination.second, held, kept});
        return kept;
    }

    bool judge(const Combination& combination, bool held, bool refused) {
        auto holder = holders_.find(combination);
        if (refused && holder != holders_.end()) holder->second.asked = looks_;
        if (held) {
            if (holder != holders_.end()) {
                Holder& found = holder->second;
                if (found.freeSince && found.reloadStirredAt && *found.reloadStirredAt >= *found.freeSince)
                    found.rebound = true;
                found.freeSince.reset();
                found.freedAsARunBegan = false;
                found.heldSeen = ProcessStarts::now();
                dropPlan(combination);
            } else if (refused) {
                Holder refusedNow{};
                refusedNow.asked = looks_;
                refusedNow.heldSeen = ProcessStarts::now();
                holders_.emplace(combination, refusedNow);
            }
            return true;
        }
        if (holder == holders_.end()) return false;
        if (!holder->second.freeSince) {
            holder->second.freeSince = now();
            holder->second.freeSeen = ProcessStarts::now();
            plan(combination, *holder->second.freeSince, *holder->second.freeSince + kSettlingTime);
        }
        if (isKeptFromUs(holder->second)) return true;
        holders_.erase(holder);
        dropPlan(combination);
        return false;
    }

    // When a combination found free since `freeSince` becomes ours, if it stays free and no more
    // windows come.
    double settledAt(const Holder& holder) const {
        const double freeSince = holder.freeSince.value_or(now());
        double settled = std::max(lastChange_, freeSince) + kSettlingTime;
        if (holder.stirredAt)
            settled =
                std::max(settled, std::min(*holder.stirredAt + kSettlingTime, freeSince + kLongestSettling));
        if ((holder.rebound || holder.freedAsARunBegan) && holder.reloadStirredAt)
            settled = std::max(settled, std::min(*holder.reloadStirredAt + kSettlingTime,
                                                 std::max(freeSince, holder.reloadSince) + kLongestRun));
        return settled;
    }

    // The last settling check falls on the time itself, give or take the rounding of the sums of
    // its steps.
    bool isKeptFromUs(const Holder& holder) const { return now() < settledAt(holder) - 1e-3; }

    // The same for one combination: only its own keys and modifier keys are asked about.
    bool isHeldByOthers(uint16_t keyCode, uint32_t modifiers) {
        std::vector<Probe> probes;
        addProbes(probes, keysFor(keyCode), keyCode, modifiers);
        addModifierProbes(probes, modifiers);
        return !heldByOthers(probes).empty();
    }

    // The probes of each combination, each asked as a question of its own (`asker`).
    std::vector<Probe> probesOf(const std::vector<Combination>& combinations,
                                std::vector<size_t>* combinationOf = nullptr) {
        std::vector<Probe> probes;
        for (size_t i = 0; i < combinations.size(); ++i) {
            const auto [keyCode, modifiers] = combinations[i];
            const size_t first = probes.size();
            addProbes(probes, keysFor(keyCode), keyCode, modifiers);
            addModifierProbes(probes, modifiers);
            for (size_t j = first; j < probes.size(); ++j) probes[j].asker = uint32_t(i);
            if (combinationOf) combinationOf->resize(probes.size(), i);
        }
        return probes;
    }

    // The same for each combination, asked in one batch: one round trip for every hot key there is.
    std::vector<bool> heldByOthers(const std::vector<Combination>& combinations) {
        std::vector<size_t> combinationOf;  // of each probe
        const std::vector<Probe> probes = probesOf(combinations, &combinationOf);
        std::vector<bool> held(combinations.size(), false);
        for (const Probe* probe : heldByOthers(probes))
            held[combinationOf[size_t(probe - probes.data())]] = true;
        return held;
    }

    // Probes for the combination on each of `keys`, but for our own grabs: a grab of ours again
    // would only replace them.
    void addProbes(std::vector<Probe>& probes, const std::vector<xcb_keycode_t>& keys, uint16_t keyCode,
                   uint32_t modifiers) const {
        for (uint16_t mask : xMasks(modifiers))
            for (xcb_keycode_t key : keys)
                if (!isOurs(key, mask)) probes.push_back({key, mask, keyCode, modifiers});
    }

    // Probes for the keys of each of the modifiers on their own.
    void addModifierProbes(std::vector<Probe>& probes, uint32_t modifiers) const {
        for (const auto& [modifier, modifierKeys] : modifierKeys_) {
            if (!(modifiers & modifier)) continue;
            for (uint16_t mask : xMasks(0))
                for (xcb_keycode_t key : modifierKeys)
                    if (!isOurs(key, mask)) probes.push_back({key, mask, 0, modifier | kAlone});
        }
    }

    bool isOurs(xcb_keycode_t key, uint16_t mask) const {
        for (const auto& grab : grabs_)
            if (std::find(grab.keys.begin(), grab.keys.end(), key) != grab.keys.end() &&
                std::find(grab.masks.begin(), grab.masks.end(), mask) != grab.masks.end())
                return true;
        return false;
    }

    // The probes another client holds, found by grabbing each for a moment (`send`). Of the probes
    // of one question (a key with its modifiers, a modifier key alone) one found held answers it; the
    // others may go unasked.
    std::vector<const Probe*> heldByOthers(const std::vector<Probe>& probes) {
        std::vector<const Probe*> all;
        all.reserve(probes.size());
        for (const Probe& probe : probes) all.push_back(&probe);
        std::vector<const Probe*> unasked;
        auto held = heldByOthers(all, &unasked);
        if (unasked.empty()) return held;
        // A question whose probe found held before is free now: the key changed hands, and each of its
        // probes counts.
        auto found = heldByOthers(unasked, nullptr);
        held.insert(held.end(), found.begin(), found.end());
        return held;
    }

    // The probes of one check in the order they are sent. The server sends what it has for a client
    // at every request it refuses: each refusal may reach us on its own, and wake us on its own,
    // before the answer. So of each question found held before, only one probe found held before
    // goes (a look at a refused key mostly finds it held again), last, right before the request
    // answered with no other request between them (`firstHeldBefore` on), and only a key let go
    // costs a second round trip. The other probes found held before are left to the caller
    // (`later`, where `leaveLater`) where their question's probe is found free.
    struct Order {
        std::vector<const Probe*> probes;
        size_t firstHeldBefore = 0;
        std::vector<const Probe*> later;
    };
    using Question = std::tuple<uint32_t, uint16_t, uint32_t>;
    static Question questionOf(const Probe* probe) {
        return {probe->asker, probe->keyCode, probe->modifiers};
    }

    Order ordered(const std::vector<const Probe*>& probes, bool leaveLater) const {
        Order order;
        std::map<Question, const Probe*> last;  // of each question found held before
        std::vector<const Probe*> heldBefore;
        for (const Probe* probe : probes) {
            if (!heldBefore_.count({probe->key, probe->mask}))
                order.probes.push_back(probe);
            else if (!leaveLater || !last.emplace(questionOf(probe), probe).second)
                heldBefore.push_back(probe);
        }
        order.firstHeldBefore = order.probes.size();
        if (leaveLater)
            order.later = std::move(heldBefore);
        else
            order.probes.insert(order.probes.end(), heldBefore.begin(), heldBefore.end());
        for (const auto& [question, probe] : last) order.probes.push_back(probe);
        return order;
    }

    using Request = X11HotKeysTesting::Request;
    using Key = std::pair<xcb_keycode_t, uint16_t>;  // X key, X modifiers

    static std::vector<Key> keysOf(const Order& order) {
        std::vector<Key> keys;
        for (const Probe* probe : order.probes) keys.emplace_back(probe->key, probe->mask);
        return keys;
    }

    // The batch on `connection`, with the server grabbed, so that no client's own grab can fall
    // between a probe and its release: the server is held for as long as it takes to handle the
    // probes, never while an answer travels. Each probe's grab, by its sequence number; the request
    // answered; what was sent, in `sent` where recorded.
    std::vector<unsigned> send(xcb_connection_t* connection, const Order& order, bool checked,
                               xcb_get_input_focus_cookie_t* asked,
                               std::optional<std::vector<Request>>& sent) {
        std::vector<unsigned> grabs;
        grabs.reserve(order.probes.size());
        auto grab = [&](const Probe* probe) {
            grabs.push_back(checked
                                ? xcb_grab_key_checked(connection, 1, desktop_.root(), probe->mask,
                                                       probe->key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)
                                      .sequence
                                : xcb_grab_key(connection, 1, desktop_.root(), probe->mask, probe->key,
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC)
                                      .sequence);
            if (sent) sent->push_back({Request::grab, probe->key, probe->mask});
        };
        auto release = [&](const Probe* probe) {
            xcb_ungrab_key(connection, probe->key, desktop_.root(), probe->mask);
            if (sent) sent->push_back({Request::release, probe->key, probe->mask});
        };
        xcb_grab_server(connection);
        for (size_t i = 0; i < order.firstHeldBefore; ++i) {
            grab(order.probes[i]);
            // Let go at once, before the answer: the server weighs each grab against every one on
            // the root, and an ungrab of a grab another client holds does nothing.
            release(order.probes[i]);
        }
        for (size_t i = order.firstHeldBefore; i < order.probes.size(); ++i) grab(order.probes[i]);
        *asked = xcb_get_input_focus(connection);
        if (sent) sent->push_back({Request::answered, 0, 0});
        for (size_t i = order.firstHeldBefore; i < order.probes.size(); ++i) release(order.probes[i]);
        xcb_ungrab_server(connection);
        return grabs;
    }

    // Whether each probe was refused: asked now, or, for a look whose probes the server held until
    // its time, what they found then, where it asked the same.
    std::vector<bool> ask(const Order& order, bool look) {
        if (auto held = std::exchange(answered_, std::nullopt);
            look && held && held->probes == keysOf(order)) {
            X11HotKeysTesting::noteBatch(std::move(held->sent));
            return std::move(held->refused);
        }
        auto* connection = desktop_.connection();
        std::optional<std::vector<Request>> sent;  // while recorded
        if (X11HotKeysTesting::recording()) sent.emplace();
        X11HotKeysTesting::noteRoundTrip(now());
        xcb_get_input_focus_cookie_t asked;
        const auto grabs = send(connection, order, true, &asked, sent);
        awaitAnswer(connection, asked);
        std::vector<bool> refused;
        for (unsigned grab : grabs) {
            auto error = own(xcb_request_check(connection, xcb_void_cookie_t{grab}));
            refused.push_back(error && error->error_code == XCB_ACCESS);
        }
        if (sent) {
            noteRefusals(*sent, refused);
            X11HotKeysTesting::noteBatch(std::move(*sent));
        }
        return refused;
    }

    static void noteRefusals(std::vector<Request>& sent, const std::vector<bool>& refused) {
        size_t i = 0;
        for (auto& request : sent)
            if (request.kind == Request::grab && i < refused.size()) request.refused = refused[i++];
    }

    // The probes another client holds, found by grabbing each for a moment. Of the probes of one
    // question (a key with its modifiers, a modifier key alone) one found held answers it; the
    // others may go unasked (`unasked`, where given: the first round of a check).
    std::vector<const Probe*> heldByOthers(const std::vector<const Probe*>& probes,
                                           std::vector<const Probe*>* unasked) {
        std::vector<const Probe*> held;
        if (probes.empty()) return held;
        const Order order = ordered(probes, unasked != nullptr);
        const std::vector<bool> refused = ask(order, unasked != nullptr);
        std::set<Question> answered;
        for (size_t i = 0; i < order.probes.size(); ++i) {
            const Key probed{order.probes[i]->key, order.probes[i]->mask};
            if (refused[i]) {
                held.push_back(order.probes[i]);
                heldBefore_.insert(probed);
                answered.insert(questionOf(order.probes[i]));
            } else {
                heldBefore_.erase(probed);
            }
        }
        if (unasked)
            for (const Probe* probe : order.later)
                if (!answered.count(questionOf(probe))) unasked->push_back(probe);
        return held;
    }

    // Every X modifier state a press of the combination may come with. Super and Alt may each lie
    // on more than one X modifier (one Super key moved, the other not), either of which holds
    // them; the lock keys and AltGr, which no shortcut names, add every combination of theirs, so
    // that none makes a difference.
    std::vector<uint16_t> xMasks(uint32_t modifiers) const {
        std::vector<uint16_t> masks{0};
        if (modifiers & shiftKey) masks[0] |= XCB_MOD_MASK_SHIFT;
        if (modifiers & controlKey) masks[0] |= XCB_MOD_MASK_CONTROL;
        auto eachOf = [&](uint16_t alternatives, const std::vector<uint16_t>& ways) {
            std::vector<uint16_t> out;
            for (uint16_t mask : masks)
                for (uint16_t way : ways)
                    if ((alternatives & way) == way) out.push_back(uint16_t(mask | way));
            masks = std::move(out);
        };
        std::vector<uint16_t> bits;
        for (int bit = 0; bit < 8; ++bit) bits.push_back(uint16_t(1u << bit));
        if (modifiers & cmdKey) eachOf(super_, bits);
        if (modifiers & optionKey) eachOf(alt_, bits);
        std::vector<uint16_t> ignored{0};
        for (uint16_t bit : {uint16_t(XCB_MOD_MASK_LOCK), numLock_, levelThree_}) {
            if (!bit || std::find(ignored.begin(), ignored.end(), bit) != ignored.end()) continue;
            for (size_t i = 0, n = ignored.size(); i < n; ++i) ignored.push_back(uint16_t(ignored[i] | bit));
        }
        uint16_t all = 0;
        for (uint16_t way : ignored) all |= way;
        eachOf(all, ignored);
        return masks;
    }

    // The platform's modifiers an X modifier state holds.
    uint32_t carbonModifiers(uint16_t state) const {
        uint32_t modifiers = 0;
        if (state & XCB_MOD_MASK_SHIFT) modifiers |= shiftKey;
        if (state & XCB_MOD_MASK_CONTROL) modifiers |= controlKey;
        if (state & super_) modifiers |= cmdKey;
        if (state & alt_) modifiers |= optionKey;
        return modifiers;
    }

    // The hot key's keys, where the desktop would hand us their presses: a grab of the combination
    // succeeds even where another client holds a modifier's key on its own, whose press gives that
    // client the keyboard, so that the combination never comes.
    // A check that has just probed the hot key's keys hands over what it found (`held`), so that a
    // look at a refused key asks the server once; a grab's own check asks now.
    bool take(const Grab& grab, std::optional<bool> held = std::nullopt) {
        const auto keyCode = static_cast<uint16_t>(grab.keyCode);
        // Asked again as a check is told: what the check found stands (the grab says whether another
        // client took the keys since).
        if (auto checked = checked_.extract({keyCode, grab.modifiers}); checked && !held)
            held = checked.mapped();
        if (held ? found({keyCode, grab.modifiers}, *held, true) : heldFromUs(keyCode, grab.modifiers))
            return false;
        if (auto act = std::exchange(actBeforeNextGrab(), {})) act();
        if (grabKeys(grab)) return true;
        // Another client grabbed it since the check.
        holders_[{keyCode, grab.modifiers}] = {{}, looks_, {}, {}, 0};
        dropPlan({keyCode, grab.modifiers});
        return false;
    }

    // All or nothing: when another client holds one of the keys, the grabs made so far go again.
    bool grabKeys(const Grab& grab) {
        auto* connection = desktop_.connection();
        for (size_t i = 0; i < grab.keys.size(); ++i) {
            std::vector<xcb_void_cookie_t> cookies;
            for (uint16_t mask : grab.masks)
                cookies.push_back(xcb_grab_key_checked(connection, 1, desktop_.root(), mask, grab.keys[i],
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
            bool taken = false;
            awaitServer(connection);
            for (auto cookie : cookies) {
                if (auto error = own(xcb_request_check(connection, cookie))) taken = true;
            }
            if (taken) {
                ungrabKeys(grab, i + 1);
                awaitServer(connection);
                return false;
            }
        }
        return true;
    }

    // Only the first `count` keys; a grab another client holds is not ours to lift, and an ungrab
    // of it does nothing.
    void ungrabKeys(const Grab& grab, size_t count) {
        for (size_t i = 0; i < count; ++i)
            for (uint16_t mask : grab.masks)
                xcb_ungrab_key(desktop_.connection(), grab.keys[i], desktop_.root(), mask);
    }

    // Whether the keyboard's focus is on a window this connection made.
    bool focusIsOurs() {
        auto* connection = desktop_.connection();
        X11HotKeysTesting::noteRoundTrip(now());
        auto focus = own(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        const xcb_setup_t* setup = xcb_get_setup(connection);
        return focus && focus->focus > XCB_INPUT_FOCUS_POINTER_ROOT &&
               (focus->focus & ~setup->resource_id_mask) == setup->resource_id_base;
    }

    void readModifiers() {
        super_ = XCB_MOD_MASK_4;
        alt_ = XCB_MOD_MASK_1;
        numLock_ = XCB_MOD_MASK_2;
        levelThree_ = 0;
        auto* connection = desktop_.connection();
        auto mapping =
            own(xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr));
        if (!mapping) return;
        const xcb_keycode_t* keys = xcb_get_modifier_mapping_keycodes(mapping.get());
        const int perModifier = mapping->keycodes_per_modifier;
        uint16_t super = 0, alt = 0, numLock = 0, levelThree = 0;
        std::vector<std::pair<uint16_t, xcb_keycode_t>> held;  // X modifier bit, key
        for (int modifier = 0; modifier < 8; ++modifier) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t key = keys[modifier * perModifier + i];
                if (key == XCB_NO_SYMBOL) continue;
                const xcb_keysym_t keysym = xcb_key_symbols_get_keysym(symbols_, key, 0);
                const uint16_t bit = uint16_t(1u << modifier);
                held.emplace_back(bit, key);
                if (keysym == XK_Super_L || keysym == XK_Super_R) super |= bit;
                if (keysym == XK_Alt_L || keysym == XK_Alt_R) alt |= bit;
                if (keysym == XK_Num_Lock) numLock |= bit;
                if (keysym == XK_ISO_Level3_Shift || keysym == XK_Mode_switch) levelThree |= bit;
            }
        }
        if (super) super_ = super;
        if (alt) alt_ = alt;
        if (numLock) numLock_ = numLock;
        // AltGr only where it shares its modifier with none that a shortcut names.
        levelThree_ = levelThree & ~(super_ | alt_ | numLock_ | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL |
                                     XCB_MOD_MASK_LOCK);
        modifierKeys_.clear();
        for (const auto& [bit, key] : held)
            if (const uint32_t modifier = carbonModifiers(bit)) modifierKeys_[modifier].push_back(key);
    }

    void handle(const xcb_generic_event_t& event) {
        windowManager_.handle(event);
        const uint8_t type = event.response_type & 0x7F;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto& key = reinterpret_cast<const xcb_key_press_event_t&>(event);
            // While we hold the keyboard, a key comes to the root only when no window of ours has
            // the focus: the user went on elsewhere before the window that held it heard so. That
            // key is lost to them; the next ones are not.
            if (hold_ && key.event == desktop_.root()) {
                holdKeyboard(false);
                return;
            }
            // Hot keys come through their grabs on the root; a key on a window of ours is typed.
            if (key.event != desktop_.root()) return;
            const uint32_t held = carbonModifiers(key.state);
            for (const auto& grab : grabs_) {
                if (std::find(grab.keys.begin(), grab.keys.end(), key.detail) == grab.keys.end()) continue;
                if (type == XCB_KEY_RELEASE) {
                    CarbonHotKeys::keyUp(static_cast<uint16_t>(grab.keyCode));
                    return;
                }
                if (held != grab.modifiers) continue;
                CarbonHotKeys::keyDown(static_cast<uint16_t>(grab.keyCode), grab.modifiers);
                return;
            }
        } else if (type == XCB_MAPPING_NOTIFY) {
            remap(reinterpret_cast<const xcb_mapping_notify_event_t&>(event));
        } else if (watchingStirs_) {
            watchUnshown(event, type);
        }
    }

    // Windows another client than the manager makes on the root, until they are shown or go: one
    // that goes unshown asked something of the manager. The manager's own frames and windows come
    // and go as it runs and tell nothing; a window it frames leaves the root, one it maps without a
    // frame is mapped there, and menus and tooltips are override-redirect.
    // Which run of the manager's configuration made it is read as it comes, while its maker still runs.
    void watchUnshown(const xcb_generic_event_t& event, uint8_t type) {
        if (type == XCB_CREATE_NOTIFY) {
            const auto& created = reinterpret_cast<const xcb_create_notify_event_t&>(event);
            if (created.parent == desktop_.root() && !created.override_redirect &&
                !madeByUsOrTheManager(created.window))
                unshown_[created.window] = managersRunOf(desktop_.clientProcessOf(created.window));
        } else if (type == XCB_MAP_NOTIFY) {
            unshown_.erase(reinterpret_cast<const xcb_map_notify_event_t&>(event).window);
        } else if (type == XCB_REPARENT_NOTIFY) {
            unshown_.erase(reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window);
        } else if (type == XCB_DESTROY_NOTIFY) {
            const xcb_window_t window = reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window;
            auto made = unshown_.find(window);
            if (made == unshown_.end()) return;
            const std::optional<Run> run = made->second;
            unshown_.erase(made);
            X11HotKeysTesting::noteStir({now(), window, run.has_value()});
            if (run)
                stirredByManager(*run);
            else
                stirred();
        }
    }

    // A process the manager started, by its id and start time (ids come back): a run of its
    // configuration.
    using Run = std::pair<pid_t, uint64_t>;

    // The run of the manager's configuration that `maker` is, or descends from; none where the manager
    // did not start it, or where either is not known (a process gone, a client on another host).
    std::optional<Run> managersRunOf(pid_t maker) {
        const pid_t manager = managerProcess();
        if (maker <= 0 || manager <= 0 || maker == manager) return std::nullopt;
        // Deep enough for a script's subshells and pipelines.
        for (int depth = 0; depth < 32; ++depth) {
            const auto stat = ProcessStarts::of(maker);
            if (!stat || stat->parent <= 1) return std::nullopt;
            if (stat->parent == manager) return Run{maker, stat->started};
            maker = stat->parent;
        }
        return std::nullopt;
    }

    // The process of the client that made the window the manager names itself by, read again once
    // the manager names another window, or once the process read is no longer the one that runs
    // there: a manager that ended leaves its window's number to the next client, which a manager
    // started after it may name itself by.
    pid_t managerProcess() {
        const xcb_window_t check = windowManager_.checkWindow();
        if (check != managerCheck_ || !isManagerProcessRunning()) {
            managerCheck_ = check;
            managerProcess_ = check != XCB_NONE ? desktop_.clientProcessOf(check) : 0;
            const auto stat = managerProcess_ > 0 ? ProcessStarts::of(managerProcess_) : std::nullopt;
            managerStarted_ = stat ? stat->started : 0;
        }
        return managerProcess_;
    }

    // Where none was known, there is none to miss: only a known one is asked about again.
    bool isManagerProcessRunning() const {
        if (managerProcess_ <= 0) return true;
        const auto stat = ProcessStarts::of(managerProcess_);
        return stat && !stat->ended && stat->started == managerStarted_;
    }

    // A client asked the manager something: the desktop is not at rest. A manager's reload runs its
    // configuration one client process at a time, each of which asks so, and binds its keys again
    // between two of them; looks spaced seconds apart can each fall where the key is free and miss
    // the time it was held in between. So each key found free is looked at again soon, however many
    // such windows follow, and then at the settling pace, and is kept through a whole settling time
    // from the last window, within its bound.
    void stirred() {
        const double at = now();
        for (auto& [combination, holder] : holders_) {
            if (!holder.freeSince) continue;
            holder.stirredAt = at;
            plan(combination, at, settledAt(holder), true);
        }
    }

    // The same for a window of a run of the manager's configuration: within the run's own bound for
    // a key tied to such runs, within the common one for any other.
    void stirredByManager(const Run& run) {
        const double at = now();
        const auto [seen, fresh] = runsSeen_.emplace(run, at);
        const double since = seen->second;
        if (fresh && runsSeen_.size() > kRunsKept)
            runsSeen_.erase(
                std::min_element(runsSeen_.begin(), runsSeen_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
        for (auto& [combination, holder] : holders_) {
            if (!holder.freeSince) continue;
            // A run that started in the tick of either look counts as between them: a key freed as a
            // reload began taken after the common bound is the manager's for good (its grab back
            // fails without a word), where one held past it is ours within the run's bound.
            if (ProcessStarts::mayHaveStartedBetween(run.second, holder.heldSeen, holder.freeSeen))
                holder.freedAsARunBegan = true;
            holder.stirredAt = at;
            holder.reloadStirredAt = at;
            holder.reloadSince = std::max(holder.reloadSince, since);
            plan(combination, at, settledAt(holder), true);
        }
    }

    // Only while a key found free settles: a busy desktop wakes us for nothing else, a key still held
    // included. What another part of the process selected on the root stays.
    void watchForStirsWhileNeeded() {
        const bool needed = std::any_of(holders_.begin(), holders_.end(), [](const auto& holder) {
            return holder.second.freeSince.has_value();
        });
        if (needed == watchingStirs_) return;
        watchingStirs_ = needed;
        if (needed) {
            desktop_.selectEventsWhileNeeded(desktop_.root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
        } else {
            desktop_.deselectEvents(desktop_.root(), XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
            unshown_.clear();
        }
        xcb_flush(desktop_.connection());
    }

    // By the client part of its id, which the server gives each connection.
    bool madeByUsOrTheManager(xcb_window_t window) const {
        const xcb_setup_t* setup = xcb_get_setup(desktop_.connection());
        const uint32_t client = window & ~setup->resource_id_mask;
        const xcb_window_t manager = windowManager_.checkWindow();
        return client == setup->resource_id_base ||
               (manager != XCB_NONE && client == (manager & ~setup->resource_id_mask));
    }

    // A new keyboard mapping may put the hot keys' keys and modifiers elsewhere, or give a hot key
    // without keys some again. It also has every client that holds keys let go of them and grab them
    // again where the mapping puts them, the window manager included: a key found held before, and
    // free at the check the mapping brings, may be between the two: the mapping is a change the
    // desktop settles from.
    void remap(const xcb_mapping_notify_event_t& event) {
        xcb_refresh_keyboard_mapping(symbols_, const_cast<xcb_mapping_notify_event_t*>(&event));
        readModifiers();
        readLayout();
        desktopChanged();
    }

    // Each hot key where the desktop would hand us its presses now, and without keys where it would
    // not; a change either way is told. The server also announces a mapping when another keyboard
    // device (XTEST's, say) starts typing: a hot key whose keys stay what they were and free keeps
    // its grabs as they are, since a press may arrive between an ungrab and the grab that follows.
    // A connection the server has closed shows no keys and holds none: nothing is judged on it.
    void recheck() {
        if (!connected()) return;
        // The combinations refused hot keys were refused ride in the same batch: each such hot key
        // asks for its keys again once this check is told, and is answered from this batch.
        const std::vector<Combination> combinations = checkedCombinations();
        const auto held = heldByOthers(combinations);
        checked_.clear();
        for (size_t i = grabs_.size(); i < combinations.size(); ++i) checked_[combinations[i]] = held[i];
        for (size_t i = 0; i < grabs_.size(); ++i) {
            auto& grab = grabs_[i];
            auto keys = keysFor(grab.keyCode);
            auto masks = xMasks(grab.modifiers);
            const bool same = !grab.keys.empty() && keys == grab.keys && masks == grab.masks;
            if (same && !found({static_cast<uint16_t>(grab.keyCode), grab.modifiers}, held[i], true))
                continue;
            // A hot key without keys had none of ours among those the batch probed, which are the
            // ones it would be given: what the batch found of them stands, and the look costs one
            // round trip. Keys of ours let go just now are asked about again.
            const bool probed = grab.keys.empty();
            ungrabKeys(grab, grab.keys.size());
            Grab again{grab.keyCode, grab.modifiers, std::move(keys), std::move(masks)};
            if (again.keys.empty())
                again.status = eventHotKeyInvalidErr;
            else if (!take(again, probed ? std::optional<bool>(held[i]) : std::nullopt))
                again.status = eventHotKeyExistsErr;
            if (again.status != noErr) again.keys.clear();
            if (again.status != grab.status)
                CarbonHotKeys::deliveryChanged(static_cast<uint16_t>(grab.keyCode), grab.modifiers,
                                               again.status);
            grab = std::move(again);
        }
        xcb_flush(desktop_.connection());
        CarbonHotKeys::desktopChanged();
        // The hot keys asking again do so as the main queue hands them this check; what the check
        // found is old news to anything asking later.
        if (!checked_.empty())
            DispatchQueue::main()->async([this, alive = std::weak_ptr(alive_)] {
                if (!alive.expired()) checked_.clear();
            });
    }

    bool isGrabbed(const Combination& combination) const {
        return std::any_of(grabs_.begin(), grabs_.end(), [&](const Grab& grab) {
            return grab.keyCode == combination.first && grab.modifiers == combination.second;
        });
    }

    // Checks now, and then on the clock while the desktop settles; a later change starts over.
    void desktopChanged() {
        lastChange_ = now();
        recheck();
        plan(kChange, lastChange_, lastChange_ + kSettlingTime);
    }

    // The settling checks from `from` on, for a change of the desktop, a combination found free then
    // or a window that stirred it: the last falls on the end of its settling time, `until`. A plan
    // made again replaces the one before, but for its next look where that comes `sooner` than the
    // new plan's first: windows made one after another do not push it on. A combination found held
    // again, or taken, wants no more of its own.
    void plan(const Combination& by, double from, double until, bool sooner = false) {
        auto& times = plans_[by];
        const double next = sooner && !times.empty() ? times.front() : until;
        times.clear();
        double at = from;
        for (double step : kSettlingChecks)
            if ((at += step) < until - 1e-3) times.push_back(at);
        times.push_back(until);
        times.front() = std::min(times.front(), next);
        arm();
    }

    // A combination taken, or found held again, may leave nothing to look at: its idle look goes too.
    void dropPlan(const Combination& by) {
        plans_.erase(by);
        arm();
    }

    // One timer for the next look: the first one planned, else, while a hot key is refused, one at
    // the idle pace, which a look or a refusal meanwhile does not push back.
    void arm() {
        const double at = now();
        std::optional<double> next;
        for (auto plan = plans_.begin(); plan != plans_.end();) {
            std::erase_if(plan->second, [&](double planned) { return planned < at + 1e-3; });
            if (plan->second.empty()) {
                plan = plans_.erase(plan);
                continue;
            }
            next = std::min(next.value_or(plan->second.front()), plan->second.front());
            ++plan;
        }
        const bool idle = !next && !holders_.empty();
        if (idle) next = armed_ && armedIdle_ ? *armed_ : at + kLookAgain;
        if (!idle || !holdLook(*next)) dropHeldLook();
        if (idle && heldLook_) {
            // The server keeps the time: no timer of ours but the one behind it.
            if (next == armed_) return;
            disarm();
            armed_ = next;
            armedIdle_ = true;
            return;
        }
        if (next == armed_ && timerClock_) return;
        disarm();
        if (!next) return;
        armed_ = next;
        armedIdle_ = idle;
        timerClock_ = Clock::shared();
        const double delay = *next - at;
        auto fire = [this, alive = std::weak_ptr(alive_)] {
            if (alive.expired()) return;
            look();
        };
        timer_ = idle ? timerClock_->scheduleWithin(delay - (kLookAgain - kLookAgainSoonest), delay,
                                                    DispatchQueue::main(), std::move(fire))
                      : timerClock_->schedule(delay, DispatchQueue::main(), std::move(fire));
    }

    void disarm() {
        if (timerClock_) timerClock_->cancel(timer_);
        timerClock_.reset();
        armed_.reset();
    }

    // Every hot key checked again, refused ones included (each is asked for again after the check).
    void look() {
        disarm();
        X11HotKeysTesting::noteLook(now());
        forgetUnasked();
        recheck();
        arm();
    }

    // A refused hot key is asked for again after every check (its reserve, or its grab's check): a
    // combination that no hot key asked for since the look before wants no more looks.
    void forgetUnasked() {
        ++looks_;
        std::erase_if(holders_, [&](const auto& holder) {
            if (holder.second.asked + 1 >= looks_) return false;
            plans_.erase(holder.first);
            return true;
        });
        watchForStirsWhileNeeded();
    }

    // An idle look's batch, sent ahead on a connection of its own and held there by the server until
    // the look's time (where the server's clock is the process's; else until our clock releases it),
    // so that the look wakes the agent only for the answer. The look then takes what the batch found
    // where the check asks the same probes in the same order, and asks again where it does not (the
    // desktop or the hot keys changed meanwhile). Sent again whenever what a look would ask changes;
    // where the display cannot hold it, the idle looks come on our own timer.
    bool holdLook(double at) {
        if (holdingFailed_) return false;
        std::vector<Combination> combinations = checkedCombinations();
        const std::vector<Probe> probes = probesOf(combinations);
        std::vector<const Probe*> all;
        for (const Probe& probe : probes) all.push_back(&probe);
        const Order order = ordered(all, true);
        auto keys = keysOf(order);
        if (heldLook_ && heldLook_->at == at && heldLook_->probes == keys) return true;
        dropHeldLook();
        if (!held_) held_ = std::make_unique<X11HeldRequests>(desktop_.displayName());
        const auto clock = Clock::shared();
        const auto testedHold = serversHoldForTesting();
        const bool serverKeepsTime = clock == Clock::system() || testedHold;
        const auto heldFor = testedHold        ? testedHold
                             : serverKeepsTime ? std::optional(std::max(at - now(), 0.0))
                                               : std::nullopt;
        xcb_connection_t* connection = held_->hold(heldFor, desktop_.connection());
        if (!connection) {
            giveUpHolding();
            return false;
        }
        if (!heldSource_) heldSource_ = RunLoop::addSource(held_->descriptor(), [this] { readHeldLook(); });
        HeldLook look{at, std::move(keys), {}, 0, {}};
        // Kept whether recorded or not: the look that takes it may come once recording started.
        std::optional<std::vector<Request>> sent{std::vector<Request>{{Request::held, 0, 0, false, heldFor}}};
        xcb_get_input_focus_cookie_t asked;
        for (unsigned grab : send(connection, order, false, &asked, sent)) look.grabs[grab] = false;
        look.answer = asked.sequence;
        if (sent) look.sent = std::move(*sent);
        xcb_flush(connection);
        heldLook_ = std::move(look);
        heldClock_ = clock;
        heldTimer_ = clock->schedule(at - now() + (serverKeepsTime ? kHeldLookPatience : 0),
                                     DispatchQueue::main(), [this, alive = std::weak_ptr(alive_)] {
                                         if (!alive.expired()) awaitHeldLook();
                                     });
        return true;
    }

    // What a check asks about: every hot key's combination, and each one refused.
    std::vector<Combination> checkedCombinations() const {
        std::vector<Combination> combinations;
        for (const auto& grab : grabs_)
            combinations.emplace_back(static_cast<uint16_t>(grab.keyCode), grab.modifiers);
        for (const auto& [combination, holder] : holders_)
            if (!isGrabbed(combination)) combinations.push_back(combination);
        return combinations;
    }

    // The batch held goes at once; its answer, when it comes, is left unread.
    void dropHeldLook() {
        if (heldClock_) heldClock_->cancel(heldTimer_);
        heldClock_.reset();
        if (!heldLook_) return;
        held_->release(desktop_.connection());
        xcb_flush(desktop_.connection());
        xcb_discard_reply(held_->connection(), heldLook_->answer);
        heldLook_.reset();
    }

    // Where the display cannot hold requests, or the connection that held them broke: the idle
    // looks come on our own timer from then on.
    void giveUpHolding() {
        holdingFailed_ = true;
        heldLook_.reset();
        if (heldClock_) heldClock_->cancel(heldTimer_);
        heldClock_.reset();
        if (heldSource_) RunLoop::removeSource(std::exchange(heldSource_, 0));
        held_.reset();
    }

    // The held batch's refusals (errors of requests nobody checks come as events) and its answer,
    // as far as they came, or within a while where `wait`: true once it is whole.
    bool readHeldAnswer(bool wait) {
        xcb_connection_t* connection = held_->connection();
        auto take = [&](xcb_generic_event_t* event) {
            auto owned = own(event);
            if (!heldLook_ || event->response_type != 0) return;
            const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
            if (auto grab = heldLook_->grabs.find(error->full_sequence); grab != heldLook_->grabs.end())
                grab->second = error->error_code == XCB_ACCESS;
        };
        while (auto* event = xcb_poll_for_event(connection)) take(event);
        if (!heldLook_) return false;
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        bool whole = xcb_poll_for_reply(connection, heldLook_->answer, &reply, &error) != 0;
        // On the machine's clock: the server answers in its time, whatever the process's clock says.
        const auto real = Clock::system();
        for (const double until =
                 real->monotonic() + releasedLooksWaitForTesting().value_or(kReleasedLookPatience);
             wait && !whole && !xcb_connection_has_error(connection) && real->monotonic() < until;) {
            pollfd readable{xcb_get_file_descriptor(connection), POLLIN, 0};
            ::poll(&readable, 1, int((until - real->monotonic()) * 1000) + 1);
            whole = xcb_poll_for_reply(connection, heldLook_->answer, &reply, &error) != 0;
        }
        std::free(reply);
        std::free(error);
        while (auto* event = xcb_poll_for_queued_event(connection)) take(event);
        return whole;
    }

    void readHeldLook() {
        if (!held_) return;
        const bool whole = readHeldAnswer(false);
        // An answer long before the look's time: the server did not hold the batch (its wait
        // failed), and holding the next ones would have the looks follow one another at once.
        const bool early = whole && heldLook_ && now() < heldLook_->at - 1;
        if (xcb_connection_has_error(held_->connection()) || early) {
            giveUpHolding();
            arm();
        } else if (whole) {
            heldLookAnswered();
        }
    }

    // Our own clock's time for the held look came: where its clock is not the server's, or where the
    // server has not answered in time. It is released and awaited; a server that answers not even
    // then holds it for good, and the look asks on its own.
    void awaitHeldLook() {
        heldClock_.reset();
        if (!heldLook_) return;
        held_->release(desktop_.connection());
        xcb_flush(desktop_.connection());
        X11HotKeysTesting::noteRoundTrip(now());
        const bool whole = readHeldAnswer(true);
        if (!whole || xcb_connection_has_error(held_->connection())) {
            giveUpHolding();
            look();
            return;
        }
        heldLookAnswered();
    }

    void heldLookAnswered() {
        HeldLook answered = std::move(*heldLook_);
        heldLook_.reset();
        if (heldClock_) heldClock_->cancel(heldTimer_);
        heldClock_.reset();
        Answered found{std::move(answered.probes), {}, std::move(answered.sent)};
        for (const auto& [grab, refused] : answered.grabs) found.refused.push_back(refused);
        noteRefusals(found.sent, found.refused);
        answered_ = std::move(found);
        look();
        answered_.reset();
    }

    struct HeldLook {
        double at;                       // on the process clock
        std::vector<Key> probes;         // in the order sent
        std::map<unsigned, bool> grabs;  // each probe's grab, by sequence: refused
        unsigned answer = 0;
        std::vector<Request> sent;  // while recorded
    };
    struct Answered {
        std::vector<Key> probes;
        std::vector<bool> refused;
        std::vector<Request> sent;
    };

    X11Desktop& desktop_;
    xcb_key_symbols_t* symbols_;
    uint64_t handler_ = 0;
    uint16_t super_ = 0, alt_ = 0, numLock_ = 0, levelThree_ = 0;
    uint64_t hold_ = 0;  // of the keyboard, while a recorder has it to itself
    std::map<uint32_t, std::vector<xcb_keycode_t>> modifierKeys_;  // by the platform's modifier
    std::vector<Grab> grabs_;
    std::map<Combination, Holder> holders_;             // of combinations refused
    std::map<Combination, std::vector<double>> plans_;  // looks to come, by what asked for them
    std::map<Combination, bool> checked_;               // what the last check found of refused ones: held
    std::set<std::pair<xcb_keycode_t, uint16_t>> heldBefore_;  // probes (key, X modifiers) found held last
    X11WindowManager windowManager_;
    // Of manager or mapping, on the process clock: none settles at the start, where no settling
    // check comes, and no key is found free before it.
    double lastChange_ = now() - kSettlingTime;
    std::optional<double> armed_;  // the next look's time, on the process clock
    bool armedIdle_ = false;       // at the idle pace
    std::shared_ptr<Clock> timerClock_;
    Clock::TimerId timer_ = 0;
    uint64_t looks_ = 0;
    std::unique_ptr<X11HeldRequests> held_;
    uint64_t heldSource_ = 0;  // of its connection, in the main loop
    bool holdingFailed_ = false;
    std::optional<HeldLook> heldLook_;
    std::shared_ptr<Clock> heldClock_;  // of the timer behind it
    Clock::TimerId heldTimer_ = 0;
    std::optional<Answered> answered_;  // by the held look, while its look runs
    bool watchingStirs_ = false;        // windows made on the root
    // Made there by other clients, not yet shown, with the run of the manager's configuration that
    // made each.
    std::map<xcb_window_t, std::optional<Run>> unshown_;
    std::map<Run, double> runsSeen_;  // when each run's first window came
    static constexpr size_t kRunsKept = 64;
    xcb_window_t managerCheck_ = XCB_NONE;
    pid_t managerProcess_ = 0;
    uint64_t managerStarted_ = 0;  // its start time, which tells it from a later process of its id
    std::shared_ptr<int> alive_ = std::make_shared<int>();  // a look outlives no keyboard
};

Keyboard& keyboard() {
    return X11Desktop::current()->extension<Keyboard>();
}

class X11HotKeys final : public HotKeyBackend {
  public:
    OSStatus reserve(uint32_t keyCode, uint32_t modifiers) override {
        return keyboard().reserve(keyCode, modifiers);
    }
    void release(uint32_t keyCode, uint32_t modifiers) override { keyboard().release(keyCode, modifiers); }
};
}  // namespace

void X11HotKeysTesting::beforeNextGrab(std::function<void()> act) {
    actBeforeNextGrab() = std::move(act);
}

void X11HotKeysTesting::holdLooksOnTheServersClock(std::optional<double> seconds) {
    serversHoldForTesting() = seconds;
}

void X11HotKeysTesting::waitForReleasedLooks(std::optional<double> seconds) {
    releasedLooksWaitForTesting() = seconds;
}

namespace {
struct Record {
    std::mutex mutex;
    bool on = false;
    std::vector<double> looks;
    std::vector<X11HotKeysTesting::Finding> findings;
    std::vector<double> roundTrips;
    std::vector<X11HotKeysTesting::Stir> stirs;
    std::vector<std::vector<X11HotKeysTesting::Request>> batches;
};
Record& record() {
    static auto* shared = new Record;
    return *shared;
}
}  // namespace

void X11HotKeysTesting::recordLooks(bool on) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    r.on = on;
    r.looks.clear();
    r.findings.clear();
    r.roundTrips.clear();
    r.stirs.clear();
    r.batches.clear();
}

bool X11HotKeysTesting::recording() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    return r.on;
}

std::vector<std::vector<X11HotKeysTesting::Request>> X11HotKeysTesting::batches() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    return r.batches;
}

void X11HotKeysTesting::noteBatch(std::vector<Request> batch) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    if (r.on) r.batches.push_back(std::move(batch));
}

std::optional<double> X11HotKeysTesting::nextLook() {
    return X11Desktop::current() ? keyboard().nextLook() : std::nullopt;
}

std::optional<std::vector<X11HotKeysTesting::Request>> X11HotKeysTesting::heldLook() {
    return X11Desktop::current() ? keyboard().heldLook() : std::nullopt;
}

void X11HotKeysTesting::breakHeldLook() {
    if (X11Desktop::current()) keyboard().breakHeldLook();
}

std::vector<double> X11HotKeysTesting::looks() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    return r.looks;
}

std::vector<X11HotKeysTesting::Finding> X11HotKeysTesting::findings() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    return r.findings;
}

std::vector<double> X11HotKeysTesting::roundTrips() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    return r.roundTrips;
}

void X11HotKeysTesting::noteRoundTrip(double at) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    if (r.on) r.roundTrips.push_back(at);
}

std::vector<X11HotKeysTesting::Stir> X11HotKeysTesting::stirs() {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    return r.stirs;
}

void X11HotKeysTesting::noteStir(const Stir& stir) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    if (r.on) r.stirs.push_back(stir);
}

void X11HotKeysTesting::noteLook(double at) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    if (r.on) r.looks.push_back(at);
}

void X11HotKeysTesting::noteFinding(const Finding& finding) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    if (r.on) r.findings.push_back(finding);
}

HotKeyBackend& x11HotKeys() {
    static X11HotKeys backend;
    return backend;
}

void loadDisplayKeyboardLayout() {
    // Reading the layout asks for none, but a change it announces might, before the keyboard exists.
    static thread_local bool loading = false;
    if (loading || !X11Desktop::current() || !DispatchQueue::isMainThread()) return;
    loading = true;
    keyboard();
    loading = false;
}

void holdX11Keyboard(bool hold) {
    keyboard().holdKeyboard(hold);
}

OSStatus copyX11SymbolicHotKeys(std::vector<Value>* hotKeys) {
    hotKeys->clear();
    for (const auto& [keyCode, modifiers] : keyboard().takenByOthers())
        hotKeys->push_back(Value(Dictionary{{kHISymbolicHotKeyEnabled, true},
                                            {kHISymbolicHotKeyCode, int64_t(keyCode)},
                                            {kHISymbolicHotKeyModifiers, int64_t(modifiers)}}));
    return noErr;
}

X11ModifierMasks x11ModifierMasks() {
    return keyboard().masks();
}

OSStatus copyX11SymbolicHotKeysFor(uint16_t keyCode, uint32_t modifiers, std::vector<Value>* hotKeys) {
    hotKeys->clear();
    if (keyboard().isTakenByOthers(keyCode, modifiers))
        hotKeys->push_back(Value(Dictionary{{kHISymbolicHotKeyEnabled, true},
                                            {kHISymbolicHotKeyCode, int64_t(keyCode)},
                                            {kHISymbolicHotKeyModifiers, int64_t(modifiers)}}));
    return noErr;
}

std::optional<uint16_t> keyCodeOfX11Key(uint8_t key) {
    return keyboard().keyCodeOf(key);
}

uint32_t keysymOfX11Key(uint8_t key, int column) {
    return keyboard().keysym(key, column);
}
