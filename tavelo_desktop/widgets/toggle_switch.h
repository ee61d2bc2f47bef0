#pragma once
// An on/off switch: a rounded track with a knob, in a colour of the
// caller's choosing when on. Checkable; Space toggles it like a check box.

#include <QAbstractButton>
#include <QColor>

namespace tavelo {

class ToggleSwitch : public QAbstractButton
{
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);

    void setOnColor(const QColor& color);
    QSize sizeHint() const override { return {40, 22}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor _onColor;
};

} // namespace tavelo
