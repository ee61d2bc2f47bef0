/*
 * Condenses a frame's record, and the in-app server's status when there is one, into the short
 * texts of the detail header. The home-mode path settles the health first, because the headline
 * and the battery's age depend on it, then prefers the server's wording and falls back to the
 * record. The standalone path uses the record and the connection flags alone. The caller passes
 * the current time in, so the times worked out in one view are measured from the same instant.
 */
#include "tavelo_desktop/logic/frame_status_view.h"

#include "tavelo_desktop/logic/frame_rules.h"
#include "tavelo_desktop/models/frame_config.h"

namespace tavelo {

using std::chrono::milliseconds;

namespace {
QString headlineFor(CheckInHealth health)
{
    switch (health) {
    case CheckInHealth::onSchedule:
    case CheckInHealth::dueNow: return QStringLiteral("On schedule");
    case CheckInHealth::overdue: return QStringLiteral("Missed its check-in");
    case CheckInHealth::silent: return QStringLiteral("Not checking in");
    case CheckInHealth::neverSeen: return QStringLiteral("Waiting for first check-in");
    case CheckInHealth::unknown: return QStringLiteral("Between check-ins");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can report a newly added health.
    return {};
}

QString batteryPlain(int level) { return QStringLiteral("Battery %1%").arg(level); }
} // namespace

QString nextChangeFromRecord(const FrameConfig& config, const QDateTime& now)
{
    const int interval = config.effectiveIntervalMinutes();
    // The time the current picture went up is the better start for the interval; the last contact
    // stands in when that is not recorded.
    const std::optional<QDateTime> base = config.currentDisplayTime ? config.currentDisplayTime : config.lastSeen;
    if (!base)
        return QStringLiteral("every %1 min once it checks in").arg(interval);
    // Widened before multiplying: in 32-bit int the product would overflow from 35,792 minutes on.
    const qint64 intervalMs = qint64(interval) * 60'000;
    // msecsTo is negative for a base in the past. A picture shown 50 minutes ago with a 60-minute
    // interval gives -3,000,000 + 3,600,000 = 600,000 ms, so 10 minutes remain.
    const qint64 remainingMs = now.msecsTo(*base) + intervalMs;
    if (remainingMs >= 0)
        return QStringLiteral("in ") + shortDuration(milliseconds(remainingMs));
    // The grace period is two whole intervals past the due time. With 60 minutes, 119 min 59 s
    // late divides down to 119 and is still "due now"; 120 minutes is overdue.
    const qint64 overdueMs = -remainingMs;
    // Compared in whole minutes, as the interval is.
    if (overdueMs / 60'000 < 2 * qint64(interval))
        return QStringLiteral("due now");
    return QStringLiteral("overdue by ") + shortDuration(milliseconds(overdueMs));
}

QString intervalWording(int minutes)
{
    if (minutes < 60)
        return QStringLiteral("%1 min").arg(minutes);
    QString text = QStringLiteral("%1 h").arg(minutes / 60);
    if (minutes % 60 != 0)
        text += QStringLiteral(" %1 min").arg(minutes % 60);
    return text;
}

FrameStatusView FrameStatusView::from(const FrameConfig& config, const std::optional<FrameServerStatus>& status,
                                      const QDateTime& now)
{
    FrameStatusView v;
    // Without a status the record can only tell whether the frame was ever seen, so lateness is
    // not judged here.
    if (status)
        v.health = status->health(now);
    else
        v.health = config.lastSeen ? CheckInHealth::unknown : CheckInHealth::neverSeen;
    v.headline = headlineFor(v.health);

    if (status)
        v.lastSeenLine = status->lastSeenText(now);
    else if (!config.lastSeen)
        v.lastSeenLine = QStringLiteral("Never seen");
    else
        v.lastSeenLine = QStringLiteral("Last seen ") + shortDuration(milliseconds(config.lastSeen->msecsTo(now)))
                         + QStringLiteral(" ago");

    v.batteryPercent = config.batteryPercentage;
    if (v.batteryPercent) {
        std::optional<milliseconds> age;
        // The battery reading gets an age only when check-ins are late, as the figure may then be
        // stale. The server's time comes first, then the record's; with neither, the plain
        // percentage is shown.
        if (v.health == CheckInHealth::overdue || v.health == CheckInHealth::silent) {
            age = status ? status->timeSinceLastCheckIn(now) : std::nullopt;
            if (!age && config.lastSeen)
                age = milliseconds(config.lastSeen->msecsTo(now));
        }
        v.batteryLine =
            age ? batteryPlain(*v.batteryPercent) + QStringLiteral(" — ") + shortDuration(*age) + QStringLiteral(" old")
                : batteryPlain(*v.batteryPercent);
    }

    // A pinned photo outranks both sources, since no timed change is to be announced while it
    // stays.
    if (config.pinnedImagePath)
        v.nextChangeLine = QStringLiteral("paused while a photo is Framed");
    else if (status)
        v.nextChangeLine = status->nextUpdateText(now);
    else
        v.nextChangeLine = nextChangeFromRecord(config, now);
    return v;
}

FrameStatusView FrameStatusView::standalone(const FrameConfig& config, bool connected, const QDateTime& now,
                                            const std::optional<QString>& otherFrame, bool unidentified)
{
    if (otherFrame || unidentified) {
        // Builds the disconnected view first and then replaces its headline. The inner call leaves
        // the last two arguments at their defaults, so it cannot enter this branch again.
        FrameStatusView v = standalone(config, false, now);
        // A known other frame wins when both conditions are passed.
        v.headline = otherFrame ? onOtherFrameLine(*otherFrame) : unidentifiedFrameLine();
        v.onOtherFrame = true;
        // The computer is on a frame's Wi-Fi: "not connected" would say otherwise.
        if (!config.lastSeen)
            v.lastSeenLine.clear();
        return v;
    }
    FrameStatusView v;
    const QString every = QStringLiteral("Changes every ") + intervalWording(config.effectiveIntervalMinutes());
    v.nextChangeLine = config.schedulingEnabled ? every + QStringLiteral(" during wake hours") : every;
    v.headline = connected ? QStringLiteral("Connected") : QStringLiteral("On its own schedule");
    if (connected)
        v.lastSeenLine = QString();
    else if (!config.lastSeen)
        v.lastSeenLine = QStringLiteral("Not connected yet");
    else
        v.lastSeenLine = QStringLiteral("Last connected ") + shortDuration(milliseconds(config.lastSeen->msecsTo(now)))
                         + QStringLiteral(" ago");
    // Fixed for standalone frames: the age of the last connection changes the text but never the
    // health.
    v.health = CheckInHealth::onSchedule;
    v.batteryPercent = config.batteryPercentage;
    if (v.batteryPercent)
        v.batteryLine = batteryPlain(*v.batteryPercent);
    return v;
}

} // namespace tavelo
