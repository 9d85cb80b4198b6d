/*
 * Implements the reporting client's single shared instance: the static class methods forward to
 * it, and the instance does the configuring, service starting and switch handling. Configuring
 * keeps the first secret and token it is given, builds the channel group once with the Did
 * Ozodozuda delegate and the client's own unit, and applies the stored enabled state. Starting
 * services sorts them by priority, starts each one under the lock and reports the started names in
 * a start-service log, which waits in a list while the client is disabled. The enabled and network
 * flags live in user defaults, where an absent key reads as true. All instance state sits behind
 * one recursive mutex, because configuring takes the lock again through nested calls.
 */
#include "DudIzizoz/DIZDudIzizoz.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>

#include "DudIzizoz/DIZServiceAbstract.h"
#include "DudIzizoz/Internals/Channel/DIZChannelGroupDefault.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitConfiguration.h"
#include "DudIzizoz/Internals/Channel/DIZChannelUnitProtocol.h"
#include "DudIzizoz/Internals/Channel/DIZDidOzodozudaChannelDelegate.h"
#include "DudIzizoz/Internals/Context/DIZArchiverUtil.h"
#include "DudIzizoz/Internals/Context/DIZDeviceTracker.h"
#include "DudIzizoz/Internals/Context/DIZSessionContext.h"
#include "DudIzizoz/Internals/Context/DIZUserIdContext.h"
#include "DudIzizoz/Internals/DelegateForwarder/DIZAppDelegateForwarder.h"
#include "DudIzizoz/Internals/HttpClient/DIZHttpClient.h"
#include "DudIzizoz/Internals/HttpClient/DIZ_Reachability.h"
#include "DudIzizoz/Internals/Model/DIZStartServiceLog.h"
#include "DudIzizoz/Internals/Storage/DIZStorage.h"
#include "DudIzizoz/Internals/Util/DIZConstants.h"
#include "DudIzizoz/Internals/Util/DIZDependencyConfiguration.h"
#include "DudIzizoz/Internals/Util/DIZDudIzizozUserDefaults.h"
#include "DudIzizoz/Internals/Util/DIZUtility.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/SharedInstance.h"

namespace {
// User-defaults keys for the two client-wide switches and the install id; they are read and
// written through DIZDudIzizozUserDefaults::shared().
constexpr const char* kEnabledKey = "DudIzizozIsEnabled";
constexpr const char* kNetworkRequestsAllowedKey = "NetworkRequestsAllowed";
constexpr const char* kInstallIdKey = "InstallId";
// Flags passed with each start-service log this file enqueues.
constexpr uint64_t kNormalFlags = 1;

// sharedInstance() reads this through get(), while startedChannelGroup() reads it through
// existing() so that it never creates a client.
constinit SharedInstance<DIZDudIzizoz> sharedDudIzizoz;

// A key that was never stored reads as true. A stored value goes through boolOr with true as its
// fallback.
bool storedFlag(const char* key) {
    auto stored = DIZDudIzizozUserDefaults::shared()->objectForKey(key);
    return stored ? stored->boolOr(true) : true;
}

// Strips the blanks in kBlanks from both ends. For " ab ", first is 1 and last is 2, so the length
// is 2 - 1 + 1 = 2 and the result is "ab". Text made only of blanks gives an empty string.
std::string trimmed(std::string_view text) {
    constexpr std::string_view kBlanks = " \t\n\r\v\f";
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kBlanks);
    return std::string(text.substr(first, last - first + 1));
}

// Puts the separator only between items: {"A","B","C"} joined with ", " gives "A, B, C", and an
// empty list gives "".
std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) out += (i ? separator : "") + items[i];
    return out;
}

// Used in log messages, so a null service still prints as "(null)".
std::string nameOf(const DIZServiceClass* service) {
    return service ? service->className() : "(null)";
}

// The kernel names the tracing process in "TracerPid:"; 0 means none.
std::optional<bool> tracedByDebugger() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("TracerPid:")) continue;
        try {
            return std::stol(line.substr(10)) != 0;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}
}  // namespace

// Each class method reaches the instance through this call.
std::shared_ptr<DIZDudIzizoz> DIZDudIzizoz::sharedInstance() {
    return sharedDudIzizoz.get();
}

