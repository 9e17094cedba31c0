#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "morvane/Export.h"

namespace morvane {

// The provider's service endpoints and the URL builders. The four host names
// are settings of the host application (defaults under example.com); a host
// name may carry a port ("127.0.0.1:8443"). Schemes are always https and wss.
// Every id is inserted as one percent-encoded path segment.
//
// Refused ids: the builders below encode whatever they are given, but every
// request of the kit built on them (the REST queries, the receipt fetch and
// sends, the signature upload, the confirm/revert service) first checks its
// ids (and a REST query's endpoint name) with checkPathSegments and sends
// nothing when one cannot stand as one segment: an id that is "." or "..",
// or whose percent-decoded form (each "%XX" decoded once) is "." or ".." or
// holds "/", "\", "?" or "#", raw or escaped ("%2F", "%5C", "%3F", "%23";
// "%2e%2E" decodes to ".."). The empty id passes. A refusal writes one error
// line naming the argument, never its value.
//
// Threads: every member may be called from any thread; the settings are
// read and replaced under a lock. A new setting reaches the URLs built
// after it: a session or request already started keeps its URL.
class MORVANE_EXPORT Url {
  public:
    struct Hosts {
        std::string rest;        // the REST API
        std::string confirm;     // the asynchronous confirm/revert service
        std::string socket;      // the Tavo server (WebSocket)
        std::string logsSocket;  // the log collector (WebSocket)
    };

    static constexpr const char* INVALID_HOST_DOMAIN = "Invalid host name";
    static constexpr long long INVALID_HOST_CODE = 1;

    // Sets the four host names at once. Each must be a bare host name: a DNS
    // name, an IPv4 address or a bracketed IPv6 address, optionally followed
    // by ":" and a port (1 to 65535); no scheme, path, query, user or blank.
    // A call with a value that is not is refused whole, nothing of it kept:
    // platform::ErrorException with INVALID_HOST_DOMAIN, whose user
    // information names the first refused field ("field": "rest",
    // "confirm", "socket" or "logsSocket"), with an error line saying the
    // same (neither holds the value).
    // An accepted call also starts the kit's TLS set-up in the background
    // (OpenSSL and the client context), so that the first sale does not wait
    // for it.
    static void setHosts(const Hosts& hosts);
    static Hosts hosts();
    // True for a bare host name with an optional port (see setHosts).
    static bool isHostName(std::string_view host);

    // "https://<rest>/", "https://<confirm>/tavo/asyncrc/", "wss://<socket>/ios/",
    // "wss://<logsSocket>/ios/".
    static std::string REST_BASE();
    static std::string CONFIRM_BASE();
    static std::string SOCKET_BASE();
    static std::string LOGS_SOCKET_BASE();

    static constexpr const char* V1 = "v1/";
    static constexpr const char* MARKETPLACES = "marketplaces/";
    static constexpr const char* RECEIPTS = "/receipts/";
    static constexpr const char* TRANSACTIONS = "/transactions/";
    static constexpr const char* EMAILS = "/emails";
    static constexpr const char* TEXTS = "/texts";
    static constexpr const char* SELLERS = "/sellers/";

    static std::string marketplaceUrl(const std::string& marketplaceId);
    static std::string receiptUrl(const std::string& marketplaceId, const std::string& receiptId);
    static std::string receiptEmailUrl(const std::string& marketplaceId,
                                       const std::string& receiptId);
    static std::string receiptTextsUrl(const std::string& marketplaceId,
                                       const std::string& receiptId);
    static std::string transactionUrl(const std::string& marketplaceId,
                                      const std::string& transactionId);
    static std::string asyncTransactionUrl(const std::string& marketplaceId,
                                           const std::string& sellerId,
                                           const std::string& transactionId);
    static std::string terminalSocketUrl();
    static std::string logsSocketUrl();

    // Percent-encodes every byte outside the RFC 3986 unreserved set.
    static std::string encodePathSegment(const std::string& segment);
    // A query key or value, or a form field, as
    // application/x-www-form-urlencoded writes it: letters, digits and
    // "*-._" unchanged, a blank as "+", every other byte as "%XX".
    static std::string encodeFormComponent(const std::string& text);
    // Every "%XX" escape turned back into its byte; anything else unchanged.
    static std::string decodePercentEscapes(const std::string& text);

    // True when `value` may stand as one path segment of a request: neither
    // it nor its percent-decoded form is "." or "..", and its decoded form
    // holds no "/", "\", "?" or "#" (servers decode before they route, so
    // an escaped one would still add a segment, a query or a fragment, or
    // climb out of its place). The empty text passes.
    static bool isPathSegment(std::string_view value);

    // One argument of a request: its name and its value.
    using Argument = std::pair<std::string_view, std::string_view>;
    // The check every request makes before it is built: true when each
    // value passes isPathSegment. Otherwise one error line, "<operation>
    // refused - " and an error naming the first refused argument (never its
    // value), and false: the caller then sends nothing.
    static bool checkPathSegments(std::string_view operation,
                                  std::initializer_list<Argument> arguments);
};

}  // namespace morvane
