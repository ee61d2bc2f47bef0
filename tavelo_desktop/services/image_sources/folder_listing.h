#pragma once
// The blocking part of the folder sources: walking a folder and reading a
// photo's bytes. Run in a background worker; inputs by copy, plain results
// (no exceptions leave a worker).

#include "tavelo_desktop/models/tavelo_image_info.h"
#include "tavelo_desktop/services/processing/photo_file.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <limits>
#include <optional>

namespace tavelo {

struct FolderListingRequest {
    QString folder;
    bool recursive = false;
    bool followLinks = false;
    // MultiFolderSource: skip hidden folders and library bundles, and name
    // photos by their "/"-joined folder-relative path.
    bool libraryRules = false;
    std::optional<QString> description;
};

struct FolderListing {
    QList<TaveloImageInfo> images; // in listing order
    QStringList statFailures;      // "<path>: <error>", files left out
    int invalidNames = 0;          // photos left out: their names are not valid in the file-name encoding
    std::optional<QString> error;  // the walk stopped part-way
};

FolderListing listImageFolder(const FolderListingRequest& request);

// "<a>/<b>" for a folder-relative path of several segments, else the file name.
QString folderImageId(const QString& folder, const QString& filePath);

// A photo's bytes as stored, or its JPEG conversion for camera RAW files;
// only from a regular file within the photo file bound (readPhotoFile), and
// none larger than `room` (readPhotoFileWithin).
PhotoFileRead readImageFileBytes(const QString& path, qint64 room = std::numeric_limits<qint64>::max());

} // namespace tavelo
