#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/FileBlocks.h"
#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/DiskSyncs.h"
#include "testing/OddThingsAtAPath.h"
#include "testing/PowerCut.h"
#include "testing/SmallBlockFileSystem.h"
#include "testing/WithoutFilePermissionOverride.h"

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

// In a forked child: appends `count` records to a new file at `file` and writes each id drawn to
// `out`, then ends, with status 1 where one could not be appended or sent.
[[noreturn]] void appendAndSendIds(const std::filesystem::path& file, int count, int out) {
    HeldRecords records(file, kMaxFileBytes);
    if (!records.takeUp().empty()) ::_exit(1);
    for (int i = 0; i < count; ++i) {
        const uint64_t id = records.append("drawn in a child");
        if (id == 0 || ::write(out, &id, sizeof id) != static_cast<ssize_t>(sizeof id)) ::_exit(1);
    }
    ::_exit(0);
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

// A process that forks after it drew ids, and its child, each appending to a file of its own (the
// records of a shared file are told apart by these ids): none of the ids they draw is the same.
TEST_F(HeldRecordsTest, AForkedChildDrawsOtherIdsThanItsParent) {
    constexpr int kEach = 16;
    HeldRecords parentRecords(path, kMaxFileBytes);
    ASSERT_TRUE(parentRecords.takeUp().empty());
    ASSERT_NE(parentRecords.append("before the fork"), 0u);
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ids[0]);
        appendAndSendIds(home.path() / "child.held", kEach, ids[1]);
    }
    ::close(ids[1]);
    std::set<uint64_t> drawn;
    for (int i = 0; i < kEach; ++i) drawn.insert(parentRecords.append("parent"));
    uint64_t id = 0;
    int fromTheChild = 0;
    while (::read(ids[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) {
        ++fromTheChild;
        EXPECT_FALSE(drawn.count(id)) << id;
    }
    ::close(ids[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(fromTheChild, kEach);
    EXPECT_EQ(drawn.size(), static_cast<size_t>(kEach));
}

// A kernel or sandbox without getrandom (the call fails with ENOSYS) still gets ids drawn, each its
// own. The child that appends under that refusal ends by an alarm if the drawing never ends.
TEST_F(HeldRecordsTest, IdsAreDrawnWhereTheKernelRefusesGetrandom) {
    constexpr int kEach = 16;
    constexpr int kNoSandbox = 2;
    int ids[2];
    ASSERT_EQ(::pipe(ids), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ids[0]);
        ::alarm(60);
        sock_filter refuseGetrandom[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(refuseGetrandom)), refuseGetrandom};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(kNoSandbox);
        appendAndSendIds(path, kEach, ids[1]);
    }
    ::close(ids[1]);
    std::set<uint64_t> drawn;
    uint64_t id = 0;
    while (::read(ids[0], &id, sizeof id) == static_cast<ssize_t>(sizeof id)) drawn.insert(id);
    ::close(ids[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSandbox) GTEST_SKIP() << "seccomp is not available";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(drawn.size(), static_cast<size_t>(kEach));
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
    // The middle record's length damaged to take in the record behind it exactly: its header's own
    // checksum tells the damage, and the record behind stands.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << full;
    {
        HeldRecords records(path, kMaxFileBytes);
        records.takeUp();
        ASSERT_NE(records.append("last"), 0u);
    }
    {
        const auto swallowing =
            static_cast<uint32_t>(std::string("torn").size() + (std::filesystem::file_size(path) - withTorn));
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(whole + 13));
        file.write(reinterpret_cast<const char*>(&swallowing), sizeof swallowing);
    }
    HeldRecords records(path, kMaxFileBytes);
    EXPECT_EQ(bytesOf(records.takeUp()), (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(records.unreadableCount(), 1u);
}

// Whatever stands at one of the paths (the records', the reserve's) and is no file of ours is left
// as it was, links and names that cannot be looked at among them, and the file goes to a place
// beside it, where the next launch finds the records; once that place is settled, it is gone.
TEST_F(HeldRecordsTest, WhateverElseStandsAtAPathIsLeftAloneAndTheFileGoesBesideIt) {
    const std::filesystem::path reserve = path.string() + ".reserve";
    for (const OddThing& odd : oddThingsAtAPath(home.path() / "scratch")) {
        for (const auto& at : {path, reserve}) {
            SCOPED_TRACE(odd.name + " at " + at.filename().string());
            for (const auto& file : std::filesystem::directory_iterator(home.path()))
                if (file.path().filename() != "scratch") std::filesystem::remove_all(file.path());
            odd.make(at);
            const std::string before = standingThere(at);
            std::optional<WithoutFilePermissionOverride> asAUser;
            if (odd.forAUser) asAUser.emplace();
            std::filesystem::path used;
            {
                HeldRecords records(path, kMaxFileBytes, 4096);
                records.takeUp();
                ASSERT_NE(records.append("kept"), 0u);
                used = records.currentFile();
                EXPECT_EQ(used, at == path ? path.string() + "-2" : path.string());
                EXPECT_EQ(records.reserveFile(), at == reserve ? reserve.string() + "-2" : reserve.string());
                EXPECT_TRUE(records.reserveReady());
            }
            HeldRecords nextLaunch(path, kMaxFileBytes, 4096);
            const auto taken = nextLaunch.takeUp();
            ASSERT_EQ(bytesOf(taken), std::vector<std::string>{"kept"});
            ASSERT_TRUE(nextLaunch.settle({taken[0].id}));
            EXPECT_EQ(std::filesystem::symlink_status(used).type(), std::filesystem::file_type::not_found);
            asAUser.reset();
            EXPECT_EQ(standingThere(at), before);
        }
    }
}

// Records left at a place beside the path by a launch that found the path taken are still the
// records of the launch that finds it usable again: taken up, kept until settled, and then gone
// for good rather than brought back at every launch. Records kept meanwhile follow them, so that
// a launch takes them up after them; once none stands beside, records go to the path again.
TEST_F(HeldRecordsTest, RecordsBesideThePathAreSettledOnceThePathIsUsableAgain) {
    std::filesystem::create_directory(path);
    {
        HeldRecords records(path, kMaxFileBytes);
        records.takeUp();
        ASSERT_NE(records.append("beside"), 0u);
        ASSERT_EQ(records.currentFile(), path.string() + "-2");
    }
    std::filesystem::remove(path);
    {
        HeldRecords records(path, kMaxFileBytes);
        const auto taken = records.takeUp();
        ASSERT_EQ(bytesOf(taken), std::vector<std::string>{"beside"});
        ASSERT_NE(records.append("after"), 0u);
        EXPECT_EQ(takenUpAt(path), (std::vector<std::string>{"beside", "after"}));
        EXPECT_EQ(records.count(), 2u);
        ASSERT_TRUE(records.settle({taken[0].id}));
    }
    {
        HeldRecords records(path, kMaxFileBytes);
        const auto taken = records.takeUp();
        ASSERT_EQ(bytesOf(taken), std::vector<std::string>{"after"});
        ASSERT_TRUE(records.settle({taken[0].id}));
    }
    EXPECT_FALSE(std::filesystem::exists(path.string() + "-2"));
    HeldRecords records(path, kMaxFileBytes);
    EXPECT_TRUE(records.takeUp().empty());
    ASSERT_NE(records.append("at the path"), 0u);
    EXPECT_EQ(records.currentFile(), path);
    EXPECT_EQ(takenUpAt(path), std::vector<std::string>{"at the path"});
}

// A record is on the disk when `append` answers: one sync of the file per record, and one of its
// directory for a file made, whose entry would otherwise be lost to a power cut with the record.
TEST_F(HeldRecordsTest, EachRecordIsSyncedAndAMadeFileItsDirectoryToo) {
    HeldRecords records(path, kMaxFileBytes, 0);
    records.takeUp();
    uint64_t before = diskSyncCount();
    const uint64_t first = records.append("first");
    ASSERT_NE(first, 0u);
    EXPECT_EQ(diskSyncCount() - before, 2u) << "the record and the directory of the file made for it";
    before = diskSyncCount();
    ASSERT_NE(records.append("second"), 0u);
    EXPECT_EQ(diskSyncCount() - before, 1u);
    before = diskSyncCount();
    ASSERT_TRUE(records.settle({first}));
    EXPECT_EQ(diskSyncCount() - before, 1u) << "the settlement";
}

namespace {
// Writes `bytes` to a file of their own on `disk`: what another writer of the disk (a database, the
// other store) would take.
bool anotherWriterGets(const SmallBlockFileSystem& disk, size_t bytes) {
    const auto file = disk.path() / "another writer";
    std::filesystem::remove(file);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(bytes, 'w');
    const bool written =
        ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) && ::fsync(fd) == 0;
    ::close(fd);
    std::filesystem::remove(file);
    return written;
}

// How many records of `size` bytes a reserve of `reserveBytes` takes: the file's header and each
// record's frame.
size_t recordsInAReserve(size_t reserveBytes, size_t size) {
    return (reserveBytes - std::string_view("held records 1\n").size()) / (size + 25);
}
}  // namespace

// A full disk is met with the reserve: the records a full disk refuses go into the reserve's own
// blocks, which no other writer of the disk gets, as many as they fill, on a disk that allocates
// ahead or not, and one that copies what it writes. Settled while the disk is still full, the
// reserve takes as many again; once the disk has room, it is made anew and the records' files go.
TEST_F(HeldRecordsTest, AFullDiskIsMetWithTheReserveAndOnlyTheRecordsSpendIt) {
    constexpr size_t kReserve = 64 * 1024;
    const std::string record(1000, 'r');
    const size_t fit = recordsInAReserve(kReserve, record.size());
    for (const char* type : {"ext2", "ext4", "btrfs"}) {
        SCOPED_TRACE(type);
        SmallBlockFileSystem disk(home.path() / type, type);
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        HeldRecords records(onDisk, kMaxFileBytes, kReserve);
        records.takeUp();
        ASSERT_TRUE(records.reserveReady());
        EXPECT_EQ(std::filesystem::file_size(records.reserveFile()), kReserve);
        disk.fillLeaving(0);
        ASSERT_FALSE(anotherWriterGets(disk, 64 * 1024));
        std::vector<uint64_t> ids;
        const auto fillTheReserve = [&] {
            std::string problem;
            for (size_t i = 0; i <= fit; ++i) {
                const uint64_t id = records.append(record, &problem);
                if (id == 0) break;
                ids.push_back(id);
                EXPECT_FALSE(anotherWriterGets(disk, 4096)) << "the reserve's blocks went to another writer";
            }
            EXPECT_NE(problem.find("No space"), std::string::npos) << problem;
        };
        fillTheReserve();
        EXPECT_EQ(ids.size(), fit);
        EXPECT_FALSE(records.reserveReady());
        EXPECT_EQ(takenUpAt(onDisk).size(), ids.size());

        ASSERT_TRUE(records.settle(std::exchange(ids, {})));
        EXPECT_TRUE(records.reserveReady()) << "settled on a full disk, its blocks are the reserve again";
        EXPECT_TRUE(takenUpAt(onDisk).empty());
        fillTheReserve();
        EXPECT_EQ(ids.size(), fit);

        std::filesystem::remove(disk.path() / "filler");
        ASSERT_TRUE(records.settle(ids));
        EXPECT_TRUE(records.reserveReady());
        EXPECT_EQ(std::filesystem::file_size(records.reserveFile()), kReserve);
        EXPECT_FALSE(std::filesystem::exists(records.currentFile()));
        EXPECT_TRUE(takenUpAt(onDisk).empty());
    }
}

// Wherever an end (a crash, a kill, a power cut, an earlier version) left the reserve, the next
// launch finds it sound: made anew while the disk has room when it is cut short, emptied where a
// file of settled records was made the reserve and not emptied yet, taken back when it was renamed
// into place and took no record, and an earlier version's reserve of zeros taken up as it is. On a
// full disk it then takes records in its own blocks, and nothing it held before comes back.
TEST_F(HeldRecordsTest, TheReserveIsSoundWhereverAnEndLeftIt) {
    constexpr size_t kReserve = 64 * 1024;
    const auto fileOf = [](const std::string& bytes, size_t size) {
        std::string file = bytes;
        file.resize(size, '\0');
        return file;
    };
    const std::string header = "held records 1\n";
    std::string settledRecords;
    {
        const std::filesystem::path elsewhere = home.path() / "elsewhere";
        HeldRecords records(elsewhere, kMaxFileBytes, 0);
        records.takeUp();
        // A long record and a short one behind it, which the records written over the long one
        // would leave whole.
        ASSERT_NE(records.append(std::string(200, 's')), 0u);
        ASSERT_NE(records.append("settled long ago"), 0u);
        std::ifstream in(elsewhere, std::ios::binary);
        settledRecords.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Case {
        const char* name;
        const char* at;  // beside the records' path
        std::string contents;
        bool roomAtLaunch;
    };
    const Case cases[] = {
        {"cut short as it was made", ".reserve", fileOf(header, 100), true},
        {"a file of settled records made the reserve and not emptied", ".reserve",
         fileOf(settledRecords, kReserve), false},
        {"renamed into place and given no record", "", fileOf(header, kReserve), true},
        {"renamed into place and given no record, on a full disk", "", fileOf(header, kReserve), false},
        {"an earlier version's zeros", ".reserve", std::string(kReserve, '\0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmallBlockFileSystem disk(home.path() / "disk", "ext4");
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        std::ofstream(onDisk.string() + c.at, std::ios::binary) << c.contents;
        SmallBlockFileSystem::writeOut(onDisk.string() + c.at);
        if (!c.roomAtLaunch) disk.fillLeaving(0);
        std::vector<uint64_t> kept;
        {
            HeldRecords records(onDisk, kMaxFileBytes, kReserve);
            EXPECT_TRUE(records.takeUp().empty());
            ASSERT_TRUE(records.reserveReady());
            if (c.roomAtLaunch) {
                EXPECT_EQ(std::filesystem::file_size(records.reserveFile()), kReserve);
            }
            disk.fillLeaving(0);
            for (const char* bytes : {"first", "second"}) {
                std::string problem;
                kept.push_back(records.append(bytes, &problem));
                ASSERT_NE(kept.back(), 0u) << problem;
            }
        }
        HeldRecords nextLaunch(onDisk, kMaxFileBytes, kReserve);
        EXPECT_EQ(bytesOf(nextLaunch.takeUp()), (std::vector<std::string>{"first", "second"}));
        EXPECT_EQ(nextLaunch.unreadableCount(), 0u);
    }
}

// On a disk without room even for a settlement, a settled record is struck where it stands: it does
// not come back at the next launch, and the record beside it does.
TEST_F(HeldRecordsTest, OnAFullDiskASettledRecordIsStruckWhereItStands) {
    for (const char* type : {"ext4", "btrfs"}) {
        SCOPED_TRACE(type);
        SmallBlockFileSystem disk(home.path() / type, type);
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        HeldRecords records(onDisk, kMaxFileBytes, 0);
        records.takeUp();
        const uint64_t settled = records.append("settled");
        ASSERT_NE(settled, 0u);
        // To the end of a block, so that a settlement would need a new one.
        const size_t sizeSoFar = std::filesystem::file_size(onDisk);
        ASSERT_NE(records.append(std::string(4096 - sizeSoFar - 25, 'k')), 0u);
        ASSERT_EQ(std::filesystem::file_size(onDisk), 4096u);
        SmallBlockFileSystem::writeOut(onDisk);
        disk.fillLeaving(0);
        ASSERT_EQ(records.append(std::string(8192, 'x')), 0u) << "the disk is full";
        std::string problem;
        EXPECT_TRUE(records.settle({settled}, &problem)) << problem;
        HeldRecords nextLaunch(onDisk, kMaxFileBytes, 0);
        const auto taken = nextLaunch.takeUp();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].bytes[0], 'k');
        EXPECT_EQ(nextLaunch.unreadableCount(), 0u);
    }
}

}  // namespace

// Records appended together are appended in one write and one sync, whole or not at all: they are
// taken up in order and settled one by one, and a batch past the file's bound leaves nothing of
// itself behind, the records before it and the reserve untouched.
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
        EXPECT_TRUE(records.reserveReady()) << "a batch refused for the bound spends no reserve";
    }
    EXPECT_EQ(takenUpAt(path), (std::vector<std::string>{"first", "a", "c"}));
}

