#pragma once
// A home on a small file system of its own, for a store whose disk a test fills and frees. Nothing
// is changed where the machine allows no such mount: `disk.unavailable` then says why, for the skip.
#include <filesystem>
#include <string>

#include "testing/EnvironmentOverride.h"
#include "testing/SmallBlockFileSystem.h"

struct SmallDiskHome {
    explicit SmallDiskHome(const std::filesystem::path& directory, const std::string& type = "ext2")
        : disk(directory, type) {
        if (disk.unavailable.empty()) environment.set("QUORVANE_HOME", disk.path().c_str());
    }
    SmallBlockFileSystem disk;
    EnvironmentOverride environment;
};
