/*
 * Serves the window-server queries from the in-process SimulatedDesktop, which is chosen when no
 * X11 desktop is present: windows come as the desktop's descriptions, and displays as each
 * screen's ID and bounds.
 */
#include "platform/windowserver/SimulatedDesktop.h"
#include "platform/windowserver/WindowServerBackend.h"

namespace {
class SimulatedWindowServer final : public WindowServerBackend {
  public:
    std::vector<WindowServerWindow> windows() override {
        return SimulatedDesktop::shared().windowDescriptions();
    }

    std::vector<WindowServerDisplay> displays() override {
        std::vector<WindowServerDisplay> out;
        for (const auto& s : SimulatedDesktop::shared().screens()) out.push_back({s.displayID, s.bounds});
        return out;
    }
};
}  // namespace

WindowServerBackend& simulatedWindowServer() {
    static SimulatedWindowServer backend;
    return backend;
}
