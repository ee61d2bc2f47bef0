/*
 * Runs the detail page of one photo frame: it keeps a working copy of the frame's record, judges
 * whether the access point the computer is on belongs to that frame, and talks to the frame
 * through passes handed out by the frame gate. Changes go to the working copy first, then to the
 * registry, and user edits also go to a remote server where one is in use. Subscriptions and
 * timers feed the page, and most of their results end in a single redraw. Coroutines outlive the
 * page's visible life, so they hold a QPointer and look at it and at the open state again after a
 * wait. Closing or deleting the page runs dispose, which flips the shared alive flag before the
 * hooks are given back.
 */
#include "tavelo_desktop/screens/frame_detail/frame_detail_screen.h"

#include "tavelo_desktop/app_services.h"
#include "tavelo_desktop/logic/frame_detail_rules.h"
#include "tavelo_desktop/logic/remote_frame_reconciliation.h"
#include "tavelo_desktop/logic/remote_library.h"
#include "tavelo_desktop/screens/connect/wifi_connect_guide.h"
#include "tavelo_desktop/screens/frame_detail/current_photo_card.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/screens/frame_detail/header_section.h"
#include "tavelo_desktop/screens/frame_detail/schedule_tab.h"
#include "tavelo_desktop/screens/frame_detail/settings_tab.h"
#include "tavelo_desktop/screens/frame_detail/status_toast.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/ble/ble_wake_service.h"
#include "tavelo_desktop/services/frames_link/connection_detector.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/frames_link/frame_provisioning_key.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/services/updates/firmware_install_service.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/secret_not_kept_banner.h"
#include "tavelo_desktop/widgets/server_unreached_note.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/secret_store.h"

#include <QCoro/QCoroTimer>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>
#include <exception>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("FrameDetail"), message); }
void logTransfer(const QString& message) { logLine(QStringLiteral("Transfer"), message); }
void logFirmware(const QString& message) { logLine(QStringLiteral("Firmware"), message); }

QString orNone(const std::optional<QString>& text) { return text ? *text : QStringLiteral("null"); }

// Status 0 stands for a request that got no HTTP answer, so the error text is all there is to
// show. With a status the code itself is named: 503 becomes "HTTP 503".
QString errorText(const ApAnswer& answer)
{
    return answer.status == 0 ? answer.error : QStringLiteral("HTTP %1").arg(answer.status);
}

// The frame's answer to a read the gate let through; where it did not, an
// answer that failed with the gate's refusal.
QCoro::Task<ApAnswer> readFromFrame(FramePass pass, QString path)
{
    // A refusal is turned into an ordinary failed answer, so callers handle it in the same branch
    // as a failed read and do not need to look at the pass first.
    if (!pass.mayGo()) {
        ApAnswer refused;
        refused.error = pass.refusal;
        co_return refused;
    }
    QCoro::Task<ApAnswer> asking = pass.client->get(path, 5000);
    co_return co_await std::move(asking);
}

// The image sources' callback as this page installs it, recognisable by its token.
QCoro::Task<void> sleepMs(int ms) { co_await QCoro::sleepFor(std::chrono::milliseconds(ms)); }

// The remote and the local text of an optional value, the local one kept where the remote has none.
template<typename T>
std::optional<T> remoteOr(const std::optional<T>& remote, const std::optional<T>& local)
{
    return remote ? remote : local;
}

// What a remote server reports of the frame's display and power, where it reports it.
void takeRemoteDisplayAndPower(FrameConfig& frame, const FrameConfig& remote)
{
    // A value the remote leaves out keeps the local one: with 80 percent stored, a remote report
    // without a battery leaves 80, and a report of 75 makes it 75. The consequence is that a
    // remote server cannot clear these fields through here.
    frame.currentDisplayPath = remoteOr(remote.currentDisplayPath, frame.currentDisplayPath);
    frame.currentDisplayName = remoteOr(remote.currentDisplayName, frame.currentDisplayName);
    frame.currentDisplayTime = remoteOr(remote.currentDisplayTime, frame.currentDisplayTime);
    frame.batteryPercentage = remoteOr(remote.batteryPercentage, frame.batteryPercentage);
    frame.usbPowerConnected = remoteOr(remote.usbPowerConnected, frame.usbPowerConnected);
}

// Runs a task nobody awaits; whatever it lets out goes to the screen, or to
// the crash log once the screen is gone.
QCoro::Task<void> runReported(QCoro::Task<void> task, QPointer<FrameDetailScreen> screen,
                              std::function<void(const QString&)> report)
{
    // QCoro tasks start running when they are called, so the wrapped task has already reached its
    // first wait by the time it arrives here. Awaiting it inside the try is what brings its
    // exception back out; a task that was simply dropped would take the exception with it.
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        const QString error = QString::fromUtf8(e.what());
        if (screen)
            report(error);
        else
            reportUncaught(error, currentStackTrace());
    }
}

QCoro::Task<FirmwareUploadResult> installOverAccessPoint(FrameDetailScreen::FirmwareInstall install)
{
    // The service is owned by this coroutine's frame, so it lasts until the upload has ended
    // although the caller holds nothing but the task.
    auto service = std::make_shared<FirmwareInstallService>(install.frame);
    // Has to be set before updateFrameFirmware is called, since that task begins to run at the
    // call and not at the co_await.
    service->confirmTarget = install.confirmTarget;
    QCoro::Task<FirmwareUploadResult> installing =
        service->updateFrameFirmware(install.cache, install.enablePreview, install.force, install.allowDowngrade,
                                     install.onModel, install.onOffer, install.onStatus);
    co_return co_await std::move(installing);
}

} // namespace

FrameDetailScreen::Seams FrameDetailScreen::applicationSeams(AppServices& services)
{
    Seams seams;
    // The callbacks below capture plain pointers into the application's services. They own
    // nothing, so the AppServices passed in must outlive every copy of the returned seams.
    BlePresenceService* ble = &services.blePresence();
    seams.presence.isFrameInRange = [ble](const std::optional<QString>& name) { return ble->isFrameInRange(name); };
    seams.presence.enterTransferMode = [ble](QString name) { return ble->enterTransferMode(std::move(name)); };
    seams.presence.stopScanning = [ble] { ble->stopScanning(); };
    seams.presence.startScanning = [ble] { ble->startScanning(); };
    FrameGate* frames = &services.frameGate();
    seams.connectGuide = [ble, frames](QWidget* parent, FrameConfig frame) {
        return WifiConnectGuide::showForFrame(parent, WifiConnectGuide::applicationSeams(*ble, *frames),
                                              std::move(frame));
    };
    seams.presence.wakeFrame = [ble](QString name) { return ble->wakeFrame(std::move(name)); };
    seams.presence.clearCache = [ble](QString name) { return ble->clearCache(std::move(name)); };
    seams.tryWake = [](QString name) { return BleWakeService::tryWake(std::move(name)); };
    seams.leaveNetwork = [] { return WifiConnectService::leaveNetwork(); };
    seams.installFirmware = [](FirmwareInstall install) { return installOverAccessPoint(std::move(install)); };
    seams.firmwareDialog.gate = &services.frameGate();
    seams.pickFolder = [](QWidget* parent) -> std::optional<QString> {
        const QString folder = QFileDialog::getExistingDirectory(parent, QStringLiteral("Choose a photo folder"));
        // Qt returns an empty string when the user cancels the dialog. It becomes nullopt, so
        // callers cannot mistake a cancelled choice for a path.
        return folder.isEmpty() ? std::nullopt : std::optional<QString>(folder);
    };
    const QString imageFilter = QStringLiteral("Images (*.jpg *.jpeg *.png *.webp *.heic *.heif *.tif *.tiff *.bmp)");
    seams.pickImageFile = [imageFilter](QWidget* parent) -> std::optional<QString> {
        const QString file = QFileDialog::getOpenFileName(parent, QStringLiteral("Choose a photo"), {}, imageFilter);
        return file.isEmpty() ? std::nullopt : std::optional<QString>(file);
    };
    seams.pickImageFiles = [imageFilter](QWidget* parent) {
        // No optional is needed for several files: a cancelled dialog gives an empty list, which
        // already means that nothing was chosen.
        return QFileDialog::getOpenFileNames(parent, QStringLiteral("Choose photos to send"), {}, imageFilter);
    };
    FrameGate* gate = &services.frameGate();
    seams.openGuide = [gate](QWidget* parent, const QString& path) {
        GuidesScreen::Options options;
        options.frames = gate;
        openGuideDialog(parent, path, std::move(options));
    };
    return seams;
}

QDialog* FrameDetailScreen::openGuideDialog(QWidget* parent, const QString& path, GuidesScreen::Options options)
{
    QDialog* dialog = pageDialog(parent ? parent->window() : nullptr, QStringLiteral("guideDialog"),
                                 QStringLiteral("Troubleshooting"), QSize(900, 650));
    // The dialog deletes itself when it is closed, so the returned pointer is good only until
    // then. A caller that wants to keep it longer needs a QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->layout()->addWidget(new GuidesScreen(path, std::move(options), dialog));
    // Unlike exec, open returns at once and runs no nested event loop, so the page's timers and
    // coroutines go on as usual behind the dialog.
    dialog->open();
    return dialog;
}

