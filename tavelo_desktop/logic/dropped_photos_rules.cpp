/*
 * Filters dropped files by extension and turns byte and photo counts into the texts and the
 * percentage shown around an upload. The functions share no state and do not call one another, so
 * they can run in any order. Sizes use binary units, 1024 bytes to the kilobyte, under the short
 * KB and MB labels. The overlay wording is chosen at compile time, so a build holds just one of
 * the two pairs.
 */
#include "tavelo_desktop/logic/dropped_photos_rules.h"

#include <QStringList>

#include <cmath>

namespace tavelo::dropped_photos {

bool isAcceptedName(const QString& fileName)
{
    static const QStringList accepted{QStringLiteral(".jpg"),  QStringLiteral(".jpeg"), QStringLiteral(".png"),
                                      QStringLiteral(".heic"), QStringLiteral(".heif"), QStringLiteral(".gif"),
                                      QStringLiteral(".webp"), QStringLiteral(".arw"),  QStringLiteral(".cr2"),
                                      QStringLiteral(".cr3"),  QStringLiteral(".nef"),  QStringLiteral(".dng"),
                                      QStringLiteral(".orf"),  QStringLiteral(".rw2"),  QStringLiteral(".raf")};
    // The extension is cut with its dot, as the list spells it: "a.b.JPG" gives ".jpg" and
    // matches, while "photo." gives "." and is refused.
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    return accepted.contains(fileName.mid(dot).toLower());
}

QString formatTotalSize(qint64 bytes)
{
    const double kilobytes = static_cast<double>(bytes) / 1024.0;
    const double megabytes = kilobytes / 1024.0;
    // The unit is chosen before rounding: 1048575 bytes is still under one megabyte and reads
    // "1024 KB", one byte more reads "1.0 MB".
    if (megabytes >= 1.0)
        return QString::number(megabytes, 'f', 1) + QStringLiteral(" MB");
    return QString::number(static_cast<qint64>(std::llround(kilobytes))) + QStringLiteral(" KB");
}

QString megabytes(qint64 bytes) { return QString::number(static_cast<double>(bytes) / 1024.0 / 1024.0, 'f', 2); }

int progressPercent(int handled, int total)
{
    // An empty batch reads 0 percent instead of dividing by zero.
    if (total <= 0)
        return 0;
    // 100.0 makes the division a floating-point one: 1 of 3 gives 33 and 2 of 3 gives 67.
    return static_cast<int>(std::lround(100.0 * handled / total));
}

QString uploadSummary(int arrived, int failed)
{
    if (failed == 0)
        return QStringLiteral("Uploaded %1 photos successfully!").arg(arrived);
    return QStringLiteral("Uploaded %1 photos, %2 failed").arg(arrived).arg(failed);
}

QString readyLine(int count) { return QStringLiteral("%1 photos ready").arg(count); }

#ifdef Q_OS_MACOS
QString dropOverlayTitle() { return QStringLiteral("Drop photos from Photos.app"); }
QString dropOverlayHint() { return QStringLiteral("Full resolution will be downloaded from iCloud automatically"); }
#else
QString dropOverlayTitle() { return QStringLiteral("Drop photos from your file manager"); }
QString dropOverlayHint() { return QStringLiteral("The files are used at full resolution, unchanged"); }
#endif

} // namespace tavelo::dropped_photos