// On a full disk a batch goes into the reserve's own blocks as a single record does, whole or not
// at all: each of its records is found where it was written, so that one settled while the disk and
// the reserve are full is struck in place and the others stay, and a batch the reserve has no room left for
// leaves nothing of itself behind.
TEST_F(HeldRecordsTest, OnAFullDiskRecordsAppendedTogetherGoIntoTheReserveWholeOrNotAtAll) {
    constexpr size_t kReserve = 16 * 1024;
    for (const char* type : {"ext4", "btrfs"}) {
        SCOPED_TRACE(type);
        SmallBlockFileSystem disk(home.path() / type, type);
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        {
            HeldRecords records(onDisk, kMaxFileBytes, kReserve);
            records.takeUp();
            ASSERT_TRUE(records.reserveReady());
            disk.fillLeaving(0);
            ASSERT_NE(records.append("first"), 0u);
            // Leaves the reserve less room than a settlement takes.
            const std::string filling(kReserve - std::string_view("held records 1\n").size() - 4 * 25 - 7,
                                      'b');
            const auto ids = records.append(std::vector<std::string>{"a", filling, "c"});
            ASSERT_EQ(ids.size(), 3u);
            ASSERT_TRUE(records.settle({ids[1]}));
            std::string problem;
            EXPECT_TRUE(
                records.append(std::vector<std::string>{"d", std::string(kReserve, 'x')}, &problem).empty());
            EXPECT_NE(problem.find("No space"), std::string::npos) << problem;
            EXPECT_EQ(records.count(), 3u);
        }
        EXPECT_EQ(takenUpAt(onDisk), (std::vector<std::string>{"first", "a", "c"}));
    }
}

namespace {
// Another program writing for as long as the disk takes writes: every block the disk gets back
// goes to it at once.
void anotherWriterTakesWhatIsFreed(const SmallBlockFileSystem& disk) {
    const int fd = ::open((disk.path() / "filler").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const char block[1024] = {};
    while (fd >= 0 && ::write(fd, block, sizeof block) == static_cast<ssize_t>(sizeof block)) {
    }
    if (fd >= 0) ::close(fd);
}

std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace

// Records in the file before the disk filled and in the reserve after it, on a disk that stays full
// (another writer takes every block it gets back): once both are settled, in either order or at
// once, the reserve is of its full size again, and takes as many records as it did before. So too
// where the disk gets room back between the two: the older file, made the reserve while the disk was
// full, gives its place back to the full one.
TEST_F(HeldRecordsTest, OnADiskThatStaysFullTheReserveIsOfItsFullSizeOnceBothFilesAreSettled) {
    const std::string record(1000, 'r');
    const size_t fit = recordsInAReserve(HeldRecords::kDefaultReserveBytes, record.size());
    for (const char* type : {"ext4", "tmpfs"}) {
        for (const char* order :
             {"older file first", "reserve first", "both at once", "older file first, then room"}) {
            SCOPED_TRACE(std::string(type) + ", " + order);
            SmallBlockFileSystem disk(home.path() / type, type);
            if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
            const std::filesystem::path onDisk = disk.path() / "store.held";
            HeldRecords records(onDisk, kMaxFileBytes);
            records.takeUp();
            ASSERT_EQ(records.reserveSize(), HeldRecords::kDefaultReserveBytes);
            std::vector<uint64_t> older, inReserve;
            for (int i = 0; i < 150; ++i) older.push_back(records.append(record));
            disk.fillLeaving(0);
            for (int i = 0; i < 50; ++i) inReserve.push_back(records.append(record));
            ASSERT_EQ(std::count(older.begin(), older.end(), 0u) +
                          std::count(inReserve.begin(), inReserve.end(), 0u),
                      0);
            ASSERT_FALSE(records.reserveReady());
            const std::string order_(order);
            std::vector<std::vector<uint64_t>> settlements = {older, inReserve};
            if (order_ == "reserve first") std::swap(settlements[0], settlements[1]);
            if (order_ == "both at once") {
                settlements[0].insert(settlements[0].end(), inReserve.begin(), inReserve.end());
                settlements.pop_back();
            }
            const bool roomBetween = order_ == "older file first, then room";
            for (const auto& ids : settlements) {
                ASSERT_TRUE(records.settle(ids));
                if (roomBetween)
                    std::filesystem::remove(disk.path() / "filler");
                else
                    anotherWriterTakesWhatIsFreed(disk);
            }
            if (roomBetween) disk.fillLeaving(0);
            ASSERT_TRUE(records.reserveReady());
            EXPECT_EQ(std::filesystem::file_size(records.reserveFile()), HeldRecords::kDefaultReserveBytes);
            size_t kept = 0;
            while (kept <= fit && records.append(record) != 0) ++kept;
            EXPECT_EQ(kept, fit);
            EXPECT_EQ(takenUpAt(onDisk).size(), fit);
        }
    }
}

// A full disk meets a records file in use: the reserve taken into use goes to the first place
// beside it that holds nothing, past one that something else took since, which stays as it was.
TEST_F(HeldRecordsTest, TheReserveTakenIntoUseGoesPastAPlaceSomethingElseHolds) {
    SmallBlockFileSystem disk(home.path() / "disk");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.held";
    HeldRecords records(onDisk, kMaxFileBytes);
    records.takeUp();
    ASSERT_TRUE(records.reserveReady());
    ASSERT_NE(records.append("before the disk filled"), 0u);
    const std::filesystem::path someone = onDisk.string() + "-2";
    std::ofstream(someone) << "someone's";
    disk.fillLeaving(0);
    EXPECT_NE(records.append(std::string(1000, 'r')), 0u);
    EXPECT_EQ(records.currentFile(), std::filesystem::path(onDisk.string() + "-3"));
    EXPECT_EQ(contentsOf(someone), "someone's");
}

// Something put at the records' path during a run, where nothing stood at take-up or in place of
// the file itself, is left as it is: the records go beside it, the next launch finds them there, and
// once they are settled nothing of ours is left and the thing stands as it was.
TEST_F(HeldRecordsTest, SomethingPutAtThePathDuringARunSendsTheRecordsBesideIt) {
    for (const OddThing& odd : oddThingsAtAPath(home.path() / "scratch")) {
        for (const bool inPlaceOfTheFile : {false, true}) {
            // Someone's file in place of ours cannot be told from ours.
            if (inPlaceOfTheFile && odd.name == "someone's file") continue;
            SCOPED_TRACE(odd.name + (inPlaceOfTheFile ? " in place of the file" : " where nothing stood"));
            for (const auto& file : std::filesystem::directory_iterator(home.path()))
                if (file.path().filename() != "scratch") std::filesystem::remove_all(file.path());
            std::string before;
            {
                HeldRecords records(path, kMaxFileBytes, 4096);
                records.takeUp();
                uint64_t first = 0;
                if (inPlaceOfTheFile) {
                    first = records.append("first");
                    ASSERT_NE(first, 0u);
                    std::filesystem::remove(path);
                }
                odd.make(path);
                before = standingThere(path);
                std::optional<WithoutFilePermissionOverride> asAUser;
                if (odd.forAUser) asAUser.emplace();
                std::string problem;
                ASSERT_NE(records.append("kept", &problem), 0u) << problem;
                EXPECT_EQ(records.currentFile(), path.string() + "-2");
                if (first != 0) {
                    EXPECT_TRUE(records.settle({first}));
                }
            }
            {
                HeldRecords nextLaunch(path, kMaxFileBytes, 4096);
                const auto taken = nextLaunch.takeUp();
                ASSERT_EQ(bytesOf(taken), std::vector<std::string>{"kept"});
                ASSERT_TRUE(nextLaunch.settle({taken[0].id}));
            }
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path.string() + "-2")));
            EXPECT_EQ(standingThere(path), before);
        }
    }
}

// Settled records are struck where they stand when the disk has no room for a settlement, wherever
// they came from: appended in this run, taken up from an earlier launch, or moved by a compaction.
TEST_F(HeldRecordsTest, ARecordFromAnyRunOrMovedByACompactionIsStruckWhereItStands) {
    constexpr size_t kBound = 4096;
    enum class From { ThisRun, AnEarlierLaunch, ACompaction };
    for (const From from : {From::ThisRun, From::AnEarlierLaunch, From::ACompaction}) {
        SCOPED_TRACE(static_cast<int>(from));
        SmallBlockFileSystem disk(home.path() / "disk", "ext4");
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        auto records = std::make_unique<HeldRecords>(onDisk, kBound, 0);
        records->takeUp();
        ASSERT_NE(records->append("before"), 0u);
        if (from == From::ACompaction) {
            // The records behind it move forward when the file is written again with what stays.
            const uint64_t gone = records->append(std::string(1500, 'g'));
            ASSERT_TRUE(records->settle({gone}));
        }
        const uint64_t settled = records->append("settled");
        ASSERT_NE(settled, 0u);
        if (from == From::ACompaction) {
            ASSERT_NE(records->append(std::string(2500, 'c')), 0u);
            ASSERT_LT(std::filesystem::file_size(onDisk), 2700u) << "compacted";
        }
        // To the end of a block, so that a settlement would need a new one.
        const size_t sizeSoFar = std::filesystem::file_size(onDisk);
        const size_t padding = (sizeSoFar / 1024 + 1) * 1024 - sizeSoFar - 25;
        ASSERT_NE(records->append(std::string(padding, 'k')), 0u);
        ASSERT_EQ(std::filesystem::file_size(onDisk) % 1024, 0u);
        std::vector<uint64_t> ids = {settled};
        if (from == From::AnEarlierLaunch) {
            records = std::make_unique<HeldRecords>(onDisk, kBound, 0);
            ids.clear();
            for (const auto& record : records->takeUp())
                if (record.bytes == "settled") ids.push_back(record.id);
            ASSERT_EQ(ids.size(), 1u);
        }
        SmallBlockFileSystem::writeOut(onDisk);
        disk.fillLeaving(0);
        ASSERT_EQ(records->append(std::string(500, 'x')), 0u) << "the disk is full";
        std::string problem;
        EXPECT_TRUE(records->settle(ids, &problem)) << problem;
        HeldRecords nextLaunch(onDisk, kBound, 0);
        std::vector<std::string> heads;
        for (const auto& record : nextLaunch.takeUp()) heads.push_back(record.bytes.substr(0, 6));
        std::vector<std::string> expected = {"before"};
        if (from == From::ACompaction) expected.push_back(std::string(6, 'c'));
        expected.push_back(std::string(6, 'k'));
        EXPECT_EQ(heads, expected);
        EXPECT_EQ(nextLaunch.unreadableCount(), 0u);
    }
}

