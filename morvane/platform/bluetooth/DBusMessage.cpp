/*
 * Converts D-Bus message bodies to C++ values and back through sd-bus's container calls. Reading
 * nests from managed objects to interfaces to properties to variants, with one dictionary walker
 * serving the three map levels; appending nests from a dictionary through variants to the basic
 * types. Reads must follow the order of the message's signature, because each one advances a
 * position kept in the message. The property functions at the end pick typed entries out of the
 * decoded maps.
 */
#include "morvane/platform/bluetooth/DBusMessage.h"

#include <cstring>
#include <utility>

namespace morvane::platform {

namespace {

// An array of dictionary entries (`array` its element signature, `entry`
// that of one entry's contents) into `out`; `read` reads one entry's key and
// value.
template <typename Map, typename Read>
bool readDictionary(sd_bus_message* message, const char* array, const char* entry, Map& out,
                    Read read) {
    // Returns 0 at the end of the data and a negative value on a type mismatch. Both fail here,
    // before `out` is cleared, so it keeps its old contents.
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, array) <= 0) {
        return false;
    }
    out.clear();
    int r = 0;
    // 0 marks the end of the array and ends the loop normally; a negative value also ends it, and
    // the final return tells the two apart.
    while ((r = sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, entry)) > 0) {
        typename Map::key_type key;
        typename Map::mapped_type value;
        // sd-bus refuses to leave an entry that is not fully read, so `read` must consume both key
        // and value. A failure here leaves the entries read so far in `out`.
        if (!read(key, value) || sd_bus_message_exit_container(message) < 0) {
            return false;
        }
        // If a key occurs twice, the later value wins.
        out[key] = std::move(value);
    }
    return r >= 0 && sd_bus_message_exit_container(message) >= 0;
}

}  // namespace

DBusMessage::DBusMessage(sd_bus_message* message)
    : message_(message ? sd_bus_message_ref(message) : nullptr) {}

// Adds no reference: the one the caller held is released by the returned object's destructor. A
// null pointer gives an empty message.
DBusMessage DBusMessage::adopt(sd_bus_message* message) {
    DBusMessage m;
    m.message_ = message;
    return m;
}

DBusMessage::~DBusMessage() {
    sd_bus_message_unref(message_);
}

// Copies refer to the same sd-bus message and so share its read position: a read through one moves
// the other on.
DBusMessage::DBusMessage(const DBusMessage& other) : DBusMessage(other.message_) {}

DBusMessage& DBusMessage::operator=(const DBusMessage& other) {
    if (this != &other) {
        // The new reference is taken before the old one is released, so the message stays alive
        // even if both handles refer to it.
        sd_bus_message* previous =
            std::exchange(message_, other.message_ ? sd_bus_message_ref(other.message_) : nullptr);
        sd_bus_message_unref(previous);
    }
    return *this;
}

DBusMessage::DBusMessage(DBusMessage&& other) noexcept
    : message_(std::exchange(other.message_, nullptr)) {}

DBusMessage& DBusMessage::operator=(DBusMessage&& other) noexcept {
    if (this != &other) {
        // The inner exchange empties `other`, the outer one installs its pointer and yields the
        // old message, whose reference is then dropped.
        sd_bus_message_unref(std::exchange(message_, std::exchange(other.message_, nullptr)));
    }
    return *this;
}

std::optional<DBusError> DBusMessage::error() const {
    if (!message_ || !sd_bus_message_is_method_error(message_, nullptr)) {
        return std::nullopt;
    }
    const sd_bus_error* e = sd_bus_message_get_error(message_);
    DBusError error;
    if (e) {
        error.name = e->name ? e->name : "";
        error.message = e->message ? e->message : "";
    }
    // An error reply always yields an engaged result, even when name and text are empty; callers
    // test for its presence, not for its text.
    return error;
}

std::string DBusMessage::path() const {
    // Both an empty message and one without a path in its header give an empty string.
    const char* p = message_ ? sd_bus_message_get_path(message_) : nullptr;
    return p ? p : "";
}

