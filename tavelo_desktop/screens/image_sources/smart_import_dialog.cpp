/*
 * Builds and drives a fixed-width dialog that starts a photo analysis run or joins one already
 * going, and follows it through settings, progress and result views. State lives in members:
 * coroutines and the engine's progress signal change the counters and _phase, then call rebuild(),
 * which throws the old view and button row away and builds new ones. A run goes either to the
 * local engine, which reports through _handleProgress, or to the server, which is polled for its
 * status. The dialog can close or die during a co_await, so coroutines check a QPointer before
 * using members again.
 */
#include "tavelo_desktop/screens/image_sources/smart_import_dialog.h"

#include "tavelo_desktop/logic/smart_import_view.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/wheel_focus.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroTimer>

#include <cmath>
#include <exception>

namespace tavelo {

namespace {

namespace view = smart_import_view;
using theme::rgba;

void log(const QString& message) { logLine(QStringLiteral("SmartImport"), message); }

// Reads what() as UTF-8, so non-ASCII letters in a path or server message survive into the log and
// the error notice.
QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// White at the given opacity, for text that should step back from the main text colour. The
// default 170 of 255 is about two thirds opaque; callers go down to 90 for phases that have not
// begun.
QColor dim(int alpha = 170) { return QColor(255, 255, 255, alpha); }

// Wrapping is on by default. Labels that share a row with other widgets mostly pass false, so that
// they stay on one line.
QLabel* text(const QString& value, theme::TextRole role, const QColor& color, QWidget* parent, bool wrap = true)
{
    return styledLabel(value, role, color, parent, wrap);
}

// The style sheet selects by object name, so the background and border apply to this frame alone;
// without the selector Qt would hand them down to the labels and icons inside it. The name goes
// into the selector as it stands, so it has to be a plain identifier.
QFrame* box(const QString& name, const QString& background, const QString& border, QWidget* parent)
{
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
                             .arg(name, background, border));
    return frame;
}

// Two decimals with a point whatever the user's locale, since QString::number formats in the C
// locale: 1.5 gives "1.50" and 0.004 gives "0.00".
QString money(double dollars) { return QString::number(dollars, 'f', 2); }

// The last part of a path, for the folder chips. Both separators are handled because the path may
// come from a server on another system. "/photos/trips/" loses its trailing slash and gives
// "trips"; "C:\Pics\2020" gives "2020".
QString folderName(const QString& path)
{
    QString trimmed = path;
    // Stops at one character so that the root "/" is not trimmed to nothing.
    while (trimmed.size() > 1 && (trimmed.endsWith(QLatin1Char('/')) || trimmed.endsWith(QLatin1Char('\\'))))
        trimmed.chop(1);
    // With no separator both searches give -1, so the cut is -1 and mid(0) keeps the whole name.
    // For "/" the cut is 0 and nothing is left after it, which is why the full path is returned
    // instead.
    const qsizetype cut = std::max(trimmed.lastIndexOf(QLatin1Char('/')), trimmed.lastIndexOf(QLatin1Char('\\')));
    const QString last = trimmed.mid(cut + 1);
    return last.isEmpty() ? path : last;
}

QString listText(const QStringList& list)
{
    return QLatin1Char('[') + list.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// True only for an object whose "running" is the boolean true. A missing key, null, the number 1
// or the text "true" all count as not running, so an odd reply is never adopted as a run, and it
// ends the polling of one that was.
bool isRunningStatus(const Json& status)
{
    if (!status.is_object())
        return false;
    const auto it = status.find("running");
    return it != status.end() && it->is_boolean() && it->get<bool>();
}

// Gives no value when the key is missing, null or of another type, and an empty string when the
// server sent an empty one. _fillAlbums replaces only the first case with its defaults, while the
// progress view tests for both.
std::optional<QString> statusText(const Json& status, const char* key)
{
    if (!status.is_object())
        return std::nullopt;
    const auto it = status.find(key);
    if (it == status.end() || !it->is_string())
        return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Auto-default is switched off because QDialog would otherwise let Enter press whichever of these
// buttons it picks. Here Enter belongs to keyPressEvent, which clicks _mainButton and no other.
QPushButton* actionButton(const QString& label, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(label, parent);
    button->setObjectName(name);
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// Builds the parts that stay for the dialog's whole life (header, scroll area, action row), then
// decides whether to show a run that is already going, and fills the view with rebuild() at the
// very end. The image list, server handle and callbacks are moved in, and the thresholds start
// from the engine's defaults.
SmartImportDialog::SmartImportDialog(Services services, std::shared_ptr<ServerHandle> server,
                                     QList<TaveloImageInfo> remoteImages, Callbacks callbacks, Options options,
                                     QWidget* parent)
    : QDialog(parent), _services(std::move(services)), _server(std::move(server)),
      _remoteImages(std::move(remoteImages)), _callbacks(std::move(callbacks)), _options(std::move(options)),
      _minWidth(SmartImportService::kDefaultMinWidth), _minHeight(SmartImportService::kDefaultMinHeight),
      _blurThreshold(SmartImportService::kDefaultBlurThreshold)
{
    setObjectName(QStringLiteral("smartImportDialog"));
    setWindowTitle(QStringLiteral("Smart Import"));
    setFixedWidth(kWidth);
    setMaximumHeight(kMaxHeight);
    setStyleSheet(QStringLiteral("#smartImportDialog { background: %1; }").arg(rgba(theme::kWindowBackground, 1.0)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(14);

    // Header: wand, title, the phase's subtitle and, in the settings view, a close button.
    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* wand = new QLabel(this);
    wand->setPixmap(theme::iconPixmap(QStringLiteral("wand_stars"), QColor::fromRgba(theme::kAccent), 28, this));
    wand->setFixedSize(44, 44);
    wand->setAlignment(Qt::AlignCenter);
    wand->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;").arg(rgba(theme::kAccent, 0.15)));
    header->addWidget(wand);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(
        text(QStringLiteral("Smart Import"), theme::TextRole::TitleLarge, QColor::fromRgba(theme::kText), this, false));
    _subtitle = text(QString(), theme::TextRole::BodySmall, dim(), this, false);
    _subtitle->setObjectName(QStringLiteral("subtitle"));
    titles->addWidget(_subtitle);
    header->addLayout(titles, 1);
    _closeButton = new QToolButton(this);
    _closeButton->setObjectName(QStringLiteral("close"));
    _closeButton->setIcon(theme::icon(QStringLiteral("close")));
    _closeButton->setIconSize(QSize(20, 20));
    _closeButton->setToolTip(QStringLiteral("Close"));
    _closeButton->setAutoRaise(true);
    connect(_closeButton, &QToolButton::clicked, this, &QDialog::reject);
    header->addWidget(_closeButton, 0, Qt::AlignTop);
    layout->addLayout(header);

    // The scroll area starts with an empty widget as a placeholder; the first rebuild() swaps in
    // the real view.
    _scroll = verticalScroll(new QWidget, this);
    _scroll->setMinimumHeight(420);
    layout->addWidget(_scroll, 1);

    // Also a placeholder. _buildActions() looks this widget up in the outer layout and puts the
    // new row in its place, so it must already be in the layout before the first rebuild().
    _actions = new QWidget(this);
    _actionsLayout = new QHBoxLayout(_actions);
    _actionsLayout->setContentsMargins(0, 0, 0, 0);
    _actionsLayout->setSpacing(10);
    layout->addWidget(_actions);

    // Sets _total to the number of known images. A run found below overwrites it with the run's
    // own total, so this has to come first.
    _computeSourceStats();
    // Heard while this dialog lives: once it is gone the engine calls nothing of it.
    QPointer<SmartImportDialog> self(this);
    // Subscribed before the isRunning() check below, so that once a run is adopted its later
    // reports already have a listener. The handler holds a QPointer instead of a bare this,
    // because the engine outlasts the dialog when a run is left in the background.
    _progressHeard = _services.engine.progressReported.subscribe([self](const SmartImportProgress& progress) {
        if (self)
            self->_handleProgress(progress);
    });

    if (_services.engine.isRunning()) {
        // A local run from an earlier dialog goes on: show it with its controls.
        const SmartImportProgress now = _services.engine.progress(SmartImportPhase::starting);
        _isRunning = true;
        // Marks a run whose result goes to someone else. _followLocalRun keeps watching the engine
        // as long as this is set; _startImport clears it so that an old watcher cannot end a new
        // run's view.
        _localRunAdopted = true;
        _isPaused = _services.engine.isPaused();
        _total = now.total;
        _processed = now.processed;
        _duplicates = now.duplicates;
        _blurry = now.blurry;
        _tooSmall = now.tooSmall;
        _passed = now.passed;
        _aiAnalyzed = now.aiAnalyzed;
        _aiCost = now.cost;
        _currentImage = now.currentImage;
        _errors = now.errors;
        // The snapshot is asked for with the starting phase, so the real phase is worked out from
        // the counters. A total of 0 means nothing has been counted yet and stays in pre-cleanup.
        // With 200 of 200 processed, 150 passed and 40 analysed the view opens at AI analysis;
        // with all 150 analysed it opens at auto-albums.
        if (now.processed < now.total || now.total == 0)
            _phase = view::preCleanup;
        else
            _phase = now.aiAnalyzed < now.passed ? view::aiAnalysis : view::autoAlbums;
        // A QCoro task begins running at the call and goes on until its first suspension, so the
        // widgets and members it may touch have to exist by now.
        startGuarded(_followLocalRun());
    } else if (_isRemote()) {
        // Asked only when the local engine is idle, so a local run takes precedence over one on
        // the server.
        startGuarded(_checkForRunningImport());
    }
    // A server lost or found again while the dialog is open changes what it may start.
    if (_server) {
        // Limited to the idle settings view, because that is where the server's state decides
        // about Start and Reset. A rebuild makes new input fields, but their values survive since
        // each edit is written to a member at once.
        _serverChanged = _server->subscribe([self] {
            if (self && self->_stillShown() && self->_phase == view::settings && !self->_isRunning)
                self->rebuild();
        });
    }
    // Last, so the first view already shows what was taken over from a running import.
    rebuild();
}

SmartImportDialog::~SmartImportDialog() { *_alive = false; }

// The server handle may be null. Both no server and a server that is not remote count as local
// here, and then only images with a local path can be analysed.
bool SmartImportDialog::_isRemote() const { return _server && _server->isRemote(); }

// The reason the remote server cannot be used at the moment, as text for the user, or no value
// when it can. A dialog without a remote server never has such a reason.
std::optional<QString> SmartImportDialog::_serverAway() const
{
    return _isRemote() ? _server->awayReason() : std::nullopt;
}

// QDialog's accept() and reject() both end in done(), so this one override notices every normal
// way of closing. The flag is set before the base call, because that call emits the finished
// signals and a handler should already find the dialog marked as closed.
void SmartImportDialog::done(int result)
{
    _closed = true;
    QDialog::done(result);
}

// Escape, Return and Enter are taken over in every phase and never reach QDialog, whose default
// would close the dialog on Escape in the middle of a run.
void SmartImportDialog::keyPressEvent(QKeyEvent* event)
{
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        // Only the settings view may be left this way; a run has its own buttons.
        if (_phase == view::settings && !_isRunning)
            reject();
        event->accept();
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // The run view has no main button, so the pointer is null there and Enter does nothing.
        // The enabled test keeps Enter from starting a run while the Start button is greyed out.
        if ((_phase == view::settings || _phase == view::complete) && _mainButton && _mainButton->isEnabled())
            _mainButton->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// The pause between two status requests. The timer lives in the coroutine's own frame and no
// member is read after the suspension, so the wait may end after the dialog is gone; callers must
// check their QPointer before going on. The length is scaled by the options: 2000 ms at a scale of
// 0.5 waits 1000 ms.
QCoro::Task<> SmartImportDialog::_wait(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(static_cast<int>(std::lround(ms * _options.timeScale)));
    QCoro::Task<> waiting = qCoro(&timer).waitForTimeout();
    co_await std::move(waiting);
}

// --- sources and folders -----------------------------------------------------------

void SmartImportDialog::_computeSourceStats()
{
    // Counts the images of the local sources and the server's list together. The per-source list
    // keeps the order in which sources first appear, so the rows do not jump between rebuilds:
    // images from a, b and a give a with 2, then b with 1.
    QList<TaveloImageInfo> images = _services.sourceManager.allImages();
    images += _remoteImages;
    _total = static_cast<int>(images.size());
    _sourceCounts.clear();
    _analyzableCount = 0;
    const bool serverGiven = _isRemote();
    for (const TaveloImageInfo& image : images) {
        auto it = std::find_if(_sourceCounts.begin(), _sourceCounts.end(),
                               [&](const QPair<QString, int>& entry) { return entry.first == image.source; });
        if (it == _sourceCounts.end())
            _sourceCounts.append({image.source, 1});
        else
            ++it->second;
        // An image can be analysed if it has a local path; with a remote server each image counts,
        // as the server can supply it. Of 10 images with 4 local paths, 4 count without a remote
        // server and all 10 with one.
        if (image.localPath || serverGiven)
            ++_analyzableCount;
    }
}

QCoro::Task<> SmartImportDialog::_refreshSources()
{
    QPointer<SmartImportDialog> self(this);
    ImageSourceManager* manager = &_services.sourceManager;
    // Set before the rebuild, so the view shows a spinner in place of the refresh button and a
    // second refresh cannot be started by clicking.
    _isRefreshingSources = true;
    rebuild();
    try {
        QCoro::Task<> refreshing = manager->refreshAllSources();
        co_await std::move(refreshing);
    } catch (const std::exception& error) {
        // A failed refresh is only logged. The counts below are then taken from whatever the
        // manager holds at that point, and the spinner still goes away.
        log(QStringLiteral("Refreshing the sources failed: ") + errorText(error));
    }
    if (!self || !_stillShown())
        co_return;
    // Recounts from scratch, which also overwrites _analyzableCount. When folders are picked that
    // number has to be put back to the folder total right after, or the Start button and cost line
    // would describe the sources instead.
    _computeSourceStats();
    // Picked folders decide what a run covers, whatever the sources hold.
    if (!_selectedFolderPaths.isEmpty())
        _analyzableCount = _folderImageCount;
    _isRefreshingSources = false;
    rebuild();
}

QCoro::Task<> SmartImportDialog::_pickFolderForImport()
{
    // Needs both a server handle and a picker supplied through the options; without either the
    // click has no effect.
    if (!_server || !_options.pickFolder)
        co_return;
    QPointer<SmartImportDialog> self(this);
    // The browser opens over this dialog's header: its own × is the one to
    // press. This one keeps its room meanwhile, so nothing behind moves.
    _pickingFolder = true;
    // The size policy is kept in a local so that the same copy can be changed back after the
    // picker closes.
    QSizePolicy keep = _closeButton->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    _closeButton->setSizePolicy(keep);
    _closeButton->hide();
    QCoro::Task<std::optional<QString>> picking = _options.pickFolder(this, _server);
    const std::optional<QString> path = co_await std::move(picking);
    if (!self)
        co_return;
    _pickingFolder = false;
    keep.setRetainSizeWhenHidden(false);
    _closeButton->setSizePolicy(keep);
    // The close button is restored before the tests below, so that a dismissed picker or a folder
    // already in the list leaves the header complete. Visibility follows the current phase, which
    // may have changed while the picker was open.
    _closeButton->setVisible(_phase == view::settings);
    // A folder already chosen is not added again, which would make the count include it twice.
    if (!_stillShown() || !path || _selectedFolderPaths.contains(*path))
        co_return;
    _selectedFolderPaths.append(*path);
    rebuild();
    // Counted after the rebuild, so the new chip appears at once and shows a spinner while the
    // server is being asked.
    QCoro::Task<> counting = _countFolderImages();
    co_await std::move(counting);
}

// The path is taken by value, so the coroutine's frame owns it. The click handler that holds the
// original belongs to a chip that the rebuild below schedules for deletion.
QCoro::Task<> SmartImportDialog::_removeFolderPath(QString path)
{
    _selectedFolderPaths.removeAll(path);
    rebuild();
    QCoro::Task<> counting = _countFolderImages();
    co_await std::move(counting);
}

QCoro::Task<> SmartImportDialog::_countFolderImages()
{
    // Raised even when the list is now empty, so a count still waiting for the server is out of
    // date too. With two quick picks the first count holds 1 and the second 2; when the first one
    // resumes it sees 2 and leaves without writing anything.
    const int mine = ++_countGeneration; // only the latest count is applied
    if (_selectedFolderPaths.isEmpty()) {
        // Back to what the sources hold, so Start works again.
        _folderImageCount = 0;
        _isCountingFolders = false;
        _computeSourceStats();
        rebuild();
        co_return;
    }
    if (!_isRemote())
        co_return;
    QPointer<SmartImportDialog> self(this);
    const std::shared_ptr<ServerHandle> server = _server;
    // The loop below suspends between folders while the user may add or remove some, so it walks a
    // copy; changing the member during the loop would invalidate the iteration.
    const QStringList paths = _selectedFolderPaths;
    _isCountingFolders = true;
    rebuild();
    int sum = 0;
    try {
        for (const QString& path : paths) {
            QCoro::Task<RemoteFolderScan> scanning = server->scanFolder(path);
            const RemoteFolderScan scan = co_await std::move(scanning);
            sum += scan.count;
            // An outdated count leaves _isCountingFolders alone: the newer count has taken over
            // the flag and clears it itself.
            if (!self || mine != _countGeneration)
                co_return;
        }
    } catch (const std::exception& error) {
        // One failed scan drops the whole sum, as a partial total would look like the real one.
        // The earlier counts stay as they were, and the spinner is cleared only if this is still
        // the latest count.
        log(QStringLiteral("Failed to count folder images: ") + errorText(error));
        if (self && _stillShown() && mine == _countGeneration) {
            _isCountingFolders = false;
            rebuild();
        }
        co_return;
    }
    if (!self || !_stillShown() || mine != _countGeneration)
        co_return;
    // Both numbers become the sum over the picked folders: scans of 120 and 30 images give 150,
    // which then feeds the "will process" line, the cost estimate and the Start button.
    _folderImageCount = sum;
    _analyzableCount = sum;
    _isCountingFolders = false;
    rebuild();
}

// --- starting a run ----------------------------------------------------------------

QCoro::Task<> SmartImportDialog::_startImport()
{
    // The flags and phase are reset before the first suspension. The rebuild that follows replaces
    // the settings view with the progress view, so Start cannot be pressed twice.
    _isRunning = true;
    _isPaused = false;
    _isCancelled = false;
    _localRunAdopted = false;
    _phase = view::preCleanup;
    // Albums of an earlier run are dropped here, because a local run appends its albums to this
    // list.
    _albums.clear();
    // A server run needs a remote server and something on it to work on, either picked folders or
    // known remote images. With a remote server but neither of these the local engine is used. The
    // flag outlives the run: it also decides whether Pause and Review Rejected are available.
    _serverRun = _isRemote() && (!_selectedFolderPaths.isEmpty() || !_remoteImages.isEmpty());
    rebuild();
    if (_serverRun) {
        log(QStringLiteral("Using SERVER-SIDE import"));
        log(QStringLiteral("  - selectedFolderPaths: ") + listText(_selectedFolderPaths));
        log(QStringLiteral("  - remoteImages count: ") + QString::number(_remoteImages.size()));
        QCoro::Task<> running = _runServerSideImport();
        co_await std::move(running);
    } else {
        log(QStringLiteral("Using LOCAL import (no server or no folders selected)"));
        QCoro::Task<> running = _runLocalImport();
        co_await std::move(running);
    }
}

// Counters and phase changes reach the view through _handleProgress while this waits. The
// coroutine itself handles only the end: the albums, the missing-key flag, and the way back to the
// settings after a cancel or an error.
QCoro::Task<> SmartImportDialog::_runLocalImport()
{
    QPointer<SmartImportDialog> self(this);
    SmartImportService* engine = &_services.engine;
    SmartImportResult result;
    try {
        QCoro::Task<SmartImportResult> running =
            engine->runImport(_remoteImages, _minWidth, _minHeight, _blurThreshold, _server, _services.sourceManager);
        result = co_await std::move(running);
    } catch (const std::exception& error) {
        log(QStringLiteral("Smart Import error: ") + errorText(error));
        // After the dialog has closed the error is only logged, as there is no window left to show
        // a notice in.
        if (self && _stillShown())
            _failRun(errorText(error));
        co_return;
    }
    if (!self || !_stillShown())
        co_return;
    _aiNeedsKey = engine->aiSkippedForKey();
    // A cancelled run returns normally with this flag instead of throwing. It is here that the
    // view goes back to the settings, since _cancelImport only asks the engine to stop.
    if (result.cancelled) {
        _isRunning = false;
        _phase = view::settings;
    } else {
        for (const SmartAlbumData& album : result.albums)
            _albums.append(SmartImportAlbum{album.emoji, album.name, album.description, album.count});
        _phase = view::complete;
        _isRunning = false;
    }
    rebuild();
}

// The common end of a failed run, local or on the server. The settings view is restored first,
// with the user's values still in place, so a new attempt is one click away under the notice.
void SmartImportDialog::_failRun(const QString& error)
{
    _isRunning = false;
    _isPaused = false;
    _phase = view::settings;
    rebuild();
    WindowNotice::show(this, Notice::failure(QStringLiteral("Import error: ") + error));
}

QCoro::Task<> SmartImportDialog::_runServerSideImport()
{
    QPointer<SmartImportDialog> self(this);
    // The settings are copied before the first suspension, so the request carries the values from
    // the moment Start was pressed, and the server handle is kept alive by its own shared pointer
    // even if the dialog is destroyed.
    const std::shared_ptr<ServerHandle> server = _server;
    // The store is copied into the coroutine's frame, because load() suspends and must not depend
    // on the dialog still being there.
    AiCredentialsStore credentials = _services.credentials;
    const QStringList folders = _selectedFolderPaths;
    const std::optional<int> limit = _limit;
    const int minWidth = _minWidth;
    const int minHeight = _minHeight;
    const double blur = _blurThreshold;

    try {
        // A forced cancel of whatever the server still runs; it may have nothing to cancel.
        QCoro::Task<> resetting = server->resetSmartImport();
        co_await std::move(resetting);
    } catch (const std::exception&) {
    }
    if (!self)
        co_return;

    QCoro::Task<AiCredentials> reading = credentials.load();
    const AiCredentials stored = co_await std::move(reading);
    if (!self)
        co_return;

    // The key goes into the request body only, never into a log line.
    log(QStringLiteral("Starting with:"));
    log(QStringLiteral("  - folderPaths: ") + (folders.isEmpty() ? QStringLiteral("null") : listText(folders)));
    log(QStringLiteral("  - limit: ") + (limit ? QString::number(*limit) : QStringLiteral("null")));
    log(QStringLiteral("  - minWidth: %1, minHeight: %2").arg(minWidth).arg(minHeight));

    // Folders and limit stay unset when the user gave none, which is different from sending an
    // empty list or 0. The log lines above print "null" for both cases.
    RemoteSmartImportRequest request;
    request.minWidth = minWidth;
    request.minHeight = minHeight;
    request.blurThreshold = blur;
    if (!folders.isEmpty())
        request.folderPaths = folders;
    request.limit = limit;
    request.openaiApiKey = stored.openaiApiKey;
    // Failing to start ends the attempt here, before the polling loop, so no status of some other
    // run is taken for this one.
    try {
        QCoro::Task<Json> starting = server->startSmartImport(request);
        co_await std::move(starting);
    } catch (const std::exception& error) {
        log(QStringLiteral("Server-side Smart Import error: ") + errorText(error));
        if (self && _stillShown())
            _failRun(errorText(error));
        co_return;
    }

    try {
        // Waits first and asks second, so the first status arrives one poll interval after the
        // start. A cancel pressed in the middle of a round is noticed at the loop condition, after
        // that round's status has been applied.
        while (self && !_isCancelled) {
            QCoro::Task<> waiting = _wait(kPollMs);
            co_await std::move(waiting);
            if (!self || !_stillShown())
                co_return; // the run goes on on the server
            QCoro::Task<Json> asking = server->getSmartImportStatus();
            const Json status = co_await std::move(asking);
            if (!self || !_stillShown())
                co_return;
            // The status is applied before its phase is tested for the end, so the last counters
            // and the albums are on screen when the loop stops.
            _applyOwnStatus(status);
            rebuild();
            const QString phase = view::statusPhase(status);
            if (phase == QStringLiteral("complete") || phase == QStringLiteral("cancelled")
                || phase == QStringLiteral("error"))
                break;
        }
    } catch (const std::exception& error) {
        // A single failed status request gives this run up in the view and shows the error.
        // _pollServerStatus is more patient: it logs the failure and asks again.
        log(QStringLiteral("Server-side Smart Import error: ") + errorText(error));
        if (self && _stillShown())
            _failRun(errorText(error));
        co_return;
    }
    // _cancelImport only sets a flag for a server run; the request to the server goes out here,
    // once the loop has stopped, so it does not overlap a status request from this loop.
    if (self && _isCancelled) {
        QCoro::Task<> cancelling = _sendCancel();
        co_await std::move(cancelling);
    }
}

// Shared by both polling loops. The view returns to the settings only after the server has
// accepted the cancel; if the request fails, _failRun goes back as well but tells the user why.
QCoro::Task<> SmartImportDialog::_sendCancel()
{
    QPointer<SmartImportDialog> self(this);
    const std::shared_ptr<ServerHandle> server = _server;
    try {
        QCoro::Task<> cancelling = server->cancelSmartImport();
        co_await std::move(cancelling);
    } catch (const std::exception& error) {
        log(QStringLiteral("Server-side Smart Import error: ") + errorText(error));
        if (self && _stillShown())
            _failRun(errorText(error));
        co_return;
    }
    if (!self || !_stillShown())
        co_return;
    _isRunning = false;
    _phase = view::settings;
    rebuild();
}

// --- following a run ------------------------------------------------------------------

void SmartImportDialog::_handleProgress(const SmartImportProgress& progress)
{
    // Reports that come after the dialog was closed are ignored, since a local run may go on
    // without it.
    if (!_stillShown())
        return;
    _total = progress.total;
    _duplicates = progress.duplicates;
    _blurry = progress.blurry;
    _tooSmall = progress.tooSmall;
    _passed = progress.passed;
    _aiAnalyzed = progress.aiAnalyzed;
    _aiCost = progress.cost;
    _currentImage = progress.currentImage;
    _errors = progress.errors;
    // _processed is copied only in the two phases that count through photos, so the bar keeps its
    // last position during the album phase. Starting changes no phase, and a pause leaves _phase
    // alone too, so the card that was active stays active with "Paused" in the button row.
    switch (progress.phase) {
    case SmartImportPhase::starting: break;
    case SmartImportPhase::preCleanup:
        _phase = view::preCleanup;
        _processed = progress.processed;
        break;
    case SmartImportPhase::aiAnalysis:
        _phase = view::aiAnalysis;
        _processed = progress.processed;
        break;
    case SmartImportPhase::autoAlbums: _phase = view::autoAlbums; break;
    case SmartImportPhase::paused: _isPaused = true; break;
    // Only shows that the run is over. For a run started from this dialog the albums are filled in
    // by _runLocalImport when its result arrives, followed by another rebuild.
    case SmartImportPhase::complete:
        _phase = view::complete;
        _isRunning = false;
        break;
    }
    rebuild();
}

// Replaces the album list with the one in the status. The old list goes first, so a status without
// an array leaves no albums rather than those of an earlier run. Entries that are not objects are
// skipped.
void SmartImportDialog::_fillAlbums(const Json& status)
{
    _albums.clear();
    const auto it = status.find("albums");
    if (it == status.end() || !it->is_array())
        return;
    for (const Json& entry : *it) {
        if (!entry.is_object())
            continue;
        SmartImportAlbum album;
        // Missing texts get defaults so that a row is never blank: an entry with just the name
        // "Beach" is shown with the folder emoji and an empty description.
        album.emoji = statusText(entry, "emoji").value_or(QStringLiteral("📁"));
        album.name = statusText(entry, "name").value_or(QStringLiteral("Album"));
        album.description = statusText(entry, "description").value_or(QString());
        album.count = view::statusInt(entry, "count", 0);
        _albums.append(album);
    }
}

// Used for a run this dialog started. It sets the counters and also handles the end of the run; a
// phase name not listed below leaves _phase as it is, which right after the start is the
// pre-cleanup set by _startImport.
void SmartImportDialog::_applyOwnStatus(const Json& status)
{
    _total = view::statusInt(status, "total");
    _processed = view::statusInt(status, "processed");
    _duplicates = view::statusInt(status, "duplicates");
    _blurry = view::statusInt(status, "blurry");
    _tooSmall = view::statusInt(status, "too_small");
    _passed = view::statusInt(status, "passed");
    _errors = view::statusInt(status, "errors");
    _skippedJunk = view::statusInt(status, "skipped_junk");
    _aiAnalyzed = view::statusInt(status, "ai_analyzed");
    _aiCost = view::statusReal(status, "ai_cost");
    _currentImage = statusText(status, "current_image");
    const QString phase = view::statusPhase(status);
    if (phase == QStringLiteral("complete")) {
        _phase = view::complete;
        _isRunning = false;
        // The list is replaced only if the status really carries an array. Otherwise it stays as
        // _startImport left it, which is empty.
        if (status.contains("albums") && status["albums"].is_array())
            _fillAlbums(status);
    } else if (phase == QStringLiteral("cancelled") || phase == QStringLiteral("error")) {
        _phase = view::settings;
        _isRunning = false;
    } else if (phase == QStringLiteral("ai_analysis")) {
        _phase = view::aiAnalysis;
    } else if (phase == QStringLiteral("auto_albums")) {
        _phase = view::autoAlbums;
    }
}

// Used for a run found already going on the server. The values on screen are passed along as
// fallbacks, so a status that leaves out a field does not throw away the number shown. The end of
// the run is not handled here; _pollServerStatus tests for it before calling.
void SmartImportDialog::_applyFollowedStatus(const Json& status)
{
    // A phase that maps to the settings view is ignored, because the run is known to be going and
    // jumping back to the settings would offer Start again.
    if (const int number = view::phaseNumber(view::statusPhase(status)); number != view::settings)
        _phase = number;
    _total = view::statusInt(status, "total", _total);
    _processed = view::statusInt(status, "processed", _processed);
    _duplicates = view::statusInt(status, "duplicates", _duplicates);
    _blurry = view::statusInt(status, "blurry", _blurry);
    _tooSmall = view::statusInt(status, "too_small", _tooSmall);
    _passed = view::statusInt(status, "passed", _passed);
    _errors = view::statusInt(status, "errors", _errors);
    _skippedJunk = view::statusInt(status, "skipped_junk", _skippedJunk);
    _aiAnalyzed = view::statusInt(status, "ai_analyzed", _aiAnalyzed);
    _aiCost = view::statusReal(status, "ai_cost", _aiCost);
    // Has no fallback on purpose: without a current image the first card returns to its general
    // description instead of showing an old file name.
    _currentImage = statusText(status, "current_image");
}

QCoro::Task<> SmartImportDialog::_checkForRunningImport()
{
    // Runs once from the constructor and turns a server import started earlier into the run shown
    // here. If the server cannot be reached the failure is only logged, and the dialog stays at
    // its settings.
    if (!_isRemote())
        co_return;
    QPointer<SmartImportDialog> self(this);
    const std::shared_ptr<ServerHandle> server = _server;
    _checkingForRunning = true;
    Json status;
    try {
        QCoro::Task<Json> asking = server->getSmartImportStatus();
        status = co_await std::move(asking);
    } catch (const std::exception& error) {
        log(QStringLiteral("Failed to check for running Smart Import: ") + errorText(error));
        if (self)
            _checkingForRunning = false;
        co_return;
    }
    if (!self)
        co_return;
    _checkingForRunning = false;
    // A run started here meanwhile is followed by its own loop.
    if (!isRunningStatus(status) || !_stillShown() || _isRunning)
        co_return;
    // Taking over a run sets the same flags as starting one, apart from the cancel flag.
    // _serverRun is needed so that Pause is disabled and rejected photos can be reviewed at the
    // end.
    _isRunning = true;
    _serverRun = true;
    // A phase that maps to the settings view is shown as pre-cleanup, because the server has just
    // said that a run is going and the settings view would hide it.
    const int number = view::phaseNumber(view::statusPhase(status));
    _phase = number == view::settings ? view::preCleanup : number;
    _total = view::statusInt(status, "total");
    _processed = view::statusInt(status, "processed");
    _duplicates = view::statusInt(status, "duplicates");
    _blurry = view::statusInt(status, "blurry");
    _tooSmall = view::statusInt(status, "too_small");
    _passed = view::statusInt(status, "passed");
    _errors = view::statusInt(status, "errors");
    _skippedJunk = view::statusInt(status, "skipped_junk");
    _aiAnalyzed = view::statusInt(status, "ai_analyzed");
    _aiCost = view::statusReal(status, "ai_cost");
    _currentImage = statusText(status, "current_image");
    rebuild();
    QCoro::Task<> polling = _pollServerStatus();
    co_await std::move(polling);
}

QCoro::Task<> SmartImportDialog::_pollServerStatus()
{
    if (!_isRemote())
        co_return;
    QPointer<SmartImportDialog> self(this);
    const std::shared_ptr<ServerHandle> server = _server;
    // _cancelImport clears _isRunning and sets _isCancelled, so either test ends the loop, and the
    // code after it then sends the cancel.
    while (self && _isRunning && !_isCancelled && _stillShown()) {
        QCoro::Task<> waiting = _wait(kPollMs);
        co_await std::move(waiting);
        if (!self || !_stillShown())
            co_return;
        Json status;
        try {
            QCoro::Task<Json> asking = server->getSmartImportStatus();
            status = co_await std::move(asking);
        } catch (const std::exception& error) {
            log(QStringLiteral("Error polling Smart Import status: ") + errorText(error));
            // A failed request is not the end of a run this dialog merely follows. Going back to
            // the loop condition repeats the checks and the wait, so requests are not sent in a
            // tight loop while the server is away.
            continue;
        }
        if (!self || !_stillShown())
            co_return;
        // A run that is no longer going counts as complete unless its phase says cancelled or
        // error. A cancel pressed in the meantime is not sent in this case, as there is nothing
        // left to stop.
        if (!isRunningStatus(status)) {
            const QString phase = view::statusPhase(status);
            _isRunning = false;
            if (phase == QStringLiteral("cancelled") || phase == QStringLiteral("error")) {
                _phase = view::settings;
            } else {
                _phase = view::complete;
                _fillAlbums(status);
            }
            rebuild();
            co_return;
        }
        _applyFollowedStatus(status);
        rebuild();
    }
    if (self && _isCancelled) {
        QCoro::Task<> cancelling = _sendCancel();
        co_await std::move(cancelling);
    }
}

QCoro::Task<> SmartImportDialog::_followLocalRun()
{
    // This dialog did not start the run, so no result reaches it: it learns
    // of a cancelled or failed end from the engine's flag.
    QPointer<SmartImportDialog> self(this);
    SmartImportService* engine = &_services.engine;
    // Ends as soon as the flag is cleared, which _startImport does when the user starts a new run
    // from this dialog.
    while (self && _stillShown() && _localRunAdopted) {
        QCoro::Task<> waiting = _wait(kPollMs);
        co_await std::move(waiting);
        if (!self || !_stillShown() || !_localRunAdopted)
            co_return;
        if (!engine->isRunning()) {
            _localRunAdopted = false;
            // If the complete phase was already reported, the result view stays. Any other phase
            // at this point means the run stopped early, and the dialog returns to its settings.
            if (_phase != view::complete) {
                _isRunning = false;
                _phase = view::settings;
            }
            rebuild();
            co_return;
        }
    }
}

// --- run actions ---------------------------------------------------------------------

void SmartImportDialog::_pauseImport()
{
    // Reached only for local runs, since the button is disabled for a server run. The view changes
    // at once, without waiting for the engine to report the pause.
    _services.engine.pause();
    _isPaused = true;
    rebuild();
}

void SmartImportDialog::_resumeImport()
{
    _services.engine.resume();
    _isPaused = false;
    rebuild();
}

void SmartImportDialog::_cancelImport()
{
    // Asks for the stop without waiting for it. The phase is left alone, so the progress view
    // stays, but with _isRunning false the action row has no buttons and a second cancel is
    // impossible. The settings return when _runLocalImport, _followLocalRun or _sendCancel sees
    // the end.
    _services.engine.cancel();
    _isCancelled = true;
    _isRunning = false;
    rebuild();
}

QCoro::Task<> SmartImportDialog::_clearCache()
{
    QPointer<SmartImportDialog> self(this);
    SmartImportService* engine = &_services.engine;
    // Server, engine pointer and callback are put into locals before the first suspension, so the
    // reset can be finished even if the dialog is destroyed halfway through.
    const std::shared_ptr<ServerHandle> server = _isRemote() ? _server : nullptr;
    const std::function<void()> onReset = _callbacks.onReset;

    QCoro::Task<> initing = engine->init();
    co_await std::move(initing);
    QCoro::Task<> clearing = engine->clearCache();
    co_await std::move(clearing);
    if (server) {
        try {
            QCoro::Task<> resetting = server->resetSmartImport(true);
            co_await std::move(resetting);
        } catch (const std::exception& error) {
            // The local cache is already cleared by now, so a server failure is only logged and
            // the remaining steps still run.
            log(QStringLiteral("Failed to reset server smart import: ") + errorText(error));
        }
    }
    if (self) {
        _albums.clear();
        // Clears the numbers of the last run only. _analyzableCount is left as it is, because the
        // photos are still there and a new run may be started straight away.
        _total = _processed = _duplicates = _blurry = _tooSmall = _passed = _errors = _skippedJunk = _aiAnalyzed = 0;
        _aiCost = 0.0;
        rebuild();
    }
    // Called from the copy and outside the check on self, so the owner hears of the reset even
    // when the dialog no longer exists.
    if (onReset)
        onReset();
    if (self && _stillShown())
        WindowNotice::show(this, Notice::caution(QStringLiteral("Smart Import fully reset - all albums cleared")));
}

// --- the views -------------------------------------------------------------------------

void SmartImportDialog::rebuild()
{
    // The single place where members become widgets. Code that changes the phase, a count or a
    // flag has to call it afterwards, or the screen keeps showing the old state. Text typed into
    // the fields is the exception: it is stored without a rebuild, which would take the cursor
    // away from the user.
    if (_phase == view::settings)
        _subtitle->setText(QStringLiteral("Analyze and organize your photo library"));
    else if (_phase == view::complete)
        _subtitle->setText(QStringLiteral("Import complete!"));
    else
        _subtitle->setText(QStringLiteral("Analyzing ") + QString::number(_total) + QStringLiteral(" photos..."));
    // Under a dialog opened over this one, only the front dialog's close button shows.
    _closeButton->setVisible(_phase == view::settings && !_pickingFolder);

    // Read before the old view is taken out, as the swap changes the scroll bar's range, and put
    // back once the new view is in. Otherwise each progress report would throw the user back to
    // the top.
    const int scrolled = _scroll->verticalScrollBar() ? _scroll->verticalScrollBar()->value() : 0;
    // Every phase other than settings and complete gets the progress view; the phase cards in it
    // show which step is active.
    QWidget* body = _phase == view::settings   ? _buildSettingsView()
                    : _phase == view::complete ? _buildCompleteView()
                                               : _buildProgressView();
    // The old view may be sending the signal that led here: let it go later.
    if (QWidget* old = _scroll->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    _scroll->setWidget(body);
    _scroll->verticalScrollBar()->setValue(scrolled);
    _buildActions();
}

QWidget* SmartImportDialog::_buildInfoRow(const QString& icon, const QString& line, QWidget* parent)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(iconLabel(icon, QColor::fromRgba(theme::kAccent), 18, row));
    layout->addWidget(text(line, theme::TextRole::BodyMedium, dim(210), row), 1);
    return row;
}

QWidget* SmartImportDialog::_buildSettingRow(const QString& title, const QString& subtitle, QWidget* control,
                                             QWidget* parent)
{
    auto* block = new QWidget(parent);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(text(title, theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), block));
    layout->addWidget(text(subtitle, theme::TextRole::BodySmall, dim(140), block));
    layout->addSpacing(4);
    // The control is made by the caller without a parent, or with one that does not matter; from
    // here on the row owns it and deletes it with the view.
    control->setParent(block);
    layout->addWidget(control);
    return block;
}

QWidget* SmartImportDialog::_buildSettingsView()
{
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 8, 0);
    layout->setSpacing(14);

    // 1. What it does.
    QFrame* info = box(QStringLiteral("infoBox"), rgba(theme::kAccent, 0.08), rgba(theme::kAccent, 0.25), body);
    auto* infoLayout = new QVBoxLayout(info);
    infoLayout->setContentsMargins(16, 14, 16, 14);
    infoLayout->setSpacing(8);
    infoLayout->addWidget(text(QStringLiteral("What Smart Import Does"), theme::TextRole::TitleSmall,
                               QColor::fromRgba(theme::kAccent), info));
    const QList<QPair<QString, QString>> lines{
        {QStringLiteral("content_copy"), QStringLiteral("Finds and groups duplicate photos")},
        {QStringLiteral("blur_on"), QStringLiteral("Detects blurry photos")},
        {QStringLiteral("photo_size_select_small"), QStringLiteral("Filters low-resolution images")},
        {QStringLiteral("psychology"), QStringLiteral("AI analyzes each photo for quality")},
        {QStringLiteral("photo_album"), QStringLiteral("Auto-creates smart albums")},
        {QStringLiteral("star_shine"), QStringLiteral("Identifies frame-worthy photos")},
    };
    for (const auto& [icon, line] : lines)
        infoLayout->addWidget(_buildInfoRow(icon, line, info));
    layout->addWidget(info);

    // 2. Settings.
    layout->addWidget(
        text(QStringLiteral("Settings"), theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), body));

    auto* size = new QWidget;
    auto* sizeLayout = new QHBoxLayout(size);
    sizeLayout->setContentsMargins(0, 0, 0, 0);
    sizeLayout->setSpacing(8);
    // Makes one of the two size fields. It is given the address of the member to write to, and the
    // connection uses the dialog as its context, so the pointer is not used after the dialog is
    // gone.
    const auto sizeField = [this, size](const QString& name, int value, int* store) {
        auto* field = new QLineEdit(QString::number(value), size);
        field->setObjectName(name);
        field->setAlignment(Qt::AlignCenter);
        field->setFixedWidth(110);
        auto* unit = new QLabel(QStringLiteral("px"), field);
        unit->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(theme::kText, 0.5)));
        // The right margin keeps digits from running under the "px" label, which is a child of the
        // field at a fixed place: it starts at 110 - 26 = 84 and is 22 wide, so it ends at 106, 4
        // pixels inside the field.
        field->setTextMargins(0, 0, 24, 0);
        unit->setGeometry(110 - 26, 0, 22, 32);
        unit->setAlignment(Qt::AlignVCenter | Qt::AlignRight);
        // Stored silently: the field keeps its text while the user types.
        connect(field, &QLineEdit::textChanged, this, [store](const QString& typed) {
            bool ok = false;
            const int parsed = typed.trimmed().toInt(&ok);
            *store = ok ? parsed : SmartImportService::kDefaultMinWidth;
        });
        return field;
    };
    sizeLayout->addWidget(sizeField(QStringLiteral("minWidth"), _minWidth, &_minWidth));
    sizeLayout->addWidget(text(QStringLiteral("×"), theme::TextRole::BodyLarge, dim(), size, false));
    sizeLayout->addWidget(sizeField(QStringLiteral("minHeight"), _minHeight, &_minHeight));
    sizeLayout->addStretch(1);
    layout->addWidget(_buildSettingRow(QStringLiteral("Minimum Resolution"),
                                       QStringLiteral("Photos smaller than this will be flagged"), size, body));

    auto* blur = new QWidget;
    auto* blurLayout = new QHBoxLayout(blur);
    blurLayout->setContentsMargins(0, 0, 0, 0);
    blurLayout->setSpacing(10);
    blurLayout->addWidget(text(QStringLiteral("Strict"), theme::TextRole::BodySmall, dim(), blur, false));
    auto* slider = new QSlider(Qt::Horizontal, blur);
    wheelOnlyWhenFocused(slider);
    slider->setObjectName(QStringLiteral("blurSlider"));
    slider->setRange(5, 20); // tens: 50 ... 200 in 15 steps
    slider->setSingleStep(1);
    slider->setPageStep(1);
    // The slider counts in tens, so a threshold of 120 stands at 12, and moving it to 13 stores
    // 130.0. The value is set before the signal is connected, so building the view does not write
    // the rounded value back.
    slider->setValue(static_cast<int>(std::lround(_blurThreshold / 10.0)));
    slider->setToolTip(QStringLiteral("Blur Sensitivity"));
    connect(slider, &QSlider::valueChanged, this, [this](int tens) { _blurThreshold = tens * 10.0; });
    blurLayout->addWidget(slider, 1);
    blurLayout->addWidget(text(QStringLiteral("Lenient"), theme::TextRole::BodySmall, dim(), blur, false));
    layout->addWidget(_buildSettingRow(QStringLiteral("Blur Sensitivity"),
                                       QStringLiteral("Lower = stricter (catches more blurry photos)"), blur, body));

    // Only a request to the server carries a limit, so the field is not offered without a remote
    // server.
    if (_isRemote()) {
        auto* limit = new QLineEdit(_limit ? QString::number(*_limit) : QString());
        limit->setObjectName(QStringLiteral("limitField"));
        limit->setPlaceholderText(QStringLiteral("All"));
        limit->setValidator(new QIntValidator(0, 1000000000, limit));
        limit->setMaximumWidth(160);
        connect(limit, &QLineEdit::textChanged, this, [this](const QString& typed) {
            bool ok = false;
            const int parsed = typed.trimmed().toInt(&ok);
            // Empty or unreadable text means no limit, while "0" is kept as the number 0. The
            // upper end of the validator, 1000000000, still fits into an int.
            _limit = ok ? std::optional<int>(parsed) : std::nullopt;
        });
        layout->addWidget(_buildSettingRow(QStringLiteral("Limit (Testing)"),
                                           QStringLiteral("Process only first N photos (leave empty for all)"), limit,
                                           body));
    }

    // 3. Sources to analyse.
    QFrame* sources = box(QStringLiteral("sourcesBox"), rgba(theme::kTileFill, 1.0), rgba(theme::kText, 0.08), body);
    auto* sourcesLayout = new QVBoxLayout(sources);
    sourcesLayout->setContentsMargins(16, 12, 12, 14);
    sourcesLayout->setSpacing(8);
    auto* sourcesHead = new QHBoxLayout;
    sourcesHead->setSpacing(8);
    sourcesHead->addWidget(iconLabel(QStringLiteral("photo_library"), QColor::fromRgba(theme::kAccent), 18, sources));
    sourcesHead->addWidget(text(QStringLiteral("Sources to Analyze"), theme::TextRole::TitleSmall,
                                QColor::fromRgba(theme::kText), sources, false),
                           1);
    if (_isRefreshingSources) {
        auto* spinner = new Spinner(16, sources);
        spinner->setObjectName(QStringLiteral("refreshSpinner"));
        spinner->setToolTip(QStringLiteral("Refresh sources"));
        sourcesHead->addWidget(spinner);
    } else {
        auto* refresh = new QToolButton(sources);
        refresh->setObjectName(QStringLiteral("refreshSources"));
        refresh->setIcon(theme::icon(QStringLiteral("refresh")));
        refresh->setIconSize(QSize(18, 18));
        refresh->setAutoRaise(true);
        refresh->setToolTip(QStringLiteral("Refresh sources"));
        connect(refresh, &QToolButton::clicked, this, [this] { startGuarded(_refreshSources()); });
        sourcesHead->addWidget(refresh);
    }
    sourcesLayout->addLayout(sourcesHead);

    // Only a remote server's folders can be browsed.
    const bool serverGiven = _isRemote();
    if (serverGiven) {
        auto* browse = new QPushButton(sources);
        browse->setObjectName(QStringLiteral("browseFolder"));
        browse->setAutoDefault(false);
        browse->setCursor(Qt::PointingHandCursor);
        browse->setToolTip(QStringLiteral("Import from any folder without adding it as a source"));
        browse->setStyleSheet(
            QStringLiteral("#browseFolder { background: %1; border: 1px dashed %2; border-radius: "
                           "10px; text-align: left; padding: 0; } #browseFolder:hover { background: "
                           "%3; }")
                .arg(rgba(theme::kAccent, 0.06), rgba(theme::kAccent, 0.5), rgba(theme::kAccent, 0.14)));
        auto* browseLayout = new QHBoxLayout(browse);
        browseLayout->setContentsMargins(12, 10, 12, 10);
        browseLayout->setSpacing(10);
        auto* folderIcon = iconLabel(QStringLiteral("folder_open"), QColor::fromRgba(theme::kAccent), 22, browse);
        // The icon and labels lie on top of the button and would catch the mouse themselves; made
        // transparent, they let clicks and hovering reach the button underneath.
        folderIcon->setAttribute(Qt::WA_TransparentForMouseEvents);
        browseLayout->addWidget(folderIcon);
        auto* browseTexts = new QVBoxLayout;
        browseTexts->setSpacing(0);
        QLabel* browseTitle = text(QStringLiteral("Browse Folder"), theme::TextRole::TitleSmall,
                                   QColor::fromRgba(theme::kText), browse, false);
        QLabel* browseLine = text(QStringLiteral("Import from any folder without adding it as a source"),
                                  theme::TextRole::BodySmall, dim(150), browse, false);
        browseTitle->setAttribute(Qt::WA_TransparentForMouseEvents);
        browseLine->setAttribute(Qt::WA_TransparentForMouseEvents);
        browseTexts->addWidget(browseTitle);
        browseTexts->addWidget(browseLine);
        browseLayout->addLayout(browseTexts, 1);
        auto* plus = iconLabel(QStringLiteral("add"), QColor::fromRgba(theme::kAccent), 20, browse);
        plus->setAttribute(Qt::WA_TransparentForMouseEvents);
        browseLayout->addWidget(plus);
        browse->setMinimumHeight(58);
        connect(browse, &QPushButton::clicked, this, [this] { startGuarded(_pickFolderForImport()); });
        sourcesLayout->addWidget(browse);

        for (const QString& path : _selectedFolderPaths) {
            auto* chip = new QFrame(sources);
            chip->setObjectName(QStringLiteral("folderChip"));
            chip->setStyleSheet(QStringLiteral("#folderChip { background: %1; border-radius: 8px; }")
                                    .arg(rgba(theme::kSecondary, 0.8)));
            // The chip shows only the last part of the path, shortened if needed, so the full path
            // is given here to tell apart folders of the same name.
            chip->setToolTip(path);
            auto* chipLayout = new QHBoxLayout(chip);
            chipLayout->setContentsMargins(10, 6, 6, 6);
            chipLayout->setSpacing(8);
            chipLayout->addWidget(iconLabel(QStringLiteral("folder"), QColor::fromRgba(theme::kAccent), 16, chip));
            auto* name = new ElidedLabel(folderName(path), chip);
            name->setObjectName(QStringLiteral("folderName"));
            chipLayout->addWidget(name, 1);
            if (_isCountingFolders) {
                chipLayout->addWidget(new Spinner(14, chip));
            } else {
                chipLayout->addWidget(text(QString::number(_folderImageCount) + QStringLiteral(" photos"),
                                           theme::TextRole::LabelMedium, dim(200), chip, false));
            }
            auto* remove = new QToolButton(chip);
            remove->setObjectName(QStringLiteral("removeFolder"));
            remove->setIcon(theme::icon(QStringLiteral("close")));
            remove->setIconSize(QSize(14, 14));
            remove->setAutoRaise(true);
            remove->setToolTip(QStringLiteral("Remove folder"));
            // The path is captured by value, because the loop's reference is gone by the time the
            // button is clicked.
            connect(remove, &QToolButton::clicked, this, [this, path] { startGuarded(_removeFolderPath(path)); });
            chipLayout->addWidget(remove);
            sourcesLayout->addWidget(chip);
        }
    }

    // Picked folders take the place of the sources in a run, so the per-source rows are shown only
    // while no folder is picked.
    if (_selectedFolderPaths.isEmpty()) {
        if (_sourceCounts.isEmpty()) {
            sourcesLayout->addWidget(
                text(QStringLiteral("No configured sources"), theme::TextRole::BodyMedium, dim(140), sources));
        }
        for (const auto& [type, count] : _sourceCounts) {
            auto* row = new QHBoxLayout;
            row->addWidget(text(view::sourceLabel(type), theme::TextRole::BodyMedium, dim(210), sources, false), 1);
            row->addWidget(text(QString::number(count) + QStringLiteral(" photos"), theme::TextRole::BodyMedium,
                                dim(160), sources, false));
            sourcesLayout->addLayout(row);
        }
    }

    auto* divider = new QFrame(sources);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(rgba(theme::kText, 0.1)));
    sourcesLayout->addWidget(divider);
    auto* willRow = new QHBoxLayout;
    const qsizetype folders = _selectedFolderPaths.size();
    // Says what the run will cover: one folder gives "Will process from 1 folder", two give "2
    // folders". Without folders the text depends on the server, as only local files can be read
    // when there is no remote one.
    const QString will = folders > 0 ? QStringLiteral("Will process from ") + QString::number(folders)
                                           + (folders > 1 ? QStringLiteral(" folders") : QStringLiteral(" folder"))
                         : serverGiven ? QStringLiteral("Will process")
                                       : QStringLiteral("Will process (local files only)");
    QLabel* willLabel = text(will, theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), sources, false);
    willLabel->setObjectName(QStringLiteral("willProcess"));
    willRow->addWidget(willLabel, 1);
    if (_isCountingFolders) {
        willRow->addWidget(new Spinner(16, sources));
    } else {
        QLabel* count = text(QString::number(_analyzableCount) + QStringLiteral(" photos"), theme::TextRole::TitleSmall,
                             QColor::fromRgba(theme::kAccent), sources, false);
        count->setObjectName(QStringLiteral("analyzableCount"));
        willRow->addWidget(count);
    }
    sourcesLayout->addLayout(willRow);
    // Not shown while the server is away, when it would contradict the reason given beside the
    // Start button.
    if (_isRemote() && _selectedFolderPaths.isEmpty() && !_serverAway()) {
        sourcesLayout->addWidget(text(QStringLiteral("Connected to remote server - will fetch images for analysis"),
                                      theme::TextRole::BodySmall, QColor::fromRgba(theme::kBlue), sources));
    }
    // Held back while folders are being counted, because the number is still the one from before.
    // The advice differs because the Browse Folder button exists only with a remote server.
    if (_analyzableCount == 0 && !_isCountingFolders) {
        QFrame* warning =
            box(QStringLiteral("noPhotosWarning"), rgba(theme::kOrange, 0.12), rgba(theme::kOrange, 0.4), sources);
        auto* warningLayout = new QHBoxLayout(warning);
        warningLayout->setContentsMargins(10, 8, 10, 8);
        warningLayout->setSpacing(8);
        warningLayout->addWidget(iconLabel(QStringLiteral("info"), QColor::fromRgba(theme::kOrange), 18, warning), 0,
                                 Qt::AlignTop);
        const QString hint =
            serverGiven ? QStringLiteral("Click \"Browse Folder\" above to select a folder to analyze.")
                        : QStringLiteral("No photos found! Add a Local Folder source or connect to a remote server.");
        warningLayout->addWidget(text(hint, theme::TextRole::BodySmall, QColor::fromRgba(theme::kOrange), warning), 1);
        sourcesLayout->addWidget(warning);
    }
    layout->addWidget(sources);

