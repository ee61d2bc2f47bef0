#include "tests/support/oriented_photos.h"

#include <zlib.h>

#include <QBuffer>
#include <QImageWriter>

namespace tavelo::test {

QByteArray encode(const QImage& image, const char* format, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

QByteArray jpegWithOrientation(const QImage& image, int orientation)
{
    const QByteArray jpeg = encode(image, "jpeg", 95);
    // "Exif\0\0", a big-endian TIFF header, one directory with tag 0x0112.
    QByteArray exif("Exif\0\0", 6);
    exif += QByteArray("MM\0*\0\0\0\x08", 8);
    exif += QByteArray("\0\x01", 2);
    exif += QByteArray("\x01\x12\0\x03\0\0\0\x01", 8);
    exif += char(0);
    exif += char(orientation);
    exif += QByteArray("\0\0\0\0\0\0", 6);
    QByteArray segment("\xFF\xE1", 2);
    const int length = static_cast<int>(exif.size()) + 2;
    segment += char(length >> 8);
    segment += char(length & 0xFF);
    segment += exif;
    return jpeg.left(2) + segment + jpeg.mid(2);
}

QByteArray pngOrWebpWithOrientation(const QImage& image, int orientation, const char* format)
{
    // A big-endian TIFF block with one directory holding tag 0x0112.
    QByteArray exif("MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01", 18);
    exif += char(0);
    exif += char(orientation);
    exif += QByteArray(6, '\0');
    const QByteArray encoded = encode(image, format, 100);
    const auto be32 = [](quint32 v) {
        QByteArray b;
        for (int i = 3; i >= 0; --i)
            b += char((v >> (8 * i)) & 0xFF);
        return b;
    };
    const auto le32 = [](quint32 v) {
        QByteArray b;
        for (int i = 0; i < 4; ++i)
            b += char((v >> (8 * i)) & 0xFF);
        return b;
    };
    if (QByteArray(format) == "png") {
        // An "eXIf" chunk right after the 8-byte signature and the 25-byte IHDR chunk.
        const QByteArray typed = "eXIf" + exif;
        const quint32 crc = static_cast<quint32>(
            crc32(0, reinterpret_cast<const Bytef*>(typed.constData()), static_cast<uInt>(typed.size())));
        return encoded.left(33) + be32(static_cast<quint32>(exif.size())) + typed + be32(crc) + encoded.mid(33);
    }
    // WebP: an extended "VP8X" header with the EXIF flag, the picture, then the "EXIF" chunk.
    QByteArray vp8x("VP8X", 4);
    vp8x += le32(10);
    vp8x += QByteArray("\x08\0\0\0", 4);
    vp8x += le32(static_cast<quint32>(image.width() - 1)).left(3);
    vp8x += le32(static_cast<quint32>(image.height() - 1)).left(3);
    QByteArray body = "WEBP" + vp8x + encoded.mid(12) + "EXIF" + le32(static_cast<quint32>(exif.size())) + exif;
    return "RIFF" + le32(static_cast<quint32>(body.size())) + body;
}

} // namespace tavelo::test
