/*
 * Splits a URL into the host, port, request target and Host field that a client needs to connect
 * and write its request. parse first cuts off scheme and fragment, then separates authority from
 * target, and reads the authority either as a bracketed IPv6 address or as a name or IPv4 address.
 * Whatever breaks a check yields nullopt, never a partly filled result.
 */
#include "morvane/platform/net/NetworkUrl.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace morvane::platform {

namespace {

// The size test comes first because std::equal, given only the start of b, would read past a
// shorter one.
bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// inet_pton reads a C string: a host with a NUL byte would be taken for the
// address before it, with the rest sent on in the Host field.
bool isIpv4(const std::string& host) {
    in_addr address{};
    return host.find('\0') == std::string::npos && inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool isIpv6(const std::string& host) {
    in6_addr address{};
    return host.find('\0') == std::string::npos && inet_pton(AF_INET6, host.c_str(), &address) == 1;
}

bool isHostNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

// Spaces and control characters would break up the request line. Bytes from 0x80 up fail whether
// char is signed or not, so callers must percent-encode them.
bool isTargetCharacter(char c) {
    return c > 0x20 && c < 0x7f;
}

}  // namespace

std::optional<NetworkUrl> NetworkUrl::parse(const std::string& url, const std::string& scheme) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || !equalsIgnoringCase(url.substr(0, schemeEnd), scheme)) {
        return std::nullopt;
    }
    std::string rest = url.substr(schemeEnd + 3);
    // Cut before the authority is sought, so that a slash inside the fragment does not count:
    // "h#/x" leaves host "h" and target "/".
    if (const auto hash = rest.find('#'); hash != std::string::npos) {
        rest.erase(hash);
    }
    const auto authorityEnd = rest.find_first_of("/?");
    const std::string authority = rest.substr(0, authorityEnd);
    std::string target = authorityEnd == std::string::npos ? "" : rest.substr(authorityEnd);
    // A query straight after the host still needs a path: "h?x=1" gives "/?x=1".
    if (target.empty() || target[0] == '?') {
        target.insert(0, "/");
    }
    if (!std::all_of(target.begin(), target.end(), isTargetCharacter)) {
        return std::nullopt;
    }
    if (authority.find('@') != std::string::npos) {
        return std::nullopt;
    }

    NetworkUrl result;
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return std::nullopt;
        }
        // The host is kept without its brackets: "[::1]:8443" gives "::1" and port text "8443".
        result.host = authority.substr(1, close - 1);
        if (!isIpv6(result.host)) {
            return std::nullopt;
        }
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') {
                return std::nullopt;
            }
            portText = after.substr(1);
        }
        result.hostIsIp = true;
    } else {
        // An IPv6 address without brackets fails further on: "::1" leaves an empty host, "fe80::1"
        // the port text ":1".
        const auto colon = authority.find(':');
        result.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
        }
        if (result.host.empty() ||
            !std::all_of(result.host.begin(), result.host.end(), isHostNameCharacter)) {
            return std::nullopt;
        }
        result.hostIsIp = isIpv4(result.host);
    }

    if (portText.empty()) {
        result.port = "443";
    } else {
        // Five digits at most keep stoi from overflowing; 99999 passes here and fails the range
        // check.
        if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) {
                return std::isdigit(static_cast<unsigned char>(c));
            })) {
            return std::nullopt;
        }
        const int port = std::stoi(portText);
        if (port < 1 || port > 65535) {
            return std::nullopt;
        }
        // Written back from the number, so "0443" becomes "443" and counts as the default port
        // below.
        result.port = std::to_string(port);
    }

    result.target = std::move(target);
    // Only an IPv6 host can contain a colon here, since isHostNameCharacter refuses it in names.
    const std::string bracketed =
        result.host.find(':') != std::string::npos ? "[" + result.host + "]" : result.host;
    result.hostHeader = result.port == "443" ? bracketed : bracketed + ":" + result.port;
    return result;
}

}  // namespace morvane::platform
