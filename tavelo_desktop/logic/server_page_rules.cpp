/*
 * Supplies the texts, choices and record edits of the photo server page. The text functions derive
 * a label from a frame or number and keep no state. The schedule edits go through copyWith and
 * return a new record, with active hours always rebuilt by computeActiveHours. shownStartHour and
 * shownEndHour supply the hour that an edit does not change, with 7 and 23 as defaults.
 */
#include "tavelo_desktop/logic/server_page_rules.h"

#include "tavelo_shared/util/text_format.h"

#include <array>

namespace tavelo {

namespace {

constexpr std::array kIntervals{
    IntervalChoice{1, "1m"},   IntervalChoice{2, "2m"},   IntervalChoice{5, "5m"},    IntervalChoice{10, "10m"},
    IntervalChoice{15, "15m"}, IntervalChoice{30, "30m"}, IntervalChoice{60, "1h"},   IntervalChoice{120, "2h"},
    IntervalChoice{240, "4h"}, IntervalChoice{480, "8h"}, IntervalChoice{720, "12h"}, IntervalChoice{1440, "24h"},
};

// Pads to two digits: 7 gives "07:00".
QString hourText(int hour) { return QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0')); }

} // namespace

// The tests are separate ifs, not a chain, so a line with both "started" and "failed" ends as an
// error. Matching is case-sensitive: "Error" alone does not meet the "error" rule.
LogTone logLineTone(const QString& line)
{
    // Later rules win over earlier ones.
    LogTone tone = LogTone::normal;
    if (line.contains(QStringLiteral("✅")) || line.contains(QLatin1String("Ready"))
        || line.contains(QLatin1String("started")))
        tone = LogTone::accent;
    if (line.contains(QStringLiteral("❌")) || line.contains(QLatin1String("error"))
        || line.contains(QLatin1String("failed")))
        tone = LogTone::error;
    if (line.contains(QStringLiteral("⚠️")))
        tone = LogTone::warning;
    return tone;
}

QString sourceStatusLine(int configuredSources, int images)
{
    return QStringLiteral("%1 source(s) • %2 images").arg(configuredSources).arg(images);
}

QString sourceStatusLoadingLine(int configuredSources)
{
    return QStringLiteral("%1 source(s) • Loading images...").arg(configuredSources);
}

std::optional<int> parseServerPort(const QString& text)
{
    bool ok = false;
    // `ok` separates text that is not a number from a real 0. Both are refused, as is 65536.
    const int port = text.toInt(&ok, 10);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

QString runningSinceText(const QDateTime& time)
{
    QString text = isoTime(time);
    // In ISO text the date fills positions 0 to 9, so position 10 holds the "T" that becomes a
    // space.
    text.replace(10, 1, QLatin1Char(' '));
    return text;
}

// The span refers to the static table and stays valid for the whole run.
std::span<const IntervalChoice> intervalChoices() { return kIntervals; }

QString frameLastSeenText(const FrameConfig& frame, const QDateTime& now)
{
    if (frame.isOnline)
        return QStringLiteral("Online");
    if (!frame.lastSeen)
        return {};
    // Each division drops the remainder: 119 seconds is 1 minute and reads "Just now", 90 minutes
    // reads "1h ago". A lastSeen later than `now` gives zero or negative minutes and also reads
    // "Just now".
    const qint64 minutes = frame.lastSeen->secsTo(now) / 60;
    const qint64 hours = minutes / 60;
    const qint64 days = hours / 24;
    if (minutes < 2)
        return QStringLiteral("Just now");
    if (minutes < 60)
        return QStringLiteral("%1m ago").arg(minutes);
    if (hours < 24)
        return QStringLiteral("%1h ago").arg(hours);
    if (days < 7)
        return QStringLiteral("%1d ago").arg(days);
    // Converted to local time first, because the calendar day can differ from the one in UTC.
    const QDate day = frame.lastSeen->toLocalTime().date();
    return QStringLiteral("%1/%2").arg(day.month()).arg(day.day());
}

QString frameIntervalText(const FrameConfig& frame)
{
    const int minutes = frame.effectiveIntervalMinutes();
    if (minutes < 60)
        return QStringLiteral("Every %1m").arg(minutes);
    // Whole hours only: 90 minutes reads "Every 1h". The choices in kIntervals from 60 up are all
    // multiples of 60 and lose nothing.
    return QStringLiteral("Every %1h").arg(minutes / 60);
}

QString orientationLabel(const QString& orientation)
{
    if (orientation.isEmpty())
        return {};
    return orientation.left(1).toUpper() + orientation.mid(1);
}

std::optional<BatteryChip> batteryChip(const FrameConfig& frame)
{
    if (!frame.batteryPercentage)
        return std::nullopt;
    const int percent = *frame.batteryPercentage;
    BatteryChip chip;
    chip.text = QStringLiteral("%1%").arg(percent);
    // Set apart from the icon: a frame charging at 15% shows the charging icon and is still low.
    // Without USB power, 20 gives one bar, 21 and 50 give three, and 51 gives full.
    chip.low = percent <= 20;
    if (frame.usbPowerConnected.value_or(false))
        chip.icon = QStringLiteral("battery_charging_full");
    else if (percent > 50)
        chip.icon = QStringLiteral("battery_full");
    else if (percent > 20)
        chip.icon = QStringLiteral("battery_3_bar");
    else
        chip.icon = QStringLiteral("battery_1_bar");
    return chip;
}

// Expects 0 to 23; 13 gives "1 PM".
QString hourLabel(int hour)
{
    if (hour == 0)
        return QStringLiteral("12 AM");
    if (hour < 12)
        return QStringLiteral("%1 AM").arg(hour);
    if (hour == 12)
        return QStringLiteral("12 PM");
    return QStringLiteral("%1 PM").arg(hour - 12);
}

QList<int> computeActiveHours(int start, int end)
{
    QList<int> hours;
    // An end before the start means the span crosses midnight: 22 to 2 gives 22, 23, 0, 1, 2, in
    // running order and not sorted. The end hour is included, so equal hours give one entry.
    if (end < start) {
        for (int h = start; h <= 23; ++h)
            hours << h;
        for (int h = 0; h <= end; ++h)
            hours << h;
        return hours;
    }
    for (int h = start; h <= end; ++h)
        hours << h;
    return hours;
}

int shownStartHour(const FrameConfig& frame) { return frame.wakeHourStart.value_or(7); }

int shownEndHour(const FrameConfig& frame)
{
    // The sleep time counts only when a wake time is set too; otherwise the default end is shown.
    if (!frame.wakeTime || !frame.sleepTime)
        return 23;
    bool ok = false;
    const int hour = frame.sleepTime->section(QLatin1Char(':'), 0, 0).toInt(&ok);
    return ok ? hour : 23;
}

FrameConfig withAllDayToggled(const FrameConfig& frame)
{
    if (frame.schedulingEnabled)
        return frame.copyWith({.schedulingEnabled = false});
    // Switching on resets the hours to 7 and 23 whatever the record held before. The wake hour is
    // written as text and as a number because shownStartHour reads the number.
    return frame.copyWith({.wakeTime = hourText(7),
                           .sleepTime = hourText(23),
                           .schedulingEnabled = true,
                           .wakeHourStart = 7,
                           .activeHours = computeActiveHours(7, 23)});
}

FrameConfig withStartHour(const FrameConfig& frame, int hour)
{
    // The end comes from the old record and its sleepTime is not rewritten. Start 9 with both
    // times set and sleep "23:00" gives the 15 hours 9 to 23.
    return frame.copyWith({.wakeTime = hourText(hour),
                           .wakeHourStart = hour,
                           .activeHours = computeActiveHours(hour, shownEndHour(frame))});
}

FrameConfig withEndHour(const FrameConfig& frame, int hour)
{
    // The mirror case: the start is kept and only the end moves. Start 22 with end 6 wraps past
    // midnight into nine active hours.
    return frame.copyWith(
        {.sleepTime = hourText(hour), .activeHours = computeActiveHours(shownStartHour(frame), hour)});
}

} // namespace tavelo
