#pragma once
// One photo ready to go to a frame: its identifier on the frame, the panel
// image, the orientation and an optional small thumbnail. Made by the
// caller's preparation step; copy freely.

#include <QByteArray>
#include <QString>

#include <optional>

class QImage;

namespace tavelo {

struct PreparedPhoto {
    QString imageId;                  // sent as "X-Image-ID"
    QByteArray bytes;                 // the panel image
    QString orientation;              // "portrait" or "landscape"
    std::optional<QString> thumbnail; // Base64 JPEG, sent as "X-Thumbnail"

    // Base64 of a JPEG 200 pixels on its longer side at quality 70, as frames
    // keep for their picture lists; none for a null image.
    static std::optional<QString> thumbnailFrom(const QImage& photo);
};

} // namespace tavelo
