#pragma once
// Sets environment variables for one test and puts the old values back when it goes out of scope,
// also when a failed assertion leaves the test early: a binary run whole as one process must not
// hand one test's environment to the next. Every change is followed by tzset(): the C library
// reads TZ once and keeps it.
//
// Every test process runs threads that read the environment while a test changes it (a queue
// finding QUORVANE_HOME, the resolver of a transfer). The C library's setenv and unsetenv move
// entries inside the array such a thread is walking, or free it, and the thread reads garbage. So a
// change here is a whole new array handed to the process at once, and no array or value handed out
// is ever changed or freed: a reader finishes its walk on the one it started with.
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class EnvironmentOverride {
  public:
    EnvironmentOverride() = default;
    EnvironmentOverride(const EnvironmentOverride&) = delete;
    EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;
    ~EnvironmentOverride() {
        for (const auto& [name, old] : saved_) put(name, old ? old->c_str() : nullptr);
        tzset();
    }
    // A null value removes the variable. The value from before the first change is the one restored.
    void set(const std::string& name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        put(name, value);
        tzset();
    }

  private:
    // Kept for the life of the process; reachable, so the leak check counts none of it as lost.
    struct Published {
        std::mutex mutex;
        std::deque<std::vector<char*>> arrays;
        std::deque<std::string> entries;
    };
    static void put(const std::string& name, const char* value) {
        static Published& published = *new Published;
        std::lock_guard lock(published.mutex);
        const std::string prefix = name + "=";
        std::vector<char*>& array = published.arrays.emplace_back();
        for (char** entry = environ; entry && *entry; ++entry)
            if (!std::string_view(*entry).starts_with(prefix)) array.push_back(*entry);
        if (value) array.push_back(published.entries.emplace_back(prefix + value).data());
        array.push_back(nullptr);
        environ = array.data();
    }

    std::map<std::string, std::optional<std::string>> saved_;
};
