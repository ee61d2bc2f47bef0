/*
 * Holds the small calculations behind the frame detail screen: hour texts, the panel model, header
 * version order and session status lines. Each function works from its arguments alone. The update
 * rule picks a candidate release and compares it with the frame's version through
 * isNewerHeaderVersion, which splits both texts with versionParts. The session text takes its
 * sleep phrase from sleepWording.
 */
#include "tavelo_desktop/logic/frame_detail_rules.h"

#include <cmath>

#include <QStringList>

namespace tavelo {

// The hour is not range-checked: "30:00" gives 30. A text starting with ":" has an empty first
// part and gives the fallback.
int hourFromTimeText(const QString& text, int fallback)
{
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    const QString part = colon < 0 ? text : text.left(colon);
    bool ok = false;
    const int hour = part.toInt(&ok);
    return ok ? hour : fallback;
}

QString wakeTimeText(int hour) { return QStringLiteral("%1:00").arg(hour, 2, 10, QLatin1Char('0')); }

QString sleepTimeText(int hour) { return hour < 24 ? wakeTimeText(hour) : QStringLiteral("23:59"); }

QString panelModelForBinarySize(qint64 bytes)
{
    return bytes > 1'000'000 ? QStringLiteral("10_inch") : QStringLiteral("13_inch");
}

namespace {

// "v2.9.4-rc1" gives 2, 9, 4 and "2.x" gives 2, 0, 0. An empty text gives three zeros.
QList<int> versionParts(QString text)
{
    if (text.startsWith(QLatin1Char('v')))
        text.remove(0, 1);
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    if (dash >= 0)
        text.truncate(dash);
    QList<int> parts;
    for (const QString& part : text.split(QLatin1Char('.'))) {
        bool ok = false;
        const int value = part.toInt(&ok);
        parts << (ok ? value : 0);
    }
    // The comparison indexes three parts without checking, so there must be at least three.
    while (parts.size() < 3)
        parts << 0;
    return parts;
}

} // namespace

bool isNewerHeaderVersion(const QString& a, const QString& b)
{
    const QList<int> left = versionParts(a);
    const QList<int> right = versionParts(b);
    // Numbers, not text, are compared: 2.10.0 is newer than 2.9.4 because 10 > 9. Equal versions
    // give false, and so do "2.9.4-beta" and "2.9.4" either way round.
    for (int i = 0; i < 3; ++i) {
        if (left[i] != right[i])
            return left[i] > right[i];
    }
    return false;
}

bool headerUpdateAvailable(const std::optional<QString>& current, const QList<FirmwareVersion>& releases,
                           bool enablePreviewBuilds)
{
    if (!current)
        return false;
    std::optional<QString> stable;
    std::optional<QString> preview;
    // The first enabled release of each kind is kept and no versions are compared here, so the
    // result depends on the list being newest first.
    for (const FirmwareVersion& release : releases) {
        if (!release.isEnabled)
            continue;
        if (release.isPreview) {
            if (!preview)
                preview = release.version;
        } else if (!stable) {
            stable = release.version;
        }
    }
    // A preview has to beat a stable release, so a list with previews alone yields no candidate.
    const bool previewIsNewer = stable && preview && isNewerHeaderVersion(*preview, *stable);
    const std::optional<QString> candidate = enablePreviewBuilds && previewIsNewer ? preview : stable;
    return candidate && isNewerHeaderVersion(*candidate, *current);
}

QString sleepWording(std::optional<int> sleepInSeconds)
{
    if (!sleepInSeconds)
        return QStringLiteral("shortly");
    const int seconds = *sleepInSeconds;
    if (seconds <= 10)
        return QStringLiteral("in a few seconds");
    const long minutes = std::lround(seconds / 60.0);
    // The plural starts at 90 s, just where the rounding reaches 2: 89 s gives 1 minute, 90 s
    // gives 2 minutes.
    return QStringLiteral("in about %1 minute%2").arg(minutes).arg(seconds >= 90 ? QStringLiteral("s") : QString());
}

QString sessionEndText(const SessionEndResult& result)
{
    // Must precede the general status 0 case, which would also take a timeout and lose its
    // wording.
    if (result.status == 0 && result.timedOut)
        return QStringLiteral("✗ The frame did not answer within %1 s").arg(result.timeoutSeconds);
    if (result.status == 0)
        return QStringLiteral("✗ Error: ")
               + (result.error.isEmpty() ? QStringLiteral("The frame could not be reached") : result.error);
    if (result.status != 200)
        return QStringLiteral("✗ Failed to end session");
    const QString sleeping = QStringLiteral("Frame will sleep ") + sleepWording(result.sleepInSeconds);
    // The empty case is tested first because the next step reads the value: no value means leaving
    // was not attempted, false means it failed.
    if (!result.leftNetwork)
        return QStringLiteral("✓ ") + sleeping;
    if (*result.leftNetwork)
        return QStringLiteral("✓ ") + result.leaveMessage;
    // The frame sleeps; the computer is still on its Wi-Fi.
    return QStringLiteral("⚠ ") + sleeping + QStringLiteral(", but this computer could not leave its Wi-Fi: ")
           + result.leaveMessage;
}

bool isResultText(const QString& text)
{
    return text.contains(QStringLiteral("✓")) || text.contains(QStringLiteral("✗")) || text.contains(QStringLiteral("⚠"));
}

} // namespace tavelo
