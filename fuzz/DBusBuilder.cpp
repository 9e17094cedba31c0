/*
 * Turns fuzz input into random D-Bus data shaped like BlueZ's object tree, held as trees of
 * DBusNode. A signature is chosen first, then value fills it in recursively, and objects,
 * interfaces and properties nest such values into the dictionaries BlueZ would send. These
 * generating methods draw on one input provider and shared budgets, so the order of calls decides
 * what each one gets. A finished tree is then read in two ways: append writes it into an sd-bus
 * message, and the expected functions turn the same tree into plain C++ maps. Neither of those
 * readers consumes input or budget.
 */
#include "DBusBuilder.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "morvane/platform/text/Text.h"

namespace morvane::fuzz {

namespace {

using platform::DBusInterfaces;
using platform::DBusProperties;
using platform::DBusValue;

// Twelve codes, indexed 0 to 11 by type. Changing the length means changing the ranges there too.
constexpr const char kBasicTypes[] = "ybnqiuxtdsog";
// A variant may hold a chain of variants this long: past sd-bus's nesting
// limit (128 containers) the message cannot be built.
constexpr int kLongestVariantChain = 140;

const std::vector<std::string> kInterfaces = {
    "org.bluez.Adapter1",
    "org.bluez.Device1",
    "org.bluez.GattService1",
    "org.bluez.GattCharacteristic1",
    "org.bluez.GattDescriptor1",
    "org.freedesktop.DBus.Properties",
    "org.freedesktop.DBus.Introspectable",
};

// Full-length, short and malformed spellings, in mixed letter case.
const std::vector<std::string> kUuids = {
    "49535343-FE7D-4AE5-8FA9-9FAFD205E455",
    "49535343-8841-43f4-a8d4-ecbe34729bb3",
    "49535343-1e4d-4bd9-ba61-23c647249616",
    "0000180a-0000-1000-8000-00805f9b34fb",
    "FFE0",
    "0000FFE1",
    "not-a-uuid",
    "",
};

const std::vector<std::string> kFlags = {
    "read",
    "write",
    "write-without-response",
    "notify",
    "indicate",
    "reliable-write",
    "broadcast",
    "authenticated-signed-writes",
    "extended-properties",
    "writable-auxiliaries",
};

// objectPath uses this one small list both for dictionary keys and for values of type 'o', so a
// reference such as a characteristic's Service has a fair chance of naming an object that is
// present. The last entry's parent service is not listed itself.
const std::vector<std::string> kPaths = {
    "/",
    "/org",
    "/org/bluez",
    "/org/bluez/hci0",
    "/org/bluez/hci1",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02",
    "/org/bluez/hci1/dev_AA_BB_CC_DD_EE_03",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service0010",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service0010/char0011",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service0010/char0013",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01/service0010/char0011/desc0015",
    "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_02/service0010/char0011",
};

// The usual type of each BlueZ property the kit reads (and a few it does
// not).
const std::map<std::string, std::map<std::string, std::string>> kProperties = {
    {"org.bluez.Adapter1",
     {{"Powered", "b"}, {"Address", "s"}, {"Discovering", "b"}, {"Name", "s"}}},
    {"org.bluez.Device1",
     {{"Adapter", "o"},
      {"Name", "s"},
      {"Alias", "s"},
      {"Address", "s"},
      {"UUIDs", "as"},
      {"RSSI", "n"},
      {"TxPower", "n"},
      {"Connected", "b"},
      {"ServicesResolved", "b"},
      {"Paired", "b"},
      {"ManufacturerData", "a{qv}"},
      {"ServiceData", "a{sv}"}}},
    {"org.bluez.GattService1", {{"Device", "o"}, {"UUID", "s"}, {"Primary", "b"}}},
    {"org.bluez.GattCharacteristic1",
     {{"Service", "o"},
      {"UUID", "s"},
      {"Flags", "as"},
      {"MTU", "q"},
      {"Value", "ay"},
      {"Notifying", "b"}}},
    {"org.bluez.GattDescriptor1", {{"Characteristic", "o"}, {"UUID", "s"}, {"Value", "ay"}}},
};

// The list must not be empty, or size() - 1 would wrap round. The result refers into the list, so
// the list has to outlive it.
template <typename T>
const T& pick(FuzzedDataProvider& input, const std::vector<T>& list) {
    return list[input.ConsumeIntegralInRange<std::size_t>(0, list.size() - 1)];
}

// strchr also matches the terminating zero, so without the first test '\0' would count as a basic
// type.
bool isBasic(char c) {
    return c != '\0' && std::strchr(kBasicTypes, c) != nullptr;
}

// Splits a run of types into single ones: "sa{sv}u" gives "s", "a{sv}" and "u". The loop ends
// because firstCompleteType takes at least one character from a non-empty string.
std::vector<std::string> completeTypes(std::string contents) {
    std::vector<std::string> types;
    while (!contents.empty()) {
        types.push_back(firstCompleteType(contents));
        contents.erase(0, types.back().size());
    }
    return types;
}

// Strips the brackets of a struct or dictionary entry, so "{sv}" becomes "sv". The signature must
// have at least two characters.
std::string inner(const std::string& signature) {
    return signature.substr(1, signature.size() - 2);
}

}  // namespace

// Returns the leading complete type: for "a{sv}s" the 'a' recurses, the braces are matched, and
// "a{sv}" comes back. An empty signature gives an empty result.
std::string firstCompleteType(const std::string& signature) {
    if (signature.empty()) {
        return {};
    }
    const char c = signature[0];
    if (c == 'a') {
        return "a" + firstCompleteType(signature.substr(1));
    }
    if (c == '(' || c == '{') {
        const char close = c == '(' ? ')' : '}';
        int depth = 0;
        for (std::size_t i = 0; i < signature.size(); ++i) {
            // Counting one kind of bracket is enough, because in a well-formed signature the other
            // kind is balanced inside it. In "(a{s(ii)})u" the depth goes 1, 2, 1, 0 and stops
            // before the 'u'. If the bracket never closes, the whole rest is returned.
            if (signature[i] == c) {
                ++depth;
            } else if (signature[i] == close && --depth == 0) {
                return signature.substr(0, i + 1);
            }
        }
        return signature;
    }
    return signature.substr(0, 1);
}

const std::vector<std::string>& DBusBuilder::bluezInterfaces() {
    return kInterfaces;
}

// Each nested type is built with a smaller depth, which bounds the recursion. At depth 0 the
// container choices 12 to 16 wrap to indexes 0 to 4, so the result is still one basic code.
std::string DBusBuilder::type(int depth) {
    const int choice = input_.ConsumeIntegralInRange(0, 16);
    if (choice < 12 || depth <= 0) {
        return std::string(1, kBasicTypes[choice % 12]);
    }
    switch (choice) {
        case 12:
        case 13:
            return "v";
        case 14:
            return "a" + type(depth - 1);
        case 15: {
            std::string fields = "(";
            const int n = input_.ConsumeIntegralInRange(1, 3);
            for (int i = 0; i < n; ++i) {
                fields += type(depth - 1);
            }
            return fields + ")";
        }
        default:
            // A dictionary key has to be a basic type in D-Bus, so it is picked straight from the
            // list, while the value may be any type.
            return std::string("a{") + kBasicTypes[input_.ConsumeIntegralInRange(0, 11)] +
                   type(depth - 1) + "}";
    }
}

// Takes one node from the budget and returns false once it is used up. The loops that add optional
// children stop on false, which bounds the tree however large a count was drawn.
bool DBusBuilder::spend() {
    if (budget_ == 0) {
        return false;
    }
    --budget_;
    return true;
}

// Mostly small sizes: a byte below 224 gives 0 to 5, 224 to 247 is used as it is, and 248 to 255
// asks for 1000 to 70000. The callers cut this down by their budgets. With the input used up the
// byte is 0, and so is the count.
std::size_t DBusBuilder::count() {
    const auto choice = input_.ConsumeIntegral<std::uint8_t>();
    if (choice < 224) {
        return choice % 6;
    }
    if (choice < 248) {
        return choice;
    }
    // A huge array.
    return input_.ConsumeIntegralInRange<std::size_t>(1000, 70000);
}

std::string DBusBuilder::text() {
    if (input_.ConsumeBool()) {
        switch (input_.ConsumeIntegralInRange(0, 3)) {
            case 0:
                return pick(input_, kUuids);
            case 1:
                return pick(input_, kInterfaces);
            case 2:
                return pick(input_, kFlags);
            default:
                return pick(input_, kPaths);
        }
    }
    std::string text = input_.ConsumeRandomLengthString(32);
    // D-Bus strings cannot hold a zero byte, and append passes c_str(), which would cut the text
    // there while the expected value kept the rest.
    std::erase(text, '\0');
    if (!platform::Text::isValidUtf8(text)) {
        // D-Bus strings must be valid UTF-8. Replacing the bytes from 0x80 up leaves plain ASCII,
        // which is valid.
        for (char& c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                c = '?';
            }
        }
    }
    return text;
}

