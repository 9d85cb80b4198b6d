// What the idle agent's looks at refused hot keys cost it: each wakes it once for its timer and once
// more for every answer it waits on from the server, and an idle agent has a small budget of
// wake-ups.
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "platform/masshortcut/tests/HotKeysOnX11.h"

namespace {
constexpr uint16_t kControlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

class TheCostOfALook : public HotKeysAsTheDesktopChanges {
  protected:
    void TearDown() override {
        X11HotKeysTesting::recordLooks(false);
        X11HotKeysTesting::holdLooksOnTheServersClock(std::nullopt);
        X11HotKeysTesting::waitForReleasedLooks(std::nullopt);
        HotKeysAsTheDesktopChanges::TearDown();
    }

    // The looks the clock brought from the start of the record on, each with the round trips to
    // the server it waited on.
    static std::vector<std::pair<double, int>> roundTripsOfLooks() {
        std::vector<std::pair<double, int>> of;
        for (double look : X11HotKeysTesting::looks()) of.emplace_back(look, 0);
        for (double trip : X11HotKeysTesting::roundTrips()) {
            auto look = std::find_if(of.begin(), of.end(),
                                     [&](const auto& entry) { return std::abs(entry.first - trip) < 1e-6; });
            if (look == of.end())
                ADD_FAILURE() << "a round trip at " << trip << " came with no look";
            else
                ++look->second;
        }
        return of;
    }

    // For a minute from now, the looks come on the agent's own timer and its own connection, the
    // first at `first`, then at the idle pace, each asking the server once; none is held at the server.
    void expectLooksOnTheAgentsOwnTimerFrom(double first) {
        X11HotKeysTesting::recordLooks(true);
        idle(60);
        const auto looks = roundTripsOfLooks();
        ASSERT_GE(looks.size(), 3u) << "a refused key is not looked at again";
        EXPECT_NEAR(looks.front().first, first, 0.3);
        for (size_t i = 1; i < looks.size(); ++i) EXPECT_NEAR(looks[i].first - looks[i - 1].first, 15, 0.3);
        for (const auto& [at, trips] : looks) EXPECT_EQ(trips, 1) << "the look at " << at;
        for (const auto& batch : X11HotKeysTesting::batches())
            EXPECT_NE(batch.front().kind, X11HotKeysTesting::Request::held) << "held at the server again";
        EXPECT_FALSE(X11HotKeysTesting::heldLook());
    }
};
}  // namespace

// Two shortcuts refused, their keys held by another program: every look at them while they stay
// held, at the idle pace, waits on the server once for both; so does every settling look once one
// of them is let go and found free, until the look that takes it (which grabs it as well).
TEST_F(TheCostOfALook, EachLookAtRefusedKeysWaitsOnTheServerOnce) {
    const auto k = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption),
               y = MASShortcut::shortcutWithKeyCode(kKeyY, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    ASSERT_TRUE(x11.grabKey(XK_y, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(k, [] {}));
    EXPECT_FALSE(monitor->registerShortcut(y, [] {}));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld) + "MASShortcut: ⌃⌥Y" + kHeld);

    X11HotKeysTesting::recordLooks(true);
    idle(60);
    auto looks = roundTripsOfLooks();
    EXPECT_GE(looks.size(), 3u) << "a refused key is not looked at again";
    for (const auto& [at, trips] : looks) EXPECT_EQ(trips, 1) << "the look at " << at;

    X11HotKeysTesting::recordLooks(true);
    x11.letGoOfKey(XK_k, kControlAlt);
    idle(30, [&] { return monitor->isShortcutRegistered(k); });
    ASSERT_TRUE(monitor->isShortcutRegistered(k)) << "not taken within 30 s of being let go";
    EXPECT_FALSE(monitor->isShortcutRegistered(y));
    looks = roundTripsOfLooks();
    ASSERT_GE(looks.size(), 7u) << "not every settling look came";
    for (size_t i = 0; i + 1 < looks.size(); ++i)
        EXPECT_EQ(looks[i].second, 1) << "the look at " << looks[i].first;
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
}

