// Step 4 of the add-frame wizard: the frame is set up. Shows the frame's own
// network with copy buttons and the first connection (standalone), or whether
// the frame has checked in (home), and lets the user finish or start over.

#include "tavelo_desktop/screens/onboarding/onboarding_look.h"
#include "tavelo_desktop/screens/onboarding/onboarding_wizard_screen.h"
#include "tavelo_desktop/services/frames/frame_manager.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/secret_not_kept_banner.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/kept_secret.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavelo {

using theme::rgba;

namespace {

constexpr int kCopiedNoticeMs = 1000;

// The name must also be set on the widget as its object name, or the id rule matches nothing. The
// fill is fixed and only the border varies: redrawSuccessStep calls this again to recolour the
// check-in card and the status box.
QString boxStyle(const QString& objectName, QRgb border, double borderAlpha)
{
    return QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
        .arg(objectName, rgba(theme::kText, 0.04), rgba(border, borderAlpha));
}

QString secondaryButtonStyle()
{
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 8px;"
                          " padding: 10px 16px; font-weight: 600; }"
                          "QPushButton:hover { background: %3; }"
                          "QPushButton:focus { border-color: %4; }")
        .arg(rgba(theme::kText, 1.0), rgba(theme::kText, 0.25), rgba(theme::kText, 0.06), rgba(theme::kAccent, 1.0));
}

} // namespace

