#include "tavelo_desktop/models/tavelo_image_info.h"

namespace tavelo {

QString TaveloImageInfo::toString() const
{
    return QStringLiteral("TaveloImageInfo(") + source + QStringLiteral(": ") + id + QLatin1Char(')');
}

QString TaveloImageInfo::registryKey() const { return localPath ? *localPath : source + QLatin1Char(':') + id; }

QString TaveloImageInfo::exclusionKey() const { return localPath ? *localPath : id; }

size_t qHash(const TaveloImageInfo& image, size_t seed) noexcept
{
    // An absent path hashes apart from an empty one, as they compare unequal.
    const size_t path = image.localPath ? ::qHash(*image.localPath, 1) : 0;
    return qHashMulti(seed, image.source, image.id, path);
}

} // namespace tavelo
