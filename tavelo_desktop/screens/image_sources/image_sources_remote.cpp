// The Photos page in remote mode: loading the server's sources, library and
// smart albums, choosing what the library shows, adding and removing server
// folders, attaching an album to a frame, and the library's photo actions
// (approve, reject with similar photos, bursts, the editor).

#include "tavelo_desktop/logic/remote_library.h"
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"
#include "tavelo_desktop/screens/image_sources/remote_library_dialogs.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/remote_thumbnail_loader.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QDateTime>
#include <QPointer>

#include <exception>

namespace tavelo {

namespace {

namespace rl = remote_library;

void log(const QString& message) { logLine(QStringLiteral("ImageSources"), message); }

// The items of a JSON list, each kept only when it is an object.
Json objectsOf(const Json& list)
{
    // Starts as an empty array, so a value that is not a list still gives callers something they
    // can iterate and test with empty(). For example, [{"id":"a"}, null, 7] becomes [{"id":"a"}],
    // and the order of the kept items is unchanged.
    Json objects = Json::array();
    if (list.is_array()) {
        for (const Json& item : list)
            if (item.is_object())
                objects.push_back(item);
    }
    return objects;
}

} // namespace

// --- loading ---------------------------------------------------------------------

QCoro::Task<> ImageSourcesScreen::_loadRemoteSources()
{
    // The order here is sources, then the photos of the current selection, then smart albums, then
    // any smart import state. While the provider is still connecting, nothing on the page is
    // touched.
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || _disposed || _reach() == ServerReach::connecting)
        co_return;
    // Remote mode on the in-process stand-in: the remote server was not
    // reached, and the stand-in's sources are not its library.
    if (_reach() == ServerReach::fallback) {
        // The provider's own connection error is preferred, then the handle's away reason, then an
        // empty text. Both loading flags are lowered here because this path returns before the
        // code at the end that would otherwise do it.
        _remoteError = _services.provider->connectionError().value_or(server->awayReason().value_or(QString()));
        _remoteSources.clear();
        _remoteImages.clear();
        _isLoadingRemoteSources = false;
        _isLoadingRemoteImages = false;
        rebuild();
        co_return;
    }
    // The page can be destroyed while a coroutine is suspended. After each co_await, `self` has to
    // be tested before `_disposed` or any other member, because reading a member of a deleted page
    // is undefined behaviour.
    QPointer<ImageSourcesScreen> self(this);
    // Over the server chosen now: it follows that server across a loss and its return.
    if (!_remoteStorage || _remoteStorage->isSwitched())
        _remoteStorage = std::make_shared<RemoteEnhancementStorageService>(server->bound());
    _isLoadingRemoteSources = true;
    _remoteError.reset();
    rebuild();
    try {
        QCoro::Task<QList<ImageSourceConfig>> asking = server->getSources();
        QList<ImageSourceConfig> sources = co_await std::move(asking);
        if (!self || _disposed)
            co_return;
        _remoteSources = std::move(sources);
        rebuild();
        // A selected source that is missing from the new list is dropped before the photos are
        // loaded, so _reloadRemoteView() falls back to the whole library instead of asking for a
        // folder the server no longer lists.
        if (_selectedRemoteSourceId) {
            const QString selected = *_selectedRemoteSourceId;
            if (std::none_of(_remoteSources.cbegin(), _remoteSources.cend(),
                             [&](const ImageSourceConfig& source) { return source.id == selected; }))
                _selectedRemoteSourceId.reset();
        }
        // Follows the selection as it stands after the check above. The photo and album loaders
        // catch failed requests themselves, so a failure there does not reach the catch below and
        // does not clear the source list.
        QCoro::Task<> images = _reloadRemoteView();
        co_await std::move(images);
        if (!self || _disposed)
            co_return;
        QCoro::Task<> albums = _loadSmartAlbums();
        co_await std::move(albums);
        if (!self || _disposed)
            co_return;
        // An album the server no longer has is not left highlighted over other photos.
        if (_selectedSmartAlbum && !rl::isReviewView(*_selectedSmartAlbum)) {
            const QString selected = *_selectedSmartAlbum;
            // This needs the list that _loadSmartAlbums() has just filled in, so it cannot move
            // ahead of that call. A list that was never set counts as not containing the album.
            // Review views are left out of the check because they are chosen by their own ids.
            const bool listed = _smartAlbums
                                && std::any_of(_smartAlbums->begin(), _smartAlbums->end(),
                                               [&](const Json& album) { return jsonQString(album, "id") == selected; });
            if (!listed) {
                // nullopt selects the whole library: it clears both selections and loads the
                // photos again, so the highlight and the grid change together.
                QCoro::Task<> whole = _selectSmartAlbum(std::nullopt);
                co_await std::move(whole);
                if (!self || _disposed)
                    co_return;
            }
        }
        QCoro::Task<> restoring = _checkAndRestoreSmartImportState();
        co_await std::move(restoring);
    } catch (const std::exception& error) {
        if (!self || _disposed)
            co_return;
        _remoteError = failureText(error);
        _remoteSources.clear();
        rebuild();
    }
    if (!self || _disposed)
        co_return;
    // Reached after success and after a handled failure alike, so the loading state ends in both
    // cases. The early returns above leave it alone because by then the page is gone or disposed.
    _isLoadingRemoteSources = false;
    rebuild();
}

