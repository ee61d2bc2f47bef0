#include "tavelo_desktop/widgets/icons.h"

#include <QPainter>

namespace tavelo::theme {

QIcon icon(const QString&, const QColor&) { return {}; }

QPixmap iconPixmap(const QString&, const QColor&, int size, const QWidget*)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QPixmap dot(int diameter, const QColor& color, const QWidget*)
{
    QPixmap pixmap(diameter, diameter);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0, 0, diameter, diameter));
    return pixmap;
}

} // namespace tavelo::theme
