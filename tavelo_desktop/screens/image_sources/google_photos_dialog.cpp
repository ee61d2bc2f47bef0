/*
 * Guides the user through Google sign-in, the photo picker in the browser and the import of the
 * selection, all through a shared GooglePhotosSource. The coroutines change a few state fields and
 * call rebuild(), which derives the whole view from them. While the picker is open, a timer
 * repeats checkAndFetchSelection, and the main button can run the same check at once. Each
 * coroutine holds the source and the _alive flag itself, because the dialog can be closed or
 * destroyed during a wait. onComplete tells the owner that the selection or the account changed.
 */
#include "tavelo_desktop/screens/image_sources/google_photos_dialog.h"

#include "tavelo_desktop/services/image_sources/google_photos_source.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace tavelo {

namespace {

using theme::rgba;

// what() returns bytes, read here as UTF-8 so that non-ASCII messages stay legible.
QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

} // namespace

GooglePhotosDialog::GooglePhotosDialog(std::shared_ptr<GooglePhotosSource> source, std::function<void()> onComplete,
                                       QWidget* parent)
    : GooglePhotosDialog(std::move(source), std::move(onComplete), Options{}, parent)
{
}

// Builds the views for both the signed-in and the signed-out state once; rebuild() later shows the
// ones that apply. The closing lines fill in the first state and then look for a session left
// waiting.
GooglePhotosDialog::GooglePhotosDialog(std::shared_ptr<GooglePhotosSource> source, std::function<void()> onComplete,
                                       Options options, QWidget* parent)
    : QDialog(parent), _source(std::move(source)), _onComplete(std::move(onComplete)), _options(options)
{
    setObjectName(QStringLiteral("googlePhotosDialog"));
    setWindowTitle(QStringLiteral("Google Photos"));
    setFixedWidth(kWidth);
    // Single shot, because a cycle includes a server check of unknown length. The timer is armed
    // again after the answer, so a slow check does not pile up with the next one.
    _pollTimer.setSingleShot(true);
    // The generation is read when the timer fires and travels with the check, which lets the
    // coroutine notice later that polling was stopped in between.
    connect(&_pollTimer, &QTimer::timeout, this, [this] { _pollForCompletion(_pollGeneration); });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);
    layout->setSpacing(12);

    // Title row.
    auto* titleRow = new QHBoxLayout;
    auto* cloud = new QLabel(this);
    cloud->setPixmap(theme::iconPixmap(QStringLiteral("cloud"), QColor::fromRgba(theme::kAccent), 22, this));
    auto* title =
        styledLabel(QStringLiteral("Google Photos"), theme::TextRole::TitleLarge, QColor::fromRgba(theme::kText), this);
    auto* closeIcon = new QToolButton(this);
    closeIcon->setObjectName(QStringLiteral("closeIcon"));
    closeIcon->setIcon(theme::icon(QStringLiteral("close")));
    closeIcon->setToolTip(QStringLiteral("Close"));
    closeIcon->setAutoRaise(true);
    connect(closeIcon, &QToolButton::clicked, this, &QDialog::reject);
    titleRow->addWidget(cloud);
    titleRow->addWidget(title, 1);
    titleRow->addWidget(closeIcon);
    layout->addLayout(titleRow);

    // Status banner.
    _banner = new QFrame(this);
    _banner->setObjectName(QStringLiteral("statusBanner"));
    _banner->setStyleSheet(QStringLiteral("#statusBanner { background: %1; border: 1px solid %2; border-radius: 8px; }")
                               .arg(rgba(theme::kBlue, 0.12), rgba(theme::kBlue, 0.35)));
    auto* bannerLayout = new QHBoxLayout(_banner);
    bannerLayout->setContentsMargins(12, 10, 12, 10);
    bannerLayout->setSpacing(10);
    _bannerSpinner = new Spinner(16, _banner);
    _bannerSpinner->setColor(QColor::fromRgba(theme::kBlue));
    _bannerIcon = new QLabel(_banner);
    _bannerIcon->setPixmap(theme::iconPixmap(QStringLiteral("info"), QColor::fromRgba(theme::kBlue), 18, this));
    _bannerText = styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), _banner);
    _bannerText->setObjectName(QStringLiteral("statusText"));
    bannerLayout->addWidget(_bannerSpinner, 0, Qt::AlignTop);
    bannerLayout->addWidget(_bannerIcon, 0, Qt::AlignTop);
    bannerLayout->addWidget(_bannerText, 1);
    layout->addWidget(_banner);

    // Signed out.
    _signedOutView = new QWidget(this);
    auto* outLayout = new QVBoxLayout(_signedOutView);
    outLayout->setContentsMargins(0, 0, 0, 0);
    outLayout->setSpacing(8);
    outLayout->addWidget(styledLabel(QStringLiteral("Connect to Google Photos to select photos for your frame."),
                                     theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), _signedOutView));
    outLayout->addWidget(styledLabel(
        QStringLiteral("The Google Photos Picker lets you choose specific photos to share - your other photos stay "
                       "private."),
        theme::TextRole::BodySmall, QColor(255, 255, 255, 150), _signedOutView));
    layout->addWidget(_signedOutView);

    // Signed in: the account box.
    _accountView = new QFrame(this);
    _accountView->setObjectName(QStringLiteral("accountBox"));
    _accountView->setStyleSheet(
        QStringLiteral("#accountBox { background: %1; border: 1px solid %2; border-radius: 8px; }")
            .arg(rgba(theme::kAccent, 0.10), rgba(theme::kAccent, 0.35)));
    auto* accountLayout = new QHBoxLayout(_accountView);
    accountLayout->setContentsMargins(12, 10, 12, 10);
    accountLayout->setSpacing(10);
    auto* check = new QLabel(_accountView);
    check->setPixmap(theme::iconPixmap(QStringLiteral("check_circle"), QColor::fromRgba(theme::kAccent), 22, this));
    auto* accountTexts = new QVBoxLayout;
    accountTexts->setSpacing(2);
    _accountName = styledLabel(QString(), theme::TextRole::BodyMedium, QColor::fromRgba(theme::kText), _accountView);
    _accountName->setObjectName(QStringLiteral("accountName"));
    _accountCount = styledLabel(QString(), theme::TextRole::BodySmall, QColor(255, 255, 255, 150), _accountView);
    _accountCount->setObjectName(QStringLiteral("accountCount"));
    accountTexts->addWidget(_accountName);
    accountTexts->addWidget(_accountCount);
    accountLayout->addWidget(check);
    accountLayout->addLayout(accountTexts, 1);
    layout->addWidget(_accountView);

    _mainButton = new QPushButton(this);
    _mainButton->setObjectName(QStringLiteral("mainButton"));
    // Makes Enter press this button. Sign Out and Close turn autoDefault off below, since a
    // dialog's push buttons otherwise become the default when focused.
    _mainButton->setDefault(true);
    _mainButton->setCursor(Qt::PointingHandCursor);
    _mainButton->setMinimumHeight(36);
    _mainButton->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px;"
                       " padding: 8px 12px; font-weight: 600; }"
                       "QPushButton:disabled { background: %3; color: %4; }")
            .arg(rgba(theme::kAccent, 1.0), rgba(theme::kOnAccent, 1.0), rgba(theme::kAccent, 0.3),
                 rgba(theme::kOnAccent, 0.6)));
    // The action is chosen at the click from the same conditions, in the same order, as the label
    // in rebuild(). Change both together, or the button will do something other than it says. The
    // returned tasks can be dropped because QCoro tasks start at once and run on without their
    // handle.
    connect(_mainButton, &QPushButton::clicked, this, [this] {
        if (!_source->isSignedIn())
            _startAuth();
        else if (_isWaitingForSelection)
            _checkSelection();
        else
            _openPicker();
    });
    layout->addWidget(_mainButton);
    _waitingNote =
        styledLabel(QStringLiteral("After selecting photos in your browser, click the button above to import "
                                   "them."),
                    theme::TextRole::BodySmall, QColor(255, 255, 255, 150), this);
    _waitingNote->setAlignment(Qt::AlignCenter);
    layout->addWidget(_waitingNote);

    // Actions.
    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    _signOut = new QPushButton(QStringLiteral("Sign Out"), this);
    _signOut->setObjectName(QStringLiteral("signOut"));
    _signOut->setAutoDefault(false);
    _signOut->setFlat(true);
    _signOut->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; padding: 6px 12px; }").arg(rgba(theme::kRed, 1.0)));
    connect(_signOut, &QPushButton::clicked, this, [this] { signOut(); });
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("close"));
    close->setAutoDefault(false);
    close->setFlat(true);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(_signOut);
    actions->addWidget(close);
    layout->addLayout(actions);

    rebuild();
    // Comes after rebuild() so that the dialog has a complete view even when there is no session
    // and this returns at once.
    _checkPendingSession();
}

