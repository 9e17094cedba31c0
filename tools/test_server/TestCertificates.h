#pragma once

#include <string>

namespace morvane::tools {

// Throw-away certificates for the local test server, made at run time and
// written as PEM files to a fresh temporary directory (removed again by the
// destructor):
// - a test CA (`caFile()`, the file a test hands to TlsSettings);
// - a leaf for "localhost" and 127.0.0.1 signed by it;
// - a leaf for another host name signed by it;
// - a leaf signed by it that names "localhost" only in its subject's common
//   name, with no subject alternative name;
// - a leaf for "localhost" and 127.0.0.1 signed by a CA nobody trusts.
class TestCertificates {
  public:
    struct Leaf {
        std::string certificateFile;
        std::string keyFile;
    };

    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    const std::string& directory() const { return directory_; }
    const std::string& caFile() const { return caFile_; }
    const Leaf& valid() const { return valid_; }
    const Leaf& wrongHost() const { return wrongHost_; }
    const Leaf& commonNameOnly() const { return commonNameOnly_; }
    const Leaf& unknownCa() const { return unknownCa_; }

    static constexpr const char* kWrongHostName = "wrong-host.invalid";

  private:
    std::string directory_;
    std::string caFile_;
    Leaf valid_;
    Leaf wrongHost_;
    Leaf commonNameOnly_;
    Leaf unknownCa_;
};

}  // namespace morvane::tools