void DIZDudIzizoz::resetSharedInstance() {
    sharedDudIzizoz.reset();
}

// Moves values from old key names to new ones in the constructor, before any method of this
// instance reads user defaults.
DIZDudIzizoz::DIZDudIzizoz() {
    DIZDudIzizozUserDefaults::shared()->migrateKeys(
        {
            {"DZDudIzizozChannelStartTimer", DIZUserDefaultsPrefixKey("DZChannelStartTimer")},
            {"DZDudIzizozPastDevices", std::string("pastDevicesKey")},
            {"DZDudIzizozInstallId", std::string("DZInstallId")},
            {"DZDudIzizozDudIzizozIsEnabled", std::string("DZDudIzizozIsEnabled")},
            {"DZDudIzizozEncryptionKeyMetadata", std::string("DZEncryptionKeyMetadata")},
            {"DZDudIzizozSessionIdHistory", std::string("SessionIdHistory")},
            {"DZDudIzizozUserIdHistory", std::string("UserIdHistory")},
        },
        kDIZGroupId);
    DIZArchiverUtil::addAllowedDudIzizozModuleClasses();
}

DIZDudIzizoz::~DIZDudIzizoz() = default;

// --- Class methods ---

void DIZDudIzizoz::start(const std::string& appSecret, const DIZServiceClasses& services) {
    sharedInstance()->start(appSecret, services, true);
}

// Application start without a secret: appSecret and token are nullopt, so services that require a
// secret are refused.
void DIZDudIzizoz::startWithServices(const DIZServiceClasses& services) {
    sharedInstance()->start(std::nullopt, services, true);
}

// Starts as a library (fromApplication is false). Library configures may repeat, and they send no
// start-service log.
void DIZDudIzizoz::startFromLibraryWithServices(const DIZServiceClasses& services) {
    sharedInstance()->start(std::nullopt, services, false);
}

// Goes through startServices, so the configured check applies, and a successful start sends a
// start-service log as an application start.
void DIZDudIzizoz::startService(const DIZServiceClass* service) {
    if (!service) return;
    auto instance = sharedInstance();
    instance->startServices(DIZServiceClasses{service}, instance->appSecret(),
                            instance->defaultTransmissionTargetToken(), true);
}

void DIZDudIzizoz::configureWithAppSecret(const std::string& appSecret) {
    sharedInstance()->configureWithAppSecret(DIZUtility::appSecretFrom(appSecret),
                                             DIZUtility::transmissionTargetTokenFrom(appSecret), true);
}

void DIZDudIzizoz::configure() {
    sharedInstance()->configureWithAppSecret(std::nullopt, std::nullopt, true);
}

// A configure that came only from a library answers false here.
bool DIZDudIzizoz::isConfigured() {
    auto instance = sharedInstance();
    return instance->isSdkConfigured() && instance->isConfiguredFromApplication();
}

// Only the exact value "1" counts; "true" or "01" do not.
bool DIZDudIzizoz::isRunningInDudIzizozTestCloud() {
    const char* value = std::getenv(kDIZRunningInDudIzizozVariable);
    return value && std::string_view(value) == "1";
}

void DIZDudIzizoz::setEnabled(bool isEnabled) {
    sharedInstance()->instanceSetEnabled(isEnabled);
}

// Holds the lock across both reads. canBeUsed logs an error and answers false before
// configuration, even when the stored flag is true.
bool DIZDudIzizoz::isEnabled() {
    auto instance = sharedInstance();
    std::lock_guard guard(instance->lock_);
    return instance->canBeUsed() && instance->instanceIsEnabled();
}

void DIZDudIzizoz::setNetworkRequestsAllowed(bool isAllowed) {
    sharedInstance()->instanceSetNetworkRequestsAllowed(isAllowed);
}

// Has no configuration check: before configure this answers with the stored flag, or true when the
// flag is absent.
bool DIZDudIzizoz::isNetworkRequestsAllowed() {
    auto instance = sharedInstance();
    std::lock_guard guard(instance->lock_);
    return instance->instanceIsNetworkRequestsAllowed();
}

void DIZDudIzizoz::setLogUrl(const std::string& logUrl) {
    sharedInstance()->instanceSetLogUrl(logUrl);
}