// The frame is kept twice. _constructedFrame stays as it was handed in and serves as the last
// fallback for the firmware version, while _frame is the working copy that is later replaced by
// whatever the registry stores.
FrameDetailScreen::FrameDetailScreen(FrameConfig frame, AppServices& services, SecretStore& secrets, Seams seams,
                                     QWidget* parent)
    : QWidget(parent), _services(services), _secrets(secrets), _seams(std::move(seams)), _constructedFrame(frame)
{
    setObjectName(QStringLiteral("FrameDetailScreen"));

    // Start-up, in the order later steps rely on.
    _controller = std::make_unique<FrameDetailController>(_services.connectionDetector(), _services.frames(), frame,
                                                          _seams.presence.isFrameInRange);
    // The application's last reading until the page's own check answers: a
    // page that opens while a frame's access point is slow to answer must not
    // take the computer for off every access point meanwhile.
    _connectionContext = _services.connectionDetector().currentContext();
    _controller->updateConnectionContext(_connectionContext);
    _frame = frame;
    // Relies on _frame being set just before: the lookup goes by the frame's id and then by the
    // version in its record. Moved further up, it would see an empty working copy and fall through
    // to the constructed one.
    _firmwareVersion = _getEffectiveFirmwareVersion();
    if (_frame.wakeTime)
        _wakeHourStart = hourFromTimeText(*_frame.wakeTime, 7);
    if (_frame.sleepTime)
        _wakeHourEnd = hourFromTimeText(*_frame.sleepTime, 23);
    if (_frame.updateIntervalMinutes)
        _updateIntervalMinutes = *_frame.updateIntervalMinutes;

    // The header holds the name editor.
    QPointer<FrameDetailScreen> self(this);
    FrameDetailHeader::Actions actions;
    // The header may call these actions after the page has been deleted, so each one tests the
    // QPointer. Where a result is awaited, a small coroutine that finishes at once supplies the
    // negative answer. That inner lambda captures nothing, so its coroutine does not depend on the
    // temporary closure it was started from.
    actions.onUpdate = [self]() -> QCoro::Task<FirmwareUpdateOutcome> {
        return self ? self->_updateFirmware()
                    : []() -> QCoro::Task<FirmwareUpdateOutcome> { co_return FirmwareUpdateOutcome::failed; }();
    };
    actions.onForceReflash = [self](bool allowDowngrade) -> QCoro::Task<bool> {
        return self ? self->_forceReflashFirmware(allowDowngrade) : []() -> QCoro::Task<bool> { co_return false; }();
    };
    actions.onConnect = [self]() -> QCoro::Task<bool> {
        return self ? self->_showConnectGuideAndReturnResult() : []() -> QCoro::Task<bool> { co_return false; }();
    };
    actions.onFrameUpdated = [self](FrameConfig config) -> QCoro::Task<void> {
        if (!self)
            return []() -> QCoro::Task<void> { co_return; }();
        // The dialog holds the frame as it was when it opened; it changes only the preview switch.
        const bool preview = config.enablePreviewBuilds;
        // The dialog goes on whatever the save did; a refusal shows here.
        return runReported(self->_changeFrame([preview](FrameConfig& frame) { frame.enablePreviewBuilds = preview; }),
                           self, [self](const QString& error) { self->_reportFailure(error); });
    };
    if (auto open = _seams.openGuide) {
        actions.openGuide = [self, open](const QString& path) {
            if (self)
                open(self, path);
        };
    }
    actions.onSaveFailed = [self](const QString& error) {
        if (self)
            self->_reportFailure(error);
    };
    _header = new FrameDetailHeader(*_controller, _services.firmwareCache(), _services.photoServer(), _services.clock(),
                                    std::move(actions), _seams.firmwareDialog, _seams.timings.firmwareReopenMs, this);
    _header->setFirmwareVersion(_firmwareVersion);

    _buildPage();

    _statusClearTimer.setSingleShot(true);
    connect(&_statusClearTimer, &QTimer::timeout, this, [this] {
        // Only the text this timer was armed for; a later text has its own.
        if (!isOpen() || !_armedStatusMessage || _statusMessage != *_armedStatusMessage)
            return;
        _statusMessage.clear();
        _armedStatusMessage.reset();
        _redraw();
    });
    connect(&_tickTimer, &QTimer::timeout, this, [this] {
        if (isOpen())
            _redraw();
    });
    connect(&_cardRefreshTimer, &QTimer::timeout, this, [this] { _livePollTick(); });
    connect(&_remoteRefreshTimer, &QTimer::timeout, this, [this] { _remotePollTick(); });

    _buildLibrarySections();
    _buildOnFrameSection();
    _setupListeners();

    // The baselines are read before the provider listener is added, so the first notification is
    // compared with the state this page was built on. _onServerProviderChanged does nothing but
    // redraw when the reach is the same as the one noted here.
    _wasRemoteMode = _isRemoteMode();
    _wasReach = _services.serverProvider().reach();
    _wasChoice = _services.serverProvider().choice();
    // The two guards cover different moments. The shared flag turns false as soon as the page is
    // disposed, while the widget may still exist; the QPointer turns null once the widget has been
    // deleted. Each callback holds its own share of the flag, so reading it is valid even after
    // the page is gone.
    auto alive = _alive;
    _providerListener = _services.serverProvider().addListener([self, alive] {
        if (*alive && self)
            self->_onServerProviderChanged();
    });
    _serverListener = _services.photoServer().addListener([self, alive] {
        if (*alive && self)
            self->_onServerImageChanged();
    });

    _startCardRefreshTimer();

    // In remote mode the library shown comes from the server, so news from the local image manager
    // is passed over and does not overwrite it.
    _imagesUpdated = _services.imageSources().imagesUpdated.subscribe([self, alive](const QList<TaveloImageInfo>&) {
        if (*alive && self && !self->_isRemoteMode())
            self->_updateLibraryFromManager();
    });
    // The sources restored and their photos first counted at start-up.
    _countingChanged = _services.imageSources().countingChanged.subscribe([self, alive] {
        if (*alive && self && !self->_isRemoteMode())
            self->_updateLibraryFromManager();
    });
    _start(_loadLibraryImages());
    // The provider listener reports changes. A server that was already reached when the page
    // opened would bring no such call, so its first load and its polling are started by hand.
    if (_wasReach == ServerReach::remote) {
        _start(_loadRemoteFrameConfig());
        _startRemoteRefreshTimer();
    }
    _tickTimer.start(_seams.timings.tickMs);
    _redrawSecretsBanner();
    _redrawRemoteChanges();
    _redraw();
}

// Covers a page that is deleted without having been closed. After a close this call returns at the
// first line of dispose.
FrameDetailScreen::~FrameDetailScreen() { dispose(); }

void FrameDetailScreen::closeEvent(QCloseEvent* event)
{
    // The next page hooks in after this one has given everything back.
    dispose();
    QWidget::closeEvent(event);
}

// Safe to call twice, from closeEvent and again from the destructor, because _closed lets the body
// run once. The flags change before anything is cancelled, so a callback that fires in the middle
// of the teardown already finds the page closed. Coroutines under way are not stopped here; they
// run on to their next check of the page and leave there.
void FrameDetailScreen::dispose()
{
    if (_closed)
        return;
    _closed = true;
    *_alive = false;
    _tickTimer.stop();
    _remoteRefreshTimer.stop();
    _contextChanged.cancel();
    _framesChanged.cancel();
    _secretKept.cancel();
    _services.serverProvider().removeListener(_providerListener);
    _services.photoServer().removeListener(_serverListener);
    _cardRefreshTimer.stop();
    _statusClearTimer.stop();
    // A batch stops before its next step; what went through is still recorded.
    if (_batchCancelToken)
        _batchCancelToken->cancel();
    _imagesUpdated.cancel();
    _countingChanged.cancel();
}

// --- listeners -------------------------------------------------------------------

void FrameDetailScreen::_setupListeners()
{
    ConnectionDetector& detector = _services.connectionDetector();
    auto alive = _alive;
    QPointer<FrameDetailScreen> self(this);
    // The application's services subscribed first, so the main screen is current by then.
    _contextChanged = detector.contextChanged.subscribe([alive, self](const ConnectionContext& context) {
        if (*alive && self)
            self->_onContextChanged(context);
    });
    _framesChanged = _services.frames().subscribe([alive, self](const QList<FrameConfig>& frames) {
        if (*alive && self)
            self->_onFramesChanged(frames);
    });
    // The registry reports for every frame by id. Without the comparison, another frame's password
    // trouble would redraw this page's banner.
    _secretKept = _services.frames().secretKeptChanged.subscribe([alive, self](const QString& id) {
        if (*alive && self && id == self->_frame.id)
            self->_redrawSecretsBanner();
    });
    _remoteChanged = _services.remoteFrameChanges().changed.subscribe([alive, self](const QString& id) {
        if (*alive && self && id == self->_frame.id)
            self->_redrawRemoteChanges();
    });
    // Started after the subscriptions are in place, because the check itself can make the detector
    // announce a new context. _firstCheck counts on _onContextChanged having heard such an
    // announcement.
    _start(_firstCheck());
}

void FrameDetailScreen::_takeOverContext(const ConnectionContext& context)
{
    _connectionContext = context;
    // From here on the stored mode is one this page has read itself. _onContextChanged uses that
    // to tell an arrival on an access point from the reading the page was opened with.
    _contextRead = true;
    _controller->updateConnectionContext(context);
    _redraw();
}

