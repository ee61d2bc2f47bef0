#pragma once
// Walks the photo server's own folders, one listing at a time, and hands the
// chosen folder's path back (select-only mode: Smart Import's "Browse Folder").
// Listings come from ServerInterface::browseServerPath; the in-process server
// offers none, so the dialog then shows why.

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tavelo {

class ServerInterface;
struct BrowseResult;

class RemoteFolderBrowserDialog : public QDialog
{
    Q_OBJECT
public:
    static constexpr int kWidth = 500;
    static constexpr int kHeight = 550;

    struct Entry {
        QString name;
        QString path;
        std::optional<int> imageCount;
    };

    RemoteFolderBrowserDialog(std::shared_ptr<ServerInterface> server, const QString& title, QWidget* parent = nullptr);

    // Opens the dialog over `parent` titled "Select Folder to Import" and
    // answers the chosen folder, or none when the user leaves it.
    static QCoro::Task<std::optional<QString>> pickFolder(QWidget* parent, std::shared_ptr<ServerInterface> server);

    QString currentPath() const { return _currentPath; }
    const QList<Entry>& entries() const { return _entries; }
    std::optional<QString> selectedPath() const { return _selectedPath; }
    std::optional<QString> error() const { return _error; }
    bool isLoading() const { return _isLoading; }

    QCoro::Task<> _loadInitialPaths();
    QCoro::Task<> _browsePath(QString path);
    QCoro::Task<> _goUp();
    void select(const QString& path);

    // The parent folder of a path, both separators counted; a root is its own parent.
    static QString parentPath(const QString& path);

signals:
    void folderChosen(const QString& path);

private:
    void rebuild();
    void _showListing(QString listedPath, const QList<Entry>& entries);
    static QList<Entry> folderEntries(const BrowseResult& result);

    std::shared_ptr<ServerInterface> _server;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    QString _currentPath = QStringLiteral("/");
    QList<Entry> _entries;
    bool _isLoading = true;
    std::optional<QString> _error;
    std::optional<QString> _selectedPath;

    QToolButton* _upButton = nullptr;
    QLabel* _pathLabel = nullptr;
    QStackedWidget* _area = nullptr;
    QLabel* _errorText = nullptr;
    QListWidget* _list = nullptr;
    QLabel* _usedMark = nullptr;
    QPushButton* _selectButton = nullptr;
};

} // namespace tavelo
