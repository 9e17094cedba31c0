/*
 * Turns values into log text that shows their shape in place of their content. A command shows its
 * code and length when the code is plain, and otherwise falls back to the length alone, which is
 * also how a record's "d" text appears.
 */
#include "engine/LogMask.h"

#include "engine/JsonText.h"
#include "platform/Text.h"
#include "support/StringExtension.h"

namespace morvane {

std::string LogMask::command(const std::string& text) {
    const auto count = platform::Text::characterCount(text);
    if (count < 3) {
        return LogMask::text(text);
    }
    // The code itself carries no data; keep it only when it is three letters
    // or digits, so that a garbled command shows nothing of its content.
    const std::string code = StringExtension::subString(text, 0, 3);
    // size() counts bytes, so a code holding a multi-byte UTF-8 character fails already here.
    bool plain = code.size() == 3;
    for (char c : code) {
        // Explicit ASCII ranges keep the test independent of the locale.
        const bool alnum =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        plain = plain && alnum;
    }
    if (!plain) {
        return LogMask::text(text);
    }
    return "<" + code + ", " + std::to_string(count) + " characters>";
}

std::string LogMask::text(const std::string& text) {
    return "<" + std::to_string(platform::Text::characterCount(text)) + " characters>";
}

std::string LogMask::bytes(const Bytes& bytes) {
    return "<" + std::to_string(bytes.size()) + " bytes>";
}

std::string LogMask::record(const nlohmann::json& value) {
    if (!value.is_object()) {
        return JsonText::dump(value);
    }
    // Handled apart because the loop below would give "[]" for an empty object.
    if (value.empty()) {
        return "[:]";
    }
    std::string form = "[";
    bool first = true;
    for (const auto& [key, entry] : value.items()) {
        if (!first) {
            form += ", ";
        }
        first = false;
        form += JsonText::dump(nlohmann::json(key)) + ": ";
        // A string of three characters becomes <3 characters>; another type has no such length,
        // and get<std::string>() would throw on it.
        if (key == "d") {
            form += entry.is_string() ? LogMask::text(entry.get<std::string>()) : "<masked>";
        } else {
            form += JsonText::dump(entry);
        }
    }
    return form + "]";
}

}  // namespace morvane
