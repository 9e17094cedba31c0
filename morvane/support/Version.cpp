/*
 * Frames two entries of the host's information dictionary into one version text, with a fixed
 * error text in place of an entry that cannot be used.
 */
#include "morvane/support/Version.h"

#include "morvane/platform/settings/HostApplication.h"

namespace morvane {

namespace {

constexpr const char* kFallback = "ERROR GETTING VERSION";

// The text under `key` in the host's information dictionary, read anew.
std::string infoText(const char* key) {
    const nlohmann::json info = platform::HostApplication::infoDictionary();
    if (info.is_object()) {
        const auto it = info.find(key);
        // A build number held as a JSON number, such as 45, also ends in the fallback; an empty
        // text is returned as it is.
        if (it != info.end() && it->is_string()) {
            return it->get<std::string>();
        }
    }
    return kFallback;
}

}  // namespace

std::string Version::getVersion() {
    const std::string versionNumber = getVersionNumber();
    const std::string buildNumber = getBuildNumber();
    return "Pelu iOS SDK " + versionNumber + "_b" + buildNumber;
}

std::string Version::getVersionNumber() {
    return infoText("CFBundleShortVersionString");
}

std::string Version::getBuildNumber() {
    return infoText("CFBundleVersion");
}

}  // namespace morvane
