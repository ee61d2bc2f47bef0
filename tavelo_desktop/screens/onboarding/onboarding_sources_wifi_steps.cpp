// Steps 2 and 3 of the add-frame wizard (home mode only): make sure the photo
// server has photos to serve, then take the home Wi-Fi the frame is to join.

#include "tavelo_desktop/screens/onboarding/onboarding_look.h"
#include "tavelo_desktop/screens/onboarding/onboarding_wizard_screen.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/photo_source_settings.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/text_format.h"

#include <QAction>
#include <QDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QVBoxLayout>

#include <stdexcept>

namespace tavelo {

using theme::rgba;

namespace {

// How a failure reads in the step's error box.
QString gateFailureText(const std::exception& e)
{
    // The cast also matches subclasses of std::logic_error such as std::invalid_argument, and
    // those get the prefix. A std::runtime_error passes through in its own words, as the refused
    // folder list in gateAddLocalFolder does.
    const QString message = QString::fromUtf8(e.what());
    if (dynamic_cast<const std::logic_error*>(&e))
        return QStringLiteral("Bad state: ") + message;
    return message;
}

QString outlinedButtonStyle()
{
    return QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 8px;"
                          " padding: 12px 16px; font-weight: 600; }"
                          "QPushButton:hover { background: %3; }"
                          "QPushButton:focus { border-color: %1; }")
        .arg(rgba(theme::kAccent, 1.0), rgba(theme::kAccent, 0.6), rgba(theme::kAccent, 0.1));
}

// An icon beside a wrapped text, in a tinted rounded box.
QWidget* noteBox(const QString& objectName, const QString& icon, QRgb tint, const QString& text, QWidget* parent)
{
    // The object name is also the id in the style rule, which keeps border and tint off the child
    // widgets. With "Text" added it names the label, so "gateWarning" gives "gateWarningText".
    auto* box = new QFrame(parent);
    box->setObjectName(objectName);
    box->setStyleSheet(QStringLiteral("#%1 { background: %2; border: 1px solid %3; border-radius: 8px; }")
                           .arg(objectName, rgba(tint, 0.1), rgba(tint, 0.35)));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);
    row->addWidget(iconLabel(icon, QColor::fromRgba(tint), 18, box), 0, Qt::AlignTop);
    auto* label = styledLabel(text, theme::TextRole::BodySmall, QColor::fromRgba(tint), box);
    label->setObjectName(objectName + QStringLiteral("Text"));
    row->addWidget(label, 1);
    return box;
}

} // namespace

// --- step 2: the photo source check ---------------------------------------------

