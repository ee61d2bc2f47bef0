#pragma once
// "On Frame": the collapsible card on a standalone frame's Photos tab that
// shows the photos the application knows the frame holds, as a grid of
// tiles. The user selects one to show it on the frame now, or hovers one to
// delete it or show it. The section keeps only its expanded, hover and
// selection marks; the screen passes the photos and does the work.

#include "tavelo_desktop/models/synced_image.h"

#include <QFrame>
#include <QPoint>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace tavelo {

class ElidedLabel;
class TappableFrame;
class ThumbnailLoader;

class OnFrameSection : public QFrame
{
    Q_OBJECT
public:
    static constexpr int kSpacing = 10;
    static constexpr int kDecodeWidth = 200;
    static constexpr int kLongPressMs = 500;

    struct Actions {
        std::function<void(const SyncedImage&)> onFrame;
        std::function<void(const SyncedImage&)> onDelete;
        std::function<void()> onConnect;
        // A global position for a right click; none for a long press.
        std::function<void(const SyncedImage&, std::optional<QPoint>)> onTileMenu;
    };

    explicit OnFrameSection(Actions actions, QWidget* parent = nullptr);

    // The frame's photos in stored order; the marks stay, the selection by id.
    void setValues(QList<SyncedImage> images, bool isLandscape, bool isConnected);

    // (width + 10) / 160 columns, 2 to 8.
    static int columnsFor(int width);
    // One tile for a grid of `width`: 3:4, or 4:3 for a landscape frame.
    static QSize tileSizeFor(int width, bool isLandscape);
    // The id as a placeholder shows it: its first 8 characters and "..." when longer.
    static QString placeholderText(const QString& id);

    bool isExpanded() const { return _expanded; }
    void toggleExpanded();
    std::optional<QString> selectedId() const { return _selectedId; }
    // The selected photo while it is still listed.
    std::optional<SyncedImage> selected() const;
    std::optional<QString> hoveredId() const { return _hoveredId; }
    const QList<SyncedImage>& images() const { return _images; }
    bool isConnected() const { return _isConnected; }

    // Tapping a tile: selects it, or clears the selection when it was selected.
    void tapTile(const QString& id);
    // "Show on Frame" of the header.
    void showSelected();
    void setTimeScale(qreal scale) { _timeScale = scale; }
    qreal timeScale() const { return _timeScale; }

    // For the screen's tests and its drawing.
    TappableFrame* headerTarget() const { return _header; }
    QPushButton* showButton() const { return _show; }
    ElidedLabel* selectedLabel() const { return _selectedLabel; }
    QLabel* countBadge() const { return _count; }
    QWidget* grid() const { return _grid; }
    QWidget* emptyState() const { return _empty; }
    QWidget* tile(const QString& id) const;
    // Whether the tile draws the placeholder now (no file, or not decoded).
    bool tileShowsPlaceholder(const QString& id) const;
    ThumbnailLoader* thumbnails() const { return _loader; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    friend class OnFrameTile;
    // The column around the section scrolled: the tile under a pointer that
    // stayed still is another now, though no pointer event says so.
    void _followPointer();
    void _rebuildTiles();
    void _refreshHeader();
    void _setHovered(std::optional<QString> id);

    Actions _actions;
    QList<SyncedImage> _images;
    bool _isLandscape = false;
    bool _isConnected = false;
    bool _expanded = true;
    std::optional<QString> _hoveredId;
    std::optional<QString> _selectedId;
    qreal _timeScale = 1.0;

    TappableFrame* _header = nullptr;
    QLabel* _chevron = nullptr;
    ElidedLabel* _selectedLabel = nullptr;
    QPushButton* _show = nullptr;
    QLabel* _count = nullptr;
    QFrame* _divider = nullptr;
    QWidget* _empty = nullptr;
    QWidget* _grid = nullptr;
    ThumbnailLoader* _loader = nullptr;
};

} // namespace tavelo
