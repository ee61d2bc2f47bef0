#pragma once
// One frame's own screen in the main window's content area: keeps the frame's
// facts live (its access point while the computer is on it, the remote photo
// server's copy in remote mode), brings the computer onto the frame's Wi-Fi,
// provisions it, saves its changes and shows the header with the firmware
// actions. MainScreen makes a fresh one for every frame selected in the
// sidebar and disposes of it when another page takes its place.

#include "tavelo_desktop/logic/display_truth.h"
#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/models/connection_context.h"
#include "tavelo_desktop/models/frame_config.h"
#include "tavelo_desktop/models/prepared_photo.h"
#include "tavelo_desktop/models/synced_image.h"
#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/models/wifi_connect_result.h"
#include "tavelo_desktop/screens/firmware/firmware_dialog.h"
#include "tavelo_desktop/screens/guides/guides_screen.h"
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/frames_link/frame_batch_sender.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/models/image_enhancement_settings.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QLabel;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tavelo {

class AppServices;
struct FrameChangeSent;
class RemoteChangesNote;
class ServerUnreachedNote;
class FrameApClient;
class FrameDetailController;
class CurrentPhotoCard;
class FrameDetailHeader;
class FrameTabBar;
class QuickActionsPanel;
class ScheduleTab;
class SettingsTab;
class StatusToast;
class ImageSource;
class LibrarySection;
class RemoteSourcesSection;
class OnFrameSection;
class Preferences;
class RemoteEnhancementStorageService;
class SecretNotKeptBanner;
class SecretStore;
class SharedFirmwareCache;
class SourcesSection;
class ThumbnailLoader;
class TransferSection;
struct FirmwareVersion;

class FrameDetailScreen : public QWidget
{
    Q_OBJECT
public:
    struct Timings {
        int tickMs = 1000;
        int livePollMs = 5000;
        int remotePollMs = 5000;
        int bleStartWaitMs = 4000;      // after Bluetooth started the access point
        int guideSettleMs = 1500;       // after the guide joined, before checking
        int afterGuideMs = 500;         // before the first check after a join
        int checkRetryMs = 800;         // between those checks
        int firmwareReopenMs = 500;     // the firmware window after a connect
        int messageMs = 4000;           // a firmware message
        int faultMessageMs = 8000;      // a firmware fault
        int statusClearMs = 4000;       // the status toast
        int commandShortClearMs = 3000; // a command's failure or Bluetooth text
        int commandLongClearMs = 8000;  // a command the frame accepted
        int commandTimeoutMs = 15000;
        int identityCheckMs = 3000; // the access point asked which frame it is, before a send
        int seenRewriteMs = 30000;  // a contact recorded this recently is not stored again
        int sessionEndTimeoutMs = 10000;
        int resumeSecondMs = 1000; // one second of the wait before detection resumes after a session
        // One photo sent to the frame's access point.
        int sendTimeoutMs = 120000;   // the frame holds its answer while it draws
        int resumeAfterSentMs = 3000; // polling paused after a 200
        int clearAfterSentMs = 1000;  // then the status and the selection go
        int resumeAfterTimeoutMs = 5000;
        int clearAfterTimeoutMs = 3000;
        int clearAfterFailureMs = 3000;
        int overrideNoticeMs = 2000; // "<source> customized for this frame"
        // A batch of photos sent to the frame's access point.
        int batchRetryMs = 8000;          // after the frame's storage was full
        int batchKeepAwakeMs = 10000;     // a ping between preparations
        int batchUploadTimeoutMs = 60000; // one upload
    };

    // The Bluetooth presence scan as the screen uses it.
    struct Presence {
        std::function<bool(const std::optional<QString>& bleName)> isFrameInRange;
        std::function<QCoro::Task<bool>(QString bleName)> enterTransferMode;
        std::function<void()> stopScanning;
        std::function<void()> startScanning;
        std::function<QCoro::Task<bool>(QString bleName)> wakeFrame;  // the wake command, else the doorbell
        std::function<QCoro::Task<bool>(QString bleName)> clearCache; // removes every photo on the frame
    };

    // One install of the offered firmware over the frame's access point.
    struct FirmwareInstall {
        SharedFirmwareCache* cache = nullptr;
        bool enablePreview = false;
        bool force = false;
        bool allowDowngrade = false;
        std::function<void(const QString&)> onModel;
        std::function<void(const FirmwareVersion&)> onOffer;
        std::function<void(const QString&)> onStatus;
        // Right before the image goes out: why it must not, none to go on.
        std::function<QCoro::Task<std::optional<QString>>()> confirmTarget;
        // The frame, as the gate let the firmware through to it.
        std::shared_ptr<FrameApClient> frame;
    };

    // What the screen reaches outside the services; tests give fakes.
    struct Seams {
        Presence presence;
        // The Wi-Fi connect guide to the frame's network (its name and password
        // in the record, if any); true when this frame answered.
        std::function<QCoro::Task<bool>(QWidget* parent, FrameConfig frame)> connectGuide;
        std::function<QCoro::Task<FirmwareUploadResult>(FirmwareInstall)> installFirmware;
        // Opens the guides at a documentation path over `parent`; the header shows no link without it.
        std::function<void(QWidget* parent, const QString& path)> openGuide;
        FirmwareDialogSeams firmwareDialog;
        // Wakes a frame by its Bluetooth name when the presence scan has not seen it.
        std::function<QCoro::Task<bool>(QString bleName)> tryWake;
        // Takes the computer off the frame's Wi-Fi, back to its home network.
        std::function<QCoro::Task<WifiConnectResult>()> leaveNetwork;
        // The platform's pickers; none chosen: none or empty.
        std::function<std::optional<QString>(QWidget* parent)> pickFolder;
        std::function<std::optional<QString>(QWidget* parent)> pickImageFile;
        std::function<QStringList(QWidget* parent)> pickImageFiles;
        // A batch photo's panel image from its bytes; the processor's worker when empty.
        std::function<QCoro::Task<QByteArray>(QByteArray bytes, bool landscape,
                                              std::optional<EnhancementProcessingArguments> arguments)>
            processPhoto;
        // An on-frame photo's menu at a global point: the chosen label, none when dismissed; a pop-up menu when empty.
        std::function<std::optional<QString>(QWidget* parent, QPoint at, QStringList labels)> tileMenu;
        // Where thumbnails of the photos on the frame are kept; "tavelo_frame_thumbs" in the temporary folder when empty.
        QString frameThumbsFolder;
        // Where the library folder list is kept; Preferences::instance() when null.
        Preferences* preferences = nullptr;
        Timings timings;
    };
    static Seams applicationSeams(AppServices& services);

    // The guides at `path` in a fixed 900 x 650 dialog over `parent`; closing it returns to the screen.
    static QDialog* openGuideDialog(QWidget* parent, const QString& path, GuidesScreen::Options options);

    FrameDetailScreen(FrameConfig frame, AppServices& services, SecretStore& secrets, Seams seams,
                      QWidget* parent = nullptr);
    ~FrameDetailScreen() override;

    // Undoes all that start-up did; nothing calls into the screen afterwards.
    void dispose();
    bool isOpen() const { return !_closed; }

    // --- state, for the sections and tests ------------------------------------
    const FrameConfig& frame() const { return _frame; }
    FrameDetailController& controller() const { return *_controller; }
    FrameDetailHeader* header() const { return _header; }
    // The Photos tab's column: the photo sections are added here.
    QVBoxLayout* photosPane() const { return _column; }
    QVBoxLayout* sectionsColumn() const { return _column; }
    // Above the tabbed row, for a banner that concerns every tab.
    QVBoxLayout* bannerSlot() const { return _bannerSlot; }
    int selectedTab() const { return _selectedTab; }
    void selectTab(int index);
    StatusToast* statusToast() const { return _toast; }
    CurrentPhotoCard* currentPhotoCard() const { return _card; }
    QuickActionsPanel* sessionPanel() const { return _sessionPanel; }
    QScrollArea* rightRail() const { return _rail; }
    const ConnectionContext& connectionContext() const { return _connectionContext; }
    QString statusMessage() const { return _statusMessage; }
    int wakeHourStart() const { return _wakeHourStart; }
    int wakeHourEnd() const { return _wakeHourEnd; }
    int updateIntervalMinutes() const { return _updateIntervalMinutes; }
    std::optional<QString> firmwareVersion() const { return _firmwareVersion; }
    const OptionalJson& liveTransferInfo() const { return _liveTransferInfo; }
    bool livePollInFlight() const { return _livePollInFlight; }
    bool remotePollInFlight() const { return _remotePollInFlight; }
    bool remoteRefreshRunning() const { return _remoteRefreshTimer.isActive(); }
    const QList<TaveloImageInfo>& libraryImages() const { return _libraryImages; }
    const QList<ImageSourceConfig>& remoteSources() const { return _remoteSources; }
    const QList<TaveloImageInfo>& remoteImages() const { return _remoteImages; }
    void setStatusMessage(const QString& text);

    // --- reaching and provisioning the frame ----------------------------------
    // Whose access point this is, as the gate judges the page's connection reading.
    FrameLink _link() const;
    ApIdentity _apIdentity() const { return _link().identity; }
    bool _connectedToThisFrame() const;
    bool _connectedToOtherFrame() const;
    // The gate, asked afresh right before `act` goes to this frame (the
    // detector's reading may be seconds old): the client when it may go.
    QCoro::Task<FramePass> _openFrame(FrameAct act, QString what);
    // The frame answered the gate as itself just now: a contact, kept on its record.
    void _recordSeen(const FrameLink& link);
    // Nothing went: the user hears why in the gate's words.
    void _showRefusal(const FramePass& pass);
    // The gate's refusal of `act` on the page's reading, logged and shown.
    void _refuseOnReading(FrameAct act, const QString& what);
    // _openFrame with the refusal shown; none when nothing is to go (that, or
    // the page closed meanwhile).
    QCoro::Task<std::optional<FramePass>> _openOrRefuse(FrameAct act, QString what);
    QCoro::Task<void> _showConnectGuide();
    QCoro::Task<bool> _showConnectGuideAndReturnResult();
    QCoro::Task<void> _afterConnectGuideSuccess();
    QCoro::Task<bool> _ensureConnectedForTransfer();
    QCoro::Task<void> _ensureFrameProvisioned();
    // The frame's password and key as the keyring holds them: a banner while
    // either is held for this run only, whose "Save again" writes them again.
    void _redrawSecretsBanner();
    // The frame's changes waiting for the remote server, or refused by it.
    void _redrawRemoteChanges();
    QCoro::Task<void> _keepSecretsAgain();
    // "Try again" on a key the keyring did not give: asks it again, and the frame gets the key it gives.
    QCoro::Task<void> _readKeyAgain();
    QCoro::Task<void> _fetchFrameStatus();
    // Asks the gate first unless given the pass a read just had.
    QCoro::Task<void> _fetchFirmwareVersion(std::optional<FramePass> confirmed = std::nullopt);
    QCoro::Task<void> _fetchStandaloneSchedule();
    QCoro::Task<void> _pushPendingScheduleIfAny();
    // Stores the shown schedule, or the given hours (the user's own choice).
    void _persistStandaloneSchedule();
    void _persistStandaloneSchedule(int wakeHourStart, int wakeHourEnd, int intervalMinutes);
    QCoro::Task<void> _setBlackAndWhite(bool value);

    // --- saving ---------------------------------------------------------------
    // Changes the frame's record as the registry holds it now by `change`
    // (only the fields the caller owns: what others stored meanwhile stays),
    // stamps the settings change (unless told it is none), shows, stores,
    // reloads the library and pushes the frame to a remote server.
    using FrameChange = std::function<void(FrameConfig&)>;
    QCoro::Task<void> _changeFrame(FrameChange change, bool isSettingsChange = true);
    // A fact the frame reported (battery, schedule, display): shown and stored, nothing more.
    QCoro::Task<void> _recordFrameChange(FrameChange change);
    // Shows `change` made to the frame's record at once, before the registry has it.
    void _showFrameChange(const FrameChange& change);
    // Changes the frame's entry of the source a card shows: the entry as stored
    // (the card's copy when none is stored yet), changed by `change`.
    static FrameChange _sourceEntryChange(FrameSourceConfig shown, std::function<void(FrameSourceConfig&)> change);
    // Pushes the frame's record to the remote server (remote mode only), with
    // the fields the user changed: while the server is away they wait, and go
    // once it answers; one the server refuses waits with the reason.
    QCoro::Task<void> _syncFrameToRemote(FrameConfig config, QStringList fields);
    // Logs what became of a change sent through the server handle.
    void _logFrameChange(const FrameChangeSent& outcome, const QString& done, const QString& failed);
    // The frame's photos and sources live on a remote server (mode remote),
    // whether or not it is reached now.
    bool _isRemoteMode() const;
    // The remote server is reached: only then is anything asked of it or pushed
    // to it. Fallen back, the in-process server stands in and holds none of it.
    bool _isRemoteReached() const;

    // --- firmware -------------------------------------------------------------
    QCoro::Task<FirmwareUpdateOutcome> _updateFirmware();
    QCoro::Task<bool> _forceReflashFirmware(bool allowDowngrade = false);
    QCoro::Task<bool> _uploadFirmwareToFrame(bool force = false, bool allowDowngrade = false);

    // --- live facts -----------------------------------------------------------
    QCoro::Task<QString> _inferDisplayModelFromFrame();
    std::optional<QString> _getEffectiveFirmwareVersion() const;
    // One tick of the 5 s timers, as the timers run them.
    void _livePollTick();
    void _remotePollTick();
    QCoro::Task<void> _refreshRemoteCurrentDisplay();
    QCoro::Task<void> _loadRemoteFrameConfig();
    void _onServerProviderChanged();
    void _onServerImageChanged();
    void _updateLibraryFromManager();

    // --- what the frame shows now --------------------------------------------
    DisplayVerdict _displayVerdict() const;
    bool _showNowDisplayingCard() const { return _displayVerdict().showCard; }
    bool _isFserverMode() const { return _connectionContext.mode != ConnectionMode::directTransfer; }
    QCoro::Task<void> _requestNextImageFserver();
    void _onCurrentDisplayTap(bool remoteStored, std::optional<TaveloImageInfo> served);
    // The library photo shown from the remote server's stored record, else one made from its path.
    std::optional<TaveloImageInfo> _remoteDisplayImage() const;

    // --- frame commands and the end of a live session ------------------------
    enum class CommandOutcome {
        accepted,   // the frame took it, over Wi-Fi or Bluetooth
        failed,     // sent, or tried, and not taken
        otherFrame, // nothing sent: the computer is on another frame's access point
    };
    QCoro::Task<CommandOutcome> _sendFrameCommand(QString path, QString label);
    QCoro::Task<void> _confirmAndSendCommand();
    QCoro::Task<void> _showTestDisplayPicker();
    QCoro::Task<void> _clearCache();
    QCoro::Task<void> _showArtStylePicker();
    QCoro::Task<void> _finishSession();
    QCoro::Task<void> _confirmShutdown();
    QCoro::Task<void> _endSessionAndSleep();

    // --- the Schedule and Settings tabs (schedule_tab.cpp, settings_tab.cpp) -
    ScheduleTab* scheduleTab() const { return _scheduleTab; }
    SettingsTab* settingsTab() const { return _settingsTab; }
    bool isUpdatingSchedule() const { return _isUpdatingSchedule; }
    // On an access point that is not another frame's: live schedule and maintenance.
    bool _onFramesAccessPoint() const;
    QCoro::Task<std::optional<int>> _pickHourDialog(QString title, int currentHour);
    QCoro::Task<void> _updateStandaloneSchedule(int start, int end, int interval);
    QCoro::Task<void> _pickStandaloneHour(bool isWake);
    QCoro::Task<void> _setRunAllDay(bool runAllDay);
    QCoro::Task<void> _pickTime(bool isWake);
    void _showFirmwareSettingsDialog();
    QCoro::Task<void> _confirmRemoveFrame();

    // Filled by the library and on-frame sections.
    QCoro::Task<void> _loadLibraryImages();
    // `onArrival`: started by the page as the computer joined an access point, not by the user.
    QCoro::Task<void> _syncOnFrameList(bool onArrival = false);
    QCoro::Task<void> _loadRemoteSourcesAndImages();

    // --- the frame's sources and library (frame_detail_library.cpp) ----------
    bool _imageMatchesAnySource(const TaveloImageInfo& photo) const;
    void _setLibraryImages(QList<TaveloImageInfo> images);
    QCoro::Task<void> _addSource(QString kind);
    void _overrideGlobalSource(std::shared_ptr<ImageSource> source, std::optional<bool> enabled = std::nullopt,
                               std::optional<QString> timeHint = std::nullopt,
                               std::optional<SortMode> sortMode = std::nullopt);
    QCoro::Task<void> _updateSourceSortMode(FrameSourceConfig config, SortMode mode);
    QCoro::Task<void> _updateSourceTimeHint(FrameSourceConfig config, QString hint);
    QCoro::Task<void> _toggleSourceEnabled(FrameSourceConfig config);
    QCoro::Task<void> _removeSource(FrameSourceConfig config);
    QCoro::Task<void> _addLocalFolderInline();
    // A library photo's menu (long press or right click on its tile), then what was chosen.
    QCoro::Task<void> _showLibraryImageMenu(TaveloImageInfo photo);
    QCoro::Task<void> _frameImage(QString path);
    QCoro::Task<void> _unframeImage();
    bool _isFramedImageDisplaying(const QString& path) const;
    void _openImageEditor(const TaveloImageInfo& photo);
    void _handleRemoteImageTap(const TaveloImageInfo& photo);
    // After an editor save: the photo's tiles fetch a fresh thumbnail.
    std::function<void()> _editorSavedHandler(const QString& path);
    void _pushEditor(QWidget* editor);
    QCoro::Task<void> _selectLibraryImage(TaveloImageInfo photo);
    QCoro::Task<void> _trackSyncedImage(QString imageId);
    QCoro::Task<void> _pickImage();
    QCoro::Task<void> _pickAndSendPhotos();
    // The thumbnail of a library tile, or none for now (the placeholder shows).
    std::optional<QImage> _libraryThumbnail(const TaveloImageInfo& photo, int width = 400);
    // True once the tile's picture is known not to load (the broken-image tile).
    bool _libraryThumbnailFailed(const TaveloImageInfo& photo) const;
    QCoro::Task<QByteArray> _fetchRemoteThumbnail(QString path, int size, QString key);
    // "<path>:400:v<version>": a saved edit gives the tile a new key.
    QString _remoteTileKey(const TaveloImageInfo& photo) const;
    void _loadSipsThumbnail(const TaveloImageInfo& photo, const QString& key);
    // Both photo grids draw their tiles again: a thumbnail has come or changed.
    void _repaintPhotoGrids();
    static QCoro::Task<void> _convertForThumbnail(QPointer<FrameDetailScreen> self, QString path, QString key);

    // --- batches and the photos on the frame (frame_detail_batch.cpp, frame_detail_on_frame.cpp) ---
    // The whole selection as one batch, in selection order.
    QCoro::Task<void> _transferMultipleImages();
    QCoro::Task<void> _transferMultipleImages(QList<TaveloImageInfo> images);
    QCoro::Task<void> _transferImageList(QList<TaveloImageInfo> photos);
    void _cancelBatchTransfer();
    QCoro::Task<void> _transferSingleImage(TaveloImageInfo photo);
    QCoro::Task<void> _trackSyncedImageFromLibrary(TaveloImageInfo photo, QString path);
    // The id a library file is uploaded under in a batch.
    QString _frameIdForPath(const QString& path) const;
    // A 200 px JPEG of quality 70 in Base64; none when the bytes do not decode.
    static std::optional<QString> _generateThumbnailBase64(const QByteArray& bytes);
    // One batch photo loaded, processed and named; records where it was read from.
    QCoro::Task<PreparedPhoto> _prepareLibraryPhoto(TaveloImageInfo photo,
                                                    std::shared_ptr<QHash<QString, QString>> pathsByPhoto);
    QCoro::Task<std::optional<QString>> _fetchThumbnailFromFrame(std::shared_ptr<FrameApClient> client,
                                                                 QString imageId);
    QCoro::Task<void> _showOnFrameTileMenu(SyncedImage photo, std::optional<QPoint> position, bool connected);
    QCoro::Task<void> _frameSyncedImage(SyncedImage photo);
    QCoro::Task<void> _deleteFromFrame(SyncedImage photo);
    QCoro::Task<void> _removeFromGallery(SyncedImage photo);
    // On this frame's access point (or one that cannot be told apart): the photos on the frame may be touched.
    bool _onFrameConnected() const;
    // "<folder>/<id>.jpg" with the characters a file name cannot hold replaced.
    QString _frameThumbPath(const QString& imageId) const;
    OnFrameSection* onFrameSection() const { return _onFrameSection; }

    // The batch as the transfer section shows it.
    bool multiSelectMode() const { return _multiSelectMode; }
    // Off also empties the selection.
    void setMultiSelectMode(bool on);
    const std::optional<TaveloImageInfo>& transferringImage() const { return _transferringImage; }
    const std::optional<QString>& batchStatus() const { return _batchStatus; }
    bool batchRunning() const { return _batchCancelToken.has_value(); }
    bool batchCancelRequested() const { return _batchCancelToken && _batchCancelToken->isCancelled(); }

    const QList<TaveloImageInfo>& selectedImages() const { return _selectedImages; }
    void setSelectedImages(QList<TaveloImageInfo> images) { _selectedImages = std::move(images); }
    bool isTransferring() const { return _isTransferring; }
    double transferProgress() const { return _transferProgress; }
    const QHash<QString, int>& thumbnailVersions() const { return _thumbnailVersions; }
    SourcesSection* sourcesSection() const { return _sourcesSection; }
    LibrarySection* librarySection() const { return _librarySection; }

    // --- a standalone frame's Photos tab (frame_detail_transfer.cpp) ----------
    TransferSection* transferSection() const { return _transferSection; }
    const std::optional<QString>& sourceFilter() const { return _sourceFilter; }
    void _buildDirectPhotosPane();
    void _redrawTransferSection();
    // "Transfer All" pressed before any reading of the connection: read it, then go on as the card does.
    QCoro::Task<void> _transferSelectedOnceRead();
    bool isLoadingRemote() const { return _isLoadingRemote; }
    QString selectedImagePath() const { return _selectedImagePath; }

    // --- a served frame's Photos tab (frame_detail_server_pane.cpp) ----------
    // Shows the pane of the selected tab (the Photos tab's by the frame's mode) and returns it.
    QWidget* _buildTabPane();
    QWidget* currentTabPane() const;
    bool _servingLibraryEmpty() const;
    QString _librarySummary() const;
    QCoro::Task<void> _addGlobalSourceToFrame(ImageSourceConfig source);
    QCoro::Task<void> _toggleRemoteSourceEnabled(FrameSourceConfig config);
    QCoro::Task<void> _updateRemoteSourceTimeHint(FrameSourceConfig config, QString hint);
    QCoro::Task<void> _updateRemoteSourceSortMode(FrameSourceConfig config, SortMode mode);
    QCoro::Task<void> _removeRemoteSource(FrameSourceConfig config);
    QCoro::Task<void> _updateRemoteSourceConfig(FrameSourceConfig config);
    // Shows the change at once, stores it, then pushes the stored entries to the remote server.
    QCoro::Task<void> _applyRemoteSourceChange(FrameChange change);
    QCoro::Task<void> _syncFrameSourceConfigsToRemote(QList<FrameSourceConfig> sourceConfigs);
    void _refilterRemoteLibrary();
    RemoteSourcesSection* remoteSourcesSection() const { return _remoteSourcesSection; }
    // The orange warning's text while it shows, else empty.
    QString emptyLibraryBannerText() const;
    // What the banner says of the frame's secrets the keyring did not keep; empty while hidden.
    QString secretsBannerText() const;

signals:
    // The screen asks to be closed; the main screen clears its selection.
    void closeRequested();
    // After every redraw: the batch, the selection or the status may have changed.
    void transferStateChanged();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    friend class ScheduleTab;
    friend class SettingsTab;
    void _setupListeners();
    void _onContextChanged(const ConnectionContext& context);
    void _onFramesChanged(const QList<FrameConfig>& frames);
    void _takeOverContext(const ConnectionContext& context);
    QCoro::Task<void> _firstCheck();
    QCoro::Task<void> _livePoll();
    void _startCardRefreshTimer();
    void _startRemoteRefreshTimer();
    void _redraw();
    void _buildPage();
    void _buildRightRail();
    void _refreshCard();
    void _armStatusAutoClear();
    // While the returned hold lives, a progress text (one without a result
    // mark) stays shown: the work it names is still going on. The toast's
    // clearing starts when the last hold ends.
    [[nodiscard]] std::shared_ptr<void> _holdProgress();
    int _progressHolds = 0;
    void _persistDisplay(DisplayPersist record);
    // Clears the status text `delayMs` later if it still contains `marker`.
    void _clearStatusLater(int delayMs, QString marker);
    void _showFirmwareMessage(const QString& text, bool fault);
    // A failure no caller can take: into the crash log and the status line.
    void _reportFailure(const QString& error);
    // Runs a task nobody awaits; a failure it lets out is reported, not thrown.
    void _start(QCoro::Task<void> task);

    AppServices& _services;
    SecretStore& _secrets;
    Seams _seams;

    FrameConfig _constructedFrame;
    FrameConfig _frame;
    std::unique_ptr<FrameDetailController> _controller;
    ConnectionContext _connectionContext;
    QString _statusMessage;
    QList<TaveloImageInfo> _libraryImages;
    QList<ImageSourceConfig> _remoteSources;
    QList<TaveloImageInfo> _remoteImages;
    int _wakeHourStart = 7;
    int _wakeHourEnd = 23;
    int _updateIntervalMinutes = 120;
    bool _isUpdatingSchedule = false;
    std::optional<QString> _firmwareVersion;
    OptionalJson _liveTransferInfo;
    bool _livePollInFlight = false;
    bool _remotePollInFlight = false;
    bool _wasRemoteMode = false;
    ServerReach _wasReach = ServerReach::local;
    quint64 _wasChoice = 0;       // the server the user chose: remote data shown is its
    bool _retryingRemote = false; // a retry asked on this page runs
    int _contextChangesHeard = 0; // by _onContextChanged, so the first check does not start its work twice
    bool _contextRead = false;    // the page has taken a reading of its own (not only the one it opened with)
    bool _closed = false;

    // The detector's callback before this screen wrapped it; the registry's comes back with the hook.
    Subscription _contextChanged;
    Subscription _framesChanged;
    Subscription _imagesUpdated;
    Subscription _countingChanged;
    int _providerListener = -1;
    int _serverListener = -1;
    // Cleared on closing: the wrappers check it before calling in.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    QTimer _tickTimer;
    QTimer _cardRefreshTimer;
    QTimer _remoteRefreshTimer;
    QTimer _statusClearTimer;
    std::optional<QString> _armedStatusMessage;
    int _selectedTab = 0;
    std::optional<QString> _persistingDisplayPath; // a display record save that is under way
    // Marks the image sources' callback as this page's, so closing leaves another page's in place.

    // The frame's library and a send of one photo.
    QList<TaveloImageInfo> _selectedImages;
    bool _isLoadingRemote = false;
    std::shared_ptr<RemoteEnhancementStorageService> _remoteEnhancementStorage;
    QHash<QString, int> _thumbnailVersions;
    QHash<QString, std::optional<QByteArray>> _sipsThumbnails;
    QSet<QString> _sipsRequested;
    bool _isTransferring = false;
    double _transferProgress = 0.0;
    std::optional<TaveloImageInfo> _selectedLibraryImage;
    std::optional<TaveloImageInfo> _transferringImage;
    QString _selectedImagePath;
    QByteArray _selectedImageBytes;
    bool _multiSelectMode = false;
    std::optional<BatchCancelToken> _batchCancelToken;
    std::optional<QString> _batchStatus;
    OnFrameSection* _onFrameSection = nullptr;
    void _buildOnFrameSection();
    void _redrawOnFrame();
    void _buildLibrarySections();
    void _redrawLibrary();
    QWidget* _buildServerPhotosPane();
    QWidget* _buildEmptyLibraryBanner();
    void _redrawServerPane();
    QStackedWidget* _photosPanes = nullptr; // the direct pane, the served frame's pane
    QVBoxLayout* _serverColumn = nullptr;
    RemoteSourcesSection* _remoteSourcesSection = nullptr;
    QWidget* _emptyBanner = nullptr;
    ServerUnreachedNote* _unreachedNote = nullptr;
    RemoteChangesNote* _remoteChangesNote = nullptr;
    Subscription _remoteChanged;
    QCoro::Task<void> _retryRemoteServer();
    SecretNotKeptBanner* _secretsBanner = nullptr;
    SecretNotKeptBanner* _keyUnreadBanner = nullptr;
    Subscription _secretKept;
    Preferences& _preferences() const;
    void _writeFoldersConfig();

    FrameDetailHeader* _header = nullptr;
    FrameTabBar* _tabBar = nullptr;
    QVBoxLayout* _bannerSlot = nullptr;
    QStackedWidget* _panes = nullptr;
    SourcesSection* _sourcesSection = nullptr;
    LibrarySection* _librarySection = nullptr;
    TransferSection* _transferSection = nullptr;
    std::optional<QString> _sourceFilter; // the transfer grid's source, none for all
    ThumbnailLoader* _thumbnails = nullptr;
    QVBoxLayout* _column = nullptr;
    QScrollArea* _rail = nullptr;
    QVBoxLayout* _railColumn = nullptr;
    CurrentPhotoCard* _card = nullptr;
    QuickActionsPanel* _sessionPanel = nullptr;
    QWidget* _tabbedArea = nullptr;
    StatusToast* _toast = nullptr;
    ScheduleTab* _scheduleTab = nullptr;
    SettingsTab* _settingsTab = nullptr;
};

} // namespace tavelo