// A settlement that cannot be written is said, never taken for done; a file whose records are all
// settled and that cannot be removed (its directory made read-only) has them struck in it instead.
TEST_F(HeldRecordsTest, ASettlementThatCannotBeWrittenIsSaidAndAFileThatCannotGoIsStruck) {
    const std::filesystem::path directory = home.path() / "directory";
    std::filesystem::create_directory(directory);
    const std::filesystem::path inside = directory / "store.held";
    std::vector<uint64_t> ids;
    {
        HeldRecords records(inside, kMaxFileBytes, 0);
        records.takeUp();
        for (const char* bytes : {"a", "b", "c"}) ids.push_back(records.append(bytes));
        WithoutFilePermissionOverride asAUser;
        std::filesystem::permissions(directory,
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        std::filesystem::permissions(inside, std::filesystem::perms::owner_read);
        std::string problem;
        EXPECT_FALSE(records.settle({ids[0]}, &problem));
        EXPECT_NE(problem.find("Permission denied"), std::string::npos) << problem;
        problem.clear();
        EXPECT_FALSE(records.settle({ids[1], ids[2]}, &problem));
        EXPECT_NE(problem.find("Permission denied"), std::string::npos) << problem;
        std::filesystem::permissions(
            inside, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    WithoutFilePermissionOverride asAUser;
    {
        HeldRecords records(inside, kMaxFileBytes, 0);
        const auto taken = records.takeUp();
        ASSERT_EQ(bytesOf(taken), (std::vector<std::string>{"a", "b", "c"}));
        std::string problem;
        EXPECT_TRUE(records.settle({taken[0].id, taken[1].id, taken[2].id}, &problem)) << problem;
        EXPECT_TRUE(std::filesystem::exists(inside)) << "the directory is read-only";
    }
    EXPECT_TRUE(takenUpAt(inside).empty());
    std::filesystem::permissions(directory, std::filesystem::perms::owner_all);
}

// Where an end left the reserve in use: a write cut short inside it is written over with zeros again,
// so that its room stays and takes as many records as before on the full disk, and nothing of the
// torn write comes back.
TEST_F(HeldRecordsTest, AWriteCutShortInsideAReserveInUseLeavesItsRoomWhole) {
    constexpr size_t kReserve = 16 * 1024;
    const std::string record(500, 'r');
    std::string torn;
    {
        const std::filesystem::path elsewhere = home.path() / "elsewhere";
        HeldRecords records(elsewhere, kMaxFileBytes, 0);
        records.takeUp();
        ASSERT_NE(records.append(std::string(2000, 't')), 0u);
        // A header cut short.
        torn = contentsOf(elsewhere).substr(std::string_view("held records 1\n").size(), 20);
    }
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.held";
    {
        HeldRecords records(onDisk, kMaxFileBytes, kReserve);
        records.takeUp();
        disk.fillLeaving(0);
        ASSERT_NE(records.append("first"), 0u);
        ASSERT_EQ(std::filesystem::file_size(onDisk), kReserve) << "in the reserve's blocks";
    }
    {
        std::fstream file(onDisk, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(std::string_view("held records 1\n").size() + 25 + 5));
        file.write(torn.data(), static_cast<std::streamsize>(torn.size()));
    }
    HeldRecords nextLaunch(onDisk, kMaxFileBytes, kReserve);
    EXPECT_EQ(bytesOf(nextLaunch.takeUp()), std::vector<std::string>{"first"});
    EXPECT_EQ(std::filesystem::file_size(onDisk), kReserve);
    size_t kept = 0;
    while (nextLaunch.append(record) != 0) ++kept;
    EXPECT_EQ(kept, recordsInAReserve(kReserve - 30, record.size()));
    EXPECT_EQ(takenUpAt(onDisk).size(), kept + 1);
}

// A file of settled records made the reserve on a full disk is emptied: a shorter record written into
// it later brings none of the settled ones back.
TEST_F(HeldRecordsTest, AFileMadeTheReserveBringsNoneOfItsSettledRecordsBack) {
    constexpr size_t kReserve = 16 * 1024;
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.held";
    {
        HeldRecords records(onDisk, kMaxFileBytes, kReserve);
        records.takeUp();
        disk.fillLeaving(0);
        std::vector<uint64_t> ids;
        for (int i = 0; i < 5; ++i) ids.push_back(records.append(std::string(1000, 'l')));
        ASSERT_TRUE(records.settle(ids));
        ASSERT_TRUE(records.reserveReady());
        ASSERT_NE(records.append("short"), 0u);
    }
    HeldRecords nextLaunch(onDisk, kMaxFileBytes, kReserve);
    EXPECT_EQ(bytesOf(nextLaunch.takeUp()), std::vector<std::string>{"short"});
    EXPECT_EQ(nextLaunch.unreadableCount(), 0u);
}

// A reserve is made only while the disk keeps four times its size free besides, so that the last
// blocks are the store's own to fill: not with two or three and a half times free, and with five.
TEST_F(HeldRecordsTest, AReserveIsMadeOnlyWhileTheDiskHasFourTimesItsSizeFree) {
    constexpr size_t kReserve = 64 * 1024;
    struct Case {
        double timesFree;
        bool made;
    };
    for (const Case c : {Case{2, false}, Case{3.5, false}, Case{5, true}}) {
        SCOPED_TRACE(c.timesFree);
        SmallBlockFileSystem disk(home.path() / "disk", "ext4");
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        disk.fillLeaving(static_cast<int>(c.timesFree * kReserve / 1024));
        HeldRecords records(disk.path() / "store.held", kMaxFileBytes, kReserve);
        records.takeUp();
        EXPECT_EQ(records.reserveReady(), c.made);
        EXPECT_EQ(std::filesystem::exists(records.reserveFile()), c.made);
    }
}

// An earlier version's reserve whose blocks a write would copy (on btrfs, one without the no-copy
// flag), or with a hole a full disk cannot fill, is no reserve for a full disk: made anew while the
// disk has room, and not counted ready on a full one, where nothing it held comes back.
TEST_F(HeldRecordsTest, AReserveThatCopiesOrCannotBeEmptiedIsNotCountedReady) {
    constexpr size_t kReserve = 64 * 1024;
    const std::string header = "held records 1\n";
    {
        SCOPED_TRACE("blocks copied when written");
        SmallBlockFileSystem disk(home.path() / "btrfs", "btrfs");
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        std::string contents = header;
        contents.resize(kReserve, '\0');
        std::ofstream(onDisk.string() + ".reserve", std::ios::binary) << contents;
        SmallBlockFileSystem::writeOut(onDisk.string() + ".reserve");
        HeldRecords records(onDisk, kMaxFileBytes, kReserve);
        records.takeUp();
        ASSERT_TRUE(records.reserveReady());
        const int fd = ::open(records.reserveFile().c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_FALSE(writesCopyBlocks(fd));
        ::close(fd);
    }
    {
        SCOPED_TRACE("a hole on a full disk");
        SmallBlockFileSystem disk(home.path() / "ext4", "ext4");
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        std::string settledRecords;
        {
            const std::filesystem::path elsewhere = home.path() / "elsewhere";
            HeldRecords records(elsewhere, kMaxFileBytes, 0);
            records.takeUp();
            ASSERT_NE(records.append("settled long ago"), 0u);
            settledRecords = contentsOf(elsewhere);
        }
        const std::filesystem::path reserve = onDisk.string() + ".reserve";
        std::ofstream(reserve, std::ios::binary) << settledRecords;
        std::filesystem::resize_file(reserve, kReserve);
        SmallBlockFileSystem::writeOut(reserve);
        disk.fillLeaving(0);
        {
            HeldRecords records(onDisk, kMaxFileBytes, kReserve);
            EXPECT_TRUE(records.takeUp().empty());
            EXPECT_FALSE(records.reserveReady());
        }
        EXPECT_TRUE(takenUpAt(onDisk).empty());
    }
}

namespace {
// Records of many lengths, told apart by their first bytes.
std::string numberedRecord(int i) {
    std::string bytes = "record " + std::to_string(i) + " ";
    bytes.resize(300 + static_cast<size_t>(i * 37 % 400), static_cast<char>('a' + i % 26));
    return bytes;
}

constexpr size_t kSmallReserve = 16 * 1024;

// Runs `body` on each kind of small disk that can be made, once a records file with a ready reserve
// of kSmallReserve stands on it and the disk is full.
void onEachFullDisk(const std::filesystem::path& home,
                    const std::function<void(SmallBlockFileSystem& disk, const std::filesystem::path& onDisk,
                                             HeldRecords& records)>& body) {
    for (const char* type : {"ext4", "tmpfs"}) {
        SCOPED_TRACE(type);
        SmallBlockFileSystem disk(home / type, type);
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
        records.takeUp();
        ASSERT_TRUE(records.reserveReady());
        disk.fillLeaving(0);
        body(disk, onDisk, records);
        if (::testing::Test::HasFatalFailure()) return;
    }
}
}  // namespace

// On a disk that stays full, a reserve in use that its records filled takes more once records in it
// are settled: their space is given back within its own blocks, which no other writer gets, and the
// records that stay are all there, once, and none of the settled ones comes back.
TEST_F(HeldRecordsTest, OnADiskThatStaysFullTheReserveTakesRecordsAgainWhereSettledOnesStood) {
    constexpr size_t kReserve = kSmallReserve;
    onEachFullDisk(home.path(), [&](SmallBlockFileSystem& disk, const std::filesystem::path& onDisk,
                                    HeldRecords& records) {
        std::vector<std::string> staying;
        std::vector<uint64_t> stayingIds;
        // Several reserves' worth, a few of them staying throughout.
        for (int i = 0; i < 200; ++i) {
            std::string problem;
            const uint64_t id = records.append(numberedRecord(i), &problem);
            ASSERT_NE(id, 0u) << i << ": " << problem;
            if (i % 40 == 3) {
                staying.push_back(numberedRecord(i));
                stayingIds.push_back(id);
            } else {
                ASSERT_TRUE(records.settle({id}, &problem)) << i << ": " << problem;
            }
            ASSERT_FALSE(anotherWriterGets(disk, 1024)) << "the reserve's blocks went to another writer";
        }
        EXPECT_EQ(std::filesystem::file_size(onDisk), kReserve);
        EXPECT_EQ(records.count(), staying.size());
        // A record larger than all that settled records free is refused with the file as it was.
        const std::string before = contentsOf(onDisk);
        EXPECT_EQ(records.append(std::string(kReserve, 'x')), 0u);
        EXPECT_TRUE(contentsOf(onDisk) == before) << "written for nothing";
        {
            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kReserve);
            EXPECT_EQ(bytesOf(nextLaunch.takeUp()), staying);
            EXPECT_EQ(nextLaunch.unreadableCount(), 0u);
        }
        // Those that moved are struck where they stand now, and their originals stay struck.
        stayingIds.pop_back();
        ASSERT_TRUE(records.settle(stayingIds));
        EXPECT_EQ(takenUpAt(onDisk), std::vector<std::string>{staying.back()});
    });
}

namespace {
// Bytes this process has read so far, by read calls of every kind.
size_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    size_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    ADD_FAILURE() << "no count of bytes read";
    return 0;
}
}  // namespace

// A compaction reads the whole file. On a disk that stays full, records it cannot make room for are
// refused without reading the file for each of them; a smaller one it can make room for is still
// taken, and a settlement lets it try again.
TEST_F(HeldRecordsTest, ACompactionThatCannotMakeRoomIsTriedAgainOnlyWhereItCould) {
    onEachFullDisk(home.path(),
                   [&](SmallBlockFileSystem&, const std::filesystem::path& onDisk, HeldRecords& records) {
                       std::vector<std::string> staying;
                       std::vector<uint64_t> ids;
                       for (int i = 0;; ++i) {
                           ASSERT_LT(i, 100) << "the reserve never filled";
                           const uint64_t id = records.append(numberedRecord(i));
                           if (id == 0) break;
                           staying.push_back(numberedRecord(i));
                           ids.push_back(id);
                       }
                       // The last two settled: a compaction can make room for about a thousand bytes, not
                       // four.
                       ASSERT_TRUE(records.settle({ids.end() - 2, ids.end()}));
                       staying.resize(staying.size() - 2);
                       const size_t readBefore = bytesReadSoFar();
                       for (int i = 0; i < 40; ++i)
                           EXPECT_EQ(records.append(std::string(4000, 'L')), 0u) << i;
                       EXPECT_LT(bytesReadSoFar() - readBefore, 2 * kSmallReserve)
                           << "the file read for every refused record";
                       EXPECT_NE(records.append(std::string(300, 's')), 0u) << "refused for a larger one";
                       staying.push_back(std::string(300, 's'));
                       // The room left filled, the last record settled makes room at the end again.
                       uint64_t last = 0;
                       for (int i = 0;; ++i) {
                           ASSERT_LT(i, 10) << "the room never filled";
                           const uint64_t id = records.append(std::string(200, 't'));
                           if (id == 0) break;
                           last = id;
                           staying.push_back(std::string(200, 't'));
                       }
                       ASSERT_NE(last, 0u);
                       ASSERT_TRUE(records.settle({last}));
                       EXPECT_NE(records.append(std::string(200, 'u')), 0u) << "refused after a settlement";
                       staying.back() = std::string(200, 'u');
                       EXPECT_TRUE(takenUpAt(onDisk) == staying) << "not the records that stayed";
                   });
}

// A compaction that ends at any of its steps (a kill, a crash) leaves a file whose records are those
// that stayed, each taken up once (a record whose copy was made and whose original was not struck
// yet among them), with none of the settled ones back and nothing read as damaged; settled, each of
// them is gone for good, the copy and the original alike.
TEST_F(HeldRecordsTest, ACompactionEndedAtAnyStepKeepsEachRecordOnceAndBringsNoSettledOneBack) {
    constexpr size_t kReserve = 16 * 1024;
    const std::string incoming(4000, 'n');
    for (const char* type : {"ext4", "tmpfs"}) {
        SCOPED_TRACE(type);
        SmallBlockFileSystem disk(home.path() / type, type);
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        std::vector<std::string> staying;
        {
            HeldRecords records(onDisk, kMaxFileBytes, kReserve);
            records.takeUp();
            disk.fillLeaving(0);
            // The reserve filled but for less than the incoming record, most of it settled: records that
            // stay behind settled ones of every length, so that some move and others cannot. The
            // first to stay moves and the second cannot, which leaves the first's original before it.
            std::vector<uint64_t> settled;
            size_t used = std::string_view("held records 1\n").size();
            const auto recordOf = [](int i) {
                static const std::string first[] = {std::string(400, 'D'), std::string(100, 'A'),
                                                    std::string(100, 'd'), std::string(600, 'B')};
                return i < 4 ? first[i] : numberedRecord(i);
            };
            for (int i = 0; used + recordOf(i).size() + 25 + 2000 < kReserve; ++i) {
                const uint64_t id = records.append(recordOf(i));
                ASSERT_NE(id, 0u);
                used += recordOf(i).size() + 25;
                if (i % 4 == 1 || i % 7 == 3 || i % 7 == 6) {
                    staying.push_back(recordOf(i));
                } else {
                    settled.push_back(id);
                }
            }
            ASSERT_TRUE(records.settle(settled));
        }
        ASSERT_EQ(std::filesystem::file_size(onDisk), kReserve);
        const std::string before = contentsOf(onDisk);
        bool completed = false;
        for (uint64_t sync = 1; !completed && sync < 100; ++sync) {
            SCOPED_TRACE("ended at sync " + std::to_string(sync));
            {
                // Put back in place, in the same blocks.
                const int fd = ::open(onDisk.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::pwrite(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
                ASSERT_EQ(::fsync(fd), 0);
                ::close(fd);
            }
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                HeldRecords records(onDisk, kMaxFileBytes, kReserve);
                const auto taken = records.takeUp();
                endProcessAtDiskSync(sync);
                if (records.append(incoming) == 0) ::_exit(1);
                endProcessAtDiskSync(uint64_t{1} << 62);
                // The room filled but for less than a settlement takes: those that moved are struck
                // where they stand now, and their originals stay struck.
                const size_t end = contentsOf(onDisk).find_last_not_of('\0') + 1;
                const uint64_t filling = records.append(std::string(kReserve - end - 25 - 8, 'f'));
                std::vector<uint64_t> ids = {filling};
                for (size_t i = 0; i + 1 < taken.size(); ++i) ids.push_back(taken[i].id);
                ::_exit(filling != 0 && records.settle(ids) ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kEndedAtDiskSync) << status;
            completed = WEXITSTATUS(status) == 0;

            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kReserve);
            const auto taken = nextLaunch.takeUp();
            // Ended at the append's own sync: the record is there.
            const bool appended = completed || (!taken.empty() && taken.back().bytes == incoming);
            std::vector<std::string> expected = staying;
            if (completed) expected = {staying.back()};
            if (appended) expected.push_back(incoming);
            ASSERT_EQ(bytesOf(taken), expected);
            EXPECT_EQ(nextLaunch.unreadableCount(), 0u);
            EXPECT_EQ(nextLaunch.count(), expected.size());
            std::vector<uint64_t> ids;
            for (const auto& record : taken)
                if (record.bytes != staying.back()) ids.push_back(record.id);
            ASSERT_TRUE(ids.empty() || nextLaunch.settle(ids));
            EXPECT_EQ(takenUpAt(onDisk), std::vector<std::string>{staying.back()});
        }
        EXPECT_TRUE(completed);
    }
}

namespace {
// Logs of many lengths with a long common beginning, as a store's are, told apart by their number.
std::string loggedRecord(int i, size_t length) {
    std::string bytes = std::string(120, '{') + " log " + std::to_string(i) + " ";
    bytes.resize(std::max(length, bytes.size()), static_cast<char>('a' + i % 26));
    return bytes;
}

// What a run did to its records, as it said before and after each step: "+ n length" and "= n"
// around an append, "- n..." and "x n..." around a settlement.
struct Journal {
    std::map<int, std::string> appended, appending;
    std::set<int> settled, settling;

    static Journal read(const std::filesystem::path& file) {
        Journal journal;
        std::ifstream in(file);
        std::map<int, size_t> lengths;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line.size() > 2 ? line.substr(2) : "");
            int n = 0;
            if (line[0] == '+') {
                size_t length = 0;
                words >> n >> length;
                journal.appending[n] = loggedRecord(n, length);
            } else if (line[0] == '=') {
                words >> n;
                journal.appended[n] = journal.appending[n];
                journal.appending.erase(n);
            } else {
                std::set<int>& into = line[0] == '-' ? journal.settling : journal.settled;
                while (words >> n) into.insert(n);
                if (line[0] == 'x')
                    for (int done : into) journal.settling.erase(done);
            }
        }
        return journal;
    }
};

// A run of appends and settlements, each step written to a journal before and after it.
class JournaledRun {
  public:
    JournaledRun(const std::filesystem::path& onDisk, const std::filesystem::path& journal)
        : records(onDisk, kMaxFileBytes, kSmallReserve),
          said_(::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600)) {
        records.takeUp();
    }
    ~JournaledRun() { ::close(said_); }

    bool append(size_t length) {
        const int n = next++;
        say("+ " + std::to_string(n) + " " + std::to_string(length));
        const uint64_t id = records.append(loggedRecord(n, length));
        if (id != 0) {
            ids[n] = id;
            say("= " + std::to_string(n));
        }
        return id != 0;
    }

    bool settle(const std::function<bool(int)>& which) {
        std::vector<uint64_t> settling;
        std::string numbers;
        for (const auto& [n, id] : ids) {
            if (!which(n)) continue;
            settling.push_back(id);
            numbers += " " + std::to_string(n);
        }
        say("-" + numbers);
        if (!records.settle(settling)) return false;
        std::erase_if(ids, [&](const auto& entry) { return which(entry.first); });
        say("x" + numbers);
        return true;
    }

    HeldRecords records;
    std::map<int, uint64_t> ids;
    int next = 0;

  private:
    void say(const std::string& line) { (void)!::write(said_, (line + "\n").data(), line.size() + 1); }

    int said_;
};

// Appends and settlements on a full disk whose reserve fills twice: records appended until it is
// full and then one that fills its room exactly, most of them settled with no room for a settlement
// (struck where they stand), a record that only a compaction makes room for; and all of it again,
// to a second compaction, and a settlement it left room for.
int appendAndSettleOnAFullDisk(const std::filesystem::path& onDisk, const std::filesystem::path& journal,
                               const std::function<void()>& arm) {
    JournaledRun run(onDisk, journal);
    arm();
    const auto fillTheRoom = [&] {
        for (int i = 0; run.append(300 + static_cast<size_t>(run.next * 37 % 400)); ++i)
            if (i > 100) return false;
        // The last record's last bytes may be zeros.
        const std::string contents = contentsOf(run.records.currentFile());
        const size_t room = kSmallReserve - (contents.find_last_not_of('\0') + 1);
        // The loop may stop with room for less than the shortest record (its text and the 25 bytes
        // around it): that is as full as records make it, and no record fills it exactly.
        const size_t shortest = loggedRecord(run.next, 0).size() + 25;
        for (size_t zeros = 0; zeros < 4 && room >= shortest + zeros; ++zeros)
            if (run.append(room - 25 - zeros)) return true;
        return room < shortest + 4;
    };
    const bool done = fillTheRoom() && run.settle([](int n) { return n % 3 != 1; }) && run.append(2000) &&
                      fillTheRoom() && run.settle([](int n) { return n % 2 == 1; }) && run.append(2500) &&
                      run.settle([&](int n) { return n + 1 == run.next; });
    return done ? 0 : 1;
}

// On a disk with room: the records file made by an append, removed once its records are all settled,
// made again, and removed again.
int appendAndSettleWithRoom(const std::filesystem::path& onDisk, const std::filesystem::path& journal,
                            const std::function<void()>& arm) {
    JournaledRun run(onDisk, journal);
    arm();
    const auto all = [](int) { return true; };
    const bool done = run.append(500) && run.append(700) && run.settle(all) && run.append(600) &&
                      run.append(800) && run.settle([](int n) { return n == 2; }) && run.settle(all) &&
                      run.append(900);
    return done ? 0 : 1;
}

// What the next launch takes up after a run that the power cut: each record kept when the power went
// comes back once, a record being appended or settled at most once, none settled before comes back,
// and nothing is said to be damaged, since nothing was lost. All delivered when `deliver` says.
void expectEachKeptRecordOnce(const std::filesystem::path& onDisk, const Journal& did, bool deliver) {
    HeldRecords next(onDisk, kMaxFileBytes, kSmallReserve);
    const auto taken = next.takeUp();
    EXPECT_EQ(next.unreadableCount(), 0u) << "said damaged where nothing was lost";
    std::map<std::string, int> times;
    std::vector<uint64_t> ids;
    for (const auto& record : taken) {
        ++times[record.bytes];
        ids.push_back(record.id);
    }
    for (const auto& [n, bytes] : did.appended) {
        if (did.settled.count(n)) {
            EXPECT_EQ(times[bytes], 0) << n << " settled and back";
        } else if (did.settling.count(n)) {
            EXPECT_LE(times[bytes], 1) << n;
        } else {
            EXPECT_EQ(times[bytes], 1) << n << " kept when the power went";
        }
        times.erase(bytes);
    }
    for (const auto& [n, bytes] : did.appending) {
        EXPECT_LE(times[bytes], 1) << n;
        times.erase(bytes);
    }
    for (const auto& [bytes, count] : times)
        ADD_FAILURE() << "never appended: " << bytes.substr(120, 20) << " x" << count;
    if (deliver) {
        EXPECT_TRUE(ids.empty() || next.settle(ids));
    }
}

// The exit status of a child that runs `run` and, where `arm` ends it at a sync, ends with the
// power cut; where it ends otherwise, what it said it did last.
int runInAChild(int (*run)(const std::filesystem::path&, const std::filesystem::path&,
                           const std::function<void()>&),
                const std::filesystem::path& onDisk, const std::filesystem::path& journal,
                const std::function<void()>& arm) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(run(onDisk, journal, arm));
    int status = 0;
    const bool ended = child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                       (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kEndedAtDiskSync);
    if (ended) return WEXITSTATUS(status);
    const std::string said = contentsOf(journal);
    ADD_FAILURE() << "status " << status << " after " << said.substr(said.size() > 60 ? said.size() - 60 : 0);
    return -1;
}

