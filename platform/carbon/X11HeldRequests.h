#pragma once
// Requests the X server carries out at a time of its own clock: they go on a connection of their
// own behind a wait the server holds them at (the SYNC extension's Await), so that the process
// sleeps through that time and is woken once, by their answers, not first by a timer of its own and
// then by the answers. The wait also ends when it is released from another connection of the
// process. Where the display cannot hold requests, nothing is held and the caller asks as before.
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>

class X11HeldRequests {
  public:
    // Connects to `display` at the first hold.
    explicit X11HeldRequests(std::string display);
    ~X11HeldRequests();
    X11HeldRequests(const X11HeldRequests&) = delete;
    X11HeldRequests& operator=(const X11HeldRequests&) = delete;

    // Starts requests that the server holds for `seconds` of its own clock, or until they are
    // released where no time is given: the connection to send them on, flushed by the caller; null
    // where the display holds none (then and from then on). `releaser` is the connection a release
    // will be asked on (another connection of the process to the same display).
    xcb_connection_t* hold(std::optional<double> seconds, xcb_connection_t* releaser);
    // Ends the wait of what is held now, asked on `releaser`, which the caller flushes.
    void release(xcb_connection_t* releaser);
    // The connection's descriptor, for a run loop to wait on; -1 while there is none.
    int descriptor() const;
    xcb_connection_t* connection() const { return connection_; }

  private:
    bool connect();

    std::string display_;
    xcb_connection_t* connection_ = nullptr;
    bool unusable_ = false;
    uint32_t serverTime_ = 0;  // the server's clock, a counter of milliseconds
    uint32_t releases_ = 0;    // a counter of ours: each wait ends once it passes its count
    int64_t released_ = 0;     // what it was set to last
};
