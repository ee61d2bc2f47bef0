#pragma once
// The application's long-lived services in one place. The entry point makes
// one before the first screen; MainScreen and every page receive it (or just
// the services they use) and never make a service or call instance(). It makes
// its services in start-up order, wires them in start(), and disposes of them
// in reverse. Tests build one on loopback fakes through Options.

#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/image_sources/photo_source_settings.h"
#include "tavelo_desktop/services/server_access/server_provider.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tavelo {

class AppUpdateService;
class BlePresenceService;
class Clock;
class DefaultEnhancementsService;
class FirmwareCacheService;
class FrameGate;
class FrameManager;
class ImageExclusionService;
class ImageSource;
class ImageSourceManager;
class MultiFolderSource;
class PanelProcessing;
class PhotoSettingsStores;
class RemoteFrameChanges;
class RemoteFrameSync;
class ServerHandle;
class SmartImportService;
class UsbFlashService;

class AppServices : public QObject
{
    Q_OBJECT
public:
    struct Options {
        const Clock* clock = nullptr; // the system clock when null
        // Process-wide services; their instance() when null.
        ImageSourceManager* imageSources = nullptr;
        AppUpdateService* appUpdates = nullptr;
        BlePresenceService* blePresence = nullptr;
        FirmwareCacheService* firmwareCache = nullptr;
        DefaultEnhancementsService* defaultEnhancements = nullptr;
        SmartImportService* smartImport = nullptr;
        ImageExclusionService* imageExclusions = nullptr;
        // The in-app photo server; its sources, clock, firmware cache and
        // exclusions are filled in from above.
        ServerTransferService::Options server;
        // The server provider; localFactory makes the in-process server interface.
        ServerProvider::Options provider;
        // The connection detector's Bluetooth presence (BlePresenceService when
        // unset), the frame's access point (the setting when empty) and the
        // frame-network check (the detector's own when unset).
        std::optional<ConnectionDetector::Presence> presence;
        QUrl frameUrl;
        std::function<QCoro::Task<std::optional<bool>>()> onFrameSubnet;
        // Registered after the folder source, in this order, when given.
        std::shared_ptr<ImageSource> photoLibrarySource;
        std::shared_ptr<ImageSource> aiSource;
        std::shared_ptr<ImageSource> webScreenshotSource;
        int remotePollIntervalMs = 5000;
        // Panel runs and previews of the pages; EinkAppProcessor's when null.
        std::shared_ptr<PanelProcessing> panelProcessing;
        // Makes the USB flashing service of one opening of the recovery page;
        // the default settings and the system's serial ports when unset.
        std::function<std::shared_ptr<UsbFlashService>()> usbFlash;
    };

    // Fills the photo-library, generated-image and web screenshot sources
    // that `options` leaves empty with the application's own.
    static Options withApplicationSources(Options options);

    explicit AppServices(Options options, QObject* parent = nullptr);
    ~AppServices() override;

    AppServices(const AppServices&) = delete;
    AppServices& operator=(const AppServices&) = delete;

    // The start-up wiring: server provider, image sources and their saved
    // settings, the photo server's state, the connection detector, the frame
    // registry, the photo server rule, the first connection check and, while
    // a remote server is connected, its frames. Only the first call has an
    // effect; initialized() tells when it is done.
    QCoro::Task<> start();
    bool isInitialized() const { return _initialized; }
    // What start() found unreadable and set aside, worded for the window's
    // notice; handed out once.
    QStringList takeKeptAsideNotices() { return std::exchange(_keptAsideNotices, {}); }
    // Stops the connection monitoring and the remote polling and lets go of
    // every callback set in other services. The destructor calls it.
    void dispose();
    bool isDisposed() const { return _disposed; }
    // Writes now what waits to be written later (a frame's reported status
    // waiting for its interval): the session is ending, or the application stops.
    void landPendingWrites();
    // The application stops (its window closed, a stop signal, the session's
    // end): what waits is written, the monitoring stops and the photo server
    // closes its connections, also while work in flight still holds the
    // services. Calling it again does nothing more.
    void windDown();

