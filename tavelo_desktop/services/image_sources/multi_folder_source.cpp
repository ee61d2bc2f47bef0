/*
 * Lists the library's photos folder by folder and falls back on a folder's last good scan when the
 * folder is gone or its walk fails. getImages() works through a copy of the folder list and
 * suspends during each walk, so addFolder, removeFolder or configure may run in between. The
 * cached scans and the reported lines are both keyed by folder path and are dropped along with the
 * folder. Fetches use none of this state and go straight to fetchFolderImageBytes.
 */
#include "tavelo_desktop/services/image_sources/multi_folder_source.h"

#include "tavelo_desktop/services/image_sources/folder_listing.h"
#include "tavelo_desktop/services/image_sources/local_folder_source.h"
#include "tavelo_desktop/services/image_sources/source_log.h"
#include "tavelo_shared/util/json.h"

#include <QCoro/QCoroFuture>
#include <QFileInfo>
#include <QtConcurrent>

namespace tavelo {
namespace {

// log() carries what the crash log should hear of, trace() the routine steps of each refresh.
void log(const QString& message) { sourceLog(QStringLiteral("MultiFolderSource"), message); }
void trace(const QString& message) { sourceTrace(QStringLiteral("MultiFolderSource"), message); }

QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

} // namespace

void MultiFolderSource::addFolder(const FolderConfig& folder)
{
    // Equality here is FolderConfig's own operator==, while removeFolder compares the path alone.
    if (!_folders.contains(folder))
        _folders.append(folder);
}

void MultiFolderSource::removeFolder(const QString& path)
{
    // Both maps are keyed by path and must go with the folder: added again later, it starts
    // without old photos, and its unreadable files count as new.
    _folders.removeIf([&](const FolderConfig& folder) { return folder.path == path; });
    _scanCache.remove(path);
    _leftOutReported.remove(path);
}

QCoro::Task<QList<TaveloImageInfo>> MultiFolderSource::getImages()
{
    // Copied: the list may change while a folder is being walked.
    const QList<FolderConfig> folders = _folders;
    QList<TaveloImageInfo> result;
    trace(QStringLiteral("getImages: scanning %1 folders").arg(folders.size()));
    for (const FolderConfig& folder : folders) {
        trace(QStringLiteral("getImages: checking folder ") + folder.path);
        // An unplugged drive ends here. Its cache entry is left alone, so the photos stay for
        // later refreshes too, and so do its reported lines, so the same unreadable files are not
        // logged as new when the drive returns.
        if (!QFileInfo(folder.path).isDir()) {
            const QList<TaveloImageInfo> cached = _scanCache.value(folder.path);
            if (!cached.isEmpty()) {
                log(QStringLiteral("getImages: folder unreachable — reusing %1 cached images").arg(cached.size()));
                result += cached;
            } else {
                log(QStringLiteral("getImages: folder unreachable — no cached images to reuse"));
            }
            continue;
        }
        trace(QStringLiteral("getImages: listing ") + folder.path + QStringLiteral(" (recursive=")
              + boolText(folder.includeSubfolders) + QLatin1Char(')'));
        FolderListingRequest request;
        request.folder = folder.path;
        request.recursive = folder.includeSubfolders;
        // Unlike LocalFolderSource, the library does not follow links, and it hands the folder's
        // label to the listing as the description.
        request.followLinks = false;
        request.libraryRules = true;
        request.description = folder.label;
        // Held in a local: GCC 12 may destroy temporaries of an awaited expression twice.
        QFuture<FolderListing> walk = QtConcurrent::run([request] { return listImageFolder(request); });
        FolderListing listing = co_await walk;
        // Done before the error check, so files left out by a walk that later failed are reported
        // as well.
        _reportLeftOut(folder.path, listing);
        // A failed walk's partial list is not used. With 40 photos cached and a walk that broke
        // off after 12, the result gets the 40 and the cache keeps them; with nothing cached, the
        // folder adds nothing.
        if (listing.error) {
            const QList<TaveloImageInfo> cached = _scanCache.value(folder.path);
            const QString prefix =
                QStringLiteral("getImages: ERROR scanning ") + folder.path + QStringLiteral(": ") + *listing.error;
            if (!cached.isEmpty()) {
                log(prefix + QStringLiteral(" — reusing %1 cached images").arg(cached.size()));
                result += cached;
            } else {
                log(prefix + QStringLiteral(" — no cached images to reuse"));
            }
            continue;
        }
        // A folder removed while it was walked gets no cache entry back.
        const bool stillHeld = std::any_of(_folders.cbegin(), _folders.cend(),
                                           [&](const FolderConfig& held) { return held.path == folder.path; });
        // A successful scan replaces the entry even when it is empty, so photos deleted from disk
        // do not come back from the cache.
        if (stillHeld)
            _scanCache.insert(folder.path, listing.images);
        // Added even if the folder was removed meanwhile: the call answers for the list as it
        // stood at the start.
        result += listing.images;
        trace(QStringLiteral("getImages: done scanning ") + folder.path
              + QStringLiteral(" — %1 images").arg(listing.images.size()));
    }
    trace(QStringLiteral("getImages: total %1 images from %2 folders").arg(result.size()).arg(folders.size()));
    co_return result;
}

// Each refresh lists the same unreadable files again: the crash log hears of
// each once, when it is new, and of files with unreadable names as one count.
void MultiFolderSource::_reportLeftOut(const QString& folder, const FolderListing& listing)
{
    QStringList lines;
    for (const QString& failure : listing.statFailures)
        lines << QStringLiteral("getImages: stat failed for ") + failure;
    // The count is part of the text that is compared, so going from 3 such files to 4 makes a new
    // line, which is logged.
    if (listing.invalidNames > 0)
        lines << QStringLiteral("getImages: %1 files in %2 left out: their names are not valid UTF-8")
                     .arg(listing.invalidNames)
                     .arg(folder);
    // Holds this scan's lines alone and replaces the earlier set. If scan 1 reports A and B, both
    // are logged; if scan 2 reports B and C, B is traced and C logged; if A fails again in scan 3,
    // it is logged again, as scan 2 did not have it.
    QSet<QString> reported(lines.cbegin(), lines.cend());
    const QSet<QString> before = _leftOutReported.value(folder);
    for (const QString& line : lines) {
        if (before.contains(line))
            trace(line);
        else
            log(line);
    }
    if (reported.isEmpty())
        _leftOutReported.remove(folder);
    else
        _leftOutReported.insert(folder, std::move(reported));
}

QCoro::Task<QByteArray> MultiFolderSource::fetchImageBytes(TaveloImageInfo image)
{
    // The photo's own localPath decides what is read, so a photo from an earlier listing can still
    // be fetched after its folder left the list.
    QCoro::Task<QByteArray> fetch = fetchFolderImageBytes(std::move(image));
    QByteArray bytes = co_await fetch;
    co_return bytes;
}

QCoro::Task<QByteArray> MultiFolderSource::fetchImageBytesWithin(TaveloImageInfo image, qint64 room)
{
    QCoro::Task<QByteArray> fetch = fetchFolderImageBytes(std::move(image), room);
    QByteArray bytes = co_await fetch;
    co_return bytes;
}

Json MultiFolderSource::getConfig() const
{
    // Started as an array so that no folders gives [] and not null.
    Json folders = Json::array();
    for (const FolderConfig& folder : _folders)
        folders.push_back(folder.toJson());
    Json config = Json::object();
    config["folders"] = std::move(folders);
    return config;
}

QCoro::Task<> MultiFolderSource::configure(Json settings)
{
    // Everything is dropped first, so settings that are not an object, or that name no folder,
    // leave the source unconfigured.
    _folders.clear();
    _scanCache.clear();
    _leftOutReported.clear();
    if (!settings.is_object())
        co_return;
    // The presence of "folders" decides, not its type: {"folders": null, "directory": "/a"} gives
    // no folders, because "directory" is not looked at.
    if (settings.contains("folders")) {
        const Json& folders = settings["folders"];
        if (folders.is_array()) {
            for (const Json& folder : folders)
                _folders.append(FolderConfig::fromJson(folder));
        }
    } else if (settings.contains("directory") && settings["directory"].is_string()) {
        // A lone "directory" becomes one folder with FolderConfig's default label and subfolder
        // choice; an "include_subfolders" beside it is not read.
        const QString directory = QString::fromStdString(settings["directory"].get<std::string>());
        if (!directory.isEmpty())
            _folders.append(FolderConfig(directory));
    }
    co_return;
}

} // namespace tavelo
