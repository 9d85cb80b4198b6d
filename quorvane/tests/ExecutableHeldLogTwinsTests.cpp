// The real agent's log store, where logs kept beside it while another program held it are twins of
// logs it stored: each is a log of its own and reaches a collector on 127.0.0.1 once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "DudIzizoz/Internals/Storage/tests/SQLiteTestSupport.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "platform/foundation/Base64.h"
#include "platform/foundation/HeldRecords.h"
#include "platform/foundation/testing/TestHome.h"
#include "platform/network/testing/LocalHttpServer.h"
#include "quorvane/AgentBundle.h"
#include "quorvane/tests/ExecutableStoresSupport.h"

namespace {

namespace fs = std::filesystem;
using executable_stores::AgentRun;
using executable_stores::Collector;
using executable_stores::cycledLogs;
using executable_stores::heldRecordLineOf;
using executable_stores::presses;
using executable_stores::runAgent;

// Each log the store holds gets a twin among the records beside it, with the same group, content and
// priority, as a launch that logged it again while another program held the file for writing would
// have kept it; the rows stay as they are, and no note says anything of the twins. How many twins.
size_t twinStoredLogsAsHeldRecords(const fs::path& logs) {
    sqlite3* db = sqlite_test::open(logs);
    if (!db) return 0;
    std::vector<std::string> lines;
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db, "SELECT groupId, log, targetToken, targetKey, priority FROM logs ORDER BY id", -1,
                       &rows, nullptr);
    while (rows && sqlite3_step(rows) == SQLITE_ROW) lines.push_back(heldRecordLineOf(rows));
    sqlite3_finalize(rows);
    sqlite3_close(db);
    HeldRecords records(logs.string() + ".held-records", 8 << 20);
    records.takeUp();
    for (const auto& line : lines)
        if (records.append(line) == 0) return 0;
    return lines.size();
}

}  // namespace

// A launch whose collector cannot be reached stores the logs of three presses; each gets a twin kept
// beside the store. The next launch delivers every earlier "cycled" log twice, once as itself and
// once as its twin, and its own once; the launch after sends none of them again.
TEST(ExecutableHeldLogTwins, ATwinKeptBesideAStoredLogIsDeliveredAsALogOfItsOwn) {
    TestHome home{agentBundle()};
    const fs::path logs = DIZUtility::dudIzizozDirectoryURL() / "Logs.sqlite";
    ClosedLocalPort closed;
    const AgentRun first =
        runAgent({"QUORVANE_LOG_URL=" + closed.url(), "QUORVANE_MEASUREMENT_URL=" + closed.url()}, presses(3),
                 home.path());
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_GE(twinStoredLogsAsHeldRecords(logs), 3u);

    Collector collector;
    const AgentRun second = runAgent(collector.environment(), presses(3, R"({"advance": 20})"), home.path());
    EXPECT_EQ(second.status, 0) << second.err;
    auto delivered = cycledLogs(collector.server);
    std::map<int, int> idsDeliveredSoOften;
    for (const auto& [id, times] : delivered) ++idsDeliveredSoOften[times];
    EXPECT_EQ(idsDeliveredSoOften, (std::map<int, int>{{1, 3}, {2, 3}})) << "three twinned, three new";

    const AgentRun third = runAgent(collector.environment(), presses(0, R"({"advance": 20})"), home.path());
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(cycledLogs(collector.server), delivered);
}
