#include "tavelo_desktop/services/processing/photo_intake.h"

#include "tavelo_shared/util/photo_bytes_reader.h"

#include <QImageIOHandler>
#include <QtEndian>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <string>

#include <jpeglib.h>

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

// The same rectangle once a picture of `size` is turned as the codec turns it.
QRectF uprightRectOf(const QRectF& stored, QSize size, Turn turn)
{
    const double w = size.width(), h = size.height();
    double x0 = stored.left(), x1 = stored.right(), y0 = stored.top(), y1 = stored.bottom();
    if (turn.testFlag(QImageIOHandler::TransformationMirror)) {
        const double nx0 = w - x1, nx1 = w - x0;
        x0 = nx0, x1 = nx1;
    }
    if (turn.testFlag(QImageIOHandler::TransformationFlip)) {
        const double ny0 = h - y1, ny1 = h - y0;
        y0 = ny0, y1 = ny1;
    }
    if (turn.testFlag(QImageIOHandler::TransformationRotate90)) {
        // (x, y) goes to (h - y, x).
        const double nx0 = h - y1, nx1 = h - y0, ny0 = x0, ny1 = x1;
        x0 = nx0, x1 = nx1, y0 = ny0, y1 = ny1;
    }
    return QRectF(QPointF(x0, y0), QPointF(x1, y1));
}

QImage turned(QImage image, Turn turn)
{
    const bool mirror = turn.testFlag(QImageIOHandler::TransformationMirror);
    const bool flip = turn.testFlag(QImageIOHandler::TransformationFlip);
    if (mirror || flip)
        image = image.mirrored(mirror, flip);
    if (turn.testFlag(QImageIOHandler::TransformationRotate90))
        image = image.transformed(QTransform().rotate(90));
    return image;
}

// ---- JPEG straight through libjpeg ---------------------------------------------

struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jumpOnJpegError(j_common_ptr info)
{
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    (*info->err->format_message)(info, errors->message);
    std::longjmp(errors->jump, 1);
}

void quietJpegMessage(j_common_ptr) {}

// Rows and columns of a stored JPEG picture, scaled by eighths/8.
struct JpegPiece {
    QImage image;      // the decoded piece, stored orientation
    QSize scaled;      // the whole picture at that scale
    QPoint offset;     // the piece's top left in the scaled picture
};

// The part `clip` (stored pixels at full size) of the picture, decoded at
// eighths/8. False when libjpeg cannot (CMYK pictures, broken data): the
// caller then takes the codec's way, which also words the error.
bool decodeJpegPiece(const QByteArray& bytes, int eighths, const QRectF& clip, JpegPiece& piece)
{
    jpeg_decompress_struct info{};
    JpegErrors errors;
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = jumpOnJpegError;
    errors.manager.output_message = quietJpegMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        piece.image = QImage();
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.constData()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info, TRUE);
    if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Straight into the layout of QImage::Format_RGB32 (0xffRRGGBB words).
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
    info.out_color_space = JCS_EXT_BGRX;
#else
    info.out_color_space = JCS_EXT_XRGB;
#endif
    info.scale_num = static_cast<unsigned>(eighths);
    info.scale_denom = 8;
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);

    const int sw = static_cast<int>(info.output_width);
    const int sh = static_cast<int>(info.output_height);
    const double fx = static_cast<double>(sw) / info.image_width;
    const double fy = static_cast<double>(sh) / info.image_height;
    const int x0 = std::clamp(static_cast<int>(std::floor(clip.left() * fx)), 0, sw - 1);
    const int x1 = std::clamp(static_cast<int>(std::ceil(clip.right() * fx)), x0 + 1, sw);
    const int y0 = std::clamp(static_cast<int>(std::floor(clip.top() * fy)), 0, sh - 1);
    const int y1 = std::clamp(static_cast<int>(std::ceil(clip.bottom() * fy)), y0 + 1, sh);
    JDIMENSION left = static_cast<JDIMENSION>(x0);
    JDIMENSION width = static_cast<JDIMENSION>(x1 - x0);
    if (static_cast<int>(width) < sw)
        jpeg_crop_scanline(&info, &left, &width); // widened to whole blocks
    piece.image = QImage(static_cast<int>(width), y1 - y0, QImage::Format_RGB32);
    if (piece.image.isNull()) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    if (y0 > 0)
        jpeg_skip_scanlines(&info, static_cast<JDIMENSION>(y0));
    while (static_cast<int>(info.output_scanline) < y1) {
        JSAMPROW row = piece.image.scanLine(static_cast<int>(info.output_scanline) - y0);
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_abort_decompress(&info);
    jpeg_destroy_decompress(&info);
    piece.scaled = QSize(sw, sh);
    piece.offset = QPoint(static_cast<int>(left), y0);
    return true;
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

int PhotoIntake::jpegEighths(QSizeF part, QSize drawn)
{
    if (!drawn.isValid() || drawn.isEmpty() || part.isEmpty())
        return 8;
    for (int eighths = 1; eighths < 8; ++eighths) {
        if (part.width() * eighths / 8 >= drawn.width() && part.height() * eighths / 8 >= drawn.height())
            return eighths;
    }
    return 8;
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

    if (reader.format() == "jpeg") {
        // Only the part in use, at the smallest eighth that still covers the drawn size.
        const QRectF region = regionOf(request, upright);
        const QRectF clip = storedRectOf(region, stored, turn);
        JpegPiece piece;
        if (decodeJpegPiece(bytes, jpegEighths(region.size(), request.drawnSize), clip, piece)) {
            const double sx = static_cast<double>(piece.scaled.width()) / stored.width();
            const double sy = static_cast<double>(piece.scaled.height()) / stored.height();
            const QRectF inPiece(clip.left() * sx - piece.offset.x(), clip.top() * sy - piece.offset.y(),
                                 clip.width() * sx, clip.height() * sy);
            IntakePicture picture;
            picture.fullSize = upright;
            picture.region = uprightRectOf(inPiece, piece.image.size(), turn);
            picture.image = turned(std::move(piece.image), turn);
            return picture;
        }
    }
    QImage image = photo.read();
    if (image.isNull())
        return failed(reader.errorString());
    return whole(std::move(image), request);
}

} // namespace tavelo