    // 4. Cost.
    QFrame* cost = box(QStringLiteral("costBox"), rgba(theme::kBlue, 0.08), rgba(theme::kBlue, 0.3), body);
    auto* costLayout = new QHBoxLayout(cost);
    costLayout->setContentsMargins(16, 12, 16, 12);
    costLayout->setSpacing(12);
    costLayout->addWidget(iconLabel(QStringLiteral("paid"), QColor::fromRgba(theme::kBlue), 24, cost), 0, Qt::AlignTop);
    auto* costTexts = new QVBoxLayout;
    costTexts->setSpacing(2);
    costTexts->addWidget(
        text(QStringLiteral("Estimated AI Cost"), theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), cost));
    QLabel* costLine =
        text(view::costLine(_analyzableCount), theme::TextRole::BodyLarge, QColor::fromRgba(theme::kBlue), cost);
    costLine->setObjectName(QStringLiteral("costLine"));
    costTexts->addWidget(costLine);
    costTexts->addWidget(text(QStringLiteral("Uses your OpenAI API key • Pre-cleanup may reduce this"),
                              theme::TextRole::BodySmall, dim(140), cost));
    costLayout->addLayout(costTexts, 1);
    layout->addWidget(cost);
    layout->addStretch(1);
    return body;
}

// Draws one step of the run. Its state comes from comparing its number with _phase, so the phase
// constants must rise in the order of the steps. During AI analysis the pre-cleanup card is done,
// the AI card is active and the album card is pending.
QWidget* SmartImportDialog::_buildPhaseCard(const QString& icon, int number, const QStringList& statistics,
                                            const QString& subtitle, const QString& title, QWidget* parent)
{
    const bool active = number == _phase;
    const bool done = number < _phase;
    const QString name = QStringLiteral("phaseCard%1").arg(number);
    QFrame* card = box(name, active ? rgba(theme::kAccent, 0.12) : rgba(theme::kTileFill, done ? 1.0 : 0.5),
                       active ? rgba(theme::kAccent, 0.6) : rgba(theme::kText, 0.06), parent);
    card->setProperty("state", active ? QStringLiteral("active")
                               : done ? QStringLiteral("done")
                                      : QStringLiteral("pending"));
    auto* layout = new QHBoxLayout(card);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(14);

    auto* iconBox = new QFrame(card);
    iconBox->setFixedSize(44, 44);
    iconBox->setStyleSheet(QStringLiteral("background: %1; border-radius: 10px;")
                               .arg(done     ? rgba(theme::kAccent, 0.25)
                                    : active ? rgba(theme::kAccent, 0.18)
                                             : rgba(theme::kText, 0.05)));
    auto* iconLayout = new QVBoxLayout(iconBox);
    iconLayout->setContentsMargins(0, 0, 0, 0);
    const QColor tint = active || done ? QColor::fromRgba(theme::kAccent) : dim(90);
    // The active step has a spinner instead of its icon. A finished step gets a check mark, and
    // only a pending one shows the icon passed in.
    if (active) {
        auto* spinner = new Spinner(22, iconBox);
        spinner->setColor(QColor::fromRgba(theme::kAccent));
        spinner->setObjectName(QStringLiteral("activeSpinner"));
        iconLayout->addWidget(spinner, 0, Qt::AlignCenter);
    } else {
        QLabel* mark = iconLabel(done ? QStringLiteral("check") : icon, tint, 22, iconBox);
        mark->setObjectName(done ? QStringLiteral("doneMark") : QStringLiteral("pendingIcon"));
        iconLayout->addWidget(mark, 0, Qt::AlignCenter);
    }
    layout->addWidget(iconBox, 0, Qt::AlignTop);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    const QColor titleColor = active || done ? QColor::fromRgba(theme::kText) : dim(110);
    texts->addWidget(text(title, theme::TextRole::TitleSmall, titleColor, card, false));
    auto* sub = new ElidedLabel(subtitle, card);
    sub->setObjectName(QStringLiteral("cardSubtitle"));
    TextStyle subStyle = theme::textStyle(theme::TextRole::BodySmall);
    subStyle.color = active || done ? dim(160) : dim(90);
    subStyle.applyTo(sub);
    texts->addWidget(sub);
    if (!statistics.isEmpty()) {
        auto* stats = new QHBoxLayout;
        stats->setSpacing(12);
        for (const QString& statistic : statistics) {
            QLabel* label = text(statistic, theme::TextRole::LabelMedium,
                                 active ? QColor::fromRgba(theme::kAccent) : dim(180), card, false);
            label->setObjectName(QStringLiteral("statistic"));
            stats->addWidget(label);
        }
        stats->addStretch(1);
        texts->addLayout(stats);
    }
    layout->addLayout(texts, 1);
    return card;
}

