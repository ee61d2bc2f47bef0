/*
 * Turns a drop of files into a row of photo tiles and uploads them one after another to a remote
 * server. handleDroppedFiles filters the drop into shared DroppedPhoto records and starts a
 * thumbnail coroutine for each; the tiles paint straight from those records, so a coroutine writes
 * its result there and asks for a repaint. showUploadDialog gets a folder and hands over to
 * uploadDroppedPhotos, which works on its own copy of the list. These coroutines may outlive the
 * strip, so after waiting they test a QPointer before using its members.
 */
#include "tavelo_desktop/screens/image_sources/dropped_photos_strip.h"

#include "tavelo_desktop/logic/dropped_photos_rules.h"
#include "tavelo_desktop/screens/image_sources/upload_folder_dialog.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/picture_paint.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <stdexcept>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("DropZone"), message); }

constexpr int kNoticeMs = 3000; // "Received <n> photos! ..."
constexpr qreal kRadius = 8;
// QRgb is laid out as AARRGGBB, so the leading FF makes this ground opaque.
constexpr QRgb kPlaceholder = 0xFF2E3330;

// Blocks while reading, so it belongs in a worker. An empty optional means the file did not open,
// while an empty array inside it is a file without bytes; readFile needs the two kept apart.
std::optional<QByteArray> readWhole(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    return file.readAll();
}

// Reads in a worker while the calling coroutine waits, which keeps the interface responsive during
// large photos. The path is taken by value because the coroutine must own it across the wait. A
// file that does not open ends as an exception, so callers handle it together with a failed decode
// or upload.
QCoro::Task<QByteArray> readFile(QString path)
{
    QFuture<std::optional<QByteArray>> reading = QtConcurrent::run([path] { return readWhole(path); });
    const std::optional<QByteArray> bytes = co_await std::move(reading);
    if (!bytes)
        throw ServerError(QStringLiteral("Cannot read ") + path);
    co_return *bytes;
}

// Carries the worker's result back to _loadDroppedThumbnail. The picture is a QImage because a
// QPixmap belongs to the GUI thread, whereas a QImage may be made in a worker.
struct Thumbnail {
    QByteArray jpeg;
    QImage picture;
};

// One dropped file: its thumbnail (a spinner until it is made, a dim broken
// picture when it cannot be), framed and marked by how its upload went.
class DroppedTile : public QWidget
{
public:
    // The tile shares the record instead of copying from it, so whoever changes the record has
    // only to call refresh() for the tile to show it.
    DroppedTile(std::shared_ptr<DroppedPhoto> photo, QWidget* parent) : QWidget(parent), _photo(std::move(photo))
    {
        setFixedSize(DroppedPhotosStrip::kTileSize, DroppedPhotosStrip::kTileSize);
        setToolTip(_photo->name);
        _spinner = new Spinner(18, this);
        // Centres the 18 px spinner: in an 80 px tile it lands at (80 - 18) / 2 = 31.
        _spinner->move((width() - 18) / 2, (height() - 18) / 2);
        refresh();
    }

    // The spinner stands for "not settled yet": either a picture or thumbnailFailed hides it.
    // update() is needed as well, because the picture and the frame are painted rather than held
    // by child widgets.
    void refresh()
    {
        _spinner->setVisible(_photo->picture.isNull() && !_photo->thumbnailFailed);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // One pixel is left free on each side because a pen is centred on its path: the 2 px frame
        // of an uploaded photo reaches 1 px outside the box and would be cut at the widget's edge.
        const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
        QPainterPath clip;
        clip.addRoundedRect(box, kRadius, kRadius);
        painter.save();
        painter.setClipPath(clip);
        painter.fillRect(box, QColor::fromRgba(kPlaceholder));
        if (!_photo->picture.isNull()) {
            drawCovering(painter, box, _photo->picture);
        } else if (_photo->thumbnailFailed) {
            drawBrokenPicture(painter, box, 26, this);
        }
        // Lifts the rounded clip before the frame is drawn; with it still set, the outer half of
        // the line would be lost.
        painter.restore();

        QPen frame(faded(theme::kText, 0.2), 1);
        // uploaded is tested before error, here and for the mark below, so a record that has both
        // is shown as uploaded.
        if (_photo->uploaded)
            frame = QPen(QColor::fromRgba(theme::kAccent), 2);
        else if (_photo->error)
            frame = QPen(QColor::fromRgba(theme::kRed), 1);
        painter.setPen(frame);
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box, kRadius, kRadius);

