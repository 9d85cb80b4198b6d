#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "DudIzizoz/DIZDudIzizoz.h"
#include "DudIzizoz/Internals/Channel/DIZChannelGroupDefault.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitProtocol.h"
#include "DudIzizoz/Internals/Storage/DIZStorage.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizozAnalytics/DIZAnalytics.h"
#include "DudIzizozAnalytics/Model/DIZEventLog.h"
#include "DudIzizozAnalytics/tests/DIZClientTesting.h"
#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/UUID.h"
#include "platform/foundation/testing/ShortBusyWait.h"

namespace {

const std::string kStoreLoss = " log(s) the store could not take and no file could keep are lost.";

// Another connection of this process holds the store's write lock until it is let go.
class WriteLock {
  public:
    explicit WriteLock(const std::filesystem::path& file) {
        held_ = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() { release(); }
    bool held() const { return held_; }
    void release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

class DIZDudIzizozExitLossTest : public DIZClientTest {
  protected:
    // Every place beside the store that could keep a log it cannot take is taken by something else.
    static void takeThePlacesBesideTheStore() {
        const std::string records =
            (DIZUtility::dudIzizozDirectoryURL() / kDIZLogsDatabaseFilename).string() + ".held-records";
        std::filesystem::create_directories(records);
        for (int place = 2; place <= HeldRecords::kPlaces; ++place)
            std::filesystem::create_directories(records + "-" + std::to_string(place));
    }
    static void handOver(int count) {
        const auto unit = DIZAnalytics::sharedInstance()->channelUnit();
        for (int i = 0; i < count; ++i) {
            auto event = std::make_shared<DIZEventLog>();
            event->setName("lost" + std::to_string(i));
            event->setEventId(UUID().uuidString());
            unit->enqueueItem(event, kDIZFlagsNormal);
        }
    }
    // The lines of the store's loss, by the store or by the exit for it.
    std::vector<std::string> lossLines() {
        std::vector<std::string> found;
        for (const auto& text : logs.texts())
            if (text.find(kStoreLoss) != std::string::npos) found.push_back(text);
        return found;
    }
    static std::shared_ptr<DispatchQueue> storeQueue() {
        return std::dynamic_pointer_cast<DIZChannelGroupDefault>(group())->logsDispatchQueue();
    }
    // Three logs that the store, its file held by another connection, can keep in memory alone.
    void handOverThreeLogsTheStoreCanKeepNowhere() {
        takeThePlacesBesideTheStore();
        startBoth();
        settle();
        ASSERT_TRUE(DIZDudIzizoz::waitUntilEnqueuedLogsSaved(20));
        other.emplace(DIZUtility::dudIzizozDirectoryURL() / kDIZLogsDatabaseFilename);
        ASSERT_TRUE(other->held());
        handOver(3);
        ASSERT_TRUE(DIZDudIzizoz::waitUntilEnqueuedLogsSaved(20));
        ASSERT_EQ(std::dynamic_pointer_cast<DIZChannelGroupDefault>(group())->storage()->logsOnlyInMemory(),
                  3u)
            << "the store could keep them nowhere";
        ASSERT_TRUE(lossLines().empty());
    }
    ShortBusyWait shortWait;
    std::optional<WriteLock> other;
};

// An exit whose wait for the store runs out, as behind slow inserts on a full disk, and whose
// background does not settle, says in one line the logs only memory holds with those still waiting
// for the store; the wait itself says nothing.
TEST_F(DIZDudIzizozExitLossTest,
       AnExitThatCannotWaitForTheStoreSaysWhatOnlyMemoryHeldAndWhatWasStillWaiting) {
    ASSERT_NO_FATAL_FAILURE(handOverThreeLogsTheStoreCanKeepNowhere());

    auto release = std::make_shared<std::promise<void>>();
    storeQueue()->async([released = release->get_future().share()] { released.wait(); });
    handOver(2);
    EXPECT_FALSE(DIZDudIzizoz::waitForEnqueuedLogs(0));
    EXPECT_TRUE(lossLines().empty());
    // Not waited for by the exit, the logger may also say it straight on the error output.
    testing::internal::CaptureStderr();
    DIZDudIzizoz::logEnqueuedLogsLostAtExit(20);
    testing::internal::GetCapturedStderr();
    const auto texts = logs.texts();
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& text) {
                                return text.find(
                                           "5 log(s) still waiting for the store when the process ended "
                                           "are lost.") != std::string::npos;
                            }),
              1);
    EXPECT_TRUE(lossLines().empty());
    // The process would end here; the queue is let go only to end the test.
    release->set_value();
    ASSERT_TRUE(DIZDudIzizoz::waitUntilEnqueuedLogsSaved(20));
    other->release();
}

// A wait that is reached leaves the count to the store: one line, of the logs only memory holds.
TEST_F(DIZDudIzizozExitLossTest, AWaitReachedLeavesTheLossToTheStoreAlone) {
    ASSERT_NO_FATAL_FAILURE(handOverThreeLogsTheStoreCanKeepNowhere());
    EXPECT_TRUE(DIZDudIzizoz::waitForEnqueuedLogs(20));
    DIZDudIzizoz::logEnqueuedLogsLostAtExit(20);
    EXPECT_EQ(lossLines(), std::vector<std::string>{"3" + kStoreLoss});
    const auto texts = logs.texts();
    EXPECT_TRUE(std::none_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.find("still waiting for the store") != std::string::npos;
    })) << "said a second time by the exit";
    other->release();
}

}  // namespace