// Coroutines still waiting hold their own pointer to the flag. Clearing it tells them on resuming
// that the members are gone, which a member such as _closed could not do.
GooglePhotosDialog::~GooglePhotosDialog()
{
    *_alive = false;
    _stopPolling();
}

// accept(), reject(), Escape and the window's close button all end here, so this is the one place
// that stops the polling. A closed dialog may exist for a while longer, hence _closed beside
// _alive.
void GooglePhotosDialog::done(int result)
{
    _closed = true;
    _stopPolling();
    QDialog::done(result);
}

// Writes the widgets from the source and the state fields and changes neither, so it can be called
// after any change. Callers set all their fields first, to avoid showing a mix of old and new
// state.
void GooglePhotosDialog::rebuild()
{
    const bool signedIn = _source->isSignedIn();
    _banner->setVisible(_statusMessage.has_value());
    _bannerText->setText(_statusMessage.value_or(QString()));
    // While waiting for a selection the banner keeps the info icon, even during a manual check or
    // while the picker opens, when _isLoading is set as well.
    const bool busy = _isLoading && !_isWaitingForSelection;
    _bannerSpinner->setVisible(busy);
    _bannerIcon->setVisible(!busy);

    _signedOutView->setVisible(!signedIn);
    _accountView->setVisible(signedIn);
    const int selected = static_cast<int>(_source->selectedImages().size());
    _accountName->setText(_source->userEmail().value_or(QStringLiteral("Google Photos")));
    _accountCount->setText(QString::number(selected) + QStringLiteral(" photos selected"));

    QString icon;
    if (!signedIn) {
        _mainButton->setText(QStringLiteral("Sign in with Google"));
        // Waiting is tested before the count. A user with 3 photos who opens the picker again thus
        // sees "Check Selection", and "Change Photo Selection" returns once the waiting ends.
        icon = QStringLiteral("login");
    } else if (_isWaitingForSelection) {
        _mainButton->setText(QStringLiteral("Check Selection"));
        icon = QStringLiteral("refresh");
    } else if (selected == 0) {
        _mainButton->setText(QStringLiteral("Select Photos"));
        icon = QStringLiteral("add_photo_alternate");
    } else {
        _mainButton->setText(QStringLiteral("Change Photo Selection"));
        icon = QStringLiteral("edit");
    }
    _mainButton->setIcon(theme::icon(icon, QColor::fromRgba(theme::kOnAccent)));
    // Disabled while a request runs, so a second click cannot start the same step twice.
    _mainButton->setEnabled(!_isLoading);
    _waitingNote->setVisible(signedIn && _isWaitingForSelection);
    _signOut->setVisible(signedIn);
    // The width is fixed, so this fits the height to the rows now visible.
    adjustSize();
}

