// The frame screen's photo sources and library: which photos the frame may
// show, their tiles, framing one of them, sending one to a standalone frame
// and opening one in the editor.

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/frame_library_rules.h"
#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/logic/transfer_selection.h"
#include "tavelo_desktop/screens/editor/editor_settings_store.h"
#include "tavelo_desktop/screens/editor/image_editor_screen.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"
#include "tavelo_desktop/screens/frame_detail/frame_photo_sender.h"
#include "tavelo_desktop/screens/frame_detail/library_image_menu.h"
#include "tavelo_desktop/screens/frame_detail/library_section.h"
#include "tavelo_desktop/screens/frame_detail/sources_section.h"
#include "tavelo_desktop/screens/frame_detail/transfer_section.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/services/image_sources/photo_source_settings.h"
#include "tavelo_desktop/services/processing/eink_app_processor.h"
#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/cropped_file_thumbnail.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/remote_image_source.h"
#include "tavelo_desktop/widgets/remote_thumbnail_loader.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/services/enhancement_storage_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"

#include <QBuffer>
#include <QCoro/QCoroTimer>
#include <QCoroFuture>
#include <QFileDialog>
#include <QFileInfo>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <chrono>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("FrameDetail"), message); }
void logTransfer(const QString& message) { logLine(QStringLiteral("Transfer"), message); }

// Suspends only the awaiting coroutine and leaves the event loop running, so the screen can be
// closed or destroyed during the wait; callers test their guarded pointer again afterwards.
QCoro::Task<void> sleepMs(int ms) { co_await QCoro::sleepFor(std::chrono::milliseconds(ms)); }

QString what(const std::exception& e) { return QString::fromUtf8(e.what()); }

} // namespace

// --- building and drawing --------------------------------------------------------------

void FrameDetailScreen::_repaintPhotoGrids()
{
    // Either section may be absent, so each is tested by itself. A repaint is enough to show a new
    // thumbnail, because the library grid asks its thumbnail callback for the picture as it
    // paints.
    if (_librarySection)
        _librarySection->grid()->repaintAll();
    if (_transferSection)
        _transferSection->grid()->repaintAll();
}

// Creates the loader, the source cards and the library card, then wires the library grid's
// callbacks. The loader has to come before a grid can ask for a tile, because _libraryThumbnail
// uses _thumbnails without testing it, and _librarySection has to exist before _buildTabPane
// places it.
void FrameDetailScreen::_buildLibrarySections()
{
    _thumbnails = new ThumbnailLoader(ThumbnailLoader::kDefaultCapacity, this);
    connect(_thumbnails, &ThumbnailLoader::ready, this, [this] { _repaintPhotoGrids(); });
    _buildDirectPhotosPane();
    // The callbacks below capture this guarded pointer instead of a bare this. It turns null when
    // the screen is destroyed, so a late call does nothing.
    QPointer<FrameDetailScreen> self(this);
    {
        // Edits of an entry are coroutines, so the callbacks hand them to _start and return at
        // once; onOverrideGlobal calls a plain method, which starts its own save.
        SourcesSection::Actions actions;
        actions.onToggle = [self](const FrameSourceConfig& c) {
            if (self)
                self->_start(self->_toggleSourceEnabled(c));
        };
        actions.onRemove = [self](const FrameSourceConfig& c) {
            if (self)
                self->_start(self->_removeSource(c));
        };
        actions.onAdd = [self](const QString& kind) {
            if (self)
                self->_start(self->_addSource(kind));
        };
        actions.onTimeHintChanged = [self](const FrameSourceConfig& c, const QString& hint) {
            if (self)
                self->_start(self->_updateSourceTimeHint(c, hint));
        };
        actions.onSortModeChanged = [self](const FrameSourceConfig& c, SortMode mode) {
            if (self)
                self->_start(self->_updateSourceSortMode(c, mode));
        };
        actions.onOverrideGlobal = [self](std::shared_ptr<ImageSource> source, std::optional<bool> enabled,
                                          std::optional<QString> hint, std::optional<SortMode> mode) {
            if (self)
                self->_overrideGlobalSource(std::move(source), enabled, hint, mode);
        };
        _sourcesSection = new SourcesSection(std::move(actions), this);
        _serverColumn->insertWidget(0, _sourcesSection);
    }
    _librarySection = new LibrarySection(this);
    _buildTabPane(); // puts the card in the pane of the frame's mode
    LocalPhotoGrid* grid = _librarySection->grid();
    grid->thumbnail = [self](const TaveloImageInfo& photo) -> std::optional<QImage> {
        return self ? self->_libraryThumbnail(photo) : std::nullopt;
    };
    grid->loadingSpinnerSize = 16;
    // The spinner is for remote mode only. It has to ask under the same key that _libraryThumbnail
    // fetches with, otherwise the loader would be asked about an entry it does not have.
    grid->isLoading = [self](const TaveloImageInfo& photo) {
        return self && self->_isRemoteMode()
               && self->_thumbnails->state(self->_remoteTileKey(photo)) == ThumbnailLoader::State::loading;
    };
    // Turns a row into a copy of its photo. The row is checked against the present tile count
    // because setTiles may have replaced the list since, and a copy stays valid when a later
    // redraw replaces the tiles again.
    const auto photoAt = [self](int row) -> std::optional<TaveloImageInfo> {
        if (!self || row < 0 || row >= self->_librarySection->grid()->count())
            return std::nullopt;
        return self->_librarySection->grid()->tile(row).image;
    };
    grid->onTap = [self, photoAt](int row) {
        if (const auto photo = photoAt(row))
            self->_openImageEditor(*photo);
    };
    grid->onLongPress = [self, photoAt](int row) {
        const auto photo = photoAt(row);
        if (!photo)
            return;
        self->_start(self->_showLibraryImageMenu(*photo));
    };
    // The order of this list is a contract with onHoverAction, which receives only the index: 0 is
    // Edit in both modes, and 1 is Frame, Unframe or Send. A new or moved entry here needs the
    // matching change there.
    grid->hoverActions = [self, photoAt](int row) {
        QList<LocalPhotoGrid::HoverAction> actions;
        const auto photo = photoAt(row);
        if (!photo)
            return actions;
        actions << LocalPhotoGrid::HoverAction{QStringLiteral("tune"), QStringLiteral("Edit"), 0};
        if (self->_frame.mode == FrameMode::home) {
            // A pin is compared by the photo's server path, the same value _frameImage records in
            // pinnedImagePath. With nothing pinned the optional is empty, the comparison is false,
            // and Frame is offered.
            if (self->_frame.pinnedImagePath == photoServerPath(*photo))
                actions << LocalPhotoGrid::HoverAction{QStringLiteral("cancel"), QStringLiteral("Unframe"),
                                                       theme::kAmber};
            else
                actions << LocalPhotoGrid::HoverAction{QStringLiteral("wallpaper"), QStringLiteral("Frame"), 0};
        } else {
            actions << LocalPhotoGrid::HoverAction{QStringLiteral("send"), QStringLiteral("Send"), 0};
        }
        return actions;
    };
    // Mode and pin are read at the click, not remembered from when the buttons were listed. Index
    // 1 sends the photo unless the frame is in home mode; there it unframes the photo that is
    // pinned and frames any other.
    grid->onHoverAction = [self, photoAt](int row, int action) {
        const auto photo = photoAt(row);
        if (!photo)
            return;
        if (action == 0) {
            self->_openImageEditor(*photo);
        } else if (self->_frame.mode != FrameMode::home) {
            self->_start(self->_selectLibraryImage(*photo));
        } else if (self->_frame.pinnedImagePath == photoServerPath(*photo)) {
            self->_start(self->_unframeImage());
        } else {
            self->_start(self->_frameImage(photoServerPath(*photo)));
        }
    };
}

