#pragma once
// A frame that calls onTap when a left-button press is released inside it,
// for the sidebar's and dialogs' clickable tiles. It takes keyboard focus
// like a button: Enter or Space taps it, and a focus ring shows where it is.

#include "tavelo_desktop/widgets/theme.h"

#include <QFrame>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <functional>

namespace tavelo {

// Enter, Return and Space act on a focused tile, as they do on a button.
inline bool isActivationKey(const QKeyEvent* event)
{
    return !event->isAutoRepeat()
           && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space);
}

// The ring drawn inside a focused tile, reached from the keyboard. A tile that
// took the focus from a click shows none: it would read as the selected one.
inline void paintFocusRing(QWidget* widget)
{
    if (!widget->hasFocus() || !widget->window()->testAttribute(Qt::WA_KeyboardFocusChange))
        return;
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ring = QColor::fromRgba(theme::kAccent);
    ring.setAlphaF(0.7);
    painter.setPen(QPen(ring, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(widget->rect()).adjusted(1, 1, -1, -1), 8, 8);
}

class TappableFrame : public QFrame
{
public:
    explicit TappableFrame(QWidget* parent = nullptr) : QFrame(parent) { setFocusPolicy(Qt::StrongFocus); }

    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap)
            onTap();
        QFrame::mouseReleaseEvent(event);
    }

    void keyPressEvent(QKeyEvent* event) override
    {
        if (isActivationKey(event) && onTap) {
            onTap();
            return;
        }
        QFrame::keyPressEvent(event);
    }

    void paintEvent(QPaintEvent* event) override
    {
        QFrame::paintEvent(event);
        paintFocusRing(this);
    }
};

} // namespace tavelo
