#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DudIzizoz/DIZDudIzizoz.h"
#include "DudIzizoz/Internals/Channel/DIZChannelDelegate.h"
#include "DudIzizoz/Internals/Channel/DIZChannelGroupProtocol.h"
#include "DudIzizoz/Internals/Context/DIZDeviceTracker.h"
#include "DudIzizoz/Internals/Context/DIZSessionContext.h"
#include "DudIzizoz/Internals/Context/DIZUserIdContext.h"
#include "DudIzizoz/Internals/Storage/DIZLogDBStorage.h"
#include "DudIzizoz/Internals/Storage/tests/SQLiteTestSupport.h"
#include "DudIzizoz/Internals/Util/DIZDudIzizozUserDefaults.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "DudIzizoz/Internals/Util/tests/DIZHostBundle.h"
#include "DudIzizoz/Internals/Util/tests/DIZLogCapture.h"
#include "DudIzizozCrashes/DIZCrashes.h"
#include "DudIzizozCrashes/DIZWrapperCrashesHelper.h"
#include "DudIzizozCrashes/Internals/Util/DIZCrashesUtil.h"
#include "DudIzizozCrashes/Internals/Util/DIZWrapperExceptionManager.h"
#include "DudIzizozCrashes/Model/DIZErrorAttachmentLog.h"
#include "DudIzizozCrashes/tests/DIZCrashesTesting.h"
#include "crash_reporter/format/testing/CrashReportBuilder.h"
#include "crash_reporter/format/testing/ReportFileLayout.h"
#include "crash_reporter/tests/CrashChild.h"
#include "platform/dispatch/BackgroundActivity.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/FileLocations.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/network/Reachability_simulated.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "testing/Eventually.h"
#include "testing/SmallBlockFileSystem.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kSecret = "0b4d7c2e-5a61-4f3e-9d8b-7c1a2e3f4b5c";
// The builder's reports crash at 2023-11-14 22:13:20 UTC.
constexpr double kCrashTime = 1700000000;

// The ways a child process crashes, and what its crash log then says.
struct CrashKind {
    const char* mode;
    int signal;
    const char* type;
    const char* code;     // for a fault only
    const char* address;  // for a fault only
};
constexpr CrashKind kCrashKinds[] = {{"nullPointer", SIGSEGV, "SIGSEGV", "SEGV_MAPERR", "0x0"},
                                     {"abort", SIGABRT, "SIGABRT", nullptr, nullptr},
                                     {"throw", SIGABRT, "SIGABRT", nullptr, nullptr}};

void expectCrashLogOf(const CrashKind& kind, const Value& log) {
    EXPECT_EQ(log["fatal"], Value(true));
    EXPECT_EQ(log["osExceptionType"], Value(kind.type));
    if (kind.code) {
        EXPECT_EQ(log["osExceptionCode"], Value(kind.code));
        EXPECT_EQ(log["osExceptionAddress"], Value(kind.address));
    }
    // Only the uncaught C++ exception names one.
    const bool threw = std::string(kind.mode) == "throw";
    EXPECT_EQ(log["exceptionType"], threw ? Value("std::runtime_error") : Value());
    EXPECT_EQ(log["exceptionReason"], threw ? Value("boom") : Value());
    EXPECT_TRUE(log["binaries"].asArray() && !log["binaries"].asArray()->empty());
    const auto* threads = log["threads"].asArray();
    ASSERT_TRUE(threads && !threads->empty() && log["errorThreadId"].asInteger());
    EXPECT_TRUE(std::any_of(threads->begin(), threads->end(), [&](const Value& thread) {
        return thread["id"] == log["errorThreadId"];
    })) << "the crashed thread is one of the threads";
}

fs::path wrapperExceptionsDirectory() {
    return DIZUtility::dudIzizozDirectoryURL() / DIZCrashesUtil::wrapperExceptionsDir();
}

// Answers what the test sets and records what it is told, and on which thread.
class RecordingDelegate : public DIZCrashesDelegate {
  public:
    bool crashesShouldProcessErrorReport(DIZCrashes&, const DIZErrorReport& report) override {
        pairedAtFilter =
            fs::exists(wrapperExceptionsDirectory() / report.incidentIdentifier().value_or("none"));
        return process;
    }
    std::optional<std::vector<std::shared_ptr<DIZErrorAttachmentLog>>> attachmentsWithCrashes(
        DIZCrashes&, const DIZErrorReport&) override {
        return attachments;
    }
    void crashesWillSendErrorReport(DIZCrashes&, const DIZErrorReport& report) override {
        record("willSend " + report.incidentIdentifier().value_or(""));
    }
    void crashesDidSucceedSendingErrorReport(DIZCrashes&, const DIZErrorReport& report) override {
        record("didSucceed " + report.incidentIdentifier().value_or(""));
    }
    void record(const std::string& call) {
        std::lock_guard guard(mutex);
        calls.push_back(call + (DispatchQueue::isMainThread() ? " on main" : " elsewhere"));
    }
    std::vector<std::string> told() {
        std::lock_guard guard(mutex);
        return calls;
    }

    bool process = true;
    bool pairedAtFilter = false;  // the report's wrapper exception was on disk when it was filtered
    std::optional<std::vector<std::shared_ptr<DIZErrorAttachmentLog>>> attachments;
    std::mutex mutex;
    std::vector<std::string> calls;
};

class DIZCrashesSendingTest : public ::testing::Test {
  protected:
    DIZCrashesSendingTest() {
        DIZCrashesUtil::resetDirectory();
        DIZCrashes::resetSharedInstance();
        DIZCrashes::setCrashReporterProvider(std::make_shared<RecordingProvider>());
        DIZLogger::setCurrentLogLevel(DIZLogLevel::Verbose);
        DIZDudIzizoz::setLogUrl(server_.url());
    }
    ~DIZCrashesSendingTest() override {
        settle();
        DIZCrashes::setCrashReporterProvider(nullptr);
        DIZCrashes::resetSharedInstance();
        resetAllForTesting();
        RunLoop::runUntilIdle();
        DIZCrashesUtil::resetDirectory();
    }
    static void settle() { ASSERT_TRUE(BackgroundActivity::waitUntilSettled(kTestPatience.count())); }

