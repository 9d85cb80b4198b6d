#include <unordered_map>

#include "platform/windowserver/SimulatedDesktop.h"
#include "platform/windowserver/WindowServerBackend.h"

namespace {
class SimulatedWindowServer final : public WindowServerBackend {
  public:
    std::vector<WindowServerWindow> windows() override {
        auto& desktop = SimulatedDesktop::shared();
        const auto windows = desktop.windowsFrontToBack();
        // Every hotkey press reads the list, and an application owns many windows: each owner's
        // name is looked up once per list rather than once per window.
        std::unordered_map<pid_t, std::string> names;
        std::vector<WindowServerWindow> out;
        out.reserve(windows.size());
        for (const auto& w : windows) {
            auto name = names.find(w.ownerPid);
            if (name == names.end())
                name = names.emplace(w.ownerPid, desktop.applicationName(w.ownerPid).value_or("")).first;
            out.push_back({w.number, w.ownerPid, name->second, w.layer, w.bounds, !w.minimized});
        }
        return out;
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