std::string DBusBuilder::objectPath() {
    std::string path = pick(input_, kPaths);
    if (input_.ConsumeIntegralInRange(0, 3) == 0) {
        std::string segment = input_.ConsumeRandomLengthString(12);
        // An object path segment may hold only ASCII letters, digits and underscores, and may not
        // be empty. If filtering leaves nothing, the listed path is used unchanged.
        std::erase_if(segment, [](char c) {
            return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '_');
        });
        if (!segment.empty()) {
            // The root already ends in a slash, so it is dropped first: "/" with "x" gives "/x",
            // not "//x".
            path = (path == "/" ? "" : path) + "/" + segment;
        }
    }
    return path;
}

// Makes a leaf node. The integer types share one unsigned 64-bit field, doubles go in real, and
// strings, paths and signatures in text.
DBusNode DBusBuilder::basic(char code) {
    DBusNode node;
    node.signature = std::string(1, code);
    switch (code) {
        case 'y':
            node.integer = input_.ConsumeIntegral<std::uint8_t>();
            break;
        case 'b':
            node.integer = input_.ConsumeBool() ? 1 : 0;
            break;
        case 'n':
            // Sign-extended to 64 bits, so that append can narrow it to 16 bits and expectedValue
            // can read it as a signed 64-bit number, both giving the same value. For example, -1
            // is stored with all 64 bits set.
            node.integer = static_cast<std::uint64_t>(
                static_cast<std::int64_t>(input_.ConsumeIntegral<std::int16_t>()));
            break;
        case 'q':
            node.integer = input_.ConsumeIntegral<std::uint16_t>();
            break;
        case 'i':
            node.integer = static_cast<std::uint64_t>(
                static_cast<std::int64_t>(input_.ConsumeIntegral<std::int32_t>()));
            break;
        case 'u':
            node.integer = input_.ConsumeIntegral<std::uint32_t>();
            break;
        case 'x':
            node.integer = static_cast<std::uint64_t>(input_.ConsumeIntegral<std::int64_t>());
            break;
        case 't':
            node.integer = input_.ConsumeIntegral<std::uint64_t>();
            break;
        case 'd':
            node.real = input_.ConsumeFloatingPoint<double>();
            break;
        case 'o':
            node.text = objectPath();
            break;
        case 'g': {
            // Zero or more complete types in a row make a valid signature. At depth 2 one type is
            // at most 17 characters, as in a struct of three five-character structs, so three give
            // 51, well under D-Bus's limit of 255.
            const int n = input_.ConsumeIntegralInRange(0, 3);
            for (int i = 0; i < n; ++i) {
                node.text += type(2);
            }
            break;
        }
        default:
            node.text = text();
            break;
    }
    return node;
}

