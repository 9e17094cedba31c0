#include "morvane/platform/settings/KeyValueStore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "morvane/platform/core/JsonDepth.h"
#include "morvane/platform/log/SystemLog.h"
#include "morvane/platform/settings/AtomicFile.h"
#include "morvane/platform/settings/HostApplication.h"

namespace morvane::platform {

namespace {

using json = nlohmann::json;

// Log lines name the file and the system's error text, never a key's value:
// the store holds a pending sale's confirmation record.
void logFailure(const std::string& what, const std::string& path, int error) {
    SystemLog::write("Key-value store: " + what + " " + path + ": " + AtomicFile::errorText(error));
}

std::string utcStamp() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Moves an unreadable store out of the way, keeping it for a person to look
// at: "<path>.corrupt-<UTC time>", with "-<n>" added when that name is taken.
void moveAside(const std::string& path, const std::string& reason) {
    const std::string base = path + ".corrupt-" + utcStamp();
    std::string target = base;
    for (int attempt = 1;; ++attempt) {
        const int error = AtomicFile::renameNoReplace(path, target);
        if (error == 0) {
            SystemLog::write("Key-value store: unreadable " + path + " (" + reason + ") moved to " +
                             target);
            return;
        }
        if (error != EEXIST || attempt >= 1000) {
            logFailure("could not move aside", path, error);
            return;
        }
        target = base + "-" + std::to_string(attempt);
    }
}

// Property-list integers are signed: whole numbers are kept as signed 64-bit
// integers (the JSON reader gives non-negative ones as unsigned), so that a
// value reads back the same before and after a reopen. Only for values
// within the depth limit.
void normalizeIntegers(json& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            value = static_cast<std::int64_t>(n);
        }
    } else if (value.is_structured()) {
        for (auto& item : value) {
            normalizeIntegers(item);
        }
    }
}

json load(const std::string& path) {
    AtomicFile::removeLeftovers(path);
    int error = 0;
    const auto content = AtomicFile::read(path, error, KeyValueStore::kMaxFileSize);
    if (!content) {
        if (error == EFBIG) {
            moveAside(path, "larger than 4 MiB");
        } else if (error != ENOENT) {
            logFailure("could not read", path, error);
        }
        return json::object();
    }
    if (!JsonDepth::textWithin(*content, KeyValueStore::kMaxDepth)) {
        moveAside(path, "nested deeper than 64 levels");
        return json::object();
    }
    json values = json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (values.is_discarded() || !values.is_object()) {
        moveAside(path, "no JSON object");
        return json::object();
    }
    normalizeIntegers(values);
    // The file holds settings of the host alone: keep it private even when
    // something else widened its mode.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0) {
        ::chmod(path.c_str(), 0600);
    }
    return values;
}

// `values` with `changes` applied: a value set, or none for a removal.
json applied(const json& values, const std::map<std::string, std::optional<json>>& changes) {
    json result = values;
    for (const auto& [key, value] : changes) {
        if (value) {
            result[key] = *value;
        } else {
            result.erase(key);
        }
    }
    return result;
}

std::string serialize(const json& values) {
    // Compact: the file grows with the values alone. Invalid UTF-8 in a
    // text is written as U+FFFD rather than failing the whole write.
    return values.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The store that standard() hands out.
struct StandardStore {
    Mutex mutex;
    std::shared_ptr<KeyValueStore> store MORVANE_GUARDED_BY(mutex);
};

// Never destroyed: the kit's threads may store settings while the process
// exits.
StandardStore& standardStore() {
    static auto* const instance = new StandardStore;
    return *instance;
}

}  // namespace

KeyValueStore::KeyValueStore(std::string path) : path_(std::move(path)), values_(load(path_)) {}

std::shared_ptr<KeyValueStore> KeyValueStore::standard() {
    StandardStore& standard = standardStore();
    {
        MutexLock lock(standard.mutex);
        if (standard.store) {
            return standard.store;
        }
    }
    // Opened outside the lock (opening may log); the first store installed
    // wins.
    auto opened =
        std::make_shared<KeyValueStore>(HostApplication::dataDirectory() + "/defaults.json");
    MutexLock lock(standard.mutex);
    if (!standard.store) {
        standard.store = std::move(opened);
    }
    return standard.store;
}

void KeyValueStore::setStandard(std::shared_ptr<KeyValueStore> store) {
    StandardStore& standard = standardStore();
    MutexLock lock(standard.mutex);
    standard.store = std::move(store);
}

std::optional<nlohmann::json> KeyValueStore::get(const std::string& key) const {
    MutexLock lock(mutex_);
    // The calling thread's batch sees what it has staged.
    if (const Staged* staged = stagedLocked()) {
        const auto change = staged->changes.find(key);
        if (change != staged->changes.end()) {
            return change->second;
        }
    }
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return *found;
}