QWidget* OnboardingWizardScreen::buildPhotosStep()
{
    // Builds the widgets once and leaves their changing state to redrawPhotosStep, which fills the
    // texts left empty here. Spinner, card and add button all sit in the column together; a redraw
    // shows one of the three.
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(12);
    column->addWidget(onboardingLook::heading(QStringLiteral("Where will this frame's photos come from?"), body));
    _photosExplanation = onboardingLook::bodyText(QString(), body);
    _photosExplanation->setObjectName(QStringLiteral("photosExplanation"));
    column->addWidget(_photosExplanation);
    column->addSpacing(4);

    auto* spinnerRow = new QWidget(body);
    auto* spinnerLayout = new QHBoxLayout(spinnerRow);
    spinnerLayout->setContentsMargins(0, 12, 0, 12);
    spinnerLayout->addStretch(1);
    spinnerLayout->addWidget(new Spinner(28, spinnerRow));
    spinnerLayout->addStretch(1);
    spinnerRow->setObjectName(QStringLiteral("gateSpinner"));
    spinnerRow->setAccessibleName(QStringLiteral("Checking photo sources"));
    _gateSpinner = spinnerRow;
    column->addWidget(spinnerRow);

    _gateCard = new QFrame(body);
    _gateCard->setObjectName(QStringLiteral("gateCard"));
    _gateCard->setStyleSheet(onboardingLook::cardStyle(_gateCard->objectName(), true));
    {
        auto* row = new QHBoxLayout(_gateCard);
        row->setContentsMargins(14, 10, 8, 10);
        row->setSpacing(12);
        row->addWidget(iconLabel(QStringLiteral("check_circle"), QColor::fromRgba(theme::kAccent), 22, _gateCard));
        _gateSummary = styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), _gateCard);
        _gateSummary->setObjectName(QStringLiteral("gateSummary"));
        row->addWidget(_gateSummary, 1);
        _gateCardButton = onboardingLook::linkButton(QString(), _gateCard);
        _gateCardButton->setObjectName(QStringLiteral("gateCardButton"));
        // The mode is read at the click, not when the step is built, so the button follows a later
        // change of server mode. The returned task is dropped: a QCoro task starts at once and
        // runs on without its handle.
        connect(_gateCardButton, &QPushButton::clicked, this, [this] {
            if (_services.provider.mode() == ServerMode::remote)
                gateManageRemoteSources();
            else
                gateAddLocalFolder();
        });
        row->addWidget(_gateCardButton);
    }
    column->addWidget(_gateCard);

    _gateAddButton = new QPushButton(body);
    _gateAddButton->setObjectName(QStringLiteral("gateAddButton"));
    _gateAddButton->setCursor(Qt::PointingHandCursor);
    _gateAddButton->setAutoDefault(false);
    _gateAddButton->setIconSize(QSize(20, 20));
    _gateAddButton->setStyleSheet(outlinedButtonStyle());
    connect(_gateAddButton, &QPushButton::clicked, this, [this] {
        if (_services.provider.mode() == ServerMode::remote)
            gateManageRemoteSources();
        else
            gateAddLocalFolder();
    });
    column->addWidget(_gateAddButton);

    _gateWarning = noteBox(QStringLiteral("gateWarning"), QStringLiteral("info"), theme::kOrange,
                           QStringLiteral("This folder has no photos yet — the frame will stay on its current screen "
                                          "until you add some. Photos you drop in are picked up automatically."),
                           body);
    column->addWidget(_gateWarning);

    // The gate's own error box: it shows the gate's failure, not the step's.
    _gateErrorBox = buildErrorBox(body);
    // Taken out of the shared list so that code which walks _errorBoxes leaves it alone;
    // redrawPhotosStep fills it from _gateError instead.
    _errorBoxes.removeAll(_gateErrorBox);
    _gateErrorBox->setObjectName(QStringLiteral("gateError"));
    // The style rule selects by id, so the new object name would cut the box off from its own
    // style unless the selector is renamed with it.
    _gateErrorBox->setStyleSheet(
        _gateErrorBox->styleSheet().replace(QStringLiteral("#onboardingError"), QStringLiteral("#gateError")));
    column->addWidget(_gateErrorBox);
    _gateTryAgain = onboardingLook::tryAgainButton(QStringLiteral("gateTryAgain"), body);
    connect(_gateTryAgain, &QPushButton::clicked, this, [this] { tryRemoteServerAgain(); });
    column->addWidget(_gateTryAgain, 0, Qt::AlignLeft);
    column->addStretch(1);
    return verticalScroll(body, this);
}

// Derives the whole step from the gate fields and changes none of them, so it can run after any
// change. While _gateChecking is set the spinner stands alone; after that _gateOk decides between
// the card and the add button.
void OnboardingWizardScreen::redrawPhotosStep()
{
    const bool remote = _services.provider.mode() == ServerMode::remote;
    _photosExplanation->setText(
        remote ? QStringLiteral("Your frame pulls photos from your server. It needs at least one folder before setup "
                                "can finish.")
               : QStringLiteral("Your frame pulls photos from folders on this computer. Pick at least one — photos "
                                "you add to it later show up automatically."));
    _gateSpinner->setVisible(_gateChecking);
    _gateCard->setVisible(!_gateChecking && _gateOk);
    _gateAddButton->setVisible(!_gateChecking && !_gateOk);
    if (!_gateChecking && _gateOk) {
        // A negative image count marks a remote result, for which refreshSourceGate stores -1. The
        // card thus follows the check that filled it rather than the present mode. A count of 0 is
        // a real local answer and goes through sourceGateSummary.
        _gateSummary->setText(_gateImageCount < 0 ? onboarding::remoteGateSummary(_gateRemoteKinds)
                                                  : onboarding::sourceGateSummary(_gateFolderCount, _gateImageCount));
        const QString label = _gateImageCount < 0 ? QStringLiteral("Edit") : QStringLiteral("Add another");
        _gateCardButton->setText(label);
        _gateCardButton->setAccessibleName(label);
    }
    const QString addLabel = remote ? QStringLiteral("Add folders on your server…") : QStringLiteral("Add a folder…");
    _gateAddButton->setText(addLabel);
    _gateAddButton->setIcon(theme::icon(remote ? QStringLiteral("dns") : QStringLiteral("create_new_folder"),
                                        QColor::fromRgba(theme::kAccent)));
    // Two causes: the folder added last holds no photos, even if others do, or the local total is
    // 0. With 40 photos in folder A and an empty B just added, the first applies although
    // _gateImageCount is 40. A remote count of -1 does not trigger the second.
    _gateWarning->setVisible(_gateEmptyFolder.has_value() || (_gateOk && _gateImageCount == 0));
    _gateErrorBox->setText(_gateError.value_or(QString()));
    _gateErrorBox->setVisible(_gateError.has_value());
    // Shown only where a remote server is set and its handle was not reached; a reached server
    // without sources gets the add button alone. The null test must come before isReached().
    _gateTryAgain->setVisible(remote && !_gateChecking && !_gateOk && _services.handle
                              && !_services.handle->isReached());
}