void FrameDetailScreen::_onContextChanged(const ConnectionContext& context)
{
    // Until the page has read the connection itself, the application's reading
    // it started from is no arrival of its own.
    const ConnectionMode previousMode = _contextRead ? _connectionContext.mode : ConnectionMode::unknown;
    // Counted for every notification, including those that lead to no further step, and before any
    // return. _firstCheck compares the counter to learn whether a notification came in while it
    // was waiting.
    ++_contextChangesHeard;
    _takeOverContext(context);
    if (context.mode != ConnectionMode::directTransfer)
        return;
    // Nothing is read from an access point known to belong to another frame, and nothing is
    // written to it. One that cannot be told apart passes this test and is left to the gate's own
    // check for each request.
    if (_connectedToOtherFrame()) {
        log(QStringLiteral("Connected AP %1 is not this frame (%2) — ignoring for %3")
                .arg(orNone(context.ssid),
                     orNone(_frame.apSSID && !_frame.apSSID->isEmpty() ? _frame.apSSID
                                                                       : deriveApSsidFromFrameId(_frame.id)),
                     _frame.name));
        return;
    }
    // The status is read on every notification of a direct connection, while provisioning and the
    // list sync below run on arrival. Going from unknown to directTransfer starts all of them; a
    // second notification that is still directTransfer starts the reads again and nothing more.
    _start(_fetchFrameStatus());
    if (_frame.mode == FrameMode::standalone)
        _start(_fetchStandaloneSchedule());
    // Only on arrival: the computer has just joined the access point.
    if (previousMode != ConnectionMode::directTransfer) {
        _start(_ensureFrameProvisioned());
        _start(_syncOnFrameList(true));
    }
}

QCoro::Task<void> FrameDetailScreen::_firstCheck()
{
    QPointer<FrameDetailScreen> self(this);
    // The coroutine keeps its own hold on the services for as long as it runs, so code after a
    // wait can reach them without going through a page that may have been deleted.
    auto hold = _services.hold();
    // The count tells what a comparison of modes could not. If it was 0 here and is 1 after the
    // check, _onContextChanged has already dealt with the new context, and starting the same work
    // again would read and provision the frame twice. If it is still 0, this method has to start
    // everything itself.
    const int heardBefore = _contextChangesHeard;
    QCoro::Task<ConnectionContext> checking = _services.connectionDetector().checkNow();
    const ConnectionContext context = co_await std::move(checking);
    if (!self || !isOpen())
        co_return;
    // The detector may have told the page of this very arrival during the
    // check: the reads, the provisioning and the list sync are under way then.
    const bool started = _contextChangesHeard != heardBefore;
    if (!started)
        _takeOverContext(context);
    if (context.mode != ConnectionMode::directTransfer || _connectedToOtherFrame())
        co_return;
    if (!started) {
        _start(_fetchFrameStatus());
        if (_frame.mode == FrameMode::standalone)
            _start(_fetchStandaloneSchedule());
        _start(_ensureFrameProvisioned());
        _start(_syncOnFrameList(true));
    }
    // Runs only for a frame whose panel is still unknown. The returned model is dropped on
    // purpose: _inferDisplayModelFromFrame stores it itself when the answer is good enough, and
    // the plain return value may be a guess.
    if (!_frame.displayModelKey) {
        QCoro::Task<QString> inferring = _inferDisplayModelFromFrame();
        QCoro::connect(std::move(inferring), this, [](const QString&) {});
    }
}

// Takes over the registry's record for this frame. A save made by this page comes back here as
// well, but _showFrameChange has already applied it to _frame, so the records normally compare
// equal and the method ends without a redraw. A list that no longer holds the frame leaves the
// working copy as it is.
void FrameDetailScreen::_onFramesChanged(const QList<FrameConfig>& frames)
{
    const FrameConfig* found = nullptr;
    for (const FrameConfig& f : frames) {
        if (f.id == _frame.id) {
            found = &f;
            break;
        }
    }
    if (!found)
        return; // keeps the working copy
    const FrameConfig& next = *found;
    // Judged by the frame as stored now: the working copy may still carry the
    // version the frame has just replaced.
    std::optional<QString> version;
    // The version known to the photo server comes first, then the one in the new record, then the
    // one the page was constructed with. _getEffectiveFirmwareVersion follows the same order but
    // looks at the working copy, which at this point is still the old record.
    if (const auto status = _services.photoServer().getFrameStatus(next.id))
        version = status->firmwareVersion;
    if (!version)
        version =
            next.lastKnownFirmwareVersion ? next.lastKnownFirmwareVersion : _constructedFrame.lastKnownFirmwareVersion;
    // A missing version does not count as a change, so a record without one cannot blank the
    // version on show.
    const bool versionChanged = version && version != _firmwareVersion;
    // The registry's record is the one the screen shows and changes: whatever
    // another screen or service stored meanwhile is taken over whole.
    if (!versionChanged && next.toJson() == _frame.toJson() && next.currentImageId == _frame.currentImageId
        && next.isOnline == _frame.isOnline && next.nextCheckIn == _frame.nextCheckIn)
        return;
    _frame = next;
    if (versionChanged)
        _firmwareVersion = version;
    _controller->updateFrame(next);
    _redraw();
}

void FrameDetailScreen::_onServerProviderChanged()
{
    if (!isOpen())
        return;
    const bool remote = _isRemoteMode();
    const ServerReach reach = _services.serverProvider().reach();
    if (reach == _wasReach) {
        _redraw(); // a retry that failed again may name another reason
        return;
    }
    const auto name = [](bool isRemote) { return isRemote ? QStringLiteral("remote") : QStringLiteral("standalone"); };
    if (remote != _wasRemoteMode)
        log(QStringLiteral("Server mode changed: %1 -> %2").arg(name(_wasRemoteMode), name(remote)));
    // Both are noted before any loading starts. A notification that arrives during the loading is
    // then compared with the state being handled now, and the same change is not handled twice.
    _wasRemoteMode = remote;
    _wasReach = reach;
    // Another server chosen: nothing the last one said is this one's.
    const quint64 choice = _services.serverProvider().choice();
    // The choice number tells two servers apart that the mode alone would not: both are remote.
    // Sources, images and the thumbnail cache are emptied before the loads below begin, so their
    // results land in an empty state.
    if (choice != _wasChoice) {
        _wasChoice = choice;
        _remoteSources.clear();
        _remoteImages.clear();
        _remoteEnhancementStorage.reset();
        _services.imageSources().clearThumbnailCache();
    }
    if (reach == ServerReach::remote) {
        _start(_loadRemoteFrameConfig());
        _start(_loadRemoteSourcesAndImages());
        _startRemoteRefreshTimer();
        // What could not be had while the server was away is asked again.
        if (_card)
            _card->retryFailedPicture();
        return;
    }
    // Lost: what it said before stays as last known, and the server standing in
    // is not asked in its place.
    _remoteRefreshTimer.stop();
    _redraw();
    _start(_loadLibraryImages());
}

// Asks the provider to connect again and shows the attempt through _retryingRemote. Whether it
// worked is not read here: a changed reach arrives through _onServerProviderChanged, which does
// the loading. The last lines merely end the busy display.
QCoro::Task<void> FrameDetailScreen::_retryRemoteServer()
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    _retryingRemote = true;
    _redraw();
    QCoro::Task<> connecting = hold.provider->reconnect();
    co_await std::move(connecting);
    if (!self || !isOpen())
        co_return;
    _retryingRemote = false;
    _redraw();
}

void FrameDetailScreen::_onServerImageChanged()
{
    if (!isOpen())
        return;
    log(QStringLiteral("server notified image change → rebuilding card"));
    _redraw();
}

// --- drawing and messages ----------------------------------------------------------

void FrameDetailScreen::_redraw()
{
    if (_header)
        _header->setFirmwareVersion(_firmwareVersion);
    // The toast stands for the page's body. While it does not exist there are no widgets to fill,
    // so a redraw ends after handing the header its version.
    if (!_toast)
        return;
    _refreshCard();
    _toast->setMessage(_statusMessage);
    // Armed after the message has been handed over, since the timer's handler clears the text only
    // while it still equals the one the timer was armed for.
    _armStatusAutoClear();
    _redrawLibrary();
    if (_scheduleTab)
        _scheduleTab->refresh();
    if (_settingsTab)
        _settingsTab->refresh();
    _redrawOnFrame();
    // Sent with every redraw, also when nothing about a transfer has changed, so receivers must
    // cope with repeats. A directly connected slot that redraws this page would call itself
    // without end.
    emit transferStateChanged();
}

void FrameDetailScreen::setStatusMessage(const QString& text)
{
    _statusMessage = text;
    _redraw();
}

// The crash log and the log get the error in either case; the toast gets it while the page is
// open. The error is therefore on record even when nobody is looking at the page any more.
void FrameDetailScreen::_reportFailure(const QString& error)
{
    reportUncaught(error, currentStackTrace());
    log(QStringLiteral("✗ ") + error);
    if (isOpen())
        setStatusMessage(QStringLiteral("✗ ") + error);
}

// For work that nobody awaits. Dropping the returned task does not stop the coroutine, and
// runReported catches what it throws. A task dropped without this wrapper would lose its exception
// unseen.
void FrameDetailScreen::_start(QCoro::Task<void> task)
{
    QPointer<FrameDetailScreen> self(this);
    runReported(std::move(task), self, [self](const QString& error) {
        if (self)
            self->_reportFailure(error);
    });
}

void FrameDetailScreen::_showFirmwareMessage(const QString& text, bool fault)
{
    if (!isOpen())
        return;
    // A new message replaces the one shown; it never queues behind it.
    WindowNotice::show(this, fault ? Notice::failure(text, _seams.timings.faultMessageMs)
                                   : Notice::success(text, _seams.timings.messageMs));
}

// --- reaching the frame -------------------------------------------------------------

FrameLink FrameDetailScreen::_link() const { return FrameGate::judge(_frame, _connectionContext); }

// This is not the opposite of _connectedToOtherFrame. An access point that cannot be told apart is
// neither a match nor a mismatch, so both answer false. Provisioning asks for a match, whereas
// starting reads and transfers merely asks that there be no mismatch.
bool FrameDetailScreen::_connectedToThisFrame() const { return _apIdentity() == ApIdentity::match; }

