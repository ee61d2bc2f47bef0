#include "tavelo_desktop/utils/display_picture.h"

#include "tavelo_desktop/services/processing/raw_heic_intake.h"
#include "tavelo_shared/util/photo_bytes_reader.h"

#include <algorithm>

namespace tavelo {

QImage decodeForDisplay(const QByteArray& bytes, int maxSide)
{
    QImage image;
    try {
        if (RawHeicIntake::isHeicBytes(bytes)) {
            image = RawHeicIntake::decodeHeif(bytes);
        } else {
            PhotoBytesReader photo(bytes);
            QImageReader& reader = photo.reader();
            const QSize stored = reader.size();
            // Large JPEGs decode straight at a fraction of their size.
            if (stored.isValid() && std::max(stored.width(), stored.height()) > maxSide
                && reader.supportsOption(QImageIOHandler::ScaledSize))
                reader.setScaledSize(stored.scaled(maxSide, maxSide, Qt::KeepAspectRatio));
            image = photo.read();
        }
    } catch (...) {
        return {};
    }
    if (!image.isNull() && std::max(image.width(), image.height()) > maxSide)
        image = image.scaled(maxSide, maxSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

} // namespace tavelo
