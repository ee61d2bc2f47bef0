/*
 * Shows a frame's photos as a collapsible grid of tiles and hands the user's choices to the
 * callbacks in Actions. Photos come in through setValues, which rebuilds the tiles when the list
 * or the orientation changed and otherwise keeps them. The hovered and selected ids live in the
 * section, not in the tiles: a tile passes on a tap or a hover, the section stores the id, and the
 * tiles redraw by comparing it with their own. Pictures are asked for while painting, and the
 * loader's ready signal makes the tiles paint again. Hover changes noticed by a tile are applied
 * from the event loop, after the event that showed them.
 */
#include "tavelo_desktop/screens/frame_detail/on_frame_section.h"

#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"

#include <QAbstractScrollArea>
#include <QContextMenuEvent>
#include <QCursor>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace tavelo {

namespace {

// The opacity replaces the alpha in rgb instead of multiplying it, so whatever alpha the theme
// colour carries is lost.
QColor faded(QRgb rgb, qreal opacity)
{
    QColor c = QColor::fromRgba(rgb);
    c.setAlphaF(opacity);
    return c;
}

QString pillStyle(QRgb background, QRgb text)
{
    return QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 12px;"
                          " padding: 4px 8px; font-weight: 600; }"
                          "QPushButton:hover { background: %3; }")
        .arg(theme::rgba(background, 1.0), theme::rgba(text, 1.0), theme::rgba(background, 0.85));
}

// Lays its tiles out in rows; its height follows its width.
class OnFrameGrid : public QWidget
{
public:
    // The size policy marks the height as depending on the width, so the section's column takes
    // the grid's height from heightForWidth rather than from a fixed hint.
    OnFrameGrid(OnFrameSection* section, QWidget* parent) : QWidget(parent), _section(section)
    {
        setObjectName(QStringLiteral("onFrameGrid"));
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    // updateGeometry is needed because the new shape changes the height while the width may stay
    // the same, and then no resize event would come to place the tiles. _rebuildTiles also relies
    // on this call to lay out tiles it has just created.
    void setLandscape(bool landscape)
    {
        _landscape = landscape;
        updateGeometry();
        layOut();
    }
    bool hasHeightForWidth() const override { return true; }
    // The row count is rounded up, and there is one gap fewer than there are rows. Seven portrait
    // tiles at width 600 give 3 columns, (7 + 2) / 3 = 3 rows and tiles of 193 by 257, so the
    // height is 3 * 257 + 2 * 10 = 791. Without tiles the answer is 0, since the formula would
    // otherwise give a negative gap.
    int heightForWidth(int width) const override
    {
        const int count = static_cast<int>(tiles().size());
        if (count == 0)
            return 0;
        const int columns = OnFrameSection::columnsFor(width);
        const int rows = (count + columns - 1) / columns;
        const QSize tile = OnFrameSection::tileSizeFor(width, _landscape);
        return rows * tile.height() + (rows - 1) * OnFrameSection::kSpacing;
    }
    QSize sizeHint() const override { return QSize(600, heightForWidth(600)); }

    // Every direct child widget counts as a tile, in the order of creation, which is the photos'
    // order. The section casts these children to OnFrameTile without a check, so no other widget
    // may be made a direct child of the grid. The list is a copy, which lets _rebuildTiles delete
    // tiles while it walks it.
    QList<QWidget*> tiles() const { return findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly); }

    void layOut()
    {
        const int width = this->width();
        const int columns = OnFrameSection::columnsFor(width);
        const QSize tile = OnFrameSection::tileSizeFor(width, _landscape);
        int i = 0;
        // Tiles fill the rows from left to right. With 3 columns and tiles of 193 by 257, the tile
        // with index 7 goes to row 2, column 1, at x = 203 and y = 534.
        for (QWidget* child : tiles()) {
            const int row = i / columns;
            const int column = i % columns;
            child->setGeometry(column * (tile.width() + OnFrameSection::kSpacing),
                               row * (tile.height() + OnFrameSection::kSpacing), tile.width(), tile.height());
            ++i;
        }
        // The minimum height keeps the surrounding layout from squeezing the rows. Changing it can
        // make that layout resize the grid and so come back here; the comparison ends the round
        // once the height has settled.
        const int wanted = heightForWidth(width);
        if (minimumHeight() != wanted)
            setMinimumHeight(wanted);
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        layOut();
    }

private:
    OnFrameSection* _section;
    bool _landscape = false;
};

} // namespace

