// URL percent-encoding and decoding, and the network clients' URL reader, on
// any text:
// - decoding agrees with an independent reading of "%XX" escapes, and the
//   decoding of an encoded path segment or form component gives the text
//   back (a blank as "+" for the form);
// - the encoders write only what their sets keep and upper-case escapes;
// - NetworkUrl::parse, for "https" and "wss": what it accepts is the text's
//   own host, port and target (read here independently), and the parts
//   reassembled into a URL parse to the same parts; a plain URL (a host of
//   letters and digits, a target a request line can carry) is accepted.

#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "morvane/platform/net/NetworkUrl.h"
#include "morvane/support/Url.h"

namespace {

using morvane::Url;
using morvane::fuzz::expect;
using morvane::platform::NetworkUrl;

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string referenceDecode(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
            isHexDigit(text[i + 2])) {
            out.push_back(
                static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 3;
        } else {
            out.push_back(text[i]);
            ++i;
        }
    }
    return out;
}

// Only `keep` characters and upper-case "%XX" escapes.
template <typename Keep>
bool onlyKeptOrEscaped(const std::string& encoded, Keep keep) {
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            if (i + 2 >= encoded.size()) {
                return false;
            }
            for (const char digit : {encoded[i + 1], encoded[i + 2]}) {
                if (!isHexDigit(digit) || std::islower(static_cast<unsigned char>(digit))) {
                    return false;
                }
            }
            i += 2;
        } else if (!keep(c)) {
            return false;
        }
    }
    return true;
}

bool isAlphanumeric(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void checkEncodings(const std::string& text) {
    expect(Url::decodePercentEscapes(text) == referenceDecode(text),
           "every %XX escape and only those are decoded");

    const std::string segment = Url::encodePathSegment(text);
    expect(onlyKeptOrEscaped(segment,
                             [](char c) {
                                 return isAlphanumeric(c) || c == '-' || c == '.' || c == '_' ||
                                        c == '~';
                             }),
           "a path segment keeps only unreserved characters");
    expect(Url::decodePercentEscapes(segment) == text, "an encoded path segment decodes back");

    const std::string form = Url::encodeFormComponent(text);
    expect(onlyKeptOrEscaped(form,
                             [](char c) {
                                 return isAlphanumeric(c) || c == '*' || c == '-' || c == '.' ||
                                        c == '_' || c == '+';
                             }),
           "a form component keeps only its own set, and blanks as +");
    std::string blanksAsPlus = text;
    for (char& c : blanksAsPlus) {
        if (c == ' ') {
            c = '+';
        }
    }
    expect(Url::decodePercentEscapes(form) == blanksAsPlus,
           "an encoded form component decodes back");
}

std::string lowerCase(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The authority and the request target that `url` names for `scheme`,
// read independently of the kit; none when the scheme is not `scheme`.
struct Parts {
    std::string authority;
    std::string target;
};

std::optional<Parts> split(const std::string& url, const std::string& scheme) {
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos || lowerCase(url.substr(0, schemeEnd)) != scheme) {
        return std::nullopt;
    }
    std::string rest = url.substr(schemeEnd + 3);
    rest = rest.substr(0, rest.find('#'));
    const auto end = rest.find_first_of("/?");
    Parts parts{rest.substr(0, end), end == std::string::npos ? "" : rest.substr(end)};
    if (parts.target.empty() || parts.target[0] == '?') {
        parts.target.insert(0, "/");
    }
    return parts;
}

bool sameParts(const NetworkUrl& a, const NetworkUrl& b) {
    return a.host == b.host && a.port == b.port && a.target == b.target &&
           a.hostIsIp == b.hostIsIp && a.hostHeader == b.hostHeader;
}

void checkUrl(const std::string& url, const std::string& scheme) {
    const auto parsed = NetworkUrl::parse(url, scheme);
    const auto parts = split(url, scheme);
    if (!parsed) {
        // A plain URL must not be refused.
        if (parts && !parts->authority.empty()) {
            bool plain = true;
            for (const char c : parts->authority) {
                plain = plain && isAlphanumeric(c);
            }
            for (const char c : parts->target) {
                plain = plain && c > 0x20 && c < 0x7f;
            }
            expect(!plain, "a plain URL is accepted");
        }
        return;
    }
    expect(parts.has_value(), "an accepted URL has the scheme asked for");
    expect(parsed->target == parts->target, "the target is the URL's path and query");
    for (const char c : parsed->target) {
        expect(c > 0x20 && c < 0x7f, "the target holds no blank, control or non-ASCII byte");
    }

    expect(!parsed->host.empty(), "an accepted URL has a host");
    const bool bracketed = parts->authority.starts_with("[");
    if (bracketed) {
        in6_addr address{};
        expect(inet_pton(AF_INET6, parsed->host.c_str(), &address) == 1 && parsed->hostIsIp,
               "a bracketed host is an IPv6 address");
        for (const char c : parsed->host) {
            expect(isHexDigit(c) || c == ':' || c == '.',
                   "an IPv6 address holds hexadecimal digits, ':' and '.' only");
        }
    } else {
        for (const char c : parsed->host) {
            expect(isAlphanumeric(c) || c == '-' || c == '.' || c == '_',
                   "a host name holds letters, digits, '-', '.' and '_' only");
        }
        in_addr address{};
        expect(parsed->hostIsIp == (inet_pton(AF_INET, parsed->host.c_str(), &address) == 1),
               "a host name is an address exactly when it is an IPv4 literal");
    }
    const std::string host = bracketed ? "[" + parsed->host + "]" : parsed->host;

    const int port = std::atoi(parsed->port.c_str());
    expect(port >= 1 && port <= 65535 && std::to_string(port) == parsed->port,
           "the port is a number of 1-65535 without leading zeros");
    if (parts->authority == host || parts->authority == host + ":") {
        expect(parsed->port == "443", "no port is 443");
    } else {
        const std::string portText = parts->authority.substr(
            host.size() + 1 <= parts->authority.size() ? host.size() + 1 : parts->authority.size());
        expect(parts->authority.starts_with(host + ":") && !portText.empty() &&
                   portText.size() <= 5 && std::atoi(portText.c_str()) == port,
               "the authority is the host and the port");
        for (const char c : portText) {
            expect(c >= '0' && c <= '9', "the port is digits");
        }
    }
    expect(parsed->hostHeader == (port == 443 ? host : host + ":" + parsed->port),
           "the Host field is the host, and the port unless 443");

    // The parts as a URL again, with the default port written or not.
    for (const std::string& again : {scheme + "://" + parsed->hostHeader + parsed->target,
                                     scheme + "://" + host + ":" + parsed->port + parsed->target}) {
        const auto reparsed = NetworkUrl::parse(again, scheme);
        expect(reparsed && sameParts(*reparsed, *parsed), "the parts reassemble to the same URL");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkEncodings(text);
    checkUrl(text, "https");
    checkUrl(text, "wss");
    return 0;
}