bool FrameDetailScreen::_connectedToOtherFrame() const { return _apIdentity() == ApIdentity::mismatch; }

// The single way to the frame for reads, sends, provisioning and firmware: the gate judges who is
// answering now and returns a pass. The pass may be a refusal, so callers test mayGo before they
// use its client. What the frame answered along the way is recorded as a sighting even when the
// act is refused, provided the identity allows it.
QCoro::Task<FramePass> FrameDetailScreen::_openFrame(FrameAct act, QString what)
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    QCoro::Task<FramePass> opening = hold.gate->open(_frame, act, std::move(what), _seams.timings.identityCheckMs);
    FramePass pass = co_await std::move(opening);
    if (self)
        _recordSeen(pass.link);
    co_return pass;
}

void FrameDetailScreen::_recordSeen(const FrameLink& link)
{
    // Only an answer given now by the frame that says it is this one counts;
    // another frame's, or one that cannot be told apart, says nothing of this one.
    if (!isOpen() || !link.answered || !mayStoreAccessPointFacts(link.identity))
        return;
    const QDateTime now = _services.clock().now();
    // The stored record is consulted, not the working copy, because the limit below is about
    // writes to the store. A frame that has left the registry is not recorded at all.
    const std::optional<FrameConfig> held = _services.frames().getFrame(_frame.id);
    if (!held)
        return;
    // A session asks the frame every few seconds; the store needs no more than one write in a while.
    if (held->isOnline && held->lastSeen && held->lastSeen->msecsTo(now) < _seams.timings.seenRewriteMs)
        return;
    // Reached when the stored record is offline, has no sighting, or has one that is old enough.
    // With a seenRewriteMs of 60000, an answer 20 seconds after the last stored sighting writes
    // nothing and one after 60 seconds does; a frame stored as offline is written at once.
    _start(_recordFrameChange([now](FrameConfig& frame) {
        frame.lastSeen = now;
        frame.isOnline = true;
    }));
}

void FrameDetailScreen::_showRefusal(const FramePass& pass)
{
    if (isOpen() && !pass.refusal.isEmpty())
        setStatusMessage(QStringLiteral("✗ ") + pass.refusal);
}

// Builds the refusal from the last reading of the connection without asking the frame again. It
// suits places where the mismatch has just been established and the user merely has to be told.
void FrameDetailScreen::_refuseOnReading(FrameAct act, const QString& what)
{
    _showRefusal(_services.frameGate().refuse(_frame, _link(), act, what));
}

// Folds two endings into nullopt: the page has gone, or the gate refused. In the second case the
// reason is already in the toast, so callers simply return. A pass that comes back has mayGo true
// and the page was open at that moment.
QCoro::Task<std::optional<FramePass>> FrameDetailScreen::_openOrRefuse(FrameAct act, QString what)
{
    QPointer<FrameDetailScreen> self(this);
    QCoro::Task<FramePass> opening = _openFrame(act, std::move(what));
    FramePass pass = co_await std::move(opening);
    if (!self || !isOpen())
        co_return std::nullopt;
    if (!pass.mayGo()) {
        _showRefusal(pass);
        co_return std::nullopt;
    }
    co_return pass;
}

QCoro::Task<void> FrameDetailScreen::_showConnectGuide()
{
    QCoro::Task<bool> guiding = _showConnectGuideAndReturnResult();
    co_await std::move(guiding);
}

// Shows the connect guide and then checks where the computer really ended up. True means the guide
// reported a join and the access point is not known to be another frame's. If the page closes on
// the way, the guide's own answer is returned, since the remaining checks need the page.
QCoro::Task<bool> FrameDetailScreen::_showConnectGuideAndReturnResult()
{
    QPointer<FrameDetailScreen> self(this);
    if (!_seams.connectGuide)
        co_return false;
    // The password goes to the guide only.
    QCoro::Task<bool> guide = _seams.connectGuide(this, _frame);
    const bool joined = co_await std::move(guide);
    if (!self || !isOpen())
        co_return joined;
    if (!joined)
        co_return false;
    QCoro::Task<void> after = _afterConnectGuideSuccess();
    co_await std::move(after);
    if (!self || !isOpen())
        co_return joined;
    // A frame with no Wi-Fi name on record could never be told from another
    // one: it takes the name the user typed in the guide, once its access
    // point answered under it.
    if (const std::optional<QString> named =
            joinedWifiNameToRecord(_frame, _services.frames().frames(), AccessPointFacts::of(_connectionContext))) {
        logTransfer(QStringLiteral("%1 takes the Wi-Fi name %2, joined in the connect guide")
                        .arg(_frame.displayName(), loggableText(*named)));
        const QString ssid = *named;
        // Stored as a recorded fact and not as a settings change: the false at the end keeps
        // lastSettingsChangedAt untouched, so naming the access point does not look like an edit
        // made by the user.
        QCoro::Task<void> naming = _changeFrame(
            [ssid](FrameConfig& frame) {
                // Tested again inside the change because it is applied to the working copy and to
                // the registry's own record. If the record has been given a name in the meantime,
                // that name stays.
                if (!frame.apSSID || frame.apSSID->trimmed().isEmpty())
                    frame.apSSID = ssid;
            },
            false);
        co_await std::move(naming);
        if (!self || !isOpen())
            co_return joined;
    }
    // The guide may have reached a frame, just not this one.
    if (_connectedToOtherFrame()) {
        _refuseOnReading(FrameAct::send, QStringLiteral("Connection"));
        co_return false;
    }
    co_return true;
}

// Waits for the connection to settle and then brings the page's context up to date. It makes at
// most three checks with a pause between them: check, wait, check, wait, check. It stops early
// once the computer is on a frame's access point. The last reading is taken over even if no check
// found one, so callers have to look at the context afterwards.
QCoro::Task<void> FrameDetailScreen::_afterConnectGuideSuccess()
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    ConnectionDetector* detector = hold.detector.get();
    co_await sleepMs(_seams.timings.afterGuideMs);
    if (!self)
        co_return;
    const int retryMs = _seams.timings.checkRetryMs;
    for (int attempt = 0; attempt < 3; ++attempt) {
        QCoro::Task<ConnectionContext> checking = detector->checkNow();
        co_await std::move(checking);
        if (!self)
            co_return;
        if (detector->currentContext().mode == ConnectionMode::directTransfer)
            break;
        if (attempt < 2) {
            co_await sleepMs(retryMs);
            if (!self)
                co_return;
        }
    }
    if (isOpen())
        _takeOverContext(detector->currentContext());
}

// Brings the computer onto the frame's access point, first by waking it over Bluetooth where that
// is possible and then through the guide. True says that no other frame is known to be answering;
// it does not say that provisioning worked, because that outcome is only logged. Callers still
// need a pass from the gate before they send.
QCoro::Task<bool> FrameDetailScreen::_ensureConnectedForTransfer()
{
    QPointer<FrameDetailScreen> self(this);
    if (_connectionContext.mode == ConnectionMode::directTransfer) {
        if (!_connectedToOtherFrame()) {
            QCoro::Task<void> provisioning = _ensureFrameProvisioned();
            co_await std::move(provisioning);
            co_return true;
        }
        logTransfer(QStringLiteral("Connected AP %1 belongs to a different frame — guiding user to %2")
                        .arg(orNone(_connectionContext.ssid), orNone(_frame.apSSID)));
    }

    // Copied out of the page so that scanning can be restarted below even if the page is deleted
    // while the guide is open.
    const Presence presence = _seams.presence;
    if (_frame.apSSID && !_frame.apSSID->isEmpty()) {
        const QString apSsid = *_frame.apSSID;
        if (presence.isFrameInRange && presence.isFrameInRange(apSsid)) {
            const auto busy = _holdProgress();
            setStatusMessage(QStringLiteral("Starting frame Wi-Fi via Bluetooth..."));
            bool started = false;
            if (presence.enterTransferMode) {
                QCoro::Task<bool> starting = presence.enterTransferMode(apSsid);
                started = co_await std::move(starting);
            }
            if (!self)
                co_return false;
            // Neither outcome ends the method. A started access point still has to be joined by
            // the computer, and one that could not be started may be switched on by hand, so the
            // guide follows in both cases.
            if (started) {
                logTransfer(QStringLiteral("BLE: Started AP for %1").arg(apSsid));
                co_await sleepMs(_seams.timings.bleStartWaitMs);
                if (!self)
                    co_return false;
            } else {
                logTransfer(QStringLiteral("BLE: Failed to start AP for %1").arg(apSsid));
            }
        } else {
            logTransfer(QStringLiteral("Frame %1 not in BLE range, showing manual guide").arg(apSsid));
        }
    }

    logTransfer(QStringLiteral("Pausing BLE scanning for WiFi connection..."));
    // No return may be added between this stop and the restart after the guide. It would leave
    // scanning switched off for the rest of the application, since the scanner is shared and not
    // the page's own.
    if (presence.stopScanning)
        presence.stopScanning();
    bool joined = false;
    if (_seams.connectGuide) {
        QCoro::Task<bool> guide = _seams.connectGuide(this, _frame);
        joined = co_await std::move(guide);
    }
    // Restarted whatever the guide answered, even when the screen has gone.
    logTransfer(QStringLiteral("Resuming BLE scanning..."));
    if (presence.startScanning)
        presence.startScanning();
    // A join that outlived the page counts as a failure too, as there is no page left that could
    // carry on with the transfer.
    if (!joined || !self)
        co_return false;

    co_await sleepMs(_seams.timings.guideSettleMs);
    if (!self)
        co_return false;
    QCoro::Task<void> after = _afterConnectGuideSuccess();
    co_await std::move(after);
    if (!self)
        co_return false;
    // Joined, but another frame answers: the caller tells the user which.
    if (_connectedToOtherFrame())
        co_return false;
    QCoro::Task<void> provisioning = _ensureFrameProvisioned();
    co_await std::move(provisioning);
    co_return true;
}

