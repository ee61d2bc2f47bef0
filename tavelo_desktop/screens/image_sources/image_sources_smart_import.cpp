// The Photos page's side of Smart Import: opening the dialog, its three
// callbacks, the minimized indicator with its poll, and picking up a server
// run that is already going when the remote data has loaded.

#include "tavelo_desktop/logic/smart_import_view.h"
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/screens/image_sources/remote_folder_browser_dialog.h"
#include "tavelo_desktop/screens/image_sources/smart_import_dialog.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/remote_server_client.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/services/smart_import/smart_import_service.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/services/ai_credentials_store.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <QCoro/QCoroTimer>

#include <cmath>

namespace tavelo {

namespace {

namespace view = smart_import_view;

// Paces both loops, the server poll and the watch on a local run, after being multiplied by
// _seams.timeScale.
constexpr int kMinimizedPollMs = 1000;
constexpr int kIndicatorMargin = 24;

void log(const QString& message) { logLine(QStringLiteral("SmartImport"), message); }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// A reply that is no object, lacks "running" or holds something other than a boolean there counts
// as not running, so the poll takes such a reply as the end of the run.
bool isRunningStatus(const Json& status)
{
    return status.is_object() && status.contains("running") && status["running"].is_boolean()
           && status["running"].get<bool>();
}

// The timer is a local of the coroutine, so it lives in the coroutine's frame and stays alive
// while the wait is suspended. Callers must check their page again afterwards, since it can be
// destroyed during the wait.
QCoro::Task<> waitMs(int ms)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    QCoro::Task<> waiting = qCoro(&timer).waitForTimeout();
    co_await std::move(waiting);
}

// Phases without a number of their own here, such as starting, keep the phase already shown, so
// the card's title does not jump back.
int phaseOfReport(SmartImportPhase phase, int current)
{
    switch (phase) {
    case SmartImportPhase::preCleanup: return view::preCleanup;
    case SmartImportPhase::aiAnalysis: return view::aiAnalysis;
    case SmartImportPhase::autoAlbums: return view::autoAlbums;
    case SmartImportPhase::complete: return view::complete;
    default: return current;
    }
}

} // namespace

std::shared_ptr<ServerHandle> ImageSourcesScreen::_remoteServer() const { return _services.server; }

int ImageSourcesScreen::smartAlbumCount() const
{
    return _smartAlbums && _smartAlbums->is_array() ? static_cast<int>(_smartAlbums->size()) : 0;
}

// Returns null when there is no engine or the page is disposed. Otherwise the dialog is a child of
// the page and deletes itself on close, so callers must not keep the plain pointer past that.
SmartImportDialog* ImageSourcesScreen::_showSmartImportDialog()
{
    if (!_services.smartImport || _disposed)
        return nullptr;
    QPointer<ImageSourcesScreen> self(this);
    // The callbacks are built before the dialog exists, so they share this holder, which is filled
    // in once the dialog has been made. The QPointer inside turns null when the dialog is deleted.
    auto dialogRef = std::make_shared<QPointer<SmartImportDialog>>();

    SmartImportDialog::Callbacks callbacks;
    callbacks.onComplete = [self] {
        if (self)
            self->_onSmartImportComplete();
    };
    callbacks.onMinimize = [self, dialogRef] {
        if (!self)
            return;
        SmartImportDialog* dialog = dialogRef->data();
        // Settled before _onSmartImportMinimize runs, because that method closes the dialog and
        // uses this flag to choose between following the engine and polling the server. With the
        // dialog already gone the run counts as a server run.
        self->_minimizedLocalRun = dialog && !dialog->isServerRun();
        self->_onSmartImportMinimize();
    };
    callbacks.onReset = [self] {
        if (self)
            self->_onSmartImportReset();
    };
    // A run outlives the page's server choice: it stays with the server chosen now.
    const std::shared_ptr<ServerHandle> server = _remoteServer() ? _remoteServer()->bound() : nullptr;
    // The callback stays unset for a local run or when no server is chosen.
    if (server && server->isRemote()) {
        // The photos a server run set aside are the library's "Filtered" view.
        callbacks.onReviewRejected = [self] {
            if (!self)
                return;
            startGuarded(self->_selectSmartAlbum(QStringLiteral("filtered")));
        };
    }

    SmartImportDialog::Options options;
    options.timeScale = _seams.timeScale;
    options.pickFolder = _seams.pickServerFolder;
    SmartImportDialog::Services services{*_services.smartImport, _sourceManager,
                                         AiCredentialsStore(_services.secrets, _services.preferences)};
    auto* dialog = new SmartImportDialog(services, server, _remoteImages, callbacks, options, this);
    *dialogRef = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    // Also covers a dialog opened from the indicator and closed again while a local run is still
    // minimized: the flags are still on, so the page takes up the engine's reports once more.
    connect(dialog, &QDialog::finished, this, [this] {
        // The engine's reports go back to the indicator once no dialog takes them.
        if (_smartImportMinimized && _minimizedLocalRun)
            _followLocalRunMinimized();
    });
    dialog->show();
    return dialog;
}

