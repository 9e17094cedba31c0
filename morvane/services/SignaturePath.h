#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "morvane/Export.h"

namespace morvane {

// The path of a handwritten signature: an ordered list of elements (moves,
// lines, quadratic and cubic curves, closes), each with its fixed number of
// points, in the view's coordinates (origin at the top-left, y growing
// downwards). Elements stay as they were added: nothing merges, drops or
// reorders them.
//
// A plain value; not synchronised: const members may be called from several
// threads at once, a change needs the only access (the signature view
// guards its own path).
class MORVANE_EXPORT SignaturePath {
  public:
    struct Point {
        double x = 0;
        double y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };

    struct Rect {
        double x = 0;
        double y = 0;
        double width = 0;
        double height = 0;
        friend bool operator==(const Rect&, const Rect&) = default;
    };

    // The raw values are those of the element kinds of the signature text's
    // original platform.
    enum class ElementKind : int {
        MoveToPoint = 0,          // 1 point: the new current point
        AddLineToPoint = 1,       // 1 point: the end point
        AddQuadCurveToPoint = 2,  // 2 points: the control point, the end point
        AddCurveToPoint = 3,      // 3 points: control point 1, control point 2, the end point
        CloseSubpath = 4,         // no point
    };

    struct Element {
        ElementKind kind = ElementKind::MoveToPoint;
        std::array<Point, 3> points{};  // the first pointCount(kind) are used
        std::span<const Point> usedPoints() const;
        friend MORVANE_EXPORT bool operator==(const Element& a, const Element& b);
    };

    using ElementVisitor = std::function<void(ElementKind kind, std::span<const Point> points)>;

    static std::size_t pointCount(ElementKind kind);

    void moveToPoint(Point point);
    void addLineToPoint(Point point);
    void addQuadCurveToPoint(Point end, Point controlPoint);
    void addCurveToPoint(Point end, Point controlPoint1, Point controlPoint2);
    void closeSubpath();
    // Appends every element of `other`, in order.
    void append(const SignaturePath& other);
    void removeAllPoints();

    bool isEmpty() const { return elements_.empty(); }
    const std::vector<Element>& elements() const { return elements_; }
    // Calls `visitor` once for each element, in order, before returning.
    void forEachPathElement(const ElementVisitor& visitor) const;
    // The smallest rectangle that holds every point of every element,
    // control points included; all zero for a path without points.
    Rect bounds() const;

    friend bool operator==(const SignaturePath&, const SignaturePath&) = default;

  private:
    void add(ElementKind kind, std::array<Point, 3> points);

    std::vector<Element> elements_;
};

}  // namespace morvane
