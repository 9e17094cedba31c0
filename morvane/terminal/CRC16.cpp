#include "morvane/terminal/CRC16.h"

#include <array>

namespace morvane {

namespace {

// Slicing by eight: kTables[k][b] is the CRC (from 0) of the byte b followed
// by k zero bytes, so eight bytes are folded in with eight table reads and no
// dependency between them. kTables[0] is the classic byte-at-a-time table.
using Table = std::array<std::uint16_t, 256>;

constexpr std::array<Table, 8> makeTables() {
    std::array<Table, 8> tables{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000u) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021u)
                                  : static_cast<std::uint16_t>(crc << 1);
        }
        tables[0][i] = crc;
    }
    for (std::size_t k = 1; k < tables.size(); ++k) {
        for (unsigned i = 0; i < 256; ++i) {
            const std::uint16_t previous = tables[k - 1][i];
            tables[k][i] =
                static_cast<std::uint16_t>((previous << 8) ^ tables[0][(previous >> 8) & 0xFFu]);
        }
    }
    return tables;
}

constexpr auto kTables = makeTables();

}  // namespace

int CRC16::calculate(std::span<const std::uint8_t> data) const {
    std::uint16_t crc = 0;
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left >= 8) {
        // The register enters the block as the first two bytes.
        crc = static_cast<std::uint16_t>(kTables[7][p[0] ^ (crc >> 8)] ^
                                         kTables[6][p[1] ^ (crc & 0xFFu)] ^ kTables[5][p[2]] ^
                                         kTables[4][p[3]] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^
                                         kTables[1][p[6]] ^ kTables[0][p[7]]);
        p += 8;
        left -= 8;
    }
    for (; left > 0; --left, ++p) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ kTables[0][((crc >> 8) ^ *p) & 0xFFu]);
    }
    return crc;
}

Bytes CRC16::crcToBytes(int crc) const {
    return Bytes{static_cast<std::uint8_t>((crc >> 8) & 0xFF),
                 static_cast<std::uint8_t>(crc & 0xFF)};
}

int CRC16::crcFromBytes(std::span<const std::uint8_t> bytes, std::size_t count) const {
    if (count < 2 || count > bytes.size()) {
        return 0;
    }
    return bytes[count - 2] * 256 + bytes[count - 1];
}

}  // namespace morvane
