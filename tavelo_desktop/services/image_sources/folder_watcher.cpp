/*
 * Keeps an in-memory record of a folder tree and emits changed() for each difference between it
 * and a fresh look at the disk. start() walks the tree in a worker; onTreeRead() takes the result
 * and chooses between native watches and the poll timer. A native notice has one folder read
 * again, a poll tick the whole tree, and both end in compareFiles(). Once polling has begun,
 * native notices are ignored.
 */
#include "tavelo_desktop/services/image_sources/folder_watcher.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QtConcurrent>

namespace tavelo {
namespace {

// The file system root already ends in a slash: "/" and "pics" give "/pics", not "//pics", so a
// folder has one spelling as a tree key.
QString childPath(const QString& folder, const QString& name)
{
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

bool worthWatching(const QString& name)
{
    return !name.startsWith(QLatin1Char('.')) && !name.toLower().endsWith(QLatin1String(".photoslibrary"));
}

} // namespace

// Cleaning drops a trailing slash: "/pics/" is kept as "/pics", the form that removeTree()
// compares with. The timer only gets its interval here; switchToPolling() starts it.
FolderWatcher::FolderWatcher(QString root, int pollIntervalMs, bool pollOnly, QObject* parent)
    : QObject(parent), _root(QDir::cleanPath(QDir::fromNativeSeparators(root))), _pollOnly(pollOnly)
{
    _poll.setInterval(pollIntervalMs);
    connect(&_watcher, &QFileSystemWatcher::directoryChanged, this, &FolderWatcher::onFolderChanged);
    connect(&_poll, &QTimer::timeout, this, &FolderWatcher::onPollTick);
}

QString FolderWatcher::kindName(ChangeKind kind)
{
    switch (kind) {
    case ChangeKind::Add: return QStringLiteral("add");
    case ChangeKind::Modify: return QStringLiteral("modify");
    case ChangeKind::Remove: return QStringLiteral("remove");
    }
    return {};
}

// Links are left out, so a link to a parent folder cannot send readTree() round in circles. Hidden
// files are recorded, though hidden folders are not.
FolderWatcher::FolderState FolderWatcher::readFolder(const QString& folder)
{
    FolderState state;
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot
                                                             | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) {
            if (worthWatching(entry.fileName()))
                state.subfolders.insert(entry.fileName());
        } else {
            state.files.insert(entry.fileName(), FileFacts{entry.size(), entry.lastModified().toMSecsSinceEpoch()});
        }
    }
    return state;
}

// A folder that is gone when its turn comes gets no entry; onPollTick() reads that absence as a
// removal.
void FolderWatcher::readTree(const QString& folder, Tree& into)
{
    if (!QFileInfo(folder).isDir())
        return;
    const FolderState state = readFolder(folder);
    into.insert(folder, state);
    for (const QString& sub : state.subfolders)
        readTree(childPath(folder, sub), into);
}

void FolderWatcher::start()
{
    // The worker gets its own copy of the path and touches no member, so it may outlast this
    // object.
    const QString root = _root;
    auto* pending = new QFutureWatcher<Tree>(this);
    connect(pending, &QFutureWatcher<Tree>::finished, this, [this, pending] {
        pending->deleteLater();
        onTreeRead(pending->result());
    });
    pending->setFuture(QtConcurrent::run([root] {
        Tree tree;
        readTree(root, tree);
        return tree;
    }));
}

void FolderWatcher::onTreeRead(Tree tree)
{
    if (_pollOnly || !_watcher.addPath(_root)) {
        // No native watch here (a network share, a full watch table): poll.
        _tree = std::move(tree);
        switchToPolling();
    } else {
        // addPath() above already watches the root, so its entry goes in first and addTree() does
        // not ask for that watch again. Files found by the first look are not announced; they are
        // the base for later comparisons.
        _tree.insert(_root, tree.take(_root));
        addTree(tree, false);
    }
    _ready = true;
    emit ready();
}

