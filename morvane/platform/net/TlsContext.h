#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

namespace morvane::platform {

// The TLS set-up that the WebSocket and HTTPS clients share: the peer's chain
// is verified against the system's trust store (plus the extra CA file of
// TlsSettings when one is set), TLS 1.2 at least, and every connection checks
// the server's name. Nothing here can turn verification off. Internal to the
// network clients.
//
// The system's trust store is looked up, not loaded: a hashed certificate
// folder (OpenSSL's "<subject hash>.<n>" names, which Debian's
// ca-certificates keeps in /etc/ssl/certs) is searched for the issuers of a
// chain while it is verified, and what is found stays in memory for later
// chains. Reading the whole CA bundle instead costs tens of milliseconds of
// CPU, paid by the first sale. The system's bundle holds the certificates of
// the system's folder, so it is loaded whole only when that folder holds no
// hashed entry; any other bundle (SSL_CERT_FILE naming another file) is
// loaded whole, as OpenSSL's default paths would.
class TlsContext {
  public:
    // Where the trusted CAs of the system are.
    struct TrustLocations {
        // Folders of hashed certificates, looked up during verification.
        std::vector<std::string> folders;
        // A file of PEM certificates (may be empty).
        std::string bundle;
        // The folder of `folders` whose certificates `bundle` holds too;
        // empty when none does. The bundle is loaded whole unless this
        // folder holds a hashed entry.
        std::string bundleFolder;
    };

    // As OpenSSL's default paths: the folders of SSL_CERT_DIR (separated by
    // ":") or the default folder, and the file of SSL_CERT_FILE or the
    // default bundle. The bundle goes with the folder when both are the
    // system's defaults (compared as real paths).
    static TrustLocations systemTrust();
    // Tests: locations to use in place of the system's (none: the system's
    // again). The next client() builds a new context with them.
    static void setTrustLocations(std::optional<TrustLocations> locations);

    // The client context for the current settings, built once and rebuilt
    // when the extra CA file changes. Thread-safe. None, with `error` set,
    // when the extra CA file cannot be loaded.
    static std::shared_ptr<boost::asio::ssl::context> client(std::string& error);

    // Builds the context of client() for the settings of the moment on a
    // background queue, so that the first connection (the first sale's)
    // finds OpenSSL set up and the context made instead of paying for them.
    // Called when the host configures where and whom the kit connects to;
    // returns at once. The work counts as network work (NetworkActivity),
    // so an exit waits for it before OpenSSL is cleaned up.
    static void prepareInBackground();

    // Prepares one connection's SSL object before its handshake: SNI for a
    // host name (never for an IP literal) and the name or address that the
    // certificate must carry among its subject alternative names (never
    // only in its subject's common name). False, with `error` set, when OpenSSL refuses.
    //
    // The connection offers to resume the TLS session of an earlier one to
    // the same host name (or address) and port, made with the same context:
    // that session's server was verified for exactly this name. A sale
    // reconnects to the same server each time, and a resumed handshake skips
    // the certificate chain's parsing and verification.
    static bool prepare(SSL* ssl, const std::string& host, const std::string& port, bool hostIsIp,
                        std::string& error);

    // How many sessions are kept for resumption (at most kMaxSessions).
    static std::size_t keptSessions();
    static constexpr std::size_t kMaxSessions = 32;

  private:
    // SNI and the name or address the certificate must carry.
    static bool expectPeer(SSL* ssl, const std::string& host, bool hostIsIp, std::string& error);

  public:
    // A readable text for a failed TLS handshake, with OpenSSL's verification
    // result when the certificate was the cause ("hostname mismatch").
    static std::string describeFailure(SSL* ssl, const boost::system::error_code& error);
};

}  // namespace morvane::platform
