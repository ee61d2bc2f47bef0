/*
 * Keeps a photo's placement and a crop rectangle in step while the area, zoom, rotation and
 * gestures change. The photo is described by a base size fitted to the area, a scale, a centre and
 * an angle, from which imageScreenRect derives its bounding box. Nearly every change of photo or
 * crop ends in constrainRectToImage, which holds the crop inside that box. A layout must come
 * first, since it sets the base size; a gesture then runs from scaleStart through scaleUpdate to
 * scaleEnd, and cropParameters converts the result to photo pixels.
 */
#include "tavelo_desktop/logic/crop_geometry.h"

#include <QLineF>
#include <QString>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace tavelo {

namespace {

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

QRectF fromEdges(double left, double top, double right, double bottom)
{
    return QRectF(QPointF(left, top), QPointF(right, bottom));
}

} // namespace

double cropAspectRatio(const QString& orientation)
{
    return orientation.toLower() == QStringLiteral("landscape") ? 4.0 / 3.0 : 3.0 / 4.0;
}

CropGeometry::CropGeometry(double imageWidth, double imageHeight, double aspectRatio)
    : _imageWidth(imageWidth), _imageHeight(imageHeight), _aspectRatio(aspectRatio)
{
}

void CropGeometry::layout(const QSizeF& bounds)
{
    // Repeated layouts with unchanged bounds do nothing, so a crop the user placed survives them.
    if (!hasCrop())
        initializeDimensions(bounds);
    else if (_lastConstraints && *_lastConstraints != bounds)
        updateConstraints(bounds);
}

// Fits the whole photo into the bounds and centres it, dropping any pan: 4000 x 3000 in an 800 x
// 800 area gives 800 x 600. The scale is left to the caller.
void CropGeometry::_fitBase(const QSizeF& bounds)
{
    const double w = bounds.width();
    const double h = bounds.height();
    const double r = _imageHeight > 0 ? _imageWidth / _imageHeight : 1.0;
    if (h > 0 && r > w / h)
        _baseImageSize = QSizeF(w, w / r);
    else
        _baseImageSize = QSizeF(r * h, h);
    _lastConstraints = bounds;
    _imageCenter = QPointF(w / 2.0, h / 2.0);
}

void CropGeometry::initializeDimensions(const QSizeF& bounds)
{
    _fitBase(bounds);
    _imageScale = 1.0;
    _cropRect = maxCropRectInImage();
}

void CropGeometry::updateConstraints(const QSizeF& bounds)
{
    // The old box has to be read before _fitBase overwrites the size and centre it is derived
    // from. The crop is then carried over as fractions of the box: a left edge 100 into a box 800
    // wide lies 50 into one 400 wide.
    const QRectF b0 = imageScreenRect();
    const QRectF c = _cropRect;
    _fitBase(bounds);
    const QRectF b1 = imageScreenRect();
    // A box without area has no fractions to carry over and would divide by zero, so the crop is
    // placed afresh.
    if (b0.width() <= 0 || b0.height() <= 0) {
        _cropRect = maxCropRectInImage();
        return;
    }
    const double left = b1.left() + (c.left() - b0.left()) / b0.width() * b1.width();
    const double top = b1.top() + (c.top() - b0.top()) / b0.height() * b1.height();
    const double width = c.width() / b0.width() * b1.width();
    const double height = c.height() / b0.height() * b1.height();
    _cropRect = constrainRectToImage(QRectF(left, top, width, height));
}

QRectF CropGeometry::imageScreenRect() const
{
    double w = _baseImageSize.width() * _imageScale;
    double h = _baseImageSize.height() * _imageScale;
    // A rotated photo needs a larger upright box: 400 x 300 at 15 degrees takes about 464 x 393.
    // The absolute sine and cosine make both directions of rotation alike.
    if (std::abs(_rotationDegrees) >= 0.01) {
        const double a = radians(_rotationDegrees);
        const double c = std::abs(std::cos(a));
        const double s = std::abs(std::sin(a));
        const double bw = w * c + h * s;
        const double bh = w * s + h * c;
        w = bw;
        h = bh;
    }
    return QRectF(_imageCenter.x() - w / 2.0, _imageCenter.y() - h / 2.0, w, h);
}