// Takes the photo by value, since the tiles it came from may be replaced while the menu is open.
// The path is worked out before the wait, so the choice acts on the photo the menu was opened for.
QCoro::Task<void> FrameDetailScreen::_showLibraryImageMenu(TaveloImageInfo photo)
{
    QPointer<FrameDetailScreen> self(this);
    const QString path = photoServerPath(photo);
    const bool pinned = _frame.pinnedImagePath == path;
    // The menu is titled with the photo's file name.
    QCoro::Task<std::optional<LibraryImageMenu::Choice>> asking =
        LibraryImageMenu::ask(this, libraryMenuTitle(photo.id), pinned, _frame.mode == FrameMode::home);
    const std::optional<LibraryImageMenu::Choice> choice = co_await std::move(asking);
    // An empty choice changes nothing, and a screen that is gone or no longer open must not start
    // an edit or a change of the pin.
    if (!self || !isOpen() || !choice)
        co_return;
    switch (*choice) {
    case LibraryImageMenu::Choice::edit: _openImageEditor(photo); break;
    case LibraryImageMenu::Choice::frame: _start(_frameImage(path)); break;
    case LibraryImageMenu::Choice::unframe: _start(_unframeImage()); break;
    }
}

// Brings the source cards, the transfer card and the library grid in line with the screen's
// members. It draws what the members hold at that moment, so callers set _libraryImages,
// _transferringImage, _transferProgress and the like first and redraw afterwards.
void FrameDetailScreen::_redrawLibrary()
{
    _redrawServerPane();
    if (_sourcesSection) {
        // The source cards are visible only for a home frame outside remote mode, but their
        // contents are kept current while hidden, so they are right as soon as they show again.
        _sourcesSection->setVisible(_frame.mode == FrameMode::home && !_isRemoteMode());
        // Rebuilt only when something it shows changed, so a redraw never drops a click.
        QStringList signature;
        // Everything an entry's card shows (its sort order too): a card left as it
        // was would show, and hand back for the next change, what is no longer stored.
        for (const FrameSourceConfig& c : _frame.sourceConfigs)
            signature << QString::fromStdString(dumpJson(c.toJson()));
        const QList<std::shared_ptr<ImageSource>> globals = _services.imageSources().sources();
        for (const auto& source : globals)
            signature << source->sourceType() + source->name() + (source->isConfigured() ? "1" : "0");
        // The text of the last rebuild is kept as a property on the section itself, and equal text
        // leaves the cards alone. For example, a global source that becomes configured turns the 0
        // at the end of its part into a 1, so the texts differ and the cards are rebuilt.
        const QString text = signature.join(QLatin1Char('|'));
        if (text != _sourcesSection->property("signature").toString()) {
            _sourcesSection->setProperty("signature", text);
            _sourcesSection->setSources(_frame.sourceConfigs, globals);
        }
    }
    _redrawTransferSection();
    if (!_librarySection)
        return;
    const PhotoSettingsStores& store = _services.settingsStore();
    const bool home = _frame.mode == FrameMode::home;
    QList<LocalPhotoGrid::Tile> tiles;
    tiles.reserve(_libraryImages.size());
    for (const TaveloImageInfo& photo : _libraryImages) {
        LocalPhotoGrid::Tile tile;
        tile.image = photo;
        tile.hasSettings = store.hasCustomSettings(photo);
        tile.settingsBorder = tile.hasSettings;
        const QString path = photoServerPath(photo);
        // Being pinned and being on display are two things: the pin decides whether the tile is
        // marked at all, and currentDisplayPath decides between showing and waiting. Outside home
        // mode a tile gets neither mark.
        if (home && _frame.pinnedImagePath == path)
            tile.framed = _isFramedImageDisplaying(path) ? LocalPhotoGrid::Tile::Framed::showing
                                                         : LocalPhotoGrid::Tile::Framed::waiting;
        tile.outlined = _transferringImage && *_transferringImage == photo;
        tiles << tile;
    }
    // Not counted yet (start-up still listing the sources): loading, never "No photos available".
    const bool loading = _isLoadingRemote || (!_isRemoteMode() && !_services.imageSources().isCounted());
    // Any orientation text other than exactly landscape, an empty one included, is handled as
    // portrait, here as in the thumbnail and sending code.
    _librarySection->setTiles(std::move(tiles), _frame.orientation != QLatin1String("landscape"), loading);
    // When nothing is being sent an empty value is passed, not 0, which would be the progress of a
    // send that has just begun.
    _librarySection->setProgress(_isTransferring ? std::optional<double>(_transferProgress) : std::nullopt);
}

// --- membership and loading ------------------------------------------------------------

bool FrameDetailScreen::_imageMatchesAnySource(const TaveloImageInfo& photo) const
{
    return imageMatchesAnySource(photo, _frame.sourceConfigs);
}

// Replaces the library first and then prunes the selection against the new list, so that a photo
// which has left the library does not stay selected. An empty library clears the selection without
// a lookup.
void FrameDetailScreen::_setLibraryImages(QList<TaveloImageInfo> images)
{
    _libraryImages = std::move(images);
    _selectedImages =
        _libraryImages.isEmpty() ? QList<TaveloImageInfo>{} : selectionStillInLibrary(_selectedImages, _libraryImages);
}

// Filters what the manager lists at this moment by the frame's own entries. A caller that wants
// fresh photos awaits refreshAllSources first, as _loadLibraryImages and _addLocalFolderInline do.
void FrameDetailScreen::_updateLibraryFromManager()
{
    _setLibraryImages(frameLibrary(_services.imageSources().allImages(), _frame.sourceConfigs));
    _redraw();
}

