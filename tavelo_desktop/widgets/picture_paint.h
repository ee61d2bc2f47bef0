#pragma once
// Drawing photos into tiles: a picture scaled to cover a box (the overflow
// cut off), for the library grids, the burst dialogs and the dropped-photos strip.

#include <QImage>
#include <QRectF>

class QPainter;

namespace tavelo {

void drawCovering(QPainter& painter, const QRectF& target, const QImage& image);

} // namespace tavelo
