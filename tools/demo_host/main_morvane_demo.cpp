// A small host application that links the kit and shows what it offers so
// far: log lines reaching the host's interceptor, a persisted key, the
// service URLs and the version string.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "platform/HostApplication.h"
#include "support/PLog.h"
#include "support/PeluApi.h"
#include "support/Url.h"
#include "support/UserDefaultsUtils.h"
#include "support/Version.h"

namespace {

class PrintingInterceptor : public morvane::LogInterceptorProtocolo {
  public:
    void dump(const std::string& log) override { std::cout << "[log] " << log << '\n'; }
};

}  // namespace

int main() {
    namespace fs = std::filesystem;
    using morvane::platform::HostApplication;

    // A host names its own data folder and hands in its information
    // dictionary (or ships an Info.plist in its resource folder).
    const fs::path dataDir = fs::temp_directory_path() / "morvane-demo";
    HostApplication::setDataDirectory(dataDir.string());
    HostApplication::setInfoDictionary(
        nlohmann::json{{"CFBundleShortVersionString", "1.0.0"}, {"CFBundleVersion", "1"}});

    morvane::PeluApi api(std::make_shared<PrintingInterceptor>());
    morvane::PLog::info("Demo host started");

    const auto previous = morvane::UserDefaultsUtils::get(morvane::UserDefaultsUtils::sellerIdKey);
    std::cout << "seller id stored by the previous run: "
              << (previous ? previous->dump() : std::string("none")) << '\n';
    morvane::UserDefaultsUtils::set("seller-42", morvane::UserDefaultsUtils::sellerIdKey);
    std::cout << "seller id stored now: "
              << morvane::UserDefaultsUtils::get(morvane::UserDefaultsUtils::sellerIdKey)->dump()
              << " (in " << (dataDir / "defaults.json").string() << ")\n";

    std::cout << "confirm/revert URL: "
              << morvane::Url::asyncTransactionUrl("market 1", "seller/2", "tx?3") << '\n';
    std::cout << "server socket base: " << morvane::Url::terminalSocketUrl() << '\n';
    std::cout << "vendor identifier: " << HostApplication::vendorIdentifier().value_or("none")
              << '\n';
    std::cout << "version: " << morvane::Version::getVersion() << '\n';
    return EXIT_SUCCESS;
}