std::string DBusMessage::member() const {
    const char* p = message_ ? sd_bus_message_get_member(message_) : nullptr;
    return p ? p : "";
}

bool DBusMessage::readString(std::string& out) {
    const char* s = nullptr;
    if (sd_bus_message_read_basic(message_, SD_BUS_TYPE_STRING, &s) <= 0) {
        return false;
    }
    // The characters belong to the message, so they are copied out; on failure `out` is untouched.
    out = s;
    return true;
}

bool DBusMessage::readObjectPath(std::string& out) {
    const char* s = nullptr;
    // Paths are strings with their own type code: this read refuses an "s", just as readString()
    // refuses an "o".
    if (sd_bus_message_read_basic(message_, SD_BUS_TYPE_OBJECT_PATH, &s) <= 0) {
        return false;
    }
    out = s;
    return true;
}

bool DBusMessage::readBool(bool& out) {
    // sd-bus stores a boolean as an int, so reading straight into a bool would write past it.
    int b = 0;
    if (sd_bus_message_read_basic(message_, SD_BUS_TYPE_BOOLEAN, &b) <= 0) {
        return false;
    }
    out = b != 0;
    return true;
}

bool DBusMessage::readBytes(Bytes& out) {
    const void* data = nullptr;
    std::size_t size = 0;
    if (sd_bus_message_read_array(message_, SD_BUS_TYPE_BYTE, &data, &size) < 0) {
        return false;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // `data` points into the message; the copy lets the bytes outlive it.
    out.assign(bytes, bytes + size);
    return true;
}

bool DBusMessage::readStrings(std::vector<std::string>& out) {
    char type = 0;
    const char* contents = nullptr;
    // Peeking does not move the read position, so a value that is not an array of strings or paths
    // is left in place for another read.
    if (sd_bus_message_peek_type(message_, &type, &contents) <= 0 || type != SD_BUS_TYPE_ARRAY ||
        !contents || (std::strcmp(contents, "s") != 0 && std::strcmp(contents, "o") != 0)) {
        return false;
    }
    // Kept as a single type code so that the loop does not depend on the borrowed `contents`
    // string once the array is entered.
    const char element = contents[0];
    if (sd_bus_message_enter_container(message_, SD_BUS_TYPE_ARRAY, contents) <= 0) {
        return false;
    }
    out.clear();
    const char* s = nullptr;
    int r = 0;
    while ((r = sd_bus_message_read_basic(message_, element, &s)) > 0) {
        out.emplace_back(s);
    }
    return r >= 0 && sd_bus_message_exit_container(message_) >= 0;
}

bool DBusMessage::readValue(DBusValue& out) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(message_, &type, &contents) <= 0 || type != SD_BUS_TYPE_VARIANT ||
        !contents) {
        return false;
    }
    // Copied because the signature is still compared after the read position has moved into the
    // variant.
    const std::string signature = contents;
    if (sd_bus_message_enter_container(message_, SD_BUS_TYPE_VARIANT, contents) <= 0) {
        return false;
    }
    bool ok = true;
    // Stays in place for types that are skipped below, so an unsupported value counts as a
    // successful read with no usable content.
    out = std::monostate{};
    if (signature == "v") {
        // A variant inside a variant is unwrapped: the inner value lands in the same `out`, so
        // callers see no trace of the nesting.
        ok = readValue(out);
    } else if (signature == "b") {
        bool b = false;
        ok = readBool(b);
        out = b;
    } else if (signature == "s" || signature == "o" || signature == "g") {
        const char* s = nullptr;
        // The three text types differ only in their type code, which the signature's one character
        // supplies.
        ok = sd_bus_message_read_basic(message_, signature[0], &s) > 0;
        out = std::string(ok ? s : "");
    } else if (signature == "as" || signature == "ao") {
        std::vector<std::string> texts;
        ok = readStrings(texts);
        out = std::move(texts);
    } else if (signature == "ay") {
        Bytes bytes;
        ok = readBytes(bytes);
        out = std::move(bytes);
    } else if (signature.size() == 1 && std::strchr("ynqiuxt", signature[0])) {
        // Every integer type in its own width, read into a wide buffer.
        union {
            std::uint8_t y;
            std::int16_t n;
            std::uint16_t q;
            std::int32_t i;
            std::uint32_t u;
            std::int64_t x;
            std::uint64_t t;
        } v{};
        // sd-bus writes just the width of the type, so the switch must read the matching union
        // member. For example, an "n" holding -60 is read as v.n and widened to the 64-bit -60,
        // keeping its sign.
        ok = sd_bus_message_read_basic(message_, signature[0], &v) > 0;
        switch (signature[0]) {
            case 'y':
                out = static_cast<std::int64_t>(v.y);
                break;
            case 'n':
                out = static_cast<std::int64_t>(v.n);
                break;
            case 'q':
                out = static_cast<std::int64_t>(v.q);
                break;
            case 'i':
                out = static_cast<std::int64_t>(v.i);
                break;
            case 'u':
                out = static_cast<std::int64_t>(v.u);
                break;
            case 'x':
                out = v.x;
                break;
            default:
                out = static_cast<std::int64_t>(v.t);
                break;
        }
    } else {
        // The contents must be consumed even if unwanted, or leaving the variant would fail and
        // end the read of the whole dictionary around it.
        ok = sd_bus_message_skip(message_, signature.c_str()) >= 0;
    }
    return ok && sd_bus_message_exit_container(message_) >= 0;
}

