#pragma once
// Another program holding a store while a test works on it, for as long as the test says: its write
// lock (a transaction begun EXCLUSIVE, in exclusive locking mode when it keeps readers out too), or a
// read snapshot while a third connection of that program
// checkpoints the file (which keeps every writer out until the snapshot ends) and then vacuums it.
// The holder is this test binary once more, running only `childTest`, a test that calls
// `holdStoreForParent()` first thing. It gives the store up when released, or after two minutes.
// A holder that does not end well (its hold failed, its test failed, a signal, a sanitizer's exit
// code) fails the test that made it, at the line that made it, whether or not the test asks.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <utility>

#include "testing/ChildProcess.h"
#include "testing/Eventually.h"

namespace store_held {

enum class Hold {
    WriteLock,
    SnapshotWhileCheckpointing,
    // An exclusive transaction of a connection in exclusive locking mode: not even a read gets in.
    ReadersKeptOut,
};

constexpr const char* kDatabaseVariable = "QUORVANE_HELD_STORE";
constexpr const char* kControlVariable = "QUORVANE_HELD_STORE_CONTROL";
constexpr const char* kModeVariable = "QUORVANE_HELD_STORE_MODE";

inline bool present(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

// The child's side: waits, while holding, until the parent releases it (or two minutes passed).
struct Waiting {
    std::filesystem::path control;
    sqlite3* snapshot = nullptr;
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + std::chrono::minutes(2);

    void announce() const { std::ofstream(control / "held") << "held"; }
    bool released() const {
        return present(control / "release") || std::chrono::steady_clock::now() > deadline;
    }
    void waitForRelease() const {
        while (!released()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};

inline sqlite3* openForHolding(const char* database) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(database, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

inline bool run(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The checkpointer's busy handler runs while it holds the file's writer lock and waits for the
// snapshot: the hold is announced there, and the snapshot ends once the parent releases it.
inline int waitWhileCheckpointing(void* context, int calls) {
    auto* waiting = static_cast<Waiting*>(context);
    if (calls == 0) waiting->announce();
    if (waiting->snapshot && waiting->released()) {
        run(waiting->snapshot, "ROLLBACK");
        sqlite3_close(std::exchange(waiting->snapshot, nullptr));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::chrono::steady_clock::now() < waiting->deadline + std::chrono::seconds(10) ? 1 : 0;
}

// False when this process is no such child (the test then skips).
inline bool holdStoreForParent() {
    const char* database = std::getenv(kDatabaseVariable);
    const char* control = std::getenv(kControlVariable);
    const char* mode = std::getenv(kModeVariable);
    if (!database || !control || !mode) return false;
    Waiting waiting{control};
    sqlite3* holder = openForHolding(database);
    if (!holder) std::exit(3);
    sqlite3_busy_timeout(holder, 60000);
    if (std::string(mode) == "write" || std::string(mode) == "readers") {
        if (std::string(mode) == "readers" && !run(holder, "PRAGMA locking_mode = EXCLUSIVE")) std::exit(8);
        if (!run(holder, "BEGIN EXCLUSIVE")) std::exit(4);
        waiting.announce();
        waiting.waitForRelease();
        run(holder, "COMMIT");
    } else {
        waiting.snapshot = openForHolding(database);
        if (!waiting.snapshot || !run(waiting.snapshot, "BEGIN") ||
            !run(waiting.snapshot, "SELECT count(*) FROM sqlite_master"))
            std::exit(5);
        // A commit after the snapshot began, so that the checkpoint has to wait for it.
        if (!run(holder, "CREATE TABLE IF NOT EXISTS other_program (x)") ||
            !run(holder, "INSERT INTO other_program VALUES (1)"))
            std::exit(6);
        sqlite3_busy_handler(holder, &waitWhileCheckpointing, &waiting);
        run(holder, "PRAGMA wal_checkpoint(RESTART)");
        sqlite3_busy_timeout(holder, 60000);
        if (!run(holder, "DROP TABLE other_program") || !run(holder, "VACUUM")) std::exit(7);
        if (waiting.snapshot) sqlite3_close(waiting.snapshot);
    }
    sqlite3_close(holder);
    return true;
}

inline std::string endOf(const std::optional<int>& status) {
    if (!status) return "did not end within its time and was killed";
    if (WIFSIGNALED(*status)) return "was ended by signal " + std::to_string(WTERMSIG(*status));
    return "exited with " + std::to_string(WEXITSTATUS(*status));
}

// The parent's side: the store is held from construction (check `held()`) until release().
class StoreHeldByAnotherProcess {
  public:
    StoreHeldByAnotherProcess(const std::string& childTest, const std::filesystem::path& database, Hold how,
                              std::source_location madeAt = std::source_location::current())
        : database_(database), control_(database.string() + ".holder"), madeAt_(madeAt) {
        std::error_code ignored;
        std::filesystem::remove_all(control_, ignored);
        std::filesystem::create_directories(control_, ignored);
        const char* mode = how == Hold::WriteLock        ? "write"
                           : how == Hold::ReadersKeptOut ? "readers"
                                                         : "snapshot";
        child_ = spawnThisTestBinary(
            childTest, {.environment = {std::string(kDatabaseVariable) + "=" + database.string(),
                                        std::string(kControlVariable) + "=" + control_.string(),
                                        std::string(kModeVariable) + "=" + mode},
                        .quiet = true});
        if (child_ <= 0) fail("could not be started");
        held_ = child_ > 0 && eventually([&] { return present(control_ / "held") || childEnded(); }) &&
                present(control_ / "held");
    }
    ~StoreHeldByAnotherProcess() { release(); }
    StoreHeldByAnotherProcess(const StoreHeldByAnotherProcess&) = delete;
    StoreHeldByAnotherProcess& operator=(const StoreHeldByAnotherProcess&) = delete;

    bool held() const { return held_; }
    // Lets the store go and waits for the holder to end; true when it ended well.
    bool release() {
        if (child_ <= 0) return ended_;
        std::ofstream(control_ / "release") << "release";
        const auto status = status_ ? status_ : waitForChild(child_);
        child_ = -1;
        ended_ = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        std::error_code ignored;
        std::filesystem::remove_all(control_, ignored);
        if (!ended_) fail(endOf(status));
        return ended_;
    }

  private:
    bool childEnded() {
        int status = 0;
        if (::waitpid(child_, &status, WNOHANG) != child_) return false;
        status_ = status;
        return true;
    }
    void fail(const std::string& how) const {
        ADD_FAILURE_AT(madeAt_.file_name(), static_cast<int>(madeAt_.line()))
            << "The program holding " << database_ << " " << how;
    }

    std::filesystem::path database_;
    std::filesystem::path control_;
    std::source_location madeAt_;
    pid_t child_ = -1;
    bool held_ = false;
    bool ended_ = false;
    std::optional<int> status_;
};

}  // namespace store_held
