/*
 * Shows photos as a wrapping grid of equally sized tiles on top of QListView and turns mouse and
 * keyboard input into callbacks that carry a row. The grid itself holds the tiles; the model
 * passes on their count and tooltips, and the delegate paints straight from the grid's state in
 * one of two looks. Pictures, loading state and hover buttons are asked from hooks while painting,
 * so tiles handed over during a paint are held back until it has ended. layOutTiles fixes the tile
 * size from the width, and painting and hit testing share the rectangles derived from it.
 */
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"

#include "tavelo_desktop/logic/image_library.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/picture_paint.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QAbstractListModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <algorithm>
#include <cmath>

namespace tavelo {

namespace {

constexpr qreal kRadius = 8;
constexpr QRgb kSelectionBlue = 0xFF2196F3;
constexpr QRgb kPlaceholderFill = 0xFF2A2F2C;

// The icon is as large as the shorter side of the box and starts at its top left corner, so
// callers pass square boxes to have it centred.
void drawIcon(QPainter& painter, const QString& name, const QColor& color, const QRectF& box, const QWidget* widget)
{
    const int side = static_cast<int>(std::round(std::min(box.width(), box.height())));
    painter.drawPixmap(box.topLeft(), theme::iconPixmap(name, color, side, widget));
}

// The small bold text of badges and hover buttons.
QFont badgeFont()
{
    // hoverActionRects and burstBadgeRect measure with this same font, so a change here moves the
    // boxes together with the text drawn in them.
    QFont font = theme::textStyle(theme::TextRole::LabelSmall).font;
    font.setPixelSize(11);
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace

// Keeps no rows of its own. When the photos or their order change, the grid must call reset so
// that the view learns of it.
class LocalPhotoGrid::Model : public QAbstractListModel
{
public:
    explicit Model(LocalPhotoGrid* grid) : QAbstractListModel(grid), _grid(grid) {}
    // A flat list: a valid parent means a tile, and tiles have no children.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : _grid->count(); }
    // Answers the tooltip role alone, with the local path or else the id. The delegate reads the
    // tile from the grid by row, so the other roles can stay empty.
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role == Qt::ToolTipRole && index.isValid() && index.row() < _grid->count()) {
            const TaveloImageInfo& image = _grid->tile(index.row()).image;
            return image.localPath ? *image.localPath : image.id;
        }
        return {};
    }
    void reset()
    {
        beginResetModel();
        endResetModel();
    }

private:
    LocalPhotoGrid* _grid;
};

class LocalPhotoGrid::Delegate : public QStyledItemDelegate
{
public:
    explicit Delegate(LocalPhotoGrid* grid) : QStyledItemDelegate(grid), _grid(grid) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        // The gap belongs to the cell, to the right of and below the tile; paint leaves it empty
        // by drawing in a rectangle of the bare tile size.
        return _grid->_tileSize + QSize(_grid->_look.gap, _grid->_look.gap);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // Guards the lookup below against a row past the end of the grid's list.
        if (!index.isValid() || index.row() >= _grid->count())
            return;
        const Tile& tile = _grid->tile(index.row());
        const QRectF rect(option.rect.topLeft(), QSizeF(_grid->_tileSize));
        if (_grid->_look.style == Look::Style::transfer) {
            paintTransferTile(*painter, rect, index.row(), tile, option);
            return;
        }
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(rect, kRadius, kRadius);
        // Picture, tints and shades are plain rectangles; this clip gives them the rounded
        // corners.
        painter->setClipPath(clip);

        // 1. The thumbnail, or the placeholder.
        std::optional<QImage> picture;
        // The hook may be unset, return nothing or return a null image. Each of these leads on to
        // the spinner or the placeholder.
        if (_grid->thumbnail)
            picture = _grid->thumbnail(tile.image);
        if (picture && !picture->isNull()) {
            drawCovering(*painter, rect, *picture);
        } else if (_grid->isLoading && _grid->isLoading(tile.image)) {
            painter->fillRect(rect, QColor::fromRgba(kPlaceholderFill));
            const int side = _grid->loadingSpinnerSize;
            QColor arc = QColor::fromRgba(theme::kAccent);
            arc.setAlphaF(side > 20 ? 0.5 : 0.4);
            painter->drawPixmap(QPointF(rect.center().x() - side / 2.0, rect.center().y() - side / 2.0),
                                Spinner::frame(side, arc, _grid->_spinAngle, _grid->devicePixelRatioF()));
            // The timer fires once and is started again only by painting a loading tile. Its
            // timeout repaints the viewport, so the spinner turns as long as such a tile is
            // painted and stops by itself afterwards.
            if (!_grid->_spinTimer.isActive())
                _grid->_spinTimer.start();
        } else {
            painter->fillRect(rect, QColor::fromRgba(kPlaceholderFill));
            const qreal side = std::min(rect.width(), rect.height()) * 0.28;
            drawIcon(*painter, QStringLiteral("image"), QColor(255, 255, 255, 50),
                     QRectF(rect.center() - QPointF(side / 2, side / 2), QSizeF(side, side)), _grid);
        }

