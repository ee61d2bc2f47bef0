/*
 * Shows and runs the photo server page: a status pill on top, a column of cards on the left and
 * the log on the right. Service listeners and resumed coroutines write into the screen's fields
 * and then call _redraw, which rebuilds a card only when the text key of its contents has changed.
 * The log goes another way and is edited line by line. The mode picks the local or the remote
 * card, while _reach decides whether the remote server is asked for figures and log lines. Closing
 * sets _closed, which callbacks test before they draw.
 */
#include "tavelo_desktop/screens/photo_server/server_control_screen.h"

#include "tavelo_desktop/logic/photo_server_state.h"
#include "tavelo_desktop/logic/remote_frame_reconciliation.h"
#include "tavelo_desktop/logic/remote_library.h"
#include "tavelo_desktop/logic/server_page_rules.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/remote_frame_changes.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/server_unreached_note.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/wheel_focus.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/text_format.h"

#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDebug>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>
#include <utility>

namespace tavelo {

namespace {

QColor accent() { return QColor::fromRgba(theme::kAccent); }
QColor dim(qreal opacity = 0.6) { return QColor(255, 255, 255, qRound(255 * opacity)); }
QColor lightRed() { return QColor(0xE5, 0x73, 0x73); }
QColor lightOrange() { return QColor(0xFF, 0xB7, 0x4D); }

// A normal line leaves the switch and gets the dim white that _buildLogPanel also sets for the
// list as a whole. With no default branch, a compiler can point out a tone that was added later
// and is not handled here.
QColor toneColor(LogTone tone)
{
    switch (tone) {
    case LogTone::accent: return accent();
    case LogTone::error: return lightRed();
    case LogTone::warning: return lightOrange();
    case LogTone::normal: break;
    }
    return dim(0.62);
}

// A rounded panel of the control column.
QFrame* card(QWidget* parent, const QString& name)
{
    // The name serves twice, as object name and as the id in the style sheet, so it has to be a
    // plain identifier. Without the id selector the background and border would spread to the
    // widgets inside the card, because Qt applies a parent's style sheet to its children too.
    auto* frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
                             .arg(name, theme::rgba(theme::kPanelSurface, 1.0), theme::rgba(theme::kText, 0.08)));
    return frame;
}

// The labels belong to the parent at once, but the row itself is returned without an owner: the
// caller has to add it to a layout. It ends after the title, so callers can append a stretch and
// more widgets, as the log panel does with its Clear button.
QHBoxLayout* titleRow(const QString& icon, const QString& title, const QColor& color, QWidget* parent)
{
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(iconLabel(icon, color, 20, parent));
    row->addWidget(styledLabel(title, theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), parent, false));
    return row;
}

// Icon and text in a small tinted pill.
QWidget* metaChip(const QString& icon, const QString& text, const QColor& color, QWidget* parent)
{
    // One colour drives the whole pill: icon and text take it as it is, the background takes it at
    // 12 percent. Callers therefore mark a state, such as a low battery, by passing another colour
    // and nothing else.
    auto* chip = new QFrame(parent);
    chip->setObjectName(QStringLiteral("metaChip"));
    chip->setStyleSheet(
        QStringLiteral("#metaChip { background: %1; border-radius: 6px; }").arg(theme::rgba(color.rgba(), 0.12)));
    auto* layout = new QHBoxLayout(chip);
    layout->setContentsMargins(8, 3, 8, 3);
    layout->setSpacing(4);
    layout->addWidget(iconLabel(icon, color, 14, chip));
    auto* label = styledLabel(text, theme::TextRole::LabelSmall, color, chip, false);
    label->setObjectName(QStringLiteral("metaChipText"));
    layout->addWidget(label);
    return chip;
}

// The button is checkable, so Qt flips its checked state on a click before the clicked signal
// arrives. A handler that wants a selected chip to stay selected has to check it again itself, as
// the settings rows further down do.
QPushButton* choiceChip(const QString& text, bool selected, QWidget* parent)
{
    auto* chip = new QPushButton(text, parent);
    chip->setProperty("chip", true);
    chip->setCheckable(true);
    chip->setChecked(selected);
    chip->setCursor(Qt::PointingHandCursor);
    return chip;
}

// Items are added from 0 to 23 in order, so an item's index equals its hour and the shown hour can
// be used as the index directly. An hour outside that range, such as 24, selects index -1 and
// leaves the box blank instead of showing a wrong hour.
QComboBox* hourDropdown(int shown, QWidget* parent)
{
    auto* box = new QComboBox(parent);
    for (int hour = 0; hour < 24; ++hour)
        box->addItem(hourLabel(hour), hour);
    box->setCurrentIndex(shown >= 0 && shown < 24 ? shown : -1);
    wheelOnlyWhenFocused(box);
    return box;
}

// The frame's whole JSON acts as its fingerprint in _redraw, so a change in a field that toJson
// writes leads to a rebuilt frames section.
QString frameKey(const FrameConfig& frame) { return QString::fromStdString(dumpJson(frame.toJson())); }

} // namespace

ServerControlScreen::ServerControlScreen(Services services, QWidget* parent)
    : ServerControlScreen(services, Options{}, parent)
{
}

