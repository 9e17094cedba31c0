// The message-format helpers of the dispatcher: numbers, JSON bodies counted
// in characters, server error texts, the approval rule and the FNC reply.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "morvane/engine/MessageHandler.h"

namespace morvane {
namespace {

TEST(MessageFormatTest, ToIntReadsSignedDecimalOnly) {
    struct Case {
        std::string text;
        std::optional<long long> value;
    };
    const Case cases[] = {
        {"005", 5},
        {"+12", 12},
        {"-3", -3},
        {"0", 0},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"ABC", std::nullopt},
        {"1e3", std::nullopt},
        {"٣", std::nullopt},  // a non-ASCII digit
        {"9223372036854775807", 9223372036854775807LL},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageHandler::toInt(c.text), c.value) << '"' << c.text << '"';
    }
}

TEST(MessageFormatTest, JsonBodyLengthCountsCharacters) {
    // 11 characters, 13 bytes in UTF-8.
    const std::string body = "{\"a\":\"çãx\"}";
    ASSERT_EQ(body.size(), 13u);
    EXPECT_TRUE(MessageHandler::parseJsonBody("CPS000011" + body, 3, 9).has_value());
    EXPECT_FALSE(MessageHandler::parseJsonBody("CPS000013" + body, 3, 9).has_value());
    // Characters after the body are ignored.
    EXPECT_TRUE(MessageHandler::parseJsonBody("CPS000011" + body + "trailing", 3, 9).has_value());
}

TEST(MessageFormatTest, JsonBodyFailures) {
    const char* unreadable[] = {
        "CPS000000{}",     // length 0: the empty text
        "CPS00000X{}",     // length not a number
        "CPS000005{abc}",  // not JSON
        "CPS000003abc",    // not JSON
        "CPS000099{}",     // longer than the rest: the whole message
        "CPS000002\"\"",   // a bare text at the top level
        "CPS-00002{}",     // a negative length: the empty text
        "CPS",             // no length field at all
    };
    for (const char* message : unreadable) {
        EXPECT_FALSE(MessageHandler::parseJsonBody(message, 3, 9).has_value()) << message;
    }
    const auto array = MessageHandler::parseJsonBody("FPF000002[]", 3, 9);
    ASSERT_TRUE(array.has_value());
    EXPECT_TRUE(array->is_array());
}

TEST(MessageFormatTest, ServerErrorMessage) {
    struct Case {
        nlohmann::json object;
        std::string text;
    };
    const Case cases[] = {
        {{{"error", {{"message", "Cartao recusado"}}}}, "Cartao recusado"},
        {{{"error", {{"Msg: ", "Saldo insuficiente"}}}}, "Saldo insuficiente"},
        {{{"error", {{"message", "first"}, {"Msg: ", "second"}}}}, "first"},
        {{{"error", {{"message", 5}, {"Msg: ", "second"}}}}, ""},
        {{{"error", {{"Msg: ", nullptr}}}}, ""},
        {{{"error", "flat text"}}, ""},
        {nlohmann::json::object(), ""},
        {nlohmann::json::array(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageHandler::getErrorMessage(c.object), c.text) << c.object.dump();
    }
}

TEST(MessageFormatTest, ApprovalRule) {
    struct Case {
        std::uint8_t result;
        std::optional<Bytes> output;
        bool hasReceipt;
        bool approved;
    };
    const Case cases[] = {
        {0, toBytes("0123"), true, true},   {0, toBytes("0"), true, true},
        {0, toBytes("1123"), true, false},  {0, Bytes{}, true, false},
        {0, std::nullopt, true, false},     {2, toBytes("0123"), true, false},
        {40, toBytes("0123"), true, false}, {0, toBytes("0123"), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageHandler::terminalResponseIsSuccess(c.result, c.output, c.hasReceipt),
                  c.approved)
            << int(c.result) << " " << (c.output ? toString(*c.output) : "none");
    }
}

TEST(MessageFormatTest, FncReplyIsZeroOutputAndBars) {
    EXPECT_EQ(MessageHandler::buildFncResponse(toBytes("0ABC")),
              (Bytes{0x00, '0', 'A', 'B', 'C', '|', '|'}));
    EXPECT_EQ(MessageHandler::buildFncResponse(Bytes{}), (Bytes{0x00, '|', '|'}));
    // UTF-8 output travels unchanged.
    EXPECT_EQ(MessageHandler::buildFncResponse(toBytes("0ç")),
              (Bytes{0x00, '0', 0xC3, 0xA7, '|', '|'}));
}

}  // namespace
}  // namespace morvane