        if (_photo->uploaded || _photo->error) {
            const qreal diameter = 20;
            // Places the mark 4 px from the lower right corner: in an 80 px tile it starts at 80 -
            // 20 - 4 = 56 both ways.
            const QRectF mark(width() - diameter - 4, height() - diameter - 4, diameter, diameter);
            painter.setPen(Qt::NoPen);
            painter.setBrush(QColor::fromRgba(_photo->uploaded ? theme::kAccent : theme::kRed));
            painter.drawEllipse(mark);
            const QString icon = _photo->uploaded ? QStringLiteral("check") : QStringLiteral("error");
            const QColor ink = _photo->uploaded ? QColor::fromRgba(theme::kOnAccent) : QColor(Qt::white);
            drawCentredIcon(painter, mark, icon, ink, 14, this);
        }
    }

private:
    std::shared_ptr<DroppedPhoto> _photo;
    Spinner* _spinner = nullptr;
};

} // namespace

// Builds the child widgets and then calls refresh(), which has to come last because it writes to
// widgets made here. With the list still empty, that first call also hides the strip.
DroppedPhotosStrip::DroppedPhotosStrip(Host host, QWidget* parent) : QFrame(parent), _host(std::move(host))
{
    setObjectName(QStringLiteral("droppedPhotos"));
    // The selector names this object, so the border and background do not spread to the labels and
    // buttons inside. It must match the object name set above.
    setStyleSheet(QStringLiteral("#droppedPhotos { background: %1; border: 1px solid %2; border-radius: 12px; }")
                      .arg(theme::rgba(theme::kAccent, 0.08), theme::rgba(theme::kAccent, 0.25)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 12);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(iconLabel(QStringLiteral("photo_library"), QColor::fromRgba(theme::kAccent), 18, this));
    _readyLine = styledLabel(QString(), theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), this, false);
    _readyLine->setObjectName(QStringLiteral("readyLine"));
    header->addWidget(_readyLine);
    header->addStretch(1);
    _progressRing = new Spinner(16, this);
    _progressRing->setObjectName(QStringLiteral("uploadRing"));
    _progressRing->setColor(QColor::fromRgba(theme::kAccent));
    header->addWidget(_progressRing);
    _progressText = styledLabel(QString(), theme::TextRole::LabelMedium, QColor::fromRgba(theme::kAccent), this, false);
    _progressText->setObjectName(QStringLiteral("uploadPercent"));
    header->addWidget(_progressText);
    _clear = new QToolButton(this);
    _clear->setObjectName(QStringLiteral("clearDropped"));
    _clear->setIcon(theme::icon(QStringLiteral("close")));
    _clear->setIconSize(QSize(16, 16));
    _clear->setAutoRaise(true);
    _clear->setToolTip(QStringLiteral("Clear"));
    connect(_clear, &QToolButton::clicked, this, &DroppedPhotosStrip::clear);
    header->addWidget(_clear);
    layout->addLayout(header);

    _tilesRow = new QWidget;
    _tilesLayout = new QHBoxLayout(_tilesRow);
    _tilesLayout->setContentsMargins(0, 0, 0, 0);
    _tilesLayout->setSpacing(kTileSpacing);
    // This stretch stays the last item and pushes the tiles to the left; rebuildTiles inserts in
    // front of it.
    _tilesLayout->addStretch(1);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("droppedTiles"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidget(_tilesRow);
    scroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which switches the widget's autoFillBackground on. Without this the
    // row would cover the strip's tinted background.
    _tilesRow->setAutoFillBackground(false);
    // Reserves room for the horizontal bar below the tiles. The vertical bar is off, so a lower
    // area would cut the tiles with no visible way to scroll to the rest.
    scroll->setFixedHeight(kTileSize + kSlimScrollBarWidth + 2);
    scroll->horizontalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:horizontal { height: %1px; background: transparent; } "
                       "QScrollBar::handle:horizontal { background: %2; border-radius: 3px; min-width: 24px; } "
                       "QScrollBar::add-line, QScrollBar::sub-line { width: 0; }")
            .arg(kSlimScrollBarWidth - 2)
            .arg(theme::rgba(theme::kText, 0.25)));
    layout->addWidget(scroll);

    _total = styledLabel(QString(), theme::TextRole::BodySmall, QColor(255, 255, 255, 160), this, false);
    _total->setObjectName(QStringLiteral("totalSize"));
    layout->addWidget(_total);

    _upload = new QPushButton(this);
    _upload->setObjectName(QStringLiteral("uploadDropped"));
    _upload->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("8px 16px"), 8, true)
                           + QStringLiteral(" QPushButton:disabled { background: %1; color: %2; }")
                                 .arg(theme::rgba(theme::kAccent, 0.3), theme::rgba(theme::kText, 0.6)));
    connect(_upload, &QPushButton::clicked, this, [this] { startGuarded(showUploadDialog()); });
    layout->addWidget(_upload);
    _localHint = styledLabel(QStringLiteral("Connect to a remote server to upload photos"), theme::TextRole::BodySmall,
                             QColor(255, 255, 255, 140), this, false);
    _localHint->setObjectName(QStringLiteral("uploadNeedsServer"));
    layout->addWidget(_localHint);

    refresh();
}

