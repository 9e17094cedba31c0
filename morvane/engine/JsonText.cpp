#include "morvane/engine/JsonText.h"

#include "morvane/platform/core/JsonDepth.h"
#include "morvane/platform/text/Text.h"

namespace morvane {

bool JsonText::depthWithin(std::string_view text, std::size_t maxDepth) {
    return platform::JsonDepth::textWithin(text, maxDepth);
}

std::optional<nlohmann::json> JsonText::parseContainer(std::string_view text) {
    // No JSON text holds a NUL byte; the reader would take it for the end of
    // the text and leave what follows unread.
    if (text.empty() || text.find('\0') != std::string_view::npos ||
        !depthWithin(text, kMaxDepth)) {
        return std::nullopt;
    }
    try {
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                                     /*allow_exceptions=*/false);
        if (value.is_discarded() || !(value.is_object() || value.is_array())) {
            return std::nullopt;
        }
        return value;
    } catch (const std::exception&) {
        // parse() with allow_exceptions false reports through is_discarded;
        // anything else (allocation) is still not allowed out of the kit.
        return std::nullopt;
    }
}

std::string JsonText::dump(const nlohmann::json& value) {
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception&) {
        return "null";
    }
}

std::string JsonText::decodeUtf8(std::string_view bytes) {
    if (platform::Text::isValidUtf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    for (const auto& character : platform::Text::characters(bytes)) {
        out += character;
    }
    return out;
}

}  // namespace morvane
