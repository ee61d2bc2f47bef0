#pragma once
// Small building blocks the firmware dialog and the USB recovery page share:
// themed labels, icon labels, tinted cards and pill chips.

#include "tavelo_desktop/widgets/theme.h"

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <optional>

class QFrame;
class QLabel;
class QProgressBar;
class QWidget;

namespace tavelo::firmware_look {

QIcon icon(const QString& name, const QColor& color);
// A label showing only an icon, `size` pixels square.
QLabel* iconLabel(const QString& name, const QColor& color, int size, QWidget* parent);
void setIcon(QLabel* label, const QString& name, const QColor& color, int size);

QLabel* text(const QString& text, theme::TextRole role, const QColor& color, QWidget* parent);

// A rounded surface; with a tint it takes a faint fill and an edge of that colour.
QFrame* card(const QString& objectName, QWidget* parent);
void tintCard(QFrame* card, const std::optional<QColor>& tint);

// A small rounded label: coloured text on a faint fill of the same colour.
QLabel* chip(const QString& text, const QColor& color, QWidget* parent);
void styleChip(QLabel* chip, const QColor& color);

// A pill with an icon and a text (chip facts, badges).
QWidget* iconChip(const QString& iconName, const QColor& color, QWidget* parent, QLabel** textOut);

// A thin bar from 0 to 1000 in the colour given.
QProgressBar* thinBar(const QColor& color, QWidget* parent);
void styleBar(QProgressBar* bar, const QColor& color);

// A badge drawn as a picture, for drop-down entries: bold capitals on a
// faint fill of their colour.
QPixmap badge(const QString& text, const QColor& color, qreal devicePixelRatio);

} // namespace tavelo::firmware_look
