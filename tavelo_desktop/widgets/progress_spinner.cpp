/*
 * Draws a ring with one shared routine for a standalone widget, for pixmaps and for a button's
 * icon. In both classes a timer advances an angle and each tick leads to a redraw; a known
 * fraction takes the other branch, which ignores the angle. The widget's timer runs only while it
 * is visible and has no fraction, so setFraction and the show and hide handlers must keep to the
 * same condition.
 */
#include "tavelo_desktop/widgets/progress_spinner.h"

#include "tavelo_desktop/widgets/theme.h"

#include <QAbstractButton>
#include <QPainter>

#include <algorithm>

namespace tavelo {

namespace {
constexpr int kFrameMs = 16;
constexpr int kStepDegrees = 8;
constexpr int kArcDegrees = 270;

void drawRing(QPainter& painter, const QRectF& area, const QColor& color, int angle, std::optional<double> fraction)
{
    painter.setRenderHint(QPainter::Antialiasing);
    // The stroke is an eighth of the width but at least 1.5: a ring 16 wide gets 2, one 8 wide
    // gets 1.5. The box shrinks by a full pen width because the stroke straddles the outline and
    // would be cut at the edge.
    const qreal pen = std::max(1.5, area.width() / 8.0);
    const QRectF box = area.adjusted(pen, pen, -pen, -pen);
    if (fraction) {
        QColor track = color;
        track.setAlphaF(0.2);
        painter.setPen(QPen(track, pen));
        painter.drawEllipse(box);
        painter.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock.
        const int span = static_cast<int>(-360.0 * 16 * std::clamp(*fraction, 0.0, 1.0));
        // Starts at twelve o'clock, and the negative span runs clockwise: 0.25 gives -1440, a
        // quarter turn to three o'clock.
        painter.drawArc(box, 90 * 16, span);
        return;
    }
    painter.setPen(QPen(color, pen, Qt::SolidLine, Qt::RoundCap));
    // Negating the angle makes the arc turn clockwise as the angle grows.
    painter.drawArc(box, -angle * 16, kArcDegrees * 16);
}
} // namespace

ProgressSpinner::ProgressSpinner(int diameter, QWidget* parent)
    : QWidget(parent), _diameter(diameter), _color(QColor::fromRgba(theme::kAccent))
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    _timer.setInterval(kFrameMs);
    connect(&_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + kStepDegrees) % 360;
        update();
    });
}

void ProgressSpinner::setColor(const QColor& color)
{
    _color = color;
    update();
}

void ProgressSpinner::setFraction(std::optional<double> fraction)
{
    _fraction = fraction;
    // A known amount does not turn.
    if (_fraction)
        _timer.stop();
    else if (isVisible())
        _timer.start();
    update();
}

QPixmap ProgressSpinner::paint(int diameter, const QColor& color, int angle, std::optional<double> fraction,
                               qreal devicePixelRatio)
{
    QPixmap pixmap(QSize(diameter, diameter) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    drawRing(painter, QRectF(0, 0, diameter, diameter), color, angle, fraction);
    return pixmap;
}

void ProgressSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawRing(painter, QRectF(rect()), _color, _angle, _fraction);
}

void ProgressSpinner::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!_fraction)
        _timer.start();
}

void ProgressSpinner::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    _timer.stop();
}

ButtonSpinner::ButtonSpinner(QAbstractButton* button, QColor color)
    : QObject(button), _button(button), _color(std::move(color))
{
    // Half the frames with twice the step keep the widget's speed: 16 degrees every 32 ms, 720 ms
    // a turn.
    _timer.setInterval(kFrameMs * 2);
    connect(&_timer, &QTimer::timeout, this, &ButtonSpinner::tick);
}

void ButtonSpinner::start()
{
    // While the timer runs the button already wears a spinner frame, and a second start would save
    // that as the icon to restore.
    if (!_button || _timer.isActive())
        return;
    _icon = _button->icon();
    _timer.start();
    tick();
}

void ButtonSpinner::stop()
{
    if (!_timer.isActive())
        return;
    _timer.stop();
    if (_button)
        _button->setIcon(_icon);
}

void ButtonSpinner::tick()
{
    if (!_button)
        return;
    _angle = (_angle + kStepDegrees * 2) % 360;
    const int side = _button->iconSize().height();
    _button->setIcon(QIcon(ProgressSpinner::paint(side, _color, _angle, std::nullopt, _button->devicePixelRatioF())));
}

} // namespace tavelo
