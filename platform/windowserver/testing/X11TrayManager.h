#pragma once
// A small system-tray manager for tests, as a panel would run one: it owns the tray selection of
// screen 0, announces itself with a MANAGER message on the root, and embeds every icon that asks to
// dock (SYSTEM_TRAY_REQUEST_DOCK): reparented into its window at slot size, kept in its save-set,
// told by XEMBED_EMBEDDED_NOTIFY and mapped as the icon's _XEMBED_INFO asks. It answers on a thread
// of its own with a connection of its own; destroyed, it goes away as a panel that quits does.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "platform/windowserver/CGGeometry.h"
#include "platform/windowserver/X11ClientMessage.h"

class X11TrayManager {
  public:
    // A tray whose window covers `area` of the root; its one slot is a square of the area's height
    // at the area's left edge. A `visual` is named to the icons as the one to take.
    X11TrayManager(const std::string& display, CGRect area, xcb_visualid_t visual = 0) : area_(area) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(connection_) || pipe(stop_) != 0) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        selection_ = atom("_NET_SYSTEM_TRAY_S0");
        opcode_ = atom("_NET_SYSTEM_TRAY_OPCODE");
        xembed_ = atom("_XEMBED");
        xembedInfo_ = atom("_XEMBED_INFO");
        window_ = xcb_generate_id(connection_);
        const uint32_t values[] = {0x303030, 1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, int16_t(area.origin.x),
                          int16_t(area.origin.y), uint16_t(area.size.width), uint16_t(area.size.height), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window_);
        if (visual != 0)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_SYSTEM_TRAY_VISUAL"),
                                XCB_ATOM_VISUALID, 32, 1, &visual);
        xcb_set_selection_owner(connection_, window_, selection_, XCB_CURRENT_TIME);
        auto owner = own(xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, selection_), nullptr));
        if (!owner || owner->owner != window_) return;
        sendClientMessage(connection_, root_, XCB_EVENT_MASK_STRUCTURE_NOTIFY, root_, atom("MANAGER"),
                          {XCB_CURRENT_TIME, selection_, window_, 0, 0});
        xcb_flush(connection_);
        ready_ = true;
        thread_ = std::thread([this] { serve(); });
    }

    ~X11TrayManager() {
        if (thread_.joinable()) {
            const char stop = 0;
            (void)!write(stop_[1], &stop, 1);
            thread_.join();
        }
        for (int end : stop_)
            if (end >= 0) close(end);
        if (connection_) xcb_disconnect(connection_);
    }

    bool ready() const { return ready_; }
    xcb_window_t window() const { return window_; }
    // The icon docked last; none before one asked.
    xcb_window_t icon() const { return icon_.load(); }
    // Where a docked icon shows, in root pixels.
    CGRect slot() const { return {area_.origin.x, area_.origin.y, area_.size.height, area_.size.height}; }

  private:
    template <class Reply>
    static std::unique_ptr<Reply, decltype(&std::free)> own(Reply* reply) {
        return {reply, &std::free};
    }

    xcb_atom_t atom(const std::string& name) {
        auto reply = own(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, uint16_t(name.size()), name.c_str()), nullptr));
        return reply ? reply->atom : XCB_NONE;
    }

    void serve() {
        pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
        for (;;) {
            while (auto* event = xcb_poll_for_event(connection_)) {
                auto owned = own(event);
                if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                    const auto& message = *reinterpret_cast<xcb_client_message_event_t*>(event);
                    if (message.type == opcode_ && message.data.data32[1] == 0) dock(message.data.data32[2]);
                }
            }
            if (xcb_connection_has_error(connection_)) return;
            if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN)) return;
        }
    }

    void dock(xcb_window_t icon) {
        const uint16_t size = uint16_t(area_.size.height);
        xcb_change_save_set(connection_, XCB_SET_MODE_INSERT, icon);
        xcb_reparent_window(connection_, icon, window_, 0, 0);
        const uint32_t geometry[] = {size, size};
        xcb_configure_window(connection_, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, geometry);
        constexpr uint32_t kEmbeddedNotify = 0;
        sendClientMessage(connection_, icon, XCB_EVENT_MASK_NO_EVENT, icon, xembed_,
                          {XCB_CURRENT_TIME, kEmbeddedNotify, 0, window_, 0});
        auto info = own(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, icon, xembedInfo_, XCB_GET_PROPERTY_TYPE_ANY, 0, 2),
            nullptr));
        const bool mapped = info && xcb_get_property_value_length(info.get()) >= 8 &&
                            (static_cast<const uint32_t*>(xcb_get_property_value(info.get()))[1] & 1);
        if (mapped) xcb_map_window(connection_, icon);
        xcb_flush(connection_);
        icon_.store(icon);
    }

    CGRect area_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = XCB_NONE, window_ = XCB_NONE;
    xcb_atom_t selection_ = XCB_NONE, opcode_ = XCB_NONE, xembed_ = XCB_NONE, xembedInfo_ = XCB_NONE;
    int stop_[2] = {-1, -1};
    bool ready_ = false;
    std::atomic<xcb_window_t> icon_{XCB_NONE};
    std::thread thread_;
};
