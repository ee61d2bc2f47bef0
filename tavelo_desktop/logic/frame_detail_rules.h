#pragma once
// Small pure decisions of the frame detail screen and its header: the hours
// read from a frame's wake and sleep texts, the texts stored back, the panel
// model a panel-image size names, and the header's own firmware order and
// "Update available" rule.

#include "tavelo_shared/services/firmware_version.h"

#include <QList>
#include <QString>

#include <optional>

namespace tavelo {

// The integer before the first ":" ("6:30" -> 6, "7" -> 7); `fallback` when
// that part is not an integer.
int hourFromTimeText(const QString& text, int fallback);

// 7 -> "07:00"; the sleep text of hour 24 or later is "23:59".
QString wakeTimeText(int hour);
QString sleepTimeText(int hour);

// A panel image above 1,000,000 bytes is the 10-inch panel's.
QString panelModelForBinarySize(qint64 bytes);

// Is `a` newer than `b`: one leading "v" dropped, cut at the first "-", the
// first three dot-separated parts compared as numbers (others count 0).
bool isNewerHeaderVersion(const QString& a, const QString& b);

// Whether the header offers an update: the newest enabled stable release, or
// the newest enabled preview when previews are on and it is newer than that
// stable one, is newer than `current`. `releases` newest first.
bool headerUpdateAvailable(const std::optional<QString>& current, const QList<FirmwareVersion>& releases,
                           bool enablePreviewBuilds);

// "shortly", "in a few seconds", "in about 1 minute", "in about 2 minutes", …
QString sleepWording(std::optional<int> sleepInSeconds);

// How the end of a live session went, as far as it got.
struct SessionEndResult {
    int status = 0;        // the frame's answer to "/transfer_complete"; 0 when none came
    bool timedOut = false; // none came within timeoutSeconds
    QString error;         // why none came
    int timeoutSeconds = 10;
    std::optional<int> sleepInSeconds; // what the frame announced
    std::optional<bool> leftNetwork;   // none: the computer was not to leave the frame's Wi-Fi
    QString leaveMessage;
};

// The status line for it: "✓" only when every step that ran went through.
QString sessionEndText(const SessionEndResult& result);

// Marked as a result ("✓", "✗" or "⚠"), as opposed to progress or a note.
bool isResultText(const QString& text);

} // namespace tavelo