// Reconnects through the provider, then repeats the source check if the user is still waiting for
// it. Both retry buttons are disabled during the attempt, so no click on them can start a second
// one meanwhile.
QCoro::Task<> OnboardingWizardScreen::tryRemoteServerAgain()
{
    QPointer<OnboardingWizardScreen> self(this);
    _serveTryAgain->setEnabled(false);
    _gateTryAgain->setEnabled(false);
    QCoro::Task<> connecting = _services.provider.reconnect();
    co_await std::move(connecting);
    // The screen may be deleted or closed during the wait. The pointer must be tested first,
    // because _closed is itself a member of the screen.
    if (!self || _closed)
        co_return;
    _serveTryAgain->setEnabled(true);
    _gateTryAgain->setEnabled(true);
    // The step may have changed or a check may have begun during the wait, so the state is tested
    // only now. refreshSourceGate does its own redraws, which is why this path returns before the
    // one below.
    if (_currentStep == 2 && !_gateOk && !_gateChecking) {
        QCoro::Task<> checking = refreshSourceGate();
        co_await std::move(checking);
        co_return;
    }
    redraw();
}

// Finds out whether there is a photo source and stores the answer in the _gate fields for
// redrawPhotosStep. The local branch reads the image source manager directly; the remote one asks
// the server and can suspend there. Both end by clearing _gateChecking, unless the screen has gone
// or closed meanwhile.
QCoro::Task<> OnboardingWizardScreen::refreshSourceGate()
{
    QPointer<OnboardingWizardScreen> self(this);
    _gateChecking = true;
    _gateError.reset();
    redraw();
    std::optional<QString> failure;
    try {
        if (_services.provider.mode() != ServerMode::remote) {
            ImageSourceManager& manager = _services.imageSources;
            const auto folders = manager.getSource<MultiFolderSource>();
            if (!self || _closed)
                co_return;
            // Without a folder source the count is 0, but the gate does not rest on this number:
            // _gateOk comes from hasConfiguredSources().
            _gateFolderCount = folders ? int(folders->folders().size()) : 0;
            _gateImageCount = int(manager.allImages().size());
            _gateOk = manager.hasConfiguredSources();
            redraw();
        } else {
            const std::shared_ptr<ServerHandle> server = _services.handle;
            if (server && server->isReached()) {
                QCoro::Task<QList<ImageSourceConfig>> asking = server->getSources();
                const QList<ImageSourceConfig> sources = co_await std::move(asking);
                if (!self || _closed)
                    co_return;
                // A photo library or a web page is not a folder, though each can feed the frame.
                _gateRemoteKinds = onboarding::remoteSourceKinds(sources);
                _gateFolderCount = _gateRemoteKinds.folders;
                // No photo count is asked of the server; -1 says so to redrawPhotosStep, which
                // then words the card by source kinds.
                _gateImageCount = -1;
                // One source of any kind is enough, so a server with a single non-folder source
                // can give _gateFolderCount 0 and _gateOk true.
                _gateOk = !sources.isEmpty();
            } else {
                // The provider fell back to the in-app server: the remote one was not reached, and why.
                _gateOk = false;
                _gateError = onboarding::remoteGateFailure(_services.provider.connectionProblem(),
                                                           _services.provider.connectionError().value_or(QString()));
            }
            redraw();
        }
    } catch (const std::exception& e) {
        // The handler only builds text and touches no member: when getSources() fails after a
        // wait, the screen may already be gone. The members are set below, after that has been
        // tested.
        failure = gateFailureText(e);
    }
    if (!self || _closed)
        co_return;
    if (failure) {
        _gateOk = false;
        _gateError = QStringLiteral("Could not check photo sources: ") + *failure;
    }
    _gateChecking = false;
    redraw();
}