// Reached from the dialog's callback and from the last report of a minimized local run. Both flags
// go down before the rebuild, which therefore removes the card, and a loop that is still waiting
// ends at its next check.
void ImageSourcesScreen::_onSmartImportComplete()
{
    if (_disposed)
        return;
    _smartImportMinimized = false;
    _minimizedLocalRun = false;
    _rebuildMinimizedIndicator();
    _sourceManager.invalidateSmartAlbumCache();
    // The page is handed over as a parameter and not as a capture: parameters are copied into the
    // coroutine's frame, while the lambda object itself is gone after this statement, with the
    // coroutine perhaps still suspended.
    startGuarded([](QPointer<ImageSourcesScreen> self) -> QCoro::Task<> {
        QCoro::Task<> refreshing = self->refreshWithSpinner();
        co_await std::move(refreshing);
        // The page may have been destroyed or disposed while the refresh was under way, so it is
        // checked before its albums are loaded.
        if (!self || self->_disposed)
            co_return;
        QCoro::Task<> loading = self->_loadSmartAlbums();
        co_await std::move(loading);
    }(this));
}

void ImageSourcesScreen::_onSmartImportMinimize()
{
    if (_disposed)
        return;
    // Must be set before the dialog closes, since the handler of its finished signal reads it to
    // decide whether the page takes over the reports.
    _smartImportMinimized = true;
    _rebuildMinimizedIndicator();
    // The dialog goes; the run goes on.
    for (SmartImportDialog* dialog : findChildren<SmartImportDialog*>(QString(), Qt::FindDirectChildrenOnly)) {
        // The dialogs are found as direct children because _showSmartImportDialog makes them with
        // the page as parent. Closing one also deletes it, through WA_DeleteOnClose.
        if (dialog->isVisible())
            dialog->close();
    }
    // The finished handler may already have called this during the close. A second call subscribes
    // anew, and _minimizedPollRunning keeps it from starting a second loop.
    if (_minimizedLocalRun)
        _followLocalRunMinimized();
    else
        startGuarded(_pollMinimizedSmartImport());
}

void ImageSourcesScreen::_onSmartImportReset()
{
    if (_disposed)
        return;
    // The cache goes first, then the albums, counts and selection are emptied, so the rebuild
    // shows none of the old results while _loadSmartAlbums is still fetching.
    _sourceManager.invalidateSmartAlbumCache();
    if (_smartAlbums)
        *_smartAlbums = Json::array();
    _filteredCount = 0;
    _rejectedCount = 0;
    _selectedSmartAlbum.reset();
    rebuild();
    startGuarded(_loadSmartAlbums());
}

// --- the minimized run ---------------------------------------------------------------

