/*
 * Shows the photos of a burst group as tiles beside an enlarged preview, and lets the user change
 * the group or merge it with one chosen in a second dialog. Tiles and preview keep little of their
 * own: they read the photos, the hovered index, the rejected and ungrouped paths and the thumbnail
 * loader from the dialog, so a change there must be followed by a refresh. Changes on the server
 * go through runCall(), which reports failures and tells whether the call succeeded. The action
 * then marks the photo or closes the dialog. The dialog can vanish during a wait, so coroutines
 * check a QPointer before going on.
 */
#include "tavelo_desktop/screens/image_sources/burst_group_dialog.h"

#include "tavelo_desktop/logic/burst_group_rules.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/picture_paint.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"

#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace tavelo {

namespace {

// The tiles, the preview and the picker's rows ask for this one width, so the preview can use the
// same loader entry as the tile under the pointer.
constexpr int kThumbnailWidth = 400;
constexpr int kFrameFadeMs = 100;
constexpr qreal kRadius = 8;
constexpr QRgb kPlaceholder = 0xFF2E3330; // dark grey while loading
constexpr QRgb kDeadTile = 0xFF1F2321;
constexpr QRgb kMergeBlue = 0xFF64B5F6;
constexpr QRgb kRejectRed = 0xFFEF5350;

// Takes the handle and the path by value: both then live in the coroutine's own frame until the
// answer is there, even if the dialog and the closure that started it are gone.
QCoro::Task<QByteArray> fetchThumbnailOf(std::shared_ptr<ServerHandle> server, QString path)
{
    QCoro::Task<QByteArray> fetching = server->fetchThumbnail(path);
    co_return co_await std::move(fetching);
}

// Fetches nothing yet. The loader gets a callable that owns its own copies, so it can be run later
// without the widget that asked.
ThumbnailLoader::Fetch thumbnailFetch(std::shared_ptr<ServerHandle> server, QString path)
{
    return [server, path] { return fetchThumbnailOf(server, path); };
}

// A photo in a rounded box: the picture covering it once loaded, dark grey
// while loading and a dim broken-image mark once it failed.
void paintPhotoBox(QPainter& painter, const QRectF& box, ThumbnailLoader& loader, const QString& key,
                   const std::optional<QImage>& image, const QWidget* widget)
{
    QPainterPath clip;
    clip.addRoundedRect(box, kRadius, kRadius);
    // Saved and restored so the rounded clip ends here; the callers draw their frame afterwards,
    // and the clip would cut off its outer half.
    painter.save();
    painter.setClipPath(clip);
    painter.fillRect(box, QColor::fromRgba(kPlaceholder));
    if (image) {
        drawCovering(painter, box, *image);
    } else if (loader.state(key) == ThumbnailLoader::State::failed) {
        // The mark takes 30 percent of the shorter side: in a box of 100 x 80 it is 24 px.
        drawBrokenPicture(painter, box, static_cast<int>(std::min(box.width(), box.height()) * 0.3), widget);
    }
    painter.restore();
}

// A tile's frame: white under the pointer, purple for the primary photo, else none.
struct TileFrame {
    QColor color = QColor(255, 255, 255, 0);
    qreal width = 0;
    // refresh() compares frames with this to decide whether a fade is needed at all.
    bool operator==(const TileFrame&) const = default;
};

// Gives `from` at t = 0 and `to` at t = 1. Half way, an alpha going from 0 to 255 is 127.5,
// rounded to 128, and a width going from 2 to 3 is 2.5.
TileFrame blend(const TileFrame& from, const TileFrame& to, qreal t)
{
    const auto mix = [t](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * t)); };
    return TileFrame{QColor(mix(from.color.red(), to.color.red()), mix(from.color.green(), to.color.green()),
                            mix(from.color.blue(), to.color.blue()), mix(from.color.alpha(), to.color.alpha())),
                     from.width + (to.width - from.width) * t};
}

QPushButton* actionButton(const QString& text, const QString& icon, QRgb color, QWidget* parent)
{
    auto* button = new QPushButton(theme::icon(icon, QColor::fromRgba(color)), text, parent);
    // A push button in a dialog would otherwise take over Enter when focused; Enter is to stay
    // with the Close button.
    button->setAutoDefault(false);
    button->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3; "
                                         "border-radius: 6px; padding: 6px 12px; } "
                                         "QPushButton:hover { background: %4; } "
                                         "QPushButton:disabled { color: %5; border-color: %5; }")
                              .arg(theme::rgba(color, 1.0), theme::rgba(color, 0.08), theme::rgba(color, 0.4),
                                   theme::rgba(color, 0.16), theme::rgba(theme::kText, 0.25)));
    return button;
}

QToolButton* roundButton(const QString& icon, const QString& tip, QRgb background, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setIcon(theme::icon(icon));
    button->setIconSize(QSize(16, 16));
    button->setToolTip(tip);
    // The radius of 14 in the style is half of this size, which makes the button a circle.
    // PhotoTile places its buttons with the same 28, so the three numbers change together.
    button->setFixedSize(28, 28);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QToolButton { background: %1; border: none; border-radius: 14px; }")
                              .arg(theme::rgba(background, 0.9)));
    return button;
}

