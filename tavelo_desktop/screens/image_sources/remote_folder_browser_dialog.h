#pragma once
// Walks the photo server's own folders, one listing at a time, and picks one.
// Two modes: select-only hands the chosen folder's path back (Smart Import's
// "Browse Folder"); adding runs the opener's add action with the path and the
// display name and closes only once it succeeded (the remote Folders card's
// "Add"):
//     RemoteFolderBrowserDialog::AddAction add = [server](QString path, QString name) -> QCoro::Task<> { ... };
//     const bool added = co_await RemoteFolderBrowserDialog::addFolder(this, server, add);
// Listings come from ServerInterface::browseServerPath, each with a time limit;
// the in-process server offers none, so the dialog then shows why.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QList>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QKeyEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QWidget;

namespace tavelo {

class ServerHandle;
struct BrowseResult;

class RemoteFolderBrowserDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 550;
    static inline const QString kDefaultTitle = QStringLiteral("Browse Server Folders");

    // Creates the source for the folder path and display name (trimmed, maybe
    // empty); raises with the reason when that fails.
    using AddAction = std::function<QCoro::Task<>(QString path, QString name)>;

    struct Entry {
        QString name;
        QString path;
        std::optional<int> imageCount;
    };

    struct Options {
        QString title = kDefaultTitle;
        // Set: adding mode. None: select-only mode.
        AddAction onAdd;
        // Each listing waits this long for the server's answer.
        std::chrono::milliseconds timeLimit{15000};
    };

    RemoteFolderBrowserDialog(std::shared_ptr<ServerHandle> server, Options options, QWidget* parent = nullptr);
    // Select-only mode with the given title.
    RemoteFolderBrowserDialog(std::shared_ptr<ServerHandle> server, const QString& title, QWidget* parent = nullptr);

    // Opens the dialog over `parent` titled "Select Folder to Import" and
    // answers the chosen folder, or none when the user leaves it.
    static QCoro::Task<std::optional<QString>> pickFolder(QWidget* parent, std::shared_ptr<ServerHandle> server);
    // Opens it in adding mode: true once `onAdd` succeeded, false when the user left it.
    static QCoro::Task<bool> addFolder(QWidget* parent, std::shared_ptr<ServerHandle> server, AddAction onAdd,
                                       std::chrono::milliseconds timeLimit = std::chrono::seconds(15));

    bool isSelectOnly() const { return !_onAdd; }
    QString currentPath() const { return _currentPath; }
    const QList<Entry>& entries() const { return _entries; }
    std::optional<QString> selectedPath() const { return _selectedPath; }
    std::optional<QString> error() const { return _error; }
    bool isLoading() const { return _isLoading; }
    bool showsCustomPath() const { return _showCustomPath; }

    QCoro::Task<> _loadInitialPaths();
    QCoro::Task<> _browsePath(QString path);
    QCoro::Task<> _goUp();
    QCoro::Task<> _addFolder(QString path);
    void select(const QString& path);

    // The parent folder of a path, both separators counted; a root is its own parent.
    static QString parentPath(const QString& path);
    // The folders of a listing: directories not starting with ".", by character codes.
    static QList<Entry> folderEntries(const BrowseResult& result);

signals:
    void folderChosen(const QString& path);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void build(const QString& title);
    void rebuild();
    void _showListing(QString listedPath, const QList<Entry>& entries);
    // The listing, or a ServerError with `timeoutMessage` once the time limit passed.
    QCoro::Task<BrowseResult> browseWithin(std::optional<QString> path, QString timeoutMessage);

    std::shared_ptr<ServerHandle> _server;
    AddAction _onAdd;
    std::chrono::milliseconds _timeLimit;
    QString _currentPath = QStringLiteral("/");
    QList<Entry> _entries;
    bool _isLoading = true;
    std::optional<QString> _error;
    bool _showCustomPath = false;
    std::optional<QString> _selectedPath;

    QToolButton* _upButton = nullptr;
    QLabel* _pathLabel = nullptr;
    QStackedWidget* _area = nullptr;
    QLabel* _errorText = nullptr;
    QListWidget* _list = nullptr;
    QLabel* _usedMark = nullptr;
    QToolButton* _customToggle = nullptr;
    QWidget* _customRow = nullptr;
    QLineEdit* _customPath = nullptr;
    QLineEdit* _name = nullptr;
    QPushButton* _mainButton = nullptr;
};

} // namespace tavelo
