#pragma once
// The short status lines under a frame's name on the frame detail header:
// health, headline, last seen, next change and battery. A plain value built
// by two factories; home frames are judged by the in-app server's status,
// standalone frames by their record and whether they are connected now.

#include "tavelo_desktop/models/frame_server_status.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tavelo {

struct FrameConfig;

struct FrameStatusView {
    CheckInHealth health = CheckInHealth::unknown;
    QString headline;
    QString lastSeenLine; // may be empty
    std::optional<QString> nextChangeLine;
    std::optional<int> batteryPercent;
    std::optional<QString> batteryLine;
    // The computer is on another frame's access point, or on one that does not
    // say which frame it is (a warning, not a health).
    bool onOtherFrame = false;

    // A frame in home mode; `status` is the in-app server's status of it, if any.
    static FrameStatusView from(const FrameConfig& config, const std::optional<FrameServerStatus>& status,
                                const QDateTime& now);
    // A standalone frame; `connected` while the computer is on its access point.
    // `otherFrame`: the frame whose access point the computer is on instead;
    // `unidentified`: on a frame's access point that does not say which it is.
    static FrameStatusView standalone(const FrameConfig& config, bool connected, const QDateTime& now,
                                      const std::optional<QString>& otherFrame = std::nullopt,
                                      bool unidentified = false);

    // The header's "Charge soon" chip.
    bool needsCharge() const { return batteryPercent && *batteryPercent <= 10; }
};

// When the picture changes next, judged from the record alone.
QString nextChangeFromRecord(const FrameConfig& config, const QDateTime& now);
// 45 -> "45 min", 60 -> "1 h", 90 -> "1 h 30 min".
QString intervalWording(int minutes);

} // namespace tavelo