// Adds one folder to the application's sources in a fixed order: pick, add, save, store for the
// start-up, rescan, watch, then recheck the gate. Closing the wizard after the pick does not stop
// the work on the sources; only the screen's own update is skipped.
QCoro::Task<> OnboardingWizardScreen::gateAddLocalFolder()
{
    // The flag stays set while the picker is open, so a second click returns here instead of
    // opening another. The scope guard is created after this test, so the rejected call does not
    // clear the first call's flag.
    if (_gateAddingFolder)
        co_return;
    _gateAddingFolder = true;
    QPointer<OnboardingWizardScreen> self(this);
    // Runs on each way out, including a cancelled pick and an exception. It goes through the
    // QPointer because the coroutine can end after the screen has been deleted.
    const auto cleared = qScopeGuard([self] {
        if (self)
            self->_gateAddingFolder = false;
    });
    // The sources outlive the wizard: the change is the application's, not the wizard's.
    ImageSourceManager& manager = _services.imageSources;
    // What the later steps need is taken from _services before the first wait, because the screen
    // may be gone afterwards. The copy of keepAlive is held for as long as the coroutine runs.
    const PhotoSourceSettings settings(manager, _services.preferences, _services.secrets);
    const std::shared_ptr<void> keep = _services.keepAlive;
    std::optional<QString> failure;
    try {
        QCoro::Task<std::optional<QString>> picking = _seams.pickFolder(this);
        const std::optional<QString> chosen = co_await std::move(picking);
        if (!chosen || chosen->isEmpty())
            co_return;
        auto folders = manager.getSource<MultiFolderSource>();
        if (!folders) {
            folders = std::make_shared<MultiFolderSource>();
            manager.addSource(folders);
        }
        // The snapshot must come before addFolder. With A configured and B picked, a refused store
        // puts the source back to A alone rather than leaving B in use until the next start.
        Json before = folders->getConfig();
        folders->addFolder(FolderConfig(*chosen));
        QCoro::Task<> saving = manager.save();
        co_await std::move(saving);
        // Where the start-up reads the folders back, as the Photos page stores them.
        if (!settings.saveFolders()) {
            // The folders as they are stored, not a change a restart would undo.
            QCoro::Task<> undoing = folders->configure(std::move(before));
            co_await std::move(undoing);
            throw std::runtime_error("the preference store refused the folder list");
        }
        QCoro::Task<> refreshing = manager.refreshAllSources();
        co_await std::move(refreshing);
        manager.startFileWatching();
        bool holdsPhotos = false;
        for (const TaveloImageInfo& image : manager.allImages()) {
            // Only the chosen folder counts here, not the total: with 40 photos elsewhere and none
            // under the chosen path, holdsPhotos stays false. Images without a local path are
            // passed over, and one match is enough.
            if (image.localPath && onboarding::pathLiesIn(*image.localPath, *chosen)) {
                holdsPhotos = true;
                break;
            }
        }
        if (!self || _closed)
            co_return;
        _gateEmptyFolder = holdsPhotos ? std::nullopt : chosen;
        QCoro::Task<> checking = refreshSourceGate();
        co_await std::move(checking);
    } catch (const std::exception& e) {
        failure = gateFailureText(e);
    }
    // refreshSourceGate catches its own std::exception, so this failure comes from adding. _gateOk
    // is left as it was: folders that already worked keep their card, with the error shown below
    // it.
    if (failure && self && !_closed) {
        _gateError = QStringLiteral("Could not add folder: ") + *failure;
        redraw();
    }
}

QCoro::Task<> OnboardingWizardScreen::gateManageRemoteSources()
{
    QPointer<OnboardingWizardScreen> self(this);
    if (!_services.photoSourcesPage)
        co_return;
    QDialog* dialog =
        pageDialog(this, QStringLiteral("remoteSourcesDialog"), QStringLiteral("Photo Sources"), QSize(900, 640));
    QLayout* layout = dialog->layout();
    layout->addWidget(_services.photoSourcesPage(dialog));
    // The dialog's answer is not used: the page may have changed the server's sources whichever
    // way it was closed, so the check is repeated in either case.
    QCoro::Task<int> answering = openAndWait(dialog);
    co_await std::move(answering);
    if (!self || _closed)
        co_return;
    QCoro::Task<> checking = refreshSourceGate();
    co_await std::move(checking);
}