// A shortcut that was a hot key loses its key once another program holds the key of one of its
// modifiers on its own: the look that finds so lets its grabs go and asks once more, and every
// look after that at it and at the shortcut refused from the start waits on the server once.
TEST_F(TheCostOfALook, EachLookAtAKeyLostWaitsOnTheServerOnce) {
    const auto k = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption),
               l = MASShortcut::shortcutWithKeyCode(kKeyL, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(k, [] {}));
    EXPECT_TRUE(monitor->registerShortcut(l, [] {}));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld));
    ASSERT_TRUE(x11.grabKey(XK_Control_L, 0));

    X11HotKeysTesting::recordLooks(true);
    idle(60);
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥L" + std::string(kHeld));
    const auto looks = roundTripsOfLooks();
    ASSERT_GE(looks.size(), 3u) << "a refused key is not looked at again";
    for (size_t i = 1; i < looks.size(); ++i)
        EXPECT_EQ(looks[i].second, 1) << "the look at " << looks[i].first;
}

// Three shortcuts refused, their keys held by another program. Every look at them sends, of each
// key found held before, one probe last, right before the request the server answers, with nothing
// between them: the server sends what it has for a client every few requests, and a refusal earlier
// in the batch would wake the agent on its own before the answer. Their refusals are all the batch
// brings back.
TEST_F(TheCostOfALook, TheProbesOfKeysHeldBeforeComeRightBeforeTheAnswer) {
    struct Held {
        int64_t keyCode;
        xcb_keysym_t keysym;
    };
    const Held held[] = {{kKeyK, XK_k}, {kKeyY, XK_y}, {kKeyL, XK_l}};
    for (const Held& key : held) {
        ASSERT_TRUE(x11.grabKey(key.keysym, kControlAlt));
        EXPECT_FALSE(monitor->registerShortcut(
            MASShortcut::shortcutWithKeyCode(key.keyCode, kControl | kOption), [] {}));
    }
    told();

    X11HotKeysTesting::recordLooks(true);
    idle(60);
    ASSERT_GE(X11HotKeysTesting::looks().size(), 3u) << "a refused key is not looked at again";
    const auto batches = X11HotKeysTesting::batches();
    ASSERT_EQ(batches.size(), X11HotKeysTesting::looks().size()) << "each look sends one batch";
    using Request = X11HotKeysTesting::Request;
    for (size_t b = 0; b < batches.size(); ++b) {
        SCOPED_TRACE("batch " + std::to_string(b));
        const auto& batch = batches[b];
        const auto answered = std::find_if(batch.begin(), batch.end(),
                                           [](const Request& r) { return r.kind == Request::answered; });
        ASSERT_NE(answered, batch.end());
        const auto refused =
            std::count_if(batch.begin(), batch.end(), [](const Request& r) { return r.refused; });
        EXPECT_EQ(refused, 3) << "one probe of each key held";
        ASSERT_GE(answered - batch.begin(), 3);
        std::set<uint8_t> keys;
        for (auto r = answered - 3; r != answered; ++r) {
            EXPECT_EQ(r->kind, Request::grab);
            EXPECT_TRUE(r->refused) << "a probe found free comes between the refusals and the answer";
            keys.insert(r->key);
        }
        EXPECT_EQ(keys.size(), 3u);
        // What comes after the answer lets go of those probes alone, before the server is let go.
        EXPECT_EQ(batch.end() - answered, 4);
    }
}

// A key another program holds in two states of the lock keys, let go of in one: a look sends one
// probe of the key last, and where that one is found free it asks about the key's other probes held
// before, which find it held still. The shortcut stays refused and its key is never taken for free.
TEST_F(TheCostOfALook, AKeyLetGoOfInOneLockStateAloneIsFoundHeldStill) {
    const auto k = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt | XCB_MOD_MASK_LOCK));
    EXPECT_FALSE(monitor->registerShortcut(k, [] {}));
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld));

    X11HotKeysTesting::recordLooks(true);
    idle(20);
    for (const auto& [at, trips] : roundTripsOfLooks()) EXPECT_EQ(trips, 1) << "the look at " << at;

    x11.letGoOfKey(XK_k, kControlAlt);
    X11HotKeysTesting::recordLooks(true);
    idle(45);
    const auto looks = roundTripsOfLooks();
    ASSERT_GE(looks.size(), 2u) << "a refused key is not looked at again";
    EXPECT_EQ(looks.front().second, 2) << "the look that found one probe free asked no more";
    for (const auto& finding : X11HotKeysTesting::findings())
        EXPECT_TRUE(finding.held) << "found free at " << finding.at;
    EXPECT_FALSE(monitor->isShortcutRegistered(k));
    EXPECT_EQ(told(), "");
}