QCoro::Task<> ImageSourcesScreen::_retryRemote()
{
    // There are two ways to retry. With no connection error the server is there and only the load
    // is repeated; with one, the provider has to connect again first.
    if (!_services.provider || _disposed)
        co_return;
    if (!_services.provider->connectionError()) {
        // Dropping the storage makes _loadRemoteSources() build a new one over the server chosen
        // now, instead of keeping one that has not been marked as switched.
        _remoteStorage.reset();
        QCoro::Task<> loading = _loadRemoteSources();
        co_await std::move(loading);
        co_return;
    }
    // Connecting again tells the page (through the provider's listener),
    // which then loads from the server it reached or shows the failure again.
    QPointer<ImageSourcesScreen> self(this);
    _remoteStorage.reset();
    // Raised by hand because reconnect() is not one of the page's loaders: without it the page
    // would show no activity while the connection is being made.
    _isLoadingRemoteImages = true;
    rebuild();
    QCoro::Task<> connecting = _services.provider->reconnect();
    co_await std::move(connecting);
    if (!self || _disposed)
        co_return;
    _isLoadingRemoteImages = false;
    rebuild();
}

QCoro::Task<> ImageSourcesScreen::_loadRemoteImages(std::optional<QString> sourceId)
{
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || _disposed)
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    // _loadRemoteImages() and _selectSmartAlbum() share this counter, so the latest request of
    // either kind wins. If a folder load takes run 7 and an album load then takes run 8, the
    // folder's answer finds 7 != 8 and is dropped. It also leaves the loading flag up, for run 8
    // to lower.
    const quint64 run = ++_remoteViewLoad;
    _isLoadingRemoteImages = true;
    _remoteError.reset();
    rebuild();
    try {
        QCoro::Task<QList<TaveloImageInfo>> asking = server->getImages(sourceId);
        QList<TaveloImageInfo> images = co_await std::move(asking);
        if (!self || _disposed || run != _remoteViewLoad)
            co_return; // another view was asked for meanwhile: its answer fills the grid
        // The _shown… fields say what _remoteImages holds, while the _selected… fields say what
        // was asked for, and the two differ while a load is under way. They must change together
        // with the photos, because _selectSmartAlbum() goes back to the _shown… values when an
        // album cannot be loaded.
        _remoteImages = std::move(images);
        _shownSmartAlbum.reset();
        _shownRemoteSourceId = sourceId;
        rebuild();
    } catch (const std::exception& error) {
        if (!self || _disposed || run != _remoteViewLoad)
            co_return;
        _remoteError = failureText(error);
        // A failed source load empties the grid and still records the requested source as shown,
        // so the selection and the empty grid agree. This differs from a failed album load, which
        // keeps the previous photos.
        _remoteImages.clear();
        _shownSmartAlbum.reset();
        _shownRemoteSourceId = sourceId;
        rebuild();
    }
    _isLoadingRemoteImages = false;
    // Set after a failure too: it marks that a listing attempt has finished, not that photos
    // arrived.
    _remoteListed = true;
    rebuild();
}

