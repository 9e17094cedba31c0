#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "morvane/platform/core/Bytes.h"

namespace morvane {

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final
// XOR), the checksum of every pinpad frame. Stateless; table-driven.
class CRC16 {
  public:
    // The CRC of `data`, 0 to 0xFFFF.
    int calculate(std::span<const std::uint8_t> data) const;
    // The two wire bytes of a CRC: high byte, then low byte.
    Bytes crcToBytes(int crc) const;
    // The big-endian value of bytes[count-2] and bytes[count-1]; 0 when count
    // is below 2 or beyond the data.
    int crcFromBytes(std::span<const std::uint8_t> bytes, std::size_t count) const;
};

}  // namespace morvane
