/*
 * Keeps at most one deep link in a config store as the URL plus the clock time it was stored, and
 * drops it once it is older than the remote configuration's attribution cache interval. Storing
 * and removing always touch both keys together, and a link only counts as present when both keys
 * hold a string and a number.
 */
#include "measurement/engine/ZDMDeepLink.h"

#include <cmath>

#include "measurement/foundation/ZDMConfigStore.h"
#include "measurement/foundation/ZDMRemoteConfig.h"
#include "measurement/foundation/ZDMUserDefaults.h"
#include "platform/dispatch/Clock.h"

void ZDMStoreDeepLink(ZDMConfigStore& store, const std::string& url) {
    store.setObject(Value(url), kZDMDeepLinkKey);
    // Storing again overwrites both the URL and its time, so the age restarts from the latest
    // link.
    store.setDouble(Clock::shared()->now(), kZDMDeepLinkTimestampKey);
}

void ZDMRemoveStoredDeepLink(ZDMConfigStore& store) {
    store.removeObjectForKey(kZDMDeepLinkKey);
    store.removeObjectForKey(kZDMDeepLinkTimestampKey);
}

bool ZDMHasStoredDeepLink(ZDMConfigStore& store) {
    const auto link = store.objectForKey(kZDMDeepLinkKey);
    const auto timestamp = store.objectForKey(kZDMDeepLinkTimestampKey);
    return link && link->asString() && timestamp && timestamp->isNumber();
}

// A missing or non-numeric timestamp reads as not old, so such a link is never expired here.
// Because the difference is absolute, a timestamp 100 s in the future with seconds 60 also counts
// as older.
bool ZDMIsStoredDeepLinkOlderThan(ZDMConfigStore& store, double seconds) {
    const auto timestamp = store.objectForKey(kZDMDeepLinkTimestampKey);
    if (!timestamp || !timestamp->isNumber()) return false;
    return std::fabs(Clock::shared()->now() - timestamp->realOr(0)) > seconds;
}

bool ZDMRemoveStoredDeepLinkIfExpired(ZDMRemoteConfig& remoteConfig) {
    // Works on the standard user defaults, whatever store the link was written to.
    auto store = ZDMUserDefaults::standardUserDefaults();
    if (!ZDMIsStoredDeepLinkOlderThan(*store, remoteConfig.attributionCacheTTLInterval())) return false;
    ZDMRemoveStoredDeepLink(*store);
    return true;
}

int64_t ZDMHourStartBeforeMillis(int64_t millis) {
    constexpr int64_t kHour = 3600000;
    // Start of the hour before the one holding millis: 7,250,000 gives 7,200,000 − 3,600,000 =
    // 3,600,000.
    return millis / kHour * kHour - kHour;
}
