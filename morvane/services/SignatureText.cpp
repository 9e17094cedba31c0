#include "morvane/services/SignatureText.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "morvane/platform/core/Base64.h"
#include "morvane/platform/text/Text.h"
#include "morvane/support/StringExtension.h"

namespace morvane {

namespace {

using Kind = SignaturePath::ElementKind;
using Point = SignaturePath::Point;

std::string join(const std::vector<std::string>& characters, std::size_t from, std::size_t to) {
    std::string result;
    for (std::size_t i = from; i < to; ++i) {
        result += characters[i];
    }
    return result;
}

// The kind of each group of three characters of the code text: its first
// two characters (the count digit is not read). The groups are cut by the
// substring rule of StringExtension::subString: a last group of one or two
// characters asks for an end past the text and so comes out as the whole
// code text, whose first two characters then name it. The text is split
// into characters once, not once per group.
std::vector<std::string> groupKinds(const std::vector<std::string>& code) {
    std::vector<std::string> kinds;
    const std::size_t count = code.size();
    for (std::size_t from = 0; from < count; from += 3) {
        kinds.push_back(from + 3 > count ? join(code, 0, std::min<std::size_t>(2, count))
                                         : join(code, from, from + 2));
    }
    return kinds;
}

}  // namespace

std::string SignatureText::write(const SignaturePath& path) {
    if (path.isEmpty()) {
        return {};
    }
    return VERSION + encodeSignaturePath(path);
}

std::string SignatureText::encodeSignaturePath(const SignaturePath& path) {
    std::string codes;
    std::string bytes;
    path.forEachPathElement([&](Kind kind, std::span<const Point> points) {
        const std::size_t count = signatureElementCode(kind, codes);
        for (std::size_t i = 0; i < count && i < points.size(); ++i) {
            bytes.push_back(static_cast<char>(coordinateByte(points[i].x)));
            bytes.push_back(static_cast<char>(coordinateByte(points[i].y)));
        }
    });
    return codes + "|" + platform::Base64::encode(bytes);
}

std::size_t SignatureText::signatureElementCode(SignaturePath::ElementKind kind,
                                                std::string& codes) {
    // The code's digit is the kind's point count.
    const char* code = "CP0";
    switch (kind) {
        case Kind::MoveToPoint:
            code = "MP1";
            break;
        case Kind::AddLineToPoint:
            code = "AL1";
            break;
        case Kind::AddQuadCurveToPoint:
            code = "AQ2";
            break;
        case Kind::AddCurveToPoint:
            code = "AC3";
            break;
        case Kind::CloseSubpath:
            break;
    }
    codes += code;
    return SignaturePath::pointCount(kind);
}

std::uint8_t SignatureText::coordinateByte(double coordinate) {
    if (!(coordinate > 0)) {  // below 0, or not a number
        return 0;
    }
    if (coordinate >= 255) {
        return 255;
    }
    return static_cast<std::uint8_t>(coordinate);  // truncation toward zero
}

bool SignatureText::read(const std::string& text, SignaturePath& path) {
    if (StringExtension::subString(text, 0, 3) != VERSION) {
        return false;
    }
    // The characters after the prefix, split at every "|" character: the
    // first piece is the code text, the second the Base64 text, the rest is
    // ignored.
    const std::vector<std::string> characters = platform::Text::characters(text);
    std::vector<std::vector<std::string>> pieces(1);
    for (std::size_t i = 3; i < characters.size(); ++i) {
        if (characters[i] == "|") {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(characters[i]);
        }
    }
    if (pieces.size() < 2) {
        return false;
    }
    const std::optional<std::string> bytes =
        platform::Base64::decode(join(pieces[1], 0, pieces[1].size()));
    if (!bytes) {
        return false;
    }

    std::vector<Point> points;
    if (bytes->size() % 2 == 0) {
        points.reserve(bytes->size() / 2);
        for (std::size_t i = 0; i < bytes->size(); i += 2) {
            points.push_back(
                Point{static_cast<double>(static_cast<std::uint8_t>((*bytes)[i])),
                      static_cast<double>(static_cast<std::uint8_t>((*bytes)[i + 1]))});
        }
    }

    std::size_t index = 0;
    auto has = [&](std::size_t count) { return index + count <= points.size(); };
    for (const std::string& kind : groupKinds(pieces[0])) {
        if (kind == "MP" || kind == "AL") {
            if (!has(1)) {
                break;
            }
            if (kind == "MP") {
                path.moveToPoint(points[index]);
            } else {
                path.addLineToPoint(points[index]);
            }
            index += 1;
        } else if (kind == "AC") {
            if (!has(3)) {
                break;
            }
            path.addCurveToPoint(points[index + 2], points[index], points[index + 1]);
            index += 3;
        }
        // "CP" closes nothing, "AQ" appends nothing and takes no point (the
        // two points the writer stored for it go to the following groups),
        // and any other group is skipped: none of them moves the index.
    }
    return true;
}

}  // namespace morvane
