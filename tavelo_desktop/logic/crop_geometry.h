#pragma once
// The crop page's geometry, apart from its widgets: where the photo lies in
// the crop area at a zoom and a straightening angle, the crop rectangle of
// the panel's proportions kept on it, what a pointer gesture does to either,
// and the crop expressed in photo pixels at "Done". Every rectangle is in the
// crop area's own coordinates (origin top left, y down, logical pixels).

#include "tavelo_shared/models/crop_parameters.h"

#include <QPointF>
#include <QRectF>
#include <QSizeF>

#include <optional>

namespace tavelo {

enum class CropDragMode { none, moveRect, resizeNW, resizeNE, resizeSW, resizeSE, drawNew, pinchImage };

// "landscape" (any case) gives 4:3, anything else 3:4.
double cropAspectRatio(const QString& orientation);

class CropGeometry
{
public:
    static constexpr double kMinScale = 0.5;
    static constexpr double kMaxScale = 5.0;
    static constexpr double kMaxRotation = 15.0;
    static constexpr double kHandleRadius = 22.0; // corner hit distance, inclusive
    static constexpr double kMinSide = 60.0;      // shortest side of a drawn or resized crop
    static constexpr double kWheelStep = 1.1;

    CropGeometry(double imageWidth, double imageHeight, double aspectRatio);

    double imageWidth() const { return _imageWidth; }
    double imageHeight() const { return _imageHeight; }
    double aspectRatio() const { return _aspectRatio; }
    void setAspectRatio(double ratio) { _aspectRatio = ratio; }

    QPointF imageCenter() const { return _imageCenter; }
    double imageScale() const { return _imageScale; }
    double rotationDegrees() const { return _rotationDegrees; }
    QSizeF baseImageSize() const { return _baseImageSize; }
    std::optional<QSizeF> lastConstraints() const { return _lastConstraints; }
    QRectF cropRect() const { return _cropRect; }
    bool hasCrop() const { return !isEmptyRect(_cropRect); }
    CropDragMode dragMode() const { return _dragMode; }

    // Left not below right, or top not below bottom.
    static bool isEmptyRect(const QRectF& r) { return !(r.left() < r.right()) || !(r.top() < r.bottom()); }

    // Forgets the crop so the next layout fits again.
    void clearCrop() { _cropRect = QRectF(); }
    void setScale(double scale) { _imageScale = scale; }
    void setCropRect(const QRectF& rect) { _cropRect = rect; }

    // The layout pass of an area of `bounds`: a fit when no crop is placed,
    // a refit when the bounds changed.
    void layout(const QSizeF& bounds);
    void initializeDimensions(const QSizeF& bounds);
    void updateConstraints(const QSizeF& bounds);

    // The axis-aligned box of the displayed (scaled, rotated) photo.
    QRectF imageScreenRect() const;
    QRectF maxCropRectInImage() const;
    QRectF constrainRectToImage(const QRectF& rect, bool allowResize = true) const;
    CropDragMode hitTest(const QPointF& p) const;

    // Gestures: a press, each move of the focal point (with the pinch scale
    // since the start, 1 for a drag) and the release.
    void scaleStart(const QPointF& focal, int pointerCount);
    void scaleUpdate(const QPointF& focal, double scale, int pointerCount);
    void scaleEnd() { _dragMode = CropDragMode::none; }

    // A scroll of vertical delta dy (positive scrolls down, zooming out).
    void scroll(const QPointF& at, double dy);
    void zoomImageAround(const QPointF& at, double factor);

    void drawNewCrop(const QPointF& start, const QPointF& current);
    void resizeCrop(CropDragMode mode, const QPointF& delta);
    void moveCrop(const QPointF& delta);
    void setRotation(double degrees);
    void resetCropToFit();

    // The crop in photo pixels, measured in the grid of the photo rotated
    // into its bounding box.
    CropParameters cropParameters() const;

private:
    QSizeF _sizeRule(double a, double b) const;
    void _applyPinch(const QPointF& focal, double scale);
    void _fitBase(const QSizeF& bounds);

    double _imageWidth;
    double _imageHeight;
    double _aspectRatio;
    QPointF _imageCenter;
    double _imageScale = 1.0;
    double _rotationDegrees = 0.0;
    QSizeF _baseImageSize;
    std::optional<QSizeF> _lastConstraints;
    QRectF _cropRect;
    CropDragMode _dragMode = CropDragMode::none;
    QPointF _dragStartPoint;
    QRectF _dragStartRect;
    double _pinchStartScale = 1.0;
    QPointF _lastFocal;
};

// The live tone preview of three adjustments as a colour matrix on 0..255
// channels; inactive when all three are 0.
struct ToneMatrix {
    bool active = false;
    double s = 1.0; // saturation
    double c = 1.0; // contrast
    double o = 0.0; // offset, added to every channel
};
ToneMatrix toneMatrix(std::int64_t saturationPercent, std::int64_t contrastPercent, std::int64_t brightnessPercent);

} // namespace tavelo
