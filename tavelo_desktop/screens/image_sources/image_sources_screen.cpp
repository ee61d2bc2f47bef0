/*
 * Builds the page on which photo sources are set up and the photo library is browsed. The page
 * works in one of two modes: local, where photos come from the source manager, and remote, where
 * they come from a server. The constructor lays out the widgets, subscribes to the server provider
 * and the manager, and starts the load for the current mode; a provider change later switches
 * between the two. Local changes follow one path: alter the source, store its configuration, have
 * the manager list again, then rebuild. The longer operations are coroutines that can outlive the
 * page, so they check a QPointer and the disposed flag after a suspension before touching members.
 */
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/dropped_photos_rules.h"
#include "tavelo_desktop/logic/image_library.h"
#include "tavelo_desktop/models/folder_config.h"
#include "tavelo_desktop/screens/editor/image_editor_screen.h"
#include "tavelo_desktop/screens/image_sources/ai_source_dialog.h"
#include "tavelo_desktop/screens/image_sources/burst_group_dialog.h"
#include "tavelo_desktop/screens/image_sources/dropped_photos_strip.h"
#include "tavelo_desktop/screens/image_sources/google_photos_dialog.h"
#include "tavelo_desktop/screens/image_sources/local_photo_grid.h"
#include "tavelo_desktop/screens/image_sources/remote_folder_browser_dialog.h"
#include "tavelo_desktop/screens/image_sources/smart_import_dialog.h"
#include "tavelo_desktop/screens/image_sources/web_screenshot_dialog.h"
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/services/image_sources/photo_source_settings.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/services/server_access/remote_enhancement_storage_service.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/page_stack.h"
#include "tavelo_desktop/widgets/remote_image_source.h"
#include "tavelo_desktop/widgets/remote_thumbnail_loader.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/thumbnail_loader.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

