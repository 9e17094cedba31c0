/*
 * Computes a 16-bit CRC with polynomial 0x1021, high bit first from a start value of 0, with one
 * table lookup per byte, and converts it to and from two bytes, high byte first.
 */
#include "terminal/CRC16.h"

#include <array>

namespace morvane {

namespace {

constexpr std::array<std::uint16_t, 256> makeTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            // Entry 1 starts as 0x0100 and reaches 0x8000 after seven shifts; the eighth drops
            // that bit and leaves 0x1021.
            crc = (crc & 0x8000u) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021u)
                                  : static_cast<std::uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr auto kTable = makeTable();

}  // namespace

int CRC16::calculate(std::span<const std::uint8_t> data) const {
    std::uint16_t crc = 0;
    for (std::uint8_t b : data) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ kTable[((crc >> 8) ^ b) & 0xFFu]);
    }
    return crc;
}

Bytes CRC16::crcToBytes(int crc) const {
    return Bytes{static_cast<std::uint8_t>((crc >> 8) & 0xFF),
                 static_cast<std::uint8_t>(crc & 0xFF)};
}

int CRC16::crcFromBytes(std::span<const std::uint8_t> bytes, std::size_t count) const {
    // `count` includes the two CRC bytes, so 0x12, 0x34 at its end give 0x1234.
    if (count < 2 || count > bytes.size()) {
        return 0;
    }
    return bytes[count - 2] * 256 + bytes[count - 1];
}

}  // namespace morvane
