#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::platform {

// Unicode text as the kit counts it: UTF-8 bytes, counted in user-perceived
// characters (extended grapheme clusters, through ICU): "CONEXÃO" has 7, and
// "e" followed by a combining accent is one.
class Text {
  public:
    static bool isValidUtf8(std::string_view bytes);
    // The text's characters, each as its UTF-8 bytes. Invalid UTF-8 is read
    // with U+FFFD in place of each bad sequence.
    static std::vector<std::string> characters(std::string_view text);
    // The first `limit` of them (all when there are fewer): what a prefix or
    // a length check needs, without splitting the rest of a long text.
    static std::vector<std::string> characters(std::string_view text, std::size_t limit);
    // The bytes of the text's first `limit` characters (all of it when it
    // has fewer), cut from the text as it is: a bad sequence, read as
    // `characters` reads it, keeps its own bytes. What a bounded echo of a
    // value needs, escaped afterwards if need be.
    static std::string_view prefix(std::string_view text, std::size_t limit);
    static std::size_t characterCount(std::string_view text);
    // The Unicode scalars of the text, as code points.
    static std::u32string scalars(std::string_view text);
    static std::string fromScalars(const std::u32string& scalars);
    static std::string toLower(std::string_view text);
    // Control characters: U+0000 to U+001F and U+007F to U+009F.
    static bool isControl(char32_t scalar);
    // True when the text holds a control character (invalid UTF-8 is read
    // as `scalars` reads it).
    static bool hasControlCharacter(std::string_view text);
    // The text in a form that a log line or a JSON value can hold and that
    // shows what it was: each byte of an invalid sequence as "\xNN", each
    // control character as "\u00NN", a backslash as "\\" (hexadecimal in
    // upper case); every other character as it is.
    static std::string escaped(std::string_view text);
};

}  // namespace morvane::platform
