#pragma once

#include <string>

namespace morvane {

// Text operations shared by the pinpad link, the message dispatcher and the
// message builders. Every offset, width and count is in characters
// (extended grapheme clusters), not bytes.
class StringExtension {
  public:
    // Characters [from, to). When `to` lies past the end: the whole text.
    // Otherwise a negative offset, or from > to: the empty text.
    static std::string subString(const std::string& text, long long from, long long to);
    // Exactly `toLength` characters: the last ones of a longer text, else the
    // text after (toLength - count) copies of `withPad`. A negative width
    // pads nothing (the empty text).
    static std::string leftPad(const std::string& text, long long toLength,
                               const std::string& withPad = " ");
    // Each upper-case letter (Lu, Lt) becomes "-" and its lower-case form;
    // everything else is lower-cased.
    static std::string toKebabCase(const std::string& text);
};

}  // namespace morvane
