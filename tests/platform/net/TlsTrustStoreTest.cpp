// The system's trust store as the TLS clients use it: a hashed certificate
// folder is looked up while a chain is verified, and the system's bundle
// (which holds the same certificates) is then not read at all; a bundle is
// read whole where its folder cannot serve, or when it is not the folder's.
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/platform/net/HttpClient.h"
#include "morvane/platform/net/TlsContext.h"
#include "morvane/platform/net/TlsSettings.h"
#include "platform/TempDirectory.h"
#include "platform/net/NetworkTestSupport.h"
#include "test_server/TestServer.h"

namespace {

using namespace std::chrono_literals;
using morvane::platform::HttpClient;
using morvane::platform::TlsContext;
using morvane::platform::TlsSettings;
using morvane::testing::TempDirectory;
using morvane::tools::TestServer;
namespace fs = std::filesystem;

// OpenSSL's name for a certificate in a hashed folder: its subject's hash
// and ".0".
std::string hashedName(const std::string& pemFile) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pemFile.c_str(), "r"), std::fclose);
    if (!file) {
        return {};
    }
    std::unique_ptr<X509, void (*)(X509*)> certificate(
        PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
    if (!certificate) {
        return {};
    }
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
    return name;
}

// Certificates the context holds in memory (read from a file, or found by a
// lookup so far).
int certificatesInMemory() {
    std::string error;
    const auto context = TlsContext::client(error);
    if (!context) {
        return -1;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
    return sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
}

// Whether a request to `server` by name gets an answer (the chain verified).
bool answered(TestServer& server) {
    HttpClient::Request request;
    request.method = "POST";
    request.url = server.httpsUrl("/confirm", "localhost");
    request.body = "{}";
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    HttpClient::shared()->send(request, [promise](const auto& response, const auto&) {
        promise->set_value(response.has_value());
    });
    return future.wait_for(10s) == std::future_status::ready && future.get();
}

class TlsTrustStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TlsSettings::setExtraCaFile("");
        // A's CA under its hashed name; B's CA in a bundle file; A's CA
        // under a plain name in a folder that a lookup cannot use.
        fs::create_directories(hashed_);
        fs::copy_file(a_.caFile(), hashed_ + "/" + hashedName(a_.caFile()));
        fs::create_directories(plain_);
        fs::copy_file(a_.caFile(), plain_ + "/ca.pem");
        fs::copy_file(b_.caFile(), bundle_);
    }
    void TearDown() override {
        EXPECT_TRUE(morvane::testing::runUntilNetworkIdle());
        TlsContext::setTrustLocations(std::nullopt);
    }

    TestServer a_;
    TestServer b_;
    TempDirectory directory_;
    const std::string hashed_ = directory_.file("hashed");
    const std::string plain_ = directory_.file("plain");
    const std::string bundle_ = directory_.file("bundle.pem");
};

TEST_F(TlsTrustStoreTest, TheFoldersBundleIsNotReadWhileItsFolderServesLookups) {
    TlsContext::setTrustLocations(
        TlsContext::TrustLocations{{hashed_}, bundle_, /*bundleFolder=*/hashed_});

    EXPECT_EQ(certificatesInMemory(), 0);
    EXPECT_TRUE(answered(a_));
    // Found by the lookup, and kept for the chains that follow.
    EXPECT_EQ(certificatesInMemory(), 1);
    EXPECT_TRUE(answered(a_));
    // B's CA is only in the bundle, which stands for the folder here.
    EXPECT_FALSE(answered(b_));
}

struct Trust {
    const char* name;
    bool hashedFolder;  // else the folder without hashed names
    bool bundle;
    bool bundleIsTheFolders;
    bool trustsA;
    bool trustsB;
};

class TlsTrustStoreCases : public TlsTrustStoreTest, public ::testing::WithParamInterface<Trust> {};

TEST_P(TlsTrustStoreCases, ChainsAreVerifiedAgainstWhatTheLocationsHold) {
    const Trust& t = GetParam();
    const std::string folder = t.hashedFolder ? hashed_ : plain_;
    TlsContext::setTrustLocations(TlsContext::TrustLocations{
        {folder}, t.bundle ? bundle_ : std::string(), t.bundleIsTheFolders ? folder : ""});

    EXPECT_EQ(answered(a_), t.trustsA);
    EXPECT_EQ(answered(b_), t.trustsB);
}

INSTANTIATE_TEST_SUITE_P(Locations, TlsTrustStoreCases,
                         ::testing::Values(
                             // Another bundle than the folder's is read whole beside the lookups.
                             Trust{"AnotherBundleBesideTheFolder", true, true, false, true, true},
                             // A folder without hashed names cannot serve: its bundle is read.
                             Trust{"FolderWithoutHashedNames", false, true, true, false, true},
                             Trust{"FolderAlone", true, false, false, true, false},
                             Trust{"Nothing", false, false, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The extra CA file is trusted beside the looked-up folder.
TEST_F(TlsTrustStoreTest, TheExtraCaFileIsTrustedBesideTheFolder) {
    TlsContext::setTrustLocations(TlsContext::TrustLocations{{hashed_}, bundle_, hashed_});
    TlsSettings::setExtraCaFile(b_.caFile());

    EXPECT_TRUE(answered(a_));
    EXPECT_TRUE(answered(b_));
    TlsSettings::setExtraCaFile("");
}

}  // namespace
