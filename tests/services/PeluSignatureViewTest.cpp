// The signature view: touch smoothing, the path it keeps, its drawing and
// its exports (text, bitmaps, PDF), and its use from two threads.
#include "morvane/services/PeluSignatureView.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "SignatureTestSupport.h"

namespace morvane {
namespace {

using testing::PdfReader;
using testing::stroke;
using Kind = SignaturePath::ElementKind;
using Point = PeluSignatureView::Point;
using Color = PeluSignatureView::Color;
using Pixel = PeluSignatureImage::Pixel;

constexpr Color kRed{1, 0, 0, 1};
constexpr Pixel kRedPixel{255, 0, 0, 255};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The helpers below pass one point for a move or a line; aggregate initialization fills the
// remaining slots with default Points.
SignaturePath::Element element(Kind kind, std::array<Point, 3> points) {
    return SignaturePath::Element{kind, points};
}
SignaturePath::Element moveTo(Point p) {
    return element(Kind::MoveToPoint, {p});
}
SignaturePath::Element lineTo(Point p) {
    return element(Kind::AddLineToPoint, {p});
}
SignaturePath::Element curveTo(Point c1, Point c2, Point end) {
    return element(Kind::AddCurveToPoint, {c1, c2, end});
}

class PeluSignatureViewTest : public ::testing::Test {
  protected:
    // Counts redraw requests through a handler that captures the fixture. Tests set the count back
    // to 0 after their preparation, so that it covers just the step they check.
    void SetUp() override {
        view.setNeedsDisplayHandler([this] { ++redraws; });
    }