// Picks up a picker session that the source still knows about, for example when the dialog was
// closed before the selection was finished. If photos are ready they are taken over; otherwise the
// dialog goes on waiting as if the picker had just been opened.
QCoro::Task<> GooglePhotosDialog::_checkPendingSession()
{
    if (!_source->sessionId())
        co_return;
    // These copies belong to the coroutine, so they can be used after the wait even when the
    // dialog no longer exists.
    std::shared_ptr<bool> alive = _alive;
    std::shared_ptr<GooglePhotosSource> source = _source;
    std::function<void()> onComplete = _onComplete;
    _statusMessage = QStringLiteral("Checking for pending selection...");
    _isLoading = true;
    rebuild();
    bool picked = false;
    try {
        QCoro::Task<bool> checking = source->checkAndFetchSelection();
        picked = co_await std::move(checking);
    } catch (const std::exception&) {
        picked = false; // a failed check reads as nothing picked yet
    }
    // By now the source has fetched the selection, so the owner is told even if the dialog has
    // been closed; only the view update depends on the dialog.
    if (picked) {
        if (*alive && !_closed) {
            _statusMessage.reset();
            _isLoading = false;
            rebuild();
        }
        if (onComplete)
            onComplete();
        co_return;
    }
    if (!*alive || _closed)
        co_return;
    _statusMessage = QStringLiteral("Waiting for photo selection...");
    _isLoading = false;
    // Turns the main button into "Check Selection", so the user need not wait for the next timer
    // cycle.
    _isWaitingForSelection = true;
    rebuild();
    _startPolling();
}

