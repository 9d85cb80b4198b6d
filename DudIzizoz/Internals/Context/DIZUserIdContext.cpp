/*
 * Keeps a per-process shared history of user ids, one entry per run, like the session history.
 * Unlike it, this run's entry is saved as soon as it is built, and delegates are told of changes.
 * setUserId edits the shared current entry under lock_ and saves, then calls the live delegates
 * outside the lock. The static checks and the prefixing use no instance state.
 */
#include "DudIzizoz/Internals/Context/DIZUserIdContext.h"

#include "DudIzizoz/Internals/Context/DIZHistory.h"
#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/Unicode.h"

namespace {
constexpr const char* kDIZUserIdHistoryKey = "UserIdHistory";

constinit SharedInstance<DIZUserIdContext> sharedContext;
}  // namespace

std::shared_ptr<DIZUserIdContext> DIZUserIdContext::sharedInstance() {
    return sharedContext.get();
}

void DIZUserIdContext::resetSharedInstance() {
    sharedContext.reset();
}

DIZUserIdContext::DIZUserIdContext()
    : userIdHistory_(DIZLoadHistory<DIZUserIdHistoryInfo>(kDIZUserIdHistoryKey)) {
    DIZLogDebug(kDIZLogTag, "%tu userId(s) in the history.", userIdHistory_.size());
    currentUserIdInfo_ = std::make_shared<DIZUserIdHistoryInfo>(Date::now(), std::nullopt);
    currentUserIdInfo_->setRun(DIZRunIdentity::current());
    userIdHistory_.push_back(currentUserIdInfo_);
    save();
}

std::optional<std::string> DIZUserIdContext::userId() const {
    std::lock_guard guard(lock_);
    return currentUserIdInfo_->userId();
}

void DIZUserIdContext::setUserId(std::optional<std::string> userId) {
    std::vector<std::shared_ptr<DIZUserIdContextDelegate>> delegates;
    {
        std::lock_guard guard(lock_);
        // Two nullopts compare equal, so clearing an id that is already absent neither saves nor
        // notifies.
        if (userId == currentUserIdInfo_->userId()) return;
        currentUserIdInfo_->setTimestamp(Date::now());
        currentUserIdInfo_->setUserId(userId);
        // The last entry is this run's, so it is replaced rather than added to, and the history
        // keeps one entry per run.
        if (!userIdHistory_.empty()) userIdHistory_.pop_back();
        userIdHistory_.push_back(currentUserIdInfo_);
        save();
        DIZLogVerbose(kDIZLogTag, "Stored new userId:%@ and timestamp: %@.", userId,
                      currentUserIdInfo_->timestamp());
        for (const auto& held : delegates_) {
            // Expired delegates are skipped here but stay in the table until removeDelegate prunes
            // them.
            if (auto delegate = held.lock()) delegates.push_back(std::move(delegate));
        }
    }
    // The lock is released, so a delegate may call back into the context. A delegate added or
    // removed during this loop does not change who hears of this change.
    for (const auto& delegate : delegates) delegate->userIdContext(*this, userId);
}

std::optional<std::string> DIZUserIdContext::userIdAt(const Date& date) const {
    std::lock_guard guard(lock_);
    auto entry = DIZEntryBefore(userIdHistory_, date);
    return entry ? entry->userId() : std::nullopt;
}

// A crash time is known to the second only, so a run started within the crash's second would
// otherwise answer for the run that crashed.
std::optional<std::string> DIZUserIdContext::userIdOfEarlierRunAt(const Date& date) const {
    std::lock_guard guard(lock_);
    auto entry = DIZEntryBefore(userIdHistory_, date, currentUserIdInfo_);
    return entry ? entry->userId() : std::nullopt;
}

std::optional<std::string> DIZUserIdContext::userIdOfRun(const std::optional<DIZRunIdentity>& run,
                                                         const Date& date) const {
    {
        std::lock_guard guard(lock_);
        // Released before the fallback, which locks again; std::mutex is not recursive.
        if (auto entry = run ? DIZEntryOfRun(userIdHistory_, *run) : nullptr) return entry->userId();
    }
    return userIdOfEarlierRunAt(date);
}

void DIZUserIdContext::clearUserIdHistory() {
    std::lock_guard guard(lock_);
    // Unlike the session context, this run's entry is always kept, and the current id is
    // unchanged.
    userIdHistory_.assign({currentUserIdInfo_});
    save();
    DIZLogVerbose(kDIZLogTag, "Cleared old userIds while keeping current userId.");
}

void DIZUserIdContext::addDelegate(const std::shared_ptr<DIZUserIdContextDelegate>& delegate) {
    std::lock_guard guard(lock_);
    if (!delegate) return;
    for (const auto& held : delegates_) {
        // Each weak pointer is locked and compared, so adding the same delegate a second time does
        // nothing.
        if (held.lock() == delegate) return;
    }
    delegates_.push_back(delegate);
}

void DIZUserIdContext::removeDelegate(const std::shared_ptr<DIZUserIdContextDelegate>& delegate) {
    std::lock_guard guard(lock_);
    std::erase_if(delegates_, [&](const auto& held) {
        auto live = held.lock();
        // Expired entries go too, so passing a null delegate only prunes them.
        return !live || live == delegate;
    });
}

std::vector<DIZUserIdHistoryInfo> DIZUserIdContext::userIdHistory() const {
    std::lock_guard guard(lock_);
    std::vector<DIZUserIdHistoryInfo> copy;
    for (const auto& entry : userIdHistory_) copy.push_back(*entry);
    return copy;
}

void DIZUserIdContext::save() const {
    DIZSaveHistory(userIdHistory_, kDIZUserIdHistoryKey);
}

bool DIZUserIdContext::isUserIdValidForDudIzizoz(const std::optional<std::string>& userId) {
    // With a limit of 256, a 256-unit id passes and a 257-unit id fails; nullopt always passes.
    if (userId && utf16Length(*userId) > kDIZUserIdMaxLength) {
        DIZLogError(kDIZLogTag, "userId is limited to %d characters.", kDIZUserIdMaxLength);
        return false;
    }
    return true;
}

bool DIZUserIdContext::isUserIdValidForDidOzodozuda(const std::optional<std::string>& userId) {
    if (!userId) return true;
    if (userId->empty()) {
        DIZLogError(kDIZLogTag, "userId must not be empty.");
        return false;
    }
    // Only the first ':' splits, so "c:a:b" has the prefix "c" and passes.
    size_t separator = userId->find(':');
    if (separator == std::string::npos) return true;
    std::string prefix = userId->substr(0, separator);
    if (prefix != kDIZUserIdPrefix) {
        DIZLogError(kDIZLogTag, "userId prefix must be '%@', '%@' is not supported.", kDIZUserIdPrefix,
                    prefix);
        return false;
    }
    // The id is not empty here, so size() - 1 cannot wrap. "c:" fails as empty, and ":alice"
    // already failed on its empty prefix.
    if (separator == userId->size() - 1) {
        DIZLogError(kDIZLogTag, "userId must not be empty.");
        return false;
    }
    return true;
}

std::optional<std::string> DIZUserIdContext::prefixedUserIdFromUserId(
    const std::optional<std::string>& userId) {
    // Does not validate: "" becomes "c:", and ids holding ':' pass through unchanged, as the tests
    // show.
    return DIZPrefixedUserId(userId);
}
