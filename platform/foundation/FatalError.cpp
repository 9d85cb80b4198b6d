/*
 * Reports a fatal message on standard error, then aborts the process.
 */
#include "platform/foundation/FatalError.h"

#include <cstdio>
#include <cstdlib>

void fatalError(std::string_view message) {
    // The precision bound prints exactly the view's bytes, which need no terminating null.
    std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
    // abort does not flush stdio streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}