namespace tavelo {

namespace {

using theme::rgba;

void log(const QString& message) { logLine(QStringLiteral("ImageSources"), message); }

// A step of adding or removing a folder, also into the crash log: folder
// names and errors on one line, a stack trace after it.
void crashLine(const QString& crashLog, const QString& message, const QString& stackTrace = {})
{
    // The trace is appended after the message has passed through loggableText, so its own line
    // breaks survive in the log.
    QString line = loggableText(message, std::numeric_limits<int>::max());
    if (!stackTrace.isEmpty())
        line += QLatin1Char('\n') + stackTrace;
    log(line);
    appendCrashLogEntry(crashLog, QStringLiteral("[ImageSources] ") + line);
}

// The secret store refused the AI key; `reason` is in words for the user.
struct SecretNotKept : std::runtime_error {
    // The reason is kept as a QString beside the UTF-8 text of what(), so a handler can put it
    // into a sentence without converting it back. As this derives from std::runtime_error, its
    // handler has to stand before the one for std::exception, as in saveConfigsSayingSo.
    explicit SecretNotKept(const QString& why) : std::runtime_error(why.toStdString()), reason(why) {}
    QString reason;
};

// Reads what() as UTF-8, which matches the toStdString() used where this page builds its own
// exceptions from a QString.
QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

QLabel* textLabel(const QString& text, theme::TextRole role, const QColor& color, QWidget* parent)
{
    return styledLabel(text, role, color, parent, false);
}

// Settings stores of the page's own, following the folders of its folder source.
std::shared_ptr<PhotoSettingsStores> ownPhotoSettings(ImageSourcesScreen* page)
{
    // The stores may be asked for folders after the page is gone, as the callback is held by a
    // shared object. The QPointer then reads null and the list is empty. While the page lives, the
    // paths are read anew at each call, so a folder added later is found without making new
    // stores.
    QPointer<ImageSourcesScreen> screen(page);
    return std::make_shared<PhotoSettingsStores>([screen] {
        QStringList paths;
        if (screen && screen->localSource()) {
            for (const FolderConfig& folder : screen->localSource()->folders())
                paths << folder.path;
        }
        return paths;
    });
}

QCoro::Task<std::optional<QString>> pickDirectoryNatively(QWidget* parent)
{
    // No start folder and no title, as the platform's own picker shows it.
    const QString path = QFileDialog::getExistingDirectory(parent);
    // Closing the picker without a choice gives an empty path, which becomes nullopt, so callers
    // can tell a cancel from a folder. Nothing is awaited here: getExistingDirectory blocks in its
    // own event loop, and the page can receive further events while the picker is open.
    co_return path.isEmpty() ? std::nullopt : std::optional<QString>(path);
}

} // namespace

// --- making the page -----------------------------------------------------------

ImageSourcesScreen::Seams ImageSourcesScreen::applicationSeams()
{
    // These are the defaults for what the page calls outside itself. The three-argument
    // constructor uses the same set to fill whatever a caller left empty, so a new seam needs an
    // entry here and a matching check there.
    Seams seams;
    seams.pickDirectory = pickDirectoryNatively;
    seams.makeFolderSource = [] { return std::make_shared<MultiFolderSource>(); };
    seams.makePickerSource = [] { return std::make_shared<GooglePhotosSource>(); };
    seams.makeAiSource = [] { return std::make_shared<AIGeneratedSource>(); };
    seams.makeWebSource = [] { return std::make_shared<WebScreenshotSource>(); };
    seams.pickServerFolder = RemoteFolderBrowserDialog::pickFolder;
    seams.addServerFolder = [](QWidget* parent, std::shared_ptr<ServerHandle> server,
                               Seams::AddFolder onAdd) -> QCoro::Task<bool> {
        return RemoteFolderBrowserDialog::addFolder(parent, std::move(server), std::move(onAdd));
    };
    seams.showBurstGroup = [](QWidget* parent, BurstGroupRequest request) -> QCoro::Task<> {
        // The callbacks are handed over by position, so their order has to match the fields of
        // BurstGroupDialog::Callbacks.
        BurstGroupDialog::Callbacks callbacks{request.onImageTap, request.onPrimaryChanged, request.onUngrouped,
                                              request.onRejected, request.onMerged};
        // A request without alternates becomes an empty array instead of a JSON null. The copy is
        // made before the task starts, so the dialog does not depend on the request staying alive.
        Json alternates = request.alternates ? *request.alternates : Json::array();
        return BurstGroupDialog::open(parent, std::move(request.server), std::move(request.groupId),
                                      std::move(alternates), std::move(callbacks));
    };
    seams.makeRemoteImageSource = [](std::shared_ptr<ServerInterface> server) -> std::shared_ptr<ImageSource> {
        return std::make_shared<RemoteImageSourceWrapper>(std::move(server));
    };
    return seams;
}

ImageSourcesScreen::ImageSourcesScreen(Services services, QWidget* parent)
    : ImageSourcesScreen(services, applicationSeams(), parent)
{
}

// Makes the page with the application's own services and wires its editor requests to the page
// stack. The application object is kept as a plain pointer in the connection, so it has to outlive
// the page.
ImageSourcesScreen* ImageSourcesScreen::forApplication(AppServices& app, Seams seams, QWidget* parent)
{
    Services services{app.imageSources(), app.imageExclusions(), &app.serverProvider(), Preferences::instance(),
                      SecretStore::instance()};
    services.server = app.serverHandle();
    services.smartImport = &app.smartImport();
    // One set of photo settings: what the editor saves is what the photo server uses.
    services.settings = app.hold().settings;
    auto* page = new ImageSourcesScreen(services, std::move(seams), parent);
    AppServices* held = &app;
    // The stack is looked up when the request arrives, not when the page is made, because the page
    // may be placed in a stack after this function returns. A page that sits in no stack leaves
    // the request without effect.
    connect(page, &ImageSourcesScreen::editorRequested, page, [held, page](const ImageEditorRequest& request) {
        if (PageStack* pages = PageStack::of(page))
            openEditor(*held, request, *pages);
    });
    return page;
}

// The stack is created first because it is also the parent of its first page, and so the page is
// deleted with it.
PageStack* ImageSourcesScreen::inPageStack(AppServices& services, Seams seams, QWidget* parent)
{
    auto* pages = new PageStack(parent);
    pages->push(forApplication(services, std::move(seams), pages));
    return pages;
}

// Opens the editor by one of two routes, chosen by whether the request carries remoteStorage.
// Without it the editor takes its settings from the application services; with it the editor is
// built on the lent store and gets its defaults, AI credentials and smart import cache through the
// options.
void ImageSourcesScreen::openEditor(AppServices& services, const ImageEditorRequest& request, PageStack& pages)
{
    if (!request.remoteStorage) {
        // A local photo: its own folder's settings, as a frame's page opens it.
        pages.push(new ImageEditorScreen(services, request.image, request.source, request.onSaved, std::nullopt,
                                         request.isLandscape));
        return;
    }
    ImageEditorScreen::Options editorOptions;
    editorOptions.processingDefaults = &services.defaultEnhancements();
    // The credentials are read when the editor calls this function, not when the editor opens, so
    // a key changed in between is picked up.
    editorOptions.aiCredentials = [] { return readAiCredentials(); };
    editorOptions.smartImportCacheFile = services.smartImport().cacheFileLocation();
    auto* editor = new ImageEditorScreen(request.image, request.source, EditorSettingsStore(*request.remoteStorage),
                                         request.onSaved, std::nullopt, request.isLandscape, services.panelProcessing(),
                                         editorOptions);
    // The store lives as long as the editor, even if the page that lent it goes first.
    QObject::connect(editor, &QObject::destroyed, editor, [keep = request.remoteStorage] {});
    pages.push(editor);
}

ImageSourcesScreen::ImageSourcesScreen(Services services, Seams seams, QWidget* parent)
    : QWidget(parent), _services(services), _seams(std::move(seams)), _sourceManager(services.sources),
      _enhancementStorage(services.settings ? services.settings : ownPhotoSettings(this)),
      _exclusions(services.exclusions)
{
    // A caller may give just the seams it wants to replace. Each empty one is filled from the
    // defaults, so the rest of the page calls them without checking. This has to come before the
    // sources are started below, as _initSources already uses the make functions.
    const Seams defaults = applicationSeams();
    if (!_seams.pickDirectory)
        _seams.pickDirectory = defaults.pickDirectory;
    if (!_seams.makeFolderSource)
        _seams.makeFolderSource = defaults.makeFolderSource;
    if (!_seams.makePickerSource)
        _seams.makePickerSource = defaults.makePickerSource;
    if (!_seams.makeAiSource)
        _seams.makeAiSource = defaults.makeAiSource;
    if (!_seams.makeWebSource)
        _seams.makeWebSource = defaults.makeWebSource;
    if (!_seams.pickServerFolder)
        _seams.pickServerFolder = defaults.pickServerFolder;
    if (!_seams.addServerFolder)
        _seams.addServerFolder = defaults.addServerFolder;
    if (!_seams.showBurstGroup)
        _seams.showBurstGroup = defaults.showBurstGroup;
    if (!_seams.makeRemoteImageSource)
        _seams.makeRemoteImageSource = defaults.makeRemoteImageSource;
    if (_seams.crashLogPath.isEmpty())
        _seams.crashLogPath = crashLogPath();

    setObjectName(QStringLiteral("ImageSourcesScreen"));
    setAcceptDrops(true);
    // The loader is a child of the page and is made before the columns, so it exists by the time a
    // tile asks for its picture.
    _thumbnails = new ThumbnailLoader(ThumbnailLoader::kDefaultCapacity, this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, kPageBottomMargin);
    layout->setSpacing(16);
    layout->addWidget(_buildHeader());
    auto* row = new QHBoxLayout;
    row->setSpacing(16);
    row->addWidget(buildSourcesColumn());
    row->addWidget(buildLibraryColumn(), 1);
    layout->addLayout(row, 1);

    // Photos dropped on the page wait in a strip under the panels.
    DroppedPhotosStrip::Host dropHost;
    // These are functions, not values, so the strip sees a change of mode or server that happens
    // while photos wait in it. They hold the page by a bare pointer because the strip is its child
    // and does not outlive it.
    dropHost.isRemoteMode = [this] { return _isRemoteMode(); };
    dropHost.remoteServer = [this] { return _remoteServer(); };
    dropHost.remoteSources = [this] { return _remoteSources; };
    dropHost.reloadLibrary = [this] { return _reloadAfterUpload(); };
    _droppedStrip = new DroppedPhotosStrip(std::move(dropHost), this);
    layout->addWidget(_droppedStrip);
    connect(this, &ImageSourcesScreen::filesDropped, _droppedStrip, &DroppedPhotosStrip::handleDroppedFiles);

    // The drop overlay covers the whole page while files hover over it.
    _dropOverlay = new QFrame(this);
    _dropOverlay->setObjectName(QStringLiteral("dropOverlay"));
    // The overlay lets the mouse through to the page below, so showing it does not take the drag
    // away from the page. It belongs to no layout, so its geometry is set by hand in
    // dragEnterEvent and resizeEvent.
    _dropOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    _dropOverlay->setStyleSheet(QStringLiteral("#dropOverlay { background: %1; }").arg(rgba(theme::kAccent, 0.18)));
    auto* overlayLayout = new QVBoxLayout(_dropOverlay);
    auto* dropBox = new QFrame(_dropOverlay);
    dropBox->setObjectName(QStringLiteral("dropBox"));
    dropBox->setStyleSheet(QStringLiteral("#dropBox { background: %1; border: 2px dashed %2; border-radius: 16px; }")
                               .arg(rgba(theme::kWindowBackground, 0.95), rgba(theme::kAccent, 1.0)));
    auto* dropLayout = new QVBoxLayout(dropBox);
    dropLayout->setContentsMargins(40, 32, 40, 32);
    dropLayout->setSpacing(8);
    dropLayout->addWidget(iconLabel(QStringLiteral("photo_library"), QColor::fromRgba(theme::kAccent), 48, dropBox), 0,
                          Qt::AlignHCenter);
    auto* dropTitle = textLabel(dropped_photos::dropOverlayTitle(), theme::TextRole::TitleMedium,
                                QColor::fromRgba(theme::kText), dropBox);
    dropTitle->setAlignment(Qt::AlignCenter);
    auto* dropHint =
        textLabel(dropped_photos::dropOverlayHint(), theme::TextRole::BodySmall, QColor(255, 255, 255, 160), dropBox);
    dropHint->setAlignment(Qt::AlignCenter);
    dropLayout->addWidget(dropTitle);
    dropLayout->addWidget(dropHint);
    overlayLayout->addWidget(dropBox, 0, Qt::AlignCenter);
    _dropOverlay->hide();

    connect(this, &ImageSourcesScreen::smartImportRequested, this, [this] { _showSmartImportDialog(); });
    // An arriving thumbnail changes no list, so a repaint is enough: the tiles ask thumbnailOf
    // again and now find the picture. A full rebuild for each picture would be needless work.
    connect(_thumbnails, &ThumbnailLoader::ready, this, [this] {
        if (_grid)
            _grid->repaintAll();
    });

    // Start-up, in order; each asynchronous step runs on without the others.
    _wasRemoteMode = _isRemoteMode();
    // Mode and reach are recorded before the listener is added, because _onServerProviderChanged
    // decides what to do by comparing against these two values.
    _wasReach = _reach();
    _loadPreferences();
    startGuarded(_exclusions.load());
    if (_services.provider) {
        QPointer<ImageSourcesScreen> self(this);
        // The returned number is kept so that dispose can remove exactly this listener; -1 stands
        // for no listener.
        _providerListener = _services.provider->addListener([self] {
            if (self)
                self->_onServerProviderChanged();
        });
    }
    QPointer<ImageSourcesScreen> page(this);
    // In remote mode a local listing does not touch the page, as the library then shows the
    // server's photos. The subscription stays in place, so listings count again after a switch
    // back to local mode.
    _imagesUpdated = _sourceManager.imagesUpdated.subscribe([page](const QList<TaveloImageInfo>&) {
        if (!page || page->_disposed || page->_isRemoteMode())
            return;
        // _awaitingListing is set when this page's own refresh returned while the manager was
        // still listing. The list arriving now is the one it waited for, so it ends the spinner.
        // Otherwise the spinner is left to the coroutine that started it.
        if (std::exchange(page->_awaitingListing, false))
            page->_isRefreshing = false;
        // If the manager meanwhile holds another folder source than the one adopted here, the page
        // moves over to it. Without this, adding or removing a folder would change an object the
        // library no longer lists.
        if (auto folders = page->_sourceManager.getSource<MultiFolderSource>();
            folders && folders != page->_localSource)
            page->_localSource = folders;
        page->rebuild();
    });
    // Start-up restoring the stored sources and first counting their photos.
    _countingChanged = _sourceManager.countingChanged.subscribe([page] {
        if (page && !page->_disposed)
            page->rebuild();
    });
    if (!_isRemoteMode())
        startGuarded(_initSources());
    else
        startGuarded(_loadRemoteSources());
    // A QCoro task runs at once up to its first suspension, so in local mode the four sources are
    // already adopted when this rebuild reads them.
    rebuild();
}

ImageSourcesScreen::~ImageSourcesScreen()
{
    // Subscriptions are cancelled before the members are torn down, so no notification reaches a
    // half-destroyed page. The call does nothing if an owner has disposed of the page already.
    dispose();
    *_alive = false;
}

// Detaches the page from the provider and the manager without deleting it. Coroutines still under
// way see the flag after their next suspension and leave the widgets alone. A second call returns
// at once, so an owner may call this before the destructor does.
void ImageSourcesScreen::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    if (_services.provider && _providerListener >= 0)
        _services.provider->removeListener(_providerListener);
    _providerListener = -1;
    _imagesUpdated.cancel();
    _countingChanged.cancel();
    _smartImportProgress.cancel();
}

