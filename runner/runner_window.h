#pragma once
// A DPI-aware top-level window with a dark title bar and one child that fills
// it. Base of EngineWindow; one per process in practice.

#include <QPoint>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

namespace tavelo {

class RunnerWindow : public QWidget
{
    Q_OBJECT
public:
    RunnerWindow();
    ~RunnerWindow() override;

    // Origin and size are pixels at 96 DPI, scaled by the DPI of the monitor
    // nearest to the origin. The window stays hidden; false when onCreate fails.
    bool create(const QString& title, QPoint origin, QSize size);
    // Shows the window in its current state; returns whether it was visible before.
    bool show();
    // Runs onDestroy and hides the window.
    void destroyWindow();

    void setChildContent(QWidget* child);
    QWidget* childContent() const { return _child; }
    void setQuitOnClose(bool quitOnClose) { _quitOnClose = quitOnClose; }
    bool quitOnClose() const { return _quitOnClose; }
    QRect clientArea() const { return rect(); }

    static int liveWindowCount();

protected:
    virtual bool onCreate() { return true; }
    virtual void onDestroy() {}

    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool nativeEvent(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    bool _quitOnClose = false;
    bool _destroyed = false;
    QPointer<QWidget> _child;
};

} // namespace tavelo
