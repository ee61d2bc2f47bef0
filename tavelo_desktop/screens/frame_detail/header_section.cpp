/*
 * Draws the top of a frame's page and keeps it in step with the controller. Any news, be it a
 * controller change, a firmware version or the loaded release list, ends in refresh(), which
 * computes one FrameStatusView and sets the name, facts, chips and link from it. Renaming swaps
 * the name for an editor under the _editing flag and saves through the controller. The firmware
 * dialog is opened from here, and connecting from it closes the dialog, waits, and opens it again.
 * Work that suspends holds the header by QPointer, since the page may go meanwhile.
 */
#include "tavelo_desktop/screens/frame_detail/header_section.h"

#include "tavelo_desktop/logic/frame_detail_rules.h"
#include "tavelo_desktop/screens/frame_detail/frame_detail_controller.h"
#include "tavelo_desktop/server/server_transfer_service.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/text_format.h"

#include <QCoro/QCoroTimer>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>

namespace tavelo {

namespace {

constexpr qreal kFactsSize = 13.5;
const QColor kGrey(158, 158, 158);
const QColor kLinkBlue(0x90, 0xCA, 0xF9);

QColor whiteAt(qreal opacity)
{
    QColor c(Qt::white);
    c.setAlphaF(opacity);
    return c;
}

QColor orangeAt(qreal opacity)
{
    QColor c = QColor::fromRgba(theme::kOrange);
    c.setAlphaF(opacity);
    return c;
}

// A small outlined pill with an icon and a label in one colour.
QPushButton* makeChip(const QString& icon, const QString& text, const QColor& color, bool tappable, QWidget* parent)
{
    auto* chip = new QPushButton(theme::icon(icon, color), text, parent);
    chip->setIconSize(QSize(14, 14));
    chip->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid %1;"
                                       " border-radius: 11px; padding: 2px 10px; font-size: 12px; }"
                                       "QPushButton:hover { background: %2; }")
                            .arg(color.name(QColor::HexArgb), whiteAt(tappable ? 0.06 : 0.0).name(QColor::HexArgb)));
    chip->setFixedHeight(24);
    if (tappable) {
        chip->setCursor(Qt::PointingHandCursor);
    } else {
        // A chip that only informs is still a QPushButton, so it is taken out of the tab order and
        // lets the mouse through to what lies beneath.
        chip->setFocusPolicy(Qt::NoFocus);
        chip->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    return chip;
}

// Runs the connect guide and, if it joined, brings the firmware dialog back after a delay. The
// arguments are taken by value because the callback that starts this goes away with the dialog it
// closes. Without an onConnect action joined stays false and nothing reopens.
QCoro::Task<> connectThenReopen(QPointer<FrameDetailHeader> header, std::function<QCoro::Task<bool>()> onConnect,
                                int reopenDelayMs)
{
    bool joined = false;
    if (onConnect) {
        QCoro::Task<bool> connecting = onConnect();
        joined = co_await std::move(connecting);
    }
    if (!joined || !header || !header->isVisible())
        co_return;
    co_await QCoro::sleepFor(std::chrono::milliseconds(reopenDelayMs));
    // Asked again because the header may have been deleted or hidden during the wait.
    if (header && header->isVisible())
        co_await header->_showFirmwareDialog();
}

} // namespace

// --- StatusFactsLine -----------------------------------------------------------

StatusFactsLine::StatusFactsLine(QWidget* parent) : QWidget(parent)
{
    // As wide as its text, narrower (elided) only when the row has no room.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
}

void StatusFactsLine::setRuns(QList<Run> runs)
{
    _runs = std::move(runs);
    // The tooltip holds the full text, since paintEvent may cut the line short.
    setToolTip(text());
    // The size hint depends on the runs, so the layout has to ask again. update() is still needed
    // for new text that happens to take the same space.
    updateGeometry();
    update();
}

QString StatusFactsLine::text() const
{
    QString all;
    for (const Run& run : _runs)
        all += run.text;
    return all;
}

QFont StatusFactsLine::fontFor(const Run& run) const
{
    QFont f = font();
    f.setPixelSize(qRound(kFactsSize)); // pixel sizes are whole; point size keeps the half
    // Setting the point size replaces the pixel size above. At 96 dpi this is 13.5 * 72 / 96 =
    // 10.125 points, which is 13.5 pixels.
    f.setPointSizeF(kFactsSize * 72.0 / logicalDpiY());
    f.setWeight(static_cast<QFont::Weight>(run.weight));
    return f;
}