// Builds a row of label, value and copy button and hands the value label back through *value,
// which must not be null; redrawSuccessStep fills it later. The label text is reused in names and
// wording: "Password" gives the object "copyPassword", the tooltip "Copy Password" and the notice
// "Password copied to clipboard".
QWidget* OnboardingWizardScreen::buildCredentialRowWithCopy(const QString& label, QLabel** value, QWidget* parent)
{
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("credentialRow") + label);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    layout->setSpacing(8);
    auto* name = styledLabel(label, theme::TextRole::BodyMedium, QColor(255, 255, 255, 160), row, false);
    name->setFixedWidth(80);
    layout->addWidget(name);
    auto* text = new QLabel(row);
    text->setObjectName(QStringLiteral("credentialValue"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    MonoFontOptions mono = MonoFontOptions::ofSize(14);
    mono.fontWeight = 500;
    monoFont(QColor::fromRgba(theme::kText), mono, text->font()).applyTo(text);
    layout->addWidget(text, 1);
    auto* copy = new QToolButton(row);
    copy->setObjectName(QStringLiteral("copy") + label);
    copy->setAutoRaise(true);
    copy->setIcon(theme::icon(QStringLiteral("content_copy"), QColor(255, 255, 255, 190)));
    copy->setIconSize(QSize(18, 18));
    copy->setCursor(Qt::PointingHandCursor);
    copy->setToolTip(QStringLiteral("Copy ") + label);
    copy->setAccessibleName(QStringLiteral("Copy ") + label);
    // The text is read from the value label at the click, so the copy is what the row shows then,
    // not the empty text it had when built. Value label and button are children of the same row
    // and go away together.
    connect(copy, &QToolButton::clicked, this, [this, text, label] { copyToClipboard(text->text(), label); });
    layout->addWidget(copy);
    *value = text;
    return row;
}

// The notice names the label and leaves the value out, so copying the password does not show it a
// second time.
void OnboardingWizardScreen::copyToClipboard(const QString& value, const QString& label)
{
    QApplication::clipboard()->setText(value);
    WindowNotice::show(this, Notice::success(label + QStringLiteral(" copied to clipboard"), kCopiedNoticeMs));
}

// Builds the widgets for both modes in one page: check-in card and stay-open note for home,
// network card and connection controls for standalone. Texts that depend on state are created
// empty; redrawSuccessStep fills them and hides what the current mode does not use.
QWidget* OnboardingWizardScreen::buildSuccessStep()
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 20, 24, 24);
    column->setSpacing(12);

    auto* badge = new QLabel(body);
    badge->setFixedSize(72, 72);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 36px;").arg(rgba(theme::kAccent, 0.18)));
    badge->setPixmap(theme::iconPixmap(QStringLiteral("check"), QColor::fromRgba(theme::kAccent), 40, badge));
    column->addWidget(badge, 0, Qt::AlignHCenter);

    _successHeadline = styledLabel(QString(), theme::TextRole::TitleLarge, QColor::fromRgba(theme::kText), body);
    _successHeadline->setObjectName(QStringLiteral("successHeadline"));
    _successHeadline->setAlignment(Qt::AlignHCenter);
    column->addWidget(_successHeadline);
    _successLine = onboardingLook::bodyText(QString(), body);
    _successLine->setObjectName(QStringLiteral("successLine"));
    _successLine->setAlignment(Qt::AlignHCenter);
    column->addWidget(_successLine);
    column->addSpacing(4);

    // Home mode: the check-in card.
    _checkinCard = new QFrame(body);
    _checkinCard->setObjectName(QStringLiteral("checkinCard"));
    {
        auto* outer = new QVBoxLayout(_checkinCard);
        outer->setContentsMargins(14, 12, 14, 12);
        outer->setSpacing(8);
        auto* row = new QHBoxLayout;
        row->setSpacing(12);
        _checkinMark = new QLabel(_checkinCard);
        _checkinMark->setFixedSize(22, 22);
        row->addWidget(_checkinMark, 0, Qt::AlignTop);
        _checkinSpinner = new Spinner(20, _checkinCard);
        row->addWidget(_checkinSpinner, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        _checkinHeadline = onboardingLook::heading(QString(), _checkinCard);
        _checkinHeadline->setObjectName(QStringLiteral("checkinHeadline"));
        texts->addWidget(_checkinHeadline);
        _checkinText = onboardingLook::bodyText(QString(), _checkinCard, 170);
        _checkinText->setObjectName(QStringLiteral("checkinText"));
        texts->addWidget(_checkinText);
        row->addLayout(texts, 1);
        outer->addLayout(row);
        _checkinRetry = onboardingLook::linkButton(QStringLiteral("Re-enter Wi-Fi password"), _checkinCard);
        _checkinRetry->setObjectName(QStringLiteral("checkinRetry"));
        connect(_checkinRetry, &QPushButton::clicked, this, [this] { retryWifiCredentials(); });
        outer->addWidget(_checkinRetry, 0, Qt::AlignRight);
    }
    column->addWidget(_checkinCard);

    _stayOpenNote = new QWidget(body);
    _stayOpenNote->setObjectName(QStringLiteral("stayOpenNote"));
    {
        auto* row = new QHBoxLayout(_stayOpenNote);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        row->addWidget(iconLabel(QStringLiteral("info"), QColor::fromRgba(theme::kOrange), 16, _stayOpenNote), 0,
                       Qt::AlignTop);
        row->addWidget(styledLabel(QStringLiteral("Tavelo must stay open on this computer for the frame to fetch "
                                                  "photos."),
                                   theme::TextRole::BodySmall, QColor::fromRgba(theme::kOrange), _stayOpenNote),
                       1);
    }
    column->addWidget(_stayOpenNote);

    // Standalone: the frame's own network and the first connection.
    _apCard = new QFrame(body);
    _apCard->setObjectName(QStringLiteral("apCard"));
    _apCard->setStyleSheet(boxStyle(_apCard->objectName(), theme::kText, 0.12));
    {
        auto* card = new QVBoxLayout(_apCard);
        card->setContentsMargins(16, 12, 12, 12);
        card->setSpacing(6);
        auto* title = new QHBoxLayout;
        title->setSpacing(8);
        title->addWidget(iconLabel(QStringLiteral("wifi"), QColor::fromRgba(theme::kAccent), 20, _apCard));
        title->addWidget(onboardingLook::heading(QStringLiteral("Frame Wireless Network"), _apCard), 1);
        card->addLayout(title);
        card->addWidget(buildCredentialRowWithCopy(QStringLiteral("Network"), &_apNetworkValue, _apCard));
        auto* divider = new QFrame(_apCard);
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("background: %1;").arg(rgba(theme::kText, 0.1)));
        card->addWidget(divider);
        card->addWidget(buildCredentialRowWithCopy(QStringLiteral("Password"), &_apPasswordValue, _apCard));
    }
    column->addWidget(_apCard);
    _passwordNotKept = new SecretNotKeptBanner(body);
    connect(_passwordNotKept, &SecretNotKeptBanner::actionRequested, this,
            [this] { startGuarded(keepPasswordAgain()); });
    column->addWidget(_passwordNotKept);
    QPointer<OnboardingWizardScreen> self(this);
    // The frame manager may announce a change after the screen is gone, so the callback holds a
    // QPointer and tests it before _closed. The argument is ignored: each announcement redraws the
    // page, and redrawSuccessStep asks about its own frame.
    _secretKept = _services.frames.secretKeptChanged.subscribe([self](const QString&) {
        if (self && !self->_closed)
            self->redraw();
    });

    _connectedBadge = new QWidget(body);
    _connectedBadge->setObjectName(QStringLiteral("connectedBadge"));
    {
        auto* row = new QHBoxLayout(_connectedBadge);
        row->setContentsMargins(0, 4, 0, 4);
        row->addStretch(1);
        row->addWidget(
            iconLabel(QStringLiteral("check_circle"), QColor::fromRgba(theme::kAccent), 20, _connectedBadge));
        row->addWidget(styledLabel(QStringLiteral("Connected to frame!"), theme::TextRole::LabelLarge,
                                   QColor::fromRgba(theme::kAccent), _connectedBadge, false));
        row->addStretch(1);
    }
    column->addWidget(_connectedBadge);

    _connectButton = new BusyButton(QStringLiteral("Connect to Frame"), body);
    _connectButton->setObjectName(QStringLiteral("connectToFrame"));
    _connectButton->setIcon(theme::icon(QStringLiteral("wifi"), QColor::fromRgba(theme::kOnAccent)));
    _connectButton->setCursor(Qt::PointingHandCursor);
    _connectButton->setStyleSheet(onboardingLook::primaryButtonStyle());
    _connectButton->setMinimumHeight(40);
    connect(_connectButton, &QPushButton::clicked, this, [this] { connectToFrameWifi(0); });
    column->addWidget(_connectButton);

    _statusBox = new QFrame(body);
    _statusBox->setObjectName(QStringLiteral("connectionStatusBox"));
    {
        auto* row = new QHBoxLayout(_statusBox);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(10);
        _statusSpinner = new Spinner(16, _statusBox);
        row->addWidget(_statusSpinner, 0, Qt::AlignTop);
        _statusIcon = new QLabel(_statusBox);
        _statusIcon->setFixedSize(18, 18);
        row->addWidget(_statusIcon, 0, Qt::AlignTop);
        _statusText = styledLabel(QString(), theme::TextRole::BodySmall, QColor::fromRgba(theme::kText), _statusBox);
        _statusText->setObjectName(QStringLiteral("connectionStatus"));
        row->addWidget(_statusText, 1);
    }
    column->addWidget(_statusBox);
    _connectHint = onboardingLook::bodyText(QStringLiteral("Or connect manually via your Wi-Fi settings.\nNetwork not "
                                                           "showing up? Press the button on the back of the frame "
                                                           "once, then try again."),
                                            body, 140);
    _connectHint->setObjectName(QStringLiteral("connectHint"));
    _connectHint->setAlignment(Qt::AlignHCenter);
    column->addWidget(_connectHint);
    column->addSpacing(8);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    _addAnotherButton = new QPushButton(theme::icon(QStringLiteral("add")), QStringLiteral("Add Another Frame"), body);
    _addAnotherButton->setObjectName(QStringLiteral("addAnotherFrame"));
    _addAnotherButton->setCursor(Qt::PointingHandCursor);
    // Qt makes push buttons in a dialog auto-default. This one opts out, so Enter does not take it
    // for the default button and start the wizard over.
    _addAnotherButton->setAutoDefault(false);
    _addAnotherButton->setStyleSheet(secondaryButtonStyle());
    connect(_addAnotherButton, &QPushButton::clicked, this, [this] { addAnotherFrame(); });
    buttons->addWidget(_addAnotherButton, 1);
    // Created without text: redrawSuccessStep names it "Go to Frame" or "Skip for Now". Both
    // wordings lead to goToFrame, so skipping also completes the wizard.
    _mainButton = new QPushButton(body);
    _mainButton->setObjectName(QStringLiteral("successMain"));
    _mainButton->setCursor(Qt::PointingHandCursor);
    _mainButton->setStyleSheet(onboardingLook::primaryButtonStyle());
    _mainButton->setMinimumHeight(40);
    connect(_mainButton, &QPushButton::clicked, this, [this] { goToFrame(); });
    buttons->addWidget(_mainButton, 1);
    column->addLayout(buttons);
    column->addStretch(1);
    return verticalScroll(body, this);
}