// One photo on the frame: its picture (or the placeholder), its marks and, while
// hovered, its buttons.
class OnFrameTile : public QWidget
{
public:
    // The tile keeps its own copy of the photo and reads the section's private marks and actions.
    // It does so as a friend, which is why the class stands outside the unnamed namespace: the
    // header's friend declaration names a class directly in tavelo. The object name built from the
    // id is what OnFrameSection::tile searches for.
    OnFrameTile(OnFrameSection* section, SyncedImage image, QWidget* parent)
        : QWidget(parent), _section(section), _image(std::move(image))
    {
        setObjectName(QStringLiteral("on-frame-") + _image.id);
        setAttribute(Qt::WA_Hover);
        setCursor(Qt::PointingHandCursor);
        setToolTip(_image.id);
        // The key stays empty when there is no path or no file there, and an empty key means the
        // placeholder. The modification time is part of it, so a file rewritten under the same
        // path gets a new key when its tile is next built.
        if (!_image.originalPath.isEmpty()) {
            const QFileInfo info(_image.originalPath);
            if (info.isFile())
                _key = QStringLiteral("onframe:%1:%2")
                           .arg(_image.originalPath)
                           .arg(info.lastModified().toMSecsSinceEpoch());
        }
        _delete = new QPushButton(theme::icon(QStringLiteral("delete"), QColor::fromRgba(theme::kText)),
                                  QStringLiteral("Delete"), this);
        _delete->setObjectName(QStringLiteral("onFrameDelete"));
        _delete->setStyleSheet(pillStyle(theme::kError, theme::kText));
        _frame = new QPushButton(theme::icon(QStringLiteral("wallpaper"), QColor::fromRgba(theme::kOnAccent)),
                                 QStringLiteral("Frame"), this);
        _frame->setObjectName(QStringLiteral("onFrameShow"));
        _frame->setStyleSheet(pillStyle(theme::kAccent, theme::kOnAccent));
        _frame->setToolTip(QStringLiteral("Show this photo on the frame now"));
        _delete->setToolTip(QStringLiteral("Delete this photo from the frame"));
        for (QPushButton* b : {_delete, _frame}) {
            b->setCursor(Qt::PointingHandCursor);
            b->setIconSize(QSize(14, 14));
            b->hide();
        }
        connect(_delete, &QPushButton::clicked, this, [this] {
            if (_section->_actions.onDelete)
                _section->_actions.onDelete(_image);
        });
        connect(_frame, &QPushButton::clicked, this, [this] {
            if (_section->_actions.onFrame)
                _section->_actions.onFrame(_image);
        });
        _press.setSingleShot(true);
        // Fires when the button was held for the whole press time. The mark is set before the
        // callback, so the release that follows does not count as a tap too.
        connect(&_press, &QTimer::timeout, this, [this] {
            _longPressed = true;
            if (_section->_actions.onTileMenu)
                _section->_actions.onTileMenu(_image, std::nullopt);
        });
    }

    const SyncedImage& image() const { return _image; }
    bool showsPlaceholder() const { return picture().isNull(); }

    // Visibility is set before placeButtons, which centres just the buttons that are shown.
    // Showing a photo needs a connection, so a disconnected frame leaves Delete alone in the
    // middle.
    void refresh()
    {
        const bool hovered = _section->_hoveredId == _image.id;
        _delete->setVisible(hovered);
        _frame->setVisible(hovered && _section->_isConnected);
        placeButtons();
        update();
    }

protected:
    void resizeEvent(QResizeEvent*) override
    {
        placeButtons();
        checkPointer();
    }
    void moveEvent(QMoveEvent*) override { checkPointer(); }

