#pragma once
// Photos made inside the tests (encoded ones and EXIF-turned ones come from
// support/oriented_photos.h): a tiny DNG that LibRaw reads, and a HEIC made
// with libheif.

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QString>

#include "tests/support/oriented_photos.h"

#include <functional>

namespace tavelo::test {

// An RGB picture whose pixel colours come from `paint(x, y)`.
QImage makeImage(int width, int height, const std::function<QColor(int x, int y)>& paint,
                 QImage::Format format = QImage::Format_RGB32);

// A 64 x 64 uncompressed 16-bit CFA DNG: bright on the left half, dark on the right.
QByteArray tinyDng();

// `image` (RGB) encoded as HEIC by libheif's HEVC encoder; empty when there is none.
QByteArray heicOf(const QImage& image);

// The names in `dir` that start with "tavelo_raw_".
QStringList rawFolders(const QDir& dir);

// Mean of a channel over a rectangle of an RGB(A) picture.
double meanChannel(const QImage& image, const QRect& rect, int channel);

} // namespace tavelo::test
