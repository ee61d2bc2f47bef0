#include "tavelo_desktop/services/processing/photo_intake.h"

#include "tavelo_desktop/services/processing/jpeg_region_decode.h"

#include "tavelo_shared/util/photo_bytes_reader.h"

#include <QImageIOHandler>
#include <QImageReader>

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

// How a JPEG is decoded for a request: only the rows and columns of the
// part in use (the codec clips in stored pixels, before its turn), reduced by
// the decoder to 1/2, 1/4 or 1/8 while that still covers the drawn size.
struct JpegPlan {
    QRectF region; // the part in use, upright pixels
    QRect shown;   // the whole pixels holding it, upright
    QRect clip;    // the same in stored pixels
    int reduction = 1;
    QSize decoded; // what the decoder gives
};

JpegPlan planJpeg(const IntakeRequest& request, QSize stored, QSize upright, Turn turn)
{
    JpegPlan plan;
    plan.region = regionOf(request, upright);
    plan.shown =
        QRect(QPoint(static_cast<int>(std::floor(plan.region.left())), static_cast<int>(std::floor(plan.region.top()))),
              QPoint(static_cast<int>(std::ceil(plan.region.right())) - 1,
                     static_cast<int>(std::ceil(plan.region.bottom())) - 1))
            .intersected(QRect(QPoint(0, 0), upright));
    plan.clip = storedRectOf(QRectF(plan.shown), stored, turn).toRect();
    plan.reduction = PhotoIntake::jpegReduction(plan.region.size(), request.drawnSize);
    const int reduction = plan.reduction;
    plan.decoded =
        QSize((plan.clip.width() + reduction - 1) / reduction, (plan.clip.height() + reduction - 1) / reduction);
    return plan;
}

// Pixels of a picture that is decoded at all: none above the decode limit,
// which is refused before anything is decoded.
qint64 pixelsOf(QSize size)
{
    const qint64 pixels = size.isValid() ? qint64(size.width()) * size.height() : 0;
    return pixels <= kMaxDecodedPixels ? pixels : 0;
}

// What a RAW file's development holds at once: the raw data, LibRaw's
// working picture (four 16-bit channels) and the 8-bit picture with our copy.
qint64 rawMemoryNeeded(const QByteArray& bytes, const IntakeRequest& request)
{
    const QSize upright = RawHeicIntake::rawPictureSize(bytes);
    const qint64 pixels = pixelsOf(upright);
    bool half = false;
    if (pixels > 0 && request.drawnSize.isValid() && !request.drawnSize.isEmpty()) {
        const QRectF region = regionOf(request, upright);
        half = region.width() / 2 >= request.drawnSize.width() && region.height() / 2 >= request.drawnSize.height();
    }
    return 2 * pixels + (half ? pixels / 4 : pixels) * (8 + 3 + 3);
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

std::optional<QSize> PhotoIntake::storedSizeFromHeader(const QByteArray& head)
{
    const PhotoKind kind = PhotoKind::of(head);
    if (kind.codecFormat().isEmpty() || kind.format() == PhotoFormat::raw)
        return std::nullopt;
    PhotoBytesReader photo(head, kind);
    QImageReader& reader = photo.reader();
    if (!reader.canRead())
        return std::nullopt;
    const QSize size = reader.size();
    return size.isValid() ? std::optional<QSize>(size) : std::nullopt;
}

qint64 PhotoIntake::memoryNeeded(const QByteArray& bytes, const IntakeRequest& request)
{
    return memoryNeeded(bytes, PhotoKind::of(bytes), request);
}

qint64 PhotoIntake::memoryNeeded(const QByteArray& bytes, const PhotoKind& kind, const IntakeRequest& request)
{
    switch (kind.format()) {
    case PhotoFormat::none: return 0;
    case PhotoFormat::heif:
        // The decoder's planes, its RGB(A) picture and our copy of it.
        return pixelsOf(RawHeicIntake::heifPictureSize(bytes)) * (2 + 4 + 4);
    case PhotoFormat::raw: return rawMemoryNeeded(bytes, request);
    default: break;
    }
    PhotoBytesReader photo(bytes, kind);
    QImageReader& reader = photo.reader();
    if (!reader.canRead())
        return kind.format() == PhotoFormat::tiff ? rawMemoryNeeded(bytes, request) : 0;
    const QSize stored = reader.size();
    if (!stored.isValid())
        return 4 * qint64(bytes.size()); // a format that tells its size only once decoded
    if (kind.format() == PhotoFormat::jpeg && reader.supportsOption(QImageIOHandler::ClipRect)) {
        const Turn turn = photo.transformation();
        const QSize upright = turn.testFlag(QImageIOHandler::TransformationRotate90) ? stored.transposed() : stored;
        // 32-bit pixels, turned in place by the decoder.
        return 4 * pixelsOf(planJpeg(request, stored, upright, turn).decoded);
    }
    // 32-bit pixels, and a turned or converted copy beside them.
    return 2 * 4 * pixelsOf(stored);
}

IntakePicture PhotoIntake::read(const QByteArray& bytes, const IntakeRequest& request)
{
    return read(bytes, PhotoKind::of(bytes), request);
}

IntakePicture PhotoIntake::read(const QByteArray& bytes, const PhotoKind& kind, const IntakeRequest& request)
{
    switch (kind.format()) {
    case PhotoFormat::none: throw ImageDecodeError("Cannot decode photo: " + kind.reason().toStdString());
    case PhotoFormat::heif: return whole(RawHeicIntake::decodeHeif(bytes), request);
    // Only RAW files go to the RAW converter: the codec would at best find a thumbnail in them.
    case PhotoFormat::raw: return developRaw(bytes, request);
    default: break;
    }

    PhotoBytesReader photo(bytes, kind);
    QImageReader& reader = photo.reader();
    // An unreadable TIFF may still be RAW (NEF, ARW, ...).
    const auto failed = [&](const QString& codecError) -> IntakePicture {
        const std::string message = "Cannot decode photo: " + codecError.toStdString();
        if (kind.format() != PhotoFormat::tiff)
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

    if (kind.format() == PhotoFormat::jpeg && reader.supportsOption(QImageIOHandler::ClipRect)) {
        const JpegPlan plan = planJpeg(request, stored, upright, turn);
        const QRectF& region = plan.region;
        const QRect& shown = plan.shown;
        JpegRegionRequest part;
        part.turn = turn;
        if (plan.clip != QRect(QPoint(0, 0), stored)) {
            reader.setClipRect(plan.clip);
            part.clip = plan.clip;
        }
        if (plan.reduction > 1 && reader.supportsOption(QImageIOHandler::ScaledSize)) {
            part.scaledSize = plan.decoded;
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
