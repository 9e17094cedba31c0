#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace morvane::platform {

// A persistent key-value store of property-list values (held as JSON): one
// file, mode 0600. Every set and remove rewrites the whole file atomically
// (temporary file in the same folder, fsync, rename, fsync of the folder)
// under a lock; reads come from memory. A missing file reads as empty; a
// file that does not parse (or holds no JSON object) is moved aside to
// "<path>.corrupt-<UTC time>" and read as empty; temporary files left by an
// interrupted write are removed, never read. The folder is created (0700)
// when missing.
//
// A write that fails leaves the file as it was and goes to the system log
// (the path and the error, never a value); memory keeps the new value, and
// the next set or remove writes it again with the rest.
class KeyValueStore {
  public:
    explicit KeyValueStore(std::string path);

    // The host application's store: "defaults.json" in its data directory,
    // opened on first use.
    static std::shared_ptr<KeyValueStore> standard();
    // Tests: replaces the standard store (nullptr: reopen on next use).
    static void setStandard(std::shared_ptr<KeyValueStore> store);

    std::optional<nlohmann::json> get(const std::string& key) const;
    void set(const std::string& key, const nlohmann::json& value);
    void remove(const std::string& key);
    const std::string& path() const { return path_; }

  private:
    void persist(const std::string& text);

    std::string path_;
    // Held while a change is written, so that writes reach the disk in the
    // order they were made; readers need only `mutex_`.
    std::mutex writeMutex_;
    mutable std::mutex mutex_;
    nlohmann::json values_;
};

}  // namespace morvane::platform
