#pragma once

#include <cstdint>
#include <vector>

#include "morvane/Export.h"
#include "morvane/platform/core/Bytes.h"

namespace morvane {

// A bitmap exported by the signature view: pixels in 32-bit words of
// premultiplied ARGB (alpha in the high byte), row by row from the top-left,
// with no padding, and the scale it was made at (pixels per point).
//
// A plain value, not tied to the view. Its const members may be called
// from several threads at once.
class MORVANE_EXPORT PeluSignatureImage {
  public:
    // One pixel with its colour not premultiplied.
    struct Pixel {
        std::uint8_t red = 0;
        std::uint8_t green = 0;
        std::uint8_t blue = 0;
        std::uint8_t alpha = 0;
        friend bool operator==(const Pixel&, const Pixel&) = default;
    };

    // `argb` holds pixelWidth * pixelHeight words.
    PeluSignatureImage(int pixelWidth, int pixelHeight, double scale,
                       std::vector<std::uint32_t> argb);

    int pixelWidth() const { return pixelWidth_; }
    int pixelHeight() const { return pixelHeight_; }
    double scale() const { return scale_; }
    // The size in points: the pixel size divided by the scale.
    double width() const { return pixelWidth_ / scale_; }
    double height() const { return pixelHeight_ / scale_; }

    const std::vector<std::uint32_t>& argb() const { return argb_; }
    // A pixel inside the bitmap (transparent black outside it).
    Pixel pixel(int x, int y) const;
    // The bitmap as a PNG file (RGBA, 8 bits a channel); empty if it cannot
    // be encoded.
    Bytes pngData() const;

  private:
    int pixelWidth_;
    int pixelHeight_;
    double scale_;
    std::vector<std::uint32_t> argb_;
};

}  // namespace morvane
