#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::platform {

// How deeply arrays and objects nest in a JSON text or value, found without
// recursion: the JSON library parses, copies, compares and writes by
// recursion, so a value must be known to be shallow before any of that.
class JsonDepth {
  public:
    // True when no array or object in `text` is nested deeper than
    // `maxDepth` (brackets inside strings do not count; the text is not
    // otherwise checked).
    static bool textWithin(std::string_view text, std::size_t maxDepth);
    // The same for a value (a scalar has depth 0).
    static bool valueWithin(const nlohmann::json& value, std::size_t maxDepth);
};

}  // namespace morvane::platform
