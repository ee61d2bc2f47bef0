#pragma once
// A Qt image reader over a photo's encoded bytes, turned as the camera
// stored it and allowed as much memory as a photo of the largest decoded
// size needs (Qt's own 256 MB limit would refuse large panoramas). Given
// the bytes' kind, the reader takes its format instead of probing for it.

#include "tavelo_shared/util/photo_kind.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>

#include <optional>

namespace tavelo {

// The largest photo the app decodes: a photo from a 150-megapixel back still fits.
inline constexpr qint64 kMaxDecodedPixels = 150'000'000;
// The same bound for Qt's image readers: four bytes a pixel, in megabytes.
inline constexpr int kDecodeAllocationLimitMb = static_cast<int>(kMaxDecodedPixels * 4 / (1024 * 1024)) + 1;

class PhotoBytesReader
{
public:
    explicit PhotoBytesReader(const QByteArray& encoded) : PhotoBytesReader(encoded, PhotoKind::of(encoded)) {}
    PhotoBytesReader(const QByteArray& encoded, const PhotoKind& kind) : _encoded(encoded), _format(kind.format())
    {
        _buffer.setData(encoded);
        _buffer.open(QIODevice::ReadOnly);
        if (!kind.codecFormat().isEmpty())
            _reader.setFormat(kind.codecFormat());
        _reader.setDevice(&_buffer);
        _reader.setAutoTransform(true);
        _reader.setAllocationLimit(kDecodeAllocationLimitMb);
    }
    PhotoBytesReader(const PhotoBytesReader&) = delete;
    PhotoBytesReader& operator=(const PhotoBytesReader&) = delete;

    QImageReader& reader() { return _reader; }

    // The turn the photo asks for: the codec's own, or the EXIF orientation
    // of a PNG or WebP file, which Qt's readers leave unapplied.
    QImageIOHandler::Transformations transformation();
    // The photo decoded with that turn applied (null when decoding fails).
    QImage read();

private:
    // The container's EXIF turn, read from the bytes once.
    QImageIOHandler::Transformations containerTurn();

    QByteArray _encoded;
    PhotoFormat _format;
    QBuffer _buffer;
    QImageReader _reader;
    std::optional<QImageIOHandler::Transformations> _containerTurn;
};

// The EXIF orientation (1 to 8) stored in a PNG "eXIf" or a WebP "EXIF"
// chunk; 1 for the other formats, and when there is none or it cannot be read.
int containerExifOrientation(const QByteArray& bytes, PhotoFormat format);

} // namespace tavelo
