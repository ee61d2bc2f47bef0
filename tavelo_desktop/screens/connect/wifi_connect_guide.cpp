/*
 * Runs a modal dialog that gets the computer onto a photo frame's own Wi-Fi network and reports
 * whether that frame was reached. Two independent activities work side by side: a timer keeps
 * asking which frame answers, and a join loop wakes the frame over Bluetooth and joins its
 * network. Only the asking side can declare success; the join loop sees that through shared flags
 * and stops. All outside work goes through the Seams functions, and state changes reach the screen
 * through refresh(). Hiding or destroying the dialog ends both activities and resumes presence
 * scanning if it was paused.
 */
#include "tavelo_desktop/screens/connect/wifi_connect_guide.h"

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/ble/ble_wake_service.h"
#include "tavelo_desktop/services/frames_link/frame_gate.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/utils/frame_address.h"
#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QApplication>
#include <QClipboard>
#include <QCoroTimer>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavelo {

namespace {

// Only networks whose name starts with this are sent a Bluetooth wake; the join loop joins other
// names without one.
const QString kFramePrefix = QStringLiteral("Tavelo-");
// The mask has a fixed length, so the panel does not show how long the password is; an empty
// password looks the same.
const QString kHiddenPassword = QStringLiteral("••••••••••••");

void log(const QString& message) { logLine(QStringLiteral("WifiConnect"), message); }

// Text wraps because the dialog has a fixed width, so a long message grows downwards instead of
// being cut off.
QLabel* label(const QString& text, theme::TextRole role, QWidget* parent)
{
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    textStyle(role).applyTo(l);
    return l;
}

// The dialog's small icons, drawn rather than taken from a font that may
// lack the Wi-Fi, copy and eye symbols.
enum class GuideIcon { wifi, copy, eye };

// Draws in units of the side length, so the same shapes serve the 16 px buttons and the 28 px
// header icon.
QPixmap guideIcon(GuideIcon kind, const QColor& colour, int side)
{
    // The pixmap holds physical pixels while painting stays in logical ones: side 28 at ratio 2
    // gives a 56 by 56 pixmap still drawn as 28 by 28. Without an application object the ratio
    // falls back to 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = side;
    // The pen never gets thinner than 1.5: side 28 gives about 2.3, while side 16 would give 1.33
    // and is raised to 1.5.
    QPen pen(colour, std::max(1.5, s / 12), Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    switch (kind) {
    case GuideIcon::wifi:
        for (int i = 1; i <= 3; ++i) {
            const qreal r = s * 0.14 * i + s * 0.04;
            // Qt counts arc angles in sixteenths of a degree, so this is a quarter circle from 45
            // to 135 degrees, opening upwards around the dot. For side 28 the radii are about 5, 9
            // and 12.9, which keeps the widest arc inside the pixmap.
            painter.drawArc(QRectF(s / 2 - r, s * 0.8 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
        }
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(s / 2, s * 0.8), s * 0.05, s * 0.05);
        break;
    case GuideIcon::copy:
        painter.drawRoundedRect(QRectF(s * 0.35, s * 0.15, s * 0.5, s * 0.55), 2, 2);
        painter.drawRoundedRect(QRectF(s * 0.15, s * 0.35, s * 0.5, s * 0.55), 2, 2);
        break;
    case GuideIcon::eye:
        painter.drawEllipse(QRectF(s * 0.1, s * 0.28, s * 0.8, s * 0.44));
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(s / 2, s / 2), s * 0.12, s * 0.12);
        break;
    }
    return pixmap;
}

} // namespace

// Binds the dialog to the real services. The gate is held by a plain pointer, so it must outlive
// every dialog made from these seams.
WifiConnectGuide::Seams WifiConnectGuide::applicationSeams(BlePresenceService& presence, FrameGate& gate)
{
    Seams seams;
    seams.join = [](QString ssid, QString password) {
        return WifiConnectService::connectToNetwork(std::move(ssid), std::move(password));
    };
    FrameGate* frames = &gate;
    seams.askFrame = [frames](FrameConfig expected, int timeoutMs) {
        return frames->confirm(std::move(expected), timeoutMs);
    };
    seams.wake = [](QString name) -> QCoro::Task<bool> {
        QCoro::Task<bool> waking = BleWakeService::tryWake(name);
        co_return co_await std::move(waking);
    };
    // A guarded pointer, because resuming can come as late as the dialog's destructor; if the
    // service is gone by then, both calls do nothing.
    QPointer<BlePresenceService> scanner(&presence);
    seams.pausePresence = [scanner] {
        if (scanner)
            scanner->stopScanning();
    };
    seams.resumePresence = [scanner] {
        if (scanner)
            scanner->startScanning();
    };
    return seams;
}

namespace {

// Describes a frame of which only the network is known. The other fields keep their defaults, so
// recognising the frame rests on the network name.
FrameConfig networkOnly(std::optional<QString> apSsid, std::optional<QString> apPassword)
{
    FrameConfig frame;
    frame.apSSID = std::move(apSsid);
    frame.apPassword = std::move(apPassword);
    return frame;
}

} // namespace

WifiConnectGuide::WifiConnectGuide(Seams seams, std::optional<QString> apSsid, std::optional<QString> apPassword,
                                   bool autoConnect, QWidget* parent)
    : WifiConnectGuide(std::move(seams), networkOnly(std::move(apSsid), std::move(apPassword)), autoConnect, parent)
{
}

// The widgets must exist before the fields are filled, and the fields before the first refresh and
// join, since both read them. QCoro tasks start at once and run on their own, so runAutoConnect()
// needs no awaiting here.
WifiConnectGuide::WifiConnectGuide(Seams seams, FrameConfig frame, bool autoConnect, QWidget* parent)
    : QDialog(parent), _seams(std::move(seams)), _meant(std::move(frame)), _autoConnect(autoConnect)
{
    setWindowTitle(QStringLiteral("Connect to Frame"));
    setModal(true);
    setFixedWidth(420);
    setObjectName(QStringLiteral("WifiConnectGuide"));
    setStyleSheet(QStringLiteral("#WifiConnectGuide { border-radius: 16px; }"));
    buildUi();

    // From here on the two line edits hold the current name and password. The join loop, the
    // checks and the copy buttons read them and not _meant, so whatever the user types takes
    // effect.
    _ssidField->setText(_meant.apSSID.value_or(QString()));
    _passwordField->setText(_meant.apPassword.value_or(QString()));
    // Joining starts by itself only when a network name was given; otherwise the form is shown
    // first and the user has to fill it in.
    _confirmed = _autoConnect && !_ssidField->text().isEmpty();
    refresh();
    if (_confirmed)
        runAutoConnect();

    _cooldownTimer.setSingleShot(true);
    // Ends the pause between two wake pulses; the join loop clears the flag and starts this timer
    // with each pulse.
    connect(&_cooldownTimer, &QTimer::timeout, this, [this] { _wakeAllowed = true; });
    connect(&_pollTimer, &QTimer::timeout, this, &WifiConnectGuide::checkConnection);
    // Polling starts even when no name is known, so a frame the computer is already connected to
    // can be found without a join.
    startPolling();
}

// Covers a dialog deleted without being hidden first; after a normal close the call does nothing.
WifiConnectGuide::~WifiConnectGuide() { shutDown(); }

// Builds both pages and every control once. Visibility and changing texts are left to refresh(),
// so this has to run before anything calls it.
void WifiConnectGuide::buildUi()
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(24, 20, 24, 24);
    root->setSpacing(16);

