#pragma once
// Watches one photo folder and everything below it for added, changed and
// removed files. Qt's native watcher sees one folder at a time, so every
// subfolder is watched too and each change is found by comparing the folder's
// entries with the last look; where the platform refuses a native watch the
// whole tree is polled instead. Owned by ImageSourceManager.

#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

namespace tavelo {

class FolderWatcher : public QObject
{
    Q_OBJECT
public:
    enum class ChangeKind { Add, Modify, Remove };

    // A whole-tree walk each time, so not too often; the registry's periodic
    // rescan is the backstop anyway.
    static constexpr int kDefaultPollIntervalMs = 30000;

    // With `pollOnly` the tree is polled even where native watching works.
    explicit FolderWatcher(QString root, int pollIntervalMs = kDefaultPollIntervalMs, bool pollOnly = false,
                           QObject* parent = nullptr);

    QString root() const { return _root; }
    // Looks at the tree in a worker, then watches it; ready() follows.
    void start();
    bool isReady() const { return _ready; }
    bool isPolling() const { return _poll.isActive(); }
    int watchedFolderCount() const { return _tree.size(); }

    static QString kindName(ChangeKind kind); // "add", "modify", "remove"

    // What a folder holds: its files (size and modification time) and the
    // subfolders worth watching (hidden folders and library bundles are skipped).
    struct FileFacts {
        qint64 size = 0;
        qint64 modifiedMs = 0;
        bool operator==(const FileFacts&) const = default;
    };
    struct FolderState {
        QHash<QString, FileFacts> files;
        QSet<QString> subfolders;
    };
    using Tree = QHash<QString, FolderState>; // folder path -> what it holds

    static FolderState readFolder(const QString& folder);
    static void readTree(const QString& folder, Tree& into);

signals:
    void changed(tavelo::FolderWatcher::ChangeKind kind, const QString& path);
    void watchError(const QString& message);
    void ready();

private:
    void onTreeRead(Tree tree);
    void onFolderChanged(const QString& folder);
    void onPollTick();
    void switchToPolling();
    void addTree(const Tree& subtree, bool announce);
    void removeTree(const QString& folder);
    void compareFiles(const QString& folder, const QHash<QString, FileFacts>& before,
                      const QHash<QString, FileFacts>& after);

    QString _root;
    Tree _tree;
    QFileSystemWatcher _watcher;
    QTimer _poll;
    bool _pollOnly = false;
    bool _ready = false;
    bool _pollRunning = false;
};

} // namespace tavelo
