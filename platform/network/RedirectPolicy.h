#pragma once
// Which redirects a request follows. Its header fields (app secrets, install ids, keys) go wherever
// it is redirected, so it follows only redirects that stay where it was meant to go: the same host,
// which here is the host name and the port (written or the scheme's default; another port may be
// another server), and never from https down to http.
#include <string>

// Why the redirect to `location`, answered by the server at `from` (a relative location counts from
// it), must not be followed by a request made for `requested`; empty when it may be.
std::string redirectRefusal(const std::string& requested, const std::string& from,
                            const std::string& location);