QRectF CropGeometry::maxCropRectInImage() const
{
    const QRectF b = imageScreenRect();
    const double k = _aspectRatio;
    double w;
    double h;
    // The side that runs out first decides: a box wider than the wanted ratio gives its full
    // height, otherwise its full width.
    if (b.height() > 0 && b.width() / b.height() > k) {
        h = b.height();
        w = k * b.height();
    } else {
        w = b.width();
        h = b.width() / k;
    }
    const QPointF center = b.center();
    return QRectF(center.x() - w / 2.0, center.y() - h / 2.0, w, h);
}

// Settles the size before the position, because only a size that fits can be pushed back from the
// right or bottom without crossing the left or top. With allowResize, a side that is too long
// shrinks the other by the aspect ratio; without it, each side is cut on its own.
QRectF CropGeometry::constrainRectToImage(const QRectF& rect, bool allowResize) const
{
    const QRectF b = imageScreenRect();
    if (isEmptyRect(b))
        return rect;
    double w = rect.width();
    double h = rect.height();
    const double k = _aspectRatio;
    if (allowResize) {
        if (w > b.width()) {
            w = b.width();
            h = b.width() / k;
        }
        if (h > b.height()) {
            h = b.height();
            w = k * b.height();
        }
    } else {
        w = std::min(w, b.width());
        h = std::min(h, b.height());
    }
    double left = std::max(rect.left(), b.left());
    double top = std::max(rect.top(), b.top());
    if (left + w > b.right())
        left = b.right() - w;
    if (top + h > b.bottom())
        top = b.bottom() - h;
    return fromEdges(left, top, left + w, top + h);
}

CropDragMode CropGeometry::hitTest(const QPointF& p) const
{
    if (!hasCrop())
        return CropDragMode::drawNew;
    const QRectF& r = _cropRect;
    // Corners are tried before the interior because their hit circles reach into the rectangle.
    // Where circles overlap on a small crop, the first one tested wins.
    const auto near = [&p](const QPointF& corner) { return QLineF(p, corner).length() <= kHandleRadius; };
    if (near(r.topLeft()))
        return CropDragMode::resizeNW;
    if (near(r.topRight()))
        return CropDragMode::resizeNE;
    if (near(r.bottomLeft()))
        return CropDragMode::resizeSW;
    if (near(r.bottomRight()))
        return CropDragMode::resizeSE;
    if (p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom())
        return CropDragMode::moveRect;
    return CropDragMode::drawNew;
}

// Records the state at the press. Moves and resizes are worked out from this rectangle and the
// total travel, so corrections at the photo's edge do not add up from one update to the next.
void CropGeometry::scaleStart(const QPointF& focal, int pointerCount)
{
    _dragStartPoint = focal;
    _lastFocal = focal;
    _dragStartRect = _cropRect;
    _pinchStartScale = _imageScale;
    _dragMode = pointerCount < 2 ? hitTest(focal) : CropDragMode::pinchImage;
}

void CropGeometry::scaleUpdate(const QPointF& focal, double scale, int pointerCount)
{
    // Once a gesture has become a pinch it stays one until scaleEnd or the next scaleStart, so
    // lifting one of two fingers does not start dragging the crop.
    if (pointerCount > 1 || std::abs(scale - 1.0) > 0.01)
        _dragMode = CropDragMode::pinchImage;
    const QPointF d = focal - _dragStartPoint;
    switch (_dragMode) {
    case CropDragMode::none: break;
    case CropDragMode::moveRect: moveCrop(d); break;
    case CropDragMode::resizeNW:
    case CropDragMode::resizeNE:
    case CropDragMode::resizeSW:
    case CropDragMode::resizeSE: resizeCrop(_dragMode, d); break;
    case CropDragMode::drawNew: drawNewCrop(_dragStartPoint, focal); break;
    case CropDragMode::pinchImage: _applyPinch(focal, scale); break;
    }
    // Updated last, since _applyPinch needs the previous focal point to find how far the photo was
    // panned.
    _lastFocal = focal;
}

