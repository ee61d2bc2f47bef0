#pragma once
// One row of the sidebar's frames list: drag handle (only when the list can
// be reordered), status picture, name, Bluetooth signal and orientation.

#include "tavelo_desktop/models/frame_config.h"

#include <QFrame>
#include <QPixmap>

#include <functional>
#include <optional>

class QLabel;

namespace tavelo {

// Bars shown for a frame's last signal strength; 0 when out of range or unknown.
int bleSignalBars(std::optional<int> rssi, bool inRange);

// The 28 x 28 square at the start of a row.
struct SidebarPicture {
    enum class Kind {
        statusDot,   // the online/offline dot
        picture,     // `pixmap`, covering the square
        placeholder, // a picture that cannot be shown: an image outline
        loading,     // a remote thumbnail on its way: a small progress circle
    };
    Kind kind = Kind::statusDot;
    QPixmap pixmap;
};

class SidebarFrameRow : public QFrame
{
    Q_OBJECT
public:
    SidebarFrameRow(const FrameConfig& frame, bool selected, bool showDragHandle, QWidget* parent = nullptr,
                    const SidebarPicture& picture = {});

    QString frameId() const { return _frameId; }
    bool hasDragHandle() const { return _handle != nullptr; }
    int signalBars() const { return _bars; }
    SidebarPicture::Kind pictureKind() const { return _pictureKind; }
    bool isDragging() const { return _dragging; }

    std::function<void(const QString&)> onTap;
    // A drag that started on the handle ended at this global position.
    std::function<void(const QString&, QPoint)> onDrop;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* buildPicture(const FrameConfig& frame, const SidebarPicture& picture);
    QPixmap bleSignalPixmap(int bars, const QColor& colour) const;

    QString _frameId;
    QLabel* _handle = nullptr;
    int _bars = 0;
    SidebarPicture::Kind _pictureKind = SidebarPicture::Kind::statusDot;
    bool _dragging = false;
};

} // namespace tavelo
