#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/testing/EarlierVersionsFiles.h"
#include "platform/foundation/testing/TestHome.h"
#include "testing/SmallBlockFileSystem.h"
#include "testing/WithoutFilePermissionOverride.h"

namespace {

constexpr size_t kMaxFileBytes = 1 << 20;
constexpr size_t kSmallReserve = 16 * 1024;
// A record's header (magic, kind, id, length, checksum) and its trailing checksum.
constexpr size_t kHeaderBytes = 21;
constexpr size_t kFrameBytes = kHeaderBytes + 4;
constexpr size_t kLineBytes = 15;

std::string contentsOf(const std::filesystem::path& path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& contents) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

std::vector<std::string> bytesOf(const std::vector<HeldRecords::Record>& records) {
    std::vector<std::string> bytes;
    for (const auto& record : records) bytes.push_back(record.bytes);
    return bytes;
}

// Each record's bytes up to a comma, after which a record may be padded.
std::vector<std::string> namesOf(const std::vector<HeldRecords::Record>& records) {
    std::vector<std::string> names;
    for (const auto& record : records) names.push_back(record.bytes.substr(0, record.bytes.find(',')));
    return names;
}

class HeldRecordsOrderAndDamageTest : public ::testing::Test {
  protected:
    TestHome home;
    std::filesystem::path path = home.path() / "store.held";
};

// Damage that no crash leaves: every byte of the record written, its content not what its check
// says. Whether it is the last record (at its check, or in a middle sector of a record of several,
// its last bytes whole), a record whose own bytes hold whole sectors of zeros before another, or a
// settlement, it is counted among the records lost, and the file keeps its bytes (a torn tail would
// be cut off, and counts for nothing).
TEST_F(HeldRecordsOrderAndDamageTest, DamageInWhollyWrittenBytesIsCountedAndNeverCutOff) {
    enum class Damaged {
        TheLastRecordsCheck,
        AMiddleSectorOfTheLastRecord,
        ARecordOfZerosBeforeAnother,
        ASettlementBeforeARecord
    };
    for (const Damaged damaged : {Damaged::TheLastRecordsCheck, Damaged::AMiddleSectorOfTheLastRecord,
                                  Damaged::ARecordOfZerosBeforeAnother, Damaged::ASettlementBeforeARecord}) {
        SCOPED_TRACE(static_cast<int>(damaged));
        std::filesystem::remove(path);
        size_t damagedAt = 0;
        std::vector<std::string> expected;
        {
            HeldRecords records(path, kMaxFileBytes, 0);
            records.takeUp();
            const uint64_t first = records.append("first record");
            ASSERT_NE(first, 0u);
            const bool longRecord = damaged == Damaged::AMiddleSectorOfTheLastRecord;
            ASSERT_NE(records.append(longRecord ? std::string(1500, 's') : "second record"), 0u);
            if (damaged == Damaged::TheLastRecordsCheck) {
                damagedAt = std::filesystem::file_size(path) - 1;
                expected = {"first record"};
            } else if (longRecord) {
                // In the sector from 1024, wholly within the record's body.
                damagedAt = 1100;
                expected = {"first record"};
            } else if (damaged == Damaged::ARecordOfZerosBeforeAnother) {
                ASSERT_NE(records.append(std::string(1500, '\0')), 0u);
                // Its check.
                damagedAt = std::filesystem::file_size(path) - 4;
                ASSERT_NE(records.append("after the zeros"), 0u);
                expected = {"first record", "second record", "after the zeros"};
            } else {
                ASSERT_TRUE(records.settle({first}));
                // The settlement's one id, behind its header.
                damagedAt = std::filesystem::file_size(path) - 4 - 8;
                ASSERT_NE(records.append("after the settlement"), 0u);
                expected = {"first record", "second record", "after the settlement"};
            }
        }
        std::string contents = contentsOf(path);
        // Never a zero, which a torn write leaves behind it.
        contents[damagedAt] = contents[damagedAt] == '\x01' ? '\x02' : '\x01';
        writeFile(path, contents);
        HeldRecords nextLaunch(path, kMaxFileBytes, 0);
        EXPECT_EQ(bytesOf(nextLaunch.takeUp()), expected);
        EXPECT_EQ(nextLaunch.unreadableCount(), 1u);
        EXPECT_EQ(std::filesystem::file_size(path), contents.size());
    }
}

// A disk that refuses the record, and a directory that refuses the reserve's move into the places of
// records: the reserve stays, with the earlier version's line it had, which every version takes as
// its own reserve (a later line would keep an earlier version from using it).
TEST_F(HeldRecordsOrderAndDamageTest, AReserveThatCouldNotBeMovedKeepsTheLineEveryVersionTakes) {
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path held = disk.path() / "store.held";
    HeldRecords records(held, kMaxFileBytes, kSmallReserve);
    records.takeUp();
    ASSERT_NE(records.append("kept first"), 0u);
    ASSERT_TRUE(records.reserveReady());
    const std::filesystem::path reserve = records.reserveFile();
    ASSERT_EQ(contentsOf(reserve).substr(0, kLineBytes), "held records 1\n");
    disk.fillLeaving(0);
    std::filesystem::permissions(disk.path(),
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    {
        WithoutFilePermissionOverride asAnyUser;
        std::string problem;
        EXPECT_EQ(records.append(std::string(8 * 1024, 'r'), &problem), 0u);
        EXPECT_FALSE(problem.empty());
    }
    std::filesystem::permissions(disk.path(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(reserve));
    const std::string kept = contentsOf(reserve);
    EXPECT_EQ(kept.substr(0, kLineBytes), "held records 1\n");
    EXPECT_EQ(kept.find_first_not_of('\0', kLineBytes), std::string::npos);
}

// Records go to places beside the path once an earlier version's file holds the first one; it goes
// once its records are settled, and a full disk then takes the reserve into use at a free place. The
// next launch hands every record over oldest first, and so does the launch after it, whatever the
// free places in between.
TEST_F(HeldRecordsOrderAndDamageTest, RecordsAtSeveralPlacesAreTakenUpOldestFirst) {
    SmallBlockFileSystem disk(home.path() / "disk", "ext4");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const std::filesystem::path held = disk.path() / "store.held";
    writeFile(held, earlier_versions::heldRecordsFile({{41, "by the earlier version"}}));
    const std::string large(4 * 1024, 'l');
    {
        HeldRecords records(held, kMaxFileBytes, kSmallReserve);
        ASSERT_EQ(bytesOf(records.takeUp()), std::vector<std::string>{"by the earlier version"});
        ASSERT_NE(records.append("first"), 0u);
        ASSERT_TRUE(records.settle({41}));
        ASSERT_FALSE(std::filesystem::exists(held)) << "the earlier version's file went";
        ASSERT_TRUE(records.reserveReady());
        disk.fillLeaving(0);
        ASSERT_NE(records.append("second, " + large), 0u) << "the reserve took it";
        std::filesystem::remove(disk.path() / "filler");
    }
    {
        HeldRecords nextLaunch(held, kMaxFileBytes, kSmallReserve);
        EXPECT_EQ(namesOf(nextLaunch.takeUp()), (std::vector<std::string>{"first", "second"}));
        ASSERT_NE(nextLaunch.append("third"), 0u);
    }
    HeldRecords launchAfter(held, kMaxFileBytes, kSmallReserve);
    EXPECT_EQ(namesOf(launchAfter.takeUp()), (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
