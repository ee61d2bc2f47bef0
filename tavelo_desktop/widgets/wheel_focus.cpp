#include "tavelo_desktop/widgets/wheel_focus.h"

#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QScrollBar>
#include <QWheelEvent>

namespace tavelo {

namespace {

// Hands a wheel turn over a control without focus to what holds it.
class WheelToHolder : public QObject
{
public:
    using QObject::QObject;

    static WheelToHolder* shared()
    {
        static auto* filter = new WheelToHolder(qApp);
        return filter;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Wheel)
            return false;
        auto* control = qobject_cast<QWidget*>(watched);
        QWidget* holder = control ? control->parentWidget() : nullptr;
        if (!control || control->hasFocus() || !holder)
            return false;
        const auto* turn = static_cast<QWheelEvent*>(event);
        // Up the holders until one takes it (the column's scroll area), as the
        // application does with a turn nothing under the pointer wants.
        for (; holder; holder = holder->parentWidget()) {
            QWheelEvent passed(control->mapTo(holder, turn->position()), turn->globalPosition(), turn->pixelDelta(),
                               turn->angleDelta(), turn->buttons(), turn->modifiers(), turn->phase(),
                               turn->inverted(), turn->source(), turn->pointingDevice());
            passed.ignore();
            QApplication::sendEvent(holder, &passed);
            if (passed.isAccepted() || holder->isWindow())
                break;
        }
        event->accept();
        return true;
    }
};

bool takesWheel(const QWidget* widget)
{
    if (qobject_cast<const QScrollBar*>(widget))
        return false;
    return qobject_cast<const QAbstractSlider*>(widget) || qobject_cast<const QAbstractSpinBox*>(widget)
           || qobject_cast<const QComboBox*>(widget);
}

void guard(QWidget* control)
{
    if (control->property("wheelOnlyWhenFocused").toBool())
        return;
    control->setProperty("wheelOnlyWhenFocused", true);
    // Focus from a click or Tab, never from the wheel itself.
    if (control->focusPolicy() == Qt::WheelFocus)
        control->setFocusPolicy(Qt::StrongFocus);
    control->installEventFilter(WheelToHolder::shared());
}

} // namespace

void wheelOnlyWhenFocused(QWidget* control)
{
    if (!control)
        return;
    if (takesWheel(control))
        guard(control);
    for (QWidget* child : control->findChildren<QWidget*>()) {
        if (takesWheel(child))
            guard(child);
    }
}

} // namespace tavelo
