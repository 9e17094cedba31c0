#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane/platform/core/Mutex.h"

namespace morvane::platform {

// A persistent key-value store of property-list values (held as JSON): one
// file, mode 0600, written as compact JSON. Every set and remove that
// changes something rewrites the whole file atomically (temporary file in
// the same folder, fsync, rename, fsync of the folder) under a lock; reads
// come from memory. A missing file reads as empty; a file that does not
// parse, holds no JSON object, is larger than `kMaxFileSize` or nests deeper
// than `kMaxDepth` is moved aside to "<path>.corrupt-<UTC time>" and read as
// empty; temporary files left by an interrupted write are removed, never
// read. The folder is created (0700) when missing.
//
// A value that would make the file nest deeper than `kMaxDepth` or grow
// larger than `kMaxFileSize` is refused: nothing changes, and one line goes
// to the system log (the key and the reason, never the value).
//
// A write that fails leaves the file as it was and goes to the system log
// (the path and the error, never a value); memory keeps the new value, and
// the next set or remove writes it again with the rest.
class KeyValueStore {
  public:
    // The file's deepest nesting of objects and arrays, its top object
    // counting as 1: a stored value may nest one level less.
    static constexpr int kMaxDepth = 64;
    static constexpr std::size_t kMaxFileSize = 4 * 1024 * 1024;

    explicit KeyValueStore(std::string path);

    // The host application's store: "defaults.json" in its data directory,
    // opened on first use.
    static std::shared_ptr<KeyValueStore> standard();
    // Tests: replaces the standard store (nullptr: reopen on next use).
    static void setStandard(std::shared_ptr<KeyValueStore> store);

    std::optional<nlohmann::json> get(const std::string& key) const MORVANE_EXCLUDES(mutex_);
    void set(const std::string& key, const nlohmann::json& value)
        MORVANE_EXCLUDES(writeMutex_, mutex_);
    void remove(const std::string& key) MORVANE_EXCLUDES(writeMutex_, mutex_);
    const std::string& path() const { return path_; }
    // How many times this object has written its file.
    std::uint64_t fileWrites() const MORVANE_EXCLUDES(mutex_);

    // Gathers what the calling thread stores in `store` while the batch
    // lives into one file write, made when the outermost batch of that
    // thread ends: when it is gone, every value stored meanwhile is on disk,
    // all of them in the one atomic write. Until then the batch's values are
    // staged: the calling thread reads them, other threads do not, and the
    // sets and removes of other threads (written at once as always) write
    // the values committed so far with their own, never part of a batch.
    // `store` must outlive the batch.
    class Batch {
      public:
        explicit Batch(KeyValueStore& store);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

      private:
        KeyValueStore& store_;
    };

  private:
    // The open batches of one thread and what they have staged: per key the
    // new value, or none for a removal.
    struct Staged {
        std::thread::id thread;
        int depth = 0;
        std::map<std::string, std::optional<nlohmann::json>> changes;
    };

    // Writes memory to the file unless the file already holds its last
    // change. Called with `writeMutex_` held.
    void persistLocked() MORVANE_REQUIRES(writeMutex_) MORVANE_EXCLUDES(mutex_);
    // Writes `text`, the file for the change counted `version`.
    void writeLocked(const std::string& text, std::uint64_t version) MORVANE_REQUIRES(writeMutex_)
        MORVANE_EXCLUDES(mutex_);
    // The calling thread's open batches; none outside one. Under `mutex_`.
    Staged* stagedLocked() MORVANE_REQUIRES(mutex_);
    const Staged* stagedLocked() const MORVANE_REQUIRES(mutex_);
    // Ends one batch of the calling thread; the outermost commits.
    void endBatch() MORVANE_EXCLUDES(writeMutex_, mutex_);

    std::string path_;
    // Held while a change is written, so that writes reach the disk in the
    // order they were made; readers need only `mutex_`.
    Mutex writeMutex_;
    // Guards the members below.
    mutable Mutex mutex_;
    // The committed values: what the file holds once its writes are done.
    nlohmann::json values_ MORVANE_GUARDED_BY(mutex_);
    std::vector<Staged> batches_ MORVANE_GUARDED_BY(mutex_);
    // Counts the changes committed in memory, and the count that the file
    // holds.
    std::uint64_t version_ MORVANE_GUARDED_BY(mutex_) = 0;
    std::uint64_t savedVersion_ MORVANE_GUARDED_BY(mutex_) = 0;
    std::uint64_t fileWrites_ MORVANE_GUARDED_BY(mutex_) = 0;
};

}  // namespace morvane::platform