// Writes the time and the frame's identity to the frame, behind two checks. The last reading must
// be a full match, so an access point that cannot be told apart is blocked as well; then the gate
// asks the frame itself. Failures are logged and do not reach the caller, which goes on either
// way.
QCoro::Task<void> FrameDetailScreen::_ensureFrameProvisioned()
{
    if (!isOpen())
        co_return;
    // Said also when the page closed while the gate asked: it holds no page.
    const auto blocked = [id = _frame.id, apSSID = _frame.apSSID](const std::optional<QString>& onAccessPoint) {
        logTransfer(QStringLiteral("⛔ PROVISION BLOCKED for %1: connected AP is %2, this frame is %3 — refusing to "
                                   "write identity onto another frame")
                        .arg(id, onAccessPoint.value_or(QStringLiteral("unknown")),
                             apSSID.value_or(QStringLiteral("(no apSSID on record)"))));
    };
    if (!_connectedToThisFrame()) {
        blocked(_connectionContext.ssid);
        co_return;
    }
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    // The frame's identity goes only to the frame that says it is this one now.
    QCoro::Task<FramePass> opening = _openFrame(FrameAct::provision, QStringLiteral("Provisioning"));
    const FramePass pass = co_await std::move(opening);
    if (!self || !isOpen())
        co_return;
    if (!pass.mayGo()) {
        blocked(pass.link.facts.ssid);
        co_return;
    }
    const auto busy = _holdProgress();
    setStatusMessage(QStringLiteral("Syncing time..."));
    const QDateTime now = _services.clock().now();
    QCoro::Task<ProvisionResult> provisioning = hold.gate->provision(pass, _frame, now);
    const ProvisionResult result = co_await std::move(provisioning);
    // Provisioning is where the frame's key is used, so afterwards the gate may have something new
    // to say about a key it could not keep or could not read. Both banners are filled from those
    // answers.
    if (self && isOpen())
        _redrawSecretsBanner();
    if (result.timeSet)
        logTransfer(QStringLiteral("Time synced: %1").arg(now.toSecsSinceEpoch()));
    // Needs nothing from the page, so the outcome is logged even if the page was closed during the
    // request.
    switch (result.outcome) {
    case ProvisionResult::Outcome::provisioned:
        logTransfer(QStringLiteral("✅ Frame provisioned for offline mode"));
        break;
    case ProvisionResult::Outcome::rejected:
        logTransfer(QStringLiteral("⚠️ Provision response: %1").arg(result.status));
        break;
    case ProvisionResult::Outcome::noAnswer:
        logTransfer(QStringLiteral("Provisioning error (non-fatal): %1").arg(result.error));
        break;
    case ProvisionResult::Outcome::refused: blocked(result.answeredAs); break;
    case ProvisionResult::Outcome::keyUnreadable:
        logTransfer(QStringLiteral("⚠️ Not provisioned: the frame's key could not be read. ")
                    + result.keyUnreadable);
        break;
    }
}

void FrameDetailScreen::_redrawSecretsBanner()
{
    if (!_secretsBanner)
        return;
    const std::optional<QString> password = _services.frames().passwordNotKept(_frame.id);
    const QString key = _services.frameGate().keyNotKept(_frame.id);
    QStringList lines;
    // One cause behind both failures gives one line that names both secrets. With different
    // reasons, or only one secret affected, each gets its own line. No lines at all means an empty
    // text for the banner.
    if (password && *password == key) {
        lines << secretNotKeptText(QStringLiteral("this frame's Wi-Fi password and key"), key, true);
    } else {
        if (password)
            lines << secretNotKeptText(QStringLiteral("this frame's Wi-Fi password"), *password);
        if (!key.isEmpty())
            lines << secretNotKeptText(QStringLiteral("this frame's key"), key);
    }
    _secretsBanner->setText(lines.join(QLatin1Char('\n')));
    // A separate case from the lines above: there the key could not be stored, here it could not
    // be read back. An empty reason sets an empty text.
    if (_keyUnreadBanner) {
        const QString unread = _services.frameGate().keyUnreadable(_frame.id);
        _keyUnreadBanner->setText(unread.isEmpty() ? QString()
                                                   : secretUnreadableText(QStringLiteral("this frame's key"), unread));
    }
}

QString FrameDetailScreen::secretsBannerText() const
{
    // isVisibleTo asks whether the banner would show if the page did, so the answer is right even
    // before the page itself is on screen. A hidden banner gives an empty string.
    return _secretsBanner && _secretsBanner->isVisibleTo(this) ? _secretsBanner->text() : QString();
}

// Tries the password and then the key, the second whatever became of the first. The results are
// not read: the redraw at the end asks the registry and the gate what is still not kept. The
// services are held, so both attempts finish even if the page closes.
QCoro::Task<void> FrameDetailScreen::_keepSecretsAgain()
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    const QString id = _frame.id;
    _secretsBanner->setBusy(true);
    QCoro::Task<SecretWriteResult> password = hold.frames->keepPasswordAgain(id);
    co_await std::move(password);
    QCoro::Task<SecretWriteResult> key = hold.gate->keepKeyAgain(id);
    co_await std::move(key);
    if (!self || !isOpen())
        co_return;
    _secretsBanner->setBusy(false);
    _redrawSecretsBanner();
}

// Goes through provisioning because that is the step that reads the key. It therefore needs this
// frame's access point: anywhere else provisioning returns early and the redraw finds the reason
// unchanged.
QCoro::Task<void> FrameDetailScreen::_readKeyAgain()
{
    QPointer<FrameDetailScreen> self(this);
    _keyUnreadBanner->setBusy(true);
    QCoro::Task<void> provisioning = _ensureFrameProvisioned();
    co_await std::move(provisioning);
    if (!self || !isOpen())
        co_return;
    _keyUnreadBanner->setBusy(false);
    _redrawSecretsBanner();
}

QCoro::Task<void> FrameDetailScreen::_fetchFrameStatus()
{
    QPointer<FrameDetailScreen> self(this);
    QCoro::Task<FramePass> opening = _openFrame(FrameAct::read, QStringLiteral("Status request"));
    const FramePass pass = co_await std::move(opening);
    if (!self)
        co_return;
    QCoro::Task<ApAnswer> asking = readFromFrame(pass, QStringLiteral("/command/status"));
    const ApAnswer answer = co_await std::move(asking);
    if (!self)
        co_return;
    if (!answer.ok()) {
        log(QStringLiteral("Failed to fetch status: %1").arg(errorText(answer)));
    } else if (isOpen()) {
        const std::optional<Json> json = parseJson(answer.body);
        const std::optional<long long> battery =
            json && json->is_object() ? jsonOptInt(*json, "battery_percentage") : std::nullopt;
        // Being allowed to read is less than being allowed to store. An access point that cannot
        // be told apart may answer, but its battery level could be another frame's and would be
        // recorded under this one.
        if (battery && !pass.mayStore()) {
            log(QStringLiteral("Battery %1% not stored: the access point is not known to be %2's")
                    .arg(*battery)
                    .arg(_frame.displayName()));
        } else if (battery) {
            const int percentage = static_cast<int>(*battery);
            _start(_recordFrameChange([percentage](FrameConfig& frame) { frame.batteryPercentage = percentage; }));
        }
    }
    // The frame just confirmed for the status is the one asked for its version.
    QCoro::Task<void> version = _fetchFirmwareVersion(pass);
    co_await std::move(version);
}

// Takes over a pass that the caller has just obtained and opens the frame itself only when none is
// given. This spares the frame a second identity check in the same round.
QCoro::Task<void> FrameDetailScreen::_fetchFirmwareVersion(std::optional<FramePass> confirmed)
{
    QPointer<FrameDetailScreen> self(this);
    if (!confirmed) {
        QCoro::Task<FramePass> opening = _openFrame(FrameAct::read, QStringLiteral("Firmware version request"));
        confirmed = co_await std::move(opening);
        if (!self)
            co_return;
    }
    const FramePass pass = *confirmed;
    QCoro::Task<ApAnswer> asking = readFromFrame(pass, QStringLiteral("/firmware_status"));
    const ApAnswer answer = co_await std::move(asking);
    if (!self)
        co_return;
    if (!answer.ok()) {
        log(QStringLiteral("Failed to fetch firmware version: %1").arg(errorText(answer)));
        co_return;
    }
    const std::optional<Json> json = parseJson(answer.body);
    const std::optional<std::string> version =
        json && json->is_object() ? jsonOptString(*json, "firmware_version") : std::nullopt;
    if (!version || !isOpen())
        co_return;
    const QString text = QString::fromStdString(*version);
    // Another frame's version would offer this one the wrong update.
    if (!pass.mayStore()) {
        log(QStringLiteral("Firmware %1 not taken: the access point is not known to be %2's")
                .arg(text, _frame.displayName()));
        co_return;
    }
    // Shown before it is saved, so a failing save leaves the right version on the page and costs a
    // log line. The check after the redraw avoids a write when the record already carries this
    // version.
    _firmwareVersion = text;
    _redraw();
    if (_controller->frame().lastKnownFirmwareVersion == text)
        co_return;
    try {
        QCoro::Task<void> saving =
            _controller->changeFrame([text](FrameConfig& frame) { frame.lastKnownFirmwareVersion = text; });
        co_await std::move(saving);
    } catch (const std::exception& e) {
        log(QStringLiteral("Failed to fetch firmware version: %1").arg(QString::fromUtf8(e.what())));
    }
}