// Builds a node for one complete, non-empty signature. The result of spend is ignored on purpose
// here: a struct needs all its fields and a variant its content, so a value is returned even with
// the budget empty. Limiting the number of children is left to the loops.
DBusNode DBusBuilder::value(const std::string& signature) {
    spend();
    const char c = signature[0];
    if (isBasic(c)) {
        return basic(c);
    }
    DBusNode node;
    node.signature = signature;
    if (c == 'v') {
        // Now and then a chain of variants, one inside the other.
        int chain = input_.ConsumeIntegralInRange(0, 15) == 0
                        ? input_.ConsumeIntegralInRange(1, kLongestVariantChain)
                        : 0;
        DBusNode* at = &node;
        // Walks down while building. The pointer stays valid because each step adds to the new
        // child's own list and the parent's list is not touched again.
        for (; chain > 0 && spend(); --chain) {
            at->children.push_back(DBusNode{.signature = "v"});
            at = &at->children.back();
        }
        // The innermost variant gets the real content, whether or not a chain was made, since a
        // variant must hold exactly one value.
        at->children.push_back(value(type(2)));
        return node;
    }
    if (c == 'a') {
        const std::string element = signature.substr(1);
        std::size_t n = count();
        if (element == "y") {
            // Byte arrays are charged to their own budget, not one node per byte. When it is empty
            // the array is too.
            n = std::min(n, byteBudget_);
            byteBudget_ -= n;
            node.bytes = input_.ConsumeBytes<std::uint8_t>(n);
            // ConsumeBytes returns fewer bytes when the input runs short. Padding brings the array
            // back to n, so a short input can still produce a large one.
            node.bytes.resize(n, 0xA5);
            return node;
        }
        // An element costs two nodes, one here and one inside value.
        for (std::size_t i = 0; i < n && spend(); ++i) {
            node.children.push_back(value(element));
        }
        return node;
    }
    // A struct's fields, or a dictionary entry's key and value.
    for (const auto& field : completeTypes(inner(signature))) {
        // Fields follow signature order, so for "{sv}" child 0 is the key and child 1 the value,
        // the layout the expected functions index by.
        node.children.push_back(value(field));
    }
    return node;
}

