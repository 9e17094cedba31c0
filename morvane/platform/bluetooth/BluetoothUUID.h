#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "morvane/Export.h"

namespace morvane::platform {

// The identifier of a Bluetooth LE service, characteristic or descriptor. It
// is made from text in one of three forms: 16 bits ("FFE0"), 32 bits
// ("0000FFE0") or 128 bits ("0000FFE0-0000-1000-8000-00805F9B34FB"), in upper
// or lower case. The short forms stand for the 128-bit value on the Bluetooth
// base UUID, so "FFE0" == "0000FFE0-0000-1000-8000-00805F9B34FB". A plain
// value: const members may be called from several threads at once.
class MORVANE_EXPORT BluetoothUUID {
  public:
    using Bytes128 = std::array<std::uint8_t, 16>;

    // Throws std::invalid_argument for any other text.
    explicit BluetoothUUID(std::string_view text);
    explicit BluetoothUUID(const Bytes128& bytes) : bytes_(bytes) {}

    // None for text in no accepted form.
    static std::optional<BluetoothUUID> parse(std::string_view text);

    // The shortest form that names the value, in upper case: 4 hex digits for
    // a 16-bit value on the base UUID, 8 for a 32-bit one, else the 128-bit
    // form with its hyphens.
    std::string uuidString() const;
    // The 128-bit form, upper case.
    std::string fullString() const;
    const Bytes128& bytes() const { return bytes_; }

    friend bool operator==(const BluetoothUUID&, const BluetoothUUID&) = default;
    friend auto operator<=>(const BluetoothUUID&, const BluetoothUUID&) = default;

  private:
    Bytes128 bytes_{};
};

}  // namespace morvane::platform