    // The bitmap and PDF sizes expected below follow from this frame, for example 600 by 200
    // pixels at scale 2.
    PeluSignatureView view{{0, 0, 300, 100}};
    int redraws = 0;
};

TEST_F(PeluSignatureViewTest, TapLeavesADotAtTheTouch) {
    EXPECT_FALSE(view.doesContainSignature());
    stroke(view, {{10.7, 20.2}});
    EXPECT_TRUE(view.doesContainSignature());
    // A dot is a move and a line to the same point, and the path keeps the fractions of the touch.
    EXPECT_EQ(view.path().elements(), (std::vector{moveTo({10.7, 20.2}), lineTo({10.7, 20.2})}));
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(view.getSignatureData(1), "v03MP1AL1|ChQKFA==");
    // The scale argument makes no difference to the text of this dot.
    EXPECT_EQ(view.getSignatureData(3), "v03MP1AL1|ChQKFA==");
}

TEST_F(PeluSignatureViewTest, StrokeTooShortForASegmentLeavesOnlyTheDotAtTouchDown) {
    const std::vector<Point> track{{5, 5}, {9, 6}, {14, 8}, {20, 11}};
    // One to three moves after touch down stay below the four that a first segment needs, so no
    // curve may appear.
    for (std::size_t moves = 1; moves <= 3; ++moves) {
        view.clear();
        // Reset after clear(), which requests a redraw of its own.
        redraws = 0;
        stroke(view, std::vector<Point>(track.begin(), track.begin() + 1 + moves));
        EXPECT_EQ(view.path().elements(), (std::vector{moveTo({5, 5}), lineTo({5, 5})})) << moves;
        // The index counts the moves stored since touch down, and the end of the stroke leaves it
        // as it is.
        EXPECT_EQ(view.controlPoint(), static_cast<int>(moves));
        EXPECT_EQ(redraws, static_cast<int>(moves) + 1) << "one a move, one at the end";
    }
}

// Feeds the touches one by one to follow the five-slot buffer: slot 0 is the segment's start,
// slots 1 and 2 its control points, and the end is the midpoint of slots 2 and 4.
TEST_F(PeluSignatureViewTest, LongStrokeIsSmoothedIntoSegmentsEndingAtMidpoints) {
    const Point b{10, 10}, m1{20, 12}, m2{30, 15}, m3{40, 20}, m4{50, 30};
    view.touchesBegan({b});
    for (Point m : {m1, m2, m3}) {
        view.touchesMoved({m});
    }
    // Touch down and three moves fill slots 0 to 3. Nothing reaches the path yet, though each move
    // requests a redraw.
    EXPECT_TRUE(view.path().isEmpty());
    EXPECT_EQ(redraws, 3);
    view.touchesMoved({m4});
    EXPECT_EQ(redraws, 5) << "the segment's redraw and the move's";
    // ((30 + 50) / 2, (15 + 30) / 2) gives (40, 22.5).
    const Point end1{40, 22.5};  // midway between m2 and m4
    EXPECT_EQ(view.path().elements(), (std::vector{moveTo(b), curveTo(m1, m2, end1)}));
    // The buffer restarts with the segment's end in slot 0 and the newest touch in slot 1, so the
    // next segment needs three more moves instead of four.
    EXPECT_EQ(view.points()[0], end1);
    EXPECT_EQ(view.points()[1], m4);
    EXPECT_EQ(view.controlPoint(), 1);

    // These land in slots 2, 3 and 4 and complete the second segment, which starts at end1 with m4
    // and q1 as control points.
    const Point q1{60, 35}, q2{70, 45}, q3{80, 50};
    for (Point q : {q1, q2, q3}) {
        view.touchesMoved({q});
    }
    // An empty set of touches still ends the stroke. The dot goes to slot 0, which is now end2
    // (70, 42.5), so the path stops short of the last touch q3 (80, 50).
    view.touchesEnded({});
    const Point end2{70, 42.5};  // midway between q1 and q3
    EXPECT_EQ(view.path().elements(),
              (std::vector{moveTo(b), curveTo(m1, m2, end1), moveTo(end1), curveTo(m4, q1, end2),
                           moveTo(end2), lineTo(end2)}));
    // Each segment ends on the line between its second control point and
    // the next one's first: the two meet with a common tangent.
    const double cross = (end1.x - m2.x) * (m4.y - m2.y) - (end1.y - m2.y) * (m4.x - m2.x);
    // With the numbers above, (40 - 30) * (30 - 15) - (22.5 - 15) * (50 - 30) is 150 - 150, and
    // these values are exact in binary.
    EXPECT_DOUBLE_EQ(cross, 0);
    // m3 and q2 leave no trace.
    const SignaturePath path = view.path();
    for (const auto& e : path.elements()) {
        for (Point p : e.usedPoints()) {
            EXPECT_NE(p, m3);
            EXPECT_NE(p, q2);
        }
    }
}

TEST_F(PeluSignatureViewTest, StrokeWritesTheWorkedExampleText) {
    // The segment runs from (0, 0) with control points (4, 0) and (8, 0) to the midpoint of (8, 0)
    // and (16, 8), which is (12, 4), where the end dot follows. The part before the bar names
    // these four elements in order, with a point count each: 1, 3, 1 and 1.
    stroke(view, {{0, 0}, {4, 0}, {8, 0}, {10, 2}, {16, 8}});
    EXPECT_EQ(view.getSignatureData(1), "v03MP1AC3MP1AL1|AAAEAAgADAQMBAwE");
}

TEST_F(PeluSignatureViewTest, TouchesWithCoordinatesThatAreNotFiniteAreIgnored) {
    view.touchesBegan({{7, 8}});
    view.touchesMoved({{9, 9}});
    redraws = 0;
    // Had this touch counted, slot 0 would hold it and the index would be back at 0. An empty set,
    // two lines on, is ignored in the same way.
    view.touchesBegan({{kNaN, 1}});
    view.touchesMoved({{1, kInf}});
    view.touchesMoved({});
    EXPECT_EQ(view.controlPoint(), 1) << "neither began anew nor moved";
    EXPECT_EQ(view.points()[0], (Point{7, 8}));
    EXPECT_EQ(redraws, 0);
    // From a set, the first touch that is finite counts.
    view.touchesMoved({{-kInf, 0}, {11, 12}, {13, 14}});
    // The index rises by one for the whole set: (11, 12) goes into slot 2 and (13, 14) is not
    // used.
    EXPECT_EQ(view.controlPoint(), 2);
    EXPECT_EQ(view.points()[2], (Point{11, 12}));
    // The finite touch (3, 4) starts a new stroke. The unfinished one from (7, 8) had too few
    // moves for a segment, so it leaves nothing in the path.
    view.touchesBegan({{kNaN, kNaN}, {3, 4}});
    // Ending needs no usable coordinate, because the dot is taken from slot 0 of the buffer.
    view.touchesEnded({{kNaN, kNaN}});
    EXPECT_EQ(view.path().elements(), (std::vector{moveTo({3, 4}), lineTo({3, 4})}));
}

TEST_F(PeluSignatureViewTest, ClearEmptiesThePathButKeepsTheSmoothingBuffer) {
    view.touchesBegan({{10, 10}});
    // The fourth move completes a segment and sets the index to 1; the fifth raises it to 2, the
    // value that must outlast clear().
    for (Point m : {Point{20, 12}, Point{30, 15}, Point{40, 20}, Point{50, 30}, Point{60, 35}}) {
        view.touchesMoved({m});
    }
    const auto points = view.points();
    redraws = 0;
    view.clear();
    EXPECT_FALSE(view.doesContainSignature());
    EXPECT_EQ(view.getSignatureData(1), "");
    EXPECT_FALSE(view.getSignature(1));
    EXPECT_EQ(redraws, 1);
    EXPECT_EQ(view.points(), points);
    EXPECT_EQ(view.controlPoint(), 2);
    // A new touch down starts the buffer over, so the points kept from before the clear do not
    // show up in the new text.
    stroke(view, {{5, 6}});
    EXPECT_EQ(view.getSignatureData(1), "v03MP1AL1|BQYFBg==");
}

TEST_F(PeluSignatureViewTest, StrokeWidthAppliesToWhatIsAlreadyDrawn) {
    view.setSignatureData("v03MP1AL1|Ch5aHg==");  // a line from (10, 30) to (90, 30)
    // Reading a text requests a redraw, which must not count against the setters checked at the
    // end.
    redraws = 0;
    EXPECT_EQ(view.strokeWidth(), 2.0);
    EXPECT_EQ(view.getSignature(1)->pixel(50, 30).alpha, 255);
    // Width 2 around y 30 covers y 29 to 31, so row 34 stays empty.
    EXPECT_EQ(view.getSignature(1)->pixel(50, 34).alpha, 0);
    view.setStrokeWidth(10);
    // Width 10 covers y 25 to 35: row 34, which spans 34 to 35, is fully inside and row 36 is
    // outside.
    EXPECT_EQ(view.getSignature(1)->pixel(50, 34).alpha, 255);
    EXPECT_EQ(view.getSignature(1)->pixel(50, 36).alpha, 0);
    view.setStrokeColor(kRed);
    EXPECT_EQ(view.getSignature(1)->pixel(50, 30), kRedPixel);
    EXPECT_EQ(redraws, 0) << "the setters request no redraw";
}

TEST_F(PeluSignatureViewTest, ImagesMeasureTheBoundsWithATransparentBackground) {
    view.setStrokeColor(kRed);
    // An opaque background is set on purpose: the pixels beside the line must still equal Pixel{},
    // as the exported image leaves the background out.
    view.setSignatureBackgroundColor({0, 1, 0, 1});
    view.setSignatureData("v03MP1AL1|Ch5aHg==");
    // The size in points stays 300 by 100 at both scales, while the pixel size and the sampled
    // positions grow with the scale.
    for (double scale : {1.0, 2.0}) {
        const auto image = view.getSignature(scale);
        ASSERT_TRUE(image) << scale;
        EXPECT_EQ(image->pixelWidth(), 300 * scale);
        EXPECT_EQ(image->pixelHeight(), 100 * scale);
        EXPECT_EQ(image->width(), 300);
        EXPECT_EQ(image->height(), 100);
        EXPECT_EQ(image->scale(), scale);
        EXPECT_EQ(image->pixel(static_cast<int>(50 * scale), static_cast<int>(30 * scale)),
                  kRedPixel);
        for (auto [x, y] : {std::pair{0, 0}, {299, 99}, {50, 60}, {95, 30}}) {
            EXPECT_EQ(image->pixel(static_cast<int>(x * scale), static_cast<int>(y * scale)),
                      Pixel{})
                << x << "," << y << " at " << scale;
        }
        const auto png = image->pngData();
        // Guards the read below. A PNG file starts with an eight-byte signature whose second to
        // fourth bytes are the letters PNG.
        ASSERT_GT(png.size(), 8u);
        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    }
    view.setScreenScale(3);
    // Scale 0 stands for the screen scale, so 300 points become 900 pixels.
    const auto atScreenScale = view.getSignature(0);
    ASSERT_TRUE(atScreenScale);
    EXPECT_EQ(atScreenScale->pixelWidth(), 900);
    EXPECT_EQ(atScreenScale->scale(), 3);
    // A scale that is negative, not finite or far too large gives no image; 1e6 would ask for 300
    // million pixels a row.
    for (double scale : {-1.0, kNaN, kInf, 1e6}) {
        EXPECT_FALSE(view.getSignature(scale)) << scale;
    }
    view.clear();
    EXPECT_FALSE(view.getSignature(1));
    EXPECT_FALSE(view.getCroppedSignature(1));
}

TEST_F(PeluSignatureViewTest, CropIsTheBoundsGrownByHalfTheWidthTimesTheScale) {
    view.setSignatureData("v03MP1AL1|ChRuRg==");  // (10, 20) to (110, 70)
    // The whole bitmap at the same scale is the reference that the crop's pixels are compared
    // with.
    const auto whole = view.getSignature(2);
    const auto crop = view.getCroppedSignature(2);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(crop);
    // (9, 19, 102, 52) in points, (18, 38, 204, 104) in pixels.
    EXPECT_EQ(crop->pixelWidth(), 204);
    EXPECT_EQ(crop->pixelHeight(), 104);
    // The crop reports scale 1 although it was made at 2, so its width in points equals its 204
    // pixels.
    EXPECT_EQ(crop->scale(), 1);
    EXPECT_EQ(crop->width(), 204);
    // The offset (18, 38) is the crop's corner in the whole bitmap, and (203, 103) is the crop's
    // last pixel.
    for (auto [x, y] : {std::pair{0, 0}, {2, 2}, {100, 52}, {203, 103}, {150, 20}}) {
        EXPECT_EQ(crop->pixel(x, y), whole->pixel(x + 18, y + 38)) << x << "," << y;
    }
    // Crop pixel (2, 2) is pixel (20, 40) of the whole bitmap, which at scale 2 is the point (10,
    // 20).
    EXPECT_EQ(crop->pixel(2, 2).alpha, 255) << "the stroke's start";
}

TEST_F(PeluSignatureViewTest, CropHoldsTheControlPointsAndIsCutToTheBitmap) {
    // A curve from (10, 40) to (110, 40) whose control points lie at y 0: the
    // curve itself rises only to y 10, but the bounds reach y 0, and the
    // grown rectangle's top (-1) is cut at the bitmap's edge.
    view.setSignatureData("v03MP1AC3|CigoAFAAbig=");
    const auto crop = view.getCroppedSignature(1);
    ASSERT_TRUE(crop);
    // From x 9 to 111 is 102 pixels. From y -1 to 41 would be 42 rows, and the cut at 0 leaves 41.
    EXPECT_EQ(crop->pixelWidth(), 102);
    EXPECT_EQ(crop->pixelHeight(), 41);
    EXPECT_EQ(crop->pixel(51, 4).alpha, 0) << "above the curve's top";
    // Crop column 51 is x 60, the middle of the curve. There y is 40 * (1/8 + 1/8) = 10, as both
    // control points have y 0, and width 2 covers rows 9 and 10.
    EXPECT_EQ(crop->pixel(51, 10).alpha, 255) << "the curve's top";

    EXPECT_FALSE(view.getCroppedSignature(0)) << "the crop rectangle has no size";
    // The whole image reads 0 as the screen scale, whereas the crop multiplies its rectangle by
    // the 0 it was given.
    EXPECT_TRUE(view.getSignature(0));

    PeluSignatureView small({0, 0, 50, 50});
    small.setSignatureData("v03MP1AL1|yMjIyA==");  // a dot at (200, 200)
    // The path is not empty, so there is a bitmap, even though the dot lies outside it.
    EXPECT_TRUE(small.getSignature(1));
    EXPECT_FALSE(small.getCroppedSignature(1)) << "nothing of it inside the bitmap";
    // Growing the bounds by half of NaN gives no usable rectangle, and the result must again be no
    // image.
    small.setStrokeWidth(kNaN);
    EXPECT_FALSE(small.getCroppedSignature(1));
}

TEST_F(PeluSignatureViewTest, PdfIsOnePageOfTheFrameWithTheStrokeWhereTheViewShowsIt) {
    view.setStrokeColor(kRed);
    view.setStrokeWidth(10);
    // A straight segment along y = 10.5 from x 20 to x 140, near the top.
    stroke(view, {{20, 10.5}, {60, 10.5}, {100, 10.5}, {140, 10.5}, {180, 10.5}});
    PdfReader pdf(view.getPDFSignature());
    EXPECT_EQ(pdf.info("Pages"), "1");
    EXPECT_EQ(pdf.info("Page size"), "300 x 100 pts");
    // A PDF point is 1/72 inch, so 144 dots an inch turn the 300 by 100 page into 600 by 200
    // pixels.
    const auto page = pdf.render(144);  // two pixels a point
    ASSERT_TRUE(page);
    ASSERT_EQ(page->width, 600);
    ASSERT_EQ(page->height, 200);
    const auto image = view.getSignature(2);
    // These columns are x 30, 80 and 135 in points, all within the segment, which ends midway
    // between 100 and 180.
    for (int x : {60, 160, 270}) {
        // At width 1 the line covers y 10 to 11, which is rows 20 and 21. The bitmap's line at
        // width 10 covers y 5.5 to 15.5 and so includes them.
        for (int y : {20, 21}) {  // the line at width 1, not 10
            const auto p = page->at(x, y);
            // The limits leave room for the smoothing and color conversion of the PDF renderer.
            EXPECT_TRUE(p.red > 200 && p.green < 60 && p.blue < 60) << x << "," << y;
            EXPECT_EQ(image->pixel(x, y), kRedPixel) << "the view draws it there too";
        }
        // Rows 19 and 22 would be painted at width 10. A page drawn upside down would have the
        // line at y 89 to 90, so row 179 would be red.
        for (int y : {19, 22, 179, 180}) {  // beside it, and where a flip would put it
            const auto p = page->at(x, y);
            EXPECT_TRUE(p.red > 240 && p.green > 240 && p.blue > 240) << x << "," << y;
        }
    }
    const auto dot = page->at(280, 21);  // the end dot (at x 140): no mark with butt caps
    EXPECT_TRUE(dot.green > 240) << "the end dot leaves no mark";
}

TEST_F(PeluSignatureViewTest, PdfOfTapsOrOfNothingIsABlankPage) {
    PeluSignatureView taps({0, 0, 120, 80});
    stroke(taps, {{30, 30}});
    stroke(taps, {{60, 40}});
    PeluSignatureView empty({0, 0, 120, 80});
    // Unlike the bitmap exports, the PDF export returns a document for an empty path too.
    for (const PeluSignatureView* v : {&taps, &empty}) {
        PdfReader pdf(v->getPDFSignature());
        EXPECT_EQ(pdf.info("Pages"), "1");
        EXPECT_EQ(pdf.info("Page size"), "120 x 80 pts");
        const auto page = pdf.render(72);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->width, 120);
        for (const auto& p : page->pixels) {
            // ASSERT ends the test at the first colored pixel instead of reporting up to 9600 of
            // them.
            ASSERT_TRUE(p.red == 255 && p.green == 255 && p.blue == 255);
        }
    }
}

TEST_F(PeluSignatureViewTest, ReadingATextAppendsAndRequestsARedrawUnlessRefused) {
    stroke(view, {{1, 2}});
    redraws = 0;
    // In turn: no text, no bar, a capital V in the prefix, and base64 without its padding.
    for (const char* refused : {"", "v03", "V03MP1AL1|ChQKFA==", "v03MP1AL1|ChQKFA"}) {
        view.setSignatureData(refused);
    }
    EXPECT_EQ(redraws, 0);
    EXPECT_EQ(view.path().elements().size(), 2u);
    // A prefix and a bar with no elements are accepted: nothing is appended, yet a redraw is
    // requested.
    view.setSignatureData("v03|");
    EXPECT_EQ(redraws, 1);
    view.setSignatureData("v03MP1AL1|ChQKFA==");
    EXPECT_EQ(redraws, 2);
    // The text read in follows the dot already there, in one list of elements and one run of
    // coordinates.
    EXPECT_EQ(view.getSignatureData(1), "v03MP1AL1MP1AL1|AQIBAgoUChQ=");
}

TEST_F(PeluSignatureViewTest, TextTheViewWroteReadsBackToTheSameText) {
    std::vector<Point> track;
    for (int i = 0; i <= 60; ++i) {
        // Fractional coordinates, with x from 12.3 to 234.3, so that writing the text has
        // something to drop.
        track.push_back({12.3 + 3.7 * i, 50 + 30 * std::sin(i * 0.4) + 0.37 * i});
    }
    stroke(view, track);
    stroke(view, {{270.2, 20.9}});  // right of 255: pressed onto the edge
    const std::string text = view.getSignatureData(1);
    PeluSignatureView readBack({0, 0, 300, 100});
    readBack.setSignatureData(text);
    // The texts are compared and not the points, because the first writing has already lost the
    // fractions.
    EXPECT_EQ(readBack.getSignatureData(1), text);
    EXPECT_EQ(readBack.path().elements().size(), view.path().elements().size());
    // (270.2, 20.9) comes back as (255, 20): x is limited to 255, and the fraction of y is cut
    // off, not rounded.
    EXPECT_EQ(readBack.path().elements().back(), lineTo({255, 20}));
}

// Draws the view into an ARGB surface of w by h pixels at one pixel a point.
struct Surface {
    Surface(int w, int h)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h)),
          cr(cairo_create(surface)) {}
    ~Surface() {
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
    }
    std::uint32_t at(int x, int y) {
        // Cairo requires a flush before the pixel memory is read directly, as drawing may still be
        // pending.
        cairo_surface_flush(surface);
        const auto* row =
            cairo_image_surface_get_data(surface) + y * cairo_image_surface_get_stride(surface);
        // The stride is in bytes, so the row is found before the cast, and x then counts whole
        // pixels. A pixel is a native-endian word with alpha in the top byte: 0xFFFF0000 is opaque
        // red. Neither x nor y is checked against the size.
        return reinterpret_cast<const std::uint32_t*>(row)[x];
    }
    // Must stay declared before cr: members are initialized in declaration order, and cr is
    // created from this surface.
    cairo_surface_t* surface;
    cairo_t* cr;
};

