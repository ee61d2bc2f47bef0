#pragma once
// Photos made on the spot for tests, as the file bytes a caller hands over.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>

namespace tavelo::testing {

// The image encoded as `format` ("PNG", "JPG", …).
inline QByteArray encodedBytes(const QImage& image, const char* format = "PNG")
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return buffer.data();
}

// A photo of one colour, encoded as `format`.
inline QByteArray flatPhotoBytes(int width, int height, const QColor& fill, const char* format = "PNG")
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(fill);
    return encodedBytes(image, format);
}

} // namespace tavelo::testing