    auto* header = new QHBoxLayout();
    _icon = new QLabel(this);
    _icon->setFixedSize(40, 40);
    _icon->setAlignment(Qt::AlignCenter);
    auto* titles = new QVBoxLayout();
    _title = label({}, theme::TextRole::TitleLarge, this);
    _subtitle = label({}, theme::TextRole::BodySmall, this);
    titles->addWidget(_title);
    titles->addWidget(_subtitle);
    _closeButton = new QToolButton(this);
    _closeButton->setText(QStringLiteral("✕"));
    _closeButton->setAutoRaise(true);
    // The button does not close the dialog itself; the owner decides through onCancel, and without
    // a handler a click has no effect.
    connect(_closeButton, &QToolButton::clicked, this, [this] {
        if (onCancel)
            onCancel();
    });
    header->addWidget(_icon);
    header->addLayout(titles, 1);
    header->addWidget(_closeButton, 0, Qt::AlignTop);
    root->addLayout(header);

    // The order of the pages matters: refresh() picks index 0 while waiting and index 1 once
    // connected.
    _body = new QStackedWidget(this);
    root->addWidget(_body);

    // Not connected: steps, then the credentials panel or the form, then the hint.
    auto* waiting = new QWidget(_body);
    auto* waitingLayout = new QVBoxLayout(waiting);
    waitingLayout->setContentsMargins(0, 0, 0, 0);
    waitingLayout->setSpacing(12);

