#pragma once
// One adjustment of the photo editor: its label, its value as a plain
// integer (coloured when not 0, with a small reset icon) and a slider from
// -100 to 100 below. Made by the adjustment panel, one per slider.

#include <QColor>
#include <QWidget>

#include <functional>

class QLabel;
class QSlider;
class QToolButton;

namespace tavelo {

class EditorSliderRow : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kMinimum = -100;
    static constexpr int kMaximum = 100;

    EditorSliderRow(const QString& label, const QColor& color, QWidget* parent = nullptr);

    // Shows the value without calling onChanged.
    void setValue(int value);
    int value() const { return _value; }
    QString label() const;
    // The colour of the value, the reset icon and the track.
    void setColor(const QColor& color);

    // Each new whole position while sliding, and 0 from the reset icon.
    std::function<void(int)> onChanged;
    // The slider was let go.
    std::function<void()> onDragEnd;

    QSlider* slider() const { return _slider; }
    QLabel* valueLabel() const { return _valueLabel; }
    QToolButton* resetButton() const { return _reset; }

private:
    void _restyle();

    int _value = 0;
    QColor _color;
    QLabel* _label = nullptr;
    QLabel* _valueLabel = nullptr;
    QToolButton* _reset = nullptr;
    QSlider* _slider = nullptr;
};

} // namespace tavelo
