/*
 * Holds the schedule rules for two kinds of frame. For a standalone frame, appliedSchedule merges
 * its JSON answer into the values that were sent. For a home frame, the with... functions return
 * an edited copy of the record and leave the one passed in alone. Those that set hours write the
 * wake and sleep texts and the active hours together, so the three agree.
 */
#include "tavelo_desktop/logic/schedule_rules.h"

#include "tavelo_desktop/logic/frame_detail_rules.h"
#include "tavelo_shared/util/json.h"

namespace tavelo {

QString format12Hour(const QString& time)
{
    // 24 has to become 0 first: hourLabel subtracts 12 from afternoon hours and would call it "12
    // PM".
    const int hour = hourFromTimeText(time, 0);
    return hourLabel(hour == 24 ? 0 : hour);
}

QString hourTimeText(int hour) { return QString::number(hour) + QStringLiteral(":00"); }

QList<int> morningHours()
{
    QList<int> hours;
    for (int h = 1; h <= 12; ++h)
        hours << h;
    return hours;
}

QList<int> eveningHours()
{
    QList<int> hours;
    for (int h = 13; h <= 23; ++h)
        hours << h;
    hours << 0;
    return hours;
}

bool runsAllDay(int wakeHourStart, int wakeHourEnd) { return wakeHourStart == 0 && wakeHourEnd >= 24; }

std::optional<HourSchedule> appliedSchedule(const QByteArray& body, const HourSchedule& sent)
{
    const std::optional<Json> json = parseJson(body);
    if (!json || !json->is_object())
        return std::nullopt;
    // Starts from what was sent, so a key that is missing or null keeps its value: 7, 23, 120 with
    // an answer naming only wake_hour_start 8 gives 8, 23, 120.
    HourSchedule applied = sent;
    const auto take = [&](const char* key, int& into) {
        const auto it = json->find(key);
        if (it == json->end() || it->is_null())
            return true;
        const std::optional<int> value = jsonIntegerAsInt(*it);
        if (!value)
            return false;
        into = *value;
        return true;
    };
    if (!take("wake_hour_start", applied.start) || !take("wake_hour_end", applied.end)
        || !take("update_interval_minutes", applied.interval))
        return std::nullopt;
    return applied;
}

FrameConfig withInterval(const FrameConfig& frame, int minutes)
{
    FrameConfig next = frame;
    next.refreshIntervalMinutes = minutes;
    next.updateIntervalMinutes = minutes;
    return next;
}

FrameConfig withRunAllDay(const FrameConfig& frame, bool runAllDay)
{
    FrameConfig next = frame;
    next.schedulingEnabled = !runAllDay;
    // Returns before the times are touched, so switching back later finds the earlier hours.
    if (runAllDay)
        return next;
    next.wakeTime = frame.wakeTime.value_or(QStringLiteral("07:00"));
    next.sleepTime = frame.sleepTime.value_or(QStringLiteral("23:00"));
    next.activeHours = computeActiveHours(hourFromTimeText(*next.wakeTime, 7), hourFromTimeText(*next.sleepTime, 23));
    return next;
}

int pickerHour(const FrameConfig& frame, bool isWake)
{
    const std::optional<QString>& time = isWake ? frame.wakeTime : frame.sleepTime;
    return time ? hourFromTimeText(*time, 12) : 12;
}

FrameConfig withPickedHour(const FrameConfig& frame, bool isWake, int hour)
{
    // The hour not picked is read from the record and written back as a full hour. Picking wake 22
    // with sleep "06:30" stores "22:00" and "06:00", active from 22 through 6.
    const int start = isWake ? hour : (frame.wakeTime ? hourFromTimeText(*frame.wakeTime, 7) : 7);
    const int end = isWake ? (frame.sleepTime ? hourFromTimeText(*frame.sleepTime, 23) : 23) : hour;
    FrameConfig next = frame;
    next.wakeTime = wakeTimeText(start);
    next.sleepTime = wakeTimeText(end);
    next.activeHours = computeActiveHours(start, end);
    return next;
}

} // namespace tavelo
