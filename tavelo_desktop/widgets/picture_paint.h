#pragma once
// Drawing photos into tiles: a picture scaled to cover a box (the overflow
// cut off) and the dim mark of a picture that could not be made, for the
// library grids, the burst dialogs and the dropped-photos strip.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QString>

class QPainter;
class QWidget;

namespace tavelo {

void drawCovering(QPainter& painter, const QRectF& target, const QImage& image);

// A theme colour at an opacity of 0..1.
QColor faded(QRgb rgb, qreal opacity);

// An icon `side` pixels square in the middle of `box`.
void drawCentredIcon(QPainter& painter, const QRectF& box, const QString& name, const QColor& color, int side,
                     const QWidget* widget);
// The dim broken-picture mark of a thumbnail that failed, so it never looks like loading.
void drawBrokenPicture(QPainter& painter, const QRectF& box, int side, const QWidget* widget);

} // namespace tavelo
