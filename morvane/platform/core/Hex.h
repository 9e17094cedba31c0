#pragma once

namespace morvane::platform {

// Hexadecimal digits, as URLs, Bluetooth UUIDs and udev's escaped values
// spell them. Internal to the kit.
class Hex {
  public:
    // The value of one digit (either case); -1 for any other character.
    static constexpr int digitValue(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }
};

}  // namespace morvane::platform
