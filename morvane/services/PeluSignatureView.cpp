/*
 * Collects touches into a signature path and renders that path on screen, as a bitmap or as a PDF.
 * touchesBegan sets the first point, touchesMoved gathers points until they make a cubic curve,
 * and touchesEnded closes the stroke with a dot. The path, the pending points and the settings are
 * shared under mutex_. Drawing and exports first take a snapshot under the lock and then work
 * without it. Redraw handlers and delegates are likewise called after the lock is released, so
 * they can call back into the view.
 */
#include "morvane/services/PeluSignatureView.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "morvane/services/PeluSignatureViewDelegate.h"
#include "morvane/services/SignatureText.h"

namespace morvane {

namespace {

using Kind = SignaturePath::ElementKind;
using Point = SignaturePath::Point;
using Rect = SignaturePath::Rect;
using Color = PeluSignatureView::Color;

// Cairo's largest image surface side.
constexpr double kMaxPixels = 32767;

// A NaN or infinite coordinate that got into the path would spoil its bounds and the drawing, so
// such touches are filtered out on entry.
bool isFinite(Point p) {
    return std::isfinite(p.x) && std::isfinite(p.y);
}

// One finger draws: the first touch with finite coordinates counts and the rest are ignored. None
// when there is no such touch.
std::optional<Point> firstTouch(const std::vector<Point>& touches) {
    const auto it = std::find_if(touches.begin(), touches.end(), isFinite);
    if (it == touches.end()) {
        return std::nullopt;
    }
    return *it;
}

Point midpoint(Point a, Point b) {
    return Point{(a.x + b.x) / 2, (a.y + b.y) / 2};
}

// The path as Cairo path operations. Cairo has no quadratic curve: it goes
// in as the cubic curve of the same shape. A line or cubic curve without a
// current point starts its own subpath, as Cairo does; a quadratic one
// starts at its control point.
void addPath(cairo_t* cr, const SignaturePath& path) {
    // Drops whatever path the context still holds, which would otherwise be stroked together with
    // this one.
    cairo_new_path(cr);
    std::optional<Point> current;
    std::optional<Point> subpathStart;
    // Only notes where the subpath starts, for a later CloseSubpath; Cairo itself begins the
    // subpath when it gets a line or curve without a current point.
    auto startIfNone = [&](Point p) {
        if (!current) {
            subpathStart = p;
        }
    };
    for (const auto& element : path.elements()) {
        const auto& p = element.points;
        switch (element.kind) {
            case Kind::MoveToPoint:
                cairo_move_to(cr, p[0].x, p[0].y);
                subpathStart = current = p[0];
                break;
            case Kind::AddLineToPoint:
                startIfNone(p[0]);
                cairo_line_to(cr, p[0].x, p[0].y);
                current = p[0];
                break;
            case Kind::AddQuadCurveToPoint: {
                if (!current) {
                    cairo_move_to(cr, p[0].x, p[0].y);
                    subpathStart = current = p[0];
                }
                const Point from = *current;
                const Point control = p[0];
                const Point end = p[1];
                // Each cubic control point lies two thirds of the way from an end point to the
                // quadratic control point. From 0 to 6 with control 3, the cubic ones are 0 + 2/3
                // * 3 = 2 and 6 + 2/3 * (3 - 6) = 4.
                cairo_curve_to(cr, from.x + 2.0 / 3 * (control.x - from.x),
                               from.y + 2.0 / 3 * (control.y - from.y),
                               end.x + 2.0 / 3 * (control.x - end.x),
                               end.y + 2.0 / 3 * (control.y - end.y), end.x, end.y);
                current = end;
                break;
            }
            case Kind::AddCurveToPoint:
                startIfNone(p[0]);
                cairo_curve_to(cr, p[0].x, p[0].y, p[1].x, p[1].y, p[2].x, p[2].y);
                current = p[2];
                break;
            case Kind::CloseSubpath:
                cairo_close_path(cr);
                // Closing puts Cairo's current point back at the start of the subpath. The copy
                // kept here must follow, as a quadratic curve coming next is computed from it.
                current = subpathStart;
                break;
        }
    }
}

void setSource(cairo_t* cr, const Color& color) {
    cairo_set_source_rgba(cr, color.red, color.green, color.blue, color.alpha);
}

// How the view strokes its path on screen and in its bitmaps.
void strokeRound(cairo_t* cr, const SignaturePath& path, double width, const Color& color) {
    addPath(cr, path);
    cairo_set_line_width(cr, width);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    setSource(cr, color);
    cairo_stroke(cr);
}

// The pixels of an ARGB32 surface in the rectangle, row by row, without
// the surface's row padding.
std::vector<std::uint32_t> copyPixels(cairo_surface_t* surface, int x, int y, int width,
                                      int height) {
    // Cairo may still hold back drawing; the flush brings it into the pixels before they are read
    // directly. The rectangle must lie inside the surface, as nothing here checks it.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface));
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) *
                                      static_cast<std::size_t>(height));
    for (int row = 0; row < height; ++row) {
        std::memcpy(pixels.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(width),
                    data + static_cast<std::size_t>(y + row) * stride +
                        static_cast<std::size_t>(x) * sizeof(std::uint32_t),
                    static_cast<std::size_t>(width) * sizeof(std::uint32_t));
    }
    return pixels;
}

