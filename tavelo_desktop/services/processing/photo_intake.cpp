#include "tavelo_desktop/services/processing/photo_intake.h"

#include "tavelo_desktop/services/processing/jpeg_region_decode.h"

#include "tavelo_shared/util/photo_bytes_reader.h"

#include <QImageIOHandler>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace tavelo {

namespace {

using Turn = QImageIOHandler::Transformations;

QRectF wholeOf(QSize size) { return QRectF(0, 0, size.width(), size.height()); }

QRectF regionOf(const IntakeRequest& request, QSize upright)
{
    const QRectF whole = wholeOf(upright);
    if (!request.region)
        return whole;
    const QRectF region = request.region(upright).intersected(whole);
    return region.isEmpty() ? whole : region;
}

// A rectangle of the upright picture in the stored (unturned) one: the
// codec turns a stored picture by mirror and flip first, then a quarter
// turn clockwise; this undoes them in reverse.
QRectF storedRectOf(const QRectF& upright, QSize stored, Turn turn)
{
    const double sw = stored.width(), sh = stored.height();
    double x0 = upright.left(), x1 = upright.right(), y0 = upright.top(), y1 = upright.bottom();
    if (turn.testFlag(QImageIOHandler::TransformationRotate90)) {
        const double nx0 = y0, nx1 = y1, ny0 = sh - x1, ny1 = sh - x0;
        x0 = nx0, x1 = nx1, y0 = ny0, y1 = ny1;
    }
    if (turn.testFlag(QImageIOHandler::TransformationFlip)) {
        const double ny0 = sh - y1, ny1 = sh - y0;
        y0 = ny0, y1 = ny1;
    }
    if (turn.testFlag(QImageIOHandler::TransformationMirror)) {
        const double nx0 = sw - x1, nx1 = sw - x0;
        x0 = nx0, x1 = nx1;
    }
    return QRectF(QPointF(x0, y0), QPointF(x1, y1));
}

// ---- the formats ---------------------------------------------------------------------

IntakePicture whole(QImage image, const IntakeRequest& request)
{
    IntakePicture picture;
    picture.fullSize = image.size();
    picture.region = regionOf(request, picture.fullSize);
    picture.image = std::move(image);
    return picture;
}

IntakePicture developRaw(const QByteArray& bytes, const IntakeRequest& request)
{
    bool half = false;
    if (request.drawnSize.isValid() && !request.drawnSize.isEmpty()) {
        const QSize upright = RawHeicIntake::rawPictureSize(bytes);
        if (!upright.isEmpty()) {
            const QRectF region = regionOf(request, upright);
            half = region.width() / 2 >= request.drawnSize.width() && region.height() / 2 >= request.drawnSize.height();
        }
    }
    if (!half)
        return whole(RawHeicIntake::developRaw(bytes, false), request);
    IntakePicture picture;
    picture.image = RawHeicIntake::developRaw(bytes, true);
    picture.fullSize = picture.image.size() * 2;
    const QRectF region = regionOf(request, picture.fullSize);
    picture.region = QRectF(region.topLeft() / 2, region.size() / 2);
    return picture;
}

} // namespace

int PhotoIntake::jpegReduction(QSizeF part, QSize drawn)
{
    if (!drawn.isValid() || drawn.isEmpty() || part.isEmpty())
        return 1;
    for (int d : {8, 4, 2}) {
        if (part.width() / d >= drawn.width() && part.height() / d >= drawn.height())
            return d;
    }
    return 1;
}

IntakePicture PhotoIntake::read(const QByteArray& bytes, const IntakeRequest& request)
{
    if (RawHeicIntake::isHeicBytes(bytes))
        return whole(RawHeicIntake::decodeHeif(bytes), request);
    // Only RAW files go to the RAW converter: the codec would at best find a thumbnail in them.
    if (RawHeicIntake::hasRawSignature(bytes))
        return developRaw(bytes, request);

    PhotoBytesReader photo(bytes);
    QImageReader& reader = photo.reader();
    // Unreadable TIFF-based bytes may still be RAW (NEF, ARW, ...).
    const auto failed = [&](const QString& codecError) -> IntakePicture {
        const std::string message = "Cannot decode photo: " + codecError.toStdString();
        if (!RawHeicIntake::hasTiffSignature(bytes))
            throw ImageDecodeError(message);
        try {
            return developRaw(bytes, request);
        } catch (const RawConversionError& raw) {
            throw ImageDecodeError(message + " (" + raw.what() + ")");
        }
    };
    if (!reader.canRead())
        return failed(reader.errorString());

    const QSize stored = reader.size();
    if (!stored.isValid()) {
        QImage image = photo.read();
        if (image.isNull())
            return failed(reader.errorString());
        RawHeicIntake::checkDecodedSize(image.width(), image.height());
        return whole(std::move(image), request);
    }
    const Turn turn = photo.transformation();
    const bool quarter = turn.testFlag(QImageIOHandler::TransformationRotate90);
    const QSize upright = quarter ? stored.transposed() : stored;
    RawHeicIntake::checkDecodedSize(upright.width(), upright.height());

    if (reader.format() == "jpeg" && reader.supportsOption(QImageIOHandler::ClipRect)) {
        // Only the rows and columns of the part in use (the codec clips in
        // stored pixels, before its turn), reduced by the decoder to 1/2, 1/4
        // or 1/8 while that still covers the drawn size.
        const QRectF region = regionOf(request, upright);
        const QRect shown =
            QRect(QPoint(static_cast<int>(std::floor(region.left())), static_cast<int>(std::floor(region.top()))),
                  QPoint(static_cast<int>(std::ceil(region.right())) - 1,
                         static_cast<int>(std::ceil(region.bottom())) - 1))
                .intersected(QRect(QPoint(0, 0), upright));
        const QRect clip = storedRectOf(QRectF(shown), stored, turn).toRect();
        JpegRegionRequest part;
        part.turn = turn;
        if (clip != QRect(QPoint(0, 0), stored)) {
            reader.setClipRect(clip);
            part.clip = clip;
        }
        const int reduction = jpegReduction(region.size(), request.drawnSize);
        if (reduction > 1 && reader.supportsOption(QImageIOHandler::ScaledSize)) {
            part.scaledSize =
                QSize((clip.width() + reduction - 1) / reduction, (clip.height() + reduction - 1) / reduction);
            reader.setScaledSize(part.scaledSize);
        }
        // The same picture as the reader's, decoding only the clip's columns
        // and rows; the reader stays for what libjpeg is not given here.
        std::optional<QImage> decoded = decodeJpegRegion(bytes, part);
        QImage image = decoded ? std::move(*decoded) : photo.read();
        if (image.isNull())
            return failed(reader.errorString());
        IntakePicture picture;
        picture.fullSize = upright;
        const double sx = static_cast<double>(image.width()) / shown.width();
        const double sy = static_cast<double>(image.height()) / shown.height();
        picture.region = QRectF((region.left() - shown.left()) * sx, (region.top() - shown.top()) * sy,
                                region.width() * sx, region.height() * sy);
        picture.image = std::move(image);
        return picture;
    }
    QImage image = photo.read();
    if (image.isNull())
        return failed(reader.errorString());
    return whole(std::move(image), request);
}

} // namespace tavelo