        const qreal centreSide = std::min(rect.width(), rect.height()) * 0.3;
        const QRectF centre(rect.center() - QPointF(centreSide / 2, centreSide / 2), QSizeF(centreSide, centreSide));
        // 2. Selected: a blue tint and a large check mark.
        if (tile.selected) {
            QColor tint = QColor::fromRgba(kSelectionBlue);
            tint.setAlphaF(0.3);
            painter->fillRect(rect, tint);
            drawIcon(*painter, QStringLiteral("check_circle"), Qt::white, centre, _grid);
        }
        // 3. Hidden and shown: a red tint and a crossed eye.
        if (tile.hiddenTint) {
            // Drawn after the selection, so on a tile that is both selected and hidden the crossed
            // eye lies over the check mark.
            QColor tint = QColor::fromRgba(theme::kRed);
            tint.setAlphaF(0.3);
            painter->fillRect(rect, tint);
            drawIcon(*painter, QStringLiteral("visibility_off"), Qt::white, centre, _grid);
        }
        // A tile can be hovered and still have no buttons, when the hook returns an empty list. It
        // then keeps its badges but gets the hover border; "hovering" below stands for buttons
        // that are really there.
        const bool hovered = _grid->_hoveredRow == index.row() && _grid->hoverActions;
        const QList<HoverAction> actions = hovered ? _grid->hoverActions(index.row()) : QList<HoverAction>();
        const bool hovering = !actions.isEmpty();
        // 4. The source badge, with its text when it has one (the hover buttons take its place).
        if (!hovering) {
            const QFont font = badgeFont();
            // The 6 is room around the text. A text 40 wide gives a badge of 22 + 46 = 68, and
            // drawing it from 22 to 4 before the end leaves 42. The badge never grows past the
            // tile's width less 12.
            const int textWidth =
                tile.badgeText.isEmpty() ? 0 : QFontMetrics(font).horizontalAdvance(tile.badgeText) + 6;
            const QRectF badge(rect.left() + 6, rect.bottom() - 6 - 22,
                               std::min<qreal>(22 + textWidth, rect.width() - 12), 22);
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor(0, 0, 0, 150));
            painter->drawRoundedRect(badge, 5, 5);
            drawIcon(*painter, library::sourceBadgeIcon(tile.image.source), Qt::white,
                     QRectF(badge.left() + 4, badge.top() + 4, 14, 14), _grid);
            if (textWidth > 0) {
                painter->setFont(font);
                painter->setPen(Qt::white);
                painter->drawText(badge.adjusted(22, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, tile.badgeText);
            }
        }
        // 4b. A burst: how many photos it holds.
        if (tile.burstCount > 0) {
            // Taken from the grid rather than worked out here, so what is drawn matches what
            // burstBadgeRect tells its callers.
            const QRectF burst = _grid->burstBadgeRect(index.row());
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor(0, 0, 0, 170));
            painter->drawRoundedRect(burst, 11, 11);
            drawIcon(*painter, QStringLiteral("burst_mode"), Qt::white,
                     QRectF(burst.left() + 6, burst.top() + 4, 14, 14), _grid);
            painter->setFont(badgeFont());
            painter->setPen(Qt::white);
            painter->drawText(burst.adjusted(22, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft,
                              QString::number(tile.burstCount));
        }
        // 5. The check box while selecting.
        if (_grid->_selectionMode) {
            const QRectF box(rect.left() + 6, rect.top() + 6, 22, 22);
            painter->setBrush(tile.selected ? QColor::fromRgba(kSelectionBlue) : QColor(0, 0, 0, 140));
            painter->setPen(QPen(QColor(255, 255, 255, 200), 1.5));
            painter->drawRoundedRect(box, 5, 5);
            if (tile.selected)
                drawIcon(*painter, QStringLiteral("check"), Qt::white, box.adjusted(3, 3, -3, -3), _grid);
        }
        // 6. Saved editing settings.
        if (tile.hasSettings && !hovering && tile.burstCount == 0) {
            // The burst badge sits in this same top right corner, which is why the wand is left
            // out for a burst.
            const QRectF wand(rect.right() - 6 - 22, rect.top() + 6, 22, 22);
            painter->setPen(Qt::NoPen);
            painter->setBrush(QColor::fromRgba(theme::kAccent));
            painter->drawEllipse(wand);
            drawIcon(*painter, QStringLiteral("wand_stars"), QColor::fromRgba(theme::kOnAccent),
                     wand.adjusted(4, 4, -4, -4), _grid);
        }
        // 6b. Framed: a check once the frame shows it, a clock until then.
        if (tile.framed != Tile::Framed::none && !hovering)
            paintFramedBadge(*painter, rect, tile.framed == Tile::Framed::showing);
        // 6c. The hovered tile's buttons over a shade.
        if (hovering) {
            QLinearGradient shade(rect.topLeft(), rect.bottomLeft());
            shade.setColorAt(0, QColor(0, 0, 0, 26));
            shade.setColorAt(1, QColor(0, 0, 0, 179));
            painter->fillRect(rect, shade);
            const QList<QRect> boxes = _grid->hoverActionRects(index.row());
            // hoverActionRects asks the hook again for its own list, so the loop is bounded by
            // both lengths in case the two answers differ.
            for (int i = 0; i < actions.size() && i < boxes.size(); ++i)
                paintHoverAction(*painter, boxes.at(i), actions.at(i));
        }
        // The border follows the same curve as the clip and would be cut by it, so clipping ends
        // first.
        painter->setClipping(false);
        // 7. The border.
        if (hovered || (tile.settingsBorder && !tile.selected && !tile.outlined)) {
            // The first match wins: hover gives the full accent, saved settings a half transparent
            // one, and only then come selected and outlined. A selected tile under the pointer
            // therefore shows the hover border, while its tint and check box still tell that it is
            // selected.
            QColor colour = QColor::fromRgba(theme::kAccent);
            if (!hovered)
                colour.setAlphaF(0.5);
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(colour, 2));
            painter->drawRoundedRect(rect.adjusted(1, 1, -1, -1), kRadius, kRadius);
        } else if (tile.selected || tile.outlined) {
            // The rectangle is drawn in by half the pen's width, 1.5 for a selected tile, so the
            // whole stroke stays inside the tile.
            const qreal width = tile.selected ? 3 : 2;
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(QColor::fromRgba(tile.selected ? kSelectionBlue : theme::kAccent), width));
            painter->drawRoundedRect(rect.adjusted(width / 2, width / 2, -width / 2, -width / 2), kRadius, kRadius);
        }
        // The keyboard's place.
        if (option.state & QStyle::State_HasFocus && _grid->showsKeyboardPlace()) {
            // Asks for more than the focus state: showsKeyboardPlace is false after a mouse press,
            // so a clicked tile gets no dashed frame.
            painter->setBrush(Qt::NoBrush);
            painter->setPen(QPen(QColor::fromRgba(theme::kAccent), 1.5, Qt::DashLine));
            painter->drawRoundedRect(rect.adjusted(1, 1, -1, -1), kRadius, kRadius);
        }
        painter->restore();
    }

