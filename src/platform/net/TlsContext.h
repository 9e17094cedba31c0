#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace morvane::platform {

// The TLS set-up that the WebSocket and HTTPS clients share: the peer's chain
// is verified against the system's trust store (plus the extra CA file of
// TlsSettings when one is set), TLS 1.2 at least, and every connection checks
// the server's name. Nothing here can turn verification off. Internal to the
// network clients.
class TlsContext {
  public:
    // The client context for the current settings, built once and rebuilt
    // when the extra CA file changes. Thread-safe. None, with `error` set,
    // when the extra CA file cannot be loaded.
    static std::shared_ptr<boost::asio::ssl::context> client(std::string& error);

    // Prepares one connection's SSL object before its handshake: SNI for a
    // host name (never for an IP literal) and the name or address that the
    // certificate must carry among its subject alternative names (never
    // only in its subject's common name). False, with `error` set, when OpenSSL refuses.
    static bool prepare(SSL* ssl, const std::string& host, bool hostIsIp, std::string& error);

    // A readable text for a failed TLS handshake, with OpenSSL's verification
    // result when the certificate was the cause ("hostname mismatch").
    static std::string describeFailure(SSL* ssl, const boost::system::error_code& error);
};

}  // namespace morvane::platform
