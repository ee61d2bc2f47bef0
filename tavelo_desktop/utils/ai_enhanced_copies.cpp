#include "tavelo_desktop/utils/ai_enhanced_copies.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tavelo {

QString aiEnhancedCopiesFolder() { return QStandardPaths::writableLocation(QStandardPaths::CacheLocation); }

QString aiEnhancedSafeId(const QString& imageId)
{
    QString safe = imageId;
    for (QChar& c : safe) {
        const char16_t u = c.unicode();
        const bool kept = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_'
                          || u == u'-' || u == u'.';
        if (!kept)
            c = QLatin1Char('_');
    }
    return safe;
}

QString aiEnhancedCacheFile(const QString& folder, const QString& imageId)
{
    return folder + QStringLiteral("/ai_enhanced_") + aiEnhancedSafeId(imageId) + QStringLiteral(".jpg");
}

std::optional<QString> aiEnhancedCopyInside(const QString& path, const QString& folder)
{
    if (path.isEmpty() || folder.isEmpty())
        return std::nullopt;
    // Both sides with links resolved, so neither "..", nor a link placed in
    // the folder, nor a linked folder can lead out of it.
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QFileInfo file(path);
    const QString target = file.canonicalFilePath();
    if (root.isEmpty() || target.isEmpty() || !QFileInfo(target).isFile())
        return std::nullopt;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    if (!target.startsWith(prefix))
        return std::nullopt;
    return target;
}

} // namespace tavelo