    // A stored report of the previous run; `address` makes each one a crash of its own.
    void storeReport(const std::string& name, uint64_t address) {
        builder_.report().signal->address = address;
        builder_.report().report_info->has_uuid = false;
        ASSERT_TRUE(
            DIZUtility::createFileAtPathComponent("crashes/" + name, builder_.fileData(), true, true));
    }
    // The run that crashed leaves its session and user (and its device) in the histories; then the
    // next run begins.
    void endRunThatSet(const std::string& sessionId, const std::string& userId) {
        DIZSessionContext::sharedInstance()->setSessionId(sessionId);
        DIZUserIdContext::sharedInstance()->setUserId(userId);
        DIZDeviceTracker::sharedInstance();
        resetAllForTesting();
        DIZDudIzizoz::setLogUrl(server_.url());
    }
    // Starts the client and lets the delayed processing run to its end; `started` runs before it.
    std::shared_ptr<DIZCrashes> startAndProcess(const std::function<void()>& started = {}) {
        DIZDudIzizoz::start(kSecret, {&DIZCrashes::classObject()});
        if (started) started();
        const auto crashes = DIZCrashes::sharedInstance();
        clock_->advance(1);
        EXPECT_TRUE(crashes->delayedProcessingSemaphore()->wait(60));
        crashes->delayedProcessingSemaphore()->signal();  // given back, as every waiter does
        RunLoop::runUntilIdle();
        settle();
        return crashes;
    }
    // The run that started the client ends; the next one starts afresh in the same home.
    void endThisRun() {
        DIZCrashes::resetSharedInstance();
        resetAllForTesting();
        RunLoop::runUntilIdle();
        DIZCrashesUtil::resetDirectory();
        DIZDudIzizoz::setLogUrl(server_.url());
    }
    // The crash logs posted once the unit's flush interval has passed.
    std::vector<Value> sentCrashLogs(size_t requests) {
        clock_->advance(1);
        EXPECT_TRUE(server_.waitForRequests(requests));
        settle();
        return appleErrorLogs(server_.received());
    }
    // The Apple error logs of the requests from `first` on, each request's in its own vector.
    static std::vector<std::vector<Value>> appleErrorLogsByRequest(
        const std::vector<LocalHttpServer::Request>& requests, size_t first = 0) {
        std::vector<std::vector<Value>> byRequest;
        for (size_t i = first; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].target, "/logs?api-version=1.0.0");
            const Value body = json::parse(requests[i].body).value_or(Value());
            const auto* sent = body["logs"].asArray();
            if (!sent) {
                ADD_FAILURE() << requests[i].body;
                continue;
            }
            auto& logs = byRequest.emplace_back();
            for (const auto& log : *sent) {
                if (log["type"].stringOr("") == "appleError") logs.push_back(log);
            }
        }
        return byRequest;
    }
    static std::vector<Value> appleErrorLogs(const std::vector<LocalHttpServer::Request>& requests) {
        std::vector<Value> logs;
        for (auto& sent : appleErrorLogsByRequest(requests))
            logs.insert(logs.end(), sent.begin(), sent.end());
        return logs;
    }
    // Once every stored crash log and attachment went: "appleError" and "errorAttachment <file name>" for
    // each sent.
    std::multiset<std::string> crashLogsAndAttachmentsSent() {
        clock_->advance(1);
        EXPECT_TRUE(eventually([&] {
            settle();
            return sqlite_test::column(DIZUtility::dudIzizozDirectoryURL() / kDIZLogsDatabaseFilename,
                                       "SELECT count(*) FROM logs WHERE groupId = 'Crashes'") ==
                   std::vector<std::string>{"0"};
        })) << "every crash log and attachment sent";
        return crashLogsAndAttachmentsIn(server_.received());
    }
    static std::multiset<std::string> crashLogsAndAttachmentsIn(
        const std::vector<LocalHttpServer::Request>& requests, size_t first = 0) {
        std::multiset<std::string> sent;
        for (size_t i = first; i < requests.size(); ++i) {
            const Value body = json::parse(requests[i].body).value_or(Value());
            const auto* logs = body["logs"].asArray();
            for (const auto& log : logs ? *logs : std::vector<Value>{}) {
                const std::string type = log["type"].stringOr("");
                if (type == "appleError") sent.insert(type);
                if (type == "errorAttachment") sent.insert(type + " " + log["fileName"].stringOr(""));
            }
        }
        return sent;
    }
    // groupId|priority of every log stored for the crash service, in order.
    static std::vector<std::string> storedLogs() {
        return sqlite_test::column(DIZUtility::dudIzizozDirectoryURL() / kDIZLogsDatabaseFilename,
                                   "SELECT groupId || '|' || IFNULL(priority, '') FROM logs WHERE groupId = "
                                   "'Crashes' ORDER BY id");
    }
    // The entries of the device, session and user-id histories.
    static std::vector<size_t> historySizes() {
        return {DIZDeviceTracker::sharedInstance()->deviceHistory().size(),
                DIZSessionContext::sharedInstance()->sessionHistory().size(),
                DIZUserIdContext::sharedInstance()->userIdHistory().size()};
    }
    static std::vector<std::string> crashFileNames() {
        std::vector<std::string> names;
        const fs::path directory = DIZUtility::dudIzizozDirectoryURL() / "crashes";
        if (!fs::exists(directory)) return names;
        for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
        return names;
    }

    TestHome home_{DIZHostBundle()};
    DIZLogCapture capture_;
    ScopedManualClock clock_;
    SimulatedNetwork::Scoped network_{NetworkReachabilityFlag::Reachable};
    LocalHttpServer server_;
    CrashReportBuilder builder_;
};