// Takes one of three ways: in remote mode with the server out of reach it filters the last known
// remote photos, in remote mode with the server reached it loads from there, and otherwise it
// refreshes this computer's sources and lists them.
QCoro::Task<void> FrameDetailScreen::_loadLibraryImages()
{
    const bool remote = _isRemoteMode();
    log(QStringLiteral("_loadLibraryImages: isRemoteMode=%1").arg(remote ? "true" : "false"));
    if (remote) {
        if (!_isRemoteReached()) {
            // The server standing in is not the remote library: what it listed before stays, as last known.
            _setLibraryImages(frameLibrary(_remoteImages, _frame.sourceConfigs));
            _redraw();
            co_return;
        }
        QCoro::Task<void> loading = _loadRemoteSourcesAndImages();
        co_await std::move(loading);
        co_return;
    }
    QPointer<FrameDetailScreen> self(this);
    ImageSourceManager& manager = _services.imageSources();
    QCoro::Task<> refreshing = manager.refreshAllSources();
    co_await std::move(refreshing);
    // The screen can be closed or destroyed while the sources refresh. self has to be tested
    // before isOpen, which is itself a member call.
    if (!self || !isOpen())
        co_return;
    _updateLibraryFromManager();
}

// Collects the server's sources, its photos and the photos of the frame's smart albums in locals,
// and hands them to the members together at the end. If one of the two main requests throws, the
// lists from the previous load therefore stay as they were.
QCoro::Task<void> FrameDetailScreen::_loadRemoteSourcesAndImages()
{
    QPointer<FrameDetailScreen> self(this);
    // All requests of this load go through the one handle taken here, even if another server is
    // chosen meanwhile, so that sources, photos and albums belong together.
    auto hold = _services.hold();
    const std::shared_ptr<ServerHandle> server = hold.serverHandle;
    if (!server->isRemote() || !server->isReached())
        co_return;
    // Set and drawn before the first wait so that the library shows as loading; the finished load
    // and the catch block below each clear it again.
    _isLoadingRemote = true;
    _redraw();
    // Over the server chosen now: it follows that server across a loss and its return.
    if (!_remoteEnhancementStorage || _remoteEnhancementStorage->isSwitched())
        _remoteEnhancementStorage =
            std::make_shared<RemoteEnhancementStorageService>(server->bound(), _services.defaultEnhancements());
    try {
        QCoro::Task<QList<ImageSourceConfig>> gettingSources = server->getSources();
        QList<ImageSourceConfig> sources = co_await std::move(gettingSources);
        if (!self)
            co_return;
        QCoro::Task<QList<TaveloImageInfo>> gettingImages = server->getImages();
        QList<TaveloImageInfo> images = co_await std::move(gettingImages);
        if (!self)
            co_return;
        QList<TaveloImageInfo> albumPhotos;
        {
            for (const FrameSourceConfig& entry : _frame.sourceConfigs) {
                // Only enabled album entries cost a request of their own. The entries as a whole
                // are applied later, when frameLibrary filters the combined list.
                if (!entry.enabled || entry.sourceType != QLatin1String("smart_album"))
                    continue;
                const std::optional<QString> albumId = smartAlbumIdOf(entry);
                if (!albumId)
                    continue;
                // Each album has its own try block, so one that cannot be read is logged and
                // contributes what was gathered before the error, while the other albums and the
                // main lists still go through.
                try {
                    QCoro::Task<Json> fetching = server->getSmartAlbumImages(*albumId);
                    const Json list = co_await std::move(fetching);
                    if (!self)
                        co_return;
                    for (const Json& item : list) {
                        if (!item.is_object())
                            continue;
                        TaveloImageInfo photo;
                        // The server's path serves as id and as local path alike, and the file
                        // name as description. An item without one of these keys gets an empty
                        // text in its place.
                        photo.id = QString::fromStdString(item.value("path", std::string()));
                        photo.localPath = photo.id;
                        photo.source = QStringLiteral("smart_album");
                        // This is the moment of loading, not the age of the photo, so it says
                        // nothing about when the picture was taken.
                        photo.createdAt = _services.clock().now();
                        photo.description = QString::fromStdString(item.value("filename", std::string()));
                        albumPhotos << photo;
                    }
                } catch (const std::exception& e) {
                    log(QStringLiteral("Error loading smart album %1: %2").arg(*albumId, what(e)));
                }
            }
        }
        if (!self || !isOpen())
            co_return;
        // Assigned together after the last wait. _remoteImages is also the list that
        // _loadLibraryImages falls back on while the server is out of reach.
        _remoteSources = sources;
        _remoteImages = images;
        _setLibraryImages(frameLibrary(images + albumPhotos, _frame.sourceConfigs));
        _isLoadingRemote = false;
        _redraw();
    } catch (const std::exception& e) {
        log(QStringLiteral("Error loading remote sources/images: %1").arg(what(e)));
        // The lists keep their last contents. Only the loading mark is taken back, without which
        // the library would go on showing as loading after a failure.
        if (self && isOpen()) {
            _isLoadingRemote = false;
            _redraw();
        }
    }
}

// --- thumbnails ----------------------------------------------------------------------------