private:
    // The picture covering the tile; else a dark tile with a dim image icon, or a broken one when it failed.
    void paintPicture(QPainter& painter, const QRectF& rect, const Tile& tile) const
    {
        std::optional<QImage> picture;
        if (_grid->thumbnail)
            picture = _grid->thumbnail(tile.image);
        if (picture && !picture->isNull()) {
            drawCovering(painter, rect, *picture);
            return;
        }
        painter.fillRect(rect, QColor::fromRgba(kPlaceholderFill));
        // Without the thumbnailFailed hook the plain icon is used. This look does not ask
        // isLoading either, so a picture still on its way shows the same plain icon and no
        // spinner.
        const bool broken = _grid->thumbnailFailed && _grid->thumbnailFailed(tile.image);
        const qreal side = std::min(rect.width(), rect.height()) * 0.28;
        drawIcon(painter, broken ? QStringLiteral("broken_image") : QStringLiteral("image"), QColor(255, 255, 255, 60),
                 QRectF(rect.center() - QPointF(side / 2, side / 2), QSizeF(side, side)), _grid);
    }

    void paintTransferTile(QPainter& painter, const QRectF& rect, int row, const Tile& tile,
                           const QStyleOptionViewItem& option) const
    {
        // The order of the steps matters, as each paints over the one before: picture, progress,
        // buttons, check box or badge. The frames come last, outside the clip.
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(rect, kRadius, kRadius);
        painter.setClipPath(clip);
        paintPicture(painter, rect, tile);

        const bool hovered = _grid->_hoveredRow == row;
        // The send's progress: darkened, a ring and the percentage under it.
        if (tile.progress && *tile.progress > 0) {
            // Progress that is missing or still 0 draws nothing, so a tile waiting to be sent
            // looks like any other.
            painter.fillRect(rect, QColor(0, 0, 0, 138));
            QFont font = badgeFont();
            font.setPixelSize(13);
            const QFontMetrics metrics(font);
            // Three tenths of the shorter side, held between 20 and 44: a tile 147 high gives 44.1
            // and so 44, one 60 high gives 18 and so 20. Ring, gap and text are then centred as
            // one block.
            const qreal ring = std::clamp(std::min(rect.width(), rect.height()) * 0.3, 20.0, 44.0);
            const qreal total = ring + 6 + metrics.height();
            const QRectF circle(rect.center().x() - ring / 2, rect.center().y() - total / 2, ring, ring);
            painter.setBrush(Qt::NoBrush);
            painter.setPen(QPen(QColor(255, 255, 255, 50), 3));
            painter.drawEllipse(circle.adjusted(1.5, 1.5, -1.5, -1.5));
            painter.setPen(QPen(QColor::fromRgba(theme::kAccent), 3, Qt::SolidLine, Qt::RoundCap));
            const double fraction = std::min(*tile.progress, 1.0);
            // Qt counts angles in sixteenths of a degree from three o'clock, counterclockwise. 90
            // * 16 starts at the top and the negative span runs clockwise, so 0.25 gives -1440, a
            // quarter turn.
            painter.drawArc(circle.adjusted(1.5, 1.5, -1.5, -1.5), 90 * 16, -static_cast<int>(fraction * 360 * 16));
            painter.setFont(font);
            painter.setPen(Qt::white);
            // Rounded down so that 100% does not show early. The tiny addition makes up for binary
            // fractions: 0.29 * 100 comes out just below 29 and would otherwise show as 28.
            const int percent = static_cast<int>(std::floor(*tile.progress * 100 + 1e-9));
            painter.drawText(QRectF(rect.left(), circle.bottom() + 6, rect.width(), metrics.height()), Qt::AlignCenter,
                             QStringLiteral("%1%").arg(percent));
        }
        // The hovered tile's buttons over a shade (none while selecting or sending).
        const QList<HoverAction> actions =
            hovered && _grid->hoverActions ? _grid->hoverActions(row) : QList<HoverAction>{};
        // Whether buttons appear while selecting or sending is up to the hook: an empty list
        // leaves out the shade as well.
        if (!actions.isEmpty()) {
            QLinearGradient shade(rect.topLeft(), rect.bottomLeft());
            shade.setColorAt(0, QColor(0, 0, 0, 26));
            shade.setColorAt(1, QColor(0, 0, 0, 191));
            painter.fillRect(rect, shade);
            const QList<QRect> boxes = _grid->hoverActionRects(row);
            for (int i = 0; i < actions.size() && i < boxes.size(); ++i)
                paintHoverAction(painter, boxes.at(i), actions.at(i));
        }
        if (_grid->_selectionMode) {
            // While selecting, the check box takes the place of the source badge. Otherwise the
            // badge shows until the pointer is over the tile, whether or not the tile has buttons.
            const QRectF box(rect.left() + 8, rect.top() + 8, 22, 22);
            painter.setBrush(tile.selected ? QColor::fromRgba(theme::kAccent) : QColor(0, 0, 0, 110));
            painter.setPen(tile.selected ? Qt::NoPen : QPen(QColor(255, 255, 255, 210), 1.5));
            painter.drawRoundedRect(box, 5, 5);
            if (tile.selected)
                drawIcon(painter, QStringLiteral("check"), Qt::white, box.adjusted(3, 3, -3, -3), _grid);
        } else if (!hovered) {
            const QRectF badge(rect.left() + 6, rect.bottom() - 6 - 22, 22, 22);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, 150));
            painter.drawRoundedRect(badge, 5, 5);
            // The look may bring its own choice of icon for a source; without one the library's
            // icon is used.
            const QString icon = _grid->_look.badgeIcon ? _grid->_look.badgeIcon(tile.image.source)
                                                        : library::sourceBadgeIcon(tile.image.source);
            drawIcon(painter, icon, Qt::white, badge.adjusted(4, 4, -4, -4), _grid);
        }
        painter.setClipping(false);
        QColor frame = QColor::fromRgba(theme::kAccent);
        const qreal width = tile.selected ? 2 : 1;
        if (!tile.selected)
            frame.setAlphaF(0.15);
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(frame, width));
        painter.drawRoundedRect(rect.adjusted(width / 2, width / 2, -width / 2, -width / 2), kRadius, kRadius);
        if (option.state & QStyle::State_HasFocus && _grid->showsKeyboardPlace()) {
            // Drawn 3 inside the edge, so it stays clear of the selected tile's frame, which is 2
            // wide.
            painter.setPen(QPen(QColor::fromRgba(theme::kAccent), 1.5, Qt::DashLine));
            painter.drawRoundedRect(rect.adjusted(3, 3, -3, -3), kRadius, kRadius);
        }
        painter.restore();
    }

    void paintFramedBadge(QPainter& painter, const QRectF& rect, bool showing) const
    {
        QFont font = badgeFont();
        const QFontMetrics metrics(font);
        const QString text = QStringLiteral("Framed");
        // The icon starts 6 in and is 12 wide with 4 after it, so the text begins at 22. Of the
        // width, 28 plus the text, that leaves exactly the text once the 6 at the right are taken
        // off.
        const QRectF badge(rect.left() + 6, rect.top() + 6, 12 + 4 + metrics.horizontalAdvance(text) + 12, 22);
        painter.setBrush(showing ? QColor::fromRgba(theme::kAccent) : QColor(0x1B, 0x3A, 0x2A, 235));
        painter.setPen(showing ? Qt::NoPen : QPen(QColor::fromRgba(theme::kAccent), 1));
        painter.drawRoundedRect(badge, 11, 11);
        const QColor ink = showing ? QColor::fromRgba(theme::kOnAccent) : QColor::fromRgba(theme::kAccent);
        drawIcon(painter, showing ? QStringLiteral("check") : QStringLiteral("schedule"), ink,
                 QRectF(badge.left() + 6, badge.top() + 5, 12, 12), _grid);
        painter.setFont(font);
        painter.setPen(ink);
        painter.drawText(badge.adjusted(22, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft, text);
    }

    void paintHoverAction(QPainter& painter, const QRect& box, const HoverAction& action) const
    {
        // A colour of 0 means that the action has none of its own and gets the accent.
        QColor fill = QColor::fromRgba(action.colour ? action.colour : theme::kAccent);
        fill.setAlphaF(0.9);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(box, 4, 4);
        // The added 1 makes up for QRect's integer centre. In a box 24 high starting at 100 the
        // centre is 111, so the icon starts at 106 and leaves 6 above and below its 12.
        drawIcon(painter, action.icon, Qt::white, QRectF(box.left() + 6, box.center().y() - 6 + 1, 12, 12), _grid);
        painter.setFont(badgeFont());
        painter.setPen(Qt::white);
        painter.drawText(QRectF(box).adjusted(22, 0, -4, 0), Qt::AlignVCenter | Qt::AlignLeft, action.label);
    }

    LocalPhotoGrid* _grid;
};

