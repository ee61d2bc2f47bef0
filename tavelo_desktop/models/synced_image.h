#pragma once
// A photo known to be stored on a frame, as FrameConfig::syncedImages lists it.

#include "tavelo_shared/util/json_fwd.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tavelo {

struct SyncedImage {
    QString id;           // image identifier used on the frame
    QString originalPath; // file path or address of the photo
    QString orientation = QStringLiteral("landscape");
    QDateTime syncedAt;
    std::optional<QString> source;

    QString toString() const;
    Json toJson() const;
    // "id", "originalPath" and a readable "syncedAt" are required (JsonFieldError otherwise).
    static SyncedImage fromJson(const Json& json);
};

} // namespace tavelo