bool KeyValueStore::set(const std::string& key, const nlohmann::json& value) {
    // Checked before anything copies, compares or writes the value: all of
    // these recurse through it.
    const bool tooDeep = !JsonDepth::valueWithin(value, kMaxDepth - 1);
    json stored = tooDeep ? json() : value;
    if (!tooDeep) {
        normalizeIntegers(stored);
    }
    MutexLock writeLock(writeMutex_);
    // The text of a change, serialised once for the size check and the
    // write, and the values it holds.
    std::string text;
    json next;
    bool refused = tooDeep;
    {
        MutexLock lock(mutex_);
        if (Staged* batch = stagedLocked()) {
            if (batch->failed) {
                return false;
            }
            if (!refused) {
                // Staged, even when it equals what is committed: another
                // thread may change that before the batch ends. Checked
                // against the size that the batch's write would have now.
                json merged = applied(values_, batch->changes);
                merged[key] = stored;
                refused = serialize(merged).size() > kMaxFileSize;
            }
            if (refused) {
                // The batch goes whole or not at all.
                batch->failed = true;
                batch->changes.clear();
            } else {
                batch->changes[key] = std::move(stored);
                return true;
            }
        } else if (!refused) {
            const auto found = values_.find(key);
            if (found != values_.end() && *found == stored) {
                return true;
            }
            next = values_;
            next[key] = std::move(stored);
            text = serialize(next);
            refused = text.size() > kMaxFileSize;
        }
    }
    if (refused) {
        SystemLog::write("Key-value store: value for " + key + " refused: " +
                         (tooDeep ? "nested deeper than " + std::to_string(kMaxDepth) + " levels"
                                  : std::string("the file would be larger than 4 MiB")));
        return false;
    }
    return writeLocked(text, std::move(next));
}

bool KeyValueStore::remove(const std::string& key) {
    MutexLock writeLock(writeMutex_);
    std::string text;
    json next;
    {
        MutexLock lock(mutex_);
        if (Staged* staged = stagedLocked()) {
            if (staged->failed) {
                return false;
            }
            staged->changes[key] = std::nullopt;
            return true;
        }
        if (!values_.contains(key)) {
            return true;
        }
        next = values_;
        next.erase(key);
        text = serialize(next);
    }
    return writeLocked(text, std::move(next));
}

bool KeyValueStore::writeLocked(const std::string& text, nlohmann::json next) {
    int error = AtomicFile::makeDirectories(AtomicFile::parentDirectory(path_), 0700);
    if (error != 0) {
        logFailure("could not create the folder of", path_, error);
        return false;
    }
    error = AtomicFile::write(path_, text);
    bool inPlace = error == 0;
    if (error != 0) {
        logFailure("could not save", path_, error);
        // A write fails before its move (the file is as it was) or, in the
        // folder's sync, after it (the file holds the new text).
        int readError = 0;
        inPlace = AtomicFile::read(path_, readError, kMaxFileSize) == text;
    }
    MutexLock lock(mutex_);
    ++fileWrites_;
    if (inPlace) {
        values_ = std::move(next);
    }
    return error == 0;
}

std::uint64_t KeyValueStore::fileWrites() const {
    MutexLock lock(mutex_);
    return fileWrites_;
}

KeyValueStore::Staged* KeyValueStore::stagedLocked() {
    const auto self = std::this_thread::get_id();
    const auto found = std::find_if(batches_.begin(), batches_.end(),
                                    [&](const Staged& staged) { return staged.thread == self; });
    return found == batches_.end() ? nullptr : &*found;
}

const KeyValueStore::Staged* KeyValueStore::stagedLocked() const {
    return const_cast<KeyValueStore*>(this)->stagedLocked();
}

bool KeyValueStore::endBatch(bool discard) {
    MutexLock writeLock(writeMutex_);
    std::string text;
    json merged;
    std::vector<std::string> refusedKeys;
    {
        MutexLock lock(mutex_);
        Staged* staged = stagedLocked();
        if (staged == nullptr) {
            return false;
        }
        if (discard) {
            staged->failed = true;
            staged->changes.clear();
        }
        if (--staged->depth > 0) {
            return false;
        }
        const bool failed = staged->failed;
        const auto changes = std::move(staged->changes);
        batches_.erase(batches_.begin() + (staged - batches_.data()));
        if (failed) {
            return false;
        }
        merged = applied(values_, changes);
        if (merged == values_) {
            return true;
        }
        text = serialize(merged);
        if (text.size() > kMaxFileSize) {
            // Other threads have grown the file since the values were
            // staged: the batch goes whole or not at all.
            for (const auto& change : changes) {
                refusedKeys.push_back(change.first);
            }
        }
    }
    if (!refusedKeys.empty()) {
        std::string keys;
        for (const auto& key : refusedKeys) {
            keys += (keys.empty() ? "" : ", ") + key;
        }
        SystemLog::write("Key-value store: batch of " + keys +
                         " refused: the file would be larger than 4 MiB");
        return false;
    }
    return writeLocked(text, std::move(merged));
}

KeyValueStore::Batch::Batch(KeyValueStore& store) : store_(store) {
    MutexLock lock(store_.mutex_);
    Staged* staged = store_.stagedLocked();
    if (staged == nullptr) {
        store_.batches_.push_back(Staged{std::this_thread::get_id(), 0, false, {}});
        staged = &store_.batches_.back();
    }
    ++staged->depth;
}

KeyValueStore::Batch::~Batch() {
    if (!ended_) {
        store_.endBatch(false);
    }
}

bool KeyValueStore::Batch::commit() {
    if (ended_) {
        return false;
    }
    ended_ = true;
    return store_.endBatch(false);
}

void KeyValueStore::Batch::discard() {
    if (!ended_) {
        ended_ = true;
        store_.endBatch(true);
    }
}

}  // namespace morvane::platform
