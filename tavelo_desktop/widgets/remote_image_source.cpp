/*
 * Adapts a shared server connection to the image source interface. Only fetching bytes does real
 * work, passing one path on to the server; listing gives an empty list, and configuring ignores
 * its settings.
 */
#include "tavelo_desktop/widgets/remote_image_source.h"

#include "tavelo_desktop/services/server_access/server_interface.h"
#include "tavelo_shared/util/json.h"

namespace tavelo {

RemoteImageSourceWrapper::RemoteImageSourceWrapper(std::shared_ptr<ServerInterface> server)
    : _server(std::move(server))
{
}

QCoro::Task<QList<TaveloImageInfo>> RemoteImageSourceWrapper::getImages() { co_return QList<TaveloImageInfo>{}; }

QCoro::Task<QByteArray> RemoteImageSourceWrapper::fetchImageBytes(TaveloImageInfo image)
{
    // A local path that is there but empty is not replaced by the remote address.
    const std::optional<QString> path = image.localPath ? image.localPath : image.remoteUrl;
    // Thrown inside the coroutine, so the caller meets the error when awaiting the task, not at
    // the call.
    if (!path || path->isEmpty() || !_server)
        throw ImageSourceError(QStringLiteral("No path available for remote image"));
    QCoro::Task<QByteArray> fetching = _server->fetchImageBytes(*path);
    co_return co_await std::move(fetching);
}

Json RemoteImageSourceWrapper::getConfig() const { return Json::object(); }

QCoro::Task<> RemoteImageSourceWrapper::configure(Json) { co_return; }

} // namespace tavelo
