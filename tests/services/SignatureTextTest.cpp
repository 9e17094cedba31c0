// The "v03" signature text: the writer's texts, the reader's refusals and
// what it appends, read against written.
#include "morvane/services/SignatureText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace morvane {
namespace {

using Kind = SignaturePath::ElementKind;
using Point = SignaturePath::Point;

// A line back to its own starting point, so the path has two elements and the same point is
// written twice.
SignaturePath tap(Point p) {
    SignaturePath path;
    path.moveToPoint(p);
    path.addLineToPoint(p);
    return path;
}

// Elements as "MP(x,y)", "AC(x,y x,y x,y)"... for readable comparisons.
std::string describe(const SignaturePath& path) {
    std::string out;
    path.forEachPathElement([&](Kind kind, std::span<const Point> points) {
        // Indexed by the enumerator's numeric value, so the order here has to follow that of
        // ElementKind.
        static const char* const names[] = {"MP", "AL", "AQ", "AC", "CP"};
        out += names[static_cast<int>(kind)];
        out += "(";
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Whole values print without decimals, 10 rather than 10.000000, which keeps the
            // expected strings short; a fraction would still show.
            auto number = [](double v) {
                return v == std::floor(v) ? std::to_string(static_cast<long long>(v))
                                          : std::to_string(v);
            };
            out += (i ? " " : "") + number(points[i].x) + "," + number(points[i].y);
        }
        out += ")";
    });
    return out;
}

// A text is "v03", a code with its point count for each element, "|", and the Base64 of one byte
// per coordinate, x before y. The tap at (10.7, 20.2) gives the bytes 10, 20, 10, 20, hence
// "ChQKFA==".
TEST(SignatureTextTest, WriterTexts) {
    SignaturePath curve;
    curve.moveToPoint({0, 0});
    // The end point is the first argument but the last one written: the curve's bytes are 4,0 then
    // 8,0 then 12,4.
    curve.addCurveToPoint({12, 4}, {4, 0}, {8, 0});
    curve.moveToPoint({12, 4});
    curve.addLineToPoint({12, 4});

    SignaturePath clamped;
    clamped.moveToPoint({-0.5, -40});
    clamped.addLineToPoint({255.9, 1000});
    clamped.addLineToPoint({37.999, 12.9});
    clamped.addLineToPoint({0.99, 300.25});

    SignaturePath plusAndSlash;
    // The bytes 251 and 255 split into the six-bit values 62, 63 and 60, so the text needs both
    // "+" and "/", the characters in which the standard and URL-safe alphabets differ.
    plusAndSlash.moveToPoint({251.7, 255});

    // Coordinates are numbered in the order they are written, control points before end points, so
    // the expected bytes simply run from 1 to 14 and a swapped point would show. The close adds a
    // code but no bytes.
    SignaturePath allKinds;
    allKinds.moveToPoint({1, 2});
    allKinds.addLineToPoint({3, 4});
    allKinds.addQuadCurveToPoint({7, 8}, {5, 6});
    allKinds.addCurveToPoint({13, 14}, {9, 10}, {11, 12});
    allKinds.closeSubpath();

    struct Case {
        const char* name;
        SignaturePath path;
        const char* text;
    };
    const Case cases[] = {
        {"tap", tap({10.7, 20.2}), "v03MP1AL1|ChQKFA=="},
        {"curve", curve, "v03MP1AC3MP1AL1|AAAEAAgADAQMBAwE"},
        {"clamped and truncated", clamped, "v03MP1AL1AL1AL1|AAD//yUMAP8="},
        {"plus and slash", plusAndSlash, "v03MP1|+/8="},
        {"all five kinds", allKinds, "v03MP1AL1AQ2AC3CP0|AQIDBAUGBwgJCgsMDQ4="},
        {"empty", SignaturePath(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SignatureText::write(c.path), c.text) << c.name;
    }
}

// Clamping has to come before the conversion, because turning NaN or an out-of-range double into
// an integer is undefined in C++. 254.999 gives 254, which shows that the fraction is cut and not
// rounded.
TEST(SignatureTextTest, CoordinateBytesClampThenTruncate) {
    const std::pair<double, int> cases[] = {
        {12.9, 12},
        {0.99, 0},
        {-3.5, 0},
        {255.0, 255},
        {300.25, 255},
        {-0.5, 0},
        {-40, 0},
        {255.9, 255},
        {1000, 255},
        {37.999, 37},
        {0, 0},
        {254.999, 254},
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), 255},
        {-std::numeric_limits<double>::infinity(), 0},
    };
    for (const auto& [coordinate, byte] : cases) {
        EXPECT_EQ(SignatureText::coordinateByte(coordinate), byte) << coordinate;
    }
}

