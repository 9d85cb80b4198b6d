#pragma once
// For the log captures (SystemLog.h, SystemTrace.h, the utility library's logger): ends a capture
// while another thread's line is in its sink, and tells whether the sink still had the line once the
// capture had ended. A test's sink then would be writing into a test that has gone.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

template <class Capture>
bool sinkHadALineAfterItsCaptureEnded(const std::function<void()>& logOneLine) {
    std::mutex mutex;
    std::condition_variable changed;
    bool inSink = false, ended = false, hadItAfterEnd = false;
    auto capture = std::make_unique<Capture>([&](auto&&...) {
        std::unique_lock lock(mutex);
        inSink = true;
        changed.notify_all();
        // Held until the capture has ended; a capture that waits for the line lets it go after a
        // moment, and the answer does not depend on how long that is.
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return ended; });
        hadItAfterEnd = ended;
    });
    std::thread logging(logOneLine);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inSink; });
    }
    capture.reset();
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    changed.notify_all();
    logging.join();
    std::lock_guard lock(mutex);
    return hadItAfterEnd;
}
