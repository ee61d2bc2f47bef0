/*
 * Walks the user through setting up a frame on five stacked pages, numbered by _currentStep from 0
 * to 4: select, configure, photos, home Wi-Fi and success. Handlers change the members and then
 * call redraw(), which copies that state into the widgets. Standalone mode goes from step 1
 * straight to configureFrame(), while home mode passes steps 2 and 3 first. Work that waits runs
 * in coroutines and callbacks that may outlive the widget, so they test a QPointer and _closed
 * before touching members. showOnboardingSideSheet() hosts the wizard and returns what its
 * completion callback delivered.
 */
#include "tavelo_desktop/screens/onboarding/onboarding_wizard_screen.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"

#include "tavelo_desktop/screens/connect/wifi_connect_guide.h"
#include "tavelo_desktop/screens/image_sources/image_sources_screen.h"
#include "tavelo_desktop/screens/onboarding/onboarding_look.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/frames_link/direct_transfer_service.h"
#include "tavelo_desktop/services/frames_link/wifi_connect_service.h"
#include "tavelo_desktop/services/updates/firmware_cache_service.h"
#include "tavelo_desktop/widgets/confirm_dialog.h"
#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/side_sheet.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/kept_secret.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/preferences.h"
#include "tavelo_shared/util/secret_store.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace tavelo {

using theme::rgba;

namespace {

void log(const QString& message) { logLine(QStringLiteral("Onboarding"), message); }

} // namespace

// The row of step dots joined by short lines, labels under the dots.
class OnboardingWizardScreen::StepDots : public QWidget
{
public:
    explicit StepDots(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("stepDots"));
        setFixedHeight(58);
    }

    // The step counts from zero and may lie past the last label, so the spoken number is capped:
    // with 4 labels, step 4 is read as "Step 4 of 4". update() only queues the repaint, which then
    // reads both stored values.
    void set(QStringList labels, int step)
    {
        _labels = std::move(labels);
        _step = step;
        setAccessibleName(
            QStringLiteral("Step %1 of %2").arg(std::min(step + 1, int(_labels.size()))).arg(_labels.size()));
        update();
    }

protected:
    // Dots before _step show a check, the one at _step shows its number in a filled, outlined
    // circle, and later ones are hollow. If _step is equal to or above the count, all dots are
    // checked and none is current.
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const int count = int(_labels.size());
        constexpr int kDot = 28;
        constexpr int kLine = 36;
        constexpr int kSlot = 72; // room for a label under each dot
        // The width is reckoned with slots of 72 and gaps of 36 between dots of 28, so
        // neighbouring slots overlap by 8. Three labels give 3 * 72 - 2 * 8 = 200, and x starts
        // the row so that this width is centred.
        const int total = count * kSlot + (count - 1) * (kLine - (kSlot - kDot));
        int x = (width() - total) / 2;
        const QColor accent = QColor::fromRgba(theme::kAccent);
        const QColor dim(255, 255, 255, 60);
        QFont labelFont = theme::textStyle(theme::TextRole::LabelSmall).font;
        QFont numberFont = theme::textStyle(theme::TextRole::LabelMedium).font;
        numberFont.setWeight(QFont::DemiBold);
        for (int i = 0; i < count; ++i) {
            const QRect slot(x, 0, kSlot, height());
            const QRect dot(slot.center().x() - kDot / 2, 4, kDot, kDot);
            const bool reached = _step >= i;
            const bool current = _step == i;
            if (reached) {
                painter.setPen(current ? QPen(QColor::fromRgba(theme::kText), 2) : Qt::NoPen);
                painter.setBrush(accent);
            } else {
                painter.setPen(QPen(dim, 1.5));
                painter.setBrush(Qt::NoBrush);
            }
            painter.drawEllipse(dot.adjusted(1, 1, -1, -1));
            if (reached && i < _step) {
                theme::icon(QStringLiteral("check"), QColor::fromRgba(theme::kOnAccent))
                    .paint(&painter, dot.adjusted(6, 6, -6, -6));
            } else {
                painter.setFont(numberFont);
                painter.setPen(reached ? QColor::fromRgba(theme::kOnAccent) : QColor(255, 255, 255, 140));
                painter.drawText(dot, Qt::AlignCenter, QString::number(i + 1));
            }
            painter.setFont(labelFont);
            painter.setPen(reached ? QColor::fromRgba(theme::kText) : QColor(255, 255, 255, 110));
            painter.drawText(QRect(slot.x(), dot.bottom() + 6, kSlot, 18), Qt::AlignHCenter | Qt::AlignTop, _labels[i]);
            if (i + 1 < count) {
                const int from = dot.right() + 6;
                const int to = from + kLine - 12;
                painter.setPen(QPen(i < _step ? accent : dim, 2, Qt::SolidLine, Qt::RoundCap));
                painter.drawLine(from, dot.center().y(), to, dot.center().y());
                // x is the left edge of the next slot, not of its dot: a slot reaches (72 - 28) /
                // 2 = 22 pixels beyond the dot on either side.
                x = to + 6 - (kSlot - kDot) / 2;
            }
        }
    }