// An idle look's probes go to the server ahead of the look and wait there until its time: the look
// wakes the agent for their answer alone and asks nothing more. The test's clock is not the
// server's, so the agent's own timer lets them go at the look's time. Each look takes the batch
// held before it, and the next one's waits at the server as soon as it is over.
TEST_F(TheCostOfALook, AnIdleLooksProbesWaitAtTheServerUntilItsTime) {
    using Request = X11HotKeysTesting::Request;
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption), [] {}));
    told();
    X11HotKeysTesting::recordLooks(true);
    const auto held = X11HotKeysTesting::heldLook();
    ASSERT_TRUE(held) << "the next look's probes are not at the server";
    ASSERT_FALSE(held->empty());
    EXPECT_EQ(held->front().kind, Request::held);
    EXPECT_FALSE(held->front().heldFor) << "held on the server's clock, which is not the agent's here";

    idle(60);
    const auto looks = roundTripsOfLooks();
    ASSERT_GE(looks.size(), 3u) << "a refused key is not looked at again";
    for (const auto& [at, trips] : looks) EXPECT_EQ(trips, 1) << "the look at " << at;
    const auto batches = X11HotKeysTesting::batches();
    ASSERT_EQ(batches.size(), looks.size()) << "each look takes one batch";
    for (const auto& batch : batches) {
        ASSERT_FALSE(batch.empty());
        EXPECT_EQ(batch.front().kind, Request::held) << "a look asked the server at its time";
        EXPECT_EQ(std::count_if(batch.begin(), batch.end(), [](const Request& r) { return r.refused; }), 1);
    }
    EXPECT_TRUE(X11HotKeysTesting::heldLook()) << "the next look's probes are not at the server";
}

// The connection the server holds the idle looks' probes on breaks: the looks go on at the same pace
// on the agent's own timer and its own connection, and a key let go is taken within 30 s and told.
TEST_F(TheCostOfALook, WhereTheServerDropsTheHeldProbesTheLooksGoOnOfTheirOwn) {
    const auto k = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(k, [] {}));
    told();
    ASSERT_TRUE(X11HotKeysTesting::heldLook());
    X11HotKeysTesting::breakHeldLook();

    X11HotKeysTesting::recordLooks(true);
    idle(60);
    const auto looks = roundTripsOfLooks();
    ASSERT_GE(looks.size(), 3u) << "the looks stopped with the connection";
    for (const auto& [at, trips] : looks) EXPECT_EQ(trips, 1) << "the look at " << at;
    for (size_t i = 1; i < looks.size(); ++i) EXPECT_NEAR(looks[i].first - looks[i - 1].first, 15, 0.3);
    EXPECT_FALSE(X11HotKeysTesting::heldLook());

    x11.letGoOfKey(XK_k, kControlAlt);
    idle(30, [&] { return monitor->isShortcutRegistered(k); });
    EXPECT_TRUE(monitor->isShortcutRegistered(k)) << "not taken within 30 s of being let go";
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
}

// Where the agent's clock is the machine's, the server keeps the look's time: the probes wait there
// for the rest of the idle pace on the server's own clock, not until the agent lets them go.
namespace {
class LooksOnTheMachinesClock : public MonitorOnX11 {};
}  // namespace

TEST_F(LooksOnTheMachinesClock, TheServerKeepsAnIdleLooksTime) {
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption), [] {}));
    testing::internal::GetCapturedStderr();
    const auto held = X11HotKeysTesting::heldLook();
    ASSERT_TRUE(held) << "the next look's probes are not at the server";
    ASSERT_FALSE(held->empty());
    ASSERT_TRUE(held->front().heldFor) << "held until the agent lets them go";
    EXPECT_GT(*held->front().heldFor, 5);
    EXPECT_LE(*held->front().heldFor, 15);
}