LocalPhotoGrid::LocalPhotoGrid(QWidget* parent) : QListView(parent)
{
    setObjectName(QStringLiteral("photoGrid"));
    // Model and delegate get the grid as their parent, so Qt deletes them along with it.
    _model = new Model(this);
    setModel(_model);
    setItemDelegate(new Delegate(this));
    setViewMode(QListView::IconMode);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setFlow(QListView::LeftToRight);
    setWrapping(true);
    setUniformItemSizes(true);
    setSpacing(0);
    // The view's own selection is off: what is selected comes with each tile. The current index is
    // still used, as the keyboard's place.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setFrameShape(QFrame::NoFrame);
    // Without tracking, Qt sends move events only while a button is held, and hovering would go
    // unnoticed.
    setMouseTracking(true);
    viewport()->setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    slimScrollBar(verticalScrollBar());
    verticalScrollBar()->setSingleStep(24);
    _spinTimer.setSingleShot(true);
    _spinTimer.setInterval(80);
    connect(&_spinTimer, &QTimer::timeout, this, [this] {
        // Twelve steps of 30 degrees make a full turn, so at 80 ms a step it takes about a second.
        // The repaint starts the timer again if a loading tile is still painted.
        _spinAngle = (_spinAngle + 30) % 360;
        viewport()->update();
    });
    _pressTimer.setSingleShot(true);
    connect(&_pressTimer, &QTimer::timeout, this, [this] {
        // The tiles may have been replaced while the button was held, so the row is checked
        // against the present count.
        if (_pressedRow < 0 || _pressedRow >= count())
            return;
        // Set before the hook is called, so the release that follows is not taken for a tap as
        // well.
        _longPressed = true;
        if (onLongPress)
            onLongPress(_pressedRow);
    });
    layOutTiles();
}

