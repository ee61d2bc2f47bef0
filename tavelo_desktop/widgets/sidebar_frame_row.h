#pragma once
// One row of the sidebar's frames list: drag handle (only when the list can
// be reordered), status picture, name, Bluetooth signal and orientation.

#include "tavelo_desktop/models/frame_config.h"

#include <QFrame>

#include <functional>
#include <optional>

class QLabel;

namespace tavelo {

// Bars shown for a frame's last signal strength; 0 when out of range or unknown.
int bleSignalBars(std::optional<int> rssi, bool inRange);

class SidebarFrameRow : public QFrame
{
    Q_OBJECT
public:
    SidebarFrameRow(const FrameConfig& frame, bool selected, bool showDragHandle,
                    QWidget* parent = nullptr);

    QString frameId() const { return _frameId; }
    bool hasDragHandle() const { return _handle != nullptr; }
    int signalBars() const { return _bars; }

    std::function<void(const QString&)> onTap;
    // A drag that started on the handle ended at this global position.
    std::function<void(const QString&, QPoint)> onDrop;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QString _frameId;
    QLabel* _handle = nullptr;
    int _bars = 0;
    bool _dragging = false;
};

} // namespace tavelo
