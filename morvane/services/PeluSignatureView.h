#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "morvane/Export.h"
#include "morvane/platform/core/Bytes.h"
#include "morvane/platform/core/Mutex.h"
#include "morvane/services/PeluSignatureImage.h"
#include "morvane/services/SignaturePath.h"

// Cairo's drawing context, as cairo.h declares it; the host that draws the
// view includes cairo.h itself.
struct _cairo;
typedef struct _cairo cairo_t;

namespace morvane {

class PeluSignatureViewDelegate;

// The signature capture view, as a view model: the host feeds it the
// cardholder's touches (points in the view's coordinates, origin at the
// top-left, y growing downwards), asks it to draw into a Cairo context when
// it asks for a redraw (a GTK drawing area, an offscreen surface, any
// toolkit built on Cairo), and takes the signature back as the "v03" text,
// a PNG-ready bitmap of the whole view or cropped to the drawing, or a
// one-page PDF.
//
// The touch track is smoothed into cubic segments with a five-point
// buffer: a stroke's first segment needs the touch-down point and four
// moves, each later one three more moves; it ends at the midpoint of its
// second control point and the last move, so consecutive segments meet with
// a common tangent. The end of a touch adds a dot (a zero-length line) at
// the end of the last segment, or at the touch-down point of a stroke too
// short for one. Touches with a coordinate that is not finite are ignored.
//
// Threads: every member may be called from any thread, also at once (the
// host may export on a worker while its UI thread feeds touches): one lock
// guards the path, the smoothing buffer and the properties, and it is never
// held while the view draws into the host's context or calls the redraw
// handler. Destroying the view while another thread still calls it is the
// host's to prevent.
//
// Ownership: the view keeps the redraw handler (and what it captures) until
// it is replaced or the view is destroyed. The view holds no reference to
// the host's widget or context; an exported image or document is the
// host's own value.
class MORVANE_EXPORT PeluSignatureView final {
  public:
    using Point = SignaturePath::Point;
    using Rect = SignaturePath::Rect;

    // Components from 0 to 1, not premultiplied.
    struct Color {
        double red = 0;
        double green = 0;
        double blue = 0;
        double alpha = 1;
        friend bool operator==(const Color&, const Color&) = default;
        static constexpr Color black() { return {0, 0, 0, 1}; }
        static constexpr Color white() { return {1, 1, 1, 1}; }
    };

    static constexpr double DEFAULT_STROKE_WIDTH = 2.0;

    // A view of `frame`'s size; its bounds are (0, 0, frame width, frame
    // height). Stroke width 2, stroke colour black, signature background
    // white (stored only: the view paints no background until it is set).
    explicit PeluSignatureView(Rect frame);
    ~PeluSignatureView();
    PeluSignatureView(const PeluSignatureView&) = delete;
    PeluSignatureView& operator=(const PeluSignatureView&) = delete;

    Rect frame() const MORVANE_EXCLUDES(mutex_);
    void setFrame(Rect frame) MORVANE_EXCLUDES(mutex_);
    Rect bounds() const MORVANE_EXCLUDES(mutex_);

    // The path has one width: a new width applies to everything already
    // drawn, at the next drawing pass and in every later export. The
    // setters request no redraw.
    double strokeWidth() const MORVANE_EXCLUDES(mutex_);
    void setStrokeWidth(double strokeWidth) MORVANE_EXCLUDES(mutex_);
    Color strokeColor() const MORVANE_EXCLUDES(mutex_);
    void setStrokeColor(Color strokeColor) MORVANE_EXCLUDES(mutex_);
    Color signatureBackgroundColor() const MORVANE_EXCLUDES(mutex_);
    // Also becomes the view's background colour.
    void setSignatureBackgroundColor(Color signatureBackgroundColor) MORVANE_EXCLUDES(mutex_);
    // What draw() paints behind the strokes: none until the signature
    // background colour is set.
    std::optional<Color> backgroundColor() const MORVANE_EXCLUDES(mutex_);

    // The pixels per point of the screen the view is shown on (1 unless the
    // host sets it, e.g. to its toolkit's scale factor); an export at scale 0
    // is made at this scale.
    double screenScale() const MORVANE_EXCLUDES(mutex_);
    void setScreenScale(double screenScale) MORVANE_EXCLUDES(mutex_);

