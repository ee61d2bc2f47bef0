#pragma once
// The home screen: a fixed sidebar (frames list, navigation, update card,
// settings, version) and the content area showing the selected frame or the
// current navigation page. It creates and owns the long-lived services, wires
// them at start-up, starts the in-app photo server when home-mode frames need
// it and, while a remote photo server is connected, reconciles its frame list
// with the local registry every 5 s.

#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/server_access/server_provider.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QStackedWidget;
class QVariantAnimation;
class QVBoxLayout;

namespace tavelo {

class AppUpdateService;
class Clock;
class EnhancementStorageService;
class FrameManager;
class ImageSource;
class ImageSourceManager;
class MultiFolderSource;
class SidebarFrameRow;
class SidebarNavItem;
struct SidebarPicture;

class MainScreen : public QWidget
{
    Q_OBJECT
public:
    // Opens a screen or dialog that lives outside this one; given the main
    // screen for its services and as the parent.
    using Opener = std::function<void(MainScreen&)>;

    struct Options {
        ImageSourceManager* sources = nullptr; // ImageSourceManager::instance() when null
        AppUpdateService* updates = nullptr;   // AppUpdateService::instance() when null
        const Clock* clock = nullptr;          // the system clock when null
        ServerTransferService::Options server; // sources and clock are filled in from above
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
        int messageBarMs = 4000;
        // Adding a frame: the new frame, or none when the user gave up.
        std::function<QCoro::Task<std::optional<FrameConfig>>(MainScreen&)> showOnboarding;
        // The settings dialog's entries; an entry without an opener is not shown.
        Opener aiSettings;
        Opener serverSettings;
        Opener processingDefaults;
        Opener usbRecovery;
    };

    static constexpr int kSidebarWidth = 240;
    static constexpr int kFramesListMaxHeight = 180;
    static constexpr qint64 kStaleRemoteFrameSecs = 6 * 3600;
    static constexpr int kSidebarThumbnailSize = 56;

    // The application's screen: `withApplicationSources(Options{})`.
    explicit MainScreen(QWidget* parent = nullptr);
    explicit MainScreen(Options options, QWidget* parent = nullptr);
    ~MainScreen() override;

    // Fills the photo-library, generated-image and web screenshot sources
    // that `options` leaves empty with the application's own.
    static Options withApplicationSources(Options options);

    // The services this screen owns, for the screens it opens.
    FrameManager& frameManager() { return *_frames; }
    ServerTransferService& server() { return *_server; }
    ServerProvider& serverProvider() { return *_provider; }
    ConnectionDetector& connectionDetector() { return *_detector; }
    EnhancementStorageService& settingsStore() { return *_settings; }
    MultiFolderSource& folderSource() { return *_folderSource; }
    ImageSourceManager& imageSources() { return *_sources; }

    // True once start-up wiring is done (registry loaded, server rule applied).
    bool isInitialized() const { return _initDone; }
    bool isRemoteConnected() const;
    bool isRemotePolling() const { return _pollTimer && _pollTimer->isActive(); }
    ConnectionContext connectionContext() const { return _context; }

    QList<SidebarFrameRow*> frameRows() const;
    QList<SidebarNavItem*> navItems() const { return _navItems; }
    int navigationIndex() const { return _navIndex; }
    std::optional<QString> selectedFrameId() const { return _selectedFrameId; }
    QWidget* currentPage() const;
    QWidget* updateCard() const { return _updateCard; }
    QWidget* settingsButton() const { return _settingsButton; }
    QWidget* updateCheckControl() const { return _checkButton; }
    // The notice shown at the bottom of the window, or an empty text.
    QString messageBarText() const;

    void selectFrame(const QString& id);
    void selectNavigation(int index);

    // Starts the in-app photo server when a home-mode frame needs it and a
    // photo source is configured; never stops it.
    QCoro::Task<> autoStartServerIfNeeded();
    // One reconciliation pass between the remote server's frames and the registry.
    QCoro::Task<> refreshRemoteFrames();
    QCoro::Task<> checkForUpdates();
    // The settings dialog; returns once it is open (it is modeless for tests).
    QWidget* showSettings();
    QCoro::Task<> showOnboardingWizard();
    // A red notice at the bottom of the window.
    void showMessageBar(const QString& text);