QLabel* dialogTitle(const QString& icon, QRgb color, const QString& text, QWidget* parent, QHBoxLayout* row)
{
    row->addWidget(iconLabel(icon, QColor::fromRgba(color), 24, parent));
    QLabel* title = styledLabel(text, theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), parent, false);
    title->setObjectName(QStringLiteral("title"));
    row->addWidget(title, 1);
    return title;
}

} // namespace

namespace burst_dialog_detail {

// One photo of the group: its picture, or the placeholder of a photo taken
// out or rejected here; the photo's own buttons while it is under the pointer.
class PhotoTile : public QWidget
{
public:
    // Made without a parent, since the grid layout gives it one when it is added. The tile keeps
    // only its index, and reads the dialog's photos and thumbnail loader already here, so both
    // must be ready before it is made.
    PhotoTile(BurstGroupDialog* dialog, int index, int side) : QWidget(nullptr), _dialog(dialog), _index(index)
    {
        setObjectName(QStringLiteral("burstTile%1").arg(index));
        setProperty("tile", true);
        setFixedSize(side, side);
        setCursor(Qt::PointingHandCursor);
        const BurstGroupDialog::Photo& photo = dialog->_photos[index];
        _spinner = new Spinner(20, this);
        _spinner->move((side - 20) / 2, (side - 20) / 2);
        // The badge exists only on the primary photo and "Set Primary" only on the others. One of
        // the two pointers therefore stays null, and refresh() checks each before use.
        if (photo.isBestPick) {
            _badge = styledLabel(QStringLiteral("Primary"), theme::TextRole::LabelSmall,
                                 QColor::fromRgba(theme::kOnAccent), this, false);
            _badge->setObjectName(QStringLiteral("primaryBadge"));
            _badge->setStyleSheet(
                _badge->styleSheet()
                + QStringLiteral(" background: %1; border-radius: 6px; padding: 2px 6px; font-weight: 600;")
                      .arg(theme::rgba(theme::kPurple, 1.0)));
            _badge->adjustSize();
            _badge->move(6, 6);
        }
        _reject = roundButton(QStringLiteral("close"), QStringLiteral("Reject"), kRejectRed, this);
        _reject->setObjectName(QStringLiteral("reject"));
        // Right-aligned by hand with a 6 px gap: on a tile 140 px wide the button starts at 140 -
        // 28 - 6 = 106.
        _reject->move(side - 28 - 6, 6);
        connect(_reject, &QToolButton::clicked, this,
                [this] { startGuarded(_dialog->_rejectImage(_dialog->_photos[_index].path)); });
        _unlink = roundButton(QStringLiteral("link_off"), QStringLiteral("Remove from group"), theme::kOrange, this);
        _unlink->setObjectName(QStringLiteral("ungroup"));
        _unlink->move(6, side - 28 - 6);
        connect(_unlink, &QToolButton::clicked, this,
                [this] { startGuarded(_dialog->_ungroupImage(_dialog->_photos[_index].path)); });
        if (!photo.isBestPick) {
            _setPrimary = new QPushButton(QStringLiteral("Set Primary"), this);
            _setPrimary->setObjectName(QStringLiteral("setPrimary"));
            _setPrimary->setCursor(Qt::PointingHandCursor);
            _setPrimary->setStyleSheet(
                QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 6px; "
                               "padding: 3px 8px; font-weight: 600; }")
                    .arg(theme::rgba(theme::kPurple, 0.92)));
            _setPrimary->adjustSize();
            _setPrimary->move(side - _setPrimary->width() - 6, side - _setPrimary->height() - 6);
            connect(_setPrimary, &QPushButton::clicked, this,
                    [this] { startGuarded(_dialog->_setPrimary(_dialog->_photos[_index].path)); });
        }
        // The animation only runs a number from 0 to 1 and asks for a repaint at each step;
        // shownFrame() turns that number into a colour and a width.
        _fade.setDuration(kFrameFadeMs);
        _fade.setStartValue(0.0);
        _fade.setEndValue(1.0);
        connect(&_fade, &QVariantAnimation::valueChanged, this, [this] { update(); });
        // Both ends start at the target, so the first refresh() sees no change and the tile
        // appears with its frame in place instead of fading it in.
        _to = targetFrame();
        _from = _to;
        refresh();
    }

    // The photo is neither taken out nor rejected.
    bool isLive() const
    {
        const QString& path = _dialog->_photos[_index].path;
        return !_dialog->_rejectedPaths.contains(path) && !_dialog->_ungroupedPaths.contains(path);
    }

