#pragma once
// The platform's identity services as a test sets them: registered under the class name the library
// looks up, it answers with the test's identifier, consent status and service flags, and may hold
// the identifier back until released, as a slow platform would.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "measurement/foundation/ZDMIdentitySupport.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Runtime.h"
#include "platform/foundation/RuntimeObject.h"

inline constexpr const char* kFakePlatformIdentifier = "6F1D2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B";

// A platform identity implementation whose answers the test sets; it may hold the identifier back
// until released, as a slow platform would.
class FakePlatform : public ZDMIdentitySupport, public Object {
  public:
    std::string className() const override { return "FakePlatform"; }
    bool hasAppDataConsentStatus() const override { return hasStatus; }
    uint64_t appDataConsentStatus() const override { return status; }
    bool hasLimitedAdTracking() const override { return hasService; }
    bool limitedAdTracking() const override { return false; }
    std::optional<std::string> resettableDeviceID() const override {
        std::unique_lock lock(mutex_);
        ++calls_;
        released_.wait(lock, [this] { return !blocked_; });
        return identifier_;
    }
    void setIdentifier(std::optional<std::string> identifier) {
        std::lock_guard lock(mutex_);
        identifier_ = std::move(identifier);
    }
    void block() {
        std::lock_guard lock(mutex_);
        blocked_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            blocked_ = false;
        }
        released_.notify_all();
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    bool hasStatus = true;
    uint64_t status = 3;
    bool hasService = true;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable released_;
    mutable int calls_ = 0;
    bool blocked_ = false;
    std::optional<std::string> identifier_ = kFakePlatformIdentifier;
};

class FakePlatformClass : public RuntimeObject {
  public:
    explicit FakePlatformClass(std::shared_ptr<const Object> instance) : instance_(std::move(instance)) {}
    std::string className() const override { return "ZDMPlatformIdentitySupport"; }
    bool respondsToSelector(std::string_view selector) const override { return selector == "sharedInstance"; }
    Value perform(std::string_view) const override { return Value(instance_); }

  private:
    std::shared_ptr<const Object> instance_;
};

// Registers the platform class, before anything asks for the shared identity support.
inline std::shared_ptr<FakePlatform> installFakePlatform() {
    auto platform = std::make_shared<FakePlatform>();
    Runtime::registerClass("ZDMPlatformIdentitySupport", std::make_shared<const FakePlatformClass>(platform));
    return platform;
}
