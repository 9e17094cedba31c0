#include "morvane/platform/settings/KeyValueStore.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>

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
void moveAside(const std::string& path) {
    const std::string base = path + ".corrupt-" + utcStamp();
    std::string target = base;
    for (int attempt = 1;; ++attempt) {
        const int error = AtomicFile::renameNoReplace(path, target);
        if (error == 0) {
            SystemLog::write("Key-value store: unreadable " + path + " moved to " + target);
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
// value reads back the same before and after a reopen.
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
    const auto content = AtomicFile::read(path, error);
    if (!content) {
        if (error != ENOENT) {
            logFailure("could not read", path, error);
        }
        return json::object();
    }
    json values = json::parse(*content, nullptr, /*allow_exceptions=*/false);
    if (values.is_discarded() || !values.is_object()) {
        moveAside(path);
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

std::string serialize(const json& values) {
    // Invalid UTF-8 in a text is written as U+FFFD rather than failing the
    // whole write.
    return values.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::mutex& standardMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<KeyValueStore>& standardSlot() {
    static std::shared_ptr<KeyValueStore> store;
    return store;
}

}  // namespace

KeyValueStore::KeyValueStore(std::string path) : path_(std::move(path)), values_(load(path_)) {}

std::shared_ptr<KeyValueStore> KeyValueStore::standard() {
    {
        std::lock_guard<std::mutex> lock(standardMutex());
        if (standardSlot()) {
            return standardSlot();
        }
    }
    // Opened outside the lock (opening may log); the first store installed
    // wins.
    auto opened =
        std::make_shared<KeyValueStore>(HostApplication::dataDirectory() + "/defaults.json");
    std::lock_guard<std::mutex> lock(standardMutex());
    if (!standardSlot()) {
        standardSlot() = std::move(opened);
    }
    return standardSlot();
}

void KeyValueStore::setStandard(std::shared_ptr<KeyValueStore> store) {
    std::lock_guard<std::mutex> lock(standardMutex());
    standardSlot() = std::move(store);
}

std::optional<nlohmann::json> KeyValueStore::get(const std::string& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) {
        return std::nullopt;
    }
    return *found;
}

void KeyValueStore::set(const std::string& key, const nlohmann::json& value) {
    std::lock_guard<std::mutex> writeLock(writeMutex_);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        json& stored = values_[key];
        stored = value;
        normalizeIntegers(stored);
        text = serialize(values_);
    }
    persist(text);
}

void KeyValueStore::remove(const std::string& key) {
    std::lock_guard<std::mutex> writeLock(writeMutex_);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (values_.erase(key) == 0) {
            return;
        }
        text = serialize(values_);
    }
    persist(text);
}

void KeyValueStore::persist(const std::string& text) {
    int error = AtomicFile::makeDirectories(AtomicFile::parentDirectory(path_), 0700);
    if (error != 0) {
        logFailure("could not create the folder of", path_, error);
        return;
    }
    error = AtomicFile::write(path_, text);
    if (error != 0) {
        logFailure("could not save", path_, error);
    }
}

}  // namespace morvane::platform