TEST_F(DIZCrashesSendingTest, StoredReportsAreSentInOnePassWithTheSessionAndUserOfTheirCrash) {
    // The run that crashed, then this one.
    clock_->setWallTime(kCrashTime - 10);
    endRunThatSet("session-of-the-crash", "c:alice");
    clock_->setWallTime(kCrashTime + 100000);
    DIZSessionContext::sharedInstance()->setSessionId("session-of-this-run");
    DIZUserIdContext::sharedInstance()->setUserId("c:bob");
    storeReport("721000000", 0x10);
    storeReport("721000001", 0x20);
    auto delegate = std::make_shared<RecordingDelegate>();
    DIZCrashes::setDelegate(delegate);

    startAndProcess();
    EXPECT_TRUE(crashFileNames().empty());
    const auto logs = sentCrashLogs(2);
    ASSERT_EQ(logs.size(), 2u);
    std::set<std::string> ids;
    std::map<std::string, std::string> addressOfId;
    for (const auto& log : logs) {
        EXPECT_EQ(log["type"], Value("appleError"));
        EXPECT_EQ(log["fatal"], Value(true));
        EXPECT_EQ(log["osExceptionType"], Value("SIGSEGV"));
        EXPECT_EQ(log["osExceptionCode"], Value("SEGV_MAPERR"));
        EXPECT_EQ(log["sid"], Value("session-of-the-crash"));
        EXPECT_EQ(log["userId"], Value("c:alice"));
        EXPECT_EQ(log["errorThreadId"], Value(0));
        EXPECT_TRUE(log["threads"].asArray() && log["binaries"].asArray());
        ids.insert(log["id"].stringOr(""));
        addressOfId[log["id"].stringOr("")] = log["osExceptionAddress"].stringOr("");
    }
    EXPECT_EQ(ids.size(), 2u);

    RunLoop::runUntilIdle();
    EXPECT_TRUE(eventually([&] {
        RunLoop::runUntilIdle();
        return delegate->told().size() == 4;
    }));
    const auto told = delegate->told();
    for (const auto& id : ids) {
        for (const char* call : {"willSend ", "didSucceed "}) {
            EXPECT_NE(std::find(told.begin(), told.end(), call + id + " on main"), told.end()) << call << id;
        }
    }
    // The two requests may reach the server in either order; the channel takes the logs in turn.
    const auto firstSent = std::find_if(told.begin(), told.end(),
                                        [](const auto& call) { return call.starts_with("willSend "); });
    ASSERT_NE(firstSent, told.end());
    const std::string firstId = firstSent->substr(9, firstSent->size() - 9 - std::string(" on main").size());
    EXPECT_EQ(addressOfId[firstId], "0x10") << "in the order the files were listed";
}

// A report keeps its crash time in whole seconds. The run that crashed set its session and user
// within that second, and this run started within it too: the crash still gets the crashed run's.
TEST_F(DIZCrashesSendingTest, ARunStartedWithinTheSecondOfTheCrashLeavesItTheSessionAndUserOfTheCrashedRun) {
    clock_->setWallTime(kCrashTime + 0.2);
    endRunThatSet("session-of-the-crash", "c:alice");
    clock_->setWallTime(kCrashTime + 0.5);
    DIZSessionContext::sharedInstance()->setSessionId("session-of-this-run");
    DIZUserIdContext::sharedInstance()->setUserId("c:bob");
    storeReport("721000000", 0x10);

    startAndProcess();
    const auto logs = sentCrashLogs(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["sid"], Value("session-of-the-crash"));
    EXPECT_EQ(logs[0]["userId"], Value("c:alice"));
}

// A report whose crash log the store does not take (here one naming no architecture, which the
// log's validity asks for) keeps its file, to be tried again, while the other is sent.
TEST_F(DIZCrashesSendingTest, AReportIsDeletedOnlyOnceItsCrashLogIsStored) {
    storeReport("721000000", 0x10);
    builder_.report().machine_info = nullptr;
    for (size_t i = 0; i < builder_.report().n_binary_images; ++i)
        builder_.report().binary_images[i]->code_type = nullptr;
    storeReport("721000001", 0x20);

    startAndProcess();
    const auto logs = sentCrashLogs(1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["osExceptionAddress"], Value("0x10"));
    EXPECT_EQ(crashFileNames(), std::vector<std::string>{"721000001"});
    EXPECT_EQ(DIZCrashes::sharedInstance()->crashFiles().size(), 1u);
    EXPECT_NE(capture_.find("The crash log could not be stored; its report is kept for the next launch: " +
                            (DIZUtility::dudIzizozDirectoryURL() / "crashes" / "721000001").string()),
              nullptr);
}

TEST_F(DIZCrashesSendingTest, AReportTheDelegateRefusesIsDeletedAndNotSent) {
    storeReport("721000000", 0x10);
    DIZWrapperException exception;
    exception.setProcessId(builder_.report().process_info->process_id);
    DIZWrapperExceptionManager::saveWrapperException(exception);
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->process = false;
    DIZCrashes::setDelegate(delegate);
    startAndProcess();
    EXPECT_TRUE(delegate->pairedAtFilter);
    EXPECT_TRUE(crashFileNames().empty());
    EXPECT_TRUE(fs::is_empty(wrapperExceptionsDirectory())) << "nor its wrapper exception";
    EXPECT_TRUE(storedLogs().empty());
    EXPECT_TRUE(DIZCrashes::sharedInstance()->crashFiles().empty());
}