QCoro::Task<> ImageSourcesScreen::_pollMinimizedSmartImport()
{
    if (_minimizedPollRunning)
        co_return; // one loop follows the server at a time
    QPointer<ImageSourcesScreen> self(this);
    // The same flag serves the loop in _followLocalRunMinimized, so at most one of the two runs.
    // It is set before the first suspension, which leaves no gap for a second start.
    _minimizedPollRunning = true;
    const int pauseMs = static_cast<int>(std::lround(kMinimizedPollMs * _seams.timeScale));
    // The page pointer is tested first: after a suspension the page may be gone, and then none of
    // its members may be read.
    while (self && !_disposed && _smartImportMinimized && !_minimizedLocalRun) {
        // Asked again each round: the user may have switched servers meanwhile.
        const std::shared_ptr<ServerHandle> server = _remoteServer();
        // Leaves the loop with the minimized flag still on, so the card is not taken down for want
        // of a remote server.
        if (!server || !server->isRemote())
            break;
        try {
            QCoro::Task<Json> asking = server->getSmartImportStatus();
            const Json status = co_await std::move(asking);
            // Checked straight after the await, before any member is written.
            if (!self || _disposed)
                co_return;
            _minimizedPhase = view::phaseNumber(view::statusPhase(status));
            _minimizedProcessed = view::statusInt(status, "processed");
            _minimizedTotal = view::statusInt(status, "total");
            _rebuildMinimizedIndicator();
            if (!isRunningStatus(status)) {
                // The flag goes down before the rebuild, which then removes the card and gives its
                // room back. The albums are loaded last, after their cache has been dropped.
                _smartImportMinimized = false;
                _rebuildMinimizedIndicator();
                _sourceManager.invalidateSmartAlbumCache();
                QCoro::Task<> loading = _loadSmartAlbums();
                co_await std::move(loading);
                break;
            }
        } catch (const std::exception& error) {
            // One failed request does not end the minimized state: the loop pauses and asks again.
            // If loading the albums failed instead, the flag is already down and the loop ends
            // after the pause.
            log(QStringLiteral("Poll error: ") + errorText(error));
        }
        // Needed for the path through the catch as well, since the page can vanish during a
        // request that then fails.
        if (!self)
            co_return;
        QCoro::Task<> waiting = waitMs(pauseMs);
        co_await std::move(waiting);
    }
    if (self)
        _minimizedPollRunning = false;
}

// Picks up a run only when the chosen server is remote and nothing is minimized yet. A failed
// request is logged and changes nothing on the page.
QCoro::Task<> ImageSourcesScreen::_checkAndRestoreSmartImportState()
{
    const std::shared_ptr<ServerHandle> server = _remoteServer();
    if (!server || !server->isRemote() || _smartImportMinimized)
        co_return;
    QPointer<ImageSourcesScreen> self(this);
    Json status;
    try {
        QCoro::Task<Json> asking = server->getSmartImportStatus();
        status = co_await std::move(asking);
    } catch (const std::exception& error) {
        log(QStringLiteral("Failed to check Smart Import status: ") + errorText(error));
        co_return;
    }
    // The minimized flag is tested a second time because the user may have minimized a run while
    // the request was under way; that state must not be overwritten.
    if (!self || _disposed || !isRunningStatus(status) || _smartImportMinimized)
        co_return;
    // Both flags have to be set before the poll starts, since its loop runs only while they hold
    // these values. The counts from this reply fill the card before the poll's first answer.
    _smartImportMinimized = true;
    _minimizedLocalRun = false;
    _minimizedPhase = view::phaseNumber(view::statusPhase(status));
    _minimizedProcessed = view::statusInt(status, "processed");
    _minimizedTotal = view::statusInt(status, "total");
    _rebuildMinimizedIndicator();
    startGuarded(_pollMinimizedSmartImport());
}