// --- state -----------------------------------------------------------------------

bool ImageSourcesScreen::_isRemoteMode() const
{
    // The mode says which kind of library was chosen, while the reach says what currently answers.
    // Both can differ: a page in remote mode whose server is lost stays in remote mode with the
    // reach at fallback. Without a provider the page is local.
    return _services.provider && _services.provider->mode() == ServerMode::remote;
}

ServerReach ImageSourcesScreen::_reach() const
{
    return _services.provider ? _services.provider->reach() : ServerReach::local;
}

bool ImageSourcesScreen::_minimizedRunFollowed() const
{
    // A server's run is followed only while its server is reached.
    return _minimizedLocalRun || _reach() == ServerReach::remote;
}

// Counts the whole library of the current mode; the source filter and the hidden photos make no
// difference here, unlike in _filteredImages.
int ImageSourcesScreen::_totalImageCount() const
{
    return _isRemoteMode() ? static_cast<int>(_remoteImages.size())
                           : static_cast<int>(_sourceManager.allImages().size());
}

// Tells whether a total of zero may be taken at its word. In remote mode this needs both a reached
// server and a finished listing, so the count stops being final as soon as the server is lost,
// even if photos from an earlier listing are still held.
bool ImageSourcesScreen::imagesCounted() const
{
    if (!_isRemoteMode())
        return _sourceManager.isCounted();
    return _reach() == ServerReach::remote && _remoteListed;
}

// Row numbers from the grid are positions in this list, so tapTile and longPressTile go through it
// rather than through allImages. It is computed anew at each call and follows the filter, the
// show-hidden switch and the exclusions as they are at that moment.
QList<TaveloImageInfo> ImageSourcesScreen::_filteredImages() const
{
    return library::listedPhotos(_sourceManager.allImages(), _sourceFilter, _showHidden,
                                 [this](const QString& key) { return _exclusions.isExcluded(key); });
}

// Counts the stored exclusions themselves, without comparing them with the photos now listed or
// with the filter.
int ImageSourcesScreen::_hiddenImageCount() const { return static_cast<int>(_exclusions.excludedPaths().size()); }

void ImageSourcesScreen::_loadPreferences()
{
    // A missing or null entry keeps the shape the page started with. Other values are not checked:
    // a stored "square" would give tiles that are not portrait, and _openImageEditor would not
    // count it as landscape either.
    const QVariant stored = _services.preferences.value(kOrientationKey);
    if (stored.isValid() && !stored.isNull()) {
        _previewOrientation = stored.toString(); // taken as stored
        if (_grid)
            _grid->setPortrait(_previewOrientation == QStringLiteral("portrait"));
    }
}