    void enterEvent(QEnterEvent*) override
    {
        // After this frame is drawn, only while the section is still shown and
        // the pointer still on the tile (a scroll may have taken it away since).
        QPointer<OnFrameSection> section(_section);
        // _rebuildTiles may delete this tile while the call is still queued, so the lambda holds
        // guarded pointers and a copy of the id and does not capture this.
        QPointer<OnFrameTile> self(this);
        const QString id = _image.id;
        QTimer::singleShot(0, section, [section, self, id] {
            if (section && section->isVisible() && self && self->rect().contains(self->mapFromGlobal(QCursor::pos())))
                section->_setHovered(id);
        });
    }

    void leaveEvent(QEvent*) override
    {
        // A leave handled after another tile's enter keeps the newer mark.
        QPointer<OnFrameSection> section(_section);
        const QString id = _image.id;
        QTimer::singleShot(0, section, [section, id] {
            if (section && section->isVisible() && section->_hoveredId == id)
                section->_setHovered(std::nullopt);
        });
    }

    void mousePressEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return QWidget::mousePressEvent(event);
        _longPressed = false;
        // The time scale shortens or stretches the hold: with a scale of 0.1 the 500 ms become 50
        // ms.
        _press.start(static_cast<int>(OnFrameSection::kLongPressMs * _section->_timeScale));
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return QWidget::mouseReleaseEvent(event);
        // A stopped timer means that the long press has fired or that no left press began here;
        // neither is a tap. The timer is read before stop, which would make every release look
        // held. A release outside the tile also cancels the tap.
        const bool wasHeld = _longPressed || !_press.isActive();
        _press.stop();
        if (!wasHeld && rect().contains(event->position().toPoint()))
            _section->tapTile(_image.id);
    }

    void contextMenuEvent(QContextMenuEvent* event) override
    {
        if (_section->_actions.onTileMenu)
            _section->_actions.onTileMenu(_image, event->globalPos());
    }

    void paintEvent(QPaintEvent*) override
    {
        // A tile can end up elsewhere without any event of its own, for example when one of its
        // parents moves, so each paint checks the hover mark again.
        checkPointer();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        QPainterPath clip;
        clip.addRoundedRect(box, 8, 8);
        painter.save();
        painter.setClipPath(clip);
        painter.fillRect(box, QColor::fromRgba(theme::kTileFill));
        const QImage shown = picture();
        if (!shown.isNull()) {
            // The larger of the two ratios makes the picture cover the whole box, and the clip
            // cuts what sticks out. A 200 by 150 picture in a box of 191 by 255 is scaled by 1.7
            // to 340 by 255, losing 74.5 on the left and on the right.
            const double scale = std::max(box.width() / shown.width(), box.height() / shown.height());
            const QSizeF drawn = QSizeF(shown.size()) * scale;
            painter.drawImage(QRectF(box.center() - QPointF(drawn.width() / 2, drawn.height() / 2), drawn), shown);
        } else {
            paintPlaceholder(painter, box);
        }
        const bool hovered = _section->_hoveredId == _image.id;
        const bool selected = _section->_selectedId == _image.id;
        if (hovered) {
            QLinearGradient shade(box.topLeft(), box.bottomLeft());
            shade.setColorAt(0, QColor(0, 0, 0, 26));
            shade.setColorAt(1, QColor(0, 0, 0, 191));
            painter.fillRect(box, shade);
        }
        painter.restore();

        // A selected tile keeps its wide border while hovered. The outline is inset by half its
        // width so that the stroke stays inside the widget, and it is drawn after restore because
        // the clip, one pixel smaller on each side, would cut it.
        const qreal border = selected ? 3 : hovered ? 2 : 1;
        painter.setPen(
            QPen(selected || hovered ? QColor::fromRgba(theme::kAccent) : faded(theme::kAccent, 0.2), border));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2), 8, 8);

        // The check mark sits at the top left, where it can stay while the hover buttons are up.
        // The photo mark would lie at the bottom among those buttons, so it is left out on a
        // hovered tile.
        if (selected) {
            const QRectF badge(8, 8, 22, 22);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgba(theme::kAccent));
            painter.drawEllipse(badge);
            painter.drawPixmap(badge.adjusted(3, 3, -3, -3).toRect(),
                               theme::iconPixmap(QStringLiteral("check"), Qt::white, 16, this));
        } else if (!hovered) {
            const QRectF badge(width() - 28, height() - 28, 20, 20);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor(0, 0, 0, 130));
            painter.drawRoundedRect(badge, 5, 5);
            painter.drawPixmap(badge.adjusted(3, 3, -3, -3).toRect(),
                               theme::iconPixmap(QStringLiteral("photo"), faded(theme::kText, 0.8), 14, this));
        }
    }