QSize StatusFactsLine::sizeHint() const
{
    int width = 0;
    int height = 0;
    // Each run is measured in its own font, as a bold run is wider than a normal one of the same
    // text. paintEvent measures the same way; if the two differed, the line would be cut although
    // it fits.
    for (const Run& run : _runs) {
        const QFontMetrics metrics(fontFor(run));
        width += metrics.horizontalAdvance(run.text);
        height = std::max(height, metrics.height());
    }
    // At least 18 high, so the row does not collapse while there are no runs.
    return {width, std::max(height, 18)};
}

// Down to 40 wide the layout may squeeze the line, which is then elided instead of forcing the
// window wider.
QSize StatusFactsLine::minimumSizeHint() const { return {40, sizeHint().height()}; }

void StatusFactsLine::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    int x = 0;
    const int available = width();
    for (const Run& run : _runs) {
        const QFont f = fontFor(run);
        const QFontMetrics metrics(f);
        const int advance = metrics.horizontalAdvance(run.text);
        QString shown = run.text;
        bool cut = false;
        // The first run that does not fit is elided into the space left and ends the line. With
        // 200 available, x at 150 and a run of 80, it gets 50 and the runs after it are not drawn.
        if (x + advance > available) {
            shown = metrics.elidedText(run.text, Qt::ElideRight, std::max(0, available - x));
            cut = true;
        }
        painter.setFont(f);
        painter.setPen(run.color);
        // Centres ascent and descent together in the height: with height 18, ascent 13 and descent
        // 4 the baseline is 27 / 2 = 13.
        const int baseline = (height() + metrics.ascent() - metrics.descent()) / 2;
        painter.drawText(x, baseline, shown);
        x += metrics.horizontalAdvance(shown);
        if (cut)
            break;
    }
}

// --- FrameDetailHeader ---------------------------------------------------------

