#pragma once
// The child launch of the log store's tests that keeps logs while another program holds the file and
// ends as the commit storing them is written, before it strikes their records.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "testing/ChildProcess.h"
#include "testing/Eventually.h"
#include "testing/StoreHeldByAnotherProcess.h"

// The exit status of a child that ends as the commit noting its kept logs as stored is written.
inline constexpr int kEndedAfterTheCommit = 42;

// A launch that keeps `count` logs ("0", "1", …) while another program holds `file` for writing,
// stores them once it lets go, and ends as that commit is written, before it strikes their records.
inline void endAfterStoringKeptLogs(const std::filesystem::path& home, const std::filesystem::path& file,
                                    int count) {
    store_held::StoreHeldByAnotherProcess other("DIZLogDBStorageChild.HoldsTheStore", file,
                                                store_held::Hold::WriteLock);
    ASSERT_TRUE(other.held());
    const pid_t child = spawnThisTestBinary(
        "DIZLogDBStorageChild.KeepsLogsAndEnds",
        {.environment = {"DIZ_STORAGE_CHILD_HOME=" + home.string(), "DIZ_STORAGE_CHILD_END=stored",
                         "DIZ_STORAGE_CHILD_LOGS=" + std::to_string(count)},
         .quiet = true});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(home / "kept"); }));
    ASSERT_TRUE(other.release());
    const auto status = waitForChild(child);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == kEndedAfterTheCommit)
        << "status " << status.value_or(-1);
}
