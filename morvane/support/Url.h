#pragma once

#include <string>

#include "morvane/Export.h"

namespace morvane {

// The provider's service endpoints and the URL builders. The four host names
// are settings of the host application (defaults under example.com); a host
// name may carry a port ("127.0.0.1:8443"). Schemes are always https and wss.
// Every id is inserted as one percent-encoded path segment.
class MORVANE_EXPORT Url {
  public:
    struct Hosts {
        std::string rest;        // the REST API
        std::string confirm;     // the asynchronous confirm/revert service
        std::string socket;      // the Tavo server (WebSocket)
        std::string logsSocket;  // the log collector (WebSocket)
    };

    // Also starts the kit's TLS set-up in the background (OpenSSL and the
    // client context), so that the first sale does not wait for it.
    static void setHosts(const Hosts& hosts);
    static Hosts hosts();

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
};

}  // namespace morvane