// A hot key taken while the next look's probes wait at the server (a look asks about its modifiers'
// keys too): that look asks again what it would ask now, and finds the refused key held; the looks
// after it wait at the server again.
TEST_F(TheCostOfALook, AHotKeyTakenWhileALooksProbesWaitLeavesTheLookToAskAgain) {
    const auto k = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption),
               l = MASShortcut::shortcutWithKeyCode(kKeyL, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(k, [] {}));
    told();
    const auto held = X11HotKeysTesting::heldLook();
    ASSERT_TRUE(held);
    EXPECT_TRUE(monitor->registerShortcut(l, [] {}));
    ASSERT_TRUE(X11HotKeysTesting::heldLook());
    ASSERT_EQ(X11HotKeysTesting::heldLook()->size(), held->size()) << "the probes were sent again";

    X11HotKeysTesting::recordLooks(true);
    idle(45);
    const auto looks = roundTripsOfLooks();
    ASSERT_GE(looks.size(), 2u) << "a refused key is not looked at again";
    EXPECT_EQ(looks.front().second, 2) << "the first look took what the server found for other questions";
    for (size_t i = 1; i < looks.size(); ++i)
        EXPECT_EQ(looks[i].second, 1) << "the look at " << looks[i].first;
    int ofK = 0;
    for (const auto& finding : X11HotKeysTesting::findings()) {
        if (finding.keyCode != kKeyK) continue;
        ++ofK;
        EXPECT_TRUE(finding.held) << "found free at " << finding.at;
    }
    EXPECT_GE(ofK, 2);
    EXPECT_FALSE(monitor->isShortcutRegistered(k));
    EXPECT_TRUE(monitor->isShortcutRegistered(l));
    EXPECT_EQ(told(), "");
}

// The same where the connection breaks unnoticed until the look's time comes: the look asks the
// server itself then, and the next comes on the agent's own timer.
TEST_F(TheCostOfALook, WhereTheHeldProbesAreFoundDroppedAtTheLooksTimeTheLookAsksItself) {
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption), [] {}));
    told();
    const auto at = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(at && X11HotKeysTesting::heldLook());
    X11HotKeysTesting::recordLooks(true);
    X11HotKeysTesting::breakHeldLook();
    clock->advance(*at - clock->monotonic());
    ASSERT_EQ(X11HotKeysTesting::looks().size(), 1u) << "no look at its time";
    const auto findings = X11HotKeysTesting::findings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_TRUE(findings[0].held);
    EXPECT_FALSE(X11HotKeysTesting::heldLook());
    const auto next = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(next) << "the looks stopped with the connection";
    EXPECT_NEAR(*next - *at, 15, 1e-3);
}

// A window dragged about, moved 30 times a second for 20 s, tells the agent nothing of hot keys: with
// a key still refused it hears none of the moves and asks the server at its looks alone, once each,
// at the idle pace; once the key was let go and taken back, it hears none of them and asks nothing.
TEST_F(TheCostOfALook, AWindowDraggedAboutWakesTheAgentForNothingWhetherItsKeyIsRefusedOrTakenBack) {
    auto* c = x11.connection();
    const xcb_window_t dragged = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, dragged, x11.root(), 100, 100, 480, 320, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_map_window(c, dragged);
    const auto k = MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(monitor->registerShortcut(k, [] {}));
    told();
    int heard = 0;  // events of the dragged window's moves that reached the agent
    const uint64_t listener = X11Desktop::current()->addEventHandler([&](const xcb_generic_event_t& event) {
        if ((event.response_type & 0x7F) == XCB_CONFIGURE_NOTIFY) ++heard;
    });
    auto drag = [&] {
        for (int step = 0; step < 600; ++step) {
            const uint32_t at[] = {uint32_t(100 + step % 200), uint32_t(100 + step % 150)};
            xcb_configure_window(c, dragged, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
            roundTrip(c);
            clock->advance(1.0 / 30);
            RunLoop::runUntilIdle();
        }
        roundTrip(X11Desktop::current()->connection());
        RunLoop::runUntilIdle();
    };

    X11HotKeysTesting::recordLooks(true);
    drag();
    EXPECT_EQ(heard, 0) << "the moves reached the agent while its key was refused";
    auto looks = roundTripsOfLooks();
    EXPECT_GE(looks.size(), 1u) << "a refused key is not looked at again";
    for (size_t i = 1; i < looks.size(); ++i) EXPECT_NEAR(looks[i].first - looks[i - 1].first, 15, 0.1);
    for (const auto& [at, trips] : looks) EXPECT_EQ(trips, 1) << "the look at " << at;

    x11.letGoOfKey(XK_k, kControlAlt);
    idle(30, [&] { return monitor->isShortcutRegistered(k); });
    ASSERT_TRUE(monitor->isShortcutRegistered(k)) << "not taken within 30 s of being let go";
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kAgain));
    heard = 0;
    X11HotKeysTesting::recordLooks(true);
    drag();
    EXPECT_EQ(heard, 0) << "the moves reached the agent once its key was taken back";
    EXPECT_TRUE(X11HotKeysTesting::looks().empty());
    EXPECT_TRUE(X11HotKeysTesting::roundTrips().empty());
    X11Desktop::current()->removeEventHandler(listener);
}

