/*
 * Paints pictures and icons into boxes by working out the geometry and leaving the pixels to
 * QPainter.
 */
#include "tavelo_desktop/widgets/picture_paint.h"

#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QPainter>

#include <algorithm>

namespace tavelo {

void drawCovering(QPainter& painter, const QRectF& target, const QImage& image)
{
    const QSizeF size = image.size();
    // An image with no width or height stops here, before either could become a divisor.
    if (size.isEmpty())
        return;
    // The larger ratio wins so that both sides are covered: a 400x300 image in a 100x100 target
    // gives max(0.25, 0.333), hence a 300x300 part of the image starting at (50, 0).
    const qreal scale = std::max(target.width() / size.width(), target.height() / size.height());
    const QSizeF shown(target.width() / scale, target.height() / scale);
    const QRectF source(QPointF((size.width() - shown.width()) / 2, (size.height() - shown.height()) / 2), shown);
    painter.drawImage(target, image, source);
}

QColor faded(QRgb rgb, qreal opacity)
{
    QColor color = QColor::fromRgba(rgb);
    color.setAlphaF(opacity);
    return color;
}

void drawCentredIcon(QPainter& painter, const QRectF& box, const QString& name, const QColor& color, int side,
                     const QWidget* widget)
{
    painter.drawPixmap(QPointF(box.center().x() - side / 2.0, box.center().y() - side / 2.0),
                       theme::iconPixmap(name, color, side, widget));
}

void drawBrokenPicture(QPainter& painter, const QRectF& box, int side, const QWidget* widget)
{
    drawCentredIcon(painter, box, QStringLiteral("broken_image"), faded(theme::kText, 0.35), side, widget);
}

} // namespace tavelo
