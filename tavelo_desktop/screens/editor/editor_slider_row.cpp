/*
 * Keeps one adjustment's number, slider position, colours and reset icon in step, and tells the
 * owner about changes made by the user. _value is the truth and the slider follows it, so the two
 * may differ for a while. Slider moves and the reset icon end in onChanged, while setValue stays
 * quiet, which lets the owner push values in without getting them back.
 */
#include "tavelo_desktop/screens/editor/editor_slider_row.h"

#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/wheel_focus.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavelo {

EditorSliderRow::EditorSliderRow(const QString& label, const QColor& color, QWidget* parent)
    : QWidget(parent), _color(color)
{
    _label = new QLabel(label, this);
    theme::textStyle(theme::TextRole::BodyMedium).applyTo(_label);

    _valueLabel = new QLabel(QStringLiteral("0"), this);
    _valueLabel->setObjectName(QStringLiteral("sliderValue"));

    _reset = new QToolButton(this);
    _reset->setObjectName(QStringLiteral("sliderReset"));
    _reset->setAutoRaise(true);
    _reset->setIconSize(QSize(14, 14));
    _reset->setFixedSize(20, 20);
    _reset->setCursor(Qt::PointingHandCursor);
    _reset->setToolTip(QStringLiteral("Reset %1").arg(label));
    // Goes through the same change as a slide, so it is previewed after the debounce only.
    connect(_reset, &QToolButton::clicked, this, [this] {
        // setValue does not report, so the owner has to be told separately that the value is now
        // 0.
        setValue(0);
        if (onChanged)
            onChanged(0);
    });

    _slider = new QSlider(Qt::Horizontal, this);
    _slider->setRange(kMinimum, kMaximum);
    _slider->setSingleStep(1);
    _slider->setPageStep(10);
    _slider->setAccessibleName(label);
    wheelOnlyWhenFocused(_slider);
    connect(_slider, &QSlider::valueChanged, this, [this](int position) {
        // The slider can arrive at a number already held, for instance when setValue(30) came
        // during a drag and the handle then reaches 30. That is no change, so nothing is reported.
        if (position == _value)
            return;
        _value = position;
        _restyle();
        if (onChanged)
            onChanged(position);
    });
    connect(_slider, &QSlider::sliderReleased, this, [this] {
        if (onDragEnd)
            onDragEnd();
    });

    auto* top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(4);
    top->addWidget(_label, 1);
    top->addWidget(_reset);
    top->addWidget(_valueLabel);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(2);
    layout->addLayout(top);
    layout->addWidget(_slider);

    setColor(color);
}

void EditorSliderRow::setColor(const QColor& color)
{
    // The constructor has already stored the colour, so equality alone would skip the first
    // styling; the empty style sheet lets that call through.
    if (color == _color && !_slider->styleSheet().isEmpty())
        return; // restyling is not free, and the mixer asks on every change
    _color = color;
    _reset->setIcon(theme::icon(QStringLiteral("refresh"), color));
    const QString track = theme::rgba(theme::kText, 0.14);
    const QString fill = color.name(QColor::HexRgb);
    _slider->setStyleSheet(
        QStringLiteral("QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }"
                       // No fill from the left end: 0 sits in the middle, and the handle shows the value.
                       "QSlider::sub-page:horizontal { height: 4px; background: %1; border-radius: 2px; }"
                       "QSlider::handle:horizontal { background: %2; width: 14px; height: 14px;"
                       " margin: -5px 0; border-radius: 7px; }"
                       "QSlider::handle:horizontal:focus { border: 2px solid #ffffff; }")
            .arg(track, fill));
    _restyle();
}

QString EditorSliderRow::label() const { return _label->text(); }

void EditorSliderRow::setValue(int value)
{
    // A stored value beyond the range is shown as it is; the slider stops at its end.
    _value = value;
    // A handle held by the user is not pulled away. The signals are blocked because the slider
    // clamps: for 140 it moves to 100, and an unblocked signal would overwrite _value with 100 and
    // report a change nobody made.
    if (_slider->value() != value && !_slider->isSliderDown()) {
        const QSignalBlocker quiet(_slider);
        _slider->setValue(value);
    }
    _restyle();
}

void EditorSliderRow::_restyle()
{
    const bool set = _value != 0;
    _valueLabel->setText(QString::number(_value));
    QColor shown = set ? _color : QColor::fromRgba(theme::kText);
    if (!set)
        shown.setAlphaF(0.4);
    MonoFontOptions mono;
    mono.fontSize = 13;
    mono.fontWeight = set ? 600 : 400;
    monoFont(shown, mono, _label->font()).applyTo(_valueLabel);
    _reset->setVisible(set);
}

} // namespace tavelo