// The entry type is the dictionary's signature without its 'a': "a{sv}" gives "{sv}". Key and
// value must match that type, as nothing here checks them.
void DBusBuilder::addEntry(DBusNode& dictionary, DBusNode key, DBusNode value) {
    DBusNode entry{.signature = dictionary.signature.substr(1)};
    entry.children.reserve(2);
    entry.children.push_back(std::move(key));
    entry.children.push_back(std::move(value));
    dictionary.children.push_back(std::move(entry));
}

// Returns a variant node for one property. A property listed in kProperties usually gets its
// listed type, so that readers get past their type checks, and an unlisted one gets any type.
DBusNode DBusBuilder::variant(const std::string& interface, const std::string& property) {
    const std::string* usual = nullptr;
    if (const auto known = kProperties.find(interface); known != kProperties.end()) {
        if (const auto it = known->second.find(property); it != known->second.end()) {
            usual = &it->second;
        }
    }
    // One time in four a known property also gets an arbitrary value, which may have the wrong
    // type.
    if (!usual || input_.ConsumeIntegralInRange(0, 3) == 0) {
        // Any value, of any type.
        return value("v");
    }
    DBusNode content;
    if (property == "UUID") {
        content = DBusNode{.signature = "s",
                           .text = input_.ConsumeBool() ? pick(input_, kUuids) : text()};
    } else if (property == "UUIDs" || property == "Flags") {
        content.signature = "as";
        const std::size_t n = count();
        for (std::size_t i = 0; i < n && spend(); ++i) {
            content.children.push_back(DBusNode{
                .signature = "s",
                .text = input_.ConsumeBool() ? pick(input_, property == "Flags" ? kFlags : kUuids)
                                             : text()});
        }
    } else if (property == "Adapter" && input_.ConsumeBool()) {
        // The first adapter is favoured here. Otherwise the path comes from objectPath by way of
        // value.
        content = DBusNode{.signature = "o", .text = "/org/bluez/hci0"};
    } else {
        content = value(*usual);
    }
    DBusNode node{.signature = "v"};
    node.children.push_back(std::move(content));
    return node;
}

