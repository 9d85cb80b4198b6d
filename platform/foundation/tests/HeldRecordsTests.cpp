#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/DiskSyncs.h"
#include "testing/SmallBlockFileSystem.h"

namespace {

constexpr size_t kMaxFileBytes = 1 << 20;

std::vector<std::string> bytesOf(const std::vector<HeldRecords::Record>& records) {
    std::vector<std::string> bytes;
    for (const auto& record : records) bytes.push_back(record.bytes);
    return bytes;
}

// What the next launch takes up from `path`.
std::vector<std::string> takenUpAt(const std::filesystem::path& path) {
    HeldRecords nextLaunch(path, kMaxFileBytes);
    return bytesOf(nextLaunch.takeUp());
}

class HeldRecordsTest : public ::testing::Test {
  protected:
    TestHome home;
    std::filesystem::path path = home.path() / "store.held";
};

// Each record is on disk once appended and stays there, across launches, until it is settled; a
// file whose records are all settled is gone, and so are settled records that a later launch finds.
TEST_F(HeldRecordsTest, RecordsOutliveTheProcessUntilSettled) {
    uint64_t b = 0;
    {
        HeldRecords records(path, kMaxFileBytes);
        EXPECT_TRUE(records.takeUp().empty());
        ASSERT_NE(records.append("a"), 0u);
        b = records.append(std::string("b\0\n", 3));
        ASSERT_NE(b, 0u);
        ASSERT_NE(records.append("c"), 0u);
    }
    EXPECT_EQ(takenUpAt(path), (std::vector<std::string>{"a", std::string("b\0\n", 3), "c"}));
    {
        HeldRecords secondLaunch(path, kMaxFileBytes);
        const auto records = secondLaunch.takeUp();
        ASSERT_EQ(records.size(), 3u);
        ASSERT_TRUE(secondLaunch.settle({records[1].id}));
        ASSERT_NE(secondLaunch.append("d"), 0u);
        EXPECT_EQ(secondLaunch.count(), 3u);
    }
    EXPECT_EQ(takenUpAt(path), (std::vector<std::string>{"a", "c", "d"}));
    {
        HeldRecords thirdLaunch(path, kMaxFileBytes);
        std::vector<uint64_t> all;
        for (const auto& record : thirdLaunch.takeUp()) all.push_back(record.id);
        ASSERT_TRUE(thirdLaunch.settle(all));
        EXPECT_EQ(thirdLaunch.count(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(takenUpAt(path).empty());
}

// Records struck while others stay (a store held for long, its records sent meanwhile) do not
// grow the file past its bound: it is written again with what stays, and the next launch finds
// exactly that.
TEST_F(HeldRecordsTest, StruckRecordsAreDroppedFromTheFileBeforeItOutgrowsItsBound) {
    constexpr size_t kBound = 4096;
    HeldRecords records(path, kBound);
    records.takeUp();
    const uint64_t stays = records.append("stays");
    ASSERT_NE(stays, 0u);
    for (int i = 0; i < 200; ++i) {
        std::string problem;
        const uint64_t passing = records.append(std::string(100, 'p'), &problem);
        ASSERT_NE(passing, 0u) << i << ": " << problem;
        ASSERT_TRUE(records.settle({passing}));
        ASSERT_LE(std::filesystem::file_size(path), kBound);
    }
    EXPECT_EQ(takenUpAt(path), std::vector<std::string>{"stays"});
}

// A crash or a power loss may cut the last write anywhere: the records before it stand, the torn one
// is not taken for a record and is cut off, and records appended after the cut are read back too. A damaged
// record between whole ones is skipped and counted, and those after it stand.
TEST_F(HeldRecordsTest, ATornOrDamagedRecordSpoilsNoOther) {
    {
        HeldRecords records(path, kMaxFileBytes);
        records.takeUp();
        ASSERT_NE(records.append("first"), 0u);
    }
    const auto whole = std::filesystem::file_size(path);
    {
        HeldRecords records(path, kMaxFileBytes);
        records.takeUp();
        ASSERT_NE(records.append("torn"), 0u);
    }
    const auto withTorn = std::filesystem::file_size(path);
    std::string full;
    {
        std::ifstream in(path, std::ios::binary);
        full.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (size_t cut = whole; cut < withTorn; ++cut) {
        SCOPED_TRACE(cut);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << full.substr(0, cut);
        {
            HeldRecords records(path, kMaxFileBytes);
            EXPECT_EQ(bytesOf(records.takeUp()), std::vector<std::string>{"first"});
            EXPECT_EQ(records.unreadableCount(), 0u);
            ASSERT_NE(records.append("a"), 0u);
        }
        // Nothing of the torn write is left behind the record after it.
        EXPECT_EQ(std::filesystem::file_size(path),
                  whole + (withTorn - whole) - std::string("torn").size() + 1);
        EXPECT_EQ(takenUpAt(path), (std::vector<std::string>{"first", "a"}));
    }
    // A first write cut inside the file's header: nothing was kept, and the file takes records.
    for (const size_t cut : {size_t{0}, size_t{5}}) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << full.substr(0, cut);
        {
            HeldRecords records(path, kMaxFileBytes);
            EXPECT_TRUE(records.takeUp().empty());
            ASSERT_NE(records.append("new"), 0u);
        }
        EXPECT_EQ(takenUpAt(path), std::vector<std::string>{"new"});
    }
    // One byte of the middle record flipped: in its body, or in its header, whose length then
    // cannot be trusted.
    for (const size_t flipped : {withTorn - 6, whole + 14}) {
        SCOPED_TRACE(flipped);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << full;
        {
            HeldRecords records(path, kMaxFileBytes);
            records.takeUp();
            ASSERT_NE(records.append("last"), 0u);
        }
        {
            std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
            file.seekp(static_cast<std::streamoff>(flipped));
            file.put('X');
        }
        HeldRecords records(path, kMaxFileBytes);
        EXPECT_EQ(bytesOf(records.takeUp()), (std::vector<std::string>{"first", "last"}));
        EXPECT_EQ(records.unreadableCount(), 1u);
    }
}

// Whatever stands at the path and is no file of records is left as it was, and the records go to a
// place beside it, where the next launch finds them; once that place is settled, it is gone.
TEST_F(HeldRecordsTest, WhateverElseStandsAtThePathIsLeftAloneAndTheRecordsGoBesideIt) {
    const std::filesystem::path other = home.path() / "other";
    std::ofstream(other) << "someone's";
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    const Case cases[] = {
        {"a directory with files",
         [](const auto& at) {
             std::filesystem::create_directory(at);
             std::ofstream(at / "user file") << "kept";
         }},
        {"a FIFO", [](const auto& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
        {"a link to another file", [&](const auto& at) { std::filesystem::create_symlink(other, at); }},
        {"someone's file", [](const auto& at) { std::ofstream(at) << "not records\n"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path);
        c.make(path);
        const auto before = std::filesystem::symlink_status(path).type();
        std::filesystem::path used;
        {
            HeldRecords records(path, kMaxFileBytes);
            records.takeUp();
            const uint64_t id = records.append("kept");
            ASSERT_NE(id, 0u);
            used = records.currentFile();
            EXPECT_EQ(used, path.string() + "-2");
        }
        EXPECT_EQ(std::filesystem::symlink_status(path).type(), before);
        HeldRecords nextLaunch(path, kMaxFileBytes);
        const auto taken = nextLaunch.takeUp();
        ASSERT_EQ(bytesOf(taken), std::vector<std::string>{"kept"});
        ASSERT_TRUE(nextLaunch.settle({taken[0].id}));
        EXPECT_FALSE(std::filesystem::exists(used));
    }
    std::ifstream in(other);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "someone's");
}

// A reserve kept beside the records while the disk has room is given back when the disk is full, so
// that what the disk refuses is still kept; it is made again once the records are settled. Without
// it a full disk refuses the record, with why.
TEST_F(HeldRecordsTest, AFullDiskIsMetWithTheReserve) {
    for (const char* type : {"ext4", "btrfs"}) {
        SCOPED_TRACE(type);
        SmallBlockFileSystem disk(home.path() / type, type);
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        HeldRecords records(onDisk, kMaxFileBytes, 64 * 1024);
        records.takeUp();
        ASSERT_TRUE(std::filesystem::exists(records.reserveFile()));
        disk.fillLeaving(0);
        std::vector<uint64_t> ids;
        const std::string record(1000, 'r');
        for (int i = 0; i < 20; ++i) {
            const uint64_t id = records.append(record);
            ASSERT_NE(id, 0u) << i;
            ids.push_back(id);
        }
        EXPECT_TRUE(records.reserveGivenBack());
        std::string problem;
        uint64_t refused = 0;
        for (int i = 0; i < 1000 && (refused = records.append(record, &problem)) != 0; ++i)
            ids.push_back(refused);
        EXPECT_EQ(refused, 0u);
        EXPECT_NE(problem.find("No space"), std::string::npos) << problem;
        EXPECT_EQ(takenUpAt(onDisk).size(), ids.size());
        std::filesystem::remove(disk.path() / "filler");
        ASSERT_TRUE(records.settle(ids));
        EXPECT_FALSE(records.reserveGivenBack());
        EXPECT_EQ(std::filesystem::file_size(records.reserveFile()), 64u * 1024);
    }
}

}  // namespace

// Records appended together are appended in one write and one sync, whole or not at all: they are
// taken up in order and settled one by one, and a batch past the file's bound leaves nothing of
// itself behind, the records before it untouched.
TEST_F(HeldRecordsTest, RecordsAppendedTogetherAreAllKeptOrNone) {
    constexpr size_t kBound = 4096;
    {
        HeldRecords records(path, kBound);
        records.takeUp();
        ASSERT_NE(records.append("first"), 0u);
        const uint64_t syncs = diskSyncCount();
        const auto ids = records.append(std::vector<std::string>{"a", "b", "c"});
        EXPECT_EQ(diskSyncCount() - syncs, 1u);
        ASSERT_EQ(ids.size(), 3u);
        EXPECT_TRUE(records.settle({ids[1]}));
        std::string problem;
        EXPECT_TRUE(
            records.append(std::vector<std::string>{"d", std::string(kBound, 'x')}, &problem).empty());
        EXPECT_NE(problem.find("past its bound"), std::string::npos) << problem;
        EXPECT_EQ(records.count(), 3u);
    }
    EXPECT_EQ(takenUpAt(path), (std::vector<std::string>{"first", "a", "c"}));
}