// Syncs that a power cut can be armed at, while it lives: the page cache is the disk here, and the
// power never really goes (a flush only takes time).
struct SyncsCutByPower {
    SyncsCutByPower() {
        observeDiskSyncs([](int fd, bool) { return power_cut::writtenOut(fd); });
    }
    ~SyncsCutByPower() { observeDiskSyncs(nullptr); }
    SyncsCutByPower(const SyncsCutByPower&) = delete;
    SyncsCutByPower& operator=(const SyncsCutByPower&) = delete;
};

// A small disk of `type` for power cuts at its syncs, the records' file on it, and where a cut says
// in how many ways it can leave the pages it did not sync.
struct PowerCutDisk {
    PowerCutDisk(const std::filesystem::path& home, const char* type)
        : disk(home / type, type), onDisk(disk.path() / "store.held"), ways(home / "ways") {}
    SyncsCutByPower syncs;
    SmallBlockFileSystem disk;
    const std::filesystem::path onDisk, ways;
};

struct PowerCutOnAFullDisk {
    const char* type;
    PowerCut cut;
    // The syncs are shared out among shards, so that they run side by side: the (shard + 1)th, and
    // every `shards`th after it.
    int shard;
    int shards;
};

std::vector<PowerCutOnAFullDisk> powerCutsOnAFullDisk() {
    std::vector<PowerCutOnAFullDisk> cuts;
    for (const char* type : {"ext4", "xfs"}) {
        for (const PowerCut cut : {PowerCut::LosesWhatWasNotSynced, PowerCut::CutsTheLastWriteAtItsHalf,
                                   PowerCut::CutsTheLastWriteAtAPage})
            for (int shard = 0; shard < 3; ++shard) cuts.push_back({type, cut, shard, 3});
        for (const PowerCut cut : {PowerCut::KeepsAnyPagesNotSynced, PowerCut::KeepsAnyWritesNotSynced})
            for (int shard = 0; shard < 4; ++shard) cuts.push_back({type, cut, shard, 4});
    }
    return cuts;
}

class HeldRecordsPowerCutTest : public HeldRecordsTest,
                                public ::testing::WithParamInterface<PowerCutOnAFullDisk> {};

// The ways a power cut that keeps any pages (or writes) leaves the files that are tried at one sync:
// each, where they are few (but the one that loses them all, which a cut that loses what was not
// synced tries), else this many drawn.
constexpr uint64_t kDrawnWays = 8;

constexpr std::string_view kCutNames[] = {"lost", "half", "page", "pages", "writes", "sectors"};
}  // namespace

