#pragma once
// A small ring that shows work in progress: a turning arc while the amount
// done is unknown, a ring filling up once it is known. Place it beside a
// label; ButtonSpinner puts one on a button instead of its icon or label.

#include <QColor>
#include <QIcon>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>

class QAbstractButton;

namespace tavelo {

class ProgressSpinner : public QWidget
{
    Q_OBJECT
public:
    explicit ProgressSpinner(int diameter = 16, QWidget* parent = nullptr);

    void setColor(const QColor& color);
    // A fraction 0..1 fills the ring; none turns the arc.
    void setFraction(std::optional<double> fraction);
    std::optional<double> fraction() const { return _fraction; }

    QSize sizeHint() const override { return {_diameter, _diameter}; }

    // One frame of the ring, for icons.
    static QPixmap paint(int diameter, const QColor& color, int angle, std::optional<double> fraction,
                         qreal devicePixelRatio);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int _diameter;
    int _angle = 0;
    QColor _color;
    std::optional<double> _fraction;
    QTimer _timer;
};

// Turns a button's icon into a spinner while work runs and gives the icon
// back afterwards; the button's owner decides what its label says meanwhile.
class ButtonSpinner : public QObject
{
    Q_OBJECT
public:
    explicit ButtonSpinner(QAbstractButton* button, QColor color);

    void start();
    void stop();
    bool isRunning() const { return _timer.isActive(); }

private:
    void tick();

    QPointer<QAbstractButton> _button;
    QColor _color;
    QIcon _icon;
    int _angle = 0;
    QTimer _timer;
};

} // namespace tavelo