std::optional<QImage> FrameDetailScreen::_libraryThumbnail(const TaveloImageInfo& photo, int width)
{
    // Returns what the loader has for this tile and otherwise leaves a request with it; the
    // loader's ready signal repaints the grids, which brings the tile back here. The ways are
    // tried in order: remote fetch, picker or thumbnail address for a photo without a local file,
    // converted copy, saved crop, and last the file itself.
    QPointer<FrameDetailScreen> self(this);
    const QString path = photoServerPath(photo);
    // _editorSavedHandler raises this number after an edit. It is part of the remote, crop and
    // file keys, so an edited photo is asked for anew instead of coming from the loader under its
    // old key.
    const int version = _thumbnailVersions.value(path, 0);
    const QString remotePath = remoteImagePath(photo).value_or(QString());
    if (_isRemoteMode() && !remotePath.isEmpty()) {
        const QString key = _remoteTileKey(photo);
        // The width argument plays no part here: remote tiles are asked for at 400, the size that
        // _remoteTileKey writes into the key.
        return _thumbnails->fetched(
            key,
            [self, remotePath, key]() -> QCoro::Task<QByteArray> {
                if (!self)
                    co_return QByteArray();
                QCoro::Task<QByteArray> fetching = self->_fetchRemoteThumbnail(remotePath, 400, key);
                co_return co_await std::move(fetching);
            },
            400);
    }
    // An empty local path stays the server's path: nothing is asked for it.
    if (_isRemoteMode() && photo.localPath)
        return std::nullopt;
    if (!photo.localPath) {
        // For photos without a local file. A picker photo is fetched through the Google source and
        // needs both that source and a remote address; failing that, the photo's thumbnail address
        // is used, and with neither the tile stays without a picture.
        auto google = _services.imageSources().getSource<GooglePhotosSource>();
        if (photo.source == QLatin1String("google_photos") && photo.remoteUrl && google) {
            return _thumbnails->fetched(
                QStringLiteral("picker:") + photo.id,
                [google, photo]() -> QCoro::Task<QByteArray> {
                    QCoro::Task<std::optional<QByteArray>> fetching = google->fetchThumbnailBytes(photo);
                    const std::optional<QByteArray> bytes = co_await std::move(fetching);
                    co_return bytes.value_or(QByteArray());
                },
                400);
        }
        // The photo's own thumbnail address, as its source or server gave it.
        if (photo.thumbnailUrl) {
            const QUrl url(*photo.thumbnailUrl);
            return _thumbnails->fetched(
                QStringLiteral("url:") + *photo.thumbnailUrl, [url] { return fetchThumbnailAddress(url); }, 400);
        }
        return std::nullopt;
    }
    const QString key = photo.source + QLatin1Char(':') + photo.id;
    // An entry appears here once _convertForThumbnail has ended. Bytes are a converted JPEG, an
    // empty optional is a conversion that failed, and no entry means it was not asked for or is
    // still running.
    if (_sipsThumbnails.contains(key)) {
        const std::optional<QByteArray> bytes = _sipsThumbnails.value(key);
        if (!bytes)
            return std::nullopt;
        const QByteArray copy = *bytes;
        return _thumbnails->fetched(
            QStringLiteral("converted:") + key, [copy]() -> QCoro::Task<QByteArray> { co_return copy; }, 400);
    }
    // A saved crop shows the photo as the frame will show it.
    const bool landscape = _frame.orientation == QLatin1String("landscape");
    const std::optional<CropParameters> crop =
        pickThumbnailCrop(_services.settingsStore().getSettings(photo), landscape);
    if (thumbnailCropApplies(crop)) {
        // Drawn at the size of the tiles that ask: the transfer card's, or the library card's.
        LocalPhotoGrid* tiles = width == TransferSection::kThumbnailWidth && _transferSection ? _transferSection->grid()
                                : _librarySection                                             ? _librarySection->grid()
                                                                                              : nullptr;
        // With no grid, or a grid whose tile size is still empty, a fixed box with sides of about
        // four to three is used: 200 by 150 for landscape and 200 by 267 for portrait.
        QSize box = tiles ? tiles->tileSize() : QSize();
        if (box.isEmpty())
            box = landscape ? QSize(200, 150) : QSize(200, 267);
        const QString file = *photo.localPath;
        // The key names what the drawing depends on: the file, its version, the crop and the box.
        // The same crop in a 200 by 150 box and in a 300 by 225 box therefore gives two entries,
        // ending in 200x150 and 300x225, and a resized tile does not get a picture made for the
        // old size.
        const QString cropKey = QStringLiteral("crop:%1:v%2:%3:%4x%5")
                                    .arg(file)
                                    .arg(version)
                                    .arg(crop->hashCode())
                                    .arg(box.width())
                                    .arg(box.height());
        return _thumbnails->fetched(
            cropKey,
            [file, crop, box]() -> QCoro::Task<QByteArray> {
                // Drawing and encoding run on a pool thread with their own copies of file, crop
                // and box, so a paint is not held up by them and no member of the screen is read
                // from another thread.
                QFuture<QByteArray> drawing = QtConcurrent::run([file, crop, box] {
                    const QImage picture = renderCroppedThumbnail(file, crop, box, 400);
                    QByteArray jpeg;
                    QBuffer buffer(&jpeg);
                    buffer.open(QIODevice::WriteOnly);
                    // JPEG has no alpha channel, hence the conversion to RGB888 before saving. A
                    // picture that could not be drawn or saved is handed back as empty bytes.
                    if (picture.isNull() || !picture.convertToFormat(QImage::Format_RGB888).save(&buffer, "JPEG", 90))
                        return QByteArray();
                    return jpeg;
                });
                co_return co_await std::move(drawing);
            },
            box.width());
    }
    // A width of 400 keeps the plain key and any other width is appended, so the same file at two
    // sizes makes two entries. At version 0 and width 200, for instance, the key ends in :v0:w200.
    const QString fileKey = QStringLiteral("file:%1:v%2").arg(*photo.localPath).arg(version)
                            + (width == 400 ? QString() : QStringLiteral(":w%1").arg(width));
    std::optional<QImage> image = _thumbnails->file(fileKey, *photo.localPath, width);
    // A missing image alone may just mean that the file is still loading, so the conversion is
    // asked for only once the loader reports a failure for this very key.
    if (!image && _thumbnails->state(fileKey) == ThumbnailLoader::State::failed)
        _loadSipsThumbnail(photo, key);
    return image;
}

// Used by _libraryThumbnail, by the spinner test and by _libraryThumbnailFailed, so that all three
// speak of the same loader entry. A photo not edited yet has a key ending in :400:v0, and after
// one save in the editor it ends in :400:v1.
QString FrameDetailScreen::_remoteTileKey(const TaveloImageInfo& photo) const
{
    const QString path = remoteImagePath(photo).value_or(QString());
    return QStringLiteral("%1:400:v%2").arg(path).arg(_thumbnailVersions.value(photoServerPath(photo), 0));
}

bool FrameDetailScreen::_libraryThumbnailFailed(const TaveloImageInfo& photo) const
{
    const auto failed = [this](const QString& key) {
        return _thumbnails->state(key) == ThumbnailLoader::State::failed;
    };
    // A remote photo without a server path is not asked for under this key, so it does not count
    // as failed.
    if (_isRemoteMode())
        return !remoteImagePath(photo).value_or(QString()).isEmpty() && failed(_remoteTileKey(photo));
    if (!photo.localPath)
        return failed(QStringLiteral("picker:") + photo.id);
    const QString key = photo.source + QLatin1Char(':') + photo.id;
    // Two failures are possible once a conversion has ended: the conversion gave nothing, which
    // leaves an empty optional, or the loader could not use the bytes it gave.
    if (_sipsThumbnails.contains(key))
        return !_sipsThumbnails.value(key) || failed(QStringLiteral("converted:") + key);
    return false; // the file failed: a conversion is tried before the tile counts as broken
}

// The arguments are taken by value because the coroutine goes on after its caller's strings may be
// gone, and hold stays in the coroutine so that the server handle lasts until the fetch has ended.
QCoro::Task<QByteArray> FrameDetailScreen::_fetchRemoteThumbnail(QString path, int size, QString key)
{
    auto hold = _services.hold();
    // One request per key however many tiles ask; the Photos page shares the cache, and a
    // failure is logged as it logs its own.
    QCoro::Task<QByteArray> fetching =
        fetchRemoteLibraryThumbnail(_services.imageSources(), hold.serverHandle, path, size, key);
    co_return co_await std::move(fetching);
}

void FrameDetailScreen::_loadSipsThumbnail(const TaveloImageInfo& photo, const QString& key)
{
    // Each photo is converted at most once while the screen is open.
    if (_sipsRequested.contains(key) || !photo.localPath)
        return;
    // Marked before the work starts, not when it ends. Further paints of the same tile come
    // through here meanwhile and would otherwise start it again; the mark stays after a failure,
    // so that is not retried either.
    _sipsRequested.insert(key);
    QPointer<FrameDetailScreen> self(this);
    const QString path = *photo.localPath;
    // Asked while a tile is painted: a conversion that ends at once redraws the screen, which
    // must not replace the tiles under that paint, so it starts once the paint is over.
    QTimer::singleShot(0, this, [this, self, path, key] { _start(_convertForThumbnail(self, path, key)); });
}

