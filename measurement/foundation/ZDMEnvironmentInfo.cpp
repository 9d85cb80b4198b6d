#include "measurement/foundation/ZDMEnvironmentInfo.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "measurement/foundation/ZDMAEU.h"
#include "measurement/foundation/ZDMMonitor.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/SharedInstance.h"
#include "platform/foundation/UnicodeText.h"
#include "platform/zazavaroveridiz/ZIZAppEnvironmentUtil.h"

namespace {
constinit SharedInstance<ZDMEnvironmentInfo> sharedEnvironmentInfo;

// The zone may have changed since the process started (tests set TZ). Reading it again without a
// TZ variable looks at the system's zone file, a file system call that every event's metadata would
// pay: the file is looked at again once a minute, a changed variable at once. The zone read is the
// process's, and so is what is kept of it: the offset of the last second converted, which is all the
// conversion depends on besides the zone, and is dropped whenever the zone is read again.
std::optional<long> zoneOffsetSeconds(double now) {
    constexpr double kZoneFileInterval = 60;
    struct LastRead {
        std::mutex mutex;
        std::optional<std::optional<std::string>> variable;  // none before the first read
        double at = 0;
        std::optional<std::time_t> convertedSecond;
        long offset = 0;
    };
    // Never destroyed: the worker queue may still describe an event while the process exits.
    static LastRead* const last = new LastRead;
    const char* variable = std::getenv("TZ");
    std::lock_guard lock(last->mutex);
    const bool sameVariable =
        last->variable && (variable ? *last->variable == variable : !last->variable->has_value());
    if (!sameVariable || std::fabs(now - last->at) >= kZoneFileInterval) {
        tzset();
        last->variable.emplace(variable ? std::optional<std::string>(variable) : std::nullopt);
        last->at = now;
        last->convertedSecond.reset();
    }
    const std::time_t second = static_cast<std::time_t>(now);
    if (last->convertedSecond != second) {
        std::tm local{};
        if (!localtime_r(&second, &local)) return std::nullopt;
        last->offset = local.tm_gmtoff;
        last->convertedSecond = second;
    }
    return last->offset;
}
}  // namespace

std::shared_ptr<ZDMEnvironmentInfo> ZDMEnvironmentInfo::sharedInstance() {
    return sharedEnvironmentInfo.get();
}

ZDMEnvironmentInfo::ZDMEnvironmentInfo(LanguageSource preferredLanguages)
    : preferredLanguages_(preferredLanguages ? std::move(preferredLanguages) : &Bundle::preferredLanguages) {}

std::string ZDMEnvironmentInfo::deviceModel() {
    std::call_once(deviceModelOnce_, [this] {
        errno = 0;
        deviceModel_ = ZDMAEU::deviceModel();
        if (deviceModel_.empty()) {
            const int error = errno;
            ZDMMonitor::sharedMonitor()->logWithLevel(2, 14000, "Failed to get device model",
                                                      Value(std::generic_category().message(error)));
        }
    });
    return deviceModel_;
}

std::string ZDMEnvironmentInfo::deviceOSVersion() const {
    return ZIZAppEnvironmentUtil::systemVersion();
}

std::optional<std::string> ZDMEnvironmentInfo::userDefaultLanguage() const {
    const std::vector<std::string> languages = preferredLanguages_();
    if (languages.empty()) {
        ZDMMonitor::sharedMonitor()->logWithLevel(2, 14001, "Failed to get preferred language");
        return std::nullopt;
    }
    // The language changes seldom, and every event's metadata asks: it is lowercased once a change.
    std::lock_guard lock(languageMutex_);
    if (!lowercasedLanguage_ || languages.front() != language_) {
        language_ = languages.front();
        lowercasedLanguage_ = lowercaseString(language_);
    }
    return lowercasedLanguage_;
}

int32_t ZDMEnvironmentInfo::timeZoneOffsetMinutes() const {
    const auto offset = zoneOffsetSeconds(Date::now().timeIntervalSince1970());
    return offset ? static_cast<int32_t>(*offset / 60) : 0;
}
