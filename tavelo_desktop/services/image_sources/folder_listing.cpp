#include "tavelo_desktop/services/image_sources/folder_listing.h"

#include "tavelo_desktop/services/processing/photo_file.h"
#include "tavelo_desktop/services/processing/raw_heic_intake.h"
#include "tavelo_shared/services/folder_scan_policy.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <system_error>

namespace tavelo {
namespace fs = std::filesystem;
namespace {

fs::path toPath(const QString& path)
{
#ifdef _WIN32
    return fs::path(path.toStdWString());
#else
    return fs::path(QFile::encodeName(path).toStdString());
#endif
}

QString fromPath(const fs::path& path)
{
#ifdef _WIN32
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

QString errorText(const std::error_code& ec) { return QString::fromLocal8Bit(ec.message()); }

QDateTime toDateTime(fs::file_time_type time)
{
    const auto system = std::chrono::file_clock::to_sys(time);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms);
}

class Walker
{
public:
    explicit Walker(const FolderListingRequest& request) : _request(request), _root(toPath(request.folder)) {}

    FolderListing run()
    {
        std::error_code ec;
        // The chosen folder itself must open: passed over, it would look
        // empty and replace the folder's last good scan.
        if (fs::directory_iterator probe(_root, ec); ec) {
            _listing.error = errorText(ec);
            return std::move(_listing);
        }
        // Permission-denied subfolders are passed over: one locked folder
        // must not hide every other photo of the library.
        auto options = fs::directory_options::skip_permission_denied;
        if (_request.followLinks)
            options |= fs::directory_options::follow_directory_symlink;
        if (_request.recursive) {
            if (_request.followLinks)
                _visited.insert(fs::weakly_canonical(_root, ec));
            fs::recursive_directory_iterator it(_root, options, ec);
            for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
                if (_request.followLinks && it->is_directory(ec)) {
                    // Each folder once, by its real path: a link back up the
                    // tree would list the same photos again, or forever.
                    const fs::path target = fs::canonical(it->path(), ec);
                    if (ec || !_visited.insert(target).second) {
                        it.disable_recursion_pending();
                        ec.clear();
                        continue;
                    }
                }
                ec.clear();
                // Hidden folders and photo-library bundles list nothing under
                // library rules: not walked at all, a library bundle's many
                // thousand files are not read on every refresh.
                if (_request.libraryRules && folderNameIsSkipped(fromPath(it->path().filename()))
                    && it->is_directory(ec)) {
                    it.disable_recursion_pending();
                    ec.clear();
                    continue;
                }
                ec.clear();
                take(*it);
            }
        } else {
            fs::directory_iterator it(_root, options, ec);
            for (; !ec && it != fs::directory_iterator(); it.increment(ec))
                take(*it);
        }
        if (ec)
            _listing.error = errorText(ec);
        return std::move(_listing);
    }

private:
    void take(const fs::directory_entry& entry)
    {
        std::error_code ec;
        const bool isFile =
            _request.followLinks ? entry.is_regular_file(ec) : fs::is_regular_file(entry.symlink_status(ec));
        if (ec || !isFile)
            return;
        const QString path = fromPath(entry.path());
        if (!FolderScanPolicy::isListedExtension(path))
            return;
#ifndef _WIN32
        // A name that is not valid in the file-name encoding has no text form
        // that opens the file again: listed, it could never be fetched.
        if (QFile::encodeName(path).toStdString() != entry.path().native()) {
            ++_listing.invalidNames;
            return;
        }
#endif
        if (_request.libraryRules && !folderPathIsScannable(_request.folder, path))
            return;
        const fs::file_time_type modified = fs::last_write_time(entry.path(), ec);
        if (ec) {
            if (_request.libraryRules)
                _listing.statFailures << path + QStringLiteral(": ") + errorText(ec);
            return;
        }
        TaveloImageInfo image;
        image.id = _request.libraryRules ? folderImageId(_request.folder, path) : fromPath(entry.path().filename());
        image.source = QStringLiteral("local");
        image.localPath = path;
        image.createdAt = toDateTime(modified);
        image.description = _request.description;
        _listing.images << std::move(image);
    }

    const FolderListingRequest& _request;
    fs::path _root;
    std::set<fs::path> _visited;
    FolderListing _listing;
};

} // namespace

FolderListing listImageFolder(const FolderListingRequest& request) { return Walker(request).run(); }

QString folderImageId(const QString& folder, const QString& filePath)
{
    const QStringList segments = FolderScanPolicy::relativeSegments(folder, filePath);
    if (segments.size() > 1)
        return segments.join(QLatin1Char('/'));
    return segments.size() == 1 ? segments.first() : QFileInfo(filePath).fileName();
}

PhotoFileRead readImageFileBytes(const QString& path, qint64 room)
{
    if (RawHeicIntake::isRawFile(path)) {
        PhotoFileRead result;
        // The converter reads the file itself: it is checked first all the same.
        if ((result.error = photoFileRefusal(path)))
            return result;
        if (const qint64 size = QFileInfo(path).size(); size > room) {
            result.needs = size;
            return result;
        }
        try {
            result.bytes = RawHeicIntake::convertRawFileToJpeg(path);
        } catch (const std::exception& e) {
            result.error = QString::fromUtf8(e.what());
        }
        return result;
    }
    return readPhotoFileWithin(path, std::min(room, photoFileLimit()));
}

} // namespace tavelo
