/*
 * Checks the CRC used on pinpad frames, and the numeric codes of PP. The CRC starts at zero with
 * polynomial 0x1021, and its table form is compared with a bitwise reference kept in the test.
 * Conversions to and from bytes put the high byte first.
 */
#include "morvane/terminal/CRC16.h"

#include <gtest/gtest.h>

#include "morvane/terminal/PP.h"

namespace morvane {
namespace {

TEST(CRC16, KnownVectors) {
    const CRC16 crc;
    struct Case {
        std::string input;
        int expected;
    };
    const Case cases[] = {
        {"123456789", 0x31C3},
        {"", 0x0000},
        {"OPN\x17", 0xA8A9},
        {"abc", 0x9DD6},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crc.calculate(toBytes(c.input)), c.expected) << c.input;
    }
    EXPECT_EQ(crc.crcToBytes(0xA8A9), (Bytes{0xA8, 0xA9}));
}

// The table form folds eight bytes at a time: every length around the block
// size, and a long frame, must match the bit-by-bit definition.
TEST(CRC16, MatchesTheBitwiseDefinitionAtEveryLength) {
    const auto bitwise = [](const Bytes& data, std::size_t length) {
        std::uint16_t crc = 0;
        for (std::size_t i = 0; i < length; ++i) {
            crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
            for (int bit = 0; bit < 8; ++bit) {
                // A set top bit is about to be shifted out, so the polynomial is folded in;
                // otherwise the shift alone is enough.
                crc = (crc & 0x8000u) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021u)
                                      : static_cast<std::uint16_t>(crc << 1);
            }
        }
        return static_cast<int>(crc);
    };
    // 2055 bytes are 256 blocks of eight plus a tail of seven, the longest tail possible.
    Bytes data(2048 + 7);
    std::uint32_t seed = 12345;
    for (auto& b : data) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of this generator repeat quickly, so the byte comes from bits 16 to 23. The
        // fixed seed makes a failure repeatable.
        b = static_cast<std::uint8_t>(seed >> 16);
    }
    const CRC16 crc;
    for (std::size_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 2048, 2055}) {
        EXPECT_EQ(crc.calculate(std::span(data.data(), length)), bitwise(data, length)) << length;
    }
}

TEST(CRC16, ReadsTheReceivedCrcFromTheFirstCountBytes) {
    const CRC16 crc;
    const Bytes frame{0x4F, 0x50, 0x4E, 0x17, 0xA8, 0xA9};
    EXPECT_EQ(crc.crcFromBytes(frame, 6), 0xA8A9);
    // The CRC is the last two of the counted bytes: with 5 these are 0x17 and 0xA8. A count below
    // two or beyond the frame gives 0.
    EXPECT_EQ(crc.crcFromBytes(frame, 5), 0x17A8);
    EXPECT_EQ(crc.crcFromBytes(frame, 1), 0);
    EXPECT_EQ(crc.crcFromBytes(frame, 7), 0);
}

TEST(PP, RawValuesAndGaps) {
    EXPECT_EQ(rawValue(PP::PP_COMMTOUT), 34);
    EXPECT_EQ(rawValue(PP::PP_INTERR), 40);
    EXPECT_EQ(ppFromRawValue(34), PP::PP_COMMTOUT);
    EXPECT_EQ(ppFromRawValue(0), PP::PP_OK);
    EXPECT_EQ(ppFromRawValue(85), PP::PP_CTLSSAPPNAUT);
    for (int gap : {3, 24, 29, 35, 39, 45, 49, 53, 59, 77, 79, 86, 255}) {
        EXPECT_FALSE(ppFromRawValue(static_cast<std::uint8_t>(gap)).has_value()) << gap;
    }
    // The gaps above are only a sample: they would leave 75 of the values 0 to 85, while 59 are
    // expected, so the total guards the rest.
    int known = 0;
    for (int raw = 0; raw < 256; ++raw) {
        known += ppFromRawValue(static_cast<std::uint8_t>(raw)).has_value() ? 1 : 0;
    }
    EXPECT_EQ(known, 59);
}

}  // namespace
}  // namespace morvane
