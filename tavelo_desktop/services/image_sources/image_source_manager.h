#pragma once
// The process-wide registry of image sources (one per source type): merges
// their photos into one de-duplicated list, re-lists them when photo folders
// change and every three minutes, routes byte fetches to the listing source,
// and keeps the thumbnail and smart-album caches the screens share.
// Reach it through ImageSourceManager::instance(); tests build their own.

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_shared/util/clock.h"
#include "tavelo_shared/util/json_fwd.h"
#include "tavelo_shared/util/listeners.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tavelo {

class FolderWatcher;

class ImageSourceManager : public QObject
{
    Q_OBJECT
public:
    static constexpr int kRescanDebounceMs = 2000;
    static constexpr int kPeriodicRescanMs = 180 * 1000;
    static constexpr int kThumbnailCacheLimit = 2000;
    static constexpr int kThumbnailEvictBatch = 400;
    static constexpr qint64 kSmartAlbumLifetimeSecs = 300;

    // Puts a merged list into a new order; the default is a uniform shuffle
    // from a randomly seeded generator.
    using Shuffle = std::function<void(QList<TaveloImageInfo>&)>;

    struct Options {
        Clock* clock = nullptr; // the system clock when null
        Shuffle shuffle;        // the random shuffle when empty
        int rescanDebounceMs = kRescanDebounceMs;
        int periodicRescanMs = kPeriodicRescanMs;
        int watchPollIntervalMs = 30000; // folders the platform cannot watch natively
    };

    explicit ImageSourceManager(QObject* parent = nullptr);
    explicit ImageSourceManager(Options options, QObject* parent = nullptr);
    ~ImageSourceManager() override;

    static ImageSourceManager& instance();

    // --- sources -----------------------------------------------------------
    QList<std::shared_ptr<ImageSource>> sources() const { return _sources; }
    bool hasConfiguredSources() const;
    // Replaces the source of the same type in its place, else appends.
    void addSource(std::shared_ptr<ImageSource> source);
    // The first registered source that is a T (subclasses count).
    template<typename T>
    std::shared_ptr<T> getSource() const
    {
        for (const auto& source : _sources) {
            if (auto typed = std::dynamic_pointer_cast<T>(source))
                return typed;
        }
        return nullptr;
    }

    // --- merged photos -----------------------------------------------------
    QList<TaveloImageInfo> allImages() const { return _allImages; }
    bool isRefreshing() const { return _refreshing; }
    // Re-lists every configured source. Returns at once when one is running.
    // A failing source only loses its photos; other errors reach the caller.
    QCoro::Task<> refreshAllSources();
    // From the source whose type matches the photo's, else the folder source
    // for a photo with a local path. Throws ImageSourceError.
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo image);
    // The same, reading no more than `room` bytes of a photo's file
    // (ImageSource::fetchImageBytesWithin).
    QCoro::Task<QByteArray> fetchImageBytesWithin(TaveloImageInfo image, qint64 room);

    // Start-up restores the sources' stored settings, then lists them: until
    // then the merged list does not count them, and a page says it is loading
    // rather than empty. A manager no start-up restores counts from the first.
    void restoringSources(); // the stored settings are being read
    void sourcesRestored();  // read: the sources are as stored, their listing follows
    bool areSourcesRestored() const { return _restored; }
    // The merged list counts every configured source: restored, and listed since
    // (or nothing configured to list).
    bool isCounted() const { return _counted; }
    // Told when the sources are restored and when the merged list first counts them.
    Listeners<> countingChanged;

    // Told the merged list after every refresh; every page that shows the
    // library subscribes, each until its subscription goes.
    Listeners<const QList<TaveloImageInfo>&> imagesUpdated;

    // Called, in order, after a refresh that changed the set of photos. The
    // id removes exactly that registration (one callback may be added twice).
    int addRefreshListener(std::function<void()> listener);
    void removeRefreshListener(int id);

    // --- folder watching ---------------------------------------------------
    // (Re)starts watching the folders of the registered MultiFolderSource and
    // the periodic rescan.
    void startFileWatching();
    void stopFileWatching();
    // Folders being watched, and how many of them have finished their first look.
    int watchedFolderCount() const;
    int readyWatcherCount() const;
    bool isPeriodicRescanActive() const { return _periodicTimer != nullptr; }

    // --- caches shared by the screens ---------------------------------------
    // Thumbnails by photo id, oldest first out: at the limit the 400 stored
    // first are dropped.
    void cacheThumbnail(const QString& key, const QByteArray& bytes);
    std::optional<QByteArray> cachedThumbnail(const QString& key) const;
    int thumbnailCount() const { return static_cast<int>(_thumbnailBytes.size()); }
    // Drops one stored entry (a photo whose look changed).
    void removeThumbnail(const QString& key);
    void clearThumbnailCache();
    // Thumbnail fetches in flight, joined by later requests for the same id.
    QHash<QString, QFuture<QByteArray>>& pendingThumbnails() { return _pendingThumbnails; }

    void cacheSmartAlbums(const Json& albums);
    // The stored map while it is at most 300 s old.
    std::optional<Json> getCachedSmartAlbums();
    void cacheSmartAlbumImages(const QString& albumName, const Json& photos);
    std::optional<Json> getCachedSmartAlbumImages(const QString& albumName) const;
    void invalidateSmartAlbumCache();

    // Writes every source's settings (credentials left out) to "image_source_configs".
    QCoro::Task<> save();

private:
    void log(const QString& message) const;
    void trace(const QString& message) const; // printed, kept out of the crash log
    void onWatchEvent(int kind, const QString& path);
    void scheduleRescan(const QString& reason);
    void onDebounceFired();
    void onPeriodicTick();
    QCoro::Task<> refreshLogged(QString failurePrefix);
    // After a listing: one more when a refresh was asked for meanwhile, or when `needed`.
    void _listAgainIfAsked(bool needed);

    Options _options;
    Clock* _clock;
    QList<std::shared_ptr<ImageSource>> _sources;
    QList<TaveloImageInfo> _allImages;
    bool _refreshing = false;
    bool _listAgain = false; // a refresh asked for while one ran: one more follows it
    bool _restored = true;
    bool _counted = true;
    QSet<QString> _lastKeys;
    std::vector<std::pair<int, std::function<void()>>> _refreshListeners;
    int _nextListenerId = 1;

    std::vector<std::unique_ptr<FolderWatcher>> _watchers;
    QTimer _debounceTimer;
    std::unique_ptr<QTimer> _periodicTimer;

    QHash<QString, QByteArray> _thumbnailBytes;
    QList<QString> _thumbnailOrder; // insertion order of _thumbnailBytes
    QHash<QString, QFuture<QByteArray>> _pendingThumbnails;

    OptionalJson _smartAlbums;
    std::optional<QDateTime> _smartAlbumsTime;
    std::map<QString, OptionalJson> _albumImages;
};

} // namespace tavelo
