/*
 * Shows one frame's firmware state and drives its update, re-flash, preview-build and reconnect
 * flows. Members hold the state, view() turns them into a description and refresh() paints it, so
 * a flow changes members first and then calls refresh() or setStatus(). Flows that touch the
 * dialog after a wait keep a QPointer to it and test that first. After an install on a standalone
 * frame, control moves to a loop that rejoins the frame's Wi-Fi and then to timed checks.
 * _reconnectRun numbers each such run, so late answers to an ended one are dropped.
 */
#include "tavelo_desktop/screens/firmware/firmware_dialog.h"

#include "tavelo_desktop/screens/firmware/firmware_look.h"
#include "tavelo_desktop/services/frames_link/frame_ap_client.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/toggle_switch.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/text_format.h"

#include <QCoroTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <exception>

namespace tavelo {

namespace {

namespace look = firmware_look;

void log(const QString& message) { logLine(QStringLiteral("FirmwareDialog"), message); }

QString errorOf(const std::exception& e) { return QString::fromUtf8(e.what()); }

QColor colour(QRgb rgb, qreal opacity = 1.0)
{
    QColor c = QColor::fromRgba(rgb);
    c.setAlphaF(opacity);
    return c;
}

// A row of an icon and a text.
QWidget* iconRow(const QString& iconName, const QString& text, const QColor& color, QWidget* parent,
                 QLabel** textOut = nullptr, QLabel** iconOut = nullptr)
{
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* icon = look::iconLabel(iconName, color, 16, row);
    auto* label = look::text(text, theme::TextRole::BodySmall, color, row);
    // The icon is as tall as the first line and the lines start at the top, so the
    // icon stays level with the first line however tall the text or the row grows.
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    icon->setFixedHeight(std::max(icon->height(), label->fontMetrics().height()));
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(label, 1);
    if (textOut)
        *textOut = label;
    if (iconOut)
        *iconOut = icon;
    return row;
}

// Both strings are taken by value: a coroutine keeps copies of its value parameters across a wait,
// while a reference could outlive the caller's string.
QCoro::Task<WifiConnectResult> joinWithWindows(QString ssid, QString password)
{
    QCoro::Task<WifiConnectResult> joining = WifiConnectService::connectToNetwork(ssid, password);
    co_return co_await std::move(joining);
}

} // namespace

// The route and the refusal are settled before buildUi() and refresh(), because refresh() reads
// them through view(). refreshVersions() comes last: as a QCoro task it starts running at once and
// repaints the loading state on widgets that must exist by then.
FirmwareDialog::FirmwareDialog(FirmwareCacheService& cache, FrameConfig frame, ConnectionContext connectionContext,
                               std::optional<QString> frameFirmwareVersion, Callbacks callbacks, Seams seams,
                               QWidget* parent)
    : QDialog(parent), _cache(cache), _frame(std::move(frame)), _frameFirmwareVersion(std::move(frameFirmwareVersion)),
      _callbacks(std::move(callbacks)), _seams(std::move(seams))
{
    // A caller can supply its own join. Filling in the default here lets attemptWifiReconnect()
    // call _seams.join without testing it.
    if (!_seams.join)
        _seams.join = joinWithWindows;
    // What the dialog offers is what the gate lets through to this frame.
    const FrameLink link = FrameGate::judge(_frame, connectionContext);
    _route = firmwareRouteFor(_frame.mode, connectionContext.mode, link.identity);
    // A refusal text is needed on this route only. The gate words it when there is one; otherwise
    // a general message with the frame's name stands in.
    if (_route == FirmwareRoute::refused) {
        _refusal = _seams.gate ? _seams.gate->refusal(_frame, link, FrameAct::firmware)
                               : unverifiedFrameMessage(_frame.displayName());
    }
    _enablePreviewBuilds = _frame.enablePreviewBuilds;

    setObjectName(QStringLiteral("firmwareDialog"));
    setWindowTitle(QStringLiteral("Firmware"));
    setModal(true);
    setFixedWidth(kWidth);
    _reachTimer.setInterval(_seams.timings.checkEveryMs);
    connect(&_reachTimer, &QTimer::timeout, this, &FirmwareDialog::checkFrameReachable);

    buildUi();
    refresh();
    refreshVersions();
}

// A dialog can be deleted without passing through done(), so the open flag and the timer are
// settled here as well.
FirmwareDialog::~FirmwareDialog()
{
    _open = false;
    _reachTimer.stop();
}

// Built anew from the members on each call, so refresh() and onPrimary() decide from the same
// state and nothing has to be kept in step. _status is not among the facts; refresh() reads it
// directly.
FirmwareDialogView FirmwareDialog::view() const
{
    FirmwareDialogFacts facts;
    facts.route = _route;
    facts.refusal = _refusal;
    facts.frameFirmwareVersion = _frameFirmwareVersion;
    facts.recordedDisplayModel = _frame.displayModelKey;
    facts.plan = _plan;
    facts.enablePreviewBuilds = _enablePreviewBuilds;
    facts.loading = _loading;
    facts.busy = _busy;
    facts.reconnecting = _reconnecting;
    facts.closing = _closing;
    facts.sentVersion = _sentVersion;
    return FirmwareDialogView::from(facts);
}

// Creates the widgets once and leaves texts empty where they depend on state. refresh() then
// fills, tints, shows and hides them, so a new widget that depends on state needs its lines there
// too.
void FirmwareDialog::buildUi()
{
    setStyleSheet(QStringLiteral("#firmwareDialog { background: %1; }").arg(theme::rgba(theme::kPanelSurface, 1.0)));
    const QColor white = colour(theme::kText);
    const QColor muted = colour(theme::kText, 0.6);
    const QColor accent = colour(theme::kAccent);
    const QColor orange = colour(theme::kOrange);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 16, 16, 20);
    root->setSpacing(14);