void CropGeometry::_applyPinch(const QPointF& focal, double scale)
{
    // Pans by the step since the last update, then zooms about the new focal point.
    _imageCenter += focal - _lastFocal;
    if (std::abs(scale - 1.0) > 0.01) {
        // The gesture's scale counts from its start, so it multiplies the starting zoom and not
        // the current one: a start at 2 and a scale of 1.5 give 3, however many updates came
        // between.
        const double z = std::clamp(_pinchStartScale * scale, kMinScale, kMaxScale);
        if (std::abs(z - _imageScale) > 0.0001) {
            _imageCenter = focal - (focal - _imageCenter) * (z / _imageScale);
            _imageScale = z;
        }
    }
    _cropRect = constrainRectToImage(_cropRect);
}

void CropGeometry::scroll(const QPointF& at, double dy)
{
    if (std::abs(dy) < 0.1)
        return;
    zoomImageAround(at, dy > 0 ? 1.0 / kWheelStep : kWheelStep);
}

void CropGeometry::zoomImageAround(const QPointF& at, double factor)
{
    const double z = std::clamp(_imageScale * factor, kMinScale, kMaxScale);
    // At a zoom limit the clamped value equals the current one, and the photo stays where it is.
    if (std::abs(z - _imageScale) < 0.0001)
        return;
    // Keeps the photo point under the pointer in place by stretching its distance to the centre:
    // with the pointer at 200 and the centre at 100, doubling the zoom moves the centre to 0.
    _imageCenter = at - (at - _imageCenter) * (z / _imageScale);
    _imageScale = z;
    _cropRect = constrainRectToImage(_cropRect);
}

// Returns the smallest size of the aspect ratio that covers both distances, then raises it to the
// minimum side. At a ratio of 3:4, 100 x 100 becomes 100 x 133.3. At 4:3, 40 x 10 first becomes 60
// x 45 and then 80 x 60, so the second check has to follow the first.
QSizeF CropGeometry::_sizeRule(double a, double b) const
{
    const double k = _aspectRatio;
    double w;
    double h;
    if (a / std::max(b, 0.0001) > k) {
        w = a;
        h = a / k;
    } else {
        h = b;
        w = b * k;
    }
    if (w < kMinSide) {
        w = kMinSide;
        h = kMinSide / k;
    }
    if (h < kMinSide) {
        h = kMinSide;
        w = kMinSide * k;
    }
    return QSizeF(w, h);
}

void CropGeometry::drawNewCrop(const QPointF& start, const QPointF& current)
{
    const double dx = current.x() - start.x();
    const double dy = current.y() - start.y();
    // Travel under one pixel on both axes keeps the existing crop, so a mere click does not
    // replace it.
    if (std::abs(dx) < 1.0 && std::abs(dy) < 1.0)
        return;
    const QSizeF size = _sizeRule(std::abs(dx), std::abs(dy));
    const double left = dx < 0 ? start.x() - size.width() : start.x();
    const double top = dy < 0 ? start.y() - size.height() : start.y();
    _cropRect = constrainRectToImage(QRectF(left, top, size.width(), size.height()));
}

void CropGeometry::resizeCrop(CropDragMode mode, const QPointF& delta)
{
    // The corner opposite the dragged one is the anchor from which the new size is laid out. The
    // final constraint may still shift it when the result would leave the photo.
    const QRectF& r = _dragStartRect;
    QPointF anchor;
    QPointF dragged;
    switch (mode) {
    case CropDragMode::resizeNW:
        anchor = r.bottomRight();
        dragged = r.topLeft();
        break;
    case CropDragMode::resizeNE:
        anchor = r.bottomLeft();
        dragged = r.topRight();
        break;
    case CropDragMode::resizeSW:
        anchor = r.topRight();
        dragged = r.bottomLeft();
        break;
    case CropDragMode::resizeSE:
        anchor = r.topLeft();
        dragged = r.bottomRight();
        break;
    default: return;
    }
    const QPointF moved = dragged + delta;
    const QSizeF size = _sizeRule(std::abs(moved.x() - anchor.x()), std::abs(moved.y() - anchor.y()));
    // The rectangle stays on the dragged corner's original side of the anchor.
    const bool leftOfAnchor = mode == CropDragMode::resizeNW || mode == CropDragMode::resizeSW;
    const bool aboveAnchor = mode == CropDragMode::resizeNW || mode == CropDragMode::resizeNE;
    const double left = leftOfAnchor ? anchor.x() - size.width() : anchor.x();
    const double top = aboveAnchor ? anchor.y() - size.height() : anchor.y();
    _cropRect = constrainRectToImage(QRectF(left, top, size.width(), size.height()));
}

