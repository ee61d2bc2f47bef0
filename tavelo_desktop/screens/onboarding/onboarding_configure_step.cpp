// Step 1 of the add-frame wizard: the frame's name, orientation, picture
// interval and mode, and for home mode where its photos are served from.

#include "tavelo_desktop/screens/onboarding/onboarding_look.h"
#include "tavelo_desktop/screens/onboarding/onboarding_wizard_screen.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/flow_layout.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/tappable_frame.h"
#include "tavelo_desktop/widgets/theme.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <tuple>

namespace tavelo {

using theme::rgba;

namespace {

// A card the user picks: an icon, a title, an optional description and a
// radio mark; the look follows set().
class ChoiceCard : public TappableFrame
{
public:
    // Builds only the structure. The icon, the radio mark and the card style stay blank until
    // set() is called, which redrawConfigureStep() does for each card. An empty description
    // creates no subtitle label at all, and without radio there is no mark and the icon is centred
    // vertically.
    ChoiceCard(const QString& name, const QString& icon, const QString& title, const QString& description, bool radio,
               QWidget* parent)
        : TappableFrame(parent), _iconName(icon)
    {
        // Set before anything else is styled, because set() passes this name to cardStyle() to
        // build the card's style sheet.
        setObjectName(name);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
        _icon = new QLabel(this);
        _icon->setFixedSize(26, 26);
        _title = styledLabel(title, theme::TextRole::TitleSmall, QColor::fromRgba(theme::kText), this);
        _title->setObjectName(QStringLiteral("cardTitle"));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(3);
        texts->addWidget(_title);
        if (!description.isEmpty()) {
            _subtitle = onboardingLook::bodyText(description, this, 160);
            _subtitle->setObjectName(QStringLiteral("cardSubtitle"));
            texts->addWidget(_subtitle);
        }
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        if (radio) {
            _radio = new QLabel(this);
            _radio->setFixedSize(20, 20);
            row->addWidget(_radio, 0, Qt::AlignTop);
        }
        row->addWidget(_icon, 0, radio ? Qt::AlignTop : Qt::AlignVCenter);
        row->addLayout(texts, 1);
        _trailing = styledLabel(QString(), theme::TextRole::LabelLarge, QColor::fromRgba(theme::kAccent), this, false);
        _trailing->setObjectName(QStringLiteral("cardAction"));
        // Hidden until setTexts() supplies an action text; cards that never receive one keep the
        // full width for their texts.
        _trailing->hide();
        row->addWidget(_trailing, 0, Qt::AlignVCenter);
    }

    // Redraws the card for the given state. The icon and the radio mark share one tint, so they
    // change colour together, and the pixmaps are requested at the labels' fixed sizes of 26 and
    // 20.
    void set(bool selected)
    {
        _selected = selected;
        setStyleSheet(onboardingLook::cardStyle(objectName(), selected));
        const QColor tint = selected ? QColor::fromRgba(theme::kAccent) : QColor(255, 255, 255, 190);
        _icon->setPixmap(theme::iconPixmap(_iconName, tint, 26, this));
        if (_radio) {
            _radio->setPixmap(theme::iconPixmap(selected ? QStringLiteral("radio_button_checked")
                                                         : QStringLiteral("radio_button_unchecked"),
                                                tint, 20, this));
        }
    }
    // Replaces the wording without touching the selection. The accessible name follows the title,
    // so screen readers announce the same text as is shown. A subtitle is dropped silently on a
    // card that was built without a description, and an empty trailing text hides the action
    // label.
    void setTexts(const QString& title, const QString& subtitle, const QString& trailing)
    {
        _title->setText(title);
        setAccessibleName(title);
        if (_subtitle)
            _subtitle->setText(subtitle);
        _trailing->setText(trailing);
        _trailing->setVisible(!trailing.isEmpty());
    }
    bool isSelected() const { return _selected; }
    QString title() const { return _title->text(); }

private:
    QString _iconName;
    QLabel* _icon = nullptr;
    QLabel* _title = nullptr;
    QLabel* _subtitle = nullptr;
    QLabel* _radio = nullptr;
    QLabel* _trailing = nullptr;
    bool _selected = false;
};

} // namespace

// Creates the step's widgets once, without the current values. Each handler writes to a wizard
// member or the server provider and then asks for a redraw; redrawConfigureStep() alone turns that
// state into selected cards, chips and texts. The widgets it needs are therefore kept in members
// here.
QWidget* OnboardingWizardScreen::buildConfigureStep()
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(10);