// A power cut at any sync of appends, strikes and the first two compactions on a full disk (every
// write not synced lost, or the last cut at its half or at a page, or any of the pages not synced
// kept, each as it stood after any write to it, or any of the writes not synced kept whole, each
// apart from the others) and two launches with room after it: each record
// kept when the power went comes back once, a record being appended or settled at most once, none
// settled before comes back, and nothing is said to be damaged, since nothing was lost.
TEST_P(HeldRecordsPowerCutTest, APowerCutAtAnySyncLosesNoRecordAndBringsNoneBackTwice) {
    const PowerCutOnAFullDisk param = GetParam();
    PowerCutDisk cutDisk(home.path(), param.type);
    SmallBlockFileSystem& disk = cutDisk.disk;
    const std::filesystem::path &onDisk = cutDisk.onDisk, &ways = cutDisk.ways;
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path journal = home.path() / "journal";
    const auto freshFullDisk = [&] {
        for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
            if (entry.path().filename() != "filler") std::filesystem::remove_all(entry.path());
        disk.fillLeaving(256);
        HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
        records.takeUp();
        ASSERT_TRUE(records.reserveReady());
        disk.fillLeaving(0);
    };
    const bool anyPages =
        param.cut == PowerCut::KeepsAnyPagesNotSynced || param.cut == PowerCut::KeepsAnyWritesNotSynced;
    bool completed = false;
    size_t runs = 0;
    for (uint64_t sync = static_cast<uint64_t>(param.shard) + 1; !completed && sync < 1000;
         sync += static_cast<uint64_t>(param.shards)) {
        uint64_t tried = anyPages ? kDrawnWays : 1;
        for (uint64_t choice = 1; !completed && choice <= tried; ++choice) {
            SCOPED_TRACE("power cut " + std::to_string(static_cast<int>(param.cut)) + " at sync " +
                         std::to_string(sync));
            freshFullDisk();
            if (HasFatalFailure()) return;
            std::filesystem::remove(ways);
            const int ended = runInAChild(appendAndSettleOnAFullDisk, onDisk, journal, [&] {
                cutPowerAtDiskSync(sync, param.cut, disk.path(), choice, ways);
            });
            ASSERT_GE(ended, 0);
            ++runs;
            completed = ended == 0;
            uint64_t n = 0;
            if (anyPages && std::ifstream(ways) >> n)
                tried = n <= power_cut::kEnumerated ? n - 1 : kDrawnWays;
            SCOPED_TRACE(!anyPages ? std::string()
                         : n > power_cut::kEnumerated
                             ? "drawn with seed " + std::to_string(choice)
                             : "way " + std::to_string(choice) + " of " + std::to_string(n));
            const Journal did = Journal::read(journal);
            expectEachKeptRecordOnce(onDisk, did, false);
            disk.fillLeaving(256);
            expectEachKeptRecordOnce(onDisk, did, true);
            HeldRecords afterDelivery(onDisk, kMaxFileBytes, kSmallReserve);
            EXPECT_TRUE(afterDelivery.takeUp().empty()) << "delivered and back";
            EXPECT_EQ(afterDelivery.unreadableCount(), 0u);
            if (HasFailure()) return;
        }
    }
    std::cerr << param.type << " cut " << static_cast<int>(param.cut) << " shard " << param.shard << ": "
              << runs << " runs\n";
    EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(Disks, HeldRecordsPowerCutTest, ::testing::ValuesIn(powerCutsOnAFullDisk()),
                         [](const auto& info) {
                             return std::string(info.param.type) + "_" +
                                    std::string(kCutNames[static_cast<int>(info.param.cut)]) + "_shard" +
                                    std::to_string(info.param.shard);
                         });

// A power cut at any sync of a run that makes the records file, removes it once its records are all
// settled and makes it again, on a disk with room (every write and every directory entry not synced
// lost): no record kept when the power went is lost with the file made for it, none settled comes
// back with the file removed for it, and the next launch says nothing is damaged.
TEST_F(HeldRecordsTest, APowerCutAtAnySyncKeepsTheRecordsOfAFileMadeOrRemoved) {
    const std::shared_ptr<void> syncsMadeAgain(nullptr, [](void*) { observeDiskSyncs(nullptr); });
    const std::filesystem::path directory = home.path() / "records";
    const std::filesystem::path onDisk = directory / "store.held";
    const std::filesystem::path journal = home.path() / "journal";
    bool completed = false;
    for (uint64_t sync = 1; !completed && sync < 100; ++sync) {
        SCOPED_TRACE("power cut at sync " + std::to_string(sync));
        std::filesystem::remove_all(directory);
        std::filesystem::create_directory(directory);
        const int ended = runInAChild(appendAndSettleWithRoom, onDisk, journal, [&] {
            cutPowerAtDiskSync(sync, PowerCut::LosesWhatWasNotSynced, directory);
        });
        ASSERT_GE(ended, 0);
        completed = ended == 0;
        const Journal did = Journal::read(journal);
        expectEachKeptRecordOnce(onDisk, did, true);
        EXPECT_TRUE(HeldRecords(onDisk, kMaxFileBytes, kSmallReserve).takeUp().empty())
            << "delivered and back";
        if (HasFailure()) return;
    }
    EXPECT_TRUE(completed);
}

namespace {
// Says that the reserve stands, and runs on: the power may go at the next sync of anything.
int sayTheReserveStands(const HeldRecords& records, const std::filesystem::path& journal) {
    if (!records.reserveReady()) return 1;
    const int said = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool told = said >= 0 && ::write(said, "made\n", 5) == 5 && ::fdatasync(said) == 0;
    if (said >= 0) ::close(said);
    return told ? 0 : 1;
}

// A launch on a disk with room, which makes the reserve.
int makeTheReserve(const std::filesystem::path& onDisk, const std::filesystem::path& journal,
                   const std::function<void()>& arm) {
    arm();
    HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
    records.takeUp();
    return sayTheReserveStands(records, journal);
}

// A launch on a full disk whose reserve takes a record that is then settled: the file is made the
// reserve again.
int useTheReserveAndMakeItAgain(const std::filesystem::path& onDisk, const std::filesystem::path& journal,
                                const std::function<void()>& arm) {
    arm();
    HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
    records.takeUp();
    const uint64_t id = records.append(loggedRecord(0, 500));
    if (id == 0 || !records.settle({id})) return 1;
    return sayTheReserveStands(records, journal);
}
}  // namespace

// A power cut at any sync of a launch that made the reserve, or made it again from a file of
// records settled on a full disk, and a next launch on a disk that is full by then: the reserve is
// there, and takes the record the disk refuses.
TEST_F(HeldRecordsTest, AReserveMadeBeforeAPowerCutIsThereForTheFullDiskAfterIt) {
    const std::shared_ptr<void> syncsMadeAgain(nullptr, [](void*) { observeDiskSyncs(nullptr); });
    SmallBlockFileSystem disk(home.path() / "ext4", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path onDisk = disk.path() / "store.held";
    const std::filesystem::path journal = home.path() / "journal";
    const struct {
        const char* name;
        bool fullDisk;
        int (*run)(const std::filesystem::path&, const std::filesystem::path&, const std::function<void()>&);
    } cases[] = {
        {"made on a disk with room", false, makeTheReserve},
        {"made again from a file of records on a full disk", true, useTheReserveAndMakeItAgain},
    };
    for (const auto& c : cases) {
        bool completed = false;
        for (uint64_t sync = 1; !completed && sync < 30; ++sync) {
            SCOPED_TRACE(std::string(c.name) + ", power cut at sync " + std::to_string(sync));
            for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
                if (entry.path().filename() != "filler") std::filesystem::remove_all(entry.path());
            std::filesystem::remove(journal);
            disk.fillLeaving(256);
            if (c.fullDisk) {
                HeldRecords earlierLaunch(onDisk, kMaxFileBytes, kSmallReserve);
                earlierLaunch.takeUp();
                ASSERT_TRUE(earlierLaunch.reserveReady());
                disk.fillLeaving(0);
            }
            const int ended = runInAChild(c.run, onDisk, journal, [&] {
                cutPowerAtDiskSync(sync, PowerCut::LosesWhatWasNotSynced, disk.path());
            });
            ASSERT_GE(ended, 0);
            completed = ended == 0;
            if (!std::filesystem::exists(journal)) continue;
            disk.fillLeaving(0);
            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kSmallReserve);
            EXPECT_TRUE(nextLaunch.takeUp().empty()) << "settled and back";
            EXPECT_TRUE(nextLaunch.reserveReady());
            EXPECT_NE(nextLaunch.append(loggedRecord(1, 500)), 0u) << "refused by the full disk and lost";
            EXPECT_EQ(takenUpAt(onDisk), std::vector<std::string>{loggedRecord(1, 500)});
            if (HasFailure()) return;
        }
        EXPECT_TRUE(completed) << c.name;
    }
}

namespace {
std::string headerOf(uint8_t kind, uint64_t id, uint32_t length, bool earlierVersion) {
    std::string header;
    const auto put = [&](const auto& value) {
        header.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    put(uint32_t{0x43455248});
    put(kind);
    put(id);
    put(length);
    // This version's checksum reads every kind as an earlier version's record.
    std::string summed = header;
    if (!earlierVersion) summed[4] = 1;
    put(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(summed.data()), 17)));
    return header;
}

// A record as an earlier version wrote it: its trailer the checksum of its body alone.
std::string earlierVersionsRecord(uint64_t id, const std::string& bytes) {
    std::string record = headerOf(1, id, static_cast<uint32_t>(bytes.size()), true) + bytes;
    const auto sum =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    return record.append(reinterpret_cast<const char*>(&sum), sizeof sum);
}
}  // namespace

// A record's header written over another record of the same length (a copy cut short, as an earlier
// version's compaction left it) never passes that record's body off as its own: the record it names
// is taken up as its original holds it, once, and nothing is said lost; a header of a record found
// nowhere else is a record damaged, and counted.
TEST_F(HeldRecordsTest, AHeaderOverAnotherRecordsBodyIsNeverTakenForIt) {
    const std::string delivered = loggedRecord(1, 400), moved = loggedRecord(2, 400);
    const size_t at = std::string_view("held records 1\n").size(), frame = 400 + 25;
    const struct {
        const char* name;
        bool earlierVersion;
        bool headerOfAnotherRecord;
        std::vector<std::string> takenUp;
        size_t unreadable;
    } cases[] = {
        {"a copy's header over a struck record", false, false, {moved}, 0},
        {"an earlier version's", true, false, {moved}, 0},
        {"a header found nowhere else", false, true, {moved}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        uint64_t id = 0;
        {
            HeldRecords records(path, kMaxFileBytes, 0);
            records.takeUp();
            ASSERT_NE(records.append(delivered), 0u);
            id = records.append(moved);
            ASSERT_NE(id, 0u);
        }
        std::string contents = contentsOf(path);
        ASSERT_EQ(contents.size(), at + 2 * frame);
        if (c.earlierVersion)
            contents = contents.substr(0, at) + earlierVersionsRecord(id + 1, delivered) +
                       earlierVersionsRecord(id, moved);
        const std::string header = c.headerOfAnotherRecord ? headerOf(0x5a, id + 2, 400, false)
                                                           : contents.substr(at + frame, 25 - 4);
        contents.replace(at, header.size(), header);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
        HeldRecords nextLaunch(path, kMaxFileBytes, 0);
        EXPECT_EQ(bytesOf(nextLaunch.takeUp()), c.takenUp);
        EXPECT_EQ(nextLaunch.unreadableCount(), c.unreadable);
    }
}

// A compaction moves a record that stays into the space of settled ones before it only where the
// record fills it, or leaves room for a filler behind it; the room it then makes is all there is
// (the reserve's zeros beyond the records included): a record of exactly that size is taken, one a
// byte larger refused without a write. Once it made room, refused records do not read the file
// again until a settlement.
TEST_F(HeldRecordsTest, ACompactionMakesExactlyTheRoomItsMovesFree) {
    const size_t kept = 500;
    const struct {
        size_t largerSettledBefore;
        bool moves;
    } cases[] = {{0, true}, {1, false}, {24, false}, {25, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.largerSettledBefore);
        onEachFullDisk(home.path(), [&](SmallBlockFileSystem&, const std::filesystem::path& onDisk,
                                        HeldRecords& records) {
            std::vector<uint64_t> settled = {records.append(std::string(kept + c.largerSettledBefore, 's'))};
            const std::string stays(kept, 'k');
            ASSERT_NE(records.append(stays), 0u);
            for (uint64_t id; (id = records.append(std::string(1000, 'f'))) != 0;) settled.push_back(id);
            ASSERT_TRUE(records.settle(settled));
            const size_t end = std::string_view("held records 1\n").size() + kept + 25 +
                               (c.moves ? 0 : kept + c.largerSettledBefore + 25);
            const std::string exact(kSmallReserve - end - 25, 'x');
            const std::string before = contentsOf(onDisk);
            EXPECT_EQ(records.append(exact + "x"), 0u);
            EXPECT_TRUE(contentsOf(onDisk) == before) << "written for nothing";
            EXPECT_NE(records.append(exact), 0u);
            const size_t readBefore = bytesReadSoFar();
            for (int i = 0; i < 20; ++i) EXPECT_EQ(records.append(std::string(100, 'r')), 0u);
            EXPECT_LT(bytesReadSoFar() - readBefore, kSmallReserve)
                << "the file read for every refused record";
            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kSmallReserve);
            EXPECT_EQ(bytesOf(nextLaunch.takeUp()), (std::vector<std::string>{stays, exact}));
            EXPECT_EQ(nextLaunch.unreadableCount(), 0u);
        });
    }
}

// A compaction that ended between a record's copy and the strike of its original left the record
// twice; on a disk that stays full, the next launch's compaction keeps it once, so that the room the
// other took is there for a record the disk refuses, and every record is taken up once after.
TEST_F(HeldRecordsTest, ARecordLeftTwiceByACompactionIsKeptOnceByTheNext) {
    onEachFullDisk(
        home.path(), [&](SmallBlockFileSystem&, const std::filesystem::path& onDisk, HeldRecords& records) {
            const size_t length = 1000, frame = length + 25, at = std::string_view("held records 1\n").size();
            std::vector<std::string> kept;
            for (int i = 0; records.append(loggedRecord(i, length)) != 0; ++i)
                kept.push_back(loggedRecord(i, length));
            ASSERT_GE(kept.size(), 3u);
            // Over the first record (struck, say), a copy of the second; written in place, as the full
            // disk allows.
            std::fstream file(onDisk, std::ios::binary | std::ios::in | std::ios::out);
            std::string second(frame, '\0');
            file.seekg(static_cast<std::streamoff>(at + frame));
            file.read(second.data(), static_cast<std::streamsize>(frame));
            file.seekp(static_cast<std::streamoff>(at));
            file.write(second.data(), static_cast<std::streamsize>(frame));
            ASSERT_TRUE(file.good());
            file.close();
            kept.erase(kept.begin());

            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kSmallReserve);
            EXPECT_TRUE(bytesOf(nextLaunch.takeUp()) == kept) << "each record once";
            const size_t room = kSmallReserve - at - kept.size() * frame;
            ASSERT_GT(room, frame + 100);
            const std::string refusedWithoutTheRoom(room - 25 - 100, 'x');
            EXPECT_NE(nextLaunch.append(refusedWithoutTheRoom), 0u) << "refused by the full disk, and lost";
            kept.push_back(refusedWithoutTheRoom);
            HeldRecords thirdLaunch(onDisk, kMaxFileBytes, kSmallReserve);
            EXPECT_TRUE(bytesOf(thirdLaunch.takeUp()) == kept) << "each record once";
            EXPECT_EQ(thirdLaunch.unreadableCount(), 0u);
        });
}