void ImageSourcesScreen::_followLocalRunMinimized()
{
    SmartImportService* engine = _services.smartImport;
    if (!engine || _disposed)
        return;
    // An engine that has already stopped will report nothing more, so the card is taken down at
    // once instead of waiting for a report.
    if (!engine->isRunning()) {
        _endLocalRunMinimized();
        return;
    }
    QPointer<ImageSourcesScreen> self(this);
    // Reports are dropped unless a local run is minimized, so they do not touch the card's state
    // once the flags have been cleared.
    _smartImportProgress = engine->progressReported.subscribe([self](const SmartImportProgress& progress) {
        if (!self || !self->_smartImportMinimized || !self->_minimizedLocalRun)
            return;
        self->_onMinimizedLocalProgress(phaseOfReport(progress.phase, self->_minimizedPhase), progress.processed,
                                        progress.total, progress.phase == SmartImportPhase::complete);
    });
    // Read after subscribing, so the card shows the current counts without waiting for the next
    // report.
    const SmartImportProgress now = engine->progress(SmartImportPhase::starting);
    _minimizedProcessed = now.processed;
    _minimizedTotal = now.total;
    _rebuildMinimizedIndicator();
    if (_minimizedPollRunning)
        return;
    // A cancelled or failed run sends no last report: the engine's flag tells.
    startGuarded([](QPointer<ImageSourcesScreen> page, SmartImportService* engine, int pauseMs) -> QCoro::Task<> {
        // As in _onSmartImportComplete, the coroutine gets what it needs as parameters. This first
        // line runs before any suspension, while the page is still there.
        page->_minimizedPollRunning = true;
        while (page && !page->_disposed && page->_smartImportMinimized && page->_minimizedLocalRun) {
            QCoro::Task<> waiting = waitMs(pauseMs);
            co_await std::move(waiting);
            if (!page)
                co_return;
            // The flags are read again after the pause, because a completed run may have cleared
            // them meanwhile; the end is then not handled twice.
            if (page->_smartImportMinimized && page->_minimizedLocalRun && !engine->isRunning()) {
                page->_endLocalRunMinimized();
                break;
            }
        }
        if (page)
            page->_minimizedPollRunning = false;
    }(self, engine, static_cast<int>(std::lround(kMinimizedPollMs * _seams.timeScale))));
}

void ImageSourcesScreen::_onMinimizedLocalProgress(int phase, int processed, int total, bool complete)
{
    if (complete) {
        // No dialog shows the result: the page says what the run made.
        _smartImportProgress.cancel();
        // The subscription is cancelled before this point, so no further report arrives through
        // it. With 5 albums and no hint the notice reads "Smart Import complete: 5 smart albums
        // created"; a hint is added after a full stop and turns it into a caution.
        if (SmartImportService* engine = _services.smartImport) {
            const int albums = engine->lastAlbumCount();
            const QString hint = view::missingKeyHint(albums, engine->aiSkippedForKey());
            const QString made = QStringLiteral("Smart Import complete: ") + QString::number(albums)
                                 + QStringLiteral(" smart albums created");
            WindowNotice::show(this, hint.isEmpty() ? Notice::success(made)
                                                    : Notice::caution(made + QStringLiteral(". ") + hint));
        }
        // As "Done" does: the sources are read again.
        _onSmartImportComplete();
        return;
    }
    _minimizedPhase = phase;
    _minimizedProcessed = processed;
    _minimizedTotal = total;
    _rebuildMinimizedIndicator();
}

// For a run that stopped without a final report: the card goes, but unlike _onSmartImportComplete
// the sources and albums are not read again.
void ImageSourcesScreen::_endLocalRunMinimized()
{
    _smartImportProgress.cancel();
    _smartImportMinimized = false;
    _minimizedLocalRun = false;
    _rebuildMinimizedIndicator();
}

// --- the indicator ---------------------------------------------------------------------