// Each call appends its code to the same string and returns the number of points, not of
// coordinates: a curve returns 3 although it writes six bytes.
TEST(SignatureTextTest, ElementCodesAndPointCounts) {
    std::string codes;
    EXPECT_EQ(SignatureText::signatureElementCode(Kind::MoveToPoint, codes), 1u);
    EXPECT_EQ(SignatureText::signatureElementCode(Kind::AddLineToPoint, codes), 1u);
    EXPECT_EQ(SignatureText::signatureElementCode(Kind::AddQuadCurveToPoint, codes), 2u);
    EXPECT_EQ(SignatureText::signatureElementCode(Kind::AddCurveToPoint, codes), 3u);
    EXPECT_EQ(SignatureText::signatureElementCode(Kind::CloseSubpath, codes), 0u);
    EXPECT_EQ(codes, "MP1AL1AQ2AC3CP0");
}

TEST(SignatureTextTest, RefusedTextsLeaveThePathUntouched) {
    // The literal with the accent is split in two because a hex escape takes in every hex digit
    // that follows, and the "C" of "ChQK" would be read as part of it.
    const std::string refused[] = {
        "",
        "v0",
        "v03",                   // no separator
        "V03MP1AL1|ChQKFA==",    // the wrong case
        "v02MP1AL1|ChQKFA==",    // another version
        " v03MP1AL1|ChQKFA==",   // a leading blank
        "v03MP1AL1ChQKFA==",     // no "|"
        "v03MP1AL1|ChQKFA",      // missing padding
        "v03MP1AL1|ChQKFA=",     // short padding
        "v03MP1AL1|ChQK FA==",   // a blank inside
        "v03MP1AL1|ChQKFA==\n",  // a trailing line break
        "v03MP1AL1|ChQK\nFA==",  // a line break inside
        "v03MP1|-_8=",           // the URL-safe alphabet
        "v03MP1|+/9=",           // unused bits set
        "v03MP1AL1|\xCC\x81"
        "ChQKFA==",  // "|" with a combining accent is no "|"
    };
    for (const auto& text : refused) {
        // The path starts with content, so a refusal that cleared it would be noticed as well as
        // one that appended to it.
        SignaturePath path = tap({1, 2});
        const SignaturePath before = path;
        EXPECT_FALSE(SignatureText::read(text, path)) << text;
        EXPECT_EQ(path, before) << text;
    }
}

