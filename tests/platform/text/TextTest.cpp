/*
 * Pins down how the Text functions treat UTF-8 at its edges: validation, escaping, splitting into
 * user-perceived characters, cutting, conversion to and from scalars, and lowercasing. The tests
 * share no state but the constant replacement text, so their order does not matter. Malformed
 * input is part of the contract: splitting, scalar conversion and lowercasing turn it into U+FFFD,
 * escaping spells out its bytes, and a prefix keeps them as they were.
 */
#include "morvane/platform/text/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace morvane::platform {
namespace {

// U+FFFD in UTF-8, which stands in a result for each bad sequence.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Text, Utf8Validation) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    // The cases sit in pairs around the limits: ED 9F BF is U+D7FF and passes, while ED A0 80
    // would be U+D800, a surrogate, and fails. F4 8F BF BF is the last scalar, and F4 90 80 80
    // would be U+110000. C0 AF would decode to a slash that fits in one byte, so it is refused as
    // overlong.
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "OPN\x17", true},
        {"two-byte", "CONEX\xC3\x83O", true},
        {"last before surrogates", "\xED\x9F\xBF", true},
        {"first after surrogates", "\xEE\x80\x80", true},
        {"U+FFFF", "\xEF\xBF\xBF", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"overlong two-byte slash", "\xC0\xAF", false},
        {"overlong C1", "\xC1\xBF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"overlong four-byte", "\xF0\x80\x80\xAF", false},
        {"high surrogate", "\xED\xA0\x80", false},
        {"low surrogate", "\xED\xBF\xBF", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF byte", "a\xFF", false},
        {"lone continuation", "\x80", false},
        {"truncated at end", "ab\xE2\x82", false},
        {"ascii inside a sequence", "\xE2\x41\x82", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::isValidUtf8(c.bytes), c.valid) << c.name;
    }
}

// What a log line or a refusal shows of a text that may hold bytes no log
// should carry: invalid bytes and control characters escaped, a backslash
// doubled so that an escape reads as one, everything else as it is.
TEST(Text, EscapedShowsInvalidBytesAndControlCharacters) {
    struct Case {
        const char* name;
        std::string text;
        // Describes the input, not its escaped form. An invalid byte alone is no control
        // character, so "a", FF, "-" expects false although it gets escaped.
        bool control;
        std::string escaped;
    };
    const Case cases[] = {
        {"plain", "m-1_ã", false, "m-1_ã"},
        {"NUL", std::string("a\0b", 3), true, "a\\u0000b"},
        {"newline and tab", "a\n\t", true, "a\\u000A\\u0009"},
        {"unit separator", "\x1F", true, "\\u001F"},
        {"DEL", "\x7F", true, "\\u007F"},
        {"U+0085", "\xC2\x85", true, "\\u0085"},
        {"U+009F", "\xC2\x9F", true, "\\u009F"},
        {"U+00A0 is no control", "\xC2\xA0", false, "\xC2\xA0"},
        {"an invalid byte",
         "a\xFF"
         "-",
         false, "a\\xFF-"},
        {"a cut sequence", "a\xE2\x82", false, "a\\xE2\\x82"},
        {"a backslash", "a\\xFF", false, "a\\\\xFF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::hasControlCharacter(c.text), c.control) << c.name;
        const std::string escaped = Text::escaped(c.text);
        EXPECT_EQ(escaped, c.escaped) << c.name;
        // Whatever came in, the escaped text must itself be valid and free of controls, so
        // escaping may leave no raw byte of either kind behind.
        EXPECT_TRUE(Text::isValidUtf8(escaped)) << c.name;
        EXPECT_FALSE(Text::hasControlCharacter(escaped)) << c.name;
    }
}

TEST(Text, CountsExtendedGraphemeClusters) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t count;
    };
    // Counts go by cluster, not by byte or scalar: the decomposed word has 8 scalars, but A and
    // its tilde join, which gives 7, the same as the precomposed one.
    const Case cases[] = {
        {"empty", "", 0},
        {"precomposed", "CONEX\xC3\x83O", 7},
        {"decomposed", "CONEXA\xCC\x83O", 7},
        {"e with combining acute", "e\xCC\x81", 1},
        {"lone combining mark", "\xCC\x81", 1},
        {"CR LF is one", "a\r\nb", 3},
        {"LF CR is two", "\n\r", 2},
        {"flag of two regional indicators", "\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7", 1},
        {"emoji joined by ZWJ",
         "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},
        {"Hangul jamo syllable", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::characterCount(c.text), c.count) << c.name;
        // The count and the split must agree, so a change to the cluster rules has to reach both.
        EXPECT_EQ(Text::characters(c.text).size(), c.count) << c.name;
    }
}

