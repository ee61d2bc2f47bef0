#pragma once
// TEMPORARY stand-in with the icon helper's interface until it lands on main.

#include "tavelo_desktop/widgets/theme.h"

#include <QIcon>
#include <QPixmap>

class QWidget;

namespace tavelo::theme {

QIcon icon(const QString& name, const QColor& color = QColor::fromRgba(kText));
bool hasIcon(const QString& name);
QPixmap iconPixmap(const QString& name, const QColor& color, int size, const QWidget* widget = nullptr);

} // namespace tavelo::theme
