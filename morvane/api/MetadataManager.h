#pragma once

#include <mutex>
#include <string>

namespace morvane {

// The one shared holder of a metadata text, to which every PIX charge
// appends its marketplace and seller ids as "[key: value]". Nothing in the
// kit reads it back. Safe to use from any thread: each append is whole.
class MetadataManager {
  public:
    static MetadataManager& sharedInstance();

    MetadataManager(const MetadataManager&) = delete;
    MetadataManager& operator=(const MetadataManager&) = delete;

    std::string getMetadata() const;
    // Appends "[", the key, ": ", the value and "]".
    void addMetadata(const std::string& key, const std::string& value);
    void clearMetadata();

  private:
    MetadataManager() = default;

    mutable std::mutex mutex_;
    std::string metadata_;
};

}  // namespace morvane