void ImageSourcesScreen::_saveOrientation(const QString& value)
{
    if (!_services.preferences.setValue(kOrientationKey, value))
        log(QStringLiteral("Could not store the tile shape"));
}

// The new shape is shown before it is stored. If the preferences refuse the write, that is logged
// and the page keeps the new shape.
void ImageSourcesScreen::setPreviewOrientation(const QString& orientation)
{
    _previewOrientation = orientation;
    rebuild();
    _saveOrientation(orientation);
}

// For use while the page certainly exists, as it reads the log path from a member. The folder
// coroutines use a local copy of the path instead.
void ImageSourcesScreen::_cl(const QString& message) const { crashLine(_seams.crashLogPath, message); }

// Logs the error and ends the spinner, so a failed step does not leave the page looking busy. The
// error text is joined straight to `what`, which therefore has to end in its own colon and space.
// Callers check that the page still exists first, since this is a member call.
void ImageSourcesScreen::reportFailure(const QString& what, const std::exception& error)
{
    log(what + errorText(error));
    if (!_disposed) {
        _isRefreshing = false;
        rebuild();
    }
}

// --- sources and modes -----------------------------------------------------------

QCoro::Task<> ImageSourcesScreen::_initSources()
{
    // The mode is checked before anything is registered, so a call made in remote mode leaves the
    // manager as it is.
    if (_isRemoteMode())
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    // Manager and settings are copied into the coroutine so that later steps need no page member
    // to reach them. The manager is a plain pointer to an object of the services, which has to
    // outlive the page; the settings are held by shared ownership.
    ImageSourceManager* manager = &_sourceManager;
    std::shared_ptr<PhotoSettingsStores> storage = _enhancementStorage;

    // Adopt what is registered (the application's services register all four
    // before any page is made); make what is missing.
    _localSource = manager->getSource<MultiFolderSource>();
    if (!_localSource)
        _localSource = _seams.makeFolderSource();
    _googlePhotosSource = manager->getSource<GooglePhotosSource>();
    if (!_googlePhotosSource)
        _googlePhotosSource = _seams.makePickerSource();
    _aiSource = manager->getSource<AIGeneratedSource>();
    if (!_aiSource)
        _aiSource = _seams.makeAiSource();
    _webScreenshotSource = manager->getSource<WebScreenshotSource>();
    if (!_webScreenshotSource)
        _webScreenshotSource = _seams.makeWebSource();
    // The manager is asked again before each source is added, so an adopted source is not
    // registered twice. That matters because this coroutine runs again after each return from
    // remote to local mode, when the manager already holds the four from before.
    if (!manager->getSource<MultiFolderSource>())
        manager->addSource(_localSource);
    if (!manager->getSource<GooglePhotosSource>())
        manager->addSource(_googlePhotosSource);
    if (!manager->getSource<AIGeneratedSource>())
        manager->addSource(_aiSource);
    if (!manager->getSource<WebScreenshotSource>())
        manager->addSource(_webScreenshotSource);

    try {
        // With nothing configured there is nothing to list, so the spinner is not shown, but the
        // settings below are still synchronised.
        if (manager->hasConfiguredSources()) {
            _isRefreshing = true;
            rebuild();
            QCoro::Task<> refreshing = manager->refreshAllSources();
            co_await std::move(refreshing);
            if (!self)
                co_return;
            // Skipped while another listing runs: the library shows that one's list once it comes.
            _awaitingListing = manager->isRefreshing();
            // If another listing is running, the spinner stays on past the end of this coroutine.
            // The imagesUpdated handler in the constructor then clears both flags.
            _isRefreshing = _awaitingListing;
            rebuild();
        }
        // Every folder's own settings (the application's were read at start; this reads only what is new).
        QCoro::Task<> loading = storage->sync();
        co_await std::move(loading);
    } catch (const std::exception& error) {
        if (self)
            self->reportFailure(QStringLiteral("Setting up the sources failed: "), error);
        // The error is reported once and the final rebuild is skipped, since reportFailure has
        // already rebuilt the page.
        co_return;
    }
    if (self && !_disposed)
        rebuild();
}

// Sorts a provider change into three cases: the mode is the same and at most the reach changed,
// the page went remote, or it came back to local. The remembered values are updated along the way,
// so a repeated notification with nothing new falls through without effect.
void ImageSourcesScreen::_onServerProviderChanged()
{
    if (_disposed)
        return;
    const bool remote = _isRemoteMode();
    const ServerReach reach = _reach();
    // The old reach is swapped out before any branch can return, so the next notification compares
    // with the latest state.
    const ServerReach was = std::exchange(_wasReach, reach);
    if (remote == _wasRemoteMode) {
        // Lost or found again: the page shows what it can reach, a server run's
        // indicator says whether it is followed, and the remote library loads again.
        if (remote && reach != was && (reach == ServerReach::fallback || was == ServerReach::fallback)) {
            // Lost, the library gives way to the reason, as at a start without the server.
            startGuarded(_loadRemoteSources());
            _rebuildMinimizedIndicator();
            // Polling starts again only when the server is back and the minimized run belongs to
            // it. A local run does not depend on the server, so its polling is not touched here.
            if (reach == ServerReach::remote && _smartImportMinimized && !_minimizedLocalRun)
                startGuarded(_pollMinimizedSmartImport());
            return;
        }
        // A page made before the provider had its server loads once the server is there.
        if (remote && !_remoteStorage && _remoteServer())
            startGuarded(_loadRemoteSources());
        return; // errors and settings leave the page alone
    }
    _wasRemoteMode = remote;
    if (remote) {
        // The page is redrawn for remote mode first, so the local library does not stay on screen
        // while the server is being asked.
        rebuild();
        startGuarded(_loadRemoteSources());
        return;
    }
    if (_smartImportMinimized && !_minimizedLocalRun) {
        // The server run stays on that server; its indicator goes with it.
        _smartImportMinimized = false;
        _rebuildMinimizedIndicator();
    }
    // The server's photos, selection and error are dropped before the rebuild. The sources are
    // then set up again, which also lists them if any is configured.
    resetRemoteView();
    rebuild();
    startGuarded(_initSources());
}

// Clears what belongs to one server, including the chosen source and album, whose identifiers mean
// nothing in another library. With _remoteListed false again, imagesCounted reports no final count
// until the next remote listing is done.
void ImageSourcesScreen::resetRemoteView()
{
    _remoteSources.clear();
    _remoteImages.clear();
    _selectedRemoteSourceId.reset();
    _shownRemoteSourceId.reset();
    _shownSmartAlbum.reset();
    _remoteError.reset();
    _remoteListed = false;
}

