#pragma once
// Test controls of the hot keys on an X11 display.
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace X11HotKeysTesting {
// Runs `act` once, on the main thread, after the next check that finds a hot key's keys free and
// before they are grabbed: a test plays another client that grabs them in between.
void beforeNextGrab(std::function<void()> act);

// Has the server hold each idle look's batch from now on `seconds` of its own clock, as it does where
// the process's clock is the machine's, whatever the test's clock: a server whose wait fails
// answers at once, one that does not keep the time answers far too late. None: as the clock says.
void holdLooksOnTheServersClock(std::optional<double> seconds);

// Has the agent wait `seconds` of the machine's clock, from now on, for the answer of a look's probes
// that it let go of at the server, before it gives up on them; none: as long as it would. A test of a
// server that never answers them then waits that long, not the agent's whole patience.
void waitForReleasedLooks(std::optional<double> seconds);

// What a check found of a combination a hot key of ours was refused, or lost, because another
// client held it: at what time of the process's monotonic clock, whether another client held it,
// and whether it was kept from us (held, or free for less than the settling time). A check that
// found it free and not kept is the one after which the hot key took it.
struct Finding {
    double at;
    uint16_t keyCode;    // the platform's
    uint32_t modifiers;  // Carbon
    bool held;
    bool kept;
};

// A window another client made on the root, which started the looks at free keys again: when it
// was handled, its id (whose high bits name the client), and whether a process the window manager
// started made it (its configuration running again).
struct Stir {
    double at;
    uint32_t window;
    bool byManager = false;
};

// A request of a batch of probes, in the order sent: a grab of a key with X modifiers (refused when
// another client held it), its release, or the request whose answer ends the batch; a batch an idle
// look sent ahead starts with the server's wait that held it until the look's time.
struct Request {
    enum Kind { held, grab, release, answered } kind;
    uint8_t key;
    uint16_t mask;
    bool refused = false;
    // Of the wait: how long the server holds the batch on its own clock; none: until released.
    std::optional<double> heldFor = std::nullopt;
};

// Starts (or stops) recording, afresh, the times of the looks at every hot key that the clock
// brings (after a change of the desktop, and while one is refused), and every finding.
void recordLooks(bool on);
// When the clock brings the next look, on the process's monotonic clock; none while none is due.
std::optional<double> nextLook();
// The batch of the next idle look that the server holds now, whole; none where none is held.
std::optional<std::vector<Request>> heldLook();
// Breaks the connection the server holds the next idle look's batch on, as a server that drops it
// would.
void breakHeldLook();
std::vector<double> looks();
std::vector<Finding> findings();
// The times the hot keys waited on the server for an answer, while recording.
std::vector<double> roundTrips();
std::vector<Stir> stirs();
// Every batch of probes sent while recording, each whole.
std::vector<std::vector<Request>> batches();
bool recording();

// Called by the hot keys themselves.
void noteLook(double at);
void noteFinding(const Finding& finding);
void noteRoundTrip(double at);
void noteStir(const Stir& stir);
void noteBatch(std::vector<Request> batch);
}  // namespace X11HotKeysTesting
