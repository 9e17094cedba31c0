#include "morvane/platform/net/TlsContext.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/net/NetworkActivity.h"
#include "morvane/platform/net/TlsSettings.h"
#include "morvane/platform/runloop/DispatchQueue.h"

namespace morvane::platform {

namespace ssl = boost::asio::ssl;

namespace {

struct Cache {
    Mutex mutex;
    std::shared_ptr<ssl::context> context MORVANE_GUARDED_BY(mutex);
    std::string extraCaFile MORVANE_GUARDED_BY(mutex);
    // The tests' locations of the trust store, in place of the system's.
    std::optional<TlsContext::TrustLocations> trust MORVANE_GUARDED_BY(mutex);
    // Sessions to resume, by peer (see peerKey), all made with `context`.
    std::map<std::string, SSL_SESSION*> sessions MORVANE_GUARDED_BY(mutex);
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
        MutexLock lock(c.mutex);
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
    MutexLock lock(c.mutex);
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

// "<8 hex digits>.<decimal number>": how OpenSSL's rehash names a
// certificate in a hashed folder (its CRLs are "<hash>.r<number>").
bool isHashedCertificateName(const char* name) {
    for (int i = 0; i < 8; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    if (name[8] != '.' || name[9] == '\0') {
        return false;
    }
    for (const char* c = name + 9; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    return true;
}

// Whether a lookup in `folder` can find anything: it holds at least one
// hashed certificate name. Stops at the first.
bool holdsHashedCertificates(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (isHashedCertificateName(entry->d_name)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

// `path` with its links resolved; as given when it cannot be.
std::string realPath(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
        return path;
    }
    std::string text = resolved;
    std::free(resolved);
    return text;
}

// The system's trust as OpenSSL's default paths give it, but looked up in
// the hashed folders rather than read whole from the bundle where the
// bundle's own folder can serve. As with the default paths, a location that
// cannot be read adds nothing and is no error: verification then fails for
// want of an issuer. Returns the folders' lookup; none when no folder serves.
X509_LOOKUP* addSystemTrust(SSL_CTX* native, const TlsContext::TrustLocations& trust) {
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    X509_LOOKUP* folders = nullptr;
    bool bundleServed = false;
    for (const auto& folder : trust.folders) {
        if (folder.empty() || !holdsHashedCertificates(folder)) {
            continue;
        }
        X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
        if (lookup != nullptr &&
            X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM) == 1) {
            folders = lookup;
            bundleServed = bundleServed || folder == trust.bundleFolder;
        }
    }
    if (!bundleServed && !trust.bundle.empty()) {
        SSL_CTX_load_verify_file(native, trust.bundle.c_str());
    }
    // What could not be read leaves nothing in this thread's error queue.
    ERR_clear_error();
    return folders;
}

// OpenSSL asks the lookups only for a subject of which the store holds no
// certificate yet, so a certificate read whole (the extra CA file, another
// bundle) would hide the folders' certificates of the same subject name.
// Those are read now, as a whole bundle would have brought them.
void addFolderNamesakes(SSL_CTX* native, X509_LOOKUP* folders) {
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    // Copied first: each lookup adds to the store's list.
    std::vector<X509_NAME*> subjects;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
            if (X509_NAME* subject = X509_NAME_dup(X509_get_subject_name(certificate))) {
                subjects.push_back(subject);
            }
        }
    }
    for (X509_NAME* subject : subjects) {
        if (X509_OBJECT* found = X509_OBJECT_new()) {
            // A lookup hands back the store's own certificate without a
            // reference of its own: one is taken before the object goes.
            if (X509_LOOKUP_by_subject(folders, X509_LU_X509, subject, found) != 1 ||
                X509_OBJECT_up_ref_count(found) == 1) {
                X509_OBJECT_free(found);
            }
        }
        X509_NAME_free(subject);
    }
    ERR_clear_error();
}

std::shared_ptr<ssl::context> build(const std::string& extraCaFile,
                                    const TlsContext::TrustLocations& trust, std::string& error) {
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
    X509_LOOKUP* folders = addSystemTrust(native, trust);
    boost::system::error_code ec;
    if (!extraCaFile.empty()) {
        context->load_verify_file(extraCaFile, ec);
        if (ec) {
            error = "cannot load the CA file " + extraCaFile + ": " + ec.message();
            return nullptr;
        }
    }
    if (folders != nullptr) {
        addFolderNamesakes(native, folders);
    }
    return context;
}

}  // namespace

TlsContext::TrustLocations TlsContext::systemTrust() {
    TrustLocations trust;
    // As OpenSSL reads them: not for a program running with raised rights.
    const char* folders = ::secure_getenv(X509_get_default_cert_dir_env());
    const std::string list =
        folders != nullptr && *folders != '\0' ? folders : X509_get_default_cert_dir();
    std::size_t start = 0;
    for (;;) {
        const auto end = list.find(':', start);
        const std::string folder = list.substr(start, end - start);
        if (!folder.empty()) {
            trust.folders.push_back(folder);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    const char* bundle = ::secure_getenv(X509_get_default_cert_file_env());
    trust.bundle = bundle != nullptr && *bundle != '\0' ? bundle : X509_get_default_cert_file();
    // Debian's defaults are links (/usr/lib/ssl/cert.pem to
    // /etc/ssl/certs/ca-certificates.crt, /usr/lib/ssl/certs to
    // /etc/ssl/certs), and an environment may name their targets.
    if (realPath(trust.bundle) == realPath(X509_get_default_cert_file())) {
        const std::string systemFolder = realPath(X509_get_default_cert_dir());
        for (const auto& folder : trust.folders) {
            if (realPath(folder) == systemFolder) {
                trust.bundleFolder = folder;
                break;
            }
        }
    }
    return trust;
}

void TlsContext::setTrustLocations(std::optional<TrustLocations> locations) {
    Cache& c = cache();
    std::shared_ptr<ssl::context> dropped;
    MutexLock lock(c.mutex);
    c.trust = std::move(locations);
    dropped = std::move(c.context);
    freeSessions(c.sessions);
}

void TlsContext::prepareInBackground() {
    // One preparation queued at a time: it builds for the settings it finds
    // when it runs, so later calls before then need none of their own.
    static std::atomic<bool> queued{false};
    if (queued.exchange(true)) {
        return;
    }
    // Registered as network work here, which also sets OpenSSL up and its
    // exit order: an exit waits for the build, so that OpenSSL is not
    // cleaned up under it; once the process is exiting nothing is built.
    auto work = NetworkActivity::begin(nullptr);
    if (!work) {
        queued = false;
        return;
    }
    DispatchQueue::global(QualityOfService::Utility)->async([work = std::move(work)]() mutable {
        queued = false;
        std::string ignored;
        client(ignored);
        work.reset();
    });
}

std::shared_ptr<ssl::context> TlsContext::client(std::string& error) {
    const std::string extraCaFile = TlsSettings::extraCaFile();
    Cache& c = cache();
    MutexLock lock(c.mutex);
    if (!c.context || c.extraCaFile != extraCaFile) {
        auto context = build(extraCaFile, c.trust ? *c.trust : systemTrust(), error);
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
    MutexLock lock(c.mutex);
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