QCoro::Task<> ImageSourcesScreen::_reloadRemoteView()
{
    // The album goes first. The select methods clear one selection when they set the other, so at
    // most one is normally set; with neither, the source id is nullopt and no source filter is
    // passed to the server.
    if (_selectedSmartAlbum) {
        QCoro::Task<> album = _selectSmartAlbum(_selectedSmartAlbum);
        co_await std::move(album);
        co_return;
    }
    QCoro::Task<> loading = _loadRemoteImages(_selectedRemoteSourceId);
    co_await std::move(loading);
}

QCoro::Task<> ImageSourcesScreen::_loadSmartAlbums()
{
    // Only a remote server keeps smart albums the page lists.
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || !server->isRemote() || _disposed)
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    ImageSourceManager* manager = &_sourceManager;
    // A cached answer is used without asking the server. Code that changes what the albums contain
    // therefore has to call invalidateSmartAlbumCache() before coming here, or the old counts stay
    // on screen.
    if (std::optional<Json> cached = manager->getCachedSmartAlbums()) {
        _applySmartAlbums(*cached);
        rebuild();
        co_return;
    }
    _isLoadingSmartAlbums = true;
    rebuild();
    try {
        QCoro::Task<Json> asking = server->getSmartAlbumsWithCounts();
        const Json answer = co_await std::move(asking);
        if (!self) // the manager is the page's to reach only while the page is there
            co_return;
        // The answer is cached even when the page was disposed during the wait, as long as the
        // object still exists. Only applying it to the page is skipped.
        manager->cacheSmartAlbums(answer);
        if (!_disposed)
            _applySmartAlbums(answer);
    } catch (const std::exception& error) {
        log(QStringLiteral("Failed to load smart albums: ") + failureText(error));
        if (!self)
            co_return;
        // After a failure the list is empty rather than null, and the counts drop to zero, so
        // figures from an earlier load are not left next to an empty list.
        _smartAlbums = std::make_unique<Json>(Json::array());
        _filteredCount = 0;
        _rejectedCount = 0;
    }
    if (!self || _disposed)
        co_return;
    _isLoadingSmartAlbums = false;
    rebuild();
}

// Takes both fresh and cached answers and replaces the albums and the two counts as a set. An
// answer of an unexpected shape gives an empty list and zeros instead of throwing.
void ImageSourcesScreen::_applySmartAlbums(const Json& answer)
{
    Json albums = Json::array();
    if (answer.is_object() && answer.contains("albums"))
        albums = objectsOf(answer["albums"]);
    _smartAlbums = std::make_unique<Json>(std::move(albums));
    // Reads through double so that whole and fractional JSON numbers are both accepted, and the
    // cast cuts off any fraction: 12 and 12.0 both give 12. A missing key or a value that is not a
    // number, such as "12" in quotes, gives 0.
    const auto count = [&](const char* key) {
        if (!answer.is_object() || !answer.contains(key) || !answer[key].is_number())
            return 0;
        return static_cast<int>(answer[key].get<double>());
    };
    _filteredCount = count("filtered_count");
    _rejectedCount = count("rejected_count");
}

// --- choosing what the library shows ---------------------------------------------------

QCoro::Task<> ImageSourcesScreen::_selectRemoteSource(std::optional<QString> sourceId)
{
    // A source and an album exclude each other, so choosing one clears the other before the
    // rebuild. Otherwise both could be highlighted, and _reloadRemoteView() would pick the album.
    _selectedRemoteSourceId = sourceId;
    _selectedSmartAlbum.reset();
    rebuild();
    QCoro::Task<> loading = _loadRemoteImages(sourceId);
    co_await std::move(loading);
}