    // Title row.
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    titleRow->addWidget(look::iconLabel(QStringLiteral("memory"), accent, 22, this));
    titleRow->addWidget(look::text(QStringLiteral("Firmware"), theme::TextRole::TitleLarge, white, this), 1);
    _close = new QToolButton(this);
    _close->setObjectName(QStringLiteral("firmwareClose"));
    _close->setIcon(look::icon(QStringLiteral("close"), white));
    _close->setToolTip(QStringLiteral("Close"));
    _close->setAutoRaise(true);
    // reject() ends in done(), so this button stops the timer and the waits just as other ways of
    // closing do.
    connect(_close, &QToolButton::clicked, this, &QDialog::reject);
    titleRow->addWidget(_close);
    root->addLayout(titleRow);

    // Version and panel.
    auto* facts = look::card(QStringLiteral("firmwareFacts"), this);
    auto* factsLayout = new QVBoxLayout(facts);
    factsLayout->setContentsMargins(14, 12, 14, 12);
    factsLayout->setSpacing(8);
    // Adds one row and hands its value label back through the reference, which is how the members
    // get set. The object name is chosen by comparing the caption, so a change to "Your Version"
    // has to be made both here and in the call, or both labels end up with the same name.
    auto addFact = [&](const QString& name, QLabel*& value, bool mono) {
        auto* row = new QHBoxLayout;
        row->addWidget(look::text(name, theme::TextRole::BodyMedium, muted, facts), 1);
        value = new QLabel(facts);
        value->setObjectName(name == QLatin1String("Your Version") ? QStringLiteral("firmwareVersionValue")
                                                                   : QStringLiteral("firmwareDisplayValue"));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        if (mono)
            monoFont(white, {14.0, 600, {}, {}}, theme::textStyle(theme::TextRole::BodyMedium).font).applyTo(value);
        else
            theme::textStyle(theme::TextRole::TitleSmall).applyTo(value);
        row->addWidget(value);
        factsLayout->addLayout(row);
    };
    addFact(QStringLiteral("Your Version"), _versionValue, true);
    addFact(QStringLiteral("Display"), _displayValue, false);
    root->addWidget(facts);

    // The update line: one of four rows.
    auto* updateHolder = new QWidget(this);
    auto* updateLayout = new QVBoxLayout(updateHolder);
    updateLayout->setContentsMargins(0, 0, 0, 0);
    _checkingRow = new QWidget(updateHolder);
    {
        auto* l = new QHBoxLayout(_checkingRow);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        auto* spinner = new Spinner(14, _checkingRow);
        l->addWidget(spinner);
        l->addWidget(
            look::text(QStringLiteral("Checking for updates..."), theme::TextRole::BodySmall, muted, _checkingRow), 1);
    }
    _updateRow = new QWidget(updateHolder);
    {
        auto* l = new QHBoxLayout(_updateRow);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(8);
        _targetChip = look::chip({}, orange, _updateRow);
        _targetChip->setObjectName(QStringLiteral("firmwareTarget"));
        monoFont(orange, {13.0, 600, {}, {}}, _targetChip->font()).applyTo(_targetChip);
        _readyIcon = look::iconLabel(QStringLiteral("check_circle"), accent, 16, _updateRow);
        _readyText = look::text({}, theme::TextRole::BodySmall, accent, _updateRow);
        _readyText->setWordWrap(false);
        _previewTag = look::chip(QStringLiteral("PREVIEW"), colour(theme::kPurple), _updateRow);
        _previewTag->setObjectName(QStringLiteral("firmwarePreviewTag"));
        // Fixed sizes keep the chips, icon and text at their natural width; the stretch after them
        // takes up the rest of the row.
        for (QWidget* w : std::initializer_list<QWidget*>{_targetChip, _readyIcon, _readyText, _previewTag}) {
            w->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
            l->addWidget(w, 0, Qt::AlignVCenter);
        }
        l->addStretch(1);
    }
    _sizeUnknownRow = iconRow(QStringLiteral("warning"),
                              QStringLiteral("Your frame has not reported which size it is. Reconnect to check for "
                                             "updates."),
                              orange, updateHolder);
    _upToDateRow = iconRow(QStringLiteral("check_circle"), QStringLiteral("Up to date"), accent, updateHolder);
    _checkFailedRow = iconRow(QStringLiteral("error"), {}, colour(theme::kError), updateHolder, &_checkFailedText);
    _checkFailedText->setObjectName(QStringLiteral("firmwareCheckFailed"));
    // All the rows share one holder. The view has a single updateLine value, so refresh() shows at
    // most one of them and the hidden ones take no space.
    for (QWidget* row : {_checkingRow, _updateRow, _sizeUnknownRow, _upToDateRow, _checkFailedRow})
        updateLayout->addWidget(row);
    root->addWidget(updateHolder);

