#pragma once
// Cutting a photo to a crop: decoded as the processor decodes it (stored
// orientation applied, bounded memory), turned by the crop's straightening
// angle when there is one, cut to whole pixels and encoded as a JPEG of
// quality 95. Runs in a worker; throws std::runtime_error on failure.

#include "tavelo_shared/models/crop_parameters.h"
#include "tavelo_shared/util/photo_kind.h"

#include <QByteArray>
#include <QImage>
#include <QRect>

namespace tavelo {

inline constexpr int kCropJpegQuality = 95;

// The photo decoded with its orientation applied, by the bytes' kind (told
// here unless given); throws "Failed to decode image".
QImage decodeCropPhoto(const QByteArray& bytes);
QImage decodeCropPhoto(const QByteArray& bytes, const PhotoKind& kind);

// The photo turned clockwise by `degrees` about its centre into its bounding
// box, each pixel taken from the photo pixel under it (no interpolation);
// the box's corners outside the photo stay black.
QImage rotateNearest(const QImage& photo, double degrees);

// The crop's rectangle rounded half away from zero and clamped into a
// picture of `size`: never outside it, never smaller than 1 x 1.
QRect wholePixelCut(double x, double y, double width, double height, const QSize& size);

QByteArray encodeJpeg(const QImage& image, int quality = kCropJpegQuality);

// The crop page's result picture: rotated above 0.1 degrees, then cut.
QByteArray applyCrop(const QByteArray& bytes, const CropParameters& crop);

} // namespace tavelo
