#pragma once
// A frame that calls onTap when a left-button press is released inside it,
// for the sidebar's and dialogs' clickable tiles.

#include <QFrame>
#include <QMouseEvent>

#include <functional>

namespace tavelo {

class TappableFrame : public QFrame
{
public:
    using QFrame::QFrame;

    std::function<void()> onTap;

protected:
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap)
            onTap();
        QFrame::mouseReleaseEvent(event);
    }
};

} // namespace tavelo
