#include "morvane/platform/settings/HostApplication.h"

#include <plist/plist.h>
#include <pwd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <vector>

#include "morvane/platform/core/Mutex.h"
#include "morvane/platform/log/SystemLog.h"
#include "morvane/platform/settings/AtomicFile.h"
#include "morvane/platform/settings/PropertyListGuard.h"

namespace morvane::platform {

namespace {

using json = nlohmann::json;

constexpr const char* kVendorIdentifierFile = "vendor_identifier";
// Seconds from the Unix epoch to the property-list epoch (2001-01-01 UTC).
constexpr double kPropertyListEpoch = 978307200.0;
// Deeper nesting than this is no information dictionary; refusing it before
// the library parses it keeps a damaged file from exhausting the stack.
constexpr int kMaxDepth = 256;
// Nor is a larger file: it is refused unread.
constexpr std::size_t kMaxPropertyListSize = 1024 * 1024;

struct State {
    Mutex mutex;
    std::optional<std::string> dataDirectory MORVANE_GUARDED_BY(mutex);
    std::optional<std::string> resourceDirectory MORVANE_GUARDED_BY(mutex);
    std::optional<json> infoDictionary MORVANE_GUARDED_BY(mutex);
    // Whether the host gave the dictionary after the resource directory:
    // the information comes from whichever it gave last.
    bool dictionaryGivenLast MORVANE_GUARDED_BY(mutex) = false;
    // The resource property lists read from `resourceDirectory`, by file
    // name (none: the file could not be used); emptied when the directory is
    // set. `resourceGeneration` counts those changes.
    std::map<std::string, std::optional<json>> propertyLists MORVANE_GUARDED_BY(mutex);
    std::uint64_t resourceGeneration MORVANE_GUARDED_BY(mutex) = 0;
    std::optional<std::string> givenVendorIdentifier MORVANE_GUARDED_BY(mutex);
    // The identifier read from or written to the data directory.
    std::optional<std::string> storedVendorIdentifier MORVANE_GUARDED_BY(mutex);
    // Counts the changes that forget `storedVendorIdentifier`.
    std::uint64_t vendorGeneration MORVANE_GUARDED_BY(mutex) = 0;
};

// Never destroyed, like the other settings below: the kit's threads read
// them while the process exits.
State& state() {
    static auto* const s = new State;
    return *s;
}

// Serialises the creation of the stored identifier, so that threads asking at
// once get one identifier.
Mutex& vendorFileMutex() {
    static auto* const mutex = new Mutex;
    return *mutex;
}

std::string defaultDataDirectory() {
    // A relative XDG_DATA_HOME is to be ignored.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        return std::string(xdg) + "/morvane";
    }
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] != '\0') {
        home = h;
    } else {
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir) {
            home = found->pw_dir;
        }
    }
    if (home.empty()) {
        return ".local/share/morvane";
    }
    return home + "/.local/share/morvane";
}

bool isPlainFileName(const std::string& part) {
    return part.find('/') == std::string::npos && part.find("..") == std::string::npos &&
           part.find('\0') == std::string::npos;
}

bool isUuid(const std::string& text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') {
                return false;
            }
        } else if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    return true;
}

std::string upper(std::string text) {
    for (auto& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::optional<std::string> randomUuid() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < sizeof bytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0F]);
    }
    return text;
}

std::string base64(const char* data, std::uint64_t length) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::string text;
    text.reserve(static_cast<std::size_t>((length + 2) / 3 * 4));
    std::uint64_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text.push_back(kAlphabet[(v >> 18) & 0x3F]);
        text.push_back(kAlphabet[(v >> 12) & 0x3F]);
        text.push_back(kAlphabet[(v >> 6) & 0x3F]);
        text.push_back(kAlphabet[v & 0x3F]);
    }
    if (length - i == 1) {
        const std::uint32_t v = bytes[i] << 16;
        text.push_back(kAlphabet[(v >> 18) & 0x3F]);
        text.push_back(kAlphabet[(v >> 12) & 0x3F]);
        text.append("==");
    } else if (length - i == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        text.push_back(kAlphabet[(v >> 18) & 0x3F]);
        text.push_back(kAlphabet[(v >> 12) & 0x3F]);
        text.push_back(kAlphabet[(v >> 6) & 0x3F]);
        text.push_back('=');
    }
    return text;
}

