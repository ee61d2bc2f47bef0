#pragma once
// A JPEG decoded straight through libjpeg-turbo, only the columns and rows of
// a clip: the same picture Qt's JPEG reader gives for that clip and scaled
// size (same reduction rule, same pixels), without decoding the columns left
// of and right of the clip nor colour-converting the rows above it.

#include <QByteArray>
#include <QImage>
#include <QImageIOHandler>
#include <QRect>
#include <QSize>

#include <optional>

namespace tavelo {

struct JpegRegionRequest {
    QRect clip;       // in stored (unturned) pixels at full size; null: the whole picture
    QSize scaledSize; // the size the clip comes back at; invalid: the decoder's own size
    QImageIOHandler::Transformations turn = QImageIOHandler::TransformationNone; // applied last
};

// Nothing when this decoder leaves the picture to Qt (a CMYK picture, or
// bytes libjpeg refuses); the caller then reads it the usual way.
std::optional<QImage> decodeJpegRegion(const QByteArray& bytes, const JpegRegionRequest& request);

} // namespace tavelo
