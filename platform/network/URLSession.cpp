/*
 * Builds default session configurations from a process-wide resource time-out that tests can
 * change. Looks up response header fields ignoring case, and recognizes hosts under reserved names
 * from a URL string or from a URL-domain error's failing URL.
 */
#include "platform/network/URLSession.h"

#include <strings.h>

#include <atomic>

#include "platform/foundation/URL.h"

namespace {
// Atomic, so a test can set it while sessions are made on other threads without a data race.
std::atomic<double> defaultResourceTimeout{URLSessionConfiguration::kDefaultResourceTimeout};
}

URLSessionConfiguration URLSessionConfiguration::defaultSessionConfiguration() {
    URLSessionConfiguration configuration;
    configuration.timeoutIntervalForResource = defaultResourceTimeout.load();
    return configuration;
}

void setDefaultResourceTimeoutForTesting(double seconds) {
    defaultResourceTimeout = seconds;
}

std::optional<std::string> HTTPURLResponse::valueForHTTPHeaderField(std::string_view field) const {
    for (const auto& [name, value] : allHeaderFields) {
        // Lengths are compared first so the compare covers whole names: "Host" never matches
        // "Hostname".
        if (name.size() == field.size() && strncasecmp(name.data(), field.data(), field.size()) == 0)
            return value;
    }
    return std::nullopt;
}

bool isPlaceholderHost(const std::string& url) {
    const auto components = URLComponents::fromString(url);
    if (!components || !components->host) return false;
    std::string host = *components->host;
    // "api.example." names the same host as "api.example", so the trailing dot is dropped.
    if (host.ends_with(".")) host.pop_back();
    // The host must be longer than the suffix: "api.example" (11 > 8) matches, a bare ".example"
    // does not.
    for (const std::string_view reserved : {".example", ".invalid"})
        if (host.size() > reserved.size() &&
            strcasecmp(host.c_str() + host.size() - reserved.size(), reserved.data()) == 0)
            return true;
    return false;
}

bool isPlaceholderHostFailure(const Error& error) {
    if (error.domain != kURLErrorDomain) return false;
    const std::string* url = error.userInfo["NSErrorFailingURLStringKey"].asString();
    return url && isPlaceholderHost(*url);
}
