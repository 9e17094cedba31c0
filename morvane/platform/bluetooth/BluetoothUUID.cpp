/*
 * Turns text of 4, 8 or 36 characters into the 16 bytes of a UUID, most significant byte first,
 * and back into upper-case text. The length alone picks the form, and parsing starts from a copy
 * of the base UUID, so a short form only overwrites the first four bytes. The throwing constructor
 * goes through parse, and uuidString finds the short form again by comparing the last twelve bytes
 * with the base.
 */
#include "morvane/platform/bluetooth/BluetoothUUID.h"

#include <stdexcept>

#include "morvane/platform/core/Hex.h"

namespace morvane::platform {

namespace {

// 00000000-0000-1000-8000-00805F9B34FB
constexpr BluetoothUUID::Bytes128 kBase = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                           0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Reads `count` bytes of hex digits from `text` into `out`; false on any
// other character.
bool readHex(std::string_view text, std::uint8_t* out, std::size_t count) {
    if (text.size() != count * 2) {
        return false;
    }
    // For "FFE0" and a count of 2, the first round gives 15 * 16 + 15 = 0xFF and the second 14 *
    // 16 + 0 = 0xE0. On a bad digit the bytes before it are already written, so callers drop the
    // array.
    for (std::size_t i = 0; i < count; ++i) {
        const int high = Hex::digitValue(text[2 * i]);
        const int low = Hex::digitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

bool onBase(const BluetoothUUID::Bytes128& bytes) {
    // Bytes 0 to 3 hold the short value and may differ from the base.
    for (std::size_t i = 4; i < bytes.size(); ++i) {
        if (bytes[i] != kBase[i]) {
            return false;
        }
    }
    return true;
}

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace

std::optional<BluetoothUUID> BluetoothUUID::parse(std::string_view text) {
    Bytes128 bytes = kBase;
    if (text.size() == 4) {
        bytes[0] = 0;
        bytes[1] = 0;
        if (!readHex(text, bytes.data() + 2, 2)) {
            return std::nullopt;
        }
        return BluetoothUUID(bytes);
    }
    if (text.size() == 8) {
        if (!readHex(text, bytes.data(), 4)) {
            return std::nullopt;
        }
        return BluetoothUUID(bytes);
    }
    // 8-4-4-4-12
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
        text[23] != '-') {
        return std::nullopt;
    }
    // Text offsets 0, 9, 14, 19 and 24 step over the hyphens; the five groups fill all 16 bytes,
    // so nothing of the base remains.
    if (!readHex(text.substr(0, 8), bytes.data(), 4) ||
        !readHex(text.substr(9, 4), bytes.data() + 4, 2) ||
        !readHex(text.substr(14, 4), bytes.data() + 6, 2) ||
        !readHex(text.substr(19, 4), bytes.data() + 8, 2) ||
        !readHex(text.substr(24, 12), bytes.data() + 10, 6)) {
        return std::nullopt;
    }
    return BluetoothUUID(bytes);
}

BluetoothUUID::BluetoothUUID(std::string_view text) {
    const auto parsed = parse(text);
    if (!parsed) {
        throw std::invalid_argument("not a Bluetooth UUID: " + std::string(text));
    }
    bytes_ = parsed->bytes_;
}

std::string BluetoothUUID::uuidString() const {
    if (onBase(bytes_)) {
        if (bytes_[0] == 0 && bytes_[1] == 0) {
            return hex(bytes_.data() + 2, 2);
        }
        return hex(bytes_.data(), 4);
    }
    return fullString();
}

std::string BluetoothUUID::fullString() const {
    const auto* b = bytes_.data();
    return hex(b, 4) + "-" + hex(b + 4, 2) + "-" + hex(b + 6, 2) + "-" + hex(b + 8, 2) + "-" +
           hex(b + 10, 6);
}

}  // namespace morvane::platform
