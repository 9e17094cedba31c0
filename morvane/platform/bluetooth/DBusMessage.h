#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "morvane/platform/core/Bytes.h"

namespace morvane::platform {

// The error of a D-Bus call: its name ("org.bluez.Error.Failed") and text.
struct DBusError {
    std::string name;
    std::string message;
};

// A property value as read from a variant, in the shapes BlueZ uses: every
// integer type as one integer, "s"/"o"/"g" as text, "as"/"ao" as texts, "ay"
// as bytes; any other type reads as std::monostate.
using DBusValue =
    std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::string>, Bytes>;
// Property name -> value (an a{sv}).
using DBusProperties = std::map<std::string, DBusValue>;
// Interface name -> its properties (an a{sa{sv}}).
using DBusInterfaces = std::map<std::string, DBusProperties>;

// A value to append as a variant: b, s, as, q or ay.
using DBusArgument =
    std::variant<bool, std::string, std::vector<std::string>, std::uint16_t, Bytes>;

// One reference to an sd-bus message, with the reads and appends the kit
// needs. Reads move the message's read position on; a read that finds
// another type than asked fails and leaves the position where it was.
// Like its bus, used on one thread at a time.
class DBusMessage {
  public:
    DBusMessage() = default;
    // Takes a new reference to `message` (none: an empty message).
    explicit DBusMessage(sd_bus_message* message);
    // Takes over the caller's reference.
    static DBusMessage adopt(sd_bus_message* message);
    ~DBusMessage();
    DBusMessage(const DBusMessage& other);
    DBusMessage& operator=(const DBusMessage& other);
    DBusMessage(DBusMessage&& other) noexcept;
    DBusMessage& operator=(DBusMessage&& other) noexcept;

    sd_bus_message* get() const { return message_; }
    explicit operator bool() const { return message_ != nullptr; }

    // The error an error reply carries; none for any other message.
    std::optional<DBusError> error() const;
    std::string path() const;
    std::string member() const;

    bool readString(std::string& out);
    bool readObjectPath(std::string& out);
    bool readBool(bool& out);
    bool readBytes(Bytes& out);
    bool readStrings(std::vector<std::string>& out);
    // A variant.
    bool readValue(DBusValue& out);
    // a{sv}
    bool readProperties(DBusProperties& out);
    // a{sa{sv}}
    bool readInterfaces(DBusInterfaces& out);
    // a{oa{sa{sv}}}
    bool readManagedObjects(std::map<std::string, DBusInterfaces>& out);

    bool appendString(const std::string& value);
    bool appendObjectPath(const std::string& value);
    bool appendBool(bool value);
    bool appendUInt16(std::uint16_t value);
    bool appendBytes(const Bytes& value);
    // a{sv}
    bool appendDictionary(const std::map<std::string, DBusArgument>& entries);

  private:
    bool appendVariant(const DBusArgument& value);
    sd_bus_message* message_ = nullptr;
};

// Typed reads of a DBusProperties entry: none when missing or of another
// type.
std::optional<bool> propertyBool(const DBusProperties& properties, const std::string& name);
std::optional<std::int64_t> propertyInteger(const DBusProperties& properties,
                                            const std::string& name);
std::optional<std::string> propertyText(const DBusProperties& properties, const std::string& name);
std::optional<std::vector<std::string>> propertyTexts(const DBusProperties& properties,
                                                      const std::string& name);
std::optional<Bytes> propertyBytes(const DBusProperties& properties, const std::string& name);

}  // namespace morvane::platform
