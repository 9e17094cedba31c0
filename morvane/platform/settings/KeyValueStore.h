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
// come from memory, and memory holds what the file holds: a change reaches
// memory (and other threads' reads) once its write has succeeded. A missing
// file reads as empty; a file that does not parse, holds no JSON object, is
// larger than `kMaxFileSize` or nests deeper than `kMaxDepth` is moved aside
// to "<path>.corrupt-<UTC time>" and read as empty; temporary files left by
// an interrupted write are removed, never read. The folder is created (0700)
// when missing.
//
// A value that would make the file nest deeper than `kMaxDepth` or grow
// larger than `kMaxFileSize` is refused: nothing changes, the call returns
// false, and one line goes to the system log (the key and the reason, never
// the value).
//
// A write that fails (a full disk, a read-only card, a file-size limit)
// leaves the file and memory as they were, returns false and goes to the
// system log (the path and the error, never a value): what could not be
// written is not served as if it were saved. One exception: when the file
// was moved into place but its folder could not be synced, memory follows
// the file, and the call still returns false (the change may not survive a
// power loss).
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
    // True once the value is on disk (or already was); false when it was
    // refused or its write failed, and nothing changed. Inside a batch: true
    // when the change is staged (the batch's commit says whether it reached
    // the disk); false when it is refused, which fails the whole batch.
    bool set(const std::string& key, const nlohmann::json& value)
        MORVANE_EXCLUDES(writeMutex_, mutex_);
    // As set: true once the key is gone from the file (or never was there).
    bool remove(const std::string& key) MORVANE_EXCLUDES(writeMutex_, mutex_);
    const std::string& path() const { return path_; }
    // How many times this object has written its file.
    std::uint64_t fileWrites() const MORVANE_EXCLUDES(mutex_);

    // Gathers what the calling thread stores in `store` while the batch
    // lives into one file write, made when the outermost batch of that
    // thread ends: all of its values in the one atomic write, or none of
    // them. Until then the batch's values are staged: the calling thread
    // reads them, other threads do not, and the sets and removes of other
    // threads (written at once as always) write the values committed so far
    // with their own, never part of a batch. A set the store refuses fails
    // the thread's batches: from then on they stage nothing, their reads
    // show what is committed, and nothing of them is written. `store` must
    // outlive the batch; the batch is ended on the thread that made it.
    class Batch {
      public:
        explicit Batch(KeyValueStore& store);
        // Commits, unless commit() or discard() has ended the batch.
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        // Ends the batch. The thread's outermost batch writes what its
        // batches staged: true once all of it is on disk (or nothing was to
        // change), false when they failed or the write failed: then nothing
        // of them is kept. An inner batch writes nothing and returns false:
        // only the outermost one can say that its values are on disk.
        bool commit();
        // Ends the batch and fails the thread's batches: nothing they staged
        // is written.
        void discard();

      private:
        KeyValueStore& store_;
        bool ended_ = false;
    };

  private:
    // The open batches of one thread and what they have staged: per key the
    // new value, or none for a removal.
    struct Staged {
        std::thread::id thread;
        int depth = 0;
        // A change was refused, or a batch discarded: nothing is written.
        bool failed = false;
        std::map<std::string, std::optional<nlohmann::json>> changes;
    };

    // Writes `text`, the file of `next`, and makes `next` the committed
    // values once the file holds it. True when the write succeeded.
    bool writeLocked(const std::string& text, nlohmann::json next) MORVANE_REQUIRES(writeMutex_)
        MORVANE_EXCLUDES(mutex_);
    // The calling thread's open batches; none outside one. Under `mutex_`.
    Staged* stagedLocked() MORVANE_REQUIRES(mutex_);
    const Staged* stagedLocked() const MORVANE_REQUIRES(mutex_);
    // Ends one batch of the calling thread; the outermost commits (unless
    // `discard`). True when its values are on disk.
    bool endBatch(bool discard) MORVANE_EXCLUDES(writeMutex_, mutex_);

    std::string path_;
    // Held while a change is written, so that writes reach the disk in the
    // order they were made and memory changes only with the file; readers
    // need only `mutex_`.
    Mutex writeMutex_;
    // Guards the members below.
    mutable Mutex mutex_;
    // The committed values: what the file holds.
    nlohmann::json values_ MORVANE_GUARDED_BY(mutex_);
    std::vector<Staged> batches_ MORVANE_GUARDED_BY(mutex_);
    std::uint64_t fileWrites_ MORVANE_GUARDED_BY(mutex_) = 0;
};

}  // namespace morvane::platform
