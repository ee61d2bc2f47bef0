#pragma once
// A frame the user has registered: identity, links, schedule, sources and the
// last facts learned about it. Kept by FrameManager; a plain value, copy freely.
// The access-point password is a secret: toJson never writes it (FrameManager
// keeps it in the SecretStore).

#include "tavelo_desktop/models/frame_source_config.h"
#include "tavelo_desktop/models/pending_schedule.h"
#include "tavelo_desktop/models/synced_image.h"
#include "tavelo_shared/util/json_fwd.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace tavelo {

class Clock;

enum class FrameMode { home, standalone };
enum class FrameSource { local };

QString frameModeName(FrameMode mode);
FrameMode frameModeFromName(const QString& name); // unknown names give home
QString frameSourceName(FrameSource source);

// The named values of FrameConfig::copyWith; an empty optional keeps the old value.
struct FrameConfigChanges {
    std::optional<QString> name{};
    std::optional<QString> orientation{};
    std::optional<int> refreshIntervalMinutes{};
    std::optional<QString> wakeTime{};
    std::optional<QString> sleepTime{};
    std::optional<bool> schedulingEnabled{};
    std::optional<int> wakeHourStart{};
    std::optional<int> updateIntervalMinutes{};
    std::optional<QList<int>> activeHours{};
    std::optional<PendingSchedule> pendingSchedule{};
    std::optional<QList<SyncedImage>> syncedImages{};
    std::optional<QList<FrameSourceConfig>> sourceConfigs{};
    std::optional<QString> currentImageId{};
    std::optional<bool> enablePreviewBuilds{};
    std::optional<QString> lastKnownFirmwareVersion{};
    std::optional<QString> displayModelKey{};
    std::optional<bool> blackAndWhite{};
    std::optional<QString> currentDisplayPath{};
    std::optional<QString> currentDisplayName{};
    std::optional<QDateTime> currentDisplayTime{};
    std::optional<QString> pinnedImagePath{};
    std::optional<QDateTime> lastSettingsChangedAt{};
    std::optional<int> batteryPercentage{};
    std::optional<bool> usbPowerConnected{};
    // The only ways to empty these two; they win over a value given beside them.
    bool clearPendingSchedule = false;
    bool clearPinnedImagePath = false;
};

struct FrameConfig {
    QString id;
    QString name;
    QString orientation = QStringLiteral("portrait");
    FrameSource source = FrameSource::local;
    FrameMode mode = FrameMode::home;
    std::optional<QString> apSSID;
    std::optional<QString> apPassword; // secret: never written by toJson, never logged
    std::optional<QString> localIP;
    std::optional<QString> homeSSID;
    int refreshIntervalMinutes = 120;
    std::optional<QString> wakeTime;  // "07:00"
    std::optional<QString> sleepTime; // "23:00"
    bool schedulingEnabled = true;
    std::optional<int> wakeHourStart;
    std::optional<int> updateIntervalMinutes; // takes the place of refreshIntervalMinutes when set
    QList<int> activeHours;                   // a set of hours 0–23, in insertion order
    std::optional<PendingSchedule> pendingSchedule;
    QList<SyncedImage> syncedImages; // oldest first
    QList<FrameSourceConfig> sourceConfigs;
    std::optional<QString> cloudId;
    std::optional<QString> ownerId;
    std::optional<QDateTime> lastSeen;
    std::optional<QString> currentImageId;
    bool isOnline = false;
    std::optional<QString> currentDisplayPath;
    std::optional<QString> currentDisplayName;
    std::optional<QDateTime> currentDisplayTime;
    std::optional<QString> pinnedImagePath;
    std::optional<QDateTime> lastSettingsChangedAt;
    std::optional<int> batteryPercentage;
    std::optional<bool> usbPowerConnected;
    bool bleInRange = false;
    std::optional<int> bleRssi;
    bool enablePreviewBuilds = false;
    std::optional<QString> firmwareOverrideVersion;
    std::optional<QString> lastKnownFirmwareVersion;
    std::optional<QDateTime> nextCheckIn;   // UTC
    std::optional<QString> displayModelKey; // "13_inch" or "10_inch"
    bool blackAndWhite = false;

    QString displayName() const { return name.isEmpty() ? id : name; }
    bool hasCustomSources() const { return !sourceConfigs.isEmpty(); }
    int effectiveIntervalMinutes() const { return updateIntervalMinutes.value_or(refreshIntervalMinutes); }
    QList<FrameSourceConfig> enabledSourceConfigs() const;
    QList<FrameSourceConfig> activeSourceConfigs(const QDateTime& now) const;

    // Whether the frame should be awake at `now` (local clock). Throws
    // std::invalid_argument when a wake or sleep time has a non-numeric part.
    bool shouldBeAwake(const QDateTime& now) const;
    bool shouldBeAwake(const Clock& clock) const;

    FrameConfig copyWith(const FrameConfigChanges& changes) const;
    FrameConfig withSourceConfig(const FrameSourceConfig& config) const;
    FrameConfig withoutSourceConfig(const QString& sourceId) const;

    QString toString() const;

    // The frame form of the registry and the photo servers, without "apPassword".
    Json toJson() const;
    // Throws JsonFieldError when "id" is missing or a value has the wrong type.
    static FrameConfig fromJson(const Json& json);
};

} // namespace tavelo