    // Brings the tile in line with the dialog's state. It runs after a change of hover, when a
    // thumbnail is ready and when a photo has been rejected or taken out.
    void refresh()
    {
        const BurstGroupDialog::Photo& photo = _dialog->_photos[_index];
        const bool live = isLive();
        const bool hovered = live && _dialog->_hoveredIndex == _index;
        // Asked on each refresh, so a picture reported as ready is picked up here. It comes before
        // the loader's state is read below, which then reflects this request. A photo no longer in
        // the group asks for nothing.
        if (live)
            _image = _dialog->_thumbnails->fetched(photo.path, thumbnailFetch(_dialog->_server, photo.path),
                                                   kThumbnailWidth);
        // A spinner only while the answer is on its way.
        const bool loading =
            live && !_image && _dialog->_thumbnails->state(photo.path) == ThumbnailLoader::State::loading;
        _spinner->setVisible(loading);
        if (_badge)
            _badge->setVisible(live);
        _reject->setVisible(hovered);
        _unlink->setVisible(hovered);
        if (_setPrimary)
            _setPrimary->setVisible(hovered);
        setCursor(live ? Qt::PointingHandCursor : Qt::ArrowCursor);
        const TileFrame target = targetFrame();
        if (!(target == _to)) {
            // Read before _to changes and the fade stops, because shownFrame() depends on both. If
            // the pointer leaves half way through a fade to white, at alpha 128, the way back
            // starts from 128 instead of jumping to 255.
            _from = shownFrame();
            _to = target;
            _fade.stop();
            _fade.start();
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const BurstGroupDialog::Photo& photo = _dialog->_photos[_index];
        // The pen is centred on the outline, so half its width falls outside. The widest frame is
        // 3 px, and an inset of 1.5 keeps it whole within the tile.
        const QRectF box = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        const bool rejected = _dialog->_rejectedPaths.contains(photo.path);
        // A photo in both sets is drawn as rejected. The tile keeps its place in the grid as a
        // placeholder, so the other photos do not move.
        if (rejected || _dialog->_ungroupedPaths.contains(photo.path)) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgba(kDeadTile));
            painter.drawRoundedRect(box, kRadius, kRadius);
            drawCentredIcon(painter, box, rejected ? QStringLiteral("delete") : QStringLiteral("link_off"),
                            faded(rejected ? kRejectRed : theme::kOrange, 0.5), 32, this);
            return;
        }
        paintPhotoBox(painter, box, *_dialog->_thumbnails, photo.path, _image, this);
        const TileFrame frame = shownFrame();
        // The resting frame has width but no alpha, so both are checked before drawing.
        if (frame.width > 0 && frame.color.alpha() > 0) {
            painter.setPen(QPen(frame.color, frame.width));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(box, kRadius, kRadius);
        }
    }

    void enterEvent(QEnterEvent*) override
    {
        // A placeholder does not take the hover, so it gets neither buttons nor an enlarged
        // preview.
        if (isLive())
            _dialog->setHoveredIndex(_index);
    }

    void leaveEvent(QEvent*) override
    {
        // Clears the hover only while it is still this tile's, so a hover that has moved on to
        // another tile is left alone.
        if (_dialog->_hoveredIndex == _index)
            _dialog->setHoveredIndex(std::nullopt);
    }

    void mouseReleaseEvent(QMouseEvent* event) override
    {
        // Releasing the button after dragging off the tile does not count as a tap.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && isLive())
            _dialog->tapPhoto(_index);
    }

private:
    // The order decides: a placeholder has no frame, then the hover wins over the purple of the
    // primary photo, which comes back when the pointer leaves.
    TileFrame targetFrame() const
    {
        if (!isLive())
            return TileFrame{};
        if (_dialog->_hoveredIndex == _index)
            return TileFrame{QColor(Qt::white), 2};
        if (_dialog->_photos[_index].isBestPick)
            return TileFrame{QColor::fromRgba(theme::kPurple), 3};
        // Transparent but already 2 px wide, like the hover frame, so that between the two only
        // the alpha fades and the line does not grow.
        return TileFrame{QColor(255, 255, 255, 0), 2};
    }
    // The frame drawn now, part way through its change.
    TileFrame shownFrame() const
    {
        // _from and the animation's value count only during a fade; before the first one and after
        // each has ended, the target is what shows.
        if (_fade.state() != QAbstractAnimation::Running)
            return _to;
        return blend(_from, _to, _fade.currentValue().toReal());
    }

    BurstGroupDialog* _dialog;
    int _index;
    QVariantAnimation _fade;
    TileFrame _from;
    TileFrame _to;
    std::optional<QImage> _image;
    Spinner* _spinner = nullptr;
    QLabel* _badge = nullptr;
    QToolButton* _reject = nullptr;
    QToolButton* _unlink = nullptr;
    QPushButton* _setPrimary = nullptr;
};

// The photo under the pointer, enlarged beside the grid: in a place of its
// own, so it never lies over the tiles the user compares it with. Without a
// photo under the pointer the place shows a quiet empty frame.
class HoverPreview : public QWidget
{
public:
    static constexpr int kMargin = 12; // room for the shadow

    HoverPreview(BurstGroupDialog* dialog, QWidget* parent) : QWidget(parent), _dialog(dialog)
    {
        setObjectName(QStringLiteral("hoverPreview"));
        setProperty("hoverPreview", true);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFixedSize(BurstGroupDialog::kPreviewSize + 2 * kMargin, BurstGroupDialog::kPreviewSize + 2 * kMargin);
        setContentsMargins(kMargin, kMargin, kMargin, kMargin);
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(24);
        shadow->setOffset(0, 6);
        shadow->setColor(QColor(0, 0, 0, 200));
        setGraphicsEffect(shadow);
        // Hidden until a photo is hovered, which leaves the PreviewPlace lying beneath it in
        // sight.
        hide();
    }

