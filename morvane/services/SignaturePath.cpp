/*
 * Records a drawn path element by element and lets callers compare, walk or measure it. Each
 * drawing call stores a kind and a three-slot point array through add(). pointCount() decides how
 * many slots count and usedPoints() applies it, so comparison, visiting and bounds() ignore the
 * unused slots.
 */
#include "morvane/services/SignaturePath.h"

#include <algorithm>

namespace morvane {

std::span<const SignaturePath::Point> SignaturePath::Element::usedPoints() const {
    return std::span<const Point>(points.data(), pointCount(kind));
}

bool operator==(const SignaturePath::Element& a, const SignaturePath::Element& b) {
    if (a.kind != b.kind) {
        return false;
    }
    const auto pa = a.usedPoints();
    const auto pb = b.usedPoints();
    // Equal kinds give equal point counts, so both spans have the same length here.
    return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end());
}

std::size_t SignaturePath::pointCount(ElementKind kind) {
    switch (kind) {
        case ElementKind::MoveToPoint:
        case ElementKind::AddLineToPoint:
            return 1;
        case ElementKind::AddQuadCurveToPoint:
            return 2;
        case ElementKind::AddCurveToPoint:
            return 3;
        case ElementKind::CloseSubpath:
            break;
    }
    return 0;
}

void SignaturePath::add(ElementKind kind, std::array<Point, 3> points) {
    elements_.push_back(Element{kind, points});
}

void SignaturePath::moveToPoint(Point point) {
    add(ElementKind::MoveToPoint, {point});
}

void SignaturePath::addLineToPoint(Point point) {
    add(ElementKind::AddLineToPoint, {point});
}

void SignaturePath::addQuadCurveToPoint(Point end, Point controlPoint) {
    add(ElementKind::AddQuadCurveToPoint, {controlPoint, end});
}

void SignaturePath::addCurveToPoint(Point end, Point controlPoint1, Point controlPoint2) {
    // The end point arrives first but is stored last. SignatureText::read() follows the same order
    // when it rebuilds a cubic, taking the end from points[index + 2].
    add(ElementKind::AddCurveToPoint, {controlPoint1, controlPoint2, end});
}

void SignaturePath::closeSubpath() {
    add(ElementKind::CloseSubpath, {});
}

void SignaturePath::append(const SignaturePath& other) {
    elements_.insert(elements_.end(), other.elements_.begin(), other.elements_.end());
}

void SignaturePath::removeAllPoints() {
    elements_.clear();
}

void SignaturePath::forEachPathElement(const ElementVisitor& visitor) const {
    // The visitor must not add to or clear this path: the loop and the span it receives both refer
    // to the storage of elements_.
    for (const Element& element : elements_) {
        visitor(element.kind, element.usedPoints());
    }
}

SignaturePath::Rect SignaturePath::bounds() const {
    bool any = false;
    double minX = 0;
    double minY = 0;
    double maxX = 0;
    double maxY = 0;
    for (const Element& element : elements_) {
        for (const Point& p : element.usedPoints()) {
            // The first point replaces the zeros; otherwise the rectangle would stretch to the
            // origin. Points (10, 20) and (30, 5) give x 10, y 5, width 20, height 15.
            if (!any) {
                minX = maxX = p.x;
                minY = maxY = p.y;
                any = true;
                continue;
            }
            minX = std::min(minX, p.x);
            minY = std::min(minY, p.y);
            maxX = std::max(maxX, p.x);
            maxY = std::max(maxY, p.y);
        }
    }
    return Rect{minX, minY, maxX - minX, maxY - minY};
}

}  // namespace morvane