QCoro::Task<> ImageSourcesScreen::_selectSmartAlbum(std::optional<QString> albumId)
{
    if (_disposed)
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    // The selection changes before the server is asked, so the click shows at once. The paths
    // below that cannot load the album put it back.
    _selectedSmartAlbum = albumId;
    _selectedRemoteSourceId.reset();
    rebuild();
    // nullopt means the whole library. With the source cleared as well, this is a plain
    // _loadRemoteImages() with no source, which takes its own run number.
    if (!albumId) {
        QCoro::Task<> loading = _loadRemoteImages();
        co_await std::move(loading);
        co_return;
    }
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || !server->isRemote() || !server->isReached()) {
        // The library keeps its photos, and the selection what they are of.
        _selectedSmartAlbum = _shownSmartAlbum;
        _selectedRemoteSourceId = _shownRemoteSourceId;
        rebuild();
        co_return;
    }
    ImageSourceManager* manager = &_sourceManager;
    // Taken from the same counter as _loadRemoteImages(), so an album request also makes a folder
    // request still under way out of date, and the other way round.
    const quint64 run = ++_remoteViewLoad;
    _isLoadingRemoteImages = true;
    rebuild();
    try {
        QList<TaveloImageInfo> photos;
        // Ordinary albums go through the manager's cache. Review views are asked for afresh on
        // each selection: getRejectedImages() gives one answer, and reviewPhotos() takes from it
        // the photos for the requested view id.
        if (!rl::isReviewView(*albumId)) {
            std::optional<Json> items = manager->getCachedSmartAlbumImages(*albumId);
            if (!items) {
                QCoro::Task<Json> asking = server->getSmartAlbumImages(*albumId);
                items = co_await std::move(asking);
                if (!self)
                    co_return;
                // This comes before the run check, so an answer that arrives after the user has
                // moved on is still cached and can serve the next visit to that album.
                manager->cacheSmartAlbumImages(*albumId, *items);
            }
            photos = rl::albumPhotos(*items, QDateTime::currentDateTime());
        } else {
            QCoro::Task<Json> asking = server->getRejectedImages();
            const Json answer = co_await std::move(asking);
            if (!self)
                co_return;
            photos = rl::reviewPhotos(answer, *albumId, QDateTime::currentDateTime());
        }
        if (!self || _disposed || run != _remoteViewLoad)
            co_return; // another view was asked for meanwhile: its answer fills the grid
        // The grid and the record of what it shows are updated without a suspension in between, so
        // no other coroutine on this thread can see new photos under the old label.
        _remoteImages = std::move(photos);
        _shownSmartAlbum = albumId;
        _shownRemoteSourceId.reset();
        _remoteListed = true;
        rebuild();
    } catch (const std::exception& error) {
        log(QStringLiteral("Failed to load smart album images: ") + failureText(error));
        if (!self || _disposed || run != _remoteViewLoad)
            co_return;
        // The grid keeps its photos: the selection goes back to what they are of, and the user is told.
        _selectedSmartAlbum = _shownSmartAlbum;
        _selectedRemoteSourceId = _shownRemoteSourceId;
        WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to load the album: ") + failureText(error)));
    }
    if (!self || _disposed)
        co_return;
    // Only the current run gets here after a server answer, since overtaken runs have already
    // returned. Lowering the flag therefore cannot hide a newer load's progress.
    _isLoadingRemoteImages = false;
    rebuild();
}

// --- server folders ------------------------------------------------------------------