TEST_F(DIZCrashesSendingTest, TheUsersAnswerDecidesWhatHappensToHeldReports) {
    struct Case {
        int64_t answer;
        size_t crashLogs;
        bool alwaysAfterwards;
    } cases[] = {{DIZUserConfirmationDontSend, 0, false},
                 {DIZUserConfirmationSend, 1, false},
                 {DIZUserConfirmationAlways, 1, true}};
    size_t storedCrashLogs = 0;
    uint64_t address = 0x10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        endRunThatSet("session-of-the-crash", "c:alice");
        // A crash of its own each time: the store takes a crash it holds already as stored.
        storeReport("721000000", address++);
        // Held here, so that what the answer enqueues stays countable.
        DIZDudIzizoz::setNetworkRequestsAllowed(false);
        int asked = 0;
        DIZCrashes::setUserConfirmationHandler([&](const auto& reports) {
            EXPECT_TRUE(DispatchQueue::isMainThread());
            asked += static_cast<int>(reports.size());
            return true;
        });
        // Processing waits on the main queue for the handler.
        DIZDudIzizoz::start(kSecret, {&DIZCrashes::classObject()});
        const auto crashes = DIZCrashes::sharedInstance();
        clock_->advance(1);
        EXPECT_TRUE(eventually([&] {
            RunLoop::runUntilIdle();
            return crashes->delayedProcessingSemaphore()->wait(0);
        }));
        EXPECT_EQ(asked, 1);
        EXPECT_EQ(crashFileNames().size(), 1u) << "held until the user answers";
        for (size_t entries : historySizes()) EXPECT_GT(entries, 1u) << "earlier runs' entries";

        DIZCrashes::notifyWithUserConfirmation(c.answer);
        settle();
        EXPECT_EQ(historySizes(), (std::vector<size_t>{1, 1, 1})) << "only this run's entries are kept";
        EXPECT_TRUE(crashFileNames().empty());
        // Nothing is sent in this test, so the crash logs of every answer so far stay stored.
        storedCrashLogs += c.crashLogs;
        EXPECT_TRUE(eventually([&] { return storedLogs().size() == storedCrashLogs; }))
            << storedLogs().size();
        EXPECT_EQ(
            DIZDudIzizozUserDefaults::shared()->objectForKey(DIZCrashes::kUserConfirmationKey).has_value(),
            c.alwaysAfterwards);

        // The next run: a stored answer sends without asking.
        DIZCrashes::resetSharedInstance();
        resetAllForTesting();
        RunLoop::runUntilIdle();
        DIZCrashesUtil::resetDirectory();
        DIZDudIzizoz::setLogUrl(server_.url());
        if (!c.alwaysAfterwards) continue;
        storeReport("721000002", 0x30);
        asked = 0;
        DIZCrashes::setUserConfirmationHandler([&](const auto&) {
            ++asked;
            return true;
        });
        startAndProcess();
        EXPECT_EQ(asked, 0);
        EXPECT_TRUE(crashFileNames().empty());
        EXPECT_TRUE(capture_.contains(
            "The flag for user confirmation is set to DIZUserConfirmationAlways, continue sending logs"));
    }
}

TEST_F(DIZCrashesSendingTest, AttachmentsAreSentUpToSevenMebibytes) {
    storeReport("721000000", 0x10);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto atLimit = DIZErrorAttachmentLog::attachmentWithBinary(Data(DIZCrashes::kMaxAttachmentSize, 0x61),
                                                               "limit.bin", "application/octet-stream");
    auto overLimit = DIZErrorAttachmentLog::attachmentWithBinary(
        Data(DIZCrashes::kMaxAttachmentSize + 1, 0x62), "over.bin", "application/octet-stream");
    auto untyped = DIZErrorAttachmentLog::attachmentWithBinary(Data{1}, "untyped.bin", std::nullopt);
    delegate->attachments = std::vector{atLimit, overLimit, untyped};
    DIZCrashes::setDelegate(delegate);
    startAndProcess();

    EXPECT_EQ(storedLogs(), (std::vector<std::string>{"Crashes|2", "Crashes|1"}));
    ASSERT_TRUE(atLimit->errorId());
    EXPECT_TRUE(atLimit->device()) << "the crash log's device";
    EXPECT_TRUE(
        capture_.contains("Discarding attachment with size above 7340032 bytes: size=7340033, "
                          "fileName=over.bin."));
    EXPECT_TRUE(capture_.contains("Not all required fields are present in DIZErrorAttachmentLog."));
    const auto logs = sentCrashLogs(1);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(atLimit->errorId(), logs.front()["id"].stringOr(""));
}

// Turns away every attachment, as an application's channel delegate may.
class RefusingAttachments : public DIZChannelDelegate {
  public:
    bool channelUnitShouldFilterLog(DIZChannelUnitProtocol&, const std::shared_ptr<DIZLog>& log) override {
        return std::dynamic_pointer_cast<DIZErrorAttachmentLog>(log) != nullptr;
    }
};

// A report goes once its crash log and its attachments are all stored: one whose attachment the
// store did not take is kept and said, and the next run stores that attachment and not the crash
// log again.
TEST_F(DIZCrashesSendingTest, AReportIsKeptUntilItsAttachmentsAreStoredToo) {
    storeReport("721000000", 0x10);
    auto delegate = std::make_shared<RecordingDelegate>();
    const auto giveAttachments = [&] {
        delegate->attachments =
            std::vector{DIZErrorAttachmentLog::attachmentWithText("last lines", "log.txt"),
                        DIZErrorAttachmentLog::attachmentWithText("state", "state.txt")};
        DIZCrashes::setDelegate(delegate);
    };
    giveAttachments();
    const auto refusing = std::make_shared<RefusingAttachments>();
    startAndProcess([&] { DIZDudIzizoz::sharedInstance()->channelGroup()->addDelegate(refusing); });
    EXPECT_EQ(crashFileNames(), std::vector<std::string>{"721000000"});
    EXPECT_NE(
        capture_.find("The crash log's attachments could not be stored; its report is kept for the next "
                      "launch: " +
                      (DIZUtility::dudIzizozDirectoryURL() / "crashes" / "721000000").string()),
        nullptr);
    endThisRun();

    giveAttachments();
    startAndProcess();
    EXPECT_EQ(
        crashLogsAndAttachmentsSent(),
        (std::multiset<std::string>{"appleError", "errorAttachment log.txt", "errorAttachment state.txt"}));
    EXPECT_TRUE(crashFileNames().empty());
}

