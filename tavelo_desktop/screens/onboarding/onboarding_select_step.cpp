// Step 0 of the add-frame wizard: the frames Bluetooth finds, the pairing
// code or full password, and the manual box for a frame typed by its Wi-Fi name.

#include "tavelo_desktop/screens/onboarding/onboarding_look.h"
#include "tavelo_desktop/screens/onboarding/onboarding_wizard_screen.h"
#include "tavelo_desktop/services/ble/ble_presence_service.h"
#include "tavelo_desktop/services/ble/frame_ble_service.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/signal_wait.h"

#include <QAction>
#include <QCoroTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <exception>

namespace tavelo {

using theme::rgba;

namespace {

void log(const QString& message) { logLine(QStringLiteral("Onboarding"), message); }

// The style rule is bound to the object name, so the background and border apply to the box alone
// and are not inherited by the labels and layouts inside it. The name is put into a "#name"
// selector and must therefore be usable as one.
QFrame* softBox(const QString& name, QWidget* parent)
{
    auto* box = new QFrame(parent);
    box->setObjectName(name);
    box->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 12px; }")
                           .arg(name, rgba(theme::kTileFill, 1.0), rgba(theme::kText, 0.08)));
    return box;
}

// One discovered frame: Bluetooth icon, its name, "Ready to connect", a selection mark.
class FrameTile : public TappableFrame
{
public:
    // The selection mark and card style are fixed here and have no setter. A changed selection is
    // shown by building new tiles, which is the task of rebuildTiles.
    FrameTile(const QString& name, bool selected, QWidget* parent) : TappableFrame(parent)
    {
        setObjectName(QStringLiteral("frameTile"));
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(name);
        setStyleSheet(onboardingLook::cardStyle(objectName(), selected));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 10, 14, 10);
        row->setSpacing(12);
        row->addWidget(iconLabel(QStringLiteral("bluetooth"), QColor::fromRgba(theme::kAccent), 22, this));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* title = new QLabel(name, this);
        title->setObjectName(QStringLiteral("tileName"));
        MonoFontOptions mono = MonoFontOptions::ofSize(15);
        mono.fontWeight = 600;
        monoFont(QColor::fromRgba(theme::kText), mono, title->font()).applyTo(title);
        texts->addWidget(title);
        texts->addWidget(onboardingLook::bodyText(QStringLiteral("Ready to connect"), this, 150));
        row->addLayout(texts, 1);
        row->addWidget(selected
                           ? iconLabel(QStringLiteral("check_circle"), QColor::fromRgba(theme::kAccent), 22, this)
                           : iconLabel(QStringLiteral("radio_button_unchecked"), QColor(255, 255, 255, 110), 22, this));
    }
};

} // namespace