LocalPhotoGrid::~LocalPhotoGrid() = default;

void LocalPhotoGrid::setTiles(QList<Tile> tiles, bool selectionMode)
{
    // The delegate holds a reference into the list while it paints and calls hooks that may lead
    // back here. Replacing the list at that point would leave the reference dangling, so the new
    // tiles wait for the event loop.
    if (_painting) {
        // One queued call is enough: tiles given again before it runs replace the stored ones, and
        // the last set is applied.
        const bool queued = _tilesAfterPaint.has_value();
        _tilesAfterPaint.emplace(std::move(tiles), selectionMode);
        if (!queued) {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Empty when a setTiles outside painting came first. That one was newer, so
                    // there is nothing left to do.
                    if (!_tilesAfterPaint)
                        return;
                    auto [later, selecting] = std::move(*_tilesAfterPaint);
                    // Emptied before the tiles are applied, so a later call during a paint finds
                    // no stored set and queues a new call.
                    _tilesAfterPaint.reset();
                    applyTiles(std::move(later), selecting);
                },
                Qt::QueuedConnection);
        }
        return;
    }
    _tilesAfterPaint.reset(); // given again after a paint: the newest wins
    applyTiles(std::move(tiles), selectionMode);
}

void LocalPhotoGrid::applyTiles(QList<Tile> tiles, bool selectionMode)
{
    // Has to be worked out before the old list is replaced. Only the images are compared, so a
    // change of selection, badge or progress counts as the same rows and needs just a repaint.
    const bool sameRows = tiles.size() == _tiles.size()
                          && std::equal(tiles.cbegin(), tiles.cend(), _tiles.cbegin(),
                                        [](const Tile& a, const Tile& b) { return a.image == b.image; });
    _tiles = std::move(tiles);
    _selectionMode = selectionMode;
    // A shorter list may no longer have the hovered row; rows still in range stay hovered.
    if (_hoveredRow >= count())
        _hoveredRow = -1;
    if (sameRows) {
        viewport()->update(); // same photos: keep the scroll position
        return;
    }
    // Read before the reset, because the view lays its rows out anew after it, and then set again.
    // The scroll bar holds a value beyond its range at the nearest end.
    const int scroll = verticalScrollBar()->value();
    _model->reset();
    verticalScrollBar()->setValue(scroll);
}