// Lists the sources again with the spinner on. The manager may return early because another
// listing is already running; the spinner then stays until that one's result arrives through
// imagesUpdated. An error is reported here and does not reach the caller.
QCoro::Task<> ImageSourcesScreen::refreshWithSpinner()
{
    QPointer<ImageSourcesScreen> self(this);
    ImageSourceManager* manager = &_sourceManager;
    _isRefreshing = true;
    rebuild();
    try {
        QCoro::Task<> refreshing = manager->refreshAllSources();
        co_await std::move(refreshing);
    } catch (const std::exception& error) {
        if (self)
            self->reportFailure(QStringLiteral("Refreshing the sources failed: "), error);
        co_return;
    }
    if (!self || _disposed)
        co_return;
    _awaitingListing = manager->isRefreshing();
    _isRefreshing = _awaitingListing;
    rebuild();
}

QCoro::Task<> ImageSourcesScreen::refreshSources()
{
    QCoro::Task<> refreshing = refreshWithSpinner();
    co_await std::move(refreshing);
}

// Stores the folder list after a change already made in memory. `before` has to be the
// configuration read ahead of that change. Example: with folder A stored and B just added, a
// refused write sets the source back to A alone and then throws, so the caller skips its refresh
// and tells the user.
QCoro::Task<> ImageSourcesScreen::_saveLocalFoldersConfig(Json before)
{
    // The shared pointer keeps the source alive through the undo. After the suspension nothing
    // here reads a member, so the undo finishes even if the page is closed meanwhile.
    const std::shared_ptr<MultiFolderSource> folders = _localSource;
    if (!folders)
        co_return;
    if (PhotoSourceSettings(_sourceManager, _services.preferences, _services.secrets).saveFolders())
        co_return;
    // Not stored: the page shows the folders as they are stored, not a change a restart would undo.
    QCoro::Task<> undoing = folders->configure(std::move(before));
    co_await std::move(undoing);
    throw std::runtime_error("the preference store refused the folder list");
}

QCoro::Task<> ImageSourcesScreen::_saveConfigs(PhotoSourceSettings::AiKey aiKey)
{
    // The settings object is a local of the coroutine and so stays alive until saveAll has
    // finished.
    const PhotoSourceSettings settings(_sourceManager, _services.preferences, _services.secrets);
    QCoro::Task<PhotoSourceSettings::Saved> saving = settings.saveAll(aiKey);
    const PhotoSourceSettings::Saved saved = co_await std::move(saving);
    // One failure is thrown at most, in this order: the configurations, then keeping the key, then
    // removing it. The refused key has its own exception type because the rest has been stored by
    // then and the user needs a different message.
    if (!saved.stored)
        throw std::runtime_error("the preference store refused the source configurations");
    if (!saved.keyKept)
        throw SecretNotKept(saved.keyKept.reason);
    if (!saved.keyRemoved)
        throw std::runtime_error("the keyring did not remove the AI key, which is back at the next start");
}

// Turns a failed save into a notice and a false result, so callers need no handler of their own
// for it. The text is built inside the handlers, while the exception still exists, and shown
// afterwards if the page is still there. True means that configurations and key were both dealt
// with as asked.
QCoro::Task<bool> ImageSourcesScreen::saveConfigsSayingSo(PhotoSourceSettings::AiKey aiKey)
{
    QPointer<ImageSourcesScreen> self(this);
    QString failure;
    try {
        QCoro::Task<> saving = _saveConfigs(aiKey);
        co_await std::move(saving);
        co_return true;
    } catch (const SecretNotKept& error) {
        // The rest is saved; the user must learn the key is kept only until the
        // app closes (the dialog says so too, and its Save writes it again).
        failure = secretNotKeptText(QStringLiteral("the API key"), error.reason);
    } catch (const std::exception& error) {
        log(QStringLiteral("Saving the source configurations failed: ") + errorText(error));
        failure = QStringLiteral("Could not save the photo sources: ") + errorText(error);
    }
    if (self && !self->_disposed)
        WindowNotice::show(self, Notice::failure(failure));
    co_return false;
}

// Asks for a folder, adds it with its subfolders, stores the list, loads its settings and lists
// the photos again. A failure up to the stored list ends the operation with a notice; later
// failures are logged and the steps go on, because the folder is saved by then.
QCoro::Task<> ImageSourcesScreen::_addLocalFolder()
{
    if (_isPickingFolder) {
        _cl(QStringLiteral("_addLocalFolder: picker already open, ignoring"));
        co_return;
    }
    // The flag blocks a second picker, which is possible because the page still gets events while
    // the first is open. Each way out from here on clears it as long as the page exists; an exit
    // that forgot to would block adding folders until the page is made anew.
    _isPickingFolder = true;
    _cl(QStringLiteral("_addLocalFolder: START"));
    QPointer<ImageSourcesScreen> self(this);
    ImageSourceManager* manager = &_sourceManager;
    std::shared_ptr<PhotoSettingsStores> storage = _enhancementStorage;
    const std::shared_ptr<MultiFolderSource> folders = _localSource;
    const QString crashLog = _seams.crashLogPath;
    // Logs through a copy of the path, so the steps after a suspension can still be written down
    // when the page is gone.
    const auto cl = [crashLog](const QString& message, const QString& stackTrace = {}) {
        crashLine(crashLog, message, stackTrace);
    };
    try {
        // The function is copied into the coroutine because closing the page destroys _seams, and
        // the picker may still be running then.
        auto pick = _seams.pickDirectory;
        QCoro::Task<std::optional<QString>> picking = pick(this);
        const std::optional<QString> path = co_await std::move(picking);
        cl(QStringLiteral("_addLocalFolder: picker returned ") + path.value_or(QStringLiteral("null")));
        // A cancelled picker falls through to the end, where the flag is cleared; nothing is
        // stored or listed.
        if (path && folders) {
            FolderConfig folder;
            folder.path = *path;
            folder.label = library::folderLabel(*path);
            folder.includeSubfolders = true;
            folder.subfoldersChosen = false;
            // This has to be read before addFolder, as it is what a refused save goes back to.
            Json before = folders->getConfig();
            folders->addFolder(folder);
            cl(QStringLiteral("_addLocalFolder: addFolder"));
            if (!self)
                throw std::runtime_error("the page closed");
            QCoro::Task<> saving = _saveLocalFoldersConfig(std::move(before));
            co_await std::move(saving);
            cl(QStringLiteral("_addLocalFolder: saveConfig"));
            // The folder is already stored at this point, so trouble with its settings is logged
            // and does not count as a failure to add it.
            try {
                QCoro::Task<> loading = storage->sync();
                co_await std::move(loading);
                cl(QStringLiteral("_addLocalFolder: loadEnhancements"));
            } catch (const std::exception& error) {
                cl(QStringLiteral("_addLocalFolder: enhancement load failed: ") + errorText(error));
            }
            cl(QStringLiteral("_addLocalFolder: setting refreshing=true"));
            // The order matters: self is tested first, because _disposed is a member and cannot be
            // read once the page is deleted.
            if (!self || _disposed) {
                cl(QStringLiteral("_addLocalFolder: NOT MOUNTED, aborting"));
                if (self)
                    _isPickingFolder = false;
                co_return;
            }
            _isRefreshing = true;
            rebuild();
            // A failed listing must not stop the file watching below from starting, so it is
            // caught here and not by the outer handler.
            try {
                QCoro::Task<> refreshing = manager->refreshAllSources();
                co_await std::move(refreshing);
                cl(QStringLiteral("_addLocalFolder: refreshAllSources"));
            } catch (const std::exception& error) {
                cl(QStringLiteral("_addLocalFolder: refresh failed: ") + errorText(error));
            }
            // Started after the listing and without asking for the page: the manager is shared,
            // and the new folder is to be watched even if the page was closed meanwhile.
            manager->startFileWatching();
            cl(QStringLiteral("_addLocalFolder: startFileWatching"));
            cl(QStringLiteral("_addLocalFolder: setting refreshing=false"));
            if (self && !_disposed) {
                _isRefreshing = false;
                rebuild();
            }
            cl(QStringLiteral("_addLocalFolder: DONE"));
        }
    } catch (const std::exception& error) {
        // The trace is taken in the handler, so it shows where the error was caught, not where it
        // was thrown. The log entry is written in any case; the notice needs a living page.
        cl(QStringLiteral("_addLocalFolder: EXCEPTION: ") + errorText(error), currentStackTrace());
        if (self && !_disposed) {
            _isRefreshing = false;
            rebuild();
            WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to add folder: ") + errorText(error)));
        }
    }
    if (self)
        _isPickingFolder = false;
}

