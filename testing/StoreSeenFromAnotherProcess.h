#pragma once
// What another process sees of a store in write-ahead-log mode while this one writes it: the locks
// on the log's index (the writer's byte, and the byte every connection holds shared for as long as
// it has the index open; a connection that finds that one free takes the index for abandoned and
// cuts it short), then what sqlite's own file system reads of the database.
// The other process is this test binary once more, running only `childTest`, a test that calls
// `reportStoreToParent()` first thing.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/ChildProcess.h"

namespace store_seen {

constexpr off_t kWriteLockByte = 120;
constexpr off_t kOpenIndexLockByte = 128;

inline const char* lockName(short type) {
    switch (type) {
        case F_RDLCK:
            return "read-locked";
        case F_WRLCK:
            return "write-locked";
        case F_UNLCK:
            return "unlocked";
        default:
            return "unreadable";
    }
}

// The lock another process holds on one byte of a file.
inline const char* lockHeldOn(const std::string& path, off_t byte) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "no file";
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = byte;
    query.l_len = 1;
    const int result = ::fcntl(fd, F_GETLK, &query);
    ::close(fd);
    return result == 0 ? lockName(query.l_type) : "unreadable";
}

inline std::string integrityOf(const std::string& database) {
    sqlite3* db = nullptr;
    std::string answer = "cannot open";
    if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 60000);
        sqlite3_stmt* statement = nullptr;
        answer = "cannot read";
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            answer = text ? reinterpret_cast<const char*>(text) : "";
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return answer;
}

// What a writer in the middle of a transaction shows another process, as sqlite's own file system
// leaves it.
inline std::string asWhileWriting() {
    return "write lock: write-locked, open-index lock: read-locked, integrity: ok";
}

constexpr const char* kDatabaseVariable = "QUORVANE_SEEN_STORE";
constexpr const char* kResultVariable = "QUORVANE_SEEN_STORE_RESULT";

// The child's part: false when this process is no such child (the test then skips).
inline bool reportStoreToParent() {
    const char* database = std::getenv(kDatabaseVariable);
    const char* result = std::getenv(kResultVariable);
    if (!database || !result) return false;
    const std::string index = std::string(database) + "-shm";
    // The locks are read before sqlite opens the file in this process: a process never sees its own.
    std::string seen = std::string("write lock: ") + lockHeldOn(index, kWriteLockByte) +
                       ", open-index lock: " + lockHeldOn(index, kOpenIndexLockByte);
    seen += ", integrity: " + integrityOf(database);
    std::ofstream(result) << seen;
    return true;
}

// The parent's part: what the child saw, or why it saw nothing.
inline std::string seeFromAnotherProcess(const std::string& childTest,
                                         const std::filesystem::path& database) {
    const std::filesystem::path result = database.string() + ".seen";
    std::filesystem::remove(result);
    const pid_t child = spawnThisTestBinary(
        childTest, {.environment = {std::string(kDatabaseVariable) + "=" + database.string(),
                                    std::string(kResultVariable) + "=" + result.string()},
                    .quiet = true});
    if (child <= 0) return "no child process";
    const auto status = waitForChild(child);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return "the child process failed";
    std::ifstream in(result);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(result);
    return text.str();
}

}  // namespace store_seen