TEST(Text, CharactersKeepTheirBytesAndReplaceBadSequences) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> characters;
    };
    // How many replacements appear depends on where a sequence breaks. E2 82 is a proper start
    // that lacks its end, so it yields one. F0 cannot be followed by 80, so F0 80 80 AF yields
    // four.
    const Case cases[] = {
        {"combining",
         "ae\xCC\x81"
         "b",
         {"a", "e\xCC\x81", "b"}},
        {"CR LF", "x\r\n", {"x", "\r\n"}},
        {"bad byte",
         "a\xFF"
         "b",
         {"a", kReplacement, "b"}},
        {"truncated", "\xE2\x82", {kReplacement}},
        {"broken by ascii",
         "\xE2\x82"
         "A",
         {kReplacement, "A"}},
        // Each byte of an overlong form is a bad sequence of its own.
        {"overlong", "\xF0\x80\x80\xAF", {kReplacement, kReplacement, kReplacement, kReplacement}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::characters(c.text), c.characters) << c.name;
    }
}

TEST(Text, LimitedCharactersAreTheFirstOfTheWholeSplit) {
    // ASCII before marks that join it, CR LF at the cut, bad bytes, clusters
    // of several scalars.
    const std::string texts[] = {
        "",
        "OPN",
        "ab\xCC\x81"
        "c",
        "x\r\n\xCC\x81y",
        "a\r",
        "\r\na",
        "CONEX\xC3\x83O LIBERADA",
        "a\xFF"
        "b",
        "\xE2\x82"
        "A",
        "\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7\xF0\x9F\x87\xA6\xF0\x9F\x87\xB7!",
        "e\xCC\x81\xCC\x81z",
    };
    for (const auto& text : texts) {
        const auto all = Text::characters(text);
        // Runs from zero to one past the number of characters, so an empty result and a limit
        // larger than the text are both covered.
        for (std::size_t limit = 0; limit <= all.size() + 1; ++limit) {
            const std::vector<std::string> first(
                all.begin(),
                all.begin() + static_cast<std::ptrdiff_t>(std::min(limit, all.size())));
            EXPECT_EQ(Text::characters(text, limit), first) << text << " limit " << limit;
            // The same characters cut from the text's own bytes.
            const std::string_view prefix = Text::prefix(text, limit);
            EXPECT_EQ(prefix, std::string_view(text).substr(0, prefix.size()));
            // Splitting the prefix again catches a cut inside a cluster: for "ab", CC 81, "c" and
            // limit 2 the prefix must be four bytes, since stopping after the b would lose its
            // accent.
            EXPECT_EQ(Text::characters(prefix), first) << text << " limit " << limit;
        }
    }
    // A bad sequence keeps its bytes, however many: the cut is after them.
    EXPECT_EQ(Text::prefix("a\xFF"
                           "b",
                           2),
              "a\xFF");
    // The broken E2 82 counts as one character and the accented A as the second, so the cut falls
    // after five bytes, before the z.
    EXPECT_EQ(Text::prefix("\xE2\x82"
                           "A\xCC\x81z",
                           2),
              "\xE2\x82"
              "A\xCC\x81");
}

TEST(Text, ScalarsRoundTripAndInvalidScalarsAreReplaced) {
    // One scalar of each encoded length, from one to four bytes.
    const std::string text = "A\xC3\xA3\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u32string scalars = Text::scalars(text);
    EXPECT_EQ(scalars, (std::u32string{U'A', 0xE3, 0x20AC, 0x1F600}));
    EXPECT_EQ(Text::fromScalars(scalars), text);

    // ED cannot be followed by A0, so an encoded surrogate counts as three bad bytes, not one.
    EXPECT_EQ(Text::scalars("a\xED\xA0\x80"), (std::u32string{U'a', 0xFFFD, 0xFFFD, 0xFFFD}));
    // A surrogate and a value above U+10FFFF have no UTF-8 form, so each becomes one U+FFFD.
    EXPECT_EQ(Text::fromScalars(std::u32string{0xD800, U'b', 0x110000}),
              kReplacement + "b" + kReplacement);
}

TEST(Text, ToLowerUsesFullMappings) {
    struct Case {
        const char* name;
        std::string text;
        std::string lower;
    };
    // Lowercasing can change the byte length, so no caller may reuse offsets from the input:
    // U+0130 grows from two bytes to three, and the capital sharp s shrinks from three to two.
    // Sigma also depends on its neighbours, so text cannot be lowered one scalar at a time.
    const Case cases[] = {
        {"ascii", "ABC-xyz 09", "abc-xyz 09"},
        {"accented", "CONEX\xC3\x83O", "conex\xC3\xA3o"},
        {"decomposed stays decomposed", "A\xCC\x83", "a\xCC\x83"},
        // U+0130 lowers to i and a combining dot above, not to a plain i.
        {"dotted capital I", "\xC4\xB0", "i\xCC\x87"},
        // A final capital sigma becomes the final form.
        {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
        {"capital sharp s", "\xE1\xBA\x9E", "\xC3\x9F"},
        {"bad byte", "A\xFF", "a" + kReplacement},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Text::toLower(c.text), c.lower) << c.name;
    }
}

}  // namespace
}  // namespace morvane::platform
