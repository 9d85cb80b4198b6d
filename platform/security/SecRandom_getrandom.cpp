#include <sys/random.h>

#include <cerrno>

#include "platform/security/SecRandom.h"

// The kernel's generator, as secure as the crypto library's: that one first builds its tree of
// generators and fetches their ciphers, which costs a launch that draws one number a tenth of
// what the agent's own start costs.
int SecRandomCopyBytes(SecRandomRef, size_t count, void* bytes) {
    if (!bytes && count) return errSecParam;
    auto* out = static_cast<unsigned char*>(bytes);
    while (count > 0) {
        const ssize_t got = getrandom(out, count, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errSecIO;
        }
        out += got;
        count -= static_cast<size_t>(got);
    }
    return errSecSuccess;
}