// Converts one property-list node: dictionaries become objects, arrays arrays,
// texts texts, Booleans, integers and reals numbers, data base64 text, and a
// date its seconds since 1970-01-01 UTC.
std::optional<json> toJson(plist_t node, int depth) {
    if (!node || depth > kMaxDepth) {
        return std::nullopt;
    }
    switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t value = 0;
            plist_get_bool_val(node, &value);
            return json(value != 0);
        }
        case PLIST_UINT: {
            // The library keeps negative integers in two's complement.
            std::uint64_t value = 0;
            plist_get_uint_val(node, &value);
            return json(static_cast<std::int64_t>(value));
        }
        case PLIST_UID: {
            std::uint64_t value = 0;
            plist_get_uid_val(node, &value);
            return json(value);
        }
        case PLIST_REAL: {
            double value = 0;
            plist_get_real_val(node, &value);
            return json(value);
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            std::uint64_t length = 0;
            const char* text = plist_get_string_ptr(node, &length);
            return json(text ? std::string(text, static_cast<std::size_t>(length)) : std::string());
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char* data = plist_get_data_ptr(node, &length);
            return json(data ? base64(data, length) : std::string());
        }
        case PLIST_DATE: {
            std::int32_t seconds = 0;
            std::int32_t micros = 0;
            plist_get_date_val(node, &seconds, &micros);
            return json(kPropertyListEpoch + seconds + micros / 1e6);
        }
        case PLIST_ARRAY: {
            json array = json::array();
            const std::uint32_t size = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < size; ++i) {
                auto item = toJson(plist_array_get_item(node, i), depth + 1);
                if (!item) {
                    return std::nullopt;
                }
                array.push_back(std::move(*item));
            }
            return array;
        }
        case PLIST_DICT: {
            json object = json::object();
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(node, &iter);
            if (!iter) {
                return std::nullopt;
            }
            bool ok = true;
            for (;;) {
                char* key = nullptr;
                plist_t value = nullptr;
                plist_dict_next_item(node, iter, &key, &value);
                if (!value) {
                    std::free(key);
                    break;
                }
                auto converted = toJson(value, depth + 1);
                if (!converted || !key) {
                    std::free(key);
                    ok = false;
                    break;
                }
                object[std::string(key)] = std::move(*converted);
                std::free(key);
            }
            std::free(iter);
            if (!ok) {
                return std::nullopt;
            }
            return object;
        }
        default:
            return std::nullopt;
    }
}

// The property list in `path` converted to JSON, or none. A file that is too
// large, too deep or holds what the library cannot take safely is refused
// before the library sees it, with one line naming `file` and the reason.
std::optional<json> readPropertyList(const std::string& path, const std::string& file) {
    int error = 0;
    const auto content = AtomicFile::read(path, error, kMaxPropertyListSize);
    if (!content) {
        if (error == EFBIG) {
            SystemLog::write("Host application: resource " + file + " refused: larger than 1 MiB");
        }
        return std::nullopt;
    }
    if (content->empty()) {
        return std::nullopt;
    }
    if (const auto refused = PropertyListGuard::refusal(*content, kMaxDepth)) {
        SystemLog::write("Host application: resource " + file + " refused: " + *refused);
        return std::nullopt;
    }
    plist_t root = nullptr;
    plist_from_memory(content->data(), static_cast<std::uint32_t>(content->size()), &root);
    if (!root) {
        SystemLog::write("Host application: resource " + file + " is no property list");
        return std::nullopt;
    }
    auto converted = toJson(root, 0);
    plist_free(root);
    return converted;
}

// Reads the identifier kept in the data directory, making one when there is
// none or the file holds no UUID. Called with vendorFileMutex() held.
std::optional<std::string> storedOrNewVendorIdentifier(const std::string& directory) {
    const std::string path = directory + "/" + kVendorIdentifierFile;
    int error = 0;
    auto content = AtomicFile::read(path, error);
    if (content && isUuid(trimmed(*content))) {
        return upper(trimmed(*content));
    }

    auto made = randomUuid();
    if (!made) {
        SystemLog::write("Vendor identifier: no random source: " + AtomicFile::errorText(errno));
        return std::nullopt;
    }
    error = AtomicFile::makeDirectories(directory, 0700);
    if (error == 0) {
        // Create only: another process making its own at the same moment
        // must not be overwritten; a file without a UUID is replaced.
        const auto mode = content ? AtomicFile::Mode::Replace : AtomicFile::Mode::CreateOnly;
        error = AtomicFile::write(path, *made + "\n", mode);
        if (error == EEXIST) {
            content = AtomicFile::read(path, error);
            if (content && isUuid(trimmed(*content))) {
                return upper(trimmed(*content));
            }
            error = AtomicFile::write(path, *made + "\n", AtomicFile::Mode::Replace);
        }
    }
    if (error != 0) {
        // The identifier still names this process's links; it is made anew
        // in the next process.
        SystemLog::write("Vendor identifier: could not save " + path + ": " +
                         AtomicFile::errorText(error));
    }
    return made;
}

}  // namespace

void HostApplication::setDataDirectory(std::string path) {
    auto& s = state();
    MutexLock lock(s.mutex);
    s.dataDirectory = path.empty() ? std::nullopt : std::optional<std::string>(std::move(path));
    s.storedVendorIdentifier.reset();
    ++s.vendorGeneration;
}

std::string HostApplication::dataDirectory() {
    auto& s = state();
    {
        MutexLock lock(s.mutex);
        if (s.dataDirectory) {
            return *s.dataDirectory;
        }
    }
    return defaultDataDirectory();
}

