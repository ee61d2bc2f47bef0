#pragma once
// The tiles of the local photo library: as many columns as fit with tiles at
// most 200 px wide, 4:3 or 3:4, each painted in layers (thumbnail, selection
// and hidden tints, source badge, check box, settings badge, border). Only
// tiles in view are painted, so only their thumbnails are asked for. Made by
// the Photos page, which decides what each tile shows.

#include "tavelo_desktop/models/tavelo_image_info.h"

#include <QImage>
#include <QListView>
#include <QTimer>

#include <functional>
#include <optional>
#include <utility>

namespace tavelo {

class LocalPhotoGrid : public QListView
{
    Q_OBJECT
public:
    static constexpr int kMaxTileWidth = 200;
    static constexpr int kGap = 6;
    static constexpr int kLongPressMs = 500;

    // What one tile shows.
    struct Tile {
        TaveloImageInfo image;
        bool selected = false;
        bool hiddenTint = false;  // a hidden photo, listed because hidden ones are shown
        bool hasSettings = false; // saved editing settings: the wand badge
        bool outlined = false;    // the last tapped photo
        // The photo a frame shows alone: on the frame already, or from its next check-in.
        enum class Framed { none, showing, waiting };
        Framed framed = Framed::none;
        bool settingsBorder = false; // saved settings also draw a half-accent border
        int burstCount = 0;          // photos of the burst it heads: a stacked-photos badge when above 0
        QString badgeText;           // shown after the source badge's symbol (a review reason)
        // The send under way on this tile (the transfer look): a darkened tile with its percentage once above 0.
        std::optional<double> progress;
    };

    // How tiles are drawn and spaced. The Photos page keeps the defaults; a
    // frame's transfer card spaces them 10 apart, always 4:3, and draws
    // accent frames and check boxes, a send's progress and centred hover buttons.
    struct Look {
        enum class Style { library, transfer };
        Style style = Style::library;
        int gap = kGap;
        // The badge icon of a source type; library::sourceBadgeIcon when none.
        std::function<QString(const QString& source)> badgeIcon;
    };

    // A labelled button painted over the hovered tile (a frame's library offers "Edit", "Frame", ...).
    struct HoverAction {
        QString icon;
        QString label;
        QRgb colour = 0; // the accent colour when 0
    };

    explicit LocalPhotoGrid(QWidget* parent = nullptr);
    ~LocalPhotoGrid() override;

    void setTiles(QList<Tile> tiles, bool selectionMode);
    void setPortrait(bool portrait);
    void setLook(Look look);
    const Look& look() const { return _look; }
    // Long presses last kLongPressMs times this (tests run them at once).
    void setTimeScale(qreal scale) { _timeScale = scale; }

    int count() const { return static_cast<int>(_tiles.size()); }
    const Tile& tile(int row) const { return _tiles.at(row); }
    bool selectionMode() const { return _selectionMode; }
    bool isPortrait() const { return _portrait; }
    QSize tileSize() const { return _tileSize; }
    int columns() const { return _columns; }
    // Where a tile is on the viewport.
    QRect tileRect(int row) const;
    // Whether the tile shows the placeholder instead of a picture now.
    bool showsPlaceholder(int row) const;
    bool showsBrokenImage(int row) const;

    // Where a tile's burst badge is, on the viewport (empty without one).
    QRect burstBadgeRect(int row) const;

    // The picture of a photo, or none for now (the placeholder is drawn);
    // asked only for tiles being painted.
    std::function<std::optional<QImage>(const TaveloImageInfo& image)> thumbnail;
    // True when the photo's picture cannot be loaded: the broken-image tile instead of the placeholder.
    std::function<bool(const TaveloImageInfo& image)> thumbnailFailed;
    std::function<void(int row)> onTap;
    std::function<void(int row)> onLongPress;
    // The buttons a hovered tile shows instead of its badges; none without this.
    // With it, a hovered tile is outlined also when it offers no button.
    std::function<QList<HoverAction>(int row)> hoverActions;
    // The tile under the pointer changed (-1: none); called after the repaint is queued.
    std::function<void(int row)> onHoverChanged;
    std::function<void(int row, int action)> onHoverAction;
    int hoveredRow() const { return _hoveredRow; }
    // Where a hovered tile's buttons are, on the viewport.
    QList<QRect> hoverActionRects(int row) const;

    // Repaints the tiles in view (a thumbnail arrived).
    void repaintAll();

    // Whether the current tile shows the dashed ring of the keyboard's place:
    // while the grid has the focus and the user works it with the keyboard
    // (tabbed to it, or pressed a key in it), not after a click, nor when the
    // focus only fell to it because the focused button went away.
    bool showsKeyboardPlace() const;

    // The number of columns for a width; as many 200-px tiles as fit without it.
    std::function<int(int width)> columnsFor;
    // Whether a tile's thumbnail is on its way: a turning arc of `loadingSpinnerSize` instead of the icon.
    std::function<bool(const TaveloImageInfo& image)> isLoading;
    int loadingSpinnerSize = 16;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    class Model;
    class Delegate;
    friend class Delegate;

    void layOutTiles();
    void applyTiles(QList<Tile> tiles, bool selectionMode);

    Model* _model = nullptr;
    QList<Tile> _tiles;
    // Tiles given while a paint reads the current ones (a thumbnail callback
    // that redraws its screen): applied once the paint is over.
    bool _painting = false;
    std::optional<std::pair<QList<Tile>, bool>> _tilesAfterPaint;
    bool _selectionMode = false;
    bool _portrait = false;
    Look _look;
    QSize _tileSize;
    int _columns = 1;
    qreal _timeScale = 1.0;
    QTimer _pressTimer;
    int _pressedRow = -1;
    int _hoveredRow = -1;
    void setHoveredRow(int row);
    bool _longPressed = false;
    bool _keyboardPlace = false; // the focus came, or is used, by the keyboard
    int _spinAngle = 0;
    QTimer _spinTimer; // turns the arcs of loading tiles while any is painted
};

} // namespace tavelo
