#pragma once

// D-Bus values built from fuzz input for the BlueZ targets: types and values
// chosen by the input bytes, in the shapes BlueZ sends (property
// dictionaries, interface and object maps) and in any other, with the value
// kept beside the message so that a target can check what the kit reads
// against what was sent.

#include <systemd/sd-bus.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "morvane/platform/bluetooth/DBusMessage.h"

namespace morvane::fuzz {

// One D-Bus value of one complete type.
struct DBusNode {
    std::string signature;
    std::uint64_t integer = 0;  // y n q i u x t, and b (0 or 1)
    double real = 0;            // d
    std::string text;           // s o g
    Bytes bytes;                // the elements of an "ay"
    // The elements of any other array, the fields of a struct, a dictionary
    // entry's key and value, a variant's one value.
    std::vector<DBusNode> children;
};

class DBusBuilder {
  public:
    // `budget`: how many values an input may make at most (its arrays may
    // still be large).
    explicit DBusBuilder(FuzzedDataProvider& input, std::size_t budget = 1000)
        : input_(input), budget_(budget) {}

    // A complete type chosen by the input, nested at most `depth` levels.
    std::string type(int depth);
    // A value of the complete type `signature`.
    DBusNode value(const std::string& signature);
    // A value of a type chosen by the input.
    DBusNode anyValue() { return value(type(3)); }

    // A valid object path, mostly one shaped like BlueZ's.
    std::string objectPath();
    // Text (valid UTF-8, no NUL), short.
    std::string text();

    // a{sv} with the property names of `interface` (and others), values of
    // their usual types or of others.
    DBusNode properties(const std::string& interface);
    // a{sa{sv}}: BlueZ's interfaces (and others) with their properties.
    DBusNode interfaces();
    // a{oa{sa{sv}}}
    DBusNode objects();
    // "as" of interface names.
    DBusNode interfaceNames();

    // Adds the entry `key`, `value` to the array of dictionary entries
    // `dictionary`.
    static void addEntry(DBusNode& dictionary, DBusNode key, DBusNode value);

    // Appends `node` to `message`; false when sd-bus refuses it (a nesting
    // past its limit).
    static bool append(sd_bus_message* message, const DBusNode& node);

    // How deeply containers (arrays, structs, dictionary entries, variants)
    // nest in `node`; a basic value: 0.
    static std::size_t depth(const DBusNode& node);

    // What DBusMessage::readValue gives for the variant `node`.
    static platform::DBusValue expectedValue(const DBusNode& variant);
    // What readProperties, readInterfaces and readManagedObjects give.
    static platform::DBusProperties expectedProperties(const DBusNode& dictionary);
    static platform::DBusInterfaces expectedInterfaces(const DBusNode& dictionary);
    static std::map<std::string, platform::DBusInterfaces> expectedObjects(
        const DBusNode& dictionary);

    static const std::vector<std::string>& bluezInterfaces();

  private:
    DBusNode basic(char type);
    DBusNode variant(const std::string& interface, const std::string& property);
    std::size_t count();
    // Takes one value from the budget; false when none is left.
    bool spend();

    FuzzedDataProvider& input_;
    // Values left to build.
    std::size_t budget_;
    // And bytes of "ay" values.
    std::size_t byteBudget_ = 256 * 1024;
};

// The first complete type of `signature` (which holds at least one).
std::string firstCompleteType(const std::string& signature);

}  // namespace morvane::fuzz
