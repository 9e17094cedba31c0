// Bluetooth UUID texts as BlueZ and the host hand them over, on any text:
// - the text is accepted exactly in the three forms (4 or 8 hexadecimal
//   digits, or 8-4-4-4-12 with hyphens), read here independently, and the
//   throwing constructor agrees with parse;
// - an accepted text's 128-bit form is the text's digits, upper-cased, on
//   the Bluetooth base UUID for the short forms;
// - its canonical (shortest) form and its 128-bit form parse to the same
//   UUID, and so does every value of 16 bytes (the first bytes of the input).

#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "morvane/platform/bluetooth/BluetoothUUID.h"

namespace {

using morvane::fuzz::expect;
using morvane::platform::BluetoothUUID;

constexpr std::string_view kBaseTail = "-0000-1000-8000-00805F9B34FB";

bool isHexDigit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// The 128-bit text that `text` names, upper-cased; empty when it is in no
// accepted form.
std::string expectedFullForm(std::string_view text) {
    const auto allHex = [](std::string_view part) {
        for (const char c : part) {
            if (!isHexDigit(c)) {
                return false;
            }
        }
        return true;
    };
    if (text.size() == 4 && allHex(text)) {
        return "0000" + upper(text) + std::string(kBaseTail);
    }
    if (text.size() == 8 && allHex(text)) {
        return upper(text) + std::string(kBaseTail);
    }
    if (text.size() != 36) {
        return {};
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHexDigit(text[i])) {
            return {};
        }
    }
    return upper(text);
}

void checkCanonicalForms(const BluetoothUUID& uuid) {
    const std::string full = uuid.fullString();
    const std::string shortest = uuid.uuidString();
    expect(full.size() == 36 && expectedFullForm(full) == full,
           "the 128-bit form is upper-case 8-4-4-4-12");
    const bool onBase = full.substr(8) == kBaseTail;
    const std::size_t shortSize = !onBase ? 36 : full.starts_with("0000") ? 4 : 8;
    expect(shortest.size() == shortSize, "the canonical form is the shortest that names it");
    expect(shortest == (shortSize == 4 ? full.substr(4, 4) : full.substr(0, shortSize)),
           "the canonical form is the 128-bit form's digits of the value");
    const auto fromShortest = BluetoothUUID::parse(shortest);
    expect(fromShortest && *fromShortest == uuid, "the canonical form parses to the same UUID");
    const auto fromFull = BluetoothUUID::parse(full);
    expect(fromFull && *fromFull == uuid, "the 128-bit form parses to the same UUID");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto parsed = BluetoothUUID::parse(text);
    const std::string expected = expectedFullForm(text);
    expect(parsed.has_value() == !expected.empty(), "exactly the three forms are accepted");
    bool thrown = false;
    try {
        (void)BluetoothUUID(text);
    } catch (const std::invalid_argument&) {
        thrown = true;
    }
    expect(thrown == !parsed.has_value(), "the constructor throws exactly for refused texts");
    if (parsed) {
        expect(parsed->fullString() == expected, "the text's digits make the 128-bit value");
        checkCanonicalForms(*parsed);
    }

    if (size >= 16) {
        BluetoothUUID::Bytes128 bytes{};
        std::memcpy(bytes.data(), data, bytes.size());
        const BluetoothUUID fromBytes(bytes);
        expect(fromBytes.bytes() == bytes, "the value keeps its bytes");
        checkCanonicalForms(fromBytes);
    }
    return 0;
}