// Builds an "a{sv}" dictionary for the interface. The same name can be drawn more than once, so
// keys may repeat.
DBusNode DBusBuilder::properties(const std::string& interface) {
    DBusNode dictionary{.signature = "a{sv}"};
    const std::size_t n = count();
    const auto known = kProperties.find(interface);
    for (std::size_t i = 0; i < n && spend(); ++i) {
        std::string name;
        // Seven times in eight the name is one the interface really has. An interface without an
        // entry in kProperties gets free text instead.
        if (known != kProperties.end() && input_.ConsumeIntegralInRange(0, 7) != 0) {
            auto it = known->second.begin();
            std::advance(it,
                         input_.ConsumeIntegralInRange<std::size_t>(0, known->second.size() - 1));
            name = it->first;
        } else {
            name = text();
        }
        DBusNode value = variant(interface, name);
        addEntry(dictionary, DBusNode{.signature = "s", .text = name}, std::move(value));
    }
    return dictionary;
}

DBusNode DBusBuilder::interfaces() {
    DBusNode dictionary{.signature = "a{sa{sv}}"};
    const std::size_t n = count();
    for (std::size_t i = 0; i < n && spend(); ++i) {
        // The name is drawn before its properties because it decides which property names and
        // types they use.
        const std::string name =
            input_.ConsumeIntegralInRange(0, 7) != 0 ? pick(input_, kInterfaces) : text();
        DBusNode value = properties(name);
        addEntry(dictionary, DBusNode{.signature = "s", .text = name}, std::move(value));
    }
    return dictionary;
}

DBusNode DBusBuilder::objects() {
    DBusNode dictionary{.signature = "a{oa{sa{sv}}}"};
    const std::size_t n = count();
    for (std::size_t i = 0; i < n && spend(); ++i) {
        // Built in its own statement so that the path always takes its input before the interfaces
        // do. C++ leaves the order of evaluating call arguments open.
        DBusNode key{.signature = "o", .text = objectPath()};
        addEntry(dictionary, std::move(key), interfaces());
    }
    return dictionary;
}

DBusNode DBusBuilder::interfaceNames() {
    DBusNode node{.signature = "as"};
    const std::size_t n = count();
    for (std::size_t i = 0; i < n && spend(); ++i) {
        node.children.push_back(DBusNode{
            .signature = "s",
            .text = input_.ConsumeIntegralInRange(0, 7) != 0 ? pick(input_, kInterfaces) : text()});
    }
    return node;
}

// Writes a node and its children depth first and stops at the first sd-bus error. On failure the
// containers already opened stay open, so the message is incomplete.
bool DBusBuilder::append(sd_bus_message* message, const DBusNode& node) {
    const std::string& s = node.signature;
    // sd-bus reads the value through a pointer whose width follows the type code, so each case
    // must cast to exactly the matching C type. A boolean is read as an int, not as a bool.
    const auto basicAppend = [&](auto value) {
        return sd_bus_message_append_basic(message, s[0], &value) >= 0;
    };
    switch (s[0]) {
        case 'y':
            return basicAppend(static_cast<std::uint8_t>(node.integer));
        case 'b':
            return basicAppend(static_cast<int>(node.integer != 0));
        case 'n':
            return basicAppend(static_cast<std::int16_t>(node.integer));
        case 'q':
            return basicAppend(static_cast<std::uint16_t>(node.integer));
        case 'i':
            return basicAppend(static_cast<std::int32_t>(node.integer));
        case 'u':
            return basicAppend(static_cast<std::uint32_t>(node.integer));
        case 'x':
            return basicAppend(static_cast<std::int64_t>(node.integer));
        case 't':
            return basicAppend(node.integer);
        case 'd':
            return basicAppend(node.real);
        case 's':
        case 'o':
        case 'g':
            return sd_bus_message_append_basic(message, s[0], node.text.c_str()) >= 0;
        default:
            break;
    }
    // A byte array keeps its data in bytes and has no children, so the general path below would
    // write it as empty.
    if (s == "ay") {
        return sd_bus_message_append_array(message, 'y', node.bytes.data(), node.bytes.size()) >= 0;
    }
    // sd-bus names a struct 'r' and a dictionary entry 'e' when opening a container, while the
    // brackets appear in signatures.
    const char container = s[0] == '(' ? 'r' : s[0] == '{' ? 'e' : s[0];
    // A variant declares the type of its single child, and at throws if there is none. An array
    // takes its element type from its own signature, so an empty one is still typed.
    const std::string contents = s[0] == 'v'   ? node.children.at(0).signature
                                 : s[0] == 'a' ? s.substr(1)
                                               : inner(s);
    if (sd_bus_message_open_container(message, container, contents.c_str()) < 0) {
        return false;
    }
    for (const auto& child : node.children) {
        if (!append(message, child)) {
            return false;
        }
    }
    return sd_bus_message_close_container(message) >= 0;
}

