#pragma once
// A small turning arc that shows work in progress; it only animates while
// it is shown. Place it beside a label or inside a button.

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace tavelo {

class BusySpinner : public QWidget
{
    Q_OBJECT
public:
    explicit BusySpinner(int diameter = 16, QWidget* parent = nullptr);

    void setColor(const QColor& color);
    QSize sizeHint() const override { return {_diameter, _diameter}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int _diameter;
    int _angle = 0;
    QColor _color;
    QTimer _timer;
};

} // namespace tavelo