private:
    // A layout that moves the tile away from a pointer that stays still sends
    // no leave: the hover mark goes once the tile is drawn or moved elsewhere.
    void checkPointer()
    {
        // The mark is not cleared at once, because this runs inside paint, move and resize events
        // and _setHovered shows and hides child buttons. The condition is tested again when the
        // queued call runs, as the pointer may be back by then; a tile deleted meanwhile counts as
        // left.
        if (_section->_hoveredId != _image.id || rect().contains(mapFromGlobal(QCursor::pos())))
            return;
        QPointer<OnFrameSection> section(_section);
        QPointer<OnFrameTile> self(this);
        const QString id = _image.id;
        QTimer::singleShot(0, section, [section, self, id] {
            if (section && section->_hoveredId == id
                && (!self || !self->rect().contains(self->mapFromGlobal(QCursor::pos()))))
                section->_setHovered(std::nullopt);
        });
    }

    // Asked anew at each paint instead of keeping the image in the tile. Until the loader has the
    // picture the result is a null image, which paintEvent draws as the placeholder.
    QImage picture() const
    {
        if (_key.isEmpty())
            return {};
        return _section->_loader->file(_key, _image.originalPath, OnFrameSection::kDecodeWidth).value_or(QImage());
    }

    void paintPlaceholder(QPainter& painter, const QRectF& box)
    {
        // The icon, 32 high, reaches from 26 above the centre to 6 below it, which leaves a gap of
        // 4 before the text.
        const QPixmap icon = theme::iconPixmap(QStringLiteral("photo"), faded(theme::kText, 0.35), 32, this);
        const QPointF centre = box.center();
        painter.drawPixmap(QPointF(centre.x() - 16, centre.y() - 26), icon);
        QFont font = theme::textStyle(theme::TextRole::LabelSmall).font;
        painter.setFont(font);
        painter.setPen(faded(theme::kText, 0.5));
        painter.drawText(QRectF(box.left() + 4, centre.y() + 10, box.width() - 8, 20), Qt::AlignHCenter | Qt::AlignTop,
                         OnFrameSection::placeholderText(_image.id));
    }

    void placeButtons()
    {
        const int gap = 6;
        int total = 0;
        QList<QPushButton*> shown;
        for (QPushButton* b : {_delete, _frame}) {
            // isVisibleTo asks whether the button would show if the tile did. isVisible would be
            // false for both while the section is hidden, and they would not be placed. With
            // widths 80 and 70 in a tile of 193 the total is 156, so they start at x = 18 and x =
            // 104.
            if (b->isVisibleTo(this)) {
                b->adjustSize();
                total += b->width() + (shown.isEmpty() ? 0 : gap);
                shown << b;
            }
        }
        int x = (width() - total) / 2;
        for (QPushButton* b : shown) {
            b->move(x, height() - b->height() - 10);
            x += b->width() + gap;
        }
    }

    OnFrameSection* _section;
    SyncedImage _image;
    QString _key;
    QPushButton* _delete = nullptr;
    QPushButton* _frame = nullptr;
    QTimer _press;
    bool _longPressed = false;
};