namespace {
// A record of this version's as its bytes stand in a file.
std::string boundRecord(uint64_t id, const std::string& bytes) {
    std::string record = headerOf(0x5a, id, static_cast<uint32_t>(bytes.size()), false);
    uLong sum = crc32(0, reinterpret_cast<const Bytef*>(record.data()), 17);
    sum = crc32(sum, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    const auto trailer = static_cast<uint32_t>(sum);
    return (record + bytes).append(reinterpret_cast<const char*>(&trailer), sizeof trailer);
}
}  // namespace

// A file that no longer holds what this run put in it (another run's put in its place, each record
// where one of this run's stood) is not compacted: none of its records is struck or moved for what
// this run knows, and they are all there for the next launch. Nor is it read again for each record
// refused after.
TEST_F(HeldRecordsTest, AFileThatHoldsOtherRecordsThanThisRunKnowsIsNotCompacted) {
    onEachFullDisk(
        home.path(), [&](SmallBlockFileSystem&, const std::filesystem::path& onDisk, HeldRecords& records) {
            std::vector<uint64_t> settled;
            std::vector<std::string> staying;
            for (int i = 0;; ++i) {
                ASSERT_LT(i, 100);
                const uint64_t id = records.append(numberedRecord(i));
                if (id == 0) break;
                if (i % 3 == 0) {
                    settled.push_back(id);
                } else {
                    staying.push_back(numberedRecord(i));
                }
            }
            ASSERT_TRUE(records.settle(settled));
            std::string contents = contentsOf(onDisk);
            for (size_t i = 0; i < staying.size(); ++i) {
                const size_t at = contents.find(staying[i]);
                ASSERT_NE(at, std::string::npos);
                contents.replace(at - 21, staying[i].size() + 25, boundRecord(1000 + i, staying[i]));
            }
            {
                std::fstream file(onDisk, std::ios::binary | std::ios::in | std::ios::out);
                file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
            }
            const size_t readBefore = bytesReadSoFar();
            for (int i = 0; i < 20; ++i) EXPECT_EQ(records.append(std::string(1000, 'n')), 0u);
            EXPECT_LT(bytesReadSoFar() - readBefore, 2 * kSmallReserve)
                << "the file read for every refused record";
            EXPECT_TRUE(contentsOf(onDisk) == contents) << "compacted for records it does not hold";
            EXPECT_EQ(takenUpAt(onDisk), staying);
        });
}

// A record struck where it stands (a full disk) is passed over by its length, which its header
// still holds once struck: a log whose bytes are a file of records of its own brings none of them
// back.
TEST_F(HeldRecordsTest, AStruckRecordHoldingRecordsOfItsOwnBringsNoneBack) {
    std::string inner;
    {
        HeldRecords other(home.path() / "other", kMaxFileBytes, 0);
        other.takeUp();
        ASSERT_NE(other.append("inner"), 0u);
        inner = contentsOf(home.path() / "other");
    }
    onEachFullDisk(
        home.path(), [&](SmallBlockFileSystem&, const std::filesystem::path& onDisk, HeldRecords& records) {
            const uint64_t holding = records.append(inner);
            ASSERT_NE(holding, 0u);
            std::vector<std::string> staying;
            for (int i = 0; records.append(numberedRecord(i)) != 0; ++i) staying.push_back(numberedRecord(i));
            // No room left for a settlement.
            const size_t used = inner.size() + 25 + std::string_view("held records 1\n").size() + [&] {
                size_t bytes = 0;
                for (const auto& record : staying) bytes += record.size() + 25;
                return bytes;
            }();
            ASSERT_NE(records.append(std::string(kSmallReserve - used - 25, 'z')), 0u);
            staying.push_back(std::string(kSmallReserve - used - 25, 'z'));
            ASSERT_TRUE(records.settle({holding}));
            EXPECT_EQ(std::filesystem::file_size(onDisk), kSmallReserve);
            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kSmallReserve);
            EXPECT_EQ(bytesOf(nextLaunch.takeUp()), staying);
            EXPECT_EQ(nextLaunch.unreadableCount(), 0u);
        });
}

namespace {
constexpr std::string_view kEarlierLine = "held records 1\n", kLine = "held records 2\n",
                           kLaterLine = "held records 3\n";

// A settlement of `ids` in this version's encoding or an earlier one's.
std::string settlementOf(const std::vector<uint64_t>& ids, bool bound) {
    const std::string body(reinterpret_cast<const char*>(ids.data()), ids.size() * sizeof(uint64_t));
    std::string settlement = headerOf(bound ? 0x3c : 2, 0, static_cast<uint32_t>(body.size()), !bound) + body;
    uLong sum =
        bound ? crc32(0, reinterpret_cast<const Bytef*>(settlement.data()), 17) : crc32(0, nullptr, 0);
    sum = crc32(sum, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    const auto trailer = static_cast<uint32_t>(sum);
    return settlement.append(reinterpret_cast<const char*>(&trailer), sizeof trailer);
}

// A file of held records under `line`: records of ids 11, 12, ..., in this version's encoding or an
// earlier one's, then a settlement of the first.
std::string recordsFile(std::string_view line, bool bound, const std::vector<std::string>& records) {
    std::string file(line);
    for (size_t i = 0; i < records.size(); ++i)
        file += bound ? boundRecord(11 + i, records[i]) : earlierVersionsRecord(11 + i, records[i]);
    return file + settlementOf({11}, bound);
}

// What an earlier version makes of a file of held records, read as it reads one: only a file of
// its own line; a header whose checksum over its kind too does not hold is damage, or, with no sound
// header behind it, a torn end that it cuts off; a record's trailer sums its body alone.
struct EarlierVersionsReading {
    bool leftAlone = false;
    std::vector<std::string> records;
    size_t unreadable = 0;
    bool cutBack = false;
};

EarlierVersionsReading readAsAnEarlierVersion(const std::string& contents) {
    EarlierVersionsReading reading;
    if (!contents.starts_with(kEarlierLine)) {
        reading.leftAlone = true;
        return reading;
    }
    const auto u32 = [&](size_t at) {
        uint32_t value;
        std::memcpy(&value, contents.data() + at, sizeof value);
        return value;
    };
    const auto sum = [&](size_t at, size_t size) {
        return static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(contents.data() + at), static_cast<uInt>(size)));
    };
    const auto sound = [&](size_t at) {
        return contents.size() - at >= 21 && u32(at) == 0x43455248 && u32(at + 17) == sum(at, 17);
    };
    std::map<uint64_t, std::string> live;
    std::set<uint64_t> settled;
    size_t at = kEarlierLine.size(), end = at;
    while (at < contents.size()) {
        const uint32_t length = sound(at) ? u32(at + 13) : 0;
        if (!sound(at) || contents.size() - at - 21 < length + 4) {
            size_t next = at + 1;
            while (next < contents.size() && !sound(next)) ++next;
            if (next >= contents.size()) break;
            ++reading.unreadable;
            at = next;
            continue;
        }
        const auto kind = static_cast<uint8_t>(contents[at + 4]);
        uint64_t id;
        std::memcpy(&id, contents.data() + at + 5, sizeof id);
        const size_t body = at + 21;
        at = end = body + length + 4;
        if (kind == 3) continue;
        if (u32(body + length) != sum(body, length)) {
            ++reading.unreadable;
        } else if (kind == 1) {
            live.emplace(id, contents.substr(body, length));
        } else if (kind == 2) {
            for (size_t i = 0; i + 8 <= length; i += 8) {
                uint64_t struck;
                std::memcpy(&struck, contents.data() + body + i, sizeof struck);
                settled.insert(struck);
            }
        }
    }
    const size_t lastWritten = contents.find_last_not_of('\0');
    reading.cutBack = lastWritten != std::string::npos && lastWritten >= end;
    for (const auto& [id, bytes] : live)
        if (!settled.count(id)) reading.records.push_back(bytes);
    return reading;
}

std::vector<std::string> sorted(std::vector<std::string> strings) {
    std::sort(strings.begin(), strings.end());
    return strings;
}

// Every file in `directory` as an earlier version finds it: one of its line loses nothing to a cut
// or damage it would see, and holds none but records still held (`live`); the records it keeps.
std::vector<std::string> keptByAnEarlierVersion(const std::filesystem::path& directory,
                                                const std::vector<std::string>& live) {
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        const EarlierVersionsReading reading = readAsAnEarlierVersion(contentsOf(entry.path()));
        if (reading.leftAlone) continue;
        SCOPED_TRACE(entry.path().filename().string());
        EXPECT_EQ(reading.unreadable, 0u);
        EXPECT_FALSE(reading.cutBack);
        for (const auto& record : reading.records) {
            EXPECT_NE(std::find(live.begin(), live.end(), record), live.end()) << record << " came back";
            kept.push_back(record);
        }
    }
    return kept;
}
}  // namespace

// A file of either version's line, with records of either encoding, goes through this version's
// take-up, appends, settlements and compactions (where its bound forces them) with every record
// taken up once and none settled back; a file of an earlier version's line is given only what an
// earlier version reads (its own encoding), with nothing in it that it would cut back or count
// damaged, and one that holds this version's records is given this version's line, which an
// earlier version leaves alone. A later version's file is left as it is, byte for byte, and named.
TEST_F(HeldRecordsTest, AFileOfAnyVersionKeepsEachRecordOnceAndAnEarlierVersionLosesNoneOfIt) {
    const std::vector<std::string> written = {"settled before", "settled now", "third", "fourth"};
    const struct {
        const char* name;
        std::string_view line;
        bool bound;
        bool later;
        // What stands under an earlier version's line once this version took the file up.
        bool earlierLineAfter;
    } cases[] = {
        {"an earlier version's", kEarlierLine, false, false, true},
        {"an earlier line over this version's records", kEarlierLine, true, false, false},
        {"this version's", kLine, true, false, false},
        {"this version's line over an earlier version's records", kLine, false, false, false},
        {"a later version's", kLaterLine, true, true, false},
    };
    for (const auto& c : cases) {
        for (const bool tight : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (tight ? ", compacted at its bound" : ""));
            std::filesystem::remove_all(home.path() / "held");
            std::filesystem::create_directories(home.path() / "held");
            const std::filesystem::path at = home.path() / "held" / "store.held";
            const std::string fixture = recordsFile(c.line, c.bound, written);
            std::ofstream(at, std::ios::binary) << fixture;
            // Tight: any record or settlement appended to the file first drops its settled ones.
            const size_t bound = tight ? fixture.size() + 30 : kMaxFileBytes;
            const std::vector<std::string> takenUp =
                c.later ? std::vector<std::string>{}
                        : std::vector<std::string>{"settled now", "third", "fourth"};
            {
                HeldRecords records(at, bound, kSmallReserve);
                const auto taken = records.takeUp();
                EXPECT_EQ(bytesOf(taken), takenUp);
                EXPECT_EQ(records.unreadableCount(), 0u);
                EXPECT_EQ(records.laterVersionFiles(), c.later ? std::vector<std::filesystem::path>{at}
                                                               : std::vector<std::filesystem::path>{});
                EXPECT_EQ(contentsOf(at).starts_with(kEarlierLine), c.earlierLineAfter);
                const std::vector<uint64_t> added =
                    records.append(std::vector<std::string>{"new a", "new b"});
                ASSERT_EQ(added.size(), 2u);
                std::vector<uint64_t> settling = {added[0]};
                if (!c.later) settling.push_back(taken[0].id);
                ASSERT_TRUE(records.settle(settling));
                const std::vector<std::string> live =
                    c.later ? std::vector<std::string>{"new b"}
                            : std::vector<std::string>{"third", "fourth", "new b"};
                const auto kept = keptByAnEarlierVersion(at.parent_path(), live);
                const std::vector<std::string> keptFromTheFile =
                    c.earlierLineAfter ? std::vector<std::string>{"fourth", "third"}
                                       : std::vector<std::string>{};
                EXPECT_EQ(sorted(kept), keptFromTheFile);
            }
            {
                HeldRecords records(at, bound, kSmallReserve);
                const auto taken = records.takeUp();
                const std::vector<std::string> stillHeld =
                    c.later ? std::vector<std::string>{"new b"}
                            : std::vector<std::string>{"fourth", "new b", "third"};
                EXPECT_EQ(sorted(bytesOf(taken)), stillHeld);
                EXPECT_EQ(records.unreadableCount(), 0u);
                std::vector<uint64_t> ids;
                for (const auto& record : taken) ids.push_back(record.id);
                ASSERT_TRUE(records.settle(ids));
            }
            for (int place = 0; place < HeldRecords::kPlaces; ++place) {
                const std::filesystem::path file =
                    place == 0 ? at : std::filesystem::path(at.string() + "-" + std::to_string(place + 1));
                EXPECT_EQ(std::filesystem::exists(file), c.later && place == 0) << file;
            }
            if (c.later) {
                EXPECT_TRUE(contentsOf(at) == fixture) << "a later version's file written into";
            }
            EXPECT_TRUE(takenUpAt(at).empty());
        }
    }
}

// A reserve of any version's that holds no record an earlier version would miss is taken as this
// version's and left under an earlier version's line, with nothing but zeros behind it, which an
// earlier version takes as its reserve too: an earlier version's zeros, its own line, this
// version's line given to it as it was taken into use (an end before the rename), and a file of
// this version's settled records made the reserve and not emptied yet. A later version's is left
// as it is, and named, and the reserve made beside it.
TEST_F(HeldRecordsTest, AReserveKeepsTheLineEveryVersionTakesAndALaterVersionsIsLeftAlone) {
    const auto sized = [](std::string contents) {
        contents.resize(kSmallReserve, '\0');
        return contents;
    };
    const struct {
        const char* name;
        std::string contents;
        bool later;
    } cases[] = {
        {"an earlier version's zeros", sized(""), false},
        {"an earlier version's line", sized(std::string(kEarlierLine)), false},
        {"this version's line", sized(std::string(kLine)), false},
        {"this version's settled records", sized(recordsFile(kLine, true, {"settled", "and struck"})), false},
        {"a later version's", sized(std::string(kLaterLine)), true},
    };
    std::string emptyReserve(kEarlierLine);
    emptyReserve.resize(kSmallReserve, '\0');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(home.path() / "held");
        std::filesystem::create_directories(home.path() / "held");
        const std::filesystem::path at = home.path() / "held" / "store.held";
        const std::filesystem::path reserve = at.string() + ".reserve";
        std::ofstream(reserve, std::ios::binary) << c.contents;
        HeldRecords records(at, kMaxFileBytes, kSmallReserve);
        EXPECT_TRUE(records.takeUp().empty());
        EXPECT_EQ(records.unreadableCount(), 0u);
        ASSERT_TRUE(records.reserveReady());
        EXPECT_EQ(records.reserveFile(), c.later ? std::filesystem::path(reserve.string() + "-2") : reserve);
        EXPECT_TRUE(contentsOf(records.reserveFile()) == emptyReserve);
        EXPECT_EQ(records.laterVersionFiles(), c.later ? std::vector<std::filesystem::path>{reserve}
                                                       : std::vector<std::filesystem::path>{});
        if (c.later) {
            EXPECT_TRUE(contentsOf(reserve) == c.contents) << "a later version's reserve written into";
        }
    }
}