// The smallest whole-pixel rectangle that holds `r`, cut to a bitmap of
// width by height pixels: x, y, width, height; none when nothing is left.
std::optional<std::array<int, 4>> integralInside(Rect r, int width, int height) {
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) ||
        !std::isfinite(r.height)) {
        return std::nullopt;
    }
    // A negative size means that the rectangle extends the other way: x 10 with width -4 becomes x
    // 6 with width 4.
    if (r.width < 0) {
        r.x += r.width;
        r.width = -r.width;
    }
    if (r.height < 0) {
        r.y += r.height;
        r.height = -r.height;
    }
    if (r.width == 0 || r.height == 0) {
        return std::nullopt;
    }
    // Rounds outwards so that partly covered pixels are kept. x 2.5 with width 5 spans 2.5 to 7.5
    // and so becomes 2 to 8, six pixels wide. Cutting to the bitmap before the casts below also
    // keeps the values inside the range of int.
    const double left = std::max(std::floor(r.x), 0.0);
    const double top = std::max(std::floor(r.y), 0.0);
    const double right = std::min(std::ceil(r.x + r.width), static_cast<double>(width));
    const double bottom = std::min(std::ceil(r.y + r.height), static_cast<double>(height));
    if (!(right > left) || !(bottom > top)) {
        return std::nullopt;
    }
    return std::array<int, 4>{static_cast<int>(left), static_cast<int>(top),
                              static_cast<int>(right - left), static_cast<int>(bottom - top)};
}

// A plain holder without a destructor: whoever receives it must call cairo_surface_destroy on the
// surface. The scale is the one really used, so a requested 0 has already been replaced.
struct ImageSurface {
    cairo_surface_t* surface = nullptr;
    double scale = 0;
    int width = 0;
    int height = 0;
};

}  // namespace

// What an export or a drawing pass reads of the view, taken under the lock
// so that the drawing itself runs without it.
struct PeluSignatureView::Snapshot {
    SignaturePath path;
    double strokeWidth = 0;
    Color strokeColor;
    std::optional<Color> backgroundColor;
    Rect frame;
    double screenScale = 1;
};

namespace {

// The path stroked on a transparent surface of the bounds' size at `scale`
// (0: the screen scale); the caller destroys the surface.
std::optional<ImageSurface> renderImage(const SignaturePath& path, double strokeWidth,
                                        const Color& strokeColor, const Rect& frame,
                                        double screenScale, double scale) {
    // An empty path gives no image at all, rather than a transparent one.
    if (path.isEmpty()) {
        return std::nullopt;
    }
    const double s = scale == 0 ? screenScale : scale;
    if (!std::isfinite(s) || !(s > 0)) {
        return std::nullopt;
    }
    // Rounded up so that a fractional size loses no edge: a width of 100.2 at scale 2 needs 200.4
    // pixels and gets 201.
    const double width = std::ceil(frame.width * s);
    const double height = std::ceil(frame.height * s);
    // Put as a negated range test so that a NaN size fails it too. It also guards the casts to int
    // below.
    if (!(width >= 1 && width <= kMaxPixels && height >= 1 && height <= kMaxPixels)) {
        return std::nullopt;
    }
    ImageSurface image{nullptr, s, static_cast<int>(width), static_cast<int>(height)};
    image.surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height);
    if (cairo_surface_status(image.surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(image.surface);
        return std::nullopt;
    }
    cairo_t* cr = cairo_create(image.surface);
    // The path and the stroke width are both in points, so scaling the context is enough: at scale
    // 2 a stroke of width 3 covers 6 pixels.
    cairo_scale(cr, s, s);
    strokeRound(cr, path, strokeWidth, strokeColor);
    // The context holds its own reference to the surface. Releasing it here leaves the caller's as
    // the one still to be destroyed.
    cairo_destroy(cr);
    return image;
}

}  // namespace

