// The agent's spaces are one keyed archive in its settings file, which anything may have changed:
// whatever it holds is read as spaces or kept aside, and the spaces read are then used and saved
// as the agent does. A list that was read must save again, or every later change would be lost.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/foundation/UserDefaults.h"
#include "quorvane/UserDefaultsManager.h"

namespace UDM = UserDefaultsManager;

namespace {

// The settings live in a directory of their own and stay in memory: the file is not what is fuzzed.
std::shared_ptr<UserDefaults> settings() {
    static const auto defaults = [] {
        const auto home =
            std::filesystem::temp_directory_path() / ("spaces-fuzz-" + std::to_string(getpid()));
        std::filesystem::create_directories(home);
        setenv("QUORVANE_HOME", home.c_str(), 1);
        return UserDefaults::standardUserDefaults();
    }();
    static const UserDefaults::HeldWrites held(defaults);
    return defaults;
}

size_t groupCount(const std::vector<std::shared_ptr<Workspace>>& workspaces) {
    size_t count = 0;
    for (const auto& workspace : workspaces) count += workspace->groups().size();
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto defaults = settings();
    defaults->setObject(Value(Data(data, data + size)), UDM::kWorkspaceKey);
    const auto loaded = UDM::loadWorkspaces();
    if (loaded.empty()) return 0;
    // What the agent does with them: the current spaces, their shortcuts and sizes, and a new one.
    for (const auto& group : UDM::currentGroups()) {
        if (group->shortcut()) group->shortcut()->keyCode();
        group->size();
    }
    UDM::replaceCurrentGroups(UDM::currentGroups());
    const size_t before = groupCount(UDM::loadWorkspaces());
    UDM::addGroup("Fuzzed", nullptr, 0, 0, 1, 1);
    if (groupCount(UDM::loadWorkspaces()) != before + 1) std::abort();  // a change was lost
    if (!UDM::saveWorkspaces(loaded)) std::abort();
    return 0;
}