// On a full disk an earlier version's file has a settled record struck as that version strikes
// it, and the records that come after it go into the reserve, given this version's line first; once
// they are settled it is the reserve again, under the line every version takes. An earlier version
// then keeps every record of its file, says none damaged and cuts nothing back, and this version
// takes the same records up.
TEST_F(HeldRecordsTest, OnAFullDiskAnEarlierVersionsFileIsStruckAsItStrikesAndNewRecordsGoBesideIt) {
    for (const char* type : {"ext4", "tmpfs"}) {
        SCOPED_TRACE(type);
        SmallBlockFileSystem disk(home.path() / type, type);
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        // To the end of a block, so that a settlement would need a new one.
        const size_t block = std::string(type) == "tmpfs" ? 4096 : 1024;
        std::vector<std::string> written = {"struck", "second", "third"};
        const size_t used = recordsFile(kEarlierLine, false, written).size();
        written.push_back(std::string(2 * block - used - 25, 'p'));
        std::string fixture = recordsFile(kEarlierLine, false, written);
        ASSERT_EQ(fixture.size() % block, 0u);
        std::ofstream(onDisk, std::ios::binary) << fixture;
        SmallBlockFileSystem::writeOut(onDisk);
        const std::vector<std::string> staying(written.begin() + 2, written.end());
        {
            HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
            const auto taken = records.takeUp();
            ASSERT_EQ(bytesOf(taken), std::vector<std::string>(written.begin() + 1, written.end()));
            ASSERT_TRUE(records.reserveReady());
            disk.fillLeaving(0);
            std::string problem;
            ASSERT_TRUE(records.settle({taken[0].id}, &problem)) << problem;
            EXPECT_EQ(std::filesystem::file_size(onDisk), fixture.size()) << "no room, yet appended to";
            const uint64_t added = records.append("after the fill", &problem);
            ASSERT_NE(added, 0u) << problem;
            ASSERT_NE(records.currentFile(), onDisk);
            EXPECT_TRUE(contentsOf(records.currentFile()).starts_with(kLine));
            EXPECT_EQ(sorted(keptByAnEarlierVersion(disk.path(), staying)), sorted(staying));
            ASSERT_TRUE(records.settle({added}, &problem)) << problem;
            ASSERT_TRUE(records.reserveReady());
            std::string emptyReserve(kEarlierLine);
            emptyReserve.resize(std::filesystem::file_size(records.reserveFile()), '\0');
            EXPECT_TRUE(contentsOf(records.reserveFile()) == emptyReserve);
        }
        EXPECT_EQ(sorted(keptByAnEarlierVersion(disk.path(), staying)), sorted(staying));
        HeldRecords nextLaunch(onDisk, kMaxFileBytes, kSmallReserve);
        EXPECT_EQ(bytesOf(nextLaunch.takeUp()), staying);
        EXPECT_EQ(nextLaunch.unreadableCount(), 0u);
    }
}

// An earlier version's file whose records are all settled goes at the launch, and its place takes
// this version's records, under this version's line.
TEST_F(HeldRecordsTest, AnEarlierVersionsFileOfSettledRecordsGivesItsPlaceBack) {
    std::ofstream(path, std::ios::binary) << recordsFile(kEarlierLine, false, {"settled before"});
    HeldRecords records(path, kMaxFileBytes, 0);
    EXPECT_TRUE(records.takeUp().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_NE(records.append("new"), 0u);
    EXPECT_EQ(records.currentFile(), path);
    EXPECT_TRUE(contentsOf(path).starts_with(kLine));
}

// A later version's file is told by its line alone, whatever its number, and left as it is with
// the records going beside it; a file whose first line only looks like one is someone else's, left
// alone unnamed; a file of this version's or an earlier one's cut short before its line was whole
// holds nothing, and goes.
TEST_F(HeldRecordsTest, AFileIsToldByItsLine) {
    enum class Is { Later, SomeoneElses, CutAsMade };
    const struct {
        std::string contents;
        Is is;
    } cases[] = {
        {std::string(kLaterLine) + std::string(4096, 'l'), Is::Later},
        {"held records 10\n", Is::Later},
        {"held records 3", Is::SomeoneElses},
        {"held records x\n", Is::SomeoneElses},
        {"held records \n", Is::SomeoneElses},
        {"held records 3 of mine\n", Is::SomeoneElses},
        {"held records 2", Is::CutAsMade},
        {"held records 1", Is::CutAsMade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents.substr(0, 24));
        std::filesystem::remove_all(home.path() / "held");
        std::filesystem::create_directories(home.path() / "held");
        const std::filesystem::path at = home.path() / "held" / "store.held";
        std::ofstream(at, std::ios::binary) << c.contents;
        HeldRecords records(at, kMaxFileBytes, 0);
        EXPECT_TRUE(records.takeUp().empty());
        EXPECT_EQ(records.laterVersionFiles(), c.is == Is::Later ? std::vector<std::filesystem::path>{at}
                                                                 : std::vector<std::filesystem::path>{});
        ASSERT_NE(records.append("beside it"), 0u);
        EXPECT_EQ(records.currentFile() == at, c.is == Is::CutAsMade);
        if (c.is != Is::CutAsMade) {
            EXPECT_TRUE(contentsOf(at) == c.contents);
        }
    }
}

namespace {
// The seeds drawn of the ways a power cut that keeps any sectors leaves an append not synced.
constexpr uint64_t kSectorDraws = 64;

// Whether the append goes into a reserve's room (else past the file's end).
class HeldRecordsSectorTearTest : public HeldRecordsTest, public ::testing::WithParamInterface<bool> {};

// Whether the record of `bytes` in `contents` is torn in its middle: a whole sector of it holds
// zeros, and its last byte is written.
bool tornInItsMiddle(const std::string& contents, const std::string& bytes) {
    const size_t at = contents.find(bytes.substr(0, 64));
    const size_t frameEnd = at + 21 + bytes.size() + 4;
    if (at == std::string::npos || contents.size() < frameEnd || contents[frameEnd - 1] == '\0') return false;
    for (size_t sector = (at + 511) / 512 * 512; sector + 512 <= frameEnd; sector += 512)
        if (contents.substr(sector, 512).find_first_not_of('\0') == std::string::npos) return true;
    return false;
}
}  // namespace

// A power cut during an append, at a disk that writes each sector of it or not apart from the
// others, past the file's end or into the room of a reserve in use: whichever of its sectors were
// written, a middle one lost included, the record was never promised, and the next launch takes it
// for a torn tail, says nothing is damaged and appends after the records before it.
TEST_P(HeldRecordsSectorTearTest, AnAppendTornAtAnyOfItsSectorsIsATornTailAndNeverSaidDamaged) {
    observeDiskSyncs([](int fd, bool) { return power_cut::writtenOut(fd); });
    const std::shared_ptr<void> syncsMadeAgain(nullptr, [](void*) { observeDiskSyncs(nullptr); });
    const std::string first = loggedRecord(1, 300);
    const std::string torn = loggedRecord(2, 1500);
    const std::string after = loggedRecord(3, 200);
    const std::filesystem::path ways = home.path() / "ways";
    const bool inReserve = GetParam();
    std::optional<SmallBlockFileSystem> disk;
    if (inReserve) {
        disk.emplace(home.path() / "ext4", "ext4");
        if (!disk->unavailable.empty()) GTEST_SKIP() << disk->unavailable;
    }
    const std::filesystem::path directory = inReserve ? disk->path() : home.path() / "records";
    const std::filesystem::path onDisk = directory / "store.held";
    if (inReserve) {
        disk->fillLeaving(256);
        HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
        records.takeUp();
        ASSERT_TRUE(records.reserveReady());
        disk->fillLeaving(0);
        ASSERT_NE(records.append(first), 0u);
    } else {
        std::filesystem::create_directory(directory);
        HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
        records.takeUp();
        ASSERT_NE(records.append(first), 0u);
    }
    const std::string before = contentsOf(onDisk);
    size_t tornInTheMiddle = 0;
    for (uint64_t choice = 1; choice <= kSectorDraws; ++choice) {
        SCOPED_TRACE("drawn with seed " + std::to_string(choice));
        {
            // Put back as it was, a reserve's in the same blocks.
            const int fd = ::open(onDisk.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(before.size())), 0);
            ASSERT_EQ(::pwrite(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
            ASSERT_EQ(::fsync(fd), 0);
            ::close(fd);
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
            records.takeUp();
            cutPowerAtDiskSync(1, PowerCut::KeepsAnySectorsNotSynced, directory, choice, ways);
            records.append(torn);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kEndedAtDiskSync) << status;
        const std::string left = contentsOf(onDisk);
        if (tornInItsMiddle(left, torn)) ++tornInTheMiddle;
        std::vector<std::string> expected = {first};
        {
            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kSmallReserve);
            const auto taken = bytesOf(nextLaunch.takeUp());
            if (taken.size() == 2 && taken.back() == torn) expected.push_back(torn);
            EXPECT_EQ(taken, expected);
            EXPECT_EQ(nextLaunch.unreadableCount(), 0u) << "said damaged where nothing was lost";
        }
        // A child draws the ids this process would draw next: one drawn here as the last child
        // drew one, the next child's record has another id than its record.
        {
            HeldRecords drawing(home.path() / "drawn.held", kMaxFileBytes, 0);
            drawing.takeUp();
            ASSERT_NE(drawing.append("drawn"), 0u);
        }
        const pid_t appending = ::fork();
        ASSERT_GE(appending, 0);
        if (appending == 0) {
            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kSmallReserve);
            nextLaunch.takeUp();
            ::_exit(nextLaunch.append(after) != 0 ? 0 : 1);
        }
        ASSERT_EQ(::waitpid(appending, &status, 0), appending);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        expected.push_back(after);
        HeldRecords thenAgain(onDisk, kMaxFileBytes, kSmallReserve);
        EXPECT_EQ(bytesOf(thenAgain.takeUp()), expected);
        EXPECT_EQ(thenAgain.unreadableCount(), 0u);
        if (HasFailure()) return;
    }
    // The draws reached the tear this is about.
    EXPECT_GT(tornInTheMiddle, 0u);
}

INSTANTIATE_TEST_SUITE_P(Appends, HeldRecordsSectorTearTest, ::testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "intoAReservesRoom" : "pastTheFilesEnd");
});

namespace {
class HeldRecordsCompactionPowerCutTest : public HeldRecordsTest,
                                          public ::testing::WithParamInterface<PowerCut> {};

// The ways tried at each sync of a cut that keeps any pages, sectors or writes not synced: each of
// them where they are few, else this many drawn.
constexpr uint64_t kCompactionDraws = 64;
}  // namespace

// A power cut at any sync of a compaction in place and of the append it made room for, each write,
// page or sector not synced kept or not apart from the others, in a reserve in use laid out so that
// each step of the compaction meets what it is there for: records settled by a settlement (not
// struck) go, one of them before a record that stays and cannot move, their settlement in the gap a
// later record moves into; two records move, the second over the first's original; behind them,
// settled records and the settlement of most of them, over several pages, become the tail. The next
// launch takes each record that stays once, the one appended at most once (once where the append
// ended), none of the settled ones, and says nothing is damaged, since nothing was lost.
TEST_P(HeldRecordsCompactionPowerCutTest, ACompactionCutAtAnySyncLosesNoRecordAndBringsNoSettledOneBack) {
    const PowerCut cut = GetParam();
    PowerCutDisk cutDisk(home.path(), "ext4");
    SmallBlockFileSystem& disk = cutDisk.disk;
    const std::filesystem::path &onDisk = cutDisk.onDisk, &ways = cutDisk.ways;
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::string incoming = loggedRecord(99, 500);
    std::vector<std::string> staying;
    std::set<std::string> settled;
    {
        disk.fillLeaving(256);
        HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
        records.takeUp();
        ASSERT_TRUE(records.reserveReady());
        disk.fillLeaving(0);
        // The first settled record's strike and the settlement that hides it once covered stand in
        // pages (and sectors) of their own.
        const std::string going = loggedRecord(0, 300), stays = loggedRecord(1, 5000),
                          alsoGoing = loggedRecord(2, 400);
        const uint64_t goingId = records.append(going);
        ASSERT_NE(records.append(stays), 0u);
        const uint64_t alsoGoingId = records.append(alsoGoing);
        ASSERT_TRUE(goingId != 0 && alsoGoingId != 0 && records.settle({goingId, alsoGoingId}));
        const std::string moves = loggedRecord(3, 200), movesOver = loggedRecord(4, 250);
        ASSERT_NE(records.append(moves), 0u);
        ASSERT_NE(records.append(movesOver), 0u);
        staying = {stays, moves, movesOver};
        settled = {going, alsoGoing};
        // The room filled with records settled by a settlement, which leaves less room than the
        // incoming record takes.
        std::vector<uint64_t> filling;
        for (int i = 5;; ++i) {
            const std::string contents = contentsOf(onDisk);
            const size_t room = kSmallReserve - (contents.find_last_not_of('\0') + 1);
            const size_t length = std::min<size_t>(1500, room - 25 - 300);
            const std::string record = loggedRecord(i, length);
            filling.push_back(records.append(record));
            ASSERT_NE(filling.back(), 0u);
            settled.insert(record);
            if (length < 1500) break;
        }
        ASSERT_TRUE(records.settle(filling));
        const std::string contents = contentsOf(onDisk);
        ASSERT_LT(kSmallReserve - (contents.find_last_not_of('\0') + 1), incoming.size() + 25);
    }
    const std::string before = contentsOf(onDisk);
    ASSERT_EQ(before.size(), kSmallReserve);
    const bool anyWays = cut != PowerCut::LosesWhatWasNotSynced;
    bool completed = false;
    size_t runs = 0;
    for (uint64_t sync = 1; !completed && sync < 100; ++sync) {
        uint64_t tried = anyWays ? kCompactionDraws : 1;
        for (uint64_t choice = 1; !completed && choice <= tried; ++choice) {
            SCOPED_TRACE("power cut at sync " + std::to_string(sync) + ", way " + std::to_string(choice));
            {
                // Put back in place, in the same blocks.
                const int fd = ::open(onDisk.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::pwrite(fd, before.data(), before.size(), 0), static_cast<ssize_t>(before.size()));
                ASSERT_EQ(::fsync(fd), 0);
                ::close(fd);
            }
            std::filesystem::remove(ways);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
                records.takeUp();
                cutPowerAtDiskSync(sync, cut, disk.path(), choice, ways);
                ::_exit(records.append(incoming) != 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) &&
                        (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kEndedAtDiskSync))
                << status;
            ++runs;
            completed = WEXITSTATUS(status) == 0;
            uint64_t n = 0;
            if (anyWays && std::ifstream(ways) >> n)
                tried = n <= power_cut::kEnumerated ? n - 1 : kCompactionDraws;

            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kSmallReserve);
            std::map<std::string, int> times;
            for (const std::string& bytes : bytesOf(nextLaunch.takeUp())) ++times[bytes];
            EXPECT_EQ(nextLaunch.unreadableCount(), 0u) << "said damaged where nothing was lost";
            for (const std::string& bytes : staying) EXPECT_EQ(times[bytes], 1) << bytes.substr(120, 8);
            EXPECT_LE(times[incoming], 1);
            if (completed) {
                EXPECT_EQ(times[incoming], 1);
            }
            for (const std::string& bytes : settled)
                EXPECT_EQ(times[bytes], 0) << bytes.substr(120, 8) << " back";
            if (HasFailure()) return;
        }
    }
    std::cerr << runs << " runs\n";
    EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(Cuts, HeldRecordsCompactionPowerCutTest,
                         ::testing::Values(PowerCut::LosesWhatWasNotSynced, PowerCut::KeepsAnyWritesNotSynced,
                                           PowerCut::KeepsAnyPagesNotSynced,
                                           PowerCut::KeepsAnySectorsNotSynced),
                         [](const auto& info) {
                             return std::string(kCutNames[static_cast<int>(info.param)]);
                         });