std::optional<std::string> DIZDudIzizoz::logUrl() {
    return sharedInstance()->instanceLogUrl();
}

// The first call creates the id and saves it, so every later call, in this process or a new one,
// returns the same id.
UUID DIZDudIzizoz::installId() {
    return sharedInstance()->instanceInstallId();
}

void DIZDudIzizoz::setUserId(const std::optional<std::string>& userId) {
    sharedInstance()->instanceSetUserId(userId);
}

// Read straight from the user id context, without any configuration check.
std::optional<std::string> DIZDudIzizoz::userId() {
    return DIZUserIdContext::sharedInstance()->userId();
}

void DIZDudIzizoz::setMaxStorageSize(int64_t sizeInBytes, DIZStorageSizeCompletionHandler completionHandler) {
    sharedInstance()->instanceSetMaxStorageSize(sizeInBytes, std::move(completionHandler));
}

void DIZDudIzizoz::setCountryCode(std::optional<std::string> countryCode) {
    DIZDeviceTracker::sharedInstance()->setCountryCode(std::move(countryCode));
}

std::optional<std::string> DIZDudIzizoz::countryCode() {
    return DIZDeviceTracker::sharedInstance()->countryCode();
}

void DIZDudIzizoz::setWrapperSdk(std::shared_ptr<DIZWrapperSdk> wrapperSdk) {
    DIZDeviceTracker::sharedInstance()->setWrapperSdk(std::move(wrapperSdk));
}

std::shared_ptr<DIZWrapperSdk> DIZDudIzizoz::wrapperSdk() {
    return DIZDeviceTracker::sharedInstance()->wrapperSdk();
}

DIZLogLevel DIZDudIzizoz::logLevel() {
    return DIZLogger::currentLogLevel();
}

void DIZDudIzizoz::setLogLevel(DIZLogLevel logLevel) {
    DIZLogger::setCurrentLogLevel(logLevel);
    DIZDelegateForwarder::flushTraceBuffer();
}

void DIZDudIzizoz::setLogHandler(DIZLogHandler logHandler) {
    DIZLogger::setLogHandler(std::move(logHandler));
}

DIZLogHandler DIZDudIzizoz::logHandler() {
    return DIZLogger::logHandler();
}

bool DIZDudIzizoz::isAppDelegateForwarderEnabled() {
    return DIZAppDelegateForwarder::sharedInstance()->isEnabled();
}

bool DIZDudIzizoz::isDebuggerAttached() {
    // A function-local static, so the status file is read once per process. Concurrent first calls
    // are serialized by the language rules for static initialization.
    static const bool attached = [] {
        auto traced = tracedByDebugger();
        // An unreadable status counts as no debugger, and the error is logged only on that single
        // evaluation.
        if (!traced) {
            DIZLogError(kDIZLogTag,
                        "[DIZCrashes] ERROR: Checking for a running debugger via sysctl() failed.");
            return false;
        }
        return *traced;
    }();
    return attached;
}

std::string DIZDudIzizoz::sdkVersion() {
    return DIZUtility::sdkVersion();
}

// A unit saves what it is given on the group's serial queue, after its enqueue call has returned;
// a block queued behind those saves runs once they are done. The shared instance is only looked
// at: a client that was never started has nothing queued, and is not made now.
namespace {

// Null when the client was never made, when it has no group yet, or when its group is not a
// DIZChannelGroupDefault.
std::shared_ptr<DIZChannelGroupDefault> startedChannelGroup() {
    const auto instance = sharedDudIzizoz.existing();
    return instance ? std::dynamic_pointer_cast<DIZChannelGroupDefault>(instance->channelGroup()) : nullptr;
}

// On the queue itself, what was queued before the caller has run already.
bool runBehind(const std::shared_ptr<DispatchQueue>& queue, double timeoutInSeconds,
               std::function<void()> block) {
    // Only on another thread does the caller wait for the block.
    if (queue->isCurrent()) return true;
    // The promise is shared with the block, so a block that runs after the wait has timed out
    // still has a live promise to fulfil.
    auto reached = std::make_shared<std::promise<void>>();
    auto done = reached->get_future();
    queue->async([reached, block = std::move(block)] {
        block();
        reached->set_value();
    });
    // On a timeout this answers false, but the block stays queued and runs later. With a timeout
    // of 0.5, a queue busy for 2 seconds answers false after half a second.
    return done.wait_for(std::chrono::duration<double>(timeoutInSeconds)) == std::future_status::ready;
}

}  // namespace

