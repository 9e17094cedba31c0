/*
 * Pins down how JsonText treats text it cannot trust to be well formed: parseContainer yields no
 * value for bad input, while dump and decodeUtf8 repair bad bytes and carry on. The depth limit is
 * tested through both parseContainer and depthWithin.
 */
#include "morvane/engine/JsonText.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonTextTest, ReadsOnlyObjectsAndArrays) {
    struct Case {
        std::string text;
        bool parses;
    };
    // Bare scalars such as 42 are valid JSON but are refused, since only a container counts.
    // Blanks around the text are accepted, a second value after it is not.
    const Case cases[] = {
        {"{}", true},          {"[]", true},     {R"({"a":[1,{"b":null}]})", true},
        {" {\"a\":1} ", true}, {"", false},      {"42", false},
        {"\"text\"", false},   {"true", false},  {"null", false},
        {"{abc}", false},      {"{} {}", false}, {"{\"a\":1", false},
        {"[1,]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonText::parseContainer(c.text).has_value(), c.parses) << c.text;
    }
}

// The JSON library stops at a NUL byte as at the end of the text: what
// follows must not go unread.
TEST(JsonTextTest, RefusesATextWithANulByte) {
    // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
    // would be just "{}".
    EXPECT_FALSE(JsonText::parseContainer(std::string("{}\0{}", 5)));
    EXPECT_FALSE(JsonText::parseContainer(std::string("[1]\0", 4)));
}

TEST(JsonTextTest, RefusesNestingDeeperThanTheCap) {
    EXPECT_TRUE(JsonText::parseContainer(nested(JsonText::kMaxDepth)).has_value());
    EXPECT_FALSE(JsonText::parseContainer(nested(JsonText::kMaxDepth + 1)).has_value());
    // A hostile body far deeper than any stack would take is refused before
    // the parser sees it.
    EXPECT_FALSE(JsonText::parseContainer(std::string(1000000, '[')).has_value());
}

TEST(JsonTextTest, BracketsInsideStringsDoNotCount) {
    // The real depth is 1. The escaped quote between the two runs matters: a scan that took it for
    // the end of the string would count the 200 braces after it.
    const std::string deepText =
        "{\"a\":\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"}";
    ASSERT_TRUE(JsonText::parseContainer(deepText).has_value());
    EXPECT_TRUE(JsonText::depthWithin(deepText, 1));
}

TEST(JsonTextTest, InvalidUtf8NeverThrows) {
    // 0xC3 opens a two-byte sequence, but "(" cannot continue it.
    const std::string invalid = "{\"a\":\"\xC3(\"}";
    EXPECT_FALSE(JsonText::parseContainer(invalid).has_value());

    nlohmann::json value = {{"d", std::string("ok\xFF")}};
    std::string text;
    EXPECT_NO_THROW(text = JsonText::dump(value));
    // EF BF BD is U+FFFD, the replacement character, standing in for the single byte 0xFF.
    EXPECT_EQ(text, "{\"d\":\"ok\xEF\xBF\xBD\"}");
}

TEST(JsonTextTest, DecodeUtf8ReplacesOnlyBadSequences) {
    EXPECT_EQ(JsonText::decodeUtf8("CONEXÃO"), "CONEXÃO");
    // The literal is split so that "b" is not read as another digit of the hex escape.
    EXPECT_EQ(JsonText::decodeUtf8(std::string("a\xFF"
                                               "b")),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(JsonText::decodeUtf8(""), "");
}

}  // namespace
}  // namespace morvane
