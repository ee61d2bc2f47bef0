/*
 * Works out the turn a photo needs and decodes the photo upright. The turn Qt's reader reports
 * comes first; where it reports none, the PNG or WebP chunks are walked to an EXIF block, whose
 * orientation number is mapped to Qt's flags. That second turn is kept after its first computation
 * and applied by hand to the decoded image. Missing or malformed orientation data counts as 1, no
 * turn, so it never makes a decode fail.
 */
#include "tavelo_shared/util/photo_bytes_reader.h"

#include <QTransform>

#include <cstring>

namespace tavelo {

namespace {

quint32 bigEndian32(const char* p)
{
    // Through unsigned bytes, since a plain char of 0x80 or more may be negative and would spread
    // its sign over the higher bits.
    const auto* b = reinterpret_cast<const uchar*>(p);
    return quint32(b[0]) << 24 | quint32(b[1]) << 16 | quint32(b[2]) << 8 | b[3];
}

quint32 littleEndian32(const char* p)
{
    const auto* b = reinterpret_cast<const uchar*>(p);
    return quint32(b[3]) << 24 | quint32(b[2]) << 16 | quint32(b[1]) << 8 | b[0];
}

// The orientation tag of the first directory of a TIFF-structured EXIF block.
int tiffOrientation(const char* data, qint64 size)
{
    // Offsets inside the block count from the TIFF header, so this optional prefix must go before
    // any is used.
    if (size >= 6 && std::memcmp(data, "Exif\0\0", 6) == 0)
        data += 6, size -= 6;
    if (size < 8)
        return 1;
    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && !(data[0] == 'M' && data[1] == 'M'))
        return 1;
    const auto u16 = [&](qint64 at) {
        const auto* b = reinterpret_cast<const uchar*>(data + at);
        return little ? int(b[0] | b[1] << 8) : int(b[0] << 8 | b[1]);
    };
    // Held in 64 bits, so an offset near 4 GB cannot wrap round and pass the bounds checks below.
    const qint64 ifd = little ? littleEndian32(data + 4) : bigEndian32(data + 4);
    if (ifd + 2 > size)
        return 1;
    const int count = u16(ifd);
    for (int i = 0; i < count; ++i) {
        const qint64 entry = ifd + 2 + qint64(i) * 12;
        if (entry + 12 > size)
            return 1;
        if (u16(entry) == 0x0112) {
            // A 16-bit value sits in the first two bytes of the entry's four-byte value field in
            // either byte order: big-endian 00 06 00 00 gives 6.
            const int orientation = u16(entry + 8);
            return orientation >= 1 && orientation <= 8 ? orientation : 1;
        }
    }
    return 1;
}

// Qt's own reading of the orientation values.
QImageIOHandler::Transformations fromOrientation(int orientation)
{
    switch (orientation) {
    case 2: return QImageIOHandler::TransformationMirror;
    case 3: return QImageIOHandler::TransformationRotate180;
    case 4: return QImageIOHandler::TransformationFlip;
    case 5: return QImageIOHandler::TransformationFlipAndRotate90;
    case 6: return QImageIOHandler::TransformationRotate90;
    case 7: return QImageIOHandler::TransformationMirrorAndRotate90;
    case 8: return QImageIOHandler::TransformationRotate270;
    default: return QImageIOHandler::TransformationNone;
    }
}

} // namespace

int containerExifOrientation(const QByteArray& bytes, PhotoFormat format)
{
    const char* data = bytes.constData();
    const qint64 size = bytes.size();
    if (format == PhotoFormat::png) {
        for (qint64 at = 8; at + 12 <= size;) {
            const qint64 length = bigEndian32(data + at);
            const char* type = data + at + 4;
            // Checked before the type is looked at, so the length handed to `tiffOrientation` lies
            // within the bytes.
            if (at + 12 + length > size)
                return 1;
            if (std::memcmp(type, "eXIf", 4) == 0)
                return tiffOrientation(data + at + 8, length);
            if (std::memcmp(type, "IEND", 4) == 0)
                return 1;
            // Length, type and checksum take 12 bytes around the data: a 13-byte chunk at 8 puts
            // the next at 33.
            at += 12 + length;
        }
        return 1;
    }
    if (format == PhotoFormat::webp) {
        for (qint64 at = 12; at + 8 <= size;) {
            const qint64 length = littleEndian32(data + at + 4);
            if (at + 8 + length > size)
                return 1;
            if (std::memcmp(data + at, "EXIF", 4) == 0)
                return tiffOrientation(data + at + 8, length);
            // Chunks are padded to an even size that the length leaves out: with length 5 the step
            // is 14, not 13.
            at += 8 + length + (length & 1);
        }
    }
    return 1;
}

QImageIOHandler::Transformations PhotoBytesReader::containerTurn()
{
    if (!_containerTurn)
        _containerTurn = fromOrientation(containerExifOrientation(_encoded, _format));
    return *_containerTurn;
}

QImageIOHandler::Transformations PhotoBytesReader::transformation()
{
    const QImageIOHandler::Transformations own = _reader.transformation();
    return own != QImageIOHandler::TransformationNone ? own : containerTurn();
}

QImage PhotoBytesReader::read()
{
    // Asked before reading: the turn Qt applies itself is not applied twice.
    const QImageIOHandler::Transformations turn = _reader.transformation() == QImageIOHandler::TransformationNone
                                                      ? containerTurn()
                                                      : QImageIOHandler::TransformationNone;
    QImage image = _reader.read();
    if (image.isNull() || turn == QImageIOHandler::TransformationNone)
        return image;
    // As the codec turns: mirror and flip first, then a quarter turn clockwise.
    image = image.mirrored(turn.testFlag(QImageIOHandler::TransformationMirror),
                           turn.testFlag(QImageIOHandler::TransformationFlip));
    // Rotate270 carries all three flags: mirror and flip together make 180 degrees, and this
    // quarter turn brings it to 270.
    if (turn.testFlag(QImageIOHandler::TransformationRotate90))
        image = image.transformed(QTransform().rotate(90));
    return image;
}

} // namespace tavelo