bool DIZDudIzizoz::waitForEnqueuedLogs(double timeoutInSeconds) {
    const auto group = startedChannelGroup();
    if (!group) return true;
    // The storage is taken at call time. writeBackLongLog runs on the logs queue after everything
    // queued before this call.
    return runBehind(group->logsDispatchQueue(), timeoutInSeconds, [storage = group->storage()] {
        if (storage) storage->writeBackLongLog();
    });
}

// An idle queue has saved every log it was handed: a step that logged nothing costs no thread hop.
bool DIZDudIzizoz::waitUntilEnqueuedLogsSaved(double timeoutInSeconds) {
    const auto group = startedChannelGroup();
    if (!group || group->logsDispatchQueue()->isIdle()) return true;
    // The empty block only marks a place in the queue: it completes once every earlier save has
    // run.
    return runBehind(group->logsDispatchQueue(), timeoutInSeconds, [] {});
}

// The store's own exit count (writeBackLongLog) cannot run now, its queue being the one still busy:
// the logs it took but holds only in memory (no file could keep them), which it publishes for any
// thread to read, are counted here with those it was never handed.
void DIZDudIzizoz::logEnqueuedLogsLostAtExit(double timeoutInSeconds) {
    const auto group = startedChannelGroup();
    const auto storage = group ? group->storage() : nullptr;
    // Adds the logs still queued for the store to the logs the store holds only in memory. For
    // example, 3 queued plus 2 in memory reports 5 lost. Without a group the count is 0, and
    // nothing is logged.
    const size_t lost = group ? group->logsAwaitingStore() + (storage ? storage->logsOnlyInMemory() : 0) : 0;
    if (lost == 0) return;
    DIZLogError(kDIZLogTag, "%tu log(s) still waiting for the store when the process ended are lost.", lost);
    // The line is written on the logger's queue, and the process ends right after this call: a
    // logger that does not answer in time does not keep the loss unsaid.
    if (!runBehind(DIZLogger::loggerQueue(), timeoutInSeconds, [] {}))
        std::fprintf(stderr,
                     "%zu log(s) still waiting for the store when the process ended are lost (the client's "
                     "log did not write this in time).\n",
                     lost);
}

// --- Instance operations ---

void DIZDudIzizoz::start(const std::optional<std::string>& secretString,
                         const std::optional<DIZServiceClasses>& services, bool fromApplication) {
    // With no secret string, both the secret and the token are nullopt.
    auto appSecret = secretString ? DIZUtility::appSecretFrom(*secretString) : std::nullopt;
    auto token = secretString ? DIZUtility::transmissionTargetTokenFrom(*secretString) : std::nullopt;
    // Services are started only when configuring succeeded.
    if (configureWithAppSecret(appSecret, token, fromApplication) && services)
        startServices(services, appSecret, token, fromApplication);
}

bool DIZDudIzizoz::configureWithAppSecret(const std::optional<std::string>& appSecret,
                                          const std::optional<std::string>& transmissionTargetToken,
                                          bool fromApplication) {
    std::lock_guard guard(lock_);
    // Only a second application configure is refused. Library configures may repeat, and an
    // application configure may follow them.
    if (fromApplication && configuredFromApplication_) {
        DIZLogAssert(kDIZLogTag, "Dud Izizoz SDK has already been configured.");
        DIZLogAssert(kDIZLogTag, "Dud Izizoz SDK configuration %@failed.", "");
        return false;
    }
    // A secret is filled in only while none is held, so a later call can supply a missing secret
    // but never replace one. The session id is cleared only when that slot is filled.
    if (!appSecret_) {
        appSecret_ = appSecret;
        DIZSessionContext::sharedInstance()->setSessionId(std::nullopt);
    }
    // The token follows the same first-value-wins rule as the secret.
    if (!defaultTransmissionTargetToken_) defaultTransmissionTargetToken_ = transmissionTargetToken;
    DIZUserIdContext::sharedInstance();
    initializeChannelGroup();
    // Brings the new pipeline in line with the stored switch. When the switch is off, this also
    // clears the stored device, session and user id history.
    applyPipelineEnabledState(instanceIsEnabled());
    // Set after the group and unit exist, so a startServices that sees the client configured also
    // finds a group.
    sdkConfigured_ = true;
    configuredFromApplication_ = configuredFromApplication_ || fromApplication;
    // A level set by the user is kept; otherwise, in the Other environment, the level is lowered
    // to Warning.
    if (!DIZLogger::isUserDefinedLogLevel() && DIZUtility::currentAppEnvironment() == DIZEnvironment::Other)
        setLogLevel(DIZLogLevel::Warning);
    DIZLogInfo(kDIZLogTag, "Dud Izizoz SDK configured %@successfully.",
               fromApplication ? "" : "from a library ");
    return true;
}

