/*
 * Adds a second sending road to each log group. Each ordinary unit added to a group gets a twin
 * unit on the same group, named with the "/one" suffix and using the Did Ozodozuda ingestion, and
 * the twin is recorded under the original group id. The delegate callbacks route logs. A Core
 * Schema log enqueued on an ordinary unit is forwarded to its twin, a log with target tokens is
 * converted and enqueued there, and the filter keeps each kind off the unit that must not send it.
 * On the twin, Core Schema logs are numbered per instrumentation key. Separate mutexes guard the
 * twin map and the numbering, since prepare callbacks run on callers' threads.
 */
#include "DudIzizoz/Internals/Channel/DIZDidOzodozudaChannelDelegate.h"

#include <regex>

#include "DudIzizoz/Internals/Channel/DIZChannelGroupProtocol.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitConfiguration.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitProtocol.h"
#include "DudIzizoz/Internals/Ingestion/DIZDidOzodozudaIngestion.h"
#include "DudIzizoz/Internals/Model/DIZCoreSchemaLog.h"
#include "DudIzizoz/Internals/Storage/DIZStorage.h"
#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZLogger.h"

namespace {
constexpr const char* kLogValidationFailed = "Log validation failed.";
// The expression admits no name longer than this, so longer ones never reach the matcher.
constexpr size_t kMaxLogNameLength = 100;

// Null for a group or any other channel that is not a unit; callers use this to tell units from
// groups.
const DIZChannelUnitProtocol* asUnit(const DIZChannelProtocol& channel) {
    return dynamic_cast<const DIZChannelUnitProtocol*>(&channel);
}

// An empty id never ends with the suffix, so a unit without configuration counts as an ordinary
// one.
std::string groupIdOf(const DIZChannelUnitProtocol& unit) {
    auto configuration = unit.configuration();
    return configuration ? configuration->groupId() : std::string();
}
}  // namespace

DIZDidOzodozudaChannelDelegate::DIZDidOzodozudaChannelDelegate(
    std::shared_ptr<DIZHttpClientProtocol> httpClient, UUID installId, std::optional<std::string> baseUrl)
    : baseUrl_(baseUrl ? *baseUrl : kDIZDefaultDidOzodozudaBaseUrl), installId_(installId) {
    // The body runs after baseUrl_ is set, so the ingestion gets the resolved address, the default
    // included.
    didOzodozudaIngestion_ = DIZDidOzodozudaIngestion::make(std::move(httpClient), baseUrl_);
}

DIZDidOzodozudaChannelDelegate::~DIZDidOzodozudaChannelDelegate() = default;

void DIZDidOzodozudaChannelDelegate::setLogUrl(const std::string& logUrl) {
    didOzodozudaIngestion_->setBaseURL(logUrl);
}

bool DIZDidOzodozudaChannelDelegate::isDidOzodozudaGroup(const std::string& groupId) {
    // For example, "crashes/one" is a twin group and "crashes" is not.
    return groupId.ends_with(kDIZDidOzodozudaPostFix);
}

bool DIZDidOzodozudaChannelDelegate::shouldSendLogToDidOzodozuda(const DIZLog& log) {
    auto tokens = log.transmissionTargetTokens();
    // Core Schema logs are left out because they already have the form the twin sends.
    return tokens && !tokens->empty() && !dynamic_cast<const DIZCoreSchemaLog*>(&log);
}

bool DIZDidOzodozudaChannelDelegate::validateLog(const DIZCoreSchemaLog& log) {
    return validateLogName(log.name());
}

bool DIZDidOzodozudaChannelDelegate::validateLogName(const std::optional<std::string>& name) {
    if (!name || name->empty()) {
        DIZLogError(kDIZLogTag, "%@ Name must not be nil or empty.", kLogValidationFailed);
        return false;
    }
    // Never destroyed: logs are enqueued from queues' threads while the process may be exiting.
    static const std::regex* expression = new std::regex(kDIZLogNameRegex);
    // The length check runs first, so an over-long name is refused without running the expression.
    if (name->size() > kMaxLogNameLength || !std::regex_search(*name, *expression)) {
        DIZLogError(kDIZLogTag, "%@ Name must match '%@' but was '%@'", kLogValidationFailed,
                    kDIZLogNameRegex, *name);
        return false;
    }
    return true;
}

std::shared_ptr<DIZChannelUnitProtocol> DIZDidOzodozudaChannelDelegate::twinForGroupId(
    const std::string& groupId) const {
    std::lock_guard guard(channelsLock_);
    auto it = didOzodozudaChannels_.find(groupId);
    return it == didOzodozudaChannels_.end() ? nullptr : it->second;
}

std::shared_ptr<DIZChannelUnitProtocol> DIZDidOzodozudaChannelDelegate::twinOf(
    const DIZChannelProtocol& channel) const {
    const auto* unit = asUnit(channel);
    return unit ? twinForGroupId(groupIdOf(*unit)) : nullptr;
}

void DIZDidOzodozudaChannelDelegate::channelGroupDidAddChannelUnit(
    DIZChannelGroupProtocol& group, const std::shared_ptr<DIZChannelUnitProtocol>& unit) {
    // Both unit and configuration are shared pointers, so either may be empty.
    if (!unit) return;
    auto configuration = unit->configuration();
    // Twins are announced here too; skipping suffixed groups stops a twin from getting its own
    // twin.
    if (!configuration || isDidOzodozudaGroup(configuration->groupId())) return;
    auto twinConfiguration = std::make_shared<DIZChannelUnitConfiguration>(
        configuration->groupId() + kDIZDidOzodozudaPostFix, configuration->flushInterval());
    // Not under the lock: adding the twin announces it to this delegate again.
    auto twin = group.addChannelUnitWithConfiguration(twinConfiguration, didOzodozudaIngestion_);
    std::lock_guard guard(channelsLock_);
    // Keyed by the original group id, which is what twinOf looks up for an ordinary unit; a second
    // announcement of the same group replaces the entry.
    didOzodozudaChannels_[configuration->groupId()] = twin;
}

