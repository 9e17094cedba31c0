/*
 * Gathers entries into one process-wide text, each joined straight onto the last, until it is
 * cleared.
 */
#include "morvane/api/MetadataManager.h"

namespace morvane {

MetadataManager& MetadataManager::sharedInstance() {
    // Never destroyed: a PIX charge's set-up may still run while the process
    // exits.
    static MetadataManager* const instance = new MetadataManager();
    return *instance;
}

std::string MetadataManager::getMetadata() const {
    platform::MutexLock lock(mutex_);
    return metadata_;
}

void MetadataManager::addMetadata(const std::string& key, const std::string& value) {
    std::string entry;
    // The 4 covers the brackets, colon and blank: "a" and "b" give "[a: b]", 6 bytes.
    entry.reserve(key.size() + value.size() + 4);
    entry += '[';
    entry += key;
    entry += ": ";
    entry += value;
    entry += ']';
    // Locked only now, so other threads never wait while the entry is built.
    platform::MutexLock lock(mutex_);
    metadata_ += entry;
}

void MetadataManager::clearMetadata() {
    platform::MutexLock lock(mutex_);
    metadata_.clear();
}

}  // namespace morvane
