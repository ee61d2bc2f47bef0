/*
 * Answers questions about paths from their text, without touching the disk for the extension and
 * drive tests. Paths are mostly brought to forward slashes first, so Windows and Unix spellings
 * meet the same rules. folderPathIsScannable takes the segments from relativeSegments and puts the
 * folder ones through folderNameIsSkipped.
 */
#include "tavelo_shared/services/folder_scan_policy.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>

#include <array>

namespace tavelo {
namespace {

QString forwardSlashes(QString path)
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path;
}

// Lower-cased extension after the last "." of the file name, dot included.
QString fileExtension(const QString& path)
{
    const QString normalised = forwardSlashes(path);
    const QString name = normalised.mid(normalised.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A name that only begins with a dot (".jpg") has no extension.
    return dot <= 0 ? QString() : name.mid(dot).toLower();
}

} // namespace

QStringList FolderScanPolicy::relativeSegments(const QString& folderPath, const QString& filePath)
{
    QString folder = forwardSlashes(folderPath);
    // Trailing slashes go, but a lone "/" stays, which the root case below relies on.
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    const QString file = forwardSlashes(filePath);
    QString relative;
    // The added slash keeps "/photos" from claiming "/photos2/a.jpg". A file outside the folder
    // reaches the last branch and usually gets ".." segments, which folderNameIsSkipped refuses
    // because of their dot.
    if (file.startsWith(folder + QLatin1Char('/')))
        relative = file.mid(folder.size() + 1);
    else if (folder.endsWith(QLatin1Char('/')) && file.startsWith(folder))
        relative = file.mid(folder.size()); // the root folder "/"
    else
        relative = QDir(folder).relativeFilePath(file);
    return relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

bool folderPathIsScannable(const QString& folderPath, const QString& filePath)
{
    const QStringList segments = FolderScanPolicy::relativeSegments(folderPath, filePath);
    // Stops before the last segment, the file name, so ".a.jpg" in a visible folder passes here.
    // With no segments the answer is true.
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        if (folderNameIsSkipped(segments[i]))
            return false;
    }
    return true;
}

bool folderNameIsSkipped(const QString& name)
{
    return name.startsWith(QLatin1Char('.')) || name.toLower().endsWith(QLatin1String(".photoslibrary"));
}

bool FolderScanPolicy::isDriveRoot(const QString& path)
{
    // Each pattern covers the whole path: "/Volumes/Card/" matches, "/Volumes/Card/DCIM" does not.
    // Under /media two levels are needed, so "/media/user" is no root.
    static const std::array<QRegularExpression, 4> roots = {
        QRegularExpression(QStringLiteral("^[A-Za-z]:[\\\\/]?$")),
        QRegularExpression(QStringLiteral("^/Volumes/[^/]+/?$")),
        QRegularExpression(QStringLiteral("^/media/[^/]+/[^/]+/?$")),
        QRegularExpression(QStringLiteral("^/mnt/[^/]+/?$")),
    };
    QString normalised = forwardSlashes(path);
    qsizetype end = normalised.size();
    // Blanks are cut at the end alone, so "C:/ " still matches.
    while (end > 0 && normalised.at(end - 1).isSpace())
        --end;
    normalised.truncate(end);
    for (const QRegularExpression& root : roots) {
        if (root.match(normalised).hasMatch())
            return true;
    }
    return false;
}

bool FolderScanPolicy::isImageExtension(const QString& path)
{
    static const QStringList watched = {
        QStringLiteral(".jpg"),  QStringLiteral(".jpeg"), QStringLiteral(".png"),  QStringLiteral(".gif"),
        QStringLiteral(".webp"), QStringLiteral(".bmp"),  QStringLiteral(".heic"), QStringLiteral(".heif"),
    };
    // Searches the whole path, not the file name: ".jpg" by itself passes here, while
    // isListedExtension refuses it. A dot in a folder name does no harm, as "a.b/c" gives ".b/c",
    // which is not in the list.
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    return watched.contains(path.mid(dot).toLower());
}

bool FolderScanPolicy::isListedExtension(const QString& path)
{
    static const QStringList listed = {
        QStringLiteral(".jpg"), QStringLiteral(".jpeg"), QStringLiteral(".png"),  QStringLiteral(".webp"),
        QStringLiteral(".gif"), QStringLiteral(".bmp"),  QStringLiteral(".heic"), QStringLiteral(".heif"),
        QStringLiteral(".arw"), QStringLiteral(".cr2"),  QStringLiteral(".cr3"),  QStringLiteral(".nef"),
        QStringLiteral(".dng"), QStringLiteral(".orf"),  QStringLiteral(".rw2"),  QStringLiteral(".raf"),
    };
    const QString extension = fileExtension(path);
    return !extension.isEmpty() && listed.contains(extension);
}

} // namespace tavelo
