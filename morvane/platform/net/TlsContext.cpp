#include "morvane/platform/net/TlsContext.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "morvane/platform/net/TlsSettings.h"

namespace morvane::platform {

namespace ssl = boost::asio::ssl;

namespace {

struct Cache {
    std::mutex mutex;
    std::shared_ptr<ssl::context> context;
    std::string extraCaFile;
    // Sessions to resume, by peer (see peerKey), all made with `context`.
    std::map<std::string, SSL_SESSION*> sessions;
};

// Never destroyed: freeing the context during static destruction could
// follow OpenSSL's own clean-up at exit.
Cache& cache() {
    static Cache* instance = new Cache;
    return *instance;
}

// The peer a connection was prepared for, kept on its SSL object so that
// the session it gets is filed under that peer.
void freePeerKey(void*, void* key, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::string*>(key);
}

int peerKeyIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freePeerKey);
    return index;
}

std::string peerKey(const std::string& host, const std::string& port, bool hostIsIp) {
    return (hostIsIp ? "address " : "name ") + host + " port " + port;
}

void freeSessions(std::map<std::string, SSL_SESSION*>& sessions) {
    for (auto& [key, session] : sessions) {
        SSL_SESSION_free(session);
    }
    sessions.clear();
}

// OpenSSL hands over each new session of a verified handshake (for TLS 1.3,
// the server's tickets, read after the handshake). A copy is kept: OpenSSL
// marks the connection's own session as not resumable when the connection
// ends without a closing alert, which since TLS 1.1 does not bar resuming
// it. Returns 0: the reference handed over stays OpenSSL's.
int keepSession(SSL* ssl, SSL_SESSION* handed) {
    const auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, peerKeyIndex()));
    if (key == nullptr || SSL_get_verify_result(ssl) != X509_V_OK ||
        SSL_SESSION_is_resumable(handed) != 1) {
        return 0;
    }
    SSL_SESSION* session = SSL_SESSION_dup(handed);
    if (session == nullptr) {
        return 0;
    }
    SSL_SESSION* dropped = session;
    {
        Cache& c = cache();
        std::lock_guard lock(c.mutex);
        // A session of a context that settings have since replaced is not
        // resumed: it was verified against the trust of then.
        if (c.context && c.context->native_handle() == SSL_get_SSL_CTX(ssl)) {
            dropped = nullptr;
            auto found = c.sessions.find(*key);
            if (found != c.sessions.end()) {
                dropped = std::exchange(found->second, session);
            } else {
                if (c.sessions.size() >= TlsContext::kMaxSessions) {
                    dropped = c.sessions.begin()->second;
                    c.sessions.erase(c.sessions.begin());
                }
                c.sessions.emplace(*key, session);
            }
        }
    }
    if (dropped != nullptr) {
        SSL_SESSION_free(dropped);
    }
    return 0;
}

// The session to offer to `key`, with a reference for the caller. A TLS 1.3
// session is taken out (its ticket is meant for one use; the resumed
// connection brings new ones), an older one stays for the next connection.
SSL_SESSION* sessionFor(const std::string& key, SSL_CTX* context) {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.context || c.context->native_handle() != context) {
        return nullptr;
    }
    auto found = c.sessions.find(key);
    if (found == c.sessions.end()) {
        return nullptr;
    }
    SSL_SESSION* session = found->second;
    if (SSL_SESSION_get_protocol_version(session) >= TLS1_3_VERSION) {
        c.sessions.erase(found);
    } else {
        SSL_SESSION_up_ref(session);
    }
    return session;
}

std::shared_ptr<ssl::context> build(const std::string& extraCaFile, std::string& error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
        error = "cannot require TLS 1.2";
        return nullptr;
    }
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    // Sessions are kept by peer here (keepSession), not in OpenSSL's own
    // client store, which does not know which name a session was verified for.
    SSL_CTX_set_session_cache_mode(native,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(native, keepSession);
    context->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) {
        error = "cannot load the system's trust store: " + ec.message();
        return nullptr;
    }
    if (!extraCaFile.empty()) {
        context->load_verify_file(extraCaFile, ec);
        if (ec) {
            error = "cannot load the CA file " + extraCaFile + ": " + ec.message();
            return nullptr;
        }
    }
    return context;
}

}  // namespace

std::shared_ptr<ssl::context> TlsContext::client(std::string& error) {
    const std::string extraCaFile = TlsSettings::extraCaFile();
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!c.context || c.extraCaFile != extraCaFile) {
        auto context = build(extraCaFile, error);
        if (!context) {
            return nullptr;
        }
        c.context = std::move(context);
        c.extraCaFile = extraCaFile;
        freeSessions(c.sessions);
    }
    return c.context;
}

bool TlsContext::prepare(SSL* ssl, const std::string& host, const std::string& port, bool hostIsIp,
                         std::string& error) {
    if (!expectPeer(ssl, host, hostIsIp, error)) {
        return false;
    }
    auto key = std::make_unique<std::string>(peerKey(host, port, hostIsIp));
    if (SSL_set_ex_data(ssl, peerKeyIndex(), key.get()) != 1) {
        error = "cannot note the peer of the connection";
        return false;
    }
    const std::string& kept = *key.release();
    if (SSL_SESSION* session = sessionFor(kept, SSL_get_SSL_CTX(ssl))) {
        // A session the server no longer knows just gives a full handshake.
        SSL_set_session(ssl, session);
        SSL_SESSION_free(session);
    }
    return true;
}

std::size_t TlsContext::keptSessions() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    return c.sessions.size();
}

bool TlsContext::expectPeer(SSL* ssl, const std::string& host, bool hostIsIp, std::string& error) {
    if (hostIsIp) {
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
            error = "cannot set the expected address " + host;
            return false;
        }
        return true;
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
        error = "cannot set the server name " + host;
        return false;
    }
    // The name must be one of the certificate's subject alternative names:
    // OpenSSL would otherwise fall back to the subject's common name when
    // the certificate has no DNS names.
    SSL_set_hostflags(ssl,
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl, host.c_str()) != 1) {
        error = "cannot set the expected host name " + host;
        return false;
    }
    return true;
}

std::string TlsContext::describeFailure(SSL* ssl, const boost::system::error_code& error) {
    std::string text = error.message();
    if (ssl != nullptr) {
        const long result = SSL_get_verify_result(ssl);
        if (result != X509_V_OK) {
            text += " (";
            text += X509_verify_cert_error_string(result);
            text += ")";
        }
    }
    return text;
}

}  // namespace morvane::platform
