/*
 * Holds an exported bitmap and reads it back as single pixels or as a PNG. Both work on the same
 * premultiplied words: pixel undoes the premultiplication, while pngData hands the words to Cairo,
 * whose ARGB32 format has the same layout.
 */
#include "morvane/services/PeluSignatureImage.h"

#include <cairo.h>

#include <cstring>
#include <utility>

namespace morvane {

PeluSignatureImage::PeluSignatureImage(int pixelWidth, int pixelHeight, double scale,
                                       std::vector<std::uint32_t> argb)
    : pixelWidth_(pixelWidth), pixelHeight_(pixelHeight), scale_(scale), argb_(std::move(argb)) {}

PeluSignatureImage::Pixel PeluSignatureImage::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= pixelWidth_ || y >= pixelHeight_) {
        return {};
    }
    const std::uint32_t word =
        argb_[static_cast<std::size_t>(y) * static_cast<std::size_t>(pixelWidth_) +
              static_cast<std::size_t>(x)];
    const auto alpha = static_cast<std::uint8_t>(word >> 24);
    // Fully transparent words carry no colour, and the division below needs an alpha above zero.
    if (alpha == 0) {
        return {};
    }
    // Undo the premultiplication, rounding to the nearest value.
    auto channel = [alpha](std::uint32_t premultiplied) {
        // Adding half of alpha before the division does the rounding. With alpha 128 a stored 64
        // gives (64 * 255 + 64) / 128 = 128.
        return static_cast<std::uint8_t>((premultiplied * 255 + alpha / 2) / alpha);
    };
    return Pixel{channel(word >> 16 & 0xFF), channel(word >> 8 & 0xFF), channel(word & 0xFF),
                 alpha};
}

Bytes PeluSignatureImage::pngData() const {
    Bytes png;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixelWidth_, pixelHeight_);
    // The word count must match the size, or the row copies below would read past the end of
    // argb_.
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
        argb_.size() ==
            static_cast<std::size_t>(pixelWidth_) * static_cast<std::size_t>(pixelHeight_)) {
        cairo_surface_flush(surface);
        unsigned char* data = cairo_image_surface_get_data(surface);
        // Cairo may pad its rows, so the target advances by the stride while the source advances
        // by the pixel width. The flush before and the mark_dirty after are what Cairo asks for
        // around direct writes to its pixels.
        const int stride = cairo_image_surface_get_stride(surface);
        const std::size_t rowBytes = static_cast<std::size_t>(pixelWidth_) * sizeof(std::uint32_t);
        for (int y = 0; y < pixelHeight_; ++y) {
            std::memcpy(data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                        argb_.data() + static_cast<std::size_t>(y) * pixelWidth_, rowBytes);
        }
        cairo_surface_mark_dirty(surface);
        const auto write = [](void* closure, const unsigned char* bytes,
                              unsigned int length) -> cairo_status_t {
            auto* out = static_cast<Bytes*>(closure);
            out->insert(out->end(), bytes, bytes + length);
            return CAIRO_STATUS_SUCCESS;
        };
        // An encoder that fails midway may have written some bytes already; they are dropped so
        // that the caller sees either a whole file or nothing.
        if (cairo_surface_write_to_png_stream(surface, write, &png) != CAIRO_STATUS_SUCCESS) {
            png.clear();
        }
    }
    // Also right after a failed creation: Cairo then returns an error surface, not a null pointer.
    cairo_surface_destroy(surface);
    return png;
}

}  // namespace morvane
