#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"

#include "tavelo_desktop/server/picture_preparer.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/image_sources/ai_generated_source.h"
#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/services/image_sources/image_exclusion_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/photo_settings_stores.h"
#include "tavelo_desktop/services/image_sources/photo_source_settings.h"
#include "tavelo_desktop/services/image_sources/web_screenshot_source.h"
#include "tavelo_desktop/services/processing/panel_processing.h"
#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tavelo_desktop/services/server_access/remote_frame_sync.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_desktop/services/updates/app_update_service.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/services/updates/usb_flash_service.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_desktop/utils/kept_aside.h"
#include "tavelo_desktop/utils/release_later.h"
#include "tavelo_shared/services/default_enhancements_service.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <QPointer>

#include <exception>

namespace tavelo {
namespace {

// The start-up's lines keep the main window's component name.
void log(const QString& message) { logLine(QStringLiteral("App"), message); }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// The connection detector's view of the presence service these services use.
ConnectionDetector::Presence presenceOf(BlePresenceService& service)
{
    BlePresenceService* presence = &service;
    ConnectionDetector::Presence p;
    p.frames = [presence] { return presence->discoveredFrames(); };
    p.isAvailable = [presence] { return presence->isAvailable(); };
    p.initialize = [presence] { return presence->initialize(); };
    p.stopScanning = [presence] { presence->stopScanning(); };
    p.subscribe = [presence](std::function<void(const DiscoveredFrames&)> listener) {
        return presence->discoveredFramesChanged.subscribe(std::move(listener));
    };
    return p;
}

} // namespace

AppServices::Hold::~Hold()
{
    // In reverse of start-up: the photo server goes before the registry it reads.
    releaseLater(serverHandle);
    releaseLater(remoteChanges);
    releaseLater(server);
    releaseLater(provider);
    releaseLater(settings);
    releaseLater(gate);
    releaseLater(detector);
    releaseLater(frames);
}

AppServices::Hold AppServices::hold() const
{
    return Hold{_frames, _detector, _gate, _settings, _provider, _server, _remoteChanges, _serverHandle};
}

AppServices::Options AppServices::withApplicationSources(Options options)
{
    if (!options.photoLibrarySource)
        options.photoLibrarySource = std::make_shared<GooglePhotosSource>();
    if (!options.aiSource)
        options.aiSource = std::make_shared<AIGeneratedSource>();
    if (!options.webScreenshotSource)
        options.webScreenshotSource = std::make_shared<WebScreenshotSource>();
    return options;
}

AppServices::AppServices(Options options, QObject* parent) : QObject(parent), _options(std::move(options))
{
    _clock = _options.clock ? _options.clock : &Clock::system();

    _frames = std::make_shared<FrameManager>(*_clock);
    _detector = std::make_shared<ConnectionDetector>(_options.presence ? *_options.presence : presenceOf(blePresence()),
                                                     _options.frameUrl);
    if (_options.onFrameSubnet)
        _detector->onFrameSubnet = _options.onFrameSubnet;
    const std::weak_ptr<ConnectionDetector> detector = _detector;
    _gate = std::make_shared<FrameGate>(
        *_frames,
        [detector] {
            const std::shared_ptr<ConnectionDetector> held = detector.lock();
            return held ? held->currentContext() : ConnectionContext{};
        },
        frameUrl());
    _folderSource = std::make_shared<MultiFolderSource>();
    std::weak_ptr<MultiFolderSource> folders = _folderSource;
    _settings = std::make_shared<PhotoSettingsStores>(
        [folders] {
            QStringList paths;
            if (const std::shared_ptr<MultiFolderSource> source = folders.lock()) {
                for (const FolderConfig& folder : source->folders())
                    paths << folder.path;
            }
            return paths;
        },
        defaultEnhancements());
    _provider = std::make_shared<ServerProvider>(_options.provider);
    ServerTransferService::Options serverOptions = _options.server;
    serverOptions.sources = &imageSources();
    if (!serverOptions.clock)
        serverOptions.clock = _clock;
    if (!serverOptions.firmware)
        serverOptions.firmware = _options.firmwareCache;
    if (!serverOptions.exclusions)
        serverOptions.exclusions = _options.imageExclusions;
    if (!serverOptions.processor)
        serverOptions.processor = einkPictureProcessor(defaultEnhancements());
    _server = std::make_shared<ServerTransferService>(serverOptions);
    _remoteChanges = std::make_shared<RemoteFrameChanges>();
    _serverHandle = std::make_shared<ServerHandle>(_provider, _remoteChanges, _frames);
    RemoteFrameSync::Options syncOptions;
    syncOptions.pollIntervalMs = _options.remotePollIntervalMs;
    syncOptions.clock = _clock;
    syncOptions.changes = _remoteChanges.get();
    _remoteSync = std::make_unique<RemoteFrameSync>(
        _provider, _serverHandle, _frames, [this] { return _context.mode; }, syncOptions);
    _panelProcessing = _options.panelProcessing ? _options.panelProcessing : std::make_shared<EinkPanelProcessing>();

    // Registered now, not at start(): a page made before start() finds these
    // and keeps them, and nothing replaces them later.
    ImageSourceManager& sources = imageSources();
    sources.addSource(_folderSource);
    const std::shared_ptr<ImageSource> others[] = {_options.photoLibrarySource, _options.aiSource,
                                                   _options.webScreenshotSource};
    for (const std::shared_ptr<ImageSource>& source : others) {
        if (source)
            sources.addSource(source);
    }

    QPointer<AppServices> self(this);
    connect(_remoteSync.get(), &RemoteFrameSync::framesChanged, this, &AppServices::remoteFramesChanged);
    connect(_remoteSync.get(), &RemoteFrameSync::displayChanged, this, &AppServices::remoteDisplayChanged);
    // Started, stopped or refused its port: the sidebar says which.
    connect(_server.get(), &ServerTransferService::runningStateChanged, this, [this] {
        if (!_disposed)
            emit photoServerChanged();
    });
    // Registered after the remote sync's own, so listeners hear of a change
    // once polling follows it.
    _providerListener = _provider->addListener([self] {
        if (self && !self->_disposed)
            emit self->serverProviderChanged();
    });
    // Subscribed first, so the screens that subscribe later hear of a change
    // after the sidebar and the photo server rule have followed it.
    _framesChanged = _frames->subscribe([self](const QList<FrameConfig>& list) {
        if (self)
            self->onFramesChanged(list);
    });
}

AppServices::~AppServices() { dispose(); }

void AppServices::dispose()
{
    if (_disposed)
        return;
    _disposed = true;
    _remoteSync->dispose();
    if (_serverListener >= 0)
        _server->removeListener(_serverListener);
    _serverListener = -1;
    if (_providerListener >= 0)
        _provider->removeListener(_providerListener);
    _providerListener = -1;
    _detector->dispose();
    // Work in flight may keep the services a while: none of them calls back here.
    _serverLog.cancel();
    _contextChanged.cancel();
    _framesChanged.cancel();
}

void AppServices::landPendingWrites()
{
    if (const std::optional<QString> refused = _frames->writePendingChanges())
        log(*refused);
}

void AppServices::windDown()
{
    landPendingWrites();
    dispose();
    // Runs through at once: nothing in a stop waits.
    _server->stop();
}

ImageSourceManager& AppServices::imageSources() const
{
    return _options.imageSources ? *_options.imageSources : ImageSourceManager::instance();
}

AppUpdateService& AppServices::appUpdates() const
{
    return _options.appUpdates ? *_options.appUpdates : AppUpdateService::instance();
}

BlePresenceService& AppServices::blePresence() const
{
    return _options.blePresence ? *_options.blePresence : BlePresenceService::instance();
}

std::shared_ptr<UsbFlashService> AppServices::makeUsbFlashService() const
{
    return _options.usbFlash ? _options.usbFlash() : std::make_shared<UsbFlashService>();
}

QUrl AppServices::frameUrl() const { return _options.frameUrl.isEmpty() ? frameAccessPointUrl() : _options.frameUrl; }

FirmwareCacheService& AppServices::firmwareCache() const
{
    return _options.firmwareCache ? *_options.firmwareCache : FirmwareCacheService::instance();
}

DefaultEnhancementsService& AppServices::defaultEnhancements() const
{
    return _options.defaultEnhancements ? *_options.defaultEnhancements : DefaultEnhancementsService::instance();
}

SmartImportService& AppServices::smartImport() const
{
    return _options.smartImport ? *_options.smartImport : SmartImportService::instance();
}

ImageExclusionService& AppServices::imageExclusions() const
{
    return _options.imageExclusions ? *_options.imageExclusions : ImageExclusionService::instance();
}

bool AppServices::isRemoteConnected() const { return _remoteSync->isRemoteConnected(); }

namespace {
// The provider's start, holding what it uses until it ends: a start-up that
// stops early leaves it running on its own.
QCoro::Task<> initializeHeld(AppServices::Hold held, ServerProvider& provider, ServerProvider::WakeCallback wake,
                             FrameManager* frames)
{
    QCoro::Task<> initializing = provider.initialize(std::move(wake), frames);
    co_await std::move(initializing);
}

// The secrets older versions kept in clear among the preferences, beside the
// ones their owners move as they read them (the frames' passwords, the remote
// server's key): each moves to the keyring once it takes it.
QCoro::Task<> moveClearSecrets()
{
    static const std::pair<const char*, const char*> kept[] = {
        {"ai_credentials", "the AI keys"},
        {"wifi_password", "the home Wi-Fi password"},
        {"gp_picker_access_token", "the Google Photos sign-in"},
        {"gp_picker_refresh_token", "the Google Photos sign-in"},
    };
    for (const auto& [name, what] : kept) {
        Preferences& preferences = Preferences::instance();
        // Only a clear copy asks the keyring: a locked one prompts for each read.
        if (!preferences.contains(QLatin1String(name)))
            continue;
        QCoro::Task<ClearCopyRead> moving =
            readMovingClearCopy(SecretStore::instance(), preferences, QLatin1String(name), QLatin1String(what));
        co_await std::move(moving);
    }
}
} // namespace

QCoro::Task<> AppServices::start()
{
    if (_started || _disposed)
        co_return;
    _started = true;
    const Hold held = hold();
    QPointer<AppServices> self(this);
    QPointer<ServerTransferService> server = _server.get();
    ServerProvider::WakeCallback wake = [server](const QString& frameId, const QString& reason) {
        if (server)
            server->queueWakeAction(frameId, reason.isEmpty() ? std::nullopt : std::optional<QString>(reason));
    };
    FrameManager* frames = _frames.get();
    // In remote mode the provider reads the server's key first, and the
    // keyring may ask the user to unlock it: the photos and frames stored here
    // load meanwhile, and only what needs the server waits for it below.
    QCoro::Task<> providing = initializeHeld(hold(), *_provider, std::move(wake), frames);

    // The sources' stored settings first, before the window's first paint:
    // a page shows the sources as stored, never as none. Their listing (a web
    // page's capture can take a while) runs beside the rest.
    imageSources().restoringSources();
    QCoro::Task<> configuring = loadSourceConfigs();
    co_await std::move(configuring);
    if (!self || _disposed)
        co_return;
    QCoro::Task<> listing = listRestoredSources();

    _server->frameManager = frames;
    QCoro::Task<> loadingState = _server->loadState();
    co_await std::move(loadingState);
    if (!self || _disposed)
        co_return;

    _detector->serverTransferService = [server]() -> std::optional<PhotoServerFacts> {
        if (!server)
            return std::nullopt;
        return PhotoServerFacts{server->isRunning(), server->frameCount(), server->serverUrl()};
    };
    _detector->frameManager = frames;
    _detector->startMonitoring(); // runs on by itself

    _server->photoSettings = _settings.get();
    _serverLog = _server->logged.subscribe([self](const QString&) {
        if (self && !self->_disposed)
            emit self->photoServerChanged();
    });
    _serverListener = _server->addListener([self] {
        if (self && !self->_disposed)
            emit self->photoServerChanged();
    });

    _contextChanged = _detector->contextChanged.subscribe([self](const ConnectionContext& context) {
        if (!self || self->_disposed)
            return;
        self->_context = context;
        emit self->connectionContextChanged(context);
    });

    QCoro::Task<void> loading = frames->load();
    co_await std::move(loading);
    if (!self || _disposed)
        co_return;
    if (const std::optional<QString> aside = frames->keptAsideKey())
        _keptAsideNotices.append(keptAsideNotice(QStringLiteral("saved frames"), *aside));
    emit framesChanged(_frames->frames());
    startGuarded(moveClearSecrets()); // in the background: the keyring may wait on its prompt

    co_await std::move(listing);
    if (!self || _disposed)
        co_return;
    co_await std::move(providing);
    if (!self || _disposed)
        co_return;
    // The first reconciliation is start-up's own, below: the provider's
    // notice of its first connection came before the registry counted as loaded.
    _remoteSync->setRegistryLoaded();

    // From here on each frames change applies the rule; the load's own change did not.
    _framesLoaded = true;
    QCoro::Task<> serverRule = autoStartServerIfNeeded();
    co_await std::move(serverRule);
    if (!self || _disposed)
        co_return;

    QCoro::Task<ConnectionContext> checking = _detector->checkNow();
    const ConnectionContext context = co_await std::move(checking);
    if (!self || _disposed)
        co_return;
    _context = context;

    if (isRemoteConnected()) {
        _remoteSync->startPolling();
        QCoro::Task<> reconciling = _remoteSync->refresh();
        co_await std::move(reconciling);
        if (!self || _disposed)
            co_return;
    }
    _initialized = true;
    emit initialized();
}

QCoro::Task<> AppServices::loadSourceConfigs()
{
    const Hold held = hold();
    QPointer<AppServices> self(this);
    Preferences& prefs = Preferences::instance();
    std::shared_ptr<MultiFolderSource> folders = _folderSource;
    applyPhotoFileLimitPreference();

    if (!prefs.contains(PhotoSourceSettings::kFoldersKey)) {
        // Older installs kept a single folder; it is read, never rewritten.
        const QString legacy = prefs.getString(PhotoSourceSettings::kLegacyFolderKey);
        if (!legacy.isEmpty()) {
            try {
                Json folder = Json::object();
                folder["path"] = legacy.toStdString();
                folder["label"] = "Photos";
                Json config = Json::object();
                config["folders"] = Json::array({folder});
                QCoro::Task<> configuring = folders->configure(std::move(config));
                co_await std::move(configuring);
            } catch (const std::exception& error) {
                log(QStringLiteral("⚠️ Error loading folder config: ") + errorText(error));
            }
            if (!self)
                co_return;
        }
    } else {
        try {
            const QString stored = prefs.getString(PhotoSourceSettings::kFoldersKey);
            std::optional<Json> parsed = parseJson(stored.toUtf8());
            if (!parsed || !parsed->is_object()) {
                // Kept aside before the user's next change of folders overwrites it.
                bool fresh = false;
                const auto aside = keepUnreadableText(PhotoSourceSettings::kFoldersKey, stored, &fresh);
                if (aside && fresh)
                    _keptAsideNotices.append(keptAsideNotice(QStringLiteral("photo folder settings"), *aside));
                throw std::runtime_error(parsed ? "the folder configuration is not a JSON object"
                                                : "the folder configuration is not JSON");
            }
            Json config = std::move(*parsed);
            QCoro::Task<> configuring = folders->configure(std::move(config));
            co_await std::move(configuring);
        } catch (const std::exception& error) {
            log(QStringLiteral("⚠️ Error loading folder config: ") + errorText(error));
        }
        if (!self)
            co_return;
    }

    // A capture's browser of a run that was killed is ended with it; what it
    // left (its profile folder, a browser of an earlier version) goes now.
    WebScreenshotSource::sweepLeftoverBrowsers();
    if (prefs.contains(PhotoSourceSettings::kWebKey)) {
        try {
            const std::string text = prefs.getString(PhotoSourceSettings::kWebKey).toStdString();
            Json config = parseJsonOrThrow(text);
            if (std::shared_ptr<ImageSource> screenshots = _options.webScreenshotSource) {
                QCoro::Task<> configuring = screenshots->configure(std::move(config));
                co_await std::move(configuring);
            }
        } catch (const std::exception& error) {
            log(QStringLiteral("Warning: Error loading web screenshot config: ") + errorText(error));
        }
        if (!self)
            co_return;
    }

    // The generated images' settings; their key follows in the background,
    // since the keyring may ask first and nothing at start waits for it.
    ImageSourceManager& sources = imageSources();
    const PhotoSourceSettings stored(sources, prefs, SecretStore::instance());
    try {
        QCoro::Task<> restoring = stored.restoreAiSettings();
        co_await std::move(restoring);
    } catch (const std::exception& error) {
        log(QStringLiteral("Warning: Error loading AI source config: ") + errorText(error));
    }
    if (!self)
        co_return;
    sources.sourcesRestored();
    startGuarded(restoreAiKey(self, stored));
}

QCoro::Task<> AppServices::listRestoredSources()
{
    const Hold held = hold();
    QPointer<AppServices> self(this);
    std::shared_ptr<PhotoSettingsStores> settings = _settings;
    try {
        // Every folder's own settings, each kept by a store of its own.
        QCoro::Task<> loading = settings->sync();
        co_await std::move(loading);
    } catch (const std::exception& error) {
        log(QStringLiteral("⚠️ Error loading folder config: ") + errorText(error));
    }
    if (!self)
        co_return;
    ImageSourceManager& sources = imageSources();
    if (sources.hasConfiguredSources()) {
        QCoro::Task<> refreshing = sources.refreshAllSources();
        co_await std::move(refreshing);
        if (!self)
            co_return;
        sources.startFileWatching();
    }
}

QCoro::Task<> AppServices::restoreAiKey(QPointer<AppServices> self, PhotoSourceSettings stored)
{
    QCoro::Task<bool> reading = stored.restoreAiKey();
    const bool restored = co_await std::move(reading);
    if (!restored || !self || self->_disposed)
        co_return;
    // The source now lists its entry: the library and the Photos page follow.
    QCoro::Task<> refreshing = self->imageSources().refreshAllSources();
    co_await std::move(refreshing);
}

void AppServices::onFramesChanged(const QList<FrameConfig>& frames)
{
    if (_disposed)
        return;
    emit framesChanged(frames);
    if (_framesLoaded)
        autoStartServerIfNeeded();
}

QCoro::Task<> AppServices::autoStartServerIfNeeded()
{
    const Hold held = hold();
    if (_disposed || isRemoteConnected())
        co_return;
    int homeFrames = 0;
    for (const FrameConfig& frame : _frames->frames()) {
        if (frame.mode == FrameMode::home)
            ++homeFrames;
    }
    if (homeFrames == 0 || _server->isRunning() || _autoStarting)
        co_return;
    if (!imageSources().hasConfiguredSources()) {
        log(QStringLiteral("⚠️ Home mode frames exist but no image sources configured - server not started"));
        co_return;
    }
    QPointer<AppServices> self(this);
    ServerTransferService* server = _server.get();
    _autoStarting = true;
    try {
        QCoro::Task<> starting = server->start();
        co_await std::move(starting);
    } catch (const std::exception& error) {
        if (self)
            _autoStarting = false;
        log(QStringLiteral("⚠️ Failed to auto-start server: ") + errorText(error));
        co_return;
    }
    if (!self)
        co_return;
    _autoStarting = false;
    if (_server->isRunning())
        log(QStringLiteral("✅ Auto-started server for %1 home mode frame(s)").arg(homeFrames));
    if (!_disposed)
        emit photoServerChanged();
}

} // namespace tavelo