// A crash log the store neither takes nor answers for: a disk full past the store's reserve keeps
// it in memory alone, and no collector can be reached to take it from there. Once the hand-over's
// patience has passed, one line says that its report waits for the next launch, and it does. Sent
// from memory after that line, the crash log takes its report along, so that the next launch does
// not send it again.
TEST_F(DIZCrashesSendingTest, AHandOverTheStoreDoesNotAnswerIsSaidOnceAndItsReportWaitsUntilItEnds) {
    SmallBlockFileSystem disk(home_.path() / "disk");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    const fs::path service = DIZUtility::dudIzizozDirectoryURL();
    fs::remove_all(service);
    fs::create_directories(service.parent_path());
    fs::create_symlink(disk.path(), service);
    DIZCrashesUtil::resetDirectory();
    const fs::path reserve = service / (std::string(kDIZLogsDatabaseFilename) + ".held-records.reserve");
    const std::string unfinished =
        "The crash log's hand-over to the store has not finished after 60 s; its report is kept for the next "
        "launch unless it finishes in this one: " +
        (service / "crashes" / "721000000").string();
    const auto timesSaid = [&] {
        const auto texts = capture_.texts();
        return std::count(texts.begin(), texts.end(), unfinished);
    };
    // A crash log of many threads, larger than any room the full disk's files have left inside them.
    std::vector<CrashReportBuilder::Thread*> threads;
    for (uint32_t number = 0; number < 64; ++number) {
        std::vector<CrashReportBuilder::Frame*> frames;
        for (uint64_t depth = 0; depth < 16; ++depth) frames.push_back(builder_.frame(0x100000 + depth * 8));
        threads.push_back(builder_.thread(number, number == 0, frames));
    }
    builder_.setThreads(threads);
    storeReport("721000000", 0x10);
    DIZDudIzizoz::setNetworkRequestsAllowed(false);
    startAndProcess([&] {
        ASSERT_TRUE(eventually([&] { return fs::exists(reserve); }));
        fs::remove(reserve);
        disk.fillLeaving(0);
    });
    ASSERT_TRUE(
        saidIn(capture_, "it is kept in memory and lost if the process ends before the store takes it"))
        << testing::PrintToString(capture_.texts());
    ASSERT_EQ(crashFileNames(), std::vector<std::string>{"721000000"}) << "the crash log is not settled";
    clock_->advance(DIZCrashes::kReportHandOverPatience - 1);
    settle();
    EXPECT_EQ(timesSaid(), 0) << "not before its time";
    clock_->advance(1);
    settle();
    EXPECT_EQ(timesSaid(), 1);
    clock_->advance(DIZCrashes::kReportHandOverPatience);
    settle();
    EXPECT_EQ(timesSaid(), 1) << "said once";
    EXPECT_EQ(crashFileNames(), std::vector<std::string>{"721000000"});

    DIZDudIzizoz::setNetworkRequestsAllowed(true);
    EXPECT_TRUE(eventually([&] {
        clock_->advance(1);
        settle();
        return !appleErrorLogs(server_.received()).empty() && crashFileNames().empty();
    })) << "sent from memory, and its report gone with it";
    endThisRun();
    fs::remove(disk.path() / "filler");

    startAndProcess();
    for (int flush = 0; flush < 3; ++flush) clock_->advance(1);
    settle();
    EXPECT_EQ(appleErrorLogs(server_.received()).size(), 1u) << "the crash once";
    EXPECT_TRUE(crashFileNames().empty());
    EXPECT_EQ(timesSaid(), 1);
}

TEST_F(DIZCrashesSendingTest, AWrapperKeepsOnlyTheReportsItNames) {
    storeReport("721000000", 0x10);
    storeReport("721000001", 0x20);
    DIZWrapperCrashesHelper::setAutomaticProcessing(false);
    DIZDudIzizoz::setNetworkRequestsAllowed(false);
    startAndProcess();
    EXPECT_FALSE(DIZWrapperCrashesHelper::automaticProcessing());
    const auto held = DIZWrapperCrashesHelper::unprocessedCrashReports();
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(crashFileNames().size(), 2u) << "nothing sent while automatic processing is off";
    EXPECT_TRUE(storedLogs().empty());

    EXPECT_FALSE(DIZWrapperCrashesHelper::sendCrashReportsOrAwaitUserConfirmationForFilteredIds(
        {*held[1]->incidentIdentifier()}));
    EXPECT_EQ(crashFileNames(), std::vector<std::string>{"721000001"}) << "the other one is deleted";
    ASSERT_EQ(DIZWrapperCrashesHelper::unprocessedCrashReports().size(), 1u);
    EXPECT_TRUE(capture_.contains(
        "Automatic crash processing is disabled and \"AlwaysSend\" is false. Awaiting user confirmation."));
    DIZCrashes::notifyWithUserConfirmation(DIZUserConfirmationSend);
    settle();
    EXPECT_TRUE(crashFileNames().empty());
    EXPECT_EQ(storedLogs(), std::vector<std::string>{"Crashes|2"});
}

TEST_F(DIZCrashesSendingTest, HandledErrorsAreNormalLogsOfAnEnabledService) {
    const Error failure("com.quorvane.errors", 7, "failed",
                        Value(Dictionary{{"reason", Value("disk full")}}));
    EXPECT_FALSE(DIZCrashes::trackError(failure, std::nullopt, {})) << "not started";

    DIZDudIzizoz::setNetworkRequestsAllowed(false);
    DIZDudIzizoz::start(kSecret, {&DIZCrashes::classObject()});
    const auto errorId = DIZCrashes::trackError(failure, Dictionary{{"k", Value("v")}},
                                                {DIZErrorAttachmentLog::attachmentWithText("note", "n.txt")});
    ASSERT_TRUE(errorId);
    EXPECT_TRUE(UUID::fromString(*errorId));
    settle();
    EXPECT_EQ(storedLogs(), (std::vector<std::string>{"Crashes|1", "Crashes|1"}));

    const auto report = DIZWrapperCrashesHelper::buildHandledErrorReportWithErrorID(*errorId);
    EXPECT_EQ(report->incidentIdentifier(), errorId);
    EXPECT_EQ(report->appStartTime(), DIZCrashes::sharedInstance()->appStartTime());
    EXPECT_EQ(report->appProcessIdentifier(), 0u);
    EXPECT_TRUE(report->device());

    DIZCrashes::sharedInstance()->setEnabled(false);
    EXPECT_FALSE(DIZCrashes::trackException(std::make_shared<DIZExceptionModel>(), std::nullopt, {}));
}