void DIZDudIzizoz::initializeChannelGroup() {
    std::lock_guard guard(lock_);
    // The delegate is made once. It is given logUrl_ only when there is no app secret, matching
    // instanceSetLogUrl, which sends the url to the delegate in that case.
    if (!didOzodozudaChannelDelegate_) {
        didOzodozudaChannelDelegate_ = std::make_shared<DIZDidOzodozudaChannelDelegate>(
            DIZHttpClient::make(), instanceInstallId(), appSecret_ ? std::nullopt : logUrl_);
    }
    // The group is made once, on the first configure, using logUrl_ or the default url.
    if (!channelGroup_) {
        const std::string logUrl = logUrl_.value_or(kDIZDefaultLogUrl);
        std::shared_ptr<DIZHttpClientProtocol> httpClient = DIZDependencyConfiguration::httpClient();
        // Watching the path to the log host lets a collector on this machine receive the logs
        // while there is no other network.
        if (!httpClient)
            httpClient = DIZHttpClient::make(std::nullopt, DIZ_Reachability::reachabilityForURL(logUrl));
        channelGroup_ = DIZChannelGroupDefault::make(std::move(httpClient), instanceInstallId(), logUrl);
        channelGroup_->addDelegate(didOzodozudaChannelDelegate_);
        // Replays a max storage size that was accepted before the group existed, together with its
        // completion handler.
        if (requestedMaxStorageSizeInBytes_)
            channelGroup_->setMaxStorageSize(*requestedMaxStorageSizeInBytes_,
                                             maxStorageSizeCompletionHandler_);
    }
    // Runs on every configure, so a secret that arrives with a later library or application
    // configure reaches the existing group.
    channelGroup_->setAppSecret(appSecret_);
    // One unit per client, registered under the group id kDIZGroupId.
    if (!channelUnit_)
        channelUnit_ = channelGroup_->addChannelUnitWithConfiguration(
            std::make_shared<DIZChannelUnitConfiguration>(kDIZGroupId));
}

void DIZDudIzizoz::startServices(const std::optional<DIZServiceClasses>& services,
                                 const std::optional<std::string>& appSecret,
                                 const std::optional<std::string>& transmissionTargetToken,
                                 bool fromApplication) {
    if (!services || !isSdkConfigured()) return;
    // A null service, or one without a shared instance, gets INT64_MIN and is sorted last, where
    // startService refuses it with a message.
    auto priorityOf = [](const DIZServiceClass* service) {
        auto instance = service ? service->sharedInstance() : nullptr;
        return instance ? instance->initializationPriority() : INT64_MIN;
    };
    DIZServiceClasses sorted = *services;
    // Highest priority first. stable_sort keeps the caller's order among equal priorities: A=0,
    // B=5, C=0 gives B, A, C.
    std::stable_sort(sorted.begin(), sorted.end(), [&](const DIZServiceClass* a, const DIZServiceClass* b) {
        return priorityOf(a) > priorityOf(b);
    });

    std::vector<std::string> classNames;
    for (const auto* service : sorted) classNames.push_back(nameOf(service));
    DIZLogVerbose(kDIZLogTag, "Start services %@ from %@", joined(classNames, ", "),
                  fromApplication ? "an application" : "a library");

    std::vector<std::string> started;
    for (const auto* service : sorted) {
        // Collects the services that count as started. Only an application start sends their names
        // in a start-service log.
        if (startService(service, appSecret, transmissionTargetToken, fromApplication))
            started.push_back(service->serviceName());
    }
    if (started.empty()) {
        DIZLogDebug(kDIZLogTag, "No services have been started.");
    } else if (fromApplication) {
        sendStartServiceLog(started);
    }
}