void LocalPhotoGrid::setPortrait(bool portrait)
{
    // An unchanged shape needs no layout, unless there is no valid tile size yet.
    if (_portrait == portrait && _tileSize.isValid())
        return;
    _portrait = portrait;
    layOutTiles();
}

// In viewport coordinates, so the result moves with scrolling and should be asked for when needed,
// not kept. The cell includes the gap, which is why the size is taken from _tileSize.
QRect LocalPhotoGrid::tileRect(int row) const
{
    const QRect cell = visualRect(_model->index(row, 0));
    return QRect(cell.topLeft(), _tileSize);
}

void LocalPhotoGrid::setLook(Look look)
{
    _look = std::move(look);
    // Emptied so that layOutTiles cannot stop at its comparison with the old size: a new gap
    // changes the cells even where the tiles come out equal.
    _tileSize = QSize();
    layOutTiles();
}

bool LocalPhotoGrid::showsBrokenImage(int row) const
{
    // The row is checked again because showsPlaceholder also answers true for a row out of range,
    // which must not reach the list lookup.
    return showsPlaceholder(row) && row >= 0 && row < count() && thumbnailFailed
           && thumbnailFailed(_tiles.at(row).image);
}

bool LocalPhotoGrid::showsPlaceholder(int row) const
{
    // A row out of range or a missing hook counts as a placeholder. Otherwise the hook is asked
    // anew, just as painting does.
    if (row < 0 || row >= count() || !thumbnail)
        return true;
    const std::optional<QImage> picture = thumbnail(_tiles.at(row).image);
    return !picture || picture->isNull();
}

// Pictures are not kept here but asked from the hooks at each paint, so a repaint is enough to
// show one that has changed.
void LocalPhotoGrid::repaintAll() { viewport()->update(); }