// Builds all the parts of the step once: scanning, found frames, nothing found and manual entry.
// redrawSelectStep later decides which of them is visible, so the texts and states that depend on
// the wizard are left empty here. The signal connections come last because they need the fields of
// both the confirmation box and the manual box.
QWidget* OnboardingWizardScreen::buildSelectStep()
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(14);

    // Title row.
    auto* titleRow = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(styledLabel(QStringLiteral("Select Your Frame"), theme::TextRole::TitleLarge,
                                  QColor::fromRgba(theme::kText), body));
    titles->addWidget(onboardingLook::bodyText(QStringLiteral("Choose a nearby Tavelo frame to set up"), body));
    titleRow->addLayout(titles, 1);
    auto* rescan = new BusyButton(QStringLiteral("Rescan"), body);
    rescan->setObjectName(QStringLiteral("rescanButton"));
    rescan->setIcon(theme::icon(QStringLiteral("refresh"), QColor::fromRgba(theme::kAccent)));
    rescan->setFlat(true);
    // In a dialog, Qt lets Enter press an auto-default button. Without this, Enter in the code
    // field could start a new scan, which drops the selection.
    rescan->setAutoDefault(false);
    rescan->setCursor(Qt::PointingHandCursor);
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without
    // being held. startScan therefore has to handle its own errors and check for itself that the
    // screen still exists.
    connect(rescan, &QPushButton::clicked, this, [this] { startScan(); });
    // Kept under its base type. redrawSelectStep casts it back to BusyButton, so nothing else may
    // be stored here.
    _rescanButton = rescan;
    titleRow->addWidget(rescan, 0, Qt::AlignTop);
    column->addLayout(titleRow);

    // Scanning.
    _scanningBox = softBox(QStringLiteral("scanningBox"), body);
    {
        auto* layout = new QVBoxLayout(_scanningBox);
        layout->setContentsMargins(20, 28, 20, 28);
        layout->setSpacing(12);
        auto* spinner = new Spinner(28, _scanningBox);
        spinner->setColor(QColor::fromRgba(theme::kAccent));
        layout->addWidget(spinner, 0, Qt::AlignHCenter);
        auto* text = onboardingLook::bodyText(QStringLiteral("Scanning for Tavelo frames..."), _scanningBox, 200);
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text);
    }
    column->addWidget(_scanningBox);

    // Discovered frames and the confirmation box.
    _framesBox = new QWidget(body);
    {
        auto* layout = new QVBoxLayout(_framesBox);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        _countLine = styledLabel(QString(), theme::TextRole::LabelLarge, QColor(255, 255, 255, 170), _framesBox);
        _countLine->setObjectName(QStringLiteral("foundCount"));
        layout->addWidget(_countLine);
        // Stays empty until rebuildTiles fills it. Having its own layout keeps the tiles between
        // the count line and the confirmation box, however often they are replaced.
        _tilesLayout = new QVBoxLayout;
        _tilesLayout->setSpacing(8);
        layout->addLayout(_tilesLayout);
        layout->addSpacing(6);

        // A child of the frames box, so it disappears together with the list even if its own
        // visible flag is set.
        _confirmBox = softBox(QStringLiteral("confirmBox"), _framesBox);
        auto* confirm = new QVBoxLayout(_confirmBox);
        confirm->setContentsMargins(18, 16, 18, 16);
        confirm->setSpacing(10);
        auto* head = new QHBoxLayout;
        head->setSpacing(8);
        head->addWidget(iconLabel(QStringLiteral("lock"), QColor::fromRgba(theme::kAccent), 18, _confirmBox));
        head->addWidget(onboardingLook::heading(QStringLiteral("Confirm Frame"), _confirmBox), 1);
        confirm->addLayout(head);
        _confirmPrompt = onboardingLook::bodyText(QString(), _confirmBox);
        confirm->addWidget(_confirmPrompt);
        _codeField = onboardingLook::codeField(QStringLiteral("_ _ _ _"), 4, 26, _confirmBox);
        _codeField->setObjectName(QStringLiteral("codeField"));
        _codeField->setAccessibleName(QStringLiteral("Frame code"));
        confirm->addWidget(_codeField);
        _fullPasswordField = onboardingLook::codeField(QStringLiteral("Full password"), 0, 18, _confirmBox);
        _fullPasswordField->setObjectName(QStringLiteral("fullPasswordField"));
        _fullPasswordField->setAccessibleName(QStringLiteral("Frame password"));
        confirm->addWidget(_fullPasswordField);
        // Has no text yet: redrawSelectStep sets it according to whether the code or the full
        // password is in use.
        _confirmSwitch = onboardingLook::linkButton(QString(), _confirmBox);
        connect(_confirmSwitch, &QPushButton::clicked, this, [this] { setUseFullPassword(!_useFullPassword); });
        confirm->addWidget(_confirmSwitch, 0, Qt::AlignLeft);
        _showOnFrameButton = new QPushButton(theme::icon(QStringLiteral("qr_code"), QColor::fromRgba(theme::kOnAccent)),
                                             QStringLiteral("Show on Frame"), _confirmBox);
        _showOnFrameButton->setObjectName(QStringLiteral("showOnFrame"));
        _showOnFrameButton->setToolTip(QStringLiteral("Show the set-up QR code on the frame's screen"));
        _showOnFrameButton->setAutoDefault(false);
        _showOnFrameButton->setCursor(Qt::PointingHandCursor);
        // The selection is looked up at the time of the click, since a new scan may have cleared
        // it after the button was built.
        connect(_showOnFrameButton, &QPushButton::clicked, this, [this] {
            if (_selectedDevice)
                showQrOnFrame(*_selectedDevice);
        });
        confirm->addWidget(_showOnFrameButton, 0, Qt::AlignLeft);
        layout->addWidget(_confirmBox);
    }
    column->addWidget(_framesBox);

    // Nothing found.
    _noFramesBox = softBox(QStringLiteral("noFramesBox"), body);
    {
        auto* layout = new QVBoxLayout(_noFramesBox);
        layout->setContentsMargins(20, 24, 20, 20);
        layout->setSpacing(8);
        layout->addWidget(
            iconLabel(QStringLiteral("bluetooth_searching"), QColor(255, 255, 255, 140), 40, _noFramesBox), 0,
            Qt::AlignHCenter);
        auto* title = onboardingLook::heading(QStringLiteral("No frames found"), _noFramesBox);
        title->setAlignment(Qt::AlignCenter);
        layout->addWidget(title);
        auto* text = onboardingLook::bodyText(
            QStringLiteral("Make sure your Tavelo frame is powered on and showing the setup screen."), _noFramesBox);
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text);
        auto* manual = onboardingLook::linkButton(QStringLiteral("Can't find it? Set up manually"), _noFramesBox);
        manual->setObjectName(QStringLiteral("setUpManually"));
        // Goes through setManualEntry, which also redraws, so this box gives way to the manual one
        // and the name field gets the focus.
        connect(manual, &QPushButton::clicked, this, [this] { setManualEntry(true); });
        layout->addWidget(manual, 0, Qt::AlignHCenter);
        auto* again = new QPushButton(theme::icon(QStringLiteral("refresh"), QColor::fromRgba(theme::kOnAccent)),
                                      QStringLiteral("Scan Again"), _noFramesBox);
        again->setObjectName(QStringLiteral("scanAgain"));
        again->setAutoDefault(false);
        again->setCursor(Qt::PointingHandCursor);
        connect(again, &QPushButton::clicked, this, [this] { startScan(); });
        layout->addWidget(again, 0, Qt::AlignHCenter);
    }
    column->addWidget(_noFramesBox);

    // Creates the manual fields, which the connections below use. It has to run before them.
    _manualBox = buildManualSetupUi(body);
    column->addWidget(_manualBox);
    column->addWidget(buildErrorBox(body));
    column->addStretch(1);

    // One code and one password, whichever box the user types them in.
    auto mirror = [this](QLineEdit* from, QLineEdit* to) {
        // Copies on textChanged, which covers typing as well as changes made by code. Clearing one
        // field with clear() therefore clears its partner too.
        connect(from, &QLineEdit::textChanged, this, [from, to] {
            if (to->text() != from->text()) {
                // Keeps the copy from sending its own textChanged. Otherwise the partner would
                // copy back and the handlers below would run a second time for one change.
                const QSignalBlocker quiet(to);
                to->setText(from->text());
            }
        });
    };
    mirror(_codeField, _manualCodeField);
    mirror(_manualCodeField, _codeField);
    mirror(_fullPasswordField, _manualPasswordField);
    mirror(_manualPasswordField, _fullPasswordField);
    // Connected after the mirrors, and Qt calls slots in the order they were connected. When the
    // user types in the manual code field, the text has thus already reached _codeField, which is
    // the one onPinComplete reads.
    for (QLineEdit* field : {_codeField, _manualCodeField})
        connect(field, &QLineEdit::textChanged, this, [this] {
            onTextChanged();
            onPinComplete();
        });
    for (QLineEdit* field : {_fullPasswordField, _manualPasswordField, _manualSsidField})
        connect(field, &QLineEdit::textChanged, this, [this] { onTextChanged(); });
    // Typing in the manual box identifies the frame by the typed name.
    for (QLineEdit* field : {_manualSsidField, _manualCodeField, _manualPasswordField})
        connect(field, &QLineEdit::textEdited, this, [this] {
            // The manual box is also shown when Bluetooth is unavailable, with _manualEntry still
            // false. The first typed character sets it. The check keeps later characters from
            // causing another redraw here.
            if (!_manualEntry) {
                _manualEntry = true;
                redraw();
            }
        });
    return verticalScroll(body, this);
}