private:
    QStringList _labels;
    int _step = 0;
};

// Binds the hooks to the running services. The lambdas hold references, so presence, firmware and
// gate must outlive the wizard that keeps the returned Seams. joinWifi and pickFolder are not set
// here; the constructor fills them in.
OnboardingWizardScreen::Seams OnboardingWizardScreen::applicationSeams(BlePresenceService& presence,
                                                                       FirmwareCacheService& firmware, FrameGate& gate)
{
    Seams seams;
    seams.preCacheFirmware = [&firmware] { return firmware.preCacheAllVersions(); };
    seams.joinFrameNetwork = [&presence, &gate](QWidget* context, QString apPassword,
                                                QString apSsid) -> QCoro::Task<bool> {
        // Captures belong to the lambda object and are not copied into the coroutine, so they are
        // used before the first suspension. Code added after the co_await should rely on
        // parameters and locals alone.
        QCoro::Task<bool> guide = WifiConnectGuide::showWithCredentials(
            context, WifiConnectGuide::applicationSeams(presence, gate), std::move(apPassword), std::move(apSsid));
        const bool joined = co_await std::move(guide);
        co_return joined;
    };
    seams.configureViaAccessPoint = [](std::shared_ptr<FrameApClient> frame, std::function<void(QString)> onStatus,
                                       QString ssid, QString password, QString serverUrl) {
        return DirectTransferService::configureAndConfirmViaAP(std::move(frame), std::move(onStatus), std::move(ssid),
                                                               std::move(password), std::move(serverUrl));
    };
    seams.interfaces = [] { return onboarding::systemInterfaces(); };
    return seams;
}

// The order matters: hooks and timers are prepared first, then buildUi() creates the fields and
// pages, and only then do the prefill and the subscriptions start, because they may touch those
// widgets straight away.
OnboardingWizardScreen::OnboardingWizardScreen(Services services, Seams seams, OnComplete onComplete, bool inSideSheet,
                                               QWidget* parent)
    : QWidget(parent), _services(services), _seams(std::move(seams)), _onComplete(std::move(onComplete)),
      _inSideSheet(inSideSheet)
{
    setObjectName(QStringLiteral("onboardingWizard"));
    // A hook that was passed in is kept. An empty one gets the real service here, because calling
    // an empty std::function throws. preCacheFirmware has no such default; an empty one skips the
    // caching.
    if (!_seams.interfaces)
        _seams.interfaces = [] { return onboarding::systemInterfaces(); };
    if (!_seams.joinWifi)
        _seams.joinWifi = [](QString ssid, QString password) {
            return WifiConnectService::connectToNetwork(std::move(ssid), std::move(password));
        };
    if (!_seams.pickFolder)
        _seams.pickFolder = ImageSourcesScreen::applicationSeams().pickDirectory;
    _autoConfirmTimer.setSingleShot(true);
    connect(&_autoConfirmTimer, &QTimer::timeout, this, [this] {
        // The field is checked again: a character deleted meanwhile cancels it.
        if (!_closed && _currentStep == 0 && _codeField->text().size() == 4 && !_useFullPassword)
            confirmSelection();
    });

    // Only the intervals are set here; neither polling timer ticks until it is started.
    _connectionPollTimer.setInterval(_seams.timings.connectionPollMs);
    connect(&_connectionPollTimer, &QTimer::timeout, this, [this] { checkFrameConnection(); });
    _checkinTimer.setInterval(_seams.timings.checkinPollMs);
    connect(&_checkinTimer, &QTimer::timeout, this, [this] { pollCheckin(); });

    buildUi();
    loadSavedWiFiCredentials();
    preCacheFirmware();
    subscribeToPresence();
    // The remote server's row says whether it is reached now.
    QPointer<OnboardingWizardScreen> self(this);
    // The id is kept so that the destructor can remove the listener. Closing the wizard leaves it
    // registered, which is why the callback tests _closed as well as the pointer.
    _providerListener = _services.provider.addListener([self] {
        if (!self || self->_closed)
            return;
        self->redrawConfigureStep();
        // The photos step waited for the server: it checks again once the server answers.
        if (self->_currentStep == 2 && !self->_gateOk && !self->_gateChecking && self->_services.handle
            && self->_services.handle->isReached())
            self->refreshSourceGate();
    });
    redraw();
}