    // The frame chosen on step 0.
    _selectedCard = new QFrame(body);
    _selectedCard->setObjectName(QStringLiteral("selectedFrameCard"));
    _selectedCard->setStyleSheet(onboardingLook::cardStyle(_selectedCard->objectName(), true));
    {
        auto* row = new QHBoxLayout(_selectedCard);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(12);
        row->addWidget(iconLabel(QStringLiteral("check_circle"), QColor::fromRgba(theme::kAccent), 24, _selectedCard));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        _selectedTitle = onboardingLook::heading(QString(), _selectedCard);
        texts->addWidget(_selectedTitle);
        _selectedIdentity = new QLabel(_selectedCard);
        _selectedIdentity->setObjectName(QStringLiteral("selectedIdentity"));
        monoFont(QColor(255, 255, 255, 190), MonoFontOptions::ofSize(14), _selectedIdentity->font())
            .applyTo(_selectedIdentity);
        texts->addWidget(_selectedIdentity);
        row->addLayout(texts, 1);
    }
    column->addWidget(_selectedCard);
    column->addSpacing(8);

    column->addWidget(onboardingLook::heading(QStringLiteral("Name Your Frame"), body));
    _frameNameField = new QLineEdit(body);
    _frameNameField->setObjectName(QStringLiteral("frameNameField"));
    _frameNameField->setAccessibleName(QStringLiteral("Frame name"));
    _frameNameField->setPlaceholderText(QStringLiteral("e.g., Living Room"));
    _frameNameField->setMinimumHeight(38);
    // textEdited fires for the user's typing but not for setText(), so the redraw that writes the
    // name back into the field can't trigger this handler again.
    connect(_frameNameField, &QLineEdit::textEdited, this, [this](const QString& text) {
        _frameName = text;
        redraw();
    });
    column->addWidget(_frameNameField);
    column->addSpacing(8);

    column->addWidget(onboardingLook::heading(QStringLiteral("Orientation"), body));
    auto* orientations = new QHBoxLayout;
    orientations->setSpacing(10);
    const QList<std::tuple<QString, QString, QString>> orientationChoices = {
        {QStringLiteral("portrait"), QStringLiteral("crop_portrait"), QStringLiteral("Portrait")},
        {QStringLiteral("landscape"), QStringLiteral("crop_landscape"), QStringLiteral("Landscape")}};
    for (const auto& [value, icon, label] : orientationChoices) {
        auto* card = new ChoiceCard(QStringLiteral("orientation_") + value, icon, label, QString(), false, body);
        // Kept on the card so that the redraw can compare it with _orientation without relying on
        // the order of the cards.
        card->setProperty("value", value);
        // The bound names refer into a list local to this method, so the handler gets its own copy
        // for taps that come long after the method has returned.
        const QString chosen = value;
        card->onTap = [this, chosen] { setOrientation(chosen); };
        orientations->addWidget(card, 1);
        _orientationCards << card;
    }
    column->addLayout(orientations);
    column->addSpacing(8);

