#pragma once
// The largest photo the app decodes, and a plain decode of a photo's bytes
// within that bound. Qt's own 256 MB limit would refuse large panoramas that
// the panel processing takes.

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>

namespace tavelo {

// A photo from a 150-megapixel back still fits.
inline constexpr qint64 kMaxDecodedPixels = 150'000'000;
// The same bound for Qt's image readers: four bytes a pixel, in megabytes.
inline constexpr int kDecodeAllocationLimitMb = static_cast<int>(kMaxDecodedPixels * 4 / (1024 * 1024)) + 1;

// The photo decoded with its stored turn applied; null when it cannot be read.
inline QImage readTurnedPhoto(const QByteArray& bytes)
{
    QBuffer input;
    input.setData(bytes);
    input.open(QIODevice::ReadOnly);
    QImageReader reader(&input);
    reader.setAutoTransform(true);
    reader.setAllocationLimit(kDecodeAllocationLimitMb);
    return reader.read();
}

} // namespace tavelo