QCoro::Task<void> FrameDetailScreen::_pushPendingScheduleIfAny()
{
    if (!_frame.pendingSchedule)
        co_return;
    // Copied because _frame can be replaced by a registry update during the waits below. What is
    // sent and what is logged are then the same schedule.
    const PendingSchedule pending = *_frame.pendingSchedule;
    // Another frame would take this frame's schedule as its own; it stays pending.
    QCoro::Task<std::optional<FramePass>> opening = _openOrRefuse(FrameAct::send, QStringLiteral("Pending schedule"));
    // Nothing after this wait touches the page; the push and the log lines work from the pass and
    // the copied schedule. The pending entry is not cleared here either: _fetchStandaloneSchedule
    // does that after reading what the frame reports.
    const std::optional<FramePass> pass = co_await std::move(opening);
    if (!pass)
        co_return;
    QCoro::Task<ApAnswer> pushing = pass->client->postJson(QStringLiteral("/schedule"), pending.toJson(), 10000);
    const ApAnswer answer = co_await std::move(pushing);
    if (answer.status == 0)
        log(QStringLiteral("Pending schedule push failed: %1").arg(answer.error));
    else
        log(QStringLiteral("Pending schedule %1 pushed: HTTP %2").arg(pending.toString()).arg(answer.status));
}

// Pushes a waiting schedule first and reads the frame's schedule afterwards, so what is read can
// already include what was pushed. Turning the order round would report the old hours and judge
// the waiting change by them.
QCoro::Task<void> FrameDetailScreen::_fetchStandaloneSchedule()
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    QCoro::Task<void> pushing = _pushPendingScheduleIfAny();
    co_await std::move(pushing);
    if (!self)
        co_return;
    try {
        QCoro::Task<FramePass> opening = _openFrame(FrameAct::read, QStringLiteral("Schedule request"));
        const FramePass pass = co_await std::move(opening);
        if (!self || !isOpen())
            co_return;
        QCoro::Task<ApAnswer> asking = readFromFrame(pass, QStringLiteral("/schedule"));
        const ApAnswer answer = co_await std::move(asking);
        if (!self || !isOpen())
            co_return;
        if (!answer.ok()) {
            if (answer.status == 0)
                log(QStringLiteral("Failed to fetch schedule: %1").arg(answer.error));
            co_return;
        }
        if (!pass.mayStore()) {
            log(QStringLiteral("Schedule not taken: the access point is not known to be %1's")
                    .arg(_frame.displayName()));
            co_return;
        }
        const std::optional<Json> json = parseJson(answer.body);
        // A body that is not a JSON object is read as an empty object, so this path has no error
        // branch of its own and fromJson decides what stands in for the fields it does not find.
        const FrameSchedule schedule =
            json && json->is_object() ? FrameSchedule::fromJson(*json) : FrameSchedule::fromJson(Json::object());
        _wakeHourStart = schedule.wakeHourStart;
        _wakeHourEnd = schedule.wakeHourEnd;
        _updateIntervalMinutes = schedule.updateIntervalMinutes;
        _redraw();
        _controller->updateSchedule(_wakeHourStart, _wakeHourEnd, _updateIntervalMinutes);

        // The waiting schedule is compared with what the frame now reports, and the message from
        // that comparison goes to the toast. The entry is then removed whatever the comparison
        // said. When there is no message, an empty text replaces the one on show.
        if (_frame.pendingSchedule) {
            const PendingResolution resolution = resolvePendingAfterConnect(
                _frame.pendingSchedule, ReportedSchedule{_wakeHourStart, _wakeHourEnd, _updateIntervalMinutes});
            setStatusMessage(resolution.message.value_or(QString()));
            QCoro::Task<void> storing = _recordFrameChange([](FrameConfig& frame) { frame.pendingSchedule.reset(); });
            co_await std::move(storing);
            if (!self || !isOpen())
                co_return;
        }
        _persistStandaloneSchedule();
        log(QStringLiteral("Fetched schedule: %1-%2, interval: %3 min")
                .arg(_wakeHourStart)
                .arg(_wakeHourEnd)
                .arg(_updateIntervalMinutes));
    } catch (const std::exception& e) {
        log(QStringLiteral("Failed to fetch schedule: %1").arg(QString::fromUtf8(e.what())));
    }
}

void FrameDetailScreen::_persistStandaloneSchedule()
{
    _persistStandaloneSchedule(_wakeHourStart, _wakeHourEnd, _updateIntervalMinutes);
}

// Compares with the working copy before it writes. The schedule is read again on every
// notification of a direct connection, and without this check each of those reads would rewrite an
// unchanged record.
void FrameDetailScreen::_persistStandaloneSchedule(int wakeHourStart, int wakeHourEnd, int interval)
{
    const QString wake = wakeTimeText(wakeHourStart);
    const QString sleep = sleepTimeText(wakeHourEnd);
    if (_frame.updateIntervalMinutes == interval && _frame.wakeTime == wake && _frame.sleepTime == sleep)
        return;
    _start(_recordFrameChange([interval, wake, sleep](FrameConfig& frame) {
        frame.refreshIntervalMinutes = interval;
        frame.updateIntervalMinutes = interval;
        frame.wakeTime = wake;
        frame.sleepTime = sleep;
    }));
}

QCoro::Task<void> FrameDetailScreen::_setBlackAndWhite(bool value)
{
    auto hold = _services.hold();
    const QString id = _frame.id;
    // Read before the change is made. Afterwards the registry holds the new record, and the
    // comparison below would have nothing to find.
    const std::optional<FrameConfig> before = hold.frames->getFrame(id);
    QCoro::Task<void> storing = _recordFrameChange([value](FrameConfig& frame) { frame.blackAndWhite = value; });
    co_await std::move(storing);
    const std::optional<FrameConfig> stored = hold.frames->getFrame(id);
    if (!stored)
        co_return;
    // Lists the fields that differ between the two stored records, so the server is sent this edit
    // and not the whole frame. If the registry did not know the frame beforehand there is nothing
    // to compare with, and all user fields are named.
    const QStringList fields = before ? userFieldsChanged(*before, *stored) : userFrameFields();
    QCoro::Task<FrameChangeSent> sending = hold.serverHandle->sendFrameChange(*stored, fields);
    const FrameChangeSent outcome = co_await std::move(sending);
    if (!outcome.isSent())
        log(QStringLiteral("❌ Failed to apply B&W setting: %1").arg(outcome.reason));
}

// --- saving ---------------------------------------------------------------------------

QCoro::Task<void> FrameDetailScreen::_recordFrameChange(FrameChange change)
{
    auto hold = _services.hold();
    // The change runs twice, here on the working copy and in the update below on the registry's
    // own record. It must therefore give the same result when repeated and touch just the fields
    // it is about. Unlike _changeFrame, this path sets no settings stamp and sends nothing to a
    // server, which suits facts learnt from a frame or a server.
    _showFrameChange(change);
    _redraw();
    // The last use of the page in this coroutine. The id is read before the wait and nothing of
    // the page is touched after it, which is why no QPointer is needed here.
    QCoro::Task<std::optional<FrameConfig>> storing = hold.frames->update(_frame.id, std::move(change));
    co_await std::move(storing);
}

void FrameDetailScreen::_showFrameChange(const FrameChange& change)
{
    change(_frame);
    _controller->updateFrame(_frame);
}

// Tells which mode is set, not whether the server can be had at the moment. Code that is about to
// ask the server needs _isRemoteReached instead.
bool FrameDetailScreen::_isRemoteMode() const { return _services.serverProvider().mode() == ServerMode::remote; }

bool FrameDetailScreen::_isRemoteReached() const { return _services.serverProvider().isRemoteConnected(); }

// The path for edits made by the user: shown at once, stored in the registry, then the library is
// reloaded and the changed fields are sent to the remote server. Edits count as settings changes
// unless the caller says otherwise, and those carry a time stamp that the remote poll later looks
// at.
QCoro::Task<void> FrameDetailScreen::_changeFrame(FrameChange change, bool isSettingsChange)
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    const QString id = _frame.id;
    // The time is taken once, before the change is applied. The working copy and the stored record
    // then carry the same stamp and still compare equal when the registry reports the save.
    const std::optional<QDateTime> stamp =
        isSettingsChange ? std::optional<QDateTime>(_services.clock().now()) : std::nullopt;
    const FrameChange apply = [change = std::move(change), stamp](FrameConfig& frame) {
        change(frame);
        if (stamp)
            frame.lastSettingsChangedAt = stamp;
    };
    // Shown at once; what the registry stores is the change made to its own record.
    _showFrameChange(apply);
    log(QStringLiteral("Saving frame %1: schedulingEnabled=%2, wakeTime=%3, sleepTime=%4, refreshInterval=%5")
            .arg(id, _frame.schedulingEnabled ? QStringLiteral("true") : QStringLiteral("false"),
                 orNone(_frame.wakeTime), orNone(_frame.sleepTime))
            .arg(_frame.refreshIntervalMinutes));
    _redraw();
    // Has to be read before the update starts, since the comparison further down works out from it
    // which fields to send.
    const std::optional<FrameConfig> before = hold.frames->getFrame(id);
    QCoro::Task<std::optional<FrameConfig>> storing = hold.frames->update(id, apply);
    std::optional<FrameConfig> stored = co_await std::move(storing);
    if (!self)
        co_return;
    // The stored record replaces the working copy whole, so changes that others made to it come
    // along. If the registry returned no record, the working copy keeps the edit on show, but the
    // method ends before anything is sent.
    if (stored && isOpen()) {
        _frame = *stored;
        _controller->updateFrame(*stored);
    }
    QCoro::Task<void> loading = _loadLibraryImages();
    co_await std::move(loading);
    if (!self || !stored)
        co_return;
    const QStringList fields = before ? userFieldsChanged(*before, *stored) : userFrameFields();
    QCoro::Task<void> syncing = _syncFrameToRemote(std::move(*stored), fields);
    co_await std::move(syncing);
}

