#pragma once
// What the tests of a press's waits share: one pass of the main loop as a key press runs it, and
// the waits and rectangles said in a failure's message.
#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/windowserver/X11Desktop.h"
#include "quorvane/Group.h"

namespace x11_waits_testing {

inline void inOnePass(const std::function<void()>& work) {
    DispatchQueue::main()->async(work);
    RunLoop::runUntilIdle();
}

inline std::string describe(const std::vector<X11Desktop::Wait>& waits) {
    std::string out;
    for (const auto& wait : waits) out += std::string(X11Desktop::nameOf(wait.end)) + " ";
    return out;
}

inline std::string describe(const CGRect& r) {
    return std::to_string(int(r.minX())) + "," + std::to_string(int(r.minY())) + " " +
           std::to_string(int(r.width())) + "x" + std::to_string(int(r.height()));
}

inline CGRect rectOf(const Coordinates& space) {
    return {space[0], space[1], space[2] - space[0], space[3] - space[1]};
}

}  // namespace x11_waits_testing