    void refresh()
    {
        setVisible(_dialog->_hoveredIndex.has_value());
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const std::optional<int> index = _dialog->_hoveredIndex;
        // Without a hovered photo there is no index to read, so the check comes before it is used.
        if (!index)
            return;
        const QString& path = _dialog->_photos[*index].path;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Leaves out the 12 px margin and 1 px more, half of the 2 px white outline, so the
        // outline stays within the preview's area.
        const QRectF box = QRectF(contentsRect()).adjusted(1, 1, -1, -1);
        const std::optional<QImage> image =
            _dialog->_thumbnails->fetched(path, thumbnailFetch(_dialog->_server, path), kThumbnailWidth);
        paintPhotoBox(painter, box, *_dialog->_thumbnails, path, image, this);
        painter.setPen(QPen(Qt::white, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box, kRadius, kRadius);
    }

private:
    BurstGroupDialog* _dialog;
};

// The preview's place while no photo is under the pointer: an empty frame with a faint magnifier.
class PreviewPlace : public QWidget
{
public:
    explicit PreviewPlace(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("previewPlace"));
        setFixedSize(BurstGroupDialog::kPreviewSize + 2 * HoverPreview::kMargin,
                     BurstGroupDialog::kPreviewSize + 2 * HoverPreview::kMargin);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // 12 + 1 = 13 px off each side gives the very box HoverPreview draws in, so the picture
        // covers the empty frame exactly and nothing shifts when one replaces the other.
        const QRectF box = QRectF(rect()).adjusted(HoverPreview::kMargin + 1, HoverPreview::kMargin + 1,
                                                   -HoverPreview::kMargin - 1, -HoverPreview::kMargin - 1);
        painter.setBrush(QColor(255, 255, 255, 8));
        painter.setPen(QPen(QColor(255, 255, 255, 40), 1, Qt::DashLine));
        painter.drawRoundedRect(box, kRadius, kRadius);
        drawCentredIcon(painter, box, QStringLiteral("zoom_in"), faded(theme::kText, 0.18), 40, this);
    }
};

} // namespace burst_dialog_detail

using burst_dialog_detail::HoverPreview;
using burst_dialog_detail::PhotoTile;
using burst_dialog_detail::PreviewPlace;

// Reads the server's list leniently: anything but an array gives no photos, and an entry that is
// no object or lacks a text path is skipped. Three entries, one without a path, give two photos,
// and the title then counts two.
QList<BurstGroupDialog::Photo> BurstGroupDialog::photosOf(const Json& alternates)
{
    QList<Photo> photos;
    if (!alternates.is_array())
        return photos;
    for (const Json& item : alternates) {
        if (!item.is_object())
            continue;
        const auto path = item.find("path");
        if (path == item.end() || !path->is_string())
            continue;
        Photo photo;
        photo.path = QString::fromStdString(path->get<std::string>());
        // Only a real boolean counts; a missing value or a number such as 1 leaves the photo's
        // default.
        if (const auto best = item.find("is_best_pick"); best != item.end() && best->is_boolean())
            photo.isBestPick = best->get<bool>();
        if (const auto name = item.find("name"); name != item.end() && name->is_string())
            photo.name = QString::fromStdString(name->get<std::string>());
        photos.append(photo);
    }
    return photos;
}

