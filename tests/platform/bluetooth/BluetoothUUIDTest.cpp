/*
 * Checks that a BluetoothUUID made from four digits, eight digits or the full dashed form compares
 * by value, prints in one normal form and refuses other text. The tests are tables or plain checks
 * with no state between them.
 */
#include "morvane/platform/bluetooth/BluetoothUUID.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace morvane::platform {
namespace {

TEST(BluetoothUUIDTest, ShortAndLongFormsOfOneValueCompareEqual) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // A short form stands for the leading digits of 0000xxxx-0000-1000-8000-00805F9B34FB, so FFE0
    // is padded to 0000FFE0 before that tail. A long UUID equals a short one only when the whole
    // tail matches, and letter case never counts.
    const Case cases[] = {
        {"FFE0", "0000FFE0-0000-1000-8000-00805F9B34FB", true},
        {"ffe0", "0000FFE0-0000-1000-8000-00805f9b34fb", true},
        {"0000FFE0", "FFE0", true},
        {"12345678", "12345678-0000-1000-8000-00805F9B34FB", true},
        {"49535343-FE7D-4AE5-8FA9-9FAFD205E455", "49535343-fe7d-4ae5-8fa9-9fafd205e455", true},
        {"FFE0", "FFE1", false},
        // Same low bits, not on the base UUID.
        {"FFE0", "0000FFE0-0000-1000-8000-00805F9B34FC", false},
        {"49535343-FE7D-4AE5-8FA9-9FAFD205E455", "49535343-8841-43F4-A8D4-ECBE34729BB3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BluetoothUUID(c.a) == BluetoothUUID(c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(BluetoothUUIDTest, TextIsTheShortestFormInUpperCase) {
    EXPECT_EQ(BluetoothUUID("0000ffe0-0000-1000-8000-00805f9b34fb").uuidString(), "FFE0");
    EXPECT_EQ(BluetoothUUID("2902").uuidString(), "2902");
    EXPECT_EQ(BluetoothUUID("1234abcd").uuidString(), "1234ABCD");
    EXPECT_EQ(BluetoothUUID("49535343-1e4d-4bd9-ba61-23c647249616").uuidString(),
              "49535343-1E4D-4BD9-BA61-23C647249616");
    // uuidString() drops the base tail where it can; fullString() keeps all 36 characters even for
    // a UUID made from four digits.
    EXPECT_EQ(BluetoothUUID("FFE0").fullString(), "0000FFE0-0000-1000-8000-00805F9B34FB");
}

TEST(BluetoothUUIDTest, OtherTextIsRefused) {
    // Wrong lengths, a non-hex digit, a misplaced separator, missing dashes and outer spaces:
    // nothing is trimmed or repaired. Both ways in must agree, parse() with an empty result and
    // the constructor with an exception.
    for (const std::string text :
         {"", "FFE", "FFE00", "GGGG", "0000FFE0-0000-1000-8000-00805F9B34F",
          "0000FFE0-0000-1000-8000_00805F9B34FB", "0000FFE000001000800000805F9B34FB", " FFE0",
          "FFE0 "}) {
        EXPECT_FALSE(BluetoothUUID::parse(text).has_value()) << '"' << text << '"';
        EXPECT_THROW(BluetoothUUID{text}, std::invalid_argument) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace morvane::platform
