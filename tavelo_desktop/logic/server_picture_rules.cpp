/*
 * Works out which picture a frame gets and when its next update is due, keeping no state between
 * calls. A draw turns each image's matching configuration into a weight, the weight into a number
 * of entries, and one random number into an index. Randomness comes in as a function argument, so
 * a fixed function gives a repeatable result. Wake hours and update slots read stored times
 * through the same lenient parser, so unreadable text falls back to 7 or 23 instead of failing.
 */
#include "tavelo_desktop/logic/server_picture_rules.h"

#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavelo {

namespace {

// Brings both separators to one form so paths compare as plain text. A lone "/" is kept, while
// "C:\Photos\" becomes "C:/Photos".
QString slashed(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// The whole number before the first ":", else the fallback.
int leadingHour(const std::optional<QString>& time, int fallback)
{
    if (!time)
        return fallback;
    bool ok = false;
    // "07:30" and a bare "7" both give 7. The range is not checked, so callers must cope with
    // hours such as 24.
    const int hour = time->section(QLatin1Char(':'), 0, 0).trimmed().toInt(&ok);
    return ok ? hour : fallback;
}

} // namespace

RandomInt systemRandomInt()
{
    return [](int bound) { return bound <= 1 ? 0 : static_cast<int>(QRandomGenerator::global()->bounded(bound)); };
}

bool pathIsInFolder(const QString& path, const QString& folder)
{
    const QString p = slashed(path);
    const QString f = slashed(folder);
    // An empty folder sets no limit and takes every path.
    if (f.isEmpty())
        return true;
    if (p == f)
        return true;
    // The root "/" still ends with its separator here; adding another would make "//", which no
    // normal path starts with.
    return p.startsWith(f.endsWith(QLatin1Char('/')) ? f : f + QLatin1Char('/'));
}

bool imageMatchesSource(const TaveloImageInfo& image, const FrameSourceConfig& config)
{
    if (image.source != config.sourceType)
        return false;
    if (config.sourceType == QLatin1String("local")) {
        if (const auto folder = config.folderPath()) {
            if (!image.localPath)
                return false;
            QString dir = slashed(*image.localPath);
            // Cuts off the file name. Without the lower bound of 0, a bare "a.jpg" would pass -1
            // to left(), which returns the whole string and makes the file its own folder.
            dir = dir.left(std::max<qsizetype>(dir.lastIndexOf(QLatin1Char('/')), 0));
            return pathIsInFolder(dir, *folder);
        }
    }
    return true;
}

int weightedPoolEntries(double weight)
{
    const double scaled = std::round(weight * 10.0); // half away from zero
    // Written as a negation so that NaN also ends here. Even weight 0 keeps one entry, so no image
    // drops out of the draw.
    if (!(scaled >= 1.0))
        return 1;
    // The cap is applied before the cast, so a huge weight cannot overflow int.
    return scaled > 50.0 ? 50 : static_cast<int>(scaled);
}

std::optional<int> weightedDraw(const QList<TaveloImageInfo>& images, const QList<FrameSourceConfig>& configs,
                                const RandomInt& random)
{
    // The draw picks a place in the pool where each image stands its number
    // of entries in a row; the pool itself is only counted, not built (up to
    // fifty entries an image, for every picture served).
    QList<int> entries;
    entries.reserve(images.size());
    qint64 total = 0;
    for (const auto& image : images) {
        double weight = 1.0;
        // The first matching configuration decides, so their order matters. An image that none
        // matches keeps weight 1.0, which is ten entries.
        for (const auto& config : configs) {
            if (imageMatchesSource(image, config)) {
                weight = config.weight;
                break;
            }
        }
        entries.append(weightedPoolEntries(weight));
        total += entries.back();
    }
    if (total == 0)
        return std::nullopt;
    int place = random(static_cast<int>(std::min<qint64>(total, std::numeric_limits<int>::max())));
    // With entries 10 and 3, place 11 passes the first image, leaves 1, and lands on index 1.
    for (int i = 0; i < entries.size(); ++i) {
        if (place < entries[i])
            return i;
        place -= entries[i];
    }
    return static_cast<int>(entries.size()) - 1;
}

int rotationNextIndex(int n, int current, const QList<int>& otherIndexes, int framesWithIndex, const RandomInt& random)
{
    if (n < 2)
        return 0;
    // For a current index in range, the offset runs from 1 to n - 1, so the same picture never
    // comes twice in a row. With n 5, current 3 and a draw of 2, the result is 6 % 5 = 1.
    const auto randomStep = [&] { return (current + 1 + random(n - 1)) % n; };
    if (framesWithIndex < 2)
        return randomStep();
    QList<bool> taken(n, false);
    for (int index : otherIndexes) {
        // An index held from a longer list may no longer fit and is ignored.
        if (index >= 0 && index < n)
            taken[index] = true;
    }
    if (current >= 0 && current < n)
        taken[current] = true;
    QList<int> free;
    for (int i = 0; i < n; ++i) {
        if (!taken[i])
            free.append(i);
    }
    // Every picture is held by some frame, so sharing one with another frame is accepted.
    if (free.isEmpty())
        return randomStep();
    return free[random(static_cast<int>(free.size()))];
}

std::optional<std::pair<std::pair<int, int>, QString>> frameWakeHours(const FrameConfig& frame)
{
    if (!frame.schedulingEnabled)
        return std::nullopt;
    if (frame.wakeTime && frame.sleepTime) {
        int first = leadingHour(frame.wakeTime, 7);
        int last = leadingHour(frame.sleepTime, 23);
        if (first == 0 && last == 24)
            last = 23;
        return std::pair{std::pair{first, last}, QStringLiteral("wakeTime/sleepTime")};
    }
    if (!frame.activeHours.isEmpty()) {
        const auto [lo, hi] = std::minmax_element(frame.activeHours.begin(), frame.activeHours.end());
        return std::pair{std::pair{*lo, *hi}, QStringLiteral("activeHours")};
    }
    return std::nullopt;
}

QDateTime nextSlotTime(int intervalMinutes, const std::optional<FrameConfig>& record, const QDateTime& now)
{
    // Keeps the division below from dividing by zero.
    const int interval = std::max(intervalMinutes, 1);
    int first = 0;
    int last = 24;
    if (record && record->schedulingEnabled) {
        first = leadingHour(record->wakeTime, 7);
        last = leadingHour(record->sleepTime, 23);
    }
    // The first hour on today's wall clock: counted from midnight it would be an
    // hour off on the days the clocks change. An hour the clocks skip, or one
    // past the day, is still counted from midnight.
    QDateTime start = now;
    if (first >= 0 && first <= 23)
        start.setTime(QTime(first, 0));
    if (first < 0 || first > 23 || !start.isValid())
        start = QDateTime(now.date(), QTime(0, 0), now.timeSpec()).addSecs(qint64(first) * 3600);
    if (now < start)
        return start;
    const qint64 elapsed = start.secsTo(now) / 60;
    // The next multiple of the interval strictly after now: from 7:00, at 9:10 with 60 minutes,
    // 130 elapsed gives 180, so 10:00. At exactly 9:00 it is also 10:00.
    const qint64 offset = interval * (elapsed / interval + 1);
    // A slot exactly on the last hour still counts; a later one moves to tomorrow's first hour.
    // When the first hour is not before the last, there is no cut-off.
    if (first < last && qint64(last - first) * 60 < offset)
        return start.addDays(1);
    return start.addSecs(offset * 60);
}

QString firmwareDownloadUrl(const QString& frameId, const QString& panel)
{
    return QStringLiteral("/api/firmware?frame_id=") + QString::fromLatin1(QUrl::toPercentEncoding(frameId))
           + QStringLiteral("&display_model=") + QString::fromLatin1(QUrl::toPercentEncoding(panel));
}

} // namespace tavelo