namespace {
// Records kept in a file made while the disk had room, and in the reserve taken into use once the
// disk filled (a file of the reserve's blocks, larger than the first), laid anew on `disk`, which
// stays full: each record's bytes by its id.
struct TwoFilesOnAFullDisk {
    std::vector<uint64_t> older, inReserve;
    std::map<uint64_t, std::string> bytes;
};

void layTwoFilesOnAFullDisk(SmallBlockFileSystem& disk, const std::filesystem::path& onDisk,
                            TwoFilesOnAFullDisk& laid) {
    laid = {};
    for (const auto& entry : std::filesystem::directory_iterator(disk.path()))
        if (entry.path().filename() != "filler") std::filesystem::remove_all(entry.path());
    disk.fillLeaving(256);
    HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
    records.takeUp();
    ASSERT_EQ(records.reserveSize(), kSmallReserve);
    // The older file takes what its last block has room for after the disk filled.
    for (int i = 0; laid.inReserve.size() < 18; ++i) {
        if (i == 12) disk.fillLeaving(0);
        const std::string bytes = loggedRecord(i, 500);
        const uint64_t id = records.append(bytes);
        ASSERT_NE(id, 0u) << i;
        (records.currentFile() == onDisk ? laid.older : laid.inReserve).push_back(id);
        laid.bytes[id] = bytes;
    }
    ASSERT_FALSE(records.reserveReady());
    ASSERT_LT(std::filesystem::file_size(onDisk), kSmallReserve);
    ASSERT_EQ(std::filesystem::file_size(records.currentFile()), kSmallReserve);
}

std::vector<uint64_t> allBut(const std::vector<uint64_t>& ids, const std::set<uint64_t>& staying) {
    std::vector<uint64_t> rest;
    for (const uint64_t id : ids)
        if (!staying.count(id)) rest.push_back(id);
    return rest;
}
}  // namespace

// Records in the file made before the disk filled and in the reserve taken into use after it, on a
// disk that stays full (another writer takes every block it gets back), all settled but a few that
// stay (deliveries whose deletion waits for room): in whatever order they were settled, the reserve
// is then of its full size, the records that stay are in the smaller file's blocks, taken up once and
// in their order, and the reserve takes as many records as it did before. Where what stays does not
// fit in the smaller file's blocks, or stays in both files, it stays where it is, and nothing is lost.
TEST_F(HeldRecordsTest, OnADiskThatStaysFullRecordsThatStayLeaveTheReserveTheLargerBlocks) {
    const size_t fit = recordsInAReserve(kSmallReserve, 500);
    for (const char* type : {"ext4", "tmpfs"}) {
        SmallBlockFileSystem disk(home.path() / type, type);
        if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
        const std::filesystem::path onDisk = disk.path() / "store.held";
        const struct {
            const char* name;
            // Of the older file's records (12 or more) and the reserve's 18, which stay.
            std::set<size_t> olderStaying, inReserveStaying;
            bool olderFirst, atOnce, fullSizeWhileTheyStay;
        } cases[] = {
            {"two stay in the reserve in use, the older file settled first", {}, {2, 9}, true, false, true},
            {"two stay in the reserve in use, settled first", {}, {2, 9}, false, false, true},
            {"two stay in the reserve in use, both settled at once", {}, {0, 17}, false, true, true},
            {"two stay in the older file", {3, 4}, {}, true, false, true},
            {"one stays in each file", {5}, {6}, true, false, false},
            {"more stay than the older file's blocks hold",
             {},
             {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
             true,
             false,
             false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(type) + ", " + c.name);
            TwoFilesOnAFullDisk laid;
            layTwoFilesOnAFullDisk(disk, onDisk, laid);
            if (HasFatalFailure()) return;
            std::set<uint64_t> staying;
            std::vector<std::string> stayingBytes;
            for (size_t i : c.olderStaying) staying.insert(laid.older[i]);
            for (size_t i : c.inReserveStaying) staying.insert(laid.inReserve[i]);
            for (const uint64_t id : laid.older)
                if (staying.count(id)) stayingBytes.push_back(laid.bytes[id]);
            for (const uint64_t id : laid.inReserve)
                if (staying.count(id)) stayingBytes.push_back(laid.bytes[id]);
            {
                HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
                ASSERT_EQ(records.takeUp().size(), laid.bytes.size());
                std::vector<std::vector<uint64_t>> settlements = {allBut(laid.older, staying),
                                                                  allBut(laid.inReserve, staying)};
                if (!c.olderFirst) std::swap(settlements[0], settlements[1]);
                if (c.atOnce) {
                    settlements[0].insert(settlements[0].end(), settlements[1].begin(), settlements[1].end());
                    settlements.pop_back();
                }
                for (const auto& ids : settlements) {
                    ASSERT_TRUE(records.settle(ids));
                    anotherWriterTakesWhatIsFreed(disk);
                }
                if (c.fullSizeWhileTheyStay) {
                    EXPECT_TRUE(records.reserveReady());
                    EXPECT_EQ(records.reserveSize(), kSmallReserve);
                    EXPECT_EQ(std::filesystem::file_size(records.reserveFile()), kSmallReserve);
                }
                EXPECT_EQ(records.count(), staying.size());
            }
            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kSmallReserve);
            const auto taken = nextLaunch.takeUp();
            EXPECT_EQ(bytesOf(taken), stayingBytes);
            EXPECT_EQ(nextLaunch.unreadableCount(), 0u);
            std::vector<uint64_t> ids;
            for (const auto& record : taken) ids.push_back(record.id);
            ASSERT_TRUE(nextLaunch.settle(ids));
            anotherWriterTakesWhatIsFreed(disk);
            ASSERT_TRUE(nextLaunch.reserveReady());
            EXPECT_EQ(nextLaunch.reserveSize(), kSmallReserve);
            size_t kept = 0;
            while (kept <= fit && nextLaunch.append(loggedRecord(100, 500)) != 0) ++kept;
            EXPECT_EQ(kept, fit);
            if (HasFatalFailure()) return;
        }
    }
}

namespace {
struct EndOfAMove {
    const char* name;
    const char* type;
    // A kill where there is no cut.
    std::optional<PowerCut> cut;
    bool roomAfter;
};

class HeldRecordsEndOfAMoveTest : public HeldRecordsTest, public ::testing::WithParamInterface<EndOfAMove> {};

constexpr uint64_t kMoveDraws = 8;
}  // namespace

// A run that settles all but two records of the two files on a disk that stays full, and so moves
// those two into the smaller file's blocks and makes the larger file the reserve, ended at any of its
// syncs: by a kill, or by a power cut (every write not synced lost, or any of the writes, pages or
// sectors not synced kept, each apart from the others), then a launch on a disk still full, or with
// room by then. The two come back once each, a record being settled at most once, nothing is said
// damaged, and once that launch settled what came back but the two, the reserve is of its full size.
TEST_P(HeldRecordsEndOfAMoveTest, AnEndAtAnyStepKeepsEachRecordOnceAndTheReserveFull) {
    const EndOfAMove param = GetParam();
    PowerCutDisk cutDisk(home.path(), param.type);
    SmallBlockFileSystem& disk = cutDisk.disk;
    const std::filesystem::path &onDisk = cutDisk.onDisk, &ways = cutDisk.ways;
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const bool anyWays = param.cut && param.cut != PowerCut::LosesWhatWasNotSynced;
    bool completed = false;
    size_t runs = 0;
    for (uint64_t sync = 1; !completed && sync < 60; ++sync) {
        uint64_t tried = anyWays ? kMoveDraws : 1;
        for (uint64_t choice = 1; !completed && choice <= tried; ++choice) {
            SCOPED_TRACE("ended at sync " + std::to_string(sync) + ", way " + std::to_string(choice));
            TwoFilesOnAFullDisk laid;
            layTwoFilesOnAFullDisk(disk, onDisk, laid);
            if (HasFatalFailure()) return;
            const std::set<uint64_t> staying = {laid.inReserve[3], laid.inReserve[11]};
            std::vector<uint64_t> settling = allBut(laid.older, staying);
            for (const uint64_t id : allBut(laid.inReserve, staying)) settling.push_back(id);
            // A power cut's undoing of a rename writes the file anew here, in blocks that a real disk
            // would not ask for: room for that, and far less than a reserve's.
            if (param.cut) disk.fillLeaving(32);
            std::filesystem::remove(ways);
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                HeldRecords records(onDisk, kMaxFileBytes, kSmallReserve);
                if (records.takeUp().size() != laid.bytes.size()) ::_exit(1);
                if (param.cut) {
                    cutPowerAtDiskSync(sync, *param.cut, disk.path(), choice, ways);
                } else {
                    endProcessAtDiskSync(sync);
                }
                ::_exit(records.settle(settling) && records.reserveSize() == kSmallReserve ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) &&
                        (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kEndedAtDiskSync))
                << status;
            ++runs;
            completed = WEXITSTATUS(status) == 0;
            uint64_t n = 0;
            if (anyWays && std::ifstream(ways) >> n) tried = n <= power_cut::kEnumerated ? n - 1 : kMoveDraws;
            if (param.roomAfter) {
                std::filesystem::remove(disk.path() / "filler");
            } else {
                anotherWriterTakesWhatIsFreed(disk);
            }

            HeldRecords nextLaunch(onDisk, kMaxFileBytes, kSmallReserve);
            const auto taken = nextLaunch.takeUp();
            EXPECT_EQ(nextLaunch.unreadableCount(), 0u) << "said damaged where nothing was lost";
            std::map<uint64_t, int> times;
            std::vector<uint64_t> delivered;
            for (const auto& record : taken) {
                ++times[record.id];
                EXPECT_EQ(record.bytes, laid.bytes[record.id]);
                if (!staying.count(record.id)) delivered.push_back(record.id);
            }
            for (const uint64_t id : staying) EXPECT_EQ(times[id], 1) << "staying " << id;
            for (const auto& [id, count] : times) EXPECT_EQ(count, 1) << id;
            ASSERT_TRUE(delivered.empty() || nextLaunch.settle(delivered));
            if (!param.roomAfter) anotherWriterTakesWhatIsFreed(disk);
            EXPECT_TRUE(nextLaunch.reserveReady());
            EXPECT_EQ(nextLaunch.reserveSize(), kSmallReserve);
            HeldRecords afterIt(onDisk, kMaxFileBytes, kSmallReserve);
            const auto left = afterIt.takeUp();
            EXPECT_EQ(left.size(), staying.size());
            for (const auto& record : left) EXPECT_TRUE(staying.count(record.id)) << record.id << " back";
            if (HasFailure()) return;
        }
    }
    std::cerr << param.name << ": " << runs << " runs\n";
    EXPECT_TRUE(completed);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HeldRecordsEndOfAMoveTest,
    ::testing::Values(EndOfAMove{"killed_ext4", "ext4", std::nullopt, false},
                      EndOfAMove{"killed_tmpfs", "tmpfs", std::nullopt, false},
                      EndOfAMove{"killed_then_room", "ext4", std::nullopt, true},
                      EndOfAMove{"lost", "ext4", PowerCut::LosesWhatWasNotSynced, false},
                      EndOfAMove{"writes", "ext4", PowerCut::KeepsAnyWritesNotSynced, false},
                      EndOfAMove{"pages", "ext4", PowerCut::KeepsAnyPagesNotSynced, false},
                      EndOfAMove{"sectors", "ext4", PowerCut::KeepsAnySectorsNotSynced, false},
                      EndOfAMove{"lost_then_room", "ext4", PowerCut::LosesWhatWasNotSynced, true}),
    [](const auto& info) { return std::string(info.param.name); });
