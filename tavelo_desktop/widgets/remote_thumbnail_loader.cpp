#include "tavelo_desktop/widgets/remote_thumbnail_loader.h"

#include "tavelo_desktop/services/image_sources/image_source_manager.h"
#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_desktop/services/server_access/server_provider.h"
#include "tavelo_shared/util/log.h"

#include <QCoro/QCoroFuture>
#include <QPromise>

#include <exception>
#include <memory>

namespace tavelo {

QString remoteThumbnailKey(const QString& path, int size) { return path + QLatin1Char(':') + QString::number(size); }

QCoro::Task<QByteArray> fetchRemoteThumbnail(ImageSourceManager& cache, ServerProvider& provider, QString path,
                                             int size)
{
    const QString key = remoteThumbnailKey(path, size);
    if (auto bytes = cache.cachedThumbnail(key))
        co_return *bytes;
    if (cache.pendingThumbnails().contains(key)) {
        QFuture<QByteArray> running = cache.pendingThumbnails().value(key);
        co_await running;
        co_return running.resultCount() > 0 ? running.result() : QByteArray();
    }

    auto promise = std::make_shared<QPromise<QByteArray>>();
    promise->start();
    cache.pendingThumbnails().insert(key, promise->future());
    QByteArray bytes;
    std::exception_ptr failure;
    try {
        QCoro::Task<QByteArray> fetching = provider.server().fetchThumbnail(path, size);
        bytes = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    cache.pendingThumbnails().remove(key);
    if (!failure && !bytes.isEmpty())
        cache.cacheThumbnail(key, bytes);
    else
        logLine(QStringLiteral("RemoteThumbnailLoader"), QStringLiteral("No thumbnail for %1").arg(path));
    // Waiters get empty bytes for a failure: they show their placeholder.
    promise->addResult(bytes);
    promise->finish();
    if (failure)
        std::rethrow_exception(failure);
    co_return bytes;
}

} // namespace tavelo