PeluSignatureView::PeluSignatureView(Rect frame) : frame_(frame) {}

PeluSignatureView::~PeluSignatureView() = default;

// One lock for the whole copy, so that the path, colours and size belong to the same moment even
// while another thread changes the view.
PeluSignatureView::Snapshot PeluSignatureView::snapshot() const {
    platform::MutexLock lock(mutex_);
    return Snapshot{path_, strokeWidth_, strokeColor_, backgroundColor_, frame_, screenScale_};
}

// The handler is copied under the lock and called outside it, so it may call back into the view.
// For the same reason a handler that is being replaced can still be called by a pass that has
// already copied it.
void PeluSignatureView::requestRedraw(int times) const {
    std::function<void()> handler;
    {
        platform::MutexLock lock(mutex_);
        handler = needsDisplay_;
    }
    for (int i = 0; handler && i < times; ++i) {
        handler();
    }
}

PeluSignatureView::Rect PeluSignatureView::frame() const {
    platform::MutexLock lock(mutex_);
    return frame_;
}

// Like the other setters here, this stores the value and requests no redraw. The path keeps its
// coordinates and is not fitted to the new size.
void PeluSignatureView::setFrame(Rect frame) {
    platform::MutexLock lock(mutex_);
    frame_ = frame;
}

// The frame's size with the origin at zero, the coordinates in which draw fills and clips.
PeluSignatureView::Rect PeluSignatureView::bounds() const {
    platform::MutexLock lock(mutex_);
    return Rect{0, 0, frame_.width, frame_.height};
}

double PeluSignatureView::strokeWidth() const {
    platform::MutexLock lock(mutex_);
    return strokeWidth_;
}

void PeluSignatureView::setStrokeWidth(double strokeWidth) {
    platform::MutexLock lock(mutex_);
    strokeWidth_ = strokeWidth;
}

PeluSignatureView::Color PeluSignatureView::strokeColor() const {
    platform::MutexLock lock(mutex_);
    return strokeColor_;
}

void PeluSignatureView::setStrokeColor(Color strokeColor) {
    platform::MutexLock lock(mutex_);
    strokeColor_ = strokeColor;
}

PeluSignatureView::Color PeluSignatureView::signatureBackgroundColor() const {
    platform::MutexLock lock(mutex_);
    return signatureBackgroundColor_;
}

// Sets both colours together, as draw paints backgroundColor_ and does not look at
// signatureBackgroundColor_. The exports leave the background out.
void PeluSignatureView::setSignatureBackgroundColor(Color signatureBackgroundColor) {
    platform::MutexLock lock(mutex_);
    signatureBackgroundColor_ = signatureBackgroundColor;
    backgroundColor_ = signatureBackgroundColor;
}

std::optional<PeluSignatureView::Color> PeluSignatureView::backgroundColor() const {
    platform::MutexLock lock(mutex_);
    return backgroundColor_;
}

double PeluSignatureView::screenScale() const {
    platform::MutexLock lock(mutex_);
    return screenScale_;
}

// Used by the bitmap exports when they are asked for scale 0; draw leaves the context's own scale
// alone.
void PeluSignatureView::setScreenScale(double screenScale) {
    platform::MutexLock lock(mutex_);
    screenScale_ = screenScale;
}

void PeluSignatureView::setNeedsDisplayHandler(std::function<void()> handler) {
    // Declared before the lock and therefore destroyed after it: whatever the old handler captured
    // is released with the mutex free, even if a destructor there calls the view.
    std::function<void()> previous;
    platform::MutexLock lock(mutex_);
    previous = std::exchange(needsDisplay_, std::move(handler));
}

