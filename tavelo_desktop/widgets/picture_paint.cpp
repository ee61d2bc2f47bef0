#include "tavelo_desktop/widgets/picture_paint.h"

#include <QPainter>

#include <algorithm>

namespace tavelo {

void drawCovering(QPainter& painter, const QRectF& target, const QImage& image)
{
    const QSizeF size = image.size();
    if (size.isEmpty())
        return;
    const qreal scale = std::max(target.width() / size.width(), target.height() / size.height());
    const QSizeF shown(target.width() / scale, target.height() / scale);
    const QRectF source(QPointF((size.width() - shown.width()) / 2, (size.height() - shown.height()) / 2), shown);
    painter.drawImage(target, image, source);
}

} // namespace tavelo
