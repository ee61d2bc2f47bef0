/*
 * Turns encoded photo bytes into a screen image in three steps: a reduced decode, a cut to the
 * region the intake reports, and a last shrink.
 */
#include "tavelo_desktop/utils/display_picture.h"

#include "tavelo_desktop/services/processing/photo_intake.h"

#include <QRectF>

#include <algorithm>

namespace tavelo {

QImage decodeForDisplay(const QByteArray& bytes, int maxSide)
{
    QImage image;
    try {
        // Large photos decode straight at a fraction of their size.
        const IntakePicture picture = PhotoIntake::read(bytes, {.region = {}, .drawnSize = QSize(maxSide, maxSide)});
        image = picture.region == QRectF(picture.image.rect()) ? picture.image
                                                               : picture.image.copy(picture.region.toAlignedRect());
    } catch (...) {
        return {};
    }
    // Only ever shrinks: with maxSide 400, 1200 x 900 becomes 400 x 300, while 300 x 200 stays as
    // it is.
    if (!image.isNull() && std::max(image.width(), image.height()) > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace tavelo
