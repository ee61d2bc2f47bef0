#pragma once
// Signs of work in progress: a small turning arc (Spinner) and a push button
// that shows one in place of its icon while busy (BusyButton), for Save and
// Test buttons and lists that are still loading. Once the amount done is
// known the spinner fills a ring instead (downloads, flashing).

#include <QIcon>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace tavelo {

class Spinner : public QWidget
{
    Q_OBJECT
public:
    explicit Spinner(int size = 16, QWidget* parent = nullptr);

    void setColor(const QColor& color);
    // A fraction 0..1 fills the ring and stops the turning; none turns again.
    void setFraction(std::optional<double> fraction);
    std::optional<double> fraction() const { return _fraction; }
    QSize sizeHint() const override { return QSize(_size, _size); }

    // One picture of the arc at a turn of 0..359 degrees.
    static QPixmap frame(int size, const QColor& color, int degrees, qreal devicePixelRatio = 1.0);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    int _size;
    int _angle = 0;
    QColor _color;
    std::optional<double> _fraction;
    QTimer _timer;
};

class BusyButton : public QPushButton
{
    Q_OBJECT
public:
    explicit BusyButton(const QString& text, QWidget* parent = nullptr);

    // While busy the button is disabled and shows a spinner where its icon
    // was, beside busyText (a spinner alone when that is empty).
    void setBusy(bool busy, const QString& busyText = QString());
    bool isBusy() const { return _busy; }

private:
    void turn();

    bool _busy = false;
    QString _text;
    QIcon _icon;
    int _angle = 0;
    QTimer _timer;
};

// Turns an existing button's icon into a spinner while work runs and gives the
// icon back afterwards; the button's owner decides what its label says meanwhile.
class ButtonSpinner : public QObject
{
    Q_OBJECT
public:
    ButtonSpinner(QAbstractButton* button, QColor color);

    void start();
    void stop();
    bool isRunning() const { return _timer.isActive(); }

private:
    void turn();

    QPointer<QAbstractButton> _button;
    QColor _color;
    QIcon _icon;
    int _angle = 0;
    QTimer _timer;
};

} // namespace tavelo
