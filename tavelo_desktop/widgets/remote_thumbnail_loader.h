#pragma once
// Thumbnails of a remote photo server's pictures, shared by every page: the
// bytes are kept in ImageSourceManager's process-wide thumbnail cache under
// "<path>:<size>", and a second request for a key whose fetch is still
// running waits for that fetch instead of starting another.
//     QByteArray bytes = co_await fetchRemoteThumbnail(manager, provider, path, 800);

#include <QByteArray>
#include <QString>

#include <QCoroTask>

namespace tavelo {

class ImageSourceManager;
class ServerProvider;

QString remoteThumbnailKey(const QString& path, int size);

// Empty bytes or a throw mean the server had no picture; nothing is cached then.
QCoro::Task<QByteArray> fetchRemoteThumbnail(ImageSourceManager& cache, ServerProvider& provider, QString path,
                                             int size);

} // namespace tavelo
