#pragma once
// The persistent queue behind the channel units: logs are saved under their unit's group id and
// priority, loaded in batches to send, and deleted by batch once sent or by group when a unit
// drops its data.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class DIZAbstractLog;

// A flag of `saveLog`: the log is replayed from a file that an earlier process may have stored it
// from and ended before it could empty. Such a log is stored once, known by its group and text.
inline constexpr uint64_t kDIZFlagsReplayed = uint64_t{1} << 32;

// The loaded logs (possibly none) and their batch id (none when no log was loaded).
using DIZLoadDataCompletionHandler = std::function<void(
    const std::vector<std::shared_ptr<DIZAbstractLog>>& logs, const std::optional<std::string>& batchId)>;

class DIZStorage {
  public:
    virtual ~DIZStorage() = default;

    // `flags` carries the priority in its low 8 bits. True when the log was stored. `settled` runs
    // once the log's fate is known: whether it is on the disk (in the file, or kept beside it while
    // the file is busy) or was sent from memory, or was refused; for a log that only memory could
    // keep, that comes after this returns.
    virtual bool saveLog(const std::shared_ptr<DIZAbstractLog>& log, const std::string& groupId,
                         uint64_t flags, std::function<void(bool stored)> settled = nullptr) = 0;
    // As saveLog, for a log that must be stored once whatever runs hand it over: one of the group
    // known by `identity` that this or an earlier run stored is taken as stored, and not stored again.
    // The note of it goes in the transaction that stores the log, and with the file if it is set aside.
    virtual bool saveLogOnce(const std::shared_ptr<DIZAbstractLog>& log, const std::string& groupId,
                             uint64_t flags, const std::string& identity,
                             std::function<void(bool stored)> settled = nullptr) = 0;
    virtual uint64_t countLogs() = 0;
    // The group's logs, which are deleted; its pending batches are forgotten.
    virtual std::vector<std::shared_ptr<DIZAbstractLog>> deleteLogsWithGroupId(
        const std::string& groupId) = 0;
    virtual void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) = 0;
    // Hands at most `limit` logs of the group that are in no pending batch and whose target key is not
    // excluded to `completionHandler` before returning; true when more such logs remain.
    virtual bool loadLogsWithGroupId(const std::string& groupId, uint64_t limit,
                                     const std::vector<std::string>& excludedTargetKeys,
                                     const DIZLoadDataCompletionHandler& completionHandler) = 0;
    virtual void setMaxStorageSize(int64_t sizeInBytes,
                                   const std::function<void(bool)>& completionHandler) = 0;
    // Before the process ends: leaves the store quick to open at the next start, where that costs
    // little now. False when it failed; a store without anything of the kind does nothing.
    virtual bool writeBackLongLog() { return true; }
    // Logs accepted that only memory holds (no file could keep them) or that were lost already and
    // not said yet: what the process loses if it ends before writeBackLongLog runs. Read from any
    // thread, as an exit that cannot wait for the store's queue any longer reads it.
    virtual size_t logsOnlyInMemory() const { return 0; }
};