// Turns a photo the loader could not read into a small JPEG and records the outcome. Until the
// check of self after the last wait the coroutine works only with its own arguments, so the screen
// may go away while it reads, converts and scales.
QCoro::Task<void> FrameDetailScreen::_convertForThumbnail(QPointer<FrameDetailScreen> self, QString path, QString key)
{
    std::optional<QByteArray> result;
    try {
        QFuture<QByteArray> reading = QtConcurrent::run([path] { return readPhotoFile(path).bytes; });
        const QByteArray raw = co_await std::move(reading);
        QCoro::Task<QByteArray> converting = EinkAppProcessor::decodableForApp(raw);
        const QByteArray decodable = co_await std::move(converting);
        QFuture<QByteArray> scaling = QtConcurrent::run([decodable] {
            QImage image = ThumbnailLoader::decodeBytes(decodable, 0);
            if (image.isNull())
                return QByteArray();
            // Fits the picture into 400 by 400 and keeps its shape: 4000 by 3000 becomes 400 by
            // 300. A smaller picture is enlarged to the same bounds.
            image = image.scaled(400, 400, Qt::KeepAspectRatio, Qt::SmoothTransformation);
            QByteArray jpeg;
            QBuffer buffer(&jpeg);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "JPEG", 85);
            return jpeg;
        });
        const QByteArray jpeg = co_await std::move(scaling);
        // Empty bytes are kept out of result, so a photo that cannot be decoded is recorded as an
        // empty optional, exactly like one whose conversion threw. _libraryThumbnail then stops
        // asking for it.
        if (!jpeg.isEmpty())
            result = jpeg;
    } catch (const std::exception& e) {
        log(QStringLiteral("Thumbnail conversion failed for %1: %2").arg(path, what(e)));
    }
    if (!self || !self->isOpen())
        co_return;
    self->_sipsThumbnails.insert(key, result);
    self->_redraw();
    // Makes the grids ask _libraryThumbnail again, which now finds the entry stored above.
    self->_repaintPhotoGrids();
}

// --- the frame's sources ---------------------------------------------------------------------

Preferences& FrameDetailScreen::_preferences() const
{
    // A store supplied through _seams takes precedence over the shared instance.
    return _seams.preferences ? *_seams.preferences : Preferences::instance();
}

void FrameDetailScreen::_writeFoldersConfig()
{
    // Without a folder source there is nothing to write, and that counts as done. A refused save
    // becomes an exception, so that no caller carries on as if the list were stored: _addSource
    // catches it to undo its change, and _addLocalFolderInline lets it pass.
    if (!_services.imageSources().getSource<MultiFolderSource>())
        return;
    if (!PhotoSourceSettings(_services.imageSources(), _preferences(), _secrets).saveFolders())
        throw std::runtime_error("the preference store refused the folder list");
}

// Adds an entry to this frame according to kind, and does nothing for a kind it does not know.
// Google Photos and AI art are limited to one entry per frame and answer a second request with a
// notice, while a local folder also joins the folder list shared through the manager.
QCoro::Task<void> FrameDetailScreen::_addSource(QString kind)
{
    QPointer<FrameDetailScreen> self(this);
    ImageSourceManager& manager = _services.imageSources();
    if (kind == QLatin1String("local_folder")) {
        // Without a picker function the result is empty, which is handled like a cancelled choice.
        const std::optional<QString> folder = _seams.pickFolder ? _seams.pickFolder(this) : std::nullopt;
        if (!folder || folder->isEmpty())
            co_return;
        const FrameSourceConfig entry = localFolderEntry(*folder);
        // The frame's entry is saved before the shared folder list is touched. If this save
        // throws, the coroutine ends here and the list is still as it was.
        QCoro::Task<void> saving = _changeFrame([entry](FrameConfig& frame) { frame = frame.withSourceConfig(entry); });
        co_await std::move(saving);
        if (!self)
            co_return;
        auto folders = manager.getSource<MultiFolderSource>();
        if (!folders)
            co_return;
        // Taken before addFolder changes the source, because it is what configure puts back if the
        // list cannot be stored.
        Json before = folders->getConfig();
        folders->addFolder(FolderConfig(*folder));
        bool stored = true;
        try {
            _writeFoldersConfig();
        } catch (const std::exception&) {
            // C++ allows no co_await inside a catch handler, so the failure is only noted here and
            // the undoing, which has to wait, follows after the block.
            stored = false;
        }
        if (!stored) {
            // The folders as they are stored, not a change a restart would undo; the failure is reported.
            QCoro::Task<> undoing = folders->configure(std::move(before));
            co_await std::move(undoing);
            throw std::runtime_error("the preference store refused the folder list");
        }
        QCoro::Task<> refreshing = manager.refreshAllSources();
        co_await std::move(refreshing);
        if (!self)
            co_return;
        QCoro::Task<void> loading = _loadLibraryImages();
        co_await std::move(loading);
        co_return;
    }
    if (kind == QLatin1String("google_photos")) {
        auto google = manager.getSource<GooglePhotosSource>();
        if (!google || !google->isSignedIn()) {
            WindowNotice::show(this,
                               Notice::caution(QStringLiteral("Configure Google Photos in the Photos tab first")));
            co_return;
        }
        for (const FrameSourceConfig& c : _frame.sourceConfigs) {
            if (c.sourceType == QLatin1String("google_photos")) {
                WindowNotice::show(this, Notice::caution(QStringLiteral("Google Photos already added")));
                co_return;
            }
        }
        const FrameSourceConfig entry = FrameSourceConfig::googlePhotos(google->description());
        QCoro::Task<void> saving = _changeFrame([entry](FrameConfig& frame) { frame = frame.withSourceConfig(entry); });
        co_await std::move(saving);
        co_return;
    }
    if (kind == QLatin1String("ai_art")) {
        // The kind asked for is ai_art, but entries carry the source type ai_generated, so that is
        // the name to look for among the existing ones.
        for (const FrameSourceConfig& c : _frame.sourceConfigs) {
            if (c.sourceType == QLatin1String("ai_generated")) {
                WindowNotice::show(this, Notice::caution(QStringLiteral("AI Generated already added")));
                co_return;
            }
        }
        QCoro::Task<void> saving =
            _changeFrame([](FrameConfig& frame) { frame = frame.withSourceConfig(FrameSourceConfig::aiGenerated()); });
        co_await std::move(saving);
    }
}

// Gives this frame an entry of its own for a global source, with just the settings that were
// passed. The source is read for its type and name and is not changed itself.
void FrameDetailScreen::_overrideGlobalSource(std::shared_ptr<ImageSource> source, std::optional<bool> enabled,
                                              std::optional<QString> timeHint, std::optional<SortMode> sortMode)
{
    if (!source)
        return;
    const FrameSourceConfig entry = overrideEntry(source->sourceType(), source->name(), enabled, timeHint, sortMode);
    _start(_changeFrame([entry](FrameConfig& frame) { frame = frame.withSourceConfig(entry); }));
    // Only an explicit false counts as disabled. When just a hint or a sort mode is given, enabled
    // is empty and the notice says customized.
    const bool disabled = enabled.has_value() && !*enabled;
    WindowNotice::show(
        this, Notice::success(source->name() + (disabled ? QStringLiteral(" disabled") : QStringLiteral(" customized"))
                                  + QStringLiteral(" for this frame"),
                              _seams.timings.overrideNoticeMs));
}