// Turns the fields into texts, colours and visibility and assigns no state of its own, so running
// it twice gives the same page. That lets callbacks and coroutines simply change a field and ask
// for a redraw.
void OnboardingWizardScreen::redrawSuccessStep()
{
    const bool home = _mode == FrameMode::home;
    // Only a home frame that has not checked in is "Almost done". For a standalone frame
    // _checkedIn does not count, and the headline says it is ready from the start.
    _successHeadline->setText(home && !_checkedIn ? QStringLiteral("Almost done — connecting your frame…")
                                                  : _frameName + QStringLiteral(" is ready!"));
    _successLine->setText(home ? QStringLiteral("Photos will sync automatically whenever you add them to your library.")
                               : QStringLiteral("Use the built-in wireless network whenever you want to send new "
                                                "photos."));

    _checkinCard->setVisible(home);
    if (home) {
        QRgb border = theme::kText;
        double alpha = 0.12;
        // Two flags give three states: neither set is waiting, with the spinner; _checkinSlow
        // alone is overdue, with mark and retry link; _checkedIn is done and wins over
        // _checkinSlow. A frame that reports late therefore moves from the warning to the
        // connected text, and the retry link goes away.
        _checkinSpinner->setVisible(!_checkedIn && !_checkinSlow);
        _checkinMark->setVisible(_checkedIn || _checkinSlow);
        _checkinRetry->setVisible(!_checkedIn && _checkinSlow);
        if (_checkedIn) {
            border = theme::kAccent;
            alpha = 0.7;
            _checkinMark->setPixmap(
                theme::iconPixmap(QStringLiteral("check_circle"), QColor::fromRgba(theme::kAccent), 22, _checkinMark));
            _checkinHeadline->setText(_frameName + QStringLiteral(" is connected and fetching its first photo."));
            _checkinText->setText(QStringLiteral("The screen flickers through a few colors while e-ink redraws — "
                                                 "that's normal. It takes about 30 seconds."));
        } else if (_checkinSlow) {
            border = theme::kOrange;
            alpha = 0.7;
            _checkinMark->setPixmap(
                theme::iconPixmap(QStringLiteral("wifi_off"), QColor::fromRgba(theme::kOrange), 22, _checkinMark));
            _checkinHeadline->setText(QStringLiteral("Your frame hasn't reached the server yet."));
            _checkinText->setText(QStringLiteral(
                "If the frame still shows its setup screen, the Wi-Fi password is most likely mistyped — it fails "
                "within seconds and waits for you to try again. Also check the network is 2.4 GHz (a name ending in "
                "“-5G” won't work). If the setup screen is GONE, the frame joined but can't reach Tavelo — check "
                "Tavelo is open and your firewall allows it. Still watching in the background in case it's just "
                "slow."));
        } else {
            _checkinHeadline->setText(QStringLiteral("Waiting for ") + _frameName
                                      + QStringLiteral(" to join your Wi-Fi…"));
            _checkinText->setText(QStringLiteral("This usually takes under a minute."));
        }
        // The style is built anew on each pass because the border follows the state: 0.12 alpha
        // while waiting, 0.7 once the frame has checked in or is overdue.
        _checkinCard->setStyleSheet(boxStyle(_checkinCard->objectName(), border, alpha));
    }
    // With a remote server the photos do not come from this computer, so it need not stay open.
    _stayOpenNote->setVisible(home && _services.provider.mode() != ServerMode::remote);

    // A standalone frame has a network to show only once a device is selected or manual entry is
    // in use; without either, the network card and all connection controls stay hidden.
    const bool showAp = !home && (_selectedDevice.has_value() || _manualEntry);
    _apCard->setVisible(showAp);
    _connectedBadge->setVisible(showAp && _frameConnected);
    _connectButton->setVisible(showAp && !_frameConnected);
    // While the status text is empty the box is hidden, leaving the button and the hint. Once
    // connected, the badge takes the place of all three.
    _statusBox->setVisible(showAp && !_frameConnected && !_connectionStatus.isEmpty());
    _connectHint->setVisible(showAp && !_frameConnected);
    if (showAp) {
        _apNetworkValue->setText(frameNetworkName());
        _apPasswordValue->setText(_apPassword);
        if (_isConnectingToFrame)
            _connectButton->setBusy(true, QStringLiteral("Connecting..."));
        else
            _connectButton->setBusy(false);
        // Set after setBusy in both branches, so the button's final state follows
        // _isConnectingToFrame and a second attempt cannot be clicked while one runs.
        _connectButton->setEnabled(!_isConnectingToFrame);
        _statusSpinner->setVisible(_isConnectingToFrame);
        _statusIcon->setVisible(!_isConnectingToFrame);
        // A failure changes colour, icon and border together: orange, warning sign and 0.5 alpha,
        // against text colour, info sign and 0.12. While an attempt runs, the spinner stands in
        // for the icon.
        const QRgb tint = _connectionFailed ? theme::kOrange : theme::kText;
        _statusIcon->setPixmap(theme::iconPixmap(_connectionFailed ? QStringLiteral("warning") : QStringLiteral("info"),
                                                 QColor::fromRgba(tint), 18, _statusIcon));
        _statusText->setText(_connectionStatus);
        _statusText->setStyleSheet(QStringLiteral("color: %1;").arg(rgba(tint, 1.0)));
        _statusBox->setStyleSheet(boxStyle(_statusBox->objectName(), tint, _connectionFailed ? 0.5 : 0.12));
    }

    // Done for both modes, and looked up on each redraw rather than cached, so once the manager
    // has nothing more to report the banner's text is cleared. Without a created frame there is no
    // id to ask about, and the text is empty too.
    const std::optional<QString> notKept =
        _createdFrame ? _services.frames.passwordNotKept(_createdFrame->id) : std::nullopt;
    _passwordNotKept->setText(notKept ? secretNotKeptText(QStringLiteral("the frame's Wi-Fi password"), *notKept)
                                      : QString());

    // || binds tighter than ?:, so the test is (home || _frameConnected). Home mode says "Go to
    // Frame" even before the check-in; a standalone frame has to be connected first, or the button
    // reads "Skip for Now".
    const QString main = home || _frameConnected ? QStringLiteral("Go to Frame") : QStringLiteral("Skip for Now");
    _mainButton->setText(main);
    _mainButton->setAccessibleName(main);
}

