#pragma once
// The library's folder source: several folders, each with its label and
// subfolder choice. Keeps each folder's last good scan so an unplugged drive
// keeps its photos. The main screen registers one with ImageSourceManager.

#include "tavelo_desktop/models/folder_config.h"
#include "tavelo_desktop/services/image_sources/image_source.h"

#include <QHash>
#include <QSet>

namespace tavelo {

struct FolderListing;

class MultiFolderSource : public ImageSource
{
public:
    MultiFolderSource() = default;

    QString name() const override { return QStringLiteral("Local Folders"); }
    QString sourceType() const override { return QStringLiteral("local"); }
    bool isConfigured() const override { return !_folders.isEmpty(); }

    QList<FolderConfig> folders() const { return _folders; }
    // Ignored when a folder with the same path is held already.
    void addFolder(const FolderConfig& folder);
    // Drops every folder with exactly this path and its cached scan.
    void removeFolder(const QString& path);

    // Folders in order, files in listing order. Never throws: a missing or
    // failing folder contributes its last good scan, or nothing.
    QCoro::Task<QList<TaveloImageInfo>> getImages() override;
    QCoro::Task<QByteArray> fetchImageBytes(TaveloImageInfo image) override;
    QCoro::Task<QByteArray> fetchImageBytesWithin(TaveloImageInfo image, qint64 room) override;

    Json getConfig() const override; // {"folders": [FolderConfig, ...]}
    // {"folders": [...]}, else {"directory": path} as one folder, else none.
    // Throws JsonFieldError for a folder entry it cannot read.
    QCoro::Task<> configure(Json settings) override;

    // The last good scan of a folder (empty when never scanned).
    QList<TaveloImageInfo> cachedScan(const QString& path) const { return _scanCache.value(path); }

private:
    void _reportLeftOut(const QString& folder, const FolderListing& listing);

    QList<FolderConfig> _folders;
    QHash<QString, QList<TaveloImageInfo>> _scanCache;
    // The lines about files left out that each folder's last scan reported.
    QHash<QString, QSet<QString>> _leftOutReported;
};

} // namespace tavelo
