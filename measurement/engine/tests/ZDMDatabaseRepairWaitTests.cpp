// A damaged database whose repair the disk does not let happen yet: the start waits on the clock, as
// for a file another program holds, and what is logged meanwhile is written once the repair is made.
#include <sqlite3.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <thread>

#include "measurement/engine/tests/WritePathFixture.h"
#include "measurement/foundation/ZDMDatabase.h"
#include "measurement/foundation/ZDMEvent.h"

namespace fs = std::filesystem;

namespace {

int64_t number(const std::string& text) {
    int64_t value = -1;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The engine's database made as the engine makes it, with `queued` bundles, one leaf in the middle
// of the queue overwritten.
void makeDamagedDatabase(const std::string& file, int queued) {
    std::thread([] {
        Error error;
        EXPECT_TRUE(ZDMDatabase::initWithDatabaseName(ZDMMeasurement::kDatabaseName, nullptr, &error))
            << error.description;
    }).join();
    RawFile raw(file);
    raw.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(queued) +
             ") INSERT INTO queue (data, bundle_end_timestamp) SELECT randomblob(100), i FROM n");
    raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    const auto leaves = raw.rows(
        "SELECT pageno || '|' || ncell FROM dbstat WHERE name = 'queue' AND pagetype = 'leaf' ORDER BY path");
    EXPECT_GE(leaves.size(), 3u);
    const std::string middle = leaves.at(leaves.size() / 2);
    const int64_t pageSize = number(raw.rows("PRAGMA page_size").at(0));
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp((number(middle.substr(0, middle.find('|'))) - 1) * pageSize);
    const std::string garbage(static_cast<size_t>(pageSize), '\xAB');
    out.write(garbage.data(), pageSize);
    EXPECT_TRUE(out.good());
}

}  // namespace

// The copy of a damaged database cannot be made while something stands at its path: the start is
// tried again on the clock, not given up for the run, and the event logged meanwhile is kept. Once
// the path is free, the next try repairs the file, every bundle that reads is kept, and the event
// is written.
TEST_F(WritePath, ARepairTheDiskRefusesIsTriedAgainOnTheClockAndWhatIsLoggedMeanwhileIsWritten) {
    makeDamagedDatabase(databasePath(), 300);
    const fs::path inTheWay = databasePath() + ".salvaging";
    fs::create_directories(inTheWay / "held");

    const auto engine = makeEngine(kEngineTestAppID);
    drain(*engine);
    const auto waiting = [&] {
        bool answer = false;
        onWorkerQueue(*engine, [&] { answer = engine->isWaitingForDatabase(); });
        return answer;
    };
    ASSERT_TRUE(waiting());
    EXPECT_TRUE(engine->isEnabled());
    handle(*engine, ZDMEvent::initWithOrigin("app", true, "meanwhile", Clock::shared()->now(), 0, {}));
    clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
    drain(*engine);
    EXPECT_TRUE(waiting()) << "still in the way";

    fs::remove_all(inTheWay);
    clock_->advance(ZDMMeasurement::kBusyRetrySeconds);
    drain(*engine);
    EXPECT_FALSE(waiting());
    EXPECT_TRUE(engine->isEnabled());
    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(databasePath()).parent_path()))
        aside += entry.path().string().starts_with(databasePath() + ".corrupt-") &&
                 !entry.path().string().ends_with("-wal") && !entry.path().string().ends_with("-shm");
    EXPECT_EQ(aside, 1u);
    EXPECT_FALSE(fs::exists(inTheWay));
    size_t written = 0;
    for (const auto& row : rows()) written += row.name == "meanwhile";
    EXPECT_EQ(written, 1u);
}
