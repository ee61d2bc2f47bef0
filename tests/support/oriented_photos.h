#pragma once
// Encoded photos, and photos that carry an EXIF orientation tag as a camera
// or editor stores it.

#include <QByteArray>
#include <QImage>

namespace tavelo::test {

// `image` encoded as `format` at `quality` (-1: the codec's default).
QByteArray encode(const QImage& image, const char* format, int quality = -1);

// A JPEG of `image` carrying the EXIF orientation tag (1..8).
QByteArray jpegWithOrientation(const QImage& image, int orientation);
// The same tag in a PNG "eXIf" chunk or a WebP "EXIF" chunk (`format` "png" or "webp").
QByteArray pngOrWebpWithOrientation(const QImage& image, int orientation, const char* format);

} // namespace tavelo::test
