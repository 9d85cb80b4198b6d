/*
 * Values live in one dictionary behind a mutex, and each synchronize() adds the shared clock's
 * current time to a list. A test can then compare those times with when values were set, and see
 * how many synchronisations a run of writes caused.
 */
#pragma once
// A configuration store in memory that remembers when it was synchronised, for tests of when the
// persisted values reach the disk.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/foundation/ZDMConfigStore.h"
#include "platform/dispatch/Clock.h"
#include "platform/foundation/Value.h"

class SynchronizeRecorder : public ZDMConfigStore {
  public:
    std::optional<Value> objectForKey(const std::string& key) override {
        std::lock_guard lock(mutex_);
        if (const Value* value = values_.find(key)) return *value;
        return std::nullopt;
    }
    void setObject(const Value& value, const std::string& key) override {
        std::lock_guard lock(mutex_);
        // A null value erases the key instead of being stored, so objectForKey returns nullopt for
        // it afterwards. removeObjectForKey goes through here for that reason.
        value.isNull() ? (void)values_.erase(key) : values_.set(key, value);
    }
    void removeObjectForKey(const std::string& key) override { setObject(Value(), key); }
    void clearAllData() override {
        std::lock_guard lock(mutex_);
        values_ = Dictionary();
    }
    void synchronize() override {
        std::lock_guard lock(mutex_);
        // Only the time is recorded: synchronising does not copy or freeze the values.
        synchronized_.push_back(Clock::shared()->now());
    }
    std::vector<double> synchronized() {
        std::lock_guard lock(mutex_);
        return synchronized_;
    }

  private:
    std::mutex mutex_;
    Dictionary values_;
    std::vector<double> synchronized_;
};
