/*
 * Turns one frame's stored times and flags into a health state and short English phrases. Callers
 * pass `now` in and nothing here reads the clock, so several texts made with one `now` agree with
 * each other. health() sorts the signed distance to nextUpdate into classes, and the wording
 * methods build on that class and on shortDuration. A missing lastCheckIn is tested before a
 * missing nextUpdate, so a frame without a check-in reads as never seen even when a next time is
 * set.
 */
#include "tavelo_desktop/models/frame_server_status.h"

namespace tavelo {

using std::chrono::milliseconds;

namespace {
constexpr qint64 kMinuteMs = 60'000;
constexpr qint64 kHourMs = 60 * kMinuteMs;
constexpr qint64 kDayMs = 24 * kHourMs;
// Both limits are exclusive: a frame 4 min 59 s late is still due now, at exactly 5 minutes it is
// overdue, and at exactly 6 hours it is silent.
constexpr qint64 kDueNowLimitMs = 5 * kMinuteMs;
constexpr qint64 kOverdueLimitMs = 6 * kHourMs;

QString plural(qint64 n, const char* unit)
{
    return QString::number(n) + QLatin1Char(' ') + QLatin1String(unit) + (n == 1 ? QString() : QStringLiteral("s"));
}
} // namespace

QString checkInHealthName(CheckInHealth health)
{
    switch (health) {
    case CheckInHealth::onSchedule: return QStringLiteral("onSchedule");
    case CheckInHealth::dueNow: return QStringLiteral("dueNow");
    case CheckInHealth::overdue: return QStringLiteral("overdue");
    case CheckInHealth::silent: return QStringLiteral("silent");
    case CheckInHealth::neverSeen: return QStringLiteral("neverSeen");
    case CheckInHealth::unknown: return QStringLiteral("unknown");
    }
    return {};
}

QString checkInHealthText(CheckInHealth health) { return QStringLiteral("CheckInHealth.") + checkInHealthName(health); }

QString shortDuration(milliseconds duration)
{
    const qint64 ms = duration.count();
    // Negative durations also end here and read as "moments".
    if (ms < kMinuteMs)
        return QStringLiteral("moments");
    if (ms < kHourMs)
        return QString::number(ms / kMinuteMs) + QStringLiteral(" min");
    // Integer division drops the remainder, so 119 minutes gives "1 hour" and 47 hours gives "1
    // day".
    if (ms < kDayMs)
        return plural(ms / kHourMs, "hour");
    return plural(ms / kDayMs, "day");
}

std::optional<milliseconds> FrameServerStatus::timeUntilNextUpdate(const QDateTime& now) const
{
    if (!nextUpdate)
        return std::nullopt;
    // Positive while the update lies ahead and negative once it has passed; health() depends on
    // this sign.
    return milliseconds(now.msecsTo(*nextUpdate));
}

std::optional<milliseconds> FrameServerStatus::timeSinceLastCheckIn(const QDateTime& now) const
{
    if (!lastCheckIn)
        return std::nullopt;
    return milliseconds(lastCheckIn->msecsTo(now));
}

CheckInHealth FrameServerStatus::health(const QDateTime& now) const
{
    if (!lastCheckIn)
        return CheckInHealth::neverSeen;
    const auto until = timeUntilNextUpdate(now);
    if (!until)
        return CheckInHealth::unknown;
    const qint64 ms = until->count();
    if (ms >= 0)
        return CheckInHealth::onSchedule;
    if (-ms < kDueNowLimitMs)
        return CheckInHealth::dueNow;
    if (-ms < kOverdueLimitMs)
        return CheckInHealth::overdue;
    return CheckInHealth::silent;
}

QString FrameServerStatus::nextUpdateText(const QDateTime& now) const
{
    // A waiting action outranks the rest, even for a frame that has never checked in.
    if (hasPendingAction)
        return QStringLiteral("Applies at next check-in");
    if (!lastCheckIn)
        return QStringLiteral("Waiting for the frame's first check-in");
    if (!nextUpdate)
        return QStringLiteral("Unknown");
    // nextUpdate is known to be set here, so the optional holds a value.
    const qint64 ms = timeUntilNextUpdate(now)->count();
    switch (health(now)) {
    case CheckInHealth::onSchedule: {
        // ms is not negative in this case. 125,000 ms gives "in 2m 5s", and 3,725,000 ms gives "in
        // 1h 2m" because seconds are dropped from one hour up.
        const qint64 seconds = ms / 1000;
        if (seconds < 60)
            return QStringLiteral("in %1s").arg(seconds);
        if (seconds < 3600)
            return QStringLiteral("in %1m %2s").arg(seconds / 60).arg(seconds % 60);
        const qint64 minutes = (seconds / 60) % 60;
        if (minutes == 0)
            return QStringLiteral("in %1h").arg(seconds / 3600);
        return QStringLiteral("in %1h %2m").arg(seconds / 3600).arg(minutes);
    }
    case CheckInHealth::dueNow: return QStringLiteral("Due now");
    case CheckInHealth::overdue: return QStringLiteral("Overdue by ") + shortDuration(milliseconds(-ms));
    // Only silent arrives here, as the two early returns above already took neverSeen and unknown.
    default: return QStringLiteral("Not checking in");
    }
}

QString FrameServerStatus::lastSeenText(const QDateTime& now) const
{
    const auto since = timeSinceLastCheckIn(now);
    if (!since)
        return QStringLiteral("Never seen");
    if (since->count() < kMinuteMs)
        return QStringLiteral("Last seen just now");
    return QStringLiteral("Last seen ") + shortDuration(*since) + QStringLiteral(" ago");
}

std::optional<QString> FrameServerStatus::settingsPendingText(const QDateTime& now) const
{
    if (!settingsPending)
        return std::nullopt;
    QString text = QStringLiteral("New settings apply at the next check-in");
    // onSchedule implies that nextUpdate is set, which the dereference below needs. In the other
    // states there is no coming time to quote, so the hint is left out.
    if (health(now) == CheckInHealth::onSchedule)
        text += QStringLiteral(" (about ") + shortDuration(*timeUntilNextUpdate(now)) + QLatin1Char(')');
    return text + QStringLiteral(" — or tap the frame's power button to apply them now");
}

} // namespace tavelo
