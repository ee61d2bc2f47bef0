#pragma once
// The pure rules of a frame's Schedule tab: 12-hour labels, the hour
// picker's chips, a standalone frame's answer to a schedule change, and the
// record edits of a home frame's schedule. The interval chips, hourLabel and
// computeActiveHours are the photo server page's (server_page_rules.h).

#include "tavelo_desktop/logic/server_page_rules.h"
#include "tavelo_desktop/models/frame_config.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace tavelo {

// The label of the hour before the first ":" of `time` (hour 0 when that is
// not a number): "07:00" -> "7 AM". A frame's end of day, 24, is "12 AM".
QString format12Hour(const QString& time);
// `hour` as the buttons are given it: 7 -> "7:00".
QString hourTimeText(int hour);

// The hour picker's two groups: "Morning" 1 … 12, "Evening" 13 … 23, 0.
QList<int> morningHours();
QList<int> eveningHours();

// A standalone frame runs all day when it wakes at 0 and sleeps at 24 or later.
bool runsAllDay(int wakeHourStart, int wakeHourEnd);

// A standalone frame's hours and interval.
struct HourSchedule {
    int start = 7;
    int end = 23;
    int interval = 120;
};

// What a frame applied, read from its 200 answer to `sent`: each key it
// names replaces the sent value. None when the body is not a JSON object or
// a named value is not an integer.
std::optional<HourSchedule> appliedSchedule(const QByteArray& body, const HourSchedule& sent);

// --- a home frame's record -------------------------------------------------

// Both interval fields set to `minutes`.
FrameConfig withInterval(const FrameConfig& frame, int minutes);
// The "Run 24 Hours" switch: on clears only schedulingEnabled; off sets it,
// fills absent times with "07:00" and "23:00" and derives the active hours.
FrameConfig withRunAllDay(const FrameConfig& frame, bool runAllDay);
// The hour shown in the picker for the wake (or sleep) time: 12 when absent or unreadable.
int pickerHour(const FrameConfig& frame, bool isWake);
// The wake (or sleep) hour picked: both times written "HH:00", active hours derived.
FrameConfig withPickedHour(const FrameConfig& frame, bool isWake, int hour);

} // namespace tavelo
