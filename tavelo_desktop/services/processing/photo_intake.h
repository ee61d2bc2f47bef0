#pragma once
// The one step from a photo's bytes to upright pixels, whatever the format
// (JPEG, PNG, WebP, TIFF, HEIF/AVIF, camera RAW). The bytes' kind is told once
// (PhotoKind::of) by whoever takes the bytes in, and the memory estimate and
// the decode both go by it. The photo's size is checked
// against the pixel budget before any pixel is decoded. Given the part of the
// photo a caller uses and the size it draws that part at, a JPEG decodes only
// that part, reduced by the decoder itself (1/2, 1/4, 1/8) as far as still
// covers the drawn size, and a RAW file develops at half size when that still
// covers it; the resize that follows then works from fewer pixels to the same
// picture. Blocking: callers run it in a worker.

#include "tavelo_desktop/services/processing/raw_heic_intake.h"
#include "tavelo_shared/util/photo_kind.h"

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSize>

#include <functional>
#include <optional>

namespace tavelo {

struct IntakeRequest {
    // The part of the photo the caller uses, in pixels of the upright photo
    // at full size, given that size; none: the whole photo.
    std::function<QRectF(QSize upright)> region;
    // The size that part is drawn at; empty: decode at full resolution.
    QSize drawnSize;
};

struct IntakePicture {
    QImage image;    // upright; holds at least the requested part
    QSize fullSize;  // the upright photo at full resolution
    QRectF region;   // the requested part in pixels of `image`
};

class PhotoIntake
{
public:
    PhotoIntake() = delete;

    // Throws ImageDecodeError ("Cannot decode photo: …", with the reason
    // of bytes that are no photo, "Image too large: …", "Cannot decode HEIF
    // image: …") and RawConversionError for a RAW file the converter refuses.
    static IntakePicture read(const QByteArray& bytes, const PhotoKind& kind, const IntakeRequest& request = {});
    // The same, the kind told here.
    static IntakePicture read(const QByteArray& bytes, const IntakeRequest& request = {});

    // The JPEG decoder's reduction (1, 2, 4 or 8) for a part of `part`
    // pixels at full size drawn at `drawn`: the largest that keeps the part
    // at least as large as the drawn size both ways.
    static int jpegReduction(QSizeF part, QSize drawn);

    // The stored picture's size as its header gives it, from the first bytes
    // of the file; none when the format is not known by them or the header
    // lies further on (HEIF and RAW files are not looked into).
    static std::optional<QSize> storedSizeFromHeader(const QByteArray& head);

    // The most memory read() holds at once for these bytes and this request
    // (the decoded picture and the copies made of it), from the headers
    // alone; 0 for bytes that are no picture it can decode.
    static qint64 memoryNeeded(const QByteArray& bytes, const PhotoKind& kind, const IntakeRequest& request = {});
    // The same, the kind told here.
    static qint64 memoryNeeded(const QByteArray& bytes, const IntakeRequest& request = {});
};

} // namespace tavelo