OnFrameSection::OnFrameSection(Actions actions, QWidget* parent) : QFrame(parent), _actions(std::move(actions))
{
    setObjectName(QStringLiteral("onFrameSection"));
    setStyleSheet(QStringLiteral("#onFrameSection { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kTileFill, 0.45), theme::rgba(theme::kAccent, 0.15)));
    _loader = new ThumbnailLoader(200, this);
    // The signal is handled without asking which picture arrived: all tiles repaint and each
    // fetches its own. The check on _grid covers the time before the constructor has created it,
    // further down.
    connect(_loader, &ThumbnailLoader::ready, this, [this] {
        if (_grid)
            for (QWidget* t : static_cast<OnFrameGrid*>(_grid)->tiles())
                t->update();
    });

    _header = new TappableFrame(this);
    _header->setObjectName(QStringLiteral("onFrameHeader"));
    _header->setCursor(Qt::PointingHandCursor);
    _header->setToolTip(QStringLiteral("Show or hide the photos on the frame"));
    _header->onTap = [this] { toggleExpanded(); };
    auto* row = new QHBoxLayout(_header);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(8);
    _chevron = new QLabel(_header);
    row->addWidget(_chevron);
    row->addWidget(iconLabel(QStringLiteral("tv"), QColor::fromRgba(theme::kAccent), 20, _header));
    row->addWidget(styledLabel(QStringLiteral("On Frame"), theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText),
                               _header, false));
    // The selected photo's id takes the room between the title and the button, cut when it is long.
    _selectedLabel = new ElidedLabel(QString(), _header);
    _selectedLabel->setObjectName(QStringLiteral("onFrameSelectedId"));
    _selectedLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    {
        TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
        style.color = faded(theme::kText, 0.6);
        style.applyTo(_selectedLabel);
    }
    row->addWidget(_selectedLabel, 1);
    // A hidden label takes no room in the layout, so with nothing selected this spacer pushes the
    // count to the right edge. While the label is shown, its stretch of 1 gives it the free width
    // instead.
    auto* spacer = new QWidget(_header);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    row->addWidget(spacer, 0);
    _show = new QPushButton(theme::icon(QStringLiteral("wallpaper"), QColor::fromRgba(theme::kOnAccent)),
                            QStringLiteral("Show on Frame"), _header);
    _show->setObjectName(QStringLiteral("onFrameShowSelected"));
    _show->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("5px 12px"), 8, true));
    _show->setCursor(Qt::PointingHandCursor);
    connect(_show, &QPushButton::clicked, this, [this] { showSelected(); });
    row->addWidget(_show);
    _count = new QLabel(_header);
    _count->setObjectName(QStringLiteral("onFrameCount"));
    _count->setAlignment(Qt::AlignCenter);
    _count->setMinimumWidth(24);
    _count->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 10px; padding: 2px 8px;"
                                         " font-weight: 600; }")
                              .arg(theme::rgba(theme::kAccent, 0.2), theme::rgba(theme::kAccent, 1.0)));
    row->addWidget(_count);

    _divider = new QFrame(this);
    _divider->setFixedHeight(1);
    _divider->setStyleSheet(QStringLiteral("background: %1;").arg(theme::rgba(theme::kText, 0.08)));

    _empty = new QWidget(this);
    _empty->setObjectName(QStringLiteral("onFrameEmpty"));
    auto* empty = new QVBoxLayout(_empty);
    empty->setContentsMargins(0, 18, 0, 18);
    empty->setSpacing(6);
    empty->addWidget(iconLabel(QStringLiteral("photo_library"), faded(theme::kText, 0.3), 36, _empty), 0,
                     Qt::AlignHCenter);
    empty->addWidget(styledLabel(QStringLiteral("No photos synced yet"), theme::TextRole::BodyMedium,
                                 faded(theme::kText, 0.7), _empty, false),
                     0, Qt::AlignHCenter);
    empty->addWidget(styledLabel(QStringLiteral("Transfer images below"), theme::TextRole::BodySmall,
                                 faded(theme::kText, 0.45), _empty, false),
                     0, Qt::AlignHCenter);

    _grid = new OnFrameGrid(this, this);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 16, 16);
    column->setSpacing(12);
    column->addWidget(_header);
    column->addWidget(_divider);
    column->addWidget(_empty);
    column->addWidget(_grid);
    _refreshHeader();
}