// Builds a change that starts from the entry as the record holds it when the change is applied,
// not as the card showed it. If the card shows an entry as enabled but the record has it disabled
// by now, a new time hint keeps it disabled. The shown copy supplies the id to look for, and is
// the starting point only when the record has no entry with that id.
FrameDetailScreen::FrameChange FrameDetailScreen::_sourceEntryChange(FrameSourceConfig shown,
                                                                     std::function<void(FrameSourceConfig&)> change)
{
    return [shown = std::move(shown), change = std::move(change)](FrameConfig& frame) {
        FrameSourceConfig entry = shown;
        for (const FrameSourceConfig& stored : frame.sourceConfigs) {
            if (stored.sourceId == shown.sourceId) {
                entry = stored;
                break;
            }
        }
        change(entry);
        frame = frame.withSourceConfig(entry);
    };
}

QCoro::Task<void> FrameDetailScreen::_updateSourceSortMode(FrameSourceConfig config, SortMode mode)
{
    // copyWith takes enabled, sort mode and time hint in this order, and an empty argument leaves
    // its field as it was.
    QCoro::Task<void> saving = _changeFrame(
        _sourceEntryChange(config, [mode](FrameSourceConfig& entry) { entry = entry.copyWith(std::nullopt, mode); }));
    co_await std::move(saving);
}

QCoro::Task<void> FrameDetailScreen::_updateSourceTimeHint(FrameSourceConfig config, QString hint)
{
    QCoro::Task<void> saving = _changeFrame(_sourceEntryChange(
        config, [hint](FrameSourceConfig& entry) { entry = entry.copyWith(std::nullopt, std::nullopt, hint); }));
    co_await std::move(saving);
}

QCoro::Task<void> FrameDetailScreen::_toggleSourceEnabled(FrameSourceConfig config)
{
    // The switch turns to the other side of what the card showed.
    const bool enabled = !config.enabled;
    // The change sets a value fixed beforehand and does not invert the stored one. A card that
    // showed the entry as enabled thus ends with it disabled, even if the record was disabled
    // already.
    QCoro::Task<void> saving = _changeFrame(
        _sourceEntryChange(config, [enabled](FrameSourceConfig& entry) { entry = entry.copyWith(enabled); }));
    co_await std::move(saving);
}

QCoro::Task<void> FrameDetailScreen::_removeSource(FrameSourceConfig config)
{
    // The id is all the removal needs, so it works whatever else in the entry has changed since
    // the card was drawn.
    const QString id = config.sourceId;
    QCoro::Task<void> saving = _changeFrame([id](FrameConfig& frame) { frame = frame.withoutSourceConfig(id); });
    co_await std::move(saving);
}

// Adds a folder to the shared list only; unlike _addSource it makes no entry for this frame. The
// folder source is created and registered on first use, and the list is saved before the refresh
// that reads the new folder's photos.
QCoro::Task<void> FrameDetailScreen::_addLocalFolderInline()
{
    QPointer<FrameDetailScreen> self(this);
    const std::optional<QString> folder = _seams.pickFolder ? _seams.pickFolder(this) : std::nullopt;
    if (!folder || folder->isEmpty())
        co_return;
    ImageSourceManager& manager = _services.imageSources();
    auto folders = manager.getSource<MultiFolderSource>();
    if (!folders) {
        folders = std::make_shared<MultiFolderSource>();
        manager.addSource(folders);
    }
    folders->addFolder(FolderConfig(*folder));
    QCoro::Task<> saving = manager.save();
    co_await std::move(saving);
    if (!self)
        co_return;
    _writeFoldersConfig();
    QCoro::Task<> refreshing = manager.refreshAllSources();
    co_await std::move(refreshing);
    // Refresh and watching concern the shared manager, so they are carried through even if the
    // screen has gone since the save; only the update of the library below needs the screen.
    manager.startFileWatching();
    if (self && isOpen())
        _updateLibraryFromManager();
}

// --- framing and editing ------------------------------------------------------------------------

bool FrameDetailScreen::_isFramedImageDisplaying(const QString& path) const
{
    return isFramedImageDisplaying(_frame.currentDisplayPath, path);
}

// Pins the photo through the server first and records the pin afterwards, so a refusal leaves the
// stored pin untouched. An outcome that waits is recorded like one that succeeded and differs only
// in what the user is told.
QCoro::Task<void> FrameDetailScreen::_frameImage(QString path)
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    setStatusMessage(QStringLiteral("Framing..."));
    QCoro::Task<FrameChangeSent> pinning = hold.serverHandle->pinOnFrame(_frame.id, path);
    const FrameChangeSent outcome = co_await std::move(pinning);
    // Only self is tested here, not isOpen: by now the server side has accepted the change, so a
    // screen that is closed but still exists goes on to record it. isOpen matters later, before a
    // notice is shown.
    if (!self)
        co_return;
    if (outcome.isRefused()) {
        setStatusMessage(QStringLiteral("✗ Failed: ") + outcome.reason);
        WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to frame: ") + outcome.reason));
        co_return;
    }
    // Waiting, the registry holds the pin the change sends once the server answers.
    setStatusMessage(outcome.waits() ? QStringLiteral("Framed here · waits for the remote photo server")
                                     : QStringLiteral("✓ Framed"));
    QCoro::Task<void> storing = _recordFrameChange([path](FrameConfig& frame) { frame.pinnedImagePath = path; });
    co_await std::move(storing);
    if (!self || !isOpen())
        co_return;
    if (outcome.waits())
        WindowNotice::show(this, Notice::caution(QStringLiteral("Framed on this computer · %1: Tavelo sends it once "
                                                                "it answers")
                                                     .arg(outcome.reason)));
    else
        WindowNotice::show(this, Notice::success(QStringLiteral("Framed - will show on next check-in")));
}

