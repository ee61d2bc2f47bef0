#include "tavelo_desktop/widgets/icons.h"

namespace tavelo::theme {

QIcon icon(const QString&, const QColor&) { return {}; }
bool hasIcon(const QString&) { return false; }
QPixmap iconPixmap(const QString&, const QColor&, int size, const QWidget*)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

} // namespace tavelo::theme