    column->addWidget(onboardingLook::heading(QStringLiteral("Change picture every"), body));
    auto* chips = new QWidget(body);
    auto* flow = new FlowLayout(chips, 8);
    for (const onboarding::IntervalChoice& choice : onboarding::intervalChoices()) {
        auto* chip = new QPushButton(choice.label, chips);
        chip->setObjectName(QStringLiteral("intervalChip"));
        // Inside a dialog, Enter can press an auto-default button, so pressing it in the name
        // field might otherwise change the interval.
        chip->setAutoDefault(false);
        chip->setCursor(Qt::PointingHandCursor);
        // The redraw reads this number back to find the chip that matches _intervalMinutes.
        chip->setProperty("minutes", choice.minutes);
        const int minutes = choice.minutes;
        connect(chip, &QPushButton::clicked, this, [this, minutes] { setIntervalMinutes(minutes); });
        flow->addWidget(chip);
        _intervalChips << chip;
    }
    column->addWidget(chips);
    _intervalHint = onboardingLook::bodyText(QString(), body, 150);
    _intervalHint->setObjectName(QStringLiteral("intervalHint"));
    column->addWidget(_intervalHint);
    column->addSpacing(8);

    column->addWidget(onboardingLook::heading(QStringLiteral("How will you use this frame?"), body));
    column->addWidget(onboardingLook::bodyText(
        QStringLiteral("Either way, the frame changes pictures automatically on the schedule you set. The difference "
                       "is where new photos come from."),
        body));
    struct ModeChoice {
        FrameMode mode;
        QString name, icon, title, description;
    };
    // The order is fixed: redrawConfigureStep() addresses the resulting cards by index, with
    // standalone at 0 and home at 1. A new mode needs its own line there as well.
    const QList<ModeChoice> modes = {
        {FrameMode::standalone, QStringLiteral("modeStandalone"), QStringLiteral("sd_card"),
         QStringLiteral("Copy photos onto the frame"),
         QStringLiteral("Photos are stored on the frame itself — no home Wi-Fi, internet, or computer needed "
                        "afterwards. New photos arrive only when you connect and copy them over.")},
        {FrameMode::home, QStringLiteral("modeHome"), QStringLiteral("wifi"),
         QStringLiteral("Get new photos over your home Wi-Fi"),
         QStringLiteral("The frame fetches photos from a photo server on your network — add or remove photos any "
                        "time, no copying.")},
    };
    for (const ModeChoice& choice : modes) {
        auto* card = new ChoiceCard(choice.name, choice.icon, choice.title, choice.description, true, body);
        const FrameMode mode = choice.mode;
        card->onTap = [this, mode] { setMode(mode); };
        column->addWidget(card);
        _modeCards << card;
    }

    // Where photos are served from (home mode).
    _servePicker = new QWidget(body);
    {
        // Everything about the serving place sits in this one container, so the redraw can show or
        // hide the whole section with a single call when the mode changes.
        auto* picker = new QVBoxLayout(_servePicker);
        picker->setContentsMargins(0, 8, 0, 0);
        picker->setSpacing(8);
        auto* caption = styledLabel(QStringLiteral("WHERE PHOTOS ARE SERVED FROM"), theme::TextRole::LabelSmall,
                                    QColor(255, 255, 255, 140), _servePicker);
        QFont font = caption->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
        caption->setFont(font);
        picker->addWidget(caption);
        auto* local = new ChoiceCard(
            QStringLiteral("serveThisComputer"), QStringLiteral("computer"), QStringLiteral("This computer"),
            QStringLiteral("Easiest — but Tavelo must stay open and this computer awake."), true, _servePicker);
        // The tap does not mark the card itself. The provider is switched first, and the card
        // follows the provider's mode in the redraw afterwards.
        local->onTap = [this] { tapThisComputer(); };
        picker->addWidget(local);
        _thisComputerRow = local;
        // The description is a single space and not empty, because ChoiceCard creates its subtitle
        // label only for a non-empty text. The redraw fills in the real wording through
        // setTexts(), which would have no label to write to otherwise.
        auto* remote = new ChoiceCard(QStringLiteral("serveRemote"), QStringLiteral("dns"),
                                      QStringLiteral("A separate server"), QStringLiteral(" "), true, _servePicker);
        // Only opens the settings. This card becomes selected if the provider is in remote mode
        // after the dialog closes, so leaving the dialog without a change keeps the previous
        // choice.
        remote->onTap = [this] { openServerSettingsDialog(); };
        picker->addWidget(remote);
        _remoteRow = remote;
        // Not reached: the user asks again here (a keyring that refused is asked once more).
        _serveTryAgain = onboardingLook::tryAgainButton(QStringLiteral("serveRemoteTryAgain"), _servePicker);
        connect(_serveTryAgain, &QPushButton::clicked, this, [this] { tryRemoteServerAgain(); });
        picker->addWidget(_serveTryAgain, 0, Qt::AlignLeft);
    }
    column->addWidget(_servePicker);
    column->addSpacing(6);

