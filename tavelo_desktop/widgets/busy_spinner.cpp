/*
 * Paints a 270 degree arc whose start angle a timer moves on. The show and hide events start and
 * stop that timer, so a hidden spinner asks for no repaints.
 */
#include "tavelo_desktop/widgets/busy_spinner.h"

#include "tavelo_desktop/widgets/theme.h"

#include <QPainter>

namespace tavelo {

namespace {
constexpr int kFrameMs = 16;
constexpr int kStepDegrees = 8;
constexpr int kArcDegrees = 270;
} // namespace

BusySpinner::BusySpinner(int diameter, QWidget* parent)
    : QWidget(parent), _diameter(diameter), _color(QColor::fromRgba(theme::kAccent))
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _timer.setInterval(kFrameMs);
    connect(&_timer, &QTimer::timeout, this, [this] {
        // 8 degrees every 16 ms make a full turn in 45 steps, about 0.72 s. The angle grows, and
        // paintEvent negates it to turn clockwise.
        _angle = (_angle + kStepDegrees) % 360;
        update();
    });
}

void BusySpinner::setColor(const QColor& color)
{
    _color = color;
    update();
}

void BusySpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal pen = std::max(1.5, _diameter / 8.0);
    painter.setPen(QPen(_color, pen, Qt::SolidLine, Qt::RoundCap));
    // Half the stroke lies outside the arc's line, so the inset keeps it from being cut off;
    // diameter 16 gives a pen of 2.
    const QRectF box = QRectF(rect()).adjusted(pen, pen, -pen, -pen);
    // Qt counts arcs in sixteenths of a degree, anticlockwise.
    painter.drawArc(box, -_angle * 16, kArcDegrees * 16);
}

void BusySpinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    _timer.start();
}

void BusySpinner::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    _timer.stop();
}

} // namespace tavelo