    _steps = new QWidget(waiting);
    auto* steps = new QVBoxLayout(_steps);
    steps->setContentsMargins(0, 0, 0, 0);
    const std::pair<const char*, QString> stepTexts[] = {
        {"1", QStringLiteral("Wake your frame by pressing its button")},
        {"2", QStringLiteral("Click \"Connect Now\" below")},
        {"3", QStringLiteral("Wait a few seconds to connect")},
    };
    for (const auto& [number, text] : stepTexts) {
        auto* row = new QHBoxLayout();
        auto* badge = label(QString::fromLatin1(number), theme::TextRole::LabelLarge, _steps);
        badge->setFixedSize(24, 24);
        badge->setAlignment(Qt::AlignCenter);
        badge->setStyleSheet(QStringLiteral("background:%1; color:%2; border-radius:12px;")
                                 .arg(QColor(theme::kAccent).name(), QColor(theme::kOnAccent).name()));
        row->addWidget(badge);
        row->addWidget(label(text, theme::TextRole::BodyMedium, _steps), 1);
        steps->addLayout(row);
    }
    waitingLayout->addWidget(_steps);

    _credentialsPanel = new QWidget(waiting);
    // Named, so the fill stays on the panel and its buttons keep the theme's look.
    _credentialsPanel->setObjectName(QStringLiteral("credentialsPanel"));
    _credentialsPanel->setAttribute(Qt::WA_StyledBackground);
    _credentialsPanel->setStyleSheet(QStringLiteral("#credentialsPanel { background:%1; border-radius:12px; }")
                                         .arg(QColor(theme::kTileFill).name()));
    auto* panel = new QVBoxLayout(_credentialsPanel);
    auto* panelHeader = new QHBoxLayout();
    panelHeader->addWidget(label(QStringLiteral("Wireless Connection"), theme::TextRole::TitleSmall, _credentialsPanel),
                           1);
    _editButton = new QPushButton(QStringLiteral("Edit"), _credentialsPanel);
    _editButton->setFlat(true);
    // Leaving the panel also ends a running join loop at its next keepGoing() check. If the user
    // saves before that check, the loop carries on with the new values.
    connect(_editButton, &QPushButton::clicked, this, [this] {
        _confirmed = false;
        refresh();
    });
    panelHeader->addWidget(_editButton);
    panel->addLayout(panelHeader);

    // The value parameter is a reference to the member pointer, so the label made here can be
    // updated by refresh(). The text to copy comes from a function called at the click, both
    // because the fields are created further down and because the user may edit them later.
    auto addRow = [this, panel](const QString& name, QLabel*& value, std::function<QString()> copyValueOf) {
        auto* row = new QHBoxLayout();
        row->addWidget(label(name, theme::TextRole::BodySmall, _credentialsPanel));
        value = new QLabel(_credentialsPanel);
        monoFont(QColor(theme::kText)).applyTo(value);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(value, 1);
        auto* copy = new QToolButton(_credentialsPanel);
        copy->setIcon(guideIcon(GuideIcon::copy, QColor(255, 255, 255, 180), 16));
        copy->setToolTip(QStringLiteral("Copy"));
        copy->setAutoRaise(true);
        connect(copy, &QToolButton::clicked, this, [this, name, copyValueOf] { copyValue(name, copyValueOf()); });
        row->addWidget(copy);
        panel->addLayout(row);
    };
    addRow(QStringLiteral("Frame"), _ssidValue, [this] { return _ssidField->text(); });
    // Copying gives the real password even while the row shows the mask.
    addRow(QStringLiteral("Password"), _passwordValue, [this] { return _passwordField->text(); });