void PeluSignatureView::draw(cairo_t* context) const {
    if (context == nullptr) {
        return;
    }
    const Snapshot s = snapshot();
    cairo_save(context);
    // A path left in the context would otherwise become part of the clip. cairo_save does not keep
    // the current path, so the caller's is lost; the clip, the colour and the line settings come
    // back with cairo_restore.
    cairo_new_path(context);
    cairo_rectangle(context, 0, 0, s.frame.width, s.frame.height);
    cairo_clip(context);
    if (s.backgroundColor) {
        setSource(context, *s.backgroundColor);
        cairo_paint(context);
    }
    strokeRound(context, s.path, s.strokeWidth, s.strokeColor);
    cairo_restore(context);
}

// Starts a new stroke at the touch and forgets points left from the one before. Without a usable
// touch the points stay as they are, but the delegate is still told. Locking the weak reference
// keeps the delegate alive during the call.
void PeluSignatureView::touchesBegan(const std::vector<Point>& touches) {
    std::shared_ptr<PeluSignatureViewDelegate> delegate;
    {
        platform::MutexLock lock(mutex_);
        if (const auto touch = firstTouch(touches)) {
            controlPoint_ = 0;
            points_[0] = *touch;
        }
        delegate = delegate_.lock();
    }
    if (delegate) {
        delegate->didStart();
    }
}

void PeluSignatureView::touchesMoved(const std::vector<Point>& touches) {
    const auto touch = firstTouch(touches);
    if (!touch) {
        return;
    }
    int redraws = 1;
    {
        platform::MutexLock lock(mutex_);
        // Between calls controlPoint_ is the index of the last filled entry and stays at 3 or
        // below, since reaching 4 sets it back to 1 here. That is what keeps this index inside the
        // five points.
        ++controlPoint_;
        points_[static_cast<std::size_t>(controlPoint_)] = *touch;
        if (controlPoint_ == 4) {
            // The segment ends midway between its second control point and
            // the last move, on the line to the next segment's first control
            // point; the move before it is dropped.
            points_[3] = midpoint(points_[2], points_[4]);
            path_.moveToPoint(points_[0]);
            path_.addCurveToPoint(points_[3], points_[1], points_[2]);
            ++redraws;
            // The next curve starts where this one ended, with the last move as its first control
            // point. Take a start at x 0 and moves to 10, 20, 34 and 40: the curve runs from 0 to
            // (20 + 40) / 2 = 30 with controls 10 and 20. Then points_[0] is 30, points_[1] is 40,
            // and three more moves complete the next curve.
            points_[0] = points_[3];
            points_[1] = points_[4];
            controlPoint_ = 1;
        }
    }
    // One request for a move, two when it completed a curve.
    requestRedraw(redraws);
}

// The touch positions are not used. The dot goes to points_[0], which is the place of the touch
// after a tap and the end of the last curve after a longer stroke.
void PeluSignatureView::touchesEnded(const std::vector<Point>&) {
    std::shared_ptr<PeluSignatureViewDelegate> delegate;
    {
        platform::MutexLock lock(mutex_);
        // A zero-length line, which the round cap shows as a dot.
        path_.moveToPoint(points_[0]);
        path_.addLineToPoint(points_[0]);
        delegate = delegate_.lock();
    }
    // The redraw is requested before the delegate hears of the end, and by then the dot is already
    // in the path, so didFinish can export the complete signature.
    requestRedraw(1);
    if (delegate) {
        delegate->didFinish();
    }
}

// A single tap counts, because touchesEnded adds its dot to the path. A stroke that has produced
// no curve yet does not.
bool PeluSignatureView::doesContainSignature() const {
    platform::MutexLock lock(mutex_);
    return !path_.isEmpty();
}

// Empties the path but leaves the pending points alone, so a stroke that is under way goes on from
// where it was.
void PeluSignatureView::clear() {
    {
        platform::MutexLock lock(mutex_);
        path_.removeAllPoints();
    }
    requestRedraw(1);
}

// The argument is ignored: the text is written from the path's own coordinates.
std::string PeluSignatureView::getSignatureData(double) const {
    platform::MutexLock lock(mutex_);
    return SignatureText::write(path_);
}

// Reads into a local path first, so that text which cannot be read leaves the view unchanged and
// requests no redraw. What was read is added to the existing path; to show it alone, call clear
// first.
void PeluSignatureView::setSignatureData(const std::string& sSignatureData) {
    SignaturePath decoded;
    if (!SignatureText::read(sSignatureData, decoded)) {
        return;
    }
    {
        platform::MutexLock lock(mutex_);
        path_.append(decoded);
    }
    requestRedraw(1);
}