bool LocalPhotoGrid::showsKeyboardPlace() const { return _keyboardPlace && hasFocus() && currentIndex().isValid(); }

void LocalPhotoGrid::paintEvent(QPaintEvent* event)
{
    // Stands for the whole paint, in which the delegate calls the hooks; setTiles looks at it to
    // decide whether it has to wait.
    _painting = true;
    QListView::paintEvent(event);
    _painting = false;
}

void LocalPhotoGrid::layOutTiles()
{
    // The width the view lays its rows out in: with a bar that comes and goes it keeps the style's
    // bar width free whether the bar shows or not (so its coming and going never changes the tiles,
    // which could make it come and go again), as QListView itself does when it wraps.
    const bool barKept = verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
    const int width = std::max(1, barKept ? maximumViewportSize().width()
                                                - style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this)
                                          : viewport()->width());
    // With a width of 1000, a gap of 6 and tiles of at most 200, 1006 / 206 rounds up to 5
    // columns. The cell is 999 / 5 = 199, the tile 193 wide and 144 high, or 257 high in portrait.
    const int gap = _look.gap;
    // As many columns as fit with tiles at most 200 wide, 6 apart, unless told how many.
    _columns = columnsFor ? std::max(1, columnsFor(width))
                          : std::max(1, static_cast<int>(std::ceil((width + gap) / double(kMaxTileWidth + gap))));
    // The view wraps a row whose cells reach its right edge: they end one short of it, with or without the bar.
    const int cell = std::max(1, (width - 1) / _columns);
    const int tileWidth = std::max(1, cell - gap);
    const int tileHeight = _portrait ? tileWidth * 4 / 3 : tileWidth * 3 / 4;
    const QSize size(tileWidth, tileHeight);
    // Resizing that leaves the tiles as they are costs no new layout, and a resize set off by the
    // layout itself comes to rest here.
    if (size == _tileSize)
        return;
    _tileSize = size;
    // The view steps by this size, so it has to be the tile plus the gap in both directions.
    setGridSize(QSize(cell, tileHeight + gap));
    doItemsLayout();
    viewport()->update();
}

void LocalPhotoGrid::resizeEvent(QResizeEvent* event)
{
    // The base class goes first, so the width is measured after the view has dealt with its new
    // size.
    QListView::resizeEvent(event);
    layOutTiles();
}

// Gives the boxes in the order of the hook's actions. Painting and the press handler both rely on
// it: a box's index is the number passed to onHoverAction.
QList<QRect> LocalPhotoGrid::hoverActionRects(int row) const
{
    QList<QRect> boxes;
    if (!hoverActions || row < 0 || row >= count())
        return boxes;
    const QList<HoverAction> actions = hoverActions(row);
    const QRect tileBox = tileRect(row);
    const QFontMetrics metrics(badgeFont());
    QList<int> widths;
    int total = 0;
    for (const HoverAction& action : actions) {
        // Left margin, icon, gap, text and right margin: a label 40 wide gives 70. Two of these
        // with 4 between them make a total of 144, which the transfer look needs for centring.
        widths << 6 + 12 + 4 + metrics.horizontalAdvance(action.label) + 8;
        total += widths.back() + (widths.size() > 1 ? 4 : 0);
    }
    // The transfer look centres them at the bottom; the library starts them at the left.
    const bool centred = _look.style == Look::Style::transfer;
    int x = centred ? tileBox.center().x() - total / 2 : tileBox.left() + 6;
    for (const int width : widths) {
        boxes << QRect(x, tileBox.bottom() - (centred ? 8 : 6) - 24, width, 24);
        x += width + 4;
    }
    return boxes;
}

void LocalPhotoGrid::setHoveredRow(int row)
{
    // Moves within the same tile end here, so onHoverChanged hears of changes alone. Row -1 stands
    // for no tile.
    if (row == _hoveredRow)
        return;
    _hoveredRow = row;
    viewport()->update();
    if (onHoverChanged)
        onHoverChanged(row);
}

QRect LocalPhotoGrid::burstBadgeRect(int row) const
{
    // An empty rectangle tells callers that the row is out of range or has no burst.
    if (row < 0 || row >= count() || _tiles.at(row).burstCount <= 0)
        return QRect();
    const QRect box = tileRect(row);
    const int width = 22 + QFontMetrics(badgeFont()).horizontalAdvance(QString::number(_tiles.at(row).burstCount)) + 8;
    // The added 1 is there because QRect::right() is the last pixel inside. With the tile's right
    // at 192 and a badge 40 wide, it runs from 147 to 186 and leaves 6 to the edge.
    return QRect(box.right() - 6 - width + 1, box.top() + 6, width, 22);
}