TEST_F(PeluSignatureViewTest, DrawPaintsTheBackgroundOnceSetAndStaysInsideTheBounds) {
    PeluSignatureView small({0, 0, 40, 20});
    small.setStrokeColor(kRed);
    small.setSignatureData("v03MP1AL1|BQo8Cg==");  // (5, 10) to (60, 10): past the right edge
    EXPECT_FALSE(small.backgroundColor());
    Surface screen(80, 30);
    // An unusual value that draw() has to leave in place, although it strokes at the view's own
    // width.
    cairo_set_line_width(screen.cr, 7);
    small.draw(screen.cr);
    EXPECT_EQ(screen.at(20, 10), 0xFFFF0000u);
    EXPECT_EQ(screen.at(20, 3), 0u) << "no background until one is set";
    // The line runs on to x 60 and the surface to x 80, so it is the view's right edge at 40 that
    // keeps this pixel empty.
    EXPECT_EQ(screen.at(50, 10), 0u) << "clipped to the bounds";
    EXPECT_EQ(cairo_get_line_width(screen.cr), 7) << "the host's context is restored";

    small.setSignatureBackgroundColor({0, 0, 1, 1});
    EXPECT_EQ(small.backgroundColor(), (Color{0, 0, 1, 1}));
    small.draw(screen.cr);
    EXPECT_EQ(screen.at(20, 3), 0xFF0000FFu);
    EXPECT_EQ(screen.at(20, 10), 0xFFFF0000u);
    // The background stops at the view's edge as well.
    EXPECT_EQ(screen.at(45, 3), 0u);
    // There is no output to check; the test passes when the call returns.
    small.draw(nullptr);
}