DroppedPhotosStrip::~DroppedPhotosStrip() = default;

QWidget* DroppedPhotosStrip::tile(int index) const
{
    return index >= 0 && index < _tiles.size() ? _tiles[index] : nullptr;
}

// Collects the accepted files in a new list and swaps it in at the end. A drop is taken even
// during an upload, since that upload keeps its own list.
void DroppedPhotosStrip::handleDroppedFiles(const QList<QUrl>& files)
{
    QList<std::shared_ptr<DroppedPhoto>> photos;
    for (const QUrl& url : files) {
        // A drop from a browser can hold web addresses, which have no path to read.
        if (!url.isLocalFile())
            continue;
        const QString path = url.toLocalFile();
        const QFileInfo info(path);
        if (!dropped_photos::isAcceptedName(info.fileName()))
            continue;
        if (!info.isFile())
            continue; // missing, or a folder named like a photo
        auto photo = std::make_shared<DroppedPhoto>();
        photo->path = path;
        photo->name = info.fileName();
        photo->size = info.size();
        // Both values go into one arg() call, so a path that itself contains "%2" is not taken for
        // a placeholder.
        log(QStringLiteral("Received: %1 (%2 MB)").arg(path, dropped_photos::megabytes(photo->size)));
        startGuarded(_loadDroppedThumbnail(photo));
        photos.append(photo);
    }
    // Records of the previous drop leave the strip here but live on for as long as a thumbnail or
    // upload coroutine holds them.
    _droppedPhotos = photos;
    rebuildTiles();
    refresh();
    if (!photos.isEmpty())
        WindowNotice::show(
            this, Notice::success(QStringLiteral("Received %1 photos! Select a folder to upload.").arg(photos.size()),
                                  kNoticeMs));
}

// Decodes, scales by width and encodes again, reporting any failure as an empty array. It touches
// no member, which is what lets _loadDroppedThumbnail call it from a worker.
QByteArray DroppedPhotosStrip::decodeAndResizeImage(const QByteArray& bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Applies the orientation stored in the file before the width is measured. A 3000 x 2000 photo
    // marked as turned by 90 degrees is read as 2000 x 3000 and becomes 150 x 225, not 150 x 100.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull() || image.width() <= 0)
        return QByteArray();
    // The height follows the aspect ratio. A picture narrower than the target is enlarged, so the
    // result has the same width either way.
    const QImage small = image.scaledToWidth(kThumbnailWidth, Qt::SmoothTransformation);
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    // JPEG has no transparency, so the alpha channel is dropped before saving.
    if (!small.convertToFormat(QImage::Format_RGB32).save(&out, "JPG", kThumbnailQuality))
        return QByteArray();
    return jpeg;
}