// Builds the box for a frame known only by its Wi-Fi name and stores its fields in members. The
// code and password fields lie one above the other, and redrawSelectStep shows one of them at a
// time.
QWidget* OnboardingWizardScreen::buildManualSetupUi(QWidget* parent)
{
    auto* box = softBox(QStringLiteral("manualBox"), parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(8);
    auto* head = new QHBoxLayout;
    head->setSpacing(10);
    head->addWidget(iconLabel(QStringLiteral("wifi"), QColor::fromRgba(theme::kAccent), 22, box));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    titles->addWidget(onboardingLook::heading(QStringLiteral("Manual Setup"), box));
    titles->addWidget(onboardingLook::bodyText(QStringLiteral("Enter the Wi-Fi details shown on your frame"), box));
    head->addLayout(titles, 1);
    layout->addLayout(head);
    layout->addSpacing(6);
    layout->addWidget(
        styledLabel(QStringLiteral("Frame Wi-Fi Name"), theme::TextRole::LabelMedium, QColor(255, 255, 255, 200), box));
    _manualSsidField = new QLineEdit(box);
    _manualSsidField->setObjectName(QStringLiteral("manualSsidField"));
    _manualSsidField->setAccessibleName(QStringLiteral("Frame Wi-Fi Name"));
    _manualSsidField->setPlaceholderText(QStringLiteral("Tavelo-XXXXXX"));
    _manualSsidField->addAction(theme::icon(QStringLiteral("wifi"), QColor(255, 255, 255, 150)),
                                QLineEdit::LeadingPosition);
    // These hints ask an input method not to complete or capitalise the text, since a network name
    // is not an ordinary word.
    _manualSsidField->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    monoFont(QColor::fromRgba(theme::kText), MonoFontOptions::ofSize(15), _manualSsidField->font())
        .applyTo(_manualSsidField);
    _manualSsidField->setMinimumHeight(38);
    layout->addWidget(_manualSsidField);
    layout->addSpacing(4);
    _manualCodeLabel =
        styledLabel(QStringLiteral("Frame Code"), theme::TextRole::LabelMedium, QColor(255, 255, 255, 200), box);
    layout->addWidget(_manualCodeLabel);
    _manualCodeField = onboardingLook::codeField(QStringLiteral("_ _ _ _"), 4, 26, box);
    _manualCodeField->setObjectName(QStringLiteral("manualCodeField"));
    _manualCodeField->setAccessibleName(QStringLiteral("Frame code"));
    layout->addWidget(_manualCodeField);
    _manualPasswordField = onboardingLook::codeField(QStringLiteral("Full password"), 0, 18, box);
    _manualPasswordField->setObjectName(QStringLiteral("manualPasswordField"));
    _manualPasswordField->setAccessibleName(QStringLiteral("Frame password"));
    layout->addWidget(_manualPasswordField);
    _manualSwitch = onboardingLook::linkButton(QString(), box);
    // Unlike the switch in the confirmation box, this one also marks the entry as manual when the
    // user turns to the full password.
    connect(_manualSwitch, &QPushButton::clicked, this, [this] {
        if (_useFullPassword) {
            setUseFullPassword(false);
        } else {
            // Set before the call below, because setUseFullPassword redraws and the redraw depends
            // on this flag.
            _manualEntry = true;
            setUseFullPassword(true);
        }
    });
    layout->addWidget(_manualSwitch, 0, Qt::AlignLeft);
    return box;
}

// Picks the one part that is shown, in order of priority. A running scan counts only while the
// list is empty, so the first frame found replaces the spinner at once. "none" needs working
// Bluetooth and no manual entry. What remains, such as a computer without usable Bluetooth, leads
// to the manual box.
QString OnboardingWizardScreen::selectBody() const
{
    const DiscoveredFrames frames = _services.presence.discoveredFrames();
    if (_isScanning && frames.size() == 0)
        return QStringLiteral("scanning");
    if (frames.size() > 0)
        return QStringLiteral("frames");
    if (_services.presence.isAvailable() && !_manualEntry)
        return QStringLiteral("none");
    return QStringLiteral("manual");
}

QString OnboardingWizardScreen::foundCountText() const
{
    return onboarding::foundCountText(int(_services.presence.discoveredFrames().size()));
}

// Lists the names in the same order as the tiles, so a position in this list is also a valid index
// for tapTile until the list of frames changes.
QStringList OnboardingWizardScreen::tileNames() const
{
    QStringList names;
    const DiscoveredFrames frames = _services.presence.discoveredFrames();
    for (const DiscoveredFrame& frame : frames.items())
        names << frame.name;
    return names;
}

// Does what a tap on the tile at this position does. An index outside the current list is ignored,
// which also covers a frame that has disappeared in the meantime.
void OnboardingWizardScreen::tapTile(int index)
{
    const DiscoveredFrames frames = _services.presence.discoveredFrames();
    if (index >= 0 && index < frames.size())
        selectDevice(frames.items()[size_t(index)].device);
}

// Called on each redraw that shows the list, so it first compares a signature of what the tiles
// show and leaves them alone when nothing has changed. Otherwise it replaces all the tiles.
void OnboardingWizardScreen::rebuildTiles()
{
    const DiscoveredFrames frames = _services.presence.discoveredFrames();
    QString signature;
    // For one selected frame with id "AA" and name "Tavelo-A1B2C3" the signature becomes
    // "AA=Tavelo-A1B2C3;|AA". The part after the bar makes a change of selection count as a
    // change, since a tile cannot alter its mark.
    for (const DiscoveredFrame& frame : frames.items())
        signature += frame.device.id + QLatin1Char('=') + frame.name + QLatin1Char(';');
    signature += QLatin1Char('|') + (_selectedDevice ? _selectedDevice->id : QString());
    if (signature == _tilesSignature)
        return;
    _tilesSignature = signature;
    // A tile may be the one whose tap runs this: it goes once the tap is over.
    for (QWidget* tile : std::as_const(_tiles)) {
        // deleteLater only takes effect once control is back in the event loop. Hiding the tile
        // and taking it out of the layout keeps the old one from showing next to its replacement
        // until then.
        tile->hide();
        _tilesLayout->removeWidget(tile);
        tile->deleteLater();
    }
    _tiles.clear();
    for (const DiscoveredFrame& frame : frames.items()) {
        // Ids are compared without regard to case, as in displayNameForDevice, so the mark does
        // not get lost when the same id is spelled differently.
        const bool selected = _selectedDevice && _selectedDevice->id.compare(frame.device.id, Qt::CaseInsensitive) == 0;
        auto* tile = new FrameTile(frame.name, selected, _framesBox);
        // The tap handler outlives this loop and the local list of frames, so it captures its own
        // copy of the device.
        const BleDevice device = frame.device;
        tile->onTap = [this, device] { selectDevice(device); };
        _tilesLayout->addWidget(tile);
        _tiles << tile;
    }
}

// Brings the whole step in line with the current state and is meant to be called after any change
// to it. It only reads the state and sets widgets, so an extra call does no harm.
void OnboardingWizardScreen::redrawSelectStep()
{
    // Valid because buildSelectStep stores a BusyButton in this member. It also means that the
    // step must have been built before the first redraw.
    auto* rescan = static_cast<BusyButton*>(_rescanButton);
    if (_isScanning) {
        rescan->setBusy(true, QStringLiteral("Scanning..."));
    } else {
        rescan->setBusy(false);
        rescan->setText(QStringLiteral("Rescan"));
        // A new scan clears the selected device, so scanning is not offered while the frame is
        // being configured.
        rescan->setEnabled(!_isConfiguring);
    }
    const QString body = selectBody();
    _scanningBox->setVisible(body == QLatin1String("scanning"));
    _framesBox->setVisible(body == QLatin1String("frames"));
    _noFramesBox->setVisible(body == QLatin1String("none"));
    _manualBox->setVisible(body == QLatin1String("manual"));
    // Tiles are brought up to date only while they can be seen. The signature still holds the
    // older state, so the next visible redraw notices any difference.
    if (body == QLatin1String("frames")) {
        _countLine->setText(foundCountText());
        rebuildTiles();
    }
    // The code is asked for only after a frame has been picked, since the password is derived from
    // the code together with the frame's name.
    _confirmBox->setVisible(_selectedDevice.has_value());
    _confirmPrompt->setText(_useFullPassword
                                ? QStringLiteral("Enter the full password shown on the frame screen or QR code.")
                                : QStringLiteral("Enter the 4-character code shown on the frame screen."));
    // Both boxes follow the same flag, so code and password never appear together and the switch
    // in one box also changes the other.
    _codeField->setVisible(!_useFullPassword);
    _fullPasswordField->setVisible(_useFullPassword);
    const QString toFull = QStringLiteral("No 4-character code? Enter the full frame password →");
    const QString toCode = QStringLiteral("← Enter 4-character code instead");
    _confirmSwitch->setText(_useFullPassword ? toCode : toFull);
    _manualSwitch->setText(_useFullPassword ? toCode : toFull);
    _manualCodeLabel->setText(_useFullPassword ? QStringLiteral("Frame Password") : QStringLiteral("Frame Code"));
    _manualCodeField->setVisible(!_useFullPassword);
    _manualPasswordField->setVisible(_useFullPassword);
}

// Changes between the 4-character code and the full password for both boxes. The entry being left
// is cleared, so that a hidden field does not keep an old value.
void OnboardingWizardScreen::setUseFullPassword(bool on)
{
    if (on == _useFullPassword)
        return;
    _useFullPassword = on;
    // The timer may have been started by a complete code. It must not confirm after the user has
    // turned to the other kind of entry.
    _autoConfirmTimer.stop();
    if (on) {
        // The mirror clears the manual field as well. The flag above is already set, so the
        // resulting onPinComplete does nothing.
        _codeField->clear();
    } else {
        _fullPasswordField->clear();
    }
    redraw();
    if (!on && _currentStep == 0) {
        // Asks for the visibility after the redraw, because the redraw decides which box is on
        // screen. The field in that box gets the focus.
        QLineEdit* code = _confirmBox->isVisible() ? _codeField : _manualCodeField;
        code->setFocus();
    }
}

// The redraw comes before the focus, so the manual box has had its chance to appear when its name
// field is given the cursor.
void OnboardingWizardScreen::setManualEntry(bool on)
{
    _manualEntry = on;
    redraw();
    if (on)
        _manualSsidField->setFocus();
}

// Starts Bluetooth if needed, scans, and waits in short steps until a frame turns up or the steps
// are used up. The outcome is kept in local variables and put on the screen at the end, after
// checking that the wizard is still there.
QCoro::Task<> OnboardingWizardScreen::startScan()
{
    if (_closed)
        co_return;
    QPointer<OnboardingWizardScreen> self(this);
    _isScanning = true;
    _errorMessage.reset();
    // A new scan starts without a selection, which also hides the confirmation box until a frame
    // is picked again.
    _selectedDevice.reset();
    _selectedDeviceName.reset();
    redraw();
    BlePresenceService& presence = _services.presence;
    std::optional<QString> failure;
    std::optional<QString> scanError;
    try {
        // Bluetooth may have been switched on since the last attempt, so each scan tries to
        // initialise it again. The second check further down sees whether that helped.
        if (!presence.isAvailable()) {
            QCoro::Task<void> starting = presence.initialize();
            co_await std::move(starting);
            if (!self || _closed)
                co_return;
        }
        // Still unavailable after the attempt, so there is no scan. The user gets the specific
        // reason in place of the text about no frames being nearby.
        if (!presence.isAvailable()) {
            QCoro::Task<std::optional<QString>> asking = bluetoothUnavailableReason();
            failure = co_await std::move(asking);
        } else {
            // Frames that are already known are shown right away, without a new scan or a wait.
            if (presence.discoveredFrames().size() == 0) {
                QCoro::Task<void> scanning = presence.startScanning();
                co_await std::move(scanning);
                log(QStringLiteral("Waiting for BLE scan results (up to 8s)..."));
                const Timings timings = _seams.timings;
                // The longest wait is scanSteps times scanStepMs. Short steps let the loop notice
                // a found frame or a closed wizard soon, instead of after the full time.
                for (int step = 0; step < timings.scanSteps; ++step) {
                    // Checked in each round, because the sleep at the end of the previous one may
                    // have outlived the screen. The check after the try block covers the last
                    // sleep.
                    if (!self || _closed)
                        co_return;
                    if (presence.discoveredFrames().size() > 0)
                        break;
                    co_await QCoro::sleepFor(std::chrono::milliseconds(timings.scanStepMs));
                }
            }
        }
    } catch (const std::exception& e) {
        scanError = QString::fromUtf8(e.what());
    }
    if (!self || _closed)
        co_return;
    _isScanning = false;
    // An exception comes first, then the reason why Bluetooth is unavailable. Only if neither is
    // set does the number of frames decide between no message and the advice to wake the frame.
    if (scanError) {
        _errorMessage = QStringLiteral("Bluetooth scan failed: ") + *scanError;
    } else if (failure) {
        _errorMessage = failure;
    } else if (presence.discoveredFrames().size() > 0) {
        _errorMessage.reset();
    } else {
        _errorMessage =
            QStringLiteral("No Tavelo frames found nearby. Make sure your frame is awake and Bluetooth is enabled.");
    }
    redraw();
}

// Turns the state of the adapter into a sentence for the user. It is called after initialisation
// has left Bluetooth unavailable, so it returns a text on every path, including when asking for
// the state throws.
QCoro::Task<std::optional<QString>> OnboardingWizardScreen::bluetoothUnavailableReason()
{
    // Held as a local reference, so the code after the wait below does not have to go through the
    // wizard, which may be gone by then.
    BleCentral& central = _services.central;
    const QString unreachable = QStringLiteral(
        "Unable to access Bluetooth. Check that Bluetooth is turned on for THIS COMPUTER, then try again. (The frame "
        "turns its own Bluetooth on automatically while it shows the setup screen.)");
    BleAdapterState state = BleAdapterState::unknown;
    try {
        if (!central.isSupported())
            co_return QStringLiteral("Bluetooth Low Energy is not supported on this device.");
        state = central.adapterState();
        if (state == BleAdapterState::unknown || state == BleAdapterState::turningOn) {
            // The platform has not decided yet: give it a moment to say.
            auto deciding = waitForSignal(&central, &BleCentral::adapterStateChanged,
                                          std::chrono::milliseconds(_seams.timings.adapterStateMs));
            // The state is read again only if the signal came within the time allowed. On a
            // timeout it stays undecided and ends in the general "not ready" text at the bottom.
            if (co_await std::move(deciding))
                state = central.adapterState();
        }
    } catch (const std::exception&) {
        co_return unreachable;
    }
    if (state == BleAdapterState::off)
        co_return QStringLiteral(
            "Bluetooth is turned off. Please enable Bluetooth in your system settings and try again.");
    if (state == BleAdapterState::unavailable)
        co_return QStringLiteral("Bluetooth adapter not found. Please check your Bluetooth hardware.");
    // Covers what is left, such as an adapter that is still undecided or still turning on.
    co_return QStringLiteral("Bluetooth is not ready. Please check your Bluetooth settings.");
}

// Called with the new list of frames. The first frame found ends the scanning display at once,
// without waiting for the next step of the loop in startScan, which then finds the list filled and
// stops as well.
void OnboardingWizardScreen::onBleFramesChanged(const DiscoveredFrames& frames)
{
    if (_closed)
        return;
    if (_isScanning && frames.size() > 0) {
        _isScanning = false;
        _errorMessage.reset();
    }
    redraw();
}

// Looks up the name under which the frame is listed. A device that is no longer in the list still
// gets a name, the one reported by the platform.
QString OnboardingWizardScreen::displayNameForDevice(const BleDevice& device) const
{
    const DiscoveredFrames frames = _services.presence.discoveredFrames();
    for (const DiscoveredFrame& frame : frames.items()) {
        if (frame.device.id.compare(device.id, Qt::CaseInsensitive) == 0)
            return frame.name;
    }
    return device.platformName;
}

// Takes over the tapped frame, proposes a name for it and opens the confirmation box. The shown
// name is stored with the device because frameWifiName later uses it, even if the frame has left
// the list by then.
void OnboardingWizardScreen::selectDevice(const BleDevice& device)
{
    const QString name = displayNameForDevice(device);
    _selectedDevice = device;
    _selectedDeviceName = name;
    _frameName = QStringLiteral("Frame ") + onboarding::withoutNamePrefix(name);
    _errorMessage.reset();
    redraw();
    // Waits for the next turn of the event loop, so the tap has been fully handled and does not
    // take the focus back. With this as context the call is dropped if the screen is destroyed
    // first, and _closed covers one that is closed but still exists.
    QTimer::singleShot(0, this, [this] {
        if (!_closed)
            (_useFullPassword ? _fullPasswordField : _codeField)->setFocus();
    });
}

// Starts the delay before a complete code is confirmed without a click. It applies to the first
// step and to code entry only. Starting a running timer begins the delay anew, so a correction to
// the fourth character gets the full time.
void OnboardingWizardScreen::onPinComplete()
{
    if (_autoConfirmCode && !_useFullPassword && _codeField->text().size() == 4 && _currentStep == 0) {
        _autoConfirmTimer.start(_seams.timings.autoConfirmMs);
    }
}

// Checks the input, works out the access point password and moves to the next step. Both ways of
// identifying a frame end with _apPassword and a name for the frame. A failed check shows its
// message and leaves the step unchanged.
QCoro::Task<> OnboardingWizardScreen::confirmSelection()
{
    // A click and the automatic confirmation can both arrive. The second one finds the step
    // already changed and does nothing.
    if (_closed || _currentStep != 0)
        co_return;
    auto fail = [this](const QString& message) {
        _errorMessage = message;
        redraw();
    };
    // Reads the field of the confirmation box for both kinds of entry, which works because the
    // mirror keeps it equal to the manual one. Spaces at the ends and lower case are forgiven: "
    // abcd1234 " becomes "ABCD1234". Fewer than 8 characters are refused and leave _apPassword as
    // it was.
    auto takeFullPassword = [this]() -> bool {
        const QString password = _fullPasswordField->text().trimmed().toUpper();
        if (password.size() < 8)
            return false;
        _apPassword = password;
        return true;
    };
    // Treated like the full password, so "ab12" counts as "AB12". The mirror makes this the manual
    // code as well.
    const QString code = _codeField->text().trimmed().toUpper();
    if (_manualEntry) {
        const QString typed = _manualSsidField->text().trimmed();
        if (typed.isEmpty() || !onboarding::looksLikeFrameWifiName(typed)) {
            fail(QStringLiteral("Please enter the frame Wi-Fi name — it looks like Tavelo-A1B2C3"));
            co_return;
        }
        const QString normalised = onboarding::normalisedFrameWifiName(typed);
        // Written back to the field because frameWifiName and configureFrameViaAP read the name
        // from there. They then use the same spelling from which the password is derived.
        _manualSsidField->setText(normalised);
        if (_useFullPassword) {
            if (!takeFullPassword()) {
                fail(QStringLiteral("Please enter the full password from the frame"));
                co_return;
            }
        } else {
            if (code.size() < 4) {
                fail(QStringLiteral("Please enter the 4-character code shown on the frame"));
                co_return;
            }
            // The password depends on both the code and the network name, so it gives no result
            // when the name does not have the expected form.
            const std::optional<QString> password = onboarding::buildApPassword(code, normalised);
            if (!password) {
                fail(QStringLiteral("Invalid frame Wi-Fi name format"));
                co_return;
            }
            _apPassword = *password;
        }
        // remove() changes the string it is called on, so it works on a copy. "Tavelo-A1B2C3"
        // gives the frame name "Frame A1B2C3".
        _frameName = QStringLiteral("Frame ") + QString(normalised).remove(QStringLiteral("Tavelo-"));
    } else {
        if (!_selectedDevice) {
            fail(QStringLiteral("Please select a frame"));
            co_return;
        }
        if (_useFullPassword) {
            if (!takeFullPassword()) {
                fail(QStringLiteral("Please enter the full password from the frame"));
                co_return;
            }
        } else {
            if (code.size() < 4) {
                fail(QStringLiteral("Please enter the 4-character code shown on the frame"));
                co_return;
            }
            // _manualEntry is false in this branch, so frameWifiName returns the name of the
            // selected frame and not the typed one.
            const std::optional<QString> password = onboarding::buildApPassword(code, frameWifiName());
            if (!password) {
                fail(QStringLiteral("Could not derive password from frame name"));
                co_return;
            }
            _apPassword = *password;
        }
    }
    // A confirmation by button can come while the automatic one is still pending, which is no
    // longer needed now.
    _autoConfirmTimer.stop();
    _currentStep = 1;
    _errorMessage.reset();
    redraw();
}

// Takes the device by value, because a new scan may clear the selection while the request is under
// way. It uses no member of the wizard, so it needs no check for a destroyed screen after the
// wait.
QCoro::Task<> OnboardingWizardScreen::showQrOnFrame(BleDevice device)
{
    log(QStringLiteral("Requesting QR code display on ") + device.platformName);
    try {
        QCoro::Task<bool> asking = FrameBleService::showQrCode(device);
        const bool shown = co_await std::move(asking);
        // The result goes to the log only. The code can still be typed without the QR code, so a
        // refusal does not hold up the set-up.
        if (shown)
            log(QStringLiteral("✅ QR code displayed on frame"));
        else
            log(QStringLiteral("⚠️ Could not display QR code (frame may already be showing it)"));
    } catch (const std::exception& e) {
        log(QStringLiteral("⚠️ QR code request failed: ") + QString::fromUtf8(e.what()));
    }
}

} // namespace tavelo