FrameDetailHeader::FrameDetailHeader(FrameDetailController& controller, FirmwareCacheService& firmwareCache,
                                     ServerTransferService& serverTransferService, const Clock& clock, Actions actions,
                                     FirmwareDialogSeams firmwareDialogSeams, int reopenDelayMs, QWidget* parent)
    : QWidget(parent), _controller(controller), _firmwareCache(firmwareCache),
      _serverTransferService(serverTransferService), _clock(clock), _actions(std::move(actions)),
      _dialogSeams(std::move(firmwareDialogSeams)), _reopenDelayMs(reopenDelayMs)
{
    setObjectName(QStringLiteral("frameDetailHeader"));

    // Name row: the name (or its editor) and the edit icon, the chips at the right end.
    _nameTile = new TappableFrame(this);
    _nameTile->setObjectName(QStringLiteral("frameName"));
    _nameTile->setCursor(Qt::PointingHandCursor);
    _nameTile->setToolTip(QStringLiteral("Rename this frame"));
    // The tile and the edit button inside it both lead to startEditing, which ignores a call while
    // editing is already on.
    _nameTile->onTap = [this] { startEditing(); };
    // A long name is cut with an ellipsis where the window is narrow; its tooltip has it whole.
    _nameLabel = new ElidedLabel(QString(), _nameTile);
    _nameLabel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    TextStyle nameStyle = theme::textStyle(theme::TextRole::HeadlineMedium);
    nameStyle.font.setWeight(QFont::Light);
    nameStyle.color = QColor::fromRgba(theme::kText);
    nameStyle.applyTo(_nameLabel);
    _editButton = new QToolButton(_nameTile);
    _editButton->setIcon(theme::icon(QStringLiteral("edit"), whiteAt(0.5)));
    _editButton->setIconSize(QSize(18, 18));
    _editButton->setAutoRaise(true);
    _editButton->setCursor(Qt::PointingHandCursor);
    _editButton->setToolTip(QStringLiteral("Rename this frame"));
    connect(_editButton, &QToolButton::clicked, this, [this] { startEditing(); });
    auto* nameLayout = new QHBoxLayout(_nameTile);
    nameLayout->setContentsMargins(0, 0, 0, 0);
    nameLayout->setSpacing(6);
    nameLayout->addWidget(_nameLabel);
    nameLayout->addWidget(_editButton);

    _nameController = new QLineEdit(this);
    _nameController->setObjectName(QStringLiteral("frameNameEditor"));
    _nameController->setText(controller.frame().name);
    _nameController->setFixedWidth(320);
    _nameController->setPlaceholderText(QStringLiteral("Frame name"));
    _nameController->setStyleSheet(QStringLiteral("QLineEdit { border: 1px solid %1; border-radius: 6px;"
                                                  " padding: 4px 8px; font-size: 20px; background: %2; }")
                                       .arg(theme::rgba(theme::kAccent, 1.0), theme::rgba(theme::kTileFill, 1.0)));
    // The editor sits in the same row as the name tile, and refresh() shows one or the other by
    // _editing.
    _nameController->hide();
    connect(_nameController, &QLineEdit::returnPressed, this, [this] { _saveName(); });
    // Return has a signal of its own on a line edit but Escape has none, so Escape is caught in
    // eventFilter.
    _nameController->installEventFilter(this);

    _chargeChip = makeChip(QStringLiteral("battery_alert"), QStringLiteral("Charge soon"),
                           QColor::fromRgba(theme::kOrange), false, this);
    _chargeChip->setObjectName(QStringLiteral("chargeChip"));
    _updateChip = makeChip(QStringLiteral("upload"), QStringLiteral("Update available"),
                           QColor::fromRgba(theme::kAccent), true, this);
    _updateChip->setObjectName(QStringLiteral("updateChip"));
    _updateChip->setToolTip(QStringLiteral("Open the firmware window"));
    connect(_updateChip, &QPushButton::clicked, this, [this] { _showFirmwareDialog(); });

    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(8);
    nameRow->addWidget(_nameTile);
    nameRow->addWidget(_nameController);
    nameRow->addStretch(1);
    nameRow->addWidget(_chargeChip);
    nameRow->addWidget(_updateChip);

    // Status row: the facts, then the troubleshooting link 12 to their right.
    _facts = new StatusFactsLine(this);
    _facts->setObjectName(QStringLiteral("statusFacts"));
    _link = new QPushButton(kTroubleshootingText, this);
    _link->setObjectName(QStringLiteral("troubleshootingLink"));
    _link->setFlat(true);
    _link->setCursor(Qt::PointingHandCursor);
    _link->setToolTip(QStringLiteral("Open the troubleshooting guide"));
    _link->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; background: transparent; padding: 0;"
                                        " font-size: 13px; text-align: left; }"
                                        "QPushButton:hover { text-decoration: underline; }")
                             .arg(kLinkBlue.name()));
    connect(_link, &QPushButton::clicked, this, [this] { _openTroubleshootingGuide(); });
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(12);
    statusRow->addWidget(_facts);
    statusRow->addWidget(_link);
    statusRow->addStretch(1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addLayout(nameRow);
    layout->addLayout(statusRow);

    // The connection is kept so that the destructor can cut it before it deletes the editor.
    _controllerListener =
        connect(&_controller, &FrameDetailController::changed, this, [this] { _onControllerUpdate(); });
    // Until the release list is known no update chip shows.
    QCoro::Task<void> initializing = _firmwareCache.initialize();
    // With the header as context the callback is dropped if the header goes before the cache is
    // ready. The direct refresh() below fills the header in the meantime.
    QCoro::connect(std::move(initializing), this, [this] { refresh(); });
    refresh();
}

FrameDetailHeader::~FrameDetailHeader()
{
    // The dialog's parent is the window, not the header, so it would not go along with the header
    // and is closed here.
    if (_dialog)
        _dialog->reject();
    // No controller update may reach the header once its name editor is going.
    disconnect(_controllerListener);
    delete _nameController;
    _nameController = nullptr;
}

void FrameDetailHeader::setFirmwareVersion(std::optional<QString> version)
{
    // From here on this version takes precedence over the frame's last known one, both for the
    // update chip and in the firmware dialog.
    _firmwareVersion = std::move(version);
    refresh();
}

QString FrameDetailHeader::nameText() const { return _nameLabel->fullText(); }
QWidget* FrameDetailHeader::nameButton() const { return _nameTile; }
QWidget* FrameDetailHeader::chargeChip() const { return _chargeChip; }

QColor FrameDetailHeader::_toneFor(CheckInHealth health)
{
    // There is no default case, so a compiler can warn when a new health value is left out. The
    // return after the switch only serves a value outside the enum.
    switch (health) {
    case CheckInHealth::onSchedule:
    case CheckInHealth::dueNow: return QColor::fromRgba(theme::kAccent);
    case CheckInHealth::overdue: return QColor::fromRgba(theme::kOrange);
    case CheckInHealth::silent: return QColor::fromRgba(theme::kRed);
    case CheckInHealth::neverSeen:
    case CheckInHealth::unknown: return kGrey;
    }
    return kGrey;
}

