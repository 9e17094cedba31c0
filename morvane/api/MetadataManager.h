#pragma once

#include <string>

#include "morvane/platform/core/Mutex.h"

namespace morvane {

// The one shared holder of a metadata text, to which every PIX charge
// appends its marketplace and seller ids as "[key: value]". Nothing in the
// kit reads it back. Safe to use from any thread: each append is whole.
class MetadataManager {
  public:
    static MetadataManager& sharedInstance();

    MetadataManager(const MetadataManager&) = delete;
    MetadataManager& operator=(const MetadataManager&) = delete;

    std::string getMetadata() const MORVANE_EXCLUDES(mutex_);
    // Appends "[", the key, ": ", the value and "]".
    void addMetadata(const std::string& key, const std::string& value) MORVANE_EXCLUDES(mutex_);
    void clearMetadata() MORVANE_EXCLUDES(mutex_);

  private:
    MetadataManager() = default;

    mutable platform::Mutex mutex_;
    std::string metadata_ MORVANE_GUARDED_BY(mutex_);
};

}  // namespace morvane