    // --- owned, for the life of the window ------------------------------------
    FrameManager& frames() const { return *_frames; }
    ConnectionDetector& connectionDetector() const { return *_detector; }
    // The one way to a frame's access point: which frame is there, and a client only for what may go.
    FrameGate& frameGate() const { return *_gate; }
    // Each photo's settings, from the configured folder that holds it.
    PhotoSettingsStores& settingsStore() const { return *_settings; }
    ServerProvider& serverProvider() const { return *_provider; }
    // The one way to the photo server for pages and what acts for the user.
    std::shared_ptr<ServerHandle> serverHandle() const { return _serverHandle; }
    ServerTransferService& photoServer() const { return *_server; }
    RemoteFrameSync& remoteFrameSync() const { return *_remoteSync; }
    // Frames changed while the remote server was not reached, waiting to be sent.
    RemoteFrameChanges& remoteFrameChanges() const { return *_remoteChanges; }
    MultiFolderSource& folderSource() const { return *_folderSource; }
    // Shared, so a run a page started can outlive the page.
    std::shared_ptr<PanelProcessing> panelProcessing() const { return _panelProcessing; }
    // None when the options left them out (tests).
    std::shared_ptr<ImageSource> photoLibrarySource() const { return _options.photoLibrarySource; }
    std::shared_ptr<ImageSource> aiSource() const { return _options.aiSource; }
    std::shared_ptr<ImageSource> webScreenshotSource() const { return _options.webScreenshotSource; }

    // --- process-wide ---------------------------------------------------------
    const Clock& clock() const { return *_clock; }
    // The frame's access point the connection detector probes.
    QUrl frameUrl() const;
    ImageSourceManager& imageSources() const;
    AppUpdateService& appUpdates() const;
    BlePresenceService& blePresence() const;
    FirmwareCacheService& firmwareCache() const;
    DefaultEnhancementsService& defaultEnhancements() const;
    SmartImportService& smartImport() const;
    ImageExclusionService& imageExclusions() const;
    // A new USB flashing service, shared with the work it starts.
    std::shared_ptr<UsbFlashService> makeUsbFlashService() const;

    // --- state the screens show -----------------------------------------------
    ConnectionContext connectionContext() const { return _context; }
    // Mode remote, a server interface, and no connection error.
    bool isRemoteConnected() const;

    // Starts the in-app photo server when a home-mode frame needs it and a
    // photo source is configured; never stops it. Runs at start-up and after
    // every change of the frame list.
    QCoro::Task<> autoStartServerIfNeeded();

    // Work in flight holds the services it waits on, so closing the window
    // while it waits frees nothing that work still uses.
    struct Hold {
        std::shared_ptr<FrameManager> frames;
        std::shared_ptr<ConnectionDetector> detector;
        std::shared_ptr<FrameGate> gate;
        std::shared_ptr<PhotoSettingsStores> settings;
        std::shared_ptr<ServerProvider> provider;
        std::shared_ptr<ServerTransferService> server;
        std::shared_ptr<RemoteFrameChanges> remoteChanges;
        std::shared_ptr<ServerHandle> serverHandle;
        ~Hold();
    };
    Hold hold() const;

signals:
    // The registry's list, in its order, after every change.
    void framesChanged(const QList<FrameConfig>& frames);
    void connectionContextChanged(const ConnectionContext& context);
    // After the provider's own change notification has been followed.
    void serverProviderChanged();
    // The photo server started, logged a line or served a picture.
    void photoServerChanged();
    // A remote pass saved frames, or moved a frame's display away from a path.
    void remoteFramesChanged();
    void remoteDisplayChanged(const QString& oldPath);
    // start() is done.
    void initialized();

private:
    // The sources' stored settings; nothing here waits on a file or a peer.
    QCoro::Task<> loadSourceConfigs();
    // Then each folder's photo settings and the sources' first listing.
    QCoro::Task<> listRestoredSources();
    static QCoro::Task<> restoreAiKey(QPointer<AppServices> self, PhotoSourceSettings stored);
    void onFramesChanged(const QList<FrameConfig>& frames);

    Options _options;
    const Clock* _clock = nullptr;
    // In start-up order; released in reverse.
    std::shared_ptr<FrameManager> _frames;
    std::shared_ptr<ConnectionDetector> _detector;
    std::shared_ptr<FrameGate> _gate;
    std::shared_ptr<PhotoSettingsStores> _settings;
    std::shared_ptr<ServerProvider> _provider;
    std::shared_ptr<ServerTransferService> _server;
    std::shared_ptr<RemoteFrameChanges> _remoteChanges;
    std::shared_ptr<ServerHandle> _serverHandle;
    std::unique_ptr<RemoteFrameSync> _remoteSync;
    std::shared_ptr<MultiFolderSource> _folderSource;
    std::shared_ptr<PanelProcessing> _panelProcessing;

    ConnectionContext _context;
    Subscription _framesChanged;
    Subscription _contextChanged;
    Subscription _serverLog;
    int _providerListener = -1;
    int _serverListener = -1;
    bool _started = false;
    bool _initialized = false;
    bool _framesLoaded = false;
    bool _autoStarting = false; // a start is in flight: a frames change meanwhile does not start again
    QStringList _keptAsideNotices;
    bool _disposed = false;
};

} // namespace tavelo