// The counterpart of _frameImage, with the same order and the same three outcomes: ask the server,
// stop on a refusal, then record the change whether it went through or waits.
QCoro::Task<void> FrameDetailScreen::_unframeImage()
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    setStatusMessage(QStringLiteral("Resuming rotation..."));
    QCoro::Task<FrameChangeSent> unpinning = hold.serverHandle->unpinOnFrame(_frame.id);
    const FrameChangeSent outcome = co_await std::move(unpinning);
    if (!self)
        co_return;
    if (outcome.isRefused()) {
        setStatusMessage(QStringLiteral("✗ Failed: ") + outcome.reason);
        WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to resume rotation: ") + outcome.reason));
        co_return;
    }
    setStatusMessage(outcome.waits() ? QStringLiteral("Unframed here · waits for the remote photo server")
                                     : QStringLiteral("✓ Rotation resumed"));
    // The pin is emptied, not set to an empty path, so that the comparisons with pinnedImagePath
    // match no photo.
    QCoro::Task<void> storing = _recordFrameChange([](FrameConfig& frame) { frame.pinnedImagePath.reset(); });
    co_await std::move(storing);
    if (!self || !isOpen())
        co_return;
    if (outcome.waits())
        WindowNotice::show(this, Notice::caution(QStringLiteral("Unframed on this computer · %1: Tavelo sends it once "
                                                                "it answers")
                                                     .arg(outcome.reason)));
    else
        WindowNotice::show(this, Notice::success(QStringLiteral("Rotation resumed")));
}

// In remote mode the photo takes the way of _handleRemoteImageTap, which works with the remote
// settings store. Otherwise the editor needs the source the photo came from: the first one whose
// type equals photo.source is taken, and without a match there is only a notice.
void FrameDetailScreen::_openImageEditor(const TaveloImageInfo& photo)
{
    if (_isRemoteMode()) {
        _handleRemoteImageTap(photo);
        return;
    }
    std::shared_ptr<ImageSource> source;
    for (const auto& candidate : _services.imageSources().sources()) {
        if (candidate->sourceType() == photo.source) {
            source = candidate;
            break;
        }
    }
    if (!source) {
        WindowNotice::show(this, Notice::failure(QStringLiteral("Could not find source for image")));
        return;
    }
    auto* editor = new ImageEditorScreen(_services, photo, source, _editorSavedHandler(photoServerPath(photo)), _frame,
                                         _frame.orientation == QLatin1String("landscape"));
    _pushEditor(editor);
}

// The editor may outlast this screen, hence the guarded pointer in the handler. path has to be the
// photo's server path, because that is what _thumbnailVersions is looked up by when a tile key is
// made.
std::function<void()> FrameDetailScreen::_editorSavedHandler(const QString& path)
{
    QPointer<FrameDetailScreen> self(this);
    return [self, path] {
        if (!self)
            return;
        // The tile asks for a fresh thumbnail under the next version's key.
        self->_thumbnailVersions[path] = self->_thumbnailVersions.value(path, 0) + 1;
        self->_redraw();
        self->_repaintPhotoGrids();
    };
}

void FrameDetailScreen::_pushEditor(QWidget* editor)
{
    // Inside a page stack the editor becomes its next page. Elsewhere it opens as a window, and
    // since nothing here keeps the pointer, WA_DeleteOnClose is what frees it when it closes.
    if (PageStack* stack = PageStack::of(this)) {
        stack->push(editor);
    } else {
        editor->setAttribute(Qt::WA_DeleteOnClose);
        editor->show();
    }
}

void FrameDetailScreen::_handleRemoteImageTap(const TaveloImageInfo& photo)
{
    // The settings store comes with the first remote load.
    if (!_remoteEnhancementStorage) {
        WindowNotice::show(this, Notice::failure(QStringLiteral("Remote server not connected")));
        return;
    }
    ImageEditorScreen::Options options;
    options.processingDefaults = &_services.defaultEnhancements();
    options.smartImportCacheFile = _services.smartImport().cacheFileLocation();
    // Over the server chosen now: the editor loads the full picture through it.
    auto source = std::make_shared<RemoteImageSourceWrapper>(_services.serverHandle()->bound());
    auto* editor = new ImageEditorScreen(
        photo, source, EditorSettingsStore(*_remoteEnhancementStorage), _editorSavedHandler(photoServerPath(photo)),
        ImageEditorScreen::frameOf(_services, _frame), _frame.orientation == QLatin1String("landscape"),
        _services.panelProcessing(), options);
    _pushEditor(editor);
}

// --- sending one photo to a standalone frame ---------------------------------------------

