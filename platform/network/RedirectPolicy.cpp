/*
 * Decides whether a redirect may be followed by comparing the origin of the original request with
 * the origin its location resolves to. originOf reads both through libcurl's URL parser,
 * lowercasing scheme and host, and redirectRefusal returns a refusal message, or an empty string
 * when the redirect may be followed.
 */
#include "platform/network/RedirectPolicy.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace {
struct Origin {
    std::string scheme, host, port;
};

// Scheme, host and port of `location` read relative to `base`; nullopt when it is no URL.
std::optional<Origin> originOf(const std::string& base, const std::string& location) {
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<Origin> origin;
    // Setting `location` over `base` resolves a relative location against it; an empty location
    // skips that step, leaving the origin of `base` alone.
    if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        (location.empty() || curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK)) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            origin = Origin{scheme, host, port};
            for (auto* text : {&origin->scheme, &origin->host})
                std::transform(text->begin(), text->end(), text->begin(),
                               [](unsigned char c) { return std::tolower(c); });
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(url);
    return origin;
}
}  // namespace

std::string redirectRefusal(const std::string& requested, const std::string& from,
                            const std::string& location) {
    const auto origin = originOf(requested, "");
    // The target resolves against `from`, the server that answered, which after earlier hops may
    // differ from `requested`.
    const auto target = originOf(from, location);
    if (!origin || !target) return "Refused a redirect to \"" + location + "\": it is no URL.";
    if (origin->scheme == "https" && target->scheme != "https")
        return "Refused a redirect from https to " + target->scheme + " (" + location + ").";
    if (target->host != origin->host || target->port != origin->port)
        return "Refused a redirect from " + origin->host + ":" + origin->port + " to another host, " +
               target->host + ":" + target->port + ".";
    return "";
}