// The QPointers held by the callbacks turn null only in the base class destructor, after the
// members here are gone. Timers, subscription and listener are therefore ended first. The provider
// must still exist at this point.
OnboardingWizardScreen::~OnboardingWizardScreen()
{
    _autoConfirmTimer.stop();
    _connectionPollTimer.stop();
    _checkinTimer.stop();
    unsubscribeFromPresence();
    if (_providerListener >= 0)
        _services.provider.removeListener(_providerListener);
}

// The stored subscription lets closing and destruction end the notifications; the QPointer covers
// one that arrives after the widget is gone.
void OnboardingWizardScreen::subscribeToPresence()
{
    QPointer<OnboardingWizardScreen> self(this);
    _presenceChanged = _services.presence.discoveredFramesChanged.subscribe([self](const DiscoveredFrames& frames) {
        if (self)
            self->onBleFramesChanged(frames);
    });
}

// Runs on closing and again in the destructor, so cancelling twice has to be harmless.
void OnboardingWizardScreen::unsubscribeFromPresence() { _presenceChanged.cancel(); }

void OnboardingWizardScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A widget gets a show event each time it reappears after being hidden, and the flag keeps
    // those from starting another scan. resetWizardState() does not clear it, so a new round gets
    // no scan from here.
    if (_startedScan)
        return;
    _startedScan = true;
    // Once the first picture of the sheet is on screen.
    QTimer::singleShot(0, this, [this] {
        if (!_closed)
            startScan();
    });
}

// Keys arrive here when the focused child has not used them. Enter takes the same path as the
// primary button and obeys its enabled state, so it cannot skip a step that the button refuses.
void OnboardingWizardScreen::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // A QCoro task starts at once and carries on when its handle is dropped, so the question
        // can wait for an answer without blocking this handler.
        requestCloseWizard();
        return;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && _currentStep <= 3
        && _primaryButton->isEnabled()) {
        nextStep();
        return;
    }
    QWidget::keyPressEvent(event);
}

// --- skeleton ---------------------------------------------------------------