// Sets every visible part from the current state, so callers change a field first and then call
// this. _view has to be computed before the widgets are set, because the facts, the charge chip
// and the link all read it.
void FrameDetailHeader::refresh()
{
    const FrameConfig& frame = _controller.frame();
    const QDateTime now = _clock.now();
    if (frame.mode == FrameMode::standalone) {
        // A standalone frame is judged by which access point this computer is on. The other
        // frame's name is passed on only when that point belongs to one.
        const bool otherFrame = _controller.onOtherFramesAccessPoint();
        _view = FrameStatusView::standalone(frame, _controller.onThisFramesAccessPoint(), now,
                                            otherFrame ? std::optional<QString>(_controller.otherFrameName())
                                                       : std::nullopt,
                                            _controller.onUnidentifiedAccessPoint());
    } else {
        // A frameStatus action, when given, answers in place of the transfer service. Either may
        // have no status for the frame, hence the optional.
        const std::optional<FrameServerStatus> status =
            _actions.frameStatus ? _actions.frameStatus(frame.id) : _serverTransferService.getFrameStatus(frame.id);
        _view = FrameStatusView::from(frame, status, now);
    }

    _nameLabel->setFullText(frame.displayName());
    _nameTile->setVisible(!_editing);
    _nameController->setVisible(_editing);
    _facts->setRuns(_buildStatusFacts());
    _chargeChip->setVisible(_view.needsCharge());
    _updateChip->setVisible(_updateAvailable());
    // Only overdue and silent count as stopped. A frame that was never seen gets no
    // troubleshooting link, and neither does a stopped one when there is no action to open the
    // guide.
    const bool stopped = _view.health == CheckInHealth::overdue || _view.health == CheckInHealth::silent;
    _link->setVisible(stopped && _actions.openGuide);
}

QList<StatusFactsLine::Run> FrameDetailHeader::_buildStatusFacts() const
{
    QList<StatusFactsLine::Run> runs;
    // The headline comes first in every case. Being on another frame's access point turns it
    // orange whatever the health says.
    runs.append(
        {_view.headline, _view.onOtherFrame ? QColor::fromRgba(theme::kOrange) : _toneFor(_view.health), QFont::Bold});
    const StatusFactsLine::Run separator{QStringLiteral("  ·  "), whiteAt(0.35), QFont::Normal};
    QStringList facts;
    if (!_view.lastSeenLine.isEmpty())
        facts << _view.lastSeenLine;
    if (_view.nextChangeLine && !_view.nextChangeLine->isEmpty()) {
        // For a served frame the line gets the words "Next change " in front; for a standalone
        // frame it is shown as the view gives it.
        const bool home = _controller.frame().mode != FrameMode::standalone;
        facts << (home ? QStringLiteral("Next change ") + *_view.nextChangeLine : *_view.nextChangeLine);
    }
    // The separator goes before each fact, never after, so a missing fact leaves no stray dot at
    // the end of the line.
    for (const QString& fact : facts) {
        runs.append(separator);
        runs.append({fact, whiteAt(0.9), QFont::Normal});
    }
    if (_view.batteryLine) {
        runs.append(separator);
        // The limit is inclusive: 20 percent is low, 21 is not. A battery line without a
        // percentage is never marked low.
        const bool low = _view.batteryPercent && *_view.batteryPercent <= 20;
        runs.append({*_view.batteryLine, low ? orangeAt(0.9) : whiteAt(0.9), low ? QFont::DemiBold : QFont::Normal});
    }
    return runs;
}

bool FrameDetailHeader::_updateAvailable() const
{
    const FrameConfig& frame = _controller.frame();
    // The version told through setFirmwareVersion goes before the stored one. With neither there
    // is nothing to compare, and no chip shows.
    const std::optional<QString> current = _firmwareVersion ? _firmwareVersion : frame.lastKnownFirmwareVersion;
    if (!current)
        return false;
    return headerUpdateAvailable(current, _firmwareCache.versionsFor(frame.displayModelKey), frame.enablePreviewBuilds);
}

void FrameDetailHeader::startEditing()
{
    if (_editing)
        return;
    // Set before refresh(), which shows the editor by this flag. The whole name is then selected,
    // so typing replaces it.
    _editing = true;
    refresh();
    _nameController->setFocus();
    _nameController->selectAll();
}