    auto* note = new QHBoxLayout;
    note->setSpacing(8);
    note->addWidget(iconLabel(QStringLiteral("info"), QColor(255, 255, 255, 140), 16, body), 0, Qt::AlignTop);
    note->addWidget(onboardingLook::bodyText(
                        QStringLiteral("You can change this later, but it means resetting the frame and setting it "
                                       "up again."),
                        body, 140),
                    1);
    column->addLayout(note);
    column->addWidget(buildErrorBox(body));
    column->addStretch(1);
    // Wrapped in a scroll area because the cards, chips and notes together can be taller than the
    // window.
    return verticalScroll(body, this);
}

// Copies the wizard's state into the widgets made by buildConfigureStep(), which must have run
// first since the pointers are used unchecked. It reads members and the provider and writes only
// to widgets, so it can be repeated after any change.
void OnboardingWizardScreen::redrawConfigureStep()
{
    // The card at the top appears once there is something to name, either a device picked in the
    // list or manual entry. With manual entry, the typed network name is shown without surrounding
    // spaces.
    const bool identified = _selectedDevice.has_value() || _manualEntry;
    _selectedCard->setVisible(identified);
    _selectedTitle->setText(_manualEntry ? QStringLiteral("Manual Setup") : QStringLiteral("Frame Selected"));
    _selectedIdentity->setText(_manualEntry ? _manualSsidField->text().trimmed() : frameWifiName());
    // Writes only when the texts differ. setText() moves the cursor to the end, so rewriting the
    // same name after each keystroke would make it impossible to insert letters in the middle.
    if (_frameNameField->text() != _frameName)
        _frameNameField->setText(_frameName);
    // The lists hold the cards by a base pointer because ChoiceCard exists only inside this source
    // file. The casts hold as long as buildConfigureStep() puts nothing but ChoiceCards in them.
    for (QWidget* card : std::as_const(_orientationCards))
        static_cast<ChoiceCard*>(card)->set(card->property("value").toString() == _orientation);
    for (QPushButton* chip : std::as_const(_intervalChips)) {
        // Exactly the chips whose minutes equal the stored interval are marked; a value that
        // matches none leaves them all unmarked, while the hint below is still computed from it.
        const bool selected = chip->property("minutes").toInt() == _intervalMinutes;
        chip->setStyleSheet(onboardingLook::chipStyle(selected));
        chip->setProperty("selected", selected);
    }
    _intervalHint->setText(onboarding::intervalHint(_intervalMinutes));
    static_cast<ChoiceCard*>(_modeCards[0])->set(_mode == FrameMode::standalone);
    static_cast<ChoiceCard*>(_modeCards[1])->set(_mode == FrameMode::home);

    _servePicker->setVisible(_mode == FrameMode::home);
    // The serving place is read from the provider on each redraw and not stored in the wizard, so
    // changes made in the settings dialog show up without being copied back.
    const bool remote = _services.provider.mode() == ServerMode::remote;
    static_cast<ChoiceCard*>(_thisComputerRow)->set(!remote);
    auto* remoteRow = static_cast<ChoiceCard*>(_remoteRow);
    remoteRow->set(remote);
    if (remote) {
        // The host in the title and the connection state in the subtitle both come from the
        // provider at this moment, so a changed connection shows only after another redraw.
        remoteRow->setTexts(
            QStringLiteral("Your server · ") + onboarding::remoteServerHost(_services.provider.remoteUrl()),
            onboarding::remoteServerState(_services.provider.reach(), _services.provider.connectionProblem(),
                                          _services.provider.connectionError().value_or(QString())),
            QStringLiteral("Change…"));
    }
    // Offered only while a remote server is chosen and the provider reports the fallback state;
    // with this computer selected there is no connection to repeat.
    _serveTryAgain->setVisible(remote && _services.provider.reach() == ServerReach::fallback);
    if (!remote) {
        // Puts the general wording back, so a host name from an earlier remote connection does not
        // remain on the card after switching to this computer.
        remoteRow->setTexts(QStringLiteral("A separate server"),
                            QStringLiteral("A Raspberry Pi, NAS, or any always-on machine — this computer can sleep."),
                            QStringLiteral("Connect…"));
    }
}

