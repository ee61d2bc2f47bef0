#pragma once
// One folder on this machine as an image source, optionally with its
// subfolders. The in-process photo server adapter creates one for a frame
// source of type "local".

#include "tavelo_desktop/services/image_sources/image_source.h"

#include <limits>

namespace tavelo {

class LocalFolderSource : public ImageSource
{
public:
    LocalFolderSource() = default;
    LocalFolderSource(QString directory, bool includeSubfolders);

    QString name() const override { return QStringLiteral("Local Folder"); }
    QString sourceType() const override { return QStringLiteral("local"); }
    bool isConfigured() const override { return !_directory.isEmpty(); }

    QString directory() const { return _directory; }
    bool includeSubfolders() const { return _includeSubfolders; }

    // Never throws: a missing folder lists nothing, a failed walk what it found.
    QCoro::Task<QList<TaveloImageInfo>> getImages() override;
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo image) override;
    QCoro::Task<QByteArray> fetchImageBytesWithin(TaveloImageInfo image, qint64 room) override;

    Json getConfig() const override; // {"directory", "include_subfolders"}
    QCoro::Task<> configure(Json settings) override;

private:
    QString _directory;
    bool _includeSubfolders = false;
};

// The bytes of a folder photo (camera RAW converted to JPEG) read in a worker,
// none from a file larger than `room` (PhotoFileOutgrewRoom). Throws
// ImageSourceError; both folder sources answer fetches through it.
QCoro::Task<QByteArray> fetchFolderImageBytes(TaveloImageInfo image, qint64 room = std::numeric_limits<qint64>::max());

} // namespace tavelo
