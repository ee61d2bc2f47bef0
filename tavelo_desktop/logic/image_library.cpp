/*
 * Holds the rules by which the photo page filters, counts, labels and locates library items, as
 * free functions without shared mutable state. Hiding goes through one photo key, so the caller's
 * predicate must recognise the same keys. Paths are compared as text after normalising, without
 * touching the disk.
 */
#include "tavelo_desktop/logic/image_library.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>

namespace tavelo::library {

QString photoKey(const TaveloImageInfo& image) { return image.exclusionKey(); }

QList<TaveloImageInfo> listedPhotos(const QList<TaveloImageInfo>& all, const std::optional<QString>& filter,
                                    bool showHidden, const std::function<bool(const QString& key)>& isHidden)
{
    QList<TaveloImageInfo> listed;
    listed.reserve(all.size());
    for (const TaveloImageInfo& image : all) {
        if (filter && image.source != *filter)
            continue;
        // The predicate may be empty; testing it before the call matters, because calling an empty
        // std::function throws.
        if (!showHidden && isHidden && isHidden(photoKey(image)))
            continue;
        listed.append(image);
    }
    return listed;
}

int countOfSource(const QList<TaveloImageInfo>& all, const QString& sourceType)
{
    int count = 0;
    for (const TaveloImageInfo& image : all) {
        if (image.source == sourceType)
            ++count;
    }
    return count;
}

QString folderCountText(int folders)
{
    if (folders <= 0)
        return QStringLiteral("No folders added");
    return QString::number(folders) + (folders == 1 ? QStringLiteral(" folder") : QStringLiteral(" folders"));
}

QString folderLabel(const QString& path)
{
    // Both separators are accepted on every platform, so "C:\Photos\Trips\" gives "Trips"
    // anywhere. Skipping empty parts takes care of the trailing one.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList parts = path.split(separators, Qt::SkipEmptyParts);
    return parts.isEmpty() ? path : parts.last();
}

std::optional<QString> folderHoldingPhoto(const QStringList& folderPaths, const QString& localPath)
{
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity kCase = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity kCase = Qt::CaseSensitive;
#endif
    // Separators are unified before cleaning, so that doubled slashes, "." and ".." are resolved
    // the same way for the file and the folders.
    const auto clean = [](const QString& path) { return QDir::cleanPath(QDir::fromNativeSeparators(path)); };
    const QString file = clean(localPath);
    std::optional<QString> holder;
    qsizetype longest = -1;
    for (const QString& folderPath : folderPaths) {
        QString folder = clean(folderPath);
        // An empty path would become the prefix "/" and claim every absolute Unix path.
        if (folder.isEmpty())
            continue;
        // A root such as "/" already ends in a slash and must not get a second. For "/pics/a" the
        // prefix "/pics/a/" rejects "/pics/ab/x.jpg".
        const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
        // A folder holds what lies below it, not a sibling that shares its name's start.
        if (file.startsWith(prefix, kCase) && folder.size() > longest) {
            // The longest match is the innermost folder; the strict comparison keeps the first of
            // two equally long entries.
            longest = folder.size();
            // The caller's own spelling is returned, not the cleaned one, so it can be found again
            // in the list passed in.
            holder = folderPath;
        }
    }
    return holder;
}

QString normalizeWebAddress(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.startsWith(QStringLiteral("http://")) || trimmed.startsWith(QStringLiteral("https://")))
        return trimmed;
    return QStringLiteral("https://") + trimmed;
}

QString waitLabel(double seconds)
{
    return QStringLiteral("Wait ") + QString::number(seconds, 'f', 1) + QStringLiteral("s");
}

QString zoomLabel(double zoom)
{
    // Rounded rather than cut off: 1.15 * 100 comes out just below 115 in binary and would
    // otherwise read 114%.
    return QStringLiteral("Zoom ") + QString::number(static_cast<long long>(std::llround(zoom * 100)))
           + QStringLiteral("%");
}

QString sourceBadgeIcon(const QString& sourceType)
{
    if (sourceType == QStringLiteral("local"))
        return QStringLiteral("folder");
    if (sourceType == QStringLiteral("google_photos"))
        return QStringLiteral("cloud");
    if (sourceType == QStringLiteral("ai_generated"))
        return QStringLiteral("star_shine");
    if (sourceType == QStringLiteral("web_screenshot"))
        return QStringLiteral("language");
    return QStringLiteral("image");
}

} // namespace tavelo::library