TEST_F(DIZCrashesSendingTest, ACrashOfTheLastRunIsSentAsAFatalAppleError) {
    size_t requests = 0;
    for (const auto& kind : kCrashKinds) {
        SCOPED_TRACE(kind.mode);
        const auto crashed = runCrashesChild(home_.path(), kind.mode);
        ASSERT_TRUE(crashed && WIFSIGNALED(*crashed));
        // This process is the next run, in the same home.
        startAndProcess();
        EXPECT_TRUE(crashFileNames().empty());
        const auto logs = sentCrashLogs(++requests);
        ASSERT_EQ(logs.size(), requests);
        expectCrashLogOf(kind, logs.back());
        endThisRun();
    }
}

// Threads of the last run that faulted at one and the same moment, in either handler mode: the next
// run sends one crash log of them.
TEST_F(DIZCrashesSendingTest, ThreadsFaultingAtOnceLeaveTheNextRunOneCrashLog) {
    constexpr CrashKind kFault = kCrashKinds[0];
    size_t requests = 0;
    for (const char* mode : {"mach", "bsd"}) {
        for (int threads : {2, 5, 8, 16, 32}) {
            SCOPED_TRACE(testing::Message() << mode << ", " << threads << " threads");
            const auto crashed = runCrashesChild(
                home_.path(), std::string("together:") + mode + ":" + std::to_string(threads));
            ASSERT_TRUE(crashed && WIFSIGNALED(*crashed) && WTERMSIG(*crashed) == SIGSEGV);
            startAndProcess();
            EXPECT_TRUE(crashFileNames().empty());
            const auto logs = sentCrashLogs(++requests);
            ASSERT_EQ(logs.size(), requests) << "one crash log more";
            expectCrashLogOf(kFault, logs.back());
            endThisRun();
        }
    }
}

// Threads faulting at one and the same moment, in either handler mode, 10 runs of each count: every
// run's report, taken in as the next launch's pending report, is sent as one crash log holding every
// thread. The crashing program is the reporter's own helper, smaller than a client; the test above
// crashes a client with the service itself once per count.
class DIZCrashesThreadsFaultingAtOnce : public DIZCrashesSendingTest,
                                        public testing::WithParamInterface<std::tuple<const char*, int>> {};

TEST_P(DIZCrashesThreadsFaultingAtOnce, EachOfTenRunsLeavesTheNextLaunchOneCrashLogWithEveryThread) {
    const auto [mode, faulting] = GetParam();
    constexpr int kWorkers = 2;
    const fs::path pending =
        DZCrashReporter::initWithConfiguration(DZCrashReporterConfig::defaultConfiguration())
            ->crashReportPath();
    size_t requests = 0;
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE(testing::Message() << "run " << run);
        CrashChild child(std::string("next-launch-") + mode + "-" + std::to_string(faulting));
        ASSERT_TRUE(
            endedBySignal(child.run(mode, kWorkers, "together:" + std::to_string(faulting) + ":0"), SIGSEGV));
        fs::create_directories(pending.parent_path());
        fs::copy_file(child.reportPath(), pending, fs::copy_options::overwrite_existing);
        startAndProcess();
        EXPECT_TRUE(crashFileNames().empty());
        const auto logs = sentCrashLogs(++requests);
        ASSERT_EQ(logs.size(), requests) << "one crash log more";
        expectCrashLogOf(kCrashKinds[0], logs.back());
        EXPECT_EQ(logs.back()["properties"]["truncatedCrashReport"], Value()) << "a whole report";
        const auto* threads = logs.back()["threads"].asArray();
        ASSERT_NE(threads, nullptr);
        EXPECT_EQ(threads->size(), helperOwnThreads(mode) + kWorkers + static_cast<size_t>(faulting));
        endThisRun();
    }
}

INSTANTIATE_TEST_SUITE_P(ModesAndThreads, DIZCrashesThreadsFaultingAtOnce,
                         testing::Combine(testing::Values("bsd", "mach"), testing::Values(2, 5, 8, 16, 32)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param));
                         });

namespace {
fs::path pendingReportPath() {
    return DZCrashReporter::initWithConfiguration(DZCrashReporterConfig::defaultConfiguration())
        ->crashReportPath();
}

std::vector<fs::path> setAsideReports() {
    return setAsideBeside(pendingReportPath());
}

void writeFile(const fs::path& path, const Data& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
}  // namespace

// A pending report cut at any byte, over one real report of a crashed child: cut after its signal,
// the next run sends what reads of it (the signal, the threads written whole), marked as cut, with a
// line that says so; cut before, it keeps the file aside and says where. Nothing is deleted unsaid,
// and a cut between two whole fields is as much a cut as one inside a field: at the end of every
// field but the threads and images, and of the first and last of those (the cut at every byte is the
// decoder's test).
TEST_F(DIZCrashesSendingTest, APendingReportCutAnywhereIsSentMarkedAsCutOrKeptAside) {
    const auto crashed = runCrashesChild(home_.path(), "nullPointer");
    ASSERT_TRUE(crashed && WIFSIGNALED(*crashed));
    const Data whole = FileLocations::readFile(pendingReportPath()).value_or(Data{});
    const auto ends = topLevelFieldEnds(whole);
    const auto signal =
        std::find_if(ends.begin(), ends.end(), [](const auto& end) { return end.first == 6; });
    ASSERT_NE(signal, ends.end());
    const size_t signalEnd = signal->second;
    size_t middle = (signalEnd + whole.size()) / 2;
    if (std::any_of(ends.begin(), ends.end(), [&](const auto& end) { return end.second == middle; }))
        ++middle;
    std::vector<size_t> cuts = {0, 1, 8, 9, signalEnd - 1, middle, whole.size() - 1};
    for (size_t i = 0; i + 1 < ends.size(); ++i) {
        const uint32_t field = ends[i].first;
        const bool repeated = field == 3 || field == 4;
        if (!repeated || ends[i - 1].first != field || ends[i + 1].first != field)
            cuts.push_back(ends[i].second);
    }
    size_t requests = 0;
    for (const size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        const Data prefix(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut));
        writeFile(pendingReportPath(), prefix);
        startAndProcess();
        if (cut >= signalEnd) {
            const auto logs = sentCrashLogs(++requests);
            ASSERT_EQ(logs.size(), requests);
            EXPECT_EQ(logs.back()["osExceptionType"], Value("SIGSEGV"));
            EXPECT_EQ(logs.back()["properties"]["truncatedCrashReport"], Value("true"));
            EXPECT_TRUE(saidIn(capture_, "was cut short; what reads of it is sent."));
            EXPECT_TRUE(setAsideReports().empty());
        } else {
            const auto aside = setAsideReports();
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(FileLocations::readFile(aside[0]).value_or(Data{'x'}), prefix);
            EXPECT_TRUE(
                capture_.contains("Couldn't parse crash report: Could not decode truncated crash log; it is "
                                  "kept aside as " +
                                  aside[0].string() + "."));
            fs::remove(aside[0]);
        }
        EXPECT_FALSE(fs::exists(pendingReportPath()));
        EXPECT_TRUE(crashFileNames().empty());

        DIZCrashes::resetSharedInstance();
        resetAllForTesting();
        RunLoop::runUntilIdle();
        DIZCrashesUtil::resetDirectory();
        DIZDudIzizoz::setLogUrl(server_.url());
        // Every cut is of one crash, which a store that took it takes as stored: each cut meets a
        // store of its own, as a store set aside since would be.
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove(DIZUtility::dudIzizozDirectoryURL() /
                       (std::string(kDIZLogsDatabaseFilename) + suffix));
    }
}

