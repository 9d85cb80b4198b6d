#include "platform/carbon/X11HeldRequests.h"

#include <xcb/sync.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace {
template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
    return {reply, &std::free};
}

xcb_sync_int64_t int64(int64_t value) {
    return {int32_t(value >> 32), uint32_t(value & 0xFFFFFFFF)};
}

// The id of the server's clock among its counters. The entries are read as the server writes them
// (each name follows its 14-byte head, padded to four bytes), not through the generated accessors,
// which take the head as 16 bytes long.
std::optional<uint32_t> serverTimeCounter(xcb_connection_t* connection) {
    auto listed = own(
        xcb_sync_list_system_counters_reply(connection, xcb_sync_list_system_counters(connection), nullptr));
    if (!listed) return std::nullopt;
    const auto* at = reinterpret_cast<const uint8_t*>(listed.get() + 1);
    const auto* end = at + size_t(listed->length) * 4;
    for (uint32_t i = 0; i < listed->counters_len && at + 14 <= end; ++i) {
        uint32_t counter;
        uint16_t length;
        std::memcpy(&counter, at, sizeof counter);
        std::memcpy(&length, at + 12, sizeof length);
        if (at + 14 + length > end) break;
        if (length == 10 && std::memcmp(at + 14, "SERVERTIME", 10) == 0) return counter;
        at += (14 + length + 3) & ~size_t(3);
    }
    return std::nullopt;
}

// A condition that holds once `counter` reaches `value` (past its value when the wait starts, where
// `relative`), and sends no event when it does.
xcb_sync_waitcondition_t reaches(uint32_t counter, int64_t value, bool relative) {
    xcb_sync_waitcondition_t condition{};
    condition.trigger.counter = counter;
    condition.trigger.wait_type = relative ? XCB_SYNC_VALUETYPE_RELATIVE : XCB_SYNC_VALUETYPE_ABSOLUTE;
    condition.trigger.wait_value = int64(value);
    condition.trigger.test_type = XCB_SYNC_TESTTYPE_POSITIVE_COMPARISON;
    condition.event_threshold = int64(std::numeric_limits<int64_t>::max());
    return condition;
}
}  // namespace

X11HeldRequests::X11HeldRequests(std::string display) : display_(std::move(display)) {}

X11HeldRequests::~X11HeldRequests() {
    if (connection_) xcb_disconnect(connection_);
}

int X11HeldRequests::descriptor() const {
    return connection_ ? xcb_get_file_descriptor(connection_) : -1;
}

// Once, at the first hold: the round trips it takes are the process's only ones on this connection.
bool X11HeldRequests::connect() {
    if (connection_) return !xcb_connection_has_error(connection_);
    if (unusable_) return false;
    unusable_ = true;
    connection_ = xcb_connect(display_.empty() ? nullptr : display_.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) return false;
    const xcb_query_extension_reply_t* sync = xcb_get_extension_data(connection_, &xcb_sync_id);
    if (!sync || !sync->present) return false;
    auto version = own(xcb_sync_initialize_reply(
        connection_, xcb_sync_initialize(connection_, XCB_SYNC_MAJOR_VERSION, XCB_SYNC_MINOR_VERSION),
        nullptr));
    const auto serverTime = serverTimeCounter(connection_);
    if (!version || !serverTime) return false;
    serverTime_ = *serverTime;
    releases_ = xcb_generate_id(connection_);
    xcb_sync_create_counter(connection_, releases_, int64(0));
    unusable_ = false;
    return true;
}

xcb_connection_t* X11HeldRequests::hold(std::optional<double> seconds, xcb_connection_t* releaser) {
    if (!connect()) return nullptr;
    // The releaser asks now what the extension's requests are numbered, unawaited: a release is then
    // a request sent, never a round trip, and a server that holds everything back does not hold the
    // releaser there.
    xcb_prefetch_extension_data(releaser, &xcb_sync_id);
    std::vector<xcb_sync_waitcondition_t> conditions{reaches(releases_, released_ + 1, false)};
    if (seconds) {
        const double milliseconds =
            std::clamp(*seconds * 1000, 0.0, double(std::numeric_limits<int32_t>::max()));
        conditions.push_back(reaches(serverTime_, int64_t(milliseconds), true));
    }
    xcb_sync_await(connection_, uint32_t(conditions.size()), conditions.data());
    return connection_;
}

void X11HeldRequests::release(xcb_connection_t* releaser) {
    if (!connection_ || unusable_) return;
    xcb_sync_set_counter(releaser, releases_, int64(++released_));
}