    auto* buttonRow = new QHBoxLayout();
    _connectButton = new QPushButton(QStringLiteral("Connect Now"), _credentialsPanel);
    _connectButton->setDefault(true);
    _spinner = new Spinner(18, _credentialsPanel);
    buttonRow->addWidget(_spinner);
    buttonRow->addWidget(_connectButton, 1);
    // A new try forgets the last join failure, which lets the search status appear again, and
    // restarts the polling along with the joining.
    connect(_connectButton, &QPushButton::clicked, this, [this] {
        _attempts = 0;
        _joinFailure.reset();
        setStatus({});
        startPolling();
        runAutoConnect();
    });
    panel->addLayout(buttonRow);
    _statusLine = label({}, theme::TextRole::BodySmall, _credentialsPanel);
    panel->addWidget(_statusLine);
    _copyMessage = label({}, theme::TextRole::LabelSmall, _credentialsPanel);
    panel->addWidget(_copyMessage);
    waitingLayout->addWidget(_credentialsPanel);

    _form = new QWidget(waiting);
    auto* form = new QVBoxLayout(_form);
    form->setContentsMargins(0, 0, 0, 0);
    form->addWidget(
        label(QStringLiteral("Enter your frame's network credentials:"), theme::TextRole::BodyMedium, _form));
    form->addWidget(label(QStringLiteral("Network Name (SSID)"), theme::TextRole::LabelMedium, _form));
    _ssidField = new QLineEdit(_form);
    _ssidField->setPlaceholderText(QStringLiteral("Tavelo-XXXXXX"));
    form->addWidget(_ssidField);
    form->addWidget(label(QStringLiteral("Password"), theme::TextRole::LabelMedium, _form));
    auto* passwordRow = new QHBoxLayout();
    _passwordField = new QLineEdit(_form);
    _passwordField->setPlaceholderText(QStringLiteral("From QR code on frame"));
    _passwordField->setEchoMode(QLineEdit::Password);
    _eyeButton = new QToolButton(_form);
    _eyeButton->setIcon(guideIcon(GuideIcon::eye, QColor(255, 255, 255, 180), 16));
    // One flag governs both places: it unmasks the form's field and the panel's password row
    // together.
    connect(_eyeButton, &QToolButton::clicked, this, [this] {
        _passwordShown = !_passwordShown;
        refresh();
    });
    passwordRow->addWidget(_passwordField, 1);
    passwordRow->addWidget(_eyeButton);
    form->addLayout(passwordRow);
    _saveButton = new QPushButton(QStringLiteral("Save"), _form);
    // Saving only switches to the panel; it starts no join, so the user goes on with Connect Now.
    // An empty name is ignored and the form stays.
    connect(_saveButton, &QPushButton::clicked, this, [this] {
        if (!_ssidField->text().isEmpty()) {
            _confirmed = true;
            refresh();
        }
    });
    form->addWidget(_saveButton);
    waitingLayout->addWidget(_form);

    // Which frame answered instead, under the panel or the form alike.
    _otherFrameLine = label({}, theme::TextRole::BodySmall, waiting);
    waitingLayout->addWidget(_otherFrameLine);

    waitingLayout->addWidget(
        label(QStringLiteral("The frame's connection stays available for about 20 minutes after pressing the button."),
              theme::TextRole::BodySmall, waiting));
    _body->addWidget(waiting);

    auto* done = new QWidget(_body);
    auto* doneLayout = new QVBoxLayout(done);
    doneLayout->addWidget(label(QStringLiteral("Connected to frame!"), theme::TextRole::TitleMedium, done));
    doneLayout->addWidget(label(QStringLiteral("You can now transfer images"), theme::TextRole::BodyMedium, done));
    _body->addWidget(done);
}