void DIZDidOzodozudaChannelDelegate::channelPrepareLog(DIZChannelProtocol& channel,
                                                       const std::shared_ptr<DIZLog>& log) {
    auto csLog = std::dynamic_pointer_cast<DIZCoreSchemaLog>(log);
    if (!csLog) return;
    // Numbered only where it is sent: a log enqueued on another unit is prepared again on its
    // twin, and numbering it there too would leave a gap in its key's sequence.
    const auto* unit = asUnit(channel);
    if (!unit || !isDidOzodozudaGroup(groupIdOf(*unit))) return;
    // A log without a key is numbered with the other keyless ones rather than refused.
    const std::string iKey = csLog->iKey().value_or("");
    std::string epoch;
    uint64_t seq = 0;
    {
        std::lock_guard guard(epochsLock_);
        auto it = epochsAndSeqsByIKey_.find(iKey);
        if (it == epochsAndSeqsByIKey_.end())
            it = epochsAndSeqsByIKey_.emplace(iKey, DIZCSEpochAndSeq(UUID().uuidString())).first;
        // Pre-increment, so the first log of a key gets seq 1, the next 2, and so on.
        seq = ++it->second.seq;
        epoch = it->second.epoch;
    }
    auto sdkExt = csLog->ext() ? csLog->ext()->sdkExt() : nullptr;
    // Without an SDK extension the log's fields are left as they are.
    if (!sdkExt) return;
    sdkExt->setEpoch(epoch);
    sdkExt->setSeq(static_cast<int64_t>(seq));
    sdkExt->setInstallId(installId_);
}

void DIZDidOzodozudaChannelDelegate::channelDidPrepareLog(DIZChannelProtocol& channel,
                                                          const std::shared_ptr<DIZLog>& log,
                                                          const std::string&, uint64_t flags) {
    const auto* unit = asUnit(channel);
    if (!unit || !log) return;
    const bool onTwin = isDidOzodozudaGroup(groupIdOf(*unit));
    if (std::dynamic_pointer_cast<DIZCoreSchemaLog>(log) && !onTwin) {
        // Forwarded unchanged with its flags; the return keeps an existing Core Schema log from
        // being converted again.
        if (auto twin = twinOf(channel)) twin->enqueueItem(log, flags);
        return;
    }
    // A Core Schema log already on the twin stops here, since it is not converted a second time.
    if (!shouldSendLogToDidOzodozuda(*log)) return;
    auto twin = twinOf(channel);
    if (!twin) return;
    // The logs made here are new ones, whose flags travel with them: a note for the store (a replay)
    // is no flag of theirs.
    const uint64_t own = flags & ~kDIZFlagsReplayed;
    if (auto csLogs = log->toCoreSchemaLogsWithFlags(static_cast<int64_t>(own))) {
        for (const auto& csLog : *csLogs) twin->enqueueItem(csLog, own);
    }
}

bool DIZDidOzodozudaChannelDelegate::channelUnitShouldFilterLog(DIZChannelUnitProtocol& unit,
                                                                const std::shared_ptr<DIZLog>& log) {
    if (!log) return false;
    if (auto csLog = std::dynamic_pointer_cast<DIZCoreSchemaLog>(log)) {
        // A Core Schema log is kept only on a twin, and only with a valid name.
        return !isDidOzodozudaGroup(groupIdOf(unit)) || !validateLog(*csLog);
    }
    auto tokens = log->transmissionTargetTokens();
    // Any other log with target tokens is held back from its own unit, because its converted
    // copies travel through the twin.
    return tokens && !tokens->empty();
}

void DIZDidOzodozudaChannelDelegate::channelDidSetEnabled(DIZChannelProtocol& channel, bool isEnabled,
                                                          bool deleteDataOnDisabled) {
    if (asUnit(channel)) {
        // Only units are mirrored; a twin's own twinOf lookup finds nothing, so nothing echoes
        // back.
        if (auto twin = twinOf(channel)) twin->setEnabled(isEnabled, deleteDataOnDisabled);
    } else if (dynamic_cast<DIZChannelGroupProtocol*>(&channel) && !isEnabled && deleteDataOnDisabled) {
        std::lock_guard guard(epochsLock_);
        // Disabling the whole group with data deletion forgets every key, so the next log of each
        // key starts a new epoch at 1.
        epochsAndSeqsByIKey_.clear();
    }
}

void DIZDidOzodozudaChannelDelegate::channelDidPauseWithIdentifyingObject(
    DIZChannelProtocol& channel, const DIZIdentifyingObject& identifyingObject) {
    // Pausing and resuming pass the same identifying object, so the twin pauses and resumes
    // together with its unit.
    if (auto twin = twinOf(channel)) twin->pauseWithIdentifyingObject(identifyingObject);
}

void DIZDidOzodozudaChannelDelegate::channelDidResumeWithIdentifyingObject(
    DIZChannelProtocol& channel, const DIZIdentifyingObject& identifyingObject) {
    if (auto twin = twinOf(channel)) twin->resumeWithIdentifyingObject(identifyingObject);
}
