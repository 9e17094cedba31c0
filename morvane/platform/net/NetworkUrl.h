#pragma once

#include <optional>
#include <string>

namespace morvane::platform {

// An absolute "wss" or "https" URL taken apart for a TLS client: the host to
// connect to and to verify, the port, and the request target. Internal to the
// network clients.
struct NetworkUrl {
    std::string host;        // without brackets for an IPv6 literal
    std::string port;        // decimal; "443" when the URL names none
    std::string target;      // path and query, never empty ("/" at least)
    bool hostIsIp = false;   // an IPv4 or IPv6 literal
    std::string hostHeader;  // the Host header: host, and ":port" unless 443

    // Parses `url` whose scheme must be `scheme` (compared without case).
    // Rejects user information, an empty or malformed host, a port outside
    // 1-65535, and a path or query with characters a request line cannot
    // carry (controls, blanks, non-ASCII). A fragment is dropped.
    static std::optional<NetworkUrl> parse(const std::string& url, const std::string& scheme);
};

}  // namespace morvane::platform