    // Called each time the view needs to be drawn again: synchronously, on
    // the thread that changed the view (touches, clear, setSignatureData),
    // without the view's lock, so it may call the view; possibly twice for
    // one touch. A change under way on another thread may still call the
    // replaced handler once. An empty handler: none.
    void setNeedsDisplayHandler(std::function<void()> handler) MORVANE_EXCLUDES(mutex_);

    // Paints the background colour, if set, over the bounds, then strokes
    // the path (round joins and caps, the stroke width and colour), clipped
    // to the bounds, in the context's current user space. The context's
    // state is restored afterwards. A null context draws nothing.
    void draw(cairo_t* context) const MORVANE_EXCLUDES(mutex_);

    // Each uses the first touch of the set that has finite coordinates.
    void touchesBegan(const std::vector<Point>& touches) MORVANE_EXCLUDES(mutex_);
    void touchesMoved(const std::vector<Point>& touches) MORVANE_EXCLUDES(mutex_);
    // The touches are not read: the end dot goes where the stroke stands.
    void touchesEnded(const std::vector<Point>& touches) MORVANE_EXCLUDES(mutex_);

    // True when the path holds at least one element.
    bool doesContainSignature() const MORVANE_EXCLUDES(mutex_);
    // Empties the path and requests a redraw; the smoothing buffer is kept.
    void clear() MORVANE_EXCLUDES(mutex_);

    // The "v03" text of the path; "" when it is empty. The scale does not
    // change the text.
    std::string getSignatureData(double scale) const MORVANE_EXCLUDES(mutex_);
    // Appends the drawing that a "v03" text describes (as getSignatureData
    // writes it) and requests a redraw; a text that cannot be read changes nothing and
    // requests none.
    void setSignatureData(const std::string& sSignatureData) MORVANE_EXCLUDES(mutex_);

    // The strokes on a transparent bitmap of the bounds' size at `scale`
    // pixels per point (0: the screen scale); the background is not painted.
    // None for an empty path or a scale that gives no bitmap.
    std::optional<PeluSignatureImage> getSignature(double scale) const MORVANE_EXCLUDES(mutex_);
    // That bitmap cropped to the path's bounds (control points included)
    // grown by half the stroke width, times the scale, widened to whole
    // pixels and cut to the bitmap; scale 1 (one point a pixel). None when
    // nothing is left, as at scale 0.
    std::optional<PeluSignatureImage> getCroppedSignature(double scale) const
        MORVANE_EXCLUDES(mutex_);
    // A one-page PDF of the frame's size with the path stroked at width 1,
    // butt caps and miter joins (so a dot leaves no mark) in the stroke
    // colour, in the view's orientation; an empty path gives a blank page.
    // Empty if Cairo cannot make the document.
    Bytes getPDFSignature() const MORVANE_EXCLUDES(mutex_);

    // For inspection: the path, the smoothing buffer and the index of its
    // last filled entry.
    SignaturePath path() const MORVANE_EXCLUDES(mutex_);
    std::array<Point, 5> points() const MORVANE_EXCLUDES(mutex_);
    int controlPoint() const MORVANE_EXCLUDES(mutex_);

  private:
    struct MORVANE_NO_EXPORT Snapshot;
    Snapshot snapshot() const MORVANE_EXCLUDES(mutex_);
    void requestRedraw(int times) const MORVANE_EXCLUDES(mutex_);

    mutable platform::Mutex mutex_;
    // Never assigned: the host cannot attach a delegate.
    std::weak_ptr<PeluSignatureViewDelegate> delegate_ MORVANE_GUARDED_BY(mutex_);
    Rect frame_ MORVANE_GUARDED_BY(mutex_);
    double strokeWidth_ MORVANE_GUARDED_BY(mutex_) = DEFAULT_STROKE_WIDTH;
    Color strokeColor_ MORVANE_GUARDED_BY(mutex_) = Color::black();
    Color signatureBackgroundColor_ MORVANE_GUARDED_BY(mutex_) = Color::white();
    std::optional<Color> backgroundColor_ MORVANE_GUARDED_BY(mutex_);
    double screenScale_ MORVANE_GUARDED_BY(mutex_) = 1.0;
    std::function<void()> needsDisplay_ MORVANE_GUARDED_BY(mutex_);
    SignaturePath path_ MORVANE_GUARDED_BY(mutex_);
    std::array<Point, 5> points_ MORVANE_GUARDED_BY(mutex_){};
    int controlPoint_ MORVANE_GUARDED_BY(mutex_) = 0;
};

}  // namespace morvane