// Sets the widgets from the state fields alone, so it can be called at any time and in any order
// after a change. The one text it leaves alone is the copy message.
void WifiConnectGuide::refresh()
{
    if (_connected)
        _icon->setText(QStringLiteral("✓"));
    else
        _icon->setPixmap(guideIcon(GuideIcon::wifi, QColor(0xFF, 0xB7, 0x4D), 28));
    _icon->setStyleSheet(QStringLiteral("font-size:24px; color:%1;")
                             .arg(_connected ? QColor(theme::kAccent).name() : QStringLiteral("#FFB74D")));
    _title->setText(_connected ? QStringLiteral("Connected!") : QStringLiteral("Connect to Frame"));
    _subtitle->setText(_connected ? QStringLiteral("Ready to transfer images")
                                  : QStringLiteral("Use the built-in wireless connection to send photos directly"));
    // The connected page wins over everything set below, which then changes only hidden widgets.
    _body->setCurrentIndex(_connected ? 1 : 0);

    _credentialsPanel->setVisible(_confirmed);
    _form->setVisible(!_confirmed);
    _ssidValue->setText(_ssidField->text());
    _passwordValue->setText(_passwordShown ? _passwordField->text() : kHiddenPassword);
    _passwordField->setEchoMode(_passwordShown ? QLineEdit::Normal : QLineEdit::Password);
    _statusLine->setText(_status);
    _statusLine->setVisible(!_status.isEmpty());
    const QString other = otherFrameText();
    _otherFrameLine->setText(other);
    _otherFrameLine->setVisible(!other.isEmpty());
    _connectButton->setText(_autoConnectRunning ? QStringLiteral("Connecting...") : QStringLiteral("Connect Now"));
    _connectButton->setEnabled(!_autoConnectRunning);
    _spinner->setVisible(_autoConnectRunning);
    // Parts appear and disappear above, so the height has to be fitted again; the width stays
    // fixed.
    adjustSize();
}

// Gives an empty text when there is nothing to say, which makes refresh() hide the line. With
// Tavelo-A answering while Tavelo-B is wanted and no join running, it reads "Reached Tavelo-A,
// another frame, not Tavelo-B."
QString WifiConnectGuide::otherFrameText() const
{
    if (!_otherFrame || _connected)
        return {};
    // "Still connecting" only while a join is still to come.
    if (_autoConnectRunning) {
        return QStringLiteral("Reached %1, another frame — still connecting to %2…")
            .arg(_otherFrame->reached, _otherFrame->meant);
    }
    return QStringLiteral("Reached %1, another frame, not %2.").arg(_otherFrame->reached, _otherFrame->meant);
}

void WifiConnectGuide::setStatus(const QString& text)
{
    // An unchanged text skips the refresh, so repeated reports of the same state do not lay the
    // dialog out again.
    if (text == _status)
        return;
    _status = text;
    refresh();
}

// Also used to restart: starting a running QTimer begins its interval anew. The first check is
// made at once instead of after one interval.
void WifiConnectGuide::startPolling()
{
    _attempts = 0;
    _pollTimer.start(_seams.timings.pollEvery);
    checkConnection();
}

void WifiConnectGuide::checkConnection()
{
    // The count is shown in the search status; the cap keeps it at three digits.
    _attempts = std::min(_attempts + 1, 999);
    // A frame answering is not enough: it has to be the one being joined.
    FrameConfig expected = _meant;
    const QString typed = _ssidField->text().trimmed();
    // A typed name replaces the one the dialog was opened with. An empty field clears it, leaving
    // the frame's id as the only thing to recognise it by.
    expected.apSSID = typed.isEmpty() ? std::nullopt : std::optional<QString>(typed);
    askFrame(std::move(expected));
}

