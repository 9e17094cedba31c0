/*
 * Converts between bytes and Base64 text by packing three bytes into a 24-bit number and cutting
 * it into four six-bit values, or the reverse. Encoding indexes the alphabet directly, while
 * decoding uses a reverse table derived from that same alphabet at compile time.
 */
#include "morvane/platform/core/Base64.h"

#include <array>
#include <cstdint>

namespace morvane::platform {

namespace {

// A character's position is its six-bit value, so the order matters: "A" is 0, "a" is 26 and "0"
// is 52.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kInvalid = -1;

constexpr std::array<int, 256> makeValues() {
    std::array<int, 256> values{};
    // Zero is the value of "A", so characters outside the alphabet need a mark of their own.
    for (int& v : values) {
        v = kInvalid;
    }
    // Stops at 64 to leave out the string's terminating NUL, which stays invalid.
    for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    return values;
}

constexpr std::array<int, 256> kValues = makeValues();

int valueOf(char c) {
    // Where char is signed, a byte of 0x80 or more would give a negative index without the cast.
    return kValues[static_cast<unsigned char>(c)];
}

}  // namespace

std::string Base64::encode(std::string_view bytes) {
    std::string text;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byteAt = [&](std::size_t at) {
        // Going through uint8_t stops sign extension, which would set bits belonging to the
        // neighbouring bytes.
        return static_cast<std::uint32_t>(std::uint8_t(bytes[at]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" packs to 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
        const std::uint32_t v = byteAt(i) << 16 | byteAt(i + 1) << 8 | byteAt(i + 2);
        text.push_back(kAlphabet[v >> 18 & 0x3F]);
        text.push_back(kAlphabet[v >> 12 & 0x3F]);
        text.push_back(kAlphabet[v >> 6 & 0x3F]);
        text.push_back(kAlphabet[v & 0x3F]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero: "M" alone gives 0x4D0000, so 19 and 16, written "TQ==".
        const std::uint32_t v = byteAt(i) << 16 | (rest == 2 ? byteAt(i + 1) << 8 : 0);
        text.push_back(kAlphabet[v >> 18 & 0x3F]);
        text.push_back(kAlphabet[v >> 12 & 0x3F]);
        text.push_back(rest == 2 ? kAlphabet[v >> 6 & 0x3F] : '=');
        text.push_back('=');
    }
    return text;
}

std::optional<std::string> Base64::decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    // Empty text skips the loop and decodes to an empty string, not to none.
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // "=" may stand only in the last two places of the last group, and a
        // "=" in the third place needs one in the fourth.
        const int padding = !last                ? 0
                            : text[i + 2] == '=' ? (text[i + 3] == '=' ? 2 : -1)
                            : text[i + 3] == '=' ? 1
                                                 : 0;
        if (padding < 0) {
            return std::nullopt;
        }
        int values[4] = {0, 0, 0, 0};
        // Padded places keep the value 0. A "=" anywhere else is looked up like other characters
        // and fails, as it is not in the alphabet.
        for (int k = 0; k < 4 - padding; ++k) {
            values[k] = valueOf(text[i + static_cast<std::size_t>(k)]);
            if (values[k] == kInvalid) {
                return std::nullopt;
            }
        }
        const std::uint32_t v = static_cast<std::uint32_t>(values[0]) << 18 |
                                static_cast<std::uint32_t>(values[1]) << 12 |
                                static_cast<std::uint32_t>(values[2]) << 6 |
                                static_cast<std::uint32_t>(values[3]);
        // The bits a padded group does not use must be zero.
        if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0)) {
            // For example, "TR==" is refused: "R" is 17, which leaves 0x1000 in the low 16 bits.
            return std::nullopt;
        }
        bytes.push_back(static_cast<char>(v >> 16 & 0xFF));
        if (padding < 2) {
            bytes.push_back(static_cast<char>(v >> 8 & 0xFF));
        }
        if (padding < 1) {
            bytes.push_back(static_cast<char>(v & 0xFF));
        }
    }
    return bytes;
}

}  // namespace morvane::platform
