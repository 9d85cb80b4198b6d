/*
 * Holds the simulated world outside the process: screens, applications by pid, windows front to
 * back, the frontmost application and its key window, trust, a call log and input subscribers. One
 * mutex guards the state. Methods that notify observers or call subscribers copy them under the
 * lock and call them after releasing it. Windows live in a vector ordered front to back, and
 * positions_ maps each window number to its index, so every lookup goes through find and raising a
 * window must rewrite the indices it shifted. Input subscribers are kept ordered by stage, and an
 * event goes to each in turn until one takes it.
 */
#include "platform/windowserver/SimulatedDesktop.h"

#include <algorithm>
#include <utility>

SimulatedDesktop& SimulatedDesktop::shared() {
    // The world outside the process, handed out by reference and never destroyed: tests reset it
    // with reset(). Every Accessibility read asks for it, so it is found without taking a lock.
    static SimulatedDesktop* const desktop = new SimulatedDesktop();
    return *desktop;
}

// Observers, input subscribers and their token counters are left as they are, so tokens stay
// distinct across resets.
void SimulatedDesktop::reset() {
    std::lock_guard lock(mutex_);
    screens_.clear();
    nextDisplayID_ = 1;
    applications_.clear();
    windows_.clear();
    positions_.clear();
    frontmost_.reset();
    keyWindow_.reset();
    trusted_ = true;
    trustPrompts_ = 0;
    recordsCalls_ = false;
    calls_.clear();
}

std::vector<SimulatedScreen> SimulatedDesktop::screens() const {
    std::lock_guard lock(mutex_);
    return screens_;
}

CGDirectDisplayID SimulatedDesktop::plugScreen(SimulatedScreen screen) {
    {
        std::lock_guard lock(mutex_);
        auto taken = [&](CGDirectDisplayID id) {
            return std::any_of(screens_.begin(), screens_.end(), [&](auto& s) { return s.displayID == id; });
        };
        // Example: screens 1 and 2 exist and nextDisplayID_ is 1; a screen given ID 0 skips 1 and
        // 2, gets 3, and nextDisplayID_ becomes 4.
        if (screen.displayID == 0 || taken(screen.displayID)) {
            while (taken(nextDisplayID_)) ++nextDisplayID_;
            screen.displayID = nextDisplayID_++;
        }
        screens_.push_back(screen);
    }
    // Called after the lock is released; the mutex is not recursive, so an observer that calls
    // screens() would otherwise deadlock.
    notifyScreenObservers();
    return screen.displayID;
}

bool SimulatedDesktop::unplugScreen(CGDirectDisplayID displayID) {
    {
        std::lock_guard lock(mutex_);
        auto it =
            std::find_if(screens_.begin(), screens_.end(), [&](auto& s) { return s.displayID == displayID; });
        // An unknown ID returns false and notifies no one.
        if (it == screens_.end()) return false;
        screens_.erase(it);
    }
    notifyScreenObservers();
    return true;
}

namespace {
// Screen and frontmost observers alike: kept under the desktop's lock, called outside it on a copy,
// so that an observer may add and remove observers.
template <class Observer>
uint64_t addObserver(std::mutex& mutex, std::map<uint64_t, Observer>& observers, uint64_t& next,
                     Observer observer) {
    std::lock_guard lock(mutex);
    observers[next] = std::move(observer);
    // Returns the token, then advances; screen and frontmost observers share one counter, so a
    // token names at most one observer.
    return next++;
}

template <class Observer>
void removeObserver(std::mutex& mutex, std::map<uint64_t, Observer>& observers, uint64_t token) {
    std::lock_guard lock(mutex);
    observers.erase(token);
}

template <class Observer, class... Args>
void notifyObservers(std::mutex& mutex, const std::map<uint64_t, Observer>& observers, Args... args) {
    // Observers are called from this copy, so one added or removed during a notification does not
    // change who is called in this round.
    std::vector<Observer> copies;
    {
        std::lock_guard lock(mutex);
        for (const auto& [token, observer] : observers) copies.push_back(observer);
    }
    for (const auto& observer : copies) observer(args...);
}
}  // namespace

