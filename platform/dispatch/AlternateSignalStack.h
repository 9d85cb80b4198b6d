#pragma once
// An alternate signal stack for the calling thread, so that a fault on a thread whose own stack has
// run out still reaches its signal handler (the crash reporter's, which then writes its report
// there). Every thread the system starts itself installs one as it begins; it goes when the thread
// ends. A thread that has an alternate stack already keeps it.
#include <cstddef>

namespace AlternateSignalStack {
// As large as the crash reporter's own: a report is written on it.
inline constexpr size_t kSize = 65536;
void installForThisThread() noexcept;
}  // namespace AlternateSignalStack
