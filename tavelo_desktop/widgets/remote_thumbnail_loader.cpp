/*
 * Fetches thumbnails from a remote server through a cache shared by key, and shows them in tiles.
 * A tile looks in the cache first and otherwise runs its fetch function, which for tiles from
 * remoteThumbnailTile is fetchRemoteThumbnail; that looks in the cache again, joins a fetch
 * already running for the key or starts one, and stores what arrives. The tile then shows the
 * bytes or its fallback. Callers passing the same key share one result, so a key must stand for
 * one picture.
 */
#include "tavelo_desktop/widgets/remote_thumbnail_loader.h"

#include "tavelo_desktop/services/image_sources/image_source.h"
#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/server_handle.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/util/log.h"
#include "tavelo_shared/util/peer_answer.h"
#include "tavelo_shared/util/reply_ptr.h"

#include <QCoro/QCoroFuture>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QPromise>

#include <exception>
#include <memory>

namespace tavelo {

namespace {

constexpr int kAddressTransferTimeoutMs = 30000;

// The key and the error come from the server: each stays on its one line.
void logLoadFailure(const QString& key, const QString& error)
{
    logLine(QStringLiteral("RemoteThumbnailLoader"),
            QStringLiteral("Error loading %1: %2").arg(loggableText(key), loggableText(error)));
}

} // namespace

QString remoteThumbnailKey(const QString& path, int size) { return path + QLatin1Char(':') + QString::number(size); }

std::optional<QString> remoteImagePath(const TaveloImageInfo& image)
{
    return image.localPath ? image.localPath : image.remoteUrl;
}

QCoro::Task<QByteArray> fetchRemoteThumbnail(ImageSourceManager& cache, std::shared_ptr<ServerHandle> server,
                                             QString path, int size, std::optional<QString> givenKey)
{
    if (path.isEmpty())
        throw ImageSourceError(QStringLiteral("No remote image path"));
    const QString key = givenKey ? *givenKey : remoteThumbnailKey(path, size);
    // A picture fetched before is shown as last known, reached or not.
    if (auto bytes = cache.cachedThumbnail(key))
        co_return *bytes;
    // Only the remote server has its pictures: the server standing in for it is not asked.
    if (!server || !server->isRemote())
        throw ImageSourceError(QStringLiteral("No remote photo server"));
    if (const std::optional<QString> away = server->awayReason())
        throw ImageSourceError(*away);
    // A caller that joins a running fetch does not see its exception, only empty bytes if it
    // failed. The cache is not used after the wait, since it may be gone by then.
    if (cache.pendingThumbnails().contains(key)) {
        QFuture<QByteArray> running = cache.pendingThumbnails().value(key);
        co_await running;
        co_return running.resultCount() > 0 ? running.result() : QByteArray();
    }

    // Entered before anything is awaited, so a second caller always finds it.
    auto promise = std::make_shared<QPromise<QByteArray>>();
    promise->start();
    cache.pendingThumbnails().insert(key, promise->future());
    QByteArray bytes;
    std::exception_ptr failure;
    // The transfer outlives whoever let the cache go meanwhile; a gone cache is not touched.
    const QPointer<ImageSourceManager> alive(&cache);
    try {
        QCoro::Task<QByteArray> fetching = server->fetchThumbnail(path, size);
        bytes = co_await std::move(fetching);
    } catch (...) {
        // Held back so that the steps below run on failure too; otherwise the key would stay
        // registered and later requests would join a dead fetch instead of starting anew.
        failure = std::current_exception();
    }
    if (alive) {
        // Unregistering and caching come before finish(), so a waiter resumed by it finds the
        // bytes in the cache or, after a failure, a free key to try again.
        cache.pendingThumbnails().remove(key);
        if (!failure && !bytes.isEmpty())
            cache.cacheThumbnail(key, bytes);
    }
    // Waiters get empty bytes for a failure: they show their placeholder.
    promise->addResult(bytes);
    promise->finish();
    // The caller that started the fetch gets the original error, unlike the waiters.
    if (failure)
        std::rethrow_exception(failure);
    co_return bytes;
}

QCoro::Task<QByteArray> fetchRemoteLibraryThumbnail(ImageSourceManager& cache, std::shared_ptr<ServerHandle> server,
                                                    QString path, int size, QString id)
{
    std::exception_ptr failure;
    try {
        QCoro::Task<QByteArray> fetching = fetchRemoteThumbnail(cache, std::move(server), path, size, id);
        co_return co_await std::move(fetching);
    } catch (const std::exception& e) {
        logLoadFailure(id, QString::fromUtf8(e.what()));
        failure = std::current_exception();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<QByteArray> fetchThumbnailAddress(QUrl url)
{
    // QUrl keeps schemes in lower case, so these exact comparisons also match an address written
    // with HTTP in capitals.
    if (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https"))
        co_return QByteArray();
    // Released later like the reply: this coroutine resumes inside the reply's
    // finished signal.
    std::unique_ptr<QNetworkAccessManager, DeleteLater> network(new QNetworkAccessManager);
    QNetworkRequest request(url);
    // Aborts a transfer that goes 30 seconds without moving data; a slow one that keeps moving is
    // not cut off by it.
    request.setTransferTimeout(kAddressTransferTimeoutMs);
    ReplyPtr reply(network->get(request));
    const PeerAnswer answer = co_await readPeerAnswer(reply.get(), AnswerBounds{kPictureAnswerLimit});
    if (!answer.ok())
        co_return QByteArray();
    co_return answer.body;
}

QWidget* remoteThumbnailTile(const TaveloImageInfo& image, ImageSourceManager& cache,
                             std::shared_ptr<ServerHandle> server, QWidget* parent)
{
    const QString path = remoteImagePath(image).value_or(QString());
    if (path.isEmpty())
        return thumbnailPlaceholder(parent);
    // The fetch function holds the manager by plain pointer and the tile holds it by reference, so
    // the manager must outlive the tile.
    ImageSourceManager* store = &cache;
    const QString key = image.id;
    auto fetch = [store, server, path, key]() -> QCoro::Task<QByteArray> {
        // The server's default size.
        return fetchRemoteThumbnail(*store, server, path, 400, key);
    };
    return new RemoteThumbnailLoader(fetch, cache, key, nullptr, RemoteThumbnailLoader::photosPage(), parent);
}

RemoteThumbnailLoader::Options RemoteThumbnailLoader::photosPage()
{
    Options options;
    options.look.spinnerSize = 16;
    return options;
}

RemoteThumbnailLoader::Options RemoteThumbnailLoader::frameDetail(int spinnerSize, std::optional<QColor> background)
{
    Options options;
    options.look.spinnerSize = spinnerSize;
    options.look.background = background;
    options.look.smooth = false;
    // With eager off the constructor goes straight to _load(), and the once-only guard there does
    // not apply.
    options.eager = false;
    options.logFailures = false;
    options.recheckCache = false;
    return options;
}

RemoteThumbnailLoader::RemoteThumbnailLoader(Fetch fetch, ImageSourceManager& cache, QString cacheKey,
                                             QWidget* fallback, Options options, QWidget* parent)
    : ThumbnailView(fallback, options.look, parent), _fetch(std::move(fetch)), _cache(cache), _key(std::move(cacheKey)),
      _options(options)
{
    if (_options.eager) {
        if (const std::optional<QByteArray> bytes = _cache.cachedThumbnail(_key)) {
            showBytes(*bytes);
            return;
        }
    }
    // The returned task can be dropped: a QCoro task starts at once and runs on without its
    // handle.
    _load();
}

QCoro::Task<> RemoteThumbnailLoader::_load()
{
    if (_options.eager && _loadStarted)
        co_return;
    _loadStarted = true;
    if (const std::optional<QByteArray> bytes = _cache.cachedThumbnail(_key)) {
        showBytes(*bytes);
        co_return;
    }
    // The tile may be deleted during the wait. The key and the log flag are copied because the
    // catch blocks run before `self` is checked and must not read members.
    QPointer<RemoteThumbnailLoader> self(this);
    const QString key = _key;
    const bool logFailures = _options.logFailures;
    QByteArray bytes;
    bool failed = false;
    try {
        QCoro::Task<QByteArray> fetching = _fetch();
        bytes = co_await std::move(fetching);
    } catch (const std::exception& e) {
        failed = true;
        if (logFailures)
            logLoadFailure(key, QString::fromUtf8(e.what()));
    } catch (...) {
        // Anything not derived from std::exception still leads to the fallback, but has no text to
        // log.
        failed = true;
    }
    // A tile that left the screen meanwhile takes nothing; the cache was still filled.
    if (!self || state() != State::loading || decoding())
        co_return;
    if (failed)
        showFailure();
    else
        showBytes(bytes);
}

void RemoteThumbnailLoader::paintEvent(QPaintEvent* event)
{
    // A waiting tile can pick up bytes another tile fetched under the same key. The decoding()
    // test keeps further repaints from handing them over again, and _load() drops its own result
    // once it finds the state changed or decoding begun.
    if (_options.recheckCache && state() == State::loading && !decoding()) {
        if (const std::optional<QByteArray> bytes = _cache.cachedThumbnail(_key))
            showBytes(*bytes);
    }
    ThumbnailView::paintEvent(event);
}

} // namespace tavelo