QCoro::Task<void> FrameDetailScreen::_selectLibraryImage(TaveloImageInfo photo)
{
    // One send at a time: a tap during a running send is dropped. From here the photo is loaded,
    // processed with its settings, given a preview and uploaded, and access to the frame is
    // checked both before this work and right before the upload.
    if (_isTransferring)
        co_return;
    QPointer<FrameDetailScreen> self(this);
    // Another frame's access point would take the photo as its own.
    if (_connectedToOtherFrame()) {
        _refuseOnReading(FrameAct::send, QStringLiteral("Photo"));
        co_return;
    }
    auto hold = _services.hold();
    // Never read again; it is held for its lifetime, which lasts until the coroutine ends by
    // whichever way.
    const auto busy = _holdProgress();
    // A copy, because the waits after a send still read these times when the screen, and _seams
    // with it, may already be gone.
    const Timings timings = _seams.timings;
    const bool landscape = _frame.orientation == QLatin1String("landscape");
    // Captures this, so it may be called only after self has been tested since the last wait. An
    // empty status moves the bar and keeps the text, as the call with 0.9 after the upload does.
    const auto progress = [this](const QString& status, double value) {
        _transferProgress = value;
        if (!status.isEmpty())
            _statusMessage = status;
        _redraw();
    };
    // These are set before the first progress call, whose redraw then already outlines the photo's
    // tile and shows the progress bar.
    _selectedLibraryImage = photo;
    _transferringImage = photo;
    _isTransferring = true;
    progress(QStringLiteral("Detecting display..."), 0.05);
    // Resumed once however the send ends, also when the screen goes meanwhile.
    PollingPause detector(hold.detector);
    // Set in the try block and read after the catch block, where a time-out is handled apart from
    // the other errors: it has its own message, and its own waits before polling resumes and the
    // text goes.
    bool timedOut = false;
    try {
        progress(QStringLiteral("Loading..."), 0.1);
        QCoro::Task<LoadedPhoto> loading = loadLibraryPhoto(photo, _services.imageSources());
        LoadedPhoto loaded = co_await std::move(loading);
        if (!self)
            co_return;
        _selectedImagePath = loaded.keyText;
        _selectedImageBytes = loaded.bytes;

        progress(QStringLiteral("Processing for e-ink display..."), 0.3);
        // The photo's own folder's settings, once that folder's file has been read.
        QCoro::Task<std::shared_ptr<EnhancementStorageService>> reading = hold.settings->readStoreFor(photo);
        const std::shared_ptr<EnhancementStorageService> store = co_await std::move(reading);
        if (!self)
            co_return;
        // No store counts as no custom settings, both here and in the test handed to
        // libraryProcessingArguments below.
        const ImageEnhancementSettings settings =
            store ? store->getSettings(photo.source, photo.id) : ImageEnhancementSettings{};
        // Decides between the AI copy and the photo as loaded. Each of the two flags has to imply
        // that aiEnhancedPath holds a value, because the log lines dereference it without another
        // test.
        const ProcessingInput input = processingInput(loaded.bytes, settings);
        if (input.usingAiCopy)
            logTransfer(QStringLiteral("✨ Using AI enhanced image: %1").arg(*settings.aiEnhancedPath));
        else if (input.aiCopyMissing)
            logTransfer(QStringLiteral("⚠️ AI enhanced file missing: %1").arg(*settings.aiEnhancedPath));
        else
            logTransfer(QStringLiteral("No AI enhanced version (isAiEnhanced=%1)")
                            .arg(settings.isAiEnhanced ? "true" : "false"));
        const std::optional<EnhancementProcessingArguments> arguments =
            libraryProcessingArguments(settings, store && store->hasCustomSettings(photo.source, photo.id), landscape,
                                       _services.defaultEnhancements().current(), input.usingAiCopy);
        if (arguments)
            logTransfer(QStringLiteral("Using custom settings: sat=%1, con=%2, sha=%3")
                            .arg(arguments->saturation)
                            .arg(arguments->contrast)
                            .arg(arguments->sharpness));
        else
            logTransfer(QStringLiteral("Using shared defaults: sat=1.1, con=1.1, sha=0.05"));
        QCoro::Task<QByteArray> processing = processLibraryPhoto(input.bytes, landscape, arguments);
        QByteArray panel = co_await std::move(processing);
        if (!self)
            co_return;

        progress(QStringLiteral("Sending..."), 0.6);
        // The preview is made from the photo as loaded, not from the bytes chosen for processing.
        // It is optional: without one the upload still goes ahead.
        QCoro::Task<std::optional<QString>> previewing = thumbnailBase64(loaded.bytes);
        const std::optional<QString> preview = co_await std::move(previewing);
        if (!self)
            co_return;
        logTransfer(QStringLiteral("Thumbnail generated: %1 chars")
                        .arg(preview ? QString::number(preview->size()) : QStringLiteral("null")));
        // The time of sending in milliseconds serves as the image's id. The same id goes with the
        // upload and to _trackSyncedImage, so both speak of the same picture.
        const QString imageId = QString::number(_services.clock().now().toMSecsSinceEpoch());
        if (preview)
            logTransfer(QStringLiteral("Sending thumbnail in X-Thumbnail header for %1").arg(imageId));
        else
            logTransfer(QStringLiteral("⚠️ No thumbnail to send for %1").arg(imageId));
        // Asked again right before the upload: preparing the photo took a while.
        QCoro::Task<FramePass> opening = _openFrame(FrameAct::send, QStringLiteral("Photo"));
        const FramePass pass = co_await std::move(opening);
        if (!self)
            co_return;
        // Thrown so that a refusal ends like the other failures, in the catch block that resets
        // the transfer, resumes polling and shows the reason.
        if (!pass.mayGo())
            throw std::runtime_error(pass.refusal.toStdString());
        // A shared pointer of the coroutine's own keeps the client alive while the upload waits.
        const std::shared_ptr<FrameApClient> client = pass.client;
        QCoro::Task<ApAnswer> uploading = client->uploadPanel(
            PanelUpload{imageId, std::move(panel), landscape ? QStringLiteral("landscape") : QStringLiteral("portrait"),
                        preview},
            timings.sendTimeoutMs);
        const ApAnswer answer = co_await std::move(uploading);
        if (!self)
            co_return;
        progress(QString(), 0.9);
        // The time-out is tested before the status because it has to set the flag that the catch
        // block reads. After that, status 0 is reported with the client's own error text, and
        // anything other than 200 is a failure: 404 gives "Upload failed: 404", and 204 would fail
        // too.
        if (answer.timedOut) {
            timedOut = true;
            throw std::runtime_error("timed out");
        }
        if (answer.status == 0)
            throw std::runtime_error(answer.error.toStdString());
        if (answer.status != 200)
            throw std::runtime_error(QStringLiteral("Upload failed: %1").arg(answer.status).toStdString());
        _selectedLibraryImage = photo;
        QCoro::Task<void> tracking = _trackSyncedImage(imageId);
        co_await std::move(tracking);
        if (!self)
            co_return;
        progress(QStringLiteral("✓ Sent!"), 1.0);
        _statusClearTimer.start(_seams.timings.statusClearMs);
        // Polling rests for this first wait, then resumes while the message stays for a second
        // one. Both steps use only locals, so they also run when the screen has gone; self is
        // tested before the members are cleared.
        QCoro::Task<void> waiting = sleepMs(timings.resumeAfterSentMs);
        co_await std::move(waiting);
        detector.resume();
        QCoro::Task<void> settling = sleepMs(timings.clearAfterSentMs);
        co_await std::move(settling);
        if (!self || !isOpen())
            co_return;
        _statusMessage.clear();
        _selectedLibraryImage.reset();
        _selectedImagePath.clear();
        _selectedImageBytes.clear();
        _transferringImage.reset();
        _isTransferring = false;
        _redraw();
        co_return;
    } catch (const std::exception& e) {
        // With the screen gone only the polling is set going again, since progress and the members
        // below would touch a destroyed object.
        if (!self) {
            detector.resume();
            co_return;
        }
        // Cleared before progress is called, because its redraw is what takes the outline and the
        // bar away.
        _transferringImage.reset();
        _isTransferring = false;
        if (timedOut) {
            progress(QStringLiteral("✓ Sent! Frame is still rendering..."), 1.0);
        } else {
            detector.resume();
            // Progress stays where the send stopped: a refusal right before the upload leaves it
            // at 0.6, a bad status at 0.9.
            progress(QStringLiteral("✗ ") + what(e), _transferProgress);
        }
    }
    // After a time-out the frame is still drawing: polling waits for it.
    if (timedOut) {
        // This wait stands outside the catch block because a handler cannot contain co_await. It
        // needs no test of self, as it uses only the copied times and the local detector.
        QCoro::Task<void> waiting = sleepMs(timings.resumeAfterTimeoutMs);
        co_await std::move(waiting);
        detector.resume();
    }
    // A failed send has resumed polling already, so for it this wait only keeps the message
    // readable for a while before it is cleared.
    QCoro::Task<void> lingering = sleepMs(timedOut ? timings.clearAfterTimeoutMs : timings.clearAfterFailureMs);
    co_await std::move(lingering);
    if (self && isOpen()) {
        _statusMessage.clear();
        _redraw();
    }
}

// Makes a file from disk the selected image. A cancelled choice changes nothing, and a file that
// cannot be opened shows its error and keeps the earlier selection, because path and bytes are
// replaced only after the file is open.
QCoro::Task<void> FrameDetailScreen::_pickImage()
{
    const std::optional<QString> path = _seams.pickImageFile ? _seams.pickImageFile(this) : std::nullopt;
    if (!path)
        co_return;
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly)) {
        setStatusMessage(QStringLiteral("✗ ") + file.errorString());
        co_return;
    }
    _selectedImagePath = *path;
    _selectedImageBytes = file.readAll();
    setStatusMessage(QStringLiteral("Image selected: ") + QFileInfo(*path).fileName());
}

} // namespace tavelo