// Tries again to store the created frame's password when the banner's action is used. The write
// result is not inspected here: the redraw asks passwordNotKept again, which gives either no text
// or the present reason.
QCoro::Task<> OnboardingWizardScreen::keepPasswordAgain()
{
    if (!_createdFrame)
        co_return;
    QPointer<OnboardingWizardScreen> self(this);
    // Held by the coroutine while the write runs, since the screen may be gone before the frame
    // manager is done.
    std::shared_ptr<void> keepAlive = _services.keepAlive;
    FrameManager& frames = _services.frames;
    _passwordNotKept->setBusy(true);
    QCoro::Task<SecretWriteResult> keeping = frames.keepPasswordAgain(_createdFrame->id);
    co_await std::move(keeping);
    if (!self || _closed)
        co_return;
    _passwordNotKept->setBusy(false);
    redraw();
}

// Goes back to the Wi-Fi step for another try. The check-in timer is stopped so that it cannot
// fire for the old attempt while the user is typing. Both check-in flags are cleared so that the
// success step does not open with a leftover warning or success. The entered network name and
// password are not touched here.
void OnboardingWizardScreen::retryWifiCredentials()
{
    _checkinTimer.stop();
    _currentStep = 3;
    _errorMessage.reset();
    _checkinSlow = false;
    _checkedIn = false;
    redraw();
}

// The reset has to come first: startScan then begins from a cleared wizard, and nothing it sets is
// wiped afterwards. The screen stays open, unlike in goToFrame.
void OnboardingWizardScreen::addAnotherFrame()
{
    resetWizardState();
    startScan();
}

// Ends the wizard. It works once: a second click finds _closed set and returns, so _onComplete
// cannot be called twice from here.
void OnboardingWizardScreen::goToFrame()
{
    if (_closed)
        return;
    _connectionPollTimer.stop();
    // Coroutines of this screen that are still waiting test _closed when they resume and then
    // leave its widgets alone, so it is set before the callback runs.
    _closed = true;
    _autoConfirmTimer.stop();
    _checkinTimer.stop();
    unsubscribeFromPresence();
    // Comes last, since the callback may lead to the screen being deleted and no member is used
    // after it. The frame passed on can be empty, a case keepPasswordAgain tests for as well.
    if (_onComplete)
        _onComplete(_createdFrame);
}

} // namespace tavelo