QCoro::Task<> ImageSourcesScreen::_addRemoteFolder()
{
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || _disposed)
        co_return;
    // The remote server is not reached: the in-process stand-in has no folders of it to browse.
    if (const std::optional<QString> away = server->awayReason()) {
        const QString why = _services.provider->connectionError().value_or(*away);
        WindowNotice::show(this, Notice::failure(QStringLiteral("Can't reach your server: ") + why));
        co_return;
    }
    QPointer<ImageSourcesScreen> self(this);
    // Adding is handed over as a callback, so the folder dialog can run it and deal with its
    // errors while still open. A lambda coroutine reads its captures from the lambda object, so
    // onAdd has to outlive each task it starts; here it lives in this coroutine's frame.
    const Seams::AddFolder onAdd = [self](QString path, QString displayName) -> QCoro::Task<> {
        if (!self)
            co_return;
        QCoro::Task<> adding = self->_onAddRemoteFolder(path, displayName);
        co_await std::move(adding);
    };
    bool added = false;
    // With this seam the dialog does the adding through onAdd and reports whether a folder went
    // in. Without it the picker only returns a path, and the adding and its error notice are
    // handled below.
    if (_seams.addServerFolder) {
        QCoro::Task<bool> browsing = _seams.addServerFolder(this, server, onAdd);
        added = co_await std::move(browsing);
    } else {
        // The select-only browser: the folder goes in under its own name.
        QCoro::Task<std::optional<QString>> picking = _seams.pickServerFolder(this, server);
        const std::optional<QString> path = co_await std::move(picking);
        if (!self || !path)
            co_return;
        try {
            // The empty display name tells rl::folderSource() that the user gave none.
            QCoro::Task<> adding = onAdd(*path, QString());
            co_await std::move(adding);
            added = true;
        } catch (const std::exception& error) {
            if (self && !_disposed)
                WindowNotice::show(this,
                                   Notice::failure(QStringLiteral("Failed to add folder: ") + failureText(error)));
        }
    }
    if (!self || _disposed || !added)
        co_return;
    QCoro::Task<> loading = _reloadRemoteView();
    co_await std::move(loading);
}

// Throws when there is no server or the server refuses the folder, because the caller decides how
// to show that. The reload afterwards reports a failed source request through _remoteError
// instead, so that does not look like a failed add.
QCoro::Task<> ImageSourcesScreen::_onAddRemoteFolder(QString path, QString displayName)
{
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server)
        throw ServerError(QStringLiteral("Remote server not connected"));
    QPointer<ImageSourcesScreen> self(this);
    // Spaces around the typed name are removed: "  Trips " is sent as "Trips", and a name made
    // only of spaces becomes empty, the same as no name.
    QCoro::Task<> adding = server->addSource(rl::folderSource(path, displayName.trimmed()));
    co_await std::move(adding);
    if (!self || _disposed)
        co_return;
    QCoro::Task<> loading = _loadRemoteSources();
    co_await std::move(loading);
}

QCoro::Task<> ImageSourcesScreen::_removeRemoteSource(QString sourceId)
{
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || _disposed)
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    try {
        QCoro::Task<> removing = server->removeSource(sourceId);
        co_await std::move(removing);
        if (!self || _disposed)
            co_return;
        // The full reload also clears the selection if it was the removed source, and then fetches
        // the photos that match what is left selected.
        QCoro::Task<> loading = _loadRemoteSources();
        co_await std::move(loading);
    } catch (const std::exception& error) {
        if (!self || _disposed)
            co_return;
        _remoteError = failureText(error);
        rebuild();
    }
}

// --- an album on a frame ---------------------------------------------------------------

