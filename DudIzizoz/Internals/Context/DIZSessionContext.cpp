/*
 * Keeps a per-process shared history that maps moments and process runs to session ids.
 * Construction loads the stored history and appends an entry for this run, and currentSessionInfo_
 * points at that same entry, so later changes edit it in place. Every query and change takes
 * lock_, and each change persists the whole history through save(). The constructor itself does
 * not save, so a run's entry reaches the store only once setSessionId or the clearing call runs.
 */
#include "DudIzizoz/Internals/Context/DIZSessionContext.h"

#include "DudIzizoz/Internals/Context/DIZHistory.h"
#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "platform/foundation/SharedInstance.h"

namespace {
constexpr const char* kDIZSessionIdHistoryKey = "SessionIdHistory";

constinit SharedInstance<DIZSessionContext> sharedContext;
}  // namespace

std::shared_ptr<DIZSessionContext> DIZSessionContext::sharedInstance() {
    return sharedContext.get();
}

void DIZSessionContext::resetSharedInstance() {
    sharedContext.reset();
}

DIZSessionContext::DIZSessionContext()
    : sessionHistory_(DIZLoadHistory<DIZSessionHistoryInfo>(kDIZSessionIdHistoryKey)) {
    // Counted before this run's entry is added, so a missing or unreadable store logs 0.
    DIZLogDebug(kDIZLogTag, "%tu session(s) in the history.", sessionHistory_.size());
    currentSessionInfo_ = std::make_shared<DIZSessionHistoryInfo>(Date::now(), std::nullopt);
    currentSessionInfo_->setRun(DIZRunIdentity::current());
    sessionHistory_.push_back(currentSessionInfo_);
}

std::optional<std::string> DIZSessionContext::sessionId() const {
    std::lock_guard guard(lock_);
    return currentSessionInfo_->sessionId();
}

void DIZSessionContext::setSessionId(std::optional<std::string> sessionId) {
    std::lock_guard guard(lock_);
    // The history is always either empty or ends with currentSessionInfo_, so this removes this
    // run's entry. After a clear that left nothing, the pop is skipped and the push below puts the
    // entry back alone.
    if (!sessionHistory_.empty()) sessionHistory_.pop_back();
    currentSessionInfo_->setSessionId(std::move(sessionId));
    currentSessionInfo_->setTimestamp(Date::now());
    sessionHistory_.push_back(currentSessionInfo_);
    save();
    DIZLogVerbose(kDIZLogTag, "Stored new session with id:%@ and timestamp: %@.",
                  currentSessionInfo_->sessionId(), currentSessionInfo_->timestamp());
}

std::optional<std::string> DIZSessionContext::sessionIdAt(const Date& date) const {
    std::lock_guard guard(lock_);
    auto entry = DIZEntryBefore(sessionHistory_, date);
    return entry ? entry->sessionId() : std::nullopt;
}

// A crash time is known to the second only, so a run started within the crash's second would
// otherwise answer for the run that crashed.
std::optional<std::string> DIZSessionContext::sessionIdOfEarlierRunAt(const Date& date) const {
    std::lock_guard guard(lock_);
    auto entry = DIZEntryBefore(sessionHistory_, date, currentSessionInfo_);
    return entry ? entry->sessionId() : std::nullopt;
}

// Times alone cannot tell apart two runs that crashed within one second (a crash loop): the run
// that wrote a report says whose session it was.
std::optional<std::string> DIZSessionContext::sessionIdOfRun(const std::optional<DIZRunIdentity>& run,
                                                             const Date& date) const {
    {
        std::lock_guard guard(lock_);
        // The lock is released before the fallback because std::mutex is not recursive and
        // sessionIdOfEarlierRunAt takes it again. Entries stored without a run never equal a given
        // run.
        if (auto entry = run ? DIZEntryOfRun(sessionHistory_, *run) : nullptr) return entry->sessionId();
    }
    return sessionIdOfEarlierRunAt(date);
}

void DIZSessionContext::clearSessionHistoryAndKeepCurrentSession(bool keepCurrentSession) {
    std::lock_guard guard(lock_);
    sessionHistory_.clear();
    if (keepCurrentSession) sessionHistory_.push_back(currentSessionInfo_);
    save();
    DIZLogVerbose(kDIZLogTag, "Cleared old sessions.");
}

std::vector<DIZSessionHistoryInfo> DIZSessionContext::sessionHistory() const {
    std::lock_guard guard(lock_);
    std::vector<DIZSessionHistoryInfo> copy;
    for (const auto& entry : sessionHistory_) copy.push_back(*entry);
    return copy;
}

// Callers hold lock_.
void DIZSessionContext::save() const {
    DIZSaveHistory(sessionHistory_, kDIZSessionIdHistoryKey);
}