// Launch after launch that finds a report that does not read sets one more aside: the newest
// kMaxSetAsideCrashReports stay, the oldest (by the second in the name, then its suffix, as numbers)
// go, each with a line. A directory set aside may hold a user's files: it is neither counted nor
// deleted.
TEST_F(DIZCrashesSendingTest, ReportsSetAsideAreBoundedByDeletingTheOldestWithALineEach) {
    const std::string pending = pendingReportPath().string();
    fs::create_directories(pendingReportPath().parent_path());
    fs::create_directories(pending + ".corrupt-50");
    const std::vector<std::string> earlier = {"99",  "100", "100-2", "100-10", "101",
                                              "102", "103", "104",   "105",    "106"};
    ASSERT_EQ(earlier.size(), DIZCrashes::kMaxSetAsideCrashReports);
    for (const auto& name : earlier) writeFile(pending + ".corrupt-" + name, Data{'x'});
    for (const std::string oldest : {"99", "100", "100-2"}) {
        SCOPED_TRACE("the oldest is " + oldest);
        writeFile(pendingReportPath(), Data{});
        startAndProcess();
        EXPECT_FALSE(fs::exists(pending + ".corrupt-" + oldest));
        EXPECT_TRUE(capture_.contains(std::to_string(DIZCrashes::kMaxSetAsideCrashReports + 1) +
                                      " crash reports are kept aside; the oldest, " + pending + ".corrupt-" +
                                      oldest + ", is deleted to keep the newest 10."));
        EXPECT_EQ(setAsideReports().size(), DIZCrashes::kMaxSetAsideCrashReports + 1) << "and the directory";
        EXPECT_TRUE(fs::is_directory(pending + ".corrupt-50"));
        endThisRun();
    }
    EXPECT_TRUE(fs::exists(pending + ".corrupt-100-10"));
}

// A crash on a full disk leaves a report of no bytes, and on a disk with a little room one cut short:
// the next run keeps the empty one aside and says so, and sends what reads of the cut one.
TEST_F(DIZCrashesSendingTest, AReportWrittenOnAFullDiskIsKeptAsideOrSentAsCut) {
    const fs::path caches = FileLocations::cachesDirectory();
    fs::create_directories(caches.parent_path());
    SmallBlockFileSystem disk(home_.path() / "disk");
    if (!disk.unavailable.empty()) GTEST_SKIP() << disk.unavailable;
    fs::remove_all(caches);
    fs::create_symlink(disk.path(), caches);
    size_t requests = 0;
    for (const int freeBlocks : {0, 6}) {
        SCOPED_TRACE(std::to_string(freeBlocks) + " blocks free");
        // The reporter's directory is there already: a full disk has no block for it.
        fs::create_directories(pendingReportPath().parent_path() / "queued_reports");
        disk.fillLeaving(freeBlocks);
        const auto crashed = runCrashesChild(home_.path(), "nullPointer");
        ASSERT_TRUE(crashed && WIFSIGNALED(*crashed) && WTERMSIG(*crashed) == SIGSEGV);
        const Data written = FileLocations::readFile(pendingReportPath()).value_or(Data{'x'});
        SCOPED_TRACE(std::to_string(written.size()) + " bytes written");
        fs::remove(disk.path() / "filler");
        startAndProcess();
        if (freeBlocks == 0) {
            EXPECT_TRUE(written.empty());
            const auto aside = setAsideReports();
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(
                capture_.contains("Couldn't parse crash report: Could not decode truncated crash log; it is "
                                  "kept aside as " +
                                  aside[0].string() + "."));
        } else {
            ASSERT_GT(fieldEnd(written, 6), 0u) << "the signal was written";
            ++requests;
            EXPECT_TRUE(eventually([&] {
                clock_->advance(1);
                settle();
                return appleErrorLogs(server_.received()).size() == requests;
            }));
            const auto logs = appleErrorLogs(server_.received());
            ASSERT_EQ(logs.size(), requests);
            EXPECT_EQ(logs.back()["osExceptionType"], Value("SIGSEGV"));
            EXPECT_EQ(logs.back()["properties"]["truncatedCrashReport"], Value("true"));
        }
        EXPECT_FALSE(fs::exists(pendingReportPath()));

        DIZCrashes::resetSharedInstance();
        resetAllForTesting();
        RunLoop::runUntilIdle();
        DIZCrashesUtil::resetDirectory();
        DIZDudIzizoz::setLogUrl(server_.url());
    }
    fs::remove(caches);
}