uint64_t SimulatedDesktop::addScreenObserver(ScreenObserver observer) {
    return addObserver(mutex_, screenObservers_, nextObserver_, std::move(observer));
}

void SimulatedDesktop::removeScreenObserver(uint64_t token) {
    removeObserver(mutex_, screenObservers_, token);
}

uint64_t SimulatedDesktop::addFrontmostObserver(FrontmostObserver observer) {
    return addObserver(mutex_, frontmostObservers_, nextObserver_, std::move(observer));
}

void SimulatedDesktop::removeFrontmostObserver(uint64_t token) {
    removeObserver(mutex_, frontmostObservers_, token);
}

void SimulatedDesktop::notifyFrontmostObservers(pid_t pid) {
    notifyObservers(mutex_, frontmostObservers_, pid);
}

void SimulatedDesktop::notifyScreenObservers() {
    notifyObservers(mutex_, screenObservers_);
}

SimulatedInputSubscription::SimulatedInputSubscription(SimulatedInputSubscription&& other) noexcept
    : id_(std::exchange(other.id_, 0)) {}

SimulatedInputSubscription& SimulatedInputSubscription::operator=(
    SimulatedInputSubscription&& other) noexcept {
    if (this != &other) {
        // The subscription this object held is dropped before it takes the other's.
        if (id_) SimulatedDesktop::shared().unsubscribeFromInput(id_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

SimulatedInputSubscription::~SimulatedInputSubscription() {
    // An id of 0 is treated as holding no subscription.
    if (id_) SimulatedDesktop::shared().unsubscribeFromInput(id_);
}

SimulatedInputSubscription SimulatedDesktop::subscribeToInput(InputStage stage, InputSubscriber subscriber) {
    std::lock_guard lock(mutex_);
    // Inserting before the first later stage keeps subscribers of one stage in subscription order:
    // with stages [1, 1, 2], a new stage-1 subscriber goes to index 2.
    auto after = std::find_if(inputSubscribers_.begin(), inputSubscribers_.end(),
                              [&](const InputEntry& entry) { return entry.stage > stage; });
    const uint64_t id = nextInputSubscriber_++;
    // The subscriber is shared, so the copies postInput takes call the same function object.
    inputSubscribers_.insert(after, {id, stage, std::make_shared<InputSubscriber>(std::move(subscriber))});
    return SimulatedInputSubscription(id);
}

void SimulatedDesktop::unsubscribeFromInput(uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(inputSubscribers_, [&](const InputEntry& entry) { return entry.id == id; });
}

bool SimulatedDesktop::isSubscribedToInput(uint64_t id) const {
    std::lock_guard lock(mutex_);
    return std::any_of(inputSubscribers_.begin(), inputSubscribers_.end(),
                       [&](const InputEntry& entry) { return entry.id == id; });
}

bool SimulatedDesktop::postInput(const SimulatedInputEvent& event) {
    std::vector<InputEntry> subscribers;
    {
        std::lock_guard lock(mutex_);
        // The list is copied so subscribers run without the lock and may subscribe or unsubscribe.
        subscribers = inputSubscribers_;
    }
    for (const auto& entry : subscribers) {
        // Each entry is checked again before its call, so a subscriber removed by an earlier one
        // for this same event is skipped; the first subscriber to return true ends the dispatch
        // and the event counts as taken.
        if (isSubscribedToInput(entry.id) && (*entry.subscriber)(event)) return true;
    }
    return false;
}

void SimulatedDesktop::addApplication(pid_t pid, std::string name) {
    std::lock_guard lock(mutex_);
    // Adding a known pid again replaces its name.
    applications_[pid] = std::move(name);
}

bool SimulatedDesktop::hasApplication(pid_t pid) const {
    std::lock_guard lock(mutex_);
    return applications_.count(pid) > 0;
}

std::optional<std::string> SimulatedDesktop::applicationName(pid_t pid) const {
    std::lock_guard lock(mutex_);
    auto it = applications_.find(pid);
    if (it == applications_.end()) return std::nullopt;
    return it->second;
}

bool SimulatedDesktop::addWindow(SimulatedWindow window) {
    std::lock_guard lock(mutex_);
    // Fails for an owner not added or a window number already present; a new window goes to the
    // back.
    if (!applications_.count(window.ownerPid) || find(window.number)) return false;
    positions_.emplace(window.number, windows_.size());
    windows_.push_back(window);
    return true;
}

// The caller must hold mutex_; the pointer stays valid only until windows_ is changed.
SimulatedWindow* SimulatedDesktop::find(CGWindowID number) {
    auto position = positions_.find(number);
    return position == positions_.end() ? nullptr : &windows_[position->second];
}

const SimulatedWindow* SimulatedDesktop::find(CGWindowID number) const {
    return const_cast<SimulatedDesktop*>(this)->find(number);
}

std::optional<SimulatedWindow> SimulatedDesktop::window(CGWindowID number) const {
    std::lock_guard lock(mutex_);
    if (auto* w = find(number)) return *w;
    return std::nullopt;
}

std::vector<SimulatedWindow> SimulatedDesktop::windowsFrontToBack() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

std::vector<CGWindowDescription> SimulatedDesktop::windowDescriptions() const {
    std::lock_guard lock(mutex_);
    std::vector<CGWindowDescription> out;
    out.reserve(windows_.size());
    // A desktop has a few applications and many windows: each owner's name is looked up once.
    static const std::string kNoName;
    // The pointers point into applications_ or to kNoName, both unchanged while the lock is held;
    // an owner with no application gets an empty name.
    std::vector<std::pair<pid_t, const std::string*>> names;
    const auto nameOf = [&](pid_t pid) {
        for (const auto& [owner, name] : names)
            if (owner == pid) return name;
        const auto application = applications_.find(pid);
        return names.emplace_back(pid, application == applications_.end() ? &kNoName : &application->second)
            .second;
    };
    for (const auto& w : windows_)
        out.push_back({w.number, w.ownerPid, *nameOf(w.ownerPid), w.layer, w.bounds, !w.minimized});
    return out;
}

std::vector<CGWindowID> SimulatedDesktop::windowsOfApplication(pid_t pid) const {
    std::lock_guard lock(mutex_);
    std::vector<CGWindowID> out;
    for (auto& w : windows_)
        if (w.ownerPid == pid) out.push_back(w.number);
    return out;
}

std::optional<pid_t> SimulatedDesktop::frontmostApplication() const {
    std::lock_guard lock(mutex_);
    return frontmost_;
}

void SimulatedDesktop::activateApplication(pid_t pid) {
    {
        std::lock_guard lock(mutex_);
        // An unknown pid changes nothing and notifies no one.
        if (!applications_.count(pid)) return;
        frontmost_ = pid;
        keyWindow_.reset();
        // The key window becomes the application's front-most unminimised window, or none; the
        // window order is left as it is.
        for (auto& w : windows_) {
            if (w.ownerPid == pid && !w.minimized) {
                keyWindow_ = w.number;
                break;
            }
        }
    }
    notifyFrontmostObservers(pid);
}

std::optional<CGWindowID> SimulatedDesktop::focusedWindow() const {
    std::lock_guard lock(mutex_);
    if (!keyWindow_) return std::nullopt;
    auto* w = find(*keyWindow_);
    // makeKeyWindow accepts any window, so the key window is reported only while it is unminimised
    // and owned by the frontmost application.
    if (!w || w->minimized || w->ownerPid != frontmost_) return std::nullopt;
    return keyWindow_;
}

// The caller must hold mutex_.
void SimulatedDesktop::raiseLocked(CGWindowID number) {
    auto* window = find(number);
    if (!window) return;
    const auto it = windows_.begin() + (window - windows_.data());
    // Rotation moves the window to the front and shifts those before it back by one; only those
    // indices change. Example: [A, B, C, D] raising C gives [C, A, B, D]; C, A and B are
    // renumbered 0, 1, 2 and D keeps 3.
    std::rotate(windows_.begin(), it, it + 1);
    for (auto moved = windows_.begin(); moved != it + 1; ++moved)
        positions_[moved->number] = static_cast<size_t>(moved - windows_.begin());
}

bool SimulatedDesktop::raiseWindow(CGWindowID number) {
    std::lock_guard lock(mutex_);
    if (!find(number)) return false;
    raiseLocked(number);
    return true;
}

bool SimulatedDesktop::setWindowPosition(CGWindowID number, CGPoint position) {
    std::lock_guard lock(mutex_);
    auto* w = find(number);
    if (!w) return false;
    // Only the origin moves; the size is kept.
    w->bounds.origin = position;
    return true;
}

namespace {
// A limit of zero or less means no limit; the minimum is applied last, so it wins when the limits
// cross: 50 with minimum 100 and maximum 80 becomes 80, then 100.
CGFloat clampToLimits(CGFloat value, CGFloat minimum, CGFloat maximum) {
    if (maximum > 0) value = std::min(value, maximum);
    if (minimum > 0) value = std::max(value, minimum);
    return value;
}
}  // namespace

bool SimulatedDesktop::setWindowSize(CGWindowID number, CGSize size) {
    std::lock_guard lock(mutex_);
    auto* w = find(number);
    if (!w) return false;
    w->bounds.size = {clampToLimits(size.width, w->minSize.width, w->maxSize.width),
                      clampToLimits(size.height, w->minSize.height, w->maxSize.height)};
    return true;
}

bool SimulatedDesktop::setMinimized(CGWindowID number, bool minimized) {
    std::lock_guard lock(mutex_);
    auto* w = find(number);
    if (!w) return false;
    // The frontmost application and key window are left as they are; focusedWindow stops reporting
    // a minimised key window.
    w->minimized = minimized;
    return true;
}

bool SimulatedDesktop::setFrontProcess(pid_t pid, CGWindowID window) {
    {
        std::lock_guard lock(mutex_);
        if (!applications_.count(pid)) return false;
        // The key window is cleared only when the front application changes.
        if (frontmost_ != pid) keyWindow_.reset();
        frontmost_ = pid;
        auto* w = find(window);
        // A window owned by another process is not raised; the application still becomes
        // frontmost.
        if (w && w->ownerPid == pid) raiseLocked(window);
    }
    // Observers are told even when the pid was already frontmost.
    notifyFrontmostObservers(pid);
    return true;
}

bool SimulatedDesktop::makeKeyWindow(CGWindowID number) {
    std::lock_guard lock(mutex_);
    // Any existing window may become key, whatever its owner.
    if (!find(number)) return false;
    keyWindow_ = number;
    return true;
}

bool SimulatedDesktop::trusted() const {
    return trusted_;
}

void SimulatedDesktop::setTrusted(bool trusted) {
    trusted_ = trusted;
}

void SimulatedDesktop::noteTrustPrompt() {
    std::lock_guard lock(mutex_);
    ++trustPrompts_;
}

int SimulatedDesktop::trustPrompts() const {
    std::lock_guard lock(mutex_);
    return trustPrompts_;
}

void SimulatedDesktop::setRecordsCalls(bool records) {
    std::lock_guard lock(mutex_);
    recordsCalls_ = records;
}

void SimulatedDesktop::recordCall(SimulatedCall call) {
    std::lock_guard lock(mutex_);
    // While recording is off, which reset makes it, calls are dropped rather than kept.
    if (recordsCalls_) calls_.push_back(std::move(call));
}

std::vector<SimulatedCall> SimulatedDesktop::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void SimulatedDesktop::clearCalls() {
    // The recording flag is left as it is.
    std::lock_guard lock(mutex_);
    calls_.clear();
}