// The whole view as a bitmap on a transparent ground. The pixels are copied out before the surface
// is destroyed, so the result does not depend on Cairo's memory.
std::optional<PeluSignatureImage> PeluSignatureView::getSignature(double scale) const {
    const Snapshot s = snapshot();
    auto image = renderImage(s.path, s.strokeWidth, s.strokeColor, s.frame, s.screenScale, scale);
    if (!image) {
        return std::nullopt;
    }
    PeluSignatureImage result(image->width, image->height, image->scale,
                              copyPixels(image->surface, 0, 0, image->width, image->height));
    cairo_surface_destroy(image->surface);
    return result;
}

std::optional<PeluSignatureImage> PeluSignatureView::getCroppedSignature(double scale) const {
    const Snapshot s = snapshot();
    auto image = renderImage(s.path, s.strokeWidth, s.strokeColor, s.frame, s.screenScale, scale);
    if (!image) {
        return std::nullopt;
    }
    const Rect bounds = s.path.bounds();
    // A stroke reaches half its width beyond the path on each side, so the box grows by that much
    // all round. With bounds from x 10, 50 wide, a stroke of 4 and scale 2, the crop starts at (10
    // - 2) * 2 = 16 and is (50 + 4) * 2 = 108 pixels wide.
    const double half = s.strokeWidth / 2;
    const Rect crop{(bounds.x - half) * scale, (bounds.y - half) * scale,
                    (bounds.width + s.strokeWidth) * scale,
                    (bounds.height + s.strokeWidth) * scale};
    std::optional<PeluSignatureImage> result;
    if (const auto r = integralInside(crop, image->width, image->height)) {
        const auto [x, y, width, height] = *r;
        // Made with scale 1, so the cropped image's size in points equals its size in pixels.
        result.emplace(width, height, 1.0, copyPixels(image->surface, x, y, width, height));
    }
    cairo_surface_destroy(image->surface);
    return result;
}

// Draws the path as vectors on a single page of the frame's size, with the line settings below
// instead of the view's stroke width. Unlike the bitmap exports, it does not turn away an empty
// path.
Bytes PeluSignatureView::getPDFSignature() const {
    const Snapshot s = snapshot();
    Bytes pdf;
    const auto write = [](void* closure, const unsigned char* data,
                          unsigned int length) -> cairo_status_t {
        auto* out = static_cast<Bytes*>(closure);
        out->insert(out->end(), data, data + length);
        return CAIRO_STATUS_SUCCESS;
    };
    // Cairo's PDF surface is already in the view's orientation (origin at
    // the top-left, y growing downwards): no flip.
    cairo_surface_t* surface =
        cairo_pdf_surface_create_for_stream(write, &pdf, s.frame.width, s.frame.height);
    cairo_t* cr = cairo_create(surface);
    // The document's own stroke defaults, set here because a new Cairo
    // context starts with width 2.
    cairo_set_line_width(cr, 1.0);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    addPath(cr, s.path);
    setSource(cr, s.strokeColor);
    cairo_stroke(cr);
    cairo_show_page(cr);
    // The context's status has to be read before the context is destroyed.
    const cairo_status_t drawn = cairo_status(cr);
    cairo_destroy(cr);
    // Finishing writes the rest of the document through the callback, so pdf is complete only
    // after this call and has to stay alive until then. Errors from that last part show up in the
    // surface status read next.
    cairo_surface_finish(surface);
    const cairo_status_t finished = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (drawn != CAIRO_STATUS_SUCCESS || finished != CAIRO_STATUS_SUCCESS) {
        return {};
    }
    return pdf;
}

// Returns a copy, so the caller can go through it while touches keep changing the view's own path.
SignaturePath PeluSignatureView::path() const {
    platform::MutexLock lock(mutex_);
    return path_;
}

std::array<PeluSignatureView::Point, 5> PeluSignatureView::points() const {
    platform::MutexLock lock(mutex_);
    return points_;
}

int PeluSignatureView::controlPoint() const {
    platform::MutexLock lock(mutex_);
    return controlPoint_;
}

}  // namespace morvane