QCoro::Task<> ImageSourcesScreen::_addSmartAlbumToFrame(Json album)
{
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || _disposed)
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    // The album's fields are read before the first wait. The label sent to the frame is built from
    // the emoji and name, while the notices use the name alone, or "Smart Album" when it is
    // missing.
    const QString albumId = jsonQString(album, "id");
    const QString name = jsonQString(album, "name", QStringLiteral("Smart Album"));
    const std::optional<std::string> emojiText = jsonOptString(album, "emoji");
    const std::optional<QString> emoji =
        emojiText ? std::optional<QString>(QString::fromStdString(*emojiText)) : std::nullopt;
    try {
        // The server's frames; while it is away, those it listed last.
        QList<FrameConfig> frames;
        // Read once and kept, because it decides both where the frames come from and which message
        // an empty list gets: unknown frames while the server is away, or no registered frames
        // when it answered.
        const std::optional<QString> away = server->awayReason();
        if (!away) {
            QCoro::Task<QList<FrameConfig>> asking = server->getFrames();
            frames = co_await std::move(asking);
            if (!self || _disposed)
                co_return;
        } else {
            frames = server->lastKnownFrames();
        }
        if (frames.isEmpty()) {
            WindowNotice::show(this, away ? Notice::failure(*away + QStringLiteral(": its frames are not known yet"))
                                          : Notice::caution(QStringLiteral("No frames registered yet")));
            co_return;
        }
        QCoro::Task<std::optional<QString>> choosing = FrameChoiceDialog::ask(this, name, frames);
        const std::optional<QString> frameId = co_await std::move(choosing);
        // No frame id means the dialog was closed without a choice, so the method ends without a
        // notice.
        if (!self || _disposed || !frameId)
            co_return;
        const QString label = rl::albumLabel(emoji, name);
        QCoro::Task<FrameChangeSent> adding =
            server->addSourceToFrame(*frameId, FrameSourceConfig::smartAlbum(albumId, label, emoji));
        const FrameChangeSent outcome = co_await std::move(adding);
        if (!self || _disposed)
            co_return;
        // There are three outcomes: sent now, kept to be sent when the server or frame answers
        // again, or refused. The middle one is shown as a caution because the album is not on the
        // frame yet.
        if (outcome.isSent()) {
            WindowNotice::show(this, Notice::success(QStringLiteral("Added \"%1\" to frame").arg(name)));
        } else if (outcome.waits()) {
            WindowNotice::show(this, Notice::caution(QStringLiteral("\"%1\" waits to be added to the frame · %2: "
                                                                    "Tavelo sends it once it answers")
                                                         .arg(name, outcome.reason)));
        } else {
            log(QStringLiteral("Failed to add smart album to frame: ") + outcome.reason);
            WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to add to frame: ") + outcome.reason));
        }
    } catch (const std::exception& error) {
        log(QStringLiteral("Failed to add smart album to frame: ") + failureText(error));
        if (self && !_disposed)
            WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to add to frame: ") + failureText(error)));
    }
}

// --- the library's photos ---------------------------------------------------------------

void ImageSourcesScreen::_setHoveredImage(std::optional<TaveloImageInfo> image)
{
    if (_disposed)
        return;
    // Photos are compared by id. Moving within the same tile, or from nothing to nothing, changes
    // nothing, which spares a library rebuild for each repeated hover event.
    const bool same = (!image && !_hoveredImage) || (image && _hoveredImage && image->id == _hoveredImage->id);
    if (same)
        return;
    _hoveredImage = std::move(image);
    rebuildRemoteLibrary();
}

void ImageSourcesScreen::_handleRemoteImageTap(const TaveloImageInfo& tapped)
{
    const TaveloImageInfo image = tapped; // the rebuild may replace what `tapped` refers to
    _lastTappedImage = image;
    rebuild();
    // A burst opens its group first, and the editor is reached from there by tapping one of its
    // photos. A single photo goes straight to the editor.
    if (rl::isBurst(image))
        startGuarded(_showGroupImages(image));
    else
        _openRemoteImageEditor(image);
}

