// The floor of a space's shortcut on X11: a program that grabs Super+3 (the left half of the screen)
// and Super+4 (the right half) and, on each press, reads the window manager's client list, then
// every client's place in one round trip, and activates and raises the front one that lies inside
// that half. Linked to every library the agent links, so that its start-up also loads them.
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_keysyms.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {
template <class Reply>
std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
    return {reply, &std::free};
}

struct Half {
    xcb_keycode_t key;
    int left, right;  // root pixels
};

void activateFrontWindowInside(xcb_ewmh_connection_t& ewmh, xcb_window_t root, int height, const Half& half) {
    xcb_connection_t* c = ewmh.connection;
    xcb_ewmh_get_windows_reply_t stacking;
    if (!xcb_ewmh_get_client_list_stacking_reply(&ewmh, xcb_ewmh_get_client_list_stacking(&ewmh, 0),
                                                 &stacking, nullptr))
        return;
    std::vector<xcb_window_t> ids(stacking.windows, stacking.windows + stacking.windows_len);
    xcb_ewmh_get_windows_reply_wipe(&stacking);
    std::vector<xcb_translate_coordinates_cookie_t> places;
    std::vector<xcb_get_geometry_cookie_t> sizes;
    for (xcb_window_t id : ids) {
        places.push_back(xcb_translate_coordinates(c, id, root, 0, 0));
        sizes.push_back(xcb_get_geometry(c, id));
    }
    xcb_window_t chosen = XCB_NONE;
    for (size_t i = 0; i < ids.size(); ++i) {  // bottom to top: the last inside is the front one
        auto place = own(xcb_translate_coordinates_reply(c, places[i], nullptr));
        auto size = own(xcb_get_geometry_reply(c, sizes[i], nullptr));
        if (!place || !size) continue;
        if (place->dst_x >= half.left && place->dst_x + size->width <= half.right && place->dst_y >= 0 &&
            place->dst_y + size->height <= height)
            chosen = ids[i];
    }
    if (chosen == XCB_NONE) return;
    xcb_ewmh_request_change_active_window(&ewmh, 0, chosen, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                          XCB_CURRENT_TIME, XCB_NONE);
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(c, chosen, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_flush(c);
}
}  // namespace

int main() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "press_floor_x11: no display\n");
        return 2;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_ewmh_connection_t ewmh;
    if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(c, &ewmh), nullptr)) return 2;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    auto keycode = [&](xcb_keysym_t keysym) {
        auto codes = own(xcb_key_symbols_get_keycode(symbols, keysym));
        return codes ? codes.get()[0] : xcb_keycode_t(0);
    };
    const int middle = screen->width_in_pixels / 2;
    const Half halves[] = {{keycode(XK_3), 0, middle}, {keycode(XK_4), middle, screen->width_in_pixels}};
    for (const Half& half : halves)
        xcb_grab_key(c, 1, screen->root, XCB_MOD_MASK_4, half.key, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_flush(c);
    while (auto* event = xcb_wait_for_event(c)) {
        if ((event->response_type & 0x7F) == XCB_KEY_PRESS) {
            const auto* press = reinterpret_cast<xcb_key_press_event_t*>(event);
            for (const Half& half : halves)
                if (press->detail == half.key)
                    activateFrontWindowInside(ewmh, screen->root, screen->height_in_pixels, half);
        }
        std::free(event);
    }
    xcb_key_symbols_free(symbols);
    xcb_ewmh_connection_wipe(&ewmh);
    xcb_disconnect(c);
    return 0;
}
