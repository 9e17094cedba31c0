#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "morvane/services/SignaturePath.h"

namespace morvane {

// The signature text "v03": the compact, printable form of a signature
// path. After the prefix "v03" come one three-character code per element
// ("MP1" move, "AL1" line, "AQ2" quadratic curve, "AC3" cubic curve, "CP0"
// close), a "|", and the Base64 text of the point bytes: for each point of
// each element, one byte for x and one for y, each coordinate pressed into
// 0-255 and cut to a whole number. The empty text stands for an empty path.
//
// Plain functions over SignaturePath: no state, no lock, no Cairo.
class SignatureText {
  public:
    static constexpr const char* VERSION = "v03";

    // "" for an empty path, else "v03" and encodeSignaturePath(path).
    static std::string write(const SignaturePath& path);
    // The text after the prefix: the code text, "|", the Base64 text.
    static std::string encodeSignaturePath(const SignaturePath& path);
    // Appends the code of `kind` to `codes`; returns its point count.
    static std::size_t signatureElementCode(SignaturePath::ElementKind kind, std::string& codes);
    // Below 0 (or not a number) gives 0, above 255 gives 255, anything else
    // is truncated toward zero.
    static std::uint8_t coordinateByte(double coordinate);

    // Appends the elements that `text` describes to `path`. Returns false,
    // with `path` untouched, when the text is not read: it does not begin
    // with "v03", has no "|" after it, or its Base64 text does not decode
    // strictly. Otherwise appends what it can (nothing for an odd number of
    // point bytes; up to the first move, line or cubic curve whose points
    // are missing; nothing for "CP" and "AQ" groups, which take no point,
    // nor for unknown groups) and returns true: the drawing must be redone.
    static bool read(const std::string& text, SignaturePath& path);
};

}  // namespace morvane
