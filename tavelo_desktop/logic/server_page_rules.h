#pragma once
// What the "Photo server" page shows and how its quick frame settings change
// a frame: log line colours, the source line, the port field, the remote
// start time, and the frame cards' chips, hours and schedule edits. Pure
// functions, called by ServerControlScreen.

#include "tavelo_desktop/models/frame_config.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>
#include <span>

namespace tavelo {

// The colour a log line is shown in, judged on its text (case-sensitive).
enum class LogTone { normal, accent, error, warning };
LogTone logLineTone(const QString& line);

// "2 source(s) • 148 images".
QString sourceStatusLine(int configuredSources, int images);
// The same while the sources' photos are not counted yet.
QString sourceStatusLoadingLine(int configuredSources);

// A typed port: a decimal number in 1..65535, else none.
std::optional<int> parseServerPort(const QString& text);

// "2024-03-05 14:07:09.120" with "Z" for a UTC time.
QString runningSinceText(const QDateTime& time);

// --- frame cards ---------------------------------------------------------

struct IntervalChoice {
    int minutes;
    const char* label;
};
// The "Photo rotation" chips, in order.
std::span<const IntervalChoice> intervalChoices();

// "Online", "Just now", "5m ago", "3h ago", "2d ago", "3/9", or empty.
QString frameLastSeenText(const FrameConfig& frame, const QDateTime& now);
// "Every 45m", "Every 2h" (update interval first, else the refresh interval).
QString frameIntervalText(const FrameConfig& frame);
// "Portrait", "Landscape"; empty for an empty orientation.
QString orientationLabel(const QString& orientation);

struct BatteryChip {
    QString text; // "51%"
    QString icon; // battery_full, battery_3_bar, battery_1_bar, battery_charging_full
    bool low = false;
};
// None for a frame without battery data.
std::optional<BatteryChip> batteryChip(const FrameConfig& frame);

// "12 AM", "1 AM", …, "12 PM", "1 PM", …, "11 PM".
QString hourLabel(int hour);
// The hours from start to end, across midnight when end < start.
QList<int> computeActiveHours(int start, int end);
// The hours the drop-downs show.
int shownStartHour(const FrameConfig& frame);
int shownEndHour(const FrameConfig& frame);

// The "24h" chip pressed: on (scheduling off) or off again (7 to 23 by default).
FrameConfig withAllDayToggled(const FrameConfig& frame);
FrameConfig withStartHour(const FrameConfig& frame, int hour);
// Leaves the start as stored, even when it is none and shown as 7.
FrameConfig withEndHour(const FrameConfig& frame, int hour);

} // namespace tavelo
