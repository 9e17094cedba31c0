/*
 * Undoes udev's hexadecimal escapes in one pass over the text.
 */
#include "morvane/platform/accessory/UdevValue.h"

#include "morvane/platform/core/Hex.h"

namespace morvane::platform {

std::string UdevValue::decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape cut short at the end is copied as it stands. "\x20" gives 2 * 16 + 0 = 32, a
        // blank, and skips its other three characters.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            Hex::digitValue(text[i + 2]) >= 0 && Hex::digitValue(text[i + 3]) >= 0) {
            out.push_back(static_cast<char>(Hex::digitValue(text[i + 2]) * 16 +
                                            Hex::digitValue(text[i + 3])));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace morvane::platform
