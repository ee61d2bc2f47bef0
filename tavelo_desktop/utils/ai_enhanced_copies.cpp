#include "tavelo_desktop/utils/ai_enhanced_copies.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace tavelo {

QString aiEnhancedCopiesFolder() { return QStandardPaths::writableLocation(QStandardPaths::CacheLocation); }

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
