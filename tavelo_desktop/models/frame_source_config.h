#pragma once
// One source chosen for one frame: its share in the mix, the time of day it
// applies and the order its photos are shown in. Carried by FrameConfig.

#include "tavelo_shared/util/json_fwd.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tavelo {

enum class SortMode { lru, random, newestFirst, oldestFirst };

// "lru", "random", "newest_first", "oldest_first".
QString sortModeJsonText(SortMode mode);
// Exact texts only; anything else (or none) is lru.
SortMode sortModeFromJsonText(const std::optional<QString>& text);
QString sortModeTitle(SortMode mode);
QString sortModeDescription(SortMode mode);

struct TimeHintOption {
    QString value;
    QString label;
};
// The time hints the screens offer, in order.
const QList<TimeHintOption>& timeHintOptions();

struct FrameSourceConfig {
    QString sourceId;
    QString sourceType;
    QString label;
    bool enabled = true;
    double weight = 1.0;
    QString timeHint = QStringLiteral("anytime");
    SortMode sortMode = SortMode::lru;
    OptionalJson config = OptionalJson::object();

    static FrameSourceConfig localFolder(const QString& label, const QString& directory);
    static FrameSourceConfig googlePhotos(const QString& label, bool enabled = true,
                                          const QString& timeHint = QStringLiteral("anytime"));
    static FrameSourceConfig smartAlbum(const QString& albumId, const QString& albumName,
                                        const std::optional<QString>& emoji = std::nullopt);
    static FrameSourceConfig aiGenerated(bool enabled = true, const QString& timeHint = QStringLiteral("anytime"),
                                         double weight = 0.5);

    FrameSourceConfig copyWith(std::optional<bool> enabled = std::nullopt,
                               std::optional<SortMode> sortMode = std::nullopt,
                               std::optional<QString> timeHint = std::nullopt) const;

    // "directory" of a local source, else none.
    std::optional<QString> folderPath() const;
    // "albumId" of a google_photos source, else none.
    std::optional<QString> albumId() const;

    // Whether the time hint applies at `now` (local clock).
    bool isActiveNow(const QDateTime& now) const;

    QString toString() const;

    Json toJson() const;
    // Throws JsonFieldError when the ids are missing or a value has the wrong type.
    static FrameSourceConfig fromJson(const Json& json);

    // The identity of an entry within a frame is its sourceId.
    bool operator==(const FrameSourceConfig& other) const { return sourceId == other.sourceId; }
};

} // namespace tavelo
