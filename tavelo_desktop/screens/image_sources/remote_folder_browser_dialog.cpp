/*
 * Lets a user walk through a server's folders and either pick one or hand it to an add action.
 * Each listing goes through browseWithin, which puts a time limit on the server call; its entries
 * are filtered, sorted and stored by _showListing. The handlers change a few shared fields
 * (current path, entries, selection, error, loading flag) and then call rebuild, which derives the
 * visible page and the button states from them. The browsing and adding coroutines can outlive the
 * dialog, so they check a QPointer after each wait before touching it again.
 */
#include "tavelo_desktop/screens/image_sources/remote_folder_browser_dialog.h"

#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/dialog_answer.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/picture_paint.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_desktop/widgets/window_notice.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/signal_wait.h"

#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("FolderBrowser"), message); }

// Used for log lines; failures of a browse or an add that the user gets to see are worded by
// failureText instead.
QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

// The values are page indexes of _area, so they must follow the order in which build adds the
// pages: loading, error, list, empty. Inserting a page in one place without the other makes
// rebuild show the wrong one.
enum AreaPage { loadingPage, errorPage, listPage, emptyPage };

QFont roleFont(theme::TextRole role) { return theme::textStyle(role).font; }

QToolButton* iconButton(const QString& icon, const QString& tip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setIcon(theme::icon(icon));
    button->setIconSize(QSize(18, 18));
    button->setAutoRaise(true);
    button->setToolTip(tip);
    return button;
}

// What a listing attempt ended with, kept apart from the dialog so an attempt
// that outlives its time limit (or the dialog) writes only here.
struct Attempt {
    // Either this or failure is set before done finishes; browseWithin relies on that when it
    // dereferences the result after finding no failure.
    std::optional<BrowseResult> result;
    std::exception_ptr failure;
    // Carries no value, only the moment at which result or failure may be read.
    QPromise<void> done;
};

// Both parameters are taken by value, so the coroutine's own frame keeps the task and the shared
// Attempt alive even after browseWithin has given up waiting.
QCoro::Task<> runAttempt(QCoro::Task<BrowseResult> browsing, std::shared_ptr<Attempt> attempt)
{
    // Catches everything, not just std::exception, so that done is finished below however the
    // listing ends. Otherwise a failed call would look like a slow one and be reported only when
    // the time limit ran out.
    try {
        attempt->result = co_await std::move(browsing);
    } catch (...) {
        attempt->failure = std::current_exception();
    }
    // Must come after the result or failure is stored, because a finished done tells the waiter to
    // read them.
    attempt->done.finish();
}

// One folder tile: icon, name, the path when it differs, the image count, a chevron.
QWidget* folderTile(const RemoteFolderBrowserDialog::Entry& entry, bool selected, QWidget* parent)
{
    auto* tile = new QWidget(parent);
    tile->setObjectName(QStringLiteral("folderTile"));
    tile->setAttribute(Qt::WA_TransparentForMouseEvents); // the list item takes the clicks
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(10, 6, 10, 6);
    row->setSpacing(10);
    // The selected look is fixed when the tile is made: a full accent icon, heavier name and
    // brighter text. A change of selection therefore needs new tiles, which rebuild makes.
    const QColor iconColor = selected ? QColor::fromRgba(theme::kAccent) : faded(theme::kAccent, 0.6);
    row->addWidget(iconLabel(QStringLiteral("folder"), iconColor, 22, tile));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    auto* name = new ElidedLabel(entry.name, tile);
    name->setObjectName(QStringLiteral("folderName"));
    QFont nameFont = roleFont(theme::TextRole::BodyMedium);
    nameFont.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    name->setFont(nameFont);
    name->setStyleSheet(QStringLiteral("color: %1;").arg(theme::rgba(theme::kText, selected ? 1.0 : 0.85)));
    texts->addWidget(name);
    if (entry.path != entry.name) {
        auto* path = new ElidedLabel(entry.path, tile);
        path->setObjectName(QStringLiteral("folderPath"));
        path->setFont(roleFont(theme::TextRole::BodySmall));
        path->setStyleSheet(QStringLiteral("color: %1;").arg(theme::rgba(theme::kText, 0.5)));
        texts->addWidget(path);
    }
    row->addLayout(texts, 1);
    // A server may leave the count out; an unknown count and a count of 0 both give a tile without
    // a badge.
    if (entry.imageCount && *entry.imageCount > 0) {
        QLabel* badge = styledLabel(QStringLiteral("%1 images").arg(*entry.imageCount), theme::TextRole::LabelSmall,
                                    QColor::fromRgba(theme::kAccent), tile, false);
        badge->setObjectName(QStringLiteral("imageCount"));
        // Appended to the existing sheet because setStyleSheet replaces the whole text, and with
        // it whatever styledLabel had set.
        badge->setStyleSheet(badge->styleSheet()
                             + QStringLiteral(" background: %1; border-radius: 8px; padding: 2px 8px;")
                                   .arg(theme::rgba(theme::kAccent, 0.15)));
        row->addWidget(badge);
    }
    row->addWidget(iconLabel(QStringLiteral("chevron_right"), faded(theme::kText, 0.4), 18, tile));
    return tile;
}

} // namespace

