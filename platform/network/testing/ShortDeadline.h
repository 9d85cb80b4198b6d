#pragma once
// Sessions made from the default configuration while this lives give each request `seconds` in
// all, so that a test of a request's deadline ends in real time without waiting minutes for it.
#include "platform/network/URLSession.h"

void setDefaultResourceTimeoutForTesting(double seconds);

class ShortDeadline {
  public:
    explicit ShortDeadline(double seconds) { setDefaultResourceTimeoutForTesting(seconds); }
    ~ShortDeadline() {
        setDefaultResourceTimeoutForTesting(URLSessionConfiguration::kDefaultResourceTimeout);
    }
    ShortDeadline(const ShortDeadline&) = delete;
    ShortDeadline& operator=(const ShortDeadline&) = delete;
};