void CropGeometry::moveCrop(const QPointF& delta)
{
    // Resizing is off so that a crop pushed against an edge stops there at its own size.
    _cropRect = constrainRectToImage(_dragStartRect.translated(delta), false);
}

void CropGeometry::setRotation(double degrees)
{
    _rotationDegrees = std::clamp(degrees, -kMaxRotation, kMaxRotation);
    // The angle changes the bounding box, so the crop may have to shrink or shift. It does not
    // grow back when the angle returns to 0.
    _cropRect = constrainRectToImage(_cropRect);
}

void CropGeometry::resetCropToFit()
{
    // Without an earlier layout there is no area to centre in. Zoom and pan are reset, but the
    // rotation stays.
    if (!_lastConstraints)
        return;
    _imageScale = 1.0;
    _imageCenter = QPointF(_lastConstraints->width() / 2.0, _lastConstraints->height() / 2.0);
    _cropRect = maxCropRectInImage();
}

CropParameters CropGeometry::cropParameters() const
{
    const double W = _imageWidth;
    const double H = _imageHeight;
    const double a = radians(_rotationDegrees);
    const double c = std::abs(std::cos(a));
    const double s = std::abs(std::sin(a));
    const double rw = W * c + H * s;
    const double rh = W * s + H * c;
    const double k = _aspectRatio;
    double maxW;
    double maxH;
    if (rw / rh > k) {
        maxW = rh * k;
        maxH = rh;
    } else {
        maxW = rw;
        maxH = rw / k;
    }
    // Screen pixels per photo pixel, which needs a nonzero photo width and a layout beforehand. A
    // photo 4000 wide shown at a base width of 800 and scale 2 gives 0.4, so a crop 200 wide
    // covers 500 photo pixels.
    const double p = _baseImageSize.width() / W * _imageScale;
    double cw = _cropRect.width() / p;
    double ch = _cropRect.height() / p;
    // One factor for both sides brings an oversized crop within the limits without changing its
    // proportions.
    if (cw > maxW || ch > maxH) {
        const double f = std::min(maxW / cw, maxH / ch);
        cw *= f;
        ch *= f;
    }
    // setAspectRatio leaves a placed crop untouched, so the ratio can differ here; the side that
    // is too long is trimmed.
    if (std::abs(cw / ch - k) > 0.001) {
        if (cw / ch > k)
            cw = k * ch;
        else
            ch = cw / k;
    }
    // std::clamp needs lo <= hi; a crop wider than the box starts at 0.
    const auto clampTo = [](double v, double hi) { return std::max(0.0, std::min(v, hi)); };
    CropParameters out;
    // The photo's centre on screen corresponds to the middle of the rotated box, hence the half
    // width added to the offset from it.
    out.x = clampTo((_cropRect.left() - _imageCenter.x()) / p + rw / 2.0, rw - cw);
    out.y = clampTo((_cropRect.top() - _imageCenter.y()) / p + rh / 2.0, rh - ch);
    out.width = cw;
    out.height = ch;
    out.originalWidth = W;
    out.originalHeight = H;
    out.rotationDegrees = _rotationDegrees;
    return out;
}

ToneMatrix toneMatrix(std::int64_t saturationPercent, std::int64_t contrastPercent, std::int64_t brightnessPercent)
{
    ToneMatrix m;
    if (saturationPercent == 0 && contrastPercent == 0 && brightnessPercent == 0)
        return m;
    m.active = true;
    m.s = 1.0 + saturationPercent / 100.0 * 0.5;
    m.c = 1.0 + contrastPercent / 100.0 * 0.3;
    // The first term keeps mid-grey fixed under contrast: at 100 percent c is 1.3 and the offset
    // -38.25, so 127.5 maps to itself. Brightness at 100 percent adds 76.5.
    m.o = ((1.0 - m.c) / 2.0 + brightnessPercent / 100.0 * 0.3) * 255.0;
    return m;
}

} // namespace tavelo