// Signs in and, on success, goes straight on to the picker without another click. A refusal
// returns false and a fault throws; both clear _isLoading, without which the button would stay
// disabled.
QCoro::Task<> GooglePhotosDialog::_startAuth()
{
    std::shared_ptr<bool> alive = _alive;
    std::shared_ptr<GooglePhotosSource> source = _source;
    _isLoading = true;
    _statusMessage = QStringLiteral("Opening Google sign-in...");
    rebuild();
    try {
        QCoro::Task<bool> signingIn = source->authenticate();
        const bool signedIn = co_await std::move(signingIn);
        // _alive is tested first because reading _closed needs a living dialog. The same order is
        // kept after the other waits.
        if (!*alive || _closed)
            co_return;
        if (!signedIn) {
            _isLoading = false;
            _statusMessage = QStringLiteral("Sign-in cancelled or failed");
            rebuild();
            co_return;
        }
    } catch (const std::exception& error) {
        if (!*alive || _closed)
            co_return;
        _isLoading = false;
        _statusMessage = QStringLiteral("Error: ") + errorText(error);
        rebuild();
        co_return;
    }
    // _isLoading is still set, so the button stays disabled between the two steps. _openPicker
    // handles its own errors and therefore stands outside the try block.
    QCoro::Task<> opening = _openPicker();
    co_await std::move(opening);
}

QCoro::Task<> GooglePhotosDialog::_openPicker()
{
    std::shared_ptr<bool> alive = _alive;
    std::shared_ptr<GooglePhotosSource> source = _source;
    _isLoading = true;
    // Set before the picker is open, so the label already changes while the button is still
    // disabled. Both failure paths below take it back, or the dialog would offer to check a
    // selection that cannot come.
    _isWaitingForSelection = true;
    _statusMessage = QStringLiteral("Opening photo picker...");
    rebuild();
    try {
        QCoro::Task<bool> opening = source->openPicker();
        const bool opened = co_await std::move(opening);
        if (!*alive || _closed)
            co_return;
        if (!opened) {
            _isLoading = false;
            _isWaitingForSelection = false;
            _statusMessage = QStringLiteral("Failed to open picker");
            rebuild();
            co_return;
        }
        _statusMessage = QStringLiteral("Waiting for photo selection...");
        _isLoading = false;
        rebuild();
        // Polling begins once the picker has opened, since before that there is no selection to
        // ask for.
        _startPolling();
    } catch (const std::exception& error) {
        if (!*alive || _closed)
            co_return;
        _isLoading = false;
        _isWaitingForSelection = false;
        _statusMessage = QStringLiteral("Error: ") + errorText(error);
        rebuild();
    }
}

void GooglePhotosDialog::_startPolling()
{
    // A second call leaves the running cycle alone; starting the timer again would push its next
    // check back.
    if (_isPolling)
        return;
    _isPolling = true;
    // timeScale stretches or shortens the wait: 0.5 halves it.
    _pollTimer.start(static_cast<int>(kPollIntervalMs * _options.timeScale));
}

// May be called when no polling is active, as done() and the destructor do; it then just raises
// the generation.
void GooglePhotosDialog::_stopPolling()
{
    _isPolling = false;
    ++_pollGeneration; // ends a cycle waiting out its seconds, and one whose check is in flight
    _pollTimer.stop();
}