TEST_F(PeluSignatureViewTest, UiThreadFeedsTouchesWhileAWorkerExports) {
    // The host redraws at once from its redraw handler: the view's lock is
    // not held while the handler runs or while the view draws.
    Surface screen(300, 100);
    std::atomic<int> drawn{0};
    // Replaces the fixture's counter. Drawing from inside the handler would deadlock if the view
    // held a non-recursive lock while calling it.
    view.setNeedsDisplayHandler([&] {
        view.draw(screen.cr);
        ++drawn;
    });
    std::atomic<bool> done{false};
    std::thread worker([&] {
        int exports = 0;
        // At least five exports run even if the main thread finishes its strokes first.
        while (!done.load() || exports < 5) {
            const std::string text = view.getSignatureData(1);
            EXPECT_TRUE(text.empty() || text.rfind("v03", 0) == 0);
            // No crop is a valid answer here, since the path may be empty at the start or just
            // after a clear().
            if (const auto crop = view.getCroppedSignature(1)) {
                EXPECT_GT(crop->pixelWidth(), 0);
            }
            EXPECT_FALSE(view.getPDFSignature().empty());
            ++exports;
        }
    });
    for (int s = 0; s < 30; ++s) {
        std::vector<Point> track;
        for (int i = 0; i < 12; ++i) {
            track.push_back({10.0 + 8 * i, 20.0 + s * 2 + (i % 3)});
        }
        stroke(view, track);
        // Clears after strokes 10, 20 and 30, so the worker can meet both a growing and an emptied
        // path.
        if (s % 10 == 9) {
            view.clear();
        }
    }
    done = true;
    // The worker uses done and the view by reference, so it must end before they are destroyed;
    // destroying a joinable std::thread would also terminate the program.
    worker.join();
    EXPECT_GT(drawn.load(), 0);
}

}  // namespace
}  // namespace morvane
