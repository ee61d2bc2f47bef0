/*
 * Paints a fixed-size switch whose on/off state, clicks and keys come from QAbstractButton;
 * painting only reads the checked and enabled flags.
 */
#include "tavelo_desktop/widgets/toggle_switch.h"

#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QPainter>

namespace tavelo {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent), _onColor(QColor::fromRgba(theme::kAccent))
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(sizeHint());
}

void ToggleSwitch::setOnColor(const QColor& color)
{
    _onColor = color;
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // At 40x22 the track is 38x16 and the knob 12 across, with its left edge at x 3 when off and
    // 25 when on.
    const QRectF track = QRectF(rect()).adjusted(1, 3, -1, -3);
    QColor fill = isChecked() ? _onColor : QColor(255, 255, 255, 50);
    QColor knob = isChecked() ? QColor::fromRgba(theme::kOnAccent) : QColor(255, 255, 255, 200);
    if (!isEnabled()) {
        // Scales the track's own alpha, so the faint off track gets fainter still.
        fill.setAlphaF(fill.alphaF() * 0.38);
        knob.setAlphaF(0.38);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    painter.setBrush(knob);
    painter.drawEllipse(QRectF(x, track.top() + 2, d, d));
    // A widget takes one active painter at a time, so this one ends before the focus ring is
    // drawn.
    painter.end();
    paintFocusRing(this);
}

} // namespace tavelo