QWidget* SmartImportDialog::_buildProgressView()
{
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 8, 0);
    layout->setSpacing(12);

    // A total of 0 gives 0 rather than a division by zero, and the clamp covers a processed count
    // above the total. With 37 of 150 the fraction is about 0.247.
    const double fraction = _total < 1 ? 0.0 : std::clamp(static_cast<double>(_processed) / _total, 0.0, 1.0);
    auto* bar = new QProgressBar(body);
    bar->setObjectName(QStringLiteral("progressBar"));
    // The bar counts in thousandths so that it moves in finer steps than the text: 37 of 150 sets
    // it to 247 while the label reads "25% complete".
    bar->setRange(0, 1000);
    bar->setValue(static_cast<int>(std::lround(fraction * 1000)));
    bar->setTextVisible(false);
    bar->setFixedHeight(8);
    bar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 4px; } "
                                      "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                           .arg(rgba(theme::kText, 0.08), rgba(theme::kAccent, 1.0)));
    layout->addWidget(bar);
    QLabel* percent = text(QString::number(std::lround(fraction * 100)) + QStringLiteral("% complete"),
                           theme::TextRole::BodySmall, dim(160), body, false);
    percent->setObjectName(QStringLiteral("percent"));
    layout->addWidget(percent);
    layout->addSpacing(4);

    QStringList first;
    // During pre-cleanup the extra counters appear only once they are above zero. Later the card
    // sums the step up, so duplicates and too small are listed even at 0, and the number passed on
    // to the AI is added. Blurry photos are listed only in the final summary.
    if (_phase == view::preCleanup) {
        first << QStringLiteral("%1/%2 processed").arg(_processed).arg(_total);
        if (_duplicates > 0)
            first << QStringLiteral("%1 duplicates").arg(_duplicates);
        if (_tooSmall > 0)
            first << QStringLiteral("%1 too small").arg(_tooSmall);
        if (_skippedJunk > 0)
            first << QStringLiteral("%1 junk skipped").arg(_skippedJunk);
        if (_errors > 0)
            first << QStringLiteral("%1 errors").arg(_errors);
    } else {
        first << QStringLiteral("%1 duplicates").arg(_duplicates) << QStringLiteral("%1 too small").arg(_tooSmall);
        if (_skippedJunk > 0)
            first << QStringLiteral("%1 junk").arg(_skippedJunk);
        first << QStringLiteral("%1 passed → AI").arg(_passed);
        if (_errors > 0)
            first << QStringLiteral("%1 errors").arg(_errors);
    }
    // The file being worked on is shown only while this step is active; in later phases the
    // current image belongs to another step, so the card returns to its description.
    const QString firstSubtitle = _phase == view::preCleanup && _currentImage && !_currentImage->isEmpty()
                                      ? *_currentImage
                                      : QStringLiteral("Detecting duplicates, blur, and resolution issues");
    layout->addWidget(_buildPhaseCard(QStringLiteral("cleaning_services"), view::preCleanup, first, firstSubtitle,
                                      QStringLiteral("Phase 1: Pre-Cleanup"), body));

    // Stays empty during pre-cleanup, so the card has no statistics row. While active it counts
    // against the photos that passed, 40 / 150 for example; afterwards it gives the number
    // analysed and the cost.
    QStringList second;
    if (_phase == view::aiAnalysis)
        second << QStringLiteral("%1 / %2 analyzed").arg(_aiAnalyzed).arg(_passed);
    else if (_phase == view::autoAlbums)
        second << QStringLiteral("%1 analyzed").arg(_aiAnalyzed) << QStringLiteral("Cost: $") + money(_aiCost);
    layout->addWidget(_buildPhaseCard(QStringLiteral("psychology"), view::aiAnalysis, second,
                                      QStringLiteral("Generating descriptions and quality scores"),
                                      QStringLiteral("Phase 2: AI Analysis"), body));
    layout->addWidget(_buildPhaseCard(QStringLiteral("photo_album"), view::autoAlbums, {},
                                      QStringLiteral("Creating smart albums based on content"),
                                      QStringLiteral("Phase 3: Auto-Albums"), body));
    layout->addStretch(1);
    return body;
}