// The path is taken by value because the coroutine goes on after the caller has returned, when a
// reference to the caller's string could be gone.
QCoro::Task<> ImageSourcesScreen::_removeLocalFolder(QString path)
{
    QPointer<ImageSourcesScreen> self(this);
    ImageSourceManager* manager = &_sourceManager;
    std::shared_ptr<PhotoSettingsStores> storage = _enhancementStorage;
    const std::shared_ptr<MultiFolderSource> folders = _localSource;
    const QString crashLog = _seams.crashLogPath;
    const auto cl = [crashLog](const QString& message, const QString& stackTrace = {}) {
        crashLine(crashLog, message, stackTrace);
    };
    cl(QStringLiteral("_removeLocalFolder: START ") + path);
    try {
        if (!folders)
            co_return;
        // As when adding, the state before the change is read first, so that
        // _saveLocalFoldersConfig can put the folder back if the store refuses.
        Json before = folders->getConfig();
        folders->removeFolder(path);
        cl(QStringLiteral("_removeLocalFolder: removeFolder"));
        QCoro::Task<> saving = _saveLocalFoldersConfig(std::move(before));
        co_await std::move(saving);
        cl(QStringLiteral("_removeLocalFolder: saveConfig"));
        // The folder's settings file stays; only its store is let go.
        QCoro::Task<> forgetting = storage->sync();
        co_await std::move(forgetting);
        cl(QStringLiteral("_removeLocalFolder: setting refreshing=true"));
        // The removal is stored by now. Without a page there is no spinner to show, so the
        // coroutine ends before the new listing.
        if (!self || _disposed) {
            cl(QStringLiteral("_removeLocalFolder: NOT MOUNTED"));
            co_return;
        }
        _isRefreshing = true;
        rebuild();
        QCoro::Task<> refreshing = manager->refreshAllSources();
        co_await std::move(refreshing);
        cl(QStringLiteral("_removeLocalFolder: refreshAllSources"));
        manager->startFileWatching();
        cl(QStringLiteral("_removeLocalFolder: startFileWatching"));
        cl(QStringLiteral("_removeLocalFolder: setting refreshing=false"));
        if (self && !_disposed) {
            _isRefreshing = false;
            rebuild();
        }
        cl(QStringLiteral("_removeLocalFolder: DONE"));
    } catch (const std::exception& error) {
        cl(QStringLiteral("_removeLocalFolder: EXCEPTION: ") + errorText(error), currentStackTrace());
        if (self && !_disposed) {
            _isRefreshing = false;
            rebuild();
            WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to remove folder: ") + errorText(error)));
        }
    }
}

// Disconnects a source, stores the result and lists again. The shared pointer is held by value so
// the source survives the suspensions. If disconnecting fails, nothing is stored and the library
// is left as it was.
QCoro::Task<> ImageSourcesScreen::removeSourceConfig(std::shared_ptr<ImageSource> source)
{
    QPointer<ImageSourcesScreen> self(this);
    try {
        QCoro::Task<> disconnecting = source->disconnect();
        co_await std::move(disconnecting);
        if (!self)
            co_return;
    } catch (const std::exception& error) {
        if (self)
            self->reportFailure(QStringLiteral("Removing a source's configuration failed: "), error);
        co_return;
    }
    // Removing the generated images' configuration is the one way to clear their stored key.
    const bool clearsKey = std::dynamic_pointer_cast<AIGeneratedSource>(source) != nullptr;
    // For the other sources the stored AI key is explicitly kept, so removing the Google Photos
    // configuration, for example, does not delete it.
    QCoro::Task<bool> saving =
        saveConfigsSayingSo(clearsKey ? PhotoSourceSettings::AiKey::remove : PhotoSourceSettings::AiKey::keep);
    co_await std::move(saving);
    // Saved or not, the library follows the source as it is now.
    if (!self || _disposed)
        co_return;
    QCoro::Task<> refreshing = refreshWithSpinner();
    co_await std::move(refreshing);
}

// Configures the AI source, stores it and lists again. _aiSource has to be set; _configureAI
// checks that before it offers the dialog. Both texts come by value, as the dialog they were typed
// into may be gone after the first suspension.
QCoro::Task<> ImageSourcesScreen::saveAiSettings(QString apiKey, QString prompt)
{
    QPointer<ImageSourcesScreen> self(this);
    const std::shared_ptr<AIGeneratedSource> ai = _aiSource;
    try {
        // An empty field keeps the key the source holds (the dialog never shows
        // it); a key the store did not keep is written again.
        const bool newKey = !apiKey.isEmpty();
        Json settings = Json::object();
        // Example: with an empty field and a key already held, the held key goes back into the
        // settings, so changing just the prompt does not lose it.
        settings["api_key"] = (newKey ? apiKey : ai->apiKey()).toStdString();
        settings["prompt"] = prompt.toStdString();
        settings["provider"] = "openai";
        QCoro::Task<> configuring = ai->configure(std::move(settings));
        co_await std::move(configuring);
        if (!self)
            co_return;
        // The result is not needed, because a failed save has already been shown to the user. The
        // refresh below runs either way and uses the source as configured in memory.
        QCoro::Task<bool> saving = saveConfigsSayingSo(PhotoSourceSettings::AiKey::write);
        co_await std::move(saving);
    } catch (const std::exception& error) {
        if (self)
            self->reportFailure(QStringLiteral("Saving the AI source failed: "), error);
        co_return;
    }
    if (!self || _disposed)
        co_return;
    QCoro::Task<> refreshing = refreshWithSpinner();
    co_await std::move(refreshing);
}