// The order of the steps matters. The log panel and the scroll timer have to exist before
// _loadLogHistory fills the list, _loadSettings has to run before the first local card reads
// _port, and _reach has to be set before the first _redraw draws from it. The handle is
// dereferenced here whatever the mode, so the caller has to supply one in local mode too.
ServerControlScreen::ServerControlScreen(Services services, Options options, QWidget* parent)
    : QWidget(parent), _services(services), _options(options)
{
    setObjectName(QStringLiteral("serverControlScreen"));
    // Single shot, so a burst of log lines ends in one scroll. The delay also gives the list time
    // to lay out the new rows, and the bar's maximum is read only when the timer fires.
    _scrollTimer = new QTimer(this);
    _scrollTimer->setSingleShot(true);
    connect(_scrollTimer, &QTimer::timeout, this, [this] {
        // With an empty log the stack shows its placeholder instead, so isVisibleTo is false for
        // the list and there is nothing to scroll.
        if (_closed || !_logList || !_logList->isVisibleTo(this))
            return;
        QScrollBar* bar = _logList->verticalScrollBar();
        // A duration of zero or less means no animation: the bar jumps, and its value is final as
        // soon as the timer has fired.
        if (_options.scrollAnimationMs <= 0) {
            bar->setValue(bar->maximum());
            return;
        }
        // The animation is a child of the scroll bar and deletes itself when it stops, so nothing
        // has to keep track of it, even if the page goes away halfway through.
        auto* animation = new QPropertyAnimation(bar, "value", bar);
        animation->setDuration(_options.scrollAnimationMs);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        animation->setEndValue(bar->maximum());
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 28, 32, 28);
    layout->setSpacing(20);
    layout->addWidget(_buildHeader());

    _controls = new QWidget(this);
    _controls->setObjectName(QStringLiteral("serverControls"));
    _controlsLayout = new QVBoxLayout(_controls);
    _controlsLayout->setContentsMargins(0, 0, 8, 0);
    _controlsLayout->setSpacing(16);
    // This stretch stays the last item and pushes the cards to the top. _redraw inserts at index 0
    // for the server card and at index 1 for the frames section, both ahead of it.
    _controlsLayout->addStretch(1);

    auto* columns = new QHBoxLayout;
    columns->setSpacing(24);
    columns->addWidget(verticalScroll(_controls, this), 1);
    columns->addWidget(_buildLogPanel(), 1);
    layout->addLayout(columns, 1);

    // Adds the line about an already running server first, so it stands above the history that
    // _loadLogHistory appends to the same list.
    _syncServerState();
    _loadLogHistory();
    _loadSettings();
    _setupCallbacks();
    _setupFrameListener();
    _refreshListener = _services.sources.addRefreshListener([self = QPointer(this)] {
        if (self && !self->_closed)
            self->_redraw();
    });
    // The sources restored and their photos first counted at start-up.
    _countingChanged = _services.sources.countingChanged.subscribe([self = QPointer(this)] {
        if (self && !self->_closed)
            self->_redraw();
    });
    // A start or stop made elsewhere (the start-up rule) shows at once.
    connect(&_services.server, &ServerTransferService::runningStateChanged, this, [this] {
        if (!_closed)
            _redraw();
    });
    // A frame's changes kept for the remote server, or sent: its card says so.
    if (RemoteFrameChanges* changes = _services.handle->waitingChanges()) {
        // Held as a subscription and cancelled in _closePage. The frame id it reports is ignored,
        // because _redraw compares the waiting line of each home frame and finds the changed one
        // by itself.
        _changesWaiting = changes->changed.subscribe([self = QPointer(this)](const QString&) {
            if (self && !self->_closed)
                self->_redraw();
        });
    }
    // A mode switched from the settings sheet shows at once (the other card).
    _providerListener = _services.provider.addListener([self = QPointer(this)] {
        if (self && !self->_closed)
            self->_onProviderChanged();
    });
    // A QCoro task starts when it is called and runs on after its returned object is dropped, so
    // the constructor does not wait for the address. The URL is completed by a later redraw.
    _updateIP();
    _reach = _services.provider.reach();
    // Fallen back, the server standing in is not asked for the remote server's figures or log.
    if (_reach == ServerReach::remote) {
        // Marks both requests as running before the first redraw, so the remote card opens with
        // its spinners and not with the texts for missing data.
        _refreshRemoteOverview();
        _setupRemoteLogs();
    }
    _redraw();
}

ServerControlScreen::~ServerControlScreen() { _closePage(); }

void ServerControlScreen::closeEvent(QCloseEvent* event)
{
    _closePage();
    QWidget::closeEvent(event);
}

// Reached from closeEvent and again from the destructor; the test of _closed makes the second call
// do nothing. In this code nothing sets _closed back, so a closed page stays inert even while the
// object lives on.
void ServerControlScreen::_closePage()
{
    if (_closed)
        return;
    // Set before anything is cancelled, so a callback that still arrives during the teardown finds
    // the page closed and returns.
    _closed = true;
    _framesChanged.cancel();
    _changesWaiting.cancel();
    _countingChanged.cancel();
    _logHeard.cancel();
    _imagesServed.cancel();
    if (_refreshListener)
        _services.sources.removeRefreshListener(_refreshListener);
    // The two listener ids mark "none" differently: 0 for the refresh listener, but -1 for the
    // provider's, where 0 counts as a usable id. That is why one is tested for non-zero and the
    // other for >= 0.
    _refreshListener = 0;
    if (_providerListener >= 0)
        _services.provider.removeListener(_providerListener);
    _providerListener = -1;
    QObject::disconnect(_remoteLogConnection);
    // The stream is not deleted here: the screen only watches it, so the connection is cut and the
    // pointer forgotten.
    _remoteLogs = nullptr;
    _scrollTimer->stop();
}

// ---- state -------------------------------------------------------------------

bool ServerControlScreen::isRemoteMode() const { return _services.provider.mode() == ServerMode::remote; }

// The provider calls this for more than a change of reach. Only when the reach differs from the
// one remembered in _reach is the remote data dropped and fetched anew; otherwise the figures and
// the log stream stay, and a redraw is enough.
void ServerControlScreen::_onProviderChanged()
{
    const ServerReach reach = _services.provider.reach();
    if (reach != _reach) {
        _reach = reach;
        // What was learnt from the server before is cleared first, so its figures do not show up
        // under the new connection. With both requests back at none, the card has no old spinner
        // or failure left either.
        QObject::disconnect(_remoteLogConnection);
        _remoteLogs = nullptr;
        _remoteStatus.reset();
        _remoteSources.clear();
        _statusRequest = Request::none;
        _sourcesRequest = Request::none;
        // Only a remote server that is reached is asked. For connecting and fallback the fields
        // stay empty, and the remote card shows its own text for these states.
        if (reach == ServerReach::remote) {
            _refreshRemoteOverview();
            _setupRemoteLogs();
        }
    }
    _redraw();
}

// The flag is raised and drawn before the wait, so the note turns to its retrying look at once.
// While reconnecting moves the reach to connecting, the same flag keeps the note on the card; see
// the condition in _buildRemoteCard.
QCoro::Task<> ServerControlScreen::_retryRemote()
{
    QPointer<ServerControlScreen> self(this);
    _retryingRemote = true;
    _redraw();
    QCoro::Task<> connecting = _services.provider.reconnect();
    co_await std::move(connecting);
    // The order of this test counts, here and after the other waits: _closed is a member, and
    // members may only be read once self shows that the screen still exists.
    if (!self || _closed)
        co_return;
    _retryingRemote = false;
    _redraw();
}

// Uses the port the server itself reports, not _port: that field holds the number for a later
// start and may already differ while the server runs. The address comes from _updateIP and changes
// when the lookup has answered.
QString ServerControlScreen::serverUrl() const
{
    return QStringLiteral("http://%1:%2").arg(_localAddress).arg(_services.server.port());
}

std::optional<QString> ServerControlScreen::expandedFrameId() const
{
    if (!_expandedFrame)
        return std::nullopt;
    return _expandedFrame->id;
}

// Also true when the log fits without scrolling, since value and maximum are then both 0.
bool ServerControlScreen::isLogScrolledToEnd() const
{
    const QScrollBar* bar = _logList->verticalScrollBar();
    return bar->value() == bar->maximum();
}

// Sources that exist but are not set up do not count. With two sources of which one is configured,
// the result is 1, which is enough for _startServer and for the Start button.
int ServerControlScreen::_configuredSourceCount() const
{
    int count = 0;
    for (const auto& source : _services.sources.sources())
        count += source->isConfigured() ? 1 : 0;
    return count;
}

// Counts from the screen's own copy of the frames, so the badge agrees with the frames section,
// which filters the same list by the same mode.
int ServerControlScreen::_homeFrameCount() const
{
    int count = 0;
    for (const FrameConfig& frame : _frames)
        count += frame.mode == FrameMode::home ? 1 : 0;
    return count;
}

// ---- opening -----------------------------------------------------------------

void ServerControlScreen::_syncServerState()
{
    // Takes over the server's own count, so a page opened late does not start at zero. From here
    // on each imageServed signal adds one: opened at 12 served, the next photo makes it 13.
    _photosServed = _services.server.imagesServed();
    if (_services.server.isRunning())
        _logLines << QStringLiteral("✅ Server already running on port %1").arg(_services.server.port());
}

void ServerControlScreen::_loadLogHistory()
{
    // Appends to _logLines, which may already hold the line from _syncServerState, and then hands
    // that same list to _replaceLog to fill the widget from it.
    _logLines << _services.server.logHistory();
    _replaceLog(_logLines);
}

void ServerControlScreen::_loadSettings()
{
    // Stored for a later start on another port; the server keeps its own for now.
    const QVariant stored = _services.preferences.value(kPortKey);
    // A missing value and one that does not convert to a number both end at 8080. The ok flag is
    // needed because toInt answers 0 on failure, and 0 would otherwise pass for a stored port.
    bool ok = false;
    const int port = stored.toInt(&ok);
    _port = stored.isValid() && ok ? port : 8080;
}

void ServerControlScreen::_setupCallbacks()
{
    // In remote mode the log panel belongs to the remote server, whose lines come through
    // _setupRemoteLogs. Subscribing here as well would mix the lines of both servers in one list.
    if (isRemoteMode())
        return;
    _logHeard = _services.server.logged.subscribe([this](const QString& line) {
        if (_closed)
            return;
        _appendLog(line, kLocalLogLimit);
        _redraw();
    });
    _imagesServed = _services.server.imageServed.subscribe([this](const QString&) {
        if (_closed)
            return;
        ++_photosServed;
        _redraw();
    });
}

// Keeps a copy of the registry's frames. _saveFrameSettings edits that copy ahead of the store,
// and the next notice from the registry replaces it as a whole, so the registry has the last word.
void ServerControlScreen::_setupFrameListener()
{
    _framesChanged = _services.frames.subscribe([this](const QList<FrameConfig>& frames) {
        if (_closed)
            return;
        _frames = frames;
        _redraw();
    });
    _frames = _services.frames.frames();
}

// Can finish after the page was closed or destroyed, which is why self is taken before the wait.
// It redraws by itself, so callers need not wait for it; _startServer does so only to end with the
// new address in place.
QCoro::Task<> ServerControlScreen::_updateIP()
{
    QPointer<ServerControlScreen> self(this);
    QCoro::Task<QString> resolving = _services.server.getLocalIPAsync();
    const QString address = co_await std::move(resolving);
    if (!self || _closed)
        co_return;
    _localAddress = address;
    _redraw();
}

void ServerControlScreen::_refreshRemoteOverview()
{
    // Still connecting, or away: nothing to ask, and the server standing in is not asked.
    if (!_services.handle->isReached())
        return;
    // Both states are set before either request is sent, because a coroutine runs at once up to
    // its first wait and may redraw on the way. There is no redraw here: the constructor and
    // _onProviderChanged draw right after the call.
    _statusRequest = Request::running;
    _sourcesRequest = Request::running;
    _fetchRemoteStatus();
    _fetchRemoteSources();
}

// An empty optional stands for failure: an exception leaves status unset, the request becomes
// failed and the card says that the status could not be loaded. The local copy of the handle keeps
// the object alive until the answer is in, even if the screen is gone by then.
QCoro::Task<> ServerControlScreen::_fetchRemoteStatus()
{
    QPointer<ServerControlScreen> self(this);
    const std::shared_ptr<ServerHandle> server = _services.handle;
    std::optional<ServerStatus> status;
    try {
        QCoro::Task<ServerStatus> asking = server->getStatus();
        status = co_await std::move(asking);
    } catch (const std::exception& e) {
        qDebug().noquote() << "[ServerControlScreen] Remote status failed:" << e.what();
    }
    if (!self || _closed)
        co_return;
    _statusRequest = status ? Request::done : Request::failed;
    _remoteStatus = status;
    _redraw();
}

// The optional keeps "failed" apart from "answered with an empty list". An empty answer counts as
// done and the card says there are no sources yet; after an exception the list is empty too, but
// the request is failed and the card shows the red text.
QCoro::Task<> ServerControlScreen::_fetchRemoteSources()
{
    QPointer<ServerControlScreen> self(this);
    const std::shared_ptr<ServerHandle> server = _services.handle;
    std::optional<QList<ImageSourceConfig>> sources;
    try {
        QCoro::Task<QList<ImageSourceConfig>> asking = server->getSources();
        sources = co_await std::move(asking);
    } catch (const std::exception& e) {
        qDebug().noquote() << "[ServerControlScreen] Remote sources failed:" << e.what();
    }
    if (!self || _closed)
        co_return;
    _sourcesRequest = sources ? Request::done : Request::failed;
    _remoteSources = sources.value_or(QList<ImageSourceConfig>{});
    _redraw();
}

// First loads the history, then follows the stream of new lines. Both can contain the same lines,
// so the history is also kept in _remoteHistory, where _takeRemoteLine uses it to leave out the
// repeats.
QCoro::Task<> ServerControlScreen::_setupRemoteLogs()
{
    const std::shared_ptr<ServerHandle> server = _services.handle;
    if (!server->isReached())
        co_return;
    QPointer<ServerControlScreen> self(this);
    // Noted before the wait and compared afterwards: if the provider has moved on, the stream is
    // not hooked up for a server that is no longer the current one.
    const quint64 generation = _services.provider.generation();
    QStringList history;
    std::optional<QString> failure;
    try {
        QCoro::Task<QStringList> asking = server->getLogHistory();
        history = co_await std::move(asking);
    } catch (...) {
        // The message is only stored here. The log may be touched no sooner than after the test of
        // self below, since the screen can be gone when the exception arrives.
        failure = failureMessage(std::current_exception());
    }
    if (!self || _closed)
        co_return;
    // A failed fetch adds one warning line and leaves the lines already shown in place. The stream
    // is not followed in that case.
    if (failure) {
        _appendLog(QStringLiteral("⚠️ Remote log fetch failed: ") + *failure, kRemoteLogLimit);
        _redraw();
        co_return;
    }
    _replaceLog(history);
    _redraw();
    // The provider may have moved on to another server meanwhile.
    if (_services.provider.generation() != generation || !server->isReached())
        co_return;
    // Drops an earlier connection before a new one is made, so a repeated setup does not deliver
    // each line twice.
    QObject::disconnect(_remoteLogConnection);
    // Being set, _remoteHistory tells _takeRemoteLine that the first batch is still to come. Both
    // fields have to be ready before the connection is made, because lines may arrive from then
    // on.
    _remoteHistory = history;
    _firstRemoteLines.clear();
    _remoteLogs = server->logs();
    if (_remoteLogs) {
        // The connection is kept so that _onProviderChanged and _closePage can cut it without
        // touching the stream itself.
        _remoteLogConnection = connect(_remoteLogs, &LogLineStream::lineAdded, this, [this](const QString& line) {
            if (!_closed)
                _takeRemoteLine(line);
        });
    }
}

void ServerControlScreen::_takeRemoteLine(const QString& line)
{
    // Once the first batch has been dealt with, _remoteHistory is empty and lines go straight into
    // the log.
    if (!_remoteHistory) {
        _appendLog(line, kRemoteLogLimit);
        return;
    }
    // The stream's first poll brings the server's last lines, which the
    // history already shows: they arrive together and are laid against it
    // once the poll has delivered them all.
    _firstRemoteLines << line;
    // Only the first line of the batch sets the timer. With three lines in one poll, the first one
    // schedules the comparison, and the second and third are merely collected for it.
    if (_firstRemoteLines.size() > 1)
        return;
    // A zero timer fires when control is back in the event loop, that is, after the poll's own
    // loop has handed over its lines. Comparing on each line instead would look at a batch that is
    // still incomplete.
    QTimer::singleShot(0, this, [this] {
        if (_closed || !_remoteHistory)
            return;
        const QStringList lines = std::exchange(_firstRemoteLines, {});
        // The overlap says how many lines at the head of the batch the history already shows. With
        // a batch of three lines and an overlap of 2, the loop starts at index 2 and adds only the
        // third; an overlap of 3 adds nothing.
        const qsizetype shown = logWindowOverlap(*_remoteHistory, lines);
        // Reset before the lines are added, which ends the comparison for good: later lines take
        // the direct path, even if their text matches an earlier one.
        _remoteHistory.reset();
        for (qsizetype i = shown; i < lines.size(); ++i)
            _appendLog(lines[i], kRemoteLogLimit);
    });
}

// ---- log -----------------------------------------------------------------------

void ServerControlScreen::_appendLog(const QString& line, int limit)
{
    // _logLines and the rows of _logList run in parallel, row i showing line i. Adding and
    // removing therefore happen on both sides together; a change to one alone would make the
    // trimming below hit different lines.
    _logLines << line;
    _addLogItem(line);
    // One line in, at most one out: a list that opened longer keeps its length.
    if (_logLines.size() > limit) {
        // The oldest line goes when the limit is passed. With a limit of 500, say, and 500 lines
        // shown, a new line makes 501 and one is removed; a log that opened with 600 lines stays
        // at 600.
        _logLines.removeFirst();
        // takeItem only detaches the row and leaves its ownership to the caller, so the item has
        // to be deleted here.
        delete _logList->takeItem(0);
    }
    _logStack->setCurrentIndex(_logLines.isEmpty() ? 0 : 1);
    _scrollLogsToBottom();
}

// Only fills the widget. _appendLog and _replaceLog are the ones that keep _logLines in step with
// it.
void ServerControlScreen::_addLogItem(const QString& line)
{
    auto* item = new QListWidgetItem(line);
    item->setForeground(toneColor(logLineTone(line)));
    _logList->addItem(item);
}

// Takes the lines as they come and applies no limit, which is how the list can start out longer
// than the limit _appendLog works with. The argument may be _logLines itself, as in
// _loadLogHistory: the assignment then changes nothing, and only the widget is cleared before the
// loop.
void ServerControlScreen::_replaceLog(const QStringList& lines)
{
    _logLines = lines;
    _logList->clear();
    for (const QString& line : lines)
        _addLogItem(line);
    _logStack->setCurrentIndex(_logLines.isEmpty() ? 0 : 1);
    if (!_logLines.isEmpty())
        _scrollLogsToBottom();
}

// A timer that already runs is left alone, not restarted. If it were restarted, lines arriving
// faster than the delay would push the scroll back again and again.
void ServerControlScreen::_scrollLogsToBottom()
{
    if (!_scrollTimer->isActive())
        _scrollTimer->start(_options.scrollDelayMs);
}

void ServerControlScreen::_clearLogs()
{
    // The local server's history goes too, also in remote mode; the remote one stays.
    _logLines.clear();
    // The widget is emptied together with _logLines so both stay parallel, and the stack goes back
    // to its placeholder at index 0.
    _logList->clear();
    _logStack->setCurrentIndex(0);
    _services.server.clearLogs();
}

// ---- actions -----------------------------------------------------------------

void ServerControlScreen::_showError(const QString& text) { WindowNotice::show(this, Notice::failure(text)); }

// Refuses without a configured source, a second guard beside the disabled button. While _starting
// is set the rebuilt card has its button disabled, which keeps a second click from starting the
// server twice. The flag falls again after success and after failure alike.
QCoro::Task<> ServerControlScreen::_startServer()
{
    if (_configuredSourceCount() == 0) {
        _showError(QStringLiteral("No photos yet — add a folder in the Photos tab first."));
        co_return;
    }
    QPointer<ServerControlScreen> self(this);
    _starting = true;
    _redraw();
    std::optional<QString> failure;
    try {
        QCoro::Task<> starting = _services.server.start();
        co_await std::move(starting);
    } catch (...) {
        // Kept as text because the notice needs the screen: _showError and _redraw may run only
        // after the test below has shown that the page is still there.
        failure = failureMessage(std::current_exception());
    }
    if (!self || _closed)
        co_return;
    // Lowered before the failure branch, so both ways out leave a button that can be pressed
    // again.
    _starting = false;
    if (failure) {
        _redraw();
        _showError(QStringLiteral("Failed to start server: ") + *failure);
        co_return;
    }
    // Looks the address up anew, since the computer may have another one than when the page was
    // opened. The URL box appears with the running server and should carry the current address.
    QCoro::Task<> resolving = _updateIP();
    co_await std::move(resolving);
    if (!self || _closed)
        co_return;
    _redraw();
}

// Mirrors _startServer: the flag goes up and is drawn before the wait, which disables the button
// and shows "Stopping…" until the server has finished.
QCoro::Task<> ServerControlScreen::_stopServer()
{
    QPointer<ServerControlScreen> self(this);
    _stopping = true;
    _redraw();
    QCoro::Task<> stopping = _services.server.stop();
    co_await std::move(stopping);
    if (!self || _closed)
        co_return;
    _stopping = false;
    _redraw();
}

// Takes the URL from serverUrl, as the label does, so what is copied agrees with the current
// address and port.
void ServerControlScreen::_copyUrl()
{
    const QString url = serverUrl();
    QGuiApplication::clipboard()->setText(url);
    WindowNotice::show(this, Notice::success(QStringLiteral("Copied: ") + url, Notice::kCopiedMs));
}

// Runs on each change of the text, so a number typed digit by digit is stored whenever
// parseServerPort accepts what stands there so far. Text it does not accept, for instance while
// the field is being emptied, leaves the last stored port as it was. A running server is not told,
// and no redraw follows, so the field keeps focus and cursor.
void ServerControlScreen::_savePort(const QString& text)
{
    const std::optional<int> port = parseServerPort(text);
    if (!port)
        return;
    _services.preferences.setValue(kPortKey, *port);
    _port = *port;
}

// At most one frame is open: a tap on the open one closes it, a tap on another replaces it. An id
// that is not in _frames leaves the current choice alone. The record stored here is a copy that
// goes stale; the drawing uses only its id and takes the values from _frames.
void ServerControlScreen::_toggleFrame(const QString& frameId)
{
    if (_expandedFrame && _expandedFrame->id == frameId) {
        _expandedFrame.reset();
    } else {
        for (const FrameConfig& frame : _frames) {
            if (frame.id == frameId)
                _expandedFrame = frame;
        }
    }
    _redraw();
}

// The change is a function and not a finished record because it is applied twice: to the screen's
// copy for an instant answer and by the registry to the record as stored. It should touch only the
// fields it is meant for and must not depend on being run once. The arguments are taken by value,
// since the chip that started this is replaced during the first redraw.
QCoro::Task<> ServerControlScreen::_saveFrameSettings(QString frameId, FrameChange change, bool reprocess)
{
    QPointer<ServerControlScreen> self(this);
    // The card shows the change at once; the stores follow.
    for (FrameConfig& entry : _frames) {
        if (entry.id == frameId)
            change(entry);
    }
    _redraw();
    // Changed on the record as stored now: a frame the registry no longer has is not brought back,
    // and what was stored since the card was drawn stays.
    const std::optional<FrameConfig> before = _services.frames.getFrame(frameId);
    // Stays empty when the update threw or the registry answered with no record. In both cases the
    // function ends below, and nothing is sent to a server for a frame that was not stored.
    std::optional<FrameConfig> stored;
    try {
        QCoro::Task<std::optional<FrameConfig>> saving = _services.frames.update(frameId, std::move(change));
        stored = co_await std::move(saving);
    } catch (const std::exception& e) {
        qDebug().noquote() << "[ServerControlScreen] Saving frame settings failed:" << e.what();
    }
    // Only self is tested here, not _closed: a page that was closed meanwhile but still exists
    // goes on to pass the stored change to the server.
    if (!self || !stored)
        co_return;
    if (isRemoteMode()) {
        // Sent now, or kept and sent once the remote server answers (the card says which).
        const QStringList fields = before ? userFieldsChanged(*before, *stored) : userFrameFields();
        // Only the names of the fields that really differ go along, found by comparing the record
        // from before the update with the stored one. If there was no earlier record to compare
        // with, the full set of user fields is sent.
        QCoro::Task<FrameChangeSent> pushing = _services.handle->sendFrameChange(*stored, fields);
        const FrameChangeSent outcome = co_await std::move(pushing);
        if (!outcome.isSent())
            qDebug().noquote() << "Failed to push frame settings to remote server: " + outcome.reason;
        // Draws again whether the change was sent or not, so the card can show or drop its waiting
        // line.
        if (self && !_closed)
            _redraw();
        co_return;
    }
    // Reached in local mode only. The orientation and colour chips ask for it, because they change
    // how a photo has to be prepared; the interval and the active hours do not. A server that is
    // not running has nothing to redo now.
    if (reprocess && _services.server.isRunning()) {
        QCoro::Task<> reprocessing = _services.server.reprocessImageForFrame(frameId);
        co_await std::move(reprocessing);
    }
}

// Takes the frame by value, since the card with the Remove button and the record it was drawn from
// can both be gone before the waits are over. The handle is copied for the same reason.
QCoro::Task<> ServerControlScreen::_removeFrame(FrameConfig frame)
{
    QPointer<ServerControlScreen> self(this);
    const std::shared_ptr<ServerHandle> server = _services.handle;
    try {
        QCoro::Task<> removing = _services.frames.removeFrame(frame.id);
        co_await std::move(removing);
    } catch (const std::exception& e) {
        qDebug().noquote() << "[ServerControlScreen] Removing the frame failed:" << e.what();
    }
    if (!self)
        co_return;
    // The remote server hears of it now, or once it answers.
    QCoro::Task<FrameChangeSent> telling = server->removeFrameFromServer(frame.id);
    const FrameChangeSent outcome = co_await std::move(telling);
    if (!outcome.isSent())
        qDebug().noquote() << "Failed to delete frame from remote server: " + outcome.reason;
    if (!self)
        co_return;
    // The notice is for the case where the order is kept for later: the frame has gone from this
    // computer, but the remote server still lists it until it answers.
    if (outcome.waits() && !_closed)
        WindowNotice::show(this, Notice::caution(QStringLiteral("Removed from this computer · %1: Tavelo removes it "
                                                                "there once it answers")
                                                     .arg(outcome.reason)));
    // Forgets the open card only if it is the removed one. If the user has opened another frame
    // during the waits, that one stays open.
    if (!_closed && _expandedFrame && _expandedFrame->id == frame.id) {
        _expandedFrame.reset();
        _redraw();
    }
}

// ---- drawing -----------------------------------------------------------------

QWidget* ServerControlScreen::_buildHeader()
{
    // Only builds the pill with an empty dot and text. _redraw fills both and uses the pointers
    // without a test, so the header has to exist before the first redraw.
    auto* header = new QWidget(this);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(iconLabel(QStringLiteral("dns"), accent(), 28, header));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = styledLabel(QStringLiteral("Photo server"), theme::TextRole::HeadlineSmall,
                              QColor::fromRgba(theme::kText), header, false);
    title->setObjectName(QStringLiteral("pageTitle"));
    titles->addWidget(title);
    titles->addWidget(
        styledLabel(QStringLiteral("Frames poll this server for images"), theme::TextRole::BodyMedium, dim(), header));
    row->addLayout(titles, 1);

    auto* pill = new QFrame(header);
    pill->setObjectName(QStringLiteral("serverPill"));
    pill->setStyleSheet(
        QStringLiteral("#serverPill { background: %1; border-radius: 14px; }").arg(theme::rgba(theme::kTileFill, 1.0)));
    auto* pillRow = new QHBoxLayout(pill);
    pillRow->setContentsMargins(12, 5, 14, 5);
    pillRow->setSpacing(8);
    _pillDot = new QLabel(pill);
    _pillText = styledLabel(QString(), theme::TextRole::LabelLarge, QColor::fromRgba(theme::kText), pill, false);
    _pillText->setObjectName(QStringLiteral("serverPillText"));
    pillRow->addWidget(_pillDot);
    pillRow->addWidget(_pillText);
    row->addWidget(pill, 0, Qt::AlignVCenter);
    return header;
}

// Creates _logList and _logStack, which the log functions use without testing them. That is why
// the constructor calls this before it loads the history or subscribes to new lines.
QWidget* ServerControlScreen::_buildLogPanel()
{
    auto* panel = new QWidget(this);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* top = titleRow(QStringLiteral("terminal"), QStringLiteral("Server Logs"), accent(), panel);
    top->addStretch(1);
    _clearButton = new QPushButton(QStringLiteral("Clear"), panel);
    _clearButton->setObjectName(QStringLiteral("clearLogs"));
    _clearButton->setProperty("flat", true);
    _clearButton->setCursor(Qt::PointingHandCursor);
    _clearButton->setToolTip(QStringLiteral("Clear the log"));
    connect(_clearButton, &QPushButton::clicked, this, &ServerControlScreen::_clearLogs);
    top->addWidget(_clearButton);
    layout->addLayout(top);

    auto* box = new QFrame(panel);
    box->setObjectName(QStringLiteral("logBox"));
    box->setStyleSheet(QStringLiteral("#logBox { background: %1; border: 1px solid %2; border-radius: 12px; }")
                           .arg(theme::rgba(theme::kBackground, 1.0), theme::rgba(theme::kText, 0.08)));
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(4, 8, 4, 8);
    _logStack = new QStackedWidget(box);
    auto* empty = styledLabel(QStringLiteral("Logs will appear here..."), theme::TextRole::BodyMedium, dim(0.4), box);
    empty->setObjectName(QStringLiteral("logEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    _logList = new QListWidget(box);
    _logList->setObjectName(QStringLiteral("logList"));
    // A long line wraps: the log scrolls up and down only.
    _logList->setWordWrap(true);
    // Word wrap alone does not keep Qt from shortening a long entry with dots, so eliding is
    // switched off as well.
    _logList->setTextElideMode(Qt::ElideNone);
    // Lays the rows out again when the list is resized; otherwise the lines would keep the breaks
    // of the old width.
    _logList->setResizeMode(QListView::Adjust);
    _logList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _logList->setFrameShape(QFrame::NoFrame);
    _logList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _logList->setFocusPolicy(Qt::NoFocus);
    // Wrapped lines differ in height, so scrolling goes by pixels and not by whole rows. It also
    // lets the animation on the bar's value run smoothly.
    _logList->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _logList->setStyleSheet(QStringLiteral("QListWidget { background: transparent; }"
                                           "QListWidget::item { padding: 1px 6px; }"));
    slimScrollBar(_logList->verticalScrollBar());
    monoFont(dim(0.62), MonoFontOptions::ofSize(12)).applyTo(_logList);
    // The order of these two calls fixes the page numbers: 0 is the placeholder and 1 the list.
    // _appendLog, _replaceLog and _clearLogs switch by these numbers.
    _logStack->addWidget(empty);
    _logStack->addWidget(_logList);
    boxLayout->addWidget(_logStack);
    layout->addWidget(box, 1);
    return panel;
}

// The one place that turns state into widgets. It may be called as often as needed: the pill is
// set each time, while the server card and the frames section are compared by key and stay
// untouched if nothing in their key moved. Callers change the fields first and then call it.
void ServerControlScreen::_redraw()
{
    if (_closed)
        return;
    // The same state the sidebar shows: a remote server away is not running.
    const PhotoServerState state = photoServerState(_services.provider.reach(), _services.provider.connectionProblem(),
                                                    _services.server.isRunning(), _services.server.startFailure());
    const QColor dot = state.tone == PhotoServerState::Tone::running   ? accent()
                       : state.tone == PhotoServerState::Tone::trouble ? QColor::fromRgba(theme::kOrange)
                                                                       : QColor(0x9E, 0x9E, 0x9E);
    _pillDot->setPixmap(theme::dot(8, dot, this));
    // In local mode the pill says only "Stopped" after a failed start, because the local card
    // below spells out the reason in its own box. In remote mode the state's text is used as it
    // is.
    _pillText->setText(state.tone == PhotoServerState::Tone::trouble && !isRemoteMode() ? QStringLiteral("Stopped")
                                                                                        : state.text);
    const bool running = _services.server.isRunning();

    // The server card: rebuilt only when something it shows changed, so a
    // busy log does not rebuild it (or take the focus from the port field).
    const bool remote = isRemoteMode();
    // The key lists the values the card is drawn from. Whoever adds a value to the card has to add
    // it here too, or the card keeps showing the old one until something else changes.
    QString cardKey;
    if (remote) {
        cardKey = QStringLiteral("remote|%1|%2|%3|%4|%5|")
                      .arg(int(_reach))
                      .arg(_retryingRemote)
                      .arg(int(_statusRequest))
                      .arg(int(_sourcesRequest))
                      .arg(_remoteStatus ? QString::fromStdString(dumpJson(_remoteStatus->toJson())) : QString());
        // Appended and not passed through arg, so a percent sign in an error text or a source name
        // cannot be taken for a place marker.
        cardKey += _services.provider.connectionError().value_or(QString());
        for (const ImageSourceConfig& source : _remoteSources)
            cardKey += QLatin1Char('|') + source.id + QLatin1Char('/') + source.name + QLatin1Char('/') + source.type;
    } else {
        const auto failure = _services.server.startFailure();
        // The stored port is left out on purpose of the comparison: typing in the port field
        // changes _port, and a key containing it would rebuild the card and replace the field
        // under the user's cursor.
        cardKey = QStringLiteral("local|%1|%2|%3|%4|%5|%6|%7|%8|%9")
                      .arg(running)
                      .arg(_starting)
                      .arg(_stopping)
                      .arg(_configuredSourceCount())
                      .arg(_services.sources.allImages().size())
                      .arg(serverUrl())
                      .arg(_photosServed)
                      .arg(_homeFrameCount())
                      .arg(failure ? startFailureText(*failure) : QString());
    }
    if (cardKey != _serverCardKey) {
        // Chosen by mode and not by reach: while the remote server is away the remote card stays
        // and explains the failure, and the local card does not take its place.
        _serverCardKey = cardKey;
        QWidget* next = remote ? _buildRemoteCard() : _buildLocalCard();
        if (_serverCard) {
            delete _controlsLayout->replaceWidget(_serverCard, next); // the old card's layout item
            _serverCard->hide();
            // The old card is only hidden and deleted later, because this can run inside the click
            // handler of a button on that very card: Start Server calls _startServer, which
            // redraws before its first wait. Deleting at once would destroy the button while its
            // signal is still being delivered.
            _serverCard->deleteLater();
        } else {
            _controlsLayout->insertWidget(0, next);
        }
        _serverCard = next;
    }

    QList<FrameConfig> homeFrames;
    for (const FrameConfig& frame : _frames) {
        if (frame.mode == FrameMode::home)
            homeFrames << frame;
    }
    // Read once, so the last-seen texts in the key are all measured against the same moment.
    const QDateTime now = _services.clock.now();
    // The id of the open frame leads the key, so opening or closing a card alone already changes
    // it. The last-seen text is included because it ages while the record stays the same, and the
    // waiting line because it comes from the kept changes and not from the frame.
    QString framesKey = _expandedFrame ? _expandedFrame->id : QString();
    for (const FrameConfig& frame : homeFrames)
        framesKey += QLatin1Char('|') + frameKey(frame) + frameLastSeenText(frame, now) + _waitingLine(frame.id);
    // The second condition compares what should be there with what is: it forces a rebuild when
    // home frames exist but no section does, or the other way round, even if the key is unchanged.
    // With no home frames and no section both sides are true and nothing happens.
    if (framesKey != _framesKey || (homeFrames.isEmpty() != (_framesSection == nullptr))) {
        _framesKey = framesKey;
        if (_framesSection) {
            _controlsLayout->removeWidget(_framesSection);
            _framesSection->hide();
            // Deferred for the same reason as with the server card: a chip or the card's head may
            // be the sender of the signal that led here.
            _framesSection->deleteLater();
            _framesSection = nullptr;
        }
        if (!homeFrames.isEmpty()) {
            _framesSection = _buildFramesSection(homeFrames);
            // Index 1 is right because the server card was put at index 0 earlier in this same
            // function, if it was not there already.
            _controlsLayout->insertWidget(1, _framesSection);
        }
    }
}

// Draws from the current state and changes nothing but the pointers _portField and _serverButton,
// which then refer to the new card. The running server gets a URL box and badges, the stopped one
// the port field; the button at the end serves both.
QWidget* ServerControlScreen::_buildLocalCard()
{
    QFrame* box = card(_controls, QStringLiteral("localServerCard"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(20, 18, 20, 20);
    layout->setSpacing(14);

    // Decides between the warning and the status line, and again below whether the server may be
    // started.
    const int configured = _configuredSourceCount();
    const bool running = _services.server.isRunning();
    if (configured == 0) {
        auto* warning = new QFrame(box);
        warning->setObjectName(QStringLiteral("noSourcesWarning"));
        const QColor orange = QColor::fromRgba(theme::kOrange);
        warning->setStyleSheet(QStringLiteral("#noSourcesWarning { background: %1; border: 1px solid %2;"
                                              " border-radius: 8px; }")
                                   .arg(theme::rgba(theme::kOrange, 0.1), theme::rgba(theme::kOrange, 0.35)));
        auto* row = new QHBoxLayout(warning);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(10);
        row->addWidget(iconLabel(QStringLiteral("warning"), orange, 20, warning), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(
            styledLabel(QStringLiteral("No image sources configured"), theme::TextRole::TitleSmall, orange, warning));
        texts->addWidget(
            styledLabel(QStringLiteral("Add a folder in the Photos tab"), theme::TextRole::BodySmall, dim(), warning));
        row->addLayout(texts, 1);
        layout->addWidget(warning);
    } else {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        row->addWidget(iconLabel(QStringLiteral("photo_library"), accent(), 20, box));
        // Until the library counts the sources' photos, their number is not known.
        const QString status =
            _services.sources.isCounted()
                ? sourceStatusLine(configured, static_cast<int>(_services.sources.allImages().size()))
                : sourceStatusLoadingLine(configured);
        auto* line = styledLabel(status, theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), box);
        line->setObjectName(QStringLiteral("sourceStatus"));
        row->addWidget(line, 1);
        layout->addLayout(row);
    }

    // Why the last start failed, until a start succeeds.
    if (const auto failure = _services.server.startFailure(); failure && !running) {
        auto* failureBox = new QFrame(box);
        failureBox->setObjectName(QStringLiteral("startFailure"));
        failureBox->setStyleSheet(
            QStringLiteral("#startFailure { background: %1; border: 1px solid %2; border-radius: 8px; }")
                .arg(theme::rgba(theme::kError, 0.1), theme::rgba(theme::kError, 0.4)));
        auto* row = new QHBoxLayout(failureBox);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(10);
        row->addWidget(iconLabel(QStringLiteral("error"), lightRed(), 20, failureBox), 0, Qt::AlignTop);
        auto* text = styledLabel(startFailureText(*failure), theme::TextRole::BodyMedium, lightRed(), failureBox);
        text->setObjectName(QStringLiteral("startFailureText"));
        row->addWidget(text, 1);
        layout->addWidget(failureBox);
    }

    // Cleared first, because the card for a running server has no port field and the old field
    // goes away with the old card.
    _portField = nullptr;
    if (running) {
        layout->addWidget(styledLabel(QStringLiteral("Server URL"), theme::TextRole::LabelMedium, dim(), box));
        auto* urlBox = new QFrame(box);
        urlBox->setObjectName(QStringLiteral("serverUrlBox"));
        urlBox->setStyleSheet(QStringLiteral("#serverUrlBox { background: %1; border-radius: 8px; }")
                                  .arg(theme::rgba(theme::kTileFill, 1.0)));
        auto* urlRow = new QHBoxLayout(urlBox);
        urlRow->setContentsMargins(12, 6, 6, 6);
        auto* url = new QLabel(serverUrl(), urlBox);
        url->setObjectName(QStringLiteral("serverUrl"));
        url->setTextInteractionFlags(Qt::TextSelectableByMouse);
        monoFont(accent(), MonoFontOptions::ofSize(14)).applyTo(url);
        auto* copy = new QToolButton(urlBox);
        copy->setObjectName(QStringLiteral("copyUrl"));
        copy->setIcon(theme::icon(QStringLiteral("content_copy"), dim(0.8)));
        copy->setIconSize(QSize(18, 18));
        copy->setToolTip(QStringLiteral("Copy URL"));
        copy->setAutoRaise(true);
        copy->setCursor(Qt::PointingHandCursor);
        connect(copy, &QToolButton::clicked, this, &ServerControlScreen::_copyUrl);
        urlRow->addWidget(url, 1);
        urlRow->addWidget(copy);
        layout->addWidget(urlBox);

        auto* badges = new QHBoxLayout;
        badges->setSpacing(8);
        auto* served = metaChip(QStringLiteral("image"), QStringLiteral("%1 served").arg(_photosServed), accent(), box);
        served->setObjectName(QStringLiteral("servedBadge"));
        auto* frames =
            metaChip(QStringLiteral("devices"), QStringLiteral("%1 frames").arg(_homeFrameCount()), accent(), box);
        frames->setObjectName(QStringLiteral("framesBadge"));
        badges->addWidget(served);
        badges->addWidget(frames);
        badges->addStretch(1);
        layout->addLayout(badges);
    } else {
        auto* portRow = new QHBoxLayout;
        portRow->setSpacing(10);
        portRow->addWidget(styledLabel(QStringLiteral("Port"), theme::TextRole::LabelLarge, dim(0.8), box, false));
        _portField = new QLineEdit(QString::number(_port), box);
        _portField->setObjectName(QStringLiteral("portField"));
        _portField->setFixedWidth(80);
        _portField->setPlaceholderText(QStringLiteral("8080"));
        // Lets only digits in and allows an empty field, so the user can clear it and type anew.
        // Whether the number makes a usable port is decided in _savePort, not here.
        _portField->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("\\d*")), _portField));
        _portField->setInputMethodHints(Qt::ImhDigitsOnly);
        monoFont(QColor::fromRgba(theme::kText), MonoFontOptions::ofSize(14)).applyTo(_portField);
        connect(_portField, &QLineEdit::textChanged, this, &ServerControlScreen::_savePort);
        portRow->addWidget(_portField);
        portRow->addWidget(
            styledLabel(QStringLiteral("Change requires restart"), theme::TextRole::BodySmall, dim(0.5), box, false));
        portRow->addStretch(1);
        layout->addLayout(portRow);
    }

    _serverButton = new QPushButton(box);
    _serverButton->setObjectName(QStringLiteral("serverButton"));
    _serverButton->setCursor(Qt::PointingHandCursor);
    _serverButton->setMinimumHeight(42);
    if (running) {
        _serverButton->setText(_stopping ? QStringLiteral("Stopping…") : QStringLiteral("Stop Server"));
        _serverButton->setIcon(theme::icon(QStringLiteral("stop"), QColor::fromRgba(theme::kText)));
        _serverButton->setStyleSheet(filledButtonStyle(theme::kRed, QStringLiteral("10px 16px"), 8, true)
                                     + QStringLiteral("QPushButton { color: #ffffff; }"));
        // Wrapped in a lambda that drops the returned task; the coroutine runs on by itself and
        // ends by redrawing.
        connect(_serverButton, &QPushButton::clicked, this, [this] { _stopServer(); });
    } else {
        _serverButton->setText(_starting ? QStringLiteral("Starting…") : QStringLiteral("Start Server"));
        _serverButton->setIcon(theme::icon(QStringLiteral("play_arrow"), QColor::fromRgba(theme::kOnAccent)));
        connect(_serverButton, &QPushButton::clicked, this, [this] { _startServer(); });
    }
    _serverButton->setIconSize(QSize(20, 20));
    // Starting needs a configured source, stopping does not. If the last source is removed while
    // the server runs, configured is 0 but running is true, so the button stays usable and the
    // server can still be stopped. While a start or stop is under way it is disabled in either
    // case.
    _serverButton->setEnabled((configured > 0 || running) && !_starting && !_stopping);
    layout->addWidget(_serverButton);
    return box;
}

QWidget* ServerControlScreen::_buildRemoteCard()
{
    // The remote card has neither field nor button, so the pointers left over from a local card
    // are cleared before that card is deleted.
    _portField = nullptr;
    _serverButton = nullptr;
    QFrame* box = card(_controls, QStringLiteral("remoteServerCard"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(20, 18, 20, 20);
    layout->setSpacing(14);
    layout->addLayout(
        titleRow(QStringLiteral("cloud"), QStringLiteral("Remote Server"), QColor::fromRgba(theme::kBlue), box));
    // The second half covers a retry: reconnecting can take the reach from fallback to connecting,
    // and without _retryingRemote the note would give way to "Connecting…" and the user would lose
    // sight of the reason.
    if (_reach == ServerReach::fallback || (_retryingRemote && _reach == ServerReach::connecting)) {
        auto* note = new ServerUnreachedNote(box);
        // The last reason is kept in the screen's fields, because the provider may report no error
        // while a retry is running. The note then goes on showing why the earlier attempt failed.
        if (const std::optional<QString> failure = _services.provider.connectionError()) {
            _remoteFailure = *failure;
            _remoteProblem = _services.provider.connectionProblem();
        }
        note->setFailure(_remoteProblem, _remoteFailure);
        note->setRetrying(_retryingRemote);
        note->onRetry = [self = QPointer(this)] {
            if (self && !self->_closed)
                startGuarded(self->_retryRemote());
        };
        layout->addWidget(note);
        // Ends the card here: without a connection there are no figures or sources to show below
        // the note.
        return box;
    }

    const QColor red = lightRed();
    // Gives the spinner a row of fixed height; both blocks below use 60 pixels while their request
    // is running.
    auto spinnerBox = [box](int height) {
        auto* holder = new QWidget(box);
        holder->setFixedHeight(height);
        auto* row = new QHBoxLayout(holder);
        row->setContentsMargins(0, 0, 0, 0);
        auto* spinner = new Spinner(20, holder);
        spinner->setColor(accent());
        row->addWidget(spinner, 0, Qt::AlignCenter);
        return holder;
    };

    // Status block. Still connecting, nothing of the server is known yet.
    const bool connecting = _reach == ServerReach::connecting;
    // The branches are tested in order of what is known: no connection yet, a running request, a
    // failed one, no data, and only then the figures. The last branch dereferences _remoteStatus,
    // so the test for an empty one has to stay ahead of it.
    if (connecting) {
        auto* line = styledLabel(QStringLiteral("Connecting…"), theme::TextRole::BodyMedium, dim(), box);
        line->setObjectName(QStringLiteral("remoteConnecting"));
        layout->addWidget(line);
    } else if (_statusRequest == Request::running) {
        layout->addWidget(spinnerBox(60));
    } else if (_statusRequest == Request::failed) {
        layout->addWidget(
            styledLabel(QStringLiteral("Could not load remote status"), theme::TextRole::BodyMedium, red, box));
    } else if (!_remoteStatus) {
        // Seen when no request was made at all, for instance when _refreshRemoteOverview found the
        // handle not reached and returned early.
        layout->addWidget(
            styledLabel(QStringLiteral("Remote status unavailable"), theme::TextRole::BodyMedium, dim(), box));
    } else {
        const ServerStatus& status = *_remoteStatus;
        if (status.serverUrl) {
            auto* row = new QHBoxLayout;
            row->setSpacing(8);
            row->addWidget(iconLabel(QStringLiteral("link"), dim(), 16, box));
            auto* url = new QLabel(*status.serverUrl, box);
            url->setObjectName(QStringLiteral("remoteUrl"));
            url->setTextInteractionFlags(Qt::TextSelectableByMouse);
            monoFont(QColor::fromRgba(theme::kText), MonoFontOptions::ofSize(13)).applyTo(url);
            row->addWidget(url, 1);
            layout->addLayout(row);
        }
        auto* figures = new QHBoxLayout;
        figures->setSpacing(12);
        // Fixes the order of the three tiles; the loop below makes one tile from each pair of
        // number and caption.
        const std::pair<int, QString> items[] = {{status.frameCount, QStringLiteral("Frames")},
                                                 {status.sourceCount, QStringLiteral("Sources")},
                                                 {status.totalImageCount, QStringLiteral("Images")}};
        for (const auto& [number, label] : items) {
            auto* figure = new QFrame(box);
            figure->setObjectName(QStringLiteral("remoteFigure"));
            figure->setStyleSheet(QStringLiteral("#remoteFigure { background: %1; border-radius: 8px; }")
                                      .arg(theme::rgba(theme::kTileFill, 1.0)));
            auto* column = new QVBoxLayout(figure);
            column->setContentsMargins(12, 10, 12, 10);
            column->setSpacing(2);
            auto* value = styledLabel(QString::number(number), theme::TextRole::HeadlineSmall,
                                      QColor::fromRgba(theme::kText), figure, false);
            value->setObjectName(QStringLiteral("remoteFigureValue"));
            value->setAlignment(Qt::AlignCenter);
            auto* caption = styledLabel(label, theme::TextRole::LabelSmall, dim(), figure, false);
            caption->setAlignment(Qt::AlignCenter);
            column->addWidget(value);
            column->addWidget(caption);
            figures->addWidget(figure, 1);
        }
        layout->addLayout(figures);
        // The start time is optional in the status, like the URL above; without it the line is
        // left out and no placeholder appears.
        if (status.startedAt) {
            auto* since = styledLabel(QStringLiteral("Running since ") + runningSinceText(*status.startedAt),
                                      theme::TextRole::BodySmall, dim(), box);
            since->setObjectName(QStringLiteral("runningSince"));
            layout->addWidget(since);
        }
    }

    // Sources, once the server is reached.
    if (!connecting)
        layout->addWidget(styledLabel(QStringLiteral("Remote Sources"), theme::TextRole::TitleSmall,
                                      QColor::fromRgba(theme::kText), box));
    // Follows the same order as the status block but with its own request, so the sources can
    // appear while the status is still loading, or fail without hiding the figures.
    if (connecting) {
        // Nothing to say of them yet.
    } else if (_sourcesRequest == Request::running) {
        layout->addWidget(spinnerBox(60));
    } else if (_sourcesRequest == Request::failed) {
        layout->addWidget(
            styledLabel(QStringLiteral("Could not load remote sources"), theme::TextRole::BodyMedium, red, box));
    } else if (_remoteSources.isEmpty()) {
        layout->addWidget(
            styledLabel(QStringLiteral("No remote sources available yet"), theme::TextRole::BodyMedium, dim(), box));
    } else {
        auto* chips = new QWidget(box);
        auto* flow = new FlowLayout(chips, 8);
        flow->setContentsMargins(0, 0, 0, 0);
        for (const ImageSourceConfig& source : _remoteSources) {
            auto* chip = new QFrame(chips);
            chip->setObjectName(QStringLiteral("remoteSourceChip"));
            chip->setMinimumWidth(120);
            chip->setStyleSheet(QStringLiteral("#remoteSourceChip { background: %1; border-radius: 8px; }")
                                    .arg(theme::rgba(theme::kTileFill, 1.0)));
            auto* column = new QVBoxLayout(chip);
            column->setContentsMargins(12, 8, 12, 8);
            column->setSpacing(2);
            // A source without a name is shown by its id, so no chip appears without a title.
            column->addWidget(styledLabel(source.name.isEmpty() ? source.id : source.name, theme::TextRole::LabelLarge,
                                          QColor::fromRgba(theme::kText), chip, false));
            column->addWidget(styledLabel(source.type, theme::TextRole::LabelSmall, dim(), chip, false));
            flow->addWidget(chip);
        }
        layout->addWidget(chips);
    }

    auto* footer = new QHBoxLayout;
    footer->setSpacing(12);
    footer->addWidget(styledLabel(QStringLiteral("Your remote server is handling image delivery. Use Server Settings "
                                                 "to reconfigure the connection."),
                                  theme::TextRole::BodySmall, dim(), box),
                      1);
    auto* settings = new QPushButton(QStringLiteral("Settings"), box);
    settings->setObjectName(QStringLiteral("remoteSettings"));
    settings->setIcon(theme::icon(QStringLiteral("settings"), QColor::fromRgba(theme::kOnAccent)));
    settings->setCursor(Qt::PointingHandCursor);
    // The screen opens no settings itself; it only passes the click on as a signal for its owner
    // to act on.
    connect(settings, &QPushButton::clicked, this, &ServerControlScreen::serverSettingsRequested);
    footer->addWidget(settings, 0, Qt::AlignVCenter);
    layout->addLayout(footer);
    return box;
}

// Expects a list that is not empty, which _redraw ensures, and builds one card per frame in the
// order of that list.
QWidget* ServerControlScreen::_buildFramesSection(const QList<FrameConfig>& homeFrames)
{
    QFrame* box = card(_controls, QStringLiteral("homeFramesSection"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(20, 18, 20, 20);
    layout->setSpacing(10);
    auto* top = titleRow(QStringLiteral("devices"), QStringLiteral("Frames using this computer"), accent(), box);
    top->addStretch(1);
    auto* count = styledLabel(QString::number(homeFrames.size()), theme::TextRole::LabelLarge, dim(), box, false);
    count->setObjectName(QStringLiteral("homeFramesCount"));
    top->addWidget(count);
    layout->addLayout(top);
    // Expansion is decided by comparing ids. If the open frame is no longer among the home frames,
    // no card matches and all are drawn closed.
    for (const FrameConfig& frame : homeFrames)
        layout->addWidget(_buildFrameCard(frame, _expandedFrame && _expandedFrame->id == frame.id));
    return box;
}

// An empty text means that nothing waits. _redraw puts this text into the frames key and
// _buildFrameCard draws it, so the section is rebuilt just when the wording appears, changes or
// goes away.
QString ServerControlScreen::_waitingLine(const QString& frameId) const
{
    const RemoteFrameChanges* changes = _services.handle->waitingChanges();
    // The mode is tested first, so changes still kept for a remote server are not mentioned while
    // the local one is in use. The null test has to come before the call to waits.
    if (!isRemoteMode() || !changes || !changes->waits(frameId))
        return QString();
    return remote_library::waitingChanges(changes->refusal(frameId), _services.provider.reach(),
                                          _services.provider.connectionProblem())
        .text;
}

// The head is drawn in both states and carries the tap that opens or closes the card. The settings
// are created only for an open card, so closed cards cost no extra widgets.
QWidget* ServerControlScreen::_buildFrameCard(const FrameConfig& frame, bool expanded)
{
    auto* cardBox = new QFrame(_controls);
    cardBox->setObjectName(QStringLiteral("frameCard"));
    cardBox->setProperty("frameId", frame.id);
    // Darker than the chips inside it, so unselected chips still read as buttons.
    cardBox->setStyleSheet(QStringLiteral("#frameCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                               .arg(theme::rgba(theme::kWindowBackground, 1.0),
                                    expanded ? theme::rgba(theme::kAccent, 0.35) : theme::rgba(theme::kText, 0.06)));
    auto* layout = new QVBoxLayout(cardBox);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->setSpacing(0);

    auto* head = new TappableFrame(cardBox);
    head->setObjectName(QStringLiteral("frameCardHead"));
    head->setCursor(Qt::PointingHandCursor);
    head->setToolTip(expanded ? QStringLiteral("Hide settings") : QStringLiteral("Show settings"));
    // Copied for the tap handler, which runs long after this function: frame is a reference to an
    // entry in a list that _redraw holds only while drawing.
    const QString id = frame.id;
    head->onTap = [this, id] { _toggleFrame(id); };
    auto* headLayout = new QVBoxLayout(head);
    headLayout->setContentsMargins(10, 8, 10, 8);
    headLayout->setSpacing(8);

    auto* first = new QHBoxLayout;
    first->setSpacing(10);
    auto* dot = new QLabel(head);
    dot->setPixmap(theme::dot(10, frame.isOnline ? accent() : QColor(0x75, 0x75, 0x75), this));
    if (frame.isOnline) {
        // The glow is added only for a frame that is online. setGraphicsEffect hands the effect
        // over to the label, which deletes it with itself.
        auto* glow = new QGraphicsDropShadowEffect(dot);
        glow->setColor(accent());
        glow->setBlurRadius(10);
        glow->setOffset(0, 0);
        dot->setGraphicsEffect(glow);
    }
    first->addWidget(dot);
    auto* name =
        styledLabel(frame.displayName(), theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), head, false);
    name->setObjectName(QStringLiteral("frameName"));
    first->addWidget(name, 1);
    const QString seen = frameLastSeenText(frame, _services.clock.now());
    // Without a text to show, the label is left out, and the name takes the free width.
    if (!seen.isEmpty()) {
        auto* seenLabel =
            styledLabel(seen, theme::TextRole::LabelMedium, frame.isOnline ? accent() : dim(0.5), head, false);
        seenLabel->setObjectName(QStringLiteral("frameLastSeen"));
        first->addWidget(seenLabel);
    }
    first->addWidget(iconLabel(expanded ? QStringLiteral("keyboard_arrow_up") : QStringLiteral("keyboard_arrow_down"),
                               dim(), 20, head));
    headLayout->addLayout(first);

    auto* second = new QHBoxLayout;
    second->setSpacing(6);
    const bool landscape = frame.orientation == QLatin1String("landscape");
    second->addWidget(metaChip(landscape ? QStringLiteral("crop_landscape") : QStringLiteral("crop_portrait"),
                               orientationLabel(frame.orientation), accent(), head));
    auto* interval = metaChip(QStringLiteral("schedule"), frameIntervalText(frame), accent(), head);
    interval->setProperty("chipKind", QStringLiteral("interval"));
    second->addWidget(interval);
    // The battery chip appears only if batteryChip returns one, and a low battery turns icon, text
    // and tint orange together.
    if (const std::optional<BatteryChip> battery = batteryChip(frame)) {
        auto* chip =
            metaChip(battery->icon, battery->text, battery->low ? QColor::fromRgba(theme::kOrange) : accent(), head);
        chip->setProperty("chipKind", QStringLiteral("battery"));
        chip->setProperty("batteryIcon", battery->icon);
        chip->setProperty("low", battery->low);
        second->addWidget(chip);
    }
    second->addStretch(1);
    headLayout->addLayout(second);
    // Changes made while the remote server is away, kept until it answers.
    if (const QString waiting = _waitingLine(frame.id); !waiting.isEmpty()) {
        auto* line = new ElidedLabel(waiting, head);
        line->setObjectName(QStringLiteral("frameChangesWait"));
        line->setMaxLines(2);
        TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
        style.color = QColor::fromRgba(theme::kOrange);
        style.applyTo(line);
        headLayout->addWidget(line);
    }
    layout->addWidget(head);

    // Opening or closing does not happen in place: _toggleFrame changes the id at the head of the
    // key, and the whole section is built again.
    if (expanded) {
        auto* divider = new QFrame(cardBox);
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: %1;").arg(theme::rgba(theme::kText, 0.08)));
        layout->addWidget(divider);
        layout->addWidget(_buildFrameSettings(frame, cardBox));
    }
    return cardBox;
}

// The handlers hold a copy of the frame as it was drawn and use it to see whether a click changes
// anything. What they pass on is a small function for the setting in question, not that copy, so
// settings stored since the drawing are not overwritten. After a change _redraw replaces this
// whole box, and new handlers come with a new copy.
QWidget* ServerControlScreen::_buildFrameSettings(const FrameConfig& frame, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("frameSettings"));
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(14, 12, 14, 10);
    layout->setSpacing(12);

    // Captures by reference, which is fine because it is called only within this function. The
    // fixed caption width of 90 makes the controls of the rows start at the same edge.
    auto addRow = [&](const QString& label, QWidget* controls) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* caption = styledLabel(label, theme::TextRole::LabelMedium, dim(), box, false);
        caption->setFixedWidth(90);
        row->addWidget(caption, 0, Qt::AlignTop);
        row->addWidget(controls, 1);
        layout->addLayout(row);
    };
    auto chipRow = [&](QWidget* holder) {
        auto* flow = new FlowLayout(holder, 6);
        flow->setContentsMargins(0, 0, 0, 0);
        return flow;
    };

    // Orientation.
    auto* orientation = new QWidget(box);
    orientation->setObjectName(QStringLiteral("orientationChips"));
    FlowLayout* orientationFlow = chipRow(orientation);
    for (const QString& value : {QStringLiteral("portrait"), QStringLiteral("landscape")}) {
        auto* chip = choiceChip(orientationLabel(value), frame.orientation == value, orientation);
        // A click on the other orientation saves it and asks for the photo to be processed again,
        // which is the final true. A click on the current one has just been unchecked by Qt, so
        // setChecked puts the mark back; that call emits no clicked signal and does not lead here
        // again.
        connect(chip, &QPushButton::clicked, this, [this, frame, value, chip] {
            if (frame.orientation != value)
                _saveFrameSettings(
                    frame.id, [value](FrameConfig& f) { f.orientation = value; }, true);
            else
                chip->setChecked(true); // a selected chip stays selected
        });
        orientationFlow->addWidget(chip);
    }
    addRow(QStringLiteral("Orientation"), orientation);

    // Photo rotation.
    auto* intervals = new QWidget(box);
    intervals->setObjectName(QStringLiteral("intervalChips"));
    FlowLayout* intervalFlow = chipRow(intervals);
    for (const IntervalChoice& choice : intervalChoices()) {
        const int minutes = choice.minutes;
        // An interval that matches none of the offered choices leaves the whole row unchecked; a
        // click on one of the chips then stores that choice.
        auto* chip = choiceChip(QString::fromLatin1(choice.label), frame.refreshIntervalMinutes == minutes, intervals);
        connect(chip, &QPushButton::clicked, this, [this, frame, minutes, chip] {
            if (frame.refreshIntervalMinutes != minutes)
                _saveFrameSettings(frame.id, [minutes](FrameConfig& f) { f.refreshIntervalMinutes = minutes; });
            else
                chip->setChecked(true);
        });
        intervalFlow->addWidget(chip);
    }
    addRow(QStringLiteral("Photo rotation"), intervals);

    // Active hours.
    auto* hours = new QWidget(box);
    hours->setObjectName(QStringLiteral("activeHours"));
    auto* hoursRow = new QHBoxLayout(hours);
    hoursRow->setContentsMargins(0, 0, 0, 0);
    hoursRow->setSpacing(8);
    // The chip is marked while scheduling is off, that is, while the frame is active around the
    // clock.
    auto* allDay = choiceChip(QStringLiteral("24h"), !frame.schedulingEnabled, hours);
    allDay->setObjectName(QStringLiteral("allDayChip"));
    // Unlike the other chips this one works both ways, so there is no branch for a click on a
    // selected chip: each click toggles the record through withAllDayToggled.
    connect(allDay, &QPushButton::clicked, this,
            [this, frame] { _saveFrameSettings(frame.id, [](FrameConfig& f) { f = withAllDayToggled(f); }); });
    hoursRow->addWidget(allDay);
    // The hour boxes exist only while scheduling is on. Switching it changes the frame's JSON,
    // thus the key in _redraw, and the rebuilt card appears with or without them.
    if (frame.schedulingEnabled) {
        auto* start = hourDropdown(shownStartHour(frame), hours);
        start->setObjectName(QStringLiteral("startHour"));
        start->setToolTip(QStringLiteral("First active hour"));
        // activated reports a choice by the user and not the setCurrentIndex call in hourDropdown,
        // so building the box saves nothing. The hour is read before the save starts, since the
        // box itself is replaced by the redraw.
        connect(start, &QComboBox::activated, this, [this, frame, start](int index) {
            if (index >= 0)
                _saveFrameSettings(
                    frame.id, [hour = start->itemData(index).toInt()](FrameConfig& f) { f = withStartHour(f, hour); });
        });
        // Shown and stored end hour go through shownEndHour and withEndHour and not through the
        // raw field, so a change to one of these two functions has to be matched in the other.
        auto* end = hourDropdown(shownEndHour(frame), hours);
        end->setObjectName(QStringLiteral("endHour"));
        end->setToolTip(QStringLiteral("Last active hour"));
        connect(end, &QComboBox::activated, this, [this, frame, end](int index) {
            if (index >= 0)
                _saveFrameSettings(frame.id,
                                   [hour = end->itemData(index).toInt()](FrameConfig& f) { f = withEndHour(f, hour); });
        });
        hoursRow->addWidget(start);
        hoursRow->addWidget(styledLabel(QStringLiteral("to"), theme::TextRole::BodySmall, dim(), hours, false));
        hoursRow->addWidget(end);
    }
    hoursRow->addStretch(1);
    addRow(QStringLiteral("Active hours"), hours);

    // Colour.
    auto* colour = new QWidget(box);
    colour->setObjectName(QStringLiteral("colorChips"));
    FlowLayout* colourFlow = chipRow(colour);
    // The setting is a plain bool, so false gives the Color chip and true the one for black and
    // white, in that order.
    for (const bool blackAndWhite : {false, true}) {
        // "&&": a single "&" would mark a keyboard shortcut.
        auto* chip = choiceChip(blackAndWhite ? QStringLiteral("B&&W") : QStringLiteral("Color"),
                                frame.blackAndWhite == blackAndWhite, colour);
        // Like the orientation, the colour affects the prepared photo itself, so a change asks for
        // reprocessing too.
        connect(chip, &QPushButton::clicked, this, [this, frame, blackAndWhite, chip] {
            if (frame.blackAndWhite != blackAndWhite)
                _saveFrameSettings(
                    frame.id, [blackAndWhite](FrameConfig& f) { f.blackAndWhite = blackAndWhite; }, true);
            else
                chip->setChecked(true);
        });
        colourFlow->addWidget(chip);
    }
    addRow(QStringLiteral("Color"), colour);

    auto* removeRow = new QHBoxLayout;
    removeRow->addStretch(1);
    auto* remove = new QPushButton(QStringLiteral("Remove"), box);
    remove->setObjectName(QStringLiteral("removeFrame"));
    remove->setProperty("flat", true);
    remove->setIcon(theme::icon(QStringLiteral("delete"), lightRed()));
    remove->setStyleSheet(QStringLiteral("QPushButton { color: %1; }").arg(lightRed().name()));
    remove->setCursor(Qt::PointingHandCursor);
    remove->setToolTip(QStringLiteral("Remove this frame from Tavelo"));
    // Passes the captured copy on by value, so _removeFrame still has id and data after this
    // button has been deleted.
    connect(remove, &QPushButton::clicked, this, [this, frame] { _removeFrame(frame); });
    removeRow->addWidget(remove);
    layout->addLayout(removeRow);
    return box;
}

} // namespace tavelo