// One check, run on its own for each timer tick. A slow answer does not hold up the next tick, so
// several checks can be waiting together and each must look at the state again when it resumes.
QCoro::Task<void> WifiConnectGuide::askFrame(FrameConfig expected)
{
    if (!_seams.askFrame)
        co_return;
    QPointer<WifiConnectGuide> self(this);
    QCoro::Task<FrameLink> asking = _seams.askFrame(expected, _seams.timings.checkTimeout);
    const FrameLink link = co_await std::move(asking);
    // The dialog may have been deleted, closed or already connected during the wait. The pointer
    // comes first, since the flags can only be read while the dialog exists.
    if (!self || _shutDown || _connected)
        co_return;
    if (link.answered) {
        if (link.identity == ApIdentity::mismatch) {
            const QString meant = expected.apSSID ? *expected.apSSID : expected.displayName();
            const OtherFrame other{link.facts.ssid.value_or(QString()), meant};
            // Polling meets the same wrong frame again and again; logging and redrawing happen
            // only when one of the two names changes.
            if (!_otherFrame || _otherFrame->reached != other.reached || _otherFrame->meant != other.meant) {
                log(QStringLiteral("%1 answered, not %2").arg(loggableText(other.reached), loggableText(other.meant)));
                _otherFrame = other;
                refresh();
            }
            // The timer keeps running, so the right frame is still noticed when it answers later.
            co_return;
        }
        // Nothing to weigh the answer against (no name typed, none the frame's
        // id gives): whichever frame this is, it is not known to be this one.
        const bool named = expected.apSSID || deriveApSsidFromFrameId(expected.id);
        // If a name is known, an answer that cannot be verified is accepted and goes on to the
        // connected state below.
        if (link.identity == ApIdentity::unverifiable && !named) {
            if (_otherFrame) {
                _otherFrame.reset();
                refresh();
            }
            co_return;
        }
        _pollTimer.stop();
        // The flag is cleared before resuming, so the shutDown() that follows when the dialog
        // closes does not start the scanner a second time.
        if (_presencePaused) {
            _presencePaused = false;
            if (_seams.resumePresence)
                _seams.resumePresence();
        }
        // This flag ends the join loop at its next check and makes checks still waiting drop their
        // answers.
        _connected = true;
        _joinFailure.reset();
        _status = QStringLiteral("Connected!");
        refresh();
        // The delay leaves the connected page on screen for a moment before the owner is told. The
        // dialog is the timer's context, so the call is dropped if it is deleted first.
        QTimer::singleShot(_seams.timings.closeDelay, this, [this] {
            if (onConnected)
                onConnected();
        });
        co_return;
    }
    // Any other answer changes nothing.
    if (link.status != 0)
        co_return;
    // Nothing answers now, that other frame neither.
    if (_otherFrame) {
        _otherFrame.reset();
        refresh();
    }
    // A failed join's reason stays until the user tries again.
    if (!_autoConnectRunning && !_joinFailure)
        setStatus(QStringLiteral("Looking for frame... %1s").arg(_attempts));
}

// Wakes and joins in rounds until the polling finds the frame, the joins keep failing, or the user
// edits or closes. A successful join does not end it, because only askFrame() knows whether the
// right frame answers.
QCoro::Task<void> WifiConnectGuide::runAutoConnect()
{
    // The constructor, the Connect button and later clicks share one loop; a second one would join
    // and wake at the same time.
    if (_autoConnectRunning)
        co_return;
    // Each wait below can outlast the dialog, so members are touched only after this pointer has
    // been checked, which keepGoing() does first.
    QPointer<WifiConnectGuide> self(this);
    auto keepGoing = [self] { return self && !self->_shutDown && !self->_connected && self->_confirmed; };
    _autoConnectRunning = true;
    refresh();
    // Scanning is paused once and stays paused after a failed try. It resumes on connection or in
    // shutDown(), so a later click neither pauses again nor waits for the settling time.
    if (!_presencePaused) {
        if (_seams.pausePresence)
            _seams.pausePresence();
        _presencePaused = true;
        co_await QCoro::sleepFor(std::chrono::milliseconds(_seams.timings.pauseSettle));
    }
    int failedJoins = 0;
    while (keepGoing()) {
        // Read afresh each round, so edits count from the next one. Spaces around the name are
        // dropped, but the password is used exactly as typed. A name of spaces alone becomes empty
        // and ends the joining.
        const QString name = _ssidField->text().trimmed();
        const QString password = _passwordField->text();
        if (name.isEmpty())
            break;
        // Rounds can follow each other faster than a frame should be woken, so the flag allows one
        // pulse per cooldown; rounds in between go straight to the join.
        if (name.startsWith(kFramePrefix) && _wakeAllowed) {
            setStatus(QStringLiteral("Waking your frame…"));
            _wakeAllowed = false;
            _cooldownTimer.start(_seams.timings.wakeCooldown);
            bool woken = false;
            if (_seams.wake) {
                auto waking = _seams.wake(name);
                woken = co_await waking;
            }
            // The result is only logged. The join is tried either way, since the user may have
            // woken the frame with its button.
            if (woken)
                log(QStringLiteral("BLE wake pulse sent to %1").arg(name));
            if (!keepGoing())
                break;
        }
        setStatus(QStringLiteral("Connecting to %1…").arg(name));
        // This stands as the result when no join function was supplied, so that case goes through
        // the same failure handling as a real refusal.
        WifiConnectResult joined{false, QStringLiteral("Wi-Fi joining is not available here")};
        if (_seams.join) {
            // Nothing awaits this task, so an exception is turned into an ordinary failed join
            // with its text as the reason.
            try {
                auto joining = _seams.join(name, password);
                joined = co_await joining;
            } catch (const std::exception& e) {
                joined = {false, QString::fromUtf8(e.what())};
                log(QStringLiteral("join failed: %1").arg(joined.message));
            }
        }
        if (!keepGoing())
            break;
        if (joined.success) {
            // Only failures in a row count: two failures, a success and one more failure leave the
            // count at 1.
            failedJoins = 0;
        } else {
            ++failedJoins;
            // The user sees why; a failure that waiting cannot mend, or one that keeps coming, ends the joining.
            setStatus(joined.message);
            if (WifiConnectService::isLastingJoinFailure(joined) || failedJoins >= kMaxFailedJoins) {
                // Keeps the polling from replacing the reason with the search status; Connect Now
                // or a successful check clears it. Polling itself goes on, so a network joined by
                // hand is still noticed.
                _joinFailure = joined.message;
                break;
            }
        }
        // The wait is split into three so that closing or connecting is noticed after at most one
        // part. With a loopWait of 1000 ms, a full pause is 3 seconds and the loop reacts within
        // about one.
        for (int i = 0; i < 3 && keepGoing(); ++i)
            co_await QCoro::sleepFor(std::chrono::milliseconds(_seams.timings.loopWait));
    }
    if (self) {
        // Cleared on every way out while the dialog lives, or the Connect button would stay
        // disabled and the next try would return at once.
        _autoConnectRunning = false;
        if (!_shutDown)
            refresh();
    }
}