bool DBusMessage::readProperties(DBusProperties& out) {
    // Name and value are read in wire order, and a failed name stops the value read. An entry
    // "RSSI" with an int16 of -60 becomes out["RSSI"] = std::int64_t(-60).
    return readDictionary(message_, "{sv}", "sv", out, [this](std::string& name, DBusValue& value) {
        return readString(name) && readValue(value);
    });
}

bool DBusMessage::readInterfaces(DBusInterfaces& out) {
    // The same walk one level up: each value is itself an a{sv}, which readProperties() enters and
    // leaves, so the position is back at the end of this entry.
    return readDictionary(message_, "{sa{sv}}", "sa{sv}", out,
                          [this](std::string& name, DBusProperties& properties) {
                              return readString(name) && readProperties(properties);
                          });
}

bool DBusMessage::readManagedObjects(std::map<std::string, DBusInterfaces>& out) {
    // The outermost level, keyed by object path. An adapter's power state, for instance, ends up
    // at out["/org/bluez/hci0"]["org.bluez.Adapter1"]["Powered"].
    return readDictionary(message_, "{oa{sa{sv}}}", "oa{sa{sv}}", out,
                          [this](std::string& path, DBusInterfaces& interfaces) {
                              return readObjectPath(path) && readInterfaces(interfaces);
                          });
}

bool DBusMessage::appendString(const std::string& value) {
    return sd_bus_message_append_basic(message_, SD_BUS_TYPE_STRING, value.c_str()) >= 0;
}

bool DBusMessage::appendObjectPath(const std::string& value) {
    // sd-bus checks the syntax, so a string that is not a valid object path makes the append fail.
    return sd_bus_message_append_basic(message_, SD_BUS_TYPE_OBJECT_PATH, value.c_str()) >= 0;
}

bool DBusMessage::appendBool(bool value) {
    // As in readBool(), sd-bus works with an int here, not with a C++ bool.
    const int b = value ? 1 : 0;
    return sd_bus_message_append_basic(message_, SD_BUS_TYPE_BOOLEAN, &b) >= 0;
}

bool DBusMessage::appendUInt16(std::uint16_t value) {
    return sd_bus_message_append_basic(message_, SD_BUS_TYPE_UINT16, &value) >= 0;
}

bool DBusMessage::appendBytes(const Bytes& value) {
    // An empty vector is allowed and appends an array of length zero.
    return sd_bus_message_append_array(message_, SD_BUS_TYPE_BYTE, value.data(), value.size()) >= 0;
}