// --- step 3: home Wi-Fi ------------------------------------------------------

QWidget* OnboardingWizardScreen::buildHomeWifiStep()
{
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(10);
    column->addWidget(onboardingLook::heading(QStringLiteral("Enter Your Home Wi-Fi"), body));
    column->addWidget(onboardingLook::bodyText(
        QStringLiteral("Your frame will connect to this network to receive images automatically."), body));
    column->addWidget(onboardingLook::bodyText(
        QStringLiteral("Tavelo connects on 2.4 GHz Wi-Fi. Most home networks include it automatically — if you have "
                       "a separate “-5G” network name, use your main network instead."),
        body, 140));
    column->addSpacing(6);

    const QColor dim(255, 255, 255, 150);
    column->addWidget(styledLabel(QStringLiteral("Network Name (SSID)"), theme::TextRole::LabelLarge,
                                  QColor::fromRgba(theme::kText), body));
    // The field already exists and is only moved into this step. Qt hides a widget when setParent
    // is called, hence the show() further down; the password field needs the same pair.
    _homeSsidField->setParent(body);
    _homeSsidField->setPlaceholderText(QStringLiteral("Your Wi-Fi network name"));
    _homeSsidField->setAccessibleName(QStringLiteral("Network Name (SSID)"));
    _homeSsidField->setMinimumHeight(38);
    _homeSsidField->addAction(theme::icon(QStringLiteral("wifi"), dim), QLineEdit::LeadingPosition);
    _homeSsidField->show();
    column->addWidget(_homeSsidField);
    column->addSpacing(4);

    column->addWidget(
        styledLabel(QStringLiteral("Password"), theme::TextRole::LabelLarge, QColor::fromRgba(theme::kText), body));
    _homePasswordField->setParent(body);
    _homePasswordField->setPlaceholderText(QStringLiteral("Wi-Fi password"));
    _homePasswordField->setAccessibleName(QStringLiteral("Wi-Fi password"));
    _homePasswordField->setMinimumHeight(38);
    _homePasswordField->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    _homePasswordField->addAction(theme::icon(QStringLiteral("lock"), dim), QLineEdit::LeadingPosition);
    // Starts without icon or text; redrawHomeWifiStep supplies both, so this pointer has to be set
    // before the first redraw of the step.
    _homePasswordEye = _homePasswordField->addAction(QIcon(), QLineEdit::TrailingPosition);
    _homePasswordEye->setObjectName(QStringLiteral("homePasswordEye"));
    connect(_homePasswordEye, &QAction::triggered, this, [this] { setShowHomePassword(!_showHomePassword); });
    _homePasswordField->show();
    column->addWidget(_homePasswordField);
    column->addSpacing(6);

    auto* note = new QHBoxLayout;
    note->setSpacing(8);
    note->addWidget(iconLabel(QStringLiteral("bluetooth"), QColor::fromRgba(theme::kAccent), 16, body), 0,
                    Qt::AlignTop);
    note->addWidget(onboardingLook::bodyText(QStringLiteral("Credentials will be sent via Bluetooth. Your frame will "
                                                            "reboot and connect to your home Wi-Fi."),
                                             body, 160),
                    1);
    column->addLayout(note);
    column->addWidget(buildErrorBox(body));
    column->addStretch(1);
    return verticalScroll(body, this);
}

void OnboardingWizardScreen::setShowHomePassword(bool on)
{
    _showHomePassword = on;
    redraw();
}

// The echo mode changes only how the field is drawn; its text stays the same in both states.
// Tooltip and action text name what the next click will do, so with the password in clear they
// read "Hide password".
void OnboardingWizardScreen::redrawHomeWifiStep()
{
    _homePasswordField->setEchoMode(_showHomePassword ? QLineEdit::Normal : QLineEdit::Password);
    // Open eye while masked, crossed out while in clear.
    _homePasswordEye->setIcon(
        theme::icon(_showHomePassword ? QStringLiteral("visibility_off") : QStringLiteral("visibility"),
                    QColor(255, 255, 255, 170)));
    const QString tip = _showHomePassword ? QStringLiteral("Hide password") : QStringLiteral("Show password");
    _homePasswordEye->setToolTip(tip);
    _homePasswordEye->setText(tip);
}

} // namespace tavelo
