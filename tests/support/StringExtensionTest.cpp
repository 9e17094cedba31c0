/*
 * Checks cutting, padding and kebab-casing of texts, counted in characters as a reader sees them
 * and not in bytes or code points. Each test walks a table; the entries with combining marks,
 * flags and CR LF catch code that would split one character. Expected non-ASCII text is spelled as
 * UTF-8 escapes, which pins its exact bytes.
 */
#include "morvane/support/StringExtension.h"

#include <gtest/gtest.h>

#include <climits>

#include "morvane/platform/text/Text.h"

namespace morvane {
namespace {

// "CONEXÃO" with a precomposed Ã, and with A followed by a combining tilde.
const std::string kPrecomposed = "CONEX\xC3\x83O";
const std::string kDecomposed = "CONEXA\xCC\x83O";
const std::string kEAcute = "e\xCC\x81";  // e + combining acute accent
// Two flags, each made of two regional indicators of four bytes: 16 bytes and four code points,
// but two characters.
const std::string kFlags = "\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7\xF0\x9F\x87\xA6\xF0\x9F\x87\xB7";

TEST(StringExtension, SubString) {
    struct Case {
        std::string text;
        long long from;
        long long to;
        std::string expected;
    };
    // An end beyond the character count gives the whole text before the start is looked at: (-5,
    // 100) yields ABCDEF, (-1, 2) nothing. With the end in range, a negative start or one not
    // below the end gives an empty text. kDecomposed has eight code points but seven characters,
    // so 5 to 6 is A with its tilde.
    const Case cases[] = {
        {"ABCDEF", 0, 3, "ABC"},
        {"ABCDEF", 2, 6, "CDEF"},
        {"ABCDEF", 2, 7, "ABCDEF"},  // end past the end: the whole text, not its tail
        {"ABCDEF", 3, 3, ""},
        {"ABCDEF", 4, 2, ""},
        {"ABCDEF", -1, 2, ""},
        {"ABCDEF", 9, 6, ""},
        {"ABCDEF", -5, 100, "ABCDEF"},  // the end is judged first
        {"ABCDEF", 0, -1, ""},
        {"ABCDEF", LLONG_MIN, LLONG_MAX, "ABCDEF"},
        {"ABCDEF", LLONG_MIN, 0, ""},
        {"ABCDEF", 1, LLONG_MIN, ""},
        {"", 0, 0, ""},
        {"", 0, 1, ""},
        {kPrecomposed, 0, 6, "CONEX\xC3\x83"},
        {kDecomposed, 0, 6, "CONEXA\xCC\x83"},
        {kDecomposed, 5, 6, "A\xCC\x83"},
        {kDecomposed, 6, 7, "O"},
        {kEAcute + "x", 0, 1, kEAcute},
        {kEAcute + "x", 1, 2, "x"},
        {kFlags, 1, 2, "\xF0\x9F\x87\xA6\xF0\x9F\x87\xB7"},
        {"\r\nA", 0, 1, "\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringExtension::subString(c.text, c.from, c.to), c.expected)
            << c.text << " [" << c.from << ", " << c.to << ")";
    }
}

TEST(StringExtension, LeftPad) {
    struct Case {
        std::string text;
        long long width;
        std::string pad;
        std::string expected;
    };
    // The width is the total in characters: a longer text loses its front, 12345 at 3 becoming
    // 345, and a shorter one is filled on the left.
    const Case cases[] = {
        {"12345", 3, " ", "345"},
        {"12", 5, " ", "   12"},
        {"abc", 3, " ", "abc"},
        {"", 2, " ", "  "},
        {"abc", 0, " ", ""},
        {"abc", -1, " ", ""},
        {"abc", LLONG_MIN, " ", ""},
        {"7", 3, "0", "007"},
        {kPrecomposed, 3, " ", "X\xC3\x83O"},
        {kDecomposed, 3, " ", "XA\xCC\x83O"},
        {kDecomposed, 9, " ", "  " + kDecomposed},
        {kEAcute, 3, " ", "  " + kEAcute},
        {"iPhone " + kPrecomposed, 7, " ", kPrecomposed},
    };
    for (const auto& c : cases) {
        const std::string padded = StringExtension::leftPad(c.text, c.width, c.pad);
        EXPECT_EQ(padded, c.expected) << c.text << " to " << c.width;
        // A negative width gives an empty text, but cast to size_t it would become a huge count,
        // so it is left out here.
        if (c.width >= 0) {
            EXPECT_EQ(platform::Text::characterCount(padded), static_cast<std::size_t>(c.width))
                << c.text << " to " << c.width;
        }
    }
    EXPECT_EQ(StringExtension::leftPad("12", 4), "  12");  // a blank unless told otherwise
}

TEST(StringExtension, ToKebabCase) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // A hyphen goes before each upper-case or titlecase letter, the first one included, so ABC
    // becomes -a-b-c. A hyphen already in the text is kept and not doubled: a1B-c gives a1-b-c.
    const Case cases[] = {
        {"timeDescending", "time-descending"},
        {"TimeDescending", "-time-descending"},
        {"ABC", "-a-b-c"},
        {"", ""},
        {"created_at2", "created_at2"},
        {"a1B-c", "a1-b-c"},
        {"\xC3\x89poca", "-\xC3\xA9poca"},        // Época
        {kPrecomposed, "-c-o-n-e-x-\xC3\xA3-o"},  // CONEXÃO
        {"A\xCC\x83", "-a\xCC\x83"},              // the mark is no letter
        {"\xC7\x85x", "-\xC7\x86x"},              // titlecase Dž (Lt)
        {"\xC4\xB0", "-i\xCC\x87"},               // İ: full lower-case form
        {"sortBy\xCE\xA3", "sort-by-\xCF\x83"},   // Σ alone lowers to σ
        {"\xE2\x85\xA0", "\xE2\x85\xB0"},         // Ⅰ is Nl: lowered, no "-"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StringExtension::toKebabCase(c.text), c.expected) << c.text;
    }
}

}  // namespace
}  // namespace morvane
