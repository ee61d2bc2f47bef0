#pragma once
// Stand-in for the icon helper that is on its way: the same calls, drawing
// no icons yet. Removed when the real helper arrives.

#include "tavelo_desktop/widgets/theme.h"

#include <QIcon>
#include <QPixmap>

class QWidget;

namespace tavelo::theme {

QIcon icon(const QString& name, const QColor& color = QColor::fromRgba(kText));
QPixmap iconPixmap(const QString& name, const QColor& color, int size, const QWidget* widget = nullptr);
QPixmap dot(int diameter, const QColor& color, const QWidget* widget = nullptr);

} // namespace tavelo::theme