void ImageSourcesScreen::_openRemoteImageEditor(const TaveloImageInfo& image)
{
    // Bound to the server chosen now: the editor outlives the page's view of it.
    const std::shared_ptr<ServerHandle> server = _remoteServer() ? _remoteServer()->bound() : nullptr;
    // The seam may be unset, in which case no source is made and the check below shows the notice
    // instead of opening an editor that could not load the photo.
    std::shared_ptr<ImageSource> source =
        server && _seams.makeRemoteImageSource ? _seams.makeRemoteImageSource(server) : nullptr;
    if (!server || !_remoteStorage || !source) {
        WindowNotice::show(this, Notice::failure(QStringLiteral("Remote server not connected")));
        return;
    }
    QPointer<ImageSourcesScreen> self(this);
    ImageSourceManager* manager = &_sourceManager;
    ImageEditorRequest request;
    request.image = image;
    request.source = std::move(source);
    request.remoteStorage = _remoteStorage;
    request.isLandscape = _previewOrientation == QStringLiteral("landscape");
    // Two caches use different keys: the manager's thumbnails go by photo id, the page's loader by
    // "remote:" plus the path. A path of trips/sea.jpg is forgotten there as remote:trips/sea.jpg.
    // Both are copied here so the callback does not depend on the image reference.
    const QString path = remoteImagePath(image).value_or(QString());
    const QString id = image.id;
    request.onSaved = [self, manager, path, id] {
        // The saved settings change the server's thumbnail: the tile asks for it again.
        manager->removeThumbnail(id);
        if (self && !self->_disposed) {
            self->_thumbnails->forget(QStringLiteral("remote:") + path);
            self->rebuild();
        }
    };
    emit editorRequested(request);
}

void ImageSourcesScreen::_reloadAfterBurstChange()
{
    if (_disposed)
        return;
    // What is selected comes back: the album, else the source chip's photos, else all.
    startGuarded(_reloadRemoteView());
}

QCoro::Task<> ImageSourcesScreen::_showGroupImages(TaveloImageInfo image)
{
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    // The burst id is checked here, which is what allows the plain dereferences of
    // image.burstGroupId further down.
    if (!server || !server->isRemote() || !image.burstGroupId)
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    Json alternates = Json::array();
    try {
        QCoro::Task<Json> asking = server->getBurstAlternates(*image.burstGroupId);
        const Json answer = co_await std::move(asking);
        if (answer.is_object() && answer.contains("alternates"))
            alternates = objectsOf(answer["alternates"]);
    } catch (const std::exception& error) {
        log(QStringLiteral("Failed to load group images: ") + failureText(error));
        co_return;
    }
    if (!self || _disposed || alternates.empty() || !_seams.showBurstGroup)
        co_return;

    BurstGroupRequest request;
    request.groupId = *image.burstGroupId;
    request.alternates = alternates;
    request.server = server;
    const QString tappedSource = image.source;
    // The group view reports only a path, so the tapped photo is looked up in a copied list and a
    // photo record is made from it, with the path as its id and the source of the originally
    // tapped tile. With no name, trips/sea.jpg is described as "sea.jpg". An unlisted path does
    // nothing.
    request.onImageTap = [self, alternates, tappedSource](const QString& path) {
        if (!self)
            return;
        for (const Json& alternate : alternates) {
            if (jsonQString(alternate, "path") != path)
                continue;
            TaveloImageInfo photo;
            photo.id = path;
            photo.source = tappedSource;
            photo.localPath = path;
            photo.thumbnailUrl = path;
            const QString name = jsonQString(alternate, "name");
            photo.description = name.isEmpty() ? path.section(QLatin1Char('/'), -1) : name;
            self->_openRemoteImageEditor(photo);
            return;
        }
    };
    // A new primary photo reloads the grid only when an album is selected. Ungrouping, rejecting
    // and merging reload whichever view is selected.
    request.onPrimaryChanged = [self] {
        if (self && self->_selectedSmartAlbum)
            startGuarded(self->_selectSmartAlbum(self->_selectedSmartAlbum));
    };
    request.onUngrouped = [self] {
        if (self)
            self->_reloadAfterBurstChange();
    };
    request.onRejected = request.onUngrouped;
    request.onMerged = request.onUngrouped;
    QCoro::Task<> showing = _seams.showBurstGroup(this, std::move(request));
    co_await std::move(showing);
}