// Counts nested containers, with a basic value as 0 and an empty array as 1. An "a{sv}" holding
// one string counts 3: the variant, the entry and the array.
std::size_t DBusBuilder::depth(const DBusNode& node) {
    if (isBasic(node.signature[0])) {
        return 0;
    }
    std::size_t deepest = 0;
    for (const auto& child : node.children) {
        deepest = std::max(deepest, depth(child));
    }
    return deepest + 1;
}

// Gives the plain value for the content of a variant node. Variants inside variants are unwrapped
// until another type is reached.
DBusValue DBusBuilder::expectedValue(const DBusNode& variant) {
    const DBusNode& content = variant.children.at(0);
    const std::string& s = content.signature;
    if (s == "v") {
        return expectedValue(content);
    }
    if (s == "b") {
        return content.integer != 0;
    }
    if (s.size() == 1 && std::strchr("ynqiuxt", s[0])) {
        // Every integer type is widened to a signed 64-bit number, so a 't' above the signed
        // maximum turns negative: 2^64 - 1 becomes -1.
        return static_cast<std::int64_t>(content.integer);
    }
    if (s == "s" || s == "o" || s == "g") {
        return content.text;
    }
    if (s == "as" || s == "ao") {
        std::vector<std::string> texts;
        for (const auto& child : content.children) {
            texts.push_back(child.text);
        }
        return texts;
    }
    if (s == "ay") {
        return content.bytes;
    }
    // Doubles, structs, dictionaries and the remaining array types have no plain form here and
    // come out as the empty alternative, even for listed properties such as ManufacturerData.
    return std::monostate{};
}

DBusProperties DBusBuilder::expectedProperties(const DBusNode& dictionary) {
    DBusProperties properties;
    for (const auto& entry : dictionary.children) {
        // Plain assignment, so when a key repeats the last entry wins.
        properties[entry.children.at(0).text] = expectedValue(entry.children.at(1));
    }
    return properties;
}

DBusInterfaces DBusBuilder::expectedInterfaces(const DBusNode& dictionary) {
    DBusInterfaces interfaces;
    for (const auto& entry : dictionary.children) {
        interfaces[entry.children.at(0).text] = expectedProperties(entry.children.at(1));
    }
    return interfaces;
}

std::map<std::string, DBusInterfaces> DBusBuilder::expectedObjects(const DBusNode& dictionary) {
    std::map<std::string, DBusInterfaces> objects;
    for (const auto& entry : dictionary.children) {
        // A repeated path replaces the earlier interfaces as a whole and does not merge them:
        // Device1 first and Adapter1 later leaves just Adapter1.
        objects[entry.children.at(0).text] = expectedInterfaces(entry.children.at(1));
    }
    return objects;
}

}  // namespace morvane::fuzz
