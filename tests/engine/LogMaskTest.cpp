/*
 * Checks that LogMask reduces messages and replies to a code or status and a byte count, so that
 * their content stays out of the log.
 */
#include "morvane/engine/LogMask.h"

#include <gtest/gtest.h>

#include "morvane/engine/ServerMessages.h"

namespace morvane {
namespace {

TEST(LogMask, ShowsCodeAndLengthNeverTheContent) {
    struct Case {
        std::string message;
        std::string shown;
    };
    // A code is shown only when the first three bytes are plain letters here: "EN" is too short,
    // and the last two rows start with a non-ASCII and a zero byte. Lengths are bytes, so the
    // seven characters of "CONEXÃO" count as 8.
    const Case cases[] = {
        {"GCR00012345678901234", "GCR (20 bytes)"},
        {toString(*ServerMessages::cardLast4Digits("1234")), "ECL (11 bytes)"},
        {toString(*ServerMessages::withPendingFnc(0, "0001", toBytes("CHR"))), "FNC (18 bytes)"},
        {"END", "END (3 bytes)"},
        {"EN", "(2 bytes)"},
        {"", "(0 bytes)"},
        {"CONEXÃO", "CON (8 bytes)"},
        {"\xC3\x83"
         "BC",
         "(4 bytes)"},
        {std::string("\x00\x41\x42\x43", 4), "(4 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LogMask::message(c.message), c.shown) << c.message;
        EXPECT_EQ(LogMask::message(toBytes(c.message)), c.shown);
    }
}

TEST(LogMask, RepliesShowTheirStatusByte) {
    EXPECT_EQ(LogMask::reply(ServerMessages::statusReply(0)), "status 0 (1 bytes)");
    // A status that reads as a letter does not let data characters through.
    EXPECT_EQ(LogMask::reply(ServerMessages::statusReply(65, toBytes("BC4111"))),
              "status 65 (7 bytes)");
    EXPECT_EQ(LogMask::reply(ServerMessages::fncReply("0123")), "status 0 (7 bytes)");
    EXPECT_EQ(LogMask::reply(Bytes{}), "(0 bytes)");
}

}  // namespace
}  // namespace morvane