QWidget* SmartImportDialog::_buildCompleteView()
{
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 8, 0);
    layout->setSpacing(12);

    QFrame* banner = box(QStringLiteral("completeBanner"), rgba(theme::kAccent, 0.14), rgba(theme::kAccent, 0.5), body);
    auto* bannerLayout = new QHBoxLayout(banner);
    bannerLayout->setContentsMargins(16, 14, 16, 14);
    bannerLayout->setSpacing(14);
    bannerLayout->addWidget(iconLabel(QStringLiteral("check_circle"), QColor::fromRgba(theme::kAccent), 36, banner));
    auto* bannerTexts = new QVBoxLayout;
    bannerTexts->setSpacing(2);
    bannerTexts->addWidget(text(QStringLiteral("Smart Import Complete!"), theme::TextRole::TitleMedium,
                                QColor::fromRgba(theme::kText), banner, false));
    QLabel* created = text(QString::number(_albums.size()) + QStringLiteral(" smart albums created"),
                           theme::TextRole::BodyMedium, dim(190), banner, false);
    created->setObjectName(QStringLiteral("albumsCreated"));
    bannerTexts->addWidget(created);
    // The hint depends on the album count and on _aiNeedsKey, which _runLocalImport sets when a
    // local run finishes; no row is added when the hint is empty.
    if (const QString hint = view::missingKeyHint(static_cast<int>(_albums.size()), _aiNeedsKey); !hint.isEmpty()) {
        QLabel* needsKey = text(hint, theme::TextRole::BodySmall, QColor::fromRgba(theme::kOrange), banner);
        needsKey->setObjectName(QStringLiteral("albumsNeedKey"));
        bannerTexts->addWidget(needsKey);
    }
    bannerLayout->addLayout(bannerTexts, 1);
    layout->addWidget(banner);

    layout->addWidget(text(QStringLiteral("Smart Albums Created"), theme::TextRole::TitleSmall,
                           QColor::fromRgba(theme::kText), body));
    for (const SmartImportAlbum& album : _albums) {
        QFrame* row = box(QStringLiteral("albumRow"), rgba(theme::kTileFill, 1.0), rgba(theme::kText, 0.06), body);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 8, 12, 8);
        rowLayout->setSpacing(12);
        QLabel* emoji = text(album.emoji, theme::TextRole::HeadlineSmall, QColor::fromRgba(theme::kText), row, false);
        emoji->setObjectName(QStringLiteral("albumEmoji"));
        rowLayout->addWidget(emoji);
        auto* names = new QVBoxLayout;
        names->setSpacing(0);
        QLabel* name = text(album.name, theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), row, false);
        name->setObjectName(QStringLiteral("albumName"));
        names->addWidget(name);
        QLabel* description = text(album.description, theme::TextRole::BodySmall, dim(150), row);
        description->setObjectName(QStringLiteral("albumDescription"));
        names->addWidget(description);
        rowLayout->addLayout(names, 1);
        QLabel* count = text(QString::number(album.count), theme::TextRole::LabelLarge,
                             QColor::fromRgba(theme::kOnAccent), row, false);
        count->setObjectName(QStringLiteral("albumCount"));
        count->setAlignment(Qt::AlignCenter);
        count->setMinimumWidth(32);
        // Appended to the label's existing style sheet, as setStyleSheet replaces the old text and
        // would drop whatever styling the label already has.
        count->setStyleSheet(
            count->styleSheet()
            + QStringLiteral("background: %1; border-radius: 10px; padding: 2px 8px;").arg(rgba(theme::kAccent, 1.0)));
        rowLayout->addWidget(count);
        layout->addWidget(row);
    }

    QFrame* summary = box(QStringLiteral("summaryBox"), rgba(theme::kTileFill, 1.0), rgba(theme::kText, 0.06), body);
    auto* summaryLayout = new QVBoxLayout(summary);
    summaryLayout->setContentsMargins(16, 12, 16, 12);
    summaryLayout->setSpacing(6);
    const QList<QPair<QString, QString>> rows{
        {QStringLiteral("Photos analyzed"), QString::number(_aiAnalyzed)},
        {QStringLiteral("Duplicates found"), QString::number(_duplicates)},
        {QStringLiteral("Blurry photos"), QString::number(_blurry)},
        {QStringLiteral("Too small"), QString::number(_tooSmall)},
        {QStringLiteral("AI cost"), QStringLiteral("$") + money(_aiCost)},
    };
    for (const auto& [label, value] : rows) {
        auto* row = new QHBoxLayout;
        row->addWidget(text(label, theme::TextRole::BodyMedium, dim(170), summary, false), 1);
        QLabel* shown = text(value, theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), summary, false);
        shown->setObjectName(QStringLiteral("summaryValue"));
        row->addWidget(shown);
        summaryLayout->addLayout(row);
    }
    layout->addWidget(summary);
    layout->addStretch(1);
    return body;
}