// Does nothing outside remote mode. A change that could not be sent is only logged here; the note
// drawn by _redrawRemoteChanges is what tells the user that changes are waiting.
QCoro::Task<void> FrameDetailScreen::_syncFrameToRemote(FrameConfig config, QStringList fields)
{
    if (!_isRemoteMode())
        co_return;
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    // Taken out before the config is moved into the request, because the log line after the wait
    // still needs it.
    const QString id = config.id;
    QCoro::Task<FrameChangeSent> sending = hold.serverHandle->sendFrameChange(std::move(config), std::move(fields));
    const FrameChangeSent outcome = co_await std::move(sending);
    if (self)
        _logFrameChange(outcome, QStringLiteral("✅ Synced frame %1 to remote server").arg(id),
                        QStringLiteral("❌ Failed to sync frame to remote: "));
}

void FrameDetailScreen::_logFrameChange(const FrameChangeSent& outcome, const QString& done, const QString& failed)
{
    if (outcome.isSent())
        log(done);
    else
        log(failed + outcome.reason);
}

void FrameDetailScreen::_redrawRemoteChanges()
{
    if (!_remoteChangesNote)
        return;
    const RemoteFrameChanges& changes = _services.remoteFrameChanges();
    // Waiting changes are mentioned only while remote mode is set. Outside it the note is hidden
    // and its old text stays behind unseen, as the method returns before setting a new one.
    const bool waits = _isRemoteMode() && changes.waits(_frame.id);
    _remoteChangesNote->setVisible(waits);
    if (!waits)
        return;
    const ServerProvider& provider = _services.serverProvider();
    const remote_library::WaitingChanges words =
        remote_library::waitingChanges(changes.refusal(_frame.id), provider.reach(), provider.connectionProblem());
    _remoteChangesNote->setText(words.text, words.icon);
}

// --- firmware ---------------------------------------------------------------------------

QCoro::Task<FirmwareUpdateOutcome> FrameDetailScreen::_updateFirmware()
{
    // Decides the route from the last reading of the connection, without asking the frame. If the
    // route is a direct upload, _uploadFirmwareToFrame lets the gate ask again before anything is
    // sent.
    const FrameLink link = _link();
    // Another frame's access point: nothing is sent, and nothing is queued as though it had been.
    if (link.identity == ApIdentity::mismatch) {
        const FramePass refused =
            _services.frameGate().refuse(_frame, link, FrameAct::firmware, QStringLiteral("Firmware update"));
        _showFirmwareMessage(refused.refusal, true);
        co_return FirmwareUpdateOutcome::failed;
    }
    // A served frame that cannot be told apart from the one whose access point
    // this is takes its update from the photo server, as off any access point.
    const bool overAccessPoint = _frame.mode == FrameMode::standalone
                                     ? _connectionContext.mode == ConnectionMode::directTransfer
                                     : link.identity == ApIdentity::match;
    // With an identity that cannot be told, the two kinds of frame part ways. A standalone frame
    // still tries the upload, because there is no other route to it, and the gate has the last
    // word. A served frame skips this branch and is reported as queued.
    if (overAccessPoint) {
        QCoro::Task<bool> uploading = _uploadFirmwareToFrame(false, false);
        const bool installed = co_await std::move(uploading);
        co_return installed ? FirmwareUpdateOutcome::installed : FirmwareUpdateOutcome::failed;
    }
    // A standalone frame never checks in, so nothing would ever reach it.
    if (_frame.mode == FrameMode::standalone) {
        _showFirmwareMessage(QStringLiteral("Connect to the frame's Wi-Fi to update its firmware."), true);
        co_return FirmwareUpdateOutcome::failed;
    }
    // Nothing is sent or stored at this point. The result says queued because the frame fetches
    // the update itself the next time it checks in.
    _showFirmwareMessage(QStringLiteral("Firmware will update on next scheduled check-in"), false);
    co_return FirmwareUpdateOutcome::queued;
}

// Has no queued form: off an access point a forced install is turned down with a message, for
// served frames as well as standalone ones. On one, the gate still decides whether it is the right
// frame.
QCoro::Task<bool> FrameDetailScreen::_forceReflashFirmware(bool allowDowngrade)
{
    if (_connectionContext.mode == ConnectionMode::directTransfer) {
        QCoro::Task<bool> uploading = _uploadFirmwareToFrame(true, allowDowngrade);
        co_return co_await std::move(uploading);
    }
    _showFirmwareMessage(QStringLiteral("Force re-flash requires a direct Wi-Fi connection"), false);
    co_return false;
}

// Carries out a direct install from the identity check to the closing message, and returns whether
// the install succeeded. Refusals and exceptions are shown to the user and come back as false, so
// callers need no error handling of their own.
QCoro::Task<bool> FrameDetailScreen::_uploadFirmwareToFrame(bool force, bool allowDowngrade)
{
    // Firmware goes only to a frame that says, now, that it is this one.
    QPointer<FrameDetailScreen> reaching(this);
    QCoro::Task<FramePass> opening = _openFrame(FrameAct::firmware, QStringLiteral("Firmware install"));
    const FramePass pass = co_await std::move(opening);
    if (!reaching)
        co_return false;
    if (!pass.mayGo()) {
        if (isOpen())
            _showFirmwareMessage(pass.refusal, true);
        co_return false;
    }
    QPointer<FrameDetailScreen> self(this);
    const auto show = [self](const QString& text, bool fault) {
        if (self)
            self->_showFirmwareMessage(text, fault);
    };
    try {
        QCoro::Task<SharedFirmwareCache*> opening = _services.firmwareCache().shared();
        SharedFirmwareCache* cache = co_await std::move(opening);
        if (!self)
            co_return false;
        FirmwareInstall install;
        install.cache = cache;
        install.enablePreview = _controller->frame().enablePreviewBuilds;
        install.force = force;
        install.allowDowngrade = allowDowngrade;
        install.onModel = [self](const QString& model) {
            logFirmware(QStringLiteral("Frame reports display model: %1").arg(model));
            if (!self || !self->isOpen() || self->_controller->frame().displayModelKey == model)
                return;
            // The model goes through the controller as a stored change and is not awaited, so the
            // install does not wait for the registry. A model equal to the recorded one was
            // filtered out just above.
            self->_start(
                self->_controller->changeFrame([model](FrameConfig& frame) { frame.displayModelKey = model; }));
        };
        install.onOffer = [](const FirmwareVersion& release) {
            logFirmware(QStringLiteral("Offering v%1 (%2, %3 %4%)")
                            .arg(release.version, release.storagePath, release.channel)
                            .arg(release.rolloutPercentage.value_or(100)));
        };
        install.onStatus = [show](const QString& text) { show(text, false); };
        // Asks the gate a second time, because the computer may have changed networks since the
        // first pass. No value means go ahead; a text is the reason to stop. After its wait the
        // coroutine reads self from the lambda object, so the holder of confirmTarget must keep it
        // until the answer is in, as installOverAccessPoint does by keeping the service alive.
        install.confirmTarget = [self]() -> QCoro::Task<std::optional<QString>> {
            if (!self)
                co_return QStringLiteral("The frame's page was closed.");
            QCoro::Task<FramePass> again = self->_openFrame(FrameAct::firmware, QStringLiteral("Firmware image"));
            const FramePass confirmed = co_await std::move(again);
            if (!self)
                co_return QStringLiteral("The frame's page was closed.");
            if (confirmed.mayGo())
                co_return std::nullopt;
            co_return confirmed.refusal;
        };
        install.frame = pass.client;
        // Thrown into the handler below, so a missing installer ends like any other failed upload:
        // a log line, a message and false.
        if (!_seams.installFirmware)
            throw std::runtime_error("no firmware installer");
        QCoro::Task<FirmwareUploadResult> installing = _seams.installFirmware(std::move(install));
        const FirmwareUploadResult result = co_await std::move(installing);
        if (result.detail)
            logFirmware(QStringLiteral("Frame said: %1").arg(*result.detail));
        // Needs no check of the page, because show tests its own QPointer. The result is returned
        // even if the page closed during the upload.
        show(result.message, !result.success);
        co_return result.success;
    } catch (const std::exception& e) {
        log(QStringLiteral("Firmware upload error: %1").arg(QString::fromUtf8(e.what())));
        show(QStringLiteral("The update could not be sent, and nothing was installed. Try again."), true);
        co_return false;
    }
}

// --- live facts ------------------------------------------------------------------------

std::optional<QString> FrameDetailScreen::_getEffectiveFirmwareVersion() const
{
    // Looks in three places, from the freshest to the oldest: the photo server's status, the
    // working copy, then the record the page was constructed with. If the server knows no version
    // and the working copy says 1.4, then 1.4 is used even if the constructed record says 1.3. The
    // constructed id stands in while the working copy has none.
    if (const auto status =
            _services.photoServer().getFrameStatus(_frame.id.isEmpty() ? _constructedFrame.id : _frame.id);
        status && status->firmwareVersion)
        return status->firmwareVersion;
    if (_frame.lastKnownFirmwareVersion)
        return _frame.lastKnownFirmwareVersion;
    return _constructedFrame.lastKnownFirmwareVersion;
}