// The completion action of the picker and screenshot dialogs: save, then refresh.
namespace {
// Starts the work without waiting for it, since the dialogs call this as a plain function. A page
// closed before the dialog finishes leaves nothing to do.
void saveAndRefresh(QPointer<ImageSourcesScreen> page)
{
    if (!page)
        return;
    // The page is passed as a parameter and not captured. Parameters are copied into the
    // coroutine, whereas captures live in the lambda object, which is a temporary and is destroyed
    // at the end of this statement while the coroutine may still be suspended.
    startGuarded([](QPointer<ImageSourcesScreen> self) -> QCoro::Task<> {
        QCoro::Task<bool> saving = self->saveConfigsSayingSo();
        co_await std::move(saving);
        if (!self)
            co_return;
        QCoro::Task<> refreshing = self->refreshSources();
        co_await std::move(refreshing);
    }(page));
}
} // namespace

QWidget* ImageSourcesScreen::_configureAI()
{
    // The source is missing until _initSources has run in local mode; without it there is nothing
    // to configure and the caller gets null.
    if (!_aiSource)
        return nullptr;
    // The prompt the source holds; its key only as saved or not, never shown.
    auto* dialog = new AiSourceDialog(_aiSource->keyKept(), _aiSource->prompt(), this);
    // The dialog deletes itself when closed, so the returned pointer is good only while it is
    // open.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    QPointer<ImageSourcesScreen> self(this);
    // The dialog is the sender of this signal and so still exists here. Both texts are copied into
    // the coroutine at the call, so nothing reads the dialog later.
    connect(dialog, &QDialog::accepted, this, [self, dialog] {
        if (self)
            startGuarded(self->saveAiSettings(dialog->apiKey(), dialog->prompt()));
    });
    // show returns at once, so the result is handled in the connection above and not here.
    dialog->show();
    return dialog;
}

