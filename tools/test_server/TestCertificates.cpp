/*
 * Builds a small set of X.509 certificates with OpenSSL when a TestCertificates is constructed,
 * and leaves them as PEM files in a new temporary directory. The constructor makes two self-signed
 * CAs first, because each leaf takes its issuer name, key identifier and signature from one of
 * them. Only the first CA's certificate is written out; both CA private keys live in memory until
 * the constructor returns. An OpenSSL or file step that goes through check() ends construction
 * with an exception when it fails. The destructor deletes the directory, so the paths handed out
 * are good only while the object lives.
 */
#include "test_server/TestCertificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

namespace morvane::tools {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test certificates: ") + what);
    }
}

Key makeKey() {
    Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key generation failed");
    return key;
}

// Parses `value` in OpenSSL's extension syntax, where a leading "critical," sets the critical
// flag. The context supplies what "hash" and "keyid" need: the subject's public key and the
// issuer's key identifier. X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "bad extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (itself
// when `issuer` is null: a self-signed CA). A leaf gets the subject
// alternative names `subjectAltName`, none when it is empty.
Certificate makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer,
                            EVP_PKEY* issuerKey, bool isCa, const char* subjectAltName) {
    Certificate certificate(X509_new(), X509_free);
    check(certificate != nullptr, "X509_new failed");
    X509* cert = certificate.get();
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    check(X509_set_version(cert, 2) == 1, "version");
    unsigned char serial[8];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the serial below 2^63, so its DER integer needs no leading zero
    // byte: a first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    std::uint64_t value = 0;
    for (unsigned char byte : serial) {
        // Folds the bytes big-endian: 0x01 then 0x02 gives 0x0102.
        value = (value << 8) | byte;
    }
    check(ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), value) == 1, "serial");
    // Offsets are seconds from now: valid from an hour ago, which tolerates a slightly slow clock,
    // until two days (172800 s) ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
    check(X509_set_pubkey(cert, key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Morvane tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // A self-signed certificate copies its own subject as issuer, so the name entries must be in
    // place by now.
    X509* signer = issuer != nullptr ? issuer : cert;
    check(X509_set_issuer_name(cert, X509_get_subject_name(signer)) == 1, "issuer");
    if (isCa) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        if (subjectAltName[0] != '\0') {
            addExtension(cert, signer, NID_subject_alt_name, subjectAltName);
        }
        // "always" makes this fail if the issuer carries no subject key identifier, which the CA
        // branch adds.
        addExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, hence the test for more than zero.
    check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing failed");
    return certificate;
}

void writeCertificate(const std::string& path, X509* certificate) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "cannot write a certificate file");
    const bool ok = PEM_write_X509(file, certificate) == 1;
    // fclose stands first so that the file is closed even after a failed write; it also reports
    // errors in flushing buffered data.
    check(std::fclose(file) == 0 && ok, "cannot write a certificate file");
}

void writeKey(const std::string& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    check(file != nullptr, "cannot write a key file");
    // With no cipher and no passphrase, the key is written as unencrypted PEM.
    const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    check(std::fclose(file) == 0 && ok, "cannot write a key file");
}

}  // namespace

TestCertificates::TestCertificates() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "morvane-certs-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    check(mkdtemp(buffer.data()) != nullptr, "cannot create a temporary directory");
    directory_ = buffer.data();

    const char* kLocal = "DNS:localhost,IP:127.0.0.1";
    const std::string kOther = std::string("DNS:") + kWrongHostName;

    Key caKey = makeKey();
    Certificate ca =
        makeCertificate(caKey.get(), "Morvane Test CA", nullptr, caKey.get(), true, "");
    Key strangerKey = makeKey();
    Certificate stranger =
        makeCertificate(strangerKey.get(), "Unknown Test CA", nullptr, strangerKey.get(), true, "");

    caFile_ = directory_ + "/ca.pem";
    writeCertificate(caFile_, ca.get());

    // Gives each leaf a key of its own and two files: "localhost" yields localhost.pem and
    // localhost-key.pem.
    auto leaf = [&](const std::string& name, const char* commonName, const char* altName,
                    X509* issuer, EVP_PKEY* issuerKey) {
        Key key = makeKey();
        Certificate certificate =
            makeCertificate(key.get(), commonName, issuer, issuerKey, false, altName);
        Leaf files{directory_ + "/" + name + ".pem", directory_ + "/" + name + "-key.pem"};
        writeCertificate(files.certificateFile, certificate.get());
        writeKey(files.keyFile, key.get());
        return files;
    };
    valid_ = leaf("localhost", "localhost", kLocal, ca.get(), caKey.get());
    wrongHost_ = leaf("wrong-host", kWrongHostName, kOther.c_str(), ca.get(), caKey.get());
    commonNameOnly_ = leaf("common-name-only", "localhost", "", ca.get(), caKey.get());
    unknownCa_ = leaf("unknown-ca", "localhost", kLocal, stranger.get(), strangerKey.get());
}

TestCertificates::~TestCertificates() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace morvane::tools
