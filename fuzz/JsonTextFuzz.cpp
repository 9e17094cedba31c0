// The engine's JSON reader on any text, as it reads the bodies of server
// messages: it must never throw, crash or nest deeper than its limit, it
// accepts no text with a NUL byte, and what it accepts must survive its own
// writer unchanged.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "morvane/engine/JsonText.h"
#include "morvane/platform/text/Text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using morvane::JsonText;
    using morvane::fuzz::expect;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto decoded = JsonText::decodeUtf8(text);
    expect(morvane::platform::Text::isValidUtf8(decoded), "decodeUtf8 gives valid UTF-8");
    if (morvane::platform::Text::isValidUtf8(text)) {
        expect(decoded == text, "decodeUtf8 keeps valid UTF-8 as it is");
    }

    const auto value = JsonText::parseContainer(text);
    if (!value) {
        return 0;
    }
    expect(value->is_object() || value->is_array(), "only containers are accepted");
    // The JSON library stops at a NUL byte as at the end of the text: no
    // JSON text holds one.
    expect(text.find('\0') == std::string_view::npos, "an accepted text holds no NUL byte");
    expect(JsonText::depthWithin(text, JsonText::kMaxDepth), "accepted text is within the depth");
    const std::string written = JsonText::dump(*value);
    expect(morvane::platform::Text::isValidUtf8(written), "the writer gives valid UTF-8");
    const auto again = JsonText::parseContainer(written);
    expect(again.has_value(), "the writer's text reads back");
    expect(*again == *value, "the writer's text reads back as the same value");
    return 0;
}