// The photos are read once, here. Tiles refer to them by index, so a photo rejected or taken out
// is noted by its path in a set instead of being removed from the list, which would shift the
// indexes.
BurstGroupDialog::BurstGroupDialog(QString groupId, const Json& alternates, std::shared_ptr<ServerHandle> server,
                                   Callbacks callbacks, QWidget* parent)
    : QDialog(parent), _groupId(std::move(groupId)), _photos(photosOf(alternates)), _server(std::move(server)),
      _callbacks(std::move(callbacks)), _pickGroup(BurstGroupPickerDialog::pick)
{
    setObjectName(QStringLiteral("burstGroupDialog"));
    const QString title = QStringLiteral("Group (%1 photos)").arg(_photos.size());
    setWindowTitle(title);
    setStyleSheet(
        QStringLiteral("#burstGroupDialog { background: %1; }").arg(theme::rgba(theme::kWindowBackground, 1.0)));
    // Must exist before the tiles, whose constructors already ask it for pictures.
    _thumbnails = new ThumbnailLoader(64, this);
    connect(_thumbnails, &ThumbnailLoader::ready, this, [this] { refreshTiles(); });

    // The left edge leaves the preview's shadow its room; the title and the actions keep theirs.
    auto* layout = new QVBoxLayout(this);
    // The left margin is 20 - 12 = 8 px; the header and the actions add the 12 back and so start
    // at 20, where the preview's own frame begins too.
    layout->setContentsMargins(20 - HoverPreview::kMargin, 18, 20, 14);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(HoverPreview::kMargin, 0, 0, 0);
    header->setSpacing(10);
    dialogTitle(QStringLiteral("burst_mode"), theme::kPurple, title, this, header);
    layout->addLayout(header);
    // 14 - 12 = 2 px here, because the preview's place brings 12 px of its own; the eye sees a gap
    // of 14. The spacing beside the preview is reduced in the same way.
    layout->addSpacing(14 - HoverPreview::kMargin);

    // The preview's place at the top left, the scrolling tiles beside it. The
    // place keeps room for the preview's shadow around it: the rows beside it
    // start that much lower, level with the preview's top.
    constexpr int margin = HoverPreview::kMargin;
    auto* content = new QHBoxLayout;
    content->setSpacing(16 - margin);
    auto* previewColumn = new QWidget(this);
    previewColumn->setObjectName(QStringLiteral("previewColumn"));
    previewColumn->setFixedSize(kPreviewSize + 2 * margin, kContentHeight + margin);
    // Made before the preview: of two siblings the later one lies on top, so the preview covers
    // this place when it shows.
    new PreviewPlace(previewColumn);
    _preview = new HoverPreview(this, previewColumn);
    content->addWidget(previewColumn, 0, Qt::AlignTop);
    auto* areaColumn = new QVBoxLayout;
    areaColumn->setContentsMargins(0, margin, 0, 0);

    auto* area = new QWidget(this);
    area->setObjectName(QStringLiteral("groupArea"));
    area->setFixedSize(kContentWidth, kContentHeight);
    auto* grid = new QWidget;
    auto* gridLayout = new QGridLayout(grid);
    gridLayout->setContentsMargins(0, 0, 0, 0);
    gridLayout->setSpacing(kSpacing);
    // What is left after the scroll bar, 4 px and the gaps is shared out. With a width of 600, a
    // bar of 8, four columns and a spacing of 8 it would be (600 - 8 - 4 - 24) / 4 = 141. The
    // division drops a remainder, which the stretched extra column below takes up.
    const int side = (kContentWidth - kSlimScrollBarWidth - 4 - (kColumns - 1) * kSpacing) / kColumns;
    for (int i = 0; i < _photos.size(); ++i) {
        auto* tile = new PhotoTile(this, i, side);
        _tiles.append(tile);
        gridLayout->addWidget(tile, i / kColumns, i % kColumns, Qt::AlignTop | Qt::AlignLeft);
    }
    // The first row after the tiles takes the spare height, which keeps few tiles at the top.
    // Rounding up finds it: 7 photos in 3 columns give (7 + 2) / 3 = 3, and rows 0 to 2 are in
    // use.
    gridLayout->setRowStretch(static_cast<int>((_photos.size() + kColumns - 1) / kColumns), 1);
    gridLayout->setColumnStretch(kColumns, 1);
    QScrollArea* scroll = verticalScroll(grid, area);
    scroll->setGeometry(0, 0, kContentWidth, kContentHeight);
    areaColumn->addWidget(area);
    content->addLayout(areaColumn);
    layout->addLayout(content);
    layout->addSpacing(14);

    auto* actions = new QHBoxLayout;
    actions->setContentsMargins(HoverPreview::kMargin, 0, 0, 0);
    actions->setSpacing(8);
    _busySpinner = new Spinner(18, this);
    _busySpinner->setObjectName(QStringLiteral("busySpinner"));
    _busySpinner->hide();
    actions->addWidget(_busySpinner);
    actions->addStretch(1);
    _merge = actionButton(QStringLiteral("Merge with..."), QStringLiteral("merge"), kMergeBlue, this);
    _merge->setObjectName(QStringLiteral("mergeWith"));
    connect(_merge, &QPushButton::clicked, this, [this] { startGuarded(_mergeWithGroup()); });
    _rejectAllButton =
        actionButton(QStringLiteral("Reject All"), QStringLiteral("cleaning_services"), kRejectRed, this);
    _rejectAllButton->setObjectName(QStringLiteral("rejectAll"));
    connect(_rejectAllButton, &QPushButton::clicked, this, [this] { startGuarded(_rejectAll()); });
    _ungroupAll = actionButton(QStringLiteral("Ungroup All"), QStringLiteral("link_off"), theme::kOrange, this);
    _ungroupAll->setObjectName(QStringLiteral("ungroupAll"));
    connect(_ungroupAll, &QPushButton::clicked, this, [this] { startGuarded(_ungroup()); });
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("closeGroup"));
    close->setDefault(true);
    close->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("6px 16px")));
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(_merge);
    actions->addWidget(_rejectAllButton);
    actions->addWidget(_ungroupAll);
    actions->addWidget(close);
    layout->addLayout(actions);
    // Comes last, since the size hint is only right once everything is in the layout.
    setFixedSize(sizeHint());
}

BurstGroupDialog::~BurstGroupDialog() = default;

// Ends when the dialog has closed. The dialog's result is dropped: what happened reaches the
// caller through the callbacks.
QCoro::Task<> BurstGroupDialog::open(QWidget* parent, std::shared_ptr<ServerHandle> server, QString groupId,
                                     Json alternates, Callbacks callbacks)
{
    auto* dialog =
        new BurstGroupDialog(std::move(groupId), alternates, std::move(server), std::move(callbacks), parent);
    QCoro::Task<int> answering = openAndWait(dialog);
    co_await std::move(answering);
}

// Null for an index outside the group, so a caller has to check.
QWidget* BurstGroupDialog::tile(int index) const
{
    return index >= 0 && index < _tiles.size() ? _tiles[index] : nullptr;
}

QWidget* BurstGroupDialog::preview() const { return _preview; }

void BurstGroupDialog::setHoveredIndex(std::optional<int> index)
{
    if (_hoveredIndex == index)
        return;
    const std::optional<int> before = _hoveredIndex;
    // Set before the refreshes below, since tiles and preview read it to decide what to show.
    // Going from tile 2 to tile 5 refreshes those two and the preview.
    _hoveredIndex = index;
    // Only the two tiles concerned and the preview redraw, not the whole dialog.
    if (before && *before < _tiles.size())
        _tiles[*before]->refresh();
    if (index && *index < _tiles.size())
        _tiles[*index]->refresh();
    _preview->refresh();
}

