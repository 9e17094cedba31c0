#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::platform {

// Standard Base64 (RFC 4648, section 4): the alphabet with "+" and "/",
// padded with "=" to a multiple of four characters, no line breaks.
class Base64 {
  public:
    static std::string encode(std::string_view bytes);
    // Strict: only the standard alphabet, the length a multiple of four, at
    // most two "=" and only at the end, and unused bits of the last group
    // zero (so that a decoded text encodes back to itself). Anything else,
    // a blank or a line break included, gives none.
    static std::optional<std::string> decode(std::string_view text);
};

}  // namespace morvane::platform
