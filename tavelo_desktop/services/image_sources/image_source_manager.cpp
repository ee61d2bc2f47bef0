/*
 * Keeps the registered photo sources, lists them one after another into a single de-duplicated
 * list, and tells subscribers about the result. File events (through a debounce timer), a periodic
 * timer and outside callers all end up in refreshAllSources(), where `_refreshing` lets one
 * listing run at a time and `_listAgain` remembers a request that came meanwhile. The `_restored`
 * and `_counted` flags tell pages whether the merged list can be believed yet. Byte fetches go
 * past the merged list straight to a source, and the thumbnail and smart-album caches are plain
 * in-memory stores beside it.
 */
#include "tavelo_desktop/services/image_sources/image_source_manager.h"

#include "tavelo_desktop/services/image_sources/folder_watcher.h"
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"
#include "tavelo_desktop/services/image_sources/source_log.h"
#include "tavelo_desktop/utils/crash_log.h"
#include "tavelo_shared/services/folder_scan_policy.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/preferences.h"

#include <QFileInfo>
#include <QPointer>

#include <algorithm>
#include <limits>
#include <random>
#include <typeinfo>
#include <utility>

namespace tavelo {
namespace {

const QString kComponent = QStringLiteral("ImageSourceManager");

void randomShuffle(QList<TaveloImageInfo>& images)
{
    // Seeded once per thread and then kept, so successive shuffles continue one random sequence
    // and threads share no generator state.
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::shuffle(images.begin(), images.end(), generator);
}

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// ImageSourceError stores its message through toStdString(), which is UTF-8, so it is read back
// the same way.
QString errorText(const std::exception& e) { return QString::fromUtf8(e.what()); }

// A task nobody waits for; QCoro keeps it alive until it ends.
void detach(QCoro::Task<> task) { Q_UNUSED(task); }

} // namespace

// `_clock` is taken from the member `_options`, not from the parameter, which has been moved from
// by then. This relies on `_options` being declared before `_clock`. A clock passed in is not
// owned and must outlive the manager.
ImageSourceManager::ImageSourceManager(Options options, QObject* parent)
    : QObject(parent), _options(std::move(options)), _clock(_options.clock ? _options.clock : &Clock::system())
{
    if (!_options.shuffle)
        _options.shuffle = randomShuffle;
    // One shot per burst: the timer stays quiet until scheduleRescan() starts it again.
    _debounceTimer.setSingleShot(true);
    _debounceTimer.setInterval(_options.rescanDebounceMs);
    connect(&_debounceTimer, &QTimer::timeout, this, &ImageSourceManager::onDebounceFired);
}

ImageSourceManager::ImageSourceManager(QObject* parent) : ImageSourceManager(Options(), parent) {}

// Defined here because the header merely forward-declares FolderWatcher, and destroying the
// unique_ptrs in `_watchers` needs the complete type.
ImageSourceManager::~ImageSourceManager() = default;

ImageSourceManager& ImageSourceManager::instance()
{
    // Lives for the whole process and is never destroyed (its watchers and
    // timers must not outlive the application object on the way out).
    static ImageSourceManager* manager = new ImageSourceManager();
    return *manager;
}

void ImageSourceManager::log(const QString& message) const { sourceLog(kComponent, message); }

void ImageSourceManager::trace(const QString& message) const { sourceTrace(kComponent, message); }

bool ImageSourceManager::hasConfiguredSources() const
{
    return std::any_of(_sources.cbegin(), _sources.cend(), [](const auto& source) { return source->isConfigured(); });
}

// A null source is ignored. A replacement keeps its predecessor's position, which matters because
// the order of the sources decides whose copy of a duplicate photo survives a merge. Nothing is
// listed here: allImages() keeps the old source's photos until the next refresh.
void ImageSourceManager::addSource(std::shared_ptr<ImageSource> source)
{
    if (!source)
        return;
    const QString type = source->sourceType();
    for (auto& held : _sources) {
        if (held->sourceType() == type) {
            held = source;
            log(QStringLiteral("📦 Replaced source: ") + source->name());
            return;
        }
    }
    _sources.append(source);
    log(QStringLiteral("📦 Added source: ") + source->name());
}

// Lists the configured sources in order, drops duplicates, compares the keys with those of the
// previous listing, then stores and announces the result. It suspends while a source lists, so
// other code on the thread can run in between; the flag taken at the start keeps a second listing
// from interleaving with this one.
QCoro::Task<> ImageSourceManager::refreshAllSources()
{
    if (_refreshing) {
        // The running listing may have copied the sources before what asked
        // for this one changed them: one more listing follows it.
        _listAgain = true;
        trace(QStringLiteral("⏳ Refresh already in progress, skipping"));
        co_return;
    }
    _refreshing = true;
    // Only a listing of the sources as restored counts them.
    const bool listsRestored = _restored;
    // The manager may be gone when a source's listing ends (a test's or a closed window's).
    QPointer<ImageSourceManager> self(this);
    // Copied: sources may be replaced while one of them is listing.
    const QList<std::shared_ptr<ImageSource>> sources = _sources;
    QList<TaveloImageInfo> merged;
    int configured = 0;
    trace(QStringLiteral("🔄 Refreshing all sources (%1 registered)").arg(sources.size()));
    for (const auto& source : sources) {
        const QString name = source->name();
        const bool isConfigured = source->isConfigured();
        trace(QStringLiteral("  - ") + name + QStringLiteral(": isConfigured=") + boolText(isConfigured));
        if (!isConfigured) {
            trace(QStringLiteral("⏭️ Skipping ") + name + QStringLiteral(" (not configured)"));
            continue;
        }
        ++configured;
        try {
            trace(QStringLiteral("  >> calling getImages() for ") + name);
            QCoro::Task<QList<TaveloImageInfo>> listing = source->getImages();
            const QList<TaveloImageInfo> images = co_await listing;
            // Checked after the wait and before any member is touched. The locals live in the
            // coroutine's own frame, so they stay valid even when the manager has gone.
            if (!self)
                co_return;
            trace(QStringLiteral("  << getImages() returned %1 images").arg(images.size()));
            merged += images;
            trace(QStringLiteral("📂 ") + name + QStringLiteral(": %1 images").arg(images.size()));
        } catch (const std::exception& e) {
            // A source may also fail after the manager has gone. Otherwise the failure is logged
            // and the loop moves on, so the photos of the other sources still get merged.
            if (!self)
                co_return;
            sourceLog(kComponent, QStringLiteral("❌ ") + name + QStringLiteral(" error: ") + errorText(e),
                      currentStackTrace());
        } catch (...) {
            if (!self)
                co_return;
            sourceLog(kComponent, QStringLiteral("❌ ") + name + QStringLiteral(" error: unknown error"),
                      currentStackTrace());
        }
    }

    // Guards the merge and the listeners: if one of them threw with `_refreshing` still set, every
    // later refresh would return at once.
    try {
        QSet<QString> keys;
        QList<TaveloImageInfo> unique;
        unique.reserve(merged.size());
        for (TaveloImageInfo& image : merged) {
            // The first photo with a key wins. If source A lists k1 and k2 and source B lists k2
            // and k3, the result is k1, A's k2, and k3.
            const QString key = image.registryKey();
            if (keys.contains(key)) {
                trace(QStringLiteral("⚠️ Removing duplicate: ") + image.id);
                continue;
            }
            keys.insert(key);
            unique.append(std::move(image));
        }
        // With equal sizes, finding each old key among the new ones proves the sets equal. From
        // {a, b} to {a, c} the sizes match at 2, but b is missing, so the set has changed. The
        // order of the photos plays no part.
        const bool changed = keys.size() != _lastKeys.size()
                             || std::any_of(_lastKeys.cbegin(), _lastKeys.cend(),
                                            [&](const QString& key) { return !keys.contains(key); });
        if (changed) {
            _lastKeys = keys;
            _options.shuffle(unique);
            log(QStringLiteral("🔀 Image set changed, reshuffled"));
        }
        // Stored before anyone is told, so a subscriber that calls allImages() gets the new list.
        _allImages = unique;
        trace(QStringLiteral("📊 Total: %1 images from %2 sources").arg(unique.size()).arg(configured));
        // `_counted` is set before imagesUpdated goes out, so a page drawing the new list already
        // sees isCounted() as true. countingChanged follows once the list is in place.
        const bool firstCount = listsRestored && !_counted;
        if (firstCount)
            _counted = true;
        imagesUpdated.notify(unique);
        if (firstCount)
            countingChanged.notify();
        if (changed) {
            const auto listeners = _refreshListeners; // a listener may remove itself
            for (const auto& listener : listeners)
                listener.second();
        }
    } catch (...) {
        // Cleared before the follow-up is started, since that refresh would otherwise find one
        // running and return. The error still reaches the caller.
        _refreshing = false;
        _listAgainIfAsked(false);
        throw;
    }
    _refreshing = false;
    // This listing began before the sources were restored: they are listed now.
    _listAgainIfAsked(!listsRestored && _restored && !_counted);
}

void ImageSourceManager::_listAgainIfAsked(bool needed)
{
    // The exchange stands first so that the flag is cleared even when `needed` is true. The other
    // way round, the short circuit would leave it set and cause one more listing than was asked
    // for.
    if (std::exchange(_listAgain, false) || needed)
        detach(refreshLogged(QStringLiteral("❌ Listing the sources again failed: ")));
}

// Pairs with sourcesRestored(). A repeated call changes nothing and notifies nobody.
void ImageSourceManager::restoringSources()
{
    if (!_restored)
        return;
    _restored = false;
    _counted = false;
    countingChanged.notify();
}

// Has an effect only after restoringSources(), as a manager starts out restored. It starts no
// listing itself: with sources configured, `_counted` stays false until a refresh that began after
// this point finishes. If one is already running, it starts that follow-up when it ends.
void ImageSourceManager::sourcesRestored()
{
    if (_restored)
        return;
    _restored = true;
    // Nothing configured: nothing to list, and the empty list is the count.
    _counted = !hasConfiguredSources();
    countingChanged.notify();
}

QCoro::Task<QByteArray> ImageSourceManager::fetchImageBytes(TaveloImageInfo image)
{
    // The largest qint64 stands for "no bound", so both fetches share one routing path.
    QCoro::Task<QByteArray> fetch = fetchImageBytesWithin(std::move(image), std::numeric_limits<qint64>::max());
    QByteArray bytes = co_await fetch;
    co_return bytes;
}

// The shared_ptr in `answering` keeps the source alive during the wait even if addSource()
// replaces it meanwhile. No member is used after the wait.
QCoro::Task<QByteArray> ImageSourceManager::fetchImageBytesWithin(TaveloImageInfo image, qint64 room)
{
    std::shared_ptr<ImageSource> answering;
    for (const auto& source : _sources) {
        if (source->sourceType() == image.source) {
            answering = source;
            break;
        }
    }
    // Reached when no registered source has the photo's type. Any MultiFolderSource will do here,
    // subclasses included, unlike in startFileWatching().
    if (!answering && image.localPath)
        answering = getSource<MultiFolderSource>();
    // Thrown inside a coroutine, so the caller receives it on awaiting the task, not from the call
    // itself.
    if (!answering)
        throw ImageSourceError(QStringLiteral("No source found for image ") + image.id);
    QCoro::Task<QByteArray> fetch = answering->fetchImageBytesWithin(std::move(image), room);
    QByteArray bytes = co_await fetch;
    co_return bytes;
}

// Ids count up from 1 and are not handed out again, so a stale id cannot remove someone else's
// listener.
int ImageSourceManager::addRefreshListener(std::function<void()> listener)
{
    const int id = _nextListenerId++;
    _refreshListeners.emplace_back(id, std::move(listener));
    return id;
}

// An unknown id is ignored. Refreshes call a copy of the list, so a listener removed by another
// one during a round is still called in that round.
void ImageSourceManager::removeRefreshListener(int id)
{
    const auto it = std::find_if(_refreshListeners.begin(), _refreshListeners.end(),
                                 [id](const auto& entry) { return entry.first == id; });
    if (it != _refreshListeners.end())
        _refreshListeners.erase(it);
}

void ImageSourceManager::startFileWatching()
{
    // Starting afresh keeps a second call from watching a folder twice. It also drops a rescan
    // still waiting in the debounce timer.
    stopFileWatching();
    for (const auto& source : _sources) {
        // Only the library's own folder source is watched.
        if (typeid(*source) != typeid(MultiFolderSource))
            continue;
        // The exact type was checked above, which makes the static_cast valid.
        const auto folders = static_cast<MultiFolderSource&>(*source).folders();
        for (const FolderConfig& folder : folders) {
            const QString path = folder.path;
            // A folder that is missing now gets its watcher later, when onPeriodicTick() finds it.
            if (!QFileInfo(path).isDir())
                continue;
            // Drive roots get no watcher; changes there wait for the periodic rescan.
            if (FolderScanPolicy::isDriveRoot(path)) {
                log(QStringLiteral("ℹ️ Skipping watch for drive root: ") + path);
                continue;
            }
            // Caught per folder, so one that cannot be watched does not stop the rest. The watcher
            // joins `_watchers` after start() has returned, so a failed one is destroyed and not
            // counted.
            try {
                auto watcher = std::make_unique<FolderWatcher>(path, _options.watchPollIntervalMs);
                connect(watcher.get(), &FolderWatcher::changed, this,
                        [this](FolderWatcher::ChangeKind kind, const QString& changed) {
                            // Passed as an int because the header has just a forward declaration
                            // of FolderWatcher and cannot name its nested enum.
                            onWatchEvent(static_cast<int>(kind), changed);
                        });
                connect(watcher.get(), &FolderWatcher::watchError, this, [this, path](const QString& error) {
                    log(QStringLiteral("⚠️ Watch error for ") + path + QStringLiteral(": ") + error);
                });
                watcher->start();
                _watchers.push_back(std::move(watcher));
                log(QStringLiteral("👁️ Watching folder (watcher): ") + path);
            } catch (const std::exception& e) {
                log(QStringLiteral("⚠️ Failed to watch ") + path + QStringLiteral(": ") + errorText(e));
            }
        }
    }
    if (_watchers.empty())
        log(QStringLiteral("ℹ️ No local folders to watch"));
    // Runs even when no folder is watched, since it also discovers folders that appear later and
    // re-lists the other sources.
    _periodicTimer = std::make_unique<QTimer>();
    _periodicTimer->setInterval(_options.periodicRescanMs);
    connect(_periodicTimer.get(), &QTimer::timeout, this, &ImageSourceManager::onPeriodicTick);
    _periodicTimer->start();
}

// Deletes the periodic timer, so it must not be called directly from that timer's own tick.
void ImageSourceManager::stopFileWatching()
{
    _debounceTimer.stop();
    _periodicTimer.reset();
    for (auto& watcher : _watchers) {
        try {
            watcher.reset();
        } catch (const std::exception& e) {
            log(QStringLiteral("⚠️ Error cancelling watcher: ") + errorText(e));
        }
    }
    _watchers.clear();
}

int ImageSourceManager::watchedFolderCount() const { return static_cast<int>(_watchers.size()); }

int ImageSourceManager::readyWatcherCount() const
{
    return static_cast<int>(
        std::count_if(_watchers.cbegin(), _watchers.cend(), [](const auto& watcher) { return watcher->isReady(); }));
}

// Events for files without an image extension end here, so other files changing in a photo folder
// cause no rescan.
void ImageSourceManager::onWatchEvent(int kind, const QString& path)
{
    try {
        if (!FolderScanPolicy::isImageExtension(path))
            return;
        const QString kindName = FolderWatcher::kindName(static_cast<FolderWatcher::ChangeKind>(kind));
        scheduleRescan(QStringLiteral("File ") + kindName + QStringLiteral(": ") + QFileInfo(path).fileName());
    } catch (const std::exception& e) {
        log(QStringLiteral("⚠️ Error handling watch event: ") + errorText(e));
    }
}

// With the default 2000 ms, changes at 0, 1.5 and 3 seconds lead to a single rescan at 5 seconds.
void ImageSourceManager::scheduleRescan(const QString& reason)
{
    log(QStringLiteral("📁 ") + reason);
    _debounceTimer.start(); // restarts: one refresh after the last change
}

void ImageSourceManager::onDebounceFired()
{
    if (_refreshing)
        return;
    trace(QStringLiteral("🔄 Filesystem changes detected, rescanning sources..."));
    // The rescan starts from the event loop, not inside the timer's signal. Another refresh may
    // begin before then, hence the second check. With `this` as context, the call is dropped if
    // the manager is destroyed first.
    QTimer::singleShot(0, this, [this] {
        if (!_refreshing)
            detach(refreshLogged(QStringLiteral("❌ Rescan after file change failed: ")));
    });
}

void ImageSourceManager::onPeriodicTick()
{
    // A folder that was missing at start (a drive mounted later) is watched
    // once it appears; the rescan below lists it either way.
    bool appeared = false;
    for (const auto& source : _sources) {
        if (typeid(*source) != typeid(MultiFolderSource))
            continue;
        for (const FolderConfig& folder : static_cast<MultiFolderSource&>(*source).folders()) {
            const bool watched = std::any_of(_watchers.cbegin(), _watchers.cend(),
                                             [&](const auto& watcher) { return watcher->root() == folder.path; });
            // Must match the conditions in startFileWatching(). Without the drive-root test, for
            // example, such a folder would count as newly appeared at every tick and all watchers
            // would be rebuilt each time. A folder whose watcher failed to start also counts as
            // unwatched and is tried again.
            if (!watched && QFileInfo(folder.path).isDir() && !FolderScanPolicy::isDriveRoot(folder.path))
                appeared = true;
        }
    }
    if (appeared) {
        log(QStringLiteral("📁 A photo folder appeared, watching it"));
        // Not from inside the tick: watching anew replaces this timer.
        QTimer::singleShot(0, this, [this] { startFileWatching(); });
    }
    if (_refreshing)
        return;
    trace(QStringLiteral("⏱️ Periodic rescan tick"));
    detach(refreshLogged(QStringLiteral("❌ Periodic rescan failed: ")));
}

// For refreshes nobody awaits, whose exceptions would otherwise go unnoticed. The prefix is taken
// by value because the coroutine can outlive the caller's string. If the manager goes during a
// listing, refreshAllSources() returns normally, so the handlers here do not touch it.
QCoro::Task<> ImageSourceManager::refreshLogged(QString failurePrefix)
{
    try {
        QCoro::Task<> refresh = refreshAllSources();
        co_await refresh;
    } catch (const std::exception& e) {
        log(failurePrefix + errorText(e));
    } catch (...) {
        log(failurePrefix + QStringLiteral("unknown error"));
    }
}

// `_thumbnailOrder` holds each stored key exactly once, and every change must keep it in step with
// `_thumbnailBytes`. With 2000 entries held, storing a new key first drops the oldest 400 and
// leaves 1601.
void ImageSourceManager::cacheThumbnail(const QString& key, const QByteArray& bytes)
{
    if (_thumbnailBytes.size() >= kThumbnailCacheLimit) {
        const qsizetype evicted = std::min<qsizetype>(kThumbnailEvictBatch, _thumbnailOrder.size());
        for (qsizetype i = 0; i < evicted; ++i)
            _thumbnailBytes.remove(_thumbnailOrder.at(i));
        _thumbnailOrder.remove(0, evicted);
    }
    // Storing a held key again replaces its bytes but not its age: eviction goes by first storing,
    // not by last use.
    if (!_thumbnailBytes.contains(key))
        _thumbnailOrder.append(key);
    _thumbnailBytes.insert(key, bytes);
}

void ImageSourceManager::removeThumbnail(const QString& key)
{
    // The order list is searched linearly, so that is done only when an entry was really removed.
    if (_thumbnailBytes.remove(key) > 0)
        _thumbnailOrder.removeOne(key);
}

// An empty optional means "not stored", which keeps it distinct from a stored but empty byte
// array.
std::optional<QByteArray> ImageSourceManager::cachedThumbnail(const QString& key) const
{
    const auto it = _thumbnailBytes.constFind(key);
    if (it == _thumbnailBytes.cend())
        return std::nullopt;
    return it.value();
}

void ImageSourceManager::clearThumbnailCache()
{
    _thumbnailBytes.clear();
    _thumbnailOrder.clear();
    // Dropping these futures does not cancel their fetches; later requests just no longer find
    // them to join.
    _pendingThumbnails.clear();
}

void ImageSourceManager::cacheSmartAlbums(const Json& albums)
{
    _smartAlbums = albums;
    _smartAlbumsTime = _clock->now();
}

// Not const, because an expired map is dropped on reading. The limit is 300 * 1000 = 300000 ms: at
// exactly that age the map is still returned, one millisecond later it is gone.
std::optional<Json> ImageSourceManager::getCachedSmartAlbums()
{
    if (!_smartAlbums || !_smartAlbumsTime)
        return std::nullopt;
    if (_smartAlbumsTime->msecsTo(_clock->now()) <= kSmartAlbumLifetimeSecs * 1000)
        return *_smartAlbums;
    _smartAlbums.reset();
    _smartAlbumsTime.reset();
    return std::nullopt;
}

// Carries no time stamp: an album's photos stay until they are replaced or
// invalidateSmartAlbumCache() runs, even when the album map itself has expired.
void ImageSourceManager::cacheSmartAlbumImages(const QString& albumName, const Json& photos)
{
    _albumImages[albumName] = photos;
}

std::optional<Json> ImageSourceManager::getCachedSmartAlbumImages(const QString& albumName) const
{
    const auto it = _albumImages.find(albumName);
    if (it == _albumImages.end())
        return std::nullopt;
    // Safe to dereference: entries are made solely by cacheSmartAlbumImages(), which fills them at
    // once.
    return *it->second;
}

void ImageSourceManager::invalidateSmartAlbumCache()
{
    _smartAlbums.reset();
    _smartAlbumsTime.reset();
    _albumImages.clear();
    log(QStringLiteral("🗑️ Smart album cache invalidated"));
}

// Writes sources that are not configured as well. There is no wait inside, so the preferences are
// set in one go, without other code on this thread changing the sources midway.
QCoro::Task<> ImageSourceManager::save()
{
    Json configs = Json::array();
    for (const auto& source : _sources) {
        Json config = source->getConfig();
        // Erasing by key applies to objects, so other kinds of value are passed on untouched. It
        // removes the top-level entry of that name from this copy, not from the source.
        if (config.is_object())
            config.erase("api_key"); // keys stay in the secret store
        Json entry = Json::object();
        entry["type"] = source->sourceType().toStdString();
        entry["config"] = std::move(config);
        configs.push_back(std::move(entry));
    }
    Preferences& preferences = Preferences::instance();
    preferences.setValue(QStringLiteral("image_source_configs"), QString::fromStdString(dumpJson(configs)));
    preferences.setValue(QStringLiteral("image_source_shuffle"), true);
    log(QStringLiteral("💾 Saved %1 source configurations").arg(configs.size()));
    co_return;
}

} // namespace tavelo
