#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane {

// JSON as the engine reads it from server messages and writes it to the
// provider: never throws out of the kit, refuses nesting deeper than
// kMaxDepth before parsing, and writes invalid UTF-8 with U+FFFD.
class JsonText {
  public:
    static constexpr std::size_t kMaxDepth = 64;

    // The value of a JSON text whose top level is an object or an array;
    // none for anything else (empty text, bare scalar, invalid JSON or
    // UTF-8, trailing characters, nesting deeper than kMaxDepth).
    static std::optional<nlohmann::json> parseContainer(std::string_view text);

    // True when no array or object in `text` is nested deeper than
    // `maxDepth` (brackets inside strings do not count).
    static bool depthWithin(std::string_view text, std::size_t maxDepth);

    // Compact JSON text; invalid UTF-8 inside strings becomes U+FFFD.
    static std::string dump(const nlohmann::json& value);

    // The bytes read as UTF-8 text, every invalid sequence replaced by
    // U+FFFD (valid text comes back unchanged).
    static std::string decodeUtf8(std::string_view bytes);
};

}  // namespace morvane
