#pragma once
// A 32-bit client message: the form the protocols between X clients take here (a tray manager's
// announcement, an icon's request to dock, the embedding's notices).
#include <xcb/xcb.h>

#include <array>
#include <cstdint>

inline void sendClientMessage(xcb_connection_t* connection, xcb_window_t destination, uint32_t eventMask,
                              xcb_window_t window, xcb_atom_t type, const std::array<uint32_t, 5>& data) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    for (size_t i = 0; i < data.size(); ++i) message.data.data32[i] = data[i];
    xcb_send_event(connection, 0, destination, eventMask, reinterpret_cast<const char*>(&message));
}