// n tiles of 150 with their gaps take 160 * n - 10, so adding one gap before dividing gives the
// number that fits. A width of 470 gives 480 / 160 = 3 and 469 gives 2; 300 would give 1 and is
// raised to 2.
int OnFrameSection::columnsFor(int width) { return std::clamp((width + kSpacing) / 160, 2, 8); }

// The gaps are taken off first and the rest is split evenly, rounding down. At 470 that is (470 -
// 20) / 3 = 150, so a tile is 150 by 200, or 150 by 112 for a landscape frame. The floor of 1
// matters before the first layout, when a width of 0 would give a negative tile.
QSize OnFrameSection::tileSizeFor(int width, bool isLandscape)
{
    const int columns = columnsFor(width);
    const int tileWidth = std::max(1, (width - (columns - 1) * kSpacing) / columns);
    return QSize(tileWidth, isLandscape ? tileWidth * 3 / 4 : tileWidth * 4 / 3);
}

QString OnFrameSection::placeholderText(const QString& id)
{
    return id.size() > 8 ? id.left(8) + QStringLiteral("...") : id;
}

void OnFrameSection::setValues(QList<SyncedImage> images, bool isLandscape, bool isConnected)
{
    // Compares position by position, so a mere change of order rebuilds too. Tiles hold copies of
    // their photos; any further field that a tile comes to depend on has to be compared here, or
    // the tiles keep the old value.
    const auto sameTiles = [&] {
        if (images.size() != _images.size())
            return false;
        for (qsizetype i = 0; i < images.size(); ++i)
            if (images[i].id != _images[i].id || images[i].originalPath != _images[i].originalPath)
                return false;
        return true;
    };
    const bool rebuild = !sameTiles() || isLandscape != _isLandscape;
    const bool connectionChanged = isConnected != _isConnected;
    // The new values are stored before the tiles are touched, since both the rebuild and the
    // refresh read them from the section. The hover and selection ids are left alone, so a rebuilt
    // tile with the same id takes its marks back.
    _images = std::move(images);
    _isLandscape = isLandscape;
    _isConnected = isConnected;
    if (rebuild)
        _rebuildTiles();
    else if (connectionChanged)
        for (QWidget* t : static_cast<OnFrameGrid*>(_grid)->tiles())
            static_cast<OnFrameTile*>(t)->refresh();
    _refreshHeader();
}

void OnFrameSection::_rebuildTiles()
{
    auto* grid = static_cast<OnFrameGrid*>(_grid);
    // Deleted at once rather than with deleteLater: the grid finds its tiles among its children,
    // and old ones still waiting for deletion would be counted and given places.
    for (QWidget* t : grid->tiles())
        delete t;
    for (const SyncedImage& image : _images) {
        auto* tile = new OnFrameTile(this, image, grid);
        // A child created under a parent that is already visible stays hidden until it is shown
        // explicitly.
        tile->show();
        tile->refresh();
    }
    grid->setLandscape(_isLandscape);
}

void OnFrameSection::_refreshHeader()
{
    _chevron->setPixmap(
        theme::iconPixmap(_expanded ? QStringLiteral("keyboard_arrow_down") : QStringLiteral("chevron_right"),
                          faded(theme::kText, 0.7), 20, this));
    const std::optional<SyncedImage> chosen = selected();
    // Collapsing hides the selection without forgetting it, so it returns on expanding. The count
    // stays visible on a collapsed card, and the grid and the empty message never show together.
    const bool showSelection = _expanded && chosen.has_value();
    _selectedLabel->setFullText(showSelection ? chosen->id : QString());
    _selectedLabel->setVisible(showSelection);
    _show->setVisible(showSelection);
    _show->setToolTip(_isConnected ? QStringLiteral("Show the selected photo on the frame now")
                                   : QStringLiteral("Connect to the frame to show this photo"));
    _count->setText(QString::number(_images.size()));
    _count->setVisible(!_images.isEmpty());
    _divider->setVisible(_expanded);
    _empty->setVisible(_expanded && _images.isEmpty());
    _grid->setVisible(_expanded && !_images.isEmpty());
}

