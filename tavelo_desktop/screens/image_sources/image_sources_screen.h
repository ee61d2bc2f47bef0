#pragma once
// The "Photos" page: where photos come from and the library they make. In
// local mode a Sources panel (folders, the photo-library picker, generated
// images, web screenshots) beside the merged library of ImageSourceManager,
// with filters, tile shapes, hiding with Undo and the photo editor's hand-off;
// in remote mode it follows the remote photo server. The main screen makes it
// for the "Photos" entry; the onboarding wizard shows it in a dialog.

#include "tavelo_desktop/models/image_source_config.h"
#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/services/image_sources/photo_source_settings.h"
#include "tavelo_shared/util/json_fwd.h"
#include "tavelo_shared/util/listeners.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLayout;
class QHBoxLayout;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QFrame;

namespace tavelo {

enum class ServerReach;

class AIGeneratedSource;
class AppServices;
class DroppedPhotosStrip;
class GooglePhotosSource;
class ImageExclusionService;
class ImageSource;
class ImageSourceManager;
class LocalPhotoGrid;
class MultiFolderSource;
class PageStack;
class PhotoSettingsStores;
class RemoteEnhancementStorageService;
class Preferences;
class Spinner;
class SecretStore;
class ServerHandle;
class ServerInterface;
class ServerProvider;
class SmartImportDialog;
class SmartImportService;
class ThumbnailLoader;
class WebScreenshotSource;

// What the photo editor is opened with.
struct ImageEditorRequest {
    TaveloImageInfo image;
    std::shared_ptr<ImageSource> source;
    std::shared_ptr<PhotoSettingsStores> storage;
    // A remote server's photo keeps its settings on that server instead.
    std::shared_ptr<RemoteEnhancementStorageService> remoteStorage;
    std::function<void()> onSaved; // after the editor stored the photo's settings
    bool isLandscape = true;
};

// A remote photo's burst group, as the page hands it to the group dialog.
struct BurstGroupRequest {
    QString groupId;
    OptionalJson alternates; // the server's list of {"path", "name", "is_best_pick", ...}, in its order
    std::shared_ptr<ServerHandle> server;
    // A photo of the group was clicked: the dialog closes, the editor opens on it.
    std::function<void(const QString& path)> onImageTap;
    std::function<void()> onPrimaryChanged;
    std::function<void()> onUngrouped;
    std::function<void()> onRejected;
    std::function<void()> onMerged;
};

class ImageSourcesScreen : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kSourcesPanelWidth = 320;
    static constexpr int kThumbnailWidth = 300;
    static constexpr int kRemoteThumbnailSize = 400; // what the remote library asks the server for
    static constexpr int kPageBottomMargin = 16;
    static inline const QString kOrientationKey = QStringLiteral("photos_preview_orientation");
    // Where the sources' settings are stored (PhotoSourceSettings writes them).
    static inline const QString kFoldersKey = PhotoSourceSettings::kFoldersKey;
    static inline const QString kAiKey = PhotoSourceSettings::kAiKey;
    static inline const QString kWebKey = PhotoSourceSettings::kWebKey;
    // The generated-images source's key, in the secret store.
    static inline const QString kAiSecretKey = PhotoSourceSettings::kAiSecretKey;
    static inline const QString kDefaultPrompt = QStringLiteral("A serene landscape photograph, professional quality");

    struct Services {
        ImageSourceManager& sources;
        ImageExclusionService& exclusions;
        ServerProvider* provider = nullptr; // none: always local
        Preferences& preferences;
        SecretStore& secrets;
        SmartImportService* smartImport = nullptr; // none: the header's "Smart Import" does nothing
        // The application's photo settings, one store per folder; none: the page keeps its own.
        std::shared_ptr<PhotoSettingsStores> settings;
        // The way to the photo server, over `provider`; none: always local.
        std::shared_ptr<ServerHandle> server;
    };