void SmartImportDialog::_buildActions()
{
    // The old row may hold the button whose click led here.
    auto* row = new QWidget(this);
    row->setObjectName(QStringLiteral("actions"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addStretch(1);
    // Cleared before a branch below sets it. The old button is about to be deleted, and
    // keyPressEvent would otherwise still reach it in the run view, which has no main button.
    _mainButton = nullptr;

    if (_phase == view::settings) {
        QPushButton* cancel = actionButton(QStringLiteral("Cancel"), QStringLiteral("cancel"), row);
        cancel->setFlat(true);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        QPushButton* reset = actionButton(QStringLiteral("Reset"), QStringLiteral("reset"), row);
        reset->setIcon(theme::icon(QStringLiteral("refresh")));
        reset->setFlat(true);
        reset->setToolTip(QStringLiteral("Clear the analysis cache and the smart albums"));
        connect(reset, &QPushButton::clicked, this, [this] { startGuarded(_clearCache()); });
        // A server that is away takes no run (nor a reset of its albums), and nothing is run in its place.
        const std::optional<QString> away = _serverAway();
        // Start needs at least one photo and a server that is not away. The server's absence
        // counts even if local photos were found, so the run does not silently move to this
        // computer.
        const bool canStart = _analyzableCount >= 1 && !away;
        reset->setEnabled(!away);
        if (away) {
            QLabel* why = text(*away, theme::TextRole::BodySmall, QColor::fromRgba(theme::kOrange), row);
            why->setObjectName(QStringLiteral("startOffReason"));
            // In the stretch's place: the reason takes the row's free width.
            delete layout->takeAt(0);
            layout->insertWidget(0, why, 1);
        }
        // While the server is away the button keeps its normal label, because the reason beside it
        // explains the block and "No Local Photos" would point to the wrong cause.
        _mainButton = actionButton(_analyzableCount >= 1 || away ? QStringLiteral("Start Smart Import")
                                                                 : QStringLiteral("No Local Photos"),
                                   QStringLiteral("start"), row);
        _mainButton->setIcon(theme::icon(QStringLiteral("play_arrow"), QColor::fromRgba(theme::kOnAccent)));
        _mainButton->setEnabled(canStart);
        _mainButton->setStyleSheet(canStart ? filledButtonStyle(theme::kAccent, QStringLiteral("8px 18px"), 8, true)
                                            : QStringLiteral("QPushButton { background: %1; color: %2; border: none; "
                                                             "border-radius: 8px; padding: 8px 18px; }")
                                                  .arg(rgba(theme::kText, 0.12), rgba(theme::kText, 0.4)));
        connect(_mainButton, &QPushButton::clicked, this, [this] { startGuarded(_startImport()); });
        layout->addWidget(cancel);
        layout->addWidget(reset);
        layout->addWidget(_mainButton);
    } else if (_phase == view::complete) {
        QPushButton* review = actionButton(QStringLiteral("Review Rejected"), QStringLiteral("reviewRejected"), row);
        review->setFlat(true);
        // Only a server run's set-aside photos have a view to show them in.
        review->setEnabled(_serverRun && _callbacks.onReviewRejected != nullptr);
        connect(review, &QPushButton::clicked, this, [this] {
            // The callbacks are copied first, because accept() closes the dialog and the last one
            // is called after it. The order matters: the owner learns that the run is complete,
            // this dialog closes, and only then does the review open, so that it does not appear
            // underneath.
            const Callbacks callbacks = _callbacks;
            if (callbacks.onComplete)
                callbacks.onComplete();
            accept();
            if (callbacks.onReviewRejected)
                callbacks.onReviewRejected();
        });
        _mainButton = actionButton(QStringLiteral("Done"), QStringLiteral("done"), row);
        _mainButton->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("8px 22px"), 8, true));
        connect(_mainButton, &QPushButton::clicked, this, [this] {
            // Copied for the same reason as above: the callback runs code of the owner, and the
            // function object should stay whole while it runs.
            const std::function<void()> onComplete = _callbacks.onComplete;
            if (onComplete)
                onComplete();
            accept();
        });
        layout->addWidget(review);
        layout->addWidget(_mainButton);
    } else if (_isRunning) {
        QPushButton* cancel = actionButton(QStringLiteral("Cancel"), QStringLiteral("cancel"), row);
        cancel->setFlat(true);
        connect(cancel, &QPushButton::clicked, this, [this] { _cancelImport(); });
        QPushButton* minimize = actionButton(QStringLiteral("Minimize"), QStringLiteral("minimize"), row);
        minimize->setIcon(theme::icon(QStringLiteral("minimize")));
        minimize->setToolTip(QStringLiteral("Keep the import running in the background"));
        // The dialog neither closes nor hides itself here; what minimising means is left to the
        // owner's callback, and without one the click does nothing.
        connect(minimize, &QPushButton::clicked, this, [this] {
            if (_callbacks.onMinimize)
                _callbacks.onMinimize();
        });
        QPushButton* pause =
            actionButton(_isPaused ? QStringLiteral("Resume") : QStringLiteral("Pause"), QStringLiteral("pause"), row);
        pause->setIcon(theme::icon(_isPaused ? QStringLiteral("play_arrow") : QStringLiteral("pause"),
                                   QColor::fromRgba(theme::kOnAccent)));
        pause->setStyleSheet(
            _serverRun
                ? QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                                 "padding: 8px 18px; }")
                      .arg(theme::rgba(theme::kText, 0.12), theme::rgba(theme::kText, 0.4))
                : filledButtonStyle(_isPaused ? theme::kAccent : theme::kOrange, QStringLiteral("8px 18px"), 8, true));
        // The server has no pause: a server run's button stays disabled.
        pause->setEnabled(!_serverRun);
        if (_serverRun)
            pause->setToolTip(QStringLiteral("A run on the photo server cannot be paused"));
        // Looks at the flag at the moment of the click, so it follows the current state of the
        // run. The label matches, because the changes to _isPaused during a run are followed by a
        // rebuild.
        connect(pause, &QPushButton::clicked, this, [this] {
            if (_isPaused)
                _resumeImport();
            else
                _pauseImport();
        });
        auto* chip = new QFrame(row);
        chip->setObjectName(QStringLiteral("statusChip"));
        chip->setStyleSheet(
            QStringLiteral("#statusChip { background: %1; border-radius: 12px; }").arg(rgba(theme::kText, 0.08)));
        auto* chipLayout = new QHBoxLayout(chip);
        chipLayout->setContentsMargins(10, 4, 12, 4);
        chipLayout->setSpacing(6);
        if (!_isPaused)
            chipLayout->addWidget(new Spinner(12, chip));
        QLabel* state = text(_isPaused ? QStringLiteral("Paused") : QStringLiteral("Processing..."),
                             theme::TextRole::LabelMedium, dim(200), chip, false);
        state->setObjectName(QStringLiteral("runState"));
        chipLayout->addWidget(state);
        layout->addWidget(cancel);
        layout->addWidget(minimize);
        layout->addWidget(pause);
        layout->addWidget(chip);
    }

    QLayout* outer = this->layout();
    if (_actions) {
        delete outer->replaceWidget(_actions, row); // the old row's layout item
        _actions->hide();
        _actions->deleteLater();
    }
    // Has to point at the new row before the next rebuild, which searches the outer layout for
    // exactly this widget in order to replace it.
    _actions = row;
    _actionsLayout = layout;
    // A widget created under a parent that is already visible starts out hidden, so the new row
    // has to be shown explicitly.
    row->show();
}

// Lists the texts now on display: first the subtitle, then the view, then the action row. The
// fixed title in the header is not included. Buttons that have only an icon are left out, while
// labels placed inside a button, such as those of Browse Folder, are found as its children.
QStringList SmartImportDialog::visibleTexts() const
{
    QStringList texts;
    const auto collect = [&](const QWidget* root) {
        if (!root)
            return;
        for (const QWidget* widget : root->findChildren<QWidget*>()) {
            // Measured relative to the dialog, so a widget counts if it would be seen once the
            // dialog is shown. The list is therefore filled even when the dialog itself is not on
            // screen.
            if (!widget->isVisibleTo(this))
                continue;
            if (const auto* label = qobject_cast<const QLabel*>(widget); label && !label->text().isEmpty())
                texts << label->text();
            else if (const auto* button = qobject_cast<const QAbstractButton*>(widget);
                     button && !button->text().isEmpty())
                texts << button->text();
        }
    };
    texts << _subtitle->text();
    collect(_scroll->widget());
    collect(_actions);
    return texts;
}

} // namespace tavelo