TEST(SignatureTextTest, ReadAppendsWhatTheGroupsDescribe) {
    struct Case {
        const char* text;
        const char* appended;
    };
    // "ChQeKA==" holds 10, 20, 30, 40, which is two points. When a group needs more points than
    // are left, reading ends there but still succeeds and keeps what was appended. Three bytes
    // give no point at all, not even one from the first two.
    const Case cases[] = {
        {"v03MP1AL1|ChQKFA==", "MP(10,20)AL(10,20)"},
        {"v03MP1AC3|AQIDBAUGBwg=", "MP(1,2)AC(3,4 5,6 7,8)"},
        {"v03|", ""},
        {"v03MP1|AAAA", ""},                                     // three bytes: no point
        {"v03MP1AL1AC3MP1|ChQeKA==", "MP(10,20)AL(30,40)"},      // ends at the curve
        {"v03MP1AL1AL1MP1|ChQeKA==", "MP(10,20)AL(30,40)"},      // ends at the second line
        {"v03XY1MP1ZZ9AL1|ChQeKA==", "MP(10,20)AL(30,40)"},      // unknown groups skipped
        {"v03MP1CP0AQ2AL1|ChQeKA==", "MP(10,20)AL(30,40)"},      // no point for CP and AQ
        {"v03MP7AL3|ChQeKA==", "MP(10,20)AL(30,40)"},            // the digit is not read
        {"v03MP1AL1A|AQIDBAUG", "MP(1,2)AL(3,4)MP(5,6)"},        // the last group: whole text
        {"v03A|AQID", ""},                                       // a one-character code text
        {"v03MP1AL1|ChQKFA==|junk|more", "MP(10,20)AL(10,20)"},  // pieces after the second "|"
        {"v03MP1AL1|//8=", "MP(255,255)"},                       // a missing point
    };
    for (const auto& c : cases) {
        SignaturePath path;
        EXPECT_TRUE(SignatureText::read(c.text, path)) << c.text;
        EXPECT_EQ(describe(path), c.appended) << c.text;
    }
}

// The same text read twice appears twice: reading neither clears the path nor drops repeats.
TEST(SignatureTextTest, ReadingAppendsAfterWhatThePathHolds) {
    SignaturePath path = tap({1, 2});
    ASSERT_TRUE(SignatureText::read("v03MP1AL1|ChQKFA==", path));
    ASSERT_TRUE(SignatureText::read("v03MP1AL1|ChQKFA==", path));
    EXPECT_EQ(describe(path), "MP(1,2)AL(1,2)MP(10,20)AL(10,20)MP(10,20)AL(10,20)");
}

TEST(SignatureTextTest, QuadraticCurveAndCloseReadBackWithoutTheirElements) {
    // The reader appends nothing for "AQ" and moves no index: the curve's
    // two points go to the following groups.
    SignaturePath path;
    // The bytes 1 to 14 make seven points. MP and AL take two, AQ takes none, so AC gets points
    // three to five instead of the last three. The two points left over do not cause a refusal.
    ASSERT_TRUE(SignatureText::read("v03MP1AL1AQ2AC3CP0|AQIDBAUGBwgJCgsMDQ4=", path));
    EXPECT_EQ(describe(path), "MP(1,2)AL(3,4)AC(5,6 7,8 9,10)");
}

// The first write loses fractions and anything outside 0 to 255, so the drawn and read paths
// differ in their coordinates. Texts are compared instead: whole values already in range must
// write back unchanged.
TEST(SignatureTextTest, WrittenTextsReadBackToTheSameText) {
    SignaturePath drawn;
    for (int i = 0; i < 40; ++i) {
        const double t = i * 0.3;
        drawn.moveToPoint({20 + 5 * t, 60 + 30 * std::sin(t)});
        // The second control point lies outside the byte range on both axes, so every curve is
        // also clamped, here to (0, 255).
        drawn.addCurveToPoint({22.5 + 5 * t, 60 + 30 * std::sin(t + 0.15)},
                              {21 + 5 * t, 61 + 30 * std::cos(t)}, {-3.2, 400.7});
    }
    drawn.moveToPoint({0.4, 254.6});
    drawn.addLineToPoint({0.4, 254.6});
    const std::string text = SignatureText::write(drawn);
    SignaturePath read;
    ASSERT_TRUE(SignatureText::read(text, read));
    // 82 elements: two from each of the 40 rounds and two for the closing tap.
    EXPECT_EQ(read.elements().size(), drawn.elements().size());
    EXPECT_EQ(SignatureText::write(read), text);
    // 18 is the length of the expected tail, nine characters for each element.
    EXPECT_EQ(describe(read).substr(describe(read).size() - 18), "MP(0,254)AL(0,254)");
}

}  // namespace
}  // namespace morvane