// Only onAdd is moved out of options, so the title is still there to be read in the body; an empty
// one falls back to kDefaultTitle.
RemoteFolderBrowserDialog::RemoteFolderBrowserDialog(std::shared_ptr<ServerHandle> server, Options options,
                                                     QWidget* parent)
    : QDialog(parent), _server(std::move(server)), _onAdd(std::move(options.onAdd)), _timeLimit(options.timeLimit)
{
    build(options.title.isEmpty() ? kDefaultTitle : options.title);
}

// The form for merely choosing a folder: it passes an empty add action and allows 15 seconds for
// each listing attempt.
RemoteFolderBrowserDialog::RemoteFolderBrowserDialog(std::shared_ptr<ServerHandle> server, const QString& title,
                                                     QWidget* parent)
    : RemoteFolderBrowserDialog(std::move(server), Options{title, {}, std::chrono::seconds(15)}, parent)
{
}

// Creates all widgets once; later changes only go through rebuild. The object names are also the
// hooks for the style sheets here, so renaming one can drop its styling.
void RemoteFolderBrowserDialog::build(const QString& title)
{
    setObjectName(QStringLiteral("remoteFolderBrowser"));
    setWindowTitle(title);
    setFixedSize(kWidth, kHeight);
    // The # selector limits the background to the dialog itself; a plain rule would be inherited
    // by its child widgets. The folder area below does the same.
    setStyleSheet(
        QStringLiteral("#remoteFolderBrowser { background: %1; }").arg(theme::rgba(theme::kWindowBackground, 1.0)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(10);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(iconLabel(QStringLiteral("folder_open"), QColor::fromRgba(theme::kAccent), 24, this), 0,
                      Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(styledLabel(title, theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), this, false));
    // The remote server's address; the in-process server has nothing to say here.
    if (_server && _server->isRemote()) {
        auto* address = new ElidedLabel(_server->remoteAddress(), this);
        address->setObjectName(QStringLiteral("serverAddress"));
        address->setFont(roleFont(theme::TextRole::BodySmall));
        address->setStyleSheet(QStringLiteral("color: %1;").arg(theme::rgba(theme::kText, 0.5)));
        titles->addWidget(address);
    }
    header->addLayout(titles, 1);
    QToolButton* close = iconButton(QStringLiteral("close"), QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("close"));
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    header->addWidget(close, 0, Qt::AlignTop);
    layout->addLayout(header);

    auto* pathBar = new QHBoxLayout;
    pathBar->setSpacing(6);
    _upButton = iconButton(QStringLiteral("arrow_upward"), QStringLiteral("Go up"), this);
    _upButton->setObjectName(QStringLiteral("goUp"));
    connect(_upButton, &QToolButton::clicked, this, [this] { startGuarded(_goUp()); });
    pathBar->addWidget(_upButton);
    auto* path = new ElidedLabel(QString(), this);
    path->setObjectName(QStringLiteral("currentPath"));
    path->setFont(roleFont(theme::TextRole::BodyMedium));
    _pathLabel = path;
    pathBar->addWidget(_pathLabel, 1);
    QToolButton* refresh = iconButton(QStringLiteral("refresh"), QStringLiteral("Refresh"), this);
    refresh->setObjectName(QStringLiteral("refresh"));
    // At "/" this runs the search over the candidate paths again instead of listing "/" directly,
    // so what appears is the first candidate that answers, just as when the dialog opened.
    connect(refresh, &QToolButton::clicked, this, [this] {
        startGuarded(_currentPath == QStringLiteral("/") ? _loadInitialPaths() : _browsePath(_currentPath));
    });
    pathBar->addWidget(refresh);
    layout->addLayout(pathBar);

    _area = new QStackedWidget(this);
    _area->setObjectName(QStringLiteral("folderArea"));
    _area->setStyleSheet(
        QStringLiteral("#folderArea { background: %1; border-radius: 10px; }").arg(theme::rgba(theme::kTileFill, 0.6)));
    auto* loading = new QWidget(_area);
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addWidget(new Spinner(28, loading), 0, Qt::AlignCenter);
    _area->addWidget(loading);

    auto* failed = new QWidget(_area);
    auto* failedLayout = new QVBoxLayout(failed);
    failedLayout->setContentsMargins(24, 12, 24, 12);
    failedLayout->addStretch(1);
    failedLayout->addWidget(iconLabel(QStringLiteral("error"), QColor::fromRgba(theme::kError), 36, failed), 0,
                            Qt::AlignHCenter);
    QLabel* failedTitle = styledLabel(QStringLiteral("Failed to browse"), theme::TextRole::TitleSmall,
                                      QColor::fromRgba(theme::kError), failed);
    failedTitle->setAlignment(Qt::AlignCenter);
    failedLayout->addWidget(failedTitle);
    _errorText = styledLabel(QString(), theme::TextRole::BodySmall, QColor::fromRgba(theme::kError), failed);
    _errorText->setObjectName(QStringLiteral("errorText"));
    _errorText->setAlignment(Qt::AlignCenter);
    failedLayout->addWidget(_errorText);
    failedLayout->addStretch(1);
    _area->addWidget(failed);

    _list = new QListWidget(_area);
    _list->setObjectName(QStringLiteral("folders"));
    _list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; border: none; padding: 4px; } "
                                        "QListWidget::item { border-radius: 8px; } "
                                        "QListWidget::item:hover { background: %1; } "
                                        "QListWidget::item:selected { background: %2; }")
                             .arg(theme::rgba(theme::kText, 0.05), theme::rgba(theme::kAccent, 0.18)));
    slimScrollBar(_list->verticalScrollBar());
    // The path is copied out of the item before select runs, because select calls rebuild, which
    // clears the list and deletes the item.
    connect(_list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { select(item->data(Qt::UserRole).toString()); });
    connect(_list, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { startGuarded(_browsePath(item->data(Qt::UserRole).toString())); });
    _area->addWidget(_list);

    auto* empty = new QWidget(_area);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setSpacing(10);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(iconLabel(QStringLiteral("folder_open"), faded(theme::kText, 0.35), 36, empty), 0,
                           Qt::AlignHCenter);
    QLabel* none =
        styledLabel(QStringLiteral("No subfolders"), theme::TextRole::BodyMedium, QColor(255, 255, 255, 150), empty);
    none->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(none);
    auto* use = new QPushButton(QStringLiteral("Use This Folder"), empty);
    use->setObjectName(QStringLiteral("useThisFolder"));
    use->setIcon(theme::icon(QStringLiteral("check"), QColor::fromRgba(theme::kAccent)));
    // Push buttons in a QDialog are auto-default unless told otherwise, and would take over the
    // Enter key when focused. Turning it off here and on the other secondary buttons keeps Enter
    // for the main button.
    use->setAutoDefault(false);
    // A folder without subfolders has no tile to click, so this button selects the listed folder
    // itself. The mark below it then shows, since the selected path equals the current one.
    connect(use, &QPushButton::clicked, this, [this] { select(_currentPath); });
    emptyLayout->addWidget(use, 0, Qt::AlignHCenter);
    _usedMark = styledLabel(QStringLiteral("✓ Selected"), theme::TextRole::LabelMedium,
                            QColor::fromRgba(theme::kAccent), empty);
    _usedMark->setObjectName(QStringLiteral("selectedMark"));
    _usedMark->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(_usedMark);
    emptyLayout->addStretch(1);
    _area->addWidget(empty);
    layout->addWidget(_area, 1);

    _customToggle = new QToolButton(this);
    _customToggle->setObjectName(QStringLiteral("customPathToggle"));
    _customToggle->setText(QStringLiteral("Enter custom path"));
    _customToggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    _customToggle->setLayoutDirection(Qt::RightToLeft); // the arrow after the words
    _customToggle->setAutoRaise(true);
    _customToggle->setCursor(Qt::PointingHandCursor);
    _customToggle->setStyleSheet(QStringLiteral("QToolButton { color: %1; border: none; padding: 2px 0; }")
                                     .arg(theme::rgba(theme::kAccent, 1.0)));
    // rebuild comes before setFocus so that the row is already visible when its field receives the
    // focus.
    connect(_customToggle, &QToolButton::clicked, this, [this] {
        _showCustomPath = !_showCustomPath;
        rebuild();
        if (_showCustomPath)
            _customPath->setFocus();
    });
    // AlignAbsolute is needed because of the right-to-left direction set above: without it, Qt
    // would mirror AlignLeft for this widget and put the button at the right edge.
    layout->addWidget(_customToggle, 0, Qt::AlignLeft | Qt::AlignAbsolute);

    _customRow = new QWidget(this);
    auto* customLayout = new QHBoxLayout(_customRow);
    customLayout->setContentsMargins(0, 0, 0, 0);
    customLayout->setSpacing(8);
    _customPath = new QLineEdit(_customRow);
    _customPath->setObjectName(QStringLiteral("customPath"));
    _customPath->setPlaceholderText(QStringLiteral("/path/to/photos"));
    auto* go = new QPushButton(QStringLiteral("Go"), _customRow);
    go->setObjectName(QStringLiteral("go"));
    go->setAutoDefault(false);
    // Shared by the Go button and the Return key in the field. Surrounding spaces are dropped, and
    // a blank field does nothing, so no empty path is sent to the server from here.
    const auto goThere = [this] {
        const QString path = _customPath->text().trimmed();
        if (!path.isEmpty())
            startGuarded(_browsePath(path));
    };
    connect(go, &QPushButton::clicked, this, goThere);
    connect(_customPath, &QLineEdit::returnPressed, this, goThere);
    customLayout->addWidget(_customPath, 1);
    customLayout->addWidget(go);
    layout->addWidget(_customRow);

    _name = new QLineEdit(this);
    _name->setObjectName(QStringLiteral("displayName"));
    _name->setPlaceholderText(QStringLiteral("Display name (optional)"));
    layout->addWidget(_name);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setFlat(true);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    const bool selectOnly = isSelectOnly();
    _mainButton =
        new QPushButton(selectOnly ? QStringLiteral("Select Folder") : QStringLiteral("Add Selected Folder"), this);
    _mainButton->setObjectName(QStringLiteral("selectFolder"));
    _mainButton->setIcon(
        theme::icon(selectOnly ? QStringLiteral("check") : QStringLiteral("add"), QColor::fromRgba(theme::kOnAccent)));
    _mainButton->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("6px 16px"))
                               + QStringLiteral(" QPushButton:disabled { background: %1; color: %2; }")
                                     .arg(theme::rgba(theme::kAccent, 0.25), theme::rgba(theme::kText, 0.4)));
    _mainButton->setDefault(true);
    // Dereferencing _selectedPath needs the first check, and the second prevents an add during a
    // listing or another add. rebuild disables the button in the same two cases, so a change to
    // one condition belongs in both places.
    connect(_mainButton, &QPushButton::clicked, this, [this] {
        if (_selectedPath && !_isLoading)
            startGuarded(_addFolder(*_selectedPath));
    });
    actions->addWidget(cancel);
    actions->addWidget(_mainButton);
    layout->addLayout(actions);

    // These two calls have to stay last: rebuild touches widgets made throughout this function,
    // and _loadInitialPaths calls rebuild as well.
    rebuild();
    startGuarded(_loadInitialPaths());
}