    // Preview builds.
    _previewBox = look::card(QStringLiteral("firmwarePreviewBox"), this);
    {
        auto* l = new QHBoxLayout(_previewBox);
        l->setContentsMargins(14, 10, 12, 10);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(look::text(QStringLiteral("Preview Builds"), theme::TextRole::TitleSmall, white, _previewBox));
        texts->addWidget(look::text(QStringLiteral("Experimental features before release"), theme::TextRole::BodySmall,
                                    muted, _previewBox));
        l->addLayout(texts, 1);
        _previewSwitch = new ToggleSwitch(_previewBox);
        _previewSwitch->setObjectName(QStringLiteral("firmwarePreviewSwitch"));
        _previewSwitch->setOnColor(colour(theme::kPurple));
        _previewSwitch->setToolTip(QStringLiteral("Take preview builds on this frame"));
        connect(_previewSwitch, &ToggleSwitch::clicked, this, [this](bool on) { togglePreviewBuilds(on); });
        l->addWidget(_previewSwitch);
    }
    root->addWidget(_previewBox);

    _downloadNote =
        iconRow(QStringLiteral("info"),
                QStringLiteral("Switch to Wi-Fi with internet to download, then reconnect to frame."), orange, this);
    root->addWidget(_downloadNote);

    // The label and the icon come back through the out pointers because refresh() changes both
    // with the mode.
    auto* modeRow = iconRow(QStringLiteral("wifi"), {}, muted, this, &_modeText, &_modeIcon);
    _modeText->setObjectName(QStringLiteral("firmwareModeLine"));
    root->addWidget(modeRow);

    _statusLabel = look::text({}, theme::TextRole::BodySmall, white, this);
    _statusLabel->setObjectName(QStringLiteral("firmwareStatus"));
    root->addWidget(_statusLabel);