// Gets the bytes, makes them decodable, then scales them in a worker and stores the result in the
// record. A failure at any of these steps ends in the same catch, which sets thumbnailFailed so
// the tile stops spinning.
QCoro::Task<> DroppedPhotosStrip::_loadDroppedThumbnail(std::shared_ptr<DroppedPhoto> photo)
{
    QPointer<DroppedPhotosStrip> self(this);
    try {
        QByteArray bytes;
        // The raw converter takes the path, so a raw photo is not read into memory here first.
        if (EinkAppProcessor::isRawFile(photo->path)) {
            QCoro::Task<QByteArray> converting = EinkAppProcessor::convertRawFileToJpeg(photo->path);
            bytes = co_await std::move(converting);
        } else {
            QCoro::Task<QByteArray> reading = readFile(photo->path);
            bytes = co_await std::move(reading);
        }
        // HEIC and the like become something the decoder reads.
        QCoro::Task<QByteArray> readable = EinkAppProcessor::decodableForApp(bytes);
        bytes = co_await std::move(readable);
        // The lambda captures the bytes and not the strip, so the worker does not depend on the
        // strip still existing.
        QFuture<Thumbnail> making = QtConcurrent::run([bytes] {
            Thumbnail thumbnail;
            thumbnail.jpeg = decodeAndResizeImage(bytes);
            if (!thumbnail.jpeg.isEmpty())
                thumbnail.picture.loadFromData(thumbnail.jpeg, "JPG");
            return thumbnail;
        });
        const Thumbnail thumbnail = co_await std::move(making);
        if (thumbnail.jpeg.isEmpty() || thumbnail.picture.isNull())
            throw ServerError(QStringLiteral("Cannot decode photo"));
        photo->thumbnail = thumbnail.jpeg;
        photo->picture = thumbnail.picture;
    } catch (const std::exception& error) {
        log(QStringLiteral("Thumbnail error for %1: %2").arg(photo->name, failureText(error)));
        photo->thumbnailFailed = true;
    }
    // The record could be filled without the strip because this coroutine shares it; from here on
    // members are used.
    if (!self)
        co_return;
    // The list is searched by pointer, not by path. A file present twice in one drop has two
    // records, and each finds its own index.
    const int index = static_cast<int>(_droppedPhotos.indexOf(photo));
    if (index < 0)
        co_return; // another drop replaced it meanwhile
    refreshTiles();
    emit thumbnailSettled(index);
}

QCoro::Task<> DroppedPhotosStrip::showUploadDialog()
{
    // Tested here to avoid a pointless dialog, and again in uploadDroppedPhotos because the list
    // or the upload state can change while the dialog is open.
    if (_droppedPhotos.isEmpty() || _isUploading)
        co_return;
    QPointer<DroppedPhotosStrip> self(this);
    const QList<ImageSourceConfig> sources = _host.remoteSources ? _host.remoteSources() : QList<ImageSourceConfig>();
    // A local copy keeps the function, and whatever it captured, alive until the choice is made,
    // even if the strip and its _host go away meanwhile.
    decltype(_host.chooseFolder) choose = _host.chooseFolder;
    if (!choose)
        choose = UploadFolderDialog::ask;
    QCoro::Task<std::optional<QString>> choosing = choose(window(), sources);
    const std::optional<QString> sourceId = co_await std::move(choosing);
    // No value means no folder was chosen, so nothing is started.
    if (!sourceId || !self)
        co_return;
    startGuarded(uploadDroppedPhotos(*sourceId));
}

// Sends the photos in order, a single file in memory at a time, and counts successes and failures.
// The server handle, the list and the reload function are held locally, so the loop can run to its
// end even when the strip is destroyed halfway.
QCoro::Task<> DroppedPhotosStrip::uploadDroppedPhotos(QString sourceId)
{
    if (_droppedPhotos.isEmpty() || _isUploading)
        co_return;
    QPointer<DroppedPhotosStrip> self(this);
    const std::shared_ptr<ServerHandle> server = _host.remoteServer ? _host.remoteServer() : nullptr;
    if (!server || !server->isRemote()) {
        WindowNotice::show(this, Notice::failure(QStringLiteral("Not connected to remote server")));
        co_return;
    }
    const std::function<QCoro::Task<>()> reloadLibrary = _host.reloadLibrary;
    // The photos of this upload: a drop meanwhile replaces the strip, not these.
    const QList<std::shared_ptr<DroppedPhoto>> photos = _droppedPhotos;
    // Set before the first wait, so a second call made while this one is suspended returns at the
    // guard above.
    _isUploading = true;
    _uploadProgress = 0;
    refresh();
    int arrived = 0;
    int failed = 0;
    for (const std::shared_ptr<DroppedPhoto>& photo : photos) {
        // The try block sits inside the loop so that one unreadable file or refused upload marks
        // its own tile and the next photo still gets its turn.
        try {
            QCoro::Task<QByteArray> reading = readFile(photo->path);
            const QByteArray bytes = co_await std::move(reading);
            QCoro::Task<Json> sending = server->uploadPhoto(bytes, photo->name, sourceId);
            co_await std::move(sending);
            photo->uploaded = true;
            photo->error.reset(); // an earlier failure is over once the file arrived
            ++arrived;
        } catch (const std::exception& error) {
            photo->error = failureText(error);
            ++failed;
            log(QStringLiteral("Upload error for %1: %2").arg(photo->name, *photo->error));
        }
        if (self) {
            // Failures count as done too, so the progress covers the whole list: with 4 photos, 2
            // arrived and 1 failed, 3 of 4 is passed on.
            _uploadProgress = dropped_photos::progressPercent(arrived + failed, static_cast<int>(photos.size()));
            refresh();
            refreshTiles();
        }
    }
    if (!self)
        co_return;
    // Cleared before the reload, so the buttons are usable again while the library loads.
    _isUploading = false;
    refresh();
    WindowNotice::show(this, failed == 0 ? Notice::success(dropped_photos::uploadSummary(arrived, failed))
                                         : Notice::caution(dropped_photos::uploadSummary(arrived, failed)));
    // With nothing arrived the library is unchanged and the reload is skipped.
    if (arrived > 0 && reloadLibrary) {
        QCoro::Task<> reloading = reloadLibrary();
        co_await std::move(reloading);
    }
    // Tested again because the strip may have gone during the reload. uploadFinished therefore
    // comes after the reload, and not at all when the upload returned early.
    if (self)
        emit uploadFinished();
}