// One polling cycle: check, then either arm the timer for the next or finish. An answer that
// arrives after polling was stopped is dropped, including the call to onComplete.
QCoro::Task<> GooglePhotosDialog::_pollForCompletion(quint64 generation)
{
    std::shared_ptr<bool> alive = _alive;
    std::shared_ptr<GooglePhotosSource> source = _source;
    std::function<void()> onComplete = _onComplete;
    // _isPolling alone is not enough. Suppose a check starts in generation 4, polling is stopped,
    // which makes it 5, and then started again: _isPolling is true once more, but the old check
    // still carries 4 and gives up. The captured copy of alive is read first and shields the
    // members behind it.
    const auto stillPolling = [this, alive, generation] {
        return *alive && !_closed && _isPolling && _pollGeneration == generation;
    };
    if (!stillPolling())
        co_return;
    bool picked = false;
    try {
        QCoro::Task<bool> checking = source->checkAndFetchSelection();
        picked = co_await std::move(checking);
    } catch (const std::exception&) {
        picked = false; // tried again at the next cycle
    }
    if (!stillPolling())
        co_return;
    if (!picked) {
        // Arming the timer directly skips _startPolling, which would return at once because
        // _isPolling is still true.
        _pollTimer.start(static_cast<int>(kPollIntervalMs * _options.timeScale));
        co_return;
    }
    // The timer has already fired and is not armed again, so clearing the flag is enough to end
    // the polling.
    _isPolling = false;
    _isLoading = false;
    _isWaitingForSelection = false;
    _statusMessage.reset();
    // The view is brought up to date before onComplete runs, because that callback is the owner's
    // code and may close the dialog. This is also why the flags are tested once more before the
    // notice.
    rebuild();
    if (onComplete)
        onComplete();
    if (*alive && !_closed)
        imported();
}

void GooglePhotosDialog::imported()
{
    // Counts what the source holds now, so it has to run after the selection was fetched.
    const int count = static_cast<int>(_source->selectedImages().size());
    WindowNotice::show(this, Notice::success(QString::number(count) + QStringLiteral(" photos selected!")));
}

// The same check as a polling cycle, started by the user. Unlike there, a selection that arrives
// after the dialog was closed is still reported to onComplete, and an error is shown instead of
// being left to the next cycle.
QCoro::Task<> GooglePhotosDialog::_checkSelection()
{
    std::shared_ptr<bool> alive = _alive;
    std::shared_ptr<GooglePhotosSource> source = _source;
    std::function<void()> onComplete = _onComplete;
    // Must come before the check. A polling cycle already in flight then drops its answer, so one
    // selection is not announced twice.
    _stopPolling();
    _isLoading = true;
    _statusMessage = QStringLiteral("Checking selection...");
    rebuild();
    try {
        QCoro::Task<bool> checking = source->checkAndFetchSelection();
        const bool picked = co_await std::move(checking);
        if (picked) {
            if (*alive && !_closed) {
                _isLoading = false;
                _isWaitingForSelection = false;
                _statusMessage.reset();
                rebuild();
            }
            if (onComplete)
                onComplete();
            if (*alive && !_closed)
                imported();
            co_return;
        }
        if (!*alive || _closed)
            co_return;
        _isLoading = false;
        _statusMessage = QStringLiteral("No selection yet - please select photos in the browser window");
        rebuild();
        // Nothing was picked yet, so the automatic checks resume with a full interval ahead of
        // them.
        _startPolling();
    } catch (const std::exception& error) {
        if (!*alive || _closed)
            co_return;
        // _isWaitingForSelection is left set, so the button becomes active again as "Check
        // Selection" and the user can retry.
        _isLoading = false;
        _statusMessage = QStringLiteral("Error: ") + errorText(error);
        rebuild();
    }
}

// Disconnects the source, tells the owner and closes the dialog, in that order, so the owner sees
// the signed-out source when it is called.
QCoro::Task<> GooglePhotosDialog::signOut()
{
    std::shared_ptr<bool> alive = _alive;
    std::shared_ptr<GooglePhotosSource> source = _source;
    std::function<void()> onComplete = _onComplete;
    // Stops the checks before the account goes away, so no cycle asks for a selection during the
    // disconnect.
    _stopPolling();
    QCoro::Task<> disconnecting = source->disconnect();
    co_await std::move(disconnecting);
    if (onComplete)
        onComplete();
    // Tested after onComplete because the owner may have closed or destroyed the dialog in it.
    // accept() leads to done(), where stopping the polling a second time does no harm.
    if (*alive && !_closed)
        accept();
}

} // namespace tavelo
