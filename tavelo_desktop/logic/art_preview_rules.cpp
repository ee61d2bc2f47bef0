#include "tavelo_desktop/logic/art_preview_rules.h"

#include "tavelo_desktop/models/frame_config.h"

#include <algorithm>
#include <limits>

namespace tavelo {

int previousSeedBase(int seedBase) { return std::clamp(seedBase - kArtVariantCount, 0, kArtMaxPreviousSeed); }

int nextSeedBase(int seedBase)
{
    // The last variant's seed must still be an integer.
    constexpr int kLastBase = std::numeric_limits<int>::max() - 2 * kArtVariantCount + 1;
    return seedBase > kLastBase ? seedBase : seedBase + kArtVariantCount;
}

QString seedRangeText(int seedBase)
{
    return QStringLiteral("Seeds %1-%2").arg(seedBase).arg(seedBase + kArtVariantCount - 1);
}

StatusMark statusMark(const QString& status)
{
    const bool done = status.contains(QStringLiteral("✓"));
    if (done && status.contains(QStringLiteral("✗")))
        return StatusMark::info;
    if (done)
        return StatusMark::success;
    if (status.contains(QStringLiteral("✗")))
        return StatusMark::failure;
    return StatusMark::info;
}

bool statusFallsBackToReady(const QString& status) { return status.startsWith(QStringLiteral("✓")); }

std::optional<QUrl> artUploadBase(const FrameConfig& frame, const QUrl& accessPoint)
{
    const QString host = frame.localIP.value_or(QString()).trimmed();
    if (host.isEmpty())
        return accessPoint;
    // The stored address only ever names the host: nothing in it may add a
    // path, a query or a user to the request.
    const QUrl url(QStringLiteral("http://") + host, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.path().isEmpty() || url.hasQuery() || url.hasFragment()
        || !url.userInfo().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

} // namespace tavelo
