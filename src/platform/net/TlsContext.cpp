/*
 * Builds a verifying client context, keeps it for reuse, and ties each connection to the peer it
 * expects. client() compares the current CA path with the one the cached context was built from
 * and rebuilds on a difference. prepare() works on a single SSL object and must run before the
 * handshake, since the checks it sets are applied there. describeFailure() reads the verification
 * result back from such an object.
 */
#include "morvane/platform/net/TlsContext.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "morvane/platform/net/TlsSettings.h"

namespace morvane::platform {

namespace ssl = boost::asio::ssl;

namespace {

// The context and the CA path it was built with; both change together under the mutex.
struct Cache {
    std::mutex mutex;
    std::shared_ptr<ssl::context> context;
    std::string extraCaFile;
};

// Never destroyed: freeing the context during static destruction could
// follow OpenSSL's own clean-up at exit.
Cache& cache() {
    static Cache* instance = new Cache;
    return *instance;
}

std::shared_ptr<ssl::context> build(const std::string& extraCaFile, std::string& error) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) {
        error = "cannot require TLS 1.2";
        return nullptr;
    }
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    context->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    context->set_default_verify_paths(ec);
    if (ec) {
        error = "cannot load the system's trust store: " + ec.message();
        return nullptr;
    }
    // Added to the system's store, not in place of it. A file that cannot be loaded fails the
    // whole build rather than leaving a context without it.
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
    // Going from a.pem to b.pem rebuilds; the same path again returns the stored context. A failed
    // build leaves the cache as it was, so the next call with that path tries again.
    if (!c.context || c.extraCaFile != extraCaFile) {
        auto context = build(extraCaFile, error);
        if (!context) {
            return nullptr;
        }
        c.context = std::move(context);
        c.extraCaFile = extraCaFile;
    }
    return c.context;
}

bool TlsContext::prepare(SSL* ssl, const std::string& host, bool hostIsIp, std::string& error) {
    if (hostIsIp) {
        // An address is matched against the certificate's IP entries, so the host-name checks
        // below are not set for it.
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
        // X509_V_OK also stands when no certificate was checked, so failures of another kind keep
        // the plain message.
        if (result != X509_V_OK) {
            text += " (";
            text += X509_verify_cert_error_string(result);
            text += ")";
        }
    }
    return text;
}

}  // namespace morvane::platform