// Opens the picker dialog without blocking. The completion action holds the page weakly, and
// saveAndRefresh ignores a page that is gone. Like the other two, the dialog deletes itself on
// closing and null means the source is not set up yet.
QWidget* ImageSourcesScreen::_configureGooglePhotos()
{
    if (!_googlePhotosSource)
        return nullptr;
    QPointer<ImageSourcesScreen> self(this);
    GooglePhotosDialog::Options options;
    options.timeScale = _seams.timeScale;
    auto* dialog = new GooglePhotosDialog(
        _googlePhotosSource, [self] { saveAndRefresh(self); }, options, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
    return dialog;
}

// Works as the picker dialog does: it does not block, and its completion action stores the
// configuration and then lists the sources again.
QWidget* ImageSourcesScreen::_configureWebScreenshot()
{
    if (!_webScreenshotSource)
        return nullptr;
    QPointer<ImageSourcesScreen> self(this);
    auto* dialog = new WebScreenshotDialog(
        _webScreenshotSource, [self] { saveAndRefresh(self); }, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
    return dialog;
}

// --- library ---------------------------------------------------------------------

void ImageSourcesScreen::selectFilter(std::optional<QString> sourceType)
{
    // Selecting the selected chip again clears the filter.
    _sourceFilter = (sourceType && _sourceFilter == sourceType) ? std::nullopt : sourceType;
    rebuild();
}

// Routes a tap by mode. A remote row counts in _remoteImages, a local one in the filtered list.
// Rows out of range are ignored, as the list can have become shorter since the grid was drawn.
void ImageSourcesScreen::tapTile(int row)
{
    if (_isRemoteMode()) {
        if (row >= 0 && row < _remoteImages.size())
            _handleRemoteImageTap(_remoteImages.at(row));
        return;
    }
    const QList<TaveloImageInfo> listed = _filteredImages();
    if (row < 0 || row >= listed.size())
        return;
    // Selection is remembered by photo key and not by row, so it still points to the same photos
    // after a filter or a new listing moves the rows.
    const QString key = library::photoKey(listed[row]);
    if (_selectionMode) {
        if (_selectedKeys.contains(key))
            _selectedKeys.removeAll(key);
        else
            _selectedKeys.append(key);
        // Taking the last photo out of the selection also ends selection mode, so the next tap
        // opens the editor again.
        if (_selectedKeys.isEmpty())
            _selectionMode = false;
        rebuild();
        return;
    }
    _openImageEditor(listed[row]);
}

void ImageSourcesScreen::longPressTile(int row)
{
    if (_isRemoteMode())
        return; // the remote library has no selection
    const QList<TaveloImageInfo> listed = _filteredImages();
    if (row < 0 || row >= listed.size())
        return;
    // A long press starts selection mode or adds to the selection. It never removes: pressing a
    // photo that is already selected leaves it selected.
    _selectionMode = true;
    const QString key = library::photoKey(listed[row]);
    if (!_selectedKeys.contains(key))
        _selectedKeys.append(key);
    rebuild();
}

// Adds the photos now listed to the selection and keeps those already in it. With a filter on,
// photos selected earlier under another filter therefore stay selected.
void ImageSourcesScreen::selectAll()
{
    for (const TaveloImageInfo& image : _filteredImages()) {
        const QString key = library::photoKey(image);
        if (!_selectedKeys.contains(key))
            _selectedKeys.append(key);
    }
    rebuild();
}

void ImageSourcesScreen::cancelSelection()
{
    _selectedKeys.clear();
    _selectionMode = false;
    rebuild();
}

// Hides the selected photos by adding their keys to the exclusions; the files themselves are not
// touched. The selection is cleared after the save, once the page is known to exist still.
QCoro::Task<> ImageSourcesScreen::hideSelected()
{
    // A copy, because the selection is cleared below while the Undo action still needs these keys.
    const QStringList keys(_selectedKeys.cbegin(), _selectedKeys.cend());
    if (keys.isEmpty())
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    // The exclusions belong to the services, not to the page, so the Undo action can reach them
    // through this pointer even when the page is closed.
    ImageExclusionService* exclusions = &_exclusions;
    exclusions->excludePaths(keys);
    QCoro::Task<> saving = exclusions->save();
    co_await std::move(saving);
    if (!self || _disposed)
        co_return;
    _selectedKeys.clear();
    _selectionMode = false;
    rebuild();
    const QString text = QStringLiteral("Hidden ") + QString::number(keys.size()) + QStringLiteral(" images");
    WindowNotice::show(this, Notice::success(text).withAction(QStringLiteral("Undo"), [self, exclusions, keys] {
        // Exactly the keys hidden, whatever was selected since.
        exclusions->restorePaths(keys);
        // Page and store are passed as parameters for the same reason as in saveAndRefresh: the
        // lambda object does not live as long as the coroutine. Saving goes on without a page; the
        // page is needed just for the rebuild.
        startGuarded([](QPointer<ImageSourcesScreen> page, ImageExclusionService* store) -> QCoro::Task<> {
            QCoro::Task<> saving = store->save();
            co_await std::move(saving);
            if (page && !page->_disposed)
                page->rebuild();
        }(self, exclusions));
    }));
}

void ImageSourcesScreen::toggleShowHidden()
{
    _showHidden = !_showHidden;
    rebuild();
}

// Finds the source a photo came from by its type and asks for an editor through a signal. The
// first source of that type wins.
void ImageSourcesScreen::_openImageEditor(const TaveloImageInfo& image)
{
    if (_isRemoteMode()) {
        _handleRemoteImageTap(image);
        return;
    }
    std::shared_ptr<ImageSource> source;
    for (const std::shared_ptr<ImageSource>& candidate : _sourceManager.sources()) {
        if (candidate->sourceType() == image.source) {
            source = candidate;
            break;
        }
    }
    // A photo still on screen can belong to a source that is no longer registered, so this tells
    // the user instead of sending a request without a source.
    if (!source) {
        WindowNotice::show(this, Notice::failure(QStringLiteral("Could not find source for image")));
        return;
    }
    QPointer<ImageSourcesScreen> self(this);
    ImageSourceManager* manager = &_sourceManager;
    // remoteStorage is left unset, which is what makes openEditor take its local route.
    ImageEditorRequest request;
    request.image = image;
    request.source = source;
    request.storage = _enhancementStorage;
    request.isLandscape = _previewOrientation == QStringLiteral("landscape");
    const QString id = image.id;
    // Drops the manager's thumbnail of the edited photo so that the old picture is not shown
    // again. This uses the manager directly and so happens even if the page closed while the
    // editor was open.
    request.onSaved = [self, manager, id] {
        manager->removeThumbnail(id);
        if (self && !self->_disposed)
            self->rebuild();
    };
    emit editorRequested(request);
}

// Gives the picture for a tile, or nullopt for the placeholder. A local photo is tried in order as
// a file, as a picked Google photo, then by its thumbnail address. The prefix of each cache key
// keeps these apart: the same path "/a.jpg" is "remote:/a.jpg" from a server and "file:/a.jpg"
// from disk.
std::optional<QImage> ImageSourcesScreen::thumbnailOf(const TaveloImageInfo& image)
{
    if (_isRemoteMode()) {
        // A present local path wins, also an empty one (which shows the placeholder).
        const QString path = remoteImagePath(image).value_or(QString());
        if (path.isEmpty() || !_services.server)
            return std::nullopt;
        // The fetch may finish after the page is gone, so it captures the manager, the server
        // handle and the strings, and not the page.
        ImageSourceManager* manager = &_sourceManager;
        const std::shared_ptr<ServerHandle> server = _services.server;
        const QString id = image.id; // the shared cache keeps the photo under its identifier
        return _thumbnails->fetched(
            QStringLiteral("remote:") + path,
            [manager, server, path, id] {
                return fetchRemoteLibraryThumbnail(*manager, server, path, kRemoteThumbnailSize, id);
            },
            kThumbnailWidth);
    }
    try {
        if (image.localPath) {
            // A file deleted since the last refresh shows the placeholder.
            if (!QFileInfo::exists(*image.localPath))
                return std::nullopt;
            return _thumbnails->file(QStringLiteral("file:") + *image.localPath, *image.localPath, kThumbnailWidth);
        }
        // Without the picker source this is skipped, and the photo can still be shown by its
        // thumbnail address below.
        if (image.source == QStringLiteral("google_photos") && image.remoteUrl && _googlePhotosSource) {
            std::shared_ptr<GooglePhotosSource> source = _googlePhotosSource;
            return _thumbnails->fetched(
                QStringLiteral("picker:") + image.id,
                [source, image]() -> QCoro::Task<QByteArray> {
                    // A photo without bytes gives an empty array, as the loader expects a plain
                    // byte array. Source and image are captures, so the function object has to
                    // stay alive until this coroutine ends.
                    QCoro::Task<std::optional<QByteArray>> fetching = source->fetchThumbnailBytes(image);
                    const std::optional<QByteArray> bytes = co_await std::move(fetching);
                    co_return bytes.value_or(QByteArray());
                },
                kThumbnailWidth);
        }
        if (image.thumbnailUrl) {
            const QUrl url(*image.thumbnailUrl);
            return _thumbnails->fetched(
                QStringLiteral("url:") + *image.thumbnailUrl, [url] { return fetchThumbnailAddress(url); },
                kThumbnailWidth);
        }
    } catch (const std::exception& error) {
        // One photo that fails costs its own picture and not the whole grid: the error is logged
        // with the photo's identifier and the tile falls back to the placeholder.
        log(QStringLiteral("Thumbnail error for ") + image.id + QStringLiteral(": ") + errorText(error));
    }
    return std::nullopt;
}

// --- drag and drop ---------------------------------------------------------------

void ImageSourcesScreen::dragEnterEvent(QDragEnterEvent* event)
{
    // A drag without addresses, such as plain text, is not accepted, so Qt does not offer its drop
    // to the page and the overlay stays hidden.
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    _isDragging = true;
    // The overlay is sized and raised at each drag, since it is outside the layout and widgets
    // made after it would otherwise lie on top.
    _dropOverlay->setGeometry(rect());
    _dropOverlay->raise();
    _dropOverlay->show();
}

void ImageSourcesScreen::dragLeaveEvent(QDragLeaveEvent* event)
{
    QWidget::dragLeaveEvent(event);
    _isDragging = false;
    _dropOverlay->hide();
}

void ImageSourcesScreen::dropEvent(QDropEvent* event)
{
    // Qt sends no leave event after a drop, so the overlay has to be hidden here too, before
    // anything else can return.
    _isDragging = false;
    _dropOverlay->hide();
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    // The page does not look at the addresses itself; the strip connected in the constructor
    // receives them and deals with them in either mode.
    emit filesDropped(event->mimeData()->urls());
}

void ImageSourcesScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // Overlay, toolbar and minimized indicator are placed by hand and not by the layout, so each
    // has to follow the new size here.
    _dropOverlay->setGeometry(rect());
    placeToolbar();
    _placeMinimizedIndicator();
}

} // namespace tavelo