    void dispose();

private:
    QCoro::Task<> initialize();
    QCoro::Task<> loadSourceConfigs();
    void installUpdateCallbacks();
    void restoreUpdateCallbacks();
    void onFramesChanged(const QList<FrameConfig>& frames);
    void onServerProviderChanged();
    void startRemoteFramePolling();
    void stopRemoteFramePolling();
    QCoro::Task<> runRemoteRefresh();
    QCoro::Task<> dropFrame(QString id, QPoint globalPos);
    QCoro::Task<> downloadUpdate();
    QCoro::Task<> installUpdate();

    QWidget* buildSidebar();
    void rebuild();
    void rebuildFramesList();
    void rebuildUpdateCard();
    void rebuildFooter();
    void rebuildContent();
    QWidget* buildPlaceholderPage(const QString& title, const QString& text);
    SidebarPicture pictureFor(const FrameConfig& frame);
    SidebarPicture filePicture(const QString& path);
    QCoro::Task<> decodeFilePicture(QString path);
    QCoro::Task<> fetchSidebarThumbnail(QString path, QString key);

    // Work in flight holds the owned services, so closing the screen while
    // it waits frees nothing that work still uses.
    struct ServiceHold;
    ServiceHold holdServices() const;

    Options _options;
    const Clock* _clock = nullptr;
    ImageSourceManager* _sources = nullptr;
    AppUpdateService* _updates = nullptr;
    std::shared_ptr<FrameManager> _frames;
    std::shared_ptr<ConnectionDetector> _detector;
    std::shared_ptr<EnhancementStorageService> _settings;
    std::shared_ptr<ServerProvider> _provider;
    std::shared_ptr<ServerTransferService> _server;
    std::shared_ptr<MultiFolderSource> _folderSource;
    int _serverListener = -1;
    int _providerListener = -1;
    bool _disposed = false;
    bool _initDone = false;
    bool _registryLoaded = false;
    // Provider changes so far, and the one a running remote pass belongs to:
    // a tick skips a pass while one waits, a new server does not.
    quint64 _providerChanges = 0;
    std::optional<quint64> _remotePassFor;

    // The update service's callbacks as they were before this screen wrapped them.
    struct UpdateCallbacks {
        std::function<void(bool)> available;
        std::function<void(double)> progress;
        std::function<void(const QString&)> downloaded;
        std::function<void(const QString&)> error;
    };
    std::optional<UpdateCallbacks> _previousUpdateCallbacks;
    bool _updateAvailable = false;
    bool _downloadingUpdate = false;
    double _downloadProgress = 0.0;
    bool _updateDownloaded = false;
    bool _checkingForUpdates = false;

    QList<FrameConfig> _frameList;
    ConnectionContext _context;
    std::optional<QString> _selectedFrameId;
    int _navIndex = 0;
    std::unique_ptr<QTimer> _pollTimer;

    // Remote thumbnails by "sidebar:" + display path, and the fetches in flight.
    QHash<QString, QPixmap> _thumbnailCache; // the remote server's row pictures, decoded
    QSet<QString> _thumbnailFetches;
    // Local pictures decoded for the rows (a null pixmap: cannot be decoded).
    QHash<QString, QPixmap> _fileThumbnails;
    QSet<QString> _fileThumbnailDecodes;

    QString _framesSignature;     // what the frames list shows now
    QString _updateCardSignature; // what the update card shows now
    QVariantAnimation* _pulse = nullptr;
    QLabel* _framesCount = nullptr;
    QWidget* _framesHolder = nullptr;
    QVBoxLayout* _framesLayout = nullptr;
    QList<SidebarNavItem*> _navItems;
    QWidget* _updateCard = nullptr;
    QWidget* _settingsButton = nullptr;
    QWidget* _checkButton = nullptr;
    QStackedWidget* _content = nullptr;
    QWidget* _page = nullptr;
    QPointer<QWidget> _settingsDialog;
};

} // namespace tavelo