void OnFrameSection::toggleExpanded()
{
    _expanded = !_expanded;
    _refreshHeader();
}

// Looks the id up in the current list each time. A selected photo that has left the list gives
// none although _selectedId is kept, so it is selected again if a later list brings it back.
std::optional<SyncedImage> OnFrameSection::selected() const
{
    if (!_selectedId)
        return std::nullopt;
    for (const SyncedImage& image : _images)
        if (image.id == *_selectedId)
            return image;
    return std::nullopt;
}

void OnFrameSection::tapTile(const QString& id)
{
    // Tapping A, then B, then B again selects A, then B, then nothing. The tiles need just a
    // repaint here, since their buttons depend on the hover and the connection and not on the
    // selection.
    if (_selectedId == id)
        _selectedId.reset();
    else
        _selectedId = id;
    for (QWidget* t : static_cast<OnFrameGrid*>(_grid)->tiles())
        t->update();
    _refreshHeader();
}

void OnFrameSection::showSelected()
{
    const std::optional<SyncedImage> chosen = selected();
    if (!chosen)
        return;
    // Without a connection the click asks for one and the photo is not sent. The selection
    // remains, so a second click after connecting sends it.
    if (_isConnected) {
        if (_actions.onFrame)
            _actions.onFrame(*chosen);
    } else if (_actions.onConnect) {
        _actions.onConnect();
    }
}

bool OnFrameSection::tileShowsPlaceholder(const QString& id) const
{
    // An unknown id gives a null tile and the answer false, the same as for a tile that shows its
    // picture.
    const auto* found = static_cast<OnFrameTile*>(tile(id));
    return found && found->showsPlaceholder();
}

QWidget* OnFrameSection::tile(const QString& id) const
{
    return _grid->findChild<QWidget*>(QStringLiteral("on-frame-") + id, Qt::FindDirectChildrenOnly);
}

void OnFrameSection::showEvent(QShowEvent* event)
{
    // The connections are made on showing because the scroll areas around the section may not be
    // its parents yet at construction. The section can be shown many times; UniqueConnection keeps
    // a bar from being connected twice, and it needs a member function here, as it does not work
    // with a lambda.
    QFrame::showEvent(event);
    // Whatever scrolls the section under the pointer: the page, or a column it lies in.
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(up)) {
            for (QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()})
                connect(bar, &QScrollBar::valueChanged, this, &OnFrameSection::_followPointer, Qt::UniqueConnection);
        }
    }
}

void OnFrameSection::_followPointer()
{
    if (!isVisible() || !_grid)
        return;
    // Tiles do not overlap, so the first hit is the right one. A pointer over a gap or outside the
    // grid leaves this empty, which clears the mark.
    std::optional<QString> under;
    for (QWidget* t : static_cast<OnFrameGrid*>(_grid)->tiles()) {
        if (t->isVisible() && t->rect().contains(t->mapFromGlobal(QCursor::pos()))) {
            under = static_cast<OnFrameTile*>(t)->image().id;
            break;
        }
    }
    // The tile scrolled under the pointer takes the mark, as a move onto it would give it.
    if (_hoveredId != under)
        _setHovered(under);
}

void OnFrameSection::_setHovered(std::optional<QString> id)
{
    // Returning on an unchanged id matters because each refresh repaints every tile and each paint
    // checks the pointer again.
    if (_hoveredId == id)
        return;
    _hoveredId = std::move(id);
    for (QWidget* t : static_cast<OnFrameGrid*>(_grid)->tiles())
        static_cast<OnFrameTile*>(t)->refresh();
}

} // namespace tavelo
