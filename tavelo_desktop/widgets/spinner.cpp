/*
 * Shows work in progress as a turning arc, either in a widget of its own or as a button's icon.
 * Spinner::frame draws one picture of the arc for a given angle; Spinner paints it over itself,
 * while BusyButton and ButtonSpinner set it as the icon on each timer tick. Each class keeps its
 * own angle and timer. The two button classes save the original icon before the first picture
 * replaces it, and put it back when they stop.
 */
#include "tavelo_desktop/widgets/spinner.h"

#include "tavelo_desktop/widgets/theme.h"

#include <QAbstractButton>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

namespace tavelo {

namespace {
constexpr int kTickMs = 40;
// A full turn takes 360 / 30 = 12 ticks of 40 ms, so about half a second.
constexpr int kStepDegrees = 30;
} // namespace

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), _size(size), _color(QColor::fromRgba(theme::kAccent))
{
    setFixedSize(size, size);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(&_timer, &QTimer::timeout, this, [this] {
        _angle = (_angle + kStepDegrees) % 360;
        update();
    });
}

void Spinner::setColor(const QColor& color)
{
    _color = color;
    update();
}

QPixmap Spinner::frame(int size, const QColor& color, int degrees, qreal devicePixelRatio)
{
    // Allocated in device pixels, then drawn in logical ones: size 16 at a ratio of 2 gives 32 by
    // 32 pixels, while the box below is still worked out from 16.
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = size > 20 ? 2.0 : 1.5;
    painter.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
    // The pen straddles the outline, so without this inset the stroke would be cut off at the
    // pixmap's edge.
    const QRectF box(stroke, stroke, size - 2 * stroke, size - 2 * stroke);
    // Three quarters of a circle, turning clockwise.
    painter.drawArc(box, -degrees * 16, 270 * 16);
    return pixmap;
}

void Spinner::setFraction(std::optional<double> fraction)
{
    if (fraction)
        fraction = std::clamp(*fraction, 0.0, 1.0);
    _fraction = fraction;
    // The timer restarts only on a visible spinner; a hidden one gets its timer from showEvent.
    if (_fraction)
        _timer.stop();
    else if (isVisible() && !_timer.isActive())
        _timer.start(kTickMs);
    update();
}

void Spinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!_fraction) {
        painter.drawPixmap(0, 0, frame(_size, _color, _angle, devicePixelRatioF()));
        return;
    }
    // The whole ring faintly, the part done from twelve o'clock clockwise.
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = _size > 20 ? 2.0 : 1.5;
    const QRectF box(stroke, stroke, _size - 2 * stroke, _size - 2 * stroke);
    QColor track = _color;
    track.setAlphaF(0.2 * _color.alphaF());
    painter.setPen(QPen(track, stroke));
    painter.drawEllipse(box);
    painter.setPen(QPen(_color, stroke, Qt::SolidLine, Qt::RoundCap));
    // Qt counts arcs in sixteenths of a degree, counter-clockwise when positive. A fraction of
    // 0.25 spans -1440, a quarter turn clockwise from the top.
    painter.drawArc(box, 90 * 16, static_cast<int>(-360.0 * 16 * *_fraction));
}

void Spinner::showEvent(QShowEvent* event)
{
    if (!_fraction)
        _timer.start(kTickMs);
    QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event)
{
    _timer.stop();
    QWidget::hideEvent(event);
}

BusyButton::BusyButton(const QString& text, QWidget* parent) : QPushButton(text, parent)
{
    connect(&_timer, &QTimer::timeout, this, &BusyButton::turn);
}

void BusyButton::setBusy(bool busy, const QString& busyText)
{
    // A second busy call may only change the label: saving again would store the busy text and a
    // spinner picture as the originals.
    if (busy == _busy) {
        if (busy)
            setText(busyText);
        return;
    }
    _busy = busy;
    if (busy) {
        _text = text();
        _icon = icon();
        setText(busyText);
        setEnabled(false);
        turn();
        _timer.start(kTickMs);
    } else {
        _timer.stop();
        setText(_text);
        setIcon(_icon);
        setEnabled(true);
    }
}

void BusyButton::turn()
{
    _angle = (_angle + kStepDegrees) % 360;
    const int size = std::max(12, iconSize().height());
    const QPixmap pixmap = Spinner::frame(size, palette().color(QPalette::ButtonText), _angle, devicePixelRatioF());
    QIcon icon;
    // A disabled button would grey its icon out; the spinner keeps its colour.
    icon.addPixmap(pixmap, QIcon::Normal);
    icon.addPixmap(pixmap, QIcon::Disabled);
    setIcon(icon);
}

ButtonSpinner::ButtonSpinner(QAbstractButton* button, QColor color)
    : QObject(button), _button(button), _color(std::move(color))
{
    _timer.setInterval(kTickMs);
    connect(&_timer, &QTimer::timeout, this, &ButtonSpinner::turn);
}

void ButtonSpinner::start()
{
    // A running timer means _icon already holds the button's own icon, which a second save would
    // overwrite with a spinner picture.
    if (!_button || _timer.isActive())
        return;
    _icon = _button->icon();
    _timer.start();
    turn();
}

void ButtonSpinner::stop()
{
    // Without a start there is no saved icon, and restoring would replace the button's icon with
    // an empty or outdated one.
    if (!_timer.isActive())
        return;
    _timer.stop();
    if (_button)
        _button->setIcon(_icon);
}

void ButtonSpinner::turn()
{
    if (!_button)
        return;
    _angle = (_angle + kStepDegrees) % 360;
    const int side = _button->iconSize().height();
    _button->setIcon(QIcon(Spinner::frame(side, _color, _angle, _button->devicePixelRatioF())));
}

} // namespace tavelo