// Returns the title as last drawn: "A separate server" while this computer is used, otherwise
// "Your server · " followed by the host.
QString OnboardingWizardScreen::serveLocationRemoteTitle() const
{
    return static_cast<ChoiceCard*>(_remoteRow)->title();
}

// Tests the picker's own hidden flag, so the answer follows the chosen mode even while the step or
// the window is not on screen.
bool OnboardingWizardScreen::serveLocationPickerShown() const { return !_servePicker->isHidden(); }

QString OnboardingWizardScreen::intervalHintText() const { return _intervalHint->text(); }

// Stores the choice and redraws, which also shows the serving section for home mode and hides it
// for standalone. The provider's setting is left alone, so a remote server chosen earlier is still
// selected on returning to home mode.
void OnboardingWizardScreen::setMode(FrameMode mode)
{
    _mode = mode;
    redraw();
}

void OnboardingWizardScreen::setOrientation(const QString& orientation)
{
    _orientation = orientation;
    redraw();
}

// The redraw moves the mark to the matching chip and recomputes the hint from the new number.
void OnboardingWizardScreen::setIntervalMinutes(int minutes)
{
    _intervalMinutes = minutes;
    redraw();
}

// Switches the provider back to serving from this computer and does nothing if it is not in remote
// mode. setStandalone() concerns the provider only; the frame's own _mode stays as it was, so the
// picker remains open on the home card.
QCoro::Task<> OnboardingWizardScreen::tapThisComputer()
{
    if (_services.provider.mode() != ServerMode::remote)
        co_return;
    QPointer<OnboardingWizardScreen> self(this);
    QCoro::Task<> switching = _services.provider.setStandalone();
    co_await std::move(switching);
    // The wizard may have been destroyed or closed during the switch. The pointer is tested first
    // because _closed is a member.
    if (self && !_closed)
        redraw();
}

// Opens the server settings on top of the wizard and waits for them to close. The dialog's answer
// is ignored: the provider may have changed however it was closed, so the step is redrawn in each
// case.
QCoro::Task<> OnboardingWizardScreen::openServerSettingsDialog()
{
    QPointer<OnboardingWizardScreen> self(this);
    QDialog* dialog =
        pageDialog(this, QStringLiteral("serverSettingsDialog"), QStringLiteral("Server Settings"), QSize(760, 620));
    QLayout* layout = dialog->layout();
    // The finish callback is handed to the settings content and may be called when the dialog is
    // already gone; the guarded pointer turns such a call into nothing.
    QPointer<QDialog> guard(dialog);
    layout->addWidget(new ServerSettingsContent(
        _services.provider,
        [guard] {
            if (guard)
                guard->accept();
        },
        _seams.serverSettings, dialog));
    QCoro::Task<int> answering = openAndWait(dialog);
    co_await std::move(answering);
    if (self && !_closed)
        redraw();
}

} // namespace tavelo
