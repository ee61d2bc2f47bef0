/*
 * Lists the photos of one folder and reads their bytes, with the disk work done on Qt's thread
 * pool while the calling coroutine waits on a QFuture. The folder comes from the constructor or
 * configure(), and getConfig() gives it back under the keys configure() reads. Both fetch methods
 * end in fetchFolderImageBytes, which turns a failed read into an exception, whereas a failed
 * listing is logged and what it found is still returned.
 */
#include "tavelo_desktop/services/image_sources/local_folder_source.h"

#include "tavelo_desktop/services/image_sources/folder_listing.h"
#include "tavelo_shared/util/json.h"
#include "tavelo_shared/util/log.h"

#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QtConcurrent>

namespace tavelo {

LocalFolderSource::LocalFolderSource(QString directory, bool includeSubfolders)
    : _directory(std::move(directory)), _includeSubfolders(includeSubfolders)
{
}

QCoro::Task<QList<TaveloImageInfo>> LocalFolderSource::getImages()
{
    // Copied before the wait, so a configure() during the walk does not change the path named in
    // the log line.
    const QString directory = _directory;
    if (directory.isEmpty() || !QFileInfo(directory).isDir())
        co_return QList<TaveloImageInfo>{};
    FolderListingRequest request;
    request.folder = directory;
    request.recursive = _includeSubfolders;
    // Links are followed here and libraryRules is left at its default; MultiFolderSource asks for
    // the opposite on links and turns the rules on.
    request.followLinks = true;
    // The future is held in a local: GCC 12 may destroy temporaries of an
    // awaited expression twice.
    QFuture<FolderListing> walk = QtConcurrent::run([request] { return listImageFolder(request); });
    FolderListing listing = co_await walk;
    if (listing.error)
        logLine(QStringLiteral("LocalFolderSource"),
                QStringLiteral("Error scanning ") + directory + QStringLiteral(": ") + *listing.error);
    co_return std::move(listing.images);
}

QCoro::Task<QByteArray> LocalFolderSource::fetchImageBytes(TaveloImageInfo image)
{
    // No room is passed, so the default, the largest qint64, applies.
    QCoro::Task<QByteArray> fetch = fetchFolderImageBytes(std::move(image));
    QByteArray bytes = co_await fetch;
    co_return bytes;
}

QCoro::Task<QByteArray> LocalFolderSource::fetchImageBytesWithin(TaveloImageInfo image, qint64 room)
{
    QCoro::Task<QByteArray> fetch = fetchFolderImageBytes(std::move(image), room);
    QByteArray bytes = co_await fetch;
    co_return bytes;
}

Json LocalFolderSource::getConfig() const
{
    Json config = Json::object();
    config["directory"] = _directory.toStdString();
    config["include_subfolders"] = _includeSubfolders;
    return config;
}

QCoro::Task<> LocalFolderSource::configure(Json settings)
{
    // A missing key or a value of the wrong type resets its field instead of keeping the old
    // value: {"directory": "/a"} also turns subfolders off.
    const Json* directory = settings.is_object() && settings.contains("directory") ? &settings["directory"] : nullptr;
    _directory =
        directory && directory->is_string() ? QString::fromStdString(directory->get<std::string>()) : QString();
    const Json* include =
        settings.is_object() && settings.contains("include_subfolders") ? &settings["include_subfolders"] : nullptr;
    _includeSubfolders = include && include->is_boolean() && include->get<bool>();
    co_return;
}

QCoro::Task<QByteArray> fetchFolderImageBytes(TaveloImageInfo image, qint64 room)
{
    if (!image.localPath)
        throw ImageSourceError(QStringLiteral("No local path for image ") + image.id);
    const QString path = *image.localPath;
    // The worker gets its own copies of path and room, since it runs outside this coroutine's
    // thread.
    QFuture<PhotoFileRead> read = QtConcurrent::run([path, room] { return readImageFileBytes(path, room); });
    PhotoFileRead result = co_await read;
    if (result.error)
        throw ImageSourceError(*result.error);
    // The size the file needs travels with the exception, so a caller can tell this case from a
    // plain read error.
    if (result.needs)
        throw PhotoFileOutgrewRoom(path, *result.needs);
    co_return std::move(result.bytes);
}

} // namespace tavelo