// Opens the dialog without an add action and reads the answer from its selected path through the
// lambda given to choiceOf.
QCoro::Task<std::optional<QString>> RemoteFolderBrowserDialog::pickFolder(QWidget* parent,
                                                                          std::shared_ptr<ServerHandle> server)
{
    auto* dialog = new RemoteFolderBrowserDialog(std::move(server), QStringLiteral("Select Folder to Import"), parent);
    QCoro::Task<std::optional<QString>> choosing = choiceOf(dialog, [dialog] { return dialog->selectedPath(); });
    co_return co_await std::move(choosing);
}

// With an add action, _addFolder accepts the dialog only after that action has finished without an
// exception, so true means the add went through. Cancel and the close button both reject, which
// gives false.
QCoro::Task<bool> RemoteFolderBrowserDialog::addFolder(QWidget* parent, std::shared_ptr<ServerHandle> server,
                                                       AddAction onAdd, std::chrono::milliseconds timeLimit)
{
    Options options;
    options.onAdd = std::move(onAdd);
    options.timeLimit = timeLimit;
    auto* dialog = new RemoteFolderBrowserDialog(std::move(server), std::move(options), parent);
    QCoro::Task<int> answering = openAndWait(dialog);
    const int code = co_await std::move(answering);
    co_return code == QDialog::Accepted;
}

// Keeps directories only and leaves out names that begin with a dot. From "zoo", ".cache", "Trips"
// and a file "a.jpg", the result is "Trips", "zoo".
QList<RemoteFolderBrowserDialog::Entry> RemoteFolderBrowserDialog::folderEntries(const BrowseResult& result)
{
    QList<Entry> entries;
    for (const BrowseEntry& entry : result.entries) {
        if (!entry.isDirectory() || entry.name.startsWith(QLatin1Char('.')))
            continue;
        entries.append(Entry{entry.name, entry.path, entry.imageCount});
    }
    // By character codes: upper-case names first.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

// Shared last step of a successful listing. The loading flag must be cleared before rebuild, which
// tests it first and would otherwise stay on the spinner. The selection is left alone, so a folder
// chosen in an earlier listing remains chosen.
void RemoteFolderBrowserDialog::_showListing(QString listedPath, const QList<Entry>& entries)
{
    _currentPath = std::move(listedPath);
    _entries = entries;
    _isLoading = false;
    rebuild();
}

// Lists one path, or the server's default when path is nullopt, and throws if it fails or takes
// longer than _timeLimit. The server call is not cancelled at the limit: it runs on in runAttempt
// and writes its late outcome to the shared Attempt, which nobody reads any more.
QCoro::Task<BrowseResult> RemoteFolderBrowserDialog::browseWithin(std::optional<QString> path, QString timeoutMessage)
{
    // The server and the limit are copied into the coroutine's frame, and no member is used after
    // the wait, since the dialog may be destroyed in the meantime.
    std::shared_ptr<ServerHandle> server = _server;
    const std::chrono::milliseconds limit = _timeLimit;
    auto attempt = std::make_shared<Attempt>();
    attempt->done.start();
    // Taken before the call starts, because runAttempt may finish the promise right away.
    QFuture<void> done = attempt->done.future();
    // The call itself may fail at once (a server the provider let go).
    try {
        QCoro::Task<BrowseResult> browsing = server->browseServerPath(std::move(path));
        startGuarded(runAttempt(std::move(browsing), attempt));
    } catch (...) {
        // A call that throws before returning a task is recorded like a failure inside it, so both
        // reach the caller through the one rethrow below.
        attempt->failure = std::current_exception();
        attempt->done.finish();
    }
    // An attempt that is already over skips the wait and goes straight to its outcome.
    if (!done.isFinished()) {
        QFutureWatcher<void> watcher;
        watcher.setFuture(done);
        auto waiting = waitForSignal(&watcher, &QFutureWatcher<void>::finished, limit);
        const bool finished = co_await std::move(waiting);
        // The second check covers a listing that ends just as the limit is reached: its outcome is
        // used rather than reported as a timeout.
        if (!finished && !done.isFinished())
            throw ServerError(timeoutMessage);
    }
    if (attempt->failure)
        std::rethrow_exception(attempt->failure);
    co_return std::move(*attempt->result);
}

// Finds a first folder to show by trying the candidates in order and stopping at the first that
// answers, even if that folder is empty. Each try has its own time limit, so with 15 seconds and
// four silent candidates the error appears after about a minute.
QCoro::Task<> RemoteFolderBrowserDialog::_loadInitialPaths()
{
    // Turns null when the dialog is destroyed. Members may be used freely up to the first
    // co_await; after that, this must be checked first.
    QPointer<RemoteFolderBrowserDialog> self(this);
    _isLoading = true;
    _error.reset();
    rebuild();
    // nullopt leaves the choice to the server; the fixed paths are tried only after that has
    // failed.
    const QList<std::optional<QString>> candidates{std::nullopt, QStringLiteral("/home"), QStringLiteral("/Users"),
                                                   QStringLiteral("/")};
    for (const std::optional<QString>& candidate : candidates) {
        const QString shown = candidate.value_or(QStringLiteral("(default)"));
        log(QStringLiteral("Trying path: ") + shown);
        try {
            QCoro::Task<BrowseResult> browsing = browseWithin(candidate, QStringLiteral("Timeout"));
            const BrowseResult result = co_await std::move(browsing);
            log(QStringLiteral("Got %1 entries from %2").arg(result.entries.size()).arg(result.path));
            // The path comes from the server's answer because the default candidate has none of
            // its own.
            if (self)
                _showListing(result.path, folderEntries(result));
            co_return;
        } catch (const std::exception& error) {
            log(QStringLiteral("Path %1 failed: %2").arg(shown, errorText(error)));
        }
        // Without the dialog the next round must not start, as browseWithin reads its members.
        if (!self)
            co_return;
    }
    if (!self)
        co_return;
    _error = QStringLiteral("Could not browse server filesystem. Try entering a custom path.");
    _isLoading = false;
    // Opens the custom path row along with the error, so the user can type the path that the
    // message suggests.
    _showCustomPath = true;
    rebuild();
}

// Lists one given folder. On failure _currentPath and _entries keep their old values, so "Go up"
// and "Refresh" still work from the last folder that was listed, while the error page stays until
// the next browse clears _error.
QCoro::Task<> RemoteFolderBrowserDialog::_browsePath(QString path)
{
    QPointer<RemoteFolderBrowserDialog> self(this);
    _isLoading = true;
    _error.reset();
    rebuild();
    log(QStringLiteral("Browsing: ") + path);
    try {
        QCoro::Task<BrowseResult> browsing = browseWithin(path, QStringLiteral("Request timed out"));
        const BrowseResult result = co_await std::move(browsing);
        log(QStringLiteral("Got %1 entries").arg(result.entries.size()));
        // Stores the path as requested, not the one in the answer. A typed "/photos/" therefore
        // keeps its trailing slash in the path bar; parentPath copes with that.
        if (self)
            _showListing(path, folderEntries(result));
    } catch (const std::exception& error) {
        log(QStringLiteral("Error: ") + errorText(error));
        if (!self)
            co_return;
        _error = failureText(error);
        _isLoading = false;
        rebuild();
    }
}

// Works on the text alone and accepts both kinds of slash, since the server may run on another
// system than the dialog. "/photos/2024/" loses its last slash, is cut at index 7 and gives
// "/photos". A path without a parent comes back unchanged, which _goUp uses as its sign to stop
// climbing.
QString RemoteFolderBrowserDialog::parentPath(const QString& path)
{
    const auto isSeparator = [](QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); };
    QString trimmed = path;
    // Stopping at one character keeps "/" from being trimmed to nothing.
    while (trimmed.size() > 1 && isSeparator(trimmed.back()))
        trimmed.chop(1);
    qsizetype cut = trimmed.size() - 1;
    while (cut >= 0 && !isSeparator(trimmed[cut]))
        --cut;
    // "D:\" arrives here as "D:" after the trimming, finds no separator and is returned in its
    // original form.
    if (cut < 0)
        return path; // a bare name or a drive: no parent
    QString parent = trimmed.left(cut);
    // Removes doubled separators as well: "/a//b" is first cut to "/a/" and then becomes "/a".
    while (parent.size() > 1 && isSeparator(parent.back()))
        parent.chop(1);
    // For "/photos" the cut is at index 0 and nothing is left of it, so the leading separator
    // itself is the parent.
    if (parent.isEmpty())
        return trimmed.left(1); // the root
    // "D:\Photos" leaves "D:", which on Windows means the current folder of that drive, not its
    // root; putting the separator back gives "D:\".
    if (parent.endsWith(QLatin1Char(':')))
        return parent + trimmed[cut]; // "D:\"
    return parent;
}

QCoro::Task<> RemoteFolderBrowserDialog::_goUp()
{
    if (_currentPath == QStringLiteral("/")) {
        QCoro::Task<> searching = _loadInitialPaths();
        co_await std::move(searching);
        co_return;
    }
    const QString parent = parentPath(_currentPath);
    // Nothing lies above this path, as with "D:\", so the candidate search runs instead of listing
    // the same folder again.
    if (parent == _currentPath) {
        QCoro::Task<> searching = _loadInitialPaths();
        co_await std::move(searching);
        co_return;
    }
    QCoro::Task<> browsing = _browsePath(parent);
    co_await std::move(browsing);
}

// Completes the dialog with the chosen folder. Without an add action it reports the path and
// closes at once; otherwise it waits for the action and stays open if that fails, so the user can
// try again.
QCoro::Task<> RemoteFolderBrowserDialog::_addFolder(QString path)
{
    if (isSelectOnly()) {
        emit folderChosen(path);
        accept();
        co_return;
    }
    QPointer<RemoteFolderBrowserDialog> self(this);
    // The action and the name are copied before the wait: the coroutine that onAdd starts may
    // depend on the function object, which must not vanish with the dialog.
    AddAction onAdd = _onAdd;
    const QString name = _name->text().trimmed();
    // Shows the spinner and disables the main button, so the same folder cannot be added twice by
    // a second click.
    _isLoading = true;
    rebuild();
    try {
        QCoro::Task<> adding = onAdd(path, name);
        co_await std::move(adding);
    } catch (const std::exception& error) {
        if (!self)
            co_return;
        // Shown as a notice rather than through _error, so clearing the loading flag brings back
        // the page that was there before, with the selection intact.
        WindowNotice::show(this, Notice::failure(QStringLiteral("Failed to add folder: ") + failureText(error)));
        _isLoading = false;
        rebuild();
        co_return;
    }
    if (self)
        accept();
}

void RemoteFolderBrowserDialog::keyPressEvent(QKeyEvent* event)
{
    // Enter in the custom path field means "Go", not the main button.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // QLineEdit emits returnPressed and then lets the key travel on to the dialog, where QDialog
    // would press the default button. The browse has already been started by that signal, so the
    // key ends here. Enter in the display name field still reaches the main button.
    if (enter && focusWidget() == _customPath) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

// Only marks the folder; nothing is sent to the server until the main button is pressed.
void RemoteFolderBrowserDialog::select(const QString& path)
{
    _selectedPath = path;
    rebuild();
}

// Brings the widgets in line with the fields and must be called after any change to them. The
// order of the tests is the priority of the pages: loading hides an error, and an error hides the
// entries left from the last listing.
void RemoteFolderBrowserDialog::rebuild()
{
    const bool atTop = _currentPath == QStringLiteral("/");
    _upButton->setVisible(!atTop);
    // The cast holds because build stores an ElidedLabel in _pathLabel; another widget type there
    // would break it.
    static_cast<ElidedLabel*>(_pathLabel)->setFullText(atTop ? QStringLiteral("Common Locations") : _currentPath);
    if (_isLoading) {
        _area->setCurrentIndex(loadingPage);
    } else if (_error) {
        _errorText->setText(*_error);
        _area->setCurrentIndex(errorPage);
    } else if (!_entries.isEmpty()) {
        // The rows are made anew each time, so no item pointer may be kept across a rebuild. The
        // selection survives because it is held as a path and compared with each entry.
        _list->clear();
        for (const Entry& entry : _entries) {
            const bool selected = _selectedPath == entry.path;
            auto* item = new QListWidgetItem(_list);
            item->setData(Qt::UserRole, entry.path);
            item->setToolTip(entry.path);
            QWidget* tile = folderTile(entry, selected, _list);
            // A list row takes its size from the item, not from the widget placed on it, so the
            // tile's height has to be passed on.
            item->setSizeHint(QSize(0, tile->sizeHint().height()));
            _list->setItemWidget(item, tile);
            item->setSelected(selected);
        }
        _area->setCurrentIndex(listPage);
    } else {
        // With nothing selected the optional is empty and equals no path, so the mark stays
        // hidden.
        _usedMark->setVisible(_selectedPath == _currentPath);
        _area->setCurrentIndex(emptyPage);
    }
    _customToggle->setIcon(
        theme::icon(_showCustomPath ? QStringLiteral("keyboard_arrow_up") : QStringLiteral("keyboard_arrow_down"),
                    QColor::fromRgba(theme::kAccent)));
    _customRow->setVisible(_showCustomPath);
    _mainButton->setEnabled(_selectedPath.has_value() && !_isLoading);
}

} // namespace tavelo