    // What tests replace: the pickers, the dialogs' timers, the crash log.
    struct Seams {
        // The folder picker: a path, or none when cancelled.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent)> pickDirectory;
        // The crash log the folder breadcrumbs go to; the user's when empty.
        QString crashLogPath;
        // The sources made when none of their class is registered.
        std::function<std::shared_ptr<MultiFolderSource>()> makeFolderSource;
        std::function<std::shared_ptr<GooglePhotosSource>()> makePickerSource;
        std::function<std::shared_ptr<AIGeneratedSource>()> makeAiSource;
        std::function<std::shared_ptr<WebScreenshotSource>()> makeWebSource;
        // Multiplies the long press, the picker dialog's poll and the Smart Import polls.
        qreal timeScale = 1.0;
        // The server folder browser in select-only mode, for Smart Import's "Browse Folder".
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, std::shared_ptr<ServerHandle> server)>
            pickServerFolder;
        // The server folder browser in adding mode: runs `onAdd` with the chosen
        // path and display name and answers whether a folder was added. Without
        // it, "Add" picks a folder with pickServerFolder and adds it unnamed.
        using AddFolder = std::function<QCoro::Task<>(QString path, QString displayName)>;
        std::function<QCoro::Task<bool>(QWidget* parent, std::shared_ptr<ServerHandle> server, AddFolder onAdd)>
            addServerFolder;
        // Shows a burst group and returns once it is closed; a tap on a burst
        // tile does nothing else without it.
        std::function<QCoro::Task<>(QWidget* parent, BurstGroupRequest request)> showBurstGroup;
        // The image source through which the editor loads a remote photo.
        std::function<std::shared_ptr<ImageSource>(std::shared_ptr<ServerInterface> server)> makeRemoteImageSource;
    };

    ImageSourcesScreen(Services services, QWidget* parent = nullptr);
    ImageSourcesScreen(Services services, Seams seams, QWidget* parent = nullptr);
    ~ImageSourcesScreen() override;

    // The page as the application shows it, wherever it is shown (the main
    // window, the add-frame wizard's dialog): on the application's sources,
    // photo settings and Smart Import, its photos opening in the editor on the
    // page stack it lies on.
    static ImageSourcesScreen* forApplication(AppServices& services, Seams seams, QWidget* parent = nullptr);
    // That page on a page stack of its own, for a dialog: its editor opens inside it.
    static PageStack* inPageStack(AppServices& services, Seams seams, QWidget* parent = nullptr);
    // Pushes the photo editor for `request` on `pages`.
    static void openEditor(AppServices& services, const ImageEditorRequest& request, PageStack& pages);

    static Seams applicationSeams();

    // --- state, for the page's parts and tests -------------------------------
    bool _isRemoteMode() const;
    ServerReach _reach() const;
    // The minimized Smart Import's run is followed: a local one, or a server's while it is reached.
    bool _minimizedRunFollowed() const;
    int _totalImageCount() const;
    QList<TaveloImageInfo> _filteredImages() const;
    int _hiddenImageCount() const;
    bool isRefreshing() const { return _isRefreshing; }
    // The library's photos are counted: the local sources restored and listed, or a remote view loaded.
    bool imagesCounted() const;
    bool isDragging() const { return _isDragging; }
    QString previewOrientation() const { return _previewOrientation; }
    std::optional<QString> sourceFilter() const { return _sourceFilter; }
    bool selectionMode() const { return _selectionMode; }
    QList<QString> selectedKeys() const { return _selectedKeys; }
    bool showHidden() const { return _showHidden; }
    std::optional<QString> remoteError() const { return _remoteError; }
    std::shared_ptr<MultiFolderSource> localSource() const { return _localSource; }
    std::shared_ptr<GooglePhotosSource> googlePhotosSource() const { return _googlePhotosSource; }
    std::shared_ptr<AIGeneratedSource> aiSource() const { return _aiSource; }
    std::shared_ptr<WebScreenshotSource> webScreenshotSource() const { return _webScreenshotSource; }
    std::shared_ptr<PhotoSettingsStores> enhancementStorage() const { return _enhancementStorage; }
    LocalPhotoGrid* grid() const { return _grid; }
    ThumbnailLoader* thumbnails() const { return _thumbnails; }
    DroppedPhotosStrip* droppedPhotosStrip() const { return _droppedStrip; }

    // --- actions -------------------------------------------------------------
    QCoro::Task<> _initSources();
    QCoro::Task<> _addLocalFolder();
    QCoro::Task<> _removeLocalFolder(QString path);
    QCoro::Task<> refreshSources();
    // The Remove button of the picker, generated-images and screenshot cards.
    QCoro::Task<> removeSourceConfig(std::shared_ptr<ImageSource> source);
    QCoro::Task<> _saveConfigs(PhotoSourceSettings::AiKey aiKey = PhotoSourceSettings::AiKey::keep);
    // _saveConfigs, with a failure told in the window's notice; false when something was not stored.
    QCoro::Task<bool> saveConfigsSayingSo(PhotoSourceSettings::AiKey aiKey = PhotoSourceSettings::AiKey::keep);
    // The dialogs; each returns once it is open (they are window-modal).
    QWidget* _configureAI();
    QWidget* _configureGooglePhotos();
    QWidget* _configureWebScreenshot();
    QCoro::Task<> saveAiSettings(QString apiKey, QString prompt);
    void setPreviewOrientation(const QString& orientation);
    void selectFilter(std::optional<QString> sourceType);
    void tapTile(int row);
    void longPressTile(int row);
    void selectAll();
    void cancelSelection();
    QCoro::Task<> hideSelected();
    void toggleShowHidden();
    void _openImageEditor(const TaveloImageInfo& image);

    // --- Smart Import ------------------------------------------------------------
    // Opens the dialog (window-modal) and returns it.
    SmartImportDialog* _showSmartImportDialog();
    QCoro::Task<> _pollMinimizedSmartImport();
    // The last step of the remote load: a server run already going shows minimized.
    QCoro::Task<> _checkAndRestoreSmartImportState();
    QCoro::Task<> _loadSmartAlbums();
    bool smartImportMinimized() const { return _smartImportMinimized; }
    int minimizedPhase() const { return _minimizedPhase; }
    int minimizedProcessed() const { return _minimizedProcessed; }
    int minimizedTotal() const { return _minimizedTotal; }
    QWidget* minimizedIndicator() const { return _minimizedIndicator; }
    int smartAlbumCount() const;
    std::optional<QString> selectedSmartAlbum() const { return _selectedSmartAlbum; }

    // --- the remote server's library -------------------------------------------
    QCoro::Task<> _loadRemoteSources();
    QCoro::Task<> _retryRemote();
    QCoro::Task<> _loadRemoteImages(std::optional<QString> sourceId = std::nullopt);
    // The photos of what is selected now: the album or review view, else the source, else all.
    QCoro::Task<> _reloadRemoteView();
    // After dropped photos arrived on the server: the whole remote library again.
    QCoro::Task<> _reloadAfterUpload();
    QCoro::Task<> _selectRemoteSource(std::optional<QString> sourceId);
    QCoro::Task<> _selectSmartAlbum(std::optional<QString> albumId);
    QCoro::Task<> _addRemoteFolder();
    // The folder browser's add action; failures reach the browser.
    QCoro::Task<> _onAddRemoteFolder(QString path, QString displayName);
    QCoro::Task<> _removeRemoteSource(QString sourceId);
    QCoro::Task<> _addSmartAlbumToFrame(Json album);
    void _handleRemoteImageTap(const TaveloImageInfo& image);
    void _openRemoteImageEditor(const TaveloImageInfo& image);
    QCoro::Task<> _showGroupImages(TaveloImageInfo image);
    QCoro::Task<> _approveImage(TaveloImageInfo image);
    QCoro::Task<> _rejectImage(TaveloImageInfo image);
    QCoro::Task<> _showSimilarImagesDialog(Json similarImages);
    const QList<ImageSourceConfig>& remoteSources() const { return _remoteSources; }
    const QList<TaveloImageInfo>& remoteImages() const { return _remoteImages; }
    std::optional<QString> selectedRemoteSourceId() const { return _selectedRemoteSourceId; }
    // The album (or review view) and the source the listed photos are of.
    std::optional<QString> shownSmartAlbum() const { return _shownSmartAlbum; }
    std::optional<QString> shownRemoteSourceId() const { return _shownRemoteSourceId; }
    std::optional<TaveloImageInfo> hoveredImage() const { return _hoveredImage; }
    std::optional<TaveloImageInfo> lastTappedImage() const { return _lastTappedImage; }
    bool isLoadingRemoteSources() const { return _isLoadingRemoteSources; }
    bool isLoadingRemoteImages() const { return _isLoadingRemoteImages; }
    bool isLoadingSmartAlbums() const { return _isLoadingSmartAlbums; }
    int filteredCount() const { return _filteredCount; }
    int rejectedCount() const { return _rejectedCount; }
    std::shared_ptr<RemoteEnhancementStorageService> remoteStorage() const { return _remoteStorage; }

    // Closing for good: the provider's listener and the page's subscriptions go.
    void dispose();

