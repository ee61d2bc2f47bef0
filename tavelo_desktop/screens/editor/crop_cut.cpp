/*
 * Turns encoded photo bytes and a crop into a JPEG of the cut. applyCrop runs the chain: decode,
 * turn when the angle is large enough, round the rectangle to whole pixels, copy, encode. The
 * steps share no state, and a failure to decode, to allocate the turned picture or to encode
 * leaves as std::runtime_error.
 */
#include "tavelo_desktop/screens/editor/crop_cut.h"

#include "tavelo_desktop/services/processing/raw_heic_intake.h"
#include "tavelo_shared/util/photo_bytes_reader.h"

#include <QBuffer>
#include <QImageWriter>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace tavelo {

QImage decodeCropPhoto(const QByteArray& bytes) { return decodeCropPhoto(bytes, PhotoKind::of(bytes)); }

QImage decodeCropPhoto(const QByteArray& bytes, const PhotoKind& kind)
{
    QImage image;
    try {
        if (kind.format() == PhotoFormat::heif) {
            image = RawHeicIntake::decodeHeif(bytes);
        } else {
            PhotoBytesReader photo(bytes, kind);
            image = photo.read();
        }
    } catch (...) {
        // Whatever either decoder throws becomes a null image, so callers meet one error for an
        // exception and for an empty result.
        image = QImage();
    }
    if (image.isNull())
        throw std::runtime_error("Failed to decode image");
    return image;
}

QImage rotateNearest(const QImage& photo, double degrees)
{
    const QImage source = photo.convertToFormat(QImage::Format_RGB32);
    const double a = degrees * std::numbers::pi / 180.0;
    const double cosA = std::cos(a);
    const double sinA = std::sin(a);
    const int w = source.width();
    const int h = source.height();
    // The bounding box of the turned photo, cut down to whole pixels. 400 x 300 turned by 10
    // degrees gives 446.02 by 364.90, so 446 x 364. The floor of 1 keeps a very thin photo from
    // giving an empty image.
    const int boxW = std::max(1, static_cast<int>(w * std::abs(cosA) + h * std::abs(sinA)));
    const int boxH = std::max(1, static_cast<int>(w * std::abs(sinA) + h * std::abs(cosA)));
    QImage out(boxW, boxH, QImage::Format_RGB32);
    if (out.isNull())
        throw std::runtime_error("Not enough memory to rotate the photo");
    out.fill(Qt::black);
    const double boxCx = boxW / 2.0;
    const double boxCy = boxH / 2.0;
    const double cx = w / 2.0;
    const double cy = h / 2.0;
    for (int py = 0; py < boxH; ++py) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(py));
        const double dy = py - boxCy;
        for (int px = 0; px < boxW; ++px) {
            const double dx = px - boxCx;
            // The inverse turn finds the photo pixel under this one.
            const double sx = dx * cosA + dy * sinA + cx;
            const double sy = -dx * sinA + dy * cosA + cy;
            // Tested before the casts, which cut toward zero: -0.4 would become column 0 and smear
            // the photo's edge into the black corner.
            if (sx < 0 || sy < 0)
                continue;
            const int ix = static_cast<int>(sx);
            const int iy = static_cast<int>(sy);
            if (ix >= w || iy >= h)
                continue;
            row[px] = reinterpret_cast<const QRgb*>(source.constScanLine(iy))[ix];
        }
    }
    return out;
}

QRect wholePixelCut(double x, double y, double width, double height, const QSize& size)
{
    // std::round rounds halves away from zero; NaN and huge values end at the clamps.
    const auto whole = [](double v, long long lo, long long hi) {
        if (std::isnan(v))
            return lo;
        const double r = std::round(v);
        if (r <= static_cast<double>(lo))
            return lo;
        if (r >= static_cast<double>(hi))
            return hi;
        return static_cast<long long>(r);
    };
    const long long pw = std::max(1, size.width());
    const long long ph = std::max(1, size.height());
    const long long x0 = whole(x, 0, pw - 1);
    const long long y0 = whole(y, 0, ph - 1);
    // The size is limited by what is left after the rounded origin, so the origin must come first.
    // In a picture 100 wide, x 90.5 becomes 91 and a width of 20 becomes 9; x 150 becomes 99 and
    // leaves a width of 1.
    const long long w = whole(width, 1, pw - x0);
    const long long h = whole(height, 1, ph - y0);
    return QRect(static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(w), static_cast<int>(h));
}

QByteArray encodeJpeg(const QImage& image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(quality);
    // JPEG has no alpha: flatten onto black as the cut photo shows.
    const QImage opaque = image.hasAlphaChannel() ? image.convertToFormat(QImage::Format_RGB32) : image;
    if (!writer.write(opaque))
        throw std::runtime_error(QStringLiteral("Failed to encode JPEG: %1").arg(writer.errorString()).toStdString());
    return bytes;
}

QByteArray applyCrop(const QByteArray& bytes, const CropParameters& crop)
{
    QImage picture = decodeCropPhoto(bytes);
    if (std::abs(crop.rotationDegrees) > 0.1)
        picture = rotateNearest(picture, crop.rotationDegrees);
    // Measured on the picture after the turn, whose size differs from the stored photo's: the
    // crop's numbers refer to the turned bounding box.
    const QRect cut = wholePixelCut(crop.x, crop.y, crop.width, crop.height, picture.size());
    return encodeJpeg(picture.copy(cut));
}

} // namespace tavelo