void HostApplication::setResourceDirectory(std::string path) {
    auto& s = state();
    MutexLock lock(s.mutex);
    if (!path.empty()) {
        s.dictionaryGivenLast = false;
    }
    s.resourceDirectory = path.empty() ? std::nullopt : std::optional<std::string>(std::move(path));
    s.propertyLists.clear();
    ++s.resourceGeneration;
}

std::optional<std::string> HostApplication::resourceDirectory() {
    auto& s = state();
    MutexLock lock(s.mutex);
    return s.resourceDirectory;
}

void HostApplication::setInfoDictionary(std::optional<nlohmann::json> dictionary) {
    // setInfoDictionary({{"key", value}}) hands over the pair as an array:
    // the optional's braces take the outer pair. Meant as the dictionary of
    // that one entry, and taken so.
    if (dictionary && dictionary->is_array() && dictionary->size() == 2 &&
        (*dictionary)[0].is_string()) {
        dictionary = json{{(*dictionary)[0].get<std::string>(), (*dictionary)[1]}};
    }
    auto& s = state();
    MutexLock lock(s.mutex);
    s.dictionaryGivenLast = dictionary.has_value();
    s.infoDictionary = std::move(dictionary);
}

nlohmann::json HostApplication::infoDictionary() {
    std::optional<json> given;
    bool givenLast = false;
    {
        auto& s = state();
        MutexLock lock(s.mutex);
        given = s.infoDictionary;
        givenLast = s.dictionaryGivenLast;
    }
    if (given && givenLast) {
        return given->is_object() ? std::move(*given) : json::object();
    }
    auto info = resourcePropertyList("Info", "plist");
    if (info && info->is_object()) {
        return std::move(*info);
    }
    // No usable file in the directory given since: the dictionary, if any.
    if (given && given->is_object()) {
        return std::move(*given);
    }
    return json::object();
}

std::optional<nlohmann::json> HostApplication::resourcePropertyList(const std::string& name,
                                                                    const std::string& type) {
    // Only a file of the resource folder itself can be named.
    if (!isPlainFileName(name) || !isPlainFileName(type)) {
        return std::nullopt;
    }
    const std::string file = name + "." + type;
    auto& s = state();
    std::string directory;
    std::uint64_t generation = 0;
    {
        MutexLock lock(s.mutex);
        if (!s.resourceDirectory) {
            return std::nullopt;
        }
        if (const auto found = s.propertyLists.find(file); found != s.propertyLists.end()) {
            return found->second;
        }
        directory = *s.resourceDirectory;
        generation = s.resourceGeneration;
    }
    // Read outside the lock; kept unless the directory changed meanwhile.
    auto read = readPropertyList(directory + "/" + file, file);
    MutexLock lock(s.mutex);
    if (s.resourceGeneration == generation) {
        s.propertyLists.emplace(file, read);
    }
    return read;
}

void HostApplication::setVendorIdentifier(std::optional<std::string> uuid) {
    auto& s = state();
    MutexLock lock(s.mutex);
    s.givenVendorIdentifier = std::move(uuid);
    s.storedVendorIdentifier.reset();
    ++s.vendorGeneration;
}

std::optional<std::string> HostApplication::vendorIdentifier() {
    auto& s = state();
    const auto cached = [&s]() MORVANE_REQUIRES(s.mutex) -> std::optional<std::string> {
        if (s.givenVendorIdentifier && isUuid(*s.givenVendorIdentifier)) {
            return upper(*s.givenVendorIdentifier);
        }
        return s.storedVendorIdentifier;
    };
    {
        MutexLock lock(s.mutex);
        if (auto identifier = cached()) {
            return identifier;
        }
    }
    MutexLock fileLock(vendorFileMutex());
    std::string directory;
    std::uint64_t generation = 0;
    {
        // Another thread may have read or made it while this one waited.
        MutexLock lock(s.mutex);
        if (auto identifier = cached()) {
            return identifier;
        }
        directory = s.dataDirectory ? *s.dataDirectory : defaultDataDirectory();
        generation = s.vendorGeneration;
    }
    auto identifier = storedOrNewVendorIdentifier(directory);
    if (identifier) {
        MutexLock lock(s.mutex);
        // Kept only when no setting changed meanwhile.
        if (s.vendorGeneration == generation) {
            s.storedVendorIdentifier = identifier;
        }
    }
    return identifier;
}

namespace {

struct DocumentsSetting {
    Mutex mutex;
    std::optional<std::string> path MORVANE_GUARDED_BY(mutex);
};

DocumentsSetting& documentsSetting() {
    static auto* const setting = new DocumentsSetting;
    return *setting;
}

}  // namespace

void HostApplication::setDocumentsDirectory(std::string path) {
    auto& setting = documentsSetting();
    MutexLock lock(setting.mutex);
    setting.path = path.empty() ? std::nullopt : std::optional<std::string>(std::move(path));
}

std::string HostApplication::documentsDirectory() {
    {
        auto& setting = documentsSetting();
        MutexLock lock(setting.mutex);
        if (setting.path) {
            return *setting.path;
        }
    }
    return dataDirectory() + "/Documents";
}

}  // namespace morvane::platform