void BurstGroupDialog::refreshTiles()
{
    for (PhotoTile* tile : std::as_const(_tiles))
        tile->refresh();
    _preview->refresh();
}

void BurstGroupDialog::tapPhoto(int index)
{
    if (index < 0 || index >= _photos.size())
        return;
    // The path and the callback are copied before accept(), so what follows no longer reads the
    // dialog, which may be on its way out by then. The callback runs after the dialog has closed.
    const QString path = _photos[index].path;
    const auto onImageTap = _callbacks.onImageTap;
    accept();
    if (onImageTap)
        onImageTap(path);
}

// Throws instead of returning nothing, so it must be called inside a try: runCall() and
// _mergeWithGroup() do so and show the missing connection as an ordinary failure.
ServerHandle& BurstGroupDialog::server() const
{
    if (!_server || !_server->isRemote())
        throw ServerError(QStringLiteral("Not connected to remote server"));
    return *_server;
}

// Blocks the three actions on the whole group. The buttons on the tiles and Close stay usable
// during a call.
void BurstGroupDialog::setBusy(bool busy)
{
    _isBusy = busy;
    _busySpinner->setVisible(busy);
    _merge->setEnabled(!busy);
    _rejectAllButton->setEnabled(!busy);
    _ungroupAll->setEnabled(!busy);
    emit busyChanged(busy);
}

void BurstGroupDialog::closeWithMessage(const std::function<void()>& callback, const Notice& notice)
{
    // The notice goes to the parent because this dialog is about to close and would take the
    // notice with it; the dialog itself serves only when there is no parent.
    QWidget* host = parentWidget() ? parentWidget() : this;
    // Runs before accept(), so the caller has been told of the change by the time the wait in
    // open() ends.
    if (callback)
        callback();
    accept();
    WindowNotice::show(host, notice);
}

void BurstGroupDialog::showFailure(const QString& prefix, const std::exception& error)
{
    WindowNotice::show(this, Notice::failure(prefix + failureText(error)));
}

// Runs one call to the server with the busy state around it. True means that the call went through
// and the dialog still exists, so a caller may go on using its members; a failure has already been
// shown.
QCoro::Task<bool> BurstGroupDialog::runCall(Call call, QString failurePrefix)
{
    QPointer<BurstGroupDialog> self(this);
    setBusy(true);
    bool done = false;
    try {
        // Inside the try because server() itself throws without a remote connection.
        QCoro::Task<> calling = call(server());
        co_await std::move(calling);
        // Reached only when the wait did not throw; after a failure the flag stays false.
        done = true;
    } catch (const std::exception& error) {
        if (self)
            showFailure(failurePrefix, error);
    }
    // The follow-up runs before anything else does, so the flag may drop first.
    if (!self)
        co_return false;
    setBusy(false);
    co_return done;
}

namespace {

// Turns a task with a result into one without, the kind runCall() waits for. The task is moved
// into this coroutine and lives as long as the wait does; an exception still passes through to
// runCall().
template<typename T>
QCoro::Task<> answerIgnored(QCoro::Task<T> task)
{
    co_await std::move(task);
}

} // namespace

QCoro::Task<> BurstGroupDialog::_setPrimary(QString path)
{
    QPointer<BurstGroupDialog> self(this);
    QCoro::Task<bool> calling = runCall([path](ServerHandle& server) { return server.setBestPick(path); },
                                        QStringLiteral("Failed to update: "));
    // The wait is evaluated first and `self` after it, so the check sees whether the dialog
    // outlived the call. The badge is not moved here: the dialog closes, and the callback tells
    // its opener.
    if (co_await std::move(calling) && self)
        closeWithMessage(_callbacks.onPrimaryChanged, Notice::success(QStringLiteral("Primary image updated")));
}

QCoro::Task<> BurstGroupDialog::_ungroupImage(QString path)
{
    QPointer<BurstGroupDialog> self(this);
    QCoro::Task<bool> calling = runCall([path](ServerHandle& server) { return server.ungroupImage(path); },
                                        QStringLiteral("Failed to ungroup: "));
    if (!co_await std::move(calling) || !self)
        co_return;
    // Noted only after the server has agreed, so a failed call leaves the tile as it was.
    _ungroupedPaths.insert(path);
    refreshTiles();
    // The rule gets the original number of photos with both sets, since _photos does not shrink;
    // if it finds the group broken up, the dialog closes.
    if (burst_group::isDisbanded(static_cast<int>(_photos.size()), _rejectedPaths, _ungroupedPaths))
        closeWithMessage(_callbacks.onUngrouped, Notice::caution(QStringLiteral("Group disbanded")));
}

QCoro::Task<> BurstGroupDialog::_rejectImage(QString path)
{
    QPointer<BurstGroupDialog> self(this);
    QCoro::Task<bool> calling =
        runCall([path](ServerHandle& server) { return answerIgnored(server.rejectImage(path, false)); },
                QStringLiteral("Failed to reject: "));
    if (!co_await std::move(calling) || !self)
        co_return;
    // Comes before the hover is cleared: setHoveredIndex() refreshes the tile, which then already
    // sees itself as rejected.
    _rejectedPaths.insert(path);
    // The pointer may still rest on the tile, and its enlarged picture would stay up for a photo
    // that has just been rejected.
    if (_hoveredIndex && _photos[*_hoveredIndex].path == path)
        setHoveredIndex(std::nullopt);
    refreshTiles();
    if (burst_group::allRejected(static_cast<int>(_photos.size()), _rejectedPaths))
        closeWithMessage(_callbacks.onRejected, Notice::failure(QStringLiteral("All photos rejected")));
}