void FolderWatcher::addTree(const Tree& subtree, bool announce)
{
    QStringList folders;
    for (auto it = subtree.cbegin(); it != subtree.cend(); ++it) {
        if (!_tree.contains(it.key()))
            folders << it.key();
        _tree.insert(it.key(), it.value());
        if (announce) {
            for (auto file = it->files.cbegin(); file != it->files.cend(); ++file)
                emit changed(ChangeKind::Add, childPath(it.key(), file.key()));
        }
    }
    if (folders.isEmpty())
        return;
    const QStringList failed = _watcher.addPaths(folders);
    if (!failed.isEmpty()) {
        // Typically the platform's table of watches is full: poll the whole
        // tree rather than miss changes in part of it.
        emit watchError(QStringLiteral("cannot watch %1 folders (first: %2), polling instead")
                            .arg(failed.size())
                            .arg(failed.first()));
        switchToPolling();
    }
}

void FolderWatcher::switchToPolling()
{
    if (_poll.isActive())
        return;
    const QStringList watched = _watcher.directories();
    if (!watched.isEmpty())
        _watcher.removePaths(watched);
    _poll.start();
}

void FolderWatcher::removeTree(const QString& folder)
{
    // The slash keeps neighbours apart: removing "/pics/a" takes "/pics/a/b" but not "/pics/ab".
    // Keys are gathered first, because taking entries out would upset the running iteration.
    const QString prefix = folder + QLatin1Char('/');
    QStringList gone;
    for (auto it = _tree.cbegin(); it != _tree.cend(); ++it) {
        if (it.key() == folder || it.key().startsWith(prefix))
            gone << it.key();
    }
    for (const QString& path : gone) {
        const FolderState state = _tree.take(path);
        for (auto file = state.files.cbegin(); file != state.files.cend(); ++file)
            emit changed(ChangeKind::Remove, childPath(path, file.key()));
    }
    if (!gone.isEmpty() && !_poll.isActive())
        _watcher.removePaths(gone);
}

// A file in both lists counts as modified when its size or time differs. A rename comes out as Add
// for the new name and Remove for the old one.
void FolderWatcher::compareFiles(const QString& folder, const QHash<QString, FileFacts>& before,
                                 const QHash<QString, FileFacts>& after)
{
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const auto old = before.constFind(it.key());
        if (old == before.cend())
            emit changed(ChangeKind::Add, childPath(folder, it.key()));
        else if (!(old.value() == it.value()))
            emit changed(ChangeKind::Modify, childPath(folder, it.key()));
    }
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        if (!after.contains(it.key()))
            emit changed(ChangeKind::Remove, childPath(folder, it.key()));
    }
}

void FolderWatcher::onFolderChanged(const QString& folder)
{
    if (_poll.isActive() || !_tree.contains(folder))
        return;
    if (!QFileInfo(folder).isDir()) {
        removeTree(folder);
        return;
    }
    const FolderState before = _tree.value(folder);
    const FolderState after = readFolder(folder);
    _tree.insert(folder, after);
    compareFiles(folder, before.files, after.files);
    // A new subfolder can arrive already filled, and files put there before it is watched cause no
    // notice, so its whole branch is read and announced now.
    for (const QString& sub : after.subfolders) {
        if (!before.subfolders.contains(sub)) {
            Tree added;
            readTree(childPath(folder, sub), added);
            addTree(added, true);
        }
    }
    for (const QString& sub : before.subfolders) {
        if (!after.subfolders.contains(sub))
            removeTree(childPath(folder, sub));
    }
}

void FolderWatcher::onPollTick()
{
    // When a walk outlasts the interval, ticks pass unused; two walks at once could finish out of
    // order and bring back an older tree.
    if (_pollRunning)
        return;
    _pollRunning = true;
    const QString root = _root;
    auto* pending = new QFutureWatcher<Tree>(this);
    connect(pending, &QFutureWatcher<Tree>::finished, this, [this, pending] {
        pending->deleteLater();
        _pollRunning = false;
        const Tree after = pending->result();
        const Tree before = std::exchange(_tree, after);
        // A folder new since the last walk has no earlier entry, so value() gives an empty one and
        // its files come out as Add. The second loop does the reverse for vanished folders; if the
        // root itself is gone, the known files are all reported as removed.
        for (auto it = after.cbegin(); it != after.cend(); ++it)
            compareFiles(it.key(), before.value(it.key()).files, it->files);
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            if (!after.contains(it.key()))
                compareFiles(it.key(), it->files, {});
        }
    });
    pending->setFuture(QtConcurrent::run([root] {
        Tree tree;
        readTree(root, tree);
        return tree;
    }));
}

} // namespace tavelo
