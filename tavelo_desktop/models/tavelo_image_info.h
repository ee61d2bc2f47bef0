#pragma once
// One photo as an image source lists it. Built by the sources, merged by
// ImageSourceManager; a plain value, copy freely. Equality and hash look at
// the source, the identifier and the local path only.

#include <QDateTime>
#include <QHash>
#include <QString>

#include <functional>
#include <optional>

namespace tavelo {

struct TaveloImageInfo {
    QString id;     // inside its source: file name, folder-relative path, media id, ...
    QString source; // the listing source's type ("local", "google_photos", ...)
    std::optional<QString> localPath;
    std::optional<QString> remoteUrl;
    std::optional<QString> thumbnailUrl;
    std::optional<QDateTime> createdAt;
    std::optional<QString> description;
    std::optional<QString> burstGroupId;
    int alternatesCount = 0;

    bool operator==(const TaveloImageInfo& other) const
    {
        return source == other.source && id == other.id && localPath == other.localPath;
    }

    // "TaveloImageInfo(local: a.jpg)"
    QString toString() const;

    // The key shared across the app: the local path, else "<source>:<id>".
    QString registryKey() const;
    // The key exclusions and smart import use: the local path, else the id.
    QString exclusionKey() const;
};

size_t qHash(const TaveloImageInfo& image, size_t seed = 0) noexcept;

} // namespace tavelo

template<>
struct std::hash<tavelo::TaveloImageInfo> {
    size_t operator()(const tavelo::TaveloImageInfo& image) const noexcept { return tavelo::qHash(image); }
};