bool DBusMessage::appendVariant(const DBusArgument& value) {
    // Each overload opens a variant with the signature of its type and appends the value, but
    // leaves the variant open; the shared close after std::visit ends it. If any step fails,
    // containers stay open and the message is not fit to send.
    struct Append {
        DBusMessage& m;
        bool operator()(bool b) const {
            return sd_bus_message_open_container(m.message_, SD_BUS_TYPE_VARIANT, "b") >= 0 &&
                   m.appendBool(b);
        }
        bool operator()(const std::string& s) const {
            return sd_bus_message_open_container(m.message_, SD_BUS_TYPE_VARIANT, "s") >= 0 &&
                   m.appendString(s);
        }
        bool operator()(const std::vector<std::string>& texts) const {
            if (sd_bus_message_open_container(m.message_, SD_BUS_TYPE_VARIANT, "as") < 0 ||
                sd_bus_message_open_container(m.message_, SD_BUS_TYPE_ARRAY, "s") < 0) {
                return false;
            }
            for (const auto& t : texts) {
                if (!m.appendString(t)) {
                    return false;
                }
            }
            // Closes only the inner array; the variant around it is closed by the common code
            // below.
            return sd_bus_message_close_container(m.message_) >= 0;
        }
        bool operator()(std::uint16_t q) const {
            return sd_bus_message_open_container(m.message_, SD_BUS_TYPE_VARIANT, "q") >= 0 &&
                   m.appendUInt16(q);
        }
        bool operator()(const Bytes& bytes) const {
            return sd_bus_message_open_container(m.message_, SD_BUS_TYPE_VARIANT, "ay") >= 0 &&
                   m.appendBytes(bytes);
        }
    };
    return std::visit(Append{*this}, value) && sd_bus_message_close_container(message_) >= 0;
}

bool DBusMessage::appendDictionary(const std::map<std::string, DBusArgument>& entries) {
    // An empty map still writes a valid empty array, as a receiver expecting an a{sv} needs.
    if (sd_bus_message_open_container(message_, SD_BUS_TYPE_ARRAY, "{sv}") < 0) {
        return false;
    }
    for (const auto& [name, value] : entries) {
        // Every entry is opened, filled and closed by itself, with the name before the value as
        // the "sv" signature demands.
        if (sd_bus_message_open_container(message_, SD_BUS_TYPE_DICT_ENTRY, "sv") < 0 ||
            !appendString(name) || !appendVariant(value) ||
            sd_bus_message_close_container(message_) < 0) {
            return false;
        }
    }
    return sd_bus_message_close_container(message_) >= 0;
}

namespace {

// Finds an entry and returns a pointer to its value, or null when the name is missing or the
// variant holds another type. The pointer leads into the map, so the callers below copy from it at
// once.
template <typename T>
const T* property(const DBusProperties& properties, const std::string& name) {
    const auto it = properties.find(name);
    return it == properties.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

std::optional<bool> propertyBool(const DBusProperties& properties, const std::string& name) {
    // Nothing is converted: an integer 1 gives none here, not true.
    const auto* v = property<bool>(properties, name);
    return v ? std::optional<bool>(*v) : std::nullopt;
}

std::optional<std::int64_t> propertyInteger(const DBusProperties& properties,
                                            const std::string& name) {
    // Covers all D-Bus integer widths, since readValue() stores each of them as std::int64_t.
    const auto* v = property<std::int64_t>(properties, name);
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

std::optional<std::string> propertyText(const DBusProperties& properties, const std::string& name) {
    // Also finds object paths and signatures, which readValue() stores as plain strings.
    const auto* v = property<std::string>(properties, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::optional<std::vector<std::string>> propertyTexts(const DBusProperties& properties,
                                                      const std::string& name) {
    // An empty list is still a value, distinct from none for a missing property.
    const auto* v = property<std::vector<std::string>>(properties, name);
    return v ? std::optional<std::vector<std::string>>(*v) : std::nullopt;
}

std::optional<Bytes> propertyBytes(const DBusProperties& properties, const std::string& name) {
    // Matches only "ay" values; text is held as another alternative and gives none.
    const auto* v = property<Bytes>(properties, name);
    return v ? std::optional<Bytes>(*v) : std::nullopt;
}

}  // namespace morvane::platform
