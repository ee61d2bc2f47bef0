#pragma once
// Thumbnails of a remote photo server's pictures, shared by every page: the
// bytes are kept in ImageSourceManager's process-wide thumbnail cache, and a
// second request for a key whose fetch is still running waits for that fetch
// instead of starting another.
//     QByteArray bytes = co_await fetchRemoteThumbnail(manager, services.serverHandle(), path, 800);
// RemoteThumbnailLoader is the tile that shows one such thumbnail: from the
// cache, else loaded with a spinner, else its fallback.
//     auto* tile = new RemoteThumbnailLoader(fetch, manager, key, nullptr,
//                                            RemoteThumbnailLoader::frameDetail(16), parent);

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/widgets/thumbnail_view.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tavelo {

class ImageSourceManager;
class ServerHandle;

// "<path>:<size>"
QString remoteThumbnailKey(const QString& path, int size);

// The path a server knows a photo by: its local path whenever it has one
// (even an empty one), else its remote address; none when neither.
std::optional<QString> remoteImagePath(const TaveloImageInfo& image);

// Empty bytes or a throw mean the server had no picture; nothing is cached
// then. Kept under `key`, "<path>:<size>" when none is given. Without a
// server or a path it fails with "No remote image path" and asks nothing.
// Only a remote server reached is asked: one away gives what was fetched
// before, or fails with why it is away.
QCoro::Task<QByteArray> fetchRemoteThumbnail(ImageSourceManager& cache, std::shared_ptr<ServerHandle> server,
                                             QString path, int size, std::optional<QString> key = std::nullopt);

// The fetch for a photo of the remote library (the Photos page's and a frame
// page's tiles), kept under `id`: a failure is logged ("Error loading <id>:
// <error>") and passed on.
QCoro::Task<QByteArray> fetchRemoteLibraryThumbnail(ImageSourceManager& cache, std::shared_ptr<ServerHandle> server,
                                                    QString path, int size, QString id);

// The picture at a photo's own thumbnail address (http or https only); empty
// bytes when there is none to be had there.
QCoro::Task<QByteArray> fetchThumbnailAddress(QUrl url);

// The Photos page's tile content for a photo of the remote library: the
// placeholder when the photo has no path (nothing is asked), else a loader
// keyed by the photo's identifier, which takes a cached thumbnail at once.
QWidget* remoteThumbnailTile(const TaveloImageInfo& image, ImageSourceManager& cache,
                             std::shared_ptr<ServerHandle> server, QWidget* parent = nullptr);

class RemoteThumbnailLoader : public ThumbnailView
{
    Q_OBJECT
public:
    using Fetch = std::function<QCoro::Task<QByteArray>()>;

    // Where the pages differ.
    struct Options {
        Look look;
        // Takes cached bytes while being made and loads at most once
        // (the Photos page); else every load looks in the cache first.
        bool eager = true;
        bool logFailures = true;
        // While loading, every repaint looks in the cache again (another
        // tile may have filled it).
        bool recheckCache = true;
    };
    static Options photosPage();
    static Options frameDetail(int spinnerSize, std::optional<QColor> background = std::nullopt);

    // `fallback` is taken over; none gives the usual dim image icon.
    RemoteThumbnailLoader(Fetch fetch, ImageSourceManager& cache, QString cacheKey, QWidget* fallback, Options options,
                          QWidget* parent = nullptr);

    QString cacheKey() const { return _key; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QCoro::Task<> _load();

    Fetch _fetch;
    ImageSourceManager& _cache;
    QString _key;
    Options _options;
    bool _loadStarted = false;
};

} // namespace tavelo
