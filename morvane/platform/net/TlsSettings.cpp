#include "morvane/platform/net/TlsSettings.h"

#include "morvane/platform/net/TlsContext.h"

#include <mutex>
#include <utility>

namespace morvane::platform {

namespace {

// Never destroyed, like the other settings: the network clients' threads
// may read them while the process exits.
std::mutex& settingsMutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}

std::string& extraCaPath() {
    static auto* const path = new std::string;
    return *path;
}

}  // namespace

void TlsSettings::setExtraCaFile(std::string path) {
    {
        std::lock_guard lock(settingsMutex());
        extraCaPath() = std::move(path);
    }
    TlsContext::prepareInBackground();
}

std::string TlsSettings::extraCaFile() {
    std::lock_guard lock(settingsMutex());
    return extraCaPath();
}

}  // namespace morvane::platform
