#include "morvane/platform/net/TlsSettings.h"

#include "morvane/platform/net/TlsContext.h"

#include <utility>

#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

namespace {

struct Settings {
    Mutex mutex;
    std::string extraCaFile MORVANE_GUARDED_BY(mutex);
};

// Never destroyed, like the other settings: the network clients' threads
// may read them while the process exits.
Settings& settings() {
    static auto* const instance = new Settings;
    return *instance;
}

}  // namespace

void TlsSettings::setExtraCaFile(std::string path) {
    {
        Settings& s = settings();
        MutexLock lock(s.mutex);
        s.extraCaFile = std::move(path);
    }
    TlsContext::prepareInBackground();
}

std::string TlsSettings::extraCaFile() {
    Settings& s = settings();
    MutexLock lock(s.mutex);
    return s.extraCaFile;
}

}  // namespace morvane::platform
