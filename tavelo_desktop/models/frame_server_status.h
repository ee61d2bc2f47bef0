#pragma once
// What the in-app photo server knows of one frame, built for the screens by
// the server's getFrameStatus. A snapshot: the wording getters take `now`.

#include "tavelo_desktop/models/tavelo_image_info.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace tavelo {

// How a frame keeps to its schedule.
enum class CheckInHealth { onSchedule, dueNow, overdue, silent, neverSeen, unknown };

QString checkInHealthName(CheckInHealth health); // "onSchedule"
QString checkInHealthText(CheckInHealth health); // "CheckInHealth.onSchedule"

// Whole units, truncated: "moments", "12 min", "1 hour", "5 hours", "2 days".
QString shortDuration(std::chrono::milliseconds duration);

struct FrameServerStatus {
    std::optional<QString> lastServedId;
    std::optional<QDateTime> lastCheckIn; // when the last picture was served
    std::optional<QDateTime> nextUpdate;
    bool hasPendingAction = false;
    std::optional<QString> firmwareVersion;
    bool settingsPending = false;
    std::optional<TaveloImageInfo> currentImage; // the picture last served

    std::optional<std::chrono::milliseconds> timeUntilNextUpdate(const QDateTime& now) const;
    std::optional<std::chrono::milliseconds> timeSinceLastCheckIn(const QDateTime& now) const;
    CheckInHealth health(const QDateTime& now) const;
    QString nextUpdateText(const QDateTime& now) const;
    QString lastSeenText(const QDateTime& now) const;
    std::optional<QString> settingsPendingText(const QDateTime& now) const;
};

} // namespace tavelo
