/*
 * Keeps one process-wide path behind a mutex; readers get a copy made under the lock, so a later
 * change does not touch a string already handed out.
 */
#include "morvane/platform/net/TlsSettings.h"

#include <mutex>
#include <utility>

namespace morvane::platform {

namespace {

std::mutex& settingsMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& extraCaPath() {
    static std::string path;
    return path;
}

}  // namespace

void TlsSettings::setExtraCaFile(std::string path) {
    std::lock_guard lock(settingsMutex());
    extraCaPath() = std::move(path);
}

std::string TlsSettings::extraCaFile() {
    std::lock_guard lock(settingsMutex());
    return extraCaPath();
}

}  // namespace morvane::platform