void FrameDetailHeader::_saveName()
{
    // Read before the editor's text is put back below, which would overwrite what was typed.
    const QString name = _nameController->text().trimmed();
    const FrameConfig frame = _controller.frame();
    // Closed first, so the saved name comes back into the editor.
    _editing = false;
    _nameController->setText(frame.name);
    refresh();
    // An empty or unchanged name is dropped without a save: "  Hall " typed for a frame named
    // "Hall" stores nothing.
    if (!name.isEmpty() && name != frame.name)
        _storeName(name);
}

QCoro::Task<> FrameDetailHeader::_storeName(QString name)
{
    // After a failure the editor gets the old name back only if the header still exists and no new
    // edit has begun, so text being typed is not lost.
    QPointer<FrameDetailHeader> self(this);
    QPointer<FrameDetailController> controller(&_controller);
    // Copied before the suspension, so a failed save is still reported when the header is gone by
    // then.
    auto onFailed = _actions.onSaveFailed;
    try {
        // Sets the name alone on the frame the controller passes in, so other fields changed
        // meanwhile are not overwritten with older values.
        QCoro::Task<void> saving = _controller.changeFrame([name](FrameConfig& frame) { frame.name = name; });
        co_await std::move(saving);
    } catch (const std::exception& e) {
        // The frame keeps its old name; the editor shows it again.
        if (self && !self->_editing)
            self->_nameController->setText(self->_controller.frame().name);
        if (onFailed)
            onFailed(QString::fromUtf8(e.what()));
    }
}

bool FrameDetailHeader::eventFilter(QObject* watched, QEvent* event)
{
    // Escape during an edit puts the frame's name back and closes the editor without saving.
    // Returning true keeps the key from going on to the editor and its parents.
    if (watched == _nameController && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && _editing) {
        _editing = false;
        _nameController->setText(_controller.frame().name);
        refresh();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void FrameDetailHeader::_onControllerUpdate()
{
    // During an edit the typed text is left alone; the rest of the header is still refreshed.
    if (!_editing)
        _nameController->setText(_controller.frame().name);
    refresh();
}

void FrameDetailHeader::_openTroubleshootingGuide()
{
    if (_actions.openGuide)
        _actions.openGuide(kTroubleshootingPath);
}

QCoro::Task<> FrameDetailHeader::_showFirmwareDialog()
{
    // One dialog at a time: another click, or the reopening after a connect, ends here while one
    // is up.
    if (_dialog)
        co_return;
    const FrameConfig frame = _controller.frame();
    FirmwareDialogCallbacks callbacks;
    QPointer<FrameDetailHeader> self(this);
    auto onFrameUpdated = _actions.onFrameUpdated;
    callbacks.onFrameUpdated = [self, onFrameUpdated](FrameConfig updated) -> QCoro::Task<void> {
        // The inner lambda is the coroutine and captures nothing. Parameters are copied into the
        // coroutine's own frame, while captures stay in the closure, which may be destroyed while
        // the save is suspended.
        return [](QPointer<FrameDetailHeader> header, std::function<QCoro::Task<void>(FrameConfig)> save,
                  FrameConfig config) -> QCoro::Task<void> {
            if (save) {
                QCoro::Task<void> saving = save(std::move(config));
                co_await std::move(saving);
            }
            // Comes after the save, so the header reads the controller's frame once the update has
            // gone through.
            if (header)
                header->refresh();
        }(self, onFrameUpdated, std::move(updated));
    };
    callbacks.onUpdate = _actions.onUpdate;
    callbacks.onForceReflash = _actions.onForceReflash;
    auto onConnect = _actions.onConnect;
    const int reopenDelayMs = _reopenDelayMs;
    callbacks.onConnect = [self, onConnect, reopenDelayMs]() -> QCoro::Task<void> {
        // The dialog closes first; the guide runs over the screen.
        if (self && self->_dialog)
            self->_dialog->reject();
        // Everything is handed on by value, because this callback belongs to the dialog that was
        // just closed and may be deleted while the guide runs.
        return connectThenReopen(self, onConnect, reopenDelayMs);
    };
    // The version follows the same rule as in _updateAvailable, so the chip and the dialog start
    // from the same one.
    auto* dialog = new FirmwareDialog(_firmwareCache, frame, _controller.connectionContext(),
                                      _firmwareVersion ? _firmwareVersion : frame.lastKnownFirmwareVersion,
                                      std::move(callbacks), _dialogSeams, window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    _dialog = dialog;
    // open() returns at once without an event loop of its own, so this task ends while the dialog
    // is still up; what follows comes through the callbacks.
    dialog->open();
    co_return;
}

} // namespace tavelo