QCoro::Task<> BurstGroupDialog::_ungroup()
{
    // The button is disabled during a call as well; this check also covers a start that does not
    // come from the button.
    if (_isBusy)
        co_return;
    QPointer<BurstGroupDialog> self(this);
    QCoro::Task<bool> calling =
        runCall([groupId = _groupId](ServerHandle& server) { return server.ungroupBurst(groupId); },
                QStringLiteral("Failed to ungroup: "));
    if (co_await std::move(calling) && self)
        closeWithMessage(_callbacks.onUngrouped, Notice::caution(QStringLiteral("Photos ungrouped")));
}

QCoro::Task<> BurstGroupDialog::_rejectAll()
{
    if (_isBusy)
        co_return;
    // Every photo of the group, also those already rejected or taken out here.
    QStringList paths;
    // The list is copied before the call and also gives the number in the notice: with five
    // photos, two of them rejected one by one earlier, it still says five.
    for (const Photo& photo : std::as_const(_photos))
        paths.append(photo.path);
    // An empty group sends no request and leaves the dialog open.
    if (paths.isEmpty())
        co_return;
    QPointer<BurstGroupDialog> self(this);
    QCoro::Task<bool> calling =
        runCall([paths](ServerHandle& server) { return answerIgnored(server.rejectSimilarImages(paths)); },
                QStringLiteral("Failed to reject: "));
    if (co_await std::move(calling) && self)
        closeWithMessage(_callbacks.onRejected,
                         Notice::failure(QStringLiteral("Rejected %1 photos").arg(paths.size())));
}

// Goes through three waits: the list of candidate groups, the user's choice and the merge. The
// dialog is checked after each. Only the merge goes through runCall(), so the busy state starts
// there and the list has its own error handling.
QCoro::Task<> BurstGroupDialog::_mergeWithGroup()
{
    if (_isBusy)
        co_return;
    QPointer<BurstGroupDialog> self(this);
    // The handle and the picker are copied into the coroutine, so both last through the waits
    // without the dialog's members.
    std::shared_ptr<ServerHandle> held = _server;
    PickGroup pickGroup = _pickGroup;
    Json groups;
    try {
        QCoro::Task<Json> listing = server().listBurstGroupsBySimilarity(_groupId);
        groups = co_await std::move(listing);
    } catch (const std::exception& error) {
        if (self)
            showFailure(QStringLiteral("Failed to load groups: "), error);
        co_return;
    }
    if (!self)
        co_return;
    // An answer that is not a list is treated like an empty one: there is nothing to choose from,
    // and the picker is not opened.
    if (!groups.is_array() || groups.empty()) {
        WindowNotice::show(this, Notice::caution(QStringLiteral("No other groups to merge with")));
        co_return;
    }
    QCoro::Task<std::optional<QString>> picking = pickGroup(this, held, groups);
    const std::optional<QString> target = co_await std::move(picking);
    // No target means that the picker was left without a choice; this dialog then stays open,
    // unchanged.
    if (!target || !self)
        co_return;
    QCoro::Task<bool> calling =
        runCall([groupId = _groupId, target = *target](
                    ServerHandle& server) { return answerIgnored(server.combineBurstGroups(groupId, target)); },
                QStringLiteral("Failed to merge: "));
    if (co_await std::move(calling) && self)
        closeWithMessage(_callbacks.onMerged, Notice::success(QStringLiteral("Groups merged successfully")));
}

// --- the group picker ------------------------------------------------------------

namespace {

// Takes a text or a whole number, so a count of 5 and a count of "5" both give "5". A missing
// field and values of another kind, 5.0 included, give an empty text.
QString textOf(const Json& item, const char* key)
{
    const auto found = item.find(key);
    if (found == item.end())
        return QString();
    if (found->is_string())
        return QString::fromStdString(found->get<std::string>());
    if (found->is_number_integer())
        return QString::number(found->get<qint64>());
    return QString();
}

std::optional<int> similarityOf(const Json& item)
{
    const auto found = item.find("similarity");
    if (found == item.end() || !found->is_number())
        return std::nullopt;
    // Rounded to the nearest whole number: 87.4 shows as 87 and 87.5 as 88.
    return static_cast<int>(std::lround(found->get<double>()));
}

// The primary photo of a candidate group, 50 x 50.
class GroupThumbnail : public QWidget
{
public:
    GroupThumbnail(ThumbnailLoader* loader, std::shared_ptr<ServerHandle> server, QString path, QWidget* parent)
        : QWidget(parent), _loader(loader), _server(std::move(server)), _path(std::move(path))
    {
        setObjectName(QStringLiteral("groupThumbnail"));
        setFixedSize(50, 50);
        // The loader is shared by the rows and reports each key, so a row repaints only for its
        // own picture.
        connect(loader, &ThumbnailLoader::ready, this, [this](const QString& key) {
            if (key == _path)
                update();
        });
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // The picture is asked for while painting, so a row further down the list asks for nothing
        // until it is first scrolled into view.
        const std::optional<QImage> image = _loader->fetched(_path, thumbnailFetch(_server, _path), kThumbnailWidth);
        paintPhotoBox(painter, QRectF(rect()), *_loader, _path, image, this);
    }

private:
    ThumbnailLoader* _loader;
    std::shared_ptr<ServerHandle> _server;
    QString _path;
};

} // namespace