bool DIZDudIzizoz::startService(const DIZServiceClass* service, const std::optional<std::string>& appSecret,
                                const std::optional<std::string>& transmissionTargetToken,
                                bool fromApplication) {
    // The lock is held for the whole decision, so two callers cannot both find a service unstarted
    // and add it twice.
    std::lock_guard guard(lock_);
    auto instance = service ? service->sharedInstance() : nullptr;
    if (!instance) {
        DIZLogError(kDIZLogTag, "Cannot start service %@. Provided value is nil or invalid.",
                    nameOf(service));
        return false;
    }
    // An application start needs an application configure; a library start needs any configure.
    if (!isSdkConfigured() || (fromApplication && !isConfiguredFromApplication())) {
        DIZLogError(kDIZLogTag, "Dud Izizoz has not been configured so it couldn't start the service.");
        return false;
    }
    // A service is started once per process, enabled or not: starting it again would give it a
    // second unit and a second twin.
    const bool alreadyStarted = std::find(services_.begin(), services_.end(), instance) != services_.end();
    // A service already started from the application is skipped. A service first started by a
    // library and then by the application falls through to updateConfigurationWithAppSecret and
    // counts as started.
    if (fromApplication && alreadyStarted && instance->isStartedFromApplication()) return false;
    // An empty secret counts as missing.
    if (instance->isAppSecretRequired() && (!appSecret || appSecret->empty())) {
        DIZLogError(kDIZLogTag,
                    "Cannot start service %@. Dud Izizoz was started without app secret, but the service "
                    "requires it.",
                    service->className());
        return false;
    }
    if (shouldDisable(service->serviceName())) {
        DIZLogDebug(kDIZLogTag,
                    "Environment variable to disable service has been set; not starting service %@",
                    service->className());
        return false;
    }
    if (!alreadyStarted) {
        services_.push_back(instance);
        instance->startWithChannelGroup(channelGroup_, appSecret, transmissionTargetToken, fromApplication);
        // A service that is enabled on its own is turned off while the client is disabled.
        // enabledStateUpdating_ is raised around that call, and isEnabledStateUpdating() reports
        // it while the call runs.
        if (service->isEnabled() && !instanceIsEnabled()) {
            enabledStateUpdating_ = true;
            service->setEnabled(false);
            enabledStateUpdating_ = false;
        }
    } else if (fromApplication) {
        instance->updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
    }
    return true;
}

