/*
 * Shrinks a photo to a small JPEG and returns it as Base64 text, or none if encoding fails.
 */
#include "tavelo_desktop/models/prepared_photo.h"

#include <QBuffer>
#include <QImage>

namespace tavelo {

std::optional<QString> PreparedPhoto::thumbnailFrom(const QImage& photo)
{
    if (photo.isNull())
        return std::nullopt;
    constexpr int kLongerSide = 200;
    constexpr int kQuality = 70;
    // A 4000 x 3000 photo becomes 200 x 150; one smaller than 200 pixels is enlarged.
    const QImage small = photo.scaled(kLongerSide, kLongerSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    if (!small.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", kQuality))
        return std::nullopt;
    return QString::fromLatin1(jpeg.toBase64());
}

} // namespace tavelo