BurstGroupPickerDialog::BurstGroupPickerDialog(const Json& groups, std::shared_ptr<ServerHandle> server,
                                               QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("burstGroupPicker"));
    setWindowTitle(QStringLiteral("Merge with Group"));
    setStyleSheet(
        QStringLiteral("#burstGroupPicker { background: %1; }").arg(theme::rgba(theme::kWindowBackground, 1.0)));
    _thumbnails = new ThumbnailLoader(64, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(12);
    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    dialogTitle(QStringLiteral("merge"), kMergeBlue, QStringLiteral("Merge with Group"), this, header);
    layout->addLayout(header);

    auto* content = new QWidget(this);
    content->setFixedSize(kContentWidth, kContentHeight);
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(8);
    contentLayout->addWidget(styledLabel(QStringLiteral("Sorted by similarity"), theme::TextRole::BodySmall,
                                         QColor(255, 255, 255, 150), content, false));
    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 4, 0);
    rows->setSpacing(6);
    int index = 0;
    // The rows keep the order of the list received; nothing is sorted here, so the line above them
    // relies on the server's order.
    for (const Json& group : groups) {
        if (!group.is_object())
            continue;
        const QString groupId = textOf(group, "group_id");
        auto* row = new TappableFrame(list);
        // Counts only the rows made, so the names have no gaps: an object, a null and another
        // object give groupRow0 and groupRow1.
        row->setObjectName(QStringLiteral("groupRow%1").arg(index++));
        row->setProperty("groupId", groupId);
        row->setCursor(Qt::PointingHandCursor);
        // Uses the object name, which must be set before this, to keep the fill and the hover
        // colour on the row itself and off its labels.
        row->setStyleSheet(
            QStringLiteral("#%1 { background: %2; border-radius: 8px; } #%1:hover { background: %3; }")
                .arg(row->objectName(), theme::rgba(theme::kTileFill, 1.0), theme::rgba(kMergeBlue, 0.15)));
        // The id is captured by value, since the loop's variable is gone when the row is tapped.
        row->onTap = [this, groupId] { choose(groupId); };
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(8, 8, 8, 8);
        rowLayout->setSpacing(12);
        rowLayout->addWidget(new GroupThumbnail(_thumbnails, server, textOf(group, "best_pick_path"), row));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        QLabel* count = styledLabel(QStringLiteral("%1 photos").arg(textOf(group, "count")),
                                    theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), row, false);
        count->setObjectName(QStringLiteral("count"));
        line->addWidget(count);
        const std::optional<int> similarity = similarityOf(group);
        // No colour, no badge. Reading *similarity inside relies on similarityColor() giving none
        // when there is no number.
        if (const std::optional<QRgb> color = burst_group::similarityColor(similarity)) {
            QLabel* badge = styledLabel(QStringLiteral("%1%").arg(*similarity), theme::TextRole::LabelSmall,
                                        QColor::fromRgba(*color), row, false);
            badge->setObjectName(QStringLiteral("similarity"));
            badge->setProperty("badgeColor", QColor::fromRgba(*color).name());
            badge->setStyleSheet(badge->styleSheet()
                                 + QStringLiteral(" background: %1; border: 1px solid %2; border-radius: 6px; "
                                                  "padding: 1px 6px;")
                                       .arg(theme::rgba(*color, 0.15), theme::rgba(*color, 0.6)));
            line->addWidget(badge);
        }
        line->addStretch(1);
        texts->addLayout(line);
        QLabel* id = styledLabel(groupId, theme::TextRole::BodySmall, QColor(255, 255, 255, 110), row, false);
        id->setObjectName(QStringLiteral("groupId"));
        texts->addWidget(id);
        rowLayout->addLayout(texts, 1);
        rowLayout->addWidget(iconLabel(QStringLiteral("chevron_right"), faded(theme::kText, 0.4), 18, row));
        rows->addWidget(row);
    }
    // Takes the spare height, so a short list stays at the top instead of spreading out.
    rows->addStretch(1);
    contentLayout->addWidget(verticalScroll(list, content), 1);
    layout->addWidget(content);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    // With this off the picker has no default button, and Enter does not press Cancel.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(cancel);
    layout->addLayout(actions);
    setFixedSize(sizeHint());
}

void BurstGroupPickerDialog::choose(const QString& groupId)
{
    // Stored before accept(), which ends the wait in pick(); the choice is read after that.
    _chosen = groupId;
    accept();
}

// Shows the picker and waits for its end. The list is needed only while the rows are built, since
// each row keeps the id and the path it uses.
QCoro::Task<std::optional<QString>> BurstGroupPickerDialog::pick(QWidget* parent, std::shared_ptr<ServerHandle> server,
                                                                 Json groups)
{
    auto* dialog = new BurstGroupPickerDialog(groups, std::move(server), parent);
    QCoro::Task<std::optional<QString>> choosing = choiceOf(dialog, [dialog] { return dialog->chosen(); });
    co_return co_await std::move(choosing);
}

} // namespace tavelo
