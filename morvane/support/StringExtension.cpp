/*
 * Cuts, pads and re-cases text without splitting a character. subString() and leftPad() count in
 * the units Text::characters() returns, not bytes, and rebuild their result with join().
 * toKebabCase() works on single scalars instead, since it decides about each one separately.
 */
#include "morvane/support/StringExtension.h"

#include <unicode/uchar.h>

#include <vector>

#include "morvane/platform/text/Text.h"

namespace morvane {

namespace {

using platform::Text;

// Joins characters [from, to) of `characters`; the offsets are in range.
std::string join(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string result;
    for (std::size_t i = from; i < to; ++i) {
        result += characters[i];
    }
    return result;
}

// General category Lu or Lt.
bool isUpperOrTitleCase(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_UPPERCASE_LETTER || type == U_TITLECASE_LETTER;
}

}  // namespace

std::string StringExtension::subString(const std::string& text, long long from, long long to) {
    // Only the characters before `to` matter: whether there are that many,
    // and which they are.
    const std::size_t wanted = to > 0 ? static_cast<std::size_t>(to) : 0;
    const std::vector<std::string> characters = Text::characters(text, wanted);
    const auto count = static_cast<long long>(characters.size());
    // Tested before the other bounds, so an end past the text returns all of it whatever `from`
    // is: "abc" from 2 to 5 gives "abc", not "c".
    if (to > count) {
        return text;
    }
    // Offsets are now known not to pass the end; "hello" from 1 to 3 gives "el".
    if (from < 0 || to < 0 || from > to) {
        return {};
    }
    return join(characters, static_cast<std::size_t>(from), static_cast<std::size_t>(to));
}

std::string StringExtension::leftPad(const std::string& text, long long toLength,
                                     const std::string& withPad) {
    if (toLength <= 0) {
        return {};
    }
    const std::vector<std::string> characters = Text::characters(text);
    const auto count = static_cast<long long>(characters.size());
    if (count >= toLength) {
        // Text that is too long loses its beginning: "12345" to length 3 gives "345".
        return join(characters, static_cast<std::size_t>(count - toLength), characters.size());
    }
    // Counts copies of the whole pad, so a pad of several characters overshoots the length: "7" to
    // length 3 with "ab" gives "abab7". An empty pad leaves the text unchanged.
    const auto padCount = static_cast<std::size_t>(toLength - count);
    std::string result;
    result.reserve(padCount * withPad.size() + text.size());
    for (std::size_t i = 0; i < padCount; ++i) {
        result += withPad;
    }
    result += text;
    return result;
}

std::string StringExtension::toKebabCase(const std::string& text) {
    std::string result;
    result.reserve(text.size() + text.size() / 2);
    for (const char32_t scalar : Text::scalars(text)) {
        if (scalar < 0x80) {
            // Each capital gets its own hyphen, even at the start or within a run: "OrderID"
            // becomes "-order-i-d".
            if (scalar >= 'A' && scalar <= 'Z') {
                result.push_back('-');
                result.push_back(static_cast<char>(scalar - 'A' + 'a'));
            } else {
                result.push_back(static_cast<char>(scalar));
            }
            continue;
        }
        // Only the hyphen depends on the category; every non-ASCII scalar still goes through
        // Text::toLower() below.
        if (isUpperOrTitleCase(scalar)) {
            result.push_back('-');
        }
        // Each scalar's full lower-case form, on its own (one scalar may
        // become several, as U+0130 does).
        result += Text::toLower(Text::fromScalars(std::u32string(1, scalar)));
    }
    return result;
}

}  // namespace morvane
