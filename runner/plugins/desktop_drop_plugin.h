#pragma once
// Drag-and-drop of files onto the main window. Signals carry positions in
// window coordinates; only drags that hold local files are accepted.

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QStringList>

class QWidget;

namespace tavelo {

class DesktopDropPlugin : public QObject
{
    Q_OBJECT
public:
    explicit DesktopDropPlugin(QWidget* window);
    ~DesktopDropPlugin() override;

signals:
    void dragEntered(QPointF position);
    void dragUpdated(QPointF position);
    void dragExited();
    void filesDropped(QStringList paths, QPointF position);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> _window;
};

} // namespace tavelo