// Works out the panel from the binary size in the frame's answer. The model is returned in any
// case, but stored only if the size was found, the answer was read as transfer info, the identity
// allows storing and the recorded model is a different one. A save that fails is ignored, since
// the returned model is still right.
QCoro::Task<QString> FrameDetailScreen::_inferDisplayModelFromFrame()
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    QCoro::Task<FrameLink> asking = hold.gate->confirm(_frame, 5000);
    const FrameLink link = co_await std::move(asking);
    if (self)
        _recordSeen(link);
    const std::optional<qint64> size = findJsonInteger(link.answer, QStringLiteral("binary_size"));
    // A guess is only returned: a busy 10-inch frame must not become a 13-inch one.
    if (!size)
        co_return kPanelModel13;
    const QString model = panelModelForBinarySize(*size);
    // Only this frame's own answer names its panel.
    if (self && self->isOpen() && link.transferInfo && mayStoreAccessPointFacts(link.identity)
        && _controller->frame().displayModelKey != model) {
        try {
            QCoro::Task<void> saving =
                _controller->changeFrame([model](FrameConfig& frame) { frame.displayModelKey = model; });
            co_await std::move(saving);
        } catch (const std::exception&) {
        }
    }
    co_return model;
}

void FrameDetailScreen::_startCardRefreshTimer() { _cardRefreshTimer.start(_seams.timings.livePollMs); }

void FrameDetailScreen::_livePollTick()
{
    if (!isOpen())
        return;
    // Polls only a standalone frame over its access point, not while an earlier poll is still
    // waiting, and not once the detector has noted an ended session. In all other cases the tick
    // is a plain redraw from what is already known.
    const bool live = _frame.mode == FrameMode::standalone && _connectionContext.mode == ConnectionMode::directTransfer
                      && !_livePollInFlight && !_services.connectionDetector().endedSessionSsid();
    if (live)
        _start(_livePoll());
    else
        _redraw();
}

QCoro::Task<void> FrameDetailScreen::_livePoll()
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    // Set before the first wait. As the task runs up to that wait within the call, the next timer
    // tick is sure to find the flag and does not start a second poll.
    _livePollInFlight = true;
    QCoro::Task<FrameLink> asking = hold.gate->confirm(_frame, 3000);
    const FrameLink link = co_await std::move(asking);
    if (!self)
        co_return;
    // Cleared straight after the wait and ahead of the returns below. Any of those taken with the
    // flag still set would end live polling for the life of the page.
    _livePollInFlight = false;
    _recordSeen(link);
    if (!isOpen() || !link.transferInfo)
        co_return;
    const Json* json = &*link.transferInfo;
    const std::optional<QString> ssid = link.facts.ssid;
    // An access point that cannot be told apart still counts as live here, since this information
    // is shown and not stored. A definite mismatch drops what was shown before, so another frame's
    // picture is not passed off as this one's.
    if (link.identity != ApIdentity::mismatch) {
        const auto idOf = [](const OptionalJson& info) -> Json {
            if (!info)
                return Json();
            const Json* value = jsonFind(*info, "current_image_id");
            return value ? *value : Json();
        };
        // A missing answer and an answer without an id both become a null value. Two polls without
        // an id therefore compare equal, and the log line appears when the id really changes, for
        // instance from none to "a1".
        const Json next = idOf(OptionalJson(*json));
        if (next != idOf(_liveTransferInfo)) {
            log(QStringLiteral("live poll: current_image_id → %1")
                    .arg(next.is_string() ? QString::fromStdString(next.get<std::string>())
                                          : QString::fromStdString(dumpJson(next))));
        }
        _liveTransferInfo = *json;
        _redraw();
    } else if (_liveTransferInfo) {
        log(QStringLiteral("live poll: AP is %1, not %2 — dropping live info")
                .arg(orNone(ssid), orNone(_frame.apSSID)));
        _liveTransferInfo = std::nullopt;
        _redraw();
    }
}

void FrameDetailScreen::_startRemoteRefreshTimer()
{
    _remoteRefreshTimer.stop();
    _remoteRefreshTimer.start(_seams.timings.remotePollMs);
}

void FrameDetailScreen::_remotePollTick()
{
    // One poll at a time: an older answer must never land after a newer one.
    if (isOpen() && _isRemoteReached() && !_remotePollInFlight)
        _start(_refreshRemoteCurrentDisplay());
}

QCoro::Task<void> FrameDetailScreen::_refreshRemoteCurrentDisplay()
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    _remotePollInFlight = true;
    // Clears the in-flight flag on every way out of the coroutine, whether by a return or by an
    // exception, and leaves it alone if the page has been deleted. Without it an early return
    // would block all later polls.
    struct Done {
        QPointer<FrameDetailScreen> screen;
        ~Done()
        {
            if (screen)
                screen->_remotePollInFlight = false;
        }
    } done{self};
    try {
        ServerHandle& server = *hold.serverHandle;
        const QString id = _frame.id;
        std::optional<FrameConfig> remote;
        try {
            QCoro::Task<std::optional<FrameConfig>> getting = server.getFrame(id);
            remote = co_await std::move(getting);
            // The server does not know this frame yet, so the local record is sent and then read
            // back. If either step throws, the result is emptied and this round ends without a
            // change.
            if (!remote && self) {
                QCoro::Task<> pushing = server.updateFrame(_frame);
                co_await std::move(pushing);
                QCoro::Task<std::optional<FrameConfig>> again = server.getFrame(id);
                remote = co_await std::move(again);
            }
        } catch (const std::exception&) {
            remote.reset();
        }
        if (!remote || !self || !isOpen())
            co_return;
        // Worked out before the record is changed further down. Once the remote values are in
        // _frame the two would no longer differ.
        const bool displayChanged = remote->currentDisplayPath != _frame.currentDisplayPath
                                    || remote->currentDisplayName != _frame.currentDisplayName;
        const RemotePollDecision decision = evaluateRemotePoll(
            RemoteFrameFacts::of(*remote), RemoteFrameFacts::of(_frame), _frame.lastSettingsChangedAt);
        if (!decision.changed)
            co_return;
        if (displayChanged) {
            log(QStringLiteral("Current display changed: %1 → %2")
                    .arg(orNone(_frame.currentDisplayName), orNone(remote->currentDisplayName)));
            // Removes the cached picture of the display that is being replaced. The key is the
            // path followed by ":800", so "a/b.jpg" is filed as "a/b.jpg:800"; the key must match
            // exactly or nothing is removed.
            if (_frame.currentDisplayPath)
                _services.imageSources().removeThumbnail(*_frame.currentDisplayPath + QStringLiteral(":800"));
        }
        const bool clearPending = decision.clearPending;
        QCoro::Task<void> storing = _recordFrameChange([remote = *remote, clearPending](FrameConfig& frame) {
            takeRemoteDisplayAndPower(frame, remote);
            if (clearPending)
                frame.lastSettingsChangedAt.reset();
            // Taken as the server gives it, even when it gives none, unlike the display and power
            // values, which keep the local one. A check-in time the server no longer reports
            // should not stay on show.
            frame.nextCheckIn = remote.nextCheckIn;
        });
        co_await std::move(storing);
    } catch (const std::exception&) {
        // The next tick tries again.
    }
}

// The full takeover from the remote server, run when the page opens and when the server comes
// back; the poll in between covers fewer fields. Failures are logged and leave the local record as
// it was.
QCoro::Task<void> FrameDetailScreen::_loadRemoteFrameConfig()
{
    QPointer<FrameDetailScreen> self(this);
    auto hold = _services.hold();
    const QString id = _frame.id;
    // Only the remote server's copy of the frame is taken over, never the stand-in's.
    if (!_isRemoteReached())
        co_return;
    try {
        ServerHandle& server = *hold.serverHandle;
        log(QStringLiteral("Fetching frame %1 from remote server...").arg(id));
        QCoro::Task<std::optional<FrameConfig>> getting = server.getFrame(id);
        std::optional<FrameConfig> remote = co_await std::move(getting);
        if (!self)
            co_return;
        if (!remote) {
            log(QStringLiteral("Frame not on server, pushing local config..."));
            // A push that fails is not an error for the page. It leaves no remote record, and the
            // check that follows ends the method with the local one untouched.
            try {
                QCoro::Task<> pushing = server.updateFrame(_frame);
                co_await std::move(pushing);
                QCoro::Task<std::optional<FrameConfig>> again = server.getFrame(id);
                remote = co_await std::move(again);
            } catch (const std::exception& e) {
                log(QStringLiteral("Failed to push frame to server: %1").arg(QString::fromUtf8(e.what())));
                remote.reset();
            }
        }
        if (!remote || !self || !isOpen())
            co_return;
        // Set before the change is recorded, because _recordFrameChange redraws at once and that
        // redraw hands the version to the header.
        if (remote->lastKnownFirmwareVersion)
            _firmwareVersion = remote->lastKnownFirmwareVersion;
        QCoro::Task<void> storing = _recordFrameChange([remote = *remote](FrameConfig& frame) {
            // An empty list from the server does not wipe the sources configured here. The pinned
            // image further down is treated the other way: it is copied as it is, so a pin removed
            // on the server is removed here too.
            if (!remote.sourceConfigs.isEmpty())
                frame.sourceConfigs = remote.sourceConfigs;
            takeRemoteDisplayAndPower(frame, remote);
            frame.lastKnownFirmwareVersion = remoteOr(remote.lastKnownFirmwareVersion, frame.lastKnownFirmwareVersion);
            frame.pinnedImagePath = remote.pinnedImagePath;
        });
        co_await std::move(storing);
        if (!self)
            co_return;
        log(QStringLiteral("✅ Loaded frame config from remote server (%1 sources)").arg(_frame.sourceConfigs.size()));
    } catch (const std::exception& e) {
        log(QStringLiteral("Could not load remote frame config: %1").arg(QString::fromUtf8(e.what())));
    }
}

} // namespace tavelo