signals:
    void editorRequested(const tavelo::ImageEditorRequest& request);
    void smartImportRequested();
    // Photo files dropped on the page.
    void filesDropped(const QList<QUrl>& files);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _onServerProviderChanged();
    // The page's way to the photo server; none when the page is always local.
    std::shared_ptr<ServerHandle> _remoteServer() const;
    void _onSmartImportComplete();
    void _onSmartImportMinimize();
    void _onSmartImportReset();
    void _followLocalRunMinimized();
    void _onMinimizedLocalProgress(int phase, int processed, int total, bool complete);
    void _endLocalRunMinimized();
    void _rebuildMinimizedIndicator();
    void _placeMinimizedIndicator();
    // Room under the page's content for the floating indicator (0: none).
    void _reserveIndicatorRoom(int indicatorHeight);
    void _applySmartAlbums(const Json& answer);
    void _setHoveredImage(std::optional<TaveloImageInfo> image);
    void _reloadAfterBurstChange();
    QString _remoteSourcesSignature() const;
    void _buildRemoteSourcesPanel(QVBoxLayout* layout);
    QWidget* _buildRemoteFoldersCard(QWidget* parent);
    QWidget* _buildSmartAlbumsCard(QWidget* parent);
    QWidget* _buildRejectionAlbumRow(QWidget* parent, QRgb colour, int count, const QString& emoji,
                                     const QString& viewId, const QString& label);
    QWidget* _buildRemoteNoteBox(QWidget* parent);
    void rebuildRemoteLibraryHeader();
    void rebuildRemoteLibrary();
    void resetRemoteView();
    void _loadPreferences();
    void _saveOrientation(const QString& value);
    // Stores the folder list; when the store refuses it, the folders go back
    // to `before` (what is stored) and the refusal is raised.
    QCoro::Task<> _saveLocalFoldersConfig(Json before);
    QCoro::Task<> refreshWithSpinner();
    void _cl(const QString& message) const;
    void reportFailure(const QString& what, const std::exception& error);

    QWidget* _buildHeader();
    QWidget* buildSourcesColumn();
    QWidget* buildLibraryColumn();
    void rebuild();
    void rebuildHeader();
    void rebuildSourcesPanel();
    void rebuildLibrary();
    void rebuildLibraryHeader();
    void placeToolbar();
    QWidget* _buildLocalFoldersCard(QWidget* parent);
    // A source's card in local mode, as it shows now.
    struct SourceCard {
        QString objectName;
        QString icon;
        QString title;
        QString description;
        bool configured = false;
        std::optional<int> count; // none while the library has not counted the source's photos yet
        std::function<void()> onConfigure;
        std::function<void()> onRemove; // none: no remove button
        bool beta = false;
    };
    QList<SourceCard> _localSourceCards();
    // What only a new set of cards shows (folders, sources set up or not).
    QString _localSourcesShape();
    QString _localFoldersTitle() const;
    QString _localFoldersDescription() const;
    // The cards' counts and descriptions set where they are; false when a card is missing.
    bool _updateLocalSourceCards();
    QWidget* _buildSourceCard(QWidget* parent, const SourceCard& card);
    std::optional<QImage> thumbnailOf(const TaveloImageInfo& image);

    Services _services;
    Seams _seams;

    // The page's state; the sources, the manager and the exclusions are shared.
    ImageSourceManager& _sourceManager;
    std::shared_ptr<PhotoSettingsStores> _enhancementStorage;
    ImageExclusionService& _exclusions;
    bool _isRefreshing = false;
    // The page's refresh found another listing running: it loads until that one's list arrives.
    bool _awaitingListing = false;
    std::optional<QString> _sourceFilter;
    std::optional<TaveloImageInfo> _lastTappedImage;
    QString _previewOrientation = QStringLiteral("landscape");
    std::optional<TaveloImageInfo> _hoveredImage;
    QList<ImageSourceConfig> _remoteSources;
    QList<TaveloImageInfo> _remoteImages;
    bool _isLoadingRemoteSources = false;
    bool _isLoadingRemoteImages = false;
    std::optional<QString> _remoteError;
    std::optional<QString> _selectedRemoteSourceId;
    // What `_remoteImages` holds the photos of; the selection above may be on its way to it.
    std::optional<QString> _shownSmartAlbum;
    std::optional<QString> _shownRemoteSourceId;
    quint64 _remoteViewLoad = 0; // each view load's number: an older one's answer is dropped
    bool _remoteListed = false;  // a view of the remote library was loaded (or failed): its count is known
    bool _selectionMode = false;
    QList<QString> _selectedKeys; // in the order selected
    bool _showHidden = false;
    std::shared_ptr<MultiFolderSource> _localSource;
    std::shared_ptr<GooglePhotosSource> _googlePhotosSource;
    std::shared_ptr<AIGeneratedSource> _aiSource;
    std::shared_ptr<WebScreenshotSource> _webScreenshotSource;
    bool _wasRemoteMode = false;
    ServerReach _wasReach{};
    bool _isDragging = false;
    bool _isPickingFolder = false;

    bool _smartImportMinimized = false;
    bool _minimizedLocalRun = false; // the indicator follows the local engine, not the server
    bool _minimizedPollRunning = false;
    int _minimizedPhase = 0;
    int _minimizedProcessed = 0;
    int _minimizedTotal = 0;
    std::unique_ptr<Json> _smartAlbums; // the server's album list (a JSON array)
    bool _isLoadingSmartAlbums = false;
    std::optional<QString> _selectedSmartAlbum;
    int _filteredCount = 0;
    int _rejectedCount = 0;
    std::shared_ptr<RemoteEnhancementStorageService> _remoteStorage;
    QWidget* _minimizedIndicator = nullptr;

    bool _disposed = false;
    int _providerListener = -1;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    Subscription _imagesUpdated;
    Subscription _countingChanged;     // the sources restored, the library first counted
    Subscription _smartImportProgress; // a minimized local run's reports

    ThumbnailLoader* _thumbnails = nullptr;
    QLabel* _subtitleRemote = nullptr;
    QWidget* _remoteLine = nullptr;
    QLabel* _remoteUrl = nullptr;
    QLabel* _remoteLinkIcon = nullptr;
    QPushButton* _smartImportButton = nullptr;
    QWidget* _countPill = nullptr;
    QLabel* _imageCount = nullptr;
    QLabel* _smartImportReason = nullptr; // why Smart Import is off, beside it
    QWidget* _sourcesColumn = nullptr;
    QWidget* _sourcesBody = nullptr;
    QString _sourcesSignature;
    QString _sourcesShape; // of the cards built
    QToolButton* _refreshButton = nullptr;
    Spinner* _refreshSpinner = nullptr;
    QWidget* _libraryColumn = nullptr;
    QWidget* _libraryHeader = nullptr;
    QLabel* _libraryTitle = nullptr;
    QLabel* _loadingText = nullptr;
    QLayout* _chipsLayout = nullptr;       // the chips wrap onto more lines where the column is narrow
    QWidget* _libraryHeaderEnds = nullptr; // the hidden-photos and orientation toggles
    QString _chipsSignature;
    QToolButton* _portraitButton = nullptr;
    QToolButton* _landscapeButton = nullptr;
    QPushButton* _hiddenToggle = nullptr;
    QStackedWidget* _libraryBody = nullptr;
    QWidget* _loadingView = nullptr;
    QWidget* _emptyView = nullptr;
    QLabel* _emptyIcon = nullptr;
    QLabel* _emptyText = nullptr;
    QWidget* _emptyAddFolder = nullptr;
    QWidget* _emptyHint = nullptr;
    QLabel* _emptyDetail = nullptr; // what failed and what to do, in the error state
    QWidget* _emptyRetry = nullptr;
    QWidget* _gridHolder = nullptr;
    LocalPhotoGrid* _grid = nullptr;
    QWidget* _toolbar = nullptr;
    QLabel* _selectedCount = nullptr;
    QWidget* _dropOverlay = nullptr;
    DroppedPhotosStrip* _droppedStrip = nullptr;
};

} // namespace tavelo