// A server that keeps a look's probes far past the look's time, as one whose clock does not run as
// the agent's: the agent trusts the server's time for a while, then its own timer lets the probes go
// and the look takes their answer, once, with a round trip; the next look's probes wait at the server
// again, and the same comes of them.
TEST_F(TheCostOfALook, ProbesTheServerKeepsPastTheLooksTimeAreLetGoByTheAgentsOwnTimer) {
    X11HotKeysTesting::holdLooksOnTheServersClock(3600);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption), [] {}));
    told();
    X11HotKeysTesting::recordLooks(true);
    for (int look = 0; look < 2; ++look) {
        SCOPED_TRACE(look);
        const auto at = X11HotKeysTesting::nextLook();
        const auto held = X11HotKeysTesting::heldLook();
        ASSERT_TRUE(at && held && !held->empty()) << "the next look's probes are not at the server";
        EXPECT_EQ(held->front().heldFor, 3600);
        until(*at + 4.9);
        EXPECT_EQ(X11HotKeysTesting::looks().size(), size_t(look)) << "the server's time was not awaited";
        until(*at + 5);
        const auto looks = roundTripsOfLooks();
        ASSERT_EQ(looks.size(), size_t(look + 1)) << "the agent's own timer did not bring the look";
        EXPECT_EQ(looks.back().second, 1);
        const auto batches = X11HotKeysTesting::batches();
        ASSERT_EQ(batches.size(), looks.size());
        EXPECT_EQ(batches.back().front().kind, X11HotKeysTesting::Request::held)
            << "the look did not take what the server held";
    }
    EXPECT_TRUE(X11HotKeysTesting::heldLook());
}

// A server that answers a look's probes at once, long before the look's time, as one whose wait
// failed: the agent takes the answer for no look, and its looks go on at the idle pace on its own
// timer and its own connection for the rest of the session, never held at the server again.
TEST_F(TheCostOfALook, AnAnswerLongBeforeTheLooksTimeSendsTheLooksBackToTheAgentsOwnTimer) {
    X11HotKeysTesting::holdLooksOnTheServersClock(0);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    X11HotKeysTesting::recordLooks(true);
    const double registered = clock->monotonic();
    EXPECT_FALSE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption), [] {}));
    told();
    ASSERT_TRUE(handledUntil([] { return !X11HotKeysTesting::heldLook(); }))
        << "the early answer was not seen";
    EXPECT_TRUE(X11HotKeysTesting::looks().empty()) << "the early answer was taken for a look";
    const auto next = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(next) << "the looks stopped";
    EXPECT_NEAR(*next, registered + 15, 1e-3);
    expectLooksOnTheAgentsOwnTimerFrom(registered + 15);
}