void DroppedPhotosStrip::clear()
{
    // The button is disabled during an upload, but clear() is public and can be called directly.
    if (_isUploading)
        return;
    _droppedPhotos.clear();
    rebuildTiles();
    refresh();
}

void DroppedPhotosStrip::rebuildTiles()
{
    // Deleting at once also takes the tiles out of the layout, leaving just the stretch; the
    // indexes used below count on that.
    for (QWidget* tile : std::as_const(_tiles))
        delete tile;
    _tiles.clear();
    for (int i = 0; i < _droppedPhotos.size(); ++i) {
        auto* tile = new DroppedTile(_droppedPhotos[i], _tilesRow);
        tile->setObjectName(QStringLiteral("droppedTile%1").arg(i));
        _tilesLayout->insertWidget(i, tile);
        _tiles.append(tile);
    }
}

void DroppedPhotosStrip::refreshTiles()
{
    // The cast holds because rebuildTiles is what fills _tiles, and it adds nothing but
    // DroppedTile objects. They are kept as QWidget since their type is local to this source file.
    for (QWidget* tile : std::as_const(_tiles))
        static_cast<DroppedTile*>(tile)->refresh();
}

// Recomputes the controls from the list, the upload state and the host, so callers change the
// state first and then call this. The tiles are not touched; refreshTiles does that.
void DroppedPhotosStrip::refresh()
{
    setVisible(!_droppedPhotos.isEmpty());
    _readyLine->setText(dropped_photos::readyLine(static_cast<int>(_droppedPhotos.size())));
    qint64 total = 0;
    for (const auto& photo : std::as_const(_droppedPhotos))
        total += photo->size;
    _total->setText(QStringLiteral("Total: ") + dropped_photos::formatTotalSize(total));
    _progressRing->setVisible(_isUploading);
    // The ring takes a fraction: 40 percent becomes 0.4.
    _progressRing->setFraction(_uploadProgress / 100.0);
    _progressText->setVisible(_isUploading);
    _progressText->setText(QStringLiteral("%1%").arg(_uploadProgress));
    _clear->setEnabled(!_isUploading);

    const bool remote = _host.isRemoteMode && _host.isRemoteMode();
    // In local mode the server is not asked for at all, so away stays empty below.
    const std::shared_ptr<ServerHandle> server = remote && _host.remoteServer ? _host.remoteServer() : nullptr;
    // An upload cannot wait for a server that is away: the button is off, and says why beside it.
    const std::optional<QString> away = server ? server->awayReason() : std::nullopt;
    const bool hasSources = remote && _host.remoteSources && !_host.remoteSources().isEmpty();
    // A server that is away may have no sources to list, so the button is also shown then,
    // disabled, beside the reason. In remote mode with an answering server and no sources, both
    // the button and the hint are hidden.
    _upload->setVisible(hasSources || (remote && away));
    _upload->setEnabled(!_isUploading && !away);
    _upload->setText(_isUploading ? QStringLiteral("Uploading...") : QStringLiteral("Upload to Remote Folder"));
    _upload->setIcon(theme::icon(_isUploading ? QStringLiteral("hourglass") : QStringLiteral("cloud_upload"),
                                 QColor::fromRgba(theme::kOnAccent)));
    _localHint->setText(remote && away ? *away + QStringLiteral(": photos can be uploaded once it answers")
                                       : QStringLiteral("Connect to a remote server to upload photos"));
    _localHint->setVisible(!remote || away);
}

} // namespace tavelo