// What a run of the helper program printed and how it ended (a status as waitpid gives it).
struct HelperRun {
    int status;
    std::map<std::string, std::string> printed;  // "sessionId" and "userId"
};

// Runs the helper program in this test's home, sending to `logUrl`. Through the shell, which execs
// it, so that the status is the helper's own, a crash's signal included.
HelperRun runHelper(const std::string& arguments, const std::string& logUrl,
                    const std::string& environment = "") {
    const std::string command = environment + " QUORVANE_LOG_URL='" + logUrl +
                                "' exec '" DIZ_CRASHES_HELPER "' " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {-1, {}};
    HelperRun run{0, {}};
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        const auto space = text.find(' ');
        if (space != std::string::npos) run.printed[text.substr(0, space)] = text.substr(space + 1);
    }
    run.status = pclose(pipe);
    return run;
}

// One process crashes in the services' default mode; the next one, started in the same home, sends
// its crash to the collector with the session and user of the process that crashed.
TEST_F(DIZCrashesSendingTest, TheNextRunSendsTheCrashWithTheSessionAndUserOfTheRunThatCrashed) {
    size_t seen = 0;
    for (const auto& kind : kCrashKinds) {
        SCOPED_TRACE(kind.mode);
        const HelperRun crashed = runHelper(std::string(kind.mode) + " c:first-run", server_.url());
        ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == kind.signal) << crashed.status;
        ASSERT_FALSE(crashed.printed.at("sessionId").empty());
        EXPECT_EQ(crashed.printed.at("userId"), "c:first-run");
        EXPECT_EQ(server_.received().size(), seen) << "the crashed run never sent";

        const HelperRun next = runHelper("advance c:next-run 6", server_.url());
        ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.status;
        EXPECT_NE(next.printed.at("sessionId"), crashed.printed.at("sessionId"));

        const auto requests = server_.received();
        std::vector<std::vector<Value>> crashLogs = appleErrorLogsByRequest(requests, seen);
        std::erase_if(crashLogs, [](const auto& logs) { return logs.empty(); });
        ASSERT_EQ(crashLogs.size(), 1u) << "one request";
        ASSERT_EQ(crashLogs.front().size(), 1u) << "one crash log";
        const Value& log = crashLogs.front().front();
        expectCrashLogOf(kind, log);
        EXPECT_EQ(log["sid"], Value(crashed.printed.at("sessionId")));
        EXPECT_EQ(log["userId"], Value("c:first-run"));

        EXPECT_TRUE(crashFileNames().empty());
        EXPECT_EQ(sqlite_test::column(DIZUtility::dudIzizozDirectoryURL() / kDIZLogsDatabaseFilename,
                                      "SELECT COUNT(*) FROM logs"),
                  std::vector<std::string>{"0"})
            << "nothing pending";
        seen = requests.size();
    }
}

// A run hands the crash of the run before it over (its crash log, then an attachment) and is killed
// before the report went: before the attachment was stored, or after. The next run finds the report
// waiting and stores what is not stored yet: the crash and its attachment arrive once each.
TEST_F(DIZCrashesSendingTest, ACrashAndItsAttachmentArriveOnceWhereverTheRunHandingThemOverEnded) {
    for (const char* moment : {"beforeAttachmentStored", "attachmentStored"}) {
        SCOPED_TRACE(moment);
        const size_t seen = server_.received().size();
        const HelperRun crashed = runHelper("nullPointer c:crashed", server_.url());
        ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == SIGSEGV) << crashed.status;
        const std::string attaching = "DIZ_HELPER_ATTACHMENT='last lines'";
        const HelperRun handing =
            runHelper("advance c:handing 6", server_.url(), attaching + " DIZ_HELPER_END_AT=" + moment);
        ASSERT_TRUE(WIFSIGNALED(handing.status) && WTERMSIG(handing.status) == SIGKILL) << handing.status;
        EXPECT_EQ(crashFileNames().size(), 1u) << "the report, not removed yet";

        const HelperRun next = runHelper("advance c:next 6", server_.url(), attaching);
        ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.status;
        EXPECT_EQ(crashLogsAndAttachmentsIn(server_.received(), seen),
                  (std::multiset<std::string>{"appleError", "errorAttachment attached.txt"}));
        EXPECT_TRUE(crashFileNames().empty());
    }
}

// A crash loop: two runs crash one after the other, and a third sends both. Their clocks stand at
// one and the same earlier moment, so no time tells the runs apart, as when both start and crash
// within one second: each crash still gets the session and user of the run that had it.
TEST_F(DIZCrashesSendingTest, EachCrashOfACrashLoopHasTheSessionAndUserOfItsOwnRun) {
    const std::string sameMoment =
        "DIZ_HELPER_WALL_TIME=" + std::to_string(static_cast<long long>(time(nullptr)) - 100);
    const HelperRun first = runHelper("nullPointer c:first", server_.url(), sameMoment);
    ASSERT_TRUE(WIFSIGNALED(first.status)) << first.status;
    const HelperRun second = runHelper("nullPointer c:second", server_.url(), sameMoment);
    ASSERT_TRUE(WIFSIGNALED(second.status)) << second.status;
    ASSERT_NE(first.printed.at("sessionId"), second.printed.at("sessionId"));

    const HelperRun sender = runHelper("advance c:sender 6", server_.url());
    ASSERT_TRUE(WIFEXITED(sender.status) && WEXITSTATUS(sender.status) == 0) << sender.status;
    std::set<std::pair<std::string, std::string>> attributed;
    for (const auto& logs : appleErrorLogsByRequest(server_.received(), 0)) {
        for (const auto& log : logs) attributed.insert({log["sid"].stringOr(""), log["userId"].stringOr("")});
    }
    EXPECT_EQ(attributed,
              (std::set<std::pair<std::string, std::string>>{{first.printed.at("sessionId"), "c:first"},
                                                             {second.printed.at("sessionId"), "c:second"}}));
    EXPECT_TRUE(crashFileNames().empty());
}

}  // namespace
