#pragma once
// A sanitizer's checks slow every memory access down, the thread sanitizer's most: work that takes
// a second unchecked takes a minute or two under it.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 4;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif
