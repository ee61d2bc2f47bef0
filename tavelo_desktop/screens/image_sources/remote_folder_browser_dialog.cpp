#include "tavelo_desktop/screens/image_sources/remote_folder_browser_dialog.h"

#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_desktop/widgets/elided_label.h"
#include "tavelo_desktop/widgets/icons.h"
#include "tavelo_desktop/widgets/page_parts.h"
#include "tavelo_desktop/widgets/spinner.h"
#include "tavelo_desktop/widgets/theme.h"
#include "tavelo_shared/util/log.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <QCoro/QCoroSignal>

#include <algorithm>

namespace tavelo {

namespace {

void log(const QString& message) { logLine(QStringLiteral("FolderBrowser"), message); }

QString errorText(const std::exception& error) { return QString::fromUtf8(error.what()); }

enum AreaPage { loadingPage, errorPage, listPage, emptyPage };

QToolButton* iconButton(const QString& icon, const QString& tip, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setIcon(theme::icon(icon));
    button->setIconSize(QSize(18, 18));
    button->setAutoRaise(true);
    button->setToolTip(tip);
    return button;
}

} // namespace

RemoteFolderBrowserDialog::RemoteFolderBrowserDialog(std::shared_ptr<ServerInterface> server, const QString& title,
                                                     QWidget* parent)
    : QDialog(parent), _server(std::move(server))
{
    setObjectName(QStringLiteral("remoteFolderBrowser"));
    setWindowTitle(title);
    setFixedSize(kWidth, kHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 14);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(10);
    header->addWidget(iconLabel(QStringLiteral("folder_open"), QColor::fromRgba(theme::kAccent), 24, this));
    header->addWidget(styledLabel(title, theme::TextRole::TitleMedium, QColor::fromRgba(theme::kText), this, false), 1);
    QToolButton* close = iconButton(QStringLiteral("close"), QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("close"));
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    layout->addLayout(header);

    auto* pathBar = new QHBoxLayout;
    pathBar->setSpacing(6);
    _upButton = iconButton(QStringLiteral("arrow_back"), QStringLiteral("Go up"), this);
    _upButton->setObjectName(QStringLiteral("goUp"));
    connect(_upButton, &QToolButton::clicked, this, [this] { startGuarded(_goUp()); });
    pathBar->addWidget(_upButton);
    auto* path = new ElidedLabel(QString(), this);
    path->setObjectName(QStringLiteral("currentPath"));
    _pathLabel = path;
    pathBar->addWidget(_pathLabel, 1);
    QToolButton* refresh = iconButton(QStringLiteral("refresh"), QStringLiteral("Refresh"), this);
    refresh->setObjectName(QStringLiteral("refresh"));
    connect(refresh, &QToolButton::clicked, this, [this] {
        startGuarded(_currentPath == QStringLiteral("/") ? _loadInitialPaths() : _browsePath(_currentPath));
    });
    pathBar->addWidget(refresh);
    layout->addLayout(pathBar);

    _area = new QStackedWidget(this);
    auto* loading = new QWidget(_area);
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addWidget(new Spinner(28, loading), 0, Qt::AlignCenter);
    _area->addWidget(loading);

    auto* failed = new QWidget(_area);
    auto* failedLayout = new QVBoxLayout(failed);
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
    _list->setIconSize(QSize(20, 20));
    _list->setStyleSheet(QStringLiteral("QListWidget { background: transparent; border: none; } "
                                        "QListWidget::item { padding: 8px; border-radius: 8px; } "
                                        "QListWidget::item:selected { background: %1; }")
                             .arg(theme::rgba(theme::kAccent, 0.18)));
    connect(_list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem* item) { select(item->data(Qt::UserRole).toString()); });
    connect(_list, &QListWidget::itemDoubleClicked, this,
            [this](QListWidgetItem* item) { startGuarded(_browsePath(item->data(Qt::UserRole).toString())); });
    _area->addWidget(_list);

    auto* empty = new QWidget(_area);
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->addStretch(1);
    QLabel* none =
        styledLabel(QStringLiteral("No subfolders"), theme::TextRole::BodyMedium, QColor(255, 255, 255, 150), empty);
    none->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(none);
    auto* use = new QPushButton(QStringLiteral("Use This Folder"), empty);
    use->setObjectName(QStringLiteral("useThisFolder"));
    use->setAutoDefault(false);
    connect(use, &QPushButton::clicked, this, [this] { select(_currentPath); });
    emptyLayout->addWidget(use, 0, Qt::AlignHCenter);
    _usedMark = styledLabel(QStringLiteral("✓ Selected"), theme::TextRole::LabelMedium,
                            QColor::fromRgba(theme::kAccent), empty);
    _usedMark->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(_usedMark);
    emptyLayout->addStretch(1);
    _area->addWidget(empty);
    layout->addWidget(_area, 1);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setFlat(true);
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    _selectButton = new QPushButton(QStringLiteral("Select Folder"), this);
    _selectButton->setObjectName(QStringLiteral("selectFolder"));
    _selectButton->setIcon(theme::icon(QStringLiteral("check"), QColor::fromRgba(theme::kOnAccent)));
    _selectButton->setStyleSheet(filledButtonStyle(theme::kAccent, QStringLiteral("6px 16px")));
    _selectButton->setDefault(true);
    connect(_selectButton, &QPushButton::clicked, this, [this] {
        if (!_selectedPath || _isLoading)
            return;
        emit folderChosen(*_selectedPath);
        accept();
    });
    actions->addWidget(cancel);
    actions->addWidget(_selectButton);
    layout->addLayout(actions);

    rebuild();
    startGuarded(_loadInitialPaths());
}

QCoro::Task<std::optional<QString>> RemoteFolderBrowserDialog::pickFolder(QWidget* parent,
                                                                          std::shared_ptr<ServerInterface> server)
{
    auto* dialog = new RemoteFolderBrowserDialog(std::move(server), QStringLiteral("Select Folder to Import"), parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    auto chosen = std::make_shared<std::optional<QString>>();
    connect(dialog, &RemoteFolderBrowserDialog::folderChosen, dialog,
            [chosen](const QString& path) { *chosen = path; });
    dialog->show();
    auto finishing = qCoro(dialog, &QDialog::finished);
    co_await std::move(finishing);
    co_return *chosen;
}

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

void RemoteFolderBrowserDialog::_showListing(QString listedPath, const QList<Entry>& entries)
{
    _currentPath = std::move(listedPath);
    _entries = entries;
    _isLoading = false;
    rebuild();
}

QCoro::Task<> RemoteFolderBrowserDialog::_loadInitialPaths()
{
    QPointer<RemoteFolderBrowserDialog> self(this);
    std::shared_ptr<ServerInterface> server = _server;
    _isLoading = true;
    _error.reset();
    rebuild();
    const QList<std::optional<QString>> candidates{std::nullopt, QStringLiteral("/home"), QStringLiteral("/Users"),
                                                   QStringLiteral("/")};
    for (const std::optional<QString>& candidate : candidates) {
        const QString shown = candidate.value_or(QStringLiteral("(default)"));
        log(QStringLiteral("Trying path: ") + shown);
        try {
            QCoro::Task<BrowseResult> browsing = server->browseServerPath(candidate);
            const BrowseResult result = co_await std::move(browsing);
            log(QStringLiteral("Got %1 entries from %2").arg(result.entries.size()).arg(result.path));
            if (self)
                _showListing(result.path, folderEntries(result));
            co_return;
        } catch (const std::exception& error) {
            log(QStringLiteral("Path %1 failed: %2").arg(shown, errorText(error)));
        }
        if (!self)
            co_return;
    }
    if (!self)
        co_return;
    _error = QStringLiteral("Could not browse server filesystem. Try entering a custom path.");
    _isLoading = false;
    rebuild();
}

QCoro::Task<> RemoteFolderBrowserDialog::_browsePath(QString path)
{
    QPointer<RemoteFolderBrowserDialog> self(this);
    std::shared_ptr<ServerInterface> server = _server;
    _isLoading = true;
    _error.reset();
    rebuild();
    log(QStringLiteral("Browsing: ") + path);
    try {
        QCoro::Task<BrowseResult> browsing = server->browseServerPath(path);
        const BrowseResult result = co_await std::move(browsing);
        log(QStringLiteral("Got %1 entries").arg(result.entries.size()));
        if (self)
            _showListing(path, folderEntries(result));
    } catch (const std::exception& error) {
        log(QStringLiteral("Error: ") + errorText(error));
        if (!self)
            co_return;
        _error = QStringLiteral("Exception: ") + errorText(error);
        _isLoading = false;
        rebuild();
    }
}

QString RemoteFolderBrowserDialog::parentPath(const QString& path)
{
    const auto isSeparator = [](QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); };
    QString trimmed = path;
    while (trimmed.size() > 1 && isSeparator(trimmed.back()))
        trimmed.chop(1);
    qsizetype cut = trimmed.size() - 1;
    while (cut >= 0 && !isSeparator(trimmed[cut]))
        --cut;
    if (cut < 0)
        return path; // a bare name or a drive: no parent
    QString parent = trimmed.left(cut);
    while (parent.size() > 1 && isSeparator(parent.back()))
        parent.chop(1);
    if (parent.isEmpty())
        return trimmed.left(1); // the root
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
    if (parent == _currentPath) {
        QCoro::Task<> searching = _loadInitialPaths();
        co_await std::move(searching);
        co_return;
    }
    QCoro::Task<> browsing = _browsePath(parent);
    co_await std::move(browsing);
}

void RemoteFolderBrowserDialog::select(const QString& path)
{
    _selectedPath = path;
    rebuild();
}

void RemoteFolderBrowserDialog::rebuild()
{
    const bool atTop = _currentPath == QStringLiteral("/");
    _upButton->setVisible(!atTop);
    static_cast<ElidedLabel*>(_pathLabel)->setFullText(atTop ? QStringLiteral("Common Locations") : _currentPath);
    if (_isLoading) {
        _area->setCurrentIndex(loadingPage);
    } else if (_error) {
        _errorText->setText(*_error);
        _area->setCurrentIndex(errorPage);
    } else if (!_entries.isEmpty()) {
        _list->clear();
        for (const Entry& entry : _entries) {
            QString label = entry.name;
            if (entry.path != entry.name)
                label += QLatin1Char('\n') + entry.path;
            if (entry.imageCount && *entry.imageCount > 0)
                label += QStringLiteral("  ·  %1 images").arg(*entry.imageCount);
            auto* item = new QListWidgetItem(theme::icon(QStringLiteral("folder"), QColor::fromRgba(theme::kAccent)),
                                             label, _list);
            item->setData(Qt::UserRole, entry.path);
            item->setToolTip(entry.path);
            if (_selectedPath == entry.path)
                item->setSelected(true);
        }
        _area->setCurrentIndex(listPage);
    } else {
        _usedMark->setVisible(_selectedPath == _currentPath);
        _area->setCurrentIndex(emptyPage);
    }
    _selectButton->setEnabled(_selectedPath.has_value() && !_isLoading);
}

} // namespace tavelo