// Left and right presses, releases and double clicks are used up here and do not reach QListView's
// own handling, so the current index is set by hand. Moves and leaving update the hovered row and
// are then passed on.
bool LocalPhotoGrid::viewportEvent(QEvent* event)
{
    switch (event->type()) {
    case QEvent::MouseMove: {
        const QModelIndex index = indexAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        setHoveredRow(index.isValid() ? index.row() : -1);
        break;
    }
    case QEvent::Leave: setHoveredRow(-1); break;
    case QEvent::MouseButtonPress: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        const QModelIndex index = indexAt(mouse->position().toPoint());
        // The buttons lie over the tile, so they are tried first. A hit returns before the press
        // is recorded, which means that neither a long press starts nor the release counts as a
        // tap.
        if (mouse->button() == Qt::LeftButton && index.isValid() && onHoverAction) {
            const QList<QRect> boxes = hoverActionRects(index.row());
            for (int i = 0; i < boxes.size(); ++i) {
                if (boxes.at(i).contains(mouse->position().toPoint())) {
                    onHoverAction(index.row(), i);
                    return true;
                }
            }
        }
        setFocus(Qt::MouseFocusReason);
        _keyboardPlace = false; // the mouse has taken over
        if (index.isValid())
            setCurrentIndex(index);
        if (mouse->button() == Qt::RightButton) {
            // A right click is the desktop's long press.
            if (index.isValid() && onLongPress)
                onLongPress(index.row());
            return true;
        }
        if (mouse->button() == Qt::LeftButton) {
            // A press beside the tiles is stored as -1, which starts no timer and lets the release
            // do nothing.
            _pressedRow = index.isValid() ? index.row() : -1;
            _longPressed = false;
            if (_pressedRow >= 0)
                _pressTimer.start(static_cast<int>(kLongPressMs * _timeScale));
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton)
            return true;
        // Taken down before the state is cleared: a press that has already counted as a long press
        // must not tap too.
        const bool wasHeld = _longPressed;
        // Stopped at each left release, so a short press does not turn into a long one later.
        _pressTimer.stop();
        const QModelIndex index = indexAt(mouse->position().toPoint());
        const int row = _pressedRow;
        _pressedRow = -1;
        _longPressed = false;
        // A tap needs press and release on the same tile; sliding off to another cancels it. The
        // press state is already cleared here, so the hook may replace the tiles.
        if (!wasHeld && row >= 0 && index.isValid() && index.row() == row && onTap)
            onTap(row);
        return true;
    }
    // Qt sends the second press of a quick pair as this event. Swallowing it leaves _pressedRow at
    // -1, so the second release does not tap and a double click counts as one tap.
    case QEvent::MouseButtonDblClick: return true;
    default: break;
    }
    return QListView::viewportEvent(event);
}

void LocalPhotoGrid::focusInEvent(QFocusEvent* event)
{
    // Qt also hands the focus on "by Tab" when the focused widget is hidden or
    // disabled (a button that gives way to another): only a real Tab marks the
    // window as worked by the keyboard.
    const Qt::FocusReason reason = event->reason();
    const bool byKey =
        reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason || reason == Qt::ShortcutFocusReason;
    _keyboardPlace = byKey && window()->testAttribute(Qt::WA_KeyboardFocusChange);
    QListView::focusInEvent(event);
    viewport()->update();
}

void LocalPhotoGrid::focusOutEvent(QFocusEvent* event)
{
    // The dashed frame goes with the focus. When it returns, focusInEvent decides afresh from the
    // way it came.
    _keyboardPlace = false;
    QListView::focusOutEvent(event);
    viewport()->update();
}

void LocalPhotoGrid::keyPressEvent(QKeyEvent* event)
{
    // Any key brings the frame back after a click has hidden it, starting from the tile last
    // clicked, as the press made that one current.
    if (!_keyboardPlace) {
        _keyboardPlace = true;
        viewport()->update();
    }
    const QModelIndex index = currentIndex();
    // Handled here and not passed on, even when no hook is set, so QListView does not act on the
    // key as well.
    if (index.isValid() && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        if (onTap)
            onTap(index.row());
        return;
    }
    // The menu key does for the current tile what a right click or a long press does with the
    // mouse.
    if (index.isValid() && event->key() == Qt::Key_Menu) {
        if (onLongPress)
            onLongPress(index.row());
        return;
    }
    QListView::keyPressEvent(event);
}

} // namespace tavelo