void OnboardingWizardScreen::buildUi()
{
    // The home Wi-Fi fields exist from the start: the prefill fills them and
    // the provisioning reads them, whichever step lays them out.
    _homeSsidField = new QLineEdit(this);
    _homeSsidField->setObjectName(QStringLiteral("homeSsidField"));
    // A child that no layout manages would appear in the wizard's top left corner, so both fields
    // stay hidden until a page takes them over.
    _homeSsidField->hide();
    _homePasswordField = new QLineEdit(this);
    _homePasswordField->setObjectName(QStringLiteral("homePasswordField"));
    _homePasswordField->setEchoMode(QLineEdit::Password);
    _homePasswordField->hide();
    connect(_homeSsidField, &QLineEdit::textChanged, this, [this] { onTextChanged(); });
    connect(_homePasswordField, &QLineEdit::textChanged, this, [this] { onTextChanged(); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());
    _dots = new StepDots(this);
    layout->addSpacing(12);
    layout->addWidget(_dots);
    layout->addSpacing(4);

    // The pages must be added in step order, because redraw() uses _currentStep directly as the
    // page index.
    _pages = new QStackedWidget(this);
    _pages->addWidget(buildSelectStep());
    _pages->addWidget(buildConfigureStep());
    _pages->addWidget(buildPhotosStep());
    _pages->addWidget(buildHomeWifiStep());
    _pages->addWidget(buildSuccessStep());
    layout->addWidget(_pages, 1);
    layout->addWidget(buildNavigationButtons());
}

QWidget* OnboardingWizardScreen::buildHeader()
{
    auto* header = new QFrame(this);
    header->setObjectName(QStringLiteral("onboardingHeader"));
    header->setStyleSheet(
        QStringLiteral("#onboardingHeader { border-bottom: 1px solid %1; }").arg(rgba(theme::kText, 0.08)));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(10, 10, 20, 10);
    row->setSpacing(8);
    _closeButton = new QToolButton(header);
    _closeButton->setObjectName(QStringLiteral("onboardingClose"));
    _closeButton->setAutoRaise(true);
    _closeButton->setIcon(theme::icon(QStringLiteral("close")));
    _closeButton->setIconSize(QSize(22, 22));
    _closeButton->setToolTip(QStringLiteral("Close"));
    _closeButton->setAccessibleName(QStringLiteral("Close"));
    _closeButton->setCursor(Qt::PointingHandCursor);
    connect(_closeButton, &QToolButton::clicked, this, [this] { requestCloseWizard(); });
    row->addWidget(_closeButton);
    row->addWidget(styledLabel(QStringLiteral("Set Up New Frame"), theme::TextRole::TitleLarge,
                               QColor::fromRgba(theme::kText), header, false),
                   1);
    return header;
}

QWidget* OnboardingWizardScreen::buildNavigationButtons()
{
    _navigation = new QFrame(this);
    _navigation->setObjectName(QStringLiteral("onboardingNavigation"));
    _navigation->setStyleSheet(
        QStringLiteral("#onboardingNavigation { border-top: 1px solid %1; }").arg(rgba(theme::kText, 0.08)));
    auto* row = new QHBoxLayout(_navigation);
    row->setContentsMargins(20, 12, 20, 14);
    _backButton = new QPushButton(theme::icon(QStringLiteral("arrow_back")), QStringLiteral("Back"), _navigation);
    _backButton->setObjectName(QStringLiteral("onboardingBack"));
    _backButton->setFlat(true);
    _backButton->setAutoDefault(false);
    _backButton->setCursor(Qt::PointingHandCursor);
    connect(_backButton, &QPushButton::clicked, this, [this] { previousStep(); });
    _primaryButton = new BusyButton(QStringLiteral("Continue"), _navigation);
    _primaryButton->setObjectName(QStringLiteral("onboardingPrimary"));
    _primaryButton->setCursor(Qt::PointingHandCursor);
    _primaryButton->setMinimumWidth(140);
    _primaryButton->setStyleSheet(onboardingLook::primaryButtonStyle());
    connect(_primaryButton, &QPushButton::clicked, this, [this] { nextStep(); });
    row->addWidget(_backButton);
    row->addStretch(1);
    row->addWidget(_primaryButton);
    return _navigation;
}

// Makes one error box for a page and adds it to _errorBoxes. redraw() gives all of them the same
// message, so whichever page is open can show it. The parent owns the box.
QLabel* OnboardingWizardScreen::buildErrorBox(QWidget* parent)
{
    auto* box = new QLabel(parent);
    box->setObjectName(QStringLiteral("onboardingError"));
    box->setWordWrap(true);
    // Messages may contain characters such as < or &, which automatic format detection could take
    // for markup.
    box->setTextFormat(Qt::PlainText);
    box->setStyleSheet(QStringLiteral("#onboardingError { background: %1; border: 1px solid %2; border-radius: 8px;"
                                      " color: %3; padding: 10px 12px 10px 36px; }")
                           .arg(rgba(theme::kError, 0.12), rgba(theme::kError, 0.4), rgba(theme::kError, 1.0)));
    // The icon is a child placed by hand, outside the label's text layout. It ends at 11 + 18 = 29
    // pixels, and the left padding of 36 keeps the text clear of it.
    auto* icon = iconLabel(QStringLiteral("error"), QColor::fromRgba(theme::kError), 18, box);
    icon->move(11, 11);
    box->hide();
    _errorBoxes << box;
    return box;
}

// redraw() asks for the labels anew each time, because _mode can change while the wizard is open.
QStringList OnboardingWizardScreen::dotLabels() const { return onboarding::stepLabels(_mode); }

// Decides whether the current step has enough input to go on. nextStep() tests the gate on step 2
// but not, for example, the name on step 1, so the disabled button is what holds the user back
// there.
bool OnboardingWizardScreen::primaryEnabled() const
{
    if (_isConfiguring)
        return false;
    switch (_currentStep) {
    case 0: {
        if (_isScanning)
            return false;
        const bool credential =
            onboarding::isCredentialComplete(_useFullPassword, _codeField->text(), _fullPasswordField->text());
        // A typed network name takes the place of a picked device. Either one still needs a
        // complete code or full password beside it.
        if (_manualEntry)
            return onboarding::looksLikeFrameWifiName(_manualSsidField->text()) && credential;
        return _selectedDevice.has_value() && credential;
    }
    case 1: return !_frameName.isEmpty();
    // A gate that passed earlier does not count while a new check is running.
    case 2: return _gateOk && !_gateChecking;
    // Only the network name is required. An empty password is let through, as an open network has
    // none.
    case 3: return !_homeSsidField->text().isEmpty();
    default: return false;
    }
}

// Only stores the message. It becomes visible at the next redraw(), and nullopt hides the boxes.
void OnboardingWizardScreen::setError(std::optional<QString> message) { _errorMessage = std::move(message); }

// Brings all pages in line with the members, not just the visible one, so it can follow any change
// of state. Once _closed is set it does nothing and no longer emits changed().
void OnboardingWizardScreen::redraw()
{
    if (_closed)
        return;
    _dots->set(dotLabels(), _currentStep);
    const int page = std::clamp(_currentStep, 0, 4);
    // Switching only when the page differs keeps the scroll position during the redraws that
    // typing causes.
    if (_pages->currentIndex() != page) {
        _pages->setCurrentIndex(page);
        // A step opens at its top, wherever it was left when it was last shown (the frame before).
        if (auto* scroll = qobject_cast<QScrollArea*>(_pages->currentWidget()))
            scroll->verticalScrollBar()->setValue(0);
    }
    for (QLabel* box : _errorBoxes) {
        box->setText(_errorMessage.value_or(QString()));
        box->setVisible(_errorMessage.has_value());
    }
    _navigation->setVisible(_currentStep <= 3);
    _backButton->setVisible(_currentStep >= 1 && _currentStep <= 3);
    // While a scan or configuration runs, the label and enabled state are not worked out here; the
    // first redraw after it ends does that. The accessible name is set in both cases.
    const bool busy = _isScanning || _isConfiguring;
    if (busy) {
        _primaryButton->setBusy(true);
    } else {
        _primaryButton->setBusy(false);
        _primaryButton->setText(onboarding::primaryLabel(_currentStep, _mode));
        _primaryButton->setEnabled(primaryEnabled());
    }
    _primaryButton->setAccessibleName(onboarding::primaryLabel(_currentStep, _mode));
    redrawSelectStep();
    redrawConfigureStep();
    redrawPhotosStep();
    redrawHomeWifiStep();
    redrawSuccessStep();
    emit changed();
}

void OnboardingWizardScreen::onTextChanged()
{
    if (!_closed)
        redraw();
}

// Shared by the primary button and Enter. Standalone mode runs through steps 0 and 1 and then
// configures; home mode runs through 0, 1, 2 and 3 before the same call.
void OnboardingWizardScreen::nextStep()
{
    switch (_currentStep) {
    case 0: confirmSelection(); break;
    case 1:
        if (_mode == FrameMode::standalone) {
            configureFrame();
        } else {
            // The step changes before the check starts, so the photos page is already showing
            // while refreshSourceGate() does its work.
            _currentStep = 2;
            _errorMessage.reset();
            redraw();
            refreshSourceGate();
        }
        break;
    case 2:
        // With the gate shut the call does nothing, and the user stays on the photos step.
        if (_gateOk) {
            _currentStep = 3;
            _errorMessage.reset();
            redraw();
        }
        break;
    case 3: configureFrame(); break;
    default: break;
    }
}

void OnboardingWizardScreen::previousStep()
{
    if (_currentStep <= 0)
        return;
    if (_currentStep == 1)
        _autoConfirmCode = false; // the code still in the field must not confirm again by itself
    // What was entered is kept, and so is the last gate result: going from step 3 back to 2 does
    // not check again, while going forward from step 1 does.
    --_currentStep;
    _errorMessage.reset();
    redraw();
}

// Leaves the wizard without a frame. It asks first while configuring, or on step 4 in home mode
// until _checkedIn is set; in standalone mode step 4 closes without a question.
QCoro::Task<> OnboardingWizardScreen::requestCloseWizard()
{
    if (_closed)
        co_return;
    // Step 4 in home mode asks until the frame has checked in (the success step's state).
    const bool ask = _isConfiguring || (_currentStep == 4 && _mode == FrameMode::home && !_checkedIn);
    if (ask) {
        QPointer<OnboardingWizardScreen> self(this);
        const QString body =
            _isConfiguring
                ? QStringLiteral("Your frame is being configured right now — leaving may strand it half set up.")
                : QStringLiteral("Your frame hasn't confirmed its connection yet. You can leave — it will "
                                 "keep trying on its own — but you won't see whether it succeeded.");
        QCoro::Task<bool> question =
            ConfirmDialog::ask(this, QStringLiteral("Setup is still in progress"), body, QStringLiteral("Leave anyway"),
                               QStringLiteral("Keep setting up"));
        const bool leave = co_await std::move(question);
        // While the question is open the wizard may be destroyed, or closed by another request.
        // self is tested before _closed, because a destroyed object's members must not be read.
        if (!leave || !self || _closed)
            co_return;
    }
    // Set before anything else is torn down, so that late callbacks and a second close request
    // stop early.
    _closed = true;
    _autoConfirmTimer.stop();
    _connectionPollTimer.stop();
    _checkinTimer.stop();
    unsubscribeFromPresence();
    // This comes last because the callback may dismiss the sheet that holds the wizard. No member
    // should be touched after it.
    if (_onComplete)
        _onComplete(std::nullopt);
}

// Returns to step 0 for another frame, with standalone mode and an empty form. The presence and
// provider subscriptions stay in place, and a single redraw() at the end shows the finished state.
void OnboardingWizardScreen::resetWizardState()
{
    ++_setupRound;
    _autoConfirmTimer.stop();
    _currentStep = 0;
    _selectedDevice.reset();
    _selectedDeviceName.reset();
    _frameName.clear();
    {
        // Without the blockers, clearing a field would emit textChanged and redraw the wizard
        // while half of its state still belongs to the previous round. They release the signals at
        // the end of this block.
        const QSignalBlocker a(_codeField), b(_manualCodeField), c(_fullPasswordField), d(_manualPasswordField),
            e(_manualSsidField), f(_homeSsidField), g(_homePasswordField), h(_frameNameField);
        for (QLineEdit* field : {_codeField, _manualCodeField, _fullPasswordField, _manualPasswordField,
                                 _manualSsidField, _homeSsidField, _homePasswordField, _frameNameField})
            field->clear();
    }
    _apPassword.clear();
    _useFullPassword = false;
    _manualEntry = false;
    _mode = FrameMode::standalone;
    _createdFrame.reset();
    _apConfigStatus.clear();
    _errorMessage.reset();
    _autoConfirmCode = true;
    _gateOk = false;
    _gateChecking = false;
    _gateFolderCount = 0;
    _gateImageCount = 0;
    _gateRemoteKinds = {};
    _gateError.reset();
    _gateEmptyFolder.reset();
    _connectionPollTimer.stop();
    _checkinTimer.stop();
    _isConnectingToFrame = false;
    _frameConnected = false;
    _connectionStatus.clear();
    _connectionFailed = false;
    _connectionPollCount = 0;
    _checkinWatchStart.reset();
    _checkedIn = false;
    _checkinSlow = false;
    redraw();
}

// Prefills the home Wi-Fi fields from the saved name and password. A secret that cannot be read
// counts as absent, so a failure leads to the older preference and, if that is empty too, to an
// empty field.
QCoro::Task<> OnboardingWizardScreen::loadSavedWiFiCredentials()
{
    QPointer<OnboardingWizardScreen> self(this);
    Preferences& preferences = _services.preferences;
    const QString ssid = preferences.getString(QStringLiteral("wifi_ssid"));
    std::optional<QString> password;
    try {
        QCoro::Task<SecretRead> reading =
            readSecret(_services.secrets, QStringLiteral("wifi_password"), QStringLiteral("the home Wi-Fi password"));
        const SecretRead read = co_await std::move(reading);
        // Not read, the field stays empty for the user to type; nothing is written in its place.
        password = read.value();
    } catch (const std::exception&) {
        password.reset();
    }
    // Tested before any member is used, since the wait may have outlasted the wizard. The lines
    // between the co_await and this test work on locals only.
    if (!self || _closed)
        co_return;
    // Earlier installations kept the password as a plain preference.
    if (!password || password->isEmpty())
        password = _services.preferences.getString(QStringLiteral("wifi_password"));
    // A password is of no use without its network name, so neither field is filled when no name
    // was saved.
    if (ssid.isEmpty())
        co_return;
    _homeSsidField->setText(ssid);
    _homePasswordField->setText(password.value_or(QString()));
}

// Fetches firmware in the background and only logs the outcome; the wizard never waits for it.
// After the co_await no member is touched, so the wizard may be gone by then and no QPointer is
// needed.
QCoro::Task<> OnboardingWizardScreen::preCacheFirmware()
{
    if (!_seams.preCacheFirmware)
        co_return;
    QString failure;
    try {
        QCoro::Task<std::optional<QString>> caching = _seams.preCacheFirmware();
        const std::optional<QString> missing = co_await std::move(caching);
        if (missing)
            failure = *missing;
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
        // An empty failure text means success further down, so an exception without a message
        // needs words of its own.
        if (failure.isEmpty())
            failure = QStringLiteral("unknown error");
    }
    if (failure.isEmpty())
        log(QStringLiteral("Firmware pre-cached: stable + preview ready"));
    else
        log(QStringLiteral("Firmware pre-cache error: ") + failure);
}

// --- the side sheet -----------------------------------------------------------

QCoro::Task<std::optional<FrameConfig>> showOnboardingSideSheet(QWidget* context,
                                                                OnboardingWizardScreen::Services services,
                                                                OnboardingWizardScreen::Seams seams)
{
    // Both values are shared with the completion callback, which may run long after this function
    // has suspended. The wizard has to exist before its sheet can be opened, so the callback gets
    // an empty holder that is filled once open() returns.
    auto result = std::make_shared<std::optional<FrameConfig>>();
    auto sheet = std::make_shared<QPointer<SideSheet>>();
    auto* wizard = new OnboardingWizardScreen(
        services, std::move(seams),
        [result, sheet](std::optional<FrameConfig> frame) {
            *result = std::move(frame);
            // The holder is empty before the sheet is opened, and the QPointer turns null when the
            // sheet is destroyed. In both cases the result is still stored and only the dismissal
            // is skipped.
            if (*sheet)
                (*sheet)->dismiss();
        },
        true);
    SideSheet::Options options;
    options.width = onboarding::sheetWidth;
    options.dismissible = false; // a click beside the sheet does not close it
    SideSheet* opened = SideSheet::open(context, wizard, options);
    *sheet = opened;
    // The answer comes once the sheet is closed, or when it goes with its window.
    QCoro::Task<> closing = untilClosed(opened);
    // If the sheet goes with its window, the callback may never have run, and the result is then
    // still nullopt, the same answer as for leaving the wizard early.
    co_await std::move(closing);
    co_return *result;
}

} // namespace tavelo