void ImageSourcesScreen::_rebuildMinimizedIndicator()
{
    // The card is made anew for each change. Hiding it keeps old and new from showing together,
    // and deleteLater lets an event handler of the old card that is still running finish first.
    if (_minimizedIndicator) {
        _minimizedIndicator->hide();
        _minimizedIndicator->deleteLater();
        _minimizedIndicator = nullptr;
    }
    if (!_smartImportMinimized || _disposed) {
        _reserveIndicatorRoom(0);
        return;
    }

    const bool unfollowed = !_minimizedRunFollowed();
    auto* card = new TappableFrame(this);
    card->setObjectName(QStringLiteral("smartImportIndicator"));
    card->setCursor(unfollowed ? Qt::ArrowCursor : Qt::PointingHandCursor);
    card->setToolTip(unfollowed ? QStringLiteral("Smart Import opens again once the remote photo server answers")
                                : QStringLiteral("Open Smart Import"));
    card->setStyleSheet(QStringLiteral("#smartImportIndicator { background: %1; border: 1px solid %2; "
                                       "border-radius: 14px; }")
                            .arg(theme::rgba(theme::kPanelSurface, 1.0), theme::rgba(theme::kAccent, 0.45)));
    auto* shadow = new QGraphicsDropShadowEffect(card);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 6);
    shadow->setColor(QColor(0, 0, 0, 160));
    card->setGraphicsEffect(shadow);
    QPointer<ImageSourcesScreen> self(this);
    // Whether the run is followed is asked again at the tap, as it may have changed since the card
    // was drawn. The zero timer opens the dialog after the tap's handler has returned, and the
    // page is checked once more then.
    card->onTap = [self] {
        if (self && self->_minimizedRunFollowed())
            QTimer::singleShot(0, self, [self] {
                if (self)
                    self->_showSmartImportDialog();
            });
    };

    auto* layout = new QHBoxLayout(card);
    layout->setContentsMargins(14, 10, 12, 10);
    layout->setSpacing(12);
    auto* ring = new Spinner(28, card);
    ring->setObjectName(QStringLiteral("indicatorRing"));
    ring->setColor(QColor::fromRgba(theme::kAccent));
    // Without a total the ring gets no fraction. With 30 of 120 it is 0.25, and a count past the
    // total is held at 1.0.
    if (_minimizedTotal >= 1)
        ring->setFraction(std::clamp(static_cast<double>(_minimizedProcessed) / _minimizedTotal, 0.0, 1.0));
    layout->addWidget(ring);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    QLabel* title = styledLabel(QStringLiteral("Smart Import - ") + view::minimizedPhaseLabel(_minimizedPhase),
                                theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), card, false);
    title->setObjectName(QStringLiteral("indicatorTitle"));
    QLabel* progress =
        styledLabel(unfollowed ? view::minimizedUnreachedText(_minimizedProcessed, _minimizedTotal)
                               : view::minimizedProgressText(_minimizedProcessed, _minimizedTotal),
                    theme::TextRole::BodySmall,
                    unfollowed ? QColor::fromRgba(theme::kOrange) : QColor(255, 255, 255, 170), card, false);
    progress->setObjectName(QStringLiteral("indicatorProgress"));
    texts->addWidget(title);
    texts->addWidget(progress);
    layout->addLayout(texts);
    layout->addWidget(iconLabel(unfollowed ? QStringLiteral("cloud_off") : QStringLiteral("open_in_new"),
                                QColor::fromRgba(unfollowed ? theme::kOrange : theme::kAccent), 20, card));

    // Set before placing, because _placeMinimizedIndicator works on this member and returns when
    // it is null.
    _minimizedIndicator = card;
    card->adjustSize();
    _placeMinimizedIndicator();
    card->show();
    card->raise();
}

// Puts the card in the lower right corner, at least 240 wide. On a page of 1000 by 700 a card of
// 240 by 60 lands at x 736 and y 616.
void ImageSourcesScreen::_placeMinimizedIndicator()
{
    if (!_minimizedIndicator)
        return;
    const QSize size = _minimizedIndicator->sizeHint().expandedTo(QSize(240, 0));
    _reserveIndicatorRoom(size.height());
    _minimizedIndicator->setGeometry(width() - size.width() - kIndicatorMargin,
                                     height() - size.height() - kIndicatorMargin, size.width(), size.height());
    _minimizedIndicator->raise();
}

void ImageSourcesScreen::_reserveIndicatorRoom(int indicatorHeight)
{
    // The page ends above the floating card, so nothing of it (the dropped photos' upload) lies under the card.
    QMargins margins = layout()->contentsMargins();
    const int bottom = indicatorHeight > 0 ? indicatorHeight + kIndicatorMargin + 8 : kPageBottomMargin;
    // Setting margins makes the layout run again, so an unchanged value is left alone; the card is
    // rebuilt with each report. A card 60 high gives 60 + 24 + 8 = 92, which ends the page 8 above
    // the card.
    if (margins.bottom() == bottom)
        return;
    margins.setBottom(bottom);
    layout()->setContentsMargins(margins);
}

} // namespace tavelo