// A server that never answers a look's probes once the agent let go of them, as where another client
// holds the server: the agent waits for them only a while, looks on its own, and its looks come on
// its own timer from then on. (The wait is shortened here; the client lets the server go once the
// agent looked, and at the latest after the test's patience.)
TEST_F(TheCostOfALook, ProbesTheServerNeverAnswersOnceLetGoDoNotHoldTheAgent) {
    X11HotKeysTesting::holdLooksOnTheServersClock(3600);
    X11HotKeysTesting::waitForReleasedLooks(0.2);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    EXPECT_FALSE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption), [] {}));
    told();
    X11HotKeysTesting::recordLooks(true);
    const auto at = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(at && X11HotKeysTesting::heldLook()) << "the next look's probes are not at the server";
    until(*at + 4.9);
    ASSERT_TRUE(X11HotKeysTesting::looks().empty()) << "the server's time was not awaited";

    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> holder(
        xcb_connect(x11.display().c_str(), nullptr), &xcb_disconnect);
    ASSERT_FALSE(xcb_connection_has_error(holder.get()));
    xcb_grab_server(holder.get());
    roundTrip(holder.get());
    std::atomic<bool> waitedPast = false;
    std::thread letGo([&] {
        waitedPast = !eventually([] { return !X11HotKeysTesting::looks().empty(); });
        xcb_ungrab_server(holder.get());
        xcb_flush(holder.get());
    });
    clock->advance(*at + 5 - clock->monotonic());
    RunLoop::runUntilIdle();
    letGo.join();
    EXPECT_FALSE(waitedPast) << "the agent waited on the server past its patience";
    ASSERT_EQ(X11HotKeysTesting::looks().size(), 1u) << "no look came";
    const auto batches = X11HotKeysTesting::batches();
    ASSERT_FALSE(batches.empty());
    EXPECT_NE(batches.back().front().kind, X11HotKeysTesting::Request::held)
        << "the look took what the server held";
    EXPECT_FALSE(X11HotKeysTesting::heldLook());
    expectLooksOnTheAgentsOwnTimerFrom(*at + 5 + 15);
}

// Probes the agent sent ahead for a look and then dropped, as it does where what the look asks
// changed (a second shortcut refused): the server lets them go at once, and holds the new ones to
// their own time. Left held, they would keep the new ones behind them at the server past that time
// (an hour here), and the look would come only on the agent's own timer, late, waking it twice more.
TEST_F(TheCostOfALook, ProbesDroppedForOthersDoNotHoldBackTheNextLook) {
    X11HotKeysTesting::holdLooksOnTheServersClock(3600);
    ASSERT_TRUE(x11.grabKey(XK_k, kControlAlt));
    ASSERT_TRUE(x11.grabKey(XK_y, kControlAlt));
    EXPECT_FALSE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyK, kControl | kOption), [] {}));
    const auto at = X11HotKeysTesting::nextLook();
    ASSERT_TRUE(at && X11HotKeysTesting::heldLook()) << "the next look's probes are not at the server";
    until(*at - 0.5);

    X11HotKeysTesting::holdLooksOnTheServersClock(0.1);
    EXPECT_FALSE(
        monitor->registerShortcut(MASShortcut::shortcutWithKeyCode(kKeyY, kControl | kOption), [] {}));
    X11HotKeysTesting::recordLooks(true);
    const auto held = X11HotKeysTesting::heldLook();
    ASSERT_TRUE(held) << "the look's new probes are not at the server";
    EXPECT_EQ(held->front().heldFor, 0.1);
    EXPECT_EQ(X11HotKeysTesting::nextLook(), at);
    ASSERT_TRUE(handledUntil([] { return !X11HotKeysTesting::looks().empty(); }))
        << "the server did not answer the new probes in their time";
    const auto looks = roundTripsOfLooks();
    ASSERT_EQ(looks.size(), 1u);
    EXPECT_EQ(looks[0].second, 0) << "the look asked on its own";
    const auto batches = X11HotKeysTesting::batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].front().kind, X11HotKeysTesting::Request::held);
    std::set<uint8_t> refused;
    for (const auto& request : batches[0])
        if (request.refused) refused.insert(request.key);
    EXPECT_EQ(refused.size(), 2u) << "the look did not find both keys held";
    EXPECT_EQ(told(), "MASShortcut: ⌃⌥K" + std::string(kHeld) + "MASShortcut: ⌃⌥Y" + kHeld);
}