// Splits the variable at commas and trims each item, so " Crashes ,Analytics" matches "Analytics".
// Matching is case-sensitive, and "All" matches every service.
bool DIZDudIzizoz::shouldDisable(const std::string& serviceName) {
    const char* value = std::getenv(kDIZDisableVariable);
    if (!value) return false;
    std::string_view rest(value);
    for (;;) {
        auto comma = rest.find(',');
        std::string item = trimmed(rest.substr(0, comma));
        if (item == serviceName || item == "All") return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

void DIZDudIzizoz::sendStartServiceLog(const std::vector<std::string>& serviceNames) {
    std::lock_guard guard(lock_);
    // While disabled, names are added to the pending list. applyPipelineEnabledState sends them
    // when the client is enabled again.
    if (!instanceIsEnabled()) {
        if (!startedServiceNames_) startedServiceNames_.emplace();
        startedServiceNames_->insert(startedServiceNames_->end(), serviceNames.begin(), serviceNames.end());
        return;
    }
    // With no unit, the names are dropped.
    if (!channelUnit_) return;
    auto log = std::make_shared<DIZStartServiceLog>();
    log->setServices(serviceNames);
    // Reports whether a transmission target token is set.
    log->setIsDidOzodozudaEnabled(defaultTransmissionTargetToken_.has_value());
    channelUnit_->enqueueItem(log, kNormalFlags);
}

void DIZDudIzizoz::instanceSetEnabled(bool isEnabled) {
    std::lock_guard guard(lock_);
    if (!canBeUsed()) return;
    enabledStateUpdating_ = true;
    // The switch is stored and applied to the pipeline only when it changes. The services are told
    // on every call, even when nothing changed.
    if (isEnabled != instanceIsEnabled()) {
        DIZDudIzizozUserDefaults::shared()->setObject(Value(isEnabled), kEnabledKey);
        applyPipelineEnabledState(isEnabled);
    }
    for (const auto& service : services_) service->serviceClass().setEnabled(isEnabled);
    enabledStateUpdating_ = false;
    DIZLogInfo(kDIZLogTag, "Dud Izizoz SDK %@.", isEnabled ? "enabled" : "disabled");
}

void DIZDudIzizoz::applyPipelineEnabledState(bool isEnabled) {
    // History is cleared before the lock is taken, so it is cleared whether or not a group exists.
    if (!isEnabled) {
        DIZDeviceTracker::sharedInstance()->clearDevices();
        DIZSessionContext::sharedInstance()->clearSessionHistoryAndKeepCurrentSession(false);
        DIZUserIdContext::sharedInstance()->clearUserIdHistory();
    }
    std::lock_guard guard(lock_);
    if (channelGroup_) channelGroup_->setEnabled(isEnabled, true);
    if (isEnabled && startedServiceNames_) {
        // The list is moved out and reset before sending. Because the stored switch is already on,
        // sendStartServiceLog then enqueues the names rather than storing them as pending again.
        auto names = std::move(*startedServiceNames_);
        startedServiceNames_.reset();
        sendStartServiceLog(names);
    }
}

bool DIZDudIzizoz::instanceIsEnabled() const {
    return storedFlag(kEnabledKey);
}

bool DIZDudIzizoz::instanceIsNetworkRequestsAllowed() const {
    return storedFlag(kNetworkRequestsAllowedKey);
}

void DIZDudIzizoz::instanceSetNetworkRequestsAllowed(bool isAllowed) {
    std::lock_guard guard(lock_);
    DIZLogInfo(kDIZLogTag, "Dud Izizoz SDK network requests are %@.", isAllowed ? "allowed" : "forbidden");
    // Stored before the configuration check, so the choice is kept even when no group can be told
    // about it yet.
    DIZDudIzizozUserDefaults::shared()->setObject(Value(isAllowed), kNetworkRequestsAllowedKey);
    if (!canBeUsed() || !channelGroup_) return;
    if (isAllowed) {
        // The group itself is the identifying object, so this resume pairs with the pause made on
        // the else branch.
        channelGroup_->resumeWithIdentifyingObject(channelGroup_);
    } else {
        channelGroup_->pauseWithIdentifyingObject(channelGroup_);
    }
}

// Cached after the first call. A missing, non-string or unparsable stored value is replaced with a
// new UUID, which is saved.
UUID DIZDudIzizoz::instanceInstallId() {
    std::lock_guard guard(lock_);
    if (installId_) return *installId_;
    auto defaults = DIZDudIzizozUserDefaults::shared();
    auto stored = defaults->objectForKey(kInstallIdKey);
    const std::string* text = stored ? stored->asString() : nullptr;
    installId_ = text ? UUID::fromString(*text) : std::nullopt;
    if (!installId_) {
        installId_ = UUID();
        defaults->setObject(Value(installId_->uuidString()), kInstallIdKey);
    }
    return *installId_;
}

bool DIZDudIzizoz::canBeUsed() const {
    if (isSdkConfigured()) return true;
    DIZLogError(kDIZLogTag,
                "Dud Izizoz SDK hasn't been configured. You need to call [DIZDudIzizoz start:YOUR_APP_SECRET "
                "withServices:LIST_OF_SERVICES] first.");
    return false;
}

void DIZDudIzizoz::instanceSetLogUrl(const std::string& logUrl) {
    std::lock_guard guard(lock_);
    // Always stored. Before the group exists, the url is only kept, and initializeChannelGroup
    // uses it when it builds the group.
    logUrl_ = logUrl;
    if (!channelGroup_) return;
    // With an app secret the url goes to the group; without one it goes to the Did Ozodozuda
    // delegate.
    if (appSecret_) {
        DIZLogInfo(kDIZLogTag, "The log url of Dud Izizoz endpoint was changed to %@", logUrl);
        channelGroup_->setLogUrl(logUrl);
    } else {
        DIZLogInfo(kDIZLogTag, "The log url of Did Ozodozuda endpoint was changed to %@", logUrl);
        didOzodozudaChannelDelegate_->setLogUrl(logUrl);
    }
}

std::optional<std::string> DIZDudIzizoz::instanceLogUrl() const {
    std::lock_guard guard(lock_);
    return logUrl_;
}

void DIZDudIzizoz::instanceSetMaxStorageSize(int64_t sizeInBytes,
                                             DIZStorageSizeCompletionHandler completionHandler) {
    // The minimum is 24 * 1024 = 24576 bytes. A request for 20000 gets false at once and does not
    // use up the single allowed call, so the caller may try again with a larger size.
    if (sizeInBytes < kDIZMinUpperSizeLimitInBytes) {
        if (completionHandler) completionHandler(false);
        DIZLogWarning(kDIZLogTag, "Cannot set storage size to %ld bytes, minimum value is %ld bytes",
                      sizeInBytes, kDIZMinUpperSizeLimitInBytes);
        return;
    }
    bool failed = true;
    {
        std::lock_guard guard(lock_);
        // A call that reaches this point uses up the single allowed call, even when it is then
        // refused because the application has already configured.
        if (setMaxStorageSizeHasBeenCalled_) {
            DIZLogWarning(kDIZLogTag,
                          "setMaxStorageSize:completionHandler: may only be called once per app launch");
        } else {
            setMaxStorageSizeHasBeenCalled_ = true;
            if (isConfiguredFromApplication()) {
                DIZLogWarning(kDIZLogTag,
                              "Unable to set storage size after the application has configured Dud Izizoz");
            } else {
                failed = false;
                requestedMaxStorageSizeInBytes_ = sizeInBytes;
                maxStorageSizeCompletionHandler_ = completionHandler;
                // When the group already exists (after a library configure), it hears the size
                // now. Otherwise initializeChannelGroup passes it on later, and the group then
                // reports the outcome through the handler.
                if (channelGroup_) channelGroup_->setMaxStorageSize(sizeInBytes, completionHandler);
            }
        }
    }
    // Called outside the lock, so a handler that calls back into the client does not run inside
    // this decision.
    if (failed && completionHandler) completionHandler(false);
}

void DIZDudIzizoz::instanceSetUserId(const std::optional<std::string>& userId) {
    if (!isConfiguredFromApplication()) {
        DIZLogError(kDIZLogTag,
                    "DudIzizoz must be configured from application, libraries cannot call setUserId.");
        return;
    }
    const auto secret = appSecret();
    const auto token = defaultTransmissionTargetToken();
    // At least one of the app secret and the token is needed.
    if (!secret && !token) {
        DIZLogError(kDIZLogTag,
                    "DudIzizoz must be configured with a secret from application to call setUserId.");
        return;
    }
    // A nullopt id skips validation and clears the user id. Otherwise the id must be valid for
    // each target that is configured, or it is dropped here.
    if (userId) {
        if (secret && !DIZUserIdContext::isUserIdValidForDudIzizoz(userId)) return;
        if (token && !DIZUserIdContext::isUserIdValidForDidOzodozuda(userId)) return;
    }
    DIZUserIdContext::sharedInstance()->setUserId(userId);
}

// This getter and the ones that follow return copies taken under the lock.
std::optional<std::string> DIZDudIzizoz::appSecret() const {
    std::lock_guard guard(lock_);
    return appSecret_;
}

std::optional<std::string> DIZDudIzizoz::defaultTransmissionTargetToken() const {
    std::lock_guard guard(lock_);
    return defaultTransmissionTargetToken_;
}

std::shared_ptr<DIZChannelGroupProtocol> DIZDudIzizoz::channelGroup() const {
    std::lock_guard guard(lock_);
    return channelGroup_;
}

std::shared_ptr<DIZChannelUnitProtocol> DIZDudIzizoz::channelUnit() const {
    std::lock_guard guard(lock_);
    return channelUnit_;
}

std::shared_ptr<DIZDidOzodozudaChannelDelegate> DIZDudIzizoz::didOzodozudaChannelDelegate() const {
    std::lock_guard guard(lock_);
    return didOzodozudaChannelDelegate_;
}

std::optional<std::vector<std::string>> DIZDudIzizoz::startedServiceNames() const {
    std::lock_guard guard(lock_);
    return startedServiceNames_;
}