void WifiConnectGuide::copyValue(const QString& label, const QString& value)
{
    QApplication::clipboard()->setText(value);
    _copyMessage->setText(QStringLiteral("%1 copied to clipboard").arg(label));
    // The label is the timer's context, so nothing is cleared if the dialog is deleted before the
    // message expires.
    QTimer::singleShot(_seams.timings.copyMessage, _copyMessage, [m = _copyMessage] { m->clear(); });
}

// Reached from both hiding and destruction, so the first call does the work and later ones return.
// Waiting tasks are not cancelled; they see the flag when they resume and stop there.
void WifiConnectGuide::shutDown()
{
    if (_shutDown)
        return;
    _shutDown = true;
    _pollTimer.stop();
    // Stopping the cooldown leaves waking disallowed, which no longer matters because the join
    // loop ends too.
    _cooldownTimer.stop();
    if (_presencePaused) {
        _presencePaused = false;
        if (_seams.resumePresence)
            _seams.resumePresence();
    }
}

// Once hidden, the dialog cannot connect any more, so each showing needs a new one.
void WifiConnectGuide::hideEvent(QHideEvent* event)
{
    // Closing, accepting and rejecting all hide the dialog first.
    shutDown();
    QDialog::hideEvent(event);
}

// The password comes before the name here, the reverse of the constructor and networkOnly(); both
// are optional strings, so the compiler does not notice a swap.
QCoro::Task<bool> WifiConnectGuide::showWithCredentials(QWidget* context, Seams seams,
                                                        std::optional<QString> apPassword,
                                                        std::optional<QString> apSsid)
{
    QCoro::Task<bool> showing =
        showForFrame(context, std::move(seams), networkOnly(std::move(apSsid), std::move(apPassword)));
    co_return co_await std::move(showing);
}

// Opens the dialog with automatic joining and waits for it to close. True means the frame was
// reached and accept() ran; cancelling or closing in another way gives false.
QCoro::Task<bool> WifiConnectGuide::showForFrame(QWidget* context, Seams seams, FrameConfig frame)
{
    auto* dialog = new WifiConnectGuide(std::move(seams), std::move(frame), true, context);
    // The handlers are stored in the dialog they point to, so they cannot outlive it.
    dialog->onConnected = [dialog] { dialog->accept(); };
    dialog->onCancel = [dialog] { dialog->reject(); };
    QCoro::Task<int> answering = openAndWait(dialog);
    const int code = co_await std::move(answering);
    // Only the result code is used after the wait, not the dialog pointer, so this does not depend
    // on the dialog still existing.
    co_return code == QDialog::Accepted;
}

} // namespace tavelo