QCoro::Task<> ImageSourcesScreen::_approveImage(TaveloImageInfo image)
{
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || !server->isRemote())
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    try {
        // The server knows the photo by its path.
        QCoro::Task<> approving = server->approveImage(remoteImagePath(image).value_or(image.id));
        co_await std::move(approving);
        if (!self || _disposed)
            co_return;
        // The tile goes as soon as the server has accepted, without fetching the view again. The
        // hover is cleared too, since it may still refer to the removed photo.
        _remoteImages.removeIf([&](const TaveloImageInfo& listed) { return listed.id == image.id; });
        _hoveredImage.reset();
        rebuild();
        // Must come before _loadSmartAlbums(), which would otherwise find the cached answer and
        // show the counts from before the approval.
        _sourceManager.invalidateSmartAlbumCache();
        QCoro::Task<> loading = _loadSmartAlbums();
        co_await std::move(loading);
    } catch (const std::exception& error) {
        log(QStringLiteral("Failed to approve image: ") + failureText(error));
        if (self && !_disposed)
            WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to approve: ") + failureText(error)));
    }
}

QCoro::Task<> ImageSourcesScreen::_rejectImage(TaveloImageInfo image)
{
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || !server->isRemote())
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    try {
        QCoro::Task<Json> rejecting = server->rejectImage(remoteImagePath(image).value_or(image.id), true);
        const Json answer = co_await std::move(rejecting);
        if (!self || _disposed)
            co_return;
        _remoteImages.removeIf([&](const TaveloImageInfo& listed) { return listed.id == image.id; });
        _hoveredImage.reset();
        rebuild();
        // Anything but an object with this list counts as no similar photos, so the question is
        // skipped and the counts are refreshed directly.
        const Json similar = answer.is_object() && answer.contains("similar_images")
                                 ? objectsOf(answer["similar_images"])
                                 : Json::array();
        if (!similar.empty()) {
            QCoro::Task<> asking = _showSimilarImagesDialog(similar);
            co_await std::move(asking);
            if (!self || _disposed)
                co_return;
        }
        // Done after the similar photos have been dealt with, so one refresh covers the first
        // rejection and any further ones. It also runs when the user declines the question.
        _sourceManager.invalidateSmartAlbumCache();
        QCoro::Task<> loading = _loadSmartAlbums();
        co_await std::move(loading);
    } catch (const std::exception& error) {
        log(QStringLiteral("Failed to reject image: ") + failureText(error));
        if (self && !_disposed)
            WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to reject: ") + failureText(error)));
    }
}

QCoro::Task<> ImageSourcesScreen::_showSimilarImagesDialog(Json similarImages)
{
    if (!_remoteServer() || !_remoteServer()->isRemote())
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    // similarImages is a by-value parameter kept in the coroutine frame, so it is still valid
    // after the dialog closes and the paths can be read from it below.
    QCoro::Task<bool> asking = SimilarImagesDialog::ask(this, similarImages);
    const bool rejectAll = co_await std::move(asking);
    if (!rejectAll || !self || _disposed)
        co_return;
    QStringList paths;
    for (const Json& item : similarImages)
        paths << jsonQString(item, "path");
    // Asked again: the server may have been switched while the question was open.
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || !server->isRemote())
        co_return;
    try {
        QCoro::Task<int> rejecting = server->rejectSimilarImages(paths);
        const int count = co_await std::move(rejecting);
        if (!self || _disposed)
            co_return;
        WindowNotice::show(this, Notice::failure(QStringLiteral("Rejected %1 similar images").arg(count)));
        _remoteImages.removeIf([&](const TaveloImageInfo& listed) { return paths.contains(listed.id); });
        rebuild();
    } catch (const std::exception& error) {
        // Logged and not passed on, so _rejectImage() still goes on to refresh the album counts
        // after its own rejection succeeded.
        log(QStringLiteral("Failed to reject similar images: ") + failureText(error));
    }
}

} // namespace tavelo