    // Action area.
    _reconnectBox = look::card(QStringLiteral("firmwareReconnect"), this);
    look::tintCard(_reconnectBox, accent);
    {
        auto* l = new QHBoxLayout(_reconnectBox);
        l->setContentsMargins(14, 12, 14, 12);
        l->setSpacing(12);
        l->addWidget(new Spinner(20, _reconnectBox), 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        _reconnectStatus = look::text({}, theme::TextRole::BodyMedium, white, _reconnectBox);
        texts->addWidget(_reconnectStatus);
        texts->addWidget(look::text(QStringLiteral("Automatically reconnecting to frame Wi-Fi"),
                                    theme::TextRole::BodySmall, muted, _reconnectBox));
        l->addLayout(texts, 1);
    }
    root->addWidget(_reconnectBox);

    _primary = new BusyButton(QString(), this);
    _primary->setObjectName(QStringLiteral("firmwarePrimary"));
    _primary->setMinimumHeight(40);
    _primary->setDefault(true);
    connect(_primary, &QPushButton::clicked, this, &FirmwareDialog::onPrimary);
    root->addWidget(_primary);

    _nextWake = new QPushButton(QStringLiteral("Update on Next Wake"), this);
    _nextWake->setObjectName(QStringLiteral("firmwareNextWake"));
    _nextWake->setFlat(true);
    // Without auto-default this button does not take Enter over from the primary button when it
    // has the focus.
    _nextWake->setAutoDefault(false);
    _nextWake->setIcon(look::icon(QStringLiteral("schedule"), accent));
    connect(_nextWake, &QPushButton::clicked, this, &FirmwareDialog::onUpdateOnNextWake);
    root->addWidget(_nextWake);
}

// Paints the whole dialog from a single view() snapshot, so a flow can change several members and
// call this once. Texts in hidden rows are left as they were and are set again when their row is
// next shown.
void FirmwareDialog::refresh()
{
    const FirmwareDialogView v = view();
    const QColor accent = colour(theme::kAccent);
    const QColor orange = colour(theme::kOrange);
    const QColor purple = colour(theme::kPurple);

    _versionValue->setText(v.versionText);
    _displayValue->setText(v.displayText);

    _checkingRow->setVisible(v.updateLine == FirmwareDialogView::UpdateLine::checking);
    _updateRow->setVisible(v.updateLine == FirmwareDialogView::UpdateLine::update);
    _sizeUnknownRow->setVisible(v.updateLine == FirmwareDialogView::UpdateLine::sizeUnknown);
    _upToDateRow->setVisible(v.updateLine == FirmwareDialogView::UpdateLine::upToDate);
    _checkFailedRow->setVisible(v.updateLine == FirmwareDialogView::UpdateLine::checkFailed);
    if (v.updateLine == FirmwareDialogView::UpdateLine::checkFailed)
        _checkFailedText->setText(QStringLiteral("Couldn't check for updates: ") + v.checkError);
    if (v.updateLine == FirmwareDialogView::UpdateLine::update) {
        const QColor chipColour = v.targetIsPreview ? purple : orange;
        _targetChip->setText(QStringLiteral("v") + v.targetVersion);
        look::styleChip(_targetChip, chipColour);
        // A version sent to the frame counts as here even with no cached image, and sent wins over
        // cached in the text. Sent and cached reads "Sent to your frame", cached alone reads
        // "Ready", and neither reads "Needs download" in orange with the download icon.
        const bool here = v.targetCached || v.targetSent;
        _readyText->setText(v.targetSent     ? QStringLiteral("Sent to your frame")
                            : v.targetCached ? QStringLiteral("Ready")
                                             : QStringLiteral("Needs download"));
        const QColor readyColour = here ? accent : orange;
        TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
        style.color = readyColour;
        style.applyTo(_readyText);
        look::setIcon(_readyIcon, here ? QStringLiteral("check_circle") : QStringLiteral("download"), readyColour, 16);
        _previewTag->setVisible(v.targetIsPreview);
    }

    _previewBox->setVisible(v.showPreviewBox);
    // Taken from the member, so the switch shows the new choice as soon as togglePreviewBuilds()
    // stores it, before the save has finished.
    _previewSwitch->setChecked(_enablePreviewBuilds);
    _previewSwitch->setEnabled(v.previewSwitchEnabled);
    look::tintCard(_previewBox, _enablePreviewBuilds ? std::optional<QColor>(purple) : std::nullopt);

    _downloadNote->setVisible(v.showDownloadNote);

    switch (v.modeLine) {
    case FirmwareDialogView::ModeLine::direct: look::setIcon(_modeIcon, QStringLiteral("wifi"), accent, 16); break;
    case FirmwareDialogView::ModeLine::server: look::setIcon(_modeIcon, QStringLiteral("schedule"), orange, 16); break;
    case FirmwareDialogView::ModeLine::home:
        look::setIcon(_modeIcon, QStringLiteral("pan_tool"), colour(theme::kText, 0.6), 16);
        break;
    case FirmwareDialogView::ModeLine::refused: look::setIcon(_modeIcon, QStringLiteral("wifi_off"), orange, 16); break;
    }
    {
        TextStyle style = theme::textStyle(theme::TextRole::BodySmall);
        style.color =
            v.modeLine == FirmwareDialogView::ModeLine::server || v.modeLine == FirmwareDialogView::ModeLine::refused
                ? orange
            : v.modeLine == FirmwareDialogView::ModeLine::direct ? accent
                                                                 : colour(theme::kText, 0.6);
        style.applyTo(_modeText);
        _modeText->setText(v.modeText);
    }

    const bool reconnecting = v.actions == FirmwareDialogView::Actions::reconnecting;
    // While reconnecting the status shows inside the progress box.
    _statusLabel->setText(_status.value_or(QString()));
    _statusLabel->setVisible(_status.has_value() && !reconnecting);
    _reconnectBox->setVisible(reconnecting);
    _reconnectStatus->setText(_status.value_or(QStringLiteral("Reconnecting...")));

    _primary->setVisible(!reconnecting);
    _nextWake->setVisible(v.actions == FirmwareDialogView::Actions::connectAndUpdateNow);
    _nextWake->setEnabled(v.secondaryEnabled);
    // The button is hidden while reconnecting, so its busy state, label and enabled state are left
    // alone until the first refresh after endReconnection().
    if (!reconnecting) {
        // While busy a spinner stands in for the label.
        _primary->setBusy(v.primaryBusy);
        if (!v.primaryBusy) {
            // "&" marks a shortcut letter on a button; the label means it literally.
            _primary->setText(QString(v.primaryLabel).replace(QLatin1Char('&'), QStringLiteral("&&")));
            _primary->setIcon(v.primaryShowsWifi ? look::icon(QStringLiteral("wifi"), colour(theme::kOnAccent))
                                                 : QIcon());
        }
        _primary->setEnabled(v.primaryEnabled);
    }
    // Comes last because the rows shown or hidden and the texts set above change the height the
    // dialog needs.
    fitHeight();
}

void FirmwareDialog::fitHeight()
{
    // A notice that wraps onto more lines makes the window taller, and never
    // squeezes the version box above it. (The window's own size hint measures
    // the text unwrapped, wider than the window.)
    layout()->activate();
    const int height = layout()->totalHeightForWidth(kWidth);
    // totalHeightForWidth() gives -1 when nothing in the layout depends on the width, hence the
    // test for a positive height. setFixedHeight() sets both minimum and maximum, so both are
    // compared; skipping an unchanged height keeps event() from setting it again on every layout
    // request.
    if (height > 0 && (height != minimumHeight() || height != maximumHeight()))
        setFixedHeight(height);
}

bool FirmwareDialog::event(QEvent* event)
{
    const bool handled = QDialog::event(event);
    // A row that changed after the last refresh (its text or font settled) asks
    // for a new layout: the height follows it.
    if (event->type() == QEvent::LayoutRequest)
        fitHeight();
    return handled;
}

// The usual last step of a change: its refresh also paints whatever members the caller has just
// set, so they must be set before the call. Listeners get the signal once the dialog is repainted.
void FirmwareDialog::setStatus(const QString& text)
{
    _status = text;
    refresh();
    emit statusChanged(text);
}

// accept() and reject() both arrive here, which makes it the one place where closing is handled.
// The members change before QDialog::done(), so slots run by its signals already find the waits
// ended.
void FirmwareDialog::done(int result)
{
    // Closing ends every wait: late answers find the dialog closed.
    _open = false;
    _reachTimer.stop();
    ++_reconnectRun;
    QDialog::done(result);
}

// Takes the action from a fresh view() instead of the label last painted. The flows started here
// are coroutines whose tasks are dropped: QCoro runs them on without an awaiter, so an exception
// that escapes one reaches no caller.
void FirmwareDialog::onPrimary()
{
    switch (view().actions) {
    case FirmwareDialogView::Actions::updateNow: update(); break;
    case FirmwareDialogView::Actions::forceReflash: forceReflash(); break;
    // These three run the same connect callback. connectAndUpdateNow differs in that refresh()
    // also shows the next-wake button for it.
    case FirmwareDialogView::Actions::connectToUpdate:
    case FirmwareDialogView::Actions::connectAndUpdateNow:
    case FirmwareDialogView::Actions::connect: runConnect(); break;
    case FirmwareDialogView::Actions::retry: refreshVersions(); break;
    case FirmwareDialogView::Actions::reconnecting: break;
    }
}

void FirmwareDialog::onUpdateOnNextWake()
{
    // The notice goes on the parent window because the dialog is off the screen by then. A dialog
    // without a parent closes with no notice.
    QWidget* window = parentWidget();
    reject();
    if (window) {
        WindowNotice::show(window, Notice::success(QStringLiteral("Frame will update on next scheduled wake"),
                                                   _seams.timings.noticeMs));
    }
}

// Opens the shared cache, asks the gate for a client when the link is direct, and plans from the
// two. The client may stay null; planFrameFirmware() is told so by its second argument and is
// given the recorded model and version in either case.
QCoro::Task<> FirmwareDialog::refreshVersions()
{
    // The dialog can be deleted while this coroutine is suspended. self is null from then on, so
    // it is tested after each wait and ahead of isOpen(), which must not be called on a deleted
    // object.
    QPointer<FirmwareDialog> self(this);
    _loading = true;
    refresh();
    try {
        QCoro::Task<SharedFirmwareCache*> opening = _cache.shared();
        SharedFirmwareCache* cache = co_await std::move(opening);
        if (!self)
            co_return;
        // The frame is asked only when the gate says, now, that it is this one.
        std::shared_ptr<FrameApClient> frame;
        if (isDirect() && _seams.gate) {
            QCoro::Task<FramePass> opening =
                _seams.gate->open(_frame, FrameAct::firmware, QStringLiteral("Firmware question"));
            const FramePass pass = co_await std::move(opening);
            if (!self)
                co_return;
            frame = pass.client;
        }
        auto installer = std::make_shared<FirmwareInstallService>(frame);
        QCoro::Task<FirmwarePlan> planning =
            installer->planFrameFirmware(cache, frame != nullptr, _frame.displayModelKey, _frameFirmwareVersion);
        const FirmwarePlan plan = co_await std::move(planning);
        if (!self)
            co_return;
        _plan = plan;
    } catch (const std::exception& e) {
        if (!self)
            co_return;
        // The previous plan stays.
        log(QStringLiteral("Error refreshing versions: ") + errorOf(e));
    }
    // Success and a caught error both lead here, so a failed check does not leave the dialog in
    // its loading state.
    if (!self || !isOpen())
        co_return;
    _loading = false;
    refresh();
}

QCoro::Task<> FirmwareDialog::update()
{
    QPointer<FirmwareDialog> self(this);
    if (_busy || !_callbacks.onUpdate)
        co_return;
    // Copied before the wait: the plan or the preview choice may change while the callback runs,
    // and the version recorded as sent has to be the one on offer at the start.
    const FirmwareRoute route = _route;
    const std::optional<FirmwareVersion> offer = _plan ? _plan->offer(_enablePreviewBuilds) : std::nullopt;
    // Raised before setStatus() so that its repaint already shows the busy state. It also turns
    // away a second update() or forceReflash(). Each path below that finds the dialog still open
    // lowers it again before setting the next status.
    _busy = true;
    setStatus(route == FirmwareRoute::direct    ? QStringLiteral("Uploading firmware...")
              : route == FirmwareRoute::checkIn ? QStringLiteral("Queued for next check-in")
                                                : QStringLiteral("Queuing update..."));
    // The callbacks are copied into this frame: the dialog may close while they run.
    auto onUpdate = _callbacks.onUpdate;
    FirmwareUpdateOutcome outcome = FirmwareUpdateOutcome::failed;
    try {
        QCoro::Task<FirmwareUpdateOutcome> updating = onUpdate();
        outcome = co_await std::move(updating);
    } catch (const std::exception& e) {
        if (!self || !isOpen())
            co_return;
        _busy = false;
        setStatus(QStringLiteral("Error: ") + errorOf(e));
        co_return;
    }
    if (!self || !isOpen())
        co_return;
    _busy = false;
    // Only an installed outcome with a known offer records a sent version. Queued and failed pass
    // nullopt, which leaves an earlier sent version in place but still rereads the cached images.
    afterInstallAttempt(outcome == FirmwareUpdateOutcome::installed && offer ? std::optional<QString>(offer->version)
                                                                             : std::nullopt);
    switch (outcome) {
    case FirmwareUpdateOutcome::failed: setStatus(QStringLiteral("Update failed")); break;
    // Only what reached the frame is called complete: a queued update says it waits.
    case FirmwareUpdateOutcome::queued:
        setStatus(route == FirmwareRoute::onDemand ? QStringLiteral("Update queued - connect frame to apply")
                                                   : QStringLiteral("Will update on next wake"));
        break;
    case FirmwareUpdateOutcome::installed:
        // On a standalone frame afterInstall() replaces this text at once with the reboot message.
        // In other modes it stays up until the dialog closes itself.
        setStatus(QStringLiteral("Update complete! Frame rebooting..."));
        afterInstall();
        break;
    }
}

// Installs the offered version on request, after a series of stops: no plan or recorded model,
// nothing to offer, a downgrade the plan refuses, then the user's answers. The stops before the
// questions leave a status that says why; declining a question changes nothing.
QCoro::Task<> FirmwareDialog::forceReflash()
{
    QPointer<FirmwareDialog> self(this);
    if (_busy || !_callbacks.onForceReflash)
        co_return;
    const bool pref = _enablePreviewBuilds;
    const std::optional<FirmwareVersion> offer = _plan ? _plan->offer(pref) : std::nullopt;
    const std::optional<QString> line = _plan ? _plan->forceReflashLine(pref) : std::nullopt;
    if (!_plan || !offer || !line) {
        // A missing plan gets the same text as a missing model. With both present, a missing offer
        // or a missing line gives the noUpdate text.
        setStatus(!_plan || !_plan->recordedDisplayModel ? firmware_texts::noModel : firmware_texts::noUpdate);
        co_return;
    }
    if (const auto refusal = _plan->downgradeRefusal(pref)) {
        setStatus(*refusal);
        co_return;
    }
    // Worked out before the questions, like the offer and the line, so both questions and the
    // callback speak of the same comparison even if the plan is refreshed while the user decides.
    const bool older = _plan->relation(pref) == FirmwareRelation::older;
    const QString frameVersion = _plan->recordedFrameVersion.value_or(QString());

    QCoro::Task<bool> asking =
        ConfirmDialog::ask(this, QStringLiteral("Force Re-Flash"), *line, QStringLiteral("Install ") + offer->version);
    if (!co_await std::move(asking))
        co_return;
    if (!self || !isOpen())
        co_return;
    // Going back a version takes a second yes. With 1.4.0 on offer and 1.5.0 recorded on the
    // frame, the first question offers "Install 1.4.0" and this one says that 1.4.0 is older than
    // the 1.5.0 on the frame.
    if (older) {
        QCoro::Task<bool> askingAgain = ConfirmDialog::ask(
            this, QStringLiteral("Install an Older Version?"),
            QStringLiteral("%1 is older than the %2 on your frame. Your frame will go back to the older version.")
                .arg(offer->version, frameVersion),
            QStringLiteral("Install Older Version"));
        const bool yes = co_await std::move(askingAgain);
        if (!yes || !self || !isOpen())
            co_return;
    }

    // Busy starts only after the questions, so a declined one has nothing to undo.
    _busy = true;
    setStatus(QStringLiteral("Installing ") + offer->version + QStringLiteral("..."));
    auto onForceReflash = _callbacks.onForceReflash;
    bool ok = false;
    try {
        // The callback is told whether this is a step back. The value can be true here only after
        // the second question was accepted.
        QCoro::Task<bool> installing = onForceReflash(older);
        ok = co_await std::move(installing);
    } catch (const std::exception& e) {
        if (!self || !isOpen())
            co_return;
        _busy = false;
        setStatus(QStringLiteral("Error: ") + errorOf(e));
        co_return;
    }
    if (!self || !isOpen())
        co_return;
    _busy = false;
    afterInstallAttempt(ok ? std::optional<QString>(offer->version) : std::nullopt);
    setStatus(ok ? QStringLiteral("Installed. Your frame is restarting...") : QStringLiteral("Nothing was installed."));
    // Only a direct install leads on to the reconnect or the timed close. Otherwise the dialog
    // stays open with the status above.
    if (ok && isDirect())
        afterInstall();
}

// Nothing after the wait touches the dialog, so no QPointer is needed; keep it that way or add
// one. The callback is copied because the dialog, and the member with it, may be gone before it
// finishes. A failure is only logged.
QCoro::Task<> FirmwareDialog::runConnect()
{
    auto onConnect = _callbacks.onConnect;
    if (!onConnect)
        co_return;
    try {
        QCoro::Task<void> connecting = onConnect();
        co_await std::move(connecting);
    } catch (const std::exception& e) {
        log(QStringLiteral("Connect failed: ") + errorOf(e));
    }
}

// Applies the choice on screen first, then saves it, then sees to the image for the version now on
// offer: switch to a cached one, download it, or ask for another network. A failed save is logged
// and the rest still runs, with the switch left at the new value.
QCoro::Task<> FirmwareDialog::togglePreviewBuilds(bool value)
{
    QPointer<FirmwareDialog> self(this);
    _enablePreviewBuilds = value;
    refresh();
    FrameConfigChanges changes;
    changes.enablePreviewBuilds = value;
    // The dialog's own copy of the frame takes the change as well, so later calls that pass
    // _frame, and the callback just below, carry the new setting.
    _frame = _frame.copyWith(changes);
    if (auto onFrameUpdated = _callbacks.onFrameUpdated) {
        try {
            QCoro::Task<void> saving = onFrameUpdated(_frame);
            co_await std::move(saving);
        } catch (const std::exception& e) {
            if (!self)
                co_return;
            log(QStringLiteral("Saving the preview setting failed: ") + errorOf(e));
        }
    }
    // The save may have outlived the dialog. Without a plan or a recorded model there is no way to
    // tell which image to fetch, so the toggle ends with the setting alone.
    if (!self || !isOpen() || !_plan || !_plan->recordedDisplayModel)
        co_return;
    const std::optional<FirmwareVersion> offer = _plan->offer(value);
    if (!offer)
        co_return;
    // The model and the offer are copies, so they stay the same through the download even if
    // refreshVersions() replaces the plan.
    const QString model = *_plan->recordedDisplayModel;
    // An image already in the cache needs no network, so this case comes before the test of the
    // link and works on a direct one too.
    if (_plan->offerCached(value)) {
        _cache.switchToVersion(offer->version, model);
        setStatus(QStringLiteral("Switched to v") + offer->version);
    } else if (!isDirect()) {
        setStatus(QStringLiteral("Downloading v") + offer->version + QStringLiteral("..."));
        log(QStringLiteral("Downloading v") + offer->version + QStringLiteral(" for ") + model);
        QCoro::Task<bool> downloading = _cache.downloadVersion(*offer, model);
        const bool ok = co_await std::move(downloading);
        if (!self || !isOpen())
            co_return;
        if (ok) {
            setStatus(QStringLiteral("v") + offer->version + QStringLiteral(" ready"));
            // Planning again lets the plan take in the new download. The "ready" status set just
            // above stays, since refreshVersions() does not touch _status.
            QCoro::Task<> replanning = refreshVersions();
            co_await std::move(replanning);
        } else {
            setStatus(QStringLiteral("Failed to download (check internet)"));
        }
    } else {
        // On a direct link no download is tried; the user is told to change networks first.
        setStatus(QStringLiteral("Switch to home Wi-Fi to download this version"));
    }
}

// Updates what is known after an attempt, whatever its outcome. nullopt keeps the earlier sent
// version. Nothing is painted here: callers follow with setStatus(), which shows both changes in
// one repaint.
void FirmwareDialog::afterInstallAttempt(std::optional<QString> sentVersion)
{
    if (sentVersion)
        _sentVersion = std::move(sentVersion);
    if (_plan) {
        if (const SharedFirmwareCache* cache = _cache.cacheIfCreated())
            _plan->readCachedImages(*cache);
    }
}

// In standalone mode the dialog waits for the frame to come back on its own Wi-Fi before it
// closes. In other modes there is no such wait, and it closes after a short delay.
void FirmwareDialog::afterInstall()
{
    if (_frame.mode == FrameMode::standalone)
        startReconnectionPolling();
    else
        closeWithTrueLater();
}

void FirmwareDialog::closeWithTrueLater()
{
    // One close, however many answers said the frame is back.
    if (_closing)
        return;
    _closing = true;
    refresh();
    // The dialog's own timer: it goes with the dialog, however the run ends.
    QTimer::singleShot(_seams.timings.closeDelayMs, this, [this] {
        // The user may have closed the dialog during the delay; without this test it would be
        // finished a second time, now as accepted.
        if (isOpen())
            accept();
    });
}

// Resets the counters and gives the frame time to reboot before the first join. _reconnecting is
// set before setStatus(), so that call's repaint already shows the progress box.
void FirmwareDialog::startReconnectionPolling()
{
    _reachTimer.stop();
    // Taking a new number ends any run still waiting. If run 1 has its timer pending and this is
    // called again, the number becomes 2, and the first timer finds 1 != 2 and does nothing.
    const quint64 run = ++_reconnectRun;
    _reconnecting = true;
    _attempts = 0;
    _lastCheckShown = 0;
    setStatus(QStringLiteral("Frame is rebooting..."));
    QTimer::singleShot(_seams.timings.rebootWaitMs, this, [this, run] {
        if (isOpen() && run == _reconnectRun)
            attemptWifiReconnect(run);
    });
}

// Tries to join the frame's Wi-Fi until it succeeds, throws, runs out of tries or the run is
// ended. A join that reports failure is tried again; one that throws ends the reconnection at
// once. Success hands over to the reach timer.
QCoro::Task<> FirmwareDialog::attemptWifiReconnect(quint64 run)
{
    QPointer<FirmwareDialog> self(this);
    // Copied into the coroutine, so the function object lasts through a wait even if the dialog
    // does not.
    auto join = _seams.join;
    const std::optional<QString> ssid = _frame.apSSID;
    while (self && isOpen() && run == _reconnectRun) {
        if (!ssid || ssid->isEmpty()) {
            endReconnection(QStringLiteral("No Wi-Fi details saved. Connect manually."));
            co_return;
        }
        setStatus(QStringLiteral("Connecting to ") + *ssid + QStringLiteral("..."));
        WifiConnectResult joined;
        try {
            // The password goes to the join and nowhere else.
            QCoro::Task<WifiConnectResult> joining = join(*ssid, _frame.apPassword.value_or(QString()));
            joined = co_await std::move(joining);
        } catch (const std::exception& e) {
            if (!self || !isOpen() || run != _reconnectRun)
                co_return;
            endReconnection(QStringLiteral("Connection error: ") + errorOf(e));
            co_return;
        }
        if (!self || !isOpen() || run != _reconnectRun)
            co_return;
        if (joined.success) {
            setStatus(QStringLiteral("Connected! Verifying frame..."));
            // _attempts has counted joins so far and counts reachability checks from here on, so
            // it must start again from zero or the failed joins would use up part of the check
            // limit.
            _attempts = 0;
            _lastCheckShown = 0;
            _reachTimer.start(_seams.timings.checkEveryMs);
            // The timer first fires after a full interval, so the first check is made directly.
            checkFrameReachable();
            co_return;
        }
        ++_attempts;
        // The limit counts tries, the first included. If kMaxJoins were 3, the first two failures
        // would show 1/3 and 2/3, and the third would end the run with no further pause.
        if (_attempts >= kMaxJoins) {
            log(QStringLiteral("Could not rejoin ") + *ssid + QStringLiteral(": ") + joined.message);
            endReconnection(firmwareRejoinFailureText(*ssid, joined.message));
            co_return;
        }
        setStatus(QStringLiteral("Frame not ready, retrying... (%1/%2)").arg(_attempts).arg(kMaxJoins));
        // The dialog can close or a new run can start during this pause; the loop condition tests
        // for both before the next join.
        QCoro::Task<> pause = QCoro::sleepFor(std::chrono::milliseconds(_seams.timings.joinRetryMs));
        co_await std::move(pause);
    }
}

// Called by the timer and once directly after a join. It does not wait for the previous check to
// answer, so each check carries its own number and the run it belongs to.
void FirmwareDialog::checkFrameReachable()
{
    if (!isOpen() || !_reconnecting)
        return;
    ++_attempts;
    // Exactly kMaxChecks questions are sent. The give-up comes one call later, which leaves the
    // last question a further interval to be answered.
    if (_attempts > kMaxChecks) {
        endReconnection(QStringLiteral("Connected to Wi-Fi but frame not responding. Try again."));
        return;
    }
    askFrame(_attempts, _reconnectRun);
}

QCoro::Task<> FirmwareDialog::askFrame(int number, quint64 run)
{
    QPointer<FirmwareDialog> self(this);
    // Without a gate no check can succeed; the attempts then run out and checkFrameReachable()
    // gives up.
    if (!_seams.gate)
        co_return;
    FrameGate& gate = *_seams.gate;
    // Read into a local before the wait, together with the gate, so the call is set up while the
    // dialog certainly exists.
    const int timeoutMs = _seams.timings.checkTimeoutMs;
    ++_checksInFlight;
    // Back is this frame answering, not any frame.
    QCoro::Task<FrameLink> asking = gate.confirm(_frame, timeoutMs);
    const FrameLink link = co_await std::move(asking);
    // The counter belongs to the dialog, so it is lowered only while the dialog exists, yet before
    // the test below, because an answer that comes too late still ends its check.
    if (self)
        --_checksInFlight;
    // Checks overlap when the frame is slow: an answer after the reconnection
    // ended (success, giving up, closing) changes nothing.
    if (!self || !isOpen() || run != _reconnectRun || !_reconnecting)
        co_return;
    // Only a definite mismatch is turned down; an answer with any other identity counts as the
    // frame being back. After a mismatch the timer keeps asking until the check limit.
    if (link.answered && link.identity != ApIdentity::mismatch) {
        endReconnection(QStringLiteral("Reconnected! Update complete."));
        closeWithTrueLater();
        co_return;
    }
    // A later check's count never gives way to an earlier one's.
    if (link.status == 0 && number > _lastCheckShown) {
        _lastCheckShown = number;
        // The seconds are the check number doubled, not a measured time: check 3 shows as 6s. If
        // check 4 has already been shown, a late answer to check 3 leaves its 8s in place.
        setStatus(QStringLiteral("Verifying frame... %1s").arg(number * 2));
    }
}

// The one exit from a reconnection that leaves the dialog open, for success and failure alike. The
// new run number makes answers still on their way count as stale. setStatus() comes last, so its
// repaint hides the progress box and brings the primary button back.
void FirmwareDialog::endReconnection(const QString& status)
{
    _reachTimer.stop();
    ++_reconnectRun;
    _reconnecting = false;
    setStatus(status);
}

} // namespace tavelo
