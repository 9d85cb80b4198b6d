#pragma once
// Where a process-wide log hands its lines while a test captures them (SystemLog.h, SystemTrace.h,
// the utility library's logger). A line reaches the sink outside any lock, so a sink may log again;
// and a capture ends only once every line already handed to its sink has been taken: a thread that
// picked the sink up just before the test ended must not reach into the test's freed state.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

template <class Sink>
struct InstalledLogSink {
    Sink sink;
    std::shared_ptr<InstalledLogSink> replaced;
    int linesInHand = 0;
};

template <class Sink>
class LogSinkSlot {
  public:
    using Installed = InstalledLogSink<Sink>;

    // False when no sink takes the line: the log then writes it itself.
    template <class... Args>
    bool deliver(Args&&... args) {
        std::shared_ptr<Installed> installed;
        {
            std::lock_guard lock(mutex_);
            if (!current_ || !current_->sink) return false;
            installed = current_;
            ++installed->linesInHand;
        }
        const Taken taken{*this, *installed};
        installed->sink(std::forward<Args>(args)...);
        return true;
    }

    std::shared_ptr<Installed> install(Sink sink) {
        auto installed = std::make_shared<Installed>();
        installed->sink = std::move(sink);
        std::lock_guard lock(mutex_);
        installed->replaced = std::exchange(current_, installed);
        return installed;
    }

    // Puts back the sink that `installed` replaced, then waits for the lines its sink has in hand.
    void uninstall(const std::shared_ptr<Installed>& installed) {
        std::unique_lock lock(mutex_);
        current_ = installed->replaced;
        taken_.wait(lock, [&] { return installed->linesInHand == 0; });
    }

  private:
    struct Taken {
        LogSinkSlot& slot;
        Installed& installed;
        ~Taken() {
            {
                std::lock_guard lock(slot.mutex_);
                --installed.linesInHand;
            }
            slot.taken_.notify_all();
        }
    };

    std::mutex mutex_;
    std::condition_variable taken_;
    std::shared_ptr<Installed> current_;
};
