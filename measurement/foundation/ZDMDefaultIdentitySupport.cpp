/*
 * Gives the measurement engine consent, ad-tracking and resettable device ID answers by forwarding
 * to a platform identity object found at run time, with fixed fallbacks when no such object
 * exists. The platform object is looked up once, in the constructor, and shared by every method.
 * The device ID is fetched on a private serial queue under a bounded wait and copied into a
 * mutex-guarded field, which the caller then reads.
 */
#include "measurement/foundation/ZDMDefaultIdentitySupport.h"

#include <limits>

#include "platform/dispatch/BoundedWait.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/RuntimeObject.h"
#include "platform/foundation/SharedInstance.h"

namespace {
constinit SharedInstance<ZDMDefaultIdentitySupport> sharedSupport;
constexpr const char* kAllZeroIdentifier = "00000000-0000-0000-0000-000000000000";

// Yields nullptr when the class is absent, lacks sharedInstance, or returns an object that is no
// ZDMIdentitySupport; callers test for that.
std::shared_ptr<const ZDMIdentitySupport> platformImplementation() {
    const auto platformClass = Runtime::classNamed("ZDMPlatformIdentitySupport");
    if (!platformClass || !platformClass->respondsToSelector("sharedInstance")) return nullptr;
    // Kept only when the object really adopts the protocol.
    return platformClass->perform("sharedInstance").objectAs<ZDMIdentitySupport>();
}

}  // namespace

std::shared_ptr<ZDMDefaultIdentitySupport> ZDMDefaultIdentitySupport::sharedInstance() {
    return sharedSupport.get();
}

ZDMDefaultIdentitySupport::ZDMDefaultIdentitySupport()
    : platformIdentitySupport_(platformImplementation()),
      queue_(DispatchQueue::serial("ZDMDefaultIdentitySupport")) {}

bool ZDMDefaultIdentitySupport::hasAppDataConsentStatus() const {
    return platformIdentitySupport_ && platformIdentitySupport_->hasAppDataConsentStatus();
}

uint64_t ZDMDefaultIdentitySupport::appDataConsentStatus() const {
    // With no platform object, the maximum uint64_t value stands for the consent status.
    if (!platformIdentitySupport_) return std::numeric_limits<uint64_t>::max();
    return platformIdentitySupport_->appDataConsentStatus();
}

bool ZDMDefaultIdentitySupport::hasLimitedAdTracking() const {
    return platformIdentitySupport_ && platformIdentitySupport_->hasLimitedAdTracking();
}

// True when no identifier comes back or when it equals kAllZeroIdentifier; false only for any
// other identifier.
bool ZDMDefaultIdentitySupport::limitedAdTracking() const {
    const auto identifier = resettableDeviceID();
    return !identifier || *identifier == kAllZeroIdentifier;
}

std::optional<std::string> ZDMDefaultIdentitySupport::resettableDeviceID() const {
    if (!platformIdentitySupport_) return std::nullopt;
    // The fetch may outlive this call (and this object), so it holds what it needs itself.
    std::weak_ptr<const ZDMDefaultIdentitySupport> weakSelf = weak_from_this();
    // The fetch signals through `fetched` after storing. If the wait ends first, the read below
    // returns what an earlier fetch stored, or nullopt if none has finished yet.
    BoundedWait<bool>::await(kPlatformWaitSeconds, [&](BoundedWait<bool>::Answer fetched) {
        queue_->async([weakSelf, platform = platformIdentitySupport_, fetched] {
            auto identifier = platform->resettableDeviceID();
            // If the object is gone by then, the identifier is dropped but the wait is still
            // released.
            if (auto self = weakSelf.lock()) {
                std::lock_guard lock(self->mutex_);
                self->resettableDeviceID_ = std::move(identifier);
            }
            fetched(true);
        });
    });
    std::lock_guard lock(mutex_);
    return resettableDeviceID_;
}
