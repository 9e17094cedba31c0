// udev's escaped property values (ID_VENDOR_ENC), as the udev accessory
// source reads a plugged pinpad's manufacturer:
// - any input, taken as bytes, escaped as udev escapes (every byte outside
//   its plain set as "\xNN", the backslash included; the digits' case
//   chosen by the input) decodes to the very bytes;
// - any input, taken as an escaped text, decodes as an independent reading
//   of the "\xNN" escapes does.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "morvane/platform/accessory/UdevValue.h"

namespace {

using morvane::fuzz::expect;
using morvane::platform::UdevValue;

// What udev writes unchanged (its encoding of device names and properties;
// valid UTF-8 sequences are escaped here too, which udev may leave: both
// forms must decode to the bytes).
bool isPlain(unsigned char c) {
    return std::isalnum(c) || std::strchr("#+-.:=@_", c) != nullptr;
}

std::string escaped(std::string_view bytes, bool upperDigits) {
    std::string text;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u != 0 && isPlain(u)) {
            text.push_back(c);
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, upperDigits ? "\\x%02X" : "\\x%02x", u);
            text += escape;
        }
    }
    return text;
}

std::string referenceDecode(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const auto escape = text.find("\\x", at);
        if (escape == std::string_view::npos || escape + 4 > text.size()) {
            out.append(text.substr(at));
            return out;
        }
        out.append(text.substr(at, escape - at));
        const std::string digits(text.substr(escape + 2, 2));
        if (std::isxdigit(static_cast<unsigned char>(digits[0])) &&
            std::isxdigit(static_cast<unsigned char>(digits[1]))) {
            out.push_back(static_cast<char>(std::strtol(digits.c_str(), nullptr, 16)));
            at = escape + 4;
        } else {
            // Not an escape: the backslash stands for itself, and what
            // follows is read again.
            out.push_back('\\');
            at = escape + 1;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const bool upperDigits = size > 0 && (data[0] & 1) != 0;

    const std::string text = escaped(input, upperDigits);
    expect(UdevValue::decode(text) == input, "an escaped value decodes to its bytes");
    expect(UdevValue::decode(input) == referenceDecode(input),
           "every \\xNN escape and only those are decoded");
    return 0;
}
